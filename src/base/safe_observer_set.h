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
// Callbacks run while the read lock is held; `add` and `remove` from another
// thread wait until the running callbacks return. A callback may add or
// remove observers of the set it is called from (an application observer
// that unregisters itself, say): such a change is recorded and made when the
// outermost walk of this thread ends, and an observer removed that way is
// not called again by any walk from the moment its `remove` returns. A
// callback may also walk the same set again. Release functions run after the
// lock is released and may use the set.
//
// Owners hold the set through a shared pointer and notify through a local
// copy of it, so that an owner released from inside a callback does not take
// the set away under the running notification.
#ifndef ZP_BASE_SAFE_OBSERVER_SET_H
#define ZP_BASE_SAFE_OBSERVER_SET_H

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"

namespace zorva::rtc {

namespace observer_set_detail {
// The sets the calling thread is walking now, innermost last.
inline thread_local std::vector<const void*> walkingSets;
}  // namespace observer_set_detail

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
  // observers afterwards (inside a walk: once the recorded changes are made).
  int add(T* observer, ReleaseFn release = nullptr) {
    if (observer == nullptr) return count();
    if (walkedByThisThread()) return defer(Change{true, observer, release});
    base::XpalWriteGuard guard(lock_);
    entries_.emplace(observer, release);
    return static_cast<int>(entries_.size());
  }

  // Erases `observer`, or every observer when it is null; an absent observer
  // changes nothing. The release functions of the erased entries run after
  // the lock is released. Returns the number of observers left.
  int remove(T* observer) {
    if (walkedByThisThread()) return defer(Change{false, observer, nullptr});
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
  // ascending addresses when ordered, else unspecified. Observers removed by
  // a callback are skipped from then on; observers added by one are not
  // called in this walk.
  template <typename F>
  void forEach(F&& call, bool firstOnly = false) {
    if (walkedByThisThread()) {
      // The read lock is already ours: taking it again could wait behind a
      // writer that waits for us.
      walk(call, firstOnly);
      return;
    }
    {
      base::XpalReadGuard guard(lock_);
      observer_set_detail::walkingSets.push_back(this);
      struct Pop {
        ~Pop() { observer_set_detail::walkingSets.pop_back(); }
      } pop;
      walk(call, firstOnly);
    }
    if (hasPending_.load(std::memory_order_acquire)) applyPending();
  }

  // forEach over every observer.
  template <typename F>
  void notify(F&& call) {
    forEach(std::forward<F>(call), false);
  }

  int count() {
    if (walkedByThisThread()) {
      std::lock_guard<std::mutex> pendingGuard(pendingMutex_);
      return projectedCountLocked();
    }
    base::XpalReadGuard guard(lock_);
    return static_cast<int>(entries_.size());
  }

 private:
  using Map = std::conditional_t<kOrderedByAddress, std::map<T*, ReleaseFn>,
                                 std::unordered_map<T*, ReleaseFn>>;
  // A change asked for inside a walk; a removal of null removes all.
  struct Change {
    bool add = false;
    T* observer = nullptr;
    ReleaseFn release = nullptr;
  };

  bool walkedByThisThread() const {
    const auto& sets = observer_set_detail::walkingSets;
    return std::find(sets.begin(), sets.end(), static_cast<const void*>(this)) != sets.end();
  }

  // Under the read lock (held by this thread or one of its outer walks).
  template <typename F>
  void walk(F& call, bool firstOnly) {
    for (const auto& entry : entries_) {
      if (hasPending_.load(std::memory_order_acquire) && isWithdrawn(entry.first)) continue;
      call(entry.first);
      if (firstOnly) break;
    }
  }

  bool isWithdrawn(T* observer) {
    std::lock_guard<std::mutex> pendingGuard(pendingMutex_);
    return withdrawAll_ || withdrawn_.count(observer) != 0;
  }

  // The calling thread holds the read lock, so `entries_` stays as it is.
  int defer(const Change& change) {
    std::lock_guard<std::mutex> pendingGuard(pendingMutex_);
    pending_.push_back(change);
    if (!change.add) {
      if (change.observer == nullptr) {
        withdrawAll_ = true;
      } else {
        withdrawn_.insert(change.observer);
      }
    } else if (change.observer != nullptr && !withdrawAll_) {
      withdrawn_.erase(change.observer);  // back in; it still waits for its turn
    }
    hasPending_.store(true, std::memory_order_release);
    return projectedCountLocked();
  }

  // The number of entries once the recorded changes are made.
  int projectedCountLocked() const {
    std::unordered_set<T*> present;
    for (const auto& entry : entries_) present.insert(entry.first);
    for (const Change& change : pending_) {
      if (change.add) {
        present.insert(change.observer);
      } else if (change.observer == nullptr) {
        present.clear();
      } else {
        present.erase(change.observer);
      }
    }
    return static_cast<int>(present.size());
  }

  // Makes the changes recorded inside walks, once no walk holds the lock.
  void applyPending() {
    std::vector<std::pair<T*, ReleaseFn>> released;
    {
      base::XpalWriteGuard guard(lock_);
      std::vector<Change> changes;
      {
        std::lock_guard<std::mutex> pendingGuard(pendingMutex_);
        changes.swap(pending_);
        withdrawn_.clear();
        withdrawAll_ = false;
        hasPending_.store(false, std::memory_order_release);
      }
      for (const Change& change : changes) {
        if (change.add) {
          entries_.emplace(change.observer, change.release);
        } else if (change.observer == nullptr) {
          for (const auto& entry : entries_) released.emplace_back(entry.first, entry.second);
          entries_.clear();
        } else if (auto it = entries_.find(change.observer); it != entries_.end()) {
          released.emplace_back(it->first, it->second);
          entries_.erase(it);
        }
      }
    }
    for (const auto& [o, release] : released) {
      if (release != nullptr) release(o);
    }
  }

  base::XpalRwLock lock_;
  Map entries_;  // guarded by lock_
  std::mutex pendingMutex_;
  std::vector<Change> pending_;       // guarded by pendingMutex_
  std::unordered_set<T*> withdrawn_;  // guarded by pendingMutex_
  bool withdrawAll_ = false;          // guarded by pendingMutex_
  std::atomic<bool> hasPending_{false};
};

}  // namespace zorva::rtc

#endif  // ZP_BASE_SAFE_OBSERVER_SET_H
