// Packets built with every typed writer, decoded by tshark: the decoder
// must see no malformed packet and raise no expert message, and the fields
// it decodes must equal ours.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fakes/pcap_writer.h"
#include "fakes/scratch_dir.h"
#include "fakes/tshark_run.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "xpal/xpal_clock.h"

namespace {

// Checks the RTP writers against an independent decoder: packets are built, saved to a pcap, read
// back by tshark and compared column by column. A packet goes through Start, the typed setters,
// the payload or padding and then Finish, which stores both its bytes and the values expected from
// the decoder. The test replays the stored bytes into the capture under a virtual clock and
// appends one broken packet. Rows are matched to expectations by position alone, so the order of
// the Finish calls is the order of frames and of the row numbers used in the checks.
constexpr uint16_t kTsharkRtpPort = 5004;

// What we wrote into one packet, in writing order.
struct TsharkExpected {
  // The header fields are read back from the packet by its getters, not copied from the arguments
  // given to Start.
  uint16_t seq = 0;
  uint32_t ssrc = 0;
  bool marker = false;
  uint8_t payload_type = 0;
  std::vector<std::pair<int, std::vector<uint8_t>>> elements;  // id, data
};

// Two lowercase digits per byte with no separator, to match the decoder's data column: {0x01,
// 0xBE} gives "01be".
std::string TsharkHex(const std::vector<uint8_t>& bytes) {
  std::string hex;
  // Two digits and the terminating null that snprintf writes.
  char two[3];
  for (const uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

// Builds the text expected for a field that occurs several times in one packet: {2, 5, 3} gives
// "2,5,3". An empty list gives "", which is what the packet without extensions must match.
template <typename T>
std::string TsharkJoin(const std::vector<T>& values) {
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ",";
    if constexpr (std::is_same_v<T, std::string>) {
      joined += values[i];
    } else {
      joined += std::to_string(values[i]);
    }
  }
  return joined;
}

// Keeps expected_ and wire_ in step: entry i of one describes the bytes in entry i of the other.
class RtpTsharkPackets {
 public:
  RtpTsharkPackets() {
    // Lets one packet leave the one-byte form, which holds at most 16 data bytes per element; the
    // 17-byte MID depends on this.
    map_.SetExtmapAllowMixed(true);
    map_.RegisterType(1, webrtc::kRtpExtensionTransmissionTimeOffset);
    map_.RegisterType(2, webrtc::kRtpExtensionAudioLevel);
    map_.RegisterType(3, webrtc::kRtpExtensionAbsoluteSendTime);
    map_.RegisterType(5, webrtc::kRtpExtensionTransportSequenceNumber);
    map_.RegisterType(6, webrtc::kRtpExtensionPlayoutDelay);
    map_.RegisterType(8, webrtc::kRtpExtensionVideoTiming);
    map_.RegisterType(11, webrtc::kRtpExtensionMid);
  }

  webrtc::RtpPacketToSend Start(uint16_t seq, bool marker) {
    webrtc::RtpPacketToSend packet(&map_);
    packet.SetSequenceNumber(seq);
    // Sequence number, SSRC and timestamp all follow from seq, so a row paired with the wrong
    // packet shows up. Seq 100 gives SSRC 0x112233a8 and timestamp 16000.
    packet.SetSsrc(0x11223344u + seq);
    packet.SetTimestamp(160u * seq);
    packet.SetMarker(marker);
    packet.SetPayloadType(111);
    return packet;
  }

  // Notes where each written element's data lies, by type, in writing order.
  void Finish(const webrtc::RtpPacketToSend& packet, const std::vector<webrtc::HeaderExtensionType>& written) {
    TsharkExpected e;
    e.seq = packet.SequenceNumber();
    e.ssrc = packet.Ssrc();
    e.marker = packet.Marker();
    e.payload_type = packet.PayloadType();
    for (const webrtc::HeaderExtensionType type : written) {
      // Read only once the packet is complete, because a later writer can move earlier elements,
      // as the promotion to the two-byte form does. The bytes are then copied out of the packet's
      // buffer.
      const auto data = packet.FindExtension(type);
      // A failure returns before either push below, so the two vectors keep equal lengths.
      ASSERT_FALSE(data.empty()) << type;
      e.elements.emplace_back(map_.GetId(type), std::vector<uint8_t>(data.begin(), data.end()));
    }
    expected_.push_back(std::move(e));
    wire_.emplace_back(packet.data(), packet.data() + packet.size());
  }

  const std::vector<TsharkExpected>& expected() const { return expected_; }
  const std::vector<std::vector<uint8_t>>& wire() const { return wire_; }

 private:
  webrtc::RtpHeaderExtensionMap map_;
  std::vector<TsharkExpected> expected_;
  std::vector<std::vector<uint8_t>> wire_;
};

void TsharkFillPayload(webrtc::RtpPacketToSend& packet, size_t size) {
  uint8_t* payload = packet.AllocatePayload(size);
  ASSERT_NE(payload, nullptr);
  // A varied pattern that wraps at 256: index 36 gives 253 and index 37 gives 4.
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
}

TEST(RtpTshark, EveryWriterDecodesCleanlyWithOurFields) {
  if (!fakes::TsharkAvailable()) {
    GTEST_SKIP() << "tshark is not installed: run scripts/setup to check our RTP against it";
  }
  RtpTsharkPackets packets;
  {
    // One-byte block with every fixed-size writer.
    auto p = packets.Start(100, true);
    ASSERT_TRUE(p.SetAudioLevel(true, 33));
    ASSERT_TRUE(p.SetTransportSequenceNumber(0xBEEF));
    ASSERT_TRUE(p.SetAbsoluteSendTime(0x123456));
    ASSERT_TRUE(p.SetTransmissionTimeOffset(-90));
    ASSERT_TRUE(p.SetPlayoutDelay(100, 400));
    ASSERT_TRUE(p.SetMid("audio0"));
    TsharkFillPayload(p, 160);
    // The types repeat the order of the setters above, since the decoder lists elements as they
    // lie in the packet and the joined strings are compared whole.
    packets.Finish(p, {webrtc::kRtpExtensionAudioLevel, webrtc::kRtpExtensionTransportSequenceNumber,
                       webrtc::kRtpExtensionAbsoluteSendTime, webrtc::kRtpExtensionTransmissionTimeOffset,
                       webrtc::kRtpExtensionPlayoutDelay, webrtc::kRtpExtensionMid});
  }
  {
    // One-byte elements (video timing among them), then promoted to the
    // two-byte form by a 17-byte MID.
    auto p = packets.Start(101, false);
    ASSERT_TRUE(p.SetAudioLevel(false, 127));
    ASSERT_TRUE(p.SetTransportSequenceNumber(1));
    ASSERT_TRUE(p.SetVideoTimingPacerExitDelta(70000));
    ASSERT_TRUE(p.SetVideoTimingNetwork2Delta(12));
    ASSERT_TRUE(p.SetMid("mid-of-17-bytes!!"));
    TsharkFillPayload(p, 160);
    // Both timing setters fill the same element, so its type is listed once.
    packets.Finish(p, {webrtc::kRtpExtensionAudioLevel, webrtc::kRtpExtensionTransportSequenceNumber,
                       webrtc::kRtpExtensionVideoTiming, webrtc::kRtpExtensionMid});
  }
  {
    // Three CSRCs before the block.
    auto p = packets.Start(102, false);
    const uint32_t csrcs[] = {0xA, 0xB, 0xC};
    ASSERT_TRUE(p.SetCsrcs(csrcs));
    ASSERT_TRUE(p.SetAudioLevel(true, 0));
    TsharkFillPayload(p, 40);
    packets.Finish(p, {webrtc::kRtpExtensionAudioLevel});
  }
  {
    // 50 bytes of padding after the payload.
    auto p = packets.Start(103, false);
    ASSERT_TRUE(p.SetTransportSequenceNumber(2));
    TsharkFillPayload(p, 20);
    ASSERT_TRUE(p.SetPadding(50));
    packets.Finish(p, {webrtc::kRtpExtensionTransportSequenceNumber});
  }
  {
    // Padding only, as a probe sends it.
    auto p = packets.Start(104, false);
    ASSERT_TRUE(p.SetTransportSequenceNumber(3));
    ASSERT_TRUE(p.SetPadding(224));
    packets.Finish(p, {webrtc::kRtpExtensionTransportSequenceNumber});
  }
  {
    // No extension at all.
    auto p = packets.Start(105, false);
    TsharkFillPayload(p, 10);
    packets.Finish(p, {});
  }

  // Last, a control the decoder must flag: 15 CSRCs announced in 16 bytes.
  const std::vector<uint8_t> malformed = {0x8F, 111, 0, 200, 0, 0, 0, 1, 0, 0, 0, 5, 1, 2, 3, 4};

  zorva::testing::ScratchDir dir;
  const std::string pcap = dir.file("rtp.pcap");
  // Milliseconds since the epoch; this must precede the first AddUdp, as the frame times checked
  // at the end come from this clock.
  xpal_vclock_enable(1000, 1700000000000);
  {
    // The inner scope ends the writer's life before tshark opens the file.
    fakes::PcapWriter writer(pcap);
    ASSERT_TRUE(writer.ok());
    for (const auto& bytes : packets.wire()) {
      ASSERT_TRUE(writer.AddUdp(40000, kTsharkRtpPort, bytes));
      // Advancing after the write leaves frame 1 at the start time and puts frame 2 at 20 ms.
      xpal_vclock_advance(20);
    }
    ASSERT_TRUE(writer.AddUdp(40000, kTsharkRtpPort, malformed));
    ASSERT_TRUE(writer.Close());
  }
  xpal_vclock_disable();

  // The order of these names fixes the column indexes used below, from 0 for rtp.seq to 10 for
  // frame.time_epoch.
  const fakes::TsharkOutput out = fakes::TsharkRun(
      pcap, kTsharkRtpPort,
      {"rtp.seq", "rtp.ssrc", "rtp.marker", "rtp.p_type", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len",
       "rtp.ext.rfc5285.data", "rtp.csrc.item", "rtp.padding.count", "_ws.malformed", "frame.time_epoch"});
  ASSERT_TRUE(out.ok) << out.error;
  // The control's is the only expert message, so ours raised none.
  ASSERT_EQ(out.expert.size(), 1u) << TsharkJoin(out.expert);
  // Frames count from 1, so the control after six good packets is frame 7. Comparing rfind from
  // position 0 with 0 is a prefix test.
  EXPECT_EQ(out.expert[0].rfind("frame 7: ", 0), 0u) << out.expert[0];
  EXPECT_NE(out.expert[0].find("Malformed"), std::string::npos) << out.expert[0];
  ASSERT_EQ(out.rows.size(), packets.expected().size() + 1);
  ASSERT_EQ(out.rows.back().size(), 11u);
  // Shows that the malformed column does get filled, which gives meaning to the empty value
  // required of the other rows.
  EXPECT_NE(out.rows.back()[9], "");
  for (size_t i = 0; i < packets.expected().size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string>& row = out.rows[i];
    ASSERT_EQ(row.size(), 11u);
    const TsharkExpected& e = packets.expected()[i];
    EXPECT_EQ(row[0], std::to_string(e.seq));
    char ssrc[16];
    // The SSRC column is text in hex, padded to eight digits, unlike the decimal sequence number.
    std::snprintf(ssrc, sizeof(ssrc), "0x%08x", e.ssrc);
    EXPECT_EQ(row[1], ssrc);
    EXPECT_EQ(row[2], e.marker ? "1" : "0");
    EXPECT_EQ(row[3], std::to_string(e.payload_type));
    std::vector<int> ids, lengths;
    std::vector<std::string> data;
    for (const auto& [id, bytes] : e.elements) {
      ids.push_back(id);
      lengths.push_back(static_cast<int>(bytes.size()));
      data.push_back(TsharkHex(bytes));
    }
    EXPECT_EQ(row[4], TsharkJoin(ids));
    EXPECT_EQ(row[5], TsharkJoin(lengths));
    EXPECT_EQ(row[6], TsharkJoin(data));
    EXPECT_EQ(row[9], "");  // not malformed
  }
  // The CSRCs, the padding counts and the virtual clock's stamps.
  EXPECT_EQ(out.rows[2][7], "0x0000000a,0x0000000b,0x0000000c");
  EXPECT_EQ(out.rows[3][8], "50");
  EXPECT_EQ(out.rows[4][8], "224");
  // Fourteen characters cover ten digits of seconds, the point and the milliseconds; finer digits
  // are ignored.
  EXPECT_EQ(out.rows[0][10].substr(0, 14), "1700000000.000");
  EXPECT_EQ(out.rows[1][10].substr(0, 14), "1700000000.020");
}

}  // namespace
