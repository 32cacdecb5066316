#include "base/log/log_line_ring.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zorva::base {

namespace {

// What the first word of a record says; zero until it is published. The
// taker zeroes every record it is done with, so that the word at any place a
// later record may start reads zero until that record is published.
enum : uint32_t {
  kUnpublished = 0,
  kLineRecord = 1,
  kSkippedRecord = 2,
  kPaddingRecord = 3,  // the unused end of the ring before a record that wrapped
};

constexpr size_t kAlign = 8;

// Set in the tail while an empty ring is rewound; positions never reach it.
constexpr uint64_t kRewinding = uint64_t{1} << 63;

size_t alignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

size_t powerOfTwoAtLeast(size_t n) {
  size_t p = 4096;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

struct LogLineRing::Header {
  // A padding record has only these two fields, so that the smallest gap
  // the ring's end can leave (8 bytes) holds one.
  uint32_t state;  // accessed through std::atomic_ref
  uint32_t size;   // bytes the record takes, this header included
  int32_t level;
  uint32_t unused;
  uint64_t length;
  uint64_t thread_id;
  int64_t time_us;
  uint64_t refused_before;
  uint64_t epoch;
  char* heap_text;  // the text of a line too long for the ring
};

LogLineRing::LogLineRing(size_t bytes, size_t max_lines)
    : capacity_(powerOfTwoAtLeast(bytes)),
      mask_(capacity_ - 1),
      max_lines_(max_lines),
      rewind_offset_(std::min<size_t>(4096, capacity_ / 4)) {
  static_assert(sizeof(Header) % kAlign == 0, "records stay aligned");
  // Zeroed pages come from the system as they are first touched.
  buffer_ = static_cast<char*>(std::calloc(capacity_, 1));
  if (buffer_ == nullptr) throw std::bad_alloc();
}

LogLineRing::~LogLineRing() {
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  for (uint64_t pos = head_.load(std::memory_order_relaxed); pos < tail;) {
    Header* h = at(pos);
    const uint32_t state = std::atomic_ref<uint32_t>(h->state).load(std::memory_order_acquire);
    // A record reserved and never published ends the walk: its size may not
    // be written yet.
    if (state == kUnpublished || h->size == 0) break;
    if (state != kPaddingRecord) delete[] h->heap_text;
    pos += h->size;
  }
  std::free(buffer_);
}

LogLineRing::Header* LogLineRing::at(uint64_t position) const {
  return reinterpret_cast<Header*>(buffer_ + (position & mask_));
}

bool LogLineRing::reserve(size_t length, Reservation* out) {
  const bool on_heap = length > capacity_ / 8;
  const size_t need = alignUp(sizeof(Header) + (on_heap ? 0 : length + 1));
  if (lines_.fetch_add(1, std::memory_order_relaxed) >= max_lines_) {
    lines_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  char* heap = nullptr;
  if (on_heap) {
    heap = new (std::nothrow) char[length + 1];
    if (heap == nullptr) {
      lines_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
  }
  uint64_t tail = tail_.load(std::memory_order_acquire);
  size_t pad = 0;
  for (;;) {
    if ((tail & kRewinding) != 0) {
      finishRewind(tail);
      tail = tail_.load(std::memory_order_acquire);
      continue;
    }
    // A record never wraps: when the ring's end is too near, the rest of it
    // becomes padding and the record starts at the beginning.
    const size_t offset = static_cast<size_t>(tail & mask_);
    pad = capacity_ - offset < need ? capacity_ - offset : 0;
    if (tail + pad + need - head_.load(std::memory_order_acquire) > capacity_) {
      // The tail read may be older than the head (the taker went past it, or
      // rewound): only a ring full at the current tail refuses.
      const uint64_t now = tail_.load(std::memory_order_acquire);
      if (now != tail) {
        tail = now;
        continue;
      }
      delete[] heap;
      lines_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    if (tail_.compare_exchange_weak(tail, tail + pad + need, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      break;
    }
  }
  if (pad != 0) {
    Header* p = at(tail);
    p->size = static_cast<uint32_t>(pad);
    std::atomic_ref<uint32_t>(p->state).store(kPaddingRecord, std::memory_order_release);
  }
  Header* h = at(tail + pad);
  h->size = static_cast<uint32_t>(need);
  h->heap_text = heap;
  out->record = h;
  out->text = heap != nullptr ? heap : reinterpret_cast<char*>(h + 1);
  return true;
}

void LogLineRing::publish(const Reservation& r, const Meta& meta, long length) {
  auto* h = static_cast<Header*>(r.record);
  h->level = meta.level;
  h->length = length > 0 ? static_cast<uint64_t>(length) : 0;
  h->thread_id = meta.thread_id;
  h->time_us = meta.time_us;
  h->refused_before = meta.refused_before;
  h->epoch = meta.epoch;
  std::atomic_ref<uint32_t>(h->state).store(length < 0 ? kSkippedRecord : kLineRecord,
                                            std::memory_order_release);
}

bool LogLineRing::peek(uint64_t max_epoch, Line* out) {
  const Header* h = at(head_.load(std::memory_order_relaxed));
  const uint32_t state =
      std::atomic_ref<uint32_t>(const_cast<uint32_t&>(h->state)).load(std::memory_order_acquire);
  if (state == kUnpublished) return false;
  if (state != kLineRecord) {
    out->text = std::string_view();
    return true;
  }
  if (h->epoch > max_epoch) return false;
  out->meta = Meta{h->level, h->thread_id, h->time_us, h->refused_before, h->epoch};
  const char* text = h->heap_text != nullptr ? h->heap_text : reinterpret_cast<const char*>(h + 1);
  out->text = std::string_view(text, static_cast<size_t>(h->length));
  return true;
}

void LogLineRing::pop() {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  Header* h = at(head);
  const uint32_t size = h->size;
  if (h->state != kPaddingRecord) {
    delete[] h->heap_text;
    lines_.fetch_sub(1, std::memory_order_relaxed);
  }
  std::memset(static_cast<void*>(h), 0, size);
  head_.store(head + size, std::memory_order_release);
}

void LogLineRing::rewindIfEmpty() {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  if ((head & mask_) < rewind_offset_ || tail_.load(std::memory_order_relaxed) != head) return;
  if (rewind_hook_ != nullptr) rewind_hook_(RewindStep::kFoundEmpty, rewind_hook_arg_);
  // Fails when a writer reserved since: the ring is no longer empty.
  uint64_t expected = head;
  if (!tail_.compare_exchange_strong(expected, head | kRewinding, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
    return;
  }
  if (rewind_hook_ != nullptr) rewind_hook_(RewindStep::kTailMarked, rewind_hook_arg_);
  finishRewind(head | kRewinding);
}

void LogLineRing::finishRewind(uint64_t marked_tail) {
  // While the tail is marked nothing else moves head or tail, and neither
  // ever returns to a position it left, so a late helper's exchanges fail.
  // The head moves first: a writer that sees the plain tail then sees the
  // moved head and all the room.
  const uint64_t from = marked_tail & ~kRewinding;
  const uint64_t to = from + (capacity_ - static_cast<size_t>(from & mask_));
  uint64_t expected = from;
  head_.compare_exchange_strong(expected, to, std::memory_order_acq_rel,
                                std::memory_order_relaxed);
  expected = marked_tail;
  tail_.compare_exchange_strong(expected, to, std::memory_order_acq_rel,
                                std::memory_order_relaxed);
}

}  // namespace zorva::base
