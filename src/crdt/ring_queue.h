// A queue taken from the front and filled at either end, kept in one vector
// used as a ring. Unlike std::deque it allocates nothing while it has never
// held an item: the engine keeps one in every document and in every peer's
// sync state, and nearly all of them stay empty for their whole life.
//
// References to items are invalidated by any push. Items leave through
// pop_front, which leaves a default-constructed item in the freed slot so
// that what the item owned goes at once. Used by one thread.
#ifndef ZP_CRDT_RING_QUEUE_H
#define ZP_CRDT_RING_QUEUE_H

#include <cstddef>
#include <utility>
#include <vector>

namespace zorva::crdt {

template <class T>
class RingQueue {
 public:
  class const_iterator {
   public:
    const_iterator(const RingQueue* queue, size_t i) : queue_(queue), i_(i) {}
    const T& operator*() const { return (*queue_)[i_]; }
    const T* operator->() const { return &(*queue_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }
    bool operator!=(const const_iterator& other) const { return i_ != other.i_; }

   private:
    const RingQueue* queue_;
    size_t i_;
  };

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Item i from the front; i < size().
  const T& operator[](size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  T& operator[](size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  // Not empty.
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  void push_back(T item) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(item);
    ++size_;
  }
  void push_front(T item) {
    if (size_ == slots_.size()) grow();
    head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
    slots_[head_] = std::move(item);
    ++size_;
  }
  // Not empty.
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--size_ == 0) head_ = 0;
  }
  // Drops every item and the storage with them.
  void clear() {
    std::vector<T>().swap(slots_);
    head_ = 0;
    size_ = 0;
  }

 private:
  // Doubles the ring (a power of two, at least 4), the items in order from
  // slot 0.
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 4 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;  // the ring: empty, or a power of two in size
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_RING_QUEUE_H
