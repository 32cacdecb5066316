/*
 * Carries calls onto the main queue while tying them to an owner reference. One path blocks the
 * caller on a private asynchronous result until the body has run or the wait ends otherwise.
 * Another posts the body and lets it complete the caller's own result later, and the third
 * completes that result at once without queuing anything.
 */
#include "service/main_queue_calls.h"

#include <memory>
#include <utility>

#include "base/xpal_wrappers.h"

namespace zorva::service {

namespace {

void holdNothing(void*, uintptr_t, uintptr_t*) {}

// A read hold succeeds only while the reference lives.
bool isAlive(xpal_ref_t owner) { return xpal_ref_read_args(owner, holdNothing, 0) == 0; }

}  // namespace

int runOnMainAndWait(xpal_ref_t owner, const char* name, std::function<int()> body, int failure) {
  // Posting to the main queue and then waiting on it from that same queue would deadlock, so the
  // body runs inline there.
  if (xpal_mpq_this() == xpal_mpq_main() && xpal_mpq_main() > 0) return body();
  base::XpalAres ares;
  if (xpal_ref_set_scope(ares.id(), owner) != 0) return failure;
  // Shared with the task, because the wait can end on the owner's death while the task still holds
  // this pointer.
  auto result = std::make_shared<int>(failure);
  const xpal_ref_t id = ares.id();
  const int rc = base::runOnQueue(xpal_mpq_main(), id, name,
                                  [result, body = std::move(body), id](uint64_t, void* robj) {
                                    if (base::isFreeOnly(robj)) return;
                                    *result = body();
                                    xpal_ares_complete(id, 0);
                                  });
  if (rc != 0) return failure;
  int64_t ignored = 0;
  xpal_ares_wait(id, -1, &ignored);
  return *result;
}

int postOnMainWithAres(xpal_ref_t owner, const char* name, int64_t ares,
                       std::function<int()> body) {
  xpal_ref_t ref = owner;
  // With ares 7 the task is queued under 7 and completes it; with 0 it is queued under owner and
  // completes nothing.
  if (ares >= 1) {
    if (xpal_ref_set_scope(ares, owner) != 0) return -1;
    ref = ares;
  }
  const int rc = base::runOnQueue(
      xpal_mpq_main(), ref, name, [body = std::move(body), ares, owner](uint64_t, void* robj) {
        if (base::isFreeOnly(robj)) return;
        // Queued under the caller's result, the task outlives the owner: the
        // owner's death only ends the caller's wait, so its body must not run.
        if (ares > 0 && !isAlive(owner)) return;
        const int result = body();
        if (ares > 0) xpal_ares_complete(ares, result);
      });
  return rc != 0 ? -1 : 0;
}

int refuseWithAres(xpal_ref_t owner, int64_t ares, int result) {
  if (ares < 1) return result;
  if (xpal_ref_set_scope(ares, owner) != 0) return -1;
  xpal_ares_complete(ares, result);
  return result;
}

}  // namespace zorva::service
