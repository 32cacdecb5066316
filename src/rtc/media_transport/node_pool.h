// An allocator for the node-based tables of the receive side (the seen
// tables, held packets, resend schedules and statistics windows). Those
// tables gain and lose one node per packet; this allocator keeps freed
// nodes on a per-thread free list of their size and hands them out again,
// so a warmed-up receive side allocates nothing per packet. Requests for
// more than one object (bucket arrays) go straight to the heap.
//
// The list is bounded: beyond kMaxFreeNodes spare nodes per node type and
// thread, freed nodes return to the heap. Nodes may be freed on another
// thread than the one that made them; they simply join that thread's list.
#ifndef ZP_RTC_MEDIA_TRANSPORT_NODE_POOL_H
#define ZP_RTC_MEDIA_TRANSPORT_NODE_POOL_H

#include <cstddef>
#include <new>

namespace zorva::rtc {

template <typename T>
class NodePoolAllocator {
 public:
  using value_type = T;
  static constexpr size_t kMaxFreeNodes = 16384;

  NodePoolAllocator() noexcept = default;
  template <typename U>
  NodePoolAllocator(const NodePoolAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if constexpr (kPooled) {
      if (n == 1) {
        FreeList& list = freeList();
        if (list.head != nullptr) {
          Spare* spare = list.head;
          list.head = spare->next;
          --list.count;
          return reinterpret_cast<T*>(spare);
        }
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, size_t n) noexcept {
    if constexpr (kPooled) {
      if (n == 1) {
        FreeList& list = freeList();
        if (list.count < kMaxFreeNodes) {
          auto* spare = reinterpret_cast<Spare*>(p);
          spare->next = list.head;
          list.head = spare;
          ++list.count;
          return;
        }
      }
    }
    ::operator delete(p);
  }

  friend bool operator==(const NodePoolAllocator&, const NodePoolAllocator&) { return true; }

 private:
  struct Spare {
    Spare* next;
  };
  // Smaller or over-aligned objects are not worth (or safe for) the list.
  static constexpr bool kPooled = sizeof(T) >= sizeof(Spare) &&
                                  alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  struct FreeList {
    Spare* head = nullptr;
    size_t count = 0;
    ~FreeList() {
      while (head != nullptr) {
        Spare* next = head->next;
        ::operator delete(static_cast<void*>(head));
        head = next;
      }
    }
  };
  static FreeList& freeList() {
    thread_local FreeList list;
    return list;
  }
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_NODE_POOL_H
