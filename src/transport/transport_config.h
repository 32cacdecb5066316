// The records that describe a transport to be made: the creation record of
// the transport factory and the HTTP CONNECT proxy server it may name.
#ifndef ZP_TRANSPORT_TRANSPORT_CONFIG_H
#define ZP_TRANSPORT_TRANSPORT_CONFIG_H

#include <cstdint>
#include <memory>
#include <string>

#include "transport/network_transport.h"

namespace transport {

class IUdpSocketProvider;
class ITcpProxyChannelProvider;
class PlatformShim;
class TransportFacility;
class UdpProxyEndpoint;
// The universal transport's configuration; opaque here.
struct NytTransportConfig;

// An HTTP CONNECT proxy server. The password is a secret: never logged.
struct HttpProxyServer {
  std::string host;  // IP text
  uint16_t port = 0;
  std::string userName;
  std::string password;
};

// Transport kinds of TransportConfig::type.
enum TransportKind : uint32_t {
  kTransportUdp = 0,
  kTransportTcpFamily = 1,
  kTransportNyt = 2,
};

// Proxy configuration types that send TCP-family transports through an HTTP
// CONNECT proxy: plain towards the proxy, and TLS towards the proxy.
inline constexpr uint32_t kProxyTypeHttpConnect = 17;
inline constexpr uint32_t kProxyTypeHttpsConnect = 19;
// The proxy type of a configuration without proxy.
inline constexpr uint32_t kProxyTypeNone = 4;

// The creation record handed to the transport factory. Borrowed pointers
// must outlive the transport made from it.
struct TransportConfig {
  // The facility's UDP socket allocator, for UDP transports.
  IUdpSocketProvider* socketProvider = nullptr;
  uint32_t type = kTransportUdp;
  // Required: without it no transport is made.
  std::shared_ptr<PlatformShim> platform;
  // The logged-in cloud TCP proxy client, when one is.
  ITcpProxyChannelProvider* tcpProxyClient = nullptr;
  uint8_t direct = 0;
  uint32_t proxyType = kProxyTypeNone;
  // An explicit UDP proxy endpoint for a direct UDP transport.
  std::shared_ptr<UdpProxyEndpoint> udpProxyEndpoint;
  TransportFacility* facility = nullptr;
  // Without a usable proxy no transport is made.
  uint8_t proxyRequired = 0;
  // Proxy types 17 and 19.
  HttpProxyServer httpProxy;
  // The UDP allocator may hand out an already bound socket.
  uint8_t reuseSocket = 1;
  TlsOptions tls;
  const NytTransportConfig* nytConfig = nullptr;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_TRANSPORT_CONFIG_H
