// The only door to a voice channel: the audio send stream, the audio
// receive stream and the call reach their Channel through its proxy. Nearly
// every operation is one forward to the channel, its RTP/RTCP module or its
// audio coding module; the proxy adds the argument clamps, the error lines
// and the congestion-control wiring. It owns the channel.
//
// Threading: the proxy takes no lock of its own; each forwarded operation
// takes the channel lock it needs.
#ifndef ZP_WEBRTC_AUDIO_CHANNEL_PROXY_H
#define ZP_WEBRTC_AUDIO_CHANNEL_PROXY_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/audio/channel.h"

namespace webrtc::voe {

// What a channel's send side is attached to: the transport controller's
// router, pacer and transport-wide feedback entry. Borrowed; they outlive
// the attachment.
struct ChannelCongestionControl {
  PacketRouter* packet_router = nullptr;
  RtpPacketSender* packet_sender = nullptr;
  TransportFeedbackObserver* feedback_observer = nullptr;
};

// The counters CollectChannelStatistics fills (all zero first).
struct ChannelStatistics {
  uint8_t fraction_lost = 0;
  uint32_t cumulative_lost = 0;
  uint32_t extended_max_sequence_number = 0;
  uint32_t jitter_samples = 0;
  int64_t rtt_ms = 0;
  size_t bytes_sent = 0;
  uint32_t packets_sent = 0;
  size_t bytes_received = 0;
  uint32_t packets_received = 0;
  int64_t capture_start_ntp_time_ms = 0;
};

// What a receive stream needs for A/V sync.
struct ChannelSyncInfo {
  uint32_t sender_report_ntp_secs = 0;
  uint32_t sender_report_ntp_frac = 0;
  uint32_t sender_report_rtp_timestamp = 0;
  uint32_t latest_received_rtp_timestamp = 0;
  int64_t latest_receive_time_ms = 0;
  int64_t latest_packet_ntp_ms = 0;  // 0 when the packet cannot be mapped
};

class ChannelProxy {
 public:
  static constexpr int kMaxDelayMs = 10000;
  static constexpr size_t kMaxCnameLength = 255;
  static constexpr uint16_t kStoredPackets = 600;

  explicit ChannelProxy(std::unique_ptr<Channel> channel);
  virtual ~ChannelProxy();
  ChannelProxy(const ChannelProxy&) = delete;
  ChannelProxy& operator=(const ChannelProxy&) = delete;

  virtual void OnRtpPacket(const RtpPacketReceived& packet);
  virtual bool InstallEncoder(int payload_type, std::unique_ptr<AudioEncoder> encoder);
  virtual void ApplyToEncoder(const std::function<void(std::unique_ptr<AudioEncoder>*)>& modifier);
  virtual void SetRtcpMode(RtcpMode mode);
  // -1 while sending (the SSRC stays); else 0.
  virtual int ChangeLocalSsrc(uint32_t ssrc);
  virtual void SetMidExtension(const std::string& mid, int extension_id);
  virtual void ChangeRtcpCname(const std::string& cname);
  virtual void ConfigureNack(bool enable, int max_packets);
  virtual void SetSendAudioLevelExtension(bool enable, int extension_id);
  virtual void EnableTransportSequenceExtension(int extension_id);
  // 0 (the forms of failure are not reported by the parts).
  virtual int AttachSendCongestionControl(const ChannelCongestionControl& control,
                                          RtcpBandwidthObserver* observer);
  virtual void AttachReceivePacketRouter(PacketRouter* router);
  virtual void DetachSendCongestionControl();
  virtual void DetachReceivePacketRouter();
  virtual ChannelStatistics CollectChannelStatistics() const;
  virtual std::vector<RtcpReportBlockData> CopyRemoteReportBlocks() const;
  virtual NetEqNetworkStatistics ReadJitterBufferStatistics() const;
  virtual AudioDecodingCallStats ReadDecodingStatistics() const;
  virtual bool EncoderDtxState() const;
  virtual int16_t OutputLevelFullRange() const;
  virtual uint8_t OutputLevel() const;
  virtual void SetOutputLevelWeight(int weight);
  virtual int SmoothedOutputLevel() const;
  // (average, peak), 0..127; reading starts the meter over.
  virtual std::pair<int32_t, int32_t> OutputRmsLevel();
  virtual double OutputEnergyTotal() const;
  virtual double OutputDurationTotal() const;
  virtual int ReceiveDelayEstimate() const;
  virtual void ApplyTargetBitrate(int bitrate_bps, int64_t probing_interval_ms);
  virtual void InstallReceiveCodecs(const std::map<int, SdpAudioFormat>& codecs);
  virtual void AttachAudioSink(ChannelAudioSink* sink);
  virtual void MuteInput(bool mute);
  virtual void AttachTransport(Transport* transport);
  virtual void SetEncodedPayloadSink(EncodedPayloadSink* sink);
  // true when the channel took the packet.
  virtual bool OnRtcpPacket(const uint8_t* data, size_t length);
  virtual void SetFrameObserver(ChannelFrameObserver* observer);
  virtual int GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame);
  virtual int PlayoutSampleRate() const;
  virtual void ProcessAndEncodeAudio(std::unique_ptr<AudioFrame> frame);
  virtual void SendEncodedFrame(std::string payload, int payload_type, bool speech,
                                int64_t capture_time_ms, uint32_t rtp_timestamp,
                                size_t samples_per_packet, size_t channels);
  virtual void ApplyPacketOverhead(int overhead_bps);
  virtual void LinkSendChannel(const ChannelProxy& send);
  virtual void UnlinkSendChannel();
  virtual ModuleRtpRtcpImpl* RtpRtcpModule() const;
  virtual void SetSecondMinimumDelay(int delay_ms);
  virtual int SetMaximumTargetDelay(int delay_ms);
  virtual int SetStablePlayout(uint8_t value);
  virtual void SetJitterBufferSwitch(uint8_t value);
  virtual void SetFirstMinimumDelay(int delay_ms);
  virtual void SetMaximumDelay(int delay_ms);
  virtual void SetEndToEndDelay(int64_t max_delay_ms, int smoothing_rate, bool start_from_zero,
                                int reserve_ms, bool stable_playout);
  virtual uint32_t PlayoutRtpTimestamp() const;
  virtual void ApplyMinimumPlayoutDelay(int delay_ms);
  virtual void MuteRemoteFromTimestamp(uint32_t timestamp);
  virtual void UnmuteRemoteFromTimestamp(uint32_t timestamp);
  virtual void AdjustAudioAcceleration(int percent);
  virtual void AdjustAudioDeceleration(int percent);
  // false until the coding module has decoded a packet.
  virtual bool ReadReceiveCodec(CodecSetting* codec) const;
  virtual void OnTwccLossRate(float loss_rate);
  virtual void OnRecoverableLossRate(float loss_rate);
  virtual std::vector<ChannelSource> RecentSources() const;
  virtual int BeginSending();
  virtual void EndSending();
  virtual int BeginPlayout();
  virtual int EndPlayout();
  virtual void SetFirstFrameCallback(std::function<void()> callback);
  virtual void SetMetadataCallback(ChannelMetadataCallback callback);
  virtual int64_t PlayoutNtpTime() const;
  // The same, and in `playout_time_ms` the local time (ms) at which the
  // playout timestamp was taken, 0 before any.
  int64_t PlayoutNtpTime(int64_t* playout_time_ms) const;
  virtual int TargetBitrateKbps() const;
  // After the table: the coding module's packet-loss rate (percent) for
  // the current encoder.
  virtual void SetPacketLossRate(int percent);

  std::optional<ChannelSyncInfo> ReadSyncInfo() const;

  Channel* channel() const { return channel_.get(); }

 private:
  std::unique_ptr<Channel> channel_;
  PacketRouter* send_router_ = nullptr;     // control thread
  PacketRouter* receive_router_ = nullptr;  // control thread
};

}  // namespace webrtc::voe

#endif  // ZP_WEBRTC_AUDIO_CHANNEL_PROXY_H
