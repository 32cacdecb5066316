// Per-frame side information of the uplink chain, carried unchanged from the
// uplink processing through the voice channel into every RTP packet of the
// frame and on to the transport with the packet's options. Plain data; its
// words belong to the voice engine side, this record only carries them.
#ifndef ZP_WEBRTC_API_AUDIO_FRAME_HANDLE_INFO_H
#define ZP_WEBRTC_API_AUDIO_FRAME_HANDLE_INFO_H

#include <cstdint>

namespace webrtc {

struct AudioFrameHandleInfo {
  static constexpr int kWordCount = 9;
  uint64_t words[kWordCount] = {};
  int32_t last = 0;

  bool operator==(const AudioFrameHandleInfo&) const = default;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_AUDIO_FRAME_HANDLE_INFO_H
