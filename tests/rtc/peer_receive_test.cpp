// The receive side wired as a call wires it: the data stream handler offers
// every packet to the peer manager's receiver, resent packets come on the
// handler's second path, the 50 ms and 1000 ms timers run on the virtual
// clock, and the application sees the messages and the stream errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "rtc/call/data_stream_handler.h"
#include "rtc/media_transport/peer_receive.h"
#include "rtc/local_user/peer_manager.h"
#include "service/engine_event_handler.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

constexpr uint32_t kPrsUid = 4242;
constexpr uint16_t kPrsWord = 0xC003;

struct PrsApp : IEngineEventHandler {
  const char* eventHandlerTypeName() const override { return "prs"; }
  void onDataStreamMessage(uid_t uid, uint16_t stream, const char* data, size_t length,
                           uint64_t) override {
    EXPECT_EQ(uid, kPrsUid);
    EXPECT_EQ(stream, kPrsWord);
    texts.emplace_back(data, length);
  }
  std::vector<std::string> texts;
};

// The call as the receive side and the data stream handler see it.
class PrsCall : public PeerReceivePort, public DataStreamCallView {
 public:
  explicit PrsCall(PeerManager& peers) : peers_(peers) {}
  // PeerReceivePort
  void deliverStreamMessage(const DataStreamPacket& p) override {
    app.onDataStreamMessage(p.uid, p.streamWord, p.payload.data(), p.payload.size(), p.sentTime);
  }
  void reportStreamError(const StreamErrorRecord& r) override {
    errors.emplace_back(xpal_tick_now(), r);
  }
  void sendDataStreamRexferReq(uint32_t uid, uint16_t word,
                               const std::vector<uint32_t>& seqs) override {
    EXPECT_EQ(uid, kPrsUid);
    EXPECT_EQ(word, kPrsWord);
    requests.emplace_back(xpal_tick_now(), seqs);
  }
  void onDataStreamStats(uint32_t, uint16_t, const ReceiveQualityStats& s) override {
    stats.push_back(s);
  }
  void onRemoteAudioState(uint32_t uid, uint32_t from, uint32_t to, uint32_t, bool ended) override {
    audioStates.emplace_back(uid, from, to, ended);
  }
  // DataStreamCallView
  DataStreamReceiver* packetEncryptionReceiver() override { return nullptr; }
  DataStreamReceiver* localUserReceiver() override { return &peers_.dataStreamReceiver(); }
  IEngineEventHandler* engineEventHandler() override { return &app; }
  LocalDataStreamTable* localDataStreams() override { return nullptr; }
  int32_t elapsedSinceJoinMs() const override { return 0; }
  base::Signal<uint16_t>& firstLocalDataStreamSignal() override { return first_; }

  PrsApp app;
  std::vector<std::pair<uint64_t, StreamErrorRecord>> errors;
  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> requests;
  std::vector<ReceiveQualityStats> stats;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, bool>> audioStates;

 private:
  PeerManager& peers_;
  base::Signal<uint16_t> first_;
};

class PeerReceiveSide : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    peers.addPeer(kPrsUid);
    peers.setDelayValue(kPrsUid, 40);  // resend interval max(100, 120)
    peers.setReceivePort(&call);
    handler = std::make_unique<DataStreamHandler>(call, std::weak_ptr<DataStreamController>());
  }
  void TearDown() override {
    handler.reset();
    xpal_vclock_disable();
  }

  DataStreamPacket packet(uint32_t seq) {
    DataStreamPacket p;
    p.uid = kPrsUid;
    p.seq = seq;
    p.streamWord = kPrsWord;
    p.sentTime = seq;
    p.receiveTs = xpal_tick_now();
    p.payload = "m" + std::to_string(seq);
    return p;
  }
  void sendFresh(uint32_t seq) {
    DataStreamPacket p = packet(seq);
    handler->deliver(p);
  }
  void sendResent(uint32_t seq) {
    DataStreamPacket p = packet(seq);
    handler->deliverLegacy(p);
  }
  // Runs both timers as the manager's timers would, for `ms` in 50 ms steps.
  void run(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 50) {
      xpal_vclock_advance(50);
      peers.onNakTimer(xpal_tick_now());
      if (xpal_tick_now() % 1000 == 0) peers.onHouseKeepingTimer(xpal_tick_now());
    }
  }
  std::vector<std::string> texts(uint32_t from, uint32_t to) {
    std::vector<std::string> out;
    for (uint32_t s = from; s <= to; ++s) out.push_back("m" + std::to_string(s));
    return out;
  }

  PeerManager peers;
  PrsCall call{peers};
  std::unique_ptr<DataStreamHandler> handler;
};

TEST_F(PeerReceiveSide, ALostMessageIsRequestedAndDeliveredInOrderOnce) {
  for (uint32_t s = 1; s <= 20; ++s) {
    if (s != 7) sendFresh(s);
  }
  EXPECT_EQ(call.app.texts, texts(1, 6));  // 8..20 held
  run(50);
  ASSERT_EQ(call.requests.size(), 1u);
  EXPECT_EQ(call.requests[0].second, std::vector<uint32_t>{7});
  // Asked again after max(100, 3 x 40) = 120 ms, not before.
  run(100);
  EXPECT_EQ(call.requests.size(), 1u);
  run(50);
  EXPECT_EQ(call.requests.size(), 2u);
  sendResent(7);
  sendResent(7);  // a second answer is a duplicate
  sendFresh(8);
  EXPECT_EQ(call.app.texts, texts(1, 20));
  run(1000);
  EXPECT_EQ(call.requests.size(), 2u);
  EXPECT_TRUE(call.errors.empty());
}

TEST_F(PeerReceiveSide, AnUnansweredLossIsReportedAfterFiveSecondsAndTheRestDelivered) {
  const uint64_t lost = xpal_tick_now();
  for (uint32_t s = 1; s <= 20; ++s) {
    if (s != 7) sendFresh(s);
  }
  run(4950);
  EXPECT_TRUE(call.errors.empty());
  EXPECT_GE(call.requests.size(), 30u);
  run(50);
  ASSERT_EQ(call.errors.size(), 1u);
  EXPECT_EQ(call.errors[0].first, lost + 5000);
  EXPECT_EQ(call.errors[0].second, (StreamErrorRecord{kPrsUid, kPrsWord, 117, 1, 13}));
  EXPECT_EQ(call.app.texts.size(), 19u);
  EXPECT_EQ(call.app.texts.back(), "m20");
  // The stream's state went with the report.
  EXPECT_EQ(peers.findReceiveSide(kPrsUid)->streamCount(), 0u);
}

TEST_F(PeerReceiveSide, AnIdleStreamIsReportedWithNothingMissing) {
  sendFresh(1);
  sendFresh(2);
  const uint64_t last = xpal_tick_now();
  run(5000);
  EXPECT_TRUE(call.errors.empty());
  run(50);
  ASSERT_EQ(call.errors.size(), 1u);
  EXPECT_EQ(call.errors[0].first, last + 5050);
  EXPECT_EQ(call.errors[0].second, (StreamErrorRecord{kPrsUid, kPrsWord, 117, 0, 0}));
}

TEST_F(PeerReceiveSide, EmptyFreshPacketEndsTheStreamAndStateMessagesReachTheCache) {
  sendFresh(1);
  Peer* peer = peers.findReceiveSide(kPrsUid);
  ASSERT_NE(peer, nullptr);
  VosDataStreamState state;
  state.uid = kPrsUid;
  state.streamWord = kPrsWord;
  state.reportValue = 4;
  EXPECT_TRUE(peers.applyDataStreamState(state));
  EXPECT_EQ(peer->cacheForTest(kPrsWord)->scheduledCount(), 3u);  // 2, 3, 4
  DataStreamPacket end = packet(5);
  end.payload.clear();
  handler->deliver(end);
  EXPECT_EQ(peer->streamCount(), 0u);
  EXPECT_EQ(call.app.texts, texts(1, 1));  // the empty one is not delivered
}

TEST_F(PeerReceiveSide, StatisticsComeOutFiveSecondsLateWithThePeersDelay) {
  for (int i = 0; i < 150; ++i) {
    sendFresh(static_cast<uint32_t>(i + 1));
    run(50);
  }
  EXPECT_FALSE(call.stats.empty());
  for (const ReceiveQualityStats& s : call.stats) {
    EXPECT_EQ(s.loss, 0);
    EXPECT_EQ(s.delay, 40);  // round trip unknown: the peer's own delay value
  }
}

TEST_F(PeerReceiveSide, NakIntervalHoldsForLargeDelays) {
  const struct {
    uint16_t delay;
    uint16_t interval;
  } cases[] = {{0, 100}, {33, 100}, {34, 102}, {21846, 65535}, {65535, 65535}};
  for (const auto& c : cases) EXPECT_EQ(Peer::nakInterval(c.delay), c.interval) << c.delay;
}

TEST_F(PeerReceiveSide, StateTrackersReachThePortMapped) {
  Peer* peer = peers.receiveSide(kPrsUid);
  ASSERT_NE(peer, nullptr);
  peer->states().setAudioState(1);
  peer->states().setAudioState(3);
  ASSERT_EQ(call.audioStates.size(), 2u);
  EXPECT_EQ(call.audioStates[0], std::make_tuple(kPrsUid, 0u, 2u, false));
  EXPECT_EQ(call.audioStates[1], std::make_tuple(kPrsUid, 2u, 1u, true));
}

TEST_F(PeerReceiveSide, RemovingTheUserDropsItsReceiveSide) {
  sendFresh(1);
  ASSERT_NE(peers.findReceiveSide(kPrsUid), nullptr);
  peers.removePeer(kPrsUid);
  EXPECT_EQ(peers.findReceiveSide(kPrsUid), nullptr);
  run(100);  // no timer touches what is gone
}

// The user's receive states, as the call records them, drive the trackers:
// only a change is reported, and an unknown user changes nothing.
TEST_F(PeerReceiveSide, RecordedReceiveStatesDriveTheTrackers) {
  EXPECT_TRUE(peers.setReceiveStates(kPrsUid, 1, 0));
  EXPECT_TRUE(peers.setReceiveStates(kPrsUid, 1, 0));
  EXPECT_TRUE(peers.setReceiveStates(kPrsUid, 3, 0));
  EXPECT_FALSE(peers.setReceiveStates(kPrsUid + 1, 3, 0));
  ASSERT_EQ(call.audioStates.size(), 2u);
  EXPECT_EQ(call.audioStates[0], std::make_tuple(kPrsUid, 0u, 2u, false));
  EXPECT_EQ(call.audioStates[1], std::make_tuple(kPrsUid, 2u, 1u, true));
  EXPECT_EQ(peers.findReceiveSide(kPrsUid + 1), nullptr);
}

// A peer alone, on a port that records what it hands up and reports.
struct PrsOrderPort : PeerReceivePort {
  void deliverStreamMessage(const DataStreamPacket& p) override { handed.push_back(p.seq); }
  void reportStreamError(const StreamErrorRecord& r) override { errors.push_back(r); }
  void sendDataStreamRexferReq(uint32_t, uint16_t, const std::vector<uint32_t>&) override {}
  std::vector<uint32_t> handed;
  std::vector<StreamErrorRecord> errors;
};

class PeerStreamOrder : public ::testing::Test {
 protected:
  static constexpr uint16_t kOrdered = 0x4000;
  static constexpr uint64_t kT0 = 100000;

  // Offers a fresh packet; one the cache did not take is handed up by its
  // caller, as the data stream handler does.
  int offer(uint32_t seq, uint64_t at, bool empty = false) {
    DataStreamPacket p;
    p.uid = 42;
    p.seq = seq;
    p.streamWord = kOrdered;
    p.receiveTs = at;
    if (!empty) p.payload = "x";
    const int taken = peer.onDataStreamPacket(p);
    if (taken == 0) port.handed.push_back(seq);
    return taken;
  }

  PrsOrderPort port;
  Peer peer{port, 42, false};
};

TEST_F(PeerStreamOrder, AfterAGiveUpNothingAtOrBelowTheLastHandedUpComesUp) {
  EXPECT_EQ(offer(10, kT0), 0);
  EXPECT_EQ(offer(12, kT0 + 10), 1);
  peer.onNakTimer(kT0 + 5100, 20);
  ASSERT_EQ(port.errors.size(), 1u);
  EXPECT_EQ(port.errors[0], (StreamErrorRecord{42, kOrdered, 117, 1, 1}));
  EXPECT_EQ(port.handed, (std::vector<uint32_t>{10, 12}));
  EXPECT_EQ(peer.streamCount(), 0u);  // the give-up ended the stream's state
  EXPECT_EQ(offer(11, kT0 + 5200), 1);
  EXPECT_EQ(offer(9, kT0 + 5210), 1);
  EXPECT_EQ(offer(12, kT0 + 5220), 1);
  EXPECT_EQ(port.handed, (std::vector<uint32_t>{10, 12}));
  // The sequence goes on above it, in order.
  EXPECT_EQ(offer(13, kT0 + 5230), 0);
  EXPECT_EQ(offer(14, kT0 + 5240), 1);
  EXPECT_EQ(port.handed, (std::vector<uint32_t>{10, 12, 13, 14}));
}

TEST_F(PeerStreamOrder, TheFloorHoldsForTheResentPathAndAfterAFlush) {
  offer(10, kT0);
  offer(12, kT0 + 10);
  peer.onNakTimer(kT0 + 5100, 20);
  DataStreamPacket late;
  late.uid = 42;
  late.seq = 11;
  late.streamWord = kOrdered;
  late.receiveTs = kT0 + 5200;
  late.payload = "x";
  EXPECT_EQ(peer.onResentDataStreamPacket(late), 1);
  EXPECT_EQ(port.handed, (std::vector<uint32_t>{10, 12}));
  // Within one cache: an empty resent packet behind a gap flushes what is
  // held, and the sequence must not fall back below the flushed ones.
  offer(20, kT0 + 6000);
  offer(23, kT0 + 6010);
  late.seq = 25;
  late.payload.clear();
  EXPECT_EQ(peer.onResentDataStreamPacket(late), 1);
  EXPECT_EQ(port.handed, (std::vector<uint32_t>{10, 12, 20, 23}));
  EXPECT_EQ(offer(21, kT0 + 6020), 1);
  EXPECT_EQ(port.handed, (std::vector<uint32_t>{10, 12, 20, 23}));
}

TEST_F(PeerStreamOrder, AnIdleOrEndedStreamMayBeginAnew) {
  offer(10, kT0);
  offer(11, kT0 + 10);
  peer.onNakTimer(kT0 + 5011, 20);  // idle: nothing missing, no progress
  ASSERT_EQ(port.errors.size(), 1u);
  EXPECT_EQ(port.errors[0], (StreamErrorRecord{42, kOrdered, 117, 0, 0}));
  EXPECT_EQ(offer(1, kT0 + 6000), 0);
  // The sender's end of the stream clears a give-up's floor as well.
  offer(5, kT0 + 6010);
  peer.onNakTimer(kT0 + 11100, 20);
  EXPECT_EQ(peer.streamCount(), 0u);
  EXPECT_EQ(offer(99, kT0 + 11200, /*empty=*/true), 1);
  EXPECT_EQ(offer(2, kT0 + 11300), 0);
  EXPECT_EQ(port.handed, (std::vector<uint32_t>{10, 11, 1, 5, 2}));
}

}  // namespace
}  // namespace zorva::rtc
