/*
 * Turns 10 ms frames into encoded packets, and passes received packets and playout requests on to
 * the receiver. A frame goes through Add10MsData, which validates it, converts it with
 * preprocessToAddDataLocked and leaves the result in input_data_, and then through encode, which
 * runs the encoder stack and delivers a finished packet. Codec settings are changed in
 * codec_manager_, after which rebuildEncoderStackLocked builds a new stack around the speech
 * encoder. ModifyEncoder ends that way of working by dropping the settings; from then on the stack
 * is replaced only through its modifier.
 */
#include "webrtc/modules/audio_coding/acm2/audio_coding_module.h"

#include <algorithm>
#include <cstring>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

namespace {

// This is the sum of the two copied fields, not the size of the struct, because AcmSetHandleInfo
// packs last directly behind words with no padding.
constexpr size_t kAcmHandleInfoBytes = sizeof(AudioFrameHandleInfo::words) + sizeof(int32_t);
static_assert(kAcmHandleInfoBytes <= sizeof(AudioFrameInfo::bytes),
              "the handle information rides in the frame's information block");

// Average of left and right, rounded toward minus infinity; a muted frame
// gives zeros.
void acmDownMix(const AudioFrame& frame, size_t out_capacity, int16_t* out) {
  // Taking the smaller count keeps the output within out_capacity samples.
  const size_t n = std::min(frame.samples_per_channel_, out_capacity);
  if (frame.muted()) {
    std::fill(out, out + n, int16_t{0});
    return;
  }
  const int16_t* in = frame.data();
  for (size_t i = 0; i < n; ++i) {
    // The sum needs 32 bits: 32767 + 32767 = 65534 does not fit in an int16_t, while half of it
    // does. The shift rounds downward, so -3 and 0 give -2, not -1.
    out[i] = static_cast<int16_t>((static_cast<int32_t>(in[2 * i]) + in[2 * i + 1]) >> 1);
  }
}

}  // namespace

AudioFrameHandleInfo AcmHandleInfoOf(const AudioFrame& frame) {
  AudioFrameHandleInfo info;
  std::memcpy(info.words, frame.frame_info_.bytes, sizeof(info.words));
  std::memcpy(&info.last, frame.frame_info_.bytes + sizeof(info.words), sizeof(info.last));
  return info;
}

// Writes the layout that AcmHandleInfoOf reads, so the two must change together. Bytes of the
// block behind last keep their values.
void AcmSetHandleInfo(AudioFrame* frame, const AudioFrameHandleInfo& info) {
  std::memcpy(frame->frame_info_.bytes, info.words, sizeof(info.words));
  std::memcpy(frame->frame_info_.bytes + sizeof(info.words), &info.last, sizeof(info.last));
}

AudioCodingModuleImpl::AudioCodingModuleImpl(const AudioCodingModuleConfig& config)
    : clock_(config.clock != nullptr ? config.clock : Clock::GetRealTimeClock()),
      receiver_(config),
      codec_manager_(std::make_unique<acm2::CodecManager>()),
      rent_a_codec_(std::make_unique<acm2::RentACodec>()) {
  // A packet never spans more than a few frames; reserving keeps the
  // encode path free of allocations once warm.
  pending_frame_info_.reserve(16);
  // receiver_initialized_ is still false here, so this first run skips RemoveAllCodecs.
  InitializeReceiver();
  RTC_LOG(Info, "Created");
}

AudioCodingModuleImpl::~AudioCodingModuleImpl() = default;

// Callers hold acm_crit_ and keep it while they use the stack; otherwise ModifyEncoder could
// replace the stack between the check and the use.
bool AudioCodingModuleImpl::haveSendEncoderLocked(const char* caller_name) const {
  if (!encoder_stack_) {
    RTC_LOG(Error, caller_name, " failed: No send codec is registered.");
    return false;
  }
  return true;
}

bool AudioCodingModuleImpl::haveCodecManagerLocked(const char* caller_name) const {
  // After ModifyEncoder the settings are gone; answering keeps a late
  // configuration call from touching a freed object.
  if (!codec_manager_) {
    RTC_LOG(Error, caller_name, " failed: No codec manager after modifyEncoder.");
    return false;
  }
  return true;
}

// Needs acm_crit_ held and codec_manager_ present, which callers establish with
// haveCodecManagerLocked. It follows each accepted settings change, because the stack is built
// from the parameters and does not see later edits to them by itself.
void AudioCodingModuleImpl::rebuildEncoderStackLocked() {
  acm2::RentACodec::StackParameters* params = codec_manager_->stackParams();
  // An empty speech_encoder means that the encoder lives inside the current stack and has to be
  // fetched back. If the settings already hold one, that one is used and the old stack is dropped
  // whole.
  if (encoder_stack_ && !params->speech_encoder) {
    // Take the speech encoder back out of the stack so that the new stack
    // wraps the same encoder, with its state.
    std::span<std::unique_ptr<AudioEncoder>> contained = encoder_stack_->ReclaimContainedEncoders();
    if (!contained.empty() && contained[0]) {
      params->speech_encoder = std::move(contained[0]);
    } else {
      // With no contained encoder to reclaim, the stack object is itself the speech encoder and
      // moves back as a whole.
      params->speech_encoder = std::move(encoder_stack_);
    }
  }
  encoder_stack_.reset();
  // Without a speech encoder the module stays without a stack, and Add10MsData fails in
  // haveSendEncoderLocked until a later rebuild succeeds.
  if (!codec_manager_->CreateSpeechEncoderIfNecessary()) return;
  encoder_stack_ = rent_a_codec_->rentEncoderStack(params);
}

int AudioCodingModuleImpl::RegisterSendCodec(const CodecSetting& send_codec) {
  rtc::CritScope lock(&acm_crit_);
  if (!haveCodecManagerLocked("RegisterSendCodec")) return -1;
  // A refused setting returns before the rebuild, so the running stack stays in use.
  if (!codec_manager_->registerEncoder(send_codec)) return -1;
  rebuildEncoderStackLocked();
  return 0;
}

int AudioCodingModuleImpl::RegisterExternalSendEncoder(AudioEncoder* encoder) {
  rtc::CritScope lock(&acm_crit_);
  if (!haveCodecManagerLocked("RegisterExternalSendEncoder")) return -1;
  if (encoder == nullptr) {
    RTC_LOG(Error, "RegisterExternalSendEncoder: no encoder given.");
    return -1;
  }
  codec_manager_->registerExternalEncoder(encoder);
  rebuildEncoderStackLocked();
  return 0;
}

void AudioCodingModuleImpl::ModifyEncoder(
    const std::function<void(std::unique_ptr<AudioEncoder>*)>& modifier) {
  rtc::CritScope lock(&acm_crit_);
  if (codec_manager_) {
    // The first use must come before any stack has been built from the settings. Later uses find
    // codec_manager_ gone, skip this check and hand the modifier whatever stack is in place.
    RTC_CHECK(!encoder_stack_, "!encoder_stack_");
    codec_manager_.reset();
    rent_a_codec_.reset();
  }
  // Runs under acm_crit_, so no frame is being encoded while the stack is exchanged. The modifier
  // may leave the pointer empty, and frames are then refused.
  modifier(&encoder_stack_);
}

std::optional<CodecSetting> AudioCodingModuleImpl::SendCodec() const {
  rtc::CritScope lock(&acm_crit_);
  // The settings take precedence; the stack is asked only when they are gone or hold no send
  // codec.
  if (codec_manager_ && codec_manager_->sendCodec()) return codec_manager_->sendCodec();
  if (!encoder_stack_) return std::nullopt;
  // Describes a stack that has no settings entry. Payload type and rate are set to -1, as neither
  // is taken from the stack here.
  CodecSetting codec{};
  codec.pltype = -1;
  std::strncpy(codec.plname, "external", sizeof(codec.plname));
  codec.plfreq = encoder_stack_->SampleRateHz();
  // Samples per channel in the longest packet: 48000 Hz and two 10 ms frames give 48000 x 2 / 100
  // = 960.
  codec.pacsize = static_cast<int>(static_cast<size_t>(codec.plfreq) *
                                   encoder_stack_->Max10MsFramesInAPacket() / 100);
  codec.channels = encoder_stack_->NumChannels();
  codec.rate = -1;
  return codec;
}

void AudioCodingModuleImpl::SetBitRate(int bitrate_bps) {
  rtc::CritScope lock(&acm_crit_);
  // Without a stack the value is dropped; the module does not keep it for an encoder registered
  // later.
  if (encoder_stack_) encoder_stack_->OnUplinkBandwidthAndProbe(bitrate_bps, std::nullopt);
}

int AudioCodingModuleImpl::RegisterTransportCallback(AudioPacketizationCallback* transport) {
  // encode holds this lock while it calls the sink. Once a call from another thread returns, the
  // previous sink is no longer running and gets no further packets. Null stops delivery to the
  // callback.
  rtc::CritScope lock(&callback_crit_);
  packetization_callback_ = transport;
  return 0;
}

int AudioCodingModuleImpl::Add10MsData(const AudioFrame& audio_frame,
                                       AudioPacketizationData* data) {
  {
    // The lock covers only the preparation. encode takes it again for the encoder and must find it
    // free on this thread's way out, or the packet callback would run inside it.
    rtc::CritScope lock(&acm_crit_);
    if (add10MsDataInternalLocked(audio_frame, &input_data_) < 0) return -1;
  }
  return encode(input_data_, data);
}

int AudioCodingModuleImpl::add10MsDataInternalLocked(const AudioFrame& audio_frame,
                                                     InputData* input) {
  if (audio_frame.samples_per_channel_ == 0) {
    RTC_LOG(Error, "Cannot Add 10 ms audio, payload length is zero");
    return -1;
  }
  if (audio_frame.sample_rate_hz_ > 48000 || audio_frame.sample_rate_hz_ <= 0) {
    RTC_LOG(Error, "Cannot Add 10 ms audio, input frequency not valid");
    return -1;
  }
  // Ties the rate to the block length: 48000 Hz requires 480 samples per channel, 44100 Hz
  // requires 441. The timestamp steps and the resampler's input length both rely on this.
  if (static_cast<size_t>(audio_frame.sample_rate_hz_ / 100) != audio_frame.samples_per_channel_) {
    RTC_LOG(Error, "Cannot Add 10 ms audio, input frequency and length doesn't match");
    return -1;
  }
  if (audio_frame.num_channels_ != 1 && audio_frame.num_channels_ != 2) {
    RTC_LOG(Error, "Cannot Add 10 ms audio, invalid number of channels.");
    return -1;
  }
  // Has to precede preprocessToAddDataLocked, which uses encoder_stack_ without checking it.
  if (!haveSendEncoderLocked("Add10MsData")) return -1;
  // A timestamp behind the expected one (a jump back, or one so far ahead
  // that it wraps past half the range) would run the codec timestamp
  // backwards; the frame is refused and nothing changes.
  if (!first_10ms_data_ && static_cast<int32_t>(audio_frame.timestamp_ - expected_in_ts_) < 0) {
    RTC_LOG(Error, "Cannot Add 10 ms audio, input timestamp ", audio_frame.timestamp_,
            " is behind the expected ", expected_in_ts_);
    return -1;
  }

  const AudioFrame* frame = nullptr;
  if (preprocessToAddDataLocked(audio_frame, &frame) < 0) return -1;

  const size_t encoder_channels = encoder_stack_->NumChannels();
  const size_t samples = frame->samples_per_channel_;
  // Stereo for a mono encoder arrives here already mixed down. Mono for a stereo encoder is
  // widened only now, after resampling, so that just one channel had to be resampled; each sample
  // is written twice, to 2i and 2i + 1.
  if (encoder_channels != frame->num_channels_) {
    int16_t* out = input->buffer.data();
    if (frame->num_channels_ == 1) {
      const int16_t* in = frame->data();
      for (size_t i = 0; i < samples; ++i) {
        const int16_t v = frame->muted() ? int16_t{0} : in[i];
        out[2 * i] = v;
        out[2 * i + 1] = v;
      }
    } else {
      acmDownMix(*frame, input->buffer.size(), out);
    }
    input->audio = out;
  } else {
    // No copy is made: the pointer leads into the caller's frame or preprocess_frame_, so it is
    // good only until the current Add10MsData call ends.
    input->audio = frame->data();
  }
  input->input_timestamp = frame->timestamp_;
  input->length_per_channel = samples;
  input->audio_channel = encoder_channels;
  input->handle_info = AcmHandleInfoOf(*frame);
  input->capture_time_us = static_cast<int64_t>(frame->extra_value_a_);
  return 0;
}

int AudioCodingModuleImpl::preprocessToAddDataLocked(const AudioFrame& in_frame,
                                                     const AudioFrame** out_frame) {
  const int encoder_rate = encoder_stack_->SampleRateHz();
  // The first frame sets the origin of both counters. From then on expected_in_ts_ counts samples
  // at the input rate and expected_codec_ts_ samples at the encoder rate, so their values part
  // when the rates differ.
  if (first_10ms_data_) {
    expected_in_ts_ = in_frame.timestamp_;
    expected_codec_ts_ = in_frame.timestamp_;
    first_10ms_data_ = false;
  } else if (in_frame.timestamp_ != expected_in_ts_) {
    RTC_LOG(Warning, "Unexpected input timestamp: ", in_frame.timestamp_,
            ", expected: ", expected_in_ts_);
    // Converts a forward gap in the input into encoder samples. For 16000 Hz input and a 48000 Hz
    // encoder the ratio is 3, so a gap of 320 input samples moves the codec timestamp by 960.
    const auto ratio = static_cast<uint32_t>(static_cast<double>(encoder_rate) /
                                             static_cast<double>(in_frame.sample_rate_hz_));
    expected_codec_ts_ += (in_frame.timestamp_ - expected_in_ts_) * ratio;
    expected_in_ts_ = in_frame.timestamp_;
  }

  const bool down_mix = in_frame.num_channels_ == 2 && encoder_stack_->NumChannels() == 1;
  const bool resample = in_frame.sample_rate_hz_ != encoder_rate;
  if (!down_mix && !resample) {
    // A frame that already fits the encoder is passed through without a copy. It is copied only
    // when its timestamp has to change, because the caller's frame is const.
    if (in_frame.timestamp_ == expected_codec_ts_) {
      *out_frame = &in_frame;
    } else {
      preprocess_frame_.CopyFrom(in_frame);
      preprocess_frame_.timestamp_ = expected_codec_ts_;
      *out_frame = &preprocess_frame_;
    }
    expected_in_ts_ += static_cast<uint32_t>(in_frame.samples_per_channel_);
    expected_codec_ts_ += static_cast<uint32_t>(in_frame.samples_per_channel_);
    return 0;
  }

  // Header, handle information and capture time come along; the samples
  // are written below.
  preprocess_frame_.timestamp_ = in_frame.timestamp_;
  preprocess_frame_.elapsed_time_ms_ = in_frame.elapsed_time_ms_;
  preprocess_frame_.ntp_time_ms_ = in_frame.ntp_time_ms_;
  preprocess_frame_.extra_value_a_ = in_frame.extra_value_a_;
  preprocess_frame_.extra_value_b_ = in_frame.extra_value_b_;
  preprocess_frame_.extra_value_c_ = in_frame.extra_value_c_;
  preprocess_frame_.samples_per_channel_ = in_frame.samples_per_channel_;
  preprocess_frame_.sample_rate_hz_ = in_frame.sample_rate_hz_;
  preprocess_frame_.num_channels_ = in_frame.num_channels_;
  preprocess_frame_.speech_type_ = in_frame.speech_type_;
  preprocess_frame_.vad_activity_ = in_frame.vad_activity_;
  preprocess_frame_.frame_info_ = in_frame.frame_info_;

  const int16_t* source = in_frame.data();
  size_t channels = in_frame.num_channels_;
  if (down_mix) {
    // Mixing comes before resampling so that the resampler handles one channel in place of two.
    acmDownMix(in_frame, downmix_buffer_.size(), downmix_buffer_.data());
    source = downmix_buffer_.data();
    channels = 1;
  }
  // Overrides the input timestamp copied above with the codec's own count, from which encode
  // derives the RTP timestamp.
  preprocess_frame_.timestamp_ = expected_codec_ts_;
  preprocess_frame_.num_channels_ = channels;
  if (resample) {
    const int samples =
        resampler_.resample10ms(source, in_frame.sample_rate_hz_, encoder_rate, channels,
                                AudioFrame::kMaxDataSizeSamples, preprocess_frame_.mutable_data());
    if (samples < 0) {
      RTC_LOG(Error, "Cannot add 10 ms audio, resampling failed");
      return -1;
    }
    // From here on the frame describes the converted audio, and the sample count also sets the
    // step of the codec timestamp below.
    preprocess_frame_.samples_per_channel_ = static_cast<size_t>(samples);
    preprocess_frame_.sample_rate_hz_ = encoder_rate;
  } else {
    // Reached when only the channel count changed, so source is the mixed-down block and channels
    // is 1.
    std::memcpy(preprocess_frame_.mutable_data(), source,
                in_frame.samples_per_channel_ * channels * sizeof(int16_t));
  }
  // Each counter moves in its own units: 10 ms of 16000 Hz input for a 48000 Hz encoder adds 480
  // here and 160 to expected_in_ts_.
  expected_codec_ts_ += static_cast<uint32_t>(preprocess_frame_.samples_per_channel_);
  expected_in_ts_ += static_cast<uint32_t>(in_frame.samples_per_channel_);
  *out_frame = &preprocess_frame_;
  return 0;
}

// Encodes the prepared block under acm_crit_, keeps what the delivery needs in locals, then
// delivers under callback_crit_. Returning 0 without a delivery is normal while the encoder is
// still collecting frames.
int AudioCodingModuleImpl::encode(const InputData& input, AudioPacketizationData* data) {
  AcmFrameType frame_type = kAcmEmptyFrame;
  uint8_t payload_type = 0;
  uint32_t encoded_timestamp = 0;
  size_t encoded_bytes = 0;
  AudioFrameHandleInfo packet_info;
  const RTPFragmentationHeader* fragmentation = nullptr;
  {
    rtc::CritScope lock(&acm_crit_);
    // Checked a second time because the lock was free since Add10MsData prepared the block, and
    // ModifyEncoder may have removed the stack meanwhile.
    if (!haveSendEncoderLocked("Process")) return -1;
    std::function<void()> first_frame_callback;
    uint32_t rtp_timestamp = 0;
    if (first_frame_) {
      // The RTP timestamp starts at the first input timestamp; later ones are computed as steps
      // from the previous frame.
      last_timestamp_ = input.input_timestamp;
      last_rtp_timestamp_ = input.input_timestamp;
      rtp_timestamp = input.input_timestamp;
      // Unlike the packet and frame type callbacks, this one runs with acm_crit_ held, and before
      // the first frame is encoded.
      if (first_frame_callback_) first_frame_callback_();
    } else {
      const int rtp_rate = encoder_stack_->RtpTimestampRateHz();
      const int rate = encoder_stack_->SampleRateHz();
      RTC_CHECK(rtp_rate % rate == 0, rtp_rate, " is not evenly divisible by ", rate);
      // Scales the step since the last frame to RTP units. With an encoder at 16000 Hz and an RTP
      // rate of 48000 Hz the factor is 3, so 160 samples advance the RTP timestamp by 480.
      // Unsigned arithmetic carries the step across a wrap.
      rtp_timestamp = last_rtp_timestamp_ + (input.input_timestamp - last_timestamp_) *
                                                static_cast<uint32_t>(rtp_rate / rate);
    }
    // Stored before encoding, so frames that do not complete a packet still advance the RTP
    // timestamp.
    last_timestamp_ = input.input_timestamp;
    last_rtp_timestamp_ = rtp_timestamp;
    first_frame_ = false;

    AudioFrameHandleInfo frame_info = input.handle_info;
    // Time in microseconds just before encoding. Word 5 gets the time after the packet is
    // complete, so the two bracket the encoder's work on a single-frame packet.
    frame_info.words[4] = static_cast<uint64_t>(clock_->TimeInMicroseconds());
    pending_frame_info_.push_back(frame_info);

    // Emptied first, so that the size after Encode tells whether this call produced any bytes.
    encode_buffer_.SetSize(0);
    const size_t total = input.length_per_channel * input.audio_channel;
    const AudioEncoder::EncodedInfo info = encoder_stack_->Encode(
        rtp_timestamp, std::span<const int16_t>(input.audio, total), &encode_buffer_);

    const int kbps = encoder_stack_->GetTargetBitrate() / 1000;
    if (kbps != last_target_bitrate_kbps_ || !bitrate_logged_) {
      bitrate_logged_ = true;
      last_target_bitrate_kbps_ = kbps;
    }

    // The encoder is still filling a packet, so pending_frame_info_ keeps its entries. With 20 ms
    // packets the first frame returns here and the second goes on to delivery.
    if (encode_buffer_.size() == 0 && !info.send_even_if_empty) return 0;

    total_encoded_bytes_ += info.encoded_bytes;
    // The packet carries the information of its oldest frame. front() is valid because this call
    // has just pushed an entry; clearing lets the next frame begin a new packet.
    packet_info = pending_frame_info_.front();
    pending_frame_info_.clear();
    packet_info.words[5] = static_cast<uint64_t>(clock_->TimeInMicroseconds());

    fragmentation_.entries.clear();
    size_t offset = 0;
    // The parts lie back to back in the buffer, so each offset is the sum of the lengths before
    // it: parts of 40 and 30 bytes get offsets 0 and 40.
    for (const AudioEncoder::EncodedInfoLeaf& part : info.redundant) {
      fragmentation_.entries.push_back({offset, part.encoded_bytes,
                                        info.encoded_timestamp - part.encoded_timestamp,
                                        static_cast<uint8_t>(part.payload_type)});
      offset += part.encoded_bytes;
    }
    // A packet with a single encoding has no entries and is delivered with a null fragmentation
    // pointer.
    if (!fragmentation_.entries.empty()) fragmentation = &fragmentation_;

    if (info.encoded_bytes == 0) {
      frame_type = kAcmEmptyFrame;
      // An empty packet that must still be sent repeats the payload type of the packet before it.
      payload_type = previous_pltype_;
    } else {
      frame_type = info.speech ? kAcmAudioFrameSpeech : kAcmAudioFrameCN;
      payload_type = static_cast<uint8_t>(info.payload_type);
    }
    previous_pltype_ = payload_type;
    encoded_timestamp = info.encoded_timestamp;
    encoded_bytes = info.encoded_bytes;
  }

  // The packet's bytes and fragmentation stay put until the next encode,
  // which only this task runs.
  const int64_t capture_time_ms = input.capture_time_us / 1000;
  rtc::CritScope lock(&callback_crit_);
  if (data == nullptr) {
    // Empty packets are delivered on this path as well, whereas the record path below accepts only
    // packets with bytes.
    if (packetization_callback_ != nullptr) {
      packetization_callback_->SendData(frame_type, payload_type, encoded_timestamp,
                                        encode_buffer_.data(), encoded_bytes, capture_time_ms,
                                        fragmentation, &packet_info);
    }
  } else if (encoded_bytes > 0) {
    data->frame_type = frame_type;
    data->payload_type = payload_type;
    data->timestamp = encoded_timestamp;
    // The buffer is replaced only when it is too small, so payload_capacity may exceed
    // payload_size; readers must go by payload_size.
    if (data->payload == nullptr || data->payload_capacity < encoded_bytes) {
      data->payload = std::make_unique<uint8_t[]>(encoded_bytes);
      data->payload_capacity = encoded_bytes;
    }
    std::memcpy(data->payload.get(), encode_buffer_.data(), encoded_bytes);
    data->payload_size = encoded_bytes;
    data->has_fragmentation = fragmentation != nullptr;
    // Assigned in both cases, so a reused record does not keep the entries of an earlier packet.
    data->fragmentation = fragmentation != nullptr ? *fragmentation : RTPFragmentationHeader{};
    if (data->handle_info) {
      *data->handle_info = packet_info;
    } else {
      data->handle_info = std::make_unique<AudioFrameHandleInfo>(packet_info);
    }
    data->capture_time_ms = capture_time_ms;
  } else {
    // The record is left as it was, so a caller must look at the return value before reading it.
    return 0;
  }
  // Also reached when no transport is registered, but not for an empty packet in record mode,
  // which has returned above.
  if (vad_callback_ != nullptr) vad_callback_->InFrameType(frame_type);
  return static_cast<int>(encoded_bytes);
}

int AudioCodingModuleImpl::SetREDStatus(bool /*enable_red*/) {
  RTC_LOG(Warning, "  WEBRTC_CODEC_RED is undefined");
  return -1;
}

bool AudioCodingModuleImpl::REDStatus() const {
  rtc::CritScope lock(&acm_crit_);
  if (!haveCodecManagerLocked("REDStatus")) return false;
  return codec_manager_->stackParams()->use_red;
}

int AudioCodingModuleImpl::SetCodecFEC(bool enable_codec_fec) {
  rtc::CritScope lock(&acm_crit_);
  if (!haveCodecManagerLocked("SetCodecFEC")) return -1;
  // Refusal by the settings leaves the running stack untouched.
  if (!codec_manager_->setCodecFec(enable_codec_fec)) return -1;
  rebuildEncoderStackLocked();
  if (!enable_codec_fec) return 0;
  // Enabling is confirmed by reading the flag back after the rebuild; if it is not set, the caller
  // gets -1 although the call was accepted.
  return codec_manager_->stackParams()->use_codec_fec ? 0 : -1;
}

bool AudioCodingModuleImpl::CodecFEC() const {
  rtc::CritScope lock(&acm_crit_);
  if (!haveCodecManagerLocked("CodecFEC")) return false;
  return codec_manager_->stackParams()->use_codec_fec;
}

int AudioCodingModuleImpl::SetPacketLossRate(int loss_rate) {
  rtc::CritScope lock(&acm_crit_);
  if (haveSendEncoderLocked("SetPacketLossRate")) {
    // The argument is a percentage and the encoder takes a fraction: 20 becomes 0.2. Without a
    // stack the error is logged, yet the result is still 0.
    encoder_stack_->OnUplinkPacketLossFraction(static_cast<float>(loss_rate / 100.0));
  }
  return 0;
}

int AudioCodingModuleImpl::SetVAD(bool enable_dtx, bool /*enable_vad*/, int vad_mode) {
  rtc::CritScope lock(&acm_crit_);
  if (!haveCodecManagerLocked("SetVAD")) return -1;
  // Only enable_dtx and vad_mode reach the settings; the separate VAD switch is ignored.
  if (!codec_manager_->setVad(enable_dtx, vad_mode)) return -1;
  rebuildEncoderStackLocked();
  return 0;
}

// Reports the one use_cng flag through both switches. On failure the outputs are not written.
int AudioCodingModuleImpl::VAD(bool* dtx_enabled, bool* vad_enabled, int* vad_mode) const {
  rtc::CritScope lock(&acm_crit_);
  if (!haveCodecManagerLocked("VAD")) return -1;
  *dtx_enabled = *vad_enabled = codec_manager_->stackParams()->use_cng;
  *vad_mode = codec_manager_->stackParams()->vad_mode;
  return 0;
}

int AudioCodingModuleImpl::RegisterVADCallback(ACMVADCallback* vad_callback) {
  RTC_LOG(Verbose, "RegisterVADCallback()");
  rtc::CritScope lock(&callback_crit_);
  vad_callback_ = vad_callback;
  return 0;
}

int AudioCodingModuleImpl::SetOpusApplication(int application) {
  rtc::CritScope lock(&acm_crit_);
  if (!haveSendEncoderLocked("SetOpusApplication")) return -1;
  if (application != 0 && application != 1) {
    RTC_LOG(Error, "SetOpusApplication: unknown application ", application);
    return -1;
  }
  // Acts on the running stack directly, as do the playback rate and DTX calls below, so there is
  // no rebuild and the call also works after ModifyEncoder. An encoder that declines the change
  // yields -1.
  return encoder_stack_->SetApplication(application) ? 0 : -1;
}

int AudioCodingModuleImpl::SetOpusMaxPlaybackRate(int frequency_hz) {
  rtc::CritScope lock(&acm_crit_);
  if (!haveSendEncoderLocked("SetOpusMaxPlaybackRate")) return -1;
  encoder_stack_->SetMaxPlaybackRate(frequency_hz);
  return 0;
}

int AudioCodingModuleImpl::EnableOpusDtx() {
  rtc::CritScope lock(&acm_crit_);
  if (!haveSendEncoderLocked("EnableOpusDtx")) return -1;
  return encoder_stack_->SetDtx(true) ? 0 : -1;
}

int AudioCodingModuleImpl::DisableOpusDtx() {
  rtc::CritScope lock(&acm_crit_);
  if (!haveSendEncoderLocked("DisableOpusDtx")) return -1;
  return encoder_stack_->SetDtx(false) ? 0 : -1;
}

bool AudioCodingModuleImpl::GetDtx() const {
  rtc::CritScope lock(&acm_crit_);
  // Without a stack this answers false quietly, with no error line.
  return encoder_stack_ ? encoder_stack_->GetDtx() : false;
}

AudioEncoder::AdaptationStats AudioCodingModuleImpl::GetAdaptationStats() const {
  rtc::CritScope lock(&acm_crit_);
  return encoder_stack_ ? encoder_stack_->GetAdaptationStats() : AudioEncoder::AdaptationStats{};
}

void AudioCodingModuleImpl::SetFirstFrameCallback(std::function<void()> callback) {
  rtc::CritScope lock(&acm_crit_);
  first_frame_callback_ = std::move(callback);
}

// ---- receive side

int AudioCodingModuleImpl::InitializeReceiver() {
  rtc::CritScope lock(&acm_crit_);
  if (receiver_initialized_) receiver_.RemoveAllCodecs();
  receiver_.SetExtraDelay(0, false, false);
  receiver_.SetBaseMinimumDelay(0);
  receiver_.FlushBuffers();
  receiver_initialized_ = true;
  return 0;
}

int AudioCodingModuleImpl::ReceiveFrequency() const {
  // Prefers the rate of the last received packet, and uses the last output rate when there is none
  // to report.
  const std::optional<int> rate = receiver_.last_packet_sample_rate_hz();
  return rate ? *rate : receiver_.last_output_sample_rate_hz();
}

int AudioCodingModuleImpl::PlayoutFrequency() const {
  return receiver_.last_output_sample_rate_hz();
}

void AudioCodingModuleImpl::SetReceiveCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  rtc::CritScope lock(&acm_crit_);
  receiver_.SetCodecs(codecs);
}

bool AudioCodingModuleImpl::RegisterReceiveCodec(int rtp_payload_type,
                                                 const SdpAudioFormat& audio_format) {
  rtc::CritScope lock(&acm_crit_);
  if (rtp_payload_type < 0 || rtp_payload_type > 127) {
    RTC_LOG(Error, "RegisterReceiveCodec", ": ", "Invalid payload-type ", rtp_payload_type,
            " for decoder.");
    return false;
  }
  return receiver_.AddCodec(rtp_payload_type, audio_format);
}

int AudioCodingModuleImpl::RegisterReceiveCodec(const CodecSetting& receive_codec) {
  rtc::CritScope lock(&acm_crit_);
  // Refuses three or more channels before the codec table lookup.
  if (receive_codec.channels >= 3) {
    RTC_LOG(Error, "Unsupported number of channels: ", receive_codec.channels);
    return -1;
  }
  // The length is bounded by the array size, so a name that fills plname without a terminating
  // zero is not read past its end.
  const std::string name(receive_codec.plname,
                         strnlen(receive_codec.plname, sizeof(receive_codec.plname)));
  const int index =
      acm2::RentACodec::codecIndexFor(name.c_str(), receive_codec.plfreq, receive_codec.channels);
  if (index < 0) {
    RTC_LOG(Error, "Wrong codec params to be registered as receive codec");
    return -1;
  }
  // Must come before the cast to uint8_t below, which would turn 256 into 0 and register the wrong
  // type.
  if (receive_codec.pltype < 0 || receive_codec.pltype > 127) {
    RTC_LOG(Error, "Invalid payload type ", receive_codec.pltype, " for ", name);
    return -1;
  }
  // A table index with a null decoder stands for a built-in codec; RegisterExternalReceiveCodec
  // passes -1 together with the caller's decoder.
  return receiver_.AddCodec(index, static_cast<uint8_t>(receive_codec.pltype),
                            receive_codec.channels, receive_codec.plfreq, nullptr, name);
}

int AudioCodingModuleImpl::RegisterExternalReceiveCodec(int rtp_payload_type,
                                                        AudioDecoder* external_decoder,
                                                        int sample_rate_hz, int num_channels,
                                                        const std::string& name) {
  rtc::CritScope lock(&acm_crit_);
  // The lower bound matters because the count is cast to size_t, where a negative number would
  // become a huge one.
  if (num_channels >= 3 || num_channels < 1) {
    RTC_LOG(Error, "Unsupported number of channels: ", num_channels);
    return -1;
  }
  if (rtp_payload_type < 0 || rtp_payload_type >= 128) {
    RTC_LOG(Error, "Invalid payload-type ", rtp_payload_type, " for external decoder.");
    return -1;
  }
  return receiver_.AddCodec(-1, static_cast<uint8_t>(rtp_payload_type),
                            static_cast<size_t>(num_channels), sample_rate_hz, external_decoder,
                            name);
}

int AudioCodingModuleImpl::UnregisterReceiveCodec(uint8_t payload_type) {
  rtc::CritScope lock(&acm_crit_);
  return receiver_.RemoveCodec(payload_type);
}

int AudioCodingModuleImpl::ReceiveCodec(CodecSetting* current_codec) const {
  return receiver_.LastAudioCodec(current_codec);
}

std::optional<SdpAudioFormat> AudioCodingModuleImpl::ReceiveFormat() const {
  return receiver_.LastAudioFormat();
}

int AudioCodingModuleImpl::IncomingPacket(const uint8_t* incoming_payload, size_t payload_length,
                                          const RTPHeader& rtp_header) {
  // A null pointer or a zero length becomes an empty span, so the receiver is never given a null
  // pointer with a length. acm_crit_ is not taken, so an encode in progress does not hold up
  // arriving packets.
  const std::span<const uint8_t> payload =
      payload_length == 0 || incoming_payload == nullptr
          ? std::span<const uint8_t>()
          : std::span<const uint8_t>(incoming_payload, payload_length);
  return receiver_.InsertPacket(rtp_header, payload);
}

int AudioCodingModuleImpl::SetExtraPlayoutDelay(int time_ms, bool from_external, bool check) {
  // Both ends are allowed: 0 and 10000 pass, -1 and 10001 are refused before the receiver sees
  // them.
  if (time_ms < 0 || time_ms > 10000) {
    RTC_LOG(Error, "Delay must be in the range of 0-10000 milliseconds.");
    return -1;
  }
  return receiver_.SetExtraDelay(time_ms, from_external, check);
}

int AudioCodingModuleImpl::SetBaseMinimumPlayoutDelay(int time_ms) {
  if (time_ms < 0 || time_ms > 10000) {
    RTC_LOG(Error, "Delay must be in the range of 0-10000 milliseconds.");
    return -1;
  }
  return receiver_.SetBaseMinimumDelay(time_ms);
}

int AudioCodingModuleImpl::SetStablePlayout(uint8_t value) {
  return receiver_.SetStablePlayout(value);
}

void AudioCodingModuleImpl::SetJitterBufferSwitch(uint8_t value) { receiver_.neteq()->SetRemotePaused(value != 0); }

int AudioCodingModuleImpl::SetMaximumTargetDelay(int time_ms) {
  return receiver_.SetMaximumTargetDelay(time_ms);
}

int AudioCodingModuleImpl::MuteRemoteFromTimestamp(uint32_t timestamp) {
  return receiver_.MuteRemoteFromTimestamp(timestamp);
}

int AudioCodingModuleImpl::UnmuteRemoteFromTimestamp(uint32_t timestamp) {
  return receiver_.UnmuteRemoteFromTimestamp(timestamp);
}

int AudioCodingModuleImpl::SetAudioAcceleration(int percent) {
  // The limits 0 and 100 are themselves valid, here and in SetAudioDeceleration.
  if (percent < 0 || percent > 100) {
    RTC_LOG(Error, "acc percent must be in the range of 0-100.");
    return -1;
  }
  return receiver_.AdjustAudioAcceleration(percent);
}

int AudioCodingModuleImpl::SetAudioDeceleration(int percent) {
  if (percent < 0 || percent > 100) {
    RTC_LOG(Error, "dece percent must be in the range of 0-100.");
    return -1;
  }
  return receiver_.AdjustAudioDeceleration(percent);
}

int AudioCodingModuleImpl::PlayoutData10Ms(int desired_freq_hz, AudioFrame* audio_frame,
                                           bool* muted) {
  // Runs without acm_crit_, so playout does not wait for the encoder. Any non-zero result from the
  // receiver is reported as -1.
  if (receiver_.GetAudio(desired_freq_hz, audio_frame, muted) != 0) {
    RTC_LOG(Error, "PlayoutData failed, RecOut Failed");
    return -1;
  }
  return 0;
}

void AudioCodingModuleImpl::GetNetworkStatistics(NetEqNetworkStatistics* statistics) const {
  receiver_.GetNetworkStatistics(statistics);
}

void AudioCodingModuleImpl::GetDecodingCallStatistics(AudioDecodingCallStats* stats) const {
  receiver_.GetDecodingCallStatistics(stats);
}

}  // namespace webrtc
