// The audio FEC controllers: the universal-transport controller's level and
// RTT rules, the generic controller's loss-report rules, the shared RS-FEC
// adaptation with its staleness, and the factory. Expected values come from
// the formulas written out here. Time runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/service_log_capture.h"
#include "webrtc/audio/audio_fec_controller.h"
#include "webrtc/audio/audio_fec_controller_generic.h"
#include "webrtc/audio/audio_fec_controller_nyt.h"
#include "webrtc/rtc_base/logging.h"
#include "xpal/xpal_clock.h"

namespace {

constexpr int64_t kFecTestStartMs = 100000;
constexpr uint32_t kFecTestMin = 6000;
constexpr uint32_t kFecTestMax = 64000;

// Packs n into the low byte and k into the next one, the layout the level and parameter words are
// compared in. (3, 2) gives 3 + 2 * 256 = 515. An n above 255 would spill into k, so callers keep
// both within a byte.
uint16_t fecTestWord(int n, int k) { return static_cast<uint16_t>(n | (k << 8)); }

// The two round trips come first because nearly all callers set them. The bandwidth estimate and
// the loss figure default to 0, so a test that leaves them out exercises the RTT rules on their
// own.
webrtc::NetworkParams fecTestParams(int32_t rtt_ms, int32_t rtt_sample_ms, int64_t bwe_bps = 0,
                                    int32_t loss_figure = 0) {
  webrtc::NetworkParams p;
  p.reported_rtt_ms = rtt_ms;
  p.report_value_a = rtt_sample_ms;
  p.target_bps = bwe_bps;
  p.report_value_b = loss_figure;
  return p;
}

// Words beyond the report's array are dropped, and positions not given keep the report's own
// defaults. The position carries the meaning: the tests put uplink loss in word 1, the loss
// counters in words 4 and 5, and a round trip in word 6.
webrtc::AudioFecReport fecTestReport(std::vector<int32_t> words) {
  webrtc::AudioFecReport r;
  for (size_t i = 0; i < words.size() && i < r.w.size(); ++i) r.w[i] = words[i];
  return r;
}

// Collects log lines for as long as it lives. The log holds the address of this object, so copying
// is deleted and the destructor must unregister it; otherwise later log calls would reach a dead
// object.
class FecTestRtcLines : public rtc::RtcLogSink {
 public:
  FecTestRtcLines() { rtc::addRtcLogSink(this, rtc::kRtcLogInfo); }
  ~FecTestRtcLines() override { rtc::removeRtcLogSink(this); }
  FecTestRtcLines(const FecTestRtcLines&) = delete;
  FecTestRtcLines& operator=(const FecTestRtcLines&) = delete;
  using rtc::RtcLogSink::OnLogMessage;
  // Copies the text into an owned string, since a string_view does not keep its characters alive
  // after the call.
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    lines.emplace_back(message);
  }
  // Counts lines that contain the text, not occurrences, so a line holding it twice counts once.
  int Count(std::string_view part) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::vector<std::string> lines;
};

}  // namespace

// Virtual time from kFecTestStartMs for every case of the three suites.
class FecControllerClockTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one begins at the same tick and moves only through advance().
  // That makes exact limits such as 4999 against 5000 ms testable.
  void SetUp() override { xpal_vclock_enable(kFecTestStartMs, 1700000000000); }
  // The virtual clock is process-wide state as used here, so it is switched off again before
  // another suite can run on it.
  void TearDown() override { xpal_vclock_disable(); }
  static int64_t now() { return static_cast<int64_t>(xpal_tick_now()); }
  static void advance(uint64_t ms) { xpal_vclock_advance(ms); }
};

class AudioFecControllerNyt : public FecControllerClockTest {};
class AudioFecControllerGeneric : public FecControllerClockTest {};
class RsFecAdaptation : public FecControllerClockTest {};

// ---- universal-transport controller ----

TEST_F(AudioFecControllerNyt, PeerLossByteProposesTheLevel) {
  struct Case {
    uint8_t byte;
  };
  // The thresholds are strict and apply to byte / 255. Byte 100 is 0.39 and gives (3, 2); 200 is
  // 0.78 and gives (4, 3); 40 is 0.16 and gives (2, 1); 20 is 0.08 and gives (1, 0).
  const auto rule = [](uint8_t byte) {
    const float x = static_cast<float>(byte) / 255.0f;
    if (x > 0.5f) return fecTestWord(4, 3);
    if (x > 0.3f) return fecTestWord(3, 2);
    if (x > 0.1f) return fecTestWord(2, 1);
    return fecTestWord(1, 0);
  };
  // Pins the local rule to hand-worked results first, so that a slip in the lambda cannot pass by
  // agreeing with the controller.
  EXPECT_EQ(rule(100), fecTestWord(3, 2));
  EXPECT_EQ(rule(20), fecTestWord(1, 0));
  for (const Case c : {Case{100}, Case{20}, Case{200}, Case{40}}) {
    // A new controller per byte is needed because peer loss is kept as a maximum over a time
    // window and the clock stands still here. With a shared one, the 20 that follows 100 would
    // still yield (3, 2).
    webrtc::AudioFecControllerNyt fec(0);
    fec.SetBitrateRange(kFecTestMin, kFecTestMax);
    fec.OnAvailableBitrate(100000, c.byte, now(), fecTestParams(100, 100));
    EXPECT_EQ(fec.Update(), 0);
    EXPECT_EQ(fec.ParameterWord(), rule(c.byte)) << int{c.byte};
  }
}

TEST_F(AudioFecControllerNyt, ChosenLevelSetsTheCodecRateAndIsLogged) {
  FecTestRtcLines log;
  webrtc::AudioFecControllerNyt fec(0);
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.OnAvailableBitrate(100000, 100, now(), fecTestParams(100, 100));
  fec.Update();
  // (3, 2) carries (100000 * 1 - 3 * 8000 - 3200) / 3 without reselection.
  EXPECT_EQ(fec.LevelWord(), fecTestWord(3, 2));
  // With numbers: (100000 - 24000 - 3200) / 3 = 72800 / 3 = 24266, well inside the bitrate range,
  // so the clamp does not hide a wrong result.
  EXPECT_EQ(fec.EncoderBitrate(), std::clamp((100000u * 1 - 3 * 8000 - 3200) / 3, kFecTestMin, kFecTestMax));
  EXPECT_EQ(log.Count("fraction_loss_ 100,max_peer_down_lost_ 0, last_fec(1,0), cur_fec(3,2)"), 1);
  fec.Update();
  EXPECT_EQ(log.Count("fraction_loss_ "), 1);  // unchanged level: no new line
  // The window keeps the largest byte of the last 5 s; then it ages out.
  advance(1000);
  // At this point the sample of 100 is 1000 ms old, so it still outweighs the new 20. After the
  // next advance it is 5001 ms old, and only the samples of 20 are left to decide.
  fec.OnAvailableBitrate(100000, 20, now(), fecTestParams(100, 100));
  fec.Update();
  EXPECT_EQ(fec.ParameterWord(), fecTestWord(3, 2));
  advance(4001);
  fec.OnAvailableBitrate(100000, 20, now(), fecTestParams(100, 100));
  fec.Update();
  EXPECT_EQ(fec.ParameterWord(), fecTestWord(1, 0));
}

TEST_F(AudioFecControllerNyt, RttStepCutsOncePerSpacingWhileCongested) {
  webrtc::AudioFecControllerNyt fec(0);
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.SetFecMode(20, true);
  const int64_t per_packet = 224000 / 20;
  // The 0.8 applies to the codec rate plus the per-packet overhead, not to the codec rate alone.
  // From 64000: (64000 + 11200) * 0.8 = 60160, less 11200 = 48960. Applying it to the codec alone
  // would give 51200.
  const auto cut = [&](int64_t codec) {
    return static_cast<int64_t>(static_cast<double>(codec + per_packet) * 0.8) - per_packet;
  };
  int64_t expected = kFecTestMax;
  // A round trip of 450 against a sample of 100 counts as congested. The first cut needs no
  // waiting time, as no earlier cut exists.
  fec.OnAvailableBitrate(64000, 0, now(), fecTestParams(450, 100));
  fec.Update();
  expected = cut(expected);
  EXPECT_EQ(fec.EncoderBitrate(), expected);
  EXPECT_EQ(fec.LevelWord(), fecTestWord(2, 0));  // packing while congested
  EXPECT_EQ(fec.congestion_state_for_test(), 0);
  // Checks both sides of the spacing: 4999 ms after the cut the rate holds at 48960, and at
  // exactly 5000 ms it falls to 36928.
  advance(4999);
  fec.Update();
  EXPECT_EQ(fec.EncoderBitrate(), expected);
  advance(1);
  fec.Update();
  expected = cut(expected);
  EXPECT_EQ(fec.EncoderBitrate(), expected);
  // A loss figure of 50 or more cuts at once.
  advance(10);
  // Only 10 ms have passed since the last cut, so it is the loss figure of 50 that overrides the
  // spacing here.
  fec.OnAvailableBitrate(64000, 0, now(), fecTestParams(450, 100, 0, 50));
  fec.Update();
  expected = cut(expected);
  EXPECT_EQ(fec.EncoderBitrate(), expected);
}

TEST_F(AudioFecControllerNyt, SevereRttCutsEveryStepAndACalmStepRearms) {
  webrtc::AudioFecControllerNyt fec(0);
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.SetFecMode(20, true);
  const int64_t per_packet = 224000 / 20;
  const auto cut = [&](int64_t codec) {
    return static_cast<int64_t>(static_cast<double>(codec + per_packet) * 0.8) - per_packet;
  };
  int64_t expected = kFecTestMax;
  // At 650 the 5000 ms spacing does not apply. Three steps 100 ms apart each cut: 64000, 48960,
  // 36928, 27302.
  fec.OnAvailableBitrate(64000, 0, now(), fecTestParams(650, 100));
  for (int i = 0; i < 3; ++i) {
    fec.Update();
    expected = cut(expected);
    EXPECT_EQ(fec.EncoderBitrate(), expected) << i;
    advance(100);
  }
  // 450 right after: within 5000 ms of the last cut, no cut.
  fec.OnAvailableBitrate(64000, 0, now(), fecTestParams(450, 100));
  fec.Update();
  EXPECT_EQ(fec.EncoderBitrate(), expected);
  // One calm step (120 < 100 + 50): increase by 2000 and clear the cut time.
  advance(100);
  // The raise is a flat 2000 on the codec rate, 27302 to 29302, with no overhead involved. State 2
  // marks a raising step, where the other tests see 0 for a cut and 1 for holding.
  fec.OnAvailableBitrate(64000, 0, now(), fecTestParams(120, 100));
  fec.Update();
  expected += 2000;
  EXPECT_EQ(fec.EncoderBitrate(), expected);
  EXPECT_EQ(fec.congestion_state_for_test(), 2);
  // So the next congested step cuts at once.
  advance(100);
  // This is 300 ms after the last cut. Without the cleared cut time the rate would hold, as it did
  // for the same 450 before the calm step. Now it drops from 29302 to 21201.
  fec.OnAvailableBitrate(64000, 0, now(), fecTestParams(450, 100));
  fec.Update();
  expected = cut(expected);
  EXPECT_EQ(fec.EncoderBitrate(), expected);
}

TEST_F(AudioFecControllerNyt, PackingEndsAfterAQuietPeriodAtTheMaximum) {
  webrtc::AudioFecControllerNyt fec(0);
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.SetFecMode(20, true);
  fec.OnAvailableBitrate(64000, 0, now(), fecTestParams(650, 100));
  fec.Update();
  EXPECT_TRUE(fec.packing_for_test());
  // Calm steps raise the codec by 2000 each time the increase timer allows;
  // the quiet period only runs once the codec (on entry) is at the maximum.
  fec.OnAvailableBitrate(64000, 0, now(), fecTestParams(100, 100));
  // Stays -1 until a step starts with the codec already at the maximum, so the assertion after the
  // loop can tell that the maximum was reached at all.
  int64_t at_max_since = -1;
  // The 400 steps bound the loop if packing never ends; the ASSERT_FALSE below then reports it.
  // The single cut leaves 48960, which takes eight raises to bring back to the maximum.
  for (int i = 0; i < 400 && fec.packing_for_test(); ++i) {
    advance(1000);
    // Read before Update(), because the step that reaches the maximum does not yet count as a
    // quiet one.
    const bool at_max_on_entry = fec.EncoderBitrate() >= kFecTestMax;
    fec.Update();
    // The codec was left at the maximum by the previous step, 1000 ms ago, so the quiet period is
    // measured from there.
    if (at_max_on_entry && at_max_since < 0) at_max_since = now() - 1000;
  }
  ASSERT_FALSE(fec.packing_for_test());
  ASSERT_GE(at_max_since, 0);
  // The period must exceed 20000 ms. The upper bound leaves 2000 ms of slack because time moves in
  // steps of 1000 ms.
  EXPECT_GT(now() - at_max_since, 20000);
  EXPECT_LE(now() - at_max_since, 22000);
}

TEST_F(AudioFecControllerNyt, MinimumRttRelaxesAfterThirtyQuietSeconds) {
  FecTestRtcLines log;
  webrtc::AudioFecControllerNyt fec(0);
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.SetFecMode(20, true);
  // RTT 200 over a minimum of 100: holding, the codec stays at the maximum.
  fec.OnAvailableBitrate(100000, 0, now(), fecTestParams(200, 100));
  fec.Update();
  EXPECT_EQ(fec.congestion_state_for_test(), 1);
  EXPECT_EQ(log.Count(" UpdateBitrateAndFecLevel: 64000 state:1 total send: 75200"), 1);
  // At exactly 30000 ms the minimum stands. One millisecond later it moves half way towards the
  // current round trip, from 100 to 150.
  advance(30000);
  fec.Update();
  EXPECT_EQ(fec.min_rtt_ms_for_test(), 100);
  advance(1);
  fec.Update();
  EXPECT_EQ(fec.min_rtt_ms_for_test(), 100 + (200 - 100) / 2);
  EXPECT_EQ(log.Count(" UpdateBitrateAndFecLevel: "), 1);  // the codec never changed
}

TEST_F(AudioFecControllerNyt, PeerLossWindowKeepsFiveSeconds) {
  zorva::testing::ServiceLogCapture log;
  // The filter is driven with explicit times here, so the virtual clock plays no part. An empty
  // filter returns 0 for both queries.
  webrtc::PeerLossWindowFilter filter;
  EXPECT_EQ(filter.Get(webrtc::PeerLossWindowFilter::kMaximum), 0);
  EXPECT_EQ(filter.Get(webrtc::PeerLossWindowFilter::kLatest), 0);
  filter.Add(90, 1000);
  filter.Add(30, 3000);
  filter.Add(60, 6000);  // 5000 ms after the first: still inside
  EXPECT_EQ(filter.Get(webrtc::PeerLossWindowFilter::kMaximum), 90);
  EXPECT_EQ(filter.Get(webrtc::PeerLossWindowFilter::kLatest), 60);
  filter.Add(10, 6001);  // the 90 is now more than 5000 ms older
  EXPECT_EQ(filter.Get(webrtc::PeerLossWindowFilter::kMaximum), 60);
  EXPECT_EQ(filter.Get(webrtc::PeerLossWindowFilter::kLatest), 10);
  filter.Add(5, 2000);  // older than the newest: the window starts over
  EXPECT_EQ(filter.Get(webrtc::PeerLossWindowFilter::kMaximum), 5);
  // 3 is no known query type: the result is 0 and one line is logged, with the stored samples left
  // alone.
  EXPECT_EQ(filter.Get(3), 0);
  EXPECT_EQ(log.count("[FILTER] invalid filter type."), 1);
  // Bounded storage: a long falling run keeps every value it needs.
  for (int i = 0; i < 600; ++i) filter.Add(static_cast<uint8_t>(255 - i % 256), 3000 + i);
  EXPECT_EQ(filter.Get(webrtc::PeerLossWindowFilter::kMaximum), 255);
}

TEST_F(AudioFecControllerNyt, FactoryPicksTheKindAndCapsFramesPerPackage) {
  struct Case {
    int n, k, cap_n, cap_k;
  };
  // Cap 4: (c, max(k, n - c) - (n - c)).
  const auto capped = [](int n, int k) {
    if (n <= 4) return fecTestWord(n, k);
    return fecTestWord(4, std::max(k, n - 4) - (n - 4));
  };
  for (bool universal : {true, false}) {
    const webrtc::AudioFecControllerFactory factory(universal, 4);
    for (const Case c : {Case{8, 4, 4, 0}, Case{8, 6, 4, 2}, Case{3, 2, 3, 2}, Case{6, 1, 4, 0}}) {
      std::unique_ptr<webrtc::AudioFecController> fec = factory.Create();
      EXPECT_EQ(fec->ControllerKind(), universal ? 1 : 0);
      fec->SetFecLevel(c.n, c.k);
      EXPECT_EQ(fec->LevelWord(), fecTestWord(c.cap_n, c.cap_k));
      // Compares with the formula as well as the literals of the table, so the two must also agree
      // with each other.
      EXPECT_EQ(fec->LevelWord(), capped(c.n, c.k));
      EXPECT_EQ(fec->ParameterWord(), fec->LevelWord());
    }
  }
  // No cap at 0 or below.
  std::unique_ptr<webrtc::AudioFecController> free_fec = webrtc::AudioFecControllerFactory(true, 0).Create();
  free_fec->SetFecLevel(8, 6);
  EXPECT_EQ(free_fec->LevelWord(), fecTestWord(8, 6));
}

TEST_F(AudioFecControllerNyt, StrategyBytesSetTheCeilings) {
  struct Case {
    uint32_t strategy;
  };
  for (const Case c : {Case{264192}, Case{0}, Case{0xffff05}, Case{0x0c0400}}) {
    webrtc::AudioFecControllerNyt fec(0);
    fec.SetRsFecStrategy(true, c.strategy);
    // Bits 8 to 15 set the first ceiling and bits 16 to 23 the second, in quarter steps above 1
    // and capped at 4. 264192 is 0x040800, so the first is 1 + 8 / 4 = 3 and the second 1 + 4 / 4
    // = 2. The low byte takes no part.
    const float first = std::min(1.0f + 0.25f * static_cast<float>((c.strategy >> 8) & 0xff), 4.0f);
    const float second = std::min(1.0f + 0.25f * static_cast<float>((c.strategy >> 16) & 0xff), 4.0f);
    EXPECT_FLOAT_EQ(fec.first_ceiling(), first) << c.strategy;
    EXPECT_FLOAT_EQ(fec.second_ceiling(), second) << c.strategy;
  }
  webrtc::AudioFecControllerNyt fec(0);
  fec.SetRsFecStrategy(true, 264192);
  EXPECT_FLOAT_EQ(fec.first_ceiling(), 3.0f);
  EXPECT_FLOAT_EQ(fec.second_ceiling(), 2.0f);
}

// Round trips at the top of the int range average to 2^31 in float, which
// no int holds: the decision is the one any huge round trip gives.
TEST_F(AudioFecControllerNyt, RoundTripsAtTheTopOfTheIntRangeSaturate) {
  // INT32_MAX rounds up to 2^31 as a float, and converting that back to int is undefined in C++.
  // One million is a huge round trip that does fit, so it serves as the reference.
  const int32_t rtts[2] = {INT32_MAX, 1000000};
  int updates[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    webrtc::AudioFecControllerNyt fec(0);
    fec.OnNetworkStats(30, 100, 200, 5, 40, now());
    // Repeats the report so that the average settles on the round trip instead of on its starting
    // value.
    for (int r = 0; r < 40; ++r) fec.OnLossReport(fecTestReport({0, 0, 0, 0, 0, 0, rtts[i]}));
    updates[i] = fec.Update();
  }
  EXPECT_EQ(updates[0], updates[1]);
}

TEST_F(AudioFecControllerNyt, OutOfRangeInputKeepsThePreviousValues) {
  zorva::testing::ServiceLogCapture log;
  webrtc::AudioFecControllerNyt fec(0);
  // Minimum above maximum: logged, the minimum becomes the maximum.
  fec.SetBitrateRange(64000, 32000);
  EXPECT_EQ(fec.min_bitrate_bps(), 32000u);
  EXPECT_EQ(fec.max_bitrate_bps(), 32000u);
  EXPECT_EQ(fec.EncoderBitrate(), 32000u);
  EXPECT_EQ(log.count("set audio min_bitrate 64000 above max_bitrate 32000"), 1);
  EXPECT_EQ(log.count("set audio min_bitrate 32000 max_bitrate 32000"), 1);

  // Sets valid figures that differ from 0 and from one another, so the checks below would notice a
  // reset or a swapped field as well as an overwrite.
  fec.OnNetworkStats(30, 100, 200, 5, 40, now());
  struct Case {
    int dl, dj, drtt, nl, conl;
  };
  for (const Case c : {Case{-1, -1, -1, -1, 0}, Case{100, 5000, 2000, 100, 100},
                       Case{INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MAX}}) {
    fec.OnNetworkStats(c.dl, c.dj, c.drtt, c.nl, c.conl, now());
    EXPECT_EQ(fec.dl_loss(), 30);
    EXPECT_EQ(fec.dl_jitter_ms(), 100);
    EXPECT_EQ(fec.dl_rtt_ms(), 200);
    EXPECT_EQ(fec.net_loss(), 5);
    EXPECT_EQ(fec.con_loss(), 40);
  }
  // Levels that are no level are ignored.
  fec.SetFecLevel(3, 1);
  // Covers k equal to n, k above n, n too large for its byte, n of 0 and negative values. (256, 1)
  // packed into a word would read back as n = 0 and k = 1.
  for (const auto& [n, k] : std::vector<std::pair<int, int>>{{3, 3}, {2, 5}, {256, 1}, {0, 0}, {-1, -2}, {4, -1}}) {
    fec.SetFecLevel(n, k);
    EXPECT_EQ(fec.LevelWord(), fecTestWord(3, 1)) << n << "," << k;
  }
  // A packet duration of 0 keeps 20 ms; the RTT step divides by it.
  fec.SetFecMode(0, true);
  fec.SetFecLevel(1, 0);
  fec.OnAvailableBitrate(32000, 255, 0, fecTestParams(-5, -5, -1, -1));
  EXPECT_EQ(fec.Update(), 0);
  // Negative loss-report words change no figure.
  fec.OnLossReport(fecTestReport({-1, -7, -1, -1, -1, -1, -9}));
  EXPECT_EQ(fec.Update(), 0);
  // n equal to k leaves no data packet, and n of 0 leaves no packets at all. Both would divide by
  // zero in the formulas, so the result is 0.
  EXPECT_EQ(fec.TotalBitrateFor(24000, 2, 2), 0u);
  EXPECT_EQ(fec.CodecBitrateFor(24000, 0, 0), 0u);
}

// ---- generic controller ----

TEST_F(AudioFecControllerGeneric, HelperFormulasBothWays) {
  struct Case {
    uint32_t codec;
    int n, k;
    bool rs;
  };
  // Without RS-FEC, 6400 is added before scaling and 9200 after it: (24000 + 6400) * 2 + 9200 =
  // 70000. With RS-FEC the header is added before scaling only: (24000 + 15600) * 8 / 4 = 79200.
  const auto total = [](int64_t a, int64_t n, int64_t k, bool rs, bool big) {
    if (rs) return (a + (big ? 20800 : 15600)) * n / (n - k);
    return (a + 6400) * n / (n - k) + 9200;
  };
  const auto codec = [](int64_t b, int64_t n, int64_t k, bool rs, bool big) -> int64_t {
    if (rs) {
      const int64_t h = big ? 20800 : 15600;
      // Taking the maximum with the header first keeps the difference from going negative. 5000 at
      // (1, 0) gives 15600 - 15600 = 0.
      return std::max(b * (n - k) / n, h) - h;
    }
    const int64_t y = (b <= 9200 ? b : b - 9200) * (n - k) / n;
    return y <= 6400 ? 0 : y - 6400;
  };
  EXPECT_EQ(total(24000, 2, 1, false, false), 70000);
  EXPECT_EQ(codec(70000, 2, 1, false, false), 24000);
  EXPECT_EQ(total(24000, 8, 4, true, false), 79200);

  const Case cases[] = {{24000, 2, 1, false}, {24000, 8, 4, true}, {16000, 6, 2, true},
                        {32000, 1, 0, false}, {3000, 3, 2, false}, {1000, 1, 0, true}};
  for (bool big : {false, true}) {
    for (const Case& c : cases) {
      webrtc::AudioFecControllerGeneric fec(0);
      fec.SetRsFecStrategy(c.rs, 0);
      if (big) {
        // Order matters: RS-FEC is already configured, and the level with k > 0 switches the
        // header to the larger size. Going back to (1, 0) does not undo that. Without RS-FEC the
        // same calls leave it small.
        fec.SetFecLevel(2, 1);  // a level with k > 0 while RS-FEC is on
        fec.SetFecLevel(1, 0);
      }
      ASSERT_EQ(fec.big_header(), big && c.rs);
      const bool use_big = big && c.rs;
      const uint32_t t = fec.TotalBitrateFor(c.codec, c.n, c.k);
      EXPECT_EQ(t, total(c.codec, c.n, c.k, c.rs, use_big)) << c.codec << " " << c.n << "," << c.k;
      EXPECT_EQ(fec.CodecBitrateFor(t, c.n, c.k), codec(t, c.n, c.k, c.rs, use_big));
      // 5000 is too little to cover the overhead in each of the cases, so this exercises the
      // branches that end at 0.
      EXPECT_EQ(fec.CodecBitrateFor(5000, c.n, c.k), codec(5000, c.n, c.k, c.rs, use_big));
    }
  }
}

TEST_F(AudioFecControllerGeneric, TwoBadReportsHalveTowardsTheFloor) {
  webrtc::AudioFecControllerGeneric fec(0);
  EXPECT_EQ(fec.Update(), -1);  // no codec bitrate yet
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.OnAvailableBitrate(30000, 0, now(), {});
  ASSERT_EQ(fec.Update(), 0);
  ASSERT_EQ(fec.EncoderBitrate(), 30000u);
  // Lifts the available bitrate so that it cannot hold the result below the 44000 floor.
  fec.OnAvailableBitrate(kFecTestMax, 0, now(), {});
  // Bad: w5 > 0 and w4 - w5 < 5.
  fec.OnLossReport(fecTestReport({0, 0, 0, 0, 3, 2, 0}));
  fec.OnLossReport(fecTestReport({1, 0, 0, 0, 3, 2, 0}));
  // Two bad reports give 3, not 2: the value reads as two set bits rather than a count.
  ASSERT_EQ(fec.bad_history_for_test(), 3);
  ASSERT_EQ(fec.Update(), 0);
  // Half of 30000 is 15000, which the floor lifts to 44000. From this low start the rate therefore
  // goes up, not down.
  const int64_t halved = std::max<int64_t>(30000 / 2, 44000);
  EXPECT_EQ(halved, 44000);
  EXPECT_EQ(fec.EncoderBitrate(), std::clamp<int64_t>(std::min<int64_t>(halved, kFecTestMax), kFecTestMin, kFecTestMax));
  // Without RS-FEC the level follows S; S is 0 here.
  EXPECT_EQ(fec.LevelWord(), fecTestWord(2, 1));
}

TEST_F(AudioFecControllerGeneric, LossCountersScaleTheRate) {
  struct Case {
    int32_t w5;
    double factor;
  };
  for (const Case c : {Case{15, 0.5}, Case{10, 0.65}, Case{4, 0.8}}) {
    webrtc::AudioFecControllerGeneric fec(0);
    fec.SetBitrateRange(kFecTestMin, kFecTestMax);
    fec.OnAvailableBitrate(kFecTestMax, 0, now(), {});
    // w4 far above w5: not a bad report.
    fec.OnLossReport(fecTestReport({0, 0, 0, 0, 100, c.w5, 0}));
    ASSERT_EQ(fec.Update(), 0);
    // The result is truncated to whole thousands: 64000 * 0.8 = 51200 becomes 51000, and 64000 *
    // 0.65 = 41600 becomes 41000.
    const int64_t cut = static_cast<int64_t>(static_cast<double>(kFecTestMax) * c.factor) / 1000 * 1000;
    EXPECT_EQ(fec.EncoderBitrate(), cut) << c.w5;
    // A clean report afterwards raises by max(10 % of the maximum, 4000).
    fec.OnLossReport(fecTestReport({0, 0, 0, 0, 100, 0, 0}));
    advance(1001);
    ASSERT_EQ(fec.Update(), 0);
    // The raise starts from the truncated rate and is truncated again: 51000 + 6400 = 57400
    // becomes 57000. The 4000 would matter only for a maximum below 40000.
    const int64_t raised = std::min<int64_t>(cut + std::max<int64_t>(kFecTestMax / 10, 4000), kFecTestMax) / 1000 * 1000;
    EXPECT_EQ(fec.EncoderBitrate(), raised) << c.w5;
  }
}

TEST_F(AudioFecControllerGeneric, ReceiverRecordsSmoothTheUplinkLoss) {
  webrtc::AudioFecControllerGeneric fec(0);
  int s = 0;
  for (int32_t v : {50, 10, 10, -20, 250, 0}) {
    fec.OnReceiverReport(fecTestReport({0, v, 30}));
    const int clamped = std::clamp(v, 0, 100);
    // Rising loss takes 60 % of the new value, falling loss only 10 %, so the figure climbs fast
    // and decays slowly. The first 50 takes it from 0 to 30. Out-of-range input is clamped first:
    // -20 counts as 0 and 250 as 100.
    const float w = clamped >= s ? 0.4f : 0.9f;
    s = static_cast<int>(static_cast<float>(clamped) * (1.0f - w) + static_cast<float>(s) * w);
    EXPECT_EQ(fec.smoothed_uplink_loss_for_test(), s) << v;
  }
  // A manual level stops the decisions.
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.SetFecLevel(3, 1);
  EXPECT_EQ(fec.Update(), 0);
  EXPECT_EQ(fec.EncoderBitrate(), kFecTestMax);
  EXPECT_EQ(fec.LevelWord(), fecTestWord(3, 1));
}

// ---- RS-FEC adaptation ----

namespace {

// Drives the loss figures of the generic controller to `loss` percent.
void fecTestGenericLoss(webrtc::AudioFecControllerGeneric& fec, int loss, int jitter_ms, int64_t at) {
  fec.OnReceiverReport(fecTestReport({0, loss, 10}));
  fec.OnNetworkStats(loss, jitter_ms, 10, 0, 0, at);
}

}  // namespace

TEST_F(RsFecAdaptation, GenericModeAtTwentyPercent) {
  webrtc::AudioFecControllerGeneric fec(0);
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.SetRsFecStrategy(true, 264192 | 1);
  fecTestGenericLoss(fec, 20, 10, now());
  ASSERT_EQ(fec.Update(), 0);
  // r = 100 / (100 - 20), r' = max((r - 1) * 2.5 + 1, 1.25) capped at 2.0.
  const float r = std::max(std::min(100.0f / 80.0f, 3.0f), 1.0f);
  // r is 1.25, so r' = 0.25 * 2.5 + 1 = 1.625 and n = int(6.5) = 6 for groups of four. The lower
  // bound of 1.25 would still give n = 5, one redundant packet; the cap of 2.0 is the second
  // ceiling of the strategy.
  const float rp = std::min(std::max((r - 1.0f) * 2.5f + 1.0f, 1.25f), 2.0f);
  const int n = static_cast<int>(4.0f * rp);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(fec.LevelWord(), fecTestWord(n, n - 4));
  EXPECT_EQ(fec.ParameterWord(), fecTestWord(6, 2));
  EXPECT_EQ(fec.EncoderBitrate(), kFecTestMax);  // no available bitrate known
  EXPECT_TRUE(fec.big_header());
}

TEST_F(RsFecAdaptation, JitterRuleAndCutToTheMinimum) {
  {
    webrtc::AudioFecControllerGeneric fec(0);
    fec.SetBitrateRange(kFecTestMin, kFecTestMax);
    fec.SetRsFecStrategy(true, 264192 | 1);
    fecTestGenericLoss(fec, 20, 300, now());
    fec.Update();
    // g = clamp(max(300 / 50, 10 / 20), 3, 8), r' = (r - 1) * 2 + 1.
    const int g = std::clamp(std::max(300 / 50, 10 / 20), 3, 8);
    const float rp = std::min(std::max((1.25f - 1.0f) * 2.0f + 1.0f, 1.0f + 1.0f / static_cast<float>(g)), 2.0f);
    const int n = static_cast<int>(rp * static_cast<float>(g));
    EXPECT_EQ(fec.LevelWord(), fecTestWord(n, n - g));
  }
  {
    // Minimum 40000 does not fit (6, 2) in 50000: the redundancy is cut.
    webrtc::AudioFecControllerGeneric fec(0);
    fec.SetBitrateRange(40000, kFecTestMax);
    fec.SetRsFecStrategy(true, 264192 | 1);
    fec.OnAvailableBitrate(50000, 0, now(), {});
    fecTestGenericLoss(fec, 20, 10, now());
    fec.Update();
    const int64_t b1 = (int64_t{kFecTestMax} + 15600) * 6 / 4;
    const int64_t b2 = std::max(std::min<int64_t>(50000, b1) * 4 / 6, int64_t{15600}) - 15600;
    // Confirms the premise. After (6, 2) the 50000 leaves 33333 - 15600 = 17733 for the codec,
    // below the minimum of 40000, so the redundancy has to give way.
    ASSERT_LT(std::min<int64_t>(kFecTestMax, b2), 40000);
    const int64_t base = 40000 + 15600;
    const int64_t np = 6 - 2;
    // base is 55600, more than the 50000 available, so the inner maximum makes the spare bitrate 0
    // rather than negative. k becomes 0 and the level (4, 0).
    const int64_t k = (std::max<int64_t>(50000, base) - base) * np * 15600 / (base * 20800);
    const int64_t n = np + k;
    EXPECT_EQ(fec.LevelWord(), fecTestWord(static_cast<int>(n), static_cast<int>(k)));
    const int64_t codec = std::max<int64_t>(50000 * (n - k) / n, 15600) - 15600;
    // (4, 0) leaves 50000 - 15600 = 34400 for the codec, and the clamp lifts it to the minimum of
    // 40000.
    EXPECT_EQ(fec.EncoderBitrate(), std::clamp<int64_t>(codec, 40000, kFecTestMax));
  }
}

TEST_F(RsFecAdaptation, UniversalModeAndTotalPeerLoss) {
  struct Case {
    uint8_t byte;
  };
  for (const Case c : {Case{51}, Case{255}}) {
    webrtc::AudioFecControllerNyt fec(0);
    fec.SetBitrateRange(kFecTestMin, kFecTestMax);
    fec.SetRsFecStrategy(true, 264192 | 4);
    fec.OnAvailableBitrate(100000, c.byte, now(), fecTestParams(10, 10));
    ASSERT_EQ(fec.Update(), 0);
    const int uloss = c.byte * 100 / 255;
    const float uls = 0.1f * static_cast<float>(uloss);
    const float l = std::max(static_cast<float>(uloss), uls);
    // The limit of 99 keeps 100 - loss from reaching 0 in the next line. Byte 255 then gives r =
    // 100, capped to 3.
    const int loss = std::min(static_cast<int>(std::max(l, 0.05f * l)), 99);  // 255: 100 -> 99
    const float r = std::max(std::min(100.0f / static_cast<float>(100 - loss), 3.0f), 1.0f);
    // Available known: g = 5, or 4 for 10 < UlS < 40 with UlS > 2 DLS.
    const bool steep = uls > 10.0f && uls < 40.0f;
    const int g = steep ? 4 : 5;
    const float t = steep ? 4.0f : 3.0f;  // UlS > 2 * DLS (DLS is 0)
    // Byte 51 is 20 % loss: r' = 0.25 * 3 + 1 = 1.75, n = int(8.75) = 8, level (8, 3). Byte 255
    // hits the cap of 3 and gives (15, 10). Here r' is limited by the first ceiling, not by the
    // second as in generic mode.
    const float rp = std::min(std::max((r - 1.0f) * t + 1.0f, 1.0f + 1.0f / static_cast<float>(g)), 3.0f);
    const int n = static_cast<int>(rp * static_cast<float>(g));
    const int k = n - g;
    EXPECT_EQ(fec.LevelWord(), fecTestWord(k == 0 ? 1 : n, k)) << int{c.byte};
    const int64_t b1 = (int64_t{kFecTestMax} + 15600) * n / (n - k);
    const int64_t b2 = std::max(std::min<int64_t>(100000, b1) * (n - k) / n, int64_t{15600}) - 15600;
    // Shows that the minimum fits, so the cut to the minimum stays out of this test.
    ASSERT_GE(b2, kFecTestMin);
    // The codec rate is the universal transport's RS-FEC payload rate.
    const int64_t payload = int64_t{100000} * (n - k) / n - 11200;
    EXPECT_EQ(fec.EncoderBitrate(), std::clamp<int64_t>(payload, kFecTestMin, kFecTestMax)) << int{c.byte};
    EXPECT_EQ(fec.PacketMark(), uls > 55.0f ? 1 : 0);
  }
}

TEST_F(RsFecAdaptation, FiguresGoStaleAfterTenAndTwentySeconds) {
  webrtc::AudioFecControllerNyt fec(0);
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.SetRsFecStrategy(true, 264192 | 4);
  const int64_t t0 = now();
  fec.OnAvailableBitrate(100000, 0, t0, fecTestParams(10, 10));
  fec.OnNetworkStats(30, 100, 200, 5, 40, t0);
  // At an age of exactly 10000 ms all figures still stand; the next millisecond clears them, along
  // with the available bitrate.
  advance(10000);
  fec.Update();
  EXPECT_EQ(fec.dl_loss(), 30);
  EXPECT_EQ(fec.dl_jitter_ms(), 100);
  EXPECT_EQ(fec.dl_rtt_ms(), 200);
  EXPECT_EQ(fec.net_loss(), 5);
  EXPECT_EQ(fec.available_bitrate_bps(), 100000u);
  advance(1);
  fec.Update();
  EXPECT_EQ(fec.dl_loss(), 0);
  EXPECT_EQ(fec.dl_jitter_ms(), 0);
  EXPECT_EQ(fec.dl_rtt_ms(), 0);
  EXPECT_EQ(fec.net_loss(), 0);
  EXPECT_EQ(fec.available_bitrate_bps(), 0u);
  EXPECT_EQ(fec.con_loss(), 40);
  // Brings the age to exactly 20000 ms, the last moment the con_loss figure is kept. The following
  // millisecond clears it and its average.
  advance(9999);
  fec.Update();
  EXPECT_EQ(fec.con_loss(), 40);
  advance(1);
  fec.Update();
  EXPECT_EQ(fec.con_loss(), 0);
  EXPECT_FLOAT_EQ(fec.con_loss_avg(), 0.0f);
}

TEST_F(RsFecAdaptation, StatisticsLineEveryTwoSeconds) {
  zorva::testing::ServiceLogCapture log;
  webrtc::AudioFecControllerNyt fec(0);
  fec.SetBitrateRange(kFecTestMin, kFecTestMax);
  fec.SetRsFecStrategy(true, 264192 | 4);
  fec.OnAvailableBitrate(100000, 0, now(), fecTestParams(10, 10));
  fec.Update();
  EXPECT_EQ(log.count("all bitrate:100 newRate:"), 1);
  EXPECT_EQ(log.count(" F:1 I:0 ULoss:0 UlS:0 DL:0 DLS:0 NL:0 ConL:0 ConSL:0 DRtt:0 UR:0 Ratio:1.000000 Uj:0 Dj:0 EnArq:0 V:1"), 1);
  // A gap of exactly 2000 ms is not enough for a new line; 2001 ms is.
  advance(2000);
  fec.Update();
  EXPECT_EQ(log.count("all bitrate:"), 1);
  advance(1);
  fec.Update();
  EXPECT_EQ(log.count("all bitrate:"), 2);
}
