/*
 * Moves outgoing stream frames from the application to the session and incoming ones to the
 * stream. Both writers build each frame in the one member template_, hand it to the owner's
 * SendStreamFrame, and count a nonzero answer as a refusal that clears can_write_ until
 * OnCanWrite. The simple writer draws its data from a StreamCache, the bypass writer from two
 * queues of its own, and retransmissions go through the same WriteOneFrame as new data. While
 * handshake_ exists, a write may add the meta and options or send them alone; the first
 * acknowledged frame that carried them destroys it and lets queued data run. The readers do little
 * more than check a frame and pass it on under a guard.
 */
#include "nyt/stream/stream_writers.h"

#include <algorithm>
#include <cmath>

#include "nyt/base/logging.h"
#include "nyt/base/safe_deletable.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/flow_controller.h"
#include "nyt/stream/stream_base.h"
#include "nyt/stream/stream_serializer.h"

namespace zorva::nyt {

namespace {
// These bits are cleared together with the blocks, so that the flags never announce meta or
// options that the frame no longer has.
constexpr uint16_t kWriterHandshakeFlags = StreamFrame::kHasOptions | StreamFrame::kHasMeta | StreamFrame::kMeta16;

// One block is enough, because a stream may have only meta or only options.
bool WriterCarriesHandshake(const StreamFrame& frame) {
  return frame.meta != nullptr || frame.options != nullptr;
}
}  // namespace

void StripStreamHandshake(StreamFrame& frame) {
  frame.meta.reset();
  frame.options.reset();
  frame.flags &= static_cast<uint16_t>(~kWriterHandshakeFlags);
}

// ---- StreamHandshake ----

StreamHandshake::StreamHandshake(StreamOwner* owner, uint16_t stream_id, SharedBytes meta, SharedBytes options)
    : owner_(owner) {
  frame_.stream_id = stream_id;
  // Null and empty are treated alike: neither the block nor its flag is set.
  if (options != nullptr && !options->empty()) {
    frame_.options = std::move(options);
    frame_.flags |= StreamFrame::kHasOptions;
  }
  if (meta != nullptr && !meta->empty()) {
    frame_.flags |= StreamFrame::kHasMeta;
    // A meta of 255 bytes goes without this flag, one of 256 bytes with it.
    if (meta->size() >= 256) frame_.flags |= StreamFrame::kMeta16;
    frame_.meta = std::move(meta);
  }
  // Taken last, when both blocks and their flags are in frame_. Fits adds it to a payload's
  // length: with an overhead of 40 and a limit of 1000, a payload of 960 still fits and one of 961
  // does not.
  overhead_ = frame_.HeaderSize() - 6;
}

bool StreamHandshake::Fits(uint32_t payload) const {
  // The sum is made in 64 bits, since a large 32-bit payload length plus the overhead could wrap
  // round to a small number and seem to fit. Without an owner there is no limit to compare with,
  // so nothing fits.
  return owner_ != nullptr && static_cast<uint64_t>(payload) + overhead_ <= owner_->GetMaxStreamPayload();
}

// Not a pure query: a call with a pending payload counts one more frame since the last handshake,
// so it belongs to a real write attempt. Callers that only want to know pass null. A frame with
// room takes the handshake whatever the limits below say; those govern only handshakes that would
// travel without data.
bool StreamHandshake::IsDue(const uint32_t* pending_payload, int64_t now) {
  if (pending_payload != nullptr) {
    ++frames_since_last_;
    if (Fits(*pending_payload)) return true;
  }
  if (owner_ == nullptr) return false;
  // Frames too big to share with the handshake cannot hold it back for ever. Counts 1 to 19 do not
  // force it, the 20th does, even when kMaxInFlight handshakes are already out.
  if (frames_since_last_ > kFramesBetweenHandshakes) return true;
  if (in_flight_ >= kMaxInFlight) return false;
  // Zero means that none was sent yet, or that OnLost saw the last one in flight go; either way
  // there is nothing to wait for.
  if (last_time_ == 0) return true;
  // Half the smoothed round trip, but at least 1000: a value of 30000 gives a wait of 15000, a
  // value of 1200 gives 1000 instead of 600.
  return now - last_time_ >= std::max<int64_t>(owner_->GetSmoothedRtt() / 2, 1000);
}

void StreamHandshake::Build(StreamFrame& out, const BufferChain* payload, std::optional<uint32_t> sequence,
                            bool push, bool retransmission, bool* fits) {
  out.stream_id = frame_.stream_id;
  out.flags = frame_.flags;
  // Carries later compares these two members of a lost frame with those of frame_, so they are
  // passed on unchanged.
  out.meta = frame_.meta;
  out.options = frame_.options;
  // The caller reuses `out`, so what an earlier frame left there must go before the early return
  // below, or a frame with the handshake alone would carry old data.
  out.payload.Clear();
  out.sequence.reset();
  out.sending_attribute &= static_cast<uint8_t>(~StreamFrame::kAttributeRetransmission);
  *fits = payload != nullptr && Fits(payload->total_length());
  // The handshake goes alone. The caller must then leave the pending frame queued and do no
  // bookkeeping for it.
  if (!*fits) return;
  out.payload = *payload;
  out.sequence = sequence;
  if (push) out.flags |= StreamFrame::kPush;
  if (retransmission) out.sending_attribute |= StreamFrame::kAttributeRetransmission;
}

void StreamHandshake::OnSent(int64_t now) {
  ++in_flight_;
  frames_since_last_ = 0;
  last_time_ = now;
}

// A loss frees one of the kMaxInFlight places. Once none is in flight, the zeroed time makes IsDue
// answer true at once: with two out, the second loss allows a new handshake without the round-trip
// wait.
bool StreamHandshake::OnLost(const StreamFrame& frame) {
  if (!WriterCarriesHandshake(frame) || !Carries(frame)) return false;
  if (in_flight_ > 0) --in_flight_;
  if (in_flight_ == 0) last_time_ = 0;
  return true;
}

// ---- StreamWriterBase ----

StreamWriterBase::StreamWriterBase(const StreamWriterContext& c)
    : stream_id_(c.stream_id),
      priority_(c.priority),
      owner_(c.owner),
      flow_controller_(c.flow_controller),
      clock_(c.clock),
      observer_(c.observer),
      visitor_(c.visitor),
      frame_tag_(c.frame_tag),
      handshake_(std::make_unique<StreamHandshake>(c.owner, c.stream_id, c.meta, c.options)) {
  ResetTemplate();
}

int64_t StreamWriterBase::Now() const { return clock_->Now(); }

void StreamWriterBase::ResetTemplate() {
  template_.Clear();
  // The id is written again after each Clear, because FillTemplate does not set it and relies on
  // finding it here.
  template_.stream_id = stream_id_;
}

// Destroying handshake_ is what ends the opening phase: from then on WriteFrame may send straight
// away instead of queueing first. Later acknowledgements find it null and return false, so
// completion is reported once.
bool StreamWriterBase::CompleteHandshakeIfAcked(const std::vector<StreamFrame>& frames) {
  if (!handshake_) return false;
  for (const StreamFrame& f : frames) {
    if (WriterCarriesHandshake(f)) {
      handshake_.reset();
      ResetTemplate();
      return true;
    }
  }
  return false;
}

// ---- SimpleStreamWriter ----

SimpleStreamWriter::SimpleStreamWriter(const StreamWriterContext& context) : StreamWriterBase(context) {
  // The cache gets this writer as its visitor, so changes in pending bytes and discarded frames
  // come back through the StreamCacheVisitor methods of the base class.
  owned_cache_ = arena_.New<StreamCache>(context.clock, context.sequence_mask, this, context.parameter);
  cache_ = owned_cache_.get();
}

// owned_cache_ stays empty here and only cache_ is set. All other methods therefore go through
// cache_, never through owned_cache_.
SimpleStreamWriter::SimpleStreamWriter(const StreamWriterContext& context, StreamCache* lent_cache)
    : StreamWriterBase(context), cache_(lent_cache) {}

// A resend is never blocked, since its bytes were charged to the window when it first went out.
// Without a flow controller nothing is blocked.
bool SimpleStreamWriter::IsBlocked(const StreamCacheEntry& entry) const {
  if (entry.resend_count != 0 || flow_controller_ == nullptr) return false;
  return flow_controller_->IsBlocked(entry.length);
}

// Must agree with WriteOneFrame, which uses it to decide whether to ask the session for another
// turn. Until Flush or the first frame accepted by the cache, the hold keeps even the handshake
// back. A blocked front frame also answers false when a handshake is due, as WriteOneFrame stops
// there too. `priority` is written only when the answer is true.
bool SimpleStreamWriter::HasFrameToWrite(uint8_t* priority) {
  if (hold_ && !ever_held_) return false;
  if (StreamCacheEntry* front = cache_->FrontToSend()) {
    if (IsBlocked(*front)) return false;
    if (priority != nullptr) *priority = front->priority;
    return true;
  }
  if (handshake_ && handshake_->IsDue(nullptr, Now())) {
    if (priority != nullptr) *priority = priority_;
    return true;
  }
  return false;
}

void SimpleStreamWriter::FillTemplate(const StreamCacheEntry& entry) {
  // Assigned rather than or-ed, so flags of the previous frame do not survive; push is the only
  // entry flag passed on.
  template_.flags = (entry.flags & StreamCacheEntry::kPush) != 0 ? StreamFrame::kPush : 0;
  template_.payload = entry.payload;
  template_.payload_tag = entry.tag;
  template_.sequence = entry.sequence;
  if (entry.resend_count != 0) {
    template_.sending_attribute |= StreamFrame::kAttributeRetransmission;
  } else {
    // The bit has to be cleared explicitly, because the template may still have it from a
    // retransmission.
    template_.sending_attribute &= static_cast<uint8_t>(~StreamFrame::kAttributeRetransmission);
  }
}

void SimpleStreamWriter::OnTemplateSent(StreamCacheEntry* entry, int64_t now, uint32_t length) {
  if (first_write_time_ == 0) first_write_time_ = now;
  // A handshake without data sets the first write time but has no cache entry to mark and no bytes
  // to charge.
  if (entry == nullptr || template_.payload.empty()) return;
  // Everything needed from the entry is copied before MarkSent and the callbacks run; after them
  // the entry is not read again.
  const uint32_t sequence = entry->sequence;
  const uint32_t entry_length = entry->length;
  const bool retransmission = entry->resend_count != 0;
  const bool first = cache_->MarkSent(sequence);
  if (first) {
    if (visitor_ != nullptr) visitor_->OnFrameSent(sequence, template_, now);
    // Charged on the first send only: a frame of 1000 bytes sent three times uses 1000 bytes of
    // the window, which is why IsBlocked lets resends pass.
    if (flow_controller_ != nullptr) flow_controller_->AddBytesSent(entry_length);
  }
  if (observer_ != nullptr) observer_->OnFrameWritten(length, first, retransmission);
}

// Returns the length of the frame the session took, or 0 when nothing went out; WriteUntilDone
// loops on that. At most one frame is sent per call, and if more is waiting MarkReady asks for
// another turn.
uint32_t SimpleStreamWriter::WriteOneFrame() {
  if (!can_write_ || owner_ == nullptr) return 0;
  if (hold_ && !ever_held_) return 0;
  StreamCacheEntry* entry = cache_->FrontToSend();
  if (entry != nullptr && IsBlocked(*entry)) {
    NYT_LOG(0) << "frame#" << entry->sequence << " is blocked by flow control";
    return 0;
  }
  const int64_t now = Now();
  bool carried_data = true;
  const uint32_t pending = entry != nullptr ? entry->payload.total_length() : 0;
  if (handshake_ && handshake_->IsDue(entry != nullptr ? &pending : nullptr, now)) {
    handshake_->Build(template_, entry != nullptr ? &entry->payload : nullptr,
                      entry != nullptr ? std::optional<uint32_t>(entry->sequence) : std::nullopt,
                      entry != nullptr && (entry->flags & StreamCacheEntry::kPush) != 0,
                      entry != nullptr && entry->resend_count != 0, &carried_data);
    // Build does not receive the tag, so it is added here once the data is known to be aboard.
    if (carried_data && entry != nullptr) template_.payload_tag = entry->tag;
  } else if (entry == nullptr) {
    NYT_LOG(0) << "no frame to write";
    return 0;
  } else {
    FillTemplate(*entry);
  }
  // The data did not fit beside the handshake. Dropping the pointer skips the sent bookkeeping and
  // the pop, so the entry stays at the front for the next write.
  if (!carried_data) entry = nullptr;
  template_.frame_tag = frame_tag_;
  if (entry != nullptr && entry->repeat != 0) template_.repeat = entry->repeat;
  const uint32_t sequence = entry != nullptr ? entry->sequence : 0;

  if (owner_->SendStreamFrame(template_) != 0) {
    // Later writes return 0 until OnCanWrite. The entry was not popped, so it is still first in
    // the queue and nothing is lost.
    can_write_ = false;
    template_.payload.Clear();
    owner_->MarkReady(stream_id_, 0, false);
    if (entry != nullptr) {
      NYT_LOG(0) << "frame#" << sequence << " is pending in session";
    }
    return 0;
  }
  const uint32_t length = template_.GetLength();
  // Noted before the callbacks and before the template is emptied, as the choice below depends on
  // what was really sent.
  const bool handshake_frame = WriterCarriesHandshake(template_);
  OnTemplateSent(entry, now, length);
  if (handshake_frame && handshake_) {
    handshake_->OnSent(now);
    // A full reset, so that the next plain frame does not inherit the meta and options.
    ResetTemplate();
  } else {
    template_.payload.Clear();
    // `repeat` is copied only when an entry has a nonzero one, so it must return to zero here or
    // the next frame would inherit it.
    template_.repeat = 0;
  }
  // Popped only now that the session has the frame.
  if (entry != nullptr) cache_->PopNextToSend();
  if (owner_ != nullptr && HasFrameToWrite(nullptr)) owner_->MarkReady(stream_id_, length, false);
  return length;
}

// kOk means that the cache accepted the frame, not that it was sent; a refusal by the session is
// still kOk, because the frame waits in the queue. Only a missing owner or a cache that does not
// take the frame gives an error.
uint64_t SimpleStreamWriter::WriteFrame(StreamCacheEntry&& entry) {
  if (owner_ == nullptr) return MakeWriteResult(WriteResult::kBrokenPipe);
  const int64_t now = Now();
  // The short way needs an empty send queue, or this frame would overtake earlier ones. It is also
  // closed while the handshake runs, since only WriteOneFrame can attach it. Evaluated before the
  // entry is moved from.
  const bool straight = can_write_ && !handshake_ && cache_->send_queue_empty() && !IsBlocked(entry);
  StreamCacheEntry* added = cache_->Add(now, std::move(entry), !straight);
  if (added == nullptr) return MakeWriteResult(WriteResult::kNoBuffer);
  // Has to precede WriteOneFrame, which would otherwise hold back the stream's first frame.
  ever_held_ = true;
  const uint32_t length = added->length;
  if (!straight) {
    WriteOneFrame();
    return MakeWriteResult(WriteResult::kOk, length);
  }
  FillTemplate(*added);
  template_.frame_tag = frame_tag_;
  if (added->repeat != 0) template_.repeat = added->repeat;
  if (owner_->SendStreamFrame(template_) != 0) {
    template_.payload.Clear();
    template_.repeat = 0;
    // On the short way Add was told not to queue the frame, so after a refusal it has to be queued
    // here.
    cache_->Enqueue(*added);
    can_write_ = false;
    owner_->MarkReady(stream_id_, 0, false);
    return MakeWriteResult(WriteResult::kOk, length);
  }
  OnTemplateSent(added, now, template_.GetLength());
  template_.payload.Clear();
  template_.repeat = 0;
  return MakeWriteResult(WriteResult::kOk, length);
}

// The result tells whether MarkLost queued the frame, not whether it was written. The write sends
// whatever is at the front of the queue, which may be another frame.
bool SimpleStreamWriter::Retransmit(uint32_t sequence, int64_t now) {
  const bool queued = cache_->MarkLost(sequence, now, true);
  WriteOneFrame();
  return queued;
}

void SimpleStreamWriter::OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) {
  // Looked at before the loop below, which moves frames out of the list.
  if (CompleteHandshakeIfAcked(frames)) WriteUntilDone();
  // Taken out while in use: a nested acknowledgement starts a list of its own.
  std::vector<StreamFrame> acked = std::move(acked_scratch_);
  acked.clear();
  for (StreamFrame& f : frames) {
    if (f.payload.empty() || !f.sequence) continue;
    // Only frames for which Ack returns true reach the visitor; their payload is released first,
    // so the visitor sees the frame without its data.
    if (cache_->Ack(*f.sequence, now)) {
      f.payload.Clear();
      acked.push_back(std::move(f));
    }
  }
  if (visitor_ != nullptr) visitor_->OnFramesAcked(acked, now);
  acked.clear();
  acked_scratch_ = std::move(acked);
}

void SimpleStreamWriter::OnFrameLost(StreamFrame& frame) {
  // Done first and for every lost frame, so the handshake's count stays right also when the
  // frame's data is resent below.
  const bool handshake_lost = handshake_ && handshake_->OnLost(frame);
  if (frame.sequence && !frame.payload.empty() && cache_->CanResend(*frame.sequence)) {
    if (visitor_ == nullptr || visitor_->ShouldRetransmit(*frame.sequence, frame)) {
      Retransmit(*frame.sequence, Now());
    }
    return;
  }
  if (handshake_lost) WriteOneFrame();
}

// The old size is read first only for the log. True means that the window grew, the one case in
// which a blocked writer has reason to try again.
bool ApplyStreamWindowUpdate(FlowController* flow_controller, uint64_t offset) {
  if (flow_controller == nullptr) return false;
  const uint32_t old_size = flow_controller->SendWindowSize();
  const bool grew = flow_controller->UpdateSendWindowOffset(offset);
  NYT_LOG(0) << "flow control updated to offset: " << offset << ", window size: " << old_size << " ==> "
             << flow_controller->SendWindowSize();
  return grew;
}

// Fills in flags, payload and sequence only; the stream id and the other fields stay as the caller
// set them. When there is nothing to pick, `out` is untouched.
bool PickCachedResendFrame(StreamCache& cache, StreamFrame* out, int64_t now, uint32_t max_length) {
  StreamCacheEntry* e = cache.PickResend(now, max_length);
  if (e == nullptr) return false;
  out->flags = (e->flags & StreamCacheEntry::kPush) != 0 ? StreamFrame::kPush : 0;
  out->payload = e->payload;
  out->sequence = e->sequence;
  return true;
}

void SimpleStreamWriter::OnWindowUpdate(uint64_t offset) {
  if (ApplyStreamWindowUpdate(flow_controller_, offset)) WriteUntilDone();
}

void SimpleStreamWriter::OnTimer(int64_t now) {
  // Zero means no check was made yet, so the first call always runs. With the default interval, a
  // check at 1000000 is followed by the next at 1500000 or later.
  if (last_expiry_check_ != 0 && now < last_expiry_check_ + expiry_interval_) return;
  last_expiry_check_ = now;
  cache_->DropExpired(now);
}

void SimpleStreamWriter::SetFrameLifetime(int64_t lifetime) {
  cache_->set_frame_lifetime(lifetime);
  // A negative lifetime reaches the cache but leaves the check interval as it was.
  if (lifetime < 0) return;
  const int64_t half = lifetime == kInfiniteTime ? kInfiniteTime / 2 : std::llround(static_cast<double>(lifetime) * 0.5);
  // Checks come at half the lifetime, within bounds: 600000 gives 300000, 100000 gives 100000
  // instead of 50000, and 5000000 gives 1000000.
  expiry_interval_ = std::clamp<int64_t>(half, 100000, 1000000);
}

bool SimpleStreamWriter::PickResendFrame(StreamFrame* out, int64_t now, uint32_t max_length) {
  return PickCachedResendFrame(*cache_, out, now, max_length);
}

// ---- BypassStreamWriter ----

BypassStreamWriter::BypassStreamWriter(const StreamWriterContext& context) : StreamWriterBase(context) {}

// The length is read before the move empties the frame. Setting used_ also lifts the initial hold,
// so callers queue first and write afterwards.
void BypassStreamWriter::Queue(RingDeque<StreamFrame>& queue, StreamFrame&& frame) {
  const uint32_t bytes = frame.payload.total_length();
  queue.push_back(std::move(frame));
  used_ = true;
  queued_bytes_ += bytes;
  if (visitor_ != nullptr) visitor_->AddPendingBytes(bytes);
}

bool BypassStreamWriter::HasFrameToWrite(uint8_t* priority) {
  if (hold_ && !used_) return false;
  if (fresh_.empty() && retransmissions_.empty()) {
    if (!handshake_ || !handshake_->IsDue(nullptr, Now())) return false;
  }
  if (priority != nullptr) *priority = priority_;
  return true;
}

// Retransmissions go before fresh frames. A frame's sequence serves as its retry count here:
// absent on the first send, 1 or more on a resend. The queued frame is copied into the template
// and leaves its queue only after the session took it.
uint32_t BypassStreamWriter::WriteOneFrame() {
  if (!can_write_ || owner_ == nullptr || (hold_ && !used_)) return 0;
  const bool from_retransmissions = !retransmissions_.empty();
  StreamFrame* front = from_retransmissions ? &retransmissions_.front() : fresh_.empty() ? nullptr : &fresh_.front();
  const int64_t now = Now();
  bool carried_data = true;
  const uint32_t pending = front != nullptr ? front->payload.total_length() : 0;
  if (handshake_ && handshake_->IsDue(front != nullptr ? &pending : nullptr, now)) {
    handshake_->Build(template_, front != nullptr ? &front->payload : nullptr,
                      front != nullptr ? front->sequence : std::nullopt,
                      front != nullptr && (front->flags & StreamFrame::kPush) != 0,
                      front != nullptr && (front->sending_attribute & StreamFrame::kAttributeRetransmission) != 0,
                      &carried_data);
    if (carried_data && front != nullptr) {
      // Build sets only the handshake and push flags, so the two FEC bits must be brought over
      // from the queued frame.
      template_.flags |= front->flags & (StreamFrame::kFecShard | StreamFrame::kFecBlock);
      template_.payload_tag = front->payload_tag;
    }
  } else if (front == nullptr) {
    NYT_LOG(0) << "no frame to write";
    return 0;
  } else {
    template_ = *front;
  }
  if (!carried_data) front = nullptr;
  template_.frame_tag = frame_tag_;

  if (owner_->SendStreamFrame(template_) != 0) {
    can_write_ = false;
    owner_->MarkReady(stream_id_, 0, false);
    // The queue still holds the frame, so the template can be emptied; a later write builds it
    // again.
    ResetTemplate();
    return 0;
  }
  if (first_write_time_ == 0) first_write_time_ = now;
  const uint32_t length = template_.GetLength();
  const uint32_t payload = template_.payload.total_length();
  const bool handshake_frame = WriterCarriesHandshake(template_);
  if (front != nullptr) {
    const uint32_t count = template_.sequence.value_or(0);
    if (count == 0 && visitor_ != nullptr) visitor_->OnFrameSent(0, template_, now);
    if (observer_ != nullptr) observer_->OnFrameWritten(length, count == 0, count != 0);
    RingDeque<StreamFrame>& queue = from_retransmissions ? retransmissions_ : fresh_;
    // The visitor and observer have just run and may have discarded the queues, hence the test
    // here and the limit on the subtraction, which keeps the unsigned total from wrapping below
    // zero.
    if (!queue.empty()) queue.pop_front();
    queued_bytes_ -= std::min<uint64_t>(queued_bytes_, payload);
  }
  if (handshake_frame && handshake_) handshake_->OnSent(now);
  // Takes back what Queue reported. The cast comes before the minus sign: 100 must become -100,
  // not a large unsigned number.
  if (front != nullptr && visitor_ != nullptr) visitor_->AddPendingBytes(-static_cast<int64_t>(payload));
  ResetTemplate();
  if (owner_ != nullptr && HasFrameToWrite(nullptr)) owner_->MarkReady(stream_id_, length, false);
  return length;
}

uint64_t BypassStreamWriter::WriteFrame(StreamCacheEntry&& entry) {
  if (owner_ == nullptr) return MakeWriteResult(WriteResult::kBrokenPipe);
  const uint32_t length = entry.length;
  ResetTemplate();
  template_.payload = std::move(entry.payload);
  template_.payload_tag = entry.tag;
  if ((entry.flags & StreamCacheEntry::kPush) != 0) template_.flags |= StreamFrame::kPush;
  template_.frame_tag = frame_tag_;
  // Counted when the frame is accepted, not when it is sent, and not again for a resend. IsEmpty
  // therefore stays false while a frame waits for its acknowledgement.
  ++in_flight_;
  // Both queues must be empty, so that a new frame does not overtake waiting ones.
  const bool straight = can_write_ && !handshake_ && fresh_.empty() && retransmissions_.empty();
  if (!straight) {
    Queue(fresh_, std::move(template_));
    // The template was moved into the queue and must be made usable again before WriteOneFrame
    // builds the next frame in it.
    ResetTemplate();
    WriteOneFrame();
    return MakeWriteResult(WriteResult::kOk, length);
  }
  if (owner_->SendStreamFrame(template_) != 0) {
    Queue(fresh_, std::move(template_));
    ResetTemplate();
    can_write_ = false;
    owner_->MarkReady(stream_id_, 0, false);
    return MakeWriteResult(WriteResult::kOk, length);
  }
  const int64_t now = Now();
  if (first_write_time_ == 0) first_write_time_ = now;
  const uint32_t frame_length = template_.GetLength();
  if (visitor_ != nullptr) visitor_->OnFrameSent(0, template_, now);
  if (observer_ != nullptr) observer_->OnFrameWritten(frame_length, true, false);
  ResetTemplate();
  return MakeWriteResult(WriteResult::kOk, length);
}

void BypassStreamWriter::OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) {
  if (CompleteHandshakeIfAcked(frames)) WriteUntilDone();
  std::vector<StreamFrame> acked;
  for (StreamFrame& f : frames) {
    // A frame without payload carried the handshake alone and was never counted in in_flight_.
    if (f.payload.empty()) continue;
    if (in_flight_ > 0) --in_flight_;
    f.payload.Clear();
    acked.push_back(std::move(f));
  }
  if (visitor_ != nullptr) visitor_->OnFramesAcked(acked, now);
}

void BypassStreamWriter::OnFrameLost(StreamFrame& frame) {
  const bool handshake_lost = handshake_ && handshake_->OnLost(frame);
  if (frame.payload.empty()) {
    if (handshake_lost) WriteOneFrame();
    return;
  }
  const uint32_t count = frame.sequence.value_or(0);
  // With the default limit of 8, a frame is resent with counts 1 to 8; when the copy with count 8
  // is lost too, it is given up and no longer counted as in flight.
  if (count >= max_retransmit_) {
    if (in_flight_ > 0) --in_flight_;
    return;
  }
  if (visitor_ != nullptr && !visitor_->ShouldRetransmit(0, frame)) return;
  StreamFrame again = std::move(frame);
  // WriteOneFrame copies a queued frame whole, so blocks left here would be sent again outside the
  // handshake's own accounting.
  StripStreamHandshake(again);
  again.sequence = count + 1;
  again.sending_attribute |= StreamFrame::kAttributeRetransmission;
  Queue(retransmissions_, std::move(again));
  WriteOneFrame();
}

void BypassStreamWriter::DiscardCachedFrames() {
  // Reported while queued_bytes_ still holds the amount; the visitor's pending total drops by all
  // that was queued.
  if (visitor_ != nullptr) visitor_->AddPendingBytes(-static_cast<int64_t>(queued_bytes_));
  fresh_.clear();
  retransmissions_.clear();
  queued_bytes_ = 0;
}

// ---- readers ----

SimpleStreamReader::SimpleStreamReader(StreamBase* stream, const StreamSerializer* serializer)
    : stream_(stream), serializer_(serializer) {}

void SimpleStreamReader::OnStreamFrame(StreamFrame& frame) {
  // The sequence is read from the payload itself, not from the frame's sequence field. If none can
  // be read, the observer is told and the frame is dropped.
  const std::optional<uint32_t> sequence = serializer_->PeekSequence(frame.payload);
  if (!sequence) {
    if (observer_ != nullptr) observer_->OnFrameArrived(frame.GetLength(), false);
    return;
  }
  CallbackGuard guard(*stream_);
  stream_->OnFrameReceived(*sequence, frame);
}

void BypassStreamReader::OnStreamFrame(StreamFrame& frame) {
  // Taken before the payload is handed to the application, so the observer gets the length of the
  // frame as it arrived.
  const uint32_t length = frame.GetLength();
  if (frame.payload.empty()) {
    if (observer_ != nullptr) observer_->OnFrameArrived(length, false);
    return;
  }
  // The guard keeps the stream, and so this reader, alive until return.
  CallbackGuard guard(*stream_);
  BufferSlice first = frame.payload.slice(0);
  stream_->InvokeFrameCallback(first);
  if (observer_ != nullptr) observer_->OnFrameArrived(length, true);
}

}  // namespace zorva::nyt
