// The counted form in which the service hands out engine objects
// (connections, tracks, device managers, relay services, data channels):
// `T` with an atomic count that starts at 0. The last Release does not delete
// on the releasing thread: the deletion is posted to the main queue as task
// "operator()", because the objects' state belongs to that queue. When the
// task cannot be posted the object is deleted at once, on the caller's
// thread, rather than leaked.
//
// Threading: AddRef, Release and HasOneRef from any thread.
#ifndef ZP_SERVICE_REF_COUNTED_OBJECT_H
#define ZP_SERVICE_REF_COUNTED_OBJECT_H

#include <atomic>
#include <cstddef>
#include <utility>

namespace zorva::service {

// Posts `destroy(object)` to the main queue as task "operator()"; false when
// the task cannot be posted (nothing was queued).
bool postMainQueueDeletion(void* object, void (*destroy)(void* object));
// Returns once every deletion posted so far has run, those it posted in turn
// included. Called where a release must leave nothing of the service behind
// (its last release); returns at once on a queue thread (the main queue
// itself can run the deletions only after its current task). Any thread.
void waitForMainQueueDeletions();
size_t pendingMainQueueDeletionsForTest();

template <typename T>
class RefCountedObject final : public T {
 public:
  template <typename... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  void AddRef() const override { count_.fetch_add(1, std::memory_order_relaxed); }

  bool Release() const override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
    auto* self = const_cast<RefCountedObject*>(this);
    if (!postMainQueueDeletion(self, &destroy)) delete self;
    return false;
  }

  bool HasOneRef() const override { return count_.load(std::memory_order_acquire) == 1; }

 private:
  ~RefCountedObject() override = default;
  static void destroy(void* object) { delete static_cast<RefCountedObject*>(object); }

  mutable std::atomic<int32_t> count_{0};
};

}  // namespace zorva::service

#endif  // ZP_SERVICE_REF_COUNTED_OBJECT_H
