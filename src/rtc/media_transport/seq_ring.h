// A double-ended run of entries indexed from the front, held in one ring
// of blocks of 256 that only grows: once a stream's window has reached its
// usual length, appending and consuming allocate nothing.
#ifndef ZP_RTC_MEDIA_TRANSPORT_SEQ_RING_H
#define ZP_RTC_MEDIA_TRANSPORT_SEQ_RING_H

#include <cstddef>
#include <vector>

namespace zorva::rtc {

template <typename T>
class SeqRing {
 public:
  static constexpr size_t kBlock = 256;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  const T& operator[](size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }

  void push_back(const T& value) {
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) & (buf_.size() - 1)] = value;
    ++size_;
  }
  // Drops the first `n` entries (all when n >= size).
  void pop_front(size_t n) {
    if (n >= size_) {
      clear();
      return;
    }
    head_ = (head_ + n) & (buf_.size() - 1);
    size_ -= n;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  // Capacity stays a power of two (at least one block) so that an index
  // is a mask.
  void grow() {
    const size_t capacity = buf_.empty() ? kBlock : buf_.size() * 2;
    std::vector<T> next(capacity);
    for (size_t i = 0; i < size_; ++i) next[i] = (*this)[i];
    buf_.swap(next);
    head_ = 0;
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_SEQ_RING_H
