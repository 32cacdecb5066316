// A thread-safe set of observer pointers with optional release functions,
// for any observer type. The engine's public objects keep the application's
// observers in one (connection observers, extension observers, service
// observers); the audio tracks, senders and media nodes keep theirs in one
// too (the nodes ask for address order).
//
// The set does not own its observers: the only thing it ever calls on an
// entry it drops is the entry's release function, if one was given.
//
// Threading: every operation may be called on any thread. `add` and `remove`
// take the write lock, `notify`/`forEach` and `count` the read lock.
// Callbacks run while the read lock is held, so a callback must not add or
// remove observers of the same set (it would wait for itself). Release
// functions run after the lock is released and may use the set.
//
// Owners hold the set through a shared pointer and notify through a local
// copy of it, so that an owner released from inside a callback does not take
// the set away under the running notification.
#ifndef ZP_BASE_SAFE_OBSERVER_SET_H
#define ZP_BASE_SAFE_OBSERVER_SET_H

#include <map>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/xpal_wrappers.h"

namespace zorva::rtc {

template <typename T, bool kOrderedByAddress = false>
class SafeObserverSet {
 public:
  // Called with the observer when its entry is dropped; may be null.
  using ReleaseFn = void (*)(T* observer);

  SafeObserverSet() = default;
  // Drops every entry as remove(nullptr) does, release functions included.
  ~SafeObserverSet() { remove(nullptr); }
  SafeObserverSet(const SafeObserverSet&) = delete;
  SafeObserverSet& operator=(const SafeObserverSet&) = delete;

  // Inserts `observer` unless it is present (it then keeps its first release
  // function). A null observer changes nothing. Returns the number of
  // observers afterwards.
  int add(T* observer, ReleaseFn release = nullptr) {
    if (observer == nullptr) return count();
    base::XpalWriteGuard guard(lock_);
    entries_.emplace(observer, release);
    return static_cast<int>(entries_.size());
  }

  // Erases `observer`, or every observer when it is null; an absent observer
  // changes nothing. The release functions of the erased entries run after
  // the lock is released. Returns the number of observers left.
  int remove(T* observer) {
    Map removed;
    int left = 0;
    {
      base::XpalWriteGuard guard(lock_);
      if (observer == nullptr) {
        removed.swap(entries_);
      } else {
        auto it = entries_.find(observer);
        if (it != entries_.end()) {
          removed.emplace(it->first, it->second);
          entries_.erase(it);
        }
      }
      left = static_cast<int>(entries_.size());
    }
    for (const auto& [o, release] : removed) {
      if (release != nullptr) release(o);
    }
    return left;
  }

  // Calls `call(observer)` once per observer, or for the first one only when
  // `firstOnly` is set, synchronously, under the read lock. Iteration order:
  // ascending addresses when ordered, else unspecified.
  template <typename F>
  void forEach(F&& call, bool firstOnly = false) {
    base::XpalReadGuard guard(lock_);
    for (const auto& entry : entries_) {
      call(entry.first);
      if (firstOnly) break;
    }
  }

  // forEach over every observer.
  template <typename F>
  void notify(F&& call) {
    forEach(std::forward<F>(call), false);
  }

  int count() {
    base::XpalReadGuard guard(lock_);
    return static_cast<int>(entries_.size());
  }

 private:
  using Map = std::conditional_t<kOrderedByAddress, std::map<T*, ReleaseFn>,
                                 std::unordered_map<T*, ReleaseFn>>;

  base::XpalRwLock lock_;
  Map entries_;  // guarded by lock_
};

}  // namespace zorva::rtc

#endif  // ZP_BASE_SAFE_OBSERVER_SET_H
