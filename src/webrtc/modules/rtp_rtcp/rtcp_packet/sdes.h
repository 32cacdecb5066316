// Source description (PT 202; count = chunks). Only CNAME items are kept and
// written. A chunk with a CNAME of n bytes:
//
//   | offset | size | field                                          |
//   |--------|------|------------------------------------------------|
//   | 0      | 4    | ssrc                                           |
//   | 4      | 1    | item type 1 (CNAME)                            |
//   | 5      | 1    | n                                              |
//   | 6      | n    | the text                                       |
//   | 6 + n  | 1-4  | zero bytes: the end of items, to 32 bits       |
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_SDES_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_SDES_H

#include <string>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class Sdes : public RtcpPacket {
 public:
  struct Chunk {
    uint32_t ssrc = 0;
    std::string cname;
    bool operator==(const Chunk&) const = default;
  };
  static constexpr uint8_t kPacketType = 202;
  static constexpr size_t kMaxNumberOfChunks = 0x1F;

  // `packet` has type 202. Chunks without a CNAME are dropped and do not
  // fail the parse. False, leaving the packet unchanged, when a chunk or an
  // item runs past the payload or a chunk holds two CNAMEs.
  bool Parse(const RtcpCommonHeader& packet);

  // False above 31 chunks. A CNAME above 255 bytes is a fatal error.
  bool AddCName(uint32_t ssrc, std::string cname);

  const std::vector<Chunk>& chunks() const { return chunks_; }

  size_t BlockLength() const override { return block_length_; }
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  std::vector<Chunk> chunks_;
  size_t block_length_ = kHeaderLength;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_SDES_H
