// One incoming audio stream of a Call, identified by its remote SSRC. It
// owns the voice channel that depacketises, buffers and decodes the stream,
// binds that channel to its SSRC at the call's receiver controller, is a
// source of the audio mixer and the syncable object of its sync group, and
// reports receive statistics. Most operations forward to the channel proxy.
//
// Threading: configuration, Start and Stop run on the engine's media
// queue; packets arrive on the network thread through the receiver
// controller, frames are pulled by the mixer, statistics read from the
// statistics thread; the channel guards its own state. stats_lock_ guards
// the last statistics.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_RECEIVE_STREAM_H
#define ZP_WEBRTC_AUDIO_AUDIO_RECEIVE_STREAM_H

#include <cstdint>
#include <memory>
#include <optional>

#include "webrtc/audio/channel_proxy.h"
#include "webrtc/call/audio_receive_stream.h"
#include "webrtc/call/rtp_stream_receiver_controller.h"
#include "webrtc/rtc_base/critical_section.h"
#include "xpal/xpal.h"

namespace webrtc {

class AudioFrame;
class ExtraAudioProcessing;
class PacketRouter;
class RtcEventLog;

namespace internal {

class AudioSendStream;

class AudioReceiveStream final : public webrtc::AudioReceiveStream {
 public:
  // The controller, the router and the event log (may be null) are
  // borrowed and outlive the stream.
  AudioReceiveStream(RtpStreamReceiverController* receiver_controller, PacketRouter* packet_router,
                     const Config& config, std::shared_ptr<CallAudioState> audio_state, RtcEventLog* event_log);
  ~AudioReceiveStream() override;
  AudioReceiveStream(const AudioReceiveStream&) = delete;
  AudioReceiveStream& operator=(const AudioReceiveStream&) = delete;

  // ---- webrtc::AudioReceiveStream
  void Reconfigure(const Config& config) override;
  void Start() override;
  void Stop() override;
  Stats GetLastStats() const override;
  Stats GetStats() override;
  Stats PeekStats() override;

  // ---- forwarded to the channel proxy
  void SetEndToEndDelay(int64_t max_delay_ms, int smoothing_rate, bool start_from_zero, int reserve_ms,
                        bool stable_playout);
  uint8_t OutputLevel() const { return channel_proxy_->OutputLevel(); }
  void SetOutputLevelWeight(int weight) { channel_proxy_->SetOutputLevelWeight(weight); }
  int SmoothedOutputLevel() const { return channel_proxy_->SmoothedOutputLevel(); }
  void AttachAudioSink(voe::ChannelAudioSink* sink) { channel_proxy_->AttachAudioSink(sink); }
  void SetFrameObserver(voe::ChannelFrameObserver* observer) { channel_proxy_->SetFrameObserver(observer); }
  std::vector<voe::ChannelSource> RecentSources() const { return channel_proxy_->RecentSources(); }
  void SetMetadataCallback(voe::ChannelMetadataCallback callback);
  int SetMaximumTargetDelay(int delay_ms) { return channel_proxy_->SetMaximumTargetDelay(delay_ms); }
  int SetStablePlayout(uint8_t value) { return channel_proxy_->SetStablePlayout(value); }
  void SetFirstMinimumDelay(int delay_ms) { channel_proxy_->SetFirstMinimumDelay(delay_ms); }
  void MuteRemoteFromTimestamp(uint32_t timestamp) { channel_proxy_->MuteRemoteFromTimestamp(timestamp); }
  void UnmuteRemoteFromTimestamp(uint32_t timestamp) { channel_proxy_->UnmuteRemoteFromTimestamp(timestamp); }
  void AdjustAudioAcceleration(int percent) { channel_proxy_->AdjustAudioAcceleration(percent); }
  void AdjustAudioDeceleration(int percent) { channel_proxy_->AdjustAudioDeceleration(percent); }
  void SetMaximumDelay(int delay_ms) { channel_proxy_->SetMaximumDelay(delay_ms); }

  // Every decoded frame with sound passes through `processor` before the
  // mixer takes it (after the channel's audio sink has seen it). Its owner
  // may drop it at any time: it is reached through `ref` under the
  // reference's read hold, and skipped once the reference is gone. Null
  // (or ref 0) clears. Any thread.
  void SetFrameProcessor(ExtraAudioProcessing* processor, xpal_ref_t ref);

  // ---- mixer source: 0 normal, 1 muted, 2 error.
  int GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame);
  uint32_t Ssrc() const { return config_.rtp.remote_ssrc; }
  int PreferredSampleRate() const { return channel_proxy_->PlayoutSampleRate(); }

  // ---- syncable
  uint32_t Id() const { return config_.rtp.remote_ssrc; }
  // The flag is cleared when the channel has no sync information yet.
  struct SyncInfo {
    bool valid = false;
    voe::ChannelSyncInfo channel;
    int receive_delay_estimate_ms = 0;
  };
  SyncInfo GetInfo() const;
  uint32_t GetPlayoutTimestamp() const { return channel_proxy_->PlayoutRtpTimestamp(); }
  int64_t GetPlayoutNtpTime() const { return channel_proxy_->PlayoutNtpTime(); }
  int SetMinimumPlayoutDelay(int /*delay_ms*/) { return 0; }
  int SetSyncOffset(int /*offset_ms*/) { return 0; }
  void SetJitterOption(int value) { channel_proxy_->SetSecondMinimumDelay(value); }

  // ---- for the call
  const Config& config() const { return config_; }
  bool DeliverRtcp(const uint8_t* packet, size_t length);
  void AssociateSendStream(const AudioSendStream* send_stream);
  // Counts one switch request of the call.
  void RequestAction();

  // ---- test hooks
  int DecoderInstallsForTest() const { return decoder_installs_; }
  std::pair<bool, int> LastNackForTest() const { return last_nack_; }
  voe::ChannelProxy* ChannelProxyForTest() { return channel_proxy_.get(); }

 private:
  class PacketSink;
  void ConfigureStream(const Config& new_config, bool first_time);
  void InstallDecoders(const std::map<int, SdpAudioFormat>& decoders);
  // The channel's counters, codec, delay and level into `stats`.
  void ReadChannelStats(Stats& stats);

  // ---- media queue
  Config config_;
  std::shared_ptr<CallAudioState> audio_state_;
  std::unique_ptr<voe::ChannelProxy> channel_proxy_;
  const AudioSendStream* associated_send_stream_ = nullptr;
  bool playing_ = false;
  int decoder_installs_ = 0;
  std::pair<bool, int> last_nack_{false, 0};
  std::unique_ptr<PacketSink> sink_;
  std::unique_ptr<RtpStreamReceiverInterface> rtp_stream_receiver_;

  mutable rtc::CriticalSection stats_lock_;
  Stats last_stats_;  // guarded by stats_lock_

  mutable rtc::CriticalSection processor_lock_;
  ExtraAudioProcessing* processor_ = nullptr;  // guarded by processor_lock_
  xpal_ref_t processor_ref_ = 0;               // guarded by processor_lock_
};

// Jitter in ms of `jitter_samples` at a codec rate; none below 1 kHz,
// where a millisecond holds no whole sample.
std::optional<int32_t> JitterMsForRate(uint32_t jitter_samples, int sample_rate_hz);

// The jitter buffer's configuration for a stream's parameter block.
NetEq::Config NetEqConfigFor(const AudioReceiveStream::Config& config);

}  // namespace internal
}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_RECEIVE_STREAM_H
