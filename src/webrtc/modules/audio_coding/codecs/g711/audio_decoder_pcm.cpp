/*
 * Cuts G.711 payloads into frames that keep a pointer to this decoder and decode through it later.
 * ParsePayloadInto queues the frames in the scratch results; decoding a frame comes back through
 * DecodeInternal, which bounds the output and leaves the codes to the Expand of the subclass. Only
 * Expand depends on the companding law; sizes and timestamps depend on the channel count alone.
 */
#include "webrtc/modules/audio_coding/codecs/g711/audio_decoder_pcm.h"

#include <algorithm>

#include "webrtc/modules/audio_coding/codecs/g711/g711.h"
#include "webrtc/modules/audio_coding/codecs/legacy_encoded_audio_frame.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

AudioDecoderPcmBase::AudioDecoderPcmBase(size_t num_channels) : num_channels_(num_channels) {
  RTC_CHECK_GE(num_channels, 1u);
}

void AudioDecoderPcmBase::ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp,
                                           ParseScratch& scratch) {
  const size_t frame_bytes = 80 * num_channels_;
  // Up to one frame, the payload's own storage goes into the frame and no bytes are copied.
  if (payload.size() <= frame_bytes) {
    scratch.results.emplace_back(timestamp, 0,
                                 LegacyEncodedAudioFrame::Take(this, payload, scratch));
    return;
  }
  uint32_t frame_timestamp = timestamp;
  for (size_t offset = 0; offset < payload.size(); offset += frame_bytes) {
    const size_t length = std::min(frame_bytes, payload.size() - offset);
    scratch.results.emplace_back(
        frame_timestamp, 0,
        LegacyEncodedAudioFrame::Copy(this, payload.data() + offset, length, scratch));
    // The step counts samples per channel, so it is 80 for stereo too. 200 mono bytes give frames
    // of 80, 80 and 40 bytes at t, t + 80 and t + 160.
    frame_timestamp += 80;
  }
  payload.SetSize(0);
}

int AudioDecoderPcmBase::PacketDuration(const uint8_t* /*encoded*/, size_t encoded_len) const {
  return static_cast<int>(encoded_len / num_channels_);
}

int AudioDecoderPcmBase::DecodeInternal(const uint8_t* encoded, size_t encoded_len,
                                        int /*sample_rate_hz*/, size_t max_decoded_bytes,
                                        int16_t* decoded, SpeechType* speech_type) {
  // Whole sample frames only: a trailing part of a frame has no channel
  // layout to land in.
  const size_t count = encoded_len / num_channels_ * num_channels_;
  // Must come before Expand, which is given no output limit. 5 stereo bytes count as 4 samples and
  // need 8 bytes of room.
  if (count * sizeof(int16_t) > max_decoded_bytes) return -1;
  Expand(encoded, count, decoded);
  *speech_type = ConvertSpeechType(1);
  return static_cast<int>(count);
}

void AudioDecoderPcmU::Expand(const uint8_t* encoded, size_t count, int16_t* decoded) const {
  WebRtcG711_DecodeU(encoded, count, decoded);
}

void AudioDecoderPcmA::Expand(const uint8_t* encoded, size_t count, int16_t* decoded) const {
  WebRtcG711_DecodeA(encoded, count, decoded);
}

}  // namespace webrtc
