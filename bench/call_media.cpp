// The call's audio hot paths.
//
// BM_UplinkAudioFrame: one encoded frame through the audio path, the packet
// assembler double and the classic client's media plane, packed and sent
// with sendto() to a loopback UDP socket; beside BM_PlainUdpSend, the
// sendto() of a datagram of the same size. Goal: at most 2x.
//
// BM_DownlinkAudioDispatch: a three-frame SAudioPacket through the audio
// path to three frame sinks; beside BM_SigcDispatch, the same three frames
// through a libsigc++ 3 signal with three slots. Goal: at most 1.0x.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "base/packer.h"
#include "fakes/quiet_media_call_port.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_plane.h"

#ifdef ZP_HAVE_SIGCXX3
#include <sigc++/sigc++.h>
#endif

// Counts every allocation of the process, so each benchmark can report its
// allocations per iteration (the goal is none).
#include "alloc_counter.h"

namespace {

using namespace zorva::rtc;

// Reports the allocations made during the timed loop.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state)
      : state_(state), start_(benchAllocations()) {}
  ~AllocCounter() {
    const double n = static_cast<double>(benchAllocations() - start_);
    state_.counters["allocs_per_iter"] =
        state_.iterations() > 0 ? n / static_cast<double>(state_.iterations()) : 0.0;
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// A loopback UDP pair: the sender is connected to the receiver, which
// drains nothing (the kernel drops what overflows its buffer).
struct UdpPair {
  UdpPair() {
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    to = a;
  }
  ~UdpPair() {
    close(rx);
    close(tx);
  }
  void drain() {
    char buf[2048];
    while (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  int rx = -1;
  int tx = -1;
  sockaddr_in to{};
};

// One frame in, one packet out; keeps nothing.
class OneFrameAssembler : public PacketAssembler {
 public:
  void addFrame(const SharedSAudioFrame& f) override { pending_ = f; }
  bool takePacket(SAudioPacket& out) override {
    if (!pending_) return false;
    out.frames.push_back(std::move(pending_));
    out.lastSequence = seq_++;
    out.packedSize = static_cast<uint16_t>(out.frames.back()->payload.size() + 64);
    produced_ += out.packedSize;
    return true;
  }
  bool setParams(uint8_t, uint8_t) override { return false; }
  bool getParams(uint8_t&, uint8_t&) override { return false; }
  void setFrameByte(uint8_t) override {}
  void purge(uint64_t) override {}
  void reset() override {}
  uint64_t producedBytes() const override { return produced_; }
  bool assembleResend(const std::set<uint16_t>&, std::vector<SAudioPacket>&) override {
    return false;
  }

 private:
  SharedSAudioFrame pending_;
  uint16_t seq_ = 0;
  uint64_t produced_ = 0;
};

// The link: packs into a reused packer and sends to the UDP pair.
class UdpLink : public VosMediaLink {
 public:
  explicit UdpLink(UdpPair& udp) : udp_(udp) {}
  bool linkReady() override { return true; }
  int sendRaw(const ::commons::packet& m) override {
    pk_.reset();
    m.pack(pk_);
    return sendto(udp_.tx, pk_.message(), pk_.length(), 0,
                  reinterpret_cast<const sockaddr*>(&udp_.to), sizeof udp_.to) < 0
               ? -1
               : 0;
  }
  uint64_t lastReceiveTick() override { return 0; }
  int channelIndex() override { return 0; }
  uint16_t currentPacketSize() override { return 0; }

 private:
  UdpPair& udp_;
  ::commons::packer pk_;
};

class BenchCall : public CallAudioHost, public QuietMediaCallPort {
 public:
  explicit BenchCall(UdpLink& link) : plane(link, *this) {}
  // CallAudioHost
  bool inCall() const override { return true; }
  bool audioResendEnabled() const override { return false; }
  bool isAudioUplinkDisabled() const override { return false; }
  bool hasEncryption() const override { return false; }
  PacketTimingCounters* encryptionTiming() override { return nullptr; }
  PacketObserver* packetObserver() override { return nullptr; }
  const PeerAudioSinks* peerSinks() override { return &sinks; }
  AudioPacketSink* firstExtraSink() override { return nullptr; }
  AudioFrameSink* secondExtraSink() override { return second; }
  bool hasController() const override { return true; }
  bool clientKindSwitch() const override { return false; }
  void sendAudioPacket(SAudioPacket& p) override { plane.sendAudioPacket(p); }
  void sendAudioRexferReq(uint32_t, uint32_t, uint32_t, const uint16_t*) override {}
  bool setControllerFrameParams(uint8_t, uint8_t) override { return false; }
  bool getControllerFrameParams(uint8_t&, uint8_t&) override { return false; }
  void addUplinkBytes(uint64_t, uint8_t) override {}
  void onAudioPacketSent(const SAudioPacket&) override {}
  void onAudioSendSpent(uint64_t) override {}
  void onAudioPacketReceived(int, uint64_t) override {}
  void onAudioGroupReceived(uint64_t) override {}
  bool acceptSender(uint32_t) override { return true; }
  std::unique_ptr<PacketAssembler> createAssembler(size_t) override {
    return std::make_unique<OneFrameAssembler>();
  }
  std::unique_ptr<CallTimer> createTimer(std::function<void()>, uint32_t) override {
    return std::make_unique<CallTimer>();
  }
  // VosMediaCallPort
  const char* mediaLogTag() override { return ""; }
  uint32_t mediaCid() override { return 1; }
  uint32_t mediaLocalUid() override { return 2; }
  bool peerKnown(uint32_t) override { return true; }

  PeerAudioSinks sinks;
  AudioFrameSink* second = nullptr;
  VosMediaPlane plane;
};

constexpr size_t kFrameBytes = 80;

void BM_UplinkAudioFrame(benchmark::State& state) {
  UdpPair udp;
  UdpLink link(udp);
  BenchCall call(link);
  CallAudioPath path(call);
  path.setupAudioPath();
  auto frame = std::make_shared<SAudioFrame>();
  frame->payload.assign(kFrameBytes, 'a');
  int n = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    path.onSendAudioFrame(frame);
    if (++n % 256 == 0) {
      state.PauseTiming();
      udp.drain();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_UplinkAudioFrame);

void BM_PlainUdpSend(benchmark::State& state) {
  UdpPair udp;
  // The size of the uplink datagram above: prefix, header, fixed fields and
  // one frame entry.
  std::string datagram(2 + 4 + 17 + 4 + 13 + 2 + kFrameBytes, 'b');
  int n = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sendto(udp.tx, datagram.data(), datagram.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&udp.to), sizeof udp.to));
    if (++n % 256 == 0) {
      state.PauseTiming();
      udp.drain();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_PlainUdpSend);

class CountingSink : public AudioFrameSink {
 public:
  explicit CountingSink(int answer) : answer_(answer) {}
  int onRecord(SAudioFrame& f) override {
    count += f.sequence;
    return answer_;
  }
  uint64_t count = 0;

 private:
  int answer_;
};

class CountingGroup : public AudioPacketGroupSink {
 public:
  int onRecord(SAudioPacket& p) override {
    count += p.frames.size();
    return 0;
  }
  uint64_t count = 0;
};

SAudioPacket threeFramePacket() {
  SAudioPacket p;
  for (uint16_t i = 0; i < 3; ++i) {
    auto f = std::make_shared<SAudioFrame>();
    f->uid = 7;
    f->sequence = i;
    f->payload.assign(kFrameBytes, 'c');
    p.frames.push_back(f);
  }
  return p;
}

void BM_DownlinkAudioDispatch(benchmark::State& state) {
  UdpPair udp;
  UdpLink link(udp);
  BenchCall call(link);
  // Two frame receivers that pass each frame on, so every frame reaches
  // both, and one receiver of the whole packet.
  CountingSink a(0), b(0);
  CountingGroup c;
  call.sinks.subPacket = &a;
  call.sinks.uplinkPacket = &c;
  call.second = &b;
  CallAudioPath path(call);
  path.setupAudioPath();
  SAudioPacket p = threeFramePacket();
  {
    AllocCounter allocs(state);
    for (auto _ : state) path.onRecvAudioPacket(p);
  }
  benchmark::DoNotOptimize(a.count + b.count + c.count);
}
BENCHMARK(BM_DownlinkAudioDispatch);

#ifdef ZP_HAVE_SIGCXX3
void BM_SigcDispatch(benchmark::State& state) {
  CountingSink a(0), b(0);
  CountingGroup c;
  sigc::signal<int(SAudioFrame&)> frameSignal;
  frameSignal.connect([&a](SAudioFrame& f) { return a.onRecord(f); });
  frameSignal.connect([&b](SAudioFrame& f) { return b.onRecord(f); });
  sigc::signal<int(SAudioPacket&)> packetSignal;
  packetSignal.connect([&c](SAudioPacket& q) { return c.onRecord(q); });
  SAudioPacket p = threeFramePacket();
  AllocCounter allocs(state);
  for (auto _ : state) {
    packetSignal.emit(p);
    for (const auto& f : p.frames) frameSignal.emit(*f);
  }
  benchmark::DoNotOptimize(a.count + b.count + c.count);
}
BENCHMARK(BM_SigcDispatch);
#endif

}  // namespace

BENCHMARK_MAIN();
