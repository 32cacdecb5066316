#include "nyt/network/path.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "nyt/base/debug_chart.h"
#include "nyt/base/logging.h"
#include "nyt/config/options_map.h"
#include "nyt/congestion/loss_detection.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/network/link_stats.h"
#include "nyt/network/path_route.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/session.h"
#include "nyt/network/stats_accumulator.h"

namespace zorva::nyt {
namespace {

// Asks the cache for a settled packet's record ahead of its use. The frames
// of an acknowledged packet are handed on after the congestion event; sent
// a round trip ago, with a large window in flight, the record has long left
// the cache, and fetching it while the rest of the acknowledgement is
// processed hides most of the misses.
void PathPrefetchPacket(const DataPacket* packet) {
  const char* bytes = reinterpret_cast<const char*>(packet);
  for (size_t offset = 0; offset < sizeof(DataPacket); offset += 64) __builtin_prefetch(bytes + offset, 1, 3);
}

constexpr int64_t kPathRttWindow = 10000000;
constexpr int64_t kPathMinTimerInterval = 200000;
constexpr int64_t kPathMaxTimerInterval = 1000000;
constexpr int64_t kPathMinExpiredDelay = 2000000;
constexpr int64_t kPathMaxExpiredDelay = 10000000;
constexpr int64_t kPathLowPowerInterval = 1000000;
constexpr uint32_t kPathMinPacketSize = 576;
constexpr uint32_t kPathMaxPacketSize = 1452;
constexpr uint32_t kPathCidOverhead = 22;
constexpr uint32_t kPathPlainOverhead = 14;
// A slow-start probe pays off only where slow start itself takes long.
constexpr int64_t kPathSlowStartProbeMinRtt = 30000;
// The trendline restarts from scratch after this much silence.
constexpr int64_t kPathTrendlineIdleReset = 2000000;
// The peer stamps receive times from its own path's creation, which lies
// within a handshake of ours (µs).
constexpr int64_t kPathPeerBaseSkew = 10000000;
constexpr int32_t kPathTrendlineGroupMs = 5;
// The smallest padding packet that still carries a payload byte.
constexpr int64_t kPathMinPaddingPacket = 23;

const char* PathAddressChangeText(int type) {
  static const char* const kNames[] = {"NO_CHANGE",           "PORT_CHANGE",         "IPV4_SUBNET_CHANGE",
                                       "IPV4_TO_IPV4_CHANGE", "IPV4_TO_IPV6_CHANGE", "IPV6_TO_IPV4_CHANGE",
                                       "IPV6_TO_IPV6_CHANGE"};
  return type >= 0 && type <= 6 ? kNames[type] : "";
}

const char* PathFrameTypeName(size_t index) {
  static const char* const kNames[] = {"kAckFrame",     "kStreamFrame",          "kPingFrame",    "kCloseFrame",
                                       "kCongestionFeedbackFrame", "kControlFrame", "kPathEventFrame"};
  return index < 7 ? kNames[index] : "";
}

// The counting bits of a packet-number word as path validation compares
// them: 16 bits in 16-bit mode, else 24.
bool PathSameSequence(PacketNumber a, PacketNumber b) {
  const uint32_t mask = (a.raw() & PacketNumber::k16BitModeBit) != 0 ? PacketNumber::kMask16 : PacketNumber::kMask24;
  return a.IsInitialized() && b.IsInitialized() && (a.raw() & mask) == (b.raw() & mask);
}

}  // namespace

// The window and pacing decision, opened for the probe packets of a
// timeout, which must leave although the window is full.
class PathSendGate final : public SendPacer {
 public:
  explicit PathSendGate(PacingSender& pacer) : pacer_(pacer) {}
  int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool retransmittable) override {
    return open_ ? 0 : pacer_.TimeUntilSend(now, bytes_in_flight, retransmittable);
  }
  bool open_ = false;

 private:
  PacingSender& pacer_;
};

// What the bandwidth probes read of the path's current congestion
// controller, whichever it is at the time.
class PathProbeSource final : public ProbeSendAlgorithm {
 public:
  explicit PathProbeSource(const std::unique_ptr<SendAlgorithm>& algorithm) : algorithm_(algorithm) {}
  int64_t BandwidthEstimate(int64_t) const override {
    return algorithm_ != nullptr ? algorithm_->BandwidthEstimate().ToBitsPerSecond() : 0;
  }
  bool InSlowStart() const override { return algorithm_ != nullptr && algorithm_->InSlowStart(); }
  bool AllowsProbing() const override { return algorithm_ == nullptr || algorithm_->IsProbingAllowed(); }

 private:
  const std::unique_ptr<SendAlgorithm>& algorithm_;
};

Path* CreatePath(Platform* platform, const PathParams& params, std::unique_ptr<PathRoute> route,
                 std::unique_ptr<CrypterPair> cipher, PathVisitor* visitor, std::shared_ptr<PathHandle> handle,
                 LifecycleObserver* observer, const NytConfig* config, int64_t creation_time) {
  return new Path(platform, params, std::move(route), std::move(cipher), visitor, std::move(handle), observer, config,
                  creation_time);
}

Path::Path(Platform* platform, const PathParams& params, std::unique_ptr<PathRoute> route,
           std::unique_ptr<CrypterPair> cipher, PathVisitor* visitor, std::shared_ptr<PathHandle> handle,
           LifecycleObserver* observer, const NytConfig* config, int64_t creation_time)
    : platform_(platform),
      clock_(*platform->GetClock()),
      visitor_(visitor),
      observer_(observer),
      creation_time_(creation_time),
      name_(params.name),
      local_public_address_(params.local_public_address),
      connection_id_(params.connection_id),
      path_id_(params.path_id),
      self_initial_sequence_(params.self_initial_sequence.IsInitialized() ? params.self_initial_sequence
                                                                          : PacketNumber::FromWire(1)),
      handle_(std::move(handle)),
      peer_initial_sequence_(params.peer_initial_sequence),
      cipher_(cipher != nullptr ? std::move(cipher) : std::make_unique<CrypterPair>()),
      reader_(0, 0xFFFF, cipher_.get()),
      pacer_(1000, 10, Bandwidth::FromBitsPerSecond(50000)),
      mtu_prober_(this, clock_),
      incoming_(params.peer_initial_sequence),
      unacked_(1000),
      keep_alive_(this, creation_time),
      last_stats_update_(clock_.Now()) {
  gate_ = std::make_unique<PathSendGate>(pacer_);
  if (params.statistics) {
    stats_ = std::make_unique<PathStats>();
    stats_->path_id = params.path_id.value_or(kNoPathId);
    stats_->creation_time = creation_time;
    previous_stats_ = std::make_unique<PathStats>(*stats_);
    accumulator_ = std::make_unique<StatsAccumulator>();
  }
  send_alarm_ = platform->CreateAlarm(nullptr);
  ack_manager_ = std::make_unique<AckManager>(
      platform->CreateAlarm(nullptr), clock_,
      [this](int64_t now, const uint8_t* bytes, size_t n) { SendAck(now, bytes, n); }, creation_time);
  ack_delay_ = std::make_unique<AckDelayController>(ack_manager_.get(), stats_.get(), &rtt_, clock_.Now());
  reorder_gap_alarm_ = platform->CreateAlarm(nullptr);
  incoming_reorder_ = std::make_unique<IncomingReorderingTracker>(*this, incoming_, *reorder_gap_alarm_, clock_);
  SentPacketManager::Params spm;
  spm.first_packet_number = self_initial_sequence_;
  spm.connection_id = params.connection_id;
  spm.path_id = params.path_id;
  sent_packet_manager_ = std::make_unique<SentPacketManager>(this, clock_, std::move(route), *send_alarm_,
                                                             ack_manager_.get(), gate_.get(), unacked_,
                                                             cipher_.get(), spm);
  retransmission_ = std::make_unique<RetransmissionManager>(*this, clock_, unacked_, rtt_, true);
  retransmission_->SetPathStats(stats_.get());
  feedback_ = std::make_unique<CongestionFeedbackScheduler>(
      stats_.get(), [this](int64_t now, CongestionFeedbackFrame f) { SendFeedback(now, std::move(f)); },
      creation_time);

  probe_source_ = std::make_unique<PathProbeSource>(send_algorithm_);
  probes_ = std::make_unique<ProbeControllerSet>(this, clock_, platform->GetRandom(), probe_source_.get(),
                                                 stats_.get());
  probes_->SetClusterTimeout(max_inflight_expired_delay_);
  policing_ = std::make_unique<TrafficPolicingDetector>(unacked_);
  loss_differentiation_ = std::make_unique<LossDifferentiation>();
  bandwidth_limit_ = std::make_unique<BandwidthLimitDetector>();

  if (handle_ != nullptr) handle_->set_target(this);
  rtt_.SetWindow(kPathRttWindow);
  const int64_t initial_rtt =
      params.initial_rtt > 0 ? params.initial_rtt : (params.estimated_rtt > 0 ? params.estimated_rtt : 1000);
  rtt_.SetInitialRtt(initial_rtt);

  const int64_t now = clock_.Now();
  SetMaxPacketSize(1000);
  SetCongestionControlType(kBBRv1);
  SetLossDetectionType(0);
  // The ack delay algorithm's delay holds from the first packet on.
  ack_delay_->Recompute(now);
  low_resolution_timer_ = platform->CreateTimer();
  low_resolution_timer_->Start(low_resolution_interval_ / 1000, [this] { OnLowResolutionTimer(); });

  NYT_LOG(1) << LogPrefix() << "create path " << static_cast<const void*>(this)
             << ", self initial seq: " << self_initial_sequence_.ToString()
             << ", peer initial seq: " << peer_initial_sequence_.ToString()
             << ", local public address: " << local_public_address_.ToString()
             << ", initial rtt: " << rtt_.initial_rtt() / 1000 << "ms, forged protocol: "
             << static_cast<int>(params.forged_protocol != 0) << ", connection_id: "
             << (connection_id_ ? std::to_string(*connection_id_) : std::string("null"))
             << ", path_id: " << (path_id_ ? std::to_string(*path_id_) : std::string("null"))
             << ", cc: " << SendAlgorithmTypeName(congestion_control_type())
             << ", pacing: " << (pacer_.enabled() ? "true" : "false")
             << ", estimated rtt: " << params.estimated_rtt / 1000 << "ms";
  if (config != nullptr) SetFromConfig(*config);
  ApplyInitialRttRule(now);
  RecomputePredictedExpiry();
}

Path::~Path() {
  reorder_gap_alarm_->Cancel();
  if (cached_alarm_ != nullptr) cached_alarm_->Cancel();
  if (time_wait_alarm_ != nullptr) time_wait_alarm_->Cancel();
  send_alarm_->Cancel();
  if (observer_ != nullptr) observer_->OnPathDestroyed(name_, clock_.Now(), handle_.get());
  NYT_LOG(1) << LogPrefix() << "destroy path " << static_cast<const void*>(this);
  if (handle_ != nullptr && handle_->target() == this) handle_->set_target(nullptr);
  low_resolution_timer_.reset();
  probe_timer_.reset();
  // The controllers go without telling the path anything.
  probes_.reset();
  pacer_.set_sender(nullptr);
}

std::string Path::LogPrefix() const {
  std::ostringstream out;
  out << "[";
  if (connection_id_) out << *connection_id_ << "|";
  if (path_id_) {
    out << static_cast<int>(*path_id_) << "|" << GetLocalEndpoint().ToString() << "->";
  } else {
    out << "remote:";
  }
  out << GetRemoteEndpoint().ToString() << "] ";
  return out.str();
}

// ---------------------------------------------------------------------------
// PathInterface

const Endpoint& Path::GetRemoteEndpoint() const { return sent_packet_manager_->route().GetRemoteEndpoint(); }
const Endpoint& Path::GetLocalEndpoint() const { return sent_packet_manager_->route().GetLocalEndpoint(); }
const PathStats& Path::GetStats() const { return stats_ != nullptr ? *stats_ : EmptyPathStats(); }

void Path::SetPreferenceRatios(double ratio) {
  SetPreferenceRatio(Source::kSelf, ratio);
  SetPreferenceRatio(Source::kPeer, ratio);
}

void Path::SetPreferenceRatio(Source source, double ratio) {
  CallbackGuard guard(*this);
  if (!(ratio >= 0.01)) ratio = 0.01;  // also a NaN
  if (ratio > 1.0) ratio = 1.0;
  NYT_LOG(1) << LogPrefix() << "set preference ratio " << ratio << ", endpoint "
             << (source == Source::kSelf ? "Source::kSelf" : "Source::kPeer");
  if (source == Source::kSelf) {
    preference_ratio_ = ratio;
    RecomputePredictedExpiry();
    return;
  }
  OptionsMap options;
  options.Set(0, static_cast<uint64_t>(std::llround(ratio * 100)));
  SendPathEventFrame(clock_.Now(), PathEventFrame::Option(path_id_.value_or(kNoPathId), options));
}

void Path::Close(int error_code, const std::string& detail) {
  if (state_ != kActive) return;
  CallbackGuard guard(*this);
  BeginClosing("api call to close path", 1, error_code, detail);
  StartTimeWait();
  PathEventFrame abandon =
      PathEventFrame::Abandon(path_id_.value_or(kNoPathId), static_cast<uint16_t>(error_code), detail);
  NYT_LOG(1) << LogPrefix() << "Send " << abandon.ToString();
  sent_packet_manager_->SendPathEventFrame(clock_.Now(), std::move(abandon));
}

void Path::SetFromConfig(const NytConfig& config) {
  CallbackGuard guard(*this);
  const int64_t now = clock_.Now();
  if (config.max_packet_size) {
    const uint32_t size = std::clamp(*config.max_packet_size, kPathMinPacketSize, kPathMaxPacketSize);
    if (size != max_packet_size_) SetMaxPacketSize(size);
  }
  if (config.mtu_discover_target) mtu_prober_.SetFinalTarget(*config.mtu_discover_target);
  if (config.enable_mtu_discovery) mtu_prober_.SetFallbackObserverEnabled(*config.enable_mtu_discovery, now);
  if (config.enable_mtu_discovery) mtu_search_on_ = *config.enable_mtu_discovery;
  SendAlgorithmConfig cc;
  if (config.padding_bandwidth && !config.padding_bandwidth->IsInfinite()) {
    cc.padding_limits = PaddingLimits{*config.padding_bandwidth, *config.padding_bandwidth};
  }
  if (config.ping_interval && config.ping_interval->ToMicroseconds() >= 0) {
    keep_alive_.set_ping_interval(config.ping_interval->ToMicroseconds());
  }
  if (config.remote_timeout && config.remote_timeout->ToMicroseconds() >= 0) {
    keep_alive_.set_remote_timeout(config.remote_timeout->ToMicroseconds());
  }
  if (config.low_resolution_timer_interval) {
    low_resolution_interval_ = std::clamp(config.low_resolution_timer_interval->ToMicroseconds(),
                                          kPathMinTimerInterval, kPathMaxTimerInterval);
    low_resolution_timer_->Start(low_resolution_interval_ / 1000, [this] { OnLowResolutionTimer(); });
  }
  if (config.loss_detection_type) SetLossDetectionType(*config.loss_detection_type);
  if (config.enable_dynamic_loss_detection_type) {
    flags_ = *config.enable_dynamic_loss_detection_type ? (flags_ | kFlagDynamicLoss) : (flags_ & ~kFlagDynamicLoss);
  }
  if (config.congestion_control_type) SetCongestionControlType(*config.congestion_control_type);
  if (config.pacing_granularity) {
    pacing_configured_off_ = config.pacing_granularity->IsInfinite();
    if (!pacing_configured_off_) pacer_.SetPacingGranularity(config.pacing_granularity->ToMicroseconds());
    SetPacing(!pacing_configured_off_);
  }
  if (config.min_pacing_rate) pacer_.set_min_pacing_rate(*config.min_pacing_rate);
  if (config.congestion_control_priv_flag) {
    NYT_LOG(1) << LogPrefix() << "set cc private flag: " << *config.congestion_control_priv_flag;
    cc.private_flags = *config.congestion_control_priv_flag;
  }
  if (config.enable_congestion_control_limit && !*config.enable_congestion_control_limit) send_alarm_->Cancel();
  if (config.default_ack_delay) ack_delay_->SetDefaultAckDelay(config.default_ack_delay->ToMicroseconds());
  if (config.ack_delay_type) ack_delay_->SetAlgorithm(*config.ack_delay_type);
  if (config.default_ack_ack) ack_delay_->SetDefaultAckAck(*config.default_ack_ack);
  if (config.enable_dynamic_ack_ack) ack_delay_->SetDynamicAckAck(*config.enable_dynamic_ack_ack);
  if (config.enable_dynamic_ack_frequency) ack_delay_->SetDynamicAckFrequency(*config.enable_dynamic_ack_frequency);
  if (config.enable_ack_aggregation_when_piggybacking) {
    ack_manager_->ConfigureAckAggregation(*config.enable_ack_aggregation_when_piggybacking);
  }
  if (config.ack_eliciting_threshold) ack_manager_->SetAckElicitingThreshold(*config.ack_eliciting_threshold);
  if (config.default_ack_delay || config.enable_dynamic_ack_delay || config.ack_delay_type ||
      config.default_ack_ack || config.enable_dynamic_ack_ack || config.enable_dynamic_ack_frequency ||
      config.enable_ack_aggregation_when_piggybacking) {
    ack_delay_->Recompute(now);
  }
  if (config.initial_bandwidth_estimation) cc.initial_bandwidth_estimation = *config.initial_bandwidth_estimation;
  if (config.initial_congestion_window_in_packets) {
    cc.initial_cwin_in_packet = static_cast<int32_t>(*config.initial_congestion_window_in_packets);
  }
  if (config.enable_traffic_shaping_detection) {
    cc.enable_traffic_shaping_detection = *config.enable_traffic_shaping_detection;
  }
  if (config.expire_time_to_reset_shaping_detector) {
    cc.expire_time_to_reset_shaping_detector = *config.expire_time_to_reset_shaping_detector;
  }
  if (config.expire_time_to_reset_shaping_estimate) {
    cc.expire_time_to_reset_shaping_estimate = *config.expire_time_to_reset_shaping_estimate;
  }
  if (config.default_disable_config_sets) cc.config_set_1_enabled = (config.DisabledConfigSets() & 0x2) == 0;
  if (config.congestion_window_compensation_jitter_gain) {
    cc.congestion_window_compensation_jitter_gain = *config.congestion_window_compensation_jitter_gain;
  }
  if (config.congestion_window_compensation_mode) {
    cc.congestion_window_compensation_mode = *config.congestion_window_compensation_mode;
  }
  if (config.slowstart_acceleration) {
    cc.slowstart_acceleration_max_rtt_num = static_cast<int32_t>(config.slowstart_acceleration->max_rtt_num);
    cc.slowstart_acceleration_max_duration = config.slowstart_acceleration->max_duration;
  }
  if (config.allow_quit_slowstart_in_applimited) {
    cc.allow_quit_slowstart_in_applimited = *config.allow_quit_slowstart_in_applimited;
  }
  if (config.enable_conservative_probe_rtt_mode) {
    cc.enable_conservative_probe_rtt_mode = *config.enable_conservative_probe_rtt_mode;
  }
  if (config.adaptive_choosing_congestion_control) {
    flags_ = *config.adaptive_choosing_congestion_control ? (flags_ | kFlagAdaptiveCc) : (flags_ & ~kFlagAdaptiveCc);
  }
  if (config.max_probe_bandwidth_in_slow_start) {
    ConfigureSlowStartProbe(*config.max_probe_bandwidth_in_slow_start, now, &cc);
  }
  if (config.enable_congestion_control_stats) {
    flags_ = *config.enable_congestion_control_stats ? (flags_ | kFlagCcStats) : (flags_ & ~kFlagCcStats);
  }
  if (config.debug_stats_interval) {
    const int64_t interval = config.debug_stats_interval->ToMicroseconds();
    if (interval > 0 && !config.debug_stats_interval->IsInfinite()) {
      debug_interval_ = interval;
      MaybePrintDebugStats(now, true);
    } else {
      debug_interval_ = 0;
    }
  }
  if (config.update_stats_interval) {
    update_stats_interval_ = config.update_stats_interval->ToMicroseconds();
    // The interval may be the peer's, from its hello, anywhere in the range:
    // twice it saturates.
    int64_t twice = 0;
    if (__builtin_mul_overflow(update_stats_interval_, 2, &twice)) {
      twice = update_stats_interval_ > 0 ? std::numeric_limits<int64_t>::max()
                                         : std::numeric_limits<int64_t>::min();
    }
    statistics_window_ = std::min(max_inflight_expired_delay_, twice);
  }
  if (config.congestion_feedback_interval) {
    const TimeDelta interval = *config.congestion_feedback_interval;
    if (interval.ToMicroseconds() == 0 || interval.IsInfinite()) {
      feedback_.reset();
    } else {
      if (feedback_ == nullptr) {
        feedback_ = std::make_unique<CongestionFeedbackScheduler>(
            stats_.get(), [this](int64_t t, CongestionFeedbackFrame f) { SendFeedback(t, std::move(f)); },
            creation_time_);
      }
      feedback_->set_interval(interval.ToMicroseconds());
    }
  }
  if (config.enable_stream_traffic_stats && stats_ != nullptr) {
    stats_->stream_sent_counting = stats_->stream_received_counting = *config.enable_stream_traffic_stats;
    previous_stats_->stream_sent_counting = previous_stats_->stream_received_counting =
        *config.enable_stream_traffic_stats;
  }
  if (config.probe_options) ConfigureApplicationProbe(*config.probe_options, now, &cc);
  if (loss_detection_ != nullptr) loss_detection_->SetFromConfig(config);
  if (config.max_inflight_expired_delay) {
    max_inflight_expired_delay_ = std::clamp(config.max_inflight_expired_delay->ToMicroseconds(),
                                             kPathMinExpiredDelay, kPathMaxExpiredDelay);
    if (loss_detection_ != nullptr) loss_detection_->SetMaxInflightExpiredDelay(&max_inflight_expired_delay_);
    probes_->SetClusterTimeout(max_inflight_expired_delay_);
  }
  if (config.max_pto_count) max_pto_count_ = *config.max_pto_count;
  if (config.enable_traffic_policing_detection) {
    if (!*config.enable_traffic_policing_detection) {
      policing_.reset();
    } else if (policing_ == nullptr) {
      policing_ = std::make_unique<TrafficPolicingDetector>(unacked_);
    }
  }
  if (config.enable_loss_differentiation) {
    if (!*config.enable_loss_differentiation) {
      loss_differentiation_.reset();
    } else if (loss_differentiation_ == nullptr) {
      loss_differentiation_ = std::make_unique<LossDifferentiation>();
    }
  }
  if (config.lda_max_random_loss_rate && *config.lda_max_random_loss_rate <= 100 && loss_differentiation_ != nullptr) {
    loss_differentiation_->set_max_random_loss_rate(*config.lda_max_random_loss_rate / 100.0);
  }
  if (config.enable_bandwidth_limit_detection) {
    if (!*config.enable_bandwidth_limit_detection) {
      bandwidth_limit_.reset();
      if (stats_ != nullptr) stats_->bw_in_limit = stats_->bandwidth_limit_suspected = false;
    } else if (bandwidth_limit_ == nullptr) {
      bandwidth_limit_ = std::make_unique<BandwidthLimitDetector>();
    }
  }
  if (config.enable_trendline_estimator) {
    if (!*config.enable_trendline_estimator) {
      trendline_.reset();
      inter_arrival_.reset();
      if (stats_ != nullptr) stats_->trendline_figure = 0;
    } else if (trendline_ == nullptr) {
      trendline_overusing_threshold_.reset();
      trendline_congestion_threshold_.reset();
      ResetTrendline();
    }
  }
  if (trendline_ != nullptr) {
    // Non-positive thresholds are ignored, as the estimator ignores them.
    if (config.trendline_estimator_overusing_threshold && *config.trendline_estimator_overusing_threshold > 0) {
      trendline_overusing_threshold_ = *config.trendline_estimator_overusing_threshold;
      trendline_->SetOverusingThreshold(*trendline_overusing_threshold_);
    }
    if (config.trendline_estimator_congestion_threshold && *config.trendline_estimator_congestion_threshold > 0) {
      trendline_congestion_threshold_ = *config.trendline_estimator_congestion_threshold;
      trendline_->SetCongestionThreshold(*trendline_congestion_threshold_);
    }
  }
  if (config.path_prediction_strategy) {
    prediction_strategy_ = *config.path_prediction_strategy;
    NYT_LOG(1) << LogPrefix() << "set path prediction strategy " << static_cast<int>(prediction_strategy_);
  }
  if (config.initial_unpaced_burst_packets) {
    pacer_.set_initial_burst_packets(*config.initial_unpaced_burst_packets);
    pacer_.set_burst_left(*config.initial_unpaced_burst_packets);
  }
  if (config.max_continuous_insane_packet_count) insane_packet_limit_ = *config.max_continuous_insane_packet_count;
  if (config.enable_stream_frame_aggregation) {
    sent_packet_manager_->SetCoalesceInCallback(*config.enable_stream_frame_aggregation);
  }
  if (config.link_stats_packet_count) link_stats_packet_count_ = *config.link_stats_packet_count;
  if (config.enable_application_data_for_padding) {
    flags_ = *config.enable_application_data_for_padding ? (flags_ | kFlagAppDataPadding)
                                                          : (flags_ & ~kFlagAppDataPadding);
  }
  if (send_algorithm_ != nullptr) send_algorithm_->SetPaddingLimits(cc);
  const std::string text = config.ToString();
  if (!text.empty()) {
    NYT_LOG(1) << LogPrefix() << "SetFromConfig " << text;
  }
}

// ---------------------------------------------------------------------------
// Sending

bool Path::MayWrite(int64_t now, bool retransmittable) {
  // Frames queued inside the sent packet manager go first; while any wait,
  // new frames wait too.
  if (sent_packet_manager_->pending_count() != 0) return false;
  if (retransmittable && !unacked_.MakeRoom()) {
    NYT_LOG_LIMITED(2) << LogPrefix() << "hold new data: " << unacked_.slot_count()
                       << " packets tracked, at most " << unacked_.max_slots() << ", oldest still unsettled";
    return false;
  }
  const int64_t delay = gate_->TimeUntilSend(now, unacked_.bytes_in_flight(), retransmittable);
  if (delay == 0) return true;
  if (delay != INT64_MAX) send_alarm_->Update(now + delay, 1000);
  return false;
}

void Path::CountStreamSent(const StreamFrame& frame) {
  if (stats_ == nullptr) return;
  const uint32_t length = frame.payload.total_length();
  stats_->stream_bytes_sent += length;
  if (stats_->stream_sent_counting) stats_->stream_sent[frame.stream_id].bytes += length;
}

void Path::AddStreamFrames(int64_t now, std::span<StreamFrame> frames) {
  for (const StreamFrame& f : frames) {
    CountStreamSent(f);
    padding_app_bytes_ += f.payload.total_length();
  }
  sent_packet_manager_->SendStreamFrames(now, frames);
}

bool Path::SendStreamFrame(int64_t now, StreamFrame frame, bool queue_when_blocked) {
  return SendStreamFrames(now, std::span<StreamFrame>(&frame, 1), queue_when_blocked);
}

bool Path::SendStreamFrames(int64_t now, std::span<StreamFrame> frames, bool queue_when_blocked) {
  if (state_ != kActive) {
    NYT_LOG(2) << LogPrefix() << "should not send stream data in state: " << static_cast<char>(state_);
    return false;
  }
  if (frames.empty()) return true;
  CallbackGuard guard(*this);
  uint32_t total = 0;
  for (const StreamFrame& f : frames) total += f.payload.total_length();
  if (stats_ != nullptr) stats_->stream_bytes_offered += total;
  if (MayWrite(now, true)) {
    AddStreamFrames(now, frames);
    return true;
  }
  if (!queue_when_blocked) return false;
  for (StreamFrame& f : frames) pending_.push_back({PendingFrame(std::move(f)), now});
  if (stats_ != nullptr) stats_->bytes_queued += total;
  return true;
}

void Path::SendControlFrame(ControlFrame frame, bool queue_when_blocked) {
  if (state_ == kClosed) return;
  CallbackGuard guard(*this);
  const int64_t now = clock_.Now();
  if (!queue_when_blocked || MayWrite(now, true)) {
    if (stats_ != nullptr) {
      stats_->control_bytes_sent[std::min<int>(frame.kind(), 3)] += frame.Length();
      stats_->control_bytes_sent[4] += frame.Length();
    }
    sent_packet_manager_->SendControlFrame(now, std::move(frame));
    return;
  }
  if (stats_ != nullptr) stats_->bytes_queued += frame.Length();
  pending_.push_back({PendingFrame(std::move(frame)), now});
}

bool Path::SendCloseFrame(int64_t now, CloseFrame frame) {
  if (state_ == kClosed) return false;
  CallbackGuard guard(*this);
  sent_packet_manager_->SendCloseFrame(now, std::move(frame));
  return true;
}

void Path::SendPathEventFrame(int64_t now, PathEventFrame frame) {
  if (state_ == kClosed) return;
  CallbackGuard guard(*this);
  NYT_LOG(1) << LogPrefix() << "Send " << frame.ToString();
  sent_packet_manager_->SendPathEventFrame(now, std::move(frame));
}

void Path::SendAck(int64_t now, const uint8_t* bytes, size_t length) {
  if (state_ == kClosed) return;
  CallbackGuard guard(*this);
  sent_packet_manager_->SendAckBytes(now, bytes, length);
}

void Path::SendFeedback(int64_t now, CongestionFeedbackFrame frame) {
  if (state_ != kActive) return;
  sent_packet_manager_->SendCongestionFeedbackFrame(now, std::move(frame));
}

void Path::SendPing(int64_t now, int64_t /*extension*/, int64_t /*elapsed*/) {
  if (state_ == kClosed) return;
  sent_packet_manager_->SendPingFrame(now);
}

bool Path::IsWritable() const {
  const bool congested = rtt_.smoothed_rtt() - rtt_.min_rtt() > 200000 || (stats_ != nullptr && stats_->bw_in_limit);
  return !(congested && pending_.size() > kMaxPendingFrames);
}

void Path::SetPaddingRate(int64_t min_rate, int64_t max_rate) {
  padding_rate_ = {min_rate, max_rate};
  if (send_algorithm_ == nullptr) return;
  SendAlgorithmConfig cc;
  cc.padding_limits = PaddingLimits{Bandwidth::FromBitsPerSecond(min_rate), Bandwidth::FromBitsPerSecond(max_rate)};
  send_algorithm_->SetPaddingLimits(cc);
}

void Path::SetBandwidthLimit(int64_t rate, int64_t value) {
  if (bandwidth_limit_ != nullptr) bandwidth_limit_->set_bandwidth_bound(value);
  pacer_.set_max_source(Bandwidth::FromBitsPerSecond(value));
  if (send_algorithm_ == nullptr) return;
  SendAlgorithmConfig cc;
  cc.application_params = ApplicationParams{Bandwidth::FromBitsPerSecond(rate), Bandwidth::FromBitsPerSecond(value)};
  send_algorithm_->SetPaddingLimits(cc);
}

uint32_t Path::SendPadding(int64_t now, uint32_t size) {
  if (state_ != kActive || size < kPathCidOverhead) return 0;
  if (!mtu_probe_in_flight_ && !MayWrite(now, true)) return 0;
  CallbackGuard guard(*this);
  const uint32_t payload = size - (connection_id_ ? kPathCidOverhead : kPathPlainOverhead);
  StreamFrame frame;
  frame.stream_id = StreamFrame::kPaddingStreamId;
  bool filled = false;
  if ((flags_ & kFlagAppDataPadding) != 0 && !mtu_probe_in_flight_) {
    if (session_ != nullptr) {
      session_->GetStreamFrameForPadding(&frame, payload);
      filled = !frame.payload.empty();
    } else {
      filled = visitor_->GetStreamFrameForPadding(this, payload, &frame);
    }
  }
  if (!filled) {
    frame = StreamFrame();
    frame.stream_id = StreamFrame::kPaddingStreamId;
    uint32_t left = payload;
    while (left > 0) {
      const uint32_t chunk = std::min<uint32_t>(left, 1024);
      const uint8_t* bytes = GetRandomBytes(chunk);
      if (bytes == nullptr) break;
      frame.payload.PushBack(BufferSlice(BufferBlock::CreateFrom(bytes, chunk)));
      left -= chunk;
    }
  }
  if (stats_ != nullptr && stats_->stream_sent_counting) {
    stats_->stream_sent[StreamFrame::kPaddingStreamId].bytes += frame.payload.total_length();
  }
  sent_packet_manager_->SendStreamFrames(now, std::span<StreamFrame>(&frame, 1));
  return size;
}

void Path::RunPaddingGenerator(int64_t now, int64_t rate) {
  if (padding_window_start_ < 0) padding_window_start_ = now;
  padding_target_rate_ = rate;
  if (rate <= 0) {
    padding_last_round_ = now;
    padding_window_start_ = now;
    padding_app_bytes_ = 0;
    padding_debt_ = 0;
    return;
  }
  if (padding_last_round_ < 0) {
    padding_last_round_ = now;
    padding_app_bytes_ = 0;
  } else if (now > padding_last_round_ && now - padding_last_round_ >= padding_min_interval_) {
    padding_debt_ += (now - padding_last_round_) * (rate / 8) / 1000000 - padding_app_bytes_;
    padding_app_bytes_ = 0;
    padding_last_round_ = now;
  }
  while (padding_debt_ > 0 && state_ == kActive) {
    const uint32_t ask = static_cast<uint32_t>(std::min<int64_t>(padding_debt_, largest_padding_packet_));
    const uint32_t sent = SendPadding(now, ask);
    if (sent == 0) break;
    padding_debt_ -= sent;
  }
  if (now - padding_window_start_ > 3000000) {
    padding_window_start_ = now;
    if (padding_debt_ > rate / 8 * 3 / 4) padding_debt_ = 0;
  }
}

void Path::ExpirePendingFrames(int64_t now) {
  // Runs for every acknowledgement: an empty queue costs nothing.
  if (pending_.empty()) return;
  std::deque<PendingFrame> expired;
  while (!pending_.empty() &&
         (pending_.size() > kMaxPendingFrames || now - pending_.front().time > kPendingFrameLifetime)) {
    expired.push_back(std::move(pending_.front().frame));
    pending_.pop_front();
  }
  if (!expired.empty()) HandBackPending(now, std::move(expired));
}

void Path::DrainPendingFrames(int64_t now) {
  while (!pending_.empty() && state_ == kActive && MayWrite(now, true)) {
    PendingFrame frame = std::move(pending_.front().frame);
    pending_.pop_front();
    if (StreamFrame* stream = std::get_if<StreamFrame>(&frame)) {
      if (stats_ != nullptr) stats_->queued_bytes_sent += stream->payload.total_length();
      AddStreamFrames(now, std::span<StreamFrame>(stream, 1));
    } else if (ControlFrame* control = std::get_if<ControlFrame>(&frame)) {
      if (stats_ != nullptr) {
        stats_->queued_bytes_sent += control->Length();
        stats_->control_bytes_sent[std::min<int>(control->kind(), 3)] += control->Length();
        stats_->control_bytes_sent[4] += control->Length();
      }
      sent_packet_manager_->SendControlFrame(now, std::move(*control));
    } else {
      NYT_LOG(2) << LogPrefix() << "Unknown frame pending, type " << PathFrameTypeName(frame.index());
    }
  }
}

void Path::OnCanWrite(int64_t now) {
  if (state_ != kActive) return;
  CallbackGuard guard(*this);
  ExpirePendingFrames(now);
  DrainPendingFrames(now);
  if (!MayWrite(now, true)) return;
  visitor_->OnCanWrite(this, now, stats_ != nullptr ? stats_->queued_bytes : 0);
  if (state_ != kActive || !MayWrite(now, true)) return;
  if (probes_->probe_rate() > 0) {
    // A running bandwidth probe pads up to its cluster's rate, in packets no
    // larger than a millisecond's worth of it, so that the cluster is spread
    // over its whole span rather than sent in a few large packets.
    const uint32_t saved = largest_padding_packet_;
    const int64_t per_ms = probes_->probe_rate() / 8 * 30000 / 1000000 / 30;
    largest_padding_packet_ = static_cast<uint32_t>(std::clamp<int64_t>(per_ms, kPathMinPaddingPacket, saved));
    RunPaddingGenerator(now, pacer_.PacingRate().ToBitsPerSecond());
    largest_padding_packet_ = saved;
    return;
  }
  if (!sent_any_packet_ || send_algorithm_ == nullptr) return;
  RunPaddingGenerator(now, send_algorithm_->GetPaddingRate().ToBitsPerSecond());
  if (state_ == kActive && MayWrite(now, true)) {
    pacer_.set_burst_left(0);
    send_algorithm_->OnApplicationLimited(now, unacked_.bytes_in_flight());
  }
}

void Path::OnPacketSent(int64_t now, const DataPacket& packet) {
  const bool retransmittable = HasRetransmittableFrames(packet);
  const uint32_t prior_in_flight = unacked_.bytes_in_flight();
  const PacketNumber number = PacketNumber::FromWire(packet.packet_number());
  unacked_.OnPacketSent(packet, now, stats_ != nullptr ? stats_->packets_sent : 0);
  ++packets_numbered_;
  sent_any_packet_ = true;
  const bool activity = !packet.stream_frames().empty() && packet.padding_bytes() != 7;
  keep_alive_.OnPacketSent(now, activity);
  mtu_prober_.OnPacketSent(MtuSentPacket{number, packet.size(), mtu_probe_in_flight_}, now);
  if (stats_ != nullptr) {
    ++stats_->packets_sent;
    stats_->bytes_sent += packet.size();
    stats_->padding_bytes_sent += packet.padding_bytes();
    if (retransmittable) {
      ++stats_->retransmittable_packets_sent;
      stats_->retransmittable_bytes_sent += packet.frame_bytes();
    }
    stats_->ack_bytes_sent += packet.ack_bytes();
    stats_->overhead_bytes_sent += packet.size() - packet.payload_bytes();
    if ((packet.header_flags() & 0x10) != 0) ++stats_->fast_path_packets_sent;
    for (const StreamFrame& f : packet.stream_frames()) {
      const uint32_t length = f.payload.total_length();
      if ((f.flags & StreamFrame::kReinjection) != 0) stats_->reinjected_bytes_sent += length;
      if (f.IsPadding()) continue;
      if ((f.sending_attribute & StreamFrame::kAttributeFec) != 0) {
        stats_->fec_stream_bytes_sent += length;
      } else if ((f.sending_attribute & StreamFrame::kAttributeRetransmission) != 0) {
        stats_->retransmitted_stream_bytes_sent += length;
      } else {
        stats_->source_stream_bytes_sent += length;
      }
    }
  }
  if (send_algorithm_ != nullptr) {
    send_algorithm_->OnPacketSent(now, prior_in_flight, number, packet.size(), retransmittable);
  }
  if (retransmittable && probes_->size() != 0) probes_->OnRetransmittablePacketSent(now, number, packet.size());
  if (observer_ != nullptr) observer_->OnPacketSent(name_, handle_.get(), now, packet.packet_number(), packet.size());
  pacer_.OnPacketSent(now, prior_in_flight, packet.size(), retransmittable);
  retransmission_->OnPacketSent(retransmittable, now);
  CheckPacketNumberBudget();
}

void Path::OnPacketUnsent(int64_t now, const DataPacket& packet) {
  std::deque<PendingFrame> frames;
  for (const StreamFrame& f : packet.stream_frames()) frames.emplace_back(f);
  for (const ControlFrame& f : packet.control_frames()) frames.emplace_back(f);
  for (const CloseFrame& f : packet.close_frames()) frames.emplace_back(f);
  for (const PathEventFrame& f : packet.path_event_frames()) frames.emplace_back(f);
  HandBackPending(now, std::move(frames));
}

void Path::SetVisitor(PathVisitor* visitor) {
  static PathVisitor detached;
  visitor_ = visitor != nullptr ? visitor : &detached;
  // The session belonged to the old owner; the new one attaches its own.
  session_ = nullptr;
}

void Path::SetPacketNumberBudget(uint64_t budget) {
  packet_number_budget_ = std::min<uint64_t>(budget, kPacketNumberBudget);
  CheckPacketNumberBudget();
}

void Path::CheckPacketNumberBudget() {
  // The packet numbers seed the cipher's nonces: once they would wrap, the
  // same nonce would seal two packets under one key.
  if (packets_numbered_ < packet_number_budget_ || state_ == kClosed) return;
  NYT_LOG(2) << LogPrefix() << "packet number space exhausted after " << packets_numbered_ << " packets";
  TimeOutRemote("packet number space exhausted");
}

// ---------------------------------------------------------------------------
// Receiving

bool Path::ProcessDatagram(const Endpoint& /*local*/, const Endpoint& remote, const BufferSlice& datagram,
                           bool opened) {
  if (state_ == kClosed) return false;
  CallbackGuard guard(*this);
  const int64_t now = clock_.Now();
  const uint32_t size = datagram.length();
  if (size <= 3) {
    ++drops_.too_short;
    if (stats_ != nullptr) {
      ++stats_->packets_received;
      stats_->bytes_received += size;
    }
    NYT_LOG(2) << LogPrefix() << "discard packet: buffer to small for data packet.";
    return false;
  }
  const uint8_t* bytes = datagram.data();
  const uint32_t header = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  const PacketNumber number = PacketNumber::FromWire(header >> 8);
  if (!incoming_.start().IsInitialized()) {
    // The cache replays sealed datagrams; an opened one cannot be kept.
    if (opened) return false;
    if (cached_.size() >= kMaxCachedPackets) {
      ++drops_.cached_overflow;
      if (stats_ != nullptr) {
        ++stats_->packets_received;
        stats_->bytes_received += size;
      }
      NYT_LOG(2) << LogPrefix()
                 << "discard packet: remote start pkt no have not been specified, and cached packets too more, "
                    "peer pkt no: "
                 << number.ToString();
      return false;
    }
    NYT_LOG(0) << LogPrefix() << "cached packet: remote start pkt no have not been specified, peer pkt no: "
               << number.ToString();
    cached_.emplace_back(bytes, bytes + size);
    return true;
  }
  if (stats_ != nullptr) {
    ++stats_->packets_received;
    stats_->bytes_received += size;
  }
  bool only_path_events = false;
  const int verdict = incoming_.Classify(number);
  switch (verdict) {
    case IncomingPacketTracker::kNew:
      insane_count_ = 0;
      break;
    case IncomingPacketTracker::kOutOfWindow:
    case IncomingPacketTracker::kTooFarAhead:
      ++insane_count_;
      if (verdict == IncomingPacketTracker::kOutOfWindow) {
        ++drops_.out_of_window;
        NYT_LOG(2) << LogPrefix() << "discard packet: insane packet number received: " << number.ToString()
                   << " largest received packet number: " << incoming_.largest().ToString()
                   << ", start pkt no: " << incoming_.start().ToString()
                   << ", continuous insane pkt count: " << insane_count_;
      } else {
        ++drops_.too_far_ahead;
        NYT_LOG_LIMITED(2) << LogPrefix() << "discard packet: packet number " << number.ToString()
                           << " more than " << IncomingPacketTracker::kMaxAhead
                           << " above the largest received: " << incoming_.largest().ToString()
                           << ", continuous insane pkt count: " << insane_count_;
      }
      if (insane_count_ >= insane_packet_limit_) {
        const std::string detail = "recv too much insane packet from remote";
        BeginClosing(detail.c_str(), 0, 7, detail);
        FinishClosed(true);
      }
      return false;
    default:
      if (!PathSameSequence(peer_initial_sequence_, number)) {
        ++drops_.duplicates;
        return false;
      }
      only_path_events = true;
      break;
  }
  // The packet is opened in place before anything of its body is read. The
  // reader keeps its records between packets but none of their frames, which
  // are handed on straight from it. A datagram that arrives while an earlier
  // one's frames are still being handed on (a callback that ends in a
  // synchronous delivery back to this path) is read by a reader of its own,
  // so the outer datagram's frames stay intact.
  std::unique_ptr<DataPacket> nested;
  DataPacket* reader = &reader_;
  if (reading_) {
    nested = std::make_unique<DataPacket>(0, 0xFFFF, cipher_.get());
    reader = nested.get();
  }
  reader->SetFlags(0);
  reader->Reset();
  if (opened) reader->SetCipher(nullptr);
  const bool parsed = reader->Parse(datagram);
  if (opened) reader->SetCipher(cipher_.get());
  if (!parsed) {
    ++drops_.unparsable;
    NYT_LOG(2) << LogPrefix() << "discard packet: fail to parse data packet, size: " << size << ", header: " << header
               << ", pkt no: " << number.ToString();
    return false;
  }
  const bool outer = reading_;
  reading_ = true;
  ProcessFrames(*reader, remote, now, size, only_path_events);
  reading_ = outer;
  return true;
}

void Path::ProcessFrames(const DataPacket& in, const Endpoint& remote, int64_t now, uint32_t size,
                         bool only_path_events) {
  if (only_path_events) {
    for (const PathEventFrame& e : in.path_event_frames()) ProcessPathEvent(now, e, remote);
    return;
  }
  const PacketNumber number = PacketNumber::FromWire(in.packet_number());
  if (observer_ != nullptr) observer_->OnPacketReceived(name_, handle_.get(), now, in.packet_number(), size);
  if (stats_ != nullptr) {
    ++stats_->packets_processed;
    stats_->bytes_processed += size;
    stats_->ack_bytes_received += in.ack_bytes();
    stats_->padding_bytes_received += in.padding_bytes();
    if (!stats_->largest_received_packet_size || *stats_->largest_received_packet_size < size) {
      stats_->largest_received_packet_size = size;
      stats_->largest_received_payload = size > 22 ? size - 22 : 0;
    }
  }
  incoming_.Record(number, now - creation_time_);
  incoming_reorder_->OnPacketReceived(number, now);
  keep_alive_.OnPacketReceived(now);
  const bool retransmittable = in.FrameCount() > (in.ack_frames().empty() ? 0u : 1u);
  if (retransmittable && stats_ != nullptr) {
    ++stats_->retransmittable_packets_received;
    stats_->retransmittable_bytes_received += size;
  }
  CheckPeerAddress(remote);
  const PacketNumber peer_bound = in.connection_packet_number();
  if (in.FrameCount() == 1 && in.stream_frames().size() == 1) {
    // The common media packet: one stream frame, delivered from the reader.
    DeliverStreamFrame(in.stream_frames()[0]);
    if (state_ == kClosed) return;
    visitor_->OnCloseFramesReceived(this, now, {});
    if (state_ != kClosed) ack_manager_->OnPacketReceived(now, number, peer_bound, true);
    return;
  }
  // No later datagram reuses `in` while its frames are handed on (see
  // ProcessDatagram), so they are read in place.
  const auto& controls = in.control_frames();
  const auto streams = in.stream_frames();
  const auto acks = in.ack_frames();
  const auto& feedbacks = in.feedback_frames();
  const auto& events = in.path_event_frames();
  const auto& closes = in.close_frames();

  for (const ControlFrame& c : controls) {
    if (stats_ != nullptr) {
      stats_->control_bytes_received[std::min<int>(c.kind(), 3)] += c.Length();
      stats_->control_bytes_received[4] += c.Length();
    }
    visitor_->OnControlFramesReceived(this, c);
    if (state_ == kClosed) return;
  }
  for (const StreamFrame& s : streams) DeliverStreamFrame(s);
  if (!acks.empty()) {
    const uint32_t prior_in_flight = unacked_.bytes_in_flight();
    bool rtt_updated = false;
    bool any_acked = false;
    for (const AckFrame& a : acks) ProcessAckFrame(now, a, &rtt_updated, &any_acked);
    if (any_acked) {
      if (unresponsive()) {
        flags_ &= ~kFlagUnresponsive;
        visitor_->OnAckStuck(this, now, false);
      }
      if (rtt_updated) RecomputePredictedExpiry();
      if (stats_ != nullptr) stats_->smoothed_rtt_ms = rtt_.SmoothedOrInitialRtt() / 1000;
      DetectLosses(now, false, -1);
      RunCongestionEvent(now, rtt_updated, prior_in_flight);
    }
  }
  for (const CongestionFeedbackFrame& f : feedbacks) {
    if (feedback_ != nullptr && stats_ != nullptr && feedback_->OnFeedbackReceived(now, f)) {
      f.ApplyTo(*stats_);
    } else {
      ++drops_.ignored_feedback;
    }
  }
  for (const PathEventFrame& e : events) {
    const uint32_t id = (e.flags() & PathEventFrame::kHasPathId) != 0 ? e.path_id() : kNoPathId;
    if (id == path_id_.value_or(kNoPathId)) {
      ProcessPathEvent(now, e, remote);
    } else {
      visitor_->OnPathEventFrameReceived(this, e, now);
    }
    if (state_ == kClosed) return;
  }
  visitor_->OnCloseFramesReceived(this, now, closes);
  if (state_ != kClosed) ack_manager_->OnPacketReceived(now, number, peer_bound, retransmittable);
}

void Path::DeliverStreamFrame(const StreamFrame& frame) {
  if (stats_ != nullptr && stats_->stream_received_counting) {
    stats_->stream_received[frame.stream_id].bytes += frame.payload.total_length();
  }
  if (frame.IsPadding()) return;
  if (session_ != nullptr) {
    session_->OnStreamFrameReceived(frame);
    return;
  }
  visitor_->OnStreamFramesReceived(this, frame, false);
}

void Path::ProcessAckFrame(int64_t now, const AckFrame& frame, bool* rtt_updated, bool* any_acked) {
  if (frame.Empty()) return;
  const PacketNumber least = unacked_.least_unacked();
  const PacketNumber top = unacked_.largest_sent();
  if (!least.IsInitialized() || !top.IsInitialized()) {
    ++drops_.unknown_acks;
    return;
  }
  const PacketNumber largest = frame.packets().Max();
  const int64_t ack_delay = frame.ack_delay().ToMicroseconds();
  // A receive time is the age of the peer's path when our packet arrived:
  // one later than our own path's age allows names no real arrival (a
  // mangled ack carries up to 49 days), and would make link delays of that
  // size. Such times are taken as absent.
  const int64_t latest_receive = now - creation_time_ + kPathPeerBaseSkew;
  if (stats_ != nullptr) stats_->ack_blocks_received += static_cast<uint32_t>(frame.packets().NumIntervals());
  reorder_acks_.clear();
  // Only numbers this path sent and still tracks are walked: a peer's range
  // over unsent numbers costs nothing.
  for (size_t i = frame.packets().NumIntervals(); i-- > 0;) {
    PacketNumber lo = frame.packets().Interval(i).start;
    PacketNumber hi = frame.packets().Interval(i).end;
    if (lo.IsOlderThan(least)) lo = least;
    if (hi.Previous().IsNewerThan(top)) {
      ++drops_.unknown_acks;
      hi = top.Next();
    }
    if (!hi.IsNewerThan(lo)) continue;
    // Ranges are repeated until the peer hears they arrived; the settled
    // slots they cover are not walked again.
    unacked_.ForEachAckable(lo, hi, [&](PacketNumber p) {
      // The peer's receive time (µs since its base), when its ack carried one.
      const int64_t* stamp = frame.timestamps().Get(p);
      int64_t received = stamp != nullptr && *stamp > 0 ? *stamp : -1;
      if (received < 0 && p == largest && frame.largest_receive_time().ToMicroseconds() > 0) {
        received = frame.largest_receive_time().ToMicroseconds();
      }
      if (received > latest_receive) {
        ++drops_.implausible_receive_times;
        received = -1;
      }
      UnackedSlot* slot = unacked_.MarkAcked(p, now, p == largest ? std::max<int64_t>(ack_delay, 0) : -1, received);
      if (slot == nullptr) return;
      if (slot->acked_after_loss) {
        if (loss_detection_ != nullptr) loss_detection_->OnSpuriousLoss(unacked_, rtt_, now, slot->send_time, p);
        return;
      }
      *any_acked = true;
      reorder_acks_.emplace_back(p, slot->send_time);
      if (observer_ != nullptr) observer_->OnPacketAcked(name_, handle_.get(), now, p.value(), slot->size);
      if (probes_->size() != 0) {
        probes_->OnPacketAcked(now, p, slot->size, slot->send_time, slot->peer_receive_time, true);
      }
      if (slot->peer_receive_time >= 0) one_way_delay_ = slot->peer_receive_time + creation_time_ - slot->send_time;
      if (trendline_ != nullptr && slot->peer_receive_time >= 0) {
        FeedTrendline(now, slot->send_time, slot->peer_receive_time, slot->size);
      }
      if (slot->packet != nullptr) PathPrefetchPacket(slot->packet);
      acked_.push_back(SettledPacket{p, slot->size, slot->peer_receive_time, slot->packet});
      acked_sizes_.push_back(slot->size);
      acked_bytes_total_ += slot->size;
      if (policing_ != nullptr && stats_ != nullptr &&
          policing_->Update(now, p, acked_bytes_total_,
                            static_cast<uint32_t>(std::max<int64_t>(0, rtt_.smoothed_rtt() - rtt_.min_rtt()) / 1000))) {
        stats_->policing_active = policing_->active();
        stats_->policing_loss_compensation = policing_->loss_compensation();
      }
      if (stats_ != nullptr) stats_->bytes_acked += slot->size;
      if (p == largest && ack_delay >= 0 && rtt_.UpdateRtt(now - slot->send_time, ack_delay, now)) {
        *rtt_updated = true;
      }
    });
  }
  TrackAckReordering(now);
  if (trendline_ != nullptr && *any_acked) {
    NYT_LOG(0) << LogPrefix() << "trend: uplink: " << trendline_->hypothesis() << ", trend: " << trendline_->previous_trend()
               << ", threshold: " << trendline_->overusing_threshold() << ", srtt: " << rtt_.smoothed_rtt() / 1000
               << ", crtt: " << rtt_.latest_rtt() / 1000;
  }
}

void Path::TrackAckReordering(int64_t now) {
  if (reorder_acks_.empty()) return;
  // The frame's ranges are walked from the highest down; the tracker takes
  // the packets in ascending order.
  std::sort(reorder_acks_.begin(), reorder_acks_.end(),
            [](const auto& a, const auto& b) { return a.first.IsOlderThan(b.first); });
  if (reorder_.IsReordered(reorder_acks_.front().first)) {
    for (const auto& [number, sent] : reorder_acks_) reorder_.OnPacketAcked(number, now, now - sent);
  } else {
    const auto& [largest, sent] = reorder_acks_.back();
    reorder_.OnPacketsAckedInOrder(largest, now, now - sent, static_cast<uint32_t>(reorder_acks_.size()));
  }
  if (stats_ == nullptr) return;
  const ReorderingTracker::ReorderStats reordering = reorder_.GetReorderStats();
  stats_->max_reorder_delay = TimeDelta::FromMicroseconds(reordering.delay);
  stats_->recent_reorder_ratio = reordering.ratio;
  stats_->reorder_count = reordering.count;
}

void Path::ProcessPathEvent(int64_t now, const PathEventFrame& frame, const Endpoint& remote) {
  switch (frame.kind()) {
    case PathEventFrame::kValidate: {
      const bool has_syn = (frame.flags() & PathEventFrame::kHasSyn) != 0;
      const bool has_ack = (frame.flags() & PathEventFrame::kHasAck) != 0;
      if (!has_syn || has_ack || !PathSameSequence(peer_initial_sequence_, frame.syn())) {
        ++drops_.ignored_events;
        return;
      }
      SendPathEventFrame(now, PathEventFrame::ValidateReply(path_id_.value_or(kNoPathId), peer_initial_sequence_,
                                                            remote.Serialize()));
      return;
    }
    case PathEventFrame::kAbandon:
      NYT_LOG(1) << LogPrefix() << "Recv " << frame.ToString();
      if (state_ == kActive) {
        BeginClosing("remote close path", 0, frame.error_code(), frame.detail());
        StartTimeWait();
      }
      return;
    case PathEventFrame::kOption: {
      OptionsMap options;
      const std::string& text = frame.detail();
      const auto [found, value] = options.Read(reinterpret_cast<const uint8_t*>(text.data()), text.size())
                                      ? options.Find(0)
                                      : std::pair<bool, uint64_t>(false, 0);
      if (!found) {
        ++drops_.ignored_events;
        return;
      }
      const double ratio = static_cast<double>(value) / 100.0;
      NYT_LOG(1) << LogPrefix() << "set preference ratio from remote " << ratio;
      SetPreferenceRatio(Source::kSelf, ratio);
      return;
    }
    default:
      ++drops_.ignored_events;
  }
}

void Path::CheckPeerAddress(const Endpoint& remote) {
  if (!connection_id_) return;
  PathRoute& route = sent_packet_manager_->route();
  const Endpoint old_remote = route.GetRemoteEndpoint();
  if (remote == old_remote) return;
  const int type = Endpoint::ClassifyChange(old_remote, remote);
  // A new network path starts without the old one's back-off; a new port on
  // the same address is the same path.
  if (type != PORT_CHANGE && type != IPV4_SUBNET_CHANGE) retransmission_->ResetBackoff();
  NYT_LOG(1) << LogPrefix() << "connection migration to " << remote.ToString()
             << ", address change type: " << PathAddressChangeText(type);
  route.SetRemoteEndpoint(remote);
  visitor_->OnConnectionMigrated(this, old_remote, remote);
}

// ---------------------------------------------------------------------------
// Loss recovery

void Path::DetectLosses(int64_t now, bool use_largest_sent, int64_t max_age) {
  std::vector<PacketNumber> lost;
  if (max_age >= 0) {
    // Everything in flight (age 0) or sent at least `max_age` ago.
    for (size_t i = 0; i < unacked_.slot_count(); ++i) {
      const UnackedSlot& slot = unacked_.slot_at(i);
      if (max_age > 0 && slot.send_time > now - max_age) break;
      if (slot.state == UnackedSlot::kInFlight) lost.push_back(unacked_.least_unacked().Plus(static_cast<uint32_t>(i)));
    }
  } else if (loss_detection_ != nullptr) {
    const PacketNumber largest = use_largest_sent ? unacked_.largest_sent() : unacked_.largest_acked();
    if (!largest.IsInitialized() || !unacked_.least_unacked().IsInitialized()) return;
    loss_detection_->FindLosses(unacked_, now, rtt_, largest, nullptr, &lost);
  }
  for (PacketNumber p : lost) {
    UnackedSlot* slot = unacked_.MarkLost(p, now);
    if (slot == nullptr) continue;
    const uint32_t size = slot->size;
    if (observer_ != nullptr) observer_->OnPacketLost(name_, handle_.get(), now, p.value(), size);
    lost_sizes_.push_back(size);
    // A probe above the current MTU says nothing about congestion.
    lost_.push_back(SettledPacket{p, size > mtu_prober_.max_packet_size() ? 0u : size, -1, slot->packet});
  }
  if (!lost.empty()) ack_delay_->OnLoss(now);
}

void Path::RunCongestionEvent(int64_t now, bool rtt_updated, uint32_t prior_in_flight) {
  if (!rtt_updated && acked_.empty() && lost_.empty()) return;
  retransmission_->OnAckReceived(now, !acked_.empty());
  // The observer may correct the event's figures before the controller
  // takes them.
  if (observer_ != nullptr) observer_->OnCongestionEvent(name_, handle_.get(), now, &rtt_updated, &prior_in_flight);
  if (send_algorithm_ != nullptr) {
    std::vector<AckedPacket> acked = std::move(spare_event_acked_);
    acked.clear();
    for (const SettledPacket& a : acked_) acked.push_back(AckedPacket{a.number, a.bytes, a.receive_time, 0});
    std::vector<LostPacket> lost = std::move(spare_event_lost_);
    lost.clear();
    for (const SettledPacket& l : lost_) lost.push_back(LostPacket{l.number, l.bytes});
    send_algorithm_->OnCongestionEvent(rtt_updated, prior_in_flight, now, acked, lost);
    spare_event_acked_ = std::move(acked);
    spare_event_lost_ = std::move(lost);
  }
  mtu_prober_.OnCongestionEvent(acked_sizes_, lost_sizes_, now);
  acked_sizes_.clear();
  lost_sizes_.clear();
  if (stats_ != nullptr && send_algorithm_ != nullptr) {
    stats_->queued_bytes = visitor_->GetPendingStreamBytes(this);
    UpdatePredictedTransitTime(*stats_, now, send_algorithm_->BandwidthEstimate().ToBitsPerSecond(),
                               pacer_.PacingRate().ToBitsPerSecond(), bandwidth_limit_.get(),
                               send_algorithm_->InSlowStart(), rtt_);
  }
  HandFramesToOwner(now);
  if (state_ != kClosed) sent_packet_manager_->OnSendAlarm();
}

namespace {

// The frames of one stream within a settled set, kept in stream order so the
// owner hears of the streams in ascending id.
std::vector<StreamFrame>& PathStreamGroupOf(std::vector<std::pair<uint16_t, std::vector<StreamFrame>>>& groups, uint16_t id) {
  auto it = std::lower_bound(groups.begin(), groups.end(), id,
                             [](const auto& group, uint16_t key) { return group.first < key; });
  if (it == groups.end() || it->first != id) it = groups.emplace(it, id, std::vector<StreamFrame>());
  return it->second;
}

// Empties the groups for the next event; past a handful of streams the ones
// this event did not touch are dropped, so the set stays small.
void PathReleaseStreamGroups(std::vector<std::pair<uint16_t, std::vector<StreamFrame>>>& groups) {
  constexpr size_t kKeptGroups = 16;
  if (groups.size() > kKeptGroups) {
    std::erase_if(groups, [](const auto& group) { return group.second.empty(); });
  }
  for (auto& group : groups) group.second.clear();
}

}  // namespace

void Path::HandFramesToOwner(int64_t now) {
  // Callbacks may start a new event (a close hands everything back): this
  // one's packets are taken first.
  if (acked_.empty() && lost_.empty()) return;
  std::vector<SettledPacket> acked = std::move(spare_acked_);
  std::vector<SettledPacket> lost = std::move(spare_lost_);
  acked.clear();
  lost.clear();
  acked.swap(acked_);
  lost.swap(lost_);
  visitor_->OnWriteBlocked(this);
  StreamFrameGroups acked_streams = std::move(spare_acked_streams_);
  StreamFrameGroups lost_streams = std::move(spare_lost_streams_);
  const uint32_t own_id = path_id_.value_or(kNoPathId);
  // A packet is settled once (acknowledged or lost) and goes back to the
  // pool below, so its stream frames are moved out, not copied.
  for (const SettledPacket& a : acked) {
    if (a.packet == nullptr) continue;
    DataPacket& packet = *a.packet;
    for (const ControlFrame& c : packet.control_frames()) visitor_->OnControlFrameAcked(this, c);
    for (StreamFrame& s : packet.settled_stream_frames()) {
      if (s.stream_id == StreamFrame::kPaddingStreamId && (s.sending_attribute & StreamFrame::kAttributePadding) == 0) {
        continue;
      }
      PathStreamGroupOf(acked_streams, s.stream_id).push_back(std::move(s));
    }
    for (const CloseFrame& c : packet.close_frames()) visitor_->OnCloseFrameAcked(this, c, now);
    for (const PathEventFrame& e : packet.path_event_frames()) {
      const uint32_t id = (e.flags() & PathEventFrame::kHasPathId) != 0 ? e.path_id() : kNoPathId;
      if (id != own_id) {
        visitor_->OnPathEventFrameAcked(this, e);
      } else if (e.kind() == PathEventFrame::kAbandon && state_ == kClosing) {
        NYT_LOG(1) << LogPrefix() << "Path receive ABANDON ack";
        FinishClosed(false);
      }
    }
  }
  for (const SettledPacket& l : lost) {
    if (l.packet == nullptr) continue;
    DataPacket& packet = *l.packet;
    for (const ControlFrame& c : packet.control_frames()) visitor_->OnControlFrameLost(this, c);
    for (StreamFrame& s : packet.settled_stream_frames()) {
      if (s.stream_id == StreamFrame::kPaddingStreamId && (s.sending_attribute & StreamFrame::kAttributePadding) == 0) {
        continue;
      }
      PathStreamGroupOf(lost_streams, s.stream_id).push_back(std::move(s));
    }
    for (const CloseFrame& c : packet.close_frames()) visitor_->OnCloseFrameLost(this, c, now);
    for (const PathEventFrame& e : packet.path_event_frames()) visitor_->OnPathEventFrameLost(this, e);
    if (feedback_ != nullptr) {
      for (const CongestionFeedbackFrame& f : packet.feedback_frames()) feedback_->OnFeedbackFrameLost(now, f);
    }
  }
  // Every frame of the settled packets is copied out or handed on: their
  // packets go back to the pool.
  for (const SettledPacket& a : acked) unacked_.ReleasePacket(a.number);
  for (const SettledPacket& l : lost) unacked_.ReleasePacket(l.number);
  for (const auto& [id, frames] : acked_streams) {
    if (!frames.empty()) visitor_->OnStreamFramesAcked(this, id, frames, rtt_.latest_rtt(), now);
  }
  for (const auto& [id, frames] : lost_streams) {
    if (!frames.empty()) visitor_->OnStreamFramesLost(this, id, frames);
  }
  acked.clear();
  lost.clear();
  PathReleaseStreamGroups(acked_streams);
  PathReleaseStreamGroups(lost_streams);
  spare_acked_ = std::move(acked);
  spare_lost_ = std::move(lost);
  spare_acked_streams_ = std::move(acked_streams);
  spare_lost_streams_ = std::move(lost_streams);
  if (session_ != nullptr) {
    session_->OnAckNotice();
  } else {
    visitor_->OnAckNotice(this);
  }
  visitor_->OnWriteUnblocked(this);
}

void Path::HandBackPending(int64_t now, std::deque<PendingFrame> frames) {
  std::map<uint16_t, std::vector<StreamFrame>> streams;
  for (PendingFrame& frame : frames) {
    if (StreamFrame* s = std::get_if<StreamFrame>(&frame)) {
      if (!s->IsPadding()) streams[s->stream_id].push_back(std::move(*s));
    } else if (const CloseFrame* c = std::get_if<CloseFrame>(&frame)) {
      visitor_->OnCloseFrameLost(this, *c, now);
    } else if (const ControlFrame* c = std::get_if<ControlFrame>(&frame)) {
      visitor_->OnControlFrameLost(this, *c);
    } else if (const PathEventFrame* e = std::get_if<PathEventFrame>(&frame)) {
      visitor_->OnPathEventFrameLost(this, *e);
    }
  }
  for (const auto& [id, list] : streams) visitor_->OnStreamFramesLost(this, id, list);
}

void Path::OnLossTimeout(int64_t now) {
  CallbackGuard guard(*this);
  const uint32_t prior = unacked_.bytes_in_flight();
  DetectLosses(now, true, -1);
  RunCongestionEvent(now, false, prior);
}

void Path::OnRetransmissionTimeout(int64_t now, int64_t consecutive_count, int64_t probe_count) {
  if (state_ == kClosed) return;
  CallbackGuard guard(*this);
  if (consecutive_count > 1) visitor_->OnTailLossProbe(this, consecutive_count);
  if (state_ == kClosed) return;
  if (consecutive_count > max_pto_count_) {
    TimeOutRemote("remote timeout");
    return;
  }
  if (pto_reset_period_ == 0 || consecutive_count % pto_reset_period_ != 0) {
    NYT_LOG(1) << LogPrefix() << "send probe packet in PTO/TLP mode, consecutive_pto_count: " << consecutive_count;
    ++probe_rounds_;
    gate_->open_ = true;
    for (int64_t i = 0; i < probe_count; ++i) {
      StreamFrame probe;
      probe.stream_id = StreamFrame::kPaddingStreamId;
      const uint8_t* byte = GetRandomBytes(1);
      probe.payload.PushBack(BufferSlice(BufferBlock::CreateFrom(byte, 1)));
      sent_packet_manager_->SendStreamFrames(now, std::span<StreamFrame>(&probe, 1));
    }
    gate_->open_ = false;
    return;
  }
  const uint32_t prior = unacked_.bytes_in_flight();
  DetectLosses(now, false, -1);
  RunCongestionEvent(now, false, prior);
  NYT_LOG(1) << LogPrefix() << "PTO fail after " << consecutive_count << " times, reset all params";
}

void Path::OnFirstTimeout(int64_t now) {
  CallbackGuard guard(*this);
  if (unresponsive()) return;
  flags_ |= kFlagUnresponsive;
  visitor_->OnAckStuck(this, now, true);
}

std::unique_ptr<RepeatingTimer> Path::CreateTimer() { return platform_->CreateTimer(); }

void Path::OnModeChanged(uint8_t old_mode, uint8_t new_mode) {
  if (old_mode == TLP_MODE && new_mode != TLP_MODE) visitor_->OnPathAlive(this, clock_.Now(), new_mode);
}

// ---------------------------------------------------------------------------
// Closing

void Path::BeginClosing(const char* reason, int source, int error_code, const std::string& detail) {
  const int64_t now = clock_.Now();
  state_ = kClosing;
  visitor_->OnPathClosing(this, source, error_code, detail);
  const uint32_t prior = unacked_.bytes_in_flight();
  DetectLosses(now, true, 0);
  std::ostringstream numbers;
  for (size_t i = 0; i < lost_.size(); ++i) numbers << (i == 0 ? "" : ",") << lost_[i].number.ToString();
  std::deque<PendingFrame> frames = sent_packet_manager_->TakePendingFrames();
  for (PendingEntry& e : pending_) frames.push_back(std::move(e.frame));
  pending_.clear();
  HandBackPending(now, std::move(frames));
  RunCongestionEvent(now, false, prior);
  NYT_LOG(1) << LogPrefix() << reason << " ReinjectionAllQueuedAndInflightPkts, lost pkts " << numbers.str()
             << ", bytes in flight: " << unacked_.bytes_in_flight();
}

void Path::MarkClosingSilently() {
  if (state_ != kActive) return;
  state_ = kClosing;
  if (feedback_ != nullptr) feedback_->set_enabled(false);
}

void Path::StartTimeWait() {
  NYT_LOG(1) << LogPrefix() << "Path start time wait";
  if (time_wait_alarm_ == nullptr) {
    time_wait_alarm_ = platform_->CreateAlarm(nullptr);
    time_wait_alarm_->SetCallback([this] {
      if (state_ == kClosed) return;
      CallbackGuard guard(*this);
      NYT_LOG(1) << LogPrefix() << "Path finish time wait, mark as closed";
      FinishClosed(true);
    });
  }
  time_wait_alarm_->Set(clock_.Now() + kTimeWait);
}

void Path::FinishClosed(bool notify) {
  if (state_ == kClosed) return;
  state_ = kClosed;
  if (time_wait_alarm_ != nullptr) time_wait_alarm_->Cancel();
  send_alarm_->Cancel();
  ack_manager_->alarm().Cancel();
  incoming_reorder_->SetEnabled(false);
  if (notify) visitor_->OnPathFinished(this);
}

void Path::TimeOutRemote(const std::string& detail) {
  if (state_ == kClosed) return;
  CallbackGuard guard(*this);
  if (state_ == kActive) BeginClosing("remote timeout to close path", 0, 1, detail);
  FinishClosed(true);
}

void Path::OnRemoteTimeout() { TimeOutRemote("remote timeout"); }

// ---------------------------------------------------------------------------
// Handshake, MTU

void Path::OnOneRttHandshakeFinished(const PathHandshakeResult& result, std::unique_ptr<PathRoute> route,
                                     std::unique_ptr<CrypterPair> cipher) {
  CallbackGuard guard(*this);
  const int64_t now = clock_.Now();
  NYT_LOG(1) << LogPrefix() << "on 1rtt handshake finished  connection " << static_cast<const void*>(this)
             << ", self initial seq: " << self_initial_sequence_.ToString()
             << ", peer initial seq: " << result.peer_initial_sequence.ToString()
             << ", initial rtt: " << result.initial_rtt / 1000 << "ms";
  if (result.initial_rtt > 0) rtt_.SetInitialRtt(result.initial_rtt);
  if (stats_ != nullptr) stats_->smoothed_rtt_ms = rtt_.SmoothedOrInitialRtt() / 1000;
  if (result.peer_initial_sequence.IsInitialized()) {
    incoming_ = IncomingPacketTracker(result.peer_initial_sequence);
    if (!peer_initial_sequence_.IsInitialized()) peer_initial_sequence_ = result.peer_initial_sequence;
  }
  if (cipher != nullptr) {
    // The sent packet manager and the reader keep pointing at the same pair.
    cipher_->encrypter = std::move(cipher->encrypter);
    cipher_->decrypter = std::move(cipher->decrypter);
  }
  if (route != nullptr) sent_packet_manager_->route().SetRemoteEndpoint(route->GetRemoteEndpoint());
  ApplyInitialRttRule(now);
  retransmission_->Start(now);
  RecomputePredictedExpiry();
}

void Path::OnSimultaneousOpen(PacketNumber peer_initial_sequence) {
  NYT_LOG(1) << LogPrefix() << "on simultaneous open, peer initial seq " << peer_initial_sequence.ToString();
  if (!peer_initial_sequence.IsInitialized()) return;
  incoming_ = IncomingPacketTracker(peer_initial_sequence);
  if (!peer_initial_sequence_.IsInitialized()) peer_initial_sequence_ = peer_initial_sequence;
}

void Path::ProcessCachedPackets() {
  if (cached_.empty()) return;
  if (cached_alarm_ == nullptr) {
    cached_alarm_ = platform_->CreateAlarm(nullptr);
    cached_alarm_->SetCallback([this] {
      CallbackGuard guard(*this);
      NYT_LOG(1) << LogPrefix() << "Will process cached packets before handshaked, count: " << cached_.size();
      std::deque<std::vector<uint8_t>> packets;
      packets.swap(cached_);
      const Endpoint remote = GetRemoteEndpoint();
      for (const std::vector<uint8_t>& bytes : packets) {
        if (state_ == kClosed) break;
        const BufferSlice slice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
        if (!ProcessDatagram(GetLocalEndpoint(), remote, slice)) {
          NYT_LOG(2) << LogPrefix() << " Process cached packet failed, pkt no: "
                     << PacketNumber::FromWire((static_cast<uint32_t>(bytes[1]) | (static_cast<uint32_t>(bytes[2]) << 8) |
                                                (static_cast<uint32_t>(bytes[3]) << 16)))
                            .ToString();
        }
      }
    });
  }
  cached_alarm_->Set(clock_.Now());
}

void Path::SetMaxPacketSize(uint32_t size) {
  max_packet_size_ = size;
  mtu_prober_.SetMaxPacketSize(size);
  unacked_.SetMaxPacketSize(size);
  largest_padding_packet_ = std::max<uint32_t>(size, 23);
  if (stats_ != nullptr) {
    stats_->max_packet_size = size;
    stats_->max_payload = max_payload();
  }
  visitor_->OnMaxStreamFramePayloadLengthChanged(this, max_payload());
}

void Path::SetMtuDiscoverTarget(uint32_t size) { mtu_prober_.SetFinalTarget(size); }

void Path::OnPathMtuChanged(uint32_t size, int64_t /*now*/) {
  NYT_LOG(1) << LogPrefix() << "path MTU to remote changed: " << max_packet_size_ << " --> " << size;
  if (size != max_packet_size_) SetMaxPacketSize(size);
}

void Path::OnProbeFinished(uint32_t mtu, uint32_t target) {
  NYT_LOG(1) << LogPrefix() << "Probe MTU to remote finished. Current MTU: " << mtu << " Target MTU: " << target;
}

void Path::SendMtuProbe(uint32_t size) {
  // Probing runs only while the configuration switched the search on.
  if (state_ != kActive || mtu_probe_in_flight_ || !mtu_search_on_) return;
  const int64_t now = clock_.Now();
  const uint32_t saved = unacked_.max_packet_size();
  unacked_.SetMaxPacketSize(size);
  mtu_probe_in_flight_ = true;
  const uint32_t sent = SendPadding(now, size);
  mtu_probe_in_flight_ = false;
  unacked_.SetMaxPacketSize(saved);
  padding_app_bytes_ += sent;
}

// ---------------------------------------------------------------------------
// Congestion control selection

int Path::congestion_control_type() const {
  return send_algorithm_ != nullptr ? static_cast<int>(send_algorithm_->GetCongestionControlType()) : -1;
}

int Path::loss_detection_type() const {
  return loss_detection_ != nullptr ? loss_detection_->GetLossDetectionType() : -1;
}

int Path::SetCongestionControlType(int type) {
  if (congestion_control_type() == type) return 0;
  const int64_t initial_rtt_ms = rtt_.initial_rtt() / 1000;
  uint32_t window = initial_rtt_ms <= 100 ? 20u : static_cast<uint32_t>(20 + (initial_rtt_ms - 100) * 12 / 400);
  std::unique_ptr<SendAlgorithm> sender = CreateSendAlgorithm(clock_.Now(), &rtt_, &unacked_, type,
                                                              platform_->GetRandom(), stats_.get(), &window,
                                                              send_algorithm_.get());
  if (sender == nullptr) {
    NYT_LOG(2) << LogPrefix() << "Fail to set congestion control type: " << type;
    return -1;
  }
  pacer_.set_sender(sender.get());
  send_algorithm_ = std::move(sender);
  SetPacing(!pacing_configured_off_);
  if (type == kLEDBAT) {
    pacer_.set_initial_burst_packets(0);
    pacer_.set_burst_left(0);
    pacer_.set_min_pacing_rate(Bandwidth::Zero());
  }
  if (stats_ != nullptr) stats_->cc_type = static_cast<uint32_t>(type);
  NYT_LOG(1) << LogPrefix() << "set congestion control type: " << SendAlgorithmTypeName(type)
             << " pacing: " << (pacer_.enabled() ? "true" : "false") << ", initial cwin in pkts: " << window;
  return 0;
}

void Path::SetPacing(bool on) {
  const bool enable = on && send_algorithm_ != nullptr && send_algorithm_->SupportsPacing();
  flags_ = enable ? (flags_ & ~kFlagPacingOff) : (flags_ | kFlagPacingOff);
  pacer_.SetEnabled(enable);
}

void Path::SetLossDetectionType(int type) {
  if (loss_detection_type() == type) return;
  std::unique_ptr<LossDetectionAlgorithm> loss =
      CreateLossDetectionAlgorithm(type, clock_, &max_inflight_expired_delay_, stats_.get());
  if (loss == nullptr) return;
  loss_detection_ = std::move(loss);
  retransmission_->SetLossAlgorithm(loss_detection_.get());
  NYT_LOG(1) << LogPrefix() << "set loss detection type: " << LossDetectionTypeName(type);
}

void Path::ApplyInitialRttRule(int64_t now) {
  if (rtt_.initial_rtt() > 30000) return;
  DestroySlowStartProbe();
  if ((flags_ & kFlagAdaptiveCc) == 0) return;
  SetCongestionControlType(kCubicBytes);
  // A constant ack delay has nothing to stretch while the peer's packets
  // come in order.
  if (ack_delay_->algorithm().GetType() == AckDelayAlgorithm::kConst) return;
  incoming_reorder_->SetEnabled(true);
  ack_delay_->SetEnormousAckDelay(true, now, incoming_reorder_->in_order() ? 1 : 0);
}

void Path::OnIncomingReorderStateChanged(int64_t now, bool in_order) {
  ack_delay_->algorithm().OnIncomingReorderStateChanged(now, in_order ? 1 : 0);
}

void Path::RecomputePredictedExpiry() {
  const int64_t base = rtt_.SmoothedOrInitialRtt();
  int64_t estimate = 0;
  switch (prediction_strategy_) {
    case 0:
      estimate = base;
      break;
    case 1:
      estimate = base + 2 * rtt_.mean_deviation();
      break;
    case 2:
      estimate = base + 2 * rtt_.mean_deviation() + std::max<int64_t>(0, one_way_delay_ - min_one_way_delay_);
      break;
    default:
      NYT_LOG(4) << "Check failed: false";
      return;
  }
  predicted_expiry_ = static_cast<int64_t>(static_cast<double>(estimate) / preference_ratio_);
}

// ---------------------------------------------------------------------------
// Periodic work

void Path::OnLowResolutionTimer() {
  if (state_ == kClosed) return;
  CallbackGuard guard(*this);
  const int64_t now = clock_.Now();
  if (now - last_stats_update_ > update_stats_interval_) UpdateStatistics(now);
  ExpirePendingFrames(now);
  if (state_ != kClosed) sent_packet_manager_->OnSendAlarm();
  if (state_ == kActive) {
    if (feedback_ != nullptr) feedback_->OnTimer(now);
    ack_delay_->OnTimer(now);
    keep_alive_.Check(now, max_inflight_expired_delay_);
    if (state_ == kActive && probes_->size() != 0) probes_->OnTick(now);
  }
  if (state_ == kActive) {
    if (stats_ != nullptr && mtu_search_on_ && previous_stats_->padding_sent_bitrate > 10000 &&
        mtu_prober_.max_packet_size() < mtu_prober_.final_target() && !mtu_prober_.finished()) {
      SendMtuProbe(mtu_prober_.probe_size() != 0 ? mtu_prober_.probe_size() : mtu_prober_.current_target());
    }
    if (keep_alive_.CheckIdle(now)) EnterLowPowerMode();
  }
  MaybePrintDebugStats(now, false);
}

void Path::UpdateStatistics(int64_t now) {
  const int64_t interval = now - last_stats_update_;
  last_stats_update_ = now;
  if (state_ != kClosed) {
    const uint32_t prior = unacked_.bytes_in_flight();
    DetectLosses(now, true, max_inflight_expired_delay_);
    RunCongestionEvent(now, false, prior);
    unacked_.RemoveOld(now, max_inflight_expired_delay_);
    incoming_.Expire(now - max_inflight_expired_delay_, creation_time_);
  }
  if (stats_ == nullptr) return;
  const int64_t rtt = rtt_.SmoothedOrInitialRtt();
  ComputeLinkStats(unacked_, now, rtt + statistics_window_, *stats_, *previous_stats_, interval + rtt,
                   link_stats_packet_count_ < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(link_stats_packet_count_),
                   link_state_);
  stats_->time_since_last_send = now - keep_alive_.last_send_time();
  stats_->time_since_last_receive = now - keep_alive_.last_receive_time();
  stats_->smoothed_rtt_ms = rtt_.SmoothedOrInitialRtt() / 1000;
  UpdateRates(*stats_, *previous_stats_, interval, now, feedback_.get());
  *previous_stats_ = *stats_;
  if (send_algorithm_ != nullptr) {
    stats_->queued_bytes = visitor_->GetPendingStreamBytes(this);
    UpdatePredictedTransitTime(*stats_, now, send_algorithm_->BandwidthEstimate().ToBitsPerSecond(),
                               pacer_.PacingRate().ToBitsPerSecond(), bandwidth_limit_.get(),
                               send_algorithm_->InSlowStart(), rtt_);
  }
  if ((flags_ & kFlagDynamicLoss) != 0 && stats_->retransmittable_sent_pps > 3) {
    const int64_t delay = stats_->max_reorder_delay.ToMicroseconds();
    if (delay > 200000 && stats_->recent_reorder_ratio > 0.1f) {
      SetLossDetectionType(1);
    } else if (delay < 50000 && stats_->recent_reorder_ratio < 0.05f) {
      SetLossDetectionType(0);
    }
  }
  if (loss_differentiation_ != nullptr) {
    loss_differentiation_->OnTick(now, *stats_, rtt_);
    stats_->loss_class = loss_differentiation_->Classification();
    stats_->loss_class_2 = loss_differentiation_->RandomLossVerdict();
  }
  RecomputePredictedExpiry();
  if (unacked_.bytes_in_flight() == 0) min_one_way_delay_ = std::min(min_one_way_delay_, one_way_delay_);
  if ((flags_ & kFlagAdaptiveCc) != 0 && congestion_control_type() != kBBRv1 && stats_->loss_rate > 0.01f &&
      now - creation_time_ > 10000000) {
    SetCongestionControlType(kBBRv1);
    ack_delay_->SetEnormousAckDelay(false, now, 0);
    incoming_reorder_->SetEnabled(false);
  }
  accumulator_->Add(*stats_);
  accumulator_->AddPacingRate(pacer_.PacingRate().ToBitsPerSecond());
  accumulator_->AddSendBudget(padding_target_rate_);
  if (send_algorithm_ != nullptr) {
    accumulator_->AddBandwidthEstimate(send_algorithm_->BandwidthEstimate().ToBitsPerSecond());
    accumulator_->AddControllerPacingRate(send_algorithm_->PacingRate().ToBitsPerSecond());
  }
  accumulator_->AddOneWayDelay(one_way_delay_);
  accumulator_->UpdateMtuMax(mtu_prober_.max_packet_size(), mtu_prober_.final_target());
}

void Path::EnterLowPowerMode() {
  if (low_power_saved_) return;
  NYT_LOG(1) << LogPrefix() << "enter low power mode";
  LowPowerSaved saved;
  if (feedback_ != nullptr) {
    int64_t interval = feedback_->interval();
    if (interval >= 1 && interval < 1000000) interval = 1000000;
    saved.feedback_interval = interval;
  }
  saved.timer_interval = low_resolution_interval_;
  saved.update_interval = update_stats_interval_;
  low_power_saved_ = saved;
  low_resolution_interval_ = kPathLowPowerInterval;
  low_resolution_timer_->Start(kPathLowPowerInterval / 1000, [this] { OnLowResolutionTimer(); });
  update_stats_interval_ = kPathLowPowerInterval;
  statistics_window_ = kPathLowPowerInterval;
}

void Path::ExitLowPowerMode(int64_t /*now*/, bool /*by_activity*/) {
  if (!low_power_saved_) return;
  NYT_LOG(1) << LogPrefix() << "exit low power mode";
  NytConfig config;
  if (low_power_saved_->feedback_interval) {
    config.congestion_feedback_interval = TimeDelta::FromMicroseconds(*low_power_saved_->feedback_interval);
  }
  config.low_resolution_timer_interval = TimeDelta::FromMicroseconds(low_power_saved_->timer_interval);
  config.update_stats_interval = TimeDelta::FromMicroseconds(low_power_saved_->update_interval);
  low_power_saved_.reset();
  SetFromConfig(config);
}

void Path::MaybePrintDebugStats(int64_t now, bool force) {
  if (debug_interval_ <= 0 || stats_ == nullptr) return;
  if (!force && now - debug_last_print_ < debug_interval_) return;
  debug_last_print_ = now;
  if (accumulator_->count() > 0) accumulator_->Average();
  const PathStats& f = accumulator_->count() > 0 ? accumulator_->figures() : *stats_;
  DebugChart chart;
  chart.description = "debug stats";
  chart.key = LogPrefix();
  chart.tick = now;
  auto series = [&chart](const char* key, const char* unit,
                         std::initializer_list<std::pair<const char*, int64_t>> values) {
    DebugChartValues v;
    for (const auto& [name, value] : values) v.push_back({name, static_cast<int32_t>(value)});
    chart.AddSeries(key, unit, v);
  };
  series("peer stats", "kbps",
         {{"bwe", f.peer_bandwidth ? *f.peer_bandwidth / 1000 : -1},
          {"sent", f.peer_send_rate ? *f.peer_send_rate / 1000 : -1},
          {"padding", f.peer_padding_rate ? *f.peer_padding_rate / 1000 : -1}});
  series("peer lost", "%", {{"", f.peer_loss_rate ? static_cast<int64_t>(*f.peer_loss_rate * 100) : -1}});
  series("self", "kbps",
         {{"bwe", accumulator_->bandwidth_estimate() / 1000},
          {"pacing", accumulator_->pacing_rate() / 1000},
          {"padding", f.padding_sent_bitrate / 1000},
          {"padding rate", accumulator_->send_budget() / 1000}});
  series("self received", "kbps",
         {{"received total", f.received_bitrate / 1000},
          {"processed total", f.processed_bitrate / 1000},
          {"received ack", f.ack_received_bitrate / 1000},
          {"received padding", f.padding_received_bitrate / 1000}});
  series("self sent", "kbps",
         {{"sent total", f.sent_bitrate / 1000},
          {"sent ack", f.ack_sent_bitrate / 1000},
          {"sent padding", f.padding_sent_bitrate / 1000},
          {"sent reinjecting", f.reinjected_sent_bitrate / 1000},
          {"sent new", std::max<int64_t>(0, f.sent_bitrate - f.reinjected_sent_bitrate) / 1000},
          {"protocol overhead", f.overhead_sent_bitrate / 1000}});
  series("Smoothed RTT", "ms", {{"", rtt_.smoothed_rtt() / 1000}});
  series("MTU", "", {{"current", accumulator_->mtu_current_max()}, {"target", accumulator_->mtu_target_max()}});
  series("cwin", "",
         {{"in flight", unacked_.bytes_in_flight()},
          {"window size", send_algorithm_ != nullptr ? send_algorithm_->GetCongestionWindow() : -1},
          {"window compensation", send_algorithm_ != nullptr ? send_algorithm_->GetWindowCompensation() : -1}});
  series("tlp", "", {{"pto count", retransmission_->consecutive_timeouts()}});
  series("multipath", "", {{"predicted transit time", f.predicted_transit_time / 1000}});
  series("cc stats", "",
         {{"type", congestion_control_type()},
          {"in slow start", send_algorithm_ != nullptr && send_algorithm_->InSlowStart()},
          {"in recovery", send_algorithm_ != nullptr && send_algorithm_->InRecovery()},
          {"in app limited", send_algorithm_ != nullptr && send_algorithm_->IsAppLimited()}});
  NYT_LOG(1) << LogPrefix() << chart;
  if ((flags_ & kFlagCcStats) != 0 && send_algorithm_ != nullptr) {
    NYT_LOG(1) << LogPrefix() << "cc stats, " << send_algorithm_->GetDebugState();
  }
  accumulator_->Reset();
}

// ---------------------------------------------------------------------------
// Bandwidth probes

bool Path::CreateMultipathProbe(int64_t bandwidth) {
  if (app_probe_ != nullptr || multipath_probe_ != nullptr) return false;
  if (state_ != kActive || bandwidth <= 0) {
    NYT_LOG_LIMITED(1) << LogPrefix() << "create multipath probe failed.";
    return false;
  }
  ProbeController* probe = probes_->CreateProbeController();
  probe->SetInterProbeInterval(60000000);
  probe->SetMaxIntraProbeCount(2);
  probe->SetMaxInterProbeCount(2);
  probe->SetAllowInSlowStart(false);
  probe->SetStartFromBandwidthEstimate(true);
  probe->SetProbeBandwidth(std::llround(0.5 * static_cast<double>(bandwidth)),
                           std::llround(0.25 * static_cast<double>(bandwidth)), 0);
  multipath_probe_ = probe;
  return true;
}

void Path::OnProbingStarted(int64_t rate) {
  const int64_t now = clock_.Now();
  // A probe's clusters must leave at their rate, also under a controller
  // that does not pace by itself.
  if (!pacer_.enabled()) {
    pacer_.SetEnabled(true);
    flags_ &= ~kFlagPacingOff;
  }
  padding_min_interval_ = 1000;
  padding_last_round_ = now;
  padding_app_bytes_ = 0;
  pacer_.set_probe_rate(Bandwidth::FromBitsPerSecond(rate));
  NYT_LOG(0) << LogPrefix() << "probing started, rate: " << rate;
  if (probe_timer_ == nullptr) probe_timer_ = platform_->CreateTimer();
  probe_timer_->Start(10, [this] {
    if (state_ != kActive) return;
    CallbackGuard guard(*this);
    sent_packet_manager_->OnSendAlarm();
  });
}

void Path::OnProbingStopped() {
  SetPacing(!pacing_configured_off_);
  padding_min_interval_ = 50000;
  padding_last_round_ = clock_.Now();
  padding_app_bytes_ = 0;
  pacer_.set_probe_rate(Bandwidth::Zero());
  if (probe_timer_ != nullptr) probe_timer_->Stop();
  NYT_LOG(0) << LogPrefix() << "probing stopped";
}

void Path::OnProbeEstimate(int64_t figure) {
  if (stats_ != nullptr) stats_->probed_bandwidth = Bandwidth::FromBitsPerSecond(figure);
}

void Path::OnProbeDestroyed(ProbeController* controller) {
  if (controller == app_probe_) app_probe_ = nullptr;
  if (controller == slow_start_probe_) slow_start_probe_ = nullptr;
  if (controller == multipath_probe_) multipath_probe_ = nullptr;
}

void Path::ConfigureSlowStartProbe(Bandwidth max, int64_t now, SendAlgorithmConfig* cc) {
  if (send_algorithm_ == nullptr || !send_algorithm_->InSlowStart() ||
      rtt_.SmoothedOrInitialRtt() <= kPathSlowStartProbeMinRtt) {
    return;
  }
  const int64_t rate = max.ToBitsPerSecond();
  if (state_ != kActive || rate <= 0 || max.IsInfinite()) {
    NYT_LOG(1) << LogPrefix() << "create slow start probe failed.";
    return;
  }
  if (slow_start_probe_ == nullptr) slow_start_probe_ = probes_->CreateProbeController();
  ProbeController* probe = slow_start_probe_;
  probe->SetInterProbeInterval(120000000);
  probe->SetIntraProbeInterval(1000000);
  probe->SetMaxIntraProbeCount(2);
  probe->SetMaxInterProbeCount(4);
  probe->SetAllowInSlowStart(true);
  probe->SetProbeBandwidth(rate, std::llround(0.5 * static_cast<double>(rate)),
                           std::llround(0.1 * static_cast<double>(rate)));
  probe->SetInitialProbeDelay(now, 0);
  cc->use_probed_bandwidth_in_slow_start = true;
}

void Path::ConfigureApplicationProbe(const ProbeOptions& options, int64_t now, SendAlgorithmConfig* cc) {
  if (app_probe_ == nullptr) {
    if (state_ != kActive) {
      NYT_LOG(1) << LogPrefix() << "create application probe failed.";
      return;
    }
    app_probe_ = probes_->CreateProbeController();
  }
  ProbeController* probe = app_probe_;
  // The counts and intervals first, so that the bandwidth line logs them.
  if (options.inter_probe_interval) probe->SetInterProbeInterval(options.inter_probe_interval->ToMicroseconds());
  if (options.intra_probe_interval) probe->SetIntraProbeInterval(options.intra_probe_interval->ToMicroseconds());
  if (options.max_intra_probe_count) probe->SetMaxIntraProbeCount(*options.max_intra_probe_count);
  if (options.max_inter_probe_count) probe->SetMaxInterProbeCount(*options.max_inter_probe_count);
  if (options.enable_probe_in_slow_start) probe->SetAllowInSlowStart(*options.enable_probe_in_slow_start);
  if (options.probe_bandwidth_range) {
    const ProbeBandwidthRange& range = *options.probe_bandwidth_range;
    probe->SetProbeBandwidth(range.max_probe_bandwidth.ToBitsPerSecond(), range.min_probe_bandwidth.ToBitsPerSecond(),
                             range.start_probe_bandwidth.ToBitsPerSecond());
  }
  if (options.initial_probe_delay) probe->SetInitialProbeDelay(now, options.initial_probe_delay->ToMicroseconds());
  if (options.use_probed_bandwidth_in_slow_start && slow_start_probe_ == nullptr) {
    cc->use_probed_bandwidth_in_slow_start = *options.use_probed_bandwidth_in_slow_start;
  }
}

void Path::DestroySlowStartProbe() {
  if (slow_start_probe_ == nullptr) return;
  ProbeController* probe = slow_start_probe_;
  slow_start_probe_ = nullptr;
  probes_->DestroyProbeController(probe);
}

// ---------------------------------------------------------------------------
// Trendline

void Path::ResetTrendline() {
  trendline_ = std::make_unique<TrendlineEstimator>();
  inter_arrival_ = std::make_unique<InterArrival>(kPathTrendlineGroupMs, true);
  trendline_last_feed_ = -1;
  if (trendline_overusing_threshold_) trendline_->SetOverusingThreshold(*trendline_overusing_threshold_);
  if (trendline_congestion_threshold_) trendline_->SetCongestionThreshold(*trendline_congestion_threshold_);
}

void Path::FeedTrendline(int64_t now, int64_t send_time, int64_t receive_time, uint32_t size) {
  if (trendline_last_feed_ >= 0 && now - trendline_last_feed_ > kPathTrendlineIdleReset) ResetTrendline();
  trendline_last_feed_ = now;
  InterArrival::Deltas deltas;
  if (!inter_arrival_->ComputeDeltas(send_time / 1000, receive_time / 1000, now / 1000, size, &deltas)) return;
  trendline_->Update(receive_time / 1000, static_cast<float>(deltas.arrival), static_cast<float>(deltas.send));
  if (stats_ != nullptr) stats_->trendline_figure = static_cast<uint32_t>(trendline_->hypothesis());
}

}  // namespace zorva::nyt
