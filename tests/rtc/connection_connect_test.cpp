/*
 * Drives a service connection's connect, disconnect, token renewal and custom reports against
 * recording doubles, on a virtual clock. The fixture builds the connection on the main queue;
 * tests call it from their own thread or through onMain, then run the queue until idle so that
 * posted work has finished before they look. What reached the call is read from the shared log and
 * from env_.lastCall, and results come back as return codes or through an ares. Time moves only
 * when a test advances the clock, so join times and report timer ticks are exact. The argument
 * table and the default record need no fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ap/service_configuration.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "connection_doubles.h"
#include "connection_engine_doubles.h"
#include "rtc/connection/connection_companions.h"
#include "rtc/connection/connection_process_services.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "service/engine_environment.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

using testing::ConnectionCallLog;
using testing::RecordingCallContext;

// Two App IDs, each its own token.
const std::string kAppA(32, 'a');
const std::string kAppB(32, 'b');

class RtcConnectionConnect : public ::testing::Test {
 protected:
  static constexpr int kId = 6300;

  // The clock goes first because the connection reads its tick: 5000 is the join start time that
  // later tests expect. The environment is set before the connection is made and initialised, so
  // that the initialised connection gets its call from the doubles.
  void SetUp() override {
    xpal_vclock_enable(5000, 1700000000000);
    service_ = service::ZorvaService::acquire();
    ASSERT_NE(service_, nullptr);
    setEngineEnvironment(&env_);
    onMain([this] {
      conn_ = std::make_unique<testing::ServicesConnection>(kId, 1);
      service_->registerConnection(kId, conn_.get());
      conn_->initializeEx(serviceConfig_, RtcConnectionConfigurationEx{});
    });
  }
  // Takes things down in reverse: the connection dies on the main queue while the environment and
  // service it uses still exist, and the virtual clock goes last because onMain needs it to drain
  // the queue. The string uid switch belongs to the service, so it is put back before the release.
  void TearDown() override {
    onMain([this] { conn_.reset(); });
    setEngineEnvironment(nullptr);
    service_->setUseStringUid(false);
    service::ZorvaService::releaseService();
    xpal_vclock_disable();
  }
  // The task captures fn by reference. That holds because the queue is run until idle before
  // onMain returns, which also finishes whatever fn itself posted.
  template <typename Fn>
  void onMain(Fn fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  // connect from the caller's side; the result the reference carried.
  int connectAndWait(const char* token, const char* channel, const char* user) {
    base::XpalAres ares;
    // The return value says only that the request was accepted; the outcome of the join arrives
    // through the ares once the queue has run.
    EXPECT_EQ(0, conn_->connect(token, channel, user, ares.id()));
    xpal_vclock_run_until_idle();
    // A value that none of the tests expects, so a result that was not delivered shows up as a
    // failed comparison instead of passing as 0.
    int64_t result = -999;
    xpal_ares_wait(ares.id(), 0, &result);
    return static_cast<int>(result);
  }
  int renewAndWait(const char* token) {
    base::XpalAres ares;
    const int posted = conn_->renewToken(token, ares.id());
    // A refusal on the caller's side is the answer itself; the ares is read only when the renewal
    // was accepted.
    if (posted != 0) return posted;
    xpal_vclock_run_until_idle();
    int64_t result = -999;
    xpal_ares_wait(ares.id(), 0, &result);
    return static_cast<int>(result);
  }

  ConnectionCallLog log_;
  testing::ServicesEnvironment env_{log_};
  service::ZorvaService* service_ = nullptr;
  ap::ZorvaServiceConfiguration serviceConfig_;
  std::unique_ptr<testing::ServicesConnection> conn_;
};

// Each row breaks at most one argument, so its code names the check that fired: -2 for the token,
// -102 for the channel and -121 for the user. The limits are tested on both sides: 64 and 65
// characters for a channel, 4294967295 (2^32 - 1) and 4294967296 for a uid, 255 and 256 characters
// for an account in string mode.
TEST(RtcConnectionConnectChecks, ArgumentTable) {
  const std::string allowed64 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ~";
  // Guards the table: 26 + 26 + 10 characters plus the space and the tilde make 64. The 65
  // character row adds one more allowed letter, so only its length can be at fault.
  ASSERT_EQ(allowed64.size(), 64u);
  const struct {
    const char* name;
    std::string token;
    std::string channel;
    std::string user;
    bool stringMode;
    std::string appId;
    int expected;
  } cases[] = {
      {"no token no app id", "", "ch", "1", false, "", -2},
      {"app id in place of token", "", "ch", "1", false, kAppA, 0},
      {"65 characters", kAppA, allowed64 + "a", "1", false, "", -102},
      {"64 characters", kAppA, allowed64, "1", false, "", 0},
      {"null", kAppA, "null", "1", false, "", -102},
      {"star", kAppA, "a*b", "1", false, "", -102},
      {"empty channel", kAppA, "", "1", false, "", -102},
      {"not utf-8", kAppA, "\xff\xfe", "1", false, "", -102},
      {"leading zero", kAppA, "ch", "007", false, "", -121},
      {"plus", kAppA, "ch", "+1", false, "", -121},
      {"minus", kAppA, "ch", "-1", false, "", -121},
      {"above 32 bits", kAppA, "ch", "4294967296", false, "", -121},
      {"largest uid", kAppA, "ch", "4294967295", false, "", 0},
      {"empty user", kAppA, "ch", "", false, "", 0},
      {"account of 255", kAppA, "ch", std::string(255, 'u'), true, "", 0},
      {"account of 256", kAppA, "ch", std::string(256, 'u'), true, "", -121},
      {"unrecognised token still checked", "short", "ch", "1", false, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkConnectionArgs(c.token, c.channel, c.user, c.stringMode, c.appId), c.expected)
        << c.name;
  }
  EXPECT_EQ(checkConnectionArgs(kAppA, std::string(65536, 'a'), "1", false, ""), -102);
}

TEST_F(RtcConnectionConnect, JoinReachesTheCallInOrder) {
  EXPECT_EQ(connectAndWait(kAppA.c_str(), "room", "42"), 0);
  ASSERT_NE(env_.lastCall, nullptr);
  ASSERT_EQ(env_.lastCall->joins.size(), 1u);
  const JoinChannelRequest& j = env_.lastCall->joins[0];
  EXPECT_EQ(j.key, kAppA);
  EXPECT_EQ(j.channelName, "room");
  EXPECT_EQ(j.info, "");
  EXPECT_EQ(j.userAccount, "42");
  // The numeric user "42" travels as account text; the uid field stays 0 even outside string uid
  // mode.
  EXPECT_EQ(j.uid, 0u);
  EXPECT_FALSE(j.stringUidMode);
  EXPECT_EQ(j.joinStartTime, 5000u);
  EXPECT_EQ(env_.lastCall->lastTable, conn_->listenerTableForTest());
  uint32_t registered = 0;
  EXPECT_TRUE(eventReportRegistry().connectionOf(conn_->getCallContext(), registered));
  EXPECT_EQ(registered, static_cast<uint32_t>(kId));
  EXPECT_EQ(conn_->getState(), kConnectionStateConnecting);
  // A second connect while not disconnected.
  EXPECT_EQ(connectAndWait(kAppA.c_str(), "room", "42"), -17);
}

TEST_F(RtcConnectionConnect, GivenStartTimeIsUsedWhenPositive) {
  // Zero and -5 both fall back to the clock's 5000, and only 7777 is taken as given. The clock is
  // not advanced between passes, so the fallback is the same each time.
  for (int64_t given : {int64_t{0}, int64_t{-5}, int64_t{7777}}) {
    SCOPED_TRACE(given);
    TConnectSettings settings;
    settings.token = kAppA.c_str();
    settings.channelId = "room";
    settings.userId = "1";
    settings.joinStartTime = given;
    onMain([&] { EXPECT_EQ(conn_->connectInternal(settings), 0); });
    ASSERT_FALSE(env_.lastCall->joins.empty());
    EXPECT_EQ(env_.lastCall->joins.back().joinStartTime, given > 0 ? 7777u : 5000u);
    // Brings the connection back to disconnected, since a connect in any other state is refused.
    // The call and its list of joins stay, which is why the check above reads the newest entry.
    onMain([&] { conn_->disconnectInternal(); });
  }
}

TEST_F(RtcConnectionConnect, EmptyTokenWithoutAppIdKeepsStateDisconnected) {
  EXPECT_EQ(connectAndWait("", "room", "1"), -2);
  // With everything null the answer is still the token's -2 and not the channel's -102, so the
  // token is checked first.
  EXPECT_EQ(connectAndWait(nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(conn_->getState(), kConnectionStateDisconnected);
  EXPECT_TRUE(env_.lastCall->joins.empty());
}

TEST_F(RtcConnectionConnect, TreatStringUidAsIntComesFirst) {
  ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.api_treat_string_uid_as_int_uid":true})", 50));
  // Token, channel and user are all bad here, yet the answer is -134: the switch is looked at
  // before the -2 and -102 checks.
  EXPECT_EQ(connectAndWait("", "bad*channel", "abc"), -134);
  // The parameter is global and outlives this fixture; left on, it would change the result of
  // connects in later tests.
  ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.api_treat_string_uid_as_int_uid":false})", 50));
}

// Leaving while connecting puts the state to disconnected at once. Leaving while connected sends
// leaveChannel but keeps the state, because the double only records the call and raises no event.
// Both ways reach the call, hence the count of 2.
TEST_F(RtcConnectionConnect, DisconnectStates) {
  EXPECT_EQ(connectAndWait(kAppA.c_str(), "room", "1"), 0);
  EXPECT_EQ(conn_->disconnect(0), 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(conn_->getState(), kConnectionStateDisconnected);
  EXPECT_EQ(connectAndWait(kAppA.c_str(), "room", "1"), 0);
  onMain([&] { conn_->setConnectionState(kConnectionStateConnected); });
  EXPECT_TRUE(conn_->isConnected());
  EXPECT_EQ(conn_->disconnect(0), 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(conn_->getState(), kConnectionStateConnected);
  EXPECT_EQ(std::count(log_.calls.begin(), log_.calls.end(), "leaveChannel()"), 2);
}

TEST_F(RtcConnectionConnect, RenewTokenChecks) {
  EXPECT_EQ(renewAndWait(nullptr), -2);
  EXPECT_EQ(renewAndWait(kAppA.c_str()), -113);
  EXPECT_EQ(connectAndWait(kAppA.c_str(), "room", "1"), 0);
  // kAppB names a different App ID from the one the call was joined with, which gives -110;
  // renewing with the joined one passes.
  EXPECT_EQ(renewAndWait(kAppB.c_str()), -110);
  EXPECT_EQ(renewAndWait(kAppA.c_str()), 0);
  EXPECT_EQ(log_.calls.back(), "renewToken('" + kAppA + "')");
  onMain([&] { conn_->disconnectInternal(); });
  EXPECT_EQ(renewAndWait(kAppA.c_str()), -113);
  // While disconnected, a token of 10240 characters gets the same -113 as a short one, so the
  // state decides the answer here.
  EXPECT_EQ(renewAndWait(std::string(10240, 'a').c_str()), -113);
}

TEST_F(RtcConnectionConnect, ConnectionDeletedBetweenTheTasksDoesNotJoin) {
  // Both steps run inside one main queue task, so the work that connect posted can start only
  // after the connection is gone. That work must notice this and drop the join.
  base::callOnQueue(xpal_mpq_main(), 0, "between", [this](uint64_t, void*) {
    EXPECT_EQ(0, conn_->connect(kAppA.c_str(), "room", "1", 0));
    conn_.reset();
  });
  xpal_vclock_run_until_idle();
  for (const std::string& entry : log_.calls) EXPECT_FALSE(entry.starts_with("joinChannel")) << entry;
}

// Around the join command: the probe stops first, the report service hears
// of the join, and the local user forgets the previous call's peers.
TEST_F(RtcConnectionConnect, JoinStopsTheProbeTellsTheReportServiceAndPreparesTheUser) {
  // The count is kept for the whole process, so the test compares against its value before the
  // join.
  const int reportedBefore = reportedJoinStarts();
  onMain([&] { conn_->localUserForTest()->peerManager().addPeer(9); });
  log_.calls.clear();
  EXPECT_EQ(connectAndWait(kAppA.c_str(), "room", "1"), 0);
  const auto at = [this](const std::string& entry) {
    // Gives the index of the first equal entry, or the log's size when there is none; the assert
    // below rules that out for the probe.
    return std::find(log_.calls.begin(), log_.calls.end(), entry) - log_.calls.begin();
  };
  ASSERT_LT(at("stopLastmileProbe()"), static_cast<long>(log_.calls.size()));
  EXPECT_LT(at("stopLastmileProbe()"), at("joinChannel('room','1')"));
  EXPECT_EQ(reportedJoinStarts(), reportedBefore + 1);
  EXPECT_EQ(conn_->localUserForTest()->peerManager().peers().size(), 0u);
  EXPECT_EQ(conn_->joinStartTickForTest(), 5000u);
}

TEST_F(RtcConnectionConnect, CachedCustomReportsAreFlushedAfterTheJoin) {
  onMain([&] {
    // One report more than the cache holds: "0" to "100" go in, the oldest is dropped to make
    // room, and each send still answers 0.
    for (int i = 0; i < 101; ++i) {
      CustomReportRecord m;
      m.id = std::to_string(i);
      EXPECT_EQ(conn_->sendCustomReportMessageInternal(m), 0);
    }
  });
  EXPECT_EQ(conn_->customReportCacheSizeForTest(), 100u);
  EXPECT_FALSE(conn_->customReportTimerRunningForTest());
  const auto sent = [this] {
    return std::count_if(log_.calls.begin(), log_.calls.end(),
                         [](const std::string& e) { return e.starts_with("emitCustomReport"); });
  };
  EXPECT_EQ(sent(), 0);
  EXPECT_EQ(connectAndWait(kAppA.c_str(), "room", "1"), 0);
  // The timer runs from the join: every 200 ms the 20 oldest, the first of
  // them "1" (the oldest was dropped).
  EXPECT_TRUE(conn_->customReportTimerRunningForTest());
  // Stops 1 ms short of the 200 ms period to show that nothing leaves early; the next single
  // millisecond sends "1" to "20".
  xpal_vclock_advance(199);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(sent(), 0);
  xpal_vclock_advance(1);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(sent(), 20);
  EXPECT_NE(std::find(log_.calls.begin(), log_.calls.end(), "emitCustomReport(1)"),
            log_.calls.end());
  EXPECT_EQ(std::find(log_.calls.begin(), log_.calls.end(), "emitCustomReport(0)"),
            log_.calls.end());
  xpal_vclock_advance(200);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(sent(), 40);
  // A disconnect sends the rest at once and the timer goes.
  onMain([&] { conn_->disconnectInternal(); });
  // 40 went out in two ticks and the remaining 60 leave with the disconnect, which makes 100; the
  // dropped "0" is not among them.
  EXPECT_EQ(sent(), 100);
  EXPECT_FALSE(conn_->customReportTimerRunningForTest());
  // In a call a report goes straight to the call.
  env_.lastCall->inCallState = true;
  onMain([&] {
    CustomReportRecord m;
    m.id = "live";
    conn_->sendCustomReportMessageInternal(m);
  });
  EXPECT_EQ(log_.calls.back(), "emitCustomReport(live)");
  EXPECT_EQ(conn_->customReportCacheSizeForTest(), 0u);
}

TEST_F(RtcConnectionConnect, NoTimerWithAnEmptyCache) {
  EXPECT_EQ(connectAndWait(kAppA.c_str(), "room", "1"), 0);
  EXPECT_FALSE(conn_->customReportTimerRunningForTest());
}

TEST_F(RtcConnectionConnect, ConnectionInformation) {
  ConnectionInfo before = conn_->getConnectionInfo();
  EXPECT_EQ(before.id, kId);
  EXPECT_EQ(before.state, kConnectionStateDisconnected);
  ASSERT_TRUE(before.channelId);
  EXPECT_STREQ(before.channelId->c_str(), "");
  EXPECT_EQ(before.proxyType, 0);

  env_.lastCall->localUid = 321;
  ASSERT_TRUE(
      commons::setParamString("rtc.joined.vos", conn_->vfsIdForTest()->id, "192.0.2.1:4000"));
  EXPECT_EQ(connectAndWait(kAppA.c_str(), "room", "42"), 0);
  // Set after the connect and still seen below as proxy type 3, because the record is filled from
  // the call when it is asked for.
  env_.lastCall->localApProxy = true;
  ConnectionInfo info = conn_->getConnectionInfo();
  EXPECT_EQ(info.id, kId);
  EXPECT_EQ(info.state, kConnectionStateConnecting);
  EXPECT_STREQ(info.channelId->c_str(), "room");
  EXPECT_STREQ(info.localUserId->c_str(), "42");
  EXPECT_EQ(info.localUid, 321);
  EXPECT_EQ(info.proxyType, 3);
  EXPECT_STREQ(info.joinedVos->c_str(), "192.0.2.1:4000");
  // The record owns its texts.
  ConnectionInfo moved = std::move(info);
  EXPECT_STREQ(moved.channelId->c_str(), "room");
  // The move hands the text over and leaves the source's pointer empty, so the two records do not
  // share it.
  EXPECT_FALSE(info.channelId);
}

// An unfilled record has no channel text at all, unlike the record of a connection that has not
// joined, whose text is present but empty.
TEST(RtcConnectionConnectInfo, DefaultRecord) {
  ConnectionInfo info;
  EXPECT_EQ(info.id, -1);
  EXPECT_EQ(info.state, 1);
  EXPECT_FALSE(info.channelId);
  EXPECT_FALSE(info.joinedVos);
}

}  // namespace
}  // namespace zorva::rtc
