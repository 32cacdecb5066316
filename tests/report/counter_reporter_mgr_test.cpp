// The counter reporter manager's queues, due check, tagged pass and forced
// report, on the virtual clock.
#include "report/counter_reporter_mgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/service_log_capture.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report {
namespace {

constexpr uint64_t kCrmStartTick = 500000;
constexpr int64_t kCrmStartWallMs = 1700000000000;
constexpr const char* kCrmConfigKeys[] = {"rtc.report.counter_interval", "rtc.report.counter_scale",
                                          "rtc.report.counter_full_period"};

class CrmSink : public ICounterReportSink {
 public:
  void reportCounters(const std::vector<CounterItem>& counters) override {
    if (!keepRecords) {
      // Only the size and the first record, for the bulk cases.
      lists.emplace_back(counters.begin(), counters.begin() + 1);
      bulkSizes.push_back(counters.size());
      return;
    }
    lists.push_back(counters);
    ticks.push_back(xpal_tick_now() - origin);
  }
  std::vector<size_t> sizes() const {
    std::vector<size_t> s;
    for (const auto& l : lists) s.push_back(l.size());
    return s;
  }
  std::vector<std::vector<CounterItem>> lists;
  std::vector<uint64_t> ticks;  // ms after `origin`
  uint64_t origin = 0;          // when the manager was made
  bool keepRecords = true;
  std::vector<size_t> bulkSizes;
};

std::vector<CounterItem> crmRecords(size_t n, int32_t counterId, const std::string& tag = {},
                                    const std::string& keyText = "k") {
  std::vector<CounterItem> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i].counterId = counterId;
    v[i].keyText = keyText;
    v[i].value = static_cast<int32_t>(i);
    v[i].tag = tag;
  }
  return v;
}

class CounterReporterMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kCrmStartTick, kCrmStartWallMs);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    onMain([this] { mgr_.reset(); });
    xpal_vclock_run_until_idle();
    const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
    if (h > 0) {
      for (const char* key : kCrmConfigKeys) xpal_value_rm(h, key);
      xpal_kobj_close(h);
    }
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // Makes the manager now (the start of its periods), with `config` applied
  // first when given.
  void make(const char* config = nullptr) {
    if (config != nullptr) {
      ASSERT_EQ(0, commons::setGlobalParameters(config, 50));
    }
    onMain([this] {
      mgr_ = std::make_unique<report::CounterReporterMgr>();
      mgr_->setSink(&sink_);
      sink_.origin = xpal_tick_now();
    });
  }
  void add(const std::vector<CounterItem>& v) {
    onMain([&] { mgr_->addCounters(&v); });
  }
  // Moves the clock to `ms` after the manager was made.
  void advanceTo(uint64_t ms) {
    ASSERT_GE(sink_.origin + ms, xpal_tick_now());
    xpal_vclock_advance(sink_.origin + ms - xpal_tick_now());
  }

  CrmSink sink_;
  std::unique_ptr<report::CounterReporterMgr> mgr_;
};

// Past the first interval, an untagged counter waits until its queue holds
// more than scale x 55 records (44); then at most 55 go per tick.
TEST_F(CounterReporterMgr, UntaggedRecordsWaitForTheThreshold) {
  struct Case {
    size_t records;
    std::vector<size_t> atNextTick;
    std::vector<size_t> atTheTickAfter;
  };
  const Case cases[] = {
      {44, {}, {}},
      {45, {45}, {}},
      {100, {55}, {45}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    sink_ = {};
    make();
    advanceTo(2000);  // the first tick lies in the period's first interval
    add(crmRecords(c.records, 7));
    advanceTo(3999);
    EXPECT_TRUE(sink_.lists.empty());
    advanceTo(4000);
    EXPECT_EQ(sink_.sizes(), c.atNextTick);
    sink_.lists.clear();
    advanceTo(6000);
    EXPECT_EQ(sink_.sizes(), c.atTheTickAfter);
    onMain([this] { mgr_.reset(); });
  }
}

// Below the threshold, records go only in ticks within the first interval
// of each full period, never at the period's exact start.
TEST_F(CounterReporterMgr, PeriodicPassRunsInTheFirstIntervalOfEachPeriod) {
  struct Case {
    const char* config;
    uint64_t horizon;
    std::vector<uint64_t> handedAt;
  };
  const Case cases[] = {
      {nullptr, 64000, {2000, 32000, 62000}},
      {R"({"rtc.report.counter_interval":5000,"rtc.report.counter_full_period":10000})", 30000,
       {5000, 15000, 25000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.horizon);
    sink_ = {};
    make(c.config);
    add(crmRecords(1, 3));
    for (uint64_t t = 1000; t <= c.horizon; t += 1000) {
      const size_t before = sink_.lists.size();
      advanceTo(t);
      // Each list handed on is followed by a fresh record.
      if (sink_.lists.size() != before) add(crmRecords(1, 3));
    }
    EXPECT_EQ(sink_.ticks, c.handedAt);
    onMain([this] { mgr_.reset(); });
  }
}

// A tagged counter goes at the next tick whatever the clock, topped up with
// the waiting untagged records of its own counter only.
TEST_F(CounterReporterMgr, TaggedCounterGoesAtTheNextTickWithItsUntaggedRecords) {
  // A scale of 10 holds up to 550 untagged records, so only the top-up
  // takes them.
  make(R"({"rtc.report.counter_scale":10})");
  advanceTo(2500);
  add(crmRecords(100, 9));
  add(crmRecords(5, 10));
  add(crmRecords(1, 9, "room-a"));
  advanceTo(4000);
  ASSERT_EQ(sink_.sizes(), std::vector<size_t>{55});
  EXPECT_EQ(sink_.lists[0][0].tag, "room-a");
  for (size_t i = 1; i < 55; ++i) {
    EXPECT_EQ(sink_.lists[0][i].counterId, 9);
    EXPECT_TRUE(sink_.lists[0][i].tag.empty());
    EXPECT_EQ(sink_.lists[0][i].value, static_cast<int32_t>(i - 1));  // oldest first
  }
  // 46 of counter 9 and 5 of counter 10 still wait.
  EXPECT_EQ(mgr_->pendingForTest(), 51u);
}

TEST_F(CounterReporterMgr, OverlongTagQueueGoesInFullListsWithAWarning) {
  zorva::testing::ServiceLogCapture logs;
  make();
  advanceTo(2500);
  add(crmRecords(60, 4, "t"));
  add(crmRecords(3, 4));
  advanceTo(4000);
  ASSERT_EQ(sink_.sizes(), (std::vector<size_t>{55, 8}));
  for (const CounterItem& c : sink_.lists[0]) EXPECT_EQ(c.tag, "t");
  EXPECT_EQ(sink_.lists[1][4].tag, "t");
  EXPECT_TRUE(sink_.lists[1][5].tag.empty());
  EXPECT_EQ(mgr_->pendingForTest(), 0u);
  EXPECT_EQ(logs.count("same tag counter size should not exceed kMaxCollectCounters[55]"), 1);
}

TEST_F(CounterReporterMgr, ForceReportEmptiesEveryQueue) {
  make();
  advanceTo(2500);
  add(crmRecords(120, 2));
  add(crmRecords(2, 6, "x"));
  onMain([this] { mgr_->forceReport(); });
  EXPECT_EQ(sink_.sizes(), (std::vector<size_t>{55, 55, 10, 2}));
  EXPECT_EQ(sink_.lists[2].back().value, 119);
  EXPECT_EQ(mgr_->pendingForTest(), 0u);

  // Without a sink the records leave their queues all the same.
  onMain([this] { mgr_->setSink(nullptr); });
  add(crmRecords(120, 2));
  onMain([this] { mgr_->forceReport(); });
  EXPECT_EQ(mgr_->pendingForTest(), 0u);
  EXPECT_EQ(sink_.lists.size(), 4u);
}

// A period or interval below 1 ms (the modulo would divide by zero) and a
// negative or infinite scale keep their defaults; the manager still works.
TEST_F(CounterReporterMgr, UnusableSettingsKeepTheirDefaults) {
  const char* cases[] = {
      R"({"rtc.report.counter_interval":0,"rtc.report.counter_full_period":0,"rtc.report.counter_scale":-1})",
      R"({"rtc.report.counter_interval":-5,"rtc.report.counter_full_period":-30000,"rtc.report.counter_scale":1e999})",
  };
  for (const char* config : cases) {
    SCOPED_TRACE(config);
    sink_ = {};
    make(config);
    EXPECT_EQ(mgr_->intervalMs(), 2000);
    EXPECT_EQ(mgr_->fullPeriodMs(), 30000);
    EXPECT_EQ(mgr_->scale(), 0.8);
    add(crmRecords(1, 1));
    advanceTo(2000);
    EXPECT_EQ(sink_.sizes(), std::vector<size_t>{1});
    onMain([this] { mgr_.reset(); });
  }
}

TEST_F(CounterReporterMgr, HostileListsAreBoundedOrIgnored) {
  make();
  advanceTo(2500);
  onMain([this] { mgr_->addCounters(nullptr); });
  const std::vector<CounterItem> none;
  add(none);
  EXPECT_EQ(mgr_->pendingForTest(), 0u);

  // 100000 records of one key: one full list per tick, never more.
  add(crmRecords(100000, 5));
  advanceTo(4000);
  EXPECT_EQ(sink_.sizes(), std::vector<size_t>{55});
  // A 1 MiB tag travels like any other.
  add(crmRecords(2, 5, std::string(1 << 20, 't')));
  sink_.lists.clear();
  sink_.keepRecords = false;
  onMain([this] { mgr_->forceReport(); });
  ASSERT_EQ(sink_.bulkSizes.size(), 1819u);
  for (size_t n : sink_.bulkSizes) EXPECT_LE(n, report::CounterReporterMgr::kMaxCollectCounters);
  EXPECT_EQ(sink_.bulkSizes.back(), 2u);
  EXPECT_EQ(sink_.lists.back()[0].tag.size(), 1u << 20);
  EXPECT_EQ(mgr_->pendingForTest(), 0u);
}

}  // namespace
}  // namespace zorva::report
