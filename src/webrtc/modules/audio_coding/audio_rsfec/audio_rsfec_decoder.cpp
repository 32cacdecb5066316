/*
 * Receives audio packets sent in groups of k source and m repair packets and appends the audio
 * records they carry to the caller's list. Decode parses the group header, Store files the packet
 * under its group, and a source packet is emitted at once without waiting for the rest. Once k
 * packets are held and a source is still missing, DecodeGroup rebuilds the gaps and the results
 * pass through the same Emit. The groups are kept in a bounded set where the oldest makes way for
 * a new one.
 */
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_decoder.h"

#include <array>
#include <cstring>

#include "commons/fec/rs_erasure_code.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

AudioRsfecDecoder::AudioRsfecDecoder() = default;

AudioRsfecDecoder::~AudioRsfecDecoder() = default;

// Files one packet and tells whether the group should be decoded now. With k = 4 and m = 2,
// holding 0, 1 and 3 gives kStored, and the arrival of 4 gives kStoredDecodeNow because 2 is
// missing. If 0 to 3 all arrive, there is nothing to rebuild and no decode is asked for.
AudioRsfecDecoder::AddResult AudioRsfecDecoder::Store(const AudioRsfecGroupHeader& header,
                                                      std::span<const uint8_t> data) {
  const int k = header.k;
  const int m = header.m;
  // The index picks a packet slot and, when decoding, a row of the working
  // area: a header that does not describe a group we can hold is refused
  // before anything is stored.
  if (k == 0 || k + m > kAudioRsfecMaxGroupPackets || header.index >= k + m) {
    RTC_LOG(Error, "[che] audio RSFEC bad group header: group ", header.group_seq, ", k ", k,
            ", m ", m, ", seq_in_frame ", static_cast<int>(header.index));
    return AddResult::kDropped;
  }
  auto it = groups_.find(header.group_seq);
  if (it == groups_.end()) {
    it = groups_.emplace(header.group_seq, Group{}).first;
    Group& created = it->second;
    created.k = header.k;
    created.m = header.m;
    created.packets.resize(static_cast<size_t>(k + m));
    created.held.assign(static_cast<size_t>(k + m), 0);
    // Groups enter and leave this queue together with the map, which keeps one entry here for each
    // group held.
    order_.push_back(header.group_seq);
    if (order_.size() > kMaxGroups) {
      // Eviction goes by creation, not by last use. A late packet of an evicted group starts that
      // group afresh with nothing else held.
      groups_.erase(order_.front());
      order_.pop_front();
    }
  } else if (it->second.k != header.k || it->second.m != header.m) {
    // The slots were sized from the first packet's k and m, so a later packet with other values
    // could index past them.
    RTC_LOG(Error, "[che] audio RSFEC group parameters changed: group ", header.group_seq, ", k ",
            k, ", m ", m, ", expected k ", static_cast<int>(it->second.k), ", m ",
            static_cast<int>(it->second.m));
    return AddResult::kDropped;
  }
  Group& group = it->second;
  // A duplicate must not raise the stored count, or the group would seem decodable with fewer than
  // k distinct packets.
  if (group.held[header.index] != 0) return AddResult::kDropped;
  group.packets[header.index].assign(data.begin(), data.end());
  group.held[header.index] = 1;
  ++group.stored;
  if (group.decoded || group.stored < k) return AddResult::kStored;
  for (int i = 0; i < k; ++i) {
    if (group.held[i] == 0) {
      // Set when the decode is requested, not when it succeeds, so kStoredDecodeNow is returned at
      // most once for a group.
      group.decoded = true;
      return AddResult::kStoredDecodeNow;
    }
  }
  return AddResult::kStored;
}

bool AudioRsfecDecoder::AddPacket(const AudioRsfecGroupHeader& header,
                                  std::span<const uint8_t> data) {
  return Store(header, data) == AddResult::kStoredDecodeNow;
}

// The held flags are returned as a view into the group, which is valid only until a later packet
// causes its eviction.
std::optional<AudioRsfecDecoder::GroupState> AudioRsfecDecoder::FindGroup(
    uint16_t group_seq) const {
  const auto it = groups_.find(group_seq);
  if (it == groups_.end()) return std::nullopt;
  const Group& group = it->second;
  return GroupState{group.k, group.m, group.stored, std::span<const uint8_t>(group.held)};
}

// Gives packets as they were received. Rebuilt ones are not written back to the group, so their
// index stays empty here.
std::optional<std::span<const uint8_t>> AudioRsfecDecoder::GetPacket(uint16_t group_seq,
                                                                     int index) const {
  const auto it = groups_.find(group_seq);
  if (it == groups_.end() || index < 0 || static_cast<size_t>(index) >= it->second.held.size() ||
      it->second.held[index] == 0) {
    return std::nullopt;
  }
  return std::span<const uint8_t>(it->second.packets[index]);
}

// Appends to out in order of arrival: with k = 4, the packets 0, 1, 3 and repair 4 yield the
// records 0, 1, 3, 2. A caller that needs frame order has to sort by frame_seq.
void AudioRsfecDecoder::Decode(std::span<const uint8_t> payload,
                               std::vector<AudioRsfecRecord>& out) {
  if (payload.size() <= kAudioRsfecHeaderSize - 1) {
    RTC_LOG(Error, "[che] audio RSFEC packet with length: ", payload.size(),
            ", less than expected: ", kAudioRsfecHeaderSize);
    return;
  }
  AudioRsfecGroupHeader header;
  // Multi-byte fields are big-endian: bytes 0x01 0x02 give group 258.
  header.group_seq = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
  header.k = payload[2];
  header.m = payload[3];
  header.index = payload[4];
  const auto existing = groups_.find(header.group_seq);
  if (existing != groups_.end()) {
    const Group& group = existing->second;
    // A source packet that arrives after its group was decoded stops here; otherwise a frame
    // already rebuilt would be emitted a second time.
    if (group.decoded || (header.index < group.held.size() && group.held[header.index] != 0))
      return;
  }
  const std::span<const uint8_t> data = payload.subspan(kAudioRsfecGroupHeaderSize);
  const AddResult result = Store(header, data);
  if (result == AddResult::kDropped) return;
  // Only indices below k carry a frame; a repair packet is of use to DecodeGroup alone.
  if (header.index < header.k) Emit(data, out);
  if (result != AddResult::kStoredDecodeNow) return;
  std::vector<std::pair<int, std::vector<uint8_t>>> recovered;
  if (!DecodeGroup(groups_.at(header.group_seq), recovered)) return;
  for (const auto& [index, bytes] : recovered) Emit(bytes, out);
}

// Rebuilds the missing source packets of one group and adds each with its index to recovered. The
// entries are added only after the erasure decode succeeds, so a false return leaves the list as
// it was.
bool AudioRsfecDecoder::DecodeGroup(const Group& group,
                                    std::vector<std::pair<int, std::vector<uint8_t>>>& recovered) {
  const int k = group.k;
  const int m = group.m;
  const int n = k + m;
  int highest = -1;
  // Repair packets have the high indices, so a scan from the top finds one if any is held. Its
  // length is taken as the common shard length of the group.
  for (int i = n - 1; i >= 0; --i) {
    if (group.held[i] != 0) {
      highest = i;
      break;
    }
  }
  if (highest < k) return false;
  const size_t run = group.packets[highest].size();
  if (run == 0) return false;
  // The working area is taken at the first group that decodes: every
  // remote stream has a decoder, and most never receive a repair packet.
  if (!rows_) rows_.reset(new uint8_t[kRows * kMaxSymbols]);
  std::array<uint8_t*, kAudioRsfecMaxGroupPackets> shards{};
  std::array<uint8_t, kAudioRsfecMaxGroupPackets> missing{};
  for (int i = 0; i < n; ++i) {
    // Source packets take the rows from the start and repair packets the last m rows. With k = 4
    // and m = 2, index 4 goes to kRows - 2 and index 5 to kRows - 1.
    const int row = i < k ? i : static_cast<int>(kRows) - m + (i - k);
    const size_t length = group.packets[i].size();
    if (group.held[i] != 0) {
      if (length > kMaxSymbols || row < 0) {
        RTC_LOG(Error, "DecodeInternal",
                ": real_postion or sizeBytes is not expected, real_postion ", row, ", length ",
                length, ", seq_in_frame ", i, ", fec_num ", m, ", total", n);
        return false;
      }
      // No packet may be longer than the shard length, since cutting it short would feed the
      // decode wrong bytes.
      if (length > run) return false;
    }
    uint8_t* row_bytes = rows_.get() + static_cast<size_t>(row) * kMaxSymbols;
    // The area is reused from group to group. Clearing pads a short packet with zeros up to the
    // shard length and removes bytes left by an earlier decode.
    std::memset(row_bytes, 0, run);
    if (group.held[i] != 0 && length > 0) std::memcpy(row_bytes, group.packets[i].data(), length);
    shards[i] = row_bytes;
    missing[i] = group.held[i] != 0 ? 0 : 1;
  }
  // Zero means success. The missing sources are then read back from their own shard rows.
  if (zorva::fec::RsErasureCode::DecodeShards(shards.data(), run, k, m, missing.data()) != 0) {
    RTC_LOG(Error, "[che] audio RSFEC decode failed: group k ", k, ", m ", m, ", held ",
            group.stored);
    return false;
  }
  for (int i = 0; i < k; ++i) {
    if (missing[i] == 0) continue;
    // The length is that of the whole shard, so zero padding may follow the frame; Emit cuts it
    // off by the frame's length field.
    recovered.emplace_back(i, std::vector<uint8_t>(shards[i], shards[i] + run));
  }
  return true;
}

// Turns one source packet, received or rebuilt, into a record. The length field counts the frame
// header too: a rebuilt shard of 60 bytes whose field says 45 is read up to byte 45, and the
// remaining 15 are ignored.
void AudioRsfecDecoder::Emit(std::span<const uint8_t> source, std::vector<AudioRsfecRecord>& out) {
  const size_t available = source.size();
  // A packet too short for the header gets length 0, which the next test refuses, so its bytes are
  // not read.
  const size_t length_field = available >= kAudioRsfecFrameHeaderSize
                                  ? static_cast<size_t>((source[2] << 8) | source[3])
                                  : 0;
  // A length equal to the header size is refused as well, so a record has at least one payload
  // byte.
  if (length_field <= kAudioRsfecFrameHeaderSize || length_field > available) {
    RTC_LOG(Error, "[che] audio RSFEC wrong length: ", kAudioRsfecFrameHeaderSize, ", ",
            length_field, ", ", available);
    return;
  }
  AudioRsfecRecord& record = out.emplace_back();
  record.frame_seq = static_cast<uint16_t>((source[0] << 8) | source[1]);
  record.rtp_timestamp = (static_cast<uint32_t>(source[4]) << 24) |
                         (static_cast<uint32_t>(source[5]) << 16) |
                         (static_cast<uint32_t>(source[6]) << 8) | source[7];
  record.payload.assign(source.begin() + kAudioRsfecFrameHeaderSize, source.begin() + length_field);
}

}  // namespace webrtc
