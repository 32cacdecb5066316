// The proxy, automatic-fallback, local-port and local access-point settings a
// call derives from its connection's parameters, as plain functions over the
// parameter store so that each can be checked on its own.
//
// Ports: a port is a whole number from 1 to 65535. Values outside that range
// are refused, never cut to 16 bits.
//
// Threading: any thread; each function reads the store it is given.
#ifndef ZP_RTC_CALL_CALL_NETWORK_SETTINGS_H
#define ZP_RTC_CALL_CALL_NETWORK_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ap/ap_records.h"
#include "transport/transport_facility.h"

namespace zorva::commons {
class JsonValue;
}

namespace zorva::rtc {

// The service environment's predefined access-point names: domains of kinds
// 4 and 5, then address lists of kinds 2 and 3.
struct ProxyPredefinedHosts {
  std::vector<std::string> hosts[4];
};
// From the service environment; empty lists without one.
ProxyPredefinedHosts servicePredefinedProxyHosts();

// A proxy triple as "rtc.proxy_server" holds it.
struct ProxyTriple {
  int32_t type = 0;
  std::string host;
  uint16_t port = 0;
};

// The port of a JSON value: a whole number from 1 to 65535, else nothing.
std::optional<uint16_t> callPortOf(const commons::JsonValue& value);
// A port from an int: 1 to 65535, else nothing.
std::optional<uint16_t> callPortOf(int64_t value);
// The ports of a JSON array, in order; entries that are no port are left
// out. Not an array: empty.
std::vector<uint16_t> callPortsOf(const commons::JsonValue& value);

// [type, host, port] with a number, a text and a port; nothing for any
// other shape (wrong length, wrong types, port outside 1-65535).
std::optional<ProxyTriple> parseProxyTriple(const commons::JsonValue& value);
// The triple stored under "rtc.proxy_server"; nothing when absent or bad.
std::optional<ProxyTriple> readProxyTriple(int64_t store);

// The proxy settings of (type, host text, port), with the access-point
// entries and switches read from `store`. Host texts: types 0, 1, 10, 13,
// 16, 17 and 19 take the text as their single host; types 2, 3, 11, 12, 14
// and 15 read it as a JSON array of addresses and keep the valid ones (no
// array: no host); every other type takes none.
transport::ProxyConfig buildProxyConfig(int32_t type, const std::string& host, uint16_t port,
                                        int64_t store, const ProxyPredefinedHosts& predefined);

// The fallback settings of (option, text) with the same access-point entries.
transport::AutoFallbackConfig buildAutoFallbackConfig(int32_t option, const std::string& text,
                                                      int64_t store,
                                                      const ProxyPredefinedHosts& predefined);
// The pair stored under "rtc.fallback_option": (0, "") when absent or bad.
std::pair<int32_t, std::string> readFallbackOption(int64_t store);

// A local access-point configuration: addresses (each once, in first-seen
// order), force-local, local domain, and whether the address list was not
// empty. Stored in ap::ApServerConfig as entryList / domains (the address
// set), localOnly, verifyDomain and lastFlag.
ap::ApServerConfig makeLocalApConfig(const std::vector<std::string>& addresses, bool forceLocal,
                                     const std::string& localDomain);
// Same force-local value, same address sets (the domains, and the address
// list compared as a set) and same local domain.
bool sameLocalApConfig(const ap::ApServerConfig& a, const ap::ApServerConfig& b);
// Active while it has addresses or force-local is set.
bool isLocalApActive(const ap::ApServerConfig& config);

// The media relay's access points: "rtc.ap_list" and "rtc.ap_port".
struct ApListConfig {
  std::vector<std::string> addresses;
  uint16_t port = 0;  // 0 when absent or no port
  bool operator==(const ApListConfig&) const = default;
};
ApListConfig readApListConfig(int64_t store);

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_NETWORK_SETTINGS_H
