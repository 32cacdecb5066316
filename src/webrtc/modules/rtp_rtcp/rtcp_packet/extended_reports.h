// Extended reports (PT 207, count 0): sender ssrc, then blocks, each with a
// 4-byte header of block type, a reserved byte (0) and the block length in
// 32-bit words after the header.
//
//   | type | block            | body                                        |
//   |------|------------------|---------------------------------------------|
//   | 4    | Rrtr (length 2)  | NTP seconds, NTP fraction                   |
//   | 5    | Dlrr (3 per item)| per item: ssrc, last RR, delay since last RR|
//   | 7    | VoipMetric (8)   | ssrc and the metrics record                 |
//   | 42   | TargetBitrate    | per item: spatial<<4 | temporal, 24-bit kbps|
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_EXTENDED_REPORTS_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_EXTENDED_REPORTS_H

#include <optional>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

// Receiver reference time report.
class Rrtr {
 public:
  static constexpr uint8_t kBlockType = 4;
  static constexpr uint16_t kBlockLength = 2;
  static constexpr size_t kLength = 4 + 4 * kBlockLength;

  // `buffer` holds the whole 12-byte block, header included.
  void Parse(const uint8_t* buffer);
  void Create(uint8_t* buffer) const;

  void SetNtp(uint64_t ntp) { ntp_ = ntp; }
  uint64_t ntp() const { return ntp_; }
  bool operator==(const Rrtr&) const = default;

 private:
  uint64_t ntp_ = 0;
};

struct ReceiveTimeInfo {
  uint32_t ssrc = 0;
  uint32_t last_rr = 0;               // middle 32 bits of the RRTR's NTP time
  uint32_t delay_since_last_rr = 0;   // 1/65536 s
  bool operator==(const ReceiveTimeInfo&) const = default;
};

// Delay since last receiver report.
class Dlrr {
 public:
  static constexpr uint8_t kBlockType = 5;
  static constexpr size_t kMaxNumberOfDlrrItems = 50;
  static constexpr size_t kSubBlockLength = 12;

  // `buffer` holds the block header and `block_length_32bits` words. A
  // length that is not a multiple of 3 is logged and leaves the list empty.
  bool Parse(const uint8_t* buffer, uint16_t block_length_32bits);
  size_t BlockLength() const { return sub_blocks_.empty() ? 0 : 4 + kSubBlockLength * sub_blocks_.size(); }
  void Create(uint8_t* buffer) const;

  void AddDlrrItem(const ReceiveTimeInfo& item) { sub_blocks_.push_back(item); }
  void ClearItems() { sub_blocks_.clear(); }
  const std::vector<ReceiveTimeInfo>& sub_blocks() const { return sub_blocks_; }
  explicit operator bool() const { return !sub_blocks_.empty(); }

 private:
  std::vector<ReceiveTimeInfo> sub_blocks_;
};

// The VoIP metrics record, fields in wire order.
struct RTCPVoIPMetric {
  uint8_t lossRate = 0;
  uint8_t discardRate = 0;
  uint8_t burstDensity = 0;
  uint8_t gapDensity = 0;
  uint16_t burstDuration = 0;
  uint16_t gapDuration = 0;
  uint16_t roundTripDelay = 0;
  uint16_t endSystemDelay = 0;
  uint8_t signalLevel = 0;
  uint8_t noiseLevel = 0;
  uint8_t RERL = 0;
  uint8_t Gmin = 0;
  uint8_t Rfactor = 0;
  uint8_t extRfactor = 0;
  uint8_t MOSLQ = 0;
  uint8_t MOSCQ = 0;
  uint8_t RXconfig = 0;
  uint16_t JBnominal = 0;
  uint16_t JBmax = 0;
  uint16_t JBabsMax = 0;
  bool operator==(const RTCPVoIPMetric&) const = default;
};

class VoipMetric {
 public:
  static constexpr uint8_t kBlockType = 7;
  static constexpr uint16_t kBlockLength = 8;
  static constexpr size_t kLength = 4 + 4 * kBlockLength;

  // `buffer` holds the whole 36-byte block, header included.
  void Parse(const uint8_t* buffer);
  void Create(uint8_t* buffer) const;

  void SetMediaSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void SetVoipMetric(const RTCPVoIPMetric& metric) { voip_metric_ = metric; }
  uint32_t ssrc() const { return ssrc_; }
  const RTCPVoIPMetric& voip_metric() const { return voip_metric_; }
  bool operator==(const VoipMetric&) const = default;

 private:
  uint32_t ssrc_ = 0;
  RTCPVoIPMetric voip_metric_;
};

class TargetBitrate {
 public:
  static constexpr uint8_t kBlockType = 42;

  struct BitrateItem {
    uint8_t spatial_layer = 0;
    uint8_t temporal_layer = 0;
    uint32_t target_bitrate_kbps = 0;
    bool operator==(const BitrateItem&) const = default;
  };

  // `buffer` holds the block header and `block_length` 4-byte items.
  void Parse(const uint8_t* buffer, uint16_t block_length);
  void AddTargetBitrate(uint8_t spatial_layer, uint8_t temporal_layer, uint32_t target_bitrate_kbps);
  const std::vector<BitrateItem>& GetTargetBitrates() const { return bitrates_; }
  size_t BlockLength() const { return 4 + 4 * bitrates_.size(); }
  void Create(uint8_t* buffer) const;

 private:
  std::vector<BitrateItem> bitrates_;
};

class ExtendedReports : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 207;

  // `packet` has type 207. False below 4 payload bytes or when a block runs
  // past the payload; blocks of the wrong size, repeated blocks and unknown
  // types are logged and skipped.
  bool Parse(const RtcpCommonHeader& packet);

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  void SetRrtr(const Rrtr& rrtr);
  // False (unchanged) once 50 items are held.
  bool AddDlrrItem(const ReceiveTimeInfo& time_info);
  void SetVoipMetric(const VoipMetric& voip_metric);
  void SetTargetBitrate(const TargetBitrate& target_bitrate) { target_bitrate_ = target_bitrate; }

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  const std::optional<Rrtr>& rrtr() const { return rrtr_block_; }
  const Dlrr& dlrr() const { return dlrr_block_; }
  const std::optional<VoipMetric>& voip_metric() const { return voip_metric_block_; }
  const std::optional<TargetBitrate>& target_bitrate() const { return target_bitrate_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  static constexpr size_t kXrBaseLength = 4;

  void ParseRrtrBlock(const uint8_t* block, uint16_t block_length);
  void ParseDlrrBlock(const uint8_t* block, uint16_t block_length);
  void ParseVoipMetricBlock(const uint8_t* block, uint16_t block_length);
  void ParseTargetBitrateBlock(const uint8_t* block, uint16_t block_length);

  uint32_t sender_ssrc_ = 0;
  std::optional<Rrtr> rrtr_block_;
  Dlrr dlrr_block_;
  std::optional<VoipMetric> voip_metric_block_;
  std::optional<TargetBitrate> target_bitrate_;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_EXTENDED_REPORTS_H
