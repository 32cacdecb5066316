/*
 * Keeps packets sorted by playout order in one linked list and recycles the nodes of packets that
 * leave through a second list of spares. List insertion first compares payload types with the
 * caller's current speech and comfort-noise types, flushes on a change, then hands each packet to
 * the single-packet path, which drops, merges or replaces on an equal timestamp. Packets leave
 * from the front or by the discard calls, which count them before removal. The remaining queries
 * walk the list or read its two ends, so they depend on the order that insertion maintains.
 */
#include "webrtc/modules/audio_coding/neteq/packet_buffer_base.h"

#include <algorithm>
#include <optional>

#include "commons/diag/trace_event.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq_shared {

namespace {

// Only the codec level picks the counter: a RED copy with codec_level 0 and red_level 2 still
// counts as an ordinary packet.
void packetBufferCountDiscard(const Packet& packet, DiscardStatistics* stats) {
  RTC_CHECK(stats);
  if (packet.priority.codec_level > 0) {
    stats->SecondaryPacketsDiscarded(1);
  } else {
    stats->PacketsDiscarded(1);
  }
}

constexpr uint8_t kMergedPayloadType = 80;

// Spare frames beyond these are destroyed: enough for the frames a steady
// stream has in flight, and a bound when the codecs' frame kinds mix.
constexpr size_t kMaxSpareFrames = 16;

}  // namespace

PacketBufferBase::PacketBufferBase(size_t max_number_of_packets, const TickTimer* tick_timer,
                                   Options options)
    : max_number_of_packets_(max_number_of_packets), tick_timer_(tick_timer), options_(options) {}

PacketBufferBase::~PacketBufferBase() = default;

// Without flush_counts_discards the statistics are never touched, so null is accepted. The list
// nodes are destroyed here, not kept as spares.
void PacketBufferBase::FlushBuffer(DiscardStatistics* stats) {
  if (options_.flush_counts_discards) {
    RTC_CHECK(stats);
    for (const Packet& p : buffer_) packetBufferCountDiscard(p, stats);
    stats->FlushedPacketBuffer();
  }
  buffer_.clear();
}

// Searches from the back, since a packet arriving in order belongs there and the search then ends
// at once. An equal timestamp on either side of the insertion point is resolved before anything is
// inserted, so the new packet never sits beside its duplicate.
int PacketBufferBase::InsertPacketImpl(Packet&& packet, DiscardStatistics* stats,
                                       const DecoderDatabaseBase& decoder_database) {
  if (packet.Empty()) {
    RTC_LOG(Warning, "InsertPacket invalid packet");
    return kInvalidPacket;
  }
  // The clock starts at insertion and is set before the moves below, which carry it into the list
  // node.
  packet.waiting_time.emplace(*tick_timer_);
  int return_val = kOK;
  // Being full drops everything, not just the oldest: with a capacity of 50, the 51st packet ends
  // up alone in the buffer. The >= also covers a capacity that was lowered below the current fill.
  if (buffer_.size() >= max_number_of_packets_) {
    // Read before the flush, after which the size would be 0.
    const size_t flushed = buffer_.size();
    FlushBuffer(stats);
    return_val = kFlushed;
    if (options_.flush_counts_discards) {
      RTC_LOG(Warning, "Packet buffer flushed, ", flushed, " packets discarded.");
    } else {
      RTC_LOG(Warning, "Packet buffer flushed");
    }
  }
  // The last packet the new one does not sort before; it goes right after.
  auto rit = std::find_if(buffer_.rbegin(), buffer_.rend(),
                          [&packet](const Packet& p) { return !(packet < p); });
  // rit is the neighbour that stays in front of the new packet. With 100, 200 and 300 buffered,
  // 250 stops at 200 and goes in before 300, while a second 200 may stop at the buffered 200 and
  // be dropped here.
  if (rit != buffer_.rend() && rit->timestamp == packet.timestamp) {
    // The buffered copy has the higher priority or the older sequence number.
    packetBufferCountDiscard(packet, stats);
    // The base of a reverse iterator points one element further on, so std::prev brings it back to
    // the packet that rit denotes.
    if (options_.merge_payload_type_80 && packet.payload_type == kMergedPayloadType) {
      const int merged = MergePayloadType80(std::prev(rit.base()), packet, decoder_database);
      if (merged == kMerged) return kMerged;
    }
    return return_val;
  }
  auto next = rit.base();
  // A following packet with the same timestamp means the new one sorts before it, for example a
  // primary arriving after its RED copy; the new packet then takes its place.
  if (next != buffer_.end() && next->timestamp == packet.timestamp) {
    packetBufferCountDiscard(*next, stats);
    // erase returns the element after the removed one, which keeps the insertion position valid.
    next = buffer_.erase(next);
  }
  if (spare_nodes_.empty()) {
    buffer_.insert(next, std::move(packet));
  } else {
    // Assigning into the spare node overwrites whatever its last packet left behind, and the
    // splice then links it in without an allocation.
    spare_nodes_.front() = std::move(packet);
    buffer_.splice(next, spare_nodes_, spare_nodes_.begin());
  }
  return return_val;
}

// Each half carries a two-byte prefix from the insertion path:
//   | byte | meaning                                                       |
//   | 0    | length L of the data that follows                             |
//   | 1    | L when the first data byte has its top bit set (flagged), else 0 |
// The merged payload is [L_unflagged + L_flagged, L_flagged, unflagged data,
// flagged data].
int PacketBufferBase::MergePayloadType80(PacketList::iterator partner, const Packet& packet,
                                         const DecoderDatabaseBase& decoder_database) {
  // At least one data byte must follow the prefix, because the flag is read from byte 2, and the
  // length byte must match the real size: a 42-byte payload has to start with 40.
  auto wellFormed = [](const Packet& p) {
    return p.payload.size() >= 3 && p.payload.data()[0] == p.payload.size() - 2;
  };
  if (!wellFormed(packet) || !wellFormed(*partner)) {
    RTC_LOG(Warning, "InsertPacket cannot merge malformed halves");
    return kOK;
  }
  // The halves may arrive in either order, so the flag bit, not arrival, decides which data comes
  // first in the merged payload.
  const bool new_is_flagged = (packet.payload.data()[2] & 0x80) != 0;
  const Packet& unflagged = new_is_flagged ? *partner : packet;
  const Packet& flagged = new_is_flagged ? packet : *partner;
  const size_t unflagged_length = unflagged.payload.size() - 2;
  const size_t flagged_length = flagged.payload.size() - 2;
  // The length byte cannot describe 256 bytes or more: merging would cut the
  // frame, so the buffered half stays alone.
  if (unflagged_length + flagged_length > 255) {
    RTC_LOG(Warning, "InsertPacket halves too long to merge: ", unflagged_length + flagged_length);
    return kOK;
  }
  AudioDecoder* decoder = decoder_database.GetDecoder(kMergedPayloadType);
  if (decoder == nullptr) return kOK;
  // With 40 unflagged and 30 flagged bytes the buffer is 72 bytes long, starts with 70 and 30, and
  // the flagged data begins at offset 42.
  rtc::Buffer merged(2 + unflagged_length + flagged_length);
  uint8_t* out = merged.data();
  out[0] = static_cast<uint8_t>(unflagged_length + flagged_length);
  out[1] = static_cast<uint8_t>(flagged_length);
  std::copy_n(unflagged.payload.data() + 2, unflagged_length, out + 2);
  std::copy_n(flagged.payload.data() + 2, flagged_length, out + 2 + unflagged_length);
  // The parser gets a buffer of its own because merged itself is moved into the packet below. The
  // partner is still unmodified at this point, so an empty result leaves the buffered half as it
  // was.
  auto results = decoder->ParsePayload(rtc::Buffer(merged.data(), merged.size()), packet.timestamp);
  if (results.empty()) return kOK;
  // Built separately and assigned last: unflagged or flagged refers to the partner, whose sequence
  // number may still be needed here.
  Packet merged_packet;
  merged_packet.timestamp = packet.timestamp;
  merged_packet.payload_type = kMergedPayloadType;
  merged_packet.sequence_number = unflagged.sequence_number;
  merged_packet.payload_size = static_cast<int>(merged.size());
  merged_packet.payload = std::move(merged);
  merged_packet.waiting_time.emplace(*tick_timer_);
  merged_packet.frame = std::move(results.front().frame);
  *partner = std::move(merged_packet);
  return kMerged;
}

// Both current payload types are read and updated across calls, so the caller must keep them with
// the buffer. Packets are consumed from the front, and each one's type is compared before it is
// inserted, so a flush removes only what came earlier.
int PacketBufferBase::InsertPacketListImpl(PacketList* packet_list,
                                           const DecoderDatabaseBase& decoder_database,
                                           std::optional<uint8_t>* current_rtp_payload_type,
                                           std::optional<uint8_t>* current_cng_rtp_payload_type,
                                           DiscardStatistics* stats) {
  bool flushed = false;
  while (!packet_list->empty()) {
    Packet& packet = packet_list->front();
    if (decoder_database.IsComfortNoise(packet.payload_type)) {
      if (*current_cng_rtp_payload_type && **current_cng_rtp_payload_type != packet.payload_type) {
        // Forgetting the speech type too means the next speech packet is not compared with the one
        // used before the flush.
        current_rtp_payload_type->reset();
        FlushBuffer(stats);
        flushed = true;
      }
      *current_cng_rtp_payload_type = packet.payload_type;
    } else if (!decoder_database.IsDtmf(packet.payload_type)) {
      bool change = *current_rtp_payload_type && **current_rtp_payload_type != packet.payload_type;
      // Speech following comfort noise must run at the same sample rate: 48000 Hz speech after
      // 16000 Hz noise flushes, as does a type the database has no entry for.
      if (!change && *current_cng_rtp_payload_type) {
        const DecoderInfo* speech = decoder_database.GetDecoderInfo(packet.payload_type);
        const DecoderInfo* cng = decoder_database.GetDecoderInfo(**current_cng_rtp_payload_type);
        change = !speech || !cng || speech->SampleRateHz() != cng->SampleRateHz();
      }
      if (change) {
        current_cng_rtp_payload_type->reset();
        FlushBuffer(stats);
        flushed = true;
      }
      *current_rtp_payload_type = packet.payload_type;
    }
    // The packet goes to a local first because its node becomes the front spare, the very node
    // InsertPacketImpl then fills. Each packet thus normally reuses the node it arrived in.
    Packet taken = std::move(packet);
    spare_nodes_.splice(spare_nodes_.begin(), *packet_list, packet_list->begin());
    const int result = InsertPacketImpl(std::move(taken), stats, decoder_database);
    if (result == kFlushed) {
      flushed = true;
    } else if (result == kMerged) {
      return kMerged;
    } else if (result != kOK) {
      packet_list->clear();
      return result;
    }
  }
  return flushed ? kFlushed : kOK;
}

int PacketBufferBase::NextTimestamp(uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (!next_timestamp) return kInvalidPointer;
  *next_timestamp = buffer_.front().timestamp;
  return kOK;
}

int PacketBufferBase::NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const {
  if (Empty()) return kBufferEmpty;
  if (!next_timestamp) return kInvalidPointer;
  for (const Packet& p : buffer_) {
    if (p.timestamp >= timestamp) {
      *next_timestamp = p.timestamp;
      return kOK;
    }
  }
  return kNotFound;
}

const Packet* PacketBufferBase::PeekNextPacket() const {
  return buffer_.empty() ? nullptr : &buffer_.front();
}

std::optional<Packet> PacketBufferBase::GetNextPacket() {
  if (buffer_.empty()) return std::nullopt;
  std::optional<Packet> packet(std::move(buffer_.front()));
  // The emptied node is kept for the next insert: a steady stream of
  // packets allocates no list node.
  spare_nodes_.splice(spare_nodes_.begin(), buffer_, buffer_.begin());
  return packet;
}

// Splicing relinks the node without moving the packet, so pointers to it, such as one from
// PeekNextPacket, stay valid.
bool PacketBufferBase::MoveNextPacketTo(PacketList* list) {
  if (buffer_.empty()) return false;
  list->splice(list->end(), buffer_, buffer_.begin());
  return true;
}

Packet& PacketBufferBase::AppendSpareNode(PacketList* list) {
  if (spare_nodes_.empty()) return list->emplace_back();
  list->splice(list->end(), spare_nodes_, spare_nodes_.begin());
  // Spares left by GetNextPacket or list insertion are only moved from and still hold their old
  // timestamp, type and priority, hence the reset.
  list->back().Clear();
  return list->back();
}

// The list must not be empty. The frame has to be taken before Clear(), which would destroy it;
// once the scratch is full, it is left for Clear() to release.
void PacketBufferBase::RecycleFront(PacketList* list) {
  Packet& packet = list->front();
  if (packet.frame && parse_scratch_.spare_frames.size() < kMaxSpareFrames) {
    parse_scratch_.spare_frames.push_back(std::move(packet.frame));
  }
  packet.Clear();
  spare_nodes_.splice(spare_nodes_.begin(), *list, list->begin());
}

int PacketBufferBase::DiscardNextPacket(DiscardStatistics* stats) {
  if (Empty()) return kBufferEmpty;
  packetBufferCountDiscard(buffer_.front(), stats);
  buffer_.pop_front();
  return kOK;
}

// With a limit of 10000 and a horizon of 960, timestamps 9041 to 9999 are removed; 9040 and
// anything older stay. A horizon of 0 drops the lower bound. Each match is counted inside the
// predicate, while the packet still exists.
void PacketBufferBase::DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples,
                                         DiscardStatistics* stats) {
  buffer_.remove_if([&](const Packet& p) {
    const bool obsolete =
        p.timestamp != timestamp_limit && IsNewerTimestamp(timestamp_limit, p.timestamp) &&
        (horizon_samples == 0 || IsNewerTimestamp(p.timestamp, timestamp_limit - horizon_samples));
    if (obsolete) packetBufferCountDiscard(p, stats);
    return obsolete;
  });
}

void PacketBufferBase::DiscardAllOldPackets(uint32_t timestamp_limit, DiscardStatistics* stats) {
  DiscardOldPackets(timestamp_limit, 0, stats);
}

void PacketBufferBase::DiscardPacketsWithPayloadType(uint8_t payload_type,
                                                     DiscardStatistics* stats) {
  buffer_.remove_if([&](const Packet& p) {
    if (p.payload_type != payload_type) return false;
    packetBufferCountDiscard(p, stats);
    return true;
  });
}

size_t PacketBufferBase::NumSamplesInBuffer(size_t last_decoded_length) const {
  // Declared at function scope so that an opened trace lasts until the return, not just through
  // the if block.
  std::optional<zorva::commons::ScopedTraceEvent> trace;
  if (options_.trace_sample_count) {
    trace.emplace(zorva::commons::kTraceWebrtc,
                  "virtual size_t webrtc::PacketBuffer::NumSamplesInBuffer(size_t) const");
  }
  size_t num_samples = 0;
  // A frame of unknown duration (0) borrows the last known one: starting from 960, durations of
  // 480 and 0 add up to 480 + 480 = 960.
  size_t last_duration = last_decoded_length;
  for (const Packet& packet : buffer_) {
    if (packet.frame) {
      if (!(packet.priority == Packet::Priority{0, 0})) continue;
      const size_t duration = packet.frame->Duration();
      if (duration > 0) last_duration = duration;
    }
    num_samples += last_duration;
  }
  return num_samples;
}

size_t PacketBufferBase::GetSpanSamples(size_t last_decoded_length, size_t sample_rate,
                                        bool count_dtx_waiting_time) const {
  if (buffer_.empty()) return 0;
  // The 32-bit subtraction stays right across a timestamp wrap. Packets at 1000 and 1960, the last
  // lasting 960, span 960 + 960 = 1920 samples.
  size_t span = buffer_.back().timestamp - buffer_.front().timestamp;
  const Packet& last = buffer_.back();
  if (last.frame && last.frame->Duration() > 0) {
    size_t duration = last.frame->Duration();
    if (count_dtx_waiting_time && last.frame->IsDtxPacket() && last.waiting_time) {
      // A DTX packet can stand for more time than its nominal duration: after 60 ms at 48000 Hz it
      // counts 60 * 48 = 2880 samples instead of 960.
      const size_t waited = last.waiting_time->ElapsedMs() * (sample_rate / 1000);
      duration = std::max(duration, waited);
    }
    span += duration;
  } else {
    span += last_decoded_length;
  }
  return span;
}

// A null database skips the comfort-noise test, leaving only the frames' own DTX flag to decide.
bool PacketBufferBase::ContainsDtxOrCngPacket(const DecoderDatabaseBase* decoder_database) const {
  for (const Packet& p : buffer_) {
    if ((p.frame && p.frame->IsDtxPacket()) ||
        (decoder_database && decoder_database->IsComfortNoise(p.payload_type))) {
      return true;
    }
  }
  return false;
}

}  // namespace webrtc::neteq_shared
