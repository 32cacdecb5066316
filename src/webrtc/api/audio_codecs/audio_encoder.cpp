#include "webrtc/api/audio_codecs/audio_encoder.h"

#include "commons/diag/trace_event.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

AudioEncoder::EncodedInfo AudioEncoder::Encode(uint32_t rtp_timestamp,
                                               std::span<const int16_t> audio,
                                               rtc::Buffer* encoded) {
  const zorva::commons::ScopedTraceEvent trace(zorva::commons::kTraceWebrtc,
                                               "AudioEncoder::Encode");
  constexpr const char* kFile = "api/audio_codecs/audio_encoder";
  const size_t block = static_cast<size_t>(NumChannels() * SampleRateHz() / 100);
  if (audio.size() != block) [[unlikely]] {
    rtc::rtcCheckOpFailed(kFile, 41,
                          "audio.size() == static_cast<size_t>(NumChannels() * SampleRateHz() / 100)",
                          audio.size(), block);
  }
  const size_t old_size = encoded->size();
  EncodedInfo info = EncodeImpl(rtp_timestamp, audio, encoded);
  if (encoded->size() - old_size != info.encoded_bytes) [[unlikely]] {
    rtc::rtcCheckOpFailed(kFile, 45, "encoded->size() - old_size == info.encoded_bytes",
                          encoded->size() - old_size, info.encoded_bytes);
  }
  return info;
}

}  // namespace webrtc
