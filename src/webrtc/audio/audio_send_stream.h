// One outgoing audio stream of a Call: it owns the voice channel that
// encodes and packetises the audio, configures it from the stream record,
// builds the encoder from the record's factory, registers with the bitrate
// allocator and the transport controller, drives the stream's FEC
// controller and measures the time the stream is active.
//
// Threading: configuration, Start and Stop run on the engine's media
// queue; SendAudioData on the capture thread; OnPacketAdded comes from the
// pacer and OnPacketFeedbackVector from the transport controller, which
// share the loss tracker under loss_lock_. The timed transports run on the
// sending thread and extend the lifetime under lifetime_lock_. Bitrate
// updates arrive on whichever thread feeds the allocator, so the FEC
// controller, the record and the registration state are kept under
// stream_lock_; the allocator is entered only after that lock is left,
// since it calls back into the stream under its own lock.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_SEND_STREAM_H
#define ZP_WEBRTC_AUDIO_AUDIO_SEND_STREAM_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "webrtc/audio/activity_interval.h"
#include "webrtc/audio/channel.h"
#include "webrtc/audio/feedback_loss_tracker.h"
#include "webrtc/call/audio_send_stream.h"
#include "webrtc/call/bitrate_allocator.h"
#include "webrtc/modules/congestion_controller/rtp/transport_feedback_adapter.h"
#include "webrtc/modules/rtp_rtcp/rtp_sender.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class AudioFecController;
class RtcEventLog;
class RttStats;
class RtpTransportControllerSend;

namespace voe {
class ChannelProxy;
}  // namespace voe

namespace internal {

// A send transport that marks the stream active for every RTP packet.
class TimedTransport final : public Transport {
 public:
  // All borrowed; they outlive the wrapper.
  TimedTransport(Transport* transport, ActivityInterval* lifetime, rtc::CriticalSection* lock)
      : transport_(transport), lifetime_(lifetime), lock_(lock) {}
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;
  bool SendRtp(const RtpPacketToSend& packet, const PacketOptions& options) override;
  Transport* wrapped() const { return transport_; }

 private:
  Transport* const transport_;
  ActivityInterval* const lifetime_;
  rtc::CriticalSection* const lock_;
};

// The encoded-frame counterpart; it also takes the channel's payloads.
class TimedEncodedTransport final : public EncodedAudioTransport, public voe::EncodedPayloadSink {
 public:
  TimedEncodedTransport(EncodedAudioTransport* transport, ActivityInterval* lifetime, rtc::CriticalSection* lock)
      : transport_(transport), lifetime_(lifetime), lock_(lock) {}
  int SendEncodedAudioFrame(const uint8_t* data, size_t length, int64_t time_ms) override;
  // voe::EncodedPayloadSink: stamped with the engine clock.
  void OnEncodedPayload(const uint8_t* payload, size_t size) override;

 private:
  EncodedAudioTransport* const transport_;
  ActivityInterval* const lifetime_;
  rtc::CriticalSection* const lock_;
};

class AudioSendStream final : public webrtc::AudioSendStream,
                              public BitrateAllocatorObserver,
                              public PacketFeedbackObserver {
 public:
  static constexpr int kMaxBitrateBps = 1000000;

  // Everything borrowed outlives the stream: the transport controller, the
  // allocator, the event log (may be null), the RTT hub and the call's
  // sent-audio interval. The record must carry a FEC controller factory.
  AudioSendStream(const Config& config, std::shared_ptr<CallAudioState> audio_state,
                  RtpTransportControllerSend* transport_controller, BitrateAllocator* bitrate_allocator,
                  RtcEventLog* event_log, RttStats* rtt_stats, const std::optional<RtpState>& suspended_rtp_state,
                  ActivityInterval* call_sent_audio);
  ~AudioSendStream() override;
  AudioSendStream(const AudioSendStream&) = delete;
  AudioSendStream& operator=(const AudioSendStream&) = delete;

  // ---- webrtc::AudioSendStream
  const Config& GetConfig() const override { return config_; }
  void Reconfigure(const Config& config) override;
  void SetRsFecStrategy(bool enabled, int strategy) override;
  void SetFecFactor(int factor) override;
  void SetFecMode(int mode) override;
  void SetPlainFecLevel(int n, int k) override;
  void SetRsFecLevel(int n, int k) override;
  void Start() override;
  void Stop() override;
  void SendAudioData(std::unique_ptr<AudioFrame> frame) override;
  void SendEncodedFrame(std::string payload, int payload_type, bool speech, int64_t capture_time_ms,
                        uint32_t rtp_timestamp, size_t samples_per_packet, size_t channels) override;
  void SetMuted(bool muted) override;
  void SetFirstFrameCallback(std::function<void()> callback) override;
  Stats GetStats(bool has_remote_tracks) const override;
  Stats GetStats() const override;
  void OnNetworkStats(int dl_loss, int dl_jitter_ms, int dl_rtt_ms, int net_loss, int con_loss) override;
  void OnLossReport(const AudioFecReport& report) override;
  void OnReceiverReport(const AudioFecReport& record) override;
  void SetPacketTag(int64_t tag) override;
  void SetPacketLossRate(int percent) override;

  // ---- BitrateAllocatorObserver
  uint32_t OnBitrateUpdated(const BitrateAllocationUpdate& update) override;

  // ---- PacketFeedbackObserver
  void OnPacketAdded(uint32_t ssrc, uint16_t sequence_number) override;
  void OnPacketFeedbackVector(const std::vector<PacketFeedback>& packet_feedback_vector) override;

  // ---- for the call
  // Whether the channel took the RTCP packet.
  bool DeliverRtcp(const uint8_t* packet, size_t length);
  void SetTransportOverhead(int overhead_bytes_per_packet);
  RtpState GetRtpState() const;
  const voe::ChannelProxy& channel_proxy() const { return *channel_proxy_; }

  // ---- test hooks
  AudioFecController* FecControllerForTest() { return fec_controller_.get(); }
  voe::ChannelProxy* ChannelProxyForTest() { return channel_proxy_.get(); }
  // What the stream last registered with the allocator; 0 and 0 when
  // not registered.
  std::pair<int, int> AllocatedRangeForTest() const {
    rtc::CritScope lock(&stream_lock_);
    return {allocated_min_bps_, allocated_max_bps_};
  }
  bool sending() const {
    rtc::CritScope lock(&stream_lock_);
    return sending_;
  }
  // The NACK switch and packet count last given to the channel.
  std::pair<bool, int> LastNackForTest() const {
    rtc::CritScope lock(&stream_lock_);
    return last_nack_;
  }
  // How often a FEC level word was handed to the RTP sender.
  int FecLevelPushesForTest() const {
    rtc::CritScope lock(&stream_lock_);
    return fec_level_pushes_;
  }
  // How many registrations were queued, and whether the newest is still
  // waiting to be handed to the allocator.
  std::pair<uint64_t, bool> RegistrationQueueForTest() const {
    rtc::CritScope lock(&stream_lock_);
    return {registration_generation_, registration_pending_};
  }

 private:
  void ConfigureStream(const Config& new_config, bool first_time);
  bool ReconfigureSendCodec(const Config& new_config);
  bool SetupSendCodec(const Config& new_config);
  void ReconfigureAna(const Config& new_config);
  void ReconfigureCng(const Config& new_config);
  void ReconfigureDtx(const Config& new_config);
  void ReconfigureBitrateObserver(const Config& new_config);
  void ConfigureBitrateObserver(int min_bps, int max_bps, bool has_feedback, double priority);
  // The allocation range for the FEC level proposed now.
  std::pair<int, int> AllocationLimits() const;
  // Both under stream_lock_; they queue any change of the registration.
  void ApplyFecStateLocked(bool reconfigure);
  void QueueRegistrationLocked(bool add, const MediaStreamAllocationConfig& allocation, bool update_now);
  // Outside stream_lock_: hands a queued registration to the allocator,
  // again until no newer one was queued meanwhile, so a range computed
  // earlier but registered later by another thread never stays in force.
  void RegisterWithAllocator();
  void RegisterCngPayloadType(int payload_type, int clockrate_hz);

  // Taken before the FEC controller, the record (written on the media
  // queue, read elsewhere under the lock) and the state below it up to
  // fec_level_pushes_; never held while entering the allocator.
  mutable rtc::CriticalSection stream_lock_;
  Config config_;
  std::shared_ptr<CallAudioState> audio_state_;
  std::unique_ptr<voe::ChannelProxy> channel_proxy_;
  RtcEventLog* const event_log_;
  int encoder_sample_rate_hz_ = 0;
  size_t encoder_num_channels_ = 0;
  int encoder_packet_duration_ms_ = 0;
  bool sending_ = false;
  BitrateAllocator* const bitrate_allocator_;
  RtpTransportControllerSend* const transport_controller_;
  ModuleRtpRtcpImpl* rtp_rtcp_ = nullptr;  // the channel's
  std::optional<RtpState> suspended_rtp_state_;
  std::unique_ptr<AudioFecController> fec_controller_;
  int allocated_min_bps_ = 0;
  int allocated_max_bps_ = 0;
  int64_t bwe_period_ms_ = 0;
  uint16_t cached_level_word_ = 0;
  uint16_t cached_parameter_word_ = 0;
  uint8_t cached_packet_mark_ = 0;
  bool have_cached_level_ = false;
  bool have_cached_parameter_ = false;
  bool have_cached_mark_ = false;
  ActivityInterval* const call_sent_audio_;
  std::pair<bool, int> last_nack_{false, 0};
  int fec_level_pushes_ = 0;
  struct Registration {
    bool add = false;
    MediaStreamAllocationConfig allocation;
    bool update_now = false;
  };
  Registration registration_;
  uint64_t registration_generation_ = 0;
  bool registration_pending_ = false;
  // The pacer's packets are matched against it without the stream lock.
  std::atomic<uint32_t> ssrc_{0};

  mutable rtc::CriticalSection loss_lock_;
  FeedbackLossTracker loss_tracker_;  // guarded by loss_lock_

  rtc::CriticalSection lifetime_lock_;
  ActivityInterval active_lifetime_;  // guarded by lifetime_lock_
  std::unique_ptr<TimedTransport> timed_transport_;
  std::unique_ptr<TimedEncodedTransport> timed_encoded_transport_;
};

}  // namespace internal
}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_SEND_STREAM_H
