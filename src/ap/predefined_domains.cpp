#include "ap/predefined_domains.h"

#include <utility>

#include "base/log/log.h"
#include "commons/helpers.h"

namespace zorva::ap {

namespace {

constexpr char kPredefinedDomainsTag[] = "[PD]";

// The built-in list of the type and area when it exists and is not empty.
const std::vector<std::string>* findList(const EndpointTable& table, int type, int area) {
  const auto t = table.find(type);
  if (t == table.end()) return nullptr;
  const auto a = t->second.find(area);
  if (a == t->second.end() || a->second.empty()) return nullptr;
  return &a->second;
}

const AreaListMap* findAreas(const EndpointTable& table, int type) {
  const auto t = table.find(type);
  return t == table.end() ? nullptr : &t->second;
}

}  // namespace

const char* areaCodeName(int area) {
  switch (area) {
    case kAreaCn:
      return "CN";
    case kAreaNa:
      return "NA";
    case kAreaEu:
      return "EU";
    case kAreaAs:
      return "AS";
    case kAreaJp:
      return "JP";
    case kAreaIn:
      return "IN";
    case kAreaOc:
      return "OC";
    case kAreaSa:
      return "SA";
    case kAreaAf:
      return "AF";
    case kAreaKr:
      return "KR";
    case kAreaHkmc:
      return "HKMC";
    case kAreaUs:
      return "US";
    case kAreaOverseas:
      return "OVS";
    case kAreaGlobal:
      return "GLOB";
    default:
      return "UNKNOWN";
  }
}

const char* ipListTypeName(int type) {
  static constexpr const char* kNames[] = {"Normal", "Tls", "Proxy", "ProxyTls", "Tds", "TdsTls"};
  if (static_cast<unsigned>(type) >= std::size(kNames)) return "Unknown";
  return kNames[type];
}

const char* domainTypeName(int type) {
  static constexpr const char* kNames[] = {"Normal", "Normal6",  "Tls",       "Tls6",
                                           "Proxy",  "ProxyTls", "LogUpload", "Report",
                                           "Tds",    "Tds6",     "TdsTls",    "TdsTls6"};
  if (static_cast<unsigned>(type) >= std::size(kNames)) return "Unknown";
  return kNames[type];
}

std::string joinListForLog(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ",";
    out += list[i];
  }
  return out;
}

void shuffleList(std::vector<std::string>& list) {
  if (list.size() < 2) return;
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    const auto j = static_cast<size_t>(commons::randomInRange(i, list.size() - 1));
    if (j != i) std::swap(list[i], list[j]);
  }
}

PredefinedDomains::PredefinedDomains()
    : ipTable_(builtInIpTable()), domainTable_(builtInDomainTable()) {
  for (auto& [type, areas] : ipTable_) {
    for (auto& [area, list] : areas) shuffleList(list);
  }
}

void PredefinedDomains::updateIpList(int ipListType, int area, std::vector<std::string> list) {
  base::log(base::kLogInfo, "%s update area %s(%d) %s ip: %s", kPredefinedDomainsTag,
            areaCodeName(area), area, ipListTypeName(ipListType), joinListForLog(list).c_str());
  std::vector<std::string>& stored = ipTable_[ipListType][area];
  stored = std::move(list);
  shuffleList(stored);
}

void PredefinedDomains::updateDomainList(int domainType, int area, std::vector<std::string> list) {
  base::log(base::kLogInfo, "%s update area %s(%d) %s domain: %s", kPredefinedDomainsTag,
            areaCodeName(area), area, domainTypeName(domainType), joinListForLog(list).c_str());
  domainTable_[domainType][area] = std::move(list);
}

const AreaListMap* PredefinedDomains::ipAreas(int ipListType) const {
  return findAreas(ipTable_, ipListType);
}

const AreaListMap* PredefinedDomains::domainAreas(int domainType) const {
  return findAreas(domainTable_, domainType);
}

std::string PredefinedDomains::getDomain(int domainType, int area) {
  const EndpointTable table = builtInDomainTable();
  if (const std::vector<std::string>* list = findList(table, domainType, area)) {
    return list->front();
  }
  base::log(base::kLogWarning, "%s fail to get doamin, undefine domain: %s, area: %s",
            kPredefinedDomainsTag, domainTypeName(domainType), areaCodeName(area));
  return {};
}

std::vector<std::string> PredefinedDomains::getDomainList(int domainType, int area) {
  const EndpointTable table = builtInDomainTable();
  if (const std::vector<std::string>* list = findList(table, domainType, area)) return *list;
  base::log(base::kLogWarning, "%s fail to get domainlist undefine domain: %s, area: %s",
            kPredefinedDomainsTag, domainTypeName(domainType), areaCodeName(area));
  return {};
}

}  // namespace zorva::ap
