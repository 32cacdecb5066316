// The session over its link controller and real link environments (without
// a transport facility: login answers are handed to the environments as the
// link would), with the context, its notifier and link state machine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/local_ap_manager.h"
#include "ap/platform_shim_impl.h"
#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "commons/kv_store.h"
#include "fakes/packet_server.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/scratch_dir.h"
#include "link_test_support.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/pyx_session.h"
#include "session_test_support.h"

namespace zorva::pyx {
namespace {

using testing::deliver;
using testing::NullBinding;
using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;

// What was announced on the context's signals.
struct SignalRecord {
  std::vector<IPyxSession*> sessions;
  int logouts = 0;
  std::vector<std::vector<int32_t>> connection;
  std::vector<int32_t> loginResults;
  std::vector<int32_t> linkStates;
  std::vector<int32_t> linkEvents;
  std::vector<uint8_t> loginRequestEnvs;
  std::vector<std::string> linkReports;
  std::vector<int32_t> edgeRequests;
  std::vector<int32_t> apCodes;
  std::vector<std::string> renewTokens;
  std::vector<std::string> renewTickets;
};

struct SignalLog : base::SignalReceiver {
  void attach(PyxContextSignals& s) {
    s.sessionStart.connect(this, [this](IPyxSession* p) { r.sessions.push_back(p); });
    s.logout.connect(this, [this] { ++r.logouts; });
    s.connectionState.connect(this, [this](int32_t from, int32_t to, int32_t zero, int32_t why) {
      r.connection.push_back({from, to, zero, why});
    });
    s.loginResult.connect(this, [this](int32_t code) { r.loginResults.push_back(code); });
    s.linkState.connect(this, [this](const PyxLinkStateChange& c) {
      if (c.channel.empty()) r.linkStates.push_back(c.state);
    });
    s.linkEvent.connect(this, [this](const PyxLinkEvent& e) { r.linkEvents.push_back(e.code); });
    s.loginRequest.connect(this, [this](const std::string&, uint64_t, uint8_t env) {
      r.loginRequestEnvs.push_back(env);
    });
    s.linkReport.connect(this,
                         [this](const PyxLinkReport& rep) { r.linkReports.push_back(rep.event); });
    s.edgeRequest.connect(this, [this](const PyxEdgeRequestRecord& rec) {
      r.edgeRequests.push_back(rec.tick);
      EXPECT_TRUE(rec.text.empty());
    });
    s.apResponse.connect(this,
                         [this](const PyxApResponseRecord& rec) { r.apCodes.push_back(rec.code); });
    s.renewToken.connect(this,
                         [this](const std::string& appId) { r.renewTokens.push_back(appId); });
    s.renewTicket.connect(this, [this](const std::string& appId, int32_t apCode, int32_t code) {
      r.renewTickets.push_back(appId + ":" + std::to_string(apCode) + ":" + std::to_string(code));
    });
  }
  SignalRecord r;
};

// Records the order in which modules see the session.
struct RecordingModule : IPyxModule {
  explicit RecordingModule(std::vector<std::string>& log, std::string name, uint16_t takes = 0)
      : log_(log), name_(std::move(name)), takes_(takes) {}
  void onSessionStart() override { log_.push_back(name_ + ":start"); }
  void onSessionStop(uint8_t& flags) override {
    log_.push_back(name_ + ":stop");
    flags |= 1;
  }
  bool onPacket(::commons::unpacker&, uint16_t, uint16_t uri, int, const std::string&) override {
    log_.push_back(name_ + ":packet:" + std::to_string(uri));
    return uri == takes_;
  }
  std::vector<std::string>& log_;
  std::string name_;
  uint16_t takes_;
};

class PyxSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<ScopedEventQueue>();
    onMain([&] {
      PyxConfig c;
      c.appId = "0123456789abcdef0123456789abcdef";
      c.userId = "u1";
      c.eventHandler = &recorder_;
      context_ = std::make_unique<PyxContext>(binding_, c);
      signals_.attach(context_->signals());
    });
  }
  void TearDown() override {
    onMain([&] {
      session_.reset();
      signals_.disconnectAllSignals();
      context_.reset();
    });
    xpal_vclock_run_until_idle();
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  void setParams(const std::string& json) {
    onMain([&] { ASSERT_EQ(0, context_->setParameters(json)); });
    xpal_vclock_run_until_idle();
  }
  // As the facade's login task does.
  void startLogin(uint64_t id) {
    onMain([&] {
      context_->linkStateMachine().changeLinkState(1, 0, 1);
      PyxSessionServices services;
      services.useGiven = true;
      session_ = std::make_unique<PyxSession>(*context_, id, std::move(services));
      for (auto& m : modules_) session_->registerModule(m.get());
      session_->login();
    });
  }
  // Edge servers arrive and env `env` gets a successful login answer.
  void loginEnv(uint8_t env) {
    onMain([&] {
      PyxApResponseRecord record;
      record.area = "area";
      record.servers = {{"192.0.2.1", 9000, "tk"}, {"192.0.2.2", 9000, "tk"}};
      session_->onApServers(record);
      PyxLinkEnv* e = session_->linkController()->env(env);
      ASSERT_NE(nullptr, e);
      deliver(*e, PyxLoginResponsePacket(), e->serverAddress());
    });
  }
  // No transport here: every answer is a task on a queue, so idle queues
  // have delivered every result there will be.
  std::vector<PyxRecordedEvent> loginResults() {
    xpal_vclock_run_until_idle();
    return recorder_.eventsOf("onLoginResult");
  }
  uint8_t serviceState() {
    uint8_t s = 0;
    onMain([&] { s = context_->linkStateMachine().getServiceState(); });
    return s;
  }

  // A copy of what the signals carried so far.
  SignalRecord log() {
    SignalRecord copy;
    onMain([&] { copy = signals_.r; });
    return copy;
  }

  NullBinding binding_;
  SignalLog signals_;
  PyxEventRecorder recorder_;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::unique_ptr<PyxContext> context_;
  std::unique_ptr<PyxSession> session_;
  std::vector<std::string> moduleLog_;
  std::vector<std::unique_ptr<RecordingModule>> modules_;
};

TEST_F(PyxSessionTest, ReloginAnswersThePendingLoginAsSuperseded) {
  startLogin(5);
  onMain([&] { session_->relogin(7); });
  auto results = loginResults();
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(5u, results[0].requestId);
  EXPECT_EQ(PyxSession::kLoginSuperseded, results[0].code);
  onMain([&] { session_.reset(); });
  results = loginResults();
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(7u, results[1].requestId);
  EXPECT_EQ(PyxSession::kLoginSuperseded, results[1].code);
}

TEST_F(PyxSessionTest, CoupledSyncCompletesLoginAtRegistrarSuccess) {
  setParams(R"({"pyx.decouple_sync":false,"pyx.link_envs":1})");
  modules_.push_back(std::make_unique<RecordingModule>(moduleLog_, "a"));
  modules_.push_back(std::make_unique<RecordingModule>(moduleLog_, "b"));
  startLogin(9);
  onMain([&] { EXPECT_FALSE(session_->isLinkReady()); });
  loginEnv(0);
  const auto results = loginResults();
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
  EXPECT_EQ(9u, results[0].requestId);
  EXPECT_EQ(2, serviceState());
  onMain([&] {
    EXPECT_EQ(kPyxConnConnected, session_->connectionStateValue());
    EXPECT_EQ(session_.get(), context_->session());
    EXPECT_TRUE(session_->isLinkReady());
  });
  EXPECT_EQ((std::vector<std::string>{"a:start", "b:start"}), moduleLog_);
}

TEST_F(PyxSessionTest, DecoupledSyncCompletesThroughTheWatchAtItsDeadline) {
  setParams(R"({"pyx.link_envs":1})");
  startLogin(11);
  loginEnv(0);
  onMain([&] { EXPECT_TRUE(session_->watchSyncArmedForTest()); });
  xpal_vclock_advance(PyxSession::kWatchSyncMs - 1);
  EXPECT_TRUE(loginResults().empty());
  // Env 0 answers its pings meanwhile.
  onMain([&] {
    PyxLinkEnv* e = session_->linkController()->env(0);
    deliver(*e, PyxPongPacket(), e->serverAddress());
  });
  xpal_vclock_advance(1);
  const auto results = loginResults();
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
  EXPECT_EQ(2, serviceState());
  // The application hears success; the signal tells the sync was not ready.
  EXPECT_EQ(std::vector<int32_t>{PyxSession::kSyncNotReady}, log().loginResults);
}

TEST_F(PyxSessionTest, ReadySyncDatabaseCompletesBeforeTheWatch) {
  setParams(R"({"pyx.link_envs":1})");
  startLogin(12);
  loginEnv(0);
  onMain([&] {
    session_->onSyncDatabaseStatus(true);
    EXPECT_FALSE(session_->watchSyncArmedForTest());
  });
  ASSERT_EQ(1u, loginResults().size());
  xpal_vclock_advance(PyxSession::kWatchSyncMs);
  EXPECT_EQ(1u, loginResults().size());
  EXPECT_EQ(std::vector<int32_t>{0}, log().loginResults);
}

TEST_F(PyxSessionTest, KickOutsSetFailedWithTheirReasons) {
  struct Case {
    uint32_t serverCode;
    int64_t connectionReason;
    bool newSessionId;
  };
  for (const Case c :
       {Case{11, 19, true}, Case{10019, 19, true}, Case{2, 9, false}, Case{77, 19, false}}) {
    recorder_.clear();
    startLogin(20);
    std::string before;
    onMain([&] {
      before = session_->sessionId();
      EXPECT_EQ(32u, before.size());
      session_->onLinkAbort(c.serverCode);
      EXPECT_EQ(c.newSessionId, session_->sessionId() != before) << c.serverCode;
      EXPECT_EQ(32u, session_->sessionId().size());
    });
    EXPECT_EQ(5, serviceState());
    loginResults();
    const auto states = recorder_.eventsOf("onConnectionStateChanged");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ((std::vector<int64_t>{kPyxConnFailed, c.connectionReason}), states.back().numbers)
        << c.serverCode;
    onMain([&] { session_.reset(); });
  }
}

TEST_F(PyxSessionTest, OneExpiryNoticePerTicketAndPacketsGoToTheFirstTakingModule) {
  modules_.push_back(std::make_unique<RecordingModule>(moduleLog_, "a"));
  modules_.push_back(std::make_unique<RecordingModule>(moduleLog_, "b", 900));
  modules_.push_back(std::make_unique<RecordingModule>(moduleLog_, "c", 900));
  startLogin(30);
  onMain([&] {
    session_->onTicketWillExpire("tk");
    session_->onTicketWillExpire("tk");
    ::commons::unpacker up(nullptr, 0);
    EXPECT_TRUE(session_->dispatchPacket(up, 410, 900, 0, "x"));
    EXPECT_FALSE(session_->dispatchPacket(up, 410, 901, 1, "x"));
  });
  loginResults();
  EXPECT_EQ(1u, recorder_.eventsOf("onTokenPrivilegeWillExpire").size());
  EXPECT_EQ((std::vector<std::string>{"a:packet:900", "b:packet:900", "a:packet:901",
                                      "b:packet:901", "c:packet:901"}),
            moduleLog_);
}

TEST_F(PyxSessionTest, ServerTimeKeepsTheLargestAndAdvancesWithTheClock) {
  startLogin(40);
  onMain([&] {
    EXPECT_EQ(0u, session_->serverTime());
    session_->updateServerTime(5000);
    session_->updateServerTime(4000);
  });
  xpal_vclock_advance(300);
  onMain([&] { EXPECT_EQ(5300u, session_->serverTime()); });
}

TEST_F(PyxSessionTest, LogoutStopsModulesAndGoesIdle) {
  setParams(R"({"pyx.decouple_sync":false,"pyx.link_envs":1})");
  modules_.push_back(std::make_unique<RecordingModule>(moduleLog_, "a"));
  startLogin(50);
  loginEnv(0);
  onMain([&] {
    session_->logout();
    EXPECT_EQ(nullptr, context_->session());
  });
  EXPECT_EQ(0, serviceState());
  EXPECT_EQ("a:stop", moduleLog_.back());
}

TEST_F(PyxSessionTest, SignalsFollowTheLoginFromIdleToConnectedAndBackAtLogout) {
  setParams(R"({"pyx.decouple_sync":false,"pyx.link_envs":1})");
  startLogin(70);
  loginEnv(0);
  SignalRecord r = log();
  ASSERT_EQ(1u, r.sessions.size());
  onMain([&] { EXPECT_EQ(session_.get(), r.sessions[0]); });
  EXPECT_EQ(1u, r.edgeRequests.size());
  EXPECT_EQ(std::vector<uint8_t>{0}, r.loginRequestEnvs);
  EXPECT_EQ(std::vector<std::string>{"create"}, r.linkReports);
  EXPECT_EQ(std::vector<int32_t>{0}, r.linkEvents);
  // Coupled sync: the login completes without a ready sync database.
  EXPECT_EQ(std::vector<int32_t>{PyxSession::kSyncNotReady}, r.loginResults);
  EXPECT_EQ((std::vector<int32_t>{1, 2}), r.linkStates);
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{1, 2, 0, 0}, {2, 3, 0, 10001}}), r.connection);

  onMain([&] { session_->logout(); });
  r = log();
  EXPECT_EQ(1, r.logouts);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 0}), r.linkStates);
  EXPECT_EQ((std::vector<int32_t>{3, 1, 0, 10002}), r.connection.back());
  EXPECT_EQ(1u, r.loginResults.size());
}

TEST_F(PyxSessionTest, RejectedLoginAnswersTheRequestWithItsErrorAndFails) {
  struct Case {
    int32_t error;
    int32_t connectionReason;
  };
  for (const Case c : {Case{-10009, 9}, Case{-10012, 10}, Case{-10003, 10}}) {
    recorder_.clear();
    onMain([&] { signals_.r = SignalRecord{}; });
    startLogin(90);
    onMain([&] { session_->onLoginRegistrarFailed(c.error); });
    const auto results = loginResults();
    ASSERT_EQ(1u, results.size()) << c.error;
    EXPECT_EQ(c.error, results[0].code);
    EXPECT_EQ(5, serviceState());
    const SignalRecord r = log();
    EXPECT_EQ(std::vector<int32_t>{c.error}, r.loginResults);
    EXPECT_EQ((std::vector<int32_t>{2, 5, 0, c.connectionReason}), r.connection.back());
    onMain([&] { session_.reset(); });
    EXPECT_EQ(1u, loginResults().size()) << "answered once";
  }
}

TEST_F(PyxSessionTest, TokenAndTicketRenewalsAndAccessPointTimeoutsAreAnnounced) {
  startLogin(80);
  onMain([&] {
    session_->renewToken("new-token");
    session_->onRenewTicketResult(0, 7);
    session_->onRenewTicketResult(0, 7);  // the same result again: nothing
    session_->onRenewTicketResult(12, 8);
    session_->apExchange().OnWaitingTimeout({}, 2000);
  });
  const SignalRecord r = log();
  const std::string appId = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(std::vector<std::string>{appId}, r.renewTokens);
  EXPECT_EQ((std::vector<std::string>{appId + ":0:0", appId + ":0:12"}), r.renewTickets);
  EXPECT_EQ(std::vector<int32_t>{kPyxApWaitingTimeout}, r.apCodes);
}

// The whole road over a real TCP link to a loopback edge server: login with
// the ticket, heartbeat, a dropped link and the reconnect after backoff.
class PyxSessionLoopbackTest : public PyxSessionTest {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    store_ = std::make_shared<commons::KeyValueStore>();
    ASSERT_TRUE(store_->open(dir_.file("cache.db")));
    onMain([&] {
      engine_ = std::make_unique<commons::IoEngine>();
      ap::ServiceEnvironmentHost host;
      host.cacheStorage = [this] { return std::shared_ptr<commons::IKeyValueStore>(store_); };
      host.networkCollector = [](base::NetworkInfo& info) {
        info.ipv4Address = "127.0.0.1";
        info.networkType = 2;
        return true;
      };
      host.createLocalApManager = ap::makeLocalApManagerFactory(nullptr, nullptr);
      host.createPlatformShim = ap::makePlatformShimFactory(
          ap::PlatformShimImpl::Host{engine_.get(), [] { return std::string("9.9.9"); }, nullptr});
      senv_ = std::make_unique<ap::ServiceEnvironment>(std::move(host));
      const std::string appId = "app.test";
      const std::string dir = dir_.path();
      ap::ZorvaServiceConfigEx config;
      config.appId = appId.c_str();
      config.dataDirectory = dir.c_str();
      senv_->prepare(config);
      senv_->configure(config);
    });
    queue_ = std::make_unique<ScopedEventQueue>();
    onMain([&] {
      PyxConfig c;
      c.appId = "0123456789abcdef0123456789abcdef";
      c.userId = "u1";
      c.protocolType = kPyxProtocolTcp;
      c.eventHandler = &recorder_;
      context_ = std::make_unique<PyxContext>(binding_, c);
      signals_.attach(context_->signals());
    });
  }
  void TearDown() override {
    onMain([&] {
      session_.reset();
      signals_.disconnectAllSignals();
      context_.reset();
    });
    xpal_vclock_run_until_idle();
    onMain([&] {
      senv_->cleanup();
      senv_.reset();
      engine_.reset();
    });
    commons::setConfigStoreEnvironment(nullptr);
    xpal_vclock_run_until_idle();
    store_->close();
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }
  using Server = zorva::testing::PacketServer;
  // A TCP edge server that accepts every login and, with `pong`, answers
  // every ping.
  static std::unique_ptr<Server> edgeServer(bool pong = true) {
    Server::Options options;
    options.udp = false;
    auto server = std::make_unique<Server>(options);
    server->setHandler(410, kUriLoginRequestV2,
                       [](const auto&) { return testing::replyWith(PyxLoginResponseV2Packet()); });
    if (pong) {
      server->setHandler(410, kUriPing, [](const auto&) {
        PyxPongPacket p;
        p.serverTime = 1700000005000;
        return testing::replyWith(p);
      });
    }
    return server;
  }
  static std::string address(const Server& server) {
    return R"(["127.0.0.1",)" + std::to_string(server.tcpPort()) + "]";
  }
  // A plain-TCP session logging env 0 (and env 1 with two servers) in to
  // the given edge servers as designated servers, with the edge answer
  // handed over as the access points would.
  void startSession(const Server& env0, const Server* env1 = nullptr,
                    bool withEnvironment = false) {
    std::string params = R"({"pyx.decouple_sync":false,"pyx.link_encryption":false,)";
    params += R"("pyx.link_envs":)" + std::string(env1 ? "3" : "1");
    params += R"(,"pyx.link_address0":)" + address(env0);
    if (env1) params += R"(,"pyx.link_address1":)" + address(*env1);
    setParams(params + "}");
    onMain([&] {
      context_->linkStateMachine().changeLinkState(1, 0, 1);
      PyxSessionServices services;
      services.useGiven = true;
      services.facility = senv_->transportFacility();
      if (withEnvironment) services.environment = senv_.get();
      session_ = std::make_unique<PyxSession>(*context_, 60, std::move(services));
      session_->login();
      giveEdgeAnswer();
    });
  }
  // Main queue.
  void giveEdgeAnswer() {
    PyxApResponseRecord record;
    record.area = "area";
    record.servers = {{"192.0.2.1", 9000, "the-ticket"}, {"192.0.2.2", 9000, "the-ticket"}};
    session_->onApServers(record);
  }
  bool envLoggedIn(uint8_t index) {
    return until([&] {
      PyxLinkEnv* env = session_->linkController()->env(index);
      return env && env->loggedIn();
    });
  }

  bool until(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return zorva::testing::waitFor(
        [&] {
          bool v = false;
          onMain([&] { v = pred(); });
          return v;
        },
        limit);
  }

  zorva::testing::ScratchDir dir_;
  std::shared_ptr<commons::KeyValueStore> store_;
  std::unique_ptr<commons::IoEngine> engine_;
  std::unique_ptr<ap::ServiceEnvironment> senv_;
};

TEST_F(PyxSessionLoopbackTest, LogsInOverTcpAndReconnectsAfterTheLinkDrops) {
  zorva::testing::PacketServer::Options options;
  options.udp = false;
  zorva::testing::PacketServer server(options);
  server.setHandler(410, kUriLoginRequestV2,
                    [](const auto&) { return testing::replyWith(PyxLoginResponseV2Packet()); });
  server.setHandler(410, kUriPing, [](const auto&) {
    PyxPongPacket pong;
    pong.serverTime = 1700000005000;
    return testing::replyWith(pong);
  });
  setParams(std::string(R"({"pyx.decouple_sync":false,"pyx.link_envs":1,)") +
            R"("pyx.link_encryption":false,"pyx.link_address0":["127.0.0.1",)" +
            std::to_string(server.tcpPort()) + "]}");
  onMain([&] {
    context_->linkStateMachine().changeLinkState(1, 0, 1);
    PyxSessionServices services;
    services.useGiven = true;
    services.facility = senv_->transportFacility();
    session_ = std::make_unique<PyxSession>(*context_, 60, std::move(services));
    session_->login();
    PyxApResponseRecord record;
    record.area = "area";
    record.servers = {{"192.0.2.1", 9000, "the-ticket"}};
    session_->onApServers(record);
  });
  ASSERT_TRUE(until([&] { return session_->isLinkReady(); }));
  EXPECT_EQ(2, serviceState());
  ASSERT_EQ(1u, loginResults().size());
  EXPECT_EQ(0, loginResults()[0].code);
  ASSERT_TRUE(server.waitForPackets(2));  // login, first ping
  EXPECT_TRUE(until([&] { return session_->serverTime() >= 1700000005000u; }));

  // The server drops the link: DISCONNECTED, then a new login 2000 ms later.
  server.closeAllConnections();
  ASSERT_TRUE(until([&] { return !session_->isLinkReady(); }));
  EXPECT_EQ(3, serviceState());
  const int before = server.connectionsAccepted();
  xpal_vclock_advance(1999);
  EXPECT_EQ(before, server.connectionsAccepted());
  xpal_vclock_advance(1);
  ASSERT_TRUE(until([&] { return session_->isLinkReady(); }));
  EXPECT_EQ(before + 1, server.connectionsAccepted());
  EXPECT_EQ(2, serviceState());
  EXPECT_EQ(1u, loginResults().size());  // a reconnect answers no login
  // The application hears DISCONNECTED, then CONNECTED as a resumed link.
  const auto states = recorder_.eventsOf("onLinkStateEvent");
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(2, states.back().numbers[0]);
  EXPECT_EQ(1, states.back().numbers[5]);
  bool sawDisconnected = false;
  for (const auto& e : states) sawDisconnected = sawDisconnected || e.numbers[0] == 3;
  EXPECT_TRUE(sawDisconnected);
}

// A peer that breaks the framing gets its link closed; the session
// reconnects after the backoff as after any lost link, and the bytes are
// never read as a packet.
TEST_F(PyxSessionLoopbackTest, BrokenFramesCloseTheLinkAndItReconnects) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"shorter than its header", {0x03, 0x00, 0x9a, 0x01, 0x05, 0x00, 0, 0, 0}},
      // Every three-byte length describes a frame (up to 0x7fffff); one too
      // short for its own header is the broken one.
      {"long form shorter than its header", {0x06, 0x80, 0x00, 0x9a, 0x01, 0x05, 0x00, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = edgeServer();
    startSession(*server);
    ASSERT_TRUE(until([&] { return session_->isLinkReady(); }));
    ASSERT_TRUE(server->waitForConnections(1));
    ASSERT_TRUE(server->injectTcp(server->lastConnection(), c.bytes));
    ASSERT_TRUE(until([&] { return !session_->isLinkReady(); }));
    EXPECT_EQ(3, serviceState());
    xpal_vclock_advance(1999);
    EXPECT_EQ(1, server->connectionsAccepted());
    xpal_vclock_advance(1);
    ASSERT_TRUE(until([&] { return session_->isLinkReady(); }));
    EXPECT_EQ(2, server->connectionsAccepted());
    EXPECT_EQ(2, serviceState());
    onMain([&] {
      session_->logout();
      session_.reset();
    });
  }
}

TEST_F(PyxSessionLoopbackTest, TwoEnvsLogInToTheirOwnServersCarryPacketsAndALostOneComesBackAlone) {
  auto server0 = edgeServer();
  auto server1 = edgeServer();
  startSession(*server0, server1.get());
  ASSERT_TRUE(envLoggedIn(0));
  ASSERT_TRUE(envLoggedIn(1));
  EXPECT_EQ(1u, server0->packetCount(410, kUriLoginRequestV2));
  EXPECT_EQ(1u, server1->packetCount(410, kUriLoginRequestV2));
  EXPECT_EQ(1, server0->connectionsAccepted());
  EXPECT_EQ(1, server1->connectionsAccepted());
  EXPECT_EQ(2, serviceState());
  EXPECT_EQ((std::vector<uint8_t>{0, 1}), log().loginRequestEnvs);
  // One answered login request, however many envs logged in.
  EXPECT_EQ(1u, loginResults().size());

  onMain([&] {
    PyxLogoutPacket packet;
    packet.flag = 7;
    session_->sendPacket(packet);
  });
  EXPECT_TRUE(zorva::testing::waitFor([&] {
    return server0->packetCount(410, kUriLogout) == 1 && server1->packetCount(410, kUriLogout) == 1;
  }));

  // Env 0 loses its link: env 1 keeps the service connected and only env 0
  // logs in again, to its own server, after the single-link backoff.
  server0->closeAllConnections();
  ASSERT_TRUE(until([&] { return !session_->linkController()->env(0)->loggedIn(); }));
  EXPECT_EQ(2, serviceState());
  xpal_vclock_advance(PyxLinkController::backoffDelay(0));
  ASSERT_TRUE(envLoggedIn(0));
  EXPECT_EQ(2, server0->connectionsAccepted());
  EXPECT_EQ(1, server1->connectionsAccepted());
  for (int32_t state : log().linkStates) EXPECT_NE(3, state);
}

TEST_F(PyxSessionLoopbackTest, KeepAliveTimeoutBacksOffUntilSuspended) {
  auto server = edgeServer(/*pong=*/false);
  startSession(*server);
  ASSERT_TRUE(until([&] { return session_->isLinkReady(); }));
  ASSERT_TRUE(server->waitForPackets(2));  // login, first ping
  server->setSilent(true);                 // no later login is answered
  xpal_vclock_advance(PyxLinkEnv::kMinKeepAliveMs * 10 - 1);
  EXPECT_EQ(2, serviceState());
  xpal_vclock_advance(1);
  EXPECT_EQ(3, serviceState());
  // Every dual-link attempt is judged after the login check interval; the
  // sixth failed check suspends the service.
  for (uint8_t index = 0; index < PyxLinkController::kMaxBackoffIndex; ++index) {
    EXPECT_EQ(3, serviceState()) << int(index);
    xpal_vclock_advance(PyxLinkController::backoffDelay(index));
    EXPECT_EQ(1, serviceState()) << int(index);
    xpal_vclock_advance(5000);
  }
  EXPECT_EQ(4, serviceState());
  const std::vector<int32_t> states = log().linkStates;
  EXPECT_EQ(4, states.back());
}

TEST_F(PyxSessionLoopbackTest, NetworkChangeReconnectsOnceAndHandlersAreConnectedOnce) {
  base::Signal<bool, int, int>* changed = nullptr;
  size_t before = 0;
  onMain([&] {
    changed = &senv_->networkMonitor()->networkTypeChanged;
    before = changed->connectionCount();
  });
  auto server = edgeServer();
  startSession(*server, nullptr, /*withEnvironment=*/true);
  ASSERT_TRUE(until([&] { return session_->isLinkReady(); }));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const size_t edgeRequests = log().edgeRequests.size();
    onMain([&] {
      changed->emit(false, 2, 1);
      changed->emit(false, 1, 2);  // inside the 2000 ms: ignored
    });
    EXPECT_EQ(3, serviceState());
    EXPECT_EQ((std::vector<int32_t>{3, 4, 0, 2}), log().connection.back());
    xpal_vclock_advance(PyxSessionApExchange::kNetworkChangeDelayMs - 1);
    EXPECT_EQ(edgeRequests, log().edgeRequests.size());
    xpal_vclock_advance(1);
    EXPECT_EQ(edgeRequests + 1, log().edgeRequests.size());
    EXPECT_EQ(1, serviceState());
    onMain([&] { giveEdgeAnswer(); });
    ASSERT_TRUE(until([&] { return session_->isLinkReady(); }));
    EXPECT_EQ(2, serviceState());
    EXPECT_EQ(round + 1, server->connectionsAccepted());
    onMain([&] { EXPECT_EQ(before + 1, changed->connectionCount()); });
  }
  int disconnects = 0;
  for (int32_t state : log().linkStates) disconnects += state == 3 ? 1 : 0;
  EXPECT_EQ(2, disconnects);

  // Logout drops a pending network-change timer.
  onMain([&] {
    changed->emit(false, 2, 1);
    session_->logout();
  });
  const size_t edgeRequests = log().edgeRequests.size();
  xpal_vclock_advance(PyxSessionApExchange::kNetworkChangeDelayMs);
  EXPECT_EQ(0, serviceState());
  EXPECT_EQ(edgeRequests, log().edgeRequests.size());
  onMain([&] { session_.reset(); });
  onMain([&] { EXPECT_EQ(before, changed->connectionCount()); });
}

TEST_F(PyxSessionLoopbackTest, LocalAccessPointConfigurationGetsItsOwnClient) {
  setParams(R"({"pyx.link_encryption":false})");
  const auto makeSession = [&] {
    PyxSessionServices services;
    services.useGiven = true;
    services.environment = senv_.get();
    services.apManager = senv_->apManager();
    session_ = std::make_unique<PyxSession>(*context_, 70, std::move(services));
  };
  onMain([&] {
    makeSession();
    EXPECT_NE(nullptr, session_->apBaseForTest());
    EXPECT_EQ(nullptr, session_->apExchange().localApClientForTest());
    ap::LocalApConfig config;
    config.ipList = {"127.0.0.1"};
    senv_->localApManager()->setLocalApConfig(config);
    EXPECT_NE(nullptr, session_->apExchange().localApClientForTest());
  });
  // The new local client asks for edge servers at once.
  EXPECT_EQ(1u, log().edgeRequests.size());

  // A session made while the configuration is in use starts with the local
  // client; clearing the configuration drops it.
  onMain([&] {
    session_.reset();
    makeSession();
    EXPECT_NE(nullptr, session_->apExchange().localApClientForTest());
    senv_->localApManager()->setLocalApConfig(ap::LocalApConfig{});
    EXPECT_EQ(nullptr, session_->apExchange().localApClientForTest());
  });
}

// Kick-out notices from the edge server: 10001 is a lost link that is
// retried; the others end the login strategy with their reasons.
TEST_F(PyxSessionLoopbackTest, KickOutNoticesFromTheServer) {
  struct Case {
    uint32_t code;
    int64_t linkState;
    int64_t linkReason;        // of the application's link-state event
    int64_t connectionReason;  // of the application's connection-state event
    bool newSessionId;
  };
  for (const Case c : {Case{10001, 3, 29, 2, false}, Case{11, 5, 27, 19, true},
                       Case{2, 5, 17, 9, false}, Case{10019, 5, 28, 19, true}}) {
    SCOPED_TRACE(c.code);
    recorder_.clear();
    auto server = edgeServer();
    startSession(*server);
    ASSERT_TRUE(until([&] { return session_->isLinkReady(); }));
    std::string sessionId;
    onMain([&] { sessionId = session_->sessionId(); });
    PyxKickedOutPacket notice;
    notice.code = c.code;
    const auto frame = testing::replyWith(notice)[0].frame;
    ASSERT_TRUE(server->injectTcp(server->lastConnection(), frame));
    ASSERT_TRUE(until([&] { return !session_->isLinkReady(); }));
    EXPECT_EQ(c.linkState, serviceState());
    loginResults();
    const auto states = recorder_.eventsOf("onLinkStateEvent");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(c.linkState, states.back().numbers[0]);
    EXPECT_EQ(c.linkReason, states.back().numbers[4]);
    const auto connection = recorder_.eventsOf("onConnectionStateChanged");
    ASSERT_FALSE(connection.empty());
    EXPECT_EQ(c.connectionReason, connection.back().numbers[1]);
    onMain([&] { EXPECT_EQ(c.newSessionId, session_->sessionId() != sessionId); });
    // Only the lost link is tried again.
    const bool retry = c.linkState == 3;
    onMain([&] { EXPECT_EQ(retry, session_->linkController()->dualBackoffArmedForTest()); });
    if (retry) {
      xpal_vclock_advance(PyxLinkController::backoffDelay(0));
      EXPECT_TRUE(until([&] { return session_->isLinkReady(); }));
    }
    onMain([&] {
      session_->logout();
      session_.reset();
    });
  }
}

// The server closes at once after the login, so its close may come with the
// last data; the lost link must be noticed all the same.
TEST_F(PyxSessionLoopbackTest, LinkClosedRightAfterTheLoginIsNoticed) {
  auto server = edgeServer();
  startSession(*server);
  ASSERT_TRUE(until([&] { return session_->isLinkReady(); }));
  server->closeAllConnections();
  ASSERT_TRUE(until([&] { return !session_->isLinkReady(); }));
  EXPECT_EQ(3, serviceState());
}

}  // namespace
}  // namespace zorva::pyx
