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

}  // namespace zorva::bench

#endif  // ZP_HAVE_LIBRE

#endif  // ZP_BENCH_RE_JBUF_ANCHOR_H
