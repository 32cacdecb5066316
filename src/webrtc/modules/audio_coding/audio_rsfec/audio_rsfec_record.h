// The unit that goes into the audio RS-FEC encoder and comes out of either
// side, and the group header every protected payload starts with.
//
// Protected payload, all integers big-endian:
//
//   offset size field
//   0      2    group sequence number (the encoder adds 1 per group, wrapping)
//   2      1    k, source packets in the group
//   3      1    m, parity packets in the group
//   4      1    index in the group: 0..k-1 source, k..k+m-1 parity
//   source packets go on with the frame header and the frame:
//   5      2    frame sequence number
//   7      2    frame length + 8
//   9      4    RTP timestamp
//   13     L    the encoded frame
//   parity packets go on with the parity of bytes 5..S-1, S being the length
//   of the group's longest source packet.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_AUDIO_RSFEC_AUDIO_RSFEC_RECORD_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_AUDIO_RSFEC_AUDIO_RSFEC_RECORD_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc {

struct AudioRsfecRecord {
  std::vector<uint8_t> payload;
  uint16_t frame_seq = 0;
  uint32_t rtp_timestamp = 0;
  uint8_t audio_level = 0;  // -dBov
  bool fec = false;         // a parity packet
  bool is_protected = false;
  bool transformed = false;
};

struct AudioRsfecGroupHeader {
  uint16_t group_seq = 0;
  uint8_t k = 0;
  uint8_t m = 0;
  uint8_t index = 0;
};

inline constexpr size_t kAudioRsfecGroupHeaderSize = 5;
inline constexpr size_t kAudioRsfecFrameHeaderSize = 8;
inline constexpr size_t kAudioRsfecHeaderSize =
    kAudioRsfecGroupHeaderSize + kAudioRsfecFrameHeaderSize;
static_assert(kAudioRsfecHeaderSize == 13);
// The most packets one group may hold: the encoder's packet buffers.
inline constexpr int kAudioRsfecMaxGroupPackets = 48;

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_AUDIO_RSFEC_AUDIO_RSFEC_RECORD_H
