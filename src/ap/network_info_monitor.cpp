#include "ap/network_info_monitor.h"

#include <utility>

#include "base/address.h"
#include "commons/network_info.h"

namespace zorva::ap {

bool collectNetworkInfoWith(base::NetworkInfo& info,
                            const std::function<bool(base::NetworkInfo&)>& collect,
                            const std::function<std::vector<std::string>()>& localAddresses) {
  const bool ok = collect ? collect(info) : false;
  if (info.ipv4Address.empty() && localAddresses) {
    const std::vector<std::string> addresses = localAddresses();
    if (!addresses.empty() && ip::isIpv4Address(addresses.front())) {
      info.ipv4Address = addresses.front();
    }
  }
  return ok;
}

bool collectHostNetworkInfo(base::NetworkInfo& info) {
  return collectNetworkInfoWith(
      info, [](base::NetworkInfo& out) { return commons::getNetworkInfo(out); },
      [] { return commons::getLocalIpAddresses({}); });
}

std::shared_ptr<base::NetworkMonitor> createNetworkMonitor(
    base::NetworkMonitor::Collector collector) {
  std::shared_ptr<base::NetworkMonitor> monitor = base::NetworkMonitor::create();
  monitor->setCollector(collector ? std::move(collector) : collectHostNetworkInfo);
  return monitor;
}

std::shared_ptr<base::IObserverRegistry> getPlatformNetworkObserver() { return nullptr; }

int startPlatformNetworkObserver() { return 0; }

}  // namespace zorva::ap
