#include "ap/ap_transport_creator.h"

#include <utility>

namespace zorva::ap {

ApTransportCreatorImpl::ApTransportCreatorImpl(ApTimerFactory timers,
                                               IApTransportFacility* facility,
                                               std::string fallbackVerifyDomain)
    : timers_(timers ? std::move(timers) : makeQueueTimerFactory()),
      facility_(facility),
      fallbackVerifyDomain_(std::move(fallbackVerifyDomain)) {}

std::unique_ptr<ApTimer> ApTransportCreatorImpl::CreateTimer(ApTimerCallback callback,
                                                             uint32_t periodMs) {
  return timers_(std::move(callback), periodMs);
}

transport::TransportPtr ApTransportCreatorImpl::CreateUdp(
    transport::INetworkTransportObserver* observer, const ApTransportOptions& options) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateUdpTransport(observer, options.bypassProxy);
}

transport::TransportPtr ApTransportCreatorImpl::CreateTcp(
    transport::INetworkTransportObserver* observer, const ApTransportOptions& options) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateTcpTransport(observer, options.bypassProxy, transport::TlsOptions(0));
}

transport::TransportPtr ApTransportCreatorImpl::CreateNyt(
    transport::INetworkTransportObserver* observer, const ApTransportOptions& options) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateNytTransport(observer, options.bypassProxy, tlsOptionsFor(options));
}

transport::TransportPtr ApTransportCreatorImpl::CreateTcpTls(
    transport::INetworkTransportObserver* observer, const ApTransportOptions& options) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateTcpTransport(observer, options.bypassProxy, tlsOptionsFor(options));
}

bool ApTransportCreatorImpl::IsProxyActive() {
  return facility_ != nullptr && facility_->IsProxyActive();
}

transport::TlsOptions ApTransportCreatorImpl::tlsOptionsFor(
    const ApTransportOptions& options) const {
  transport::TlsOptions tls(1);
  // The option byte never switches certificate checks off: an access point's
  // answer carries the token and chooses the servers. Only the local
  // "rtc.ignore_certificate" switch does, in the facility.
  tls.acceptAnyCertificate = 0;
  tls.serverName = options.sniDomain;
  tls.verifyDomain = options.verifyDomain.empty() ? fallbackVerifyDomain_ : options.verifyDomain;
  return tls;
}

}  // namespace zorva::ap
