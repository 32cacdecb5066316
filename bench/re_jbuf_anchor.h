// libre's jitter buffer as the anchor of the receive-side benchmarks: each
// payload copied into a reference-counted block (the counterpart of our
// packets' own payload buffers), put in, and one frame taken once more than
// `depth` are held. Only where libre is installed (ZP_HAVE_LIBRE).
#ifndef ZP_BENCH_RE_JBUF_ANCHOR_H
#define ZP_BENCH_RE_JBUF_ANCHOR_H

#ifdef ZP_HAVE_LIBRE

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <re.h>

namespace zorva::bench {

class ReJbufAnchor {
 public:
  // A buffer of at most `maxFrames`; frames are taken once more than `depth`
  // are held.
  ReJbufAnchor(uint32_t depth, uint32_t maxFrames) : depth_(depth) {
    if (jbuf_alloc(&jb_, depth, maxFrames) != 0) jb_ = nullptr;
  }
  ~ReJbufAnchor() { mem_deref(jb_); }
  ReJbufAnchor(const ReJbufAnchor&) = delete;
  ReJbufAnchor& operator=(const ReJbufAnchor&) = delete;

  bool ok() const { return jb_ != nullptr; }

  // Forgets every frame, as when a trace starts over and its numbers go back.
  void flush() {
    jbuf_flush(jb_);
    held_ = 0;
  }

  void step(uint16_t sequence, uint32_t timestamp, const void* payload, size_t size) {
    struct rtp_header hdr {};
    hdr.ver = 2;
    hdr.pt = 96;
    hdr.seq = sequence;
    hdr.ts = timestamp;
    hdr.ssrc = 1;
    void* mem = mem_alloc(size, nullptr);
    std::memcpy(mem, payload, size);
    if (jbuf_put(jb_, &hdr, mem) == 0) ++held_;
    mem_deref(mem);
    if (held_ > depth_) {
      struct rtp_header out {};
      void* got = nullptr;
      const int err = jbuf_get(jb_, &out, &got);
      if (err == 0 || err == EAGAIN) --held_;
      benchmark::DoNotOptimize(got);
      mem_deref(got);
    }
  }

 private:
  struct jbuf* jb_ = nullptr;
  uint32_t depth_;
  size_t held_ = 0;
};

// Runs the anchor through `state`: each iteration is one `step(jb)` on a
// buffer of `depth` (at most 200 frames); `warmup` untimed steps fill it
// first. A buffer libre cannot make skips the run.
template <class Step>
void runReJbufAnchor(benchmark::State& state, uint32_t depth, size_t warmup, Step step) {
  ReJbufAnchor jb(depth, 200);
  if (!jb.ok()) {
    state.SkipWithError("jbuf_alloc failed");
    return;
  }
  for (size_t i = 0; i < warmup; ++i) step(jb);
  for (auto _ : state) step(jb);
  state.SetItemsProcessed(state.iterations());
}

// A packet trace (sequence_number and timestamp per packet) replayed round
// and round, `payloadBytes` a frame, at a depth of 50; the buffer is flushed
// each time the trace starts over, as its numbers go back.
template <class Trace>
void runReJbufOverTrace(benchmark::State& state, const Trace& trace, size_t payloadBytes, size_t warmup) {
  std::vector<uint8_t> payload(payloadBytes, 0);
  payload[0] = 1;
  size_t next = 0;
  runReJbufAnchor(state, 50, warmup, [&](ReJbufAnchor& jb) {
    const auto& t = trace[next];
    next = (next + 1) % trace.size();
    if (next == 0) jb.flush();
    jb.step(t.sequence_number, t.timestamp, payload.data(), payload.size());
  });
}

}  // namespace zorva::bench

#endif  // ZP_HAVE_LIBRE

#endif  // ZP_BENCH_RE_JBUF_ANCHOR_H
