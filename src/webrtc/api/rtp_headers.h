// The flat RTP header record the receive path hands to the voice channel,
// the audio coding module and its jitter buffer: the fixed header fields and
// every header extension the engine reads. Plain data.
#ifndef ZP_WEBRTC_API_RTP_HEADERS_H
#define ZP_WEBRTC_API_RTP_HEADERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace webrtc {

// Send-side timing of a video frame, deltas in ms from its capture.
struct VideoSendTiming {
  uint16_t encode_start_delta_ms = 0;
  uint16_t encode_finish_delta_ms = 0;
  uint16_t packetization_finish_delta_ms = 0;
  uint16_t pacer_exit_delta_ms = 0;
  uint16_t network_timestamp_delta_ms = 0;
  uint16_t network2_timestamp_delta_ms = 0;
  uint8_t flags = 0;
};

// Requested playout delay bounds in ms; -1 when not requested.
struct PlayoutDelay {
  int32_t min_ms = -1;
  int32_t max_ms = -1;
};

// B-frame side information; carried, not interpreted, by the audio engine.
struct BFrameInfo {
  uint8_t field1 = 0;
  uint8_t field2 = 0;
  uint8_t field3 = 0;
  uint32_t field4 = 0;
};

// A text extension value of at most 16 bytes (RTP stream id, MID).
struct RtpStreamIdText {
  static constexpr size_t kMaxSize = 16;
  char data[kMaxSize] = {};
  uint8_t size = 0;

  bool empty() const { return size == 0; }
  std::string_view view() const { return {data, size}; }
  // Takes `text` when it fits; an oversized text leaves the field empty.
  void Set(std::string_view text) {
    size = 0;
    if (text.size() > kMaxSize) return;
    std::memcpy(data, text.data(), text.size());
    size = static_cast<uint8_t>(text.size());
  }
};

struct RTPHeaderExtension {
  bool hasTransmissionTimeOffset = false;
  int32_t transmissionTimeOffset = 0;
  bool hasAbsoluteSendTime = false;
  uint32_t absoluteSendTime = 0;
  bool hasTransportSequenceNumber = false;
  uint16_t transportSequenceNumber = 0;
  bool hasAudioLevel = false;
  bool voiceActivity = false;
  uint8_t audioLevel = 0;
  bool hasVideoRotation = false;
  int32_t videoRotation = 0;  // degrees
  bool hasVideoContentType = false;
  uint8_t videoContentType = 0;
  bool has_video_timing = false;
  VideoSendTiming video_timing;
  PlayoutDelay playout_delay;
  RtpStreamIdText stream_id;
  RtpStreamIdText repaired_stream_id;
  RtpStreamIdText mid;
  bool hasBFrameInfo = false;
  BFrameInfo bframe_info;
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
