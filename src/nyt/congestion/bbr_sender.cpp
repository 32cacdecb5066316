/*
 * Runs BBR congestion control: acks and losses yield a bandwidth maximum and a minimum RTT, and
 * their product sets the congestion window while the maximum sets the pacing rate. OnPacketSent
 * records each packet in the sampler, and OnCongestionEvent later decides whether losses are
 * treated as acks before RunCore does the work. RunCore goes through sampling, mode changes,
 * pacing and windows in a fixed order, as each stage reads the state left by the one before. The
 * bandwidth filter is shared with the limiter, which writes to it directly. Path statistics may be
 * null, and losses then count as congestion.
 */
#include "nyt/congestion/bbr_sender.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "nyt/base/debug_chart.h"
#include "nyt/base/logging.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {

namespace {

// One probing phase, one draining phase and six level ones. The gains average 1.0, so over a full
// cycle the flow paces at its estimate.
constexpr float kBbrCycle[8] = {1.25f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
// Replaces the first two phases when the path statistics ask for a limited cycle; the other six
// keep gain 1.0.
constexpr float kBbrLimitedCycle[2] = {1.1f, 0.9f};
// Rates handed to callers are this share of the internal ones: 10 Mbit/s is reported as 9.5.
constexpr double kBbrReportShare = 0.95;
constexpr int64_t kBbrInfinite = std::numeric_limits<int64_t>::max();

// (bps / 8) x µs / 1e6 in 128 bits, saturating to the u32 byte range: a
// configured rate times an RTT must not wrap.
uint32_t BbrBytes(int64_t bps, int64_t us) {
  // For example, 8 Mbit/s over 100000 µs is 1000000 bytes per second for a tenth of a second, or
  // 100000 bytes.
  const __int128 bytes = static_cast<__int128>(bps / 8) * us / 1000000;
  return static_cast<uint32_t>(std::clamp<__int128>(bytes, 0, std::numeric_limits<uint32_t>::max()));
}

// trunc(bytes x gain), saturating.
uint32_t BbrScaleBytes(uint32_t bytes, float gain) {
  const double v = static_cast<double>(bytes) * static_cast<double>(gain);
  // Written as a negation so that NaN gives 0 too, since casting NaN to an integer is undefined.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// llround(bps x x), saturating to the int64 range and 0 below.
int64_t BbrScaleRate(int64_t bps, double x) {
  const double v = static_cast<double>(bps) * x;
  if (!(v > 0)) return 0;
  // 9.2e18 is just below 2^63, so llround is never asked for a value it cannot represent.
  if (v >= 9.2e18) return kBbrInfinite;
  return std::llround(v);
}

int32_t BbrKbps(int64_t bps) {
  return static_cast<int32_t>(std::clamp<int64_t>(bps / 1000, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t BbrChartInt(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Both windows start at the requested packet count but not under kDefaultMinWindow, and the
// recovery window starts at the ceiling, so it does not bind before a recovery begins.
BbrSender::BbrSender(int64_t now, const RttStats* rtt_stats, const UnackedPacketMap* unacked_packets,
                     uint32_t initial_window_packets, uint32_t max_window_packets, RandomSource* random,
                     PathStats* stats)
    : rtt_stats_(rtt_stats),
      unacked_packets_(unacked_packets),
      random_(random),
      stats_(stats),
      sampler_(unacked_packets, 10),
      congestion_window_(std::max(initial_window_packets * kSegmentSize, kDefaultMinWindow)),
      initial_window_(std::max(initial_window_packets * kSegmentSize, kDefaultMinWindow)),
      max_congestion_window_(max_window_packets * kSegmentSize),
      recovery_window_(max_window_packets * kSegmentSize),
      early_congestion_detector_(stats) {
  // BeginStartup counts the first startup, so startup_count is 1 once construction is done.
  if (stats_ != nullptr) {
    stats_->startup_count = 0;
    stats_->startup_start_time = 0;
  }
  BeginStartup(now);
  MakeLimiter();
}

BbrSender::~BbrSender() = default;

const char* BbrSender::ModeName(int32_t mode) {
  switch (mode) {
    case STARTUP:
      return "STARTUP";
    case DRAIN:
      return "DRAIN";
    case PROBE_BW:
      return "PROBE_BW";
    case PROBE_RTT:
      return "PROBE_RTT";
    default:
      return "???";
  }
}

void BbrSender::MakeLimiter() {
  // The limiter keeps the address of max_bandwidth_, so this object must not move while the
  // limiter lives. A new limiter starts with empty filters and default switches, which is why all
  // settings are applied again below.
  bandwidth_limiter_ = std::make_unique<BbrBandwidthLimiter>(stats_, rtt_stats_, &max_bandwidth_);
  // An unset minimum source (INT64_MAX) means no floor, not a fifth of
  // infinity.
  const Bandwidth floor = min_source().IsInfinite() ? Bandwidth::Infinite() : min_source() * 0.2;
  bandwidth_limiter_->set_source_limits(max_source_set(), floor);
  const uint32_t f = private_flags();
  bandwidth_limiter_->set_growth_caps_enabled((f & kFlagNoGrowthCaps) == 0);
  bandwidth_limiter_->set_check_a_enabled((f & kFlagNoShapingCap) == 0);
  // Traffic shaping detection, when on, also turns this check off.
  bandwidth_limiter_->set_check_d_enabled((f & kFlagNoLongShapingCap) == 0 && !enable_traffic_shaping_detection());
}

// ---- common quantities ----

int64_t BbrSender::BdpRtt() const { return min_rtt_ != 0 ? min_rtt_ : rtt_stats_->initial_rtt(); }

// Without a packet map the flight counts as empty, so the pipe never looks full and DRAIN ends at
// its first check.
uint32_t BbrSender::BytesInFlight() const {
  return unacked_packets_ != nullptr ? unacked_packets_->bytes_in_flight() : 0;
}

// Bandwidth-delay product times gain, but at least the minimum window. At 10 Mbit/s and 50 ms the
// product is 62500 bytes, and a gain of 2 gives 125000. No upper bound is applied here, so callers
// that set a window must clamp the result.
uint32_t BbrSender::TargetWindow(float gain) const {
  int64_t bandwidth = max_bandwidth_.GetBest();
  // A higher probed bandwidth replaces the filter's best only while the RTT is less than 100 ms
  // above its minimum and the path is not limited. In PROBE_BW the sampler must be app-limited as
  // well, as otherwise the flow measures the path itself.
  if (stats_ != nullptr && stats_->probed_bandwidth.ToBitsPerSecond() > bandwidth && !stats_->bw_in_limit &&
      rtt_stats_->smoothed_rtt() < rtt_stats_->min_rtt() + 100000 &&
      (mode_ != PROBE_BW || sampler_.is_app_limited())) {
    bandwidth = stats_->probed_bandwidth.ToBitsPerSecond();
  }
  const uint32_t bdp = BbrBytes(bandwidth, BdpRtt());
  uint32_t target = BbrScaleBytes(bdp, gain);
  // Before the first bandwidth sample the product is 0, and the initial window takes its place.
  if (target == 0) target = BbrScaleBytes(initial_window_, gain);
  return std::max(target, min_congestion_window_);
}

// GetCongestionWindow applies this value in PROBE_RTT and HandleProbeRtt waits for the flight to
// sink to it, so both must use the same function.
uint32_t BbrSender::ProbeRttWindow() const {
  // A peer-inflated bandwidth saturates the BDP; the window stays within the
  // same ceiling as every other window.
  return probe_rtt_window_from_bdp_ ? std::min(TargetWindow(0.75f), max_congestion_window_)
                                    : min_congestion_window_;
}

bool BbrSender::IsPipeFull() const {
  // In phases with a gain of 1 or less the pipe counts as full from 1.1 times the product, in
  // STARTUP from 1.5 times.
  const float gain = mode_ == STARTUP ? 1.5f : (pacing_gain_ > 1.0f ? pacing_gain_ : 1.1f);
  return BytesInFlight() >= TargetWindow(gain);
}

bool BbrSender::ShouldSendProbingPacket() {
  // Probing packets serve to fill the pipe beyond the estimate, so they are wanted only in phases
  // that pace above it.
  if (pacing_gain_ <= 1.0f) return false;
  return !IsPipeFull();
}

// ---- mode changes ----

void BbrSender::BeginStartup(int64_t now) {
  if (stats_ != nullptr) {
    ++stats_->startup_count;
    stats_->startup_start_time = now;
  }
  mode_ = STARTUP;
  pacing_gain_ = startup_pacing_gain_;
  window_gain_ = startup_window_gain_;
  // The limiter gets this time with each sample and, unless loss is random, holds back its shaping
  // cap for the first 3.2 s after it.
  last_startup_time_ = now;
  // 0 means unset. A return to STARTUP after PROBE_RTT keeps the first time, from which the
  // startup age is measured.
  if (first_startup_time_ == 0) first_startup_time_ = now;
}

// Call once when leaving STARTUP, while the start time is still set. It is zeroed at the end, and
// a second call would add the whole clock value to the total.
void BbrSender::AccountStartupTime(int64_t now) {
  if (stats_ == nullptr) return;
  if (stats_->startup_start_time < now) stats_->startup_total_time += now - stats_->startup_start_time;
  stats_->startup_start_time = 0;
}

void BbrSender::SetCyclePacingGain() {
  pacing_gain_ = kBbrCycle[gain_cycle_index_];
  if (stats_ != nullptr && stats_->gain_cycle_limit && gain_cycle_index_ < 2) {
    pacing_gain_ = kBbrLimitedCycle[gain_cycle_index_];
  }
  // A phase that paces above the estimate also restarts the search for a higher in-flight ceiling.
  if (pacing_gain_ > 1.0f) StartCeilingProbe();
}

void BbrSender::BeginProbeBw(int64_t now) {
  mode_ = PROBE_BW;
  window_gain_ = 1.0f;
  const uint32_t f = private_flags();
  // Without a configured maximum source rate the window gain is 2, with one it is 1 unless a flag
  // doubles it. The next flag overrides both with 4.
  if (!max_source_set() || (f & kFlagDoubleWindowGain) != 0) window_gain_ *= 2.0f;
  if ((f & kFlagQuadWindowGain) != 0) window_gain_ = 4.0f;
  // Without a random source the draw stays 0 and the cycle starts at phase 0, the probing phase.
  uint64_t draw = 0;
  if (random_ != nullptr) random_->RandBytes(&draw, sizeof(draw));
  // Seven draws cover the seven allowed phases: 0 stays 0, and 1 to 6 become 2 to 7.
  const int32_t offset = static_cast<int32_t>(draw % 7);
  // Phase 1 (the 0.75 phase) is never the first.
  gain_cycle_index_ = offset == 0 ? 0 : offset + 1;
  gain_cycle_start_ = now;
  SetCyclePacingGain();
}

// ---- sending ----

void BbrSender::OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number,
                             uint32_t bytes, bool has_retransmittable_data) {
  if (mode_ == STARTUP) {
    if (stats_ != nullptr) {
      ++stats_->startup_packets_sent;
      stats_->startup_bytes_sent += bytes;
    }
    // Updated only in STARTUP, so afterwards it keeps the age reached at the last packet sent
    // there. CheckStartupGrowth and GetTargetRate compare it with their limits.
    time_since_first_startup_ = sent_time - first_startup_time_;
  }
  last_sent_number_ = packet_number;
  // Sending into an empty flight after an idle spell. HandleProbeRtt then skips entering PROBE_RTT
  // for one event, as the flight has been empty just before.
  if (bytes_in_flight == 0 && sampler_.is_app_limited()) leaving_idle_ = true;
  // The first packet sent starts the first aggregation epoch; otherwise the expected bytes would
  // be counted from time 0.
  if (ack_epoch_start_ <= 0) ack_epoch_start_ = sent_time;
  sampler_.set_in_startup(mode_ == STARTUP);
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, has_retransmittable_data);
  if (unacked_packets_ != nullptr) sampler_.DropPacketsBefore(unacked_packets_->settled_front());
}

// Limits by window, not by pacing. Packets without retransmittable data always pass, and a full
// window returns infinity, meaning that only a later event can open it.
int64_t BbrSender::TimeUntilSend(int64_t /*now*/, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  if (!has_retransmittable_data) return 0;
  return bytes_in_flight < GetCongestionWindow() ? 0 : kBbrInfinite;
}

// ---- congestion events ----

bool BbrSender::PeriodLossBeyondRandom() const {
  // From a period loss of 5 percent on, a random classification is overruled, so IsRandomLoss
  // turns false and LossIsCongestion true.
  return stats_ != nullptr && stats_->period_loss_valid &&
         stats_->period_loss_rate >= BbrBandwidthLimiter::kRandomLossCeiling;
}

// Not the opposite of IsRandomLoss. With a loss class other than 1 or 2 and low period loss both
// can be false: losses are then reported as losses, but start no recovery.
bool BbrSender::LossIsCongestion() const {
  return stats_ == nullptr || stats_->loss_class == 1 || PeriodLossBeyondRandom();
}

bool BbrSender::IsRandomLoss() const {
  if (stats_ == nullptr || PeriodLossBeyondRandom()) return false;
  if (stats_->loss_class == 2) return true;
  if ((private_flags() & kFlagNoLossRateHeuristic) != 0 || stats_->loss_class == 1 ||
      stats_->max_reorder_delay.ToMicroseconds() < 100001) {
    return false;
  }
  // Large reordering that nearly matches the loss rate points to late packets rather than dropped
  // ones. With a loss rate of 0.10, a reorder ratio of 0.09 passes, as it exceeds 0.08.
  return stats_->recent_reorder_ratio > 0.8f * stats_->loss_rate && stats_->loss_rate > 0.05f;
}

// Both spans must be sorted by rising packet number, since the merge below compares just their
// heads and RunCore takes the last entry as the newest.
void BbrSender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t prior_in_flight, int64_t event_time,
                                  std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  ack_extra_delay_ = ack_extra_delay().ToMicroseconds();
  // Each new set of statistics enters the average once: after an update the stored time is no
  // longer older than the statistics time.
  if (stats_ != nullptr && stats_->statistics_time > 0 &&
      (target_rate_update_time_ <= 0 || target_rate_update_time_ < stats_->statistics_time)) {
    target_rate_update_time_ = event_time;
    // Subtracting in 128 bits cannot overflow, and an offset above the source gives 0.
    const __int128 diff = static_cast<__int128>(stats_->target_rate_source.ToBitsPerSecond()) -
                          stats_->target_rate_offset.ToBitsPerSecond();
    const int64_t f = static_cast<int64_t>(std::clamp<__int128>(diff, 0, kBbrInfinite));
    const int64_t avg = target_rate_average_.ToBitsPerSecond();
    if (avg == 0) {
      target_rate_average_ = Bandwidth::FromBitsPerSecond(f);
    } else {
      // Moves faster upwards than downwards. From an average of 10 Mbit/s, a value of 20 gives 7 +
      // 6 = 13, while a value of 2 gives 8.5 + 0.3 = 8.8.
      const double w = avg < f ? 0.7 : 0.85;
      const __int128 sum = static_cast<__int128>(BbrScaleRate(avg, w)) + BbrScaleRate(f, 1.0 - w);
      target_rate_average_ = Bandwidth::FromBitsPerSecond(static_cast<int64_t>(std::clamp<__int128>(sum, 0, kBbrInfinite)));
    }
  }
  // Round totals are added up before RunCore, which judges startup loss by them and clears them at
  // a round start.
  for (const LostPacket& p : lost) round_bytes_lost_ += p.bytes_lost;
  for (const AckedPacket& p : acked) round_bytes_acked_ += p.bytes_acked;
  round_loss_events_ += static_cast<uint32_t>(lost.size());
  // Kept apart from the spans because merged losses reach RunCore as acks, and RaiseCeiling must
  // still know of them.
  event_lost_ = !lost.empty();
  if (!lost.empty() && IsRandomLoss()) {
    // RunCore gets no losses on this path and so cannot check them packet by packet; the loss of
    // the whole round is checked here instead.
    if (mode_ == PROBE_BW) CheckRoundLossTooHigh(prior_in_flight);
    merged_.clear();
    size_t a = 0;
    size_t l = 0;
    while (a < acked.size() || l < lost.size()) {
      // Takes the smaller number first, so acks 5 and 8 with loss 6 become 5, 6, 8. Appending the
      // losses at the end would give RunCore a wrong newest packet.
      if (l == lost.size() ||
          (a < acked.size() && !acked[a].packet_number.IsNewerThan(lost[l].packet_number))) {
        merged_.push_back(acked[a++]);
      } else {
        AckedPacket p;
        p.packet_number = lost[l].packet_number;
        p.bytes_acked = lost[l].bytes_lost;
        // A lost packet has no receive time. A negative value would be turned into
        // kUnsetReceiveTime by TakeSamples; the largest value is not.
        p.receive_time = kBbrInfinite;
        merged_.push_back(p);
        ++l;
      }
    }
    RunCore(event_time, prior_in_flight, merged_, {});
    return;
  }
  RunCore(event_time, prior_in_flight, acked, lost);
}

void BbrSender::RunCore(int64_t event_time, uint32_t prior_in_flight, std::span<const AckedPacket> acked,
                        std::span<const LostPacket> lost) {
  uint32_t bytes_lost = 0;
  for (const LostPacket& p : lost) bytes_lost += p.bytes_lost;
  // The bytes acked by this event are read later as the difference from this total, which as
  // unsigned arithmetic stays right when the counter wraps.
  const uint32_t acked_before = sampler_.total_bytes_acked();
  for (const LostPacket& p : lost) {
    // Losses go to the sampler before the acks, so its lost total is up to date when
    // CheckInflightTooHigh compares it with the state at sending.
    const SendState sent = sampler_.OnPacketLost(p.packet_number);
    if (mode_ == PROBE_BW && LossIsCongestion()) CheckInflightTooHigh(sent);
    if (mode_ == STARTUP && stats_ != nullptr) {
      ++stats_->startup_packets_lost;
      stats_->startup_bytes_lost += p.bytes_lost;
    }
  }
  bool is_round_start = false;
  bool min_rtt_expired = false;
  uint32_t excess_acked = 0;
  if (!acked.empty()) {
    const PacketNumber last_acked = acked.back().packet_number;
    // Rounds are counted before sampling because the filters are stamped with round_trip_count_,
    // and before TrackRecovery, which may move the end of the round.
    is_round_start = CountRound(last_acked);
    min_rtt_expired = TakeSamples(event_time, acked, prior_in_flight);
    TrackRecovery(last_acked, bytes_lost > 0, is_round_start);
    // Follows TakeSamples, since the expected bytes depend on the bandwidth just updated and the
    // acked total has grown by then.
    excess_acked = MeasureAckAggregation(event_time, sampler_.total_bytes_acked() - acked_before, bytes_lost);
  }
  if (mode_ == PROBE_BW) AdvanceGainCycle(event_time, prior_in_flight, bytes_lost > 0);
  // Growth is judged once per round. Events within a round go to the branch below, which looks for
  // a sudden RTT jump instead.
  if (is_round_start && !full_bandwidth_reached_) {
    CheckStartupGrowth();
    // Losses merged into the acknowledgements keep the estimate growing
    // with the sending rate; the round's own loss still shows the
    // overflow.
    if (!full_bandwidth_reached_ && mode_ == STARTUP && IsRandomLoss() &&
        round_loss_events_ >= kStartupFullLossEvents &&
        round_bytes_lost_ * kStartupLossDivisor > round_bytes_lost_ + round_bytes_acked_) {
      full_bandwidth_reached_ = true;
      NYT_LOG(0) << "startup loss in round " << round_trip_count_ << ": " << round_loss_events_ << " losses, "
                 << round_bytes_lost_ << " of " << round_bytes_lost_ + round_bytes_acked_ << " bytes, quit ss";
    }
  } else if (!full_bandwidth_reached_ && round_trip_count_ >= 2 && (private_flags() & kFlagNoBurstExit) == 0) {
    const int64_t initial = rtt_stats_->initial_rtt();
    const int64_t recent = rtt_stats_->windowed_min_rtt();
    // The windowed minimum may be unset (negative) or above the initial RTT; in both cases the
    // initial RTT is the baseline.
    const int64_t baseline = recent >= 0 && recent < initial ? recent : initial;
    const int64_t burst = max_source_set() ? 350000 : 650000;
    // With a maximum source rate set and a baseline of 50 ms, startup ends once the smoothed RTT
    // exceeds 400 ms; without one the limit would be 700 ms.
    if (baseline + burst < rtt_stats_->smoothed_rtt()) {
      full_bandwidth_reached_ = true;
      NYT_LOG(0) << "burst rtt at the beginning, quit ss, sm rtt " << rtt_stats_->smoothed_rtt() << ", init rtt "
                 << initial << ", min rtt " << recent;
    }
  }
  // Cleared only after the startup loss check above has read the totals of the finished round.
  if (is_round_start) {
    round_loss_events_ = 0;
    round_bytes_lost_ = 0;
    round_bytes_acked_ = 0;
  }
  // Runs before HandleProbeRtt so that an expired minimum RTT has the last word: a flow that has
  // just entered PROBE_BW can still go straight to PROBE_RTT.
  LeaveStartupOrDrain(event_time);
  HandleProbeRtt(event_time, is_round_start, min_rtt_expired);
  const uint32_t bytes_acked = sampler_.total_bytes_acked() - acked_before;
  if (mode_ == PROBE_BW) RaiseCeiling(prior_in_flight, bytes_acked, is_round_start);
  // Pacing and windows come after all mode changes so that they use the new gains. The
  // compensation must precede both window updates, which add it to their targets.
  UpdatePacingRate();
  UpdateWindowCompensation();
  UpdateWindow(bytes_acked, excess_acked);
  UpdateRecoveryWindow(bytes_acked, bytes_lost);
  // Done last, because the steps above still look up packets of this event in the sampler.
  if (unacked_packets_ != nullptr) sampler_.DropPacketsBefore(unacked_packets_->settled_front());
}

bool BbrSender::CountRound(PacketNumber last_acked) {
  // A round ends when a packet sent after the round's start is acked. Before the first round the
  // end is unset, and the first ack opens one.
  if (round_end_number_.IsInitialized() && !last_acked.IsNewerThan(round_end_number_)) return false;
  ++round_trip_count_;
  ++total_round_count_;
  round_end_number_ = last_sent_number_;
  if (mode_ == STARTUP && stats_ != nullptr) ++stats_->startup_rounds;
  return true;
}

// Feeds all acked packets to the sampler and returns true only if the minimum RTT has expired and
// was replaced, which sends HandleProbeRtt into PROBE_RTT.
bool BbrSender::TakeSamples(int64_t event_time, std::span<const AckedPacket> acked, uint32_t prior_in_flight) {
  uint32_t event_bytes = 0;
  for (const AckedPacket& p : acked) event_bytes += p.bytes_acked;
  int64_t sample_min_rtt = kBbrInfinite;
  int64_t best_rate = 0;
  bool best_app_limited = false;
  // A limiter without path statistics only passes the timestamp rate on
  // and never feeds the filter, so the sender would never learn a rate:
  // it then samples as without a limiter.
  BbrBandwidthLimiter* limiter = stats_ != nullptr ? bandwidth_limiter_.get() : nullptr;
  for (const AckedPacket& p : acked) {
    // Receive times are cut to whole milliseconds, 12345 µs becoming 12000; negative ones count as
    // unset.
    const int64_t receive_time =
        p.receive_time < 0 ? BandwidthSampler::kUnsetReceiveTime : p.receive_time / 1000 * 1000;
    const BandwidthSample sample = sampler_.SampleAck(event_time, receive_time, p.packet_number, stats_);
    if (!sample.send_state.is_valid) continue;
    const bool app_limited = sample.send_state.is_app_limited;
    last_sample_is_app_limited_ = app_limited;
    saw_unlimited_sample_ = saw_unlimited_sample_ || !app_limited;
    const Bandwidth shaping =
        enable_traffic_shaping_detection()
            ? shaping_detector_.OnSample(sample.delayed_rate, sample.window_receive_rate, sampler_.is_app_limited(),
                                         event_time)
            : Bandwidth::Infinite();
    if (limiter != nullptr) {
      // The returned rate is not needed here, as the limiter has already updated max_bandwidth_
      // through its pointer.
      limiter->Filter(mode_, app_limited, sample.bandwidth, sample.timestamp_rate,
                                 sample.window_receive_rate, shaping, round_trip_count_, event_time,
                                 last_startup_time_);
    } else {
      // Without a limiter the window receive rate stands in when the sample has no bandwidth, and
      // only the largest rate of the event reaches the filter after the loop.
      const int64_t rate = sample.bandwidth.ToBitsPerSecond() != 0 ? sample.bandwidth.ToBitsPerSecond()
                                                                   : sample.window_receive_rate.ToBitsPerSecond();
      if (rate > best_rate) {
        best_rate = rate;
        best_app_limited = app_limited;
      }
    }
    if (sample.rtt > 0) sample_min_rtt = std::min(sample_min_rtt, sample.rtt);

    // Limited to DRAIN and PROBE_BW after full bandwidth, since in STARTUP a full window and a
    // growing RTT are normal.
    if (stats_ != nullptr && (mode_ == DRAIN || mode_ == PROBE_BW) && full_bandwidth_reached_) {
      const Bandwidth v = early_congestion_detector_.Check(
          event_time, max_bandwidth(), sample.bandwidth, event_bytes, GetCongestionWindow(), prior_in_flight,
          rtt_stats_->smoothed_rtt(), rtt_stats_->windowed_min_rtt());
      if (v.ToBitsPerSecond() != 0) {
        NYT_LOG(0) << "Early detect congestion. bwe from " << max_bandwidth_.GetBest() / 1000 << " set to "
                   << v.ToBitsPerSecond() / 1000;
        // Both filters must be lowered together. With an older, higher best left in the limiter's
        // output filter, its next update would lift the sender's estimate back up.
        max_bandwidth_.Reset(v.ToBitsPerSecond(), static_cast<int64_t>(round_trip_count_));
        if (bandwidth_limiter_ != nullptr) bandwidth_limiter_->Reset(v, round_trip_count_);
      }
    }
    if (IsDebugChartEnabled.load(std::memory_order_relaxed) != 0 && NytShouldLog(1)) {
      ChartSample(event_time, sample, prior_in_flight);
    }
  }

  const int64_t max_bw = max_bandwidth_.GetBest();
  if (limiter == nullptr && best_rate != 0) {
    const int64_t round = static_cast<int64_t>(round_trip_count_);
    if (!best_app_limited) {
      if (round_trip_count_ > 100 && best_rate < BbrScaleRate(max_bw, 0.3)) {
        NYT_LOG(1) << "update to lower smpl bw: " << best_rate << ", max bandwidth: " << max_bw
                   << ", app limited: " << 0 << ", rtt: " << BdpRtt() / 1000 << ", current round: " << round
                   << ", max bandwidth round: " << round;
      }
      max_bandwidth_.Update(best_rate, round);
    } else if (best_rate >= max_bw) {
      max_bandwidth_.Update(best_rate, round);
    }
  }

  if (adaptive_min_window_) {
    const int64_t bw = max_bandwidth_.GetBest();
    const bool small = std::max(BbrBytes(bw, BdpRtt()), kSmallMinWindow) < 8760;
    // Slow paths get the small minimum window. Without a maximum source rate, 700 kbit/s at 80 ms
    // qualifies: the product is 7000 bytes, below 8760, and the rate is below 800 kbit/s.
    const bool lowered = max_source_set() ? (small || bw < 400000) : (bw < 400000 || (bw < 800000 && small));
    min_congestion_window_ = lowered ? kSmallMinWindow : kDefaultMinWindow;
  }

  const int64_t latest_ms = rtt_stats_->latest_rtt() / 1000;
  if (delay_change_detector_.Check(event_time, BbrChartInt(latest_ms))) {
    // Either direction of a shift sets this flag, after which GetCongestionWindow no longer
    // applies the recovery window.
    set_private_flags(private_flags() | kFlagIgnoreRecoveryWindow);
    if (delay_change_detector_.direction() == DelayChangeDetector::kIncrease) {
      // A lasting rise never shows up as a smaller sample, so the new level is written directly.
      // Returning false avoids a PROBE_RTT for a value that has just been measured.
      min_rtt_ = static_cast<int64_t>(delay_change_detector_.baseline_mean()) * 1000;
      min_rtt_since_probe_rtt_ = kBbrInfinite;
      app_limited_since_probe_rtt_ = false;
      return false;
    }
  }

  // No RTT sample in this event, so there is nothing to compare or to expire.
  if (sample_min_rtt == kBbrInfinite) return false;
  min_rtt_since_probe_rtt_ = std::min(min_rtt_since_probe_rtt_, sample_min_rtt);
  const bool expired = min_rtt_ != 0 && event_time > min_rtt_timestamp_ + kMinRttExpiry;
  // Goes on for the first value, an expired one or a smaller sample. Only the expired case can
  // lead to PROBE_RTT.
  if (!(min_rtt_ == 0 || expired || sample_min_rtt < min_rtt_)) return false;
  NYT_LOG(0) << "Min RTT updated, old value: " << min_rtt_ / 1000 << ", new value: " << sample_min_rtt / 1000
             << ", current time: " << event_time / 1000;
  // When the minimum is kept, its timestamp is still renewed below, so the next expiry is a full
  // period away and no PROBE_RTT follows now.
  const bool kept = expired && KeepMinRtt();
  if (!kept) min_rtt_ = sample_min_rtt;
  min_rtt_timestamp_ = event_time;
  min_rtt_since_probe_rtt_ = kBbrInfinite;
  app_limited_since_probe_rtt_ = false;
  return expired && !kept;
}

// Writes log output only and changes no sender state, so it can be skipped without effect on the
// control.
void BbrSender::ChartSample(int64_t event_time, const BandwidthSample& sample, uint32_t prior_in_flight) const {
  const int64_t max_bw = max_bandwidth_.GetBest();
  if (stats_ != nullptr) {
    const PathStats& s = *stats_;
    DebugChart chart;
    chart.key = "bbr";
    chart.tick = event_time;
    DebugChartValues values;
    values.push_back({"peer quiescence duration", BbrChartInt(s.peer_quiescence_duration.ToMilliseconds())});
    values.push_back({"app quiescence duration", BbrChartInt(s.app_quiescence_duration.ToMilliseconds())});
    const int64_t rate = s.send_rate.ToBitsPerSecond();
    // Queueing delay in milliseconds here, while the limiter computes it in microseconds: 125000
    // bytes at 10 Mbit/s show as 100.
    values.push_back(
        {"queueing time", BbrChartInt(rate > 0 ? static_cast<int64_t>(s.queued_bytes) * 8 * 1000 / rate : 0)});
    values.push_back({"bw in limit", s.bw_in_limit ? 1 : 0});
    values.push_back({"uplink_jitter", s.uplink_jitter.present ? s.uplink_jitter.ms : -1});
    values.push_back({"downlink_jitter", s.downlink_jitter.present ? s.downlink_jitter.ms : -1});
    values.push_back({"max_reorder_delay", BbrChartInt(s.max_reorder_delay.ToMilliseconds())});
    values.push_back({"recent_reorder_ratio*100", BbrChartInt(std::llround(s.recent_reorder_ratio * 100.0f))});
    const int64_t jitter_us = enable_congestion_window_jitter_compensation()
                                  ? std::llround(static_cast<double>(s.max_ack_jitter) * 1000.0 *
                                                 congestion_window_compensation_jitter_gain())
                                  : 0;
    values.push_back({"congestion_window_jitter_compensation", BbrChartInt(BbrBytes(max_bw, jitter_us))});
    chart.AddSeries("bbr", "bbr", values);
    NYT_LOG(1) << chart;
  }
  DebugChart chart;
  chart.key = "bbr";
  chart.tick = event_time;
  DebugChartValues values;
  values.push_back({"this", static_cast<int32_t>(reinterpret_cast<uintptr_t>(this))});
  values.push_back({"smpl_bw_is_app_limited", sample.send_state.is_app_limited ? 1 : 0});
  values.push_back({"max bw", BbrKbps(max_bw)});
  values.push_back({"smpl bw", BbrKbps(sample.bandwidth.ToBitsPerSecond())});
  values.push_back({"revise smpl", BbrKbps(sample.bandwidth.ToBitsPerSecond())});
  values.push_back({"raw smpl", BbrKbps(sample.timestamp_rate.ToBitsPerSecond())});
  values.push_back({"longterm smpl", BbrKbps(sample.window_receive_rate.ToBitsPerSecond())});
  values.push_back({"pacing target", BbrKbps(pacing_rate_)});
  values.push_back({"pacing gain*1000", static_cast<int32_t>(pacing_gain_ * 1000.0f)});
  values.push_back({"mode*100", mode_ * 100});
  values.push_back({"cur_rtt", BbrChartInt(sample.rtt / 1000)});
  values.push_back({"smoothed_rtt", BbrChartInt(rtt_stats_->smoothed_rtt() / 1000)});
  values.push_back({"min_rtt", BbrChartInt(min_rtt_ / 1000)});
  values.push_back({"round", BbrChartInt(static_cast<int64_t>(round_trip_count_))});
  values.push_back({"cwin", BbrChartInt(GetCongestionWindow())});
  values.push_back({"inflight", BbrChartInt(prior_in_flight)});
  values.push_back({"in recovery", InRecovery() ? 1 : 0});
  values.push_back({"recovery window", BbrChartInt(recovery_window_)});
  values.push_back({"excess acked", BbrChartInt(ack_epoch_bytes_)});
  chart.AddSeries("bbr", "bbr", values);
  NYT_LOG(1) << chart;
}

bool BbrSender::KeepMinRtt() const {
  // An app-limited flow has drained the queue by itself, so its recent minimum is good evidence.
  // It may lie up to 12.5 percent above the old one: 45 ms still confirms 40 ms.
  return skip_probe_rtt_on_similar_rtt_ && app_limited_since_probe_rtt_ &&
         min_rtt_since_probe_rtt_ <= std::llround(static_cast<double>(min_rtt_) * 1.125);
}

void BbrSender::TrackRecovery(PacketNumber last_acked, bool has_losses, bool is_round_start) {
  if (!recovery_enabled_) return;
  // Ends a recovery at once when the loss class changes, without waiting for the recovery's end
  // packet.
  if (!LossIsCongestion()) {
    recovery_phase_ = NO_RECOVERY;
    return;
  }
  // Each new loss moves the end to the newest packet sent, so recovery lasts until a packet sent
  // after the last loss is acked.
  if (has_losses) recovery_end_number_ = last_sent_number_;
  switch (recovery_phase_) {
    case NO_RECOVERY:
      if (has_losses) {
        recovery_phase_ = CONSERVING;
        // 0 tells UpdateRecoveryWindow, which runs later in the same event, to start from the
        // bytes in flight.
        recovery_window_ = 0;
        // Conservation lasts a whole round from now.
        round_end_number_ = last_sent_number_;
      }
      break;
    case CONSERVING:
    case GROWING:
      // The first round of recovery replaces only what leaves the network; from the next round
      // start the window may also grow by the acked bytes.
      if (recovery_phase_ == CONSERVING && is_round_start) recovery_phase_ = GROWING;
      if (!has_losses && last_acked.IsNewerThan(recovery_end_number_)) recovery_phase_ = NO_RECOVERY;
      break;
  }
}

uint32_t BbrSender::MeasureAckAggregation(int64_t now, uint32_t newly_acked, uint32_t bytes_lost) {
  if (stats_ != nullptr && stats_->loss_class == 2 && !PeriodLossBeyondRandom()) newly_acked += bytes_lost;
  // Bytes the estimated bandwidth would have delivered since the epoch began. If the epoch holds
  // no more than that, acks are not bunched and a new epoch starts with this event.
  const uint32_t expected = BbrBytes(max_bandwidth_.GetBest(), now - ack_epoch_start_);
  if (ack_epoch_bytes_ <= expected) {
    ack_epoch_bytes_ = newly_acked;
    ack_epoch_start_ = now;
    return 0;
  }
  ack_epoch_bytes_ += newly_acked;
  // With 10000 bytes expected, 12000 already counted and 3000 new ones, the excess is 5000.
  // UpdateWindow adds the largest recent excess to its target so that bunched acks do not stall
  // sending.
  const uint32_t excess = ack_epoch_bytes_ - expected;
  ack_height_filter_.Update(excess, static_cast<int64_t>(round_trip_count_));
  return excess;
}

void BbrSender::AdvanceGainCycle(int64_t now, uint32_t prior_in_flight, bool has_losses) {
  // A phase normally lasts one minimum RTT; the next two lines change that for the probing and the
  // draining phase.
  bool should_advance = now - gain_cycle_start_ > BdpRtt();
  // Without losses, probing goes on until the flight has reached the raised target, because a
  // shorter probe would not show whether the path has room.
  if (pacing_gain_ > 1.0f && !has_losses && prior_in_flight < TargetWindow(pacing_gain_)) should_advance = false;
  // The draining phase may end early, as soon as the flight is down to one bandwidth-delay
  // product.
  if (pacing_gain_ < 1.0f && BytesInFlight() <= TargetWindow(1.0f)) should_advance = true;
  if (!should_advance) return;
  gain_cycle_index_ = (gain_cycle_index_ + 1) % 8;
  gain_cycle_start_ = now;
  SetCyclePacingGain();
}

void BbrSender::CheckInflightTooHigh(const SendState& sent) {
  // What an application limit held back says nothing of the path's room.
  if (!sent.is_valid || sent.is_app_limited) return;
  // The sampler's totals are running u32 counts; their differences stay
  // right across a wrap.
  const uint32_t tx_in_flight = sent.total_bytes_sent - sent.total_bytes_acked - sent.total_bytes_lost;
  const uint32_t lost_since = sampler_.total_bytes_lost() - sent.total_bytes_lost;
  // Compares what was lost since this packet left with what was in flight at that time; a share up
  // to kCeilingLossShare is accepted.
  if (static_cast<double>(lost_since) <= static_cast<double>(tx_in_flight) * kCeilingLossShare) return;
  // The lower bound relative to the estimate keeps a packet sent into a small flight from pinning
  // the flow far below its bandwidth-delay product.
  const uint32_t ceiling = std::max(tx_in_flight, TargetWindow(kCeilingBeta));
  if (ceiling != inflight_ceiling_) {
    NYT_LOG(0) << "in-flight ceiling " << ceiling << " (was " << inflight_ceiling_ << "), " << lost_since
               << " bytes lost of " << tx_in_flight << " in flight at send";
  }
  inflight_ceiling_ = ceiling;
}

void BbrSender::CheckRoundLossTooHigh(uint32_t prior_in_flight) {
  // With 100000 bytes in flight, the ceiling is set once the round has lost more than 5000. The
  // sum runs over the whole round because single events may each lose little.
  if (static_cast<double>(round_bytes_lost_) <=
      static_cast<double>(prior_in_flight) * BbrBandwidthLimiter::kRandomLossCeiling) {
    return;
  }
  const uint32_t ceiling = std::max(prior_in_flight, TargetWindow(kCeilingBeta));
  if (ceiling != inflight_ceiling_) {
    NYT_LOG(0) << "in-flight ceiling " << ceiling << " (was " << inflight_ceiling_ << "), " << round_bytes_lost_
               << " bytes lost this round of " << prior_in_flight << " in flight";
  }
  inflight_ceiling_ = ceiling;
}

void BbrSender::StartCeilingProbe() {
  // The step starts at a whole window of acks per segment, so a new probe raises the ceiling
  // slowly at first, whatever speed the last one reached.
  ceiling_probe_rounds_ = 0;
  ceiling_probe_acked_ = 0;
  ceiling_round_lost_ = false;
  ceiling_step_bytes_ = std::max(GetCongestionWindow(), kSegmentSize);
}

uint32_t BbrSender::CeilingCap() const {
  uint32_t cap = inflight_ceiling_;
  // Outside probing phases at least one segment of room is left below the ceiling. The outer
  // minimum keeps the subtraction from wrapping below 0.
  if (pacing_gain_ <= 1.0f) cap -= std::min(cap, std::max(BbrScaleBytes(cap, kCeilingHeadroom), kSegmentSize));
  return std::max(cap, min_congestion_window_);
}

void BbrSender::RaiseCeiling(uint32_t prior_in_flight, uint32_t bytes_acked, bool is_round_start) {
  // No ceiling means that no overflow has been seen, so there is nothing to raise.
  if (inflight_ceiling_ == kNoInflightCeiling) return;
  const bool probing = pacing_gain_ > 1.0f;
  if (is_round_start) {
    // One more segment per window of acknowledgements each round: while
    // probing the ceiling grows by 1, 2, 4, ... segments per round, else by
    // one segment per round, so that flows held at their ceilings drift
    // towards equal shares between the cuts of their overflows.
    const uint32_t shift = probing ? std::min<uint32_t>(ceiling_probe_rounds_, 30) : 0;
    // With a window of 64 segments, the first three probing rounds ask for 64, 32 and 16 segments
    // of acks per step.
    ceiling_step_bytes_ = std::max(GetCongestionWindow() >> shift, kSegmentSize);
    // Stopping at 31 keeps the counter from running on through a long probe, while the shift above
    // is held to 30, below the width of the type.
    if (probing) ceiling_probe_rounds_ = std::min<uint32_t>(ceiling_probe_rounds_ + 1, 31);
    // Cleared before event_lost_ is added below, so a loss in the event that opens the round
    // counts against the new round.
    ceiling_round_lost_ = false;
  }
  // Any loss, random or not, keeps this round from raising the ceiling.
  ceiling_round_lost_ = ceiling_round_lost_ || event_lost_;
  if (ceiling_round_lost_) return;
  // Only a flow held back by the ceiling learns that it may be higher.
  if (static_cast<uint64_t>(prior_in_flight) + kSegmentSize < CeilingCap()) return;
  ceiling_probe_acked_ += bytes_acked;
  if (ceiling_probe_acked_ < ceiling_step_bytes_) return;
  const uint32_t steps = ceiling_probe_acked_ / ceiling_step_bytes_;
  // The remainder is kept for the next event: 70000 bytes at a step of 30000 give two segments and
  // leave 10000.
  ceiling_probe_acked_ -= steps * ceiling_step_bytes_;
  const uint64_t raised = static_cast<uint64_t>(inflight_ceiling_) + static_cast<uint64_t>(steps) * kSegmentSize;
  inflight_ceiling_ = static_cast<uint32_t>(std::min<uint64_t>(raised, max_congestion_window_));
}

void BbrSender::CheckStartupGrowth() {
  // App-limited samples cannot show whether the path is full. With the option set, they count
  // after all once startup has lasted 2 s.
  if (last_sample_is_app_limited_ &&
      !(allow_quit_slowstart_in_applimited_ && time_since_first_startup_ >= 2000000)) {
    return;
  }
  const int64_t max_bw = max_bandwidth_.GetBest();
  // Growth means at least a quarter more than the last level that passed: after 8 Mbit/s it takes
  // 10. That level stays in place on a miss, so slow growth over several rounds can still pass.
  if (max_bw < BbrScaleRate(bandwidth_at_last_round_, 1.25)) {
    // Misses must follow one another without a pass between them, as a pass sets the count back to
    // 0.
    if (++rounds_without_gain_ >= 3) full_bandwidth_reached_ = true;
    return;
  }
  bandwidth_at_last_round_ = max_bw;
  rounds_without_gain_ = 0;
}

void BbrSender::LeaveStartupOrDrain(int64_t now) {
  if (mode_ == STARTUP && full_bandwidth_reached_) {
    AccountStartupTime(now);
    mode_ = DRAIN;
    // Drains at a lower rate but keeps the startup window gain, so it is pacing and not the window
    // that empties the queue.
    pacing_gain_ = drain_pacing_gain_;
    window_gain_ = startup_window_gain_;
  }
  // Also tested right after leaving STARTUP, so a flow with little in flight reaches PROBE_BW
  // within the same event.
  if (mode_ == DRAIN && BytesInFlight() <= TargetWindow(1.0f)) BeginProbeBw(now);
}

void BbrSender::HandleProbeRtt(int64_t now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !leaving_idle_ && mode_ != PROBE_RTT) {
    // LeaveStartupOrDrain has not closed this startup, so its time is booked here.
    if (mode_ == STARTUP) AccountStartupTime(now);
    mode_ = PROBE_RTT;
    pacing_gain_ = 1.0f;
    // 0 means that the flight has not yet sunk to the small window and the timer has not started.
    probe_rtt_end_time_ = 0;
  }
  if (mode_ == PROBE_RTT) {
    // Repeated on each event of the mode, so that packets sent under the reduced window are marked
    // and their low rates do not pull the estimate down.
    sampler_.MarkAppLimited(now);
    if (probe_rtt_end_time_ == 0) {
      if (BytesInFlight() < ProbeRttWindow() + kProbeRttMargin) {
        probe_rtt_end_time_ = now + kProbeRttTime;
        probe_rtt_round_done_ = false;
      }
    } else {
      // Looked at only once the timer runs, so the round that set it does not count: both the hold
      // time and a new round start are needed to leave.
      if (is_round_start) probe_rtt_round_done_ = true;
      if (now >= probe_rtt_end_time_ && probe_rtt_round_done_) {
        // The expiry period starts again from the end of the probe; with the old time the next
        // event could send the flow straight back.
        min_rtt_timestamp_ = now;
        // Leaving before full bandwidth was reached returns to STARTUP, which continues the search
        // and is counted as another startup.
        if (full_bandwidth_reached_) {
          BeginProbeBw(now);
        } else {
          BeginStartup(now);
        }
      }
    }
  }
  leaving_idle_ = false;
}

// ---- rates and windows ----

void BbrSender::UpdatePacingRate() {
  const int64_t max_bw = max_bandwidth_.GetBest();
  // Until there is an estimate the stored rate stays as it is, and PacingRateBase supplies one
  // from the initial window.
  if (max_bw == 0) return;
  const int64_t target = BbrScaleRate(max_bw, pacing_gain_);
  if (full_bandwidth_reached_) {
    pacing_rate_ = target;
    return;
  }
  const int64_t recent = rtt_stats_->windowed_min_rtt();
  // The first rate spreads the initial window over the recent minimum RTT: 40000 bytes over 100000
  // µs give 3.2 Mbit/s. The test for 0 guards the division.
  if (pacing_rate_ == 0 && recent != 0) {
    pacing_rate_ = static_cast<int64_t>(initial_window_) * 8000000 / recent;
    if (max_source_set()) pacing_rate_ = std::min(pacing_rate_, BbrScaleRate(max_source().ToBitsPerSecond(), 2.0));
    return;
  }
  // Before full bandwidth is reached the rate may only rise, so one low sample does not slow the
  // startup.
  pacing_rate_ = std::max(target, pacing_rate_);
  if (use_probed_bandwidth_in_slow_start() && stats_ != nullptr) {
    pacing_rate_ = std::max(pacing_rate_, stats_->probed_bandwidth.ToBitsPerSecond());
  }
}

int64_t BbrSender::JitterForMode0() const {
  // Dereferences stats_ unchecked; UpdateWindowCompensation returns early when it is null.
  const PathStats& s = *stats_;
  const int64_t max_ack_jitter = static_cast<int64_t>(s.max_ack_jitter) * 1000;
  if (s.jitter_flag) return std::max(ack_extra_delay_, max_ack_jitter);
  // Levels are in milliseconds. With a baseline of 4 and an RTT of 50 ms, the level must exceed
  // both 10 and 20.
  if (s.jitter_level > 2.5 * s.jitter_baseline && s.jitter_level > std::min<int64_t>(BdpRtt() / 1000, 20)) {
    return max_ack_jitter;
  }
  // Until the first statistics arrive, the configured extra ack delay is the best figure
  // available.
  return s.statistics_time <= 0 ? ack_extra_delay_ : 0;
}

void BbrSender::UpdateWindowCompensation() {
  if (stats_ == nullptr) {
    window_compensation_ = 0;
    return;
  }
  const PathStats& s = *stats_;
  // Reordering counts only from five cases and a ratio above 0.08, so a few stray packets do not
  // widen the window.
  int64_t reorder = s.recent_reorder_ratio > 0.08f && s.reorder_count >= 5 ? s.max_reorder_delay.ToMicroseconds() : 0;
  if (enable_congestion_window_jitter_compensation()) {
    int64_t jitter = 0;
    if (congestion_window_compensation_mode() == 1) {
      jitter = std::max(ack_extra_delay_, static_cast<int64_t>(s.max_ack_jitter) * 1000);
    } else if (congestion_window_compensation_mode() == 0) {
      jitter = JitterForMode0();
    }
    // The two delays can overlap, so the larger one is taken and not their sum.
    reorder = std::max(reorder, BbrScaleRate(jitter, congestion_window_compensation_jitter_gain()));
  }
  // Turns the delay into bytes at the estimated bandwidth: 20 ms at 8 Mbit/s add 20000 bytes. The
  // clamp keeps the value inside the signed field.
  window_compensation_ = static_cast<int32_t>(
      std::min<uint32_t>(BbrBytes(max_bandwidth_.GetBest(), reorder), std::numeric_limits<int32_t>::max()));
}

void BbrSender::UpdateWindow(uint32_t bytes_acked, uint32_t /*excess_acked*/) {
  // Leaves congestion_window_ untouched, since GetCongestionWindow gives the small window by
  // itself in this mode and the old one is there again afterwards.
  if (mode_ == PROBE_RTT) return;
  float gain = window_gain_;
  // When more than half of the packets are lost under class 2, the doubled target keeps enough in
  // flight for the delivered share to fill the path.
  if (mode_ == PROBE_BW && stats_ != nullptr && stats_->loss_class_2 == 2 && stats_->loss_rate > 0.55f &&
      stats_->period_loss_valid && stats_->period_loss_rate > 0.3f) {
    gain *= 2.0f;
  }
  uint32_t target = TargetWindow(gain);
  if (full_bandwidth_reached_) {
    // Summed in 64 bits, because a target near the 32-bit limit would wrap and collapse the
    // window.
    const uint64_t widened = static_cast<uint64_t>(target) + ack_height_filter_.GetBest() +
                             static_cast<uint64_t>(std::max(window_compensation_, 0));
    target = static_cast<uint32_t>(std::min<uint64_t>(widened, std::numeric_limits<uint32_t>::max()));
    if (stats_ != nullptr) {
      NYT_LOG(0) << "reorder win:" << stats_->max_reorder_delay.ToMilliseconds()
                 << "; max ack jitter: " << stats_->max_ack_jitter
                 << "; gain: " << congestion_window_compensation_jitter_gain();
    }
    const uint64_t grown = static_cast<uint64_t>(congestion_window_) + bytes_acked;
    // Grows by the acked bytes but drops to a lower target at once. From 50000 with 10000 acked, a
    // target of 55000 gives 55000 and a target of 30000 gives 30000.
    congestion_window_ = static_cast<uint32_t>(std::min<uint64_t>(grown, target));
  } else if (congestion_window_ < target || sampler_.total_bytes_acked() < initial_window_) {
    const uint64_t grown = static_cast<uint64_t>(congestion_window_) + bytes_acked;
    congestion_window_ = static_cast<uint32_t>(std::min<uint64_t>(grown, std::numeric_limits<uint32_t>::max()));
  }
  // The maximum is applied last and so wins if the minimum should be larger.
  congestion_window_ = std::min(max_congestion_window_, std::max(congestion_window_, min_congestion_window_));
}

void BbrSender::UpdateRecoveryWindow(uint32_t bytes_acked, uint32_t bytes_lost) {
  if (recovery_phase_ == NO_RECOVERY) return;
  if (!LossIsCongestion()) return;
  // What is in flight plus what was just acked: with this as lower bound, each ack lets at least
  // as much be sent as it confirmed.
  const uint64_t floor = static_cast<uint64_t>(BytesInFlight()) + bytes_acked +
                         static_cast<uint64_t>(std::max(window_compensation_, 0));
  const uint32_t floor32 = static_cast<uint32_t>(std::min<uint64_t>(floor, std::numeric_limits<uint32_t>::max()));
  if (recovery_window_ != 0) {
    // Subtracting more than the window holds would wrap, so one segment is left and the floor
    // below takes over.
    recovery_window_ = recovery_window_ < bytes_lost ? kSegmentSize : recovery_window_ - bytes_lost;
    if (recovery_phase_ == GROWING) {
      recovery_window_ = static_cast<uint32_t>(std::min<uint64_t>(
          static_cast<uint64_t>(recovery_window_) + bytes_acked, std::numeric_limits<uint32_t>::max()));
    }
    // While conserving, 50000 less 5000 lost gives 45000, which stays if 40000 are in flight and
    // 3000 were acked, as the floor is then 43000.
    recovery_window_ = std::max(recovery_window_, floor32);
  } else {
    recovery_window_ = floor32;
  }
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

uint32_t BbrSender::GetCongestionWindow() const {
  // PROBE_RTT comes first because its small window must not be combined with the other limits.
  if (mode_ == PROBE_RTT) return ProbeRttWindow();
  uint32_t window = congestion_window_;
  if (InRecovery() && (private_flags() & kFlagIgnoreRecoveryWindow) == 0) window = std::min(window, recovery_window_);
  // The ceiling binds in PROBE_BW only; the other modes set their windows without regard to it.
  if (mode_ == PROBE_BW && inflight_ceiling_ != kNoInflightCeiling) window = std::min(window, CeilingCap());
  return window;
}

int64_t BbrSender::PacingRateBase() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  // The lower bound of 1 µs keeps the division defined if no RTT is known yet.
  const int64_t rtt = std::max<int64_t>(BdpRtt(), 1);
  int64_t rate = BbrScaleRate(static_cast<int64_t>(initial_window_) * 8000000 / rtt, startup_pacing_gain_);
  if (max_source_set()) rate = std::min(rate, BbrScaleRate(max_source().ToBitsPerSecond(), 2.0));
  return rate;
}

Bandwidth BbrSender::PacingRate() const {
  return Bandwidth::FromBitsPerSecond(BbrScaleRate(PacingRateBase(), kBbrReportShare));
}

Bandwidth BbrSender::GetTargetRate() const {
  int64_t r = PacingRateBase();
  const bool past_startup = mode_ != STARTUP ||
                            (static_cast<int64_t>(total_round_count_) > slowstart_acceleration_max_rtt_num_ &&
                             time_since_first_startup_ > slowstart_acceleration_max_duration_);
  // Past startup, a target average under 80 percent of the bandwidth replaces the pacing rate:
  // with a maximum of 10 Mbit/s and an average of 7, the report is 6.65.
  if (max_source_set() && past_startup &&
      target_rate_average_.ToBitsPerSecond() < BbrScaleRate(max_bandwidth_.GetBest(), 0.8)) {
    r = target_rate_average_.ToBitsPerSecond();
  }
  return Bandwidth::FromBitsPerSecond(BbrScaleRate(r, kBbrReportShare));
}

Bandwidth BbrSender::BandwidthEstimate() const {
  return Bandwidth::FromBitsPerSecond(BbrScaleRate(max_bandwidth_.GetBest(), kBbrReportShare));
}

void BbrSender::OnApplicationLimited(int64_t now, uint32_t bytes_in_flight) {
  // A sender stopped by its window, or with a full pipe, is not limited by the application, and
  // its samples must go on counting in full.
  if (bytes_in_flight >= GetCongestionWindow() || IsPipeFull()) return;
  if (stats_ != nullptr && stats_->network_state == 2) return;
  app_limited_since_probe_rtt_ = true;
  sampler_.MarkAppLimited(now);
  if (!app_limited_bandwidth_aging_) return;
  const int64_t srtt = rtt_stats_->smoothed_rtt();
  // Age falls with the RTT: 50 ms gives k = 2 and age 7, 20 ms gives 5 and 5, and 5 ms gives 20
  // and 0.
  const int64_t k = srtt == 0 ? 7 : 100000 / srtt;
  const int64_t age = k < 4 ? 7 : (k > 9 ? 0 : 10 - k);
  const int64_t round = static_cast<int64_t>(round_trip_count_);
  // Enters the best again as if measured age rounds ago, so it gets less of the filter's window
  // than a fresh sample. The test keeps the round above 0.
  if (age < round) max_bandwidth_.Update(max_bandwidth_.GetBest(), round - age);
}

std::string BbrSender::GetDebugState() const {
  std::ostringstream os;
  os << "Mode: " << ModeName(mode_) << ", Maximum bandwidth: " << max_bandwidth().ToString()
     << ", Round trip counter: " << round_trip_count_ << ", Gain cycle index: " << gain_cycle_index_
     << ", Congestion window: " << GetCongestionWindow() << " bytes";
  if (mode_ == STARTUP) {
    os << ", (startup) Bandwidth at last round: " << Bandwidth::FromBitsPerSecond(bandwidth_at_last_round_).ToString()
       << ", (startup) Rounds without gain: " << rounds_without_gain_;
  }
  os << ", Minimum RTT: " << min_rtt_ / 1000 << ", Minimum RTT timestamp: " << min_rtt_timestamp_ / 1000
     << ", Last sample is app-limited: " << (last_sample_is_app_limited_ ? "yes" : "no");
  return os.str();
}

// ---- configuration ----

void BbrSender::SetInitialWindowPackets(int64_t packets) {
  // Clamped before the narrowing cast, so a negative count becomes 0 and then the minimum window,
  // not a huge one.
  const int64_t clamped = std::clamp<int64_t>(packets, 0, kMaxCongestionWindowPackets);
  // Never below the minimum window: a window of 0 with nothing in flight
  // would never see an ack to open it.
  const uint32_t bytes = std::max(std::min(static_cast<uint32_t>(clamped) * kSegmentSize, max_congestion_window_),
                                  min_congestion_window_);
  // Overwrites the current window as well, so it should be called only while in STARTUP, as
  // ApplyConfig does.
  initial_window_ = bytes;
  congestion_window_ = bytes;
}

// Fields that are not set leave their settings alone, so repeated calls add up. The order of the
// blocks matters where a later one overrides an earlier one.
void BbrSender::ApplyConfig(const SendAlgorithmConfig& config) {
  if (config.initial_cwin_in_packet && mode_ == STARTUP) SetInitialWindowPackets(*config.initial_cwin_in_packet);
  if (config.initial_bandwidth_estimation && mode_ == STARTUP &&
      config.initial_bandwidth_estimation->ToBitsPerSecond() != 0) {
    const int64_t b = config.initial_bandwidth_estimation->ToBitsPerSecond();
    const uint32_t bytes = BbrBytes(b, BdpRtt());
    // The estimate may raise the initial window but not lower it: 8 Mbit/s at 100 ms asks for
    // 100000 bytes and leaves a larger window as it is.
    if (bytes > initial_window_) SetInitialWindowPackets(bytes / kSegmentSize);
    // Seeds the filter, so pacing starts from the configured rate and not from the initial window
    // alone.
    if (b > max_bandwidth_.GetBest()) max_bandwidth_.Update(b, static_cast<int64_t>(round_trip_count_));
  }
  if (config.application_params) {
    const Bandwidth min = config.application_params->min_source;
    if (bandwidth_limiter_ != nullptr) {
      bandwidth_limiter_->set_source_limits(max_source_set(), min.IsInfinite() ? Bandwidth::Infinite() : min * 0.2);
    }
    if (max_source_set()) {
      if (!full_bandwidth_reached_) {
        // Never below the minimum window: with nothing in flight no ack
        // would ever raise it again.
        const uint32_t cut = std::max(BbrBytes(BbrScaleRate(max_source().ToBitsPerSecond(), 2.0),
                                               rtt_stats_->initial_rtt()),
                                      min_congestion_window_);
        initial_window_ = std::min(initial_window_, cut);
        congestion_window_ = std::min(congestion_window_, cut);
      }
      // 0 means that the conservative mode was never configured; an explicit setting is not
      // overruled by this default.
      if (conservative_probe_rtt_configured_ == 0) {
        probe_rtt_window_from_bdp_ = false;
        skip_probe_rtt_on_similar_rtt_ = false;
      }
    }
  }
  if (config.private_flags) {
    const uint32_t f = *config.private_flags;
    // Without the limiter TakeSamples feeds the filter directly. Switching it back on builds a new
    // one, so rates and holds gathered earlier are gone.
    if ((f & kFlagNoLimiter) != 0) {
      bandwidth_limiter_.reset();
    } else if (bandwidth_limiter_ == nullptr) {
      MakeLimiter();
    }
    const bool recovery = (f & kFlagNoRecovery) == 0;
    // A switch in either direction drops the recovery in progress, since with tracking off its
    // phase would never be advanced again.
    if (recovery != recovery_enabled_) recovery_phase_ = NO_RECOVERY;
    recovery_enabled_ = recovery;
    app_limited_bandwidth_aging_ = (f & kFlagAgeAppLimited) != 0;
    if (conservative_probe_rtt_configured_ == 0) probe_rtt_window_from_bdp_ = (f & kFlagMinProbeRttWindow) == 0;
    if (bandwidth_limiter_ != nullptr) {
      bandwidth_limiter_->set_growth_caps_enabled((f & kFlagNoGrowthCaps) == 0);
      bandwidth_limiter_->set_check_a_enabled((f & kFlagNoShapingCap) == 0);
      bandwidth_limiter_->set_check_d_enabled((f & kFlagNoLongShapingCap) == 0);
    }
    NYT_LOG(0) << "cc type 1 with priv flag " << f;
  }
  if (config.slowstart_acceleration_max_rtt_num) {
    slowstart_acceleration_max_rtt_num_ = *config.slowstart_acceleration_max_rtt_num;
  }
  if (config.slowstart_acceleration_max_duration) {
    slowstart_acceleration_max_duration_ = config.slowstart_acceleration_max_duration->ToMicroseconds();
  }
  // Comes after the private flags, which may have just switched the same check on; detection must
  // win.
  if (config.enable_traffic_shaping_detection) {
    shaping_detector_.set_enabled(*config.enable_traffic_shaping_detection);
    if (*config.enable_traffic_shaping_detection && bandwidth_limiter_ != nullptr) {
      bandwidth_limiter_->set_check_d_enabled(false);
    }
  }
  if (config.expire_time_to_reset_shaping_detector) {
    shaping_detector_.set_expire_time_to_reset_detector(config.expire_time_to_reset_shaping_detector->ToMicroseconds());
  }
  if (config.expire_time_to_reset_shaping_estimate) {
    shaping_detector_.set_expire_time_to_reset_estimate(config.expire_time_to_reset_shaping_estimate->ToMicroseconds());
  }
  if (config.allow_quit_slowstart_in_applimited) {
    allow_quit_slowstart_in_applimited_ = *config.allow_quit_slowstart_in_applimited;
  }
  if (config.enable_conservative_probe_rtt_mode) {
    const bool v = *config.enable_conservative_probe_rtt_mode;
    // Nonzero records that the mode was set explicitly, on or off. As the last block to touch
    // these two switches it also overrides the defaults chosen earlier in this call.
    conservative_probe_rtt_configured_ = v ? 2 : 1;
    probe_rtt_window_from_bdp_ = v;
    skip_probe_rtt_on_similar_rtt_ = v;
  }
  if (config.config_set_1_enabled) delay_change_detector_.set_enabled(*config.config_set_1_enabled);
}

}  // namespace zorva::nyt
