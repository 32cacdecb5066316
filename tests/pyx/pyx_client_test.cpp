// The messaging client facade and its context: creation and release of the
// process's one client, configuration checks, one answer per asynchronous
// call carrying its request id, rate limits, release from inside a callback,
// the context's token, parameter and proxy rules, and the exported entry
// points.
#include "zorva/pyx_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_records.h"
#include "base/xpal_wrappers.h"
#include "commons/config/param_config.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/service_log_capture.h"
#include "pyx/core/config_keys.h"
#include "pyx/core/error_reason.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_client_impl.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/message/message_packets.h"
#include "pyx/message/message_sender.h"
#include "pyx/stream_channel_test_support.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_error_codes.h"
#include "zorva/pyx_history.h"
#include "zorva/zorva_service.h"

namespace zorva::pyx {
namespace {

using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;

// Exactly 32 characters, the one length the client accepts for an app id. It serves as a token
// too: logging in with a null token while none is set puts the app id in use as the token.
constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";

// What the client takes of the service object, recorded.
struct ServiceRecord {
  // Tests compare acquires with releases to see that each use of the service was given back. The
  // record belongs to the fixture and not to the binding, so it can still be read after the client
  // and its binding are gone.
  int acquires = 0;
  int releases = 0;
  // 0 lets creation go on. The client reports -3 as kPyxErrNotInitialized and another failure,
  // such as -77, as kPyxErrServiceInitFailed.
  int initializeResult = 0;
  bool active = false;
  std::vector<::transport::ProxyConfig> proxies;
  std::vector<ap::LocalApConfig> localAps;
  std::vector<uint32_t> logFilters;
  // Stream connections are made (doubles) only when set.
  bool makeStreamConnections = false;
  std::vector<std::shared_ptr<stream_test::ConnectionLog>> streamLogs;
  // Plain pointers to connections that were handed over to the caller of createStreamConnection.
  // Use one only while its channel lives; afterwards read the shared log at the same index in
  // streamLogs, which outlives the connection.
  std::vector<stream_test::FakeStreamConnection*> streamConnections;
};

class FakeServiceBinding final : public IPyxServiceBinding {
 public:
  explicit FakeServiceBinding(ServiceRecord& record) : record_(record) {}
  bool acquire() override {
    // Acquiring succeeds in each case; a test makes the service refuse through initializeResult,
    // so a refusal comes after the acquire and has to be matched by a release.
    ++record_.acquires;
    return true;
  }
  int initializeForPyx(const PyxConfig&) override { return record_.initializeResult; }
  void setPyxClientActive(bool active) override { record_.active = active; }
  void release() override { ++record_.releases; }
  void setLogFilter(uint32_t filter) override { record_.logFilters.push_back(filter); }
  std::string installId() override { return "install-1"; }
  std::string predefinedDomain(int kind) override { return "d" + std::to_string(kind) + ".test"; }
  std::vector<std::string> predefinedIpList(int kind) override {
    return {"192.0.2." + std::to_string(kind)};
  }
  void applyProxyConfig(const ::transport::ProxyConfig& config) override {
    record_.proxies.push_back(config);
  }
  void applyLocalApConfig(const ap::LocalApConfig& config) override {
    record_.localAps.push_back(config);
  }
  std::unique_ptr<service::IStreamConnection> createStreamConnection(
      const service::ConnectionConfiguration&) override {
    // A null connection is the default answer, and createStreamChannel then returns no channel.
    // When connections are wanted, log and connection are appended together so that their indexes
    // match.
    if (!record_.makeStreamConnections) return nullptr;
    record_.streamLogs.push_back(std::make_shared<stream_test::ConnectionLog>());
    auto made = std::make_unique<stream_test::FakeStreamConnection>(record_.streamLogs.back());
    record_.streamConnections.push_back(made.get());
    return made;
  }

 private:
  ServiceRecord& record_;
};

// A session that answers nothing by itself: the test drives it.
struct SessionRecord {
  std::vector<std::string> calls;
  // Run on login (main queue) when set.
  std::function<void(PyxContext&, uint64_t)> onLogin;
  // Whether the session reports a ready link to the modules.
  bool ready = false;
  // History requests the modules sent, in order.
  std::vector<PyxHistoryRequestPacket> historyRequests;
  // The modules the context registered; the test starts them.
  std::vector<IPyxModule*> modules;
};

class FakeSession final : public IPyxSession {
 public:
  FakeSession(SessionRecord& record, PyxContext& context, uint64_t requestId)
      : record_(record), context_(context), requestId_(requestId) {
    // The session ties itself to the context for exactly its own lifetime. Detaching in the
    // destructor also clears the context's token, which the token rules test checks directly.
    context_.attachSession(this);
  }
  ~FakeSession() override { context_.attachSession(nullptr); }
  void registerModule(IPyxModule* module) override { record_.modules.push_back(module); }
  void login() override {
    // The call is recorded before the hook runs, so a hook that looks at the record already finds
    // this login in it.
    record_.calls.push_back("login");
    if (record_.onLogin) record_.onLogin(context_, requestId_);
  }
  void relogin(uint64_t) override { record_.calls.push_back("relogin"); }
  void renewToken(const std::string& token) override { record_.calls.push_back("renew:" + token); }
  void logout() override { record_.calls.push_back("logout"); }
  int64_t getServerTime() override { return 0; }
  bool hasReadyLink() const override { return record_.ready; }
  void sendModulePacket(const ::commons::packet& packet) override {
    // Only history requests are kept, as copies that outlive the packet being sent. For another
    // packet type the cast gives null and the packet is dropped without an answer.
    if (auto* history = dynamic_cast<const PyxHistoryRequestPacket*>(&packet)) {
      record_.historyRequests.push_back(*history);
    }
  }

 private:
  SessionRecord& record_;
  PyxContext& context_;
  const uint64_t requestId_;
};

struct Options {
  bool fakeSession = false;
};

// The main loop held, an event queue, the fake service and a recorder.
class PyxClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(100000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<ScopedEventQueue>();
    // Each client gets a new binding, but all of them write to the one service_ record. The lambda
    // captures the fixture, so TearDown has to remove the seams before the fixture goes.
    seams_.makeServiceBinding = [this] { return std::make_unique<FakeServiceBinding>(service_); };
    // The seams are registered by address. That lets a test fill in makeSession or
    // makeMessageSender after SetUp, as long as it does so before creating the client.
    setPyxClientSeamsForTest(&seams_);
  }
  void TearDown() override {
    // A test may end with its client still alive, so it is released here. The drain that follows
    // lets the release and any queued answers finish while the seams, the event queue and the main
    // loop still exist.
    if (PyxClientImpl::current()) PyxClientImpl::current()->release();
    xpal_vclock_run_until_idle();
    setPyxClientSeamsForTest(nullptr);
    // The limiter is one instance shared through the process. Destroying it keeps the calls
    // counted in one test from using up the rate of the next.
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void useFakeSession() {
    // Without this a login is answered kPyxLoginNotReady, because there is no session to run it.
    // With it the login stays pending until the test moves the link state itself.
    seams_.makeSession = [this](PyxContext& context, uint64_t id) {
      return std::make_unique<FakeSession>(session_, context, id);
    };
  }

  PyxConfig config() {
    PyxConfig c;
    c.appId = kAppId;
    // Digits only, since useStringUserId is left off and an int user id with a letter or a sign is
    // refused. Each caller gets its own copy to change.
    c.userId = "1001";
    c.eventHandler = &recorder_;
    return c;
  }

  IPyxClient* create(const PyxConfig& c, int* code = nullptr) {
    // Starts at 1 so that a code the call did not write cannot pass for success, which is 0. The
    // tests start their own codes at 1 for the same reason.
    int local = 1;
    IPyxClient* client = createZorvaPyxClient(&c, code ? code : &local);
    return client;
  }

  IPyxClient* createOk() {
    int code = 1;
    IPyxClient* client = create(config(), &code);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. After a
    // failure the test goes on with whatever pointer came back.
    EXPECT_EQ(0, code);
    EXPECT_NE(nullptr, client);
    return client;
  }

  // Holds of the main loop besides the fixture's own.
  static int extraHolds() {
    // Taking a hold returns the new count, which includes this probe and the hold from SetUp;
    // hence the 2. With one client alive the count is 3 and the result 1, with no client it is 2
    // and the result 0.
    const int n = xpal_main_get();
    xpal_main_put();
    return n - 2;
  }

  static void onMain(const std::function<void()>& fn) {
    // Runs fn on the main queue but does not drain what it posts. A test that needs the
    // consequences goes on with only(), linkEvents() or a clock call.
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  PyxContext* context() {
    PyxContext* c = nullptr;
    // Needs a live client, since current() is used unchecked. The pointer belongs to that client
    // and must not be used after its release.
    onMain([&] { c = PyxClientImpl::current()->contextForTest(); });
    return c;
  }

  // The only answer of `op`, which must carry `id` and have run on the
  // event queue.
  PyxRecordedEvent only(const std::string& op, uint64_t id) {
    // Answers arrive through the event queue, so pending work is drained before the recorder is
    // read.
    xpal_vclock_run_until_idle();
    std::vector<PyxRecordedEvent> matching;
    for (const auto& e : recorder_.eventsOf(op)) {
      // Matching by id as well as by operation lets a test have several calls of one kind
      // outstanding and still claim exactly one answer for each.
      if (e.requestId == id) matching.push_back(e);
    }
    EXPECT_EQ(1u, matching.size()) << op << " id " << id;
    // With no match an empty event is returned, so the caller's own checks fail and report instead
    // of reading past the end of the vector.
    if (matching.empty()) return {};
    EXPECT_EQ(queue_->id(), matching[0].queue) << op;
    return matching[0];
  }

  std::vector<PyxRecordedEvent> linkEvents() {
    xpal_vclock_run_until_idle();
    return recorder_.eventsOf("onLinkStateEvent");
  }

  ServiceRecord service_;
  SessionRecord session_;
  PyxClientSeams seams_;
  PyxEventRecorder recorder_;
  std::unique_ptr<ScopedEventQueue> queue_;
};

// ---- creation and release ----

TEST_F(PyxClientTest, BadConfigurationsAreRefusedAndLeaveNoClient) {
  const char* hosts[] = {"192.0.2.1"};
  struct Case {
    const char* what;
    std::function<void(PyxConfig&)> change;
    int code;
  };
  // Lengths on either side of the 32 an app id must have, and a user id that is too long at 65.
  // They are named locals because the configs keep only pointers to their characters.
  const std::string app31(31, 'a'), app33(33, 'a'), user65(65, '1');
  const Case cases[] = {
      {"null app id", [](PyxConfig& c) { c.appId = nullptr; }, kPyxErrInvalidAppId},
      {"31-character app id", [&](PyxConfig& c) { c.appId = app31.c_str(); }, kPyxErrInvalidAppId},
      {"33-character app id", [&](PyxConfig& c) { c.appId = app33.c_str(); }, kPyxErrInvalidAppId},
      {"null user id", [](PyxConfig& c) { c.userId = nullptr; }, kPyxErrInvalidUserId},
      {"empty user id", [](PyxConfig& c) { c.userId = ""; }, kPyxErrInvalidUserId},
      {"65-character user id", [&](PyxConfig& c) { c.userId = user65.c_str(); },
       kPyxErrInvalidUserId},
      {"user id with a slash",
       [](PyxConfig& c) {
         // String ids are switched on so that the slash itself is what gets refused, and not the
         // digits-only rule for int ids.
         c.useStringUserId = true;
         c.userId = "a/b";
       },
       kPyxErrInvalidUserId},
      {"letter in an int user id", [](PyxConfig& c) { c.userId = "12a"; }, kPyxErrInvalidUserId},
      {"no handler", [](PyxConfig& c) { c.eventHandler = nullptr; }, kPyxErrInvalidEventHandler},
      {"private type without hosts", [](PyxConfig& c) { c.privateConfig.serviceType = 2; },
       kPyxErrIncompletePrivateConfig},
      {"bad encryption mode", [](PyxConfig& c) { c.encryptionConfig.encryptionMode = 7; },
       kPyxErrInvalidEncryptionParameter},
      {"service refuses with -3", [this](PyxConfig&) { service_.initializeResult = -3; },
       kPyxErrNotInitialized},
      {"service fails", [this](PyxConfig&) { service_.initializeResult = -77; },
       kPyxErrServiceInitFailed},
  };
  (void)hosts;
  for (const auto& c : cases) {
    // The record must be reset before change() runs: two of the cases set initializeResult through
    // it, and a reset afterwards would undo them. Without a reset, -3 from one case would decide
    // the next.
    service_ = ServiceRecord{};
    PyxConfig cfg = config();
    c.change(cfg);
    int code = 1;
    EXPECT_EQ(nullptr, createZorvaPyxClient(&cfg, &code)) << c.what;
    EXPECT_EQ(c.code, code) << c.what;
    EXPECT_EQ(nullptr, PyxClientImpl::current()) << c.what;
    // A refused create has to give back the main loop hold it took; a leaked one would show here
    // as 1.
    EXPECT_EQ(0, extraHolds()) << c.what;
    // Whatever use of the service was taken is given back.
    EXPECT_EQ(service_.acquires, service_.releases) << c.what;
    EXPECT_FALSE(service_.active) << c.what;
  }
  // The next create starts afresh.
  service_ = ServiceRecord{};
  EXPECT_NE(nullptr, createOk());
}

// Message encryption reuses one IV per key (the format peers speak), so a
// client configured with it says once, at warning level, that payloads are
// only obscured; without encryption it says nothing of the kind.
TEST_F(PyxClientTest, GcmMessageEncryptionWarnsOnceThatItOnlyObscures) {
  struct Case {
    int32_t mode;
    int warnings;
  };
  for (const Case& c : {Case{kPyxEncryptionNone, 0}, Case{kPyxEncryptionAes128Gcm, 1},
                        Case{kPyxEncryptionAes256Gcm, 1}}) {
    SCOPED_TRACE(c.mode);
    // A new capture for each mode, so the counts start from nothing and the expected 1 is that of
    // this client alone.
    zorva::testing::ServiceLogCapture capture;
    PyxConfig cfg = config();
    cfg.encryptionConfig.encryptionMode = c.mode;
    cfg.encryptionConfig.encryptionKey = "warned key";
    int code = 1;
    IPyxClient* client = createZorvaPyxClient(&cfg, &code);
    ASSERT_EQ(0, code);
    ASSERT_NE(nullptr, client);
    EXPECT_EQ(c.warnings, capture.count("reuses one IV for every message of its key"));
    EXPECT_EQ(c.warnings, capture.count("obscured on the wire, not protected"));
    // The key is a secret: the warning never carries it.
    EXPECT_EQ(0, capture.count("warned key"));
    // Releasing inside the loop matters: while a client exists, create returns that client and
    // ignores the new configuration, so the next mode would not be tried.
    EXPECT_EQ(0, client->release());
  }
}

TEST_F(PyxClientTest, MoreBadConfigurationsAreRefusedInCheckOrder) {
  // Static, so the captureless lambdas below can name it.
  static const char* hosts[] = {"192.0.2.1"};
  struct Case {
    const char* what;
    std::function<void(PyxConfig&)> change;
    int code;
  };
  // Right length, wrong-looking characters. The create at the end of the test uses it to show that
  // only the length is checked.
  const std::string app32Bad(32, '!');
  const Case cases[] = {
      {"empty app id", [](PyxConfig& c) { c.appId = ""; }, kPyxErrInvalidAppId},
      {"user id starting with an underscore",
       [](PyxConfig& c) {
         c.useStringUserId = true;
         c.userId = "_alice";
       },
       kPyxErrInvalidUserId},
      {"user id with a full stop",
       [](PyxConfig& c) {
         c.useStringUserId = true;
         c.userId = "a.b";
       },
       kPyxErrInvalidUserId},
      {"negative int user id", [](PyxConfig& c) { c.userId = "-5"; }, kPyxErrInvalidUserId},
      // Access-point hosts: any non-zero service type needs a host count.
      {"stream-only private type without hosts",
       [](PyxConfig& c) { c.privateConfig.serviceType = 2; }, kPyxErrIncompletePrivateConfig},
      {"both private bits without hosts", [](PyxConfig& c) { c.privateConfig.serviceType = 3; },
       kPyxErrIncompletePrivateConfig},
      {"negative private type without hosts",
       [](PyxConfig& c) { c.privateConfig.serviceType = -1; }, kPyxErrIncompletePrivateConfig},
      {"host list given with a count of 0",
       [](PyxConfig& c) {
         c.privateConfig.serviceType = 1;
         c.privateConfig.accessPointHosts = hosts;
         // The list itself is valid here; the count of 0 alone makes the configuration incomplete.
         c.privateConfig.accessPointHostsCount = 0;
       },
       kPyxErrIncompletePrivateConfig},
      // Encryption is checked when the client starts.
      {"cipher mode without a key",
       [](PyxConfig& c) {
         c.encryptionConfig.encryptionMode = 1;
         c.encryptionConfig.encryptionKey = nullptr;
       },
       kPyxErrInvalidEncryptionParameter},
      // Several faults: the first check in order decides the code.
      {"bad app id before bad user id",
       [](PyxConfig& c) {
         // Both fields are bad. The app id is checked first, so its code is reported and the null
         // user id is not reached.
         c.appId = "short";
         c.userId = nullptr;
       },
       kPyxErrInvalidAppId},
      {"bad user id before missing handler",
       [](PyxConfig& c) {
         c.userId = "";
         c.eventHandler = nullptr;
       },
       kPyxErrInvalidUserId},
      {"missing handler before missing hosts",
       [](PyxConfig& c) {
         c.eventHandler = nullptr;
         c.privateConfig.serviceType = 1;
       },
       kPyxErrInvalidEventHandler},
      {"missing hosts before a failing service",
       [this](PyxConfig& c) {
         c.privateConfig.serviceType = 1;
         // Had the service been asked, -3 would have given kPyxErrNotInitialized. Getting the
         // private-configuration code shows that the hosts are checked before the service is
         // initialised.
         service_.initializeResult = -3;
       },
       kPyxErrIncompletePrivateConfig},
  };
  for (const auto& c : cases) {
    service_ = ServiceRecord{};
    PyxConfig cfg = config();
    c.change(cfg);
    int code = 1;
    EXPECT_EQ(nullptr, createZorvaPyxClient(&cfg, &code)) << c.what;
    EXPECT_EQ(c.code, code) << c.what;
    EXPECT_EQ(nullptr, PyxClientImpl::current()) << c.what;
    EXPECT_EQ(0, extraHolds()) << c.what;
    EXPECT_EQ(service_.acquires, service_.releases) << c.what;
  }
  // An app id is only measured here; any 32 characters pass.
  service_ = ServiceRecord{};
  PyxConfig cfg = config();
  cfg.appId = app32Bad.c_str();
  int code = 1;
  EXPECT_NE(nullptr, createZorvaPyxClient(&cfg, &code));
  EXPECT_EQ(0, code);
}

// A host count with no host list behind it is as incomplete as no count:
// refused before anything reads the list.
TEST_F(PyxClientTest, HostCountWithoutAHostListIsRefused) {
  PyxConfig cfg = config();
  cfg.privateConfig.serviceType = 1;
  cfg.privateConfig.accessPointHosts = nullptr;
  cfg.privateConfig.accessPointHostsCount = 2;
  int code = 1;
  EXPECT_EQ(nullptr, createZorvaPyxClient(&cfg, &code));
  EXPECT_EQ(kPyxErrIncompletePrivateConfig, code);
  EXPECT_EQ(0, extraHolds());
}

TEST_F(PyxClientTest, NoConfigurationIsRefused) {
  int code = 1;
  EXPECT_EQ(nullptr, createZorvaPyxClient(nullptr, &code));
  // A null configuration is reported with the code of a bad app id, and it is refused before the
  // service is acquired.
  EXPECT_EQ(kPyxErrInvalidAppId, code);
  EXPECT_EQ(0, extraHolds());
  EXPECT_EQ(0, service_.acquires);
}

TEST_F(PyxClientTest, MainLoopThatCannotBeHeldFailsCreation) {
  // Holding can only fail when the hold would start the main loop, so the
  // fixture's own hold is given back first.
  ASSERT_EQ(0, xpal_main_put());
  // Arms a single failure for the next hold, which is the one the create below tries to take. It
  // has to come after the put, when the loop is no longer held.
  xpal_main_fail_next_get_for_test(EAGAIN);
  PyxConfig cfg = config();
  int code = 1;
  EXPECT_EQ(nullptr, createZorvaPyxClient(&cfg, &code));
  EXPECT_EQ(kPyxErrServiceInitFailed, code);
  EXPECT_EQ(nullptr, PyxClientImpl::current());
  EXPECT_EQ(0, service_.acquires);
  // Nothing holds the main loop and nothing started it.
  EXPECT_EQ(0, xpal_mpq_main());
  // A put with no hold outstanding is refused, which proves the failed create left none behind.
  EXPECT_EQ(-EINVAL, xpal_main_put());
  // The failure was one-off: with the main loop held again, the next create
  // succeeds.
  ASSERT_EQ(1, xpal_main_get());
  EXPECT_NE(nullptr, createOk());
}

TEST_F(PyxClientTest, AcceptedEdgeConfigurations) {
  struct Case {
    const char* what;
    std::function<void(PyxConfig&)> change;
  };
  static const char* hosts[] = {"192.0.2.1"};
  const Case cases[] = {
      {"digits with leading zeros", [](PyxConfig& c) { c.userId = "007"; }},
      {"string user id",
       [](PyxConfig& c) {
         c.useStringUserId = true;
         c.userId = "alice-1";
       }},
      {"no private type, no hosts", [](PyxConfig& c) { c.privateConfig.serviceType = 0; }},
      {"private type with a host",
       [](PyxConfig& c) {
         c.privateConfig.serviceType = 1;
         c.privateConfig.accessPointHosts = hosts;
         c.privateConfig.accessPointHostsCount = 1;
       }},
  };
  for (const auto& c : cases) {
    PyxConfig cfg = config();
    c.change(cfg);
    int code = 1;
    IPyxClient* client = createZorvaPyxClient(&cfg, &code);
    EXPECT_EQ(0, code) << c.what;
    ASSERT_NE(nullptr, client) << c.what;
    EXPECT_TRUE(service_.active) << c.what;
    // Each client is released before the next case, or the next create would hand back this one
    // without looking at its configuration.
    EXPECT_EQ(0, client->release());
    EXPECT_EQ(nullptr, PyxClientImpl::current());
    EXPECT_EQ(0, extraHolds()) << c.what;
  }
  // The record is not reset between these cases, so this balances the acquires and releases of all
  // four clients together.
  EXPECT_EQ(service_.acquires, service_.releases);
}

TEST_F(PyxClientTest, SecondCreateReturnsTheFirstClientAndIgnoresItsConfiguration) {
  IPyxClient* first = createOk();
  PyxConfig other = config();
  other.appId = "short";  // would be refused if it were looked at
  int code = 1;
  EXPECT_EQ(first, createZorvaPyxClient(&other, &code));
  EXPECT_EQ(0, code);
  EXPECT_EQ(1, service_.acquires);
  // Each successful create holds the main loop once; release gives back one.
  EXPECT_EQ(2, extraHolds());
  EXPECT_EQ(0, first->release());
  EXPECT_EQ(1, extraHolds());
  // Gives back the hold taken by the second create. The client is already gone after one release,
  // and the put in TearDown covers only the fixture's own hold.
  xpal_main_put();
  EXPECT_EQ(1, service_.releases);
  EXPECT_FALSE(service_.active);
}

// ---- one answer per asynchronous call ----

TEST_F(PyxClientTest, EveryRefusedCallAnswersOnceOnTheEventQueueWithItsRequestId) {
  IPyxClient* client = createOk();
  // One byte over the limit. The 33-character custom type below is likewise one over, as 32 is
  // still accepted.
  const std::string tooLong(pyxMaxMessageLength() + 1, 'x');
  const std::string custom33(33, 'c');
  PyxPublishOptions ok;
  PyxPublishOptions stream;
  stream.channelType = kPyxChannelStream;
  PyxPublishOptions longCustom;
  longCustom.customType = custom33.c_str();
  PyxSubscribeOptions sub;
  struct Case {
    const char* what;
    const char* op;
    std::function<void(uint64_t*)> call;
    int code;
  };
  // The cases share one client and run in this order on purpose. The first login takes the app id
  // as the token and then fails for want of a session; a second login without a token is therefore
  // refused as kPyxErrInvalidToken, while one naming the app id gets past that check. The first
  // logout is refused, and the one after the logins is answered 0.
  const Case cases[] = {
      {"publish bad name", "onPublishResult",
       [&](uint64_t* id) { client->publish("a/b", "m", 1, &ok, id); }, kPyxErrInvalidChannelName},
      {"publish null message", "onPublishResult",
       [&](uint64_t* id) { client->publish("room", nullptr, 0, &ok, id); }, kPyxErrInvalidMessage},
      {"publish too long", "onPublishResult",
       [&](uint64_t* id) { client->publish("room", tooLong.data(), tooLong.size(), &ok, id); },
       kPyxErrMessageTooLong},
      {"publish custom type too long", "onPublishResult",
       [&](uint64_t* id) { client->publish("room", "m", 1, &longCustom, id); },
       kPyxErrCustomTypeTooLong},
      {"publish to a stream channel", "onPublishResult",
       [&](uint64_t* id) { client->publish("room", "m", 1, &stream, id); },
       kPyxErrInvalidChannelType},
      {"publish while not logged in", "onPublishResult",
       [&](uint64_t* id) { client->publish("room", "m", 1, &ok, id); }, kPyxErrNotLoggedIn},
      {"subscribe bad name", "onSubscribeResult",
       [&](uint64_t* id) { client->subscribe("", &sub, id); }, kPyxErrInvalidChannelName},
      {"subscribe while not logged in", "onSubscribeResult",
       [&](uint64_t* id) { client->subscribe("room", &sub, id); }, kPyxErrNotLoggedIn},
      {"unsubscribe bad name", "onUnsubscribeResult",
       [&](uint64_t* id) { client->unsubscribe("_x", id); }, kPyxErrInvalidChannelName},
      {"unsubscribe while not logged in", "onUnsubscribeResult",
       [&](uint64_t* id) { client->unsubscribe("room", id); }, kPyxErrNotLoggedIn},
      {"renew token while not logged in", "onRenewTokenResult",
       [&](uint64_t* id) { client->renewToken(kAppId, id); }, kPyxErrNotConnected},
      {"logout without a session", "onLogoutResult", [&](uint64_t* id) { client->logout(id); },
       kPyxErrNotLoggedIn},
      {"login without a session implementation", "onLoginResult",
       [&](uint64_t* id) { client->login(nullptr, id); }, kPyxLoginNotReady},
      // The app id is in use as the token now: an empty token is refused.
      {"login again without a token", "onLoginResult",
       [&](uint64_t* id) { client->login(nullptr, id); }, kPyxErrInvalidToken},
      {"login again with the app id", "onLoginResult",
       [&](uint64_t* id) { client->login(kAppId, id); }, kPyxLoginNotReady},
      // A failed login leaves nothing attached to publish or subscribe on.
      {"subscribe after a failed login", "onSubscribeResult",
       [&](uint64_t* id) { client->subscribe("room", &sub, id); }, kPyxErrNotLoggedIn},
      {"publish after a failed login", "onPublishResult",
       [&](uint64_t* id) { client->publish("room", "m", 1, &ok, id); }, kPyxErrNotLoggedIn},
      {"logout of the session", "onLogoutResult", [&](uint64_t* id) { client->logout(id); }, 0},
  };
  uint64_t previous = 0;
  // The queue the test itself runs on. Comparing it with the queue of each answer shows that no
  // refusal was delivered from inside the call.
  const int caller = xpal_mpq_this();
  for (const auto& c : cases) {
    uint64_t id = 0;
    c.call(&id);
    // Ids grow from call to call across all kinds of operation, so an id alone tells two requests
    // apart.
    EXPECT_GT(id, previous) << c.what;
    previous = id;
    const PyxRecordedEvent e = only(c.op, id);
    EXPECT_EQ(c.code, e.code) << c.what;
    EXPECT_NE(caller, e.queue) << c.what;
  }
  // Nothing else was answered.
  EXPECT_EQ(std::size(cases), recorder_.count() - linkEvents().size());
}

TEST_F(PyxClientTest, PublishLengthLimitCountsTheCustomType) {
  IPyxClient* client = createOk();
  const std::string custom(32, 'c');
  PyxPublishOptions opts;
  opts.customType = custom.c_str();
  // Payload and custom type share one limit: the maximum less 32 bytes of custom type just fits,
  // and the extra byte in over tips the sum past it.
  const std::string exact(pyxMaxMessageLength() - custom.size(), 'x');
  const std::string over = exact + "y";
  uint64_t atLimit = 0, aboveLimit = 0;
  client->publish("room", exact.data(), exact.size(), &opts, &atLimit);
  client->publish("room", over.data(), over.size(), &opts, &aboveLimit);
  // At the limit every check passes: the stand-in message manager answers.
  EXPECT_EQ(kPyxErrNotLoggedIn, only("onPublishResult", atLimit).code);
  EXPECT_EQ(kPyxErrMessageTooLong, only("onPublishResult", aboveLimit).code);
}

TEST_F(PyxClientTest, PublishHandsTheMessageOverWithItsKind) {
  struct Sent {
    // The client, and its sender with it, is released only in TearDown, after this local has gone.
    // The sender may therefore touch sent inside sendMessage but not while it is being destroyed.
    std::vector<PyxOutgoingMessage> messages;
  } sent;
  struct Sender final : IPyxMessageSender {
    explicit Sender(Sent& s) : sent(s) {}
    int sendMessage(const PyxOutgoingMessage& m) override {
      sent.messages.push_back(m);
      // 0 means the message was taken, which leaves its answer to the sender. The last check of
      // the test relies on this sender giving none.
      return 0;
    }
    Sent& sent;
  };
  seams_.makeMessageSender = [&](PyxContext&) { return std::make_unique<Sender>(sent); };
  IPyxClient* client = createOk();
  struct Case {
    int32_t channelType, messageType;
    uint32_t kind;
    bool text;
  };
  // Channel type and message type together choose the kind: type 1 gives 4 for binary and 1 for
  // text, type 3 gives 3 for binary and 0 for text. The numbers follow no formula, so each pair is
  // listed.
  const Case cases[] = {{1, 0, 4, false}, {3, 0, 3, false}, {1, 1, 1, true}, {3, 1, 0, true}};
  for (const auto& c : cases) {
    PyxPublishOptions o;
    o.channelType = c.channelType;
    o.messageType = c.messageType;
    o.customType = "t";
    o.storeInHistory = true;
    uint64_t id = 0;
    // The payload has a zero byte in the middle and a length of 8. A sender that relied on C
    // strings would keep only the first three characters.
    client->publish("peer", "pay\0load", 8, &o, &id);
    ASSERT_FALSE(sent.messages.empty());
    const auto& m = sent.messages.back();
    EXPECT_EQ(c.kind, m.kind);
    EXPECT_EQ(id, m.requestId);
    EXPECT_EQ(std::string("pay\0load", 8), c.text ? m.text : m.binary);
    // Just one of the two fields carries the payload; the other has to stay empty for the kind to
    // be unambiguous.
    EXPECT_TRUE((c.text ? m.binary : m.text).empty());
    EXPECT_EQ("t", m.customType);
    EXPECT_TRUE(m.storeInHistory);
  }
  // A sent message is answered by the message manager, not by the facade.
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(recorder_.eventsOf("onPublishResult").empty());
}

// ---- login states ----

TEST_F(PyxClientTest, LoginFollowsTheServiceLinkState) {
  useFakeSession();
  IPyxClient* client = createOk();
  uint64_t first = 0, duplicate = 0;
  client->login(nullptr, &first);
  // The session has been told to log in but does nothing by itself, so the link stays in the
  // connecting state for the duplicate below.
  ASSERT_EQ(std::vector<std::string>{"login"}, session_.calls);
  // Still connecting: the second login is a duplicate and changes nothing.
  client->login(nullptr, &duplicate);
  EXPECT_EQ(kPyxErrDuplicateRequest, only("onLoginResult", duplicate).code);
  auto events = linkEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(1, events[0].numbers[0]);  // CONNECTING
  EXPECT_EQ(1, events[0].numbers[4]);  // reason: login
  EXPECT_TRUE(recorder_.eventsOf("onLoginResult").size() == 1);

  // Connected: a login is answered 0 at once; renewing with the token in
  // use is answered 0 without the session.
  PyxContext* ctx = context();
  // The test plays the part of the session and reports state 2, connected, on the main queue where
  // the context is used.
  onMain([&] { ctx->linkStateMachine().changeLinkState(2, 0, 3); });
  uint64_t again = 0, renew = 0;
  client->login(nullptr, &again);
  EXPECT_EQ(0, only("onLoginResult", again).code);
  // The login with a null token put the app id in use, so this renews with the same token and the
  // session sees no renew call.
  client->renewToken(kAppId, &renew);
  EXPECT_EQ(0, only("onRenewTokenResult", renew).code);
  EXPECT_EQ(std::vector<std::string>{"login"}, session_.calls);

  // A token of the wrong length is refused by the context.
  uint64_t badRenew = 0;
  client->renewToken("short", &badRenew);
  EXPECT_EQ(kPyxErrInvalidToken, only("onRenewTokenResult", badRenew).code);

  // Logout ends the session and draws a new instance id.
  uint64_t before = 0;
  onMain([&] { before = ctx->instanceId(); });
  uint64_t out = 0;
  client->logout(&out);
  EXPECT_EQ(0, only("onLogoutResult", out).code);
  onMain([&] {
    // The session is checked through the context as well, because the record alone would only show
    // that logout was called and not that the session was detached.
    EXPECT_NE(before, ctx->instanceId());
    EXPECT_EQ(nullptr, ctx->session());
  });
  EXPECT_EQ((std::vector<std::string>{"login", "logout"}), session_.calls);
}

TEST_F(PyxClientTest, ParametersAreLoggedWithTheirSecretsMasked) {
  createOk();
  PyxContext* ctx = context();
  ASSERT_NE(nullptr, ctx);
  zorva::testing::ServiceLogCapture capture;
  onMain([&] {
    ctx->setParameters(R"({"pyx.http_proxy.auth":["proxyuser","hunter2secret"]})");
    // The same text without its closing brace. It cannot be parsed as JSON, so this checks that
    // masking does not depend on the parameters being well formed.
    ctx->setParameters(R"({"pyx.http_proxy.auth":["proxyuser","hunter2secret"])");
  });
  // Shows that the calls were logged at all; otherwise the secret's count of 0 would prove
  // nothing.
  EXPECT_GT(capture.count("SetParameters"), 0);
  EXPECT_EQ(0, capture.count("hunter2secret"));
}

TEST_F(PyxClientTest, RefusedLoginLeavesTheServiceFailedWithItsReason) {
  IPyxClient* client = createOk();
  PyxContext* ctx = context();
  ASSERT_NE(nullptr, ctx);
  // One login per window.
  onMain([&] { ctx->setParameters(R"({"pyx.qps.login":1})"); });
  uint64_t first = 0, second = 0;
  client->login(nullptr, &first);
  client->login(nullptr, &second);
  EXPECT_EQ(kPyxLoginNotReady, only("onLoginResult", first).code);
  EXPECT_EQ(kPyxErrRateLimited, only("onLoginResult", second).code);
  const auto events = linkEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(5, events.back().numbers[0]);   // FAILED
  EXPECT_EQ(24, events.back().numbers[4]);  // rate limited
  // A bad token fails the login with the token's code.
  xpal_vclock_advance(1000);
  uint64_t third = 0;
  client->login("not-a-token", &third);
  EXPECT_EQ(kPyxErrInvalidToken, only("onLoginResult", third).code);
  onMain([&] { EXPECT_EQ(5, ctx->linkStateMachine().getServiceState()); });
}

TEST_F(PyxClientTest, PrivateDeploymentWithoutMessagingRefusesLoginAndStreamChannels) {
  static const char* hosts[] = {"192.0.2.7", "ap.example.test", "192.0.2.7"};
  PyxConfig cfg = config();
  // Creation succeeds because the type is non-zero and hosts are given. The refusal comes later,
  // from login and from createStreamChannel.
  cfg.privateConfig.serviceType = 4;
  cfg.privateConfig.accessPointHosts = hosts;
  cfg.privateConfig.accessPointHostsCount = 3;
  int code = 1;
  IPyxClient* client = create(cfg, &code);
  ASSERT_NE(nullptr, client);
  uint64_t id = 0;
  client->login(nullptr, &id);
  EXPECT_EQ(kPyxErrServiceNotSupported, only("onLoginResult", id).code);
  // The login refusal also moves the link state, with 33 as the reason, just as the rate limit
  // above reports 24.
  EXPECT_EQ(33, linkEvents().back().numbers[4]);
  int streamCode = 0;
  EXPECT_EQ(nullptr, client->createStreamChannel("room", &streamCode));
  EXPECT_EQ(kPyxErrServiceNotSupported, streamCode);
  // The hosts reached the local access-point settings: IP literals in the
  // address list once, names among the domains.
  xpal_vclock_run_until_idle();
  ASSERT_EQ(1u, service_.localAps.size());
  // Three hosts went in: the repeated address is kept once, and the name goes to the domains
  // instead of the address list.
  EXPECT_EQ(std::vector<std::string>{"192.0.2.7"}, service_.localAps[0].ipList);
  EXPECT_EQ(1u, service_.localAps[0].serverConfig.domains.count("ap.example.test"));
}

// ---- message channel subscriptions ----

TEST_F(PyxClientTest, SubscriptionsJoinWhileLoggedInAndEndWithTheLogin) {
  useFakeSession();
  IPyxClient* client = createOk();
  PyxContext* ctx = context();
  // No service answers joins here: subscriptions without messages join
  // presence only, which decoupled sync completes at once.
  PyxSubscribeOptions options;
  options.withMessage = false;
  options.withPresence = false;
  // The double session leaves the link state to the test: connected.
  auto connected = [&] { onMain([&] { ctx->linkStateMachine().changeLinkState(2, 0, 3); }); };
  auto subscribe = [&](const char* channel) {
    uint64_t id = 0;
    client->subscribe(channel, &options, &id);
    // Waits for the answer of this one call, so the steps of the test do not overlap.
    return only("onSubscribeResult", id);
  };
  auto unsubscribe = [&](const char* channel) {
    uint64_t id = 0;
    client->unsubscribe(channel, &id);
    return only("onUnsubscribeResult", id);
  };
  auto joined = [&] {
    std::vector<std::string> names;
    onMain([&] { names = ctx->messageChannelNames(); });
    return names;
  };
  auto delivers = [&](const std::string& channel) {
    bool yes = false;
    // Asked separately from the list of names, since delivery of messages is decided by this check
    // and both have to agree after each change.
    onMain([&] { yes = ctx->modules().isChannelJoined(channel); });
    return yes;
  };
  using Names = std::vector<std::string>;

  uint64_t login = 0;
  client->login(nullptr, &login);
  connected();
  // 64 characters is the longest channel name accepted, 65 the first refused.
  const std::string name64(64, 'n'), name65(65, 'n');
  struct Case {
    const char* channel;
    int code;
    Names after;
  };
  // Each row gives the whole set expected after its call. Names come back in alphabetical order,
  // not in order of joining: lobby, subscribed second, is listed before room. A refused row
  // repeats the set of the row before it.
  const Case cases[] = {
      {"room", 0, {"room"}},
      {"lobby", 0, {"lobby", "room"}},
      // Joining again answers again and joins nothing new.
      {"room", 0, {"lobby", "room"}},
      {name64.c_str(), 0, {"lobby", name64, "room"}},
      {name65.c_str(), kPyxErrInvalidChannelName, {"lobby", name64, "room"}},
      {"a/b", kPyxErrInvalidChannelName, {"lobby", name64, "room"}},
  };
  for (const Case& c : cases) {
    const PyxRecordedEvent e = subscribe(c.channel);
    EXPECT_EQ(c.code, e.code) << c.channel;
    // The answer names the channel as it was passed in, also when that name is the reason for the
    // refusal.
    EXPECT_EQ(c.channel, e.channel) << c.channel;
    EXPECT_EQ(c.after, joined()) << c.channel;
  }
  // One answer per call, none from anywhere else.
  EXPECT_EQ(std::size(cases), recorder_.eventsOf("onSubscribeResult").size());
  EXPECT_TRUE(delivers("room"));
  EXPECT_FALSE(delivers("hall"));

  EXPECT_EQ(0, unsubscribe("room").code);
  EXPECT_EQ((Names{"lobby", name64}), joined());
  EXPECT_FALSE(delivers("room"));
  // Leaving a channel that was not joined is answered as a success and changes nothing.
  EXPECT_EQ(0, unsubscribe("never-subscribed").code);
  EXPECT_EQ((Names{"lobby", name64}), joined());

  uint64_t logout = 0;
  client->logout(&logout);
  EXPECT_EQ(0, only("onLogoutResult", logout).code);
  // Logout alone empties the set; the test does not unsubscribe from the two channels still
  // joined.
  EXPECT_EQ(Names{}, joined());
  EXPECT_FALSE(delivers("lobby"));
  EXPECT_EQ(kPyxErrNotLoggedIn, subscribe("lobby").code);
  EXPECT_EQ(kPyxErrNotLoggedIn, unsubscribe("lobby").code);
  EXPECT_EQ(Names{}, joined());

  // The next login starts with no channel joined. The double session leaves
  // the link state to the test: back to IDLE so that the login is not a
  // duplicate.
  onMain([&] { ctx->linkStateMachine().changeLinkState(0, 1, 7); });
  client->login(nullptr, &login);
  connected();
  EXPECT_EQ(Names{}, joined());
  EXPECT_EQ(0, subscribe("hall").code);
  EXPECT_EQ(Names{"hall"}, joined());
}

// ---- rate limits ----

TEST_F(PyxClientTest, PublishAndSubscribeRefusedBeyondTheirRate) {
  IPyxClient* client = createOk();
  // The expected code is kPyxErrInvalidParameter, yet the limits of 2 and 1 are in force for the
  // calls below.
  EXPECT_EQ(kPyxErrInvalidParameter,
            client->setParameters(R"({"pyx.qps.publish":2,"pyx.qps.subscribe":1})"));
  PyxPublishOptions o;
  uint64_t ids[3] = {};
  // All three publishes fall in one window. The first two use up the limit of 2 and reach the
  // login check, the third is stopped by the limit. A call that is refused for not being logged in
  // has thus already used its share.
  for (auto& id : ids) client->publish("room", "m", 1, &o, &id);
  EXPECT_EQ(kPyxErrNotLoggedIn, only("onPublishResult", ids[0]).code);
  EXPECT_EQ(kPyxErrNotLoggedIn, only("onPublishResult", ids[1]).code);
  EXPECT_EQ(kPyxErrRateLimited, only("onPublishResult", ids[2]).code);
  PyxSubscribeOptions s;
  uint64_t sub[2] = {};
  for (auto& id : sub) client->subscribe("room", &s, &id);
  EXPECT_EQ(kPyxErrNotLoggedIn, only("onSubscribeResult", sub[0]).code);
  EXPECT_EQ(kPyxErrRateLimited, only("onSubscribeResult", sub[1]).code);
  // A new window allows again.
  xpal_vclock_advance(1000);
  uint64_t later = 0;
  client->publish("room", "m", 1, &o, &later);
  EXPECT_EQ(kPyxErrNotLoggedIn, only("onPublishResult", later).code);
}

// ---- release ----

TEST_F(PyxClientTest, ReleaseInsideACallbackEndsTheClient) {
  IPyxClient* client = createOk();
  // The callback runs on the event queue and the test waits on its own thread, so they meet
  // through an atomic counter and a promise.
  std::atomic<int> releases{0};
  std::promise<void> released;
  recorder_.onEvent = [&](const PyxRecordedEvent& e) {
    // Only the first answer releases the client. A second pass would also set the promise twice,
    // which throws.
    if (e.op == "onPublishResult" && releases++ == 0) {
      client->release();
      released.set_value();
    }
  };
  PyxPublishOptions o;
  uint64_t first = 0, second = 0;
  client->publish("a/b", "m", 1, &o, &first);
  // Both calls are refused for the bad name, so two answers are due. The release happens inside
  // the first of them and the second is then dropped.
  client->publish("a/b", "m", 1, &o, &second);
  auto done = released.get_future();
  xpal_vclock_run_until_idle();
  // The wait is in real time and bounded, so a release that blocks inside the callback fails the
  // test here.
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(nullptr, PyxClientImpl::current());
  EXPECT_EQ(1, service_.releases);
  // The answer still queued for the released client never arrives.
  EXPECT_EQ(1u, recorder_.eventsOf("onPublishResult").size());
  EXPECT_EQ(0, extraHolds());
  // The handler captures locals of this test by reference, while the recorder lives on into
  // TearDown.
  recorder_.onEvent = nullptr;
}

TEST_F(PyxClientTest, InterfacesAndParameters) {
  IPyxClient* client = createOk();
  EXPECT_EQ(kPyxErrInvalidParameter, client->setParameters(nullptr));
  EXPECT_EQ(kPyxErrInvalidParameter, client->setParameters("{not json"));
  // An empty object is well formed but sets nothing, and is refused like null and broken text.
  EXPECT_EQ(kPyxErrInvalidParameter, client->setParameters("{}"));
  EXPECT_EQ(0, client->setParameters(R"({"pyx.msg.tx_timeout":9000})"));
  PyxContext* ctx = context();
  // Read back through the typed key on the context's own configuration, which shows the value was
  // stored and not merely accepted.
  onMain([&] { EXPECT_EQ(9000, config::kMsgTxTimeout.read(ctx->configHandle())); });
  // Registered defaults are readable.
  onMain([&] { EXPECT_EQ(1000, config::kMsgRefexInterval.read(ctx->configHandle())); });
  int code = 1;
  EXPECT_EQ(nullptr, client->createStreamChannel("bad/name", &code));
  EXPECT_EQ(kPyxErrInvalidChannelName, code);
  EXPECT_EQ(nullptr, client->createStreamChannel("room", &code));
  // code still held the error of the bad name, so 0 shows that it was written. No channel comes
  // back because the fake service makes no stream connections in this test.
  EXPECT_EQ(0, code);
}

TEST_F(PyxClientTest, StreamChannelsRunOverTheServicesConnection) {
  service_.makeStreamConnections = true;
  IPyxClient* client = createOk();
  IStreamChannel* channel = client->createStreamChannel("room", nullptr);
  ASSERT_NE(nullptr, channel);
  // Asking again for the same name returns the same channel, and the single connection below
  // confirms that no second one was made.
  EXPECT_EQ(channel, client->createStreamChannel("room", nullptr));
  ASSERT_EQ(1u, service_.streamConnections.size());
  // Not logged in: the messaging link is down.
  JoinChannelOptions options;
  uint64_t refused = 0;
  channel->join(&options, &refused);
  EXPECT_EQ(kPyxErrNotConnected, only("onJoinResult", refused).code);
  // The refusal happens before the connection is touched, so its log is still empty.
  EXPECT_TRUE(service_.streamLogs[0]->calls.empty());
  // The service is up: the empty token is the app id, the user the
  // client's; presence is attended through the context's presence manager,
  // which answers at once while not logged in to the sync service.
  onMain([&] { context()->linkStateMachine().changeLinkState(2, 0, 2); });
  uint64_t id = 0;
  channel->join(&options, &id);
  xpal_vclock_run_until_idle();
  ASSERT_EQ(1u, service_.streamLogs[0]->calls.size());
  EXPECT_EQ(std::string("connect ") + kAppId + " room 1001", service_.streamLogs[0]->calls[0]);
  // The double does not connect by itself. Until the test reports the connection, the join has no
  // result.
  onMain([&] { service_.streamConnections[0]->connected(); });
  xpal_vclock_run_until_idle();
  xpal_vclock_advance(10000);
  const PyxRecordedEvent joined = only("onJoinResult", id);
  EXPECT_EQ("room", joined.channel);
  EXPECT_EQ("1001", joined.name);
  // Sync decoupled: the context's presence manager attends at once.
  EXPECT_EQ(0, joined.code);
  const auto states = recorder_.eventsOf("onConnectionStateChanged");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ((std::vector<int64_t>{3, 1}), states.back().numbers);
  // The channel has a link state of its own next to that of the service. It is 2 while joined and
  // falls back to 0 once the channel has been released.
  onMain([&] { EXPECT_EQ(2, context()->linkStateMachine().getState("room")); });
  // Released while joined: left internally (no leave result), then gone.
  EXPECT_EQ(0, channel->release());
  xpal_vclock_run_until_idle();
  // Read from the shared log, because the connection that the raw pointer named has been destroyed
  // by now.
  EXPECT_TRUE(service_.streamLogs[0]->destroyed);
  EXPECT_EQ((std::vector<std::string>{std::string("connect ") + kAppId + " room 1001",
                                      "disconnect", "unregister", "disconnect"}),
            service_.streamLogs[0]->calls);
  EXPECT_TRUE(recorder_.eventsOf("onLeaveResult").empty());
  onMain([&] { EXPECT_EQ(0, context()->linkStateMachine().getState("room")); });
  // Released with the client too.
  IStreamChannel* other = client->createStreamChannel("other", nullptr);
  ASSERT_NE(nullptr, other);
  // The channel is not released first, so its connection can only go away through the client.
  client->release();
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(service_.streamLogs[1]->destroyed);
}

// ---- history ----

TEST_F(PyxClientTest, HistoryIsHandedOutAndAnswersEveryRefusalOnceWithItsRequestId) {
  IPyxClient* client = createOk();
  IPyxHistory* history = client->getHistory();
  ASSERT_NE(nullptr, history);
  EXPECT_EQ(history, client->getHistory());
  EXPECT_EQ(kPyxErrInvalidParameter, client->setParameters(R"({"pyx.qps.get_messages":6})"));
  PyxGetMessagesOptions any;
  PyxGetMessagesOptions backwards;
  // A page runs backwards in time, from start down to end, so start has to be the larger. Equal
  // values are refused as well.
  backwards.start = 1000;
  backwards.end = 1000;
  PyxGetMessagesOptions overADay;
  // The span is 86400006 - 5 = 86400001 milliseconds, one more than a day.
  overADay.start = 86400000 + 6;
  overADay.end = 5;
  struct Case {
    const char* what;
    const char* channel;
    int32_t type;
    // A reference, so the three option records above have to outlive the table.
    const PyxGetMessagesOptions& options;
    int code;
  };
  // Refusals by the checks take no share of the rate; the ones that pass
  // them do, the not-logged-in answers included.
  const Case cases[] = {
      {"invalid name", "a/b", kPyxChannelMessage, any, kPyxErrInvalidChannelName},
      {"null channel name", nullptr, kPyxChannelMessage, any, kPyxErrInvalidChannelName},
      {"stream channel", "room", kPyxChannelStream, any, kPyxErrInvalidChannelType},
      {"another user's history", "1002", kPyxChannelUser, any, kPyxErrHistoryNotPermitted},
      {"end not below start", "room", kPyxChannelMessage, backwards, kPyxErrInvalidHistoryTimestamp},
      {"more than a day", "room", kPyxChannelMessage, overADay, kPyxErrInvalidHistoryTimestamp},
      {"channel, not logged in", "room", kPyxChannelMessage, any, kPyxErrNotLoggedIn},
      {"own history, not logged in", nullptr, kPyxChannelUser, any, kPyxErrNotLoggedIn},
      {"own history by id", "1001", kPyxChannelUser, any, kPyxErrNotLoggedIn},
  };
  uint64_t previous = 0;
  for (const auto& c : cases) {
    uint64_t id = 0;
    history->getMessages(c.channel, c.type, c.options, id);
    EXPECT_GT(id, previous) << c.what;
    previous = id;
    const PyxRecordedEvent e = only("onGetHistoryMessagesResult", id);
    EXPECT_EQ(c.code, e.code) << c.what;
    EXPECT_TRUE(e.list1.empty()) << c.what;
    // A refusal still fills in every part of the answer: no messages, and 0 as the start of the
    // next page.
    EXPECT_EQ(std::vector<int64_t>{0}, e.numbers) << c.what;
  }
  // Three of six calls are left in this window.
  uint64_t ids[4] = {};
  // The last three rows passed the checks and used three of the six calls. Of these four, three
  // more fit in the window and the fourth is refused.
  for (auto& id : ids) history->getMessages("room", kPyxChannelMessage, any, id);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kPyxErrNotLoggedIn, only("onGetHistoryMessagesResult", ids[i]).code) << i;
  }
  EXPECT_EQ(kPyxErrRateLimited, only("onGetHistoryMessagesResult", ids[3]).code);
  xpal_vclock_advance(1000);
  uint64_t later = 0;
  history->getMessages("room", kPyxChannelMessage, any, later);
  EXPECT_EQ(kPyxErrNotLoggedIn, only("onGetHistoryMessagesResult", later).code);
  // The nine rows, the four calls in the window and the later one make 14 answers, with link state
  // events left out.
  EXPECT_EQ(std::size(cases) + 5, recorder_.count() - linkEvents().size());
}

TEST_F(PyxClientTest, HistoryPageReachesTheHandlerNewestFirstAndTimeoutsAnswerOnce) {
  useFakeSession();
  IPyxClient* client = createOk();
  uint64_t login = 0;
  client->login(nullptr, &login);
  PyxContext* ctx = context();
  onMain([&] {
    ctx->setLoginWithConfig(false);
    ctx->linkStateMachine().changeLinkState(2, 0, 3);
    // The fake session only notes the modules it is given, so the test starts them as a session
    // would. The link is reported ready last, once they are all running.
    for (IPyxModule* module : session_.modules) module->onSessionStart();
    session_.ready = true;
  });
  IPyxHistory* history = client->getHistory();
  ASSERT_NE(nullptr, history);

  PyxGetMessagesOptions page;
  // More than one request may ask for; the packet checked below carries 100.
  page.messageCount = 500;
  page.start = 5000;
  page.end = 1000;
  uint64_t answered = 0, unanswered = 0;
  history->getMessages("room", kPyxChannelMessage, page, answered);
  // A null channel of the user type means the caller's own history. The packet shows it filled in
  // as user 1001.
  history->getMessages(nullptr, kPyxChannelUser, PyxGetMessagesOptions{}, unanswered);
  xpal_vclock_run_until_idle();
  ASSERT_EQ(2u, session_.historyRequests.size());
  // A reference into the vector, which would dangle if another request were appended. It is used
  // only up to building the response, before the clock is advanced and retries can be sent.
  const PyxHistoryRequestPacket& sent = session_.historyRequests[0];
  EXPECT_EQ(answered, requestIdFromKey(sent.requestKey));
  EXPECT_EQ("room", sent.channel);
  EXPECT_EQ(100u, sent.count);
  EXPECT_EQ(5000u, sent.start);
  EXPECT_EQ(1000u, sent.end);
  EXPECT_EQ(1u, sent.channelKind);
  EXPECT_EQ("1001", session_.historyRequests[1].channel);
  EXPECT_EQ(0u, session_.historyRequests[1].channelKind);

  PyxHistoryResponsePacket response;
  // The response is matched to its request by this key, from which the request id can be
  // recovered.
  response.requestKey = sent.requestKey;
  response.channel = "room";
  // Deliberately out of order: the handler has to get 1030, 1020, 1010.
  for (uint64_t ts : {1010u, 1030u, 1020u}) {
    PyxHistoryEntry entry;
    entry.publisher = "1002";
    entry.payload = "m" + std::to_string(ts);
    entry.flags = 1;  // string to a channel
    entry.timestamp = ts;
    response.entries.push_back(entry);
  }
  response.hasMore = 1;
  // With more messages waiting, this is where the next page starts, just below the oldest entry at
  // 1010. It reaches the handler as the single number of the result.
  response.newStart = 1009;
  // The second copy is a duplicate and must not be answered again.
  onMain([&] {
    ctx->modules().messageManager().onHistoryResponse(response);
    ctx->modules().messageManager().onHistoryResponse(response);
  });
  const PyxRecordedEvent result = only("onGetHistoryMessagesResult", answered);
  EXPECT_EQ(0, result.code);
  EXPECT_EQ(std::vector<int64_t>{1009}, result.numbers);
  EXPECT_EQ((std::vector<std::string>{"1002/m1030//1/1030", "1002/m1020//1/1020",
                                      "1002/m1010//1/1010"}),
            result.list1);

  // The unanswered request times out after its retries, once.
  xpal_vclock_advance(60000);
  EXPECT_EQ(kPyxErrHistoryTimeout, only("onGetHistoryMessagesResult", unanswered).code);
  // One answer for each of the two requests: neither the repeated response nor the retries added
  // another.
  EXPECT_EQ(2u, recorder_.eventsOf("onGetHistoryMessagesResult").size());
}

// ---- context ----

class PyxContextTest : public PyxClientTest {};

TEST_F(PyxContextTest, TokenRules) {
  createOk();
  PyxContext* ctx = context();
  onMain([&] {
    // With no token set, null means the app id is used as the token. The same call further down is
    // refused because a token is then in use.
    EXPECT_EQ(0, ctx->updateToken(nullptr));
    EXPECT_EQ(kAppId, ctx->token());
    // A token is set now: an empty one is refused.
    EXPECT_EQ(kPyxErrInvalidToken, ctx->updateToken(nullptr));
    // This has the right length but is a different app id, so it gets the mismatch code; a token
    // of the wrong length, such as "short", is refused as kPyxErrInvalidToken.
    EXPECT_EQ(kPyxErrAppIdMismatch, ctx->updateToken("ffffffffffffffffffffffffffffffff"));
    EXPECT_EQ(kAppId, ctx->effectiveAppId());
    // Detaching the session drops the token, while the effective app id stays that of the
    // configuration.
    ctx->attachSession(nullptr);
    EXPECT_EQ("", ctx->token());
    EXPECT_EQ(kAppId, ctx->effectiveAppId());
    ctx->setTicket("t1");
    // An empty ticket does not replace the one already set.
    ctx->setTicket("");
    EXPECT_EQ("t1", ctx->getTicket());
    EXPECT_GE(ctx->instanceId(), uint64_t{1} << 32);
    // Switches answer false before the first login, true without console
    // configuration.
    EXPECT_FALSE(ctx->isLockEnabled());
    ctx->setLoginWithConfig(false);
    EXPECT_TRUE(ctx->isLockEnabled());
    EXPECT_TRUE(ctx->isStorageUserSubscribeEnabled());
    EXPECT_EQ(ctx, PyxContext::current());
  });
}

TEST_F(PyxContextTest, HttpProxySettingsAreStoredAsJsonAndHandedOver) {
  PyxConfig cfg = config();
  cfg.proxyConfig.proxyType = 1;
  cfg.proxyConfig.server = "proxy.example.test";
  cfg.proxyConfig.port = 3128;
  // Pasted unescaped into JSON, this account would end its own string and add a
  // pyx.http_proxy.type entry of 9. Reading the type back as 1, and the account unchanged, shows
  // that the text was escaped.
  cfg.proxyConfig.account = "user\"],\"pyx.http_proxy.type\":[9";
  cfg.proxyConfig.password = "p\"w";
  create(cfg);
  PyxContext* ctx = context();
  onMain([&] {
    const auto auth = config::kHttpProxyAuth.read(ctx->configHandle());
    EXPECT_EQ(cfg.proxyConfig.account, auth.first);
    EXPECT_EQ("p\"w", auth.second);
    EXPECT_EQ(1, config::kHttpProxyType.read(ctx->configHandle()));
    const auto server = config::kHttpProxyServer.read(ctx->configHandle());
    EXPECT_EQ("proxy.example.test", server.host);
    EXPECT_EQ(3128u, server.port);
  });
  ASSERT_EQ(1u, service_.proxies.size());
  const auto& p = service_.proxies[0];
  // The transport uses its own type numbers: the public proxy type 1 becomes 17 here.
  EXPECT_EQ(17u, p.type);
  EXPECT_EQ(std::vector<std::string>{"proxy.example.test"}, p.servers);
  EXPECT_EQ("p\"w", p.httpProxy.password);
  EXPECT_EQ(std::vector<std::string>{"d4.test"}, p.selectors[0].hosts[0]);
  EXPECT_EQ(std::vector<std::string>{"192.0.2.3"}, p.selectors[2].hosts[3]);
  EXPECT_EQ((std::vector<uint16_t>{1080, 8000, 25000}), p.selectors[0].ports[0]);
  EXPECT_EQ(std::vector<uint16_t>{8443}, p.selectors[1].ports[2]);
  EXPECT_EQ(std::vector<uint16_t>{443}, p.selectors[2].ports[2]);
}

TEST_F(PyxContextTest, CloudProxyIgnoresTheServer) {
  PyxConfig cfg = config();
  cfg.proxyConfig.proxyType = kPyxProxyCloudTcp;
  cfg.proxyConfig.server = "proxy.example.test";
  create(cfg);
  ASSERT_EQ(1u, service_.proxies.size());
  EXPECT_EQ(13u, service_.proxies[0].type);
  // The server was configured but a cloud proxy does not use it, so it reaches neither the
  // transport nor, as the type of 0 below shows, the HTTP proxy settings.
  EXPECT_TRUE(service_.proxies[0].servers.empty());
  EXPECT_EQ(std::vector<uint16_t>{443}, service_.proxies[0].selectors[2].ports[2]);
  PyxContext* ctx = context();
  onMain([&] { EXPECT_EQ(0, config::kHttpProxyType.read(ctx->configHandle())); });
}

// ---- exported entry points ----

TEST(PyxExports, VersionAndReasons) {
  EXPECT_STREQ("sdk version: 2.2.2 | build number: 409756", getVersion());
  // This compares pointers, not text: both calls have to return the same storage.
  EXPECT_EQ(getVersion(), getVersion());
  EXPECT_STREQ(getErrorReason(-10021), zorva::pyx::getErrorReason(-10021));
  // An unknown code gives a fixed text, so a caller can print the result without checking for
  // null.
  EXPECT_STREQ("Unknown error happened", getErrorReason(-1));
}

// The messaging client's version text and the engine's version query name
// one version and one build.
TEST(PyxExports, VersionTextsAgree) {
  int build = 0;
  // Has to run before the comparison, because the call also fills in the build number used there.
  const std::string engine = getZorvaSdkVersion(&build);
  EXPECT_EQ("sdk version: " + engine + " | build number: " + std::to_string(build), getVersion());
}

}  // namespace
}  // namespace zorva::pyx
