/*
 * Drives the lock manager, and the public lock interface built on it, with packets held in memory
 * and timers on a virtual clock. A test calls an operation on the main queue, looks at the request
 * the packet sender recorded, then packs an answer and feeds it back through the manager's packet
 * entry point. What the application would see is read from the event recorder once the queues are
 * idle. Nothing is answered unless a test delivers the answer, so moving the clock without one
 * brings out resends and timeouts.
 */
#include "pyx/lock/lock_manager.h"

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
#include "pyx/lock/lock_impl.h"
#include "pyx/lock/lock_packets.h"
#include "pyx/lock/lock_ports.h"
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

// Second half of the request uuids: request 20 goes out as "20_77". An answer built with another
// instance would not match the request it is meant for.
constexpr uint64_t kLockInstance = 77;
// Timeout of a lock request with the default 5000 ms x 2 attempts, counted
// from the call on the tracker's 500 ms tick.
constexpr uint64_t kLockTimeoutMs = 10500;

// Stands in for the manager's host: it supplies the settings and logs the reports as "kind:lock"
// strings, so that a test can compare their order as well as their number.
struct FakeLockHost : IPyxLockHost {
  bool isLockEnabled() const override { return enabled; }
  uint64_t getServerTime() override { return 123456; }
  uint64_t instanceId() const override { return kLockInstance; }
  // `at` throws for a key that is not in the map, so a setting newly read by the lock code must
  // also be added to `params`.
  int64_t readParamInt64(const char* key) override { return params.at(key); }
  void onLockAcquireReport(const LockOperationReport& r) override {
    reports.push_back("acquire:" + r.lockName);
  }
  void onLockReleaseReport(const LockOperationReport& r) override {
    reports.push_back("release:" + r.lockName);
  }
  void onLockUpdateReport(const LockUpdateReport& r) override {
    reports.push_back(r.state + ":" + r.lockName);
  }
  void onLockRevokeReport(const LockRevokeReport& r) override {
    reports.push_back("revoke:" + r.lockName);
  }

  // Tests flip this in the middle of a session; the manager's next call already follows the new
  // value.
  bool enabled = true;
  // The first two entries give the request timeout that kLockTimeoutMs counts on: 5000 ms x 2 is
  // 10000, plus one 500 ms tick. Changing either one means changing that constant too.
  std::map<std::string, int64_t> params{{"pyx.lock.api_timeout", 5000},
                                        {"pyx.lock.api_max_retries", 2},
                                        {"pyx.link_keep_alive_timeout", 10000},
                                        {"pyx.lock_ttl_minimum_value", 0}};
  std::vector<std::string> reports;
};

using FakeLinks = testing::RecordingPacketSender;

class LockManagerTest : public ::testing::Test {
 public:
  // The virtual clock comes first, so that the queues and timers made after it run on virtual
  // time. The manager is made last because it is built from the notifier and the tracker.
  void SetUp() override {
    xpal_vclock_enable(100000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<ScopedEventQueue>();
    onMain([this] {
      notifier_ = std::make_unique<PyxEventNotifier>(&recorder_);
      tracker_ = std::make_unique<PyxRequestTracker>();
      manager_ = std::make_unique<PyxLockManager>(host_, *notifier_, *tracker_);
    });
  }
  // Takes things down in the reverse order of SetUp. The manager goes before the tracker and
  // notifier it was built from, and the idle run lets work already queued finish while the event
  // queue and the main queue still exist.
  void TearDown() override {
    onMain([this] {
      manager_.reset();
      tracker_.reset();
      notifier_.reset();
    });
    xpal_vclock_run_until_idle();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Runs `fn` on the main queue. Callers capture locals by reference and read them on the next
  // line, so this relies on the call having finished when it returns. A failed ASSERT inside `fn`
  // leaves only that lambda, not the test around it.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  static void advance(uint64_t ms) { xpal_vclock_advance(ms); }

  // Hands the manager a session. Called again without a session stop in between, it plays a
  // reconnection, which makes the manager repeat its waiting and held acquires and its
  // subscriptions.
  void login() {
    onMain([this] { manager_->onSessionStart(&links_); });
  }
  // Sends a packet to the manager as if it came from the service. The header is read first,
  // because its uri selects the handler and the manager is given the unpacker standing at the
  // body. The manager must accept the packet even where it then ignores it, as with duplicates and
  // late answers.
  void deliver(const ::commons::packet& p) {
    const Bytes bytes = packed(p);
    onMain([&] {
      ::commons::unpacker up(bytes.data(), bytes.size());
      uint16_t service = 0, uri = 0;
      ASSERT_TRUE(up.readHeader(service, uri));
      EXPECT_TRUE(manager_->onPacket(up, uri));
    });
    xpal_vclock_run_until_idle();
  }
  // A request with fixed channel, time to live and owner, so that tests vary just the lock name
  // and the retry flag. The requests that list a channel's locks pass an empty name.
  static LockRequest request(const std::string& lock, bool retry = false) {
    LockRequest r;
    r.channelName = "room";
    r.channelType = 1;
    r.lockName = lock;
    r.ttl = 30;
    r.retry = retry;
    r.owner = "bob";
    return r;
  }
  // Returns the immediate code: 0 means the request was accepted and its result follows as an
  // event; a negative code is a refusal, for which the manager itself raises no event.
  int32_t acquire(const std::string& lock, uint64_t id, bool retry = false) {
    int32_t code = 0;
    onMain([&] { code = manager_->acquireLock(request(lock, retry), id); });
    return code;
  }
  int32_t release(const std::string& lock, uint64_t id) {
    int32_t code = 0;
    onMain([&] { code = manager_->releaseLock(request(lock), id); });
    return code;
  }
  static std::string uuid(uint64_t id) {
    return std::to_string(id) + "_" + std::to_string(kLockInstance);
  }
  // An answer to acquire `id`. With the default code 0 it grants the lock at revision `rev`;
  // another code turns the same packet into a refusal, with `details` as the service's JSON text.
  static PyxLockAcquireResponsePacket grant(const std::string& lock, uint64_t id, int64_t rev,
                                            uint32_t code = 0, const std::string& details = "") {
    PyxLockAcquireResponsePacket r;
    r.channel = "room";
    r.lockName = lock;
    r.reqUuid = uuid(id);
    r.revision = rev;
    r.code = code;
    r.errorDetails = details;
    return r;
  }
  // Reads the state of an entry that must exist. `s` starts as ACQUIRING, so for a missing entry
  // the returned value means nothing and the failed EXPECT is what tells.
  LockState state(const std::string& lock) {
    LockState s = LockState::ACQUIRING;
    bool present = false;
    onMain([&] { present = manager_->lockStateForTest("room", lock, s); });
    EXPECT_TRUE(present) << lock;
    return s;
  }
  // True once the lock is granted and not lost or given back. `revision` receives the revision of
  // the grant, or stays at -1 if the manager does not set it.
  bool held(const std::string& lock, int64_t* revision = nullptr) {
    bool result = false;
    int64_t rev = -1;
    onMain([&] { result = manager_->isLockAcquired(lock, "room", rev); });
    if (revision != nullptr) *revision = rev;
    return result;
  }
  // Lets queued callbacks run before reading the recorder. The list holds everything recorded for
  // `op` since the test began, so the counts in the tests are running totals.
  std::vector<PyxRecordedEvent> events(const std::string& op) {
    xpal_vclock_run_until_idle();
    return recorder_.eventsOf(op);
  }

  FakeLockHost host_;
  FakeLinks links_;
  // The notifier gets a pointer to this recorder, so it has to outlive the notifier.
  PyxEventRecorder recorder_;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::unique_ptr<PyxEventNotifier> notifier_;
  std::unique_ptr<PyxRequestTracker> tracker_;
  std::unique_ptr<PyxLockManager> manager_;
};

// Walks through the immediate refusals: -10002 without a session, -14009 with locks switched off,
// -14006 for releasing an unknown lock, -14003 for repeating a request in flight, and -10017 for
// repeating a subscription.
TEST_F(LockManagerTest, OperationsAreRefusedWithTheirCodes) {
  // Without a session every operation is refused and nothing goes out.
  EXPECT_EQ(-10002, acquire("a", 10));
  int32_t code = 0;
  onMain([&] { code = manager_->subscribeLocks("room", 1); });
  EXPECT_EQ(-10002, code);
  login();
  host_.enabled = false;
  EXPECT_EQ(-14009, acquire("a", 11));
  onMain([&] { code = manager_->getLocks(request(""), 12); });
  EXPECT_EQ(-14009, code);
  host_.enabled = true;
  EXPECT_EQ(-14006, release("never", 13));
  onMain([&] { code = manager_->unsubscribeLocks("room", 1); });
  EXPECT_EQ(-14005, code);

  // The first acquire is still unanswered when the second comes, so the second is refused on the
  // name alone, although its request id differs. The two sets of "s" below behave the same way.
  EXPECT_EQ(0, acquire("a", 14));
  EXPECT_EQ(-14003, acquire("a", 15));
  onMain([&] { code = manager_->setLock(request("s"), 16); });
  EXPECT_EQ(0, code);
  onMain([&] { code = manager_->setLock(request("s"), 17); });
  EXPECT_EQ(-14003, code);
  onMain([&] { code = manager_->subscribeLocks("room", 2); });
  EXPECT_EQ(0, code);
  onMain([&] { code = manager_->subscribeLocks("room", 2); });
  EXPECT_EQ(-10017, code);
  // Only the three accepted requests went out.
  EXPECT_EQ(3u, links_.sent.size());
  EXPECT_TRUE(events("onAcquireLockResult").empty());
}

// An accepted acquire does not make the lock held; the grant does. The grant is reported once, and
// its revision is kept for later comparison.
TEST_F(LockManagerTest, AcquireIsGrantedOnceAndGuardsTheLock) {
  login();
  ASSERT_EQ(0, acquire("a", 20));
  const auto sent = links_.of<PyxLockAcquireRequestPacket>(kUriLockAcquireRequest);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("room", sent[0].channel);
  EXPECT_EQ(uuid(20), sent[0].reqUuid);
  EXPECT_EQ(0x100001u, sent[0].flags);
  EXPECT_FALSE(held("a"));

  deliver(grant("a", 20, 7));
  // The same grant again (a resend answered twice) reports nothing more.
  deliver(grant("a", 20, 7));
  const auto results = events("onAcquireLockResult");
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(20u, results[0].requestId);
  EXPECT_EQ(0, results[0].code);
  EXPECT_EQ("", results[0].text);
  int64_t revision = 0;
  EXPECT_TRUE(held("a", &revision));
  EXPECT_EQ(7, revision);
  // Past the timeout nothing else arrives: the answer cleared it.
  advance(kLockTimeoutMs * 2);
  EXPECT_EQ(1u, events("onAcquireLockResult").size());
  // The duplicate grant is not reported to the host either.
  EXPECT_EQ(std::vector<std::string>{"acquire:a"}, host_.reports);
}

// Checks both sides of the deadline: at 10499 ms no result has come, and 1 ms later the acquire
// fails with -14002. The entry stays in the table as RELEASED instead of vanishing.
TEST_F(LockManagerTest, AcquireTimesOutAtItsDeadlineAndGivesTheLockBack) {
  login();
  ASSERT_EQ(0, acquire("a", 30));
  advance(kLockTimeoutMs - 1);
  EXPECT_TRUE(events("onAcquireLockResult").empty());
  // The tracker resent it twice meanwhile.
  EXPECT_EQ(3u, links_.of<PyxLockAcquireRequestPacket>(kUriLockAcquireRequest).size());
  advance(1);
  const auto results = events("onAcquireLockResult");
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(30u, results[0].requestId);
  EXPECT_EQ(-14002, results[0].code);
  EXPECT_EQ(LockState::RELEASED, state("a"));
  // The service might have granted it meanwhile: a release goes out.
  const auto releases = links_.of<PyxLockReleaseRequestPacket>(kUriLockReleaseRequest);
  ASSERT_EQ(1u, releases.size());
  EXPECT_EQ("a", releases[0].lockName);
  // A new acquire may reuse the released entry.
  EXPECT_EQ(0, acquire("a", 31));
}

TEST_F(LockManagerTest, AcquireWithRetryWaitsWithoutTimeoutUntilGranted) {
  login();
  ASSERT_EQ(0, acquire("a", 40, /*retry=*/true));
  // Compared with the plain acquire's 0x100001, bit 0x40000 is added; it is what tells the service
  // that this caller will wait.
  EXPECT_EQ(0x140001u, links_.of<PyxLockAcquireRequestPacket>(kUriLockAcquireRequest)[0].flags);
  PyxLockNoticePacket queued;
  queued.channel = "room";
  queued.lockName = "a";
  queued.code = kLockNoticeWaiting;
  // The waiting notice moves the entry from ACQUIRING to LISTENING. From there no deadline
  // applies: 31500 ms pass below, three times the normal timeout, without a result.
  deliver(queued);
  EXPECT_EQ(LockState::LISTENING, state("a"));
  advance(kLockTimeoutMs * 3);
  EXPECT_TRUE(events("onAcquireLockResult").empty());
  // A reconnection repeats the waiting acquire.
  login();
  const auto again = links_.of<PyxLockAcquireRequestPacket>(kUriLockAcquireRequest);
  // Two in total, the original and the one repeated by the second login. It keeps uuid "40_77", so
  // the grant that follows still belongs to the application's request 40.
  ASSERT_EQ(2u, again.size());
  EXPECT_EQ(uuid(40), again[1].reqUuid);
  EXPECT_EQ(0x140001u, again[1].flags);

  deliver(grant("a", 40, 3));
  const auto results = events("onAcquireLockResult");
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
  EXPECT_TRUE(held("a"));
  EXPECT_EQ((std::vector<std::string>{"LISTEN:a", "acquire:a"}), host_.reports);
}

// A release overtakes an acquire that has no answer yet. The release gets its result, the acquire
// gets none, and a grant that still turns up must not leave the lock held on the service.
TEST_F(LockManagerTest, ReleaseDuringAcquisitionAnswersOnceAndReleasesTheLateGrant) {
  login();
  ASSERT_EQ(0, acquire("a", 50));
  ASSERT_EQ(0, release("a", 51));
  PyxLockReleaseResponsePacket released;
  released.channel = "room";
  released.lockName = "a";
  released.reqUuid = uuid(51);
  deliver(released);
  auto releases = events("onReleaseLockResult");
  ASSERT_EQ(1u, releases.size());
  EXPECT_EQ(51u, releases[0].requestId);
  EXPECT_EQ(0, releases[0].code);

  // The grant arrives after the release: not reported, given back again.
  deliver(grant("a", 50, 9));
  EXPECT_TRUE(events("onAcquireLockResult").empty());
  EXPECT_FALSE(held("a"));
  const auto sent = links_.of<PyxLockReleaseRequestPacket>(kUriLockReleaseRequest);
  // The first release is the application's request 51; the second was sent by the manager in reply
  // to the late grant, under a uuid of its own.
  ASSERT_EQ(2u, sent.size());
  // Its untracked release answered with 0 removes the entry; nothing reported.
  released.reqUuid = sent[1].reqUuid;
  deliver(released);
  EXPECT_EQ(1u, events("onReleaseLockResult").size());
  onMain([&] { EXPECT_EQ(0u, manager_->lockCountForTest()); });
  // The acquire's own timeout later finds nothing to report.
  advance(kLockTimeoutMs);
  EXPECT_TRUE(events("onAcquireLockResult").empty());
}

// Service code 7 becomes -14007, 13 becomes -14008, and the unlisted 99 falls back to -14001. Of
// the details only "owner" reaches the application: "_reason" and "lease" are removed, text that
// is not JSON becomes empty, and a successful grant shows no details at all.
TEST_F(LockManagerTest, AcquireRefusalsMapCodesAndFilterDetails) {
  struct Case {
    uint32_t serverCode;
    std::string details;
    int32_t code;
    std::string shown;
  };
  const Case cases[] = {
      {7, R"({"_reason":"x","lease":5,"owner":"carol"})", -14007, R"({"owner":"carol"})"},
      {13, "", -14008, ""},
      {99, "not json", -14001, ""},
      {0, R"({"owner":"me"})", 0, ""},
  };
  login();
  uint64_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverCode);
    // A fresh name per case ("l60", "l61", ...) keeps an entry left by one case from affecting the
    // next acquire.
    const std::string lock = "l" + std::to_string(id);
    ASSERT_EQ(0, acquire(lock, id));
    deliver(grant(lock, id, 1, c.serverCode, c.details));
    const auto results = events("onAcquireLockResult");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(id, results.back().requestId);
    EXPECT_EQ(c.code, results.back().code);
    EXPECT_EQ(c.shown, results.back().text);
    EXPECT_EQ(c.code == 0, held(lock));
    ++id;
  }
  EXPECT_EQ(4u, events("onAcquireLockResult").size());
}

// Runs set, remove, revoke and list through the same three service codes. Every request reuses
// lock "a", so it also shows that an answer clears the request and lets the next one in.
TEST_F(LockManagerTest, SimpleRequestsAnswerOnceWithMappedCodes) {
  struct Case {
    const char* op;
    std::function<int32_t(PyxLockManager&, uint64_t)> call;
    std::function<void(LockManagerTest&, uint64_t, uint32_t)> answer;
  };
  // Builds an answer function for any response type with a lock name and a uuid. The returned
  // lambda owns a copy of the packet and is `mutable` because it fills in that copy on each call.
  auto codeAnswer = [](auto packet) {
    return [packet](LockManagerTest& t, uint64_t id, uint32_t code) mutable {
      packet.channel = "room";
      packet.lockName = "a";
      packet.reqUuid = uuid(id);
      packet.code = code;
      t.deliver(packet);
    };
  };
  const Case cases[] = {
      {"onSetLockResult",
       [](PyxLockManager& m, uint64_t id) { return m.setLock(request("a"), id); },
       codeAnswer(PyxLockSetResponsePacket{})},
      {"onRemoveLockResult",
       [](PyxLockManager& m, uint64_t id) { return m.removeLock(request("a"), id); },
       codeAnswer(PyxLockRemoveResponsePacket{})},
      {"onRevokeLockResult",
       [](PyxLockManager& m, uint64_t id) { return m.revokeLock(request("a"), id); },
       codeAnswer(PyxLockRevokeResponsePacket{})},
      {"onGetLocksResult",
       [](PyxLockManager& m, uint64_t id) { return m.getLocks(request(""), id); },
       [](LockManagerTest& t, uint64_t id, uint32_t code) {
         PyxGetLocksResponsePacket r;
         r.channel = "room";
         // A list answer is matched by the numeric request id, not by a uuid as the other three
         // are.
         r.requestId = id;
         r.code = code;
         // "a" is read from its JSON as owner bob and 30 seconds, shown as "a/bob/30". The text of
         // "b" cannot be parsed, yet the lock stays in the list with empty owner and time 0, as
         // "b//0".
         r.locks = {{"a", R"({"_rev":4,"create_ttl":30,"user":"bob"})"}, {"b", "not json"}};
         t.deliver(r);
       }},
  };
  // (server code, reported code): 6 means "exists" only for a set.
  const std::pair<uint32_t, int32_t> codes[] = {{1, 0}, {6, -14001}, {13, -14001}};
  login();
  uint64_t id = 100;
  for (const Case& c : cases) {
    // Code 1 counts as success for these operations, while a grant uses 0. Code 13, which has its
    // own meaning for an acquire, is here the general failure -14001.
    for (const auto& [server, expected] : codes) {
      SCOPED_TRACE(std::string(c.op) + " " + std::to_string(server));
      int32_t accepted = -1;
      onMain([&] { accepted = c.call(*manager_, id); });
      ASSERT_EQ(0, accepted);
      c.answer(*this, id, server);
      c.answer(*this, id, server);  // a duplicate answer is dropped
      const auto got = events(c.op);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(id, got.back().requestId);
      // A set answered with 6 reports -14004; the other three operations report the general -14001
      // for the same code.
      const int32_t want =
          (server == 6 && std::string(c.op) == "onSetLockResult") ? -14004 : expected;
      EXPECT_EQ(want, got.back().code);
      if (std::string(c.op) == "onGetLocksResult") {
        EXPECT_EQ((std::vector<std::string>{"a/bob/30", "b//0"}), got.back().list1);
      }
      ++id;
    }
    EXPECT_EQ(3u, events(c.op).size()) << c.op;
  }
}

// After the timeout has given the application -14002, an answer to the same uuid finds no request
// waiting and must not produce a second result.
TEST_F(LockManagerTest, SimpleRequestTimeoutGivesItsCodeOnceAndALateAnswerIsDropped) {
  login();
  int32_t code = -1;
  onMain([&] { code = manager_->setLock(request("a"), 200); });
  ASSERT_EQ(0, code);
  advance(kLockTimeoutMs - 1);
  EXPECT_TRUE(events("onSetLockResult").empty());
  advance(1);
  auto got = events("onSetLockResult");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(-14002, got[0].code);
  PyxLockSetResponsePacket late;
  late.channel = "room";
  late.lockName = "a";
  late.reqUuid = uuid(200);
  deliver(late);
  EXPECT_EQ(1u, events("onSetLockResult").size());
  // The key left the in-flight set with the timeout: a new set is accepted.
  onMain([&] { code = manager_->setLock(request("a"), 201); });
  EXPECT_EQ(0, code);
}

TEST_F(LockManagerTest, ExpiryNoticeDeliversTheExpiredEventAndDropsTheLock) {
  login();
  ASSERT_EQ(0, acquire("a", 300));
  deliver(grant("a", 300, 5));
  ASSERT_TRUE(held("a"));
  PyxLockNoticePacket expired;
  expired.channel = "room";
  expired.lockName = "a";
  expired.code = kLockNoticeExpired;
  deliver(expired);
  const auto got = events("onLockEvent");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("room", got[0].channel);
  ASSERT_FALSE(got[0].numbers.empty());
  // An expiry notice reaches the application as a lock event of type 6, carrying the lock's name
  // with no owner and time 0.
  EXPECT_EQ(6, got[0].numbers[0]);
  EXPECT_EQ((std::vector<std::string>{"a//0"}), got[0].list1);
  EXPECT_FALSE(held("a"));
  // A second notice finds no lock.
  deliver(expired);
  EXPECT_EQ(1u, events("onLockEvent").size());
}

// On a new login the manager acquires its held locks again and compares revisions to learn whether
// ownership was unbroken. Equal revisions keep the lock silently; a higher one means it was lost
// in between.
TEST_F(LockManagerTest, ReconnectionReacquiresHeldLocksAndDetectsLoss) {
  login();
  ASSERT_EQ(0, acquire("a", 400));
  deliver(grant("a", 400, 5));
  onMain([&] { manager_->subscribeLocks("room", 1); });
  PyxLockSubscribeResponsePacket subscribed;
  subscribed.channel = "room";
  subscribed.requestId =
      links_.of<PyxLockSubscribeRequestPacket>(kUriLockSubscribeRequest)[0].requestId;
  deliver(subscribed);
  // A re-login long after the last re-acquire takes a new request id.
  advance(20000);
  login();
  auto acquires = links_.of<PyxLockAcquireRequestPacket>(kUriLockAcquireRequest);
  // The application's own acquire and the one repeated by the login. The subscription is repeated
  // as well, because the service had confirmed it.
  ASSERT_EQ(2u, acquires.size());
  const std::string renewed = acquires[1].reqUuid;
  EXPECT_NE(uuid(400), renewed);
  EXPECT_EQ(2u, links_.of<PyxLockSubscribeRequestPacket>(kUriLockSubscribeRequest).size());
  // A quick second re-login presents the same uuid again.
  advance(1000);
  login();
  acquires = links_.of<PyxLockAcquireRequestPacket>(kUriLockAcquireRequest);
  ASSERT_EQ(3u, acquires.size());
  EXPECT_EQ(renewed, acquires[2].reqUuid);

  // The id 0 is a filler, overwritten on the next line with the uuid the manager chose. Revision 5
  // equals the first grant's, so the lock stays held and the application hears nothing.
  PyxLockAcquireResponsePacket same = grant("a", 0, 5);
  same.reqUuid = renewed;
  deliver(same);
  EXPECT_EQ(1u, events("onAcquireLockResult").size());
  EXPECT_TRUE(held("a"));
  // A higher revision means someone else held it meanwhile: expired event.
  same.revision = 6;
  // Revision 6 against the stored 5: the lock is dropped and an event of type 6 is raised. No
  // acquire result appears, since the application's request was answered long ago.
  deliver(same);
  EXPECT_EQ(1u, events("onAcquireLockResult").size());
  const auto lost = events("onLockEvent");
  ASSERT_EQ(1u, lost.size());
  EXPECT_EQ(6, lost[0].numbers[0]);
  EXPECT_FALSE(held("a"));
}

// Stopping a session reports through `flags` whether the service should release this client's
// locks. It stays 0 with an empty table and becomes 1 once there are entries; the table is emptied
// in either case.
TEST_F(LockManagerTest, LogoutAsksToReleaseAllLocksOnlyWhenSomeAreKept) {
  login();
  uint8_t flags = 0;
  onMain([&] { manager_->onSessionStop(flags); });
  EXPECT_EQ(0, flags);
  login();
  ASSERT_EQ(0, acquire("a", 500));
  ASSERT_EQ(0, acquire("b", 502, /*retry=*/true));
  PyxLockNoticePacket queued;
  queued.channel = "room";
  queued.lockName = "b";
  queued.code = kLockNoticeWaiting;
  deliver(queued);
  // Leaves two requests open at the stop: the release 503 and the queued acquire 502. Acquire 500
  // is no longer waiting, so it gets no answer below.
  ASSERT_EQ(0, release("a", 503));
  onMain([&] { manager_->onSessionStop(flags); });
  EXPECT_EQ(1, flags);
  onMain([&] { EXPECT_EQ(0u, manager_->lockCountForTest()); });
  // Each request still pending, the queued acquire included, is answered
  // once as not logged in; the release ended the first acquire's wait.
  advance(kLockTimeoutMs);
  deliver(grant("b", 502, 4));
  const auto acquired = events("onAcquireLockResult");
  ASSERT_EQ(1u, acquired.size());
  EXPECT_EQ(502u, acquired[0].requestId);
  EXPECT_EQ(-10002, acquired[0].code);
  const auto released = events("onReleaseLockResult");
  ASSERT_EQ(1u, released.size());
  EXPECT_EQ(503u, released[0].requestId);
  EXPECT_EQ(-10002, released[0].code);
  EXPECT_EQ(-10002, acquire("a", 501));
}

// Answers everything pending with one code, without ending the session. Request 600 leaves the
// in-flight set, and acquire 601 is treated as given up, so its lock goes to RELEASED.
TEST_F(LockManagerTest, AnsweringPendingRequestsGivesUpTheirLocksAndSets) {
  login();
  int32_t code = -1;
  onMain([&] { code = manager_->setLock(request("s"), 600); });
  ASSERT_EQ(0, code);
  ASSERT_EQ(0, acquire("a", 601));
  onMain([&] { manager_->answerPending(-10002); });
  EXPECT_EQ(1u, events("onSetLockResult").size());
  ASSERT_EQ(1u, events("onAcquireLockResult").size());
  EXPECT_EQ(-10002, events("onAcquireLockResult")[0].code);
  // The set is no longer in flight; the acquire was given up, so its late
  // grant is released instead of reported.
  onMain([&] { code = manager_->setLock(request("s"), 602); });
  EXPECT_EQ(0, code);
  EXPECT_EQ(LockState::RELEASED, state("a"));
  const size_t releasesBefore =
      links_.of<PyxLockReleaseRequestPacket>(kUriLockReleaseRequest).size();
  deliver(grant("a", 601, 5));
  EXPECT_EQ(1u, events("onAcquireLockResult").size());
  EXPECT_FALSE(held("a"));
  // The late grant of 601 causes exactly one more release; the count before it is taken because
  // giving up the acquire may already have sent some.
  EXPECT_EQ(releasesBefore + 1,
            links_.of<PyxLockReleaseRequestPacket>(kUriLockReleaseRequest).size());
  advance(kLockTimeoutMs);
  EXPECT_EQ(1u, events("onAcquireLockResult").size());
  EXPECT_EQ(2u, events("onSetLockResult").size());  // the second set timed out
}

// The manager keeps a copy of the channel's locks and tells the application about an event when
// that copy changes in a way it reports. Revision alone does not decide: at revision 2 an owner
// disappearing is still news.
TEST_F(LockManagerTest, LockEventsReachTheApplicationOnlyWhenTheyChangeTheCache) {
  login();
  onMain([&] { manager_->subscribeLocks("room", 1); });
  PyxLockSubscribeResponsePacket subscribed;
  subscribed.channel = "room";
  subscribed.requestId =
      links_.of<PyxLockSubscribeRequestPacket>(kUriLockSubscribeRequest)[0].requestId;
  deliver(subscribed);
  // Delivers one event for "room" and returns the running total of lock events, so an expected
  // number equal to the previous one means the event was held back.
  auto event = [&](uint8_t type, std::vector<PyxLockListElement> locks) {
    PyxLockEventPacket e;
    e.channel = "room";
    e.type = type;
    e.locks = std::move(locks);
    deliver(e);
    return events("onLockEvent").size();
  };
  EXPECT_EQ(1u, event(kLockEventSet, {{"a", R"({"_rev":1,"create_ttl":30})"}}));
  EXPECT_EQ(1u, event(kLockEventSet, {{"a", R"({"_rev":1,"create_ttl":30})"}}));
  EXPECT_EQ(2u, event(kLockEventAcquiredOrReleased, {{"a", R"({"_rev":2,"user":"bob"})"}}));
  // Same revision, owner gone: a release.
  EXPECT_EQ(3u, event(kLockEventAcquiredOrReleased, {{"a", R"({"_rev":2})"}}));
  // A removal of an unknown lock is stored, not delivered.
  EXPECT_EQ(3u, event(kLockEventRemoved, {{"z", R"({"_rev":1})"}}));
  // Snapshots: the first applies; one within the keep-alive window is dropped.
  EXPECT_EQ(4u, event(kLockEventSnapshot, {{"a", R"({"_rev":3})"}}));
  advance(3000);
  EXPECT_EQ(4u, event(kLockEventSnapshot, {{"a", R"({"_rev":4})"}}));
  // The dropped snapshot came 3000 ms after the applied one; this one comes 11000 ms after it,
  // beyond the 10000 ms keep-alive setting. The same revision 4 now goes through, which shows that
  // the dropped snapshot had not been stored.
  advance(8000);
  EXPECT_EQ(5u, event(kLockEventSnapshot, {{"a", R"({"_rev":4})"}}));

  // An event for a channel never subscribed: one unsubscribe, no callback.
  PyxLockEventPacket stray;
  stray.channel = "other";
  stray.type = kLockEventSet;
  deliver(stray);
  EXPECT_EQ(5u, events("onLockEvent").size());
  const auto unsubs = links_.of<PyxLockUnsubscribeRequestPacket>(kUriLockUnsubscribeRequest);
  ASSERT_EQ(1u, unsubs.size());
  EXPECT_EQ("other", unsubs[0].channel);
}

// A subscription counts from the moment it is sent, before any answer, and is undone by a timeout
// at 10500 ms or by a refusal.
TEST_F(LockManagerTest, UnansweredOrRefusedSubscribeForgetsTheChannel) {
  login();
  int32_t code = -1;
  onMain([&] { code = manager_->subscribeLocks("room", 2); });
  ASSERT_EQ(0, code);
  advance(kLockTimeoutMs - 1);
  // For channel type 2 the manager's key, and the channel name on the wire, is "*s*room"; for type
  // 1 the other tests use plain "room".
  onMain([&] { EXPECT_TRUE(manager_->isSubscribedForTest("*s*room")); });
  advance(1);
  onMain([&] { EXPECT_FALSE(manager_->isSubscribedForTest("*s*room")); });
  // Now a new subscribe is accepted; a refusal forgets it at once.
  onMain([&] { code = manager_->subscribeLocks("room", 2); });
  ASSERT_EQ(0, code);
  PyxLockSubscribeResponsePacket refused;
  refused.channel = "*s*room";
  refused.requestId =
      links_.of<PyxLockSubscribeRequestPacket>(kUriLockSubscribeRequest).back().requestId;
  refused.code = 3;
  deliver(refused);
  onMain([&] { EXPECT_FALSE(manager_->isSubscribedForTest("*s*room")); });
  // A failed subscription raises no event of any kind, so the application is not told.
  EXPECT_TRUE(recorder_.events().empty());
}

TEST_F(LockManagerTest, CutShortPacketsAreDroppedAndUnknownUrisDeclined) {
  login();
  ASSERT_EQ(0, acquire("a", 600));
  Bytes bytes = packed(grant("a", 600, 1));
  for (size_t n = 7; n < bytes.size(); ++n) {
    Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    prefix[0] = static_cast<uint8_t>(n);  // the frame claims only what is there
    onMain([&] {
      ::commons::unpacker up(prefix.data(), prefix.size());
      EXPECT_FALSE(manager_->onPacket(up, kUriLockAcquireResponse)) << n;
    });
  }
  onMain([&] {
    ::commons::unpacker up(bytes.data(), bytes.size());
    EXPECT_FALSE(manager_->onPacket(up, 601));
  });
  // The rejected packets leave no trace: no result is reported, and the acquire is still waiting
  // for a proper answer.
  EXPECT_TRUE(events("onAcquireLockResult").empty());
  EXPECT_EQ(LockState::ACQUIRING, state("a"));
}

// The public interface over the manager: calls come from the test thread.
class LockInterfaceTest : public LockManagerTest {
 public:
  // The limiter is a process-wide instance, so it is destroyed before and after each test;
  // otherwise calls counted in one test could use up the allowance of the next.
  void SetUp() override {
    PyxQpsLimiter::destroyInstance();
    LockManagerTest::SetUp();
    onMain([this] { lock_ = std::make_unique<PyxLockImpl>(host_, *manager_, *notifier_); });
  }
  void TearDown() override {
    // The interface object was built from the manager and the notifier, so it goes before the base
    // class takes them down.
    onMain([this] { lock_.reset(); });
    LockManagerTest::TearDown();
    PyxQpsLimiter::destroyInstance();
  }
  std::unique_ptr<PyxLockImpl> lock_;
};

TEST_F(LockInterfaceTest, SetLockClampsTheTimeToLive) {
  login();
  struct Case {
    int32_t ttl;
    int64_t minimumSetting;
    uint64_t sent;
  };
  // The bounds are 10 and 300: 5 is raised to 10, while 301 and -1 become 300. The order matters:
  // {20, 30} raises the lower bound to 30, and the following {20, 0} still sends 30, so a setting
  // of 0 does not bring it down again. The upper bound wins over a minimum of 500.
  const Case cases[] = {{5, 0, 10},   {301, 0, 300}, {-1, 0, 300},   {120, 0, 120},
                        {20, 30, 30}, {20, 0, 30},   {400, 500, 300}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    host_.params["pyx.lock_ttl_minimum_value"] = c.minimumSetting;
    uint64_t id = 0;
    const std::string name = "t" + std::to_string(n++);
    lock_->setLock("room", 1, name.c_str(), c.ttl, id);
    EXPECT_NE(0u, id);
    const auto sent = links_.of<PyxLockSetRequestPacket>(kUriLockSetRequest);
    // `n` was already advanced when the name was made, so it equals the number of sets sent so
    // far.
    ASSERT_EQ(static_cast<size_t>(n), sent.size());
    EXPECT_EQ(c.sent, sent.back().ttl);
    EXPECT_EQ(uuid(id), sent.back().reqUuid);
  }
  EXPECT_TRUE(events("onSetLockResult").empty());
}

// Unlike the manager, the interface returns no code: a refused call is answered through the
// operation's normal result event, under the id the call handed out, and no packet is sent.
TEST_F(LockInterfaceTest, RefusalsAnswerOnceWithTheCallsRequestId) {
  login();
  const std::string longName(65, 'x');
  struct Case {
    const char* op;
    std::function<void(IPyxLock&, uint64_t&)> call;
    int32_t code;
    int32_t reportedType;
  };
  // -14005 covers both bad lock names, one of 65 characters and one starting with an underscore.
  // The others are -10019 for channel type 3, -10008 for a null channel, -10006 for an empty owner
  // and -14006 for releasing a lock that was never acquired. The unknown type 3 is reported back
  // as 2.
  const Case cases[] = {
      {"onSetLockResult",
       [&](IPyxLock& l, uint64_t& id) { l.setLock("room", 1, longName.c_str(), 30, id); }, -14005,
       1},
      {"onRemoveLockResult", [](IPyxLock& l, uint64_t& id) { l.removeLock("room", 2, "_x", id); },
       -14005, 2},
      {"onGetLocksResult", [](IPyxLock& l, uint64_t& id) { l.getLocks("room", 3, id); }, -10019, 2},
      {"onAcquireLockResult",
       [](IPyxLock& l, uint64_t& id) { l.acquireLock(nullptr, 1, "a", false, id); }, -10008, 1},
      {"onRevokeLockResult",
       [](IPyxLock& l, uint64_t& id) { l.revokeLock("room", 1, "a", "", id); }, -10006, 1},
      {"onReleaseLockResult", [](IPyxLock& l, uint64_t& id) { l.releaseLock("room", 1, "a", id); },
       -14006, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    uint64_t id = 0;
    c.call(*lock_, id);
    const auto got = events(c.op);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(id, got[0].requestId);
    EXPECT_EQ(c.code, got[0].code);
    EXPECT_EQ(c.reportedType, got[0].channelType);
  }
  EXPECT_TRUE(links_.sent.empty());
}

TEST_F(LockInterfaceTest, RateLimitRefusesTheEleventhAcquireButNotBadCalls) {
  login();
  uint64_t id = 0;
  lock_->acquireLock("room", 1, "_bad", false, id);  // refused before the limiter
  std::vector<uint64_t> ids;
  // The clock does not move during the loop, so all eleven calls fall into one rate window.
  // Different names keep them from being refused as duplicates: r0 to r9 are sent and r10 gets
  // -10021.
  for (int i = 0; i < 11; ++i) {
    const std::string name = "r" + std::to_string(i);
    lock_->acquireLock("room", 1, name.c_str(), false, id);
    ids.push_back(id);
  }
  EXPECT_EQ(10u, links_.of<PyxLockAcquireRequestPacket>(kUriLockAcquireRequest).size());
  const auto got = events("onAcquireLockResult");
  // The first result belongs to "_bad", the second to the eleventh call. Had the bad call been
  // counted, only nine acquires would have gone out.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(-14005, got[0].code);
  EXPECT_EQ(ids.back(), got[1].requestId);
  EXPECT_EQ(-10021, got[1].code);
}

// The refusals the manager returns as codes arrive here as events: -10002 for the call made before
// the login, and -14009 for the one made while locks are off.
TEST_F(LockInterfaceTest, CallsBeforeLoginOrWithLocksOffAreRefused) {
  uint64_t id = 0;
  lock_->acquireLock("room", 1, "a", false, id);
  login();
  host_.enabled = false;
  uint64_t second = 0;
  lock_->getLocks("room", 2, second);
  auto acquired = events("onAcquireLockResult");
  ASSERT_EQ(1u, acquired.size());
  EXPECT_EQ(id, acquired[0].requestId);
  EXPECT_EQ(-10002, acquired[0].code);
  auto listed = events("onGetLocksResult");
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(second, listed[0].requestId);
  EXPECT_EQ(-14009, listed[0].code);
}

}  // namespace
}  // namespace zorva::pyx
