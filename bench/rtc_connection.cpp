// The two hot paths of a connection's parameter directory: reading a watched
// boolean (done per packet) and a watched write travelling to the call on
// the main queue. Each beside an established library doing the same kind of
// work: an in-memory SQLite lookup by key, and a libuv async round trip to
// a loop thread.
//
// Run: bench_rtc_connection
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>

#include "rtc/connection/parameter_vfs_id_manager.h"
#include "commons/config/param_config.h"
#include "service/call_context_operations.h"
#include "service/engine_call_context.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"

#include "uv_loop_thread.h"

namespace {

constexpr int kBenchConnectionId = 9901;

// The call a watched write reaches: counts the mute changes it hears.
class CountingCall : public zorva::rtc::IEngineCallContext,
                     public zorva::rtc::ICallContextOperations {
 public:
  zorva::rtc::CallContextSignals& signals() override { return signals_; }
  std::string callId() const override { return {}; }
  std::string channelName() const override { return {}; }
  bool connected() const override { return false; }
  bool usesLocalApProxy() const override { return false; }
  int elapsedSinceJoin() const override { return 0; }
  zorva::rtc::uid_t getLocalUid() const override { return 0; }
  std::string getLocalUserAccount() const override { return {}; }
  std::string getUserAccountByUid(zorva::rtc::uid_t) const override { return {}; }
  zorva::rtc::ICallStats* getCallStats() override { return nullptr; }
  void notifyErrorObservers(int, const std::string&) override {}
  int fillCallStatistics(zorva::rtc::RtcStats&) override { return -1; }
  void loadConfigFile(const std::string&) override {}
  zorva::rtc::ICallContextOperations* operations() override { return this; }
  void onAudioMuteMe(bool) override { heard.fetch_add(1, std::memory_order_release); }

  std::atomic<uint64_t> heard{0};

 private:
  zorva::rtc::CallContextSignals signals_;
};

class BenchConnection : public zorva::service::IServiceConnection {
 public:
  explicit BenchConnection(zorva::rtc::IEngineCallContext* call) : call_(call) {}
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return false; }
  uint32_t getConnId() const override { return kBenchConnectionId; }
  bool enableAudioRecordingOrPlayout() const override { return false; }
  zorva::rtc::IEngineCallContext* getCallContext() override { return call_; }

 private:
  zorva::rtc::IEngineCallContext* call_;
};

// A directory with every default and all 49 watchers, its connection known
// to the service with a counting call.
struct BenchDirectory {
  BenchDirectory() {
    xpal_main_get();
    service = zorva::service::ZorvaService::acquire();
    service->registerConnection(kBenchConnectionId, &connection);
    id = zorva::rtc::connection::parameterVfsIdManager().createVfsId(kBenchConnectionId);
  }
  ~BenchDirectory() {
    zorva::rtc::connection::parameterVfsIdManager().removeVfsId(kBenchConnectionId);
    id.reset();
    service->unregisterConnection(kBenchConnectionId);
    zorva::service::ZorvaService::releaseService();
  }
  CountingCall call;
  BenchConnection connection{&call};
  zorva::service::ZorvaService* service = nullptr;
  std::shared_ptr<zorva::rtc::connection::VfsId> id;
};

BenchDirectory& benchDirectory() {
  static BenchDirectory* const directory = new BenchDirectory();
  return *directory;
}

void BM_ReadParamConnStore(benchmark::State& state) {
  const int64_t handle = benchDirectory().id->id;
  const std::string key = "che.audio.enabled";
  for (auto _ : state) {
    benchmark::DoNotOptimize(zorva::commons::readParamBool(key, handle));
  }
}
BENCHMARK(BM_ReadParamConnStore);

// A prepared SELECT by key in an in-memory table as large as the directory.
void BM_SqliteMemLookup(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE p(k TEXT PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO p VALUES(?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < 567; ++i) {
    const std::string k = "rtc.bench.key" + std::to_string(i);
    sqlite3_bind_text(insert, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, "false", -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_bind_text(insert, 1, "che.audio.enabled", -1, SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, "true", -1, SQLITE_STATIC);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM p WHERE k = ?", -1, &select, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(select, 1, "che.audio.enabled", -1, SQLITE_STATIC);
    bool value = false;
    if (sqlite3_step(select) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(select, 0);
      value = text != nullptr && text[0] == 't';
    }
    benchmark::DoNotOptimize(value);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteMemLookup);

// A write until the call has heard it on the main queue.
void BM_WatchedWrite(benchmark::State& state) {
  BenchDirectory& dir = benchDirectory();
  bool value = false;
  for (auto _ : state) {
    const uint64_t before = dir.call.heard.load(std::memory_order_acquire);
    value = !value;
    xpal_value_set_string(dir.id->id, "che.audio.mute_me", 0, value ? "true" : "false");
    while (dir.call.heard.load(std::memory_order_acquire) == before) std::this_thread::yield();
  }
}
BENCHMARK(BM_WatchedWrite)->UseRealTime();

#ifdef ZP_HAVE_LIBUV
// uv_async_send to a loop thread, whose callback answers; the caller waits
// for the answer the same way the watched write waits for the call.
void BM_UvAsyncRoundTrip(benchmark::State& state) { zorva::bench::uvAsyncRoundTrip(state); }
BENCHMARK(BM_UvAsyncRoundTrip)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
