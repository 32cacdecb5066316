// The downlink resend unit of one remote user, on the virtual clock: its
// window (duplicates, late and stale items, restarts), the timing of its
// requests, the RS-FEC hold-back and its round-trip smoothing.
#include "audio/transport/audio_dlink_rexfer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/rexfer_test_context.h"
#include "base/xpal_wrappers.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio_test::dlink_rexfer {
namespace {

using Unit = audio::AudioDLinkRexfer;

class AudioDLinkRexfer : public ::testing::Test {
 protected:
  struct Options {
    int windowSize = 128;
  };

  void SetUp() override { start(Options{}); }
  void start(const Options& options) {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    onMain([&] { unit_ = std::make_unique<Unit>(context_, 42, options.windowSize); });
  }
  void TearDown() override {
    onMain([&] { unit_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }
  static uint64_t now() { return xpal_tick_now(); }

  int packet(uint16_t seq, uint32_t reqMs = 0) {
    rtc::audio_packet_t p;
    p.seq = seq;
    p.receiveTs = now();
    p.reqMs = reqMs;
    int result = -1;
    onMain([&] { result = unit_->onAudioPacket(p); });
    return result;
  }
  // A protected frame: group header {group, k, repair, index} and padding to
  // `length` bytes.
  int fecFrame(uint16_t seq, uint16_t group, uint8_t k, uint8_t repair, uint8_t index,
               size_t length = 20, uint16_t codec = 74) {
    rtc::SAudioFrame f;
    f.sequence = seq;
    f.flags = 0x04 | 0x02;
    f.codec = codec;
    f.receiveTick = now();
    f.payload.assign(length, '\0');
    if (length >= 5) {
      f.payload[0] = static_cast<char>(group >> 8);
      f.payload[1] = static_cast<char>(group);
      f.payload[2] = static_cast<char>(k);
      f.payload[3] = static_cast<char>(repair);
      f.payload[4] = static_cast<char>(index);
    }
    int result = -1;
    onMain([&] { result = unit_->onAudioFrame(f); });
    return result;
  }
  // Ticks of every request that named `seq`.
  std::vector<uint64_t> requestsOf(uint16_t seq) const {
    std::vector<uint64_t> ticks;
    for (const auto& r : context_.requests) {
      for (uint16_t s : r.seqs) {
        if (s == seq) ticks.push_back(r.tick);
      }
    }
    return ticks;
  }

  audio_test::RexferTestContext context_;
  std::unique_ptr<Unit> unit_;
};

TEST_F(AudioDLinkRexfer, AGapIsRequestedAtTheNextTickThenAtGrowingIntervalsEightTimesAtMost) {
  EXPECT_EQ(packet(100), 0);
  EXPECT_EQ(packet(101), 0);
  EXPECT_EQ(packet(103), 0);
  const uint64_t arrived = now();
  xpal_vclock_advance(2000);
  const std::vector<uint64_t> ticks = requestsOf(102);
  ASSERT_EQ(ticks.size(), 8u);
  EXPECT_LE(ticks[0] - arrived, Unit::kNackTimerMs);
  // No report yet: smoothed 40, deviation 0. Two waits of rtt + 2 dev, one
  // of 20, then rtt + dev.
  const std::vector<uint64_t> gaps = {40, 40, 20, 40, 40, 40, 40};
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], gaps[i - 1]) << i;
  EXPECT_TRUE(requestsOf(101).empty());
  EXPECT_TRUE(requestsOf(104).empty());
  for (const auto& r : context_.requests) EXPECT_EQ(r.uid, 42u);
}

TEST_F(AudioDLinkRexfer, TheConfiguredMaximumBoundsTheRequests) {
  context_.ints["che.audio.dwlink.max_arq"] = 3;
  packet(100);
  packet(102);
  xpal_vclock_advance(2000);
  EXPECT_EQ(requestsOf(101).size(), 3u);
}

TEST_F(AudioDLinkRexfer, ALateArrivalIsAcceptedOnceAndStopsTheRequests) {
  packet(100);
  packet(101);
  packet(103);
  xpal_vclock_advance(50);
  const size_t before = requestsOf(102).size();
  ASSERT_GE(before, 1u);
  EXPECT_EQ(packet(102), 0);
  EXPECT_EQ(packet(102), 1);
  xpal_vclock_advance(1000);
  EXPECT_EQ(requestsOf(102).size(), before);
}

TEST_F(AudioDLinkRexfer, OneThousandTwentyFourBehindIsLateAndOneMoreIsNew) {
  packet(5000);  // next 5001
  // 1024 behind and outside the window: refused, the window stays.
  EXPECT_EQ(packet(5001 - 1024), 1);
  EXPECT_EQ(unit_->nextSeq(), 5001);
  // 1025 behind counts as new: the window moves there.
  EXPECT_EQ(packet(5001 - 1025), 0);
  EXPECT_EQ(unit_->nextSeq(), 5001 - 1025 + 1);
}

TEST_F(AudioDLinkRexfer, TheWindowFollowsSequencesAcrossTheWrap) {
  for (uint32_t s = 65530; s < 65536 + 5; ++s) EXPECT_EQ(packet(static_cast<uint16_t>(s)), 0) << s;
  EXPECT_EQ(unit_->windowState(), Unit::kWindowWraps);
  EXPECT_EQ(packet(65533), 1);  // a duplicate from before the wrap
  EXPECT_EQ(packet(7), 0);      // 5 and 6 missing
  xpal_vclock_advance(10);
  EXPECT_EQ(requestsOf(5).size(), 1u);
  EXPECT_EQ(requestsOf(6).size(), 1u);
}

TEST_F(AudioDLinkRexfer, SixtyFourRefusalsInARowAreDroppedAndTheNextResetsTheWindow) {
  EXPECT_EQ(packet(10), 0);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(packet(10), 1) << i;
  EXPECT_NE(unit_->windowState(), Unit::kEmpty);
  EXPECT_EQ(packet(10), 1);
  EXPECT_EQ(unit_->windowState(), Unit::kEmpty);
  // A fresh window takes any sequence first, even an older one.
  EXPECT_EQ(packet(3), 0);
  EXPECT_EQ(unit_->nextSeq(), 4);
}

TEST_F(AudioDLinkRexfer, ARefusalLongAfterTheLastAcceptedItemStartsAfresh) {
  packet(10);
  xpal_vclock_advance(2000);
  EXPECT_EQ(packet(10), 1);
  EXPECT_NE(unit_->windowState(), Unit::kEmpty);
  xpal_vclock_advance(1);
  EXPECT_EQ(packet(10), 1);
  EXPECT_EQ(unit_->windowState(), Unit::kEmpty);
  EXPECT_EQ(packet(10), 0);
}

TEST_F(AudioDLinkRexfer, ARecoverableGroupMarksItsMissingSourceReceived) {
  // Group 7, k 4, one repair: sources 200..203, the repair 204; 202 lost.
  EXPECT_EQ(fecFrame(200, 7, 4, 1, 0), 0);
  EXPECT_EQ(fecFrame(201, 7, 4, 1, 1), 0);
  EXPECT_EQ(fecFrame(203, 7, 4, 1, 3), 0);
  EXPECT_EQ(fecFrame(204, 7, 4, 1, 4), 0);
  ASSERT_NE(unit_->entryForTest(202), nullptr);
  EXPECT_TRUE(unit_->entryForTest(202)->received);
  xpal_vclock_advance(1000);
  EXPECT_TRUE(context_.requests.empty());
}

TEST_F(AudioDLinkRexfer, AMissingSourceWaitsForItsGroupsEstimateBeforeItsFirstRequest) {
  // 20 ms frames (codec 74), group 9 with k 4: 302 lost. The newest group's
  // estimate for a source at index i is t + 20 * (4 - i - 1) + 5.
  const uint64_t t0 = now();
  fecFrame(300, 9, 4, 1, 0);
  fecFrame(301, 9, 4, 1, 1);
  fecFrame(303, 9, 4, 1, 3);
  const std::optional<int64_t> hold = unit_->holdForTest(302);
  ASSERT_TRUE(hold.has_value());
  // Set by the group's first packet (index 0 of the newest group: three
  // frames to come, plus 5 ms); later packets of the group leave it.
  EXPECT_EQ(*hold, static_cast<int64_t>(t0) + 65);
  xpal_vclock_advance(10);
  EXPECT_TRUE(requestsOf(302).empty());
  xpal_vclock_advance(200);
  const std::vector<uint64_t> ticks = requestsOf(302);
  ASSERT_FALSE(ticks.empty());
  EXPECT_GE(ticks[0], static_cast<uint64_t>(*hold));
  EXPECT_LT(ticks[0], static_cast<uint64_t>(*hold) + Unit::kNackTimerMs);
}

TEST_F(AudioDLinkRexfer, RepairPacketsAreRequestedOnlyWhereConfigured) {
  struct Case {
    int mode;
    int filterWindow;
    bool requested;
  };
  for (const Case& c : {Case{0, 0, false}, Case{1, 0, true}, Case{2, 0, false}, Case{2, 5, true}}) {
    SCOPED_TRACE(c.mode * 10 + c.filterWindow);
    TearDown();
    context_ = audio_test::RexferTestContext{};
    context_.ints["che.audio.dwlink.arq_to_rsfec"] = c.mode;
    context_.ints["che.audio.neteq.filter_max_window"] = c.filterWindow;
    start(Options{});
    // Group 1, k 2, two repairs at 402 and 403, both lost; then group 2.
    fecFrame(400, 1, 2, 2, 0);
    fecFrame(401, 1, 2, 2, 1);
    fecFrame(404, 2, 2, 2, 0);
    xpal_vclock_advance(500);
    EXPECT_EQ(!requestsOf(402).empty(), c.requested);
    EXPECT_EQ(!requestsOf(403).empty(), c.requested);
  }
}

TEST_F(AudioDLinkRexfer, AShortProtectedFrameIsDroppedWithoutTouchingTheWindow) {
  for (size_t length : {0u, 4u, 12u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(fecFrame(500, 1, 2, 1, 0, length), 1);
    EXPECT_EQ(unit_->windowState(), Unit::kEmpty);
  }
  EXPECT_EQ(fecFrame(500, 1, 2, 1, 0, 13), 0);
}

TEST_F(AudioDLinkRexfer, AGroupNamedOverAndOverKeepsABoundedEstimateList) {
  for (int i = 0; i < 5000; ++i) fecFrame(static_cast<uint16_t>(600 + i % 3), 77, 2, 1, 0);
  EXPECT_LE(unit_->groupEstimateCountForTest(77), 3u);
  // Wild headers: k 255, indices past the group, every group id.
  for (uint32_t g = 0; g < 65536; g += 97) {
    fecFrame(static_cast<uint16_t>(g), static_cast<uint16_t>(g), 255, 255,
             static_cast<uint8_t>(g));
  }
  EXPECT_LE(unit_->holdCountForTest(), Unit::kHoldCapacity);
}

TEST_F(AudioDLinkRexfer, RoundTripReportsAndSamplesSmoothTheIntervals) {
  EXPECT_EQ(unit_->rttMs(), -1);
  EXPECT_EQ(unit_->smoothedRttMs(), 40);
  onMain([&] { unit_->updateRtt(30); });
  EXPECT_EQ(unit_->rttMs(), 30);
  EXPECT_EQ(unit_->smoothedRttMs(), 30);
  EXPECT_EQ(unit_->rttDeviationMs(), 0);
  onMain([&] { unit_->updateRtt(130); });
  EXPECT_EQ(unit_->smoothedRttMs(), 40);   // 13 + 27
  EXPECT_EQ(unit_->rttDeviationMs(), 9);   // 0.1 * 90
  // A resent packet's echo of our request time is a sample as well; an echo
  // from the future is none.
  packet(1);
  const auto nowMs = static_cast<uint32_t>(now());
  packet(2, nowMs - 140);
  EXPECT_EQ(unit_->smoothedRttMs(), 50);
  packet(3, nowMs + 500);
  EXPECT_EQ(unit_->smoothedRttMs(), 50);
}

TEST_F(AudioDLinkRexfer, ARoundTripAbove2000MsStopsRequestsUntilASmallerOne) {
  onMain([&] { unit_->updateRtt(2001); });
  packet(100);
  packet(102);
  xpal_vclock_advance(500);
  EXPECT_TRUE(context_.requests.empty());
  onMain([&] { unit_->updateRtt(2000); });
  xpal_vclock_advance(10);
  EXPECT_EQ(requestsOf(101).size(), 1u);
  // Extreme reports change nothing beyond the rule.
  for (int32_t v : {0, -5, INT32_MIN, INT32_MAX}) onMain([&] { unit_->updateRtt(v); });
  EXPECT_EQ(unit_->rttMs(), INT32_MAX);
}

TEST_F(AudioDLinkRexfer, ResendsSwitchedOffSendNothing) {
  context_.bools["rtc.audio_resend"] = false;
  packet(100);
  packet(110);
  xpal_vclock_advance(500);
  EXPECT_TRUE(context_.requests.empty());
}

TEST_F(AudioDLinkRexfer, ManyGapsLeaveInRequestsOfSixtyFourNewestFirst) {
  packet(0);
  packet(127);  // 126 missing
  xpal_vclock_advance(10);
  ASSERT_EQ(context_.requests.size(), 2u);
  EXPECT_EQ(context_.requests[0].seqs.size(), 64u);
  EXPECT_EQ(context_.requests[0].seqs.front(), 126);
  EXPECT_EQ(context_.requests[1].seqs.size(), 62u);
  EXPECT_EQ(context_.requests[1].seqs.back(), 1);
}

TEST_F(AudioDLinkRexfer, TheUnitMayBeDestroyedFromInsideItsOwnRequest) {
  context_.onRequest = [&] { unit_.reset(); };
  packet(0);
  packet(127);
  xpal_vclock_advance(10);
  EXPECT_EQ(context_.requests.size(), 1u);
  EXPECT_EQ(unit_, nullptr);
  xpal_vclock_advance(100);
  EXPECT_EQ(context_.requests.size(), 1u);
}

}  // namespace
}  // namespace zorva::audio_test::dlink_rexfer
