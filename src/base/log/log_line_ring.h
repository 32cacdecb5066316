// Lines handed to the log service wait here for the log queue: one block of
// memory allocated once, in which each line is a record (a header and its
// text) laid end to end. Any thread appends; one thread at a time takes, in
// the order in which the records were reserved. Appending costs no
// allocation and no lock: a reservation (compare-and-swap on the tail), the
// text written in place, and a release store that publishes the record.
//
// The block's pages are taken from the system as records first reach them.
// So that a steady trickle of lines keeps reusing the same few pages instead
// of walking the whole block, the taker starts an empty ring's next record
// at the block's beginning again (a rewind, see take).
#ifndef ZP_BASE_LOG_LOG_LINE_RING_H
#define ZP_BASE_LOG_LOG_LINE_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorva::base {

class LogLineRing {
 public:
  // What a line carries besides its text.
  struct Meta {
    int level = 0;
    uint64_t thread_id = 0;
    int64_t time_us = 0;
    // Lines refused before this one was accepted.
    uint64_t refused_before = 0;
    // Lines with an epoch above the taker's limit wait (see take).
    uint64_t epoch = 0;
  };

  struct Line {
    Meta meta;
    std::string_view text;
  };

  // A reserved record, to be filled through `text` and then published.
  struct Reservation {
    char* text = nullptr;  // room for the reserved length plus a terminating zero
    void* record = nullptr;
  };

  // The steps of a rewind, for tests that play a writer racing it: the
  // taker has found the ring empty; it has marked the tail, so that writers
  // finish the rewind before they reserve.
  enum class RewindStep { kFoundEmpty, kTailMarked };

  // `bytes` is rounded up to a power of two; at most `max_lines` lines wait
  // at a time.
  LogLineRing(size_t bytes, size_t max_lines);
  // Frees the texts of lines never taken that did not fit the ring.
  ~LogLineRing();
  LogLineRing(const LogLineRing&) = delete;
  LogLineRing& operator=(const LogLineRing&) = delete;

  // Reserves a record for a text of `length` bytes. False when `max_lines`
  // lines wait already, when the ring has no room for it, or when a text too
  // long for the ring cannot be given heap memory: the line is refused.
  // A text longer than an eighth of the ring goes to the heap.
  bool reserve(size_t length, Reservation* out);
  // Makes the record visible to the taker. `length` is what was written,
  // at most the reserved length; a negative length publishes a record the
  // taker skips (formatting failed after the reservation).
  void publish(const Reservation& r, const Meta& meta, long length);

  // Hands the published lines, oldest first, to fn(const Line&), stopping at
  // the first record not yet published or whose epoch is above `max_epoch`.
  // Only one thread takes at a time. Returns the number of lines handed on.
  // When that leaves the ring empty and its tail at least rewindOffset()
  // into the block, the next record starts at the block's beginning.
  template <typename Fn>
  size_t take(uint64_t max_epoch, Fn&& fn) {
    size_t n = 0;
    Line line;
    while (peek(max_epoch, &line)) {
      if (line.text.data() != nullptr) {
        fn(static_cast<const Line&>(line));
        ++n;
      }
      pop();
    }
    rewindIfEmpty();
    return n;
  }

  // Lines reserved and not yet taken.
  size_t waitingLines() const { return lines_.load(std::memory_order_relaxed); }
  size_t capacityBytes() const { return capacity_; }
  // How far into the block an empty ring's tail must be for a rewind: a
  // page, or a quarter of a smaller ring. Each rewind moves the positions
  // on by less than the ring's size, so they cannot run out.
  size_t rewindOffset() const { return rewind_offset_; }

  // Called at each step of a rewind with `arg`; null for none. Set while no
  // other thread uses the ring.
  void setRewindHookForTest(void (*hook)(RewindStep, void*), void* arg) {
    rewind_hook_ = hook;
    rewind_hook_arg_ = arg;
  }

 private:
  struct Header;
  // The oldest record when it is published and its epoch is within the
  // limit; a skipped or padding record is given with a null text.
  bool peek(uint64_t max_epoch, Line* out);
  // Releases the record peek() gave.
  void pop();
  Header* at(uint64_t position) const;
  void rewindIfEmpty();
  // Moves head and tail from the marked empty position to the next lap's
  // start; any thread may, and only the first to get there does.
  void finishRewind(uint64_t marked_tail);

  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  size_t max_lines_ = 0;
  size_t rewind_offset_ = 0;
  void (*rewind_hook_)(RewindStep, void*) = nullptr;
  void* rewind_hook_arg_ = nullptr;
  // Positions grow without wrapping; a record's place is position & mask_.
  // A tail with kRewinding set is an empty ring being rewound: no writer
  // reserves from it, each first finishes the rewind.
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<size_t> lines_{0};
};

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_LOG_LINE_RING_H
