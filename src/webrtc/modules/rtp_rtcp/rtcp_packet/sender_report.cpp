/*
 * Turns a sender report payload into fields and report blocks, and writes them back in the same
 * order. Parse checks the whole size before it stores anything, so a rejected packet leaves the
 * object as it was. BlockLength follows the current block list, and Create relies on it to reserve
 * room before writing.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"

#include <utility>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {

bool SenderReport::Parse(const RtcpCommonHeader& packet) {
  const uint8_t report_block_count = packet.count();
  // This one check covers every read below; with 2 blocks the payload needs 24 + 48 = 72 bytes.
  // Extra bytes after the blocks are accepted and ignored.
  if (packet.payload_size_bytes() < kSenderInfoLength + report_block_count * ReportBlock::kLength) {
    RTC_LOG(Warning, "Packet is too small to contain all the data.");
    return false;
  }
  const uint8_t* const payload = packet.payload();
  sender_ssrc_ = ReadBe32(&payload[0]);
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined; the
  // seconds land in the upper half.
  ntp_ = static_cast<uint64_t>(ReadBe32(&payload[4])) << 32 | ReadBe32(&payload[8]);
  rtp_timestamp_ = ReadBe32(&payload[12]);
  sender_packet_count_ = ReadBe32(&payload[16]);
  sender_octet_count_ = ReadBe32(&payload[20]);
  report_blocks_.resize(report_block_count);
  const uint8_t* next_block = payload + kSenderInfoLength;
  for (ReportBlock& block : report_blocks_) {
    block.Parse(next_block, ReportBlock::kLength);
    next_block += ReportBlock::kLength;
  }
  return true;
}

bool SenderReport::SetReportBlocks(std::vector<ReportBlock> blocks) {
  // The header's count field has 5 bits, so 31 is the most it can announce.
  if (blocks.size() > kMaxNumberOfReportBlocks) {
    RTC_LOG(Warning, "Too many report blocks (", blocks.size(), ") for sender report.");
    return false;
  }
  report_blocks_ = std::move(blocks);
  return true;
}

size_t SenderReport::BlockLength() const {
  return kHeaderLength + kSenderInfoLength + report_blocks_.size() * ReportBlock::kLength;
}

bool SenderReport::Create(uint8_t* packet, size_t* index, size_t max_length,
                          PacketReadyCallback callback) const {
  // Loops because the room is checked again after each OnBufferFull; nothing of this report is
  // written until all of it fits.
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  CreateHeader(report_blocks_.size(), kPacketType, HeaderLength(), packet, index);
  WriteBe32(&packet[*index + 0], sender_ssrc_);
  WriteBe32(&packet[*index + 4], static_cast<uint32_t>(ntp_ >> 32));
  WriteBe32(&packet[*index + 8], static_cast<uint32_t>(ntp_));
  WriteBe32(&packet[*index + 12], rtp_timestamp_);
  WriteBe32(&packet[*index + 16], sender_packet_count_);
  WriteBe32(&packet[*index + 20], sender_octet_count_);
  *index += kSenderInfoLength;
  for (const ReportBlock& block : report_blocks_) {
    block.Create(packet + *index);
    *index += ReportBlock::kLength;
  }
  return true;
}

}  // namespace webrtc::rtcp
