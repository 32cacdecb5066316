#include "report/report_transport_helper.h"

#include <iterator>
#include <utility>

#include "transport/transport_facility.h"

namespace zorva::report {

const char* reportLinkTypeName(uint32_t linkType) {
  switch (linkType) {
    case kReportLinkUdp:
      return "udp";
    case kReportLinkNyt:
      return "nyt";
    case kReportLinkTcp:
      return "tcp";
    case kReportLinkTcpTls:
      return "tcp_tls";
    case kReportLinkPlainNyt:
      return "plain_nyt";
    default:
      return "unknown";
  }
}

const char* reportProxyTypeName(int transportKind) {
  static constexpr const char* kNames[] = {"udp",           "tcp",          "udp-proxy",
                                           "udp-tcpproxy",  "tcp-tcpproxy", "nyt",
                                           "tcp-httpproxy", "tcp-socks5",   "udp-socks5"};
  if (transportKind < 0 || transportKind >= static_cast<int>(std::size(kNames))) return "";
  return kNames[transportKind];
}

ReportTransportHelper::ReportTransportHelper(::transport::TransportFacility* facility)
    : facility_(facility) {}

void ReportTransportHelper::setVerifyDomain(const std::string& domain) {
  if (!domain.empty()) verifyDomain_ = domain;
}

::transport::TransportPtr ReportTransportHelper::createNytTransport(
    ::transport::INetworkTransportObserver* observer) {
  if (facility_ == nullptr) return nullptr;
  ::transport::TlsOptions options(crypto_ ? 1 : 0);
  options.verifyDomain = verifyDomain_;
  // The session demands a proof only for a server name: without one an
  // encrypted link would take any server's word.
  options.serverName = verifyDomain_;
  return facility_->CreateNytTransport(observer, false, sharedSocket_ ? 1 : 0, std::move(options),
                                       nullptr);
}

::transport::TransportPtr ReportTransportHelper::createPlainNytTransport(
    ::transport::INetworkTransportObserver* observer) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateNytTransport(observer, false, sharedSocket_ ? 1 : 0,
                                       ::transport::TlsOptions(), nullptr);
}

::transport::TransportPtr ReportTransportHelper::createTcpTransport(
    ::transport::INetworkTransportObserver* observer) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateTcpTransport(observer, false, ::transport::TlsOptions());
}

::transport::TlsOptions ReportTransportHelper::tcpTlsOptions() const {
  // Chain and host name are both checked: a report server is trusted only
  // with a certificate for the verification domain.
  ::transport::TlsOptions options(1);
  options.acceptAnyCertificate = 0;
  options.skipHostCheck = 0;
  options.serverName = verifyDomain_;
  options.verifyDomain = verifyDomain_;
  return options;
}

::transport::TransportPtr ReportTransportHelper::createTcpTlsTransport(
    ::transport::INetworkTransportObserver* observer) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateTcpTransport(observer, false, tcpTlsOptions());
}

::transport::TransportPtr ReportTransportHelper::createUdpTransport(
    ::transport::INetworkTransportObserver* observer) {
  if (facility_ == nullptr) return nullptr;
  return facility_->CreateUdpTransport(observer, false, nullptr, sharedSocket_ ? 1 : 0);
}

::transport::TransportPtr ReportTransportHelper::create(
    uint32_t linkType, ::transport::INetworkTransportObserver* observer) {
  switch (linkType) {
    case kReportLinkUdp:
      return createUdpTransport(observer);
    case kReportLinkTcp:
      return createTcpTransport(observer);
    case kReportLinkTcpTls:
      return createTcpTlsTransport(observer);
    case kReportLinkPlainNyt:
      return createPlainNytTransport(observer);
    case kReportLinkNyt:
    default:
      return createNytTransport(observer);
  }
}

}  // namespace zorva::report
