/*
 * Implements an owning array whose used size and allocated capacity are tracked separately.
 * SetSize and AppendData go through EnsureCapacity, the one place that reallocates after
 * construction, while RemoveFront works in place.
 */
#include "webrtc/rtc_base/buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rtc {

// data_ reads capacity_, so this relies on the members being declared in that order.
template <typename T>
BufferT<T>::BufferT(size_t size, size_t capacity)
    : size_(size),
      capacity_(std::max(size, capacity)),
      data_(capacity_ > 0 ? new T[capacity_] : nullptr) {}

template <typename T>
void BufferT<T>::CopyFrom(const T* data, size_t size) {
  if (size > 0) std::memcpy(data_.get(), data, size * sizeof(T));
}

// Zeroing the source's counts along with taking its storage leaves it a consistent empty buffer.
template <typename T>
BufferT<T>::BufferT(BufferT&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::move(other.data_)) {}

template <typename T>
BufferT<T>& BufferT<T>::operator=(BufferT&& other) noexcept {
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  data_ = std::move(other.data_);
  return *this;
}

template <typename T>
void BufferT<T>::EnsureCapacity(size_t capacity, bool grow) {
  if (capacity <= capacity_) return;
  // From capacity 100, a request for 120 allocates 150 and a request for 200 allocates 200.
  const size_t grown = capacity_ + capacity_ / 2;
  const size_t new_capacity = grow && grown > capacity ? grown : capacity;
  std::unique_ptr<T[]> fresh(new T[new_capacity]);
  if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_ * sizeof(T));
  data_ = std::move(fresh);
  capacity_ = new_capacity;
}

template <typename T>
void BufferT<T>::SetSize(size_t size) {
  EnsureCapacity(size, true);
  size_ = size;
}

template <typename T>
void BufferT<T>::AppendData(const T* data, size_t length) {
  EnsureCapacity(size_ + length, true);
  if (length > 0) std::memcpy(data_.get() + size_, data, length * sizeof(T));
  size_ += length;
}

template <typename T>
void BufferT<T>::RemoveFront(size_t count) {
  if (count >= size_) {
    size_ = 0;
    return;
  }
  if (count == 0) return;
  // Source and destination can overlap, which memcpy does not allow.
  std::memmove(data_.get(), data_.get() + count, (size_ - count) * sizeof(T));
  size_ -= count;
}

// The member bodies are visible only here, so another element type needs its own instantiation.
template class BufferT<uint8_t>;
template class BufferT<int16_t>;

}  // namespace rtc
