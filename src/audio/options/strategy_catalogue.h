// The catalogue of the engine's quality and publishing strategies: constant
// descriptors grouped by purpose, and their combined list. Nothing in the
// audio engine reads it; the components that select strategies do. Beside it,
// the built-in extension features, which the call's capability and extension
// code and the audio engine both consult.
// Constant from first use until exit; any thread, no lock.
#ifndef ZP_AUDIO_OPTIONS_STRATEGY_CATALOGUE_H
#define ZP_AUDIO_OPTIONS_STRATEGY_CATALOGUE_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorva::audio {

// One strategy descriptor. Each kind (1, 2, 3) has its own identifier slot;
// the slots of the other kinds stay 0 and carry no meaning.
struct StrategyInfo {
  int32_t kind = 0;
  std::string extra;  // left empty by every constructor
  int32_t id_kind2 = 0;
  int32_t id_kind1 = 0;
  int32_t id_kind3 = 0;
  std::string name;
  std::string version;
  std::string group;

  StrategyInfo() = default;
  // Writes `id` into the slot of `kind`; a kind other than 1, 2 or 3 writes
  // no slot.
  StrategyInfo(int32_t kind, int32_t id, const char* name, const char* version, const char* group);
  // The identifier of the descriptor's own kind.
  int32_t id() const;

  bool operator==(const StrategyInfo&) const = default;
};

// The groups, in the order they are built.
enum class StrategyGroup : uint8_t {
  kAutoAdjust,   // AI and region-of-interest auto adjustment
  kMeeting,      // meeting scenario
  kPreference,   // quality, fluency and latency preferences
  kLowProfile,   // low-end devices
  kDefault,      // encoder, negotiation and role
  kDefinition,   // high definition and module status
};

std::span<const StrategyInfo> strategyCatalogueGroup(StrategyGroup group);
// All 20 descriptors: default, meeting, auto adjust, preference,
// definition, low profile.
std::span<const StrategyInfo> strategyCatalogue();

// ---- built-in extension features ----

struct BuiltinExtensionInfo {
  const char* name;
  const char* category;  // "AUDIO" or "VIDEO"; copied together with the tag
  const char* tag;
  const char* format;
  const char* propertyNames;  // colon-separated; usually empty
};

struct BuiltinFeature {
  int32_t id;
  BuiltinExtensionInfo info;
};

// Ascending by id.
std::span<const BuiltinFeature> builtinFeatures();
// The feature with `id`, or null when there is none.
const BuiltinExtensionInfo* findBuiltinFeature(int32_t id);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_OPTIONS_STRATEGY_CATALOGUE_H
