// The thin forwards through which other parts of the engine reach the
// engine event forwarder, the engine context, the network monitor and the
// report service of one connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/network_monitor.h"
#include "connection_services_fixture.h"
#include "service/engine_event_ids.h"
#include "service/rtc_context.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::testing {
namespace {

// What the connection's observers heard of the forwarded events.
class ForwardsObserverLog : public rtc::IRtcConnectionObserver {
 public:
  void onNetworkTypeChanged(int type) override {
    heard.push_back("networkType:" + std::to_string(type));
  }
  void onLastmileQuality(int quality) override {
    heard.push_back("lastmileQuality:" + std::to_string(quality));
  }
  std::vector<std::string> heard;
};

// The fixture's engine environment with a network monitor of its own.
class ForwardsEnvironment : public ServicesEnvironment {
 public:
  using ServicesEnvironment::ServicesEnvironment;
  std::shared_ptr<base::NetworkMonitor> networkMonitor() override { return monitor; }
  std::shared_ptr<base::NetworkMonitor> monitor;
};

class RtcConnectionForwards : public ConnectionServicesFixture {
 protected:
  void SetUp() override {
    ConnectionServicesFixture::SetUp();
    onMain([this] { conn_->registerObserverInternal(&observer_, nullptr); });
  }
  void TearDown() override {
    onMain([this] { conn_->unregisterObserverInternal(&observer_); });
    ConnectionServicesFixture::TearDown();
  }

  int forward(uint32_t id, std::span<const uint8_t> payload) {
    const int result =
        conn_->forwardEngineEvent(id, static_cast<uint32_t>(payload.size()), payload.data());
    xpal_vclock_run_until_idle();
    return result;
  }

  ForwardsObserverLog observer_;
};

TEST_F(RtcConnectionForwards, EngineEventsReachTheConnectionsObservers) {
  struct Case {
    const char* name;
    uint32_t id;
    uint32_t value;
    bool truncated;
    std::string expected;
  };
  const Case cases[] = {
      {"network type", rtc::kEventNetworkType, 4, false, "networkType:4"},
      {"last-mile quality", rtc::kEventLastmileQuality, 2, false, "lastmileQuality:2"},
      // A payload cut short reads as zero, never past its end.
      {"network type cut short", rtc::kEventNetworkType, 6, true, "networkType:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observer_.heard.clear();
    std::vector<uint8_t> bytes;
    {
      rtc::EventPayloadWriter writer;
      writer.u32(c.value);
      const std::span<const uint8_t> payload = writer.finish();
      bytes.assign(payload.begin(), payload.end());
    }
    if (c.truncated) bytes.resize(bytes.size() - 2);
    EXPECT_EQ(0, forward(c.id, bytes));
    EXPECT_EQ(observer_.heard, std::vector<std::string>{c.expected});
  }

  // The payload is the caller's only during the call: a copy travels.
  {
    std::vector<uint8_t> bytes;
    rtc::EventPayloadWriter writer;
    writer.u32(9);
    const std::span<const uint8_t> payload = writer.finish();
    bytes.assign(payload.begin(), payload.end());
    observer_.heard.clear();
    EXPECT_EQ(0, conn_->forwardEngineEvent(rtc::kEventNetworkType,
                                           static_cast<uint32_t>(bytes.size()), bytes.data()));
    std::fill(bytes.begin(), bytes.end(), 0xFF);
    xpal_vclock_run_until_idle();
    EXPECT_EQ(observer_.heard, std::vector<std::string>{"networkType:9"});
  }

  // Null data with a length is refused; an event nobody receives is
  // dropped quietly.
  observer_.heard.clear();
  EXPECT_EQ(-2, conn_->forwardEngineEvent(rtc::kEventNetworkType, 4, nullptr));
  EXPECT_EQ(0, forward(77777, {}));
  EXPECT_TRUE(observer_.heard.empty());

  // Without the engine context there is nobody to forward to.
  onMain([this] { conn_->stopService(false); });
  const uint8_t one[4] = {};
  EXPECT_EQ(-7, conn_->forwardEngineEvent(rtc::kEventNetworkType, 4, one));
  EXPECT_EQ(-7, conn_->setContextValue(1));
}

TEST_F(RtcConnectionForwards, TheContextKeepsItsValue) {
  ASSERT_NE(conn_->contextForTest(), nullptr);
  EXPECT_EQ(conn_->contextForTest()->contextValue(), 0);
  EXPECT_EQ(0, conn_->setContextValue(INT64_C(0x123456789A)));
  EXPECT_EQ(conn_->contextForTest()->contextValue(), INT64_C(0x123456789A));
  EXPECT_EQ(0, conn_->setContextValue(-1));
  EXPECT_EQ(conn_->contextForTest()->contextValue(), -1);
}

TEST_F(RtcConnectionForwards, NetworkInfoIsAppliedByTheMonitorOnTheMainQueue) {
  base::NetworkInfo info;
  info.networkType = 2;
  info.ipv4Address = "192.0.2.10";
  // The fixture's environment has no monitor.
  EXPECT_EQ(-7, conn_->updateNetworkInfo(info));

  ForwardsEnvironment environment(log_);
  onMain([&] { environment.monitor = base::NetworkMonitor::create(); });
  ASSERT_NE(environment.monitor, nullptr);
  rtc::setEngineEnvironment(&environment);
  std::vector<std::pair<int, int>> changes;
  bool onMainQueue = true;
  base::SignalReceiver receiver;
  environment.monitor->networkTypeChanged.connect(&receiver, [&](bool, int from, int to) {
    onMainQueue = onMainQueue && xpal_mpq_this() == xpal_mpq_main();
    changes.emplace_back(from, to);
  });

  EXPECT_EQ(0, conn_->updateNetworkInfo(info));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{-1, 2}}));
  EXPECT_TRUE(onMainQueue);
  onMain([&] {
    EXPECT_EQ(environment.monitor->networkInfo().networkType, 2);
    EXPECT_EQ(environment.monitor->networkInfo().ipv4Address, "192.0.2.10");
  });

  rtc::setEngineEnvironment(&env_);
  onMain([&] {
    receiver.disconnectAllSignals();
    environment.monitor.reset();
  });
}

TEST_F(RtcConnectionForwards, ReportMessagesGoToTheReportService) {
  const char payload[] = "report-bytes";
  int64_t id = -5;
  // The default services have no report delivery to hand it to.
  EXPECT_EQ(-7, conn_->sendReportMessage(payload, 6, 1, 2, &id));

  RecordingProcessServices services(log_);
  rtc::setConnectionProcessServices(&services);
  const int offMainBefore = log_.offMain;
  services.reportResult = 3;
  services.reportId = 4711;
  EXPECT_EQ(3, conn_->sendReportMessage(payload, 6, 10, 20, &id));
  EXPECT_EQ(id, 4711);
  EXPECT_TRUE(log_.contains("sendReportMessage('report',10,20,-1)"));
  // An id is not required.
  EXPECT_EQ(3, conn_->sendReportMessage(payload, 3, 0, 0, nullptr));
  EXPECT_TRUE(log_.contains("sendReportMessage('rep',0,0,-1)"));
  EXPECT_EQ(log_.offMain, offMainBefore);

  // Nothing to send: refused before the report service hears of it.
  const size_t calls = log_.calls.size();
  EXPECT_EQ(-2, conn_->sendReportMessage(nullptr, 6, 0, 0, &id));
  EXPECT_EQ(-2, conn_->sendReportMessage(payload, 0, 0, 0, &id));
  EXPECT_EQ(log_.calls.size(), calls);
  rtc::setConnectionProcessServices(nullptr);
}

}  // namespace
}  // namespace zorva::testing
