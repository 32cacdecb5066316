// The jitter buffer's control operations: delay setters and strengths,
// stable playout's parameter sets, remote mute and pause, NACK and the
// statistics, on the simulated clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/neteq_dsp_signals.h"
#include "webrtc/neteq_harness.h"

namespace {

using neteq_test::Harness;
using neteq_test::kPtL16;
using neteq_test::L16Stream;
using webrtc::AudioFrame;
using webrtc::NetEq;

std::string ControlGenName(const testing::TestParamInfo<int>& info) {
  return "Gen" + std::to_string(info.param);
}

// Plays `packets` of the voiced stream from packet `first` on, one packet per
// 20 ms, skipping the packets in `lost`.
void ControlPlay(Harness& h, const L16Stream& s, size_t first, size_t packets,
                 const std::vector<size_t>& lost = {}) {
  for (size_t k = first; k < first + packets; ++k) {
    if (std::find(lost.begin(), lost.end(), k) == lost.end()) {
      ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    }
    h.Pull();
    h.Pull();
  }
}

class NetEqDelayControl : public testing::TestWithParam<int> {};

TEST(NetEqDelayControl, StrengthPercentsAreBoundedAndZeroDisables) {
  Harness h(0);
  h.WithImpl([&](auto& impl) {
    EXPECT_TRUE(h.neteq->AdjustAudioAcceleration(60));
    EXPECT_EQ(impl.AccelerateFactorForTest(), 40);
    EXPECT_FALSE(h.neteq->AdjustAudioAcceleration(101));
    EXPECT_FALSE(h.neteq->AdjustAudioAcceleration(-5));
    EXPECT_EQ(impl.AccelerateFactorForTest(), 40);
    EXPECT_FALSE(impl.AccelerationDisabledForTest());
    EXPECT_TRUE(h.neteq->AdjustAudioAcceleration(0));
    EXPECT_TRUE(impl.AccelerationDisabledForTest());
    EXPECT_EQ(impl.AccelerateFactorForTest(), 100);
  });
  EXPECT_FALSE(h.neteq->AdjustAudioDeceleration(101));
  EXPECT_TRUE(h.neteq->AdjustAudioDeceleration(0));
}

TEST_P(NetEqDelayControl, DelaysAbove10000AreRefused) {
  Harness h(GetParam());
  EXPECT_FALSE(h.neteq->SetMinimumDelay(10001, false, false));
  EXPECT_FALSE(h.neteq->SetMaximumDelay(10001));
  EXPECT_TRUE(h.neteq->SetMinimumDelay(100, false, false));
}

// While packets arrive faster than the smoothed rate allows for (the
// reception counts as normal then), a checked request waits.
TEST(NetEqDelayControl, CheckedMinimumDelayInStablePlayoutWaitsWhileReceptionIsNormal) {
  NetEq::Config config;
  config.enable_stable_playout = 1;
  Harness h(0, config);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  ControlPlay(h, s, 0, 150);
  for (size_t k = 150; k < 170; ++k) ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
  EXPECT_TRUE(h.neteq->SetMinimumDelay(400, false, true));
  ControlPlay(h, s, 170, 30);
  EXPECT_LT(h.neteq->TargetDelayMs(), 300);
  // Unchecked, the same request is applied.
  EXPECT_TRUE(h.neteq->SetMinimumDelay(400, false, false));
  ControlPlay(h, s, 200, 50);
  EXPECT_GE(h.neteq->TargetDelayMs(), 380);
}

TEST_P(NetEqDelayControl, FlushMakesTheNextPacketAFirstPacket) {
  Harness h(GetParam());
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 2, 8000));
  ControlPlay(h, s, 0, 20);
  ASSERT_TRUE(h.neteq->GetPlayoutTimestamp());
  h.neteq->FlushBuffers();
  EXPECT_FALSE(h.neteq->GetPlayoutTimestamp());
  // A stream far away in time plays at once, as a new stream would.
  L16Stream other(neteq_dsp_test::Voiced(16000, 16000 * 2, 8000));
  other.first_ts = 0x40000000u;
  other.first_seq = 7;
  ControlPlay(h, other, 0, 10);
  const std::optional<uint32_t> ts = h.neteq->GetPlayoutTimestamp();
  ASSERT_TRUE(ts);
  EXPECT_LT(*ts - other.first_ts, 10u * 320u);
}

class NetEqStablePlayout : public testing::TestWithParam<int> {};

TEST(NetEqStablePlayout, SwitchSetsTheOffsetsAndRestoresThem) {
  NetEq::Config config;
  config.lower_limit_probability = 80;
  Harness h(0, config);
  h.WithImpl([&](auto& impl) {
    const auto* dm = impl.DelayManagerForTest();
    EXPECT_EQ(dm->targetlevel_offset_ms(), 85);
    EXPECT_EQ(h.neteq->EnableStablePlayout(true), 1);
    EXPECT_EQ(dm->targetlevel_offset_ms(), 20);
    int current = 0, max = 0;
    h.neteq->PacketBufferStatistics(&current, &max);
    EXPECT_EQ(max, 400);
    EXPECT_EQ(h.neteq->EnableStablePlayout(false), 1);
    EXPECT_EQ(dm->targetlevel_offset_ms(), 85);
    h.neteq->PacketBufferStatistics(&current, &max);
    EXPECT_EQ(max, 50);
  });
  // Configured on: applied at construction.
  NetEq::Config on;
  on.enable_stable_playout = 1;
  Harness g(0, on);
  g.WithImpl([](auto& impl) { EXPECT_EQ(impl.DelayManagerForTest()->targetlevel_offset_ms(), 20); });
}

// A delay spike: packets stop for a second and then the held ones arrive
// all at once. Stable playout drops what the buffer holds above its target,
// in whole packets, and the state record keeps the dropped and pre-buffered
// milliseconds and the packet length.
TEST(NetEqStablePlayout, SpikeTraceDropsTheSurplusInWholePackets) {
  NetEq::Config config;
  config.enable_stable_playout = 1;
  Harness h(0, config);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  ControlPlay(h, s, 0, 200);
  const webrtc::NetEqState before = h.neteq->GetOperationsAndStateInternal();
  EXPECT_EQ(before.packet_length_ms, 20);
  EXPECT_GT(before.prebuffered_ms, 0);  // the start was pre-buffered
  for (int i = 0; i < 100; ++i) h.Pull();
  for (size_t k = 200; k < 250; ++k) ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
  ControlPlay(h, s, 250, 400);
  const webrtc::NetEqState after = h.neteq->GetOperationsAndStateInternal();
  // Most of the second's 50 packets go, 20 ms each.
  EXPECT_GE(after.dropped_ms - before.dropped_ms, 600);
  EXPECT_EQ((after.dropped_ms - before.dropped_ms) % 20, 0);
  EXPECT_GE(after.expand_ms - before.expand_ms, 900);
  EXPECT_EQ(after.packet_length_ms, 20);
  EXPECT_LT(h.neteq->CurrentDelayMs(), 100);

  // Without stable playout the same burst is played out, not dropped.
  Harness plain(0);
  ControlPlay(plain, s, 0, 200);
  const int64_t plain_before = plain.neteq->GetOperationsAndStateInternal().dropped_ms;
  for (int i = 0; i < 100; ++i) plain.Pull();
  for (size_t k = 200; k < 250; ++k) ASSERT_EQ(plain.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
  ControlPlay(plain, s, 250, 20);
  EXPECT_EQ(plain.neteq->GetOperationsAndStateInternal().dropped_ms, plain_before);
}

// A long expansion (the sender goes silent for a second and a half) makes
// stable playout pre-buffer again once packets return: the receive rate fell
// below a tenth of the usual one while more than ten frames were expanded.
TEST(NetEqStablePlayout, PreBufferingStartsAgainAfterALongExpansion) {
  NetEq::Config config;
  config.enable_stable_playout = 1;
  config.max_target_delay_ms = 50;  // the instant rate counts the last 100 ms
  Harness h(0, config);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 8, 8000));
  ControlPlay(h, s, 0, 200);
  const int64_t first = h.neteq->GetOperationsAndStateInternal().prebuffered_ms;
  ASSERT_GT(first, 0);
  // Without a hole nothing is pre-buffered again.
  ControlPlay(h, s, 200, 50);
  EXPECT_EQ(h.neteq->GetOperationsAndStateInternal().prebuffered_ms, first);
  for (int i = 0; i < 150; ++i) h.Pull();
  ControlPlay(h, s, 325, 50);
  const webrtc::NetEqState after = h.neteq->GetOperationsAndStateInternal();
  EXPECT_GT(after.prebuffered_ms, first);
  EXPECT_EQ((after.prebuffered_ms - first) % 20, 0);
}

class NetEqRemoteMute : public testing::TestWithParam<int> {};

TEST(NetEqRemoteMute, ZeroDurationRefusesToMute) {
  NetEq::Config config;
  config.max_mute_duration_ms = 0;
  Harness h(0, config);
  EXPECT_EQ(h.neteq->MuteRemoteFromTimestamp(1000), 0);
  EXPECT_EQ(h.neteq->UnmuteRemoteFromTimestamp(2000), 0);
}

TEST(NetEqRemoteMute, FramesBetweenTheTwoTimestampsAreMuted) {
  Harness h(0);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  s.first_ts = 160000;
  ControlPlay(h, s, 0, 50);
  const uint32_t start = s.Ts(80);
  const uint32_t end = s.Ts(100);
  ASSERT_EQ(h.neteq->MuteRemoteFromTimestamp(start), 1);
  ASSERT_EQ(h.neteq->UnmuteRemoteFromTimestamp(end), 1);
  int muted_inside = 0, muted_outside = 0, inside = 0;
  for (size_t k = 50; k < 150; ++k) {
    ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(h.Pull(), 0);
      const uint32_t ts = h.frame.timestamp_;
      const bool in = ts >= start && ts <= end;
      inside += in;
      if (h.frame.muted()) (in ? muted_inside : muted_outside)++;
    }
  }
  EXPECT_GT(inside, 30);
  EXPECT_EQ(muted_inside, inside);
  EXPECT_EQ(muted_outside, 0);
}

TEST(NetEqRemoteMute, StartOlderThanTheLimitIsDroppedUnapplied) {
  NetEq::Config config;
  config.max_mute_duration_ms = 500;
  Harness h(0, config);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  ControlPlay(h, s, 0, 20);
  // Playout reaches this timestamp only 1.6 s later.
  ASSERT_EQ(h.neteq->MuteRemoteFromTimestamp(s.Ts(100)), 1);
  int muted = 0;
  for (size_t k = 20; k < 140; ++k) {
    ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(h.Pull(), 0);
      muted += h.frame.muted();
    }
  }
  EXPECT_EQ(muted, 0);
}

TEST(NetEqRemoteMute, RemotePauseFadesOutMutesAndFadesIn) {
  Harness h(0);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  ControlPlay(h, s, 0, 50);
  h.neteq->SetRemotePaused(true);
  int state = -1;
  h.WithImpl([&](auto& impl) { state = impl.RemotePauseStateForTest(); });
  EXPECT_EQ(state, 0);
  // No more packets: the buffer drains, expansion starts and fades out.
  bool faded = false;
  int muted_frames = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(h.Pull(), 0);
    h.WithImpl([&](auto& impl) { state = impl.RemotePauseStateForTest(); });
    if (state == 1 && !faded) {
      faded = true;
      const auto x = h.Samples();
      EXPECT_EQ(x.back(), 0);
    } else if (state == 1) {
      EXPECT_TRUE(h.frame.muted());
      ++muted_frames;
    }
  }
  EXPECT_TRUE(faded);
  EXPECT_GT(muted_frames, 30);
  webrtc::NetEqNetworkStatistics stats;
  h.neteq->NetworkStatistics(&stats);
  EXPECT_EQ(stats.expand_rate, 0);
  EXPECT_EQ(stats.expanded_speech_samples, 0u);
  // The next packet resumes: the next frame fades in.
  ASSERT_EQ(h.Insert(kPtL16, s.Seq(70), s.Ts(70), s.Payload(70)), 0);
  h.WithImpl([&](auto& impl) { state = impl.RemotePauseStateForTest(); });
  EXPECT_EQ(state, 2);
  ASSERT_EQ(h.Pull(), 0);
  h.WithImpl([&](auto& impl) { state = impl.RemotePauseStateForTest(); });
  EXPECT_EQ(state, 3);
  EXPECT_FALSE(h.frame.muted());
}

TEST(NetEqRemoteMute, PacketAfterAPauseOfMoreThan120SecondsFlushesFirst) {
  Harness h(0);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  ControlPlay(h, s, 0, 20);
  h.neteq->SetRemotePaused(true);
  h.clock.AdvanceTimeMilliseconds(120001);
  int first_decodes = 0;
  h.neteq->SetFirstDecodedCallback([&] { ++first_decodes; });
  ControlPlay(h, s, 20, 5);
  // The flush re-armed the first-decode callback.
  EXPECT_EQ(first_decodes, 1);
}

class NetEqNack : public testing::TestWithParam<int> {};

TEST_P(NetEqNack, ListAfterAGapShrinksAsTheRoundTripGrows) {
  Harness h(GetParam());
  EXPECT_TRUE(h.neteq->GetNackList(100).empty());
  h.neteq->EnableNack(50);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 2, 8000));
  ControlPlay(h, s, 0, 10);
  // Packets 10 to 13 are missing; 14 to 20 arrive at once.
  for (size_t k = 14; k <= 20; ++k) ASSERT_EQ(h.Insert(kPtL16, s.Seq(k), s.Ts(k), s.Payload(k)), 0);
  const std::vector<uint16_t> short_rtt = h.neteq->GetNackList(10);
  ASSERT_FALSE(short_rtt.empty());
  for (uint16_t seq : short_rtt) {
    EXPECT_TRUE(seq == s.Seq(10) || seq == s.Seq(11) || seq == s.Seq(12) || seq == s.Seq(13)) << seq;
  }
  const std::vector<uint16_t> long_rtt = h.neteq->GetNackList(5000);
  EXPECT_LT(long_rtt.size(), short_rtt.size());
  h.neteq->DisableNack();
  EXPECT_TRUE(h.neteq->GetNackList(10).empty());
}

class NetEqStatistics : public testing::TestWithParam<int> {};

TEST_P(NetEqStatistics, LossShowsAsExpansionAndWaitingTimesAreKept) {
  Harness h(GetParam());
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  ControlPlay(h, s, 0, 100, {40, 41, 60, 80});
  webrtc::NetEqNetworkStatistics stats;
  ASSERT_EQ(h.neteq->NetworkStatistics(&stats), 0);
  EXPECT_GT(stats.expand_rate, 0);
  EXPECT_LT(stats.expand_rate, 16384 / 4);
  EXPECT_GE(stats.mean_waiting_time_ms, stats.min_waiting_time_ms);
  EXPECT_GE(stats.max_waiting_time_ms, stats.mean_waiting_time_ms);
  EXPECT_GE(stats.median_waiting_time_ms, stats.min_waiting_time_ms);
  EXPECT_GT(h.neteq->GetLifetimeStatistics().concealment_events, 0u);
  // A read starts a new period.
  ControlPlay(h, s, 100, 50);
  ASSERT_EQ(h.neteq->NetworkStatistics(&stats), 0);
  EXPECT_EQ(stats.expand_rate, 0);
}

// A 300 ms hole in voice, inside the 2 s quality window that a read closes,
// is one freeze of both lengths; with this much voice the score is even.
TEST(NetEqStatistics, FreezesAndScoreOnAScriptedTrace) {
  Harness h(0);
  L16Stream s(neteq_dsp_test::Voiced(16000, 16000 * 4, 8000));
  std::vector<size_t> lost;
  for (size_t k = 40; k < 55; ++k) lost.push_back(k);
  ControlPlay(h, s, 0, 100, lost);
  webrtc::NetEqNetworkStatistics stats;
  ASSERT_EQ(h.neteq->NetworkStatistics(&stats), 0);
  EXPECT_EQ(stats.freeze_80ms_count, 1);
  EXPECT_EQ(stats.freeze_200ms_count, 1);
  EXPECT_GE(stats.freeze_200ms_time_ms, 200);
  EXPECT_EQ(stats.freeze_80ms_time_ms, stats.freeze_200ms_time_ms);
  EXPECT_GT(stats.mos_x100, 0);
  EXPECT_EQ(stats.mos_x100 % 2, 0);
}

TEST_P(NetEqNack, SizesOutsideTheTrackerBoundsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Harness h(GetParam());
  EXPECT_DEATH(h.neteq->EnableNack(0), "max_nack_list_size");
  EXPECT_DEATH(h.neteq->EnableNack(501), "max_nack_list_size");
  h.neteq->EnableNack(500);
  EXPECT_TRUE(h.neteq->GetNackList(100).empty());
}

INSTANTIATE_TEST_SUITE_P(Generations, NetEqDelayControl, testing::Values(0, 1), ControlGenName);
INSTANTIATE_TEST_SUITE_P(Generations, NetEqNack, testing::Values(0, 1), ControlGenName);
INSTANTIATE_TEST_SUITE_P(Generations, NetEqStatistics, testing::Values(0, 1), ControlGenName);

}  // namespace
