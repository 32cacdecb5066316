// The call manager's data-stream receive path.
//
// BM_RecvStreamMessage: a 200-byte data-stream message from the edge
// client's receive entry (the media plane, after unpacking) through the call
// manager of a joined call to a counting engine event handler; Arg(0)
// without and Arg(1) with the connection's data-stream observer (which lets
// the message pass). Beside BM_SigcDeliver, libsigc++ 3 emitting the same
// payload to one slot. Goal: at most 2x, and no allocation per message
// without an observer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "alloc_counter.h"
#include "fakes/quiet_media_call_port.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/join_command.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_media_plane.h"
#include "service/engine_event_handler.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_SIGCXX3
#include <sigc++/sigc++.h>
#endif

// The replaced global new and delete pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace zorva::rtc;

constexpr size_t kCmBenchPayload = 200;
constexpr uint16_t kCmBenchStreamWord = 0x0003;

// Reports the allocations made during the timed loop.
class CmAllocScope {
 public:
  explicit CmAllocScope(benchmark::State& state) : state_(state), start_(benchAllocations()) {}
  ~CmAllocScope() {
    const double n = static_cast<double>(benchAllocations() - start_);
    state_.counters["allocs_per_msg"] =
        state_.iterations() > 0 ? n / static_cast<double>(state_.iterations()) : 0.0;
  }
  CmAllocScope(const CmAllocScope&) = delete;
  CmAllocScope& operator=(const CmAllocScope&) = delete;

 private:
  benchmark::State& state_;
  uint64_t start_;
};

struct CmBenchNoTimer : CallTimer {};

std::unique_ptr<CallTimer> cmBenchTimer(std::function<void()>, uint32_t) {
  return std::make_unique<CmBenchNoTimer>();
}

// The application: counts messages and bytes.
struct CmCountingHandler : IEngineEventHandler {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  const char* eventHandlerTypeName() const override { return "bench"; }
  void onDataStreamMessage(uid_t, uint16_t, const char*, size_t length, uint64_t) override {
    ++messages;
    bytes += length;
  }
};

struct CmBenchEvents : CallEngineEvents {
  IEngineEventHandler* handler = nullptr;
  void onError(int) override {}
  void forwardLocalUserRegistered(uint32_t, const std::string&) override {}
  void forwardAudioUplinkStopped(bool) override {}
  void bindCallSignals(CallSignals&) override {}
  void unbindCallSignals(CallSignals&) override {}
  IEngineEventHandler* engineEventHandler() override { return handler; }
};

struct CmBenchSessions : CallSessionMarkers {
  std::string lastSid() override { return {}; }
  std::string failedSid() override { return {}; }
  void setSids(const std::string&) override {}
  void clearLastSid() override {}
  void clearFailedSid() override {}
  void flush() override {}
};

struct CmBenchPreAllocator : IPreAllocator {
  void getPreAllocateItem(PreAllocatedItem&, const std::string&, const std::string&,
                          bool) override {}
  void preAllocate(const std::string&, const std::string&, const std::string&, bool) override {}
};

class CmBenchLink : public VosMediaLink {
 public:
  bool linkReady() override { return true; }
  int sendRaw(const ::commons::packet&) override { return 0; }
  uint64_t lastReceiveTick() override { return 1; }
  int channelIndex() override { return 0; }
  uint16_t currentPacketSize() override { return 0; }
};

// The edge client's call port: its stream entry goes to the call manager.
// The received message is a view of the frame, and the plane keeps its
// record's payload storage between messages, so the loop measures the path.
class CmBenchPort : public QuietMediaCallPort {
 public:
  CallManager* manager = nullptr;

  const char* mediaLogTag() override { return ""; }
  uint32_t mediaCid() override { return 1; }
  uint32_t mediaLocalUid() override { return 42; }
  bool peerKnown(uint32_t) override { return true; }
  void onRecvStreamMessage(DataStreamPacket& packet) override {
    manager->onRecvStreamMessage(packet);
  }
  void onRecvSequencedStreamMessage(DataStreamPacket& packet) override {
    manager->onRecvSequencedStreamMessage(packet);
  }
};

// A joined call of one connection with a real call manager and no
// edge-server controller.
class CmBenchCall {
 public:
  CmBenchCall() {
    store_ = xpal_kobj_open(0, kPath, XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    events.handler = &app;
    CallContextServices s;
    s.connectionId = 901;
    s.parameterStore = store_;
    s.events = &events;
    s.preAllocator = &preAllocator_;
    s.createTimer = cmBenchTimer;
    s.createCallManager = [this](CallContext& context) {
      CallManagerServices ms;
      ms.sessions = &sessions_;
      ms.createTimer = cmBenchTimer;
      ms.newUuid = [] { return std::string("bench-report"); };
      ms.wallSeconds = [] { return 1700000000u; };
      ms.callEnded = [](const CallInfoSnapshot&) {};
      ms.peerOffline = [](uint32_t) {};
      ms.keepLeaveRecord = [](const std::string&, uint32_t, uint32_t, zorva::base::LeaveSenderList,
                              zorva::base::LeaveSenderList, uint16_t) {};
      auto m = std::make_unique<CallManager>(context, std::move(ms));
      manager = m.get();
      return m;
    };
    s.appId = [] { return std::string("benchappid"); };
    s.serviceCallId = [] { return std::string("bench-sid"); };
    s.newUuid = [] { return std::string("bench-call"); };
    context = std::make_unique<CallContext>(std::move(s));
    protocol::CmdJoinChannel c;
    c.joinStartTick = 1;
    c.token = "token-a";
    c.channelName = "room";
    c.userAccount = "42";
    joined = context->joinChannel(c) == 0 && manager != nullptr;
    if (joined) {
      manager->onVosClientEvent(1, 0);
      manager->onJoinChannelSuccess(0);
    }
  }
  ~CmBenchCall() {
    context.reset();
    xpal_kobj_close(store_);
    xpal_kobj_rm(0, kPath);
  }
  CmBenchCall(const CmBenchCall&) = delete;
  CmBenchCall& operator=(const CmBenchCall&) = delete;

  CmCountingHandler app;
  CmBenchEvents events;
  std::unique_ptr<CallContext> context;
  CallManager* manager = nullptr;
  bool joined = false;

 private:
  static constexpr const char* kPath = "/bench/rtc/call_manager";
  int64_t store_ = 0;
  CmBenchSessions sessions_;
  CmBenchPreAllocator preAllocator_;
};

void BM_RecvStreamMessage(benchmark::State& state) {
  CmBenchCall call;
  if (!call.joined) {
    state.SkipWithError("the call did not join");
    return;
  }
  uint64_t observed = 0;
  if (state.range(0) == 1) {
    call.context->setDataStreamObserver(
        [&observed](const ConnectionInfo&, uint32_t, uint16_t, const char*, size_t length) {
          observed += length;
          return 0;
        });
  }
  CmBenchLink link;
  CmBenchPort port;
  VosMediaPlane plane(link, port);
  const std::string payload(kCmBenchPayload, 'p');
  protocol::VosStreamMessageView message;
  message.cid = 1;
  message.uid = 7;
  message.streamWord = kCmBenchStreamWord;
  message.payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
  port.manager = call.manager;
  {
    CmAllocScope allocs(state);
    for (auto _ : state) {
      plane.onStreamMessage(message, false);
      ++message.seq;
    }
  }
  if (call.app.messages != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("messages were lost on the way");
  }
  benchmark::DoNotOptimize(observed);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCmBenchPayload));
}
BENCHMARK(BM_RecvStreamMessage)->Arg(0)->Arg(1);

#ifdef ZP_HAVE_SIGCXX3
struct CmSigcSink : sigc::trackable {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  void on(uint32_t, uint16_t, const char*, size_t length, uint64_t) {
    ++messages;
    bytes += length;
  }
};

void BM_SigcDeliver(benchmark::State& state) {
  sigc::signal<void(uint32_t, uint16_t, const char*, size_t, uint64_t)> signal;
  CmSigcSink sink;
  signal.connect(sigc::mem_fun(sink, &CmSigcSink::on));
  const std::string payload(kCmBenchPayload, 'p');
  uint64_t seq = 0;
  {
    CmAllocScope allocs(state);
    for (auto _ : state) {
      signal.emit(7, kCmBenchStreamWord, payload.data(), payload.size(), ++seq);
      benchmark::ClobberMemory();
    }
  }
  benchmark::DoNotOptimize(sink.bytes);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCmBenchPayload));
}
BENCHMARK(BM_SigcDeliver);
#endif

}  // namespace

BENCHMARK_MAIN();
