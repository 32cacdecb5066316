// L16 payloads through the decoder's splitter: the frames cover the payload
// in order without gaps, each stamped by the duration before it, each
// decodes to exactly its whole sample frames, and coding the decoded samples
// again gives the frame's bytes back.
//
// Input: 1 byte choosing rate (bits 0-1) and channels (bits 2-3, 1-3), then
// the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "webrtc/modules/audio_coding/codecs/legacy_encoded_audio_frame.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/pcm16b.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kRates[] = {8000, 16000, 32000, 48000};
  const int rate = kRates[data[0] & 3];
  const size_t channels = 1 + ((data[0] >> 2) & 3) % 3;
  const uint8_t* payload = data + 1;
  const size_t payload_size = size - 1;
  webrtc::AudioDecoderPcm16B decoder(rate, channels);
  const uint32_t start = 0xFFFFF000u;
  auto frames = decoder.ParsePayload(rtc::Buffer(payload, payload_size), start);
  zorva::fuzz::check(!frames.empty(), "at least one frame");
  size_t offset = 0;
  uint32_t expected_timestamp = start;
  for (size_t k = 0; k < frames.size(); ++k) {
    const auto* frame = static_cast<const webrtc::LegacyEncodedAudioFrame*>(frames[k].frame.get());
    const rtc::Buffer& bytes = frame->payload();
    zorva::fuzz::check(offset + bytes.size() <= payload_size, "frame inside the payload");
    for (size_t i = 0; i < bytes.size(); ++i) {
      zorva::fuzz::check(bytes.data()[i] == payload[offset + i], "frame bytes in order");
    }
    if (k > 0) zorva::fuzz::check(frames[k].timestamp == expected_timestamp, "frame timestamp");
    const size_t duration = frame->Duration();
    zorva::fuzz::check(duration == bytes.size() / (2 * channels), "duration");
    std::vector<int16_t> out(duration * channels + 1, 0x5A5A);
    const auto result = frame->Decode({out.data(), duration * channels});
    zorva::fuzz::check(result.has_value() && result->num_decoded_samples == duration * channels,
                       "decoded samples");
    zorva::fuzz::check(out.back() == 0x5A5A, "no write past the output");
    std::vector<uint8_t> again(2 * duration * channels);
    webrtc::WebRtcPcm16b_Encode(out.data(), duration * channels, again.data());
    for (size_t i = 0; i < again.size(); ++i) {
      zorva::fuzz::check(again[i] == bytes.data()[i], "round trip");
    }
    offset += bytes.size();
    if (k == 0) expected_timestamp = frames[0].timestamp;
    expected_timestamp += static_cast<uint32_t>(bytes.size() * static_cast<size_t>(rate / 1000) /
                                                (2 * channels * static_cast<size_t>(rate / 1000)));
  }
  zorva::fuzz::check(offset == payload_size, "frames cover the payload");
  return 0;
}
