// The service environment's network monitor: the current description of the
// device's network and the signals through which its subscribers learn about
// changes.
//
// Threading: the monitor belongs to the main queue; its signals are emitted
// there and its serial task completes there. Only `networkType` may be read
// from other threads.
#ifndef ZP_BASE_NETWORK_MONITOR_H
#define ZP_BASE_NETWORK_MONITOR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/xpal_wrappers.h"

namespace zorva::base {

// The description of the device's network. A new record has every text and
// list empty, network type -1, subtype 0, level -1, rssi 0 and asu 0.
struct NetworkInfo {
  std::string ipv4Address;
  std::string ipv4Gateway;
  std::string ipv6Address;
  std::vector<std::string> ipv6Addresses;
  std::vector<std::string> otherAddresses;  // the second address list
  std::string ipv6Gateway;
  int32_t networkType = -1;
  int32_t subtype = 0;
  int32_t level = -1;
  int32_t rssi = 0;
  int32_t asu = 0;
  std::string ssid;
  std::string bssid;
};

// The form of `info` that may be written to a log: IPv4 texts keep their
// first and last dotted parts, IPv6 texts their first and last colon parts
// (addresses in the lists too), and the SSID and BSSID are cut down to their
// first and last characters. Numbers are kept.
NetworkInfo maskNetworkInfoForLog(const NetworkInfo& info);

// Whatever an observer registration was made with; told the registration's
// token when the registration ends.
class IObserverRegistry {
 public:
  virtual ~IObserverRegistry() = default;
  virtual void unregisterObserver(uint64_t token) = 0;
};

// Holds one registration; ending the holder (or replacing its registration)
// unregisters it with its token. An empty holder, or one whose registry is
// already gone, does nothing.
class ObserverRegistration {
 public:
  ObserverRegistration() = default;
  ~ObserverRegistration() { reset(); }
  ObserverRegistration(const ObserverRegistration&) = delete;
  ObserverRegistration& operator=(const ObserverRegistration&) = delete;

  // Unregisters the registration held so far, then holds the new one.
  void assign(std::weak_ptr<IObserverRegistry> registry, uint64_t token);
  // Unregisters and empties the holder.
  void reset();
  bool empty() const { return registry_.expired(); }

 private:
  std::weak_ptr<IObserverRegistry> registry_;
  uint64_t token_ = 0;
};

// Lives as a shared object (see create); hands out shared references to
// itself. Construction needs the main loop to be running (its serial task is
// bound to the main queue).
//
// Members are built in declaration order and torn down in reverse: the serial
// task first (operations still queued on it are only released, never run),
// then the interface names, the description, the registration (which
// unregisters) and last the signals (which disconnect every receiver).
class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
 public:
  static std::shared_ptr<NetworkMonitor> create();
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // (IPv6 preference changed, old network type, new network type); a
  // receiver treats unequal types as a change of network.
  Signal<bool, int, int> networkTypeChanged;
  // (local addresses, prefers IPv6).
  Signal<std::vector<std::string>, bool> localAddressesChanged;
  // (kind, interface names, VPN status).
  Signal<int, std::set<std::string>, int> interfacesChanged;
  Signal<> networkChanged;
  // A notice carrying one text.
  Signal<std::string> textNotified;

  // Holds the registration of a platform network observer for the monitor's
  // lifetime (replacing, and so unregistering, the one held before).
  void setObserverRegistration(std::weak_ptr<IObserverRegistry> registry, uint64_t token);
  bool hasObserverRegistration() const { return !registration_.empty(); }

  // The current description. Main queue only.
  const NetworkInfo& networkInfo() const { return info_; }
  // The current network type; -1 until a description is applied. Any thread.
  int32_t networkType() const { return networkType_.load(std::memory_order_relaxed); }
  // The names of the interfaces seen so far. Main queue only.
  const std::set<std::string>& interfaceNames() const { return interfaceNames_; }

  // The serial task on which background work of the monitor runs.
  XpalTask& serialTask() { return *task_; }

 private:
  NetworkMonitor();

  ObserverRegistration registration_;
  NetworkInfo info_;
  std::atomic<int32_t> networkType_{-1};
  std::set<std::string> interfaceNames_;
  // Made last, so torn down first.
  XpalRefPtr<XpalTask> task_;
};

}  // namespace zorva::base

#endif  // ZP_BASE_NETWORK_MONITOR_H
