#include "ap/ap_predefined.h"

#include <cctype>
#include <mutex>
#include <utility>

#include "ap/predefined_domains.h"

namespace zorva::ap {

namespace {

// The zone of every built-in name.
std::string zoneSuffix() {
  const std::string zone = "zorva";
  return "." + zone + ".io";
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Per-type prefixes of built-in and advanced-area domains, by DomainType.
const std::array<const char*, 12> kDomainPrefixes = {"ap-",    "ap6-",      "tls-",    "tls6-",
                                                     "proxy-", "proxytls-", "log-",    "rpt-",
                                                     "cfg-",   "cfg6-",     "cfgtls-", "cfgtls6-"};

// Documentation networks, so that nothing built in reaches a real host until
// a deployment installs its own tables.
EndpointTable makeBuiltInIpTable() {
  struct TypeSpec {
    int type;
    const char* net;  // /24 prefix
    int firstHost;
    bool allAreas;
  };
  const TypeSpec specs[] = {{kIpListNormal, "198.51.100.", 1, true},
                            {kIpListTls, "203.0.113.", 1, true},
                            {kIpListProxy, "192.0.2.", 101, false},
                            {kIpListProxyTls, "192.0.2.", 161, false}};
  EndpointTable table;
  for (const TypeSpec& spec : specs) {
    AreaListMap& areas = table[spec.type];
    for (size_t p = 0; p < kAreaOrder.size(); ++p) {
      const int area = kAreaOrder[p];
      const bool partial = area == kAreaCn || area == kAreaAs || area == kAreaNa ||
                           area == kAreaEu || area == kAreaOverseas;
      if (!spec.allAreas && !partial) continue;
      const int host = spec.firstHost + static_cast<int>(p) * 2;
      areas[area] = {spec.net + std::to_string(host), spec.net + std::to_string(host + 1)};
    }
    // One IPv6 address each in the two largest areas.
    areas[kAreaCn].push_back("2001:db8:" + std::to_string(spec.type + 1) + "::1");
    areas[kAreaOverseas].push_back("2001:db8:" + std::to_string(spec.type + 1) + "::2");
  }
  return table;
}

EndpointTable makeBuiltInDomainTable() {
  const std::string suffix = zoneSuffix();
  const std::pair<int, const char*> areas[] = {{kAreaGlobal, "global"}, {kAreaCn, "cn"},
                                               {kAreaNa, "na"},         {kAreaEu, "eu"},
                                               {kAreaAs, "as"},         {kAreaOverseas, "ovs"}};
  EndpointTable table;
  for (int type = kDomainNormal; type <= kDomainTdsTls6; ++type) {
    for (const auto& [area, name] : areas) {
      table[type][area] = {std::string(kDomainPrefixes[static_cast<size_t>(type)]) + name + suffix};
    }
  }
  table[kDomainMessagingUpload][kAreaGlobal] = {"upload" + suffix};
  return table;
}

struct Tables {
  std::mutex mutex;
  // Guarded by mutex; empty until first use.
  EndpointTable ip;
  EndpointTable domain;
};

Tables& tables() {
  static Tables* t = new Tables();  // never destroyed: read by late static lookups
  return *t;
}

using AreaKeys = std::unordered_map<int, std::string>;

// Per-area keys: "rtc.predefined_ip." + type name + "." + area name.
std::unordered_map<int, AreaKeys> makeAreaKeyTable() {
  const int wide[] = {kAreaCn, kAreaAs, kAreaNa,   kAreaEu, kAreaJp,
                      kAreaIn, kAreaKr, kAreaHkmc, kAreaUs, kAreaOverseas};
  const int narrow[] = {kAreaCn, kAreaAs, kAreaNa, kAreaEu, kAreaJp, kAreaOverseas};
  const std::string prefix = std::string("rtc.") + "predefined_ip.";
  std::unordered_map<int, AreaKeys> table;
  auto fill = [&](int type, const int* first, const int* last) {
    for (const int* a = first; a != last; ++a) {
      table[type][*a] =
          prefix + lowerCase(ipListTypeName(type)) + "." + lowerCase(areaCodeName(*a));
    }
  };
  fill(kIpListNormal, std::begin(wide), std::end(wide));
  fill(kIpListTls, std::begin(wide), std::end(wide));
  fill(kIpListProxy, std::begin(narrow), std::end(narrow));
  fill(kIpListProxyTls, std::begin(narrow), std::end(narrow));
  return table;
}

const std::unordered_map<int, AreaKeys>& areaKeyTable() {
  static const auto* t = new std::unordered_map<int, AreaKeys>(makeAreaKeyTable());
  return *t;
}

}  // namespace

EndpointTable builtInIpTable() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.ip.empty()) t.ip = makeBuiltInIpTable();
  return t.ip;
}

EndpointTable builtInDomainTable() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.domain.empty()) t.domain = makeBuiltInDomainTable();
  return t.domain;
}

void setBuiltInIpTable(EndpointTable table) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.ip = table.empty() ? makeBuiltInIpTable() : std::move(table);
}

void setBuiltInDomainTable(EndpointTable table) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.domain = table.empty() ? makeBuiltInDomainTable() : std::move(table);
}

const std::unordered_map<std::string, int>& domainTypeNameTable() {
  static const auto* t = [] {
    auto* m = new std::unordered_map<std::string, int>();
    for (int type = kDomainNormal; type <= kDomainTdsTls6; ++type) {
      (*m)[lowerCase(domainTypeName(type))] = type;
    }
    return m;
  }();
  return *t;
}

const std::unordered_map<std::string, int>& areaNameTable() {
  static const auto* t = [] {
    auto* m = new std::unordered_map<std::string, int>();
    for (int area : kAreaOrder) (*m)[lowerCase(areaCodeName(area))] = area;
    (*m)[lowerCase(areaCodeName(kAreaGlobal))] = kAreaGlobal;
    return m;
  }();
  return *t;
}

std::optional<std::string> ipListAreaKey(int ipListType, int area, bool* typeKnown) {
  const auto& table = areaKeyTable();
  const auto type = table.find(ipListType);
  if (typeKnown != nullptr) *typeKnown = type != table.end();
  if (type == table.end()) return std::nullopt;
  const auto key = type->second.find(area);
  if (key == type->second.end()) return std::nullopt;
  return key->second;
}

std::optional<std::string> advancedDomainPrefix(int domainType) {
  if (domainType < 0 || domainType >= static_cast<int>(kDomainPrefixes.size())) {
    return std::nullopt;
  }
  return std::string(kDomainPrefixes[static_cast<size_t>(domainType)]);
}

std::string advancedDomainSuffix() { return zoneSuffix(); }

std::string areaOverrideKey() { return std::string("rtc.") + "area_code"; }

std::string configuredIpListKey(int ipListType) {
  const std::string prefix = "rtc.";
  switch (ipListType) {
    case kIpListNormal:
      return prefix + "ap_ip_list";
    case kIpListTls:
      return prefix + "ap_tls_ip_list";
    case kIpListTds:
      return prefix + "config_ip_list";
    case kIpListTdsTls:
      return prefix + "config_tls_ip_list";
    default:
      return {};
  }
}

std::string domainConfigKey() { return std::string("rtc.") + "predefined_domains"; }

std::string advancedAreaCacheSection() { return std::string("predefined") + "_area"; }

std::string advancedAreaCacheKey() { return std::string("advanced_") + "area_name"; }

std::unordered_set<std::string> predefinedWatchedKeys() {
  std::unordered_set<std::string> keys = {areaOverrideKey(), domainConfigKey()};
  for (int type : {kIpListNormal, kIpListTls, kIpListTds, kIpListTdsTls}) {
    keys.insert(configuredIpListKey(type));
  }
  for (const auto& [type, areas] : areaKeyTable()) {
    for (const auto& [area, key] : areas) keys.insert(key);
  }
  return keys;
}

}  // namespace zorva::ap
