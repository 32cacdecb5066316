#include "audio/options/audio_options.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <string>
#include <iterator>
#include <type_traits>
#include <unordered_map>

#include "commons/json_value.h"

namespace zorva::audio {

namespace audio_options_detail {

// ---- JSON readers, one per kind --------------------------------------------
// Each takes a member node known to be present and returns whether it had the
// expected type and a representable value; the field is untouched otherwise.

bool readOptionJson(std::optional<bool>& field, const cJSON* m) {
  if (cJSON_IsTrue(m)) {
    field = true;
  } else if (cJSON_IsFalse(m)) {
    field = false;
  } else {
    return false;
  }
  return true;
}

// The floating view decides: converting a double outside the target range
// (or NaN) to an integer is undefined, so such a number counts as a value of
// the wrong type. In range, the fraction is dropped as the integer view does.
bool readOptionJson(std::optional<int32_t>& field, const cJSON* m) {
  if (!cJSON_IsNumber(m)) return false;
  const double d = m->valuedouble;
  if (!(d > -2147483649.0 && d < 2147483648.0)) return false;
  field = static_cast<int32_t>(d);
  return true;
}

bool readOptionJson(std::optional<uint32_t>& field, const cJSON* m) {
  if (!cJSON_IsNumber(m)) return false;
  const double d = m->valuedouble;
  if (!(d > -1.0 && d < 4294967296.0)) return false;
  field = static_cast<uint32_t>(d);
  return true;
}

bool readOptionJson(std::optional<std::string>& field, const cJSON* m) {
  if (!cJSON_IsString(m) || m->valuestring == nullptr) return false;
  field = m->valuestring;
  return true;
}

bool readOptionJsonFromBool(std::optional<int32_t>& field, const cJSON* m) {
  if (cJSON_IsTrue(m)) {
    field = 1;
  } else if (cJSON_IsFalse(m)) {
    field = 0;
  } else {
    return false;
  }
  return true;
}

#define ZP_AO_READ_B(name) readOptionJson(o.name, m)
#define ZP_AO_READ_I(name) readOptionJson(o.name, m)
#define ZP_AO_READ_U(name) readOptionJson(o.name, m)
#define ZP_AO_READ_S(name) readOptionJson(o.name, m)
#define ZP_AO_READ_IB(name) readOptionJsonFromBool(o.name, m)

using OptionJsonReader = bool (*)(AudioOptions& o, const cJSON* m);

struct OptionJsonKey {
  const char* name;
  OptionJsonReader read;
};

#define ZP_AO_JSON_ROW_Y(name, kind) \
  {#name, [](AudioOptions& o, const cJSON* m) { return ZP_AO_READ_##kind(name); }},
#define ZP_AO_JSON_ROW_N(name, kind)
#define ZP_AO_JSON_ROW(name, kind, json, layer0) ZP_AO_JSON_ROW_##json(name, kind)

constexpr OptionJsonKey kOptionJsonKeys[] = {ZP_AUDIO_OPTION_FIELDS(ZP_AO_JSON_ROW)};
constexpr size_t kOptionJsonKeyCount = sizeof(kOptionJsonKeys) / sizeof(kOptionJsonKeys[0]);

#undef ZP_AO_JSON_ROW
#undef ZP_AO_JSON_ROW_N
#undef ZP_AO_JSON_ROW_Y

// Longer than every key, so that a longer member name is known not to match.
constexpr size_t kOptionMaxKeyLength = 63;

constexpr size_t longestOptionJsonKey() {
  size_t longest = 0;
  for (const OptionJsonKey& k : kOptionJsonKeys) {
    longest = std::max(longest, std::char_traits<char>::length(k.name));
  }
  return longest;
}
static_assert(longestOptionJsonKey() < kOptionMaxKeyLength);

char optionAsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower-case key -> index into kOptionJsonKeys. Built once, read-only afterwards.
const std::unordered_map<std::string_view, uint16_t>& optionJsonKeyIndex() {
  static const auto* index = [] {
    static std::string lowered[kOptionJsonKeyCount];
    auto* map = new std::unordered_map<std::string_view, uint16_t>();
    map->reserve(kOptionJsonKeyCount * 2);
    for (size_t i = 0; i < kOptionJsonKeyCount; ++i) {
      for (const char* p = kOptionJsonKeys[i].name; *p != '\0'; ++p) {
        lowered[i] += optionAsciiLower(*p);
      }
      map->emplace(lowered[i], static_cast<uint16_t>(i));
    }
    return map;
  }();
  return *index;
}

#define ZP_AO_TYPE_TAG_B AudioOptionType::kBool
#define ZP_AO_TYPE_TAG_I AudioOptionType::kInt32
#define ZP_AO_TYPE_TAG_U AudioOptionType::kUint32
#define ZP_AO_TYPE_TAG_IB AudioOptionType::kInt32FromBool
#define ZP_AO_TYPE_TAG_S AudioOptionType::kString
#define ZP_AO_FLAG_Y true
#define ZP_AO_FLAG_N false

// A layer-0 cell is a value or kNoDefault, the one non-value.
struct Layer0Unset {};
constexpr Layer0Unset kNoDefault{};
constexpr bool hasLayer0Value(Layer0Unset) { return false; }
template <typename V>
constexpr bool hasLayer0Value(V) {
  return true;
}

template <typename T>
void setLayer0(std::optional<T>& /*field*/, Layer0Unset) {}
template <typename T, typename V>
void setLayer0(std::optional<T>& field, V value) {
  field = static_cast<T>(value);
}

#define ZP_AO_FIELD_ROW(name, kind, json, layer0) \
  {#name, ZP_AO_TYPE_TAG_##kind, ZP_AO_FLAG_##json, hasLayer0Value(layer0)},

constexpr AudioOptionField kOptionFieldRows[] = {ZP_AUDIO_OPTION_FIELDS(ZP_AO_FIELD_ROW)};

#undef ZP_AO_FIELD_ROW

// The public record and the table describe the same fields: each row's
// member exists with the row's type, and the record holds nothing else (a
// record expanded from the table has its size).
#define ZP_AO_CHECK_TYPE(name, kind, json, layer0)                                      \
  static_assert(std::is_same_v<decltype(AudioOptions::name),                            \
                               std::optional<ZP_AUDIO_OPTION_TYPE_##kind>>,             \
                "the table and the public record disagree on " #name);
ZP_AUDIO_OPTION_FIELDS(ZP_AO_CHECK_TYPE)
#undef ZP_AO_CHECK_TYPE

struct TableRecord {
#define ZP_AO_MEMBER(name, kind, json, layer0) std::optional<ZP_AUDIO_OPTION_TYPE_##kind> name;
  ZP_AUDIO_OPTION_FIELDS(ZP_AO_MEMBER)
#undef ZP_AO_MEMBER
};
static_assert(sizeof(TableRecord) == sizeof(AudioOptions),
              "the public record holds a field the table does not list");
static_assert(std::size(kOptionFieldRows) == 301);

}  // namespace audio_options_detail

std::span<const AudioOptionField> audioOptionFields() {
  return audio_options_detail::kOptionFieldRows;
}

void mergeAudioOptions(AudioOptions& accumulator, const AudioOptions& layer) {
#define ZP_AO_MERGE(name, kind, json, layer0) \
  if (layer.name.has_value()) accumulator.name = layer.name;
  ZP_AUDIO_OPTION_FIELDS(ZP_AO_MERGE)
#undef ZP_AO_MERGE
}

AudioOptions audioOptionsDifference(const AudioOptions& base, const AudioOptions& update) {
  AudioOptions out;
#define ZP_AO_DIFF(name, kind, json, layer0) \
  if (update.name.has_value() && (!base.name.has_value() || *base.name != *update.name)) \
    out.name = update.name;
  ZP_AUDIO_OPTION_FIELDS(ZP_AO_DIFF)
#undef ZP_AO_DIFF
  // A dump destination is an instruction of its own, not a tuning value that
  // takes part in change detection.
  out.neteq_dump_path.reset();
  return out;
}

AudioOptions audioOptionsLayerZeroDefaults() {
  using namespace audio_options_detail;
  AudioOptions out;
#define ZP_AO_DEFAULT(name, kind, json, layer0) setLayer0(out.name, layer0);
  ZP_AUDIO_OPTION_FIELDS(ZP_AO_DEFAULT)
#undef ZP_AO_DEFAULT
  return out;
}

bool audioOptionsFromJson(AudioOptions& options, const commons::JsonValue& object) {
  using namespace audio_options_detail;
  const cJSON* node = object.node();
  if (node == nullptr || !cJSON_IsObject(node)) return false;
  const auto& index = optionJsonKeyIndex();
  std::bitset<kOptionJsonKeyCount> seen;
  bool any = false;
  char lowered[kOptionMaxKeyLength + 1];
  for (const cJSON* m = node->child; m != nullptr; m = m->next) {
    if (m->string == nullptr) continue;
    size_t n = 0;
    for (const char* p = m->string; *p != '\0' && n <= kOptionMaxKeyLength; ++p) {
      lowered[n++] = optionAsciiLower(*p);
    }
    if (n > kOptionMaxKeyLength) continue;
    const auto it = index.find(std::string_view(lowered, n));
    if (it == index.end() || seen.test(it->second)) continue;
    // The first member of a name decides, whatever its type.
    seen.set(it->second);
    if (kOptionJsonKeys[it->second].read(options, m)) any = true;
  }
  return any;
}

bool audioOptionsFromJsonText(AudioOptions& options, std::string_view text) {
  const commons::JsonValue value{std::string(text)};
  return audioOptionsFromJson(options, value);
}

#undef ZP_AO_FLAG_N
#undef ZP_AO_FLAG_Y
#undef ZP_AO_TYPE_TAG_S
#undef ZP_AO_TYPE_TAG_IB
#undef ZP_AO_TYPE_TAG_U
#undef ZP_AO_TYPE_TAG_I
#undef ZP_AO_TYPE_TAG_B
#undef ZP_AO_READ_IB
#undef ZP_AO_READ_S
#undef ZP_AO_READ_U
#undef ZP_AO_READ_I
#undef ZP_AO_READ_B

}  // namespace zorva::audio

namespace zorva::audio {

bool AudioOptions::operator==(const AudioOptions& other) const = default;

}  // namespace zorva::audio
