// Discontinuous transmission for a mono speech encoder: blocks the voice
// activity detector calls active go to the speech encoder; passive periods
// go out as rare comfort-noise SID frames, with empty packets sent anyway in
// between. Owns its speech encoder; belongs to the encoding thread of one
// send stream.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_CNG_AUDIO_ENCODER_CNG_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_CNG_AUDIO_ENCODER_CNG_H

#include <memory>
#include <vector>

#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"

namespace webrtc {

class Vad;

class AudioEncoderCng final : public AudioEncoder {
 public:
  struct Config {
    Config() = default;
    Config(Config&&) = default;
    // One channel, the speech encoder's; a speech encoder; a VAD mode 0 to
    // 3 (or an external VAD); a SID interval no shorter than the speech
    // encoder's longest packet; 1 to 12 coefficients.
    bool IsOk() const;

    size_t num_channels = 1;
    int payload_type = 13;
    std::unique_ptr<AudioEncoder> speech_encoder;
    int vad_mode = 0;
    int sid_frame_interval_ms = 100;
    int num_cng_coefficients = 8;
    // Used in place of a detector of our own when set; the caller keeps it
    // alive as long as the wrapper.
    Vad* vad = nullptr;
  };

  // An invalid configuration is a fatal check.
  explicit AudioEncoderCng(Config&& config);
  ~AudioEncoderCng() override;

  int SampleRateHz() const override;
  size_t NumChannels() const override { return 1; }
  int RtpTimestampRateHz() const override;
  size_t Num10MsFramesInNextPacket() const override;
  size_t Max10MsFramesInAPacket() const override;
  int GetTargetBitrate() const override;
  // Resets the speech encoder, drops buffered audio, restarts the detector
  // and the SID encoder; the next passive packet carries a SID.
  void Reset() override;
  bool SetFec(bool enable) override;
  bool SetDtx(bool enable) override;
  bool SetApplication(int mode) override;
  void SetMaxPlaybackRate(int frequency_hz) override;
  std::span<std::unique_ptr<AudioEncoder>> ReclaimContainedEncoders() override;
  void OnUplinkPacketLossFraction(float fraction) override;
  void OnUplinkRecoverablePacketLossFraction(float fraction) override;
  void OnUplinkBandwidthAndProbe(int target_bps, std::optional<int64_t> probing_bps) override;

 protected:
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, std::span<const int16_t> audio,
                         rtc::Buffer* encoded) override;

 private:
  EncodedInfo EncodePassive(size_t frames, rtc::Buffer* encoded);
  EncodedInfo EncodeActive(size_t frames, rtc::Buffer* encoded);
  size_t SamplesPer10msFrame() const;

  std::unique_ptr<AudioEncoder> speech_encoder_;
  const int cng_payload_type_;
  const int num_cng_coefficients_;
  const int sid_frame_interval_ms_;
  std::vector<int16_t> speech_buffer_;
  std::vector<uint32_t> rtp_timestamps_;
  bool last_frame_active_ = true;
  std::unique_ptr<Vad> own_vad_;
  Vad* vad_;  // own_vad_ or the caller's
  std::unique_ptr<ComfortNoiseEncoder> cng_encoder_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_CNG_AUDIO_ENCODER_CNG_H
