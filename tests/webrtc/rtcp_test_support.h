// Helpers of the RTCP packet tests: a capture of the engine's log lines and
// the walk from bytes to a parsed packet of one type.
#ifndef ZP_TESTS_WEBRTC_RTCP_TEST_SUPPORT_H
#define ZP_TESTS_WEBRTC_RTCP_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"
#include "webrtc/rtc_base/buffer.h"
#include "webrtc/rtc_base/logging.h"

namespace rtcp_test {

class RtcpLogCapture : public rtc::RtcLogSink {
 public:
  RtcpLogCapture() { rtc::addRtcLogSink(this, rtc::kRtcLogVerbose); }
  ~RtcpLogCapture() override { rtc::removeRtcLogSink(this); }
  RtcpLogCapture(const RtcpLogCapture&) = delete;
  RtcpLogCapture& operator=(const RtcpLogCapture&) = delete;
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override { lines.emplace_back(message); }
  bool Contains(std::string_view text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

inline std::vector<uint8_t> ToBytes(const rtc::Buffer& buffer) {
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

inline std::vector<uint8_t> BuildBytes(const webrtc::rtcp::RtcpPacket& packet) {
  return ToBytes(packet.Build());
}

// Parses the one RTCP packet that fills `bytes` into `out` (any class with
// Parse(const RtcpCommonHeader&)).
template <typename Packet>
bool ParseSingle(const std::vector<uint8_t>& bytes, Packet* out) {
  webrtc::rtcp::RtcpCommonHeader header;
  if (!header.Parse(bytes.data(), bytes.size())) return false;
  if (header.packet_size() != bytes.size()) return false;
  return out->Parse(header);
}

// A packet of `type` and `count` around `payload`, whose size must be a
// multiple of 4.
inline std::vector<uint8_t> WrapPayload(uint8_t count, uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet = {static_cast<uint8_t>(0x80 | count), type,
                                 static_cast<uint8_t>((payload.size() / 4) >> 8),
                                 static_cast<uint8_t>(payload.size() / 4)};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

inline void AppendBe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// Every strict prefix of `packet` is refused. With `parse`, so is every
// shorter payload (a multiple of 4, the length field rewritten to match),
// for the types whose counts or fixed layout bind every byte.
inline void ExpectRawPrefixesRefused(const std::vector<uint8_t>& packet) {
  for (size_t n = 0; n < packet.size(); ++n) {
    webrtc::rtcp::RtcpCommonHeader header;
    EXPECT_FALSE(header.Parse(packet.data(), n)) << "raw prefix of " << n;
  }
}

template <typename Parse>
void ExpectEveryPrefixRefused(const std::vector<uint8_t>& packet, Parse parse) {
  ExpectRawPrefixesRefused(packet);
  for (size_t payload = 0; payload + 4 < packet.size(); payload += 4) {
    std::vector<uint8_t> cut(packet.begin(), packet.begin() + 4 + static_cast<std::ptrdiff_t>(payload));
    cut[0] &= 0xDF;  // no padding bit: the cut removed it
    cut[2] = static_cast<uint8_t>((payload / 4) >> 8);
    cut[3] = static_cast<uint8_t>(payload / 4);
    webrtc::rtcp::RtcpCommonHeader header;
    ASSERT_TRUE(header.Parse(cut.data(), cut.size()));
    EXPECT_FALSE(parse(header)) << "payload cut to " << payload;
  }
}

}  // namespace rtcp_test

#endif  // ZP_TESTS_WEBRTC_RTCP_TEST_SUPPORT_H
