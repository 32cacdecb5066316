#include "tracer/metadata_report_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracer/tracer_records.h"
#include "tracer_test_host.h"

namespace zorva::tracer {
namespace {

using testing::clearAllMetadataConfig;
using testing::clearMetadataConfig;
using testing::setMetadataConfig;

// Records what the policy's reload passes on.
class PolicyRecordingReporter : public ITracerReporter {
 public:
  void addRecord(const ApiTraceRecord&) override {}
  void setEnabled(int32_t flag, int32_t type) override { enabled.push_back({flag, type}); }
  void flush() override {}
  void updateContext(const MetadataContext&) override {}
  void reset() override {}
  void setLimit(int32_t value, int32_t type) override { limits.push_back({value, type}); }
  std::vector<std::pair<int32_t, int32_t>> enabled;
  std::vector<std::pair<int32_t, int32_t>> limits;
};

class MetadataReportPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    clearAllMetadataConfig();
    policy().resetForTest();
    host_.api = &api_;
    host_.feature = &feature_;
  }
  void TearDown() override {
    clearAllMetadataConfig();
    policy().resetForTest();
  }
  static tracer::MetadataReportPolicy& policy() { return tracer::MetadataReportPolicy::instance(); }
  void reloadWith(const std::string& json) {
    setMetadataConfig(json);
    policy().reload();
  }
  static bool api(const MetadataCategory& c, int32_t classId, int32_t apiId) {
    return policy().isApiReportAllowed(c, classId, apiId);
  }

  PolicyRecordingReporter api_;
  PolicyRecordingReporter feature_;
  testing::TracerTestHost host_;
};

const MetadataCategory kGeneral{"GENERAL", ""};
const MetadataCategory kAudio{"AUDIO", ""};
const MetadataCategory kAudioMixing{"AUDIO", "AUDIO_MIXING"};
const MetadataCategory kAins{"AUDIO", "AINS"};
const MetadataCategory kVideo{"VIDEO", ""};

TEST_F(MetadataReportPolicy, AFreshPolicyHoldsTheDefaultsAndAllowsEverything) {
  int32_t raw = 0, items = 0;
  policy().getPackageLimits(raw, items);
  EXPECT_EQ(1500, raw);
  EXPECT_EQ(30, items);
  EXPECT_EQ(30000, policy().getReportInterval(1));
  EXPECT_EQ(30000, policy().getReportInterval(2));
  EXPECT_EQ(-1, policy().getReportInterval(3));
  EXPECT_EQ(-1, policy().getReportInterval(0));
  EXPECT_EQ(2, policy().gatheringStrategy());
  EXPECT_EQ(50, policy().apiTimeCostThreshold());
  EXPECT_FALSE(policy().treatAllAsHighPriority());
  EXPECT_TRUE(api(kGeneral, 1, 2));
  EXPECT_TRUE(policy().isFeatureReportAllowed(kAins, 2));
}

TEST_F(MetadataReportPolicy, ReloadReadsEveryKey) {
  reloadWith(
      R"({"rtc.metadata.max_raw_package_size":900, "rtc.metadata.max_items_per_package":7,)"
      R"("rtc.metadata.api_report_interval":1000, "rtc.metadata.feature_report_interval":2000,)"
      R"("rtc.metadata.treat_all_as_high_priority":true,)"
      R"("rtc.metadata.api_time_cost_threshold":80})");
  int32_t raw = 0, items = 0;
  policy().getPackageLimits(raw, items);
  EXPECT_EQ(900, raw);
  EXPECT_EQ(7, items);
  EXPECT_EQ(1000, policy().getReportInterval(1));
  EXPECT_EQ(2000, policy().getReportInterval(2));
  EXPECT_TRUE(policy().treatAllAsHighPriority());
  EXPECT_EQ(80, policy().apiTimeCostThreshold());
  // Both reporters got both limits, API reporter first.
  const std::vector<std::pair<int32_t, int32_t>> limits{{900, 1}, {7, 2}};
  EXPECT_EQ(limits, api_.limits);
  EXPECT_EQ(limits, feature_.limits);
  EXPECT_TRUE(api_.enabled.empty()) << "no enable_report key, no switch";
}

TEST_F(MetadataReportPolicy, InsightOffGivesAThresholdOfZero) {
  reloadWith(
      R"({"rtc.metadata.enable_api_insight":false, "rtc.metadata.api_time_cost_threshold":70})");
  EXPECT_EQ(0, policy().apiTimeCostThreshold());
  reloadWith(R"({"rtc.metadata.enable_api_insight":true})");
  EXPECT_EQ(70, policy().apiTimeCostThreshold());
}

TEST_F(MetadataReportPolicy, EnableReportFalseReachesBothReportersWithTypeFourOnEveryReload) {
  reloadWith(R"({"rtc.metadata.enable_report":false})");
  policy().reload();
  const std::vector<std::pair<int32_t, int32_t>> expected{{0, 4}, {0, 4}};
  EXPECT_EQ(expected, api_.enabled);
  EXPECT_EQ(expected, feature_.enabled);
  clearMetadataConfig("rtc.metadata.enable_report");
  policy().reload();
  EXPECT_EQ(2u, api_.enabled.size()) << "an absent key switches nothing";
}

TEST_F(MetadataReportPolicy, ReloadWithoutReportersStillReadsTheKeys) {
  host_.api = nullptr;
  host_.feature = nullptr;
  reloadWith(R"({"rtc.metadata.enable_report":false, "rtc.metadata.max_items_per_package":4})");
  int32_t raw = 0, items = 0;
  policy().getPackageLimits(raw, items);
  EXPECT_EQ(4, items);
}

TEST_F(MetadataReportPolicy, CategoryTexts) {
  struct Case {
    const char* text;
    std::vector<MetadataCategory> refused;
    std::vector<MetadataCategory> allowed;
  };
  const std::vector<Case> cases = {
      {"ALL", {kGeneral, kAudio, kAins, kVideo}, {}},
      {"AUDIO", {kAudio, kAudioMixing, kAins}, {kGeneral, kVideo}},
      {"AUDIO:AINS", {kAins}, {kAudio, kAudioMixing, kVideo}},
      {"audio", {}, {kAudio, kAins, kGeneral}},
      {"VIDEO, AUDIO", {kVideo}, {kAudio, kAins, kGeneral}},
      {"GENERAL:", {kGeneral}, {MetadataCategory{"GENERAL", "AUDIO"}, kAudio}},
      {"AUDIO:AINS,,VIDEO,", {kAins, kVideo}, {kAudio, kGeneral}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    setMetadataConfig(std::string(R"({"rtc.metadata.category_blacklist":")") + c.text + "\"}");
    policy().reload();
    for (const MetadataCategory& m : c.refused) {
      EXPECT_FALSE(api(m, 1, 2)) << m.category << ":" << m.subCategory;
      EXPECT_FALSE(policy().isFeatureReportAllowed(m, 2));
    }
    for (const MetadataCategory& m : c.allowed) {
      EXPECT_TRUE(api(m, 1, 2)) << m.category << ":" << m.subCategory;
      EXPECT_TRUE(policy().isFeatureReportAllowed(m, 2));
    }
  }
}

TEST_F(MetadataReportPolicy, CategoryEntriesAreCutAtTheirFirstColon) {
  using Entry = tracer::MetadataReportPolicy::CategoryEntry;
  EXPECT_EQ((std::vector<Entry>{{"VIDEO", "ALL"}, {" AUDIO", "ALL"}}),
            tracer::MetadataReportPolicy::parseCategoryBlacklist("VIDEO, AUDIO"));
  EXPECT_EQ((std::vector<Entry>{{"A", "B:C"}, {"", "ALL"}}),
            tracer::MetadataReportPolicy::parseCategoryBlacklist("A:B:C,"));
  EXPECT_TRUE(tracer::MetadataReportPolicy::parseCategoryBlacklist("").empty());
}

TEST_F(MetadataReportPolicy, IdTexts) {
  reloadWith(R"({"rtc.metadata.id_blacklist":"A1:[5,7], F:[ALL]"})");
  EXPECT_FALSE(api(kGeneral, 1, 5));
  EXPECT_FALSE(api(kGeneral, 1, 7));
  EXPECT_TRUE(api(kGeneral, 1, 6));
  EXPECT_TRUE(api(kGeneral, 2, 5));
  EXPECT_FALSE(policy().isFeatureReportAllowed(kAins, 2));
  EXPECT_FALSE(policy().isFeatureReportAllowed(kVideo, 9));

  reloadWith(R"({"rtc.metadata.id_blacklist":"A2:[ALL], F:[3]"})");
  EXPECT_FALSE(api(kGeneral, 2, 1));
  EXPECT_FALSE(api(kGeneral, 2, 58));
  EXPECT_TRUE(api(kGeneral, 1, 5)) << "the new text replaces the old list";
  EXPECT_FALSE(policy().isFeatureReportAllowed(kAins, 3));
  EXPECT_TRUE(policy().isFeatureReportAllowed(kAins, 2));

  // Negative numbers keep their sign.
  reloadWith(R"({"rtc.metadata.id_blacklist":"A-1:[-4]"})");
  EXPECT_FALSE(api(kGeneral, -1, -4));
  EXPECT_TRUE(api(kGeneral, 1, 4));
}

TEST_F(MetadataReportPolicy, ABlankAfterTheCommaMakesTwoGroupsAndRefusesNothing) {
  reloadWith(R"({"rtc.metadata.id_blacklist":"F:[1, 2]"})");
  EXPECT_TRUE(policy().idBlacklist().empty());
  EXPECT_TRUE(policy().isFeatureReportAllowed(kAins, 1));
  EXPECT_TRUE(policy().isFeatureReportAllowed(kAins, 2));
}

// Groups too short to hold a bracketed list are skipped; the others apply.
TEST_F(MetadataReportPolicy, MalformedIdGroupsAreSkipped) {
  struct Case {
    const char* text;
    std::set<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"A1:", {}},
      {"A:x", {}},
      {"A1:[", {}},
      {"A1:[]", {}},
      {"nocolon", {}},
      {"A1:, A1:[3]", {"A1-3"}},
      {"A:x, F:[2,x]", {"F-2", "F-x"}},
      {"A1:[5,,7]", {"A1-5", "A1-7"}},
      {", , A1:[1]", {"A1-1"}},
      {"A1:5,7", {}},
      {"A1:5,78", {"A1-7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.ids, tracer::MetadataReportPolicy::parseIdBlacklist(c.text));
  }
}

TEST_F(MetadataReportPolicy, RemovedKeys) {
  reloadWith(R"({"rtc.metadata.category_blacklist":"AUDIO", "rtc.metadata.id_blacklist":"A1:[2]",)"
             R"("rtc.metadata.max_items_per_package":9})");
  ASSERT_FALSE(api(kAudio, 1, 3));
  ASSERT_FALSE(api(kGeneral, 1, 2));
  clearMetadataConfig("rtc.metadata.category_blacklist");
  clearMetadataConfig("rtc.metadata.id_blacklist");
  clearMetadataConfig("rtc.metadata.max_items_per_package");
  policy().reload();
  EXPECT_TRUE(api(kAudio, 1, 3)) << "a removed category list is cleared";
  EXPECT_TRUE(api(kGeneral, 1, 2)) << "a removed id list is cleared";
  int32_t raw = 0, items = 0;
  policy().getPackageLimits(raw, items);
  EXPECT_EQ(9, items) << "a removed limit keeps its last value";
}

TEST_F(MetadataReportPolicy, LimitsAreTakenAsGivenAndIntervalsMustBePositive) {
  for (int32_t limit : {-1, 0, 2147483647}) {
    SCOPED_TRACE(limit);
    reloadWith("{\"rtc.metadata.max_items_per_package\":" + std::to_string(limit) +
               ", \"rtc.metadata.max_raw_package_size\":" + std::to_string(limit) + "}");
    int32_t raw = 0, items = 0;
    policy().getPackageLimits(raw, items);
    EXPECT_EQ(limit, raw);
    EXPECT_EQ(limit, items);
  }
  reloadWith(
      R"({"rtc.metadata.api_report_interval":500, "rtc.metadata.feature_report_interval":600})");
  for (const char* bad : {"0", "-1", "-2147483648"}) {
    SCOPED_TRACE(bad);
    reloadWith(std::string(R"({"rtc.metadata.api_report_interval":)") + bad +
               R"(, "rtc.metadata.feature_report_interval":)" + bad + "}");
    EXPECT_EQ(500, policy().getReportInterval(1));
    EXPECT_EQ(600, policy().getReportInterval(2));
  }
  reloadWith(
      R"({"rtc.metadata.api_report_interval":"fast", "rtc.metadata.max_items_per_package":"x"})");
  EXPECT_EQ(500, policy().getReportInterval(1)) << "a value of the wrong form is ignored";
}

TEST_F(MetadataReportPolicy, HugeAndStrayBlacklistTextsAreParsedWithoutHarm) {
  std::string categories(1 << 20, ',');
  categories += "VIDEO";
  std::string ids;
  while (ids.size() < (1 << 20)) ids += "A1:[1,2,x], , :[, ]]";
  reloadWith("{\"rtc.metadata.category_blacklist\":\"" + categories +
             "\", \"rtc.metadata.id_blacklist\":\"" + ids + "\"}");
  EXPECT_FALSE(api(kVideo, 1, 9));
  EXPECT_TRUE(api(kAudio, 1, 9));
  EXPECT_FALSE(api(kAudio, 1, 2));
  EXPECT_TRUE(policy().idBlacklist().count("A1-x"));
}

}  // namespace
}  // namespace zorva::tracer
