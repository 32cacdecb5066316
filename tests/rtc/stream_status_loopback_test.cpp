// Two clients' control channels with their real stream-status syncs and
// data stream managers, joined through an in-process media edge.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/fake_publish_status_edge.h"
#include "fakes/vos_control_doubles.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/data_channel/data_stream_manager.h"
#include "rtc/signaling/rexfer_stats.h"
#include "rtc/signaling/vos_control_channel.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::loopback_tests {
namespace {

using data_channel::DataStreamManager;
using data_channel::IDataStreamManagerObserver;
using data_channel::LocalDataStream;
using data_channel::UserDataStreams;

// Gives each client its own uid; add sets it before the channel is built on this call.
class LoopCall : public testing::ControlCallDouble {
 public:
  uint32_t localUid() const override { return uid; }
  uint32_t uid = 0;
};

// A remote data channel and the data channel manager, as recorders.
class LoopSubscriber : public IRemoteDataStreamObserver, public IDataStreamManagerObserver {
 public:
  // Events are kept as text, so a test can compare the order of creation, frames and destruction
  // in a single check.
  void onRemoteDataStreamCreated(uint64_t, uint32_t uid, const std::string& account,
                                 const DataStreamInfo& info) override {
    events.push_back("created " + std::to_string(uid) + " " + account + " " +
                     std::to_string(info.streamId) + " " + info.meta);
  }
  void onRemoteDataStreamDestroyed(uint64_t) override { events.push_back("destroyed"); }
  void onRemoteDataStreamFrame(uint64_t, const DataStreamFrame& frame) override {
    events.push_back("frame " + std::to_string(frame.sequence));
  }
  void onRemoteDataStreamSyncFrame(uint64_t, uint32_t, const DataStreamFrame&) override {}
  // Flattens each user's streams into one line per stream, with + for added and - for removed,
  // such as "+alice 3 chat".
  void onDataStreamsChanged(const std::vector<UserDataStreams>& added,
                            const std::vector<UserDataStreams>& removed) override {
    for (const auto& u : added) {
      for (const auto& [id, meta] : u.streams) {
        changes.push_back("+" + u.userAccount + " " + std::to_string(id) + " " + meta);
      }
    }
    for (const auto& u : removed) {
      for (const auto& [id, meta] : u.streams) {
        changes.push_back("-" + u.userAccount + " " + std::to_string(id) + " " + meta);
      }
    }
  }
  std::vector<std::string> events;
  std::vector<std::string> changes;
};

// One side of the loopback. The manager and the channel are built on the other members by pointer
// or reference, so they are created last in add and released first in TearDown.
struct LoopClient {
  LoopCall call;
  testing::ControlClientDouble client;
  testing::ControlSessionDouble session;
  testing::ControlStreamDouble incoming{9};
  SubscriptionManager subscriptions{50};
  std::unique_ptr<RexferStats> stats;
  std::unique_ptr<VosControlChannel> channel;
  std::unique_ptr<DataStreamManager> manager;
  LoopSubscriber app;
  size_t index = 0;
};

// Joins two clients through one edge. Control frames written by a client's channel go to
// edge_.onClientFrame, and the edge answers through the client's incoming stream; data frames
// leave by edge_.sink and arrive at the manager as stream observer. Status changes are checked
// only after edge_.pump has run.
class StreamStatusLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock is switched on before the main queue is taken, and TearDown undoes the two
    // in reverse.
    xpal_vclock_enable(50000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    add(a_, 1, "alice");
    add(b_, 2, "bob");
    // Both clients are wired up before either logs in, so what the login sets off finds its
    // receivers in place.
    edge_.login(a_.index);
    edge_.login(b_.index);
    edge_.pump();
  }
  void TearDown() override {
    for (LoopClient* c : {&a_, &b_}) {
      // The channel was given a reference to stats, so it has to be gone before stats is
      // destroyed. The stats object is released on the main queue, where it was made.
      c->manager.reset();
      c->channel.reset();
      base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { c->stats.reset(); });
    }
    // Work still queued runs here, while the main queue is held.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  void add(LoopClient& c, uint32_t uid, const std::string& account) {
    // Uid, settings and account table are filled in first, so the channel's constructor already
    // sees them.
    c.call.uid = uid;
    c.call.bools["rtc.vos_nyt_use_old_sync"] = false;
    c.call.accountUids = {{"alice", 1}, {"bob", 2}};
    // The lambda captures by reference and c.stats is dereferenced further down, so this relies on
    // callOnQueue returning only after the lambda has run.
    base::callOnQueue(xpal_mpq_main(), 0, "test",
                      [&](uint64_t, void*) { c.stats = std::make_unique<RexferStats>(2); });
    // The edge's frames for this client enter through the incoming stream, the same one handed to
    // the channel at the end of add.
    c.index = edge_.addClient(uid, account, [&c](const std::string& f) { c.incoming.deliver(f); },
                              nullptr);
    c.manager = std::make_unique<DataStreamManager>(
        edge_.sink(c.index), [&c](const std::string& a) { return c.call.uidForAccount(a); },
        [](uint32_t u) { return u == 1 ? std::string("alice") : std::string("bob"); },
        &c.subscriptions, &c.call.publishStatus);
    c.manager->setObserver(&c.app);
    // The manager learns of other users' streams from the publish status, and gets the frames
    // themselves from the edge.
    c.call.publishStatus.addPublishObserver(c.manager.get());
    edge_.setStreamObserver(c.index, c.manager.get());
    const size_t index = c.index;
    // Set before setSession, so the control stream that the session opens already has its writes
    // led to the edge. The index is captured by value and tells the edge which client wrote.
    c.session.onOpen = [this, index](testing::ControlStreamDouble& s) {
      s.onWrite = [this, index](const std::string& f) { edge_.onClientFrame(index, f); };
    };
    c.channel = std::make_unique<VosControlChannel>(c.client, *c.stats, nullptr, c.call);
    c.channel->setSession(&c.session);
    ASSERT_TRUE(c.channel->onIncomingStream(c.incoming, VosControlChannel::kControlStreamType));
  }
  // What the subscription manager's deferred notification does.
  void pushStatus(LoopClient& c) {
    // The fixture sets no observer on the subscription manager, so the state is carried over to
    // the channel by hand.
    c.channel->streamStatus().update(c.subscriptions.state());
    edge_.pump();
  }

  testing::FakePublishStatusEdge edge_;
  LoopClient a_;
  LoopClient b_;
};

// Fixes the stream id, because the tests look for it in the texts and in the status bits.
DataStreamConfig loopStreamConfig(int32_t id, const std::string& meta) {
  DataStreamConfig config;
  config.hasStreamId = true;
  config.streamId = id;
  config.meta = meta;
  return config;
}

TEST_F(StreamStatusLoopback, APublishedStreamIsAnnouncedSubscribedRelayedAndWithdrawn) {
  // Both started with a full status of version 1 before anything else.
  ASSERT_EQ(1u, edge_.fulls(b_.index).size());
  EXPECT_EQ(1u, edge_.fulls(b_.index)[0].version);
  EXPECT_TRUE(b_.app.changes.empty());

  LocalDataStream* stream = a_.manager->createLocalStream(loopStreamConfig(3, "chat"));
  ASSERT_NE(nullptr, stream);
  edge_.pump();
  EXPECT_EQ((std::vector<std::string>{"+alice 3 chat"}), b_.app.changes);
  EXPECT_TRUE(a_.app.changes.empty());  // its own entry is never stored

  ASSERT_TRUE(b_.manager->subscribe("alice", 3, &b_.app));
  pushStatus(b_);
  ASSERT_EQ(1u, edge_.incs(b_.index).size());
  ASSERT_EQ(1u, edge_.incs(b_.index)[0].modified.size());
  EXPECT_EQ(1u, edge_.incs(b_.index)[0].modified[0].uid);
  // Data stream bits start at bit 8, so stream 3 is bit 11, which is 0x800. No audio or video bit
  // is set, as only the data stream was subscribed.
  EXPECT_EQ(0x800u, edge_.incs(b_.index)[0].modified[0].status);
  EXPECT_EQ(0x800u, edge_.statusFor(b_.index, a_.index));
  // There is no pump between sending and checking: data frames pass through the edge at once,
  // unlike status changes.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stream->send(DataStreamFrame{}));
  EXPECT_EQ((std::vector<std::string>{"created 1 alice 3 chat", "frame 0", "frame 1", "frame 2"}),
            b_.app.events);

  a_.manager->destroyLocalStream(stream);
  edge_.pump();
  // Withdrawal reaches both interfaces: the stream's subscriber hears "destroyed" and the
  // manager's observer gets the removed entry.
  EXPECT_EQ("destroyed", b_.app.events.back());
  EXPECT_EQ("-alice 3 chat", b_.app.changes.back());
  EXPECT_EQ(0, edge_.versionErrors(a_.index));
  EXPECT_EQ(0, edge_.versionErrors(b_.index));
}

TEST_F(StreamStatusLoopback, ASkippedIncrementAsksForATableThatBringsTheClientBackInStep) {
  edge_.skipNextVersion();
  a_.manager->createLocalStream(loopStreamConfig(5, "news"));
  edge_.pump();
  // The gap leads to one table request, and its answer supplies the stream whose increment was
  // skipped. Stream 6 then arrives as an ordinary increment with no second request, which shows
  // that the versions agree again.
  EXPECT_EQ((std::vector<uint32_t>{1}), edge_.tableRequests(b_.index));
  EXPECT_EQ((std::vector<std::string>{"+alice 5 news"}), b_.app.changes);
  EXPECT_EQ(edge_.version(), b_.call.publishStatus.lastVersion());
  a_.manager->createLocalStream(loopStreamConfig(6, "more"));
  edge_.pump();
  EXPECT_EQ("+alice 6 more", b_.app.changes.back());
  EXPECT_EQ(1u, edge_.tableRequests(b_.index).size());
}

TEST_F(StreamStatusLoopback, ATableAnswerLostWithTheLinkIsAskedForAgainOnTheNextOne) {
  edge_.withholdTables(true);
  edge_.skipNextVersion();
  a_.manager->createLocalStream(loopStreamConfig(1, "x"));
  // Stream 1 opens the gap and its table is held back. Stream 2 then arrives while the request is
  // open; it is neither applied nor does it cause another request.
  edge_.pump();
  a_.manager->createLocalStream(loopStreamConfig(2, "y"));
  edge_.pump();
  EXPECT_TRUE(b_.app.changes.empty());  // frozen while the table is outstanding
  EXPECT_EQ(1u, edge_.tableRequests(b_.index).size());
  // Lifted before the rejoin, so the second request is answered. That one table brings both
  // streams, in id order.
  edge_.withholdTables(false);
  b_.channel->onJoined();  // the link came back
  edge_.pump();
  EXPECT_EQ(2u, edge_.tableRequests(b_.index).size());
  EXPECT_EQ((std::vector<std::string>{"+alice 1 x", "+alice 2 y"}), b_.app.changes);
}

TEST_F(StreamStatusLoopback, ARepeatedIncrementIsIgnoredAndAnOfflineUserTakesItsStreams) {
  a_.manager->createLocalStream(loopStreamConfig(0, "a"));
  edge_.pump();
  edge_.repeatNextVersion();
  a_.manager->createLocalStream(loopStreamConfig(4, "b"));
  edge_.pump();
  // The increment for stream 4 carried a version already seen and was dropped, so just stream 0 is
  // stored and just stream 0 is withdrawn when the user goes offline.
  EXPECT_EQ((std::vector<std::string>{"+alice 0 a"}), b_.app.changes);
  edge_.goOffline(a_.index, 3);
  edge_.pump();
  EXPECT_EQ("-alice 0 a", b_.app.changes.back());
  EXPECT_EQ(nullptr, b_.call.publishStatus.getStatus(1));
}

}  // namespace
}  // namespace zorva::rtc::loopback_tests
