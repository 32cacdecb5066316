// The ring deque behind the packet-number queues: one slot always stays free,
// and a full ring grows to max(needed, 3, 2 * usable) + 1 slots, keeping the
// elements in order. Once grown it never allocates again until it must grow
// further.
//
// Elements that are plain bytes (trivially copyable and destructible) live
// in memory from malloc and the ring grows with realloc: a large ring (the
// record of every packet a path sent, kept for seconds) then keeps its pages
// instead of copying them into fresh ones, and the added half is only
// touched as it fills. A wrapped ring's front part moves up behind the old
// end. Other elements move, in order, to slots 0 .. size - 1 of a new array.
#ifndef ZP_NYT_BASE_RING_DEQUE_H
#define ZP_NYT_BASE_RING_DEQUE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace zorva::nyt {

template <typename T>
class RingDeque {
 public:
  RingDeque() = default;
  RingDeque(const RingDeque& other) { *this = other; }
  RingDeque& operator=(const RingDeque& other) {
    if (this == &other) return *this;
    clear();
    Reserve(other.size());
    for (size_t i = 0; i < other.size(); ++i) push_back(other[i]);
    return *this;
  }
  RingDeque(RingDeque&& other) noexcept { swap(other); }
  RingDeque& operator=(RingDeque&& other) noexcept {
    if (this != &other) {
      RingDeque gone;
      swap(other);
      other.swap(gone);
    }
    return *this;
  }

  void swap(RingDeque& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(num_slots_, other.num_slots_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

  size_t size() const { return end_ >= begin_ ? end_ - begin_ : end_ + num_slots_ - begin_; }
  bool empty() const { return begin_ == end_; }
  size_t slot_count() const { return num_slots_; }

  T& operator[](size_t i) { return slots_[Wrap(begin_ + i)]; }
  const T& operator[](size_t i) const { return slots_[Wrap(begin_ + i)]; }
  T& front() { return slots_[begin_]; }
  T& back() { return slots_[end_ == 0 ? num_slots_ - 1 : end_ - 1]; }
  const T& front() const { return slots_[begin_]; }
  const T& back() const { return slots_[end_ == 0 ? num_slots_ - 1 : end_ - 1]; }

  void push_back(const T& value) {
    Reserve(size() + 1);
    slots_[end_] = value;
    end_ = Wrap(end_ + 1);
  }
  // Appends n copies of value, growing once.
  void append(size_t n, const T& value) {
    if (n == 0) return;
    Reserve(size() + n);
    // At most two stretches: up to the end of the slots, then from slot 0.
    const size_t first = std::min(n, num_slots_ - end_);
    std::fill_n(slots_.get() + end_, first, value);
    std::fill_n(slots_.get(), n - first, value);
    end_ = Wrap(end_ + n);
  }
  void push_front(const T& value) {
    Reserve(size() + 1);
    begin_ = begin_ == 0 ? num_slots_ - 1 : begin_ - 1;
    slots_[begin_] = value;
  }
  void pop_front() {
    slots_[begin_] = T();
    begin_ = Wrap(begin_ + 1);
  }
  void pop_back() {
    end_ = end_ == 0 ? num_slots_ - 1 : end_ - 1;
    slots_[end_] = T();
  }
  // Inserts before element i (0 <= i <= size), shifting the later ones up.
  void insert(size_t i, const T& value) {
    Reserve(size() + 1);
    const size_t n = size();
    end_ = Wrap(end_ + 1);
    for (size_t k = n; k > i; --k) (*this)[k] = std::move((*this)[k - 1]);
    (*this)[i] = value;
  }
  // Removes element i, shifting the later ones down.
  void erase(size_t i) {
    const size_t n = size();
    for (size_t k = i + 1; k < n; ++k) (*this)[k - 1] = std::move((*this)[k]);
    pop_back();
  }
  // Removes the first n elements.
  void erase_front(size_t n) {
    if constexpr (std::is_trivially_destructible_v<T>) {
      // Nothing to release: a slot is written whole before it is read again.
      begin_ = Wrap(begin_ + n);
    } else {
      for (size_t k = 0; k < n; ++k) pop_front();
    }
  }
  void clear() {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      while (!empty()) pop_front();
    }
    begin_ = end_ = 0;
  }

  // Makes room for `needed` elements without losing order.
  void Reserve(size_t needed) {
    if (num_slots_ > needed) return;
    const size_t usable = num_slots_ == 0 ? 0 : num_slots_ - 1;
    const size_t slots = std::max({needed, size_t{3}, 2 * usable}) + 1;
    if constexpr (kPlainBytes) {
      const size_t old = num_slots_;
      void* grown = std::realloc(slots_.get(), slots * sizeof(T));
      if (grown == nullptr) throw std::bad_alloc();
      (void)slots_.release();
      slots_.reset(static_cast<T*>(grown));
      num_slots_ = slots;
      // Wrapped: [begin_, old) then [0, end_); the second part fits behind
      // the old end, as the ring at least nearly doubled.
      if (end_ < begin_) {
        std::memcpy(static_cast<void*>(slots_.get() + old), static_cast<const void*>(slots_.get()), end_ * sizeof(T));
        end_ += old;
      }
      return;
    }
    std::unique_ptr<T[], Release> fresh(new T[slots]());
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) fresh[i] = std::move((*this)[i]);
    slots_ = std::move(fresh);
    num_slots_ = slots;
    begin_ = 0;
    end_ = n;
  }

 private:
  static constexpr bool kPlainBytes = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> &&
                                      alignof(T) <= alignof(std::max_align_t);
  struct Release {
    void operator()(T* slots) const {
      if constexpr (kPlainBytes) {
        std::free(slots);
      } else {
        delete[] slots;
      }
    }
  };

  size_t Wrap(size_t i) const { return i >= num_slots_ ? i - num_slots_ : i; }

  std::unique_ptr<T[], Release> slots_;
  size_t num_slots_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_RING_DEQUE_H
