#include "webrtc/modules/audio_coding/codecs/legacy_encoded_audio_frame.h"

#include <algorithm>

namespace webrtc {

LegacyEncodedAudioFrame::LegacyEncodedAudioFrame(AudioDecoder* decoder, rtc::Buffer&& payload)
    : decoder_(decoder), payload_(std::move(payload)) {}

size_t LegacyEncodedAudioFrame::Duration() const {
  const int duration = decoder_->PacketDuration(payload_.data(), payload_.size());
  return duration < 0 ? 0 : static_cast<size_t>(duration);
}

std::optional<AudioDecoder::EncodedFrame::DecodeResult> LegacyEncodedAudioFrame::Decode(
    std::span<int16_t> decoded) const {
  AudioDecoder::SpeechType speech_type = AudioDecoder::kSpeech;
  const int ret = decoder_->Decode(payload_.data(), payload_.size(), decoder_->SampleRateHz(),
                                   decoded.size() * sizeof(int16_t), decoded.data(), &speech_type);
  if (ret < 0) return std::nullopt;
  return DecodeResult{static_cast<size_t>(ret), speech_type};
}

std::vector<AudioDecoder::ParseResult> LegacyEncodedAudioFrame::SplitBySamples(
    AudioDecoder* decoder, rtc::Buffer&& payload, uint32_t timestamp, size_t bytes_per_ms,
    uint32_t timestamps_per_ms) {
  std::vector<AudioDecoder::ParseResult> results;
  const size_t min_chunk_size = bytes_per_ms * 20;
  if (bytes_per_ms == 0 || payload.size() <= min_chunk_size) {
    results.emplace_back(timestamp, 0,
                         std::make_unique<LegacyEncodedAudioFrame>(decoder, std::move(payload)));
    return results;
  }
  size_t split_size_bytes = payload.size();
  while (split_size_bytes >= 2 * min_chunk_size) split_size_bytes /= 2;
  const uint32_t timestamps_per_chunk =
      static_cast<uint32_t>(split_size_bytes * timestamps_per_ms / bytes_per_ms);
  uint32_t chunk_timestamp = timestamp;
  for (size_t offset = 0; offset < payload.size(); offset += split_size_bytes) {
    const size_t length = std::min(split_size_bytes, payload.size() - offset);
    rtc::Buffer chunk(payload.data() + offset, length);
    results.emplace_back(chunk_timestamp, 0,
                         std::make_unique<LegacyEncodedAudioFrame>(decoder, std::move(chunk)));
    chunk_timestamp += timestamps_per_chunk;
  }
  return results;
}

}  // namespace webrtc
