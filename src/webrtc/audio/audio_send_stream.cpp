#include "webrtc/audio/audio_send_stream.h"

#include <algorithm>
#include <utility>

#include "commons/diag/trace_event.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/call_audio_state.h"
#include "webrtc/audio/channel_proxy.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/audio_coding/codecs/audio_encoder_factory.h"
#include "webrtc/modules/audio_coding/codecs/cng/audio_encoder_cng.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc::internal {

namespace {

constexpr int kSendTraceCategory = 2;
constexpr int64_t kSendLossWindowMs = 15000;
constexpr size_t kSendLossMinAckedPackets = 50;
constexpr size_t kSendLossMinAckedPairs = 40;
constexpr int kSendNackPacketMs = 20;

constexpr const char* kSendAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr const char* kSendTransportSequenceUri = "urn:ietf:params:draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kSendMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

struct SendExtensionIds {
  int audio_level = 0;
  int transport_sequence_number = 0;
  int mid = 0;
};

// The last entry of each URI wins.
SendExtensionIds FindSendExtensionIds(const std::vector<RtpExtension>& extensions) {
  SendExtensionIds ids;
  for (const RtpExtension& e : extensions) {
    if (e.uri == kSendAudioLevelUri) ids.audio_level = e.id;
    if (e.uri == kSendTransportSequenceUri) ids.transport_sequence_number = e.id;
    if (e.uri == kSendMidUri) ids.mid = e.id;
  }
  return ids;
}

// A minimum above the maximum would make every consumer of the range
// disagree on which end wins; the maximum does.
void ClampSendMinimumToMaximum(int& min_bps, int& max_bps) {
  if (min_bps != -1 && max_bps != -1 && min_bps > max_bps) {
    RTC_LOG(Warning, "AudioSendStream: minimum bitrate ", min_bps, " above maximum ", max_bps,
            "; using the maximum as minimum");
    min_bps = max_bps;
  }
}

}  // namespace

// ---- timed transports

bool TimedTransport::SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) {
  {
    rtc::CritScope lock(lock_);
    lifetime_->Extend();
  }
  return transport_->SendRtp(packet, length, options);
}

bool TimedTransport::SendRtcp(const uint8_t* packet, size_t length) { return transport_->SendRtcp(packet, length); }

bool TimedTransport::SendRtp(const RtpPacketToSend& packet, const PacketOptions& options) {
  {
    rtc::CritScope lock(lock_);
    lifetime_->Extend();
  }
  return transport_->SendRtp(packet, options);
}

int TimedEncodedTransport::SendEncodedAudioFrame(const uint8_t* data, size_t length, int64_t time_ms) {
  {
    rtc::CritScope lock(lock_);
    lifetime_->Extend();
  }
  return transport_->SendEncodedAudioFrame(data, length, time_ms);
}

void TimedEncodedTransport::OnEncodedPayload(const uint8_t* payload, size_t size) {
  SendEncodedAudioFrame(payload, size, rtc::TimeMillis());
}

// ---- construction and destruction

AudioSendStream::AudioSendStream(const Config& config, std::shared_ptr<CallAudioState> audio_state,
                                 RtpTransportControllerSend* transport_controller, BitrateAllocator* bitrate_allocator,
                                 RtcEventLog* event_log, RttStats* rtt_stats,
                                 const std::optional<RtpState>& suspended_rtp_state, ActivityInterval* call_sent_audio)
    : config_(nullptr, nullptr),
      audio_state_(std::move(audio_state)),
      event_log_(event_log),
      bitrate_allocator_(bitrate_allocator),
      transport_controller_(transport_controller),
      suspended_rtp_state_(suspended_rtp_state),
      call_sent_audio_(call_sent_audio),
      loss_tracker_(kSendLossWindowMs, kSendLossMinAckedPackets, kSendLossMinAckedPairs) {
  voe::ChannelConfig channel_config;
  channel_config.audio_device = audio_state_ ? audio_state_->audio_device() : nullptr;
  channel_config.audio_processing = audio_state_ ? audio_state_->GetSharedProcessing() : nullptr;
  channel_config.event_log = event_log;
  channel_config.rtt_stats = rtt_stats;
  channel_config.has_transport_feedback = true;
  channel_config.ntp_time_offset_ms = config.ntp_time_offset_ms;
  channel_proxy_ = std::make_unique<voe::ChannelProxy>(std::make_unique<voe::Channel>(channel_config));

  RTC_LOG(Info, "AudioSendStream: ", config.rtp.ssrc);
  channel_proxy_->SetRtcpMode(RtcpMode::kCompound);
  rtp_rtcp_ = channel_proxy_->RtpRtcpModule();
  RTC_CHECK(config.fec_controller_factory != nullptr);
  fec_controller_ = config.fec_controller_factory->Create();

  ConfigureStream(config, true);

  if (config_.min_bitrate_bps != -1 && config_.max_bitrate_bps != -1) {
    fec_controller_->SetBitrateRange(static_cast<uint32_t>(std::max(config_.min_bitrate_bps, 0)),
                                     static_cast<uint32_t>(config_.max_bitrate_bps));
  }
  SetRsFecStrategy(config_.rsfec_enabled != 0, config_.rsfec_strategy);
  fec_controller_->SetFecFactor(config_.fec_factor);
  fec_controller_->SetFecMode(encoder_packet_duration_ms_, config_.fec_mode != 0);
  transport_controller_->RegisterPacketFeedbackObserver(this);
}

AudioSendStream::~AudioSendStream() {
  RTC_LOG(Info, "~AudioSendStream: ", config_.rtp.ssrc);
  Stop();
  transport_controller_->DeRegisterPacketFeedbackObserver(this);
  channel_proxy_->AttachTransport(nullptr);
  channel_proxy_->SetEncodedPayloadSink(nullptr);
  channel_proxy_->DetachSendCongestionControl();
  {
    rtc::CritScope lock(&lifetime_lock_);
    if (call_sent_audio_) call_sent_audio_->Extend(active_lifetime_);
  }
  fec_controller_.reset();
  // The channel goes before the transports it may still hold.
  channel_proxy_.reset();
  timed_encoded_transport_.reset();
  timed_transport_.reset();
}

// ---- configuration

void AudioSendStream::Reconfigure(const Config& config) { ConfigureStream(config, false); }

void AudioSendStream::ConfigureStream(const Config& requested, bool first_time) {
  Config new_config = requested;
  ClampSendMinimumToMaximum(new_config.min_bitrate_bps, new_config.max_bitrate_bps);
  RTC_LOG(Info, "AudioSendStream::ConfigureStream: ", new_config.ToString());
  const Config& old_config = config_;

  if (first_time || old_config.rtp.ssrc != new_config.rtp.ssrc) {
    channel_proxy_->ChangeLocalSsrc(new_config.rtp.ssrc);
    if (suspended_rtp_state_) rtp_rtcp_->SetRtpState(*suspended_rtp_state_);
  }
  if (first_time || old_config.rtp.c_name != new_config.rtp.c_name) {
    channel_proxy_->ChangeRtcpCname(new_config.rtp.c_name);
  }
  if (first_time || old_config.rtp.nack.rtp_history_ms != new_config.rtp.nack.rtp_history_ms) {
    const std::pair<bool, int> nack{new_config.rtp.nack.rtp_history_ms != 0,
                                    new_config.rtp.nack.rtp_history_ms / kSendNackPacketMs};
    {
      rtc::CritScope lock(&stream_lock_);
      last_nack_ = nack;
    }
    channel_proxy_->ConfigureNack(nack.first, nack.second);
  }
  if (first_time || old_config.send_transport != new_config.send_transport) {
    if (old_config.send_transport) channel_proxy_->AttachTransport(nullptr);
    std::unique_ptr<TimedTransport> timed;
    if (new_config.send_transport) {
      timed = std::make_unique<TimedTransport>(new_config.send_transport, &active_lifetime_, &lifetime_lock_);
    }
    channel_proxy_->AttachTransport(timed.get());
    timed_transport_ = std::move(timed);
  }
  if (first_time || old_config.encoded_transport != new_config.encoded_transport) {
    if (old_config.encoded_transport) channel_proxy_->SetEncodedPayloadSink(nullptr);
    std::unique_ptr<TimedEncodedTransport> timed;
    if (new_config.encoded_transport) {
      timed = std::make_unique<TimedEncodedTransport>(new_config.encoded_transport, &active_lifetime_, &lifetime_lock_);
    }
    channel_proxy_->SetEncodedPayloadSink(timed.get());
    timed_encoded_transport_ = std::move(timed);
  }

  const SendExtensionIds new_ids = FindSendExtensionIds(new_config.rtp.extensions);
  const SendExtensionIds old_ids = FindSendExtensionIds(old_config.rtp.extensions);
  if (first_time || new_ids.audio_level != old_ids.audio_level) {
    channel_proxy_->SetSendAudioLevelExtension(new_ids.audio_level != 0, new_ids.audio_level);
  }
  if (first_time || new_ids.transport_sequence_number != old_ids.transport_sequence_number) {
    if (!first_time) channel_proxy_->DetachSendCongestionControl();
    RtcpBandwidthObserver* bandwidth_observer = nullptr;
    if (new_ids.transport_sequence_number != 0) {
      channel_proxy_->EnableTransportSequenceExtension(new_ids.transport_sequence_number);
      transport_controller_->EnablePeriodicAlrProbing(true);
      bandwidth_observer = transport_controller_->GetBandwidthObserver();
    }
    voe::ChannelCongestionControl control;
    control.packet_router = transport_controller_->packet_router();
    control.packet_sender = transport_controller_->packet_sender();
    control.feedback_observer = transport_controller_->transport_feedback_observer();
    channel_proxy_->AttachSendCongestionControl(control, bandwidth_observer);
  }
  if (first_time || new_ids.mid != old_ids.mid || new_config.rtp.mid != old_config.rtp.mid) {
    if (new_ids.mid != 0 && !new_config.rtp.mid.empty()) {
      channel_proxy_->SetMidExtension(new_config.rtp.mid, new_ids.mid);
    }
  }

  if (!ReconfigureSendCodec(new_config)) RTC_LOG(Error, "Failed to set up send codec state.");

  if (sending_) {
    ReconfigureBitrateObserver(new_config);
    if (sending_) ReconfigureDtx(new_config);
  }
  // The observer step keeps the clamped limits it applied.
  const int applied_min = config_.min_bitrate_bps;
  const int applied_max = config_.max_bitrate_bps;
  const bool limits_applied = sending_ && new_config.min_bitrate_bps != -1 && new_config.max_bitrate_bps != -1;
  rtc::CritScope lock(&stream_lock_);
  config_ = new_config;
  if (limits_applied) {
    config_.min_bitrate_bps = applied_min;
    config_.max_bitrate_bps = applied_max;
  }
  ssrc_.store(config_.rtp.ssrc);
}

bool AudioSendStream::ReconfigureSendCodec(const Config& new_config) {
  const Config& old_config = config_;
  if (!new_config.send_codec_spec) return true;
  if (new_config.send_codec_spec == old_config.send_codec_spec &&
      new_config.audio_network_adaptor_config == old_config.audio_network_adaptor_config) {
    return true;
  }
  const auto& new_spec = *new_config.send_codec_spec;
  if (old_config.send_codec_spec && old_config.send_codec_spec->format == new_spec.format &&
      old_config.send_codec_spec->payload_type == new_spec.payload_type) {
    if (new_spec.target_bitrate_bps && new_spec.target_bitrate_bps != old_config.send_codec_spec->target_bitrate_bps) {
      const int target = *new_spec.target_bitrate_bps;
      channel_proxy_->ApplyToEncoder([target](std::unique_ptr<AudioEncoder>* encoder) {
        if (*encoder) (*encoder)->OnUplinkBandwidth(target);
      });
    }
    ReconfigureAna(new_config);
    ReconfigureCng(new_config);
    return true;
  }
  return SetupSendCodec(new_config);
}

bool AudioSendStream::SetupSendCodec(const Config& new_config) {
  const auto& spec = *new_config.send_codec_spec;
  if (!new_config.encoder_factory) return false;
  std::unique_ptr<AudioEncoder> encoder =
      new_config.encoder_factory->MakeAudioEncoder(spec.payload_type, spec.format, new_config.codec_pair_id);
  if (!encoder) return false;
  if (spec.target_bitrate_bps) encoder->OnUplinkBandwidth(*spec.target_bitrate_bps);
  if (new_config.audio_network_adaptor_config) {
    encoder->EnableNetworkAdaptation(*new_config.audio_network_adaptor_config);
  }
  if (new_config.enable_dtx) {
    if (encoder->SetDtx(true)) {
      RTC_LOG(Info, "Enable DTX for ", spec.format.ToString());
    } else {
      RTC_LOG(Error, "Failed to enable DTX for ", spec.format.ToString());
    }
  }
  if (spec.cng_payload_type) {
    AudioEncoderCng::Config cng;
    cng.num_channels = encoder->NumChannels();
    cng.payload_type = *spec.cng_payload_type;
    cng.speech_encoder = std::move(encoder);
    if (!cng.IsOk()) {
      RTC_LOG(Error, "Failed to set up comfort noise for ", spec.format.ToString());
      return false;
    }
    encoder = std::make_unique<AudioEncoderCng>(std::move(cng));
    RegisterCngPayloadType(*spec.cng_payload_type, spec.format.clockrate_hz);
  }
  encoder_sample_rate_hz_ = encoder->SampleRateHz();
  encoder_num_channels_ = encoder->NumChannels();
  encoder_packet_duration_ms_ = static_cast<int>(10 * encoder->Max10MsFramesInAPacket());
  if (sending_ && audio_state_) {
    audio_state_->AddSendingStream(this, encoder_sample_rate_hz_, encoder_num_channels_);
  }
  return channel_proxy_->InstallEncoder(spec.payload_type, std::move(encoder));
}

void AudioSendStream::RegisterCngPayloadType(int payload_type, int clockrate_hz) {
  const int8_t pt = static_cast<int8_t>(payload_type);
  if (rtp_rtcp_->RegisterSendPayload("CN", pt, static_cast<uint32_t>(clockrate_hz), 1, 0) != 0) {
    rtp_rtcp_->DeRegisterSendPayload(pt);
    rtp_rtcp_->RegisterSendPayload("CN", pt, static_cast<uint32_t>(clockrate_hz), 1, 0);
  }
}

void AudioSendStream::ReconfigureAna(const Config& new_config) {
  if (new_config.audio_network_adaptor_config == config_.audio_network_adaptor_config) return;
  const std::optional<std::string> text = new_config.audio_network_adaptor_config;
  channel_proxy_->ApplyToEncoder([&text](std::unique_ptr<AudioEncoder>* encoder) {
    if (!*encoder) return;
    if (text) {
      (*encoder)->EnableNetworkAdaptation(*text);
    } else {
      (*encoder)->DisableNetworkAdaptation();
    }
  });
}

void AudioSendStream::ReconfigureCng(const Config& new_config) {
  const std::optional<int> new_cng = new_config.send_codec_spec->cng_payload_type;
  const std::optional<int> old_cng =
      config_.send_codec_spec ? config_.send_codec_spec->cng_payload_type : std::optional<int>();
  if (new_cng == old_cng) return;
  if (new_cng) RegisterCngPayloadType(*new_cng, new_config.send_codec_spec->format.clockrate_hz);
  channel_proxy_->ApplyToEncoder([&new_cng](std::unique_ptr<AudioEncoder>* encoder) {
    if (!*encoder) return;
    // Unwrap an existing comfort-noise wrapper down to its speech encoder.
    std::span<std::unique_ptr<AudioEncoder>> contained = (*encoder)->ReclaimContainedEncoders();
    if (!contained.empty()) *encoder = std::move(contained[0]);
    if (!new_cng) return;
    AudioEncoderCng::Config cng;
    cng.num_channels = (*encoder)->NumChannels();
    cng.payload_type = *new_cng;
    cng.speech_encoder = std::move(*encoder);
    if (!cng.IsOk()) {
      *encoder = std::move(cng.speech_encoder);
      return;
    }
    *encoder = std::make_unique<AudioEncoderCng>(std::move(cng));
  });
}

void AudioSendStream::ReconfigureDtx(const Config& new_config) {
  if (new_config.enable_dtx == config_.enable_dtx) return;
  const bool dtx = new_config.enable_dtx;
  channel_proxy_->ApplyToEncoder([dtx](std::unique_ptr<AudioEncoder>* encoder) {
    if (*encoder) (*encoder)->SetDtx(dtx);
  });
}

void AudioSendStream::ReconfigureBitrateObserver(const Config& new_config) {
  if (new_config.min_bitrate_bps == config_.min_bitrate_bps && new_config.max_bitrate_bps == config_.max_bitrate_bps &&
      new_config.bitrate_priority == config_.bitrate_priority) {
    return;
  }
  if (new_config.min_bitrate_bps != -1 && new_config.max_bitrate_bps != -1) {
    {
      rtc::CritScope lock(&stream_lock_);
      config_.allocation_cap_bps = new_config.allocation_cap_bps;
    }
    ConfigureBitrateObserver(new_config.min_bitrate_bps, new_config.max_bitrate_bps,
                             FindSendExtensionIds(new_config.rtp.extensions).transport_sequence_number != 0,
                             new_config.bitrate_priority);
  } else {
    {
      rtc::CritScope lock(&stream_lock_);
      QueueRegistrationLocked(false, MediaStreamAllocationConfig(), false);
      allocated_min_bps_ = 0;
      allocated_max_bps_ = 0;
    }
    RegisterWithAllocator();
  }
}

std::pair<int, int> AudioSendStream::AllocationLimits() const {
  const uint16_t word = fec_controller_->ParameterWord();
  const int n = word & 0xff;
  const int k = word >> 8;
  int64_t max_bps = fec_controller_->TotalBitrateFor(static_cast<uint32_t>(std::max(config_.max_bitrate_bps, 0)), n, k);
  max_bps = std::min<int64_t>(max_bps, kMaxBitrateBps);
  int64_t min_bps = fec_controller_->TotalBitrateFor(static_cast<uint32_t>(std::max(config_.min_bitrate_bps, 0)), 1, 0);
  min_bps = std::max<int64_t>(min_bps, 0);
  if (max_bps < min_bps) max_bps = min_bps;
  return {static_cast<int>(min_bps), static_cast<int>(std::min<int64_t>(max_bps, config_.allocation_cap_bps))};
}

void AudioSendStream::ConfigureBitrateObserver(int min_bps, int max_bps, bool has_feedback, double priority) {
  {
    rtc::CritScope lock(&stream_lock_);
    config_.min_bitrate_bps = std::max(min_bps, 0);
    config_.max_bitrate_bps = std::min(max_bps, kMaxBitrateBps);
    ClampSendMinimumToMaximum(config_.min_bitrate_bps, config_.max_bitrate_bps);
    config_.bitrate_priority = priority;
    fec_controller_->SetBitrateRange(static_cast<uint32_t>(config_.min_bitrate_bps),
                                     static_cast<uint32_t>(config_.max_bitrate_bps));
    const std::pair<int, int> limits = AllocationLimits();
    allocated_min_bps_ = limits.first;
    allocated_max_bps_ = limits.second;
    MediaStreamAllocationConfig allocation;
    allocation.min_bitrate_bps = static_cast<uint32_t>(allocated_min_bps_);
    allocation.max_bitrate_bps = static_cast<uint32_t>(allocated_max_bps_);
    allocation.pad_up_bitrate_bps = 0;
    allocation.enforce_min_bitrate = true;
    allocation.track_id = config_.track_id;
    allocation.bitrate_priority = priority;
    allocation.has_packet_feedback = has_feedback;
    allocation.counts_in_limits = fec_controller_->ControllerKind() != 0;
    QueueRegistrationLocked(true, allocation, true);
  }
  RegisterWithAllocator();
}

void AudioSendStream::QueueRegistrationLocked(bool add, const MediaStreamAllocationConfig& allocation,
                                              bool update_now) {
  registration_.add = add;
  registration_.allocation = allocation;
  registration_.update_now = update_now;
  registration_pending_ = true;
  ++registration_generation_;
}

void AudioSendStream::RegisterWithAllocator() {
  bool first = true;
  for (;;) {
    Registration registration;
    uint64_t generation = 0;
    {
      rtc::CritScope lock(&stream_lock_);
      if (first && !registration_pending_) return;
      registration_pending_ = false;
      registration = registration_;
      generation = registration_generation_;
    }
    if (registration.add) {
      // A repeat only restores the newest range; the thread that queued
      // it asks for the immediate allocation itself.
      bitrate_allocator_->AddObserver(this, registration.update_now && first, registration.allocation);
    } else {
      bitrate_allocator_->RemoveObserver(this);
    }
    rtc::CritScope lock(&stream_lock_);
    if (generation == registration_generation_) return;
    first = false;
  }
}

// ---- FEC

void AudioSendStream::ApplyFecStateLocked(bool reconfigure) {
  fec_controller_->Update();
  const uint32_t encoder_bps = fec_controller_->EncoderBitrate();
  const uint16_t level_word = fec_controller_->LevelWord();
  const uint8_t packet_mark = fec_controller_->PacketMark();
  const uint16_t parameter_word = fec_controller_->ParameterWord();

  if (!have_cached_level_ || level_word != cached_level_word_) {
    have_cached_level_ = true;
    cached_level_word_ = level_word;
    ++fec_level_pushes_;
    rtp_rtcp_->SetAudioFecLevel(level_word);
  }
  if (!have_cached_parameter_ || parameter_word != cached_parameter_word_) {
    have_cached_parameter_ = true;
    cached_parameter_word_ = parameter_word;
    if (sending_) {
      if (config_.min_bitrate_bps != -1 && config_.max_bitrate_bps != -1) {
        const std::pair<int, int> limits = AllocationLimits();
        if (limits.first != allocated_min_bps_ || limits.second != allocated_max_bps_) {
          allocated_min_bps_ = limits.first;
          allocated_max_bps_ = limits.second;
          MediaStreamAllocationConfig allocation;
          allocation.min_bitrate_bps = static_cast<uint32_t>(allocated_min_bps_);
          allocation.max_bitrate_bps = static_cast<uint32_t>(allocated_max_bps_);
          allocation.enforce_min_bitrate = true;
          allocation.track_id = config_.track_id;
          allocation.bitrate_priority = config_.bitrate_priority;
          allocation.has_packet_feedback = FindSendExtensionIds(config_.rtp.extensions).transport_sequence_number != 0;
          allocation.counts_in_limits = fec_controller_->ControllerKind() != 0;
          QueueRegistrationLocked(true, allocation, reconfigure);
        }
      } else {
        QueueRegistrationLocked(false, MediaStreamAllocationConfig(), false);
      }
    }
  }
  if (!have_cached_mark_ || packet_mark != cached_packet_mark_) {
    have_cached_mark_ = true;
    cached_packet_mark_ = packet_mark;
    rtp_rtcp_->SetFecPacketMark(packet_mark);
  }
  channel_proxy_->ApplyTargetBitrate(static_cast<int>(encoder_bps), bwe_period_ms_);
}

void AudioSendStream::SetRsFecStrategy(bool enabled, int strategy) {
  {
    rtc::CritScope lock(&stream_lock_);
    config_.rsfec_enabled = enabled ? 1 : 0;
    config_.rsfec_strategy = strategy;
    fec_controller_->SetRsFecStrategy(enabled, static_cast<uint32_t>(strategy));
    rtp_rtcp_->EnableRsFec(enabled);
    if (enabled) {
      fec_controller_->SetFecLevel(config_.rsfec_n, config_.rsfec_k);
    } else {
      fec_controller_->SetFecLevel(config_.plain_fec_n, config_.plain_fec_k);
    }
    have_cached_level_ = false;
    ApplyFecStateLocked(true);
  }
  RegisterWithAllocator();
}

void AudioSendStream::SetPlainFecLevel(int n, int k) {
  {
    rtc::CritScope lock(&stream_lock_);
    config_.plain_fec_n = n;
    config_.plain_fec_k = k;
    if (config_.rsfec_enabled != 0) return;
    fec_controller_->SetFecLevel(n, k);
    ApplyFecStateLocked(true);
  }
  RegisterWithAllocator();
}

void AudioSendStream::SetRsFecLevel(int n, int k) {
  {
    rtc::CritScope lock(&stream_lock_);
    config_.rsfec_n = n;
    config_.rsfec_k = k;
    if (config_.rsfec_enabled == 0) return;
    fec_controller_->SetFecLevel(n, k);
    ApplyFecStateLocked(true);
  }
  RegisterWithAllocator();
}

void AudioSendStream::SetFecFactor(int factor) {
  rtc::CritScope lock(&stream_lock_);
  config_.fec_factor = factor;
  fec_controller_->SetFecFactor(factor);
}

void AudioSendStream::SetFecMode(int mode) {
  rtc::CritScope lock(&stream_lock_);
  config_.fec_mode = static_cast<uint8_t>(mode);
  fec_controller_->SetFecMode(encoder_packet_duration_ms_, mode != 0);
}

// ---- start and stop

void AudioSendStream::Start() {
  if (sending_) return;
  if (config_.min_bitrate_bps != -1 && config_.max_bitrate_bps != -1) {
    if (RtpPacketSender* pacer = transport_controller_->packet_sender()) pacer->SetAccountForAudioPackets(true);
    ConfigureBitrateObserver(config_.min_bitrate_bps, config_.max_bitrate_bps,
                             FindSendExtensionIds(config_.rtp.extensions).transport_sequence_number != 0,
                             config_.bitrate_priority);
  }
  channel_proxy_->BeginSending();
  {
    rtc::CritScope lock(&stream_lock_);
    sending_ = true;
  }
  if (audio_state_) audio_state_->AddSendingStream(this, encoder_sample_rate_hz_, encoder_num_channels_);
}

void AudioSendStream::Stop() {
  if (!sending_) return;
  {
    // Cleared with the removal so no FEC change re-registers the stream.
    rtc::CritScope lock(&stream_lock_);
    QueueRegistrationLocked(false, MediaStreamAllocationConfig(), false);
    allocated_min_bps_ = 0;
    allocated_max_bps_ = 0;
    sending_ = false;
  }
  RegisterWithAllocator();
  channel_proxy_->EndSending();
  if (audio_state_) audio_state_->RemoveSendingStream(this);
}

// ---- media

void AudioSendStream::SendAudioData(std::unique_ptr<AudioFrame> frame) {
  zorva::commons::ScopedTraceEvent trace(
      kSendTraceCategory, "void webrtc::internal::AudioSendStream::SendAudioData(std::unique_ptr<AudioFrame>)");
  channel_proxy_->ProcessAndEncodeAudio(std::move(frame));
}

void AudioSendStream::SendEncodedFrame(std::string payload, int payload_type, bool speech, int64_t capture_time_ms,
                                       uint32_t rtp_timestamp, size_t samples_per_packet, size_t channels) {
  channel_proxy_->SendEncodedFrame(std::move(payload), payload_type, speech, capture_time_ms, rtp_timestamp,
                                   samples_per_packet, channels);
}

void AudioSendStream::SetMuted(bool muted) { channel_proxy_->MuteInput(muted); }

void AudioSendStream::SetFirstFrameCallback(std::function<void()> callback) {
  channel_proxy_->SetFirstFrameCallback(std::move(callback));
}

void AudioSendStream::SetPacketTag(int64_t tag) { rtp_rtcp_->SetPacketTag(static_cast<int32_t>(tag)); }

// ---- network figures

void AudioSendStream::OnNetworkStats(int dl_loss, int dl_jitter_ms, int dl_rtt_ms, int net_loss, int con_loss) {
  {
    rtc::CritScope lock(&stream_lock_);
    fec_controller_->OnNetworkStats(dl_loss, dl_jitter_ms, dl_rtt_ms, net_loss, con_loss, rtc::TimeMillis());
    // The peers' loss decides the protection now: while the allocation
    // stands still no bitrate update would ask the controller again.
    ApplyFecStateLocked(false);
  }
  RegisterWithAllocator();
}

void AudioSendStream::OnLossReport(const AudioFecReport& report) {
  rtc::CritScope lock(&stream_lock_);
  fec_controller_->OnLossReport(report);
}

void AudioSendStream::OnReceiverReport(const AudioFecReport& record) {
  {
    rtc::CritScope lock(&stream_lock_);
    fec_controller_->OnReceiverReport(record);
    ApplyFecStateLocked(false);
  }
  RegisterWithAllocator();
}

void AudioSendStream::SetPacketLossRate(int percent) { channel_proxy_->SetPacketLossRate(percent); }

uint32_t AudioSendStream::OnBitrateUpdated(const BitrateAllocationUpdate& update) {
  {
    rtc::CritScope lock(&stream_lock_);
    fec_controller_->OnAvailableBitrate(update.target_bitrate_bps, update.fraction_loss, rtc::TimeMillis(),
                                        update.network_params);
    bwe_period_ms_ = update.bwe_period_ms;
    ApplyFecStateLocked(false);
  }
  RegisterWithAllocator();
  return 0;
}

void AudioSendStream::OnPacketAdded(uint32_t ssrc, uint16_t sequence_number) {
  if (ssrc != ssrc_.load()) return;
  rtc::CritScope lock(&loss_lock_);
  loss_tracker_.OnPacketAdded(sequence_number, rtc::TimeMillis());
}

void AudioSendStream::OnPacketFeedbackVector(const std::vector<PacketFeedback>& packet_feedback_vector) {
  std::optional<float> loss;
  std::optional<float> recoverable;
  {
    rtc::CritScope lock(&loss_lock_);
    loss_tracker_.OnPacketFeedbackVector(packet_feedback_vector);
    loss = loss_tracker_.LossRate();
    recoverable = loss_tracker_.RecoverableLossRate();
  }
  if (loss) channel_proxy_->OnTwccLossRate(*loss);
  if (recoverable) channel_proxy_->OnRecoverableLossRate(*recoverable);
}

// ---- for the call

bool AudioSendStream::DeliverRtcp(const uint8_t* packet, size_t length) {
  return channel_proxy_->OnRtcpPacket(packet, length);
}

void AudioSendStream::SetTransportOverhead(int overhead_bytes_per_packet) {
  // Per-packet bytes at the stream's packet rate, in bits per second.
  const int packets_per_second = encoder_packet_duration_ms_ > 0 ? 1000 / encoder_packet_duration_ms_ : 50;
  channel_proxy_->ApplyPacketOverhead(overhead_bytes_per_packet * 8 * packets_per_second);
}

RtpState AudioSendStream::GetRtpState() const { return rtp_rtcp_->GetRtpState(); }

// ---- statistics

AudioSendStream::Stats AudioSendStream::GetStats() const { return GetStats(true); }

AudioSendStream::Stats AudioSendStream::GetStats(bool /*has_remote_tracks*/) const {
  Stats stats;
  stats.local_ssrc = config_.rtp.ssrc;
  const voe::ChannelStatistics channel = channel_proxy_->CollectChannelStatistics();
  stats.bytes_sent = static_cast<int64_t>(channel.bytes_sent);
  stats.packets_sent = static_cast<int32_t>(channel.packets_sent);
  const std::vector<RtcpReportBlockData> blocks = channel_proxy_->CopyRemoteReportBlocks();
  if (channel.rtt_ms > 0) {
    stats.rtt_ms = channel.rtt_ms;
  } else {
    // A send channel has no remote SSRC to ask by: the round trip is the
    // one measured with the peers that report on this stream.
    for (const RtcpReportBlockData& block : blocks) {
      int64_t rtt = 0;
      if (block.source_ssrc == config_.rtp.ssrc &&
          rtp_rtcp_->RTT(block.sender_ssrc, &rtt, nullptr, nullptr, nullptr) == 0 && rtt > 0) {
        stats.rtt_ms = std::max(stats.rtt_ms, rtt);
      }
    }
  }
  if (config_.send_codec_spec) {
    const auto& spec = *config_.send_codec_spec;
    stats.codec_name = spec.format.name;
    stats.codec_payload_type = spec.payload_type;
    for (const RtcpReportBlockData& block : blocks) {
      if (block.source_ssrc != stats.local_ssrc) continue;
      stats.packets_lost = static_cast<int32_t>(block.packets_lost);
      stats.fraction_lost = static_cast<float>(block.fraction_lost) / 256.0f;
      stats.ext_seqnum = static_cast<int32_t>(block.extended_highest_sequence_number);
      if (spec.format.clockrate_hz >= 1000) {
        stats.jitter_ms = static_cast<int32_t>(block.jitter / static_cast<uint32_t>(spec.format.clockrate_hz / 1000));
      }
    }
  }
  if (audio_state_) {
    const CallAudioState::AudioLevelStats input = audio_state_->GetAudioInputStats();
    stats.audio_level = input.audio_level;
    stats.audio_level_full_range = input.smoothed_level;
    stats.total_input_energy = input.total_energy;
    stats.total_input_duration = input.total_duration;
  }
  stats.typing_noise_detected = false;
  channel_proxy_->ApplyToEncoder([&stats](std::unique_ptr<AudioEncoder>* encoder) {
    if (*encoder) stats.ana_statistics = (*encoder)->GetAdaptationStats();
  });
  stats.target_bitrate_kbps = channel_proxy_->TargetBitrateKbps();
  stats.packet_duration_ms = encoder_packet_duration_ms_;
  stats.dtx_enabled = channel_proxy_->EncoderDtxState();
  return stats;
}

}  // namespace webrtc::internal
