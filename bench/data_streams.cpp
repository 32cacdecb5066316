// A data stream end to end without a network: 200-byte frames with one
// header option written by the sender into an in-memory stream, then parsed
// and put in order by the receiver, 2% of them arriving one place late (a
// seeded trace). Anchor: libre's jitter buffer putting and getting the same
// sequence (scripts/setup-bench), each frame's bytes copied into a block of
// its own as the sender copies them into its packet.
//
// Counters, per frame once warm: send_allocs and recv_allocs (heap
// allocations on each side), payload_copies (frames whose payload reached
// the observer outside the received packet's block: must stay 0) and
// misordered (frames delivered out of sequence: must stay 0).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "nyt/base/buffer.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/stream/stream_base.h"
#include "nyt/stream/stream_serializer.h"
#include "nyt_bench_stream_owner.h"
#include "rtc/media_transport/data_stream_sender.h"
#include "rtc/media_transport/data_stream_types.h"
#include "rtc/media_transport/remote_data_stream.h"

#include "re_jbuf_anchor.h"

namespace {

using namespace zorva;

constexpr uint32_t kDsbPayloadBytes = 200;
constexpr size_t kDsbTraceFrames = 10000;
// Frames are delivered this many places behind the sender, so that a late
// frame has already been written when its turn comes.
constexpr size_t kDsbLag = 2;
constexpr size_t kDsbRing = 8;

// Arrival order: position p takes frame order[p]; 2% of the frames swap
// with their successor (never two swaps in a row).
std::vector<uint32_t> dsbArrivalOrder() {
  std::vector<uint32_t> order(kDsbTraceFrames);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::mt19937 rng(69);
  std::uniform_int_distribution<int> percent(0, 99);
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    if (percent(rng) < 2) {
      std::swap(order[i], order[i + 1]);
      ++i;
    }
  }
  return order;
}

// A stream that keeps what is written to it in memory, indexed by the
// write's position; nothing leaves it.
class DsbMemoryStream : public nyt::StreamBase {
 public:
  DsbMemoryStream(nyt::StreamOwner* owner, const nyt::TransportClock* clock, const nyt::MetaBytes& meta)
      : nyt::StreamBase(2, owner, nullptr, rtc::kDataStreamTypeId, meta, clock, writerConfig()) {}

  uint64_t DoWrite(nyt::BufferChain&& data, uint8_t, uint8_t, uint32_t) override {
    held_[written_ % kDsbRing] = data.slice(0);
    ++written_;
    return 0;
  }
  nyt::BufferSlice& heldAt(size_t position) { return held_[position % kDsbRing]; }

 private:
  static nyt::StreamConfig writerConfig() {
    nyt::StreamConfig config;
    config.has_writer = true;
    return config;
  }

  nyt::BufferSlice held_[kDsbRing];
  size_t written_ = 0;
};

class DsbObserver : public rtc::IRemoteDataStreamObserver {
 public:
  void onRemoteDataStreamCreated(uint64_t, uint32_t, const std::string&, const rtc::DataStreamInfo&) override {}
  void onRemoteDataStreamDestroyed(uint64_t) override {}
  void onRemoteDataStreamFrame(uint64_t, const rtc::DataStreamFrame& frame) override {
    if (frame.sequence != expected) ++misordered;
    expected = frame.sequence + 1;
    ++frames;
    // The payload must be a view into the packet written with its number
    // (held until eight more are written; the counter starts after the
    // warm-up, when frames no longer wait that long).
    const nyt::BufferSlice& packet = stream->heldAt(frame.sequence);
    if (frame.payload.length() != kDsbPayloadBytes || frame.options.size() != 1 ||
        frame.payload.data() + frame.payload.length() != packet.data() + packet.length()) {
      ++copies;
    }
    benchmark::DoNotOptimize(frame.payload.data());
  }
  void onRemoteDataStreamSyncFrame(uint64_t, uint32_t, const rtc::DataStreamFrame&) override {}

  DsbMemoryStream* stream = nullptr;  // where the packets are held
  uint32_t expected = 0;
  uint64_t frames = 0;
  uint64_t misordered = 0;
  uint64_t copies = 0;
};

void BM_DataStreamSendReceive(benchmark::State& state) {
  const std::vector<uint32_t> order = dsbArrivalOrder();
  nyt::bench::BenchClock clock;
  nyt::bench::BenchStreamOwner owner;
  uint64_t nowMs = 1000;
  rtc::DataStreamConfig config;
  config.ordered = 1;
  config.hasStreamId = true;
  config.streamId = 3;
  config.meta = "topic";
  rtc::DataStreamSender sender(config, rtc::kDataStreamDefaultOrderedWaitMs, rtc::kDataStreamDefaultRetryTimes, 7,
                               "alice", [&nowMs] { return nowMs; });
  auto* out = new DsbMemoryStream(&owner, &clock, sender.metaBytes());
  auto* in = new DsbMemoryStream(&owner, &clock, sender.metaBytes());
  if (sender.publishOn(out) != 0) {
    state.SkipWithError("publish failed");
    return;
  }
  nyt::MediaStreamMeta meta;
  if (!meta.Parse(in->GetMeta())) {
    state.SkipWithError("meta does not parse");
    return;
  }
  std::unique_ptr<rtc::RemoteDataStream> remote = rtc::RemoteDataStream::create(in, meta, [&nowMs] { return nowMs; });
  if (remote == nullptr) {
    state.SkipWithError("not recognised as a data stream");
    return;
  }
  DsbObserver observer;
  observer.stream = out;
  remote->setObserver(&observer);

  std::vector<uint8_t> bytes(kDsbPayloadBytes, 0x5a);
  rtc::DataStreamFrame frame;
  frame.payload = nyt::BufferSlice(nyt::BufferBlock::CreateFrom(bytes.data(), kDsbPayloadBytes));
  frame.options.set(rtc::kDataStreamOptionSyncTimestamp, std::string("\x10\x20\x30\x40", 4));
  uint32_t sequenceCounter = 0;
  // Positions run on across trace rounds; the trace repeats its pattern.
  uint64_t sent = 0;
  uint64_t sendAllocs = 0;
  uint64_t recvAllocs = 0;
  uint64_t failed = 0;
  auto step = [&] {
    uint64_t mark = benchAllocations();
    if (sender.send(frame, &sequenceCounter) != 0) ++failed;
    ++sent;
    sendAllocs += benchAllocations() - mark;
    if (sent <= kDsbLag) return;
    const uint64_t position = sent - 1 - kDsbLag;
    const uint64_t base = position - position % kDsbTraceFrames;
    const uint64_t index = base + order[position % kDsbTraceFrames];
    ++nowMs;
    mark = benchAllocations();
    in->InvokeFrameCallback(out->heldAt(index));
    recvAllocs += benchAllocations() - mark;
  };
  // Warm: the queue grows to what the trace needs.
  for (size_t i = 0; i < 2 * kDsbTraceFrames; ++i) step();
  sendAllocs = recvAllocs = 0;
  const uint64_t framesBefore = observer.frames;
  observer.copies = 0;
  const uint64_t sentBefore = sent;
  for (auto _ : state) step();
  const double n = static_cast<double>(sent - sentBefore);
  state.counters["send_allocs"] = static_cast<double>(sendAllocs) / n;
  state.counters["recv_allocs"] = static_cast<double>(recvAllocs) / n;
  state.counters["payload_copies"] = static_cast<double>(observer.copies);
  state.counters["misordered"] = static_cast<double>(observer.misordered);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["delivered"] = static_cast<double>(observer.frames - framesBefore) / n;
  state.SetItemsProcessed(state.iterations());
  remote->destroy();
  remote.reset();
  out->Release();
  in->Release();
}
BENCHMARK(BM_DataStreamSendReceive);

#ifdef ZP_HAVE_LIBRE
// The same arrival order through libre's jitter buffer: each frame's bytes
// copied into a reference-counted block, put in, and one frame taken once
// more than five are held (as the receiver waits behind five places at the
// start).
void BM_ReJbufPutGet(benchmark::State& state) {
  const std::vector<uint32_t> order = dsbArrivalOrder();
  std::vector<uint8_t> bytes(kDsbPayloadBytes, 0x5a);
  uint64_t position = 0;
  zorva::bench::runReJbufAnchor(state, 5, 2 * kDsbTraceFrames, [&](zorva::bench::ReJbufAnchor& jb) {
    const uint64_t base = position - position % kDsbTraceFrames;
    const uint64_t index = base + order[position % kDsbTraceFrames];
    ++position;
    jb.step(static_cast<uint16_t>(index), static_cast<uint32_t>(index * 160), bytes.data(),
            kDsbPayloadBytes);
  });
}
BENCHMARK(BM_ReJbufPutGet);
#endif

}  // namespace

BENCHMARK_MAIN();
