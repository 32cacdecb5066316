// Congestion-control types 4, 5 and 6 ("WebRTCGoogCC", "WebRTCBBR",
// "WebRTCPCC"): one adapter over the delay- and loss-based controller. It
// keeps a send-time history of the packets it saw, turns each congestion
// event into a feedback report with send and arrival times per packet, and
// turns the controller's answers into the path's bandwidth estimate, pacing
// rate and congestion window. The three types differ only in the type id
// they report. Runs on the path's thread; no locks, no timer: the
// controller's periodic step runs from congestion events.
#ifndef ZP_NYT_CONGESTION_WEBRTC_WEBRTC_SENDER_H
#define ZP_NYT_CONGESTION_WEBRTC_WEBRTC_SENDER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/webrtc/goog_cc_controller.h"
#include "nyt/congestion/webrtc/paced_sender2.h"
#include "nyt/congestion/webrtc/send_time_history.h"

namespace zorva::nyt::webrtc {

class WebRTCSender final : public SendAlgorithm {
 public:
  static constexpr int64_t kPacketAgeLimitMs = 60000;
  static constexpr uint32_t kMinBandwidthBps = 10000;
  static constexpr int64_t kMaxBandwidthBps = 25000000;
  // Event-time gap (ms) that must be exceeded before the next process step.
  static constexpr int64_t kProcessIntervalMs = 24;
  static constexpr int64_t kAlrQuietPeriodMs = 10000;
  static constexpr int64_t kAlrCheckIntervalMs = 1000;

  // variant: 0, 1 or 2 (the type id minus 4). now: µs.
  WebRTCSender(int32_t variant, int64_t now);

  // SendAlgorithm
  bool ShouldSendProbingPacket() override { return false; }
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                         std::span<const AckedPacket> acked, std::span<const LostPacket> lost) override;
  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  void OnRetransmissionTimeout(bool /*packets_retransmitted*/) override {}
  // 0 or 5000 µs.
  int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override { return Bandwidth::FromBitsPerSecond(pacing_rate_bps_); }
  Bandwidth GetTargetRate() const override;
  Bandwidth BandwidthEstimate() const override { return Bandwidth::FromBitsPerSecond(bandwidth_bps_); }
  uint32_t GetCongestionWindow() const override { return static_cast<uint32_t>(congestion_window_); }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override {
    return static_cast<CongestionControlType>(kWebRTCGoogCC + variant_);
  }
  void ApplyConfig(const SendAlgorithmConfig& config) override;

  // INT64_MAX as min or max: not set.
  void SetBitrateConstraints(Bandwidth min, Bandwidth max);

  int32_t variant() const { return variant_; }
  uint32_t padding_rate_bps() const { return padding_rate_bps_; }
  int64_t congestion_window() const { return congestion_window_; }
  float source_rate_smoothed() const { return source_rate_smoothed_; }
  int64_t max_source_bps() const { return max_source_bps_; }
  bool in_alr() const { return in_alr_; }
  int64_t created_ms() const { return created_ms_; }
  int64_t last_process_ms() const { return last_process_ms_; }
  int64_t last_alr_check_ms() const { return last_alr_check_ms_; }
  const GoogCcController& controller() const { return *controller_; }
  const PacedSender2& pacer() const { return *pacer_; }
  const SendTimeHistory& history() const { return *history_; }
  // The report the last congestion event fed to the controller.
  const TransportPacketsFeedback& last_report() const { return report_; }
  // Feeds a controller update as if the controller had produced it.
  void ApplyUpdateForTest(const ControlUpdate& update) { ApplyUpdate(update); }
  void SetBandwidthForTest(uint32_t bps) { bandwidth_bps_ = bps; }

 private:
  void ApplyUpdate(const ControlUpdate& update);
  void MaybeCheckAlr(int64_t event_ms);

  // Fixed after construction.
  int32_t variant_;
  int64_t created_ms_;
  int32_t initial_rate_kbps_ = 300;

  std::unique_ptr<GoogCcController> controller_;
  std::unique_ptr<PacedSender2> pacer_;
  std::unique_ptr<SendTimeHistory> history_;
  int64_t last_process_ms_;
  int64_t last_alr_check_ms_;
  uint32_t bandwidth_bps_ = 300000;
  uint32_t pacing_rate_bps_ = 750000;
  uint32_t padding_rate_bps_ = 300000;
  int64_t congestion_window_ = -1;
  float source_rate_smoothed_ = 300000.f;
  int64_t max_source_bps_ = -1;
  bool in_alr_ = false;
  // Per-event scratch, kept to reuse its storage.
  std::vector<PacketFeedback> records_;
  TransportPacketsFeedback report_;
};

}  // namespace zorva::nyt::webrtc

#endif  // ZP_NYT_CONGESTION_WEBRTC_WEBRTC_SENDER_H
