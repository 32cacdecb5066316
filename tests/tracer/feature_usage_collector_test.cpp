/*
 * Checks how the feature usage collector turns periodic samples into one record per feature.
 * Scripted sources are registered with the collector, a pass started by the test or by the timer
 * samples them, and drain() takes the records built since the last drain. The duration is counted
 * from the distinct seconds seen and the parameter comes from the latest sample. Passes and drains
 * run on the main queue under a virtual clock.
 */
#include "tracer/feature_usage_collector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::tracer {
namespace {

constexpr uint64_t kFeatureUsageStartTick = 400000;

// The rows the built-in table holds for the features sampled here.
std::optional<FeatureRow> featureUsageTestRow(int32_t id) {
  // The first string is the format that puts the braces around the members. The second lists the
  // names to hide, separated by colons; "ALL" hides every member and an empty list hides none.
  switch (id) {
    case 1:
      return FeatureRow{"{%s}",
                        "speaker_azimuth:speaker_elevation:speaker_distance:speaker_attenuation"};
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return FeatureRow{"{%s}", ""};
    case 7:
      return FeatureRow{"{%s}", "ALL"};
    default:
      return std::nullopt;
  }
}

// A source with one scripted sample per kind; kinds not scripted give the
// empty sample.
class FeatureUsageScriptedSource : public IFeatureUsageSource {
 public:
  ExtensionStateInfo sampleFeatureUsage(int32_t kind) override {
    // Counts every request, also for kinds without a script, so the tests can see how many kinds a
    // registry asks for.
    ++calls;
    auto it = samples.find(kind);
    return it == samples.end() ? ExtensionStateInfo{} : it->second;
  }
  // Replaces the sample for that kind, and it stays in place: later passes see the same time and
  // parameter until the next call.
  void set(int32_t kind, int64_t ts, bool enabled, std::string param, std::string name = "f") {
    ExtensionStateInfo s;
    s.ts = ts;
    s.featureId = kind;
    s.enabled = enabled;
    s.param = std::move(param);
    s.name = std::move(name);
    samples[kind] = s;
  }
  std::map<int32_t, ExtensionStateInfo> samples;
  int calls = 0;
};

class FeatureUsageCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kFeatureUsageStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    onMain([this] { collector_ = std::make_unique<FeatureUsageCollector>(&featureUsageTestRow); });
  }
  void TearDown() override {
    onMain([this] { collector_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // The task has finished when this returns, which is why callers may capture locals by reference
  // and read them right after.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  void pass() {
    onMain([this] { collector_->samplePassForTest(); });
  }
  std::vector<FeatureUsageRecord> drain() {
    std::vector<FeatureUsageRecord> out;
    onMain([&] { out = collector_->drainFeatureRecords(); });
    return out;
  }

  std::unique_ptr<FeatureUsageCollector> collector_;
};

TEST_F(FeatureUsageCollectorTest, DistinctSecondsGiveTheDurationAndTwoDrains) {
  FeatureUsageScriptedSource engine;
  collector_->addAudioEngineSource(&engine);
  // 10000 falls in second 10, while 12000 and 12500 both fall in second 12. Two distinct seconds
  // at 2000 ms each give 4000.
  for (int64_t ts : {10000, 12000, 12500}) {
    engine.set(2, ts, true, "\"ns_mode\":2, \"ns_route\":1", "ains");
    pass();
  }
  const auto records = drain();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(2, records[0].featureId);
  EXPECT_EQ(4000, records[0].dur);
  EXPECT_EQ("{\"ns_mode\":2, \"ns_route\":1}", records[0].param);
  EXPECT_EQ("ains", records[0].name);
  EXPECT_EQ(1700000000000, records[0].lts);
  // Nothing sampled since: the second drain is empty.
  EXPECT_TRUE(drain().empty());
  // The source lives on the test's stack but the collector lives until TearDown, so its pointer
  // has to be removed before the test ends.
  collector_->removeAudioEngineSource(&engine);
}

TEST_F(FeatureUsageCollectorTest, DisabledOrEmptySamplesRecordNothing) {
  FeatureUsageScriptedSource engine;
  collector_->addAudioEngineSource(&engine);
  // One sample is disabled but has a parameter, the other is enabled but has none; either lack is
  // enough to keep a sample out.
  engine.set(2, 10000, false, "\"ns_mode\":2");
  engine.set(3, 10000, true, "");
  pass();
  pass();
  EXPECT_TRUE(drain().empty());
  collector_->removeAudioEngineSource(&engine);
}

TEST_F(FeatureUsageCollectorTest, HidingAndFormatting) {
  struct HidingCase {
    int32_t id;
    std::string param;
    std::string expected;  // "" means: no record
  };
  // Far over the limit on purpose: after the cut, 6 characters for {"v":" and 505 of the x's
  // remain, without the closing quote and brace.
  const std::string longValue(2048, 'x');
  // For feature 1 only "enabled" is not on the hidden list. A member whose value is the bare word
  // empty is left out as well, though feature 2 hides nothing. Commas next to removed members go
  // with them.
  const std::vector<HidingCase> cases = {
      {1,
       "\"speaker_azimuth\":1, \"speaker_elevation\":2, \"enabled\":1, \"speaker_distance\":3, "
       "\"speaker_attenuation\":4",
       "{\"enabled\":1}"},
      {7, "\"a\":1, \"b\":2", "{}"},
      {2, "\"ns_mode\":empty, \"ns_route\":1", "{\"ns_route\":1}"},
      // No braces, stray quotes and "%" in the members come out as written.
      {3, "%s%d\"\"", "{%s%d\"\"}"},
      // A feature without a row in the table is never recorded.
      {42, "\"a\":1", ""},
      // Long parameters are cut at 511 characters before the hiding.
      {4, "\"v\":\"" + longValue + "\"", ("{\"v\":\"" + longValue).substr(0, 511)},
  };
  for (const HidingCase& c : cases) {
    const std::string cleaned =
        FeatureUsageCollector::cleanParam(featureUsageTestRow(c.id), c.param);
    EXPECT_EQ(c.expected, cleaned) << c.id;
    EXPECT_LE(cleaned.size(), FeatureUsageCollector::kMaxParamChars);
  }
}

TEST_F(FeatureUsageCollectorTest, EachRegistrySamplesItsKinds) {
  FeatureUsageScriptedSource user;
  FeatureUsageScriptedSource engine;
  FeatureUsageScriptedSource filters;
  user.set(1, 3000, true, "\"enabled\":1");
  engine.set(4, 3000, true, "\"howling_state\":1", "howlingSuppression");
  filters.set(5, 3000, true, "\"level\":2", "superResolution");
  filters.set(6, 3000, true, "\"pvc\":1", "pvc");
  collector_->addLocalUserSource(&user);
  collector_->addAudioEngineSource(&engine);
  collector_->addAudioEngineSource(&engine);  // twice: sampled once
  collector_->addVideoFilterSource(&filters);
  FeatureUsageScriptedSource stranger;
  collector_->removeVideoFilterSource(&stranger);  // unknown: nothing happens
  pass();
  // One pass asks the local user for one kind, the audio engine for three and the video filters
  // for two. Only kind 4 is scripted for the engine; its other two answers are empty and leave no
  // record.
  EXPECT_EQ(1, user.calls);
  EXPECT_EQ(3, engine.calls);
  EXPECT_EQ(2, filters.calls);
  const auto records = drain();
  ASSERT_EQ(4u, records.size());
  EXPECT_EQ((std::vector<int32_t>{1, 4, 5, 6}),
            (std::vector<int32_t>{records[0].featureId, records[1].featureId, records[2].featureId,
                                  records[3].featureId}));
  // A single sample already counts for a full 2000 ms, the sampling interval.
  EXPECT_EQ(2000, records[0].dur);
  collector_->removeLocalUserSource(&user);
  collector_->removeAudioEngineSource(&engine);
  collector_->removeVideoFilterSource(&filters);
  pass();
  EXPECT_EQ(1, user.calls);
  EXPECT_TRUE(drain().empty());
}

TEST_F(FeatureUsageCollectorTest, TimerSamplesEvery2000Ms) {
  FeatureUsageScriptedSource engine;
  collector_->addAudioEngineSource(&engine);
  xpal_vclock_advance(1999);
  // Registering a source does not sample it; the first pass comes 2000 ms after the collector was
  // built. Three calls are one pass over the engine's three kinds.
  EXPECT_EQ(0, engine.calls);
  xpal_vclock_advance(1);
  EXPECT_EQ(3, engine.calls);
  collector_->removeAudioEngineSource(&engine);
}

// While nobody drains, memory stays constant and the record is the same as
// if every sample had been kept.
TEST_F(FeatureUsageCollectorTest, UndrainedSamplesStayBounded) {
  FeatureUsageScriptedSource engine;
  collector_->addAudioEngineSource(&engine);
  // i / 2 gives each second twice, from 0 to 249, so 500 passes hold 250 distinct seconds and the
  // duration is 500000. Second 0 counts like the others. The parameter is that of the last pass,
  // 499.
  for (int i = 0; i < 500; ++i) {
    engine.set(2, 1000 * (i / 2), true, "\"ns_mode\":" + std::to_string(i), "ains");
    pass();
  }
  const auto records = drain();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(2000 * 250, records[0].dur);
  EXPECT_EQ("{\"ns_mode\":499}", records[0].param);
  collector_->removeAudioEngineSource(&engine);
}

}  // namespace
}  // namespace zorva::tracer
