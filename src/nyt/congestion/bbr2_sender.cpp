/*
 * Turns acknowledgements and losses into a pacing rate and a congestion window. Each congestion
 * event is first digested by the path model, then passed to the handler of the current mode, which
 * sets the model's gains and names the next mode; after a change the new handler sees the same
 * event. The sender then derives the pacing rate, the minimum window and the window, in that
 * order, from what the model and handlers left behind. The handlers share one model, so a gain set
 * in one mode holds until it is overwritten. Times are in microseconds, windows in bytes.
 */
#include "nyt/congestion/bbr2_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "nyt/base/logging.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {

namespace {

// Serves in OnCongestionEvent as the floor of the BDP and as the part added to kDefaultMinWindow,
// which puts the small-path limit at 5840 + 2920 = 8760 bytes.
constexpr uint32_t kBbr2SmallMinWindow = 2920;

// trunc(bytes x gain) in single precision, saturating to the u32 range.
uint32_t Bbr2ScaleBytes(uint32_t bytes, float gain) {
  // A float carries 24 significant bits, so byte counts above 16777216 may be rounded before the
  // gain is applied.
  const float v = static_cast<float>(bytes) * gain;
  // Written as a negated comparison so that NaN also yields 0; `v <= 0` would let it through to
  // the cast.
  if (!(v > 0)) return 0;
  // The literal rounds to 2^32 as a float. Values at or above it must be caught here, because
  // converting an out-of-range float to uint32_t is undefined.
  if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

uint32_t Bbr2AddSaturating(uint32_t a, uint32_t b) {
  // Compares b with the room left above a, since testing a + b after the addition would look at an
  // already wrapped sum.
  return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

// bytes x 8e6 / µs in 128 bits, saturating; 0 for a non-positive time.
Bandwidth Bbr2Rate(uint32_t bytes, int64_t us) {
  if (us <= 0) return Bandwidth::Zero();
  // For example, 1460 bytes over 10000 µs give 1460 x 8000000 / 10000 = 1168000 bit/s. The
  // division truncates.
  const __int128 bps = static_cast<__int128>(bytes) * 8000000 / us;
  return Bandwidth::FromBitsPerSecond(
      static_cast<int64_t>(std::min<__int128>(bps, std::numeric_limits<int64_t>::max())));
}

}  // namespace

const char* Bbr2ModeName(int32_t mode) {
  switch (mode) {
    case kBbr2Startup:
      return "STARTUP";
    case kBbr2Drain:
      return "DRAIN";
    case kBbr2ProbeBw:
      return "PROBE_BW";
    case kBbr2ProbeRtt:
      return "PROBE_RTT";
    default:
      return "<Invalid Mode>";
  }
}

// ---- STARTUP ----

void Bbr2StartupMode::Enter(const Bbr2AckEvent& /*event*/) {
  // STARTUP is the initial value of mode_, so it begins without an Enter call. Arriving here means
  // a handler returned kBbr2Startup from another mode; that is logged and the state is left as it
  // was.
  NYT_LOG(4) << "Bbr2StartupMode::Enter should not be called";
}

// There are two ways out: bandwidth that stopped growing, or a round with too many loss events.
// Both set full_bandwidth_reached_, which is never cleared here, and the return value follows from
// that flag alone.
Bbr2Mode Bbr2StartupMode::OnCongestionEvent(uint32_t /*prior_in_flight*/, int64_t event_time,
                                            std::span<const AckedPacket> /*acked*/,
                                            std::span<const LostPacket> lost, const Bbr2AckEvent& event) {
  const Bbr2Settings& p = model_->params();
  // Growth is judged once per round. An application-limited sample is skipped because it reflects
  // how little was offered, not what the path can carry.
  if (!full_bandwidth_reached_ && event.round_ended && !event.last_sample_is_app_limited) {
    const Bandwidth threshold = full_bandwidth_baseline_ * static_cast<double>(p.growth_threshold);
    // The baseline stays put during stalled rounds, so slow growth adds up. With a
    // growth_threshold of 1.25 and a baseline of 10 Mbit/s, a round at 12 counts as stalled (12 <
    // 12.5), but a next round at 12.6 passes, becomes the baseline and resets the count.
    if (model_->MaxBandwidth() < threshold) {
      ++round_trips_without_bandwidth_growth_;
      full_bandwidth_reached_ = round_trips_without_bandwidth_growth_ >= p.growth_stall_rounds;
      NYT_LOG(0) << sender_ << " CheckFullBandwidthReached at end of round. max_bandwidth:"
                 << model_->MaxBandwidth().ToString() << ", threshold:" << threshold.ToString()
                 << " rounds_without_growth:" << round_trips_without_bandwidth_growth_
                 << " full_bw_reached:" << full_bandwidth_reached_ << "  @ " << event_time / 1000;
    } else {
      NYT_LOG(0) << sender_ << " CheckFullBandwidthReached at end of round. max_bandwidth:"
                 << model_->MaxBandwidth().ToString() << ", threshold:" << threshold.ToString()
                 << " (Still growing)  @ " << event_time / 1000;
      full_bandwidth_baseline_ = model_->MaxBandwidth();
      round_trips_without_bandwidth_growth_ = 0;
    }
  }
  if (!full_bandwidth_reached_) {
    // Counts events that carry a loss, not lost packets: ten packets lost in one event add 1. The
    // event that ends the round is counted before the check below.
    if (!lost.empty()) ++loss_events_in_round_;
    if (event.round_ended) {
      NYT_LOG(0) << sender_ << " CheckExcessiveLosses at end of round. loss_events_in_round_:"
                 << loss_events_in_round_ << ", threshold:" << p.startup_loss_events << "  @ " << event_time / 1000;
      // Many loss events alone do not end STARTUP; the model must also judge inflight too high for
      // this event.
      if (loss_events_in_round_ >= p.startup_loss_events && model_->IsInflightTooHigh(event)) {
        // Leaves the model with an upper inflight bound of one BDP at the highest bandwidth seen,
        // for the later modes to start from.
        const uint32_t inflight_hi = model_->BDP(model_->MaxBandwidth());
        model_->set_inflight_hi(inflight_hi);
        full_bandwidth_reached_ = true;
        NYT_LOG(0) << sender_ << " Exiting STARTUP due to loss. inflight_hi:" << inflight_hi;
      }
      loss_events_in_round_ = 0;
    }
  }
  // Set even when the mode is being left. That does no harm, since the DRAIN handler runs next on
  // the same event and replaces both gains before the sender reads them.
  model_->set_pacing_gain(p.startup_gain);
  model_->set_cwnd_gain(p.startup_gain);
  return full_bandwidth_reached_ ? kBbr2Drain : kBbr2Startup;
}

Bbr2Limits Bbr2StartupMode::CwndLimits() const { return {0, model_->inflight_lo()}; }

// ---- DRAIN ----

uint32_t Bbr2DrainMode::DrainTarget() const {
  // The minimum window is the floor, so a very small BDP does not hold the sender in DRAIN until
  // almost nothing is in flight.
  return std::max(model_->BDP(model_->MaxBandwidth()), model_->params().min_congestion_window);
}

Bbr2Mode Bbr2DrainMode::OnCongestionEvent(uint32_t /*prior_in_flight*/, int64_t event_time,
                                          std::span<const AckedPacket> /*acked*/,
                                          std::span<const LostPacket> /*lost*/, const Bbr2AckEvent& event) {
  // The gains are set on each event because Enter is empty for this mode; the first call after
  // STARTUP is what lowers them.
  model_->set_pacing_gain(model_->params().drain_rate_gain);
  model_->set_cwnd_gain(model_->params().drain_window_gain);
  const uint32_t target = DrainTarget();
  const bool drained = event.bytes_in_flight <= target;
  NYT_LOG(0) << sender_ << (drained ? " Exiting DRAIN. bytes_in_flight:" : " Staying in DRAIN. bytes_in_flight:")
             << event.bytes_in_flight << ", bdp:" << model_->BDP(model_->MaxBandwidth())
             << ", drain_target:" << target << "  @ " << event_time / 1000;
  return drained ? kBbr2ProbeBw : kBbr2Drain;
}

Bbr2Limits Bbr2DrainMode::CwndLimits() const { return {0, model_->inflight_lo()}; }

// ---- PROBE_RTT ----

uint32_t Bbr2ProbeRttMode::InflightTarget() const {
  // With a BDP of 100000 bytes and a fraction of 0.5, the scaled value is 50000; the conservative
  // case then cuts it to the minimum window, say 5840.
  const uint32_t target =
      Bbr2ScaleBytes(model_->BDP(model_->MaxBandwidth()), model_->params().probe_rtt_bdp_fraction);
  return conservative_ ? std::min(target, model_->params().min_congestion_window) : target;
}

void Bbr2ProbeRttMode::Enter(const Bbr2AckEvent& /*event*/) {
  model_->set_pacing_gain(1.0f);
  model_->set_cwnd_gain(1.0f);
  // Zero marks that the hold has not begun. Without this reset a second visit would see the old
  // exit time and leave at once.
  exit_time_ = 0;
}

Bbr2Mode Bbr2ProbeRttMode::OnCongestionEvent(uint32_t /*prior_in_flight*/, int64_t event_time,
                                             std::span<const AckedPacket> /*acked*/,
                                             std::span<const LostPacket> /*lost*/, const Bbr2AckEvent& event) {
  // Once the hold runs, only time matters; bytes in flight are no longer examined. The exit needs
  // a congestion event strictly later than exit_time_, as no timer drives it.
  if (exit_time_ != 0) return event_time > exit_time_ ? kBbr2ProbeBw : kBbr2ProbeRtt;
  const uint32_t target = InflightTarget();
  const uint32_t in_flight = event.bytes_in_flight;
  // The conservative case accepts slightly more than the target: at 5840 bytes, anything below
  // 5840 + 1452 = 7292 counts as drained. The last test lets either case finish at the minimum
  // window, even when the target is lower.
  const bool drained = (conservative_ && in_flight < Bbr2AddSaturating(target, kDrainMargin)) ||
                       (!conservative_ && in_flight <= target) ||
                       in_flight <= model_->params().min_congestion_window;
  // Starts the hold without leaving. If the queue drains at 1000000 µs and the hold is 200000 µs,
  // the first event after 1200000 µs returns PROBE_BW.
  if (drained) exit_time_ = event_time + model_->params().probe_rtt_hold;
  return kBbr2ProbeRtt;
}

Bbr2Limits Bbr2ProbeRttMode::CwndLimits() const {
  // The target is part of the upper bound, so the window itself shrinks and forces the drain.
  // UpdateCwnd still raises the result to the minimum window if this bound falls below it.
  return {0, std::min({model_->inflight_lo(), model_->inflight_with_headroom(), InflightTarget()})};
}

// ---- the sender ----

Bbr2Sender::Bbr2Sender(int64_t now, const RttStats* rtt_stats, const UnackedPacketMap* unacked_packets,
                       uint32_t initial_window_packets, uint32_t max_window_packets, RandomSource* random,
                       PathStats* /*stats*/)
    : rtt_stats_(rtt_stats),
      unacked_packets_(unacked_packets),
      random_(random),
      params_([&] {
        Bbr2Settings s;
        s.min_congestion_window = kDefaultMinWindow;
        // The product is formed in 64 bits and capped, so a huge packet count gives the largest
        // window instead of a wrapped, small one.
        s.max_congestion_window = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{max_window_packets} * kSegmentSize, std::numeric_limits<uint32_t>::max()));
        return s;
      }()),
      model_(params_, rtt_stats->SmoothedOrInitialRtt(), rtt_stats->last_update_time(), 1.0f,
             params_.startup_gain) {
  const uint64_t initial = uint64_t{initial_window_packets} * kSegmentSize;
  // std::clamp requires its lower bound not to exceed its upper one; the inner std::max keeps that
  // true when the configured maximum is below the minimum window.
  initial_cwnd_ = static_cast<uint32_t>(
      std::clamp<uint64_t>(initial, params_.min_congestion_window,
                           std::max(params_.min_congestion_window, params_.max_congestion_window)));
  cwnd_ = initial_cwnd_;
  // No bandwidth has been measured yet, so the first rate spreads the initial window over the
  // smoothed or initial RTT and multiplies it by the STARTUP gain.
  pacing_rate_ = Bbr2Rate(cwnd_, rtt_stats->SmoothedOrInitialRtt()) * static_cast<double>(params_.startup_gain);
  NYT_LOG(0) << this << " Initializing Bbr2Sender. mode:" << Bbr2ModeName(mode_)
             << ", PacingRate:" << pacing_rate_.ToString() << ", Cwnd:" << cwnd_ << ", CwndLimits:" << "["
             << params_.min_congestion_window << ", " << params_.max_congestion_window << "]" << "  @ "
             << now / 1000;
}

uint64_t Bbr2Sender::RandomDraw() const {
  uint64_t draw = 0;
  if (random_ != nullptr) random_->RandBytes(&draw, sizeof(draw));
  return draw;
}

// Returns the long-lived handler member, so what a mode has recorded survives while other modes
// run. A value outside the enum falls back to STARTUP.
Bbr2ModeHandler& Bbr2Sender::Handler(Bbr2Mode mode) {
  switch (mode) {
    case kBbr2Drain:
      return drain_;
    case kBbr2ProbeBw:
      return probe_bw_;
    case kBbr2ProbeRtt:
      return probe_rtt_;
    default:
      return startup_;
  }
}

Bbr2Limits Bbr2Sender::CurrentLimits() const {
  switch (mode_) {
    case kBbr2Startup:
      return startup_.CwndLimits();
    case kBbr2Drain:
      return drain_.CwndLimits();
    case kBbr2ProbeBw:
      return probe_bw_.CwndLimits();
    case kBbr2ProbeRtt:
      return probe_rtt_.CwndLimits();
  }
  // Reached only if mode_ holds no known mode; the full range then leaves the window to the
  // minimum and maximum settings.
  return {0, std::numeric_limits<uint32_t>::max()};
}

bool Bbr2Sender::ShouldSendProbingPacket() {
  if (mode_ == kBbr2Startup) return true;
  // Names the same two phases as Bbr2ProbeBwMode::IsProbing(), which feeds event.probing; a change
  // to one needs the other.
  return mode_ == kBbr2ProbeBw && (probe_bw_.phase() == Bbr2ProbeBwMode::PROBE_UP ||
                                   probe_bw_.phase() == Bbr2ProbeBwMode::PROBE_REFILL);
}

void Bbr2Sender::OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number,
                              uint32_t bytes, bool has_retransmittable_data) {
  const BandwidthSampler& s = model_.sampler();
  // Logged before the model records the packet, hence `bytes` is added by hand to the inflight and
  // total_sent figures.
  NYT_LOG(0) << this << " OnPacketSent: pkn:" << packet_number.ToString() << ", bytes:" << bytes
             << ", cwnd:" << cwnd_ << ", inflight:" << bytes + bytes_in_flight
             << ", total_sent:" << bytes + s.total_bytes_sent() << ", total_acked:" << s.total_bytes_acked()
             << ", total_lost:" << s.total_bytes_lost() << "  @ " << sent_time / 1000;
  model_.OnPacketSent(sent_time, bytes_in_flight, packet_number, bytes, has_retransmittable_data);
}

int64_t Bbr2Sender::TimeUntilSend(int64_t /*now*/, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  // The largest int64_t means no send time can be given until the window opens. Packets without
  // retransmittable data pass even when it is full, and the pacing rate plays no part in this
  // answer.
  if (has_retransmittable_data && bytes_in_flight >= cwnd_) return std::numeric_limits<int64_t>::max();
  return 0;
}

void Bbr2Sender::OnApplicationLimited(int64_t now, uint32_t bytes_in_flight) {
  // With a full window it is congestion control, not the application, that holds sending back, so
  // the sampler must not be marked.
  if (bytes_in_flight >= cwnd_) return;
  model_.sampler().MarkAppLimited(now);
  NYT_LOG(0) << this << " Becoming application limited. Last sent packet: " << model_.last_sent_pkn().ToString()
             << ", CWND: " << cwnd_;
}

void Bbr2Sender::ApplyConfig(const SendAlgorithmConfig& config) {
  // After STARTUP the window follows the path estimates, and a configured start value no longer
  // applies.
  if (!config.initial_cwin_in_packet || mode_ != kBbr2Startup) return;
  const int64_t bytes = static_cast<int64_t>(*config.initial_cwin_in_packet) * kSegmentSize;
  const Bbr2Settings& p = model_.params();
  // Replaces the current window only. initial_cwnd_ keeps its constructed value, so the growth
  // rule in UpdateCwnd still works from that one.
  cwnd_ = static_cast<uint32_t>(std::clamp<int64_t>(bytes, p.min_congestion_window,
                                                    std::max(p.min_congestion_window, p.max_congestion_window)));
}

void Bbr2Sender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t prior_in_flight, int64_t event_time,
                                   std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  NYT_LOG(0) << this << " OnCongestionEvent. prior_in_flight:" << prior_in_flight << " prior_cwnd:" << cwnd_;
  Bbr2AckEvent event;
  event.prior_cwnd = cwnd_;
  // Captured before the mode loop, so that it describes the mode in which the event arrived, not
  // the one it leads to.
  event.probing = mode_ == kBbr2Startup || (mode_ == kBbr2ProbeBw && probe_bw_.IsProbing());
  // Must precede the handlers: they read the round end, sample and inflight fields of the event.
  model_.BeginAckEvent(event_time, acked, lost, event);

  // Repeats with the same event until a handler keeps its mode. If STARTUP ends while bytes in
  // flight are already at the drain target, one event goes STARTUP to DRAIN to PROBE_BW and both
  // transitions are handled here.
  for (int changes = 0;;) {
    const Bbr2Mode next = Handler(mode_).OnCongestionEvent(prior_in_flight, event_time, acked, lost, event);
    if (next == mode_) break;
    NYT_LOG(0) << this << " Mode change:  " << Bbr2ModeName(mode_) << " ==> " << Bbr2ModeName(next) << "  @ "
               << event_time / 1000;
    mode_ = next;
    Handler(mode_).Enter(event);
    // Bounds handlers that keep passing the event back and forth. At the fifth change the new mode
    // has been entered, but its handler first runs on the next event.
    if (++changes >= kMaxModeChangesPerEvent) {
      NYT_LOG(4) << "Exceeded max number of mode changes per congestion event.";
      break;
    }
  }

  // Runs after the mode loop so that the gains of the final mode apply, and before UpdateCwnd, so
  // a rate derived from the window uses its earlier value.
  AdjustPacingRate(event.bytes_acked);
  if (pacing_rate_.ToBitsPerSecond() == 0) {
    NYT_LOG(4) << "Pacing rate must not be zero!";
  }

  const Bandwidth max_bw = model_.MaxBandwidth();
  const float bdp = static_cast<float>(std::max(model_.BDP(max_bw), kBbr2SmallMinWindow));
  // A path counts as small below 400000 bit/s or below a BDP of 8760 bytes. A BDP of 8000
  // qualifies at any bandwidth.
  const bool small = max_bw.ToBitsPerSecond() < kLowBandwidth ||
                     bdp < static_cast<float>(kDefaultMinWindow + kBbr2SmallMinWindow);
  // Must come before UpdateCwnd, which reads this floor both for its target and for the final
  // clamp. With 5840 in params_, a small path gets 2920.
  model_.params().min_congestion_window = small ? params_.min_congestion_window / 2 : params_.min_congestion_window;

  UpdateCwnd(event.bytes_acked);
  if (cwnd_ == 0) {
    NYT_LOG(4) << "Congestion window must not be zero!";
  }

  // Closes the event opened by BeginAckEvent, after rate and window are settled. Without a packet
  // map a default PacketNumber is passed.
  model_.EndAckEvent(unacked_packets_ != nullptr ? unacked_packets_->settled_front() : PacketNumber(), event);
  last_sample_is_app_limited_ = event.last_sample_is_app_limited;

  // Tested first so that the many estimates below are not computed when this log level is off.
  if (NytShouldLog(0)) {
    const BandwidthSampler& s = model_.sampler();
    NYT_LOG(0) << this << " END CongestionEvent(acked size:" << acked.size() << ", lost:" << lost.size() << ") "
               << ", Mode:" << Bbr2ModeName(mode_) << ", RttCount:" << model_.round_trip_count()
               << ", BytesInFlight:" << event.bytes_in_flight << ", PacingRate:" << pacing_rate_.ToString()
               << ", CWND:" << cwnd_ << ", PacingGain:" << model_.pacing_gain()
               << ", CwndGain:" << model_.cwnd_gain()
               << ", BandwidthEstimate(kbps):" << BandwidthEstimate().ToKBitsPerSecond()
               << ", MinRTT(ms):" << model_.min_rtt() / 1000 << ", BDP:" << model_.BDP(BandwidthEstimate())
               << ", BandwidthLatest(kbps):" << model_.bandwidth_latest().ToKBitsPerSecond()
               << ", BandwidthLow(kbps):" << model_.bandwidth_lo().ToKBitsPerSecond()
               << ", BandwidthHigh(kbps):" << model_.MaxBandwidth().ToKBitsPerSecond()
               << ", InflightLatest:" << model_.inflight_latest() << ", InflightLow:" << model_.inflight_lo()
               << ", InflightHigh:" << model_.inflight_hi() << ", TotalAcked:" << s.total_bytes_acked()
               << ", TotalLost:" << s.total_bytes_lost() << ", TotalSent:" << s.total_bytes_sent();
  }
}

void Bbr2Sender::AdjustPacingRate(uint32_t bytes_acked) {
  const int64_t min_rtt = model_.min_rtt();
  // Without a bandwidth estimate or a usable minimum RTT the rate stays as it is, which at first
  // means the one set by the constructor.
  if (BandwidthEstimate().ToBitsPerSecond() == 0 || min_rtt <= 0 ||
      min_rtt == std::numeric_limits<int64_t>::max()) {
    return;
  }
  // Equality means that everything acknowledged so far came with this event. The rate is then one
  // window per minimum RTT, with no gain applied.
  if (model_.sampler().total_bytes_acked() == bytes_acked) {
    pacing_rate_ = Bbr2Rate(cwnd_, min_rtt);
    return;
  }
  const Bandwidth target = BandwidthEstimate() * static_cast<double>(model_.pacing_gain());
  // Until full bandwidth is reached the rate may only rise: at 20 Mbit/s a target of 15 is
  // ignored. Afterwards it follows the target down too, which DRAIN relies on to empty the queue.
  if (startup_.full_bandwidth_reached() || pacing_rate_ < target) pacing_rate_ = target;
}

uint32_t Bbr2Sender::TargetCwnd(float gain) const {
  // Uses BandwidthEstimate(), whereas the DRAIN and PROBE_RTT targets use MaxBandwidth().
  return std::max(Bbr2ScaleBytes(model_.BDP(BandwidthEstimate()), gain), model_.params().min_congestion_window);
}

void Bbr2Sender::UpdateCwnd(uint32_t bytes_acked) {
  uint32_t target = TargetCwnd(model_.cwnd_gain());
  const uint32_t prior = cwnd_;
  uint32_t desired = prior;
  if (startup_.full_bandwidth_reached()) {
    // Leaves room for bursts of aggregated acknowledgements, which would otherwise run the window
    // dry between them.
    target = Bbr2AddSaturating(target, model_.sampler().ack_aggregation().max_ack_height());
    // Growth is limited to the bytes acknowledged, but a cut is immediate. From 50000 with 3000
    // acknowledged, a target of 62000 gives 53000, and a target of 42000 gives 42000.
    desired = std::min(Bbr2AddSaturating(prior, bytes_acked), target);
  } else if (prior < target || prior < Bbr2AddSaturating(initial_cwnd_, initial_cwnd_)) {
    // Before full bandwidth the window grows by the acknowledged bytes while it is below the
    // target or twice the initial window; otherwise it is kept, not cut to the target.
    desired = Bbr2AddSaturating(prior, bytes_acked);
  }
  const Bbr2Limits limits = CurrentLimits();
  // The upper limit is applied last, so it wins if the two ever cross.
  const uint32_t model_limited = std::min(std::max(desired, limits.first), limits.second);
  const Bbr2Settings& p = model_.params();
  // The minimum window overrides the mode's upper limit: a limit of 4000 with a minimum of 5840
  // gives 5840. The maximum is applied last.
  cwnd_ = std::min(std::max(model_limited, p.min_congestion_window), p.max_congestion_window);
  NYT_LOG(0) << this << " Updating CWND. target_cwnd:" << target
             << ", max_ack_height:" << model_.sampler().ack_aggregation().max_ack_height()
             << ", full_bw:" << startup_.full_bandwidth_reached() << ", bytes_acked:" << bytes_acked
             << ", inflight_lo:" << model_.inflight_lo() << ", inflight_hi:" << model_.inflight_hi() << ". "
             << prior << " => " << desired << " => " << model_limited << " => " << cwnd_;
}

std::string Bbr2Sender::GetDebugState() const {
  std::ostringstream os;
  os << "mode: " << Bbr2ModeName(mode_) << ", round_trip_count: " << model_.round_trip_count()
     << "bandwidth_hi ~ lo ~ est: " << model_.MaxBandwidth().ToString() << " ~ " << model_.bandwidth_lo().ToString()
     << " ~ " << BandwidthEstimate().ToString() << ", min_rtt: " << model_.min_rtt() / 1000
     << ", min_rtt_timestamp: " << model_.min_rtt_timestamp() / 1000 << ", congestion_window: " << cwnd_
     << ", pacing_rate: " << pacing_rate_.ToString()
     << ", last_sample_is_app_limited: " << last_sample_is_app_limited_;
  // Adds just the fields of the running mode, as the other handlers may hold values left from an
  // earlier visit.
  switch (mode_) {
    case kBbr2Startup:
      os << ", [STARTUP] full_bandwidth_reached: " << startup_.full_bandwidth_reached()
         << ", [STARTUP] full_bandwidth_baseline: " << startup_.full_bandwidth_baseline().ToString()
         << ", [STARTUP] round_trips_without_bandwidth_growth: " << startup_.round_trips_without_bandwidth_growth();
      break;
    case kBbr2Drain:
      os << ", [DRAIN] drain_target: " << drain_.DrainTarget();
      break;
    case kBbr2ProbeBw:
      os << ", [PROBE_BW] phase: " << Bbr2ProbeBwMode::PhaseName(probe_bw_.phase())
         << ", [PROBE_BW] cycle_start_time: " << probe_bw_.cycle_start_time() / 1000
         << ", [PROBE_BW] phase_start_time: " << probe_bw_.phase_start_time() / 1000;
      break;
    case kBbr2ProbeRtt:
      os << ", [PROBE_RTT] inflight_target: " << probe_rtt_.InflightTarget()
         << ", [PROBE_RTT] exit_time: " << probe_rtt_.exit_time() / 1000;
      break;
  }
  return os.str();
}

}  // namespace zorva::nyt
