// A first-in first-out run of entries indexed from the front, held in one
// ring that only grows (a power of two, at least one block): once it has
// held its usual count, appending and consuming allocate nothing, and
// clear() keeps the storage.
#ifndef ZP_BASE_SEQ_RING_H
#define ZP_BASE_SEQ_RING_H

#include <cstddef>
#include <vector>

namespace zorva::base {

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
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }

  // True when push_back will not grow the ring.
  bool hasRoom() const { return size_ < buf_.size(); }

  void push_back(const T& value) {
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) & (buf_.size() - 1)] = value;
    ++size_;
  }
  // Drops the first `n` entries (all when n >= size).
  void pop_front(size_t n = 1) {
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

}  // namespace zorva::base

#endif  // ZP_BASE_SEQ_RING_H
