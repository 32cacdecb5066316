// The voice channel: the core of one audio stream. On the send side it takes
// captured 10 ms frames, encodes them on its own serial task through the
// audio coding module and hands the payloads to the RTP/RTCP module; on the
// receive side it unpacks the engine's audio payload format (several frames
// per packet, payload transformation, Reed-Solomon FEC), feeds the jitter
// buffer, asks for retransmissions, and hands out one 10 ms frame per pull
// with its playout timing. Only ChannelProxy talks to a channel.
//
// Threads: ProcessAndEncodeAudio runs on the capture thread and only copies
// and queues (a capture thread outside the queues runs the queued steps
// itself while the main queue idles); the encode step runs on the encoder
// task and the send step on the xpal main queue, both under the channel's reference (they run
// free-only once the channel is gone). The receive entries come from the
// network thread, GetAudioFrameWithInfo from the mixer. State shared across
// them is split by lock, each field below says which.
//
// Engine audio payload format (every received RTP payload):
//
//   byte 0    audio level << 1 (not read here)
//   byte 1    0x27 (not read here)
//   byte 2    high nibble n: frames in the payload; low nibble not read
//   n == 1:   the frame follows byte 2
//   n >= 2:   n times { length (1 byte), bytes }; the lengths must add up
//             to the payload exactly
#ifndef ZP_WEBRTC_AUDIO_CHANNEL_H
#define ZP_WEBRTC_AUDIO_CHANNEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/audio/audio_level.h"
#include "webrtc/audio/dtx_transformer.h"
#include "webrtc/modules/audio_coding/acm2/audio_coding_module.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_decoder.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/pacing/packet_sender.h"
#include "webrtc/modules/rtp_rtcp/contributing_sources.h"
#include "webrtc/modules/rtp_rtcp/rate_limiter.h"
#include "webrtc/modules/rtp_rtcp/receive_statistics.h"
#include "webrtc/modules/rtp_rtcp/recycling_pool.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_impl.h"
#include "webrtc/modules/rtp_rtcp/rtp_to_ntp_estimator.h"
#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"
#include "webrtc/system_wrappers/remote_ntp_time_estimator.h"
#include "webrtc/voice_engine/sampled_level_meter.h"

namespace webrtc {
class Clock;
class RtcEventLog;
class RttStats;
}  // namespace webrtc

namespace webrtc::voe {

// What the channel asks of the engine's audio device module. Not owned;
// outlives the channel; called from the channel's threads.
class ChannelAudioDevice {
 public:
  virtual ~ChannelAudioDevice() = default;
  // 0 with the delay in ms, -1 when the device cannot tell.
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) const = 0;
  virtual int32_t RecordingDelay(uint16_t* delay_ms) const = 0;
  // The recording-delay mode of the device's configuration; empty when the
  // configuration has none.
  virtual std::optional<int> RecordingDelayMode() const = 0;
};

// What the channel asks of the capture-side processing object.
class ChannelAudioProcessing {
 public:
  virtual ~ChannelAudioProcessing() = default;
  // The processing delay in ms; the channel passes 1.
  virtual int DelayMs(int which) const = 0;
};

// Takes the encoded payloads in place of the RTP module (encoded-frame
// streams). Called on the main queue; the bytes are borrowed for the call.
class EncodedPayloadSink {
 public:
  virtual ~EncodedPayloadSink() = default;
  virtual void OnEncodedPayload(const uint8_t* payload, size_t size) = 0;
};

// Gets every played frame's samples (under the channel's callback lock).
class ChannelAudioSink {
 public:
  virtual ~ChannelAudioSink() = default;
  virtual void OnData(const int16_t* samples, size_t samples_per_channel, int sample_rate_hz,
                      size_t channels, uint32_t rtp_timestamp, int64_t presentation_time_ms) = 0;
};

// Gets every played frame (under the channel's frame-observer lock).
class ChannelFrameObserver {
 public:
  virtual ~ChannelFrameObserver() = default;
  virtual void OnChannelCount(size_t channels) = 0;
  virtual void OnFrame(const AudioFrame& frame) = 0;
};

// Gets the metadata strings of played packets, with the stream tag.
using ChannelMetadataCallback = std::function<void(const std::string& metadata, uint32_t tag)>;

// A source heard recently (RecentSources).
struct ChannelSource {
  uint32_t id = 0;
  bool is_ssrc = false;
  int64_t last_seen_ms = 0;
  std::optional<uint8_t> audio_level;  // the remote SSRC only
};

// Per played frame: 0 normal, 1 muted, 2 error.
enum ChannelFrameResult : int { kChannelFrameNormal = 0, kChannelFrameMuted = 1, kChannelFrameError = 2 };

class Channel;

// What the channel's construction takes; pointers are borrowed and outlive
// the channel; any may be null.
struct ChannelConfig {
  ChannelAudioDevice* audio_device = nullptr;
  ChannelAudioProcessing* audio_processing = nullptr;  // none on the receive side
  RtcpPacketTypeCounterObserver* rtcp_statistics = nullptr;
  RtcEventLog* event_log = nullptr;
  // Where the RTP/RTCP module reports the round-trip times it measures.
  RttStats* rtt_stats = nullptr;
  // Decides whether the transport-feedback proxy exists (send side).
  bool has_transport_feedback = false;
  uint32_t remote_ssrc = 0;
  // Send side: shifts the NTP time of the presentation-time reports.
  int32_t ntp_time_offset_ms = 0;
  AudioCodingModuleConfig acm;
  // Receive side.
  uint32_t stream_tag = 0;
  RtpPayloadTransformer* payload_transformer = nullptr;
  ChannelMetadataCallback metadata_callback;
  bool e2e_smoothing = false;
};

class Channel final : public Transport, public AudioPacketizationCallback {
 public:
  // The number of encode steps that may wait on the encoder task.
  static constexpr int kMaxQueuedEncodeSteps = 100;
  // Metadata entries kept for packets not yet played; the oldest go first.
  static constexpr size_t kMaxMetadataEntries = 1000;
  static constexpr int kMaxMinimumDelayMs = 10000;
  static constexpr int64_t kSourceHistoryMs = 10000;

  // The xpal main loop must be running (the encoder task, the RTP module's
  // processing).
  explicit Channel(const ChannelConfig& config);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // ---- start and stop. StartSend: 0, or -1 when RTCP cannot be switched
  // on (sending is then off again).
  int32_t StartSend();
  void StopSend();
  int32_t StartPlayout();
  int32_t StopPlayout();
  bool Sending() const;
  bool Playing() const;

  // ---- send path
  void ProcessAndEncodeAudio(std::unique_ptr<AudioFrame> frame);
  // AudioPacketizationCallback: 0, or -1 when the RTP module refuses.
  int32_t SendData(AcmFrameType frame_type, uint8_t payload_type, uint32_t timestamp,
                   const uint8_t* payload, size_t payload_size, int64_t capture_time_ms,
                   const RTPFragmentationHeader* fragmentation,
                   const AudioFrameHandleInfo* handle_info) override;
  // Replaces the encoder; false (old encoder kept) when the payload cannot
  // be registered with the RTP module.
  bool SetEncoder(int payload_type, std::unique_ptr<AudioEncoder> encoder);
  void SendEncodedFrame(std::string payload, int payload_type, bool speech, int64_t capture_time_ms,
                        uint32_t rtp_timestamp, size_t samples_per_packet, size_t channels);
  void OnTargetBitrate(int bitrate_bps);
  void OnPacketOverhead(int overhead_bps);
  void SetInputMute(bool mute);
  // The uplink loss fraction (0..1) the encoder was told last.
  float LastUplinkLossForTest() const;

  // ---- Transport (the RTP module's way out)
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;
  bool SendRtp(const RtpPacketToSend& packet, const PacketOptions& options) override;

  // ---- receive path
  void OnRtpPacket(const RtpPacketReceived& packet);
  // A frame an RS-FEC packet yielded, stamped `stamped` by its sender, on
  // the timeline of the packets as delivered (`delivered`: the timestamp of
  // the packet that brought it). The transport may deliver timestamps
  // rebuilt from their low bits; the jitter buffer must see protected and
  // plain packets on one timeline, or switching protection makes it drop
  // or reset what it holds.
  uint32_t RsfecTimestampOnDeliveredTimeline(uint32_t stamped, uint32_t delivered) const;
  // Unpacks the engine's payload format; -1 when the payload is refused.
  int32_t ReceivePacketData(const uint8_t* payload, size_t size, RTPHeader header,
                            const RtpAudioPacketInfo& info);
  // 0 when taken (payload dropped while not playing); -1 when the jitter
  // buffer refuses it.
  int32_t OnReceivedPayloadData(const uint8_t* payload, size_t size, const RTPHeader& header);
  // 0 (RTCP garbage is counted and dropped by the RTCP receiver).
  int32_t ReceivedRtcpPacket(const uint8_t* data, size_t length);
  // A new sender report (NTP 32.32, RTP timestamp): the estimator's update.
  bool OnSenderReport(uint64_t ntp, uint32_t rtp_timestamp);
  int GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame);
  std::vector<ChannelSource> RecentSources() const;
  int64_t GetRtt(bool allow_associated) const;

  // ---- settings reached through the proxy
  void SetEndToEndDelay(int64_t max_delay_ms, int smoothing_rate, bool start_from_zero,
                        int reserve_ms, bool stable_playout);
  void ApplyMinimumDelays(bool flag);  // caller holds the delay-settings lock
  void InstallReceiveCodecs(const std::map<int, SdpAudioFormat>& codecs);
  void SetAudioSink(ChannelAudioSink* sink);
  void SetTransport(Transport* transport);
  void SetEncodedPayloadSink(EncodedPayloadSink* sink);
  void SetFrameObserver(ChannelFrameObserver* observer);
  void SetMetadataCallback(ChannelMetadataCallback callback);
  void SetOutputLevelWeight(int weight);
  int SmoothedOutputLevel() const;
  // The output RMS meter's (average, peak) levels, 0..127, since the last
  // read; the meter then starts over.
  std::pair<int32_t, int32_t> TakeOutputRmsLevels();
  void SetAssociatedSendChannel(Channel* channel);
  // 0 when unknown.
  uint32_t PlayoutRtpTimestamp() const;
  // `playout_time_ms`, when given, gets the local time of the playout
  // timestamp.
  int64_t PlayoutNtpTimeMs(int64_t* playout_time_ms) const;
  int ReceiveDelayEstimateMs() const;
  int TargetBitrateKbps() const;
  void SetTargetBitrateKbps(int kbps);
  int64_t CaptureStartNtpTimeMs() const;
  std::optional<uint32_t> LastReceivedRtpTimestamp(int64_t* receive_ms, int64_t* ntp_ms) const;

  // Congestion-control forwarding, set and cleared by the proxy.
  void SetRtcpObserver(RtcpBandwidthObserver* observer);
  void SetPacketSender(RtpPacketSender* sender);
  void SetSequenceNumberAllocator(TransportSequenceNumberAllocator* allocator);
  void SetTransportFeedbackObserver(TransportFeedbackObserver* observer);
  bool HasTransportFeedbackProxy() const { return feedback_proxy_ != nullptr; }
  // The RTCP receiver's bandwidth observer (forwarding and uplink loss).
  RtcpBandwidthObserver* RtcpObserverForTest();
  // What that observer forwards to; null while detached.
  RtcpBandwidthObserver* RtcpObserverTargetForTest() const;

  ModuleRtpRtcpImpl* rtp_rtcp() { return rtp_rtcp_.get(); }
  AudioCodingModuleImpl* acm() { return acm_.get(); }
  ReceiveStatistics* receive_statistics() { return receive_statistics_.get(); }
  RateLimiter* retransmission_rate_limiter() { return &retransmission_rate_limiter_; }
  AudioLevel& output_level() { return output_level_; }
  uint32_t remote_ssrc() const { return remote_ssrc_; }
  rtc::CriticalSection& delay_settings_lock() { return delay_settings_lock_; }
  int first_min_delay_ms = 0;    // guarded by the delay-settings lock
  int max_delay_ms = kMaxMinimumDelayMs;
  int second_min_delay_ms = 0;
  rtc::CriticalSection& callback_lock() { return callback_lock_; }
  rtc::CriticalSection& volume_lock() { return volume_lock_; }

  // The jitter-buffer delay controls, kept for the tests to read back.
  // Each answers the coding module's 0/-1.
  int SetMinimumPlayoutDelay(int delay_ms, bool first_flag, bool second_flag);
  int SetMaximumTargetDelay(int delay_ms);
  int SetAudioAcceleration(int percent);
  int SetAudioDeceleration(int percent);
  struct JitterSettingsForTest {
    int min_delay_ms = -1;
    bool min_first_flag = false;
    bool min_second_flag = false;
    int min_delay_sets = 0;
    int max_target_ms = -1;
    int max_target_sets = 0;
    int acceleration = -1;
    int deceleration = -1;
  };
  JitterSettingsForTest JitterSettingsForTestRead() const;

  // Test hooks.
  // Sees every payload that reaches the jitter-buffer step while playing.
  using PayloadTap = std::function<void(const RTPHeader& header, const uint8_t* payload, size_t size)>;
  void SetPayloadTapForTest(PayloadTap tap) { payload_tap_ = std::move(tap); }
  void ReleaseMetadataForTest(uint32_t played_timestamp) { ReleaseMetadata(played_timestamp); }
  int WaitingEncodeStepsForTest() const;
  // Encode step records made so far (each frame takes a spare when one is
  // kept).
  int EncodeStepsMadeForTest() const { return encode_steps_made_.load(); }
  size_t MetadataEntriesForTest() const;
  uint32_t EncoderDelayMsForTest() const { return encoder_delay_ms_; }
  const RtpToNtpEstimator& RtpToNtpForTest() const { return *rtp_to_ntp_; }
  RtpToNtpEstimator& MutableRtpToNtpForTest() { return *rtp_to_ntp_; }

 private:
  class RtcpObserverProxy;
  class PacketSenderProxy;
  class SequenceAllocatorProxy;
  class FeedbackProxy;

  // One captured frame on its way: encoded on the encoder task, then sent
  // from the main queue. Both queued steps hold it; the last to let go
  // gives it back to `encode_steps_`.
  struct EncodeStep {
    AudioFrame frame;
    AudioPacketizationData data;
    std::atomic<int> users{0};
  };
  // Queues the encode step on the encoder task and the send step on the
  // main queue.
  void QueueEncodeAndSend(std::unique_ptr<AudioFrame> frame);
  void EncodeOnTask(EncodeStep& step);
  void ReleaseEncodeStep(EncodeStep* step);
  void OnUplinkLoss(float fraction);
  void ReceivePacket(const uint8_t* packet, size_t length, RTPHeader header,
                     const RtpAudioPacketInfo& info);
  void EndToEndOnPacket(uint32_t rtp_timestamp, int64_t now_ms);
  void SetMinimumDelay(int64_t delay_ms);
  int SmoothDelay(int value);
  void UpdatePlayoutTimestamp(bool rtcp, int64_t now_ms);
  int RtpClockRateHz() const;
  void ReleaseMetadata(uint32_t played_timestamp);
  void CheckSenderReport();

  // ---- fixed after construction
  Clock* const clock_;
  ChannelAudioDevice* const audio_device_;
  ChannelAudioProcessing* const audio_processing_;
  const uint32_t remote_ssrc_;
  const uint32_t stream_tag_;
  RtpPayloadTransformer* const payload_transformer_;
  const bool e2e_smoothing_;

  mutable rtc::CriticalSection callback_lock_;
  mutable rtc::CriticalSection volume_lock_;
  mutable rtc::CriticalSection observer_lock_;  // the frame observer
  mutable rtc::CriticalSection state_lock_;
  bool playing_ = false;  // guarded by state_lock_
  bool sending_ = false;  // guarded by state_lock_

  std::unique_ptr<ReceiveStatistics> receive_statistics_;
  std::unique_ptr<RtcpObserverProxy> rtcp_observer_proxy_;
  std::unique_ptr<PacketSenderProxy> packet_sender_proxy_;
  std::unique_ptr<SequenceAllocatorProxy> sequence_allocator_proxy_;
  std::unique_ptr<FeedbackProxy> feedback_proxy_;
  RateLimiter retransmission_rate_limiter_;
  AudioRsfecDecoder rsfec_decoder_;  // network thread only
  // Delivered minus sender-stamped timestamp of the last protected source
  // packet; none before the first. Network thread only.
  std::optional<uint32_t> rsfec_timestamp_offset_;
  std::unique_ptr<AudioCodingModuleImpl> acm_;
  DtxTransformer dtx_;  // network thread only
  std::unique_ptr<ModuleRtpRtcpImpl> rtp_rtcp_;

  // ---- guarded by callback_lock_
  Transport* transport_ = nullptr;
  EncodedPayloadSink* encoded_sink_ = nullptr;
  ChannelAudioSink* audio_sink_ = nullptr;
  // ---- guarded by observer_lock_
  ChannelFrameObserver* frame_observer_ = nullptr;
  // ---- guarded by volume_lock_
  bool input_mute_ = false;

  // ---- encoder task only
  bool previous_frame_muted_ = false;
  uint32_t rtp_sample_counter_ = 0;
  // ---- main queue (send step)
  int64_t last_delay_log_ms_ = 0;
  uint32_t encoder_delay_ms_ = 20;  // set on the control thread before sending
  uint16_t saved_sequence_number_ = 0;

  mutable rtc::CriticalSection bitrate_lock_;
  int target_bitrate_bps_ = 0;  // guarded by bitrate_lock_
  int overhead_bps_ = 0;        // guarded by bitrate_lock_
  int target_bitrate_kbps_ = 0;  // guarded by bitrate_lock_
  float last_uplink_loss_ = 0.0f;  // guarded by bitrate_lock_

  // ---- guarded by sources_lock_
  mutable rtc::CriticalSection sources_lock_;
  std::optional<uint32_t> last_rtp_timestamp_;
  std::optional<int64_t> last_receive_ms_;
  std::optional<int64_t> last_packet_ntp_ms_;
  std::optional<uint8_t> last_audio_level_;
  ContributingSources csrcs_;
  std::unique_ptr<RtpToNtpEstimator> rtp_to_ntp_;

  // ---- sender reports (RTCP path, under sources_lock_ with the estimator)
  U32TimestampUnwrapper sr_unwrapper_;
  int64_t last_sr_ntp_ms_ = 0;
  int64_t last_sr_unwrapped_ = 0;
  float last_good_khz_ = 48.0f;
  uint32_t last_seen_sr_secs_ = 0;
  uint32_t last_seen_sr_frac_ = 0;

  // ---- guarded by timestamp_lock_
  mutable rtc::CriticalSection timestamp_lock_;
  RemoteNtpTimeEstimator remote_ntp_;
  RemotePtsTimeEstimator remote_pts_;
  int64_t capture_start_ntp_ms_ = -1;

  // ---- guarded by sync_lock_
  mutable rtc::CriticalSection sync_lock_;
  std::optional<uint32_t> jb_playout_timestamp_;
  uint32_t playout_rtp_timestamp_ = 0;
  int64_t playout_time_ms_ = 0;
  int playout_delay_ms_ = 0;

  // ---- mixer thread
  int64_t capture_start_rtp_ = -1;
  U32TimestampUnwrapper elapsed_unwrapper_;
  AudioLevel output_level_;
  // Written here, read by the statistics on other threads; the weight is
  // set from the main queue.
  std::atomic<int> smoothed_level_{0};
  std::atomic<int> level_weight_{-1};
  // Played frames on the playout thread, reads from the statistics'.
  rtc::CriticalSection rms_lock_;
  SampledLevelMeter output_rms_meter_;  // guarded by rms_lock_

  // ---- guarded by metadata_lock_
  mutable rtc::CriticalSection metadata_lock_;
  std::map<uint32_t, std::string> metadata_;  // by RTP timestamp
  std::deque<uint32_t> metadata_order_;        // insertion order, for the bound
  uint32_t last_delivered_metadata_ = 0;
  ChannelMetadataCallback metadata_callback_;

  // ---- end-to-end delay mode (packet path; settings under e2e_lock_)
  mutable rtc::CriticalSection e2e_lock_;
  int64_t e2e_max_ms_ = -1;
  int e2e_reserve_ms_ = 0;
  int e2e_rate_ = 0;
  bool e2e_start_from_zero_ = true;
  bool e2e_stable_ = false;
  bool e2e_active_ = false;
  int64_t e2e_last_min_time_ = 0;
  int64_t e2e_last_arrival_ = 0;
  int64_t e2e_last_log_ = 0;
  std::deque<std::pair<int64_t, uint32_t>> e2e_samples_;
  int64_t smoother_last_time_ = 0;
  int smoother_last_value_ = 0;

  rtc::CriticalSection delay_settings_lock_;

  // ---- association (RTT of a receive channel)
  mutable rtc::CriticalSection association_lock_;
  Channel* associated_send_channel_ = nullptr;

  // Payload type -> RTP clock rate; packets of other types are dropped.
  mutable rtc::CriticalSection frequency_lock_;
  std::map<uint8_t, int> payload_frequencies_;

  std::vector<uint8_t> scratch_;  // network thread only
  PayloadTap payload_tap_;        // set before packets flow

  mutable rtc::CriticalSection jitter_settings_lock_;
  JitterSettingsForTest jitter_settings_;  // guarded by jitter_settings_lock_

  // Last: dropped first, so queued steps run free-only before the rest goes.
  std::unique_ptr<zorva::base::XpalTask, zorva::base::destroyRefObject> encoder_task_;
  // Spare encode steps: a steady capture allocates none once warm.
  webrtc::RecyclingPool<EncodeStep> encode_steps_{8};
  std::atomic<int> encode_steps_made_{0};
  zorva::base::XpalRefPtr<zorva::base::XpalRefObject> channel_ref_;
};

}  // namespace webrtc::voe

#endif  // ZP_WEBRTC_AUDIO_CHANNEL_H
