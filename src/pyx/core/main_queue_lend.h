// Runs a synchronous API body on the main queue, borrowing the queue when it
// is idle: the caller's thread runs the body in its place (see
// xpal_mpq_run_inline_if_idle), which saves the hand-off to the queue's
// thread and the wake-up back. For bodies that never wait.
#ifndef ZP_PYX_CORE_MAIN_QUEUE_LEND_H
#define ZP_PYX_CORE_MAIN_QUEUE_LEND_H

#include <functional>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::pyx {

// 1 when the body ran in the caller's thread (its result in `result`), 0
// when it did not run because `owner` died first, -1 when the queue was not
// idle (nothing ran: post it as usual).
inline int runOnIdleMainQueue(const base::XpalRefObject* owner, const std::function<int()>& body,
                              int& result) {
  struct Call {
    const std::function<int()>* body;
    int result = 0;
    bool ran = false;
  } call{&body};
  const auto run = [](void* robj, void* arg) {
    auto* c = static_cast<Call*>(arg);
    if (base::isFreeOnly(robj)) return;
    c->ran = true;
    c->result = (*c->body)();
  };
  const int lent =
      xpal_mpq_run_inline_if_idle(xpal_mpq_main(), owner ? owner->refId() : 0, run, &call);
  if (lent != 1) return -1;
  if (!call.ran) return 0;
  result = call.result;
  return 1;
}

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_MAIN_QUEUE_LEND_H
