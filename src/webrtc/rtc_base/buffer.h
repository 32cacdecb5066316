// A growable buffer of trivially copyable elements: bytes for packets and
// payloads (Buffer), 16-bit samples for audio that is cut and rebuilt
// (SampleBuffer). Elements beyond size() are not initialised. No lock: its
// owner guards it.
#ifndef ZP_WEBRTC_RTC_BASE_BUFFER_H
#define ZP_WEBRTC_RTC_BASE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace rtc {

template <typename T>
class BufferT {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

 public:
  BufferT() = default;
  // capacity = max(size, capacity); sizes and capacities count elements.
  explicit BufferT(size_t size, size_t capacity = 0);
  // Templates so that a literal 0 size never reads as a null data pointer.
  template <typename U>
    requires std::is_same_v<U, T>
  BufferT(const U* data, size_t size) : BufferT(data, size, size) {}
  template <typename U>
    requires std::is_same_v<U, T>
  BufferT(const U* data, size_t size, size_t capacity) : BufferT(size, capacity) {
    CopyFrom(data, size);
  }
  BufferT(BufferT&& other) noexcept;
  BufferT& operator=(BufferT&& other) noexcept;
  BufferT(const BufferT&) = delete;
  BufferT& operator=(const BufferT&) = delete;

  // Null while the capacity is 0.
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Grows the storage to exactly `capacity` when it is smaller, keeping the
  // elements in use.
  void EnsureCapacity(size_t capacity) { EnsureCapacity(capacity, false); }
  // Nothing when the capacity suffices; else grows to capacity x 1.5 when
  // `grow` is set and that covers the request, to exactly `capacity`
  // otherwise. The elements in use are kept.
  void EnsureCapacity(size_t capacity, bool grow);
  // Grows with headroom when needed; shrinking keeps the storage.
  void SetSize(size_t size);
  // Appends `length` elements, growing with headroom.
  void AppendData(const T* data, size_t length);
  // Drops the first `count` elements (all when count >= size), moving the
  // rest to the front in place.
  void RemoveFront(size_t count);

 private:
  void CopyFrom(const T* data, size_t size);

  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<T[]> data_;
};

extern template class BufferT<uint8_t>;
extern template class BufferT<int16_t>;

using Buffer = BufferT<uint8_t>;
using SampleBuffer = BufferT<int16_t>;

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_BUFFER_H
