// The subscription manager's hot reads and the stream-type table, each beside
// the plain library doing the same work.
//
// Run: bench_call_subscriptions
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/call/stream_type_helper.h"
#include "rtc/call/subscription_manager.h"

namespace {

std::vector<std::string> benchUserIds(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("user-account-" + std::to_string(100000 + i));
  return ids;
}

void BM_GetUserStreamFlags(benchmark::State& state) {
  const auto ids = benchUserIds(50);
  zorva::rtc::SubscriptionManager m(50);
  m.setAudioDeviceEnabled(true);
  for (size_t i = 0; i < ids.size(); i += 2) m.subscribeAudio(ids[i], true, 0);
  for (const auto& id : ids) m.getUserStreamFlags(id);  // warm
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.getUserStreamFlags(ids[i]));
    i = i + 1 == ids.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_GetUserStreamFlags);

void BM_UnorderedMapLookup(benchmark::State& state) {
  const auto ids = benchUserIds(50);
  std::unordered_map<std::string, uint32_t> map;
  for (size_t i = 0; i < ids.size(); ++i) map.emplace(ids[i], static_cast<uint32_t>(i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(ids[i])->second);
    i = i + 1 == ids.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_UnorderedMapLookup);

// 50 users that all differ from the default (audio off while everyone's is on).
zorva::rtc::SubscriptionState benchTableState() {
  zorva::rtc::SubscriptionState s;
  s.audioDeviceEnabled = true;
  s.subscribeAllAudio = true;
  for (int i = 0; i < 50; ++i) s.users[std::to_string(1000000 + i)] = {};
  return s;
}

void BM_StreamTypeSerialize(benchmark::State& state) {
  zorva::rtc::StreamTypeHelper helper(
      nullptr, [](const std::string& id) { return static_cast<uint32_t>(std::stoul(id)); });
  helper.onSubscriptionChanged(benchTableState());
  for (auto _ : state) benchmark::DoNotOptimize(helper.serialize());
}
BENCHMARK(BM_StreamTypeSerialize);

void BM_CjsonPeersTable(benchmark::State& state) {
  const auto s = benchTableState();
  for (auto _ : state) {
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "streamType", 1);
    cJSON* peers = cJSON_AddArrayToObject(root, "peers");
    for (const auto& [id, user] : s.users) {
      cJSON* pair = cJSON_CreateArray();
      cJSON_AddItemToArray(pair, cJSON_CreateNumber(static_cast<double>(std::stoul(id))));
      cJSON_AddItemToArray(pair, cJSON_CreateNumber(0));
      cJSON_AddItemToArray(peers, pair);
    }
    char* text = cJSON_PrintUnformatted(root);
    benchmark::DoNotOptimize(text);
    cJSON_free(text);
    cJSON_Delete(root);
  }
}
BENCHMARK(BM_CjsonPeersTable);

// A refused request at the limit counts every deviating user first.
void BM_SubscribeAudioAtLimit(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  const auto ids = benchUserIds(n + 1);
  zorva::rtc::SubscriptionManager m(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) m.subscribeAudio(ids[i], true, 2);
  for (auto _ : state) benchmark::DoNotOptimize(m.subscribeAudio(ids[n], true, 2));
}
BENCHMARK(BM_SubscribeAudioAtLimit)->Arg(50)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
