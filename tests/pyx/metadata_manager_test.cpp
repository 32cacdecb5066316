/*
 * Drives the metadata manager, and the storage interface above it, with a fake host, a packet
 * sender that records, and a virtual clock. A test sends a request, inspects the recorded packet,
 * then packs a hand-made response and feeds it back through the same unpacking that link data
 * needs. Results come out as events in a recorder, which is read only after pending work has run.
 * Calls into the manager and lock manager are made on the main queue, and both share one notifier
 * and one request tracker. Time moves only when a test advances it, so deadlines are checked to
 * the millisecond.
 */
#include "pyx/storage/metadata_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/core/request_tracker.h"
#include "pyx/lock/lock_manager.h"
#include "pyx/lock/lock_packets.h"
#include "pyx/lock/lock_ports.h"
#include "pyx/storage/metadata_packets.h"
#include "pyx/storage/storage_impl.h"
#include "packet_test_support.h"
#include "recording_packet_sender.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;
using Bytes = std::vector<uint8_t>;
using testing::packed;

// Shows up on the wire as the second half of request keys: request 10 is sent with the key "10_9".
constexpr uint64_t kInstance = 9;
// 5000 ms x 2 attempts on the tracker's 500 ms tick.
constexpr uint64_t kTimeoutMs = 10500;

// One object plays host to both the metadata and the lock manager, so the two see the same user,
// instance and parameters.
struct FakeHost : IPyxMetadataHost, IPyxLockHost {
  std::string localUserId() const override { return "me"; }
  uint64_t instanceId() const override { return kInstance; }
  bool isLockEnabled() const override { return true; }
  uint64_t getServerTime() override { return 5555; }
  // `at` throws for a key missing from the table, so code under test that reads a further
  // parameter needs an entry for it in `params`.
  int64_t readParamInt64(const char* key) override { return params.at(key); }
  void onStorageOperationReport(const PyxStorageOperationReport& r) override {
    operations.push_back(r.operation);
  }
  std::map<std::string, int64_t> params{{"pyx.metadata.api_timeout", 5000},
                                        {"pyx.metadata.api_max_retries", 2},
                                        {"pyx.lock.api_timeout", 5000},
                                        {"pyx.lock.api_max_retries", 2},
                                        {"pyx.link_keep_alive_timeout", 10000}};
  std::vector<std::string> operations;
};

using FakeLinks = testing::RecordingPacketSender;

class MetadataManagerTest : public ::testing::Test {
 public:
  // The clock goes virtual before the queues and managers exist, so their timers start on it. The
  // lock manager is built before the metadata manager, which keeps a reference to it for
  // lock-guarded writes.
  void SetUp() override {
    xpal_vclock_enable(100000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<ScopedEventQueue>();
    onMain([this] {
      notifier_ = std::make_unique<PyxEventNotifier>(&recorder_);
      tracker_ = std::make_unique<PyxRequestTracker>();
      locks_ = std::make_unique<PyxLockManager>(host_, *notifier_, *tracker_);
      manager_ = std::make_unique<PyxMetadataManager>(host_, *notifier_, *tracker_, *locks_);
    });
  }
  // Takes things down in the reverse order of construction, on the main queue, so that no object
  // outlives one it was given by reference.
  void TearDown() override {
    onMain([this] {
      manager_.reset();
      locks_.reset();
      tracker_.reset();
      notifier_.reset();
    });
    // Lets work that is still queued finish before the event queue is destroyed.
    xpal_vclock_run_until_idle();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Callers capture locals by reference and read them right after this returns, so the call must
  // have completed by then. A failed assertion in here leaves only this helper; the test itself
  // goes on.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // Starts a session on both managers. A second call without a stop in between stands for a
  // reconnection, which the subscription test relies on.
  void login() {
    onMain([this] {
      manager_->onSessionStart(&links_);
      locks_->onSessionStart(&links_);
    });
  }
  // Packs `p`, reads its header back and offers the body to the managers as a received packet.
  // `link` tells the metadata manager which link it came over; the lock manager is not told.
  void deliver(const ::commons::packet& p, int link = 0) {
    const Bytes bytes = packed(p);
    onMain([&] {
      ::commons::unpacker up(bytes.data(), bytes.size());
      uint16_t service = 0, uri = 0;
      ASSERT_TRUE(up.readHeader(service, uri));
      // The lock manager is asked only if the metadata manager declines the uri. A packet that
      // neither takes fails the test.
      EXPECT_TRUE(manager_->onPacket(up, uri, link) || locks_->onPacket(up, uri));
    });
    xpal_vclock_run_until_idle();
  }
  // Returns the manager's immediate answer: 0 once the request is accepted, or a negative code for
  // a refusal. The final outcome comes later as an event. A `major` of -1 asks for no revision
  // check, while 0 is a real revision.
  int32_t write(uint64_t id, int32_t op, const std::string& lock = "", int64_t major = -1,
                int32_t type = kPyxMetadataChannel) {
    int32_t code = 0;
    onMain([&] {
      code = manager_->sendModifyRequest(id, "room", R"({"k":"v"})", lock, type, 1, major, op, true,
                                         true);
    });
    return code;
  }
  // Sets nothing but the id and the server's code, so the id alone ties the answer to its write.
  // It serves clear requests as well as modify requests.
  void answerWrite(uint64_t id, uint32_t code) {
    PyxMetadataModifyResponsePacket r;
    r.requestId = id;
    r.code = code;
    deliver(r);
  }
  int32_t subscribe(uint64_t id, const std::string& target, int32_t type, bool on = true) {
    int32_t code = 0;
    PyxMetadataSubscribeRequest r;
    r.requestId = id;
    r.target = target;
    r.metadataType = type;
    r.subscribe = on;
    onMain([&] { code = manager_->sendSubscribeRequest(r); });
    return code;
  }
  // Answers a subscribe request. The lowest flag bit marks a channel target: a channel gets
  // 0x100001, a user 0x100000.
  void subscribed(uint64_t id, const std::string& target, int32_t type, uint32_t code = 0) {
    PyxMetadataSubscribeResponsePacket r;
    r.target = target;
    r.requestId = id;
    r.flags = (type == kPyxMetadataChannel ? 1 : 0) | 0x100000;
    r.code = code;
    deliver(r);
  }
  // Sends a channel update whose revision travels inside the JSON: major 5 gives
  // {"_rev":5,"k":"v5"}. The channel bit is fixed, so this helper cannot address a user target.
  void update(const std::string& target, int64_t major, int link, uint64_t extraFlags = 0) {
    PyxMetadataEventPacket e;
    e.target = target;
    e.json = R"({"_rev":)" + std::to_string(major) + R"(,"k":"v)" + std::to_string(major) + R"("})";
    e.flags = 1 | 0x100000 | extraFlags;
    deliver(e, link);
  }
  // Runs queued work first, so events still on their way are counted. This does not move the clock
  // on to a later deadline, which is why the timeout tests can call it 1 ms early and see nothing.
  std::vector<PyxRecordedEvent> events(const std::string& op) {
    xpal_vclock_run_until_idle();
    return recorder_.eventsOf(op);
  }
  // Major revisions of the storage events delivered so far.
  std::vector<int64_t> deliveredMajors() {
    std::vector<int64_t> out;
    // In a storage event `numbers[2]` holds the major revision and `numbers[1]` the kind of event;
    // `at` throws if an event carries too few numbers.
    for (const auto& e : events("onStorageEvent")) out.push_back(e.numbers.at(2));
    return out;
  }

  // The host, links and recorder are plain members declared first, so they are destroyed after the
  // managers that refer to them.
  FakeHost host_;
  FakeLinks links_;
  PyxEventRecorder recorder_;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::unique_ptr<PyxEventNotifier> notifier_;
  std::unique_ptr<PyxRequestTracker> tracker_;
  std::unique_ptr<PyxLockManager> locks_;
  std::unique_ptr<PyxMetadataManager> manager_;
};

// Each row sends one write, checks the packet, answers it twice and checks the mapped code. Server
// code 1 counts as success, as 0 does elsewhere.
TEST_F(MetadataManagerTest, WritesCarryTheirFieldsAndAnswerOnceWithMappedCodes) {
  login();
  struct Case {
    int32_t op;
    int64_t major;
    uint32_t server;
    const char* callback;
    int32_t code;
    uint16_t uri;
    uint64_t flags;
  };
  // Bit 0x20000 is set exactly in the rows whose major is not -1: majors 4 and 0 give 0x1A0001,
  // while -1 gives 0x180001. A major of 0 must therefore not be treated as absent.
  const Case cases[] = {
      {kMetadataOpSet, -1, 1, "onSetChannelMetadataResult", 0, kUriMetadataModifyRequest, 0x180001},
      {kMetadataOpUpdate, 4, 6, "onUpdateChannelMetadataResult", -12014, kUriMetadataModifyRequest,
       0x1A0001},
      {kMetadataOpRemove, 0, 100, "onRemoveChannelMetadataResult", -12018,
       kUriMetadataModifyRequest, 0x1A0001},
      {kMetadataOpClear, -1, 3, "onRemoveChannelMetadataResult", -12004, kUriMetadataClearRequest,
       0x180001},
      {kMetadataOpSet, -1, 42, "onSetChannelMetadataResult", -12001, kUriMetadataModifyRequest,
       0x180001},
  };
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(id);
    ASSERT_EQ(0, write(id, c.op, "", c.major));
    // The clear request is decoded with the modify packet type too, so the fields checked below
    // have to sit in the same places in both. Earlier rows' packets stay recorded, hence `back()`
    // for the newest.
    const auto sent = links_.of<PyxMetadataModifyRequestPacket>(c.uri);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(id, sent.back().requestId);
    EXPECT_EQ("room", sent.back().target);
    EXPECT_EQ("me", sent.back().author);
    EXPECT_EQ(std::to_string(id) + "_9", sent.back().requestKey);
    EXPECT_EQ(c.major, sent.back().majorRevision);
    EXPECT_EQ(c.flags, sent.back().flags);
    answerWrite(id, c.server);
    answerWrite(id, 0);  // a second answer is ignored
    const auto got = events(c.callback);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(id, got.back().requestId);
    EXPECT_EQ(c.code, got.back().code);
    ++id;
  }
  // Two of the five rows are sets, so a second answer that got through would raise this count
  // above 2.
  EXPECT_EQ(2u, events("onSetChannelMetadataResult").size());
  // Remove and clear share one callback, so one row of each makes 2.
  EXPECT_EQ(2u, events("onRemoveChannelMetadataResult").size());
  // The host's operation reports do tell clear from remove, and there is one for each write, in
  // sending order.
  EXPECT_EQ((std::vector<std::string>{"metadataSet", "metadataUpdate", "metadataRemove",
                                      "metadataClear", "metadataSet"}),
            host_.operations);
  onMain([&] { EXPECT_EQ(0u, manager_->pendingRequestCountForTest()); });
}

// A write naming a lock that is not held is refused on the spot, with no packet. Once the lock is
// granted, the same write goes out with the lock's revision.
TEST_F(MetadataManagerTest, LockGuardedWriteNeedsTheLock) {
  login();
  EXPECT_EQ(-12008, write(20, kMetadataOpSet, "guard"));
  EXPECT_TRUE(links_.of<PyxMetadataModifyRequestPacket>(kUriMetadataModifyRequest).empty());

  // Starts at -1 so that a call that never ran cannot pass for success.
  int32_t code = -1;
  LockRequest lock;
  lock.channelName = "room";
  lock.channelType = 1;
  lock.lockName = "guard";
  onMain([&] { code = locks_->acquireLock(lock, 21); });
  ASSERT_EQ(0, code);
  PyxLockAcquireResponsePacket granted;
  granted.channel = "room";
  granted.lockName = "guard";
  // The grant is matched by the request key: request id 21, an underscore, then instance id 9.
  granted.reqUuid = "21_9";
  granted.revision = 33;
  deliver(granted);

  ASSERT_EQ(0, write(22, kMetadataOpSet, "guard"));
  const auto sent = links_.of<PyxMetadataModifyRequestPacket>(kUriMetadataModifyRequest);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("guard", sent[0].lockName);
  // The revision comes from the grant, not from the caller, which passes only the lock's name.
  EXPECT_EQ(33u, sent[0].lockRevision);
  // The refused write got no callback from the manager.
  EXPECT_TRUE(events("onSetChannelMetadataResult").empty());
}

// The write and the read start at the same virtual time and share a deadline: nothing at 10499 ms,
// both failures at 10500 ms.
TEST_F(MetadataManagerTest, RequestsTimeOutAtTheirDeadlineOnce) {
  login();
  ASSERT_EQ(0, write(30, kMetadataOpUpdate));
  onMain([&] { manager_->sendGetRequest(31, "bob", 3, kPyxMetadataUser); });
  xpal_vclock_advance(kTimeoutMs - 1);
  EXPECT_TRUE(events("onUpdateChannelMetadataResult").empty());
  EXPECT_TRUE(events("onGetUserMetadataResult").empty());
  xpal_vclock_advance(1);
  // From here on this local hides the fixture's `write` helper, so the test can send no further
  // write by that name.
  const auto write = events("onUpdateChannelMetadataResult");
  ASSERT_EQ(1u, write.size());
  EXPECT_EQ(30u, write[0].requestId);
  EXPECT_EQ(-12018, write[0].code);
  const auto read = events("onGetUserMetadataResult");
  ASSERT_EQ(1u, read.size());
  EXPECT_EQ(31u, read[0].requestId);
  EXPECT_EQ(-12018, read[0].code);
  // A failed read still reports, but with an empty record.
  EXPECT_TRUE(read[0].list1.empty());
  // An answer after the deadline finds no pending request and is dropped, so the count stays at 1.
  answerWrite(30, 0);
  EXPECT_EQ(1u, events("onUpdateChannelMetadataResult").size());
}

TEST_F(MetadataManagerTest, ReadReturnsTheRecordWithItsRevision) {
  login();
  onMain([&] { manager_->sendGetRequest(40, "bob", 3, kPyxMetadataUser); });
  const auto sent = links_.of<PyxMetadataGetRequestPacket>(kUriMetadataGetRequest);
  ASSERT_EQ(1u, sent.size());
  // A user target leaves the lowest flag bit clear.
  EXPECT_EQ(0x100000u, sent[0].flags);
  PyxMetadataGetResponsePacket r;
  r.target = "bob";
  r.requestId = 40;
  r.code = 1;
  r.json = R"({"_rev":12,"color":"red"})";
  deliver(r);
  const auto got = events("onGetUserMetadataResult");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0, got[0].code);
  // The revision is taken out of the document's "_rev" member and reported as a number.
  EXPECT_EQ(12, got[0].numbers.at(2));
  ASSERT_EQ(1u, got[0].list1.size());
  // `rfind` from position 0 is a starts-with test: it returns 0 only if the item begins with
  // "color=red". What follows is not checked.
  EXPECT_EQ(0u, got[0].list1[0].rfind("color=red", 0));
}

// Walks one manager through refusals, a reconnection, an unsubscribe and the target limit. The
// steps build on each other: "bob" stays subscribed throughout and counts towards the limit at the
// end.
TEST_F(MetadataManagerTest, SubscriptionsFollowTheirResultsLimitsAndReconnections) {
  login();
  // Unsubscribing a target that is not subscribed is refused at once.
  EXPECT_EQ(-12015, subscribe(50, "room", kPyxMetadataChannel, false));
  ASSERT_EQ(0, subscribe(51, "bob", kPyxMetadataUser));
  subscribed(51, "bob", kPyxMetadataUser);
  const auto result = events("onSubscribeUserMetadataResult");
  ASSERT_EQ(1u, result.size());
  EXPECT_EQ(51u, result[0].requestId);
  EXPECT_EQ(0, result[0].code);
  // A repeated subscribe is refused too, and no packet goes out for it; the count of four below
  // depends on that.
  EXPECT_EQ(-10017, subscribe(52, "bob", kPyxMetadataUser));
  ASSERT_EQ(0, subscribe(53, "room", kPyxMetadataChannel));
  subscribed(53, "room", kPyxMetadataChannel);

  // A reconnection subscribes both again, untracked, user targets first.
  login();
  const auto again = links_.of<PyxMetadataSubscribeRequestPacket>(kUriMetadataSubscribeRequest);
  // Entries 0 and 1 are the first subscriptions, 2 and 3 their renewals. The request id of 0 marks
  // a renewal that no caller waits for.
  ASSERT_EQ(4u, again.size());
  EXPECT_EQ("bob", again[2].target);
  EXPECT_EQ(0u, again[2].requestId);
  EXPECT_EQ("room", again[3].target);
  EXPECT_EQ(0x100001u, again[3].flags);

  // Unsubscribe completes once sent; later updates are dropped.
  ASSERT_EQ(0, subscribe(54, "room", kPyxMetadataChannel, false));
  onMain([&] { EXPECT_FALSE(manager_->isSubscribed("room", kPyxMetadataChannel)); });
  update("room", 5, 0);
  EXPECT_TRUE(events("onStorageEvent").empty());

  // The user-target limit.
  for (int i = 0; i < 49; ++i) {
    const std::string user = "u" + std::to_string(i);
    ASSERT_EQ(0, subscribe(100 + i, user, kPyxMetadataUser));
    subscribed(100 + i, user, kPyxMetadataUser);
  }
  EXPECT_EQ(-12017, subscribe(200, "one-more", kPyxMetadataUser));
  // With 50 user targets a channel is refused as well, although "room" was unsubscribed above and
  // no channel is held.
  EXPECT_EQ(-12017, subscribe(201, "room", kPyxMetadataChannel));
}

TEST_F(MetadataManagerTest, SubscribeTimeoutIsReportedOnce) {
  login();
  ASSERT_EQ(0, subscribe(60, "bob", kPyxMetadataUser));
  xpal_vclock_advance(kTimeoutMs - 1);
  EXPECT_TRUE(events("onSubscribeUserMetadataResult").empty());
  xpal_vclock_advance(1);
  const auto got = events("onSubscribeUserMetadataResult");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(-12018, got[0].code);
  // A timed-out subscribe leaves no subscription behind.
  onMain([&] { EXPECT_FALSE(manager_->isSubscribed("bob", kPyxMetadataUser)); });
}

// Updates are delivered from one current link. Another link takes over only after two updates from
// it that are newer than the last one delivered.
TEST_F(MetadataManagerTest, UpdatesFollowOneLinkAndSwitchAfterTwoNewer) {
  login();
  ASSERT_EQ(0, subscribe(70, "room", kPyxMetadataChannel));
  subscribed(70, "room", kPyxMetadataChannel);
  update("room", -3, 0);  // first: a snapshot, whatever its revision
  const auto first = events("onStorageEvent");
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(1, first[0].numbers.at(1));
  update("room", 2, 0);
  update("room", 2, 0);  // not newer: dropped
  update("room", 4, 1);  // another link: waits
  EXPECT_EQ((std::vector<int64_t>{-3, 2}), deliveredMajors());
  update("room", 3, 1);  // the second from link 1 releases both, in order
  // The waiting 4 goes out first, in order of arrival. The 3 is then no longer newer than the last
  // delivered revision and is dropped, so the list grows only by 4.
  EXPECT_EQ((std::vector<int64_t>{-3, 2, 4}), deliveredMajors());
  update("room", 5, 0);  // link 0 is now the other link
  EXPECT_EQ((std::vector<int64_t>{-3, 2, 4}), deliveredMajors());
  update("room", 6, 1);
  // Link 1 is current now, so its 6 is delivered at once, while the single 5 from link 0 never
  // appears.
  EXPECT_EQ((std::vector<int64_t>{-3, 2, 4, 6}), deliveredMajors());
  const auto all = events("onStorageEvent");
  // Kind 3 is an ordinary update; the first event above had kind 1, a snapshot.
  EXPECT_EQ(3, all.back().numbers.at(1));
}

// Stopping the session answers what is pending with -10002. Late responses, and then the original
// deadline, must not produce a second result.
TEST_F(MetadataManagerTest, LogoutAnswersPendingRequestsOnceAsNotLoggedIn) {
  login();
  ASSERT_EQ(0, write(80, kMetadataOpSet));
  ASSERT_EQ(0, subscribe(81, "u9", kPyxMetadataUser));
  ASSERT_EQ(0, subscribe(82, "room", kPyxMetadataChannel));
  onMain([&] { manager_->onSessionStop(); });
  answerWrite(80, 0);
  subscribed(81, "u9", kPyxMetadataUser);
  xpal_vclock_advance(kTimeoutMs);
  const auto writes = events("onSetChannelMetadataResult");
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(80u, writes[0].requestId);
  EXPECT_EQ(-10002, writes[0].code);
  const auto subscriptions = events("onSubscribeUserMetadataResult");
  ASSERT_EQ(1u, subscriptions.size());
  EXPECT_EQ(81u, subscriptions[0].requestId);
  EXPECT_EQ(-10002, subscriptions[0].code);
  onMain([&] { EXPECT_EQ(0u, manager_->pendingRequestCountForTest()); });
}

// Tests change these fields between calls to steer the checks. `limit` bounds both a single value
// and the whole document.
struct FakeStorageHost : IPyxStorageHost {
  bool isLoggedIn() const override { return loggedIn; }
  bool isStorageEnabled() const override { return enabled; }
  bool isStorageUserSubscribeEnabled() const override { return true; }
  int64_t metadataLengthLimit() override { return limit; }
  int64_t limit = 64;
  bool loggedIn = true;
  bool enabled = true;
};

// The public interface over the manager; calls come from the test thread.
class StorageInterfaceTest : public MetadataManagerTest {
 public:
  // The rate limiter is shared by the whole process, so it is destroyed before and after each test
  // to keep earlier calls from counting against this one.
  void SetUp() override {
    PyxQpsLimiter::destroyInstance();
    MetadataManagerTest::SetUp();
    login();
    onMain([this] {
      storage_ = std::make_unique<PyxStorageImpl>(storageHost_, manager_.get(), *notifier_);
    });
  }
  // The storage object holds a raw pointer to the manager, so it has to go before the base class
  // destroys the manager.
  void TearDown() override {
    onMain([this] { storage_.reset(); });
    MetadataManagerTest::TearDown();
    PyxQpsLimiter::destroyInstance();
  }
  // The one result of `op`, which must carry `id`.
  int32_t resultOf(const std::string& op, uint64_t id) {
    const auto got = events(op);
    EXPECT_EQ(1u, got.size()) << op;
    // 1 is neither success nor one of the negative error codes, so the caller's comparison fails
    // as well.
    if (got.empty()) return 1;
    EXPECT_EQ(id, got[0].requestId);
    // Clears the events of every operation, so the next call can again expect exactly one. `got`
    // is a copy and stays valid.
    recorder_.clear();
    return got[0].code;
  }
  FakeStorageHost storageHost_;
  std::unique_ptr<PyxStorageImpl> storage_;
};

// Each row breaks a rule and expects that rule's code. Where a row breaks two, the code shows
// which check comes first.
TEST_F(StorageInterfaceTest, WritesAreValidatedInOrder) {
  const std::string key32(32, 'k'), key33(33, 'k'), value64(64, 'v'), value65(65, 'v');
  struct Case {
    const char* what;
    std::vector<PyxMetadataItem> items;
    int64_t major;
    int32_t op;  // 0 set, 1 update
    int32_t code;
  };
  // Keeps the bare pointers, so the strings behind them must outlive the table; `key33` and
  // `value65` are locals for that reason.
  auto item = [](const char* k, const char* v, int64_t rev = -1) {
    return PyxMetadataItem{k, v, nullptr, rev, 0};
  };
  // All 33 items have the same key, yet the result is -12002 and not the duplicate code -12013:
  // the count is checked before the keys.
  std::vector<PyxMetadataItem> many(33, item("a", "b"));
  // In the last row each 31-byte value is under the limit of 64, but as JSON the two items take at
  // least 77 bytes. Revision 0 is refused for an update only; a set accepts it, as shown further
  // down.
  const Case cases[] = {
      {"no items", {}, -1, 0, -12003},
      {"33 items", many, -1, 0, -12002},
      {"null key", {item(nullptr, "v")}, -1, 0, -12009},
      {"null value", {item("k", nullptr)}, -1, 0, -12010},
      {"key 33", {item(key33.c_str(), "v")}, -1, 0, -12011},
      {"underscore key", {item("_k", "v")}, -1, 0, -12009},
      {"value over limit", {item("k", value65.c_str())}, -1, 0, -12012},
      {"duplicate", {item("k", "1"), item("k", "2")}, -1, 0, -12013},
      {"item rev 0 update", {item("k", "v", 0)}, -1, 1, -12005},
      {"major 0 update", {item("k", "v")}, 0, 1, -12005},
      {"major -2", {item("k", "v")}, -2, 0, -12005},
      {"document over limit",
       {item("a", "0123456789012345678901234567890"), item("b", "0123456789012345678901234567890")},
       -1,
       0,
       -12006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PyxMetadata metadata{c.major, c.items.data(), c.items.size()};
    uint64_t id = 0;
    if (c.op == 0) {
      storage_->setUserMetadata("bob", metadata, {}, id);
      EXPECT_EQ(c.code, resultOf("onSetUserMetadataResult", id));
    } else {
      storage_->updateUserMetadata("bob", metadata, {}, id);
      EXPECT_EQ(c.code, resultOf("onUpdateUserMetadataResult", id));
    }
  }
  EXPECT_TRUE(links_.sent.empty());
  // A value of exactly the limit passes the item checks (the document
  // around it then is too long with the same limit).
  const PyxMetadataItem atLimit[] = {item("k", value64.c_str())};
  uint64_t id = 0;
  storage_->setUserMetadata("bob", PyxMetadata{-1, atLimit, 1}, {}, id);
  // Had the item check refused the 64-byte value, the code would be -12012.
  EXPECT_EQ(-12006, resultOf("onSetUserMetadataResult", id));
  // A 32-byte key and revision 0 in a set are accepted and sent.
  storageHost_.limit = 200;
  const PyxMetadataItem fine[] = {item(key32.c_str(), "v", 0)};
  storage_->setUserMetadata("bob", PyxMetadata{0, fine, 1}, {}, id);
  // The write is not answered here, so acceptance shows as no event yet and one packet sent.
  EXPECT_TRUE(events("onSetUserMetadataResult").empty());
  const auto sent = links_.of<PyxMetadataModifyRequestPacket>(kUriMetadataModifyRequest);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(id, sent[0].requestId);
  EXPECT_EQ("bob", sent[0].target);
}

// Calls that the interface refuses return no code here; each refusal arrives through the
// operation's own callback, with the id that the call handed out.
TEST_F(StorageInterfaceTest, RefusalsOfStateNamesAndLocksReachTheirCallbacks) {
  const PyxMetadataItem items[] = {{"k", "v", nullptr, -1, 0}};
  const PyxMetadata metadata{-1, items, 1};
  uint64_t id = 0;
  storage_->setChannelMetadata("room", 3, metadata, {}, "", id);
  EXPECT_EQ(-10019, resultOf("onSetChannelMetadataResult", id));
  storage_->getChannelMetadata("room", 0, id);
  EXPECT_EQ(-10019, resultOf("onGetChannelMetadataResult", id));
  storage_->setUserMetadata("_bob", metadata, {}, id);
  EXPECT_EQ(-10006, resultOf("onSetUserMetadataResult", id));
  storage_->updateChannelMetadata("room", 1, metadata, {}, "bad/lock", id);
  EXPECT_EQ(-12007, resultOf("onUpdateChannelMetadataResult", id));
  // The name is valid but the lock is not held. Called directly, the manager only returns this
  // code; through the interface it reaches the callback.
  storage_->updateChannelMetadata("room", 1, metadata, {}, "guard", id);
  EXPECT_EQ(-12008, resultOf("onUpdateChannelMetadataResult", id));
  storage_->unsubscribeUserMetadata("bob", id);
  EXPECT_EQ(-12015, resultOf("onUnsubscribeUserMetadataResult", id));
  storageHost_.enabled = false;
  storage_->getUserMetadata("bob", id);
  EXPECT_EQ(-12019, resultOf("onGetUserMetadataResult", id));
  storageHost_.loggedIn = false;
  // Storage is still disabled here, yet the code is -10002 rather than -12019, so the login is
  // checked first.
  storage_->removeUserMetadata("bob", metadata, {}, id);
  EXPECT_EQ(-10002, resultOf("onRemoveUserMetadataResult", id));
  EXPECT_TRUE(links_.sent.empty());
}

// On the wire a stream channel has the prefixed key "*s*room"; the callback gets back the plain
// name and type 2.
TEST_F(StorageInterfaceTest, StreamChannelReadAndClearGoOutWithTheirKeys) {
  uint64_t id = 0;
  storage_->getChannelMetadata("room", 2, id);
  xpal_vclock_run_until_idle();
  const auto gets = links_.of<PyxMetadataGetRequestPacket>(kUriMetadataGetRequest);
  ASSERT_EQ(1u, gets.size());
  EXPECT_EQ("*s*room", gets[0].target);
  PyxMetadataGetResponsePacket answer;
  answer.target = "*s*room";
  answer.requestId = id;
  answer.json = R"({"_rev":2})";
  deliver(answer);
  const auto read = events("onGetChannelMetadataResult");
  ASSERT_EQ(1u, read.size());
  EXPECT_EQ("room", read[0].channel);
  EXPECT_EQ(2, read[0].channelType);

  // A remove without items clears the whole record, so it goes out as a clear request. The lock
  // name may be null.
  storage_->removeChannelMetadata("room", 1, PyxMetadata{-1, nullptr, 0}, {}, nullptr, id);
  ASSERT_EQ(1u, links_.of<PyxMetadataClearRequestPacket>(kUriMetadataClearRequest).size());
  answerWrite(id, 0);
  EXPECT_EQ(0, resultOf("onRemoveChannelMetadataResult", id));
}

}  // namespace
}  // namespace zorva::pyx
