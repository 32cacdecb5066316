// Requests the messaging modules sent to the service and still wait an
// answer for: one periodic 500 ms tick drives their resends and timeouts.
//
// A module registers a request under its request id with two callables:
// onRetry sends (and resends) it, onTimeout reports its timeout. When the
// answer arrives the module handles it only while isPending(id) is true, and
// calls clearTimeout(id) first; an answer after the timeout finds the id no
// longer pending. Every registered request ends in exactly one of: cleared
// by its module, stopped (stopAllTimeouts), or onTimeout.
//
// Thread: the main queue only, for every member and both callables. The
// callables may add, clear or stop requests of this tracker and may destroy
// the tracker itself.
#ifndef ZP_PYX_CORE_REQUEST_TRACKER_H
#define ZP_PYX_CORE_REQUEST_TRACKER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace zorva::base {
class XpalTimer;
}

namespace zorva::pyx {

// One tracked request.
struct PendingRequest {
  // Time one attempt may take, ms.
  int32_t attemptTimeoutMs = 0;
  // What is left of the current attempt, ms.
  int32_t remainingMs = 0;
  // Resends still allowed.
  int16_t retriesLeft = 0;
  std::function<void()> onRetry;
  std::function<void()> onTimeout;
  // False once the request timed out, was cleared or stopped.
  bool active = false;
  // Latest end of the whole request on the wall clock, µs since 1970.
  int64_t deadlineUs = 0;

  // Still waiting for its answer. A request stays live until it is answered,
  // stopped or timed out, so it always gets its one outcome, however its
  // timeout and retries were set and however the wall clock moves.
  bool isLive() const { return active; }
};

class PyxRequestTracker {
 public:
  static constexpr int32_t kTickMs = 500;

  // Starts the 500 ms tick on the main queue; call on the main queue.
  PyxRequestTracker();
  // Drops every request without calling anything, then kills the tick.
  ~PyxRequestTracker();
  PyxRequestTracker(const PyxRequestTracker&) = delete;
  PyxRequestTracker& operator=(const PyxRequestTracker&) = delete;

  // Registers `requestId` with `timeoutMs` per attempt and up to `retries`
  // resends. With retries > 0 the tracker makes the first send: onRetry runs
  // once before add returns. With retries 0 it never sends; the caller does.
  // An id that is already tracked keeps its entry (the new callables are not
  // stored), but the new onRetry still runs once when retries > 0.
  void add(uint64_t requestId, int32_t timeoutMs, uint8_t retries, std::function<void()> onRetry,
           std::function<void()> onTimeout);
  // The request gets no further callable; unknown ids are ignored.
  void clearTimeout(uint64_t requestId);
  // Tracked and live.
  bool isPending(uint64_t requestId) const;
  // clearTimeout for every live request.
  void stopAllTimeouts();

  // Entries in the map, including those that ended and wait for the next
  // tick to remove them.
  size_t trackedCountForTest() const { return pending_.size(); }

 private:
  // One step of every request, every 500 ms.
  void tick();

  // Guarded by: main queue.
  std::unordered_map<uint64_t, PendingRequest> pending_;
  std::unique_ptr<base::XpalTimer> timer_;
  // Shared with a running tick, which stops calling out once the tracker is
  // gone.
  std::shared_ptr<bool> alive_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_REQUEST_TRACKER_H
