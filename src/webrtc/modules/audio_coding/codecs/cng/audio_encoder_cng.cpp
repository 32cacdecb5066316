#include "webrtc/modules/audio_coding/codecs/cng/audio_encoder_cng.h"

#include <algorithm>

#include "common_audio/vad/vad.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

namespace {

constexpr size_t kCngMaxFrameSizeMs = 60;

// Checks before the members built from the configuration take it apart.
std::unique_ptr<AudioEncoder> cngCheckedSpeechEncoder(AudioEncoderCng::Config& config) {
  RTC_CHECK(config.IsOk(), "Invalid configuration.");
  return std::move(config.speech_encoder);
}

}  // namespace

bool AudioEncoderCng::Config::IsOk() const {
  if (num_channels != 1) return false;
  if (!speech_encoder || speech_encoder->NumChannels() != 1) return false;
  if (sid_frame_interval_ms < static_cast<int>(speech_encoder->Max10MsFramesInAPacket() * 10)) {
    return false;
  }
  if (num_cng_coefficients < 1 ||
      num_cng_coefficients > static_cast<int>(ComfortNoiseEncoder::kMaxCoefficients)) {
    return false;
  }
  return vad != nullptr || (vad_mode >= 0 && vad_mode <= 3);
}

AudioEncoderCng::AudioEncoderCng(Config&& config)
    : speech_encoder_(cngCheckedSpeechEncoder(config)),
      cng_payload_type_(config.payload_type),
      num_cng_coefficients_(config.num_cng_coefficients),
      sid_frame_interval_ms_(config.sid_frame_interval_ms),
      vad_(config.vad) {
  if (vad_ == nullptr) {
    own_vad_ = CreateVad(config.vad_mode);
    vad_ = own_vad_.get();
  }
  // Room for the longest packet, so that encoding never grows the buffers.
  speech_buffer_.reserve(SamplesPer10msFrame() * (kCngMaxFrameSizeMs / 10));
  rtp_timestamps_.reserve(kCngMaxFrameSizeMs / 10);
  cng_encoder_ = std::make_unique<ComfortNoiseEncoder>(SampleRateHz(), sid_frame_interval_ms_,
                                                       num_cng_coefficients_);
}

AudioEncoderCng::~AudioEncoderCng() = default;

int AudioEncoderCng::SampleRateHz() const { return speech_encoder_->SampleRateHz(); }
int AudioEncoderCng::RtpTimestampRateHz() const { return speech_encoder_->RtpTimestampRateHz(); }
size_t AudioEncoderCng::Num10MsFramesInNextPacket() const {
  return speech_encoder_->Num10MsFramesInNextPacket();
}
size_t AudioEncoderCng::Max10MsFramesInAPacket() const {
  return speech_encoder_->Max10MsFramesInAPacket();
}
int AudioEncoderCng::GetTargetBitrate() const { return speech_encoder_->GetTargetBitrate(); }
bool AudioEncoderCng::SetFec(bool enable) { return speech_encoder_->SetFec(enable); }
bool AudioEncoderCng::SetDtx(bool enable) { return speech_encoder_->SetDtx(enable); }
bool AudioEncoderCng::SetApplication(int mode) { return speech_encoder_->SetApplication(mode); }
void AudioEncoderCng::SetMaxPlaybackRate(int frequency_hz) {
  speech_encoder_->SetMaxPlaybackRate(frequency_hz);
}
std::span<std::unique_ptr<AudioEncoder>> AudioEncoderCng::ReclaimContainedEncoders() {
  return std::span<std::unique_ptr<AudioEncoder>>(&speech_encoder_, 1);
}
void AudioEncoderCng::OnUplinkPacketLossFraction(float fraction) {
  speech_encoder_->OnUplinkPacketLossFraction(fraction);
}
void AudioEncoderCng::OnUplinkRecoverablePacketLossFraction(float fraction) {
  speech_encoder_->OnUplinkRecoverablePacketLossFraction(fraction);
}
void AudioEncoderCng::OnUplinkBandwidthAndProbe(int target_bps,
                                                std::optional<int64_t> probing_bps) {
  speech_encoder_->OnUplinkBandwidthAndProbe(target_bps, probing_bps);
}

void AudioEncoderCng::Reset() {
  speech_encoder_->Reset();
  speech_buffer_.clear();
  rtp_timestamps_.clear();
  last_frame_active_ = true;
  vad_->Reset();
  cng_encoder_ = std::make_unique<ComfortNoiseEncoder>(SampleRateHz(), sid_frame_interval_ms_,
                                                       num_cng_coefficients_);
}

size_t AudioEncoderCng::SamplesPer10msFrame() const {
  return static_cast<size_t>(SampleRateHz()) * 10 / 1000;
}

AudioEncoder::EncodedInfo AudioEncoderCng::EncodeImpl(uint32_t rtp_timestamp,
                                                      std::span<const int16_t> audio,
                                                      rtc::Buffer* encoded) {
  const size_t block = SamplesPer10msFrame();
  RTC_CHECK_EQ(speech_buffer_.size(), rtp_timestamps_.size() * block);
  rtp_timestamps_.push_back(rtp_timestamp);
  speech_buffer_.insert(speech_buffer_.end(), audio.begin(), audio.end());
  const size_t frames = speech_encoder_->Num10MsFramesInNextPacket();
  if (rtp_timestamps_.size() < frames) return EncodedInfo();
  RTC_CHECK_LE(frames * 10, kCngMaxFrameSizeMs, "Frame size cannot be larger than ",
               kCngMaxFrameSizeMs, " ms when using VAD/CNG.");

  // One or two detector calls: 10, 20 and 30 ms in one; 40 ms as 20 + 20,
  // 50 as 30 + 20 and 60 as 30 + 30. The second runs only when the first
  // found silence.
  const size_t first_blocks = frames == 4 ? 2 : std::min<size_t>(frames, 3);
  const size_t second_blocks = frames - first_blocks;
  Vad::Activity activity =
      vad_->VoiceActivity(speech_buffer_.data(), block * first_blocks, SampleRateHz());
  if (activity == Vad::kPassive && second_blocks > 0) {
    activity = vad_->VoiceActivity(speech_buffer_.data() + block * first_blocks,
                                   block * second_blocks, SampleRateHz());
  }
  RTC_CHECK_NE(static_cast<int>(activity), static_cast<int>(Vad::kError));

  EncodedInfo info;
  if (activity == Vad::kPassive) {
    info = EncodePassive(frames, encoded);
    last_frame_active_ = false;
  } else {
    info = EncodeActive(frames, encoded);
    last_frame_active_ = true;
  }
  // Packets never span past what was buffered: exactly `frames` blocks go.
  speech_buffer_.erase(speech_buffer_.begin(),
                       speech_buffer_.begin() + static_cast<std::ptrdiff_t>(frames * block));
  rtp_timestamps_.erase(rtp_timestamps_.begin(),
                        rtp_timestamps_.begin() + static_cast<std::ptrdiff_t>(frames));
  return info;
}

AudioEncoder::EncodedInfo AudioEncoderCng::EncodePassive(size_t frames, rtc::Buffer* encoded) {
  const size_t block = SamplesPer10msFrame();
  bool force_sid = last_frame_active_;
  bool output_produced = false;
  EncodedInfo info;
  for (size_t i = 0; i < frames; ++i) {
    // A later block's 0 must not overwrite an earlier block's SID size.
    const size_t bytes = cng_encoder_->Encode(
        std::span<const int16_t>(speech_buffer_.data() + i * block, block), force_sid, encoded);
    if (bytes > 0) {
      RTC_CHECK(!output_produced);
      info.encoded_bytes = bytes;
      output_produced = true;
      force_sid = false;
    }
  }
  info.encoded_timestamp = rtp_timestamps_.front();
  info.payload_type = cng_payload_type_;
  info.send_even_if_empty = true;
  info.speech = false;
  return info;
}

AudioEncoder::EncodedInfo AudioEncoderCng::EncodeActive(size_t frames, rtc::Buffer* encoded) {
  const size_t block = SamplesPer10msFrame();
  EncodedInfo info;
  for (size_t i = 0; i < frames; ++i) {
    info = speech_encoder_->Encode(
        rtp_timestamps_.front(),
        std::span<const int16_t>(speech_buffer_.data() + i * block, block), encoded);
    if (i + 1 == frames) {
      RTC_CHECK_GT(info.encoded_bytes, 0u, "Encoder didn't deliver data.");
    } else {
      RTC_CHECK_EQ(info.encoded_bytes, 0u, "Encoder delivered data too early.");
    }
  }
  return info;
}

}  // namespace webrtc
