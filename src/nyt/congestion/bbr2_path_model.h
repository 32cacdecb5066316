// The measurement half of the second-generation model-based sender: the
// round counter, a two-slot maximum bandwidth filter, the minimum RTT, and
// the lower and upper bounds on bandwidth and inflight that its modes adapt
// from loss. It owns the sender's bandwidth sampler and turns each
// acknowledgement event into a Bbr2AckEvent.
//
// Units: bytes are u32, times and durations int64 µs, rates Bandwidth.
// Runs on the thread that drives its path.
#ifndef ZP_NYT_CONGESTION_BBR2_PATH_MODEL_H
#define ZP_NYT_CONGESTION_BBR2_PATH_MODEL_H

#include <cstdint>
#include <limits>
#include <span>

#include "nyt/congestion/bandwidth_sampler.h"
#include "nyt/congestion/send_algorithm.h"

namespace zorva::nyt {

// The parameters shared by the sender, its modes and the model. The float
// constants are single precision on purpose: the thresholds are compared
// with the products they give.
struct Bbr2Settings {
  float startup_gain = 2.885f;
  float growth_threshold = 1.25f;
  uint64_t growth_stall_rounds = 3;
  uint64_t startup_loss_events = 0;
  float drain_window_gain = 2.885f;
  float drain_rate_gain = 0.34662044f;
  uint64_t probe_random_rounds = 2;
  int32_t probe_max_rounds = 63;
  float reno_rounds_gain = 1.0f;
  int64_t probe_wait_base = 2000000;    // µs
  int64_t probe_wait_random = 1000000;  // µs
  float probe_up_queue_gain = 1.25f;
  float probe_up_gain = 1.25f;
  float probe_down_gain = 0.75f;
  float cruise_gain = 1.0f;
  float probe_bw_window_gain = 2.0f;
  float probe_rtt_bdp_fraction = 0.5f;
  int64_t min_rtt_lifetime = 10000000;  // µs
  int64_t probe_rtt_hold = 200000;      // µs
  uint64_t ack_aggregation_rounds = 10;
  float headroom_fraction = 0.15f;
  float loss_threshold = 0.02f;
  uint32_t min_congestion_window = 5840;
  uint32_t max_congestion_window = kMaxCongestionWindowPackets * kSegmentSize;
};

// What one acknowledgement event did to the model.
struct Bbr2AckEvent {
  int64_t event_time = 0;
  uint32_t prior_cwnd = 0;
  uint32_t bytes_in_flight = 0;  // after the event
  uint32_t bytes_acked = 0;
  uint32_t bytes_lost = 0;
  bool round_ended = false;
  bool last_sample_is_app_limited = false;
  bool probing = false;  // set by the sender before the model runs
  Bandwidth max_sampled_bw;
  int64_t min_sampled_rtt = std::numeric_limits<int64_t>::max();
  PacketNumber last_acked_pkn;
  BandwidthSample last_sample;
  // Bytes acknowledged between the send and the ack of the last sample.
  uint32_t last_sample_inflight = 0;
  PacketNumber last_lost_pkn;
  SendState last_lost_send_state;

  // The send state of the event's largest packet, acknowledged or lost.
  const SendState& LargestSendState() const;
};

class Bbr2PathModel {
 public:
  static constexpr uint32_t kUnsetInflight = std::numeric_limits<uint32_t>::max();

  Bbr2PathModel(const Bbr2Settings& params, int64_t min_rtt, int64_t min_rtt_timestamp, float cwnd_gain,
                float pacing_gain);

  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                    bool has_retransmittable_data);
  void BeginAckEvent(int64_t event_time, std::span<const AckedPacket> acked, std::span<const LostPacket> lost,
                     Bbr2AckEvent& event);
  // least_unacked uninitialised: the sampler keeps its snapshots.
  void EndAckEvent(PacketNumber least_unacked, const Bbr2AckEvent& event);

  bool ReplaceExpiredMinRtt(const Bbr2AckEvent& event);
  bool IsInflightTooHigh(const Bbr2AckEvent& event) const;
  bool WasCwndLimited(const Bbr2AckEvent& event) const;
  void StartNewRound();
  void AdvanceMaxBwFilter();

  Bandwidth MaxBandwidth() const;
  // min(bandwidth_lo, MaxBandwidth()).
  Bandwidth BandwidthEstimate() const;
  // bw / 8 x min_rtt, saturating to the u32 byte range.
  uint32_t BDP(Bandwidth bandwidth) const;
  uint32_t inflight_with_headroom() const;
  uint32_t BytesInFlight() const;

  Bbr2Settings& params() { return params_; }
  const Bbr2Settings& params() const { return params_; }
  BandwidthSampler& sampler() { return sampler_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  uint64_t round_trip_count() const { return round_trip_count_; }
  PacketNumber last_sent_pkn() const { return last_sent_pkn_; }
  int64_t min_rtt() const { return min_rtt_; }
  int64_t min_rtt_timestamp() const { return min_rtt_timestamp_; }
  uint32_t bytes_lost_in_round() const { return bytes_lost_in_round_; }
  Bandwidth bandwidth_latest() const { return bandwidth_latest_; }
  Bandwidth bandwidth_lo() const { return bandwidth_lo_; }
  uint32_t inflight_latest() const { return inflight_latest_; }
  uint32_t inflight_lo() const { return inflight_lo_; }
  uint32_t inflight_hi() const { return inflight_hi_; }
  float cwnd_gain() const { return cwnd_gain_; }
  float pacing_gain() const { return pacing_gain_; }

  void set_inflight_hi(uint32_t v) { inflight_hi_ = v; }
  void set_cwnd_gain(float g) { cwnd_gain_ = g; }
  void set_pacing_gain(float g) { pacing_gain_ = g; }
  void clear_bandwidth_lo() { bandwidth_lo_ = Bandwidth::Infinite(); }
  void clear_inflight_lo() { inflight_lo_ = kUnsetInflight; }

 private:
  bool OnRoundAcked(PacketNumber last_acked);
  void ShrinkLowBounds(const Bbr2AckEvent& event);

  Bbr2Settings params_;
  uint64_t round_trip_count_ = 0;
  PacketNumber last_sent_pkn_;
  PacketNumber round_end_packet_;
  BandwidthSampler sampler_;
  // [0] previous, [1] current slot, bit/s.
  int64_t max_bw_filter_[2] = {0, 0};
  int64_t min_rtt_;
  int64_t min_rtt_timestamp_;
  uint32_t bytes_lost_in_round_ = 0;
  Bandwidth bandwidth_latest_;
  Bandwidth bandwidth_lo_ = Bandwidth::Infinite();
  uint32_t inflight_latest_ = 0;
  uint32_t inflight_lo_ = kUnsetInflight;
  uint32_t inflight_hi_ = kUnsetInflight;
  float cwnd_gain_;
  float pacing_gain_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_BBR2_PATH_MODEL_H
