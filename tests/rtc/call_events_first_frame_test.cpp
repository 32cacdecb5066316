// The first remote frame timing: per-user records made at peer online,
// filled by view set-ups, packets and mute times, read by the "[xla]"
// reports and erased at peer offline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_events_doubles.h"
#include "fakes/service_log_capture.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {
namespace {

class FirstFrameTimingTest : public CallEventsFixture {
 protected:
  static rtc::FirstFrameInfo info(uint32_t uid, uint8_t valid = 1) {
    rtc::FirstFrameInfo i;
    i.uid = uid;
    i.valid = valid;
    i.peerPublishDuration = 900;
    i.joinChannelSuccessElapse = 700;
    i.customerTickToJoin = 12;
    return i;
  }
  // Join success 300 ms after the join started.
  void joinedAfter(uint64_t ms) { h.context->setJoinSuccessTick(h.context->joinStartTick() + ms); }
};

TEST_F(FirstFrameTimingTest, FirstVideoFrameIsFirstOnlyOnce) {
  joinedAfter(300);
  bank().peerOnline(9, 500);
  const RecordedEvent online = rec().last("PeerOnlineStatus");
  EXPECT_EQ(17, online.id);
  EXPECT_EQ(500, online.num("elapse"));
  EXPECT_EQ(9, online.num("peer"));
  bank().firstRemoteVideoFrame(info(9));
  bank().firstRemoteVideoFrame(info(9));
  ASSERT_EQ(2u, rec().count("XLAPeerFirstVideoFrame"));
  const auto& all = rec().events;
  EXPECT_EQ(1, all[1].num("firstDrawAfterJoinChannel"));
  EXPECT_EQ(0, all[2].num("firstDrawAfterJoinChannel"));
  EXPECT_EQ(300, all[1].num("joinedMs"));
  EXPECT_EQ(200, all[1].num("peerJoinedMs"));
  EXPECT_EQ(900, all[1].num("peerPublishDuration"));
  EXPECT_EQ(12, all[1].num("elapsedFromCustomerTickToJoin"));
  EXPECT_EQ(383, all[1].id);
}

TEST_F(FirstFrameTimingTest, DrawnStageNeedsValidFirstAndShortMute) {
  struct Case {
    const char* name;
    int muteMs;
    uint8_t valid;
    int64_t drawn;
  };
  const std::vector<Case> cases = {{"mute200", 200, 1, 150},
                                   {"mute201", 201, 1, 0},
                                   {"invalid", 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec().clear();
    bank().peerOnline(9, 10);
    // No signal carries the drawn stage yet.
    events->firstFrameTimingForTest(9).firstDrawnMs = 150;
    bank().remoteVideoMuteTime(9, c.muteMs);
    bank().firstRemoteVideoFrame(info(9, c.valid));
    const RecordedEvent e = rec().last("XLAPeerFirstVideoFrame");
    EXPECT_EQ(c.drawn, e.num("firstDrawnMs"));
    EXPECT_EQ(150, e.num("firstDrawnElapse"));
    EXPECT_EQ(c.muteMs, e.num("muteMs"));
    EXPECT_EQ(c.valid, e.num("availablePublish"));
  }
}

TEST_F(FirstFrameTimingTest, ViewSetUpsOfUnknownAndKnownUsers) {
  joinedAfter(100);
  h.context->setStringUidMode(true);
  // Unknown account: kept as given until the user comes online.
  bank().remoteViewSetUp("alice", 40);
  EXPECT_EQ(1u, events->pendingViewSetupCount());
  auto& accounts = *h.context->getUserAccountManager();
  accounts.onUserAccountInfo(77, "alice", accounts.serverNotified());
  ASSERT_EQ("alice", h.context->getUserAccountByUid(77));
  bank().peerOnline(77, 300);
  EXPECT_EQ(0u, events->pendingViewSetupCount());
  ASSERT_NE(nullptr, events->firstFrameTiming(77));
  EXPECT_EQ(40, events->firstFrameTiming(77)->viewSetupMs);
  // Known user: ms - joined - peerJoined, never negative.
  bank().remoteViewSetUp("alice", 500);
  EXPECT_EQ(200, events->firstFrameTiming(77)->viewSetupMs);
  bank().remoteViewSetUp("alice", 250);
  EXPECT_EQ(0, events->firstFrameTiming(77)->viewSetupMs);
  EXPECT_TRUE(rec().count("PeerOnlineStatus") == 1 && rec().events.size() == 1);
}

TEST_F(FirstFrameTimingTest, OfflineErasesTheRecord) {
  joinedAfter(100);
  bank().peerOnline(9, 300);
  bank().firstRemoteAudioPacket(9, 5, 420);
  const RecordedEvent packet = rec().last("FirstAudioPacketReceived");
  EXPECT_EQ(8, packet.id);
  EXPECT_EQ(5, packet.num("codec"));
  EXPECT_EQ(0, packet.num("elapse"));
  bank().peerOffline(9, "quit", 0);
  EXPECT_EQ("quit", rec().last("PeerOfflineStatus").text("reason"));
  EXPECT_EQ(nullptr, events->firstFrameTiming(9));
  rtc::FirstFrameInfo i = info(9);
  i.decodedElapse = 33;
  i.playoutLatency = 60;
  bank().firstRemoteAudioFrame(i);
  const RecordedEvent e = rec().last("XLAPeerFirstAudioFrame");
  EXPECT_EQ(0, e.num("firstDrawAfterJoinChannel"));
  EXPECT_EQ(0, e.num("launchMs"));
  EXPECT_EQ(0, e.num("joinedMs"));
  EXPECT_EQ(0, e.num("recvedMs"));
  EXPECT_EQ(33, e.num("firstDrawnElapse"));
  EXPECT_EQ(60, e.num("playoutLatency"));
}

TEST_F(FirstFrameTimingTest, JoinedIsZeroWhenSuccessPrecedesStart) {
  h.context->setJoinSuccessTick(h.context->joinStartTick() - 50);
  bank().peerOnline(9, 300);
  EXPECT_EQ(0, events->firstFrameTiming(9)->joinedMs);
  EXPECT_EQ(300, events->firstFrameTiming(9)->peerJoinedMs);
}

TEST_F(FirstFrameTimingTest, RecordTakesLaunchAndLookupTimes) {
  xpal_vclock_advance(80);
  bank().joinChannel(CallHarness::command("42"));
  rtc::signal::VocsEventData answer;
  answer.responseTime = 65;
  bank().vocsEvent(answer);
  bank().peerOnline(9, 300);
  EXPECT_EQ(80, events->firstFrameTiming(9)->launchMs);
  EXPECT_EQ(65, events->firstFrameTiming(9)->vocsMs);
  bank().firstRemoteVideoFrame(info(9));
  EXPECT_EQ(80, rec().last("XLAPeerFirstVideoFrame").num("launchMs"));
  EXPECT_EQ(65, rec().last("XLAPeerFirstVideoFrame").num("vocsJoinedMs"));
}

TEST_F(FirstFrameTimingTest, TimeoutsClearTheFirstFlag) {
  bank().peerOnline(9, 10);
  rtc::FirstFrameInfo i = info(9);
  i.timeoutMs = 4000;
  bank().firstRemoteVideoFrameTimeout(i);
  bank().firstRemoteAudioFrameTimeout(i);
  bank().firstRemoteAudioFrameTimeout(i);
  const auto& all = rec().events;
  ASSERT_EQ(4u, all.size());
  EXPECT_EQ("XlaFirstVideoFrameTimeout", all[1].name);
  EXPECT_EQ(405, all[1].id);
  EXPECT_EQ(4000, all[1].num("timeout"));
  EXPECT_EQ(1, all[1].num("firstDrawAfterJoinChannel"));
  EXPECT_EQ(404, all[2].id);
  EXPECT_EQ(1, all[2].num("firstDrawAfterJoinChannel"));
  EXPECT_EQ(0, all[3].num("firstDrawAfterJoinChannel"));
}

TEST_F(FirstFrameTimingTest, XlaLines) {
  ServiceLogCapture log;
  joinedAfter(100);
  bank().peerOnline(9, 300);
  bank().remoteAudioMuteTime(9, 7);
  bank().firstRemoteVideoFrame(info(9));
  bank().firstRemoteAudioFrame(info(9));
  rtc::FirstFrameInfo t = info(9);
  t.timeoutMs = 3000;
  bank().firstRemoteVideoFrameTimeout(t);
  EXPECT_EQ(1, log.count("[xla] first remote video frame uid:9, first:1, valid:1, mute:0, "
                         "stage:(launch:0,vocs:0,vos:100,peerJoined:200,viewSetupMs:0,"
                         "firstPacket:0,firstDecodeFrame:0,decode:-300,render:0,total:0, "
                         "report:0), userAccountReqElapse:0, firstFrameType:0, "
                         "receivedKeyFrameNum:0, receivedNonKeyFrameNum:0, "
                         "firstKeyFrameReceivedElapse:0, streamType:0, "
                         "elapsedFromCustomerTickToJoin:12"));
  EXPECT_EQ(1, log.count("[xla] first remote audio frame uid:9, first:1, valid:1, mute:7, "
                         "stage:(launch:0, joined:100, recved:0, decoded:0, playout_latency:0)"));
  EXPECT_EQ(1, log.count("[xla] first remote video frame timeout 3000, uid:9, first:0, valid:1"));
}

TEST_F(FirstFrameTimingTest, UnknownUidsMakeZeroedRecordsThatOfflineDrops) {
  for (uint32_t uid = 1; uid <= 50; ++uid) bank().remoteVideoMuteTime(uid, -5);
  EXPECT_EQ(50u, events->firstFrameTimingCount());
  for (uint32_t uid = 1; uid <= 50; ++uid) bank().peerOffline(uid, "", 0);
  EXPECT_EQ(0u, events->firstFrameTimingCount());
}

}  // namespace
}  // namespace zorva::testing
