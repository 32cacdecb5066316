// The RTP/RTCP module of one stream: one RTPSender (absent for a
// receive-only module), one RtcpSender and one RtcpReceiver behind the
// interface the voice channel uses, processed periodically on the xpal main
// queue (bitrate reports, keep-alive packets, round-trip times, receiver
// report timeouts, regular RTCP and TMMBR timers). It also serves the
// pacer's router (stored packets and padding) and NACK in both directions.
//
// Threading: Process runs on the main queue; the API comes from the channel
// on other threads. The module's RTT has its own lock, the NACK bookkeeping
// and the loss statistics another; everything else relies on the locks of
// the parts.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTP_RTCP_IMPL_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTP_RTCP_IMPL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/rtp_rtcp/packet_loss_stats.h"
#include "webrtc/modules/rtp_rtcp/rtcp_receiver.h"
#include "webrtc/modules/rtp_rtcp/rtcp_sender.h"
#include "webrtc/modules/rtp_rtcp/rtp_sender.h"
#include "webrtc/modules/utility/process_module.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class RttStats;

class ModuleRtpRtcpImpl final : public ProcessModule,
                                public PacedRtpModuleInterface,
                                public RtcpReceiverOwner,
                                public RtcpBoundingSetSource {
 public:
  struct KeepAliveConfig {
    int64_t timeout_interval_ms = -1;  // -1: off
    int payload_type = 20;
  };

  // Every pointer is borrowed, outlives the module and may be null but the
  // clock and the outgoing transport.
  struct Configuration {
    bool audio = true;
    bool receiver_only = false;
    Clock* clock = nullptr;
    ReceiveStatistics* receive_statistics = nullptr;
    Transport* outgoing_transport = nullptr;
    RtcpIntraFrameObserver* intra_frame_callback = nullptr;
    RtcpBandwidthObserver* bandwidth_callback = nullptr;
    TransportFeedbackObserver* transport_feedback_callback = nullptr;
    TransportPacketObserver* send_transport_feedback_observer = nullptr;
    RttStats* rtt_stats = nullptr;
    RtcpPacketTypeCounterObserver* rtcp_packet_type_counter_observer = nullptr;
    RtpPacketSender* paced_sender = nullptr;
    TransportSequenceNumberAllocator* transport_sequence_number_allocator = nullptr;
    BitrateStatisticsObserver* send_bitrate_observer = nullptr;
    FrameCountObserver* send_frame_count_observer = nullptr;
    SendSideDelayObserver* send_side_delay_observer = nullptr;
    RtcEventLog* event_log = nullptr;
    SendPacketObserver* send_packet_observer = nullptr;
    RateLimiter* retransmission_rate_limiter = nullptr;
    OverheadObserver* overhead_observer = nullptr;
    KeepAliveConfig keepalive_config;
    bool populate_network2_timestamp = false;
    // Written into the RTCP sender's presentation-time reports.
    uint32_t rtcp_stream_id = 0;
    // Added to the presentation-time source's NTP time in sender reports.
    int32_t rtcp_ntp_offset_ms = 0;
    int32_t stream_tag = 0;
  };

  static constexpr int64_t kProcessIntervalMs = 1000;
  static constexpr int64_t kBitrateProcessIntervalMs = 10;
  static constexpr int64_t kRttProcessIntervalMs = 1000;
  static constexpr size_t kMaxNackListSize = 253;
  static constexpr size_t kDefaultMaxRtpPacketSize = 1460;

  // The main loop must be running (ProcessModule, and the audio sender's
  // task). Idle until StartProcess.
  explicit ModuleRtpRtcpImpl(const Configuration& configuration);
  ~ModuleRtpRtcpImpl() override;

  // ---- ProcessModule
  // Always 1000: the module's own timers decide inside Process.
  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // ---- receiving RTCP
  void IncomingRtcpPacket(const uint8_t* data, size_t length);
  void SetRemoteSSRC(uint32_t ssrc);

  // ---- sender configuration (nothing, 0, false or -1 without an RTP sender)
  bool EnableRsFec(bool enable);
  void SetMaxRtpPacketSize(size_t size);
  size_t MaxRtpPacketSize() const;
  bool SetPayloadTransformer(RtpPayloadTransformer* transformer);
  void SetRtpClockRate(int8_t payload_type, int rate_hz);
  bool IsPayloadTypeRegistered(int8_t payload_type);
  int32_t RegisterSendPayload(std::string_view name, int8_t payload_type, uint32_t frequency,
                              size_t channels, int rate);
  int32_t DeRegisterSendPayload(int8_t payload_type);
  int32_t RegisterSendRtpHeaderExtension(HeaderExtensionType type, uint8_t id);
  int32_t DeregisterSendRtpHeaderExtension(HeaderExtensionType type);
  uint32_t StartTimestamp() const;
  void SetStartTimestamp(uint32_t timestamp);
  uint16_t SequenceNumber() const;
  void SetSequenceNumber(uint16_t seq);
  void SetRtpState(const RtpState& state);
  RtpState GetRtpState() const;
  void SetSSRC(uint32_t ssrc);
  void SetMid(std::string_view mid);
  void SetCsrcs(const std::vector<uint32_t>& csrcs);
  int32_t SetSendingStatus(bool sending);
  bool Sending() const;
  void SetSendingMediaStatus(bool sending);
  void SetAudioLevel(uint8_t level_dbov);
  bool SetAudioFecLevel(uint16_t level_word);
  bool SetFecPacketMark(uint8_t mark);
  void SetPacketTag(int32_t tag);
  void SetStorePacketsStatus(bool enable, uint16_t number_to_store);
  bool StorePackets() const;
  void RegisterSendChannelRtpStatisticsCallback(StreamDataCountersCallback* callback);
  void BitrateSent(uint32_t* total, uint32_t* video, uint32_t* fec, uint32_t* nack);
  int32_t DataCountersRTP(size_t* bytes_sent, uint32_t* packets_sent) const;
  void GetSendStreamDataCounters(StreamDataCounters* counters) const;

  // ---- media: the capture time is the second word of `capture_info`.
  bool SendOutgoingData(int frame_type, int8_t payload_type, uint32_t timestamp,
                        CaptureFrameInfo capture_info, const uint8_t* payload, size_t size,
                        uint32_t* transport_frame_id_out,
                        const AudioFrameHandleInfo* frame_handle_info);

  // ---- RTCP
  RtcpMode RTCP() const;
  void SetRTCPStatus(RtcpMode mode);
  int32_t SetCNAME(const char* cname);
  std::string CNAMEForTest() const { return rtcp_sender_.CNAMEForTest(); }
  int32_t RemoteCNAME(uint32_t remote_ssrc, char cname[256]) const;
  int32_t AddMixedCNAME(uint32_t ssrc, const char* cname);
  int32_t RemoveMixedCNAME(uint32_t ssrc);
  int32_t RTT(uint32_t remote_ssrc, int64_t* rtt, int64_t* avg_rtt, int64_t* min_rtt,
              int64_t* max_rtt) const;
  int32_t SendRTCP(uint32_t packet_type);
  int32_t SendCompoundRTCP(const std::set<uint32_t>& packet_types);
  // -1 when `length` is not a multiple of 4.
  int32_t SetRTCPApplicationSpecificData(uint8_t sub_type, uint32_t name, const uint8_t* data,
                                         uint16_t length);
  void SetRTCPVoIPMetrics(const rtcp::RTCPVoIPMetric& voip_metric);
  // 0 with the last remote sender report's NTP time and RTP timestamp and
  // our NTP time when it arrived; -1 when none came. Outputs may be null.
  int32_t RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                    uint32_t* rtcp_arrival_secs, uint32_t* rtcp_arrival_frac,
                    uint32_t* rtcp_timestamp) const;
  // The report blocks received last, one per reporting source.
  void RemoteRtcpReportBlocks(std::vector<RtcpReportBlockData>* blocks) const;
  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback);
  RtcpStatisticsCallback* GetRtcpStatisticsCallback();
  void SetRtcpXrRrtrStatus(bool enable);
  bool RtcpXrRrtrStatus() const;
  void SetTMMBRStatus(bool enable);
  bool TMMBR() const;
  // 0 (PLI) or 1 (FIR); any method is stored, RequestKeyFrame then
  // answers -1 for another one.
  int32_t SetKeyFrameRequestMethod(int method);
  int32_t RequestKeyFrame();
  // The engine's string feedback to the remote stream, of kind 8 and of
  // kind 4; both answer 0 whether or not it went out (RTCP off sends none).
  int32_t SendStringFeedback(uint16_t value, const std::string& text);
  int32_t SendStringFeedbackKind4(uint16_t value, const std::string& text);
  // At most 253 numbers per NACK; a list already sent whole is resent only
  // when a full list is due (see the RTT rule in the source). `size` > 0.
  int32_t SendNACK(const uint16_t* nack_list, uint16_t size);
  void SendNack(const std::vector<uint16_t>& sequence_numbers);
  void GetPacketLossStats(bool outgoing, uint32_t ssrc, uint32_t* multiple_loss_events,
                          uint32_t* multiple_loss_packets, uint32_t* single_losses);
  int64_t rtt_ms() const;
  RTPSender* RtpSenderForTest() { return rtp_sender_.get(); }
  const RtcpReceiver& RtcpReceiverForTest() const { return rtcp_receiver_; }

  // ---- PacedRtpModuleInterface (and its RTCP feedback view)
  uint32_t SSRC() const override;
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) override;
  void SetRemb(int64_t bitrate_bps, std::vector<uint32_t> ssrcs) override;
  void UnsetRemb() override;
  bool SendingMedia() const override;
  std::optional<uint32_t> FlexfecSsrc() const override { return std::nullopt; }
  int RtxSendStatus() const override { return 0; }
  bool HasBweExtensions() const override;
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const PacedPacketInfo& pacing_info) override;
  size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) override;

  // ---- RtcpReceiverOwner
  void SetTmmbnSet(const std::vector<rtcp::TmmbItem>& bounding_set) override;
  void RequestSenderReport() override;
  void HandleNack(const std::vector<uint16_t>& sequence_numbers) override;
  void HandleReportBlocks(const std::vector<RtcpReportBlockData>& report_blocks) override;

  // ---- RtcpBoundingSetSource
  std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner) override;

 private:
  RtcpSender::FeedbackState GetFeedbackState();
  bool TimeToSendFullNackList(int64_t now_ms) const;
  void ProcessRtt(int64_t now_ms);
  // The module's RTT, or the receiver's average for the remote SSRC when 0.
  int64_t RttOrReceiverAverage() const;

  // Fixed after construction.
  Clock* const clock_;
  const bool audio_;
  const KeepAliveConfig keepalive_config_;
  RttStats* const rtt_stats_;

  RtcpSender rtcp_sender_;
  RtcpReceiver rtcp_receiver_;
  std::unique_ptr<RTPSender> rtp_sender_;

  // Touched by Process on the main queue only.
  int64_t last_bitrate_process_time_;
  int64_t last_rtt_process_time_;
  int64_t last_periodic_rtcp_time_;
  int64_t next_process_time_;
  int64_t next_keepalive_time_ = -1;
  uint16_t packet_overhead_ = 28;

  mutable rtc::CriticalSection nack_lock_;
  // Guarded by nack_lock_.
  int64_t nack_last_time_sent_full_ms_ = 0;
  uint32_t nack_last_time_sent_full_prev_ = 0;
  uint16_t nack_last_seq_number_sent_ = 0;
  int key_frame_req_method_ = 0;
  PacketLossStats send_loss_stats_;
  PacketLossStats receive_loss_stats_;

  mutable rtc::CriticalSection rtt_lock_;
  int64_t rtt_ms_ = 0;  // guarded by rtt_lock_
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTP_RTCP_IMPL_H
