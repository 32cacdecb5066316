// Two local users' data channels end to end, one level below a whole
// connection: each user's data channel manager on its call's data stream
// manager, whose sink is the real data-stream transport on a multipath
// session to a media edge that relays data streams, on the simulated
// network. The edge's publish status reaches the viewer through its real
// publish status sync. The simulated network and the process's virtual
// clock move in 1 ms steps together, everything on the main queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data_channel_test_support.h"
#include "data_stream_rig.h"
#include "fakes/fake_data_stream_relay.h"
#include "rtc/data_channel/data_channel_manager.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "service/ref_counted_object.h"

namespace zorva::rtc::data_channel {
namespace {

using zorva::testing::DataChannelEventRecorder;
using zorva::testing::DataStreamSessionEnd;
using zorva::testing::SimDataStreamTimer;

struct DcRelayOptions {
  double loss = 0;     // on the edge's link to the viewer
  double reorder = 0;  // likewise
  uint32_t seed = 11;
};

// The edge's publish status of the broadcaster, as its status messages
// tell the viewer: one increment per change.
class DcStatusEdge {
 public:
  explicit DcStatusEdge(PublishStatusSync& viewer) : viewer_(viewer) {
    protocol::VosRemoteNotify173 full;
    full.version = version_;
    viewer_.onFull(full);
  }
  void publish(uint32_t uid, const std::string& account, int32_t id, const std::string& meta) {
    streams_[id] = meta;
    send(uid, account);
  }
  void unpublish(uint32_t uid, const std::string& account, int32_t id) {
    streams_.erase(id);
    send(uid, account);
  }
  void offline(uint32_t uid, const std::string& account) {
    streams_.clear();
    protocol::VosRemoteNotify174 inc;
    inc.version = ++version_;
    protocol::PublishStatusOffline gone;
    gone.uid = uid;
    gone.account = account;
    inc.offline = {gone};
    viewer_.onIncremental(inc);
  }

 private:
  void send(uint32_t uid, const std::string& account) {
    protocol::PublishStatusEntry entry;
    entry.uid = uid;
    entry.account = account;
    for (const auto& [id, meta] : streams_) {
      entry.word3 |= 1u << (8 + id);
      entry.attributes.push_back({static_cast<uint8_t>(id), meta});
    }
    protocol::VosRemoteNotify174 inc;
    inc.version = ++version_;
    inc.updated = {entry};
    viewer_.onIncremental(inc);
  }

  PublishStatusSync& viewer_;
  uint32_t version_ = 1;
  std::map<int32_t, std::string> streams_;
};

// The media-server controller's part: a local stream goes to the edge
// client's data-stream transport (and the edge learns of it).
class DcTransportSink : public IDataStreamSink {
 public:
  int publish(const DataStreamConfig& config) override {
    const int rc = transport->publish(config, kDataStreamDefaultOrderedWaitMs, kDataStreamDefaultRetryTimes);
    if (rc == 0 && onPublished) onPublished(config);
    return rc;
  }
  int unpublish(int32_t streamId) override {
    const int rc = transport->unpublish(streamId);
    if (onUnpublished) onUnpublished(streamId);
    return rc;
  }
  int send(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequence) override {
    return transport->send(streamId, frame, sequence);
  }
  VosDataStreamTransport* transport = nullptr;
  std::function<void(const DataStreamConfig&)> onPublished;
  std::function<void(int32_t)> onUnpublished;
};

// One user: its call's data stream manager, edge transport and publish
// status, and its local user.
struct DcUser {
  DcUser(uint32_t uidIn, std::string accountIn, DataStreamTickClock clock, nyt::sim::SimPlatform& platform,
         int* timers)
      : uid(uidIn),
        account(std::move(accountIn)),
        status("[c]"),
        streams(sink, [](const std::string&) { return 0u; }, [](uint32_t) { return std::string(); }, nullptr,
                &status),
        transport(&streams, uid, account, std::move(clock)) {
    transport.setTimerFactoryForTest(SimDataStreamTimer::factory(platform, timers));
    sink.transport = &transport;
    status.addPublishObserver(&streams);
    user = std::make_unique<LocalUserImpl>(LocalUserCreationConfig{});
    user->setStreamManager(&streams);
  }
  ~DcUser() {
    user->setStreamManager(nullptr);
    user.reset();
  }

  uint32_t uid;
  std::string account;
  DcTransportSink sink;
  PublishStatusSync status;
  DataStreamManager streams;
  VosDataStreamTransport transport;
  std::unique_ptr<LocalUserImpl> user;
};

// The network, the edge and both users; made and used on the main queue.
class DcWorld {
 public:
  explicit DcWorld(const DcRelayOptions& o)
      : platform(nyt::sim::SimPlatformOptions::HostMode(o.seed)), net(platform, o.seed), relay(platform) {
    platform.AddRef();
    nyt::sim::LinkConfig clean;
    clean.delay = 15000;
    nyt::sim::LinkConfig lossy = clean;
    lossy.loss = o.loss;
    lossy.reorder = o.reorder;
    lossy.reorder_delay = 25000;
    nyt::sim::SimHost* ha = net.AddHost({ea});
    nyt::sim::SimHost* hb = net.AddHost({eb});
    nyt::sim::SimHost* hs = net.AddHost({es});
    net.SetLink(ea, es, clean);
    net.SetLink(es, ea, clean);
    net.SetLink(eb, es, clean);
    net.SetLink(es, eb, lossy);
    config.crypto_config = nyt::testing::HsCryptoConfig(nyt::kTagAESG, nyt::kTagP256).crypto_config;
    a.builder = make(ha, &a);
    b.builder = make(hb, &b);
    server = make(hs, &relay);
    const DataStreamTickClock clock = [this] { return static_cast<uint64_t>(platform.now() / 1000); };
    alice = std::make_unique<DcUser>(501, "alice", clock, platform, &timers);
    bob = std::make_unique<DcUser>(502, "bob", clock, platform, &timers);
    edgeStatus = std::make_unique<DcStatusEdge>(bob->status);
    alice->sink.onPublished = [this](const DataStreamConfig& c) {
      edgeStatus->publish(alice->uid, alice->account, c.streamId, c.meta);
    };
    alice->sink.onUnpublished = [this](int32_t id) { edgeStatus->unpublish(alice->uid, alice->account, id); };
  }
  ~DcWorld() {
    alice->sink.onPublished = nullptr;
    alice->sink.onUnpublished = nullptr;
    a.transport = nullptr;
    b.transport = nullptr;
    alice->transport.setSession(nullptr);
    bob->transport.setSession(nullptr);
    alice.reset();
    bob.reset();
    for (DataStreamSessionEnd* end : {&a, &b}) {
      for (nyt::Session* s : end->sessions) s->Release();
      end->sessions.clear();
    }
    relay.releaseAll();
    platform.RunFor(100000);
    for (nyt::SessionBuilder* builder : {a.builder, b.builder, server}) {
      if (builder != nullptr) builder->Destroy();
    }
    platform.RunFor(100000);
  }

  // Both users' sessions to the edge; the transports take them.
  bool connect(DataStreamSessionEnd& end, DcUser& user) {
    const size_t before = end.sessions.size();
    if (!end.builder->Connect(es, {})) return false;
    if (!platform.RunUntil([&] { return end.sessions.size() > before; }, platform.now() + 5000000)) return false;
    end.transport = &user.transport;
    user.transport.setSession(end.sessions.back());
    return true;
  }
  // The user's session goes, as when its client leaves the edge.
  void disconnect(DataStreamSessionEnd& end, DcUser& user) {
    user.transport.setSession(nullptr);
    end.transport = nullptr;
    for (nyt::Session* s : end.sessions) s->Release();
    end.sessions.clear();
  }

  nyt::sim::SimPlatform platform;
  nyt::sim::SimNet net;
  zorva::testing::FakeDataStreamRelay relay;
  nyt::Endpoint ea = nyt::Endpoint::FromName(81), eb = nyt::Endpoint::FromName(82), es = nyt::Endpoint::FromName(89);
  DataStreamSessionEnd a, b;
  nyt::SessionBuilder* server = nullptr;
  nyt::MediaStreamFactory factory;
  nyt::NytConfig config;
  int timers = 0;
  std::unique_ptr<DcUser> alice, bob;
  std::unique_ptr<DcStatusEdge> edgeStatus;

 private:
  nyt::SessionBuilder* make(nyt::sim::SimHost* host, nyt::SessionBuilderVisitor* visitor) {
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

class DataChannelRelayEndToEnd : public zorva::testing::DataChannelClockFixture {
 protected:
  void start(const DcRelayOptions& o = {}) {
    onMain([&] {
      world_ = std::make_unique<DcWorld>(o);
      ASSERT_TRUE(world_->connect(world_->a, *world_->alice));
      ASSERT_TRUE(world_->connect(world_->b, *world_->bob));
      ASSERT_TRUE(world_->platform.RunUntil([&] { return world_->relay.sessions().size() == 2; },
                                            world_->platform.now() + 5000000));
      world_->bob->user->registerDataChannelObserverBody(&bobSees_);
    });
  }
  void TearDown() override {
    onMain([&] {
      if (world_) world_->bob->user->unregisterDataChannelObserverBody(nullptr);
      channels_.clear();
      world_.reset();
    });
    DataChannelClockFixture::TearDown();
  }
  // Moves the network and the virtual clock 1 ms at a time until `done`
  // holds (checked before each step) or `limitMs` passed.
  bool runUntil(const std::function<bool()>& done, int limitMs) {
    for (int i = 0; i < limitMs; ++i) {
      if (done()) return true;
      base::callOnQueue(xpal_mpq_main(), 0, "sim", [&](uint64_t, void*) { world_->platform.RunFor(1000); });
      xpal_vclock_advance(1);
    }
    return done();
  }
  void runFor(int ms) {
    runUntil([] { return false; }, ms);
  }
  ILocalDataChannel* makeChannel(int32_t id, bool sync, int32_t threshold, const std::string& meta) {
    DataChannelConfig config;
    config.channelId = id;
    // Ordered streams hand their frames over in order as they come, sync or
    // not; only unordered sync streams go through the message buffer.
    config.ordered = !sync;
    config.syncWithAudio = sync;
    config.compressionLength = threshold;
    zorva_refptr<ILocalDataChannel> ch(newLocalDataChannel(config));
    base::XpalAres ares;
    EXPECT_EQ(0, ch->setMetaData(meta.data(), meta.size(), ares.id()));
    xpal_vclock_run_until_idle();
    channels_.push_back(ch);
    return ch.get();
  }
  int alicePublishes(ILocalDataChannel* ch) {
    int rc = -100;
    onMain([&] { rc = world_->alice->user->publishDataChannelBody(ch); });
    return rc;
  }
  // One message of `length` random bytes numbered `index`: what does not
  // compress is carried at its full size.
  static std::string message(uint32_t index, size_t length) {
    std::string out = std::to_string(index) + ":";
    std::mt19937 gen(index);
    while (out.size() < length) out.push_back(static_cast<char>(gen() & 0xFF));
    out.resize(std::max<size_t>(length, 1));
    return out;
  }
  size_t messagesOn(int32_t channelId) const {
    return static_cast<size_t>(std::count_if(bobSees_.messages.begin(), bobSees_.messages.end(),
                                             [&](const auto& m) { return m.channelId == channelId; }));
  }

  std::unique_ptr<DcWorld> world_;
  DataChannelEventRecorder bobSees_;
  std::vector<zorva_refptr<ILocalDataChannel>> channels_;
};

TEST_F(DataChannelRelayEndToEnd, MessagesArriveOnceInOrderAndByteExact) {
  start();
  ILocalDataChannel* ordered = makeChannel(0, false, 256, "chat");
  ILocalDataChannel* synced = makeChannel(5, true, 64, "captions");
  ASSERT_EQ(0, alicePublishes(ordered));
  ASSERT_EQ(0, alicePublishes(synced));
  // One increment per publish from the edge.
  const std::vector<std::string> announced = {"updated +alice[0:chat] -", "updated +alice[5:captions] -"};
  ASSERT_TRUE(runUntil([&] { return bobSees_.updates.size() >= 2; }, 2000));
  EXPECT_TRUE(std::equal(announced.begin(), announced.end(), bobSees_.updates.end() - 2));

  onMain([&] {
    EXPECT_EQ(0, world_->bob->user->subscribeDataChannelBody("alice", 0));
    EXPECT_EQ(0, world_->bob->user->subscribeDataChannelBody("alice", 5));
  });
  // The edge opens a stream towards bob with its first frame.
  ASSERT_EQ(0, synced->sendDataPacket("first", 5));

  // 500 messages of 1 to 4000 random bytes on the ordered channel, sent
  // from the test's thread, one every 2 ms; each send's own result is
  // checked. Those longer than one transport stream frame (from about 2000
  // bytes on) travel in pieces and arrive whole like the rest.
  std::mt19937 gen(77);
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 500; ++i) sent.push_back(message(i, 1 + gen() % 4000));
  std::vector<std::unique_ptr<base::XpalAres>> results;
  std::vector<std::string> accepted;
  size_t settled = 0;
  // Collects the results that came back, in order.
  auto collect = [&] {
    for (; settled < results.size(); ++settled) {
      int64_t out = -100;
      if (xpal_ares_wait(results[settled]->id(), 0, &out) != 0) return;
      const std::string& m = sent[settled];
      EXPECT_EQ(0, out) << "send " << settled << " of " << m.size();
      if (out == 0) accepted.push_back(m);
    }
  };
  size_t next = 0;
  int tick = 0;
  EXPECT_TRUE(runUntil(
      [&] {
        if (tick++ % 2 == 0 && next < sent.size()) {
          results.push_back(std::make_unique<base::XpalAres>());
          EXPECT_EQ(0, ordered->sendDataPacket(sent[next].data(), sent[next].size(), 0, results.back()->id()));
          ++next;
        }
        collect();
        return settled == sent.size() && messagesOn(0) >= accepted.size();
      },
      20000))
      << messagesOn(0) << " of " << accepted.size() << " forwarded " << world_->relay.forwardedFrames() << " sent "
      << next;
  runFor(500);
  EXPECT_EQ(sent.size(), accepted.size());
  ASSERT_EQ(2u, bobSees_.added.size());
  EXPECT_EQ(1u, messagesOn(5));
  std::vector<std::string> got;
  for (const auto& m : bobSees_.messages) {
    if (m.channelId != 0) continue;
    EXPECT_EQ("alice", m.userId);
    EXPECT_EQ("chat", m.meta);
    got.push_back(m.payload);
  }
  ASSERT_EQ(accepted.size(), got.size());
  for (size_t i = 0; i < accepted.size(); ++i) ASSERT_EQ(accepted[i], got[i]) << i;
}

TEST_F(DataChannelRelayEndToEnd, SyncMessagesWaitForTheirRenderTimeInCaptureOrder) {
  start();
  ILocalDataChannel* synced = makeChannel(5, true, 64, "captions");
  ASSERT_EQ(0, alicePublishes(synced));
  RemoteDataChannelImpl* remote = nullptr;
  onMain([&] {
    ASSERT_EQ(0, world_->bob->user->subscribeDataChannelBody("alice", 5));
    remote = world_->bob->user->dataChannelManager().subscribedChannel("alice", 5);
  });
  ASSERT_NE(nullptr, remote);
  // Steered as the media synchronisation would, once the stream is there.
  bobSees_.onAdded = [&](IRemoteDataChannel*) { remote->setMinimumPlayout(150); };
  std::vector<int64_t> renderAt;
  bobSees_.onMessage = [&](const DataChannelEventRecorder::Message&) {
    renderAt.push_back(remote->lastDeliveredTime());
  };
  // Captured 40 ms before they are handed over, every 20 ms.
  for (uint32_t i = 0; i < 40; ++i) {
    const std::string text = "caption " + std::to_string(i) + std::string(i % 4 == 0 ? 100 : 0, '.');
    ASSERT_EQ(0, synced->sendDataPacket(text.data(), text.size(), xpal_tick_now() - 40));
    runFor(20);
  }
  ASSERT_TRUE(runUntil([&] { return bobSees_.messages.size() == 40; }, 3000)) << bobSees_.messages.size();
  ASSERT_EQ(1u, bobSees_.added.size());
  for (size_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0u, bobSees_.messages[i].payload.rfind("caption " + std::to_string(i), 0));
    EXPECT_GE(static_cast<int64_t>(bobSees_.messages[i].atMs), renderAt[i]);
  }
  // Held at least the minimum playout delay past its capture (15 ms + 15
  // ms through the edge, 40 ms captured before sending).
  DataSyncInfo info{};
  onMain([&] { info = remote->syncInfo(); });
  EXPECT_TRUE(info.valid);
  EXPECT_GE(info.delayMs, 150);
}

TEST_F(DataChannelRelayEndToEnd, UnpublishLeaveAndRejoinKeepBobsChannels) {
  start();
  ILocalDataChannel* ordered = makeChannel(0, false, 256, "chat");
  ILocalDataChannel* synced = makeChannel(5, true, 64, "captions");
  ASSERT_EQ(0, alicePublishes(ordered));
  ASSERT_EQ(0, alicePublishes(synced));
  onMain([&] {
    ASSERT_EQ(0, world_->bob->user->subscribeDataChannelBody("alice", 0));
    ASSERT_EQ(0, world_->bob->user->subscribeDataChannelBody("alice", 5));
  });
  ASSERT_EQ(0, ordered->sendDataPacket("a", 1));
  ASSERT_EQ(0, synced->sendDataPacket("b", 1));
  ASSERT_TRUE(runUntil([&] { return bobSees_.added.size() == 2; }, 3000));
  IRemoteDataChannel* bob0 = nullptr;
  IRemoteDataChannel* bob5 = nullptr;
  for (IRemoteDataChannel* ch : bobSees_.added) (ch->channelId() == 0 ? bob0 : bob5) = ch;
  ASSERT_TRUE(bob0 != nullptr && bob5 != nullptr);

  onMain([&] { EXPECT_EQ(0, world_->alice->user->unpublishDataChannelBody(ordered)); });
  ASSERT_TRUE(runUntil([&] { return bobSees_.removed.size() == 1; }, 3000));
  EXPECT_EQ(bob0, bobSees_.removed[0]);
  EXPECT_EQ("updated + -alice[0:chat]", bobSees_.updates.back());

  // Alice leaves: her client leaves the edge and the edge reports her gone.
  onMain([&] {
    world_->alice->user->onLeaveChannel();
    world_->disconnect(world_->a, *world_->alice);
    world_->edgeStatus->offline(world_->alice->uid, "alice");
  });
  ASSERT_TRUE(runUntil([&] { return bobSees_.removed.size() == 2; }, 5000));
  EXPECT_EQ(bob5, bobSees_.removed[1]);
  EXPECT_EQ("updated + -alice[5:captions]", bobSees_.updates.back());
  EXPECT_EQ(2u, world_->bob->user->dataChannelManager().subscribedCount()) << "bob's subscriptions stay";

  // She rejoins and publishes again: the same channel objects come back.
  bool rejoined = false;
  onMain([&] { rejoined = world_->connect(world_->a, *world_->alice); });
  ASSERT_TRUE(rejoined);
  ASSERT_EQ(0, alicePublishes(ordered));
  ASSERT_EQ(0, alicePublishes(synced));
  const size_t before = bobSees_.messages.size();
  const std::string text(1000, 'r');
  ASSERT_EQ(0, ordered->sendDataPacket(text.data(), text.size()));
  ASSERT_EQ(0, synced->sendDataPacket("again", 5));
  ASSERT_TRUE(runUntil([&] { return bobSees_.added.size() == 4 && bobSees_.messages.size() == before + 2; }, 5000))
      << bobSees_.added.size();
  EXPECT_TRUE((bobSees_.added[2] == bob0 && bobSees_.added[3] == bob5) ||
              (bobSees_.added[2] == bob5 && bobSees_.added[3] == bob0));
  EXPECT_EQ(2u, messagesOn(0));
  EXPECT_EQ(text, bobSees_.messages[before].payload.size() == text.size() ? bobSees_.messages[before].payload
                                                                          : bobSees_.messages[before + 1].payload);
}

TEST_F(DataChannelRelayEndToEnd, OrderedChannelDeliversEverythingUnderLossAndReordering) {
  start({0.05, 0.05, 23});
  ILocalDataChannel* ordered = makeChannel(0, false, 256, "chat");
  ASSERT_EQ(0, alicePublishes(ordered));
  onMain([&] { ASSERT_EQ(0, world_->bob->user->subscribeDataChannelBody("alice", 0)); });
  std::mt19937 gen(5);
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 300; ++i) sent.push_back(message(i, 1 + gen() % 2000));
  size_t next = 0;
  ASSERT_TRUE(runUntil(
      [&] {
        if (next < sent.size()) {
          EXPECT_EQ(0, ordered->sendDataPacket(sent[next].data(), sent[next].size()));
          ++next;
        }
        return bobSees_.messages.size() >= sent.size();
      },
      30000))
      << bobSees_.messages.size();
  ASSERT_EQ(sent.size(), bobSees_.messages.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], bobSees_.messages[i].payload) << i;
  EXPECT_EQ(1u, bobSees_.added.size());
  EXPECT_GT(world_->net.Counters(world_->es, world_->eb).lost, 0u);
}

// Messages far longer than one transport stream frame, up to what a
// channel carries: random bytes up to the data-stream packet's length word
// (16383 bytes with the 8-byte header) on a channel that sends them as they
// are, and text of the largest accepted length (64 KiB) that compression
// brings under it; all through 5 % loss and reordering towards bob. Each
// arrives once, whole and in order; a random message one byte longer than
// the limit is refused with -1 at once and only it is missing.
TEST_F(DataChannelRelayEndToEnd, LongMessagesUpToTheLimitArriveWholeInOrderUnderLoss) {
  start({0.05, 0.05, 37});
  ILocalDataChannel* plain = makeChannel(0, false, 0, "files");
  ILocalDataChannel* packed = makeChannel(1, false, 256, "documents");
  ASSERT_EQ(0, alicePublishes(plain));
  ASSERT_EQ(0, alicePublishes(packed));
  onMain([&] {
    ASSERT_EQ(0, world_->bob->user->subscribeDataChannelBody("alice", 0));
    ASSERT_EQ(0, world_->bob->user->subscribeDataChannelBody("alice", 1));
  });
  constexpr size_t kLongestPlain = kDataStreamMaxPacketBytes - 8;
  std::string text;
  while (text.size() < ILocalDataChannel::kMaxPayloadBytes) text += "lorem ipsum " + std::to_string(text.size()) + " ";
  text.resize(ILocalDataChannel::kMaxPayloadBytes);
  struct Send {
    ILocalDataChannel* channel;
    std::string payload;
    int expected;
  };
  std::vector<Send> sends;
  std::mt19937 gen(41);
  for (uint32_t i = 0; i < 40; ++i) {
    const size_t length = i % 8 == 0 ? kLongestPlain : i % 2 == 0 ? 2000 + gen() % 14000 : 1 + gen() % 300;
    sends.push_back({plain, message(i, length), 0});
    if (i == 20) sends.push_back({plain, message(1000, kLongestPlain + 1), -1});
    if (i % 10 == 5) {
      sends.push_back({packed, std::to_string(i) + text.substr(0, text.size() - std::to_string(i).size()), 0});
      sends.push_back({packed, message(2000 + i, 12000), 0});
    }
  }
  std::vector<std::unique_ptr<base::XpalAres>> results;
  size_t next = 0;
  size_t settled = 0;
  size_t expected = 0;
  for (const Send& s : sends) expected += s.expected == 0 ? 1 : 0;
  EXPECT_TRUE(runUntil(
      [&] {
        for (; settled < results.size(); ++settled) {
          int64_t out = -100;
          if (xpal_ares_wait(results[settled]->id(), 0, &out) != 0) break;
          EXPECT_EQ(sends[settled].expected, out) << "send " << settled << " of " << sends[settled].payload.size();
        }
        if (next < sends.size()) {
          const Send& s = sends[next];
          results.push_back(std::make_unique<base::XpalAres>());
          EXPECT_EQ(0, s.channel->sendDataPacket(s.payload.data(), s.payload.size(), 0, results.back()->id()));
          ++next;
        }
        return settled == sends.size() && bobSees_.messages.size() >= expected;
      },
      30000))
      << bobSees_.messages.size() << " of " << expected;
  runFor(500);
  for (int32_t id : {0, 1}) {
    SCOPED_TRACE(id);
    std::vector<const std::string*> want;
    for (const Send& s : sends) {
      if (s.expected == 0 && s.channel == (id == 0 ? plain : packed)) want.push_back(&s.payload);
    }
    std::vector<const std::string*> got;
    for (const auto& m : bobSees_.messages) {
      if (m.channelId == id) got.push_back(&m.payload);
    }
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(*want[i] == *got[i]) << i << ": " << got[i]->size();
  }
  EXPECT_GT(world_->net.Counters(world_->es, world_->eb).lost, 0u);
}

// Messages sent back to back in one turn of the main queue share packets:
// the first leaves at once, before any time passes, the rest when the turn
// ends, several to a packet, and the last piece of a long one with what
// follows it. Through loss and reordering towards bob each arrives once,
// whole and in order, and a message sent alone in a later turn still leaves
// at once.
TEST_F(DataChannelRelayEndToEnd, MessagesSentInOneTurnSharePacketsAndArriveInOrder) {
  start({0.05, 0.05, 29});
  ILocalDataChannel* ordered = makeChannel(0, false, 0, "burst");
  ASSERT_EQ(0, alicePublishes(ordered));
  onMain([&] { ASSERT_EQ(0, world_->bob->user->subscribeDataChannelBody("alice", 0)); });
  auto* channel = dynamic_cast<LocalDataChannelImpl*>(ordered);
  ASSERT_NE(nullptr, channel);
  auto upPackets = [&] { return world_->net.Counters(world_->ea, world_->es).offered; };
  // Sends on the main queue; the packets that left during the sends.
  auto sendTurn = [&](const std::vector<std::string>& messages) {
    uint64_t left = 0;
    onMain([&] {
      const uint64_t before = upPackets();
      for (const std::string& m : messages) {
        EXPECT_EQ(0, channel->sendOnMain(reinterpret_cast<const uint8_t*>(m.data()), m.size(), 0));
      }
      left = upPackets() - before;
    });
    return left;
  };
  std::vector<std::string> sent;
  sent.push_back(message(0, 120));
  EXPECT_EQ(1u, sendTurn({sent.back()}));
  ASSERT_TRUE(runUntil([&] { return bobSees_.messages.size() == 1; }, 2000));

  std::mt19937 gen(3);
  const uint64_t before = upPackets();
  constexpr size_t kBursts = 20;
  constexpr size_t kPerBurst = 25;
  for (size_t burst = 0; burst < kBursts; ++burst) {
    std::vector<std::string> messages;
    // Every fifth longer than one packet: cut into pieces that share
    // packets with their neighbours.
    for (size_t i = 0; i < kPerBurst; ++i) {
      const size_t length = i % 5 == 4 ? 1500 + gen() % 3000 : 1 + gen() % 300;
      messages.push_back(message(static_cast<uint32_t>(sent.size() + i), length));
    }
    // Only the first may leave within the turn (none while the pacer holds
    // the path).
    EXPECT_GE(1u, sendTurn(messages));
    sent.insert(sent.end(), messages.begin(), messages.end());
    runFor(5);
  }
  const uint64_t packets = upPackets() - before;
  // One packet a message would take more than there are short messages.
  EXPECT_LT(packets, kBursts * kPerBurst * 4 / 5) << packets << " packets";
  ASSERT_TRUE(runUntil([&] { return bobSees_.messages.size() >= sent.size(); }, 10000)) << bobSees_.messages.size();
  EXPECT_EQ(1u, sendTurn({message(9999, 40)}));
  sent.push_back(message(9999, 40));
  ASSERT_TRUE(runUntil([&] { return bobSees_.messages.size() >= sent.size(); }, 2000)) << bobSees_.messages.size();
  runFor(200);
  ASSERT_EQ(sent.size(), bobSees_.messages.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], bobSees_.messages[i].payload) << i;
  EXPECT_GT(world_->net.Counters(world_->es, world_->eb).lost, 0u);
}

TEST_F(DataChannelRelayEndToEnd, MetaTooLargeForTheStreamIsRefusedAtPublish) {
  start();
  ILocalDataChannel* big = makeChannel(2, false, 0, std::string(65536, 'm'));
  EXPECT_EQ(-1, alicePublishes(big));
  ILocalDataChannel* fine = makeChannel(2, false, 0, "m");
  EXPECT_EQ(0, alicePublishes(fine));
}

}  // namespace
}  // namespace zorva::rtc::data_channel
