#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "rtc/media_transport/broadcast_duplicate_filter.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/stream_state_tracker.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

MediaPacket lqBroadcast(uint32_t seq, uint64_t receiveTs) {
  MediaPacket p;
  p.seq = seq;
  p.receiveTs = receiveTs;
  return p;
}

// The traffic meters, quality levels and round-trip window of the links
// are checked case by case in QosTrafficStats; here the peer's filter.
TEST(LinkQuality, BroadcastRepeatIsDroppedUntilASweepPassesIt) {
  BroadcastDuplicateFilter filter(0);
  EXPECT_EQ(filter.filter(lqBroadcast(7, 1000)), 0);
  EXPECT_EQ(filter.filter(lqBroadcast(7, 1500)), 1);
  // Only the low 16 bits of the sequence count.
  EXPECT_EQ(filter.filter(lqBroadcast(0x10007, 1500)), 1);
  filter.houseKeeping(999, true);
  EXPECT_EQ(filter.filter(lqBroadcast(7, 1600)), 1);
  filter.houseKeeping(1000, true);
  EXPECT_EQ(filter.size(), 0u);
  EXPECT_EQ(filter.filter(lqBroadcast(7, 1700)), 0);
}

TEST(LinkQuality, PartialSweepStopsAtTheFirstEntryNotDue) {
  BroadcastDuplicateFilter filter(100);
  for (uint32_t s = 0; s < 50; ++s) filter.filter(lqBroadcast(s, 1000 + s));
  // Everything due at 1149: a partial pass erases them all as well.
  filter.houseKeeping(1149, false);
  EXPECT_EQ(filter.size(), 0u);
  for (uint32_t s = 0; s < 50; ++s) filter.filter(lqBroadcast(s, 1000 + s));
  filter.houseKeeping(1100, true);
  EXPECT_EQ(filter.size(), 49u);  // only seq 0 was due
}

// ---- stream state trackers

struct SstRecorder {
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> calls;
  StreamStateTracker::Callback fn() {
    return [this](uint32_t a, uint32_t b, uint32_t e) { calls.emplace_back(a, b, e); };
  }
};

TEST(StreamStateTracker, SameStateIsSilentAndChangesCarryTheTimeSpent) {
  int64_t wall = 1700000000000;
  SstRecorder rec;
  StreamStateTracker t(rec.fn(), [&] { return wall; });
  wall += 40;
  t.setState(0);
  EXPECT_TRUE(rec.calls.empty());
  wall += 60;
  t.setState(1);
  wall += 250;
  t.setState(1);  // silent, and the change time stays
  wall += 50;
  t.setState(2);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0], std::make_tuple(0u, 1u, 100u));
  EXPECT_EQ(rec.calls[1], std::make_tuple(1u, 2u, 300u));
}

TEST(StreamStateTracker, EndReasonFollowsTheLastEndingState) {
  SstRecorder audio;
  SstRecorder video;
  StreamStateTrackerPair pair(audio.fn(), video.fn(), [] { return int64_t{5}; });
  const struct {
    uint32_t state;
    uint32_t reason;
    bool active;
  } steps[] = {{3, 1, false}, {1, 1, true}, {4, 2, false}, {2, 2, true}};
  for (const auto& s : steps) {
    pair.setAudioState(s.state);
    EXPECT_EQ(pair.audioEndReason(), s.reason) << s.state;
    EXPECT_EQ(pair.isAudioActive(), s.active) << s.state;
  }
  EXPECT_EQ(audio.calls.size(), 4u);
  EXPECT_TRUE(video.calls.empty());
  pair.setVideoState(4);
  EXPECT_FALSE(pair.isVideoActive());
  EXPECT_EQ(pair.videoState(), 4u);
}

TEST(StreamStateTracker, ReportedStateMapping) {
  const uint32_t expected[] = {0, 2, 3, 1, 1, 0, 0};
  for (uint32_t s = 0; s < 7; ++s) {
    EXPECT_EQ(StreamStateTrackerPair::mapReportedState(s), expected[s]) << s;
  }
  EXPECT_EQ(StreamStateTrackerPair::mapReportedState(0xFFFFFFFF), 0u);
}

TEST(StreamStateTracker, WallClockSteppedBackGivesNoTimeInsteadOfFourBillion) {
  xpal_vclock_enable(1000, 1700000000000);
  SstRecorder rec;
  StreamStateTracker t(rec.fn());  // the xpal wall clock
  xpal_vclock_jump_wall(-30000);   // the clock is set back
  t.setState(1);
  xpal_vclock_advance(70);
  t.setState(2);
  xpal_vclock_disable();
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(std::get<2>(rec.calls[0]), 0u);
  EXPECT_EQ(std::get<2>(rec.calls[1]), 70u);
}

}  // namespace
}  // namespace zorva::rtc
