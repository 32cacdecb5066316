// The stream manager's reports in the call: first remote audio (decoded or
// timed out), the publish time-out, engine errors and device states become
// the call's events; join ticks come from the call; without a call nothing
// is reported. And the reports' face of the peer book: its transport delays
// and the first-frame marks of one call.
#include "rtc/audio_stream_call_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "call_events_doubles.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/local_user/peer_manager.h"
#include "xpal/xpal.h"

namespace zorva::testing {
namespace {

class AudioStreamCallContext : public CallEventsFixture {
 protected:
  rtc::CallAudioStreamContext seam{[this] { return h.context.get(); }};
};

TEST_F(AudioStreamCallContext, ReportsBecomeTheCallsEvents) {
  h.context->setJoinSuccessTick(h.context->joinStartTick() + 300);
  EXPECT_EQ(static_cast<int64_t>(h.context->joinSuccessTick()), seam.joinTick());
  EXPECT_EQ(h.context->elapsedSinceJoin(), seam.elapsedSinceJoin());

  rtc::FirstDecodedReport report;
  report.uid = 9;
  report.peerPublishElapse = 900;
  report.joinSuccessElapse = 700;
  report.drawnElapse = 150;
  report.publishAvailable = true;
  report.devicePlayoutDelay = 40;
  bank().peerOnline(9, 10);
  seam.reportFirstDecoded(report, false);
  const RecordedEvent first = rec().last("XLAPeerFirstAudioFrame");
  EXPECT_EQ(9, first.num("peer"));
  EXPECT_EQ(900, first.num("peerPublishDuration"));
  EXPECT_EQ(700, first.num("joinChannelSuccessElapse"));
  EXPECT_EQ(150, first.num("firstDrawnElapse"));
  EXPECT_EQ(40, first.num("playoutLatency"));
  EXPECT_EQ(1, first.num("availablePublish"));

  report.joinElapseAtTimeout = 5000;
  report.publishAvailable = false;
  seam.reportFirstDecoded(report, true);
  const RecordedEvent late = rec().last("XlaFirstAudioFrameTimeout");
  EXPECT_EQ(5000, late.num("timeout"));
  EXPECT_EQ(0, late.num("availablePublish"));

  seam.emitPublishTimeout(2500);
  EXPECT_EQ(2500, rec().last("XlaPublishAudioTimeout").num("timeout"));
  seam.reportEngineError(1025);
  EXPECT_EQ(1025, rec().last("Error").num("errorNo"));
  seam.emitDeviceState("mic-1", "USB mic", 1, 2);
  const RecordedEvent device = rec().last("DeviceStateChange");
  EXPECT_EQ("mic-1", device.text("deviceId"));
  EXPECT_EQ("USB mic", device.text("deviceName"));
  EXPECT_EQ(1, device.num("deviceType"));
  EXPECT_EQ(2, device.num("StateType"));
}

// The manager's first-audio time-out reaches the call's events through it.
TEST_F(AudioStreamCallContext, TheManagersFirstAudioTimeoutIsTheCallsEvent) {
  rtc::AudioStreamManager::CreationRecord record;
  record.callContext = &seam;
  auto manager = std::make_unique<rtc::AudioStreamManager>(std::move(record));
  manager->onRemoteAudioError(9, 5000);
  EXPECT_EQ(1u, rec().count("XlaFirstAudioFrameTimeout"));
  EXPECT_EQ(9, rec().last("XlaFirstAudioFrameTimeout").num("peer"));
  manager.reset();
}

TEST_F(AudioStreamCallContext, WithoutACallNothingIsReportedAndReadingsAreZero) {
  rtc::CallAudioStreamContext none{[] { return static_cast<rtc::CallContext*>(nullptr); }};
  const size_t before = rec().events.size();
  none.reportFirstDecoded(rtc::FirstDecodedReport(), false);
  none.reportFirstDecoded(rtc::FirstDecodedReport(), true);
  none.emitPublishTimeout(1);
  none.reportEngineError(1025);
  none.emitDeviceState("a", "b", 1, 2);
  EXPECT_EQ(before, rec().events.size());
  EXPECT_EQ(0, none.joinTick());
  EXPECT_EQ(0, none.elapsedSinceJoin());
}

TEST(AudioStreamPeerBook, DelaysComeFromTheBookAndMarksLastUntilReset) {
  int rtt = 100;
  rtc::PeerManagerImpl book([&rtt] { return rtt; });
  rtc::PeerBookAudioStreamPeers peers(book);
  EXPECT_EQ(std::nullopt, peers.delay(7)) << "unknown peer";
  book.addPeer(7);
  ASSERT_TRUE(book.setDelayValue(7, 30));
  EXPECT_EQ(std::optional<uint16_t>(80), peers.delay(7));
  EXPECT_EQ(std::nullopt, peers.reportValue(7));

  EXPECT_FALSE(peers.firstFrameReported("alice"));
  peers.markFirstFrameReported("alice");
  peers.markFirstDecodedReported("bob");
  EXPECT_TRUE(peers.firstFrameReported("alice"));
  EXPECT_FALSE(peers.firstDecodedReported("alice")) << "the two marks are apart";
  EXPECT_TRUE(peers.firstDecodedReported("bob"));
  peers.reset();
  EXPECT_FALSE(peers.firstFrameReported("alice"));
  EXPECT_FALSE(peers.firstDecodedReported("bob"));
}

}  // namespace
}  // namespace zorva::testing
