/*
 * Fans network events out to the main controller and the per-sender peer controllers, then merges
 * what they last answered into one update. Events meant for all controllers go through ToAll,
 * which stores the answers; feedback about one party goes straight to its controller or to the
 * peer bitrate controller. FinalizeUpdate then aggregates the stored state, so a result reflects
 * the latest figures of all parties and not just the current event's. That result also sets the
 * starting rate of peer controllers made later. The factory at the end wraps the proxy around a
 * main controller it creates first.
 */
#include "webrtc/modules/congestion_controller/cc_proxy/cc_proxy_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "webrtc/modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {
namespace {

// Engine µs to ms, rounded half up; the infinities stay far out.
int64_t proxyMs(Timestamp t) {
  if (!t.IsFinite()) return t.us() > 0 ? std::numeric_limits<int64_t>::max() / 1000 : 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The guard keeps the added 500 from overflowing. 1499 µs gives 1 ms and 1500 µs gives 2 ms.
  return t.us() > kMax - 500 ? kMax / 1000 : (t.us() + 500) / 1000;
}

// An infinite rate counts as missing and gives the fallback too.
int64_t proxyRateOr(const std::optional<DataRate>& rate, int64_t fallback) {
  return rate && rate->IsFinite() ? rate->bps() : fallback;
}

// Rounds down, so 1999 bps gives 1; a missing, zero or negative rate gives 0.
uint32_t proxyKbps(std::optional<int32_t> bps) {
  return bps && *bps > 0 ? static_cast<uint32_t>(*bps / 1000) : 0;
}

}  // namespace

// Members are initialised in declaration order, so clock_ must stay declared ahead of
// peer_factory_, which is built with it. The aggregator and the peer bitrate controller take the
// cc_config parameter because cc_config_ is not yet set at that point.
CcProxyController::CcProxyController(const Clock* clock, RtcEventLog* event_log,
                                     NetworkControllerConfig config,
                                     std::unique_ptr<NetworkControllerInterface> main,
                                     int32_t aggregator_type, const CcConfig& cc_config)
    : clock_(clock != nullptr ? clock : Clock::GetRealTimeClock()),
      base_config_(config),
      main_(std::move(main)),
      aggregator_(CreateUpdateAggregator(aggregator_type, cc_config)),
      peer_factory_(std::make_unique<GoogCcNetworkControllerFactory>(event_log, clock_)),
      pbc_(std::make_unique<PeerBitrateController>(cc_config)),
      cc_config_(cc_config) {
  RTC_LOG(Info, "new cc framework enabled");
}

CcProxyController::~CcProxyController() = default;

int64_t CcProxyController::NowMs() const { return clock_->TimeInMilliseconds(); }

// The callable runs once per controller, so it must not move its message away. Callers pass the
// message by value or const reference inside it for that reason.
template <typename F>
void CcProxyController::ToAll(F&& event) {
  NetworkControlUpdate update = event(*main_);
  // An answer without a target leaves the stored one in place, so the main controller's last
  // target keeps counting in later aggregations. A peer's stored answer is replaced even by an
  // empty one.
  if (update.target_rate) main_update_ = std::move(update);
  for (auto& [ssrc, peer] : peers_) peer.last_update = event(*peer.controller);
}

NetworkControlUpdate CcProxyController::FinalizeUpdate() {
  if (cc_config_.end2end_bwe) {
    if (main_update_.target_rate) {
      const NetworkEstimate& estimate = main_update_.target_rate->network_estimate;
      const int64_t rtt_ms = estimate.round_trip_time.IsFinite()
                                 ? std::clamp<int64_t>(estimate.round_trip_time.ms(), 0, 65535)
                                 : 0;
      // NaN is tested first because clamp would let it through, and converting it to an integer is
      // undefined. The ratio is then scaled to a byte, rounding down: 0.5 becomes 127. The
      // round-trip time is likewise capped at 65535 to fit 16 bits.
      const float loss = std::isnan(estimate.loss_rate_ratio)
                             ? 0.0f
                             : std::clamp(estimate.loss_rate_ratio, 0.0f, 1.0f);
      pbc_->SetOwnFigures(static_cast<uint8_t>(loss * 255), static_cast<uint16_t>(rtt_ms));
    }
    pbc_->BuildPeerRecords(NowMs(), records_);
    // Runs after the records are rebuilt, so the main controller learns whether any peer records
    // exist right now.
    main_->OnReservedNotification(!records_.empty());
  } else {
    // Drops records built while the flag was on, which the aggregator would otherwise still see.
    records_.clear();
  }
  NetworkControlUpdate result = aggregator_->Aggregate(main_update_, peers_, records_);
  if (result.target_rate) {
    final_target_bps_ = result.target_rate->target_rate.IsFinite()
                            ? result.target_rate->target_rate.bps()
                            : std::numeric_limits<int64_t>::max();
    RTC_LOG(Verbose, "final target birate ", (final_target_bps_ + 500) / 1000);
  }
  return result;
}

// ---------------------------------------------------- NetworkControllerInterface

NetworkControlUpdate CcProxyController::OnNetworkAvailability(NetworkAvailability msg) {
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnNetworkAvailability(msg); });
  return FinalizeUpdate();
}

NetworkControlUpdate CcProxyController::OnNetworkRouteChange(NetworkRouteChange msg) {
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnNetworkRouteChange(msg); });
  return FinalizeUpdate();
}

NetworkControlUpdate CcProxyController::OnProcessInterval(ProcessInterval msg) {
  const int64_t now_ms = NowMs();
  // Expired peers go before ToAll, so they neither get this event nor count in the aggregation
  // after it. A peer silent for 30000 ms stays; at 30001 ms it is dropped.
  std::erase_if(peers_, [now_ms](const auto& entry) {
    return now_ms - entry.second.last_feedback_ms >= kPeerTimeoutMs;
  });
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnProcessInterval(msg); });
  pbc_->RemoveStale(proxyMs(msg.at_time));
  return FinalizeUpdate();
}

NetworkControlUpdate CcProxyController::OnRemoteBitrateReport(RemoteBitrateReport msg) {
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnRemoteBitrateReport(msg); });
  return FinalizeUpdate();
}

NetworkControlUpdate CcProxyController::OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) {
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnRoundTripTimeUpdate(msg); });
  return FinalizeUpdate();
}

// Returns an empty update without aggregating. Answers stored by ToAll here take effect at the
// next event that calls FinalizeUpdate.
NetworkControlUpdate CcProxyController::OnSentPacket(SentPacket msg) {
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnSentPacket(msg); });
  pbc_->OnFrameSent(msg.media_packet_id, msg.size.IsFinite() ? msg.size.bytes() : 0,
                    proxyMs(msg.send_time));
  return {};
}

NetworkControlUpdate CcProxyController::OnStreamsConfig(StreamsConfig msg) {
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnStreamsConfig(msg); });
  // Without a finite maximum, 100 Mbps is used, and 50 kbps stands in for the minimum. The third
  // argument is half the maximum, so 2000000 passes 1000000. OnTargetRateConstraints feeds the
  // same call from its own fields.
  const int64_t max_bps = proxyRateOr(msg.max_total_allocated_bitrate, 100000000);
  const int64_t min_bps = proxyRateOr(msg.min_pacing_rate, 50000);
  pbc_->SetAccBitrates(max_bps, min_bps, max_bps / 2);
  return FinalizeUpdate();
}

NetworkControlUpdate CcProxyController::OnTargetRateConstraints(TargetRateConstraints msg) {
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnTargetRateConstraints(msg); });
  const int64_t max_bps = proxyRateOr(msg.max_data_rate, 100000000);
  const int64_t min_bps = proxyRateOr(msg.min_data_rate, 50000);
  pbc_->SetAccBitrates(max_bps, min_bps, max_bps / 2);
  return FinalizeUpdate();
}

NetworkControlUpdate CcProxyController::OnTransportLossReport(TransportLossReport msg) {
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnTransportLossReport(msg); });
  return FinalizeUpdate();
}

// Goes only to the controller of the sender named by feedback_ssrc, not to the main one. A sender
// seen for the first time gets a controller made from the original config, but starting at the
// last aggregated target.
NetworkControlUpdate CcProxyController::OnTransportPacketsFeedback(const TransportPacketsFeedback& msg) {
  auto it = peers_.find(msg.feedback_ssrc);
  if (it == peers_.end()) {
    NetworkControllerConfig config = base_config_;
    config.constraints.starting_rate = DataRate::BitsPerSec(final_target_bps_);
    config.starting_bandwidth = DataRate::BitsPerSec(final_target_bps_);
    PeerControllerState state;
    state.controller = peer_factory_->Create(config);
    it = peers_.emplace(msg.feedback_ssrc, std::move(state)).first;
  }
  it->second.last_update = it->second.controller->OnTransportPacketsFeedback(msg);
  // ToAll doesn't touch this time, so other events don't keep a peer alive. It uses the same clock
  // as the expiry test in OnProcessInterval.
  it->second.last_feedback_ms = NowMs();
  return FinalizeUpdate();
}

NetworkControlUpdate CcProxyController::OnAccFeedback(const AccFeedbackReport& msg) {
  // User id 0 selects the main controller; any other id belongs to a peer and goes to the peer
  // bitrate controller.
  if (msg.user_id != 0) {
    pbc_->OnAccFeedback(msg.user_id, msg.message, proxyMs(msg.at_time));
  } else {
    NetworkControlUpdate update = main_->OnAccFeedback(msg);
    if (update.target_rate) main_update_ = std::move(update);
  }
  return FinalizeUpdate();
}

NetworkControlUpdate CcProxyController::OnPeerRateReport(const PeerRateReport& msg) {
  ToAll([&msg](NetworkControllerInterface& c) { return c.OnPeerRateReport(msg); });
  return FinalizeUpdate();
}

NetworkControlUpdate CcProxyController::OnNytFeedback(Timestamp at_time, uint32_t user_id,
                                                      const NytDownlinkFeedbackReport& report) {
  pbc_->OnNytFeedback(user_id, report, proxyMs(at_time));
  return FinalizeUpdate();
}

// Ignored: the proxy sends this notification to the main controller itself, from FinalizeUpdate.
void CcProxyController::OnReservedNotification(bool) {}

// Aggregates nothing, so new limits can show only in the update of a later event.
void CcProxyController::SetPeerRateLimits(std::optional<int32_t> first_bps,
                                          std::optional<int32_t> second_bps) {
  pbc_->SetUplinkRates(proxyKbps(first_bps), proxyKbps(second_bps));
}

NetworkControlUpdate CcProxyController::OnNytRemoteVosFeedback(
    uint32_t user_id, const RemoteVosFeedbackReport& report, Timestamp at_time) {
  // A report the peer bitrate controller turns down gives an empty update and no aggregation.
  if (!pbc_->OnNytRemoteVosFeedback(user_id, report, proxyMs(at_time))) return {};
  return FinalizeUpdate();
}

// Changes only the copy held here, which FinalizeUpdate reads at the next event.
void CcProxyController::SetEnd2EndBwe(bool enabled) {
  if (enabled == cc_config_.end2end_bwe) return;
  cc_config_.end2end_bwe = enabled;
  RTC_LOG(Info, "update end2endBWE flag ", enabled ? 1 : 0);
}

// ---------------------------------------------------------------- factory

CcProxyControllerFactory::CcProxyControllerFactory(
    const Clock* clock, RtcEventLog* event_log,
    std::unique_ptr<NetworkControllerFactoryInterface> main_factory, int32_t aggregator_type,
    const CcConfig& cc_config)
    : clock_(clock != nullptr ? clock : Clock::GetRealTimeClock()),
      event_log_(event_log),
      main_factory_(std::move(main_factory)),
      aggregator_type_(aggregator_type),
      cc_config_(cc_config) {}

CcProxyControllerFactory::~CcProxyControllerFactory() = default;

std::unique_ptr<NetworkControllerInterface> CcProxyControllerFactory::Create(
    NetworkControllerConfig config) {
  // The main factory gets a copy of the config; the proxy keeps another as the template for its
  // peer controllers.
  std::unique_ptr<NetworkControllerInterface> main = main_factory_->Create(config);
  return std::make_unique<CcProxyController>(clock_, event_log_, config, std::move(main),
                                             aggregator_type_, cc_config_);
}

TimeDelta CcProxyControllerFactory::GetProcessInterval() const {
  // A main interval of 25 ms becomes 1 s, while 2 s stays 2 s.
  return std::max(main_factory_->GetProcessInterval(), TimeDelta::Micros(kMinProcessIntervalUs));
}

}  // namespace webrtc
