// Options of a queue beyond those it is created with.
#ifndef ZP_XPAL_XPAL_QUEUE_OPTIONS_H
#define ZP_XPAL_XPAL_QUEUE_OPTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

// Keeps the queue's tasks from running inside one another: a wait made on
// its thread for another queue's work (a synchronous call, an asynchronous
// result, a reference destroy) blocks the thread instead of running the
// queue's next tasks meanwhile, so that each task ends before the next one
// starts. For a queue whose tasks call application code that calls back into
// the library. A call made from the queue to itself still runs inline. 0, or
// -ENOENT when there is no such queue.
int xpal_mpq_set_no_nested_runs(int qid);

#ifdef __cplusplus
}
#endif

#endif  // ZP_XPAL_XPAL_QUEUE_OPTIONS_H
