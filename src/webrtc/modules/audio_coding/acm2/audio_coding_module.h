// The per-channel coding engine of the voice channel. On the send side it
// takes 10 ms frames, brings them to the encoder's rate and channel count,
// keeps the codec and RTP timestamps running, encodes through the encoder
// stack and hands each packet, with the side information of the frame it
// began with, to the packetization callback or into an
// AudioPacketizationData record. On the receive side it forwards to its
// AcmReceiver.
//
// Add10MsData runs on the channel's encoder task, configuration on the
// stream's control thread; the module lock serialises them. Callbacks run
// under the callback lock after the module lock has been left, so a
// callback may call configuration operations.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_AUDIO_CODING_MODULE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_AUDIO_CODING_MODULE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/api/audio_frame_handle_info.h"
#include "webrtc/modules/audio_coding/acm2/acm_receiver.h"
#include "webrtc/modules/audio_coding/acm2/acm_resampler.h"
#include "webrtc/modules/audio_coding/acm2/codec_manager.h"
#include "webrtc/modules/audio_coding/acm2/rent_a_codec.h"
#include "webrtc/rtc_base/buffer.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

// What one packet carries.
enum AcmFrameType : int { kAcmEmptyFrame = 0, kAcmAudioFrameSpeech = 1, kAcmAudioFrameCN = 2 };

// Where each encoding of a packet that carries several lies.
struct RTPFragmentationHeader {
  struct Entry {
    size_t offset = 0;
    size_t length = 0;
    uint32_t timestamp_diff = 0;  // the packet's timestamp minus the part's
    uint8_t payload_type = 0;
  };
  std::vector<Entry> entries;
};

// The channel's packet sink. Runs on the encoder task under the callback
// lock; `payload` and the pointers are valid for the call only.
class AudioPacketizationCallback {
 public:
  virtual ~AudioPacketizationCallback() = default;
  virtual int32_t SendData(AcmFrameType frame_type, uint8_t payload_type, uint32_t timestamp,
                           const uint8_t* payload, size_t payload_size, int64_t capture_time_ms,
                           const RTPFragmentationHeader* fragmentation,
                           const AudioFrameHandleInfo* handle_info) = 0;
};

// Told the frame type of every packet.
class ACMVADCallback {
 public:
  virtual ~ACMVADCallback() = default;
  virtual int32_t InFrameType(AcmFrameType frame_type) = 0;
};

// One packet handed to the caller of Add10MsData in place of the callback;
// the record owns what it holds.
struct AudioPacketizationData {
  AcmFrameType frame_type = kAcmEmptyFrame;
  uint8_t payload_type = 0;
  uint32_t timestamp = 0;
  std::unique_ptr<uint8_t[]> payload;
  size_t payload_size = 0;
  // Bytes `payload` holds: a record used again keeps its buffer while the
  // packets fit.
  size_t payload_capacity = 0;
  bool has_fragmentation = false;
  RTPFragmentationHeader fragmentation;
  std::unique_ptr<AudioFrameHandleInfo> handle_info;
  int64_t capture_time_ms = 0;
};

// Where a frame keeps its handle information and its capture time: the
// handle information is the leading bytes of the frame's information block,
// the capture time (µs) its first extra value.
AudioFrameHandleInfo AcmHandleInfoOf(const AudioFrame& frame);
void AcmSetHandleInfo(AudioFrame* frame, const AudioFrameHandleInfo& info);

class AudioCodingModuleImpl {
 public:
  explicit AudioCodingModuleImpl(const AudioCodingModuleConfig& config);
  ~AudioCodingModuleImpl();
  AudioCodingModuleImpl(const AudioCodingModuleImpl&) = delete;
  AudioCodingModuleImpl& operator=(const AudioCodingModuleImpl&) = delete;

  // ---- send side. Results are 0 for success and -1 for failure unless
  // stated. The slots that need the codec settings fail with -1 (false,
  // or nothing filled) and their error line once modifyEncoder has run.

  int RegisterSendCodec(const CodecSetting& send_codec);
  // `encoder` is caller-owned and must outlive its registration; null is
  // refused with -1.
  int RegisterExternalSendEncoder(AudioEncoder* encoder);
  // Drops the codec settings for good, then lets `modifier` replace or
  // change the encoder stack under the module lock.
  void ModifyEncoder(const std::function<void(std::unique_ptr<AudioEncoder>*)>& modifier);
  std::optional<CodecSetting> SendCodec() const;
  void SetBitRate(int bitrate_bps);
  int RegisterTransportCallback(AudioPacketizationCallback* transport);
  // The encoded bytes (0 while a packet is being filled), or -1 after an
  // error line for a refused frame, which changes no state. With `data` the
  // packet goes into the record instead of the callback.
  int Add10MsData(const AudioFrame& audio_frame, AudioPacketizationData* data);
  int SetREDStatus(bool enable_red);
  bool REDStatus() const;
  int SetCodecFEC(bool enable_codec_fec);
  bool CodecFEC() const;
  int SetPacketLossRate(int loss_rate);
  int SetVAD(bool enable_dtx, bool enable_vad, int vad_mode);
  int VAD(bool* dtx_enabled, bool* vad_enabled, int* vad_mode) const;
  int RegisterVADCallback(ACMVADCallback* vad_callback);
  int SetOpusApplication(int application);
  int SetOpusMaxPlaybackRate(int frequency_hz);
  int EnableOpusDtx();
  int DisableOpusDtx();
  bool GetDtx() const;
  // The encoder stack's network-adaptation counters; all empty without a
  // stack.
  AudioEncoder::AdaptationStats GetAdaptationStats() const;
  void SetFirstFrameCallback(std::function<void()> callback);

  // ---- receive side
  int InitializeReceiver();
  int ReceiveFrequency() const;
  int PlayoutFrequency() const;
  void SetReceiveCodecs(const std::map<int, SdpAudioFormat>& codecs);
  bool RegisterReceiveCodec(int rtp_payload_type, const SdpAudioFormat& audio_format);
  int RegisterReceiveCodec(const CodecSetting& receive_codec);
  int RegisterExternalReceiveCodec(int rtp_payload_type, AudioDecoder* external_decoder,
                                   int sample_rate_hz, int num_channels, const std::string& name);
  int UnregisterReceiveCodec(uint8_t payload_type);
  int ReceiveCodec(CodecSetting* current_codec) const;
  std::optional<SdpAudioFormat> ReceiveFormat() const;
  int IncomingPacket(const uint8_t* incoming_payload, size_t payload_length,
                     const RTPHeader& rtp_header);
  int SetExtraPlayoutDelay(int time_ms, bool from_external, bool check);
  int SetBaseMinimumPlayoutDelay(int time_ms);
  int SetStablePlayout(uint8_t value);
  // Non-zero: the jitter buffer treats the remote stream as paused (see
  // NetEq::SetRemotePaused).
  void SetJitterBufferSwitch(uint8_t value);
  int SetMaximumTargetDelay(int time_ms);
  int MuteRemoteFromTimestamp(uint32_t timestamp);
  int UnmuteRemoteFromTimestamp(uint32_t timestamp);
  int SetAudioAcceleration(int percent);
  int SetAudioDeceleration(int percent);
  int PlayoutData10Ms(int desired_freq_hz, AudioFrame* audio_frame, bool* muted);
  void GetNetworkStatistics(NetEqNetworkStatistics* statistics) const;
  void GetDecodingCallStatistics(AudioDecodingCallStats* stats) const;

  // The receiver, for the jitter-buffer queries the voice channel passes
  // through (playout timestamp, NACK list, delays). Lives as long as the
  // module.
  acm2::AcmReceiver* receiver() { return &receiver_; }
  acm2::AcmReceiver* receiverForTest() { return &receiver_; }
  uint32_t expectedCodecTimestampForTest() const { return expected_codec_ts_; }
  uint32_t expectedInputTimestampForTest() const { return expected_in_ts_; }

 private:
  struct InputData {
    uint32_t input_timestamp = 0;
    const int16_t* audio = nullptr;
    size_t length_per_channel = 0;
    size_t audio_channel = 0;
    AudioFrameHandleInfo handle_info;
    int64_t capture_time_us = 0;
    std::array<int16_t, AudioFrame::kMaxDataSizeSamples> buffer;
  };

  bool haveSendEncoderLocked(const char* caller_name) const;
  bool haveCodecManagerLocked(const char* caller_name) const;
  void rebuildEncoderStackLocked();
  int add10MsDataInternalLocked(const AudioFrame& audio_frame, InputData* input);
  int preprocessToAddDataLocked(const AudioFrame& in_frame, const AudioFrame** out_frame);
  int encode(const InputData& input, AudioPacketizationData* data);

  // ---- guarded by acm_crit_
  rtc::CriticalSection acm_crit_;
  Clock* const clock_;  // not owned
  acm2::AcmReceiver receiver_;
  bool receiver_initialized_ = false;
  // Absent once ModifyEncoder has been used.
  std::unique_ptr<acm2::CodecManager> codec_manager_;
  std::unique_ptr<acm2::RentACodec> rent_a_codec_;
  std::unique_ptr<AudioEncoder> encoder_stack_;
  rtc::Buffer encode_buffer_;
  acm2::ACMResampler resampler_;
  AudioFrame preprocess_frame_;
  std::array<int16_t, AudioFrame::kMaxDataSizeSamples> downmix_buffer_{};
  InputData input_data_;
  uint32_t expected_codec_ts_ = 0;
  uint32_t expected_in_ts_ = 0;
  bool first_10ms_data_ = true;
  uint32_t last_timestamp_ = 0;
  uint32_t last_rtp_timestamp_ = 0;
  bool first_frame_ = true;
  uint8_t previous_pltype_ = 255;
  // One entry per encoded 10 ms frame since the last packet.
  std::vector<AudioFrameHandleInfo> pending_frame_info_;
  std::function<void()> first_frame_callback_;
  int last_target_bitrate_kbps_ = -1;
  bool bitrate_logged_ = false;
  uint64_t total_encoded_bytes_ = 0;
  RTPFragmentationHeader fragmentation_;

  // ---- guarded by callback_crit_
  rtc::CriticalSection callback_crit_;
  AudioPacketizationCallback* packetization_callback_ = nullptr;  // not owned
  ACMVADCallback* vad_callback_ = nullptr;                        // not owned
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_ACM2_AUDIO_CODING_MODULE_H
