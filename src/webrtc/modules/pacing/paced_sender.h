// Smooths the outgoing RTP stream of one transport. RTP senders announce
// each stored packet (InsertPacket); the pacer queues a small descriptor per
// packet and its periodic step releases them through the PacketSender at the
// pacing rate, against a byte budget. It also sends padding to keep the
// bandwidth estimate alive, runs bandwidth probes, holds media behind a
// congestion window and feeds the application-limited-region detector.
//
// Threading: every entry point takes the pacer's recursive lock, which is
// released only around the calls into the PacketSender (so the RTP modules
// may call back, e.g. IsPacing). The step runs on the main queue's
// ProcessModule timer; InsertPacket and IsPacing come from the RTP senders,
// the setters from the transport controller. Times are engine milliseconds
// or microseconds of the clock given at construction.
#ifndef ZP_WEBRTC_MODULES_PACING_PACED_SENDER_H
#define ZP_WEBRTC_MODULES_PACING_PACED_SENDER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "webrtc/modules/pacing/alr_detector.h"
#include "webrtc/modules/pacing/bitrate_prober.h"
#include "webrtc/modules/pacing/interval_budget.h"
#include "webrtc/modules/pacing/packet_sender.h"
#include "webrtc/modules/pacing/round_robin_packet_queue.h"
#include "webrtc/modules/utility/process_module.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class Clock;
class RtcEventLog;

// What the transport controller and the call see of a pacer.
class Pacer : public ProcessModule, public RtpPacketSender {
 public:
  // The estimate the pacing rate is a multiple of.
  virtual void SetEstimatedBitrate(uint32_t bitrate_bps) = 0;
  virtual void SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps) = 0;
  virtual void UpdatePacingFactor(int32_t activity) = 0;
  virtual void CreateProbeCluster(int32_t bitrate_bps) = 0;
  // How long the oldest queued packet has waited; 0 when none waits.
  virtual int64_t QueueInMs() const = 0;
  virtual size_t QueueSizePackets() const = 0;
  // When the first packet went out; -1 before.
  virtual int64_t FirstSentPacketTimeMs() const = 0;
  // How long the queued bytes take at the pacing rate.
  virtual int64_t ExpectedQueueTimeMs() const = 0;
  virtual std::optional<int64_t> GetApplicationLimitedRegionStartTime() const = 0;
  virtual bool IsEnabled() const = 0;
};

struct PacerStatistics {
  int32_t target_pacing_rate_kbps = 0;
  int64_t avg_frame_delay_ms = 0;
  int32_t send_bitrate_kbps = 0;
};

// Not final: the transport controller's pacer for use_pacer false replaces
// a few of its operations.
class PacedSender : public Pacer {
 public:
  static constexpr int64_t kMinPacketLimitMs = 5;
  static constexpr int64_t kMaxElapsedTimeMs = 2000;
  static constexpr int64_t kMaxIntervalTimeMs = 30;
  static constexpr int64_t kPaddingKeepAliveUs = 500000;
  static constexpr int64_t kPausedProcessIntervalMs = 86400000;
  static constexpr float kDynamicStartPacingFactor = 10.0f;
  static constexpr double kInactiveEmptyRateFactor = 20.0;

  // `clock`, `packet_sender` and `event_log` (may be null) are not owned and
  // outlive the pacer; `queue` is built on the same clock. The main loop
  // must be running (ProcessModule). Idle until StartProcess.
  PacedSender(const Clock* clock, PacketSender* packet_sender, RtcEventLog* event_log,
              std::unique_ptr<RoundRobinPacketQueue> queue);
  ~PacedSender() override;

  // ---- ProcessModule
  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // ---- RtpPacketSender
  void InsertPacket(Priority priority, uint32_t ssrc, uint16_t sequence_number,
                    int64_t capture_time_ms, size_t bytes, bool retransmission) override;
  void SetAccountForAudioPackets(bool account_for_audio) override;
  bool IsPacing() override;

  // ---- Pacer
  // A zero estimate is logged as an error and still used. Overrides a
  // fixed pacing rate.
  void SetEstimatedBitrate(uint32_t bitrate_bps) override;
  void SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps) override;
  void UpdatePacingFactor(int32_t activity) override;
  // A bitrate of 0 or less is refused.
  void CreateProbeCluster(int32_t bitrate_bps) override;
  int64_t QueueInMs() const override;
  size_t QueueSizePackets() const override;
  int64_t FirstSentPacketTimeMs() const override;
  int64_t ExpectedQueueTimeMs() const override;
  std::optional<int64_t> GetApplicationLimitedRegionStartTime() const override;
  bool IsEnabled() const override { return true; }

  // A pacing rate that SetPacingRates leaves alone; `activity_hint` is
  // tested against 0 by UpdatePacingFactor.
  void SetFixedPacingRate(uint32_t rate_bps, int32_t activity_hint);
  void SetDynamicPacer(bool allowed);
  void UpdateDynamicMode(bool on);
  // `factor` applies at the next UpdateDynamicMode that turns dynamic mode
  // off. A NaN or negative factor is refused (logged).
  void SetPacingFactor(int32_t max_queue_time_ms, float factor);
  void SetQueueTimeLimit(int32_t limit_ms);
  // Ignored (the pacer stays active) unless the dynamic pacer is allowed.
  void SetPacerActive(bool active);
  void EnablePadding(bool enabled);
  // -1: no window.
  void SetCongestionWindow(int64_t congestion_window_bytes);
  void UpdateOutstandingData(int64_t outstanding_bytes);
  // Stops the step (StopProcess) until Resume; keep-alive padding still
  // goes out from steps run by hand.
  void Pause();
  void Resume();
  // Fills `stats` and starts a new statistics window.
  void GetStatistics(PacerStatistics* stats);

  float pacing_factor_for_test() const;
  uint32_t pacing_bitrate_kbps_for_test() const;

 private:
  bool Congested() const;
  bool SendPacket(const RoundRobinPacketQueue::Packet& packet, const PacedPacketInfo& pacing_info);
  size_t SendPadding(size_t bytes, const PacedPacketInfo& pacing_info);
  void UpdateBudgetWithElapsedTime(int64_t delta_ms);
  void UpdateBudgetWithBytesSent(size_t bytes);
  void RecordPacketStatistics(int64_t capture_time_ms, int64_t stats_enqueue_time_ms,
                              int64_t now_ms);

  // Fixed after construction.
  const Clock* const clock_;            // not owned
  PacketSender* const packet_sender_;  // not owned
  const std::unique_ptr<AlrDetector> alr_detector_;
  const bool send_padding_if_silent_;
  const bool pace_audio_;

  rtc::CriticalSection critsect_;
  // Guarded by critsect_.
  bool paused_ = false;
  IntervalBudget media_budget_{0};
  IntervalBudget padding_budget_{0};
  BitrateProber prober_;
  bool probing_send_failure_ = false;
  uint32_t estimated_bitrate_bps_ = 0;
  uint32_t pacing_bitrate_kbps_ = 0;
  uint32_t fixed_pacing_bitrate_kbps_ = 0;
  int64_t time_last_process_us_;
  int64_t last_send_time_us_;
  int64_t first_sent_packet_ms_ = -1;
  const std::unique_ptr<RoundRobinPacketQueue> packets_;
  uint64_t packet_counter_ = 0;
  int64_t congestion_window_bytes_ = -1;
  int64_t outstanding_bytes_ = 0;
  float pacing_factor_ = 2.5f;
  int64_t queue_time_limit_ms_ = 2000;
  bool account_for_audio_ = false;
  int64_t stat_frame_capture_ms_ = -1;
  int64_t stat_frame_enqueue_ms_ = -1;
  int64_t stat_frame_dequeue_ms_ = -1;
  int64_t stat_frame_delay_sum_ms_ = 0;
  int32_t stat_frame_count_ = 0;
  int64_t stat_packet_delay_sum_ms_ = 0;
  int32_t stat_packet_count_ = 0;
  int64_t stat_bytes_sent_ = 0;
  int64_t stat_window_start_ms_ = 0;
  int32_t activity_hint_ = 0;
  bool dynamic_pacer_allowed_ = false;
  bool dynamic_mode_ = false;
  float configured_pacing_factor_ = 10.0f;
  bool pacer_active_ = true;
  bool padding_enabled_ = true;
};

// Builds the queue on `clock`, then the pacer; arguments as the constructor.
std::unique_ptr<PacedSender> createPacedSender(const Clock* clock, PacketSender* packet_sender,
                                               RtcEventLog* event_log);

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_PACING_PACED_SENDER_H
