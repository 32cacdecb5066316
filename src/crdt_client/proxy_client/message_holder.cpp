#include "crdt_client/proxy_client/message_holder.h"

#include <algorithm>
#include <cstdlib>

namespace zorva::crdt_client {

struct DecodeBlock {
  DecodeBlock* previous;
  size_t capacity;  // bytes of data after the header
};

namespace {

constexpr size_t kHolderAlign = alignof(std::max_align_t);
constexpr size_t kHolderBlockHeader = (sizeof(DecodeBlock) + kHolderAlign - 1) & ~(kHolderAlign - 1);

// Lives for one decode: bumps through the holder's inline bytes, then
// through heap blocks chained into the holder.
struct HolderArena {
  DecodeBlock*& chain;
  std::byte* current;      // the block being filled
  size_t capacity;         // its size
  size_t budget;           // bytes the whole decode may take
  size_t first_heap_block;
  size_t total;            // bytes taken so far, inline ones included
  size_t used = 0;         // of the current block

  void* allocate(size_t size) {
    size = std::max((size + kHolderAlign - 1) & ~(kHolderAlign - 1), kHolderAlign);
    if (used + size > capacity) {
      size_t want = std::max(size, chain == nullptr ? first_heap_block : chain->capacity * 2);
      if (total + want > budget) {
        if (total + size > budget) return nullptr;
        want = budget - total;
      }
      auto* block = static_cast<DecodeBlock*>(std::malloc(kHolderBlockHeader + want));
      if (block == nullptr) return nullptr;
      block->previous = chain;
      block->capacity = want;
      chain = block;
      current = reinterpret_cast<std::byte*>(block) + kHolderBlockHeader;
      capacity = want;
      total += want;
      used = 0;
    }
    void* p = current + used;
    used += size;
    return p;
  }

  static void* allocFn(void* self, size_t size) { return static_cast<HolderArena*>(self)->allocate(size); }
  // Everything goes with the holder.
  static void freeFn(void*, void*) {}
};

}  // namespace

MessageHolder::~MessageHolder() { release(); }

void MessageHolder::release() {
  message_ = nullptr;
  while (blocks_ != nullptr) {
    DecodeBlock* previous = blocks_->previous;
    std::free(blocks_);
    blocks_ = previous;
  }
}

bool MessageHolder::decode(const ProtobufCMessageDescriptor& descriptor,
                           std::span<const uint8_t> body) {
  release();
  const size_t budget = body.size() * kDecodeBytesPerBodyByte + kDecodeSlackBytes;
  HolderArena arena{blocks_,  inline_, kInlineBytes, budget + kInlineBytes,
                    std::min(budget, body.size() * 4 + 256), kInlineBytes};
  ProtobufCAllocator allocator{&HolderArena::allocFn, &HolderArena::freeFn, &arena};
  // protobuf-c reads nothing through the pointer of an empty range but wants
  // one all the same.
  static const uint8_t kEmptyBody = 0;
  const uint8_t* data = body.empty() ? &kEmptyBody : body.data();
  message_ = protobuf_c_message_unpack(&descriptor, &allocator, body.size(), data);
  if (message_ == nullptr) release();
  return message_ != nullptr;
}

}  // namespace zorva::crdt_client
