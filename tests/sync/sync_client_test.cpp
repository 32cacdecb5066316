// The sync client over a byte transport: framing, login and logout, the tick
// pump, connect results, lost links and database reconnection, against the
// fake sync service through an in-process transport on the virtual clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/xpal_wrappers.h"
#include "crdt_client/crdt_client.h"
#include "crdt_client/proxy_client/var_length.h"
#include "fakes/fake_sync_transport.h"
#include "sync/sync_client.h"
#include "sync/sync_frame.h"
#include "sync_client_fixture.h"
#include "sync_test_support.h"

namespace zorva::crdt_client::test {
namespace {

using base::SyncClient;

// The length in the prefix includes the prefix itself, so choosing the width is circular: a body
// that just fits a narrow prefix can outgrow it once those bytes are added. Two bytes hold totals
// up to 32767 and three up to 4194303, and the cases sit on both sides of each bound.
TEST(SyncFramePrefix, CountsItselfAndGrowsAtTheBounds) {
  struct Case {
    uint64_t body;
    size_t width;
    uint64_t total;
    std::string head;  // the first prefix bytes
  };
  // Body 32766 plus 2 is 32768, one too many for two bytes, so a third byte is used and the total
  // becomes 32769, or 0x8001. Its low 15 bits go first with the top bit set as a continuation
  // mark, giving 01 80, and the remaining 1 follows. The strings carry an explicit length because
  // the first one contains a zero byte.
  const Case cases[] = {
      {100, 2, 102, std::string("\x66\x00", 2)},
      {32765, 2, 32767, std::string("\xFF\x7F", 2)},
      {32766, 3, 32769, std::string("\x01\x80\x01", 3)},
      {4194300, 3, 4194303, ""},
      {4194301, 4, 4194305, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    std::string prefix;
    base::buildSyncFramePrefix(k.body, prefix);
    EXPECT_EQ(prefix.size(), k.width);
    EXPECT_EQ(base::encodeSyncFrameLength(k.body), k.total);
    EXPECT_EQ(base::syncFramePrefixSize(k.total), k.width);
    std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
    uint64_t read = 0;
    ASSERT_TRUE(readVarLength(in, read));
    EXPECT_EQ(read, k.total);
    if (!k.head.empty()) {
      EXPECT_EQ(prefix, k.head);
    }
  }
}

// Without a transport nothing can answer the login directly, so its return value of 0 only means
// it was accepted. Each connect result then calls the login callback, -2 for a failure and 0 for a
// success, which is why a failed attempt must not use the callback up.
TEST_F(SyncClientTest, ALoginWithoutTransportWaitsForTheConnectResultsWithOneTickTimer) {
  std::vector<int> results;
  EXPECT_EQ(loginWith(&results), 0);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(client->hasTickTimerForTest());
  client->onConnectResult(false);
  xpal_vclock_run_until_idle();
  client->onConnectResult(true);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(results, (std::vector<int>{-2, 0}));
  // A second login replaces the CRDT client and the callback, not the timer.
  CrdtClient* first = client->crdtClientForTest();
  std::vector<int> second;
  EXPECT_EQ(loginWith(&second), 0);
  EXPECT_NE(client->crdtClientForTest(), first);
  client->onConnectResult(true);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(second, (std::vector<int>{0}));
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(SyncClientTest, ALoginWithATransportAnswersAtOnceAndSendsTheEstablishFrame) {
  useTransport();
  EXPECT_EQ(transport.observer, client.get());
  std::vector<int> results;
  EXPECT_EQ(loginWith(&results), 0);
  EXPECT_EQ(results, (std::vector<int>{0}));
  EXPECT_FALSE(client->hasTickTimerForTest());
  ASSERT_EQ(transport.frames.size(), 1u);
  EXPECT_EQ(transport.sends.size(), 2u);  // prefix, then body
  EXPECT_EQ(transport.bad_prefixes, 0u);
  EXPECT_EQ(uriOf(transport.frames[0]), kUriEstablish);
  settle();
  EXPECT_TRUE(client->crdtClientForTest()->session().connected());

  onMain([&] { EXPECT_EQ(client->unregisterExternalTransportInternal(&transport), 0); });
  EXPECT_EQ(transport.observer, nullptr);
}

TEST_F(SyncClientTest, LogoutAnswersMinusTenWithoutAClient) {
  int rc = 0;
  onMain([&] { rc = client->logoutInternal(); });
  EXPECT_EQ(rc, -10);
  std::vector<int> results;
  // No transport is registered here, yet the login creates a CRDT client, which is all the next
  // logout needs to answer 0.
  loginWith(&results);
  onMain([&] { rc = client->logoutInternal(); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(client->crdtClientForTest(), nullptr);
  onMain([&] { rc = client->logoutInternal(); });
  EXPECT_EQ(rc, -10);
  onMain([&] {
    EXPECT_EQ(client->shakehandInternal(), -10);
    EXPECT_EQ(client->setRequestTimeout(5), -10);
    EXPECT_EQ(client->connectDatabaseInternal("db", nullptr), -10);
  });
  // A tick, a receive and a connect result without a CRDT client do nothing.
  client->onDataReceived("0123456789", 10);
  client->onConnectResult(true);
  xpal_vclock_run_until_idle();
}

TEST_F(SyncClientTest, TicketsAreCheckedAndHandedOverAtLogin) {
  onMain([&] {
    EXPECT_EQ(client->setTicketInternal(nullptr, "t"), -9);
    EXPECT_EQ(client->setTicketInternal("k", nullptr), -9);
    EXPECT_EQ(client->removeTicketInternal(nullptr), -9);
    // The tickets go in before any login and out of order, b before a. The establish lists them by
    // key, and c, removed again, is missing.
    EXPECT_EQ(client->setTicketInternal("b", "ticket-b"), 0);
    EXPECT_EQ(client->setTicketInternal("a", "ticket-a"), 0);
    EXPECT_EQ(client->setTicketInternal("c", "ticket-c"), 0);
    EXPECT_EQ(client->removeTicketInternal("c"), 0);
  });
  useTransport();
  std::vector<int> results;
  loginWith(&results);
  ASSERT_EQ(service.establishes().size(), 1u);
  EXPECT_EQ(service.establishes()[0].tickets, (std::vector<std::string>{"ticket-a", "ticket-b"}));
}

TEST_F(SyncClientTest, TheShakeHandSendsOneHeartbeatFrame) {
  useTransport();
  std::vector<int> results;
  loginWith(&results);
  const size_t before = transport.frames.size();
  int rc = -1;
  onMain([&] { rc = client->shakehandInternal(); });
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(transport.frames.size(), before + 1);
  EXPECT_EQ(uriOf(transport.frames.back()), kUriHeartbeat);
}

TEST_F(SyncClientTest, ATimedOutConnectionEndsTheTickWithoutSending) {
  useTransport();
  std::vector<int> results;
  loginWith(&results);
  settle();
  ASSERT_TRUE(client->crdtClientForTest()->session().connected());
  // With the service silent no reply can refresh the session, so after 10001 ms the next tick
  // finds it timed out and drops it. The tick is called by hand because a login with a transport
  // starts no timer.
  service.setSilent(true);
  const size_t before = transport.frames.size();
  advanceMs(10001);
  onMain([&] { client->tick(); });
  EXPECT_FALSE(client->crdtClientForTest()->session().connected());
  EXPECT_EQ(transport.frames.size(), before) << "the 101 call sends nothing and ends the drain";
  // The next drain starts over with an establish.
  onMain([&] { client->tick(); });
  ASSERT_GT(transport.frames.size(), before);
  EXPECT_EQ(uriOf(transport.frames[before]), kUriEstablish);
}

TEST_F(SyncClientTest, ReceivedBytesAreCopiedBeforeTheyAreQueued) {
  useTransport();
  std::vector<int> results;
  loginWith(&results);
  ASSERT_EQ(service.outbox().size(), 1u);
  std::string frame = service.outbox().front();
  // The reply is taken out of the outbox and delivered by hand, so the test owns the buffer and
  // can wipe it before the queue runs. A client that kept only the pointer would then read zeros
  // and never connect.
  service.outbox().pop_front();
  client->onDataReceived(frame.data(), frame.size());
  std::fill(frame.begin(), frame.end(), '\0');
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(client->crdtClientForTest()->session().connected());
}

TEST_F(SyncClientTest, ALostLinkIsReportedOnTheMainQueueAndDatabasesReconnect) {
  useTransport();
  std::vector<int> results;
  loginWith(&results);
  settle();
  std::vector<int> connects;
  onMain([&] { client->connectDatabaseInternal("vendor-state", [&](int r) { connects.push_back(r); }); });
  settle();
  EXPECT_EQ(connects, (std::vector<int>{0}));
  EXPECT_EQ(client->connectedDatabasesForTest().count("vendor-state"), 1u);

  // The link drops, as the transport sees it on its own thread.
  transport.connected = false;
  client->onDisconnected();
  xpal_vclock_run_until_idle();
  EXPECT_EQ(observer.lines, (std::vector<std::string>{"database (null) -5"}));
  EXPECT_FALSE(client->crdtClientForTest()->session().connected());
  client->onError(7);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(observer.lines.back(), "database (null) -5");

  transport.connected = true;
  observer.lines.clear();
  // A successful connect result starts a new session, and the client itself asks again for the
  // databases it had. The outcome goes to the observer, with no new call from the user.
  client->onConnectResult(true);
  xpal_vclock_run_until_idle();
  settle();
  EXPECT_TRUE(client->crdtClientForTest()->session().connected());
  EXPECT_EQ(observer.lines, (std::vector<std::string>{"database vendor-state 0"}));
  // Every event, the lost link's included, was raised on the main queue.
  EXPECT_EQ(observer.offMain, 0);
  // One request comes from the first connect and one from the reconnection; neither the lost link
  // nor the error adds one.
  EXPECT_EQ(service.databaseRequests().size(), 2u);
}

TEST_F(SyncClientTest, APendingDatabaseIsReconnectedAfterAResetAndMovesToConnected) {
  useTransport();
  std::vector<int> results;
  loginWith(&results);
  settle();
  // The refusal in the scripted reply reaches the callback as -3 but does not make the client
  // forget the database. It stays pending, and after a reset pending databases are requested again
  // just like connected ones.
  service.scriptReply(303, {.code = 9});
  std::vector<int> connects;
  onMain([&] { client->connectDatabaseInternal("db", [&](int r) { connects.push_back(r); }); });
  settle();
  EXPECT_EQ(connects, (std::vector<int>{-3}));
  EXPECT_EQ(client->pendingDatabasesForTest().count("db"), 1u);
  client->onError(1);
  xpal_vclock_run_until_idle();
  client->onConnectResult(true);
  xpal_vclock_run_until_idle();
  settle();
  EXPECT_EQ(client->pendingDatabasesForTest().count("db"), 0u);
  EXPECT_EQ(client->connectedDatabasesForTest().count("db"), 1u);
  EXPECT_EQ(observer.lines.back(), "database db 0");
  // The callback was used up by the -3, so the later success shows up only as an observer event.
  EXPECT_EQ(connects.size(), 1u);
}

}  // namespace
}  // namespace zorva::crdt_client::test
