// Zero-copy byte buffers: a reference-counted block, slices that share it and
// chains of slices that go out as one datagram.
//
// Single-threaded: reference counts are plain integers, and a block belongs
// to the thread that runs the transport. A block handed to another thread
// must not be shared with slices that stay behind.
#ifndef ZP_NYT_BASE_BUFFER_H
#define ZP_NYT_BASE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorva::nyt {

// Every slice the library makes over a whole block sees at most this much of
// it.
inline constexpr uint32_t kMaxSliceLength = 0x400000;

// Layout, one allocation:
//   i32 reference count | u32 capacity | capacity bytes
class BufferBlock {
 public:
  // A block with count 0: the first slice that takes it adds the reference
  // that keeps it. A block no slice ever took must be freed with Release.
  static BufferBlock* Create(uint32_t length);
  static BufferBlock* CreateFrom(const void* bytes, uint32_t length);

  void AddRef() { ++ref_count_; }
  // Frees the block when the count before this call was 1 or less.
  void Release() {
    if (ref_count_-- <= 1) Free();
  }

  int32_t ref_count() const { return ref_count_; }
  uint32_t capacity() const { return capacity_; }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }

 private:
  BufferBlock() = default;
  void Free();
  int32_t ref_count_ = 0;
  uint32_t capacity_ = 0;
};
static_assert(sizeof(BufferBlock) == 8, "block header is two words");

// A view on bytes [begin, end) of a block, holding one reference while the
// block is set.
class BufferSlice {
 public:
  BufferSlice() = default;
  // Over the whole block, capped at `cap` bytes; a null block is empty.
  explicit BufferSlice(BufferBlock* block, uint32_t cap = kMaxSliceLength) : block_(block) {
    if (block_ == nullptr) return;
    block_->AddRef();
    end_ = block_->capacity() < cap ? block_->capacity() : cap;
  }
  // Over bytes [begin, end) of the block; the range is clamped to the block.
  BufferSlice(BufferBlock* block, uint32_t begin, uint32_t end) : block_(block) {
    if (block_ == nullptr) return;
    block_->AddRef();
    end_ = end < block_->capacity() ? end : block_->capacity();
    begin_ = begin < end_ ? begin : end_;
  }
  BufferSlice(const BufferSlice& other) : block_(other.block_), begin_(other.begin_), end_(other.end_) {
    if (block_ != nullptr) block_->AddRef();
  }
  BufferSlice& operator=(const BufferSlice& other);
  BufferSlice(BufferSlice&& other) noexcept : block_(other.block_), begin_(other.begin_), end_(other.end_) {
    other.block_ = nullptr;
    other.begin_ = other.end_ = 0;
  }
  BufferSlice& operator=(BufferSlice&& other) noexcept {
    if (this == &other) return *this;
    if (block_ != nullptr) block_->Release();
    block_ = other.block_;
    begin_ = other.begin_;
    end_ = other.end_;
    other.block_ = nullptr;
    other.begin_ = other.end_ = 0;
    return *this;
  }
  ~BufferSlice() {
    if (block_ != nullptr) block_->Release();
  }

  // Take the whole block, without the 4 MiB cap; null empties the slice.
  void assign(BufferBlock* block) {
    if (block != nullptr) block->AddRef();
    if (block_ != nullptr) block_->Release();
    block_ = block;
    begin_ = 0;
    end_ = block != nullptr ? block->capacity() : 0;
  }
  void Reset(BufferBlock* block = nullptr) { assign(block); }

  // A slice over a fresh copy of the whole block, with the same range.
  BufferSlice DeepCopy() const;

  // Bytes [offset, offset + length) of this slice, sharing the block; the
  // range is clamped to this slice.
  BufferSlice Sub(uint32_t offset, uint32_t length) const {
    if (block_ == nullptr) return {};
    const uint32_t from = begin_ + (offset < this->length() ? offset : this->length());
    const uint32_t room = end_ - from;
    return BufferSlice(block_, from, from + (length < room ? length : room));
  }

  const uint8_t* data() const { return block_ != nullptr ? block_->bytes() + begin_ : nullptr; }
  uint8_t* mutable_data() { return block_ != nullptr ? block_->bytes() + begin_ : nullptr; }
  uint32_t length() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  BufferBlock* block() const { return block_; }
  uint32_t begin() const { return begin_; }
  uint32_t end() const { return end_; }

 private:
  friend class BufferChain;
  BufferBlock* block_ = nullptr;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

// An ordered sequence of at most kMaxSlices slices in a ring: 4 inline, then
// on the heap (8, 16, ... slots).
class BufferChain {
 public:
  static constexpr uint32_t kInlineSlots = 4;
  static constexpr uint32_t kMaxSlices = 255;

  BufferChain() = default;
  explicit BufferChain(const BufferSlice& slice);
  // One slice over the whole block, capped at 4 MiB.
  explicit BufferChain(BufferBlock* block);
  BufferChain(const BufferChain& other);
  BufferChain& operator=(const BufferChain& other);
  // Chains are passed by value on every packet's way; moving from or
  // destroying an empty one costs no call.
  BufferChain(BufferChain&& other) noexcept {
    if (other.count_ != 0 || other.heap_ != nullptr) MoveFrom(other);
  }
  BufferChain& operator=(BufferChain&& other) noexcept;
  ~BufferChain() {
    if (count_ != 0 || heap_ != nullptr) Clear();
  }

  // Put a slice before the first one; returns its length. A chain already
  // holding kMaxSlices refuses (0 returned, nothing changed, a check logged).
  uint32_t PushFront(const BufferSlice& slice);
  uint32_t PushFront(BufferBlock* block) { return PushFront(BufferSlice(block)); }
  // Append, taking over the slice's reference (the source is left empty).
  // False, with the source untouched, when the chain is full.
  bool PushBack(BufferSlice&& slice) {
    if (count_ >= kMaxSlices) return RefuseFull();
    if (count_ == capacity_) Grow();
    total_ += slice.length();
    slots()[(head_ + count_) & (capacity_ - 1u)] = std::move(slice);
    ++count_;
    return true;
  }
  bool PushBack(const BufferSlice& slice) { return PushBack(BufferSlice(slice)); }
  void PopFront();
  // Grows the ring once to hold `slices` (at most kMaxSlices) without
  // further growth.
  void Reserve(uint32_t slices);
  // Drops n bytes from the front; whole slices are popped.
  void Consume(uint64_t n);
  // Opens n bytes in front of the first slice for the caller to fill, when
  // the first block is not shared and has that room before the slice;
  // otherwise null and nothing changes.
  uint8_t* ReserveFront(uint32_t n);
  std::vector<uint8_t> Flatten() const;
  // A slice over a new block (whole, uncapped) holding every byte in order.
  BufferSlice Coalesce() const;
  // The little-endian u16 at the start of the chain when the chain holds
  // more than 10 bytes.
  std::optional<uint16_t> PeekUInt16() const;
  void Clear();
  // Drops every slice but keeps a grown ring, so that a chain refilled for
  // every packet does not reallocate its slots each time.
  void ClearKeepingRing();

  uint32_t total_length() const { return total_; }
  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t head() const { return head_; }
  bool empty() const { return count_ == 0; }
  // Slice i from the front, 0 <= i < count().
  // The ring's capacity is a power of two.
  const BufferSlice& slice(uint32_t i) const { return slots()[(head_ + i) & (capacity_ - 1u)]; }

  class const_iterator {
   public:
    const_iterator(const BufferChain* chain, uint32_t i) : chain_(chain), i_(i) {}
    const BufferSlice& operator*() const { return chain_->slice(i_); }
    const BufferSlice* operator->() const { return &chain_->slice(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const BufferChain* chain_;
    uint32_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

 private:
  BufferSlice* slots() { return heap_ != nullptr ? heap_ : inline_; }
  const BufferSlice* slots() const { return heap_ != nullptr ? heap_ : inline_; }
  BufferSlice& front_slot() { return slots()[head_]; }
  void Grow() { GrowTo(heap_ == nullptr ? 8u : capacity_ * 2u); }
  void GrowTo(uint32_t new_capacity);
  // Logs the refusal of a slice beyond kMaxSlices; false.
  bool RefuseFull();
  void CopyFrom(const BufferChain& other);
  void MoveFrom(BufferChain& other);

  uint32_t total_ = 0;
  uint8_t head_ = 0;
  uint8_t count_ = 0;
  uint16_t capacity_ = kInlineSlots;
  BufferSlice inline_[kInlineSlots];
  BufferSlice* heap_ = nullptr;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_BUFFER_H
