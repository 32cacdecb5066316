// Makes the transport of a report link, by link type, through the transport
// facility; carries the shared-socket flag, the crypto flag and the host name
// that the certificates of TLS report servers must match.
//
// Main queue only.
#ifndef ZP_REPORT_REPORT_TRANSPORT_HELPER_H
#define ZP_REPORT_REPORT_TRANSPORT_HELPER_H

#include <cstdint>
#include <string>

#include "transport/network_transport.h"

namespace transport {
class TransportFacility;
}

namespace zorva::report {

// Report link types (GenericReportConfig::linkType).
inline constexpr uint32_t kReportLinkUdp = 0;
inline constexpr uint32_t kReportLinkNyt = 1;
inline constexpr uint32_t kReportLinkTcp = 2;
inline constexpr uint32_t kReportLinkTcpTls = 3;
inline constexpr uint32_t kReportLinkPlainNyt = 4;

// The host name report servers' certificates are checked against unless the
// report service sets its own.
inline constexpr char kReportDefaultVerifyDomain[] = "report.zorva.invalid";

// "udp", "nyt", "tcp", "tcp_tls", "plain_nyt", else "unknown".
const char* reportLinkTypeName(uint32_t linkType);
// The transport kind a transport reports (GetLinkType) as logged: "udp",
// "tcp", "udp-proxy", "udp-tcpproxy", "tcp-tcpproxy", "nyt", "tcp-httpproxy",
// "tcp-socks5", "udp-socks5", else "".
const char* reportProxyTypeName(int transportKind);

class ReportTransportHelper {
 public:
  // `facility` must outlive the helper and every transport it makes; null
  // makes no transports.
  explicit ReportTransportHelper(::transport::TransportFacility* facility);
  virtual ~ReportTransportHelper() = default;

  // Each returns a new transport reporting to `observer`, or null when the
  // facility gives none. TLS transports (nyt with the crypto flag, tcp_tls)
  // verify the server's chain and that its certificate names verifyDomain().
  virtual ::transport::TransportPtr createNytTransport(::transport::INetworkTransportObserver* observer);
  virtual ::transport::TransportPtr createPlainNytTransport(
      ::transport::INetworkTransportObserver* observer);
  virtual ::transport::TransportPtr createTcpTransport(::transport::INetworkTransportObserver* observer);
  virtual ::transport::TransportPtr createTcpTlsTransport(
      ::transport::INetworkTransportObserver* observer);
  virtual ::transport::TransportPtr createUdpTransport(::transport::INetworkTransportObserver* observer);
  // By link type; an unknown type makes a nyt transport.
  ::transport::TransportPtr create(uint32_t linkType, ::transport::INetworkTransportObserver* observer);

  virtual void setSharedSocket(bool shared) { sharedSocket_ = shared; }
  virtual void setCrypto(bool crypto) { crypto_ = crypto; }
  // An empty domain is ignored: TLS peers are always checked against a name.
  virtual void setVerifyDomain(const std::string& domain);

  bool sharedSocket() const { return sharedSocket_; }
  bool crypto() const { return crypto_; }
  const std::string& verifyDomain() const { return verifyDomain_; }
  // The options a tcp_tls transport gets.
  ::transport::TlsOptions tcpTlsOptions() const;

 private:
  ::transport::TransportFacility* facility_;
  bool sharedSocket_ = false;
  bool crypto_ = true;
  std::string verifyDomain_ = kReportDefaultVerifyDomain;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_TRANSPORT_HELPER_H
