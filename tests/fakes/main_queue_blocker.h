// Keeps the main queue busy until release(), so that what is posted to it
// meanwhile stays queued: tests of what happens to queued work use it.
#ifndef ZP_TESTS_FAKES_MAIN_QUEUE_BLOCKER_H
#define ZP_TESTS_FAKES_MAIN_QUEUE_BLOCKER_H

#include <atomic>
#include <memory>
#include <thread>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::fakes {

class MainQueueBlocker {
 public:
  // False when the main queue refused the blocking task.
  bool block() {
    state_->released = false;
    state_->started = false;
    std::shared_ptr<State> state = state_;
    if (base::runOnQueue(xpal_mpq_main(), 0, "block", [state](uint64_t, void*) {
          state->started = true;
          while (!state->released.load()) std::this_thread::yield();
        }) != 0) {
      return false;
    }
    while (!state_->started.load()) std::this_thread::yield();
    return true;
  }
  void release() { state_->released = true; }
  ~MainQueueBlocker() { release(); }

 private:
  struct State {
    std::atomic<bool> released{false};
    std::atomic<bool> started{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zorva::fakes

#endif  // ZP_TESTS_FAKES_MAIN_QUEUE_BLOCKER_H
