// The single entry point through which the rest of the system gets network
// transports: the facility makes UDP, TCP-family and HTTP-client objects from
// a TransportConfig through its factory, after letting the proxy manager fill
// in the proxy choice; it owns the UDP socket allocator and carries the
// binding, port and proxy settings, the vid and sid the proxy clients send,
// and three signals.
//
// Threading: the xpal main queue, on which the platform shim's timers and
// sockets deliver. No locks.
#ifndef ZP_TRANSPORT_TRANSPORT_FACILITY_H
#define ZP_TRANSPORT_TRANSPORT_FACILITY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "transport/http_client.h"
#include "transport/network_transport.h"
#include "transport/platform_shim.h"
#include "transport/transport_config.h"

namespace transport {

class IAccessPointBridge;
class IProxyComponentFactory;
class IUdpAcceptListener;
class IUdpReceiveObserver;
class ILocalPortObserver;
class TransportConfigWatcher;
class UdpSocketAllocator;

// ---- proxy settings ------------------------------------------------------------------------

// Four host lists and three port lists of a proxy selector.
struct ProxySelectorLists {
  std::vector<std::string> hosts[4];
  std::vector<uint16_t> ports[3];
};

// The proxy settings given to SetProxyConfig. The HTTP proxy's password is a
// secret.
struct ProxyConfig {
  uint32_t type = kProxyTypeNone;
  std::vector<std::string> servers;
  uint16_t port = 0;
  // Used by configuration types 1-3, 10-12 and 13-19.
  ProxySelectorLists selectors[3];
  HttpProxyServer httpProxy;
  uint32_t autoFallback = 0;
  uint8_t proxyRequired = 0;
};

struct AutoFallbackConfig {
  int mode = 0;
  std::string options;  // a JSON object
  ProxySelectorLists selectors[3];
};

// The proxy manager as the facility uses it: it keeps the proxy choice and
// fills each new transport's record so that the factory routes it.
class IFacilityProxyManager {
 public:
  virtual ~IFacilityProxyManager();
  // Takes the access-point client (null when none could be made).
  virtual void SetProxyConfig(const ProxyConfig& config, zorva::ap::IAccessPointClient* client) = 0;
  virtual void FillTransportConfig(TransportConfig& config) = 0;
  virtual void Stop() = 0;
  virtual uint32_t GetProxyType() const = 0;
  virtual std::string GetServerText() const = 0;
  virtual bool HasTcpProxy() const = 0;
};

// Run before transports that may need the proxy strategy started.
class IStartHook {
 public:
  virtual ~IStartHook();
  virtual void EnsureStarted() = 0;
};

// ---- helpers -----------------------------------------------------------------------------

// The public code of a proxy type: 1 -> 1, 4 -> 2, 6 or 10006 -> 5, 8 -> 3,
// 9 or 10009 -> 6, 10005 -> 4, anything else 0.
int toPublicProxyType(int proxyType);

// The error class of an access-point response code: 0 -> 0, 5 -> 101,
// 7 -> 102, 9 -> 110, 10 -> 109, 11 -> 101, 12 -> 110, 13 -> 109, every
// other value -> 105.
int accessPointErrorClass(int code);

// The edge domain suffix (a deployment setting).
inline constexpr char kDefaultEdgeDomainSuffix[] = ".edges.invalid";
// The edge server's host name for an IP text: every "." becomes "-", then
// the suffix.
std::string makeEdgeHostName(const std::string& ip,
                             const std::string& suffix = kDefaultEdgeDomainSuffix);

// ---- factory -----------------------------------------------------------------------------

class TransportFactory {
 public:
  virtual ~TransportFactory();
  // Null without platform or observer, and in the cases the routing rules
  // give no transport for.
  virtual TransportPtr CreateTransport(INetworkTransportObserver* observer,
                                       const TransportConfig& config);
  // UDP (type 0) only, with an accept listener.
  virtual TransportPtr CreateUdpTransport(INetworkTransportObserver* observer,
                                          IUdpAcceptListener* listener,
                                          const TransportConfig& config);
};

// ---- facility ----------------------------------------------------------------------------

class TransportFacility;

// What CreateTransportGroup hands out. Only its contents at creation are
// fixed (the facility, its platform shim, the caller's value, an empty map
// and two zero fields); nothing in the engine reads it yet.
struct TransportGroup {
  TransportFacility* facility = nullptr;
  std::shared_ptr<PlatformShim> shim;
  uint64_t value = 0;
  std::map<uint32_t, TransportPtr> transports;
  uint32_t word = 0;
  uint16_t field = 0;
};

class TransportFacility : public zorva::base::SignalReceiver {
 public:
  // Change codes of changeSignal.
  static constexpr int kChangeProxyStrategyRestarted = 2;
  static constexpr int kChangeProxyState = 11;
  static constexpr int kChangeLocalBinding = 18;

  explicit TransportFacility(std::shared_ptr<PlatformShim> shim);
  ~TransportFacility() override;

  virtual std::shared_ptr<PlatformShim> GetPlatformShim() const { return shim_; }
  // Hands the policy to every new UDP socket and retires the existing ones;
  // emits kChangeProxyState unless a TCP proxy is in use.
  virtual void SetLocalPortPolicy(std::shared_ptr<PortPolicy> policy);
  virtual bool SetProxyConfig(const ProxyConfig& config);
  // The watcher's result: false when its settings did not change.
  virtual bool SetAutoFallbackConfig(const AutoFallbackConfig& config);
  virtual void SetLocalIpForBinding(const std::string& ip);
  virtual void SetLocalNetworkInterfaceForBinding(const std::string& name);
  virtual void SetTosPriorityForAll(bool on);
  virtual TransportPtr CreateUdpTransport(INetworkTransportObserver* observer, bool direct,
                                          std::shared_ptr<UdpProxyEndpoint> endpoint,
                                          uint8_t reuseSocket);
  // With TLS, the platform's ignore-certificate setting widens
  // acceptAnyCertificate and skipHostCheck clears the verify domain.
  virtual TransportPtr CreateTcpTransport(INetworkTransportObserver* observer, bool direct,
                                          TlsOptions&& options);
  // The universal-transport adapter over UDP paths of this facility.
  virtual TransportPtr CreateNytTransport(INetworkTransportObserver* observer, bool direct,
                                          uint8_t reuseSocket, TlsOptions&& options,
                                          const NytTransportConfig* config);
  virtual TransportPtr CreateUdpListenerTransport(INetworkTransportObserver* observer,
                                                  IUdpAcceptListener* listener);
  // A new caller-owned record over this facility.
  virtual std::unique_ptr<TransportGroup> CreateTransportGroup(uint64_t value);
  virtual std::unique_ptr<IHttpClient, HttpClientReleaser> CreateHttpClient(
      IHttpClientObserver* observer);
  virtual TransportFactory* GetTransportFactory() { return &factory_; }
  virtual bool IsProxyActive() const;
  virtual std::shared_ptr<PortPolicy> GetLocalPortPolicy() const;
  // Not owned; null unregisters.
  virtual void SetStartHook(IStartHook* hook) { startHook_ = hook; }
  virtual void SetReceiveObserver(IUdpReceiveObserver* observer);
  virtual void SetLocalPortObserver(ILocalPortObserver* observer);
  virtual void SetUdpProxyEndpoint(std::shared_ptr<UdpProxyEndpoint> endpoint);
  virtual void SetVid(const uint32_t& vid) { vid_ = vid; }
  virtual uint32_t GetVid() const { return vid_; }
  virtual int GetProxyType() const;
  virtual std::string GetProxyServerText() const;
  virtual std::string GetSid() const { return sid_; }
  virtual void StopProxy();

  UdpSocketAllocator& allocator() { return *allocator_; }
  TransportConfigWatcher& watcher() { return *watcher_; }
  // Replaces the proxy manager; the watcher's sink is cleared.
  void SetProxyManagerForTest(std::unique_ptr<IFacilityProxyManager> manager);
  IFacilityProxyManager* ProxyManagerForTest() const { return proxyManager_.get(); }

  // Makes the access-point proxy selector and the cloud proxy clients; null
  // (the default) allows only the fixed UDP proxy strategy.
  void SetProxyComponentFactory(std::shared_ptr<IProxyComponentFactory> factory) {
    proxyComponents_ = std::move(factory);
  }
  IProxyComponentFactory* GetProxyComponentFactory() const { return proxyComponents_.get(); }
  // The access-point layer's side of the proxy and fallback exchanges.
  void SetAccessPointBridge(std::shared_ptr<IAccessPointBridge> bridge) {
    apBridge_ = std::move(bridge);
  }
  IAccessPointBridge* GetAccessPointBridge() const { return apBridge_.get(); }
  // Unregisters an access-point client nobody will use from the platform
  // and releases it through the bridge. Null is ignored.
  void DiscardAccessPointClient(zorva::ap::IAccessPointClient* client);

  // (code)
  zorva::base::Signal<int> changeSignal;
  // (old proxy type, new proxy type, server address text, extra, server text)
  zorva::base::Signal<uint32_t, uint32_t, std::string, uint32_t, std::string> proxyChangeSignal;
  // (sid)
  zorva::base::Signal<std::string> sidSignal;

 private:
  TransportConfig BaseConfig(uint32_t type, bool direct) const;
  void FillProxy(TransportConfig& config);

  std::shared_ptr<PlatformShim> shim_;
  TransportFactory factory_;
  std::unique_ptr<UdpSocketAllocator> allocator_;
  std::shared_ptr<IProxyComponentFactory> proxyComponents_;
  std::shared_ptr<IAccessPointBridge> apBridge_;
  IStartHook* startHook_ = nullptr;
  std::unique_ptr<IFacilityProxyManager> proxyManager_;
  std::unique_ptr<TransportConfigWatcher> watcher_;
  uint32_t vid_ = 0;
  std::string sid_;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_TRANSPORT_FACILITY_H
