#include "transport/proxy_manager/config_watcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transport/proxy_manager/proxy_interfaces.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace transport::testing {
namespace {

TEST(AutoFallbackOptionsTest, PatientTimeBounds) {
  struct Case {
    const char* text;
    uint32_t patient;
    bool never;
  } cases[] = {
      {"", 2000, false},
      {"not json", 2000, false},
      {R"({"patient_time": -5})", 18000000, false},
      {R"({"patient_time": -1})", 2000, false},
      {R"({})", 2000, false},
      {R"({"patient_time": 20000000})", 18000000, false},
      {R"({"patient_time": 17999999, "never_backwards": true})", 17999999, true},
      {R"({"patient_time": "300", "never_backwards": 1})", 2000, false},
      {R"({"patient_time": 4294967296500})", 500, false},  // low 32 bits
  };
  for (const Case& c : cases) {
    const AutoFallbackOptions options = parseAutoFallbackOptions(c.text);
    EXPECT_EQ(options.patientMs, c.patient) << c.text;
    EXPECT_EQ(options.neverBackwards, c.never) << c.text;
  }
}

class RecordingSink : public IAutoFallbackSink {
 public:
  void ApplyAutoFallbackConfig(const ProxyConfig& config, zorva::ap::IAccessPointClient*) override {
    configs.push_back(config);
  }
  std::vector<ProxyConfig> configs;
};

class ConfigWatcherTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      watcher().SetSink(&sink_);
    });
  }
  void cleanup() override { facility_.reset(); }
  TransportConfigWatcher& watcher() { return facility_->watcher(); }
  bool apply(int mode, const std::string& options) {
    return onMainGet<bool>([&] {
      AutoFallbackConfig config;
      config.mode = mode;
      config.options = options;
      return watcher().Apply(config);
    });
  }
  size_t count() {
    return onMainGet<size_t>([&] { return sink_.configs.size(); });
  }
  ProxyConfig last() {
    return onMainGet<ProxyConfig>([&] { return sink_.configs.back(); });
  }

  RecordingSink sink_;
  std::unique_ptr<TransportFacility> facility_;
};

TEST_F(ConfigWatcherTest, NoDatagramRequestsFallbackEveryPatientTime) {
  ASSERT_TRUE(apply(1, R"({"patient_time": 500})"));
  const size_t afterApply = count();  // Stop tells the sink "no proxy"
  ASSERT_GE(afterApply, 1u);
  EXPECT_EQ(last().type, kProxyTypeNone);
  advance(499);
  EXPECT_EQ(count(), afterApply);
  advance(1);
  ASSERT_EQ(count(), afterApply + 1);
  EXPECT_EQ(last().type, 16u);
  EXPECT_EQ(last().autoFallback, 1u);
  advance(500);
  EXPECT_EQ(count(), afterApply + 2);
}

TEST_F(ConfigWatcherTest, ModeTwoAsksWithoutAutoFallbackValue) {
  ASSERT_TRUE(apply(2, ""));
  advance(2000);
  EXPECT_EQ(last().type, 16u);
  EXPECT_EQ(last().autoFallback, 0u);
}

TEST_F(ConfigWatcherTest, SameSettingsTwiceDoNotRestart) {
  ASSERT_TRUE(apply(1, R"({"patient_time": 1000})"));
  advance(600);
  EXPECT_FALSE(apply(1, R"({"patient_time": 1000})"));
  const size_t before = count();
  advance(400);  // the first timer still fires at 1000
  EXPECT_EQ(count(), before + 1);
}

TEST_F(ConfigWatcherTest, FirstDatagramStopsAndDropsProxy) {
  ASSERT_TRUE(apply(1, ""));
  advance(2000);
  onMain([&] { watcher().OnDatagramReceived(); });
  EXPECT_EQ(last().type, kProxyTypeNone);
  EXPECT_FALSE(onMainGet<bool>([&] { return watcher().IsWatchingForTest(); }));
  const size_t before = count();
  onMain([&] { watcher().OnDatagramReceived(); });  // done: ignored
  advance(4000);
  EXPECT_EQ(count(), before);
}

TEST_F(ConfigWatcherTest, NeverBackwardsKeepsActiveFallback) {
  ASSERT_TRUE(apply(1, R"({"never_backwards": true})"));
  advance(2000);
  onMain([&] {
    facility_->proxyChangeSignal.emit(0u, 10005u, std::string("127.0.0.1"), 0u, std::string());
  });
  EXPECT_EQ(onMainGet<UctConnector*>([&] { return watcher().ConnectorForTest(); }), nullptr);
  const size_t before = count();
  onMain([&] { watcher().OnDatagramReceived(); });
  EXPECT_EQ(count(), before);
}

TEST_F(ConfigWatcherTest, MalformedOptionsKeepDefaults) {
  ASSERT_TRUE(apply(1, R"({"patient_time": 700})"));
  EXPECT_TRUE(apply(1, "{broken"));
  EXPECT_EQ(onMainGet<uint32_t>([&] { return watcher().PatientMsForTest(); }), 2000u);
}

TEST_F(ConfigWatcherTest, NetworkChangeRestartsWatch) {
  ASSERT_TRUE(apply(1, R"({"patient_time": 1000})"));
  onMain([&] { watcher().OnDatagramReceived(); });
  onMain([&] { shim_->networkChanged.emit(false, 1, 2); });
  EXPECT_TRUE(onMainGet<bool>([&] { return watcher().IsWatchingForTest(); }));
  const size_t before = count();
  advance(1000);
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(last().type, 16u);
}

TEST_F(ConfigWatcherTest, FacilityAppliesThroughProxyManager) {
  onMain([&] { facility_->watcher().SetSink(nullptr); });
  EXPECT_TRUE(onMainGet<bool>([&] {
    AutoFallbackConfig config;
    config.mode = 1;
    config.options = R"({"patient_time": 100})";
    return facility_->SetAutoFallbackConfig(config);
  }));
  EXPECT_FALSE(onMainGet<bool>([&] {
    AutoFallbackConfig config;
    config.mode = 1;
    config.options = R"({"patient_time": 100})";
    return facility_->SetAutoFallbackConfig(config);
  }));
  // Without a selector factory type 16 yields no strategy: no proxy, but
  // the manager holds the configuration.
  advance(100);
  EXPECT_EQ(onMainGet<int>([&] { return facility_->GetProxyType(); }), 0);
}

}  // namespace
}  // namespace transport::testing
