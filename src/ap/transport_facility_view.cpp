/*
 * Forwards the access-point stack's transport creation to a borrowed facility, and builds that
 * facility together with its view. The factory installs the proxy components and the access-point
 * bridge before it hands the pair out, so a user of the result finds both in place. With a null
 * facility the creators return null and the proxy query answers false.
 */
#include "ap/transport_facility_view.h"

#include <utility>

#include "ap/ap_proxy_components.h"
#include "ap/fallback_ap_bridge.h"
#include "ap/service_environment.h"
#include "transport/platform_shim.h"
#include "transport/transport_facility.h"

namespace zorva::ap {

TransportFacilityApView::TransportFacilityApView(transport::TransportFacility* facility)
    : facility_(facility) {}

transport::TransportPtr TransportFacilityApView::CreateUdpTransport(
    transport::INetworkTransportObserver* observer, bool direct) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateUdpTransport(observer, direct, nullptr, 0);
}

transport::TransportPtr TransportFacilityApView::CreateTcpTransport(
    transport::INetworkTransportObserver* observer, bool direct, transport::TlsOptions&& tls) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateTcpTransport(observer, direct, std::move(tls));
}

transport::TransportPtr TransportFacilityApView::CreateNytTransport(
    transport::INetworkTransportObserver* observer, bool direct, transport::TlsOptions&& tls) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateNytTransport(observer, direct, 0, std::move(tls), nullptr);
}

bool TransportFacilityApView::IsProxyActive() {
  return facility_ != nullptr && facility_->IsProxyActive();
}

ServiceTransportFacility makeServiceTransportFacility(
    const std::shared_ptr<transport::PlatformShim>& shim) {
  ServiceTransportFacility out;
  // Both members stay empty here, so a caller has to test them before use.
  if (!shim) return out;
  out.facility = std::make_shared<transport::TransportFacility>(shim);
  out.facility->SetProxyComponentFactory(std::make_shared<ProxyComponentFactory>());
  // Held weakly, so the bridge's callback does not itself keep the shim alive; once the shim is
  // gone the callback gives null.
  std::weak_ptr<transport::PlatformShim> weakShim = shim;
  out.facility->SetAccessPointBridge(std::make_shared<AccessPointBridge>([weakShim] {
    auto strong = weakShim.lock();
    return strong ? strong->GetDomainChecker() : nullptr;
  }));
  // The view shares ownership so that it never outlives the facility.
  auto facility = out.facility;
  auto* view = new TransportFacilityApView(facility.get());
  // The deleter's copy of the facility pointer is what shares the ownership. It is let go only
  // after the view is deleted, so dropping the facility member alone leaves the view's raw pointer
  // valid.
  out.apView = std::shared_ptr<IApTransportFacility>(
      view, [facility](IApTransportFacility* v) { delete v; });
  return out;
}

}  // namespace zorva::ap
