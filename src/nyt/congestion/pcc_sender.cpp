/*
 * Drives a sending rate through a feedback loop. Sending a packet opens a monitor interval when
 * one is due and charges the packet to the newest interval; congestion events settle those bytes,
 * and when the useful intervals are complete the queue calls back into OnUtilities, which scores
 * them and changes mode and rate. Intervals beyond the number a decision needs are fillers, sent
 * at a rate of their own and not scored. The steps applied to sending_rate_ are undone later from
 * mode_, direction_ and rounds_, so these four have to change in a matching order.
 */
#include "nyt/congestion/pcc_sender.h"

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

// Both tables are indexed by mode_, so their order has to match the Mode values.
constexpr float kPccTolerance[3] = {0.3f, 0.0f, 0.05f};
constexpr float kPccRttInflation[3] = {1.3f, 1.0f, 1.05f};
constexpr uint64_t kPccUsefulProbing = 4;
// The time to send one more 1450-byte packet, as bits x 1e6.
constexpr int64_t kPccExtraPacketBitMicros = 11600000000;
// The largest rate doubling may reach: INT64_MAX would read as "not set".
constexpr int64_t kPccMaxRate = std::numeric_limits<int64_t>::max() - 1;

Bandwidth PccScale(Bandwidth rate, double x) {
  const Bandwidth r = rate * x;
  return r.IsInfinite() ? Bandwidth::FromBitsPerSecond(kPccMaxRate) : r;
}

bool PccContains(const MonitorInterval& m, PacketNumber n) {
  return n.IsInitialized() && !n.IsOlderThan(m.first_number) && !n.IsNewerThan(m.last_number);
}

}  // namespace

// ---- the interval queue ----

void PccMonitorIntervalQueue::EnqueueNewMonitorInterval(Bandwidth sending_rate, bool useful, float rtt_tolerance,
                                                        int64_t rtt) {
  // Growing copies the intervals out in queue order and restarts the ring at slot 0. References
  // and pointers into the old ring do not survive this.
  if (size_ == ring_.size()) {
    std::vector<MonitorInterval> grown(std::max<size_t>(3, ring_.size() * 2));
    for (size_t i = 0; i < size_; ++i) grown[i] = at(i);
    ring_.swap(grown);
    front_ = 0;
  }
  MonitorInterval& m = ring_[(front_ + size_) % ring_.size()];
  m = MonitorInterval();
  m.sending_rate = sending_rate;
  m.useful = useful ? 1 : 0;
  m.rtt_tolerance = rtt_tolerance;
  m.start_rtt = rtt;
  m.end_rtt = rtt;
  ++size_;
  if (useful) ++useful_count_;
}

void PccMonitorIntervalQueue::Clear() {
  front_ = 0;
  size_ = 0;
  useful_count_ = 0;
  complete_count_ = 0;
}

void PccMonitorIntervalQueue::PopFront() {
  if (at(0).useful != 0 && useful_count_ > 0) --useful_count_;
  front_ = (front_ + 1) % ring_.size();
  --size_;
}

// Recounts the completed useful intervals on each event. While some are still open, nothing is
// reported. If one completes without a computable utility, the whole group is dropped without a
// call to the delegate, and the sender stays in its mode to gather a new group.
void PccMonitorIntervalQueue::OnCongestionEvent(std::span<const AckedPacket> acked,
                                                std::span<const LostPacket> lost, int64_t rtt) {
  complete_count_ = 0;
  if (useful_count_ == 0) return;
  bool ran_to_end = true;
  for (size_t i = 0; i < size_; ++i) {
    MonitorInterval& m = at(i);
    if (m.useful == 0) continue;
    if (m.IsComplete()) {
      ++complete_count_;
      continue;
    }
    for (const LostPacket& p : lost) {
      if (PccContains(m, p.packet_number)) m.bytes_lost += p.bytes_lost;
    }
    for (const AckedPacket& p : acked) {
      if (!PccContains(m, p.packet_number)) continue;
      // The first acknowledgement replaces the RTT noted at enqueue time, so the score compares
      // RTTs seen while this interval's own packets were settling.
      if (m.bytes_acked == 0) m.start_rtt = rtt;
      m.bytes_acked += p.bytes_acked;
    }
    if (!m.IsComplete()) continue;
    m.end_rtt = rtt;
    // An interval without a computable utility ends the scan: its group
    // is dropped undecided.
    if (!PccUtilityManager::HasUtility(m)) {
      ran_to_end = false;
      break;
    }
    ++complete_count_;
    if (complete_count_ > useful_count_) {
      NYT_LOG(4) << "";
    }
  }
  if (ran_to_end && complete_count_ < useful_count_) return;
  if (ran_to_end) {
    const MonitorInterval* useful[8];
    size_t n = 0;
    for (size_t i = 0; i < size_ && n < 8; ++i) {
      if (at(i).useful != 0) useful[n++] = &at(i);
    }
    // The delegate gets pointers into the ring, valid only during the call, so it must not enqueue
    // or clear. The intervals are popped afterwards, which lets the callback still see the newest
    // one; popping up to the last useful interval also removes the fillers in between, while
    // trailing fillers stay.
    delegate_->OnUtilities(std::span<const MonitorInterval* const>(useful, n));
  }
  while (useful_count_ > 0 && size_ > 0) PopFront();
  complete_count_ = 0;
}

// ---- utility ----

bool PccUtilityManager::HasUtility(const MonitorInterval& m) {
  if (m.first_sent_time == m.last_sent_time) {
    NYT_LOG(4) << "";
    return false;
  }
  // The last packet also takes time to send, so one packet time is added to the span. At 11600000
  // bit/s that is 1000 µs, and sends from 0 to 9000 µs count as 10 ms. Utility repeats this sum
  // and relies on the result being above zero.
  const int64_t rate = m.sending_rate.ToBitsPerSecond();
  const int64_t extra = rate > 0 ? kPccExtraPacketBitMicros / rate : 0;
  const int64_t duration_ms = (m.last_sent_time + extra - m.first_sent_time) / 1000;
  return duration_ms > 0 && m.end_rtt / 1000 > 0 && m.start_rtt >= 0 && m.bytes_sent > 0;
}

float PccUtilityManager::Utility(const MonitorInterval& m) {
  const int64_t rate = m.sending_rate.ToBitsPerSecond();
  const int64_t extra = rate > 0 ? kPccExtraPacketBitMicros / rate : 0;
  const float duration_ms = static_cast<float>((m.last_sent_time + extra - m.first_sent_time) / 1000);
  const float rtt_ratio = static_cast<float>(m.start_rtt / 1000) / static_cast<float>(m.end_rtt / 1000);
  double x = 0;
  // The ratio falls below 1 when the RTT grew. Within the tolerance x stays 0 and the latency
  // factor is 0.5; growth pushes the factor towards 0 and a shrinking RTT towards 1. From 100 to
  // 104 ms with tolerance 0, the ratio is about 0.96, x about -7.7 and the factor about 0.0005.
  if (!(1 - m.rtt_tolerance < rtt_ratio && rtt_ratio < 1 + m.rtt_tolerance)) {
    x = 200.0 * (static_cast<double>(rtt_ratio) - 1.0);
  }
  const double latency_penalty = 1.0 - 1.0 / (std::exp(x) + 1.0);
  const float loss_rate = static_cast<float>(m.bytes_lost) / static_cast<float>(m.bytes_sent);
  // A steep switch around 5 % loss: the factor is close to 1 at 4 %, 0.5 at 5 % and close to 0 at
  // 6 %. Lost bytes are subtracted separately below, so heavy loss makes the score negative.
  const float loss_penalty = 1.0f - 1.0f / (std::exp(-1000.0f * (loss_rate - 0.05f)) + 1.0f);
  return static_cast<float>(static_cast<float>(m.bytes_acked) / duration_ms * loss_penalty * latency_penalty) -
         static_cast<float>(m.bytes_lost) / duration_ms;
}

// ---- the sender ----

const char* PccSender::ModeName(int32_t mode) {
  switch (mode) {
    case STARTING:
      return "STARTING";
    case PROBING:
      return "PROBING";
    case DECISION_MADE:
      return "DECISION_MADE";
    default:
      return "???";
  }
}

PccSender::PccSender(const RttStats* rtt_stats, const UnackedPacketMap* unacked_packets,
                     uint32_t initial_window_packets, uint32_t /*max_window_packets*/, RandomSource* random)
    : rtt_stats_(rtt_stats), unacked_packets_(unacked_packets), random_(random), sampler_(unacked_packets, 10) {
  const int64_t initial_rtt = rtt_stats->initial_rtt();
  // The starting rate spreads the initial window over one initial RTT; the check also guards the
  // division.
  if (initial_rtt > 0) {
    sending_rate_ = Bandwidth::FromBitsPerSecond(static_cast<int64_t>(initial_window_packets) * kSegmentSize *
                                                 8000000 / initial_rtt);
  }
}

// The step grows by 2 % a round and stops at 10 % from round 5 on. RestoreCentralRate recomputes
// it to undo a step, so rounds_ must not change between applying a step and undoing it.
float PccSender::StepRatio() const {
  return std::min(0.1f, static_cast<float>(rounds_) * 0.02f);
}

// Packets leave at the newest interval's rate, so a change to sending_rate_ takes effect only when
// the next interval opens.
Bandwidth PccSender::PacingRate() const {
  return interval_queue_.empty() ? sending_rate_ : interval_queue_.back().sending_rate;
}

Bandwidth PccSender::BandwidthEstimate() const { return Bandwidth::FromBitsPerSecond(max_bandwidth_.GetBest()); }

uint32_t PccSender::GetCongestionWindow() const {
  const int64_t rtt = rtt_stats_->min_rtt() != 0 ? rtt_stats_->min_rtt() : rtt_stats_->initial_rtt();
  // The 128-bit product cannot overflow at very high rates. At 8 Mbit/s and an RTT of 50 ms the
  // window is 1000000 * 50000 / 1000000 = 50000 bytes.
  const __int128 bytes = static_cast<__int128>(sending_rate_.ToBitsPerSecond() / 8) * rtt / 1000000;
  return static_cast<uint32_t>(std::clamp<__int128>(bytes, 0, std::numeric_limits<uint32_t>::max()));
}

int64_t PccSender::TimeUntilSend(int64_t /*now*/, uint32_t bytes_in_flight, bool has_retransmittable_data) {
  if (!has_retransmittable_data) return 0;
  // While the RTT deviates by more than its minimum, the window does not limit sending. Otherwise
  // a window of 50000 bytes blocks from 125000 bytes in flight.
  if (rtt_stats_->min_rtt() < rtt_stats_->mean_deviation()) return 0;
  if (static_cast<double>(bytes_in_flight) < 2.5 * static_cast<double>(GetCongestionWindow())) return 0;
  return std::numeric_limits<int64_t>::max();
}

void PccSender::OnApplicationLimited(int64_t now, uint32_t bytes_in_flight) {
  if (bytes_in_flight < GetCongestionWindow()) sampler_.MarkAppLimited(now);
}

bool PccSender::NextIntervalUseful() const {
  // Below 1 ms of smoothed RTT (or with none) no interval can be scored.
  if (static_cast<uint64_t>(rtt_stats_->smoothed_rtt() + 999) <= 1998) {
    if (mode_ != STARTING) {
      NYT_LOG(4) << "";
    }
    return false;
  }
  // Probing needs two pairs of intervals to compare; the other modes judge one interval at a time.
  return interval_queue_.useful_count() < (mode_ == PROBING ? kPccUsefulProbing : 1);
}

// Fillers carry traffic while the useful intervals wait for their acknowledgements. They go back
// to the rate before the last increase, or stay at the already lowered rate after a decrease, so
// an unproven higher rate is not held for longer than its test.
Bandwidth PccSender::FillerRate() const {
  switch (mode_) {
    case STARTING:
      return sending_rate_ * 0.5;
    case PROBING:
      return sending_rate_ * static_cast<double>(0.95f);
    case DECISION_MADE:
      if (direction_ == DECREASE) return sending_rate_;
      return sending_rate_ * (1.0 / (1.0 + static_cast<double>(StepRatio())));
  }
  return sending_rate_;
}

// Divides the last step out of sending_rate_, using the mode, direction and round that were in
// force when it was applied. Callers therefore run it before they change any of these.
void PccSender::RestoreCentralRate() {
  switch (mode_) {
    case DECISION_MADE: {
      const double s = StepRatio();
      sending_rate_ = PccScale(sending_rate_, direction_ == DECREASE ? 1.0 / (1.0 - s) : 1.0 / (1.0 + s));
      break;
    }
    case PROBING:
      // A filler at the back means that PickProbeRate already took the probe step out; doing so
      // again would shift the central rate.
      if (interval_queue_.empty() || interval_queue_.back().useful == 0) return;
      sending_rate_ = PccScale(sending_rate_, direction_ == DECREASE ? 1.0526315921561542 : 0.9523809956314903);
      break;
    case STARTING:
      NYT_LOG(4) << "Attempt to set probing rate while in STARTING";
      break;
  }
}

// Sets sending_rate_ for the next probing interval from the number of useful ones already queued.
// An even count starts a pair in a random direction and an odd count takes the opposite one, so
// both pairs test both sides. From a central 100, a pair may run at 105 and then, after the
// restore, at 95. With four queued, only the restore is done, once.
void PccSender::PickProbeRate() {
  if (mode_ != PROBING) return;
  const uint64_t useful = interval_queue_.useful_count();
  if (useful == kPccUsefulProbing && !interval_queue_.empty() && interval_queue_.back().useful == 0) return;
  if (useful > 0) {
    RestoreCentralRate();
    if (useful >= kPccUsefulProbing) return;
  }
  Direction next;
  if (useful % 2 == 0) {
    uint64_t draw = 0;
    // Without a random source the draw stays 0 and a pair starts with the lower rate.
    if (random_ != nullptr) random_->RandBytes(&draw, sizeof(draw));
    next = (draw & 1) == 0 ? DECREASE : INCREASE;
  } else {
    next = direction_ == DECREASE ? INCREASE : DECREASE;
  }
  direction_ = next;
  sending_rate_ = PccScale(sending_rate_, next == DECREASE ? 0.95 : 1.05);
}

void PccSender::OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number,
                             uint32_t bytes, bool has_retransmittable_data) {
  // Recorded for packets without retransmittable data too, since it marks the end of a bandwidth
  // round.
  last_sent_number_ = packet_number;
  if (!has_retransmittable_data) return;
  // Until the first RTT sample a single interval takes in the packets, as no duration can be
  // derived yet. After that a new one opens when no useful interval is queued or the newest has
  // run longer than interval_duration_.
  const bool needed =
      interval_queue_.empty() ||
      (rtt_stats_->latest_rtt() != 0 &&
       (interval_queue_.useful_count() == 0 ||
        sent_time - interval_queue_.back().first_sent_time > interval_duration_));
  if (needed) {
    // This has to come before the enqueue, because it reads the useful count and the newest
    // interval as they were. The duration is 1.5 minimum RTTs: 40 ms gives intervals of 60 ms.
    PickProbeRate();
    interval_duration_ = std::llround(1.5 * static_cast<double>(rtt_stats_->min_rtt()));
    const bool useful = NextIntervalUseful();
    interval_queue_.EnqueueNewMonitorInterval(useful ? sending_rate_ : FillerRate(), useful,
                                              kPccTolerance[mode_], rtt_stats_->smoothed_rtt());
  }
  MonitorInterval& m = interval_queue_.back();
  if (m.bytes_sent == 0) {
    m.first_sent_time = sent_time;
    m.first_number = packet_number;
  }
  m.last_sent_time = sent_time;
  m.last_number = packet_number;
  m.bytes_sent += bytes;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, true);
}

void PccSender::SampleBandwidth(int64_t event_time, std::span<const AckedPacket> acked,
                                std::span<const LostPacket> lost) {
  // A round ends when a packet sent after the previous round's end is acknowledged. The count
  // serves as the clock of the bandwidth filter, so old maxima expire by rounds and not by time.
  if (!acked.empty() && acked.back().packet_number.IsInitialized() &&
      acked.back().packet_number.IsNewerThan(round_end_number_)) {
    ++round_trip_count_;
    round_end_number_ = last_sent_number_;
  }
  for (const AckedPacket& p : acked) {
    if (p.bytes_acked == 0) continue;
    const int64_t receive_time =
        p.receive_time < 0 ? BandwidthSampler::kUnsetReceiveTime : p.receive_time / 1000 * 1000;
    const BandwidthSample sample = sampler_.SampleAck(event_time, receive_time, p.packet_number, nullptr);
    const int64_t bw = sample.bandwidth.ToBitsPerSecond();
    // A sample taken while the application had too little to send understates the path, so it
    // counts only if it raises the maximum.
    if (sample.send_state.is_app_limited && bw <= max_bandwidth_.GetBest()) continue;
    max_bandwidth_.Update(bw, static_cast<int64_t>(round_trip_count_));
  }
  for (const LostPacket& p : lost) sampler_.OnPacketLost(p.packet_number);
  if (unacked_packets_ != nullptr && unacked_packets_->least_unacked().IsInitialized()) {
    sampler_.DropPacketsBefore(unacked_packets_->settled_front());
  }
}

// Reports growth only while the latest RTT is above the smoothed one, that is, while the RTT is
// still rising. In STARTING the factor is 1.3: an interval that began at 100 ms counts as inflated
// once the smoothed RTT exceeds 130 ms.
bool PccSender::RttInflated() const {
  if (interval_queue_.empty() || interval_queue_.at(0).start_rtt == 0 ||
      rtt_stats_->smoothed_rtt() >= rtt_stats_->latest_rtt()) {
    return false;
  }
  return static_cast<double>(interval_queue_.back().start_rtt) * static_cast<double>(kPccRttInflation[mode_]) <
         static_cast<double>(rtt_stats_->smoothed_rtt());
}

void PccSender::OnCongestionEvent(bool /*rtt_updated*/, uint32_t /*prior_in_flight*/, int64_t event_time,
                                  std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  // Sampling comes first because BeginProbing, reached from below, caps the rate with the
  // bandwidth estimate.
  SampleBandwidth(event_time, acked, lost);
  if (rtt_stats_->smoothed_rtt() == 0) {
    NYT_LOG(1) << "";
  }
  const int64_t latest = rtt_stats_->latest_rtt();
  // The first RTT sample scales the starting rate; an RTT below 1 ms counts
  // as 1 ms so that the ratio stays finite.
  if (!first_rtt_seen_ && latest > 0) {
    // Set even when the sample is not below the initial RTT, so the correction is tried only once.
    // An initial 100 ms and a first sample of 20 ms multiply the rate by 5.
    first_rtt_seen_ = true;
    if (latest < rtt_stats_->initial_rtt()) {
      const float ratio = static_cast<float>(rtt_stats_->initial_rtt() / 1000) /
                          static_cast<float>(std::max<int64_t>(latest / 1000, 1));
      sending_rate_ = PccScale(sending_rate_, static_cast<double>(ratio));
    }
  }
  // Leaves STARTING without waiting for a score. The queued intervals are dropped, so later
  // acknowledgements of their packets no longer match an interval.
  if (mode_ == STARTING && RttInflated()) {
    interval_queue_.Clear();
    BeginProbing();
    return;
  }
  interval_queue_.OnCongestionEvent(acked, lost, rtt_stats_->smoothed_rtt());
}

// Returns the rate to a central value first, while mode_ and rounds_ still describe the last step,
// and only then switches mode or counts another probing round.
void PccSender::BeginProbing() {
  switch (mode_) {
    case STARTING: {
      sending_rate_ = sending_rate_ * 0.5;
      const Bandwidth max_bw = BandwidthEstimate();
      // Limits the halved rate to 95 % of the measured maximum, if there is one: 16 Mbit/s halves
      // to 8, and an estimate of 6 brings it to 5.7.
      if (max_bw.ToBitsPerSecond() != 0) sending_rate_ = std::min(sending_rate_, max_bw * 0.95);
      break;
    }
    case PROBING:
    case DECISION_MADE:
      RestoreCentralRate();
      break;
  }
  if (mode_ == PROBING) {
    ++rounds_;
  } else {
    mode_ = PROBING;
    rounds_ = 1;
  }
}

void PccSender::BeginDecision() {
  // Combines the probe step with a first decision step, giving 0.931 or 1.071. The second factor
  // equals StepRatio in round 1, so a later restore takes back only that step and keeps the 5 %
  // move.
  sending_rate_ = direction_ == DECREASE ? PccScale(PccScale(sending_rate_, 0.95), 0.98)
                                         : PccScale(PccScale(sending_rate_, 1.05), 1.02);
  mode_ = DECISION_MADE;
  rounds_ = 1;
}

void PccSender::OnUtilities(std::span<const MonitorInterval* const> intervals) {
  if (intervals.empty()) return;
  float utility[PccMonitorIntervalQueue::kMaxUseful * 2];
  int64_t rate[PccMonitorIntervalQueue::kMaxUseful * 2];
  const size_t n = std::min(intervals.size(), std::size(utility));
  for (size_t i = 0; i < n; ++i) {
    utility[i] = PccUtilityManager::Utility(*intervals[i]);
    rate[i] = intervals[i]->sending_rate.ToBitsPerSecond();
  }
  switch (mode_) {
    case STARTING:
      // latest_utility_ starts at 0, so the first scored interval has to be above zero for the
      // rate to double.
      if (utility[0] > latest_utility_) {
        sending_rate_ = PccScale(sending_rate_, 2.0);
        latest_utility_ = utility[0];
        ++rounds_;
      } else {
        BeginProbing();
      }
      break;
    case PROBING: {
      // A pair votes for the higher rate when its better interval (the
      // second one on a tie) has the higher rate.
      auto votes_up = [&](size_t a, size_t b) {
        const size_t better = utility[a] > utility[b] ? a : b;
        const size_t other = better == a ? b : a;
        return rate[better] > rate[other];
      };
      // Both pairs have to agree; a split vote or fewer than four intervals leads to another
      // probing round. On that path direction_ is left alone, since the restore still needs the
      // last probe's direction.
      if (n >= 4 && votes_up(0, 1) == votes_up(2, 3)) {
        // Reads the direction from the first pair. Rates of 105 and 95 with utilities 3 and 4
        // compare as false and true, which differ, so the result is DECREASE.
        direction_ = (utility[0] > utility[1]) != (rate[0] > rate[1]) ? DECREASE : INCREASE;
        latest_utility_ = std::max(utility[2], utility[3]);
        BeginDecision();
      } else {
        BeginProbing();
      }
      break;
    }
    case DECISION_MADE:
      if (utility[0] > latest_utility_) {
        // The round is counted before the step is taken, so that StepRatio gives the same value
        // when BeginProbing undoes it. Going from round 2 to 3 applies a step of 6 %.
        ++rounds_;
        const double s = StepRatio();
        sending_rate_ = PccScale(sending_rate_, direction_ == DECREASE ? 1.0 - s : 1.0 + s);
        latest_utility_ = utility[0];
      } else {
        BeginProbing();
      }
      break;
  }
}

// Describes the newest interval, with times in ms. The sending rate shown is sending_rate_, which
// can differ from PacingRate while that interval is a filler.
std::string PccSender::GetDebugState() const {
  if (interval_queue_.empty()) return "pcc??";
  const MonitorInterval& m = interval_queue_.back();
  std::ostringstream os;
  os << "Mode: " << ModeName(mode_) << ", Sending rate: " << sending_rate_.ToBitsPerSecond() / 1000
     << ", Latest rtt: " << rtt_stats_->latest_rtt() / 1000 << ", Smoothed rtt: " << rtt_stats_->smoothed_rtt() / 1000
     << ", Rtt deviation: " << rtt_stats_->mean_deviation() / 1000
     << ", Monitor useful: " << (m.useful != 0 ? "yes" : "no") << ", Monitor packet sent time: "
     << m.first_sent_time / 1000 << " -> " << m.last_sent_time / 1000 << ", Monitor packet number: "
     << m.first_number.ToString() << " -> " << m.last_number.ToString() << ", Monitor bytes: " << m.bytes_sent
     << " (sent), " << m.bytes_acked << " (acked), " << m.bytes_lost << " (lost)"
     << ", Monitor rtt change: " << m.start_rtt / 1000 << " -> " << m.end_rtt / 1000
     << ", Latest utility: " << latest_utility_ << ", Bandwidth sample: " << max_bandwidth_.GetBest() / 1000;
  return os.str();
}

}  // namespace zorva::nyt
