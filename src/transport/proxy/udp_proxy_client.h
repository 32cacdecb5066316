// The client of a cloud UDP proxy server: logs in through a UDP transport
// bound to the proxy's endpoint and keeps the login alive, so that the
// facility's UDP transports can send through that endpoint. Datagrams reach
// it only from the endpoint's server (the socket's relay filter).
//
// Threading: the xpal main queue; timers are the platform shim's. The
// observer may destroy the client inside OnClientLost / OnClientReady.
#ifndef ZP_TRANSPORT_PROXY_UDP_PROXY_CLIENT_H
#define ZP_TRANSPORT_PROXY_UDP_PROXY_CLIENT_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/address.h"
#include "base/signal.h"
#include "transport/network_transport.h"
#include "transport/platform_shim.h"
#include "transport/proxy_manager/proxy_interfaces.h"

namespace commons {
class packet;
class UriHandlerTable;
}  // namespace commons

namespace transport {
class TransportFacility;
}

namespace transport::proxy {

class UdpProxyClient : public INetworkTransportObserver,
                       public zorva::base::SignalReceiver,
                       public IUdpProxyClientLink {
 public:
  static constexpr uint32_t kLoginRetryMs = 200;
  static constexpr int kLoginAttempts = 3;
  static constexpr uint64_t kLoginGiveUpMs = 2000;
  static constexpr uint32_t kKeepAliveMs = 1000;
  static constexpr uint64_t kSilenceLimitMs = 4500;
  static constexpr uint32_t kRttLimitMs = 2000;
  static constexpr uint32_t kConfigRetryMs = 1000;

  // `facility` and `observer` (not owned) outlive the client (the observer
  // may destroy it in its callbacks).
  UdpProxyClient(TransportFacility* facility, IProxyClientObserver* observer,
                 std::shared_ptr<UdpProxyEndpoint> endpoint);
  ~UdpProxyClient() override;

  // `loginText` is a secret and never logged. A zero `vid` takes the
  // facility's.
  void Start(const std::string& sessionId, const std::string& identityText,
             const std::string& loginText, uint32_t vid) override;
  // Logs out (when the transport is connected).
  void Close() override;
  bool IsLoggedIn() const override { return loggedIn_; }
  uint32_t ConfigSequenceForTest() const { return configSequence_; }
  bool ConfigPendingForTest() const { return configTimer_ != nullptr; }

  // INetworkTransportObserver
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, int code) override;
  void OnPacket(INetworkTransport* transport, commons::unpacker& up, uint16_t service,
                uint16_t uri) override;

 private:
  void SendLogin();
  void OnLoginTick();
  void OnKeepAliveTick();
  void SendPing(uint64_t now);
  void SendConfig();
  void SendControl(const commons::packet& p);
  void Reset();
  void OnLoginResponse(const commons::packet& p);
  void OnReset(const commons::packet& p);
  void OnPong(const commons::packet& p);
  void OnConfigResponse(const commons::packet& p);
  std::string EndpointLogText() const;
  bool Alive(const std::weak_ptr<bool>& a) const { return !a.expired() && *a.lock(); }

  // Fixed after construction.
  TransportFacility* facility_;
  std::shared_ptr<PlatformShim> shim_;
  IProxyClientObserver* observer_;
  std::shared_ptr<UdpProxyEndpoint> endpoint_;
  ip::sockaddr_t localTarget_{};
  std::unique_ptr<commons::UriHandlerTable> handlers_;
  std::shared_ptr<bool> alive_;

  PlatformTimerPtr keepAliveTimer_;
  PlatformTimerPtr loginTimer_;
  PlatformTimerPtr configTimer_;
  TransportPtr transport_;
  bool loggedIn_ = false;
  uint64_t lastHeard_ = 0;
  uint16_t rtt_ = 0;
  std::string sessionId_;
  std::string sid_;
  std::string endpointText_;
  uint32_t configSequence_ = 0;
  std::string identityText_;
  std::string loginText_;  // secret
  uint32_t vid_ = 0;
  int loginAttempts_ = 0;
};

}  // namespace transport::proxy

#endif  // ZP_TRANSPORT_PROXY_UDP_PROXY_CLIENT_H
