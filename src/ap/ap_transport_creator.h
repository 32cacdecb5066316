// Where the access-point stack gets its transports and timers: one creator,
// built by the service environment over the platform shim's timers and the
// transport facility, shared by every access-point manager, request client
// and the long-connection transport manager.
//
// Main queue only: transports and timers deliver there.
#ifndef ZP_AP_AP_TRANSPORT_CREATOR_H
#define ZP_AP_AP_TRANSPORT_CREATOR_H

#include <cstdint>
#include <memory>
#include <string>

#include "ap/ap_timer.h"
#include "transport/network_transport.h"

namespace zorva::ap {

// What a request client asks of every transport it opens.
struct ApTransportOptions {
  // Go around the facility's proxy.
  bool bypassProxy = false;
  int32_t networkId = -1;
  // The access-point client's TLS option byte. It never switches the
  // certificate checks off (see ApTransportCreatorImpl).
  uint8_t tlsOption = 0;
  // Server name of the handshake; empty: none.
  std::string sniDomain;
  // Host name the server's certificate must match; empty: see
  // ApTransportCreatorImpl.
  std::string verifyDomain;
};

// The factory of the access-point stack. Every Create* returns an
// unconnected transport reporting to `observer` (not owned; it must outlive
// the transport or release it first), or null.
class ApTransportCreator {
 public:
  virtual ~ApTransportCreator() = default;

  // A periodic timer on the main queue, armed at once; null when it cannot
  // be made. Destroying it stops it.
  virtual std::unique_ptr<ApTimer> CreateTimer(ApTimerCallback callback, uint32_t periodMs) = 0;
  virtual transport::TransportPtr CreateUdp(transport::INetworkTransportObserver* observer,
                                            const ApTransportOptions& options) = 0;
  virtual transport::TransportPtr CreateTcp(transport::INetworkTransportObserver* observer,
                                            const ApTransportOptions& options) = 0;
  // The universal transport, with TLS.
  virtual transport::TransportPtr CreateNyt(transport::INetworkTransportObserver* observer,
                                            const ApTransportOptions& options) = 0;
  virtual transport::TransportPtr CreateTcpTls(transport::INetworkTransportObserver* observer,
                                               const ApTransportOptions& options) = 0;
  // The facility routes traffic through a proxy.
  virtual bool IsProxyActive() = 0;
};

// What the creator needs of the transport facility. The facility's own
// creation operations take these arguments (and more that the access-point
// stack leaves at their defaults); an adapter over the facility implements
// this.
class IApTransportFacility {
 public:
  virtual ~IApTransportFacility() = default;
  // `direct`: go around the proxy.
  virtual transport::TransportPtr CreateUdpTransport(transport::INetworkTransportObserver* observer,
                                                     bool direct) = 0;
  virtual transport::TransportPtr CreateTcpTransport(transport::INetworkTransportObserver* observer,
                                                     bool direct, transport::TlsOptions&& tls) = 0;
  virtual transport::TransportPtr CreateNytTransport(transport::INetworkTransportObserver* observer,
                                                     bool direct, transport::TlsOptions&& tls) = 0;
  virtual bool IsProxyActive() = 0;
};

// The creator over a timer factory and a facility.
//
// TLS transports (universal and TCP+TLS) get mode 1, the certificate checked
// whatever the options' tlsOption, and serverName = the SNI domain. The host name
// checked is the options' verify domain or, when that is empty, the
// creator's fallback verify domain, so that a server is never accepted on
// its chain alone while the creator knows which name access points carry.
class ApTransportCreatorImpl : public ApTransportCreator {
 public:
  // `facility` (may be null: every Create* then returns null) is borrowed and
  // must outlive the creator.
  ApTransportCreatorImpl(ApTimerFactory timers, IApTransportFacility* facility,
                         std::string fallbackVerifyDomain);

  // ApTransportCreator
  std::unique_ptr<ApTimer> CreateTimer(ApTimerCallback callback, uint32_t periodMs) override;
  transport::TransportPtr CreateUdp(transport::INetworkTransportObserver* observer,
                                    const ApTransportOptions& options) override;
  transport::TransportPtr CreateTcp(transport::INetworkTransportObserver* observer,
                                    const ApTransportOptions& options) override;
  transport::TransportPtr CreateNyt(transport::INetworkTransportObserver* observer,
                                    const ApTransportOptions& options) override;
  transport::TransportPtr CreateTcpTls(transport::INetworkTransportObserver* observer,
                                       const ApTransportOptions& options) override;
  bool IsProxyActive() override;

  // The TLS options a TLS transport of these options gets.
  transport::TlsOptions tlsOptionsFor(const ApTransportOptions& options) const;

 private:
  // Fixed after construction.
  const ApTimerFactory timers_;
  IApTransportFacility* const facility_;
  const std::string fallbackVerifyDomain_;
};

}  // namespace zorva::ap

#endif  // ZP_AP_AP_TRANSPORT_CREATOR_H
