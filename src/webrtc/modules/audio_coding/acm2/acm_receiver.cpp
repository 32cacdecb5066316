#include "webrtc/modules/audio_coding/acm2/acm_receiver.h"

#include <algorithm>
#include <cstring>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_coding/neteq_wrapper.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/string_utils.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

AudioCodingModuleConfig::AudioCodingModuleConfig() = default;
AudioCodingModuleConfig::AudioCodingModuleConfig(const AudioCodingModuleConfig&) = default;
AudioCodingModuleConfig::~AudioCodingModuleConfig() = default;

namespace acm2 {

namespace {

bool acmReceiverNameIs(const std::string& name, const char* expected) {
  return rtc::equalsIgnoreCase(name.data(), name.size(), expected, std::strlen(expected));
}

// The payload type whose 0x04 TOC bit says stereo.
constexpr uint8_t kAdaptiveChannelPayloadType = 122;

}  // namespace

AcmReceiver::AcmReceiver(const AudioCodingModuleConfig& config)
    : clock_(config.clock != nullptr ? config.clock : Clock::GetRealTimeClock()),
      neteq_(std::make_unique<NetEqWrapper>(config.neteq_config, clock_, config.decoder_factory)) {}

AcmReceiver::~AcmReceiver() = default;

int AcmReceiver::InsertPacket(const RTPHeader& header, std::span<const uint8_t> payload) {
  if (payload.empty()) {
    neteq_->InsertEmptyPacket(header);
    return 0;
  }
  uint32_t receive_timestamp = 0;
  {
    rtc::CritScope lock(&crit_);
    std::optional<NetEqCodecInfo> decoder = neteq_->GetDecoder(header.payloadType);
    if (decoder && acmReceiverNameIs(decoder->name, "red")) {
      decoder = neteq_->GetDecoder(payload[0] & 0x7F);
      // A block naming "red" again would send the jitter buffer's splitter
      // round in circles; it is no codec that can be played.
      if (decoder && acmReceiverNameIs(decoder->name, "red")) decoder.reset();
    }
    if (!decoder) {
      RTC_LOG(Error, "InsertPacket", ": ", "Payload-type ", static_cast<int>(header.payloadType),
              " is not registered.");
      return -1;
    }
    const int64_t now_ms = clock_->TimeInMilliseconds();
    receive_timestamp =
        static_cast<uint32_t>((now_ms & 0x3FFFFFF) * (decoder->sample_rate_hz / 1000));
    if (acmReceiverNameIs(decoder->name, "cn")) {
      if (last_decoder_ && last_decoder_->num_channels > 1) return 0;
    } else {
      last_decoder_ = decoder;
      last_audio_format_ = neteq_->GetDecoderFormat(decoder->payload_type);
      last_packet_sample_rate_hz_ = decoder->sample_rate_hz;
      if (header.payloadType == kAdaptiveChannelPayloadType &&
          decoder->payload_type == kAdaptiveChannelPayloadType) {
        const size_t channels = (payload[0] & 0x04) != 0 ? 2 : 1;
        if (channels != decoder->num_channels && last_audio_format_) {
          const SdpAudioFormat format(last_audio_format_->name, last_audio_format_->clockrate_hz,
                                      channels, last_audio_format_->bitrate);
          if (addCodecFormatLocked(kAdaptiveChannelPayloadType, format)) {
            RTC_LOG(Info, "adaptive channel for opus: ", format.ToString());
          }
          neteq_->FlushBuffers();
        }
      }
    }
  }
  if (neteq_->InsertPacket(header, payload, receive_timestamp) < 0) {
    RTC_LOG(Error, "AcmReceiver::InsertPacket ", static_cast<int>(header.payloadType),
            " Failed to insert packet");
    return -1;
  }
  return 0;
}

int AcmReceiver::GetAudio(int desired_freq_hz, AudioFrame* audio_frame, bool* muted) {
  rtc::CritScope lock(&crit_);
  if (neteq_->GetAudio(audio_frame, muted) != NetEq::kOK) {
    RTC_LOG(Error, "AcmReceiver::GetAudio - NetEq Failed.");
    return -1;
  }
  const int current_rate = neteq_->last_output_sample_rate_hz();
  const bool need_resampling = desired_freq_hz != -1 && current_rate != desired_freq_hz;
  if (need_resampling && !resampled_last_output_frame_) {
    // Run the previous frame through once, so that the filter history the
    // new frame continues from is that of the stream, not of silence.
    if (resampler_.resample10ms(last_audio_buffer_, current_rate, desired_freq_hz,
                                audio_frame->num_channels_, kLastOutputSamples, scratch_) < 0) {
      RTC_LOG(Error, "AcmReceiver::GetAudio - Resampling last_audio_buffer_ failed.");
      return -1;
    }
  }
  if (need_resampling) {
    const int samples =
        resampler_.resample10ms(audio_frame->data(), current_rate, desired_freq_hz,
                                audio_frame->num_channels_, kLastOutputSamples, scratch_);
    if (samples < 0) {
      RTC_LOG(Error, "AcmReceiver::GetAudio - Resampling audio_buffer_ failed.");
      return -1;
    }
    const bool was_muted = audio_frame->muted();
    std::memcpy(audio_frame->mutable_data(), scratch_,
                static_cast<size_t>(samples) * audio_frame->num_channels_ * sizeof(int16_t));
    if (was_muted) audio_frame->Mute();
    audio_frame->samples_per_channel_ = static_cast<size_t>(samples);
    audio_frame->sample_rate_hz_ = desired_freq_hz;
  }
  resampled_last_output_frame_ = need_resampling;
  const size_t total = audio_frame->samples_per_channel_ * audio_frame->num_channels_;
  std::memcpy(last_audio_buffer_, audio_frame->data(),
              std::min(total, kLastOutputSamples) * sizeof(int16_t));

  ++call_stats_.calls_to_neteq;
  if (*muted) ++call_stats_.decoded_muted_output;
  switch (static_cast<int>(audio_frame->speech_type_)) {
    case 0:
      ++call_stats_.decoded_normal;
      break;
    case 1:
    case 5:
      ++call_stats_.decoded_plc;
      break;
    case 2:
      ++call_stats_.decoded_cng;
      break;
    case 3:
      ++call_stats_.decoded_plc_cng;
      break;
    default:
      break;
  }
  return 0;
}

int AcmReceiver::AddCodec(int acm_codec_id, uint8_t payload_type, size_t channels,
                          int /*sample_rate_hz*/, AudioDecoder* audio_decoder,
                          const std::string& name) {
  int decoder_number = kExternalDecoderNumber;
  if (acm_codec_id != -1) {
    const std::optional<int> number =
        RentACodec::neteqDecoderFromCodecIndex(acm_codec_id, channels);
    if (!number) {
      RTC_LOG(Error, "AcmReceiver::AddCodec ", acm_codec_id, ", ", static_cast<int>(payload_type),
              " channels: ", channels);
      return -1;
    }
    decoder_number = *number;
  }
  rtc::CritScope lock(&crit_);
  const std::optional<SdpAudioFormat> wanted =
      RentACodec::decoderFormatForDecoderId(decoder_number);
  const std::optional<SdpAudioFormat> held = neteq_->GetDecoderFormat(payload_type);
  if (audio_decoder == nullptr && wanted && held && *wanted == *held) return 0;
  if (neteq_->RemovePayloadType(payload_type) != NetEq::kOK && held) {
    RTC_LOG(Error, "Cannot remove payload ", static_cast<int>(payload_type));
    return -1;
  }
  const NetEqDecoder kind = static_cast<NetEqDecoder>(decoder_number);
  const int result = audio_decoder != nullptr
                         ? neteq_->RegisterExternalDecoder(audio_decoder, kind, name, payload_type)
                         : neteq_->RegisterPayloadType(kind, name, payload_type);
  if (result != NetEq::kOK) {
    RTC_LOG(Error, "AcmReceiver::AddCodec ", acm_codec_id, ", ", static_cast<int>(payload_type),
            " channels: ", channels);
    return -1;
  }
  return 0;
}

bool AcmReceiver::AddCodec(int rtp_payload_type, const SdpAudioFormat& audio_format) {
  rtc::CritScope lock(&crit_);
  return addCodecFormatLocked(rtp_payload_type, audio_format);
}

bool AcmReceiver::addCodecFormatLocked(int rtp_payload_type, const SdpAudioFormat& audio_format) {
  const std::optional<SdpAudioFormat> held = neteq_->GetDecoderFormat(rtp_payload_type);
  if (held && *held == audio_format) return true;
  if (held && neteq_->RemovePayloadType(static_cast<uint8_t>(rtp_payload_type)) != NetEq::kOK) {
    RTC_LOG(Error, "AcmReceiver::AddCodec: Could not remove existing decoder for payload type ",
            rtp_payload_type);
    return false;
  }
  if (!neteq_->RegisterPayloadType(rtp_payload_type, audio_format)) {
    RTC_LOG(Error, "AcmReceiver::AddCodec failed for payload type ", rtp_payload_type,
            ", decoder format ", audio_format.ToString());
    return false;
  }
  return true;
}

int AcmReceiver::RemoveCodec(uint8_t payload_type) {
  rtc::CritScope lock(&crit_);
  if (neteq_->RemovePayloadType(payload_type) != NetEq::kOK) {
    RTC_LOG(Error, "AcmReceiver::RemoveCodec ", static_cast<int>(payload_type));
    return -1;
  }
  if (last_decoder_ && last_decoder_->payload_type == payload_type) {
    last_decoder_.reset();
    last_audio_format_.reset();
    last_packet_sample_rate_hz_.reset();
  }
  return 0;
}

int AcmReceiver::RemoveAllCodecs() {
  rtc::CritScope lock(&crit_);
  neteq_->RemoveAllPayloadTypes();
  last_decoder_.reset();
  last_audio_format_.reset();
  last_packet_sample_rate_hz_.reset();
  return 0;
}

int AcmReceiver::LastAudioCodec(CodecSetting* codec) const {
  rtc::CritScope lock(&crit_);
  if (!last_decoder_) return -1;
  *codec = CodecSetting{};
  codec->pltype = last_decoder_->payload_type;
  // At most the field less one: the name stays terminated however long the
  // decoder's name is.
  const std::string& name = last_decoder_->name;
  const size_t length = std::min(name.size(), sizeof(codec->plname) - 1);
  std::memcpy(codec->plname, name.data(), length);
  codec->plname[length] = '\0';
  codec->plfreq = last_decoder_->sample_rate_hz;
  codec->channels = last_decoder_->num_channels;
  codec->pacsize = -1;
  codec->rate = -1;
  const int index = RentACodec::codecIndexFor(codec->plname, codec->plfreq, codec->channels);
  if (index >= 0) {
    codec->pacsize = RentACodec::codecSetting(index).pacsize;
    codec->rate = RentACodec::codecSetting(index).rate;
  }
  return 0;
}

std::optional<SdpAudioFormat> AcmReceiver::LastAudioFormat() const {
  rtc::CritScope lock(&crit_);
  return last_audio_format_;
}

std::optional<int> AcmReceiver::last_packet_sample_rate_hz() const {
  rtc::CritScope lock(&crit_);
  return last_packet_sample_rate_hz_;
}

int AcmReceiver::last_output_sample_rate_hz() const { return neteq_->last_output_sample_rate_hz(); }

void AcmReceiver::GetNetworkStatistics(NetEqNetworkStatistics* statistics) const {
  neteq_->NetworkStatistics(statistics);
}

void AcmReceiver::GetDecodingCallStatistics(AudioDecodingCallStats* stats) const {
  rtc::CritScope lock(&crit_);
  *stats = call_stats_;
}

int AcmReceiver::SetExtraDelay(int delay_ms, bool from_external, bool check) {
  if (!neteq_->SetMinimumDelay(delay_ms, from_external, check)) {
    RTC_LOG(Error, "AcmReceiver::SetExtraDelay ", delay_ms);
    return -1;
  }
  return 0;
}

int AcmReceiver::SetBaseMinimumDelay(int delay_ms) {
  if (!neteq_->SetBaseMinimumDelayMs(delay_ms)) {
    RTC_LOG(Error, "AcmReceiver::SetExtraDelay ", delay_ms);
    return -1;
  }
  return 0;
}

int AcmReceiver::SetStablePlayout(uint8_t value) {
  if (neteq_->EnableStablePlayout(value != 0) != NetEq::kOK) {
    RTC_LOG(Error, "AcmReceiver::SetStablePlayout ", static_cast<int>(value));
    return -1;
  }
  return 0;
}

int AcmReceiver::SetMaximumTargetDelay(int delay_ms) {
  if (neteq_->SetMaximumTargetDelay(delay_ms) != NetEq::kOK) {
    RTC_LOG(Error, "AcmReceiver::SetMaximumTargetDelay ", delay_ms);
    return -1;
  }
  return 0;
}

int AcmReceiver::MuteRemoteFromTimestamp(uint32_t timestamp) {
  if (neteq_->MuteRemoteFromTimestamp(timestamp) != NetEq::kOK) {
    RTC_LOG(Error, "AcmReceiver::MuteRemoteFromTimestamp: ", timestamp);
    return -1;
  }
  return 0;
}

int AcmReceiver::UnmuteRemoteFromTimestamp(uint32_t timestamp) {
  if (neteq_->UnmuteRemoteFromTimestamp(timestamp) != NetEq::kOK) {
    RTC_LOG(Error, "AcmReceiver::UnmuteRemoteFromTimestamp: ", timestamp);
    return -1;
  }
  return 0;
}

int AcmReceiver::AdjustAudioAcceleration(int percent) {
  if (!neteq_->AdjustAudioAcceleration(percent)) {
    RTC_LOG(Error, "AcmReceiver::AdjustAudioAcceleration: ", percent);
    return -1;
  }
  return 0;
}

int AcmReceiver::AdjustAudioDeceleration(int percent) {
  if (!neteq_->AdjustAudioDeceleration(percent)) {
    RTC_LOG(Error, "AcmReceiver::AdjustAudioDeceleration: ", percent);
    return -1;
  }
  return 0;
}

void AcmReceiver::FlushBuffers() { neteq_->FlushBuffers(); }

void AcmReceiver::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  neteq_->SetCodecs(codecs);
}

}  // namespace acm2
}  // namespace webrtc
