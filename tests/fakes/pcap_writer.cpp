/*
 * Builds every datagram in memory as a complete IPv4 packet, then appends it to a stdio file
 * behind a pcap record header. The constructor opens the file and writes the file header, AddUdp
 * adds one record per call, and Close ends the file and reports the overall result. A failed write
 * sets failed_, which is not cleared again, so ok() turns false and later AddUdp calls stop at
 * once. The pcap fields are little-endian while the packet's own fields are in network order,
 * hence the two sets of put helpers.
 */
#include "fakes/pcap_writer.h"

#include <vector>

#include "xpal/xpal.h"

namespace fakes {
namespace {

// Classic pcap, little-endian, microsecond stamps.
//   file header: magic u32 | version 2.4 (u16, u16) | thiszone i32 | sigfigs u32 | snaplen u32 | linktype u32
//   record:      ts_sec u32 | ts_usec u32 | incl_len u32 | orig_len u32 | bytes
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
// Equal to the largest packet AddUdp accepts, so no packet is cut short and both record lengths
// are the same.
constexpr uint32_t kPcapSnapLen = 65535;
constexpr uint32_t kLinkTypeIpv4 = 228;
constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kUdpHeaderSize = 8;
constexpr uint32_t kLoopback = 0x7F000001;

void pcapPutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void pcapPutLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void pcapPutBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void pcapPutBe32(std::vector<uint8_t>& out, uint32_t v) {
  pcapPutBe16(out, static_cast<uint16_t>(v >> 16));
  pcapPutBe16(out, static_cast<uint16_t>(v));
}

// The IPv4 header checksum: ones' complement of the ones' complement sum.
uint16_t pcapIpv4Checksum(const uint8_t* header) {
  // Sums big-endian 16-bit words and folds the carries back in. With a 4-byte payload and id 1 the
  // sum is 0x1C334, which folds to 0xC335 and gives the checksum 0x3CCA.
  uint32_t sum = 0;
  for (size_t i = 0; i < kIpv4HeaderSize; i += 2) sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

PcapWriter::PcapWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
  if (file_ == nullptr) return;
  std::vector<uint8_t> header;
  pcapPutLe32(header, kPcapMagic);
  pcapPutLe16(header, 2);
  pcapPutLe16(header, 4);
  pcapPutLe32(header, 0);
  pcapPutLe32(header, 0);
  pcapPutLe32(header, kPcapSnapLen);
  pcapPutLe32(header, kLinkTypeIpv4);
  failed_ = std::fwrite(header.data(), 1, header.size(), file_) != header.size();
}

PcapWriter::~PcapWriter() { Close(); }

bool PcapWriter::Close() {
  // Also reached from the destructor after an explicit Close, where the null file_ prevents a
  // second fclose.
  if (file_ == nullptr) return false;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return closed && !failed_;
}

bool PcapWriter::AddUdp(uint16_t src_port, uint16_t dst_port, std::span<const uint8_t> payload) {
  if (!ok()) return false;
  const size_t total = kIpv4HeaderSize + kUdpHeaderSize + payload.size();
  // The IPv4 length field has 16 bits, which leaves at most 65535 - 28 = 65507 payload bytes.
  // Nothing has been written yet, so failed_ stays clear and later datagrams can still be added.
  if (total > 65535) return false;
  std::vector<uint8_t> packet;
  packet.reserve(total);
  packet.push_back(0x45);  // version 4, 5 words
  packet.push_back(0);
  pcapPutBe16(packet, static_cast<uint16_t>(total));
  pcapPutBe16(packet, ip_id_++);
  pcapPutBe16(packet, 0x4000);  // don't fragment
  packet.push_back(64);         // TTL
  packet.push_back(17);         // UDP
  pcapPutBe16(packet, 0);       // checksum, below
  pcapPutBe32(packet, kLoopback);
  pcapPutBe32(packet, kLoopback);
  // Must run while the checksum field is still zero; the result then replaces bytes 10 and 11.
  const uint16_t checksum = pcapIpv4Checksum(packet.data());
  packet[10] = static_cast<uint8_t>(checksum >> 8);
  packet[11] = static_cast<uint8_t>(checksum);
  pcapPutBe16(packet, src_port);
  pcapPutBe16(packet, dst_port);
  pcapPutBe16(packet, static_cast<uint16_t>(kUdpHeaderSize + payload.size()));
  pcapPutBe16(packet, 0);  // no UDP checksum (allowed over IPv4)
  packet.insert(packet.end(), payload.begin(), payload.end());

  const int64_t now_us = xpal_time_us();
  std::vector<uint8_t> record;
  // Splits the clock into seconds and the rest: 2500000 us becomes 2 and 500000.
  pcapPutLe32(record, static_cast<uint32_t>(now_us / 1000000));
  pcapPutLe32(record, static_cast<uint32_t>(now_us % 1000000));
  pcapPutLe32(record, static_cast<uint32_t>(packet.size()));
  pcapPutLe32(record, static_cast<uint32_t>(packet.size()));
  if (std::fwrite(record.data(), 1, record.size(), file_) != record.size() ||
      std::fwrite(packet.data(), 1, packet.size(), file_) != packet.size()) {
    failed_ = true;
  }
  return !failed_;
}

}  // namespace fakes
