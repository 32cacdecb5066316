// The multipath client's media transport on its hot signalling paths, with a
// 200-byte payload:
//   BM_SignallingFrameReceive  one frame of an incoming signalling stream
//                              through the framing, the uri table and the
//                              stream-message handler into a counting call;
//   BM_StreamMessageSend       one stream message packed, copied into a
//                              block and written as a slice into a counting
//                              stream;
//   BM_ProtobufcRoundTrip      protobuf-c packing and unpacking a message of
//                              the same six fields (the anchor).
// Goal: receive plus send at most the anchor; at most one allocation per
// received frame. Each reports allocations per operation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/packer.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "bench/media_transport.pb-c.h"
#include "nyt/stream/stream_base.h"
#include "rtc/media_transport/vos_media_transport.h"
#include "rtc/signaling/rexfer_stats.h"
#include "rtc/signaling/vos_media_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace {

using namespace zorva;  // NOLINT: the transport and its seams

constexpr size_t kMtPayload = 200;

class MtBenchOwner : public rtc::VosMediaTransportOwner {
 public:
  bool joined() const override { return true; }
  int32_t channelIndex() const override { return 1; }
  uint64_t lastReceiveTick() const override { return last_; }
  void setLastReceiveTick(uint64_t tick) override { last_ = tick; }
  uint64_t nextNotifyTick() const override { return next_; }
  void setNextNotifyTick(uint64_t tick) override { next_ = tick; }
  bool noNewStreams() const override { return false; }
  void completeJoin() override {}
  ::commons::UriHandlerTable& uriTable() override { return table_; }
  void onServerNotification(uint32_t, const std::map<uint32_t, std::string>&) override {}
  void setSendBitrateLimits(int32_t, int32_t) override {}
  void setPaddingBitrateLimits(int32_t, int32_t) override {}

 private:
  ::commons::UriHandlerTable table_;
  uint64_t last_ = 0;
  uint64_t next_ = 0;
};

// The call manager's receive entry, counting; it gives the payload buffer
// back so that the loop measures the path, not a growing string.
class MtBenchCall : public rtc::VosMediaTransportCall {
 public:
  uint32_t cid() const override { return 123456; }
  uint32_t localUid() const override { return 987654; }
  void onRecvStreamMessage(rtc::DataStreamPacket& p) override {
    ++messages;
    bytes += p.length;
  }
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

// A stream that takes every write and counts it.
class MtCountingStream : public nyt::Stream {
 public:
  uint64_t Write(nyt::BufferChain&& data, uint8_t, uint8_t, uint32_t) override {
    ++writes;
    bytes += data.total_length();
    return 0;
  }
  bool ReadStreamData(std::vector<nyt::BufferSlice>*, uint64_t) override { return false; }
  void SetObserver(nyt::StreamObserver*) override {}
  void SetFrameCallback(nyt::FrameCallback, uint8_t) override {}
  void SetWritableCallback(nyt::WritableCallback, uint8_t) override {}
  void SetWritableThreshold(uint64_t) override {}
  void SetPendingReportThreshold(uint64_t) override {}
  const nyt::MetaBytes& GetMeta() const override { return meta_; }
  uint16_t GetId() const override { return 2; }
  uint16_t GetType() const override { return 1; }
  void SetUserData(void*) override {}
  void* GetUserData() const override { return nullptr; }
  void SetPriority(uint8_t, bool) override {}
  uint8_t GetPriority() const override { return 8; }
  bool SetFecParameters(const nyt::FecParameters&, bool) override { return false; }
  bool GetFecParameters(nyt::FecParameters*) const override { return false; }
  bool SetFecParametersEx(const nyt::FecParametersEx&, bool) override { return false; }
  bool GetFecParametersEx(nyt::FecParametersEx*) const override { return false; }
  uint32_t GetFecOverheadPercent() const override { return 0; }
  void SetMaxRetransmitTimes(uint8_t, bool) override {}
  void SetFrameLifetime(int64_t, bool) override {}
  int64_t GetQueueDelay() override { return 0; }
  bool Flush() override { return true; }
  void DiscardCachedFrames() override {}
  uint32_t GetWritableBytes() const override { return 1u << 20; }
  uint8_t GetDirection() const override { return 2; }
  uint8_t GetState() const override { return 0; }
  void FlushCoalesced() override {}
  void SetAllowPartialWrite(bool) override {}
  void SetFrameSplitting(bool) override {}

  uint64_t writes = 0;
  uint64_t bytes = 0;

 private:
  nyt::MetaBytes meta_;
};

std::string mtFrame() {
  rtc::protocol::VosStreamMessage m;
  m.cid = 123456;
  m.uid = 4242;
  m.streamWord = 0x0001;
  m.seq = 77;
  m.ts = 1700000;
  m.payload.assign(kMtPayload, 'p');
  ::commons::packer pk;
  m.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

bool mtClockReady() {
  static const bool ready = [] {
    xpal_vclock_enable(1000, 1700000000000);
    return xpal_main_get() > 0;
  }();
  return ready;
}

void BM_SignallingFrameReceive(benchmark::State& state) {
  if (!mtClockReady()) return state.SkipWithError("no main queue");
  MtBenchOwner owner;
  MtBenchCall call;
  rtc::RexferStats stats(1);
  rtc::VosMediaTransport transport(owner, stats, {}, call);
  const std::string frame = mtFrame();
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  transport.onSignallingFrame(bytes, frame.size());  // warm the reused message
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    transport.onSignallingFrame(bytes, frame.size());
  }
  state.counters["allocs/frame"] =
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
  if (call.messages != static_cast<uint64_t>(state.iterations()) + 1) state.SkipWithError("messages lost");
}
BENCHMARK(BM_SignallingFrameReceive);

void BM_StreamMessageSend(benchmark::State& state) {
  if (!mtClockReady()) return state.SkipWithError("no main queue");
  MtBenchOwner owner;
  MtBenchCall call;
  rtc::RexferStats stats(1);
  rtc::VosMediaTransport transport(owner, stats, {}, call);
  MtCountingStream stream;
  transport.setSignallingStreamsForTest(&stream, &stream);
  rtc::DataStreamPacket packet;
  packet.streamWord = 0x0001;
  packet.seq = 77;
  packet.sentTime = 1700000;
  packet.payload.assign(kMtPayload, 'p');
  transport.sendStreamMessage(packet);
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(transport.sendStreamMessage(packet));
  }
  state.counters["allocs/send"] =
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
  if (stream.writes != static_cast<uint64_t>(state.iterations()) + 1) state.SkipWithError("writes lost");
}
BENCHMARK(BM_StreamMessageSend);

void BM_ProtobufcRoundTrip(benchmark::State& state) {
  std::vector<uint8_t> payload(kMtPayload, 'p');
  Zpbench__StreamMessage m = ZPBENCH__STREAM_MESSAGE__INIT;
  m.cid = 123456;
  m.uid = 4242;
  m.stream_word = 0x0001;
  m.seq = 77;
  m.ts = 1700000;
  m.payload.data = payload.data();
  m.payload.len = payload.size();
  std::vector<uint8_t> buffer(zpbench__stream_message__get_packed_size(&m));
  uint64_t total = 0;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    const size_t n = zpbench__stream_message__pack(&m, buffer.data());
    Zpbench__StreamMessage* back = zpbench__stream_message__unpack(nullptr, n, buffer.data());
    total += back->payload.len;
    zpbench__stream_message__free_unpacked(back, nullptr);
  }
  benchmark::DoNotOptimize(total);
  state.counters["allocs/trip"] =
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProtobufcRoundTrip);

}  // namespace

BENCHMARK_MAIN();
