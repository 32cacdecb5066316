// The session over its link controller and real link environments (without
// a transport facility: login answers are handed to the environments as the
// link would), with the context, its notifier and link state machine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

namespace zorva::pyx {
namespace {

using testing::deliver;
using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;

class NullBinding final : public IPyxServiceBinding {
 public:
  bool acquire() override { return true; }
  int initializeForPyx(const PyxConfig&) override { return 0; }
  void setPyxClientActive(bool) override {}
  void release() override {}
  void setLogFilter(uint32_t) override {}
  std::string installId() override { return ""; }
  std::string predefinedDomain(int) override { return ""; }
  std::vector<std::string> predefinedIpList(int) override { return {}; }
  void applyProxyConfig(const ::transport::ProxyConfig&) override {}
  void applyLocalApConfig(const ap::LocalApConfig&) override {}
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
    });
  }
  void TearDown() override {
    onMain([&] {
      session_.reset();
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
  std::vector<PyxRecordedEvent> loginResults() {
    xpal_vclock_run_until_idle();
    recorder_.waitFor([](const auto&) { return false; }, std::chrono::milliseconds(20));
    return recorder_.eventsOf("onLoginResult");
  }
  uint8_t serviceState() {
    uint8_t s = 0;
    onMain([&] { s = context_->linkStateMachine().getServiceState(); });
    return s;
  }

  NullBinding binding_;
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
    });
  }
  void TearDown() override {
    onMain([&] {
      session_.reset();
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
  bool until(const std::function<bool()>& pred) {
    return zorva::testing::waitFor([&] {
      bool v = false;
      onMain([&] { v = pred(); });
      return v;
    });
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
  server.setHandler(410, kUriLoginRequestV2, [](const auto&) {
    ::commons::packer pk;
    PyxLoginResponseV2Packet().pack(pk);
    return std::vector<zorva::testing::PacketServer::Reply>{
        {std::vector<uint8_t>(pk.message(), pk.message() + pk.length()), {}}};
  });
  server.setHandler(410, kUriPing, [](const auto&) {
    ::commons::packer pk;
    PyxPongPacket pong;
    pong.serverTime = 1700000005000;
    pong.pack(pk);
    return std::vector<zorva::testing::PacketServer::Reply>{
        {std::vector<uint8_t>(pk.message(), pk.message() + pk.length()), {}}};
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
}

}  // namespace
}  // namespace zorva::pyx
