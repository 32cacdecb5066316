// The two ways an engine object's public call reaches the main queue under
// the object's own reference: waiting for the body's result, or posting it
// with the caller's asynchronous result.
//
// Threading: any thread.
#ifndef ZP_SERVICE_MAIN_QUEUE_CALLS_H
#define ZP_SERVICE_MAIN_QUEUE_CALLS_H

#include <cstdint>
#include <functional>

#include "xpal/xpal.h"

namespace zorva::service {

// Runs `body` on the main queue under `owner` (inline when already there)
// and returns its result; `failure` when the wait cannot be bound to
// `owner`, the task cannot be posted, or `owner` dies first.
int runOnMainAndWait(xpal_ref_t owner, const char* name, std::function<int()> body, int failure);

// Posts `body` to the main queue: under `ares` bound to `owner`'s scope when
// `ares` > 0 (then completed with the body's result), else under `owner`.
// -1 when binding or posting fails, else 0.
int postOnMainWithAres(xpal_ref_t owner, const char* name, int64_t ares,
                       std::function<int()> body);

// A call refused after its `ares` was bound to `owner`: `ares` (when > 0)
// gets `result`, which is returned; -1 when the binding fails.
int refuseWithAres(xpal_ref_t owner, int64_t ares, int result);

}  // namespace zorva::service

#endif  // ZP_SERVICE_MAIN_QUEUE_CALLS_H
