#include "webrtc/call/call.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "commons/diag/trace_event.h"
#include "webrtc/audio/activity_interval.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/audio/audio_send_stream.h"
#include "webrtc/call/av_sync_tracker.h"
#include "webrtc/call/bitrate_allocator.h"
#include "webrtc/call/call_stats.h"
#include "webrtc/call/call_time.h"
#include "webrtc/call/rtp_stream_receiver_controller.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/rtp_rtcp/rtc_event_records.h"
#include "webrtc/modules/rtp_rtcp/rtp_header_extension_map.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/event_log.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"
#include "webrtc/system_wrappers/rw_lock.h"

namespace webrtc {

namespace internal {

namespace {

constexpr int kCallTraceCategory = 2;
constexpr const char* kCallTransportSequenceUri = "urn:ietf:params:draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kCallSyncGroupPrefix = "zorva_avsync_";
constexpr int kCallVideoPayloadFrequency = 90000;

std::unique_ptr<rtclog::StreamConfig> CallStreamConfigFor(uint32_t local_ssrc, uint32_t remote_ssrc,
                                                      const std::vector<RtpExtension>& extensions) {
  auto config = std::make_unique<rtclog::StreamConfig>();
  config->local_ssrc = local_ssrc;
  config->remote_ssrc = remote_ssrc;
  for (const RtpExtension& e : extensions) config->rtp_extensions.push_back({e.uri, e.id});
  return config;
}


}  // namespace

class Call final : public webrtc::Call,
                   public PacketReceiver,
                   public TargetTransferRateObserver,
                   public BitrateAllocatorLimitObserver,
                   public TrackRateObserver {
 public:
  Call(const Config& config, std::unique_ptr<RtpTransportControllerSend> transport_controller);
  ~Call() override;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // ---- webrtc::Call
  webrtc::AudioSendStream* CreateAudioSendStream(const webrtc::AudioSendStream::Config& config) override;
  void DestroyAudioSendStream(webrtc::AudioSendStream* stream) override;
  void ContinueAudioSendStream(uint32_t predecessor_ssrc, uint32_t ssrc, uint32_t timestamp_step) override;
  webrtc::AudioReceiveStream* CreateAudioReceiveStream(const webrtc::AudioReceiveStream::Config& config) override;
  void DestroyAudioReceiveStream(webrtc::AudioReceiveStream* stream) override;
  webrtc::AudioReceiveStream* FindSyncedReceiveStream(const std::string& sync_group) override;
  PacketReceiver* Receiver() override { return this; }
  RtpTransportControllerSend* GetTransportControllerSend() override { return transport_send_; }
  Stats GetStats() const override;
  void SetBitrateAllocationStrategy(std::unique_ptr<BitrateAllocationStrategy> strategy) override;
  void SetHighLowVideoRatio(bool enabled, double ratio) override;
  void SetEnd2EndBwe(bool enabled) override { transport_send_->SetEnd2EndBwe(enabled); }
  void SignalChannelNetworkState(MediaType media, NetworkState state) override;
  void OnTransportOverheadChanged(MediaType media, int overhead_bytes_per_packet) override;
  void OnSentPacket(const SocketSentPacket& sent_packet) override;
  void OnNytFeedback(uint32_t user_id, const NytDownlinkFeedbackReport& feedback) override {
    transport_send_->OnNytFeedback(user_id, feedback);
  }
  void OnAccFeedback(uint32_t user_id, const std::vector<uint8_t>& message) override {
    transport_send_->OnAccFeedback(user_id, message);
  }
  void RequestReceiveStreamAction(uint32_t remote_ssrc) override;
  void SetStreamOptionValue(int value) override { stream_option_value_ = value; }
  void ConfigureSyncById(uint32_t id) override;

  // ---- PacketReceiver
  int DeliverPacket(MediaType media_type, rtc::CopyOnWriteBuffer packet, int64_t packet_time_us,
                    const PacketSpecificInfo& info) override;

  // ---- TargetTransferRateObserver
  void OnTargetTransferRate(TargetTransferRate msg) override;

  // ---- BitrateAllocatorLimitObserver
  void OnAllocationLimitsChanged(uint32_t min_send_bitrate_bps, uint32_t max_padding_bitrate_bps,
                                 uint32_t total_bitrate_bps, bool has_packet_feedback) override;

  // ---- TrackRateObserver: the allocator's peer-rate limits.
  void OnTrackRates(const TrackRateReport& report) override;

 private:
  // The congestion controller's entry for the round-trip statistics.
  class RttForwarder final : public RttStatsObserver {
   public:
    explicit RttForwarder(SendSideCongestionController* cc) : cc_(cc) {}
    void OnRttStatsUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override { cc_->OnRttUpdate(avg_rtt_ms, max_rtt_ms); }

   private:
    SendSideCongestionController* const cc_;
  };

  struct ReceiveRtpConfig {
    RtpHeaderExtensionMap extensions;
    bool has_extensions = false;
    bool transport_cc = false;
  };

  int DeliverRtcp(MediaType media_type, const uint8_t* packet, size_t length);
  int DeliverRtp(MediaType media_type, rtc::CopyOnWriteBuffer packet, int64_t packet_time_us,
                 const PacketSpecificInfo& info);
  void UpdateAggregateNetworkState();
  // Caller holds the receive lock.
  void ConfigureSync(const std::string& sync_group);
  void LogEvent(std::unique_ptr<RtcEvent> event) {
    if (event_log_) event_log_->Log(std::move(event));
  }

  // ---- fixed after construction
  Clock* const clock_;
  const std::unique_ptr<CallStats> call_stats_;
  const std::unique_ptr<BitrateAllocator> bitrate_allocator_;
  const Config config_;
  RtcEventLog* const event_log_;
  const int64_t start_ms_;

  // ---- the calling thread
  NetworkState audio_network_state_ = NetworkState::kDown;
  NetworkState video_network_state_ = NetworkState::kDown;
  int stream_option_value_ = 1200;

  mutable rtc::CriticalSection aggregate_lock_;
  bool aggregate_network_up_ = false;  // guarded by aggregate_lock_

  const std::unique_ptr<RwLockObject> receive_lock_;
  // ---- guarded by receive_lock_
  std::set<internal::AudioReceiveStream*> audio_receive_streams_;
  std::map<uint32_t, ReceiveRtpConfig> receive_rtp_config_;
  RtpStreamReceiverController audio_receiver_controller_;  // own lock
  RtpStreamReceiverController video_receiver_controller_;  // never fed a sink

  const std::unique_ptr<RwLockObject> send_lock_;
  // ---- guarded by send_lock_
  std::map<uint32_t, internal::AudioSendStream*> audio_send_ssrcs_;
  // ---- the calling thread
  std::map<uint32_t, RtpState> suspended_audio_send_ssrcs_;
  ActivityInterval sent_audio_interval_;

  mutable rtc::CriticalSection bitrate_lock_;
  int last_bandwidth_bps_ = 0;  // guarded by bitrate_lock_
  mutable rtc::CriticalSection rtt_lock_;
  int64_t rtt_ms_ = -1;  // guarded by rtt_lock_
  mutable rtc::CriticalSection limits_lock_;
  int min_allocated_send_bitrate_bps_ = 0;    // guarded by limits_lock_
  int configured_max_padding_bitrate_bps_ = 0;  // guarded by limits_lock_

  // Makes sender reports for sync groups whose sender sends none, and
  // delivers them to this call; own lock.
  AvSyncTracker av_sync_tracker_{this};

  // Last: destroyed first, so nothing it calls back reaches a dead member.
  std::unique_ptr<RttForwarder> rtt_forwarder_;
  std::unique_ptr<RtpTransportControllerSend> transport_send_owned_;
  RtpTransportControllerSend* transport_send_;
};

// ---- construction and destruction

Call::Call(const Config& config, std::unique_ptr<RtpTransportControllerSend> transport_controller)
    : clock_(Clock::GetRealTimeClock()),
      call_stats_(std::make_unique<CallStats>(clock_)),
      bitrate_allocator_(std::make_unique<BitrateAllocator>(this, this)),
      config_(config),
      event_log_(config.event_log),
      start_ms_(clock_->TimeInMilliseconds()),
      receive_lock_(RwLockObject::Create()),
      send_lock_(RwLockObject::Create()),
      transport_send_owned_(std::move(transport_controller)),
      transport_send_(transport_send_owned_.get()) {
  RTC_CHECK(transport_send_ != nullptr);
  transport_send_->RegisterTargetTransferRateObserver(this);
  rtt_forwarder_ = std::make_unique<RttForwarder>(transport_send_->send_side_cc());
  call_stats_->AddRttObserver(rtt_forwarder_.get());
  call_stats_->StartProcess();
}

Call::~Call() {
  RTC_CHECK(audio_send_ssrcs_.empty());
  RTC_CHECK(audio_receive_streams_.empty());
  call_stats_->StopProcess();
  call_stats_->RemoveRttObserver(rtt_forwarder_.get());
  transport_send_->RegisterTargetTransferRateObserver(nullptr);
  transport_send_ = nullptr;
  transport_send_owned_.reset();
}

// ---- streams

webrtc::AudioSendStream* Call::CreateAudioSendStream(const webrtc::AudioSendStream::Config& config) {
  zorva::commons::ScopedTraceEvent trace(kCallTraceCategory, "Call::CreateAudioSendStream");
  LogEvent(std::make_unique<RtcEventAudioSendStreamConfig>(CallStreamConfigFor(config.rtp.ssrc, 0, config.rtp.extensions)));

  std::optional<RtpState> suspended;
  auto found = suspended_audio_send_ssrcs_.find(config.rtp.ssrc);
  if (found != suspended_audio_send_ssrcs_.end()) suspended = found->second;

  std::shared_ptr<CallAudioState> audio_state = config.audio_state ? config.audio_state : config_.audio_state;
  auto* stream = new internal::AudioSendStream(config, std::move(audio_state), transport_send_,
                                               bitrate_allocator_.get(), event_log_, call_stats_.get(), suspended,
                                               &sent_audio_interval_);
  internal::AudioSendStream* replaced = nullptr;
  {
    WriteLockScoped lock(*send_lock_);
    auto [it, inserted] = audio_send_ssrcs_.try_emplace(config.rtp.ssrc, stream);
    if (!inserted) {
      // Two live streams on one SSRC would send one sequence space twice;
      // the older one keeps running but is no longer reachable by SSRC.
      RTC_LOG(Warning, "CreateAudioSendStream: SSRC ", config.rtp.ssrc, " already in use; replacing the entry");
      replaced = it->second;
      it->second = stream;
    }
  }
  (void)replaced;
  {
    ReadLockScoped lock(*receive_lock_);
    for (internal::AudioReceiveStream* receive : audio_receive_streams_) {
      if (receive->config().rtp.local_ssrc == config.rtp.ssrc) receive->AssociateSendStream(stream);
    }
  }
  if (config.packet_tag != 0) stream->SetPacketTag(config.packet_tag);
  UpdateAggregateNetworkState();
  return stream;
}

void Call::DestroyAudioSendStream(webrtc::AudioSendStream* send_stream) {
  zorva::commons::ScopedTraceEvent trace(kCallTraceCategory, "Call::DestroyAudioSendStream");
  if (send_stream == nullptr) return;
  auto* stream = static_cast<internal::AudioSendStream*>(send_stream);
  stream->Stop();
  const uint32_t ssrc = stream->GetConfig().rtp.ssrc;
  suspended_audio_send_ssrcs_[ssrc] = stream->GetRtpState();
  {
    WriteLockScoped lock(*send_lock_);
    auto it = audio_send_ssrcs_.find(ssrc);
    if (it != audio_send_ssrcs_.end() && it->second == stream) audio_send_ssrcs_.erase(it);
  }
  {
    ReadLockScoped lock(*receive_lock_);
    for (internal::AudioReceiveStream* receive : audio_receive_streams_) {
      if (receive->config().rtp.local_ssrc == ssrc) receive->AssociateSendStream(nullptr);
    }
  }
  UpdateAggregateNetworkState();
  delete stream;
}

void Call::ContinueAudioSendStream(uint32_t predecessor_ssrc, uint32_t ssrc, uint32_t timestamp_step) {
  auto found = suspended_audio_send_ssrcs_.find(predecessor_ssrc);
  if (found == suspended_audio_send_ssrcs_.end() || !found->second.media_has_been_sent) return;
  RtpState state = found->second;
  // A new stream stamps its first frame 0 on top of the start timestamp.
  state.start_timestamp = state.timestamp + timestamp_step;
  suspended_audio_send_ssrcs_[ssrc] = state;
}

webrtc::AudioReceiveStream* Call::CreateAudioReceiveStream(const webrtc::AudioReceiveStream::Config& config) {
  zorva::commons::ScopedTraceEvent trace(kCallTraceCategory, "Call::CreateAudioReceiveStream");
  LogEvent(std::make_unique<RtcEventAudioReceiveStreamConfig>(
      CallStreamConfigFor(config.rtp.local_ssrc, config.rtp.remote_ssrc, config.rtp.extensions)));
  std::shared_ptr<CallAudioState> audio_state = config.audio_state ? config.audio_state : config_.audio_state;
  auto* stream = new internal::AudioReceiveStream(&audio_receiver_controller_, transport_send_->packet_router(),
                                                  config, std::move(audio_state), event_log_);
  {
    WriteLockScoped lock(*receive_lock_);
    ReceiveRtpConfig rtp_config;
    bool has_transport_sequence = false;
    for (const RtpExtension& e : config.rtp.extensions) {
      if (rtp_config.extensions.RegisterUri(e.id, e.uri)) rtp_config.has_extensions = true;
      if (e.uri == kCallTransportSequenceUri) has_transport_sequence = true;
    }
    rtp_config.transport_cc = config.rtp.transport_cc && has_transport_sequence;
    receive_rtp_config_.try_emplace(config.rtp.remote_ssrc, std::move(rtp_config));
    audio_receive_streams_.insert(stream);
    ConfigureSync(config.sync_group);
  }
  {
    ReadLockScoped lock(*send_lock_);
    auto it = audio_send_ssrcs_.find(config.rtp.local_ssrc);
    if (it != audio_send_ssrcs_.end()) stream->AssociateSendStream(it->second);
  }
  UpdateAggregateNetworkState();
  av_sync_tracker_.Register(config.sync_group, config.rtp.remote_ssrc);
  return stream;
}

void Call::DestroyAudioReceiveStream(webrtc::AudioReceiveStream* receive_stream) {
  zorva::commons::ScopedTraceEvent trace(kCallTraceCategory, "Call::DestroyAudioReceiveStream");
  if (receive_stream == nullptr) return;
  auto* stream = static_cast<internal::AudioReceiveStream*>(receive_stream);
  av_sync_tracker_.Unregister(stream->config().sync_group, stream->config().rtp.remote_ssrc);
  {
    WriteLockScoped lock(*receive_lock_);
    audio_receive_streams_.erase(stream);
    const uint32_t remote_ssrc = stream->config().rtp.remote_ssrc;
    // Another stream on the same SSRC still needs the entry.
    bool shared = false;
    for (internal::AudioReceiveStream* other : audio_receive_streams_) {
      if (other->config().rtp.remote_ssrc == remote_ssrc) shared = true;
    }
    if (!shared) receive_rtp_config_.erase(remote_ssrc);
    ConfigureSync(stream->config().sync_group);
  }
  UpdateAggregateNetworkState();
  delete stream;
}

void Call::ConfigureSync(const std::string& sync_group) {
  if (!config_.sync_enabled || sync_group.empty()) return;
  const internal::AudioReceiveStream* found = nullptr;
  for (const internal::AudioReceiveStream* stream : audio_receive_streams_) {
    if (stream->config().sync_group != sync_group) continue;
    if (found != nullptr) {
      RTC_LOG(Warning,
              "Attempting to sync more than one audio stream within the same sync group. This is not supported in "
              "the current implementation.");
      break;
    }
    found = stream;
  }
}

void Call::ConfigureSyncById(uint32_t id) {
  if (id == 0) return;
  ReadLockScoped lock(*receive_lock_);
  ConfigureSync(kCallSyncGroupPrefix + std::to_string(id));
}

webrtc::AudioReceiveStream* Call::FindSyncedReceiveStream(const std::string& sync_group) {
  if (sync_group.empty()) return nullptr;
  // Streams may be created and destroyed on the media queue meanwhile.
  ReadLockScoped lock(*receive_lock_);
  internal::AudioReceiveStream* found = nullptr;
  for (internal::AudioReceiveStream* stream : audio_receive_streams_) {
    if (stream->config().sync_group != sync_group) continue;
    if (found != nullptr) {
      RTC_LOG(Warning,
              "AVMS: attempting to sync more than one audio stream with data channel. This is not supported in the "
              "current implementation.");
      break;
    }
    found = stream;
  }
  return found;
}

// ---- network state

void Call::SignalChannelNetworkState(MediaType media, NetworkState state) {
  if (media == MediaType::kAudio) {
    audio_network_state_ = state;
  } else if (media == MediaType::kVideo) {
    video_network_state_ = state;
  }
  UpdateAggregateNetworkState();
}

void Call::UpdateAggregateNetworkState() {
  bool have_audio = false;
  {
    ReadLockScoped lock(*send_lock_);
    have_audio = !audio_send_ssrcs_.empty();
  }
  {
    ReadLockScoped lock(*receive_lock_);
    if (!audio_receive_streams_.empty()) have_audio = true;
  }
  // No video stream is ever made: only audio can bring the network up.
  const bool up = have_audio && audio_network_state_ == NetworkState::kUp;
  RTC_LOG(Info, "UpdateAggregateNetworkState: aggregate_state=", up ? "up" : "down");
  {
    rtc::CritScope lock(&aggregate_lock_);
    aggregate_network_up_ = up;
  }
  transport_send_->OnNetworkAvailability(up);
}

void Call::OnTransportOverheadChanged(MediaType media, int overhead_bytes_per_packet) {
  if (media != MediaType::kAudio) return;
  ReadLockScoped lock(*send_lock_);
  for (auto& [ssrc, stream] : audio_send_ssrcs_) stream->SetTransportOverhead(overhead_bytes_per_packet);
}

void Call::OnSentPacket(const SocketSentPacket& sent_packet) {
  SocketSentPacket copy = sent_packet;
  copy.send_time_ms = clock_->TimeInMilliseconds();
  transport_send_->OnSentPacket(copy);
}

void Call::RequestReceiveStreamAction(uint32_t remote_ssrc) {
  ReadLockScoped lock(*receive_lock_);
  for (internal::AudioReceiveStream* stream : audio_receive_streams_) {
    if (stream->config().rtp.remote_ssrc == remote_ssrc) stream->RequestAction();
  }
}

// ---- rates

void Call::SetBitrateAllocationStrategy(std::unique_ptr<BitrateAllocationStrategy> strategy) {
  bitrate_allocator_->SetBitrateAllocationStrategy(std::move(strategy));
}

void Call::SetHighLowVideoRatio(bool enabled, double ratio) { bitrate_allocator_->SetHighLowVideoRatio(enabled, ratio); }

void Call::OnTargetTransferRate(TargetTransferRate msg) {
  {
    rtc::CritScope lock(&bitrate_lock_);
    const DataRate bandwidth = msg.network_estimate.bandwidth;
    last_bandwidth_bps_ = bandwidth.IsFinite() ? static_cast<int>(std::min<int64_t>(bandwidth.bps(), INT32_MAX)) : 0;
  }
  {
    rtc::CritScope lock(&rtt_lock_);
    const TimeDelta rtt = msg.network_estimate.round_trip_time;
    if (rtt.IsFinite()) rtt_ms_ = RoundTripUsToMs(rtt.us());
  }
  bitrate_allocator_->OnNetworkChanged(msg);
}

void Call::OnAllocationLimitsChanged(uint32_t min_send_bitrate_bps, uint32_t max_padding_bitrate_bps,
                                     uint32_t total_bitrate_bps, bool has_packet_feedback) {
  transport_send_->SetAllocatedSendBitrateLimits(min_send_bitrate_bps, max_padding_bitrate_bps, total_bitrate_bps);
  transport_send_->SetPerPacketFeedbackAvailable(has_packet_feedback);
  if (config_.allocation_limits) {
    config_.allocation_limits->OnAllocationLimits(static_cast<int>(total_bitrate_bps),
                                                  static_cast<int>(min_send_bitrate_bps));
  }
  rtc::CritScope lock(&limits_lock_);
  min_allocated_send_bitrate_bps_ = static_cast<int>(min_send_bitrate_bps);
  configured_max_padding_bitrate_bps_ = static_cast<int>(max_padding_bitrate_bps);
}

void Call::OnTrackRates(const TrackRateReport& report) {
  auto narrow = [](std::optional<uint32_t> v) -> std::optional<int32_t> {
    if (!v) return std::nullopt;
    return static_cast<int32_t>(std::min<uint32_t>(*v, INT32_MAX));
  };
  transport_send_->SetPeerRateLimits(narrow(report.estimate_bps), narrow(report.main_track_bps));
}

// ---- statistics

webrtc::Call::Stats Call::GetStats() const {
  Stats stats;
  {
    rtc::CritScope lock(&bitrate_lock_);
    stats.send_bandwidth_bps = last_bandwidth_bps_;
  }
  {
    rtc::CritScope lock(&limits_lock_);
    stats.max_padding_bitrate_bps = configured_max_padding_bitrate_bps_;
  }
  bool up = false;
  {
    rtc::CritScope lock(&aggregate_lock_);
    up = aggregate_network_up_;
  }
  stats.pacer_delay_ms = up ? transport_send_->GetPacerQueuingDelayMs() : 0;
  {
    rtc::CritScope lock(&rtt_lock_);
    stats.rtt_ms = rtt_ms_;
  }
  const CongestionExtendedStats extended = transport_send_->GetExtendedStats();
  stats.extended_value_a = extended.value_a;
  stats.extended_flag_a = extended.flag_a;
  stats.extended_value_b = extended.value_b;
  stats.extended_flag_b = extended.flag_b;
  stats.extended_flag_c = extended.flag_c;
  stats.extended_value_c = extended.value_c;
  PacerStatistics pacer;
  transport_send_->GetPacerStatistics(&pacer);
  stats.pacer_avg_frame_delay_ms = pacer.avg_frame_delay_ms;
  stats.pacer_send_bitrate_kbps = pacer.send_bitrate_kbps;
  stats.pacer_target_rate_kbps = pacer.target_pacing_rate_kbps;
  stats.stats_tag = config_.stats_tag;
  {
    ReadLockScoped lock(*receive_lock_);
    for (const auto& [ssrc, rtp] : receive_rtp_config_) stats.receive_ssrcs.push_back(ssrc);
  }
  {
    ReadLockScoped lock(*send_lock_);
    for (const auto& [ssrc, stream] : audio_send_ssrcs_) stats.send_ssrcs.push_back(ssrc);
  }
  return stats;
}

// ---- packets

int Call::DeliverPacket(MediaType media_type, rtc::CopyOnWriteBuffer packet, int64_t packet_time_us,
                        const PacketSpecificInfo& info) {
  zorva::commons::ScopedTraceEvent trace(
      kCallTraceCategory,
      "PacketReceiver::DeliveryStatus webrtc::internal::Call::DeliverPacket(MediaType, rtc::CopyOnWriteBuffer, "
      "int64_t, const PacketSpecificInfo&)");
  if (LooksLikeRtcp(packet.cdata(), packet.size())) {
    if (info.sync_flag) av_sync_tracker_.OnRtcpPacket(std::span<const uint8_t>(packet.cdata(), packet.size()));
    return DeliverRtcp(media_type, packet.cdata(), packet.size());
  }
  return DeliverRtp(media_type, std::move(packet), packet_time_us, info);
}

int Call::DeliverRtcp(MediaType media_type, const uint8_t* packet, size_t length) {
  if (media_type != MediaType::kAny && media_type != MediaType::kAudio) return kDeliveryPacketError;
  bool delivered = false;
  {
    ReadLockScoped lock(*receive_lock_);
    for (internal::AudioReceiveStream* stream : audio_receive_streams_) {
      if (stream->DeliverRtcp(packet, length)) delivered = true;
    }
  }
  {
    ReadLockScoped lock(*send_lock_);
    for (auto& [ssrc, stream] : audio_send_ssrcs_) {
      if (stream->DeliverRtcp(packet, length)) delivered = true;
    }
  }
  if (!delivered) return kDeliveryPacketError;
  // The event copies the packet: make it only for a log that takes it.
  if (event_log_) LogEvent(std::make_unique<RtcEventRtcpPacketIncoming>(packet, length));
  return kDeliveryOk;
}

int Call::DeliverRtp(MediaType media_type, rtc::CopyOnWriteBuffer buffer, int64_t packet_time_us,
                     const PacketSpecificInfo& info) {
  RtpPacketReceived packet{RtpPacket::ForSharedParse{}};
  if (!packet.Parse(std::move(buffer))) return kDeliveryPacketError;
  // May deliver a made sender report to this call before it returns.
  if (info.sync_flag) av_sync_tracker_.OnRtpPacket(packet, info);

  const int64_t arrival_ms = PacketArrivalTimeMs(packet_time_us, clock_->TimeInMilliseconds());
  {
    ReadLockScoped lock(*receive_lock_);
    auto it = receive_rtp_config_.find(packet.Ssrc());
    if (it == receive_rtp_config_.end()) {
      RTC_LOG(Error, "receive_rtp_config_ lookup failed for ssrc ", packet.Ssrc());
      return kDeliveryUnknownSsrc;
    }
    if (it->second.has_extensions) packet.IdentifyExtensions(it->second.extensions);
  }
  packet.arrival_time_ms = arrival_ms;

  bool delivered = false;
  if (media_type == MediaType::kAudio) {
    packet.audio_info.fec = info.audio.flag_a ? 1 : 0;
    packet.audio_info.transformed = info.audio.flag_b ? 1 : 0;
    packet.audio_info.metadata = info.audio.text;
    packet.audio_info.sender_presentation_time = static_cast<int64_t>(info.audio.time);
    delivered = audio_receiver_controller_.OnRtpPacket(packet);
  } else if (media_type == MediaType::kVideo) {
    packet.payload_type_frequency = kCallVideoPayloadFrequency;
    delivered = video_receiver_controller_.OnRtpPacket(packet);
  }
  if (!delivered) return kDeliveryUnknownSsrc;
  if (event_log_) LogEvent(std::make_unique<RtcEventRtpPacketIncoming>(packet));
  return kDeliveryOk;
}

}  // namespace internal

std::unique_ptr<Call> Call::Create(const Config& config,
                                   std::unique_ptr<RtpTransportControllerSend> transport_controller) {
  return std::make_unique<internal::Call>(config, std::move(transport_controller));
}

}  // namespace webrtc
