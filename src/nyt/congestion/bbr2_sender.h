// Congestion-control type 3: the second-generation model-based sender. It
// paces at a gain times its bandwidth estimate and bounds its window by a
// gain times the bandwidth-delay product and by the inflight bounds its
// path model learns from loss, running STARTUP, DRAIN, PROBE_BW (a cycle of
// PROBE_DOWN, PROBE_CRUISE, PROBE_REFILL and PROBE_UP) and PROBE_RTT.
//
// Runs on the thread that drives its path; owns no clock or socket.
#ifndef ZP_NYT_CONGESTION_BBR2_SENDER_H
#define ZP_NYT_CONGESTION_BBR2_SENDER_H

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "nyt/congestion/bbr2_path_model.h"
#include "nyt/congestion/send_algorithm.h"

namespace zorva::nyt {

class Bbr2Sender;

// A new mode needs a case in Bbr2ModeName, Handler, CurrentLimits and GetDebugState. Handler in
// particular would otherwise run it as STARTUP.
enum Bbr2Mode : int32_t { kBbr2Startup = 0, kBbr2Drain = 1, kBbr2ProbeBw = 2, kBbr2ProbeRtt = 3 };
// "STARTUP", ..., "<Invalid Mode>".
const char* Bbr2ModeName(int32_t mode);

// (lower, upper) bounds of the window in bytes.
using Bbr2Limits = std::pair<uint32_t, uint32_t>;

// One mode's policy. A handler acts by writing gains and bounds into the shared model and by
// returning the next mode; it does not switch modes itself. Returning its own mode means stay, and
// any other value makes the sender call Enter and then OnCongestionEvent on the new handler with
// the same event.
class Bbr2ModeHandler {
 public:
  // Only stores the pointers, since it runs while the sender is still being constructed.
  Bbr2ModeHandler(Bbr2Sender* sender, Bbr2PathModel* model) : sender_(sender), model_(model) {}
  // A copy would keep pointing at the first sender and its model. Because the handlers are
  // members, this also makes Bbr2Sender itself non-copyable.
  Bbr2ModeHandler(const Bbr2ModeHandler&) = delete;
  Bbr2ModeHandler& operator=(const Bbr2ModeHandler&) = delete;
  virtual ~Bbr2ModeHandler() = default;

  // Called once per arrival in the mode, after mode_ has changed and before the handler's first
  // OnCongestionEvent.
  virtual void Enter(const Bbr2AckEvent& event) = 0;
  // The mode the sender runs next.
  virtual Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, int64_t event_time,
                                     std::span<const AckedPacket> acked, std::span<const LostPacket> lost,
                                     const Bbr2AckEvent& event) = 0;
  // Asked for in UpdateCwnd, after the mode has settled, so it must reflect the state left by the
  // same event. The minimum window may still override the upper bound.
  virtual Bbr2Limits CwndLimits() const = 0;
  virtual bool IsProbing() const = 0;

 protected:
  // Neither pointer is owned; both lead into the sender that holds this handler as a member.
  Bbr2Sender* sender_;
  Bbr2PathModel* model_;
};

// Grows the rate and window until the bandwidth levels off or losses pile up. Its verdict outlives
// the mode, as the sender keeps reading full_bandwidth_reached().
class Bbr2StartupMode final : public Bbr2ModeHandler {
 public:
  using Bbr2ModeHandler::Bbr2ModeHandler;
  void Enter(const Bbr2AckEvent& event) override;
  Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, int64_t event_time, std::span<const AckedPacket> acked,
                             std::span<const LostPacket> lost, const Bbr2AckEvent& event) override;
  Bbr2Limits CwndLimits() const override;
  bool IsProbing() const override { return true; }

  bool full_bandwidth_reached() const { return full_bandwidth_reached_; }
  Bandwidth full_bandwidth_baseline() const { return full_bandwidth_baseline_; }
  uint64_t round_trips_without_bandwidth_growth() const { return round_trips_without_bandwidth_growth_; }

 private:
  // Goes from false to true once. While false, the sender does not lower its rate to the target or
  // trim its window to it; from then on it does both.
  bool full_bandwidth_reached_ = false;
  // The bandwidth at the last round that met the growth threshold, not that of the latest round.
  Bandwidth full_bandwidth_baseline_;
  // Consecutive stalled rounds; one round of sufficient growth sets it back to 0.
  // Application-limited rounds neither add to it nor reset it.
  uint64_t round_trips_without_bandwidth_growth_ = 0;
  // Events with at least one loss in the current round, cleared at each round end while STARTUP is
  // still undecided.
  uint64_t loss_events_in_round_ = 0;
};

// Empties the queue that STARTUP built, using the drain gains until bytes in flight fall to
// DrainTarget(). It keeps no state of its own.
class Bbr2DrainMode final : public Bbr2ModeHandler {
 public:
  using Bbr2ModeHandler::Bbr2ModeHandler;
  void Enter(const Bbr2AckEvent& /*event*/) override {}
  Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, int64_t event_time, std::span<const AckedPacket> acked,
                             std::span<const LostPacket> lost, const Bbr2AckEvent& event) override;
  Bbr2Limits CwndLimits() const override;
  bool IsProbing() const override { return false; }
  uint32_t DrainTarget() const;
};

// Shrinks the window so that queues empty and the minimum RTT can be seen. It works in two steps:
// wait until inflight is low enough, then hold for probe_rtt_hold before returning to PROBE_BW.
class Bbr2ProbeRttMode final : public Bbr2ModeHandler {
 public:
  // Slack above the target, used only in the conservative case, so that a remainder of less than
  // this size does not delay the hold.
  static constexpr uint32_t kDrainMargin = 1452;  // bytes

  using Bbr2ModeHandler::Bbr2ModeHandler;
  void Enter(const Bbr2AckEvent& event) override;
  Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, int64_t event_time, std::span<const AckedPacket> acked,
                             std::span<const LostPacket> lost, const Bbr2AckEvent& event) override;
  Bbr2Limits CwndLimits() const override;
  bool IsProbing() const override { return false; }
  uint32_t InflightTarget() const;
  int64_t exit_time() const { return exit_time_; }

 private:
  // Zero while still draining, otherwise the time after which the mode may end. Enter clears it.
  int64_t exit_time_ = 0;
  // When true, the inflight target is capped at the minimum window and the drained test allows
  // kDrainMargin.
  bool conservative_ = true;
};

class Bbr2ProbeBwMode final : public Bbr2ModeHandler {
 public:
  // The numbers do not follow the order of the cycle, which runs DOWN, CRUISE, REFILL, UP, so
  // phases must be compared by equality and not by size.
  enum CyclePhase : int32_t {
    PROBE_NOT_STARTED = 0,
    PROBE_UP = 1,
    PROBE_DOWN = 2,
    PROBE_CRUISE = 3,
    PROBE_REFILL = 4,
  };
  enum AdaptUpperBoundsResult : int32_t {
    ADAPTED_DONE = 0,
    ADAPTED_PROBED_TOO_HIGH = 1,
    NOT_ADAPTED_INFLIGHT_HIGH_NOT_SET = 2,
    NOT_ADAPTED_INVALID_SAMPLE = 3,
  };
  // "PROBE_NOT_STARTED", ..., "<Invalid CyclePhase>".
  static const char* PhaseName(int32_t phase);

  using Bbr2ModeHandler::Bbr2ModeHandler;
  void Enter(const Bbr2AckEvent& event) override;
  Bbr2Mode OnCongestionEvent(uint32_t prior_in_flight, int64_t event_time, std::span<const AckedPacket> acked,
                             std::span<const LostPacket> lost, const Bbr2AckEvent& event) override;
  Bbr2Limits CwndLimits() const override;
  // False before the first phase starts, as well as in PROBE_DOWN and PROBE_CRUISE. The sender
  // copies this into the event before any handler runs.
  bool IsProbing() const override { return phase_ == PROBE_UP || phase_ == PROBE_REFILL; }

  CyclePhase phase() const { return phase_; }
  int64_t cycle_start_time() const { return cycle_start_time_; }
  int64_t phase_start_time() const { return phase_start_time_; }
  uint64_t rounds_since_probe() const { return rounds_since_probe_; }
  int64_t probe_wait() const { return probe_wait_; }
  uint64_t probe_up_rounds() const { return probe_up_rounds_; }
  uint32_t probe_up_bytes() const { return probe_up_bytes_; }
  uint32_t probe_up_acked() const { return probe_up_acked_; }
  bool last_cycle_probed_too_high() const { return last_cycle_probed_too_high_; }
  bool last_cycle_stopped_risky_probe() const { return last_cycle_stopped_risky_probe_; }
  // The Reno-coexistence round bound: min(63, min(cwnd, BDP) / 1460).
  uint64_t RenoRounds() const;

 private:
  float PhaseGain() const;
  void StartProbeDown(bool probed_too_high, bool stopped_risky_probe, const Bbr2AckEvent& event);
  void StartProbeCruise(const Bbr2AckEvent& event);
  void StartProbeRefill(uint64_t probe_up_rounds, const Bbr2AckEvent& event);
  void StartProbeUp(const Bbr2AckEvent& event);
  void LeaveProbeDown();
  void OnProbeDown(uint32_t prior_in_flight, const Bbr2AckEvent& event);
  void OnProbeCruise(const Bbr2AckEvent& event);
  void OnProbeRefill(const Bbr2AckEvent& event);
  void OnProbeUp(uint32_t prior_in_flight, const Bbr2AckEvent& event);
  AdaptUpperBoundsResult CheckUpperBound(const Bbr2AckEvent& event);
  void RaiseInflightHighSlope();
  void RaiseInflightHigh(const Bbr2AckEvent& event);
  bool HasCycleLasted(int64_t duration, const Bbr2AckEvent& event) const;
  bool IsTimeToProbeForRenoCoexistence(double fraction) const;
  bool ShouldStartProbe(const Bbr2AckEvent& event) const;
  bool ProbeDownLongEnough(const Bbr2AckEvent& event) const;
  void LogPhaseChange(CyclePhase to, const Bbr2AckEvent& event) const;

  int64_t cycle_start_time_ = 0;
  CyclePhase phase_ = PROBE_NOT_STARTED;
  uint64_t phase_rounds_ = 0;
  int64_t phase_start_time_ = 0;
  uint64_t rounds_since_probe_ = 0;
  int64_t probe_wait_ = 0;
  uint64_t probe_up_rounds_ = 0;
  // Starts at the model's unset marker and not at 0, so a reader of probe_up_bytes() must expect
  // that value.
  uint32_t probe_up_bytes_ = Bbr2PathModel::kUnsetInflight;
  uint32_t probe_up_acked_ = 0;
  bool max_bw_advanced_ = false;
  bool sampling_probe_ = false;
  bool last_cycle_probed_too_high_ = false;
  bool last_cycle_stopped_risky_probe_ = false;
};

// Owns the path model, the four mode handlers and the resulting window and rate. OnCongestionEvent
// is where modes change; the other calls report state, record sends or mark the application as
// limited, apart from ApplyConfig, which may replace the window during STARTUP.
class Bbr2Sender final : public SendAlgorithm {
 public:
  // The usual floor of the window. On small paths the model is given half of it, 2920 bytes.
  static constexpr uint32_t kDefaultMinWindow = 5840;
  // Below this maximum bandwidth a path counts as small, whatever its BDP.
  static constexpr int64_t kLowBandwidth = 400000;  // bit/s
  static constexpr int kMaxModeChangesPerEvent = 5;

  // rtt_stats outlives the sender; unacked_packets and random may be null,
  // else outlive it. The path statistics are not read.
  Bbr2Sender(int64_t now, const RttStats* rtt_stats, const UnackedPacketMap* unacked_packets,
             uint32_t initial_window_packets, uint32_t max_window_packets, RandomSource* random, PathStats* stats);

  // SendAlgorithm
  bool ShouldSendProbingPacket() override;
  void OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                         std::span<const AckedPacket> acked, std::span<const LostPacket> lost) override;
  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number, uint32_t bytes,
                    bool has_retransmittable_data) override;
  // A timeout alone changes neither window nor rate; losses take effect through OnCongestionEvent.
  void OnRetransmissionTimeout(bool /*packets_retransmitted*/) override {}
  int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const override { return pacing_rate_; }
  Bandwidth GetTargetRate() const override { return pacing_rate_; }
  Bandwidth BandwidthEstimate() const override { return model_.BandwidthEstimate(); }
  uint32_t GetCongestionWindow() const override { return cwnd_; }
  bool InSlowStart() const override { return mode_ == kBbr2Startup; }
  // Constant, because losses are answered through the model's inflight bounds and there is no
  // separate recovery state.
  bool InRecovery() const override { return false; }
  std::string GetDebugState() const override;
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kBBRv2; }
  void OnApplicationLimited(int64_t now, uint32_t bytes_in_flight) override;
  // Reports the sample of the last congestion event, so a call to OnApplicationLimited does not
  // show here until a later event is processed.
  bool IsAppLimited() const override { return last_sample_is_app_limited_; }
  void ApplyConfig(const SendAlgorithmConfig& config) override;

  Bbr2Mode mode() const { return mode_; }
  uint32_t initial_cwnd() const { return initial_cwnd_; }
  const Bbr2Settings& params() const { return params_; }
  const Bbr2PathModel& model() const { return model_; }
  // Gives the handlers mutable access to the model; model() is the read-only view.
  Bbr2PathModel& model_for_modes() { return model_; }
  const Bbr2StartupMode& startup() const { return startup_; }
  const Bbr2ProbeBwMode& probe_bw() const { return probe_bw_; }
  const Bbr2ProbeRttMode& probe_rtt() const { return probe_rtt_; }
  RandomSource* random() const { return random_; }
  // A 64-bit draw of the random source; 0 without one.
  uint64_t RandomDraw() const;

 private:
  Bbr2ModeHandler& Handler(Bbr2Mode mode);
  Bbr2Limits CurrentLimits() const;
  uint32_t TargetCwnd(float gain) const;
  void AdjustPacingRate(uint32_t bytes_acked);
  void UpdateCwnd(uint32_t bytes_acked);

  Bbr2Mode mode_ = kBbr2Startup;
  // Fixed after construction.
  const RttStats* rtt_stats_;
  const UnackedPacketMap* unacked_packets_;
  RandomSource* random_;
  // Must stay declared before model_: members are initialised in declaration order, and the
  // model's initialiser reads these settings.
  Bbr2Settings params_;
  Bbr2PathModel model_;
  // Kept after construction because UpdateCwnd lets the window grow to at least twice this value
  // before full bandwidth is reached.
  uint32_t initial_cwnd_;
  uint32_t cwnd_;
  // Holds a guess from the initial window and RTT until the first usable bandwidth estimate
  // arrives.
  Bandwidth pacing_rate_;
  // The handlers live as long as the sender and are not rebuilt on a mode change, so each must
  // reset in Enter whatever should not carry over from its last visit.
  Bbr2StartupMode startup_{this, &model_};
  Bbr2DrainMode drain_{this, &model_};
  Bbr2ProbeBwMode probe_bw_{this, &model_};
  Bbr2ProbeRttMode probe_rtt_{this, &model_};
  // Copied out at the end of each congestion event, since the event itself is local to that call.
  bool last_sample_is_app_limited_ = false;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_BBR2_SENDER_H
