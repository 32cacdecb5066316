// The audio side's constant tables: the strategy catalogue, the scenario name
// map, the media relay's command codes and state texts, and the codec names
// of the capability set.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "audio/options/audio_codec_capability_set.h"
#include "audio/options/audio_options_manager.h"
#include "audio/options/strategy_catalogue.h"
#include "fakes/service_log_capture.h"
#include "rtc/media_relay/media_relay_manager.h"

namespace zorva::audio {
namespace {

struct CatalogueRowForTest {
  int32_t kind;
  int32_t id;
  const char* name;
  const char* group;
};

TEST(AudioStaticTables, StrategyCatalogueListsEveryRowInCombinedOrder) {
  const CatalogueRowForTest rows[] = {
      {1, 1, "LocalNodeEncoderStreamConfigurator", "default"},
      {2, 19, "VideoEncoderFailProcessor", "default"},
      {1, 0, "CapabilityNegotiationStrategy", "default"},
      {1, 11, "ClientRoleStrategy", "default"},
      {1, 9, "MeetingScenarioStreamConfigurator", "meeting_scenario"},
      {1, 3, "MeetingScenarioPublishBySubscribe", "meeting_scenario"},
      {1, 4, "MeetingScenarioAutoPublish", "meeting_scenario"},
      {1, 6, "MeetingScenarioDefaultVideoEncoderConfiurationSetter", "meeting_scenario"},
      {3, 2, "AIAutoAdjustGeneralStrategy", "default"},
      {3, 2, "AIAutoAdjustPVCStrategy", "default"},
      {1, 8, "ROIAutoAdjustStrategy", "default"},
      {1, 6, "PreferencePictureQualityConfigurator", "preference_picture_quality"},
      {1, 6, "PreferenceFluencyConfigurator", "preference_fluency"},
      {1, 6, "PreferenceLatencyConfigurator", "preference_latency"},
      {1, 7, "PreferenceLatencyConfigurator2", "preference_latency"},
      {1, 14, "DefaultConfigurator", "qoe_default"},
      {1, 12, "UplinkHighDefinitionStrategy", "default"},
      {1, 13, "DownLinkHighDefinitionStrategy", "default"},
      {2, 19, "VideoModuleStatusChangedStrategy", "default"},
      {1, 14, "LowProfileOrientedConfigurator", "low_profile_oriented"},
  };
  const auto all = strategyCatalogue();
  ASSERT_EQ(all.size(), std::size(rows));
  for (size_t i = 0; i < all.size(); ++i) {
    const StrategyInfo& s = all[i];
    EXPECT_EQ(s.kind, rows[i].kind) << i;
    EXPECT_EQ(s.id(), rows[i].id) << i;
    EXPECT_EQ(s.name, rows[i].name) << i;
    EXPECT_EQ(s.group, rows[i].group) << i;
    EXPECT_EQ(s.version, "v_1.0") << i;
    EXPECT_TRUE(s.extra.empty()) << i;
    // Only the slot of the row's own kind carries the identifier.
    EXPECT_EQ(s.id_kind1, s.kind == 1 ? rows[i].id : 0) << i;
    EXPECT_EQ(s.id_kind2, s.kind == 2 ? rows[i].id : 0) << i;
    EXPECT_EQ(s.id_kind3, s.kind == 3 ? rows[i].id : 0) << i;
  }
  const std::pair<StrategyGroup, size_t> sizes[] = {
      {StrategyGroup::kAutoAdjust, 3}, {StrategyGroup::kMeeting, 4},
      {StrategyGroup::kPreference, 5}, {StrategyGroup::kLowProfile, 1},
      {StrategyGroup::kDefault, 4},    {StrategyGroup::kDefinition, 3},
  };
  for (const auto& [group, size] : sizes) {
    EXPECT_EQ(strategyCatalogueGroup(group).size(), size) << static_cast<int>(group);
  }
  EXPECT_EQ(strategyCatalogueGroup(StrategyGroup::kMeeting)[0], all[4]);
  EXPECT_TRUE(strategyCatalogueGroup(static_cast<StrategyGroup>(6)).empty());
}

TEST(AudioStaticTables, StrategyInfoWritesOnlyItsOwnKindsSlot) {
  const StrategyInfo other(4, 9, nullptr, "v", "g");
  EXPECT_EQ(other.id(), 0);
  EXPECT_EQ(other.id_kind1 + other.id_kind2 + other.id_kind3, 0);
  EXPECT_TRUE(other.name.empty());
  const StrategyInfo copy = StrategyInfo(2, 5, "n", "v", "g");
  EXPECT_EQ(copy.id_kind2, 5);
  EXPECT_EQ(copy.id(), 5);
}

TEST(AudioStaticTables, BuiltinFeaturesByIdOneToNine) {
  EXPECT_EQ(nullptr, findBuiltinFeature(0));
  EXPECT_EQ(nullptr, findBuiltinFeature(10));
  EXPECT_EQ(nullptr, findBuiltinFeature(-1));
  for (int32_t id = 1; id <= 9; ++id) EXPECT_NE(nullptr, findBuiltinFeature(id)) << id;
  const BuiltinExtensionInfo* spatial = findBuiltinFeature(1);
  ASSERT_NE(nullptr, spatial);
  EXPECT_STREQ("spatialAudio", spatial->name);
  EXPECT_STREQ("AUDIO", spatial->category);
  EXPECT_STREQ("SPATIAL_AUDIO", spatial->tag);
  EXPECT_STREQ("{%s}", spatial->format);
  EXPECT_STREQ("speaker_azimuth:speaker_elevation:speaker_distance:speaker_attenuation",
               spatial->propertyNames);
  const BuiltinExtensionInfo* hevc = findBuiltinFeature(9);
  ASSERT_NE(nullptr, hevc);
  EXPECT_STREQ("hevcencwz", hevc->name);
  EXPECT_STREQ("VIDEO", hevc->category);
  EXPECT_STREQ("HEVCENC_WZ", hevc->tag);
  EXPECT_STREQ("", hevc->propertyNames);
  EXPECT_EQ(9u, builtinFeatures().size());
}

TEST(AudioStaticTables, ScenarioNameMapHasFiveEntries) {
  const std::map<uint32_t, const char*> expected = {
      {0, "default"}, {3, "game_streaming"}, {5, "chatroom"}, {7, "chorus"}, {8, "meeting"}};
  for (uint32_t scenario = 0; scenario < 16; ++scenario) {
    const auto it = expected.find(scenario);
    const char* name = audioScenarioStrategyName(scenario);
    if (it == expected.end()) {
      EXPECT_EQ(name, nullptr) << scenario;
    } else {
      EXPECT_STREQ(name, it->second) << scenario;
    }
  }
  EXPECT_EQ(audioScenarioStrategyName(UINT32_MAX), nullptr);
}

// ---- the media relay's names and texts -------------------------------------------

TEST(AudioStaticTables, MediaRelayCommandNamesAndStateTexts) {
  const std::map<std::string, uint32_t> commands = {
      {"StartMediaRelay", 2},          {"UpdateMediaRelay", 6},
      {"StopMediaRelay", 11},          {"ReconnectMediaRelay", 12},
      {"PauseMediaRelay", 13},         {"ResumeMediaRelay", 14},
      {"onAudioPacketReceived", 8},    {"SetSourceChannelStatus", 4},
      {"SetDestChannelStatus", 5},     {"onSrcTokenPrivilegeDidExpire", 9},
      {"onDestTokenPrivilegeDidExpire", 10},
  };
  for (const auto& [name, code] : commands) EXPECT_EQ(code, rtc::MediaRelayManager::commandCode(name)) << name;
  zorva::testing::ServiceLogCapture logs;
  for (const char* miss : {"", "startMediaRelay", "StartMediaRelay "}) {
    EXPECT_EQ(0u, rtc::MediaRelayManager::commandCode(miss)) << "'" << miss << "'";
  }
  EXPECT_EQ(1, logs.count("command not found in the map, unknown cmd:startMediaRelay"));

  const std::map<uint32_t, std::string> texts = {
      {0, "state not init"},        {1, "connect work manager"},
      {2, "start media relay"},     {3, "state out sync"},
      {4, "join src channel"},      {5, "join dest channel"},
      {6, "update media relay"},    {7, "interactive packet transfer"},
      {8, "received audio packet"}, {11, "stop media relay"},
      {12, "reconnect media relay"}, {13, "pause media relay"},
      {14, "resume media relay"},   {15, "state tbd"},
  };
  for (uint32_t code = 0; code <= 16; ++code) {
    logs.clear();
    const auto it = texts.find(code);
    const std::string text = rtc::MediaRelayManager::commandText(code);
    if (it != texts.end()) {
      EXPECT_EQ(it->second, text) << code;
      EXPECT_EQ(0, logs.count("command not found in the map")) << code;
    } else {
      // 9, 10 and 16 have no text: the miss is logged and shown as pending.
      EXPECT_EQ("state tbd", text) << code;
      EXPECT_EQ(1, logs.count("command not found in the map, unknown cmd:" + std::to_string(code))) << code;
    }
  }
}

// ---- the codec capability set ----------------------------------------------------

TEST(CodecCapabilitySet, DefaultRecordSelectsNoName) {
  const AudioCodecCapabilitySet record;
  EXPECT_TRUE(selectAudioCodecNames(record).empty());
  std::map<uint8_t, std::map<uint8_t, std::string>> caps;
  caps[0][1] = "other";
  addAudioCodecCapabilities(record, caps);
  EXPECT_EQ(caps.count(kAudioCodecCapabilityCategory), 0u) << "no empty category";
  EXPECT_EQ(caps.size(), 1u);
  EXPECT_TRUE(record.unusedFlags[0] && record.unusedFlags[1]);
  EXPECT_TRUE(record.unusedLateFlags[0] && record.unusedLateFlags[3]);
}

TEST(CodecCapabilitySet, EachEntrySelectsItsNames) {
  using Names = std::map<uint8_t, std::string>;
  struct Case {
    const char* name;
    std::optional<bool> AudioCodecCapabilitySet::*entry;
    Names names;
  };
  const Case cases[] = {
      {"l16", &AudioCodecCapabilitySet::l16, {{0, "L16"}}},
      {"g722", &AudioCodecCapabilitySet::g722, {{1, "G722"}}},
      {"opus", &AudioCodecCapabilitySet::opus, {{2, "OPUS"}, {3, "OPUS2ch"}}},
      {"silk", &AudioCodecCapabilitySet::silk, {{4, "SILK"}}},
      {"qarn", &AudioCodecCapabilitySet::qarn, {{5, "QARN"}}},
      {"aac",
       &AudioCodecCapabilitySet::aac,
       {{6, "AACLC"}, {7, "AACLC2ch"}, {8, "HEAAC"}, {9, "HEAAC2ch"}}},
      {"jc1", &AudioCodecCapabilitySet::jc1, {{10, "JC1"}}},
  };
  AudioCodecCapabilitySet all;
  Names allNames;
  for (const Case& c : cases) {
    AudioCodecCapabilitySet record;
    record.*c.entry = false;
    EXPECT_TRUE(selectAudioCodecNames(record).empty()) << c.name << " false is like unset";
    record.*c.entry = true;
    std::map<uint8_t, std::map<uint8_t, std::string>> caps;
    addAudioCodecCapabilities(record, caps);
    EXPECT_EQ(caps[kAudioCodecCapabilityCategory], c.names) << c.name;
    all.*c.entry = true;
    allNames.insert(c.names.begin(), c.names.end());
  }
  EXPECT_EQ(selectAudioCodecNames(all), allNames);
  EXPECT_EQ(allNames.size(), 11u);
}

TEST(CodecCapabilitySet, FurtherEntriesHaveNoEffect) {
  AudioCodecCapabilitySet record;
  for (auto& e : record.unusedOptional) e = true;
  record.unusedFlags[0] = false;
  record.unusedLateOptional = true;
  record.unusedLateFlags[2] = false;
  EXPECT_TRUE(selectAudioCodecNames(record).empty());
  record.opus = true;
  EXPECT_EQ(selectAudioCodecNames(record), (std::map<uint8_t, std::string>{{2, "OPUS"}, {3, "OPUS2ch"}}));
}

}  // namespace
}  // namespace zorva::audio
