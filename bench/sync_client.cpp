// The sync client's collection change event: every change re-renders the
// whole collection snapshot as JSON text, here for 10, 100 and 1000
// documents of five string members each. Anchor: cJSON_PrintUnformatted of
// the same tree. Goal: within 1.5x of the anchor.
//
// Run: bench_sync_client --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "crdt/c_api.h"
#include "crdt/collection.h"
#include "sync/sync_json.h"

namespace {

namespace crdt = zorva::crdt;

constexpr int kSyncBenchKeys = 5;

std::string syncBenchValue(int doc, int key) { return "value-" + std::to_string(doc) + "-" + std::to_string(key); }

// A collection of n documents, each {"key0": ..., "key4": ...}.
struct SyncBenchCollection {
  explicit SyncBenchCollection(int n) : collection("actor", "presence") {
    collection.setReadAll(true);
    collection.markInitialized();
    for (int d = 0; d < n; ++d) {
      const std::string name = "user-" + std::to_string(d);
      crdt::crdt_collection_put_doc(&collection, name.data(), name.size());
      crdt::CrdtDocHandle* h = crdt::crdt_collection_get_doc(&collection, name.data(), name.size());
      crdt::crdt_doc_begin(h);
      for (int k = 0; k < kSyncBenchKeys; ++k) {
        const std::string key = "key" + std::to_string(k);
        const std::string value = syncBenchValue(d, k);
        crdt::CrdtPath* path = crdt::crdt_path_new();
        crdt::crdt_path_push_key(path, key.data(), key.size());
        crdt::CrdtValue* v = crdt::crdt_value_new();
        crdt::crdt_value_set_string(crdt::crdt_value_make_scalar(v), value.data(), value.size());
        crdt::crdt_doc_put_value(h, nullptr, path, v);
        crdt::crdt_value_free(v);
        crdt::crdt_path_free(path);
      }
      crdt::crdt_doc_commit(h);
      crdt::crdt_doc_free(h);
    }
  }
  crdt::MstCollection collection;
};

void BM_SyncClientSnapshot(benchmark::State& state) {
  SyncBenchCollection c(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  // The client keeps its last snapshot's size as the next one's capacity.
  std::string text;
  for (auto _ : state) {
    text.reserve(bytes + bytes / 8);
    std::string out;
    out.reserve(bytes + bytes / 8);
    zorva::base::syncCollectionSnapshot(&c.collection, "presence", out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SyncClientSnapshot)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_CjsonPrintSnapshot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  cJSON* root = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(root, "presence");
  for (int d = 0; d < n; ++d) {
    cJSON* entry = cJSON_CreateObject();
    cJSON* doc = cJSON_AddObjectToObject(entry, ("user-" + std::to_string(d)).c_str());
    for (int k = 0; k < kSyncBenchKeys; ++k) {
      cJSON_AddStringToObject(doc, ("key" + std::to_string(k)).c_str(), syncBenchValue(d, k).c_str());
    }
    cJSON_AddItemToArray(list, entry);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    char* text = cJSON_PrintUnformatted(root);
    bytes = std::strlen(text);
    benchmark::DoNotOptimize(text);
    cJSON_free(text);
  }
  cJSON_Delete(root);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CjsonPrintSnapshot)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
