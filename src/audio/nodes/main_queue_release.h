// The release step shared by counted audio filters whose last reference
// may drop on an audio thread: the object is deleted on the main queue,
// where its owners walk it, or at once when nothing can be posted there.
#ifndef ZP_AUDIO_NODES_MAIN_QUEUE_RELEASE_H
#define ZP_AUDIO_NODES_MAIN_QUEUE_RELEASE_H

#include <atomic>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::audio {

// Drops one reference; answers false when it was the last (the object is
// then gone or queued for deletion under the task name "operator()").
template <class T>
bool releaseOnMainQueue(std::atomic<int>& refs, const T* object) {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  auto* self = const_cast<T*>(object);
  const int main = xpal_mpq_main();
  if (main <= 0 || base::runOnQueue(main, 0, "operator()", [self](uint64_t, void*) { delete self; }) < 0) {
    delete self;
  }
  return false;
}

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_MAIN_QUEUE_RELEASE_H
