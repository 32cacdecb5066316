// The media engine's round-trip-time interfaces: where RTP/RTCP modules
// report what they measure, and what modules that adapt to the round-trip
// time implement.
#ifndef ZP_WEBRTC_CALL_RTT_STATS_H
#define ZP_WEBRTC_CALL_RTT_STATS_H

#include <cstdint>

namespace webrtc {

class RttStats {
 public:
  virtual ~RttStats() = default;
  // One measured round-trip time in ms. Any thread.
  virtual void OnRttUpdate(int64_t rtt_ms) = 0;
  // The smoothed round-trip time in ms, -1 while none is known. Any thread.
  virtual int64_t LastAverageRtt() const = 0;
};

class RttStatsObserver {
 public:
  // The smoothed and the largest recent round-trip time in ms. Called on the
  // xpal main queue.
  virtual void OnRttStatsUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) = 0;

 protected:
  ~RttStatsObserver() = default;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_RTT_STATS_H
