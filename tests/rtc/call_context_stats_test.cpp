#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "call_harness.h"
#include "commons/config/param_config.h"
#include "rtc/stats/call_statistics.h"
#include "stats_doubles.h"

namespace zorva::testing {
namespace {

// A call manager whose statistics are real.
class StatsOwningCallManager : public rtc::ICallManager {
 public:
  StatsOwningCallManager(rtc::CallStatsHost& host, rtc::StatsEnvironment& env)
      : stats(std::make_unique<rtc::CallStatistics>(host, env)) {}
  int joinChannel(const rtc::protocol::CmdJoinChannel&) override { return 0; }
  int leaveChannel() override { return 0; }
  void failConnection(int) override {}
  int connectionState() const override { return 3; }
  rtc::ICallStats* getCallStats() override { return stats.get(); }
  std::unique_ptr<rtc::CallStatistics> stats;
};

TEST(CallContext, StatisticsRequestIsFilledByTheCallsStatistics) {
  CallHarness h;  // the virtual clock and a connection store
  FakeStatsEnvironment env;
  StatsCallDouble host;
  host.serverConnected = true;
  host.serverRtt = 100;
  rtc::CallStatistics* made = nullptr;

  rtc::CallContextServices s;
  s.connectionId = 7;
  s.parameterStore = h.store().handle();
  s.events = &h.events;
  s.preAllocator = &h.preAllocator;
  s.userAccounts = &h.accounts;
  s.createCallManager = [&](rtc::CallContext&) {
    auto m = std::make_unique<StatsOwningCallManager>(host, env);
    made = m->stats.get();
    return m;
  };
  s.createPacketEncryption = [&](rtc::CallContext&) {
    return std::make_unique<PacketEncryptionDouble>(h.encryptionLog);
  };
  s.createTimer = [&](std::function<void()> cb, uint32_t ms) {
    return h.timers.make(std::move(cb), ms);
  };
  s.appId = [] { return std::string("appid0123456789"); };
  s.serviceCallId = [] { return std::string("service-sid"); };
  s.newUuid = [] { return std::string("uuid-1"); };
  rtc::CallContext context(std::move(s));

  rtc::RtcStats stats;
  EXPECT_EQ(-1, context.fillCallStatistics(stats));  // no call, no statistics
  auto cmd = CallHarness::command();
  ASSERT_EQ(0, context.joinChannel(cmd));
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(made, context.getCallStats());
  made->recordError(5);
  context.getCallStats()->countError(6);
  EXPECT_EQ(2u, made->errors().size());
  stats.connectionId = 7;
  EXPECT_EQ(1, context.fillCallStatistics(stats));  // the local user only
  EXPECT_EQ(50, stats.lastmileDelay);
  EXPECT_EQ(7u, stats.connectionId);
  context.leaveChannel();
}

TEST(CallParameter, WriteParamUintStoresANumber) {
  CallHarness h;
  const int64_t store = h.store().handle();
  EXPECT_TRUE(commons::writeParamUint("rtc.client_role", store, 1));
  EXPECT_EQ(1, commons::readParamInt("rtc.client_role", store));
  EXPECT_TRUE(commons::writeParamUint("rtc.test.large", store, 4000000000u));
  EXPECT_EQ(4000000000, commons::readParamInt64("rtc.test.large", store));
  EXPECT_FALSE(commons::writeParamUint("", store, 1));
}

}  // namespace
}  // namespace zorva::testing
