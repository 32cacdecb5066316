// The seams between the proxy manager and the parts it drives: the proxy
// strategies and their host and observer, the automatic-fallback sink, and
// the small views of the access-point proxy selector and of the cloud TCP and
// UDP proxy clients that the strategies need. Concrete selector and clients
// reach the manager through an IProxyComponentFactory given to the facility;
// the access-point side (which the transport layer must not see) through an
// IAccessPointBridge.
//
// Threading: the facility's queue (the xpal main queue) only.
#ifndef ZP_TRANSPORT_PROXY_MANAGER_PROXY_INTERFACES_H
#define ZP_TRANSPORT_PROXY_MANAGER_PROXY_INTERFACES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/address.h"

namespace zorva::ap {
class IAccessPointClient;
}

namespace transport {

class ITcpProxyChannelProvider;
class PlatformShim;
class TransportFacility;
class UdpProxyEndpoint;
struct ProxyConfig;

// Built when a strategy starts; the strategy keeps a copy.
struct ProxyStartParams {
  std::string textA;
  std::string textB;
  uint32_t valueC = 0;
  // The session id of the proxy login.
  std::string textD;
};

class IProxyStrategy;

// The cloud TCP proxy client as a strategy sees it. Shared between the
// strategy and the manager (which hands its channel provider to transports).
class ITcpProxyClientLink {
 public:
  virtual ~ITcpProxyClientLink();
  virtual void Connect(const ip::sockaddr_t& server, bool tls, const std::string& sessionId,
                       const std::string& identity, const std::string& login, uint32_t vid) = 0;
  // The transport is connected and the login succeeded.
  virtual bool IsConnected() const = 0;
  // Steady-clock ms of the last send; 0 before the first.
  virtual uint64_t GetLastSendTime() const = 0;
  // Channels of transports routed through this client; lives as long as the
  // client.
  virtual ITcpProxyChannelProvider* ChannelProvider() = 0;
};

// The cloud UDP proxy client as a strategy sees it; owned by the strategy.
class IUdpProxyClientLink {
 public:
  virtual ~IUdpProxyClientLink();
  virtual void Start(const std::string& sessionId, const std::string& identity,
                     const std::string& login, uint32_t vid) = 0;
  virtual void Close() = 0;
  virtual bool IsLoggedIn() const = 0;
};

// What a proxy client tells its strategy.
class IProxyClientObserver {
 public:
  virtual ~IProxyClientObserver();
  virtual void OnClientReady() = 0;
  virtual void OnClientLost() = 0;
};

// What the selector tells its strategy: a proxy server to use.
class IProxyServerSink {
 public:
  virtual ~IProxyServerSink();
  virtual void OnProxyServer(const ip::sockaddr_t& address, const std::string& wanText,
                             const std::string& loginText, uint32_t vid) = 0;
};

// The access-point proxy selector as a strategy sees it; owned by the
// strategy. The setters return nothing: the manager checks the lists itself.
class IProxyServerSelector {
 public:
  virtual ~IProxyServerSelector();
  virtual void SetSink(IProxyServerSink* sink) = 0;
  virtual void SetHostLists(const std::vector<std::string> lists[4]) = 0;
  virtual void SetPortLists(const std::vector<uint16_t> lists[3]) = 0;
  virtual void SetFixedApServers(const std::vector<std::string>& servers, uint16_t port) = 0;
  virtual void SetFixedProxyAddresses(const std::vector<ip::sockaddr_t>& addresses) = 0;
  virtual void Request(const std::string& textA, const std::string& textB, uint32_t valueC,
                       const std::string& textD, bool flag) = 0;
  virtual void Stop() = 0;
};

// Makes the selector and the clients. Given to the facility by whoever
// builds the concrete proxy classes; without it only the fixed UDP proxy
// strategy can be made.
class IProxyComponentFactory {
 public:
  virtual ~IProxyComponentFactory();
  // Takes ownership of `client` (which may be null).
  virtual std::unique_ptr<IProxyServerSelector> CreateSelector(
      TransportFacility* facility, uint32_t configType, zorva::ap::IAccessPointClient* client,
      uint32_t autoFallback) = 0;
  virtual std::shared_ptr<ITcpProxyClientLink> CreateTcpClient(TransportFacility* facility,
                                                               IProxyClientObserver* observer) = 0;
  virtual std::unique_ptr<IUdpProxyClientLink> CreateUdpClient(
      TransportFacility* facility, IProxyClientObserver* observer,
      std::shared_ptr<UdpProxyEndpoint> endpoint) = 0;
};

// ---- manager side --------------------------------------------------------------------------

class IProxyStrategyHost {
 public:
  virtual ~IProxyStrategyHost();
  virtual void OnTcpProxyReady(IProxyStrategy* strategy,
                               std::shared_ptr<ITcpProxyClientLink> client) = 0;
  virtual void OnUdpProxyReady(IProxyStrategy* strategy,
                               std::shared_ptr<UdpProxyEndpoint> endpoint) = 0;
  virtual void OnProxyIdle(IProxyStrategy* strategy) = 0;
};

class IProxyStrategyObserver {
 public:
  virtual ~IProxyStrategyObserver();
  virtual void OnStrategyRestarted(IProxyStrategy* strategy) = 0;
};

class IProxyStrategy {
 public:
  virtual ~IProxyStrategy();
  virtual uint32_t GetProxyType() const = 0;
  virtual void SetObserver(IProxyStrategyObserver* observer) = 0;
  virtual void Start(const ProxyStartParams& params) = 0;
  virtual void Stop() = 0;
  virtual void Restart() = 0;
  virtual void SetIdleTimeout(uint32_t ms) = 0;
  virtual bool IsConnected() const = 0;
  // Null when none; valid until the strategy changes state.
  virtual const ip::sockaddr_t* GetServerAddress() const = 0;
  virtual std::string GetServerText() const = 0;
};

// The proxy manager as the configuration watcher drives it. Takes ownership
// of `client` (which may be null).
class IAutoFallbackSink {
 public:
  virtual ~IAutoFallbackSink();
  virtual void ApplyAutoFallbackConfig(const ProxyConfig& config,
                                       zorva::ap::IAccessPointClient* client) = 0;
};

// ---- access-point side ---------------------------------------------------------------------

// One access-point answer for the fallback connector, already unpacked.
struct FallbackApAnswer {
  // The access-point code (the response's code modulo 10000).
  uint32_t apCode = 0;
  // Link type of the transport that carried the answer.
  int linkType = 0;
  // The answering access point's address text.
  std::string apAddress;
  // Entries in answer order: address text (empty for a malformed entry) and
  // port.
  std::vector<std::pair<std::string, uint16_t>> entries;
  std::string nat64Prefix;
  bool preferred = true;
};

// The fallback connector's access-point exchange. Owns the access-point
// client: destroying it unregisters the client from the platform, leaves the
// domain checker and releases the client; no callback follows.
class IFallbackApLink {
 public:
  virtual ~IFallbackApLink();
  // Asks for the servers of `serviceId` (text 1, text 2, area name, session
  // id as the request carries them).
  virtual void SendServerRequest(uint32_t serviceId, const std::string& text1,
                                 const std::string& text2, const std::string& areaName,
                                 const std::string& sessionId) = 0;
  // Domain checker: false when there is none.
  virtual bool HasDomainChecker() const = 0;
  virtual bool IsDomainReady(const std::string& address) = 0;
  virtual void QueryDomain(const std::string& address) = 0;
  // Replaces the ready callback; null cancels the wait.
  virtual void WaitDomainReady(std::function<void(const std::string& address)> callback) = 0;
};

// Implemented in the access-point layer and given to the facility.
class IAccessPointBridge {
 public:
  virtual ~IAccessPointBridge();
  // Releases a client nobody will use (after the platform unregistered it).
  virtual void ReleaseClient(zorva::ap::IAccessPointClient* client) = 0;
  // Takes ownership of `client`; answers for service 1 reach `onAnswer`
  // (on the main queue, while the link lives). Null when `client` is null.
  virtual std::unique_ptr<IFallbackApLink> OpenFallbackLink(
      zorva::ap::IAccessPointClient* client,
      std::function<void(const FallbackApAnswer& answer)> onAnswer) = 0;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_PROXY_MANAGER_PROXY_INTERFACES_H
