// C++ entry of the queue layer for code that already holds its work as a
// closure: the closure moves into the queued task, where the C calls would
// need a heap copy of it passed as an argument.
#ifndef ZP_XPAL_XPAL_CLOSURE_H
#define ZP_XPAL_XPAL_CLOSURE_H

#include <cstdint>
#include <functional>

#include "xpal/xpal.h"

// As xpal_mpq_run without a done queue: 0 when accepted, else a negative
// error (errno set) and the closure is dropped. The closure gets the queued
// time stamp and the run's reference object (XPAL_REF_FREE_ONLY when `ref`
// died first).
int xpal_mpq_run_closure(int qid, xpal_ref_t ref, const char* name,
                         std::function<void(uint64_t, void*)>&& closure);

#endif  // ZP_XPAL_XPAL_CLOSURE_H
