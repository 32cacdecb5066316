#include "nyt/media/media_stream.h"

#include <algorithm>
#include <cstring>

#include "nyt/network/path_stats.h"
#include "nyt/network/stream_factory.h"
#include "nyt/stream/receive_window.h"
#include "nyt/stream/stream_serializer.h"

namespace zorva::nyt {
namespace {

constexpr uint32_t kSentRingStart = 64;

// Serial-number order of 32-bit frame ids: `a` is newer than `b` when
// a - b - 1 is below 2^31 - 2.
bool mediaFrameNewer(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>(a - b - 1) < 0x7FFFFFFEu;
}

bool mediaHasRepair(const MediaFrameInfo& info) {
  return info.packet_count != info.source_packet_count;
}

uint32_t mediaPeekU16(const BufferChain& chain, uint32_t offset) {
  uint8_t b[2] = {0, 0};
  uint32_t copied = 0;
  for (const BufferSlice& s : chain) {
    if (copied == 2) break;
    if (offset >= s.length()) {
      offset -= s.length();
      continue;
    }
    const uint32_t take = std::min<uint32_t>(2 - copied, s.length() - offset);
    std::memcpy(b + copied, s.data() + offset, take);
    copied += take;
    offset = 0;
  }
  return static_cast<uint32_t>(b[0] | b[1] << 8);
}

}  // namespace

// ---- MediaStream ----

StreamConfig MediaStream::ConfigFor(uint8_t direction, const MediaStreamSettings& settings) {
  StreamConfig config;
  if (BidiHasPairing(settings.bidi)) {
    config.has_option3 = true;
    config.option3 = BidiPairId(settings.bidi);
  }
  if (direction == StreamFactory::kOutgoing) {
    config.has_writer = true;
    config.writer_config.type = settings.writer_mode;
    // The writer parameter names the send queue of the writer's cache here;
    // media streams keep theirs first in, first out.
    config.writer_config.parameter = 0;
    config.has_max_retransmit = true;
    config.max_retransmit = kUnlimitedRetransmit;
  } else {
    config.has_reader = true;
    config.reader_type = settings.writer_mode;
  }
  return config;
}

MediaStream::MediaStream(uint16_t id, StreamOwner* owner,
                         std::unique_ptr<MediaFrameSerializer> media, uint16_t type,
                         const MetaBytes& meta, const TransportClock* clock, uint8_t direction,
                         const MediaStreamSettings& settings)
    // The media serializer frames every packet; the stream layer adds no
    // header of its own.
    : StreamBase(id, owner, std::make_unique<StreamSerializer>(StreamSerializer::Kind::kPlain),
                 type, meta, clock, ConfigFor(direction, settings)),
      media_(std::move(media)),
      retransmit_deadline_(settings.retransmit_deadline),
      options_(settings.options) {}

MediaStream::~MediaStream() {
  // The writer calls back into this class; it goes before the tables.
  reader_.reset();
  writer_.reset();
}

uint64_t MediaStream::DoWrite(BufferChain&& data, uint8_t flags, uint8_t, uint32_t tag) {
  return SendFrame(std::move(data), flags, tag);
}

uint64_t MediaStream::SendFrame(BufferChain&& frame, uint8_t flags, uint32_t timestamp) {
  BufferChain packet;
  uint32_t sequence = 0;
  if (!media_->SerializeWithSequence(std::move(frame), &packet, &sequence) || packet.empty()) {
    return MakeWriteResult(WriteResult::kInvalidFormat);
  }
  return WritePacket(std::move(packet), flags, timestamp);
}

uint64_t MediaStream::WritePacket(BufferChain&& packet, uint8_t flags, uint32_t timestamp) {
  if (!writer_) return MakeWriteResult(WriteResult::kBrokenPipe);
  StreamCacheEntry entry;
  entry.length = packet.total_length();
  entry.flags = flags & (StreamCacheEntry::kPush | StreamCacheEntry::kSendOnce);
  entry.priority = priority_;
  entry.tag = timestamp;
  if (!serializer_->Stamp(packet, entry)) return MakeWriteResult(WriteResult::kInvalidFormat);
  entry.payload = std::move(packet);
  return writer_->WriteFrame(std::move(entry));
}

void MediaStream::SetMediaOption(const MediaOption& option) {
  if (!option.disabled) return;
  disabled_ = *option.disabled != 0;
  if (disabled_ && repair_mode_) SetRepairMode(false);
}

void MediaStream::OnFrameReceived(uint32_t, StreamFrame& frame) {
  const uint32_t length = frame.GetLength();
  bool accepted = false;
  BufferChain data;
  if (!closed() && media_->Deserialize(frame.payload, &data) && !data.empty()) {
    accepted = true;
    uint32_t sequence = 0;
    const uint32_t limit = media_->SequenceLimit();
    if (limit != 0 && media_->ReadSequence(frame.payload, &sequence)) {
      if (!receive_window_) receive_window_ = std::make_unique<ReceiveWindow>(limit);
      accepted = receive_window_->Accept(Now(), sequence & limit);
    }
    if (accepted && (state_ & kFrameCallbackSet) != 0) {
      BufferSlice slice = data.count() == 1 ? data.slice(0) : data.Coalesce();
      InvokeFrameCallback(slice);
    }
  }
  if (observer_ != nullptr) observer_->OnFrameArrived(length, accepted);
}

// ---- frame tracking ----

void MediaStream::OnFrameSent(uint32_t sequence, const StreamFrame& frame, int64_t now) {
  (void)now;
  if (frame.payload.empty()) return;
  OnPacketSent(sequence, frame);
}

void MediaStream::OnPacketSent(uint32_t ref, const StreamFrame& packet) {
  if (disabled_) return;
  MediaFrameInfo info;
  if (!media_->ReadChainFrameInfo(packet.payload, &info)) {
    RememberSent(ref, false, info);
    return;
  }
  RememberSent(ref, true, info);
  if (!mediaHasRepair(info)) {
    if (repair_mode_ && ++frames_without_repair_ > kMaxFramesWithoutRepair) SetRepairMode(false);
    return;
  }
  frames_without_repair_ = 0;
  if (!repair_mode_) SetRepairMode(true);
  MediaFrameState fresh;
  fresh.packet_count = info.packet_count;
  fresh.source_packet_count = info.source_packet_count;
  bool inserted = false;
  MediaFrameState* state = frames_.FindOrInsert(info.frame_id, fresh, &inserted);
  if (inserted) RequestTimer();
  if (state->packets_sent < state->packet_count) {
    ++state->packets_sent;
    if (info.packet_index < state->source_packet_count) ++state->source_packets_sent;
  }
  state->last_activity = Now();
}

void MediaStream::OnFramesAckedHook(std::vector<StreamFrame>& frames, int64_t now) {
  OnPacketsAcked(frames, now);
}

void MediaStream::OnPacketsAcked(std::vector<StreamFrame>& packets, int64_t now) {
  if (disabled_) return;
  for (const StreamFrame& p : packets) {
    if (!p.sequence) break;
    // Acknowledged packets come without payload: the send hook's reading
    // stands in for it.
    const SentPacket* sent = FindSent(*p.sequence);
    if (sent == nullptr) continue;
    if (sent->used != 2 || sent->packet_count == sent->source_packet_count) break;
    const uint32_t frame_id = sent->frame_id;
    sent_[*p.sequence & (sent_.size() - 1)].used = 0;
    MediaFrameState* state = frames_.Find(frame_id);
    if (state == nullptr) continue;
    ++state->packets_acked;
    state->last_activity = now;
    if (state->packets_sent >= state->packet_count &&
        state->packets_acked >= state->source_packet_count) {
      frames_.Erase(frame_id);
    }
    if (mediaFrameNewer(frame_id, newest_acked_frame_)) newest_acked_frame_ = frame_id;
  }
}

bool MediaStream::ShouldRetransmitHook(uint32_t sequence, const StreamFrame& frame) {
  return ShouldRetransmit(sequence, frame);
}

bool MediaStream::ShouldRetransmit(uint32_t reference, const StreamFrame& packet) {
  if (disabled_) return true;
  MediaFrameInfo info;
  if (!media_->ReadChainFrameInfo(packet.payload, &info)) return false;
  if (!mediaHasRepair(info)) return true;
  const MediaFrameState* state = frames_.Find(info.frame_id);
  if (state == nullptr || state->packets_acked >= state->source_packet_count) return false;
  if (!repair_retransmission_ && state->source_packets_sent >= state->source_packet_count &&
      info.packet_index >= state->source_packet_count) {
    return false;
  }
  const bool current =
      info.frame_id == newest_acked_frame_ || mediaFrameNewer(info.frame_id, newest_acked_frame_);
  if (current && retransmit_deadline_ > 0 && (info.kind == 2 || info.kind == 4 || info.kind == 5) &&
      state->packet_count > state->source_packet_count) {
    const Deadline d{Now() / 1000 + retransmit_deadline_, reference, info.frame_id};
    auto at = std::upper_bound(deadlines_.begin(), deadlines_.end(), d.at_ms,
                               [](int64_t t, const Deadline& e) { return t < e.at_ms; });
    deadlines_.insert(at, d);
    RequestTimer();
    return false;
  }
  if (retransmit_listener_) retransmit_listener_(info.frame_id, *state);
  return true;
}

void MediaStream::OnTimer(int64_t now) {
  if (frames_.size() != 0) {
    frames_.EraseIf(
        [now](uint32_t, const MediaFrameState& s) { return now - s.last_activity > kFrameExpiry; });
  }
  if (deadlines_.empty()) return;
  const int64_t now_ms = now / 1000;
  size_t due = 0;
  while (due < deadlines_.size() && deadlines_[due].at_ms <= now_ms) ++due;
  if (due == 0) return;
  // Taken out first: handing a packet to the writer may queue new entries.
  std::vector<Deadline> taken(deadlines_.begin(), deadlines_.begin() + static_cast<ptrdiff_t>(due));
  deadlines_.erase(deadlines_.begin(), deadlines_.begin() + static_cast<ptrdiff_t>(due));
  for (const Deadline& d : taken) {
    const MediaFrameState* state = frames_.Find(d.frame_id);
    if (state == nullptr || !writer_) continue;
    if (retransmit_listener_) retransmit_listener_(d.frame_id, *state);
    writer_->Retransmit(d.reference, now);
  }
}

void MediaStream::OnRemoteMaxRetransmitTimes(uint8_t times) {
  if (writer_) writer_->SetMaxRetransmitTimes(times);
}

void MediaStream::OnRemoteFrameLifetime(int64_t lifetime) {
  if (writer_) writer_->SetFrameLifetime(lifetime);
}

void MediaStream::RequestTimer() {
  if ((state_ & kTimerRequested) != 0) return;
  state_ |= kTimerRequested;
  ReevaluateTimer();
}

// ---- the sent-packet ring ----

const MediaStream::SentPacket* MediaStream::FindSent(uint32_t reference) const {
  if (sent_.empty()) return nullptr;
  const SentPacket& p = sent_[reference & (sent_.size() - 1)];
  return p.used != 0 && p.reference == reference ? &p : nullptr;
}

void MediaStream::RememberSent(uint32_t reference, bool readable, const MediaFrameInfo& info) {
  if (sent_.empty()) sent_.resize(kSentRingStart);
  // A slot still holding a packet of a tracked frame is not overwritten:
  // its acknowledgement still counts. Packets of other frames may go.
  while (true) {
    SentPacket& slot = sent_[reference & (sent_.size() - 1)];
    if (slot.used == 0 || slot.reference == reference || !SentIsLive(slot)) break;
    GrowSent();
  }
  SentPacket& slot = sent_[reference & (sent_.size() - 1)];
  slot.reference = reference;
  slot.used = readable ? 2 : 1;
  slot.frame_id = info.frame_id;
  slot.packet_count = info.packet_count;
  slot.source_packet_count = info.source_packet_count;
}

void MediaStream::GrowSent() {
  std::vector<SentPacket> old;
  old.swap(sent_);
  size_t size = old.size() * 2;
  // Doubled until no two live packets share a slot.
  for (;;) {
    sent_.assign(size, SentPacket{});
    const size_t mask = size - 1;
    bool clash = false;
    for (const SentPacket& p : old) {
      if (p.used == 0 || !SentIsLive(p)) continue;
      SentPacket& slot = sent_[p.reference & mask];
      if (slot.used != 0) {
        clash = true;
        break;
      }
      slot = p;
    }
    if (!clash) return;
    size *= 2;
  }
}

// ---- LossAdaptiveMediaStream ----

void LossAdaptiveMediaStream::OnTimer(int64_t now) {
  MediaStream::OnTimer(now);
  const PathStats* stats = owner_ != nullptr ? owner_->GetPathStats() : nullptr;
  const bool has_sample = stats != nullptr && stats->link_loss_ratio.has_value();
  if (!loss_started_) {
    loss_started_ = true;
    smoothed_loss_ = last_loss_ = has_sample ? *stats->link_loss_ratio : 0.0f;
    last_loss_update_ = now;
  } else {
    const float sample = has_sample ? *stats->link_loss_ratio : last_loss_;
    if (sample != last_loss_ || now - last_loss_update_ > kLossRefresh) {
      smoothed_loss_ = sample >= smoothed_loss_ ? 0.3f * sample + 0.7f * smoothed_loss_
                                                : (sample + 7.0f * smoothed_loss_) / 8.0f;
      last_loss_ = sample;
      last_loss_update_ = now;
    }
  }
  const bool limited = stats != nullptr && stats->bw_in_limit;
  set_repair_retransmission(
      !(smoothed_loss_ > kRepairOffMinLoss && smoothed_loss_ <= kRepairOffMaxLoss && limited));
}

// ---- FragmentingMediaStream ----

uint64_t FragmentingMediaStream::SendFrame(BufferChain&& frame, uint8_t flags, uint32_t timestamp) {
  const uint32_t total = frame.total_length();
  if (total < kFrameHeader) return MakeWriteResult(WriteResult::kInvalidFormat);
  const uint32_t count = mediaPeekU16(frame, 21);
  if (count == 1) return MediaStream::SendFrame(std::move(frame), flags, timestamp);
  // Every packet is checked before the first one goes out.
  uint32_t offset = kFrameHeader;
  for (uint32_t i = 0; i < count; ++i) {
    if (total - offset < kPacketHeader) return MakeWriteResult(WriteResult::kInvalidFormat);
    const uint32_t length = mediaPeekU16(frame, offset + 11);
    if (total - offset - kPacketHeader < length)
      return MakeWriteResult(WriteResult::kInvalidFormat);
    offset += kPacketHeader + length;
  }
  uint8_t header[kFrameHeader];
  {
    uint32_t copied = 0;
    for (const BufferSlice& s : frame) {
      const uint32_t take = std::min(kFrameHeader - copied, s.length());
      std::memcpy(header + copied, s.data(), take);
      copied += take;
      if (copied == kFrameHeader) break;
    }
  }
  header[21] = 1;
  header[22] = 0;
  uint64_t result = MakeWriteResult(WriteResult::kOk, total);
  offset = kFrameHeader;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = mediaPeekU16(frame, offset + 11);
    const uint32_t piece = kPacketHeader + length;
    const uint32_t size = kFrameHeader + piece;
    header[0] = static_cast<uint8_t>(size);
    header[1] = static_cast<uint8_t>(size >> 8);
    BufferChain one;
    one.Reserve(frame.count() + 1);
    one.PushBack(BufferSlice(BufferBlock::CreateFrom(header, kFrameHeader)));
    BufferChain rest(frame);
    rest.Consume(offset);
    uint32_t left = piece;
    for (const BufferSlice& s : rest) {
      if (left == 0) break;
      const uint32_t take = std::min(left, s.length());
      one.PushBack(s.Sub(0, take));
      left -= take;
    }
    offset += piece;
    BufferChain packet;
    uint32_t sequence = 0;
    if (!media_->SerializeWithSequence(std::move(one), &packet, &sequence) || packet.empty())
      continue;
    const uint64_t r = WritePacket(std::move(packet), flags, timestamp);
    if (WriteResultCode(r) != WriteResult::kOk) result = r;
  }
  return result;
}

}  // namespace zorva::nyt
