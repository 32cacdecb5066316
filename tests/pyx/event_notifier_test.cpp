/*
 * Calls a notifier's methods directly and compares what reaches its handlers with expected values.
 * A call posts its delivery to an event queue, `drain()` lets the queue run, and the recorder then
 * holds each callback flattened into plain fields such as `channel`, `numbers` and `list1`, so the
 * expectations on recorded events come after a drain. The notifier, first recorder and queue come
 * from the fixture and are shared by the steps of a test, which is why tests with several phases
 * clear the recorder in between. Some tests hold the queue blocked to fix what is still pending
 * when the notifier is replaced or destroyed.
 */
#include "pyx/core/event_notifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_notifier_fixture.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/service_log_capture.h"
#include "pyx/message/pyx_message.h"
#include "pyx/storage/metadata_record.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;
using Strings = std::vector<std::string>;

class EventNotifierTest : public EventNotifierFixture {
 protected:
  // The one event recorded, which must have run on the event queue.
  PyxRecordedEvent only(const std::string& op) {
    // Filtering by operation name lets a test pick one result out of a mixed recording; a second
    // event of the same name fails the size check, but the first is still returned for comparison.
    const auto events = recorder_.eventsOf(op);
    EXPECT_EQ(1u, events.size()) << op;
    // A gtest ASSERT cannot be used in a function that returns a value, so a missing event is
    // recorded as a failure above and an empty event is returned instead of indexing an empty
    // vector.
    if (events.empty()) return {};
    EXPECT_EQ(queue_->id(), events[0].queue) << op;
    return events[0];
  }
};

// One row pairs a notifier call with the fields its event must carry. The call is a lambda because
// the methods order their arguments differently: `onLoginResult(-10005, 11)` takes the code first,
// `onPublishResult(13, -10021)` the request id first.
struct ResultCase {
  const char* op;
  std::function<void(PyxEventNotifier&)> call;
  uint64_t requestId;
  int32_t code;
  const char* channel;
  int32_t channelType;
  // Topic name for the topic results, empty for the rest.
  const char* name;
};

TEST_F(EventNotifierTest, ResultsArriveOnceOnTheEventQueueWithTheirRequestIds) {
  const ResultCase cases[] = {
      {"onLoginResult", [](PyxEventNotifier& n) { n.onLoginResult(-10005, 11); }, 11, -10005, "", 0,
       ""},
      {"onLogoutResult", [](PyxEventNotifier& n) { n.onLogoutResult(0, 12); }, 12, 0, "", 0, ""},
      {"onPublishResult", [](PyxEventNotifier& n) { n.onPublishResult(13, -10021); }, 13, -10021,
       "", 0, ""},
      {"onSubscribeResult", [](PyxEventNotifier& n) { n.onSubscribeResult("room", -10008, 14); },
       14, -10008, "room", 0, ""},
      {"onUnsubscribeResult", [](PyxEventNotifier& n) { n.onUnsubscribeResult("room", 0, 15); }, 15,
       0, "room", 0, ""},
      // The service's own token has an empty channel and server type 2.
      {"onRenewTokenResult", [](PyxEventNotifier& n) { n.onRenewTokenResult("", -10009, 16); }, 16,
       -10009, "", kPyxServerMessaging, ""},
      {"onPresenceSetStateResult", [](PyxEventNotifier& n) { n.onPresenceSetStateResult(17, 0); },
       17, 0, "", 0, ""},
      {"onPresenceRemoveStateResult",
       [](PyxEventNotifier& n) { n.onPresenceRemoveStateResult(18, -13001); }, 18, -13001, "", 0,
       ""},
      {"onPublishTopicMessageResult",
       [](PyxEventNotifier& n) { n.onPublishTopicMessageResult(19, "s", "t", -11013); }, 19, -11013,
       "s", 0, "t"},
      {"onUnsubscribeTopicResult",
       [](PyxEventNotifier& n) { n.onUnsubscribeTopicResult(20, "s", "t", 0); }, 20, 0, "s", 0,
       "t"},
  };
  // Refused calls report from the application's thread.
  std::thread caller([&] {
    for (const ResultCase& c : cases) c.call(*notifier_);
  });
  // The join must come before the drain: it ensures that all calls have been made, and that the
  // thread is done with the locals it captured by reference.
  caller.join();
  drain();
  // The total catches an extra event under an unexpected name, which the lookup by name in the
  // loop would miss.
  ASSERT_EQ(std::size(cases), recorder_.count());
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.op);
    const PyxRecordedEvent e = only(c.op);
    EXPECT_EQ(c.requestId, e.requestId);
    EXPECT_EQ(c.code, e.code);
    EXPECT_EQ(c.channel, e.channel);
    EXPECT_EQ(c.channelType, e.channelType);
    EXPECT_EQ(c.name, e.name);
  }

  // A stream channel's token: server type 1.
  recorder_.clear();
  // The table already produced one `onRenewTokenResult`, so without the clear above `only()` would
  // find two.
  notifier_->onRenewTokenResult("stream", 0, 21);
  drain();
  EXPECT_EQ(kPyxServerStreamChannel, only("onRenewTokenResult").channelType);
}

TEST_F(EventNotifierTest, EveryHandlerGetsEveryResultInPostingOrder) {
  PyxEventRecorder second;
  EXPECT_EQ(0, notifier_->addHandler(&second));
  // Ids 1 to 50 are posted in rising order, so the event at index i must carry id i + 1 in both
  // recorders; a lost, repeated or swapped delivery shifts the match.
  for (uint64_t id = 1; id <= 50; ++id) notifier_->onPublishResult(id, 0);
  drain();
  for (PyxEventRecorder* r : {&recorder_, &second}) {
    const auto events = r->events();
    ASSERT_EQ(50u, events.size());
    for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(i + 1, events[i].requestId);
  }
  // `second` is a local that dies before the fixture's notifier, so it has to be unregistered
  // while it still exists.
  EXPECT_EQ(0, notifier_->removeHandler(&second));
}

// Expected codes: 0 for a change made, -1 for adding a handler that is already registered, -2 for
// a null handler or for removing one that is not registered. The fixture's recorder counts as
// registered from the start, so adding it again gives -1.
TEST_F(EventNotifierTest, RegistrationCodes) {
  PyxEventRecorder other;
  EXPECT_EQ(-2, notifier_->addHandler(nullptr));
  EXPECT_EQ(-1, notifier_->addHandler(&recorder_));
  EXPECT_EQ(-2, notifier_->removeHandler(nullptr));
  EXPECT_EQ(-2, notifier_->removeHandler(&other));
  EXPECT_EQ(0, notifier_->addHandler(&other));
  EXPECT_EQ(-1, notifier_->addHandler(&other));
  EXPECT_EQ(0, notifier_->removeHandler(&other));
  EXPECT_EQ(-2, notifier_->removeHandler(&other));
  // `other` was added and removed again before this call, so the fixture's recorder alone may see
  // the event.
  notifier_->onLoginResult(0, 5);
  drain();
  EXPECT_EQ(0u, other.count());
  EXPECT_EQ(1u, recorder_.count());

  // A notifier made without a handler reports to nobody.
  PyxEventNotifier none(nullptr);
  none.onLoginResult(0, 6);
  drain();
  EXPECT_EQ(1u, recorder_.count());
}

TEST_F(EventNotifierTest, HandlerReleasedOrReplacedWhileEventsAreQueuedIsNeverCalledAgain) {
  // Blocking the queue keeps the next four results pending, so that the notifier they came from is
  // gone before any of them can run.
  std::promise<void> release = queue_->block();
  notifier_->onLoginResult(0, 1);
  notifier_->onPublishResult(2, 0);
  notifier_->onRemoveLockResult(LockResult{"room", "l", 3, 0});
  notifier_->onLeaveResult(4, "s", "u", 0);

  // Released and replaced by a new client's notifier with another handler.
  PyxEventRecorder replacement;
  // The new notifier is constructed before the assignment destroys the old one, so both exist for
  // a moment and the old one's pending deliveries must not reach either handler.
  notifier_ = std::make_unique<PyxEventNotifier>(&replacement);
  notifier_->onLoginResult(0, 5);
  // Unblocking earlier would let the first four results reach `recorder_` legitimately, and the
  // count of zero below would no longer hold.
  release.set_value();
  drain();

  EXPECT_EQ(0u, recorder_.count());
  ASSERT_EQ(1u, replacement.count());
  EXPECT_EQ(5u, replacement.events()[0].requestId);
}

TEST_F(EventNotifierTest, NotifierReleasedInsideAHandlerCallStopsTheRest) {
  // The hook runs inside the delivery, so the notifier is destroyed while one of its own callbacks
  // is still on the stack.
  recorder_.onEvent = [this](const PyxRecordedEvent& e) {
    if (e.op == "onLeaveResult") notifier_.reset();
  };
  // Both results must be queued before the first is delivered. Otherwise the hook could reset
  // `notifier_` on the queue's thread before this thread makes its second call through it.
  std::promise<void> release = queue_->block();
  // The leave delivery still updates the notifier's state after the call.
  notifier_->onLeaveResult(1, "s", "u", 0);
  notifier_->onPublishResult(2, 0);
  release.set_value();
  drain();
  const auto events = recorder_.events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("onLeaveResult", events[0].op);
}

TEST_F(EventNotifierTest, WithoutAnEventQueueResultsAreDroppedNotMisdelivered) {
  // Publishing 0 stands for having no event queue at all; the second half covers an id that was
  // valid once.
  ScopedEventQueue::publish(0);
  notifier_->onPublishResult(1, 0);
  // A queue id that no longer names a queue.
  const int gone = xpal_mpq_create_flags(0, 0, 0, "gone", nullptr, nullptr, nullptr);
  ASSERT_GT(gone, 0);
  // Waiting for the destruction makes sure the id is stale by the time it is published.
  xpal_mpq_destroy_wait(gone);
  ScopedEventQueue::publish(gone);
  notifier_->onPublishResult(2, 0);
  drain();
  EXPECT_EQ(0u, recorder_.count());

  ScopedEventQueue::publish(queue_->id());
  // The same notifier delivers again once a live queue is published. `only()` also requires that
  // results 1 and 2 were dropped for good and do not turn up late.
  notifier_->onPublishResult(3, 0);
  drain();
  EXPECT_EQ(3u, only("onPublishResult").requestId);
}

// Seven calls give five events. A join result counts as a duplicate when it repeats the last
// request id seen for its channel, whatever the code: id 8 with code -1 is remembered just as id 7
// with code 0 is.
TEST_F(EventNotifierTest, DuplicateJoinResultsAreDroppedUntilTheChannelIsLeft) {
  notifier_->onJoinResult(7, "s", "me", 0);
  notifier_->onJoinResult(7, "s", "me", 0);   // duplicate
  notifier_->onJoinResult(8, "s", "me", -1);  // another request: delivered, remembered
  notifier_->onJoinResult(8, "s", "me", -1);  // duplicate of that one
  notifier_->onJoinResult(7, "t", "me", 0);   // other channel
  notifier_->onLeaveResult(9, "s", "me", 0);
  // Id 8 was the last one remembered for "s", so this result would be dropped if the leave before
  // it had not cleared the memory.
  notifier_->onJoinResult(8, "s", "me", 0);  // same id again after the leave
  drain();
  std::vector<std::string> seen;
  for (const auto& e : recorder_.events()) {
    seen.push_back(e.op + ":" + e.channel + ":" + std::to_string(e.requestId));
  }
  EXPECT_EQ((Strings{"onJoinResult:s:7", "onJoinResult:s:8", "onJoinResult:t:7",
                     "onLeaveResult:s:9", "onJoinResult:s:8"}),
            seen);
}

TEST_F(EventNotifierTest, TopicUpdatesStartWithASnapshotAfterJoiningOrLeaving) {
  const PyxTopicMap none;
  // Each topic maps to a list of user ids and a parallel list of their metadata, recorded as
  // "t1:u1/m1,u2/m2". A user without a matching metadata entry is recorded with an empty one, as
  // in "t0:u0/".
  const PyxTopicMap added{{"t1", {{"u1", "u2"}, {"m1", "m2"}}}};
  const PyxTopicMap removed{{"t0", {{"u0"}, {}}}};  // meta list shorter than the ids

  // An empty first update is still delivered, because it is the snapshot, and it clears the
  // pending mark for the channel.
  notifier_->onChannelTopicUpdate("s", "me", none, none, 1);  // snapshot, no topics
  drain();
  PyxRecordedEvent e = only("onTopicEvent");
  EXPECT_EQ((std::vector<int64_t>{kPyxTopicSnapshot, 0, 1, 1}), e.numbers);
  EXPECT_FALSE(notifier_->topicSnapshotPendingForTest("s"));

  recorder_.clear();
  // After the snapshot, one update with both additions and removals becomes two events, the joins
  // before the leaves. The empty update that follows adds none, hence two in total.
  notifier_->onChannelTopicUpdate("s", "me", added, removed, 2);
  notifier_->onChannelTopicUpdate("s", "me", none, none, 3);  // nothing
  drain();
  auto events = recorder_.eventsOf("onTopicEvent");
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(kPyxTopicRemoteJoin, events[0].numbers[0]);
  EXPECT_EQ(Strings{"t1:u1/m1,u2/m2"}, events[0].list1);
  EXPECT_EQ("me", events[0].name);
  EXPECT_EQ(kPyxTopicRemoteLeave, events[1].numbers[0]);
  EXPECT_EQ(Strings{"t0:u0/"}, events[1].list1);

  // A leave result delivered makes the next update a snapshot again.
  recorder_.clear();
  notifier_->onLeaveResult(1, "s", "me", 0);
  // The pending mark is set when the leave result is delivered, not when it is posted, so the
  // check below needs this drain.
  drain();
  EXPECT_TRUE(notifier_->topicSnapshotPendingForTest("s"));
  // The same arguments gave two events above. As a snapshot they give one that lists the added
  // topics, and the removal of "t0" is not reported.
  notifier_->onChannelTopicUpdate("s", "me", added, removed, 4);
  drain();
  events = recorder_.eventsOf("onTopicEvent");
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(kPyxTopicSnapshot, events[0].numbers[0]);
  EXPECT_EQ(Strings{"t1:u1/m1,u2/m2"}, events[0].list1);

  // So does resetTopicSnapshot.
  recorder_.clear();
  notifier_->resetTopicSnapshot("s");
  // With nothing but a removal, the snapshot still arrives and carries no topics.
  notifier_->onChannelTopicUpdate("s", "me", none, removed, 5);
  drain();
  events = recorder_.eventsOf("onTopicEvent");
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(kPyxTopicSnapshot, events[0].numbers[0]);
  EXPECT_EQ(0, events[0].numbers[1]);
}

TEST_F(EventNotifierTest, MessageEventsTakeChannelAndMessageTypeFromTheKind) {
  // Kinds 1, 4 and 100 expect channel type 1, the others 3; kinds 0 and 1 expect message type 1,
  // the others 0.
  struct Case {
    int32_t kind;
    int32_t channelType;
    int32_t messageType;
  } cases[] = {{0, 3, 1}, {1, 1, 1}, {3, 3, 0}, {4, 1, 0}, {6, 3, 0}, {100, 1, 0}, {-3, 3, 0}};
  for (const Case& c : cases) {
    PyxMessage m;
    m.kind = c.kind;
    m.publisher = "alice";
    m.target = "room";
    // The explicit length keeps the zero byte and the "b" after it; built from the bare literal,
    // the string would end at "a". The check on `text` requires all three bytes to arrive.
    m.payload = std::string("a\0b", 3);
    if (c.kind == 1) m.properties["customType"] = "ct";
    notifier_->onMessageEvent(m, 99);
  }
  drain();
  const auto events = recorder_.eventsOf("onMessageEvent");
  ASSERT_EQ(std::size(cases), events.size());
  // Matching events to cases by index relies on deliveries keeping the order of the calls.
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ(cases[i].channelType, events[i].channelType);
    EXPECT_EQ(cases[i].messageType, events[i].numbers[0]);
    EXPECT_EQ(99, events[i].numbers[1]);
    EXPECT_EQ("room", events[i].channel);
    EXPECT_EQ("", events[i].name);
    EXPECT_EQ(std::string("a\0b", 3), events[i].text);
    // `list1` holds the publisher and then the custom type, which is empty unless the message has
    // the `customType` property, set here for kind 1 alone.
    EXPECT_EQ((Strings{"alice", cases[i].kind == 1 ? "ct" : ""}), events[i].list1);
  }

  recorder_.clear();
  notifier_->onTopicMessage("s", "t", "bob", "x", 0, nullptr, 5);
  drain();
  const PyxRecordedEvent topic = only("onMessageEvent");
  EXPECT_EQ(kPyxChannelStream, topic.channelType);
  EXPECT_EQ("t", topic.name);
  EXPECT_EQ((Strings{"bob", ""}), topic.list1);
}

TEST_F(EventNotifierTest, UserIdsPublishersAndTargetsAreLoggedMasked) {
  // The capture has to exist before the calls whose log lines it counts.
  zorva::testing::ServiceLogCapture capture;
  PyxMessage m;
  m.kind = kPyxKindUserString;
  m.publisher = "publisher-4711";
  m.target = "target-4712";
  notifier_->onMessageEvent(m, 1);
  notifier_->onTopicMessage("stream", "topic", "publisher-4713", "x", 0, nullptr, 2);
  notifier_->onJoinResult(1, "stream", "user-4714", 0);
  notifier_->onLeaveResult(2, "stream", "user-4715", 0);
  PyxMetadataRecord record;
  record.target = "target-4716";
  notifier_->onStorageEvent(0, record, 3);
  drain();
  // These two checks show that log lines were written and captured; without them, the zero counts
  // below would also pass on an empty log.
  EXPECT_GT(capture.count("message received"), 0);
  EXPECT_GT(capture.count("on join result"), 0);
  // Every id has its own number, so a failure names the call that logged it in full.
  for (const char* id : {"publisher-4711", "target-4712", "publisher-4713", "user-4714",
                         "user-4715", "target-4716"}) {
    EXPECT_EQ(0, capture.count(id)) << id;
  }
}

// Operations 2 and 4 both end in the remove callback, while 3 for a user and 5 for a channel
// produce no callback.
TEST_F(EventNotifierTest, MetadataResultsChooseTheirOperationByTypeAndOperation) {
  struct Case {
    int32_t metadataType;
    int32_t operation;
    const char* op;  // nullptr: not delivered
  } cases[] = {
      {kPyxMetadataUser, 0, "onSetUserMetadataResult"},
      {kPyxMetadataUser, 1, "onUpdateUserMetadataResult"},
      {kPyxMetadataUser, 2, "onRemoveUserMetadataResult"},
      {kPyxMetadataUser, 4, "onRemoveUserMetadataResult"},
      {kPyxMetadataUser, 3, nullptr},
      {kPyxMetadataChannel, 0, "onSetChannelMetadataResult"},
      {kPyxMetadataChannel, 1, "onUpdateChannelMetadataResult"},
      {kPyxMetadataChannel, 2, "onRemoveChannelMetadataResult"},
      {kPyxMetadataChannel, 4, "onRemoveChannelMetadataResult"},
      {kPyxMetadataChannel, 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.metadataType) + "/" + std::to_string(c.operation));
    recorder_.clear();
    // Both targets start with "*s*" on purpose: for a channel it marks a stream channel and is
    // stripped, giving "chan", while a user id with the same start must come through unchanged.
    const std::string target = c.metadataType == kPyxMetadataUser ? "*s*user" : "*s*chan";
    notifier_->onModifyMetadataResult(42, target, c.metadataType, c.operation, -12001);
    drain();
    const auto events = recorder_.events();
    if (c.op == nullptr) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.op, events[0].op);
    EXPECT_EQ(42u, events[0].requestId);
    EXPECT_EQ(-12001, events[0].code);
    if (c.metadataType == kPyxMetadataUser) {
      EXPECT_EQ("*s*user", events[0].channel);  // a user id is never a key
    } else {
      EXPECT_EQ("chan", events[0].channel);
      EXPECT_EQ(kPyxChannelStream, events[0].channelType);
    }
  }
}

TEST_F(EventNotifierTest, MetadataReadsStorageEventsAndSubscriptions) {
  PyxMetadataRecord record;
  record.target = "room";
  record.metadataType = kPyxMetadataChannel;
  record.majorRevision = 12;
  record.entries = {{"k", "v", 3, 4, "al"}, {"k2", "v2", 0, 0, ""}};
  notifier_->onGetMetadataResult(1, record, 0);
  // The record is changed before the queue is drained, so the test also requires the first result
  // to report the values it was called with.
  record.target = "bob";
  record.metadataType = kPyxMetadataUser;
  notifier_->onGetMetadataResult(2, record, -1);
  drain();
  PyxRecordedEvent e = only("onGetChannelMetadataResult");
  EXPECT_EQ("room", e.channel);
  EXPECT_EQ(kPyxChannelMessage, e.channelType);
  EXPECT_EQ(12, e.numbers[2]);
  // An entry is recorded as key=value/author/revision/time, so {"k", "v", 3, 4, "al"} reads
  // "k=v/al/3/4".
  EXPECT_EQ((Strings{"k=v/al/3/4", "k2=v2//0/0"}), e.list1);
  e = only("onGetUserMetadataResult");
  EXPECT_EQ("bob", e.channel);
  EXPECT_EQ(-1, e.code);

  // Storage events: user metadata, a stream channel's, and a deleted document.
  recorder_.clear();
  notifier_->onStorageEvent(kPyxStorageUpdate, record, 7);
  record.target = "*s*stream";
  record.metadataType = kPyxMetadataChannel;
  record.deleted = true;
  notifier_->onStorageEvent(kPyxStorageSnapshot, record, 8);
  drain();
  const auto events = recorder_.eventsOf("onStorageEvent");
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("bob", events[0].channel);
  EXPECT_EQ(kPyxChannelUser, events[0].channelType);
  EXPECT_EQ((std::vector<int64_t>{kPyxStorageUser, kPyxStorageUpdate, 12, 7}), events[0].numbers);
  EXPECT_EQ("stream", events[1].channel);
  EXPECT_EQ(kPyxChannelStream, events[1].channelType);
  // The record still has major revision 12, but a deleted document is reported with revision 0.
  EXPECT_EQ((std::vector<int64_t>{kPyxStorageChannel, kPyxStorageSnapshot, 0, 8}),
            events[1].numbers);

  // Subscriptions: user metadata by the flag, channel metadata never.
  recorder_.clear();
  notifier_->onSubscribeUserMetadataResult({5, "bob", kPyxMetadataUser, true, 0, 0});
  notifier_->onSubscribeUserMetadataResult({6, "bob", kPyxMetadataUser, false, -12015, 0});
  notifier_->onSubscribeUserMetadataResult({7, "room", kPyxMetadataChannel, true, 0, 0});
  drain();
  // Of three calls two are delivered: the flag selects subscribe or unsubscribe for user metadata,
  // and request 7 is dropped because its type is channel metadata.
  EXPECT_EQ(2u, recorder_.count());
  EXPECT_EQ(5u, only("onSubscribeUserMetadataResult").requestId);
  EXPECT_EQ(-12015, only("onUnsubscribeUserMetadataResult").code);
}

TEST_F(EventNotifierTest, LockEventsAndResultsNameTheChannelFromItsKey) {
  LockInfoMap locks{{"a", {"alice", 10, 2, 0}}, {"b", {"", 20, 3, 0}}};
  // The key "*s*s1" names stream channel "s1", and a key without the prefix, like "room" below,
  // names a message channel.
  notifier_->onLockEvent(locks, {"*s*s1", 0, 0}, 9);
  notifier_->onLockEvent({}, {"room", 0, 0}, 10);
  drain();
  auto events = recorder_.eventsOf("onLockEvent");
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("s1", events[0].channel);
  EXPECT_EQ(kPyxChannelStream, events[0].channelType);
  EXPECT_EQ((std::vector<int64_t>{3, 9}), events[0].numbers);  // the last lock's type
  EXPECT_EQ((Strings{"a/alice/10", "b//20"}), events[0].list1);
  // With no lock to take a type from, the event is reported as a snapshot.
  EXPECT_EQ((std::vector<int64_t>{kPyxLockSnapshot, 10}), events[1].numbers);

  recorder_.clear();
  notifier_->onSetLockResult({"room", "l1", 1, 0});
  notifier_->onRemoveLockResult({"*s*s", "l2", 2, -14001});
  notifier_->onReleaseLockResult({"room", "l3", 3, 0});
  notifier_->onRevokeLockResult({"room", "l4", 4, 0});
  notifier_->onAcquireLockResult("*s*s", "l5", -14002, "held by bob", 5);
  notifier_->onGetLocksResult(locks, {"room", 6, 0});
  drain();
  // Channel type 1 goes with the plain key "room" and 2 with the "*s*" keys. `onGetLocksResult`
  // concerns the whole channel, so its lock name is empty.
  struct Expect {
    const char* op;
    uint64_t id;
    const char* channel;
    int32_t type;
    const char* lock;
  } expected[] = {
      {"onSetLockResult", 1, "room", 1, "l1"},     {"onRemoveLockResult", 2, "s", 2, "l2"},
      {"onReleaseLockResult", 3, "room", 1, "l3"}, {"onRevokeLockResult", 4, "room", 1, "l4"},
      {"onAcquireLockResult", 5, "s", 2, "l5"},    {"onGetLocksResult", 6, "room", 1, ""},
  };
  for (const Expect& x : expected) {
    SCOPED_TRACE(x.op);
    const PyxRecordedEvent e = only(x.op);
    EXPECT_EQ(x.id, e.requestId);
    EXPECT_EQ(x.channel, e.channel);
    EXPECT_EQ(x.type, e.channelType);
    EXPECT_EQ(x.lock, e.name);
  }
  EXPECT_EQ("held by bob", only("onAcquireLockResult").text);
  EXPECT_EQ((Strings{"a/alice/10", "b//20"}), only("onGetLocksResult").list1);
}

// The four calls use different overloads, and each must fill its own fields: a single user goes to
// `name`, one user's state to `list1`, the interval's three user lists to `list2` to `list4`, and
// per-user states to `list5`.
TEST_F(EventNotifierTest, PresenceEventsFillTheirOwnBlocks) {
  const PyxUserStateMap users{{"u1", {{"k", "v"}}}, {"u2", {}}};
  notifier_->onPresenceEvent("room", 1, kPyxPresenceRemoteJoin, "u1", 1);
  notifier_->onPresenceEvent("room", 1, kPyxPresenceSnapshot, users, 2);
  notifier_->onPresenceEvent("room", 1, kPyxPresenceStateChanged, "u1", PyxStateMap{{"a", "b"}}, 3);
  notifier_->onPresenceEvent("room", 1, kPyxPresenceInterval, {"j1", "j2"}, {"l1"}, {}, users, 4);
  drain();
  const auto events = recorder_.eventsOf("onPresenceEvent");
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ("u1", events[0].name);
  EXPECT_TRUE(events[0].list5.empty());
  EXPECT_EQ("", events[1].name);
  EXPECT_EQ((Strings{"u1:k=v", "u2:"}), events[1].list5);
  EXPECT_EQ((Strings{"a=b"}), events[2].list1);
  EXPECT_EQ((Strings{"j1", "j2"}), events[3].list2);
  EXPECT_EQ((Strings{"l1"}), events[3].list3);
  EXPECT_TRUE(events[3].list4.empty());
  EXPECT_EQ((Strings{"u1:k=v", "u2:"}), events[3].list5);
}

TEST_F(EventNotifierTest, WhoNowWhereNowAndStateReads) {
  notifier_->onWhoNowResult(1, 17, 0, false);
  // The last argument selects the callback: true reports through `onGetOnlineUsersResult`, false
  // through `onWhoNowResult`. Despite the method's name, request 3 passes code 0 and a next page.
  notifier_->onWhoNowFailed(2, {{"u", {{"k", "v"}}}}, "", -1, true);
  notifier_->onWhoNowFailed(3, {}, "page2", 0, false);
  // The same kind of flag sends request 4 to `onGetUserChannelsResult`, while request 5 goes to
  // `onWhereNowResult`. Channel keys are resolved here too: "*s*s" is recorded as "s/2".
  notifier_->onWhereNowResult(4, {"room", "*s*s"}, 0, true);
  notifier_->onWhereNowResult(5, {}, -2, false);
  notifier_->onPresenceGetStateResult(6, "u", {{"k", "v"}}, 0);
  drain();
  auto who = recorder_.eventsOf("onWhoNowResult");
  ASSERT_EQ(2u, who.size());
  EXPECT_EQ((std::vector<int64_t>{17, 1, 1}), who[0].numbers);  // count only: both null
  EXPECT_EQ("page2", who[1].text);
  EXPECT_EQ(0, who[1].numbers[2]);
  const PyxRecordedEvent online = only("onGetOnlineUsersResult");
  EXPECT_EQ((Strings{"u:k=v"}), online.list5);
  EXPECT_EQ(1, online.numbers[2]);  // empty next page is null
  EXPECT_EQ((Strings{"room/1", "s/2"}), only("onGetUserChannelsResult").list1);
  EXPECT_EQ(-2, only("onWhereNowResult").code);
  EXPECT_EQ((Strings{"u:k=v"}), only("onPresenceGetStateResult").list5);
}

TEST_F(EventNotifierTest, HistoryIsDeliveredNewestFirst) {
  PyxHistoryRecords records;
  // The records are inserted as 20, 10, 30, so the expected 30, 20, 10 matches neither the
  // insertion order nor its reverse.
  records.emplace(20, PyxHistoryRecord{1, "b", "two", "", 20});
  records.emplace(10, PyxHistoryRecord{0, "a", "one", "ct", 10});
  records.emplace(30, PyxHistoryRecord{1, "c", "three", "", 30});
  notifier_->onGetHistoryMessagesResult(9, records, 5, 0);
  drain();
  const PyxRecordedEvent e = only("onGetHistoryMessagesResult");
  EXPECT_EQ((Strings{"c/three//1/30", "b/two//1/20", "a/one/ct/0/10"}), e.list1);
  EXPECT_EQ(std::vector<int64_t>{5}, e.numbers);
}

TEST_F(EventNotifierTest, TopicResultsCarryTheirUserListsAndKeepSharedListsAlive) {
  notifier_->onSubscribeTopicResult("s", "t", "me", {"a", "b"}, {"c"}, 3, -11011);
  notifier_->onJoinTopicResult("s", "t", "me", "meta", 0, 4);
  notifier_->onLeaveTopicResult("s", "t", "me", "", -1, 5);
  {
    // The caller's list and its storage go away before the delivery runs.
    auto storage = std::make_shared<std::vector<std::string>>(Strings{"x", "y"});
    // The pointers are taken after `storage` is complete, since a growing vector could move its
    // strings and leave earlier pointers dangling.
    auto pointers = std::make_shared<std::vector<const char*>>();
    for (auto& s : *storage) pointers->push_back(s.c_str());
    // The list is just pointers, so its deleter captures both vectors; the strings live as long as
    // some copy of `list` does. After this block the notifier's share is what keeps "x" and "y"
    // readable.
    auto list =
        std::shared_ptr<const PyxUserList>(new PyxUserList{pointers->data(), pointers->size()},
                                           [storage, pointers](const PyxUserList* p) { delete p; });
    notifier_->onGetSubscribedUserListResult(6, "s", "t", list, 0);
  }
  drain();
  PyxRecordedEvent e = only("onSubscribeTopicResult");
  EXPECT_EQ((Strings{"a", "b"}), e.list1);
  EXPECT_EQ((Strings{"c"}), e.list2);
  EXPECT_EQ(-11011, e.code);
  EXPECT_EQ("meta", only("onJoinTopicResult").text);
  EXPECT_EQ(5u, only("onLeaveTopicResult").requestId);
  EXPECT_EQ((Strings{"x", "y"}), only("onGetSubscribedUserListResult").list1);
}

TEST_F(EventNotifierTest, LinkStateEventsCarryTheReasonTextAndChannelLists) {
  notifier_->onLinkStateEvent(2, 1, 1, 0, 2, 77, {"a", "b"}, {}, true);
  notifier_->onLinkStateEvent(5, 2, 2, 4, 200, 78, {"s"}, {"u"}, false);
  notifier_->onConnectionStateChanged(3, 0, "");
  drain();
  const auto events = recorder_.eventsOf("onLinkStateEvent");
  ASSERT_EQ(2u, events.size());
  // The first five numbers are the leading arguments, followed by the flag as 1 and the timestamp
  // 77.
  EXPECT_EQ((std::vector<int64_t>{2, 1, 1, 0, 2, 1, 77}), events[0].numbers);
  EXPECT_EQ("Login success", events[0].text);
  EXPECT_EQ((Strings{"a", "b"}), events[0].list1);
  EXPECT_TRUE(events[0].list2.empty());
  EXPECT_EQ("", events[1].text);  // unknown reason
  EXPECT_EQ((Strings{"u"}), events[1].list2);
  EXPECT_EQ((std::vector<int64_t>{3, 0}), only("onConnectionStateChanged").numbers);
}

}  // namespace
}  // namespace zorva::pyx
