#include "base/network_monitor.h"

#include <utility>

#include "base/address.h"

namespace zorva::base {
namespace {

// First part, ".******.", last part; texts of fewer than three dotted parts
// are kept as they are.
std::string maskDotted(const std::string& text) {
  const std::vector<std::string> parts = ip::SplitString(text, '.');
  if (parts.size() < 3) return text;
  return parts.front() + ".******." + parts.back();
}

}  // namespace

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

void NetworkMonitor::setObserverRegistration(std::weak_ptr<IObserverRegistry> registry,
                                             uint64_t token) {
  registration_.assign(std::move(registry), token);
}

}  // namespace zorva::base
