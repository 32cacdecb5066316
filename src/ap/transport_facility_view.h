// The access-point stack's view of the transport facility: the creation
// operations the access-point transport creator uses, with the facility's
// other arguments at the values access points need (no UDP proxy endpoint,
// no socket reuse, no universal-transport configuration).
//
// Main queue only, as the facility.
#ifndef ZP_AP_TRANSPORT_FACILITY_VIEW_H
#define ZP_AP_TRANSPORT_FACILITY_VIEW_H

#include <memory>

#include "ap/ap_transport_creator.h"

namespace transport {
class PlatformShim;
class TransportFacility;
}  // namespace transport

namespace zorva::ap {

struct ServiceTransportFacility;

class TransportFacilityApView : public IApTransportFacility {
 public:
  // `facility` is borrowed and outlives the view.
  explicit TransportFacilityApView(transport::TransportFacility* facility);

  // IApTransportFacility
  transport::TransportPtr CreateUdpTransport(transport::INetworkTransportObserver* observer,
                                             bool direct) override;
  transport::TransportPtr CreateTcpTransport(transport::INetworkTransportObserver* observer,
                                             bool direct, transport::TlsOptions&& tls) override;
  transport::TransportPtr CreateNytTransport(transport::INetworkTransportObserver* observer,
                                             bool direct, transport::TlsOptions&& tls) override;
  bool IsProxyActive() override;

 private:
  transport::TransportFacility* const facility_;
};

// A facility over `shim` and its view; empty without a shim.
ServiceTransportFacility makeServiceTransportFacility(
    const std::shared_ptr<transport::PlatformShim>& shim);

}  // namespace zorva::ap

#endif  // ZP_AP_TRANSPORT_FACILITY_VIEW_H
