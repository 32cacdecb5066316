/*
 * Exercises DataStreamManager between its two sides: local streams, which it publishes and sends
 * through an IDataStreamSink, and remote streams, which it passes to subscribers by account and
 * stream id. DsmFixture wires a real SubscriptionManager and PublishStatusSync to the manager,
 * while the sink and the observers are recorders. Remote events are fed in by calling the manager
 * directly, and publish-status tables go in through PublishStatusSync, which reaches the manager
 * as its observer. Tests then compare the recorded calls, so the order of events matters as much
 * as their content.
 */
#include "rtc/data_channel/data_stream_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc/call/subscription_manager.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/signaling/vos_media_control_messages.h"

namespace zorva::rtc::data_channel {
namespace {

// Records what the manager asks of the edge client; `result` answers all.
class DsmSink : public IDataStreamSink {
 public:
  // The id is recorded even when the answer is a refusal, so a test can tell a config turned down
  // by the manager from one turned down by the sink.
  int publish(const DataStreamConfig& config) override {
    published.push_back(config.streamId);
    return result;
  }
  int unpublish(int32_t streamId) override {
    unpublished.push_back(streamId);
    return result;
  }
  int send(int32_t streamId, const DataStreamFrame&, uint32_t* sequence) override {
    // Records the current number and then advances the caller's counter, as the manager expects of
    // a sink. With the counter at 3, it records 3 and leaves 4 behind.
    sent.emplace_back(streamId, (*sequence)++);
    return result;
  }
  // Zero means accepted; any other value makes publish, unpublish and send alike report failure.
  int result = 0;
  std::vector<int32_t> published;
  std::vector<int32_t> unpublished;
  std::vector<std::pair<int32_t, uint32_t>> sent;  // id, sequence
};

// One subscriber (a remote data channel) and what it was told.
class DsmSubscriber : public IRemoteDataStreamObserver {
 public:
  void onRemoteDataStreamCreated(uint64_t uniqueId, uint32_t uid, const std::string& account,
                                 const DataStreamInfo& info) override {
    // Events are flattened to strings so that a single comparison covers the kind, the order and
    // the arguments of everything a subscriber was told.
    events.push_back("created " + std::to_string(uniqueId) + " " + std::to_string(uid) + " " +
                     account + " " + std::to_string(info.streamId) + " " + info.meta);
  }
  void onRemoteDataStreamDestroyed(uint64_t uniqueId) override {
    events.push_back("destroyed " + std::to_string(uniqueId));
    // Runs after the event is recorded and inside the manager's own notification, which lets a
    // test call back into the manager at that point.
    if (onDestroyed) onDestroyed();
  }
  void onRemoteDataStreamFrame(uint64_t uniqueId, const DataStreamFrame& frame) override {
    events.push_back("frame " + std::to_string(uniqueId) + " " + std::to_string(frame.sequence));
  }
  void onRemoteDataStreamSyncFrame(uint64_t uniqueId, uint32_t sequence,
                                   const DataStreamFrame&) override {
    // Takes the number from the separate argument and not from the frame, since that argument is
    // what a sync callback adds.
    events.push_back("sync " + std::to_string(uniqueId) + " " + std::to_string(sequence));
  }
  std::vector<std::string> events;
  std::function<void()> onDestroyed;
};

class DsmObserver : public IDataStreamManagerObserver {
 public:
  void onDataStreamsChanged(const std::vector<UserDataStreams>& added,
                            const std::vector<UserDataStreams>& removed) override {
    changes.push_back({added, removed});
  }
  std::vector<std::pair<std::vector<UserDataStreams>, std::vector<UserDataStreams>>> changes;
};

// Member order matters: the sink, subscriptions and publish are declared before the manager that
// refers to them, so they are built earlier and destroyed later. The constructor body registers
// the manager once all of them exist.
struct DsmFixture {
  DsmFixture() { publish.addPublishObserver(&manager); }
  DsmSink sink;
  SubscriptionManager subscriptions{50};
  PublishStatusSync publish{"[c]"};
  // The two lookups are inverses for one known user, "abc" and 42. For anyone else they give 0 or
  // an empty string, which stands for unknown.
  DataStreamManager manager{sink,
                            [](const std::string& account) { return account == "abc" ? 42u : 0u; },
                            [](uint32_t uid) { return uid == 42 ? std::string("abc") : std::string(); },
                            &subscriptions, &publish};
};

DataStreamInfo dsmInfo(int32_t id, std::string meta = "m") {
  DataStreamInfo info;
  info.hasStreamId = true;
  info.streamId = id;
  info.meta = std::move(meta);
  return info;
}

DataStreamFrame dsmFrame(uint32_t sequence) {
  DataStreamFrame frame;
  frame.sequence = sequence;
  return frame;
}

// A config without an id gets the lowest free one. When all eight are taken the manager refuses by
// itself: the sink still counts eight publishes, not nine.
TEST(DataStreamManager, EightStreamsTakeIdsZeroToSevenAndANinthIsRefused) {
  DsmFixture f;
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) {
    LocalDataStream* s = f.manager.createLocalStream(DataStreamConfig{});
    ASSERT_NE(nullptr, s);
    ids.push_back(s->streamId());
  }
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}), ids);
  EXPECT_EQ(nullptr, f.manager.createLocalStream(DataStreamConfig{}));
  EXPECT_EQ(8u, f.sink.published.size());
}

// The counter belongs to the id and outlives the stream object. Three sends use 0, 1 and 2; ids 0
// and 1 are still taken, so the new stream gets id 2 again and its first frame carries 3.
TEST(DataStreamManager, AReusedIdContinuesItsSequence) {
  DsmFixture f;
  f.manager.createLocalStream(DataStreamConfig{});
  f.manager.createLocalStream(DataStreamConfig{});
  LocalDataStream* two = f.manager.createLocalStream(DataStreamConfig{});
  ASSERT_EQ(2, two->streamId());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(two->send(dsmFrame(0)));
  f.manager.destroyLocalStream(two);
  EXPECT_EQ((std::vector<int32_t>{2}), f.sink.unpublished);
  f.manager.destroyLocalStream(two);  // no longer known: nothing
  EXPECT_EQ(1u, f.sink.unpublished.size());
  LocalDataStream* again = f.manager.createLocalStream(DataStreamConfig{});
  ASSERT_EQ(2, again->streamId());
  EXPECT_TRUE(again->send(dsmFrame(0)));
  EXPECT_EQ((std::pair<int32_t, uint32_t>{2, 3}), f.sink.sent.back());
}

TEST(DataStreamManager, ConfigsWithTheirOwnIdOutsideTheTableOrRefusedBySinkGiveNull) {
  struct Case {
    int32_t id;
    int sinkResult;
    bool created;
    size_t publishes;
  };
  // Valid ids run from 0 to 7. Ids outside are refused without asking the sink, so nothing is
  // published; in the last case the sink is asked once, answers 2, and no stream remains.
  const Case cases[] = {{-1, 0, false, 0}, {8, 0, false, 0}, {1000, 0, false, 0},
                        {7, 0, true, 1},   {0, 0, true, 1},  {3, 2, false, 1}};
  for (const Case& c : cases) {
    // A new fixture for each case, so that publish and stream counts start from zero.
    DsmFixture f;
    f.sink.result = c.sinkResult;
    DataStreamConfig config;
    config.hasStreamId = true;
    config.streamId = c.id;
    EXPECT_EQ(c.created, f.manager.createLocalStream(config) != nullptr) << c.id;
    EXPECT_EQ(c.publishes, f.sink.published.size()) << c.id;
    EXPECT_EQ(c.created ? 1u : 0u, f.manager.localStreamCount());
  }
}

TEST(DataStreamManager, ASubscriberIsToldOfItsStreamWhicheverComesFirst) {
  DsmFixture f;
  DsmSubscriber early;
  DsmSubscriber late;
  ASSERT_TRUE(f.manager.subscribe("abc", 3, &early));
  EXPECT_TRUE(early.events.empty());
  // Each stream id has its own bit from bit 8 upwards: id 3 gives 0x100 << 3 = 0x800. The mask
  // keeps the other flags out of the comparison.
  EXPECT_EQ(0x800u, f.subscriptions.getUserStreamFlags("abc") & 0xff00u);
  f.manager.onRemoteDataStreamCreated(11, 42, "abc", dsmInfo(3, "chat"));
  f.manager.onRemoteDataStreamCreated(12, 42, "", dsmInfo(4, "news"));  // account from the uid
  EXPECT_EQ((std::vector<std::string>{"created 11 42 abc 3 chat"}), early.events);
  // Stream 12 already exists at this point, so the created event is delivered during subscribe()
  // itself. The earlier subscriber to id 3 heard nothing of it.
  ASSERT_TRUE(f.manager.subscribe("abc", 4, &late));
  EXPECT_EQ((std::vector<std::string>{"created 12 42 abc 4 news"}), late.events);
  // Frames carry only the unique id; the manager has to find the subscriber through the stream it
  // recorded at creation.
  f.manager.onRemoteDataStreamFrame(11, dsmFrame(1));
  f.manager.onRemoteDataStreamSyncFrame(12, 9, dsmFrame(9));
  EXPECT_EQ("frame 11 1", early.events.back());
  EXPECT_EQ("sync 12 9", late.events.back());
  // A stream of nobody's account is ignored.
  f.manager.onRemoteDataStreamCreated(13, 77, "", dsmInfo(1));
  // Uid 77 resolves to an empty account, and no record may be kept under that empty name.
  EXPECT_FALSE(f.manager.hasSubscription("", 1));
}

TEST(DataStreamManager, FramesOfAnUnsubscribedStreamAreDroppedAndItsRecordGoesWithIt) {
  DsmFixture f;
  DsmSubscriber sub;
  f.manager.onRemoteDataStreamCreated(21, 42, "abc", dsmInfo(5));
  // A remote stream alone is enough for a record, even with no subscriber; hasSubscription()
  // reports that record.
  EXPECT_TRUE(f.manager.hasSubscription("abc", 5));
  f.manager.onRemoteDataStreamFrame(21, dsmFrame(1));  // nobody: dropped
  f.manager.onRemoteDataStreamDestroyed(21);
  EXPECT_FALSE(f.manager.hasSubscription("abc", 5));
  // A subscriber that leaves while told of the end is safe, and the record
  // goes with it.
  ASSERT_TRUE(f.manager.subscribe("abc", 5, &sub));
  f.manager.onRemoteDataStreamCreated(22, 42, "abc", dsmInfo(5));
  // Unsubscribes while the manager is still handling the destruction. It must return true, so the
  // record still exists during the callback, and the manager must not rely on it once the callback
  // returns.
  sub.onDestroyed = [&] { EXPECT_TRUE(f.manager.unsubscribe("abc", 5)); };
  f.manager.onRemoteDataStreamDestroyed(22);
  EXPECT_EQ((std::vector<std::string>{"created 22 42 abc 5 m", "destroyed 22"}), sub.events);
  EXPECT_EQ(0u, f.manager.subscriptionCount());
  f.manager.onRemoteDataStreamFrame(22, dsmFrame(2));
  EXPECT_EQ(2u, sub.events.size());
}

TEST(DataStreamManager, ASubscriptionTheSubscriptionManagerRefusesChangesNothing) {
  DsmFixture f;
  DsmSubscriber sub;
  // Id 9 lies beyond the eight flag bits, so the subscription manager refuses it and no half-made
  // record is left. Id 0 is then accepted and removed again, which clears its bit too.
  EXPECT_FALSE(f.manager.subscribe("abc", 9, &sub));
  EXPECT_EQ(0u, f.manager.subscriptionCount());
  EXPECT_TRUE(f.manager.subscribe("abc", 0, &sub));
  EXPECT_TRUE(f.manager.unsubscribe("abc", 0));
  EXPECT_EQ(0u, f.manager.subscriptionCount());
  EXPECT_EQ(0u, f.subscriptions.getUserStreamFlags("abc") & 0xff00u);
}

TEST(DataStreamManager, PublishStatusChangesBecomeAddedAndRemovedLists) {
  DsmFixture f;
  DsmObserver observer;
  f.manager.setObserver(&observer);
  protocol::VosRemoteNotify173 table;
  table.version = 1;
  f.publish.onFull(table);  // the first change is told even empty
  ASSERT_EQ(1u, observer.changes.size());
  EXPECT_TRUE(observer.changes[0].first.empty());
  // The same table again changes nothing, so the observer is not called a second time.
  f.publish.onFull(table);
  EXPECT_EQ(1u, observer.changes.size());

  protocol::PublishStatusEntry eve;
  eve.uid = 5;
  eve.account = "eve";
  // 0x900 is 0x100 | 0x800, the bits of streams 0 and 3. The attributes below give each of those
  // ids its text.
  eve.word3 = 0x900;
  eve.attributes = {{0, "a"}, {3, "d"}};
  protocol::VosRemoteNotify174 inc;
  inc.version = 2;
  inc.updated = {eve};
  f.publish.onIncremental(inc);
  ASSERT_EQ(2u, observer.changes.size());
  ASSERT_EQ(1u, observer.changes[1].first.size());
  EXPECT_EQ("eve", observer.changes[1].first[0].userAccount);
  EXPECT_EQ((std::vector<std::pair<uint8_t, std::string>>{{0, "a"}, {3, "d"}}),
            observer.changes[1].first[0].streams);
  EXPECT_TRUE(observer.changes[1].second.empty());
  EXPECT_EQ((std::vector<std::pair<uint8_t, std::string>>{{0, "a"}, {3, "d"}}),
            f.manager.queryUserStreams("eve"));
  ASSERT_EQ(1u, f.manager.queryAllStreams().size());
  EXPECT_TRUE(f.manager.queryUserStreams("nobody").empty());

  // Only the bit of stream 0 is left, so stream 3 counts as removed. Its text "d" is no longer in
  // the new entry, so the manager must report it from the state it kept.
  eve.word3 = 0x100;
  eve.attributes = {{0, "a"}};
  inc.version = 3;
  inc.updated = {eve};
  f.publish.onIncremental(inc);
  ASSERT_EQ(3u, observer.changes.size());
  EXPECT_TRUE(observer.changes[2].first.empty());
  ASSERT_EQ(1u, observer.changes[2].second.size());
  EXPECT_EQ((std::vector<std::pair<uint8_t, std::string>>{{3, "d"}}),
            observer.changes[2].second[0].streams);

  inc.version = 4;
  // The message object is reused, so the old update has to be cleared; otherwise eve would be both
  // updated and offline. Going offline removes whatever she still had, here stream 0.
  inc.updated.clear();
  inc.offline = {{5, "eve", 1}};
  f.publish.onIncremental(inc);
  ASSERT_EQ(4u, observer.changes.size());
  EXPECT_EQ((std::vector<std::pair<uint8_t, std::string>>{{0, "a"}}),
            observer.changes[3].second[0].streams);
  EXPECT_TRUE(f.manager.queryAllStreams().empty());
}

TEST(DataStreamManager, LinkDownRefusesSendsAndLinkUpRepublishesEachStreamOnce) {
  DsmFixture f;
  LocalDataStream* a = f.manager.createLocalStream(DataStreamConfig{});
  LocalDataStream* b = f.manager.createLocalStream(DataStreamConfig{});
  f.manager.applySetting(true);  // streams start enabled: nothing to do
  EXPECT_EQ(2u, f.sink.published.size());
  f.manager.applySetting(false);
  // A repeated setting must be harmless: after two downs, a single up publishes each stream once,
  // two publishes on top of the first two.
  f.manager.applySetting(false);
  EXPECT_FALSE(a->isEnabled());
  EXPECT_FALSE(a->send(dsmFrame(0)));
  EXPECT_TRUE(f.sink.sent.empty());
  f.manager.applySetting(true);
  // Each stream once more, in no promised order (the streams are kept by
  // address).
  ASSERT_EQ(4u, f.sink.published.size());
  // The first two entries come from creation; only those after them belong to the republishing,
  // and they are sorted to make the comparison independent of order.
  std::vector<int32_t> again(f.sink.published.begin() + 2, f.sink.published.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ((std::vector<int32_t>{0, 1}), again);
  EXPECT_TRUE(b->send(dsmFrame(0)));
  // Separates the two reasons for a failed send: the stream is enabled here, and it is the sink's
  // refusal that makes send() return false.
  f.sink.result = 9;
  EXPECT_FALSE(b->send(dsmFrame(0)));
}

TEST(DataStreamManager, ItsEndTakesItOffThePublishStatusSync) {
  PublishStatusSync publish{"[c]"};
  DsmSink sink;
  {
    // The lookups are empty and there is no subscription manager, which is enough for a test that
    // handles no remote streams. The sink and publish sit outside the scope because they must
    // outlive the manager.
    DataStreamManager manager{sink, {}, {}, nullptr, &publish};
    publish.addPublishObserver(&manager);
    LocalDataStream* s = manager.createLocalStream(DataStreamConfig{});
    ASSERT_NE(nullptr, s);
  }
  EXPECT_TRUE(sink.unpublished.empty());  // released without unpublishing
  protocol::VosRemoteNotify173 table;
  publish.onFull(table);  // would reach a dead observer otherwise
}

}  // namespace
}  // namespace zorva::rtc::data_channel
