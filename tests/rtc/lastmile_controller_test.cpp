// The probe test controller driven through a client double on the virtual
// clock: phases, ramp tables, figures, grades and results.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/service_log_capture.h"
#include "rtc/network_quality/lastmile_test_controller.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::lastmile_controller_tests {
namespace {

using rtc::LastmileProbeSettings;

// Records the controller's calls; starts succeed unless `result` says not.
class ClientDouble : public rtc::ILastmileProbeClient {
 public:
  void setObserver(rtc::ILastmileTestObserver* o) override { observer = o; }
  void start() override { calls.push_back("start"); }
  // Follows the client's status rule: without a connection (status 0) there is nothing to stop and
  // the result is false; otherwise the status falls back to 1.
  bool stop() override {
    calls.push_back("stop");
    if (statusValue < 1 || statusValue > 5) return false;
    statusValue = 1;
    return true;
  }
  // The status changes only when the start succeeds, so a refused start leaves the double as it
  // was.
  int startPingPong(uint32_t interval, uint32_t payload) override {
    calls.push_back("ping " + std::to_string(interval) + " " + std::to_string(payload));
    if (result == 0) statusValue = 2;
    return result;
  }
  int startUplinkBwe(uint32_t param, uint32_t interval, uint32_t bytes) override {
    calls.push_back("up " + std::to_string(param) + " " + std::to_string(interval) + " " +
                    std::to_string(bytes));
    if (result == 0) statusValue = 3;
    return result;
  }
  int startDownlinkBwe(uint32_t kbps, uint32_t duration) override {
    calls.push_back("down " + std::to_string(kbps) + " " + std::to_string(duration));
    if (result == 0) statusValue = 4;
    return result;
  }
  uint32_t status() const override { return statusValue; }
  uint32_t pingCount() const override { return pings; }

  rtc::ILastmileTestObserver* observer = nullptr;
  std::vector<std::string> calls;
  int result = 0;
  uint32_t statusValue = 0;
  uint32_t pings = 0;
};

class LastmileTestControllerTest : public ::testing::Test {
 protected:
  // The virtual clock is switched on before the main queue is taken, so the queue's timers run on
  // it from the start.
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // The controller goes first, on its own queue. Work still queued is then drained before the
    // queue is given back, and the clock is switched off last.
    onMain([&] { controller_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    // The function is captured by reference, so this relies on the call returning only after it
    // has run.
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }
  static uint64_t now() { return xpal_tick_now(); }

  // Builds a controller over a fresh double and replaces any earlier controller. client_ is a
  // plain pointer into the controller, so it is valid only as long as that controller lives.
  void make(const LastmileProbeSettings& settings, int32_t limitKbps = 5000) {
    onMain([&] {
      auto client = std::make_unique<ClientDouble>();
      client_ = client.get();
      rtc::LastmileControllerHooks hooks;
      hooks.probeLimitKbps = [limitKbps] { return limitKbps; };
      hooks.networkType = [this] { return networkType_; };
      hooks.reportQuality = [this](int q) { events_.push_back("quality " + std::to_string(q)); };
      hooks.reportResult = [this](const rtc::LastmileProbeResult& r) {
        events_.push_back("result " + std::to_string(r.state));
        results_.push_back(r);
        // This must stay the last statement. The hook belongs to the controller, so releasing the
        // controller destroys the running lambda along with its captures.
        if (releaseOnResult_) controller_.reset();
      };
      hooks.networkChanged = &networkChanged_;
      controller_ = std::make_unique<rtc::LastmileTestController>(std::move(hooks), settings,
                                                             std::move(client));
    });
  }
  rtc::LastmileTestController& c() { return *controller_; }

  // The transport connects; `pongs` pongs of round trip `rtt` come back for
  // `pings` pings; the ping window ends.
  void runPingPhase(uint64_t rtt, uint32_t pings, uint32_t pongs) {
    onMain([&] {
      client_->statusValue = 1;
      c().onDetectionReady();
      // The double sends no pings itself, so the count the controller reads is set by hand.
      client_->pings = pings;
      for (uint32_t i = 0; i < pongs; ++i) c().onDetectionPong(i, now() - rtt, now() - rtt / 2, 0);
    });
    xpal_vclock_advance(2000);
  }
  // The downlink loss window: data `seqs` arrive; the window ends.
  void runLossWindow(const std::vector<uint32_t>& seqs) {
    onMain([&] {
      for (uint32_t s : seqs) c().onDetectionData(s, 100);
    });
    xpal_vclock_advance(2000);
  }
  void stat(uint32_t kbps) {
    onMain([&] { c().onDetectionStat(0, 0, 0, kbps); });
  }
  // One downlink window of `bytes` that the next 100 ms tick closes.
  void window(uint32_t bytes) {
    // Sizes are passed as 16-bit values, so the bytes are handed over in pieces of at most 1000. A
    // window lasts 100 ms, which makes 1250 bytes 100 kbit/s and 25000 bytes 2000 kbit/s.
    onMain([&] {
      for (uint32_t left = bytes; left > 0; left -= std::min(left, 1000u)) {
        c().onDetectionData(0, static_cast<uint16_t>(std::min(left, 1000u)));
      }
    });
    xpal_vclock_advance(100);
  }

  std::unique_ptr<rtc::LastmileTestController> controller_;
  ClientDouble* client_ = nullptr;
  int32_t networkType_ = 1;
  std::vector<std::string> events_;
  std::vector<rtc::LastmileProbeResult> results_;
  bool releaseOnResult_ = false;
  // Declared after controller_, so it would be destroyed before it; TearDown releases the
  // controller while the signal still exists.
  base::Signal<bool, int, int> networkChanged_;
  zorva::testing::ServiceLogCapture logs_;
};

// Gives the suite the controller's name. Inside the tests the bare name therefore means this
// fixture, and the controller needs its rtc:: qualifier.
class LastmileTestController : public LastmileTestControllerTest {};

std::vector<uint32_t> lastmileSeqs(uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// Even with both bandwidth tests off, the ping window and a downlink loss window still run. The
// quality goes out when the ping window ends, the result only after the loss window. Every ping is
// answered and the sequences have no gap, so both losses are 0.
TEST_F(LastmileTestController, BothDirectionsOffEndsAfterTheLossWindow) {
  make({false, false, 300000, 300000});
  runPingPhase(40, 50, 50);
  EXPECT_EQ((std::vector<std::string>{"quality 1"}), events_);
  runLossWindow(lastmileSeqs(100));
  EXPECT_EQ((std::vector<std::string>{"start", "ping 20 750", "stop", "down 300 2000", "stop",
                                      "stop"}),
            client_->calls);
  ASSERT_EQ(1u, results_.size());
  const rtc::LastmileProbeResult& r = results_[0];
  EXPECT_EQ(1u, r.state);
  EXPECT_EQ(40u, r.rttMs);
  EXPECT_EQ(0u, r.uplink.bandwidthBps);
  EXPECT_EQ(0u, r.downlink.bandwidthBps);
  EXPECT_EQ(0u, r.uplink.lossRatePercent);
  EXPECT_EQ(0u, r.downlink.lossRatePercent);
  onMain([&] {
    EXPECT_EQ(rtc::LastmileTestController::kDetectNone, c().detectPhaseForTest());
    EXPECT_FALSE(c().timerRunningForTest());
  });
  // Idle afterwards: nothing more happens.
  xpal_vclock_advance(10000);
  EXPECT_EQ(1u, results_.size());
}

// Zero and negative limits become 5000 kbit/s and large ones are cut to 86400. This has to happen
// before multiplying by 1000: 4294968 * 1000 would wrap around in 32 bits and leave 704. A limit
// above 5000 selects the table of 11 phases instead of 7.
TEST_F(LastmileTestController, ProbeLimitIsClampedInKbpsBeforeScaling) {
  struct Case {
    int32_t kbps;
    size_t phases;
    uint32_t limitBps;
  };
  const Case cases[] = {
      {6000, 11, 6000000},     {100000, 11, 86400000}, {4294968, 11, 86400000},
      {5000, 7, 5000000},      {0, 7, 5000000},        {-1, 7, 5000000},
      {-2000000, 7, 5000000},  {86400, 11, 86400000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kbps);
    make({true, true, 1000000, 1000000}, k.kbps);
    onMain([&] {
      EXPECT_EQ(k.phases, c().rampupPhaseCountForTest());
      EXPECT_EQ(k.limitBps, c().probeLimitBpsForTest());
      // Outside the table the rate is the limit.
      EXPECT_EQ(k.limitBps, c().getCurDetectBps());
      c().setRampupPhaseForTest(static_cast<int32_t>(k.phases) - 1);
      // The last phase is not cut to the limit. 110592 bytes every 10 ms are 88473600 bit/s, and
      // 1400 bytes every 2 ms are 5600000.
      EXPECT_EQ(k.phases == 11 ? 88473600u : 5600000u, c().getCurDetectBps());
      controller_.reset();
    });
  }
}

// Interval and payload are chosen so that the pings alone load the link at about the expected
// rate: 750 bytes every 20 ms are 300 kbit/s, and 1201 bytes every 3 ms are about 3200. Above
// 5000000 the highest load is used and a line is logged.
TEST_F(LastmileTestController, PingLoadFollowsTheExpectedUplinkRate) {
  struct Case {
    uint32_t bps;
    const char* call;
  };
  const Case cases[] = {{300000, "ping 20 750"},   {800000, "ping 10 1000"},
                        {1600000, "ping 5 1000"},  {3200000, "ping 3 1201"},
                        {5000000, "ping 2 1250"},  {6000000, "ping 2 1250"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bps);
    logs_.clear();
    make({false, false, k.bps, 0});
    onMain([&] {
      c().onDetectionReady();
      EXPECT_EQ(k.call, client_->calls.back());
      controller_.reset();
    });
    EXPECT_EQ(k.bps > 5000000 ? 1 : 0,
              logs_.count("[LTC] test ConfigPingByBps bps(6000000) out of range"));
  }
}

// The figures fit the round trip divided by 500, rounded down and never below 1: 1200 gives 2,
// 1999 gives 3, and 400 still gives 1.
TEST_F(LastmileTestController, LongRoundTripsAllowMoreKeepRounds) {
  for (const auto& [rtt, rounds] : std::vector<std::pair<uint64_t, uint16_t>>{
           {1200, 2}, {400, 1}, {500, 1}, {1999, 3}}) {
    SCOPED_TRACE(rtt);
    make({true, true, 1000000, 1000000});
    onMain([&] {
      c().onDetectionReady();
      for (uint32_t i = 0; i < 3; ++i) c().onDetectionPong(i, now() - rtt, now(), 0);
      c().calcRttForTest();
      EXPECT_EQ(rtt, c().rttForTest());
      EXPECT_EQ(rounds, c().maxKeepRoundsForTest());
      controller_.reset();
    });
  }
}

// Pings sent within the last round trip cannot have been answered yet. At 100 ms and one ping per
// 20 ms that is 5, so 90 pongs are held against 95 pings and 5 / 95 gives 5 percent. If no ping is
// left to judge, as with 5 sent and 5 in flight, the loss is 100.
TEST_F(LastmileTestController, PingLossDiscountsPingsInFlight) {
  struct Case {
    uint32_t pings;
    uint32_t pongs;
    uint16_t rtt;
    uint16_t loss;
  };
  const Case cases[] = {{100, 90, 100, 5}, {100, 100, 100, 0}, {0, 0, 100, 100},
                        {5, 0, 100, 100},  {6, 0, 100, 100},   {100, 99, 0, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.pings << "/" << k.pongs);
    make({false, false, 300000, 300000});
    onMain([&] {
      c().onDetectionReady();
      client_->pings = k.pings;
      for (uint32_t i = 0; i < k.pongs; ++i) c().onDetectionPong(i, now(), now(), 0);
      c().setRttForTest(k.rtt);
      c().setPingIntervalForTest(20);
      c().calcPingLossForTest();
      EXPECT_EQ(k.loss, c().duallinkLossForTest());
      controller_.reset();
    });
  }
}

// The uplink share is what remains of the round-trip loss once the downlink part is taken out: for
// 30 and 10 it is 20 / 90, or 22 percent. A downlink loss above the round-trip figure is lowered
// to it, as 20 becomes 10. A downlink loss of 100 is kept and makes the uplink 100 too, which
// avoids dividing by zero.
TEST_F(LastmileTestController, LossFiguresPerDirection) {
  struct Case {
    uint16_t duallink;
    uint16_t downlink;
    uint16_t uplinkAfter;
    uint16_t downlinkAfter;
  };
  const Case cases[] = {
      {10, 20, 0, 10}, {30, 10, 22, 10}, {100, 0, 100, 0}, {0, 100, 100, 100}, {50, 0, 50, 0}};
  make({false, false, 300000, 300000});
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.duallink << "/" << k.downlink);
    onMain([&] {
      c().setLossesForTest(k.duallink, k.downlink);
      c().calcUplinkLossForTest();
      EXPECT_EQ(k.uplinkAfter, c().uplinkLossForTest());
      EXPECT_EQ(k.downlinkAfter, c().downlinkLossForTest());
    });
  }

  struct SeqCase {
    std::vector<uint32_t> seqs;
    uint16_t loss;
  };
  // The results fit the highest sequence less the arrivals after the first, as a share of that
  // sequence: {0, 1, 2, 4} gives (4 - 3) / 4 = 25, and {5, 5, 5} gives (5 - 2) / 5 = 60. Repeats
  // count as arrivals, so five times 1 would be negative and gives 0. When the highest is 0 or
  // nothing arrived, the preset 77 stays.
  const SeqCase seqCases[] = {{{0, 1, 2, 4}, 25}, {{5, 5, 5}, 60}, {{0}, 77}, {{}, 77},
                              {{1, 1, 1, 1, 1}, 0}, {{0, 1, 2, 3}, 0}};
  for (const SeqCase& k : seqCases) {
    make({false, false, 300000, 300000});
    onMain([&] {
      c().setLossesForTest(0, 77);
      for (uint32_t s : k.seqs) c().addDownlinkSeqForTest(s);
      c().calcDownlinkLossForTest();
      EXPECT_EQ(k.loss, c().downlinkLossForTest());
      controller_.reset();
    });
  }
}

// Walks both directions to the top of the 7-phase table. A measured rate that matches the current
// phase moves it up: 250 bytes every 20 ms are 100 kbit/s, so a report of 100 leads to 500 bytes.
// Jumping to a late phase by hand skips the steps between.
TEST_F(LastmileTestController, RampUpRisesThenUplinkKeepsAndDownlinkStopsAtTheTop) {
  make({true, true, 10000000, 10000000});
  runPingPhase(40, 100, 100);
  runLossWindow(lastmileSeqs(100));
  ASSERT_EQ("up 50 20 250", client_->calls.back());

  // Uplink: the first check rises; a jump to phase 5 rises to the top.
  stat(100);
  xpal_vclock_advance(500);
  EXPECT_EQ("up 50 20 500", client_->calls.back());
  onMain([&] { c().setRampupPhaseForTest(5); });
  stat(2000);
  xpal_vclock_advance(500);
  EXPECT_EQ("up 50 2 1400", client_->calls.back());
  // At the top it waits one more check, then takes the last mean.
  stat(4000);
  xpal_vclock_advance(500);
  EXPECT_EQ("up 50 2 1400", client_->calls.back());
  stat(3000);
  xpal_vclock_advance(500);
  ASSERT_EQ("down 100 1000", client_->calls.back());

  // Downlink: the first check, on the first tick, reports rising.
  window(1250);
  EXPECT_EQ("down 200 1000", client_->calls.back());
  onMain([&] { c().setRampupPhaseForTest(6); });
  // The first downlink check came on the first tick and the next comes ten ticks later, so nine
  // full windows change nothing.
  for (int tick = 1; tick <= 9; ++tick) window(25000);
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ("down 200 1000", client_->calls.back());
  // The next check at the top ends the test at once.
  window(25000);
  ASSERT_EQ(1u, results_.size());
  EXPECT_EQ(1u, results_[0].state);
  EXPECT_EQ(3000000u, results_[0].uplink.bandwidthBps);
  EXPECT_EQ(2000000u, results_[0].downlink.bandwidthBps);
}

// Results 1 and 4 end the test with state 3, results 2 and 3 with state 2, and 0 and 5 let it go
// on.
TEST_F(LastmileTestController, ResultsAndNetworkChangesEndTheTest) {
  struct Case {
    uint32_t result;
    uint32_t state;  // 0: goes on
  };
  for (const Case& k : {Case{1, 3}, Case{2, 2}, Case{3, 2}, Case{4, 3}, Case{5, 0}, Case{0, 0}}) {
    SCOPED_TRACE(k.result);
    results_.clear();
    make({true, true, 1000000, 1000000});
    onMain([&] {
      c().onDetectionReady();
      c().onDetectionResponse(1, k.result, nullptr);
      EXPECT_EQ(k.state == 0 ? 0u : 1u, results_.size());
      // Guards the index, because a failed EXPECT above does not stop the test.
      if (!results_.empty()) {
        EXPECT_EQ(k.state, results_[0].state);
      }
      controller_.reset();
    });
  }

  results_.clear();
  make({false, false, 300000, 300000});
  runPingPhase(40, 10, 10);
  runLossWindow(lastmileSeqs(10));
  ASSERT_EQ(1u, results_.size());
  onMain([&] { networkChanged_.emit(false, 1, 2); });
  EXPECT_EQ(1u, results_.size());
  // An IP-layer change ends the test again, even a finished one.
  onMain([&] { networkChanged_.emit(true, 1, 2); });
  ASSERT_EQ(2u, results_.size());
  EXPECT_EQ(3u, results_[1].state);
}

// Each limit is checked one millisecond early and then on the spot: 2000 ms for the connection and
// 7000 ms for the unanswered loss request. The failed request also overwrites the loss from the
// ping window, 0 for 10 of 10 pongs, with 100.
TEST_F(LastmileTestController, TimeoutsReportTheQualityAndFail) {
  // No server within 2000 ms: quality 0 (6 without a network), state 3.
  for (int32_t type : {1, 0}) {
    events_.clear();
    networkType_ = type;
    make({true, true, 1000000, 1000000});
    xpal_vclock_advance(1999);
    EXPECT_TRUE(events_.empty());
    xpal_vclock_advance(1);
    EXPECT_EQ((std::vector<std::string>{type == 0 ? "quality 6" : "quality 0", "result 3"}),
              events_);
    onMain([&] { controller_.reset(); });
  }
  networkType_ = 1;

  // The downlink loss request stays unanswered: the quality goes out again.
  events_.clear();
  make({true, true, 300000, 300000});
  runPingPhase(40, 10, 10);
  EXPECT_EQ((std::vector<std::string>{"quality 1"}), events_);
  xpal_vclock_advance(6999);
  EXPECT_EQ(1u, events_.size());
  xpal_vclock_advance(1);
  EXPECT_EQ((std::vector<std::string>{"quality 1", "quality 0", "result 3"}), events_);
  onMain([&] { EXPECT_EQ(100u, c().duallinkLossForTest()); });

  // A late connection starts the test again.
  events_.clear();
  // The controller is the one that has just failed, so a finished test must still react to a
  // connection and run a new ping window.
  runPingPhase(40, 10, 10);
  EXPECT_EQ((std::vector<std::string>{"quality 1"}), events_);
  onMain([&] { EXPECT_EQ(rtc::LastmileTestController::kDetectPingPong, c().detectPhaseForTest()); });
}

// Once the ping and loss windows are complete, a silent bandwidth request yields state 2 rather
// than 3, and the round trip already measured is still delivered.
TEST_F(LastmileTestController, BandwidthTimeoutKeepsEarlierFiguresAndStateTwo) {
  make({true, false, 300000, 300000});
  runPingPhase(40, 50, 50);
  runLossWindow(lastmileSeqs(50));
  ASSERT_EQ("up 50 20 250", client_->calls.back());
  xpal_vclock_advance(7000);
  ASSERT_EQ(1u, results_.size());
  EXPECT_EQ(2u, results_[0].state);
  EXPECT_EQ(40u, results_[0].rttMs);
}

TEST_F(LastmileTestController, RefusedStartFailsTheTest) {
  make({true, true, 300000, 300000});
  onMain([&] {
    // Set before the connection is announced, because the first start is made inside that call.
    // Quality and result follow at once, with no clock step.
    client_->result = -3;
    c().onDetectionReady();
  });
  EXPECT_EQ((std::vector<std::string>{"quality 0", "result 3"}), events_);
}

// The result hook destroys the controller while its own timer work is on the stack, so nothing in
// the controller may be touched after the result is reported. client_ dangles from then on and is
// not used.
TEST_F(LastmileTestController, ReleasedFromInsideItsResult) {
  releaseOnResult_ = true;
  make({false, false, 300000, 300000});
  runPingPhase(40, 10, 10);
  runLossWindow(lastmileSeqs(10));
  EXPECT_EQ(1u, results_.size());
  EXPECT_EQ(nullptr, controller_);
}

}  // namespace
}  // namespace zorva::lastmile_controller_tests
