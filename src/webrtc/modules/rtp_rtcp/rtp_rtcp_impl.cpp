/*
 * Joins an RTP sender, an RTCP sender and an RTCP receiver into one module and keeps their shared
 * settings, such as SSRC and timestamp offset, in step. A receive-only module has no rtp_sender_,
 * so calls that depend on it do nothing or return a neutral value. Process runs the periodic work:
 * bitrate, keepalive, RTT and reports. RTT flows from received reports to rtt_stats_, and its
 * average comes back through ProcessRtt to steer retransmission and NACK timing. The receiver
 * calls back into the module, which passes NACKs and report blocks to the RTP sender. rtt_lock_
 * guards the RTT, nack_lock_ the NACK and loss state.
 */
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_impl.h"

#include <algorithm>
#include <utility>

#include "commons/diag/trace_event.h"
#include "webrtc/call/rtt_stats.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

namespace {

constexpr int kRtpRtcpTraceCategory = 2;
// Used by SendOutgoingData when neither the module nor the RTCP receiver has an RTT to offer.
constexpr int64_t kRtpRtcpDefaultRetransmissionTimeMs = 125;
// The wait between full NACK lists while the RTT is still 0, meaning unknown.
constexpr int64_t kRtpRtcpStartNackWaitMs = 100;
// The two methods RequestKeyFrame can act on; it answers -1 for other values.
constexpr int kRtpRtcpKeyFrameRequestPli = 0;
constexpr int kRtpRtcpKeyFrameRequestFir = 1;
constexpr uint8_t kRtpRtcpStringFeedbackKind = 8;
constexpr uint8_t kRtpRtcpStringFeedbackKind4 = 4;

RtcpSender::Config RtpRtcpSenderConfig(const ModuleRtpRtcpImpl::Configuration& c) {
  RtcpSender::Config config;
  config.audio = c.audio;
  config.clock = c.clock;
  config.receive_statistics = c.receive_statistics;
  config.packet_type_counter_observer = c.rtcp_packet_type_counter_observer;
  config.event_log = c.event_log;
  config.outgoing_transport = c.outgoing_transport;
  config.stream_id = c.rtcp_stream_id;
  config.ntp_offset_ms = c.rtcp_ntp_offset_ms;
  return config;
}

RtcpReceiver::Observers RtpRtcpReceiverObservers(const ModuleRtpRtcpImpl::Configuration& c) {
  RtcpReceiver::Observers observers;
  observers.packet_type_counter = c.rtcp_packet_type_counter_observer;
  observers.bandwidth = c.bandwidth_callback;
  observers.intra_frame = c.intra_frame_callback;
  observers.transport_feedback = c.transport_feedback_callback;
  return observers;
}

}  // namespace

// The receiver is given `this` as its owner, which is how received NACKs, report blocks and
// bounding sets reach the handlers near the end of the file.
ModuleRtpRtcpImpl::ModuleRtpRtcpImpl(const Configuration& configuration)
    : clock_(configuration.clock),
      audio_(configuration.audio),
      keepalive_config_(configuration.keepalive_config),
      rtt_stats_(configuration.rtt_stats),
      rtcp_sender_(RtpRtcpSenderConfig(configuration)),
      rtcp_receiver_(configuration.clock, configuration.receiver_only,
                     RtpRtcpReceiverObservers(configuration), this) {
  // The timers start at the present, so the first bitrate, RTT and periodic RTCP steps each wait a
  // full interval instead of running on the first Process.
  const int64_t now_ms = clock_->TimeInMilliseconds();
  last_bitrate_process_time_ = now_ms;
  last_rtt_process_time_ = now_ms;
  last_periodic_rtcp_time_ = now_ms;
  next_process_time_ = now_ms + kProcessIntervalMs;
  // The only place rtp_sender_ is created; for a receive-only module it stays null, and every
  // later use has to check for that.
  if (!configuration.receiver_only) {
    RTPSender::Config config;
    config.audio = configuration.audio;
    config.clock = configuration.clock;
    config.transport = configuration.outgoing_transport;
    config.paced_sender = configuration.paced_sender;
    config.transport_sequence_number_allocator = configuration.transport_sequence_number_allocator;
    config.transport_feedback_observer = configuration.send_transport_feedback_observer;
    config.bitrate_observer = configuration.send_bitrate_observer;
    config.frame_count_observer = configuration.send_frame_count_observer;
    config.send_side_delay_observer = configuration.send_side_delay_observer;
    config.send_packet_observer = configuration.send_packet_observer;
    config.retransmission_rate_limiter = configuration.retransmission_rate_limiter;
    config.overhead_observer = configuration.overhead_observer;
    config.populate_network2_timestamp = configuration.populate_network2_timestamp;
    config.stream_tag = configuration.stream_tag;
    rtp_sender_ = std::make_unique<RTPSender>(config);
    // Both senders need the same offset, because a sender report relates wall-clock time to the
    // RTP timestamps of the stream's own packets.
    rtcp_sender_.SetTimestampOffset(rtp_sender_->TimestampOffset());
    // An interval of -1 turns keepalives off; otherwise the first one is considered a full
    // interval from now.
    if (keepalive_config_.timeout_interval_ms != -1) {
      next_keepalive_time_ = now_ms + keepalive_config_.timeout_interval_ms;
    }
  }
  // Comes after the RTP sender is created, so that the default limit reaches both senders.
  SetMaxRtpPacketSize(kDefaultMaxRtpPacketSize);
}

ModuleRtpRtcpImpl::~ModuleRtpRtcpImpl() {
  // No step may run while the parts go.
  StopProcess();
}

// ---- ProcessModule -----------------------------------------------------------------

int64_t ModuleRtpRtcpImpl::TimeUntilNextProcess() {
  zorva::commons::ScopedTraceEvent trace(
      kRtpRtcpTraceCategory, "int64_t webrtc::ModuleRtpRtcpImpl::TimeUntilNextProcess()");
  // A fixed wait; Process itself checks which of its steps are due.
  return kProcessIntervalMs;
}

// Runs whichever steps are due, each against its own timestamp. The RTT part has a fixed order:
// new measurements go into rtt_stats_ first, then ProcessRtt reads the average back and moves
// last_rtt_process_time_.
void ModuleRtpRtcpImpl::Process() {
  zorva::commons::ScopedTraceEvent trace(kRtpRtcpTraceCategory,
                                         "void webrtc::ModuleRtpRtcpImpl::Process()");
  const int64_t now = clock_->TimeInMilliseconds();
  next_process_time_ = now + kProcessIntervalMs;

  if (rtp_sender_) {
    if (now >= last_bitrate_process_time_ + kBitrateProcessIntervalMs) {
      rtp_sender_->ProcessBitrate();
      last_bitrate_process_time_ = now;
      next_process_time_ = std::min(next_process_time_, now + kBitrateProcessIntervalMs);
    }
    const int64_t interval = keepalive_config_.timeout_interval_ms;
    // The test for a positive interval also covers the -1 that turns keepalives off.
    if (interval > 0 && now >= next_keepalive_time_) {
      const int64_t last_send_time_ms = rtp_sender_->LastTimestampTimeMs();
      if (now >= last_send_time_ms + interval) {
        rtp_sender_->SendKeepAlivePacket(static_cast<int8_t>(keepalive_config_.payload_type));
        next_keepalive_time_ = now + interval;
      } else {
        // Media was sent recently enough, so the deadline moves to one interval after it. With an
        // interval of 5000, a last time of 12000 and now at 15000, the next check falls at 17000.
        next_keepalive_time_ = last_send_time_ms + interval;
      }
      next_process_time_ = std::min(next_process_time_, next_keepalive_time_);
    }
  }

  // Decided once here, before ProcessRtt moves the timestamp, so all the RTT steps below agree
  // within one pass.
  bool process_rtt = now >= last_rtt_process_time_ + kRttProcessIntervalMs;
  if (rtcp_sender_.Sending()) {
    // Requires a report block newer than the last RTT step, so an old measurement is not fed to
    // rtt_stats_ again every interval.
    if (rtcp_receiver_.LastReceivedReportBlockMs() > last_rtt_process_time_ && process_rtt) {
      std::vector<RtcpReportBlockData> blocks;
      rtcp_receiver_.StatisticsReceived(&blocks);
      // Several receivers may report on the stream, and the slowest one counts: RTTs of 40 and 90
      // ms give 90.
      int64_t max_rtt_ms = 0;
      for (const RtcpReportBlockData& block : blocks) {
        int64_t rtt = 0;
        rtcp_receiver_.RTT(block.sender_ssrc, &rtt, nullptr, nullptr, nullptr);
        max_rtt_ms = std::max(max_rtt_ms, rtt);
      }
      // 0 means that no block gave an RTT, and it is not passed on as a measurement.
      if (rtt_stats_ && max_rtt_ms != 0) rtt_stats_->OnRttUpdate(max_rtt_ms);
    }
    const int64_t interval =
        audio_ ? rtcp_sender_.AudioReportIntervalMs() : rtcp_sender_.VideoReportIntervalMs();
    // Both timeouts are only logged. The second, for reports that arrive without a rising sequence
    // number, is looked at only when the first has not fired.
    if (rtcp_receiver_.RtcpRrTimeout(interval)) {
      RTC_LOG(Warning, "Process", ": ", "Timeout: No RTCP RR received.");
    } else if (rtcp_receiver_.RtcpRrSequenceNumberTimeout(interval)) {
      RTC_LOG(Warning, "Process", ": ",
              "Timeout: No increase in RTCP RR extended highest sequence number.");
    }
  } else if (process_rtt && rtt_stats_) {
    // A module that is not sending takes its RTT from the RTCP extended reports instead of from
    // report blocks. The call clears the value as it reads it, so one measurement is not used
    // twice.
    int64_t rtt_ms = 0;
    if (rtcp_receiver_.GetAndResetXrRrRtt(&rtt_ms)) rtt_stats_->OnRttUpdate(rtt_ms);
  }
  // Must follow the checks above, which compare against the last_rtt_process_time_ that this call
  // overwrites.
  if (process_rtt) ProcessRtt(now);

  // The feedback state is gathered only when a report is really due.
  if (rtcp_sender_.TimeToSendRTCPReport()) rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpReport);

  // The timers are updated only while TMMBR is on, and a notification follows only when that
  // update returns true.
  if (rtcp_sender_.TMMBR() && rtcp_receiver_.UpdateTmmbrTimers())
    rtcp_receiver_.NotifyTmmbrUpdated();

  // Keeps its own time, as Process may be called more often than once per interval.
  if (now >= last_periodic_rtcp_time_ + kProcessIntervalMs) {
    rtcp_sender_.SendPtsReport();
    last_periodic_rtcp_time_ = now;
  }
}

// Takes the averaged RTT from rtt_stats_ and hands it to the module and the packet history. The
// timestamp moves even when there are no statistics, so the step keeps its pace.
void ModuleRtpRtcpImpl::ProcessRtt(int64_t now_ms) {
  last_rtt_process_time_ = now_ms;
  next_process_time_ = std::min(next_process_time_, now_ms + kRttProcessIntervalMs);
  if (!rtt_stats_) return;
  const int64_t rtt_ms = rtt_stats_->LastAverageRtt();
  // A negative average means there is none yet; the RTT held so far stays in force.
  if (rtt_ms < 0) return;
  {
    // The lock covers just the assignment and is released before the call into the RTP sender.
    rtc::CritScope lock(&rtt_lock_);
    rtt_ms_ = rtt_ms;
  }
  if (rtp_sender_) rtp_sender_->SetHistoryRtt(rtt_ms);
}

// ---- receiving RTCP -------------------------------------------------------------------

void ModuleRtpRtcpImpl::IncomingRtcpPacket(const uint8_t* data, size_t length) {
  if (length == 0) {
    RTC_LOG(Warning, "Incoming empty RTCP packet");
    return;
  }
  rtcp_receiver_.IncomingPacket(data, length);
}

// Both RTCP halves must name the same remote stream. The receiver's copy is also the key for the
// RTT fallback and for the incoming loss statistics.
void ModuleRtpRtcpImpl::SetRemoteSSRC(uint32_t ssrc) {
  rtcp_sender_.SetRemoteSSRC(ssrc);
  rtcp_receiver_.SetRemoteSSRC(ssrc);
}

// ---- sender configuration -----------------------------------------------------------------

bool ModuleRtpRtcpImpl::EnableRsFec(bool enable) {
  return rtp_sender_ ? rtp_sender_->EnableRsFec(enable) : false;
}

void ModuleRtpRtcpImpl::SetMaxRtpPacketSize(size_t size) {
  RTC_LOG(Info, "set max rtp size: ", size);
  // Set even without an RTP sender, since a receive-only module still sends RTCP. MaxRtpPacketSize
  // nevertheless returns 0 for such a module, because it asks the RTP sender.
  rtcp_sender_.SetMaxRtpPacketSize(size);
  if (rtp_sender_) rtp_sender_->SetMaxRtpPacketSize(size);
}

size_t ModuleRtpRtcpImpl::MaxRtpPacketSize() const {
  return rtp_sender_ ? rtp_sender_->MaxRtpPacketSize() : 0;
}

bool ModuleRtpRtcpImpl::SetPayloadTransformer(RtpPayloadTransformer* transformer) {
  return rtp_sender_ ? rtp_sender_->SetPayloadTransformer(transformer) : false;
}

void ModuleRtpRtcpImpl::SetRtpClockRate(int8_t payload_type, int rate_hz) {
  rtcp_sender_.SetRtpClockRate(payload_type, rate_hz);
}

bool ModuleRtpRtcpImpl::IsPayloadTypeRegistered(int8_t payload_type) {
  return rtp_sender_ && rtp_sender_->ValidatePayloadType(payload_type) == 0;
}

int32_t ModuleRtpRtcpImpl::RegisterSendPayload(std::string_view name, int8_t payload_type,
                                               uint32_t frequency, size_t channels, int rate) {
  // A receive-only module answers 0 here and registers nothing, so the result does not prove that
  // the payload type is known.
  if (!rtp_sender_) return 0;
  // A negative rate is raised to 0 before the cast; -1 would otherwise turn into 4294967295.
  return rtp_sender_->RegisterPayload(name, payload_type, frequency, channels,
                                      static_cast<uint32_t>(std::max(rate, 0)));
}

int32_t ModuleRtpRtcpImpl::DeRegisterSendPayload(int8_t payload_type) {
  return rtp_sender_ ? rtp_sender_->RemovePayload(payload_type) : 0;
}

int32_t ModuleRtpRtcpImpl::RegisterSendRtpHeaderExtension(HeaderExtensionType type, uint8_t id) {
  return rtp_sender_ ? rtp_sender_->RegisterExtension(type, id) : 0;
}

int32_t ModuleRtpRtcpImpl::DeregisterSendRtpHeaderExtension(HeaderExtensionType type) {
  return rtp_sender_ ? rtp_sender_->DeregisterExtension(type) : 0;
}

// One of the three extensions is enough. Each gives the far end or the sender the packet timing
// that bandwidth estimation works from.
bool ModuleRtpRtcpImpl::HasBweExtensions() const {
  return rtp_sender_ && (rtp_sender_->IsExtensionRegistered(kRtpExtensionTransportSequenceNumber) ||
                         rtp_sender_->IsExtensionRegistered(kRtpExtensionAbsoluteSendTime) ||
                         rtp_sender_->IsExtensionRegistered(kRtpExtensionTransmissionTimeOffset));
}

uint32_t ModuleRtpRtcpImpl::StartTimestamp() const {
  return rtp_sender_ ? rtp_sender_->TimestampOffset() : 0;
}

// The RTCP sender needs the new offset as well, or its reports would describe timestamps the
// stream does not use.
void ModuleRtpRtcpImpl::SetStartTimestamp(uint32_t timestamp) {
  rtcp_sender_.SetTimestampOffset(timestamp);
  if (rtp_sender_) rtp_sender_->SetTimestampOffset(timestamp);
}

uint16_t ModuleRtpRtcpImpl::SequenceNumber() const {
  return rtp_sender_ ? rtp_sender_->SequenceNumber() : 0;
}

void ModuleRtpRtcpImpl::SetSequenceNumber(uint16_t seq) {
  if (rtp_sender_) rtp_sender_->SetSequenceNumber(seq);
}

void ModuleRtpRtcpImpl::SetRtpState(const RtpState& state) {
  if (rtp_sender_) rtp_sender_->SetRtpState(state);
  // The restored state carries its own start timestamp, so the RTCP sender has to follow it just
  // as in SetStartTimestamp.
  rtcp_sender_.SetTimestampOffset(state.start_timestamp);
}

RtpState ModuleRtpRtcpImpl::GetRtpState() const {
  return rtp_sender_ ? rtp_sender_->GetRtpState() : RtpState();
}

// Read from the RTCP sender, so it also works for a receive-only module.
uint32_t ModuleRtpRtcpImpl::SSRC() const { return rtcp_sender_.SSRC(); }

// All three parts must change together: the senders stamp packets with this SSRC, and the receiver
// matches incoming reports and feedback against it. The receiver takes it twice, as a single value
// and as the sole member of a set.
void ModuleRtpRtcpImpl::SetSSRC(uint32_t ssrc) {
  if (rtp_sender_) rtp_sender_->SetSSRC(ssrc);
  rtcp_sender_.SetSSRC(ssrc);
  rtcp_receiver_.SetSsrcs(ssrc, {ssrc});
}

void ModuleRtpRtcpImpl::SetMid(std::string_view mid) {
  if (rtp_sender_) rtp_sender_->SetMid(mid);
}

void ModuleRtpRtcpImpl::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtcp_sender_.SetCsrcs(csrcs);
  if (rtp_sender_) rtp_sender_->SetCsrcs(csrcs);
}

// Returns 0 in every case: setting the current status again does nothing, and a failed RTCP send
// is only logged.
int32_t ModuleRtpRtcpImpl::SetSendingStatus(bool sending) {
  if (rtcp_sender_.Sending() == sending) return 0;
  if (rtcp_sender_.SetSendingStatus(GetFeedbackState(), sending) != 0) {
    RTC_LOG(Warning, "Failed to send RTCP BYE");
  }
  // On a start the receiver is given the SSRC that the RTP sender holds at this moment, so
  // feedback about the stream is matched to it.
  if (sending && rtp_sender_) {
    const uint32_t ssrc = rtp_sender_->SSRC();
    rtcp_receiver_.SetSsrcs(ssrc, {ssrc});
  }
  return 0;
}

bool ModuleRtpRtcpImpl::Sending() const { return rtcp_sender_.Sending(); }

void ModuleRtpRtcpImpl::SetSendingMediaStatus(bool sending) {
  if (rtp_sender_) rtp_sender_->SetSendingMediaStatus(sending);
}

bool ModuleRtpRtcpImpl::SendingMedia() const { return rtp_sender_ && rtp_sender_->SendingMedia(); }

void ModuleRtpRtcpImpl::SetAudioLevel(uint8_t level_dbov) {
  if (rtp_sender_) rtp_sender_->SetAudioLevel(level_dbov);
}

bool ModuleRtpRtcpImpl::SetAudioFecLevel(uint16_t level_word) {
  return rtp_sender_ ? rtp_sender_->SetAudioFecLevel(level_word) : false;
}

bool ModuleRtpRtcpImpl::SetFecPacketMark(uint8_t mark) {
  return rtp_sender_ ? rtp_sender_->SetFecPacketMark(mark) : false;
}

void ModuleRtpRtcpImpl::SetPacketTag(int32_t tag) {
  if (rtp_sender_) rtp_sender_->SetPacketTag(tag);
}

void ModuleRtpRtcpImpl::SetStorePacketsStatus(bool enable, uint16_t number_to_store) {
  if (!rtp_sender_) return;
  // Enabling selects kStore and not kStoreAndCull. In RtpPacketHistory this means that age alone
  // does not drop a packet while fewer than number_to_store are held.
  rtp_sender_->SetHistoryMode(enable ? RtpPacketHistory::kStore : RtpPacketHistory::kDisabled,
                              number_to_store);
}

bool ModuleRtpRtcpImpl::StorePackets() const {
  return rtp_sender_ && rtp_sender_->IsHistoryEnabled();
}

void ModuleRtpRtcpImpl::RegisterSendChannelRtpStatisticsCallback(
    StreamDataCountersCallback* callback) {
  if (rtp_sender_) rtp_sender_->RegisterRtpStatisticsCallback(callback);
}

// All four pointers are written without a check, so none of them may be null.
void ModuleRtpRtcpImpl::BitrateSent(uint32_t* total, uint32_t* video, uint32_t* fec,
                                    uint32_t* nack) {
  *total = rtp_sender_ ? rtp_sender_->BitrateSent() : 0;
  *video = 0xFFFFFFFFu;  // -1: no video in this system
  *fec = 0;
  *nack = rtp_sender_ ? rtp_sender_->NackOverheadRate() : 0;
}

// Either pointer may be null when the caller wants just one of the values. The byte count includes
// headers and padding, unlike the media bytes in GetFeedbackState.
int32_t ModuleRtpRtcpImpl::DataCountersRTP(size_t* bytes_sent, uint32_t* packets_sent) const {
  StreamDataCounters counters;
  GetSendStreamDataCounters(&counters);
  if (bytes_sent) {
    *bytes_sent = counters.transmitted.payload_bytes + counters.transmitted.header_bytes +
                  counters.transmitted.padding_bytes;
  }
  if (packets_sent) *packets_sent = counters.transmitted.packets;
  return 0;
}

void ModuleRtpRtcpImpl::GetSendStreamDataCounters(StreamDataCounters* counters) const {
  if (rtp_sender_) {
    rtp_sender_->GetDataCounters(counters);
  } else {
    *counters = StreamDataCounters();
  }
}

// ---- media -------------------------------------------------------------------------------

bool ModuleRtpRtcpImpl::SendOutgoingData(int frame_type, int8_t payload_type, uint32_t timestamp,
                                         CaptureFrameInfo capture_info, const uint8_t* payload,
                                         size_t size, uint32_t* transport_frame_id_out,
                                         const AudioFrameHandleInfo* frame_handle_info) {
  zorva::commons::ScopedTraceEvent trace(kRtpRtcpTraceCategory,
                                         "bool webrtc::ModuleRtpRtcpImpl::SendOutgoingData()");
  if (!rtp_sender_) return false;
  // The second word of the capture info is what this code takes as the capture time in
  // milliseconds.
  const int64_t capture_time_ms = capture_info.words[1];
  // Recorded before the report check below, so a report sent now already refers to this frame's
  // timestamp.
  rtcp_sender_.SetLastRtpTime(timestamp, capture_time_ms, payload_type);
  if (rtcp_sender_.TimeToSendRTCPReport(frame_type == kVideoFrameKey)) {
    rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpReport);
  }
  // The estimate is sought in three steps: the module's RTT, then the receiver's average for the
  // remote SSRC, then the 125 ms default. With a module RTT of 0 and a receiver average of 80, the
  // frame goes out with 80.
  int64_t expected_retransmission_time_ms = rtt_ms();
  if (expected_retransmission_time_ms == 0) {
    int64_t avg = 0;
    if (rtcp_receiver_.RTT(rtcp_receiver_.RemoteSSRC(), nullptr, &avg, nullptr, nullptr) == 0) {
      expected_retransmission_time_ms = avg;
    } else {
      expected_retransmission_time_ms = kRtpRtcpDefaultRetransmissionTimeMs;
    }
  }
  return rtp_sender_->SendOutgoingData(frame_type, payload_type, timestamp, capture_info, payload,
                                       size, transport_frame_id_out,
                                       expected_retransmission_time_ms, frame_handle_info);
}

bool ModuleRtpRtcpImpl::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                         int64_t /*capture_time_ms*/, bool retransmission,
                                         const PacedPacketInfo& pacing_info) {
  // The capture time argument is ignored and 0 is passed in its place.
  return rtp_sender_
             ? rtp_sender_->TimeToSendPacket(ssrc, sequence_number, 0, retransmission, pacing_info)
             : false;
}

size_t ModuleRtpRtcpImpl::TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) {
  return rtp_sender_ ? rtp_sender_->TimeToSendPadding(bytes, pacing_info) : 0;
}

// ---- RTCP ----------------------------------------------------------------------------------

RtcpMode ModuleRtpRtcpImpl::RTCP() const { return rtcp_sender_.Status(); }

void ModuleRtpRtcpImpl::SetRTCPStatus(RtcpMode mode) { rtcp_sender_.SetRTCPStatus(mode); }

int32_t ModuleRtpRtcpImpl::SetCNAME(const char* cname) { return rtcp_sender_.SetCNAME(cname); }

int32_t ModuleRtpRtcpImpl::RemoteCNAME(uint32_t remote_ssrc, char cname[256]) const {
  return rtcp_receiver_.CNAME(remote_ssrc, cname);
}

int32_t ModuleRtpRtcpImpl::AddMixedCNAME(uint32_t ssrc, const char* cname) {
  return rtcp_sender_.AddMixedCNAME(ssrc, cname);
}

int32_t ModuleRtpRtcpImpl::RemoveMixedCNAME(uint32_t ssrc) {
  return rtcp_sender_.RemoveMixedCNAME(ssrc);
}

// Fills a zero *rtt from the module's own value after asking the receiver. The return code stays
// the receiver's, so it can signal failure even though *rtt was filled in; the average, minimum
// and maximum get no such fallback.
int32_t ModuleRtpRtcpImpl::RTT(uint32_t remote_ssrc, int64_t* rtt, int64_t* avg_rtt,
                               int64_t* min_rtt, int64_t* max_rtt) const {
  const int32_t ret = rtcp_receiver_.RTT(remote_ssrc, rtt, avg_rtt, min_rtt, max_rtt);
  if (rtt && *rtt == 0) *rtt = rtt_ms();
  return ret;
}

// Every send starts from a fresh feedback state, so reports carry the counters of this moment.
int32_t ModuleRtpRtcpImpl::SendRTCP(uint32_t packet_type) {
  return rtcp_sender_.SendRTCP(GetFeedbackState(), packet_type);
}

int32_t ModuleRtpRtcpImpl::SendCompoundRTCP(const std::set<uint32_t>& packet_types) {
  return rtcp_sender_.SendCompoundRTCP(GetFeedbackState(), packet_types);
}

int32_t ModuleRtpRtcpImpl::SetRTCPApplicationSpecificData(uint8_t sub_type, uint32_t name,
                                                          const uint8_t* data, uint16_t length) {
  return rtcp_sender_.SetApplicationSpecificData(sub_type, name, data, length);
}

void ModuleRtpRtcpImpl::SetRTCPVoIPMetrics(const rtcp::RTCPVoIPMetric& voip_metric) {
  rtcp_sender_.SetRtcpVoipMetrics(voip_metric);
}

int32_t ModuleRtpRtcpImpl::RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                                     uint32_t* rtcp_arrival_secs, uint32_t* rtcp_arrival_frac,
                                     uint32_t* rtcp_timestamp) const {
  return rtcp_receiver_.NTP(received_ntp_secs, received_ntp_frac, rtcp_arrival_secs,
                            rtcp_arrival_frac, rtcp_timestamp)
             ? 0
             : -1;
}

void ModuleRtpRtcpImpl::RemoteRtcpReportBlocks(std::vector<RtcpReportBlockData>* blocks) const {
  // Cleared first, so the caller gets just the current blocks and not a mix with earlier ones.
  blocks->clear();
  rtcp_receiver_.StatisticsReceived(blocks);
}

void ModuleRtpRtcpImpl::RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) {
  rtcp_receiver_.RegisterRtcpStatisticsCallback(callback);
}

RtcpStatisticsCallback* ModuleRtpRtcpImpl::GetRtcpStatisticsCallback() {
  return rtcp_receiver_.GetRtcpStatisticsCallback();
}

// The two halves are switched together: one sends the receiver reference time, the other handles
// the reply. RtcpXrRrtrStatus reads the sender's side.
void ModuleRtpRtcpImpl::SetRtcpXrRrtrStatus(bool enable) {
  rtcp_receiver_.SetRtcpXrRrtrStatus(enable);
  rtcp_sender_.SetRtcpXrRrtrStatus(enable);
}

bool ModuleRtpRtcpImpl::RtcpXrRrtrStatus() const {
  return rtcp_sender_.RtcpXrReceiverReferenceTime();
}

void ModuleRtpRtcpImpl::SetTMMBRStatus(bool enable) { rtcp_sender_.SetTMMBRStatus(enable); }

bool ModuleRtpRtcpImpl::TMMBR() const { return rtcp_sender_.TMMBR(); }

// Any value is accepted here; an unknown one shows up only when RequestKeyFrame returns -1.
int32_t ModuleRtpRtcpImpl::SetKeyFrameRequestMethod(int method) {
  rtc::CritScope lock(&nack_lock_);
  key_frame_req_method_ = method;
  return 0;
}

int32_t ModuleRtpRtcpImpl::RequestKeyFrame() {
  int method;
  {
    // The method is copied under the lock, so that nack_lock_ is not held while RTCP is being
    // sent.
    rtc::CritScope lock(&nack_lock_);
    method = key_frame_req_method_;
  }
  if (method == kRtpRtcpKeyFrameRequestPli) return SendRTCP(kRtcpPli);
  if (method == kRtpRtcpKeyFrameRequestFir) return SendRTCP(kRtcpFir);
  return -1;
}

int32_t ModuleRtpRtcpImpl::SendStringFeedback(uint16_t value, const std::string& text) {
  rtcp_sender_.SendStringFeedback(value, kRtpRtcpStringFeedbackKind, text);
  return 0;
}

int32_t ModuleRtpRtcpImpl::SendStringFeedbackKind4(uint16_t value, const std::string& text) {
  rtcp_sender_.SendStringFeedback(value, kRtpRtcpStringFeedbackKind4, text);
  return 0;
}

// The result can still be 0 when the receiver has no average either, so callers must treat 0 as
// unknown.
int64_t ModuleRtpRtcpImpl::RttOrReceiverAverage() const {
  int64_t rtt = rtt_ms();
  if (rtt == 0) rtcp_receiver_.RTT(rtcp_receiver_.RemoteSSRC(), nullptr, &rtt, nullptr, nullptr);
  return rtt;
}

// Tells whether the whole NACK list may be repeated, which gives a resent packet one and a half
// RTTs plus 5 ms to arrive. An RTT of 100 ms gives a wait of 155 ms, and an unknown one 100 ms.
bool ModuleRtpRtcpImpl::TimeToSendFullNackList(int64_t now_ms) const {
  // Fetched before nack_lock_ is taken, so that rtt_lock_ is not acquired inside it.
  int64_t rtt = RttOrReceiverAverage();
  const int64_t wait_time = rtt == 0 ? kRtpRtcpStartNackWaitMs : 5 + (rtt * 3) / 2;
  rtc::CritScope lock(&nack_lock_);
  const int64_t last = rtt_stats_ ? nack_last_time_sent_full_ms_
                                  : static_cast<int64_t>(nack_last_time_sent_full_prev_);
  return now_ms - last > wait_time;
}

// Sends the full list when enough time has passed, and otherwise just the part after the number
// sent last. For 5, 6, 7, 8 with 6 sent last, that is 7 and 8.
int32_t ModuleRtpRtcpImpl::SendNACK(const uint16_t* nack_list, uint16_t size) {
  if (size == 0) return 0;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const bool full = TimeToSendFullNackList(now_ms);
  size_t start = 0;
  size_t count;
  {
    rtc::CritScope lock(&nack_lock_);
    // Losses are recorded before it is decided whether anything is sent, so a call that returns
    // early still counts them.
    for (uint16_t i = 0; i < size; ++i) receive_loss_stats_.AddLostPacket(nack_list[i]);
    if (full) {
      nack_last_time_sent_full_ms_ = now_ms;
      nack_last_time_sent_full_prev_ = static_cast<uint32_t>(now_ms);
    } else {
      // The end of the list has been requested already, so there is nothing new. This check also
      // keeps start below size in the search that follows.
      if (nack_last_seq_number_sent_ == nack_list[size - 1]) return 0;
      // If the last number sent is not in the list, start stays 0 and the list goes out from its
      // beginning.
      for (uint16_t i = 0; i < size; ++i) {
        if (nack_list[i] == nack_last_seq_number_sent_) {
          start = i + 1;
          break;
        }
      }
    }
    // A list over the limit is cut. The number remembered is the last one really sent, so the next
    // partial call carries on from there and not from the end of the list.
    count = std::min<size_t>(size - start, kMaxNackListSize);
    nack_last_seq_number_sent_ = nack_list[start + count - 1];
  }
  // Sent after nack_lock_ is released, with the pointer moved to the first number still to be
  // requested.
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpNack, static_cast<int32_t>(count),
                               nack_list + start);
}

// Sends the list as given, without the repeat timing, the size limit or the loss statistics that
// SendNACK applies.
void ModuleRtpRtcpImpl::SendNack(const std::vector<uint16_t>& sequence_numbers) {
  rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpNack,
                        static_cast<int32_t>(sequence_numbers.size()), sequence_numbers.data());
}

void ModuleRtpRtcpImpl::GetPacketLossStats(bool outgoing, uint32_t ssrc,
                                           uint32_t* multiple_loss_events,
                                           uint32_t* multiple_loss_packets,
                                           uint32_t* single_losses) {
  // SendNACK and HandleNack add to these statistics under the same lock, so the three counts read
  // below belong together.
  rtc::CritScope lock(&nack_lock_);
  const PacketLossStats* stats = nullptr;
  if (outgoing && ssrc == SSRC()) stats = &send_loss_stats_;
  if (!outgoing && ssrc == rtcp_receiver_.RemoteSSRC()) stats = &receive_loss_stats_;
  // With an SSRC that does not match the chosen direction, the outputs are left as the caller set
  // them.
  if (!stats) return;
  *multiple_loss_events = static_cast<uint32_t>(stats->GetMultipleLossEventCount());
  *multiple_loss_packets = static_cast<uint32_t>(stats->GetMultipleLossPacketCount());
  *single_losses = static_cast<uint32_t>(stats->GetSingleLossCount());
}

// 0 stands for unknown, and the callers here then fall back on the receiver's figures.
int64_t ModuleRtpRtcpImpl::rtt_ms() const {
  rtc::CritScope lock(&rtt_lock_);
  return rtt_ms_;
}

// ---- RTCP feedback view ------------------------------------------------------------------------

bool ModuleRtpRtcpImpl::SendFeedbackPacket(const rtcp::TransportFeedback& packet) {
  return rtcp_sender_.SendFeedbackPacket(packet);
}

void ModuleRtpRtcpImpl::SetRemb(int64_t bitrate_bps, std::vector<uint32_t> ssrcs) {
  rtcp_sender_.SetRemb(bitrate_bps, ssrcs);
}

void ModuleRtpRtcpImpl::UnsetRemb() { rtcp_sender_.UnsetRemb(); }

// ---- RtcpReceiverOwner --------------------------------------------------------------------------

void ModuleRtpRtcpImpl::SetTmmbnSet(const std::vector<rtcp::TmmbItem>& bounding_set) {
  // The set worked out on the receiving side goes to the RTCP sender, which answers the remote
  // side with it.
  rtcp_sender_.SetTmmbn(bounding_set);
}

void ModuleRtpRtcpImpl::RequestSenderReport() { SendRTCP(kRtcpSr); }

void ModuleRtpRtcpImpl::HandleNack(const std::vector<uint16_t>& sequence_numbers) {
  {
    // Losses the far end reports count as outgoing ones, even if no packet can be resent.
    rtc::CritScope lock(&nack_lock_);
    for (const uint16_t seq : sequence_numbers) send_loss_stats_.AddLostPacket(seq);
  }
  // Without an enabled history there is nothing to resend from.
  if (!rtp_sender_ || !rtp_sender_->IsHistoryEnabled() || sequence_numbers.empty()) return;
  // The RTT may be 0 here when neither source has one.
  rtp_sender_->HandleNack(sequence_numbers, RttOrReceiverAverage());
}

void ModuleRtpRtcpImpl::HandleReportBlocks(const std::vector<RtcpReportBlockData>& report_blocks) {
  if (rtp_sender_) rtp_sender_->OnReceivedRtcpReportBlocks(report_blocks);
}

std::vector<rtcp::TmmbItem> ModuleRtpRtcpImpl::BoundingSet(bool* tmmbr_owner) {
  return rtcp_receiver_.BoundingSet(tmmbr_owner);
}

// ---- feedback state
// -------------------------------------------------------------------------------

RtcpSender::FeedbackState ModuleRtpRtcpImpl::GetFeedbackState() {
  // Collects what the RTCP sender needs for one send. Without an RTP sender the sending counters
  // keep their defaults, while the receiving part is still filled in.
  RtcpSender::FeedbackState state;
  if (rtp_sender_) {
    StreamDataCounters counters;
    rtp_sender_->GetDataCounters(&counters);
    state.packets_sent = counters.transmitted.packets;
    // Payload bytes only, because the octet count in a sender report leaves out headers and
    // padding.
    state.media_bytes_sent = counters.transmitted.payload_bytes;
    state.send_bitrate = rtp_sender_->BitrateSent();
  }
  uint32_t received_secs = 0, received_frac = 0;
  if (rtcp_receiver_.NTP(&received_secs, &received_frac, &state.last_rr_ntp_secs,
                         &state.last_rr_ntp_frac, nullptr)) {
    // Joins the low half of the seconds to the high half of the fraction, the middle 32 bits of
    // the NTP time that a report block echoes back. Seconds 0x12345678 and fraction 0x9ABCDEF0
    // give 0x56789ABC.
    state.remote_sr = ((received_secs & 0x0000FFFF) << 16) | ((received_frac & 0xFFFF0000) >> 16);
  }
  state.last_xr_rtis = rtcp_receiver_.ConsumeReceivedXrReferenceTimeInfo();
  state.module = this;
  return state;
}

}  // namespace webrtc
