// The process sources behind the call statistics' default environment.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ap/service_environment.h"
#include "base/xpal_wrappers.h"
#include "commons/cache_manager.h"
#include "commons/report_service.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "rtc/stats/stats_environment.h"
#include "service/globals/rtc_globals.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

// Returns whatever the test put in `bytes`, so a test picks the exact figure the environment
// should pass on.
struct FixedReportService : commons::ReportService {
  uint32_t bytes = 0;
  uint32_t getTxBytes() const override { return bytes; }
};

class StatsEnvironmentDefault : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock goes on before the main queue is taken; TearDown undoes the two in reverse
    // order.
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    RtcGlobalsOptions o;
    o.cacheDirectory = "/nonexistent-dir.invalid";
    // The getter reports failure and leaves both outputs unwritten, and the cache directory above
    // does not exist, so the globals have to start without either.
    o.openFileLimit.get = [](uint64_t*, uint64_t*) { return -1; };
    onMain([&] {
      globals_ = std::make_unique<RtcGlobals>(std::move(o));
      globals_->initService();
    });
  }
  void TearDown() override {
    // The globals are destroyed on the main queue, where they were made. Work still queued then
    // runs out before the queue is given back.
    onMain([&] { globals_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    // `fn` and the locals it captures are used by reference, and callers read the results straight
    // afterwards, so this relies on the call returning after `fn` has run. A failed ASSERT here
    // leaves just this helper, not the test.
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  std::unique_ptr<RtcGlobals> globals_;
};

TEST_F(StatsEnvironmentDefault, ReportBytesComeFromTheInstalledReportService) {
  StatsEnvironment& env = defaultStatsEnvironment();
  // Both start values differ from the expected ones, so a lambda that did not run would fail the
  // test.
  uint32_t without = 1;
  uint32_t with = 0;
  onMain([&] {
    without = env.reportTxBytes();
    auto reports = std::make_shared<FixedReportService>();
    reports->bytes = 0xfffffff0u;
    globals_->serviceEnvironment()->setReportService(reports);
    with = env.reportTxBytes();
  });
  EXPECT_EQ(without, 0u);
  EXPECT_EQ(with, 0xfffffff0u);
}

TEST_F(StatsEnvironmentDefault, WithoutAServiceObjectNoErrorsArePending) {
  // Starts as zeros, so each -1 must come from the call.
  std::array<int32_t, 3> errors{};
  onMain([&] { errors = defaultStatsEnvironment().takePendingErrors(); });
  EXPECT_EQ(errors, (std::array<int32_t, 3>{-1, -1, -1}));
}

// The call management installs the collector the engine globals start.
TEST_F(StatsEnvironmentDefault, TheInstalledCollectorFactoryMakesAndStartsTheCollector) {
  IRtcStatsCollector* made = nullptr;
  IRtcStatsCollector* again = nullptr;
  onMain([&] {
    RtcGlobals::setDefaultStatsCollectorFactory(&createRtcStatsCollector);
    made = globals_->ensureStatsCollector();
    again = globals_->ensureStatsCollector();
  });
  // The factory is static and would outlive this test. It is cleared before the ASSERT below,
  // which returns early on failure.
  RtcGlobals::setDefaultStatsCollectorFactory(nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(dynamic_cast<report::RtcStatsCollector*>(made), nullptr);
  EXPECT_EQ(made, again);  // one per service
  EXPECT_EQ(made, globals_->statsCollector());
}

// The figure counts the report document's entries, loaded ones included.
TEST(StatsEnvironment, ReportCacheCountFollowsTheReportDocument) {
  // `mkdtemp` replaces the six X characters in place, so the path has to be a writable string.
  std::string dir = (std::filesystem::temp_directory_path() / "zp_stats_cacheXXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  {
    commons::CacheManager cm(dir);
    EXPECT_EQ(cm.reportCacheCount(), 0u);
    commons::ReportCacheEntries mine;
    for (int i = 0; i < 3; ++i) mine[i].payload = "r" + std::to_string(i);
    cm.exchangeReportEntries(mine);
    EXPECT_EQ(cm.reportCacheCount(), 3u);
    // Writes the three entries out before this manager goes away; the next one on the same
    // directory must count them.
    cm.flush(commons::kCacheTypeReport);
  }
  {
    commons::CacheManager again(dir);
    EXPECT_EQ(again.reportCacheCount(), 3u);
    commons::ReportCacheEntries none;
    // Exchanging an empty set takes the count from 3 to 0: entries are replaced, not merged.
    again.exchangeReportEntries(none);
    EXPECT_EQ(again.reportCacheCount(), 0u);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace zorva::rtc
