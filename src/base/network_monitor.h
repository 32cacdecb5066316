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
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/xpal_wrappers.h"

namespace zorva::base {

// Network types as networkTypeName prints them; any other value (-1
// included) is unknown.
enum NetworkType : int32_t {
  kNetworkUnknown = -1,
  kNetworkDisconnected = 0,
  kNetworkLan = 1,
  kNetworkWifi = 2,
  kNetwork2G = 3,
  kNetwork3G = 4,
  kNetwork4G = 5,
  kNetwork5G = 6,
};

// "DISCONNECTED", "LAN", "WIFI", "2G", "3G", "4G", "5G"; "NETWORK_UNKOWN" for
// any other value. Never null.
const char* networkTypeName(int type);

// VPN status of the monitor (NetworkMonitor::vpnStatus).
enum VpnStatus : int {
  kVpnNotEvaluated = 0,
  kVpnAppeared = 1,        // a VPN interface appeared after the first evaluation
  kVpnAbsent = 2,          // no VPN interface
  kVpnPresentAtStart = 3,  // a VPN interface was there at the first evaluation
};

// True when an interface name contains "tun", "ppp", "ipsec" or "tap".
bool isVpnInterfaceName(const std::string& name);

// The description of the device's network. A new record has every text and
// list empty, network type -1, subtype 0, level -1 and every other integer 0.
struct NetworkInfo {
  std::string ipv4Address;
  std::string ipv4Gateway;
  std::string ipv6Address;
  // Carried for outside suppliers of a record; the monitor only copies it.
  std::vector<std::string> reservedAddresses;
  // The host's IPv6 addresses.
  std::vector<std::string> ipv6Addresses;
  // The local addresses handed to NetworkMonitor::localAddressesChanged.
  std::vector<std::string> otherAddresses;
  // The names of the network interfaces (read by the VPN check).
  std::vector<std::string> interfaceNames;
  std::string ipv6Gateway;
  int32_t networkType = kNetworkUnknown;
  int32_t subtype = 0;
  int32_t level = -1;
  int32_t rssi = 0;
  int32_t asu = 0;
  // Copied, never read.
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t reserved3 = 0;
  std::string ssid;
  std::string bssid;
  // Copied, never read.
  std::string reservedText;

  // ipv4Address is an IPv4 address outside 127.0.0.x and 169.254.x.x and,
  // when it is private ("192.168.", "10.0.0.", or "172.16." with a third
  // number below 16), ipv4Gateway is an IPv4 address too.
  bool hasUsableIpv4() const;
  // No usable IPv4, ipv6Address is global unicast (2000::/3) and, when
  // ipv4Address is not empty, ipv6Gateway is not empty.
  bool prefersIpv6() const;
  // ipv6Address when prefersIpv6, else ipv4Address (possibly empty).
  std::string preferredLocalAddress() const;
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
  // Fills a fresh record from the host; false when that failed. Runs on the
  // main queue (directly, or as work of the serial task).
  using Collector = std::function<bool(NetworkInfo& info)>;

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

  // prefersIpv6 of the current description. Main queue only.
  bool prefersIpv6() const { return info_.prefersIpv6(); }
  // A VpnStatus value. Main queue only.
  int vpnStatus() const { return vpnStatus_; }

  // Takes every field of `info`. When the network type or the IPv6
  // preference changed: logs the change and emits networkChanged,
  // networkTypeChanged and localAddressesChanged, in that order. Then runs
  // checkVpnStatus. Main queue only; slots may release the monitor's other
  // owners but not the caller's reference.
  void setNetworkInfo(const NetworkInfo& info);
  // Compares the description's interface names with the known ones, keeps
  // them and, when the VPN status changes (or was never evaluated), logs it
  // and emits interfacesChanged: kind 3 with every name at the first
  // evaluation or when names came and went, kind 1 with the added names,
  // kind 2 with the removed ones. Main queue only.
  void checkVpnStatus();

  // Installs the collector of updateNetworkInfo; empty: updates fail.
  void setCollector(Collector collector) { collector_ = std::move(collector); }
  // Collects a fresh record and applies it when the collection succeeded.
  // Immediate form: on the caller's thread (the main queue), returning the
  // collection's result. Background form: posted as "updateNetworkInfo" to
  // the serial task (whose completion runs on the main queue); returns
  // whether it was posted.
  bool updateNetworkInfo(bool inBackground);

 private:
  NetworkMonitor();

  ObserverRegistration registration_;
  NetworkInfo info_;
  std::atomic<int32_t> networkType_{-1};
  std::set<std::string> interfaceNames_;
  int vpnStatus_ = kVpnNotEvaluated;
  Collector collector_;
  // Made last, so torn down first.
  XpalRefPtr<XpalTask> task_;
};

}  // namespace zorva::base

#endif  // ZP_BASE_NETWORK_MONITOR_H
