/*
 * Buffers incoming samples until a whole packet is present, then has the subclass's EncodeCall
 * code it onto the end of the caller's buffer. The packet size is fixed at construction. Between
 * calls EncodeImpl carries only speech_buffer_ and the timestamp of its first block; a finished
 * packet or Reset empties the buffer, and the next block starts a new packet.
 */
#include "webrtc/modules/audio_coding/codecs/g711/audio_encoder_pcm.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "webrtc/modules/audio_coding/codecs/g711/g711.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

int AudioEncoderPcm::FrameSizeMsOf(const SdpAudioFormat& format, int default_ms) {
  const auto ptime = format.parameters.find("ptime");
  if (ptime == format.parameters.end()) return default_ms;
  const std::string& text = ptime->second;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must parse, so "20ms" or a number too large for int falls back to `default_ms`,
  // which is returned without rounding or clamping.
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return default_ms;
  // Rounds down before clamping: 25 gives 20, 5 gives 0 and then 10, 100 gives 60.
  return std::clamp(value / 10 * 10, 10, 60);
}

namespace {

// Checks before the members that divide by them are computed.
int pcmEncoderCheckedRate(const AudioEncoderPcm::Config& config, int sample_rate_hz) {
  RTC_CHECK_GT(sample_rate_hz, 0, "Sample rate must be larger than 0 Hz");
  RTC_CHECK_EQ(config.frame_size_ms % 10, 0, "Frame size must be an integer multiple of 10 ms.");
  return sample_rate_hz;
}

}  // namespace

// Members initialise in declaration order, so sample_rate_hz_ must stay declared first for the
// checks to run before the sizes are computed. 20 ms of mono at 8000 Hz gives 2 blocks and 160
// samples.
AudioEncoderPcm::AudioEncoderPcm(const Config& config, int sample_rate_hz)
    : sample_rate_hz_(pcmEncoderCheckedRate(config, sample_rate_hz)),
      num_channels_(config.num_channels),
      payload_type_(config.payload_type),
      num_10ms_frames_per_packet_(static_cast<size_t>(config.frame_size_ms / 10)),
      full_frame_samples_(static_cast<size_t>(config.frame_size_ms) *
                          static_cast<size_t>(sample_rate_hz) * config.num_channels / 1000) {
  speech_buffer_.reserve(full_frame_samples_);
}

AudioEncoderPcm::~AudioEncoderPcm() = default;

int AudioEncoderPcm::GetTargetBitrate() const {
  return static_cast<int>(8 * BytesPerSample() * static_cast<size_t>(SampleRateHz()) *
                          NumChannels());
}

void AudioEncoderPcm::Reset() { speech_buffer_.clear(); }

AudioEncoder::EncodedInfo AudioEncoderPcm::EncodeImpl(uint32_t rtp_timestamp,
                                                      std::span<const int16_t> audio,
                                                      rtc::Buffer* encoded) {
  // A packet is stamped with the time of its first block, so later blocks must not overwrite it.
  if (speech_buffer_.empty()) first_timestamp_in_buffer_ = rtp_timestamp;
  speech_buffer_.insert(speech_buffer_.end(), audio.begin(), audio.end());
  EncodedInfo info;
  if (speech_buffer_.size() < full_frame_samples_) return info;
  // Blocks must add up to a packet exactly; an overshoot is fatal, not carried into the next
  // packet.
  RTC_CHECK_EQ(speech_buffer_.size(), full_frame_samples_);
  const size_t old_size = encoded->size();
  // Bytes already in `encoded` are kept. Growing may move the storage, so data() is read only
  // afterwards.
  encoded->SetSize(old_size + full_frame_samples_ * BytesPerSample());
  info.encoded_bytes =
      EncodeCall(speech_buffer_.data(), full_frame_samples_, encoded->data() + old_size);
  info.encoded_timestamp = first_timestamp_in_buffer_;
  info.payload_type = payload_type_;
  info.encoder_type = GetCodecType();
  speech_buffer_.clear();
  return info;
}

size_t AudioEncoderPcmA::EncodeCall(const int16_t* audio, size_t count, uint8_t* encoded) {
  return WebRtcG711_EncodeA(audio, count, encoded);
}

size_t AudioEncoderPcmU::EncodeCall(const int16_t* audio, size_t count, uint8_t* encoded) {
  return WebRtcG711_EncodeU(audio, count, encoded);
}

}  // namespace webrtc
