#include "webrtc/audio/feedback_loss_tracker.h"

#include <utility>

namespace webrtc {

namespace {

constexpr size_t kInitialRing = 256;

// a - b > limit, without overflowing on extreme times.
bool lossTrackerSpanExceeds(int64_t a, int64_t b, int64_t limit) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(a, b, &diff)) return a > b;
  return diff > limit;
}

}  // namespace

FeedbackLossTracker::FeedbackLossTracker(int64_t window_ms, size_t min_acked_packets,
                                         size_t min_acked_pairs)
    : window_ms_(window_ms),
      min_acked_packets_(min_acked_packets),
      min_acked_pairs_(min_acked_pairs),
      ring_(kInitialRing) {}

void FeedbackLossTracker::Reset() {
  head_ = 0;
  size_ = 0;
  counters_ = Counters{};
}

void FeedbackLossTracker::OnPacketAdded(uint16_t sequence_number, int64_t send_time_ms) {
  if (size_ > 0) {
    // Every tracked number lies within half the number space behind the
    // newest, so this also catches a number already tracked.
    const uint16_t behind = static_cast<uint16_t>(At(size_ - 1).sequence_number - sequence_number);
    if (behind <= 0x8000) Reset();
  }
  while (size_ > 0 &&
         static_cast<int16_t>(static_cast<uint16_t>(sequence_number - At(0).sequence_number)) < 0) {
    PopOldest();
  }
  if (size_ == ring_.size()) {
    std::vector<Entry> bigger(ring_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = At(i);
    ring_ = std::move(bigger);
    head_ = 0;
  }
  At(size_) = Entry{send_time_ms, sequence_number, kUnacked};
  ++size_;
}

std::optional<size_t> FeedbackLossTracker::Find(uint16_t seq, uint16_t oldest) const {
  const size_t offset = static_cast<uint16_t>(seq - oldest);
  if (offset >= 0x8000) return std::nullopt;
  // Offsets grow strictly with the position, so the entry sits at or before
  // its offset; without gaps it sits exactly there.
  if (offset < size_ && At(offset).sequence_number == seq) return offset;
  size_t lo = 0;
  size_t hi = offset < size_ ? offset : size_;  // search [lo, hi)
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const size_t mid_offset = static_cast<uint16_t>(At(mid).sequence_number - oldest);
    if (mid_offset == offset) return mid;
    if (mid_offset < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

void FeedbackLossTracker::OnPacketFeedbackVector(std::span<const PacketFeedback> feedback) {
  if (size_ == 0) return;
  // Nothing leaves the ring while the vector is read: the window is applied
  // once at the end, with the latest send time among the packets whose
  // status changed. Dropping the oldest packets only ever removes a prefix,
  // and the counters follow from the packets that remain, so the result is
  // the one a drop after every entry gives; the vector's walk then runs on
  // locals the compiler can keep in registers.
  Entry* const ring = ring_.data();
  const size_t mask = ring_.size() - 1;
  const size_t head = head_;
  const size_t size = size_;
  const uint16_t oldest = ring[head].sequence_number;
  Counters c = counters_;
  bool changed = false;
  int64_t latest_send_ms = 0;
  size_t next = 0;  // where the number after the last one found would sit
  for (const PacketFeedback& f : feedback) {
    size_t index = next;
    if (index >= size || ring[(head + index) & mask].sequence_number != f.sequence_number) {
      const std::optional<size_t> found = Find(f.sequence_number, oldest);
      if (!found) continue;
      index = *found;
    }
    next = index + 1;
    Entry& e = ring[(head + index) & mask];
    const Status status = f.arrival_time_ms < 0 ? kLost : kReceived;
    const Status before = index > 0 ? ring[(head + index - 1) & mask].status : kUnacked;
    const Status after = index + 1 < size ? ring[(head + index + 1) & mask].status : kUnacked;
    if (e.status != kUnacked) {
      if (e.status != kLost || status != kReceived) continue;
      AddCounters(c, kLost, before, after, -1);
    }
    e.status = status;
    AddCounters(c, status, before, after, +1);
    if (!changed || e.send_time_ms > latest_send_ms) latest_send_ms = e.send_time_ms;
    changed = true;
  }
  counters_ = c;
  if (!changed) return;
  while (size_ > 0 && lossTrackerSpanExceeds(latest_send_ms, At(0).send_time_ms, window_ms_)) {
    PopOldest();
  }
}

void FeedbackLossTracker::AddCounters(Counters& c, Status s, Status before, Status after, int d) {
  c.acked += d;
  if (s == kLost) c.lost += d;
  if (s == kReceived) c.received += d;
  if (before != kUnacked) {
    c.pairs += d;
    if (before == kLost && s == kReceived) c.recoverable += d;
  }
  if (after != kUnacked) {
    c.pairs += d;
    if (s == kLost && after == kReceived) c.recoverable += d;
  }
}

void FeedbackLossTracker::PopOldest() {
  const Status s = At(0).status;
  // The oldest has no packet before it.
  if (s != kUnacked) AddCounters(counters_, s, kUnacked, size_ > 1 ? At(1).status : kUnacked, -1);
  head_ = (head_ + 1) & (ring_.size() - 1);
  --size_;
}

std::optional<float> FeedbackLossTracker::LossRate() const {
  const int64_t total = counters_.received + counters_.lost;
  if (total <= 0 || static_cast<size_t>(total) < min_acked_packets_) return std::nullopt;
  return static_cast<float>(counters_.lost) / static_cast<float>(total);
}

std::optional<float> FeedbackLossTracker::RecoverableLossRate() const {
  if (counters_.pairs <= 0 || static_cast<size_t>(counters_.pairs) < min_acked_pairs_) return std::nullopt;
  return static_cast<float>(counters_.recoverable) / static_cast<float>(counters_.pairs);
}

}  // namespace webrtc
