#include "webrtc/modules/rtp_rtcp/rtcp_sender.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "webrtc/modules/rtp_rtcp/receive_statistics.h"
#include "webrtc/modules/rtp_rtcp/rtc_event_records.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/app.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/bye.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/fir.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/pli.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"
#include "webrtc/modules/rtp_rtcp/tmmbr_help.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/event_log.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {
namespace {

// Audio reports come at most this far apart while the stream starts.
constexpr int64_t kRtcpStartupWindowMs = 2000;
constexpr int64_t kRtcpStartupMaxDelayMs = 500;
// Video's report budget: 360 kbit of RTCP ms per kbit/s of media (5 % of
// the send bitrate for an average compound packet).
constexpr int64_t kVideoIntervalScale = 360000;
constexpr int64_t kKeyframeLeadMs = 100;

uint32_t rtcpSendCompactNtp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// Owns the packets of one compound send and hands its chunks to the
// transport.
class RtcpPacketContainer : public rtcp::CompoundPacket {
 public:
  RtcpPacketContainer(Transport* transport, RtcEventLog* event_log)
      : transport_(transport), event_log_(event_log) {}

  void AppendOwned(std::unique_ptr<rtcp::RtcpPacket> packet) {
    Append(packet.get());
    owned_.push_back(std::move(packet));
  }

  // The bytes the transport took.
  size_t SendPackets(size_t max_payload_length) {
    size_t bytes_sent = 0;
    Build(max_payload_length, [&](const uint8_t* data, size_t length) {
      if (!transport_->SendRtcp(data, length)) return;
      bytes_sent += length;
      if (event_log_) event_log_->Log(std::make_unique<RtcEventRtcpPacketOutgoing>(data, length));
    });
    return bytes_sent;
  }

 private:
  Transport* const transport_;
  RtcEventLog* const event_log_;
  std::vector<std::unique_ptr<rtcp::RtcpPacket>> owned_;
};

}  // namespace

class RtcpSender::RtcpContext {
 public:
  RtcpContext(const FeedbackState& feedback_state, int32_t nack_size, const uint16_t* nack_list, uint64_t now_ntp)
      : feedback_state(feedback_state), nack_size(nack_size), nack_list(nack_list), now_ntp(now_ntp) {}
  const FeedbackState& feedback_state;
  const int32_t nack_size;
  const uint16_t* const nack_list;
  const uint64_t now_ntp;
};

RtcpSender::RtcpSender(const Config& config)
    : audio_(config.audio),
      clock_(config.clock),
      receive_statistics_(config.receive_statistics),
      packet_type_counter_observer_(config.packet_type_counter_observer),
      event_log_(config.event_log),
      transport_(config.outgoing_transport),
      video_report_interval_ms_(config.video_report_interval_ms),
      audio_report_interval_ms_(config.audio_report_interval_ms),
      stream_id_(config.stream_id),
      sdes_enabled_(config.sdes_enabled),
      builders_{{kRtcpSr, &RtcpSender::BuildSR},
                {kRtcpRr, &RtcpSender::BuildRR},
                {kRtcpSdes, &RtcpSender::BuildSDES},
                {kRtcpPli, &RtcpSender::BuildPLI},
                {kRtcpFir, &RtcpSender::BuildFIR},
                {kRtcpRemb, &RtcpSender::BuildREMB},
                {kRtcpBye, &RtcpSender::BuildBYE},
                {kRtcpApp, &RtcpSender::BuildAPP},
                {kRtcpTmmbr, &RtcpSender::BuildTMMBR},
                {kRtcpTmmbn, &RtcpSender::BuildTMMBN},
                {kRtcpNack, &RtcpSender::BuildNACK},
                {kRtcpAnyExtendedReports, &RtcpSender::BuildExtendedReports}},
      random_(static_cast<uint64_t>(config.clock->TimeInMicroseconds())) {
  if (config.ntp_offset_ms != 0) {
    const int64_t magnitude = std::llabs(static_cast<int64_t>(config.ntp_offset_ms));
    ntp_offset_secs_ = static_cast<uint32_t>(magnitude / 1000);
    ntp_offset_ms_ = static_cast<uint32_t>(magnitude % 1000);
    ntp_offset_positive_ = config.ntp_offset_ms > 0;
    RTC_LOG(Info, "[pts debug] set ntp rtcp offset as:", ntp_offset_secs_, ":", ntp_offset_ms_);
  }
}

void RtcpSender::SetFlag(uint32_t type, bool is_volatile) {
  if (type & kRtcpAnyExtendedReports) type = kRtcpAnyExtendedReports;
  report_flags_.emplace(type, is_volatile);
}

bool RtcpSender::ConsumeFlag(uint32_t type, bool forced) {
  auto it = report_flags_.find(type);
  if (it == report_flags_.end()) return false;
  if (it->second || forced) report_flags_.erase(it);
  return true;
}

bool RtcpSender::IsFlagPresent(uint32_t type) const { return report_flags_.count(type) != 0; }

bool RtcpSender::AllVolatileFlagsConsumed() const {
  for (const auto& [type, is_volatile] : report_flags_) {
    if (is_volatile) return false;
  }
  return true;
}

int32_t RtcpSender::SendRTCP(const FeedbackState& feedback_state, uint32_t packet_type, int32_t nack_size,
                             const uint16_t* nack_list) {
  return SendCompoundRTCP(feedback_state, {packet_type}, nack_size, nack_list);
}

int32_t RtcpSender::SendCompoundRTCP(const FeedbackState& feedback_state, const std::set<uint32_t>& packet_types,
                                     int32_t nack_size, const uint16_t* nack_list) {
  RtcpPacketContainer container(transport_, event_log_);
  size_t max_packet_size = 0;
  {
    rtc::CritScope lock(&lock_);
    if (method_ == RtcpMode::kOff) {
      RTC_LOG(Warning, "Can't send rtcp if it is disabled.");
      return -1;
    }
    for (uint32_t type : packet_types) SetFlag(type, true);

    if (last_frame_capture_time_ms_ < 0) {
      // No media yet: a sender report has nothing to say.
      bool consumed = ConsumeFlag(kRtcpSr);
      if (sending_) consumed = ConsumeFlag(kRtcpReport) || consumed;
      if (consumed && AllVolatileFlagsConsumed()) return 0;
      if (sending_ && method_ == RtcpMode::kCompound) return -1;
    }

    if (packet_type_counter_.first_packet_time_ms == -1) {
      packet_type_counter_.first_packet_time_ms = clock_->TimeInMilliseconds();
    }
    const RtcpContext context(feedback_state, nack_size, nack_list, clock_->CurrentNtpTime());
    PrepareReport(feedback_state);

    std::unique_ptr<rtcp::RtcpPacket> bye;
    for (auto it = report_flags_.begin(); it != report_flags_.end();) {
      const uint32_t type = it->first;
      const bool is_volatile = it->second;
      it = is_volatile ? report_flags_.erase(it) : std::next(it);
      auto builder = builders_.find(type);
      if (builder == builders_.end()) continue;
      std::unique_ptr<rtcp::RtcpPacket> packet = (this->*(builder->second))(context);
      if (!packet) return -1;
      if (type == kRtcpBye) {
        bye = std::move(packet);
      } else {
        container.AppendOwned(std::move(packet));
      }
    }
    if (bye) container.AppendOwned(std::move(bye));

    if (packet_type_counter_observer_) {
      packet_type_counter_observer_->RtcpPacketTypesCounterUpdated(remote_ssrc_, packet_type_counter_);
    }
    max_packet_size = max_packet_size_;
  }
  return container.SendPackets(max_packet_size) == 0 ? -1 : 0;
}

void RtcpSender::PrepareReport(const FeedbackState& feedback_state) {
  bool generate_report = false;
  if (IsFlagPresent(kRtcpSr) || IsFlagPresent(kRtcpRr)) {
    // Asked for explicitly.
    generate_report = true;
  } else {
    const bool report_asked = ConsumeFlag(kRtcpReport);
    if ((report_asked && method_ == RtcpMode::kReducedSize) || method_ == RtcpMode::kCompound) {
      generate_report = true;
      SetFlag(sending_ ? kRtcpSr : kRtcpRr, true);
    }
  }
  if (sdes_enabled_ && (IsFlagPresent(kRtcpSr) || (IsFlagPresent(kRtcpRr) && !cname_.empty()))) {
    SetFlag(kRtcpSdes, true);
  }
  if (!generate_report) return;

  if ((!sending_ && xr_send_receiver_reference_time_enabled_) || !feedback_state.last_xr_rtis.empty()) {
    SetFlag(kRtcpAnyExtendedReports, true);
  }
  int64_t interval_ms = audio_report_interval_ms_;
  if (!audio_) {
    if (sending_ && feedback_state.send_bitrate >= 1000) {
      interval_ms = kVideoIntervalScale / (feedback_state.send_bitrate / 1000);
    }
    interval_ms = std::min<int64_t>(interval_ms, video_report_interval_ms_);
  }
  int64_t delay_ms = random_.Rand(static_cast<int32_t>(interval_ms / 2), static_cast<int32_t>(interval_ms * 3 / 2));
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (audio_ && first_rtp_time_set_ms_ != 0 && now_ms - first_rtp_time_set_ms_ < kRtcpStartupWindowMs &&
      delay_ms >= kRtcpStartupMaxDelayMs) {
    delay_ms = kRtcpStartupMaxDelayMs;
  }
  next_time_to_send_rtcp_ = now_ms + delay_ms;
}

bool RtcpSender::TimeToSendRTCPReport(bool send_keyframe_before_rtp) const {
  rtc::CritScope lock(&lock_);
  if (method_ == RtcpMode::kOff) return false;
  int64_t now_ms = clock_->TimeInMilliseconds();
  if (!audio_ && send_keyframe_before_rtp) now_ms += kKeyframeLeadMs;
  if (now_ms >= next_time_to_send_rtcp_) return true;
  // The millisecond clock wrapped.
  return now_ms < 0xFFFF && next_time_to_send_rtcp_ > 0xFFFF0000LL;
}

std::vector<rtcp::ReportBlock> RtcpSender::CreateReportBlocks(const FeedbackState& feedback_state) {
  if (!receive_statistics_) return {};
  std::vector<rtcp::ReportBlock> blocks = receive_statistics_->RtcpReportBlocks(kMaxReportBlocks);
  if (!blocks.empty() && (feedback_state.last_rr_ntp_secs != 0 || feedback_state.last_rr_ntp_frac != 0)) {
    const uint32_t now_compact = rtcpSendCompactNtp(clock_->CurrentNtpTime());
    const uint32_t receive_compact =
        ((feedback_state.last_rr_ntp_secs & 0xFFFF) << 16) | (feedback_state.last_rr_ntp_frac >> 16);
    for (rtcp::ReportBlock& block : blocks) {
      block.SetLastSr(feedback_state.remote_sr);
      block.SetDelayLastSr(now_compact - receive_compact);
    }
  }
  return blocks;
}

uint32_t RtcpSender::RtpTimestampOfNow() const {
  int32_t rate_khz = audio_ ? 8 : 90;
  auto it = rtp_clock_rates_khz_.find(last_payload_type_);
  if (it != rtp_clock_rates_khz_.end() && it->second > 0) rate_khz = it->second;
  const int64_t elapsed_ms = clock_->TimeInMilliseconds() - last_frame_capture_time_ms_;
  return timestamp_offset_ + last_rtp_timestamp_ +
         static_cast<uint32_t>(static_cast<uint64_t>(rate_khz) * static_cast<uint64_t>(elapsed_ms));
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildSR(const RtcpContext& ctx) {
  auto report = std::make_unique<rtcp::SenderReport>();
  report->SetSenderSsrc(ssrc_);
  report->SetNtp(ctx.now_ntp);
  report->SetRtpTimestamp(RtpTimestampOfNow());
  report->SetPacketCount(ctx.feedback_state.packets_sent);
  report->SetOctetCount(static_cast<uint32_t>(ctx.feedback_state.media_bytes_sent));
  report->SetReportBlocks(CreateReportBlocks(ctx.feedback_state));
  return report;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildRR(const RtcpContext& ctx) {
  auto report = std::make_unique<rtcp::ReceiverReport>();
  report->SetSenderSsrc(ssrc_);
  report->SetReportBlocks(CreateReportBlocks(ctx.feedback_state));
  return report;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildSDES(const RtcpContext&) {
  RTC_CHECK(cname_.size() < kCnameLimit, "length_cname < 256");
  auto sdes = std::make_unique<rtcp::Sdes>();
  sdes->AddCName(ssrc_, cname_);
  for (const auto& [ssrc, cname] : csrc_cnames_) {
    RTC_CHECK(sdes->AddCName(ssrc, cname), "sdes->AddCName(it.first, it.second)");
  }
  return sdes;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildPLI(const RtcpContext&) {
  auto pli = std::make_unique<rtcp::Pli>();
  pli->SetSenderSsrc(ssrc_);
  pli->SetMediaSsrc(remote_ssrc_);
  ++packet_type_counter_.pli_packets;
  return pli;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildFIR(const RtcpContext&) {
  ++sequence_number_fir_;
  auto fir = std::make_unique<rtcp::Fir>();
  fir->SetSenderSsrc(ssrc_);
  fir->AddRequestTo(remote_ssrc_, sequence_number_fir_);
  ++packet_type_counter_.fir_packets;
  return fir;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildREMB(const RtcpContext&) {
  auto report = std::make_unique<rtcp::SsrcBitrateReport>();
  report->SetSenderSsrc(ssrc_);
  for (const auto& [ssrc, bitrate] : ssrc_bitrates_) report->SetBitrate(ssrc, static_cast<uint64_t>(bitrate));
  ssrc_bitrates_.clear();
  return report;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildTMMBR(const RtcpContext& ctx) {
  if (ctx.feedback_state.module == nullptr) return nullptr;
  bool tmmbr_owner = false;
  std::vector<rtcp::TmmbItem> candidates = ctx.feedback_state.module->BoundingSet(&tmmbr_owner);
  for (const rtcp::TmmbItem& item : candidates) {
    // Our request is already in the remote bounding set.
    if (item.bitrate_bps() == tmmbr_send_bps_ && item.packet_overhead() == packet_oh_send_) return nullptr;
  }
  if (!tmmbr_owner) {
    candidates.emplace_back(ssrc_, tmmbr_send_bps_, packet_oh_send_);
    const std::vector<rtcp::TmmbItem> bounding = BoundingSetOf(candidates);
    if (!ContainsSsrc(bounding, ssrc_)) return nullptr;  // another request is tighter
  }
  if (tmmbr_send_bps_ == 0) return nullptr;
  auto tmmbr = std::make_unique<rtcp::Tmmbr>();
  tmmbr->SetSenderSsrc(ssrc_);
  tmmbr->AddTmmbr(rtcp::TmmbItem(remote_ssrc_, tmmbr_send_bps_, packet_oh_send_));
  return tmmbr;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildTMMBN(const RtcpContext&) {
  auto tmmbn = std::make_unique<rtcp::Tmmbn>();
  tmmbn->SetSenderSsrc(ssrc_);
  for (const rtcp::TmmbItem& item : tmmbn_to_send_) {
    if (item.bitrate_bps() > 0) tmmbn->AddTmmbr(item);
  }
  return tmmbn;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildAPP(const RtcpContext&) {
  auto app = std::make_unique<rtcp::App>();
  app->SetSubType(app_sub_type_);
  app->SetSsrc(ssrc_);
  app->SetName(app_name_);
  app->SetData(app_data_.data(), app_data_.size());
  return app;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildNACK(const RtcpContext& ctx) {
  auto nack = std::make_unique<rtcp::Nack>();
  nack->SetSenderSsrc(ssrc_);
  nack->SetMediaSsrc(remote_ssrc_);
  const size_t count = ctx.nack_list && ctx.nack_size > 0 ? static_cast<size_t>(ctx.nack_size) : 0;
  nack->SetPacketIds(ctx.nack_list, count);
  for (size_t i = 0; i < count; ++i) nack_stats_.ReportRequest(ctx.nack_list[i]);
  ++packet_type_counter_.nack_packets;
  packet_type_counter_.nack_requests = nack_stats_.requests();
  packet_type_counter_.unique_nack_requests = nack_stats_.unique_requests();
  return nack;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildBYE(const RtcpContext&) {
  auto bye = std::make_unique<rtcp::Bye>();
  bye->SetSenderSsrc(ssrc_);
  bye->SetCsrcs(csrcs_);
  return bye;
}

std::unique_ptr<rtcp::RtcpPacket> RtcpSender::BuildExtendedReports(const RtcpContext& ctx) {
  auto xr = std::make_unique<rtcp::ExtendedReports>();
  xr->SetSenderSsrc(ssrc_);
  if (!sending_ && xr_send_receiver_reference_time_enabled_) {
    rtcp::Rrtr rrtr;
    rrtr.SetNtp(ctx.now_ntp);
    xr->SetRrtr(rrtr);
  }
  for (const rtcp::ReceiveTimeInfo& info : ctx.feedback_state.last_xr_rtis) xr->AddDlrrItem(info);
  if (xr_voip_metric_) {
    rtcp::VoipMetric voip;
    voip.SetMediaSsrc(remote_ssrc_);
    voip.SetVoipMetric(*xr_voip_metric_);
    xr->SetVoipMetric(voip);
    xr_voip_metric_.reset();
  }
  return xr;
}

int32_t RtcpSender::SetSendingStatus(const FeedbackState& feedback_state, bool sending) {
  bool send_bye = false;
  {
    rtc::CritScope lock(&lock_);
    send_bye = method_ != RtcpMode::kOff && sending_ && !sending;
    sending_ = sending;
  }
  return send_bye ? SendRTCP(feedback_state, kRtcpBye) : 0;
}

bool RtcpSender::Sending() const {
  rtc::CritScope lock(&lock_);
  return sending_;
}

void RtcpSender::SetRemb(int64_t bitrate_bps, const std::vector<uint32_t>& ssrcs) {
  RTC_CHECK(bitrate_bps >= 0, "bitrate_bps >= 0");
  if (ssrcs.empty()) return;
  rtc::CritScope lock(&lock_);
  ssrc_bitrates_[ssrcs.front()] = bitrate_bps;
  SetFlag(kRtcpRemb, false);
  next_time_to_send_rtcp_ = clock_->TimeInMilliseconds();
}

void RtcpSender::UnsetRemb() {
  rtc::CritScope lock(&lock_);
  ConsumeFlag(kRtcpRemb, true);
}

int32_t RtcpSender::SetApplicationSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                               uint16_t length) {
  rtc::CritScope lock(&lock_);
  return SetApplicationSpecificDataLocked(sub_type, name, data, length);
}

int32_t RtcpSender::SetApplicationSpecificDataLocked(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                                     uint16_t length) {
  // The APP packet holds whole 32-bit words and a five-bit sub type.
  if (length % 4 != 0 || sub_type > 31 || (length > 0 && data == nullptr)) {
    RTC_LOG(Error, "Failed to SetApplicationSpecificData.");
    return -1;
  }
  SetFlag(kRtcpApp, true);
  app_sub_type_ = sub_type;
  app_name_ = name;
  app_data_.assign(data, data + length);
  return 0;
}

void RtcpSender::SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_time_ms, int8_t payload_type) {
  rtc::CritScope lock(&lock_);
  last_payload_type_ = payload_type;
  last_rtp_timestamp_ = rtp_timestamp;
  last_frame_capture_time_ms_ = capture_time_ms < 0 ? clock_->TimeInMilliseconds() : capture_time_ms;
  if (first_rtp_time_set_ms_ == 0) first_rtp_time_set_ms_ = clock_->TimeInMilliseconds();
}

void RtcpSender::SetRtpClockRate(int8_t payload_type, int rtp_clock_rate_hz) {
  rtc::CritScope lock(&lock_);
  rtp_clock_rates_khz_[payload_type] = rtp_clock_rate_hz / 1000;
}

void RtcpSender::SetTimestampOffset(uint32_t timestamp_offset) {
  rtc::CritScope lock(&lock_);
  timestamp_offset_ = timestamp_offset;
}

void RtcpSender::SetSSRC(uint32_t ssrc) {
  rtc::CritScope lock(&lock_);
  // A new SSRC announces itself soon.
  if (ssrc_ != 0) next_time_to_send_rtcp_ = clock_->TimeInMilliseconds() + 100;
  ssrc_ = ssrc;
}

uint32_t RtcpSender::SSRC() const {
  rtc::CritScope lock(&lock_);
  return ssrc_;
}

void RtcpSender::SetRemoteSSRC(uint32_t ssrc) {
  rtc::CritScope lock(&lock_);
  remote_ssrc_ = ssrc;
}

void RtcpSender::SetMaxRtpPacketSize(size_t max_packet_size) {
  rtc::CritScope lock(&lock_);
  max_packet_size_ = std::min(max_packet_size, kMaxPacketSize);
}

size_t RtcpSender::MaxPacketSizeForTest() const {
  rtc::CritScope lock(&lock_);
  return max_packet_size_;
}

void RtcpSender::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtc::CritScope lock(&lock_);
  csrcs_ = csrcs;
}

void RtcpSender::SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) {
  rtc::CritScope lock(&lock_);
  tmmbn_to_send_ = std::move(bounding_set);
  SetFlag(kRtcpTmmbn, true);
}

void RtcpSender::SetRTCPStatus(RtcpMode mode) {
  rtc::CritScope lock(&lock_);
  if (method_ == RtcpMode::kOff && mode != RtcpMode::kOff) {
    next_time_to_send_rtcp_ =
        clock_->TimeInMilliseconds() + (audio_ ? audio_report_interval_ms_ : video_report_interval_ms_) / 2;
  }
  method_ = mode;
}

RtcpMode RtcpSender::Status() const {
  rtc::CritScope lock(&lock_);
  return method_;
}

int32_t RtcpSender::SetCNAME(const char* cname) {
  if (!cname) return -1;
  const size_t length = std::strlen(cname);
  if (length >= kCnameLimit) return -1;
  rtc::CritScope lock(&lock_);
  cname_.assign(cname, length);
  return 0;
}

int32_t RtcpSender::AddMixedCNAME(uint32_t ssrc, const char* cname) {
  if (!cname || std::strlen(cname) >= kCnameLimit) return -1;
  rtc::CritScope lock(&lock_);
  if (csrc_cnames_.size() >= kMaxMixedCnames) return -1;
  csrc_cnames_[ssrc] = cname;
  return 0;
}

int32_t RtcpSender::RemoveMixedCNAME(uint32_t ssrc) {
  rtc::CritScope lock(&lock_);
  return csrc_cnames_.erase(ssrc) != 0 ? 0 : -1;
}

void RtcpSender::SetTMMBRStatus(bool enable) {
  rtc::CritScope lock(&lock_);
  if (enable) {
    SetFlag(kRtcpTmmbr, false);
  } else {
    ConsumeFlag(kRtcpTmmbr, true);
  }
}

bool RtcpSender::TMMBR() const {
  rtc::CritScope lock(&lock_);
  return IsFlagPresent(kRtcpTmmbr);
}

void RtcpSender::SetTargetTmmbrBitrate(uint32_t bitrate_bps, uint16_t packet_overhead) {
  rtc::CritScope lock(&lock_);
  tmmbr_send_bps_ = bitrate_bps;
  packet_oh_send_ = packet_overhead;
}

void RtcpSender::SetRtcpXrRrtrStatus(bool enable) {
  rtc::CritScope lock(&lock_);
  xr_send_receiver_reference_time_enabled_ = enable;
}

bool RtcpSender::RtcpXrReceiverReferenceTime() const {
  rtc::CritScope lock(&lock_);
  return xr_send_receiver_reference_time_enabled_;
}

void RtcpSender::SetRtcpVoipMetrics(const rtcp::RTCPVoIPMetric& voip_metric) {
  rtc::CritScope lock(&lock_);
  xr_voip_metric_ = voip_metric;
  SetFlag(kRtcpAnyExtendedReports, true);
}

bool RtcpSender::BuildAndSend(const rtcp::RtcpPacket& packet) {
  size_t max_packet_size = 0;
  {
    rtc::CritScope lock(&lock_);
    max_packet_size = max_packet_size_;
  }
  bool send_failure = false;
  const bool built = packet.Build(max_packet_size, [&](const uint8_t* data, size_t length) {
    if (!transport_->SendRtcp(data, length)) send_failure = true;
  });
  return built && !send_failure;
}

bool RtcpSender::SendFeedbackPacket(const rtcp::TransportFeedback& packet) {
  {
    rtc::CritScope lock(&lock_);
    if (packet.media_ssrc() != remote_ssrc_ || method_ == RtcpMode::kOff) return false;
  }
  if (!BuildAndSend(packet)) return false;
  rtc::CritScope lock(&lock_);
  ++packet_type_counter_.transport_feedback_packets;
  return true;
}

bool RtcpSender::SendStringFeedback(uint16_t value, uint8_t kind, const std::string& text) {
  rtcp::StringFeedback feedback;
  {
    rtc::CritScope lock(&lock_);
    if (method_ == RtcpMode::kOff) return false;
    feedback.SetMediaSsrc(remote_ssrc_);
  }
  feedback.SetValue(value);
  feedback.SetKind(kind);
  feedback.SetText(text);
  return BuildAndSend(feedback);
}

void RtcpSender::SendPtsReport() {
  const uint64_t source_ntp = clock_->CurrentSourceNtpTime();
  if (source_ntp == 0) return;
  rtc::CritScope lock(&lock_);
  if (last_frame_capture_time_ms_ <= 0) return;
  rtcp::PtsReport report;
  report.stream_id = stream_id_;
  report.rtp_timestamp = RtpTimestampOfNow();
  double offset = static_cast<double>(ntp_offset_secs_) * 4294967296.0 + ntp_offset_ms_ * 4294967.296;
  if (!ntp_offset_positive_) offset = -offset;
  const double presentation = static_cast<double>(source_ntp) + offset;
  // An offset that moves the time outside the NTP range has no uint64 form.
  if (!(presentation >= 0.0 && presentation < 18446744073709551616.0)) return;
  report.presentation_time = static_cast<uint64_t>(presentation);
  std::vector<uint8_t> bytes;
  report.Write(&bytes);
  SetApplicationSpecificDataLocked(rtcp::PtsReport::kAppSubType, rtcp::PtsReport::kAppName, bytes.data(),
                                   static_cast<uint16_t>(bytes.size()));
}

RtcpPacketTypeCounter RtcpSender::PacketTypeCounterForTest() const {
  rtc::CritScope lock(&lock_);
  return packet_type_counter_;
}

int64_t RtcpSender::NextTimeToSendForTest() const {
  rtc::CritScope lock(&lock_);
  return next_time_to_send_rtcp_;
}

}  // namespace webrtc
