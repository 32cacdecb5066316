#include "ap/predefine_ip_list.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/address.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "commons/kv_store.h"
#include "xpal/xpal.h"

namespace zorva::ap {

namespace {

constexpr char kPredefineIpTag[] = "[PIP]";
// A burst of configuration changes closer than this gives one rebuild.
constexpr uint32_t kRebuildDebounceMs = 10;
// Length of the full area order: the stride of the interleaving sort key.
constexpr int kAreaStride = static_cast<int>(kAreaOrder.size());

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The values of a domain-document member: a string, or the string elements of
// an array (others skipped). Anything else gives none.
std::vector<std::string> memberValues(const commons::JsonValue& member) {
  std::vector<std::string> out;
  if (member.isString()) {
    out.emplace_back(member.asString(""));
  } else if (member.isArray()) {
    for (commons::JsonValue item = member.children(); item.isValid(); item = item.next()) {
      if (item.isString()) out.emplace_back(item.asString(""));
    }
  }
  return out;
}

// Calls fn(areaCode, member) for each member of the object whose lower-cased
// name is a known area.
template <typename Fn>
void forEachKnownArea(const commons::JsonValue& object, Fn fn) {
  const auto& names = areaNameTable();
  for (commons::JsonValue member = object.children(); member.isValid(); member = member.next()) {
    const char* raw = member.rawString();
    if (raw == nullptr) continue;
    const auto area = names.find(lowerCase(raw));
    if (area != names.end()) fn(area->second, member);
  }
}

struct SortedAddress {
  int key;
  std::string text;
};

std::vector<std::string> inKeyOrder(std::vector<SortedAddress> group) {
  std::stable_sort(group.begin(), group.end(),
                   [](const SortedAddress& a, const SortedAddress& b) { return a.key < b.key; });
  std::vector<std::string> out;
  out.reserve(group.size());
  for (SortedAddress& a : group) out.push_back(std::move(a.text));
  return out;
}

}  // namespace

// ---- free functions ---------------------------------------------------------------------

std::vector<std::string> parseIpListJson(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  commons::JsonValue doc;
  if (!doc.parseText(text)) {
    base::log(base::kLogError, "%s: invalid json format for ip list:%s", kPredefineIpTag,
              text.c_str());
    return out;
  }
  for (commons::JsonValue child = doc.children(); child.isValid(); child = child.next()) {
    const std::string ip = child.isString() ? child.asString("") : "";
    if (ip.empty()) {
      base::log(base::kLogError, "%s: empty ip found from tds", kPredefineIpTag);
      continue;
    }
    const std::string masked = ip::addressToLogString(ip);
    base::log(base::kLogInfo, "%s: found config ip %s", kPredefineIpTag, masked.c_str());
    if (std::find(out.begin(), out.end(), ip) != out.end()) {
      base::log(base::kLogDebug, "%s: duplicate ip %s found", kPredefineIpTag, masked.c_str());
      continue;
    }
    out.push_back(ip);
  }
  return out;
}

std::string areaNameOf(int area) {
  if (area == kAreaGlobal) return "GLOBAL";
  static constexpr std::pair<uint32_t, const char*> kBits[] = {
      {1, "CN"},  {2, "US"},   {4, "EU"},   {8, "AS"},   {16, "JP"},   {32, "IN"},
      {64, "OC"}, {128, "SA"}, {256, "AF"}, {512, "KR"}, {1024, "HK"}, {2048, "US"}};
  const auto bits = static_cast<uint32_t>(area);
  std::string out;
  for (const auto& [bit, name] : kBits) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

std::vector<std::string> selectAreaIps(const AreaListMap& areas, int area) {
  std::vector<SortedAddress> v4;
  std::vector<SortedAddress> v6;
  std::unordered_set<std::string> seen;
  // Files one text of `code`'s list; true when it counts as accepted.
  auto take = [&](int code, const std::string& text, int key) {
    if (!seen.insert(text).second) {
      base::log(base::kLogDebug, "%s: area -> %d, duplicated ip -> %s", kPredefineIpTag, code,
                ip::addressToLogString(text).c_str());
      return false;
    }
    if (ip::isIpv4Address(text)) {
      v4.push_back({key, text});
    } else if (ip::isIpv6Address(text)) {
      v6.push_back({key, text});
    } else {
      base::log(base::kLogError, "%s: area -> %d, invalid ip -> %s", kPredefineIpTag, code,
                text.c_str());
    }
    return true;
  };

  if (area == kAreaOverseas) {
    const auto list = areas.find(kAreaOverseas);
    if (list == areas.end()) return {};
    int key = 0;
    for (const std::string& text : list->second) {
      if (take(kAreaOverseas, text, key)) ++key;
    }
  } else {
    const auto bits = static_cast<uint32_t>(area);
    for (int p = 0; p < kAreaStride; ++p) {
      const int code = kAreaOrder[static_cast<size_t>(p)];
      if (code == kAreaOverseas) continue;
      if ((bits & static_cast<uint32_t>(code)) == 0) continue;
      const auto list = areas.find(code);
      if (list == areas.end()) continue;
      int k = 0;
      for (const std::string& text : list->second) {
        if (take(code, text, p + kAreaStride * k)) ++k;
      }
    }
  }
  std::vector<std::string> out = inKeyOrder(std::move(v4));
  std::vector<std::string> six = inKeyOrder(std::move(v6));
  out.insert(out.end(), std::make_move_iterator(six.begin()), std::make_move_iterator(six.end()));
  return out;
}

std::vector<std::string> buildAdvancedDomain(const std::string& advancedAreaName, int domainType) {
  const std::optional<std::string> prefix = advancedDomainPrefix(domainType);
  if (!prefix) return {};
  return {*prefix + advancedAreaName + advancedDomainSuffix()};
}

std::string selectAreaDomain(const AreaListMap& areas, int area, int domainType,
                             const std::string& advancedAreaName) {
  const int n = std::popcount(static_cast<uint32_t>(area));
  std::vector<std::string> candidates;
  if (n == 0) return {};
  if (n == 1) {
    const auto list = areas.find(area);
    if (list == areas.end()) return {};
    candidates = list->second;
  } else if (!advancedAreaName.empty()) {
    candidates = buildAdvancedDomain(advancedAreaName, domainType);
  } else {
    const auto list = areas.find(kAreaGlobal);
    if (list == areas.end()) return {};
    candidates = list->second;
  }
  if (candidates.empty()) return {};
  shuffleList(candidates);
  return candidates.front();
}

std::vector<std::string> defaultEmbeddedIpList(int ipListType, int area) {
  const EndpointTable table = builtInIpTable();
  const auto type = table.find(ipListType);
  if (type == table.end()) return {};
  AreaListMap copy = type->second;
  for (auto& [code, list] : copy) shuffleList(list);
  return selectAreaIps(copy, area);
}

std::string defaultDomain(int domainType, int area) {
  const EndpointTable table = builtInDomainTable();
  const auto type = table.find(domainType);
  if (type == table.end()) return {};
  return selectAreaDomain(type->second, area, domainType, "");
}

std::string defaultAreaName() { return "GLOBAL"; }

// ---- PredefineIpList ------------------------------------------------------------------

PredefineIpList* PredefineIpList::create(int areaCode,
                                         std::shared_ptr<commons::IKeyValueStore> storage) {
  return new PredefineIpList(areaCode, std::move(storage));
}

PredefineIpList::PredefineIpList(int areaCode, std::shared_ptr<commons::IKeyValueStore> storage)
    : areaCode_(areaCode), storage_(std::move(storage)), owner_(new base::XpalRefObject()) {
  cache_ = std::make_unique<commons::KvCache>(advancedAreaCacheSection(), storage_);
  std::string cached;
  if (cache_->get(advancedAreaCacheKey(), cached)) {
    advancedAreaName_ = cached;
    base::log(base::kLogInfo, "%s: get advanced area name from cache: %s", kPredefineIpTag,
              cached.c_str());
  }
  areaName_ = areaNameOf(areaCode_);
  rebuild();
  commons::ConfigObserver::add(
      watches_, predefinedWatchedKeys(), owner_->refId(), [this] { rebuild(); }, &debounce_,
      kRebuildDebounceMs);
}

PredefineIpList::~PredefineIpList() {
  base::log(base::kLogInfo, "%s: ~PredefineIpList", kPredefineIpTag);
  commons::ConfigObserver::removeAll(watches_, &debounce_);
  owner_.reset();
}

void PredefineIpList::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

bool PredefineIpList::Release() const {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  auto* self = const_cast<PredefineIpList*>(this);
  const int posted =
      base::runOnQueue(xpal_mpq_main(), 0, "operator()", [self](uint64_t, void*) { delete self; });
  if (posted != 0) delete self;
  return false;
}

bool PredefineIpList::HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

std::vector<std::string> PredefineIpList::getIpList(int ipListType) const {
  const auto it = ipLists_.find(ipListType);
  return it == ipLists_.end() ? std::vector<std::string>() : it->second;
}

std::string PredefineIpList::getDomain(int domainType) const {
  const auto it = selectedDomains_.find(domainType);
  return it == selectedDomains_.end() ? std::string() : it->second;
}

const std::vector<std::string>* PredefineIpList::configuredList(int ipListType) const {
  switch (ipListType) {
    case kIpListNormal:
      return &configuredNormal_;
    case kIpListTls:
      return &configuredTls_;
    case kIpListTds:
      return &configuredTds_;
    case kIpListTdsTls:
      return &configuredTdsTls_;
    default:
      return nullptr;
  }
}

void PredefineIpList::rebuild() {
  ++rebuilds_;
  loadAreaCode();
  loadConfiguredIps();
  loadDomainConfig();
  for (int type = kIpListNormal; type <= kIpListTdsTls; ++type) {
    for (int area : kAreaOrder) updateIpListFromConfig(type, area);
    const std::vector<std::string>* configured = configuredList(type);
    if (areaCode_ == kAreaGlobal && configured != nullptr && !configured->empty()) {
      ipLists_[type] = *configured;
      continue;
    }
    if (const AreaListMap* areas = endpointTables_.ipAreas(type)) {
      ipLists_[type] = selectAreaIps(*areas, areaCode_);
    }
  }
  rebuildDomains();
}

void PredefineIpList::rebuildDomains() {
  for (int type = kDomainNormal; type <= kDomainTdsTls6; ++type) {
    if (const AreaListMap* areas = endpointTables_.domainAreas(type)) {
      selectedDomains_[type] = selectAreaDomain(*areas, areaCode_, type, advancedAreaName_);
    }
  }
}

void PredefineIpList::loadAreaCode() {
  const std::optional<int> code = commons::getConfigInt(areaOverrideKey());
  if (!code) return;
  areaCode_ = *code;
  areaName_ = areaNameOf(areaCode_);
  base::log(base::kLogInfo, "%s: area code update to: %d, name is : %s", kPredefineIpTag, areaCode_,
            areaName_.c_str());
}

void PredefineIpList::loadConfiguredIps() {
  loadConfiguredIpList(kIpListNormal, configuredNormal_);
  loadConfiguredIpList(kIpListTls, configuredTls_);
  loadConfiguredIpList(kIpListTds, configuredTds_);
  loadConfiguredIpList(kIpListTdsTls, configuredTdsTls_);
}

void PredefineIpList::loadConfiguredIpList(int ipListType, std::vector<std::string>& list) {
  list.clear();
  std::vector<std::string> parsed =
      parseIpListJson(commons::readConfigValueAny(configuredIpListKey(ipListType)));
  if (parsed.empty()) return;
  shuffleList(parsed);
  list = std::move(parsed);
}

void PredefineIpList::loadDomainConfig() {
  const std::string text = commons::readConfigValueAny(domainConfigKey());
  if (text.empty()) return;
  commons::JsonValue doc;
  if (!doc.parseText(text)) {
    base::log(base::kLogError, "%s invalid json format for domain: %s", kPredefineIpTag,
              text.c_str());
    return;
  }
  // Domain type -> area -> list, shared by every entry of a type; later
  // entries override earlier ones area by area.
  std::map<int, std::map<int, std::vector<std::string>>> lists;
  const auto& typeNames = domainTypeNameTable();
  for (commons::JsonValue entry = doc.children(); entry.isValid(); entry = entry.next()) {
    if (!entry.isObject()) continue;
    std::string typeName;
    if (!entry.tryGetString("type", typeName)) continue;
    const auto type = typeNames.find(lowerCase(typeName));
    if (type == typeNames.end()) continue;
    std::map<int, std::vector<std::string>>& areaLists = lists[type->second];

    const std::string tmpl = entry.getString("template", "");
    size_t stars = 0;
    std::string prefix;
    std::string suffix;
    for (size_t pos = tmpl.find('*'); pos != std::string::npos; pos = tmpl.find('*', pos + 1)) {
      ++stars;
      prefix = tmpl.substr(0, pos);
      suffix = tmpl.substr(pos + 1);
    }
    if (stars == 1) {
      forEachKnownArea(entry.getObject("areas"), [&](int area, const commons::JsonValue& m) {
        std::vector<std::string>& list = areaLists[area];
        list.clear();
        for (const std::string& value : memberValues(m)) list.push_back(prefix + value + suffix);
      });
    }
    forEachKnownArea(entry.getObject("replace"), [&](int area, const commons::JsonValue& m) {
      std::vector<std::string>& list = areaLists[area];
      list.clear();
      for (const std::string& value : memberValues(m)) {
        if (!value.empty()) list.push_back(value);
      }
    });
  }
  for (auto& [type, areaLists] : lists) {
    for (auto& [area, list] : areaLists) {
      endpointTables_.updateDomainList(type, area, std::move(list));
    }
  }
}

void PredefineIpList::updateIpListFromConfig(int ipListType, int area) {
  bool typeKnown = false;
  const std::optional<std::string> key = ipListAreaKey(ipListType, area, &typeKnown);
  if (!typeKnown) return;
  if (!key) {
    base::log(base::kLogDebug, "%s: area code:%d not supported for type:%d", kPredefineIpTag, area,
              ipListType);
    return;
  }
  const std::string text = commons::readConfigValueAny(*key);
  if (text.empty()) return;
  std::vector<std::string> list = parseIpListJson(text);
  if (list.empty()) {
    base::log(base::kLogWarning, "%s: ip list empty for area:%d with type:%d", kPredefineIpTag,
              area, ipListType);
    return;
  }
  endpointTables_.updateIpList(ipListType, area, std::move(list));
}

void PredefineIpList::updateAdvancedAreaName(const std::string& name) {
  const std::string lower = lowerCase(name);
  if (lower == advancedAreaName_) return;
  base::log(base::kLogInfo, "%s: update advanced area name from %s to %s", kPredefineIpTag,
            advancedAreaName_.c_str(), lower.c_str());
  advancedAreaName_ = lower;
  rebuildDomains();
  if (!lower.empty()) {
    cache_->set(advancedAreaCacheKey(), lower, 0);
    return;
  }
  // The cache has no removal of its own: delete the row, then start a fresh
  // cache so that its memory no longer holds the old name (a later set of
  // that same name must be written again).
  if (storage_ && cache_->isEnabled()) {
    storage_->remove(advancedAreaCacheSection(), advancedAreaCacheKey());
  }
  cache_ = std::make_unique<commons::KvCache>(advancedAreaCacheSection(), storage_);
}

}  // namespace zorva::ap
