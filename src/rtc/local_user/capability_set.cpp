/*
 * Keeps two capability maps, from kind to index to name: local_, what this side allows, and
 * effective_, what remains after overrides and reported sets. Both start from the built-in table
 * in rebuild, and the other methods only narrow them by intersection. Comparisons look at kinds
 * and indexes, never at names.
 */
#include "rtc/local_user/capability_set.h"

namespace zorva::rtc {

namespace {

const CapabilityMap& builtInCapabilities() {
  static const CapabilityMap table = {
      {0, {{1, "BROADCASTING"}}},
      {5, {{0, "WEBINTEROP"}}},
      {7, {{0, "SUPPORT"}}},
      {8, {{0, "TWOBYTES"}}},
  };
  return table;
}

}  // namespace

void CapabilitySet::rebuild() {
  local_ = builtInCapabilities();
  effective_ = local_;
}

// Names come from a, so argument order matters. Kinds left without a shared index are omitted.
CapabilityMap CapabilitySet::intersect(const CapabilityMap& a, const CapabilityMap& b) {
  CapabilityMap out;
  for (const auto& [kind, items] : a) {
    auto other = b.find(kind);
    if (other == b.end()) continue;
    std::map<uint8_t, std::string> kept;
    for (const auto& [index, name] : items) {
      if (other->second.count(index) != 0) kept.emplace(index, name);
    }
    if (!kept.empty()) out.emplace(kind, std::move(kept));
  }
  return out;
}

bool CapabilitySet::sameKeys(const CapabilityMap& a, const CapabilityMap& b) {
  // Equal sizes plus a one-way containment check are enough to prove the key sets equal.
  if (a.size() != b.size()) return false;
  for (const auto& [kind, items] : a) {
    auto other = b.find(kind);
    if (other == b.end() || other->second.size() != items.size()) return false;
    for (const auto& entry : items) {
      if (other->second.count(entry.first) == 0) return false;
    }
  }
  return true;
}

bool CapabilitySet::applyOverride(const CapabilityMap& override) {
  if (override.empty()) return false;
  // local_ is narrowed even when the call returns false; the result reports only a change in
  // effective_.
  local_ = intersect(local_, override);
  CapabilityMap narrowed = intersect(local_, effective_);
  if (sameKeys(narrowed, effective_)) return false;
  effective_ = std::move(narrowed);
  return true;
}

bool CapabilitySet::mergeReported(const CapabilityMap& reported) {
  if (sameKeys(effective_, reported)) return false;
  // An empty report, unlike an empty override, clears effective_.
  CapabilityMap narrowed = intersect(reported, effective_);
  if (sameKeys(narrowed, effective_)) return false;
  effective_ = std::move(narrowed);
  return true;
}

std::string CapabilitySet::kindText(uint8_t kind, const std::map<uint8_t, std::string>& items) {
  std::string text = std::to_string(kind) + ":{";
  for (const auto& [index, name] : items) {
    text += std::to_string(index);
    if (!name.empty()) text += ":" + name;
    text += ",";
  }
  if (text.back() == ',') {
    // Turns the last separator into the closing brace, giving for example "0:{1:BROADCASTING}".
    text.back() = '}';
  } else {
    text += '}';
  }
  return text;
}

std::string CapabilitySet::toText(const CapabilityMap& map) {
  std::string text;
  for (const auto& [kind, items] : map) {
    if (items.empty()) continue;
    text += kindText(kind, items);
    text += "  ";
  }
  return text;
}

}  // namespace zorva::rtc
