// The receive half of the audio coding module: it owns the stream's jitter
// buffer, registers decoders with it, inserts received payloads (following
// "red" to the codec it carries, dropping comfort noise after a stereo
// packet, and following a 122 stream between mono and stereo), and pulls
// 10 ms of decoded audio at the rate the playout side asks for.
//
// InsertPacket runs on the network delivery path and GetAudio on the
// playout path; both take the receiver lock, the jitter buffer has its own.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_ACM_RECEIVER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_ACM_RECEIVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "webrtc/api/audio_codecs/sdp_audio_format.h"
#include "webrtc/api/neteq/neteq.h"
#include "webrtc/api/rtp_headers.h"
#include "webrtc/modules/audio_coding/acm2/acm_resampler.h"
#include "webrtc/modules/audio_coding/acm2/rent_a_codec.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class AudioDecoder;
class AudioDecoderFactory;
class AudioFrame;
class Clock;
class NetEqWrapper;

// What the module and its receiver are built from.
struct AudioCodingModuleConfig {
  AudioCodingModuleConfig();
  AudioCodingModuleConfig(const AudioCodingModuleConfig&);
  ~AudioCodingModuleConfig();
  NetEq::Config neteq_config;
  // Null: the process-wide real-time clock. Must outlive the module.
  Clock* clock = nullptr;
  // Makes the decoders of formats registered by payload type and format.
  std::shared_ptr<AudioDecoderFactory> decoder_factory;
};

// Counts of playout calls by what the jitter buffer produced.
struct AudioDecodingCallStats {
  int calls_to_neteq = 0;
  int decoded_normal = 0;
  int decoded_plc = 0;
  int decoded_cng = 0;
  int decoded_plc_cng = 0;
  int decoded_muted_output = 0;
};

namespace acm2 {

class AcmReceiver {
 public:
  static constexpr size_t kLastOutputSamples = 3840;
  // The jitter buffer's number of a decoder the caller supplies.
  static constexpr int kExternalDecoderNumber = 27;

  explicit AcmReceiver(const AudioCodingModuleConfig& config);
  ~AcmReceiver();
  AcmReceiver(const AcmReceiver&) = delete;
  AcmReceiver& operator=(const AcmReceiver&) = delete;

  // 0 on success (an empty payload is noted as a packet without payload);
  // -1 for an unregistered payload type (also behind "red") and when the
  // jitter buffer refuses the packet. A comfort-noise packet after a stereo
  // one is dropped with 0.
  int InsertPacket(const RTPHeader& header, std::span<const uint8_t> payload);

  // 10 ms of audio at `desired_freq_hz` (-1: the decoder's rate). 0 or -1.
  int GetAudio(int desired_freq_hz, AudioFrame* audio_frame, bool* muted);

  // Registers a decoder by codec database index (-1 for a caller-supplied
  // decoder, which must then be given and outlive its registration).
  // 0, or -1 after an error line. An equal registration is kept as it is.
  int AddCodec(int acm_codec_id, uint8_t payload_type, size_t channels, int sample_rate_hz,
               AudioDecoder* audio_decoder, const std::string& name);
  bool AddCodec(int rtp_payload_type, const SdpAudioFormat& audio_format);
  int RemoveCodec(uint8_t payload_type);
  int RemoveAllCodecs();

  // 0 with the last decoder's setting, -1 when none took a packet yet.
  int LastAudioCodec(CodecSetting* codec) const;
  std::optional<SdpAudioFormat> LastAudioFormat() const;
  std::optional<int> last_packet_sample_rate_hz() const;
  int last_output_sample_rate_hz() const;

  void GetNetworkStatistics(NetEqNetworkStatistics* statistics) const;
  void GetDecodingCallStatistics(AudioDecodingCallStats* stats) const;

  // Each 0, or -1 after its error line when the jitter buffer refuses.
  int SetExtraDelay(int delay_ms, bool from_external, bool check);
  int SetBaseMinimumDelay(int delay_ms);
  int SetStablePlayout(uint8_t value);
  int SetMaximumTargetDelay(int delay_ms);
  int MuteRemoteFromTimestamp(uint32_t timestamp);
  int UnmuteRemoteFromTimestamp(uint32_t timestamp);
  int AdjustAudioAcceleration(int percent);
  int AdjustAudioDeceleration(int percent);
  void FlushBuffers();
  void SetCodecs(const std::map<int, SdpAudioFormat>& codecs);

  // The jitter buffer, for pass-throughs that need no receiver state.
  NetEqWrapper* neteq() { return neteq_.get(); }

 private:
  bool addCodecFormatLocked(int rtp_payload_type, const SdpAudioFormat& audio_format);

  rtc::CriticalSection crit_;
  Clock* const clock_;  // not owned
  std::unique_ptr<NetEqWrapper> neteq_;
  std::optional<NetEqCodecInfo> last_decoder_;
  std::optional<SdpAudioFormat> last_audio_format_;
  std::optional<int> last_packet_sample_rate_hz_;
  bool resampled_last_output_frame_ = true;
  AudioDecodingCallStats call_stats_;
  ACMResampler resampler_;
  int16_t last_audio_buffer_[kLastOutputSamples] = {};
  int16_t scratch_[kLastOutputSamples] = {};
};

}  // namespace acm2
}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_ACM_RECEIVER_H
