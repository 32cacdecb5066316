// The timestamp extrapolator, the RTP-to-NTP fit and the transport-feedback
// packet that the synchronised data channels use.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtp_to_ntp_estimator.h"
#include "webrtc/modules/rtp_rtcp/timestamp_extrapolator.h"
#include "webrtc/modules/rtp_rtcp/transport_feedback.h"
#include "webrtc/rtc_base/logging.h"

namespace {

// ---- TimestampExtrapolator ----

// A steady 90 kHz stream: one timestamp every 20 ms, arriving on time.
void feedSteady(webrtc::MediaTimeExtrapolator& e, int64_t& now, uint32_t& ts, int count) {
  for (int i = 0; i < count; ++i) {
    now += 20;
    ts += 1800;
    e.Update(now, ts);
  }
}

TEST(TimestampExtrapolator, NothingBeforeTheFirstUpdateThenTheFirstPairAnchorsTheLine) {
  webrtc::MediaTimeExtrapolator e(1000);
  EXPECT_EQ(e.LocalTimeOf(90000), -1);
  e.Update(1000, 90000);
  // One pair only: 90 ticks per ms from the last arrival, rounded.
  EXPECT_EQ(e.LocalTimeOf(90000 + 900), 1010);
  EXPECT_EQ(e.LocalTimeOf(90000 + 45), 1001);  // 0.5 ms rounds up
}

TEST(TimestampExtrapolator, FollowsASteadyStreamAndCarriesOnThroughTheWrap) {
  // Start just below the 32-bit wrap so that it is crossed half way.
  uint32_t ts = 0xFFFFFFFFu - 1800 * 50;
  int64_t now = 5000;
  webrtc::MediaTimeExtrapolator e(now);
  e.Update(now, ts);
  feedSteady(e, now, ts, 100);
  EXPECT_LT(ts, 1800u * 60);  // wrapped
  for (int ahead = 1; ahead <= 5; ++ahead) {
    const int64_t expected = now + 20 * ahead;
    EXPECT_NEAR(e.LocalTimeOf(ts + 1800u * ahead), expected, 1) << ahead;
  }
  EXPECT_NEAR(e.slopeForTest(), 90.0, 0.01);
}

TEST(TimestampExtrapolator, AGapOf10001msRestartsTheFitButAGapOf10000msDoesNot) {
  for (const int64_t gap : {10000, 10001}) {
    SCOPED_TRACE(gap);
    int64_t now = 1000;
    uint32_t ts = 0;
    webrtc::MediaTimeExtrapolator e(now);
    e.Update(now, ts);
    feedSteady(e, now, ts, 50);
    // After the gap the sender's clock has jumped far ahead of the line.
    now += gap;
    const uint32_t jumped = ts + 90u * 500000;
    e.Update(now, jumped);
    if (gap == 10001) {
      // A fresh fit anchored on this pair alone.
      EXPECT_EQ(e.LocalTimeOf(jumped), now);
      EXPECT_EQ(e.LocalTimeOf(jumped + 900), now + 10);
      EXPECT_DOUBLE_EQ(e.slopeForTest(), 90.0);
    } else {
      EXPECT_NE(e.LocalTimeOf(jumped), now);
    }
  }
}

TEST(TimestampExtrapolator, AReorderedTimestampLeavesTheLineAlone) {
  int64_t now = 0;
  uint32_t ts = 1000;
  webrtc::MediaTimeExtrapolator e(now);
  e.Update(now, ts);
  feedSteady(e, now, ts, 20);
  const double slope = e.slopeForTest();
  const double offset = e.offsetForTest();
  const int64_t before = e.LocalTimeOf(ts + 1800);
  e.Update(now + 20, ts - 3600);  // older than the last one fitted
  EXPECT_EQ(e.slopeForTest(), slope);
  EXPECT_EQ(e.offsetForTest(), offset);
  EXPECT_EQ(e.LocalTimeOf(ts + 1800), before);
  // A late in-order pair does move it.
  e.Update(now + 40, ts + 1800);
  EXPECT_NE(e.offsetForTest(), offset);
}

TEST(TimestampExtrapolator, DetectorFiresOnceTheClampedSumPasses60000EitherWay) {
  struct Case {
    double residual;
  };
  for (const Case c : {Case{7000}, Case{-7000}, Case{1e9}, Case{-1e9}}) {
    SCOPED_TRACE(c.residual);
    webrtc::MediaTimeExtrapolator e(0);
    // Each sample adds 7000 - 6600 = 400 after the clamp: 150 reach 60000
    // exactly, which is not past the threshold.
    for (int i = 0; i < 150; ++i) ASSERT_FALSE(e.delayChangeDetectionForTest(c.residual)) << i;
    EXPECT_TRUE(e.delayChangeDetectionForTest(c.residual));
    // Both sums start over after firing.
    for (int i = 0; i < 150; ++i) ASSERT_FALSE(e.delayChangeDetectionForTest(c.residual)) << i;
    EXPECT_TRUE(e.delayChangeDetectionForTest(c.residual));
  }
  // Residuals within the drift never accumulate.
  webrtc::MediaTimeExtrapolator quiet(0);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(quiet.delayChangeDetectionForTest(i % 2 ? 6600 : -6600));
}

TEST(TimestampExtrapolator, ALastingDelayShiftReopensTheOffset) {
  int64_t now = 0;
  uint32_t ts = 0;
  webrtc::MediaTimeExtrapolator e(now);
  e.Update(now, ts);
  feedSteady(e, now, ts, 200);
  EXPECT_LT(e.p11ForTest(), 1e6);
  // The sender's clock leaps 10 s ahead and stays there: residuals beyond
  // the clamp for many samples in a row.
  ts += 90u * 10000;
  // The offset's variance only shrinks while the detector is quiet; when it
  // fires, the variance is set back to 1e10 and this very update brings it
  // down to the order of 1, far above where it was.
  bool reopened = false;
  for (int i = 0; i < 400 && !reopened; ++i) {
    const double before = e.p11ForTest();
    now += 20;
    ts += 1800;
    e.Update(now, ts);
    reopened = e.p11ForTest() > 50 * before;
  }
  EXPECT_TRUE(reopened);
}

TEST(TimestampExtrapolator, A100msArrivalJumpFiresTheDetectorAtThe151stUpdate) {
  // After a long steady history the fit gives each new pair little weight,
  // so every residual after the jump stays beyond the clamp: -7000 + 6600 =
  // -400 per update reaches -60000 at the 150th and passes it at the 151st.
  int64_t now = 0;
  uint32_t ts = 0;
  webrtc::MediaTimeExtrapolator e(now);
  e.Update(now, ts);
  feedSteady(e, now, ts, 5000);
  now += 100;  // 9000 ticks late from here on
  for (int k = 1; k <= 150; ++k) {
    const double before = e.p11ForTest();
    now += 20;
    ts += 1800;
    e.Update(now, ts);
    ASSERT_LT(e.p11ForTest(), before * 1.01) << k;
  }
  EXPECT_NE(e.LocalTimeOf(ts + 1800), now + 20);  // still on the old line
  const double quiet = e.p11ForTest();
  now += 20;
  ts += 1800;
  e.Update(now, ts);
  EXPECT_GT(e.p11ForTest(), 100 * quiet);
  // The reopened offset takes the new delay at once.
  EXPECT_NEAR(static_cast<double>(e.LocalTimeOf(ts + 1800)), static_cast<double>(now + 20), 1.0);
}

TEST(TimestampExtrapolator, HostileTimestampsNeverCrashAndResetRestoresTheStart) {
  std::mt19937 rng(7);
  int64_t now = 0;
  webrtc::MediaTimeExtrapolator e(now);
  for (int i = 0; i < 5000; ++i) {
    // Jumps of 2^31 either way, arrivals going back, everything at once.
    now += static_cast<int64_t>(rng() % 200) - 50;
    const uint32_t ts = (i % 3 == 0) ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(i) * 0x80000000u;
    e.Update(now, ts);
    (void)e.LocalTimeOf(static_cast<uint32_t>(rng()));
  }
  e.Reset(777);
  EXPECT_EQ(e.LocalTimeOf(123), -1);
  EXPECT_DOUBLE_EQ(e.slopeForTest(), 90.0);
  EXPECT_DOUBLE_EQ(e.p11ForTest(), 1e10);
}

// ---- RtpToNtpEstimator ----

class RecordingLogSink : public rtc::RtcLogSink {
 public:
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override { lines.emplace_back(message); }
  bool saw(std::string_view text) const {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// NTP fraction of `ms` milliseconds.
uint32_t fracOfMs(uint32_t ms) { return static_cast<uint32_t>((static_cast<uint64_t>(ms) << 32) / 1000); }

TEST(RtpToNtpEstimator, NeedsTwoReportsAndThenMapsAlongTheLine) {
  webrtc::RtpToNtpEstimator est;
  bool fresh = false;
  int64_t ms = 0;
  EXPECT_FALSE(est.Estimate(0, &ms));
  ASSERT_TRUE(est.UpdateMeasurements(100, 0, 90000, &fresh));
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(est.Estimate(90000, &ms));  // one point is no line
  ASSERT_TRUE(est.UpdateMeasurements(101, fracOfMs(500), 90000 + 135000, &fresh));
  EXPECT_TRUE(fresh);
  ASSERT_TRUE(est.Estimate(90000 + 135000 + 9000, &ms));
  EXPECT_EQ(ms, 101500 + 100);
  ASSERT_TRUE(est.Estimate(90000, &ms));
  EXPECT_EQ(ms, 100000);
}

TEST(RtpToNtpEstimator, ZeroTimeIsRefusedAndKnownReportsAreAcceptedWithoutStoring) {
  webrtc::RtpToNtpEstimator est;
  bool fresh = true;
  EXPECT_FALSE(est.UpdateMeasurements(0, 0, 1234, &fresh));
  EXPECT_FALSE(fresh);
  EXPECT_EQ(est.measurementCountForTest(), 0u);
  ASSERT_TRUE(est.UpdateMeasurements(10, 0, 1000, &fresh));
  // Same NTP time, or same RTP timestamp: already known.
  EXPECT_TRUE(est.UpdateMeasurements(10, 0, 5000, &fresh));
  EXPECT_FALSE(fresh);
  EXPECT_TRUE(est.UpdateMeasurements(11, 0, 1000, &fresh));
  EXPECT_FALSE(fresh);
  EXPECT_EQ(est.measurementCountForTest(), 1u);
}

TEST(RtpToNtpEstimator, InvalidReportsAreRefusedThreeTimesThenClearTheFitWithTheirLine) {
  rtc::setRtcLogFilter(0x0002);
  RecordingLogSink sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogWarning);
  webrtc::RtpToNtpEstimator est;
  bool fresh = false;
  ASSERT_TRUE(est.UpdateMeasurements(10, 0, 900000, &fresh));
  ASSERT_TRUE(est.UpdateMeasurements(11, 0, 990000, &fresh));
  int64_t ms = 0;
  ASSERT_TRUE(est.Estimate(990000, &ms));
  // Newer NTP time, older RTP timestamp.
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(est.UpdateMeasurements(12 + i, 0, 800000 - i, &fresh)) << i;
    EXPECT_FALSE(fresh);
  }
  EXPECT_FALSE(sink.saw("clearing measurements"));
  EXPECT_EQ(est.measurementCountForTest(), 2u);
  // The fourth in a row: the stream restarted; start over from it.
  EXPECT_TRUE(est.UpdateMeasurements(20, 0, 700000, &fresh));
  EXPECT_TRUE(fresh);
  EXPECT_TRUE(sink.saw("Multiple consecutively invalid RTCP SR reports, clearing measurements."));
  EXPECT_EQ(est.measurementCountForTest(), 1u);
  EXPECT_FALSE(est.Estimate(700000, &ms));
  rtc::removeRtcLogSink(&sink);
  rtc::setRtcLogFilter(0);
}

TEST(RtpToNtpEstimator, AValidReportEndsARunOfInvalidOnes) {
  webrtc::RtpToNtpEstimator est;
  bool fresh = false;
  ASSERT_TRUE(est.UpdateMeasurements(10, 0, 900000, &fresh));
  EXPECT_FALSE(est.UpdateMeasurements(11, 0, 100, &fresh));
  EXPECT_FALSE(est.UpdateMeasurements(12, 0, 101, &fresh));
  ASSERT_TRUE(est.UpdateMeasurements(13, 0, 900000 + 3 * 90000, &fresh));
  EXPECT_FALSE(est.UpdateMeasurements(14, 0, 102, &fresh));
  EXPECT_FALSE(est.UpdateMeasurements(15, 0, 103, &fresh));
  // An older NTP time with a newer RTP timestamp is no better.
  EXPECT_FALSE(est.UpdateMeasurements(9, 0, 900000 + 4 * 90000, &fresh));
  EXPECT_EQ(est.measurementCountForTest(), 2u);
}

TEST(RtpToNtpEstimator, FitsAcrossTheRtpWrapAndRefusesNegativeTimes) {
  webrtc::RtpToNtpEstimator est;
  bool fresh = false;
  uint32_t rtp = 0xFFFFFFFFu - 2 * 90000;
  for (uint32_t s = 1; s <= 6; ++s, rtp += 90000) ASSERT_TRUE(est.UpdateMeasurements(s, 0, rtp, &fresh)) << s;
  EXPECT_EQ(est.measurementCountForTest(), 6u);
  int64_t ms = 0;
  ASSERT_TRUE(est.Estimate(rtp, &ms));  // one second after the last report, past the wrap
  EXPECT_EQ(ms, 7000);
  // Two seconds before the first report lies before NTP time zero.
  EXPECT_FALSE(est.Estimate(0xFFFFFFFFu - 2 * 90000 - 3 * 90000, &ms));
}

TEST(RtpToNtpEstimator, KeepsOnlyTheNewestReports) {
  webrtc::RtpToNtpEstimator est;
  bool fresh = false;
  for (uint32_t s = 1; s <= 50; ++s) ASSERT_TRUE(est.UpdateMeasurements(s, 0, s * 48000, &fresh));
  EXPECT_EQ(est.measurementCountForTest(), webrtc::RtpToNtpEstimator::kNumRtcpReportsToUse);
  int64_t ms = 0;
  ASSERT_TRUE(est.Estimate(51 * 48000, &ms));
  EXPECT_EQ(ms, 51000);
}

// ---- TransportFeedbackPacket ----

// Builds a packet: fixed part, then `body` (chunks and deltas), padded to
// 32 bits with the padding flag when needed.
std::vector<uint8_t> feedbackPacket(uint16_t count, const std::vector<uint8_t>& body, uint32_t sender = 0x01020304,
                                    uint32_t media = 0x0A0B0C0D, uint16_t base = 0xFFF0, uint32_t ref = 0x123456,
                                    uint8_t fbCount = 9) {
  std::vector<uint8_t> p = {0x8F, 205, 0, 0};
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(v >> s));
  };
  u32(sender);
  u32(media);
  p.push_back(static_cast<uint8_t>(base >> 8));
  p.push_back(static_cast<uint8_t>(base));
  p.push_back(static_cast<uint8_t>(count >> 8));
  p.push_back(static_cast<uint8_t>(count));
  p.push_back(static_cast<uint8_t>(ref >> 16));
  p.push_back(static_cast<uint8_t>(ref >> 8));
  p.push_back(static_cast<uint8_t>(ref));
  p.push_back(fbCount);
  p.insert(p.end(), body.begin(), body.end());
  const size_t pad = (4 - p.size() % 4) % 4;
  for (size_t i = 0; i < pad; ++i) p.push_back(i + 1 == pad ? static_cast<uint8_t>(pad) : 0);
  if (pad) p[0] |= 0x20;
  const size_t words = p.size() / 4 - 1;
  p[2] = static_cast<uint8_t>(words >> 8);
  p[3] = static_cast<uint8_t>(words);
  return p;
}

// Chunks: a run of 3 small-delta statuses; a two-bit vector [2, 0, 1, 0, 0,
// 0, 0]; a one-bit vector of 14 with statuses 1 and 13 set.
// 3 + 7 + 14 = 24 statuses, 3 + 2 + 2 = 7 received.
const std::vector<uint8_t> kMixedBody = {
    0x20, 0x03,  // run: status 1 x 3
    0xE1, 0x00,  // two-bit: 2, 0, 1, 0, 0, 0, 0
    0x90, 0x01,  // one-bit: 0,1,0,0,0,0,0,0,0,0,0,0,0,1
    10, 20, 30,  // small deltas of the run
    0xFF, 0xFE,  // large delta -2
    40,          // small
    50, 60,      // two small from the one-bit vector
};

TEST(TransportFeedbackPacket, ParsesEveryChunkKindAndItsDeltas) {
  webrtc::TransportFeedbackPacket fb;
  ASSERT_TRUE(fb.Parse(feedbackPacket(24, kMixedBody)));
  EXPECT_EQ(fb.sender_ssrc(), 0x01020304u);
  EXPECT_EQ(fb.media_ssrc(), 0x0A0B0C0Du);
  EXPECT_EQ(fb.base_sequence(), 0xFFF0);
  EXPECT_EQ(fb.reference_time(), 0x123456);
  EXPECT_EQ(fb.feedback_count(), 9);
  const std::vector<uint8_t> statuses = {1, 1, 1, 2, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(fb.statuses(), statuses);
  const std::vector<int16_t> deltas = {10, 20, 30, -2, 40, 50, 60};
  EXPECT_EQ(fb.deltas(), deltas);
}

TEST(TransportFeedbackPacket, NegativeReferenceTimeIsSignExtended) {
  webrtc::TransportFeedbackPacket fb;
  ASSERT_TRUE(fb.Parse(feedbackPacket(1, {0x00, 0x01}, 1, 2, 3, 0xFFFFFE)));
  EXPECT_EQ(fb.reference_time(), -2);
  const std::vector<uint8_t> back = fb.Serialize();
  webrtc::TransportFeedbackPacket again;
  ASSERT_TRUE(again.Parse(back));
  EXPECT_EQ(again.reference_time(), -2);
}

TEST(TransportFeedbackPacket, NewSenderSsrcSurvivesARoundTripWithEverythingElse) {
  webrtc::TransportFeedbackPacket fb;
  ASSERT_TRUE(fb.Parse(feedbackPacket(24, kMixedBody)));
  fb.SetSenderSsrc(4242);
  const std::vector<uint8_t> wire = fb.Serialize();
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.size() % 4, 0u);
  EXPECT_EQ(wire[4], 0);
  EXPECT_EQ(wire[7], 4242 % 256);
  webrtc::TransportFeedbackPacket again;
  ASSERT_TRUE(again.Parse(wire));
  EXPECT_EQ(again, fb);
  EXPECT_EQ(again.sender_ssrc(), 4242u);
}

TEST(TransportFeedbackPacket, LongRunsRoundTrip) {
  // 8191 + 8191 + 5 not received, then 20 small deltas.
  std::vector<uint8_t> body = {0x1F, 0xFF, 0x1F, 0xFF, 0x00, 0x05, 0x20, 20};
  for (int i = 0; i < 20; ++i) body.push_back(static_cast<uint8_t>(i));
  webrtc::TransportFeedbackPacket fb;
  ASSERT_TRUE(fb.Parse(feedbackPacket(8191 * 2 + 5 + 20, body)));
  EXPECT_EQ(fb.statuses().size(), 8191u * 2 + 25);
  EXPECT_EQ(fb.deltas().size(), 20u);
  webrtc::TransportFeedbackPacket again;
  ASSERT_TRUE(again.Parse(fb.Serialize()));
  EXPECT_EQ(again, fb);
}

TEST(TransportFeedbackPacket, EveryStrictPrefixIsRefused) {
  const std::vector<uint8_t> wire = feedbackPacket(24, kMixedBody);
  for (size_t n = 0; n < wire.size(); ++n) {
    webrtc::TransportFeedbackPacket fb;
    EXPECT_FALSE(fb.Parse(std::span(wire.data(), n))) << n;
  }
}

TEST(TransportFeedbackPacket, MalformedPacketsAreRefusedAndLeaveTheObjectAlone) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto with = [](std::vector<uint8_t> p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  const std::vector<uint8_t> good = feedbackPacket(24, kMixedBody);
  std::vector<uint8_t> longer = good;
  longer.insert(longer.end(), 4, 0);  // more bytes than the header says
  const std::vector<Case> cases = {
      {"version 1", with(good, 0, static_cast<uint8_t>((good[0] & 0x3F) | 0x40))},
      {"FMT 1", with(good, 0, static_cast<uint8_t>((good[0] & 0xE0) | 1))},
      {"packet type 206", with(good, 1, 206)},
      {"length too long", with(good, 3, static_cast<uint8_t>(good[3] + 1))},
      {"length too short", with(good, 3, static_cast<uint8_t>(good[3] - 1))},
      {"bytes beyond the length", longer},
      {"no statuses", feedbackPacket(0, {0x00, 0x00})},
      {"reserved run status", feedbackPacket(1, {0x60, 0x01})},
      {"reserved vector status", feedbackPacket(1, {0xF0, 0x00})},
      {"chunks missing", feedbackPacket(30, {0x00, 0x05})},
      {"deltas missing", feedbackPacket(3, {0x20, 0x03, 1, 2})},
      {"large delta cut", feedbackPacket(1, {0x40, 0x01, 0x7F})},
      {"four bytes left over", feedbackPacket(1, {0x00, 0x01, 0, 0, 0, 0})},
      {"padding count 0", with(feedbackPacket(1, {0x20, 0x01, 5}), 23, 0)},
      {"padding beyond the body", with(feedbackPacket(1, {0x20, 0x01, 5}), 23, 200)},
  };
  webrtc::TransportFeedbackPacket fb;
  ASSERT_TRUE(fb.Parse(good));
  const webrtc::TransportFeedbackPacket kept = fb;
  for (const Case& c : cases) {
    EXPECT_FALSE(fb.Parse(c.bytes)) << c.name;
    EXPECT_EQ(fb, kept) << c.name;
  }
}

TEST(TransportFeedbackPacket, SeededRandomBytesNeverBreakTheRoundTrip) {
  std::mt19937 rng(2024);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> body(rng() % 40);
    for (uint8_t& b : body) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> p = feedbackPacket(static_cast<uint16_t>(rng() % 40), body);
    if (rng() % 4 == 0) p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    webrtc::TransportFeedbackPacket fb;
    if (!fb.Parse(p)) continue;
    ++accepted;
    webrtc::TransportFeedbackPacket again;
    ASSERT_TRUE(again.Parse(fb.Serialize())) << i;
    ASSERT_EQ(again, fb) << i;
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
