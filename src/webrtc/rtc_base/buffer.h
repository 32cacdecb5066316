// A growable byte buffer. Bytes beyond size() are not initialised. No lock:
// its owner guards it.
#ifndef ZP_WEBRTC_RTC_BASE_BUFFER_H
#define ZP_WEBRTC_RTC_BASE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace rtc {

class Buffer {
 public:
  Buffer() = default;
  // capacity = max(size, capacity).
  explicit Buffer(size_t size, size_t capacity = 0);
  // Templates so that a literal 0 size never reads as a null data pointer.
  template <typename T>
    requires std::is_same_v<T, uint8_t>
  Buffer(const T* data, size_t size) : Buffer(data, size, size) {}
  template <typename T>
    requires std::is_same_v<T, uint8_t>
  Buffer(const T* data, size_t size, size_t capacity) : Buffer(size, capacity) {
    CopyFrom(data, size);
  }
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Null while the capacity is 0.
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Grows the storage to exactly `capacity` when it is smaller, keeping the
  // bytes in use.
  void EnsureCapacity(size_t capacity) { EnsureCapacityWithHeadroom(capacity, false); }
  // Grows with headroom when needed (at least half the old capacity again).
  void SetSize(size_t size);
  // Appends `length` bytes, growing with headroom.
  void AppendData(const uint8_t* data, size_t length);

 private:
  void EnsureCapacityWithHeadroom(size_t capacity, bool extra_headroom);
  void CopyFrom(const uint8_t* data, size_t size);

  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_BUFFER_H
