// Stream throughput: 1200-byte frames on a type 0 stream between two
// memory-joined fake sessions, every frame acknowledged, the receive path
// with 1% of the frames lost and retransmitted, and ordered reliable
// delivery on a type 2 stream. Anchor: usrsctp moving the same messages
// (unordered and retransmission-limited, or ordered and reliable) between two
// in-memory (AF_CONN) endpoints.
//
// Counters: frames_per_s (messages for the anchor), allocs_per_frame, and
// payload_copies (frames whose payload reached the session in another block
// than the one written: must stay 0).
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "alloc_counter.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/reliable_stream.h"
#include "nyt/stream/stream_base.h"
#include "nyt_bench_stream_owner.h"
#include "usrsctp_pair.h"

namespace {

namespace sctp = zorva::bench::sctp;

using namespace zorva::nyt;

// Payload size of each written frame and of each usrsctp message. The type 2 run also divides
// delivered bytes by it, so its frame count holds only while every write is this long.
constexpr uint32_t kFrameBytes = 1200;
// Writes per benchmark iteration. An iteration is therefore 64 frames, and per-frame figures must
// divide by a frame count, not by the iteration count.
constexpr int kBatch = 64;

using StreamBenchClock = zorva::nyt::bench::BenchClock;
class StreamBenchSession : public zorva::nyt::bench::BenchStreamOwner {
 public:
  // Room for four batches is taken before the timed loop, so growth of the wire vector up to 256
  // frames does not show up in allocs_per_frame.
  StreamBenchSession() { wire.reserve(4 * kBatch); }
};

// Each iteration writes a batch, flushes the writer if the session was marked ready, then walks
// the wire once, sorting frames into acked and lost. The wire is cleared before acks and losses
// are reported, so frames those calls put on it wait for the next iteration's walk.
void StreamBenchType0(benchmark::State& state, int loss_per_mille) {
  StreamBenchClock clock;
  StreamBenchSession a, b;
  // The streams are ended with Release() at the bottom rather than deleted. The clock and sessions
  // they point to are declared first and so outlive them.
  auto* out = new PlainStream(1, &a, 0, {}, &clock, 2, 0, 5);
  auto* in = new PlainStream(1, &b, 0, {}, &clock, 1, 0, 0);
  uint64_t delivered = 0;
  in->SetFrameCallback(
      [&delivered](BufferSlice& data) {
        // Counts callbacks that carry data, not bytes, so delivered_share compares callbacks with
        // written frames.
        delivered += data.length() != 0;
        return true;
      },
      0);
  std::vector<uint8_t> bytes(kFrameBytes, 0x42);
  // Every write passes this one slice, which lets the loop below detect a copy by comparing block
  // pointers instead of contents.
  BufferSlice data(BufferBlock::CreateFrom(bytes.data(), kFrameBytes));
  std::vector<StreamFrame> acked, lost;
  acked.reserve(4 * kBatch);
  lost.reserve(kBatch);
  uint64_t frames = 0, copies = 0, counter = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = benchAllocations();
    for (int i = 0; i < kBatch; ++i) StreamBase::WriteSlice(*out, data, 0, 0, i);
    if (a.ready) {
      a.ready = false;
      out->writer()->OnCanWrite();
    }
    for (StreamFrame& f : a.wire) {
      const BufferChain& p = f.payload;
      // Only the last slice of the payload is compared, so slices ahead of it do not count as a
      // copy. A frame with no slices does. The check comes before the loss decision, so lost
      // frames are covered too.
      if (p.count() == 0 || p.slice(p.count() - 1).block() != data.block()) ++copies;
      // With 10 per mille, counter values 1 to 9, then 1000 to 1009, 2000 to 2009 and so on are
      // lost: runs of neighbouring frames, not scattered ones. Retransmitted frames pass the same
      // counter and can be lost again.
      if (loss_per_mille > 0 && (++counter % 1000) < static_cast<uint64_t>(loss_per_mille)) {
        lost.push_back(std::move(f));
        continue;
      }
      // Delivery must come before the move into acked, which may leave the frame's payload empty.
      in->reader()->OnStreamFrame(f);
      acked.push_back(std::move(f));
    }
    a.wire.clear();
    // The clock moves only at the end of the iteration, so a frame written and acknowledged in the
    // same pass sees one time for both.
    out->writer()->OnFramesAcked(acked, clock.now);
    acked.clear();
    for (StreamFrame& f : lost) out->OnFrameLost(f);
    lost.clear();
    clock.now += 1000;
    // Covers both ends: writing, delivery, acknowledgement and loss handling all fall between the
    // two readings.
    allocations += benchAllocations() - before;
    frames += kBatch;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
  state.counters["payload_copies"] = static_cast<double>(copies);
  state.counters["delivered_share"] = static_cast<double>(delivered) / static_cast<double>(frames);
  out->Release();
  in->Release();
}

// Ordered, reliable: type 2 with flow control, window updates carried at
// once.
void BM_StreamType2Ordered(benchmark::State& state) {
  StreamBenchClock clock;
  StreamBenchSession a, b;
  // Two 32-bit values packed into one argument, 32768 in the low half and 32768 in the high half.
  // The limits below are packed the same way, with 16777216 low and 1 high.
  const uint64_t windows = 32768 | (uint64_t{32768} << 32);
  const uint64_t limits = 16777216 | (uint64_t{1} << 32);
  auto* out = new ReliableStream(2, &a, 2, {}, &clock, 2, 0, windows, 10485760, limits);
  auto* in = new ReliableStream(2, &b, 2, {}, &clock, 1, 0, windows, 0, limits);
  // Gives the receiving session the sending stream, so that what the reader sends back can reach
  // the writer without a wire of its own.
  b.peer = out;
  uint64_t delivered = 0;
  in->SetFrameCallback(
      [&delivered](BufferSlice& data) {
        delivered += data.length();
        return true;
      },
      0);
  std::vector<uint8_t> bytes(kFrameBytes, 0x42);
  BufferSlice data(BufferBlock::CreateFrom(bytes.data(), kFrameBytes));
  std::vector<StreamFrame> batch, acked;
  batch.reserve(4 * kBatch);
  acked.reserve(4 * kBatch);
  uint64_t written = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // A write can be refused, so only accepted ones enter the denominator of delivered_share.
      if (WriteResultCode(StreamBase::WriteSlice(*out, data, 0, 0, 0)) == WriteResult::kOk) ++written;
    }
    if (a.ready) {
      a.ready = false;
      out->writer()->OnCanWrite();
    }
    // Delivery sends window updates that let the writer add to the wire.
    while (!a.wire.empty()) {
      // Delivery may append to a.wire, which would invalidate a loop running over it. Swapping in
      // the empty batch lets new frames collect there while the old ones are walked, and both
      // vectors keep their reserved capacity.
      batch.swap(a.wire);
      for (StreamFrame& f : batch) {
        in->reader()->OnStreamFrame(f);
        acked.push_back(std::move(f));
      }
      batch.clear();
      // Acknowledged once per swapped batch. Frames released by this call land on a.wire and keep
      // the outer loop going until nothing is in flight.
      out->writer()->OnFramesAcked(acked, clock.now);
      acked.clear();
    }
    clock.now += 1000;
  }
  // Here delivered holds bytes, unlike in the type 0 run: 76800 bytes make 64 frames.
  const uint64_t frames = delivered / kFrameBytes;
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["delivered_share"] =
      written == 0 ? 0 : static_cast<double>(frames) / static_cast<double>(written);
  out->Release();
  in->Release();
}
BENCHMARK(BM_StreamType2Ordered);

void BM_StreamType0SendAck(benchmark::State& state) { StreamBenchType0(state, 0); }
// The loss argument is per mille, so 10 means 1%.
void BM_StreamType0Receive1PctLoss(benchmark::State& state) { StreamBenchType0(state, 10); }
BENCHMARK(BM_StreamType0SendAck);
BENCHMARK(BM_StreamType0Receive1PctLoss);

// ---- anchor ----

void StreamBenchUsrsctp(benchmark::State& state, bool ordered) {
  sctp::initOnce(true);
  sctp::Pair pair;
  if (!pair.open(5001)) {
    state.SkipWithError("usrsctp association did not come up");
    return;
  }
  struct socket* client = pair.client;
  struct socket* server = pair.server;
  std::vector<uint8_t> message(kFrameBytes, 0x42), received(1 << 16);
  // Zeroed, so the ordered case leaves snd_flags and the partial reliability policy at their
  // defaults, which in SCTP means ordered and fully reliable.
  sctp_sendv_spa spa{};
  if (ordered) {
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  } else {
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID | SCTP_SEND_PRINFO_VALID;
    spa.sendv_sndinfo.snd_flags = SCTP_UNORDERED;
    // Under the RTX policy pr_value is a retransmission count: a message is abandoned after 5 of
    // them.
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = 5;
  }
  uint64_t sent = 0, got = 0;
  auto drain = [&] {
    // Reads until the socket has nothing more, which relies on usrsctp_recvv returning instead of
    // blocking when the queue is empty.
    for (;;) {
      sctp_rcvinfo info{};
      socklen_t info_length = sizeof(info);
      socklen_t from_length = 0;
      unsigned int info_type = 0;
      int flags = 0;
      const ssize_t n = usrsctp_recvv(server, received.data(), received.size(), nullptr, &from_length, &info,
                                      &info_length, &info_type, &flags);
      if (n <= 0) break;
      // A message may arrive in several reads. Only the one that ends it carries MSG_EOR, so each
      // message counts once.
      if ((flags & MSG_EOR) != 0) ++got;
    }
  };
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // A refused send is retried until accepted. Pumping moves packets between the endpoints,
      // draining frees receive buffer space, and the timer call advances the stack's clock by 1
      // ms; without them a full send buffer would never empty.
      while (usrsctp_sendv(client, message.data(), message.size(), nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA,
                           0) < 0) {
        sctp::pump();
        drain();
        usrsctp_handle_timers(1);
      }
      ++sent;
    }
    sctp::pump();
    drain();
  }
  // Collects what is still under way after the last iteration, so that delivered_share does not
  // miss it.
  sctp::pump();
  drain();
  // The rate is based on messages sent, while the type 2 run uses frames delivered.
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["delivered_share"] = sent == 0 ? 0 : static_cast<double>(got) / static_cast<double>(sent);
  pair.close();
  sctp::pump();
}
void BM_UsrsctpUnorderedRtxLimited(benchmark::State& state) { StreamBenchUsrsctp(state, false); }
void BM_UsrsctpOrderedReliable(benchmark::State& state) { StreamBenchUsrsctp(state, true); }
BENCHMARK(BM_UsrsctpUnorderedRtxLimited);
BENCHMARK(BM_UsrsctpOrderedReliable);

}  // namespace

BENCHMARK_MAIN();
