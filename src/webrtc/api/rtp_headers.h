// The flat RTP header record the receive path hands to the audio coding
// module and its jitter buffer: the fixed header fields and the audio-level
// extension. Plain data.
#ifndef ZP_WEBRTC_API_RTP_HEADERS_H
#define ZP_WEBRTC_API_RTP_HEADERS_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

struct RTPHeaderExtension {
  bool hasAudioLevel = false;
  bool voiceActivity = false;
  uint8_t audioLevel = 0;
};

struct RTPHeader {
  static constexpr size_t kMaxCsrcs = 15;

  bool markerBit = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t numCSRCs = 0;
  uint32_t arrOfCSRCs[kMaxCsrcs] = {};
  size_t paddingLength = 0;
  size_t headerLength = 0;
  int payload_type_frequency = 0;
  RTPHeaderExtension extension;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_RTP_HEADERS_H
