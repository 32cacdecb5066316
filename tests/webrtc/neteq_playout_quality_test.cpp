// The playout quality tracker: arrivals, stalls, freezes and the MOS
// estimate.
#include <gtest/gtest.h>

#include <vector>

#include "webrtc/modules/audio_coding/neteq-new/playout_quality_tracker.h"

namespace {

using webrtc::NetEqNetworkStatistics;
using webrtc::neteq1::PlayoutQualityTracker;

// Plays `blocks` output blocks of 10 ms at 16 kHz; block i is expanded when
// expand(i), every decoded frame audible.
template <class ExpandFn>
void playBlocks(PlayoutQualityTracker& t, int blocks, ExpandFn expand) {
  std::vector<int16_t> frame(160, 1000);
  for (int i = 0; i < blocks; ++i) {
    t.CountBlock(320);
    const bool e = expand(i);
    t.MarkExpand(e);
    if (!e) t.UpdateDecoded(frame.data(), frame.size(), 40, 122);
    t.UpdateBlock(16000, 1, false, e, false);
  }
}

TEST(PlayoutQualityTracker, ThirtyExpandedAudibleBlocksAreBothStalls) {
  PlayoutQualityTracker t(0);
  playBlocks(t, 200, [](int i) { return i >= 50 && i < 80; });
  NetEqNetworkStatistics stats;
  t.FillStatistics(&stats, 16000, 320);
  EXPECT_EQ(stats.freeze_80ms_count, 1);
  EXPECT_EQ(stats.freeze_80ms_time_ms, 300);
  EXPECT_EQ(stats.freeze_200ms_count, 1);
  EXPECT_EQ(stats.freeze_200ms_time_ms, 300);
  EXPECT_EQ(stats.expand_frames, 30);
  EXPECT_EQ(stats.freeze_units, 14);  // (30 - 2) / 2
  EXPECT_EQ(stats.current_buffer_size_ms, 20);
  EXPECT_EQ(stats.mos_x100 % 2, 0);  // a wide window gives an even value
  EXPECT_LT(stats.mos_x100, 475);
  EXPECT_EQ(t.block_index(), -1);  // a read starts a new window
}

TEST(PlayoutQualityTracker, AStallAcrossWindowsCountsOnce) {
  PlayoutQualityTracker t(0);
  playBlocks(t, 200, [](int i) { return i >= 195; });  // 5 blocks at the end
  NetEqNetworkStatistics first;
  t.FillStatistics(&first, 16000, 320);
  EXPECT_EQ(first.freeze_80ms_count, 0);
  playBlocks(t, 200, [](int i) { return i < 5; });  // 5 more: 10 together
  NetEqNetworkStatistics second;
  t.FillStatistics(&second, 16000, 320);
  EXPECT_EQ(second.freeze_80ms_count, 1);
  EXPECT_EQ(second.freeze_80ms_time_ms, 100);
  EXPECT_EQ(second.freeze_200ms_count, 0);
}

TEST(PlayoutQualityTracker, ArrivalsLeadsAndLateness) {
  PlayoutQualityTracker t(0);
  t.UpdateArrival(1600, 0, 16000, 100000, 0);  // more than 5 s after the start: time only
  NetEqNetworkStatistics stats;
  t.FillArrivalStatistics(&stats, 16000, 320);
  EXPECT_EQ(stats.mean_arrival_lead_ms, 0);
  t.UpdateArrival(1600, 0, 16000, 100020, 0);       // 100 ms ahead
  t.UpdateArrival(3200, 0, 16000, 100040, 0);       // 200 ms ahead
  t.UpdateArrival(0, 800, 16000, 100060, 0);        // 50 ms late
  t.UpdateArrival(0, 1600, 16000, 100080, 0);       // 100 ms late
  t.UpdateArrival(0, 16000 * 6, 16000, 100100, 0);  // 6 s off: ignored
  t.UpdateArrival(3200, 0, 16000, 100120, 10);      // 10 comfort-noise blocks: 100 ms
  t.FillArrivalStatistics(&stats, 16000, 320);
  EXPECT_EQ(stats.mean_arrival_lead_ms, (100 + 200 + 100) / 3);
  EXPECT_EQ(stats.max_late_ms, 100);
  EXPECT_EQ(stats.late_packet_percent, 2 * 100 / 100);  // 100 packets of 20 ms per 2 s
  t.UpdateArrival(0, 0, 0, 100200, 0);  // no rate: nothing
  t.FillArrivalStatistics(&stats, 16000, 0);
  EXPECT_EQ(stats.max_late_ms, 0);
  EXPECT_EQ(stats.late_packet_percent, 0);
}

TEST(PlayoutQualityTracker, BaseScoresAndOddValuesForLittleSpeech) {
  EXPECT_FLOAT_EQ(PlayoutQualityTracker::BaseScore(122, 9000, true), 3.4f);
  EXPECT_FLOAT_EQ(PlayoutQualityTracker::BaseScore(122, 9000, false), 4.75f);
  EXPECT_FLOAT_EQ(PlayoutQualityTracker::BaseScore(75, 20000, true), 2.0f);
  EXPECT_FLOAT_EQ(PlayoutQualityTracker::BaseScore(79, 60000, true), 4.75f);
  EXPECT_FLOAT_EQ(PlayoutQualityTracker::BaseScore(85, 1000, true), 4.5f);
  EXPECT_FLOAT_EQ(PlayoutQualityTracker::BaseScore(0, 64000, true), 4.4f);

  // 9000 bit/s of payload type 122: 90 bytes per 1280 samples at 16 kHz.
  PlayoutQualityTracker t(0);
  std::vector<int16_t> frame(1280, 500);
  for (int i = 0; i < 80; ++i) t.UpdateDecoded(frame.data(), frame.size(), 90, 122);
  t.CountBlock(0);
  t.UpdateBlock(16000, 1, false, false, false);
  EXPECT_EQ(t.bit_rate(), 9000);
  NetEqNetworkStatistics stats;
  t.FillStatistics(&stats, 16000, 320);  // one audible block: not wide
  EXPECT_EQ(stats.mos_x100, 475);        // 4.75, made odd
}

TEST(PlayoutQualityTracker, AudibilityAndTheLastSlot) {
  PlayoutQualityTracker t(100);  // 1 % of full scale
  std::vector<int16_t> quiet(960, 100);
  std::vector<int16_t> loud(960, 1000);
  EXPECT_FALSE(t.UpdateDecoded(quiet.data(), quiet.size(), 10, 96));
  EXPECT_TRUE(t.UpdateDecoded(loud.data(), loud.size(), 10, 96));
  EXPECT_TRUE(t.UpdateDecoded(nullptr, 0, 0, 96));  // nothing decoded: unchanged
  for (int i = 0; i < 250; ++i) t.CountBlock(static_cast<uint64_t>(i));
  EXPECT_EQ(t.block_index(), 199);
  t.MarkExpand(true);  // overwrites slot 199
  t.UpdateBlock(16000, 1, false, true, false);
  NetEqNetworkStatistics stats;
  t.FillStatistics(&stats, 16000, 320);
  EXPECT_EQ(stats.expand_frames, 1);
  EXPECT_EQ(stats.current_buffer_size_ms, 249 * 1000 / 16000);
}

}  // namespace
