// Base of the media-engine modules that need a periodic processing step.
// There is no process thread: each module owns one timer on the xpal main
// queue, and after every step the module itself says how long to wait
// before the next one. A module is idle from construction until
// StartProcess and again after StopProcess.
//
// Threading: StartProcess and WakeUp come from the main queue (or before the
// module is shared); StopProcess from any thread, waiting for a step or task
// running meanwhile; every step and both of the module's
// tasks run on the main queue. The base holds no lock. The main loop must be
// running (xpal_main_get) while a module exists.
#ifndef ZP_WEBRTC_MODULES_UTILITY_PROCESS_MODULE_H
#define ZP_WEBRTC_MODULES_UTILITY_PROCESS_MODULE_H

#include <atomic>
#include <cstdint>

#include "base/xpal_wrappers.h"

namespace webrtc {

class ProcessModule {
 public:
  // Milliseconds until the next Process; 0 or negative when already due.
  virtual int64_t TimeUntilNextProcess() = 0;
  // One processing step.
  virtual void Process() = 0;
  // Starts periodic processing: the first Process comes
  // max(TimeUntilNextProcess, 0) ms after the posted "StartProcess" task
  // runs. Starting again replaces the pending start; there stays one cycle.
  virtual void StartProcess();
  // Stops it: the timer is disarmed and "StartProcess" and "WakeUp" tasks
  // still queued do nothing.
  virtual void StopProcess();
  // Stops processing (the base StopProcess, whatever a module overrides) and
  // kills the timer; no Process runs afterwards. By then the module's own
  // parts are gone: every module class stops processing in its own
  // destructor, so that a step running meanwhile on the main queue finishes
  // before them.
  virtual ~ProcessModule();

  ProcessModule(const ProcessModule&) = delete;
  ProcessModule& operator=(const ProcessModule&) = delete;

  // Makes Process run at the next turn of the main queue. Only while
  // started; stopped, it does nothing.
  void WakeUp();

 protected:
  // Creates the timer, unarmed, on the main queue.
  ProcessModule();

  // The reference under which the module's tasks run; 0 while stopped.
  xpal_ref_t taskRefId() const { return task_ref_ ? task_ref_->refId() : 0; }

 private:
  // One step, then the timer re-armed at max(TimeUntilNextProcess, 1) ms, so
  // a late module never spins at 0 ms.
  void onProcessTimer();
  static void stepUnderHold(void* obj, uintptr_t argc, uintptr_t* argv);
  // Arms the timer at max(wait, 0) ms: only the posted tasks may ask for 0.
  void armFromTask(int64_t wait_ms);

  // Declared first so that it is destroyed last: queued tasks already run
  // free-only when the timer dies.
  zorva::base::XpalTimer process_timer_;
  zorva::base::XpalRefPtr<zorva::base::XpalRefObject> task_ref_;
  // task_ref_'s id for the timer step, which may race a StopProcess made on
  // another thread; 0 while stopped.
  std::atomic<xpal_ref_t> live_ref_{0};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_UTILITY_PROCESS_MODULE_H
