/*
 * Keeps one detector instance behind a class: construction runs Reset, which creates, initializes
 * and configures the instance, and VoiceActivity feeds it frames and maps the integer result onto
 * Activity. Any result other than 0 or 1 becomes kError.
 */
#include "common_audio/vad/vad.h"

#include "common_audio/vad/webrtc_vad.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

namespace {
constexpr const char* kVadCheckFile = "common_audio/vad/vad";
}  // namespace

Vad::Vad(int aggressiveness) : aggressiveness_(aggressiveness) { Reset(); }

Vad::~Vad() { WebRtcVad_Free(handle_); }

Vad::Activity Vad::VoiceActivity(const int16_t* audio, size_t num_samples, int sample_rate_hz) {
  switch (WebRtcVad_Process(handle_, sample_rate_hz, audio, num_samples)) {
    case 0:
      return kPassive;
    case 1:
      return kActive;
    default:
      return kError;
  }
}

void Vad::Reset() {
  // handle_ is still null on the constructor's call; on a later call the old instance and its
  // adapted state go first.
  if (handle_ != nullptr) WebRtcVad_Free(handle_);
  handle_ = WebRtcVad_Create();
  if (handle_ == nullptr) rtc::rtcCheckFailed(kVadCheckFile, 49, "handle_");
  const int init = WebRtcVad_Init(handle_);
  if (init != 0) rtc::rtcCheckOpFailed(kVadCheckFile, 50, "WebRtcVad_Init(handle_) == 0", init, 0);
  const int mode = WebRtcVad_set_mode(handle_, aggressiveness_);
  if (mode != 0) {
    rtc::rtcCheckOpFailed(kVadCheckFile, 51, "WebRtcVad_set_mode(handle_, aggressiveness_) == 0",
                          mode, 0);
  }
}

std::unique_ptr<Vad> CreateVad(int aggressiveness) {
  return std::make_unique<Vad>(aggressiveness);
}

}  // namespace webrtc
