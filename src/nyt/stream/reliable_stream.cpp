/*
 * Carries one stream in strict sequence order. Written bytes pass through the coalescer, which
 * holds them or cuts them into chunks that WriteFrames stamps and hands to the writer. Received
 * frames wait in a ring whose first slot is the next expected sequence, and leave from its front,
 * pushed to the frame callback or pulled by DoRead; both ways out advance the expected sequence
 * and credit the flow controller. Acknowledgements release held bytes and finish a close that
 * waits for the writer to empty.
 */
#include "nyt/stream/reliable_stream.h"

#include <algorithm>

#include "nyt/base/logging.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/flow_controller.h"
#include "nyt/stream/stream_serializer.h"

namespace zorva::nyt {

namespace {
// A chain of many small writes is joined before it could outgrow the slices
// one frame may hold.
constexpr uint32_t kCoalescerMaxSlices = 200;
}  // namespace

// ---- WriteCoalescer ----

uint32_t WriteCoalescer::FramePayload() const {
  // The owner is read through the stream's own field on each call, so a detached stream shows up
  // here as null and its limit as 0. The answer never falls below 1: a limit of 1400 with a
  // reserve of 60 gives 1340, a limit of 50 gives 1.
  const StreamOwner* owner = owner_ != nullptr ? *owner_ : nullptr;
  const uint64_t max = owner != nullptr ? const_cast<StreamOwner*>(owner)->GetMaxStreamPayload() : 0;
  const uint64_t reserve = header_reserve_ + (writer_ != nullptr ? writer_->GetFrameOverhead() : 0);
  return max > reserve ? static_cast<uint32_t>(max - reserve) : 1;
}

uint64_t WriteCoalescer::Room() const {
  if (writer_ == nullptr) return 0;
  uint64_t bytes = writer_->GetAvailableBytes();
  const uint32_t frames = writer_->GetAvailableFrames();
  // Frames can run out before bytes: 3 free frames of 1000 bytes cap the room at 3000 even if
  // 10000 bytes are free. UINT32_MAX means no frame limit. Bytes held in pending_ are still
  // included; Writable and Add subtract them.
  if (frames != UINT32_MAX) bytes = std::min<uint64_t>(bytes, static_cast<uint64_t>(frames) * FramePayload());
  return bytes;
}

uint32_t WriteCoalescer::Writable() const {
  const uint64_t room = Room();
  return room > pending_bytes() ? static_cast<uint32_t>(room - pending_bytes()) : 0;
}

uint64_t WriteCoalescer::Add(BufferChain& input, uint32_t tag, std::vector<FrameChunk>* frames, int64_t now,
                             bool push) {
  const uint64_t pending = pending_.total_length();
  uint64_t e = input.total_length() + pending;
  uint64_t result = MakeWriteResult(WriteResult::kOk, input.total_length());
  if (e == 0) return result;
  const uint64_t f = Room();
  if (f < e) {
    // Held bytes were accepted earlier and go first. With 300 held, 1000 new and room for 1000, a
    // partial write keeps 700 of the input and reports 700. Otherwise the refusal leaves both
    // chains untouched.
    if (!allow_partial_ || f <= pending) return MakeWriteResult(WriteResult::kNoBuffer);
    TrimChainTo(input, static_cast<uint32_t>(f - pending));
    result = MakeWriteResult(WriteResult::kTruncated, static_cast<uint32_t>(f - pending));
    e = f;
  }
  const uint32_t h = FramePayload();
  if (!coalesce_) {
    // Without coalescing pending_ stays empty and the input keeps its tag. The coalescing path
    // passes tag 0, since one frame may mix bytes of several writes.
    SplitChain(input, tag, h, frames, nullptr);
    return result;
  }
  if (pending_.empty()) first_pending_time_ = now;
  if (pending_.count() + input.count() > kCoalescerMaxSlices) pending_ = BufferChain(pending_.Coalesce());
  if (input.count() > kCoalescerMaxSlices) input = BufferChain(input.Coalesce());
  for (const BufferSlice& slice : input) pending_.PushBack(slice);
  input.Clear();
  // While the writer is busy, short data waits: with 1000-byte frames a total of 900 is held. With
  // an idle writer there may be no acknowledgement to release it later, so everything goes out
  // now, as it does on a push.
  if (!push && writer_ != nullptr && !writer_->IsEmpty()) {
    if (e < h) return result;
    BufferChain rest;
    SplitChain(pending_, 0, h, frames, &rest);
    pending_ = std::move(rest);
    if (pending_.empty()) first_pending_time_ = 0;
    return result;
  }
  TakeAll(frames);
  return result;
}

void WriteCoalescer::TakeAll(std::vector<FrameChunk>* frames) {
  if (!pending_.empty()) SplitChain(pending_, 0, FramePayload(), frames, nullptr);
  pending_.Clear();
  first_pending_time_ = 0;
}

// ---- ReliableStream ----

StreamConfig ReliableStream::ConfigFor(uint8_t direction, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  // Static, since it runs before the base class is constructed. For example, a =
  // 0x0000000200070001 gives option 3 the value 7 and selects type 2.
  StreamConfig config;
  if ((a & 0xFF) != 0) {
    config.has_option3 = true;
    config.option3 = static_cast<uint16_t>(a >> 16);
  }
  if (direction == 2) {
    config.has_writer = true;
    config.writer_config.type = static_cast<uint32_t>(a >> 32);
    // The receiving side delivers nothing past a gap, so a frame the writer gave up on would stall
    // the stream; hence no retransmit limit and no expiry.
    config.has_max_retransmit = true;
    config.max_retransmit = kUnlimitedRetransmit;
    config.has_frame_lifetime = true;
    config.frame_lifetime = kInfiniteTime;
    config.has_cache_bytes = true;
    config.cache_bytes = std::min<uint64_t>(c & 0xFFFFFFFFu, kMaxWriterCache);
    config.frame_tag = static_cast<uint16_t>(c >> 32);
  } else {
    config.has_reader = true;
    config.reader_type = static_cast<uint32_t>(a >> 32);
  }
  config.has_flow_control = true;
  config.send_window_offset = static_cast<uint32_t>(b);
  config.receive_window = static_cast<uint32_t>(b >> 32);
  config.receive_window_limit = static_cast<uint32_t>(d);
  config.auto_tune = static_cast<uint8_t>(d >> 32);
  return config;
}

ReliableStream::ReliableStream(uint16_t id, StreamOwner* owner, uint16_t type, const MetaBytes& meta,
                               const TransportClock* clock, uint8_t direction, uint64_t a, uint64_t b, uint64_t c,
                               uint64_t d)
    : ReliableStream(id, owner, StreamSerializer::ForStreamType(type), type, meta, clock, direction, a, b, c, d) {}

ReliableStream::ReliableStream(uint16_t id, StreamOwner* owner, std::unique_ptr<StreamSerializer>&& serializer,
                               uint16_t type, const MetaBytes& meta, const TransportClock* clock, uint8_t direction,
                               uint64_t a, uint64_t b, uint64_t c, uint64_t d)
    : StreamBase(id, owner, std::move(serializer), type, meta, clock, ConfigFor(direction, a, b, c, d)),
      coalescer_(StreamSerializer::kMaxHeaderSize, ((d >> 40) & 0xFF) != 0) {
  // The base constructor has built the writer by now; on an incoming stream it is null and Room
  // answers 0. Passing the address of owner_ lets the coalescer follow SetOwner and Detach.
  coalescer_.Bind(writer_.get(), &owner_);
}

ReliableStream::~ReliableStream() {
  // A close still waiting for the drain is dropped here, not run.
  coalescer_.Clear();
  pending_close_ = nullptr;
  reorder_ring_.clear();
}

void ReliableStream::SetFirstFrameRepeatSendTimes(uint8_t times) {
  NYT_LOG(1) << "Reliable(" << id_ << ") " << "Set first frame repeat send times: " << static_cast<int>(times);
  first_frame_repeat_ = std::min<uint8_t>(times, 2);
}

// Subtracts the bytes held by the coalescer, which the writer has not seen yet. The base class's
// writable checks come through this override.
uint32_t ReliableStream::GetWritableBytes() const { return writer_ ? coalescer_.Writable() : 0; }

void ReliableStream::OnFrameReceived(uint32_t sequence, StreamFrame& frame) {
  const uint32_t length = frame.GetLength();
  const uint32_t mask = sequence_mask_;
  // Distance behind the expected sequence, modulo the sequence space; less than half the space
  // means old. With mask 0xffff and 5 expected, 65534 is 7 behind and dropped; with 65534
  // expected, 1 gives 65533 and counts as 3 ahead.
  const uint32_t d = (expected_sequence_ - sequence) & mask;
  if (closed() || (d != 0 && d < mask / 2)) {
    if (observer_ != nullptr) observer_->OnFrameArrived(length, false);
    if (!closed()) {
      NYT_LOG(0) << "Reliable(" << id_ << ") " << "received too old frame " << sequence << ", expected "
                 << expected_sequence_;
    }
    return;
  }
  std::optional<BufferSlice> data = serializer_ ? serializer_->Strip(frame.payload) : std::nullopt;
  uint64_t offset = 0;
  bool has_offset = false;
  if (serializer_) {
    if (const std::optional<uint64_t> read = serializer_->ReadOffset(frame.payload)) {
      offset = *read;
      has_offset = true;
    }
  }
  // An empty slice marks a missing frame in the ring, so a frame without data cannot be stored
  // there.
  if (!data || data->empty()) {
    if (observer_ != nullptr) observer_->OnFrameArrived(length, false);
    return;
  }
  // A peer cannot make this side buffer beyond the window it may use.
  if (flow_controller_ && has_offset &&
      (offset > UINT64_MAX / 2 || offset + data->length() > flow_controller_->bytes_consumed() +
                                                              flow_controller_->receive_window_size_limit())) {
    // Testing the offset against half the 64-bit range first keeps the sum from wrapping. With
    // 1000 bytes consumed and a limit of 5000, data ending at 6000 passes and data ending at 6001
    // is dropped without taking a slot.
    ++frames_beyond_window_;
    if (observer_ != nullptr) observer_->OnFrameArrived(length, false);
    return;
  }
  // Slot 0 always stands for expected_sequence_, so the distance ahead is the ring index. A slot
  // already filled keeps its first copy and the duplicate is reported as not accepted.
  const size_t slot = (sequence - expected_sequence_) & mask;
  const size_t n = reorder_ring_.size();
  bool accepted = false;
  const uint32_t data_length = data->length();
  if (slot < n) {
    if (reorder_ring_[slot].empty()) {
      reorder_ring_[slot] = std::move(*data);
      accepted = true;
    }
  } else {
    if (slot > n + 100) {
      NYT_LOG(2) << "Reliable(" << id_ << ") " << "Lost too much frames, expected: " << expected_sequence_
                 << ", received: " << sequence;
    }
    // Missing frames get empty slots: with 2 slots in use and a frame for slot 5, three empty ones
    // are added and the data lands at index 5.
    reorder_ring_.Reserve(slot + 1);
    while (reorder_ring_.size() < slot) reorder_ring_.push_back(BufferSlice());
    reorder_ring_.push_back(std::move(*data));
    accepted = true;
  }
  if (observer_ != nullptr) observer_->OnFrameArrived(length, accepted);
  if (accepted && flow_controller_ && has_offset) flow_controller_->UpdateHighestReceivedByteOffset(offset + data_length);
  DeliveryCheck();
}

void ReliableStream::DeliveryCheck() {
  if ((state_ & kFrameCallbackSet) == 0 || reorder_ring_.empty() || reorder_ring_.front().empty()) return;
  // Mode 0 tries on each arrival. Mode 1 calls only if the last pass or read left nothing
  // deliverable, so after a refusal it stays quiet until the application has read the ring down to
  // a gap or its end.
  if (frame_callback_mode_ == 0 || (frame_callback_mode_ == 1 && !pending_left_)) DeliveryPass();
}

void ReliableStream::DeliveryPass() {
  const uint32_t mask = sequence_mask_;
  while ((state_ & kFrameCallbackSet) != 0 && !reorder_ring_.empty() && !reorder_ring_.front().empty()) {
    BufferSlice slice = std::move(reorder_ring_.front());
    reorder_ring_.pop_front();
    // The frame leaves the ring and the sequence advances before the callback, so a read made
    // inside it continues with the next frame.
    expected_sequence_ = (expected_sequence_ + 1) & mask;
    const uint32_t remembered = expected_sequence_;
    const bool taken = InvokeFrameCallback(slice);
    // A refused frame goes back only if the sequence did not move meanwhile. If 7 was offered and
    // the callback read 8 itself, putting 7 back would break the order, so it is dropped and
    // counted as consumed.
    if (!taken && expected_sequence_ == remembered) {
      reorder_ring_.push_front(std::move(slice));
      expected_sequence_ = (expected_sequence_ - 1) & mask;
      break;
    }
    if (!taken) {
      NYT_LOG(2) << "Reliable(" << id_ << ") " << "Do NOT call |ReadStreamData| and return false in "
                 << "on_stream_frame_received";
    }
    if (flow_controller_) flow_controller_->AddBytesConsumed(slice.length());
  }
  pending_left_ = !reorder_ring_.empty() && !reorder_ring_.front().empty();
}

bool ReliableStream::DoRead(std::vector<BufferSlice>* out, uint64_t max_bytes) {
  if (out == nullptr || reorder_ring_.empty()) return false;
  out->reserve(out->size() + std::min<uint64_t>(max_bytes / 1024, reorder_ring_.size()));
  uint64_t sum = 0;
  while (!reorder_ring_.empty() && !reorder_ring_.front().empty()) {
    if (sum == max_bytes) return true;
    BufferSlice& head = reorder_ring_.front();
    const uint64_t room = max_bytes - sum;
    uint32_t taken;
    // A frame read in part stays at the front with its sequence still expected. Reading 1500 bytes
    // from two frames of 1000 takes the first whole, leaves 500 bytes of the second and advances
    // the sequence by one.
    if (room < head.length()) {
      taken = static_cast<uint32_t>(room);
      out->push_back(head.Sub(0, taken));
      head = head.Sub(taken, head.length() - taken);
    } else {
      taken = head.length();
      out->push_back(std::move(head));
      reorder_ring_.pop_front();
      expected_sequence_ = (expected_sequence_ + 1) & sequence_mask_;
    }
    sum += taken;
    if (flow_controller_) flow_controller_->AddBytesConsumed(taken);
  }
  pending_left_ = !reorder_ring_.empty() && !reorder_ring_.front().empty();
  return sum != 0;
}

uint64_t ReliableStream::DoWrite(BufferChain&& data, uint8_t flags, uint8_t, uint32_t tag) {
  if (closing_) return MakeWriteResult(WriteResult::kBrokenPipe);
  std::vector<FrameChunk> frames = TakeFrameList();
  const bool push = (flags & 0x01) != 0;
  // A successful result counts bytes accepted, which may still be held in the coalescer with no
  // frame produced.
  const uint64_t result = coalescer_.Add(data, tag, &frames, Now(), push);
  if (WriteResultCode(result) == WriteResult::kNoBuffer) {
    NYT_LOG_LIMITED(1) << "Reliable(" << id_ << ") "
                       << "no buffer left in stream, cache_size_limitation: " << coalescer_.Writable();
    GiveBackFrameList(std::move(frames));
    return result;
  }
  WriteFrames(frames, push);
  GiveBackFrameList(std::move(frames));
  // Cleared after WriteFrames, so that each frame of the first write carries the repeat count.
  first_write_pending_ = false;
  return result;
}

void ReliableStream::WriteFrames(std::vector<FrameChunk>& frames, bool push) {
  for (FrameChunk& chunk : frames) {
    if (!writer_) return;
    StreamCacheEntry entry;
    entry.length = chunk.chain.total_length();
    entry.flags = push ? StreamCacheEntry::kPush : 0;
    entry.priority = priority_;
    if (first_write_pending_ && first_frame_repeat_ != 0) entry.repeat = first_frame_repeat_;
    if (!serializer_->Stamp(chunk.chain, entry)) {
      NYT_LOG(4) << "Reliable(" << id_ << ") " << "cannot stamp a frame of " << entry.length << " bytes";
      continue;
    }
    entry.payload = std::move(chunk.chain);
    entry.tag = chunk.tag;
    writer_->WriteFrame(std::move(entry));
  }
}

void ReliableStream::OnFramesAckedHook(std::vector<StreamFrame>&, int64_t now) {
  if (writer_ && coalescer_.pending_bytes() != 0) {
    const int64_t first = coalescer_.first_pending_time();
    // Held bytes are released here once older than the hold time: held since 1000000, they wait at
    // 1200000 and go at 1200001. An empty writer releases them at once, as no further
    // acknowledgement may follow.
    if ((first > 0 && first + kCoalesceHold < now) || writer_->IsEmpty()) {
      std::vector<FrameChunk> frames = TakeFrameList();
      coalescer_.TakeAll(&frames);
      WriteFrames(frames, false);
      GiveBackFrameList(std::move(frames));
    }
  }
  DrainCheck();
}

void ReliableStream::DoFlushCoalesced() {
  if (!writer_ || coalescer_.pending_bytes() == 0) return;
  std::vector<FrameChunk> frames = TakeFrameList();
  coalescer_.TakeAll(&frames);
  WriteFrames(frames, false);
  GiveBackFrameList(std::move(frames));
}

void ReliableStream::OnClose(int32_t error, uint16_t code, const std::string& detail, uint32_t) {
  if (reliable_closed_) return;
  // With error 0, or a code other than 0 and 5, the close is immediate and held bytes are
  // discarded. Error 1 with code 0 waits for the drain instead.
  if ((code != 0 && code != 5) || error == 0) {
    coalescer_.Clear();
    reliable_closed_ = true;
    BaseClose(error, code, detail);
    return;
  }
  // Flushing must precede DrainCheck, or the writer could look empty while bytes are still held.
  // It goes straight to WriteFrames, so the closed state that makes Write refuse does not stop it.
  DoFlushCoalesced();
  closing_ = true;
  pending_close_ = [this, error, code, detail] {
    reliable_closed_ = true;
    BaseClose(error, code, detail);
  };
  DrainCheck();
}

void ReliableStream::DrainCheck() {
  if (!closing_ || reliable_closed_ || !pending_close_) return;
  if (writer_ && !writer_->IsEmpty()) return;
  // Moved to a local first: the close notifies the owner, which may release the stream and with it
  // the member that would be running.
  std::function<void()> task = std::move(pending_close_);
  pending_close_ = nullptr;
  task();
}

}  // namespace zorva::nyt
