#include "nyt/stream/stream_cache.h"

#include <cstdlib>

#include "nyt/base/logging.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {

// ---- FifoSendQueue ----

void FifoSendQueue::Push(uint32_t sequence, uint32_t bytes, bool retransmission, uint8_t) {
  (retransmission ? retransmissions_ : fresh_).push_back({sequence, bytes});
  pending_ += bytes;
}

uint32_t FifoSendQueue::Front() const {
  return retransmissions_.empty() ? fresh_.front().first : retransmissions_.front().first;
}

void FifoSendQueue::Pop() {
  RingDeque<Item>& queue = retransmissions_.empty() ? fresh_ : retransmissions_;
  if (queue.empty()) return;
  pending_ -= std::min(pending_, queue.front().second);
  queue.pop_front();
}

void FifoSendQueue::Clear() {
  retransmissions_.clear();
  fresh_.clear();
  pending_ = 0;
}

// ---- PrioritySendQueue ----

bool PrioritySendQueue::Later(const Item& a, const Item& b) {
  if (a.retransmission != b.retransmission) return b.retransmission;
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.counter > b.counter;
}

void PrioritySendQueue::Push(uint32_t sequence, uint32_t bytes, bool retransmission, uint8_t priority) {
  heap_.push_back(Item{sequence, bytes, priority, counter_++, retransmission});
  std::push_heap(heap_.begin(), heap_.end(), Later);
  pending_ += bytes;
}

void PrioritySendQueue::Pop() {
  if (heap_.empty()) return;
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  pending_ -= std::min(pending_, heap_.back().bytes);
  heap_.pop_back();
}

void PrioritySendQueue::Clear() {
  heap_.clear();
  pending_ = 0;
}

// ---- StreamCache ----

StreamCache::StreamCache(const TransportClock* clock, uint32_t sequence_mask, StreamCacheVisitor* host,
                         uint32_t queue_kind)
    : clock_(clock), sequence_mask_(sequence_mask), host_(host), last_report_time_(clock->Now()) {
  if (queue_kind == 0) {
    send_queue_ = arena_.New<FifoSendQueue>();
  } else if (queue_kind == 1) {
    send_queue_ = arena_.New<PrioritySendQueue>();
  }
}

bool StreamCache::IsExhausted(const StreamCacheEntry& e) const {
  if ((e.flags & (StreamCacheEntry::kSent | StreamCacheEntry::kQueued)) != StreamCacheEntry::kSent) return false;
  if ((e.flags & StreamCacheEntry::kSendOnce) != 0) return true;
  return max_retransmit_times_ != kUnlimitedRetransmit && e.resend_count >= max_retransmit_times_;
}

bool StreamCache::IsExpired(const StreamCacheEntry& e, int64_t now) const {
  return frame_lifetime_ != kInfiniteTime && now > 0 && e.insert_time + frame_lifetime_ < now;
}

StreamCacheEntry* StreamCache::Add(int64_t now, StreamCacheEntry&& entry, bool enqueue) {
  if (!entries_.empty() && IsExpired(entries_.front(), now)) DropExpired(now);
  if (max_bytes_ != 0 && max_bytes_ < cached_bytes_ + entry.length) {
    NYT_LOG(2) << "Cache failed: add new frame will exceed max buffer size";
    return nullptr;
  }
  last_add_time_ = now;
  const uint32_t s = entry.sequence & sequence_mask_;
  if (has_frames_) {
    const uint32_t end = End();
    const bool not_before = s == base_sequence_ || After(s, base_sequence_);
    if (not_before && After(end, s)) {
      last_success_time_ = now;
      dropped_streak_count_ = 0;
      StreamCacheEntry& slot = entries_[PositionOf(s)];
      if ((slot.flags & StreamCacheEntry::kValid) != 0) return nullptr;
      const int64_t hole_time = slot.insert_time;
      cached_bytes_ += entry.length;
      slot = std::move(entry);
      slot.sequence = s;
      slot.resend_count = slot.send_count = slot.loss_count = 0;
      slot.flags = static_cast<uint8_t>((slot.flags & (StreamCacheEntry::kPush | StreamCacheEntry::kSendOnce)) |
                                        StreamCacheEntry::kValid);
      slot.insert_time = hole_time;
      if (enqueue) Enqueue(slot);
      return &slot;
    }
    if (not_before && After((end + max_ahead_) & sequence_mask_, s)) {
      last_success_time_ = now;
      dropped_streak_count_ = 0;
      while (End() != s) {
        StreamCacheEntry hole;
        hole.sequence = End();
        hole.flags = 0;
        hole.insert_time = now;
        entries_.push_back(std::move(hole));
      }
      return Append(now, std::move(entry), enqueue);
    }
    if (max_retransmit_times_ == kUnlimitedRetransmit) return nullptr;
    if (last_success_time_ + 2000000 >= now) {
      if (dropped_streak_count_++ < 128) return nullptr;
    }
    NYT_LOG(2) << static_cast<const void*>(this)
               << " Lost too much, reset cache, last_success_time_: " << last_success_time_ / 1000
               << ", now: " << now / 1000 << ", dropped_streak_count_: " << dropped_streak_count_;
    Reset();
  }
  has_frames_ = true;
  base_sequence_ = s;
  return Append(now, std::move(entry), enqueue);
}

StreamCacheEntry* StreamCache::Append(int64_t now, StreamCacheEntry&& entry, bool enqueue) {
  cached_bytes_ += entry.length;
  entry.sequence &= sequence_mask_;
  entry.resend_count = entry.send_count = entry.loss_count = 0;
  entry.flags = static_cast<uint8_t>((entry.flags & (StreamCacheEntry::kPush | StreamCacheEntry::kSendOnce)) |
                                     StreamCacheEntry::kValid);
  entry.insert_time = now;
  entries_.push_back(std::move(entry));
  StreamCacheEntry& added = entries_.back();
  if (enqueue) Enqueue(added);
  last_success_time_ = now;
  dropped_streak_count_ = 0;
  return &added;
}

void StreamCache::DropExpired(int64_t now) {
  while (!entries_.empty()) {
    StreamCacheEntry& e = entries_.front();
    const bool exhausted = IsExhausted(e);
    const bool expired = IsExpired(e, now);
    const bool acked = (e.flags & StreamCacheEntry::kAcked) != 0;
    const bool hole = (e.flags & StreamCacheEntry::kValid) == 0;
    if (!exhausted && !expired && !acked) break;
    if (!acked && !hole && host_ != nullptr && now >= last_discard_report_time_ + 30000000) {
      last_discard_report_time_ = now;
      host_->OnFrameDiscarded(e.length, exhausted, expired);
    }
    if (!hole) cached_bytes_ -= std::min<uint64_t>(cached_bytes_, e.length);
    entries_.pop_front();
    base_sequence_ = (base_sequence_ + 1) & sequence_mask_;
  }
}

void StreamCache::Reset() {
  last_success_time_ = last_add_time_;
  has_frames_ = false;
  dropped_streak_count_ = 0;
  base_sequence_ = 0;
  cached_bytes_ = 0;
  entries_.clear();
  if (send_queue_) {
    send_queue_->Clear();
    ReportPending();
  }
}

StreamCacheEntry* StreamCache::Lookup(uint32_t sequence) {
  StreamCacheEntry* e = EntryOf(sequence);
  return e != nullptr && (e->flags & StreamCacheEntry::kValid) != 0 ? e : nullptr;
}

bool StreamCache::Ack(uint32_t sequence, int64_t now) {
  StreamCacheEntry* e = Lookup(sequence);
  if (e == nullptr || (e->flags & StreamCacheEntry::kSent) == 0 || (e->flags & StreamCacheEntry::kAcked) != 0) {
    return false;
  }
  e->flags |= StreamCacheEntry::kAcked;
  e->payload.Clear();
  if ((sequence & sequence_mask_) == base_sequence_) DropExpired(now);
  return true;
}

bool StreamCache::MarkLost(uint32_t sequence, int64_t now, bool enqueue) {
  StreamCacheEntry* e = Lookup(sequence);
  if (e == nullptr || (e->flags & (StreamCacheEntry::kAcked | StreamCacheEntry::kQueued)) != 0) return false;
  if (!IsExhausted(*e) && !IsExpired(*e, now)) {
    ++e->resend_count;
    if (enqueue) Enqueue(*e);
    return true;
  }
  if ((sequence & sequence_mask_) == base_sequence_) DropExpired(now);
  return false;
}

void StreamCache::Enqueue(StreamCacheEntry& entry) {
  if (!send_queue_) return;
  send_queue_->Push(entry.sequence, entry.payload.total_length(), entry.resend_count != 0, entry.priority);
  entry.flags |= StreamCacheEntry::kQueued;
  ReportPending();
}

bool StreamCache::EnqueueBySequence(uint32_t sequence) {
  StreamCacheEntry* e = Lookup(sequence);
  if (e == nullptr) return false;
  Enqueue(*e);
  return true;
}

StreamCacheEntry* StreamCache::FrontToSend() {
  for (;;) {
    if (!send_queue_ || send_queue_->IsEmpty() || entries_.empty()) return nullptr;
    const size_t i = PositionOf(send_queue_->Front());
    if (i < entries_.size()) {
      StreamCacheEntry& e = entries_[i];
      if ((e.flags & StreamCacheEntry::kAcked) == 0 && (e.flags & StreamCacheEntry::kValid) != 0) return &e;
      e.flags &= static_cast<uint8_t>(~StreamCacheEntry::kQueued);
    }
    send_queue_->Pop();
    ReportPending();
  }
}

StreamCacheEntry* StreamCache::PopNextToSend() {
  if (!send_queue_ || send_queue_->IsEmpty() || entries_.empty()) return nullptr;
  const size_t i = PositionOf(send_queue_->Front());
  StreamCacheEntry* e = i < entries_.size() ? &entries_[i] : nullptr;
  if (e != nullptr) e->flags &= static_cast<uint8_t>(~StreamCacheEntry::kQueued);
  send_queue_->Pop();
  ReportPending();
  return e;
}

bool StreamCache::MarkSent(uint32_t sequence) {
  StreamCacheEntry* e = Lookup(sequence);
  if (e == nullptr) return false;
  ++e->send_count;
  if ((e->flags & StreamCacheEntry::kSent) != 0) return false;
  e->flags |= StreamCacheEntry::kSent;
  return true;
}

bool StreamCache::CountLoss(uint32_t sequence) {
  StreamCacheEntry* e = Lookup(sequence);
  if (e == nullptr) return false;
  ++e->loss_count;
  return e->loss_count >= e->send_count;
}

bool StreamCache::CanResend(uint32_t sequence) {
  StreamCacheEntry* e = Lookup(sequence);
  return e != nullptr && (e->flags & (StreamCacheEntry::kAcked | StreamCacheEntry::kQueued)) == 0 &&
         !IsExhausted(*e);
}

bool StreamCache::IsFresh(uint32_t sequence, int64_t now, int64_t margin) {
  StreamCacheEntry* e = Lookup(sequence);
  if (e == nullptr) return false;
  if (frame_lifetime_ != kInfiniteTime) {
    const int64_t t = now + std::min(margin, frame_lifetime_ / 2);
    if (t > 0) return e->insert_time + frame_lifetime_ >= t;
  }
  return true;
}

StreamCacheEntry* StreamCache::PickResend(int64_t now, uint32_t max_length) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    StreamCacheEntry& e = entries_[i];
    const uint8_t f = e.flags;
    if ((f & StreamCacheEntry::kValid) == 0 || (f & StreamCacheEntry::kSent) == 0) continue;
    if ((f & (StreamCacheEntry::kAcked | StreamCacheEntry::kPicked)) != 0) continue;
    if (IsExhausted(e) || IsExpired(e, now) || e.length > max_length) continue;
    e.flags |= StreamCacheEntry::kPicked;
    return &e;
  }
  return nullptr;
}

int64_t StreamCache::GetQueueDelay() {
  const int64_t t = clock_->Now();
  if (queue_delay_eval_time_ > 0 && t < queue_delay_eval_time_ + 50000) return queue_delay_;
  queue_delay_eval_time_ = t;
  StreamCacheEntry* e = FrontToSend();
  queue_delay_ = e != nullptr && e->insert_time < t ? t - e->insert_time : 0;
  return queue_delay_;
}

uint32_t StreamCache::AvailableBytes() const {
  const uint64_t budget = max_bytes_ != 0 ? max_bytes_ : kUnlimitedBudget;
  return cached_bytes_ >= budget ? 0 : static_cast<uint32_t>(budget - cached_bytes_);
}

uint32_t StreamCache::WindowRoom() const {
  const uint32_t window = sequence_mask_ / 2;
  return entries_.size() >= window ? 0 : static_cast<uint32_t>(window - entries_.size());
}

void StreamCache::ReportPending() {
  if (host_ == nullptr || !send_queue_) return;
  const int64_t t = clock_->Now();
  const int32_t p = static_cast<int32_t>(send_queue_->PendingBytes());
  const int64_t diff = static_cast<int64_t>(p) - last_reported_pending_;
  if (std::llabs(diff) > report_threshold_ || last_report_time_ + 200000 < t) {
    last_reported_pending_ = p;
    last_report_time_ = t;
    host_->OnPendingBytesChanged(static_cast<int32_t>(diff));
  }
}

}  // namespace zorva::nyt
