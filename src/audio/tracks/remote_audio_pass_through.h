// The pieces of a remote track's two pass-through modes, in which received
// audio packets go to the application instead of the voice engine: the view
// of a packet's bytes after its 3-byte audio header, the counter behind the
// modes' statistics, the small reorder buffer of the encoded frame mode and
// the unwrapper of the sender's 16-bit frame counter.
//
// Audio payload (the packet's payload string):
//   | 3 bytes audio header | frame bytes ... |
// The packet's 16-bit length field names the payload bytes; it comes from
// the wire and is never trusted past the bytes the payload holds.
#ifndef ZP_AUDIO_TRACKS_REMOTE_AUDIO_PASS_THROUGH_H
#define ZP_AUDIO_TRACKS_REMOTE_AUDIO_PASS_THROUGH_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::audio {

inline constexpr size_t kAudioHeaderBytes = 3;
// Payload type of payloads carrying application data, not coded audio.
inline constexpr uint8_t kAudioMediaDataCodec = 127;

// The frame bytes after the audio header: the smaller of the length field
// and the payload, less the header. None when fewer than 3 bytes remain.
std::optional<std::span<const uint8_t>> passThroughFrame(const rtc::audio_packet_t& packet);

// The sender's second 16-bit counter of an audio packet (after `seq`).
inline uint16_t frameCounterOf(const rtc::audio_packet_t& packet) {
  return static_cast<uint16_t>(packet.sentTime);
}

// Bytes and packets handed through, and the rate over the last full
// interval. The counters are written on the network thread and read on the
// main queue; they are atomics so neither side needs a lock.
class PassThroughBitrateMeter {
 public:
  static constexpr uint32_t kIntervalMs = 1000;

  // The first interval starts now (wall clock).
  PassThroughBitrateMeter();

  void add(uint32_t bytes) {
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    packets_.fetch_add(1, std::memory_order_relaxed);
  }
  // Renews the rate when an interval has passed since the last renewal.
  // Main queue.
  struct Reading {
    int32_t rate_kbps = 0;
    uint32_t bytes = 0;
  };
  Reading update();
  uint32_t packets() const { return packets_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> bytes_{0};
  std::atomic<uint32_t> packets_{0};
  // Main queue only.
  int32_t rate_kbps_ = 0;
  uint32_t last_bytes_ = 0;
  uint32_t last_packets_ = 0;
  uint64_t last_update_ms_ = 0;
};

// Continues a 16-bit counter past its wrap. After reset the first value
// returns itself.
class SequenceUnwrapper {
 public:
  uint64_t unwrap(uint16_t value) {
    running_ += static_cast<uint64_t>(static_cast<int64_t>(value) - last_ +
                                      (value < last_ ? 65536 : 0));
    last_ = value;
    return running_;
  }
  void reset() {
    last_ = 0;
    running_ = 0;
  }

 private:
  uint16_t last_ = 0;
  uint64_t running_ = 0;
};

// A ring of packets indexed by sequence number, holding back `depth - 1`
// frames so that reordered packets are handed on in order. All frames share
// one codec; a packet of another codec drops what is held. A packet within
// half the ring behind the head is late and refused.
//
// Threading: every operation takes the buffer's mutex.
class EncodedFrameReorderBuffer {
 public:
  // Capacity clamped to 16..1024 and rounded up to a power of two; depth
  // raised to at least 4 and lowered to at most capacity / 4.
  EncodedFrameReorderBuffer(int depth, int capacity);

  // Takes the packet unless it is late. False when refused.
  bool insert(rtc::audio_packet_t&& packet);
  // Frames between the head and the tail, empty slots included.
  size_t size();
  // The head frame once `depth` slots are spanned; false otherwise.
  bool release(rtc::audio_packet_t& out);

  size_t capacity() const { return slots_.size(); }
  size_t window() const { return window_; }
  size_t depth() const { return depth_; }

 private:
  void skipEmptyLocked();
  size_t sizeLocked();

  std::mutex mutex_;
  size_t depth_;
  int codec_ = -1;
  std::vector<rtc::audio_packet_t> slots_;  // guarded by mutex_
  std::vector<uint8_t> occupied_;           // guarded by mutex_
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t mask_;
  size_t window_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_REMOTE_AUDIO_PASS_THROUGH_H
