/*
 * Drives the API reporter on the main queue under a virtual clock and checks which call records
 * leave, in which packages and when. Records enter through add(), which then runs the queue until
 * it is idle; finished packages collect in host_, where packageSizes() and invocationGroups() read
 * them back in order of arrival. The report policy, the descriptor table and the logger's last sid
 * are shared by the whole process, so the first fixture resets them before and after its tests. A
 * second fixture runs the same reporter with the log service on and compares the packages with the
 * logged lines.
 */
#include "tracer/api_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log_test_support.h"
#include "tracer/api_descriptor.h"
#include "tracer/api_logger.h"
#include "tracer/metadata_report_policy.h"
#include "tracer_test_host.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::tracer {
namespace {

using testing::runOnMain;

constexpr uint64_t kReporterStartTick = 500000;
// 2023-11-14 22:13:20 UTC.
constexpr int64_t kReporterWallMs = 1700000000000;
// 6,400,000 ms after kReporterWallMs, which is 1 h 46 min 40 s after 22:13:20. In seconds it is
// 19676 * 86400, a whole number of UTC days.
constexpr int64_t kMidnightMs = 1700006400000;  // 2023-11-15 00:00:00 UTC

// The fixture has the same name as the class it tests. Inside this unnamed namespace the plain
// name means the fixture, so the reporter itself has to be written tracer::ApiReporter.
class ApiReporter : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clearAllMetadataConfig();
    MetadataReportPolicy::instance().resetForTest();
    ApiLogger::resetForTest();
    ApiDescriptorTable::setInstanceForTest(&table_);
    // The virtual clock is on before the reporter is built, so the report interval counts from
    // kReporterStartTick and the tests can step to the exact millisecond of a tick.
    xpal_vclock_enable(kReporterStartTick, kReporterWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    runOnMain([this] { reporter_ = std::make_unique<tracer::ApiReporter>(); });
    host_.api = reporter_.get();
  }
  void TearDown() override {
    // The reporter is destroyed on the main queue, where it was also built and used. The run until
    // idle then finishes tasks it left behind, while the main queue, the descriptor table and the
    // virtual clock are still there.
    runOnMain([this] { reporter_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
    // The static pointer refers to table_, a member of this fixture, so it must be cleared before
    // the fixture goes away.
    ApiDescriptorTable::setInstanceForTest(nullptr);
    ApiLogger::resetForTest();
    testing::clearAllMetadataConfig();
    MetadataReportPolicy::instance().resetForTest();
  }

  // Builds a call record whose time is set both outside and in the payload. The pair of classId
  // and apiId must have a row in table_, or the reporter ignores the record.
  static ApiTraceRecord record(const std::string& sid, int32_t classId, int32_t apiId,
                               std::string param = "{}", int64_t lts = kReporterWallMs) {
    ApiTraceRecord r;
    r.lts = lts;
    r.kind = kTraceRecordInvocation;
    r.sid = sid;
    r.payload = std::make_unique<ApiInvocationRecord>();
    r.payload->lts = lts;
    r.payload->classId = classId;
    r.payload->apiId = apiId;
    r.payload->param = std::move(param);
    r.payload->name = "api" + std::to_string(apiId);
    return r;
  }
  // The cost exists only as text inside the JSON parameter, so the filter has to find it there; no
  // field of the record holds it.
  static ApiTraceRecord insight(int cost) {
    return record(tracer::ApiReporter::kInsightSid, 0, 1,
                  "{\"funcName\":\"RtcEngine::joinChannel\", \"cost\":" + std::to_string(cost) +
                      ", \"mpqMainInfo\":{}}");
  }
  // Adds all copies within one main-queue task. Report work posted meanwhile runs in the run until
  // idle that follows, so the packages can be read as soon as add() returns.
  void add(const ApiTraceRecord& r, int times = 1) {
    runOnMain([&] {
      for (int i = 0; i < times; ++i) reporter_->addRecord(r);
    });
    xpal_vclock_run_until_idle();
  }
  // The default context is complete. Packages need a service id and a nonzero vid, so tests that
  // expect any to leave call this first.
  void setContext(const MetadataContext& c = {"s", "svc", "4.1", 42}) {
    runOnMain([&] { reporter_->updateContext(c); });
  }
  void flush() {
    runOnMain([&] { reporter_->flush(); });
    xpal_vclock_run_until_idle();
  }
  std::vector<size_t> packageSizes() const {
    std::vector<size_t> sizes;
    for (const auto& g : host_.invocationGroups()) sizes.push_back(g.items.size());
    return sizes;
  }
  // The lambda writes n by reference, which relies on runOnMain returning only after the task has
  // run.
  size_t waiting(const std::string& sid) {
    size_t n = 0;
    runOnMain([&] { n = reporter_->groupSizeForTest(sid); });
    return n;
  }
  // Setting the configuration is not enough: the policy takes it over in reload(), which runs on
  // the main queue like the reporter's own work.
  void reloadWith(const std::string& json) {
    testing::setMetadataConfig(json);
    runOnMain([] { MetadataReportPolicy::instance().reload(); });
  }

  // The 1 in the second place makes getVersion, api 4 of class 1, the low-priority call. Class 1
  // has no api 243 and there is no class 28; RecordsWithoutPayloadOrDescriptorAreIgnored depends
  // on both gaps.
  const ApiDescriptorTable table_{{
      {0, {{1, 0, "", {"INSIGHT", ""}, "{}", "", ""}}},
      {1,
       {{2, 0, "initialize", {"GENERAL", ""}, "{}", "", ""},
        {4, 1, "getVersion", {"GENERAL", ""}, "{}", "", ""},
        {7, 0, "joinChannel", {"CHANNEL", ""}, "{}", "", ""}}},
      {2, {{1, 0, "enableVideo", {"VIDEO", ""}, "{}", "", ""}}},
  }};
  testing::TracerTestHost host_;
  std::unique_ptr<tracer::ApiReporter> reporter_;
};

TEST_F(ApiReporter, SixtyFiveRecordsLeaveAsThirtyThirtyAndFiveAtTheTick) {
  setContext();
  // 29 records are one short of the default limit of 30 items, so nothing may leave yet.
  add(record("s", 1, 2), 29);
  EXPECT_TRUE(host_.records.empty());
  add(record("s", 1, 2));
  EXPECT_EQ((std::vector<size_t>{30}), packageSizes()) << "full at the 30th record";
  add(record("s", 1, 2), 35);
  EXPECT_EQ((std::vector<size_t>{30, 30}), packageSizes());
  EXPECT_EQ(5u, waiting("s"));
  // No time has passed while adding, so 29999 ms is one short of the 30000 ms interval. The next
  // millisecond sends the five left over: 29 + 1 + 35 = 65 = 30 + 30 + 5.
  xpal_vclock_advance(29999);
  EXPECT_EQ(2u, host_.records.size());
  xpal_vclock_advance(1);
  EXPECT_EQ((std::vector<size_t>{30, 30, 5}), packageSizes());
  const auto groups = host_.invocationGroups();
  EXPECT_EQ("s", groups[2].sid);
  EXPECT_EQ("svc", groups[2].serviceId);
  EXPECT_EQ("4.1", groups[2].ver);
  EXPECT_EQ(42, groups[2].vid);
  EXPECT_EQ(2, groups[2].items[0].apiId);
}

TEST_F(ApiReporter, GroupsLeaveOnePerSidInKeyOrder) {
  setContext();
  // "b" is added first but "a" leaves first, so the order comes from the sid and not from arrival.
  add(record("b", 1, 2), 2);
  add(record("a", 2, 1));
  flush();
  const auto groups = host_.invocationGroups();
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ("a", groups[0].sid);
  EXPECT_EQ("b", groups[1].sid);
  EXPECT_EQ(2u, groups[1].items.size());
}

TEST_F(ApiReporter, LowPriorityRecordsNeedTheHighPrioritySwitchAndAreNotCounted) {
  setContext();
  // A group is checked for being full at the fifth counted record. Two normal records reach the
  // limit of 2 but are only the second counted; if the three dropped ones counted as well, the
  // check would come here and a package would leave before the flush.
  runOnMain([&] { reporter_->setLimit(2, kLimitItemsPerPackage); });
  add(record("s", 1, 4), 3);
  add(record("s", 1, 2), 2);
  EXPECT_TRUE(host_.records.empty()) << "dropped low-priority records do not count";
  flush();
  ASSERT_EQ((std::vector<size_t>{2}), packageSizes());

  reloadWith(R"({"rtc.metadata.treat_all_as_high_priority":true})");
  add(record("s", 1, 4));
  flush();
  ASSERT_EQ(2u, host_.records.size());
  EXPECT_EQ(4, host_.invocationGroups()[1].items[0].apiId);
}

TEST_F(ApiReporter, ABlacklistedRecordIsDroppedButCounted) {
  setContext();
  // "A1:[7]" names api 7 of class 1. Its three records are dropped, yet they bring the count to 3,
  // so the two api 2 records are the fourth and fifth, and the check at the fifth finds two
  // waiting at a limit of 2.
  reloadWith(R"({"rtc.metadata.id_blacklist":"A1:[7]"})");
  runOnMain([&] { reporter_->setLimit(2, kLimitItemsPerPackage); });
  add(record("s", 1, 7), 3);
  add(record("s", 1, 2), 2);
  EXPECT_EQ((std::vector<size_t>{2}), packageSizes()) << "the fifth record counted finds it full";
  EXPECT_EQ(2, host_.invocationGroups()[0].items[1].apiId);
}

TEST_F(ApiReporter, RecordsWithoutPayloadOrDescriptorAreIgnored) {
  setContext();
  // With a limit of one item and five records in each batch, a single record kept from any batch
  // would show up as waiting or as a package.
  runOnMain([&] { reporter_->setLimit(1, kLimitItemsPerPackage); });
  ApiTraceRecord empty = record("s", 1, 2);
  empty.payload.reset();
  add(empty, 5);
  add(record("s", 1, 243), 5);
  add(record("s", 28, 1), 5);
  EXPECT_EQ(0u, waiting("s"));
  flush();
  EXPECT_TRUE(host_.records.empty());
}

TEST_F(ApiReporter, TheInsightCostFilter) {
  setContext();
  // Insight records are collected under kInsightSid but must not leave under it: the package takes
  // the sid set here.
  ApiLogger::setLastSid("call-9");
  add(insight(49));
  add(insight(50));
  add(insight(500));
  add(record(tracer::ApiReporter::kInsightSid, 0, 1, "{\"funcName\":\"x\"}"));
  flush();
  const auto groups = host_.invocationGroups();
  ASSERT_EQ(1u, groups.size());
  ASSERT_EQ(2u, groups[0].items.size()) << "49 and a text without a cost are below 50";
  EXPECT_NE(std::string::npos, groups[0].items[0].param.find("\"cost\":50"));
  EXPECT_EQ("call-9", groups[0].sid) << "the sid of the last call begun";

  // Switching insight off removes the cost filter, not the records: costs 1 and 49, which the
  // filter would drop, now both leave.
  reloadWith(R"({"rtc.metadata.enable_api_insight":false})");
  add(insight(1));
  add(insight(49));
  flush();
  ASSERT_EQ(2u, host_.records.size());
  EXPECT_EQ(2u, host_.invocationGroups()[1].items.size()) << "insight off: every record";
}

TEST_F(ApiReporter, TheInsightGroupNeverLeavesByFilling) {
  setContext();
  // The raw size limit is raised so that only the item limit of 30 can split the group. Forty
  // records pass that limit and still wait; the flush then cuts them into 30 and 10.
  runOnMain([&] { reporter_->setLimit(100000, kLimitRawPackageSize); });
  add(insight(100), 40);
  EXPECT_TRUE(host_.records.empty());
  EXPECT_EQ(40u, waiting(tracer::ApiReporter::kInsightSid));
  flush();
  EXPECT_EQ((std::vector<size_t>{30, 10}), packageSizes());
}

TEST_F(ApiReporter, ALongParameterGoesAlone) {
  setContext();
  // With 300 as the raw size limit, neither 100-character record can share a package with the
  // 400-character one between them. A parameter over the limit is sent whole in its own package,
  // not cut or dropped, even at 65536 characters.
  runOnMain([&] { reporter_->setLimit(300, kLimitRawPackageSize); });
  add(record("s", 1, 2, std::string(100, 'a')));
  add(record("s", 1, 2, std::string(400, 'b')));
  add(record("s", 1, 2, std::string(100, 'c')));
  add(record("s", 1, 2, std::string(65536, 'd')));
  flush();
  EXPECT_EQ((std::vector<size_t>{1, 1, 1, 1}), packageSizes());
  EXPECT_EQ(400u, host_.invocationGroups()[1].items[0].param.size());
  EXPECT_EQ(65536u, host_.invocationGroups()[3].items[0].param.size());
}

TEST_F(ApiReporter, APackageNeverSpansMidnight) {
  setContext();
  // Three records at 23:59:58 and two at 00:00:01. The clock itself stays at 22:13:20, so the
  // split follows the times in the records and not the time of the flush.
  add(record("s", 1, 2, "{}", kMidnightMs - 2000), 3);
  add(record("s", 1, 2, "{}", kMidnightMs + 1000), 2);
  flush();
  EXPECT_EQ((std::vector<size_t>{3, 2}), packageSizes());
  EXPECT_EQ(kMidnightMs + 1000, host_.invocationGroups()[1].items[0].lts);
}

TEST_F(ApiReporter, WithoutVidAFlushLosesItsRecordsAndFullGroupsWait) {
  // The flush takes the records out of the group before the missing vid stops them, so a vid that
  // arrives later finds nothing to send.
  runOnMain([&] { reporter_->updateContext({"s", "svc", "v", 0}); });
  add(record("s", 1, 2), 3);
  flush();
  setContext();
  flush();
  EXPECT_TRUE(host_.records.empty()) << "the taken records are gone";

  // Only reset() can clear the vid here, because updateContext() treats 0 as not given and would
  // keep 42.
  runOnMain([&] { reporter_->reset(); });
  runOnMain([&] { reporter_->updateContext({"s", "svc", "v", 0}); });
  add(record("s", 1, 2), 30);
  EXPECT_EQ(30u, waiting("s")) << "a full group waits for a vid";
  setContext();
  // The new vid alone sends nothing. Five more records bring on the next check, which finds 35
  // waiting, sends 30 and leaves 5.
  add(record("s", 1, 2), 5);
  EXPECT_EQ((std::vector<size_t>{30}), packageSizes());
  EXPECT_EQ(5u, waiting("s"));
}

TEST_F(ApiReporter, WithoutServiceIdNothingLeaves) {
  runOnMain([&] { reporter_->updateContext({"s", "", "v", 5}); });
  // Thirty records followed by a flush cover both ways out, the full group and the flush.
  add(record("s", 1, 2), 30);
  flush();
  EXPECT_TRUE(host_.records.empty());
}

TEST_F(ApiReporter, UpdateContextKeepsWhatTheUpdateLacks) {
  setContext({"s1", "svc", "4.1", 42});
  // Empty strings and a zero vid mean "not given", so this update changes nothing. The next two
  // each replace only the fields they carry.
  setContext({"", "", "", 0});
  runOnMain([&] {
    EXPECT_EQ((MetadataContext{"s1", "svc", "4.1", 42}), reporter_->contextForTest());
  });
  setContext({"s2", "", "", 0});
  setContext({"", "svc2", "", 7});
  runOnMain([&] {
    EXPECT_EQ((MetadataContext{"s2", "svc2", "4.1", 7}), reporter_->contextForTest());
  });
  runOnMain([&] { reporter_->reset(); });
  runOnMain([&] { EXPECT_EQ(MetadataContext{}, reporter_->contextForTest()); });
}

TEST_F(ApiReporter, SwitchingOffByTypeOneOrFour) {
  setContext();
  runOnMain([&] { reporter_->setEnabled(0, kReportTypeFeature); });
  add(record("s", 1, 2));
  EXPECT_EQ(1u, waiting("s")) << "type 3 is the feature reporter's";
  // The waiting record does not outlive the time switched off: if it did, the second round would
  // count two waiting and the last flush would send more than one.
  for (int32_t type : {kReportTypeApi, kReportTypeAll}) {
    runOnMain([&] { reporter_->setEnabled(0, type); });
    add(record("s", 1, 2));
    EXPECT_EQ(1u, waiting("s"));
    flush();
    EXPECT_TRUE(host_.records.empty()) << "nothing leaves while off";
    runOnMain([&] { reporter_->setEnabled(1, type); });
    add(record("s", 1, 2));
  }
  flush();
  EXPECT_EQ((std::vector<size_t>{1}), packageSizes());
}

// Limits below one still give packages of one record: the send loops end.
TEST_F(ApiReporter, ItemLimitsBelowOneSendOneRecordPerPackage) {
  setContext();
  for (int32_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    // packageSizes() reads everything host_ has collected, so each round has to start from an
    // empty list.
    host_.records.clear();
    runOnMain([&] { reporter_->setLimit(limit, kLimitItemsPerPackage); });
    add(record("s", 1, 2), 3);
    flush();
    EXPECT_EQ((std::vector<size_t>{1, 1, 1}), packageSizes());
  }
  host_.records.clear();
  // Now the largest item limit leaves the raw size as the only bound.
  runOnMain([&] {
    reporter_->setLimit(2147483647, kLimitItemsPerPackage);
    reporter_->setLimit(-1, kLimitRawPackageSize);
  });
  add(record("s", 1, 2), 2);
  flush();
  EXPECT_EQ((std::vector<size_t>{1, 1}), packageSizes()) << "every record alone exceeds -1";
}

TEST_F(ApiReporter, TheTickTakesTheIntervalThePolicyHoldsAtTheLastFlush) {
  setContext();
  reloadWith(R"({"rtc.metadata.api_report_interval":1000})");
  xpal_vclock_advance(30000);  // the first tick, at the old interval, re-arms at 1000
  add(record("s", 1, 2));
  // reload() does not shorten a tick already armed. The new interval counts from the tick at
  // 30000, so the record leaves at 31000.
  xpal_vclock_advance(999);
  EXPECT_TRUE(host_.records.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ(1u, host_.records.size());
}

TEST_F(ApiReporter, AReporterDestroyedWithAPackageUnderwayLosesNothingSent) {
  setContext();
  add(record("s", 1, 2), 3);
  // Flush and destruction share one main-queue task, so the report task can run only after the
  // reporter is gone. host_ drops its pointer first and never holds one to a destroyed reporter.
  runOnMain([&] {
    reporter_->flush();
    host_.api = nullptr;
    reporter_.reset();
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ((std::vector<size_t>{3}), packageSizes()) << "the report task needs no reporter";
}

// The reporter with the log service running: what a package carries and
// the lines it logs.
class ApiReporterLog : public base::testing::LogFixture {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the log service is there for the
    // whole life of the reporter.
    base::testing::LogFixture::SetUp();
    testing::clearAllMetadataConfig();
    MetadataReportPolicy::instance().resetForTest();
    ApiDescriptorTable::setInstanceForTest(&table_);
    ASSERT_GT(xpal_main_get(), 0);
    runOnMain([this] {
      reporter_ = std::make_unique<tracer::ApiReporter>();
      reporter_->updateContext({"s", "svc", "4.1", 42});
    });
    host_.api = reporter_.get();
  }
  void TearDown() override {
    runOnMain([this] { reporter_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    ApiDescriptorTable::setInstanceForTest(nullptr);
    testing::clearAllMetadataConfig();
    MetadataReportPolicy::instance().resetForTest();
    base::testing::LogFixture::TearDown();
  }
  void addAndFlush(const std::vector<ApiTraceRecord>& records) {
    runOnMain([&] {
      for (const ApiTraceRecord& r : records) reporter_->addRecord(r);
      reporter_->flush();
    });
    xpal_vclock_run_until_idle();
  }
  // The sequence number also shifts the time by as many milliseconds, so seq 11 gives
  // 1700000000011 and each record can be told apart in the log.
  static ApiTraceRecord call(int32_t apiId, int32_t seq, int32_t code, int32_t dur,
                             std::string param, std::string name) {
    ApiTraceRecord r;
    r.sid = "s";
    r.payload = std::make_unique<ApiInvocationRecord>();
    r.payload->lts = 1700000000000 + seq;
    r.payload->classId = 1;
    r.payload->apiId = apiId;
    r.payload->seq = seq;
    r.payload->code = code;
    r.payload->dur = dur;
    r.payload->param = std::move(param);
    r.payload->name = std::move(name);
    return r;
  }

  // The names here lack the "RtcEngine::" that the test's records carry, which shows whether a
  // logged name came from the record or from this table.
  const ApiDescriptorTable table_{{
      {1,
       {{2, 0, "initialize", {"GENERAL", ""}, "{}", "", ""},
        {7, 0, "joinChannel", {"CHANNEL", ""}, "{}", "", ""}}},
  }};
  testing::TracerTestHost host_;
  std::unique_ptr<tracer::ApiReporter> reporter_;
};

TEST_F(ApiReporterLog, EveryFieldOfARecordLeavesInItsPackageAndItsLineKeepsTheCallsName) {
  start();
  addAndFlush({call(7, 11, -3, 250, std::string(300, 'p'), "RtcEngine::joinChannel"),
               call(2, 12, 0, 0, "{}", "RtcEngine::initialize")});
  const auto groups = host_.invocationGroups();
  ASSERT_EQ(1u, groups.size());
  ASSERT_EQ(2u, groups[0].items.size());
  const auto& first = groups[0].items[0];
  EXPECT_EQ(1700000000011, first.lts);
  EXPECT_EQ(1, first.classId);
  EXPECT_EQ(7, first.apiId);
  EXPECT_EQ(11, first.seq);
  EXPECT_EQ(-3, first.code);
  EXPECT_EQ(250, first.dur);
  EXPECT_EQ(std::string(300, 'p'), first.param);
  EXPECT_EQ(12, groups[0].items[1].seq);
  const std::vector<std::string> lines = fileLines();
  // Searches for a part of a line, so whatever the log service writes around the message does not
  // matter.
  auto has = [&](const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  // The call's own name, not its descriptor's.
  EXPECT_TRUE(has("[TRACER2] RI#1 RtcEngine::joinChannel:[1-7] ts:1700000000011"));
  // In [1-2] the class id comes before the api id. The number after RI# is 2 although the record's
  // seq is 12, so it is not the sequence number.
  EXPECT_TRUE(has("[TRACER2] RI#2 RtcEngine::initialize:[1-2] ts:1700000000012 param:{}"));
}

}  // namespace
}  // namespace zorva::tracer
