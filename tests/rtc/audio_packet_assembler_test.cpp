// The uplink packet assembler: grouping with redundancy, flushes on frames
// without audio, the size budget, the kept frames and both resend modes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "rtc/call/audio_packet_assembler.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

struct ApaFrameShape {
  uint16_t seq = 0;
  size_t length = 20;
  uint16_t codec = 9;
  uint16_t tag = 0;
  uint8_t hasAudio = 1;
  uint32_t timestamp = 0;
};

SharedSAudioFrame apaFrame(const ApaFrameShape& shape) {
  SharedSAudioFrame f = makeSharedSAudioFrame();
  f->sequence = shape.seq;
  f->payload.assign(shape.length, static_cast<char>('a' + shape.seq % 26));
  f->codec = shape.codec;
  f->frameTag = shape.tag;
  f->hasAudio = shape.hasAudio;
  f->timestamp = shape.timestamp != 0 ? shape.timestamp : shape.seq * 960u;
  return f;
}

SharedSAudioFrame apaFrame(uint16_t seq) { return apaFrame(ApaFrameShape{.seq = seq}); }

std::vector<uint16_t> apaSeqs(const SAudioPacket& p) {
  std::vector<uint16_t> out;
  for (const auto& f : p.frames) out.push_back(f->sequence);
  return out;
}

class AudioPacketAssemblerTest : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(10000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }

  // Adds each frame and collects the sequences of every packet taken.
  std::vector<std::vector<uint16_t>> feed(AudioPacketAssembler& a,
                                          const std::vector<SharedSAudioFrame>& frames) {
    std::vector<std::vector<uint16_t>> packets;
    for (const auto& f : frames) {
      a.addFrame(f);
      SAudioPacket p;
      if (a.takePacket(p)) packets.push_back(apaSeqs(p));
    }
    return packets;
  }
};

TEST_F(AudioPacketAssemblerTest, GroupsFramesByCountAndCarriesRedundantFramesAgain) {
  struct Case {
    uint8_t count;
    uint8_t reduced;
    std::vector<std::vector<uint16_t>> packets;
  };
  const std::vector<Case> cases = {
      {1, 0, {{1}, {2}, {3}, {4}}},
      {3, 0, {{1, 2, 3}}},
      {2, 1, {{1, 2}, {2, 3}, {3, 4}}},
      {3, 2, {{1, 2, 3}, {2, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.count) << "/" << int(c.reduced));
    AudioPacketAssembler a(16);
    ASSERT_TRUE(a.setParams(c.count, c.reduced));
    EXPECT_EQ(feed(a, {apaFrame(1), apaFrame(2), apaFrame(3), apaFrame(4)}), c.packets);
  }
}

TEST_F(AudioPacketAssemblerTest, PacketSizesCountOverheadsAndTheSendTickIsStampedOnce) {
  AudioPacketAssembler a(16);
  auto f = apaFrame(ApaFrameShape{.seq = 7, .length = 100});
  a.addFrame(f);
  SAudioPacket p;
  ASSERT_TRUE(a.takePacket(p));
  EXPECT_EQ(p.packedSize, 51 + 13 + 100);
  EXPECT_EQ(p.codec, 9);
  EXPECT_EQ(p.hasAudio, 1);
  EXPECT_EQ(f->sendTick, 10000u);
  EXPECT_EQ(a.producedBytes(), 164u);
  // Nothing is queued any more.
  EXPECT_FALSE(a.takePacket(p));
  EXPECT_EQ(a.producedBytes(), 164u);
}

TEST_F(AudioPacketAssemblerTest, FramesBeyondTheBudgetAreDiscardedOrWaitForTheNextPacket) {
  AudioPacketAssembler a(16);
  // 1136 bytes fill a packet exactly; one more byte can never be sent.
  a.addFrame(apaFrame(ApaFrameShape{.seq = 1, .length = 1137}));
  EXPECT_EQ(a.cachedFrameCount(), 0u);
  EXPECT_EQ(a.pendingCount(), 0u);
  a.addFrame(apaFrame(ApaFrameShape{.seq = 2, .length = 1136}));
  SAudioPacket p;
  ASSERT_TRUE(a.takePacket(p));
  EXPECT_EQ(p.packedSize, 1200);

  // With three per packet, the third frame does not fit and waits.
  AudioPacketAssembler b(16);
  ASSERT_TRUE(b.setParams(3, 0));
  b.addFrame(apaFrame(ApaFrameShape{.seq = 1, .length = 500}));
  b.addFrame(apaFrame(ApaFrameShape{.seq = 2, .length = 500}));
  b.addFrame(apaFrame(ApaFrameShape{.seq = 3, .length = 500}));
  ASSERT_TRUE(b.takePacket(p));
  EXPECT_EQ(apaSeqs(p), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(b.pendingCount(), 1u);
}

TEST_F(AudioPacketAssemblerTest, AFrameWithoutAudioFlushesTheQueueAndIsNeverPackedAgain) {
  AudioPacketAssembler a(16);
  ASSERT_TRUE(a.setParams(4, 0));
  a.addFrame(apaFrame(1));
  a.addFrame(apaFrame(ApaFrameShape{.seq = 2, .hasAudio = 0}));
  SAudioPacket p;
  ASSERT_TRUE(a.takePacket(p));
  EXPECT_EQ(apaSeqs(p), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(a.pendingCount(), 0u);
  // Re-queued by a later add of the same sequence, the sent silent frame is
  // skipped.
  ASSERT_TRUE(a.setParams(1, 0));
  a.addFrame(apaFrame(ApaFrameShape{.seq = 2, .hasAudio = 0}));
  SAudioPacket q;
  EXPECT_TRUE(a.takePacket(q));  // the new record of seq 2 was never sent
  a.addFrame(apaFrame(3));
  SAudioPacket r;
  ASSERT_TRUE(a.takePacket(r));
  EXPECT_EQ(apaSeqs(r), (std::vector<uint16_t>{3}));
}

TEST_F(AudioPacketAssemblerTest, ACodecOrTagChangeStartsOverAndLosesTheKeptFrames) {
  AudioPacketAssembler a(16);
  feed(a, {apaFrame(1), apaFrame(2), apaFrame(3)});
  std::vector<SAudioPacket> out;
  EXPECT_TRUE(a.assembleResend({1}, out));
  a.addFrame(apaFrame(ApaFrameShape{.seq = 4, .codec = 10}));
  EXPECT_EQ(a.cachedFrameCount(), 1u);
  EXPECT_FALSE(a.assembleResend({1}, out));
  a.addFrame(apaFrame(ApaFrameShape{.seq = 5, .codec = 10, .tag = 3}));
  EXPECT_EQ(a.cachedFrameCount(), 1u);
  SAudioPacket p;
  ASSERT_TRUE(a.takePacket(p));
  EXPECT_EQ(p.frameTag, 3);
  EXPECT_EQ(apaSeqs(p), (std::vector<uint16_t>{5}));
}

TEST_F(AudioPacketAssemblerTest, ARepeatedSequenceKeepsItsAgeAndIsQueuedOnce) {
  AudioPacketAssembler a(3);
  ASSERT_TRUE(a.setParams(4, 0));
  a.addFrame(apaFrame(1));
  a.addFrame(apaFrame(2));
  auto again = apaFrame(ApaFrameShape{.seq = 1, .length = 40});
  a.addFrame(again);
  EXPECT_EQ(a.pendingCount(), 2u);
  EXPECT_EQ(a.cachedFrameCount(), 2u);
  // Seq 1 is still the oldest: two more evict it first, then seq 2.
  a.addFrame(apaFrame(3));
  a.addFrame(apaFrame(4));
  std::vector<SAudioPacket> out;
  EXPECT_FALSE(a.assembleResend({1}, out));  // gone
  EXPECT_TRUE(a.assembleResend({2}, out));   // kept, with 3 after it
}

TEST_F(AudioPacketAssemblerTest, QueueModeResendsNeedTheFollowingFrameAndWrapAt16Bits) {
  AudioPacketAssembler a(300);
  feed(a, {apaFrame(65534), apaFrame(65535), apaFrame(0), apaFrame(1)});
  std::vector<SAudioPacket> out;
  // The newest frame has no successor yet.
  EXPECT_FALSE(a.assembleResend({1}, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(a.assembleResend({65535}, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(apaSeqs(out[0]), (std::vector<uint16_t>{65535}));
  ASSERT_TRUE(a.assembleResend({65534, 0}, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(apaSeqs(out[0]), (std::vector<uint16_t>{0}));
  EXPECT_EQ(apaSeqs(out[1]), (std::vector<uint16_t>{65534}));
  EXPECT_EQ(a.resentBytes(), 3u * (51 + 13 + 20));
}

TEST_F(AudioPacketAssemblerTest, QueueModeRefusesASilentSuccessorFarAheadInMediaTime) {
  struct Case {
    uint32_t nextTimestamp;
    uint8_t nextHasAudio;
    bool found;
  };
  const std::vector<Case> cases = {
      {960 + 6400, 0, true},
      {960 + 6401, 0, false},
      {960 + 9000, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nextTimestamp);
    AudioPacketAssembler a(16);
    feed(a, {apaFrame(ApaFrameShape{.seq = 1, .timestamp = 960}),
             apaFrame(ApaFrameShape{.seq = 2, .hasAudio = c.nextHasAudio,
                                   .timestamp = c.nextTimestamp})});
    std::vector<SAudioPacket> out;
    EXPECT_EQ(a.assembleResend({1}, out), c.found);
  }
}

TEST_F(AudioPacketAssemblerTest, RepairFramesLeaveResendsWhenSwitchedOffButStillLeaveTheQueue) {
  AudioPacketAssembler a(16);
  auto source = apaFrame(1);
  auto repair = apaFrame(2);
  repair->flags = SAudioFrame::kFlagOwnParams;
  repair->payload[2] = 1;  // one source packet in the group
  repair->payload[4] = 1;  // this is the first repair packet
  feed(a, {source, repair, apaFrame(3)});
  a.setFrameByte(0);
  std::vector<SAudioPacket> out;
  ASSERT_TRUE(a.assembleResend({1, 2}, out));
  std::vector<uint16_t> resent;
  for (const auto& p : out) {
    for (uint16_t s : apaSeqs(p)) resent.push_back(s);
  }
  EXPECT_EQ(resent, (std::vector<uint16_t>{1}));
  EXPECT_EQ(a.pendingCount(), 0u);
  a.setFrameByte(1);
  ASSERT_TRUE(a.assembleResend({2}, out));
  EXPECT_EQ(apaSeqs(out[0]), (std::vector<uint16_t>{2}));
}

TEST_F(AudioPacketAssemblerTest, AFlaggedFrameTooShortForAGroupHeaderIsNoRepairFrame) {
  // Four bytes cannot hold the index byte: the frame is resent like any
  // other, and nothing is read past its payload.
  AudioPacketAssembler a(16);
  auto shortFrame = apaFrame(ApaFrameShape{.seq = 1, .length = 4});
  shortFrame->flags = SAudioFrame::kFlagOwnParams;
  feed(a, {shortFrame, apaFrame(2)});
  a.setFrameByte(0);
  std::vector<SAudioPacket> out;
  ASSERT_TRUE(a.assembleResend({1}, out));
  EXPECT_EQ(apaSeqs(out[0]), (std::vector<uint16_t>{1}));
}

TEST_F(AudioPacketAssemblerTest, DirectModeResendsSplitByBudgetAndSkipMissingFrames) {
  AudioPacketAssembler a(16);
  a.setResendViaQueue(false);
  feed(a, {apaFrame(ApaFrameShape{.seq = 1, .length = 600}),
           apaFrame(ApaFrameShape{.seq = 2, .length = 600}),
           apaFrame(ApaFrameShape{.seq = 3, .length = 10})});
  std::vector<SAudioPacket> out;
  ASSERT_TRUE(a.assembleResend({1, 2, 3, 9}, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(apaSeqs(out[0]), (std::vector<uint16_t>{1}));
  EXPECT_EQ(apaSeqs(out[1]), (std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(out[1].packedSize, 51 + 613 + 23);
  EXPECT_FALSE(a.assembleResend({9}, out));
  EXPECT_EQ(a.pendingCount(), 0u);
}

TEST_F(AudioPacketAssemblerTest, KeptFramesExpireThreeSecondsAfterTheirFirstSend) {
  AudioPacketAssembler a(16);
  ASSERT_TRUE(a.setParams(2, 0));
  feed(a, {apaFrame(1), apaFrame(2)});  // sent at 10000
  xpal_vclock_advance(1000);
  a.addFrame(apaFrame(3));  // queued, never sent
  a.purge(12999);
  EXPECT_EQ(a.cachedFrameCount(), 3u);
  // The two sent frames go at their deadline; the unsent one behind them
  // has tick 0 and goes in the same run.
  a.purge(13000);
  EXPECT_EQ(a.cachedFrameCount(), 0u);

  // An unsent frame at the front goes at any run.
  AudioPacketAssembler b(16);
  ASSERT_TRUE(b.setParams(2, 0));
  b.addFrame(apaFrame(1));
  b.purge(3000);
  EXPECT_EQ(b.cachedFrameCount(), 0u);
}

TEST_F(AudioPacketAssemblerTest, ResetDropsFramesButKeepsParametersAndRefusesToAssemble) {
  AudioPacketAssembler a(16);
  ASSERT_TRUE(a.setParams(2, 1));
  EXPECT_FALSE(a.setParams(1, 1));
  feed(a, {apaFrame(1), apaFrame(2), apaFrame(3)});
  a.reset();
  uint8_t n = 0;
  uint8_t r = 0;
  ASSERT_TRUE(a.getParams(n, r));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(a.cachedFrameCount(), 0u);
  SAudioPacket p;
  EXPECT_FALSE(a.takePacket(p));
  std::vector<SAudioPacket> out;
  EXPECT_FALSE(a.assembleResend({1}, out));
  EXPECT_FALSE(a.assembleResend({}, out));
}

}  // namespace
}  // namespace zorva::rtc
