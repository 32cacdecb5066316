// Presence snapshots of 10, 100 and 1000 members with 4 states each: the
// presence manager's snapshot parse (members, states, expired members noted
// for the channel) plus what the snapshot event makes of its result (the map
// moved into the event's task and the handler's user-state arrays, built by
// the notifier's own view builder), against cJSON parsing and walking the
// same text.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pyx/core/event_notifier.h"
#include "pyx/core/pyx_context.h"
#include "pyx/presence/presence_manager.h"
#include "xpal/xpal.h"
#include "zorva/pyx_event_handler.h"
#include "pyx_bench_client.h"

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

// A presence manager over a context with a stood-in service binding; the
// snapshot parse needs no sync client.
class BenchPresence {
 public:
  BenchPresence() {
    xpal_main_get();
    zorva::pyx::PyxConfig config;
    config.appId = "0123456789abcdef0123456789abcdef";
    config.userId = "1001";
    config.eventHandler = &handler_;
    context_ = std::make_unique<zorva::pyx::PyxContext>(binding_, config);
    manager_ = std::make_unique<zorva::pyx::PyxPresenceManager>(*context_, 30);
  }
  ~BenchPresence() {
    manager_.reset();
    context_.reset();
    xpal_main_put();
  }
  BenchPresence(const BenchPresence&) = delete;
  BenchPresence& operator=(const BenchPresence&) = delete;
  zorva::pyx::PyxPresenceManager& manager() { return *manager_; }

 private:
  zorva::pyx::bench::NullServiceBinding binding_;
  zorva::pyx::bench::QuietHandler handler_;
  std::unique_ptr<zorva::pyx::PyxContext> context_;
  std::unique_ptr<zorva::pyx::PyxPresenceManager> manager_;
};

void BM_PresenceSnapshot(benchmark::State& state) {
  const std::string text = presenceBenchText(static_cast<int>(state.range(0)));
  BenchPresence presence;
  const std::string key = "room";
  for (auto _ : state) {
    zorva::pyx::PresenceUserStates users;
    presence.manager().parseSnapshot(text, &key, users);
    // The snapshot event: the task takes the map over, then builds the
    // handler's arrays from it.
    const zorva::pyx::PyxUserStateMap held = std::move(users);
    const zorva::pyx::PyxUserStateView view = zorva::pyx::makeUserStateView(held);
    benchmark::DoNotOptimize(view.states.data());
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
