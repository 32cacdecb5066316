// A whole probe: the controller and its client find the fake probe server
// through the fake access point and measure what the server scripts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "call_harness.h"
#include "commons/json_value.h"
#include "lastmile_loopback.h"
#include "rtc/network_quality/lastmile_test_controller.h"
#include "service/engine_event_handler.h"

namespace zorva::lastmile_end_to_end_tests {
namespace {

class LastmileProbeEndToEnd : public rtc::lastmile_testing::LastmileLoopback {
 protected:
  void releaseUsers() override {
    controller_.reset();
    LastmileLoopback::releaseUsers();
  }
  rtc::LastmileTestClient* probeClient() override { return probeClient_; }

  // Starts a probe and waits (in real time) until its client is connected.
  void startProbe(const rtc::LastmileProbeSettings& settings) {
    onMain([&] {
      auto client = std::make_unique<rtc::LastmileTestClient>(clientEnvironment());
      probeClient_ = client.get();
      rtc::LastmileControllerHooks hooks;
      hooks.probeLimitKbps = [] { return 5000; };
      hooks.networkType = [] { return 1; };
      hooks.reportQuality = [this](int q) { events_.push_back("quality " + std::to_string(q)); };
      hooks.reportResult = [this](const rtc::LastmileProbeResult& r) {
        events_.push_back("result " + std::to_string(r.state));
        results_.push_back(r);
      };
      controller_ = std::make_unique<rtc::LastmileTestController>(std::move(hooks), settings,
                                                                  std::move(client));
    });
    ASSERT_TRUE(waitOnMain([&] {
      return controller_->detectPhaseForTest() == rtc::LastmileTestController::kDetectPingPong;
    }));
  }
  // Steps until a result arrives or `limitMs` of virtual time passed.
  void runUntilResult(uint64_t limitMs) {
    for (uint64_t t = 0; t < limitMs && results_.empty(); t += 10) step(10);
  }

  std::unique_ptr<rtc::LastmileTestController> controller_;
  rtc::LastmileTestClient* probeClient_ = nullptr;
  std::vector<std::string> events_;
  std::vector<rtc::LastmileProbeResult> results_;
};

TEST_F(LastmileProbeEndToEnd, BothDirectionsMeasureWhatTheServerScripts) {
  zorva::testing::FakeProbeScript script;
  script.pongDelayMs = 40;
  script.dropEveryPong = 5;
  script.uplinkLinkKbps = 200;
  script.downlinkLinkKbps = 200;
  script.downlinkPacketBytes = 500;
  probe_.setScript(script);
  startProbe({true, true, 400000, 400000});
  runUntilResult(30000);
  ASSERT_EQ(1u, results_.size());
  EXPECT_EQ((std::vector<std::string>{"quality 2", "result 1"}), events_);
  const rtc::LastmileProbeResult& r = results_[0];
  EXPECT_EQ(1u, r.state);
  EXPECT_EQ(40u, r.rttMs);
  // A fifth of the pongs lost, no downlink data lost: the loss is the uplink's.
  EXPECT_EQ(20u, r.uplink.lossRatePercent);
  EXPECT_EQ(0u, r.downlink.lossRatePercent);
  EXPECT_EQ(0u, r.uplink.jitterMs);
  EXPECT_EQ(0u, r.downlink.jitterMs);
  // Both links stop rising at 200 kbps, the rate of the second ramp phase.
  EXPECT_EQ(200000u, r.uplink.bandwidthBps);
  EXPECT_EQ(200000u, r.downlink.bandwidthBps);
  // Uplink data went out in datagrams within the MTU.
  for (uint32_t size : probe_.uplinkSizes()) EXPECT_LE(size, rtc::kLastmileDataPayloadV4);
}

TEST_F(LastmileProbeEndToEnd, SilentServerFailsAfterTwoSeconds) {
  zorva::testing::FakeProbeScript silent;
  silent.pongDelayMs.reset();
  silent.downlinkCode.reset();
  silent.uplinkCode.reset();
  probe_.setScript(silent);
  startProbe({true, true, 400000, 400000});
  step(1990);
  EXPECT_TRUE(results_.empty());
  step(10);
  ASSERT_EQ(1u, results_.size());
  EXPECT_EQ((std::vector<std::string>{"quality 0", "result 3"}), events_);
  EXPECT_GT(probe_.pingsReceived(), 90u);
}

TEST_F(LastmileProbeEndToEnd, RefusedUplinkRequestEndsInStateTwo) {
  zorva::testing::FakeProbeScript script;
  script.pongDelayMs = 20;
  script.uplinkCode = 2;
  probe_.setScript(script);
  startProbe({true, true, 400000, 400000});
  runUntilResult(10000);
  ASSERT_EQ(1u, results_.size());
  EXPECT_EQ(2u, results_[0].state);
  EXPECT_EQ(20u, results_[0].rttMs);
  EXPECT_EQ(0u, results_[0].uplink.bandwidthBps);
}

// The application's side of a call: the probe's grade and result.
struct LastmileCallHandler : rtc::IEngineEventHandler, base::SignalReceiver {
  const char* eventHandlerTypeName() const override { return "event_handler"; }
  void onLastmileProbeResult(const rtc::LastmileProbeResult& r) override {
    events.push_back("result " + std::to_string(r.state));
  }
  std::vector<std::string> events;
};

// The call context makes the probe from the "rtc.lastmile_probe_test"
// document and drops it when the connection stops it at a join: nothing is
// reported after that.
TEST_F(LastmileProbeEndToEnd, CallContextRunsTheProbeAndAJoinStopsIt) {
  zorva::testing::FakeProbeScript script;
  script.pongDelayMs = 20;
  script.uplinkCode = 1;
  probe_.setScript(script);
  LastmileCallHandler handler;
  {
    zorva::testing::CallHarness harness({}, [&](rtc::CallContextServices& s) {
      s.createLastmileTest = [&](rtc::CallContext& call, const rtc::LastmileProbeSettings& st) {
        return rtc::createLastmileTestController(call, st, clientEnvironment());
      };
    });
    harness.events.handler = &handler;
    rtc::CallContext& call = *harness.context;
    call.signals().lastmileQuality.connect(
        &handler, [&](int q) { handler.events.push_back("quality " + std::to_string(q)); });
    const commons::JsonValue doc(std::string(
        R"({"enable":true,"probeUplink":true,"probeDownlink":false,)"
        R"("expectedUplinkBitrate":400000,"expectedDownlinkBitrate":400000})"));
    onMain([&] { call.setLastmileProbeConfig(doc); });
    ASSERT_TRUE(waitOnMain([&] {
      auto* test = dynamic_cast<rtc::LastmileTestController*>(call.lastmileTest());
      if (test == nullptr) return false;
      probeClient_ = dynamic_cast<rtc::LastmileTestClient*>(test->clientForTest());
      return test->detectPhaseForTest() == rtc::LastmileTestController::kDetectPingPong;
    }));
    for (int i = 0; i < 1000 && handler.events.size() < 2; ++i) step(10);
    // The uplink request is refused with code 1: state 3 after the grade.
    ASSERT_GE(handler.events.size(), 2u);
    EXPECT_EQ("quality 1", handler.events[0]);
    EXPECT_EQ("result 3", handler.events.back());

    // A second probe, stopped as a join stops it: no further report.
    const size_t reported = handler.events.size();
    onMain([&] { call.setLastmileProbeConfig(doc); });
    onMain([&] {
      ASSERT_NE(nullptr, call.lastmileTest());
      probeClient_ = nullptr;
      call.stopLastmileProbe();
      EXPECT_EQ(nullptr, call.lastmileTest());
    });
    xpal_vclock_advance(5000);
    onMain([] {});
    EXPECT_EQ(reported, handler.events.size());
    onMain([&] { harness.context.reset(); });
  }
}

}  // namespace
}  // namespace zorva::lastmile_end_to_end_tests
