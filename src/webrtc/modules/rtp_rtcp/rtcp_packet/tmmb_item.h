// One temporary maximum media bitrate entry, as TMMBR and TMMBN carry it:
// ssrc (4 bytes), then one word of exponent (6 bits), mantissa (17 bits)
// and measured packet overhead in bytes (9 bits).
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_TMMB_ITEM_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_TMMB_ITEM_H

#include <cstddef>
#include <cstdint>

namespace webrtc::rtcp {

class TmmbItem {
 public:
  static constexpr size_t kLength = 8;

  TmmbItem() = default;
  // An overhead of 512 or more is a fatal error.
  TmmbItem(uint32_t ssrc, uint64_t bitrate_bps, uint16_t overhead);

  // Reads 8 bytes. False (error log) when the mantissa does not survive the
  // exponent's shift.
  bool Parse(const uint8_t* buffer);
  // Writes 8 bytes.
  void Create(uint8_t* buffer) const;

  void set_ssrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void set_bitrate_bps(uint64_t bitrate_bps) { bitrate_bps_ = bitrate_bps; }
  void set_packet_overhead(uint16_t overhead);

  uint32_t ssrc() const { return ssrc_; }
  uint64_t bitrate_bps() const { return bitrate_bps_; }
  uint16_t packet_overhead() const { return packet_overhead_; }

  bool operator==(const TmmbItem&) const = default;

 private:
  uint32_t ssrc_ = 0;
  uint64_t bitrate_bps_ = 0;
  uint16_t packet_overhead_ = 0;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_TMMB_ITEM_H
