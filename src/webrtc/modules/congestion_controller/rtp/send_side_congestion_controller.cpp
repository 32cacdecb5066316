/*
 * Links a network controller to the pacer and to the observer of the target rate. Each input (RTCP
 * reports, transport feedback, sent packets, limits, route and network state, timer ticks) becomes
 * a message to controller_, and what the controller returns goes through PostUpdates to
 * ControlHandler, which passes pacing settings to PacerController and reports the rate when it
 * changed. The controller is created once an observer is registered; limits set earlier wait in
 * initial_config_ and streams_config_. control_lock_ serializes the calls into the controller and
 * is taken again by nested calls, so it must be re-entrant.
 */
#include "webrtc/modules/congestion_controller/rtp/send_side_congestion_controller.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "webrtc/modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "webrtc/modules/pacing/paced_sender.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"

namespace webrtc {

// ---- ControlHandler -----------------------------------------------------------

ControlHandler::ControlHandler(TargetTransferRateObserver* observer, PacerController* pacer_controller)
    : observer_(observer), pacer_controller_(pacer_controller) {}

// Applies the parts of an update that are present; an absent optional leaves its earlier setting
// in force. The pacer gets its window, rates and probes before the observer hears of the new
// target, so an observer that reacts at once meets a pacer already set up for it.
void ControlHandler::PostUpdates(const NetworkControlUpdate& update) {
  if (update.congestion_window) pacer_controller_->OnCongestionWindow(*update.congestion_window);
  if (update.pacer_config) pacer_controller_->OnPacerConfig(*update.pacer_config);
  for (const ProbeClusterConfig& probe : update.probe_cluster_configs) pacer_controller_->OnProbeClusterConfig(probe);
  if (update.target_rate) {
    current_target_rate_ = update.target_rate;
    OnNetworkInvalidation();
  }
}

void ControlHandler::OnNetworkAvailability(bool available) {
  network_available_ = available;
  OnNetworkInvalidation();
}

void ControlHandler::OnOutstandingData(int64_t bytes) {
  outstanding_bytes_ = bytes;
  OnNetworkInvalidation();
}

void ControlHandler::OnPacerQueueUpdate(int64_t expected_queue_time_us) {
  // Rounds microseconds to the nearest millisecond, halves away from zero: 1499 gives 1, 1500
  // gives 2 and -1500 gives -2. Plain integer division would cut 1999 down to 1.
  pacer_expected_queue_ms_ = (expected_queue_time_us + (expected_queue_time_us >= 0 ? 500 : -500)) / 1000;
  OnNetworkInvalidation();
}

// Sends the stored rate again without the change check, so the observer is called even if nothing
// moved. The last_reported values stay as they are, and the next regular report is still compared
// with what was recorded before.
void ControlHandler::RepostTargetRate() {
  if (!current_target_rate_) return;
  if (network_available_) {
    observer_->OnTargetTransferRate(*current_target_rate_);
  } else {
    TargetTransferRate copy = *current_target_rate_;
    copy.target_rate = DataRate::Zero();
    observer_->OnTargetTransferRate(copy);
  }
}

// Shared end of every input that can alter the reported rate: a new target, network state,
// outstanding data and pacer queue time. It works out the rate, loss and round trip to report, and
// calls the observer only if they differ from the last ones. Before the first target rate there is
// nothing to report and the inputs are merely remembered.
void ControlHandler::OnNetworkInvalidation() {
  if (!current_target_rate_) return;
  // A controller's rate is never negative, but a wrong one must not reach
  // the observer as a huge unsigned count either.
  const int64_t raw_bps = current_target_rate_->target_rate.bps();
  // The minimum is taken before the narrowing cast, so a rate of 5000000000 becomes 4294967295
  // instead of wrapping to 705032704.
  int64_t target = raw_bps <= 0 ? 0 : static_cast<int64_t>(static_cast<uint32_t>(std::min<int64_t>(raw_bps, 0xFFFFFFFF)));
  const TimeDelta rtt = current_target_rate_->network_estimate.round_trip_time;
  const int64_t rtt_ms = rtt.IsFinite() ? rtt.ms() : 0;
  const double loss = static_cast<double>(current_target_rate_->network_estimate.loss_rate_ratio) * 255.0;
  // Loss is reported in 255ths, cut rather than rounded: a ratio of 0.5 gives 127.5 and so 127.
  // NaN has to be caught first, since clamp would let it through and converting it to an integer
  // is undefined.
  const uint8_t fraction_loss =
      std::isnan(loss) ? 0 : static_cast<uint8_t>(std::clamp<double>(loss, 0.0, 255.0));

  if (!network_available_) {
    target = 0;
  } else if (queue_check_ && pacer_expected_queue_ms_ > 2000) {
    target = 0;
  }
  if (!HasNetworkParametersToReportChanged(target, fraction_loss, rtt_ms, current_target_rate_->peer_feedback))
    return;
  if (network_available_) {
    current_target_rate_->target_rate = DataRate::BitsPerSec(target);
    observer_->OnTargetTransferRate(*current_target_rate_);
  } else {
    // The zero goes out in a copy, so current_target_rate_ still holds a rate to report when the
    // network comes back.
    TargetTransferRate copy = *current_target_rate_;
    copy.target_rate = DataRate::Zero();
    observer_->OnTargetTransferRate(copy);
  }
}

// Compares and also records: the values passed become the last reported ones whatever the answer,
// so a caller must act on a true result or that change is lost. At a target of 0, changes in loss
// and round trip alone do not count, which keeps a stopped sender from getting reports it cannot
// use.
bool ControlHandler::HasNetworkParametersToReportChanged(int64_t target_bps, uint8_t fraction_loss, int64_t rtt_ms,
                                                         const PeerFeedbackMap& peer_feedback) {
  const bool changed = target_bps != last_reported_target_bitrate_bps_ ||
                       !peerFeedbackMapsEqual(peer_feedback, last_reported_peer_feedback_) ||
                       (target_bps > 0 && (fraction_loss != last_reported_fraction_loss_ ||
                                           rtt_ms != last_reported_rtt_ms_));
  // Needs the previous target, so it has to stay ahead of the assignments below. Only a move to or
  // from zero is logged; 300000 to 400000 passes silently.
  if (changed && (target_bps == 0 || last_reported_target_bitrate_bps_ == 0))
    RTC_LOG(Info, "Bitrate estimate state changed, BWE: ", target_bps, " bps.");
  last_reported_target_bitrate_bps_ = target_bps;
  last_reported_fraction_loss_ = fraction_loss;
  last_reported_rtt_ms_ = rtt_ms;
  last_reported_peer_feedback_ = peer_feedback;
  return changed;
}

// ---- PacerController ----------------------------------------------------------

PacerController::PacerController(PacedSender* pacer) : pacer_(pacer) {}

void PacerController::OnCongestionWindow(DataSize window) {
  // An infinite window is handed over as -1. Finite negative values are raised to 0 so that they
  // cannot be mistaken for it.
  pacer_->SetCongestionWindow(window.IsFinite() ? std::max<int64_t>(window.bytes(), 0) : -1);
}

// pacer_paused_ remembers what the pacer was last told, so Pause and Resume are called only on a
// real change. Repeating the same state does no more than reset the outstanding count.
void PacerController::OnNetworkAvailability(bool available) {
  network_available_ = available;
  pacer_->UpdateOutstandingData(0);
  if (available && pacer_paused_) {
    pacer_->Resume();
  } else if (!available && !pacer_paused_) {
    pacer_->Pause();
  }
  pacer_paused_ = !available;
}

void PacerController::OnNetworkRouteChange() { pacer_->UpdateOutstandingData(0); }

namespace {

// bits per second of `bytes` per `window`, within what the pacer's 32 bits
// hold; 0 for a window that is not a positive finite duration.
uint32_t sendSideCcRateOf(DataSize bytes, TimeDelta window) {
  // The window is checked first: this keeps the division below from a zero divisor and means that
  // infinite data over an unusable window gives 0, not the maximum.
  if (!window.IsFinite() || window.us() <= 0 || bytes.bytes() <= 0) return 0;
  if (bytes.IsInfinite()) return 0xFFFFFFFFu;
  const double bps = static_cast<double>(bytes.bytes()) * 8000000.0 / static_cast<double>(window.us());
  // 1250 bytes in 5000 us are 2000000 bps. The product is formed in double, where a large byte
  // count times 8000000 cannot overflow as it could in 64-bit integers. The limit is tested before
  // the cast because converting a double outside the 32-bit range is undefined.
  return bps >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(bps);
}

}  // namespace

void PacerController::OnPacerConfig(const PacerConfig& config) {
  // Both rates share time_window: 1250 bytes of data and 250 of padding in 5000 us give 2000000
  // and 400000 bps. An unusable time_window therefore sets both to 0.
  pacer_->SetPacingRates(sendSideCcRateOf(config.data_window, config.time_window),
                         sendSideCcRateOf(config.pad_window, config.time_window));
  pacer_->UpdatePacingFactor(config.activity_hint);
}

void PacerController::OnProbeClusterConfig(const ProbeClusterConfig& config) {
  // An infinite rate asks for a cluster of 0 bps, as a negative one does after the clamp. Finite
  // rates above 2147483647 are cut to that, the largest the pacer's 32-bit argument holds.
  const int64_t bps = config.target_data_rate.IsFinite() ? config.target_data_rate.bps() : 0;
  pacer_->CreateProbeCluster(static_cast<int32_t>(std::clamp<int64_t>(bps, 0, INT32_MAX)));
}

void PacerController::OnOutstandingData(int64_t bytes) { pacer_->UpdateOutstandingData(bytes); }

// ---- SendSideCongestionController ----------------------------------------------

SendSideCongestionController::SendSideCongestionController(const Clock* clock, RtcEventLog* event_log,
                                                           PacedSender* pacer, int start_bitrate_bps,
                                                           int min_bitrate_bps, int max_bitrate_bps,
                                                           NetworkControllerFactoryInterface* controller_factory)
    : clock_(clock),
      pacer_(pacer),
      controller_factory_with_feedback_(controller_factory),
      controller_factory_fallback_(std::make_unique<GoogCcNetworkControllerFactory>(event_log, clock)),
      pacer_queue_updates_(pacer->IsEnabled()),
      transport_feedback_adapter_(clock),
      pacer_controller_(std::make_unique<PacerController>(pacer)),
      process_interval_(controller_factory_fallback_->GetProcessInterval()),
      last_report_block_time_(Timestamp::Millis(clock->TimeInMilliseconds())) {
  // These values wait for MaybeCreateControllers, which hands them to the factory. The initializer
  // of process_interval_ above reads controller_factory_fallback_, so that member must stay
  // declared ahead of it.
  initial_config_.constraints = ConvertConstraints(min_bitrate_bps, max_bitrate_bps, start_bitrate_bps);
  initial_config_.starting_bandwidth = DataRate::BitsPerSec(std::max(start_bitrate_bps, 0));
}

SendSideCongestionController::~SendSideCongestionController() {
  // The timers die first, so none fires into a half-destroyed object.
  pacer_queue_timer_.reset();
  controller_timer_.reset();
  feedback_cleanup_timer_.reset();
}

Timestamp SendSideCongestionController::Now() const { return Timestamp::Millis(clock_->TimeInMilliseconds()); }

// Reads non-positive arguments as absent: a minimum of -1, a maximum of 0 and a start of 0 give a
// floor of 0, an infinite ceiling and no starting rate. Leaving starting_rate empty lets a
// receiver tell "no new start" from a start at zero.
TargetRateConstraints SendSideCongestionController::ConvertConstraints(int min_bps, int max_bps,
                                                                       int start_bps) const {
  TargetRateConstraints c;
  c.at_time = Now();
  c.min_data_rate = DataRate::BitsPerSec(std::max(min_bps, 0));
  c.max_data_rate = max_bps > 0 ? DataRate::BitsPerSec(max_bps) : DataRate::Infinity();
  if (start_bps > 0) c.starting_rate = DataRate::BitsPerSec(start_bps);
  return c;
}

// Single way from a controller's answer to the pacer and the observer. Callers already hold
// control_lock_ and it is taken again here. MaybeCreateControllers builds the handler ahead of the
// controller, so no answer arrives without one to take it.
void SendSideCongestionController::PostUpdates(const NetworkControlUpdate& update) {
  rtc::CritScope lock(&control_lock_);
  if (control_handler_) control_handler_->PostUpdates(update);
}

void SendSideCongestionController::RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) {
  transport_feedback_adapter_.RegisterPacketFeedbackObserver(observer);
}

void SendSideCongestionController::DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) {
  transport_feedback_adapter_.DeRegisterPacketFeedbackObserver(observer);
}

void SendSideCongestionController::RegisterNetworkObserver(TargetTransferRateObserver* observer) {
  {
    rtc::CritScope lock(&control_lock_);
    observer_ = observer;
  }
  MaybeCreateControllers();
}

void SendSideCongestionController::SetPerPacketFeedbackAvailable(bool available) {
  rtc::CritScope lock(&control_lock_);
  packet_feedback_available_ = available;
  MaybeCreateControllers();
}

// Can be called at any time: it does nothing once a controller exists or while no observer is
// registered. Otherwise it builds handler and controller, ticks the controller once and starts the
// timers. SetPerPacketFeedbackAvailable and SignalNetworkState call it with the lock held,
// RegisterNetworkObserver without, so it locks for itself.
void SendSideCongestionController::MaybeCreateControllers() {
  rtc::CritScope lock(&control_lock_);
  if (controller_) return;
  if (!observer_) return;
  if (!control_handler_) control_handler_ = std::make_unique<ControlHandler>(observer_, pacer_controller_.get());
  // The constraints may have been set long before this moment, so their time is refreshed. The
  // next line copies in the stream limits that UpdateStreamsConfig could only store while there
  // was no controller.
  initial_config_.constraints.at_time = Now();
  initial_config_.stream_based_config = streams_config_;
  NetworkControllerFactoryInterface* factory = controller_factory_with_feedback_;
  if (factory) {
    RTC_LOG(Info, "Creating feedback based only controller");
  } else {
    RTC_LOG(Info, "Creating fallback controller");
    factory = controller_factory_fallback_.get();
  }
  controller_ = factory->Create(initial_config_);
  // Replaces the fallback factory's interval taken in the constructor, since another factory may
  // have built the controller. It must come before StartProcessPeriodicTasks, which sets the timer
  // from it.
  process_interval_ = factory->GetProcessInterval();
  // A first tick right away lets the controller give its first answer now instead of one full
  // interval later.
  UpdateControllerWithTimeInterval();
  StartProcessPeriodicTasks();
}

void SendSideCongestionController::UpdateControllerWithTimeInterval() {
  rtc::CritScope lock(&control_lock_);
  if (!controller_) return;
  ProcessInterval msg;
  msg.at_time = Now();
  PostUpdates(controller_->OnProcessInterval(msg));
}

void SendSideCongestionController::UpdatePacerQueue() {
  rtc::CritScope lock(&control_lock_);
  // The pacer answers in milliseconds while the handler takes microseconds and rounds them back.
  if (control_handler_) control_handler_->OnPacerQueueUpdate(pacer_->ExpectedQueueTimeMs() * 1000);
}

// The pacer queue and cleanup timers are created once and kept over repeated calls. The controller
// timer is dropped and rebuilt each time, because its interval may have changed; with an infinite
// or non-positive interval it stays off.
void SendSideCongestionController::StartProcessPeriodicTasks() {
  if (!periodic_tasks_enabled_) return;
  const int main_queue = xpal_mpq_main();
  if (pacer_queue_updates_ && !pacer_queue_timer_) {
    pacer_queue_timer_ = std::make_unique<zorva::base::XpalTimer>(
        [this](uint64_t) { UpdatePacerQueue(); }, kPacerQueueUpdateIntervalMs, main_queue, true);
  }
  controller_timer_.reset();
  if (process_interval_.IsFinite() && process_interval_.us() > 0) {
    // The lower bound of 1 keeps an interval shorter than a millisecond from becoming a zero timer
    // period, and the upper one keeps the cast to 32 bits exact.
    const int64_t interval_ms = std::clamp<int64_t>(process_interval_.ms(), 1, INT32_MAX);
    controller_timer_ = std::make_unique<zorva::base::XpalTimer>(
        [this](uint64_t) { UpdateControllerWithTimeInterval(); }, static_cast<uint32_t>(interval_ms), main_queue,
        true);
  }
  if (!feedback_cleanup_timer_) {
    // This callback does not take control_lock_. The packet paths reach the adapter without it
    // too, so that lock is not what guards the adapter's state.
    feedback_cleanup_timer_ = std::make_unique<zorva::base::XpalTimer>(
        [this](uint64_t) { transport_feedback_adapter_.RemoveSilentUsers(); }, kFeedbackCleanupIntervalMs,
        main_queue, true);
  }
}

void SendSideCongestionController::OnRttUpdate(int64_t avg_rtt_ms, int64_t /*max_rtt_ms*/) {
  rtc::CritScope lock(&control_lock_);
  if (!controller_) return;
  RoundTripTimeUpdate msg;
  msg.receive_time = Now();
  msg.round_trip_time = TimeDelta::Millis(avg_rtt_ms);
  // Tells the controller this is an average; OnReceivedRtcpReceiverReport sends its raw round trip
  // with false.
  msg.smoothed = true;
  PostUpdates(controller_->OnRoundTripTimeUpdate(msg));
}

void SendSideCongestionController::OnReceivedEstimatedBitrate(uint32_t bitrate_bps) {
  rtc::CritScope lock(&control_lock_);
  if (!controller_) return;
  RemoteBitrateReport msg;
  msg.receive_time = Now();
  msg.bandwidth = DataRate::BitsPerSec(bitrate_bps);
  PostUpdates(controller_->OnRemoteBitrateReport(msg));
}

// Turns the cumulative counters of the blocks into one loss report for the interval, then passes
// on the round trip, which goes out even when there are no blocks. If an SSRC moves from sequence
// 1000 to 1100 and from 5 lost to 15, it adds 100 packets and 10 lost, reported as 10 lost and 90
// received.
void SendSideCongestionController::OnReceivedRtcpReceiverReport(const std::vector<RtcpReportBlockData>& report_blocks,
                                                                int64_t rtt_ms, int64_t now_ms) {
  rtc::CritScope lock(&control_lock_);
  if (!report_blocks.empty()) {
    int64_t packets = 0;
    int64_t lost = 0;
    for (const RtcpReportBlockData& block : report_blocks) {
      const auto it = last_report_blocks_.find(block.source_ssrc);
      // The first block of an SSRC has nothing to be compared with and only sets the baseline;
      // counting it whole would charge the stream's entire past to this interval.
      if (it != last_report_blocks_.end()) {
        const int64_t packets_delta = int64_t{block.extended_highest_sequence_number} -
                                      int64_t{it->second.extended_highest_sequence_number};
        const int64_t lost_delta = int64_t{block.packets_lost} - int64_t{it->second.packets_lost};
        // A restarted peer or a reused SSRC counts backwards: its block is
        // the new baseline and says nothing about this interval.
        if (packets_delta >= 0 && lost_delta >= 0) {
          packets += packets_delta;
          lost += lost_delta;
        }
      }
      last_report_blocks_[block.source_ssrc] = block;
    }
    // Lost can exceed the packets expected, for instance 3 more lost while the highest sequence
    // number stood still. Capping it keeps packets minus lost from going negative, which would
    // become a huge unsigned count below.
    lost = std::clamp<int64_t>(lost, 0, packets);
    // Fewer than one packet received says nothing a rate can follow.
    if (packets > 0 && lost < packets) {
      TransportLossReport msg;
      msg.receive_time = Timestamp::Millis(now_ms);
      msg.start_time = last_report_block_time_;
      msg.end_time = Timestamp::Millis(now_ms);
      msg.packets_lost_delta = static_cast<uint64_t>(lost);
      msg.packets_received_delta = static_cast<uint64_t>(packets - lost);
      if (controller_) PostUpdates(controller_->OnTransportLossReport(msg));
      // Advances only with counts fit for a report, so the next report starts where this one
      // ended. It advances without a controller too, which keeps the first report sent later from
      // reaching back to construction.
      last_report_block_time_ = Timestamp::Millis(now_ms);
    }
  }
  if (!controller_) return;
  RoundTripTimeUpdate msg;
  msg.receive_time = Timestamp::Millis(now_ms);
  msg.round_trip_time = TimeDelta::Millis(rtt_ms);
  msg.smoothed = false;
  PostUpdates(controller_->OnRoundTripTimeUpdate(msg));
}

// With a controller the limits go straight to it; before that they replace the ones saved for its
// creation. A start of 0 or less leaves the saved starting_bandwidth alone, so changing only the
// minimum or maximum does not lose an earlier start rate.
void SendSideCongestionController::SetBweBitrates(int min_bitrate_bps, int start_bitrate_bps, int max_bitrate_bps) {
  rtc::CritScope lock(&control_lock_);
  const TargetRateConstraints constraints = ConvertConstraints(min_bitrate_bps, max_bitrate_bps, start_bitrate_bps);
  if (controller_) {
    PostUpdates(controller_->OnTargetRateConstraints(constraints));
    return;
  }
  initial_config_.constraints = constraints;
  if (start_bitrate_bps > 0) initial_config_.starting_bandwidth = DataRate::BitsPerSec(start_bitrate_bps);
}

void SendSideCongestionController::OnNetworkRouteChanged(const NetworkRoute& route, int start_bitrate_bps,
                                                         int min_bitrate_bps, int max_bitrate_bps) {
  transport_feedback_adapter_.SetNetworkIds(route.local_network_id, route.remote_network_id);
  // A negative overhead is raised to 0 first, as the cast to size_t would turn -1 into an enormous
  // length for AddPacket to add.
  transport_overhead_bytes_per_packet_ = static_cast<size_t>(std::max(route.packet_overhead, 0));
  rtc::CritScope lock(&control_lock_);
  NetworkRouteChange msg;
  msg.at_time = Now();
  msg.constraints = ConvertConstraints(min_bitrate_bps, max_bitrate_bps, start_bitrate_bps);
  if (controller_) {
    PostUpdates(controller_->OnNetworkRouteChange(msg));
  } else {
    // Without a controller the new route's limits become those it will be created with, just as in
    // SetBweBitrates.
    initial_config_.constraints = msg.constraints;
    if (msg.constraints.starting_rate) initial_config_.starting_bandwidth = *msg.constraints.starting_rate;
  }
  // Data counted as in flight belonged to the old route, so the pacer starts again at 0. The next
  // MaybeUpdateOutstandingData overwrites this with the adapter's count.
  pacer_controller_->OnNetworkRouteChange();
}

void SendSideCongestionController::SignalNetworkState(NetworkState state) {
  rtc::CritScope lock(&control_lock_);
  RTC_LOG(Info, "SignalNetworkState ", state == NetworkState::kUp ? "Up" : "Down");
  network_available_ = state == NetworkState::kUp;
  if (!controller_) {
    MaybeCreateControllers();
    return;
  }
  NetworkAvailability msg;
  msg.at_time = Now();
  msg.network_available = network_available_;
  // The controller answers before the handler learns of the change. When the network comes up, a
  // new rate is thus stored while the handler still treats the network as down, and the last call
  // below can then publish it. Calling the handler first would publish the older rate and then the
  // new one.
  PostUpdates(controller_->OnNetworkAvailability(msg));
  pacer_controller_->OnNetworkAvailability(network_available_);
  if (control_handler_) control_handler_->OnNetworkAvailability(network_available_);
}

namespace {

// A limit as the controller's record: negative, NaN-free by type.
DataRate sendSideCcLimit(int64_t bps) { return DataRate::BitsPerSec(std::max<int64_t>(bps, 0)); }

}  // namespace

// The three limits are one part of streams_config_; probing and pacing factor have their own
// setters. Each setter changes its fields and sends the whole record, so a value set by another
// one is not reset. Negative limits are stored as 0.
void SendSideCongestionController::SetAllocatedSendBitrateLimits(int64_t min_send_bitrate_bps,
                                                                 int64_t max_padding_bitrate_bps,
                                                                 int64_t max_total_bitrate_bps) {
  rtc::CritScope lock(&control_lock_);
  streams_config_.min_pacing_rate = sendSideCcLimit(min_send_bitrate_bps);
  streams_config_.max_padding_rate = sendSideCcLimit(max_padding_bitrate_bps);
  streams_config_.max_total_allocated_bitrate = sendSideCcLimit(max_total_bitrate_bps);
  UpdateStreamsConfig();
}

void SendSideCongestionController::EnablePeriodicAlrProbing(bool enable) {
  rtc::CritScope lock(&control_lock_);
  streams_config_.requests_alr_probing = enable;
  UpdateStreamsConfig();
}

void SendSideCongestionController::SetPacingFactor(float factor) {
  rtc::CritScope lock(&control_lock_);
  streams_config_.pacing_factor = factor;
  UpdateStreamsConfig();
}

// Callers must hold control_lock_, since streams_config_ is changed here before PostUpdates locks.
// Without a controller the record is just kept, and MaybeCreateControllers picks it up.
void SendSideCongestionController::UpdateStreamsConfig() {
  streams_config_.at_time = Now();
  if (controller_) PostUpdates(controller_->OnStreamsConfig(streams_config_));
}

// Only forwarded and not stored, unlike the stream limits: a call made before the controller
// exists has no effect. The same holds for SetEnd2EndBwe.
void SendSideCongestionController::SetPeerRateLimits(std::optional<int32_t> first_bps,
                                                     std::optional<int32_t> second_bps) {
  rtc::CritScope lock(&control_lock_);
  if (controller_) controller_->SetPeerRateLimits(first_bps, second_bps);
}

void SendSideCongestionController::SetEnd2EndBwe(bool enabled) {
  rtc::CritScope lock(&control_lock_);
  if (controller_) controller_->SetEnd2EndBwe(enabled);
}

// Gives the bandwidth of the network estimate, not the target rate, which may be zeroed while the
// estimate stands. On false, before any target rate has come, the output is left untouched, so
// callers must check the result. An infinite estimate reads as 0xFFFFFFFF.
bool SendSideCongestionController::AvailableBandwidth(uint32_t* bandwidth) const {
  rtc::CritScope lock(&control_lock_);
  if (!control_handler_) return false;
  const std::optional<TargetTransferRate> rate = control_handler_->last_transfer_rate();
  if (!rate) return false;
  const DataRate bw = rate->network_estimate.bandwidth;
  *bandwidth = bw.IsFinite() ? static_cast<uint32_t>(std::clamp<int64_t>(bw.bps(), 0, 0xFFFFFFFF)) : 0xFFFFFFFFu;
  return true;
}

void SendSideCongestionController::AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t length,
                                             const PacedPacketInfo& pacing_info) {
  // With overhead counted, a 1200-byte packet on a route with 28 bytes of overhead is recorded as
  // 1228, and that length is what the adapter gets.
  if (send_side_bwe_with_overhead_) length += transport_overhead_bytes_per_packet_;
  transport_feedback_adapter_.AddPacket(ssrc, sequence_number, length, pacing_info);
}

// A packet_id of -1 means the packet has no transport sequence number: it bypasses the adapter and
// reaches the controller only if it has a media_packet_id. Other packets are marked as sent in the
// adapter first, and the message is then built from the adapter's record.
void SendSideCongestionController::OnSentPacket(const SocketSentPacket& sent_packet) {
  if (sent_packet.packet_id == -1) {
    rtc::CritScope lock(&control_lock_);
    if (sent_packet.media_packet_id == -1 || !controller_) return;
    SentPacket msg;
    msg.send_time = Timestamp::Millis(sent_packet.send_time_ms);
    msg.size = DataSize::Bytes(static_cast<int64_t>(sent_packet.packet_size));
    msg.media_packet_id = sent_packet.media_packet_id;
    msg.media_packet_flag = sent_packet.media_packet_flag;
    PostUpdates(controller_->OnSentPacket(msg));
    return;
  }
  // Keeps the low 16 bits, so 65537 is looked up as 1. The controller gets the record's
  // long_sequence_number instead of this wrapped value.
  const auto sequence_number = static_cast<uint16_t>(sent_packet.packet_id);
  // Such a packet has not come through AddPacket, so it is entered here, ahead of the OnSentPacket
  // call that refers to it by number.
  if (sent_packet.add_to_history)
    transport_feedback_adapter_.AddPacket(sent_packet.ssrc, sequence_number, sent_packet.packet_size,
                                          PacedPacketInfo());
  transport_feedback_adapter_.OnSentPacket(sequence_number, sent_packet.send_time_ms);
  MaybeUpdateOutstandingData();
  const std::optional<PacketFeedback> packet = transport_feedback_adapter_.GetPacket(sequence_number);
  rtc::CritScope lock(&control_lock_);
  // Without a record there is no size or send time to report. The outstanding count was still
  // refreshed above, so pacer and handler are up to date either way.
  if (!packet || !controller_) return;
  SentPacket msg;
  msg.send_time = Timestamp::Millis(packet->send_time_ms);
  msg.size = DataSize::Bytes(static_cast<int64_t>(packet->payload_size));
  msg.sequence_number = packet->long_sequence_number;
  msg.data_in_flight = DataSize::Bytes(transport_feedback_adapter_.GetOutstandingBytes());
  PostUpdates(controller_->OnSentPacket(msg));
}

// Asks the adapter before taking the lock, then gives pacer and handler the same figure. The pacer
// gets it even before a handler exists.
void SendSideCongestionController::MaybeUpdateOutstandingData() {
  const int64_t bytes = transport_feedback_adapter_.GetOutstandingBytes();
  rtc::CritScope lock(&control_lock_);
  pacer_controller_->OnOutstandingData(bytes);
  if (control_handler_) control_handler_->OnOutstandingData(bytes);
}

void SendSideCongestionController::OnTransportFeedback(const rtcp::TransportFeedback& feedback) {
  const Timestamp feedback_time = Now();
  // Has to be read before the adapter processes the report, which can change the count. The
  // message carries both figures, and reading this one later would make them the same.
  const int64_t prior_in_flight = transport_feedback_adapter_.GetOutstandingBytes();
  // One per thread and reused: a fresh vector per report allocated, and
  // reports of two transports may come on two threads.
  thread_local std::vector<PacketFeedback> vector;
  // The vector may still hold the previous report's entries, so the adapter must replace them
  // rather than append, or old packets would be reported twice.
  transport_feedback_adapter_.OnTransportFeedback(feedback, vector);
  MaybeUpdateOutstandingData();
  // The vector belongs to this thread alone, so it is sorted before the lock is taken and the
  // timers need not wait for it.
  std::sort(vector.begin(), vector.end(), packetFeedbackLess);
  // Feedback comes on the network thread while the timers run on the main
  // queue: the controller is called by one thread at a time.
  rtc::CritScope lock(&control_lock_);
  if (vector.empty() || !controller_) return;
  TransportPacketsFeedback msg;
  msg.feedback_ssrc = feedback.sender_ssrc();
  msg.feedback_time = feedback_time;
  msg.prior_in_flight = DataSize::Bytes(prior_in_flight);
  msg.data_in_flight = DataSize::Bytes(transport_feedback_adapter_.GetOutstandingBytes());
  msg.packet_feedbacks.reserve(vector.size());
  for (const PacketFeedback& p : vector) {
    PacketResult r;
    // An arrival time of -1 marks a packet that was not received, which the controller sees as a
    // receive time of plus infinity.
    r.receive_time = p.arrival_time_ms == -1 ? Timestamp::PlusInfinity() : Timestamp::Millis(p.arrival_time_ms);
    // Without a send time sent_packet stays empty, but the result is still added, so there is one
    // entry for each packet of the report.
    if (p.send_time_ms != -1) {
      SentPacket sent;
      sent.send_time = Timestamp::Millis(p.send_time_ms);
      sent.size = DataSize::Bytes(static_cast<int64_t>(p.payload_size));
      sent.pacing_info = p.pacing_info;
      sent.sequence_number = p.long_sequence_number;
      r.sent_packet = sent;
    }
    msg.packet_feedbacks.push_back(r);
  }
  PostUpdates(controller_->OnTransportPacketsFeedback(std::move(msg)));
}

void SendSideCongestionController::OnPeerRateReport(int32_t rate_bps, float loss, int32_t rtt_ms, int32_t value_a,
                                                    int32_t value_b) {
  rtc::CritScope lock(&control_lock_);
  if (!controller_) return;
  PeerRateReport msg;
  msg.at_time = Now();
  msg.rate_bps = rate_bps;
  msg.loss = loss;
  msg.rtt_ms = rtt_ms;
  msg.value_a = value_a;
  msg.value_b = value_b;
  PostUpdates(controller_->OnPeerRateReport(msg));
}

void SendSideCongestionController::OnNytRemoteVosFeedback(uint32_t user_id, const RemoteVosFeedbackReport& feedback) {
  rtc::CritScope lock(&control_lock_);
  // The time passed is that of handling the report here, not one taken from the peer.
  // OnNytFeedback does the same, with the time as its first argument.
  if (controller_) PostUpdates(controller_->OnNytRemoteVosFeedback(user_id, feedback, Now()));
}

// Repeats the last rate without asking the controller; before the first target rate the handler
// ignores it.
void SendSideCongestionController::RepostTargetRate() {
  rtc::CritScope lock(&control_lock_);
  if (control_handler_) control_handler_->RepostTargetRate();
}

void SendSideCongestionController::OnAccFeedback(uint32_t user_id, const std::vector<uint8_t>& message) {
  rtc::CritScope lock(&control_lock_);
  // An empty message is dropped here, so the controller can count on at least one byte.
  if (message.empty() || !controller_) return;
  AccFeedbackReport msg;
  msg.at_time = Now();
  msg.user_id = user_id;
  msg.message = message;
  msg.extra = acc_feedback_param_;
  PostUpdates(controller_->OnAccFeedback(msg));
}

void SendSideCongestionController::OnNytFeedback(uint32_t user_id, const NytDownlinkFeedbackReport& feedback) {
  rtc::CritScope lock(&control_lock_);
  if (controller_) PostUpdates(controller_->OnNytFeedback(Now(), user_id, feedback));
}

}  // namespace webrtc
