// Room for one object inside its owner, so that the owner and the object
// cost one allocation. Every request is checked against the size at compile
// time, so nothing falls back to the heap; a second request that finds the
// room taken is logged as a failed check and served from the heap.
#ifndef ZP_NYT_STREAM_ONE_BLOCK_ARENA_H
#define ZP_NYT_STREAM_ONE_BLOCK_ARENA_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "nyt/base/logging.h"

namespace zorva::nyt {

// Owns an object built in an arena (destroyed in place) or on the heap
// (destroyed and freed).
template <typename T>
class ArenaOwned {
 public:
  ArenaOwned() = default;
  ArenaOwned(T* object, bool in_arena) : object_(object), in_arena_(in_arena) {}
  ArenaOwned(const ArenaOwned&) = delete;
  ArenaOwned& operator=(const ArenaOwned&) = delete;
  ArenaOwned(ArenaOwned&& other) noexcept : object_(other.object_), in_arena_(other.in_arena_) {
    other.object_ = nullptr;
  }
  ArenaOwned& operator=(ArenaOwned&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      in_arena_ = other.in_arena_;
    }
    return *this;
  }
  template <typename U>
  ArenaOwned(ArenaOwned<U>&& other) noexcept : in_arena_(other.in_arena()) {
    object_ = other.release();
  }
  ~ArenaOwned() { reset(); }

  T* release() { return std::exchange(object_, nullptr); }

  void reset() {
    if (object_ == nullptr) return;
    if (in_arena_) {
      object_->~T();
    } else {
      delete object_;
    }
    object_ = nullptr;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool in_arena() const { return in_arena_; }

 private:
  T* object_ = nullptr;
  bool in_arena_ = false;
};

template <size_t N>
class OneBlockArena {
 public:
  OneBlockArena() = default;
  OneBlockArena(const OneBlockArena&) = delete;
  OneBlockArena& operator=(const OneBlockArena&) = delete;

  template <typename T, typename... Args>
  ArenaOwned<T> New(Args&&... args) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "arena alignment");
    static_assert(sizeof(T) <= N, "the arena is sized for this object");
    const size_t size = (sizeof(T) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (used_ + size <= N) {
      T* object = new (block_ + used_) T(std::forward<Args>(args)...);
      used_ += size;
      return ArenaOwned<T>(object, true);
    }
    NYT_LOG(4) << "Ran out of space in OneBlockArena at " << static_cast<const void*>(this)
               << ", max size was " << N << ", failing request was " << sizeof(T) << ", end of arena was "
               << used_;
    return ArenaOwned<T>(new T(std::forward<Args>(args)...), false);
  }

  size_t used() const { return used_; }

 private:
  alignas(std::max_align_t) unsigned char block_[N];
  size_t used_ = 0;
};

// The arena size that holds one T.
template <typename T>
inline constexpr size_t kArenaSizeFor =
    (sizeof(T) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_ONE_BLOCK_ARENA_H
