// The built-in endpoint data of the access-point subsystem that is ours to
// choose: the fallback IP lists and domains per kind and area, and the names
// and configuration keys through which the configuration overrides them. All
// of it is assembled at run time on first use, in one place; the two endpoint
// tables can be replaced as a whole (a deployment, or a test profile with
// ".test" names and documentation addresses).
//
// Thread-safe: the tables sit behind one mutex and are handed out as copies;
// the name and key tables are immutable once built.
#ifndef ZP_AP_AP_PREDEFINED_H
#define ZP_AP_AP_PREDEFINED_H

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zorva::ap {

// Area code -> ordered list of IP address texts or domain names.
using AreaListMap = std::unordered_map<int, std::vector<std::string>>;
// Type (IpListType or DomainType) -> its areas.
using EndpointTable = std::unordered_map<int, AreaListMap>;

// The built-in IP table (keyed by IpListType) and domain table (keyed by
// DomainType), as copies.
EndpointTable builtInIpTable();
EndpointTable builtInDomainTable();
// Replace them; an empty table restores the built-in one.
void setBuiltInIpTable(EndpointTable table);
void setBuiltInDomainTable(EndpointTable table);

// Lower-case domain-type name -> DomainType (12 entries, types 0 to 11).
const std::unordered_map<std::string, int>& domainTypeNameTable();
// Lower-case area name -> area code (14 entries: the twelve single areas,
// the overseas aggregate and the global code).
const std::unordered_map<std::string, int>& areaNameTable();

// The configuration key of the per-area IP list of `ipListType` and `area`.
// Nothing when the type has no per-area keys at all (`typeKnown` false) or the
// type has keys but none for this area (`typeKnown` true). Types 0 and 1
// cover ten areas, types 2 and 3 six.
std::optional<std::string> ipListAreaKey(int ipListType, int area, bool* typeKnown);

// The prefix of the advanced-area domain of a domain type (nothing for a type
// outside 0..11) and the suffix common to all of them.
std::optional<std::string> advancedDomainPrefix(int domainType);
std::string advancedDomainSuffix();

// The configuration key of the area-code override (an integer).
std::string areaOverrideKey();
// The configuration key of the configured IP list (a JSON array of address
// texts) of IpListType 0, 1, 4 or 5; empty for any other type.
std::string configuredIpListKey(int ipListType);
// The configuration key of the domain document (a JSON array of entries).
std::string domainConfigKey();
// The cache section and key under which the advanced area name persists.
std::string advancedAreaCacheSection();
std::string advancedAreaCacheKey();

// Every key above that a configuration change of should rebuild the
// selections: the area override, the four configured lists, the domain
// document and every per-area key (38 keys).
std::unordered_set<std::string> predefinedWatchedKeys();

}  // namespace zorva::ap

#endif  // ZP_AP_AP_PREDEFINED_H
