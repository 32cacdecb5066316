/*
 * Reads and writes a receiver report, leaving the layout of each block to ReportBlock. The
 * header's count field decides how many blocks Parse reads, and Create fills that field from the
 * list size.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"

#include <utility>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {

bool ReceiverReport::Parse(const RtcpCommonHeader& packet) {
  const uint8_t report_blocks_count = packet.count();
  // Two blocks need 4 + 48 = 52 bytes. Bytes beyond the announced blocks are ignored. With this
  // check passed, each block below has its full 24 bytes, so the result of its Parse is not looked
  // at.
  if (packet.payload_size_bytes() < kRrBaseLength + report_blocks_count * ReportBlock::kLength) {
    RTC_LOG(Warning, "Packet is too small to contain all the data.");
    return false;
  }
  sender_ssrc_ = ReadBe32(packet.payload());
  const uint8_t* next_report_block = packet.payload() + kRrBaseLength;
  report_blocks_.resize(report_blocks_count);
  for (ReportBlock& block : report_blocks_) {
    block.Parse(next_report_block, ReportBlock::kLength);
    next_report_block += ReportBlock::kLength;
  }
  return true;
}

bool ReceiverReport::SetReportBlocks(std::vector<ReportBlock> blocks) {
  // CreateHeader keeps just five bits of the count, so 32 blocks would be announced as 0.
  if (blocks.size() > kMaxNumberOfReportBlocks) {
    RTC_LOG(Warning, "Too many report blocks (", blocks.size(), ") for receiver report.");
    return false;
  }
  report_blocks_ = std::move(blocks);
  return true;
}

size_t ReceiverReport::BlockLength() const {
  return kHeaderLength + kRrBaseLength + report_blocks_.size() * ReportBlock::kLength;
}

bool ReceiverReport::Create(uint8_t* packet, size_t* index, size_t max_length,
                            PacketReadyCallback callback) const {
  // Runs at most one flush: afterwards *index is 0, and a report that still does not fit makes
  // OnBufferFull return false.
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  CreateHeader(report_blocks_.size(), kPacketType, HeaderLength(), packet, index);
  WriteBe32(packet + *index, sender_ssrc_);
  *index += kRrBaseLength;
  for (const ReportBlock& block : report_blocks_) {
    block.Create(packet + *index);
    *index += ReportBlock::kLength;
  }
  return true;
}

}  // namespace webrtc::rtcp
