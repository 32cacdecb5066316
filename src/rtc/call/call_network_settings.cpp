/*
 * Turns a connection's stored parameters into proxy, fallback and local access-point records, and
 * hands such records to the process-wide services that apply them. The read and build functions
 * only return values; nothing takes effect until a record goes through the object from
 * defaultCallNetworkSettings(). Proxy and fallback records share one routine for their
 * access-point entries, fed with the predefined hosts the caller passes in. Malformed parameters
 * do not raise errors: they become an empty result, a zero port or a skipped entry.
 */
#include "rtc/call/call_network_settings.h"

#include <cmath>
#include <unordered_set>
#include <utility>

#include "ap/service_environment.h"
#include "base/address.h"
#include "commons/config/param_config.h"
#include "commons/io/udp_server.h"
#include "commons/json_value.h"
#include "rtc/call/call_operation_seams.h"
#include "service/globals/rtc_globals.h"
#include "transport/transport_facility.h"

namespace zorva::rtc {

namespace {

// The predefined kinds the proxy entries carry: domains 4 and 5, address
// lists 2 and 3.
constexpr int kNetDomainKinds[2] = {4, 5};
// Paired by index with the domain kinds: servicePredefinedProxyHosts() walks both arrays in one
// loop, so they need the same length.
constexpr int kNetAddressKinds[2] = {2, 3};
// Any area: the environment's own.
constexpr int kNetAnyArea = -1;

bool netTypeTakesHostText(int32_t type) {
  switch (type) {
    case 0: case 1: case 10: case 13: case 16: case 17: case 19:
      return true;
    default:
      return false;
  }
}

bool netTypeTakesHostArray(int32_t type) {
  switch (type) {
    case 2: case 3: case 11: case 12: case 14: case 15:
      return true;
    default:
      return false;
  }
}

std::vector<uint16_t> netReadPorts(int64_t store, const char* key) {
  commons::JsonValue value;
  // An absent parameter and one that is no array both end as an empty port list, so the callers
  // need no separate check.
  if (!commons::readParamJson(key, store, value)) return {};
  return callPortsOf(value);
}

// The three access-point entries: the first two with the TLS ports, the
// third with the 443 ones.
void netFillSelectors(transport::ProxySelectorLists (&selectors)[3], int64_t store,
                      const ProxyPredefinedHosts& predefined) {
  const std::vector<uint16_t> apPorts = netReadPorts(store, "rtc.proxy.ap_ports");
  const std::vector<uint16_t> nytPorts = netReadPorts(store, "rtc.proxy.ap_nyt_ports");
  const std::vector<uint16_t> tlsPorts = netReadPorts(store, "rtc.proxy.ap_tls_ports");
  const std::vector<uint16_t> tls443Ports = netReadPorts(store, "rtc.proxy.tls_443_ports");
  for (int i = 0; i < 3; ++i) {
    // The host slots keep the order of ProxyPredefinedHosts: 0 and 1 hold domains, 2 and 3 address
    // lists. The three entries get equal hosts and differ only in the last port slot.
    for (int k = 0; k < 4; ++k) selectors[i].hosts[k] = predefined.hosts[k];
    selectors[i].ports[0] = apPorts;
    selectors[i].ports[1] = nytPorts;
    selectors[i].ports[2] = i < 2 ? tlsPorts : tls443Ports;
  }
}

class NetServiceSettings : public CallNetworkSettings {
 public:
  void setProxyConfig(const transport::ProxyConfig& config) override {
    if (transport::TransportFacility* f = facility()) f->SetProxyConfig(config);
  }
  void setAutoFallbackConfig(const transport::AutoFallbackConfig& config) override {
    if (transport::TransportFacility* f = facility()) f->SetAutoFallbackConfig(config);
  }
  void setLocalPortPolicy(std::shared_ptr<commons::PortAllocator> policy) override {
    if (transport::TransportFacility* f = facility()) f->SetLocalPortPolicy(std::move(policy));
  }
  void setLocalApConfig(const ap::ApServerConfig& config) override {
    if (IRtcReportService* report = RtcGlobals::instance().reportService()) {
      report->setLocalApConfig(config);
    }
  }

 private:
  // Looked up for each call and not cached, so an environment that appears or goes later is
  // noticed. Without an environment or a facility the setters do nothing and report nothing.
  static transport::TransportFacility* facility() {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    return env != nullptr ? env->transportFacility() : nullptr;
  }
};

}  // namespace

CallNetworkSettings& defaultCallNetworkSettings() {
  static NetServiceSettings settings;
  return settings;
}

ProxyPredefinedHosts servicePredefinedProxyHosts() {
  ProxyPredefinedHosts out;
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  if (env == nullptr) return out;
  for (int i = 0; i < 2; ++i) {
    const std::string domain = env->getPredefinedDomain(kNetDomainKinds[i], kNetAnyArea);
    // An empty name is left out so that a host list never holds an empty entry. For i = 1 the
    // domain of kind 5 goes to slot 1 and the address list of kind 3 to slot 3.
    if (!domain.empty()) out.hosts[i].push_back(domain);
    out.hosts[2 + i] = env->getPredefinedIpList(kNetAddressKinds[i], kNetAnyArea);
  }
  return out;
}

std::optional<uint16_t> callPortOf(int64_t value) {
  // The range is checked before the cast, which would otherwise wrap: 65537 would turn into port
  // 1.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<uint16_t> callPortOf(const commons::JsonValue& value) {
  return commons::portOfJson(value);
}

std::vector<uint16_t> callPortsOf(const commons::JsonValue& value) {
  return commons::portListOfJson(value);
}

std::optional<ProxyTriple> parseProxyTriple(const commons::JsonValue& value) {
  // The length is checked first because the three items are then taken by position.
  if (!value.isArray() || value.arraySize() != 3) return std::nullopt;
  const commons::JsonValue type = value.arrayItem(0);
  const commons::JsonValue host = value.arrayItem(1);
  const std::optional<uint16_t> port = callPortOf(value.arrayItem(2));
  if (!type.isNumber() || !host.isString() || !port) return std::nullopt;
  const double t = type.asDouble(-1);
  // Refuses NaN, negative and fractional types, and the upper bound keeps the cast to int32_t in
  // range. So [1, "proxy", 8080] is accepted, while a type of 1.5 gives nothing.
  if (!(t >= 0 && t <= 1000000) || std::floor(t) != t) return std::nullopt;
  return ProxyTriple{static_cast<int32_t>(t), host.asString(""), *port};
}

std::optional<ProxyTriple> readProxyTriple(int64_t store) {
  commons::JsonValue value;
  if (!commons::readParamJson("rtc.proxy_server", store, value)) return std::nullopt;
  return parseProxyTriple(value);
}

transport::ProxyConfig buildProxyConfig(int32_t type, const std::string& host, uint16_t port,
                                        int64_t store, const ProxyPredefinedHosts& predefined) {
  transport::ProxyConfig config;
  config.type = static_cast<uint32_t>(type);
  // Types that take no host, such as 4, leave the server list empty, yet the port and the switches
  // below are still filled in.
  if (!host.empty() && type >= 0 && type < 20) {
    if (netTypeTakesHostText(type)) {
      config.servers.push_back(host);
    } else if (netTypeTakesHostArray(type)) {
      const commons::JsonValue list(host);
      if (list.isArray()) {
        for (commons::JsonValue item = list.children(); item.isValid(); item = item.next()) {
          // Host names inside the array are dropped here, as are items that are no text; the
          // remaining addresses keep their order. A text with no usable address leaves the server
          // list empty.
          if (item.isString() && ::ip::isIpAddress(item.asString(""))) {
            config.servers.emplace_back(item.asString(""));
          }
        }
      }
    }
  }
  config.port = port;
  config.autoFallback =
      static_cast<uint32_t>(commons::readParamInt("rtc.access_which_proxy_env", store));
  netFillSelectors(config.selectors, store, predefined);
  // Types 4 and 16 get 0 whatever the parameter says; for the others the stored switch decides.
  config.proxyRequired =
      (type == 4 || type == 16) ? 0 : (commons::readParamBool("rtc.force_proxy_if_enabled", store) ? 1 : 0);
  // Only these two types carry a separate HTTP proxy with its login. It comes from the store, not
  // from the host and port arguments, which are already in the record.
  if (type == 17 || type == 19) {
    const commons::HostPort normal = commons::readParamStringNumberPair("rtc.normal_proxy", store);
    config.httpProxy.host = normal.host;
    // An unusable port becomes 0 instead of being cut: 70000 gives 0, not 4464.
    config.httpProxy.port = callPortOf(static_cast<int64_t>(normal.port)).value_or(0);
    const commons::TextPair auth = commons::readParamStringPair("rtc.normal_proxy_auth", store);
    config.httpProxy.userName = auth.first;
    config.httpProxy.password = auth.second;
  }
  return config;
}

transport::AutoFallbackConfig buildAutoFallbackConfig(int32_t option, const std::string& text,
                                                      int64_t store,
                                                      const ProxyPredefinedHosts& predefined) {
  transport::AutoFallbackConfig config;
  config.mode = option;
  // The text is passed on as it is; it is not parsed or checked here.
  config.options = text;
  netFillSelectors(config.selectors, store, predefined);
  return config;
}

std::pair<int32_t, std::string> readFallbackOption(int64_t store) {
  commons::JsonValue value;
  if (!commons::readParamJson("rtc.fallback_option", store, value) || !value.isArray() ||
      value.arraySize() != 2) {
    return {0, std::string()};
  }
  const commons::JsonValue option = value.arrayItem(0);
  const commons::JsonValue text = value.arrayItem(1);
  // The pair is taken whole or not at all: a valid option next to a text of the wrong type still
  // gives (0, "").
  if (!option.isNumber() || !text.isString()) return {0, std::string()};
  return {option.asInt(0), text.asString("")};
}

ap::ApServerConfig makeLocalApConfig(const std::vector<std::string>& addresses, bool forceLocal,
                                     const std::string& localDomain) {
  ap::ApServerConfig config;
  config.lastFlag = addresses.empty() ? 0 : 1;
  config.localOnly = forceLocal ? 1 : 0;
  for (const std::string& address : addresses) {
    // insert() reports whether the address was new, so the set filters the list: a, b, a gives the
    // list a, b. The set alone would lose the order.
    if (config.domains.insert(address).second) config.entryList.push_back(address);
  }
  config.verifyDomain = localDomain;
  return config;
}

bool sameLocalApConfig(const ap::ApServerConfig& a, const ap::ApServerConfig& b) {
  // lastFlag is not compared, and neither is the order of the addresses: a, b equals b, a.
  if (a.localOnly != b.localOnly || a.domains != b.domains || a.verifyDomain != b.verifyDomain) {
    return false;
  }
  // Addresses given as addresses (not resolved from a domain) live only in
  // the list: without it, a configuration of addresses alone would equal
  // the empty one.
  const std::unordered_set<std::string> left(a.entryList.begin(), a.entryList.end());
  const std::unordered_set<std::string> right(b.entryList.begin(), b.entryList.end());
  return left == right;
}

bool isLocalApActive(const ap::ApServerConfig& config) {
  // A local domain alone does not make the configuration active.
  return !config.entryList.empty() || config.localOnly != 0;
}

ApListConfig readApListConfig(int64_t store) {
  ApListConfig out;
  commons::JsonValue list;
  if (commons::readParamJson("rtc.ap_list", store, list) && list.isArray()) {
    for (commons::JsonValue item = list.children(); item.isValid(); item = item.next()) {
      // Texts are taken without an address check and duplicates stay. The port is read separately,
      // so a bad port does not discard the list.
      if (item.isString()) out.addresses.emplace_back(item.asString(""));
    }
  }
  commons::JsonValue port;
  if (commons::readParamJson("rtc.ap_port", store, port)) out.port = callPortOf(port).value_or(0);
  return out;
}

}  // namespace zorva::rtc
