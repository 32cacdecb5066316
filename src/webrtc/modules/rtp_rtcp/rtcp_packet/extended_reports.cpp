/*
 * Reads and writes extended report packets as a sender ssrc followed by typed blocks.
 * ExtendedReports::Parse clears the old blocks, walks the payload and checks that each block fits
 * before handing it to a helper, which calls the matching block class. The block classes do no
 * bounds checks and rely on their caller for the buffer size. For sending, BlockLength sums the
 * blocks present and Create writes them in a fixed order, so a new block type has to be added to
 * both.
 */
#include "webrtc/modules/rtp_rtcp/rtcp_packet/extended_reports.h"

#include "webrtc/modules/rtp_rtcp/rtcp_packet/byte_io.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::rtcp {
namespace {

constexpr size_t kXrBlockHeaderLength = 4;

void XrCreateBlockHeader(uint8_t block_type, uint16_t block_length, uint8_t* buffer) {
  buffer[0] = block_type;
  buffer[1] = 0;
  WriteBe16(&buffer[2], block_length);
}

}  // namespace

void Rrtr::Parse(const uint8_t* buffer) {
  ntp_ = static_cast<uint64_t>(ReadBe32(&buffer[4])) << 32 | ReadBe32(&buffer[8]);
}

void Rrtr::Create(uint8_t* buffer) const {
  XrCreateBlockHeader(kBlockType, kBlockLength, buffer);
  WriteBe32(&buffer[4], static_cast<uint32_t>(ntp_ >> 32));
  WriteBe32(&buffer[8], static_cast<uint32_t>(ntp_));
}

// Replaces the list on success and leaves it alone on failure. A length of 0 passes and gives an
// empty list; 6 gives two items of 12 bytes.
bool Dlrr::Parse(const uint8_t* buffer, uint16_t block_length_32bits) {
  if (block_length_32bits % 3 != 0) {
    RTC_LOG(Warning, "Invalid size for dlrr block.");
    return false;
  }
  const size_t blocks_count = block_length_32bits / 3;
  const uint8_t* read_at = buffer + kXrBlockHeaderLength;
  sub_blocks_.resize(blocks_count);
  for (ReceiveTimeInfo& sub_block : sub_blocks_) {
    sub_block.ssrc = ReadBe32(&read_at[0]);
    sub_block.last_rr = ReadBe32(&read_at[4]);
    sub_block.delay_since_last_rr = ReadBe32(&read_at[8]);
    read_at += kSubBlockLength;
  }
  return true;
}

void Dlrr::Create(uint8_t* buffer) const {
  // BlockLength() is 0 for an empty list, so not even a block header may be written.
  if (sub_blocks_.empty()) return;
  XrCreateBlockHeader(kBlockType, static_cast<uint16_t>(3 * sub_blocks_.size()), buffer);
  uint8_t* write_at = buffer + kXrBlockHeaderLength;
  for (const ReceiveTimeInfo& sub_block : sub_blocks_) {
    WriteBe32(&write_at[0], sub_block.ssrc);
    WriteBe32(&write_at[4], sub_block.last_rr);
    WriteBe32(&write_at[8], sub_block.delay_since_last_rr);
    write_at += kSubBlockLength;
  }
}

// Offsets count from the block header: 4 header bytes and 8 words of body make 36, and the last
// field takes bytes 34 and 35. Create mirrors this layout, so a change to one needs the same
// change in the other.
void VoipMetric::Parse(const uint8_t* buffer) {
  ssrc_ = ReadBe32(&buffer[4]);
  RTCPVoIPMetric& m = voip_metric_;
  m.lossRate = buffer[8];
  m.discardRate = buffer[9];
  m.burstDensity = buffer[10];
  m.gapDensity = buffer[11];
  m.burstDuration = ReadBe16(&buffer[12]);
  m.gapDuration = ReadBe16(&buffer[14]);
  m.roundTripDelay = ReadBe16(&buffer[16]);
  m.endSystemDelay = ReadBe16(&buffer[18]);
  m.signalLevel = buffer[20];
  m.noiseLevel = buffer[21];
  m.RERL = buffer[22];
  m.Gmin = buffer[23];
  m.Rfactor = buffer[24];
  m.extRfactor = buffer[25];
  m.MOSLQ = buffer[26];
  m.MOSCQ = buffer[27];
  m.RXconfig = buffer[28];
  // buffer[29] is reserved.
  m.JBnominal = ReadBe16(&buffer[30]);
  m.JBmax = ReadBe16(&buffer[32]);
  m.JBabsMax = ReadBe16(&buffer[34]);
}

void VoipMetric::Create(uint8_t* buffer) const {
  XrCreateBlockHeader(kBlockType, kBlockLength, buffer);
  const RTCPVoIPMetric& m = voip_metric_;
  WriteBe32(&buffer[4], ssrc_);
  buffer[8] = m.lossRate;
  buffer[9] = m.discardRate;
  buffer[10] = m.burstDensity;
  buffer[11] = m.gapDensity;
  WriteBe16(&buffer[12], m.burstDuration);
  WriteBe16(&buffer[14], m.gapDuration);
  WriteBe16(&buffer[16], m.roundTripDelay);
  WriteBe16(&buffer[18], m.endSystemDelay);
  buffer[20] = m.signalLevel;
  buffer[21] = m.noiseLevel;
  buffer[22] = m.RERL;
  buffer[23] = m.Gmin;
  buffer[24] = m.Rfactor;
  buffer[25] = m.extRfactor;
  buffer[26] = m.MOSLQ;
  buffer[27] = m.MOSCQ;
  buffer[28] = m.RXconfig;
  // Set explicitly, or whatever the buffer held before would go out in the reserved byte.
  buffer[29] = 0;
  WriteBe16(&buffer[30], m.JBnominal);
  WriteBe16(&buffer[32], m.JBmax);
  WriteBe16(&buffer[34], m.JBabsMax);
}

void TargetBitrate::Parse(const uint8_t* buffer, uint16_t block_length) {
  bitrates_.clear();
  bitrates_.reserve(block_length);  // the caller checked the block fits
  const uint8_t* read_at = buffer + kXrBlockHeaderLength;
  for (size_t i = 0; i < block_length; ++i) {
    // A first byte of 0x21 means spatial layer 2 and temporal layer 1; the next bytes 00 01 F4
    // give 500 kbps.
    bitrates_.push_back(BitrateItem{static_cast<uint8_t>(read_at[0] >> 4),
                                    static_cast<uint8_t>(read_at[0] & 0x0F), ReadBe24(&read_at[1])});
    read_at += 4;
  }
}

void TargetBitrate::AddTargetBitrate(uint8_t spatial_layer, uint8_t temporal_layer,
                                     uint32_t target_bitrate_kbps) {
  // Create packs both layers into one byte and the rate into three. A temporal layer above 15
  // would spill into the spatial bits, and a larger rate would lose its top byte.
  RTC_CHECK(spatial_layer <= 0x0F);
  RTC_CHECK(temporal_layer <= 0x0F);
  RTC_CHECK(target_bitrate_kbps <= 0xFFFFFF);
  bitrates_.push_back(BitrateItem{spatial_layer, temporal_layer, target_bitrate_kbps});
}

void TargetBitrate::Create(uint8_t* buffer) const {
  XrCreateBlockHeader(kBlockType, static_cast<uint16_t>(bitrates_.size()), buffer);
  uint8_t* write_at = buffer + kXrBlockHeaderLength;
  for (const BitrateItem& item : bitrates_) {
    write_at[0] = static_cast<uint8_t>(item.spatial_layer << 4 | item.temporal_layer);
    WriteBe24(&write_at[1], item.target_bitrate_kbps);
    write_at += 4;
  }
}

bool ExtendedReports::Parse(const RtcpCommonHeader& packet) {
  if (packet.payload_size_bytes() < kXrBaseLength) {
    RTC_LOG(Warning, "Packet is too small to be an ExtendedReports packet.");
    return false;
  }
  sender_ssrc_ = ReadBe32(packet.payload());
  // Cleared first because the object may be reused: the Rrtr, Dlrr and VoIP helpers take a block
  // that is already present as a repeat and skip the new one.
  rrtr_block_.reset();
  dlrr_block_.ClearItems();
  voip_metric_block_.reset();
  target_bitrate_.reset();

  const uint8_t* current_block = packet.payload() + kXrBaseLength;
  const uint8_t* const packet_end = packet.payload() + packet.payload_size_bytes();
  // Fewer than 4 bytes left cannot hold a block header and are ignored. Each round moves on by at
  // least 4 bytes, so the loop ends even on zero-length blocks.
  while (packet_end - current_block >= static_cast<ptrdiff_t>(kXrBlockHeaderLength)) {
    const uint8_t block_type = current_block[0];
    const uint16_t block_length = ReadBe16(&current_block[2]);
    // The length leaves out the block header: 6 words make 4 + 24 = 28 bytes.
    const size_t block_size = kXrBlockHeaderLength + 4u * block_length;
    if (static_cast<size_t>(packet_end - current_block) < block_size) {
      RTC_LOG(Warning, "Report block in extended report packet is too big.");
      return false;
    }
    switch (block_type) {
      case Rrtr::kBlockType:
        ParseRrtrBlock(current_block, block_length);
        break;
      case Dlrr::kBlockType:
        ParseDlrrBlock(current_block, block_length);
        break;
      case VoipMetric::kBlockType:
        ParseVoipMetricBlock(current_block, block_length);
        break;
      case TargetBitrate::kBlockType:
        ParseTargetBitrateBlock(current_block, block_length);
        break;
      default:
        RTC_LOG(Warning, "Unknown extended report block type ", static_cast<int>(block_type));
        break;
    }
    current_block += block_size;
  }
  return true;
}

// The last call wins here, while a received packet keeps its first valid Rrtr.
void ExtendedReports::SetRrtr(const Rrtr& rrtr) {
  if (rrtr_block_) RTC_LOG(Warning, "Rrtr already set, overwriting.");
  rrtr_block_.emplace(rrtr);
}

bool ExtendedReports::AddDlrrItem(const ReceiveTimeInfo& time_info) {
  // Limits only the items added here; Parse takes as many as the block holds. Fifty items make a
  // block length field of 150.
  if (dlrr_block_.sub_blocks().size() >= Dlrr::kMaxNumberOfDlrrItems) {
    RTC_LOG(Warning, "Reached maximum number of DLRR items.");
    return false;
  }
  dlrr_block_.AddDlrrItem(time_info);
  return true;
}

void ExtendedReports::SetVoipMetric(const VoipMetric& voip_metric) {
  if (voip_metric_block_) RTC_LOG(Warning, "Voip metric already set, overwriting.");
  voip_metric_block_.emplace(voip_metric);
}

// An Rrtr and two Dlrr items give 4 + 12 + 28 = 44 bytes after the packet header. A target bitrate
// that is set but has no items still counts its 4-byte block header.
size_t ExtendedReports::BlockLength() const {
  return kHeaderLength + kXrBaseLength + (rrtr_block_ ? Rrtr::kLength : 0) + dlrr_block_.BlockLength() +
         (voip_metric_block_ ? VoipMetric::kLength : 0) + (target_bitrate_ ? target_bitrate_->BlockLength() : 0);
}

bool ExtendedReports::Create(uint8_t* packet, size_t* index, size_t max_length,
                             PacketReadyCallback callback) const {
  // Tested again after each OnBufferFull, so this packet is not started until all of it fits.
  while (*index + BlockLength() > max_length) {
    if (!OnBufferFull(packet, index, callback)) return false;
  }
  const size_t index_end = *index + BlockLength();
  constexpr uint8_t kReserved = 0;
  CreateHeader(kReserved, kPacketType, HeaderLength(), packet, index);
  WriteBe32(packet + *index, sender_ssrc_);
  *index += kXrBaseLength;
  if (rrtr_block_) {
    rrtr_block_->Create(packet + *index);
    *index += Rrtr::kLength;
  }
  if (dlrr_block_) {
    dlrr_block_.Create(packet + *index);
    *index += dlrr_block_.BlockLength();
  }
  if (voip_metric_block_) {
    voip_metric_block_->Create(packet + *index);
    *index += VoipMetric::kLength;
  }
  if (target_bitrate_) {
    target_bitrate_->Create(packet + *index);
    *index += target_bitrate_->BlockLength();
  }
  // Fails when a block is counted in BlockLength() but not written above, or the reverse.
  RTC_CHECK(*index == index_end);
  return true;
}

void ExtendedReports::ParseRrtrBlock(const uint8_t* block, uint16_t block_length) {
  // Rrtr::Parse reads a fixed 12 bytes, so a block of another length is dropped before it; the
  // rest of the packet is still parsed.
  if (block_length != Rrtr::kBlockLength) {
    RTC_LOG(Warning, "Incorrect rrtr block size ", static_cast<int>(block_length), " Should be ",
            static_cast<int>(Rrtr::kBlockLength));
    return;
  }
  if (rrtr_block_) {
    RTC_LOG(Warning, "Two rrtr blocks found in same Extended Report packet");
    return;
  }
  rrtr_block_.emplace();
  rrtr_block_->Parse(block);
}

void ExtendedReports::ParseDlrrBlock(const uint8_t* block, uint16_t block_length) {
  // Set means non-empty, so a first block with no items or a bad length does not keep a later one
  // out.
  if (dlrr_block_) {
    RTC_LOG(Warning, "Two Dlrr blocks found in same Extended Report packet");
    return;
  }
  dlrr_block_.Parse(block, block_length);
}

void ExtendedReports::ParseVoipMetricBlock(const uint8_t* block, uint16_t block_length) {
  if (block_length != VoipMetric::kBlockLength) {
    RTC_LOG(Warning, "Incorrect voip metric block size ", static_cast<int>(block_length), " Should be ",
            static_cast<int>(VoipMetric::kBlockLength));
    return;
  }
  if (voip_metric_block_) {
    RTC_LOG(Warning, "Two Voip Metric blocks found in same Extended Report packet");
    return;
  }
  voip_metric_block_.emplace();
  voip_metric_block_->Parse(block);
}

// Every item is one word, so no length needs rejecting; 0 leaves the value present with an empty
// list.
void ExtendedReports::ParseTargetBitrateBlock(const uint8_t* block, uint16_t block_length) {
  target_bitrate_.emplace();
  target_bitrate_->Parse(block, block_length);
}

}  // namespace webrtc::rtcp
