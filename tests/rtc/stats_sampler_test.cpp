/*
 * Checks the periodic engine sampler: its level rules, the counters one tick hands out, the
 * processor meter, the summary line, and the path finder that pings and traces hosts. `make` sets
 * the call parameters and builds a sampler on fake objects; counter lists arrive through a signal
 * and collect in `lists`, while path requests are recorded in `env.paths`. Tests then drive it
 * with `tick`, call signals or made-up ping and route results, and compare what came out. The last
 * test leaves the fakes aside and runs the real path finder against loopback on the main queue.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "fakes/packet_server.h"
#include "rtc/stats/path_finder.h"
#include "xpal/xpal.h"
#include "rtc/stats/engine_performance_sampler.h"
#include "rtc/stats/vos_trace_route_req.h"
#include "stats_doubles.h"

namespace zorva::testing {
namespace {

using rtc::CounterEntry;
using rtc::CounterList;

struct SamplerOptions {
  bool gatewayRtt = false;
  bool traceRoute = false;
  // The inner quotes are part of the parameter's value.
  std::string joinedVos = "\"10.1.2.3\"";
};

// Names the sampler's type as `rtc::EnginePerformanceSampler` throughout, because the fixture
// bears the same name in this namespace.
class EnginePerformanceSampler : public StatsClockFixture {
 protected:
  void SetUp() override {
    StatsClockFixture::SetUp();
    env.net.networkType = 2;
    env.net.ipv4Address = "192.168.1.20";
    env.net.ipv4Gateway = "192.168.1.1";
    call.bank.counterUpdate.connect(nullptr, [this](const CounterList& l) { lists.push_back(l); });
    call.manager = &manager;
  }
  // The parameters must be set before construction, since the sampler may send its first path
  // request from there. On a second call the new sampler is built before the old one is destroyed,
  // so both exist for a moment. The 10 and the 40 come back in the expected requests as probe
  // count and step limit.
  void make(const SamplerOptions& o = {}) {
    call.setParam("rtc.gateway_rtt", o.gatewayRtt ? "true" : "false");
    call.setParam("rtc.trace_route", o.traceRoute ? "true" : "false");
    call.setParam("rtc.trace_route_pkt_per_rtt", "10");
    call.setParam("rtc.trace_route_step_max", "40");
    call.setParam("rtc.joined.vos", o.joinedVos);
    sampler = std::make_unique<rtc::EnginePerformanceSampler>(call, env);
  }
  // The value of counter `id` in the last list handed out; -999 when absent.
  int32_t counterOf(uint32_t id) const {
    // Needs at least one list, because `back()` on an empty vector is undefined. -999 sets an
    // absent counter apart from one that was written as 0.
    for (const CounterEntry& e : lists.back()) {
      if (e.id == id) return e.value;
    }
    return -999;
  }

  FakeStatsEnvironment env;
  StatsCallDouble call;
  StatsCallManagerDouble manager;
  std::vector<CounterList> lists;
  std::unique_ptr<rtc::EnginePerformanceSampler> sampler;
};

TEST_F(EnginePerformanceSampler, LevelRulesAtTheirEdges) {
  struct Case {
    uint32_t totalCpu;
    // Processor use is in hundredths of a percent, so 5000 is 50.00 % and already belongs to the
    // next level.
    int32_t level;
  } cpu[] = {{4999, 1}, {5000, 2}, {6999, 2}, {7000, 3}, {8499, 3}, {8500, 4}, {9999, 4},
             {10000, 5}};
  for (const Case& c : cpu) EXPECT_EQ(c.level, rtc::cpuLevel(c.totalCpu)) << c.totalCpu;
  const std::pair<int32_t, int32_t> timer[] = {{-5, 1}, {20, 1}, {21, 2}, {30, 2},
                                               {31, 3}, {100, 3}, {101, 4}};
  for (auto [deviation, level] : timer) EXPECT_EQ(level, rtc::throughputLevel(deviation));
  // These figures run the other way from the timer deviation: a lower one is worse, and negative
  // ones stay at level 4.
  const std::pair<int32_t, int32_t> audio[] = {{49, 1}, {48, 2}, {45, 2}, {44, 3},
                                               {40, 3}, {39, 4}, {0, 4},  {-3, 4}};
  for (auto [figure, level] : audio) EXPECT_EQ(level, rtc::audioFigureLevel(figure)) << figure;
  const std::pair<int32_t, const char*> names[] = {{0, "unknown"}, {1, "excellent"}, {2, "good"},
                                                   {3, "poor"},    {4, "bad"},       {5, "very bad"},
                                                   {6, "down"},    {7, "unknown"},   {-1, "unknown"}};
  for (auto [level, name] : names) EXPECT_STREQ(name, rtc::qualityLevelName(level));
}

TEST_F(EnginePerformanceSampler, TickHandsTheCountersInOrder) {
  env.totalCpu = 8500;
  env.appCpu = 1234;
  env.configured = 8;
  env.online = 6;
  env.battery = 80;
  env.reportCache = 3;
  make();
  call.stats.inputPickup.connect(nullptr, [](rtc::PickupSample& p) {
    EXPECT_EQ(0u, p.word(1) + p.word(2) + p.word(3) + p.word(4));  // zeroed first
    // Word 0 comes out as counter 34, word 1 as 32 and word 3 as 33, so the distinct values show a
    // mix-up.
    p.words[0] = 11;
    p.words[1] = 22;
    p.words[3] = 44;
  });
  sampler->sample().timerDeviationMs = 21;
  // Ten frames that took 30 ms; scaled to 50 frames that is 30 * 50 / 10 = 150, the value of
  // counter 105 below.
  sampler->sample().frameTimes[0] = {10, 30, 0};
  sampler->tick(2000);

  ASSERT_EQ(1u, lists.size());
  // Each entry is id, value and operation, and the order counts. 1234 and 8500 hundredths become
  // 12 and 85 whole percent, and counter 145 is 50 times the processor level: 4 * 50 = 200.
  const std::vector<std::tuple<uint32_t, int32_t, int32_t>> expected = {
      {26, 12, 0},  {27, 85, 0},  {743, 0, 0}, {144, 8, 1}, {30, 6, 0},   {145, 200, 0},
      {179, 80, 0}, {32, 22, 0},  {33, 44, 0}, {34, 11, 0}, {35, 21, 0},  {105, 150, 0},
      {106, 0, 0},  {107, 0, 0},  {108, 0, 0}, {173, 3, 1}};
  std::vector<std::tuple<uint32_t, int32_t, int32_t>> got;
  for (const CounterEntry& e : lists[0]) got.emplace_back(e.id, e.value, e.operation);
  EXPECT_EQ(expected, got);
  EXPECT_EQ(4, sampler->levels().cpu);
  EXPECT_EQ(2, sampler->levels().throughput);
  EXPECT_EQ(4, sampler->levels().recording);  // nothing feeds the figures yet
  // The tick empties the frame count for the next period but leaves the computed time readable.
  EXPECT_EQ(0u, sampler->sample().frameTimes[0].frames);
  EXPECT_EQ(150u, sampler->sample().frameTimes[0].msPer50Frames);

  // 4999 gives level 1 and counter 145 = 50.
  env.totalCpu = 4999;
  sampler->tick(2000);
  EXPECT_EQ(50, counterOf(145));
}

TEST_F(EnginePerformanceSampler, BatteryWithoutAFigureWritesNoCounter) {
  // 255 stands for no figure. 0 and 254 are real charges and must be written, so a test for zero
  // would not do. The lists are cleared each round so that an old counter cannot be found.
  for (uint8_t battery : {uint8_t{255}, uint8_t{0}, uint8_t{254}}) {
    lists.clear();
    env.battery = battery;
    make();
    sampler->tick(2000);
    EXPECT_EQ(battery == 255 ? -999 : battery, counterOf(179)) << int{battery};
  }
}

TEST_F(EnginePerformanceSampler, ProcessMeterTakesMicroseconds) {
  rtc::ProcessCpuMeter meter;
  const uint64_t t0 = 1700000000000;
  // The first update measures from time 0: a negligible share.
  EXPECT_EQ(0u, meter.update(1000000, 0, t0, 2));
  // One second of user time over one second of two processors: 50.00 %.
  EXPECT_EQ(5000u, meter.update(2000000, 0, t0 + 1000, 2));
  // No time passed: 0, and the figures are taken over.
  EXPECT_EQ(0u, meter.update(3000000, 0, t0 + 1000, 2));
  // Times that went back count as no use; no processors count as one.
  EXPECT_EQ(0u, meter.update(10, 10, t0 + 2000, 0));
  // User and system time each grew by 100000 µs. Together that is 0.2 s of one second on one
  // processor: 20.00 %, or 2000.
  EXPECT_EQ(2000u, meter.update(100010, 100010, t0 + 3000, 0));
  // A clock that went back gives a tiny share, never a crash.
  EXPECT_EQ(0u, meter.update(100020, 100020, 100, 1));
}

TEST_F(EnginePerformanceSampler, ProcessCpuFromTheEnvironmentsTimes) {
  env.configured = 4;
  make();
  env.userUs = 0;
  // This tick sets the starting point; the next one measures against it.
  sampler->tick(2000);
  advance(1000);
  env.userUs = 2000000;  // two processor seconds in one second on four
  sampler->tick(1000);
  // 2000000 µs over 1 s on four processors is half of what they offer, hence 5000.
  EXPECT_EQ(5000, counterOf(743));
  env.timesAvailable = false;
  sampler->tick(1000);
  // Without process times the counter is still written, as 0; an absent one would read -999.
  EXPECT_EQ(0, counterOf(743));
}

TEST_F(EnginePerformanceSampler, SummaryAtConstructionThenEverySecondTick) {
  make();
  // The constructor writes the first summary before any level is known. The first tick adds none,
  // the second does.
  EXPECT_EQ(1, sampler->summariesWrittenForTest());
  EXPECT_EQ("[ep] A/recoding unknown A/playout unknown S/CPU unknown S/throughput unknown",
            rtc::samplerSummaryLine(sampler->levels()));
  sampler->tick(2000);
  EXPECT_EQ(1, sampler->summariesWrittenForTest());
  sampler->tick(2000);
  EXPECT_EQ(2, sampler->summariesWrittenForTest());
  // Nothing feeds the audio figures here, and the audio rule rates that as bad, not as unknown.
  EXPECT_EQ("[ep] A/recoding bad A/playout bad S/CPU excellent S/throughput excellent",
            rtc::samplerSummaryLine(sampler->levels()));
}

// ---- the path finder ---------------------------------------------------------------------

TEST_F(EnginePerformanceSampler, RequestsFollowTheTable) {
  make({.gatewayRtt = true, .traceRoute = true});
  ASSERT_TRUE(sampler->hasPathFinder());
  // In these tuples the third entry is 0 for a ping and 1 for a trace, the fourth is the protocol,
  // the sixth the probes per step, the seventh the request's second word and the last the step
  // limit.
  std::vector<PathRequest> expected = {{"192.168.1.1", 2000, 0, 1, 1, 10, 0, 40}};
  EXPECT_EQ(expected, env.paths.requests);

  env.net.ipv4Gateway = "192.168.7.1";
  call.bank.networkInformationChanged(1, 2, 2);
  // The old requests are dropped once, then the new gateway is pinged and the joined server traced
  // again.
  EXPECT_EQ(1, env.paths.clears);
  expected.push_back({"192.168.7.1", 2000, 0, 1, 1, 0, 0, 0});
  expected.push_back({"10.1.2.3", 2000, 1, 1, 0, 10, 0, 40});
  EXPECT_EQ(expected, env.paths.requests);

  call.stats.accessPointEvent({0, "203.0.113.5"});
  expected.push_back({"203.0.113.5", 2000, 0, 1, 1, 0, 0, 0});
  call.joinSuccess(0);
  expected.push_back({"10.1.2.3", 2000, 1, 1, 0, 10, 0, 40});
  rtc::VosTraceRouteReq req;
  req.probesPerStep = 3;
  req.secondWord = 9;
  req.protocol = 2;
  call.stats.traceRequest(req);  // empty address: the joined server
  // Probes, second word and protocol come from the request; the limit of 40 steps still comes from
  // the settings.
  expected.push_back({"10.1.2.3", 1000, 1, 2, 0, 3, 9, 40});
  EXPECT_EQ(expected, env.paths.requests);
}

TEST_F(EnginePerformanceSampler, GatewayOnlyListensToNoTraceSignals) {
  make({.gatewayRtt = true});
  // Drops what construction requested, so an entry found below would come from the two signals.
  env.paths.requests.clear();
  call.joinSuccess(0);
  rtc::VosTraceRouteReq req;
  req.address = "10.1.2.3";
  call.stats.traceRequest(req);
  EXPECT_TRUE(env.paths.requests.empty());
}

TEST_F(EnginePerformanceSampler, NoPathFinderWithoutEitherSwitchOrEngineSupport) {
  make();
  EXPECT_FALSE(sampler->hasPathFinder());
  EXPECT_EQ(0, env.paths.created);
  // Both switches are on now, but the environment offers no path finder. The signals further down
  // must then pass without effect.
  env.offersPathFinder = false;
  make({.gatewayRtt = true, .traceRoute = true});
  EXPECT_FALSE(sampler->hasPathFinder());
  call.bank.networkInformationChanged(1, 2, 2);
  call.stats.accessPointEvent({0, "203.0.113.5"});
  EXPECT_TRUE(env.paths.requests.empty());
}

TEST_F(EnginePerformanceSampler, NetworkChangesAndAccessPointEventsThatRequestNothing) {
  make({.gatewayRtt = true, .traceRoute = true});
  // Gives the sampler a WAN address first, so that its clearing can be seen.
  call.stats.accessPointEvent({0, "203.0.113.5"});
  env.paths.requests.clear();

  // A change to an empty gateway clears both addresses.
  env.net.ipv4Gateway.clear();
  call.bank.networkInformationChanged(1, 2, 2);
  EXPECT_EQ("", sampler->gatewayAddress());
  EXPECT_EQ("", sampler->wanAddress());
  EXPECT_TRUE(env.paths.requests.empty());

  // Mobile networks start nothing.
  env.net.networkType = 5;
  env.net.ipv4Gateway = "10.9.9.1";
  call.bank.networkInformationChanged(1, 2, 5);
  call.stats.accessPointEvent({0, "203.0.113.5"});
  EXPECT_TRUE(env.paths.requests.empty());

  // Back on a network type that does allow requests, so the refusals below are due to the events
  // themselves.
  env.net.networkType = 2;
  call.stats.accessPointEvent({5, "203.0.113.5"});    // an error
  call.stats.accessPointEvent({0, "not-an-address"});  // no address
  call.stats.accessPointEvent({0, ""});
  EXPECT_TRUE(env.paths.requests.empty());
  call.stats.accessPointEvent({0, "2001:db8::5"});
  call.stats.accessPointEvent({0, "2001:db8::5"});  // the same address again
  // Two equal events lead to one request; the repeated address is recognised.
  EXPECT_EQ(1u, env.paths.requests.size());
}

TEST_F(EnginePerformanceSampler, TraceRequestsAimOnlyAtTheJoinedServerOrTheGateway) {
  make({.gatewayRtt = false, .traceRoute = true});
  struct Case {
    std::string address;
    uint16_t probes;
    bool traced;
    std::string target;
    int probesSent;
  } cases[] = {
      {"198.51.100.7", 3, false, "", 0},    // any other host is refused
      {"not-an-ip", 3, true, "10.1.2.3", 3},  // falls back to the joined server
      {"10.1.2.3", 500, true, "10.1.2.3", 10},  // capped at the per-step setting
      {"192.168.1.1", 2, true, "192.168.1.1", 2},  // the gateway
  };
  for (const Case& c : cases) {
    env.paths.requests.clear();
    rtc::VosTraceRouteReq req;
    req.address = c.address;
    req.probesPerStep = c.probes;
    req.protocol = 1;
    call.stats.traceRequest(req);
    // An ASSERT, because the checks below read element 0, which a refused request does not leave.
    ASSERT_EQ(c.traced ? 1u : 0u, env.paths.requests.size()) << c.address;
    if (c.traced) {
      EXPECT_EQ(c.target, std::get<0>(env.paths.requests[0]));
      EXPECT_EQ(c.probesSent, std::get<5>(env.paths.requests[0]));
    }
  }
}

TEST_F(EnginePerformanceSampler, TraceRequestWithoutAJoinedServerIsRefused) {
  // The joined server is given as a host name, not an address, so the fallback for a bad request
  // address has no target either.
  make({.traceRoute = true, .joinedVos = "\"vos.example.invalid\""});
  rtc::VosTraceRouteReq req;
  req.address = "junk";
  call.stats.traceRequest(req);
  EXPECT_TRUE(env.paths.requests.empty());
}

TEST_F(EnginePerformanceSampler, PingResultsFeedTheGatewayEntryAndTheWanPeak) {
  make({.gatewayRtt = true});
  // Sets the WAN address; pings are matched against it and the gateway address to choose where
  // they count.
  call.stats.accessPointEvent({0, "203.0.113.5"});
  lists.clear();
  // The second argument is the result kind: 0 is a reply, and the 3 used below is a missing one,
  // whose time must be ignored.
  env.paths.onPing("192.168.1.1", 0, 12);
  EXPECT_EQ(std::vector<int32_t>{12}, manager.gatewayRtts);
  ASSERT_EQ(1u, lists.size());
  EXPECT_EQ(12, counterOf(120));
  env.paths.onPing("203.0.113.5", 0, 80);
  env.paths.onPing("203.0.113.5", 0, 30);
  // The peak keeps the larger 80, while counter 119 shows the latest reply, 30.
  EXPECT_EQ(80, sampler->sample().peakWanRttMs);
  EXPECT_EQ(30, counterOf(119));
  const size_t before = lists.size();
  env.paths.onPing("198.51.100.1", 0, 5);  // neither address
  env.paths.onPing("192.168.1.1", 3, 5000);  // a missing reply
  EXPECT_EQ(before, lists.size());
  EXPECT_EQ(1u, manager.gatewayRtts.size());
}

TEST_F(EnginePerformanceSampler, RouteResultsGoToTheRouteReport) {
  make({.traceRoute = true});
  env.net.ipv6Address = "2001:db8::20";
  env.paths.onRoute("10.1.2.3", 1, std::vector<rtc::RouteHop>(3));
  env.paths.onRoute("2001:db8::1", 2, {});
  ASSERT_EQ(2u, manager.routes.size());
  EXPECT_EQ("192.168.1.20", manager.routes[0].local);
  EXPECT_EQ(3u, manager.routes[0].hops);
  EXPECT_EQ("2001:db8::20", manager.routes[1].local);
  EXPECT_EQ(2, manager.routes[1].protocol);
}

TEST_F(EnginePerformanceSampler, TraceRequestPacketRoundTripsAndRejectsPrefixes) {
  // Each field gets a value of its own, so two fields swapped between packing and unpacking would
  // show.
  rtc::VosTraceRouteReq req;
  req.probesPerStep = 7;
  req.secondWord = 0x1234;
  req.protocol = 2;
  req.fourthByte = 9;
  req.address = "2001:db8::9";
  ::commons::packer pk;
  req.pack(pk);
  ASSERT_GT(pk.length(), 2u);
  // `unmarshall` starts at the body, so the two length bytes that `pack` puts in front are
  // skipped.
  const uint8_t* body = pk.message() + 2;  // after the short length prefix
  const size_t size = pk.length() - 2;
  {
    ::commons::unpacker up(body, size);
    rtc::VosTraceRouteReq back;
    back.unmarshall(up);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(169, back.uri());
    EXPECT_EQ(7, back.probesPerStep);
    EXPECT_EQ(0x1234, back.secondWord);
    EXPECT_EQ(2, back.protocol);
    EXPECT_EQ(9, back.fourthByte);
    EXPECT_EQ("2001:db8::9", back.address);
  }
  // Cuts the body at each length from 0 to size - 1. The message has no optional tail, so even one
  // missing byte must turn `ok()` false.
  for (size_t n = 0; n < size; ++n) {
    ::commons::unpacker up(body, n);
    rtc::VosTraceRouteReq back;
    back.unmarshall(up);
    EXPECT_FALSE(up.ok()) << n;
  }
}

bool samplerCanOpenIcmp() {
  // On Linux a datagram ICMP socket depends on a group setting and a raw one on privileges, so
  // either may fail alone; one that opens is enough. The socket is closed at once, as this is just
  // a probe.
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    const int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

// The engine's own path finder behind the seam, against loopback.
TEST_F(EnginePerformanceSampler, RealPathFinderPingsAndTracesLoopback) {
  if (!samplerCanOpenIcmp()) GTEST_SKIP() << "no ICMP socket can be opened here";
  ASSERT_GT(xpal_main_get(), 0);
  const int main = xpal_mpq_main();
  // The engine and the finder are created, used and destroyed on the main queue; the test thread
  // just waits on the counters.
  auto onMain = [main](const std::function<void()>& fn) {
    base::callOnQueue(main, 0, "test", [&](uint64_t, void*) { fn(); });
  };
  std::unique_ptr<commons::IoEngine> engine;
  std::unique_ptr<rtc::PathFinder> finder;
  // Atomic, because the callbacks raise them while the test thread polls them.
  std::atomic<int> replies{0};
  std::atomic<int> routes{0};
  std::vector<std::string> responders;
  onMain([&] {
    engine = std::make_unique<commons::IoEngine>();
    finder = rtc::makePathFinder(
        *engine,
        [&](const std::string& address, int kind, uint32_t) {
          if (address == "127.0.0.1" && kind == 0) ++replies;
        },
        [&](const std::string& destination, int, const std::vector<rtc::RouteHop>& hops) {
          if (destination == "127.0.0.1" && !hops.empty()) responders = hops[0].responders;
          // Raised after `responders` is filled, so the list is ready once the waiting thread sees
          // a route.
          ++routes;
        });
  });
  int rc = -1;
  onMain([&] { rc = finder->add("127.0.0.1", 2000, 0, 1, 0, 1, 0, 0); });
  ASSERT_EQ(0, rc);
  EXPECT_TRUE(waitFor([&] { return replies.load() > 0; }));
  onMain([&] {
    // Drops the running ping before the trace to the same address is added.
    finder->clear();
    rc = finder->add("127.0.0.1", 1000, 1, 1, 0, 2, 0, 5);
  });
  ASSERT_EQ(0, rc);
  EXPECT_TRUE(waitFor([&] { return routes.load() > 0; }));
  onMain([&] {
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, responders);
    // Text that is no address is refused with -22, where accepted requests return 0.
    EXPECT_EQ(-22, finder->add("not-an-address", 2000, 0, 1, 0, 1, 0, 0));
    // The finder was made on a reference to the engine, so it has to go first.
    finder.reset();
    engine.reset();
  });
  // Lets remaining queued work finish before the main queue is given back.
  xpal_vclock_run_until_idle();
  xpal_main_put();
}

}  // namespace
}  // namespace zorva::testing
