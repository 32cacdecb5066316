/*
 * Decodes L16 payloads, 16-bit linear samples with interleaved channels, and makes the decoders
 * from a format. A payload is first split into frames by duration, and each frame later goes
 * through DecodeInternal. Sizes all follow from the rate and channel count fixed at construction;
 * no state passes from one packet to the next.
 */
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"

#include <strings.h>

#include "webrtc/modules/audio_coding/codecs/legacy_encoded_audio_frame.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/pcm16b.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

AudioDecoderPcm16B::AudioDecoderPcm16B(int sample_rate_hz, size_t num_channels)
    : sample_rate_hz_(sample_rate_hz), num_channels_(num_channels) {
  // PacketDuration and DecodeInternal divide by the channel count, so zero must never get past
  // here.
  RTC_CHECK_GT(sample_rate_hz, 0);
  RTC_CHECK_GE(num_channels, 1u);
}

void AudioDecoderPcm16B::ParsePayloadInto(rtc::Buffer& payload, uint32_t timestamp,
                                          ParseScratch& scratch) {
  // Exact for the factory's rates, all multiples of 1000. At 48000 Hz stereo this gives 48
  // timestamps and 2 x 2 x 48 = 192 bytes per ms.
  const uint32_t timestamps_per_ms = static_cast<uint32_t>(sample_rate_hz_ / 1000);
  const size_t bytes_per_ms = 2 * num_channels_ * timestamps_per_ms;
  LegacyEncodedAudioFrame::SplitBySamples(this, payload, timestamp, bytes_per_ms,
                                          timestamps_per_ms, scratch);
}

int AudioDecoderPcm16B::PacketDuration(const uint8_t* /*encoded*/, size_t encoded_len) const {
  return static_cast<int>(encoded_len / (2 * num_channels_));
}

int AudioDecoderPcm16B::DecodeInternal(const uint8_t* encoded, size_t encoded_len,
                                       int /*sample_rate_hz*/, size_t max_decoded_bytes,
                                       int16_t* decoded, SpeechType* speech_type) {
  // Whole sample frames only: a trailing part of a frame has no sample to
  // become.
  const size_t frame_bytes = 2 * num_channels_;
  // For stereo, 1923 bytes are cut to 1920. PacketDuration rounds down the same way and reports
  // 480.
  const size_t bytes = encoded_len / frame_bytes * frame_bytes;
  // Tested before decoding, so an output that is too small is left untouched. Payload and decoded
  // samples both take two bytes each, so the sizes compare directly.
  if (bytes > max_decoded_bytes) return -1;
  const size_t count = WebRtcPcm16b_Decode(encoded, bytes, decoded);
  *speech_type = ConvertSpeechType(1);
  return static_cast<int>(count);
}

namespace {

// Shared by the query and the maker, so a format reported as supported is one that can be built.
bool l16DecoderFormatValid(const SdpAudioFormat& format) {
  if (strcasecmp(format.name.c_str(), "L16") != 0) return false;
  const int rate = format.clockrate_hz;
  return (rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000) &&
         format.num_channels >= 1;
}

}  // namespace

bool L16DecoderFactory::IsSupportedDecoder(const SdpAudioFormat& format) {
  return l16DecoderFormatValid(format);
}

std::unique_ptr<AudioDecoder> L16DecoderFactory::MakeAudioDecoder(
    const SdpAudioFormat& format, std::optional<AudioCodecPairId> /*codec_pair_id*/) {
  // Must come first: the decoder's constructor treats a bad rate or channel count as a fatal
  // check, not as an error to return.
  if (!l16DecoderFormatValid(format)) return nullptr;
  return std::make_unique<AudioDecoderPcm16B>(format.clockrate_hz, format.num_channels);
}

}  // namespace webrtc
