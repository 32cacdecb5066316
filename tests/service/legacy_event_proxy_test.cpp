// The connection's engine event handler: notifications become connection
// observer callbacks, with the connection updated on the way.

#include "service/legacy_event_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service_test_support.h"
#include "tracer/api_logger.h"

namespace zorva::rtc {
namespace {

using ::testing::_;
using ::testing::AllOf;
using testing::FakeCallContext;
using testing::FakeConnection;
using testing::FakeEngineEnvironment;
using ::testing::Field;
using ::testing::StrEq;

class LegacyMockObserver : public IRtcConnectionObserver {
 public:
  MOCK_METHOD(void, onConnected, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onDisconnected, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onConnecting, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onReconnecting, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onReconnected, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onConnectionLost, (const ConnectionInfo&), (override));
  MOCK_METHOD(void, onLastmileQuality, (int), (override));
  MOCK_METHOD(void, onLastmileProbeResult, (const LastmileProbeResult&), (override));
  MOCK_METHOD(void, onTokenPrivilegeWillExpire, (const char*), (override));
  MOCK_METHOD(void, onTokenPrivilegeDidExpire, (), (override));
  MOCK_METHOD(void, onConnectionFailure, (const ConnectionInfo&, int), (override));
  MOCK_METHOD(void, onUserJoined, (user_id_t), (override));
  MOCK_METHOD(void, onUserLeft, (user_id_t, int), (override));
  MOCK_METHOD(void, onCallStatistics, (const RtcStats&), (override));
  MOCK_METHOD(void, onChangeRoleSuccess, (int, int, const ClientRoleOptions&), (override));
  MOCK_METHOD(void, onChangeRoleFailure, (int, int), (override));
  MOCK_METHOD(void, onQosUpdated, (user_id_t, uint32_t, uint32_t), (override));
  MOCK_METHOD(void, onNetworkTypeChanged, (int), (override));
  MOCK_METHOD(void, onContentInspectResult, (int), (override));
  MOCK_METHOD(void, onEngineEvent14062, (user_id_t, const char*, uint32_t, uint32_t, uint32_t),
              (override));
  MOCK_METHOD(void, onError, (int, const char*), (override));
  MOCK_METHOD(void, onChannelMediaRelayStateChanged, (int, int), (override));
  MOCK_METHOD(void, onLocalUserRegistered, (uid_t, const char*), (override));
  MOCK_METHOD(void, onEngineEvent14035, (uint32_t, const char*), (override));
  MOCK_METHOD(void, onDataStreamReport, (user_id_t, int, uint32_t, uint32_t, uint32_t), (override));
  MOCK_METHOD(void, onEncryptionError, (int), (override));
  MOCK_METHOD(void, onEngineEvent14055, (const char*, bool, uint32_t), (override));
  MOCK_METHOD(void, onEngineEvent14068, (uint32_t), (override));
  MOCK_METHOD(void, onEngineEvent14060, (uint32_t, uint32_t, const char*), (override));
  MOCK_METHOD(void, onEngineEvent14061, (const EngineEvent14061Info&, const EngineEvent14061Info&),
              (override));
};

// Records the API log lines instead of writing them.
class ApiLines : public tracer::IApiLogLineSink {
 public:
  ApiLines() { tracer::ApiLogger::setLineSinkForTest(this); }
  ~ApiLines() override { tracer::ApiLogger::setLineSinkForTest(nullptr); }
  void writeApiLine(int, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Counts the release function's calls per observer.
std::vector<IRtcConnectionObserver*> gReleased;
void releaseObserver(IRtcConnectionObserver* o) { gReleased.push_back(o); }

MATCHER_P(HandleText, text, "") { return arg && std::string(arg->c_str()) == text; }

auto infoOf(const char* channel, const char* user) {
  return AllOf(Field(&ConnectionInfo::channelId, HandleText(std::string(channel))),
               Field(&ConnectionInfo::localUserId, HandleText(std::string(user))),
               Field(&ConnectionInfo::id, 7));
}

class LegacyEventProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gReleased.clear();
    connection_.callContextSource = [this]() -> IEngineCallContext* {
      return hasCall_ ? &call_ : nullptr;
    };
    call_.accounts[1001] = "carol";
    call_.accounts[42] = "alice";
    proxy_ = std::make_unique<LegacyEventProxy>(&connection_);
    proxy_->observers()->add(&a_);
    proxy_->observers()->add(&b_);
  }

  FakeEngineEnvironment env_;
  FakeConnection connection_;
  FakeCallContext call_;
  bool hasCall_ = true;
  ::testing::StrictMock<LegacyMockObserver> a_, b_;
  std::unique_ptr<LegacyEventProxy> proxy_;
};

TEST_F(LegacyEventProxyTest, JoinSuccessSetsTheLocalUserAndTellsEveryObserver) {
  EXPECT_STREQ("event_handler", proxy_->eventHandlerTypeName());
  EXPECT_CALL(a_, onConnected(infoOf("room", "alice"), 1));
  EXPECT_CALL(b_, onConnected(infoOf("room", "alice"), 1));
  proxy_->onJoinChannelSuccess("room", 42, 300);
  EXPECT_EQ("alice", connection_.localUserId);
  ASSERT_EQ(1u, env_.diag.added.size());
  EXPECT_EQ(&connection_, env_.diag.added[0]);
}

TEST_F(LegacyEventProxyTest, RejoinSuccessIsReconnectedWithoutTouchingTheLocalUser) {
  connection_.localUserId = "before";
  EXPECT_CALL(a_, onReconnected(infoOf("room", "before"), 15));
  EXPECT_CALL(b_, onReconnected(_, 15));
  proxy_->onRejoinChannelSuccess("room", 42, 300);
  EXPECT_EQ("before", connection_.localUserId);
  EXPECT_TRUE(env_.diag.added.empty());
}

TEST_F(LegacyEventProxyTest, ConnectionStatesReachObserversWithTheirReasons) {
  struct Row {
    CONNECTION_STATE_TYPE state;
    int reason;
    const char* expected;  // the callbacks, in order
    size_t failureTicks;
  };
  const Row rows[] = {
      {kConnectionStateConnecting, 0, "connecting:0", 0},
      {kConnectionStateConnected, 1, "", 0},
      {kConnectionStateReconnecting, 16, "lost|reconnecting:16", 0},
      {kConnectionStateReconnecting, 2, "reconnecting:2", 0},
      {kConnectionStateFailed, 3, "failure:3", 1},
      {kConnectionStateFailed, 8, "failure:8", 0},
      {static_cast<CONNECTION_STATE_TYPE>(9), 0, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    FakeConnection connection;
    LegacyEventProxy proxy(&connection);
    std::string seen;
    auto note = [&seen](const std::string& s) { seen += (seen.empty() ? "" : "|") + s; };
    ::testing::NiceMock<LegacyMockObserver> observer;
    ON_CALL(observer, onConnecting(_, _)).WillByDefault([&](auto&, int r) {
      note("connecting:" + std::to_string(r));
    });
    ON_CALL(observer, onConnectionLost(_)).WillByDefault([&](auto&) { note("lost"); });
    ON_CALL(observer, onReconnecting(_, _)).WillByDefault([&](auto&, int r) {
      note("reconnecting:" + std::to_string(r));
    });
    ON_CALL(observer, onConnectionFailure(_, _)).WillByDefault([&](auto&, int r) {
      note("failure:" + std::to_string(r));
    });
    proxy.observers()->add(&observer);
    proxy.onConnectionStateChanged(row.state, row.reason);
    EXPECT_EQ(row.expected, seen);
    EXPECT_EQ(connection.stateLog, std::vector<int>{static_cast<int>(row.state)});
    EXPECT_EQ(row.failureTicks, connection.failureTicks.size());
  }
}

TEST_F(LegacyEventProxyTest, DisconnectStoresStatisticsBeforeTellingObservers) {
  call_.filledStats.userCount = 3;
  call_.filledStats.txBytes = 500;
  call_.filledStats.txKBitRate = 9;
  call_.filledStats.cpuTotalUsage = 0.5;
  // The stored statistics are checked when the observer hears of it.
  EXPECT_CALL(a_, onDisconnected(_, 5)).WillOnce([&](auto&, int) {
    ASSERT_EQ(1u, connection_.transportStats.size());
    const RtcStats& s = connection_.transportStats[0];
    EXPECT_EQ(2u, s.userCount);  // the local user no longer counts
    EXPECT_EQ(500u, s.txBytes);
    EXPECT_EQ(0, s.txKBitRate);
    EXPECT_EQ(0.0, s.cpuTotalUsage);
  });
  EXPECT_CALL(b_, onDisconnected(_, 5));
  proxy_->onConnectionStateChanged(kConnectionStateDisconnected, 5);

  // Any other reason stores an all-zero record.
  EXPECT_CALL(a_, onDisconnected(_, 2));
  EXPECT_CALL(b_, onDisconnected(_, 2));
  proxy_->onConnectionStateChanged(kConnectionStateDisconnected, 2);
  EXPECT_EQ(0u, connection_.transportStats[1].txBytes);
  EXPECT_EQ(0u, connection_.transportStats[1].userCount);

  // Leaving without a statistics collector stores zeros, not a wrapped count.
  call_.hasStats = false;
  EXPECT_CALL(a_, onDisconnected(_, 5));
  EXPECT_CALL(b_, onDisconnected(_, 5));
  proxy_->onConnectionStateChanged(kConnectionStateDisconnected, 5);
  EXPECT_EQ(0u, connection_.transportStats[2].userCount);
}

TEST_F(LegacyEventProxyTest, TokenNotificationsAndTheMaskedLog) {
  ApiLines lines;
  EXPECT_CALL(a_, onTokenPrivilegeDidExpire());
  EXPECT_CALL(b_, onTokenPrivilegeDidExpire());
  proxy_->onRequestToken();

  EXPECT_CALL(a_, onTokenPrivilegeWillExpire(StrEq("secret-token")));
  EXPECT_CALL(b_, onTokenPrivilegeWillExpire(StrEq("secret-token")));
  proxy_->onTokenPrivilegeWillExpire("secret-token");
  EXPECT_TRUE(
      lines.contains("LegacyEventProxy::onTokenPrivilegeWillExpire->onTokenPrivilegeWillExpire"));
  EXPECT_TRUE(lines.contains("s****n"));
  EXPECT_FALSE(lines.contains("secret-token"));

  EXPECT_CALL(a_, onTokenPrivilegeWillExpire(StrEq("")));
  EXPECT_CALL(b_, onTokenPrivilegeWillExpire(StrEq("")));
  proxy_->onTokenPrivilegeWillExpire(nullptr);
}

TEST_F(LegacyEventProxyTest, UserEventsNeedTheCallContextForTheUserId) {
  ApiLines lines;
  EXPECT_CALL(a_, onUserJoined(StrEq("carol")));
  EXPECT_CALL(b_, onUserJoined(StrEq("carol")));
  proxy_->onUserJoined(1001, 20);
  EXPECT_CALL(a_, onUserLeft(StrEq("carol"), 1));
  EXPECT_CALL(b_, onUserLeft(StrEq("carol"), 1));
  proxy_->onUserOffline(1001, 1);
  EXPECT_CALL(a_, onQosUpdated(StrEq("77"), 5, 6));
  EXPECT_CALL(b_, onQosUpdated(StrEq("77"), 5, 6));
  proxy_->onQosUpdated(77, 5, 6);
  EXPECT_CALL(a_, onDataStreamReport(StrEq("carol"), 3, 4, 5, 6));
  EXPECT_CALL(b_, onDataStreamReport(StrEq("carol"), 3, 4, 5, 6));
  proxy_->onDataStreamReport(1001, 3, 4, 5, 6);

  // Without a call context the traced ones are logged, nobody is told.
  hasCall_ = false;
  proxy_->onUserJoined(1002, 30);
  proxy_->onUserOffline(1002, 0);
  proxy_->onQosUpdated(1002, 1, 1);
  proxy_->onEngineEvent14062(1002, "x", 1, 2, 3);
  proxy_->onJoinChannelSuccess("room", 42, 1);
  EXPECT_TRUE(lines.contains("uid:\"1002\", elapsed:30"));
}

TEST_F(LegacyEventProxyTest, VolumeAndStreamMessagesGoToTheConnectionOnly) {
  const AudioVolumeInfo speakers[1] = {{1, 2, 3, 4}};
  proxy_->onAudioVolumeIndication(speakers, 1, 99);
  proxy_->onDataStreamMessage(5, 6, "hey", 3, 0);
  proxy_->onProxyConnected("room", 1, 3, "ip", 1);
  proxy_->onAudioQualityIndication(1, 2, 3, 4);
  EXPECT_EQ(connection_.volumeCalls, std::vector<std::string>{"1/99"});
  EXPECT_EQ(connection_.streamMessages, std::vector<std::string>{"5:6:hey"});

  LegacyEventProxy orphan(nullptr);  // a missing connection drops the message
  orphan.onDataStreamMessage(5, 6, "hey", 3, 0);
}

TEST_F(LegacyEventProxyTest, OtherNotificationsPassTheirValuesOn) {
  EXPECT_CALL(a_, onError(110, StrEq(""))).Times(1);
  EXPECT_CALL(b_, onError(110, StrEq(""))).Times(1);
  EXPECT_CALL(a_, onChangeRoleSuccess(1, 2, Field(&ClientRoleOptions::audienceLatencyLevel, 2)));
  EXPECT_CALL(b_, onChangeRoleSuccess(1, 2, _));
  EXPECT_CALL(a_, onLastmileQuality(4));
  EXPECT_CALL(b_, onLastmileQuality(4));
  EXPECT_CALL(a_, onLocalUserRegistered(9, StrEq("")));
  EXPECT_CALL(b_, onLocalUserRegistered(9, StrEq("")));
  EXPECT_CALL(a_, onEngineEvent14055(StrEq("t"), true, 3));
  EXPECT_CALL(b_, onEngineEvent14055(StrEq("t"), true, 3));
  // The call statistics are stored in the connection too.
  EXPECT_CALL(a_, onCallStatistics(Field(&RtcStats::txBytes, 12u)));
  EXPECT_CALL(b_, onCallStatistics(_));
  proxy_->onError(110, nullptr);
  proxy_->onClientRoleChanged(1, 2, ClientRoleOptions{2});
  proxy_->onLastmileQuality(4);
  proxy_->onLocalUserRegistered(9, nullptr);
  proxy_->onEngineEvent14055("t", true, 3);
  RtcStats stats;
  stats.txBytes = 12;
  proxy_->onCallStatistics(stats);
  ASSERT_EQ(1u, connection_.transportStats.size());
  EXPECT_EQ(12u, connection_.transportStats[0].txBytes);
}

TEST_F(LegacyEventProxyTest, ObserversAreReleasedOnceWhenRemovedOrWithTheProxy) {
  LegacyMockObserver c, d;
  proxy_->observers()->add(&c, releaseObserver);
  proxy_->observers()->add(&d, releaseObserver);
  EXPECT_EQ(3, proxy_->observers()->remove(&c));
  EXPECT_EQ(gReleased, std::vector<IRtcConnectionObserver*>{&c});
  proxy_.reset();
  EXPECT_EQ(gReleased, (std::vector<IRtcConnectionObserver*>{&c, &d}));
}

// An observer that ends the connection (and so the proxy) from inside its
// callback: the other observer is still told, the proxy stops, and the
// release functions run once the notification is over.
TEST_F(LegacyEventProxyTest, ProxySurvivesBeingReleasedFromAnObserverCallback) {
  proxy_->observers()->remove(nullptr);
  ::testing::NiceMock<LegacyMockObserver> killer, other;
  int lost = 0;
  ON_CALL(killer, onConnectionLost(_)).WillByDefault([&](auto&) {
    ++lost;
    proxy_.reset();
    EXPECT_TRUE(gReleased.empty());  // the set outlives the proxy until the end
  });
  ON_CALL(other, onConnectionLost(_)).WillByDefault([&](auto&) { ++lost; });
  EXPECT_CALL(killer, onReconnecting(_, _)).Times(0);
  EXPECT_CALL(other, onReconnecting(_, _)).Times(0);
  proxy_->observers()->add(&killer, releaseObserver);
  proxy_->observers()->add(&other, releaseObserver);

  proxy_->onConnectionStateChanged(kConnectionStateReconnecting, 16);
  EXPECT_EQ(nullptr, proxy_);
  EXPECT_EQ(2, lost);
  EXPECT_EQ(2u, gReleased.size());
}

}  // namespace
}  // namespace zorva::rtc
