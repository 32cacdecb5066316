// The proxy manager: decides whether, and through which kind of proxy, the
// facility's transports reach the network. One strategy per accepted
// configuration; the strategy is started on demand, reports its proxy client
// or endpoint when ready and drops it when idle; the manager keeps the proxy
// type, server address and server text, announces every change on the
// facility's signals and fills each new transport's record.
//
// Threading: the facility's queue (xpal main queue); no locks.
#ifndef ZP_TRANSPORT_PROXY_MANAGER_PROXY_MANAGER_H
#define ZP_TRANSPORT_PROXY_MANAGER_PROXY_MANAGER_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/signal.h"
#include "transport/proxy_manager/proxy_interfaces.h"
#include "transport/transport_facility.h"

namespace transport {

// Proxy types the manager reports (automatic-fallback variants add 10000).
inline constexpr uint32_t kAutoFallbackTypeOffset = 10000;

// Two configurations are equal when type, proxy-required flag, port,
// servers, HTTP proxy record and automatic-fallback value are; the selector
// lists do not count.
bool sameProxyConfig(const ProxyConfig& a, const ProxyConfig& b);

// Builds the strategy for `config`, or null (types 4-9, 18, or lists and
// servers missing). Takes ownership of `client` in every case.
std::unique_ptr<IProxyStrategy> makeProxyStrategy(TransportFacility* facility,
                                                  zorva::ap::IAccessPointClient* client,
                                                  const ProxyConfig& config,
                                                  IProxyStrategyHost* host);

class ProxyManager final : public zorva::base::SignalReceiver,
                           public IFacilityProxyManager,
                           public IStartHook,
                           public IProxyStrategyHost,
                           public IProxyStrategyObserver,
                           public IAutoFallbackSink {
 public:
  static constexpr uint32_t kDefaultIdleTimeoutMs = 10000;

  // Registers itself as the facility's start hook; `facility` outlives it.
  explicit ProxyManager(TransportFacility* facility);
  ~ProxyManager() override;

  // IFacilityProxyManager
  void SetProxyConfig(const ProxyConfig& config, zorva::ap::IAccessPointClient* client) override;
  void FillTransportConfig(TransportConfig& config) override;
  void Stop() override;
  uint32_t GetProxyType() const override { return proxyType_; }
  std::string GetServerText() const override { return serverText_; }
  bool HasTcpProxy() const override { return tcpProxy_ != nullptr; }

  // IStartHook
  void EnsureStarted() override;

  // IProxyStrategyHost
  void OnTcpProxyReady(IProxyStrategy* strategy,
                       std::shared_ptr<ITcpProxyClientLink> client) override;
  void OnUdpProxyReady(IProxyStrategy* strategy,
                       std::shared_ptr<UdpProxyEndpoint> endpoint) override;
  void OnProxyIdle(IProxyStrategy* strategy) override;

  // IProxyStrategyObserver
  void OnStrategyRestarted(IProxyStrategy* strategy) override;

  // IAutoFallbackSink: accepted only without a configuration or while the
  // held one has type 4 or 16.
  void ApplyAutoFallbackConfig(const ProxyConfig& config,
                               zorva::ap::IAccessPointClient* client) override;

  bool IsStartedForTest() const { return started_; }
  IProxyStrategy* StrategyForTest() const { return strategy_.get(); }
  const ip::sockaddr_t* ServerAddressForTest() const { return serverAddress_.get(); }
  void SetIdleTimeoutForTest(uint32_t ms) { idleTimeoutMs_ = ms; }

 private:
  void SetProxyState(uint32_t type, std::shared_ptr<ITcpProxyClientLink> tcp,
                     std::shared_ptr<UdpProxyEndpoint> udp, const ip::sockaddr_t* address,
                     const std::string& text, bool notify);

  // Fixed after construction.
  TransportFacility* const facility_;
  uint32_t idleTimeoutMs_ = kDefaultIdleTimeoutMs;
  std::unique_ptr<IProxyStrategy> strategy_;
  std::unique_ptr<ProxyConfig> config_;
  std::shared_ptr<ITcpProxyClientLink> tcpProxy_;
  std::shared_ptr<UdpProxyEndpoint> udpProxy_;
  uint32_t proxyType_ = 0;
  std::string serverText_;
  std::unique_ptr<ip::sockaddr_t> serverAddress_;
  bool started_ = false;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_PROXY_MANAGER_PROXY_MANAGER_H
