// The last-mile probe from a connection's public entry points: the start
// goes through the call parameters' probe document to the call context,
// which runs the probe against the fake probe server found through the fake
// access point; the grade and the result reach the connection's observers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection_probe_relay_rig.h"
#include "lastmile_loopback.h"
#include "rtc/network_quality/lastmile_test_controller.h"
#include "xpal/xpal_clock.h"

namespace zorva::connection_probe_tests {
namespace {

using rtc::conn_rig::ConnectionRig;

class ConnectionLastmileProbe : public rtc::lastmile_testing::LastmileLoopback {
 protected:
  void SetUp() override {
    LastmileLoopback::SetUp();
    rig_ = std::make_unique<ConnectionRig>(7400);
    rig_->env.makeLastmile = [this](rtc::CallContext& call,
                                    const rtc::LastmileProbeSettings& settings) {
      return rtc::createLastmileTestController(call, settings, clientEnvironment());
    };
  }
  void TearDown() override {
    rig_.reset();
    LastmileLoopback::TearDown();
  }
  rtc::LastmileTestClient* probeClient() override {
    if (!rig_ || rig_->call() == nullptr) return nullptr;
    auto* test = dynamic_cast<rtc::LastmileTestController*>(rig_->call()->lastmileTest());
    return test == nullptr ? nullptr : dynamic_cast<rtc::LastmileTestClient*>(test->clientForTest());
  }

  // Starts a probe through the connection and waits (in real time) for its
  // ping-pong phase; the value the call reference was completed with.
  int64_t startProbe(const rtc::LastmileProbeConfig& config) {
    base::XpalAres ares;
    EXPECT_EQ(0, rig_->connection->startLastmileProbeTest(config, ares.id()));
    xpal_vclock_run_until_idle();
    int64_t result = -999;
    xpal_ares_wait(ares.id(), 0, &result);
    if (result != 0) return result;
    EXPECT_TRUE(waitOnMain([&] {
      auto* test = dynamic_cast<rtc::LastmileTestController*>(rig_->call()->lastmileTest());
      return test != nullptr &&
             test->detectPhaseForTest() == rtc::LastmileTestController::kDetectPingPong;
    }));
    return result;
  }
  int64_t stopProbe() {
    base::XpalAres ares;
    EXPECT_EQ(0, rig_->connection->stopLastmileProbeTest(ares.id()));
    xpal_vclock_run_until_idle();
    int64_t result = -999;
    xpal_ares_wait(ares.id(), 0, &result);
    return result;
  }
  bool probeRunning() {
    bool running = false;
    onMain([&] { running = rig_->call()->lastmileTest() != nullptr; });
    return running;
  }
  const std::vector<std::string>& observed() const { return rig_->observer.events; }

  std::unique_ptr<ConnectionRig> rig_;
};

TEST_F(ConnectionLastmileProbe, BothDirectionsReachTheConnectionObservers) {
  zorva::testing::FakeProbeScript script;
  script.pongDelayMs = 40;
  script.dropEveryPong = 5;
  script.uplinkLinkKbps = 200;
  script.downlinkLinkKbps = 200;
  script.downlinkPacketBytes = 500;
  probe_.setScript(script);
  ASSERT_EQ(0, startProbe({true, true, 400000, 400000}));
  for (uint64_t t = 0; t < 30000 && rig_->observer.results.empty(); t += 10) step(10);

  ASSERT_EQ(1u, rig_->observer.results.size());
  EXPECT_EQ((std::vector<std::string>{"quality 2", "result 1"}), observed());
  const rtc::LastmileProbeResult& r = rig_->observer.results[0];
  EXPECT_EQ(1u, r.state);
  EXPECT_EQ(40u, r.rttMs);
  EXPECT_EQ(20u, r.uplink.lossRatePercent);
  EXPECT_EQ(0u, r.downlink.lossRatePercent);
  EXPECT_EQ(200000u, r.uplink.bandwidthBps);
  EXPECT_EQ(200000u, r.downlink.bandwidthBps);
}

// A silent server: the grade 0 and state 3 reach the observers after the
// two seconds the ping phase waits.
TEST_F(ConnectionLastmileProbe, ASilentServerEndsInStateThreeAtTheObservers) {
  zorva::testing::FakeProbeScript silent;
  silent.pongDelayMs.reset();
  silent.downlinkCode.reset();
  silent.uplinkCode.reset();
  probe_.setScript(silent);
  ASSERT_EQ(0, startProbe({false, true, 0, 400000}));
  for (uint64_t t = 0; t < 5000 && rig_->observer.results.empty(); t += 10) step(10);
  EXPECT_EQ((std::vector<std::string>{"quality 0", "result 3"}), observed());
  ASSERT_EQ(1u, rig_->observer.results.size());
  EXPECT_EQ(0u, rig_->observer.results[0].uplink.bandwidthBps);
}

// Both ways a probe ends early, the stop call and a connect, leave nothing
// running and report nothing afterwards.
TEST_F(ConnectionLastmileProbe, StopAndConnectEndARunningProbeSilently) {
  zorva::testing::FakeProbeScript script;
  script.pongDelayMs = 20;
  probe_.setScript(script);

  ASSERT_EQ(0, startProbe({true, true, 400000, 400000}));
  EXPECT_EQ(0, stopProbe());
  EXPECT_FALSE(probeRunning());

  ASSERT_EQ(0, startProbe({true, true, 400000, 400000}));
  rig_->connect("room");
  EXPECT_FALSE(probeRunning());

  xpal_vclock_advance(5000);
  onMain([] {});
  EXPECT_TRUE(observed().empty());
  // Once connected the probe is refused, and nothing starts.
  base::XpalAres ares;
  ASSERT_EQ(0, rig_->connection->startLastmileProbeTest({true, true, 400000, 400000}, ares.id()));
  xpal_vclock_run_until_idle();
  int64_t result = 0;
  xpal_ares_wait(ares.id(), 0, &result);
  EXPECT_EQ(-8, result);
  EXPECT_FALSE(probeRunning());
}

}  // namespace
}  // namespace zorva::connection_probe_tests
