// The local addresses, the route traffic takes and the default gateways, read
// from getifaddrs and the kernel's netlink route socket. The netlink answers
// are parsed by functions that take bytes, so that tests can feed fixed ones.
//
// Every function is safe from any thread unless stated otherwise; none keeps
// a socket open beyond the call.
#ifndef ZP_COMMONS_NETWORK_INFO_H
#define ZP_COMMONS_NETWORK_INFO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/network_monitor.h"

namespace ip {
union sockaddr_t;
}

namespace zorva::commons {

// The description of the device's network, defined beside the network
// monitor that keeps it. The functions here fill the addresses, gateways,
// network type, rssi and asu.
using NetworkInfo = base::NetworkInfo;

// One address of one interface, as getifaddrs lists it.
struct InterfaceAddress {
  std::string interfaceName;
  std::string address;  // inet_ntop text
};

// The addresses of `all`, in order, whose interface name does not begin with
// "lo", that are IP addresses and not loopback; with a non-empty `prefix`
// only interfaces whose name begins with it.
std::vector<std::string> filterLocalAddresses(const std::vector<InterfaceAddress>& all,
                                              std::string_view prefix);
// filterLocalAddresses over the machine's interfaces; empty when they cannot
// be listed.
std::vector<std::string> getLocalIpAddresses(std::string_view prefix);

// True when an interface name marks a tunnel: it contains "tun", "ppp",
// "ipsec" or "tap".
bool isTunnelInterfaceName(std::string_view name);

// The output interface index of a netlink route reply; false when the reply is
// malformed or names no output interface.
bool parseRouteReplyInterface(std::span<const uint8_t> reply, int& interfaceIndex);

// Asks the kernel for the route to `destination`. False when it leaves through
// a plain interface; true through a tunnel and on every failure. When the
// interface has addresses of the destination's family, the last one is written
// to `local` (when given) with port 0.
bool queryRouteToAddress(const ip::sockaddr_t& destination, ip::sockaddr_t* local);

// Picks the default route out of a netlink route dump, message by message.
class DefaultRouteChooser {
 public:
  // Takes one datagram of the dump. True once the dump is over (a done or an
  // error message arrived).
  bool feed(std::span<const uint8_t> datagram);
  // 1 with the chosen gateway as text of `family`; 0 when no default route
  // qualified; -1 when the gateway cannot be converted.
  int result(int family, std::string& gateway) const;

 private:
  bool taken_ = false;
  uint32_t lowestPriority_ = UINT32_MAX;
  uint8_t gateway_[16] = {};
  size_t gatewayLength_ = 0;
};

// 1 with the default gateway of `family` (AF_INET or AF_INET6), 0 when there
// is no default route, -1 on failure. Meant for the main queue.
int getDefaultGateway(int family, std::string& gateway);

// Fills `info` from the interface list (`interfaces` null when it could not be
// read) and the gateway query. False when the list or a gateway query fails.
using GatewayQuery = std::function<int(int family, std::string& gateway)>;
bool fillNetworkInfo(NetworkInfo& info, const std::vector<InterfaceAddress>* interfaces,
                     const GatewayQuery& queryGateway);
// fillNetworkInfo with the machine's interfaces and getDefaultGateway.
bool getNetworkInfo(NetworkInfo& info);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_NETWORK_INFO_H
