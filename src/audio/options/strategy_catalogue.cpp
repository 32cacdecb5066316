/*
 * Builds two read-only tables and answers lookups on them. The strategy descriptors are assembled
 * on the heap at the first call of either strategy accessor: the groups are filled first and the
 * combined list is then copied from them, so both accessors return views into the same long-lived
 * object. The extension features need no such step, because they are a compile-time array whose
 * order is checked by the compiler and then relied on by the binary search.
 */
#include "audio/options/strategy_catalogue.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace zorva::audio {

namespace {

constexpr const char* kStrategyVersion = "v_1.0";

struct StrategyCatalogue {
  // Indexed by the numeric value of StrategyGroup, so the size must cover the largest enumerator;
  // a seventh group needs a wider array before its rows can be assigned.
  std::array<std::vector<StrategyInfo>, 6> groups;
  std::vector<StrategyInfo> combined;
};

StrategyInfo strategyRow(int32_t kind, int32_t id, const char* name, const char* group) {
  return StrategyInfo(kind, id, name, kStrategyVersion, group);
}

// The function-local static makes the first caller build the tables while concurrent callers wait.
// The object is never deleted, so the spans handed out stay valid even while other static objects
// are being destroyed at exit.
const StrategyCatalogue& strategyCatalogueTables() {
  static const auto* catalogue = [] {
    auto* c = new StrategyCatalogue();
    auto& g = c->groups;
    g[static_cast<size_t>(StrategyGroup::kAutoAdjust)] = {
        strategyRow(3, 2, "AIAutoAdjustGeneralStrategy", "default"),
        strategyRow(3, 2, "AIAutoAdjustPVCStrategy", "default"),
        strategyRow(1, 8, "ROIAutoAdjustStrategy", "default"),
    };
    g[static_cast<size_t>(StrategyGroup::kMeeting)] = {
        strategyRow(1, 9, "MeetingScenarioStreamConfigurator", "meeting_scenario"),
        strategyRow(1, 3, "MeetingScenarioPublishBySubscribe", "meeting_scenario"),
        strategyRow(1, 4, "MeetingScenarioAutoPublish", "meeting_scenario"),
        strategyRow(1, 6, "MeetingScenarioDefaultVideoEncoderConfiurationSetter",
                    "meeting_scenario"),
    };
    g[static_cast<size_t>(StrategyGroup::kPreference)] = {
        strategyRow(1, 6, "PreferencePictureQualityConfigurator", "preference_picture_quality"),
        strategyRow(1, 6, "PreferenceFluencyConfigurator", "preference_fluency"),
        strategyRow(1, 6, "PreferenceLatencyConfigurator", "preference_latency"),
        strategyRow(1, 7, "PreferenceLatencyConfigurator2", "preference_latency"),
        strategyRow(1, 14, "DefaultConfigurator", "qoe_default"),
    };
    g[static_cast<size_t>(StrategyGroup::kLowProfile)] = {
        strategyRow(1, 14, "LowProfileOrientedConfigurator", "low_profile_oriented"),
    };
    g[static_cast<size_t>(StrategyGroup::kDefault)] = {
        strategyRow(1, 1, "LocalNodeEncoderStreamConfigurator", "default"),
        strategyRow(2, 19, "VideoEncoderFailProcessor", "default"),
        strategyRow(1, 0, "CapabilityNegotiationStrategy", "default"),
        strategyRow(1, 11, "ClientRoleStrategy", "default"),
    };
    g[static_cast<size_t>(StrategyGroup::kDefinition)] = {
        strategyRow(1, 12, "UplinkHighDefinitionStrategy", "default"),
        strategyRow(1, 13, "DownLinkHighDefinitionStrategy", "default"),
        strategyRow(2, 19, "VideoModuleStatusChangedStrategy", "default"),
    };
    // This order differs from the enum's and fixes the positions in the combined list: default
    // takes 0 to 3, meeting 4 to 7, auto adjust 8 to 10, preference 11 to 15, definition 16 to 18
    // and low profile 19. A group missing here would still be found by group but not in the
    // combined list.
    for (StrategyGroup group : {StrategyGroup::kDefault, StrategyGroup::kMeeting,
                                StrategyGroup::kAutoAdjust, StrategyGroup::kPreference,
                                StrategyGroup::kDefinition, StrategyGroup::kLowProfile}) {
      const auto& rows = g[static_cast<size_t>(group)];
      c->combined.insert(c->combined.end(), rows.begin(), rows.end());
    }
    return c;
  }();
  return *catalogue;
}

}  // namespace

StrategyInfo::StrategyInfo(int32_t kind_in, int32_t id_in, const char* name_in,
                           const char* version_in, const char* group_in)
    : kind(kind_in),
      name(name_in != nullptr ? name_in : ""),
      version(version_in != nullptr ? version_in : ""),
      group(group_in != nullptr ? group_in : "") {
  // Kind 3 with id 2, for example, leaves id_kind3 at 2 and the other two slots at 0.
  if (kind == 1) id_kind1 = id_in;
  if (kind == 2) id_kind2 = id_in;
  if (kind == 3) id_kind3 = id_in;
}

// The result is not a unique key: four rows of kind 1 share id 6. Nor does 0 prove an unknown
// kind, since CapabilityNegotiationStrategy is kind 1 with id 0.
int32_t StrategyInfo::id() const {
  switch (kind) {
    case 1: return id_kind1;
    case 2: return id_kind2;
    case 3: return id_kind3;
    default: return 0;
  }
}

std::span<const StrategyInfo> strategyCatalogueGroup(StrategyGroup group) {
  const auto index = static_cast<size_t>(group);
  const auto& groups = strategyCatalogueTables().groups;
  // A value cast from outside the enum gives an empty span instead of an access past the array.
  if (index >= groups.size()) return {};
  return groups[index];
}

std::span<const StrategyInfo> strategyCatalogue() { return strategyCatalogueTables().combined; }

namespace {

constexpr BuiltinFeature kBuiltinFeatureRows[] = {
    {1,
     {"spatialAudio", "AUDIO", "SPATIAL_AUDIO", "{%s}",
      "speaker_azimuth:speaker_elevation:speaker_distance:speaker_attenuation"}},
    {2, {"ains", "AUDIO", "AINS", "{%s}", ""}},
    {3, {"aiaec", "AUDIO", "AIAEC", "{%s}", ""}},
    {4, {"howlingSuppression", "AUDIO", "HS", "{%s}", ""}},
    {5, {"superResolution", "VIDEO", "SR", "{%s}", ""}},
    {6, {"pvc", "VIDEO", "PVC", "{%s}", ""}},
    {7, {"roi", "VIDEO", "ROI", "{%s}", ""}},
    {8, {"hevcdecwz", "VIDEO", "HEVCDEC_WZ", "{%s}", ""}},
    {9, {"hevcencwz", "VIDEO", "HEVCENC_WZ", "{%s}", ""}},
};

constexpr bool builtinFeatureRowsAscend() {
  for (size_t i = 1; i < std::size(kBuiltinFeatureRows); ++i) {
    // Using >= rejects equal neighbours too, so an id can occur only once.
    if (kBuiltinFeatureRows[i - 1].id >= kBuiltinFeatureRows[i].id) return false;
  }
  return true;
}
static_assert(builtinFeatureRowsAscend(), "lookups bisect by id");

}  // namespace

std::span<const BuiltinFeature> builtinFeatures() { return kBuiltinFeatureRows; }

const BuiltinExtensionInfo* findBuiltinFeature(int32_t id) {
  const auto rows = builtinFeatures();
  // Finds the first row whose id is not below the wanted one, which is not yet a match: id 0 lands
  // on row 1 and id 10 on the end, and the check below turns both into null.
  const auto it = std::lower_bound(rows.begin(), rows.end(), id,
                                   [](const BuiltinFeature& row, int32_t v) { return row.id < v; });
  return it != rows.end() && it->id == id ? &it->info : nullptr;
}

}  // namespace zorva::audio
