#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_media_doubles.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal_clock.h"

// Its own namespace: the fixture shares its name with the class under test.
namespace zorva::rtc::audio_path_tests {
namespace {

using media_doubles::AudioHost;
using media_doubles::makeFrame;
using media_doubles::RecordingSink;
using media_doubles::ScriptedObserver;
using media_doubles::VclockScope;

class CallAudioPath : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(clock.ok); }
  VclockScope clock;
  AudioHost host;
};

TEST_F(CallAudioPath, FramesBecomePacketsForTheController) {
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  ASSERT_NE(host.assembler, nullptr);
  EXPECT_EQ(host.capacities, std::vector<size_t>{16});
  auto frame = makeFrame(7, "abc");
  frame->stats.words[0] = 99;
  frame->statsValue = -4;
  path.onSendAudioFrame(frame);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].frames.size(), 1u);
  EXPECT_EQ(host.sent[0].stats.words[0], 99u);
  EXPECT_EQ(host.sent[0].statsValue, -4);
  EXPECT_EQ(host.uplinkBytes, std::vector<uint64_t>{16});
  EXPECT_EQ(host.statsSent, 1);
  EXPECT_EQ(host.statsSpent, 1);
  // Only the bytes produced since the previous packet count.
  path.onSendAudioFrame(makeFrame(8, "abcdefg"));
  EXPECT_EQ(host.uplinkBytes.back(), 20u);
}

TEST_F(CallAudioPath, NothingLeavesWhileTheUplinkIsDisabledOrBeforeSetup) {
  rtc::CallAudioPath path(host);
  path.onSendAudioFrame(makeFrame(1, "x"));  // no assembler yet
  path.setupAudioPath();
  host.uplinkDisabled = true;
  path.onSendAudioFrame(makeFrame(2, "x"));
  EXPECT_TRUE(host.sent.empty());
  EXPECT_FALSE(path.hasAudioCacheTimerForTest());
}

TEST_F(CallAudioPath, ResendSettingGivesTheLargeAssemblerAndTheTable) {
  host.resend = true;
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  EXPECT_EQ(host.capacities, std::vector<size_t>{300});
  EXPECT_TRUE(path.hasResendTableForTest());
  // Outside a call only the lists are rebuilt.
  host.inCallValue = false;
  path.setupAudioPath();
  EXPECT_EQ(host.capacities.size(), 1u);
}

TEST_F(CallAudioPath, AFrameFilterThatTakesAFrameKeepsItFromTheAssemblerAndTheStatistics) {
  ScriptedObserver observer;
  observer.sendOk = false;
  host.observer = &observer;
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  auto frame = makeFrame(1, "pcm");
  frame->observerFlag = 1;
  path.onSendAudioFrame(frame);
  EXPECT_EQ(observer.sends, 1);
  EXPECT_TRUE(host.assembler->pending.empty());
  EXPECT_EQ(host.assembler->packets, 0);
  EXPECT_TRUE(host.uplinkBytes.empty());
  EXPECT_EQ(host.statsSent, 0);
  // Frames without the observer flag pass untouched.
  path.onSendAudioFrame(makeFrame(2, "pcm"));
  EXPECT_EQ(observer.sends, 1);
  EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(CallAudioPath, ObserverTimingGoesToTheEncryptionOnlyWhenTheCallHasOne) {
  ScriptedObserver observer;
  observer.rewriteTo = "rewritten";
  host.observer = &observer;
  {
    rtc::CallAudioPath path(host);
    path.setupAudioPath();
    audio_packet_t p;
    p.uid = 5;
    p.observerFlag = 1;
    p.payload = "orig";
    EXPECT_EQ(path.onRecvAudioPacket(p), 0);
    EXPECT_EQ(p.payload, "rewritten");
    EXPECT_TRUE(host.timing.entries.empty());
  }
  host.encryption = true;
  observer.receiveOk = false;
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  audio_packet_t p;
  p.uid = 5;
  p.observerFlag = 1;
  EXPECT_EQ(path.onRecvAudioPacket(p), 1);
  ASSERT_EQ(host.timing.entries.size(), 1u);
  EXPECT_EQ(host.timing.entries[0], std::make_pair(1, false));
}

TEST_F(CallAudioPath, ParameterWordZeroNeverChangesTheParameters) {
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  path.onSendAudioFrame(makeFrame(1, "a"));
  EXPECT_EQ(host.assembler->setParamsCalls, 0);
  auto f = makeFrame(2, "a");
  f->paramWord = 0x0104;
  path.onSendAudioFrame(f);
  EXPECT_EQ(host.assembler->setParamsCalls, 1);
  EXPECT_EQ(path.frameParamsForTest(), 0x0104);
  // The same word again is not passed on.
  auto g = makeFrame(3, "a");
  g->paramWord = 0x0104;
  path.onSendAudioFrame(g);
  EXPECT_EQ(host.assembler->setParamsCalls, 1);
  path.onSendAudioFrame(makeFrame(4, "a"));
  EXPECT_EQ(path.frameParamsForTest(), 0x0104);
}

TEST_F(CallAudioPath, CountNotAboveReducedIsRefused) {
  rtc::CallAudioPath path(host);
  EXPECT_FALSE(path.setAudioFrameParams(0x0104));  // no assembler yet
  path.setupAudioPath();
  EXPECT_TRUE(path.setAudioFrameParams(0x0104));
  for (uint16_t word : {0x0202, 0x0301, 0x0000}) {
    EXPECT_FALSE(path.setAudioFrameParams(word)) << word;
    EXPECT_EQ(host.assembler->count, 4);
    EXPECT_EQ(host.assembler->reduced, 1);
  }
  // The multipath client kind hands them to the controller.
  host.kindSwitch = true;
  EXPECT_TRUE(path.setAudioFrameParams(0x0203));
  EXPECT_EQ(host.controllerParams, std::make_pair(uint8_t{3}, uint8_t{2}));
  EXPECT_EQ(path.getPacketOverhead(), 20);
  host.kindSwitch = false;
  EXPECT_EQ(path.getPacketOverhead(), 64);
}

TEST_F(CallAudioPath, Redundancy) {
  rtc::CallAudioPath path(host);
  uint8_t count = 9, reduced = 9, percent = 0, source = 9;
  EXPECT_FALSE(path.getAudioRedundancy(count, reduced, percent, source));
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(source, 0);

  path.setupAudioPath();
  ASSERT_TRUE(path.setAudioFrameParams(0x0104));
  ASSERT_TRUE(path.getAudioRedundancy(count, reduced, percent, source));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(reduced, 1);
  EXPECT_EQ(percent, 75);
  EXPECT_EQ(source, 1);

  ASSERT_TRUE(path.setAudioFrameParams(0x0001));
  ASSERT_TRUE(path.getAudioRedundancy(count, reduced, percent, source));
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(source, 0);

  // A frame with its own parameters: they come from the frame, source 2, and
  // the word is cleared in the frame.
  auto f = makeFrame(1, "a");
  f->flags = SAudioFrame::kFlagOwnParams;
  f->paramWord = 0x0204;
  f->paramByte = 0x5A;
  path.onSendAudioFrame(f);
  EXPECT_EQ(f->paramWord, 0);
  EXPECT_EQ(host.assembler->frameBytes, std::vector<uint8_t>{0x5A});
  ASSERT_TRUE(path.getAudioRedundancy(count, reduced, percent, source));
  EXPECT_EQ(percent, 50);
  EXPECT_EQ(source, 2);

  // A frame may carry a reduced count above its count: no share, never a
  // wrapped-around one.
  auto odd = makeFrame(2, "a");
  odd->flags = SAudioFrame::kFlagOwnParams;
  odd->paramWord = 0x0502;
  path.onSendAudioFrame(odd);
  ASSERT_TRUE(path.getAudioRedundancy(count, reduced, percent, source));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(reduced, 5);
  EXPECT_EQ(percent, 0);
  EXPECT_EQ(source, 2);

  // The controller's answer under the multipath kind.
  path.onSendAudioFrame(makeFrame(2, "a"));
  host.kindSwitch = true;
  host.controllerAnswers = false;
  EXPECT_FALSE(path.getAudioRedundancy(count, reduced, percent, source));
  EXPECT_EQ(percent, 100);
}

TEST_F(CallAudioPath, UnknownSendersAreDroppedInAccountModeUnlessTheSwitchIsOn) {
  RecordingSink<SAudioPacket> group(nullptr, "group");
  PeerAudioSinks peers;
  peers.uplinkPacket = &group;
  host.hasPeers = true;
  host.peers = peers;
  host.accountMode = true;
  host.sua = false;
  host.knownUids = {7};
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  SAudioPacket unknown;
  unknown.frames.push_back(makeFrame(1, "a", 8));
  EXPECT_EQ(path.onRecvAudioPacket(unknown), 0);
  EXPECT_TRUE(group.seen.empty());
  SAudioPacket known;
  known.frames.push_back(makeFrame(1, "a", 7));
  path.onRecvAudioPacket(known);
  EXPECT_EQ(group.seen.size(), 1u);
  host.sua = true;
  path.onRecvAudioPacket(unknown);
  EXPECT_EQ(group.seen.size(), 2u);
  EXPECT_EQ(host.groupsReceived, 2);
  // A packet without frames names no sender.
  SAudioPacket empty;
  path.onRecvAudioPacket(empty);
  EXPECT_EQ(group.seen.size(), 2u);
}

TEST_F(CallAudioPath, DownlinkDispatchByPriorityStopsAtTheFirstTaker) {
  std::vector<std::string> order;
  RecordingSink<audio_packet_t> peerSink(&order, "peer", 0);
  RecordingSink<audio_packet_t> extra(&order, "extra", 7);
  host.firstExtra = &extra;
  host.hasPeers = true;
  host.peers.audioPacket = &peerSink;
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  audio_packet_t p;
  p.payload = "12345";
  EXPECT_EQ(path.onRecvAudioPacket(p), 7);
  EXPECT_EQ(order, (std::vector<std::string>{"peer", "extra"}));
  EXPECT_EQ(peerSink.seen[0].length, 5);
  EXPECT_EQ(host.receivedResults, std::vector<int>{7});
}

TEST_F(CallAudioPath, NoSinkGivesZero) {
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  audio_packet_t p;
  EXPECT_EQ(path.onRecvAudioPacket(p), 0);
  SAudioPacket s;
  s.frames.push_back(makeFrame(1, "a", 3));
  EXPECT_EQ(path.onRecvAudioPacket(s), 0);
}

TEST_F(CallAudioPath, TheEncryptedBitIsSetBeforeAnySinkSeesAPacketOrFrame) {
  RecordingSink<audio_packet_t> packets(nullptr, "p");
  RecordingSink<SAudioFrame> frames(nullptr, "f");
  host.hasPeers = true;
  host.peers.audioPacket = &packets;
  host.peers.subPacket = &frames;
  host.encryption = true;
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  audio_packet_t p;
  path.onRecvAudioPacket(p);
  ASSERT_EQ(packets.seen.size(), 1u);
  EXPECT_EQ(packets.seen[0].downlinkFlags & 1, 1);
  SAudioPacket s;
  s.frames = {makeFrame(1, "a", 3), makeFrame(2, "b", 3)};
  path.onRecvAudioPacket(s);
  ASSERT_EQ(frames.seen.size(), 2u);
  for (const auto& f : frames.seen) EXPECT_EQ(f.flags & SAudioFrame::kFlagEncrypted, 1);

  // Without encryption the bit stays clear.
  host.encryption = false;
  rtc::CallAudioPath plain(host);
  plain.setupAudioPath();
  SAudioPacket t;
  t.frames = {makeFrame(3, "c", 3)};
  plain.onRecvAudioPacket(t);
  EXPECT_EQ(frames.seen.back().flags & SAudioFrame::kFlagEncrypted, 0);
}

// The call's encryption as the path sees it: uplink payloads are sealed,
// downlink ones opened; "refuse" cannot be sealed and anything unsealed
// cannot be opened.
class SealingFilter : public AudioPacketSink, public AudioFrameSink {
 public:
  int onRecord(SAudioFrame& f) override { return apply(f.uid, f.payload); }
  int onRecord(audio_packet_t& p) override { return apply(p.uid, p.payload); }
  std::vector<std::string> given;

 private:
  int apply(uint32_t uid, std::string& payload) {
    given.push_back(payload);
    if (uid == 0) {
      if (payload == "refuse") return 1;
      payload = "sealed(" + payload + ")";
      return 0;
    }
    if (payload.rfind("sealed(", 0) != 0 || payload.back() != ')') return 1;
    payload = payload.substr(7, payload.size() - 8);
    return 0;
  }
};

TEST_F(CallAudioPath, UplinkFramesAreEncryptedAfterTheSendFiltersAndNeverLeaveInTheClear) {
  SealingFilter seal;
  ScriptedObserver observer;
  observer.rewriteTo = "observed";
  host.observer = &observer;
  host.encryption = true;
  host.frameFilter = &seal;
  rtc::CallAudioPath path(host);
  path.setupAudioPath();

  // The application's observer rewrites first; what leaves is that,
  // encrypted.
  auto observed = makeFrame(1, "speech");
  observed->observerFlag = 1;
  path.onSendAudioFrame(observed);
  path.onSendAudioFrame(makeFrame(2, "more speech"));
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0].frames[0]->payload, "sealed(observed)");
  EXPECT_EQ(host.sent[1].frames[0]->payload, "sealed(more speech)");
  // The assembler keeps the sealed frame for resends.
  ASSERT_NE(host.assembler, nullptr);

  // A frame the cipher refuses is dropped, not sent as it was; an empty
  // one has nothing to encrypt.
  path.onSendAudioFrame(makeFrame(3, "refuse"));
  EXPECT_EQ(host.sent.size(), 2u);
  path.onSendAudioFrame(makeFrame(4, ""));
  ASSERT_EQ(host.sent.size(), 3u);
  EXPECT_EQ(host.sent[2].frames[0]->payload, "");
  EXPECT_EQ(seal.given, (std::vector<std::string>{"observed", "more speech", "refuse"}));

  // Without encryption the filter is not taken.
  host.encryption = false;
  rtc::CallAudioPath plain(host);
  plain.setupAudioPath();
  plain.onSendAudioFrame(makeFrame(5, "plain"));
  ASSERT_EQ(host.sent.size(), 4u);
  EXPECT_EQ(host.sent[3].frames[0]->payload, "plain");
}

TEST_F(CallAudioPath, DownlinkAudioIsDecryptedBeforeAnySinkAndWhatFailsReachesNone) {
  SealingFilter seal;
  RecordingSink<audio_packet_t> packets(nullptr, "p");
  RecordingSink<SAudioFrame> frames(nullptr, "f");
  RecordingSink<SAudioFrame> extra(nullptr, "x");
  host.hasPeers = true;
  host.peers.audioPacket = &packets;
  host.peers.subPacket = &frames;
  host.secondExtra = &extra;
  host.encryption = true;
  host.packetFilter = &seal;
  host.frameFilter = &seal;
  rtc::CallAudioPath path(host);
  path.setupAudioPath();

  SAudioPacket s;
  s.frames = {makeFrame(1, "sealed(one)", 3), makeFrame(2, "in the clear", 3),
              makeFrame(3, "sealed(three)", 3)};
  EXPECT_EQ(path.onRecvAudioPacket(s), 0);
  ASSERT_EQ(frames.seen.size(), 2u);
  EXPECT_EQ(frames.seen[0].payload, "one");
  EXPECT_EQ(frames.seen[1].payload, "three");
  ASSERT_EQ(extra.seen.size(), 2u);
  EXPECT_EQ(extra.seen[1].payload, "three");
  for (const auto& f : frames.seen) EXPECT_EQ(f.flags & SAudioFrame::kFlagEncrypted, 1);

  audio_packet_t good;
  good.uid = 3;
  good.payload = "sealed(older)";
  EXPECT_EQ(path.onRecvAudioPacket(good), 0);
  ASSERT_EQ(packets.seen.size(), 1u);
  EXPECT_EQ(packets.seen[0].payload, "older");
  audio_packet_t bad;
  bad.uid = 3;
  bad.payload = "older in the clear";
  EXPECT_EQ(path.onRecvAudioPacket(bad), 1);
  EXPECT_EQ(packets.seen.size(), 1u);
  EXPECT_EQ(host.receivedResults, (std::vector<int>{0, 1}));
}

TEST_F(CallAudioPath, TheAudioCacheIsPurgedEvery2000MsAndDroppedWhenTheDeviceGoesOff) {
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  EXPECT_FALSE(path.hasAudioCacheTimerForTest());
  path.onSendAudioFrame(makeFrame(1, "a"));
  ASSERT_TRUE(path.hasAudioCacheTimerForTest());
  xpal_vclock_advance(1999);
  EXPECT_TRUE(host.assembler->purges.empty());
  xpal_vclock_advance(1);
  ASSERT_EQ(host.assembler->purges.size(), 1u);
  EXPECT_EQ(host.assembler->purges[0], 12000u);
  xpal_vclock_advance(2000);
  EXPECT_EQ(host.assembler->purges.size(), 2u);
  path.onAudioDeviceEnabled(true);
  EXPECT_TRUE(path.hasAudioCacheTimerForTest());
  path.onAudioDeviceEnabled(false);
  EXPECT_FALSE(path.hasAudioCacheTimerForTest());
  EXPECT_EQ(host.assembler->resets, 1);
  xpal_vclock_advance(4000);
  EXPECT_EQ(host.assembler->purges.size(), 2u);
  // The next frame starts it again.
  path.onSendAudioFrame(makeFrame(2, "a"));
  EXPECT_TRUE(path.hasAudioCacheTimerForTest());
}

TEST_F(CallAudioPath, ListsFollowTheirPriorities) {
  std::vector<std::string> order;
  ScriptedObserver observer;
  host.observer = &observer;
  RecordingSink<SAudioFrame> second(&order, "second");
  RecordingSink<SAudioFrame> peerFrames(&order, "peer");
  host.secondExtra = &second;
  host.hasPeers = true;
  host.peers.subPacket = &peerFrames;
  rtc::CallAudioPath path(host);
  path.setupAudioPath();
  ASSERT_NE(path.getAudioFrameFilter(), nullptr);
  ASSERT_NE(path.getAudioPacketFilter(), nullptr);
  SAudioPacket s;
  auto f = makeFrame(1, "a", 3);
  f->observerFlag = 1;
  s.frames = {f};
  path.onRecvAudioPacket(s);
  EXPECT_EQ(observer.receives, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"peer", "second"}));
}

TEST_F(CallAudioPath, ResendRequestsGoToTheControllerWhenThereIsOne) {
  rtc::CallAudioPath path(host);
  const uint16_t seqs[2] = {4, 5};
  path.sendAudioRexferReq(1, 2, 2, seqs);
  host.controller = false;
  path.sendAudioRexferReq(1, 2, 2, seqs);
  EXPECT_EQ(host.rexferCounts, std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace zorva::rtc::audio_path_tests
