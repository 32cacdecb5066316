#include "webrtc/api/audio_codecs/audio_decoder.h"

#include "commons/diag/trace_event.h"

namespace webrtc {

std::vector<AudioDecoder::ParseResult> AudioDecoder::ParsePayload(rtc::Buffer&& payload,
                                                                  uint32_t timestamp) {
  ParseScratch scratch;
  ParsePayloadInto(payload, timestamp, scratch);
  return std::move(scratch.results);
}

int AudioDecoder::Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                         size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type) {
  const zorva::commons::ScopedTraceEvent trace(zorva::commons::kTraceWebrtc,
                                               "AudioDecoder::Decode");
  const int duration = PacketDuration(encoded, encoded_len);
  if (duration >= 0 &&
      max_decoded_bytes < static_cast<uint64_t>(duration) * Channels() * sizeof(int16_t)) {
    return -1;
  }
  return DecodeInternal(encoded, encoded_len, sample_rate_hz, max_decoded_bytes, decoded,
                        speech_type);
}

}  // namespace webrtc
