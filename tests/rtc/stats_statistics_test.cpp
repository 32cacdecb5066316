#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/service_log_capture.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/stats/call_statistics.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "service/engine_event_handler.h"
#include "service/rtc_context.h"
#include "stats_doubles.h"

namespace zorva::testing {
namespace {

class CallStatistics : public StatsClockFixture {
 protected:
  void SetUp() override {
    StatsClockFixture::SetUp();
    call.manager = &manager;
    call.stats.statisticsTick.connect(nullptr,
                                      [this](bool first, int32_t e) { ticks.emplace_back(first, e); });
    call.stats.reportTick.connect(nullptr, [this](int32_t r) { reports.push_back(r); });
    call.stats.systemUsage.connect(nullptr, [this](rtc::SystemUsage u) { usages.push_back(u); });
  }
  void TearDown() override {
    stats.reset();
    StatsClockFixture::TearDown();
  }
  void make() { stats = std::make_unique<rtc::CallStatistics>(call, env); }
  // Makes the statistics, runs the first firing and one report step; the
  // report tick is then now.
  void makeReported() {
    make();
    stats->update(false);
    advance(6001);
    stats->update(false);
    reports.clear();
  }

  FakeStatsEnvironment env;
  StatsCallDouble call;
  StatsCallManagerDouble manager;
  std::unique_ptr<rtc::CallStatistics> stats;
  std::vector<std::pair<bool, int32_t>> ticks;
  std::vector<int32_t> reports;
  std::vector<rtc::SystemUsage> usages;
};

TEST_F(CallStatistics, FirstFiringOnlySetsTheTicks) {
  env.io.txBytes = 100;
  make();
  ASSERT_EQ(1u, env.liveTimers().size());
  EXPECT_EQ(2000u, env.liveTimers()[0]->intervalMs);
  env.io.txBytes = 100000;
  env.liveTimers()[0]->callback();  // the timer's first firing
  EXPECT_EQ((std::vector<std::pair<bool, int32_t>>{{true, 2000}}), ticks);
  EXPECT_TRUE(reports.empty());
  ASSERT_EQ(1u, call.delivered.size());
  EXPECT_EQ(0, call.delivered[0].txKBitRate);  // no rates on the first firing
  EXPECT_EQ(99900u, call.delivered[0].txBytes);
  EXPECT_EQ(0, stats->sampler().sample().timerDeviationMs);
  advance(2100);
  stats->update(false);
  EXPECT_EQ((std::pair<bool, int32_t>{false, 2100}), ticks.back());
  EXPECT_EQ(100, stats->sampler().sample().timerDeviationMs);
  EXPECT_EQ(2u, call.delivered.size());
}

TEST_F(CallStatistics, ReportGate) {
  struct Case {
    const char* name;
    uint64_t after;
    bool final;
    bool early;
    bool runs;
  } cases[] = {
      {"leave at 2 s", 2000, true, false, false},
      {"leave at 2999 ms", 2999, true, false, false},
      {"leave at 3 s", 3000, true, false, true},
      {"timer at 6 s", 6000, false, false, false},
      {"timer at 6001 ms", 6001, false, false, true},
      {"timer at 7 s", 7000, false, false, true},
      {"timer at 2 s, early window", 2000, false, true, true},
      {"leave at 2 s, early window", 2000, true, true, false},
  };
  for (const Case& c : cases) {
    manager.earlyWindow = false;
    makeReported();
    manager.earlyWindow = c.early;
    advance(c.after);
    stats->update(c.final);
    EXPECT_EQ(c.runs ? 1u : 0u, reports.size()) << c.name;
    if (c.runs && !reports.empty()) {
      EXPECT_EQ(static_cast<int32_t>(c.after), reports[0]);
    }
  }
  // Without a call manager the early window counts as closed.
  call.manager = nullptr;
  makeReported();
  advance(2000);
  stats->update(false);
  EXPECT_TRUE(reports.empty());
}

TEST_F(CallStatistics, FirstReportCheckRunsNoReportWork) {
  manager.earlyWindow = true;
  make();
  stats->update(false);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(usages.empty());
  advance(2000);
  stats->update(false);
  EXPECT_EQ(std::vector<int32_t>{2000}, reports);
  ASSERT_EQ(1u, usages.size());
}

TEST_F(CallStatistics, PeriodicLineAtMostOncePer30001Ms) {
  ServiceLogCapture log;
  env.appCpu = 1205;
  env.totalCpu = 5007;
  env.battery = 70;
  make();
  const std::string line = "**CALL STATS: duration";
  stats->update(false);
  EXPECT_EQ(0, log.count(line));
  for (int i = 1; i <= 15; ++i) {
    advance(2000);
    stats->update(false);
  }
  EXPECT_EQ(0, log.count(line));  // 30000 ms after the first check
  advance(1);
  stats->update(false);
  EXPECT_EQ(1, log.count(line));
  EXPECT_EQ(1, log.count("cpu app/total 12.05/50.07 battery 70"));
  EXPECT_EQ(0u, stats->sampler().sample().peakApplicationCpu);  // cleared after the line
  advance(30000);
  stats->update(false);
  EXPECT_EQ(1, log.count(line));
  advance(1);
  stats->update(false);
  EXPECT_EQ(2, log.count(line));
  stats.reset();
  EXPECT_EQ(1, log.count("**CALL STATS: duration 1m0s, tx 0 bytes, rx 0 bytes, total 0 bytes"));
}

TEST_F(CallStatistics, DurationAndSizeTexts) {
  const std::pair<uint32_t, const char*> durations[] = {
      {0, "0s"}, {59, "59s"}, {61, "1m1s"}, {3599, "59m59s"}, {3600, "1h0m0s"}, {3661, "1h1m1s"}};
  for (auto [s, text] : durations) EXPECT_EQ(text, rtc::callStatsDurationText(s)) << s;
  const std::pair<uint32_t, const char*> sizes[] = {
      {0, "0"},           {1023, "1023"},         {1024, "1.0K"},       {1536, "1.512K"},
      {1048575, "1023.1023K"}, {1048576, "1.0M"}, {5000000, "4.786M"}, {UINT32_MAX, "4095.1023M"}};
  for (auto [a, text] : sizes) EXPECT_EQ(text, rtc::callStatsSizeText(a)) << a;
}

TEST_F(CallStatistics, RatesAndElapsedTimes) {
  EXPECT_EQ(8, rtc::statsRate(1000, 8.0, 1000));
  EXPECT_EQ(266, rtc::statsRate(100, 8.0, 3));
  EXPECT_EQ(1000, rtc::statsRate(2, 1000.0, 2));
  EXPECT_EQ(800000 & 0xFFFF, rtc::statsRate(100000, 8.0, 1));  // wraps in 16 bits
  // Growth whose figure leaves the int32 range is clamped before the cut.
  EXPECT_EQ(0xFFFF, rtc::statsRate(UINT32_MAX, 8.0, 1));
  EXPECT_EQ(8, rtc::statsRate(1, 8.0, 0));  // no division by zero

  const struct {
    int64_t now;
    int64_t earlier;
    int32_t elapsed;
  } elapsed[] = {{5, 5, 1},
                 {6, 5, 1},
                 {4, 5, 2147483647},
                 {2147483647 + int64_t{5}, 5, 2147483647},
                 {2147483646 + int64_t{5}, 5, 2147483646},
                 {0x100000005, 0xFFFFFFFF, 6},
                 {1000, 0, 1000}};
  for (const auto& c : elapsed) EXPECT_EQ(c.elapsed, rtc::statsElapsedMs(c.now, c.earlier));

  make();
  stats->update(false);
  advance(1000);
  env.io.txBytes += 1000;
  stats->traffic().audioTxBytes += 500;
  stats->update(false);
  EXPECT_EQ(8, call.delivered.back().txKBitRate);
  EXPECT_EQ(4, call.delivered.back().txAudioKBitRate);
  advance(3);
  env.io.rxBytes += 100;
  stats->update(false);
  EXPECT_EQ(266, call.delivered.back().rxKBitRate);
  EXPECT_EQ(0, call.delivered.back().txKBitRate);
  // A wrapped total still gives the right growth.
  env.io.txBytes = UINT32_MAX - 99;
  advance(1000);
  stats->update(false);
  env.io.txBytes += 1100;  // wraps to 1000
  advance(1000);
  stats->update(false);
  EXPECT_EQ(8, call.delivered.back().txKBitRate);
}

TEST_F(CallStatistics, ErrorQueueKeepsTheNewest101) {
  make();
  for (int i = 0; i < 102; ++i) stats->recordError(i);
  ASSERT_EQ(101u, stats->errors().size());
  EXPECT_EQ(1, stats->errors().front());
  EXPECT_EQ(101, stats->errors().back());
  // The engine event path counts through the statistics interface.
  static_cast<rtc::ICallStats&>(*stats).countError(-7);
  EXPECT_EQ(-7, stats->errors().back());
  EXPECT_EQ(101u, stats->errors().size());
}

TEST_F(CallStatistics, ConnectionStatsBeforeAndAfterTheServerConnects) {
  env.io.txBytes = 5000;
  env.io.rxBytes = 7000;
  env.residentBytes = 10 * 1024 * 1024 + 1000;
  env.appCpu = 1250;
  env.totalCpu = 4000;
  make();
  rtc::RtcStats s;
  s.connectionId = 9;
  stats->update(false);
  EXPECT_EQ(0, stats->fillConnectionStats(s));
  EXPECT_EQ(9u, s.connectionId);
  EXPECT_EQ(65535, s.lastmileDelay);
  EXPECT_EQ(0u, s.userCount);
  EXPECT_DOUBLE_EQ(12.5, s.cpuAppUsage);
  EXPECT_DOUBLE_EQ(40.0, s.cpuTotalUsage);
  EXPECT_EQ(10240u, s.memoryAppUsageInKbytes);

  PeerManagerDouble peers;
  peers.peers[1] = PeerRecord{};
  peers.peers[2] = PeerRecord{};
  call.peers = &peers;
  call.serverConnected = true;
  call.serverRtt = 81;
  env.io.txBytes = 8000;
  stats->traffic().audioTxBytes = 11;
  stats->traffic().videoRxBytes = 12;
  stats->counters().set(502, 7);
  stats->counters().set(503, 9);
  stats->counters().set(500, 3);
  stats->counters().set(501, 1);
  advance(2000);
  stats->update(false);
  const rtc::RtcStats& d = call.delivered.back();
  EXPECT_EQ(40, d.lastmileDelay);
  EXPECT_EQ(3u, d.userCount);
  EXPECT_EQ(3000u, d.txBytes);
  EXPECT_EQ(0u, d.rxBytes);
  EXPECT_EQ(11u, d.txAudioBytes);
  EXPECT_EQ(12u, d.rxVideoBytes);
  EXPECT_EQ(9u, d.txPacketLossRate);
  EXPECT_EQ(3u, d.rxPacketLossRate);
  EXPECT_EQ((std::pair<uint16_t, uint16_t>{7, 9}), call.lossFields.back());

  call.setParam(rtc::kMultipathSwitchName, "true");
  stats->counters().set(520, 21);
  stats->counters().set(519, 22);
  stats->counters().set(517, 23);
  stats->counters().set(518, 24);
  advance(2000);
  stats->update(false);
  EXPECT_EQ(21u, call.delivered.back().txPacketLossRate);
  EXPECT_EQ(22u, call.delivered.back().rxPacketLossRate);
  EXPECT_EQ((std::pair<uint16_t, uint16_t>{23, 24}), call.lossFields.back());
}

TEST_F(CallStatistics, ReportStepWritesTrafficCountersAndSystemUsage) {
  env.battery = 42;
  env.appCpu = 300;
  makeReported();
  usages.clear();
  env.io.txBytes += 3 * 1024 * 7;  // 21 KiB over 7 s
  env.io.txPackets += 700;
  env.io.txMarkedBytes += 7000;
  env.reportBytes += 700;
  stats->traffic().audioTxAllBytes += 7000;
  stats->traffic().peerPacketRxBytes += 875;
  advance(7000);
  stats->update(false);
  rtc::CallCounters& k = stats->counters();
  EXPECT_EQ(24, k.get(36));
  EXPECT_EQ(21, k.get(38));
  EXPECT_EQ(100, k.get(40));
  EXPECT_EQ(6, k.get(910));
  EXPECT_EQ(8, k.get(18002));
  EXPECT_EQ(8, k.get(777));
  EXPECT_EQ(1, k.get(47));
  EXPECT_EQ(0, k.get(915));
  EXPECT_FALSE(k.find(779).has_value());
  EXPECT_FALSE(k.find(549).has_value());  // multipath only
  ASSERT_EQ(1u, usages.size());
  EXPECT_EQ(42, usages[0].batteryLevel);
  EXPECT_DOUBLE_EQ(3.0, usages[0].appCpuPercent);
  // The interval rates the application sees are the update's, not the report's.
  EXPECT_EQ(24, call.delivered.back().txKBitRate);
  NetworkTacticsDouble tactics;
  manager.tactics = &tactics;
  advance(2000);
  stats->update(false);
  EXPECT_EQ(1, tactics.updates);
}

TEST_F(CallStatistics, IntervalSignalReplacesTheTimer) {
  ServiceLogCapture log;
  make();
  auto first = env.liveTimers();
  ASSERT_EQ(1u, first.size());
  call.setParam("rtc.stat_interval_ms", "1000");
  call.stats.statisticsIntervalChanged();
  EXPECT_FALSE(first[0]->alive);
  auto live = env.liveTimers();
  ASSERT_EQ(1u, live.size());
  EXPECT_EQ(1000u, live[0]->intervalMs);
  EXPECT_EQ(1000, rtc::statisticsIntervalMs());
  EXPECT_EQ(1, log.count("update STAT_INTERVAL is 1000ms"));
  live[0]->callback();
  EXPECT_EQ((std::vector<std::pair<bool, int32_t>>{{true, 1000}}), ticks);
  stats.reset();
  EXPECT_FALSE(live[0]->alive);
}

TEST_F(CallStatistics, FecBytesOfRedundancyFrames) {
  make();
  std::string ok(14, '\0');
  ok[2] = 5;
  ok[4] = 5;
  std::string lower = ok;
  lower[4] = 4;
  const std::string shortFrame(13, '\0');
  struct Case {
    std::vector<rtc::AudioPacketFrame> frames;
    uint32_t added;
  } cases[] = {
      {{{0x02, ok}}, 14 + 13 + 51},
      {{{0x02, ok}, {0x03, ok}}, 2 * (14 + 13) + 51},
      {{{0x00, ok}}, 0},
      {{{0x02, lower}}, 0},
      {{{0x02, shortFrame}}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    const uint32_t before = stats->traffic().audioTxFecBytes;
    stats->countFecBytes(c.frames);
    EXPECT_EQ(c.added, stats->traffic().audioTxFecBytes - before);
  }
}

// Registered from construction to destruction; each read is the call's
// identity and a copy of its counters as they are at that moment.
TEST_F(CallStatistics, RegistersWithTheCollectorAndReadsItsCallRecord) {
  StatsRegistrationRecorder collector;
  env.collector = &collector;
  call.info.callReference = 0x5000;
  call.info.callId = "call-7";
  call.info.localUid = 42;
  call.info.connectionId = 9;
  call.info.startTickMs = 12345;
  call.info.broadcaster = true;
  call.info.callByte = 1;
  call.info.networkType3 = true;
  make();
  ASSERT_EQ(1u, collector.calls.size());
  stats->counters().set(36, 5);
  stats->counters().setUser(8, 572, -3);
  stats->counters().userMediaFlags[8] = {1, 0};
  report::CallStatsReading r = collector.calls[0]->readCallStats();
  EXPECT_EQ(0x5000u, r.space_id);
  EXPECT_EQ("call-7", r.call_id);
  EXPECT_EQ(42u, r.uid);
  EXPECT_EQ(9u, r.connection_id);
  EXPECT_EQ(12345u, r.join_tick_ms);
  EXPECT_EQ(rtc::CallStatistics::kCallRoleBroadcaster | 0x100u, r.role_flags);
  EXPECT_EQ(1u, r.network_flag);
  EXPECT_EQ(5, r.counters.at(36));
  EXPECT_EQ(-3, r.peer_counters.at(8).at(572));
  EXPECT_EQ((std::pair<uint8_t, uint8_t>{1, 0}), r.peer_media_flags.at(8));
  stats->counters().set(36, 6);
  EXPECT_EQ(6, collector.calls[0]->readCallStats().counters.at(36));
  stats.reset();
  EXPECT_TRUE(collector.calls.empty());
  EXPECT_NE(nullptr,
            dynamic_cast<report::RtcStatsCollector*>(rtc::createRtcStatsCollector().get()));
}

// Every update reaches the application's statistics callback through the
// connection's engine event handler.
class StatsRecordingHandler : public rtc::IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "event_handler"; }
  void onCallStatistics(const rtc::RtcStats& s) override { received.push_back(s); }
  std::vector<rtc::RtcStats> received;
};

TEST_F(CallStatistics, UpdatesReachTheApplicationThroughTheEngineEventHandler) {
  StatsRecordingHandler handler;
  rtc::EventHandlerConfiguration configuration;
  configuration.eventHandler = &handler;
  rtc::RtcContext context(configuration, 77);
  call.onDelivered = [&context](const rtc::RtcStats& s) {
    context.getEngineEventHandler()->forwardCallStatistics(s);
  };
  make();
  stats->update(false);
  advance(1000);
  env.io.rxBytes += 2000;
  stats->update(false);
  ASSERT_EQ(2u, handler.received.size());
  EXPECT_EQ(16, handler.received[1].rxKBitRate);
  EXPECT_EQ(65535, handler.received[1].lastmileDelay);
}

}  // namespace
}  // namespace zorva::testing

namespace zorva::testing {
namespace {

TEST_F(CallStatistics, EnvironmentHelpers) {
  base::NetworkInfo net;
  net.ipv4Address = "192.168.1.5";
  net.ipv4Gateway = "192.168.1.1";
  net.ipv6Address = "2001:db8::5";
  net.ipv6Gateway = "fe80::1";
  EXPECT_EQ("192.168.1.1", rtc::preferredGateway(net));
  net.ipv4Address.clear();  // no usable IPv4: the IPv6 gateway
  EXPECT_EQ("fe80::1", rtc::preferredGateway(net));
  net.reserved2 = 54;
  EXPECT_EQ(54, rtc::networkLinkSpeed(net));
  // The process times come in microseconds although the clock layer counts
  // milliseconds.
  uint64_t user = 1;
  uint64_t system = 1;
  ASSERT_TRUE(rtc::readProcessTimesUs(user, system));
  EXPECT_EQ(0u, user % 1000);
  EXPECT_EQ(0u, system % 1000);
  // Each call's reader measures from its own previous reading.
  auto reader = rtc::createProcCpuReader();
  uint32_t total = 99999;
  uint32_t app = 99999;
  reader->sample(total, app);
  EXPECT_LE(total, 10000u);
  EXPECT_LE(app, 10000u);
}

}  // namespace
}  // namespace zorva::testing
