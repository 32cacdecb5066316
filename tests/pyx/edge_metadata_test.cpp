// Channel and user metadata end to end: the public storage interface of
// messaging clients logged in over real TCP links to the loopback edge, which
// keeps the documents and pushes update events to subscribers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "edge_storage_support.h"
#include "fakes/service_log_capture.h"
#include "pyx/storage/metadata_packets.h"
#include "pyx/storage/storage_impl.h"

namespace zorva::pyx::testing {
namespace {

using zorva::testing::FakeEdgeStorage;

// An application's metadata record over its own item array.
struct Meta {
  // Takes the list by value and moves it in, so the record owns its items whatever the caller
  // passed. The default major of -1 sets no condition on the document's revision: later writes
  // here use it at revisions 1 and 2 and still succeed.
  explicit Meta(std::vector<PyxMetadataItem> list, int64_t major = -1) : items(std::move(list)) {
    // `data` holds a raw pointer into `items`, so it is filled in the body, once the member vector
    // has its contents. Anything that reallocates `items` afterwards would leave the pointer
    // dangling.
    data = PyxMetadata{major, items.data(), items.size()};
  }
  // A memberwise copy would have its own `items` but a `data` still pointing into the source's
  // array. Declaring these also suppresses the implicit moves, so a Meta stays where it was built.
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;
  std::vector<PyxMetadataItem> items;
  PyxMetadata data;
};

// Author and time are left blank for the server to fill in when the options ask for it. A revision
// of -1 leaves the item's own revision unchecked.
PyxMetadataItem item(const char* key, const char* value, int64_t revision = -1) {
  return PyxMetadataItem{key, value, "", revision, 0};
}

// The recorded time is compared exactly, so the expected lists hold only while the server stamps a
// write with its starting time.
const std::string kStamp = std::to_string(FakeEdgeStorage::kStartMs);

using EdgeMetadataTest = EdgeStorageTest;

// Follows one document through its revisions: the set makes it 1, the conditioned update 2, the
// two refused updates change nothing, and the remove makes it 3. The stream channel and the user
// then each start again from 1.
TEST_F(EdgeMetadataTest, ChannelAndUserMetadataRoundTripThroughTheServer) {
  EdgeClient& a = client("a");
  IPyxStorage& s = a.storage();
  std::vector<uint64_t> ids;
  // Notes each request id before waiting for its result, so refused requests are covered by the
  // exactly-once check at the end too. Gets add their ids by hand because they need the whole
  // event, not just the code.
  auto code = [&](const char* op, uint64_t id) {
    ids.push_back(id);
    return a.result(op, id).code;
  };
  uint64_t id = 0;
  // Asks for author and time on each written item. Writing with `plain` leaves them empty, so
  // "color=red/a/1/" plus the stamp turns into "color=blue//2/0" after the update.
  const PyxMetadataOptions recorded{true, true};
  const PyxMetadataOptions plain{};

  Meta set({item("color", "red"), item("size", "9")});
  s.setChannelMetadata("room", kPyxChannelMessage, set.data, recorded, "", id);
  EXPECT_EQ(0, code("onSetChannelMetadataResult", id));
  s.getChannelMetadata("room", kPyxChannelMessage, id);
  PyxRecordedEvent got = a.result("onGetChannelMetadataResult", id);
  ids.push_back(id);
  EXPECT_EQ(0, got.code);
  // Index 2 holds the document's major revision. One set with two items advances it by one, not by
  // two, and both items take revision 1.
  EXPECT_EQ(1, got.numbers.at(2));
  EXPECT_EQ((std::vector<std::string>{"color=red/a/1/" + kStamp, "size=9/a/1/" + kStamp}),
            got.list1);

  // Conditioned on the major revision and on the item's revision.
  Meta update({item("color", "blue", 1)}, 1);
  s.updateChannelMetadata("room", kPyxChannelMessage, update.data, plain, "", id);
  EXPECT_EQ(0, code("onUpdateChannelMetadataResult", id));
  // "size" is at revision 1, so 5 does not match. The major is left at -1, which makes the item's
  // condition the one that refuses the write.
  Meta outdated({item("size", "10", 5)});
  s.updateChannelMetadata("room", kPyxChannelMessage, outdated.data, plain, "", id);
  EXPECT_EQ(kPyxErrStorageOutdatedRevision, code("onUpdateChannelMetadataResult", id));
  // No revision is given at all, yet the update is refused because "shape" was never written: an
  // update changes existing keys, whereas a set also creates them.
  Meta missing({item("shape", "round")});
  s.updateChannelMetadata("room", kPyxChannelMessage, missing.data, plain, "", id);
  EXPECT_EQ(kPyxErrStorageOutdatedRevision, code("onUpdateChannelMetadataResult", id));
  // The key alone picks the item to remove, so the value is left empty.
  Meta remove({item("size", "")});
  s.removeChannelMetadata("room", kPyxChannelMessage, remove.data, plain, "", id);
  EXPECT_EQ(0, code("onRemoveChannelMetadataResult", id));
  s.getChannelMetadata("room", kPyxChannelMessage, id);
  got = a.result("onGetChannelMetadataResult", id);
  ids.push_back(id);
  EXPECT_EQ(3, got.numbers.at(2));
  // "color" stays at 2 while the document is at 3: an item keeps the revision of the write that
  // last touched it.
  EXPECT_EQ((std::vector<std::string>{"color=blue//2/0"}), got.list1);

  // A stream channel's document lives under its own key.
  Meta stream({item("mode", "live")});
  s.setChannelMetadata("room", kPyxChannelStream, stream.data, plain, "", id);
  EXPECT_EQ(0, code("onSetChannelMetadataResult", id));
  EXPECT_EQ(R"({"_rev":1,"mode":"live","_rev_mode":1})", storage().metadataJson(true, "*s*room"));
  s.getChannelMetadata("room", kPyxChannelStream, id);
  got = a.result("onGetChannelMetadataResult", id);
  ids.push_back(id);
  // The application gets the plain name back; the "*s*" prefix shows up only in the server's key.
  EXPECT_EQ("room", got.channel);
  EXPECT_EQ(kPyxChannelStream, got.channelType);
  EXPECT_EQ((std::vector<std::string>{"mode=live//1/0"}), got.list1);

  // User metadata, and a remove without items that clears the document.
  Meta mood({item("mood", "calm")});
  s.setUserMetadata("a", mood.data, plain, id);
  EXPECT_EQ(0, code("onSetUserMetadataResult", id));
  Meta nothing({});
  s.removeUserMetadata("a", nothing.data, plain, id);
  EXPECT_EQ(0, code("onRemoveUserMetadataResult", id));
  s.getUserMetadata("a", id);
  got = a.result("onGetUserMetadataResult", id);
  ids.push_back(id);
  // Clearing counts as a write: the set gave 1 and the clear gives 2, so the revision goes on
  // instead of starting over with the emptied document.
  EXPECT_EQ(2, got.numbers.at(2));
  EXPECT_TRUE(got.list1.empty());
  EXPECT_EQ(1u, storage().requestCount(kUriMetadataClearRequest));

  // Checked last, so a repeated result had the later round trips in which to turn up.
  for (uint64_t each : ids) EXPECT_EQ(1u, a.resultCount(each)) << each;
}

// The name is distinctive on purpose: a one-letter user such as "a" would match nearly any log
// line.
TEST_F(EdgeMetadataTest, LogsNameTheKeysButNeitherValuesNorTheUser) {
  // Made before the client, so the lines logged during login are searched for the user as well.
  zorva::testing::ServiceLogCapture capture;
  EdgeClient& a = client("mallory42");
  uint64_t id = 0;
  Meta mood({item("mood", "cheerful")});
  a.storage().setUserMetadata("mallory42", mood.data, PyxMetadataOptions{}, id);
  EXPECT_EQ(0, a.result("onSetUserMetadataResult", id).code);
  a.storage().getUserMetadata("mallory42", id);
  EXPECT_EQ(0, a.result("onGetUserMetadataResult", id).code);
  // This positive count keeps the two zero counts below from passing merely because nothing was
  // logged.
  EXPECT_GT(capture.count("keys: mood"), 0);
  EXPECT_EQ(0, capture.count("cheerful"));
  EXPECT_EQ(0, capture.count("mallory42"));
}

// With two links the server sends a's copy of each event twice, and the application may see it
// once.
TEST_F(EdgeMetadataTest, UpdateEventsReachEachSubscriberOnceWhicheverLinkCarriesThem) {
  EdgeClient& a = client("a", /*links=*/2);
  EdgeClient& b = client("b");
  uint64_t id = 0;
  a.storage().subscribeUserMetadata("b", id);
  EXPECT_EQ(0, a.result("onSubscribeUserMetadataResult", id).code);
  EXPECT_EQ(1u, a.resultCount(id));
  // The cast is unchecked and relies on PyxStorageImpl being the object behind the interface. This
  // call returns its code directly, with no request id to wait for.
  EXPECT_EQ(0, static_cast<PyxStorageImpl&>(a.storage()).subscribeChannelMetadata("room", 1));
  // Both links subscribed.
  ASSERT_TRUE(zorva::testing::waitFor([&] {
    // One subscriber entry per link. Writing before both exist could send an event over a single
    // link, and no duplicate would then have to be dropped.
    return storage().metadataSubscribers(false, "b").size() == 2 &&
           storage().metadataSubscribers(true, "room").size() == 2;
  }));

  // Each write is answered before the next is sent, which fixes the revisions at 1, 2 and 3.
  for (const char* value : {"1", "2", "3"}) {
    Meta mood({item("mood", value)});
    b.storage().setUserMetadata("b", mood.data, PyxMetadataOptions{}, id);
    ASSERT_EQ(0, b.result("onSetUserMetadataResult", id).code);
  }
  Meta topic({item("topic", "news")});
  b.storage().setChannelMetadata("room", kPyxChannelMessage, topic.data, PyxMetadataOptions{}, "",
                                 id);
  ASSERT_EQ(0, b.result("onSetChannelMetadataResult", id).code);
  a.events("onStorageEvent", 4);
  // A later write goes out on both links after every copy of the earlier
  // ones: once it is shown, the copies it followed on its link are in, and
  // none of them may be shown again.
  Meta later({item("topic", "later")});
  b.storage().setChannelMetadata("room", kPyxChannelMessage, later.data, PyxMetadataOptions{}, "",
                                 id);
  ASSERT_EQ(0, b.result("onSetChannelMetadataResult", id).code);
  a.events("onStorageEvent", 5);

  std::vector<std::string> seen;
  // Flattens an event to target, event type, major revision and first item: "b:3:2:mood=2//2/0" is
  // an update of b that brought the document to revision 2.
  for (const auto& e : a.recorder.eventsOf("onStorageEvent")) {
    seen.push_back(e.channel + ":" + std::to_string(e.numbers.at(1)) + ":" +
                   std::to_string(e.numbers.at(2)) + ":" + e.list1.at(0));
  }
  // Event type 1 (snapshot) first for each target, then 3 (update). The two
  // targets' events may interleave.
  std::sort(seen.begin(), seen.end());
  // Sorting keeps duplicates, so an event shown twice would make a sixth entry and fail the
  // comparison.
  EXPECT_EQ((std::vector<std::string>{"b:1:1:mood=1//1/0", "b:3:2:mood=2//2/0", "b:3:3:mood=3//3/0",
                                      "room:1:1:topic=news//1/0", "room:3:2:topic=later//2/0"}),
            seen);
  EXPECT_TRUE(b.recorder.eventsOf("onStorageEvent").empty());

  // Unsubscribed on both links, a's copy of b's next write stops coming.
  a.storage().unsubscribeUserMetadata("b", id);
  EXPECT_EQ(0, a.result("onUnsubscribeUserMetadataResult", id).code);
  // Waits for the server's view, since a link still listed there would carry the next write to a.
  ASSERT_TRUE(
      zorva::testing::waitFor([&] { return storage().metadataSubscribers(false, "b").empty(); }));
  Meta unheard({item("mood", "4")});
  b.storage().setUserMetadata("b", unheard.data, PyxMetadataOptions{}, id);
  ASSERT_EQ(0, b.result("onSetUserMetadataResult", id).code);
  // The channel a still follows: its event would come after the copy.
  Meta last({item("topic", "last")});
  b.storage().setChannelMetadata("room", kPyxChannelMessage, last.data, PyxMetadataOptions{}, "",
                                 id);
  ASSERT_EQ(0, b.result("onSetChannelMetadataResult", id).code);
  // Five events came before, so the sixth must be the channel's. Had "mood=4" been delivered, it
  // would have come first and taken that place.
  const auto events = a.events("onStorageEvent", 6);
  ASSERT_EQ(6u, events.size());
  EXPECT_EQ("room", events.back().channel);
  EXPECT_EQ("topic=last//3/0", events.back().list1.at(0));
}

TEST_F(EdgeMetadataTest, SubscriptionsAreRestoredAfterTheLinkComesBack) {
  EdgeClient& a = client("a");
  EdgeClient& b = client("b");
  uint64_t id = 0;
  a.storage().subscribeUserMetadata("b", id);
  ASSERT_EQ(0, a.result("onSubscribeUserMetadataResult", id).code);
  Meta first({item("mood", "1")});
  b.storage().setUserMetadata("b", first.data, PyxMetadataOptions{}, id);
  a.events("onStorageEvent", 1);

  for (int connection : edge_->connectionsOf("a")) server().closeConnection(connection);
  // The drop has to be seen before waiting for the link again; otherwise waitLinked() could be
  // satisfied by the old link.
  ASSERT_TRUE(untilOnMain([&] { return !a.session().isLinkReady(); }));
  // Timers follow the virtual clock, so a reconnect scheduled on one would not start without this
  // step.
  xpal_vclock_advance(2000);
  ASSERT_TRUE(a.waitLinked());
  const int renewed = edge_->connectionsOf("a").back();
  // Looks for the new connection by its number, because an entry left from the closed one would
  // satisfy a mere count.
  ASSERT_TRUE(zorva::testing::waitFor([&] {
    const std::vector<int> subscribers = storage().metadataSubscribers(false, "b");
    return std::find(subscribers.begin(), subscribers.end(), renewed) != subscribers.end();
  }));

  Meta second({item("mood", "2")});
  b.storage().setUserMetadata("b", second.data, PyxMetadataOptions{}, id);
  const auto events = a.events("onStorageEvent", 2);
  ASSERT_EQ(2u, events.size());
  // Type 3 with two events in total: resubscribing did not show the document at revision 1 as a
  // second snapshot.
  EXPECT_EQ(3, events[1].numbers.at(1));
  EXPECT_EQ((std::vector<std::string>{"mood=2//2/0"}), events[1].list1);
  // The restored subscription is the library's own: no result for it.
  EXPECT_EQ(1u, a.recorder.eventsOf("onSubscribeUserMetadataResult").size());
}

TEST_F(EdgeMetadataTest, LockGuardedWriteNeedsTheLockHeld) {
  EdgeClient& a = client("a");
  EdgeClient& b = client("b");
  uint64_t id = 0;
  a.lock().setLock("room", kPyxChannelMessage, "pen", 60, id);
  ASSERT_EQ(0, a.result("onSetLockResult", id).code);
  Meta note({item("note", "x")});
  auto write = [&](EdgeClient& c) {
    c.storage().setChannelMetadata("room", kPyxChannelMessage, note.data, PyxMetadataOptions{},
                                   "pen", id);
    return c.result("onSetChannelMetadataResult", id).code;
  };

  // The lock exists by now, but setting it does not make a its holder.
  EXPECT_EQ(kPyxErrStorageLockNotAcquired, write(a));
  a.lock().acquireLock("room", kPyxChannelMessage, "pen", false, id);
  ASSERT_EQ(0, a.result("onAcquireLockResult", id).code);
  EXPECT_EQ(0, write(a));
  // Refused although the lock is held, because what counts is that the writer holds it.
  EXPECT_EQ(kPyxErrStorageLockNotAcquired, write(b));
  a.lock().releaseLock("room", kPyxChannelMessage, "pen", id);
  ASSERT_EQ(0, a.result("onReleaseLockResult", id).code);
  EXPECT_EQ(kPyxErrStorageLockNotAcquired, write(a));
  // Only the write made while holding the lock reached the server.
  EXPECT_EQ(1u, storage().requestCount(kUriMetadataModifyRequest));
  // Four writes were tried and one went through, so the document is at revision 1.
  EXPECT_EQ(R"({"_rev":1,"note":"x","_rev_note":1})", storage().metadataJson(true, "room"));
}

TEST_F(EdgeMetadataTest, WriteUnansweredWhenTheLinkDropsIsResentOnceAndAnsweredOnce) {
  EdgeClient& a = client("a");
  // The server still receives and counts requests but sends no answers, which leaves the write
  // pending when the link drops.
  storage().setAnswering(false);
  uint64_t id = 0;
  Meta mood({item("mood", "calm")});
  a.storage().setUserMetadata("a", mood.data, PyxMetadataOptions{}, id);
  ASSERT_TRUE(zorva::testing::waitFor(
      [&] { return storage().requestCount(kUriMetadataModifyRequest) == 1; }));

  for (int connection : edge_->connectionsOf("a")) server().closeConnection(connection);
  ASSERT_TRUE(untilOnMain([&] { return !a.session().isLinkReady(); }));
  // Turned on only after the old link is gone, so the answer has to come over the new one.
  storage().setAnswering(true);
  xpal_vclock_advance(2000);
  ASSERT_TRUE(a.waitLinked());
  // Coming back does not settle the request by itself: it is neither failed by the drop nor
  // reported early.
  EXPECT_EQ(0u, a.resultCount(id));
  // The tracker's resend goes over the new link.
  xpal_vclock_advance(3000);
  EXPECT_EQ(0, a.result("onSetUserMetadataResult", id).code);
  // Leaves time for a further resend or a late timeout to show itself before the final checks.
  xpal_vclock_advance(10000);
  a.storage().getUserMetadata("a", id);
  const PyxRecordedEvent got = a.result("onGetUserMetadataResult", id);
  // Revision 1, not 2, shows that the resent write took effect once.
  EXPECT_EQ(1, got.numbers.at(2));
  // Counts by operation rather than by request id, so a second report under another id would be
  // noticed too.
  EXPECT_EQ(1u, a.recorder.eventsOf("onSetUserMetadataResult").size());
}

}  // namespace
}  // namespace zorva::pyx::testing
