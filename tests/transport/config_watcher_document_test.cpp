// The automatic-fallback options document as the watcher receives it again
// and again: a changed document restarts the watch with its own patient time;
// a malformed one counts as empty, so after a document that already holds the
// defaults it changes nothing and the running watch goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/proxy_manager/config_watcher.h"
#include "transport/proxy_manager/proxy_interfaces.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace transport::testing {
namespace {

class CountingSink : public IAutoFallbackSink {
 public:
  void ApplyAutoFallbackConfig(const ProxyConfig& config, zorva::ap::IAccessPointClient*) override {
    types.push_back(config.type);
  }
  std::vector<uint32_t> types;
};

class ConfigWatcherDocumentTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      facility_->watcher().SetSink(&sink_);
    });
  }
  void cleanup() override { facility_.reset(); }
  bool apply(const std::string& options) {
    return onMainGet<bool>([&] {
      AutoFallbackConfig config;
      config.mode = 1;
      config.options = options;
      return facility_->watcher().Apply(config);
    });
  }
  // Fallback requests (type 16) the sink has seen.
  size_t requests() {
    return onMainGet<size_t>([&] {
      size_t n = 0;
      for (uint32_t t : sink_.types) n += t == 16u ? 1 : 0;
      return n;
    });
  }

  CountingSink sink_;
  std::unique_ptr<TransportFacility> facility_;
};

TEST_F(ConfigWatcherDocumentTest, ChangedDocumentRestartsWithItsPatientTime) {
  ASSERT_TRUE(apply(R"({"patient_time": 500})"));
  advance(300);
  ASSERT_TRUE(apply(R"({"patient_time": 800, "never_backwards": false})"));
  EXPECT_EQ(onMainGet<uint32_t>([&] { return facility_->watcher().PatientMsForTest(); }), 800u);
  advance(799);  // the old period would have fired at 500
  EXPECT_EQ(requests(), 0u);
  advance(1);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(ConfigWatcherDocumentTest, MalformedDocumentAfterDefaultsChangesNothing) {
  ASSERT_TRUE(apply(R"({"patient_time": 900})"));
  ASSERT_TRUE(apply(R"({"patient_time": 2000})"));
  advance(1500);
  const size_t before = onMainGet<size_t>([&] { return sink_.types.size(); });
  for (const char* text : {"{broken", "[1, 2", "\"patient_time\": 5", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(apply(text));
  }
  EXPECT_EQ(onMainGet<size_t>([&] { return sink_.types.size(); }), before);  // no restart
  advance(500);  // the watch started by the last good document fires on time
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(onMainGet<uint32_t>([&] { return facility_->watcher().PatientMsForTest(); }), 2000u);
}

}  // namespace
}  // namespace transport::testing
