// The small mechanisms a path runs from its periodic work and its packet
// processing: interval rates of its statistics, the keep-alive and remote
// timeout watchdog (with low power mode), the congestion feedback schedule
// and the peer feedback timeout, the ack-gap detector and the bandwidth
// limit detector. Each takes its inputs through small calls and the time;
// none reads a clock. All belong to the path's thread.
#ifndef ZP_NYT_NETWORK_PATH_WATCHDOGS_H
#define ZP_NYT_NETWORK_PATH_WATCHDOGS_H

#include <cstdint>
#include <functional>

#include "nyt/protocol/congestion_feedback_frame.h"

namespace zorva::nyt {

struct PathStats;
class RttStats;
class CongestionFeedbackScheduler;

// Turns the counters of `current` into rates over `interval` µs (the
// difference to `previous` taken modulo 2^32, as counters wrap); the keyed
// per-stream maps are rated in place. An interval of 0 or less gives bit
// rates of 0 and one under 1 ms packet rates of 0. When `feedback` reports
// the peer's feedback as timed out at `now`, the peer's figures are
// cleared. The caller copies `current` into `previous` afterwards.
void UpdateRates(PathStats& current, const PathStats& previous, int64_t interval, int64_t now = 0,
                 const CongestionFeedbackScheduler* feedback = nullptr);

// Clears what the peer's last congestion feedback left in `stats`, except
// its queue time.
void ResetPeerFeedback(PathStats& stats, int64_t now);

// The figures of `stats` that a congestion feedback frame reports.
FeedbackSource FeedbackSourceOf(const PathStats& stats);

// A counter of events per fixed window: at most `allowed` per `interval`.
class FixedWindowCounter {
 public:
  FixedWindowCounter(int64_t interval, uint32_t allowed)
      : interval_(interval), allowed_(allowed), remaining_(allowed) {}
  // A window that ended before `now` restarts at `now` full; then takes `n`
  // when that many remain.
  bool TryTake(int64_t now, uint32_t n);

  int64_t window_start() const { return window_start_; }
  int64_t interval() const { return interval_; }
  uint32_t remaining() const { return remaining_; }

 private:
  int64_t window_start_ = 0;
  int64_t interval_;
  uint32_t allowed_;
  uint32_t remaining_;
};

class KeepAliveChecker {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnRemoteTimeout() = 0;
    // `elapsed`: how long nothing was sent.
    virtual void SendPing(int64_t now, int64_t extension, int64_t elapsed) = 0;
    virtual void ExitLowPowerMode(int64_t now, bool by_activity) = 0;
  };

  static constexpr int64_t kIdleLimit = 1000000;

  // `delegate` outlives the checker.
  KeepAliveChecker(Delegate* delegate, int64_t creation_time);

  // 0 or the largest value switch a watchdog off.
  void set_remote_timeout(int64_t timeout) { remote_timeout_ = timeout; }
  void set_ping_interval(int64_t interval) { ping_interval_ = interval; }
  // Every packet received on the path.
  void OnPacketReceived(int64_t now) { last_receive_time_ = now; }

  // Pings when nothing was sent for longer than the ping interval; reports a
  // remote timeout when nothing arrived for the remote timeout, postponed by
  // `extension` while activity was sent within `extension`.
  void Check(int64_t now, int64_t extension);
  // `activity`: a packet with stream frames other than the 7 padding bytes.
  void OnPacketSent(int64_t now, bool activity);
  // True once when the path should enter low power mode.
  bool CheckIdle(int64_t now);

  bool low_power() const { return low_power_; }
  int64_t last_send_time() const { return last_send_time_; }
  int64_t last_receive_time() const { return last_receive_time_; }

 private:
  static bool IsSet(int64_t v) { return v != 0 && v != INT64_MAX; }

  Delegate* delegate_;
  int64_t remote_timeout_ = 7000000;
  int64_t ping_interval_ = 3000000;
  int64_t last_receive_time_;
  int64_t last_send_time_;
  int64_t last_activity_time_;
  FixedWindowCounter activity_window_{1000000, 5};
  bool low_power_ = false;
};

class CongestionFeedbackScheduler {
 public:
  using Sink = std::function<void(int64_t now, CongestionFeedbackFrame frame)>;

  // `source` is the path's live record and outlives the scheduler; it may be
  // null (then nothing is sent).
  CongestionFeedbackScheduler(const PathStats* source, Sink sink, int64_t creation_time);

  void set_interval(int64_t interval) { interval_ = interval; }
  void set_enabled(bool on) { enabled_ = on; }

  void OnTimer(int64_t now);
  bool IsPeerFeedbackTimedOut(int64_t now) const;
  // Sends the newest feedback again when it was lost within 500 ms.
  void OnFeedbackFrameLost(int64_t now, const CongestionFeedbackFrame& frame);
  // True when the frame is newer than every one before: only then is it
  // applied to the statistics.
  bool OnFeedbackReceived(int64_t now, const CongestionFeedbackFrame& frame);
  uint32_t FrameSize() const;

  int64_t interval() const { return interval_; }
  int64_t last_send_time() const { return last_send_time_; }
  int64_t last_receive_time() const { return last_receive_time_; }

 private:
  const PathStats* source_;
  Sink sink_;
  int64_t base_time_;
  int64_t last_send_time_;
  int64_t last_receive_time_;
  int64_t interval_ = 200000;
  uint32_t largest_received_elapsed_ = 0;
  uint32_t last_sent_elapsed_ = 0;
  bool enabled_ = true;
};

// Recognises a stall of acknowledgements followed by a burst.
class AckGapDetector {
 public:
  enum State : uint8_t { kNone = 0, kSuspected = 1, kConfirmed = 2 };

  void set_enabled(bool on) { enabled_ = on; }
  // `rtt_excess`: latest RTT - smoothed RTT.
  void OnAck(int64_t now, uint32_t bytes_in_flight, uint32_t congestion_window, int64_t rtt_excess);

  uint8_t state() const { return state_; }
  int64_t smoothed_gap() const { return smoothed_gap_; }
  float average_acks() const { return average_acks_; }

 private:
  bool enabled_ = true;
  uint8_t state_ = kNone;
  int64_t last_ack_time_ = 0;
  int64_t smoothed_gap_ = -1;
  int64_t window_start_ = 0;
  int64_t detection_time_ = 0;
  uint32_t window_acks_ = 0;
  float average_acks_ = -1.0f;
};

// Recognises queued data held back by the available bandwidth.
class BandwidthLimitDetector {
 public:
  enum State : uint32_t { kNone = 0, kSuspected = 1, kConfirmed = 2 };

  void set_enabled(bool on) { enabled_ = on; }
  // The path's bandwidth limit; the largest value: none.
  void set_bandwidth_bound(int64_t bound) { bandwidth_bound_ = bound; }
  void Update(int64_t now, int64_t bandwidth_estimate, bool in_slow_start, const PathStats& stats,
              const RttStats& rtt);

  uint32_t state() const { return state_; }

 private:
  bool enabled_ = true;
  int64_t bandwidth_bound_ = INT64_MAX;
  int64_t detection_time_ = 0;
  uint32_t state_ = kNone;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PATH_WATCHDOGS_H
