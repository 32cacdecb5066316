// Decides when the RTP/RTCP module sends RTCP and what each compound packet
// holds, builds it, cuts it into transport-sized chunks and hands them to
// the transport; also sends stand-alone feedback packets and, once a
// second when asked, a presentation-time report inside an APP packet.
//
// Threads: any. One sender lock guards all state; builders run under it;
// the transport is called after it is released.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_SENDER_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_SENDER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/report_block.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_records.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmb_item.h"
#include "webrtc/modules/rtp_rtcp/rtcp_statistics.h"
#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/random.h"

namespace webrtc {

class Clock;
class ReceiveStatistics;
class RtcEventLog;
class Transport;

namespace rtcp {
class RtcpPacket;
class TransportFeedback;
}  // namespace rtcp

enum class RtcpMode { kOff = 0, kCompound = 1, kReducedSize = 2 };

// Where the TMMBR builder reads the remote side's bounding set (the RTP/RTCP
// module, through its RTCP receiver).
class RtcpBoundingSetSource {
 public:
  virtual ~RtcpBoundingSetSource() = default;
  virtual std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner) = 0;
};

class RtcpSender {
 public:
  // What the module knows about its sending and the remote reports, passed
  // with every send.
  struct FeedbackState {
    uint32_t packets_sent = 0;
    uint64_t media_bytes_sent = 0;
    uint32_t send_bitrate = 0;  // bps
    // Our NTP time when the last remote sender report arrived (0: none).
    uint32_t last_rr_ntp_secs = 0;
    uint32_t last_rr_ntp_frac = 0;
    // Compact NTP of that sender report.
    uint32_t remote_sr = 0;
    std::vector<rtcp::ReceiveTimeInfo> last_xr_rtis;
    // Null: no TMMBR.
    RtcpBoundingSetSource* module = nullptr;
  };

  struct Config {
    bool audio = true;
    Clock* clock = nullptr;                          // required
    ReceiveStatistics* receive_statistics = nullptr;  // null: no report blocks
    RtcpPacketTypeCounterObserver* packet_type_counter_observer = nullptr;
    RtcEventLog* event_log = nullptr;
    Transport* outgoing_transport = nullptr;  // required
    int32_t video_report_interval_ms = 1000;
    int32_t audio_report_interval_ms = 5000;
    uint32_t stream_id = 0;  // written into pts reports
    bool sdes_enabled = false;
    int32_t ntp_offset_ms = 0;  // added to the pts source's NTP time
  };

  // Report blocks per report.
  static constexpr size_t kMaxReportBlocks = 31;
  static constexpr size_t kMaxMixedCnames = 30;
  static constexpr size_t kCnameLimit = 256;  // CNAMEs are shorter
  static constexpr size_t kDefaultMaxPacketSize = 1472;
  // The largest chunk the packet builders can write.
  static constexpr size_t kMaxPacketSize = 1500;

  // Every pointer in `config` is not owned and outlives the sender.
  explicit RtcpSender(const Config& config);
  RtcpSender(const RtcpSender&) = delete;
  RtcpSender& operator=(const RtcpSender&) = delete;

  // One packet type (a bit of RtcpPacketType), with the NACK list for
  // kRtcpNack. 0 on success, -1 on failure.
  int32_t SendRTCP(const FeedbackState& feedback_state, uint32_t packet_type, int32_t nack_size = 0,
                   const uint16_t* nack_list = nullptr);
  // 0 when sent (or nothing due before the first media), -1 when the mode
  // is off, a builder refused, a report is due before the first media while
  // sending in compound mode, or no byte reached the transport.
  int32_t SendCompoundRTCP(const FeedbackState& feedback_state, const std::set<uint32_t>& packet_types,
                           int32_t nack_size = 0, const uint16_t* nack_list = nullptr);
  bool TimeToSendRTCPReport(bool send_keyframe_before_rtp = false) const;

  // Stopping sends one BYE (its result is returned); else 0.
  int32_t SetSendingStatus(const FeedbackState& feedback_state, bool sending);
  bool Sending() const;

  // Reports `bitrate_bps` for the first SSRC in every compound packet until
  // UnsetRemb, starting with an immediate one. Nothing for an empty list; a
  // negative bitrate is a fatal error.
  void SetRemb(int64_t bitrate_bps, const std::vector<uint32_t>& ssrcs);
  void UnsetRemb();

  // The next compound packet carries one APP packet with this data. -1 when
  // `length` is not a multiple of 4.
  int32_t SetApplicationSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data, uint16_t length);

  void SetLastRtpTime(uint32_t rtp_timestamp, int64_t capture_time_ms, int8_t payload_type);
  void SetRtpClockRate(int8_t payload_type, int rtp_clock_rate_hz);
  void SetTimestampOffset(uint32_t timestamp_offset);
  void SetSSRC(uint32_t ssrc);
  uint32_t SSRC() const;
  void SetRemoteSSRC(uint32_t ssrc);
  // Clamped to kMaxPacketSize.
  void SetMaxRtpPacketSize(size_t max_packet_size);
  size_t MaxPacketSizeForTest() const;
  void SetCsrcs(const std::vector<uint32_t>& csrcs);
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set);
  int32_t VideoReportIntervalMs() const { return video_report_interval_ms_; }
  int32_t AudioReportIntervalMs() const { return audio_report_interval_ms_; }

  void SetRTCPStatus(RtcpMode mode);
  RtcpMode Status() const;
  // -1 for null or kCnameLimit bytes or more; else 0.
  int32_t SetCNAME(const char* cname);
  std::string CNAMEForTest() const {
    rtc::CritScope lock(&lock_);
    return cname_;
  }
  // -1 when kMaxMixedCnames are stored or for null or kCnameLimit bytes or
  // more; else 0.
  int32_t AddMixedCNAME(uint32_t ssrc, const char* cname);
  // 0 when one was erased, else -1.
  int32_t RemoveMixedCNAME(uint32_t ssrc);
  void SetTMMBRStatus(bool enable);
  bool TMMBR() const;
  void SetTargetTmmbrBitrate(uint32_t bitrate_bps, uint16_t packet_overhead);
  void SetRtcpXrRrtrStatus(bool enable);
  bool RtcpXrReceiverReferenceTime() const;
  void SetRtcpVoipMetrics(const rtcp::RTCPVoIPMetric& voip_metric);

  // Sends `packet` alone; only when its media SSRC is the remote SSRC and
  // the mode is not off. True when built and sent without a failure.
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet);
  bool SendStringFeedback(uint16_t value, uint8_t kind, const std::string& text);
  // Queues a presentation-time report for the next compound packet; nothing
  // without a pts source or before the first media.
  void SendPtsReport();

  RtcpPacketTypeCounter PacketTypeCounterForTest() const;
  int64_t NextTimeToSendForTest() const;

 private:
  class RtcpContext;
  using Builder = std::unique_ptr<rtcp::RtcpPacket> (RtcpSender::*)(const RtcpContext&);

  void SetFlag(uint32_t type, bool is_volatile);
  bool ConsumeFlag(uint32_t type, bool forced = false);
  bool IsFlagPresent(uint32_t type) const;
  bool AllVolatileFlagsConsumed() const;
  void PrepareReport(const FeedbackState& feedback_state);
  std::vector<rtcp::ReportBlock> CreateReportBlocks(const FeedbackState& feedback_state);
  uint32_t RtpTimestampOfNow() const;
  int32_t SetApplicationSpecificDataLocked(uint8_t sub_type, uint32_t name, const uint8_t* data, uint16_t length);
  bool BuildAndSend(const rtcp::RtcpPacket& packet);

  std::unique_ptr<rtcp::RtcpPacket> BuildSR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildRR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildSDES(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildPLI(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildFIR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildREMB(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildTMMBR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildTMMBN(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildAPP(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildExtendedReports(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildBYE(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildNACK(const RtcpContext& ctx);

  // Fixed after construction.
  const bool audio_;
  Clock* const clock_;
  ReceiveStatistics* const receive_statistics_;
  RtcpPacketTypeCounterObserver* const packet_type_counter_observer_;
  RtcEventLog* const event_log_;
  Transport* const transport_;
  const int32_t video_report_interval_ms_;
  const int32_t audio_report_interval_ms_;
  const uint32_t stream_id_;
  const bool sdes_enabled_;
  uint32_t ntp_offset_secs_ = 0;
  uint32_t ntp_offset_ms_ = 0;
  bool ntp_offset_positive_ = false;
  const std::map<uint32_t, Builder> builders_;

  mutable rtc::CriticalSection lock_;
  // Guarded by lock_.
  Random random_;
  RtcpMode method_ = RtcpMode::kOff;
  bool sending_ = false;
  int64_t next_time_to_send_rtcp_ = 0;
  uint32_t timestamp_offset_ = 0;
  uint32_t last_rtp_timestamp_ = 0;
  int64_t last_frame_capture_time_ms_ = -1;
  int64_t first_rtp_time_set_ms_ = 0;
  int8_t last_payload_type_ = -1;
  std::map<int8_t, int32_t> rtp_clock_rates_khz_;
  uint32_t ssrc_ = 0;
  uint32_t remote_ssrc_ = 0;
  std::string cname_;
  std::map<uint32_t, std::string> csrc_cnames_;
  std::vector<uint32_t> csrcs_;
  uint8_t sequence_number_fir_ = 0;
  std::map<uint32_t, int64_t> ssrc_bitrates_;
  uint32_t tmmbr_send_bps_ = 0;
  uint16_t packet_oh_send_ = 0;
  std::vector<rtcp::TmmbItem> tmmbn_to_send_;
  size_t max_packet_size_ = kDefaultMaxPacketSize;
  uint8_t app_sub_type_ = 0;
  uint32_t app_name_ = 0;
  std::vector<uint8_t> app_data_;
  bool xr_send_receiver_reference_time_enabled_ = false;
  std::optional<rtcp::RTCPVoIPMetric> xr_voip_metric_;
  RtcpPacketTypeCounter packet_type_counter_;
  RtcpNackStats nack_stats_;
  std::map<uint32_t, bool> report_flags_;  // type -> volatile
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_SENDER_H
