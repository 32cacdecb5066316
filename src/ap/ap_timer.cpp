#include "ap/ap_timer.h"

#include <utility>

#include "base/xpal_wrappers.h"

namespace zorva::ap {

namespace {

class QueueApTimer : public ApTimer {
 public:
  QueueApTimer(ApTimerCallback callback, uint32_t periodMs, int qid)
      : timer_([cb = std::move(callback)](uint64_t) { cb(); }, periodMs, qid, true) {}

 private:
  base::XpalTimer timer_;
};

}  // namespace

ApTimerFactory makeQueueTimerFactory(int qid) {
  return [qid](ApTimerCallback callback, uint32_t periodMs) -> std::unique_ptr<ApTimer> {
    const int queue = qid > 0 ? qid : xpal_mpq_main();
    if (queue <= 0 || !callback) return nullptr;
    return std::make_unique<QueueApTimer>(std::move(callback), periodMs, queue);
  };
}

}  // namespace zorva::ap
