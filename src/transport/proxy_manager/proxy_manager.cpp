#include "transport/proxy_manager/proxy_manager.h"

#include <utility>

#include "commons/clock.h"
#include "commons/helpers.h"
#include "transport/platform_shim.h"

namespace transport {

ITcpProxyClientLink::~ITcpProxyClientLink() = default;
IUdpProxyClientLink::~IUdpProxyClientLink() = default;
IProxyClientObserver::~IProxyClientObserver() = default;
IProxyServerSink::~IProxyServerSink() = default;
IProxyServerSelector::~IProxyServerSelector() = default;
IProxyComponentFactory::~IProxyComponentFactory() = default;
IProxyStrategyHost::~IProxyStrategyHost() = default;
IProxyStrategyObserver::~IProxyStrategyObserver() = default;
IProxyStrategy::~IProxyStrategy() = default;
IAutoFallbackSink::~IAutoFallbackSink() = default;
IFallbackApLink::~IFallbackApLink() = default;
IAccessPointBridge::~IAccessPointBridge() = default;

namespace {

constexpr uint32_t kProxyTickMs = 1000;

bool sameHttpProxy(const HttpProxyServer& a, const HttpProxyServer& b) {
  return a.host == b.host && a.port == b.port && a.userName == b.userName &&
         a.password == b.password;
}

// ---- fixed UDP proxy (configuration type 0) ------------------------------------------------

class FixedUdpProxyStrategy final : public IProxyStrategy {
 public:
  FixedUdpProxyStrategy(IProxyStrategyHost* host, std::shared_ptr<UdpProxyEndpoint> endpoint,
                        const ip::sockaddr_t& address)
      : host_(host), endpoint_(std::move(endpoint)), address_(address) {}

  uint32_t GetProxyType() const override { return 2; }
  void SetObserver(IProxyStrategyObserver*) override {}
  void Start(const ProxyStartParams&) override {
    started_ = true;
    host_->OnUdpProxyReady(this, endpoint_);
  }
  void Stop() override { started_ = false; }
  void Restart() override {}
  void SetIdleTimeout(uint32_t) override {}
  bool IsConnected() const override { return started_; }
  const ip::sockaddr_t* GetServerAddress() const override { return started_ ? &address_ : nullptr; }
  std::string GetServerText() const override { return {}; }

 private:
  IProxyStrategyHost* const host_;
  const std::shared_ptr<UdpProxyEndpoint> endpoint_;
  const ip::sockaddr_t address_;
  bool started_ = false;
};

// ---- shared part of the selector-driven strategies ---------------------------------------

class SelectedProxyStrategy : public IProxyStrategy,
                              public IProxyClientObserver,
                              public IProxyServerSink {
 public:
  SelectedProxyStrategy(IProxyStrategyHost* host, TransportFacility* facility,
                        std::unique_ptr<IProxyServerSelector> selector, uint32_t proxyType)
      : host_(host), facility_(facility), selector_(std::move(selector)), proxyType_(proxyType) {
    selector_->SetSink(this);
  }
  ~SelectedProxyStrategy() override { selector_->SetSink(nullptr); }

  uint32_t GetProxyType() const override { return proxyType_; }
  void SetObserver(IProxyStrategyObserver* observer) override { observer_ = observer; }
  void Start(const ProxyStartParams& params) override {
    params_ = std::make_unique<ProxyStartParams>(params);
    AskSelector();
  }
  void SetIdleTimeout(uint32_t ms) override { idleTimeoutMs_ = ms; }
  const ip::sockaddr_t* GetServerAddress() const override { return address_.get(); }
  std::string GetServerText() const override { return wanText_; }

 protected:
  void AskSelector() {
    if (params_) {
      selector_->Request(params_->textA, params_->textB, params_->valueC, params_->textD, false);
    }
  }
  void StartTicks() {
    timer_ = facility_->GetPlatformShim()->CreateTimer([this] { Tick(); }, kProxyTickMs, true);
  }
  void NotifyRestarted() {
    if (observer_ != nullptr) observer_->OnStrategyRestarted(this);
  }
  virtual void Tick() = 0;

  IProxyStrategyHost* const host_;
  TransportFacility* const facility_;
  const std::unique_ptr<IProxyServerSelector> selector_;
  const uint32_t proxyType_;
  IProxyStrategyObserver* observer_ = nullptr;
  uint32_t idleTimeoutMs_ = 0;
  std::unique_ptr<ProxyStartParams> params_;
  std::unique_ptr<ip::sockaddr_t> address_;
  std::string wanText_;
  PlatformTimerPtr timer_;
};

// ---- cloud TCP proxy (configuration types 10-17, 19) -------------------------------------

class TcpProxyStrategy final : public SelectedProxyStrategy {
 public:
  TcpProxyStrategy(IProxyStrategyHost* host, TransportFacility* facility,
                   std::unique_ptr<IProxyServerSelector> selector, uint32_t proxyType, bool tls)
      : SelectedProxyStrategy(host, facility, std::move(selector), proxyType), tls_(tls) {}

  void Stop() override {
    selector_->Stop();
    address_.reset();
    Retire();
    timer_.reset();
  }
  void Restart() override {
    selector_->Stop();
    address_.reset();
    timer_.reset();
    if (params_) {
      AskSelector();
      NotifyRestarted();
    }
  }
  bool IsConnected() const override { return client_ && client_->IsConnected(); }

  // IProxyServerSink
  void OnProxyServer(const ip::sockaddr_t& address, const std::string& wanText,
                     const std::string& loginText, uint32_t vid) override {
    if (!params_) return;
    IProxyComponentFactory* factory = facility_->GetProxyComponentFactory();
    if (factory == nullptr) return;
    address_ = std::make_unique<ip::sockaddr_t>(address);
    wanText_ = wanText;
    Retire();
    client_ = factory->CreateTcpClient(facility_, this);
    if (client_) client_->Connect(address, tls_, params_->textD, params_->textB, loginText, vid);
  }

  // IProxyClientObserver
  void OnClientReady() override {
    if (!client_) return;
    StartTicks();
    host_->OnTcpProxyReady(this, client_);
  }
  void OnClientLost() override {
    address_.reset();
    Retire();
    timer_.reset();
    AskSelector();
    NotifyRestarted();
  }

 private:
  // The client may be calling us: keep it alive until the next change.
  void Retire() { retired_ = std::move(client_); }

  void Tick() override {
    if (!client_ || idleTimeoutMs_ == 0) {
      timer_.reset();
      return;
    }
    if (IsConnected() && client_->GetLastSendTime() + idleTimeoutMs_ <
                             static_cast<uint64_t>(zorva::commons::steadyClockMs())) {
      host_->OnProxyIdle(this);
    }
  }

  const bool tls_;
  std::shared_ptr<ITcpProxyClientLink> client_;
  std::shared_ptr<ITcpProxyClientLink> retired_;
};

// ---- cloud UDP proxy (configuration types 1-3) -------------------------------------------

class UdpProxyStrategy final : public SelectedProxyStrategy {
 public:
  using SelectedProxyStrategy::SelectedProxyStrategy;

  void Stop() override {
    selector_->Stop();
    address_.reset();
    if (client_) client_->Close();
    Retire();
    endpoint_.reset();
    timer_.reset();
    params_.reset();
  }
  void Restart() override {
    selector_->Stop();
    Retire();
    timer_.reset();
    if (params_) {
      AskSelector();
      NotifyRestarted();
    }
  }
  bool IsConnected() const override { return client_ && client_->IsLoggedIn(); }

  // IProxyServerSink
  void OnProxyServer(const ip::sockaddr_t& address, const std::string& wanText,
                     const std::string& loginText, uint32_t vid) override {
    if (!params_) return;
    IProxyComponentFactory* factory = facility_->GetProxyComponentFactory();
    if (factory == nullptr) return;
    endpoint_ = facility_->GetPlatformShim()->CreateServerAddress(
        ip::socketAddressToString(address), ip::addressPort(address));
    address_ = std::make_unique<ip::sockaddr_t>(address);
    wanText_ = wanText;
    Retire();
    client_ = factory->CreateUdpClient(facility_, this, endpoint_);
    if (client_) client_->Start(params_->textD, params_->textB, loginText, vid);
  }

  // IProxyClientObserver
  void OnClientReady() override {
    if (!client_) return;
    StartTicks();
    host_->OnUdpProxyReady(this, endpoint_);
  }
  void OnClientLost() override {
    address_.reset();
    Retire();
    endpoint_.reset();
    timer_.reset();
    AskSelector();
    NotifyRestarted();
  }

 private:
  void Retire() { retired_ = std::move(client_); }

  void Tick() override {
    if (!client_ || !endpoint_ || idleTimeoutMs_ == 0) {
      timer_.reset();
      return;
    }
    if (IsConnected() && endpoint_->IsIdleFor(idleTimeoutMs_)) host_->OnProxyIdle(this);
  }

  std::shared_ptr<UdpProxyEndpoint> endpoint_;
  std::unique_ptr<IUdpProxyClientLink> client_;
  std::unique_ptr<IUdpProxyClientLink> retired_;
};

// ---- selector set-up ---------------------------------------------------------------------

bool anyNonEmpty(const std::vector<std::string> (&lists)[4]) {
  for (const auto& l : lists) {
    if (!l.empty()) return true;
  }
  return false;
}

bool anyNonEmpty(const std::vector<uint16_t> (&lists)[3]) {
  for (const auto& l : lists) {
    if (!l.empty()) return true;
  }
  return false;
}

bool setUpDomainForm(IProxyServerSelector& selector, const ProxyConfig& config,
                     const ProxySelectorLists& sub) {
  std::vector<std::string> hosts[4];
  if (config.servers.empty()) {
    if (!anyNonEmpty(sub.hosts)) return false;
    hosts[0] = sub.hosts[0];
    hosts[1] = sub.hosts[1];
  } else {
    hosts[0] = config.servers;
    hosts[1] = config.servers;
  }
  hosts[2] = sub.hosts[2];
  hosts[3] = sub.hosts[3];
  std::vector<uint16_t> ports[3];
  if (config.port == 0) {
    if (!anyNonEmpty(sub.ports)) return false;
    for (int i = 0; i < 3; ++i) ports[i] = sub.ports[i];
  } else {
    for (auto& p : ports) p = {config.port};
  }
  selector.SetHostLists(hosts);
  selector.SetPortLists(ports);
  return true;
}

bool setUpServerForm(IProxyServerSelector& selector, const ProxyConfig& config,
                     const ProxySelectorLists& sub) {
  if (config.servers.empty() || (config.port == 0 && !anyNonEmpty(sub.ports))) return false;
  selector.SetPortLists(sub.ports);
  selector.SetFixedApServers(config.servers, config.port);
  return true;
}

bool setUpAddressForm(IProxyServerSelector& selector, const ProxyConfig& config) {
  if (config.servers.empty() || config.port == 0) return false;
  std::vector<ip::sockaddr_t> addresses;
  for (const std::string& server : config.servers) {
    if (ip::isIpAddress(server)) addresses.push_back(ip::parseAddress(server, config.port));
  }
  if (addresses.empty()) return false;
  selector.SetFixedProxyAddresses(addresses);
  return true;
}

bool needsSelector(uint32_t type) {
  return (type >= 1 && type <= 3) || (type >= 10 && type <= 17) || type == 19;
}

uint32_t tcpProxyType(uint32_t configType) {
  if (configType <= 12) return 3;
  if (configType <= 15) return 4;
  if (configType == 16) return 5;
  if (configType == 17) return 6;
  return 9;
}

}  // namespace

bool sameProxyConfig(const ProxyConfig& a, const ProxyConfig& b) {
  return a.type == b.type && a.proxyRequired == b.proxyRequired && a.port == b.port &&
         a.servers == b.servers && sameHttpProxy(a.httpProxy, b.httpProxy) &&
         a.autoFallback == b.autoFallback;
}

std::unique_ptr<IProxyStrategy> makeProxyStrategy(TransportFacility* facility,
                                                  zorva::ap::IAccessPointClient* client,
                                                  const ProxyConfig& config,
                                                  IProxyStrategyHost* host) {
  const uint32_t type = config.type;
  std::unique_ptr<IProxyServerSelector> selector;
  if (needsSelector(type)) {
    IProxyComponentFactory* factory = facility->GetProxyComponentFactory();
    if (factory == nullptr) {
      facility->DiscardAccessPointClient(client);
      return nullptr;
    }
    selector =
        factory->CreateSelector(facility, type, client, type >= 13 ? config.autoFallback : 0);
    if (!selector) return nullptr;
  } else {
    facility->DiscardAccessPointClient(client);
  }

  if (type == 0) {
    if (config.servers.empty() || config.port == 0 || !ip::isIpAddress(config.servers[0])) {
      return nullptr;
    }
    auto endpoint =
        facility->GetPlatformShim()->CreateServerAddress(config.servers[0], config.port);
    if (!endpoint) return nullptr;
    return std::make_unique<FixedUdpProxyStrategy>(
        host, std::move(endpoint), ip::parseAddress(config.servers[0], config.port));
  }
  if (!selector) return nullptr;

  const ProxySelectorLists* sub = nullptr;
  int form = 0;  // 0 domain, 1 server, 2 address
  if (type >= 1 && type <= 3) {
    sub = &config.selectors[0];
    form = static_cast<int>(type - 1);
  } else if (type >= 10 && type <= 12) {
    sub = &config.selectors[1];
    form = static_cast<int>(type - 10);
  } else if (type >= 13 && type <= 15) {
    sub = &config.selectors[2];
    form = static_cast<int>(type - 13);
  } else {
    sub = &config.selectors[2];
  }
  bool ok = false;
  switch (form) {
    case 0:
      ok = setUpDomainForm(*selector, config, *sub);
      break;
    case 1:
      ok = setUpServerForm(*selector, config, *sub);
      break;
    default:
      ok = setUpAddressForm(*selector, config);
      break;
  }
  if (!ok) return nullptr;

  if (type <= 3) {
    return std::make_unique<UdpProxyStrategy>(host, facility, std::move(selector), 1);
  }
  uint32_t proxyType = tcpProxyType(type);
  if (type >= 13 && config.autoFallback != 0) proxyType += kAutoFallbackTypeOffset;
  return std::make_unique<TcpProxyStrategy>(host, facility, std::move(selector), proxyType,
                                            type >= 13);
}

// ---- manager -----------------------------------------------------------------------------

ProxyManager::ProxyManager(TransportFacility* facility) : facility_(facility) {
  facility_->SetStartHook(this);
  if (auto shim = facility_->GetPlatformShim()) {
    shim->networkChanged.connect(this, [this](bool, int, int) {
      if (!strategy_) return;
      serverText_.clear();
      strategy_->Restart();
    });
  }
}

ProxyManager::~ProxyManager() {
  if (auto shim = facility_->GetPlatformShim()) shim->networkChanged.disconnect(this);
  facility_->SetStartHook(nullptr);
  serverAddress_.reset();
  tcpProxy_.reset();
  udpProxy_.reset();
  config_.reset();
  strategy_.reset();
}

void ProxyManager::SetProxyConfig(const ProxyConfig& config,
                                  zorva::ap::IAccessPointClient* client) {
  if (config_ && sameProxyConfig(*config_, config)) {
    facility_->DiscardAccessPointClient(client);
    return;
  }
  config_ = std::make_unique<ProxyConfig>(config);
  strategy_.reset();
  strategy_ = makeProxyStrategy(facility_, client, *config_, this);
  if (strategy_) {
    strategy_->SetIdleTimeout(idleTimeoutMs_);
    strategy_->SetObserver(this);
  }
  started_ = false;
  if (!(config_->type == 16 && proxyType_ == 0)) {
    SetProxyState(0, nullptr, nullptr, nullptr, std::string(), true);
  }
}

void ProxyManager::ApplyAutoFallbackConfig(const ProxyConfig& config,
                                           zorva::ap::IAccessPointClient* client) {
  if (!config_ || config_->type == kProxyTypeNone || config_->type == 16) {
    SetProxyConfig(config, client);
    return;
  }
  facility_->DiscardAccessPointClient(client);
}

void ProxyManager::Stop() {
  if (started_) {
    started_ = false;
    if (strategy_) strategy_->Stop();
  }
  if (config_) {
    config_.reset();
    strategy_.reset();
    SetProxyState(0, nullptr, nullptr, nullptr, std::string(), true);
  }
}

void ProxyManager::EnsureStarted() {
  if (started_ || !strategy_) return;
  started_ = true;
  auto shim = facility_->GetPlatformShim();
  ProxyStartParams params;
  params.textA = shim->GetInstallId();
  params.textB = shim->GetAppId();
  params.valueC = 0;
  params.textD = shim->GenerateUuid();
  strategy_->Start(params);
}

void ProxyManager::OnTcpProxyReady(IProxyStrategy* strategy,
                                   std::shared_ptr<ITcpProxyClientLink> client) {
  if (strategy != strategy_.get()) return;
  SetProxyState(strategy->GetProxyType(), std::move(client), nullptr, strategy->GetServerAddress(),
                strategy->GetServerText(), true);
}

void ProxyManager::OnUdpProxyReady(IProxyStrategy* strategy,
                                   std::shared_ptr<UdpProxyEndpoint> endpoint) {
  if (strategy != strategy_.get()) return;
  SetProxyState(strategy->GetProxyType(), nullptr, std::move(endpoint),
                strategy->GetServerAddress(), strategy->GetServerText(), true);
}

void ProxyManager::OnProxyIdle(IProxyStrategy* strategy) {
  if (strategy != strategy_.get()) return;
  started_ = false;
  strategy_->Stop();
  SetProxyState(0, nullptr, nullptr, nullptr, std::string(), false);
}

void ProxyManager::OnStrategyRestarted(IProxyStrategy* strategy) {
  if (strategy != strategy_.get()) return;
  facility_->changeSignal.emit(TransportFacility::kChangeProxyStrategyRestarted);
}

void ProxyManager::FillTransportConfig(TransportConfig& config) {
  if (!config_) return;
  config.proxyRequired = config_->proxyRequired;
  if (!started_) return;
  config.tcpProxyClient = tcpProxy_ ? tcpProxy_->ChannelProvider() : nullptr;
  config.proxyType = config_->type;
  const bool http =
      config_->type == kProxyTypeHttpConnect || config_->type == kProxyTypeHttpsConnect;
  if (config.type == kTransportTcpFamily && (udpProxy_ || http)) config.direct = 1;
  if (http) config.httpProxy = config_->httpProxy;
}

void ProxyManager::SetProxyState(uint32_t type, std::shared_ptr<ITcpProxyClientLink> tcp,
                                 std::shared_ptr<UdpProxyEndpoint> udp,
                                 const ip::sockaddr_t* address, const std::string& text,
                                 bool notify) {
  tcpProxy_ = std::move(tcp);
  udpProxy_ = std::move(udp);
  facility_->SetUdpProxyEndpoint(udpProxy_);
  const bool repeat = type == proxyType_ && ((address == nullptr && !serverAddress_) ||
                                             (address != nullptr && serverAddress_ &&
                                              ip::isSameSocketAddress(*address, *serverAddress_)));
  const bool agrees = (type == 0) == (address == nullptr);
  if (!repeat && agrees) {
    const uint32_t old = proxyType_;
    proxyType_ = type;
    serverText_ = text;
    if (address != nullptr) {
      serverAddress_ = std::make_unique<ip::sockaddr_t>(*address);
    } else {
      serverAddress_.reset();
    }
    const std::string addressText = address ? ip::addressToString(*address) : std::string();
    facility_->proxyChangeSignal.emit(old, type, addressText, 0u, address ? text : std::string());
    if (auto shim = facility_->GetPlatformShim()) {
      shim->GetLogger()->Log(1, "[pc] proxy changed from %d -> %d, server: %s",
                             static_cast<int>(old), static_cast<int>(type),
                             address ? ip::addressToLogString(*address).c_str() : "");
    }
  }
  if (notify) facility_->changeSignal.emit(TransportFacility::kChangeProxyState);
}

}  // namespace transport
