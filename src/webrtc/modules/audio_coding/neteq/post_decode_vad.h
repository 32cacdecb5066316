// Generation 0's post-decode detector: aggressiveness mode 2, the rate given
// at Init kept for re-initialisation, and SID frames only reset the frame
// counter. Update runs in a trace scope.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_POST_DECODE_VAD_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_POST_DECODE_VAD_H

#include "webrtc/modules/audio_coding/neteq/post_decode_vad_base.h"

namespace webrtc::neteq0 {

class PostDecodeVad : public neteq_shared::PostDecodeVadBase {
 public:
  PostDecodeVad() : PostDecodeVadBase(false) {}
  void Init(int fs_hz) {
    fs_hz_ = fs_hz;
    InitDetector();
  }
  void Update(int16_t* signal, size_t length, AudioDecoder::SpeechType speech_type,
              bool sid_frame, int fs_hz);
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_POST_DECODE_VAD_H
