/*
 * Checks how the feature reporter drains usage records, filters them and packs them for sending. A
 * test puts records in host_.nextDrain; a flush or a timer tick makes the reporter drain them, and
 * the packages that leave are read back from host_. Time is virtual and the reporter is used on
 * the main queue. The report policy is shared by the process and is reset around each test.
 */
#include "tracer/feature_reporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tracer/metadata_report_policy.h"
#include "tracer_test_host.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::tracer {
namespace {

using testing::runOnMain;

constexpr uint64_t kFeatureStartTick = 600000;
constexpr int64_t kFeatureWallMs = 1700000000000;

// As with the API reporter's fixture, this one hides the class of the same name, so the reporter
// is written tracer::FeatureReporter.
class FeatureReporter : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clearAllMetadataConfig();
    MetadataReportPolicy::instance().resetForTest();
    xpal_vclock_enable(kFeatureStartTick, kFeatureWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    // Maps a feature id to its category and subcategory. Ids without an entry, such as 99, count
    // as unknown, and the category blacklist is matched against these names.
    host_.categories = {{2, {"AUDIO", "AINS"}},
                        {3, {"AUDIO", "AIAEC"}},
                        {4, {"AUDIO", "HS"}},
                        {5, {"VIDEO", "SR"}},
                        {6, {"VIDEO", "PVC"}}};
    makeReporter();
  }
  void TearDown() override {
    runOnMain([this] { reporter_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
    testing::clearAllMetadataConfig();
    MetadataReportPolicy::instance().resetForTest();
  }
  // The old reporter is destroyed before the new one is built. A new reporter's interval starts at
  // the current virtual time, which TheIntervalIsReadWhenTheReporterIsBuilt depends on.
  void makeReporter() {
    runOnMain([this] {
      reporter_.reset();
      reporter_ = std::make_unique<tracer::FeatureReporter>();
    });
    host_.feature = reporter_.get();
  }
  // The id also sets the duration, so feature 2 lasts 4000, and paramChars sets the length of the
  // parameter for the tests of the size limit.
  static FeatureUsageRecord usage(int32_t id, size_t paramChars = 10) {
    FeatureUsageRecord r;
    r.lts = kFeatureWallMs;
    r.featureId = id;
    r.dur = 2000 * id;
    r.param = std::string(paramChars, 'p');
    r.name = "feature" + std::to_string(id);
    return r;
  }
  void setContext(const MetadataContext& c = {"s", "svc", "4.1", 42}) {
    runOnMain([&] { reporter_->updateContext(c); });
  }
  // The records are not handed to the reporter: they wait in host_ until the flush drains them. If
  // the reporter does not drain, they stay there and the next call replaces them.
  void flushWith(std::vector<FeatureUsageRecord> records) {
    host_.nextDrain = std::move(records);
    runOnMain([&] { reporter_->flush(); });
  }
  std::vector<std::vector<int32_t>> packages() const {
    std::vector<std::vector<int32_t>> out;
    for (const auto& g : host_.featureGroups()) {
      std::vector<int32_t> ids;
      for (const auto& item : g.items) ids.push_back(item.featureId);
      out.push_back(ids);
    }
    return out;
  }
  void reloadWith(const std::string& json) {
    testing::setMetadataConfig(json);
    runOnMain([] { MetadataReportPolicy::instance().reload(); });
  }

  testing::TracerTestHost host_;
  std::unique_ptr<tracer::FeatureReporter> reporter_;
};

TEST_F(FeatureReporter, OneFlushLeavesInOnePackageWithTheContext) {
  setContext();
  flushWith({usage(2), usage(3), usage(4), usage(5), usage(6)});
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{2, 3, 4, 5, 6}}), packages());
  const auto g = host_.featureGroups().at(0);
  EXPECT_EQ("s", g.sid);
  EXPECT_EQ("svc", g.serviceId);
  EXPECT_EQ("4.1", g.ver);
  EXPECT_EQ(42, g.vid);
  EXPECT_EQ(4000, g.items[0].dur);
  EXPECT_EQ(kFeatureWallMs, g.items[0].lts);
}

TEST_F(FeatureReporter, TheTimerDrainsAtTheInterval) {
  setContext();
  host_.nextDrain = {usage(2)};
  // The first drain comes a full interval of 30000 ms after the reporter was built, not at once.
  xpal_vclock_advance(29999);
  EXPECT_EQ(0, host_.drains);
  xpal_vclock_advance(1);
  EXPECT_EQ(1, host_.drains);
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{2}}), packages());
}

TEST_F(FeatureReporter, PackagesFollowTheLimits) {
  struct Case {
    const char* name;
    int32_t maxItems;
    int32_t maxRaw;
    std::vector<FeatureUsageRecord> records;
    std::vector<std::vector<int32_t>> packages;
  };
  // In "300 bytes", 200 + 150 is over the limit and starts a new package, while 150 + 100 fits. In
  // "400 among others" the large record closes the package before it and takes no one in after it.
  // Item limits of 0 and -1 still let one record through per package.
  const std::vector<Case> cases = {
      {"two items",
       2,
       1500,
       {usage(2), usage(3), usage(4), usage(5), usage(6)},
       {{2, 3}, {4, 5}, {6}}},
      {"300 bytes", 30, 300, {usage(2, 200), usage(3, 150), usage(4, 100)}, {{2}, {3, 4}}},
      {"400 alone", 30, 300, {usage(2, 400)}, {{2}}},
      {"400 among others", 30, 300, {usage(2, 100), usage(3, 400), usage(4, 100)}, {{2}, {3}, {4}}},
      {"64 KiB", 30, 1500, {usage(2, 65536), usage(3)}, {{2}, {3}}},
      {"no items", 0, 1500, {usage(2), usage(3)}, {{2}, {3}}},
      {"negative items", -1, 1500, {usage(2), usage(3)}, {{2}, {3}}},
      {"huge items", 2147483647, 2147483647, {usage(2), usage(3)}, {{2, 3}}},
  };
  setContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.records.clear();
    // One reporter serves all cases, so both limits are set each time; otherwise a case would run
    // with those of the case before.
    runOnMain([&] {
      reporter_->setLimit(c.maxItems, kLimitItemsPerPackage);
      reporter_->setLimit(c.maxRaw, kLimitRawPackageSize);
    });
    flushWith(c.records);
    EXPECT_EQ(c.packages, packages());
  }
}

TEST_F(FeatureReporter, UpdateContextWithOnlyAVidKeepsTheRest) {
  setContext({"s", "svc", "4.1", 42});
  setContext({"", "", "", 7});
  runOnMain([&] {
    EXPECT_EQ((MetadataContext{"s", "svc", "4.1", 7}), reporter_->contextForTest());
  });
  runOnMain([&] { reporter_->reset(); });
  runOnMain([&] { EXPECT_EQ(MetadataContext{}, reporter_->contextForTest()); });
}

TEST_F(FeatureReporter, TheFeatureBlacklistDropsEveryRecord) {
  setContext();
  // The blacklist works after the drain: the records are taken from the host, as the count of 1
  // shows, and then dropped.
  reloadWith(R"({"rtc.metadata.id_blacklist":"F:[ALL]"})");
  flushWith({usage(2), usage(5)});
  EXPECT_EQ(1, host_.drains);
  EXPECT_TRUE(host_.records.empty());
  reloadWith(
      R"({"rtc.metadata.id_blacklist":"F:[5]", "rtc.metadata.category_blacklist":"AUDIO:AIAEC"})");
  // Feature 5 goes by its id and feature 3 by its category AUDIO:AIAEC. Feature 2 is AUDIO too but
  // has the subcategory AINS, so it stays, and so does 6.
  flushWith({usage(2), usage(3), usage(5), usage(6)});
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{2, 6}}), packages());
}

TEST_F(FeatureReporter, SwitchedOffByTypeThreeItDoesNotDrain) {
  setContext();
  runOnMain([&] { reporter_->setEnabled(0, kReportTypeApi); });
  flushWith({usage(2)});
  EXPECT_EQ(1u, host_.records.size()) << "type 1 is the API reporter's";
  for (int32_t type : {kReportTypeFeature, kReportTypeAll}) {
    runOnMain([&] { reporter_->setEnabled(0, type); });
    // While switched off the flush returns without draining, so the count stays at 1; once on
    // again it becomes 2.
    flushWith({usage(2)});
    EXPECT_EQ(1, host_.drains) << "the collector keeps its samples";
    runOnMain([&] { reporter_->setEnabled(1, type); });
    flushWith({usage(2)});
    EXPECT_EQ(2, host_.drains);
    // Puts the count back for the second round. Packages are not cleared, so the total is one from
    // before the loop and one per round, three in all.
    host_.drains = 1;
  }
  EXPECT_EQ(3u, host_.records.size());
}

TEST_F(FeatureReporter, AFeatureWithoutARowIsSkipped) {
  setContext();
  ::testing::internal::CaptureStdout();
  // The unknown id 99 sits between two known ones, to show that it costs only its own record and
  // not the rest of the drain.
  flushWith({usage(2), usage(99), usage(3)});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ("[TRACER2] ERROR: Feature : 99 doesn't exist!!!\n", out);
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{2, 3}}), packages());
}

TEST_F(FeatureReporter, WithoutSidVidOrServiceIdTheFlushDropsItsRecords) {
  const std::vector<MetadataContext> contexts = {
      {"", "svc", "v", 5}, {"s", "svc", "v", 0}, {"s", "", "v", 5}};
  for (const MetadataContext& c : contexts) {
    // Without the reset, an empty field would keep the value from the context before, and the case
    // would not lack what it is meant to lack.
    runOnMain([&] { reporter_->reset(); });
    setContext(c);
    flushWith({usage(2)});
  }
  EXPECT_TRUE(host_.records.empty());
  runOnMain([&] { reporter_->reset(); });
  setContext();
  // The context is complete now and the drain is empty, so a package could only come from records
  // held back earlier.
  flushWith({});
  EXPECT_TRUE(host_.records.empty()) << "the dropped records are not sent later";
}

TEST_F(FeatureReporter, TheIntervalIsReadWhenTheReporterIsBuilt) {
  setContext();
  reloadWith(R"({"rtc.metadata.feature_report_interval":1000})");
  xpal_vclock_advance(1000);
  EXPECT_EQ(0, host_.drains) << "the running reporter keeps its interval";
  // The API reporter takes a changed interval at its next tick; this one has to be built again.
  // The new one starts at 1000 ms and drains at 2000.
  makeReporter();
  setContext();
  xpal_vclock_advance(999);
  EXPECT_EQ(0, host_.drains);
  xpal_vclock_advance(1);
  EXPECT_EQ(1, host_.drains);
}

TEST_F(FeatureReporter, CallRecordsAreIgnored) {
  setContext();
  ApiTraceRecord r;
  r.sid = "s";
  r.payload = std::make_unique<ApiInvocationRecord>();
  runOnMain([&] { reporter_->addRecord(r); });
  // Draining nothing means that a package could only come from the call record added above.
  flushWith({});
  EXPECT_TRUE(host_.records.empty());
}

}  // namespace
}  // namespace zorva::tracer
