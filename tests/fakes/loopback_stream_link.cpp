#include "fakes/loopback_stream_link.h"

#include "nyt/base/safe_deletable.h"

namespace zorva::nyt::testing {

StreamBase* LoopbackStreamSide::Find(uint16_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void LoopbackStreamSide::DeliverFrame(StreamFrame frame) {
  StreamBase* stream = Find(frame.stream_id);
  if (stream == nullptr || stream->reader() == nullptr) {
    ++frames_for_unknown_streams;
    return;
  }
  CallbackGuard guard(*stream);
  stream->reader()->OnStreamFrame(frame);
}

void LoopbackStreamSide::AckFrame(const StreamFrame& frame) {
  StreamBase* stream = Find(frame.stream_id);
  if (stream == nullptr || stream->writer() == nullptr) return;
  CallbackGuard guard(*stream);
  std::vector<StreamFrame> frames;
  frames.push_back(frame);
  if ((stream->state_bits() & StreamBase::kOpenAcked) == 0) stream->OnOpenAcked(frames, link_.platform().now());
  if (stream->writer() != nullptr) stream->writer()->OnFramesAcked(frames, link_.platform().now());
  stream->CheckWritable();
}

void LoopbackStreamSide::LoseFrame(StreamFrame frame) {
  StreamBase* stream = Find(frame.stream_id);
  if (stream == nullptr) return;
  CallbackGuard guard(*stream);
  stream->OnFrameLost(frame);
  stream->CheckWritable();
}

void LoopbackStreamSide::SetRefuseSends(bool refuse) {
  refuse_ = refuse;
  if (!refuse) RunWriteTurns();
}

void LoopbackStreamSide::RunWriteTurns() {
  turn_scheduled_ = false;
  write_blocked_ = false;
  while (!write_blocked_ && !ready_.empty()) {
    const uint16_t id = *ready_.begin();
    ready_.erase(ready_.begin());
    StreamBase* stream = Find(id);
    if (stream == nullptr || stream->writer() == nullptr) continue;
    CallbackGuard guard(*stream);
    stream->writer()->OnCanWrite();
  }
}

int LoopbackStreamSide::SendStreamFrame(const StreamFrame& frame) {
  if (refuse_ || write_blocked_) {
    write_blocked_ = true;
    ++refusals;
    return 2;
  }
  sent.push_back(frame);
  sends.push_back(1);
  link_.Carry(*this, frame);
  return 0;
}

int LoopbackStreamSide::SendStreamFrames(std::vector<StreamFrame>& frames) {
  if (refuse_ || write_blocked_) {
    write_blocked_ = true;
    ++refusals;
    return 2;
  }
  sends.push_back(frames.size());
  for (const StreamFrame& f : frames) {
    sent.push_back(f);
    link_.Carry(*this, f);
  }
  return 0;
}

void LoopbackStreamSide::SendWindowUpdate(uint16_t id, uint64_t offset) {
  window_updates_sent.push_back({id, offset});
  LoopbackStreamSide& peer = link_.peer_of(*this);
  link_.platform().Schedule(link_.platform().now() + 10000, [&peer, id, offset] {
    if (StreamBase* s = peer.Find(id)) s->HandleWindowUpdate(offset);
  });
}

void LoopbackStreamSide::SendOptions(uint16_t id, const OptionsMap& options) {
  options_sent.push_back({id, options});
  LoopbackStreamSide& peer = link_.peer_of(*this);
  link_.platform().Schedule(link_.platform().now() + 10000, [&peer, id, options] {
    if (StreamBase* s = peer.Find(id)) s->ApplyRemoteOptions(options);
  });
}

std::unique_ptr<RepeatingTimer> LoopbackStreamSide::CreateTimer() { return link_.platform().CreateTimer(); }

std::unique_ptr<Alarm> LoopbackStreamSide::CreateAlarm() {
  return offer_alarms ? link_.platform().CreateAlarm(nullptr) : nullptr;
}

void LoopbackStreamSide::MarkReady(uint16_t id, uint64_t, bool) {
  ready_.insert(id);
  if (refuse_ || turn_scheduled_) return;
  turn_scheduled_ = true;
  link_.platform().Schedule(link_.platform().now(), [this] {
    if (!refuse_) RunWriteTurns();
    turn_scheduled_ = false;
  });
}

LoopbackStreamLink::LoopbackStreamLink(sim::SimPlatform& platform, const LoopbackWireOptions& options)
    : platform_(platform), options_(options), random_(options.seed), a_(*this, 0), b_(*this, 1) {}

void LoopbackStreamLink::Carry(LoopbackStreamSide& from, const StreamFrame& frame) {
  const uint64_t index = carried_++;
  WireFate fate = WireFate::kDeliver;
  if (script_) {
    fate = script_(frame, index);
  } else if (Draw() < options_.loss) {
    fate = WireFate::kLose;
  } else if (Draw() < options_.duplicate) {
    fate = WireFate::kDuplicate;
  }
  const int64_t now = platform_.now();
  int64_t delay = options_.delay;
  if (options_.reorder > 0 && Draw() < options_.reorder) delay += options_.reorder_extra;
  LoopbackStreamSide* sender = &from;
  LoopbackStreamSide* receiver = &peer_of(from);
  switch (fate) {
    case WireFate::kDropSilently: ++lost_; return;
    case WireFate::kHold: held_.push_back({sender, frame}); return;
    case WireFate::kLose:
      ++lost_;
      platform_.Schedule(now + 2 * options_.delay + options_.reorder_extra,
                         [sender, frame] { sender->LoseFrame(frame); });
      return;
    case WireFate::kDuplicate:
      platform_.Schedule(now + delay + 1, [receiver, frame] { receiver->DeliverFrame(frame); });
      [[fallthrough]];
    case WireFate::kDeliver:
      platform_.Schedule(now + delay, [receiver, frame] { receiver->DeliverFrame(frame); });
      platform_.Schedule(now + delay + options_.delay, [sender, frame] { sender->AckFrame(frame); });
      return;
  }
}

void LoopbackStreamLink::DeliverHeld(size_t i, bool ack) {
  Held& h = held_.at(i);
  peer_of(*h.from).DeliverFrame(h.frame);
  if (ack) h.from->AckFrame(h.frame);
}

void LoopbackStreamLink::AckHeld(size_t i) { held_.at(i).from->AckFrame(held_.at(i).frame); }

void LoopbackStreamLink::LoseHeld(size_t i) { held_.at(i).from->LoseFrame(held_.at(i).frame); }

}  // namespace zorva::nyt::testing
