// Locks end to end: the public lock interface of messaging clients logged in
// over real TCP links to the loopback edge, which keeps the locks, queues
// waiting acquires and expires locks on its own clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "edge_storage_support.h"
#include "pyx/lock/lock_packets.h"
#include "pyx/storage/metadata_packets.h"

namespace zorva::pyx::testing {
namespace {

using namespace std::chrono_literals;

// 5000 ms per attempt, two attempts, on the tracker's 500 ms tick.
constexpr uint64_t kRequestTimeoutMs = 10500;

// The helpers work on one fixed channel, "room", of the message type. Except for acquire, settle
// and the local check in holds, they wait for the result and return its content, so a test reads
// as a sequence of finished steps.
class EdgeLockTest : public EdgeStorageTest {
 protected:
  // The time to live is in seconds; the default of 60 shows up again in the listed locks as
  // "pen//60".
  int32_t setLock(EdgeClient& c, const char* lock, int32_t ttl = 60) {
    uint64_t id = 0;
    c.lock().setLock("room", kPyxChannelMessage, lock, ttl, id);
    return c.result("onSetLockResult", id).code;
  }
  // The request id; the result follows later.
  uint64_t acquire(EdgeClient& c, const char* lock, bool retry = false) {
    // Does not wait, because an acquire with retry may be answered much later. The caller passes
    // the id to result() when it expects the answer.
    uint64_t id = 0;
    c.lock().acquireLock("room", kPyxChannelMessage, lock, retry, id);
    return id;
  }
  int32_t release(EdgeClient& c, const char* lock) {
    uint64_t id = 0;
    c.lock().releaseLock("room", kPyxChannelMessage, lock, id);
    return c.result("onReleaseLockResult", id).code;
  }
  // Entries read name/owner/ttl: "pen//60" is a free lock, "pen/a/60" the same lock held by a. A
  // failed call is reported but still returns its list.
  std::vector<std::string> locks(EdgeClient& c) {
    uint64_t id = 0;
    c.lock().getLocks("room", kPyxChannelMessage, id);
    const PyxRecordedEvent r = c.result("onGetLocksResult", id);
    EXPECT_EQ(0, r.code);
    return r.list1;
  }
  // The client's own view, read on the main queue where its manager lives. storage().lockOwner
  // gives the server's view, and tests compare both. The revision is required by the call and
  // dropped here.
  bool holds(EdgeClient& c, const char* lock) {
    bool held = false;
    int64_t revision = 0;
    onMain([&] { held = c.lockManager().isLockAcquired(lock, "room", revision); });
    return held;
  }
  // A round trip on the client's only link: the edge answers in order on one
  // thread, so whatever it sent the client before has arrived once the
  // answer is in, and the event queue delivered it ahead of the answer.
  void settle(EdgeClient& c) { (void)locks(c); }
  // Without a link nothing can carry a marker: waits a little real time, so
  // that anything wrongly on its way arrives meanwhile.
  static void settleWithoutLink(EdgeClient& c) {
    // The predicate is never true, so the wait always lasts its full 100 ms.
    c.recorder.waitFor([](const auto&) { return false; }, 100ms);
  }
};

TEST_F(EdgeLockTest, LocksAreSetAcquiredReleasedRevokedAndRemovedOnTheServer) {
  EdgeClient& a = client("a");
  EdgeClient& b = client("b");
  ASSERT_EQ(0, setLock(a, "pen"));
  EXPECT_TRUE(storage().hasLock("room", "pen"));
  // A lock can be set just once, whoever asks: the second client is refused and the first
  // definition stays.
  EXPECT_EQ(kPyxErrLockExists, setLock(b, "pen"));
  EXPECT_EQ((std::vector<std::string>{"pen//60"}), locks(b));

  uint64_t id = acquire(a, "pen");
  EXPECT_EQ(0, a.result("onAcquireLockResult", id).code);
  EXPECT_EQ("a", storage().lockOwner("room", "pen"));
  EXPECT_TRUE(holds(a, "pen"));
  id = acquire(b, "pen");
  const PyxRecordedEvent refused = b.result("onAcquireLockResult", id);
  EXPECT_EQ(kPyxErrLockAcquireFailed, refused.code);
  // The refusal names the current holder, so the caller learns who has the lock without another
  // request.
  EXPECT_EQ(R"({"owner":"a"})", refused.text);
  EXPECT_EQ((std::vector<std::string>{"pen/a/60"}), locks(b));

  EXPECT_EQ(0, release(a, "pen"));
  EXPECT_EQ("", storage().lockOwner("room", "pen"));
  id = acquire(b, "pen");
  EXPECT_EQ(0, b.result("onAcquireLockResult", id).code);

  // A revoke takes the lock from b, who is told it is gone.
  a.lock().revokeLock("room", kPyxChannelMessage, "pen", "b", id);
  EXPECT_EQ(0, a.result("onRevokeLockResult", id).code);
  // b never subscribed to the channel's locks, so this event reaches it as the holder that lost
  // the lock.
  const auto lost = b.events("onLockEvent", 1);
  ASSERT_EQ(1u, lost.size());
  // Type 6 also reports an expiry, as the time-to-live test shows. The entry "pen//0" carries
  // neither an owner nor a remaining time.
  EXPECT_EQ(6, lost[0].numbers.at(0));
  EXPECT_EQ((std::vector<std::string>{"pen//0"}), lost[0].list1);
  EXPECT_FALSE(holds(b, "pen"));
  EXPECT_EQ("", storage().lockOwner("room", "pen"));

  a.lock().removeLock("room", kPyxChannelMessage, "pen", id);
  EXPECT_EQ(0, a.result("onRemoveLockResult", id).code);
  EXPECT_FALSE(storage().hasLock("room", "pen"));
  EXPECT_TRUE(locks(a).empty());
  id = acquire(a, "pen");
  EXPECT_EQ(kPyxErrLockNotFound, a.result("onAcquireLockResult", id).code);

  // Both clients are settled first, so a late duplicate has arrived before the results are
  // counted.
  settle(a);
  settle(b);
  for (EdgeClient* c : {&a, &b}) {
    // Events are picked by "Result" in their name, since lock events answer no request. Each
    // result's id must have been answered exactly once.
    for (const auto& e : c->recorder.events()) {
      if (e.op.find("Result") != std::string::npos) {
        EXPECT_EQ(1u, c->resultCount(e.requestId)) << e.op << " " << e.requestId;
      }
    }
  }
}

TEST_F(EdgeLockTest, SubscribedChannelGetsItsSnapshotAndTheLockChanges) {
  EdgeClient& a = client("a");
  EdgeClient& b = client("b");
  ASSERT_EQ(0, setLock(a, "pen", 30));
  // Starts at -1 so that the 0 must come from subscribeLocks, which returns its code directly.
  int32_t code = -1;
  onMain([&] { code = b.lockManager().subscribeLocks("room", kPyxChannelMessage); });
  ASSERT_EQ(0, code);
  // The lock was set before the subscription, so it can reach b only through the snapshot.
  auto events = b.events("onLockEvent", 1);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(1, events[0].numbers.at(0));  // snapshot
  EXPECT_EQ((std::vector<std::string>{"pen//30"}), events[0].list1);

  ASSERT_EQ(0, setLock(a, "ink", 20));
  ASSERT_EQ(0, a.result("onAcquireLockResult", acquire(a, "pen")).code);
  EXPECT_EQ(0, release(a, "pen"));
  // Four events, the snapshot included: one set, one acquire and one release follow it.
  events = b.events("onLockEvent", 4);
  std::vector<std::string> seen;
  for (const auto& e : events)
    seen.push_back(std::to_string(e.numbers.at(0)) + ":" + e.list1.at(0));
  // 2 set, 4 acquired, 5 released.
  EXPECT_EQ((std::vector<std::string>{"1:pen//30", "2:ink//20", "4:pen/a/30", "5:pen//30"}), seen);
  // a made these changes and even held the lock, but without a subscription it gets no lock event
  // for them.
  EXPECT_TRUE(a.recorder.eventsOf("onLockEvent").empty());
}

TEST_F(EdgeLockTest, AcquireWithRetryWaitsPastTheRequestTimeoutAndIsGrantedOnRelease) {
  EdgeClient& a = client("a");
  EdgeClient& b = client("b");
  ASSERT_EQ(0, setLock(a, "pen"));
  ASSERT_EQ(0, a.result("onAcquireLockResult", acquire(a, "pen")).code);
  const uint64_t waiting = acquire(b, "pen", /*retry=*/true);
  // First the server must have queued b, and then b's own manager must have taken in that reply.
  // Advancing time earlier could run the request timeout while the reply is still on its way.
  ASSERT_TRUE(zorva::testing::waitFor(
      [&] { return storage().lockWaiters("room", "pen") == std::vector<std::string>{"b"}; }));
  ASSERT_TRUE(untilOnMain([&] {
    // Starts as a different state, so a lookup that leaves it untouched cannot pass for LISTENING.
    LockState state = LockState::ACQUIRING;
    return b.lockManager().lockStateForTest("room", "pen", state) && state == LockState::LISTENING;
  }));

  // 31500 ms, three times what a request with its retry may take. An ordinary request would have
  // failed by then, whereas the waiting acquire must stay open.
  xpal_vclock_advance(kRequestTimeoutMs * 3);
  settle(b);
  EXPECT_EQ(0u, b.resultCount(waiting));

  EXPECT_EQ(0, release(a, "pen"));
  // The grant arrives under the id of the original call, so the caller never has to ask again.
  const PyxRecordedEvent granted = b.result("onAcquireLockResult", waiting);
  EXPECT_EQ(0, granted.code);
  EXPECT_TRUE(holds(b, "pen"));
  EXPECT_EQ("b", storage().lockOwner("room", "pen"));
  settle(b);
  EXPECT_EQ(1u, b.resultCount(waiting));
}

TEST_F(EdgeLockTest, ExpiryAtTheTimeToLiveGivesTheHolderItsEventAndTheWaiterTheLock) {
  EdgeClient& a = client("a");
  EdgeClient& b = client("b");
  // Ten seconds, so the lock runs out at 10000 ms on the edge's clock. The test moves to 9999 and
  // then by the last 1 ms to pin the exact boundary.
  ASSERT_EQ(0, setLock(a, "pen", 10));
  ASSERT_EQ(0, a.result("onAcquireLockResult", acquire(a, "pen")).code);
  const uint64_t waiting = acquire(b, "pen", /*retry=*/true);
  ASSERT_TRUE(
      zorva::testing::waitFor([&] { return storage().lockWaiters("room", "pen").size() == 1; }));

  storage().advanceTime(9999ms);
  // The round trip makes the following check meaningful: an event sent too early would have
  // arrived before the answer.
  settle(a);
  EXPECT_TRUE(a.recorder.eventsOf("onLockEvent").empty());
  EXPECT_EQ("a", storage().lockOwner("room", "pen"));
  storage().advanceTime(1ms);
  const auto expired = a.events("onLockEvent", 1);
  ASSERT_EQ(1u, expired.size());
  EXPECT_EQ(6, expired[0].numbers.at(0));
  EXPECT_EQ((std::vector<std::string>{"pen//0"}), expired[0].list1);
  // Nobody released the lock; the expiry alone passes it on to the queued client.
  EXPECT_EQ(0, b.result("onAcquireLockResult", waiting).code);
  EXPECT_FALSE(holds(a, "pen"));
  EXPECT_TRUE(holds(b, "pen"));
}

TEST_F(EdgeLockTest, HeldAndAwaitedLocksAreAcquiredAgainAfterReconnection) {
  EdgeClient& a = client("a");
  EdgeClient& b = client("b");
  ASSERT_EQ(0, setLock(a, "pen"));
  const uint64_t held = acquire(a, "pen");
  ASSERT_EQ(0, a.result("onAcquireLockResult", held).code);
  const uint64_t waiting = acquire(b, "pen", /*retry=*/true);
  ASSERT_TRUE(
      zorva::testing::waitFor([&] { return storage().lockWaiters("room", "pen").size() == 1; }));
  // Taken before the links drop, so that the repeated acquires can be counted on their own.
  const size_t acquiresBefore = storage().requestCount(kUriLockAcquireRequest);

  for (EdgeClient* c : {&a, &b}) {
    // Closed from the server's side, without a logout. The test then waits until the client has
    // noticed; otherwise waitLinked could succeed on the old link.
    for (int connection : edge_->connectionsOf(c->user())) server().closeConnection(connection);
    ASSERT_TRUE(untilOnMain([&] { return !c->session().isLinkReady(); })) << c->user();
  }
  // Reconnection runs on the client's virtual clock, which stands still until it is moved.
  xpal_vclock_advance(2000);
  ASSERT_TRUE(a.waitLinked());
  ASSERT_TRUE(b.waitLinked());
  // One acquire each goes out again; the server keeps owner and queue.
  ASSERT_TRUE(zorva::testing::waitFor(
      [&] { return storage().requestCount(kUriLockAcquireRequest) == acquiresBefore + 2; }));
  EXPECT_EQ("a", storage().lockOwner("room", "pen"));
  EXPECT_EQ((std::vector<std::string>{"b"}), storage().lockWaiters("room", "pen"));

  // Still held with the same revision: a guarded write goes through, and the
  // repeated grant reports nothing new.
  PyxMetadataItem note{"note", "x", "", -1, 0};
  // data only points at note, so the item must stay alive until the call has been made.
  const PyxMetadata data{-1, &note, 1};
  uint64_t id = 0;
  a.storage().setChannelMetadata("room", kPyxChannelMessage, data, PyxMetadataOptions{}, "pen", id);
  EXPECT_EQ(0, a.result("onSetChannelMetadataResult", id).code);
  // The second acquire is the client's own doing, so the caller's original request must not be
  // answered again.
  EXPECT_EQ(1u, a.resultCount(held));

  EXPECT_EQ(0, release(a, "pen"));
  EXPECT_EQ(0, b.result("onAcquireLockResult", waiting).code);
  EXPECT_TRUE(holds(b, "pen"));
  settle(b);
  EXPECT_EQ(1u, b.resultCount(waiting));
}

TEST_F(EdgeLockTest, LogoutReleasesHeldLocksToTheNextWaiter) {
  EdgeClient& a = client("a");
  EdgeClient& b = client("b");
  ASSERT_EQ(0, setLock(a, "pen"));
  ASSERT_EQ(0, a.result("onAcquireLockResult", acquire(a, "pen")).code);
  const uint64_t waiting = acquire(b, "pen", /*retry=*/true);
  ASSERT_TRUE(
      zorva::testing::waitFor([&] { return storage().lockWaiters("room", "pen").size() == 1; }));

  // a never calls releaseLock; the logout alone has to free the lock for b.
  a.logout();
  EXPECT_EQ(0, b.result("onAcquireLockResult", waiting).code);
  EXPECT_EQ("b", storage().lockOwner("room", "pen"));
}

// Requests the server never answers, ended by a logout or by a kick-out
// that leaves no link: each is answered once, as not logged in.
TEST_F(EdgeLockTest, CallsPendingAtLogoutOrALinkAbortAnswerOnceWithTheirRequestIds) {
  struct Case {
    const char* user;
    bool logout;
  };
  // Each case uses a user of its own, because the first client is logged out at the end of its
  // round.
  for (const Case c : {Case{"c1", true}, Case{"c2", false}}) {
    SCOPED_TRACE(c.user);
    EdgeClient& x = client(c.user);
    // Turned off in each round, since the previous one switched the answers back on.
    storage().setAnswering(false);
    const size_t before = server().packetCount();
    PyxMetadataItem mood{"mood", "calm", "", -1, 0};
    const PyxMetadata data{-1, &mood, 1};
    std::vector<std::pair<std::string, uint64_t>> calls;
    // Makes the call and keeps the result's name with the id it wrote, so the loops below can
    // check each request the same way.
    auto call = [&](const char* op, const std::function<void(uint64_t&)>& fn) {
      uint64_t id = 0;
      fn(id);
      calls.emplace_back(op, id);
    };
    call("onSetUserMetadataResult", [&](uint64_t& id) {
      x.storage().setUserMetadata(c.user, data, PyxMetadataOptions{}, id);
    });
    call("onGetChannelMetadataResult",
         [&](uint64_t& id) { x.storage().getChannelMetadata("room", kPyxChannelMessage, id); });
    call("onSubscribeUserMetadataResult",
         [&](uint64_t& id) { x.storage().subscribeUserMetadata("b", id); });
    call("onSetLockResult",
         [&](uint64_t& id) { x.lock().setLock("room", kPyxChannelMessage, "pen", 30, id); });
    call("onAcquireLockResult",
         [&](uint64_t& id) { x.lock().acquireLock("room", kPyxChannelMessage, "pen", false, id); });
    call("onGetLocksResult",
         [&](uint64_t& id) { x.lock().getLocks("room", kPyxChannelMessage, id); });
    call("onRevokeLockResult",
         [&](uint64_t& id) { x.lock().revokeLock("room", kPyxChannelMessage, "pen", "b", id); });
    call("onRemoveLockResult",
         [&](uint64_t& id) { x.lock().removeLock("room", kPyxChannelMessage, "pen", id); });
    // The eight requests must have reached the server before the session ends. They are then truly
    // pending, not merely queued in the client.
    ASSERT_TRUE(server().waitForPackets(before + calls.size()));

    if (c.logout) {
      x.logout();
    } else {
      PyxKickedOutPacket kick;
      kick.code = 2;
      ::commons::packer pk;
      // The kick is packed by hand and pushed on each connection of the user, as if the server had
      // sent it unasked.
      kick.pack(pk);
      for (int connection : edge_->connectionsOf(c.user)) {
        edge_->push(connection, std::vector<uint8_t>(pk.message(), pk.message() + pk.length()));
      }
      // Unlike a logout, the kick takes effect only when the client has processed it, so the test
      // waits for the link to go.
      ASSERT_TRUE(untilOnMain([&] { return !x.session().isLinkReady(); }));
    }
    for (const auto& [op, id] : calls) EXPECT_EQ(kPyxErrNotLoggedIn, x.result(op, id).code) << op;
    // Neither the timeouts nor a late answer add a second result.
    storage().setAnswering(true);
    // 21000 ms, twice the longest life of a request, so a timer that survived the abort would fire
    // now and add a second result.
    xpal_vclock_advance(kRequestTimeoutMs * 2);
    settleWithoutLink(x);
    for (const auto& [op, id] : calls) EXPECT_EQ(1u, x.resultCount(id)) << op;
  }
}

}  // namespace
}  // namespace zorva::pyx::testing
