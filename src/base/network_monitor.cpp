#include "base/network_monitor.h"

#include <algorithm>
#include <utility>

#include "base/address.h"
#include "base/log/log.h"

namespace zorva::base {
namespace {

// First part, ".******.", last part; texts of fewer than three dotted parts
// are kept as they are.
std::string maskDotted(const std::string& text) {
  const std::vector<std::string> parts = ip::SplitString(text, '.');
  if (parts.size() < 3) return text;
  return parts.front() + ".******." + parts.back();
}

constexpr char kTag[] = "[network]";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The private-address rule of the IPv4 usability test: "192.168." or
// "10.0.0.", or "172.16." followed by a number below 16.
bool isPrivateIpv4(const std::string& text) {
  if (startsWith(text, "192.168.") || startsWith(text, "10.0.0.")) return true;
  if (!startsWith(text, "172.16.")) return false;
  const std::vector<std::string> parts = ip::SplitString(text, '.');
  if (parts.size() < 3 || parts[2].empty() || parts[2].size() > 3) return false;
  if (!std::all_of(parts[2].begin(), parts[2].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(parts[2]) < 16;
}

}  // namespace

const char* networkTypeName(int type) {
  switch (type) {
    case kNetworkDisconnected:
      return "DISCONNECTED";
    case kNetworkLan:
      return "LAN";
    case kNetworkWifi:
      return "WIFI";
    case kNetwork2G:
      return "2G";
    case kNetwork3G:
      return "3G";
    case kNetwork4G:
      return "4G";
    case kNetwork5G:
      return "5G";
    default:
      return "NETWORK_UNKOWN";
  }
}

bool isVpnInterfaceName(const std::string& name) {
  for (const char* marker : {"tun", "ppp", "ipsec", "tap"}) {
    if (name.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool NetworkInfo::hasUsableIpv4() const {
  if (!ip::isIpv4Address(ipv4Address)) return false;
  if (startsWith(ipv4Address, "127.0.0.") || startsWith(ipv4Address, "169.254.")) return false;
  return !isPrivateIpv4(ipv4Address) || ip::isIpv4Address(ipv4Gateway);
}

bool NetworkInfo::prefersIpv6() const {
  if (hasUsableIpv4()) return false;
  if (!ip::isIpv6Address(ipv6Address) || !ip::isIpv6GlobalUnicast(ipv6Address)) return false;
  return ipv4Address.empty() || !ipv6Gateway.empty();
}

std::string NetworkInfo::preferredLocalAddress() const {
  return prefersIpv6() ? ipv6Address : ipv4Address;
}

NetworkInfo maskNetworkInfoForLog(const NetworkInfo& info) {
  NetworkInfo out = info;
  out.ipv4Address = maskDotted(info.ipv4Address);
  out.ipv4Gateway = maskDotted(info.ipv4Gateway);
  out.ipv6Address = ip::maskAddressForLog(info.ipv6Address);
  out.ipv6Gateway = ip::maskAddressForLog(info.ipv6Gateway);
  for (std::string& text : out.ipv6Addresses) text = ip::maskAddressForLog(text);
  for (std::string& text : out.otherAddresses) text = ip::maskAddressForLog(text);
  out.ssid = maskString(info.ssid);
  out.bssid = maskString(info.bssid);
  return out;
}

// ---- ObserverRegistration ----

void ObserverRegistration::assign(std::weak_ptr<IObserverRegistry> registry, uint64_t token) {
  reset();
  registry_ = std::move(registry);
  token_ = token;
}

void ObserverRegistration::reset() {
  // Emptied before the call, so that a registry that ends the holder from
  // inside unregisterObserver finds nothing left to unregister.
  std::shared_ptr<IObserverRegistry> registry = registry_.lock();
  registry_.reset();
  const uint64_t token = std::exchange(token_, 0);
  if (registry) registry->unregisterObserver(token);
}

// ---- NetworkMonitor ----

std::shared_ptr<NetworkMonitor> NetworkMonitor::create() {
  return std::shared_ptr<NetworkMonitor>(new NetworkMonitor());
}

NetworkMonitor::NetworkMonitor() : task_(new XpalTask(2, 0, xpal_mpq_main(), 0, 0)) {}

NetworkMonitor::~NetworkMonitor() = default;

void NetworkMonitor::setNetworkInfo(const NetworkInfo& info) {
  // A slot may drop the other owners of the monitor; it stays until the end.
  const std::shared_ptr<NetworkMonitor> keep = weak_from_this().lock();
  const int32_t oldType = info_.networkType;
  const bool oldPrefersIpv6 = info_.prefersIpv6();
  info_ = info;
  networkType_.store(info_.networkType, std::memory_order_relaxed);
  const bool newPrefersIpv6 = info_.prefersIpv6();
  if (newPrefersIpv6 != oldPrefersIpv6 || info_.networkType != oldType) {
    const NetworkInfo masked = maskNetworkInfoForLog(info_);
    log(kLogInfo,
        "%s: '%s' -> '%s' ipv4/v6 '%s'/'%s' gw '%s'/'%s' subtype %d level %d ssid '%s' bssid "
        "'%s' rssi %d asu %d",
        kTag, networkTypeName(oldType), networkTypeName(info_.networkType),
        masked.ipv4Address.c_str(), masked.ipv6Address.c_str(), masked.ipv4Gateway.c_str(),
        masked.ipv6Gateway.c_str(), info_.subtype, info_.level, masked.ssid.c_str(),
        masked.bssid.c_str(), info_.rssi, info_.asu);
    // Copies, so that a slot that applies another record does not change
    // what later slots of this change see.
    const int32_t newType = info_.networkType;
    const std::vector<std::string> addresses = info_.otherAddresses;
    networkChanged.emit();
    networkTypeChanged.emit(newPrefersIpv6 != oldPrefersIpv6, oldType, newType);
    localAddressesChanged.emit(addresses, newPrefersIpv6);
  }
  checkVpnStatus();
}

void NetworkMonitor::checkVpnStatus() {
  if (info_.interfaceNames.empty() && interfaceNames_.empty()) {
    vpnStatus_ = kVpnAbsent;
    return;
  }
  const std::set<std::string> current(info_.interfaceNames.begin(), info_.interfaceNames.end());
  int status = vpnStatus_;
  std::set<std::string> removed;
  std::set<std::string> added;
  for (const std::string& name : interfaceNames_) {
    if (current.count(name) != 0) continue;
    removed.insert(name);
    if (isVpnInterfaceName(name)) status = kVpnAbsent;
  }
  // Looked at after the removed ones, so that an added VPN interface wins.
  for (const std::string& name : current) {
    if (interfaceNames_.count(name) != 0) continue;
    added.insert(name);
    if (isVpnInterfaceName(name)) {
      status = vpnStatus_ != kVpnNotEvaluated ? kVpnAppeared : kVpnPresentAtStart;
    }
  }
  interfaceNames_ = current;
  if (status != kVpnNotEvaluated && status == vpnStatus_) return;

  const int oldStatus = vpnStatus_;
  vpnStatus_ = status == kVpnNotEvaluated ? kVpnAbsent : status;
  const int newStatus = vpnStatus_;
  log(kLogInfo, "%s:vpn status change: %d -> %d ", kTag, oldStatus, newStatus);
  if (oldStatus == kVpnNotEvaluated || (!added.empty() && !removed.empty())) {
    interfacesChanged.emit(3, current, newStatus);
  } else if (!added.empty()) {
    interfacesChanged.emit(1, added, newStatus);
  } else if (!removed.empty()) {
    interfacesChanged.emit(2, removed, newStatus);
  }
}

bool NetworkMonitor::updateNetworkInfo(bool inBackground) {
  if (!inBackground) {
    if (!collector_) return false;
    NetworkInfo fresh;
    if (!collector_(fresh)) return false;
    setNetworkInfo(fresh);
    return true;
  }
  // The task runs on the main queue; a monitor gone by then is not revived.
  std::weak_ptr<NetworkMonitor> weak = weak_from_this();
  Collector collector = collector_;
  return task_ && task_->postTask("updateNetworkInfo", [weak, collector] {
    if (!collector) return;
    NetworkInfo fresh;
    if (!collector(fresh)) return;
    if (const std::shared_ptr<NetworkMonitor> self = weak.lock()) self->setNetworkInfo(fresh);
  }) == 0;
}

void NetworkMonitor::setObserverRegistration(std::weak_ptr<IObserverRegistry> registry,
                                             uint64_t token) {
  registration_.assign(std::move(registry), token);
}

}  // namespace zorva::base
