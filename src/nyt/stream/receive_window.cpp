#include "nyt/stream/receive_window.h"

namespace zorva::nyt {

ReceiveWindow::ReceiveWindow(uint32_t mask)
    : mask_(mask), max_items_(static_cast<uint32_t>((uint64_t{mask} + 1) / 2)) {}

bool ReceiveWindow::Accept(int64_t now, uint32_t sequence) {
  const uint32_t s = sequence & mask_;
  for (;;) {
    Prune(now);
    const Verdict verdict = Classify(now, s);
    if (verdict == kOutside) {
      if (last_accept_time_ + 2000000 >= now) {
        if (reject_count_++ < 128) return false;
      }
      // A sender that moved on for good: start again at this frame.
      items_.clear();
      last_accept_time_ = last_arrival_time_;
      reject_count_ = 0;
      base_sequence_ = 0;
      continue;
    }
    last_accept_time_ = now;
    reject_count_ = 0;
    return verdict == kNew;
  }
}

void ReceiveWindow::Prune(int64_t now) {
  if (last_prune_time_ > 0 && now < last_prune_time_ + 500000) return;
  last_prune_time_ = now;
  while (items_.size() > 1 && items_.front().arrival_time + 5000000 < now) {
    items_.pop_front();
    base_sequence_ = (base_sequence_ + 1) & mask_;
  }
}

ReceiveWindow::Verdict ReceiveWindow::Classify(int64_t now, uint32_t s) {
  last_arrival_time_ = now;
  if (items_.empty()) {
    base_sequence_ = (s - 5) & mask_;
    for (int i = 0; i < 6; ++i) items_.push_back(Item{i == 5, now});
    if (backfill_deadline_ <= 0) backfill_deadline_ = now + 1000000;
    return kNew;
  }
  const uint32_t end = End();
  if (s == end || (After(s, end) && After((end + kMaxAhead) & mask_, s))) {
    const uint32_t count = ((s - end) & mask_) + 1;
    items_.Reserve(items_.size() + count);
    for (uint32_t i = 0; i < count; ++i) items_.push_back(Item{i + 1 == count, now});
    while (items_.size() > max_items_) {
      items_.pop_front();
      base_sequence_ = (base_sequence_ + 1) & mask_;
    }
    return kNew;
  }
  if (s == base_sequence_ || After(s, base_sequence_)) {
    if (After(end, s)) return Mark(s);
    return kOutside;
  }
  if (!backfilled_ && now < backfill_deadline_ && ((base_sequence_ - s) & mask_) <= kBackfill) {
    backfilled_ = true;
    base_sequence_ = (base_sequence_ - kBackfill) & mask_;
    for (uint32_t i = 0; i < kBackfill; ++i) items_.push_front(Item{false, now});
    return Mark(s);
  }
  return kOutside;
}

ReceiveWindow::Verdict ReceiveWindow::Mark(uint32_t s) {
  Item& item = items_[(s - base_sequence_) & mask_];
  if (item.received) return kDuplicate;
  item.received = true;
  return kNew;
}

}  // namespace zorva::nyt
