// What the jitter buffer keeps about the arrival of each RTP packet.
#ifndef ZP_WEBRTC_API_RTP_PACKET_INFO_H
#define ZP_WEBRTC_API_RTP_PACKET_INFO_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "webrtc/api/rtp_headers.h"

namespace webrtc {

struct RtpPacketArrivalInfo {
  RtpPacketArrivalInfo() = default;
  RtpPacketArrivalInfo(uint32_t ssrc, std::vector<uint32_t> csrcs, uint32_t rtp_timestamp,
                       std::optional<uint8_t> audio_level, std::optional<int64_t> capture_time_ms,
                       int64_t receive_time_ms)
      : ssrc(ssrc),
        csrcs(std::move(csrcs)),
        rtp_timestamp(rtp_timestamp),
        audio_level(audio_level),
        capture_time_ms(capture_time_ms),
        receive_time_ms(receive_time_ms) {}
  // SSRC, timestamp, the audio level when the header carries one, and at
  // most RTPHeader::kMaxCsrcs contributing sources whatever count the header
  // claims.
  RtpPacketArrivalInfo(const RTPHeader& header, int64_t receive_time_ms)
      : ssrc(header.ssrc),
        csrcs(header.arrOfCSRCs,
              header.arrOfCSRCs + std::min<size_t>(header.numCSRCs, RTPHeader::kMaxCsrcs)),
        rtp_timestamp(header.timestamp),
        receive_time_ms(receive_time_ms) {
    if (header.extension.hasAudioLevel) audio_level = header.extension.audioLevel;
  }

  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;
  uint32_t rtp_timestamp = 0;
  std::optional<uint8_t> audio_level;
  std::optional<int64_t> capture_time_ms;  // empty in every packet built here
  int64_t receive_time_ms = std::numeric_limits<int64_t>::min();  // min: not received
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_RTP_PACKET_INFO_H
