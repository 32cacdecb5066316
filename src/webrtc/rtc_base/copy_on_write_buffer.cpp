#include "webrtc/rtc_base/copy_on_write_buffer.h"

#include <algorithm>

namespace rtc {

namespace {

RefCountedBuffer* cowNewShared(const uint8_t* data, size_t size, size_t capacity) {
  auto* shared = data != nullptr ? new RefCountedBuffer(data, size, capacity)
                                 : new RefCountedBuffer(size, capacity);
  shared->AddRef();
  return shared;
}

}  // namespace

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size)
    : buffer_(size > 0 ? cowNewShared(nullptr, size, size) : nullptr) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size, size_t capacity)
    : buffer_(size > 0 || capacity > 0 ? cowNewShared(nullptr, size, capacity) : nullptr) {}

RefCountedBuffer* CopyOnWriteBuffer::Share(const uint8_t* data, size_t size, size_t capacity) {
  return size > 0 || capacity > 0 ? cowNewShared(data, size, capacity) : nullptr;
}

CopyOnWriteBuffer::CopyOnWriteBuffer(std::string_view text)
    : CopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), text.size()) {}

CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(const CopyOnWriteBuffer& other) {
  // The new reference is taken before the old one goes, so self-assignment
  // keeps the buffer.
  if (other.buffer_ != nullptr) other.buffer_->AddRef();
  Reset(other.buffer_);
  return *this;
}

CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(CopyOnWriteBuffer&& other) noexcept {
  if (this != &other) {
    Reset(other.buffer_);
    other.buffer_ = nullptr;
  }
  return *this;
}

void CopyOnWriteBuffer::Reset(RefCountedBuffer* buffer) {
  RefCountedBuffer* old = buffer_;
  buffer_ = buffer;
  if (old != nullptr) old->Release();
}

void CopyOnWriteBuffer::CloneIfShared(size_t capacity) {
  if (buffer_ == nullptr || buffer_->HasOneRef()) return;
  const Buffer& shared = buffer_->buffer();
  Reset(cowNewShared(shared.data(), shared.size(), capacity));
}

uint8_t* CopyOnWriteBuffer::MutableData() {
  if (buffer_ == nullptr) return nullptr;
  CloneIfShared(buffer_->buffer().capacity());
  return buffer_->buffer().data();
}

void CopyOnWriteBuffer::SetSize(size_t size) {
  if (buffer_ == nullptr) {
    if (size > 0) buffer_ = cowNewShared(nullptr, size, size);
    return;
  }
  if (!buffer_->HasOneRef()) {
    const Buffer& shared = buffer_->buffer();
    Reset(cowNewShared(shared.data(), std::min(size, shared.size()),
                       std::max(shared.capacity(), size)));
  }
  buffer_->buffer().SetSize(size);
}

}  // namespace rtc
