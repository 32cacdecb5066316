#include "report/counters/counter_definitions.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "commons/json_value.h"

namespace zorva::report {

namespace {

constexpr char kDefinitionsTag[] = "[RCC]";
constexpr char kLevelConfigTag[] = "[RLC]";

CounterDefinition definitionOf(int32_t id, const CounterLevel& row) {
  return CounterDefinition{id, row.level, row.first, row.second};
}

// The ids of one default rule set, ascending.
std::span<const int32_t> defaultRuleIds(size_t set) {
  static const std::vector<std::vector<int32_t>> ids = [] {
    std::vector<std::vector<int32_t>> out;
    for (const DefaultCounterRuleSet& s : defaultCounterRuleSets()) {
      out.emplace_back(s.ids.begin(), s.ids.end());
    }
    return out;
  }();
  return set < ids.size() ? std::span<const int32_t>(ids[set]) : std::span<const int32_t>();
}

}  // namespace

const CounterDefinitionMap& internalCounterDefinitions() { return counterLevelTable(); }
const CounterDefinitionMap& externalCounterDefinitions() { return counterLevelTable2(); }

CounterDefinition lookupCounterDefinition(int32_t id) {
  const CounterDefinitionMap& internal = internalCounterDefinitions();
  if (const auto it = internal.find(id); it != internal.end()) return definitionOf(id, it->second);
  const CounterDefinitionMap& external = externalCounterDefinitions();
  if (const auto it = external.find(id); it != external.end()) return definitionOf(id, it->second);
  return definitionOf(kFallbackCounterId, external.at(kFallbackCounterId));
}

bool isInternalCounter(int32_t id) { return internalCounterDefinitions().count(id) != 0; }
bool isExternalCounter(int32_t id) { return externalCounterDefinitions().count(id) != 0; }

int32_t convertCounterId(int32_t id) {
  if (id < 200 || id > 234) return id;
  const int32_t real = 200 + (id - 200) % 7;
  base::log(base::kLogDebug, "%s: convert data stream counter id:%d to real-id:%d",
            kDefinitionsTag, id, real);
  return real;
}

bool parseReportLevel(std::string_view text, int32_t& level) {
  static constexpr struct {
    std::string_view name;
    int32_t level;
  } kNames[] = {{"critical", kCounterLevelCritical}, {"morehigh", kCounterLevelMoreHigh},
                {"high", kCounterLevelHigh},         {"normal", kCounterLevelNormal},
                {"low", kCounterLevelLow},           {"obsolete", kCounterLevelObsolete}};
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& entry : kNames) {
    if (lower == entry.name) {
      level = entry.level;
      return true;
    }
  }
  return false;
}

std::span<const int32_t> defaultRuleIdsInterval0() { return defaultRuleIds(0); }
std::span<const int32_t> defaultRuleIdsInterval2() { return defaultRuleIds(1); }
std::span<const int32_t> defaultRuleIdsInterval2Second() { return defaultRuleIds(2); }

ReportLevelConfig& ReportLevelConfig::instance() {
  static ReportLevelConfig config;
  return config;
}

void ReportLevelConfig::reset() {
  hasDefault_ = false;
  defaultLevel_ = 0;
  count_ = 0;
  counterLevelOverrides().replace({}, std::nullopt);
}

void ReportLevelConfig::clear() {
  count_ = 0;
  counterLevelOverrides().replace(
      {}, hasDefault_ ? std::optional<int32_t>(defaultLevel_) : std::nullopt);
}

void ReportLevelConfig::parse(const commons::JsonValue& value) {
  std::unordered_map<int32_t, int32_t> levels;
  levels.max_load_factor(1.0f);
  hasDefault_ = false;
  // Whatever was read when the walk ends, early or not, is in force.
  const auto apply = [&] {
    count_ = levels.size();
    counterLevelOverrides().replace(
        std::move(levels), hasDefault_ ? std::optional<int32_t>(defaultLevel_) : std::nullopt);
  };
  if (!value.isObject()) {
    base::log(base::kLogWarning, "%s: invalid config type", kLevelConfigTag);
    apply();
    return;
  }
  std::string text;
  for (commons::JsonValue member = value.children(); member.isValid(); member = member.next()) {
    const char* name = member.rawString();
    if (name == nullptr) {
      base::log(base::kLogWarning, "%s: invalid config type", kLevelConfigTag);
      apply();
      return;
    }
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "default") {
      int32_t level = 0;
      if (!member.isString() || !parseReportLevel(member.asString(""), level)) {
        apply();
        return;
      }
      hasDefault_ = true;
      defaultLevel_ = level;
      text += "default: ";
      text += member.asString("");
      text += ", ";
      continue;
    }
    int32_t level = 0;
    if (!parseReportLevel(lower, level) || !member.isArray()) continue;
    text += name;
    text += ":[";
    bool first = true;
    // Walked as a list: an array of many ids stays linear.
    for (commons::JsonValue item = member.children(); item.isValid(); item = item.next()) {
      const int32_t id = item.isNumber() ? item.asInt(0) : 0;
      levels[id] = level;
      if (!first) text += ",";
      first = false;
      text += std::to_string(id);
    }
    text += "], ";
  }
  apply();
  base::log(base::kLogInfo, "%s: config report level, %s", kLevelConfigTag, text.c_str());
}

void ReportLevelConfig::getLevel(int32_t id, int32_t& level) const {
  if (const std::optional<int32_t> configured = counterLevelOverrides().levelOf(id)) {
    level = *configured;
  }
}

}  // namespace zorva::report
