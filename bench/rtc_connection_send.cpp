// A connection's two send hot paths: a 1 KiB stream message from the
// caller's thread through the send windows and the sequence counter to the
// call on the main queue, and the caller-thread cost of one 10 ms audio
// frame (copy and post). Beside them, the same 1 KiB copy handed to a libuv
// loop thread through a mutex-guarded queue and uv_async_send.
//
// The connection runs on the virtual clock so that the windows can be
// reopened (one virtual second every 30 messages) outside the timing.
//
// Run: bench_rtc_connection_send
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ap/service_configuration.h"
#include "base/xpal_wrappers.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/media_transport/media_records.h"
#include "service/call_context_operations.h"
#include "service/engine_call_context.h"
#include "service/engine_environment.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

#include "uv_loop_thread.h"

namespace {

constexpr int kSendBenchConnectionId = 9911;
constexpr size_t kMessageBytes = 1024;
// 30 KiB per second: the 31st message would be refused.
constexpr int kMessagesPerWindow = 30;

// What reached the calls of the connection: one set of counters for every
// call object the connection makes (it may make more than one).
struct SendBenchCounters {
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
};

// The call of a joined broadcaster: counts what reaches it.
class SendBenchCall : public zorva::rtc::IEngineCallContext,
                      public zorva::rtc::ICallContextOperations {
 public:
  explicit SendBenchCall(SendBenchCounters& counters) : counters_(counters) {}
  zorva::rtc::CallContextSignals& signals() override { return signals_; }
  std::string callId() const override { return {}; }
  std::string channelName() const override { return {}; }
  bool connected() const override { return true; }
  bool usesLocalApProxy() const override { return false; }
  int elapsedSinceJoin() const override { return 0; }
  zorva::rtc::uid_t getLocalUid() const override { return 1; }
  std::string getLocalUserAccount() const override { return "1"; }
  std::string getUserAccountByUid(zorva::rtc::uid_t) const override { return {}; }
  zorva::rtc::ICallStats* getCallStats() override { return nullptr; }
  void notifyErrorObservers(int, const std::string&) override {}
  int fillCallStatistics(zorva::rtc::RtcStats&) override { return -1; }
  void loadConfigFile(const std::string&) override {}
  zorva::rtc::ICallContextOperations* operations() override { return this; }

  bool hasCallManager() const override { return true; }
  bool inCall() const override { return true; }
  int32_t callClientRole() const override { return 1; }
  int sendStreamMessage(uint16_t, int32_t, std::string& payload) override {
    counters_.bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    counters_.messages.fetch_add(1, std::memory_order_release);
    return 0;
  }
  void sendAudioFrame(const std::shared_ptr<zorva::rtc::SAudioFrame>&) override {
    counters_.frames.fetch_add(1, std::memory_order_release);
  }

 private:
  SendBenchCounters& counters_;
  zorva::rtc::CallContextSignals signals_;
};

class SendBenchEnvironment : public zorva::rtc::IEngineEnvironment {
 public:
  std::shared_ptr<zorva::rtc::ParameterVfsId> getVfsId(uint32_t id) override {
    return zorva::rtc::connection::parameterVfsIdManager().getVfsId(static_cast<int>(id));
  }
  std::string workingDirectory() override { return {}; }
  std::shared_ptr<zorva::base::NetworkMonitor> networkMonitor() override { return nullptr; }
  void setReportType(int) override {}
  int publicProxyType() override { return 0; }
  std::unique_ptr<zorva::rtc::IEngineCallContext> createCallContext(
      zorva::rtc::RtcContext&) override {
    return std::make_unique<SendBenchCall>(counters);
  }
  std::string errorDescription(int) override { return {}; }
  zorva::commons::IDiagSvr* diagService() override { return nullptr; }
  SendBenchCounters counters;
};

class SendBenchConnection final : public zorva::rtc::RtcConnectionImpl {
 public:
  using zorva::rtc::RtcConnectionImpl::RtcConnectionImpl;
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
};

template <typename Fn>
void onMainQueue(Fn fn) {
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&fn](uint64_t, void*) { fn(); });
}

// One connected broadcaster with one reliable ordered stream.
struct SendBenchRig {
  SendBenchRig() {
    xpal_main_get();
    xpal_vclock_enable(1000, 1700000000000);
    service = zorva::service::ZorvaService::acquire();
    zorva::rtc::setEngineEnvironment(&env);
    onMainQueue([this] {
      conn = std::make_unique<SendBenchConnection>(kSendBenchConnectionId, 1);
      service->registerConnection(kSendBenchConnectionId, conn.get());
      conn->initializeEx(serviceConfig, zorva::rtc::RtcConnectionConfigurationEx{});
      conn->setConnectionState(zorva::rtc::CONNECTION_STATE_TYPE(3));
    });
    createResult = conn->createDataStream(&streamId, true, true, false);
  }
  zorva::service::ZorvaService* service = nullptr;
  SendBenchEnvironment env;
  zorva::ap::ZorvaServiceConfiguration serviceConfig;
  std::unique_ptr<SendBenchConnection> conn;
  int streamId = 0;
  int createResult = -1;
};

SendBenchRig& sendBenchRig() {
  static SendBenchRig* const rig = new SendBenchRig();
  return *rig;
}

// False when the counter did not reach the target within ten seconds: a
// message refused on the main queue never reaches the call, and the
// caller's send cannot tell (it only posts).
template <typename Count>
bool waitFor(const Count& counter, uint64_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_SendStreamMessage(benchmark::State& state) {
  SendBenchRig& rig = sendBenchRig();
  if (rig.createResult != 0 || rig.streamId <= 0) {
    state.SkipWithError(("no stream: " + std::to_string(rig.createResult) + " id " +
                         std::to_string(rig.streamId)).c_str());
    return;
  }
  const std::string payload(kMessageBytes, 'm');
  uint64_t target = rig.env.counters.messages.load();
  // The windows outlive a run: the framework runs this function several
  // times, and the messages of the last run still fill the current second.
  // Each run starts in a fresh second.
  xpal_vclock_advance(1000);
  int inWindow = 0;
  for (auto _ : state) {
    if (inWindow == kMessagesPerWindow) {
      state.PauseTiming();
      if (!waitFor(rig.env.counters.messages, target)) {
        state.ResumeTiming();
        state.SkipWithError("a message was refused on the main queue");
        break;
      }
      xpal_vclock_advance(1000);
      inWindow = 0;
      state.ResumeTiming();
    }
    const int rc = rig.conn->sendStreamMessage(rig.streamId, payload.data(), payload.size(), 0);
    if (rc != 0) {
      state.SkipWithError(("send refused: " + std::to_string(rc)).c_str());
      break;
    }
    ++target;
    ++inWindow;
  }
  if (!waitFor(rig.env.counters.messages, target)) {
    state.SkipWithError("a message was refused on the main queue");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_SendStreamMessage)->UseRealTime();

void BM_SendAudioFrame(benchmark::State& state) {
  SendBenchRig& rig = sendBenchRig();
  zorva::rtc::SAudioFrame frame;
  frame.payload.assign(160, 'a');  // one 10 ms encoded frame
  uint64_t target = rig.env.counters.frames.load();
  int pending = 0;
  for (auto _ : state) {
    rig.conn->sendAudioFrame(frame, 0);
    ++target;
    if (++pending == 1000) {
      // Keep the queue short, outside the timing: the caller's cost is
      // what is measured.
      state.PauseTiming();
      if (!waitFor(rig.env.counters.frames, target)) {
        state.ResumeTiming();
        state.SkipWithError("a frame never arrived");
        break;
      }
      pending = 0;
      state.ResumeTiming();
    }
  }
  if (!waitFor(rig.env.counters.frames, target)) state.SkipWithError("a frame never arrived");
}
BENCHMARK(BM_SendAudioFrame);

#ifdef ZP_HAVE_LIBUV
// The 1 KiB copy handed to a libuv loop thread through a mutex-guarded queue
// and uv_async_send; the loop thread counts what it takes.
void BM_UvAsyncMessage(benchmark::State& state) {
  struct Hand {
    std::mutex mu;
    std::deque<std::string> queue;
    std::atomic<uint64_t> taken{0};
  } hand;
  zorva::bench::UvLoopThread loop;
  uv_async_t* wake = loop.addAsync(&hand, [](uv_async_t* h) {
    auto* self = static_cast<Hand*>(h->data);
    std::deque<std::string> batch;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      batch.swap(self->queue);
    }
    for (const std::string& m : batch) benchmark::DoNotOptimize(m.data());
    self->taken.fetch_add(batch.size(), std::memory_order_release);
  });
  loop.start();
  const std::string payload(kMessageBytes, 'm');
  uint64_t target = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(hand.mu);
      hand.queue.emplace_back(payload.data(), payload.size());
    }
    uv_async_send(wake);
    ++target;
  }
  if (!waitFor(hand.taken, target)) state.SkipWithError("the loop thread fell behind");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_UvAsyncMessage)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
