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
  acked_ = received_ = lost_ = pairs_ = recoverable_ = 0;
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

std::optional<size_t> FeedbackLossTracker::Find(uint16_t seq) const {
  if (size_ == 0) return std::nullopt;
  const uint16_t oldest = At(0).sequence_number;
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
  for (const PacketFeedback& f : feedback) {
    const std::optional<size_t> index = Find(f.sequence_number);
    if (!index) continue;
    SetStatus(*index, f.arrival_time_ms < 0 ? kLost : kReceived);
  }
}

void FeedbackLossTracker::SetStatus(size_t index, Status status) {
  Entry& e = At(index);
  if (e.status != kUnacked) {
    if (e.status != kLost || status != kReceived) return;
    ApplyCounters(index, -1);
    e.status = kUnacked;
  }
  e.status = status;
  ApplyCounters(index, +1);
  const int64_t send_time_ms = e.send_time_ms;
  while (size_ > 0 && lossTrackerSpanExceeds(send_time_ms, At(0).send_time_ms, window_ms_)) {
    PopOldest();
  }
}

void FeedbackLossTracker::ApplyCounters(size_t index, int d) {
  const Status s = At(index).status;
  acked_ += d;
  if (s == kLost) lost_ += d;
  if (s == kReceived) received_ += d;
  if (index > 0) {
    const Status before = At(index - 1).status;
    if (before != kUnacked) {
      pairs_ += d;
      if (before == kLost && s == kReceived) recoverable_ += d;
    }
  }
  if (index + 1 < size_) {
    const Status after = At(index + 1).status;
    if (after != kUnacked) {
      pairs_ += d;
      if (s == kLost && after == kReceived) recoverable_ += d;
    }
  }
}

void FeedbackLossTracker::PopOldest() {
  if (At(0).status != kUnacked) ApplyCounters(0, -1);
  head_ = (head_ + 1) & (ring_.size() - 1);
  --size_;
}

std::optional<float> FeedbackLossTracker::LossRate() const {
  const int64_t total = received_ + lost_;
  if (total <= 0 || static_cast<size_t>(total) < min_acked_packets_) return std::nullopt;
  return static_cast<float>(lost_) / static_cast<float>(total);
}

std::optional<float> FeedbackLossTracker::RecoverableLossRate() const {
  if (pairs_ <= 0 || static_cast<size_t>(pairs_) < min_acked_pairs_) return std::nullopt;
  return static_cast<float>(recoverable_) / static_cast<float>(pairs_);
}

}  // namespace webrtc
