// The presence manager's sync client: started at registrar success over the
// session's sync link, the presence database connected and reported to the
// session, its database events followed, stopped at logout. A session
// double hands out an in-process link to the fake sync service.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/fake_sync_service.h"
#include "fakes/fake_sync_transport.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/presence/presence_manager.h"
#include "pyx/session_test_support.h"
#include "sync/sync_client.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_client.h"

#include "pyx/presence_test_support.h"

namespace zorva::pyx {
namespace {

using presence_test::PresenceFixtureOptions;
using presence_test::PresenceManagerTest;
using presence_test::PresenceSessionDouble;

TEST_F(PresenceManagerTest, PresenceTimeoutIsClampedTo5To300Seconds) {
  struct Case {
    uint32_t given, kept;
  };
  // The rows straddle both ends of the range: 0 is raised to 5 and 301 lowered to 300, while 5, 6
  // and 300 pass unchanged.
  for (const Case c : {Case{0, 5}, Case{5, 5}, Case{6, 6}, Case{300, 300}, Case{301, 300}}) {
    PresenceFixtureOptions options;
    options.presenceTimeout = c.given;
    make(options);
    EXPECT_EQ(c.kept, manager->presenceTimeout()) << c.given;
    // The manager goes before the context it was made with, and both go before the next row's
    // make() builds a new pair.
    onMain([&] {
      manager.reset();
      context.reset();
    });
  }
}

TEST_F(PresenceManagerTest, RegistrarSuccessStartsTheClientAndTheReadyDatabaseReachesTheSession) {
  make();
  PresenceSessionDouble& session = newSession();
  EXPECT_EQ(PyxPresenceManager::kDefaultRequestTimeout, manager->requestTimeout());
  registrarSuccess(session);
  base::SyncClient* client = nullptr;
  // The client exists as soon as the registrar success is handled, before settle() has moved any
  // messages. The pointer is kept to tell later whether a repeated success replaced it.
  onMain([&] { client = manager->syncClientForTest(); });
  ASSERT_NE(nullptr, client);
  // The client rides the session's link and listens to it.
  EXPECT_EQ(static_cast<base::ISyncTransportObserver*>(client), session.link.observer);
  const base::SyncClientConfig config = manager->lastConfigForTest();
  EXPECT_EQ(0, config.heartbeatIntervalMs);
  // The link's keep-alive timeout of 10000 ms gives 10 s and the heartbeat interval adds 30, so
  // the result is 40 s.
  EXPECT_EQ(10000u / 1000 + 30, config.connectionTimeoutSec);
  EXPECT_EQ(1, config.singleObserver);
  EXPECT_EQ(3600000u, config.compactIntervalMs);
  // Nothing is reported yet: the database connects over the link, and that exchange completes in
  // settle().
  EXPECT_EQ(0u, manager->syncState());
  EXPECT_TRUE(session.statuses.empty());

  settle(session);
  EXPECT_EQ(std::vector<bool>{true}, session.statuses);
  EXPECT_EQ(1u, manager->syncState());
  ASSERT_EQ(1u, service.databaseRequests().size());
  EXPECT_EQ(kPresenceDatabase, service.databaseRequests()[0].database);
  // The login ticket went with the establish, under the presence key.
  ASSERT_FALSE(service.establishes().empty());
  const auto& tickets = service.establishes()[0].tickets;
  EXPECT_NE(tickets.end(), std::find_if(tickets.begin(), tickets.end(), [](const std::string& t) {
              return t.find("login-ticket") != std::string::npos;
            }));

  // The same session again: no new client, one heartbeat.
  const size_t heartbeats = service.heartbeats();
  registrarSuccess(session);
  settle(session);
  onMain([&] { EXPECT_EQ(client, manager->syncClientForTest()); });
  EXPECT_EQ(heartbeats + 1, service.heartbeats());
  // An equal pointer alone could be a new client at a reused address. The request count still at
  // one shows that the database was not connected a second time.
  EXPECT_EQ(1u, service.databaseRequests().size());
}

TEST_F(PresenceManagerTest, SettingsShapeTheClient) {
  struct Case {
    const char* params;
    uint32_t heartbeat;
    uint32_t requestTimeout;
    uint32_t connectionTimeout;
    uint32_t compactMs;
  };
  // The request timeout is held between 1 and 15: 0 becomes 1, 20 becomes 15, 7 stays, and leaving
  // it unset gives 5. The connection timeout is the link keep-alive timeout in whole seconds plus
  // the heartbeat: 4500 / 1000 is 4, plus 10 makes 14, while the default 10000 gives 10 + 30 = 40.
  for (const Case c : {Case{R"({"pyx.sync_request_timeout":0})", 30, 1, 40, 3600000},
                       Case{R"({"pyx.sync_request_timeout":20})", 30, 15, 40, 3600000},
                       Case{R"({"pyx.sync_request_timeout":7,"pyx.link_keep_alive_timeout":4500})", 10, 7,
                            14, 3600000},
                       Case{R"({"pyx.sync_compact_interval":60000})", 30, 5, 40, 60000}}) {
    SCOPED_TRACE(c.params);
    PresenceFixtureOptions options;
    options.heartbeatInterval = c.heartbeat;
    options.params = c.params;
    make(options);
    // No settle() is needed before the checks: the configuration is filled in when the registrar
    // success creates the client.
    registrarSuccess(newSession());
    EXPECT_EQ(c.requestTimeout, manager->requestTimeout());
    EXPECT_EQ(c.connectionTimeout, manager->lastConfigForTest().connectionTimeoutSec);
    EXPECT_EQ(c.compactMs, manager->lastConfigForTest().compactIntervalMs);
    onMain([&] {
      manager.reset();
      context.reset();
    });
  }
}

TEST_F(PresenceManagerTest, DatabaseEventsFollowTheTable) {
  make();
  PresenceSessionDouble& session = newSession();
  registrarSuccess(session);
  settle(session);
  ASSERT_EQ(1u, manager->syncState());
  struct Case {
    const char* database;
    int error;
    uint32_t state;
    std::vector<bool> statuses;  // what the session heard since the last case
    size_t heartbeats;
  };
  // One manager runs the rows in order, so each starts from the state the last one left. An error
  // with a null database name counts against the presence database: the state drops from 1 to 0
  // and the session hears false. The second row restores 1, so that the two rows for another
  // database can show that neither its error nor its success changes anything.
  for (const Case& c : {Case{nullptr, -5, 0, {false}, 0}, Case{kPresenceDatabase, 0, 1, {true}, 1},
                        Case{"other-db", 3, 1, {}, 0}, Case{"other-db", 0, 1, {}, 0},
                        Case{kPresenceDatabase, -3, 0, {false}, 0}}) {
    SCOPED_TRACE(std::string(c.database ? c.database : "(null)") + " " + std::to_string(c.error));
    // The list still holds the report of the connect or of the row before, and each row expects
    // just its own.
    session.statuses.clear();
    const size_t heartbeats = service.heartbeats();
    onMain([&] { manager->onDatabaseEvent(c.database, c.error); });
    settle(session);
    EXPECT_EQ(c.state, manager->syncState());
    EXPECT_EQ(c.statuses, session.statuses);
    EXPECT_EQ(heartbeats + c.heartbeats, service.heartbeats());
  }
}

TEST_F(PresenceManagerTest, LogoutStopsTheClientAndANewSessionGetsANewOne) {
  make();
  PresenceSessionDouble& first = newSession();
  registrarSuccess(first);
  settle(first);
  uint8_t flags = 0;
  onMain([&] { manager->onSessionStop(flags); });
  EXPECT_EQ(0, flags);
  onMain([&] { EXPECT_EQ(nullptr, manager->syncClientForTest()); });
  // The session's link outlives the client, so the client has to be taken off it; a later link
  // event would otherwise go to an object that is gone.
  EXPECT_EQ(nullptr, first.link.observer);
  EXPECT_EQ(0u, manager->syncState());
  // A second stop and a shake-hand without a client change nothing.
  onMain([&] {
    manager->onSessionStop(flags);
    manager->shakeHand();
  });

  PresenceSessionDouble& second = newSession();
  second.link.connected = true;
  registrarSuccess(second);
  onMain([&] { EXPECT_NE(nullptr, manager->syncClientForTest()); });
  settle(second);
  EXPECT_EQ(std::vector<bool>{true}, second.statuses);
  // The manager goes with its client; the session's link is left alone.
  onMain([&] { manager.reset(); });
}

TEST_F(PresenceManagerTest, ConsoleIntervalAndOccupancyAreClamped) {
  make();
  struct Case {
    uint32_t occupancy, interval;
    int32_t keptOccupancy;
    uint32_t keptInterval;
  };
  // An absent member arrives as 0: the shortest interval, the least
  // occupancy (8 and 128 bound it by default).
  for (const Case c : {Case{0, 0, 8, 5}, Case{7, 4, 8, 5}, Case{8, 5, 8, 5}, Case{50, 30, 50, 30},
                       Case{128, 300, 128, 300}, Case{500, 301, 128, 300}}) {
    // The two values are clamped independently: 7 and 4 rise to 8 and 5, while 500 and 301 fall to
    // 128 and 300.
    onMain([&] { manager->onConsoleConfig(c.occupancy, c.interval); });
    EXPECT_EQ(c.keptOccupancy, manager->intervalOccupancy()) << c.occupancy;
    EXPECT_EQ(c.keptInterval, manager->intervalSeconds()) << c.interval;
  }
  onMain([&] {
    // A failing ASSERT_EQ leaves just this lambda, which skips the checks below that rest on the
    // new bounds of 10 and 20.
    ASSERT_EQ(0, context->setParameters(
                     R"({"pyx.presence_interval_min_occupancy":10,"pyx.presence_interval_max_occupancy":20})"));
    manager->applyIntervalOccupancy(5);
    EXPECT_EQ(10, manager->intervalOccupancy());
    manager->applyIntervalOccupancy(25);
    EXPECT_EQ(20, manager->intervalOccupancy());
    // The value has to be compared as signed: -3 is below 10 and is raised to it. Taken as
    // unsigned it would be a huge number and end at 20.
    manager->applyIntervalOccupancy(-3);
    EXPECT_EQ(10, manager->intervalOccupancy());
  });
}

TEST_F(PresenceManagerTest, SessionHooksRenewTheTicketAndShakeHands) {
  make();
  // Without a client both only log.
  onMain([&] {
    manager->onLoginTicket("early-ticket");
    manager->onSyncKeepAlive();
  });
  PresenceSessionDouble& session = newSession();
  registrarSuccess(session);
  settle(session);
  // Both counts are taken once the connect has settled, so that its own traffic does not enter the
  // differences checked below.
  const size_t heartbeats = service.heartbeats();
  const size_t renewals = service.ticketEvents().size();
  onMain([&] { manager->onSyncKeepAlive(); });
  settle(session);
  EXPECT_EQ(heartbeats + 1, service.heartbeats());
  // The renewed ticket goes out with the client's next pump (over the
  // session's link the client runs no tick timer of its own).
  onMain([&] { manager->onLoginTicket("renewed-ticket"); });
  EXPECT_EQ(renewals, service.ticketEvents().size());
  onMain([&] { manager->syncClientForTest()->tick(); });
  settle(session);
  ASSERT_EQ(renewals + 1, service.ticketEvents().size());
  bool carried = false;
  for (const std::string& t : service.ticketEvents().back()) {
    carried = carried || t.find("renewed-ticket") != std::string::npos;
  }
  EXPECT_TRUE(carried);
}

}  // namespace
}  // namespace zorva::pyx
