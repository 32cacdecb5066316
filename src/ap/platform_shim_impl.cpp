#include "ap/platform_shim_impl.h"

#include <cerrno>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/ap_base.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "commons/cache_manager.h"
#include "commons/system_info.h"
#include "transport/engine_platform.h"
#include "xpal/xpal.h"

namespace zorva::ap {
namespace {

// One name query on the main queue; a new Resolve cancels the pending one.
class EnvironmentDnsQuery : public transport::ShimDnsQuery {
 public:
  explicit EnvironmentDnsQuery(ServiceEnvironment& environment) : environment_(environment) {}
  ~EnvironmentDnsQuery() override {
    if (pending_) pending_->cancel();
  }

  void Resolve(transport::ResolveRequest request) override {
    if (pending_) pending_->cancel();
    pending_.reset();
    domain_ = request.host;
    auto callback = std::move(request.callback);
    pending_ = environment_.resolveDomain(
        xpal_mpq_main(), domain_,
        [callback](int error, const std::vector<std::string>& addresses) {
          if (callback) callback(error, addresses);
        },
        true);
  }

 private:
  ServiceEnvironment& environment_;
  std::string domain_;
  std::unique_ptr<DnsRequestHandle> pending_;
};

}  // namespace

PlatformShimImpl::ApEntry::ApEntry() = default;
PlatformShimImpl::ApEntry::ApEntry(ApEntry&&) noexcept = default;
PlatformShimImpl::ApEntry::~ApEntry() {
  // The list feeds the manager: it goes first.
  base.reset();
  manager.reset();
}

PlatformShimImpl::PlatformShimImpl(ServiceEnvironment& environment, Host host)
    : environment_(environment),
      host_(std::move(host)),
      logger_(std::make_shared<transport::PlatformLogger>()) {
  base::setLibraryLogHook(&base::forwardLibraryLog, nullptr);
  if (const std::shared_ptr<base::NetworkMonitor>& monitor = environment_.networkMonitor()) {
    monitor->networkTypeChanged.connect(this, [this](bool flag, int oldType, int newType) {
      OnNetworkTypeChanged(flag, oldType, newType);
    });
    monitor->networkChanged.connect(this, [this] { OnNetworkChanged(); });
    monitor->interfacesChanged.connect(
        this, [this](int kind, const std::set<std::string>& names, int vpn) {
          OnInterfacesChanged(kind, names, vpn);
        });
  }
}

PlatformShimImpl::~PlatformShimImpl() {
  disconnectAllSignals();
  base::setLibraryLogHook(nullptr, nullptr);
  aps_.clear();
}

transport::PlatformTimerPtr PlatformShimImpl::CreateTimer(std::function<void()> callback,
                                                          uint32_t intervalMs, bool repeat) {
  return std::make_unique<transport::EngineTimer>(xpal_mpq_main(), std::move(callback), intervalMs,
                                                  repeat);
}

std::unique_ptr<transport::PlatformUdpSocket> PlatformShimImpl::CreateUdpSocket(
    transport::UdpSocketCallbacks callbacks) {
  if (host_.engine == nullptr) return nullptr;
  return std::make_unique<transport::EngineUdpSocket>(*host_.engine, this, std::move(callbacks));
}

std::unique_ptr<transport::PlatformTcpConnection> PlatformShimImpl::CreateTcpConnection(
    const std::string& ipText, uint16_t port, transport::TcpConnectionCallbacks callbacks) {
  if (host_.engine == nullptr) return nullptr;
  const ip::sockaddr_t remote = ip::parseAddress(ipText, port);
  if (ip::socketAddressLength(remote) == 0) return nullptr;
  return std::make_unique<transport::EngineTcpConnection>(*host_.engine, remote,
                                                          std::move(callbacks));
}

std::shared_ptr<transport::ShimServerAddress> PlatformShimImpl::CreateServerAddress(
    const std::string& ipText, uint16_t port) {
  if (ip::socketAddressLength(ip::parseAddress(ipText, port)) == 0) return nullptr;
  return std::make_shared<transport::EngineUdpProxyEndpoint>(ipText, port);
}

DomainChecker* PlatformShimImpl::GetDomainChecker() { return environment_.domainChecker(); }

std::string PlatformShimImpl::GetSdkVersion() {
  return host_.sdkVersion ? host_.sdkVersion() : std::string();
}

std::string PlatformShimImpl::GetAppId() { return environment_.appId(); }

std::string PlatformShimImpl::GetInstallId() {
  commons::IdCache* ids = environment_.idCache();
  return ids != nullptr ? ids->installId() : std::string();
}

std::string PlatformShimImpl::GetAreaName() { return environment_.getAreaName(); }

int PlatformShimImpl::GetLastErrno() { return errno; }

bool PlatformShimImpl::IsCryptoEnabled() {
  // The network libraries always carry their crypto.
  constexpr bool kCryptoEnabled = true;
  base::log(base::kLogInfo, "[SHIM] IsCryptoEnabled() = %s", kCryptoEnabled ? "true" : "false");
  return kCryptoEnabled;
}

bool PlatformShimImpl::IsDomainLimited() { return environment_.domainLimit(); }

bool PlatformShimImpl::BindSocketToDevice(int fd, const std::string& interfaceName) {
  base::log(base::kLogInfo, "[SHIM] BindSocketToDevice(%d, %s)", fd, interfaceName.c_str());
  if (host_.deviceBinder) host_.deviceBinder(fd, interfaceName);
  return true;
}

std::string PlatformShimImpl::GetCachedServerCerts() {
  commons::ServerCertCache* certs = environment_.certificateCache();
  return certs != nullptr ? certs->getCerts() : std::string();
}

void PlatformShimImpl::SetCachedServerCerts(const std::string& bytes) {
  if (commons::ServerCertCache* certs = environment_.certificateCache()) certs->setCerts(bytes);
}

bool PlatformShimImpl::IsCertificateIgnored() { return environment_.ignoreCertificate(); }

std::string PlatformShimImpl::GenerateUuid() { return commons::generateUuid(); }

IAccessPointClient* PlatformShimImpl::CreateAp() {
  ApTransportCreator* creator = environment_.apTransportCreator();
  if (creator == nullptr) return nullptr;
  ApEntry entry;
  entry.manager = CreateAccessPointManager(creator);
  entry.manager->SetSniDomain(getApSniDomain());
  base::log(base::kLogInfo, "[SHIM] CreateAp()");
  ApClientPtr client = entry.manager->CreateClient(nullptr, environment_.ipstackSelector(),
                                                   environment_.appId(), std::string(), 0);
  if (!client) return nullptr;
  ApBaseEnvironment baseEnv;
  ServiceEnvironment* env = &environment_;
  baseEnv.predefinedIpList = [env](int type, int area) {
    return env->getPredefinedIpList(type, area);
  };
  baseEnv.predefinedDomain = [env](int type, int area) {
    return env->getPredefinedDomain(type, area);
  };
  baseEnv.resolver = [env]() -> IDomainResolver* { return env; };
  baseEnv.cachedDnsIpList = [env](const std::string& domain, std::vector<std::string>& out) {
    return env->cacheManager() && env->cacheManager()->_getCachedDnsIpList(domain, out);
  };
  if (environment_.networkMonitor()) {
    baseEnv.networkChanged = &environment_.networkMonitor()->networkChanged;
  }
  baseEnv.domainLimit = environment_.domainLimit();
  entry.base = std::make_unique<ApBase>(*entry.manager, nullptr, std::move(baseEnv));
  IAccessPointClient* raw = client.release();
  aps_.erase(raw);
  aps_.emplace(raw, std::move(entry));
  return raw;
}

bool PlatformShimImpl::DestroyAp(IAccessPointClient* client) { return aps_.erase(client) > 0; }

void PlatformShimImpl::SetApConfig(IAccessPointClient* client,
                                   const transport::ShimApConfig& config) {
  auto it = aps_.find(client);
  if (it == aps_.end() || !it->second.manager || !it->second.base) return;
  client->SetDnsAddresses(config.dnsAddresses, config.dnsPort);
  ApPortConfig ports;
  ports.ips = config.ips;
  ports.tlsIps = config.tlsIps;
  ports.domains = config.domains;
  ports.tlsDomains = config.tlsDomains;
  ports.ipv6Domains = config.ipv6Domains;
  // An empty list would leave the kind without ports: keep the default.
  if (!config.defaultPorts.empty()) ports.defaultPorts = config.defaultPorts;
  if (!config.nytPorts.empty()) ports.nytPorts = config.nytPorts;
  if (!config.tlsPorts.empty()) ports.tlsPorts = config.tlsPorts;
  it->second.base->initialize(&ports);
}

void PlatformShimImpl::InitializeApList(IAccessPointClient* client, bool force) {
  auto it = aps_.find(client);
  if (it == aps_.end() || !it->second.manager || !it->second.base) return;
  it->second.base->initializeApList(force);
}

std::unique_ptr<transport::ShimDnsQuery> PlatformShimImpl::CreateDnsResolver() {
  return std::make_unique<EnvironmentDnsQuery>(environment_);
}

AccessPointManager* PlatformShimImpl::apManagerForTest(IAccessPointClient* client) const {
  auto it = aps_.find(client);
  return it == aps_.end() ? nullptr : it->second.manager.get();
}

void PlatformShimImpl::OnNetworkTypeChanged(bool flag, int oldType, int newType) {
  base::log(base::kLogInfo, "[SHIM] NotifyNetworkChanged from %d to %d", oldType, newType);
  networkChanged.emit(flag, oldType, newType);
}

void PlatformShimImpl::OnNetworkChanged() {
  base::log(base::kLogInfo, "[SHIM] NotifyNetworkPreChang");
  networkNotice.emit();
}

void PlatformShimImpl::OnInterfacesChanged(int kind, const std::set<std::string>& names, int vpn) {
  base::log(base::kLogInfo, "[SHIM] NotifyVpnChanged");
  interfacesChanged.emit(kind, names, vpn);
}

std::function<std::shared_ptr<transport::PlatformShim>(ServiceEnvironment&)>
makePlatformShimFactory(PlatformShimImpl::Host host) {
  return [host](ServiceEnvironment& environment) -> std::shared_ptr<transport::PlatformShim> {
    return std::make_shared<PlatformShimImpl>(environment, host);
  };
}

}  // namespace zorva::ap
