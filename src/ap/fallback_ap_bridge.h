// The access-point layer's side of the transport's proxy and fallback
// exchanges: releases access-point clients the transport layer cannot end
// itself, and runs the fallback connector's server request (packing the
// request, unpacking the answer, the domain checker).
//
// Main queue only.
#ifndef ZP_AP_FALLBACK_AP_BRIDGE_H
#define ZP_AP_FALLBACK_AP_BRIDGE_H

#include <functional>
#include <memory>

#include "transport/proxy_manager/proxy_interfaces.h"

namespace zorva::ap {

class DomainChecker;

class AccessPointBridge final : public transport::IAccessPointBridge {
 public:
  // Asked for the domain checker each time a link opens; may return null.
  explicit AccessPointBridge(std::function<DomainChecker*()> checker);

  // transport::IAccessPointBridge
  void ReleaseClient(IAccessPointClient* client) override;
  std::unique_ptr<transport::IFallbackApLink> OpenFallbackLink(
      IAccessPointClient* client,
      std::function<void(const transport::FallbackApAnswer& answer)> onAnswer) override;

 private:
  std::function<DomainChecker*()> checker_;
};

}  // namespace zorva::ap

#endif  // ZP_AP_FALLBACK_AP_BRIDGE_H
