// Presence snapshots of 10, 100 and 1000 members with 4 states each: the
// presence reader (members, states, expiry) plus what the snapshot event
// makes of its result (the map moved into the event's task and the
// handler's user-state arrays, built by the notifier's own view builder),
// against cJSON parsing and walking the same text.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pyx/core/event_notifier.h"
#include "pyx/presence/presence_manager.h"
#include "zorva/pyx_event_handler.h"

namespace {

std::string presenceBenchText(int members) {
  std::string text = R"({"/Vendors/1/ChannelPresence/room/Users":[)";
  for (int i = 0; i < members; ++i) {
    if (i != 0) text += ",";
    const std::string id = "user-" + std::to_string(100000 + i);
    text += "{\"" + id + "\":{\"mood\":\"available\",\"device\":\"phone-" + std::to_string(i) +
            "\",\"status\":\"in a meeting until noon\",\"lang\":\"en\"}}";
  }
  text += "]}";
  return text;
}

void BM_PresenceSnapshot(benchmark::State& state) {
  const std::string text = presenceBenchText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zorva::pyx::PresenceUserStates users;
    std::vector<std::string> expired;
    zorva::pyx::parsePresenceSnapshot(text, users, expired);
    // The snapshot event: the task takes the map over, then builds the
    // handler's arrays from it.
    const zorva::pyx::PyxUserStateMap held = std::move(users);
    const zorva::pyx::PyxUserStateView view = zorva::pyx::makeUserStateView(held);
    benchmark::DoNotOptimize(view.states.data());
    benchmark::DoNotOptimize(expired.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// The reader alone, to tell its share from the event's.
void BM_PresenceSnapshotParse(benchmark::State& state) {
  const std::string text = presenceBenchText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zorva::pyx::PresenceUserStates users;
    std::vector<std::string> expired;
    zorva::pyx::parsePresenceSnapshot(text, users, expired);
    benchmark::DoNotOptimize(users.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_CjsonParseSnapshot(benchmark::State& state) {
  const std::string text = presenceBenchText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    size_t seen = 0;
    for (const cJSON* element = root->child->child; element != nullptr; element = element->next) {
      for (const cJSON* item = element->child->child; item != nullptr; item = item->next) {
        seen += item->valuestring != nullptr ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(seen);
    cJSON_Delete(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_PresenceSnapshot)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PresenceSnapshotParse)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CjsonParseSnapshot)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
