// The send-side congestion control of one transport. It turns what the
// RTP/RTCP stack learns about the network (packets added and sent,
// transport-wide feedback, receiver reports, REMB, round-trip times, route
// and availability changes, the application's rate limits) into records for
// its network controller, and applies the controller's answers: the target
// rate goes to the registered observer, pacing rates, probe clusters and the
// congestion window go to the pacer.
//
// Threading: no queue of its own. Entry points run on the caller's thread
// (transport feedback and receiver reports on the network receive thread,
// sent packets on the sending thread) and three timers on the xpal main
// queue (pacer queue 25 ms, the controller's process interval, feedback
// clean-up 500 ms) run from the controller's creation until destruction;
// the main loop must be running (xpal_main_get) while the object exists.
// The recursive control_lock_ makes every call into the network controller,
// the handling of its answer and the state they share one thread's at a
// time. The answer reaches the observer under it: the observer's chain
// (transport controller, call, bitrate allocator, send streams) takes only
// locks that nobody holds while entering this object, and re-enters it only
// on the same thread (the allocator's limits and track rates).
#ifndef ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_SEND_SIDE_CONGESTION_CONTROLLER_H
#define ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_SEND_SIDE_CONGESTION_CONTROLLER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/api/transport/network_control.h"
#include "webrtc/modules/congestion_controller/rtp/transport_feedback_adapter.h"
#include "webrtc/modules/rtp_rtcp/rtcp_receiver.h"
#include "webrtc/modules/rtp_rtcp/rtp_sender.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class Clock;
class PacedSender;
class RtcEventLog;

// Receives every target rate the congestion control decides to report.
class TargetTransferRateObserver {
 public:
  virtual ~TargetTransferRateObserver() = default;
  virtual void OnTargetTransferRate(TargetTransferRate msg) = 0;
};

// The route a transport currently uses.
struct NetworkRoute {
  bool operator==(const NetworkRoute&) const = default;
  bool connected = false;
  uint16_t local_network_id = 0;
  uint16_t remote_network_id = 0;
  int32_t last_sent_packet_id = -1;  // not used by the congestion control
  int32_t packet_overhead = 0;       // bytes per packet below RTP
};

// What the socket reports of a packet it has sent.
struct SocketSentPacket {
  int64_t packet_id = -1;  // -1: no transport-wide sequence number
  int64_t send_time_ms = -1;
  size_t packet_size = 0;
  bool add_to_history = false;
  uint8_t media_packet_flag = 0;
  int32_t media_packet_id = -1;  // -1: none
  uint32_t ssrc = 0;
};

enum class NetworkState : int32_t { kUp = 0, kDown = 1 };

// Always returned all zero and false.
struct CongestionExtendedStats {
  int64_t value_a = 0;
  bool flag_a = false;
  int32_t value_b = 0;
  bool flag_b = false;
  bool flag_c = false;
  int32_t value_c = 0;
};

class PacerController;

// Applies controller updates and decides when a target rate is reported.
// Called under the owner's control lock or from its single caller thread.
class ControlHandler {
 public:
  // Both borrowed; they outlive the handler.
  ControlHandler(TargetTransferRateObserver* observer, PacerController* pacer_controller);

  void PostUpdates(const NetworkControlUpdate& update);
  void OnNetworkAvailability(bool available);
  void OnOutstandingData(int64_t bytes);
  void OnPacerQueueUpdate(int64_t expected_queue_time_us);
  // Sends the current target rate again without the change test.
  void RepostTargetRate();
  std::optional<TargetTransferRate> last_transfer_rate() const { return current_target_rate_; }

 private:
  void OnNetworkInvalidation();
  bool HasNetworkParametersToReportChanged(int64_t target_bps, uint8_t fraction_loss, int64_t rtt_ms,
                                           const PeerFeedbackMap& peer_feedback);

  TargetTransferRateObserver* const observer_;
  PacerController* const pacer_controller_;
  std::optional<TargetTransferRate> current_target_rate_;
  bool network_available_ = true;
  int64_t last_reported_target_bitrate_bps_ = 0;
  uint8_t last_reported_fraction_loss_ = 0;
  int64_t last_reported_rtt_ms_ = 0;
  PeerFeedbackMap last_reported_peer_feedback_;
  bool queue_check_ = false;  // never set here: a deep queue does not zero the target
  int64_t pacer_expected_queue_ms_ = 0;
  int64_t outstanding_bytes_ = 0;
};

// Drives the pacer with the controller's pacing decisions.
class PacerController {
 public:
  explicit PacerController(PacedSender* pacer);  // borrowed
  void OnCongestionWindow(DataSize window);
  void OnNetworkAvailability(bool available);
  void OnNetworkRouteChange();
  void OnPacerConfig(const PacerConfig& config);
  void OnProbeClusterConfig(const ProbeClusterConfig& config);
  void OnOutstandingData(int64_t bytes);

 private:
  PacedSender* const pacer_;
  bool network_available_ = true;
  bool pacer_paused_ = false;
};

class SendSideCongestionController final : public RtcpBandwidthObserver,
                                           public TransportFeedbackObserver,
                                           public TransportPacketObserver {
 public:
  static constexpr uint32_t kPacerQueueUpdateIntervalMs = 25;
  static constexpr uint32_t kFeedbackCleanupIntervalMs = 500;

  // `clock`, `event_log` (may be null), `pacer` and `controller_factory`
  // (may be null: the fallback factory is used) are borrowed and outlive
  // the object. Rates in bps; min below 0 reads as 0, max and start of 0 or
  // less as none.
  SendSideCongestionController(const Clock* clock, RtcEventLog* event_log, PacedSender* pacer,
                               int start_bitrate_bps, int min_bitrate_bps, int max_bitrate_bps,
                               NetworkControllerFactoryInterface* controller_factory);
  ~SendSideCongestionController() override;
  SendSideCongestionController(const SendSideCongestionController&) = delete;
  SendSideCongestionController& operator=(const SendSideCongestionController&) = delete;

  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms);
  void RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);
  void DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);
  // Borrowed; creates the network controller on the first registration.
  void RegisterNetworkObserver(TargetTransferRateObserver* observer);
  void SetBweBitrates(int min_bitrate_bps, int start_bitrate_bps, int max_bitrate_bps);
  void SetAllocatedSendBitrateLimits(int64_t min_send_bitrate_bps, int64_t max_padding_bitrate_bps,
                                     int64_t max_total_bitrate_bps);
  void SetPeerRateLimits(std::optional<int32_t> first_bps, std::optional<int32_t> second_bps);
  void SetEnd2EndBwe(bool enabled);
  void OnNetworkRouteChanged(const NetworkRoute& route, int start_bitrate_bps, int min_bitrate_bps,
                             int max_bitrate_bps);
  void SignalNetworkState(NetworkState state);
  RtcpBandwidthObserver* GetBandwidthObserver() { return this; }
  // The current target's estimate; false before any target rate.
  bool AvailableBandwidth(uint32_t* bandwidth) const;
  TransportFeedbackObserver* GetTransportFeedbackObserver() { return this; }
  void SetPerPacketFeedbackAvailable(bool available);
  void EnablePeriodicAlrProbing(bool enable);
  void OnSentPacket(const SocketSentPacket& sent_packet);
  void OnPeerRateReport(int32_t rate_bps, float loss, int32_t rtt_ms, int32_t value_a, int32_t value_b);
  void OnNytRemoteVosFeedback(uint32_t user_id, const RemoteVosFeedbackReport& feedback);
  void RepostTargetRate();
  void SetPacingFactor(float factor);
  void SetAccFeedbackParam(int32_t value) {
    rtc::CritScope lock(&control_lock_);
    acc_feedback_param_ = value;
  }
  CongestionExtendedStats GetExtendedStats() const { return {}; }
  // An empty message is ignored.
  void OnAccFeedback(uint32_t user_id, const std::vector<uint8_t>& message);
  void OnNytFeedback(uint32_t user_id, const NytDownlinkFeedbackReport& feedback);

  // ---- RtcpBandwidthObserver
  void OnReceivedEstimatedBitrate(uint32_t bitrate_bps) override;
  // Loss counts come from the differences against each source's last block;
  // a block that goes backwards starts a new baseline and adds nothing.
  void OnReceivedRtcpReceiverReport(const std::vector<RtcpReportBlockData>& report_blocks, int64_t rtt_ms,
                                    int64_t now_ms) override;

  // ---- TransportPacketObserver
  void AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t length, const PacedPacketInfo& pacing_info) override;

  // ---- TransportFeedbackObserver
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override;

  // Processing is timer driven: the periodic-module slots are idle.
  int64_t TimeUntilNextProcess() const { return 60000; }
  void Process() {}

  size_t feedback_user_count_for_test() const { return transport_feedback_adapter_.user_count_for_test(); }

 private:
  void MaybeCreateControllers();
  void UpdateControllerWithTimeInterval();
  void StartProcessPeriodicTasks();
  void UpdatePacerQueue();
  void UpdateStreamsConfig();
  void MaybeUpdateOutstandingData();
  // Passes an answer of the controller to the handler; nothing without one.
  void PostUpdates(const NetworkControlUpdate& update);
  TargetRateConstraints ConvertConstraints(int min_bps, int max_bps, int start_bps) const;
  Timestamp Now() const;

  // Fixed after construction.
  const Clock* const clock_;
  PacedSender* const pacer_;
  NetworkControllerFactoryInterface* const controller_factory_with_feedback_;
  const std::unique_ptr<NetworkControllerFactoryInterface> controller_factory_fallback_;
  const bool pacer_queue_updates_;
  const bool send_side_bwe_with_overhead_ = false;

  TransportFeedbackAdapter transport_feedback_adapter_;
  std::atomic<size_t> transport_overhead_bytes_per_packet_{0};

  rtc::CriticalSection control_lock_;
  // ---- guarded by control_lock_
  TargetTransferRateObserver* observer_ = nullptr;
  std::unique_ptr<PacerController> pacer_controller_;
  std::unique_ptr<ControlHandler> control_handler_;
  std::unique_ptr<NetworkControllerInterface> controller_;
  TimeDelta process_interval_;
  std::map<uint32_t, RtcpReportBlockData> last_report_blocks_;
  Timestamp last_report_block_time_;
  NetworkControllerConfig initial_config_;
  StreamsConfig streams_config_;
  bool network_available_ = false;
  bool periodic_tasks_enabled_ = true;
  bool packet_feedback_available_ = false;
  int32_t acc_feedback_param_ = 0;
  std::unique_ptr<zorva::base::XpalTimer> pacer_queue_timer_;
  std::unique_ptr<zorva::base::XpalTimer> controller_timer_;
  std::unique_ptr<zorva::base::XpalTimer> feedback_cleanup_timer_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_CONGESTION_CONTROLLER_RTP_SEND_SIDE_CONGESTION_CONTROLLER_H
