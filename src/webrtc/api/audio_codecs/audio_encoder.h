// The base of every audio encoder: the voice engine hands it one 10 ms block
// at a time through Encode, which checks the block length and that the codec
// reports exactly the bytes it appended.
#ifndef ZP_WEBRTC_API_AUDIO_CODECS_AUDIO_ENCODER_H
#define ZP_WEBRTC_API_AUDIO_CODECS_AUDIO_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/rtc_base/buffer.h"

namespace webrtc {

class AudioEncoder {
 public:
  // What one encode call produced.
  struct EncodedInfoLeaf {
    size_t encoded_bytes = 0;
    uint32_t encoded_timestamp = 0;
    int payload_type = 0;
    bool send_even_if_empty = false;
    bool speech = true;
    int encoder_type = 0;
  };
  // A payload carrying several encodings lists them in `redundant`.
  struct EncodedInfo : EncodedInfoLeaf {
    std::vector<EncodedInfoLeaf> redundant;
  };

  virtual ~AudioEncoder() = default;

  virtual int SampleRateHz() const = 0;
  virtual size_t NumChannels() const = 0;
  virtual int RtpTimestampRateHz() const { return SampleRateHz(); }
  virtual size_t Num10MsFramesInNextPacket() const = 0;
  virtual size_t Max10MsFramesInAPacket() const = 0;
  virtual int GetTargetBitrate() const = 0;
  virtual void Reset() = 0;

  // Optional codec features and notifications. The answers here are what a
  // codec without them gives: a feature can always be switched off, never
  // on, and notifications are ignored.
  virtual bool SetFec(bool enable) { return !enable; }
  virtual bool SetDtx(bool enable) { return !enable; }
  virtual bool GetDtx() const { return false; }
  virtual bool SetApplication(int /*mode*/) { return false; }
  virtual void SetMaxPlaybackRate(int /*frequency_hz*/) {}
  virtual void SetMaxFrameLength(int /*frame_length_ms*/) {}
  // Encoders this one wraps, handed back to the caller; none here.
  virtual std::span<std::unique_ptr<AudioEncoder>> ReclaimContainedEncoders() { return {}; }
  virtual bool EnableNetworkAdaptation(const std::string& /*config*/) { return false; }
  virtual void DisableNetworkAdaptation() {}
  virtual void OnUplinkPacketLossFraction(float /*fraction*/) {}
  virtual void OnUplinkRecoverablePacketLossFraction(float /*fraction*/) {}
  // Reaches OnUplinkBandwidthAndProbe without a probing rate.
  virtual void OnUplinkBandwidth(int target_bps) {
    OnUplinkBandwidthAndProbe(target_bps, std::nullopt);
  }
  virtual void OnUplinkBandwidthAndProbe(int /*target_bps*/,
                                         std::optional<int64_t> /*probing_bps*/) {}
  virtual void OnUplinkRtt(int /*rtt_ms*/) {}
  virtual void OnOverhead(size_t /*bytes_per_packet*/) {}
  virtual void OnReceiverFrameLengthRange(int /*min_ms*/, int /*max_ms*/) {}
  // Counters of the network adaptation, each empty unless a codec keeps it.
  struct AdaptationStats {
    std::optional<uint32_t> bitrate_actions;
    std::optional<uint32_t> channel_actions;
    std::optional<uint32_t> dtx_actions;
    std::optional<uint32_t> fec_actions;
    std::optional<uint32_t> frame_length_increases;
    std::optional<uint32_t> frame_length_decreases;
    std::optional<float> uplink_packet_loss_fraction;
  };
  virtual AdaptationStats GetAdaptationStats() const { return {}; }
  // (shortest, longest) packet length in ms the codec can produce.
  virtual std::optional<std::pair<int, int>> GetFrameLengthRange() const { return std::nullopt; }
  // Codec-specific queries; their meaning belongs to the codecs that
  // override them.
  virtual int QueryA() const { return 0; }
  virtual int QueryB() const { return 0; }
  virtual int QueryC() const { return -1; }

  // Encodes one 10 ms block (NumChannels x SampleRateHz / 100 interleaved
  // samples), appending the payload to `encoded`. Another block length, or
  // a codec whose reported byte count differs from what it appended, is a
  // fatal check.
  EncodedInfo Encode(uint32_t rtp_timestamp, std::span<const int16_t> audio, rtc::Buffer* encoded);

 protected:
  // The codec's own encoding; `audio` is empty for a zero-length block.
  virtual EncodedInfo EncodeImpl(uint32_t rtp_timestamp, std::span<const int16_t> audio,
                                 rtc::Buffer* encoded) = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_API_AUDIO_CODECS_AUDIO_ENCODER_H
