// The data streams of one connection: the stream ids handed out (at most
// five, never released) and the send windows that bound what the streams
// may carry per second.
//
// Stream id (16 bits): the allocation counter in the low bits, 0x8000
// reliable, 0x4000 ordered, 0x0800 delivered in time order with the media.
//
// Windows: the connection carries at most 30720 bytes in any 1000 ms over
// all its streams; one stream carries at most 60 messages in any 1000 ms.
// An entry leaves a window once it is 1000 ms old. Only a message that is
// admitted is counted, so a refused one never uses up the budget.
//
// Threading: any thread; every member is guarded by one mutex. Fixed-size
// storage: no allocation per message.
#ifndef ZP_SERVICE_DATA_STREAM_ALLOCATOR_H
#define ZP_SERVICE_DATA_STREAM_ALLOCATOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zorva::rtc {

class DataStreamAllocator {
 public:
  static constexpr size_t kMaxStreams = 5;
  static constexpr size_t kMaxMessageBytes = 1024;
  static constexpr uint32_t kConnectionBytesPerWindow = 30720;
  static constexpr size_t kStreamMessagesPerWindow = 60;
  static constexpr uint64_t kWindowMs = 1000;
  static constexpr uint16_t kReliable = 0x8000;
  static constexpr uint16_t kOrdered = 0x4000;
  static constexpr uint16_t kSync = 0x0800;

  // 0 and the new id in `id`; -116 when five streams exist (`id` untouched).
  int allocate(bool reliable, bool ordered, bool sync, uint16_t& id);

  // Whether a message of `length` bytes (1 to 1024) may go on stream `id` at
  // `nowMs`: -2 for an id that fails the id check or was never handed out,
  // -115 when the connection window would exceed its bytes, -12 when the
  // stream window is full. Then `gate` (run under the lock, it must not
  // call back into this object) may refuse with its own non-zero code.
  // Only when everything passes are both windows charged and `seq` set to
  // the stream's next sequence number (1 for its first message); 0.
  template <typename Gate>
  int admit(uint16_t id, size_t length, uint64_t nowMs, Gate&& gate, int32_t& seq) {
    std::lock_guard<std::mutex> lock(mu_);
    Stream* stream = nullptr;
    int rc = checkLocked(id, length, nowMs, stream);
    if (rc != 0) return rc;
    rc = gate();
    if (rc != 0) return rc;
    chargeLocked(*stream, length, nowMs, seq);
    return 0;
  }

  size_t streamCount() const;
  // Bytes in the connection window as last pruned.
  uint32_t connectionBytesForTest() const;

  // The id check alone: bit 0x1000 or 0x2000 set, or a number (bits 0x07ff)
  // from 1 to 5.
  static bool idLooksValid(uint16_t id);

 private:
  // A window of (tick, length) entries in a fixed ring.
  template <size_t N>
  struct Window {
    std::array<uint64_t, N> ticks{};
    std::array<uint16_t, N> lengths{};
    size_t head = 0;
    size_t count = 0;
    uint32_t bytes = 0;
    void prune(uint64_t nowMs) {
      while (count > 0 && nowMs >= ticks[head] && nowMs - ticks[head] >= kWindowMs) {
        bytes -= lengths[head];
        head = (head + 1) % N;
        --count;
      }
    }
    // The caller made sure count < N.
    void push(uint64_t nowMs, uint16_t length) {
      const size_t slot = (head + count) % N;
      ticks[slot] = nowMs;
      lengths[slot] = length;
      ++count;
      bytes += length;
    }
  };
  struct Stream {
    uint16_t id = 0;
    int32_t sequence = 0;
    Window<kStreamMessagesPerWindow> window;
  };
  // Every admitted message sits in its stream's window as well, so the
  // connection window never holds more than all stream windows together.
  using ConnectionWindow = Window<kMaxStreams * kStreamMessagesPerWindow>;

  int checkLocked(uint16_t id, size_t length, uint64_t nowMs, Stream*& stream);
  void chargeLocked(Stream& stream, size_t length, uint64_t nowMs, int32_t& seq);

  mutable std::mutex mu_;
  uint16_t counter_ = 0;
  std::array<Stream, kMaxStreams> streams_{};
  size_t streamCount_ = 0;
  ConnectionWindow connectionWindow_;
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_DATA_STREAM_ALLOCATOR_H
