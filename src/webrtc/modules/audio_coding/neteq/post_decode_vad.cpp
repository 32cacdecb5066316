#include "webrtc/modules/audio_coding/neteq/post_decode_vad.h"

#include "commons/diag/trace_event.h"

namespace webrtc::neteq0 {

void PostDecodeVad::Update(int16_t* signal, size_t length, AudioDecoder::SpeechType speech_type,
                           bool sid_frame, int fs_hz) {
  zorva::commons::ScopedTraceEvent trace(
      zorva::commons::kTraceWebrtc,
      "void webrtc::PostDecodeVad::Update(int16_t *, size_t, AudioDecoder::SpeechType, bool, int)");
  UpdateImpl(signal, length, speech_type, sid_frame, fs_hz);
}

}  // namespace webrtc::neteq0
