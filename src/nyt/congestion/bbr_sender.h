// Congestion-control type 2: the model-based sender every path starts
// with. It keeps a windowed maximum of delivery-rate samples and the
// minimum RTT, paces at a gain times that bandwidth and bounds the data in
// flight by a gain times their product, cycling STARTUP, DRAIN, PROBE_BW
// and PROBE_RTT. Around that core: random loss counted as delivery, a
// startup exit on an RTT burst, early congestion and delay-level
// detectors, window compensation for jitter and reordering, the
// traffic-shaping estimate and the bandwidth limiter, the application's
// source limits and its smoothed target rate.
//
// Runs on the thread that drives its path; owns no clock or socket.
#ifndef ZP_NYT_CONGESTION_BBR_SENDER_H
#define ZP_NYT_CONGESTION_BBR_SENDER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyt/congestion/bandwidth_sampler.h"
#include "nyt/congestion/bbr_bandwidth_limiter.h"
#include "nyt/congestion/bbr_detectors.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/traffic_shaping_detector.h"
#include "nyt/congestion/windowed_filter.h"

namespace zorva::nyt {

struct PathStats;

class BbrSender final : public SendAlgorithm {
 public:
  enum Mode : int32_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
  enum RecoveryState : int32_t { NO_RECOVERY = 0, CONSERVING = 1, GROWING = 2 };

  static constexpr float kHighGain = 2.885f;
  static constexpr float kDrainGain = 0.34662044f;
  static constexpr uint32_t kDefaultMinWindow = 5840;
  static constexpr uint32_t kSmallMinWindow = 2920;
  static constexpr int64_t kMinRttExpiry = 10000000;   // µs
  static constexpr int64_t kProbeRttTime = 200000;     // µs
  static constexpr uint32_t kProbeRttMargin = 1452;    // bytes
  // Loss that the path calls random is counted as delivery, which blinds
  // the growth test of STARTUP and inflates the estimate. A period losing
  // at least the limiter's ceiling is not random loss, whatever its class;
  // and a STARTUP round with this many loss events losing more than this
  // share of its bytes has filled the pipe.
  static constexpr uint32_t kStartupFullLossEvents = 6;
  static constexpr uint32_t kStartupLossDivisor = 50;  // 2 %
  // Two flows each keeping twice its share of the pipe in flight overflow
  // a shallow queue in every gain cycle. In PROBE_BW a congestion loss of
  // more than kCeilingLossShare of what was in flight when the lost packet
  // left, or, while losses count as delivery, a round losing more than the
  // limiter's random-loss ceiling of what is in flight, bounds the data in
  // flight there (not below kCeilingBeta of the BDP). Outside the probing
  // phase the window keeps kCeilingHeadroom of that ceiling free for other
  // flows. A flow held at what the ceiling allows raises it in rounds
  // without any loss: while probing by a slope that doubles each round,
  // between probes by one segment a round.
  static constexpr float kCeilingLossShare = 0.02f;
  static constexpr float kCeilingBeta = 0.7f;
  static constexpr float kCeilingHeadroom = 0.15f;
  static constexpr uint32_t kNoInflightCeiling = 0xffffffffu;

  // Private-flag bits this sender reads.
  static constexpr uint32_t kFlagNoGrowthCaps = 0x1;
  static constexpr uint32_t kFlagNoShapingCap = 0x2;
  static constexpr uint32_t kFlagDoubleWindowGain = 0x4;
  static constexpr uint32_t kFlagNoLongShapingCap = 0x8;
  static constexpr uint32_t kFlagQuadWindowGain = 0x10;
  static constexpr uint32_t kFlagNoLimiter = 0x40;
  static constexpr uint32_t kFlagNoRecovery = 0x80;
  static constexpr uint32_t kFlagAgeAppLimited = 0x100;
  static constexpr uint32_t kFlagMinProbeRttWindow = 0x200;
  static constexpr uint32_t kFlagIgnoreRecoveryWindow = 0x400;
  static constexpr uint32_t kFlagNoLossRateHeuristic = 0x1000;
  static constexpr uint32_t kFlagNoBurstExit = 0x2000;

  // rtt_stats outlives the sender; unacked_packets, random and stats may be
  // null, else outlive it.
  BbrSender(int64_t now, const RttStats* rtt_stats, const UnackedPacketMap* unacked_packets,
            uint32_t initial_window_packets, uint32_t max_window_packets, RandomSource* random, PathStats* stats);
  ~BbrSender() override;

  // SendAlgorithm
  bool ShouldSendProbingPacket() override;
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                         std::span<const AckedPacket> acked, std::span<const LostPacket> lost) override;
  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool /*packets_retransmitted*/) override {}
  int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override;
  Bandwidth GetTargetRate() const override;
  Bandwidth BandwidthEstimate() const override;
  uint32_t GetCongestionWindow() const override;
  int32_t GetWindowCompensation() const override { return window_compensation_; }
  bool InSlowStart() const override { return mode_ == STARTUP; }
  bool InRecovery() const override { return recovery_phase_ != NO_RECOVERY; }
  std::string GetDebugState() const override;
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kBBRv1; }
  bool IsProbingAllowed() override { return mode_ == STARTUP || mode_ == PROBE_BW; }
  void OnApplicationLimited(int64_t now, uint32_t bytes_in_flight) override;
  bool IsAppLimited() const override { return last_sample_is_app_limited_; }
  void ApplyConfig(const SendAlgorithmConfig& config) override;

  static const char* ModeName(int32_t mode);

  Mode mode() const { return mode_; }
  Bandwidth max_bandwidth() const { return Bandwidth::FromBitsPerSecond(max_bandwidth_.GetBest()); }
  int64_t min_rtt() const { return min_rtt_; }
  uint64_t round_trip_count() const { return round_trip_count_; }
  int32_t gain_cycle_index() const { return gain_cycle_index_; }
  float pacing_gain() const { return pacing_gain_; }
  float window_gain() const { return window_gain_; }
  bool full_bandwidth_reached() const { return full_bandwidth_reached_; }
  uint32_t min_congestion_window() const { return min_congestion_window_; }
  uint32_t initial_window() const { return initial_window_; }
  uint32_t congestion_window() const { return congestion_window_; }
  uint32_t recovery_window() const { return recovery_window_; }
  bool recovery_enabled() const { return recovery_enabled_; }
  bool probe_rtt_window_from_bdp() const { return probe_rtt_window_from_bdp_; }
  bool skip_probe_rtt_on_similar_rtt() const { return skip_probe_rtt_on_similar_rtt_; }
  bool app_limited_bandwidth_aging() const { return app_limited_bandwidth_aging_; }
  int32_t conservative_probe_rtt_configured() const { return conservative_probe_rtt_configured_; }
  Bandwidth target_rate_average() const { return target_rate_average_; }
  const BbrBandwidthLimiter* bandwidth_limiter() const { return bandwidth_limiter_.get(); }
  const BandwidthSampler& sampler() const { return sampler_; }
  const TrafficShapingDetector& shaping_detector() const { return shaping_detector_; }
  uint32_t ack_height() const { return ack_height_filter_.GetBest(); }
  // kNoInflightCeiling until a probe overran the path.
  uint32_t inflight_ceiling() const { return inflight_ceiling_; }

 private:
  int64_t BdpRtt() const;
  uint32_t BytesInFlight() const;
  uint32_t TargetWindow(float gain) const;
  uint32_t ProbeRttWindow() const;
  bool IsPipeFull() const;
  bool IsRandomLoss() const;
  // The last period lost more than random loss is taken to explain.
  bool PeriodLossBeyondRandom() const;
  // Losses shrink the window (recovery): congestion class, no statistics,
  // or a period beyond random loss.
  bool LossIsCongestion() const;
  bool max_source_set() const { return !max_source().IsInfinite(); }
  int64_t PacingRateBase() const;
  void BeginStartup(int64_t now);
  void AccountStartupTime(int64_t now);
  void BeginProbeBw(int64_t now);
  void SetCyclePacingGain();
  void RunCore(int64_t event_time, uint32_t prior_in_flight, std::span<const AckedPacket> acked,
               std::span<const LostPacket> lost);
  bool CountRound(PacketNumber last_acked);
  bool TakeSamples(int64_t event_time, std::span<const AckedPacket> acked, uint32_t prior_in_flight);
  void ChartSample(int64_t event_time, const BandwidthSample& sample, uint32_t prior_in_flight) const;
  bool KeepMinRtt() const;
  void TrackRecovery(PacketNumber last_acked, bool has_losses, bool is_round_start);
  uint32_t MeasureAckAggregation(int64_t now, uint32_t newly_acked, uint32_t bytes_lost);
  void AdvanceGainCycle(int64_t now, uint32_t prior_in_flight, bool has_losses);
  // A lost packet of PROBE_BW: its send state says whether what was in
  // flight then was too much.
  void CheckInflightTooHigh(const SendState& sent);
  // Losses counted as delivery: a round losing more than random loss
  // explains.
  void CheckRoundLossTooHigh(uint32_t prior_in_flight);
  void StartCeilingProbe();
  // What the ceiling lets be in flight in the current phase.
  uint32_t CeilingCap() const;
  void RaiseCeiling(uint32_t prior_in_flight, uint32_t bytes_acked, bool is_round_start);
  void CheckStartupGrowth();
  void LeaveStartupOrDrain(int64_t now);
  void HandleProbeRtt(int64_t now, bool is_round_start, bool min_rtt_expired);
  void UpdatePacingRate();
  void UpdateWindowCompensation();
  int64_t JitterForMode0() const;
  void UpdateWindow(uint32_t bytes_acked, uint32_t excess_acked);
  void UpdateRecoveryWindow(uint32_t bytes_acked, uint32_t bytes_lost);
  void SetInitialWindowPackets(int64_t packets);
  void MakeLimiter();

  // Fixed after construction.
  const RttStats* rtt_stats_;
  const UnackedPacketMap* unacked_packets_;
  RandomSource* random_;
  PathStats* stats_;

  Mode mode_ = STARTUP;
  BandwidthSampler sampler_;
  uint64_t round_trip_count_ = 0;
  PacketNumber last_sent_number_ = PacketNumber::FromWire(0);
  PacketNumber round_end_number_;
  // bit/s over round counts; the limiter updates it too.
  WindowedMaxFilter<int64_t> max_bandwidth_{10, 0};
  WindowedMaxFilter<uint32_t> ack_height_filter_{10, 0};
  int64_t ack_epoch_start_ = 0;
  uint32_t ack_epoch_bytes_ = 0;
  int64_t min_rtt_ = 0;
  int64_t min_rtt_timestamp_ = 0;
  uint32_t congestion_window_;
  uint32_t initial_window_;
  uint32_t max_congestion_window_;
  uint32_t min_congestion_window_ = kDefaultMinWindow;
  float startup_pacing_gain_ = kHighGain;
  float startup_window_gain_ = kHighGain;
  float drain_pacing_gain_ = kDrainGain;
  int64_t pacing_rate_ = 0;
  float pacing_gain_ = 1.0f;
  float window_gain_ = 1.0f;
  int32_t gain_cycle_index_ = 0;
  int64_t gain_cycle_start_ = 0;
  bool full_bandwidth_reached_ = false;
  // What the current round lost and acknowledged before random loss was
  // merged into the acknowledgements.
  uint32_t round_loss_events_ = 0;
  uint64_t round_bytes_lost_ = 0;
  uint64_t round_bytes_acked_ = 0;
  uint64_t rounds_without_gain_ = 0;
  int64_t bandwidth_at_last_round_ = 0;
  bool leaving_idle_ = false;
  int64_t probe_rtt_end_time_ = 0;
  bool probe_rtt_round_done_ = false;
  bool last_sample_is_app_limited_ = false;
  bool saw_unlimited_sample_ = false;
  RecoveryState recovery_phase_ = NO_RECOVERY;
  PacketNumber recovery_end_number_ = PacketNumber::FromWire(0);
  uint32_t recovery_window_;
  bool probe_rtt_window_from_bdp_ = true;
  bool skip_probe_rtt_on_similar_rtt_ = true;
  bool app_limited_since_probe_rtt_ = false;
  int64_t min_rtt_since_probe_rtt_ = INT64_MAX;
  bool adaptive_min_window_ = true;
  Bandwidth target_rate_average_;
  EarlyCongestionDetector early_congestion_detector_;
  DelayChangeDetector delay_change_detector_;
  int64_t target_rate_update_time_ = 0;
  std::unique_ptr<BbrBandwidthLimiter> bandwidth_limiter_;
  int64_t last_startup_time_ = 0;
  int64_t first_startup_time_ = 0;
  bool recovery_enabled_ = true;
  bool app_limited_bandwidth_aging_ = false;
  int32_t slowstart_acceleration_max_rtt_num_ = 1000;
  uint32_t total_round_count_ = 0;
  int64_t slowstart_acceleration_max_duration_ = INT64_MAX;
  int64_t time_since_first_startup_ = 0;
  bool allow_quit_slowstart_in_applimited_ = false;
  int64_t ack_extra_delay_ = 0;
  int32_t window_compensation_ = 0;
  TrafficShapingDetector shaping_detector_;
  int32_t conservative_probe_rtt_configured_ = 0;
  // The loss-bounded in-flight ceiling and its upward probe.
  uint32_t inflight_ceiling_ = kNoInflightCeiling;
  uint32_t ceiling_probe_rounds_ = 0;
  uint32_t ceiling_step_bytes_ = kSegmentSize;  // acknowledged bytes per segment of growth
  uint32_t ceiling_probe_acked_ = 0;
  bool ceiling_round_lost_ = false;
  bool event_lost_ = false;  // the current congestion event lost packets
  // Reused for events whose losses count as deliveries, so that such an
  // event allocates nothing once the buffer has grown.
  std::vector<AckedPacket> merged_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_BBR_SENDER_H
