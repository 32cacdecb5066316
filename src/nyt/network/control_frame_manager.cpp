/*
 * Numbers outgoing control frames, keeps them in a deque until they are acknowledged, and puts
 * incoming ones back in id order. For sending, least_unacked_ is the id of the deque's front,
 * least_unsent_ the next id to go out for the first time, and next_id_ the next to assign. A lost
 * frame joins pending_, which OnCanWrite empties before it sends new frames. An acknowledgement
 * clears its slot, and the front moves on once the oldest slots are clear. The receiving side
 * counts in 64 bits, so that held frames still sort correctly when the 16-bit ids wrap.
 */
#include "nyt/network/control_frame_manager.h"

#include "nyt/base/logging.h"

namespace zorva::nyt {

// The wrapped difference is read as signed: 2 against 65535 gives 3, so 2 is newer. At a distance
// of exactly 32768 both directions give INT16_MIN, and the larger number wins so that only one of
// the two is newer.
bool ControlFrameManager::IsNewer(uint16_t a, uint16_t b) {
  const int16_t d = static_cast<int16_t>(static_cast<uint16_t>(a - b));
  return d > 0 || (d == INT16_MIN && a > b);
}

bool ControlFrameManager::HasBufferedFrames() const {
  return IsNewer(static_cast<uint16_t>(least_unacked_ + frames_.size()), least_unsent_);
}

// An id outside the deque counts as acknowledged too, so callers must rule out unsent ids
// themselves.
bool ControlFrameManager::IsAcked(uint16_t id) const {
  if (IsNewer(least_unacked_, id)) return true;
  const uint16_t index = static_cast<uint16_t>(id - least_unacked_);
  return index >= frames_.size() || !frames_[index].outstanding;
}

void ControlFrameManager::RemovePending(uint16_t id) {
  auto it = pending_index_.find(id);
  if (it == pending_index_.end()) return;
  pending_.erase(it->second);
  pending_index_.erase(it);
}

bool ControlFrameManager::OnIdAcked(uint16_t id) {
  // A frame never sent cannot be acknowledged.
  if (id == least_unsent_ || IsNewer(id, least_unsent_) || IsAcked(id)) return false;
  Entry& entry = frames_[static_cast<uint16_t>(id - least_unacked_)];
  entry.outstanding = false;
  // Only the content goes; the slot stays, because a frame's index is its id minus least_unacked_.
  // With 5, 6 and 7 buffered, an ack of 6 moves nothing, and a later ack of 5 pops both and makes
  // least_unacked_ 7.
  entry.frame = ControlFrame();
  RemovePending(id);
  while (!frames_.empty() && !frames_.front().outstanding) {
    frames_.pop_front();
    ++least_unacked_;
  }
  return true;
}

void ControlFrameManager::WriteOrBufferControlFrame(ControlFrame frame) {
  if (frame.kind() == ControlFrame::kWindowUpdate) {
    auto it = window_updates_.find(frame.stream_id());
    // Refused when the older update was never sent: then both go out.
    if (it != window_updates_.end()) OnIdAcked(it->second);
    window_updates_[frame.stream_id()] = next_id_;
  }
  frame.set_reserved(next_id_);
  ++next_id_;
  const bool had_buffered = HasBufferedFrames();
  frames_.push_back(Entry{true, std::move(frame)});
  while (frames_.size() > kMaxBufferedFrames) {
    NYT_LOG(2) << "More than " << kMaxBufferedFrames << "buffered control frames, least_unacked: " << least_unacked_
               << ", least_unsent_: " << least_unsent_;
    // A never-sent frame cannot be acknowledged away: the trimming stops and
    // the frames stay.
    if (!OnIdAcked(least_unacked_)) break;
  }
  // With older frames still unsent, the new one waits behind them for OnCanWrite.
  if (!had_buffered) WriteBufferedFrames();
}

void ControlFrameManager::OnFrameSent(const ControlFrame& frame) {
  const uint16_t id = frame.reserved();
  if (IsAcked(id)) {
    NYT_LOG(2) << "Send or retransmit a control frame that already acked";
  } else if (pending_index_.count(id) != 0) {
    RemovePending(id);
  } else if (!IsNewer(id, least_unsent_)) {
    // Senders of new frames take the one at least_unsent_, so a single step keeps the counter on
    // the next unsent frame.
    ++least_unsent_;
  } else {
    NYT_LOG(2) << "Try to send control frames out of order, id: " << id << " least_unsent: " << least_unsent_;
  }
}

void ControlFrameManager::WriteBufferedFrames() {
  while (HasBufferedFrames()) {
    const uint16_t index = static_cast<uint16_t>(least_unsent_ - least_unacked_);
    if (index >= frames_.size() || !frames_[index].outstanding) break;
    const ControlFrame copy = frames_[index].frame;
    if (writer_ == nullptr || !writer_->CanWriteControlFrame()) break;
    // Recorded before the write, so a call back into this object from the writer cannot pick the
    // same frame again. The copy stays valid even if its slot is cleared meanwhile.
    OnFrameSent(copy);
    writer_->WriteControlFrame(copy);
  }
}

// Needs a non-empty pending_. A frame that can be resent stays pending until OnFrameSent; callers
// tell the two outcomes apart by looking the id up in pending_index_ afterwards.
ControlFrame ControlFrameManager::NextRetransmission() {
  const uint16_t id = pending_.front();
  const uint16_t index = static_cast<uint16_t>(id - least_unacked_);
  if (!IsNewer(least_unacked_, id) && index < frames_.size() && frames_[index].outstanding) {
    return frames_[index].frame;
  }
  NYT_LOG(2) << "Try to get next retransmission control frame failed";
  // An entry that cannot be resent leaves the set, so the loop ends.
  RemovePending(id);
  return ControlFrame();
}

void ControlFrameManager::WriteRetransmissions() {
  while (!pending_.empty()) {
    const uint16_t id = pending_.front();
    const ControlFrame frame = NextRetransmission();
    if (pending_index_.count(id) == 0) continue;  // dropped as unsendable
    if (writer_ == nullptr || !writer_->CanWriteControlFrame()) break;
    OnFrameSent(frame);
    writer_->WriteControlFrame(frame);
  }
}

void ControlFrameManager::OnCanWrite() {
  // Losses go first, since the receiver may be holding later frames until these arrive.
  WriteRetransmissions();
  WriteBufferedFrames();
}

ControlFrame ControlFrameManager::NextFrameForPiggybacking() {
  while (!pending_.empty()) {
    const uint16_t id = pending_.front();
    ControlFrame frame = NextRetransmission();
    if (pending_index_.count(id) == 0) continue;  // dropped as unsendable
    OnFrameSent(frame);
    return frame;
  }
  if (HasBufferedFrames()) {
    const uint16_t index = static_cast<uint16_t>(least_unsent_ - least_unacked_);
    if (index < frames_.size() && frames_[index].outstanding) {
      ControlFrame frame = frames_[index].frame;
      OnFrameSent(frame);
      return frame;
    }
  }
  NYT_LOG(2) << "Try to get next control frame for piggybacking failed";
  return ControlFrame();
}

bool ControlFrameManager::OnControlFrameAcked(const ControlFrame& frame) {
  const uint16_t id = frame.reserved();
  if (!OnIdAcked(id)) return false;
  if (frame.kind() == ControlFrame::kWindowUpdate) {
    auto it = window_updates_.find(frame.stream_id());
    // The map may already name a newer update: if 4 was unsent when 5 was queued, both go out, and
    // the ack of 4 must leave the entry for 5.
    if (it != window_updates_.end() && it->second == id) window_updates_.erase(it);
  }
  return true;
}

void ControlFrameManager::OnControlFrameLost(const ControlFrame& frame) {
  const uint16_t id = frame.reserved();
  // A replaced window update counts as acknowledged, so its loss is expected and not logged.
  const bool loud = frame.kind() != ControlFrame::kWindowUpdate;
  if (IsAcked(id)) {
    if (loud) {
      NYT_LOG(2) << "lost a control frame that already acked";
    }
    return;
  }
  if (id == least_unsent_ || IsNewer(id, least_unsent_)) {
    if (loud) {
      NYT_LOG(2) << "frame larger than least unsent";
    }
    return;
  }
  if (pending_index_.count(id) != 0) return;
  pending_.push_back(id);
  pending_index_[id] = std::prev(pending_.end());
}

// ---------------------------------------------------------------------------
// ControlFrameSequencer

void ControlFrameSequencer::Advance() {
  delivered_.set(static_cast<uint16_t>(next_));
  ++next_;
  // The id half the space ahead enters the window of ids still to come.
  delivered_.reset(static_cast<uint16_t>(next_ + 0x7FFF));
}

void ControlFrameSequencer::DeliverHeld(std::vector<ControlFrame>* out) {
  while (!held_.empty() && held_.begin()->first == next_) {
    if (held_.begin()->second) out->push_back(std::move(*held_.begin()->second));
    held_.erase(held_.begin());
    Advance();
  }
}

void ControlFrameSequencer::OnFrame(const ControlFrame& frame, std::vector<ControlFrame>* out) {
  const uint16_t id = frame.reserved();
  // With next_ at 65535, id 1 is 2 ahead and gets the sequence number 65537 below.
  const int16_t ahead = static_cast<int16_t>(static_cast<uint16_t>(id - static_cast<uint16_t>(next_)));
  if (ahead < 0) {
    // Behind: a copy of a frame handed on, or one whose gap was given up.
    if (ahead == INT16_MIN || delivered_.test(id)) return;
    delivered_.set(id);
    out->push_back(frame);
    return;
  }
  if (ahead == 0) {
    out->push_back(frame);
    Advance();
    DeliverHeld(out);
    return;
  }
  const int64_t seq = next_ + ahead;
  if (held_.count(seq) != 0) return;
  if (frame.kind() == ControlFrame::kWindowUpdate) {
    out->push_back(frame);
    // The empty entry lets later frames pass this id and stops a second copy from being handed on.
    held_.emplace(seq, std::nullopt);
  } else {
    held_.emplace(seq, frame);
  }
  if (held_.size() > kMaxHeldFrames) SkipGap(out);
}

void ControlFrameSequencer::SkipGap(std::vector<ControlFrame>* out) {
  if (held_.empty()) return;
  // With next_ at 10 and 13, 14 and 17 held, next_ jumps to 13, then 13 and 14 go out and 15 is
  // the new gap.
  const int64_t target = held_.begin()->first;
  // Skipped ids stay unmarked: they are handed on should they still come.
  while (next_ < target) {
    ++next_;
    delivered_.reset(static_cast<uint16_t>(next_ + 0x7FFF));
  }
  DeliverHeld(out);
}

}  // namespace zorva::nyt
