// A shared byte buffer: copies share one counted block, and a writer
// first makes its own private copy. Handles to one buffer may be copied and
// released on different threads; writing (MutableData, SetSize) is safe only
// while no other thread reads through the same handle.
#ifndef ZP_WEBRTC_RTC_BASE_COPY_ON_WRITE_BUFFER_H
#define ZP_WEBRTC_RTC_BASE_COPY_ON_WRITE_BUFFER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/single_threaded.h>
#include <type_traits>

#include "webrtc/rtc_base/buffer.h"

namespace rtc {

// The shared block of a CopyOnWriteBuffer: this header, an atomic count of
// its holders, and then `capacity` bytes, all in one allocation, so that a
// buffer costs one allocation rather than one for the count and one for the
// bytes. Its size never exceeds its capacity; growing past the capacity takes
// a new block. Bytes beyond the size are not initialised.
class RefCountedBuffer {
 public:
  // A block with one reference, `size` bytes in use and room for
  // max(size, capacity); the bytes are copied from `data` unless it is null.
  static RefCountedBuffer* Create(const uint8_t* data, size_t size, size_t capacity);

  RefCountedBuffer(const RefCountedBuffer&) = delete;
  RefCountedBuffer& operator=(const RefCountedBuffer&) = delete;

  // While the process has a single thread no other thread can race on the
  // count, so plain load and store replace the locked read-modify-write.
  void AddRef() const {
    if (__libc_single_threaded) {
      ref_count_.store(ref_count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      ref_count_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // True when this call dropped the last holder and freed the block.
  bool Release() const {
    int32_t before;
    if (__libc_single_threaded) {
      before = ref_count_.load(std::memory_order_relaxed);
      ref_count_.store(before - 1, std::memory_order_relaxed);
    } else {
      before = ref_count_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (before == 1) {
      Free(this);
      return true;
    }
    return false;
  }
  bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // `size` must not exceed the capacity.
  void set_size(size_t size) { size_ = size; }

 private:
  RefCountedBuffer(size_t size, size_t capacity) : size_(size), capacity_(capacity) {}
  ~RefCountedBuffer() = default;
  static void Free(const RefCountedBuffer* block);

  size_t size_;
  const size_t capacity_;
  mutable std::atomic<int32_t> ref_count_{1};
};

class CopyOnWriteBuffer {
 public:
  CopyOnWriteBuffer() = default;
  // Null for a size of 0.
  explicit CopyOnWriteBuffer(size_t size);
  // Null when both are 0.
  CopyOnWriteBuffer(size_t size, size_t capacity);
  template <typename T>
    requires std::is_same_v<T, uint8_t>
  CopyOnWriteBuffer(const T* data, size_t size, size_t capacity = 0)
      : buffer_(Share(data, size, capacity)) {}
  explicit CopyOnWriteBuffer(std::string_view text);
  CopyOnWriteBuffer(const CopyOnWriteBuffer& other) : buffer_(other.buffer_) {
    if (buffer_ != nullptr) buffer_->AddRef();
  }
  CopyOnWriteBuffer(CopyOnWriteBuffer&& other) noexcept : buffer_(other.buffer_) {
    other.buffer_ = nullptr;
  }
  CopyOnWriteBuffer& operator=(const CopyOnWriteBuffer& other);
  CopyOnWriteBuffer& operator=(CopyOnWriteBuffer&& other) noexcept;
  ~CopyOnWriteBuffer() {
    if (buffer_ != nullptr) buffer_->Release();
  }

  // Read-only view of the bytes; null for a null handle.
  const uint8_t* data() const { return buffer_ ? buffer_->data() : nullptr; }
  const uint8_t* cdata() const { return data(); }
  size_t size() const { return buffer_ ? buffer_->size() : 0; }
  size_t capacity() const { return buffer_ ? buffer_->capacity() : 0; }

  // The bytes of a private copy (made now when shared); null for a null
  // handle.
  uint8_t* MutableData();
  // Resizes a private copy; a shared buffer is first copied with only the
  // bytes that stay, keeping at least the old capacity. A null handle gets a
  // new buffer for a size above 0 and stays null for 0.
  void SetSize(size_t size);

  // Whether other handles share this one's buffer.
  bool IsSharedForTest() const { return buffer_ != nullptr && !buffer_->HasOneRef(); }

 private:
  // A new counted buffer with one reference, or null when size and
  // capacity are 0.
  static RefCountedBuffer* Share(const uint8_t* data, size_t size, size_t capacity);
  void CloneIfShared(size_t capacity);
  void Reset(RefCountedBuffer* buffer);

  RefCountedBuffer* buffer_ = nullptr;  // one counted reference, or null
};

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_COPY_ON_WRITE_BUFFER_H
