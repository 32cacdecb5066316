#include "webrtc/rtc_base/buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rtc {

Buffer::Buffer(size_t size, size_t capacity)
    : size_(size),
      capacity_(std::max(size, capacity)),
      data_(capacity_ > 0 ? new uint8_t[capacity_] : nullptr) {}

void Buffer::CopyFrom(const uint8_t* data, size_t size) {
  if (size > 0) std::memcpy(data_.get(), data, size);
}

Buffer::Buffer(Buffer&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::move(other.data_)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  data_ = std::move(other.data_);
  return *this;
}

void Buffer::EnsureCapacityWithHeadroom(size_t capacity, bool extra_headroom) {
  if (capacity <= capacity_) return;
  const size_t grown = capacity_ + capacity_ / 2;
  const size_t new_capacity = extra_headroom && grown > capacity ? grown : capacity;
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[new_capacity]);
  if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
  data_ = std::move(fresh);
  capacity_ = new_capacity;
}

void Buffer::SetSize(size_t size) {
  EnsureCapacityWithHeadroom(size, true);
  size_ = size;
}

void Buffer::AppendData(const uint8_t* data, size_t length) {
  EnsureCapacityWithHeadroom(size_ + length, true);
  if (length > 0) std::memcpy(data_.get() + size_, data, length);
  size_ += length;
}

}  // namespace rtc
