// Every RTCP writer's output, decoded by tshark: each packet of a compound
// holding every type must pass its length check with nothing malformed, the
// only expert message allowed is the one tshark raises on the
// presentation-time report's zero APP name, and the fields tshark decodes
// must equal ours.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fakes/pcap_writer.h"
#include "fakes/scratch_dir.h"
#include "fakes/tshark_run.h"
#include "fakes/twcc_feedback_builder.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/app.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/bye.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/fir.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/nack.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/pli.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/remb.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sdes.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "xpal/xpal_clock.h"

namespace {

namespace rtcp = webrtc::rtcp;

// The same port addresses the captured datagrams and is handed to the tshark run; the two must
// agree for the frames to be decoded as RTCP.
constexpr uint16_t kRtcpTsharkPort = 5005;

// The text must match tshark's character for character: lower case and padded to eight digits, as
// in 0x51000001.
std::string RtcpTsharkHex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

std::string RtcpTsharkHexBytes(const uint8_t* data, size_t size) {
  std::string hex;
  // Holds two digits and the terminating zero. Bytes are joined without separators, so 0x0A, 0xFF
  // becomes "0aff".
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof(two), "%02x", data[i]);
    hex += two;
  }
  return hex;
}

// Appends `value` to a ','-joined list, as tshark aggregates the
// occurrences of one field.
void RtcpTsharkAppend(std::string* list, const std::string& value) {
  // The comma goes in front of each value but the first, so a list never ends in one.
  if (!list->empty()) *list += ",";
  *list += value;
}

std::vector<uint8_t> RtcpTsharkBytes(const rtcp::RtcpPacket& packet) {
  // Copies the bytes out, so the result does not depend on the local buffer, which ends with this
  // function.
  const rtc::Buffer buffer = packet.Build();
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

rtcp::ReportBlock RtcpTsharkBlock(uint32_t ssrc, uint8_t fraction, int32_t cumulative, uint32_t seed) {
  // The seed gives each block its own sequence, jitter and timing values, so swapped blocks or
  // fields would show up in the compared lists. Seed 1 gives a jitter of 17 and a highest sequence
  // number of 65537.
  rtcp::ReportBlock block;
  block.SetMediaSsrc(ssrc);
  block.SetFractionLost(fraction);
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one.
  EXPECT_TRUE(block.SetCumulativeLost(cumulative));
  block.SetExtHighestSeqNum(0x00010000u + seed);
  block.SetJitter(17 * seed);
  block.SetLastSr(0x12345600u + seed);
  block.SetDelayLastSr(0x00018000u + seed);
  return block;
}

// Arrivals giving a run-length chunk (20 received), a one-bit vector
// (received and lost in turn) and a two-bit vector holding a negative and a
// large delta.
std::vector<std::optional<int64_t>> RtcpTsharkArrivals() {
  std::vector<std::optional<int64_t>> arrivals;
  // 6'400'000 us is exactly 100 base-time units of 64 ms, so the first arrival at 6'404'000 is 16
  // ticks after that point.
  int64_t t = 6'400'000 + 3'000;
  for (int i = 0; i < 20; ++i) arrivals.push_back(t += 1'000);
  // `t` advances only in the branch taken, so losses leave it alone and received packets stay 1
  // ms, or 4 ticks, apart.
  for (int i = 0; i < 14; ++i) arrivals.push_back(i % 2 == 0 ? std::optional<int64_t>(t += 1'000) : std::nullopt);
  // Back 2 ms is -8 ticks and forward 100 ms is 400; neither fits an unsigned byte, so both need
  // status 2. The 500 us and 750 us steps that follow are 2 and 3 ticks.
  arrivals.push_back(t -= 2'000);
  arrivals.push_back(t += 100'000);
  arrivals.push_back(t += 500);
  arrivals.push_back(std::nullopt);
  arrivals.push_back(t += 750);
  return arrivals;
}

bool RtcpTsharkParseFeedback(const std::vector<uint8_t>& bytes, rtcp::TransportFeedback* feedback) {
  rtcp::RtcpCommonHeader header;
  // The size check rejects bytes left over after the packet, and the header has to parse before
  // the feedback can read from it.
  return header.Parse(bytes.data(), bytes.size()) && header.packet_size() == bytes.size() &&
         feedback->Parse(header);
}

// tshark's text for each delta: two bytes for a status-2 delta, one for a
// status-1 delta, in hex.
std::string RtcpTsharkDeltas(const rtcp::TransportFeedback& feedback) {
  std::string list;
  char text[8];
  for (const rtcp::TransportFeedback::ReceivedPacket& received : feedback.GetPackets()) {
    if (received.large_delta()) {
      // The cast keeps the two's-complement bits at 16-bit width: -8 prints as 0xfff8 and 400 as
      // 0x0190. Without it a negative value would be widened to int and print eight digits.
      std::snprintf(text, sizeof(text), "0x%04x", static_cast<uint16_t>(received.delta_ticks()));
    } else {
      std::snprintf(text, sizeof(text), "0x%02x", static_cast<uint8_t>(received.delta_ticks()));
    }
    RtcpTsharkAppend(&list, text);
  }
  return list;
}

// The chunks as tshark shows them: decimal, in wire order.
std::string RtcpTsharkChunks(const std::vector<uint8_t>& twcc_bytes, const rtcp::TransportFeedback& feedback) {
  // The last chunk is kept decoded, apart from the encoded ones, so it adds one to the count
  // unless it is empty.
  const size_t chunks = feedback.encoded_chunks().size() + (feedback.last_chunk().Empty() ? 0 : 1);
  std::string list;
  for (size_t i = 0; i < chunks; ++i) {
    // Chunks start right after the 20-byte fixed part, two bytes each. Reading them from the
    // packet also covers the last chunk, which has no encoded value in the list. Bytes 0x20, 0x03
    // give 8195.
    const size_t at = 20 + 2 * i;
    RtcpTsharkAppend(&list, std::to_string(twcc_bytes[at] << 8 | twcc_bytes[at + 1]));
  }
  return list;
}

TEST(RtcpTshark, EveryWriterDecodesCleanlyWithOurFields) {
  // Without the tool there is nothing to compare with, so the test reports itself as skipped, not
  // as passed.
  if (!fakes::TsharkAvailable()) {
    GTEST_SKIP() << "tshark is not installed: run scripts/setup to check our RTCP against it";
  }
  // Report packets.
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(0x51000001);
  // The halves differ, so a swap of the two 32-bit words would be seen in the separate msw and lsw
  // columns.
  sr.SetNtp(0x0123456789ABCDEFull);
  sr.SetRtpTimestamp(0x00ABCDEF);
  sr.SetPacketCount(321);
  sr.SetOctetCount(65432);
  // 70000 needs more than 16 bits of the 24-bit loss field, and 0x7FFFFF is its largest positive
  // value; 255 is the largest fraction.
  ASSERT_TRUE(sr.SetReportBlocks({RtcpTsharkBlock(0xA0000001, 25, 70000, 1), RtcpTsharkBlock(0xA0000002, 255, 0x7FFFFF, 2)}));
  rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(0x51000002);
  ASSERT_TRUE(rr.SetReportBlocks({RtcpTsharkBlock(0xA0000003, 0, 3, 3)}));
  rtcp::Sdes sdes;
  // The name lengths exercise the chunk padding, which needs at least one zero byte. 4 + 2 + 15 =
  // 21 bytes are filled with 3 zeros to 24, while 4 + 2 + 2 = 8 is aligned already and still gets
  // 4, making 12.
  ASSERT_TRUE(sdes.AddCName(0x51000001, "host@zp.invalid"));
  ASSERT_TRUE(sdes.AddCName(0x51000002, "ab"));
  rtcp::Bye bye;
  bye.SetSenderSsrc(0x51000001);
  ASSERT_TRUE(bye.SetCsrcs({0x51000003}));
  // A length byte and three characters fill one word exactly, so the reason needs no padding.
  bye.SetReason("bye");
  rtcp::PtsReport pts;
  pts.stream_id = 7;
  pts.presentation_time = 0x0000000100008000ull;
  pts.rtp_timestamp = 48000;
  std::vector<uint8_t> pts_data;
  pts.Write(&pts_data);
  rtcp::App pts_app;
  pts_app.SetSubType(rtcp::PtsReport::kAppSubType);
  pts_app.SetSsrc(0x51000001);
  pts_app.SetName(rtcp::PtsReport::kAppName);
  pts_app.SetData(pts_data.data(), pts_data.size());
  rtcp::App named_app;
  named_app.SetSubType(30);
  named_app.SetSsrc(0x51000001);
  named_app.SetName(0x5A504150);  // "ZPAP"
  // APP data has to be a multiple of four bytes; these are two words.
  const uint8_t app_data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  named_app.SetData(app_data, sizeof(app_data));

  // Transport-layer feedback.
  rtcp::Nack nack;
  nack.SetSenderSsrc(0x51000002);
  nack.SetMediaSsrc(0x51000001);
  // One item covers its first id and the 16 after it. 100 takes 101 as bit 0 and 116 as bit 15,
  // giving mask 0x8001; 117 is 17 away and starts a second item, and 65535 a third, both with mask
  // 0.
  nack.SetPacketIds({100, 101, 116, 117, 65535});
  rtcp::Tmmbr tmmbr;
  tmmbr.SetSenderSsrc(0x51000002);
  // The mantissa has 17 bits, at most 131071, so 300000 needs an exponent: 75000 << 2 is exact. A
  // bitrate that lost low bits would not equal the value read back at the end.
  tmmbr.AddTmmbr(rtcp::TmmbItem(0x51000001, 300000, 40));
  // tshark reads the 9-bit overhead from the item's last byte alone, so
  // ours stay below 256 here.
  tmmbr.AddTmmbr(rtcp::TmmbItem(0x51000003, 123457, 200));
  rtcp::Tmmbn tmmbn;
  tmmbn.SetSenderSsrc(0x51000001);
  tmmbn.AddTmmbr(rtcp::TmmbItem(0x51000002, 64000, 28));
  rtcp::RapidResyncRequest resync;
  resync.SetSenderSsrc(0x51000002);
  resync.SetMediaSsrc(0x51000001);
  fakes::TwccFeedbackOptions twcc_options;
  twcc_options.sender_ssrc = 0x51000002;
  twcc_options.media_ssrc = 0x51000001;
  twcc_options.feedback_sequence_number = 9;
  // The base 65530 makes the sequence numbers wrap after six statuses.
  const std::vector<uint8_t> twcc_raw = fakes::TwccFeedbackBuilder(twcc_options).BuildRaw(65530, RtcpTsharkArrivals());
  rtcp::TransportFeedback twcc;
  ASSERT_TRUE(RtcpTsharkParseFeedback(twcc_raw, &twcc));
  const std::vector<uint8_t> twcc_bytes = RtcpTsharkBytes(twcc);
  // The raw packet must come through parsing and rewriting unchanged, so that what tshark decodes
  // is our writer's output and still carries the builder's arrivals.
  ASSERT_EQ(twcc_bytes, twcc_raw);

  // Payload-specific feedback.
  rtcp::Pli pli;
  pli.SetSenderSsrc(0x51000002);
  pli.SetMediaSsrc(0x51000001);
  rtcp::Fir fir;
  fir.SetSenderSsrc(0x51000002);
  fir.AddRequestTo(0x51000001, 7);
  // 255 is the largest value of the 8-bit command sequence number.
  fir.AddRequestTo(0x51000003, 255);
  rtcp::Remb remb;
  remb.SetSenderSsrc(0x51000002);
  // 786440 is above the 18-bit mantissa's limit of 262143, so an exponent is needed: 196610 << 2
  // gives it back exactly.
  remb.SetBitrateBps(0x40000 * 3 + 8);
  ASSERT_TRUE(remb.SetSsrcs({0x51000001, 0x51000003}));
  rtcp::SsrcBitrateReport bitrates;
  bitrates.SetSenderSsrc(0x51000002);
  bitrates.SetBitrate(0x51000001, 64000);
  bitrates.SetBitrate(0x51000003, 32000);
  rtcp::StringFeedback text;
  text.SetSenderSsrc(0x51000002);
  text.SetValue(0x1234);
  text.SetKind(3);
  text.SetText("hello");

  // Extended reports.
  rtcp::ExtendedReports xr;
  xr.SetSenderSsrc(0x51000002);
  rtcp::Rrtr rrtr;
  rrtr.SetNtp(0x0000000200004000ull);
  xr.SetRrtr(rrtr);
  // Two entries check that one DLRR block can carry several receivers.
  ASSERT_TRUE(xr.AddDlrrItem({0x51000001, 0x00010002, 0x00000800}));
  ASSERT_TRUE(xr.AddDlrrItem({0x51000003, 0x00030004, 0x00001000}));
  rtcp::VoipMetric voip;
  voip.SetMediaSsrc(0x51000001);
  rtcp::RTCPVoIPMetric metric;
  // The loss rate of 3 turns up again below, since tshark also lists it under the report blocks'
  // fraction field.
  metric.lossRate = 3;
  metric.burstDuration = 120;
  metric.roundTripDelay = 80;
  metric.JBnominal = 40;
  voip.SetVoipMetric(metric);
  xr.SetVoipMetric(voip);
  rtcp::TargetBitrate target;
  target.AddTargetBitrate(0, 0, 300);
  target.AddTargetBitrate(1, 2, 1200);
  xr.SetTargetBitrate(target);

  rtcp::CompoundPacket compound;
  // This is the order of the packets in frame 1. The expected lists below rely on it, as tshark
  // joins a field's occurrences in packet order: sr before rr, tmmbr before tmmbn, bitrates before
  // text.
  const rtcp::RtcpPacket* const all[] = {&sr,    &rr,     &sdes, &bye, &pts_app, &named_app, &nack,     &tmmbr, &tmmbn,
                                         &resync, &twcc, &pli,  &fir, &remb,    &bitrates,  &text, &xr};
  for (const rtcp::RtcpPacket* packet : all) compound.Append(packet);
  const std::vector<uint8_t> compound_bytes = RtcpTsharkBytes(compound);
  // The size computed in advance has to equal the bytes written, nested packets and their padding
  // included.
  ASSERT_EQ(compound_bytes.size(), compound.BlockLength());

  // A received status-2 delta of 10 ticks, rewritten: it keeps both bytes.
  fakes::TwccFeedbackOptions large_options;
  large_options.all_large_deltas = true;
  const std::vector<uint8_t> large_raw =
      fakes::TwccFeedbackBuilder(large_options).BuildRaw(7, {int64_t{64'000}, int64_t{66'500}});
  rtcp::TransportFeedback large;
  ASSERT_TRUE(RtcpTsharkParseFeedback(large_raw, &large));
  // The arrivals are 0 and 10 ticks after 64 ms. Both deltas would fit in one byte, so it is the
  // recorded status alone that keeps them at two.
  ASSERT_EQ(large.GetPackets().size(), 2u);
  ASSERT_EQ(large.GetPackets()[1].delta_ticks(), 10);
  ASSERT_TRUE(large.GetPackets()[1].large_delta());
  const std::vector<uint8_t> large_bytes = RtcpTsharkBytes(large);

  zorva::testing::ScratchDir dir;
  const std::string pcap = dir.file("rtcp.pcap");
  // The clock is put under the test's control while the capture is written, and the two frames are
  // set 20 ms apart.
  xpal_vclock_enable(1000, 1700000000000);
  {
    fakes::PcapWriter writer(pcap);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer.AddUdp(40001, kRtcpTsharkPort, compound_bytes));
    xpal_vclock_advance(20);
    ASSERT_TRUE(writer.AddUdp(40001, kRtcpTsharkPort, large_bytes));
    // Closing is checked before tshark opens the file, so a capture that could not be finished
    // fails here and not as a puzzling decode.
    ASSERT_TRUE(writer.Close());
  }
  xpal_vclock_disable();

  // How frame 1's text of a field compares with ours.
  enum class Match {
    kExact,
    // tshark files the VoIP metrics' loss rate and a few feedback ssrcs
    // under the report blocks' fields too, after the report blocks'.
    kPrefix,
    // Compared below, as the bitrate their values give.
    kApart,
  };
  struct Column {
    const char* field;
    std::string compound;  // expected in frame 1
    Match match = Match::kExact;
  };
  // The order matters: the field names are passed to tshark in this order, and row[i] is compared
  // with columns[i]. Texts left empty here are filled in below, except _ws.malformed, which must
  // stay empty, and the kApart columns, which are not compared as text.
  std::vector<Column> columns = {
      {"rtcp.pt", ""},
      {"rtcp.length_check", "1"},
      {"_ws.malformed", ""},
      {"rtcp.timestamp.ntp.msw", std::to_string(sr.ntp() >> 32)},
      {"rtcp.timestamp.ntp.lsw", std::to_string(sr.ntp() & 0xFFFFFFFF)},
      {"rtcp.ssrc.identifier", "", Match::kPrefix},
      {"rtcp.ssrc.fraction", "", Match::kPrefix},
      {"rtcp.ssrc.cum_nr", "", Match::kPrefix},
      {"rtcp.ssrc.ext_high", "", Match::kPrefix},
      {"rtcp.ssrc.jitter", "", Match::kPrefix},
      {"rtcp.ssrc.lsr", "", Match::kPrefix},
      {"rtcp.ssrc.dlsr", "", Match::kPrefix},
      {"rtcp.rtpfb.nack_pid", ""},
      {"rtcp.rtpfb.nack_blp", ""},
      {"rtcp.psfb.fir.fci.ssrc", ""},
      {"rtcp.psfb.fir.fci.csn", ""},
      {"rtcp.psfb.remb.fci.number_ssrcs", std::to_string(remb.ssrcs().size())},
      {"rtcp.psfb.remb.fci.ssrc", ""},
      {"rtcp.rtpfb.tmmbr.fci.ssrc", ""},
      {"rtcp.rtpfb.tmmbr.fci.measuredoverhead", ""},
      {"rtcp.rtpfb.transportcc.baseseq", std::to_string(twcc.GetBaseSequence())},
      {"rtcp.rtpfb.transportcc.statuscount", std::to_string(twcc.GetPacketStatusCount())},
      {"rtcp.rtpfb.transportcc.reftime", std::to_string(twcc.GetBaseTime())},
      {"rtcp.rtpfb.transportcc.pktcount", std::to_string(twcc.GetFeedbackSequenceNumber())},
      {"rtcp.rtpfb.transportcc.pktchunk", RtcpTsharkChunks(twcc_bytes, twcc)},
      {"rtcp.rtpfb.transportcc.recv_delta", RtcpTsharkDeltas(twcc)},
      {"rtcp.psfb.fmt", ""},
      {"rtcp.fci", ""},
      {"rtcp.psfb.remb.fci.br_exp", "", Match::kApart},
      {"rtcp.psfb.remb.fci.br_mantissa", "", Match::kApart},
      {"rtcp.rtpfb.tmmbr.fci.exp", "", Match::kApart},
      {"rtcp.rtpfb.tmmbr.fci.mantissa", "", Match::kApart},
      {"rtcp.app.subtype", ""},
  };
  // Returns a reference into `columns` so that callers can append in place; the vector must not
  // grow while one is held. An unknown field records a failure and falls back to the first column,
  // so there is still something to refer to.
  auto expect = [&columns](const std::string& field) -> std::string& {
    for (Column& column : columns) {
      if (field == column.field) return column.compound;
    }
    ADD_FAILURE() << field;
    return columns[0].compound;
  };
  auto column_of = [&columns](const std::string& field) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (field == columns[i].field) return i;
    }
    ADD_FAILURE() << field;
    // The type is spelled out because a lambda without a declared return type needs the same type
    // in each return, and the loop returns a size_t.
    return size_t{0};
  };
  // The types are read back from each packet's own bytes, so the list has 17 entries, from 200 for
  // the sender report to 207 for the extended reports.
  for (const rtcp::RtcpPacket* packet : all) {
    rtcp::RtcpCommonHeader header;
    const std::vector<uint8_t> bytes = RtcpTsharkBytes(*packet);
    ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()));
    RtcpTsharkAppend(&expect("rtcp.pt"), std::to_string(header.type()));
  }
  // The sender report's blocks come first, then the receiver report's, as on the wire. The copy
  // leaves `sr` untouched.
  std::vector<rtcp::ReportBlock> blocks = sr.report_blocks();
  blocks.insert(blocks.end(), rr.report_blocks().begin(), rr.report_blocks().end());
  for (const rtcp::ReportBlock& block : blocks) {
    RtcpTsharkAppend(&expect("rtcp.ssrc.identifier"), RtcpTsharkHex32(block.source_ssrc()));
    RtcpTsharkAppend(&expect("rtcp.ssrc.fraction"), std::to_string(block.fraction_lost()));
    RtcpTsharkAppend(&expect("rtcp.ssrc.cum_nr"), std::to_string(block.cumulative_lost_signed()));
    RtcpTsharkAppend(&expect("rtcp.ssrc.ext_high"), std::to_string(block.extended_high_seq_num()));
    RtcpTsharkAppend(&expect("rtcp.ssrc.jitter"), std::to_string(block.jitter()));
    RtcpTsharkAppend(&expect("rtcp.ssrc.lsr"), std::to_string(block.last_sr()));
    RtcpTsharkAppend(&expect("rtcp.ssrc.dlsr"), std::to_string(block.delay_since_last_sr()));
  }
  // The masks are expected as 0x8001,0x0000,0x0000, one for each packed item.
  for (const rtcp::Nack::PackedNack& item : nack.packed()) {
    char blp[8];
    std::snprintf(blp, sizeof(blp), "0x%04x", item.bitmask);
    RtcpTsharkAppend(&expect("rtcp.rtpfb.nack_blp"), blp);
  }
  // tshark lists each item's first id and then every id its bitmask names.
  for (const uint16_t id : nack.packet_ids()) RtcpTsharkAppend(&expect("rtcp.rtpfb.nack_pid"), std::to_string(id));
  for (const rtcp::Fir::Request& request : fir.requests()) {
    RtcpTsharkAppend(&expect("rtcp.psfb.fir.fci.ssrc"), RtcpTsharkHex32(request.ssrc));
    RtcpTsharkAppend(&expect("rtcp.psfb.fir.fci.csn"), std::to_string(request.seq_nr));
  }
  for (const uint32_t ssrc : remb.ssrcs()) RtcpTsharkAppend(&expect("rtcp.psfb.remb.fci.ssrc"), RtcpTsharkHex32(ssrc));
  // Requests and notifications share the same tshark fields, so their items form one list, which
  // also serves for the bitrates at the end.
  std::vector<rtcp::TmmbItem> tmmb_items = tmmbr.requests();
  tmmb_items.insert(tmmb_items.end(), tmmbn.items().begin(), tmmbn.items().end());
  for (const rtcp::TmmbItem& item : tmmb_items) {
    RtcpTsharkAppend(&expect("rtcp.rtpfb.tmmbr.fci.ssrc"), RtcpTsharkHex32(item.ssrc()));
    RtcpTsharkAppend(&expect("rtcp.rtpfb.tmmbr.fci.measuredoverhead"), std::to_string(item.packet_overhead()));
  }
  // FMT 16 and 17 are ours alone: tshark shows them as unknown feedback
  // with the FCI as we wrote it.
  expect("rtcp.psfb.fmt") = "1,4,15,16,17";
  // The casts give both list elements one pointer type, without which the braced list has no type
  // to deduce.
  for (const rtcp::RtcpPacket* packet : {static_cast<const rtcp::RtcpPacket*>(&bitrates), static_cast<const rtcp::RtcpPacket*>(&text)}) {
    const std::vector<uint8_t> bytes = RtcpTsharkBytes(*packet);
    // The FCI begins after 12 bytes: the 4-byte header and two ssrcs.
    RtcpTsharkAppend(&expect("rtcp.fci"), RtcpTsharkHexBytes(bytes.data() + 12, bytes.size() - 12));
  }
  // Written as literals, so a changed subtype constant for the presentation-time report would be
  // noticed here.
  expect("rtcp.app.subtype") = "2,30";

  std::vector<std::string> fields;
  for (const Column& column : columns) fields.push_back(column.field);
  const fakes::TsharkOutput out = fakes::TsharkRun(pcap, kRtcpTsharkPort, fields);
  ASSERT_TRUE(out.ok) << out.error;
  // One row for each captured frame and one cell for each requested field; the indexing below
  // depends on both.
  ASSERT_EQ(out.rows.size(), 2u);
  ASSERT_EQ(out.rows[0].size(), columns.size());
  ASSERT_EQ(out.rows[1].size(), columns.size());
  ASSERT_EQ(out.expert.size(), 1u) << out.expert.size();
  EXPECT_EQ(out.expert[0], "frame 1: Application name is not a string");

  const std::vector<std::string>& row = out.rows[0];
  for (size_t i = 0; i < columns.size(); ++i) {
    switch (columns[i].match) {
      case Match::kExact:
        EXPECT_EQ(row[i], columns[i].compound) << columns[i].field;
        break;
      case Match::kPrefix:
        // rfind with position 0 tests for a prefix. The comma keeps a shorter number from matching
        // the start of a longer one, such as 25 against 255. For the fraction field the blocks
        // give "25,255,0", after which the VoIP loss rate may follow.
        EXPECT_TRUE(row[i] == columns[i].compound || row[i].rfind(columns[i].compound + ",", 0) == 0)
            << columns[i].field << ": " << row[i] << " against " << columns[i].compound;
        break;
      case Match::kApart:
        break;
    }
  }
  // The mantissas and exponents tshark read give back the bitrates we set.
  auto exponent_mantissa_bitrates = [](const std::string& exponents, const std::string& mantissas) {
    std::vector<uint64_t> bitrates;
    size_t e = 0, m = 0;
    while (e < exponents.size() && m < mantissas.size()) {
      const uint64_t exponent = std::stoull(exponents.substr(e));
      const uint64_t mantissa = std::stoull(mantissas.substr(m));
      bitrates.push_back(mantissa << exponent);
      e = exponents.find(',', e);
      m = mantissas.find(',', m);
      if (e == std::string::npos || m == std::string::npos) break;
      ++e;
      ++m;
    }
    return bitrates;
  };
  // Values are compared, not the two parts, because one bitrate can be split in several ways:
  // 64000 << 0 equals 32000 << 1.
  EXPECT_EQ(exponent_mantissa_bitrates(row[column_of("rtcp.psfb.remb.fci.br_exp")], row[column_of("rtcp.psfb.remb.fci.br_mantissa")]), std::vector<uint64_t>{remb.bitrate_bps()});
  std::vector<uint64_t> tmmb_bitrates;
  for (const rtcp::TmmbItem& item : tmmb_items) tmmb_bitrates.push_back(item.bitrate_bps());
  EXPECT_EQ(exponent_mantissa_bitrates(row[column_of("rtcp.rtpfb.tmmbr.fci.exp")], row[column_of("rtcp.rtpfb.tmmbr.fci.mantissa")]), tmmb_bitrates);

  // The rewritten status-2 delta of 10 is read as it was written.
  const std::vector<std::string>& rewritten = out.rows[1];
  // Frame 2 holds the feedback packet alone, so its columns are checked one by one and not against
  // the compound's expected texts.
  EXPECT_EQ(rewritten[column_of("rtcp.length_check")], "1");
  EXPECT_EQ(rewritten[column_of("_ws.malformed")], "");
  EXPECT_EQ(rewritten[column_of("rtcp.rtpfb.transportcc.recv_delta")], RtcpTsharkDeltas(large));
  // The literal repeats the check without the helper, which formats from our own parse. Four
  // digits for each delta show that both kept two bytes.
  EXPECT_EQ(rewritten[column_of("rtcp.rtpfb.transportcc.recv_delta")], "0x0000,0x000a");
}

}  // namespace
