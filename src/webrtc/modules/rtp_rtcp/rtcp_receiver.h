// Parses the compound RTCP packets one RTP/RTCP module receives, keeps what
// the module needs of the remote side (its last sender report, report
// blocks about our streams with round-trip times, XR reference times, TMMBR
// state, CNAMEs, FIR history, packet counters), and after each packet tells
// the owner and the observers.
//
// Threads: any. The receiver lock guards all state; the feedback lock
// guards the statistics callback. Observers and the owner are called with
// neither held, the statistics callback under the feedback lock only.
//
// Everything keyed by a remote SSRC is bounded at kMaxRemoteSsrcs entries
// and forgets a sender silent for kSilentSsrcTimeoutMs: a full table makes
// room for a new sender by dropping the entry updated least recently, so
// that senders a peer made up (or a long call's churn of SSRCs) never lock
// out one that reports now.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_RECEIVER_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_RECEIVER_H

#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/report_block.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_records.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmb_item.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtcp_statistics.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class Clock;

namespace rtcp {
class RtcpCommonHeader;
}

// A received report block as stored and passed on.
using RtcpReportBlockData = RTCPReportBlock;

struct ReportBlockWithRtt {
  RtcpReportBlockData report_block;
  int64_t last_rtt_ms = 0;
  int64_t min_rtt_ms = 0;
  int64_t max_rtt_ms = 0;
  int64_t sum_rtt_ms = 0;
  uint32_t num_rtts = 0;
  int64_t last_updated_ms = 0;  // when its sender last reported it
};

// What one compound packet carried, handed to the callbacks.
struct RtcpPacketInformation {
  uint32_t packet_type_flags = 0;  // RtcpPacketType bits
  uint32_t remote_ssrc = 0;        // sender of the last SR or RR
  std::vector<uint16_t> nack_sequence_numbers;
  std::vector<RtcpReportBlockData> report_blocks;
  int64_t rtt_ms = 0;  // 0: none
  uint32_t receiver_estimated_max_bitrate_bps = 0;
  std::unique_ptr<rtcp::TransportFeedback> transport_feedback;
  std::vector<uint8_t> app_data;
  uint8_t app_sub_type = 0;
};

// The module that owns the receiver. Called with no receiver lock held.
class RtcpReceiverOwner {
 public:
  virtual ~RtcpReceiverOwner() = default;
  virtual void SetTmmbnSet(const std::vector<rtcp::TmmbItem>& bounding_set) = 0;
  virtual void RequestSenderReport() = 0;
  virtual void HandleNack(const std::vector<uint16_t>& sequence_numbers) = 0;
  virtual void HandleReportBlocks(const std::vector<RtcpReportBlockData>& report_blocks) = 0;
};

class RtcpBandwidthObserver {
 public:
  virtual ~RtcpBandwidthObserver() = default;
  virtual void OnReceivedEstimatedBitrate(uint32_t bitrate_bps) = 0;
  virtual void OnReceivedRtcpReceiverReport(const std::vector<RtcpReportBlockData>& report_blocks, int64_t rtt_ms,
                                            int64_t now_ms) = 0;
};

class RtcpIntraFrameObserver {
 public:
  virtual ~RtcpIntraFrameObserver() = default;
  virtual void OnReceivedIntraFrameRequest(uint32_t local_ssrc) = 0;
};

// The send-side congestion control's entry for transport-wide feedback.
class TransportFeedbackObserver {
 public:
  virtual ~TransportFeedbackObserver() = default;
  virtual void OnTransportFeedback(const rtcp::TransportFeedback& feedback) = 0;
};

// Told the sender's presentation time of one of its RTP timestamps.
class RtcpPtsObserver {
 public:
  virtual ~RtcpPtsObserver() = default;
  virtual void OnRemotePts(uint32_t stream_id, uint64_t pts_ntp_time, uint32_t rtp_timestamp) = 0;
};

class RtcpReceiver {
 public:
  static constexpr size_t kMaxRemoteSsrcs = 200;
  static constexpr size_t kMaxStoredRrtrs = 200;
  static constexpr size_t kMaxXrInfosPerConsume = 50;
  static constexpr int64_t kTmmbrTimeoutMs = 25000;
  static constexpr int64_t kSkippedBlocksWarningIntervalMs = 10000;
  static constexpr int64_t kMinFirIntervalMs = 16;
  // Six audio report intervals, and longer than a TMMBR request lives, so
  // that the TMMBR timers still see their requests time out.
  static constexpr int64_t kSilentSsrcTimeoutMs = 30000;

  // Observers, the owner and the clock are not owned, may be null (but the
  // clock) and outlive the receiver.
  struct Observers {
    RtcpPacketTypeCounterObserver* packet_type_counter = nullptr;
    RtcpBandwidthObserver* bandwidth = nullptr;
    RtcpIntraFrameObserver* intra_frame = nullptr;
    TransportFeedbackObserver* transport_feedback = nullptr;
    RtcpPtsObserver* pts = nullptr;
  };
  RtcpReceiver(Clock* clock, bool receiver_only, const Observers& observers, RtcpReceiverOwner* owner);
  RtcpReceiver(const RtcpReceiver&) = delete;
  RtcpReceiver& operator=(const RtcpReceiver&) = delete;

  // One compound packet: parsed, stored, then the callbacks. A packet whose
  // first header is bad is dropped whole; later bad parts are skipped.
  void IncomingPacket(const uint8_t* data, size_t size);

  void SetSsrcs(uint32_t main_ssrc, const std::set<uint32_t>& registered_ssrcs);
  // Also forgets the last received sender report.
  void SetRemoteSSRC(uint32_t ssrc);
  uint32_t RemoteSSRC() const;

  // The last accepted sender report: its NTP time and RTP timestamp, and
  // our NTP time when it arrived. False when none; outputs may be null.
  bool NTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac, uint32_t* arrival_secs,
           uint32_t* arrival_frac, uint32_t* rtp_timestamp) const;
  // 0 with the round-trip times of the remote SSRC's block about the main
  // SSRC; -1 when it holds none. Outputs may be null.
  int32_t RTT(uint32_t remote_ssrc, int64_t* last_rtt_ms, int64_t* avg_rtt_ms, int64_t* min_rtt_ms,
              int64_t* max_rtt_ms) const;
  void StatisticsReceived(std::vector<RtcpReportBlockData>* out) const;
  // 0 with at most 255 characters and a terminating zero in `cname`
  // (256 bytes); -1 when none is stored.
  int32_t CNAME(uint32_t remote_ssrc, char cname[256]) const;

  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback);
  RtcpStatisticsCallback* GetRtcpStatisticsCallback();

  void SetRtcpXrRrtrStatus(bool enable);
  // True with the round-trip time measured through XR, which is then reset.
  bool GetAndResetXrRrRtt(int64_t* rtt_ms);
  // The oldest stored RRTRs (at most 50), removed, with the delay since
  // each arrived: what the sender's DLRR blocks answer.
  std::vector<rtcp::ReceiveTimeInfo> ConsumeReceivedXrReferenceTimeInfo();

  int64_t LastReceivedReportBlockMs() const;
  // True once when no report block (or no increase of the extended highest
  // sequence number) came for more than 3 x `interval_ms`.
  bool RtcpRrTimeout(int64_t interval_ms);
  bool RtcpRrSequenceNumberTimeout(int64_t interval_ms);

  // Drops TMMBR requests not refreshed for 25 s; true when any was dropped.
  bool UpdateTmmbrTimers();
  // The remote side's TMMBN set, and whether the main SSRC owns an entry.
  std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner);
  void NotifyTmmbrUpdated();

  int64_t NumSkippedBlocksForTest() const;
  struct SsrcTableSizes {
    size_t report_block_sources = 0;  // our SSRCs with blocks about them
    size_t report_blocks = 0;         // over every source
    size_t largest_report_block_source = 0;
    size_t cnames = 0;
    size_t tmmbr_senders = 0;
    size_t largest_tmmbr_request_list = 0;
    size_t firs = 0;
  };
  SsrcTableSizes SsrcTableSizesForTest() const;
  // Whether a TMMBR request of `requesting_ssrc` / a FIR from `sender_ssrc`
  // is stored.
  bool HasTmmbrRequestForTest(uint32_t requesting_ssrc) const;
  bool HasFirFromForTest(uint32_t sender_ssrc) const;
  RtcpPacketTypeCounter PacketTypeCounterForTest() const;

 private:
  struct TmmbrInformation {
    int64_t last_time_received_ms = 0;
    int64_t last_heard_ms = 0;  // not reset by the TMMBR timers
    bool ready_for_delete = false;
    struct Request {
      rtcp::TmmbItem item;
      int64_t last_updated_ms = 0;
    };
    std::map<uint32_t, Request> tmmbr;  // by requesting SSRC
    std::vector<rtcp::TmmbItem> tmmbn;
  };
  struct Rrtr {
    uint32_t ssrc;
    uint32_t received_remote_compact_ntp;
    uint32_t local_receive_compact_ntp;
  };
  struct LastFir {
    int64_t request_ms;
    uint8_t sequence_number;
    int64_t last_heard_ms;  // any FIR of the sender to us, throttled or not
  };
  struct Cname {
    std::string text;
    int64_t last_updated_ms = 0;
  };

  bool ParseCompoundPacket(const uint8_t* data, size_t size, RtcpPacketInformation* info);
  void TriggerCallbacks(RtcpPacketInformation& info);

  // Handlers; each runs under lock_.
  void HandleSenderReport(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleReceiverReport(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleReportBlock(const rtcp::ReportBlock& block, RtcpPacketInformation* info, uint32_t remote_ssrc);
  void HandleSdes(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleBye(const rtcp::RtcpCommonHeader& header);
  void HandleApp(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleNack(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleTmmbr(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleTmmbn(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleSrReq(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleTransportFeedback(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandlePli(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleFir(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleRemb(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleXr(const rtcp::RtcpCommonHeader& header, RtcpPacketInformation* info);
  void HandleXrDlrr(const rtcp::ReceiveTimeInfo& item);
  void RefreshTmmbrLiveness(uint32_t remote_ssrc);
  // The entry of `remote_ssrc`; a new one takes the place of the least
  // recently heard sender when the table is full. Never null.
  TmmbrInformation* FindOrCreateTmmbrInfo(uint32_t remote_ssrc);
  // Every stored request is also in tmmbr_candidates_; these keep the two
  // in step and note when the set's lowest request of an overhead changes.
  void IndexTmmbrRequest(uint32_t sender_ssrc, const rtcp::TmmbItem& item);
  void UnindexTmmbrRequest(uint32_t sender_ssrc, const rtcp::TmmbItem& item);
  void ClearTmmbrRequests(uint32_t sender_ssrc, TmmbrInformation& info);
  // Drops the requests not updated within kTmmbrTimeoutMs; walks them only
  // once the oldest may have passed it.
  void ExpireTmmbrRequests(int64_t now_ms);
  // The bounding set of the stored requests, computed again only when the
  // lowest request of some overhead changed since the last time.
  const std::vector<rtcp::TmmbItem>& TmmbrBoundingSet();
  // Drops what senders silent for kSilentSsrcTimeoutMs left; walks the
  // tables only once one of their entries is due.
  void ExpireSilentSenders(int64_t now_ms);

  // Fixed after construction.
  Clock* const clock_;
  const bool receiver_only_;
  RtcpReceiverOwner* const owner_;
  const Observers observers_;

  mutable rtc::CriticalSection lock_;
  // Guarded by lock_.
  // Kept across packets so that a report's blocks take no allocation once
  // warm: the parsed reports, and the packet record while `info_in_use_`
  // (a packet arriving meanwhile, from another thread or a callback, takes
  // a record of its own).
  rtcp::SenderReport sr_scratch_;
  rtcp::ReceiverReport rr_scratch_;
  RtcpPacketInformation info_scratch_;
  bool info_in_use_ = false;
  uint32_t main_ssrc_ = 0;
  std::set<uint32_t> registered_ssrcs_;
  uint32_t remote_ssrc_ = 0;
  uint64_t remote_sender_ntp_time_ = 0;
  uint32_t remote_sender_rtp_time_ = 0;
  uint64_t last_received_sr_ntp_ = 0;
  std::list<Rrtr> received_rrtrs_;  // oldest first
  std::map<uint32_t, std::list<Rrtr>::iterator> received_rrtrs_by_ssrc_;
  bool xr_rrtr_status_ = false;
  int64_t xr_rr_rtt_ms_ = 0;
  int64_t oldest_tmmbr_info_ms_ = -1;
  std::map<uint32_t, TmmbrInformation> tmmbr_infos_;
  // The stored requests again, ordered as the bounding set takes them: by
  // overhead, then the lowest bitrate, then in the order of the tables
  // (sender SSRC, requesting SSRC), so that the first of each overhead is
  // the one request of it the set can hold. Only those firsts decide the
  // set: a peer repeating or adding requests that change none of them
  // costs a lookup per packet, not a sort of every request.
  struct TmmbrCandidate {
    uint16_t overhead;
    uint64_t bitrate_bps;
    uint32_t sender_ssrc;
    uint32_t requesting_ssrc;
    auto operator<=>(const TmmbrCandidate&) const = default;
  };
  std::set<TmmbrCandidate> tmmbr_candidates_;
  std::vector<rtcp::TmmbItem> tmmbr_bounding_set_;
  bool tmmbr_bounding_set_stale_ = false;
  // No stored request was updated before this (-1: none stored).
  int64_t oldest_tmmbr_request_ms_ = -1;
  // source SSRC (ours) -> remote SSRC -> block
  std::map<uint32_t, std::map<uint32_t, ReportBlockWithRtt>> received_report_blocks_;
  std::map<uint32_t, LastFir> last_fir_;
  std::map<uint32_t, Cname> received_cnames_;
  int64_t next_silent_sweep_ms_ = 0;  // no entry falls silent before
  int64_t last_received_rb_ms_ = 0;
  int64_t last_increased_sequence_number_ms_ = 0;
  RtcpPacketTypeCounter packet_type_counter_;
  RtcpNackStats nack_stats_;
  int64_t num_skipped_blocks_ = 0;
  int64_t last_skipped_blocks_warning_ms_;

  mutable rtc::CriticalSection feedback_lock_;
  // Guarded by feedback_lock_.
  RtcpStatisticsCallback* stats_callback_ = nullptr;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_RECEIVER_H
