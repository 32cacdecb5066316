// Writes classic pcap files of UDP datagrams with raw IPv4 headers made
// here, stamped from the xpal clock (the virtual one when a test runs on
// it), so that an outside decoder can read what the code under test built.
// Loopback addresses only. One thread.
#ifndef ZP_TESTS_FAKES_PCAP_WRITER_H
#define ZP_TESTS_FAKES_PCAP_WRITER_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace fakes {

class PcapWriter {
 public:
  // Creates (truncates) `path` and writes the file header (link type: raw
  // IPv4). ok() tells whether the file could be written.
  explicit PcapWriter(const std::string& path);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool ok() const { return file_ != nullptr && !failed_; }

  // One datagram from 127.0.0.1:src_port to 127.0.0.1:dst_port, stamped
  // with xpal_time_us(). False when the datagram cannot fit one IPv4 packet
  // or the write fails.
  bool AddUdp(uint16_t src_port, uint16_t dst_port, std::span<const uint8_t> payload);
  // Flushes and closes; later writes fail.
  bool Close();

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  uint16_t ip_id_ = 1;
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_PCAP_WRITER_H
