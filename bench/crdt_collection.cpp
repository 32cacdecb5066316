// Presence through a synced collection: each client keeps one small map
// document per user ({"state", "since", "device"}) and a round changes a few
// of them through the value API, then the two replicas exchange collection
// sync messages until both have nothing more to say. The anchor prints the
// changed documents as JSON with cJSON and parses them on the other side,
// which is what a presence feed without history or causality would cost.
//
// Counters: bytes per changed document on the wire (both directions) and,
// for the anchor, the JSON text per changed document.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "crdt/c_api.h"
#include "crdt/collection.h"
#include "crdt/collection_sync.h"

namespace {

namespace z = zorva::crdt;

std::string presenceName(uint64_t i) { return "user-" + std::to_string(i); }

const char* presenceState(uint64_t v) {
  static const char* const kStates[] = {"online", "away", "busy", "offline"};
  return kStates[v % 4];
}

// Puts one key of a document's root through the value API.
void presencePut(z::CrdtDocHandle* h, const char* key, z::CrdtValue* value) {
  z::CrdtPath* p = z::crdt_path_new();
  z::crdt_path_push_key(p, key, std::char_traits<char>::length(key));
  z::crdt_doc_put_value(h, nullptr, p, value);
  z::crdt_path_free(p);
}

// Writes the document's three fields for version v in one transaction.
void presenceWrite(z::MstCollection& c, const std::string& name, uint64_t v) {
  z::CrdtDocHandle* h = z::crdt_collection_get_doc(&c, name.data(), name.size());
  z::crdt_doc_begin(h);
  z::CrdtValue* value = z::crdt_value_new();
  const char* state = presenceState(v);
  z::crdt_value_set_string(z::crdt_value_make_scalar(value), state, std::char_traits<char>::length(state));
  presencePut(h, "state", value);
  z::crdt_value_set_uint(z::crdt_value_make_scalar(value), 1700000000000ull + v);
  presencePut(h, "since", value);
  z::crdt_value_set_string(z::crdt_value_make_scalar(value), "desktop", 7);
  presencePut(h, "device", value);
  z::crdt_value_free(value);
  z::crdt_doc_commit(h);
  z::crdt_doc_free(h);
}

// A client and the service replica with one sync state each way. The set-up
// stays out of line so that a profiler can leave it out by name.
struct PresencePair {
  [[gnu::noinline]] explicit PresencePair(uint64_t docs) : client("C", "c"), service("S", "svc") {
    client.setReadAll(true);
    client.markInitialized();
    service.setReadAll(true);
    service.markInitialized();
    toService = std::make_unique<z::CollectionSyncState>(client, "svc");
    toClient = std::make_unique<z::CollectionSyncState>(service, "c");
    for (uint64_t i = 0; i < docs; ++i) {
      const std::string name = presenceName(i);
      z::crdt_collection_put_doc(&client, name.data(), name.size());
      presenceWrite(client, name, i);
    }
    exchange();
  }
  ~PresencePair() {
    toService.reset();
    toClient.reset();
  }

  // Messages both ways until both sides are quiet; the bytes sent. Each
  // side sends one message at a time and reuses its buffer.
  size_t exchange() {
    size_t bytes = 0;
    for (int turn = 0; turn < 64; ++turn) {
      z::generateFolderMessage(*toService, up);
      if (!up.empty()) z::receiveFolderMessage(*toClient, up.data(), up.size());
      z::generateFolderMessage(*toClient, down);
      if (!down.empty()) z::receiveFolderMessage(*toService, down.data(), down.size());
      bytes += up.size() + down.size();
      messages += (up.empty() ? 0 : 1) + (down.empty() ? 0 : 1);
      if (up.empty() && down.empty()) return bytes;
    }
    return bytes;
  }

  z::MstCollection client;
  z::MstCollection service;
  std::unique_ptr<z::CollectionSyncState> toService;
  std::unique_ptr<z::CollectionSyncState> toClient;
  z::Bytes up;
  z::Bytes down;
  size_t messages = 0;
};

// One round: a slice of users changes, then the replicas exchange until
// quiet; the bytes sent. Out of line so that a profiler can collect exactly
// the rounds.
[[gnu::noinline]] size_t presenceRound(PresencePair& pair, uint64_t docs, uint64_t changes,
                                       uint64_t round) {
  // A different slice of users each round, spread over the collection.
  for (uint64_t k = 0; k < changes; ++k) {
    const uint64_t i = (k * (docs / changes) + round * 7919) % docs;
    presenceWrite(pair.client, presenceName(i), round * 131 + k);
  }
  return pair.exchange();
}

// Arguments: documents, changed documents per round.
void BM_PresenceRound(benchmark::State& state) {
  const uint64_t docs = static_cast<uint64_t>(state.range(0));
  const uint64_t changes = static_cast<uint64_t>(state.range(1));
  PresencePair pair(docs);
  pair.messages = 0;
  uint64_t round = 0;
  size_t bytes = 0;
  const uint64_t allocations = benchAllocations();
  for (auto _ : state) {
    ++round;
    bytes += presenceRound(pair, docs, changes, round);
  }
  state.counters["bytes_per_doc"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * changes);
  state.counters["messages_per_round"] =
      static_cast<double>(pair.messages) / static_cast<double>(state.iterations());
  // Heap objects per changed document, over both sides and the messages.
  state.counters["allocs_per_doc"] = static_cast<double>(benchAllocations() - allocations) /
                                     static_cast<double>(state.iterations() * changes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * changes));
}

void BM_CjsonPresenceRound(benchmark::State& state) {
  const uint64_t docs = static_cast<uint64_t>(state.range(0));
  const uint64_t changes = static_cast<uint64_t>(state.range(1));
  uint64_t round = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    ++round;
    for (uint64_t k = 0; k < changes; ++k) {
      const uint64_t i = (k * (docs / changes) + round * 7919) % docs;
      const uint64_t v = round * 131 + k;
      cJSON* doc = cJSON_CreateObject();
      cJSON_AddStringToObject(doc, "name", presenceName(i).c_str());
      cJSON_AddStringToObject(doc, "state", presenceState(v));
      cJSON_AddNumberToObject(doc, "since", static_cast<double>(1700000000000ull + v));
      cJSON_AddStringToObject(doc, "device", "desktop");
      char* text = cJSON_PrintUnformatted(doc);
      bytes += std::char_traits<char>::length(text);
      cJSON* parsed = cJSON_Parse(text);
      benchmark::DoNotOptimize(parsed);
      cJSON_Delete(parsed);
      cJSON_free(text);
      cJSON_Delete(doc);
    }
  }
  state.counters["bytes_per_doc"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * changes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * changes));
}

// 1 % changed per round, and 10k documents at 1k's number of changes.
void presenceArgs(benchmark::internal::Benchmark* b) {
  b->Args({1000, 10})->Args({10000, 100})->Args({10000, 10})->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_PresenceRound)->Apply(presenceArgs);
BENCHMARK(BM_CjsonPresenceRound)->Apply(presenceArgs);

BENCHMARK_MAIN();
