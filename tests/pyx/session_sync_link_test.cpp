// The session as the sync client's byte link: it tells the observer of the
// sync link's start and loss, hands it every sync frame received, and takes
// a ready sync database as the end of a decoupled login only while a link is
// logged in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "link_test_support.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/link_packets.h"
#include "pyx/link/pyx_session.h"
#include "session_test_support.h"
#include "sync/sync_interfaces.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_client.h"

namespace zorva::pyx {
namespace {

using testing::NullBinding;
using testing::PyxEventRecorder;
using testing::ScopedEventQueue;

struct SessionSyncObserverLog final : base::ISyncTransportObserver {
  void onConnectResult(bool connected) override { lines.push_back(connected ? "connect 1" : "connect 0"); }
  void onDisconnected() override { lines.push_back("disconnected"); }
  void onError(int code) override { lines.push_back("error " + std::to_string(code)); }
  void onDataReceived(const void* data, size_t len) override {
    lines.push_back("data " + std::string(static_cast<const char*>(data), len));
  }
  std::vector<std::string> lines;
};

// Records the session's hooks for the presence module.
struct SessionSyncHookModule final : IPyxModule {
  void onSessionStart() override {}
  void onSessionStop(uint8_t&) override {}
  bool onPacket(::commons::unpacker&, uint16_t, uint16_t, int, const std::string&) override { return false; }
  void onLoginTicket(const std::string& ticket) override { lines.push_back("ticket " + ticket); }
  void onSyncKeepAlive() override { lines.push_back("keep-alive"); }
  void onConsoleConfig(uint32_t occupancy, uint32_t interval) override {
    lines.push_back("console " + std::to_string(occupancy) + " " + std::to_string(interval));
  }
  std::vector<std::string> lines;
};

class PyxSessionSyncLinkTest : public ::testing::Test {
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
      context_->linkStateMachine().changeLinkState(1, 0, 1);
      PyxSessionServices services;
      services.useGiven = true;
      session_ = std::make_unique<PyxSession>(*context_, 7, std::move(services));
      session_->login();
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
    xpal_vclock_run_until_idle();
  }
  void loginEnv0() {
    onMain([&] {
      PyxApResponseRecord record;
      record.area = "area";
      record.servers = {{"192.0.2.1", 9000, "tk"}, {"192.0.2.2", 9000, "tk"}};
      session_->onApServers(record);
      PyxLinkEnv* e = session_->linkController()->env(0);
      ASSERT_NE(nullptr, e);
      testing::deliver(*e, PyxLoginResponsePacket(), e->serverAddress());
    });
  }

  NullBinding binding_;
  PyxEventRecorder recorder_;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::unique_ptr<PyxContext> context_;
  std::unique_ptr<PyxSession> session_;
};

TEST_F(PyxSessionSyncLinkTest, TheSessionDrivesTheSyncObserverUntilItIsRemoved) {
  SessionSyncObserverLog observer;
  onMain([&] {
    base::ISyncTransport* link = session_->syncTransport();
    ASSERT_NE(nullptr, link);
    // Nothing to tell before an observer is set; the link's own two
    // operations never reach it.
    session_->startSync();
    link->setObserver(&observer);
    link->startSync();
    link->notifySyncAbort();
    session_->startSync();
    session_->notifySyncAbort();
    const char frame[] = "\xeb\x18sync";
    session_->onRawData(reinterpret_cast<const uint8_t*>(frame), 6, 0, ip::sockaddr_t{});
    session_->onRawData(nullptr, 0, 0, ip::sockaddr_t{});
    // Without a sync link nothing is sent (and nothing breaks).
    const uint8_t bytes[] = {1, 2};
    link->send(bytes, sizeof bytes);
    session_->onLoginRegistrarFailed(-10009);
    link->setObserver(nullptr);
    session_->startSync();
    session_->notifySyncAbort();
  });
  EXPECT_EQ((std::vector<std::string>{"connect 1", "disconnected", "data \xeb\x18sync", "disconnected"}),
            observer.lines);
  EXPECT_EQ(nullptr, session_->syncObserverForTest());
}

TEST_F(PyxSessionSyncLinkTest, AReadyDatabaseCompletesTheLoginOnlyWhileALinkIsLoggedIn) {
  // Ready before any link logged in: a late answer over a lost link.
  onMain([&] { session_->onSyncDatabaseStatus(true); });
  EXPECT_TRUE(recorder_.eventsOf("onLoginResult").empty());
  EXPECT_FALSE(session_->syncReadyForTest());

  loginEnv0();
  EXPECT_TRUE(session_->watchSyncArmedForTest());
  EXPECT_TRUE(recorder_.eventsOf("onLoginResult").empty());
  onMain([&] { session_->onSyncDatabaseStatus(true); });
  const auto results = recorder_.eventsOf("onLoginResult");
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
  EXPECT_EQ(7u, results[0].requestId);
  EXPECT_FALSE(session_->watchSyncArmedForTest());
  EXPECT_TRUE(session_->syncReadyForTest());
}

TEST_F(PyxSessionSyncLinkTest, TicketKeepAliveAndConsoleConfigReachTheModules) {
  SessionSyncHookModule module;
  onMain([&] {
    session_->registerModule(&module);
    session_->storeTicket("fresh-ticket");
    session_->onSyncKeepAlive();
    session_->applyConsoleConfig(60, 10, false, false, false, false, false);
  });
  EXPECT_EQ(context_->getTicket(), "fresh-ticket");
  EXPECT_EQ((std::vector<std::string>{"ticket fresh-ticket", "keep-alive", "console 60 10"}), module.lines);
}

}  // namespace
}  // namespace zorva::pyx
