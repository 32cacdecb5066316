/*
 * Passes calls on to one owned voice channel and does the small amount of work that must happen
 * around them. Received packets enter through OnRtpPacket and OnRtcpPacket, and decoded audio
 * leaves through GetAudioFrameWithInfo. Captured frames go out through ProcessAndEncodeAudio, and
 * payloads that are already encoded go out through SendEncodedFrame. The state kept here beside
 * the channel is the pair of router pointers, which the attach calls set so that the matching
 * detach calls can undo the registration. The delay setters share fields of the channel and change
 * them under its delay settings lock.
 */
#include "webrtc/audio/channel_proxy.h"

#include <algorithm>

#include "commons/diag/trace_event.h"
#include "webrtc/modules/audio_coding/neteq_wrapper.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::voe {

namespace {
// Two categories let a trace separate the playout pull in GetAudioFrameWithInfo from the packet
// and capture paths. Each trace object lives to the end of its method, so it spans the forwarded
// call.
constexpr int kProxyTraceCategory = 2;
constexpr int kProxyPlayoutTraceCategory = 0x20;
}  // namespace

ChannelProxy::ChannelProxy(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

// Destruction releases the channel but does not touch the routers. Call both detach methods first,
// because a router was handed a raw pointer to the channel's RTP module.
ChannelProxy::~ChannelProxy() = default;

void ChannelProxy::OnRtpPacket(const RtpPacketReceived& packet) {
  zorva::commons::ScopedTraceEvent trace(
      kProxyTraceCategory, "void webrtc::voe::ChannelProxy::OnRtpPacket(const RtpPacketReceived&)");
  channel_->OnRtpPacket(packet);
}

bool ChannelProxy::InstallEncoder(int payload_type, std::unique_ptr<AudioEncoder> encoder) {
  return channel_->SetEncoder(payload_type, std::move(encoder));
}

// The modifier gets a pointer to the owning pointer, so it can replace or reset the encoder as
// well as change it. It must allow for an empty holder, as the two modifiers in ApplyTargetBitrate
// and OnRecoverableLossRate do.
void ChannelProxy::ApplyToEncoder(
    const std::function<void(std::unique_ptr<AudioEncoder>*)>& modifier) {
  channel_->acm()->ModifyEncoder(modifier);
}

void ChannelProxy::SetRtcpMode(RtcpMode mode) { channel_->rtp_rtcp()->SetRTCPStatus(mode); }

int ChannelProxy::ChangeLocalSsrc(uint32_t ssrc) {
  // The SSRC identifies the stream to the remote side, so it may change only while the channel is
  // not sending. The check and the change are separate calls, so the caller must keep BeginSending
  // from running between them.
  if (channel_->Sending()) {
    RTC_LOG(Error, "SetLocalSSRC() already sending");
    return -1;
  }
  channel_->rtp_rtcp()->SetSSRC(ssrc);
  return 0;
}

void ChannelProxy::SetMidExtension(const std::string& mid, int extension_id) {
  ModuleRtpRtcpImpl* rtp = channel_->rtp_rtcp();
  // Removing the old registration first lets the method be called again with another id. The id is
  // narrowed to eight bits, so it has to fit: 300 would be registered as 44.
  rtp->DeregisterSendRtpHeaderExtension(kRtpExtensionMid);
  rtp->RegisterSendRtpHeaderExtension(kRtpExtensionMid, static_cast<uint8_t>(extension_id));
  rtp->SetMid(mid);
}

void ChannelProxy::ChangeRtcpCname(const std::string& cname) {
  // RTCP carries the CNAME length in one byte, hence the cut to 255 characters: a name of 300
  // loses its last 45. The local string keeps the buffer behind c_str() alive during the call, and
  // a shorter name passes unchanged.
  const std::string kept = cname.substr(0, kMaxCnameLength);
  channel_->rtp_rtcp()->SetCNAME(kept.c_str());
}

void ChannelProxy::ConfigureNack(bool enable, int max_packets) {
  // The reordering threshold is set whether NACK is being switched on or off, so max_packets
  // matters even when enable is false.
  channel_->receive_statistics()->SetMaxReorderingThreshold(max_packets);
  NetEqWrapper* neteq = channel_->acm()->receiver()->neteq();
  // A list size of zero or less counts as a request to disable. This also keeps a negative number
  // out of the cast to size_t, where it would become a huge size.
  if (enable && max_packets > 0) {
    neteq->EnableNack(static_cast<size_t>(max_packets));
  } else {
    neteq->DisableNack();
  }
}

void ChannelProxy::SetSendAudioLevelExtension(bool enable, int extension_id) {
  ModuleRtpRtcpImpl* rtp = channel_->rtp_rtcp();
  // The extension is removed in both cases, so disabling is just this step, and enabling twice
  // replaces the id. With enable false the id is ignored.
  rtp->DeregisterSendRtpHeaderExtension(kRtpExtensionAudioLevel);
  if (enable)
    rtp->RegisterSendRtpHeaderExtension(kRtpExtensionAudioLevel,
                                        static_cast<uint8_t>(extension_id));
}

void ChannelProxy::EnableTransportSequenceExtension(int extension_id) {
  ModuleRtpRtcpImpl* rtp = channel_->rtp_rtcp();
  rtp->DeregisterSendRtpHeaderExtension(kRtpExtensionTransportSequenceNumber);
  rtp->RegisterSendRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                      static_cast<uint8_t>(extension_id));
}

// Wires the send side to the borrowed transport objects, which must stay alive until
// DetachSendCongestionControl. Only the latest router is remembered, so detach before attaching to
// a different one; otherwise the earlier router is no longer known here and cannot be told to drop
// the module.
int ChannelProxy::AttachSendCongestionControl(const ChannelCongestionControl& control,
                                              RtcpBandwidthObserver* observer) {
  channel_->SetRtcpObserver(observer);
  channel_->SetPacketSender(control.packet_sender);
  channel_->SetSequenceNumberAllocator(control.packet_router);
  channel_->SetTransportFeedbackObserver(control.feedback_observer);
  // Sent packets are kept, up to kStoredPackets (600), so that they can be sent again when the
  // receiver reports them missing.
  channel_->rtp_rtcp()->SetStorePacketsStatus(true, kStoredPackets);
  // The router is optional. The false argument means that this module is not offered as a
  // candidate for sending REMB bandwidth messages.
  if (control.packet_router) control.packet_router->AddSendRtpModule(channel_->rtp_rtcp(), false);
  send_router_ = control.packet_router;
  return 0;
}

void ChannelProxy::AttachReceivePacketRouter(PacketRouter* router) {
  // A null router is ignored and leaves an earlier attachment in place; use
  // DetachReceivePacketRouter to end one.
  if (!router) return;
  router->AddReceiveRtpModule(channel_->rtp_rtcp(), false);
  receive_router_ = router;
}

// Reverses the attachment, using the remembered router since the caller does not pass one.
// Clearing send_router_ afterwards makes a second call skip the removal, and a call without any
// earlier attachment is handled the same way.
void ChannelProxy::DetachSendCongestionControl() {
  channel_->rtp_rtcp()->SetStorePacketsStatus(false, kStoredPackets);
  channel_->SetRtcpObserver(nullptr);
  channel_->SetPacketSender(nullptr);
  channel_->SetSequenceNumberAllocator(nullptr);
  if (send_router_) send_router_->RemoveSendRtpModule(channel_->rtp_rtcp());
  send_router_ = nullptr;
  channel_->SetTransportFeedbackObserver(nullptr);
}

void ChannelProxy::DetachReceivePacketRouter() {
  if (receive_router_) receive_router_->RemoveReceiveRtpModule(channel_->rtp_rtcp());
  receive_router_ = nullptr;
}

// Gathers receive figures from the statistician of the remote SSRC and send figures from the RTP
// module. The two halves are read one after the other, so they are not a snapshot of a single
// instant.
ChannelStatistics ChannelProxy::CollectChannelStatistics() const {
  ChannelStatistics stats;
  ModuleRtpRtcpImpl* rtp = channel_->rtp_rtcp();
  StreamStatistician* statistician =
      channel_->receive_statistics()->GetStatistician(channel_->remote_ssrc());
  // There may be no statistician for the remote SSRC, for instance before its first packet. The
  // receive counters then stay zero, while the round-trip time and send counters are still filled.
  if (statistician) {
    RtcpStatistics rtcp;
    statistician->GetStatistics(&rtcp, rtp->RTCP() == RtcpMode::kOff);
    stats.fraction_lost = rtcp.fraction_lost;
    stats.cumulative_lost = rtcp.packets_lost;
    stats.extended_max_sequence_number = rtcp.extended_highest_sequence_number;
    stats.jitter_samples = rtcp.jitter;
    statistician->GetDataCounters(&stats.bytes_received, &stats.packets_received);
  }
  stats.rtt_ms = channel_->GetRtt(true);
  StreamDataCounters sent;
  rtp->GetSendStreamDataCounters(&sent);
  // Counts whole RTP packets, not just media: a packet with a 12-byte header, 160 bytes of payload
  // and no padding adds 172.
  stats.bytes_sent = sent.transmitted.header_bytes + sent.transmitted.payload_bytes +
                     sent.transmitted.padding_bytes;
  stats.packets_sent = sent.transmitted.packets;
  stats.capture_start_ntp_time_ms = channel_->CaptureStartNtpTimeMs();
  return stats;
}

std::vector<RtcpReportBlockData> ChannelProxy::CopyRemoteReportBlocks() const {
  std::vector<RtcpReportBlockData> blocks;
  channel_->rtp_rtcp()->RemoteRtcpReportBlocks(&blocks);
  return blocks;
}

NetEqNetworkStatistics ChannelProxy::ReadJitterBufferStatistics() const {
  NetEqNetworkStatistics stats{};
  channel_->acm()->GetNetworkStatistics(&stats);
  return stats;
}

AudioDecodingCallStats ChannelProxy::ReadDecodingStatistics() const {
  AudioDecodingCallStats stats;
  channel_->acm()->GetDecodingCallStatistics(&stats);
  return stats;
}

bool ChannelProxy::EncoderDtxState() const { return channel_->acm()->GetDtx(); }
int16_t ChannelProxy::OutputLevelFullRange() const {
  return channel_->output_level().LevelFullRange();
}
uint8_t ChannelProxy::OutputLevel() const { return channel_->output_level().Level(); }
void ChannelProxy::SetOutputLevelWeight(int weight) { channel_->SetOutputLevelWeight(weight); }
int ChannelProxy::SmoothedOutputLevel() const { return channel_->SmoothedOutputLevel(); }
std::pair<int32_t, int32_t> ChannelProxy::OutputRmsLevel() { return channel_->TakeOutputRmsLevels(); }
double ChannelProxy::OutputEnergyTotal() const { return channel_->output_level().TotalEnergy(); }
double ChannelProxy::OutputDurationTotal() const {
  return channel_->output_level().TotalDuration();
}
int ChannelProxy::ReceiveDelayEstimate() const { return channel_->ReceiveDelayEstimateMs(); }

// Spreads one bitrate to three places: the encoder if there is one, the limiter for
// retransmissions, and the channel's own record in kbps. The lambda captures by reference, so it
// is valid only during this call.
void ChannelProxy::ApplyTargetBitrate(int bitrate_bps, int64_t probing_interval_ms) {
  channel_->acm()->ModifyEncoder([&](std::unique_ptr<AudioEncoder>* encoder) {
    if (*encoder)
      (*encoder)->OnUplinkBandwidthAndProbe(bitrate_bps, std::optional<int64_t>(probing_interval_ms));
  });
  // The limiter takes an unsigned rate. Without the floor at zero, -1 would turn into 4294967295
  // and in effect lift the limit.
  channel_->retransmission_rate_limiter()->SetMaxRate(static_cast<uint32_t>(std::max(bitrate_bps, 0)));
  // Integer division drops the remainder, so 32500 bps is recorded as 32 kbps and anything from 0
  // to 999 as 0.
  channel_->SetTargetBitrateKbps(bitrate_bps / 1000);
}

void ChannelProxy::InstallReceiveCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  channel_->InstallReceiveCodecs(codecs);
}

void ChannelProxy::AttachAudioSink(ChannelAudioSink* sink) { channel_->SetAudioSink(sink); }
void ChannelProxy::MuteInput(bool mute) { channel_->SetInputMute(mute); }
void ChannelProxy::AttachTransport(Transport* transport) { channel_->SetTransport(transport); }
void ChannelProxy::SetEncodedPayloadSink(EncodedPayloadSink* sink) {
  channel_->SetEncodedPayloadSink(sink);
}

bool ChannelProxy::OnRtcpPacket(const uint8_t* data, size_t length) {
  return channel_->ReceivedRtcpPacket(data, length) == 0;
}

void ChannelProxy::SetFrameObserver(ChannelFrameObserver* observer) {
  channel_->SetFrameObserver(observer);
}

int ChannelProxy::GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame) {
  zorva::commons::ScopedTraceEvent trace(
      kProxyPlayoutTraceCategory,
      "int webrtc::voe::ChannelProxy::GetAudioFrameWithInfo(int, AudioFrame*)");
  return channel_->GetAudioFrameWithInfo(sample_rate_hz, frame);
}

// Prefers the rate of the received stream and falls back to the playout rate when the coding
// module reports zero or a negative value. With 16000 received the result is 16000; with -1 it is
// whatever PlayoutFrequency returns.
int ChannelProxy::PlayoutSampleRate() const {
  const int receive = channel_->acm()->ReceiveFrequency();
  return receive > 0 ? receive : channel_->acm()->PlayoutFrequency();
}

void ChannelProxy::ProcessAndEncodeAudio(std::unique_ptr<AudioFrame> frame) {
  zorva::commons::ScopedTraceEvent trace(
      kProxyTraceCategory,
      "void webrtc::voe::ChannelProxy::ProcessAndEncodeAudio(std::unique_ptr<AudioFrame>)");
  channel_->ProcessAndEncodeAudio(std::move(frame));
}

void ChannelProxy::SendEncodedFrame(std::string payload, int payload_type, bool speech,
                                    int64_t capture_time_ms, uint32_t rtp_timestamp,
                                    size_t samples_per_packet, size_t channels) {
  channel_->SendEncodedFrame(std::move(payload), payload_type, speech, capture_time_ms,
                             rtp_timestamp, samples_per_packet, channels);
}

void ChannelProxy::ApplyPacketOverhead(int overhead_bps) { channel_->OnPacketOverhead(overhead_bps); }

// Hands over a raw pointer to a channel owned by the other proxy. Call UnlinkSendChannel before
// that proxy goes away.
void ChannelProxy::LinkSendChannel(const ChannelProxy& send) {
  channel_->SetAssociatedSendChannel(send.channel());
}

void ChannelProxy::UnlinkSendChannel() { channel_->SetAssociatedSendChannel(nullptr); }

ModuleRtpRtcpImpl* ChannelProxy::RtpRtcpModule() const { return channel_->rtp_rtcp(); }

void ChannelProxy::SetSecondMinimumDelay(int delay_ms) {
  // The lock covers both the store and the recalculation, so another delay setter cannot change
  // the fields between them. The first and second minimums have separate fields, and setting one
  // leaves the other in place.
  rtc::CritScope lock(&channel_->delay_settings_lock());
  channel_->second_min_delay_ms = delay_ms;
  channel_->ApplyMinimumDelays(false);
}

int ChannelProxy::SetMaximumTargetDelay(int delay_ms) {
  return channel_->SetMaximumTargetDelay(delay_ms);
}

void ChannelProxy::SetJitterBufferSwitch(uint8_t value) { channel_->acm()->SetJitterBufferSwitch(value); }

int ChannelProxy::SetStablePlayout(uint8_t value) {
  return channel_->acm()->SetStablePlayout(value);
}

void ChannelProxy::SetFirstMinimumDelay(int delay_ms) {
  rtc::CritScope lock(&channel_->delay_settings_lock());
  channel_->first_min_delay_ms = delay_ms;
  channel_->ApplyMinimumDelays(true);
}

void ChannelProxy::SetMaximumDelay(int delay_ms) {
  rtc::CritScope lock(&channel_->delay_settings_lock());
  channel_->max_delay_ms = delay_ms;
  // The request is recorded before this range check. A value of 12000 or -1 therefore ends up in
  // max_delay_ms but is not forwarded as a target, while 0 and 10000 are both in range.
  if (delay_ms > kMaxDelayMs || delay_ms < 0) return;
  channel_->SetMaximumTargetDelay(delay_ms);
}

void ChannelProxy::SetEndToEndDelay(int64_t max_delay_ms, int smoothing_rate,
                                    bool start_from_zero, int reserve_ms, bool stable_playout) {
  channel_->SetEndToEndDelay(max_delay_ms, smoothing_rate, start_from_zero, reserve_ms,
                             stable_playout);
  channel_->acm()->SetStablePlayout(stable_playout ? 1 : 0);
  // Zero or more sets an end-to-end limit, and the work is done. A negative value continues, so
  // that the stored minimum delays are applied again and the maximum target is set to 0. The lock
  // is taken only for this part; the calls above run without it.
  if (max_delay_ms >= 0) return;
  rtc::CritScope lock(&channel_->delay_settings_lock());
  channel_->ApplyMinimumDelays(false);
  channel_->SetMaximumTargetDelay(0);
}

uint32_t ChannelProxy::PlayoutRtpTimestamp() const {
  const uint32_t ts = channel_->PlayoutRtpTimestamp();
  // Zero is treated as no valid timestamp, but it is still returned, so callers have to test for
  // it themselves.
  if (ts == 0) RTC_LOG(Warning, "Invalid timestamp.");
  return ts;
}

void ChannelProxy::ApplyMinimumPlayoutDelay(int delay_ms) {
  // Out-of-range requests are pulled to the nearest limit instead of being refused: 12000 becomes
  // 10000 and -5 becomes 0. The method returns nothing, so a failure in the channel shows only in
  // the log.
  const int clamped = std::clamp(delay_ms, 0, kMaxDelayMs);
  if (channel_->SetMinimumPlayoutDelay(clamped, false, false) != 0)
    RTC_LOG(Error, "Error setting minimum playout delay.");
}

void ChannelProxy::MuteRemoteFromTimestamp(uint32_t timestamp) {
  if (channel_->acm()->MuteRemoteFromTimestamp(timestamp) != 0)
    RTC_LOG(Error, "Error setting timestamp.");
}

void ChannelProxy::UnmuteRemoteFromTimestamp(uint32_t timestamp) {
  if (channel_->acm()->UnmuteRemoteFromTimestamp(timestamp) != 0)
    RTC_LOG(Error, "Error setting timestamp.");
}

void ChannelProxy::AdjustAudioAcceleration(int percent) {
  // The percentage is held to 0..100, so 130 is applied as 100. AdjustAudioDeceleration follows
  // the same rule.
  if (channel_->SetAudioAcceleration(std::clamp(percent, 0, 100)) != 0)
    RTC_LOG(Error, "Error setting accleration percent.");
}

void ChannelProxy::AdjustAudioDeceleration(int percent) {
  if (channel_->SetAudioDeceleration(std::clamp(percent, 0, 100)) != 0)
    RTC_LOG(Error, "Error setting deceleration percent.");
}

bool ChannelProxy::ReadReceiveCodec(CodecSetting* codec) const {
  return channel_->acm()->ReceiveCodec(codec) == 0;
}

void ChannelProxy::OnTwccLossRate(float) {}

void ChannelProxy::OnRecoverableLossRate(float loss_rate) {
  // The loss rate is captured by value and passed on without a range check. With no encoder
  // installed the report is dropped, not saved for a later one.
  channel_->acm()->ModifyEncoder([loss_rate](std::unique_ptr<AudioEncoder>* encoder) {
    if (*encoder) (*encoder)->OnUplinkRecoverablePacketLossFraction(loss_rate);
  });
}

void ChannelProxy::SetPacketLossRate(int percent) { channel_->acm()->SetPacketLossRate(percent); }

std::vector<ChannelSource> ChannelProxy::RecentSources() const {
  return channel_->RecentSources();
}

int ChannelProxy::BeginSending() { return channel_->StartSend(); }
void ChannelProxy::EndSending() { channel_->StopSend(); }
int ChannelProxy::BeginPlayout() { return channel_->StartPlayout(); }
int ChannelProxy::EndPlayout() { return channel_->StopPlayout(); }

void ChannelProxy::SetFirstFrameCallback(std::function<void()> callback) {
  channel_->acm()->SetFirstFrameCallback(std::move(callback));
}

void ChannelProxy::SetMetadataCallback(ChannelMetadataCallback callback) {
  channel_->SetMetadataCallback(std::move(callback));
}

int64_t ChannelProxy::PlayoutNtpTime() const { return channel_->PlayoutNtpTimeMs(nullptr); }

int64_t ChannelProxy::PlayoutNtpTime(int64_t* playout_time_ms) const {
  return channel_->PlayoutNtpTimeMs(playout_time_ms);
}
int ChannelProxy::TargetBitrateKbps() const { return channel_->TargetBitrateKbps(); }

// Succeeds only when both halves of the mapping exist: a sender report tying NTP time to an RTP
// timestamp, and a received packet to place against it. If either is absent the result is empty,
// so a caller does not see a partly filled structure.
std::optional<ChannelSyncInfo> ChannelProxy::ReadSyncInfo() const {
  ChannelSyncInfo info;
  if (channel_->rtp_rtcp()->RemoteNTP(&info.sender_report_ntp_secs, &info.sender_report_ntp_frac,
                                      nullptr, nullptr, &info.sender_report_rtp_timestamp) != 0)
    return std::nullopt;
  const std::optional<uint32_t> last = channel_->LastReceivedRtpTimestamp(
      &info.latest_receive_time_ms, &info.latest_packet_ntp_ms);
  if (!last) return std::nullopt;
  info.latest_received_rtp_timestamp = *last;
  return info;
}

}  // namespace webrtc::voe
