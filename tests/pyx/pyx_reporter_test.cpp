// The messaging event reporter on a real context: each signal of the bank
// becomes its record at the report service (a capturing binding), with the
// session's id and age, the vendor id and the routing pair; the counter
// timer runs from a reported login to the logout on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/xpal_wrappers.h"
#include "commons/config/param_config.h"
#include "commons/proto/counter.pb-c.h"
#include "commons/proto/pyxsdk.pb-c.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/report_capture.h"
#include "fakes/service_log_capture.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/pyx_reporter.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/link_environment.h"
#include "pyx/link/session_ap_exchange.h"
#include "pyx/lock/lock_ports.h"
#include "pyx/message/message_sender.h"
#include "pyx/session_test_support.h"
#include "pyx/storage/metadata_manager.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace harness_pyx_reporter {

using Reporter = ::zorva::pyx::PyxReporter;

// Stands in two roles: it configures the context, and it is the token the session record must
// carry while no token is set.
constexpr char kReporterAppId[] = "0123456789abcdef0123456789abcdef";
// Monotonic and wall time start at plainly different values, so a record stamped from the wrong
// clock cannot match. Both are in milliseconds.
constexpr uint64_t kStartTick = 100000;
constexpr int64_t kStartWall = 1700000000000;

// A binding whose report service keeps every body it is handed.
class CaptureBinding final : public testing::NullBinding {
 public:
  // Kept beside the capture, which takes the body, level and kind but not the route. Clearing the
  // capture leaves this list alone, so after a clear the two no longer line up by index; read the
  // last entry instead.
  struct Route {
    uint32_t vendorId;
    uint32_t cid;
  };
  bool hasReportService() override { return service; }
  // Notes the route, then returns the capture's own result to the reporter. A test can therefore
  // play a failing service by setting the capture's result.
  int32_t sendReportPayload(std::string body, int32_t level, int32_t kind, uint32_t vendorId,
                            uint32_t cid) override {
    routes.push_back({vendorId, cid});
    return capture.reportPayload(body, level, kind);
  }
  uint32_t reportVendorId() override { return vendor; }
  // While no network is set this returns false and leaves the output untouched; otherwise it
  // copies the whole description.
  bool reportNetworkInfo(PyxReportNetworkInfo& out) override {
    if (!network) return false;
    out = *network;
    return true;
  }
  std::string reportDeviceText() override { return "Linux test"; }
  std::string installId() override { return install; }

  fakes::ReportCapture capture;
  std::vector<Route> routes;
  // The tests change this and the values below after the context exists, so they also show that
  // the reporter asks the binding again when it builds or sends a record.
  bool service = true;
  uint32_t vendor = 0;
  std::optional<PyxReportNetworkInfo> network;
  std::string install;
};

// A session that tells its id and age.
class AgedSession final : public IPyxSession {
 public:
  // The age is a constant and does not grow with the virtual clock. A later record can only show a
  // larger age if the reporter adds the time passed since the login itself.
  AgedSession(std::string id, int64_t elapsedMs) : id_(std::move(id)), elapsed_(elapsedMs) {}
  void registerModule(IPyxModule*) override {}
  void login() override {}
  void relogin(uint64_t) override {}
  void renewToken(const std::string&) override {}
  void logout() override {}
  int64_t getServerTime() override { return 0; }
  std::string reportSessionId() const override { return id_; }
  // The logout test depends on this staying fixed: it returns 100 at any time, yet the record must
  // say 500 after 400 ms.
  int64_t reportElapsedMs() override { return elapsed_; }

 private:
  std::string id_;
  int64_t elapsed_;
};

// Owns one unpacked protobuf-c message and frees it at the end of the scope, even when an ASSERT
// leaves the test early. Pass it by reference: a copy would free the same message a second time.
template <class M>
struct Unpacked {
  M* m = nullptr;
  ~Unpacked() {
    // Generated messages begin with a member named base, through which the library finds the
    // descriptor. The null allocator must match the one used for unpacking.
    if (m) protobuf_c_message_free_unpacked(&m->base, nullptr);
  }
  M* operator->() const { return m; }
};

// M and the descriptor must belong to the same message type, because the cast checks nothing.
// Bytes that do not parse leave a null pointer, which is why callers assert on it before reading
// fields. Hand in an empty holder, since a message already held would be overwritten without being
// freed.
template <class M>
void unpackInto(const std::string& bytes, const ProtobufCMessageDescriptor& d, Unpacked<M>& out) {
  out.m = reinterpret_cast<M*>(protobuf_c_message_unpack(
      &d, nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())));
}

// The fixture has the same name as the class it tests and hides it inside this namespace and in
// the test bodies. The alias Reporter above names the real class.
class PyxReporter : public ::testing::Test {
 protected:
  // The virtual clock comes first, so that the main queue and the context's timers start on it at
  // the known times. If the main thread cannot be had, the ASSERT returns before a context is
  // built.
  void SetUp() override {
    xpal_vclock_enable(kStartTick, kStartWall);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<testing::ScopedEventQueue>();
    makeContext();
  }
  // Undoes the setup in reverse. The context dies on the main queue, where it was made, and the
  // clock then drains remaining work while the queues still exist. The limiter is a process-wide
  // instance, so it is destroyed here to keep its state out of the next test.
  void TearDown() override {
    onMain([&] { context_.reset(); });
    xpal_vclock_run_until_idle();
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // The config takes raw character pointers, so the user name is first stored in the fixture,
  // where it stays valid after this call returns.
  void makeContext(const std::string& user = "user-1") {
    user_ = user;
    onMain([&] {
      PyxConfig c;
      c.appId = kReporterAppId;
      c.userId = user_.c_str();
      c.eventHandler = &recorder_;
      context_ = std::make_unique<PyxContext>(binding_, c);
    });
  }
  // Runs the function on the main queue and returns when it is done; callers rely on this, as
  // their lambdas capture locals by reference and the results are read right afterwards. An ASSERT
  // failing inside the lambda leaves just that lambda, not the test.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  PyxContextSignals& signals() { return context_->signals(); }
  void emit(const std::function<void(PyxContextSignals&)>& fn) {
    onMain([&] { fn(context_->signals()); });
  }
  // Advances the virtual clock by `ms`, running what falls due.
  static void advance(uint64_t ms) {
    xpal_vclock_advance(ms);
    xpal_vclock_run_until_idle();
  }
  // Applies to the context already built, so it can be called between two signals. The JSON must
  // be accepted with 0, which includes a value of an unexpected type.
  void setParameter(const std::string& json) {
    onMain([&] { ASSERT_EQ(0, context_->setParameters(json)); });
  }
  std::vector<std::string> messages(int32_t id) const {
    return binding_.capture.messagesWithId(id);
  }
  // Asks on the main queue, the same one the signals are emitted on, so the answer reflects every
  // signal emitted before.
  bool timerRunning() {
    bool running = false;
    onMain([&] { running = context_->reporter()->counterTimerRunningForTest(); });
    return running;
  }
  // Emits the session start signal directly. No real login takes place, and the session's own
  // login() does nothing.
  void login(AgedSession& session) {
    emit([&](PyxContextSignals& s) { s.sessionStart.emit(&session); });
  }

  // The context holds on to the binding by reference and the recorder by pointer, so both are
  // declared before it and outlive it.
  CaptureBinding binding_;
  testing::PyxEventRecorder recorder_;
  std::unique_ptr<testing::ScopedEventQueue> queue_;
  std::unique_ptr<PyxContext> context_;
  std::string user_;
};

TEST_F(PyxReporter, LoginReportsTheSessionAndStartsTheTimer) {
  binding_.install = "install-9";
  // In order: network type, subtype, signal strength, SSID, BSSID and local address. It is set
  // before the login because the record is filled in while the signal is being handled.
  binding_.network = PyxReportNetworkInfo{2, 5, -50, "wifi", "aa:bb", "192.0.2.7"};
  setParameter(R"({"pyx.app_type":4})");
  AgedSession session("sid-1", 250);
  login(session);
  const std::vector<std::string> sessions = messages(164);
  ASSERT_EQ(sessions.size(), 1u);
  Unpacked<Zorva__Pb__Pyxsdk__Session> r;
  unpackInto(sessions[0], zorva__pb__pyxsdk__session__descriptor, r);
  ASSERT_NE(r.m, nullptr);
  EXPECT_STREQ(r->sid, "sid-1");
  EXPECT_STREQ(r->userid, "user-1");
  EXPECT_EQ(r->lts, kStartWall);
  EXPECT_EQ(r->elapse, 250);
  EXPECT_STREQ(r->appid, kReporterAppId);
  EXPECT_EQ(r->clienttype, 39);
  EXPECT_EQ(r->apptype, 4);
  EXPECT_EQ(r->proxytype, 0);
  EXPECT_STREQ(r->ver, "2.2.2");
  EXPECT_EQ(r->buildno, 409756);
  EXPECT_EQ(r->os, 6);
  EXPECT_STREQ(r->localip, "192.0.2.7");
  EXPECT_EQ(r->net1, 2);
  EXPECT_EQ(r->netsubtype, 5);
  EXPECT_STREQ(r->ssid, "wifi");
  EXPECT_STREQ(r->bssid, "aa:bb");
  EXPECT_EQ(r->rssi, 0);  // not sent on Wi-Fi
  EXPECT_STREQ(r->did, "Linux test");
  // The token in effect: the app id while no token is set.
  EXPECT_STREQ(r->token, kReporterAppId);
  EXPECT_STREQ(r->installid, "install-9");
  EXPECT_EQ(r->version, 9);
  EXPECT_EQ(r->subversion, 3);
  ASSERT_NE(r->index, nullptr);
  EXPECT_STREQ(r->index->index1, "user-1");
  EXPECT_TRUE(timerRunning());
  // Routed under the low 16 bits of the instance id while a session is set.
  uint32_t cid = 0;
  // The mask keeps the low 16 bits: an instance id of 0x12345, for example, would give 0x2345.
  onMain([&] { cid = static_cast<uint32_t>(context_->instanceId() & 0xFFFF); });
  EXPECT_EQ(binding_.routes.back().cid, cid);
  // Event records go out as kind 1 and counter lists as kind 2; without the debug flag an event
  // has level 0.
  EXPECT_EQ(binding_.capture.reports().back().kind, 1);
  EXPECT_EQ(binding_.capture.reports().back().level, 0);
}

// The repeated login comes halfway through the timer's period, so a timer restarted by mistake
// would show as a late tick.
TEST_F(PyxReporter, ASecondLoginOfTheSameSessionIsNeitherLoggedNorReported) {
  zorva::testing::ServiceLogCapture logs;
  AgedSession session("sid-1", 0);
  login(session);
  advance(3000);
  login(session);
  EXPECT_EQ(messages(164).size(), 1u);
  EXPECT_EQ(logs.count("[pyx-report] login event report"), 1);
  EXPECT_EQ(logs.count("counter timer start"), 1);
  // The timer kept its phase: it fires 6 s after the first login.
  advance(2999);
  EXPECT_EQ(messages(510).size(), 0u);
  advance(1);
  EXPECT_EQ(messages(510).size(), 12u);
  // A new session id is reported again and restarts the timer.
  AgedSession next("sid-2", 0);
  login(next);
  EXPECT_EQ(messages(164).size(), 2u);
}

// A null session is a valid signal value: the record carries an empty id and the elapse -1 for an
// unknown age, and the route's cid falls back to 0.
TEST_F(PyxReporter, ANullSessionIsReportedWithoutIdAndStartsTheTimer) {
  emit([](PyxContextSignals& s) { s.sessionStart.emit(nullptr); });
  const std::vector<std::string> sessions = messages(164);
  ASSERT_EQ(sessions.size(), 1u);
  Unpacked<Zorva__Pb__Pyxsdk__Session> r;
  unpackInto(sessions[0], zorva__pb__pyxsdk__session__descriptor, r);
  ASSERT_NE(r.m, nullptr);
  EXPECT_STREQ(r->sid, "");
  EXPECT_EQ(r->elapse, -1);
  EXPECT_TRUE(timerRunning());
  EXPECT_EQ(binding_.routes.back().cid, 0u);
}

TEST_F(PyxReporter, LogoutReportsWithTheSessionsAgeAndStopsTheTimer) {
  zorva::testing::ServiceLogCapture logs;
  // Without a login: empty id, elapse -1, and the timer line all the same.
  emit([](PyxContextSignals& s) { s.logout.emit(); });
  EXPECT_EQ(logs.count("[pyx-report] counter timer is down"), 1);
  AgedSession session("sid-1", 100);
  login(session);
  // The age at login was 100 and 400 ms pass, so the logout must report 500. The step is shorter
  // than the timer's period, so no tick falls in between.
  advance(400);
  emit([](PyxContextSignals& s) { s.logout.emit(); });
  const std::vector<std::string> logouts = messages(167);
  // The capture keeps records in order of arrival: index 0 is the logout without a login, index 1
  // the one that ends the session.
  ASSERT_EQ(logouts.size(), 2u);
  Unpacked<Zorva__Pb__Pyxsdk__Logout> first;
  unpackInto(logouts[0], zorva__pb__pyxsdk__logout__descriptor, first);
  ASSERT_NE(first.m, nullptr);
  EXPECT_STREQ(first->sid, "");
  EXPECT_EQ(first->elapse, -1);
  Unpacked<Zorva__Pb__Pyxsdk__Logout> second;
  unpackInto(logouts[1], zorva__pb__pyxsdk__logout__descriptor, second);
  ASSERT_NE(second.m, nullptr);
  EXPECT_STREQ(second->sid, "sid-1");
  EXPECT_EQ(second->elapse, 500);
  EXPECT_EQ(second->version, 9);
  EXPECT_FALSE(timerRunning());
  // Events after the logout go out without a session.
  emit([](PyxContextSignals& s) { s.loginResult.emit(-1); });
  Unpacked<Zorva__Pb__Pyxsdk__LoginResult> late;
  unpackInto(messages(10071).at(0), zorva__pb__pyxsdk__login_result__descriptor, late);
  ASSERT_NE(late.m, nullptr);
  EXPECT_STREQ(late->sid, "");
  EXPECT_EQ(late->code, -1);
}

// Code 10001 is filtered before both the log line and the record. The second kick, with 10002,
// proves that the signal is connected and that the silence comes from the code.
TEST_F(PyxReporter, KickCode10001IsNeitherLoggedNorReported) {
  zorva::testing::ServiceLogCapture logs;
  AgedSession session("sid-1", 0);
  login(session);
  const ip::sockaddr_t server = ip::parseAddress("198.51.100.4", 8000);
  emit([&](PyxContextSignals& s) { s.kickedOut.emit(1, 10001, server); });
  EXPECT_EQ(messages(170).size(), 0u);
  EXPECT_EQ(logs.count("connection abort event"), 0);
  emit([&](PyxContextSignals& s) { s.kickedOut.emit(2, 10002, server); });
  ASSERT_EQ(messages(170).size(), 1u);
  Unpacked<Zorva__Pb__Pyxsdk__KickedOff> r;
  unpackInto(messages(170)[0], zorva__pb__pyxsdk__kicked_off__descriptor, r);
  ASSERT_NE(r.m, nullptr);
  EXPECT_EQ(r->linkid, 2);
  EXPECT_EQ(r->servercode, 10002);
  // The address is reported without its port 8000.
  EXPECT_STREQ(r->server, "198.51.100.4");
  EXPECT_STREQ(r->sid, "sid-1");
}

// Each server is followed by a comma, the last one too, so two servers give "a,b," and none gives
// an empty string. Transport 1 is reported as udp, while 0 and 2 both come out as tcp.
TEST_F(PyxReporter, AccessPointAnswersListTheirServersAndLinkType) {
  struct Case {
    std::vector<std::string> servers;
    uint32_t transport;
    std::string list;
    std::string linkType;
  };
  for (const Case& c : {Case{{"a", "b"}, 1, "a,b,", "udp"}, Case{{}, 2, "", "tcp"},
                        Case{{"c"}, 0, "c,", "tcp"}}) {
    // Dropping the previous case's record lets each case expect exactly one record and read it at
    // index 0.
    binding_.capture.clear();
    PyxApResponseRecord record;
    record.apAddress = "203.0.113.5:8443";
    record.apTransport = c.transport;
    // The two codes differ on purpose: 17 must land in servererrcode and 104 in errcode, so a swap
    // would be noticed.
    record.responseCode = 17;
    record.code = 104;
    record.wanIp = c.servers.empty() ? "" : "198.51.100.1";
    record.area = "GLOBAL";
    record.requestTick = 0x100000004;  // beyond 32 bits: the request's id keeps the low ones
    record.responseTimeMs = 35;
    for (const std::string& ip : c.servers) record.servers.push_back({ip, 1, "t"});
    emit([&](PyxContextSignals& s) { s.apResponse.emit(record); });
    ASSERT_EQ(messages(165).size(), 1u);
    Unpacked<Zorva__Pb__Pyxsdk__ApEvent> r;
    unpackInto(messages(165)[0], zorva__pb__pyxsdk__ap_event__descriptor, r);
    ASSERT_NE(r.m, nullptr);
    EXPECT_EQ(r->linkserverlist, c.list);
    EXPECT_EQ(r->aplinktype, c.linkType);
    EXPECT_STREQ(r->apaddr, "203.0.113.5");
    EXPECT_EQ(r->errcode, 104);
    EXPECT_EQ(r->servererrcode, 17);
    EXPECT_EQ(r->localwanip, record.wanIp);
    EXPECT_STREQ(r->area, "GLOBAL");
    EXPECT_EQ(r->version, 9);
    // 0x100000004 cut to 32 bits leaves 4.
    EXPECT_EQ(r->opid, 4);
    EXPECT_EQ(r->responsetime, 35);
  }
  // A timeout without an access point.
  binding_.capture.clear();
  // A record with nothing but defaults has no address to split and no servers to list, and must
  // still produce one record.
  emit([](PyxContextSignals& s) { s.apResponse.emit(PyxApResponseRecord{}); });
  ASSERT_EQ(messages(165).size(), 1u);
}

TEST_F(PyxReporter, EveryOtherSignalBecomesItsRecord) {
  AgedSession session("sid-1", 0);
  login(session);
  // Set after the login, so the 55 found in later records shows that the vendor id is looked up
  // for each record and not remembered from the session start.
  binding_.vendor = 55;
  // One call on the main queue emits 21 signals in a fixed order. Records that share an id arrive
  // in that order, which the indexes used below depend on.
  emit([](PyxContextSignals& s) {
    s.edgeRequest.emit(PyxEdgeRequestRecord{1234, "ap-text"});
    s.loginRequest.emit("192.0.2.1:9000", 77, 1);
    s.linkEvent.emit(PyxLinkEvent{0, 0, "192.0.2.1", "192.0.2.2", 40, 1});
    s.loginTimeout.emit(PyxLinkEvent{-10011, 0, "192.0.2.1", "192.0.2.1", 0, 2});
    s.channelSubscribeStarted.emit("chan", 5, 3, 0);
    s.channelJoinResult.emit("chan", 5, 200, 0);
    s.channelLeft.emit("chan", 0);
    s.linkReport.emit(PyxLinkReport{"192.0.2.1", "on_connect", 0, 12});
    s.loginResult.emit(0);
    s.connectionState.emit(1, 3, 0, 1);
    s.presenceOperation.emit(
        PyxPresenceOperationEvent{"chan", "peer", 10, 20, "whoNow", 0, 9});
    s.presenceSnapshot.emit(PyxPresenceSnapshotEvent{"chan", 1, 33});
    s.renewToken.emit("tok");
    s.renewTicket.emit("tok", 1, 2);
    PyxStorageOperationReport op;
    op.target = "chan";
    op.startTime = 1;
    op.endTime = 2;
    op.lockName = "lk";
    op.revision = 3;
    op.requestKey = "key";
    op.flags = 4;
    op.operation = "metadataSet";
    s.storageOperation.emit(op);
    s.storageSubscribe.emit(PyxStorageSubscribeReport{0, 8, "u2", "subscribe", 1});
    // The request id has all 64 bits set, which read as a signed number is -1.
    s.acquireLock.emit(LockOperationReport{"chan", "lk", 0, ~0ull, 6});
    s.releaseLock.emit(LockOperationReport{"chan", "lk", 1, 12, 0});
    s.updateLock.emit(LockUpdateReport{"chan", "lk", 2, 13, "EXPIRE"});
    s.revokeLock.emit(LockRevokeReport{"chan", "lk", 3, 14, "x"});
    s.linkState.emit(PyxLinkStateChange{2, 1, 1, 5, 0, "", 70});
  });
  // The 21 signals map to 19 ids, because 166 and 9654 each serve two of them; the counts below
  // pin those pairs. A new signal needs both an emit above and its id here.
  for (int32_t id : {188, 190, 166, 172, 173, 174, 189, 10071, 191, 9654, 10070, 181, 10204,
                     9651, 9740, 9741, 9742, 9764, 10201}) {
    EXPECT_FALSE(messages(id).empty()) << id;
  }
  EXPECT_EQ(messages(166).size(), 2u);  // a link answer and a login timeout
  EXPECT_EQ(messages(9654).size(), 2u);  // a presence query and a storage operation

  Unpacked<Zorva__Pb__Pyxsdk__ApRequest> ap;
  unpackInto(messages(188)[0], zorva__pb__pyxsdk__ap_request__descriptor, ap);
  ASSERT_NE(ap.m, nullptr);
  EXPECT_EQ(ap->opid, 1234);
  EXPECT_STREQ(ap->apaddr, "ap-text");
  EXPECT_STREQ(ap->sid, "sid-1");

  Unpacked<Zorva__Pb__Pyxsdk__Link> timeout;
  // Index 0 is the link answer emitted first, index 1 the login timeout.
  unpackInto(messages(166)[1], zorva__pb__pyxsdk__link__descriptor, timeout);
  ASSERT_NE(timeout.m, nullptr);
  EXPECT_EQ(timeout->ec, -10011);
  EXPECT_EQ(timeout->linkenv, 2);
  EXPECT_STREQ(timeout->ackedserverip, "192.0.2.1");

  Unpacked<Zorva__Pb__Pyxsdk__LoginResult> result;
  unpackInto(messages(10071)[0], zorva__pb__pyxsdk__login_result__descriptor, result);
  ASSERT_NE(result.m, nullptr);
  EXPECT_EQ(result->vid, 55);
  EXPECT_STREQ(result->userid, "user-1");

  Unpacked<Zorva__Pb__Pyxsdk__SyncLockAcquireEvent> acquire;
  unpackInto(messages(9740)[0], zorva__pb__pyxsdk__sync_lock_acquire_event__descriptor, acquire);
  ASSERT_NE(acquire.m, nullptr);
  EXPECT_STREQ(acquire->uuid, "-1");  // the request id as signed text
  EXPECT_EQ(acquire->flags, 6);
  EXPECT_EQ(acquire->vid, 55);

  Unpacked<Zorva__Pb__Pyxsdk__SyncLockDisableEvent> revoke;
  unpackInto(messages(9764)[0], zorva__pb__pyxsdk__sync_lock_disable_event__descriptor, revoke);
  ASSERT_NE(revoke.m, nullptr);
  EXPECT_STREQ(revoke->uuid, "14");
  EXPECT_EQ(revoke->flags, 0);

  Unpacked<Zorva__Pb__Pyxsdk__LinkStateChange> state;
  unpackInto(messages(10201)[0], zorva__pb__pyxsdk__link_state_change__descriptor, state);
  ASSERT_NE(state.m, nullptr);
  // These are the first, fourth and last values of the emitted change, 2, 5 and 70.
  EXPECT_EQ(state->currentstate, 2);
  EXPECT_EQ(state->operation, 5);
  EXPECT_EQ(state->elapse, 70);

  Unpacked<Zorva__Pb__Pyxsdk__ChannelPresenceSnapshotEvent> snapshot;
  unpackInto(messages(10070)[0],
             zorva__pb__pyxsdk__channel_presence_snapshot_event__descriptor, snapshot);
  ASSERT_NE(snapshot.m, nullptr);
  EXPECT_STREQ(snapshot->channelname, "chan");
  EXPECT_EQ(snapshot->elapse, 33);
  EXPECT_EQ(snapshot->reqid, 0);
}

// With the flag on, events and counters both go out at level 50; otherwise events use 0 and
// counters 10. A JSON string "true" counts as off.
TEST_F(PyxReporter, LevelsFollowTheDebugFlag) {
  struct Case {
    const char* json;
    int32_t eventLevel;
    int32_t counterLevel;
  };
  // In this order: the reporter keeps the flag, so turning it off again and
  // a text that is not JSON true must each reach it.
  for (const Case c : {Case{nullptr, 0, 10}, Case{R"({"pyx.report.debug_enabled":false})", 0, 10},
                       Case{R"({"pyx.report.debug_enabled":true})", 50, 50},
                       Case{R"({"pyx.report.debug_enabled":false})", 0, 10},
                       Case{R"({"pyx.report.debug_enabled":true})", 50, 50},
                       Case{R"({"pyx.report.debug_enabled":"true"})", 0, 10}}) {
    SCOPED_TRACE(c.json ? c.json : "absent");
    if (c.json) setParameter(c.json);
    // Leaves just this case's two reports: the event at index 0, the counters at index 1. No
    // session has started, so no timer can add a third.
    binding_.capture.clear();
    emit([](PyxContextSignals& s) { s.loginResult.emit(0); });
    onMain([&] {
      report::pyx::PyxStatsCounterList list;
      list.counters.push_back({1, 5001, 1, -1});
      // Called directly, since a real tick would need a login and would mix the initial message
      // counts into the capture.
      context_->reporter()->reportCounters(list);
    });
    ASSERT_EQ(binding_.capture.reports().size(), 2u);
    EXPECT_EQ(binding_.capture.reports()[0].level, c.eventLevel);
    EXPECT_EQ(binding_.capture.reports()[1].level, c.counterLevel);
    EXPECT_EQ(binding_.capture.reports()[1].kind, 2);
  }
}

TEST_F(PyxReporter, VendorIdPrefersTheContextThenTheInstallation) {
  // Starts at 1 so that the expected 0 must come from the reporter.
  uint32_t vid = 1;
  onMain([&] { vid = context_->reporter()->vid(); });
  EXPECT_EQ(vid, 0u);
  binding_.vendor = 12;
  onMain([&] { vid = context_->reporter()->vid(); });
  EXPECT_EQ(vid, 12u);
  onMain([&] {
    // The binding still offers 12 at this point, so 34 shows that the context's own id wins.
    context_->setVid(34);
    vid = context_->reporter()->vid();
  });
  EXPECT_EQ(vid, 34u);
}

TEST_F(PyxReporter, TheTickRunsEverySixSecondsFromTheLogin) {
  zorva::testing::ServiceLogCapture logs;
  AgedSession session("sid-1", 0);
  login(session);
  // One millisecond short of the period, to pin the exact moment of the first tick.
  advance(5999);
  EXPECT_TRUE(messages(510).empty());
  EXPECT_EQ(logs.count("message count counter reported"), 0);
  advance(1);
  // The first tick: the twelve initial records, then the counter list (the
  // thirteen slots that are never written, at -1).
  EXPECT_EQ(messages(510).size(), 12u);
  EXPECT_EQ(messages(1).size(), 1u);
  EXPECT_EQ(logs.count("message count counter reported"), 1);
  EXPECT_EQ(logs.count("stats counter reported"), 1);
  // No traffic: nothing but the counter list.
  advance(6000);
  EXPECT_EQ(messages(510).size(), 12u);
  EXPECT_EQ(messages(1).size(), 2u);
  EXPECT_EQ(logs.count("message count counter reported"), 2);
  // After a logout and a new login the initial records do not come again.
  emit([](PyxContextSignals& s) { s.logout.emit(); });
  // A full period after the logout brings no further counter list, so the timer is really stopped.
  advance(6000);
  EXPECT_EQ(messages(1).size(), 2u);
  AgedSession next("sid-2", 0);
  login(next);
  advance(6000);
  // The total is still the twelve from the very first tick: the initial records go out once per
  // reporter, not once per session.
  EXPECT_EQ(messages(510).size(), 12u);
  EXPECT_EQ(messages(1).size(), 3u);
}

TEST_F(PyxReporter, AnHourAfterTheFirstTickTheCountsAreForced) {
  AgedSession session("sid-1", 0);
  login(session);
  advance(6000);  // the first tick: the hour starts here
  int64_t hourStart = 0;
  onMain([&] { hourStart = context_->reporter()->hourStartForTest(); });
  // The hour starts at the wall time of the first tick, 1700000006000, and not at the login.
  EXPECT_EQ(hourStart, kStartWall + 6000);
  binding_.capture.clear();
  // Exactly an hour later: not forced.
  xpal_vclock_jump_wall(Reporter::kHourMs);
  onMain([&] { context_->reporter()->onCounterTimer(); });
  EXPECT_TRUE(messages(510).empty());
  // A millisecond later: every category, and the hour starts again.
  xpal_vclock_jump_wall(1);
  onMain([&] { context_->reporter()->onCounterTimer(); });
  EXPECT_EQ(messages(510).size(), 12u);
  // The new hour starts at the moment of the forced tick, not at the old start plus one full hour,
  // so late ticks push the following ones back.
  onMain([&] { EXPECT_EQ(context_->reporter()->hourStartForTest(), hourStart + 3600001); });
}

// The service disappears after the context was built, so the reporter has to check for it when
// sending. The log lines and the timer do not depend on it.
TEST_F(PyxReporter, WithoutAReportServiceNothingIsSentButEverythingIsLogged) {
  zorva::testing::ServiceLogCapture logs;
  binding_.service = false;
  AgedSession session("sid-1", 0);
  login(session);
  emit([](PyxContextSignals& s) { s.loginResult.emit(0); });
  advance(6000);
  EXPECT_TRUE(binding_.capture.reports().empty());
  EXPECT_EQ(logs.count("login event report"), 1);
  EXPECT_EQ(logs.count("LoginResult event"), 1);
  EXPECT_EQ(logs.count("message count counter reported"), 1);
}

TEST_F(PyxReporter, ALostRecordIsDroppedAndTheNextOneStillGoes) {
  // The service refuses a body over its limit; the reporter goes on.
  binding_.capture.result = -2;
  emit([](PyxContextSignals& s) {
    // Three awkward channel names: a very long one, an empty one, and two bytes that are not valid
    // UTF-8, whose length is given explicitly.
    s.channelSubscribeStarted.emit(std::string(4096, 'c'), 1, 0, 0);
    s.channelSubscribeStarted.emit("", 2, 0, 0);
    s.channelSubscribeStarted.emit(std::string("\xff\xfe", 2), 3, 0, 0);
  });
  EXPECT_EQ(messages(172).size(), 3u);
}

// Builds and destroys a second reporter on the main queue while the context's own one stays
// connected.
TEST_F(PyxReporter, ADestroyedReporterLeavesEverySignal) {
  onMain([&] {
    PyxContextSignals& s = context_->signals();
    const size_t before = s.loginResult.connectionCount();
    {
      Reporter extra(*context_);
      // The 21 signals of the test above that emits them together, plus session start, logout,
      // kick and access point answer. Change this number along with the set of connected signals.
      EXPECT_EQ(extra.signalCount(), 25u);
      EXPECT_EQ(s.loginResult.connectionCount(), before + 1);
    }
    EXPECT_EQ(s.loginResult.connectionCount(), before);
    // What is emitted now reaches only the context's own reporter.
    s.loginResult.emit(0);
  });
  // A connection left behind would call into a destroyed object; one record shows that a single
  // reporter was listening.
  EXPECT_EQ(messages(10071).size(), 1u);
}

}  // namespace harness_pyx_reporter
}  // namespace zorva::pyx
