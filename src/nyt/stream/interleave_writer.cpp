#include "nyt/stream/interleave_writer.h"

#include <algorithm>
#include <cstdlib>

#include "nyt/base/logging.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/flow_controller.h"

namespace zorva::nyt {

InterleaveStreamWriter::InterleaveStreamWriter(const StreamWriterContext& c)
    : stream_id_(c.stream_id),
      owner_(c.owner),
      flow_controller_(c.flow_controller),
      clock_(c.clock),
      observer_(c.observer),
      visitor_(c.visitor),
      frame_tag_(c.frame_tag),
      cache_(c.clock, c.sequence_mask, this, c.parameter) {
  template_.stream_id = stream_id_;
  if (owner_ != nullptr) timer_ = owner_->CreateTimer();
  simple_ = std::make_unique<SimpleStreamWriter>(c, &cache_);
}

InterleaveStreamWriter::~InterleaveStreamWriter() {
  timer_.reset();
  simple_.reset();
  window_.clear();
}

int64_t InterleaveStreamWriter::Now() const { return clock_->Now(); }

bool InterleaveStreamWriter::timer_running() const { return timer_ && !timer_->IsStopped(); }

bool InterleaveStreamWriter::IsBlocked(const StreamCacheEntry& entry) const {
  if (entry.resend_count != 0 || flow_controller_ == nullptr) return false;
  return flow_controller_->IsBlocked(entry.length);
}

uint8_t InterleaveStreamWriter::WindowPriority() const {
  uint8_t priority = 255;
  for (const Entry& e : window_) {
    if (!e.done) priority = std::min(priority, e.priority);
  }
  return priority;
}

void InterleaveStreamWriter::MarkDone(Entry& entry) {
  if (entry.done) return;
  entry.done = true;
  undone_bytes_ -= std::min<uint64_t>(undone_bytes_, entry.frame.GetLength());
}

void InterleaveStreamWriter::Retire(size_t n) {
  for (size_t i = 0; i < n && !window_.empty(); ++i) {
    MarkDone(window_.front());
    window_.pop_front();
  }
}

void InterleaveStreamWriter::EmptyWindow() { Retire(window_.size()); }

InterleaveStreamWriter::Entry* InterleaveStreamWriter::FindInWindow(uint32_t sequence) {
  for (Entry& e : window_) {
    if (e.sequence == sequence) return &e;
  }
  return nullptr;
}

bool InterleaveStreamWriter::Fill(uint8_t* priority) {
  if (k_ == 1) flush_ = true;
  if (undone_bytes_ == 0) {
    ready_ = flush_ = false;
    while (!window_.empty() && window_.size() >= k_) Retire(static_cast<size_t>(k_ - r_));
  }
  if (ready_ && window_.size() >= k_) {
    if (priority != nullptr) *priority = WindowPriority();
    return true;
  }
  in_fill_ = true;
  bool added = false;
  while (!flush_ && window_.size() < k_) {
    StreamCacheEntry* e = cache_.FrontToSend();
    if (e == nullptr) break;
    if (IsBlocked(*e)) {
      NYT_LOG(0) << "frame#" << e->sequence << " is blocked by flow control";
      break;
    }
    if (e->resend_count == 0 && flow_controller_ != nullptr) flow_controller_->AddBytesSent(e->length);
    Entry entry;
    entry.sequence = e->sequence;
    entry.retransmission = e->resend_count != 0;
    entry.priority = e->priority;
    entry.frame.stream_id = stream_id_;
    entry.frame.flags = (e->flags & StreamCacheEntry::kPush) != 0 ? StreamFrame::kPush : 0;
    entry.frame.payload = e->payload;
    entry.frame.payload_tag = e->tag;
    entry.frame.sequence = e->sequence;
    entry.frame.frame_tag = frame_tag_;
    if (entry.retransmission) entry.frame.sending_attribute |= StreamFrame::kAttributeRetransmission;
    undone_bytes_ += entry.frame.GetLength();
    const bool push = (entry.frame.flags & StreamFrame::kPush) != 0;
    window_.push_back(std::move(entry));
    added = true;
    cache_.PopNextToSend();
    if (push) break;
  }
  in_fill_ = false;
  const bool newest_push = !window_.empty() && (window_.back().frame.flags & StreamFrame::kPush) != 0;
  if (window_.size() >= k_ || newest_push || (added && window_.size() <= r_) || flush_) ready_ = true;
  if (ready_ && priority != nullptr) *priority = WindowPriority();
  return ready_;
}

bool InterleaveStreamWriter::HasFrameToWrite(uint8_t* priority) {
  if (simple_) return simple_->HasFrameToWrite(priority);
  if (Interleaving()) return Fill(priority);
  StreamCacheEntry* e = cache_.FrontToSend();
  if (e == nullptr || IsBlocked(*e)) return false;
  if (priority != nullptr) *priority = e->priority;
  return true;
}

uint32_t InterleaveStreamWriter::OnCanWrite() {
  if (simple_) return simple_->OnCanWrite();
  can_write_ = true;
  return WriteOneFrame();
}

uint32_t InterleaveStreamWriter::SendSingle(StreamCacheEntry* e, bool queued) {
  if (IsBlocked(*e)) {
    NYT_LOG(0) << "frame#" << e->sequence << " is blocked by flow control";
    return 0;
  }
  template_.flags = (e->flags & StreamCacheEntry::kPush) != 0 ? StreamFrame::kPush : 0;
  template_.payload = e->payload;
  template_.payload_tag = e->tag;
  template_.sequence = e->sequence;
  template_.frame_tag = frame_tag_;
  const bool sent_before = (e->flags & StreamCacheEntry::kSent) != 0;
  template_.sending_attribute = sent_before ? StreamFrame::kAttributeRetransmission : 0;
  const uint32_t sequence = e->sequence;
  if (owner_->SendStreamFrame(template_) != 0) {
    template_.payload.Clear();
    can_write_ = false;
    owner_->MarkReady(stream_id_, 0, false);
    NYT_LOG(0) << "frame#" << sequence << " is pending in session";
    return 0;
  }
  const int64_t now = Now();
  const uint32_t length = template_.GetLength();
  const uint32_t entry_length = e->length;
  const bool retransmission = e->resend_count != 0;
  if (queued) cache_.PopNextToSend();
  const bool first = cache_.MarkSent(sequence);
  if (first) {
    if (visitor_ != nullptr) visitor_->OnFrameSent(sequence, template_, now);
    if (flow_controller_ != nullptr) flow_controller_->AddBytesSent(entry_length);
  }
  if (observer_ != nullptr) observer_->OnFrameWritten(length, first, retransmission);
  template_.payload.Clear();
  return length;
}

uint32_t InterleaveStreamWriter::WriteOneFrame() {
  if (simple_) return simple_->WriteOneFrame();
  if (!can_write_ || owner_ == nullptr || !HasFrameToWrite(nullptr)) return 0;
  uint32_t result = 0;
  if (Interleaving()) {
    std::vector<StreamFrame> frames;
    for (const Entry& e : window_) {
      if (!e.done) frames.push_back(e.frame);
    }
    if (owner_->SendStreamFrames(frames) != 0) {
      can_write_ = false;
      owner_->MarkReady(stream_id_, 0, false);
      return 0;
    }
    const uint64_t undone_before = undone_bytes_;
    result = static_cast<uint32_t>(std::min<uint64_t>(undone_before, UINT32_MAX));
    const int64_t now = Now();
    for (const Entry& e : window_) {
      if (e.done) continue;
      const uint32_t length = e.frame.GetLength();
      const bool first = cache_.MarkSent(e.sequence);
      if (first && visitor_ != nullptr) visitor_->OnFrameSent(e.sequence, e.frame, now);
      if (observer_ != nullptr) observer_->OnFrameWritten(length, first, e.retransmission);
    }
    const bool newest_push = !window_.empty() && (window_.back().frame.flags & StreamFrame::kPush) != 0;
    if (newest_push || flush_) {
      EmptyWindow();
      flush_ = false;
    } else if (window_.size() >= k_) {
      Retire(static_cast<size_t>(k_ - r_));
    }
    if (undone_bytes_ != undone_before) ReportPending();
    ready_ = false;
  } else {
    StreamCacheEntry* e = cache_.FrontToSend();
    if (e == nullptr) return 0;
    result = SendSingle(e, true);
    if (result == 0) return 0;
  }
  if (owner_ != nullptr && HasFrameToWrite(nullptr)) owner_->MarkReady(stream_id_, result, false);
  return result;
}

uint64_t InterleaveStreamWriter::WriteFrame(StreamCacheEntry&& entry) {
  if (owner_ == nullptr) return MakeWriteResult(WriteResult::kBrokenPipe);
  if (simple_) return simple_->WriteFrame(std::move(entry));
  const int64_t now = Now();
  const bool at_once = can_write_ && cache_.send_queue_empty() && k_ == 1 && undone_bytes_ == 0;
  StreamCacheEntry* added = cache_.Add(now, std::move(entry), false);
  if (added == nullptr) return MakeWriteResult(WriteResult::kNoBuffer);
  const uint32_t length = added->length;
  if (!at_once) {
    last_queued_time_ = now;
    cache_.Enqueue(*added);
    WriteOneFrame();
  } else if (SendSingle(added, false) == 0) {
    cache_.Enqueue(*added);
  }
  return MakeWriteResult(WriteResult::kOk, length);
}

bool InterleaveStreamWriter::Retransmit(uint32_t sequence, int64_t now) {
  if (simple_) return simple_->Retransmit(sequence, now);
  const bool queued = cache_.MarkLost(sequence, now, true);
  if (queued) WriteOneFrame();
  return queued;
}

void InterleaveStreamWriter::OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) {
  if (simple_) {
    can_write_ = simple_->can_write();
    simple_.reset();
    while (WriteOneFrame() != 0) {
    }
  }
  std::vector<StreamFrame> acked;
  for (StreamFrame& f : frames) {
    if (f.payload.empty() || !f.sequence) continue;
    if (Entry* e = FindInWindow(*f.sequence)) MarkDone(*e);
    if (cache_.Ack(*f.sequence, now)) {
      f.payload.Clear();
      acked.push_back(std::move(f));
    }
  }
  if (visitor_ != nullptr) visitor_->OnFramesAcked(acked, now);
}

void InterleaveStreamWriter::OnFrameLost(StreamFrame& frame) {
  if (simple_) {
    simple_->OnFrameLost(frame);
    return;
  }
  if (!frame.sequence) return;
  const uint32_t sequence = *frame.sequence;
  // The window repeats its own frames.
  if (cache_.Lookup(sequence) == nullptr || FindInWindow(sequence) != nullptr || !cache_.CanResend(sequence)) return;
  if (visitor_ == nullptr || visitor_->ShouldRetransmit(sequence, frame)) Retransmit(sequence, Now());
}

void InterleaveStreamWriter::OnWindowUpdate(uint64_t offset) {
  if (simple_) {
    simple_->OnWindowUpdate(offset);
    return;
  }
  if (ApplyStreamWindowUpdate(flow_controller_, offset)) {
    while (WriteOneFrame() != 0) {
    }
  }
}

void InterleaveStreamWriter::DiscardCachedFrames() {
  ready_ = flush_ = false;
  EmptyWindow();
  cache_.Reset();
  ReportPending();
}

void InterleaveStreamWriter::OnTimer(int64_t now) {
  if (k_ == 1 && undone_bytes_ == 0 && timer_) timer_->Stop();
  if (simple_ || undone_bytes_ == 0 || flush_) return;
  if (last_queued_time_ != 0 && now - last_queued_time_ > window_timeout_) {
    flush_ = true;
    WriteOneFrame();
  }
}

void InterleaveStreamWriter::SetObserver(StreamObserver* observer) {
  observer_ = observer;
  if (simple_) simple_->SetObserver(observer);
}

void InterleaveStreamWriter::SetOwner(StreamOwner* owner) {
  owner_ = owner;
  if (simple_) simple_->SetOwner(owner);
  if (owner_ == nullptr) timer_.reset();
}

bool InterleaveStreamWriter::ApplyParameters(uint16_t k, uint16_t r, bool* changed) {
  // r >= k would repeat without end: refused, the old parameters stay.
  if (k == 0 || r >= k || k > 255) return false;
  *changed = k != k_ || r != r_;
  k_ = static_cast<uint8_t>(k);
  r_ = static_cast<uint8_t>(r);
  ratio_ = static_cast<double>(k_) / static_cast<double>(k_ - r_);
  if (*changed) ready_ = false;
  if (!(k_ == 1 && undone_bytes_ == 0) && timer_ && timer_->IsStopped()) {
    timer_->Start(10, [this] { OnTimer(Now()); });
  }
  return true;
}

bool InterleaveStreamWriter::SetFecParameters(const FecParameters& p) {
  if (!p.has_fec) return false;
  if (has_limit_ && (p.num_unique > limit_k_ || p.num_redundancy > limit_r_)) return false;
  bool result = false;
  bool changed = false;
  if (p.num_unique <= 255 && p.num_redundancy <= 255) result = ApplyParameters(p.num_unique, p.num_redundancy, &changed);
  if (p.has_block_time) {
    window_timeout_ = p.block_time;
    result = true;
  }
  return result;
}

bool InterleaveStreamWriter::GetFecParameters(FecParameters* out) const {
  out->has_fec = true;
  out->num_unique = k_;
  out->num_redundancy = r_;
  out->adaptive = false;
  out->has_block_time = true;
  out->block_time = window_timeout_;
  return true;
}

bool InterleaveStreamWriter::SetFecParametersEx(const FecParametersEx& p) {
  if (p.num_unique > 255 || p.num_redundancy >= 256) return false;
  if (p.num_unique == 0 && p.num_redundancy == 0) {
    has_limit_ = false;
    return true;
  }
  if (p.num_unique < k_ || p.num_redundancy < r_) {
    bool changed = false;
    if (!ApplyParameters(std::min<uint16_t>(k_, p.num_unique), std::min<uint16_t>(r_, p.num_redundancy), &changed) ||
        !changed) {
      return false;
    }
  }
  has_limit_ = true;
  limit_k_ = p.num_unique;
  limit_r_ = p.num_redundancy;
  NYT_LOG(0) << "Stream:" << stream_id_ << " set FecParametersEx: " << p.num_unique << ", " << p.num_redundancy;
  return true;
}

bool InterleaveStreamWriter::GetFecParametersEx(FecParametersEx* out) const {
  if (!has_limit_) return false;
  out->num_unique = limit_k_;
  out->num_redundancy = limit_r_;
  return true;
}

void InterleaveStreamWriter::SetPendingReportThreshold(uint32_t threshold) {
  cache_.set_report_threshold(threshold);
  report_threshold_ = std::min<uint32_t>(threshold, 2000000000);
}

bool InterleaveStreamWriter::PickResendFrame(StreamFrame* out, int64_t now, uint32_t max_length) {
  return PickCachedResendFrame(cache_, out, now, max_length);
}

uint64_t InterleaveStreamWriter::PendingValue() const {
  return static_cast<uint64_t>(static_cast<double>(undone_bytes_ + cache_.queued_bytes()) * ratio_);
}

void InterleaveStreamWriter::ReportPending() {
  const int64_t value = static_cast<int64_t>(PendingValue());
  if (std::llabs(value - last_reported_pending_) > report_threshold_) {
    const int64_t delta = value - last_reported_pending_;
    last_reported_pending_ = value;
    if (visitor_ != nullptr) visitor_->AddPendingBytes(delta);
  }
}

void InterleaveStreamWriter::OnPendingBytesChanged(int32_t) {
  if (!in_fill_) ReportPending();
}

void InterleaveStreamWriter::OnFrameDiscarded(uint32_t length, bool exhausted, bool expired) {
  if (visitor_ != nullptr) visitor_->OnCachedFrameDiscarded(length, exhausted, expired);
}

}  // namespace zorva::nyt
