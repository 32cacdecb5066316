/*
 * Implements the counted block and the handles that point to it. Handles copied from one another
 * hold references to the same block, and MutableData and SetSize replace a shared block with a
 * private copy before they change anything. Every swap of a held block goes through Reset, which
 * installs the new pointer and releases the old reference.
 */
#include "webrtc/rtc_base/copy_on_write_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace rtc {

RefCountedBuffer* RefCountedBuffer::Create(const uint8_t* data, size_t size, size_t capacity) {
  capacity = std::max(size, capacity);
  void* memory = ::operator new(sizeof(RefCountedBuffer) + capacity);
  auto* block = new (memory) RefCountedBuffer(size, capacity);
  if (data != nullptr && size > 0) std::memcpy(block->data(), data, size);
  return block;
}

// Undoes Create's two steps by hand: an object placed in raw memory needs an explicit destructor
// call, then the matching ::operator delete.
void RefCountedBuffer::Free(const RefCountedBuffer* block) {
  block->~RefCountedBuffer();
  ::operator delete(const_cast<RefCountedBuffer*>(block));
}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size)
    : buffer_(size > 0 ? RefCountedBuffer::Create(nullptr, size, size) : nullptr) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size, size_t capacity)
    : buffer_(size > 0 || capacity > 0 ? RefCountedBuffer::Create(nullptr, size, capacity) : nullptr) {}

RefCountedBuffer* CopyOnWriteBuffer::Share(const uint8_t* data, size_t size, size_t capacity) {
  return size > 0 || capacity > 0 ? RefCountedBuffer::Create(data, size, capacity) : nullptr;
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
  // Without this test a self-move would release the block and leave the handle null.
  if (this != &other) {
    Reset(other.buffer_);
    other.buffer_ = nullptr;
  }
  return *this;
}

// Takes over the caller's reference to `buffer` and adds none, so callers pass a fresh block or
// one they have already counted.
void CopyOnWriteBuffer::Reset(RefCountedBuffer* buffer) {
  RefCountedBuffer* old = buffer_;
  buffer_ = buffer;
  if (old != nullptr) old->Release();
}

void CopyOnWriteBuffer::CloneIfShared(size_t capacity) {
  if (buffer_ == nullptr || buffer_->HasOneRef()) return;
  // The copy is complete before Reset releases the old block, whose bytes are the source.
  Reset(RefCountedBuffer::Create(buffer_->data(), buffer_->size(), capacity));
}

uint8_t* CopyOnWriteBuffer::MutableData() {
  if (buffer_ == nullptr) return nullptr;
  CloneIfShared(buffer_->capacity());
  return buffer_->data();
}

void CopyOnWriteBuffer::SetSize(size_t size) {
  if (buffer_ == nullptr) {
    if (size > 0) buffer_ = RefCountedBuffer::Create(nullptr, size, size);
    return;
  }
  if (!buffer_->HasOneRef()) {
    // With 80 bytes in a shared block of capacity 100, SetSize(20) copies 20 bytes into a new
    // block of capacity 100.
    Reset(RefCountedBuffer::Create(buffer_->data(), std::min(size, buffer_->size()),
                                   std::max(buffer_->capacity(), size)));
  } else if (size > buffer_->capacity()) {
    // The block cannot grow in place: a sole holder moves its bytes to a
    // larger one, with headroom as a growing Buffer has.
    const size_t grown = buffer_->capacity() + buffer_->capacity() / 2;
    // From capacity 100, SetSize(120) allocates 150, while SetSize(400) allocates 400.
    Reset(RefCountedBuffer::Create(buffer_->data(), buffer_->size(), std::max(grown, size)));
  }
  // Both branches above leave a capacity of at least `size`. Bytes gained by growing are
  // uninitialised until the caller writes them.
  buffer_->set_size(size);
}

}  // namespace rtc
