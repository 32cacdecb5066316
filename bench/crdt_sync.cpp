// Snapshot save and load of documents with 1k, 10k and 100k map keys and
// list elements, beside cJSON printing and parsing the same document; and
// two replicas of 10k changes, 1 % diverged, converging by sync messages,
// beside zstd compressing the whole history (the naive resync); and small
// replicas editing over a seeded channel, lossless and lossy, counted in
// messages to quiescence.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crdt/change_decoder.h"
#include "crdt/doc_sync.h"
#include "crdt/doc_sync_message.h"
#include "crdt/document.h"
#include "crdt/header.h"
#include "crdt/snapshot.h"
#include "crdt/transaction.h"
#include "fakes/crdt_shuttle.h"

namespace {

using zorva::crdt::Change;
using zorva::crdt::DocSyncMessage;
using zorva::crdt::DocSyncState;
using zorva::crdt::Document;
using zorva::crdt::kRootObj;
using zorva::crdt::ObjId;
using zorva::crdt::ObjType;
using zorva::crdt::PendingChanges;
using zorva::crdt::ScalarValue;
using zorva::crdt::Transaction;

std::string syncBenchKey(uint64_t i) { return "key-" + std::to_string(i); }

// n map keys under the root and a list of n elements under "items", in
// changes of 1000 ops.
std::unique_ptr<Document> syncBenchDocument(uint64_t n) {
  // Commits the map first, then the empty list, then its elements, so n = 10000 gives 10 + 1 + 10
  // = 21 transactions. The caller owns the document.
  auto doc = std::make_unique<Document>("writer-actor-id1");
  doc->setInitialized(true);
  for (uint64_t start = 0; start < n; start += 1000) {
    Transaction tx(*doc);
    for (uint64_t i = start; i < std::min(n, start + 1000); ++i) {
      tx.put(kRootObj, syncBenchKey(i), ScalarValue{static_cast<int64_t>(i)});
    }
    tx.commit();
  }
  ObjId list;
  {
    // The list is created in its own transaction because the batches below all need its id.
    Transaction tx(*doc);
    tx.put(kRootObj, std::string("items"), ObjType{zorva::crdt::kObjList}, &list);
    tx.commit();
  }
  for (uint64_t start = 0; start < n; start += 1000) {
    Transaction tx(*doc);
    for (uint64_t i = start; i < std::min(n, start + 1000); ++i) {
      // The index equals the current length, so each insert appends.
      tx.insert(list, i, ScalarValue{static_cast<int64_t>(i * 7)});
    }
    tx.commit();
  }
  return doc;
}

// Builds the same keys, numbers and "items" array as syncBenchDocument, so that both formats carry
// the same content. Added items belong to the root, and the caller frees everything by deleting
// it.
cJSON* syncBenchJson(uint64_t n) {
  cJSON* root = cJSON_CreateObject();
  for (uint64_t i = 0; i < n; ++i) {
    cJSON_AddItemToObject(root, syncBenchKey(i).c_str(), cJSON_CreateNumber(static_cast<double>(i)));
  }
  cJSON* items = cJSON_CreateArray();
  for (uint64_t i = 0; i < n; ++i) cJSON_AddItemToArray(items, cJSON_CreateNumber(static_cast<double>(i * 7)));
  cJSON_AddItemToObject(root, "items", items);
  return root;
}

void BM_CrdtSave(benchmark::State& state) {
  auto doc = syncBenchDocument(static_cast<uint64_t>(state.range(0)));
  // The heads are taken once outside the loop, so the timing covers the writing of the snapshot
  // alone.
  const auto heads = doc->sortedHeads();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out = zorva::crdt::writeSnapshot(*doc, heads, true, doc->maxOp());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Twice the argument, because the document holds n map keys and n list elements.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

void BM_CrdtLoad(benchmark::State& state) {
  auto doc = syncBenchDocument(static_cast<uint64_t>(state.range(0)));
  const std::vector<uint8_t> bytes = zorva::crdt::writeSnapshot(*doc, doc->sortedHeads(), true, doc->maxOp());
  // The source document is not needed once its bytes exist and is freed before the timing starts.
  doc.reset();
  for (auto _ : state) {
    // Each load needs an empty document, so its construction is part of the time; its destruction
    // below is not.
    auto fresh = std::make_unique<Document>("reader-actor-id2");
    benchmark::DoNotOptimize(fresh->receiveSnapshotData(bytes));
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

void BM_CjsonPrint(benchmark::State& state) {
  cJSON* root = syncBenchJson(static_cast<uint64_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    char* text = cJSON_PrintUnformatted(root);
    // The length is found by scanning the text, and that scan is timed along with the printing.
    bytes = std::char_traits<char>::length(text);
    cJSON_free(text);
  }
  cJSON_Delete(root);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

void BM_CjsonParse(benchmark::State& state) {
  cJSON* root = syncBenchJson(static_cast<uint64_t>(state.range(0)));
  char* text = cJSON_PrintUnformatted(root);
  // Parsing needs just the text, so the tree can go before the loop.
  cJSON_Delete(root);
  for (auto _ : state) {
    cJSON* parsed = cJSON_Parse(text);
    benchmark::DoNotOptimize(parsed);
    state.PauseTiming();
    cJSON_Delete(parsed);
    state.ResumeTiming();
  }
  cJSON_free(text);
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

// ---- Delta sync

constexpr uint64_t kSyncBenchChanges = 10000;
// One percent of the changes: 100 of 10000, split evenly between the two replicas.
constexpr uint64_t kSyncBenchDiverged = kSyncBenchChanges / 100;

// Decodes the whole history in its own order, so that one list of changes can be applied to many
// fresh replicas without decoding again.
std::vector<Change> syncBenchChangesOf(const Document& doc) {
  std::vector<Change> out;
  for (const auto& h : doc.history()) {
    auto header = zorva::crdt::readChunkHeader(h.bytes.data(), h.bytes.size());
    out.push_back(*zorva::crdt::decodeChangeHeader(std::vector<uint8_t>(h.bytes), *header));
  }
  return out;
}

// One change per put, over 1000 keys.
void syncBenchEdits(Document& doc, uint64_t count, uint64_t salt) {
  for (uint64_t i = 0; i < count; ++i) {
    Transaction tx(doc);
    // 7919 and 1000 share no factor, so any 1000 puts in a row touch each key once. With salt 1
    // the first two keys are 1 and 920. Different salts shift both the keys and the values.
    tx.put(kRootObj, syncBenchKey((i * 7919 + salt) % 1000), ScalarValue{static_cast<int64_t>(i + salt)});
    tx.commit();
  }
}

// The document is borrowed and must outlive the side. seconds adds up over every exchange until
// the caller sets it to zero.
struct SyncBenchSide {
  Document* doc;
  DocSyncState state;
  double seconds = 0;
};

struct SyncBenchResult {
  uint64_t bytes = 0;
  uint64_t messages = 0;
  uint64_t roundTrips = 0;
};

// Both sides speak in turn until neither has anything to say; every message
// is encoded and decoded as on the wire.
SyncBenchResult syncBenchConverge(SyncBenchSide& a, SyncBenchSide& b) {
  SyncBenchResult r;
  // One turn from one side to the other. Generating and encoding are charged to the sender, even
  // when it turns out to have nothing to say; decoding and receiving are charged to the receiver.
  // Returns whether a message was sent.
  auto step = [&r](SyncBenchSide& from, SyncBenchSide& to) {
    auto t0 = std::chrono::steady_clock::now();
    std::optional<DocSyncMessage> m = from.doc->generateSyncMessage(from.state);
    std::vector<uint8_t> bytes;
    if (m) bytes = zorva::crdt::encodeDocSyncMessage(*m);
    auto t1 = std::chrono::steady_clock::now();
    from.seconds += std::chrono::duration<double>(t1 - t0).count();
    if (!m) return false;
    r.bytes += bytes.size();
    r.messages += 1;
    std::optional<DocSyncMessage> decoded = zorva::crdt::decodeDocSyncMessage(bytes.data(), bytes.size());
    to.doc->receiveSyncMessage(to.state, std::move(*decoded), nullptr);
    to.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    return true;
  };
  for (int round = 0; round < 100; ++round) {
    // Both turns are taken before the test, so b gets to speak even when a was silent.
    const bool ab = step(a, b);
    const bool ba = step(b, a);
    // The closing round, in which both are silent, is not counted as a round trip.
    if (!ab && !ba) break;
    r.roundTrips += 1;
  }
  return r;
}

// range(0): 0 the pair's states are kept from their last sync; 1 they start
// fresh, as after a reconnection.
void BM_CrdtSyncDelta(benchmark::State& state) {
  Document origin("origin-actor-01");
  // 10000 - 100 = 9900 changes that both replicas share before they diverge.
  syncBenchEdits(origin, kSyncBenchChanges - kSyncBenchDiverged, 1);
  const std::vector<Change> common = syncBenchChangesOf(origin);
  SyncBenchResult last;
  double secondsA = 0;
  double secondsB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Document a("replica-actor-a");
    Document b("replica-actor-b");
    for (Document* d : {&a, &b}) {
      PendingChanges pending;
      d->applyChanges(common, pending, nullptr);
      d->setInitialized(true);
    }
    SyncBenchSide sa{&a, {}};
    SyncBenchSide sb{&b, {}};
    // This untimed exchange lets the two states settle on the common history, which is what the
    // kept states of argument 0 start from.
    syncBenchConverge(sa, sb);
    if (state.range(0) == 1) {
      sa.state = DocSyncState{};
      sb.state = DocSyncState{};
    }
    // The first exchange has already added to these, so they start again from zero for the
    // measured one.
    sa.seconds = 0;
    sb.seconds = 0;
    // 50 changes on each side, with different salts, so that each replica has something the other
    // lacks.
    syncBenchEdits(a, kSyncBenchDiverged / 2, 17);
    syncBenchEdits(b, kSyncBenchDiverged / 2, 23);
    state.ResumeTiming();
    last = syncBenchConverge(sa, sb);
    state.PauseTiming();
    // Equal heads show that both replicas ended up with the same changes.
    if (a.sortedHeads() != b.sortedHeads()) state.SkipWithError("replicas did not converge");
    secondsA += sa.seconds;
    secondsB += sb.seconds;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  // Bytes, messages and round trips come from the last iteration, while the two CPU figures are
  // means over all iterations, in microseconds.
  state.counters["bytes"] = static_cast<double>(last.bytes);
  state.counters["messages"] = static_cast<double>(last.messages);
  state.counters["round_trips"] = static_cast<double>(last.roundTrips);
  state.counters["cpu_a_us"] = secondsA / n * 1e6;
  state.counters["cpu_b_us"] = secondsB / n * 1e6;
}

void BM_ZstdHistory(benchmark::State& state) {
  Document origin("origin-actor-01");
  syncBenchEdits(origin, kSyncBenchChanges, 1);
  std::vector<uint8_t> all;
  // The stored change bytes are joined as they are, with no framing between them.
  for (const auto& h : origin.history()) all.insert(all.end(), h.bytes.begin(), h.bytes.end());
  std::vector<uint8_t> out(ZSTD_compressBound(all.size()));
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = ZSTD_compress(out.data(), out.size(), all.data(), all.size(), 3);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["raw_bytes"] = static_cast<double>(all.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Two replicas edit for 8 rounds over the seeded channel, then talk until
// they have been silent for longer than any repeat waits; the channel keeps
// its loss throughout and no state is ever reset. range(0): the loss in
// percent (0: lossless; otherwise also 5 % duplicated, 20 % reordered, up to
// two rounds of delay). Over 1000 seeds: the median and 99th percentile of
// the messages sent after the edits stop, and all bytes sent per change.
void BM_DocSyncLossyRounds(benchmark::State& state) {
  const auto loss = static_cast<uint32_t>(state.range(0));
  std::vector<uint64_t> messages;
  uint64_t bytes = 0;
  uint64_t changes = 0;
  uint64_t unconverged = 0;
  for (auto _ : state) {
    // Cleared for each pass, so that the counters describe a single run over the seeds.
    messages.clear();
    bytes = 0;
    changes = 0;
    for (uint32_t seed = 1; seed <= 1000; ++seed) {
      std::mt19937_64 rng(seed);
      // New documents and states for every seed, so no seed profits from what an earlier one has
      // learned.
      Document docs[2] = {Document("replica-actor-a"), Document("replica-actor-b")};
      DocSyncState states[2];
      for (Document& d : docs) d.setInitialized(true);
      zorva::fakes::CrdtShuttle::Options options;
      // The channel and the edits take the same seed, so a run can be repeated from its number.
      options.seed = seed;
      if (loss != 0) {
        options.lossPercent = loss;
        options.duplicatePercent = 5;
        options.reorderPercent = 20;
        options.maxDelayRounds = 2;
      }
      zorva::fakes::CrdtShuttle shuttle(options);
      uint64_t sent = 0;
      // One round: each side may send one message, then the channel delivers what is due. Delivery
      // comes after both have sent, so a reply waits for the next round at the earliest.
      auto round = [&] {
        for (size_t i = 0; i < 2; ++i) {
          if (std::optional<DocSyncMessage> m = docs[i].generateSyncMessage(states[i])) {
            std::vector<uint8_t> encoded = zorva::crdt::encodeDocSyncMessage(*m);
            bytes += encoded.size();
            sent += 1;
            shuttle.send(i, 1 - i, std::move(encoded));
          }
        }
        for (const auto& d : shuttle.deliverRound()) {
          std::optional<DocSyncMessage> m = zorva::crdt::decodeDocSyncMessage(d.bytes.data(), d.bytes.size());
          if (m) docs[d.to].receiveSyncMessage(states[d.to], std::move(*m), nullptr);
        }
      };
      for (int r = 0; r < 8; ++r) {
        for (Document& d : docs) {
          // Each replica edits in about half of the rounds, with one to three puts over just 8
          // keys, so that both often write the same key.
          if (rng() % 2 != 0) continue;
          Transaction tx(d);
          for (uint64_t k = 0, n = 1 + rng() % 3; k < n; ++k) {
            tx.put(kRootObj, syncBenchKey(rng() % 8), ScalarValue{static_cast<int64_t>(rng() % 1000)});
          }
          tx.commit();
        }
        round();
      }
      // Messages sent up to here belong to the editing phase and are taken off the count.
      const uint64_t before = sent;
      uint64_t silent = 0;
      // Ends after more than kDocSyncMaxRetryPolls quiet rounds in a row, so a repeat still
      // waiting for its turn is not cut off. The limit of 1000 rounds stops a pair that keeps
      // talking.
      for (int r = 0; r < 1000 && silent <= zorva::crdt::kDocSyncMaxRetryPolls; ++r) {
        const uint64_t was = sent;
        round();
        // A round is quiet when nothing was sent and the channel is idle; a message still under
        // way starts the count again.
        silent = (sent == was && shuttle.idle()) ? silent + 1 : 0;
      }
      messages.push_back(sent - before);
      // One replica's history is enough, since after convergence both hold the same changes.
      changes += docs[0].history().size();
      if (docs[0].sortedHeads() != docs[1].sortedHeads()) unconverged += 1;
    }
  }
  std::sort(messages.begin(), messages.end());
  // With 1000 sorted samples these are indexes 500 and 990.
  state.counters["median_messages"] = static_cast<double>(messages[messages.size() / 2]);
  state.counters["p99_messages"] = static_cast<double>(messages[messages.size() * 99 / 100]);
  // The bytes include the editing rounds as well; the lower bound of 1 avoids a division by zero.
  state.counters["bytes_per_change"] = static_cast<double>(bytes) / static_cast<double>(std::max<uint64_t>(changes, 1));
  if (unconverged != 0) state.SkipWithError("replicas did not converge");
}

}  // namespace

BENCHMARK(BM_CrdtSave)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CjsonPrint)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrdtLoad)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CjsonParse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
// Each iteration builds two replicas of 9900 changes outside the timing, so the count is fixed at
// a small number.
BENCHMARK(BM_CrdtSyncDelta)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_ZstdHistory)->Unit(benchmark::kMicrosecond);
// One iteration already covers all 1000 seeds.
BENCHMARK(BM_DocSyncLossyRounds)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
