#include "webrtc/modules/audio_coding/neteq/post_decode_vad_base.h"

#include "common_audio/vad/webrtc_vad.h"

namespace webrtc::neteq_shared {

PostDecodeVadBase::~PostDecodeVadBase() {
  if (vad_instance_) WebRtcVad_Free(vad_instance_);
}

void PostDecodeVadBase::Enable() {
  if (!vad_instance_) {
    vad_instance_ = WebRtcVad_Create();
    if (!vad_instance_) {
      enabled_ = false;
      running_ = false;
      return;
    }
  }
  InitDetector();
  enabled_ = true;
}

void PostDecodeVadBase::InitDetector() {
  running_ = false;
  if (vad_instance_) {
    WebRtcVad_Init(vad_instance_);
    WebRtcVad_set_mode(vad_instance_, generation1_ ? 0 : 2);
    running_ = true;
  }
}

void PostDecodeVadBase::UpdateImpl(const int16_t* signal, size_t length,
                                   AudioDecoder::SpeechType speech_type, bool sid_frame,
                                   int fs_hz) {
  if (!vad_instance_ || !enabled_) return;
  const bool stop_on =
      speech_type == AudioDecoder::kComfortNoise || sid_frame || (generation1_ && fs_hz > 16000);
  if (stop_on) {
    active_speech_ = true;
    sid_interval_counter_ = 0;
    if (generation1_) running_ = false;
  } else if (!running_) {
    ++sid_interval_counter_;
    if (sid_interval_counter_ >= kVadAutoEnable) InitDetector();
  }
  if (length > 0 && running_ && fs_hz > 0) {
    active_speech_ = false;
    size_t position = 0;
    for (int frame_ms : {30, 20, 10}) {
      const size_t frame = static_cast<size_t>(frame_ms) * static_cast<size_t>(fs_hz) / 1000;
      while (frame > 0 && length - position >= frame) {
        if (WebRtcVad_Process(vad_instance_, fs_hz, signal + position, frame) == 1) {
          active_speech_ = true;
        }
        position += frame;
      }
    }
  }
}

}  // namespace webrtc::neteq_shared
