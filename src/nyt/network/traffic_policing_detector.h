// Recognises a rate policer between the peers: the path loses packets in
// proportion to how fast it sends while the delivered rate stays flat. Fed
// from acknowledgement processing; once a policer is recognised it stays
// active for a hold time of 1 to 60 minutes, and congestion control
// discounts losses by its loss compensation meanwhile.
#ifndef ZP_NYT_NETWORK_TRAFFIC_POLICING_DETECTOR_H
#define ZP_NYT_NETWORK_TRAFFIC_POLICING_DETECTOR_H

#include <cstdint>
#include <deque>

#include "nyt/base/packet_number.h"

namespace zorva::nyt {

class UnackedPacketMap;

class TrafficPolicingDetector {
 public:
  enum State : uint8_t { kIdle = 0, kDetected = 1, kConfirmed = 2 };

  static constexpr int64_t kMinInterval = 500000;
  static constexpr size_t kSamples = 30;

  struct Sample {
    uint32_t send_kbps = 0;
    uint32_t ack_kbps = 0;
    uint32_t queuing_delay_ms = 0;
    float inverse_delivery = 1;
    float correlation = -2.0f;
    float zero_crossing = -1.0f;
  };

  // `history` is the path's map and outlives the detector.
  explicit TrafficPolicingDetector(UnackedPacketMap& history) : history_(history) {}

  // `acked`: the path's running total of acknowledged bytes; `delay_ms`:
  // smoothed minus minimum RTT. True when a lossy sample was taken (then the
  // path copies the active flag and the loss compensation).
  bool Update(int64_t now, PacketNumber n, uint32_t acked, uint32_t delay_ms);

  bool active() const { return active_; }
  float loss_compensation() const { return loss_compensation_; }
  uint8_t state() const { return state_; }
  int64_t policed_rate() const { return policed_rate_; }
  int64_t detection_time() const { return detection_time_; }
  uint8_t hold_minutes() const { return hold_multiplier_; }
  float latest_loss() const { return latest_loss_; }
  float smoothed_loss() const { return smoothed_loss_; }
  size_t sample_count() const { return samples_.size(); }
  const std::deque<Sample>& samples() const { return samples_; }

 private:
  void SetReferences(int64_t send_time, int64_t now, uint32_t sent, uint32_t acked);
  void Evaluate(int64_t now);
  float Correlation(size_t* lowest, size_t* highest) const;
  void Regression(float base, size_t lowest, size_t highest);
  bool Hold(int64_t now);

  UnackedPacketMap& history_;
  uint32_t ref_sent_ = 0;
  uint32_t ref_acked_ = 0;
  int64_t last_update_ = 0;
  int64_t ref_send_time_ = 0;
  int64_t ref_ack_time_ = 0;
  uint64_t send_rate_ = 0;
  uint64_t ack_rate_ = 0;
  int64_t policed_rate_ = 0;
  int64_t detection_time_ = 0;
  int64_t deactivation_time_ = 0;
  std::deque<Sample> samples_;
  float latest_loss_ = 0;
  float smoothed_loss_ = 0;
  float loss_compensation_ = 0;
  float loss_at_detection_ = 0;
  float policed_estimate_kbps_ = 0;
  float mean_ack_kbps_ = 0;
  int32_t correlated_ = 0;
  int32_t lossy_ = 0;
  int32_t flat_ = 0;
  uint8_t hold_multiplier_ = 1;
  bool active_ = false;
  uint8_t state_ = kIdle;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_TRAFFIC_POLICING_DETECTOR_H
