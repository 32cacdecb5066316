// The context's own protocol modules behind the client facade: a login
// registers them with the session, publish reaches the message manager and
// is answered once, and the lock and storage interfaces exist and answer
// every call once with its request id.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/pyx_client_impl.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/lock/lock_packets.h"
#include "pyx/message/message_packets.h"
#include "pyx/presence/presence_impl.h"
#include "pyx/presence/presence_manager.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_client.h"
#include "zorva/pyx_error_codes.h"
#include "zorva/pyx_lock.h"
#include "zorva/pyx_storage.h"

namespace zorva::pyx {
namespace {

using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;

constexpr char kModulesAppId[] = "0123456789abcdef0123456789abcdef";

// Stands in for the service under the client: calls with a status report success, queries give
// fixed values, and the rest do nothing. Creating a client thus needs no real service.
class QuietServiceBinding final : public IPyxServiceBinding {
 public:
  bool acquire() override { return true; }
  int initializeForPyx(const PyxConfig&) override { return 0; }
  void setPyxClientActive(bool) override {}
  void release() override {}
  void setLogFilter(uint32_t) override {}
  std::string installId() override { return "install-1"; }
  std::string predefinedDomain(int) override { return "d.test"; }
  std::vector<std::string> predefinedIpList(int) override { return {}; }
  void applyProxyConfig(const ::transport::ProxyConfig&) override {}
  void applyLocalApConfig(const ap::LocalApConfig&) override {}
};

// What the session double saw.
struct LinkRecord {
  // Kept in the fixture rather than in the session, so a test can still inspect it once the
  // session is gone. The module pointers are borrowed, and logout clears them.
  std::vector<IPyxModule*> modules;
  std::vector<uint16_t> sentUris;
  bool linkReady = true;
};

// A session whose login succeeds at once with links as `record.linkReady`
// says; it starts and stops its modules as the linked session does.
class LinkedSessionDouble final : public IPyxSession {
 public:
  // Holds the record and the context by reference, so both must outlive the session.
  LinkedSessionDouble(LinkRecord& record, PyxContext& context, uint64_t requestId)
      : record_(record), context_(context), requestId_(requestId) {}
  // Detaches only if the context still points at this session; one attached in the meantime is
  // left alone.
  ~LinkedSessionDouble() override {
    if (context_.session() == this) context_.attachSession(nullptr);
  }
  // Appends without looking for duplicates, so a module registered twice makes the list longer and
  // the module count in the tests fails.
  void registerModule(IPyxModule* module) override { record_.modules.push_back(module); }
  // The session is attached before the modules start, so a module that asks the context for its
  // session during onSessionStart finds this one. The login result is reported last, when the
  // modules have started.
  void login() override {
    context_.attachSession(this);
    for (IPyxModule* module : record_.modules) module->onSessionStart();
    context_.notifier().onLoginResult(0, requestId_);
  }
  // Only reports success under the new request id; the running modules are neither restarted nor
  // registered again.
  void relogin(uint64_t requestId) override { context_.notifier().onLoginResult(0, requestId); }
  void renewToken(const std::string&) override {}
  // Modules stop in registration order while the session is still attached, so what they send on
  // the way out is still recorded. Only then is the list cleared and the session detached.
  void logout() override {
    uint8_t flags = 0;
    for (IPyxModule* module : record_.modules) module->onSessionStop(flags);
    record_.modules.clear();
    context_.attachSession(nullptr);
  }
  int64_t getServerTime() override { return 1700000000000; }
  void sendModulePacket(const ::commons::packet& packet) override {
    record_.sentUris.push_back(packet.uri());
  }
  // Reads the record at each call, so a test can take the links down before or after login just by
  // changing linkReady.
  bool hasReadyLink() const override { return record_.linkReady; }

 private:
  LinkRecord& record_;
  PyxContext& context_;
  const uint64_t requestId_;
};

class ContextModulesTest : public ::testing::Test {
 protected:
  // The seams have to be in place before the client is created, since creation and login take
  // their service binding and session from them. The session factory captures the fixture to reach
  // link_.
  void SetUp() override {
    xpal_vclock_enable(100000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<ScopedEventQueue>();
    seams_.makeServiceBinding = [] { return std::make_unique<QuietServiceBinding>(); };
    seams_.makeSession = [this](PyxContext& context, uint64_t id) {
      return std::make_unique<LinkedSessionDouble>(link_, context, id);
    };
    setPyxClientSeamsForTest(&seams_);
    PyxConfig c;
    c.appId = kModulesAppId;
    c.userId = "1001";
    c.eventHandler = &recorder_;
    // Starts at 1 so that the 0 checked below must have been written by the creation call.
    int code = 1;
    client_ = createZorvaPyxClient(&c, &code);
    ASSERT_EQ(0, code);
    ASSERT_NE(nullptr, client_);
    // The context is fetched on the main queue, and the lock switch is turned on before a test can
    // log in.
    onMain([&] {
      context_ = PyxClientImpl::current()->contextForTest();
      context_->setLockSwitch(true);
    });
  }
  void TearDown() override {
    // There may be no client if SetUp stopped at an assertion, hence the check.
    if (PyxClientImpl::current()) PyxClientImpl::current()->release();
    xpal_vclock_run_until_idle();
    // The seams are a member of this fixture, so the global pointer to them is cleared only after
    // the client is released, and before the fixture goes.
    setPyxClientSeamsForTest(nullptr);
    // The limiter is a process-wide instance; destroying it keeps one test's publish counts out of
    // the next.
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  // Logs in and expects exactly one result with code 0. This is a non-fatal expectation, so the
  // test continues after a failed login.
  void login() {
    uint64_t id = 0;
    client_->login(kModulesAppId, &id);
    EXPECT_EQ(0, only("onLoginResult", id).code);
  }

  // Virtual time in steps, so that every timer due on the way runs.
  static void advance(uint64_t ms) {
    // Whole steps of 500 ms: advance(30000) makes 60 steps, and 700 would be rounded up to 1000.
    // Draining after each step lets work queued by one timer set the next one before time moves
    // on.
    for (uint64_t done = 0; done < ms; done += 500) {
      xpal_vclock_advance(500);
      xpal_vclock_run_until_idle();
    }
  }

  // Runs the queue until idle before looking, so an answer already under way is counted. An empty
  // list therefore means that nothing is due at the current virtual time.
  std::vector<PyxRecordedEvent> answers(const std::string& op, uint64_t id) {
    xpal_vclock_run_until_idle();
    std::vector<PyxRecordedEvent> matching;
    for (const auto& e : recorder_.eventsOf(op)) {
      if (e.requestId == id) matching.push_back(e);
    }
    return matching;
  }

  // Checks that there is exactly one answer and returns it. If there is none, the failure is
  // already recorded, and the default event just saves the caller from indexing an empty vector.
  PyxRecordedEvent only(const std::string& op, uint64_t id) {
    const auto matching = answers(op, id);
    EXPECT_EQ(1u, matching.size()) << op << " id " << id;
    return matching.empty() ? PyxRecordedEvent{} : matching[0];
  }

  size_t sentCount(uint16_t uri) const {
    size_t n = 0;
    for (uint16_t u : link_.sentUris) n += u == uri ? 1 : 0;
    return n;
  }

  LinkRecord link_;
  PyxClientSeams seams_;
  PyxEventRecorder recorder_;
  std::unique_ptr<ScopedEventQueue> queue_;
  IPyxClient* client_ = nullptr;
  PyxContext* context_ = nullptr;
};

TEST_F(ContextModulesTest, LoginRegistersMetadataLockAndMessageModulesInOrder) {
  login();
  // The channel manager comes first, so that its channels leave at logout
  // while presence, locks and metadata still run; the presence manager and
  // the presence interface come last: the manager runs the sync client.
  ASSERT_EQ(6u, link_.modules.size());
  onMain([&] {
    // Slots 0, 3, 4 and 5 are compared by identity; slots 1 and 2 are covered by the count of six.
    EXPECT_EQ(context_->channelManager()->module(), link_.modules[0]);
    EXPECT_EQ(static_cast<IPyxModule*>(&context_->modules().messageManager()), link_.modules[3]);
    EXPECT_EQ(static_cast<IPyxModule*>(&context_->modules().presenceManager()), link_.modules[4]);
    // The presence interface is first cast down to its implementation and from there to the module
    // base, because the session stores base pointers and the comparison needs that same address.
    EXPECT_EQ(static_cast<IPyxModule*>(static_cast<PyxPresenceImpl*>(context_->getPresence())),
              link_.modules[5]);
  });
  // A second login on the same session registers nothing again.
  uint64_t again = 0;
  client_->login(kModulesAppId, &again);
  only("onLoginResult", again);
  EXPECT_EQ(6u, link_.modules.size());
}

TEST_F(ContextModulesTest, PublishGoesThroughTheMessageManagerAndIsAnsweredOnce) {
  login();
  PyxPublishOptions options;
  options.channelType = kPyxChannelUser;
  options.messageType = kPyxMessageString;
  uint64_t id = 0;
  client_->publish("bob", "hello", 5, &options, &id);
  // On its way: the message left through the session and awaits its ack.
  EXPECT_TRUE(answers("onPublishResult", id).empty());
  // At least one rather than exactly one, because an unacknowledged message may have been sent
  // again by now.
  EXPECT_GE(sentCount(PyxMessagePacket::kUri), 1u);
  // The single entry is the message waiting for its acknowledgement.
  onMain([&] { EXPECT_EQ(1u, context_->modules().messageManager().txCacheSizeForTest()); });
  // Unacknowledged, it times out with exactly one failed result.
  advance(30000);
  // The session double never acknowledges, so the failure can only come from the manager's own
  // timeout.
  EXPECT_NE(0, only("onPublishResult", id).code);
  // Another 30 seconds give a leftover timer the chance to report again; the count must stay at
  // one.
  advance(30000);
  EXPECT_EQ(1u, answers("onPublishResult", id).size());
}

TEST_F(ContextModulesTest, PublishWithoutAReadyLinkIsRefusedOnceAndSendsNothing) {
  struct Case {
    const char* name;
    bool loggedIn;
    bool linkReady;
  };
  // The order counts: the cases share one client, and the second logs in, so the case without a
  // session has to come first.
  const Case cases[] = {{"no session", false, true}, {"links down", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the login, so the session reports no ready link from its start. Login itself
    // still succeeds, and publish is refused with the same code as without a session.
    link_.linkReady = c.linkReady;
    if (c.loggedIn) login();
    PyxPublishOptions options;
    options.channelType = kPyxChannelUser;
    options.messageType = kPyxMessageString;
    uint64_t id = 0;
    client_->publish("bob", "hello", 5, &options, &id);
    EXPECT_EQ(kPyxErrNotLoggedIn, only("onPublishResult", id).code);
    // sentCount covers the whole test, so zero in the second round also confirms the first.
    EXPECT_EQ(0u, sentCount(PyxMessagePacket::kUri));
  }
}

TEST_F(ContextModulesTest, LockAndStorageInterfacesExistFromCreation) {
  IPyxLock* lock = client_->getLock();
  IPyxStorage* storage = client_->getStorage();
  EXPECT_NE(nullptr, lock);
  EXPECT_NE(nullptr, storage);
  // Asking again must return the same object, before there has been a login.
  EXPECT_EQ(lock, client_->getLock());
  EXPECT_EQ(storage, client_->getStorage());
}

TEST_F(ContextModulesTest, LockCallWithoutSessionAnswersOnceWithItsRequestId) {
  uint64_t id = 0;
  client_->getLock()->acquireLock("room", kPyxChannelMessage, "door", false, id);
  // The call hands out a nonzero id even though it is refused; the caller needs it to match the
  // result that arrives through the event handler.
  ASSERT_NE(0u, id);
  EXPECT_EQ(kPyxErrNotLoggedIn, only("onAcquireLockResult", id).code);
}

TEST_F(ContextModulesTest, LockCallInSessionIsSentAndAnsweredOnceWhenUnanswered) {
  login();
  uint64_t id = 0;
  client_->getLock()->setLock("room", kPyxChannelMessage, "door", 30, id);
  ASSERT_NE(0u, id);
  EXPECT_TRUE(answers("onSetLockResult", id).empty());
  EXPECT_GE(sentCount(PyxLockSetRequestPacket::kUri), 1u);
  // With no reply from the session double, a minute of virtual time is enough for the request to
  // give up and report one failure.
  advance(60000);
  EXPECT_NE(0, only("onSetLockResult", id).code);
  advance(30000);
  EXPECT_EQ(1u, answers("onSetLockResult", id).size());
}

}  // namespace
}  // namespace zorva::pyx
