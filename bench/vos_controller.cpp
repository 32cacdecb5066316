// The edge-server controller's fan-out: one audio packet and one data-stream
// packet handed to every active edge client (1 and 2 recording clients),
// beside libsigc++ 3 emitting the same records to the same number of slots.
// A fan-out must not allocate.
//
// Run: scripts/setup-bench, then bench_vos_controller
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/signaling/vos_audio_packet.h"
#include "rtc/signaling/vos_controller.h"

#ifdef ZP_HAVE_SIGCXX3
#include <sigc++/sigc++.h>
#endif

namespace {

using zorva::rtc::DataStreamPacket;
using zorva::rtc::SAudioPacket;

// Counts what it is given; every other operation is inert.
class BenchClient final : public zorva::rtc::VosClientInterface {
 public:
  explicit BenchClient(int index) : index_(index) {}
  uint64_t audio = 0;
  uint64_t streams = 0;

  bool isLocalMediaEnabled() override { return true; }
  bool isJoined() override { return true; }
  int getChannelIndex() override { return index_; }
  uint16_t getRtt() override { return 0; }
  void renewToken(const std::string&) override {}
  uint64_t getLastReceiveTick() override { return 0; }
  const ip::sockaddr_t* getServerAddress() override { return nullptr; }
  const ip::sockaddr_t* getDestAddress() override { return nullptr; }
  const zorva::rtc::VosLinkQuality* getQualityRecord() override { return nullptr; }
  int join(const std::vector<zorva::rtc::AddressTuple>&, uint16_t, const std::string&,
           int) override {
    return 0;
  }
  int join() override { return 0; }
  void shutdown() override {}
  void quit() override {}
  void quitWithReason(int) override {}
  int sendAudioPacket(SAudioPacket& p) override {
    audio += p.codec;
    return 0;
  }
  int sendAudioRexferReq(uint32_t, uint32_t, uint32_t, const uint16_t*) override { return 0; }
  int sendStreamMessage(DataStreamPacket& p) override {
    streams += p.streamWord;
    return 0;
  }
  int sendMediaPacket(const std::string&) override { return 0; }
  int sendDataStreamState(zorva::rtc::VosDataStreamState&) override { return 0; }
  int sendBroadcastPacket(const ::commons::packet&) override { return 0; }
  int sendUnicastPacket(const ::commons::packet&) override { return 0; }
  int sendRelayPacket(const ::commons::packet&) override { return 0; }
  int sendControlRelayPacket(const ::commons::packet&) override { return 0; }
  int sendPublishPacket(const ::commons::packet&) override { return 0; }
  int sendPeerMessage(const zorva::rtc::VosPeerMessageRequest&) override { return 0; }
  int changeClientRole() override { return 0; }
  int sendControlPacket(const std::string&) override { return 0; }
  void refreshTicket(const std::string&) override {}
  void onJoinTimeout() override {}
  int setAudioFrameParams(uint8_t, uint8_t) override { return 0; }
  int getAudioFrameParams(uint8_t&, uint8_t&) override { return 0; }
  int publishDataStream(const zorva::rtc::VosStreamParams&) override { return 0; }
  int unpublishDataStream(const zorva::rtc::VosStreamParams&) override { return 0; }
  int sendDataStream(const zorva::rtc::VosStreamParams&) override { return 0; }
  void setTargetBitrate(const zorva::rtc::VosTargetBitrates&) override {}
  int getNativeHandle() override { return -1; }
  std::shared_ptr<zorva::base::ILeaveMessageSender> getTransport() override { return nullptr; }
  void sendUsePyxReq(uint32_t) override {}

 private:
  int index_;
};

class BenchPort final : public zorva::rtc::VosCallPort {
 public:
  const char* logTag() override { return ""; }
  int64_t parameterStore() override { return 0; }
  bool uidPending() override { return false; }
  uint32_t localUid() override { return 0; }
  uint32_t callCid() override { return 0; }
  void setCallCid(uint32_t) override {}
  void registerLocalUser(uint32_t) override {}
  int32_t linkStatus() override { return 2; }
  void setLinkStatus(int32_t) override {}
  void setToken(const std::string&) override {}
  bool isVosZeroRttEnabled() override { return true; }
  std::string channelName() override { return ""; }
  std::string secondCallId() override { return ""; }
  void dropPendingChannel(uint32_t, uint32_t) override {}
  bool isActivityTimedOut() override { return false; }
  void failConnection(int) override {}
  void onVosClientEvent(int, int) override {}
  void onJoinChannelSuccess(int) override {}
  void setVosPort(uint16_t) override {}
  zorva::rtc::VosRouteInfo queryDefaultRoute(const ip::sockaddr_t&) override { return {}; }
  void setAutoFallbackConfig(int, const std::string&) override {}
  std::unique_ptr<zorva::rtc::CallTimer> createTimer(std::function<void()>, uint32_t) override {
    return nullptr;
  }
};

void BM_ControllerFanOut(benchmark::State& state) {
  BenchPort port;
  zorva::rtc::VosController::Hooks hooks;
  std::vector<BenchClient*> clients;
  hooks.makeClassicClient = [&](int index) {
    auto c = std::make_unique<BenchClient>(index);
    clients.push_back(c.get());
    return c;
  };
  zorva::rtc::VosController controller(port, std::move(hooks));
  controller.setClientKindFlag(false);
  for (int64_t i = 0; i < state.range(0); ++i) controller.createVosClient();
  SAudioPacket audio;
  DataStreamPacket stream;
  stream.streamWord = 3;
  for (auto _ : state) {
    ++audio.codec;
    controller.sendAudioPacket(audio);
    controller.sendStreamMessage(stream);
  }
  benchmark::DoNotOptimize(clients.front()->audio);
  benchmark::DoNotOptimize(clients.front()->streams);
}
BENCHMARK(BM_ControllerFanOut)->Arg(1)->Arg(2);

#ifdef ZP_HAVE_SIGCXX3
void BM_SigcFanOut(benchmark::State& state) {
  std::vector<std::unique_ptr<BenchClient>> clients;
  sigc::signal<void(SAudioPacket&)> audioSignal;
  sigc::signal<void(DataStreamPacket&)> streamSignal;
  for (int64_t i = 0; i < state.range(0); ++i) {
    clients.push_back(std::make_unique<BenchClient>(static_cast<int>(i)));
    BenchClient* c = clients.back().get();
    audioSignal.connect([c](SAudioPacket& p) { c->sendAudioPacket(p); });
    streamSignal.connect([c](DataStreamPacket& p) { c->sendStreamMessage(p); });
  }
  SAudioPacket audio;
  DataStreamPacket stream;
  stream.streamWord = 3;
  for (auto _ : state) {
    ++audio.codec;
    audioSignal.emit(audio);
    audio.state = 2;
    streamSignal.emit(stream);
  }
  benchmark::DoNotOptimize(clients.front()->audio);
  benchmark::DoNotOptimize(clients.front()->streams);
}
BENCHMARK(BM_SigcFanOut)->Arg(1)->Arg(2);
#endif

}  // namespace

BENCHMARK_MAIN();
