// The FEC scheme arithmetic: wire and payload bitrates of both overhead
// models, the two scheme selections and the rate smoothing. Expected values
// come from the formulas written out here.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "webrtc/audio/audio_fec_scheme.h"

namespace {

uint32_t fecSchemeWirePacket(uint32_t p, uint32_t n, uint32_t m) {
  return (n * (p + 8000) + 3200) / (n - m);
}
uint32_t fecSchemeWireRs(uint32_t p, uint32_t n, uint32_t m) { return n * (p + 11200) / (n - m); }

}  // namespace

TEST(FecSchemeArithmetic, WireBitrateOfBothModels) {
  struct Case {
    uint32_t p, n, m;
    bool rs;
    uint32_t literal;  // 0 = none given
  };
  const Case cases[] = {
      {24000, 1, 0, false, 35200}, {24000, 2, 1, false, 67200}, {24000, 2, 1, true, 70400},
      {16000, 8, 4, false, 0},     {16000, 8, 4, true, 0},      {32000, 14, 10, true, 0},
  };
  for (const Case& c : cases) {
    const uint32_t expected = c.rs ? fecSchemeWireRs(c.p, c.n, c.m) : fecSchemeWirePacket(c.p, c.n, c.m);
    EXPECT_EQ(webrtc::WireBitrate(c.p, c.n, c.m, c.rs), expected) << c.p << " " << c.n << "," << c.m;
    if (c.literal != 0) {
      EXPECT_EQ(expected, c.literal);
    }
  }
  // A scheme with no data packets has no wire rate rather than a division by zero.
  EXPECT_EQ(webrtc::WireBitrate(24000, 2, 2, false), 0u);
  EXPECT_EQ(webrtc::WireBitrate(24000, 0, 0, true), 0u);
}

TEST(FecSchemeArithmetic, PayloadBitrateInvertsAndRefusesTooLittle) {
  EXPECT_EQ(webrtc::PayloadBitrate(67200, 2, 1, false), std::optional<uint32_t>(24000));
  EXPECT_EQ(webrtc::PayloadBitrate(3000, 1, 0, false), std::nullopt);
  // Exactly the fixed overhead of (1, 0) leaves nothing: 8000 + 3200.
  EXPECT_EQ(webrtc::PayloadBitrate(11200, 1, 0, false), std::nullopt);
  EXPECT_EQ(webrtc::PayloadBitrate(11201, 1, 0, false), std::optional<uint32_t>(1));
  // RS-FEC: t = w (n - m) / n, refused below 11200, payload t - 11200.
  EXPECT_EQ(webrtc::PayloadBitrate(11199, 1, 0, true), std::nullopt);
  EXPECT_EQ(webrtc::PayloadBitrate(11200, 1, 0, true), std::optional<uint32_t>(0));
  EXPECT_EQ(webrtc::PayloadBitrate(70400, 2, 1, true), std::optional<uint32_t>(70400u * 1 / 2 - 11200));
  // Round trips through the wire rate for every table scheme with data packets.
  for (size_t i = 0; i < webrtc::kFecSchemeCount; ++i) {
    const webrtc::FecScheme s = webrtc::kFecSchemeTable[i];
    if (s.n <= s.m) {
      EXPECT_EQ(webrtc::PayloadBitrate(100000, s.n, s.m, false), std::nullopt);
      continue;
    }
    for (bool rs : {false, true}) {
      const uint32_t w = webrtc::WireBitrate(20000, s.n, s.m, rs);
      const std::optional<uint32_t> back = webrtc::PayloadBitrate(w, s.n, s.m, rs);
      ASSERT_TRUE(back.has_value()) << i;
      // Truncation loses at most what one division step holds.
      EXPECT_LE(*back, 20000u) << i;
      EXPECT_GE(*back + s.n, 20000u) << i;
    }
  }
}

TEST(FecSchemeArithmetic, AllowedEntriesAreTheSmallPacketFecSchemes) {
  const std::vector<size_t> allowed = {3, 4, 7, 10, 12, 13, 17, 19, 22, 24, 28, 29, 30, 31, 32};
  std::vector<size_t> got;
  for (size_t i = 0; i < webrtc::kFecSchemeCount; ++i) {
    if (webrtc::FecSchemeAllowed(i)) got.push_back(i);
  }
  EXPECT_EQ(got, allowed);
  for (size_t i : allowed) EXPECT_LE(webrtc::kFecSchemeTable[i].n, 5u);
}

TEST(FecSchemeArithmetic, SelectSchemeSkipsWhatCannotCarryThePayload) {
  // (5, 4): t = 100000 - 5*8000 - 3200 = 56800, 11360 per packet < 16000.
  // (4, 3): t = 100000 - 4*8000 - 3200 = 64800, 16200 per packet.
  const uint32_t t54 = 100000 - 5 * 8000 - 3200;
  const uint32_t t43 = 100000 - 4 * 8000 - 3200;
  ASSERT_LT(t54 / 5, 16000u);
  ASSERT_GE(t43 / 4, 16000u);
  struct Case {
    uint32_t cap;
    uint32_t payload_after;
  };
  for (const Case& c : {Case{20000, t43 / 4}, Case{16100, 16100}}) {
    uint32_t p = 16000;
    webrtc::FecScheme state{1, 0};
    const uint32_t r = webrtc::SelectScheme(100000, c.cap, true, false, &p, &state, 0.0f);
    EXPECT_EQ(state, (webrtc::FecScheme{4, 3}));
    EXPECT_EQ(p, c.payload_after);
    EXPECT_EQ(r, ((c.payload_after + 8000) * 4 + 3200) / 1);
  }
  // A payload exactly what (4, 3) carries still fits it.
  {
    uint32_t p = t43 / 4;
    webrtc::FecScheme state{1, 0};
    webrtc::SelectScheme(100000, 20000, true, false, &p, &state, 0.0f);
    EXPECT_EQ(state, (webrtc::FecScheme{4, 3}));
  }
  // Without reselect the state and payload stay and only the rate is computed.
  uint32_t p = 12000;
  webrtc::FecScheme state{2, 1};
  EXPECT_EQ(webrtc::SelectScheme(100000, 64000, false, false, &p, &state, 0.0f),
            ((12000u + 8000) * 2 + 3200) / 1);
  EXPECT_EQ(state, (webrtc::FecScheme{2, 1}));
  EXPECT_EQ(p, 12000u);
  // Reselect with keep and no scheme in use changes nothing either.
  state = {1, 0};
  EXPECT_EQ(webrtc::SelectScheme(100000, 64000, true, true, &p, &state, 0.0f),
            (12000u + 8000 + 3200) / 1);
  EXPECT_EQ(state, (webrtc::FecScheme{1, 0}));
}

TEST(FecSchemeArithmetic, SelectSchemeFallsBackUnderHeavyLoss) {
  struct Case {
    uint32_t w, p;
    webrtc::FecScheme before;
    float x;
    webrtc::FecScheme after;
    uint32_t rate;
  };
  const auto rate = [](uint32_t p, uint32_t n, uint32_t m) { return ((p + 8000) * n + 3200) / (n - m); };
  const Case cases[] = {
      // Loss not above 0.65: the state stays.
      {60000, 16000, {2, 1}, 0.65f, {2, 1}, rate(16000, 2, 1)},
      // (5,4) 123200, (4,3) 99200, (3,2) 75200 overshoot; (2,1) 51200 fits.
      {60000, 16000, {2, 1}, 0.7f, {2, 1}, rate(16000, 2, 1)},
      {80000, 16000, {2, 1}, 0.7f, {3, 2}, rate(16000, 3, 2)},
      // Nothing fits: (1, 0) and the rate of the last entry tried, (2, 1).
      {30000, 10000, {3, 1}, 0.9f, {1, 0}, rate(10000, 2, 1)},
  };
  for (const Case& c : cases) {
    uint32_t p = c.p;
    webrtc::FecScheme state = c.before;
    EXPECT_EQ(webrtc::SelectScheme(c.w, 64000, false, true, &p, &state, c.x), c.rate) << c.w;
    EXPECT_EQ(state, c.after) << c.w;
  }
}

TEST(FecSchemeArithmetic, SelectRsfecSchemeTakesTheFirstThatCarries) {
  struct Case {
    uint32_t w, p;
    webrtc::FecScheme before;
    bool reselect;
    webrtc::FecScheme after;
    uint32_t p_after;
  };
  const auto carry = [](uint32_t w, uint32_t n, uint32_t m) { return w * (n - m) / n - 11200; };
  const Case cases[] = {
      {100000, 16000, {1, 0}, true, {1, 0}, 16000},   // no scheme in use: nothing
      {100000, 16000, {8, 4}, false, {8, 4}, 16000},  // no reselect: nothing
      {100000, 16000, {6, 2}, true, {8, 4}, carry(100000, 8, 4)},
      // (8, 4) carries 8800 < 10000; (8, 3) carries 13800.
      {40000, 10000, {8, 4}, true, {8, 3}, carry(40000, 8, 3)},
      // Nothing reaches 11200 at all: (1, 0) with the payload unchanged.
      {10000, 1000, {8, 4}, true, {1, 0}, 1000},
  };
  for (const Case& c : cases) {
    uint32_t p = c.p;
    webrtc::FecScheme state = c.before;
    webrtc::SelectRsfecScheme(c.w, 64000, c.reselect, &p, &state);
    EXPECT_EQ(state, c.after) << c.w;
    EXPECT_EQ(p, c.p_after) << c.w;
  }
  // The payload is capped.
  uint32_t p = 16000;
  webrtc::FecScheme state{6, 2};
  webrtc::SelectRsfecScheme(100000, 20000, true, &p, &state);
  EXPECT_EQ(p, 20000u);
}

TEST(FecSchemeArithmetic, SmoothRateRisesFasterThanItFalls) {
  EXPECT_EQ(webrtc::SmoothRate(100, 200), 137);
  EXPECT_EQ(webrtc::SmoothRate(200, 100), 187);
  EXPECT_EQ(webrtc::SmoothRate(50, 50), (7 * 50 + 50) / 8);
  // Counters from a peer may be extreme; the result is still the formula.
  EXPECT_EQ(webrtc::SmoothRate(INT_MAX, INT_MAX), static_cast<int>((8 * int64_t{INT_MAX}) / 8));
  EXPECT_EQ(webrtc::SmoothRate(0, INT_MAX), static_cast<int>((3 * int64_t{INT_MAX}) / 8));
  EXPECT_EQ(webrtc::SmoothRate(INT_MIN, 0), static_cast<int>((5 * int64_t{INT_MIN}) / 8));
}
