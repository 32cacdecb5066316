// The concrete proxy components the transport facility's proxy manager uses:
// the access-point proxy selector (over an access-point request client of
// this layer) and the cloud TCP and UDP proxy clients.
//
// Main queue only.
#ifndef ZP_AP_AP_PROXY_COMPONENTS_H
#define ZP_AP_AP_PROXY_COMPONENTS_H

#include <memory>

#include "transport/proxy_manager/proxy_interfaces.h"

namespace transport::proxy {
class IProxyRequestLink;
}

namespace zorva::ap {

class IAccessPointClient;

// The selector's request link over `client` (owned; null gives null).
// Registers the client with the shim; destroying the link unregisters and
// releases it.
std::unique_ptr<transport::proxy::IProxyRequestLink> makeProxyRequestLink(
    std::shared_ptr<transport::PlatformShim> shim, IAccessPointClient* client);

class ProxyComponentFactory final : public transport::IProxyComponentFactory {
 public:
  std::unique_ptr<transport::IProxyServerSelector> CreateSelector(
      transport::TransportFacility* facility, uint32_t configType, IAccessPointClient* client,
      uint32_t autoFallback) override;
  std::shared_ptr<transport::ITcpProxyClientLink> CreateTcpClient(
      transport::TransportFacility* facility, transport::IProxyClientObserver* observer) override;
  std::unique_ptr<transport::IUdpProxyClientLink> CreateUdpClient(
      transport::TransportFacility* facility, transport::IProxyClientObserver* observer,
      std::shared_ptr<transport::UdpProxyEndpoint> endpoint) override;
};

}  // namespace zorva::ap

#endif  // ZP_AP_AP_PROXY_COMPONENTS_H
