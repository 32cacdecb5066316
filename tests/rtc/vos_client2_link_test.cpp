/*
 * Checks when a joined multipath client pings, when it gives the link up, and which close codes
 * and events follow, with doubles for the call and the session. Most tests log in through start(),
 * then either age the last receive and ping and fire the link timer by hand, or invoke the
 * client's callbacks directly. Outcomes are read from lists the doubles fill, so order matters:
 * the join's event 0 comes first and later events are appended behind it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "rtc/signaling/vos_events.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "vos_client2_doubles.h"

namespace zorva::rtc::testing_client2 {
namespace {

class VosClient2Link : public Client2Fixture {
 protected:
  // Joined, then the clocks of the last receive and ping set relative to now;
  // one tick of the link timer by hand.
  void tickWith(uint64_t silenceMs, uint64_t sincePingMs) {
    onMain([&] {
      // Both ages count back from a single clock reading; the tests below probe limits one
      // millisecond apart.
      const uint64_t now = xpal_tick_now();
      client_->setLastReceiveTick(now - silenceMs);
      client_->setLastPingTick(now - sincePingMs);
      client_->onLinkTimer();
    });
  }
  size_t pings() { return sentCount(session_, protocol::VosPing1::kUri); }
  size_t infos() { return sentCount(session_, protocol::VosUsersStreamInfoReq::kUri); }
  void start() {
    session_ = joinAndLogin();
    // Event 0 is already in the list from here on, so a later size of 1 means that nothing new was
    // posted.
    ASSERT_EQ((std::vector<int32_t>{0}), call_->events);
  }
  NytSessionDouble* session_ = nullptr;
};

// The limit itself still counts as alive: 4000 ms of silence posts nothing, 4001 ms posts 106 and
// also ends the link timer and the joined state.
TEST_F(VosClient2Link, SilenceBeyondTheTimeoutLosesTheLinkOnce) {
  start();
  tickWith(4000, 100);
  EXPECT_EQ(1u, call_->events.size());
  onMain([&] { EXPECT_TRUE(client_->hasLinkTimer()); });
  tickWith(4001, 100);
  EXPECT_EQ((std::vector<int32_t>{0, 106}), call_->events);
  onMain([&] {
    EXPECT_FALSE(client_->hasLinkTimer());
    EXPECT_FALSE(client_->isJoined());
  });
}

// Eight steps reach exactly 4000 ms, which is not yet beyond the limit; the ninth makes 4500 ms
// and posts 106. Another 2000 ms must add no second loss.
TEST_F(VosClient2Link, TheTimerFindsASilentEdgeOnTheVirtualClock) {
  start();
  for (int i = 0; i < 8; ++i) advance(500);  // 4000 ms of silence
  EXPECT_EQ(1u, call_->events.size());
  advance(500);
  EXPECT_EQ((std::vector<int32_t>{0, 106}), call_->events);
  advance(2000);
  EXPECT_EQ(2u, call_->events.size());
}

// Both options are set before start(), since the join itself must already leave out the stream
// info request. With a ping interval of 4000, a ping age of 3999 sends nothing and 4000 sends one,
// while the silence limit becomes 6000 ms, again inclusive.
TEST_F(VosClient2Link, SaveDataStretchesTheTimeoutAndThePings) {
  call_->set("rtc.enable_vos_save_data", "true");
  call_->set("rtc.vos_save_data_ping_interval", "4000");
  start();
  const size_t p0 = pings();
  const size_t i0 = infos();
  EXPECT_EQ(0u, i0);  // not even at the join
  tickWith(100, 3999);
  EXPECT_EQ(p0, pings());
  tickWith(100, 4000);
  EXPECT_EQ(p0 + 1, pings());
  EXPECT_EQ(0u, infos());
  tickWith(6000, 100);
  EXPECT_EQ(1u, call_->events.size());
  tickWith(6001, 100);
  EXPECT_EQ(106, call_->events.back());
}

// Either age can trigger a ping by itself. Ages of 1900 and 1500 send nothing; a ping age of 2000
// sends one, with a stream info request beside it; a silence of 2000 sends another although the
// last ping is only 1500 ms old.
TEST_F(VosClient2Link, DefaultPingRule) {
  start();
  const size_t p0 = pings();
  const size_t i0 = infos();
  tickWith(1900, 1500);
  EXPECT_EQ(p0, pings());
  tickWith(1900, 2000);
  EXPECT_EQ(p0 + 1, pings());
  EXPECT_EQ(i0 + 1, infos());
  tickWith(2000, 1500);
  EXPECT_EQ(p0 + 2, pings());
}

// The ping age stays at 100, below the interval of 300, so only silence can cause the ping. It
// does so at 500 ms and not at 499, although the interval is shorter than that.
TEST_F(VosClient2Link, ShortSaveDataIntervalKeepsA500MsSilenceThreshold) {
  call_->set("rtc.enable_vos_save_data", "true");
  call_->set("rtc.vos_save_data_ping_interval", "300");
  start();
  const size_t p0 = pings();
  tickWith(499, 100);
  EXPECT_EQ(p0, pings());
  tickWith(500, 100);
  EXPECT_EQ(p0 + 1, pings());
}

TEST_F(VosClient2Link, TokenExpiredTwicePostsOneEvent) {
  start();
  // The second close arrives when the first has already been handled, and must not add another
  // 109.
  onMain([&] {
    client_->onConnectionClosed(2, {}, client_->getDestAddress());
    client_->onConnectionClosed(2, {}, client_->getDestAddress());
  });
  EXPECT_EQ((std::vector<int32_t>{0, 109}), call_->events);
  EXPECT_EQ(2u, call_->errors.back());
  EXPECT_EQ(3, call_->link);
  EXPECT_EQ((std::vector<bool>{false, true}), call_->tokenExpired);
  onMain([&] { EXPECT_FALSE(client_->hasSession()); });
}

TEST_F(VosClient2Link, CloseCodeTable) {
  struct Case {
    uint32_t code;
    int32_t event;
    bool server;
  };
  // Columns are the close code, the event posted and the withServer flag.
  const Case cases[] = {{3, 119, false},  {4, 119, false},    {7, 121, true},    {8, 122, true},
                        {9, 122, true},   {10, 122, true},    {14, 123, true},   {15, 123, true},
                        {16, 123, true},  {21, 65537, true},  {24, 65538, true}, {27, 65540, true},
                        {99, 107, true},  {2, 109, true}};
  start();
  // One client takes all rows without joining again. Neighbouring rows can share an event, as 8, 9
  // and 10 do with 122, so the check of the error code, different in each row, shows that the row
  // reported for itself.
  for (const Case& c : cases) {
    onMain([&] { client_->onConnectionClosed(c.code, {}, client_->getDestAddress()); });
    EXPECT_EQ(c.event, call_->events.back()) << c.code;
    EXPECT_EQ(c.code, call_->errors.back()) << c.code;
    EXPECT_EQ(c.server, call_->withServer.back()) << c.code;
  }
}

TEST_F(VosClient2Link, QuitsCloseWithTheirCodes) {
  start();
  onMain([&] { client_->quitWithReason(9); });
  ASSERT_EQ(1u, sessionLog_->closes.size());
  EXPECT_EQ(2010, sessionLog_->closes[0].first);
  EXPECT_EQ(-1, sessionLog_->closes[0].second);
  onMain([&] {
    EXPECT_FALSE(client_->isJoined());
    EXPECT_FALSE(client_->hasSession());
    EXPECT_EQ(0u, client_->joinCount());
  });
  // Not logged in: nothing more goes out.
  int rc = 0;
  // With the session gone, quit() adds no close and sendQuitRequest() returns -3.
  onMain([&] {
    client_->quit();
    rc = client_->sendQuitRequest(10);
  });
  EXPECT_EQ(-3, rc);
  EXPECT_EQ(1u, sessionLog_->closes.size());
}

// quitLink() closes with code 2 yet leaves the client able to send a further close: the quit with
// reason 10 still goes out, as 2011.
TEST_F(VosClient2Link, ReconnectionAndPlainQuitCodes) {
  start();
  onMain([&] { EXPECT_EQ(0, client_->quitLink()); });
  EXPECT_EQ(2, sessionLog_->closes.back().first);
  onMain([&] { client_->quitWithReason(10); });
  EXPECT_EQ(2011, sessionLog_->closes.back().first);
}

// Code 8 gives 122 here as it does for a closed connection, but with withServer false.
TEST_F(VosClient2Link, ServerNotificationQuitsAndMapsItsCode) {
  start();
  protocol::VosServerNotification n;
  n.code = 8;
  onMain([&] { client_->onServerNotification(n); });
  EXPECT_EQ(2011, sessionLog_->closes.back().first);
  EXPECT_EQ(122, call_->events.back());
  EXPECT_FALSE(call_->withServer.back());
}

TEST_F(VosClient2Link, RefreshNeededQuitsForMultipleAddresses) {
  ASSERT_EQ(0, join());
  accept();
  serverStream();
  // Set before the login answer is delivered, because that answer triggers the check. The client
  // then closes with 2010 and asks for one heavy reconnect instead of posting event 0.
  call_->refreshNeeded = true;
  deliver(protocol::VosLoginRes());
  EXPECT_EQ(2010, sessionLog_->closes.back().first);
  EXPECT_EQ(1, call_->heavyReconnects);
  EXPECT_TRUE(call_->events.empty());
}

TEST_F(VosClient2Link, SessionClosedAfterTheJoinIsEvent131AndBeforeItNothing) {
  ASSERT_EQ(0, join());
  accept();
  // The connection is accepted but no login answer has come, so the close is not reported.
  onMain([&] { client_->onSessionClosed(0, ""); });
  EXPECT_TRUE(call_->events.empty());
  makeClient();
  start();
  onMain([&] { client_->onSessionClosed(0, ""); });
  EXPECT_EQ(131, call_->events.back());
  // Joinable again while the budget lasts.
  int rc = 0;
  onMain([&] { rc = client_->join(); });
  EXPECT_EQ(0, rc);
}

// Neither callback needs an accepted connection: both report straight after join().
TEST_F(VosClient2Link, JoinTimeoutAndTransportErrorEvents) {
  ASSERT_EQ(0, join());
  onMain([&] {
    client_->onJoinTimeout();
    client_->onTransportError();
  });
  EXPECT_EQ((std::vector<int32_t>{106, 134}), call_->events);
}

}  // namespace
}  // namespace zorva::rtc::testing_client2
