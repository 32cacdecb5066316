/*
 * Checks the resend path for sent audio in three layers on a virtual clock. A pacer releases
 * queued items by byte credit, a controller puts a pending budget and rate measurement around it,
 * and the uplink turns a request for sequences into packets handed to the sender. The doubles
 * stand at the edges: one answers lookups from kept packets, one supplies call values and one
 * records what is sent. Time moves only through advance(), and a released item appears only after
 * a later process or timer call, so each test advances first and then polls.
 */
#include "rtc/signaling/harq_uplink.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_media_doubles.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

// Its own namespace: the fixture shares its name with the uplink interface.
namespace zorva::rtc::testing_harq {

// The call's sent audio: one packet per frame sequence, each frame with a
// payload of `payloadBytes`.
class HarqHistory : public media_doubles::ManualAssembler {
 public:
  // Logs the set before looking anything up, so tests can count lookups and see which sequences
  // were asked for. Unknown sequences are skipped, and the result is false when the output holds
  // nothing.
  bool assembleResend(const std::set<uint16_t>& seqs, std::vector<SAudioPacket>& out) override {
    asked.push_back(seqs);
    for (uint16_t s : seqs) {
      auto it = packets.find(s);
      if (it != packets.end()) out.push_back(it->second);
    }
    return !out.empty();
  }
  // Builds a one-frame packet whose fields all follow from the sequence, so a mix-up shows.
  // Sequence 1 gets payload 'b', flags 0x01 and timestamp 0x10001; sequence 3 gets payload 'd'.
  void keep(uint16_t seq, size_t payloadBytes) {
    SAudioPacket p;
    p.codec = 9;
    auto f = media_doubles::makeFrame(seq, std::string(payloadBytes, static_cast<char>('a' + seq % 26)));
    // The bit above the low 16 shows whether the timestamp is narrowed on sending: 0x10001 has to
    // arrive as 1.
    f->timestamp = 0x10000 + seq;
    f->kind = 3;
    f->extra = 0x55;
    f->flags = seq % 2 == 0 ? 0x04 : 0x01;
    p.frames.push_back(f);
    packets[seq] = p;
  }
  std::map<uint16_t, SAudioPacket> packets;
  std::vector<std::set<uint16_t>> asked;
};

class HarqCall : public HarqCallPort {
 public:
  uint32_t harqCid() override { return 77; }
  uint32_t harqLocalUid() override { return 4321; }
  PacketAssembler* harqSentAudio() override { return history; }
  float rexferFactor() override { return factor; }
  void reportRexferTimeMax(uint32_t v) override { maxReports.push_back(v); }
  PacketAssembler* history = nullptr;
  float factor = RexferController::kDefaultFactor;
  std::vector<uint32_t> maxReports;
};

class HarqClient : public VosResendSender {
 public:
  // Keeps a copy of each packet, so its payload can still be checked after the uplink has handed
  // borrowed payloads back. The running total also feeds resentBytes().
  bool send(protocol::VosAudio3RexferPacket& packet, size_t size) override {
    sent.push_back(packet);
    sizes.push_back(size);
    total += size;
    return true;
  }
  uint64_t resentBytes() const override { return total; }
  uint64_t extraCounter() const override { return 0; }
  int channelIndex() const override { return 0; }
  std::vector<protocol::VosAudio3RexferPacket> sent;
  std::vector<size_t> sizes;
  uint64_t total = 0;
};

class HarqSink : public RexferPacerSink {
 public:
  // Accepts each release and notes its key, which makes the release order visible.
  bool onPacerSend(uint32_t key, uint64_t, bool) override {
    keys.push_back(key);
    return true;
  }
  std::vector<uint32_t> keys;
};

class HarqUplink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clock.ok);
    call.history = &history;
  }
  static void advance(uint64_t ms) { xpal_vclock_advance(ms); }

  // Declared first, so the virtual clock is running before the other members are built and is torn
  // down after them.
  media_doubles::VclockScope clock;
  HarqHistory history;
  HarqCall call;
  HarqClient client;
  HarqSink sink;
};

// Credit is elapsed milliseconds times the rate over 8, rounded down: 20 * 45 / 8 = 112 bytes. An
// item may overdraw it, so 300 bytes leave -188, and the next 20 ms bring that to -76. Here
// enqueue returns false when it accepts an item.
TEST_F(HarqUplink, TwentyMsGiveTheDefaultRateItsCreditWhateverWasLeft) {
  RexferController controller(true, RexferController::kInitialRate, sink, call);
  RexferPacer& pacer = *controller.pacer();
  EXPECT_EQ(pacer.rate(), 45);
  EXPECT_EQ(pacer.tokens(), 5 * 45 / 8);
  advance(20);
  EXPECT_EQ(pacer.process(), 0);
  EXPECT_EQ(pacer.tokens(), 112);
  // Unused credit is not carried over.
  advance(20);
  pacer.process();
  EXPECT_EQ(pacer.tokens(), 112);
  // A debt is.
  ASSERT_FALSE(pacer.enqueue(2, 1, -1, 300, 0));
  advance(20);
  EXPECT_EQ(pacer.process(), 300);
  EXPECT_EQ(pacer.tokens(), 112 - 300);
  advance(20);
  EXPECT_EQ(pacer.process(), 0);
  EXPECT_EQ(pacer.tokens(), 112 - 188);
}

// Two 2000-byte items of type 2 and one 10-byte item of type 3. The second goes at 41 ms, 31 ms
// after the first, although credit is still negative. The type 3 item gets no such release: from
// -562 it needs about 100 ms of credit, and leaves 101 ms later.
TEST_F(HarqUplink, WithoutCreditItemsWaitThirtyOneMsAndTheThirdQueueWaitsForCredit) {
  RexferPacer pacer(sink, 45);
  ASSERT_FALSE(pacer.enqueue(2, 1, -1, 2000, 0));
  ASSERT_FALSE(pacer.enqueue(2, 2, -1, 2000, 0));
  ASSERT_FALSE(pacer.enqueue(3, 3, -1, 10, 0));
  advance(10);
  EXPECT_EQ(pacer.process(), 2000);
  // The debt is capped at 100 ms of rate.
  EXPECT_EQ(pacer.tokens(), -(100 * 45 / 8));
  advance(30);
  EXPECT_EQ(pacer.process(), 0);
  advance(1);
  EXPECT_EQ(pacer.process(), 2000);
  EXPECT_EQ(sink.keys, (std::vector<uint32_t>{1, 2}));
  advance(31);
  EXPECT_EQ(pacer.process(), 0);
  // 10 + 30 + 1 + 31 ms have passed since the last item was queued.
  EXPECT_EQ(pacer.oldestAge(), 72u);
  advance(70);
  EXPECT_EQ(pacer.process(), 10);
  EXPECT_EQ(pacer.oldestAge(), 0u);
  EXPECT_EQ(sink.keys, (std::vector<uint32_t>{1, 2, 3}));
  // A key already queued, or an unknown type, is refused.
  EXPECT_FALSE(pacer.enqueue(0, 4, -1, 10, 0));
  EXPECT_TRUE(pacer.enqueue(0, 4, -1, 10, 0));
  EXPECT_TRUE(pacer.enqueue(1, 5, -1, 10, 0));
}

// Credit of 112 lets two 100-byte items go, the second as an overdraft. Moving the wall clock back
// an hour must neither release the rest at once nor stall it, hence both an upper and a lower
// bound on the bytes that follow.
TEST_F(HarqUplink, AWallClockStepBackDoesNotReleaseTheQueue) {
  RexferPacer pacer(sink, 45);
  for (uint32_t k = 1; k <= 20; ++k) ASSERT_FALSE(pacer.enqueue(2, k, -1, 100, 0));
  advance(20);
  EXPECT_EQ(pacer.process(), 200);
  xpal_vclock_jump_wall(-3600 * 1000);
  EXPECT_EQ(pacer.process(), 0);
  // From then on the rate holds: 200 ms are worth 1125 bytes.
  int released = 0;
  for (int i = 0; i < 10; ++i) {
    advance(20);
    released += pacer.process();
  }
  EXPECT_LE(released, 1125 + 100);
  EXPECT_GE(released, 1000);
}

// The budget is 350000 bytes and the pending sum must stay below it. With 349998 pending, 2 more
// would reach it and are refused, while 1 more fits. Releasing the large item leaves 1 pending, so
// the refused size then fits.
TEST_F(HarqUplink, APendingBudgetRefusesPacketsUntilThePacerReleases) {
  RexferController controller(true, RexferController::kInitialRate, sink, call);
  const uint32_t budget = 40 * 70000 / 8;
  EXPECT_TRUE(controller.pend(2, 1, budget - 2, 0));
  EXPECT_FALSE(controller.pend(2, 2, 2, 0));
  EXPECT_TRUE(controller.pend(2, 3, 1, 0));
  EXPECT_EQ(controller.pending(), static_cast<int32_t>(budget - 1));
  advance(20);
  EXPECT_EQ(controller.processPacer(), static_cast<int32_t>(budget - 2));
  EXPECT_EQ(controller.pending(), 1);
  EXPECT_TRUE(controller.pend(2, 2, 2, 0));
  // A factor above 1 stretches the window.
  call.factor = 2.0f;
  RexferController stretched(true, RexferController::kInitialRate, sink, call);
  EXPECT_TRUE(stretched.pend(2, 1, budget + 10, 0));
  // Without a pacer nothing is pended.
  RexferController off(false, RexferController::kInitialRate, sink, call);
  EXPECT_FALSE(off.pend(2, 1, 10, 0));
  EXPECT_EQ(off.processPacer(), -1);
}

// The byte count passed in is cumulative, so the rate comes from the difference between windows:
// 1000 bytes over 2001 ms give 3998 bit/s, and an unchanged count in the next window gives 0. The
// maximum time is reported earlier, here after 1001 ms.
TEST_F(HarqUplink, TheResendRateIsMeasuredEvery2001Ms) {
  RexferController controller(true, RexferController::kInitialRate, sink, call);
  EXPECT_FALSE(controller.measure(0));
  advance(1001);
  EXPECT_FALSE(controller.measure(500));
  EXPECT_EQ(call.maxReports, (std::vector<uint32_t>{0}));
  advance(999);
  EXPECT_FALSE(controller.measure(1000));
  advance(1);
  EXPECT_TRUE(controller.measure(1000));
  EXPECT_EQ(controller.rexferRate(), static_cast<int32_t>(1000 * 8000 / 2001));
  advance(2001);
  EXPECT_TRUE(controller.measure(1000));
  EXPECT_EQ(controller.rexferRate(), 0);
}

TEST_F(HarqUplink, TheSendRateSetsThePacerRate) {
  RexferController controller(true, RexferController::kInitialRate, sink, call);
  controller.updateFactor(100000);
  // One sample moves the average only part of the way: 74500 lies 15 percent of the distance from
  // 70000 to 100000.
  EXPECT_NEAR(controller.rateAvg(), 74500, 1);
  EXPECT_EQ(controller.pacer()->rate(), 48);
}

// Follows ten packets of 164 bytes from request to sender. A pending sequence is filtered out
// before the history is asked, so {5, 11} looks up only 11, which is not kept and adds nothing.
TEST_F(HarqUplink, RequestsAreQueuedOnceAndLeaveAtThePacersRate) {
  for (uint16_t s = 1; s <= 10; ++s) history.keep(s, 100);
  HarqUplinkImpl uplink(client, call, true);
  protocol::VosAudioRexferReq req;
  req.seqs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uplink.onRexferRequest(req);
  EXPECT_EQ(uplink.pendingPacketsForTest(), 10u);
  EXPECT_TRUE(client.sent.empty());
  // Borrowed payloads went back to the cached frames.
  EXPECT_EQ(history.packets[3].frames[0]->payload, std::string(100, 'd'));
  // A sequence already pending is not looked up again.
  req.seqs = {4, 5};
  uplink.onRexferRequest(req);
  EXPECT_EQ(history.asked.size(), 1u);
  req.seqs = {5, 11};
  uplink.onRexferRequest(req);
  ASSERT_EQ(history.asked.size(), 2u);
  EXPECT_EQ(history.asked[1], (std::set<uint16_t>{11}));

  const uint32_t size = 51 + 100 + 13;
  uint64_t elapsed = 0;
  while (client.sent.size() < 10) {
    advance(20);
    elapsed += 20;
    uplink.onTimer();
    // Never faster than the bucket: its credit so far plus one item.
    EXPECT_LE(client.total, elapsed * 45 / 8 + size);
    ASSERT_LT(elapsed, 2000u);
  }
  // Only nine packets need paying for, since the last may leave on an overdraft: 9 * 164 * 8 / 45
  // gives at least 262 ms.
  EXPECT_GE(elapsed, 9 * size * 8 / 45);
  EXPECT_EQ(uplink.pendingPacketsForTest(), 0u);
  EXPECT_EQ(uplink.pendingSeqsForTest(), 0u);
  const protocol::VosAudio3RexferPacket& first = client.sent[0];
  EXPECT_EQ(first.uri(), 145);
  EXPECT_EQ(first.cid, 77u);
  EXPECT_EQ(first.uid, 4321u);
  EXPECT_EQ(first.codec, 9);
  EXPECT_EQ(first.flags, 0x01);
  ASSERT_EQ(first.frames.size(), 1u);
  EXPECT_EQ(first.frames[0].seq, 1);
  EXPECT_EQ(first.frames[0].ts, 1);
  EXPECT_EQ(first.frames[0].size, 107);
  EXPECT_EQ(first.frames[0].kind, 3);
  EXPECT_EQ(first.frames[0].extra, 0x55u);
  EXPECT_EQ(first.frames[0].payload, std::string(100, 'b'));
  EXPECT_EQ(client.sizes[0], size);
  // Once sent, a sequence may be asked for again.
  req.seqs = {1};
  uplink.onRexferRequest(req);
  EXPECT_EQ(uplink.pendingPacketsForTest(), 1u);
}

// Both kept packets go out inside the request call itself, and sequence 3, which is not kept, is
// passed over. With no pacer the timer call returns -1.
TEST_F(HarqUplink, WithoutAPacerPacketsGoAtOnce) {
  history.keep(1, 10);
  history.keep(2, 10);
  HarqUplinkImpl uplink(client, call, false);
  protocol::VosAudioRexferReq req;
  req.seqs = {1, 2, 3};
  uplink.onRexferRequest(req);
  EXPECT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(uplink.onTimer(), -1);
  // Without a history nothing happens.
  call.history = nullptr;
  uplink.onRexferRequest(req);
  EXPECT_EQ(client.sent.size(), 2u);
}

// The request names 65535 sequences but only 300 packets exist, so 300 are queued. Their 300 * 84
// = 25200 bytes stay below the pending budget, so none is refused for size.
TEST_F(HarqUplink, ARequestNamingEverySequenceIsBoundedByTheHistory) {
  for (uint16_t s = 0; s < 300; ++s) history.keep(s, 20);
  HarqUplinkImpl uplink(client, call, true);
  protocol::VosAudioRexferReq req;
  for (uint32_t s = 0; s < 65535; ++s) req.seqs.insert(static_cast<uint16_t>(s));
  uplink.onRexferRequest(req);
  EXPECT_EQ(uplink.pendingPacketsForTest(), 300u);
  EXPECT_EQ(uplink.controllerForTest().pending(), 300 * (51 + 20 + 13));
}

}  // namespace zorva::rtc::testing_harq
