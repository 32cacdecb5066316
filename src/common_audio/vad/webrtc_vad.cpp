#include "common_audio/vad/webrtc_vad.h"

#include "common_audio/resampler/simple_resampler.h"
#include "common_audio/signal_processing/signal_processing_library.h"
#include "common_audio/vad/vad_core.h"

VadInst* WebRtcVad_Create() {
  WebRtcSpl_Init();
  auto* self = new VadInst();
  self->init_flag = 0;
  self->resampler = std::make_unique<webrtc::PushResampler>();
  return self;
}

void WebRtcVad_Free(VadInst* handle) { delete handle; }

int WebRtcVad_Init(VadInst* handle) { return webrtc::vadCoreInit(handle); }

int WebRtcVad_set_mode(VadInst* handle, int mode) {
  if (handle == nullptr || handle->init_flag != webrtc::kVadInitCheck) return -1;
  return webrtc::vadCoreSetMode(handle, mode);
}

int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length) {
  if (handle == nullptr || audio_frame == nullptr || handle->init_flag != webrtc::kVadInitCheck) {
    return -1;
  }
  if (fs != 8000 && fs != 16000 && fs != 32000 && fs != 48000) return -1;
  const size_t per_ms = static_cast<size_t>(fs / 1000);
  if (frame_length != per_ms * 10 && frame_length != per_ms * 20 && frame_length != per_ms * 30) {
    return -1;
  }
  int vad = 0;
  if (fs == 8000) {
    vad = webrtc::vadCoreCalcVad8khz(handle, audio_frame, frame_length);
  } else {
    int16_t frame_8k[240];
    const size_t block = per_ms * 10;
    size_t out = 0;
    for (size_t offset = 0; offset < frame_length; offset += block, out += 80) {
      if (fs == 16000) {
        webrtc::ResampleMono16kTo8k(handle->resampler.get(), audio_frame + offset, frame_8k + out,
                                    "FastVad");
      } else if (fs == 32000) {
        webrtc::ResampleMono32kTo8k(handle->resampler.get(), audio_frame + offset, frame_8k + out,
                                    "FastVad");
      } else {
        webrtc::ResampleMono48kTo8k(handle->resampler.get(), audio_frame + offset, frame_8k + out,
                                    "FastVad");
      }
    }
    vad = webrtc::vadCoreCalcVad8khz(handle, frame_8k, out);
  }
  return vad > 0 ? 1 : vad;
}
