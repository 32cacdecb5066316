#include "webrtc/modules/utility/process_module.h"

#include <algorithm>
#include <limits>

namespace webrtc {
namespace {

uint32_t timerInterval(int64_t wait_ms, int64_t floor_ms) {
  return static_cast<uint32_t>(
      std::clamp<int64_t>(wait_ms, floor_ms, std::numeric_limits<int32_t>::max()));
}

}  // namespace

ProcessModule::ProcessModule()
    : process_timer_([this](uint64_t) { onProcessTimer(); }, 0, xpal_mpq_main(), false) {}

ProcessModule::~ProcessModule() {
  ProcessModule::StopProcess();
  task_ref_.reset();
}

void ProcessModule::stepUnderHold(void*, uintptr_t, uintptr_t* argv) {
  auto* self = reinterpret_cast<ProcessModule*>(argv[0]);
  self->Process();
  // A step that stopped the module (an observer it called did) leaves the
  // timer disarmed.
  if (self->live_ref_.load(std::memory_order_acquire) <= 0) return;
  self->process_timer_.reschedule(timerInterval(self->TimeUntilNextProcess(), 1));
}

void ProcessModule::StartProcess() {
  // Replacing the reference turns a "StartProcess" or "WakeUp" still queued
  // under the old one into a free-only run.
  task_ref_.reset(new zorva::base::XpalRefObject());
  live_ref_.store(task_ref_->refId(), std::memory_order_release);
  zorva::base::runOnQueue(xpal_mpq_main(), task_ref_->refId(), "StartProcess",
                          [this](uint64_t, void* robj) {
                            if (zorva::base::isFreeOnly(robj)) return;
                            armFromTask(TimeUntilNextProcess());
                          });
}

void ProcessModule::StopProcess() {
  live_ref_.store(0, std::memory_order_release);
  // Waits for a step or task running on the main queue, so once this
  // returns none touches the module.
  task_ref_.reset();
  process_timer_.cancel();
}

void ProcessModule::WakeUp() {
  if (!task_ref_) return;
  zorva::base::runOnQueue(xpal_mpq_main(), task_ref_->refId(), "WakeUp",
                          [this](uint64_t, void* robj) {
                            if (zorva::base::isFreeOnly(robj)) return;
                            armFromTask(0);
                          });
}

void ProcessModule::armFromTask(int64_t wait_ms) {
  process_timer_.reschedule(timerInterval(wait_ms, 0));
}

void ProcessModule::onProcessTimer() {
  // The step runs holding the live reference: a StopProcess from another
  // thread (a destructor) waits for it instead of racing it.
  const xpal_ref_t ref = live_ref_.load(std::memory_order_acquire);
  if (ref > 0) xpal_ref_read_args(ref, &ProcessModule::stepUnderHold, 1, reinterpret_cast<uintptr_t>(this));
}

}  // namespace webrtc
