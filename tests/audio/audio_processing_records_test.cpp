// The processing module's configuration and statistics records, the no-op
// module, the local statistics copy and the application of the apm options.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_processing_config.h"
#include "audio/audio_processing_module.h"
#include "audio/audio_state.h"

namespace zorva::audio {
namespace {

// Counts the present optional fields of a group of arrays and single fields.
template <typename T, size_t N>
int presentIn(const ApmOptional<T> (&fields)[N]) {
  int n = 0;
  for (const auto& f : fields) n += f.has_value() ? 1 : 0;
  return n;
}
template <typename T>
int presentIn(const ApmOptional<T>& field) {
  return field.has_value() ? 1 : 0;
}

TEST(AudioProcessingRecords, DefaultConfigurationThroughTheNoopModuleReadsBackEqual) {
  NoopAudioProcessing apm;
  const AudioProcessingConfig fresh;
  EXPECT_EQ(apm.GetConfig(), fresh) << "before any apply: the default record";
  apm.ApplyConfig(AudioProcessingConfig());
  const AudioProcessingConfig back = apm.GetConfig();
  EXPECT_EQ(back, fresh);
  // Spot checks of the named defaults the engine relies on.
  EXPECT_FALSE(back.bypass_apm);
  EXPECT_FALSE(back.enable_aec);
  EXPECT_EQ(back.aec_fixed_delay, -1);
  EXPECT_EQ(back.aec_delay_search_range_ms, 512);
  EXPECT_EQ(back.aec_nlp_hop_size, 64);
  EXPECT_EQ(back.echo_cancellation.nlp_working_mode, 0);
  EXPECT_EQ(back.aec_ainlp_reset_period, 6400);
  EXPECT_EQ(back.aec_ainlp_fallback_period, 4000);
  EXPECT_EQ(back.ains_mode, -1);
  EXPECT_EQ(back.agc_mode, 3);
  EXPECT_EQ(back.agc_target_level_dbfs, 6);
  EXPECT_EQ(back.agc_compression_gain_db, 12);
  EXPECT_EQ(back.agc_curve_slope, 17);
  EXPECT_EQ(back.aec_specify_suppression_step, ApmOptional<int32_t>(2));
  EXPECT_EQ(back.aec_specify_suppression_step_2, ApmOptional<int32_t>(2));
  EXPECT_EQ(back.ains_fft_size, ApmOptional<int32_t>(512));
  EXPECT_EQ(back.splitband_algroute, ApmOptional<int32_t>(1));
  EXPECT_FALSE(back.aec_music_mode.has_value());
  EXPECT_TRUE(back.entries.empty());
  EXPECT_EQ(back.trailing_0, -1);
  EXPECT_EQ(back.trailing_1, 1.0f);
  // 143 optional fields, of which 61 are absent by default.
  const int present = presentIn(back.g1_a) + presentIn(back.g1_flag) +
                      presentIn(back.aec_specify_suppression_step) + presentIn(back.g1_b) +
                      presentIn(back.g2) + presentIn(back.g3_a) + presentIn(back.g3_flag) +
                      presentIn(back.g3_b) + presentIn(back.ains_fft_size) + presentIn(back.g3_c) +
                      presentIn(back.splitband_algroute) + presentIn(back.g3_d) +
                      presentIn(back.g4_a) + presentIn(back.aec_music_mode) +
                      presentIn(back.aec_filter_length_ms) + presentIn(back.g4_b) +
                      presentIn(back.aec_specify_suppression_step_2) + presentIn(back.g4_c);
  EXPECT_EQ(present, 143 - 61);
}

TEST(AudioProcessingRecords, EqualityAndCopySeeEveryPart) {
  // One change in each part of the record; the module hands back each of them.
  const std::vector<std::pair<std::string, std::function<void(AudioProcessingConfig&)>>> changes = {
      {"plain named", [](AudioProcessingConfig& c) { c.enable_ns = true; }},
      {"plain unnamed", [](AudioProcessingConfig& c) { c.plain_91 = true; }},
      {"nested", [](AudioProcessingConfig& c) { c.echo_cancellation.nlp_working_mode = 2; }},
      {"block", [](AudioProcessingConfig& c) { c.block.c = 9; }},
      {"entries", [](AudioProcessingConfig& c) { c.entries.emplace_back("k", "v"); }},
      {"optional value", [](AudioProcessingConfig& c) { c.g4_c[38] = 81; }},
      {"optional presence", [](AudioProcessingConfig& c) { c.g2[3] = 0; }},
      {"optional cleared", [](AudioProcessingConfig& c) { c.ains_fft_size.reset(); }},
      {"trailing", [](AudioProcessingConfig& c) { c.trailing_1 = 0.5f; }},
  };
  for (const auto& [name, change] : changes) {
    AudioProcessingConfig changed;
    change(changed);
    EXPECT_NE(changed, AudioProcessingConfig()) << name;
    NoopAudioProcessing apm;
    apm.ApplyConfig(changed);
    EXPECT_EQ(apm.GetConfig(), changed) << name;
  }
}

TEST(AudioProcessingRecords, CopyKeepsAnAbsentOptionalAbsentWhateverItsValueBytes) {
  AudioProcessingConfig source;
  source.aec_music_mode.setRawForTest(false, 77);
  source.g4_a[3].setRawForTest(false, 55);
  source.g1_flag.setRawForTest(false, true);
  source.entries = {{"a", "1"}, {"b", "2"}};

  AudioProcessingConfig assigned;
  assigned.aec_music_mode = 5;
  assigned.g4_a[3] = 6;
  assigned = source;
  EXPECT_FALSE(assigned.aec_music_mode.has_value());
  EXPECT_EQ(assigned.aec_music_mode.rawValueForTest(), 5) << "value bytes not copied";
  EXPECT_FALSE(assigned.g4_a[3].has_value());
  EXPECT_EQ(assigned.g4_a[3].rawValueForTest(), 6);
  EXPECT_FALSE(assigned.g1_flag.has_value());
  EXPECT_EQ(assigned.entries, source.entries);
  EXPECT_EQ(assigned, source) << "absent fields compare equal whatever their bytes";

  const AudioProcessingConfig constructed(source);
  EXPECT_FALSE(constructed.aec_music_mode.has_value());
  EXPECT_NE(constructed.aec_music_mode.rawValueForTest(), 77);
  EXPECT_EQ(constructed, source);

  // A present field is copied with its value.
  source.aec_music_mode = 1;
  assigned = source;
  ASSERT_TRUE(assigned.aec_music_mode.has_value());
  EXPECT_EQ(assigned.aec_music_mode.value(), 1);
}

// Every optional field of the statistics record, in order.
std::vector<std::pair<bool, int64_t>> statsFields(const AudioProcessingStats& s) {
  std::vector<std::pair<bool, int64_t>> out;
  auto add = [&](const auto& f) {
    out.emplace_back(f.has_value(), f.has_value() ? static_cast<int64_t>(f.value()) : 0);
  };
  for (const auto& f : s.s1) add(f);
  for (const auto& f : s.s2) add(f);
  for (const auto& f : s.s3) add(f);
  for (const auto& f : s.s4) add(f);
  for (const auto& f : s.s5) add(f);
  add(s.s6);
  for (const auto& f : s.s7) add(f);
  for (const auto& f : s.s8) add(f);
  return out;
}

TEST(AudioProcessingRecords, DefaultStatisticsHaveExactlyThreePresentFields) {
  const auto fields = statsFields(AudioProcessingStats());
  ASSERT_EQ(fields.size(), 54u);
  std::vector<int64_t> present;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].first) {
      EXPECT_GE(i, 51u) << "only the last three are present";
      present.push_back(fields[i].second);
    }
  }
  EXPECT_EQ(present, (std::vector<int64_t>{-1, -1, 0}));
  NoopAudioProcessing apm;
  EXPECT_EQ(apm.GetStatistics(), AudioProcessingStats());
  EXPECT_EQ(apm.GetStatistics(true), AudioProcessingStats());
}

class FixedStatsModule final : public AudioProcessingModule {
 public:
  void ApplyConfig(const AudioProcessingConfig&) override {}
  AudioProcessingConfig GetConfig() const override { return {}; }
  AudioProcessingStats GetStatistics() const override { return stats; }
  AudioProcessingStats GetStatistics(bool) const override { return {}; }
  AudioProcessingStats stats;
};

TEST(AudioProcessingRecords, LocalStatisticsCarryTheModulesStatistics) {
  auto module = std::make_shared<FixedStatsModule>();
  module->stats.s2[4] = int64_t{1} << 40;
  module->stats.s8[2].reset();
  LocalAudioStats local;
  local.apm_stats.s1[0] = 9;  // left over from an earlier reading
  AudioState(module).getLocalAudioStats(local);
  EXPECT_EQ(local.apm_stats, module->stats);
  EXPECT_FALSE(local.apm_stats.s1[0].has_value());
  AudioState(std::make_shared<NoopAudioProcessing>()).getLocalAudioStats(local);
  EXPECT_EQ(local.apm_stats, AudioProcessingStats());
  AudioState(nullptr).getLocalAudioStats(local);  // no module: nothing to read
}

// The no-op module, counting applies.
class CountingModule final : public AudioProcessingModule {
 public:
  void ApplyConfig(const AudioProcessingConfig& config) override {
    ++applies;
    inner.ApplyConfig(config);
  }
  AudioProcessingConfig GetConfig() const override { return inner.GetConfig(); }
  AudioProcessingStats GetStatistics() const override { return {}; }
  AudioProcessingStats GetStatistics(bool) const override { return {}; }
  NoopAudioProcessing inner;
  int applies = 0;
};

TEST(AudioProcessingRecords, OptionsThatChangeNothingAreNotApplied) {
  CountingModule apm;
  EXPECT_FALSE(applyApmOptions(apm, AudioOptions()));
  AudioOptions same;
  same.apm_enable_aec = false;
  same.apm_aec_delay_search_range_ms = 512;
  same.apm_agc_curve_slope = 17u;
  same.apm_aec_specify_suppression_step = 2;
  same.apm_splitband_algroute = 1;
  same.apm_ains_mode = -1;
  same.apm_aec_nlp_plan = 3;  // no AI echo canceller installed: no effect
  EXPECT_FALSE(applyApmOptions(apm, same));
  EXPECT_EQ(apm.applies, 0);
}

TEST(AudioProcessingRecords, DifferingOptionsAreWrittenAndAppliedOnce) {
  CountingModule apm;
  AudioOptions options;
  options.apm_enable_aec = true;
  options.apm_aec_nlp_aggressiveness = 2;
  options.apm_agc_target_level_dbfs = 3u;
  options.apm_aec_specify_suppression_step = 7;
  EXPECT_TRUE(applyApmOptions(apm, options));
  EXPECT_EQ(apm.applies, 1);
  const AudioProcessingConfig c = apm.GetConfig();
  EXPECT_TRUE(c.enable_aec);
  EXPECT_EQ(c.aec_nlp_aggressiveness, 2);
  EXPECT_EQ(c.agc_target_level_dbfs, 3);
  EXPECT_EQ(c.aec_specify_suppression_step, ApmOptional<int32_t>(7));
  EXPECT_EQ(c.aec_specify_suppression_step_2, ApmOptional<int32_t>(7)) << "both take the step";
  EXPECT_EQ(c.agc_mode, 3) << "untouched";
  EXPECT_FALSE(applyApmOptions(apm, options)) << "now equal";
  EXPECT_EQ(apm.applies, 1);

  // An absent optional field takes an option even of the value its bytes hold.
  AudioProcessingConfig cleared = apm.GetConfig();
  cleared.splitband_algroute.setRawForTest(false, 4);
  apm.inner.ApplyConfig(cleared);
  AudioOptions route;
  route.apm_splitband_algroute = 4;
  EXPECT_TRUE(applyApmOptions(apm, route));
  EXPECT_EQ(apm.GetConfig().splitband_algroute, ApmOptional<int32_t>(4));
}

// Providers already installed into the module, no lookup.
ApmAiProviders installed(bool noiseSuppression, bool echoCancellation) {
  ApmAiProviders providers;
  providers.noise_suppression = noiseSuppression;
  providers.echo_cancellation = echoCancellation;
  return providers;
}

TEST(AudioProcessingRecords, AiModesNeedTheirProviders) {
  struct Case {
    const char* name;
    int32_t ains_mode;
    bool ns_provider;
    int32_t fft_before;
    int32_t fft_after;
  };
  const Case cases[] = {
      {"mode 1 with provider", 1, true, 512, 1024},
      {"mode 2 with provider", 2, true, 512, 1024},
      {"mode 1 without provider", 1, false, 512, 512},
      {"mode 0", 0, false, 1024, 512},
      {"mode 3", 3, true, 512, 512},
  };
  for (const Case& c : cases) {
    CountingModule apm;
    AudioProcessingConfig start;
    start.ains_fft_size = c.fft_before;
    apm.inner.ApplyConfig(start);
    AudioOptions options;
    options.apm_ains_mode = c.ains_mode;
    EXPECT_TRUE(applyApmOptions(apm, options, installed(c.ns_provider, false))) << c.name;
    EXPECT_EQ(apm.GetConfig().ains_mode, c.ains_mode) << c.name;
    EXPECT_EQ(apm.GetConfig().ains_fft_size, ApmOptional<int32_t>(c.fft_after)) << c.name;
  }
  CountingModule apm;
  AudioOptions plan;
  plan.apm_aec_nlp_plan = 2;
  EXPECT_FALSE(applyApmOptions(apm, plan, installed(false, false)));
  EXPECT_TRUE(applyApmOptions(apm, plan, installed(false, true)));
  EXPECT_EQ(apm.GetConfig().echo_cancellation.nlp_working_mode, 2);
}

}  // namespace
}  // namespace zorva::audio
