// The key-value store's put, get and remove through KeyValueStore, beside
// the same operations on raw SQLite prepared statements (kept prepared across
// calls) on a database opened with the same PRAGMAs, in the same run.
//
// Run: bench_kv_store --benchmark_counters_tabular=true
#include "commons/kv_store.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zorva::commons::KeyValueStore;

// Keys are picked with i++ % kKeys, so the first 1000 raw puts insert rows and later ones replace
// them.
constexpr int kKeys = 1000;
// This is also the size of the read buffers, so a value fills one exactly, with no terminator.
constexpr size_t kValueSize = 64;

// The process id keeps parallel runs apart, while each fixture in a process needs its own name.
// With TMPDIR unset and process id 42, "kv_store_put" gives /tmp/kv_store_put_42.db.
std::string dbPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name + "_" +
         std::to_string(::getpid()) + ".db";
}

std::vector<std::string> makeKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("key" + std::to_string(i));
  return keys;
}

// ---- through the store ------------------------------------------------------------

struct StoreFixture {
  explicit StoreFixture(const char* name) : path(dbPath(name)) {
    ::unlink(path.c_str());
    // A file left under the same name is unlinked first, so each run starts with no old rows.
    store.open(path);
  }
  ~StoreFixture() {
    store.close();
    ::unlink(path.c_str());
  }
  std::string path;
  KeyValueStore store;
  // The key strings are built here, outside the timed loops, so the loops pay only for picking
  // one.
  std::vector<std::string> keys = makeKeys();
  std::string value = std::string(kValueSize, 'v');
};

void BM_StorePut(benchmark::State& state) {
  StoreFixture f("kv_store_put");
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = f.keys[i++ % kKeys];
    benchmark::DoNotOptimize(f.store.write("bench", key, f.value.data(), f.value.size(), 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorePut);

void BM_StoreGet(benchmark::State& state) {
  StoreFixture f("kv_store_get");
  // Every key is written before timing starts, so the timed reads look up keys that have been put.
  for (const std::string& key : f.keys) {
    f.store.write("bench", key, f.value.data(), f.value.size(), 0);
  }
  char buffer[kValueSize];
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = f.keys[i++ % kKeys];
    benchmark::DoNotOptimize(f.store.read("bench", key, buffer, sizeof(buffer), nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGet);

// One item is a put and a remove together, so the reported rate counts pairs and includes the cost
// of the put.
void BM_StorePutRemove(benchmark::State& state) {
  StoreFixture f("kv_store_remove");
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = f.keys[i++ % kKeys];
    f.store.write("bench", key, f.value.data(), f.value.size(), 0);
    benchmark::DoNotOptimize(f.store.remove("bench", key));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorePutRemove);

// ---- raw SQLite ----------------------------------------------------------------------

struct RawFixture {
  // The order matters: the table must exist before the statements are prepared, because
  // sqlite3_prepare_v2 resolves table and column names against the current schema.
  explicit RawFixture(const char* name) : path(dbPath(name)) {
    ::unlink(path.c_str());
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA TEMP_STORE = MEMORY;", nullptr, nullptr, nullptr);
    // With no rollback journal and no waiting for the disk to sync, the timings show mostly
    // SQLite's own work. The price is that a failed write cannot be rolled back.
    sqlite3_exec(db, "PRAGMA JOURNAL_MODE = OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA SYNCHRONOUS = OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "create table if not exists \"bench\" (key text primary key, value text, "
                 "expired INTEGER);",
                 nullptr, nullptr, nullptr);
    // The primary key on key is what makes this replace the old row; without it, each put of a
    // known key would add a duplicate.
    sqlite3_prepare_v2(db, "replace into \"bench\" (key, value, expired) values (?, ?, ?);", -1,
                       &put, nullptr);
    sqlite3_prepare_v2(db, "select value from \"bench\" where key = ?;", -1, &get, nullptr);
    sqlite3_prepare_v2(db, "delete from \"bench\" where key = ?;", -1, &del, nullptr);
  }
  ~RawFixture() {
    // The statements are finalized before the close, since sqlite3_close refuses with SQLITE_BUSY
    // and leaves the connection open while any statement remains. Finalizing a null statement does
    // nothing.
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_finalize(del);
    sqlite3_close(db);
    ::unlink(path.c_str());
  }
  // Returns the code of sqlite3_step, which is SQLITE_DONE on success. No transaction is opened
  // around it, so each call commits on its own.
  int doPut(const std::string& key) {
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so key and value must stay
    // alive and unchanged while the statement runs.
    sqlite3_bind_text(put, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_bind_int64(put, 3, 0);
    const int rc = sqlite3_step(put);
    // A stepped statement must be reset before it can be bound again. The reset keeps the old
    // bindings, which is harmless because each call binds every parameter anew.
    sqlite3_reset(put);
    return rc;
  }
  // Returns the number of bytes copied, or 0 when the key has no row. The caller's buffer must
  // hold kValueSize bytes; a 100-byte value would be cut to 64.
  int doGet(const std::string& key, char* out) {
    sqlite3_bind_text(get, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    int n = 0;
    if (sqlite3_step(get) == SQLITE_ROW) {
      // The column's memory belongs to the statement and is valid only until the next step or
      // reset, so it is copied out before the reset below.
      const void* blob = sqlite3_column_blob(get, 0);
      n = sqlite3_column_bytes(get, 0);
      if (n > static_cast<int>(kValueSize)) n = kValueSize;
      std::memcpy(out, blob, static_cast<size_t>(n));
    }
    sqlite3_reset(get);
    return n;
  }
  // Deleting a key that has no row also returns SQLITE_DONE, so the code does not tell whether a
  // row went away.
  int doRemove(const std::string& key) {
    sqlite3_bind_text(del, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(del);
    sqlite3_reset(del);
    return rc;
  }

  std::string path;
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* del = nullptr;
  std::vector<std::string> keys = makeKeys();
  std::string value = std::string(kValueSize, 'v');
};

void BM_RawSqlitePut(benchmark::State& state) {
  RawFixture f("kv_raw_put");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.doPut(f.keys[i++ % kKeys]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqlitePut);

void BM_RawSqliteGet(benchmark::State& state) {
  RawFixture f("kv_raw_get");
  // As in BM_StoreGet, the table is filled untimed so that the lookups find their rows.
  for (const std::string& key : f.keys) f.doPut(key);
  char buffer[kValueSize];
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.doGet(f.keys[i++ % kKeys], buffer));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteGet);

void BM_RawSqlitePutRemove(benchmark::State& state) {
  RawFixture f("kv_raw_remove");
  size_t i = 0;
  for (auto _ : state) {
    const std::string& key = f.keys[i++ % kKeys];
    f.doPut(key);
    benchmark::DoNotOptimize(f.doRemove(key));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqlitePutRemove);

}  // namespace

BENCHMARK_MAIN();
