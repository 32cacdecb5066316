/*
 * Holds the send side's choice of codec and turns it into a speech encoder on demand. Registration
 * only records a setting or an external encoder and raises a recreate flag;
 * CreateSpeechEncoderIfNecessary does the building later, from whichever source was registered
 * last. The encoder it makes sits in the same stack parameters as the CNG, FEC and VAD switches,
 * and RentACodec::rentEncoderStack moves it out from there. The calls therefore run in the order
 * register, create, rent.
 */
#include "webrtc/modules/audio_coding/acm2/codec_manager.h"

#include <cstring>
#include <string>

#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/string_utils.h"

namespace webrtc {
namespace acm2 {

namespace {

// The copy is bounded by the field size because a 32-character name leaves no room for a NUL.
std::string codecManagerName(const CodecSetting& setting) {
  return std::string(setting.plname, strnlen(setting.plname, sizeof(setting.plname)));
}

bool codecManagerNameIs(const CodecSetting& setting, const char* name) {
  const std::string own = codecManagerName(setting);
  return rtc::equalsIgnoreCase(own.data(), own.size(), name, std::strlen(name));
}

// Forwards the encoder operations the module uses to an encoder the caller
// owns, so that the stack can own its speech encoder either way.
class ExternalEncoderForwarder final : public AudioEncoder {
 public:
  // The pointer is dereferenced by each call without a test, so it must not be null;
  // CreateSpeechEncoderIfNecessary checks that before it makes a forwarder.
  explicit ExternalEncoderForwarder(AudioEncoder* encoder) : encoder_(encoder) {}
  int SampleRateHz() const override { return encoder_->SampleRateHz(); }
  size_t NumChannels() const override { return encoder_->NumChannels(); }
  int RtpTimestampRateHz() const override { return encoder_->RtpTimestampRateHz(); }
  size_t Num10MsFramesInNextPacket() const override {
    return encoder_->Num10MsFramesInNextPacket();
  }
  size_t Max10MsFramesInAPacket() const override { return encoder_->Max10MsFramesInAPacket(); }
  int GetTargetBitrate() const override { return encoder_->GetTargetBitrate(); }
  void Reset() override { encoder_->Reset(); }
  bool SetFec(bool enable) override { return encoder_->SetFec(enable); }
  bool SetDtx(bool enable) override { return encoder_->SetDtx(enable); }
  bool SetApplication(int mode) override { return encoder_->SetApplication(mode); }
  void SetMaxPlaybackRate(int hz) override { encoder_->SetMaxPlaybackRate(hz); }

 protected:
  // Goes through the wrapped encoder's public Encode, so whatever that entry point does around its
  // own EncodeImpl still takes place.
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, std::span<const int16_t> audio,
                         rtc::Buffer* encoded) override {
    return encoder_->Encode(rtp_timestamp, audio, encoded);
  }

 private:
  // Destroying the forwarder, for example when a new speech encoder replaces it, leaves this
  // encoder alive.
  AudioEncoder* const encoder_;  // not owned
};

}  // namespace

CodecManager::CodecManager() {
  for (int i = 0; i < RentACodec::kNumCodecs; ++i) {
    const CodecSetting& row = RentACodec::codecSetting(i);
    // With the rows of the database the map starts as 8000 to 13, 16000 to 98 and 32000 to 99. A
    // rate without an entry gets no comfort noise in rentEncoderStack.
    if (codecManagerNameIs(row, "CN")) codec_stack_params_.cng_payload_types[row.plfreq] = row.pltype;
    if (codecManagerNameIs(row, "RED")) codec_stack_params_.red_payload_types[row.plfreq] = row.pltype;
  }
}

CodecManager::~CodecManager() = default;

// The checks all come before the first write, which is what lets a refused setting leave the
// earlier registration in force.
bool CodecManager::registerEncoder(const CodecSetting& setting) {
  if (setting.channels != 1 && setting.channels != 2) {
    RTC_LOG(Error, "Wrong number of channels (", setting.channels,
            "), only mono and stereo are supported)");
    return false;
  }
  // Matches name, clock rate and channels against the database, then payload type, packet size and
  // bitrate. A PCMU setting at 8000 Hz mono with 200 samples stops here, since 200 is not among
  // its packet sizes.
  const std::optional<int> index = RentACodec::codecIndexFromSetting(setting);
  if (!index) {
    RTC_LOG(Error, "Invalid codec setting for the send codec.");
    return false;
  }
  // These names have database rows and so pass the lookup above; they have to be turned away by
  // name.
  if (codecManagerNameIs(setting, "telephone-event")) {
    RTC_LOG(Error, "telephone-event cannot be a send codec");
    return false;
  }
  const std::optional<bool> channels_ok = RentACodec::isSupportedNumChannels(*index, setting.channels);
  if (!channels_ok.value_or(false)) {
    RTC_LOG(Error, setting.channels, " number of channels not supported for ",
            codecManagerName(setting));
    return false;
  }
  if (codecManagerNameIs(setting, "RED")) {
    if (setting.plfreq != 8000) {
      RTC_LOG(Error, "RegisterSendCodec() failed, invalid frequency for RED registration");
      return false;
    }
    codec_stack_params_.red_payload_types[setting.plfreq] = setting.pltype;
    return true;
  }
  if (codecManagerNameIs(setting, "CN")) {
    const int rate = setting.plfreq;
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
      RTC_LOG(Error, "RegisterSendCodec() failed, invalid frequency for CNG registration");
      return false;
    }
    // Replaces the type held for this rate and leaves the send codec and the recreate flag alone.
    // The new type is read the next time a stack is rented.
    codec_stack_params_.cng_payload_types[rate] = setting.pltype;
    return true;
  }
  // Send codec and external encoder exclude each other: setting one clears the other here and in
  // registerExternalEncoder.
  send_codec_ = setting;
  external_encoder_ = nullptr;
  recreate_encoder_ = true;
  return true;
}

// Passing null leaves neither source, so the next CreateSpeechEncoderIfNecessary drops the held
// encoder and returns false.
void CodecManager::registerExternalEncoder(AudioEncoder* encoder) {
  external_encoder_ = encoder;
  send_codec_.reset();
  recreate_encoder_ = true;
}

bool CodecManager::setVad(bool dtx, int vad_mode) {
  // The comfort-noise wrapper ends the process for any other mode.
  if (vad_mode < 0 || vad_mode > 3) {
    RTC_LOG(Error, "Invalid VAD mode ", vad_mode);
    return false;
  }
  // Null before the first encoder is made and again after rentEncoderStack has taken it, and then
  // the channel count goes unchecked here. rentEncoderStack tests it again and clears use_cng for
  // stereo.
  const AudioEncoder* speech = codec_stack_params_.speech_encoder.get();
  if (dtx && speech != nullptr && speech->NumChannels() > 1) {
    RTC_LOG(Error, "VAD/DTX not supported for stereo sending");
    return false;
  }
  codec_stack_params_.use_cng = dtx;
  codec_stack_params_.vad_mode = vad_mode;
  return true;
}

bool CodecManager::setCodecFec(bool enable) {
  if (enable && codec_stack_params_.use_red) {
    RTC_LOG(Warning, "Codec internal FEC and RED cannot be co-enabled.");
    return false;
  }
  // Only the wish is stored; rentEncoderStack passes it to the encoder and clears it if the
  // encoder refuses.
  codec_stack_params_.use_codec_fec = enable;
  return true;
}

bool CodecManager::CreateSpeechEncoderIfNecessary() {
  // A registration since the last one made sets the recreate flag: the
  // held encoder is then of the old codec.
  if (codec_stack_params_.speech_encoder && !recreate_encoder_) return true;
  // Cleared before the attempt, yet a failure is still retried: it leaves no speech encoder, and
  // the test above needs one to return early.
  recreate_encoder_ = false;
  if (!send_codec_) {
    if (external_encoder_ == nullptr) {
      codec_stack_params_.speech_encoder.reset();
      return false;
    }
    codec_stack_params_.speech_encoder =
        std::make_unique<ExternalEncoderForwarder>(external_encoder_);
    return true;
  }
  // The assignment destroys the old encoder even when the new one could not be made, so a codec
  // that is no longer registered cannot go on being used.
  codec_stack_params_.speech_encoder = RentACodec::CreateEncoder(*send_codec_);
  return codec_stack_params_.speech_encoder != nullptr;
}

}  // namespace acm2
}  // namespace webrtc
