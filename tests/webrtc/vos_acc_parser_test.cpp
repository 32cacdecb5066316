// The acc feedback parser: framing, the items of loss reports with their
// short forms, and frame reports with acceptance, redundancy, hold time and
// round trip.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fakes/acc_feedback_builder.h"
#include "fakes/service_log_capture.h"
#include "webrtc/modules/congestion_controller/vos/acc_parser.h"

namespace {

using fakes::AccFeedbackBuilder;

bool accParserInfoEmpty(const webrtc::AccFeedbackInfo& i) {
  return !i.rtt_ms && !i.loss_rate && !i.burst_loss_rate && !i.loss_br_1 && !i.loss_br_2 &&
         !i.loss_br_3 && !i.receive_bitrate_kbps && !i.delay_sample_ms && !i.good_bad_report &&
         !i.reset && !i.lr && !i.lr_arq && !i.lr_fec && !i.acc_feedback_param &&
         !i.dl_rexfer_delay_ms && !i.dl_rtt_ms && !i.dl_loss;
}

std::vector<bool> accParserAll(size_t n, bool value) { return std::vector<bool>(n, value); }

}  // namespace

struct AccParserTestFixture : ::testing::Test {
  // Frames from..to sent 10 ms apart from first_ms.
  void sendFrames(int32_t from, int32_t to, int64_t first_ms = 1000) {
    for (int32_t f = from; f <= to; ++f) parser.OnFrameSent(f, first_ms + 10 * (f - from));
  }
  webrtc::AccFeedbackInfo report(uint32_t first, const std::vector<bool>& received, int64_t now_ms,
                                 const std::vector<bool>& redundancy = {},
                                 std::optional<uint16_t> hold = std::nullopt) {
    return parser.Parse(AccFeedbackBuilder::FrameReport(first, received, redundancy, hold).Build(),
                        now_ms);
  }
  webrtc::AccParser parser;
};
using AccParser = AccParserTestFixture;

TEST_F(AccParser, ConversionsAtTheirEdges) {
  EXPECT_DOUBLE_EQ(webrtc::AccFractionToRatio(0), 0.0);
  EXPECT_DOUBLE_EQ(webrtc::AccFractionToRatio(32768), 1.0);
  EXPECT_DOUBLE_EQ(webrtc::AccFractionToRatio(65535), 65535.0 / 32768.0);
  EXPECT_DOUBLE_EQ(webrtc::AccFractionToRatio(1), 1.0 / 32768.0);
  // The delay sample travels as 2^31 - delay, modulo 2^32.
  EXPECT_EQ(webrtc::AccDelaySampleFromWire(0x80000000u), 0);
  EXPECT_EQ(webrtc::AccDelaySampleFromWire(0x80000000u - 250), 250);
  EXPECT_EQ(webrtc::AccDelaySampleFromWire(0x80000001u), -1);
  EXPECT_EQ(webrtc::AccDelaySampleFromWire(0), INT32_MIN);
  EXPECT_EQ(webrtc::AccDelaySampleFromWire(1), INT32_MAX);
}

TEST_F(AccParser, MalformedFramingGivesAnEmptyResult) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> wrong_magic = AccFeedbackBuilder::LossReport(300).LossRate(0.1).Build();
  wrong_magic[1] = 0xAB;
  const Case cases[] = {
      {"four bytes", {0xAA, 0xAA, 0x04, 0x00}},
      {"AA AB", wrong_magic},
      {"unknown type", {0xAA, 0xAA, 0x05, 0x02, 0x00, 0x01, 0x2C}},
      {"loss report without its rate", {0xAA, 0xAA, 0x04, 0x01, 0x00, 0x01}},
      {"frame report without its header", {0xAA, 0xAA, 0x08, 0x04, 0x00, 0x01, 0, 0, 0}},
      {"length cuts the rate", AccFeedbackBuilder::LossReport(300).Length(1).Build()},
  };
  for (const Case& c : cases) {
    webrtc::AccParser parser;
    EXPECT_TRUE(accParserInfoEmpty(parser.Parse(c.bytes, 1000))) << c.name;
    EXPECT_EQ(parser.GetLastParseTime(), 1000) << c.name;
    EXPECT_EQ(parser.GetLastLossReportTime(), 0) << c.name;
  }
}

TEST_F(AccParser, LossReportReadsEveryItem) {
  const std::vector<uint8_t> msg = AccFeedbackBuilder::LossReport(1234)
                                       .LossRate(0.25)
                                       .LossBr(1, 2, 3)
                                       .DelaySample(180)
                                       .ClientRole(2)
                                       .LossAfterFec(0.5)
                                       .BurstLoss(0.125)
                                       .LossAfterFec2(0.1, 0.05, 0.02)
                                       .Downlink(40, 120, 0.375)
                                       .RetransmissionBandwidth(99)
                                       .TypeBit7()  // ignored
                                       .Build();
  const webrtc::AccFeedbackInfo info = parser.Parse(msg, 5000);
  EXPECT_EQ(info.receive_bitrate_kbps, 1234);
  EXPECT_EQ(info.loss_rate, 0.25);
  EXPECT_EQ(info.loss_br_1, 1);
  EXPECT_EQ(info.loss_br_2, 2);
  EXPECT_EQ(info.loss_br_3, 3);
  EXPECT_EQ(info.delay_sample_ms, 180);
  EXPECT_EQ(info.burst_loss_rate, 0.125);
  EXPECT_NEAR(*info.lr, 0.1, 1e-4);
  EXPECT_NEAR(*info.lr_arq, 0.05, 1e-4);
  EXPECT_NEAR(*info.lr_fec, 0.02, 1e-4);
  EXPECT_EQ(info.dl_rexfer_delay_ms, 40);
  EXPECT_EQ(info.dl_rtt_ms, 120);
  EXPECT_EQ(info.dl_loss, 0.375);
  EXPECT_FALSE(info.rtt_ms);
  EXPECT_FALSE(info.good_bad_report);
  EXPECT_FALSE(info.acc_feedback_param);
  EXPECT_EQ(parser.client_role(), 2);
  EXPECT_EQ(parser.loss_after_fec(), 0.5);
  // The first sample rises from 0: (3 x 0.5 + 5 x 0) / 8.
  EXPECT_DOUBLE_EQ(parser.smoothed_loss_after_fec(), 1.5 / 8);
  EXPECT_EQ(parser.receive_bitrate_kbps(), 1234);
  EXPECT_EQ(parser.GetLastLossReportTime(), 5000);
}

TEST_F(AccParser, UnknownItemEndsTheListSilently) {
  zorva::testing::ServiceLogCapture log;
  // Items 5, 99, 16: only the loss is read.
  const std::vector<uint8_t> msg =
      AccFeedbackBuilder::LossReport(500).LossRate(0.5).Raw({99 << 1, 0, 0}).BurstLoss(0.3).Build();
  const webrtc::AccFeedbackInfo info = parser.Parse(msg, 10);
  EXPECT_EQ(info.loss_rate, 0.5);
  EXPECT_FALSE(info.burst_loss_rate);
  EXPECT_EQ(log.count("error"), 0);
}

TEST_F(AccParser, SmoothedLossAfterFecAndRole) {
  parser.Parse(AccFeedbackBuilder::LossReport(500).LossAfterFec(0.75).ClientRole(7).Build(), 10);
  EXPECT_DOUBLE_EQ(parser.smoothed_loss_after_fec(), 2.25 / 8);
  EXPECT_EQ(parser.client_role(), 1);  // values above 3 read as 1
  // Falling: (x + 7s) / 8.
  parser.Parse(AccFeedbackBuilder::LossReport(500).LossAfterFec(0.125).ClientRole(3).Build(), 20);
  EXPECT_DOUBLE_EQ(parser.smoothed_loss_after_fec(), (0.125 + 7 * 2.25 / 8) / 8);
  EXPECT_EQ(parser.client_role(), 3);
  // At or under 1 % the smoothed value drops to 0 at once.
  parser.Parse(AccFeedbackBuilder::LossReport(500).LossAfterFec(0.005).Build(), 30);
  EXPECT_EQ(parser.smoothed_loss_after_fec(), 0.0);
  EXPECT_EQ(parser.client_role(), 1);  // no role item
  parser.Parse(AccFeedbackBuilder::LossReport(500).LossAfterFec(0.4).Build(), 40);
  EXPECT_GT(parser.smoothed_loss_after_fec(), 0.0);
  // A report without items 15, 17 or 18 clears both values.
  parser.Parse(AccFeedbackBuilder::LossReport(500).LossRate(0.2).Build(), 50);
  EXPECT_EQ(parser.loss_after_fec(), 0.0);
  EXPECT_EQ(parser.smoothed_loss_after_fec(), 0.0);
  // Item 17 or 18 alone keeps them.
  parser.Parse(AccFeedbackBuilder::LossReport(500).LossAfterFec(0.375).Build(), 60);
  parser.Parse(AccFeedbackBuilder::LossReport(500).Downlink(1, 2, 0.1).Build(), 70);
  EXPECT_EQ(parser.loss_after_fec(), 0.375);
}

// Every item cut one byte short ends the list with its own error line and
// keeps what came before it.
TEST_F(AccParser, ShortItemsEndTheListWithTheirErrorLine) {
  struct Case {
    uint8_t kind;
    size_t size;
    const char* line;
  };
  const Case cases[] = {
      {5, 3, "subtype loss r parse failed"},
      {6, 4, "subtype loss br parse failed"},
      {7, 9, "subtype bw jid parse failed"},
      {13, 2, "subtype crole parse failed"},
      {15, 3, "subtype kPacketLossRateAfterFec failed"},
      {16, 3, "subtype kBurstLossRate parse failed"},
      {17, 7, "subtype kPacketLossRateAfterFec2 failed"},
      {18, 7, "subtype kPacketDownlinkNetwork failed"},
      {21, 3, "subtype KRetransmissionBandwidth parse failed"},
  };
  zorva::testing::ServiceLogCapture log;
  for (const Case& c : cases) {
    log.clear();
    webrtc::AccParser parser;
    std::vector<uint8_t> msg = AccFeedbackBuilder::LossReport(700).LossRate(0.125).Build();
    msg.push_back(static_cast<uint8_t>(c.kind << 1 | 1));  // the low bit is not part of the kind
    msg.insert(msg.end(), c.size - 2, 0x7F);
    msg[3] = static_cast<uint8_t>(msg.size() - 5);
    const webrtc::AccFeedbackInfo info = parser.Parse(msg, 100);
    EXPECT_EQ(info.loss_rate, 0.125) << c.line;
    EXPECT_EQ(info.receive_bitrate_kbps, 700) << c.line;
    EXPECT_EQ(log.count(std::string("[AccParser] error: ") + c.line), 1) << c.line;
  }
}

TEST_F(AccParser, LengthBoundsTheItems) {
  zorva::testing::ServiceLogCapture log;
  // L says 5: the rate and the first item; the bytes past L are not read.
  const std::vector<uint8_t> msg =
      AccFeedbackBuilder::LossReport(100).LossRate(0.5).BurstLoss(0.5).Length(5).Build();
  const webrtc::AccFeedbackInfo info = parser.Parse(msg, 1);
  EXPECT_EQ(info.loss_rate, 0.5);
  EXPECT_FALSE(info.burst_loss_rate);
  // L past the end: reads stop at the end, the short item logs.
  const std::vector<uint8_t> longer =
      AccFeedbackBuilder::LossReport(100).LossRate(0.5).Length(400).Build();
  std::vector<uint8_t> cut(longer.begin(), longer.end() - 1);
  const webrtc::AccFeedbackInfo cut_info = parser.Parse(cut, 2);
  EXPECT_FALSE(cut_info.loss_rate);
  EXPECT_EQ(log.count("subtype loss r parse failed"), 1);
}

TEST_F(AccParser, StoresTheBitmapAndMeasuresTheRoundTrip) {
  sendFrames(1, 20);  // frame f at 1000 + 10 (f - 1)
  const webrtc::AccFeedbackInfo info = report(1, {true, false, true, true, false}, 1200);
  EXPECT_EQ(info.good_bad_report, true);
  EXPECT_FALSE(info.reset);
  // The last received frame is 4, sent at 1030.
  EXPECT_EQ(info.rtt_ms, 170);
  EXPECT_EQ(parser.last_frame(), 5);
  EXPECT_TRUE(parser.FrameReceivedForTest(1));
  EXPECT_FALSE(parser.FrameReceivedForTest(2));
  EXPECT_TRUE(parser.FrameReceivedForTest(4));
  EXPECT_FALSE(parser.FrameReceivedForTest(5));
  // None received: the round trip counts from the last frame of the report.
  EXPECT_EQ(report(6, accParserAll(4, false), 1300).rtt_ms, 1300 - 1080);
  EXPECT_EQ(parser.last_frame(), 9);
}

TEST_F(AccParser, HoldTimeAndUnknownSendTime) {
  sendFrames(1, 40);
  // N = 10: 14 redundancy bits, the hold time at string bytes 3-4.
  const std::vector<uint8_t> msg =
      AccFeedbackBuilder::FrameReport(1, accParserAll(10, true), {}, 0x0123).Build();
  ASSERT_EQ(msg.size(), 5u + 5 + 3 + 2);
  EXPECT_EQ(msg[5 + 5 + 3], 0x01);
  EXPECT_EQ(msg[5 + 5 + 4], 0x23);
  // Frame 10 went out at 1090; 500 ms later with 0x123 = 291 ms held.
  EXPECT_EQ(parser.Parse(msg, 1590).rtt_ms, 500 - 291);
  // A hold of at least the elapsed time keeps the previous sample.
  EXPECT_EQ(report(11, accParserAll(10, true), 1400, {}, 2000).rtt_ms, 209);
  EXPECT_EQ(parser.last_rtt_ms(), 209);
  // A send time in the future counts as no time elapsed.
  EXPECT_EQ(report(21, accParserAll(2, true), 1000).rtt_ms, 0);
  // Frames never sent have no send time: no round trip.
  EXPECT_FALSE(report(41, accParserAll(3, true), 5000).rtt_ms);
}

TEST_F(AccParser, LateReportsAreIgnoredOrReset) {
  sendFrames(1, 100);
  report(51, accParserAll(50, true), 2000);
  ASSERT_EQ(parser.last_frame(), 100);
  parser.Parse(AccFeedbackBuilder::LossReport(800).LossAfterFec(0.5).ClientRole(2).Build(), 2000);
  // 30 behind with the sender at or past it: a late copy, nothing changes.
  webrtc::AccFeedbackInfo late = report(70, accParserAll(5, true), 2100);
  EXPECT_EQ(late.good_bad_report, true);
  EXPECT_FALSE(late.reset);
  EXPECT_FALSE(late.rtt_ms);
  EXPECT_EQ(parser.last_frame(), 100);
  EXPECT_EQ(parser.client_role(), 2);
  // 50 behind: the frame state and the remembered figures start over.
  webrtc::AccFeedbackInfo far = report(50, accParserAll(5, true), 2200);
  EXPECT_EQ(far.reset, true);
  EXPECT_EQ(far.good_bad_report, true);
  EXPECT_EQ(parser.last_frame(), 0);
  EXPECT_EQ(parser.client_role(), 0);
  EXPECT_EQ(parser.receive_bitrate_kbps(), 0);
  EXPECT_EQ(parser.smoothed_loss_after_fec(), 0.0);
  EXPECT_EQ(parser.latest_sent_frame(), 100);  // the send times stay
  EXPECT_EQ(report(1, accParserAll(3, true), 2300).rtt_ms, 2300 - 1020);
}

TEST_F(AccParser, BehindButPastTheSenderResets) {
  sendFrames(1, 60);
  report(51, accParserAll(10, true), 2000);
  ASSERT_EQ(parser.last_frame(), 60);
  parser.OnFrameSent(40, 2100);  // the sender restarted its numbering
  EXPECT_EQ(report(45, accParserAll(2, true), 2200).reset, true);
}

TEST_F(AccParser, RedundancyRestoresEarlierFrames) {
  sendFrames(1, 40);
  report(1, {true, true, false, false, false}, 1500);  // last_frame 5
  // Frames 9 and 7 restored; the field ends at its last set bit (frame 7),
  // so frames 6..8 enter the buffer ahead of the bitmap.
  report(10, accParserAll(3, true), 1600, {true, false, true});
  EXPECT_TRUE(parser.FrameReceivedForTest(9));
  EXPECT_FALSE(parser.FrameReceivedForTest(8));
  EXPECT_TRUE(parser.FrameReceivedForTest(7));
  EXPECT_FALSE(parser.FrameReceivedForTest(6));
  EXPECT_TRUE(parser.FrameReceivedForTest(10));
  EXPECT_EQ(parser.last_frame(), 12);
  // Bits reaching back past the last report are dropped: frames 12 and
  // before were covered, so only frame 13 may be restored.
  report(14, accParserAll(2, true), 1700, {true, true, true, true});
  EXPECT_TRUE(parser.FrameReceivedForTest(13));
  EXPECT_FALSE(parser.FrameReceivedForTest(12));
  EXPECT_EQ(parser.last_frame(), 15);
  // Nothing left to restore: the bitmap alone is stored.
  report(16, accParserAll(1, true), 1800, {true});
  EXPECT_TRUE(parser.FrameReceivedForTest(16));
  EXPECT_FALSE(parser.FrameReceivedForTest(15));
}

TEST_F(AccParser, RedundancyRefusals) {
  zorva::testing::ServiceLogCapture log;
  // Frame 3 cannot restore 5 frames before it.
  report(3, accParserAll(2, true), 1000, {false, false, false, false, true});
  EXPECT_EQ(log.count("[AccParser] error: start_frn < reduntant_num (3/5)"), 1);
  EXPECT_EQ(parser.last_frame(), 4);
  EXPECT_TRUE(parser.FrameReceivedForTest(3));
  // F of 0 skips the field; a full body of ones is harmless.
  webrtc::AccParser zero;
  zero.Parse(
      AccFeedbackBuilder::FrameReport(0, accParserAll(2, true), accParserAll(14, true)).Build(), 1);
  EXPECT_EQ(zero.last_frame(), 1);
  EXPECT_TRUE(zero.FrameReceivedForTest(0));
  EXPECT_FALSE(zero.FrameReceivedForTest(-1));
}

TEST_F(AccParser, FrameNumbersNearTheTopOfTheRange) {
  const uint32_t top = 0xFFFFFFF0u;
  report(top, accParserAll(200, true), 1000, accParserAll(14, true));
  // top + 199 needs 33 bits: held whole, no wrap.
  EXPECT_EQ(parser.last_frame(), int64_t{top} + 199);
  EXPECT_TRUE(parser.FrameReceivedForTest(int64_t{top} - 1));
  EXPECT_TRUE(parser.FrameReceivedForTest(int64_t{top} + 199));
  // A small F after it is far behind: reset.
  EXPECT_EQ(report(5, accParserAll(3, true), 1100).reset, true);
  EXPECT_EQ(parser.last_frame(), 0);
}

TEST_F(AccParser, ShortBodies) {
  zorva::testing::ServiceLogCapture log;
  // N = 255 with only 3 bitmap bytes: nothing stored, logged.
  std::vector<uint8_t> msg = AccFeedbackBuilder::FrameReport(1, accParserAll(255, true)).Build();
  msg.resize(5 + 5 + 3);
  msg[3] = static_cast<uint8_t>(msg.size() - 5);
  msg[4] = 0;
  const webrtc::AccFeedbackInfo info = parser.Parse(msg, 1000);
  EXPECT_EQ(info.good_bad_report, true);
  EXPECT_FALSE(info.rtt_ms);
  EXPECT_FALSE(parser.FrameReceivedForTest(1));
  EXPECT_EQ(log.count("[AccParser] error: frame bitmap truncated"), 1);
  // Every strict prefix of a full report reads without fault; those that
  // keep the five-byte header are frame reports.
  sendFrames(1, 300);
  const std::vector<uint8_t> full =
      AccFeedbackBuilder::FrameReport(300, accParserAll(20, true), accParserAll(3, true), 5)
          .Build();
  for (size_t len = 0; len < full.size(); ++len) {
    webrtc::AccParser fresh;
    std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    const webrtc::AccFeedbackInfo p = fresh.Parse(prefix, 5000);
    EXPECT_EQ(p.good_bad_report.has_value(), len >= 10) << len;
  }
}

// Seeded random bytes behind a valid header: no fault, and what comes out
// stays inside what the wire can say.
TEST_F(AccParser, SeededRandomMessages) {
  std::mt19937 rng(1009);
  for (int32_t f = 0; f < 256; ++f) parser.OnFrameSent(f, 1 + f);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> msg(5 + rng() % 64);
    for (uint8_t& b : msg) b = static_cast<uint8_t>(rng());
    msg[0] = msg[1] = 0xAA;
    msg[2] = (rng() % 2) ? 4 : 8;
    if (rng() % 4 != 0) {
      msg[3] = static_cast<uint8_t>(msg.size() - 5);
      msg[4] = 0;
    }
    const webrtc::AccFeedbackInfo info = parser.Parse(msg, 10000 + i);
    if (info.loss_rate) {
      EXPECT_LE(*info.loss_rate, 2.0);
    }
    if (info.rtt_ms) {
      EXPECT_GE(*info.rtt_ms, 0);
    }
    EXPECT_GE(parser.client_role(), 0);
    EXPECT_LE(parser.client_role(), 3);
  }
}
