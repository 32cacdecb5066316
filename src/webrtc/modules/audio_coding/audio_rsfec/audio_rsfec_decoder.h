// Receives protected audio payloads (layout in audio_rsfec_record.h):
// passes sources through at once and restores the missing sources of a
// group from any k of its k + m packets.
//
// Every header field is peer input: a packet is dropped, with an error
// line, when its k is 0, k + m exceeds 48, its index is not below k + m, or
// its k and m differ from its group's. The group map keeps the 250 most
// recent groups; the erasure decoder works in one 255 x 1400 byte area
// allocated with the object.
//
// No lock: its owner calls it from one task.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_AUDIO_RSFEC_AUDIO_RSFEC_DECODER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_AUDIO_RSFEC_AUDIO_RSFEC_DECODER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_record.h"

namespace webrtc {

class AudioRsfecDecoder {
 public:
  static constexpr size_t kMaxGroups = 250;
  static constexpr size_t kRows = 255;
  static constexpr size_t kMaxSymbols = 1400;

  AudioRsfecDecoder();
  ~AudioRsfecDecoder();
  AudioRsfecDecoder(const AudioRsfecDecoder&) = delete;
  AudioRsfecDecoder& operator=(const AudioRsfecDecoder&) = delete;

  // Stores `data` (the bytes after the group header) as packet
  // `header.index` of its group, creating the group (and evicting the
  // oldest beyond 250). A repeated index is ignored; a bad header is logged
  // and dropped. True exactly once per group: when it is not yet decoded,
  // holds at least k packets and lacks a source; the group is then marked
  // decoded.
  bool AddPacket(const AudioRsfecGroupHeader& header, std::span<const uint8_t> data);

  // The whole receive step for one payload: appends the plain audio records
  // (frame, frame sequence number, RTP timestamp) it yields to `out`.
  // Malformed payloads are logged and yield nothing.
  void Decode(std::span<const uint8_t> payload, std::vector<AudioRsfecRecord>& out);

  // A stored packet (bytes after the group header), valid until the next
  // call that adds or evicts; nothing when not held.
  std::optional<std::span<const uint8_t>> GetPacket(uint16_t group_seq, int index) const;

  size_t group_count() const { return groups_.size(); }

  // What is known of a held group: its k and repair count, how many of its
  // packets were stored, and which (`held[i]` != 0 for a stored index i,
  // k + m entries). Valid until the next call that adds or evicts.
  struct GroupState {
    uint8_t k = 0;
    uint8_t m = 0;
    int received = 0;
    std::span<const uint8_t> held;
  };
  bool HasGroup(uint16_t group_seq) const { return groups_.count(group_seq) != 0; }
  // Nothing when the group is not held.
  std::optional<GroupState> FindGroup(uint16_t group_seq) const;

 private:
  struct Group {
    bool decoded = false;
    uint8_t k = 0;
    uint8_t m = 0;
    int stored = 0;
    std::vector<std::vector<uint8_t>> packets;  // by index, k + m of them
    std::vector<uint8_t> held;                  // by index, 1 when stored
  };

  enum class AddResult { kDropped, kStored, kStoredDecodeNow };

  AddResult Store(const AudioRsfecGroupHeader& header, std::span<const uint8_t> data);
  // Restores the missing sources of `group` into `recovered` (index, bytes).
  bool DecodeGroup(const Group& group,
                   std::vector<std::pair<int, std::vector<uint8_t>>>& recovered);
  static void Emit(std::span<const uint8_t> source, std::vector<AudioRsfecRecord>& out);

  std::map<uint16_t, Group> groups_;
  std::deque<uint16_t> order_;       // oldest first
  std::unique_ptr<uint8_t[]> rows_;  // kRows x kMaxSymbols, from the first decode on
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_AUDIO_RSFEC_AUDIO_RSFEC_DECODER_H
