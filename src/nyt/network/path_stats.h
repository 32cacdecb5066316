// The statistics record of one path: counters the path bumps as packets go
// and come, the interval rates made from them at each statistics update,
// link figures computed over the unacked packet map, the peer's figures
// from its congestion feedback, and the figures the congestion controllers
// keep here for each other. Read by the ack delay controller, the path
// scheduler, media streams, the congestion controllers and the host (which
// copies it out).
//
// Units: counters are bytes or packets (32-bit, they may wrap); rates are
// bit/s (signed 64-bit) or packets/s; times are µs unless the name says ms.
// Fields are in the record's order; an absent optional is an unknown figure.
#ifndef ZP_NYT_NETWORK_PATH_STATS_H
#define ZP_NYT_NETWORK_PATH_STATS_H

#include <array>
#include <cstdint>
#include <optional>

#include "nyt/base/small_map.h"
#include "nyt/base/units.h"

namespace zorva::nyt {

// One group of link figures from the summary of a value distribution (ms):
// the base is the distribution's minimum, the other figures offsets from it
// clamped to 65535.
struct LinkDelayGroup {
  std::optional<int32_t> first_base;  // base of the first present summary, kept
  std::optional<int32_t> base;
  std::optional<int32_t> mean;        // base + mean offset - first base
  std::optional<uint32_t> max;
  std::optional<uint32_t> p95;
  std::optional<uint32_t> p90;
  std::optional<uint32_t> p80;
  std::optional<uint32_t> count;
};

// Loss-verdict delays: the mean in µs, the rest as above.
struct LossDelayGroup {
  std::optional<int64_t> mean_us;
  std::optional<int32_t> base;
  std::optional<uint32_t> max;
  std::optional<uint32_t> p95;
  std::optional<uint32_t> p90;
  std::optional<uint32_t> p80;
  std::optional<uint32_t> count;
};

struct AckDelayGroup {
  std::optional<int32_t> base;
  std::optional<uint32_t> p95;
  std::optional<uint32_t> p80;
  std::optional<uint32_t> count;
};

// Bytes of one stream in the current interval and its bit rate over the
// last one.
struct StreamTraffic {
  uint32_t bytes = 0;
  int64_t rate = 0;
};

// A jitter figure of the debug chart: present flag and ms.
struct JitterFigure {
  bool present = false;
  int32_t ms = 0;
};

struct PathStats {
  static constexpr uint8_t kNoPathId = 15;
  static constexpr uint16_t kPaddingStream = 0xFFFF;
  // Control frame types counted apart, plus the total in the last slot.
  static constexpr int kControlSlots = 5;
  using ControlCounts = std::array<uint32_t, kControlSlots>;
  using ControlRates = std::array<int64_t, kControlSlots>;

  uint8_t path_id = kNoPathId;
  int64_t creation_time = 0;  // also the start of one-way-delay samples

  // ---- sent ----
  uint32_t stream_bytes_offered = 0;
  uint32_t stream_bytes_sent = 0;
  uint32_t startup_bytes_sent = 0;
  uint32_t bytes_sent = 0;
  uint32_t padding_bytes_sent = 0;
  uint32_t packets_sent = 0;
  uint32_t startup_packets_sent = 0;
  uint32_t retransmittable_packets_sent = 0;
  uint32_t ack_bytes_sent = 0;
  uint32_t fast_path_packets_sent = 0;
  uint32_t retransmittable_bytes_sent = 0;
  uint32_t reinjected_bytes_sent = 0;
  uint32_t overhead_bytes_sent = 0;
  uint32_t bytes_queued = 0;
  uint32_t queued_bytes_sent = 0;
  uint32_t source_stream_bytes_sent = 0;
  uint32_t fec_stream_bytes_sent = 0;
  uint32_t retransmitted_stream_bytes_sent = 0;
  bool stream_sent_counting = true;  // enable_stream_traffic_stats
  // Stream id -> bytes and rate; rated in place at each update.
  SmallMap<StreamTraffic> stream_sent;

  // ---- received ----
  uint32_t bytes_acked = 0;
  uint32_t bytes_received = 0;
  uint32_t padding_bytes_received = 0;
  uint32_t packets_received = 0;
  uint32_t retransmittable_packets_received = 0;
  uint32_t bytes_processed = 0;
  uint32_t packets_processed = 0;
  uint32_t ack_bytes_received = 0;
  uint32_t ack_blocks_received = 0;
  uint32_t retransmittable_bytes_received = 0;
  bool stream_received_counting = true;
  SmallMap<StreamTraffic> stream_received;
  ControlCounts control_bytes_sent{};
  ControlCounts control_bytes_received{};

  // ---- kept by the congestion controllers ----
  uint32_t startup_count = 0;
  uint32_t startup_rounds = 0;
  uint32_t startup_packets_lost = 0;
  uint32_t startup_bytes_lost = 0;
  int64_t startup_total_time = 0;
  int64_t startup_start_time = 0;
  uint32_t loss_event_count = 0;

  // ---- path figures ----
  int64_t smoothed_rtt_ms = 0;  // or the initial RTT before the first sample
  uint32_t max_packet_size = 1000;
  uint32_t max_payload = 978;  // max_packet_size - 22
  int64_t bandwidth_estimate = 0;
  int64_t pacing_rate = 0;
  float policing_loss_compensation = 0;
  bool policing_active = false;
  bool bw_in_limit = false;             // bandwidth limit detector state > 0
  bool bandwidth_limit_suspected = false;  // detector state == 1
  uint32_t queued_bytes = 0;            // bytes the connection holds for this path
  int64_t predicted_transit_time = 0;   // smoothed
  int64_t transit_time_update_time = 0;

  // ---- interval rates, bit/s ----
  int64_t received_bitrate = 0;
  int64_t processed_bitrate = 0;
  int64_t retransmittable_received_bitrate = 0;
  int64_t ack_received_bitrate = 0;
  int64_t padding_received_bitrate = 0;
  int64_t acked_bitrate = 0;
  int64_t sent_bitrate = 0;
  int64_t retransmittable_sent_bitrate = 0;
  int64_t ack_sent_bitrate = 0;
  int64_t padding_sent_bitrate = 0;
  int64_t reinjected_sent_bitrate = 0;
  int64_t overhead_sent_bitrate = 0;
  int64_t source_stream_bitrate = 0;
  int64_t fec_stream_bitrate = 0;
  int64_t retransmitted_stream_bitrate = 0;
  int64_t smoothed_source_stream_bitrate = 0;
  int64_t smoothed_fec_stream_bitrate = 0;
  int64_t smoothed_retransmitted_stream_bitrate = 0;
  int64_t stream_offered_bitrate = 0;
  int64_t stream_sent_bitrate = 0;
  int64_t queued_bitrate = 0;
  int64_t queued_sent_bitrate = 0;
  ControlRates control_sent_bitrate{};
  ControlRates control_received_bitrate{};
  // Packets per second.
  uint32_t received_pps = 0;
  uint32_t processed_pps = 0;
  uint32_t sent_pps = 0;
  uint32_t startup_sent_pps = 0;
  uint32_t retransmittable_received_pps = 0;
  uint32_t retransmittable_sent_pps = 0;
  uint32_t fast_path_sent_pps = 0;
  uint32_t ack_blocks_received_pps = 0;

  // ---- link statistics over the unacked packet map ----
  uint64_t link_packets = 0;  // settled packets counted by the last walk
  int64_t link_span = -1;     // µs the walk covered; -1 before the first
  bool period_loss_valid = false;
  float loss_rate = 0;        // smoothed link loss fraction
  uint8_t loss_class = 1;     // 0 undecided, 1 congestion loss, 2 random loss
  uint8_t loss_class_2 = 1;
  bool link_figure_present = false;
  float period_loss_rate = 0;
  int64_t statistics_time = 0;  // time of the last link statistics
  std::optional<float> link_loss_ratio;
  std::optional<float> link_burst_ratio;
  uint32_t link_lost = 0;
  uint32_t link_spurious = 0;
  uint32_t link_oversized_lost = 0;
  uint32_t burst_length_most_frequent = 0;
  uint32_t burst_count_most_frequent = 0;
  uint32_t burst_length_longest = 0;
  std::optional<int64_t> min_adjusted_rtt_ms;
  LinkDelayGroup rtt_delays;
  LinkDelayGroup forward_delays;
  LossDelayGroup loss_delays;
  int32_t loss_differentiation_figure = 0;  // jitter divergence, signed
  std::optional<uint8_t> abnormal_network_state;
  LinkDelayGroup reverse_delays;
  AckDelayGroup ack_delays;
  int64_t peer_ack_delay_ms = 0;  // measured from the ack and RTT groups
  int64_t combined_delay_max_ms = 0;
  int64_t combined_delay_smoothed_ms = 0;
  int64_t forward_p95_smoothed_ms = 0;

  // ---- the peer's figures from its last congestion feedback ----
  SmallMap<int64_t> peer_stream_rates;  // stream id -> bit/s
  std::optional<int64_t> peer_bandwidth;
  std::optional<int64_t> peer_send_rate;
  std::optional<int64_t> peer_padding_rate;
  std::optional<uint32_t> largest_received_packet_size;
  std::optional<uint32_t> largest_received_payload;  // size - 22
  std::optional<float> peer_loss_rate;
  std::optional<uint32_t> peer_jitter;    // ms
  std::optional<uint32_t> peer_queue_ms;  // kept when the feedback times out

  // ---- reordering ----
  float recent_reorder_ratio = 0;
  uint32_t reorder_count = 0;
  TimeDelta max_reorder_delay;

  // ---- kept by the congestion controllers and block-coding writers ----
  int32_t max_ack_jitter = 0;
  int64_t fec_off_figure = 5000000;
  bool jitter_flag = false;
  int32_t jitter_level = 0;
  int32_t jitter_baseline = 0;
  float jitter_loss_rate = 0;
  bool gain_cycle_limit = false;
  Bandwidth target_rate_source;
  Bandwidth target_rate_offset;
  int32_t network_state = 0;
  bool early_congestion_suppression = false;
  int32_t early_congestion_suppression_count = 0;
  uint32_t congestion_counter = 0;
  int64_t growth_cap_gate = 0;
  std::optional<uint8_t> bandwidth_hold_state;
  Bandwidth send_rate;  // 0: no rate
  TimeDelta peer_quiescence_duration;
  TimeDelta app_quiescence_duration;
  JitterFigure uplink_jitter;
  JitterFigure downlink_jitter;
  float recent_loss_rate = 0;
  bool recent_loss_valid = false;
  std::optional<uint32_t> delay_spread_ms;
  int64_t delay_reference_us = 0;
  int64_t queue_delay_a_us = 0;
  int64_t queue_delay_b_us = 0;
  uint8_t fec_mode = 0;
  bool fec_hold_a = false;
  bool fec_hold_b = false;
  // Delay prediction inputs: a fixed send interval (ms) when the path has
  // one, and whether a repeat counts the first send (1) or not.
  std::optional<uint32_t> fixed_send_interval_ms;
  uint8_t repeat_mode = 0;

  Bandwidth probed_bandwidth;  // the probe bandwidth estimator's figure
  int64_t time_since_last_send = 0;
  int64_t time_since_last_receive = 0;
  uint32_t trendline_figure = 0;
  uint32_t cc_type = 2;  // the current send algorithm's type
};

// The record `GetStats` returns for a path without statistics: built once
// with the defaults above, never changed.
const PathStats& EmptyPathStats();

class BandwidthLimitDetector;
class RttStats;

// The predicted transit time of the bytes queued for the path, at every
// congestion event and statistics update. Stores the estimate and pacing
// rate in `stats`, smooths the transit time and, when a detector is given
// and the link figures it needs exist, feeds it and publishes its state.
void UpdatePredictedTransitTime(PathStats& stats, int64_t now, int64_t bandwidth_estimate, int64_t pacing_rate,
                                BandwidthLimitDetector* detector, bool in_slow_start, const RttStats& rtt);

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PATH_STATS_H
