#include "nyt/base/buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "nyt/base/logging.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zorva::nyt {

// ---- BufferBlock -------------------------------------------------------------

namespace {

// Blocks of a datagram's size (the copy of every received datagram) are
// above the allocator's per-thread cache, so each took its slow path twice.
// A thread keeps a few freed ones for its next blocks of that size class.
constexpr uint32_t kPooledMin = 1024;
constexpr uint32_t kPooledMax = 2048;
constexpr size_t kPooledBytes = sizeof(BufferBlock) + kPooledMax;
constexpr uint32_t kPoolDepth = 64;

bool Pooled(uint32_t capacity) { return capacity > kPooledMin && capacity <= kPooledMax; }

struct BlockPool {
  void* free[kPoolDepth];
  uint32_t count = 0;
};
// Trivially destructible, so a block freed while the thread exits still
// finds it; `t_pool_closed` then sends the block to the allocator.
thread_local BlockPool t_pool;
thread_local bool t_pool_closed = false;

struct BlockPoolDrain {
  ~BlockPoolDrain() {
    t_pool_closed = true;
    while (t_pool.count > 0) {
      void* raw = t_pool.free[--t_pool.count];
#if defined(__SANITIZE_ADDRESS__)
      ASAN_UNPOISON_MEMORY_REGION(raw, kPooledBytes);
#endif
      ::operator delete(raw);
    }
  }
};
thread_local BlockPoolDrain t_pool_drain;

void* TakePooled() {
  if (t_pool.count == 0 || t_pool_closed) return ::operator new(kPooledBytes);
  void* raw = t_pool.free[--t_pool.count];
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(raw, kPooledBytes);
#endif
  return raw;
}

void GivePooled(void* raw) {
  if (t_pool_closed || t_pool.count >= kPoolDepth) {
    ::operator delete(raw);
    return;
  }
  // Touched here first, so that the drain runs at this thread's exit.
  (void)&t_pool_drain;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(raw, kPooledBytes);
#endif
  t_pool.free[t_pool.count++] = raw;
}

}  // namespace

BufferBlock* BufferBlock::Create(uint32_t length) {
  void* raw = Pooled(length) ? TakePooled() : ::operator new(sizeof(BufferBlock) + static_cast<size_t>(length));
  auto* block = new (raw) BufferBlock();
  block->capacity_ = length;
  return block;
}

BufferBlock* BufferBlock::CreateFrom(const void* bytes, uint32_t length) {
  BufferBlock* block = Create(length);
  if (length > 0 && bytes != nullptr) std::memcpy(block->bytes(), bytes, length);
  return block;
}

void BufferBlock::Free() {
  const bool pooled = Pooled(capacity_);
  this->~BufferBlock();
  if (pooled) {
    GivePooled(static_cast<void*>(this));
  } else {
    ::operator delete(static_cast<void*>(this));
  }
}

// ---- BufferSlice -------------------------------------------------------------

BufferSlice& BufferSlice::operator=(const BufferSlice& other) {
  if (this == &other) return *this;
  if (other.block_ != nullptr) other.block_->AddRef();
  if (block_ != nullptr) block_->Release();
  block_ = other.block_;
  begin_ = other.begin_;
  end_ = other.end_;
  return *this;
}

BufferSlice BufferSlice::DeepCopy() const {
  if (block_ == nullptr) return {};
  BufferSlice copy;
  copy.assign(BufferBlock::CreateFrom(block_->bytes(), block_->capacity()));
  copy.begin_ = begin_;
  copy.end_ = end_;
  return copy;
}

// ---- BufferChain -------------------------------------------------------------

BufferChain::BufferChain(const BufferSlice& slice) {
  inline_[0] = slice;
  count_ = 1;
  total_ = slice.length();
}

BufferChain::BufferChain(BufferBlock* block) : BufferChain(BufferSlice(block)) {}

BufferChain::BufferChain(const BufferChain& other) { CopyFrom(other); }

BufferChain& BufferChain::operator=(const BufferChain& other) {
  if (this == &other) return *this;
  Clear();
  CopyFrom(other);
  return *this;
}

BufferChain& BufferChain::operator=(BufferChain&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  MoveFrom(other);
  return *this;
}

void BufferChain::CopyFrom(const BufferChain& other) {
  // Called on an empty chain with inline storage.
  if (other.heap_ != nullptr) heap_ = new BufferSlice[other.capacity_];
  capacity_ = other.capacity_;
  head_ = other.head_;
  count_ = other.count_;
  total_ = other.total_;
  BufferSlice* mine = slots();
  const BufferSlice* theirs = other.slots();
  for (uint32_t i = 0; i < count_; ++i) {
    const uint32_t at = (head_ + i) & (capacity_ - 1u);
    mine[at] = theirs[at];
  }
}

void BufferChain::MoveFrom(BufferChain& other) {
  // Called on an empty chain with inline storage.
  if (other.heap_ != nullptr) {
    heap_ = std::exchange(other.heap_, nullptr);
  } else {
    // The inline slots here are empty: each slice's reference moves over
    // as it is, with nothing to release.
    for (uint32_t i = 0; i < other.count_; ++i) {
      const uint32_t at = (other.head_ + i) & (kInlineSlots - 1u);
      BufferSlice& from = other.inline_[at];
      inline_[at].block_ = std::exchange(from.block_, nullptr);
      inline_[at].begin_ = std::exchange(from.begin_, 0);
      inline_[at].end_ = std::exchange(from.end_, 0);
    }
  }
  capacity_ = std::exchange(other.capacity_, static_cast<uint16_t>(kInlineSlots));
  head_ = std::exchange(other.head_, 0);
  count_ = std::exchange(other.count_, 0);
  total_ = std::exchange(other.total_, 0);
}

void BufferChain::Clear() {
  BufferSlice* s = slots();
  for (uint32_t i = 0; i < count_; ++i) s[(head_ + i) & (capacity_ - 1u)].Reset();
  delete[] heap_;
  heap_ = nullptr;
  capacity_ = kInlineSlots;
  head_ = 0;
  count_ = 0;
  total_ = 0;
}

void BufferChain::ClearKeepingRing() {
  BufferSlice* s = slots();
  for (uint32_t i = 0; i < count_; ++i) s[(head_ + i) & (capacity_ - 1u)].Reset();
  head_ = 0;
  count_ = 0;
  total_ = 0;
}

void BufferChain::Reserve(uint32_t slices) {
  if (slices <= capacity_) return;
  uint32_t grown = heap_ == nullptr ? 8u : capacity_ * 2u;
  while (grown < slices && grown < 256u) grown *= 2;
  GrowTo(grown);
}

void BufferChain::GrowTo(uint32_t new_capacity) {
  auto* grown = new BufferSlice[new_capacity];
  BufferSlice* old = slots();
  for (uint32_t i = 0; i < count_; ++i) grown[i] = std::move(old[(head_ + i) & (capacity_ - 1u)]);
  delete[] heap_;
  heap_ = grown;
  capacity_ = static_cast<uint16_t>(new_capacity);
  head_ = 0;
}

uint32_t BufferChain::PushFront(const BufferSlice& slice) {
  if (!NYT_CHECK(count_ < kMaxSlices)) return 0;
  if (count_ == capacity_) Grow();
  head_ = static_cast<uint8_t>(head_ == 0 ? capacity_ - 1 : head_ - 1);
  slots()[head_] = slice;
  ++count_;
  total_ += slice.length();
  return slice.length();
}

bool BufferChain::RefuseFull() {
  NytCheck(false, "count_ < kMaxSlices", __FILE__, __LINE__);
  return false;
}

void BufferChain::PopFront() {
  if (count_ == 0) return;
  BufferSlice& first = front_slot();
  total_ -= first.length();
  first.Reset();
  head_ = static_cast<uint8_t>((head_ + 1u) & (capacity_ - 1u));
  --count_;
  if (count_ == 0) head_ = 0;
}

void BufferChain::Consume(uint64_t n) {
  while (n > 0 && count_ > 0) {
    BufferSlice& first = front_slot();
    const uint32_t length = first.length();
    if (n < length) {
      first.begin_ += static_cast<uint32_t>(n);
      total_ -= static_cast<uint32_t>(n);
      return;
    }
    n -= length;
    PopFront();
  }
}

uint8_t* BufferChain::ReserveFront(uint32_t n) {
  if (count_ == 0 || total_ == 0) return nullptr;
  BufferSlice& first = front_slot();
  if (first.block_ == nullptr || first.block_->ref_count() > 1 || first.begin_ < n) return nullptr;
  first.begin_ -= n;
  total_ += n;
  return first.mutable_data();
}

std::vector<uint8_t> BufferChain::Flatten() const {
  std::vector<uint8_t> out;
  out.reserve(total_);
  for (const BufferSlice& s : *this) {
    if (s.length() > 0) out.insert(out.end(), s.data(), s.data() + s.length());
  }
  return out;
}

BufferSlice BufferChain::Coalesce() const {
  BufferSlice out;
  out.assign(BufferBlock::Create(total_));
  uint8_t* dst = out.mutable_data();
  for (const BufferSlice& s : *this) {
    if (s.length() == 0) continue;
    std::memcpy(dst, s.data(), s.length());
    dst += s.length();
  }
  return out;
}

std::optional<uint16_t> BufferChain::PeekUInt16() const {
  if (count_ == 0 || total_ <= 10) return std::nullopt;
  // The first slice may hold fewer than two bytes: read across slices.
  uint8_t bytes[2];
  uint32_t got = 0;
  for (const BufferSlice& s : *this) {
    for (uint32_t i = 0; i < s.length() && got < 2; ++i) bytes[got++] = s.data()[i];
    if (got == 2) break;
  }
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace zorva::nyt
