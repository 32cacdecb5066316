// The audio options record, the layered option store, the scenario
// strategies and the options manager.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"
#include "audio/options/audio_scenario_strategy.h"
#include "audio/options/layered_option_store.h"
#include "commons/audio_session_config.h"
#include "commons/json_value.h"

namespace zorva::audio {
namespace {

// Reads into a blank record, so whatever is set afterwards came from the text. The optional result
// passes on the reader's own verdict, which the tests check separately from the fields.
AudioOptions audioOptionsFromJsonForTest(const char* text, bool* result = nullptr) {
  AudioOptions o;
  const bool r = audioOptionsFromJsonText(o, text);
  if (result != nullptr) *result = r;
  return o;
}

AudioOptions audioOptionsWithScenarioForTest(uint32_t scenario) {
  AudioOptions o;
  o.audio_scenario = scenario;
  return o;
}

// Sets each field of `o` with probability 1/2 to a value drawn from a small
// range, so that equal values occur often enough to exercise difference.
void randomizeAudioOptionsForTest(AudioOptions& o, std::mt19937& rng) {
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<int> small(-2, 2);
  // One generic lambda serves every field type by looking at the optional's value type. An unset
  // draw resets the field, so nothing from before the call survives.
  auto fill = [&](auto& field) {
    using T = typename std::decay_t<decltype(field)>::value_type;
    if (coin(rng) == 0) {
      field.reset();
      return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      field = coin(rng) == 1;
    } else if constexpr (std::is_same_v<T, std::string>) {
      field = std::string(1, static_cast<char>('a' + coin(rng)));
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      // The draw runs from -2 to 2; adding 2 shifts it to 0 to 4 so that no negative number wraps
      // around to a huge unsigned one.
      field = static_cast<uint32_t>(small(rng) + 2);
    } else {
      field = small(rng);
    }
  };
// Expands to one fill call per row of the field table, so a new option is covered without touching
// this test. The draws follow table order, so changing the table also changes the values a given
// seed produces.
#define ZP_AO_TEST_FILL(name, kind, json, layer0) fill(o.name);
  ZP_AUDIO_OPTION_FIELDS(ZP_AO_TEST_FILL)
#undef ZP_AO_TEST_FILL
}

// ---- the record ---------------------------------------------------------------

TEST(AudioOptionsRecord, FieldTableHasTheRowsOfEveryKind) {
  const auto fields = audioOptionFields();
  // The five kind counts below add up to this total: 75 + 166 + 56 + 3 + 1 = 301. Adding or
  // removing an option means updating the total and the count of its kind.
  ASSERT_EQ(fields.size(), 301u);
  std::map<AudioOptionType, int> kinds;
  int json = 0;
  int defaults = 0;
  std::map<std::string, int> lowered;
  for (const AudioOptionField& f : fields) {
    ++kinds[f.type];
    json += f.json ? 1 : 0;
    defaults += f.layer0Default ? 1 : 0;
    std::string l;
    for (const char* p = f.name; *p; ++p) l += static_cast<char>(std::tolower(*p));
    // Names that differ only in case land on the same entry, which would leave the map with fewer
    // than 301 keys.
    ++lowered[l];
  }
  EXPECT_EQ(kinds[AudioOptionType::kBool], 75);
  EXPECT_EQ(kinds[AudioOptionType::kInt32], 166);
  EXPECT_EQ(kinds[AudioOptionType::kUint32], 56);
  EXPECT_EQ(kinds[AudioOptionType::kInt32FromBool], 3);
  EXPECT_EQ(kinds[AudioOptionType::kString], 1);
  EXPECT_EQ(json, 272);
  EXPECT_EQ(defaults, 38);
  EXPECT_EQ(lowered.size(), 301u) << "JSON keys compare without case: no two may collide";

  struct Row {
    size_t index;
    const char* name;
    AudioOptionType type;
    bool json;
    bool layer0;
  };
  // Pins sample rows by position, including the first and the last, so a row inserted in the
  // middle of the table shows up as a shift. The two flags are independent: row 6 has a layer 0
  // default but no JSON key, row 292 has neither, and row 2 has both.
  const Row rows[] = {
      {0, "audio_scenario", AudioOptionType::kUint32, true, false},
      {2, "adm_android_mode", AudioOptionType::kUint32, true, true},
      {6, "adm_estimate_device_loopback_delay_with_aec", AudioOptionType::kBool, false, true},
      {62, "apm_splitband_algroute", AudioOptionType::kInt32FromBool, true, false},
      {108, "apm_aed_enable", AudioOptionType::kInt32FromBool, true, false},
      {160, "apm_vsc_enabled", AudioOptionType::kInt32FromBool, true, false},
      {168, "apm_ns_noiseGateThres", AudioOptionType::kUint32, true, false},
      {237, "acm_audio_resend", AudioOptionType::kBool, false, true},
      {287, "neteq_dump_path", AudioOptionType::kString, true, false},
      {292, "neteq_outlier_detector", AudioOptionType::kInt32, false, false},
      {296, "adm_aux_flag_d", AudioOptionType::kBool, false, true},
      {300, "use_media_volume_in_bluetooth", AudioOptionType::kInt32, true, true},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(fields[r.index].name, r.name);
    EXPECT_EQ(fields[r.index].type, r.type) << r.name;
    EXPECT_EQ(fields[r.index].json, r.json) << r.name;
    EXPECT_EQ(fields[r.index].layer0Default, r.layer0) << r.name;
  }
}

TEST(AudioOptionsRecord, EveryJsonKeyTakesItsTypeAndNothingElse) {
  for (const AudioOptionField& f : audioOptionFields()) {
    // The object is left open here, and the good and bad endings each bring the value and the
    // closing brace, as in {"audio_scenario": 7}.
    const std::string key = std::string("{\"") + f.name + "\": ";
    const char* good = nullptr;
    const char* bad = nullptr;
    switch (f.type) {
      case AudioOptionType::kBool:
      case AudioOptionType::kInt32FromBool:
        // The kInt32FromBool fields hold an integer but are written in JSON as true or false, so
        // the number 1 is the wrong type for them just as it is for a plain bool.
        good = "true}";
        bad = "1}";
        break;
      case AudioOptionType::kInt32:
      case AudioOptionType::kUint32:
        good = "7}";
        bad = "\"7\"}";
        break;
      case AudioOptionType::kString:
        good = "\"p\"}";
        bad = "7}";
        break;
    }
    bool result = false;
    const AudioOptions read = audioOptionsFromJsonForTest((key + good).c_str(), &result);
    // A field without a JSON key must ignore even a well-typed value, so success is expected
    // exactly where the table's json flag is set.
    EXPECT_EQ(result, f.json) << f.name;
    // Comparing with an empty record proves that the value was stored, and not merely that the
    // reader reported success.
    EXPECT_EQ(read != AudioOptions(), f.json) << f.name;
    const AudioOptions wrong = audioOptionsFromJsonForTest((key + bad).c_str(), &result);
    EXPECT_FALSE(result) << f.name;
    EXPECT_EQ(wrong, AudioOptions()) << f.name;
  }
}

TEST(AudioOptionsRecord, JsonValuesConvertOnlyWhenRepresentable) {
  // Each case gives a text, the expected verdict and the expected value of three fields; an empty
  // optional means the field must stay unset.
  struct Case {
    const char* text;
    bool result;
    std::optional<uint32_t> scenario;
    std::optional<int32_t> range;  // apm_aec_delay_search_range_ms
    std::optional<int32_t> algroute;
  };
  // Numbers are cut toward zero and the range is judged on the cut value: 3.7 gives 3, -0.5 gives
  // 0 and is fine for an unsigned field, and 2147483647.9 gives INT32_MAX while 2147483648 is
  // refused. Keys match without regard to case. Of a repeated key only the first counts, so 4 then
  // 5 gives 4, and "x" then 4 gives nothing. Only members of the top-level object are looked at,
  // not nested objects or arrays. Text that sets no field, such as {} or null, returns false like
  // broken text.
  const Case cases[] = {
      {R"({"apm_splitband_algroute": 1})", false, {}, {}, {}},
      {R"({"apm_splitband_algroute": true})", true, {}, {}, 1},
      {R"({"apm_splitband_algroute": false})", true, {}, {}, 0},
      {R"({"audio_scenario": 3.7})", true, 3u, {}, {}},
      {R"({"audio_scenario": -0.5})", true, 0u, {}, {}},
      {R"({"audio_scenario": -1})", false, {}, {}, {}},
      {R"({"audio_scenario": 4294967295})", true, 4294967295u, {}, {}},
      {R"({"audio_scenario": 4294967296})", false, {}, {}, {}},
      {R"({"audio_scenario": 1e300})", false, {}, {}, {}},
      {R"({"audio_scenario": -1e300})", false, {}, {}, {}},
      {R"({"apm_aec_delay_search_range_ms": -2147483648})", true, {}, INT32_MIN, {}},
      {R"({"apm_aec_delay_search_range_ms": 2147483647.9})", true, {}, INT32_MAX, {}},
      {R"({"apm_aec_delay_search_range_ms": 2147483648})", false, {}, {}, {}},
      {R"({"apm_aec_delay_search_range_ms": -2147483649})", false, {}, {}, {}},
      {R"({"apm_aec_delay_search_range_ms": -7.9})", true, {}, -7, {}},
      {R"({"adm_input_sample_rate": "48000"})", false, {}, {}, {}},
      {R"({"AUDIO_Scenario": 2})", true, 2u, {}, {}},
      {R"({"audio_scenario": "x", "audio_scenario": 4})", false, {}, {}, {}},
      {R"({"audio_scenario": 4, "audio_scenario": 5})", true, 4u, {}, {}},
      {R"({"audio_scenario": [1], "apm_enable_aec": {"x": true}})", false, {}, {}, {}},
      {R"({"nested": {"audio_scenario": 1}, "unknown": 1})", false, {}, {}, {}},
      {R"([{"audio_scenario": 1}])", false, {}, {}, {}},
      {R"("audio_scenario")", false, {}, {}, {}},
      {"", false, {}, {}, {}},
      {"{", false, {}, {}, {}},
      {"{}", false, {}, {}, {}},
      {"null", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // Starts as true so that an expected false has to be written by the reader.
    bool result = true;
    const AudioOptions o = audioOptionsFromJsonForTest(c.text, &result);
    EXPECT_EQ(result, c.result) << c.text;
    EXPECT_EQ(o.audio_scenario, c.scenario) << c.text;
    EXPECT_EQ(o.apm_aec_delay_search_range_ms, c.range) << c.text;
    EXPECT_EQ(o.apm_splitband_algroute, c.algroute) << c.text;
  }
  // A failed read leaves an earlier value in place; a later good one replaces it.
  AudioOptions kept;
  // A value not used elsewhere in this test, so it is clear whether the failed read touched the
  // field.
  kept.audio_scenario = 9u;
  EXPECT_FALSE(audioOptionsFromJsonText(kept, R"({"audio_scenario": "3"})"));
  EXPECT_EQ(kept.audio_scenario, 9u);
  EXPECT_TRUE(audioOptionsFromJsonText(kept, R"({"audio_scenario": 3})"));
  EXPECT_EQ(kept.audio_scenario, 3u);
  // A very long key matches nothing.
  const std::string longKey = "{\"" + std::string(10000, 'a') + "\": 1}";
  EXPECT_FALSE(audioOptionsFromJsonText(kept, longKey));
}

TEST(AudioOptionsRecord, DumpPathIsReadButNeverPartOfADifference) {
  bool result = false;
  AudioOptions o = audioOptionsFromJsonForTest(R"({"neteq_dump_path": "a"})", &result);
  EXPECT_TRUE(result);
  EXPECT_EQ(o.neteq_dump_path, std::string("a"));
  // The path counts as a successful read, yet a difference leaves it out even though the base has
  // none. Code that passes on differences alone will therefore not see a changed path.
  EXPECT_FALSE(audioOptionsDifference(AudioOptions(), o).neteq_dump_path.has_value());
  o = audioOptionsFromJsonForTest(R"({"neteq_dump_path": ""})", &result);
  EXPECT_TRUE(result);
  EXPECT_EQ(o.neteq_dump_path, std::string());
}

TEST(AudioOptionsRecord, DifferenceKeepsOnlyNewOrChangedFields) {
  // The first argument is the base and the second the update. A field appears in the result only
  // if the update sets it and the base does not already hold the same value.
  EXPECT_EQ(audioOptionsDifference(AudioOptions(), AudioOptions()), AudioOptions());
  AudioOptions base;
  AudioOptions update;
  base.apm_enable_aec = true;
  update.apm_enable_aec = true;
  EXPECT_FALSE(audioOptionsDifference(base, update).apm_enable_aec.has_value()) << "equal";
  base.apm_enable_aec.reset();
  update.apm_enable_aec = false;
  EXPECT_EQ(audioOptionsDifference(base, update).apm_enable_aec, false) << "base unset";
  base.apm_enable_aec = true;
  EXPECT_EQ(audioOptionsDifference(base, update).apm_enable_aec, false) << "changed";
  // An unset field in the update means "no opinion", not "remove", so a difference has no way to
  // clear a field that the base has set.
  update.apm_enable_aec.reset();
  EXPECT_FALSE(audioOptionsDifference(base, update).apm_enable_aec.has_value())
      << "unset in the update";
}

TEST(AudioOptionsRecord, AssignClearsAndMergeKeeps) {
  AudioOptions target;
  target.audio_scenario = 5u;
  target.neteq_dump_path = "/tmp/x";
  AudioOptions source;
  source.apm_enable_ns = true;

  AudioOptions merged = target;
  EXPECT_EQ(merged, target) << "copy";
  // Merging copies only the fields the source has set, so the scenario and the path already in the
  // target stay.
  mergeAudioOptions(merged, source);
  EXPECT_EQ(merged.audio_scenario, 5u);
  EXPECT_EQ(merged.neteq_dump_path, std::string("/tmp/x"));
  EXPECT_EQ(merged.apm_enable_ns, true);

  AudioOptions assigned = target;
  // Plain assignment copies unset fields as well, which wipes the scenario and the path. Using one
  // in place of the other would silently lose or keep options.
  assigned = source;
  EXPECT_FALSE(assigned.audio_scenario.has_value());
  EXPECT_FALSE(assigned.neteq_dump_path.has_value());
  EXPECT_EQ(assigned.apm_enable_ns, true);
}

TEST(AudioOptionsRecord, SeededDifferenceMergedOntoBaseGivesTheUpdate) {
  // The fixed seed makes a failing round repeatable, and the round number is printed with the
  // first wrong field.
  std::mt19937 rng(1101);
  for (int round = 0; round < 200; ++round) {
    AudioOptions a;
    AudioOptions b;
    randomizeAudioOptionsForTest(a, rng);
    randomizeAudioOptionsForTest(b, rng);
    const AudioOptions d = audioOptionsDifference(a, b);
    // Traced for one field: base 1 and update 2 give a difference of 2 and a result of 2; base 1
    // and update 1 give no difference and the result stays 1; with the update unset the result
    // also stays 1.
    AudioOptions result = a;
    mergeAudioOptions(result, d);
    int checked = 0;
    std::vector<const char*> wrong;
    // Fields the update sets end as the update has them (the dump path,
    // which a difference never carries, excepted); the others keep the base.
#define ZP_AO_TEST_CHECK(name, kind, json, layer0)                                 \
  if (b.name.has_value() && std::string_view(#name) != "neteq_dump_path") {      \
    if (result.name != b.name) wrong.push_back(#name);                           \
    ++checked;                                                                   \
  } else if (result.name != a.name) {                                            \
    wrong.push_back(#name);                                                      \
  }
    ZP_AUDIO_OPTION_FIELDS(ZP_AO_TEST_CHECK)
#undef ZP_AO_TEST_CHECK
    ASSERT_TRUE(wrong.empty()) << wrong.front() << " round " << round;
    // About half of the 301 fields are set in a round, some 150, so a count of 100 or less would
    // mean the check had hardly compared anything.
    ASSERT_GT(checked, 100);
  }
}

TEST(AudioOptionsRecord, LayerZeroDefaults) {
  // Samples defaults of each kind that has them, including false, 0 and -1, which are set values
  // and must not be confused with unset fields. The scenario and the dump path have no default.
  const AudioOptions d = audioOptionsLayerZeroDefaults();
  EXPECT_EQ(d.adm_android_mode, 6u);
  EXPECT_EQ(d.adm_input_sample_rate, 48000u);
  EXPECT_EQ(d.adm_output_channels, 2u);
  EXPECT_EQ(d.adm_opensl_input_bufs, 2);
  EXPECT_EQ(d.apm_ains_mode, -1);
  EXPECT_EQ(d.acm_send_pair_a_first, 1);
  EXPECT_EQ(d.acm_send_pair_b_second, 0);
  EXPECT_EQ(d.acm_audio_resend, true);
  EXPECT_EQ(d.neteq_jitter_buffer_max_packets, 200u);
  EXPECT_EQ(d.adm_aux_flag_d, false);
  EXPECT_EQ(d.use_media_volume_in_bluetooth, -1);
  EXPECT_FALSE(d.audio_scenario.has_value());
  EXPECT_FALSE(d.neteq_dump_path.has_value());
}

// ---- the layered store ----------------------------------------------------------

TEST(LayeredOptionStore, NewStoreHoldsDefaultsAndAnEmptyReservedLayer) {
  LayeredOptionStore<AudioOptions> store;
  EXPECT_EQ(store.getLayer(0), audioOptionsLayerZeroDefaults());
  // Layer 91 can be read like any other layer but holds nothing in a new store, so it does not
  // affect the merged record.
  EXPECT_EQ(store.getLayer(91), AudioOptions());
  EXPECT_EQ(store.merged(), audioOptionsLayerZeroDefaults());
  // Both records start equal, so a new store shows no change between the previous and the current
  // state.
  EXPECT_EQ(store.previousMerged(), store.merged());
}

TEST(LayeredOptionStore, HigherLayersWinAndLayersMerge) {
  LayeredOptionStore<AudioOptions> store;
  AudioOptions app;
  app.apm_enable_aec = true;
  app.acm_bitrate = 32000u;
  ASSERT_TRUE(store.setLayer(50, app));
  AudioOptions policy;
  policy.apm_enable_aec = false;
  ASSERT_TRUE(store.setLayer(90, policy));
  AudioOptions more;
  more.apm_enable_ns = true;
  // This second write to layer 50 sets only one field; the echo canceller flag and the bitrate
  // written earlier must survive it.
  ASSERT_TRUE(store.setLayer(50, more));

  const AudioOptions merged = store.merged();
  EXPECT_EQ(merged.apm_enable_aec, false) << "layer 90 beats layer 50";
  EXPECT_EQ(merged.acm_bitrate, 32000u) << "layer 50 beats the default";
  EXPECT_EQ(merged.apm_enable_ns, true);
  EXPECT_EQ(merged.adm_input_sample_rate, 48000u) << "unset fields show the default";
  EXPECT_EQ(store.getLayer(50).acm_bitrate, 32000u) << "a second write merges";
  // Folding up to 89 takes in layer 50 but not layer 90, so the application's true shows again
  // where the full merge gives false.
  EXPECT_EQ(store.fold(89).apm_enable_aec, true) << "a fold stops at its limit";
  EXPECT_EQ(store.fold(0), audioOptionsLayerZeroDefaults());
}

TEST(LayeredOptionStore, LayersOutsideTheRangeAreRefusedAndReadEmpty) {
  LayeredOptionStore<AudioOptions> store;
  AudioOptions o;
  o.audio_scenario = 1u;
  // 254 is the highest layer that accepts a write; the loop below starts right outside the range
  // on both sides and goes on to the integer limits.
  ASSERT_TRUE(store.setLayer(254, o));
  for (int32_t layer : {-1, 255, INT_MAX, INT_MIN}) {
    EXPECT_FALSE(store.setLayer(layer, o)) << layer;
    EXPECT_EQ(store.getLayer(layer), AudioOptions()) << layer;
  }
  // The expected record is the defaults plus the one accepted write, so a refused call that left
  // any trace would fail the comparison.
  AudioOptions expected = audioOptionsLayerZeroDefaults();
  expected.audio_scenario = 1u;
  EXPECT_EQ(store.merged(), expected);
}

TEST(LayeredOptionStore, CopyTakesLayersAndMergedRecords) {
  LayeredOptionStore<AudioOptions> live;
  AudioOptions o;
  o.neteq_dump_path = "d";
  live.setLayer(50, o);
  LayeredOptionStore<AudioOptions> snapshot;
  snapshot = live;
  EXPECT_EQ(snapshot.merged(), live.merged());
  EXPECT_EQ(snapshot.getLayer(50), o);
  // Writing to the original after the copy shows that the two stores share no layers.
  live.setLayer(50, audioOptionsWithScenarioForTest(3));
  EXPECT_FALSE(snapshot.merged().audio_scenario.has_value()) << "the copy is independent";
}

TEST(LayeredOptionStore, SessionRecordStoreHasNoDefaultsAndSkipsTheSixthFlag) {
  using Session = commons::AudioSessionConfiguration;
  LayeredOptionStore<Session> store;
  // Unlike the audio options, this record type has nothing in layer 0, so a new store merges to an
  // empty record.
  EXPECT_EQ(store.merged(), Session());
  Session low;
  low.flags[0] = true;
  low.reals[1] = 0.5;
  low.ints[0] = 3;
  Session high;
  high.flags[0] = false;
  high.ints[1] = -4;
  ASSERT_TRUE(store.setLayer(10, low));
  ASSERT_TRUE(store.setLayer(20, high));
  EXPECT_FALSE(store.setLayer(255, high));
  // Layer 20 overrides the flag that both layers set and adds its own integer, while the real and
  // the integer set only in layer 10 show through.
  const Session m = store.merged();
  EXPECT_EQ(m.flags[0], false);
  EXPECT_EQ(m.reals[1], 0.5);
  EXPECT_EQ(m.ints[0], 3);
  EXPECT_EQ(m.ints[1], -4);

  Session update;
  for (auto& f : update.flags) f = true;
  update.reals[0] = 1.0;
  update.ints[0] = 3;
  Session base;
  base.ints[0] = 3;
  const Session d = LayeredOptionStore<Session>::difference(base, update);
  // All eight flags are set in the update and none in the base, so each should appear in the
  // difference; only index 5 is left out, as the dump path is for the audio options.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d.flags[i].has_value(), i != 5) << i;
  EXPECT_EQ(d.reals[0], 1.0);
  EXPECT_FALSE(d.ints[0].has_value()) << "equal";
}

// ---- scenario strategies ---------------------------------------------------------

TEST(ScenarioStrategies, LookupComparesWholeNamesExactly) {
  for (const char* name : {"chatroom", "chorus", "default", "game_streaming", "iot", "meeting"}) {
    const auto s = findAudioOptionsStrategy(name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->name(), name);
    // The returned pointer is one reference and the registry's is another. Dropping the result of
    // a lookup therefore does not destroy the strategy, and a later lookup can find it again.
    EXPECT_FALSE(s->HasOneRef()) << "the registry keeps its own reference";
    // Option strategies and session presets are looked up separately, so a name known to one is
    // not found in the other.
    EXPECT_FALSE(findAudioSessionPresetStrategy(name)) << name;
  }
  const std::string huge(10 * 1024, 'm');
  // A different case, a trailing space, a bare prefix, an empty name and a 10 KiB name all miss:
  // the lookup neither folds case, trims nor accepts partial matches.
  for (const char* name : {"Meeting", "meeting ", "meet", "", huge.c_str()}) {
    EXPECT_FALSE(findAudioOptionsStrategy(name)) << name;
  }
  EXPECT_FALSE(findAudioOptionsStrategy(nullptr));
  EXPECT_FALSE(findAudioSessionPresetStrategy(nullptr));
}

TEST(ScenarioStrategies, EveryProfileCarriesItsScenarioAndSendFields) {
  struct Case {
    const char* name;
    uint32_t scenario;
    uint32_t ptime;
    bool resend;
    // In the order a_first, a_second, b_first, b_second.
    int32_t pairs[4];
  };
  const Case cases[] = {
      {"meeting", 8, 0, true, {1, 0, 1, 0}},  {"iot", 6, 0, true, {1, 0, 1, 0}},
      {"game_streaming", 3, 0, true, {1, 0, 1, 0}}, {"default", 0, 0, true, {1, 0, 1, 0}},
      {"chorus", 7, 10, false, {4, 2, 3, 2}}, {"chatroom", 5, 0, true, {1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    AudioOptionsManager manager;
    // An empty application record is enough for the profile to be stored, but the pointer itself
    // must not be null, as a later test shows.
    const AudioOptions app;
    ASSERT_TRUE(findAudioOptionsStrategy(c.name)->apply(&manager, nullptr, AudioOptions(), &app,
                                                        {}));
    // The profile goes to layer 1, right above the defaults and well below the application's layer
    // 50.
    const AudioOptions p = manager.getLayer(1);
    EXPECT_EQ(p.audio_scenario, c.scenario) << c.name;
    EXPECT_EQ(p.acm_ptime, c.ptime) << c.name;
    EXPECT_EQ(p.acm_audio_resend, c.resend) << c.name;
    EXPECT_EQ(p.acm_send_pair_a_first, c.pairs[0]) << c.name;
    EXPECT_EQ(p.acm_send_pair_a_second, c.pairs[1]) << c.name;
    EXPECT_EQ(p.acm_send_pair_b_first, c.pairs[2]) << c.name;
    EXPECT_EQ(p.acm_send_pair_b_second, c.pairs[3]) << c.name;
    EXPECT_EQ(p.apm_enable_howling_control, false) << c.name;
    // Scenarios 8 and 3 are meeting and game_streaming, the two profiles that set the audio layer,
    // the echo canceller and the input sample rate. The other four leave these unset, so the
    // defaults or the application decide.
    const bool conferencing = c.scenario == 8 || c.scenario == 3;
    EXPECT_EQ(p.adm_audio_layer.has_value(), conferencing) << c.name;
    EXPECT_EQ(p.apm_enable_aec, conferencing ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(p.adm_input_sample_rate.has_value(), conferencing) << c.name;
    EXPECT_EQ(p.apm_ains_mode.has_value(), c.scenario == 8) << c.name;
    EXPECT_EQ(p.apm_enable_md.has_value(), c.scenario == 7) << c.name;
    // Checks only that the profile has a say. With no hint, peers or route given, the four
    // profiles that set this field set it to false; chorus and default do not set it at all.
    EXPECT_EQ(p.adm_use_hw_aec.has_value(), c.scenario != 7 && c.scenario != 0) << c.name;
  }
}

TEST(ScenarioStrategies, HardwareEchoCancellerRules) {
  struct Case {
    const char* strategy;
    std::optional<bool> hint;
    std::optional<bool> peers;
    std::optional<uint32_t> routing;
    bool expected;
  };
  // An unset hint or peers flag counts as false, and an unset route triggers no override. Traced
  // for iot with both flags true: on route 3 the result stays true, on route 10 the route rule
  // runs last and turns it to false. For meeting the flags play no part, so both true on route 3
  // still gives false.
  const Case cases[] = {
      // A: meeting and game streaming follow route 1 alone.
      {"meeting", {}, {}, 1u, true},
      {"meeting", {}, {}, {}, false},
      {"meeting", true, true, 3u, false},
      {"game_streaming", {}, {}, 1u, true},
      // B: iot needs both the hint and remote peers.
      {"iot", true, {}, {}, false},
      {"iot", true, true, {}, true},
      {"iot", true, false, {}, false},
      // C: chatroom needs either.
      {"chatroom", true, {}, {}, true},
      {"chatroom", {}, true, {}, true},
      {"chatroom", false, false, {}, false},
      // D: routes 0, 2, 5 and 10 force it off after B or C.
      {"chatroom", {}, true, 5u, false},
      {"chatroom", true, true, 0u, false},
      {"chatroom", true, true, 2u, false},
      {"chatroom", true, true, 10u, false},
      {"chatroom", true, true, 1u, true},
      {"iot", true, true, 10u, false},
      {"iot", true, true, 3u, true},
  };
  for (const Case& c : cases) {
    AudioOptionsManager manager;
    AudioOptions app;
    app.adm_hw_aec_hint = c.hint;
    app.has_remote_peers = c.peers;
    app.audio_routing = c.routing;
    ASSERT_TRUE(findAudioOptionsStrategy(c.strategy)->apply(&manager, nullptr, AudioOptions(),
                                                            &app, {}));
    // Comparing the optional with a plain bool also requires the field to be set, so a profile
    // that left it open would fail. In the message, 99 stands for an unset route.
    EXPECT_EQ(manager.getLayer(1).adm_use_hw_aec, c.expected)
        << c.strategy << " hint " << c.hint.value_or(false) << " peers "
        << c.peers.value_or(false) << " routing " << c.routing.value_or(99);
    EXPECT_EQ(manager.getLayer(50), app) << "the application's options are stored again";
  }
}

TEST(ScenarioStrategies, ApplyProfileWithoutApplicationOptionsStoresNothing) {
  AudioOptionsManager manager;
  const auto meeting = findAudioOptionsStrategy("meeting");
  AudioOptions profile;
  profile.audio_scenario = 8u;
  // Each of the four calls lacks one thing: the application's options twice, then the manager,
  // then the profile. All are refused with false.
  EXPECT_FALSE(meeting->applyProfile(&manager, nullptr, &profile, nullptr));
  EXPECT_FALSE(meeting->apply(&manager, nullptr, AudioOptions(), nullptr, {}));
  EXPECT_FALSE(meeting->applyProfile(nullptr, nullptr, &profile, &profile));
  EXPECT_FALSE(meeting->applyProfile(&manager, nullptr, nullptr, &profile));
  // The refusals must come before any write: a profile left in layer 1 without the application's
  // values would already change the merged options.
  EXPECT_EQ(manager.getLayer(1), AudioOptions());
  EXPECT_EQ(manager.getAudioOptions(), audioOptionsLayerZeroDefaults());
}

// ---- the manager ----------------------------------------------------------------

TEST(AudioOptionsManager, NewManagerReportsTheDefaults) {
  AudioOptionsManager manager;
  const AudioOptions o = manager.getAudioOptions();
  EXPECT_EQ(o.adm_input_sample_rate, 48000u);
  EXPECT_EQ(o.neteq_jitter_buffer_max_packets, 200u);
  EXPECT_EQ(o.use_media_volume_in_bluetooth, -1);
  // The applied snapshot equals the live options from the start, before any call has been made.
  EXPECT_EQ(manager.getAppliedOptions(), o);
  AudioOptions out;
  EXPECT_TRUE(manager.copyAudioOptions(&out));
  EXPECT_EQ(out, o);
  // A null destination is reported as false instead of being written to.
  EXPECT_FALSE(manager.copyAudioOptions(nullptr));
}

TEST(AudioOptionsManager, ScenarioProfileSitsUnderTheApplicationsValues) {
  AudioOptionsManager manager;
  AudioOptions app;
  app.audio_scenario = 7u;
  app.acm_ptime = 20u;
  // Setting a scenario through the manager also runs its strategy: 7 selects chorus, which fills
  // layer 1, while the caller's own values go to layer 50.
  ASSERT_TRUE(manager.setAudioOptions(app, 50));
  const AudioOptions o = manager.getAudioOptions();
  EXPECT_EQ(o.acm_audio_resend, false) << "chorus profile";
  EXPECT_EQ(o.apm_enable_md, true);
  EXPECT_EQ(o.acm_send_pair_a_first, 4);
  EXPECT_EQ(o.acm_ptime, 20u) << "layer 50 wins over layer 1";
  // The profile's 10 is still stored underneath; the application's 20 only covers it in the merged
  // record.
  EXPECT_EQ(manager.getLayer(1).acm_ptime, 10u);
  EXPECT_EQ(manager.getAppliedOptions(), o);

  AudioOptions policy;
  policy.acm_audio_resend = true;
  // A policy in layer 90 can take back a value that the profile chose, here the resend flag that
  // chorus turns off.
  ASSERT_TRUE(manager.setAudioOptions(policy, 90));
  EXPECT_EQ(manager.getAudioOptions().acm_audio_resend, true) << "layer 90 wins over layer 1";
}

TEST(AudioOptionsManager, ScenarioWithoutAMapEntryRunsTheDefaultStrategy) {
  AudioOptionsManager manager;
  ASSERT_TRUE(manager.setAudioOptions(audioOptionsWithScenarioForTest(6), 50));
  // The iot profile would have stored scenario 6 here and decided on the hardware echo canceller.
  // The 0 and the unset flag show that the default profile ran instead.
  EXPECT_EQ(manager.getLayer(1).audio_scenario, 0u) << "default, not iot";
  EXPECT_FALSE(manager.getLayer(1).adm_use_hw_aec.has_value());
  // The profile's 0 sits in layer 1, so the application's own 6 in layer 50 still wins in the
  // merged record.
  EXPECT_EQ(manager.getAudioOptions().audio_scenario, 6u);
  EXPECT_EQ(audioScenarioStrategyName(6), nullptr);
  EXPECT_STREQ(audioScenarioStrategyName(8), "meeting");
}

TEST(AudioOptionsManager, SwitchingScenariosMergesTheProfileLayer) {
  AudioOptionsManager manager;
  ASSERT_TRUE(manager.setAudioOptions(audioOptionsWithScenarioForTest(8), 50));
  EXPECT_EQ(manager.getAudioOptions().apm_enable_aec, true);
  // Layer 1 is not cleared between scenarios; the chorus profile is merged over the meeting one.
  // Fields that both set, such as acm_ptime, take the chorus value, going from 0 to 10, while
  // fields that only meeting sets remain.
  ASSERT_TRUE(manager.setAudioOptions(audioOptionsWithScenarioForTest(7), 50));
  const AudioOptions o = manager.getAudioOptions();
  EXPECT_EQ(o.audio_scenario, 7u);
  EXPECT_EQ(o.acm_ptime, 10u);
  EXPECT_EQ(o.apm_enable_aec, true) << "meeting's field stays in layer 1";
  EXPECT_EQ(o.adm_audio_layer, 5);
  EXPECT_EQ(o.apm_ains_mode, 0);
}

TEST(AudioOptionsManager, RefusedLayersAndTheEnginesOwnFlag) {
  AudioOptionsManager manager;
  AudioOptions o;
  o.apm_enable_aec = true;
  // This flag is dropped from whatever the caller passes, without refusing the call; the other
  // field of the same record is still stored.
  o.adm_aux_flag_d = true;
  for (int32_t layer : {-1, 255, INT_MAX}) {
    EXPECT_FALSE(manager.setAudioOptions(o, layer)) << layer;
    EXPECT_FALSE(manager.setLayer(layer, o)) << layer;
  }
  // Refused calls leave no trace in the merged options, neither through setAudioOptions nor
  // through setLayer.
  EXPECT_EQ(manager.getAudioOptions(), audioOptionsLayerZeroDefaults());
  ASSERT_TRUE(manager.setAudioOptions(o, 90));
  EXPECT_EQ(manager.getAudioOptions().adm_aux_flag_d, false) << "as layer 0 has it";
  // The flag is removed before the layer is written rather than masked when merging, so reading
  // the layer back shows it unset.
  EXPECT_FALSE(manager.getLayer(90).adm_aux_flag_d.has_value());
  EXPECT_EQ(manager.getAudioOptions().apm_enable_aec, true);
}

TEST(AudioOptionsManager, SetLayerAloneDoesNotApply) {
  AudioOptionsManager manager;
  // Writes the layer and nothing more: the scenario's strategy does not run, so layer 1 stays
  // empty, and the applied snapshot keeps its old state. Callers who want the profile have to go
  // through setAudioOptions.
  ASSERT_TRUE(manager.setLayer(50, audioOptionsWithScenarioForTest(7)));
  EXPECT_EQ(manager.getLayer(1), AudioOptions());
  EXPECT_EQ(manager.getAppliedOptions(), audioOptionsLayerZeroDefaults());
}

TEST(AudioOptionsManager, AudioRouteOfTheSessionStartsLayer50) {
  // The route must be in the global session configuration before the manager is built, since the
  // constructor is where it is read.
  commons::updateGlobalAudioSessionConfig(
      [](commons::AudioSessionConfiguration& c) { c.audioRoute() = 3; });
  AudioOptionsManager manager;
  // Resets the global configuration so that later tests do not inherit the route. It happens
  // before the check, which also shows that the manager keeps its own copy.
  commons::updateGlobalAudioSessionConfig(
      [](commons::AudioSessionConfiguration& c) { c = commons::AudioSessionConfiguration(); });
  EXPECT_EQ(manager.getLayer(50).audio_routing, 3u);
  // Built after the reset, so it starts with no route in layer 50.
  AudioOptionsManager plain;
  EXPECT_FALSE(plain.getLayer(50).audio_routing.has_value());
}

TEST(AudioOptionsManager, ConcurrentCallsLoseNoWriteAndSnapshotALiveState) {
  AudioOptionsManager manager;
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  // One field per thread, as pointers to members. As no two threads write the same field, its
  // final value depends on its own thread alone.
  static constexpr std::optional<int32_t> AudioOptions::*kOwned[kThreads] = {
      &AudioOptions::apm_aec_nlp_size, &AudioOptions::apm_aec_nlp_hop_size,
      &AudioOptions::apm_aec_fixed_delay, &AudioOptions::apm_aec_extra_delay_bias};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&manager, t] {
      for (int i = 1; i <= kCalls; ++i) {
        AudioOptions o;
        // Each thread owns one field, alternately in layer 50 and layer 90.
        std::optional<int32_t> AudioOptions::*field = kOwned[t];
        // The value counts up from 1 to 25, so any later state of this field holds i or more, and
        // a smaller number would reveal a lost or stale write.
        o.*field = i;
        // Even threads write to layer 50 and odd ones to layer 90, so both different layers and
        // different fields of one layer are written at the same time.
        EXPECT_TRUE(manager.setAudioOptions(o, t % 2 == 0 ? 50 : 90));
        // Any snapshot taken after this call returned is a whole later
        // state: it holds this write or a later one of the same thread.
        const AudioOptions applied = manager.getAppliedOptions();
        // Checked before the value is read, because reading an empty optional is undefined. On
        // failure it returns from the lambda, which ends this thread's loop but not the others.
        ASSERT_TRUE((applied.*field).has_value());
        EXPECT_GE(*(applied.*field), i);
      }
    });
  }
  // The final checks need all threads to have finished; only then are the last values settled and
  // the live and applied records comparable.
  for (auto& th : threads) th.join();
  const AudioOptions live = manager.getAudioOptions();
  EXPECT_EQ(live.apm_aec_nlp_size, kCalls);
  EXPECT_EQ(live.apm_aec_nlp_hop_size, kCalls);
  EXPECT_EQ(live.apm_aec_fixed_delay, kCalls);
  EXPECT_EQ(live.apm_aec_extra_delay_bias, kCalls);
  EXPECT_EQ(manager.getAppliedOptions(), live);
  // The layers are read directly as well, to show that each write landed in its own layer and not
  // just somewhere in the merged record.
  EXPECT_EQ(manager.getLayer(50).apm_aec_nlp_size, kCalls);
  EXPECT_EQ(manager.getLayer(90).apm_aec_nlp_hop_size, kCalls);
}

}  // namespace
}  // namespace zorva::audio
