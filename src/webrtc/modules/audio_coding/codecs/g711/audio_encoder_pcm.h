// The encoder core shared by the sample codecs: it collects 10 ms blocks
// until a packet's worth is buffered, then codes them in one go with the
// subclass's sample coder. The G.711 encoders are its A-law and μ-law
// subclasses.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_G711_AUDIO_ENCODER_PCM_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_G711_AUDIO_ENCODER_PCM_H

#include <vector>

#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/api/audio_codecs/sdp_audio_format.h"

namespace webrtc {

class AudioEncoderPcm : public AudioEncoder {
 public:
  struct Config {
    int frame_size_ms = 20;
    size_t num_channels = 1;
    int payload_type = 0;
  };

  // The packet length a format asks for: a "ptime" parameter holding a
  // whole positive decimal number, rounded down to a multiple of 10 ms and
  // kept within 10..60 ms; `default_ms` without one (or for any other text,
  // rather than guessing at a prefix).
  static int FrameSizeMsOf(const SdpAudioFormat& format, int default_ms);

  // A rate of 0 Hz or less, or a frame size that is not a multiple of 10 ms,
  // is a fatal check.
  AudioEncoderPcm(const Config& config, int sample_rate_hz);
  ~AudioEncoderPcm() override;

  int SampleRateHz() const override { return sample_rate_hz_; }
  size_t NumChannels() const override { return num_channels_; }
  size_t Num10MsFramesInNextPacket() const override { return num_10ms_frames_per_packet_; }
  size_t Max10MsFramesInAPacket() const override { return num_10ms_frames_per_packet_; }
  int GetTargetBitrate() const override;
  void Reset() override;

 protected:
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, std::span<const int16_t> audio,
                         rtc::Buffer* encoded) override;

  // Codes `count` samples into `encoded` and returns the bytes written.
  virtual size_t EncodeCall(const int16_t* audio, size_t count, uint8_t* encoded) = 0;
  virtual size_t BytesPerSample() const = 0;
  // The codec numbering of externally encoded frames; 0 for none.
  virtual int GetCodecType() const = 0;

 private:
  const int sample_rate_hz_;
  const size_t num_channels_;
  const int payload_type_;
  const size_t num_10ms_frames_per_packet_;
  const size_t full_frame_samples_;
  std::vector<int16_t> speech_buffer_;
  uint32_t first_timestamp_in_buffer_ = 0;
};

// G.711 A-law at 8 kHz, one byte per sample; codec type 3.
class AudioEncoderPcmA final : public AudioEncoderPcm {
 public:
  static constexpr int kSampleRateHz = 8000;
  explicit AudioEncoderPcmA(const Config& config) : AudioEncoderPcm(config, kSampleRateHz) {}

 protected:
  size_t EncodeCall(const int16_t* audio, size_t count, uint8_t* encoded) override;
  size_t BytesPerSample() const override { return 1; }
  int GetCodecType() const override { return 3; }
};

// G.711 μ-law at 8 kHz, one byte per sample; codec type 4.
class AudioEncoderPcmU final : public AudioEncoderPcm {
 public:
  static constexpr int kSampleRateHz = 8000;
  explicit AudioEncoderPcmU(const Config& config) : AudioEncoderPcm(config, kSampleRateHz) {}

 protected:
  size_t EncodeCall(const int16_t* audio, size_t count, uint8_t* encoded) override;
  size_t BytesPerSample() const override { return 1; }
  int GetCodecType() const override { return 4; }
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_CODECS_G711_AUDIO_ENCODER_PCM_H
