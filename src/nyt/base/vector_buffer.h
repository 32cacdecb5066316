// A vector whose first N elements live inside the object.
//
// Growth: elements copied bytewise (trivially copyable) grow to
// max(2 * capacity + 1, needed); elements with owned resources grow to
// max(NextPowerOfTwo(capacity + 2), needed) and are moved. Capacity never
// exceeds 2^32 - 1.
#ifndef ZP_NYT_BASE_VECTOR_BUFFER_H
#define ZP_NYT_BASE_VECTOR_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "nyt/base/logging.h"

namespace zorva::nyt {

// The smallest power of two strictly greater than x: 6 gives 8, 8 gives 16.
constexpr uint64_t NextPowerOfTwo(uint64_t x) {
  // The shifts copy the highest set bit into every lower position, so adding 1 carries to the next
  // power: 6 (110) becomes 7 (111), then 8. Zero gives 1.
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

// Moves [from_begin, from_end) to `to`, which may overlap it: the overlap is
// logged as a failed check and the move is done overlap-safe.
template <typename T>
void RelocateRange(T* from_begin, T* from_end, T* to) {
  const bool overlap = to < from_end && from_begin < to + (from_end - from_begin);
  NytCheck(!overlap, "!RangesOverlap(from_begin, from_end, to)", __FILE__, __LINE__);
  if constexpr (std::is_trivially_copyable_v<T>) {
    if (from_end > from_begin) {
      std::memmove(static_cast<void*>(to), static_cast<const void*>(from_begin),
                   static_cast<size_t>(from_end - from_begin) * sizeof(T));
    }
  } else {
    // Moving down runs forward and moving up runs backward, so an overlapped element is read
    // before it is overwritten. Both assign, so the target must already hold constructed elements.
    if (to <= from_begin) {
      std::move(from_begin, from_end, to);
    } else {
      std::move_backward(from_begin, from_end, to + (from_end - from_begin));
    }
  }
}

// Elements 0 to size_ - 1 are constructed and the rest is raw memory. data_ points either at
// inline_ or at a heap block this object owns, and capacity_ is N while inline. Growth moves the
// elements, so pointers, references and iterators into the vector do not survive it.
template <typename T, uint32_t N>
class VectorBuffer {
 public:
  static_assert(N > 0, "at least one inline element");

  VectorBuffer() = default;
  VectorBuffer(std::initializer_list<T> values) {
    reserve(static_cast<uint32_t>(values.size()));
    for (const T& v : values) push_back(v);
  }
  VectorBuffer(const VectorBuffer& other) {
    reserve(other.size_);
    for (uint32_t i = 0; i < other.size_; ++i) push_back(other[i]);
  }
  VectorBuffer& operator=(const VectorBuffer& other) {
    if (this == &other) return *this;
    // Destroys the elements but keeps a heap block, so a copy that fits the present capacity
    // allocates nothing.
    clear();
    reserve(other.size_);
    for (uint32_t i = 0; i < other.size_; ++i) push_back(other[i]);
    return *this;
  }
  VectorBuffer(VectorBuffer&& other) noexcept { TakeFrom(other); }
  VectorBuffer& operator=(VectorBuffer&& other) noexcept {
    if (this == &other) return *this;
    clear();
    // After clear, because the destructors need the storage, and before TakeFrom, which overwrites
    // data_ and would leak the block.
    FreeHeap();
    TakeFrom(other);
    return *this;
  }
  ~VectorBuffer() {
    clear();
    FreeHeap();
  }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // The argument may refer to an element: build it before growing.
      T value(std::forward<Args>(args)...);
      GrowFor(size_ + 1);
      return *new (data_ + size_++) T(std::move(value));
    }
    return *new (data_ + size_++) T(std::forward<Args>(args)...);
  }
  void pop_back() {
    if (size_ > 0) data_[--size_].~T();
  }
  // New elements are value-initialised (zero bytes for plain types).
  void resize(uint32_t n) {
    if (n > capacity_) GrowFor(n);
    while (size_ < n) new (data_ + size_++) T();
    while (size_ > n) data_[--size_].~T();
  }
  // Never shrinks, and may give more than asked: a plain type at capacity 4 asked for 5 gets 9.
  void reserve(uint32_t n) {
    if (n > capacity_) GrowFor(n);
  }
  void clear() {
    while (size_ > 0) data_[--size_].~T();
  }

  T& operator[](uint32_t i) { return data_[i]; }
  const T& operator[](uint32_t i) const { return data_[i]; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  // Needs a non-empty vector; unlike pop_back it does not check.
  T& back() { return data_[size_ - 1]; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Compares addresses instead of keeping a flag. As data_ may point into the object itself, a
  // bytewise copy of the object would refer to the old one.
  bool is_inline() const { return data_ == InlineData(); }

 private:
  T* InlineData() { return reinterpret_cast<T*>(inline_); }
  const T* InlineData() const { return reinterpret_cast<const T*>(inline_); }

  void GrowFor(uint32_t needed) {
    uint64_t grown;
    if constexpr (std::is_trivially_copyable_v<T>) {
      // The 64-bit literals keep the sum from wrapping at large capacities. From capacity 8 a
      // plain type grows to 17, an owning type to 16.
      grown = std::max<uint64_t>(2ull * capacity_ + 1, needed);
    } else {
      grown = std::max<uint64_t>(NextPowerOfTwo(capacity_ + 2ull), needed);
    }
    grown = std::min<uint64_t>(grown, 0xFFFFFFFFull);
    T* fresh = static_cast<T*>(::operator new(static_cast<size_t>(grown) * sizeof(T),
                                              std::align_val_t(alignof(T))));
    for (uint32_t i = 0; i < size_; ++i) {
      new (fresh + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    // Must follow the moves, which read the old storage, and precede the two assignments, since it
    // resets data_ and capacity_ to the inline state.
    FreeHeap();
    data_ = fresh;
    capacity_ = static_cast<uint32_t>(grown);
  }

  // Releases memory only; elements have to be moved out or destroyed beforehand.
  void FreeHeap() {
    if (!is_inline()) {
      ::operator delete(static_cast<void*>(data_), std::align_val_t(alignof(T)));
      data_ = InlineData();
      capacity_ = N;
    }
  }

  // Called with this vector empty and inline.
  void TakeFrom(VectorBuffer& other) {
    // Inline elements are part of the other object and cannot change owner, so they are moved one
    // by one. A heap block is handed over whole, and pointers to its elements stay valid. Either
    // way the other vector ends up empty and usable.
    if (other.is_inline()) {
      for (uint32_t i = 0; i < other.size_; ++i) {
        new (data_ + i) T(std::move(other.data_[i]));
      }
      size_ = other.size_;
      other.clear();
      return;
    }
    data_ = std::exchange(other.data_, other.InlineData());
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, N);
  }

  T* data_ = InlineData();
  uint32_t size_ = 0;
  uint32_t capacity_ = N;
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_VECTOR_BUFFER_H
