// Documents at 1k, 10k and 100k keys or elements: a peer's single-put
// changes decoded and applied, local put-and-commit, list inserts at random
// positions and sequential typing, beside SQLite upserts in memory, a
// std::map and a std::vector doing the same element work.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crdt/change_decoder.h"
#include "crdt/document.h"
#include "crdt/header.h"
#include "crdt/transaction.h"

namespace {

using zorva::crdt::Change;
using zorva::crdt::Document;
using zorva::crdt::kRootObj;
using zorva::crdt::ListObject;
using zorva::crdt::ObjId;
using zorva::crdt::ObjType;
using zorva::crdt::PendingChanges;
using zorva::crdt::ScalarValue;
using zorva::crdt::Transaction;

std::string docBenchKey(uint64_t i) { return "key-" + std::to_string(i); }

// One transaction around a single put, so each call commits one change; the apply benchmark relies
// on this to have one change ready per timed iteration.
void docBenchPut(Document& doc, uint64_t key, int64_t value) {
  Transaction tx(doc);
  tx.put(kRootObj, docBenchKey(key), ScalarValue{value});
  tx.commit();
}

// Many keys in one change, so that setting up 100k keys stays quick.
void docBenchFill(Document& doc, uint64_t keys) {
  // Each pass commits up to 1000 keys, so 10000 keys make 10 changes. The std::min bound stops a
  // shorter last batch at keys, and zero keys commit nothing.
  for (uint64_t start = 0; start < keys; start += 1000) {
    Transaction tx(doc);
    for (uint64_t i = start; i < std::min(keys, start + 1000); ++i) {
      tx.put(kRootObj, docBenchKey(i), ScalarValue{static_cast<int64_t>(i)});
    }
    tx.commit();
  }
}

// Heap bytes in use, in KiB: freed memory that the next document reuses
// would hide the growth from the resident set size.
size_t docBenchHeapKb() { return mallinfo2().uordblks / 1024; }

// The writer makes its changes before the clock starts and the timed loop replays them one by one
// into the reader, so the figure covers header reading, decoding and applying but none of the
// writing.
void BM_CrdtApplyMapPut(benchmark::State& state) {
  const uint64_t keys = static_cast<uint64_t>(state.range(0));
  Document writer("writer-actor-id1");
  docBenchFill(writer, keys);
  Document reader("reader-actor-id2");
  PendingChanges pending;
  // The reader first takes the fill changes in history order, so that the single puts made later
  // meet a document that already holds what came before them.
  for (const auto& h : writer.history()) {
    auto header = zorva::crdt::readChunkHeader(h.bytes.data(), h.bytes.size());
    reader.applyChange(*zorva::crdt::decodeChangeHeader(std::vector<uint8_t>(h.bytes), *header));
  }
  // Index of the first change after the fill, where the timed loop starts reading.
  const size_t base = writer.history().size();
  std::mt19937_64 rng(1);
  // The timed loop takes one prepared change per iteration through an unchecked index, so at least
  // max_iterations puts must be made here.
  const size_t count = static_cast<size_t>(state.max_iterations);
  for (size_t i = 0; i < count; ++i) docBenchPut(writer, rng() % keys, static_cast<int64_t>(i));
  size_t next = base;
  for (auto _ : state) {
    // The reference stays valid through the iteration because the writer is not touched inside the
    // loop.
    const auto& bytes = writer.history()[next++].bytes;
    auto header = zorva::crdt::readChunkHeader(bytes.data(), bytes.size());
    // The decoder is handed its own copy of the bytes, so the time per iteration includes that
    // copy.
    std::optional<Change> change =
        zorva::crdt::decodeChangeHeader(std::vector<uint8_t>(bytes), *header);
    benchmark::DoNotOptimize(reader.applyChange(*change));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CrdtCommitMapPut(benchmark::State& state) {
  const uint64_t keys = static_cast<uint64_t>(state.range(0));
  Document doc("writer-actor-id1");
  docBenchFill(doc, keys);
  // The SQLite and std::map benchmarks use seed 2 as well, so at equal sizes all three update the
  // same sequence of keys.
  std::mt19937_64 rng(2);
  int64_t v = 0;
  for (auto _ : state) docBenchPut(doc, rng() % keys, ++v);
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteUpsert(benchmark::State& state) {
  const int64_t keys = state.range(0);
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)", -1, &stmt, nullptr);
  auto upsert = [&](const std::string& k, int64_t v) {
    // The key is often a temporary string, so SQLITE_TRANSIENT makes SQLite take its own copy
    // during the bind.
    sqlite3_bind_text(stmt, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, v);
    sqlite3_step(stmt);
    // A stepped statement must be reset before it can be bound again for the next row.
    sqlite3_reset(stmt);
  };
  // One transaction spans the fill and the timed loop, so the upserts are measured without a
  // commit for each.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int64_t i = 0; i < keys; ++i) upsert(docBenchKey(static_cast<uint64_t>(i)), i);
  std::mt19937_64 rng(2);
  int64_t v = 0;
  for (auto _ : state) upsert(docBenchKey(rng() % static_cast<uint64_t>(keys)), ++v);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // The statement has to be finalized first, since sqlite3_close refuses to close a connection
  // that still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_StdMapAssign(benchmark::State& state) {
  const uint64_t keys = static_cast<uint64_t>(state.range(0));
  std::map<std::string, int64_t> m;
  for (uint64_t i = 0; i < keys; ++i) m[docBenchKey(i)] = static_cast<int64_t>(i);
  std::mt19937_64 rng(2);
  int64_t v = 0;
  for (auto _ : state) m[docBenchKey(rng() % keys)] = ++v;
  state.SetItemsProcessed(state.iterations());
}

ObjId docBenchList(Document& doc, uint64_t elements) {
  ObjId list;
  Transaction tx(doc);
  // The put writes the new list's id through its last argument, and the inserts below use that id
  // before the transaction commits.
  tx.put(kRootObj, std::string("list"), ObjType{zorva::crdt::kObjList}, &list);
  for (uint64_t i = 0; i < elements; ++i) tx.insert(list, i, ScalarValue{static_cast<int64_t>(i)});
  tx.commit();
  return list;
}

void BM_CrdtListInsert(benchmark::State& state) {
  const uint64_t elements = static_cast<uint64_t>(state.range(0));
  Document doc("writer-actor-id1");
  const ObjId list = docBenchList(doc, elements);
  std::mt19937_64 rng(3);
  uint64_t length = elements;
  for (auto _ : state) {
    Transaction tx(doc);
    // The modulus is length + 1 so that appending is possible too: a list of 1000 elements gets
    // positions 0 to 1000. The local length must grow with each insert to keep that range right.
    tx.insert(list, rng() % (length + 1), ScalarValue{int64_t{7}});
    tx.commit();
    ++length;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VectorInsert(benchmark::State& state) {
  const uint64_t elements = static_cast<uint64_t>(state.range(0));
  std::vector<int64_t> v(elements, 1);
  std::mt19937_64 rng(3);
  // With the same seed and the same modulus as the list benchmark, the positions match it draw for
  // draw.
  for (auto _ : state) v.insert(v.begin() + static_cast<ptrdiff_t>(rng() % (v.size() + 1)), 7);
  state.SetItemsProcessed(state.iterations());
}

// Types `range` characters one after the other, one transaction per
// hundred characters, and reports the op records kept per character and
// the heap the document holds (history included).
void BM_CrdtTyping(benchmark::State& state) {
  const uint64_t chars = static_cast<uint64_t>(state.range(0));
  double opsPerChar = 0;
  size_t rssKb = 0;
  for (auto _ : state) {
    const size_t before = docBenchHeapKb();
    Document doc("writer-actor-id1");
    const ObjId text = docBenchList(doc, 0);
    uint64_t at = 0;
    while (at < chars) {
      Transaction tx(doc);
      // i ends the transaction after 100 characters while at runs on as the position in the text,
      // so 1000 characters take 10 transactions.
      for (int i = 0; i < 100 && at < chars; ++i, ++at) {
        tx.insert(text, at, ScalarValue{zorva::crdt::CharValue{static_cast<uint8_t>('a' + at % 26)}});
      }
      tx.commit();
    }
    // std::get throws if the object is not a list, which docBenchList rules out by creating it as
    // one.
    const auto& tree = std::get<ListObject>(doc.object(text)->state).tree;
    opsPerChar = static_cast<double>(tree.length()) / static_cast<double>(chars);
    // Read while the document is still alive, so that its memory is part of the difference.
    rssKb = docBenchHeapKb() - before;
    benchmark::DoNotOptimize(tree.visible());
  }
  state.counters["op_records_per_char"] = opsPerChar;
  state.counters["heap_kb"] = static_cast<double>(rssKb);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(chars));
}

void docBenchSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 10000, 100000}) b->Arg(n);
}

// The fixed count settles how many single-put changes are prepared before the timing, and the
// library need not repeat the costly set-up to find a count of its own.
BENCHMARK(BM_CrdtApplyMapPut)->Apply(docBenchSizes)->Iterations(20000);
BENCHMARK(BM_CrdtCommitMapPut)->Apply(docBenchSizes);
BENCHMARK(BM_SqliteUpsert)->Apply(docBenchSizes);
BENCHMARK(BM_StdMapAssign)->Apply(docBenchSizes);
BENCHMARK(BM_CrdtListInsert)->Apply(docBenchSizes);
BENCHMARK(BM_VectorInsert)->Apply(docBenchSizes);
BENCHMARK(BM_CrdtTyping)->Apply(docBenchSizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
