// The data channel manager: publishing local channels as streams of the
// call's data stream manager, subscriptions as remote channels, the reports
// to the application's observers (re-entrant ones included), releasing
// everything on leaving, and the local user's data-channel operations.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "data_channel_test_support.h"
#include "fakes/service_log_capture.h"
#include "rtc/data_channel/data_channel_manager.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "service/ref_counted_object.h"

namespace zorva::rtc::data_channel {
namespace {

using zorva::testing::DataChannelEventRecorder;
using zorva::testing::dcFrame;
using zorva::testing::RecordingDataStreamSink;

// Describes a remote stream as the tests hand it to onRemoteDataStreamCreated; the sync flag is
// carried as 1 or 0, and fields not set here keep their defaults.
DataStreamInfo dcmInfo(int32_t id, bool sync, const std::string& meta) {
  DataStreamInfo info;
  info.streamId = id;
  info.sync = sync ? 1 : 0;
  info.meta = meta;
  return info;
}

// Puts the manager on a real DataStreamManager and PublishStatusSync, with a recording sink in
// place of the sending side. Remote activity is simulated by calling streams_ and publishStatus_
// directly; what the manager makes of it is read from recorder_.
class DataChannelManager : public zorva::testing::DataChannelClockFixture {
 protected:
  void SetUp() override {
    DataChannelClockFixture::SetUp();
    publishStatus_ = std::make_unique<PublishStatusSync>("[c]");
    // The two lookups know one user only, amy as uid 7. Any other account gives uid 0 and any
    // other uid an empty account, so tests with other users pass the account themselves.
    streams_ = std::make_unique<DataStreamManager>(
        sink_, [](const std::string& account) { return account == "amy" ? 7u : 0u; },
        [](uint32_t uid) { return uid == 7 ? std::string("amy") : std::string(); }, nullptr, publishStatus_.get());
    // A status table given to publishStatus_ reaches the manager through streams_, the only one of
    // the two the manager is connected to.
    publishStatus_->addPublishObserver(streams_.get());
    onMain([&] {
      manager_ = std::make_unique<data_channel::DataChannelManager>();
      manager_->setStreamManager(streams_.get());
      manager_->registerObserver(&recorder_);
    });
  }
  void TearDown() override {
    // The manager goes first because it was given raw pointers to streams_ and recorder_.
    // recorder_ is declared after manager_, so leaving this to the destructors would destroy the
    // observer before the manager that refers to it.
    onMain([&] {
      manager_.reset();
      channels_.clear();
    });
    // streams_ was built with a pointer to publishStatus_, so it is destroyed before it.
    streams_.reset();
    publishStatus_.reset();
    DataChannelClockFixture::TearDown();
  }
  // Makes a local channel and returns a borrowed pointer: channels_ holds the reference until
  // TearDown. Without an id the config leaves channelId unset, which is a case of its own and not
  // the same as passing 0.
  LocalDataChannelImpl* channel(std::optional<int32_t> id, bool sync = false, const std::string& meta = "") {
    DataChannelConfig config;
    config.channelId = id;
    config.syncWithAudio = sync;
    config.ordered = true;
    config.priority = 3;
    // The factory's result is cast in two steps, first to the reference-counted wrapper and then
    // to the implementation, because the tests call members that the public interface does not
    // have, such as setMetaOnMain and isPublished.
    auto* made = static_cast<LocalDataChannelImpl*>(
        static_cast<service::RefCountedObject<LocalDataChannelImpl>*>(newLocalDataChannel(config)));
    channels_.emplace_back(made);
    if (!meta.empty()) onMain([&] { made->setMetaOnMain(meta); });
    return made;
  }
  int onMainInt(const std::function<int()>& fn) {
    // Starts at a value no operation here is expected to return, so a function that never ran
    // cannot pass for a result of 0, -1 or -2.
    int rc = INT_MIN;
    onMain([&] { rc = fn(); });
    return rc;
  }

  // Declared ahead of streams_, which refers to it, so that it is also destroyed after it.
  RecordingDataStreamSink sink_;
  std::unique_ptr<PublishStatusSync> publishStatus_;
  std::unique_ptr<DataStreamManager> streams_;
  std::unique_ptr<data_channel::DataChannelManager> manager_;
  DataChannelEventRecorder recorder_;
  std::vector<zorva_refptr<LocalDataChannelImpl>> channels_;
};

// Follows one channel through publish, a refused second publish, a send, unpublish and a refused
// second unpublish. Both refusals return -1 and leave a log line.
TEST_F(DataChannelManager, PublishingGivesTheChannelAStreamOnce) {
  zorva::testing::ServiceLogCapture logs;
  LocalDataChannelImpl* ch = channel(2, true, "topic");
  EXPECT_EQ(0, onMainInt([&] { return manager_->publish(ch); }));
  ASSERT_EQ(1u, sink_.published.size());
  const DataStreamConfig& c = sink_.published[0];
  EXPECT_EQ(1, c.syncWithMedia);
  EXPECT_EQ(1, c.ordered);
  EXPECT_TRUE(c.hasStreamId);
  EXPECT_EQ(2, c.streamId);
  EXPECT_EQ("topic", c.meta);
  // The fixture's config asks for priority 3; the stream config is expected to carry 1.
  EXPECT_EQ(1, c.priority);
  EXPECT_TRUE(ch->isPublished());
  // The refused repeat must not disturb the first publish: the count below stays at 1, and so does
  // the one stream that unpublish later ends.
  EXPECT_EQ(-1, onMainInt([&] { return manager_->publish(ch); }));
  EXPECT_EQ(1, logs.count("is already published, failed to publish again"));
  EXPECT_EQ(-1, onMainInt([&] { return manager_->publish(nullptr); }));
  EXPECT_EQ(1u, manager_->publishedCount());
  // The channel sends through its stream now.
  EXPECT_EQ(0, onMainInt([&] { return ch->sendOnMain(reinterpret_cast<const uint8_t*>("hi"), 2, 0); }));
  ASSERT_EQ(1u, sink_.sent.size());
  // The channel id doubles as the stream id, so a message sent on channel 2 leaves on stream 2.
  EXPECT_EQ(2, sink_.sent[0].streamId);

  EXPECT_EQ(0, onMainInt([&] { return manager_->unpublish(ch); }));
  EXPECT_FALSE(ch->isPublished());
  EXPECT_EQ(std::vector<int32_t>{2}, sink_.unpublished);
  EXPECT_EQ(-1, onMainInt([&] { return manager_->unpublish(ch); }));
  EXPECT_EQ(1, logs.count("is not published, failed to unpublish"));
}

TEST_F(DataChannelManager, ChannelIdsOutsideZeroToSevenAreRefused) {
  zorva::testing::ServiceLogCapture logs;
  struct Case {
    std::optional<int32_t> id;
    int result;
    int32_t streamId;
  };
  // Both edges are covered: 7 is accepted while 8 and -1 are not, and the INT_MAX and INT_MIN
  // cases would expose a check that overflows. A channel with no id is accepted too and gets
  // stream id 0 from the recording sink's view.
  for (const Case& c : {Case{8, -1, 0}, Case{-1, -1, 0}, Case{INT_MAX, -1, 0}, Case{INT_MIN, -1, 0},
                        Case{7, 0, 7}, Case{std::nullopt, 0, 0}}) {
    // -100 labels the case without an id in failure messages; no case uses it as a real id.
    SCOPED_TRACE(c.id.value_or(-100));
    LocalDataChannelImpl* ch = channel(c.id);
    const size_t before = sink_.published.size();
    EXPECT_EQ(c.result, onMainInt([&] { return manager_->publish(ch); }));
    if (c.result == 0) {
      ASSERT_EQ(before + 1, sink_.published.size());
      EXPECT_EQ(c.streamId, sink_.published.back().streamId);
    } else {
      // A refused id must be stopped before the sink sees a publish, not merely reported as failed
      // afterwards.
      EXPECT_EQ(before, sink_.published.size());
    }
  }
  // One line for each of the four refused ids; the two accepted cases add none.
  EXPECT_EQ(4, logs.count("id range should be 0 ~ 7"));
}

TEST_F(DataChannelManager, RefusedStreamOrNoStreamManagerFailsThePublish) {
  LocalDataChannelImpl* ch = channel(1);
  // Any refusal by the sink, here 2, has to come back from publish as -1 with the channel still
  // unpublished.
  sink_.publishResult = 2;
  EXPECT_EQ(-1, onMainInt([&] { return manager_->publish(ch); }));
  EXPECT_FALSE(ch->isPublished());
  // The sink accepts again from here on, so the failures below can only come from the missing
  // stream manager.
  sink_.publishResult = 0;
  onMain([&] { manager_->setStreamManager(nullptr); });
  EXPECT_EQ(-1, onMainInt([&] { return manager_->publish(ch); }));
  EXPECT_EQ(-1, onMainInt([&] { return manager_->subscribe("amy", 1); }));
}

TEST_F(DataChannelManager, SubscriptionsAreOnePerPairAndCheckTheirArguments) {
  EXPECT_EQ(0, onMainInt([&] { return manager_->subscribe("amy", 3); }));
  RemoteDataChannelImpl* first = manager_->subscribedChannel("amy", 3);
  ASSERT_NE(nullptr, first);
  // Subscribing again to the same pair succeeds without replacing anything: the same object is
  // returned afterwards and the count stays at 1.
  EXPECT_EQ(0, onMainInt([&] { return manager_->subscribe("amy", 3); }));
  EXPECT_EQ(first, manager_->subscribedChannel("amy", 3));
  EXPECT_EQ(1u, manager_->subscribedCount());
  EXPECT_TRUE(streams_->hasSubscription("amy", 3));

  struct Case {
    const char* name;
    std::string user;
    int32_t id;
    int result;
  };
  // User names are accepted up to 255 bytes and refused at 0 and 256. The 255-byte name is unknown
  // to the fixture's lookups, so a subscription does not depend on the account having a uid yet.
  for (const Case& c : {Case{"empty user", "", 0, -1}, Case{"256-byte user", std::string(256, 'u'), 0, -1},
                        Case{"255-byte user", std::string(255, 'u'), 0, 0}, Case{"id -1", "amy", -1, -1},
                        Case{"id 8", "amy", 8, -1}, Case{"id INT_MAX", "amy", INT_MAX, -1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, onMainInt([&] { return manager_->subscribe(c.user, c.id); }));
  }
  // amy's channel 3 and the 255-byte user's channel 0; the refused cases left nothing behind.
  EXPECT_EQ(2u, manager_->subscribedCount());
}

TEST_F(DataChannelManager, UnsubscribingReportsTheRemovalEvenWithoutAStream) {
  // With no such subscription the call fails and observers hear nothing.
  EXPECT_EQ(-1, onMainInt([&] { return manager_->unsubscribe("amy", 1); }));
  EXPECT_TRUE(recorder_.events.empty());
  ASSERT_EQ(0, onMainInt([&] { return manager_->subscribe("amy", 1); }));
  // Keeps the channel alive after the manager drops it, so the pointer comparison below is made
  // against an object that still exists.
  zorva_refptr<IRemoteDataChannel> held(manager_->subscribedChannel("amy", 1));
  EXPECT_EQ(0, onMainInt([&] { return manager_->unsubscribe("amy", 1); }));
  // No stream was ever created for this channel, so the removal is reported without an "added"
  // before it.
  ASSERT_EQ(std::vector<std::string>{"removed"}, recorder_.events);
  EXPECT_EQ(held.get(), recorder_.removed[0]);
  EXPECT_FALSE(streams_->hasSubscription("amy", 1));
  EXPECT_EQ(0u, manager_->subscribedCount());
}

TEST_F(DataChannelManager, StreamEventsAndFramesReachTheObservers) {
  ASSERT_EQ(0, onMainInt([&] { return manager_->subscribe("amy", 4); }));
  ASSERT_EQ(0, onMainInt([&] { return manager_->subscribe("amy", 6); }));
  onMain([&] {
    // As the transport reports them: by uid, the account found by the call.
    streams_->onRemoteDataStreamCreated(100, 7, "", dcmInfo(4, false, "chat"));
    // Here the account comes with the report, whereas stream 100 above gives only uid 7 and an
    // empty account, which the fixture's lookup turns into amy.
    streams_->onRemoteDataStreamCreated(101, 7, "amy", dcmInfo(6, true, "sync"));
    streams_->onRemoteDataStreamFrame(100, dcFrame("hello"));
    // A stream nobody subscribed to reaches no one.
    streams_->onRemoteDataStreamCreated(102, 7, "amy", dcmInfo(5, false, "other"));
    streams_->onRemoteDataStreamFrame(102, dcFrame("unseen"));
  });
  // Two entries for three created streams: channel 5 has no subscription, so neither its stream
  // nor its frame is reported.
  ASSERT_EQ((std::vector<std::string>{"added", "added"}), recorder_.events);
  EXPECT_EQ("amy", zorva::testing::dcText(recorder_.added[0]->userId()));
  EXPECT_EQ(4, recorder_.added[0]->channelId());
  EXPECT_EQ("chat", zorva::testing::dcText(recorder_.added[0]->meta()));
  ASSERT_EQ(1u, recorder_.messages.size());
  EXPECT_EQ("amy", recorder_.messages[0].userId);
  EXPECT_EQ(4, recorder_.messages[0].channelId);
  EXPECT_EQ("chat", recorder_.messages[0].meta);
  EXPECT_EQ(1u, recorder_.messages[0].count);
  EXPECT_EQ("hello", recorder_.messages[0].payload);

  onMain([&] {
    EXPECT_EQ(nullptr, manager_->findSyncSource("amy", 4)) << "not synchronised with media";
    EXPECT_EQ(nullptr, manager_->findSyncSource("amy", 5)) << "not subscribed";
    // Only a subscribed channel whose stream is marked as synchronised is offered as a source: 4
    // fails the second condition, 5 the first, and 6 meets both.
    ISyncedDataSource* source = manager_->findSyncSource("amy", 6);
    ASSERT_NE(nullptr, source);
    // The channel is converted to the interface before comparing, since a base class pointer may
    // differ in address from the pointer to the whole object.
    EXPECT_EQ(static_cast<ISyncedDataSource*>(manager_->subscribedChannel("amy", 6)), source);
    // Ending the stream alone is enough for a "removed" report; no unsubscribe is involved.
    streams_->onRemoteDataStreamDestroyed(100);
  });
  EXPECT_EQ("removed", recorder_.events.back());
}

// Messages interleaved across channels of one user and the same channel id
// and meta of two users, and a channel published again with another meta:
// each message names the user, channel and meta it came on, also when the
// one before came on another.
TEST_F(DataChannelManager, EachMessageNamesTheChannelItCameOn) {
  ASSERT_EQ(0, onMainInt([&] { return manager_->subscribe("amy", 4); }));
  ASSERT_EQ(0, onMainInt([&] { return manager_->subscribe("amy", 6); }));
  ASSERT_EQ(0, onMainInt([&] { return manager_->subscribe("ben", 4); }));
  struct Sent {
    uint64_t stream;
    const char* user;
    int32_t channel;
    const char* meta;
  };
  // Each neighbouring pair changes something else: the user with id and meta kept (entries 0 and
  // 1), user and id (1 and 2), id alone (2 and 3), nothing (3 and 4), and at the end the meta on a
  // new stream. A name cached from the previous message would show up as a mismatch.
  const Sent order[] = {{100, "amy", 4, "chat"}, {102, "ben", 4, "chat"}, {101, "amy", 6, "chat"},
                        {100, "amy", 4, "chat"}, {100, "amy", 4, "chat"}, {102, "ben", 4, "chat"},
                        {103, "amy", 4, "chat 2"}};
  onMain([&] {
    streams_->onRemoteDataStreamCreated(100, 7, "amy", dcmInfo(4, false, "chat"));
    streams_->onRemoteDataStreamCreated(101, 7, "amy", dcmInfo(6, false, "chat"));
    // uid 8 is unknown to the lookups, so the account has to be passed along.
    streams_->onRemoteDataStreamCreated(102, 8, "ben", dcmInfo(4, false, "chat"));
    for (size_t i = 0; i < std::size(order); ++i) {
      // Stream 103 occurs once, as the last entry. It replaces stream 100 for amy's channel 4, and
      // its message arrives without a new subscribe, so the subscription outlives the stream it
      // was first attached to.
      if (order[i].stream == 103) {
        streams_->onRemoteDataStreamDestroyed(100);
        streams_->onRemoteDataStreamCreated(103, 7, "amy", dcmInfo(4, false, "chat 2"));
      }
      streams_->onRemoteDataStreamFrame(order[i].stream, dcFrame("m" + std::to_string(i)));
    }
  });
  ASSERT_EQ(std::size(order), recorder_.messages.size());
  for (size_t i = 0; i < std::size(order); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(order[i].user, recorder_.messages[i].userId);
    EXPECT_EQ(order[i].channel, recorder_.messages[i].channelId);
    EXPECT_EQ(order[i].meta, recorder_.messages[i].meta);
    EXPECT_EQ("m" + std::to_string(i), recorder_.messages[i].payload);
  }
}

TEST_F(DataChannelManager, PublishStatusBecomesChannelListsAndSnapshots) {
  protocol::VosRemoteNotify173 table;
  table.version = 1;
  protocol::PublishStatusEntry amy;
  amy.uid = 7;
  amy.account = "amy";
  // Channel n is published when bit 8 + n is set, so bits 8 and 13 stand for channels 0 and 5. The
  // attributes supply their metas.
  amy.word3 = (1u << 8) | (1u << 13);
  amy.attributes = {{0, "zero"}, {5, "five"}};
  table.entries = {amy};
  onMain([&] { publishStatus_->onFull(table); });
  ASSERT_FALSE(recorder_.updates.empty());
  // The recorder writes added channels after the plus and removed ones after the minus; a first
  // full table has only additions.
  EXPECT_EQ("updated +amy[0:zero,5:five] -", recorder_.updates.back());

  DataChannelEventRecorder second;
  onMain([&] {
    // Registered after the table arrived. Its single update below comes from the snapshot, so
    // registering does not by itself replay the current state.
    manager_->registerObserver(&second);
    recorder_.updates.clear();
    // The snapshot repeats the full current list to every registered observer, including the one
    // that heard it before.
    manager_->takeSnapshot();
  });
  EXPECT_EQ(std::vector<std::string>{"updated +amy[0:zero,5:five] -"}, recorder_.updates);
  EXPECT_EQ(std::vector<std::string>{"updated +amy[0:zero,5:five] -"}, second.updates);

  protocol::VosRemoteNotify174 inc;
  inc.version = 2;
  // Only bit 13 is left, so channel 0 is gone. The update lists just the difference: channel 5 is
  // unchanged and not repeated, and channel 0 is named with its earlier meta although the new
  // entry no longer carries it.
  amy.word3 = 1u << 13;
  amy.attributes = {{5, "five"}};
  inc.updated = {amy};
  onMain([&] { publishStatus_->onIncremental(inc); });
  EXPECT_EQ("updated + -amy[0:zero]", recorder_.updates.back());
  // second is a local of this test while the manager lives until TearDown, so it has to be taken
  // off before it goes out of scope.
  onMain([&] { manager_->unregisterObserver(&second); });
}

TEST_F(DataChannelManager, ReleaseAllEmptiesBothMaps) {
  LocalDataChannelImpl* a = channel(0);
  LocalDataChannelImpl* b = channel(1);
  onMain([&] {
    // A failing ASSERT inside the lambda leaves only the lambda; the checks after onMain still
    // run.
    ASSERT_EQ(0, manager_->publish(a));
    ASSERT_EQ(0, manager_->publish(b));
    for (int32_t id : {0, 1, 2}) ASSERT_EQ(0, manager_->subscribe("amy", id));
    manager_->releaseAll();
  });
  EXPECT_EQ(0u, manager_->publishedCount());
  EXPECT_EQ(0u, manager_->subscribedCount());
  // One report for each of the three subscriptions, though none of them ever had a stream.
  EXPECT_EQ((std::vector<std::string>{"removed", "removed", "removed"}), recorder_.events);
  EXPECT_EQ((std::vector<int32_t>{0, 1}), sink_.unpublished);
  EXPECT_FALSE(a->isPublished());
  EXPECT_FALSE(b->isPublished());
  // The stream manager must be emptied as well, not just the channel manager's own maps.
  EXPECT_EQ(0u, streams_->localStreamCount());
}

TEST_F(DataChannelManager, ReleaseAllEndsWhenNoUnpublishCanSucceed) {
  // The call's stream manager is gone (its streams with it): every entry
  // still leaves the map, and the channels count as unpublished.
  LocalDataChannelImpl* a = channel(0);
  LocalDataChannelImpl* b = channel(3);
  onMain([&] {
    ASSERT_EQ(0, manager_->publish(a));
    ASSERT_EQ(0, manager_->publish(b));
    ASSERT_EQ(0, manager_->subscribe("amy", 0));
    // A stream that vanished under a channel, as a failed unpublish sees it.
    b->setStream(nullptr);
    // The release must finish even though b has lost its stream; a loop that waited for each
    // unpublish to succeed before dropping the entry would never end.
    manager_->releaseAll();
  });
  EXPECT_EQ(0u, manager_->publishedCount());
  EXPECT_EQ(0u, manager_->subscribedCount());
  EXPECT_FALSE(a->isPublished());
  onMain([&] {
    // a can be published afresh after the release, which sets up the next step.
    ASSERT_EQ(0, manager_->publish(a));
    // Taking the stream manager away while a channel is published releases that channel too, as
    // the two checks below show.
    manager_->setStreamManager(nullptr);
  });
  EXPECT_FALSE(a->isPublished());
  EXPECT_EQ(0u, manager_->publishedCount());
  // With no stream manager and nothing left to release, the call simply has to return.
  onMain([&] { manager_->releaseAll(); });
}

TEST_F(DataChannelManager, ObserversMayUnregisterInsideACallback) {
  DataChannelEventRecorder second, third;
  int released = 0;
  onMain([&] {
    // The second argument is called once the observer has been taken off. recorder_ was registered
    // without one, so released counts only second and third.
    manager_->registerObserver(&second, [&] { ++released; });
    // The repeat neither adds an entry nor drops the callback given the first time: the count is 3
    // with recorder_, and released still reaches 1 when second is taken off.
    manager_->registerObserver(&second);  // kept once
    manager_->registerObserver(&third, [&] { ++released; });
  });
  EXPECT_EQ(3u, manager_->observerCount());
  // The first observer takes itself and the second off in its callback;
  // the second is skipped, the third still hears it.
  recorder_.onRemoved = [&](IRemoteDataChannel*) {
    // Changes the observer list while the manager is going through it. The removal of second must
    // take effect within the same report, not from the next one on.
    manager_->unregisterObserver(&recorder_);
    manager_->unregisterObserver(&second);
  };
  onMain([&] {
    // Subscribing reports nothing by itself; the unsubscribe that follows triggers the one
    // "removed" report.
    ASSERT_EQ(0, manager_->subscribe("amy", 2));
    ASSERT_EQ(0, manager_->unsubscribe("amy", 2));
  });
  EXPECT_EQ(1u, recorder_.events.size());
  EXPECT_TRUE(second.events.empty());
  EXPECT_EQ(1u, third.events.size());
  EXPECT_EQ(1, released);
  EXPECT_EQ(1u, manager_->observerCount());
  // A null observer means all of them: third goes, and its callback brings released to 2.
  onMain([&] { manager_->unregisterObserver(nullptr); });
  EXPECT_EQ(0u, manager_->observerCount());
  EXPECT_EQ(2, released);
}

TEST_F(DataChannelManager, ObserverReleasingTheChannelInsideTheReportIsSafe) {
  ASSERT_EQ(0, onMainInt([&] { return manager_->subscribe("amy", 4); }));
  // The report holds its own reference: the channel outlives the callback
  // that drops the subscription's.
  recorder_.onAdded = [&](IRemoteDataChannel* ch) {
    // Runs inside the "added" report, so the "removed" report is nested in it. The recorder notes
    // an event before calling its hook, which gives the order added, removed.
    EXPECT_EQ(0, manager_->unsubscribe("amy", 4));
    EXPECT_EQ(4, ch->channelId());
  };
  onMain([&] { streams_->onRemoteDataStreamCreated(100, 7, "amy", dcmInfo(4, true, "m")); });
  EXPECT_EQ((std::vector<std::string>{"added", "removed"}), recorder_.events);
  EXPECT_EQ(0u, manager_->subscribedCount());
}

// ---- the local user's data-channel operations --------------------------------------------

class ForeignChannel final : public ILocalDataChannel {
 public:
  // The object lives on the test's stack, so counting references does nothing and Release must not
  // delete it.
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
  int sendDataPacket(const char*, size_t, uint64_t, int64_t) override { return 0; }
  int setMetaData(const char*, size_t, int64_t) override { return 0; }
  // A valid id, so the refusal cannot be put down to the range check; only the foreign type is
  // left as a reason.
  std::optional<int32_t> channelId() const override { return 0; }
};

TEST_F(DataChannelManager, LocalUserForwardsAndReleasesEverythingOnLeaving) {
  std::unique_ptr<LocalUserImpl> user;
  LocalDataChannelImpl* ch = channel(1);
  ForeignChannel foreign;
  DataChannelEventRecorder observer;
  onMain([&] {
    user = std::make_unique<LocalUserImpl>(LocalUserCreationConfig{});
    // The local user has a data channel manager of its own, separate from the fixture's, and it
    // fails with -1 until it is given the streams.
    EXPECT_EQ(-1, user->publishDataChannelBody(ch)) << "no stream manager yet";
    user->setStreamManager(streams_.get());
    EXPECT_EQ(0, user->registerDataChannelObserverBody(&observer));
    EXPECT_EQ(0, user->publishDataChannelBody(ch));
    // A channel that is not the library's own implementation is told apart by -2, for publish and
    // unpublish alike.
    EXPECT_EQ(-2, user->publishDataChannelBody(&foreign));
    EXPECT_EQ(-2, user->unpublishDataChannelBody(&foreign));
    EXPECT_EQ(0, user->subscribeDataChannelBody("amy", 3));
    EXPECT_EQ(0, user->takeDataChannelSnapshotBody());
  });
  EXPECT_TRUE(ch->isPublished());
  // Nobody remote has published anything, yet the snapshot still produces a report, with both
  // lists empty.
  EXPECT_EQ(std::vector<std::string>{"updated + -"}, observer.updates);
  // Leaving unpublishes ch and drops the subscription while the observer is still registered, so
  // it hears the removal.
  onMain([&] { user->onLeaveChannel(); });
  EXPECT_FALSE(ch->isPublished());
  EXPECT_EQ(0u, user->dataChannelManager().subscribedCount());
  EXPECT_EQ(std::vector<std::string>{"removed"}, observer.events);
  onMain([&] {
    // observer is declared after user and would be destroyed first, so it is unregistered and the
    // user destroyed here, on the main queue.
    EXPECT_EQ(0, user->unregisterDataChannelObserverBody(&observer));
    user->setStreamManager(nullptr);
    user.reset();
  });
}

TEST_F(DataChannelManager, LocalUserSyncSetFollowsTheSubscriptions) {
  std::unique_ptr<LocalUserImpl> user;
  onMain([&] {
    user = std::make_unique<LocalUserImpl>(LocalUserCreationConfig{});
    user->setStreamManager(streams_.get());
    ASSERT_EQ(0, user->subscribeDataChannelBody("amy", 6));
    ASSERT_EQ(0, user->subscribeDataChannelBody("amy", 2));
    streams_->onRemoteDataStreamCreated(101, 7, "amy", dcmInfo(6, true, "sync"));
    // The set is ordered by user and then id, not by time of subscription: 6 was subscribed first
    // but 2 is listed first. Channel 2 is included although it has no stream yet.
    EXPECT_EQ((std::vector<std::pair<std::string, int32_t>>{{"amy", 2}, {"amy", 6}}), user->syncSetForTest());
    // Without the uplink's media engine call there is nothing to line up
    // with: no synchronizer is made.
    user->syncAudioVideoMessages();
    EXPECT_EQ(nullptr, user->mediaSyncForTest("amy", 6));
    ASSERT_EQ(0, user->unsubscribeDataChannelBody("amy", 2));
    // Unsubscribing channel 2 removes its entry at once, leaving the one for channel 6 until the
    // user leaves.
    EXPECT_EQ(1u, user->mediaSyncCountForTest());
    user->onLeaveChannel();
    EXPECT_EQ(0u, user->mediaSyncCountForTest());
    user->setStreamManager(nullptr);
    user.reset();
  });
}

}  // namespace
}  // namespace zorva::rtc::data_channel
