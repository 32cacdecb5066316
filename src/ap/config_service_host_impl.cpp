#include "ap/config_service_host_impl.h"

#include <optional>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/ap_base.h"
#include "ap/ap_defaults.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/service_environment.h"
#include "base/address.h"
#include "base/log/log.h"
#include "base/network_monitor.h"
#include "commons/config/config_service.h"
#include "transport/network_transport.h"
#include "transport/obfuscator_settings.h"

namespace zorva::ap {

namespace {

constexpr char kConfigHostTag[] = "[CS]";

ApPortConfig configHostPortConfig(const commons::ConfigApServerRecord& record) {
  ApPortConfig config;
  config.domains = record.domains1;
  config.tlsDomains = record.domains2;
  config.ipv6Domains = record.domains3;
  config.ips = record.ips1;
  config.tlsIps = record.ips2;
  config.nytPorts = record.nyt_ports;
  config.tlsPorts = record.tls_ports;
  config.defaultPorts = record.default_ports;
  config.udpObfPorts = record.udpobf_ports;
  config.nytObfPorts = record.nytobf_ports;
  return config;
}

// The real request client under the service's interface; it is also the
// client's visitor and hands each callback on in the service's terms.
class ConfigApClientAdapter : public commons::IConfigApClient, public IAccessPointVisitor {
 public:
  ConfigApClientAdapter(AccessPointManager& manager, IIpstackSelector* ipstack,
                        commons::IConfigApVisitor* visitor, const std::string& vendor,
                        const std::string& sessionId)
      : manager_(manager), visitor_(visitor) {
    client_ = manager_.CreateClient(this, ipstack, vendor, sessionId, 0);
  }
  ~ConfigApClientAdapter() override {
    if (client_) client_->SetVisitor(nullptr);
  }

  // IConfigApClient
  void SendRequest(uint16_t uri, uint32_t serviceId, const std::vector<uint8_t>& body,
                   const std::string& vendor, const std::string& sessionId) override {
    if (!client_) return;
    client_->SendRequest(uri, serviceId, std::string(body.begin(), body.end()), vendor, sessionId,
                         -1);
  }
  void StopRequest() override {
    if (client_) client_->StopRequest();
  }
  void SetRequestTimeout(int timeoutMs) override {
    if (client_) client_->SetRequestTimeout(timeoutMs);
  }
  void SetServerList(const std::vector<std::string>& addresses, uint16_t port) override {
    if (client_) client_->SetDnsAddresses(addresses, port);
  }
  void SetRequestStrategy(uint8_t strategy) override {
    if (client_) client_->SetRequestPolicy(strategy);
  }
  void SetCustomStrategy(const std::array<int, 5>& v) override {
    if (client_) client_->SetCustomRequestPolicy(v[0], v[1], v[2], v[3], v[4]);
  }
  // Our request records carry no per-request option: nothing to copy it into.
  void SetRequestOption(int /*option*/) override {}

  // IAccessPointVisitor
  void OnPacket(transport::INetworkTransport* transport,
                const AccessPointGenericResponse& response, bool* done) override {
    commons::ConfigApLink link;
    commons::ConfigApResponse answer;
    makeConfigApAnswer(transport, manager_.GetLinkType(), response, link, answer);
    bool handled = true;
    visitor_->OnPacket(link, answer, handled);
    if (done != nullptr) *done = handled;
  }
  void OnRequestTimeout() override { visitor_->OnRequestTimeout(); }
  void OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int /*waitingMs*/) override {
    std::vector<std::string> addresses;
    addresses.reserve(servers.size());
    for (const ip::sockaddr_t& s : servers) addresses.push_back(ip::socketAddressToString(s));
    visitor_->OnWaitingTimeout(addresses);
  }

 private:
  AccessPointManager& manager_;
  commons::IConfigApVisitor* const visitor_;
  ApClientPtr client_;
};

class ConfigApServerListAdapter : public commons::IConfigApServerList {
 public:
  ConfigApServerListAdapter(AccessPointManager& manager, const commons::ConfigApServerRecord& record,
                            ApBaseEnvironment env) {
    const ApPortConfig config = configHostPortConfig(record);
    base_ = std::make_unique<ApBase>(manager, &config, std::move(env));
  }
  void setServerRecord(const commons::ConfigApServerRecord& record) override {
    const ApPortConfig config = configHostPortConfig(record);
    base_->initialize(&config);
  }
  void initializeApList(bool flag) override { base_->initializeApList(flag); }

 private:
  std::unique_ptr<ApBase> base_;
};

// A manager of the service's own over the environment's transport creator.
class ConfigApManagerAdapter : public commons::IConfigApManager {
 public:
  explicit ConfigApManagerAdapter(ServiceEnvironment& environment)
      : environment_(environment),
        manager_(CreateAccessPointManager(environment.apTransportCreator())) {
    manager_->SetDomainResolution(!environment.domainLimit());
  }

  void setLinkType(int linkType) override { manager_->SetLinkType(linkType); }
  int linkType() const override { return manager_->GetLinkType(); }
  void setSniDomain(const std::string& domain) override { manager_->SetSniDomain(domain); }
  void enableDefaultObfuscation() override {
    ApObfuscatorConfig obfuscator;
    transport::DefaultSettings(obfuscator.settings);
    obfuscator.settings.key = apObfuscatorKey();
    manager_->SetObfuscator(obfuscator);
  }
  // Our manager keeps no such flag for its clients.
  void setPerManagerFlag(bool /*flag*/) override {}
  std::unique_ptr<commons::IConfigApClient> createClient(commons::IConfigApVisitor* visitor,
                                                         const std::string& vendor,
                                                         const std::string& sessionId) override {
    return std::make_unique<ConfigApClientAdapter>(
        *manager_, environment_.ipstackSelector(), visitor,
        vendor, sessionId);
  }
  std::unique_ptr<commons::IConfigApServerList> createServerList(
      const commons::ConfigApServerRecord& record) override {
    return std::make_unique<ConfigApServerListAdapter>(*manager_, record,
                                                       environment_.apBaseEnvironment());
  }

 private:
  ServiceEnvironment& environment_;
  std::unique_ptr<AccessPointManager> manager_;
};

// The service and the host it borrows, freed as one.
struct ConfigServiceBundle {
  ConfigServiceBundle(ServiceEnvironment& environment, base::EventBus* bus,
                      const commons::ApRequestDetail& detail, bool enabled)
      : host(environment, bus), service(detail, host, enabled) {}
  ConfigServiceHostImpl host;
  commons::ConfigService service;
};

}  // namespace

ConfigServiceHostImpl::ConfigServiceHostImpl(ServiceEnvironment& environment,
                                             base::EventBus* eventBus)
    : environment_(environment), eventBus_(eventBus) {}

ConfigServiceHostImpl::~ConfigServiceHostImpl() { disconnectAllSignals(); }

std::string ConfigServiceHostImpl::cacheSectionName() const { return environment_.appId(); }

std::shared_ptr<commons::IKeyValueStore> ConfigServiceHostImpl::keyValueStore() const {
  return environment_.cacheStorage();
}

// The environment does not learn its public address yet.
std::string ConfigServiceHostImpl::realWanIp() const { return {}; }

std::string ConfigServiceHostImpl::sniDomain() const { return getApSniDomain(); }

std::string ConfigServiceHostImpl::predefinedDomain(int type) const {
  return environment_.getPredefinedDomain(type,
                                          static_cast<int>(environment_.configuration().areaCode));
}

std::vector<std::string> ConfigServiceHostImpl::predefinedIpList(int type) const {
  return environment_.getPredefinedIpList(type,
                                          static_cast<int>(environment_.configuration().areaCode));
}

commons::ConfigApServerRecord ConfigServiceHostImpl::defaultServerRecord() const {
  const ApPortConfig defaults;
  commons::ConfigApServerRecord record;
  record.domains1 = defaults.domains;
  record.domains2 = defaults.tlsDomains;
  record.domains3 = defaults.ipv6Domains;
  record.ips1 = defaults.ips;
  record.ips2 = defaults.tlsIps;
  record.nyt_ports = defaults.nytPorts;
  record.tls_ports = defaults.tlsPorts;
  record.default_ports = defaults.defaultPorts;
  record.udpobf_ports = defaults.udpObfPorts;
  record.nytobf_ports = defaults.nytObfPorts;
  return record;
}

void ConfigServiceHostImpl::readConfiguredApList(std::vector<std::string>& addresses,
                                                 uint16_t& port) const {
  int32_t configured = 0;
  ApBase::readConfiguredApList(&addresses, &configured);
  port = static_cast<uint16_t>(configured);
}

std::unique_ptr<commons::IConfigApManager> ConfigServiceHostImpl::createApManager() {
  if (environment_.apTransportCreator() == nullptr) return nullptr;
  return std::make_unique<ConfigApManagerAdapter>(environment_);
}

base::Signal<int, int>* ConfigServiceHostImpl::networkChangeSignal() {
  const std::shared_ptr<base::NetworkMonitor>& monitor = environment_.networkMonitor();
  if (!monitor) return nullptr;
  if (!forwarding_) {
    forwarding_ = true;
    monitor->networkTypeChanged.connect(
        this, [this](bool, int oldType, int newType) { networkChanged_.emit(oldType, newType); });
  }
  return &networkChanged_;
}

// No reporter of access-point events is built yet: the exchange is logged.
void ConfigServiceHostImpl::reportApEvent(const commons::ConfigApEvent& event) {
  base::log(base::kLogInfo, "%s ap event: service %d, server code %u, code %u, link %d, %s",
            kConfigHostTag, event.service_type, event.server_code, event.code, event.link_type,
            ip::addressToLogString(event.server_address).c_str());
}

std::function<std::shared_ptr<commons::ConfigService>(ServiceEnvironment&, const ApRequestDetail&,
                                                      bool)>
makeConfigServiceFactory(std::function<base::EventBus*()> eventBus) {
  return [eventBus = std::move(eventBus)](ServiceEnvironment& environment,
                                          const ApRequestDetail& detail, bool enabled) {
    commons::ApRequestDetail request;
    request.device = detail.device;
    request.system = detail.system;
    request.version = detail.version;
    request.vendor = environment.appId();
    request.detail = detail.detail;
    request.install_id = detail.installId;
    request.session_id = detail.sessionId;
    request.arguments_supported = detail.argumentsSupported;
    auto bundle = std::make_shared<ConfigServiceBundle>(
        environment, eventBus ? eventBus() : nullptr, request, enabled);
    return std::shared_ptr<commons::ConfigService>(bundle, &bundle->service);
  };
}

void makeConfigApAnswer(::transport::INetworkTransport* transport, int linkType,
                        const AccessPointGenericResponse& response, commons::ConfigApLink& link,
                        commons::ConfigApResponse& answer) {
  link.link_type = linkType;
  if (transport != nullptr) {
    link.link_type = transport->GetLinkType();
    if (const ip::sockaddr_t* remote = transport->GetRemoteAddress()) {
      link.server_address = ip::addressToString(*remote);
    }
  }
  answer.wan_ip = response.wanIp;
  answer.service_id = response.serviceId;
  answer.uri = response.uri;
  answer.body.assign(response.body.begin(), response.body.end());
  answer.code = response.errorServiceType * 10000 + response.errorCode;
}

}  // namespace zorva::ap
