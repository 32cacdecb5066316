// A stream transport that reaches its remote address through an HTTP proxy
// with the CONNECT method: its own stream to the proxy (TLS towards the proxy
// when asked for, with the proxy's certificate verified), the CONNECT
// request, the proxy's answer, then bytes in both directions. Log tag
// "[hpc]". The proxy credentials never reach a log line.
//
// Threading: the platform's task queue. Survives Release inside its own
// callbacks (deleted when the outermost returns).
#ifndef ZP_TRANSPORT_HTTP_PROXY_TRANSPORT_H
#define ZP_TRANSPORT_HTTP_PROXY_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/http_message.h"
#include "transport/stream_transport.h"
#include "transport/transport_config.h"

namespace transport {

// The CONNECT request for `remote`: "CONNECT host:port HTTP/1.1" ("[v6]:port"
// for IPv6), and, only when both the user name and the password are set, a
// Host header and basic Proxy-Authorization with the Base64 of "user:password".
std::string makeConnectRequest(const ip::sockaddr_t& remote, const HttpProxyServer& proxy);

// Link type 6.
//
// Send: kSendTunnelNotReady until the tunnel is established,
// kSendNotConnected without inner transport, else the inner transport's
// result.
class HttpProxyTransport final : public GuardedTransport, public INetworkTransportObserver {
 public:
  enum State : uint32_t { kNotEstablished = 0, kEstablished = 1 };

  HttpProxyTransport(INetworkTransportObserver* observer, std::shared_ptr<PlatformShim> shim,
                     const HttpProxyServer& proxy, int tlsToProxy);

  State state() const { return state_; }
  const ip::sockaddr_t& proxyAddress() const { return proxyAddress_; }

  // INetworkTransport
  bool Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) override;
  int ConnectWithEarlyData(const ip::sockaddr_t&, std::span<const uint8_t>) override { return 0; }
  void FlagTrafficStats() override;
  int SendPacket(const commons::packet& p) override;
  int SendPacketOnStream(const commons::packet&) override { return 0; }
  int Send(const void* data, size_t length) override;
  bool HasEarlyData() const override { return false; }
  void SetIdleTimeout(int seconds) override;
  bool IsConnected() const override;
  const ip::sockaddr_t* GetRemoteAddress() const override { return &remote_; }
  const ip::sockaddr_t* GetLocalAddress() const override { return &local_; }
  int GetLinkType() const override { return kLinkTcpHttpProxy; }
  int GetNativeHandle() const override { return -1; }
  void SetObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  void SetTosPriority(bool) override {}
  std::string GetProxyInfo() const override { return {}; }
  int GetCertVerifyResult() const override { return 0; }
  // True once the tunnel is up and the stream to the proxy takes sends.
  bool IsWritable() const override;
  void SetObfuscator(const ObfuscatorSettings&) override {}
  void SetFeatureIds(const std::vector<uint32_t>&) override {}

  // INetworkTransportObserver (the stream to the proxy)
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, int code) override;
  int OnData(INetworkTransport* transport, const uint8_t* data, size_t length) override;
  void OnWritable(INetworkTransport* transport) override;

 private:
  ~HttpProxyTransport() override;
  void Refused();

  TransportPtr inner_;
  INetworkTransportObserver* observer_;
  std::shared_ptr<PlatformShim> shim_;
  ip::sockaddr_t remote_{};
  ip::sockaddr_t local_{};
  ip::sockaddr_t proxyAddress_{};
  int tlsToProxy_;
  HttpParser parser_;
  HttpProxyServer proxy_;
  State state_ = kNotEstablished;
  std::unique_ptr<commons::packer> packer_;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_HTTP_PROXY_TRANSPORT_H
