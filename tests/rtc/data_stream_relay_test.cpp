// Two clients' data-stream transports on their own multipath sessions to a
// media edge that relays data streams, on the simulated network: a stream
// one client publishes reaches the other in order under loss, a frame the
// edge drops is given up after the ordered wait, sync streams keep their
// numbers, and unpublishing retires the receiver's stream once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "data_stream_rig.h"
#include "fakes/fake_data_stream_relay.h"
#include "fakes/service_log_capture.h"

namespace zorva::rtc {
namespace {

using zorva::testing::DataStreamRecorder;
using zorva::testing::DataStreamSessionEnd;
using zorva::testing::SimDataStreamTimer;

// Loss and reorder are fractions of the packets on each link, so 0.05 is five in a hundred. The
// seed feeds both the platform and the network, which makes a run repeatable.
struct RelayRigOptions {
  double loss = 0;
  double reorder = 0;
  uint32_t seed = 5;
};

// Clients a and b, each with its transport, connected to the relaying edge.
class DataStreamRelayRig {
 public:
  explicit DataStreamRelayRig(const RelayRigOptions& o = {})
      : platform(nyt::sim::SimPlatformOptions::HostMode(o.seed)), net(platform, o.seed), relay(platform) {
    // The platform is a plain member, so the rig holds a reference of its own besides the one that
    // make() adds for each builder.
    platform.AddRef();
    nyt::sim::LinkConfig link;
    // Microseconds for one direction of one link. A frame crosses two links, client to edge and
    // edge to client, so it needs at least 30 ms.
    link.delay = 15000;
    link.loss = o.loss;
    link.reorder = o.reorder;
    link.reorder_delay = 25000;
    nyt::sim::SimHost* ha = net.AddHost({ea});
    nyt::sim::SimHost* hb = net.AddHost({eb});
    nyt::sim::SimHost* hs = net.AddHost({es});
    // Links are set up only between a client and the edge, in both directions, so whatever reaches
    // the other client was relayed.
    for (const nyt::Endpoint& c : {ea, eb}) {
      net.SetLink(c, es, link);
      net.SetLink(es, c, link);
    }
    nyt::NytConfig config;
    config.crypto_config = nyt::testing::HsCryptoConfig(nyt::kTagAESG, nyt::kTagP256).crypto_config;
    a.builder = make(ha, &a, config);
    b.builder = make(hb, &b, config);
    server = make(hs, &relay, config);
    for (DataStreamSessionEnd* end : {&a, &b}) end->transport = nullptr;
  }
  ~DataStreamRelayRig() {
    // Tests declare the clients after the rig, so the transports are already gone when this runs.
    // Their pointers are cleared before sessions are released, so that no callback follows them.
    a.transport = nullptr;
    b.transport = nullptr;
    for (DataStreamSessionEnd* end : {&a, &b}) {
      for (nyt::Session* s : end->sessions) s->Release();
      end->sessions.clear();
    }
    relay.releaseAll();
    // Gives the simulation 100 ms to work off what the released sessions left pending, before the
    // builders go; the second run does the same after them.
    platform.RunFor(100000);
    for (nyt::SessionBuilder* builder : {a.builder, b.builder, server}) {
      if (builder != nullptr) builder->Destroy();
    }
    platform.RunFor(100000);
  }
  bool connect() {
    if (!a.builder->Connect(es, {}) || !b.builder->Connect(es, {})) return false;
    // Waits for the edge's two sessions as well as the clients' own, since the relay can forward
    // only to a session it has. The limit is 5 s of simulated time.
    return platform.RunUntil(
        [this] { return a.session() != nullptr && b.session() != nullptr && relay.sessions().size() == 2; },
        platform.now() + 5000000);
  }
  // The limit is relative here, while the platform takes an absolute time, hence the addition of
  // now().
  bool runUntil(const std::function<bool()>& done, int64_t us) { return platform.RunUntil(done, platform.now() + us); }
  uint64_t nowMs() const { return static_cast<uint64_t>(platform.now() / 1000); }
  // The returned clock captures the rig, so the rig must outlive each transport that uses it.
  DataStreamTickClock clock() {
    return [this] { return nowMs(); };
  }

  // The network and the relay are constructed from the platform, so it has to stay declared ahead
  // of them.
  nyt::sim::SimPlatform platform;
  nyt::sim::SimNet net;
  zorva::testing::FakeDataStreamRelay relay;
  nyt::Endpoint ea = nyt::Endpoint::FromName(91), eb = nyt::Endpoint::FromName(92), es = nyt::Endpoint::FromName(99);
  DataStreamSessionEnd a, b;
  nyt::SessionBuilder* server = nullptr;
  nyt::MediaStreamFactory factory;

 private:
  nyt::SessionBuilder* make(nyt::sim::SimHost* host, nyt::SessionBuilderVisitor* visitor,
                            const nyt::NytConfig& config) {
    // The interface takes unique_ptrs, but the platform is a member of the rig. Both pointers are
    // released after the call, so that leaving this function deletes neither the platform nor the
    // host.
    std::unique_ptr<nyt::Platform> p(&platform);
    std::unique_ptr<nyt::PacketTransport> transport(host);
    platform.AddRef();
    nyt::SessionBuilder* built = nyt::CreateSessionBuilder(p, transport, &factory, visitor, &config, nullptr,
                                                           nullptr, nullptr, nullptr, 0);
    p.release();
    transport.release();
    return built;
  }
};

// Both transports, attached to their ends once the sessions exist.
class DataStreamRelayClients {
 public:
  // Needs a rig whose connect() has succeeded, because it reads both sessions at once. The timer
  // factories are set before the sessions, so any timer the transports start is a simulated one.
  explicit DataStreamRelayClients(DataStreamRelayRig& rig)
      : publisher(&publisherRecorder, 501, "ann", rig.clock()), viewer(&viewerRecorder, 502, "ben", rig.clock()) {
    publisher.setTimerFactoryForTest(SimDataStreamTimer::factory(rig.platform, &timers));
    viewer.setTimerFactoryForTest(SimDataStreamTimer::factory(rig.platform, &timers));
    rig.a.transport = &publisher;
    rig.b.transport = &viewer;
    publisher.setSession(rig.a.session());
    viewer.setSession(rig.b.session());
  }

  // The recorders and the timer count come before the transports that point to them, so they are
  // still alive while the transports are destroyed. Both transports share one count.
  DataStreamRecorder publisherRecorder, viewerRecorder;
  int timers = 0;
  VosDataStreamTransport publisher;
  VosDataStreamTransport viewer;
};

DataStreamConfig relayConfig(int32_t id, bool ordered, bool sync) {
  DataStreamConfig c;
  c.hasStreamId = true;
  c.streamId = id;
  c.ordered = ordered ? 1 : 0;
  c.syncWithMedia = sync ? 1 : 0;
  c.meta = "room";
  return c;
}

DataStreamFrame relayFrame(const std::string& payload) {
  DataStreamFrame f;
  f.payload = nyt::BufferSlice(nyt::BufferBlock::CreateFrom(payload.data(), static_cast<uint32_t>(payload.size())));
  return f;
}

// Sends `count` frames on `id`, a few per step of the loop, until the
// viewer holds `expect` frames.
bool relayPump(DataStreamRelayRig& rig, DataStreamRelayClients& c, int32_t id, uint32_t count, size_t expect,
               uint32_t* counter, int64_t limitUs = 60000000) {
  // The sending happens inside the loop's condition, up to four frames each time it is evaluated.
  // A refused send returns before sent is advanced, so that frame is tried again at the next
  // evaluation instead of being skipped.
  uint32_t sent = 0;
  return rig.runUntil(
      [&] {
        for (int i = 0; i < 4 && sent < count; ++i, ++sent) {
          if (c.publisher.send(id, relayFrame("f" + std::to_string(*counter)), counter) != 0) return false;
        }
        return c.viewerRecorder.frames.size() >= expect;
      },
      limitUs);
}

TEST(VosDataStreamTransportEndToEnd, OrderedStreamThroughTheEdgeUnderLoss) {
  DataStreamRelayRig rig({0.05, 0.05, 31});
  ASSERT_TRUE(rig.connect());
  DataStreamRelayClients c(rig);
  ASSERT_EQ(0, c.publisher.publish(relayConfig(2, true, false), 1000, 10));
  uint32_t counter = 0;
  ASSERT_TRUE(relayPump(rig, c, 2, 1000, 1000, &counter)) << c.viewerRecorder.frames.size();
  ASSERT_EQ(1000u, c.viewerRecorder.frames.size());
  // The counter starts at 0, so position, sequence and payload must all agree; a lost, doubled or
  // swapped frame breaks the match at its index.
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(i, c.viewerRecorder.frames[i].sequence);
    ASSERT_EQ("f" + std::to_string(i), c.viewerRecorder.frames[i].payload);
  }
  EXPECT_EQ(501u, c.viewerRecorder.lastUid);
  EXPECT_EQ("ann", c.viewerRecorder.lastAccount);
  EXPECT_EQ(2, c.viewerRecorder.lastInfo.streamId);
  // Proves that the run did lose packets on one of the two legs; without it the test could pass on
  // a clean network.
  EXPECT_GT(rig.net.Counters(rig.ea, rig.es).lost + rig.net.Counters(rig.es, rig.eb).lost, 0u);
  EXPECT_TRUE(c.publisherRecorder.frames.empty());
}

TEST(VosDataStreamTransportEndToEnd, FrameDroppedByTheEdgeIsGivenUpAfterTheWait) {
  zorva::testing::ServiceLogCapture logs;
  DataStreamRelayRig rig;
  ASSERT_TRUE(rig.connect());
  DataStreamRelayClients c(rig);
  // The script's answer is a delay in microseconds, with -1 meaning drop. Only the frame at index
  // 40 is dropped, and the rest pass at once.
  rig.relay.setScript([](uint32_t index) { return index == 40 ? int64_t{-1} : int64_t{0}; });
  ASSERT_EQ(0, c.publisher.publish(relayConfig(0, true, false), 1000, 10));
  uint32_t counter = 0;
  const uint64_t sentAt = rig.nowMs();
  // Simulated time stands still during this loop, so sentAt holds for all 100 frames.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, c.publisher.send(0, relayFrame("x"), &counter));
  // Frames 0 to 39 arrive and are handed on; 41 to 99 then wait for the missing 40.
  ASSERT_TRUE(rig.runUntil([&] { return c.viewerRecorder.frames.size() == 40; }, 1000000));
  ASSERT_TRUE(rig.runUntil([&] { return c.viewerRecorder.frames.size() > 40; }, 3000000));
  // The frames took 30 ms through the edge; then 1000 ms of waiting, and
  // at most one 50 ms tick more.
  const uint64_t releasedAt = rig.nowMs();
  EXPECT_GE(releasedAt - sentAt, 1030u);
  EXPECT_LE(releasedAt - sentAt, 1100u);
  // The 59 waiting frames are released together, so 40 + 59 = 99 are there at once, with sequence
  // 41 right after 39.
  ASSERT_EQ(99u, c.viewerRecorder.frames.size());
  EXPECT_EQ(39u, c.viewerRecorder.frames[39].sequence);
  EXPECT_EQ(41u, c.viewerRecorder.frames[40].sequence);
  EXPECT_EQ(1, rig.relay.droppedFrames());
  EXPECT_EQ(1, logs.count("discarded 1 expired frames over 1000 ms"));
}

TEST(VosDataStreamTransportEndToEnd, UnorderedSyncStreamKeepsEverySequence) {
  DataStreamRelayRig rig({0.02, 0.0, 7});
  ASSERT_TRUE(rig.connect());
  DataStreamRelayClients c(rig);
  // The edge delays every fifth frame: they arrive out of order.
  rig.relay.setScript([](uint32_t index) { return index % 5 == 0 ? int64_t{30000} : int64_t{0}; });
  ASSERT_EQ(0, c.publisher.publish(relayConfig(7, false, true), 1000, 10));
  // Starting at 1000 shows that the numbers come from the caller's counter and are not assigned
  // again from 0 on the way.
  uint32_t counter = 1000;
  ASSERT_TRUE(relayPump(rig, c, 7, 300, 300, &counter));
  std::vector<uint32_t> seqs;
  for (const auto& f : c.viewerRecorder.frames) {
    EXPECT_TRUE(f.sync);
    EXPECT_EQ(f.sequence, f.syncSequence);
    seqs.push_back(f.syncSequence);
  }
  // Confirms that the delays really changed the order, as an unordered stream allows. After
  // sorting, the numbers must run from 1000 to 1299 with no gap.
  EXPECT_FALSE(std::is_sorted(seqs.begin(), seqs.end()));
  std::sort(seqs.begin(), seqs.end());
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(1000 + i, seqs[i]);
}

TEST(VosDataStreamTransportEndToEnd, UnpublishingDestroysTheViewersStreamOnce) {
  DataStreamRelayRig rig;
  ASSERT_TRUE(rig.connect());
  DataStreamRelayClients c(rig);
  ASSERT_EQ(0, c.publisher.publish(relayConfig(1, true, false), 1000, 10));
  ASSERT_EQ(0, c.publisher.publish(relayConfig(3, false, false), 1000, 10));
  uint32_t counter = 0;
  ASSERT_EQ(0, c.publisher.send(1, relayFrame("x"), &counter));
  ASSERT_EQ(0, c.publisher.send(3, relayFrame("x"), &counter));
  ASSERT_TRUE(rig.runUntil([&] { return c.viewer.remoteStreamCountForTest() == 2; }, 2000000));
  // One timer serves the viewer's two streams together. It stays at one when the first stream goes
  // and drops to zero with the last.
  EXPECT_EQ(1, c.timers);
  EXPECT_EQ(0, c.publisher.unpublish(1));
  ASSERT_TRUE(rig.runUntil([&] { return !c.viewerRecorder.destroyed.empty(); }, 2000000));
  // Another simulated second, so that a repeated destroy notice for the same stream would have
  // time to show up in the count.
  rig.platform.RunFor(1000000);
  EXPECT_EQ(1u, c.viewerRecorder.destroyed.size());
  EXPECT_EQ(1u, c.viewer.remoteStreamCountForTest());
  EXPECT_EQ(1, c.timers);
  EXPECT_EQ(0, c.publisher.unpublish(3));
  ASSERT_TRUE(rig.runUntil([&] { return c.viewer.remoteStreamCountForTest() == 0; }, 2000000));
  EXPECT_EQ(2u, c.viewerRecorder.destroyed.size());
  EXPECT_EQ(0, c.timers);
}

}  // namespace
}  // namespace zorva::rtc
