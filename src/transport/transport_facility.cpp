#include "transport/transport_facility.h"

#include <utility>

#include "transport/http_proxy_transport.h"
#include "transport/nyt/nyt_transport.h"
#include "transport/proxy_link_transport.h"
#include "transport/proxy_manager/config_watcher.h"
#include "transport/proxy_manager/proxy_interfaces.h"
#include "transport/proxy_manager/proxy_manager.h"
#include "transport/stream_transport.h"
#include "transport/udp_socket_allocator.h"
#include "transport/udp_transport.h"

namespace transport {

IFacilityProxyManager::~IFacilityProxyManager() = default;
IStartHook::~IStartHook() = default;
TransportFactory::~TransportFactory() = default;

// ---- helpers -----------------------------------------------------------------------------

int toPublicProxyType(int proxyType) {
  switch (proxyType) {
    case 1:
      return 1;
    case 4:
      return 2;
    case 6:
    case 10006:
      return 5;
    case 8:
      return 3;
    case 9:
    case 10009:
      return 6;
    case 10005:
      return 4;
    default:
      return 0;
  }
}

int accessPointErrorClass(int code) {
  switch (code) {
    case 0:
      return 0;
    case 5:
    case 11:
      return 101;
    case 7:
      return 102;
    case 9:
    case 12:
      return 110;
    case 10:
    case 13:
      return 109;
    default:
      return 105;
  }
}

std::string makeEdgeHostName(const std::string& ip, const std::string& suffix) {
  std::string name = ip;
  for (char& c : name) {
    if (c == '.') c = '-';
  }
  return name + suffix;
}

// ---- factory -----------------------------------------------------------------------------

namespace {

bool isHttpProxyType(uint32_t type) {
  return type == kProxyTypeHttpConnect || type == kProxyTypeHttpsConnect;
}

}  // namespace

TransportPtr TransportFactory::CreateTransport(INetworkTransportObserver* observer,
                                               const TransportConfig& config) {
  if (!config.platform || observer == nullptr) return nullptr;
  switch (config.type) {
    case kTransportUdp:
      if (config.direct) {
        if (!config.socketProvider) return nullptr;
        return TransportPtr(new UdpTransport(observer, nullptr, config));
      }
      if (config.tcpProxyClient) {
        return TransportPtr(new ProxyLinkTransport(observer, config.tcpProxyClient, 0));
      }
      if (!config.socketProvider) return nullptr;
      if (config.proxyRequired && !config.socketProvider->HasUdpProxy()) return nullptr;
      return TransportPtr(new UdpTransport(observer, nullptr, config));
    case kTransportTcpFamily: {
      auto* wrapper = new TcpTlsTransport(observer, config.platform, config.tls);
      TransportPtr result(wrapper);
      if (config.direct) {
        if (isHttpProxyType(config.proxyType)) {
          wrapper->SetInnerTransport(TransportPtr(
              new HttpProxyTransport(wrapper, config.platform, config.httpProxy,
                                     config.proxyType == kProxyTypeHttpsConnect ? 1 : 0)));
        } else {
          wrapper->SetInnerTransport(TransportPtr(new TcpTransport(wrapper, config.platform)));
        }
      } else if (config.tcpProxyClient) {
        wrapper->SetInnerTransport(
            TransportPtr(new ProxyLinkTransport(wrapper, config.tcpProxyClient, 1)));
      } else if (config.proxyRequired) {
        return nullptr;
      } else {
        wrapper->SetInnerTransport(TransportPtr(new TcpTransport(wrapper, config.platform)));
      }
      return result;
    }
    case kTransportNyt:
      if (config.facility == nullptr) return nullptr;
      return TransportPtr(new nyt::NytTransport(observer, config));
    default:
      return nullptr;
  }
}

TransportPtr TransportFactory::CreateUdpTransport(INetworkTransportObserver* observer,
                                                  IUdpAcceptListener* listener,
                                                  const TransportConfig& config) {
  if (!config.platform || observer == nullptr || config.type != kTransportUdp) return nullptr;
  if (!config.direct && config.tcpProxyClient) {
    return TransportPtr(new ProxyLinkTransport(observer, config.tcpProxyClient, 0));
  }
  if (!config.socketProvider) return nullptr;
  return TransportPtr(new UdpTransport(observer, listener, config));
}

// ---- facility ----------------------------------------------------------------------------

TransportFacility::TransportFacility(std::shared_ptr<PlatformShim> shim)
    : shim_(std::move(shim)), allocator_(std::make_unique<UdpSocketAllocator>(shim_)) {
  proxyManager_ = std::make_unique<ProxyManager>(this);
  watcher_ = std::make_unique<TransportConfigWatcher>(this);
  sidSignal.connect(this, [this](std::string sid) { sid_ = std::move(sid); });
  if (shim_) {
    shim_->networkChanged.connect(this, [this](bool, int, int) { allocator_->RetireAll(); });
  }
}

TransportFacility::~TransportFacility() {
  if (shim_) shim_->networkChanged.disconnect(this);
  watcher_->SetSink(nullptr);
  sid_.clear();
  watcher_.reset();
  proxyManager_.reset();
  allocator_.reset();
  disconnectAllSignals();
}

void TransportFacility::SetProxyManagerForTest(std::unique_ptr<IFacilityProxyManager> manager) {
  watcher_->SetSink(nullptr);
  proxyManager_ = std::move(manager);
}

void TransportFacility::DiscardAccessPointClient(zorva::ap::IAccessPointClient* client) {
  if (client == nullptr) return;
  if (shim_) shim_->DestroyAp(client);
  if (apBridge_) {
    apBridge_->ReleaseClient(client);
  } else if (shim_) {
    // Without the access-point layer nothing here can end the client.
    shim_->GetLogger()->Log(3, "access-point client left without a bridge to release it");
  }
}

void TransportFacility::SetLocalPortPolicy(std::shared_ptr<PortPolicy> policy) {
  allocator_->SetLocalPortPolicy(std::move(policy));
  if (!proxyManager_ || !proxyManager_->HasTcpProxy()) changeSignal.emit(kChangeProxyState);
}

bool TransportFacility::SetProxyConfig(const ProxyConfig& config) {
  watcher_->Apply(AutoFallbackConfig());
  // Without a proxy manager nobody would own an access-point client.
  if (!proxyManager_) return true;
  proxyManager_->SetProxyConfig(config, shim_ ? shim_->CreateAp() : nullptr);
  return true;
}

bool TransportFacility::SetAutoFallbackConfig(const AutoFallbackConfig& config) {
  if (config.mode != 0) watcher_->SetSink(dynamic_cast<IAutoFallbackSink*>(proxyManager_.get()));
  return watcher_->Apply(config);
}

void TransportFacility::SetLocalIpForBinding(const std::string& ip) {
  if (shim_) {
    shim_->GetLogger()->Log(1, "set local ip for binding: %s", ip::addressToLogString(ip).c_str());
  }
  allocator_->SetLocalIp(ip);
  changeSignal.emit(kChangeLocalBinding);
}

void TransportFacility::SetLocalNetworkInterfaceForBinding(const std::string& name) {
  if (shim_)
    shim_->GetLogger()->Log(1, "set local network interface for binding: %s", name.c_str());
  allocator_->SetLocalInterface(name);
  changeSignal.emit(kChangeLocalBinding);
}

void TransportFacility::SetTosPriorityForAll(bool on) { allocator_->SetTosPriority(on); }

TransportConfig TransportFacility::BaseConfig(uint32_t type, bool direct) const {
  TransportConfig config;
  config.type = type;
  config.platform = shim_;
  config.direct = direct ? 1 : 0;
  return config;
}

void TransportFacility::FillProxy(TransportConfig& config) {
  if (proxyManager_) proxyManager_->FillTransportConfig(config);
}

TransportPtr TransportFacility::CreateUdpTransport(INetworkTransportObserver* observer, bool direct,
                                                   std::shared_ptr<UdpProxyEndpoint> endpoint,
                                                   uint8_t reuseSocket) {
  if (!direct && startHook_) startHook_->EnsureStarted();
  TransportConfig config = BaseConfig(kTransportUdp, direct);
  config.socketProvider = allocator_.get();
  config.udpProxyEndpoint = std::move(endpoint);
  config.reuseSocket = reuseSocket;
  FillProxy(config);
  return factory_.CreateTransport(observer, config);
}

TransportPtr TransportFacility::CreateTcpTransport(INetworkTransportObserver* observer, bool direct,
                                                   TlsOptions&& options) {
  TransportConfig config = BaseConfig(kTransportTcpFamily, direct);
  config.tls = std::move(options);
  if (config.tls.mode != 0) {
    if (shim_ && shim_->IsCertificateIgnored()) config.tls.acceptAnyCertificate = 1;
    if (config.tls.skipHostCheck) config.tls.verifyDomain.clear();
  }
  FillProxy(config);
  return factory_.CreateTransport(observer, config);
}

TransportPtr TransportFacility::CreateNytTransport(INetworkTransportObserver* observer, bool direct,
                                                   uint8_t reuseSocket, TlsOptions&& options,
                                                   const NytTransportConfig* nytConfig) {
  if (!direct && startHook_) startHook_->EnsureStarted();
  TransportConfig config = BaseConfig(kTransportNyt, direct);
  config.facility = this;
  config.reuseSocket = reuseSocket;
  config.tls = std::move(options);
  config.nytConfig = nytConfig;
  return factory_.CreateTransport(observer, config);
}

std::unique_ptr<TransportGroup> TransportFacility::CreateTransportGroup(uint64_t value) {
  auto group = std::make_unique<TransportGroup>();
  group->facility = this;
  group->shim = shim_;
  group->value = value;
  return group;
}

TransportPtr TransportFacility::CreateUdpListenerTransport(INetworkTransportObserver* observer,
                                                           IUdpAcceptListener* listener) {
  if (startHook_) startHook_->EnsureStarted();
  TransportConfig config = BaseConfig(kTransportUdp, false);
  config.socketProvider = allocator_.get();
  config.reuseSocket = 0;
  FillProxy(config);
  return factory_.CreateUdpTransport(observer, listener, config);
}

std::unique_ptr<IHttpClient, HttpClientReleaser> TransportFacility::CreateHttpClient(
    IHttpClientObserver* observer) {
  return std::unique_ptr<IHttpClient, HttpClientReleaser>(new HttpClient(this, observer));
}

bool TransportFacility::IsProxyActive() const {
  return proxyManager_ && proxyManager_->GetProxyType() != 0;
}

std::shared_ptr<PortPolicy> TransportFacility::GetLocalPortPolicy() const {
  return allocator_->GetLocalPortPolicy();
}

void TransportFacility::SetReceiveObserver(IUdpReceiveObserver* observer) {
  allocator_->SetReceiveObserver(observer);
}

void TransportFacility::SetLocalPortObserver(ILocalPortObserver* observer) {
  allocator_->SetLocalPortObserver(observer);
}

void TransportFacility::SetUdpProxyEndpoint(std::shared_ptr<UdpProxyEndpoint> endpoint) {
  allocator_->SetUdpProxyEndpoint(std::move(endpoint));
}

int TransportFacility::GetProxyType() const {
  return proxyManager_ ? static_cast<int>(proxyManager_->GetProxyType()) : 0;
}

std::string TransportFacility::GetProxyServerText() const {
  return proxyManager_ ? proxyManager_->GetServerText() : std::string();
}

void TransportFacility::StopProxy() {
  if (proxyManager_) proxyManager_->Stop();
}

}  // namespace transport
