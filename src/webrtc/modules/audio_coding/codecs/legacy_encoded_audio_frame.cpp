/*
 * Wraps payload bytes in frames that call back into their decoder, and refills discarded frames to
 * save allocations. Take and Copy both ask legacyTakeSpare for a frame and make a new one when it
 * finds none. SplitBySamples uses Take for a payload that stays whole and Copy for the chunks of a
 * longer one. Duration and Decode forward to the decoder and turn its negative results into 0 and
 * nullopt.
 */
#include "webrtc/modules/audio_coding/codecs/legacy_encoded_audio_frame.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace webrtc {

namespace {

// The newest spare frame of this kind, taken out of `spare`; null when
// there is none.
std::unique_ptr<LegacyEncodedAudioFrame> legacyTakeSpare(
    std::vector<std::unique_ptr<AudioDecoder::EncodedFrame>>& spare) {
  for (size_t i = spare.size(); i-- > 0;) {
    // The list can hold frames of other kinds; the cast passes over them and they stay in it.
    auto* frame = dynamic_cast<LegacyEncodedAudioFrame*>(spare[i].get());
    if (frame == nullptr) continue;
    // The slot must give up ownership first, or the move into it or pop_back would destroy the
    // frame being returned. The last element then fills the gap, and the index test avoids moving
    // it onto itself.
    spare[i].release();
    if (i + 1 != spare.size()) spare[i] = std::move(spare.back());
    spare.pop_back();
    return std::unique_ptr<LegacyEncodedAudioFrame>(frame);
  }
  return nullptr;
}

}  // namespace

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

std::unique_ptr<AudioDecoder::EncodedFrame> LegacyEncodedAudioFrame::Take(
    AudioDecoder* decoder, rtc::Buffer& payload, AudioDecoder::ParseScratch& scratch) {
  std::unique_ptr<LegacyEncodedAudioFrame> frame = legacyTakeSpare(scratch.spare_frames);
  if (!frame) {
    auto made = std::make_unique<LegacyEncodedAudioFrame>(decoder, std::move(payload));
    payload.SetSize(0);
    return made;
  }
  frame->decoder_ = decoder;
  // Hands the spare's old storage to the caller for its next payload; SetSize(0) then drops the
  // stale bytes in it.
  std::swap(frame->payload_, payload);
  payload.SetSize(0);
  return frame;
}

std::unique_ptr<AudioDecoder::EncodedFrame> LegacyEncodedAudioFrame::Copy(
    AudioDecoder* decoder, const uint8_t* data, size_t length,
    AudioDecoder::ParseScratch& scratch) {
  std::unique_ptr<LegacyEncodedAudioFrame> frame = legacyTakeSpare(scratch.spare_frames);
  if (!frame) return std::make_unique<LegacyEncodedAudioFrame>(decoder, rtc::Buffer(data, length));
  frame->decoder_ = decoder;
  frame->payload_.SetSize(length);
  // With no bytes to copy `data` may be null, which memcpy does not allow.
  if (length > 0) std::memcpy(frame->payload_.data(), data, length);
  return frame;
}

void LegacyEncodedAudioFrame::SplitBySamples(AudioDecoder* decoder, rtc::Buffer& payload,
                                             uint32_t timestamp, size_t bytes_per_ms,
                                             uint32_t timestamps_per_ms,
                                             AudioDecoder::ParseScratch& scratch) {
  const size_t min_chunk_size = bytes_per_ms * 20;
  // The zero test also keeps the division below from dividing by zero.
  if (bytes_per_ms == 0 || payload.size() <= min_chunk_size) {
    scratch.results.emplace_back(timestamp, 0, Take(decoder, payload, scratch));
    return;
  }
  size_t split_size_bytes = payload.size();
  while (split_size_bytes >= 2 * min_chunk_size) split_size_bytes /= 2;
  // At 8 bytes and 8 timestamp units per ms, 480 bytes (60 ms) are halved once to 240, which is
  // below the 320 needed to halve again. Two chunks result, stamped 240 units apart.
  const uint32_t timestamps_per_chunk =
      static_cast<uint32_t>(split_size_bytes * timestamps_per_ms / bytes_per_ms);
  uint32_t chunk_timestamp = timestamp;
  for (size_t offset = 0; offset < payload.size(); offset += split_size_bytes) {
    const size_t length = std::min(split_size_bytes, payload.size() - offset);
    scratch.results.emplace_back(chunk_timestamp, 0,
                                 Copy(decoder, payload.data() + offset, length, scratch));
    chunk_timestamp += timestamps_per_chunk;
  }
  payload.SetSize(0);
}

}  // namespace webrtc
