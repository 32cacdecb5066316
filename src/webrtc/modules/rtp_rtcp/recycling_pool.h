// A bounded store of spare objects for the per-frame and per-packet records
// of the send path, so that a steady stream allocates nothing once warm.
// Objects are taken on one thread and given back on another (the encoder's
// thread and the main queue), so the store sits behind a lock; it is held
// only to push or pop a pointer. The lock spins rather than sleeps: a sender
// and the queue that recycles its records meet on it at every packet, and a
// sleeping lock there cost each side a futex wake-up per collision (measured:
// a fifth of both threads' time), where the holder is always a few
// instructions from letting go.
//
// The pool never makes objects: Take() answers null when it has none and the
// caller makes one; Give() keeps an object while fewer than `max_spare` are
// kept and deletes it otherwise. Whoever gives an object back resets it first
// or on the next Take; the pool does not look inside.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RECYCLING_POOL_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RECYCLING_POOL_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace webrtc {

// A lock for critical sections of a few instructions. A holder descheduled
// inside one is waited for by yielding after a short spin.
class SpareLock {
 public:
  void lock() {
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      int spins = 0;
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
          spins = 0;
        }
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

template <typename T>
class RecyclingPool {
 public:
  // Room for `max_spare` pointers is reserved now: no later call allocates.
  explicit RecyclingPool(size_t max_spare) : max_spare_(max_spare) { spare_.reserve(max_spare); }
  ~RecyclingPool() {
    for (T* obj : spare_) delete obj;
  }
  RecyclingPool(const RecyclingPool&) = delete;
  RecyclingPool& operator=(const RecyclingPool&) = delete;

  // The most recently given spare (warm in the cache), or null when none.
  std::unique_ptr<T> Take() {
    std::lock_guard<SpareLock> lock(mu_);
    if (spare_.empty()) return nullptr;
    T* obj = spare_.back();
    spare_.pop_back();
    return std::unique_ptr<T>(obj);
  }

  // Keeps `obj` when there is room, else deletes it (outside the lock).
  void Give(std::unique_ptr<T> obj) {
    if (!obj) return;
    {
      std::lock_guard<SpareLock> lock(mu_);
      if (spare_.size() < max_spare_) {
        spare_.push_back(obj.release());
        return;
      }
    }
  }

  size_t SpareCount() const {
    std::lock_guard<SpareLock> lock(mu_);
    return spare_.size();
  }
  size_t max_spare() const { return max_spare_; }

 private:
  const size_t max_spare_;
  mutable SpareLock mu_;
  std::vector<T*> spare_;  // guarded by mu_; capacity max_spare_
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RECYCLING_POOL_H
