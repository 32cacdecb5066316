// The keys of the predefined endpoint tables (area codes, IP list types,
// domain types) with their log names, and PredefinedDomains: one service's
// own copy of the built-in IP and domain tables, which the configuration may
// overwrite entry by entry.
//
// PredefinedDomains belongs to the main queue (its owner, PredefineIpList,
// runs there). The static lookups read the built-in tables and may be called
// from any thread.
#ifndef ZP_AP_PREDEFINED_DOMAINS_H
#define ZP_AP_PREDEFINED_DOMAINS_H

#include <array>
#include <string>
#include <vector>

#include "ap/ap_predefined.h"

namespace zorva::ap {

// Geographic areas. Single areas are single bits, so one code names several
// areas at once; the two negative codes are aggregates.
enum AreaCode : int {
  kAreaCn = 1,
  kAreaNa = 2,
  kAreaEu = 4,
  kAreaAs = 8,
  kAreaJp = 16,
  kAreaIn = 32,
  kAreaOc = 64,
  kAreaSa = 128,
  kAreaAf = 256,
  kAreaKr = 512,
  kAreaHkmc = 1024,
  kAreaUs = 2048,
  kAreaOverseas = -2,  // every area but CN
  kAreaGlobal = -1,    // every area
};

// The order in which areas are visited whenever all of them are walked. The
// global code is not part of it.
inline constexpr std::array<int, 13> kAreaOrder = {
    kAreaCn, kAreaAs, kAreaNa, kAreaEu,   kAreaJp, kAreaIn,      kAreaOc,
    kAreaSa, kAreaAf, kAreaKr, kAreaHkmc, kAreaUs, kAreaOverseas};

enum IpListType : int {
  kIpListNormal = 0,
  kIpListTls = 1,
  kIpListProxy = 2,
  kIpListProxyTls = 3,
  kIpListTds = 4,
  kIpListTdsTls = 5,
};

enum DomainType : int {
  kDomainNormal = 0,
  kDomainNormal6 = 1,
  kDomainTls = 2,
  kDomainTls6 = 3,
  kDomainProxy = 4,
  kDomainProxyTls = 5,
  kDomainLogUpload = 6,
  kDomainReport = 7,
  kDomainTds = 8,
  kDomainTds6 = 9,
  kDomainTdsTls = 10,
  kDomainTdsTls6 = 11,
  // The messaging client's upload endpoint; outside the name table.
  kDomainMessagingUpload = 13,
};

// "CN", "NA", ... "US" for the single areas, "OVS" for -2, "GLOB" for -1,
// "UNKNOWN" for anything else (combinations of bits included). Never null.
const char* areaCodeName(int area);
// "Normal" .. "TdsTls" for 0 to 5, else "Unknown".
const char* ipListTypeName(int type);
// "Normal" .. "TdsTls6" for 0 to 11, else (negative values too) "Unknown".
const char* domainTypeName(int type);

// The elements joined with "," (nothing after the last; empty for none).
std::string joinListForLog(const std::vector<std::string>& list);

// A uniform random permutation in place (Fisher-Yates from the front) drawn
// from the process-wide random engine. Lists of fewer than two elements are
// left alone.
void shuffleList(std::vector<std::string>& list);

class PredefinedDomains {
 public:
  // Copies both built-in tables and shuffles every IP list of the copy (the
  // order of an IP list decides which address is tried first, so the shuffle
  // spreads the clients of one area over its addresses). Domain lists keep
  // their order.
  PredefinedDomains();

  // Replaces the stored list of the type and area (creating the entries),
  // then shuffles it. An empty list is stored and then counts as undefined.
  void updateIpList(int ipListType, int area, std::vector<std::string> list);
  // The same for the domain table, without the shuffle.
  void updateDomainList(int domainType, int area, std::vector<std::string> list);

  // The areas of a type, or null when the table has no such type. Valid
  // until the next update.
  const AreaListMap* ipAreas(int ipListType) const;
  const AreaListMap* domainAreas(int domainType) const;

  // The first domain of the built-in list of the type and area; empty (and a
  // warning logged) when the type or area is missing or the list is empty.
  static std::string getDomain(int domainType, int area);
  // A copy of that built-in list, under the same conditions.
  static std::vector<std::string> getDomainList(int domainType, int area);

 private:
  EndpointTable ipTable_;
  EndpointTable domainTable_;
};

}  // namespace zorva::ap

#endif  // ZP_AP_PREDEFINED_DOMAINS_H
