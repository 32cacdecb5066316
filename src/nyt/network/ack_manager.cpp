/*
 * Collects the numbers of received packets and decides when acks for them go out and how often
 * they are repeated. AckManager queues retransmittable packets and builds frames when a count is
 * reached, when the delay alarm fires or when a caller wants one to piggyback. received_ holds
 * numbers that no frame has covered yet, while to_ack_ can keep them longer in ack-ack mode so
 * that later frames repeat them. AckDelayController runs from OnTimer and OnLoss, reads path and
 * RTT statistics, and pushes a delay and the ack-ack switch into the manager.
 */
#include "nyt/network/ack_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nyt/base/data_writer.h"
#include "nyt/base/logging.h"
#include "nyt/network/enormous_ack_delay_algorithm.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/send_interfaces.h"

namespace zorva::nyt {
namespace {

// Times here are in microseconds, so this is 30 ms.
constexpr int64_t kAckFlushShrink = 30000;
constexpr size_t kAckAckMaxRanges = 250;
constexpr int64_t kAckReducedDelay = 50000;
constexpr int64_t kAckAckMinDelay = 10000;
constexpr int64_t kAckLossMemory = 2000000;

class ConstAckDelay : public AckDelayAlgorithm {
 public:
  int64_t ComputeAckDelay(int64_t, int64_t default_delay, const PathStats*, const RttStats&) override {
    return default_delay;
  }
  int GetType() const override { return kConst; }
};

// A fifth of the RTT, held between 5 and 25 ms: 80 ms gives 16 ms, while 200 ms would give 40 and
// is cut to 25.
class RttBasedAckDelay : public AckDelayAlgorithm {
 public:
  int64_t ComputeAckDelay(int64_t, int64_t, const PathStats*, const RttStats& rtt) override {
    const int64_t delay = std::llround(0.2 * static_cast<double>(rtt.SmoothedOrInitialRtt()));
    return std::clamp<int64_t>(delay, 5000, 25000);
  }
  int GetType() const override { return kRttBased; }
};

// Picks 0 on a quiet path, the default while the RTT is near its windowed minimum or acks are a
// small share of the traffic, and a raised delay otherwise. For 1.5 s after a raise the early
// returns are skipped, so the delay does not flip straight back.
class PpsBasedAckDelay : public AckDelayAlgorithm {
 public:
  int64_t ComputeAckDelay(int64_t now, int64_t default_delay, const PathStats* stats,
                          const RttStats& rtt) override {
    if (stats == nullptr) return default_delay;
    const bool recently_raised = raised_at_ != 0 && now - raised_at_ <= 1500000;
    const int64_t srtt = rtt.smoothed_rtt();
    if (!stats->bw_in_limit && stats->retransmittable_sent_pps < 35 &&
        stats->retransmittable_received_pps < 500) {
      if (!recently_raised) return 0;
    } else if (srtt < 0 || (!stats->bw_in_limit && srtt - rtt.windowed_min_rtt() <= 99999)) {
      if (!recently_raised) return default_delay;
    } else if ((!stats->bw_in_limit &&
                static_cast<double>(stats->ack_sent_bitrate) < 0.05 * static_cast<double>(stats->sent_bitrate)) ||
               static_cast<double>(stats->ack_sent_bitrate) < 0.01 * static_cast<double>(stats->sent_bitrate)) {
      if (!recently_raised) return default_delay;
    }
    raised_at_ = now;
    const int64_t raised = std::llround(0.1 * static_cast<double>(srtt));
    // The cap is twice the default or 20 ms, whichever is larger, and the default is the floor.
    // With a default of 10 ms and an RTT of 300 ms, a tenth is 30 ms, cut to 20.
    return std::max(std::min(raised, std::max<int64_t>(2 * default_delay, 20000)), default_delay);
  }
  int GetType() const override { return kPpsBased; }

 private:
  int64_t raised_at_ = 0;
};

}  // namespace

// ---- AckManager ----------------------------------------------------------------

void AckManager::DelayAlarm::Cancel() {
  deadline_ = 0;
  timer_->Cancel();
}

// Moving the deadline later leaves the timer alone, and OnTimer re-arms it. With the timer armed
// for 100, Set(140) only stores 140; the timer fires at 100, sees the mismatch and is set again
// for 140. An earlier deadline must re-arm at once or it would be missed.
void AckManager::DelayAlarm::Set(int64_t deadline) {
  deadline_ = deadline;
  if (timer_->IsSet() && armed_for_ <= deadline) return;
  armed_for_ = deadline;
  timer_->Set(deadline);
}

bool AckManager::DelayAlarm::OnTimer() {
  // A deadline of 0 means none is pending, so a timer that still fires is ignored.
  if (deadline_ == 0) return false;
  if (armed_for_ == deadline_) {
    deadline_ = 0;
    return true;
  }
  armed_for_ = deadline_;
  timer_->Set(deadline_);
  return false;
}

AckManager::AckManager(std::unique_ptr<Alarm> alarm, const TransportClock& clock, AckSink sink, int64_t base_time)
    : alarm_(std::move(alarm)), clock_(clock), sink_(std::move(sink)), base_time_(base_time) {
  // The callback holds this, so the manager must stay at the same address while the alarm can
  // fire.
  alarm_.timer_->SetCallback([this] {
    if (!alarm_.OnTimer()) return;
    early_deadline_ = 0;
    SendAcks(clock_.Now());
  });
}

void AckManager::DropUpTo(PacketNumber bound) {
  // Everything up to and including `bound`.
  const PacketNumber above = bound.Next();
  received_.RemoveUpTo(above);
  to_ack_.RemoveUpTo(above);
  // An empty list has no first number to start the range from.
  if (!arrivals_.times().Empty()) arrivals_.times().RemoveRange(arrivals_.times().FirstNumber(), above);
}

void AckManager::OnPacketReceived(int64_t now, PacketNumber number, PacketNumber peer_bound, bool retransmittable) {
  if (ack_ack_) {
    // A bound is taken only if it lies below the packet that carried it; otherwise the previous
    // bound is forgotten too.
    if (peer_bound.IsInitialized() && number.IsInitialized() && peer_bound.IsOlderThan(number)) {
      peer_bound_ = peer_bound;
    } else {
      peer_bound_ = PacketNumber();
    }
  }
  if (number.IsInitialized()) {
    // The mark is the lowest number seen since the last frame was built, which sets it to that
    // frame's end.
    if (!ack_low_mark_.IsInitialized() || number.IsOlderThan(ack_low_mark_)) ack_low_mark_ = number;
  }
  if (ack_ack_ && peer_bound_.IsInitialized() && ack_low_mark_.IsInitialized()) {
    // Numbers at or above the mark may still be unacked, so the bound is cut to just below it.
    // Bound 90 with mark 85 drops up to 84; with mark 95 it drops up to 90.
    const PacketNumber low = ack_low_mark_.Previous();
    DropUpTo(peer_bound_.IsOlderThan(low) ? peer_bound_ : low);
  }
  // Such a packet needs no ack of its own, but its bound has already been applied.
  if (!retransmittable) return;
  if (!number.IsInitialized()) {
    NYT_LOG(2) << "Try to insert an uninitialized packet number";
    return;
  }
  received_.Add(number);
  to_ack_.Add(number);
  if (record_arrivals_) arrivals_.Record(number, now);
  last_receive_time_ = now;
  ++eliciting_since_ack_;
  if (ack_delay_ != 0 && eliciting_threshold_ != 0 && eliciting_since_ack_ >= eliciting_threshold_ &&
      !no_immediate_ack_) {
    early_deadline_ = 0;
    // In ack-ack mode the full queue is repeated at most once per ack_delay_; in between, only new
    // numbers go out. The INT64_MIN test comes first because subtracting that value would
    // overflow.
    const bool repeat = !ack_ack_ || last_repeat_ == INT64_MIN || now - last_repeat_ >= ack_delay_;
    SendFrames(repeat ? to_ack_ : received_);
    // Nothing left means the frame went out; otherwise the alarm still
    // stands behind what could not be built.
    if (received_.Empty()) return;
  }
  // The alarm is not pushed back by later packets, so the delay runs from the first one waiting.
  // With aggregation the early deadline lies at three quarters, 15 ms for a delay of 20.
  if (ack_delay_ != 0 && !alarm_.IsSet()) {
    early_deadline_ = ack_aggregation_ ? now + std::llround(0.75 * static_cast<double>(ack_delay_)) : 0;
    alarm_.Set(now + ack_delay_);
  } else if (!no_immediate_ack_) {
    MaybeSendAck(now);
  }
}

// With no delay everything goes out now. Otherwise the alarm does the sending, unless the waiting
// numbers have split into kMaxAckBlocks blocks or more, in which case frames are built until they
// are below that.
void AckManager::MaybeSendAck(int64_t now) {
  if (received_.Empty()) return;
  if (ack_delay_ == 0) {
    SendAcks(now);
    return;
  }
  PacketNumber next;
  while (received_.NumAckBlocks() >= kMaxAckBlocks && BuildAckFrame(now, &scratch_, false, &next)) {
    sink_(now, scratch_.data(), scratch_.size());
  }
}

void AckManager::SendAcks(int64_t now) {
  (void)now;
  SendFrames(to_ack_);
}

void AckManager::SendFrames(const PacketNumberQueue& source) {
  const int64_t t = clock_.Now();
  // Carries the end of one frame into the next. In ack-ack mode the numbers stay in to_ack_, so
  // this is what ends the loop. The sink gets a pointer into scratch_, which the next frame
  // overwrites.
  PacketNumber next;
  while (BuildFrom(source, t, &scratch_, false, &next)) sink_(t, scratch_.data(), scratch_.size());
}

// With 3 blocks waiting this gives 13 + 2 * 4 = 21 bytes.
uint32_t AckManager::AckSizeEstimate() const {
  if (to_ack_.Empty()) return 0;
  return 13 + 2 * (1 + to_ack_.NumAckBlocks());
}

// Builds one frame from the source, starting at *next when that is set, and moves *next past the
// frame. The queues change only after the frame has been written, so a failure loses no numbers.
bool AckManager::BuildFrom(const PacketNumberQueue& source, int64_t now, std::vector<uint8_t>* out, bool piggyback,
                           PacketNumber* next) {
  if (out == nullptr || source.Empty()) return false;
  // When arrival times are recorded, a frame needs at least one unsent time; old numbers alone do
  // not cause a repeat.
  if (record_arrivals_ && arrivals_.times().PresentCount() == 0) return false;
  const PacketNumber from = next != nullptr ? *next : PacketNumber();
  if (from.IsInitialized() && from.IsNewerThan(source.Max())) return false;
  frame_.Build(arrivals_, now, base_time_, source, arrivals_.times(), from, PacketNumber(), piggyback ? 1 : 0);
  if (frame_.Empty()) return false;
  out->resize(frame_.SerializedLength());
  DataWriter writer(out->data(), out->size());
  if (!frame_.Write(writer)) return false;
  out->resize(writer.length());
  eliciting_since_ack_ = 0;
  // The address tells a full repeat from a send of new numbers only, which does not restart the
  // repeat interval.
  if (&source == &to_ack_) last_repeat_ = now;
  const PacketNumber low = frame_.packets().Min();
  const PacketNumber end = frame_.packets().Max().Next();
  if (next != nullptr) *next = end;
  ack_low_mark_ = end;
  received_.RemoveRange(low, end);
  if (!arrivals_.times().Empty()) arrivals_.times().RemoveRange(low, end);
  // Ack-ack mode keeps the numbers for repeating until the peer's bound passes them, but above 250
  // intervals they are dropped so that the queue cannot grow without limit.
  if (!ack_ack_ || to_ack_.NumIntervals() > kAckAckMaxRanges) to_ack_.RemoveRange(low, end);
  // With nothing new left to report, the pending alarm would have no work.
  if (alarm_.IsSet() && (received_.Empty() || arrivals_.times().PresentCount() == 0)) {
    early_deadline_ = 0;
    alarm_.Clear();
  }
  return true;
}

bool AckManager::BuildAckForPiggyback(std::vector<uint8_t>* out, int64_t now) {
  if (to_ack_.Empty()) return false;
  // Only one frame is asked for and the resume point is dropped, so what it does not cover waits
  // for a later one.
  PacketNumber next;
  return BuildAckFrame(now, out, true, &next);
}

void AckManager::SetAckDelay(int64_t delay) {
  const int64_t old = ack_delay_;
  ack_delay_ = delay;
  // A pending alarm keeps its old deadline, so a large cut sends at once: 50 to 10 ms flushes, 25
  // to 5 does not.
  if (old - delay > kAckFlushShrink) SendAcks(clock_.Now());
}

void AckManager::SetAckAck(bool on) {
  const bool old = ack_ack_;
  // Must be stored before the flush below, because BuildFrom empties to_ack_ only when it sees the
  // mode off.
  ack_ack_ = on;
  if (old && !on) SendAcks(clock_.Now());
}

// ---- algorithms ----------------------------------------------------------------

std::unique_ptr<AckDelayAlgorithm> CreateAckDelayAlgorithm(int type) {
  switch (type) {
    case AckDelayAlgorithm::kConst:
      return std::make_unique<ConstAckDelay>();
    case AckDelayAlgorithm::kPpsBased:
      return std::make_unique<PpsBasedAckDelay>();
    case AckDelayAlgorithm::kRttBased:
      return std::make_unique<RttBasedAckDelay>();
    default:
      return nullptr;
  }
}

const char* AckDelayAlgorithmTypeText(int type) {
  switch (type) {
    case 0:
      return "kConst";
    case 1:
      return "kPpsBased";
    case 2:
      return "kRttBased";
    case 3:
      return "kAckDelayAlgorithmTypeCount";
    default:
      return "INVALID_ACK_DELAY_ALGORITHM_TYPE";
  }
}

// ---- AckDelayController --------------------------------------------------------

AckDelayController::AckDelayController(AckManager* manager, const PathStats* stats, const RttStats* rtt, int64_t now)
    : manager_(manager),
      stats_(stats),
      rtt_(rtt),
      algorithm_(CreateAckDelayAlgorithm(AckDelayAlgorithm::kPpsBased)),
      last_recompute_(now),
      last_frequency_check_(now) {
  // The manager starts with the defaults; the first periodic recompute comes a second after
  // construction.
  manager_->SetAckAck(default_ack_ack_);
  manager_->SetAckDelay(default_delay_);
}

void AckDelayController::SetAlgorithm(int type) {
  if (type < 0 || type > 2) return;
  algorithm_ = CreateAckDelayAlgorithm(type);
  // The constant algorithm excludes dynamic frequency, and SetDynamicAckFrequency ignores calls
  // while it is in use.
  if (type == AckDelayAlgorithm::kConst) dynamic_ack_frequency_ = false;
}

void AckDelayController::SetDynamicAckFrequency(bool on) {
  if (algorithm_->GetType() != AckDelayAlgorithm::kConst) dynamic_ack_frequency_ = on;
}

void AckDelayController::Recompute(int64_t now) {
  int64_t delay = (dynamic_ack_frequency_ && frequency_reduced_)
                      ? kAckReducedDelay
                      : algorithm_->ComputeAckDelay(now, default_delay_, stats_, *rtt_);
  // Runs before the floor below, which depends on the mode it sets. A quiet path with a computed
  // delay of 0 then gets 10 ms in ack-ack mode.
  UpdateAckAck(now);
  if (algorithm_->GetType() != AckDelayAlgorithm::kConst && manager_->ack_ack()) {
    delay = std::max(delay, kAckAckMinDelay);
  }
  if (delay != manager_->ack_delay()) manager_->SetAckDelay(delay);
}

void AckDelayController::UpdateAckAck(int64_t now) {
  const bool on = EvaluateAckAck(now);
  if (on != manager_->ack_ack()) manager_->SetAckAck(on);
}

// Tests run from least to most information: a path with too little data or traffic gets repeats,
// one with no sign of loss or reordering does not, and a lossy one gets them only if there is room
// for the extra acks.
bool AckDelayController::EvaluateAckAck(int64_t now) const {
  if (!dynamic_ack_ack_) return default_ack_ack_;
  if (stats_ == nullptr) return false;
  if (rtt_->smoothed_rtt() <= 0) return true;
  const int64_t span = stats_->link_span;
  // A span under a millisecond has no rate; treat it as not yet measured.
  if (span < 1000) return true;
  // Packets per second: 30 packets over 2000000 give 30 * 1000 / 2000 = 15.
  const uint64_t rate = (stats_->link_packets * 1000) / static_cast<uint64_t>(span / 1000);
  if (rate <= 10) return true;
  if (!stats_->link_loss_ratio.has_value() || *stats_->link_loss_ratio <= 0) {
    const bool recent_loss = last_loss_ != 0 && now - last_loss_ < kAckLossMemory;
    if (!recent_loss && !(stats_->recent_reorder_ratio > 0)) return false;
  }
  if (stats_->ack_sent_bitrate < std::llround(0.2 * static_cast<double>(stats_->sent_bitrate))) return true;
  if (send_algorithm_ == nullptr) return false;
  // Less than a fifth of headroom counts as full: 900 sent against an estimate of 1000 scales to
  // 1080, so repeats are off.
  if (std::llround(1.2 * static_cast<double>(stats_->sent_bitrate)) >= send_algorithm_->BandwidthEstimate(now)) {
    return false;
  }
  return true;
}

// True once the path has looked good for more than 5 s. Each check that fails moves
// last_frequency_sample_ to now and restarts the wait; a good one leaves it alone, so the result
// stays true.
bool AckDelayController::EvaluateFrequency(int64_t now) {
  if (last_frequency_sample_ != 0 && stats_ != nullptr && stats_->peer_queue_ms.has_value()) {
    const float v = static_cast<float>(*stats_->peer_queue_ms);
    // Rises fast and falls slowly: from 10, a sample of 20 gives 16; from 20, a sample of 10 gives
    // 18.
    smoothed_sample_ = v > smoothed_sample_ ? 0.4f * smoothed_sample_ + 0.6f * v : 0.8f * smoothed_sample_ + 0.2f * v;
    const PathStats& s = *stats_;
    if (s.peer_bandwidth && s.peer_send_rate && s.peer_loss_rate && s.peer_jitter &&
        s.retransmittable_received_pps >= 10 && smoothed_sample_ <= 20.0f &&
        rtt_->smoothed_rtt() - rtt_->windowed_min_rtt() <= 80000 && *s.peer_jitter <= 50 &&
        *s.peer_loss_rate <= 1.0f && *s.peer_bandwidth >= std::max<int64_t>(0, 2 * *s.peer_send_rate)) {
      return now - last_frequency_sample_ > 5000000;
    }
  }
  if (last_frequency_sample_ != 0 && stats_ == nullptr) return false;
  last_frequency_sample_ = now;
  return false;
}

void AckDelayController::OnTimer(int64_t now) {
  if (dynamic_ack_frequency_ && now - last_frequency_check_ >= 200000) {
    last_frequency_check_ = now;
    const bool reduce = EvaluateFrequency(now);
    if (reduce != frequency_reduced_) {
      frequency_reduced_ = reduce;
      // Aggregation that was configured explicitly is left as it is.
      if (!manager_->aggregation_configured()) manager_->SetAckAggregation(reduce);
      Recompute(now);
      // Restarts the one-second period, as the delay has just been computed.
      last_recompute_ = now;
      return;
    }
  }
  if (now - last_recompute_ < 1000000) return;
  Recompute(now);
  last_recompute_ = now;
}

void AckDelayController::OnLoss(int64_t now) {
  const int64_t previous = last_loss_;
  last_loss_ = now;
  // Runs after last_loss_ is stored, since EvaluateAckAck reads it. Further losses within 2 s do
  // not change its recent-loss test, so they wait for the periodic recompute.
  if (previous == 0 || now - previous > kAckLossMemory) UpdateAckAck(now);
}

void AckDelayController::SetEnormousAckDelay(bool on, int64_t now, int mode) {
  if (algorithm_->IsWrapping() == on) return;
  if (!on) {
    // The wrapped algorithm comes back with its state; a new one is made only if there is none.
    // The delay is recomputed at once so that the wrapper's value does not linger.
    std::unique_ptr<AckDelayAlgorithm> inner = algorithm_->TakeInner();
    if (inner == nullptr) inner = CreateAckDelayAlgorithm(AckDelayAlgorithm::kPpsBased);
    algorithm_ = std::move(inner);
    Recompute(now);
    return;
  }
  algorithm_ = std::make_unique<EnormousAckDelayAlgorithm>(this, std::move(algorithm_), now, mode);
}

}  // namespace zorva::nyt
