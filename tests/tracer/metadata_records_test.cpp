#include "tracer/metadata_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log_test_support.h"
#include "tracer/api_descriptor.h"
#include "tracer_test_host.h"
#include "xpal/xpal_clock.h"

namespace zorva::tracer {
namespace {

constexpr int64_t kRecordsWallMs = 1700000000000;

ApiInvocationRecord invocation(int32_t apiId, std::string param, std::string name = "joinChannel") {
  ApiInvocationRecord r;
  r.lts = kRecordsWallMs + apiId;
  r.classId = 1;
  r.apiId = apiId;
  r.seq = apiId * 10;
  r.param = std::move(param);
  r.code = apiId == 3 ? -2 : 0;
  r.dur = apiId;
  r.name = std::move(name);
  return r;
}

class MetadataRecords : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(1000, kRecordsWallMs); }
  void TearDown() override { xpal_vclock_disable(); }
  testing::TracerTestHost host_;
};

TEST_F(MetadataRecords, TheHeaderComesFromTheContextAndANegativeVidStaysNegative) {
  RtcInvocationMetadata record;
  MetadataContext{"sid-1", "svc", "4.2.0", -1}.fillHeader(kRtcInvocationGroupId, record);
  EXPECT_EQ(10029, record.eventId());
  EXPECT_EQ(-1, record.vid) << "widened with its sign";
  EXPECT_EQ(0xFFFFFFFFu, record.vendorId());
  EXPECT_EQ(kRecordsWallMs, record.lts);
  EXPECT_EQ("sid-1", record.sid);
  EXPECT_EQ("svc", record.serviceId);
  EXPECT_EQ("4.2.0", record.ver);
  EXPECT_EQ("", record.ip);

  auto group = testing::openInvocationGroup(testing::envelopeInner(record.pack()));
  ASSERT_TRUE(group);
  EXPECT_EQ(-1, group->vid);
  EXPECT_EQ(kRecordsWallMs, group->lts);
  EXPECT_EQ("sid-1", group->sid);
  EXPECT_TRUE(group->items.empty());
}

TEST_F(MetadataRecords, AnEmptyContextStillReports) {
  reportApiInvocationMetadata({invocation(1, "{}")}, MetadataContext{});
  reportFeatureMetadata({}, MetadataContext{});
  ASSERT_EQ(2u, host_.records.size());
  EXPECT_EQ(10029, host_.records[0].id);
  EXPECT_EQ(10036, host_.records[1].id);
  const auto api = host_.invocationGroups();
  ASSERT_EQ(1u, api.size());
  EXPECT_EQ("", api[0].sid);
  EXPECT_EQ("", api[0].ver);
  EXPECT_EQ("", api[0].serviceId);
  EXPECT_EQ(0, api[0].vid);
  EXPECT_EQ(0u, host_.records[1].vendorId);
}

TEST_F(MetadataRecords, ItemsPackInListOrderWithEveryField) {
  reportApiInvocationMetadata(
      {invocation(1, "{\"a\":1}"), invocation(2, ""), invocation(3, "{\"c\":\"x\"}")},
      MetadataContext{"s", "svc", "v", 77});
  reportApiInvocationMetadata({invocation(4, "{}")}, MetadataContext{"s", "svc", "v", 77});
  const auto groups = host_.invocationGroups();
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ(groups[0].lts, groups[1].lts) << "two reports in one millisecond";
  ASSERT_EQ(3u, groups[0].items.size());
  for (int i = 0; i < 3; ++i) {
    const ApiInvocationRecord want = invocation(i + 1, i == 0   ? "{\"a\":1}"
                                                       : i == 1 ? ""
                                                                : "{\"c\":\"x\"}");
    const auto& got = groups[0].items[static_cast<size_t>(i)];
    EXPECT_EQ(want.lts, got.lts);
    EXPECT_EQ(want.classId, got.classId);
    EXPECT_EQ(want.apiId, got.apiId);
    EXPECT_EQ(want.seq, got.seq);
    EXPECT_EQ(want.param, got.param);
    EXPECT_EQ(want.code, got.code);
    EXPECT_EQ(want.dur, got.dur);
  }
  EXPECT_EQ(77, groups[0].vid);
  EXPECT_EQ(77u, host_.records[0].vendorId);
}

TEST_F(MetadataRecords, FeatureItemsPackInListOrder) {
  FeatureUsageRecord a{kRecordsWallMs, 2, 4000, "{\"ns_mode\":1}", "ains"};
  FeatureUsageRecord b{kRecordsWallMs + 5, 5, 2000, "{}", "superResolution"};
  reportFeatureMetadata({a, b}, MetadataContext{"s", "svc", "v", 9});
  const auto groups = host_.featureGroups();
  ASSERT_EQ(1u, groups.size());
  ASSERT_EQ(2u, groups[0].items.size());
  EXPECT_EQ(2, groups[0].items[0].featureId);
  EXPECT_EQ(4000, groups[0].items[0].dur);
  EXPECT_EQ("{\"ns_mode\":1}", groups[0].items[0].param);
  EXPECT_EQ(kRecordsWallMs + 5, groups[0].items[1].lts);
  EXPECT_EQ(5, groups[0].items[1].featureId);
  EXPECT_EQ("svc", groups[0].serviceId);
  EXPECT_EQ(9, groups[0].vid);
}

TEST_F(MetadataRecords, WithoutAHostNothingIsReported) {
  setTracerHost(nullptr);
  reportApiInvocationMetadata({invocation(1, "{}")}, MetadataContext{"s", "svc", "v", 1});
  setTracerHost(&host_);
  EXPECT_TRUE(host_.records.empty());
}

class MetadataRecordsLog : public base::testing::LogFixture {};

TEST_F(MetadataRecordsLog, ThreeItemsLogThreeNumberedLines) {
  start();
  RtcInvocationMetadata record;
  MetadataContext{"sid-7", "svc", "v", -1}.fillHeader(kRtcInvocationGroupId, record);
  record.items = {invocation(1, "{\"a\":1}", "first"), invocation(2, "{}", "second"),
                  invocation(3, "{\"c\":3}", "third")};
  const std::string packed = record.pack();
  const std::vector<std::string> lines = fileLines();
  auto lineWith = [&](const std::string& needle) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_NE(lines.end(), lineWith("[TRACER2] MetadataBasicHeader lts 1700000000000 sid sid-7 "
                                  "vid -1 ver v service_id svc"));
  const auto one = lineWith("[TRACER2] RI#1 first:[1-1] ts:1700000000001 param:{\"a\":1}");
  const auto two = lineWith("[TRACER2] RI#2 second:[1-2] ts:1700000000002 param:{}");
  const auto three = lineWith("[TRACER2] RI#3 third:[1-3] ts:1700000000003 param:{\"c\":3}");
  ASSERT_NE(lines.end(), one);
  ASSERT_NE(lines.end(), two);
  ASSERT_NE(lines.end(), three);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_EQ(std::string::npos, one->find("sid-7")) << "the name, not the header, in item lines";
}

TEST_F(MetadataRecordsLog, AnItemWithoutANameIsLoggedUnderItsApisName) {
  const ApiDescriptorTable table{{{1, {{2, 0, "initialize", {"GENERAL", ""}, "{}", "", ""}}}}};
  ApiDescriptorTable::setInstanceForTest(&table);
  start();
  RtcInvocationMetadata record;
  MetadataContext{"sid-7", "svc", "v", 1}.fillHeader(kRtcInvocationGroupId, record);
  // The second API is in no table: its line shows no name at all.
  record.items = {invocation(2, "{}", ""), invocation(3, "{}", "")};
  const std::string packed = record.pack();
  ApiDescriptorTable::setInstanceForTest(nullptr);
  const std::vector<std::string> lines = fileLines();
  auto has = [&](const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(has("[TRACER2] RI#1 initialize:[1-2] ts:1700000000002 param:{}"));
  EXPECT_TRUE(has("[TRACER2] RI#2 :[1-3] ts:1700000000003 param:{}"));
}

}  // namespace
}  // namespace zorva::tracer
