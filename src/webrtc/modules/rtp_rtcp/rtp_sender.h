// The sending half of one stream's RTP/RTCP module: the stream's identity
// (SSRC, CSRCs, MID, sequence number, timestamp offset), its payload table
// and header-extension map, the history and rate limiter that serve
// retransmissions, padding, the send statistics, and the path of every
// finished packet to the Transport. Audio frames are packetised by the
// RTPSenderAudio it owns; video frame types are accepted and counted but
// never packetised here.
//
// Threading: SendOutgoingData runs on the encoder's thread; packets handed to
// SendToNetwork are sent by a "SendToNetwork" task on the xpal main queue;
// pacer and RTCP-driven calls come from the module's callers. Three locks:
// the send lock (identity, configuration, payload table, extension map and
// the "last" values), the statistics lock (counters, rates, delays, the RTP
// statistics observer) and each history's own. No lock of the sender is
// held while the transport, the pacer or the audio sender is called.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTP_SENDER_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTP_SENDER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/api/audio_frame_handle_info.h"
#include "webrtc/api/transport/network_types.h"
#include "webrtc/modules/pacing/packet_sender.h"
#include "webrtc/modules/rtp_rtcp/playout_delay_oracle.h"
#include "webrtc/modules/rtp_rtcp/recycling_pool.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_records.h"
#include "webrtc/modules/rtp_rtcp/rtcp_statistics.h"
#include "webrtc/modules/rtp_rtcp/rtp_header_extension_map.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet_history.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"
#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/random.h"
#include "webrtc/rtc_base/rate_statistics.h"

namespace webrtc {

class Clock;
class RateLimiter;
class RTPSenderAudio;
class TransportSequenceNumberAllocator;

enum FrameType : int {
  kEmptyFrame = 0,
  kAudioFrameSpeech = 1,
  kAudioFrameCN = 2,
  kVideoFrameKey = 3,
  kVideoFrameDelta = 4,
};

// What the voice channel passes with each frame: {0, capture time in ms, 0}.
struct CaptureFrameInfo {
  int64_t words[3] = {};
};

// Told about every packet that takes a transport-wide sequence number, with
// its payload and padding bytes.
class TransportPacketObserver {
 public:
  virtual ~TransportPacketObserver() = default;
  virtual void AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t length,
                         const PacedPacketInfo& pacing_info) = 0;
};

class BitrateStatisticsObserver {
 public:
  virtual ~BitrateStatisticsObserver() = default;
  // Bits per second, 0 for a rate not yet measured.
  virtual void Notify(uint32_t total_bps, uint32_t retransmit_bps, uint32_t ssrc) = 0;
};

class FrameCountObserver {
 public:
  virtual ~FrameCountObserver() = default;
  virtual void FrameCountUpdated(uint32_t key_frames, uint32_t delta_frames, uint32_t ssrc) = 0;
};

class SendSideDelayObserver {
 public:
  virtual ~SendSideDelayObserver() = default;
  // Mean and maximum capture-to-send delay (ms) over the last second.
  virtual void SendSideDelayUpdated(int avg_delay_ms, int max_delay_ms, uint32_t ssrc) = 0;
};

class SendPacketObserver {
 public:
  virtual ~SendPacketObserver() = default;
  virtual void OnSendPacket(uint16_t packet_id, int64_t capture_time_ms, uint32_t ssrc) = 0;
};

class OverheadObserver {
 public:
  virtual ~OverheadObserver() = default;
  virtual void OnOverheadChanged(size_t overhead_bytes_per_packet) = 0;
};

// The audio sender's payload transformer: it may replace a frame's payload
// (true: send it) or drop the frame (false). Called on the audio sender's
// task under its send lock.
class RtpPayloadTransformer {
 public:
  struct Frame {
    std::vector<uint8_t> payload;
    uint16_t frame_sequence_number = 0;
    uint32_t reserved = 0;
    int64_t now_ms = 0;
    int64_t reserved2 = 0;
  };
  virtual ~RtpPayloadTransformer() = default;
  virtual bool Transform(Frame& frame) = 0;
};

// One entry of the payload table.
struct RtpPayloadRecord {
  std::string name;  // at most 31 characters
  bool audio = true;
  int frequency = 0;
  size_t channels = 0;
  uint32_t rate = 0;
};

// What SetStreamState and GetStreamState carry.
struct RtpState {
  uint16_t sequence_number = 0;
  uint32_t start_timestamp = 0;
  uint32_t timestamp = 0;
  int64_t capture_time_ms = -1;
  int64_t last_timestamp_time_ms = -1;
  bool media_has_been_sent = false;
};

class RTPSender {
 public:
  // Every pointer is borrowed and outlives the sender; all but the clock may
  // be null.
  struct Config {
    bool audio = true;
    Clock* clock = nullptr;
    Transport* transport = nullptr;
    RtpPacketSender* paced_sender = nullptr;
    TransportSequenceNumberAllocator* transport_sequence_number_allocator = nullptr;
    TransportPacketObserver* transport_feedback_observer = nullptr;
    BitrateStatisticsObserver* bitrate_observer = nullptr;
    FrameCountObserver* frame_count_observer = nullptr;
    SendSideDelayObserver* send_side_delay_observer = nullptr;
    SendPacketObserver* send_packet_observer = nullptr;
    RateLimiter* retransmission_rate_limiter = nullptr;
    OverheadObserver* overhead_observer = nullptr;
    bool populate_network2_timestamp = false;
    int32_t stream_tag = 0;
  };

  static constexpr size_t kDefaultMaxPacketSize = 1472;
  static constexpr size_t kMaxPaddingLength = 224;
  static constexpr size_t kMinAudioPaddingLength = 50;
  static constexpr int64_t kSendSideDelayWindowMs = 1000;
  static constexpr int64_t kBitrateStatisticsWindowMs = 1000;
  // Spare packets kept for reuse: a Reed-Solomon group's worth and more.
  static constexpr size_t kPacketPoolSize = 16;

  // An audio sender also makes its RTPSenderAudio, whose task lives on the
  // xpal main queue: the main loop must then be running.
  explicit RTPSender(const Config& config);
  ~RTPSender();
  RTPSender(const RTPSender&) = delete;
  RTPSender& operator=(const RTPSender&) = delete;

  // ---- media
  // False for a payload type that fails ValidatePayloadType, for a video
  // frame type, and for an empty non-empty-type frame; true when not sending
  // media or when the frame was queued. `frame_handle_info` may be null.
  bool SendOutgoingData(int frame_type, int8_t payload_type, uint32_t capture_timestamp,
                        CaptureFrameInfo capture_info, const uint8_t* payload, size_t size,
                        uint32_t* transport_frame_id_out, int64_t expected_retransmission_time_ms,
                        const AudioFrameHandleInfo* frame_handle_info);

  // Posts the packet to the main queue, where SendToNetworkInternal sends it.
  // False when the post was refused; the packet is then freed. Pending posts
  // of a destroyed sender free their packet unsent. Allocates nothing.
  bool SendToNetwork(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                     RtpPacketSender::Priority priority);
  bool SendToNetworkInternal(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                             RtpPacketSender::Priority priority);

  // A packet with the extension map, SSRC, CSRCs and (when due) the
  // playout-delay and MID extensions; `capacity` 0 means the maximum packet
  // size. Packets that SendToNetworkInternal sent without storing come back
  // here: a steady stream reuses them rather than allocating.
  std::unique_ptr<RtpPacketToSend> AllocatePacket(size_t capacity = 0) const;
  // Gives the packet the next sequence number; false when not sending media.
  bool AssignSequenceNumber(RtpPacketToSend* packet);
  // Zero-filled absolute send time, transmission offset and transport
  // sequence number elements, each only when registered.
  static void ReserveTransportExtensions(RtpPacketToSend* packet);

  // ---- retransmission and padding
  void HandleNack(std::span<const uint16_t> sequence_numbers, int64_t avg_rtt_ms);
  // Bytes sent or handed to the pacer; 0 when not found or too soon, -1 when
  // the rate limiter refused or the send failed.
  int32_t Retransmit(uint16_t sequence_number);
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                        bool retransmission, const PacedPacketInfo& pacing_info);
  size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info);
  void SetHistoryMode(RtpPacketHistory::StorageMode mode, size_t number_to_store);
  bool IsHistoryEnabled() const;
  void SetHistoryRtt(int64_t rtt_ms);

  // ---- configuration
  // 0, or -1 (see the payload table's rules).
  int32_t RegisterPayload(std::string_view name, int8_t payload_type, uint32_t frequency,
                          size_t channels, uint32_t rate);
  int32_t RemovePayload(int8_t payload_type);
  int32_t ValidatePayloadType(int8_t payload_type);
  int32_t RegisterExtension(HeaderExtensionType type, uint8_t id);
  bool IsExtensionRegistered(HeaderExtensionType type) const;
  int32_t DeregisterExtension(HeaderExtensionType type);
  void SetMaxRtpPacketSize(size_t size);
  size_t MaxRtpPacketSize() const;
  void SetSendingMediaStatus(bool sending);
  bool SendingMedia() const;
  void SetTimestampOffset(uint32_t timestamp);
  uint32_t TimestampOffset() const;
  // A new SSRC redraws the sequence number unless one was forced.
  void SetSSRC(uint32_t ssrc);
  // 0 while unset.
  uint32_t SSRC() const;
  std::optional<uint32_t> SsrcIfSet() const;
  void SetMid(std::string_view mid);
  // More than 15 CSRCs are cut to 15.
  void SetCsrcs(const std::vector<uint32_t>& csrcs);
  void SetSequenceNumber(uint16_t seq);
  uint16_t SequenceNumber() const;
  void SetRtpState(const RtpState& state);
  RtpState GetRtpState() const;
  // The clock time of the last numbered packet.
  int64_t LastTimestampTimeMs() const;
  // A payload-less packet with the last timestamp, sent do-not-retransmit.
  bool SendKeepAlivePacket(int8_t payload_type);
  void OnReceivedRtcpReportBlocks(std::span<const RTCPReportBlock> report_blocks);
  void RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback);
  StreamDataCountersCallback* GetRtpStatisticsCallback() const;

  // Pass-throughs to the audio sender; false, -1 or nothing without one.
  int32_t SetAudioLevel(uint8_t level_dbov);
  bool SetAudioFecLevel(uint16_t level_word);
  bool EnableRsFec(bool enable);
  bool SetPayloadTransformer(RtpPayloadTransformer* transformer);
  bool SetFecPacketMark(uint8_t mark);
  bool SetPacketTag(int32_t tag);
  RTPSenderAudio* AudioSenderForTest() { return audio_.get(); }

  // ---- statistics
  void ProcessBitrate();
  uint32_t BitrateSent();
  uint32_t NackOverheadRate();
  void GetDataCounters(StreamDataCounters* counters) const;

 private:
  // The sends that the pacer, retransmission and redundant payloads share.
  bool PrepareAndSendPacket(std::unique_ptr<RtpPacketToSend> packet, bool is_retransmit,
                            const PacedPacketInfo& pacing_info);
  // Transport-wide sequence number and its feedback report; true when one
  // was taken (its number in `options`).
  bool UpdateTransportSequenceNumber(RtpPacketToSend* packet, PacketOptions* options,
                                     const PacedPacketInfo& pacing_info = PacedPacketInfo());
  bool SendPacketToNetwork(const RtpPacketToSend& packet, const PacketOptions& options);
  void UpdateRtpStats(const RtpPacketToSend& packet, bool is_retransmit);
  void UpdateDelayStatistics(int64_t capture_time_ms, int64_t now_ms);
  void UpdateOnSendPacket(int packet_id, int64_t capture_time_ms, uint32_t ssrc);
  size_t TrySendRedundantPayloads(size_t bytes, const PacedPacketInfo& pacing_info);
  size_t SendPadData(size_t bytes, const PacedPacketInfo& pacing_info);
  size_t RtpHeaderLengthLocked() const;

  // Fixed after construction.
  Clock* const clock_;
  const int64_t clock_delta_ms_;
  const bool audio_configured_;
  RtpPacketSender* const paced_sender_;
  TransportSequenceNumberAllocator* const transport_sequence_number_allocator_;
  TransportPacketObserver* const transport_feedback_observer_;
  Transport* const transport_;
  BitrateStatisticsObserver* const bitrate_callback_;
  FrameCountObserver* const frame_count_observer_;
  SendSideDelayObserver* const send_side_delay_observer_;
  SendPacketObserver* const send_packet_observer_;
  OverheadObserver* const overhead_observer_;
  RateLimiter* const retransmission_rate_limiter_;
  const bool populate_network2_timestamp_;
  const int32_t stream_tag_;

  RtpPacketHistory packet_history_;
  PlayoutDelayOracle playout_delay_oracle_;
  // Sent packets that no history keeps, for AllocatePacket; its own lock.
  mutable RecyclingPool<RtpPacketToSend> packet_pool_{kPacketPoolSize};

  mutable rtc::CriticalSection send_critsect_;
  // Guarded by send_critsect_.
  Random random_;
  bool sending_media_ = true;
  size_t max_packet_size_ = kDefaultMaxPacketSize;
  int8_t last_payload_type_ = -1;
  std::map<int8_t, RtpPayloadRecord> payload_type_map_;
  RtpHeaderExtensionMap rtp_header_extension_map_;
  uint32_t timestamp_offset_ = 0;
  uint16_t sequence_number_ = 0;
  bool sequence_number_forced_ = false;
  std::optional<uint32_t> ssrc_;
  std::string mid_;
  std::vector<uint32_t> csrcs_;
  uint32_t last_rtp_timestamp_ = 0;
  int64_t capture_time_ms_ = 0;
  int64_t last_timestamp_time_ms_ = 0;
  uint64_t packets_numbered_ = 0;
  bool media_has_been_sent_ = false;
  bool last_packet_marker_bit_ = false;
  size_t rtp_overhead_bytes_per_packet_ = 0;

  mutable rtc::CriticalSection statistics_crit_;
  // Guarded by statistics_crit_.
  std::map<int64_t, int64_t> send_delays_;
  uint32_t key_frames_ = 0;
  uint32_t delta_frames_ = 0;
  StreamDataCounters rtp_stats_;
  RateStatistics total_bitrate_sent_;
  RateStatistics nack_bitrate_sent_;
  StreamDataCountersCallback* rtp_stats_callback_ = nullptr;

  // Owned; declared after everything it uses so that it dies first.
  std::unique_ptr<RTPSenderAudio> audio_;
  // The reference of the "SendToNetwork" tasks: killed before the rest of the
  // sender goes, so that pending ones free their packet unsent.
  zorva::base::XpalRefPtr<zorva::base::XpalRefObject> task_ref_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTP_SENDER_H
