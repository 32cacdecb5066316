/*
 * Sends one stream's frames from a cache, either plain, cut into pieces, or as blocks of source
 * and repair shards, and takes back acks and losses. WriteFrame puts a frame into the cache and
 * then sends it directly, leaves it to be gathered with others, or drains the queues through
 * WriteOneFrame. Retransmissions go first, then shards left over from earlier sends, then the
 * cache. When the owner refuses a send, can_write_ drops, the owner is asked for another turn, and
 * frames already taken from the cache wait in shards_. A periodic timer expires old frames, closes
 * a block that has waited too long and writes what is left. Sends call the visitor and observer,
 * which may write again, so working vectors are swapped out of their members before use.
 */
#include "nyt/stream/block_coding_writer.h"

#include <algorithm>
#include <cmath>

#include "nyt/base/logging.h"
#include "nyt/base/safe_deletable.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/path_stats.h"
#include "nyt/protocol/frame_header.h"
#include "nyt/stream/flow_controller.h"

namespace zorva::nyt {

namespace {

// The shard header of a frame that carries one.
std::optional<FecShardHeader> BlockWriterHeader(const StreamFrame& frame) {
  // Without the shard bit the payload is plain data and must not be read as a shard header.
  if ((frame.flags & StreamFrame::kFecShard) == 0) return std::nullopt;
  return FecShardHeader::Read(frame.payload);
}

// Source shards have the indices below k: in a block with k = 4, indices 0 to 3 are source and
// index 4 is repair.
bool BlockWriterIsSourceShard(const StreamFrame& frame) {
  const std::optional<FecShardHeader> h = BlockWriterHeader(frame);
  return h && h->index < h->k;
}

// Bytes of a stream frame's own header when it carries neither options nor
// meta.
constexpr uint32_t kBlockWriterBareFrameHeader = 6;
constexpr uint32_t kBlockWriterLongestFramePayload = kMaxFrameLength - kBlockWriterBareFrameHeader;
// A packet counts at most 15 frames; one place stays free for an
// acknowledgement riding along.
constexpr size_t kBlockWriterMaxGroupFrames = 14;
// A first piece shorter than this is not worth its shard header: the last
// piece before it goes alone.
constexpr uint32_t kBlockWriterMinSharedPiece = 64;

}  // namespace

BlockCodingStreamWriter::BlockCodingStreamWriter(const StreamWriterContext& c, std::unique_ptr<BlockCoder> coder)
    : StreamWriterBase(c),
      coder_(std::move(coder)),
      encoder_(coder_.get()),
      tracker_(this),
      cache_(c.clock, c.sequence_mask, this, c.parameter),
      sequence_mask_(c.sequence_mask) {
  // Without an owner there is nothing to make a timer from, and the writer stays without one.
  if (owner_ == nullptr) return;
  timer_ = owner_->CreateTimer();
  if (!timer_) return;
  // The stream owns this writer: a release asked for inside the tick waits
  // for its end.
  SafeDeletable* stream = dynamic_cast<SafeDeletable*>(visitor_);
  // The callback captures this and the stream pointer, so the timer must be gone before either of
  // them is. A visitor that is not a SafeDeletable gives a null stream, and the tick then runs
  // unguarded.
  timer_->Start(kTimerPeriodMs, [this, stream] {
    if (stream == nullptr) {
      OnTimer(Now());
      return;
    }
    CallbackGuard guard(*stream);
    OnTimer(Now());
  });
}

// The alarm, the timer and the redundancy controller all hold a pointer to this writer, so they go
// before the rest of it.
BlockCodingStreamWriter::~BlockCodingStreamWriter() {
  gather_alarm_.reset();
  timer_.reset();
  redundancy_.reset();
}

bool BlockCodingStreamWriter::timer_running() const { return timer_ && !timer_->IsStopped(); }

bool BlockCodingStreamWriter::IsBlocked(const StreamCacheEntry& entry) const {
  // A frame sent again passes whatever the window says; only first sends are held back by flow
  // control.
  if (entry.resend_count != 0 || flow_controller_ == nullptr) return false;
  return flow_controller_->IsBlocked(entry.length);
}

// The largest piece of a frame that still leaves room for the shard overhead and a running
// handshake. With a path limit of 1200 and a reserve of 30 it is 1170. It never falls below 1,
// because Pieces divides by it. With splitting off, every frame counts as one piece.
uint32_t BlockCodingStreamWriter::MaxShardPayload() const {
  if (!splitting_) return UINT32_MAX;
  const uint64_t max = owner_ != nullptr ? owner_->GetMaxStreamPayload() : 0;
  const uint64_t reserve = kShardOverhead + (handshake_ ? handshake_->overhead() : 0);
  return max > reserve ? static_cast<uint32_t>(max - reserve) : 1;
}

uint32_t BlockCodingStreamWriter::GetFrameOverhead() const {
  return kShardOverhead + (handshake_ ? handshake_->overhead() : 0);
}

// Rounds up without adding to length, which could overflow: 2500 bytes at 1000 give 2499 / 1000 +
// 1 = 3, and 2000 give 1999 / 1000 + 1 = 2.
uint32_t BlockCodingStreamWriter::Pieces(uint32_t length, uint32_t max_piece) const {
  if (length == 0) return 0;
  if (length <= max_piece) return 1;
  return (length - 1) / max_piece + 1;
}

bool BlockCodingStreamWriter::HasFrameToWrite(uint8_t* priority) {
  // The hold ends for good once WriteFrame has put a first frame into the cache.
  if (hold_ && !ever_held_) return false;
  if (shards_.empty() && retransmissions_.empty()) {
    if (StreamCacheEntry* front = cache_.FrontToSend()) {
      // WriteFromCache stops at a blocked front frame too, so reporting true here would ask for a
      // turn that sends nothing.
      if (IsBlocked(*front)) return false;
      if (priority != nullptr) *priority = front->priority;
      return true;
    }
    if (!handshake_ || !handshake_->IsDue(nullptr, Now())) return false;
  }
  // Queued shards, retransmissions and a handshake on its own have no cache entry to take a
  // priority from, so the stream's own is used.
  if (priority != nullptr) *priority = priority_;
  return true;
}

// Returns the bytes sent. The draining loops stop at 0, which covers a refusal, a blocked frame
// and nothing to send alike.
uint32_t BlockCodingStreamWriter::WriteOneFrame() {
  if (hold_ && !ever_held_) return 0;
  if (!can_write_ || owner_ == nullptr) return 0;
  if (shards_.empty() && retransmissions_.empty()) return WriteFromCache();
  return WriteFromQueues();
}

void BlockCodingStreamWriter::RequestWriteIfMore(uint32_t bytes) {
  if (owner_ != nullptr && HasFrameToWrite(nullptr)) owner_->MarkReady(stream_id_, bytes, false);
}

// Sends one frame, inside the handshake template when a handshake is due. kSent means the frame
// went. kHandshakeOnly means that the handshake went without the payload, so the caller still has
// to send the frame. kRefused means that nothing went, and *length is left untouched.
BlockCodingStreamWriter::SendOutcome BlockCodingStreamWriter::Send(StreamFrame& frame, bool retransmission,
                                                                   uint32_t* length) {
  const int64_t now = Now();
  StreamFrame* wire = &frame;
  bool with_data = true;
  bool handshake_frame = false;
  const uint32_t pending = frame.payload.total_length();
  if (handshake_ && handshake_->IsDue(&pending, now)) {
    handshake_->Build(template_, &frame.payload, frame.sequence, (frame.flags & StreamFrame::kPush) != 0,
                      retransmission, &with_data);
    if (with_data) {
      // Build is given the payload, the sequence and the push bit only. The shard bits, the tag
      // and the repair attribute describe that payload and have to be carried over here, or the
      // peer would not look for the shard header.
      template_.flags |= frame.flags & (StreamFrame::kFecShard | StreamFrame::kFecBlock);
      template_.payload_tag = frame.payload_tag;
      template_.sending_attribute |= frame.sending_attribute & StreamFrame::kAttributeFec;
    }
    template_.frame_tag = frame_tag_;
    wire = &template_;
    handshake_frame = true;
  }
  if (owner_->SendStreamFrame(*wire) != 0) {
    // The template is built anew at the next attempt; the caller's frame is the one to keep.
    if (handshake_frame) ResetTemplate();
    can_write_ = false;
    owner_->MarkReady(stream_id_, 0, false);
    return SendOutcome::kRefused;
  }
  if (first_write_time_ == 0) first_write_time_ = now;
  *length = wire->GetLength();
  if (with_data) NoteDataSent(frame, *wire, *length, retransmission, now);
  if (handshake_frame) {
    // Checked again because the visitor and the observer have run since the handshake was built
    // and may have ended it.
    if (handshake_) handshake_->OnSent(now);
    ResetTemplate();
  }
  if (rate_) rate_->OnBytesSent(*length, now);
  return with_data ? SendOutcome::kSent : SendOutcome::kHandshakeOnly;
}

void BlockCodingStreamWriter::NoteDataSent(const StreamFrame& frame, const StreamFrame& wire, uint32_t length,
                                           bool retransmission, int64_t now) {
  // A frame without payload has nothing to acknowledge as data, so neither the tracker nor the
  // observer hears of it.
  if (frame.payload.empty()) return;
  // Shards of one split frame share a sequence, and MarkSent decides which send counts as its
  // first. Repair shards have no sequence and are never a first send.
  const bool first = frame.sequence && cache_.MarkSent(*frame.sequence);
  if (first && visitor_ != nullptr) visitor_->OnFrameSent(*frame.sequence, wire, now);
  // The tracker gets the caller's frame, not the wire frame, whose other contents may belong to a
  // handshake.
  tracker_.OnShardSent(frame, retransmission);
  if (observer_ != nullptr) observer_->OnFrameWritten(length, first, retransmission);
}

// queued_block_ names the block of the frame queued last and is empty after a plain one.
// OnBlockFinished compares against it before it goes through the queues.
void BlockCodingStreamWriter::QueueShard(const StreamFrame& frame) {
  shards_.push_back(frame);
  if (const std::optional<FecShardHeader> h = BlockWriterHeader(frame)) {
    queued_block_ = h->block_id;
  } else {
    queued_block_.reset();
  }
}

// Tells whether a split frame would arrive too late to be worth sending. If the bytes need 40 ms
// at the measured rate and the delay table gives 60 ms for this block, the cache is asked whether
// the frame is still fresh with 100 ms to go.
bool BlockCodingStreamWriter::SkipForLifetime(const StreamCacheEntry& entry, uint32_t pieces, int64_t now) {
  // Made at the first split frame. Before that, sends are not measured, since Send and SendGroup
  // feed the estimator only when it exists.
  if (!rate_) rate_ = std::make_unique<SendRateEstimator>(clock_);
  const uint16_t repair = encoder_.ParityCount(pieces);
  const PathStats* stats = owner_->GetPathStats();
  float loss = 0;
  // Recent loss is preferred, with the overall rate as the fallback; without path statistics the
  // loss counts as 0.
  if (stats != nullptr) loss = stats->recent_loss_valid ? stats->recent_loss_rate : stats->loss_rate;
  const int64_t estimate = rate_->EstimateSendTime(entry.payload.total_length()) +
                           DeliveryDelayTable::Lookup(pieces, repair, owner_->GetSmoothedRtt(), loss);
  return !cache_.IsFresh(entry.sequence, now, estimate);
}

uint32_t BlockCodingStreamWriter::WriteFromCache() {
  // Each round sends something, gives up with 0, or passes over a frame that would arrive too late
  // and looks at the next.
  for (;;) {
    StreamCacheEntry* entry = cache_.FrontToSend();
    const int64_t now = Now();
    if (entry == nullptr) {
      // Only a handshake that is due on its own.
      if (!handshake_ || !handshake_->IsDue(nullptr, now)) return 0;
      bool fits = false;
      // No payload is passed, so the template carries the handshake alone.
      handshake_->Build(template_, nullptr, std::nullopt, false, false, &fits);
      template_.frame_tag = frame_tag_;
      if (owner_->SendStreamFrame(template_) != 0) {
        ResetTemplate();
        can_write_ = false;
        owner_->MarkReady(stream_id_, 0, false);
        return 0;
      }
      if (first_write_time_ == 0) first_write_time_ = now;
      const uint32_t length = template_.GetLength();
      handshake_->OnSent(now);
      ResetTemplate();
      RequestWriteIfMore(length);
      return length;
    }
    if (IsBlocked(*entry)) {
      NYT_LOG(0) << "frame#" << entry->sequence << " is blocked by flow control";
      return 0;
    }
    const uint32_t length = entry->payload.total_length();
    const uint32_t max_piece = MaxShardPayload();
    // Without repair shards, pieces would only add shard headers, block
    // tracking and a copy at the peer to what one packet carries.
    if (FitsPlain(length)) return WritePlainGroup(entry);
    const uint32_t pieces = Pieces(length, max_piece);
    if (pieces > 1 && SkipForLifetime(*entry, pieces, now)) {
      // Left to expire in the cache, unreported.
      cache_.PopNextToSend();
      continue;
    }
    // Cut chains plan which frames share a packet by their exact sizes, which a handshake built
    // into one of them would upset. With a handshake running, BuildBlock sends the pieces one at a
    // time instead.
    if (pieces > 1 && !handshake_ && CutsWithoutRepair(length)) return WriteCutChain(entry);
    return BuildBlock(entry, pieces);
  }
}

// A plain frame has no shard header and may be longer than a piece. The outer max keeps this limit
// at or above the piece limit, which WriteCutChain relies on when it subtracts from a frame's
// length.
uint32_t BlockCodingStreamWriter::MaxPlainPayload() const {
  if (!splitting_) return UINT32_MAX;
  const uint32_t path = owner_ != nullptr ? owner_->GetMaxStreamPayload() : 0;
  return std::max(MaxShardPayload(), std::min(path, kBlockWriterLongestFramePayload));
}

bool BlockCodingStreamWriter::FitsPlain(uint32_t length) const {
  return encoder_.m() == 0 && length <= MaxPlainPayload();
}

// Every field here is assigned, not merged, because SendPlain fills the same frame again for each
// message. The cache entry keeps its own payload for a later resend.
void BlockCodingStreamWriter::FillPlainFrame(const StreamCacheEntry& entry, StreamFrame* frame) const {
  frame->stream_id = stream_id_;
  frame->flags = (entry.flags & StreamCacheEntry::kPush) != 0 ? StreamFrame::kPush : 0;
  frame->payload = entry.payload;
  frame->payload_tag = entry.tag;
  frame->sequence = entry.sequence;
  frame->frame_tag = frame_tag_;
  frame->sending_attribute = entry.resend_count != 0 ? StreamFrame::kAttributeRetransmission : 0;
}

BlockCodingStreamWriter::SendOutcome BlockCodingStreamWriter::SendPlain(const StreamCacheEntry& entry,
                                                                       uint32_t* length) {
  // Built in the kept frame: no frame (and no payload chain) is made and
  // torn down per message.
  StreamFrame& frame = plain_;
  FillPlainFrame(entry, &frame);
  const SendOutcome outcome = Send(frame, entry.resend_count != 0, length);
  // WriteFrame kept this entry out of the send queue, so shards_ is the only place from which it
  // can still go. This covers a handshake that went without the payload as well as a refusal.
  if (outcome != SendOutcome::kSent) QueueShard(frame);
  // Otherwise the kept frame would hold on to the message's buffers until the next plain send.
  frame.payload.Clear();
  return outcome;
}

// Collects plain frames from the front of the cache and sends them in one call. With room for 1200
// and frames of 500, 400 and 400 bytes, the first two go together at 900; the third would make
// 1300 and stays for the next write.
uint32_t BlockCodingStreamWriter::WritePlainGroup(StreamCacheEntry* entry) {
  // The plain frames queued behind this one share its packet as far as the
  // packet holds them. Swapped out: an observer called from a send may
  // write again.
  std::vector<StreamFrame> group;
  group.swap(group_);
  group.clear();
  const uint32_t room = owner_->GetMaxStreamPayload();
  uint32_t used = 0;
  while (entry != nullptr && group.size() < kBlockWriterMaxGroupFrames) {
    // A running handshake is built into each frame sent: one at a time.
    if (!group.empty() && (handshake_ || IsBlocked(*entry) || !FitsPlain(entry->payload.total_length()))) break;
    StreamFrame& frame = group.emplace_back();
    FillPlainFrame(*entry, &frame);
    const uint32_t length = frame.GetLength();
    // The entry leaves the cache's send queue only below this check, so a frame taken back out of
    // the group is still at its front.
    if (group.size() > 1 && used + length > room) {
      group.pop_back();
      break;
    }
    used += length;
    cache_.PopNextToSend();
    entry = cache_.FrontToSend();
  }
  uint32_t total = 0;
  if (group.size() == 1) {
    // Alone, it goes as any plain frame does.
    StreamFrame& frame = group[0];
    const bool retransmission = (frame.sending_attribute & StreamFrame::kAttributeRetransmission) != 0;
    const SendOutcome outcome = Send(frame, retransmission, &total);
    // The frame has left the cache's send queue by now and would be forgotten if it were not
    // queued here.
    if (outcome != SendOutcome::kSent) QueueShard(frame);
    if (outcome == SendOutcome::kRefused) total = 0;
  } else if (!SendGroup(group, &total)) {
    // Refused as a whole: the frames wait in order before the cache.
    for (const StreamFrame& frame : group) QueueShard(frame);
  }
  group.clear();
  // Gives the vector's storage back for the next group, unless a nested write has left frames in
  // group_.
  if (group_.empty()) group_.swap(group);
  if (total != 0) RequestWriteIfMore(total);
  return total;
}

// Sends all frames of the group or none. No handshake is built in here, so a group may only be
// sent while none is running; both callers see to that.
bool BlockCodingStreamWriter::SendGroup(std::vector<StreamFrame>& group, uint32_t* length) {
  *length = 0;
  if (owner_->SendStreamFrames(group) != 0) {
    can_write_ = false;
    owner_->MarkReady(stream_id_, 0, false);
    return false;
  }
  const int64_t now = Now();
  if (first_write_time_ == 0) first_write_time_ = now;
  for (const StreamFrame& frame : group) {
    const uint32_t bytes = frame.GetLength();
    const bool retransmission = (frame.sending_attribute & StreamFrame::kAttributeRetransmission) != 0;
    NoteDataSent(frame, frame, bytes, retransmission, now);
    if (rate_) rate_->OnBytesSent(bytes, now);
    *length += bytes;
  }
  return true;
}

// An open block has to be closed and sent before a split frame, which is BuildBlock's work, so
// pending data rules out the chain.
bool BlockCodingStreamWriter::CutsWithoutRepair(uint32_t length) const {
  return encoder_.m() == 0 && encoder_.pending_data() == 0 && length > MaxPlainPayload();
}

// A frame joining the chain does not pass through WriteFromCache, so the tests made there for the
// front frame are repeated here.
bool BlockCodingStreamWriter::JoinsCutChain(StreamCacheEntry& entry) {
  const uint32_t length = entry.payload.total_length();
  return !IsBlocked(entry) && CutsWithoutRepair(length) &&
         !SkipForLifetime(entry, Pieces(length, MaxShardPayload()), Now());
}

// Works in two steps: first it cuts frames and plans the sends, then it sends. Take pieces of 1000
// and frames of 2300 and 2500 bytes. The first gives 1000, 1000 and 300; with headers, say the
// last takes 320. The next frame then starts with a piece of 680, followed by 1000 and 820.
// `sends` becomes 1, 1, 2, 1, 1: six frames in five sends.
uint32_t BlockCodingStreamWriter::WriteCutChain(StreamCacheEntry* entry) {
  // Frames cut into pieces, queued back to back: the short last piece of one
  // shares its packet with the first piece of the next, cut short to fill
  // it. `sends` counts the frames of each send, in order.
  const uint32_t piece = MaxShardPayload();
  std::vector<uint32_t>& sends = cut_sends_;
  sends.clear();
  std::optional<size_t> tail;  // in collected_
  for (;;) {
    uint32_t first = 0;
    if (tail) {
      // Shared only where the frame then needs fewer sends of its own.
      const uint32_t used = collected_[*tail].GetLength();
      const uint32_t length = entry->payload.total_length();
      // With 680 bytes to share, a frame of 2500 drops from 3 pieces to 2 and joins. One of 2900
      // would still need 3 for its remaining 2220, so the tail goes alone. The subtraction cannot
      // wrap, as a frame in the chain is longer than one piece.
      if (used + kBlockWriterMinSharedPiece < piece && Pieces(length - (piece - used), piece) < Pieces(length, piece)) {
        first = piece - used;
      } else {
        sends.push_back(1);
        tail.reset();
      }
    }
    encoded_.shards.clear();
    encoder_.SplitFrame(entry->payload, entry->tag, piece, &encoded_, first);
    const size_t start = collected_.size();
    AppendShardFrames(entry, true);
    cache_.PopNextToSend();
    const size_t end = collected_.size();
    // The payload in collected_ still has its shard header in front, so kSize is added to the
    // length asked for.
    if (tail && collected_[start].payload.total_length() > first + FecShardHeader::kSize) {
      // Not cut short (the encoder keeps equal pieces where it must).
      sends.push_back(1);
      tail.reset();
    }
    // Counts the first piece, together with the tail before it if they share. The loop below
    // counts the middle pieces, and the last one stays uncounted until it is known whether another
    // frame joins it.
    sends.push_back(tail ? 2 : 1);
    tail.reset();
    for (size_t i = start + 1; i + 1 < end; ++i) sends.push_back(1);
    // A single shard is first and last at once and has just been counted.
    if (end - start < 2) break;
    StreamCacheEntry* next = cache_.FrontToSend();
    if (next != nullptr && collected_[end - 1].GetLength() + kBlockWriterMinSharedPiece < piece &&
        JoinsCutChain(*next)) {
      tail = end - 1;
      entry = next;
      continue;
    }
    sends.push_back(1);
    break;
  }
  // Swapped out: an observer called from a send may write again.
  std::vector<StreamFrame> frames;
  frames.swap(collected_);
  uint32_t total = 0;
  size_t at = 0;
  for (const uint32_t count : sends) {
    // An observer called from an earlier send may have stopped writing or taken the owner away.
    if (!can_write_ || owner_ == nullptr) break;
    uint32_t length = 0;
    if (count == 1) {
      if (Send(frames[at], false, &length) != SendOutcome::kSent) break;
    } else {
      std::vector<StreamFrame> group;
      group.swap(group_);
      group.assign(frames.begin() + static_cast<std::ptrdiff_t>(at),
                   frames.begin() + static_cast<std::ptrdiff_t>(at + count));
      const bool sent = SendGroup(group, &length);
      group.clear();
      if (group_.empty()) group_.swap(group);
      // `at` has not moved, so both frames of the refused group are queued by FinishCollected.
      if (!sent) break;
    }
    total += length;
    at += count;
  }
  return FinishCollected(frames, at, total);
}

// Frames from `sent` on have left the cache's send queue, so they are queued in order to go before
// anything newer. The emptied vector returns to collected_ to keep its storage.
uint32_t BlockCodingStreamWriter::FinishCollected(std::vector<StreamFrame>& frames, size_t sent, uint32_t total) {
  for (size_t i = sent; i < frames.size(); ++i) QueueShard(frames[i]);
  frames.clear();
  if (collected_.empty()) collected_.swap(frames);
  if (total != 0) RequestWriteIfMore(total);
  return total;
}

// Opens a turn in which WriteFrame only collects. If the owner gives no alarm, gathering_ stays
// false and frames go out at once, since nothing would end the turn.
void BlockCodingStreamWriter::StartGathering() {
  if (!gather_alarm_) {
    gather_alarm_ = owner_->CreateAlarm();
    if (!gather_alarm_) return;
    // The stream owns this writer: a release asked for inside the callback
    // waits for its end.
    SafeDeletable* stream = dynamic_cast<SafeDeletable*>(visitor_);
    gather_alarm_->SetCallback([this, stream] {
      if (stream == nullptr) {
        SendGathered();
        return;
      }
      CallbackGuard guard(*stream);
      SendGathered();
    });
  }
  gathering_ = true;
  // Set for the present moment, and never for 0, so the turn ends as soon as alarms are run.
  gather_alarm_->Set(std::max<int64_t>(Now(), 1));
}

void BlockCodingStreamWriter::SendGathered() {
  // Cleared before the sends, so that a frame written from inside one does not wait for a turn
  // that is already ending.
  gathering_ = false;
  if (gather_alarm_) gather_alarm_->Cancel();
  while (!cache_.send_queue_empty() && WriteOneFrame() != 0) {
  }
}

// Turns the encoder's shards into stream frames at the end of collected_. `entry` is null for the
// shards that close a block, and `whole` marks shards of a split frame, which OnFrameLost treats
// differently. A frame split with k = 3 and one repair shard gives indices 0 to 2 its sequence and
// tag, while index 3 gets neither.
void BlockCodingStreamWriter::AppendShardFrames(const StreamCacheEntry* entry, bool whole) {
  for (BufferChain& shard : encoded_.shards) {
    StreamFrame f;
    f.stream_id = stream_id_;
    f.frame_tag = frame_tag_;
    if (!encoded_.fec) {
      // Passed through unchanged by an encoder without repair shards.
      if (entry != nullptr) {
        f.sequence = entry->sequence;
        f.payload_tag = entry->tag;
        if ((entry->flags & StreamCacheEntry::kPush) != 0) f.flags |= StreamFrame::kPush;
      }
    } else {
      const std::optional<FecShardHeader> h = FecShardHeader::Read(shard);
      f.flags = StreamFrame::kFecShard | (whole ? StreamFrame::kFecBlock : 0);
      if (entry != nullptr && h && h->index < h->k) {
        f.sequence = entry->sequence;
        f.payload_tag = entry->tag;
        if ((entry->flags & StreamCacheEntry::kPush) != 0) f.flags |= StreamFrame::kPush;
      } else {
        f.flags |= StreamFrame::kPush;
        // Having no sequence, a repair shard is not tied to one cached frame: WriteFromQueues
        // sends it without asking the cache.
        f.sending_attribute |= StreamFrame::kAttributeFec;
      }
    }
    f.payload = std::move(shard);
    collected_.push_back(std::move(f));
  }
  encoded_.shards.clear();
}

uint32_t BlockCodingStreamWriter::SendCollected() {
  // Swapped out: an observer called from a send may write again.
  std::vector<StreamFrame> frames;
  frames.swap(collected_);
  uint32_t total = 0;
  size_t i = 0;
  // While a handshake runs, only the first frame goes per call and the rest are queued, since Send
  // may build the handshake into each.
  while (i < frames.size() && can_write_ && owner_ != nullptr && (!handshake_ || i == 0)) {
    uint32_t length = 0;
    const SendOutcome outcome = Send(frames[i], false, &length);
    if (outcome == SendOutcome::kRefused) break;
    total += length;
    // The bytes count, but the frame itself has not gone: `i` stays on it, so it is queued with
    // the rest.
    if (outcome == SendOutcome::kHandshakeOnly) break;
    ++i;
  }
  return FinishCollected(frames, i, total);
}

// Ends the open block from the timer. Its source shards were handed out as their frames were
// added, so what comes out now is queued and leaves with the WriteUntilDone that follows.
void BlockCodingStreamWriter::CloseBlockIntoQueue() {
  if (encoder_.pending_data() == 0) return;
  encoded_.shards.clear();
  encoder_.EmitParity(&encoded_);
  block_deadline_ = 0;
  AppendShardFrames(nullptr, false);
  for (const StreamFrame& f : collected_) QueueShard(f);
  collected_.clear();
}

// A frame of one piece joins the open block and its shard is sent right away; a longer one becomes
// a block of its own. Returning before the pop at the end leaves the entry at the front of the
// cache.
uint32_t BlockCodingStreamWriter::BuildBlock(StreamCacheEntry* entry, uint32_t pieces) {
  if (IsBlocked(*entry)) {
    NYT_LOG(0) << "frame#" << entry->sequence << " is blocked by flow control";
    return 0;
  }
  const int64_t now = Now();
  encoded_.shards.clear();
  if (pieces > 1) {
    if (encoder_.pending_data() > 0) {
      // The open block goes first; the entry waits for the next write
      // unless the block had no repair shards to send.
      encoder_.EmitParity(&encoded_);
      block_deadline_ = 0;
      AppendShardFrames(nullptr, false);
      if (!collected_.empty()) return SendCollected();
    }
    encoder_.SplitFrame(entry->payload, entry->tag, MaxShardPayload(), &encoded_);
    AppendShardFrames(entry, true);
  } else {
    const size_t held = encoder_.pending_data();
    // The sum wraps with the mask. With a 16-bit mask, a block that began at 65534 and holds 3
    // frames expects (65534 + 3) & 65535 = 1 next.
    if (held > 0 && ((block_first_sequence_ + held) & sequence_mask_) != entry->sequence) {
      // A frame out of sequence order (one sent again) starts a block of
      // its own: the tracker names a block's frames from its first one.
      encoder_.EmitParity(&encoded_);
      AppendShardFrames(nullptr, false);
    }
    if (encoder_.pending_data() == 0) block_first_sequence_ = entry->sequence;
    // The returned deadline is what OnTimer compares with the time to close a block that does not
    // fill.
    block_deadline_ = encoder_.AddFrame(entry->payload, entry->tag, now, &encoded_);
    // A frame sent again is not charged to the window a second time.
    if (flow_controller_ != nullptr && entry->resend_count == 0) flow_controller_->AddBytesSent(entry->length);
    AppendShardFrames(entry, false);
  }
  // The entry is not read after this; from here on the shards in collected_ stand for it.
  cache_.PopNextToSend();
  return SendCollected();
}

void BlockCodingStreamWriter::RequeueForSending(const std::vector<uint32_t>& sequences) {
  const int64_t now = Now();
  // True leaves the resend to the cache's own send queue. OnFrameLost passes false where it queues
  // the copy itself, so that the frame does not go twice.
  for (uint32_t sequence : sequences) cache_.MarkLost(sequence, now, true);
}

uint32_t BlockCodingStreamWriter::WriteFromQueues() {
  const int64_t now = Now();
  for (;;) {
    if (retransmissions_.empty() && shards_.empty()) return WriteFromCache();
    const bool from_retransmissions = !retransmissions_.empty();
    RingDeque<StreamFrame>& queue = from_retransmissions ? retransmissions_ : shards_;
    StreamFrame& front = queue.front();
    if (front.sequence) {
      StreamCacheEntry* e = cache_.Lookup(*front.sequence);
      // An acknowledged, removed or expired frame needs no further shards. Those without a
      // sequence skip this test.
      if (e == nullptr || cache_.IsExpired(*e, now)) {
        queue.pop_front();
        continue;
      }
    }
    uint32_t size = front.payload.total_length();
    const bool shard = (front.flags & StreamFrame::kFecShard) != 0;
    if (shard) {
      // The queued payload includes the shard overhead, while MaxShardPayload leaves it out, so it
      // is taken off before the two are compared.
      size = size > kShardOverhead ? size - kShardOverhead : 0;
      if (BlockWriterIsSourceShard(front)) size += 2;
    }
    // A plain frame needs no room for a shard header.
    if (size > (shard ? MaxShardPayload() : MaxPlainPayload())) {
      // No longer fits a frame: the block is given up and its frames go
      // back to the cache for ordinary sending.
      StreamFrame gone = front;
      queue.pop_front();
      std::vector<uint32_t> sequences = tracker_.TakeUnacked(gone);
      // A block none of whose shards went yet is unknown to the tracker:
      // its frame still has to reach the peer.
      if (sequences.empty() && gone.sequence) sequences.push_back(*gone.sequence);
      // The block's frames are going to be sent anew, so its other queued shards would only take
      // up room.
      if (const std::optional<FecShardHeader> h = BlockWriterHeader(gone)) DropQueuedBlock(h->block_id);
      RequeueForSending(sequences);
      continue;
    }
    // A copy again, as the callbacks run by Send may change the queue under `front`.
    StreamFrame frame = front;
    uint32_t length = 0;
    const SendOutcome outcome = Send(frame, from_retransmissions, &length);
    if (outcome == SendOutcome::kRefused) return 0;
    // After a refusal or a handshake sent alone, the frame stays at the front for the next write.
    // The queue may have been emptied by a callback, hence the check.
    if (outcome == SendOutcome::kSent && !queue.empty()) queue.pop_front();
    RequestWriteIfMore(length);
    return length;
  }
}

// kOk means that the frame was accepted, not that it was sent. Take three messages of 300 bytes
// written in one turn without repair: the first is sent at once and starts gathering, the other
// two return kOk from the cache, and when the alarm runs, WritePlainGroup sends them together.
uint64_t BlockCodingStreamWriter::WriteFrame(StreamCacheEntry&& entry) {
  if (owner_ == nullptr) return MakeWriteResult(WriteResult::kBrokenPipe);
  const uint32_t bytes = entry.payload.total_length();
  // Worked out before the entry is moved into the cache, where its payload can no longer be read
  // through this name.
  const bool ready = can_write_ && !handshake_ && shards_.empty() && retransmissions_.empty() && !IsBlocked(entry);
  const bool plain = ready && FitsPlain(bytes);
  // Nothing waits before a frame that goes plain: the first of a turn is sent
  // at once, without a turn through the send queue. Those written after it
  // in the same turn (plain, or cut into pieces without repair) wait for the
  // turn's end, to leave together, several to a packet.
  const bool cut = ready && CutsWithoutRepair(bytes);
  const bool gather = gathering_ && (plain || cut);
  const bool straight = plain && !gathering_ && cache_.send_queue_empty();
  // A frame about to be sent directly is cached for acks and resends but kept out of the send
  // queue, or it would go twice.
  StreamCacheEntry* added = cache_.Add(Now(), std::move(entry), !straight);
  if (added == nullptr) return MakeWriteResult(WriteResult::kNoBuffer);
  ever_held_ = true;
  // Read now, because the sends below run callbacks that may change the cache.
  const uint32_t length = added->length;
  if (gather) return MakeWriteResult(WriteResult::kOk, length);
  if (straight) {
    uint32_t sent = 0;
    // If this does not succeed, SendPlain has queued the frame, so the caller still gets kOk.
    if (SendPlain(*added, &sent) == SendOutcome::kSent) {
      RequestWriteIfMore(sent);
      StartGathering();
    }
    return MakeWriteResult(WriteResult::kOk, length);
  }
  // Whatever was gathered goes first, in order.
  if (gathering_) SendGathered();
  while (!cache_.send_queue_empty() && WriteOneFrame() != 0) {
  }
  // A frame cut into pieces opens a turn as a plain one does.
  if (cut && can_write_ && cache_.send_queue_empty()) StartGathering();
  return MakeWriteResult(WriteResult::kOk, length);
}

void BlockCodingStreamWriter::OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) {
  // Completing the handshake frees the room reserved for it and may let waiting frames go.
  if (CompleteHandshakeIfAcked(frames)) WriteUntilDone();
  // Plain frames need no tracking: they are reported together, as the
  // simple writer does; shards go through the tracker.
  std::vector<StreamFrame> acked;
  // Swapped out because the visitor may cause further acks to be handled before this call ends.
  acked.swap(acked_);
  acked.clear();
  for (StreamFrame& f : frames) {
    if (f.payload.empty()) continue;
    if ((f.flags & StreamFrame::kFecShard) != 0) {
      tracker_.OnShardAcked(f, now);
      continue;
    }
    // Only acks that the cache accepts are reported to the visitor.
    if (!f.sequence || !cache_.Ack(*f.sequence, now)) continue;
    f.payload.Clear();
    acked.push_back(std::move(f));
  }
  if (!acked.empty() && visitor_ != nullptr) visitor_->OnFramesAcked(acked, now);
  acked.clear();
  if (acked_.empty()) acked_.swap(acked);
}

void BlockCodingStreamWriter::OnFrameAcked(uint32_t sequence, int64_t now) {
  StreamCacheEntry* e = cache_.Lookup(sequence);
  if (e == nullptr) return;
  // Taken before the ack, after which the entry is no longer read.
  const uint32_t tag = e->tag;
  if (!cache_.Ack(sequence, now) || visitor_ == nullptr) return;
  // Reported as the simple writer does: the payload is gone with the ack.
  std::vector<StreamFrame> acked;
  acked.swap(acked_);
  acked.resize(1);
  StreamFrame& frame = acked[0];
  // The vector is reused, so values from an earlier report have to be wiped first.
  frame.Clear();
  frame.stream_id = stream_id_;
  frame.sequence = sequence;
  frame.payload_tag = tag;
  visitor_->OnFramesAcked(acked, now);
  acked.clear();
  if (acked_.empty()) acked_.swap(acked);
}

// The handshake is asked first, as a lost frame may have carried both it and data. Data goes on to
// the tracker; a write is started here only when the handshake was alone in the frame.
void BlockCodingStreamWriter::OnFrameLost(StreamFrame& frame) {
  const bool handshake_lost = handshake_ && handshake_->OnLost(frame);
  if (!frame.payload.empty()) {
    tracker_.OnShardLost(frame, Now());
    return;
  }
  if (handshake_lost) WriteOneFrame();
}

// Returns true only if a copy was put into retransmissions_. False also covers a split frame that
// was handed back to the cache, because its lost block will not be continued.
bool BlockCodingStreamWriter::OnFrameLost(StreamFrame& frame, int64_t now, bool budget) {
  // This resend is made from the lost frame as it stands, without asking the cache or the visitor.
  if (budget) {
    StreamFrame again = frame;
    // Send builds a current handshake into the copy if one is due, so the old one must not go
    // along.
    StripStreamHandshake(again);
    again.sending_attribute |= StreamFrame::kAttributeRetransmission;
    retransmissions_.push_back(again);
    WriteOneFrame();
    return true;
  }
  // Repair shards have no sequence, so without the budget they are not sent again.
  if (!frame.sequence || !cache_.CanResend(*frame.sequence)) return false;
  const uint32_t sequence = *frame.sequence;
  if ((frame.flags & StreamFrame::kFecBlock) != 0) {
    // A split frame cannot go again as one frame: it is split anew as a
    // block of its own, and the lost block is over.
    if (visitor_ != nullptr && !visitor_->ShouldRetransmit(sequence, frame)) return false;
    if (cache_.MarkLost(sequence, now, true)) WriteOneFrame();
    return false;
  }
  StreamFrame again;
  if ((frame.flags & StreamFrame::kFecShard) != 0) {
    // The shard again with its own header: the peer reads one from every
    // frame that carries the shard bit.
    again = frame;
    StripStreamHandshake(again);
  } else {
    StreamCacheEntry* e = cache_.Lookup(sequence);
    if (e == nullptr) return false;
    again.stream_id = stream_id_;
    again.flags = (e->flags & StreamCacheEntry::kPush) != 0 ? StreamFrame::kPush : 0;
    // Taken from the cache, so nothing the lost frame carried besides the message is repeated.
    again.payload = e->payload;
    again.payload_tag = e->tag;
    again.sequence = sequence;
    again.frame_tag = frame_tag_;
  }
  again.sending_attribute |= StreamFrame::kAttributeRetransmission;
  if (visitor_ != nullptr && !visitor_->ShouldRetransmit(sequence, again)) return false;
  // Comes after the visitor's answer, so a refusal there leaves the cache entry unmarked.
  if (!cache_.MarkLost(sequence, now, false)) return false;
  retransmissions_.push_back(again);
  WriteOneFrame();
  return true;
}

// Copies the frames to keep into a new queue in their old order. Plain frames have no shard header
// and stay.
void BlockCodingStreamWriter::DropQueuedBlock(uint16_t block_id) {
  for (RingDeque<StreamFrame>* queue : {&shards_, &retransmissions_}) {
    RingDeque<StreamFrame> kept;
    for (size_t i = 0; i < queue->size(); ++i) {
      const std::optional<FecShardHeader> h = BlockWriterHeader((*queue)[i]);
      if (!h || h->block_id != block_id) kept.push_back((*queue)[i]);
    }
    queue->swap(kept);
  }
  if (queued_block_ && *queued_block_ == block_id) queued_block_.reset();
}

void BlockCodingStreamWriter::OnBlockFinished(uint16_t block_id) {
  // Only the finished block's shards leave; anything else queued stays.
  if (queued_block_ && *queued_block_ == block_id) DropQueuedBlock(block_id);
}

void BlockCodingStreamWriter::OnWindowUpdate(uint64_t offset) {
  if (ApplyStreamWindowUpdate(flow_controller_, offset)) WriteUntilDone();
}

// Queued shards point to cached frames by sequence, so the queues are emptied along with the
// cache.
void BlockCodingStreamWriter::DiscardCachedFrames() {
  cache_.Reset();
  shards_.clear();
  retransmissions_.clear();
  queued_block_.reset();
}

// The order matters: expired frames leave before anything is written, and a block closed here has
// its shards sent by the write in the same tick.
void BlockCodingStreamWriter::OnTimer(int64_t now) {
  // A last check of 0 means none has been made, so the first tick always looks for expired frames.
  if (last_expiry_check_ == 0 || now >= last_expiry_check_ + expiry_interval_) {
    last_expiry_check_ = now;
    cache_.DropExpired(now);
  }
  // A block is closed when it holds k frames or more, which can happen if k was lowered while it
  // was open, or when its deadline has passed. A deadline of 0 means none is set.
  if (encoder_.pending_data() > 0 &&
      (encoder_.pending_data() >= encoder_.k() || (block_deadline_ != 0 && now > block_deadline_))) {
    CloseBlockIntoQueue();
  }
  WriteUntilDone();
  RunRedundancyTick(now);
}

// The first tick only notes the time. After the warm-up the controller is consulted at most once
// per period, so that it has path statistics to go by.
void BlockCodingStreamWriter::RunRedundancyTick(int64_t now) {
  if (first_tick_time_ == 0) {
    first_tick_time_ = now;
    return;
  }
  if (now < first_tick_time_ + kAdaptiveWarmUp) return;
  if (last_redundancy_tick_ != 0 && now < last_redundancy_tick_ + kRedundancyTickPeriod) return;
  // Noted even without a controller, so one installed later joins the running period.
  last_redundancy_tick_ = now;
  if (!redundancy_ || owner_ == nullptr) return;
  if (const PathStats* stats = owner_->GetPathStats()) redundancy_->Tick(*stats, now);
}

void BlockCodingStreamWriter::SetFrameLifetime(int64_t lifetime) {
  cache_.set_frame_lifetime(lifetime);
  // A negative lifetime is passed to the cache but leaves the interval of the expiry checks alone.
  if (lifetime < 0) return;
  const int64_t half = lifetime == kInfiniteTime ? kInfiniteTime / 2 : std::llround(static_cast<double>(lifetime) * 0.5);
  // Half the lifetime within bounds: 600000 gives 300000, 50000 is raised from 25000 to 100000,
  // and 4000000 is lowered from 2000000 to 1000000.
  expiry_interval_ = std::clamp<int64_t>(half, 100000, 1000000);
}

void BlockCodingStreamWriter::SetOwner(StreamOwner* owner) {
  StreamWriterBase::SetOwner(owner);
  if (owner == nullptr) {
    timer_.reset();
    gather_alarm_.reset();
    // With the alarm gone nothing would end the turn, and later frames would only pile up in the
    // cache.
    gathering_ = false;
  }
}

// Adaptive mode ignores the numbers given and leaves them to the controller. Fixed numbers above
// the limit are refused, not lowered, and the block time in the same request is then not applied
// either.
bool BlockCodingStreamWriter::SetFecParameters(const FecParameters& p) {
  if (!p.has_fec) return false;
  bool result = false;
  if (p.adaptive) {
    redundancy_ = std::make_unique<FecRedundancyController>(this);
    result = true;
  } else {
    if (has_limit_ && (p.num_unique > limit_k_ || p.num_redundancy > limit_m_)) return false;
    result = encoder_.SetParameters(p.num_unique, p.num_redundancy);
    // Adaptive mode ends only once the fixed numbers have been accepted.
    if (result) redundancy_.reset();
  }
  if (p.has_block_time) {
    encoder_.set_max_block_time(p.block_time);
    result = true;
  }
  return result;
}

bool BlockCodingStreamWriter::GetFecParameters(FecParameters* out) const {
  out->has_fec = true;
  out->num_unique = encoder_.configured_k();
  out->num_redundancy = encoder_.configured_m();
  out->adaptive = false;
  out->has_block_time = true;
  out->block_time = encoder_.max_block_time();
  if (redundancy_) {
    // In adaptive mode 1 and 0 are reported in place of the numbers in use at the moment.
    out->adaptive = true;
    out->num_unique = 1;
    out->num_redundancy = 0;
  }
  return true;
}

bool BlockCodingStreamWriter::SetFecParametersEx(const FecParametersEx& p) {
  // Two zeros lift the limit; the numbers in use stay as they are.
  if (p.num_unique == 0 && p.num_redundancy == 0) {
    has_limit_ = false;
    return true;
  }
  if (!FecBlockEncoder::ValidParameters(p.num_unique, p.num_redundancy)) return false;
  has_limit_ = true;
  limit_k_ = p.num_unique;
  limit_m_ = p.num_redundancy;
  // Numbers already in use are brought under the new limit at once: 10 and 4 under a limit of 8
  // and 5 become 8 and 4.
  if (encoder_.configured_k() > limit_k_ || encoder_.configured_m() > limit_m_) {
    encoder_.SetParameters(std::min(limit_k_, encoder_.configured_k()), std::min(limit_m_, encoder_.configured_m()));
  }
  return true;
}

bool BlockCodingStreamWriter::GetFecParametersEx(FecParametersEx* out) const {
  if (!has_limit_) return false;
  out->num_unique = limit_k_;
  out->num_redundancy = limit_m_;
  return true;
}

uint32_t BlockCodingStreamWriter::GetFecOverheadPercent() const {
  const uint32_t k = encoder_.configured_k();
  // Rounded down: 1 repair shard for 3 source shards gives 33.
  return k == 0 ? 0 : encoder_.configured_m() * 100u / k;
}

// Lowers the numbers to the limit where SetFecParameters would refuse them: under a limit of 8 and
// 2, a request for 10 and 1 sets 8 and 1.
void BlockCodingStreamWriter::SetSourceAndRepair(uint16_t source, uint16_t repair) {
  if (has_limit_) {
    source = std::min(limit_k_, source);
    repair = std::min(limit_m_, repair);
  }
  encoder_.SetParameters(source, repair);
}

bool BlockCodingStreamWriter::PickResendFrame(StreamFrame* out, int64_t now, uint32_t max_length) {
  return PickCachedResendFrame(cache_, out, now, max_length);
}

}  // namespace zorva::nyt
