// Generation 1's post-decode detector: aggressiveness mode 0; comfort noise,
// SID frames and rates above 16 kHz stop it until it is re-initialised.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_POST_DECODE_VAD_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_POST_DECODE_VAD_H

#include "webrtc/modules/audio_coding/neteq/post_decode_vad_base.h"

namespace webrtc::neteq1 {

class PostDecodeVad : public neteq_shared::PostDecodeVadBase {
 public:
  PostDecodeVad() : PostDecodeVadBase(true) {}
  void Init() { InitDetector(); }
  void Update(int16_t* signal, size_t length, AudioDecoder::SpeechType speech_type,
              bool sid_frame, int fs_hz) {
    UpdateImpl(signal, length, speech_type, sid_frame, fs_hz);
  }
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_POST_DECODE_VAD_H
