// A first-in first-out run of entries indexed from the front, held in one
// ring that only grows (a power of two, at least one block): once it has
// held its usual count, appending and consuming allocate nothing, and
// clear() keeps the storage. The header is 24 bytes (the storage, its
// capacity, the head and the count), so an owner that appends per packet
// keeps the ring and its own counters in one cache line.
#ifndef ZP_BASE_SEQ_RING_H
#define ZP_BASE_SEQ_RING_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace zorva::base {

template <typename T>
class SeqRing {
 public:
  static constexpr size_t kBlock = 256;

  SeqRing() = default;
  SeqRing(const SeqRing& other) { *this = other; }
  SeqRing& operator=(const SeqRing& other) {
    if (this == &other) return *this;
    std::unique_ptr<T[]> copy;
    if (other.capacity_ != 0) {
      copy = std::make_unique<T[]>(other.capacity_);
      for (uint32_t i = 0; i < other.capacity_; ++i) copy[i] = other.buf_[i];
    }
    buf_ = std::move(copy);
    capacity_ = other.capacity_;
    head_ = other.head_;
    size_ = other.size_;
    return *this;
  }
  SeqRing(SeqRing&& other) noexcept { *this = std::move(other); }
  SeqRing& operator=(SeqRing&& other) noexcept {
    buf_ = std::move(other.buf_);
    capacity_ = std::exchange(other.capacity_, 0);
    head_ = std::exchange(other.head_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return buf_[(head_ + i) & (capacity_ - 1)]; }
  const T& operator[](size_t i) const { return buf_[(head_ + i) & (capacity_ - 1)]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // True when push_back will not grow the ring.
  bool hasRoom() const { return size_ < capacity_; }

  void push_back(const T& value) {
    if (size_ == capacity_) grow();
    push_back_in_room(value);
  }
  // push_back for a caller that saw hasRoom(): a per-item append that
  // stays a store and an increment.
  void push_back_in_room(const T& value) {
    buf_[(head_ + size_) & (capacity_ - 1)] = value;
    ++size_;
  }
  // Drops the first `n` entries (all when n >= size).
  void pop_front(size_t n = 1) {
    if (n >= size_) {
      clear();
      return;
    }
    head_ = static_cast<uint32_t>((head_ + n) & (capacity_ - 1));
    size_ -= static_cast<uint32_t>(n);
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  // Capacity stays a power of two (at least one block) so that an index
  // is a mask.
  void grow() {
    // The count is 32 bits: a ring of 2^31 entries is past any window it
    // keeps, and growing on would wrap the capacity.
    if (capacity_ > (UINT32_MAX >> 1)) throw std::length_error("SeqRing too large");
    const uint32_t capacity = capacity_ == 0 ? static_cast<uint32_t>(kBlock) : capacity_ * 2;
    auto next = std::make_unique<T[]>(capacity);
    for (uint32_t i = 0; i < size_; ++i) next[i] = std::move((*this)[i]);
    buf_ = std::move(next);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<T[]> buf_;
  uint32_t capacity_ = 0;
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

}  // namespace zorva::base

#endif  // ZP_BASE_SEQ_RING_H
