// The host side of the service environment's network monitor: the
// collection step that fills a network description from the machine's
// interfaces and routes, the factory that builds a monitor driven by it, and
// the hook for operating-system network notifications (none on this
// platform).
//
// The collection functions are safe from any thread; the monitor belongs to
// the main queue.
#ifndef ZP_AP_NETWORK_INFO_MONITOR_H
#define ZP_AP_NETWORK_INFO_MONITOR_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/network_monitor.h"

namespace zorva::ap {

// One collection step over the given sources: `collect` fills the record
// (false: the step failed); when it leaves the IPv4 address empty, the first
// of `localAddresses` is taken when it is an IPv4 address. Returns what
// `collect` returned.
bool collectNetworkInfoWith(base::NetworkInfo& info,
                            const std::function<bool(base::NetworkInfo&)>& collect,
                            const std::function<std::vector<std::string>()>& localAddresses);
// The step over the machine's interfaces, default routes and local
// addresses.
bool collectHostNetworkInfo(base::NetworkInfo& info);

// A monitor whose updates use `collector` (empty: collectHostNetworkInfo).
// Call on the main queue, with the main loop running.
std::shared_ptr<base::NetworkMonitor> createNetworkMonitor(
    base::NetworkMonitor::Collector collector = {});

// The operating system's network-change observer: none on this platform, so
// the getter gives an empty handle and the starter does nothing and returns
// 0.
std::shared_ptr<base::IObserverRegistry> getPlatformNetworkObserver();
int startPlatformNetworkObserver();

}  // namespace zorva::ap

#endif  // ZP_AP_NETWORK_INFO_MONITOR_H
