/*
 * Checks how loss samples, round-trip times and jitter turn into loss rates, quality marks and the
 * state of the bitrate ramp. LossWindow is tested alone with explicit times; the tactics run in
 * the fixture on the virtual clock. Those tests feed link stats, server reports, signals or bus
 * events, move the clock where age matters, and then read the getters or what the host double
 * recorded. Marks go out on updateQos, so getQos is read after it, while the loss rates can be
 * read straight after a report.
 */
#include "rtc/network_quality/network_tactics.h"

#include <gtest/gtest.h>

#include <tuple>

#include "rtc/call/call_signals.h"
#include "rtc/network_quality/loss_window.h"
#include "network_tactics_doubles.h"

namespace zorva::rtc::tactics_tests {
namespace {

TEST(LossWindow, SeesOnlyTheSixteenNewestSamplesOfTheLastTenSeconds) {
  LossWindow w;
  // 20 samples, 100 ms apart, values 1..20 at times 1000..2900.
  for (int i = 1; i <= 20; ++i) w.add(i, 900 + 100 * i);
  EXPECT_EQ(20, w.query(LossWindow::kMaximum, 2900));
  EXPECT_EQ(16u, w.sizeForTest());
  EXPECT_EQ(20, w.query(LossWindow::kNewest, 2900));
  // Samples 5 to 20 sum to 200, and 200 / 16 is 12.5, which integer division cuts to 12 on both
  // sides.
  EXPECT_EQ((5 + 20) * 16 / 2 / 16, w.query(LossWindow::kAverage, 2900));
  // Sample 5 (time 1400) is in the window at 11400 and gone at 11401.
  LossWindow old;
  old.add(50, 1400);
  old.add(3, 5000);
  EXPECT_EQ(50, old.query(LossWindow::kMaximum, 11400));
  EXPECT_EQ(3, old.query(LossWindow::kMaximum, 11401));
  // The sample from 5000 is 10001 ms old here, so the window is empty, and an empty window answers
  // 0.
  EXPECT_EQ(0, old.query(LossWindow::kMaximum, 15001));
}

TEST(LossWindow, ClockGoingBackDropsEverythingAndAnUnknownKindGivesZero) {
  LossWindow w;
  w.add(40, 5000);
  EXPECT_EQ(40, w.query(LossWindow::kNewest, 5000));
  // One millisecond before the stored sample counts as the clock going back; the query itself
  // empties the window.
  EXPECT_EQ(0, w.query(LossWindow::kNewest, 4999));
  EXPECT_EQ(0u, w.sizeForTest());
  w.add(7, 6000);
  // The window holds a 7 at this point, so the 0 comes from the unknown kind and not from missing
  // samples.
  EXPECT_EQ(0, w.query(3, 6000));
  // The maximum is never below 0.
  LossWindow negative;
  negative.add(-5, 100);
  EXPECT_EQ(0, negative.query(LossWindow::kMaximum, 100));
  EXPECT_EQ(-5, negative.query(LossWindow::kNewest, 100));
}

using NetworkTactics = TacticsFixture;

TEST_F(NetworkTactics, QualityMarksOfLossRttAndJitter) {
  struct Case {
    int32_t loss;
    uint16_t rtt, jitter;
    uint32_t quality;
  };
  // Loss -1 means unknown and gives 0. With the other inputs at 0, jitter steps the mark up at
  // 340, 720, 1180 and 2000, and each limit belongs to the worse mark. The last row holds the
  // largest 16-bit inputs, which must still give 5 and not wrap round.
  const Case cases[] = {
      {-1, 0, 0, 0},      {0, 0, 0, 1},       {9, 0, 0, 1},        {10, 0, 0, 2},  // 154, 171
      {0, 0, 339, 1},     {0, 0, 340, 2},     {0, 1275, 0, 2},     {0, 0, 719, 2},
      {0, 0, 720, 3},     {0, 0, 1179, 3},    {0, 0, 1180, 4},     {0, 0, 1999, 4},
      {0, 0, 2000, 5},    {100, 0, 0, 5},     {0, 65535, 65535, 5},
  };
  for (const Case& c : cases) {
    // The plain name NetworkTactics is the fixture alias here, so the class itself needs the rtc::
    // qualifier.
    EXPECT_EQ(c.quality, rtc::NetworkTactics::qualityScore(c.loss, c.rtt, c.jitter))
        << c.loss << " " << c.rtt << " " << c.jitter;
  }
}

TEST_F(NetworkTactics, NoNetworkGivesSixAndFullLossAndALinkDownGivesZero) {
  start();
  host_.addPresentPeer(100);
  // A measured loss of 5 percent, so that the 100 read below must come from the missing network
  // overriding it.
  link(0, 5, 5);
  host_.networkType = 0;
  tactics_->updateQos();
  uint32_t up = 9, down = 9;
  tactics_->getQos(up, down);
  EXPECT_EQ(6u, up);
  EXPECT_EQ(6u, down);
  EXPECT_EQ(100, tactics_->uplinkLossRate());
  EXPECT_EQ(100, tactics_->downlinkLossRate());
  EXPECT_EQ(100, host_.peers.downlinkLossRate());
  ASSERT_EQ(1u, host_.qualities.size());
  // The double's own uid is 7; the local qualities are forwarded under it.
  EXPECT_EQ(std::make_tuple(7u, 6u, 6u), host_.qualities[0]);

  host_.networkType = 2;
  host_.linkUp = false;
  tactics_->updateQos();
  tactics_->getQos(up, down);
  EXPECT_EQ(0u, up);
  EXPECT_EQ(0u, down);
}

TEST_F(NetworkTactics, LossTenGivesQualityTwoAndLossZeroQualityOne) {
  start();
  host_.addPresentPeer(100);
  link(0, 0, 10);
  tactics_->updateQos();
  uint32_t up = 0, down = 0;
  tactics_->getQos(up, down);
  EXPECT_EQ(1u, up);
  EXPECT_EQ(2u, down);
  // The worst link counts; the video downlink counts too.
  link(1, 0, 0, 0, 30);
  // The 30 from link 1's video downlink raises the overall rate, while the audio figure in the
  // peer manager still reads 10.
  EXPECT_EQ(30, tactics_->downlinkLossRate());
  EXPECT_EQ(10, host_.peers.audioDownlinkLoss());
}

TEST_F(NetworkTactics, ALossAboveOneHundredAddsNothingForThatLink) {
  start();
  host_.addPresentPeer(100);
  link(0, 3, 5);
  xpal_vclock_advance(100);
  // One value above 100 discards the whole report: the valid downlink loss of 30 beside it must
  // not show, so the rate stays 5. The later report with 4 and 101 checks the same the other way
  // round.
  link(0, 101, 30);
  EXPECT_EQ(5, tactics_->downlinkLossRate());
  EXPECT_EQ(3, tactics_->uplinkLossRate());
  xpal_vclock_advance(100);
  link(0, 4, 101);
  EXPECT_EQ(3, tactics_->uplinkLossRate());
}

TEST_F(NetworkTactics, OldSamplesAreNotSeen) {
  start();
  host_.addPresentPeer(100);
  link(0, 40, 40);
  xpal_vclock_advance(10000);
  EXPECT_EQ(40, tactics_->downlinkLossRate());
  xpal_vclock_advance(1);
  // The rate falls to 0 and not to -1: a peer is present, so the loss is known, there are just no
  // samples left.
  EXPECT_EQ(0, tactics_->downlinkLossRate());
  EXPECT_EQ(0, tactics_->uplinkLossRate());
}

TEST_F(NetworkTactics, ReceivingPeersAndADisabledUplinkGiveUnknown) {
  start();
  link(0, 10, 10);
  // Nobody present: nothing is known about the downlink.
  EXPECT_EQ(-1, tactics_->downlinkLossRate());
  host_.uplinkDisabled = true;
  EXPECT_EQ(-1, tactics_->uplinkLossRate());
  tactics_->updateQos();
  uint32_t up = 9, down = 9;
  // Both rates are -1 at this point, and an unknown loss gives mark 0, not the 1 that a loss of 0
  // would give.
  tactics_->getQos(up, down);
  EXPECT_EQ(0u, up);
  EXPECT_EQ(0u, down);
}

TEST_F(NetworkTactics, JitterComesFromTheServerReportUntilTheTransportGivesIt) {
  start();
  host_.addPresentPeer(100);
  link(0, 0, 0);
  tactics_->onQualityReport(0, 340);
  tactics_->updateQos();
  uint32_t up = 0, down = 0;
  tactics_->getQos(up, down);
  EXPECT_EQ(2u, up);
  EXPECT_EQ(2u, down);
  // Once the transport gives a jitter, the server's 340 no longer counts: the uplink returns to 1,
  // and the downlink takes the mark for 720, which is 3.
  tactics_->onTransportJitter(0, 720);
  tactics_->updateQos();
  tactics_->getQos(up, down);
  EXPECT_EQ(1u, up);
  EXPECT_EQ(3u, down);
}

TEST_F(NetworkTactics, PoorAtADownlinkLossOfTwentyOneOrAServerJitterAboveFiveHundred) {
  start();
  host_.addPresentPeer(100);
  link(0, 0, 20);
  EXPECT_FALSE(tactics_->isNetworkPoor());
  xpal_vclock_advance(10);
  link(0, 0, 21);
  EXPECT_TRUE(tactics_->isNetworkPoor());
  xpal_vclock_advance(10);
  // This newer sample of 0 ends the poor state although the 21 is still inside the ten seconds.
  // The jitter of 500 then sits on its limit, which must be exceeded.
  link(0, 0, 0);
  tactics_->onQualityReport(0, 500);
  EXPECT_FALSE(tactics_->isNetworkPoor());
  tactics_->onQualityReport(0, 501);
  EXPECT_TRUE(tactics_->isNetworkPoor());
}

TEST_F(NetworkTactics, BankSignalsFeedTheTactics) {
  start();
  host_.addPresentPeer(100);
  CallSignals signals;
  tactics_->connectSignals(signals);
  LinkStatsRecord record;
  record.rtt = 120;
  record.audioDown.loss = 12;
  // signals is destroyed at the end of this body, before TearDown resets the tactics, so the
  // connections must tolerate the bank going first.
  signals.onVosLinkStats.emit(0, record);
  EXPECT_EQ(12, tactics_->downlinkLossRate());
  EXPECT_EQ(120u, tactics_->rtt());
  VosQualityReport report;
  report.figure = 600;
  signals.onVosQualityReport.emit(0, report);
  EXPECT_TRUE(tactics_->isNetworkPoor());
  EXPECT_EQ(2u, tactics_->rampState());
}

TEST_F(NetworkTactics, PeersQualitiesFollowTheLocalOnesOnlyWhileTheLinkIsUp) {
  start();
  host_.addPresentPeer(100);
  TacticsLastmileReport report;
  report.fields[TacticsLastmileReport::kUid] = 100;
  report.fields[TacticsLastmileReport::kUplinkQuality] = 3;
  report.fields[TacticsLastmileReport::kDownlinkQuality] = 4;
  std::array<uint8_t, TacticsLastmileReport::kPackedSize> bytes;
  report.pack(bytes);
  tactics_->onLastmilePacket(100, bytes);
  tactics_->updateQos();
  ASSERT_EQ(2u, host_.qualities.size());
  // Entry 0 is the local user's; the peer's follows with the 3 and 4 from its packet. With the
  // link down the next update adds the local entry alone, hence 3 entries in total.
  EXPECT_EQ(std::make_tuple(100u, 3u, 4u), host_.qualities[1]);
  host_.linkUp = false;
  tactics_->updateQos();
  EXPECT_EQ(3u, host_.qualities.size());
}

TEST_F(NetworkTactics, EachCallCountsItsOwnStalls) {
  start();
  TacticsHostDouble otherHost;
  std::unique_ptr<rtc::NetworkTactics> other;
  onMainQueue([&] { other = std::make_unique<rtc::NetworkTactics>(otherHost); });
  host_.targetBitrate = 1000;
  otherHost.targetBitrate = 1000;
  tactics_->onJoinChannel();
  other->onJoinChannel();
  base::VideoSentStatEvent e;
  e.targetBitrate = 100;
  // Each object gets the same two events, then the first gets one more. A stall count shared
  // between the objects would end both ramps, while here the other stays in state 1.
  for (rtc::NetworkTactics* t : {tactics_.get(), other.get()}) {
    t->onVideoSentStat(e);  // a new maximum
    t->onVideoSentStat(e);  // first stall
  }
  tactics_->onVideoSentStat(e);  // second stall: this call's ramp is over
  EXPECT_EQ(2u, tactics_->rampState());
  EXPECT_EQ(1u, other->rampState());
  // 85 % of the reference ends a ramp at once.
  e.targetBitrate = 851;
  other->onVideoSentStat(e);
  EXPECT_EQ(2u, other->rampState());
  // Ended on the main queue like the fixture's own tactics, and before otherHost goes out of
  // scope.
  onMainQueue([&] { other.reset(); });
}

TEST_F(NetworkTactics, BusEventsReachTheTacticsOnTheMainQueueAndNotAfterTheyGo) {
  start();
  host_.targetBitrate = 1000;
  tactics_->onJoinChannel();
  base::VideoSentStatEvent e;
  // Posted from inside a main-queue task, so the deliveries queue behind it
  // and cannot overtake the check.
  onMainQueue([&] {
    e.targetBitrate = 0;  // the zero the ramp waits for after a join
    host_.bus.post(e);
    e.targetBitrate = 900;
    host_.bus.post(e);
    // Still 1 because post only queues the delivery behind the running task. Once the queue
    // drains, 900 passes 85 percent of the 1000 reference and ends the ramp.
    EXPECT_EQ(1u, tactics_->rampState());
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(2u, tactics_->rampState());
  // An event queued just before the tactics go finds nothing to call.
  onMainQueue([&] {
    host_.bus.post(e);
    // Destroyed with a delivery already queued, so ending the subscription must also stop
    // deliveries that are waiting.
    tactics_.reset();
  });
  xpal_vclock_run_until_idle();
  host_.bus.post(e);
  EXPECT_EQ(0u, host_.bus.subscriberCountForTest(base::VideoSentStatEvent::kEventKind));
}

}  // namespace
}  // namespace zorva::rtc::tactics_tests
