#include "pyx/core/pyx_context.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "ap/access_point_manager.h"
#include "ap/ap_records.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/access_token.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/helpers.h"
#include "commons/json_value.h"
#include "pyx/channel/context_channel_host.h"
#include "pyx/core/config_keys.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/core/pyx_reporter.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/core/request_tracker.h"
#include "pyx/link/pyx_session.h"
#include "pyx/link/session_config.h"
#include "pyx/message/message_encryptor.h"
#include "tracer/api_param_hiding.h"
#include "transport/transport_facility.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

constexpr char kContextTag[] = "[pyx-ctx]";
// Priority the context's parameters are written at.
constexpr int kParameterPriority = 50;
// The service environment's list kinds the proxy entries are made of.
constexpr int kProxyDomainKindA = 4;
constexpr int kProxyDomainKindB = 5;
constexpr int kProxyIpKindA = 2;
constexpr int kProxyIpKindB = 3;
constexpr int kLogUploadDomainKind = 13;
constexpr uint32_t kProxyKindCloudTcp = 13;
constexpr uint32_t kProxyKindHttp = 17;

std::atomic<PyxContext*> g_current{nullptr};

std::string contextTextOrEmpty(const char* text) {
  return text ? std::string(text) : std::string();
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Fills one proxy entry: two domains and two IP lists appended, the three
// port lists replaced.
void assignEntry(::transport::ProxySelectorLists& entry, const std::string& domainA,
                 const std::string& domainB, const std::vector<std::string>& ipsA,
                 const std::vector<std::string>& ipsB, commons::PortList portsA,
                 commons::PortList portsB, commons::PortList portsC) {
  entry.hosts[0].push_back(domainA);
  entry.hosts[1].push_back(domainB);
  entry.hosts[2].insert(entry.hosts[2].end(), ipsA.begin(), ipsA.end());
  entry.hosts[3].insert(entry.hosts[3].end(), ipsB.begin(), ipsB.end());
  entry.ports[0] = std::move(portsA);
  entry.ports[1] = std::move(portsB);
  entry.ports[2] = std::move(portsC);
}

}  // namespace

const char* getSdkVersionString() { return "2.2.2"; }
const char* getBuildNumberString() { return "409756"; }

PyxContext::PyxContext(IPyxServiceBinding& service, const PyxConfig& config)
    : signals_(std::make_unique<PyxContextSignals>()),
      service_(service),
      appId_(contextTextOrEmpty(config.appId)),
      userId_(contextTextOrEmpty(config.userId)),
      encryptionMode_(config.encryptionConfig.encryptionMode),
      areaCode_(static_cast<int32_t>(config.areaCode)),
      eventHandler_(config.eventHandler) {
  renewInstanceId();
  const PyxClientSeams& seams = pyxClientSeams();
  channelManager_ = seams.makeChannelManager ? seams.makeChannelManager(*this)
                                             : makeContextChannelManager(*this);
  notifier_ = std::make_unique<PyxEventNotifier>(config.eventHandler);
  makeApManager();

  char suffix[32];
  std::snprintf(suffix, sizeof(suffix), "%p", static_cast<void*>(this));
  configPath_ = std::string(kPyxContextConfigPrefix) + suffix;
  xpal_kobj_mkdir(0, configPath_.c_str());
  configHandle_ = xpal_kobj_open(0, configPath_.c_str(), XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  if (configHandle_ <= 0) {
    // Every key then reads as its zero value; the client still answers.
    base::log(base::kLogError, "%s cannot open configuration directory %s: %lld", kContextTag,
              configPath_.c_str(), static_cast<long long>(configHandle_));
    configHandle_ = 0;
  } else {
    config::registerMessagingDefaults(configHandle_,
                                      service_.predefinedDomain(kLogUploadDomainKind));
    config::registerChannelDefaults(configHandle_);
    config::registerMessageDefaults(configHandle_);
  }

  // Without a test's sender, publish goes to the owned message manager.
  if (seams.makeMessageSender) messageSender_ = seams.makeMessageSender(*this);
  logUploader_ = std::make_unique<PyxLogUploader>(*this, service_.makeLogResultUploader());
  encryptor_ = std::make_unique<PyxMessageEncryptor>();
  requestTracker_ = std::make_unique<PyxRequestTracker>();
  sessionConfig_ = std::make_unique<PyxSessionConfig>(configHandle_, config);
  linkStateMachine_ = std::make_unique<PyxLinkStateMachine>(*this);
  reporter_ = std::make_unique<PyxReporter>(*this);
  modules_ = std::make_unique<PyxContextModules>(*this, config.presenceTimeout);
  base::log(base::kLogInfo, "%s sync client create with presence timeout %d", kContextTag,
            static_cast<int>(config.presenceTimeout));

  g_current.store(this);
  setProxyConfig(config.proxyConfig);
  setPrivateConfig(config.privateConfig);
}

PyxContext::~PyxContext() {
  // Nothing of the teardown below is reported: the reporter leaves its
  // signals and stops its timer before the modules go.
  reporter_.reset();
  if (configHandle_ > 0) xpal_kobj_close(configHandle_);
  xpal_kobj_rm(0, configPath_.c_str());
  PyxContext* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  // The channels leave through the modules, which borrow the notifier,
  // tracker and encryptor: the channels go first, then the modules.
  channelManager_.reset();
  modules_.reset();
  requestTracker_.reset();
  notifier_.reset();
  messageSender_.reset();
  linkStateMachine_.reset();
  sessionConfig_.reset();
  encryptor_.reset();
  logUploader_.reset();
  apManager_.reset();
}

void PyxContext::makeApManager() {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  if (env == nullptr || env->apTransportCreator() == nullptr) return;
  ap::ApManagerConfig apConfig;
  apConfig.sniDomain = ap::getApSniDomain();
  apManager_ = std::make_unique<ap::AccessPointManager>(env->apTransportCreator(), apConfig);
  apManager_->SetLinkType(static_cast<int>(env->getApLinkType()));
}

void PyxContext::detachEventHandler() {
  if (notifier_ && eventHandler_) notifier_->removeHandler(eventHandler_);
}

PyxContext* PyxContext::current() { return g_current.load(); }

int PyxContext::updateToken(const char* token) {
  const std::string text = contextTextOrEmpty(token);
  if (text.empty() && token_.empty()) {
    base::log(base::kLogInfo, "%s update token with empty string, set to appid", kContextTag);
    token_ = appId_;
    return 0;
  }
  if (commons::isValidAppIdLength(text)) {
    if (commons::isTokenForAppId(appId_, text)) {
      token_ = text;
      return 0;
    }
    base::log(base::kLogError, "%s pyx session token with inconsistent appid!", kContextTag);
    return kPyxErrAppIdMismatch;
  }
  base::log(base::kLogError, "%s invalid pyx session token", kContextTag);
  return kPyxErrInvalidToken;
}

std::string PyxContext::effectiveAppId() const { return token_.empty() ? appId_ : token_; }

void PyxContext::setTicket(const std::string& ticket) {
  if (!ticket.empty()) ticket_ = ticket;
}

void PyxContext::attachSession(IPyxSession* session) {
  if (session) {
    linksReady_ = true;
  } else {
    linksReady_ = false;
    token_.clear();
  }
  session_ = session;
  if (modules_) modules_->setLoggedIn(session != nullptr);
  if (!session && channelManager_) channelManager_->onLoggedOut();
}

void PyxContext::registerSessionModules(IPyxSession& session) {
  // First: at logout the channels leave while presence, locks and metadata
  // still run.
  if (channelManager_ && channelManager_->module() != nullptr) {
    session.registerModule(channelManager_->module());
  }
  modules_->registerWith(session);
}

IPyxPresence* PyxContext::getPresence() { return modules_ ? modules_->presence() : nullptr; }

void PyxContext::sendSessionPacket(const ::commons::packet& packet) {
  if (!session_) return;
  // The linked session sends on its own links; any other session (stand-in
  // or test double) takes the packet through its interface.
  if (auto* linked = dynamic_cast<PyxSession*>(session_)) {
    linked->sendPacket(packet);
  } else {
    session_->sendModulePacket(packet);
  }
}

bool PyxContext::hasReadyLink() const {
  if (!session_ || !linksReady_) return false;
  if (auto* linked = dynamic_cast<const PyxSession*>(session_)) return linked->isLinkReady();
  return session_->hasReadyLink();
}

IPyxMessageSender& PyxContext::messageSender() {
  if (messageSender_) return *messageSender_;
  return modules_->messageManager();
}

PyxHistoryImpl& PyxContext::historyReader() { return modules_->history(); }
IPyxStorage* PyxContext::getStorage() { return modules_ ? modules_->storage() : nullptr; }
IPyxLock* PyxContext::getLock() { return modules_ ? modules_->lock() : nullptr; }
IPyxHistory* PyxContext::getHistory() { return modules_ ? &modules_->history() : nullptr; }

int64_t PyxContext::getServerTimeMs() { return session_ ? session_->getServerTime() : 0; }

uint64_t PyxContext::getServerTime() { return static_cast<uint64_t>(getServerTimeMs()); }

int PyxContext::setParameters(const std::string& json) {
  commons::JsonValue doc;
  if (!doc.parseText(json)) {
    base::log(base::kLogError, "%s invalid parameters %s when invoke set parameters", kContextTag,
              zorva::tracer::maskSecretParams(json).c_str());
    return kPyxErrInvalidParameter;
  }
  // Parameters may carry proxy passwords, keys and salts.
  base::log(base::kLogInfo, "%s SetParameters %s", kContextTag,
            zorva::tracer::maskSecretParams(json).c_str());
  PyxQpsLimiter::instance()->applyConfig(json);
  const int r = commons::ConfigUtil::setParameters(configHandle_, doc, kParameterPriority, true);
  return r != 0 ? kPyxErrInvalidParameter : 0;
}

void PyxContext::setLogFilter(uint32_t filter) { service_.setLogFilter(filter); }

void PyxContext::setStorageSwitches(bool storage, bool channelSubscribe, bool userSubscribe) {
  storageEnabled_ = storage;
  storageChannelSubscribeEnabled_ = channelSubscribe;
  storageUserSubscribeEnabled_ = userSubscribe;
}

void PyxContext::renewInstanceId() {
  instanceId_ = commons::randomInRange(uint64_t{1} << 32, UINT64_MAX);
}

void PyxContext::setProxyConfig(const PyxProxyConfig& proxy) {
  if (proxy.proxyType == kPyxProxyNone) return;
  proxyType_ = proxy.proxyType;
  const std::string domainA = service_.predefinedDomain(kProxyDomainKindA);
  const std::string domainB = service_.predefinedDomain(kProxyDomainKindB);
  const auto ipsA = service_.predefinedIpList(kProxyIpKindA);
  const auto ipsB = service_.predefinedIpList(kProxyIpKindB);
  ::transport::ProxyConfig record;
  if (proxy.proxyType == kPyxProxyCloudTcp) {
    base::log(base::kLogError,
              "pyx client enable proxy config with cloud tcp, ignore other proxy config");
    record.type = kProxyKindCloudTcp;
    for (int i = 0; i < 3; ++i) {
      assignEntry(record.selectors[i], domainA, domainB, ipsA, ipsB, {1080, 8000, 25000}, {8443},
                  i < 2 ? commons::PortList{8443} : commons::PortList{443});
    }
    service_.applyProxyConfig(record);
    return;
  }
  const std::string server = contextTextOrEmpty(proxy.server);
  const std::string account = contextTextOrEmpty(proxy.account);
  const std::string password = contextTextOrEmpty(proxy.password);

  // Built with the JSON library so that no text can break out of its string.
  cJSON* root = cJSON_CreateObject();
  cJSON* serverArray = cJSON_AddArrayToObject(root, config::kHttpProxyServer.key().c_str());
  cJSON_AddItemToArray(serverArray, cJSON_CreateString(server.c_str()));
  cJSON_AddItemToArray(serverArray, cJSON_CreateNumber(proxy.port));
  cJSON* authArray = cJSON_AddArrayToObject(root, config::kHttpProxyAuth.key().c_str());
  cJSON_AddItemToArray(authArray, cJSON_CreateString(account.c_str()));
  cJSON_AddItemToArray(authArray, cJSON_CreateString(password.c_str()));
  cJSON_AddNumberToObject(root, config::kHttpProxyType.key().c_str(), proxy.proxyType);
  char* text = cJSON_PrintUnformatted(root);
  // The password never reaches the log: the text goes in without the log
  // line setParameters would write.
  commons::JsonValue doc;
  if (text && doc.parseText(text)) {
    PyxQpsLimiter::instance()->applyConfig(text);
    commons::ConfigUtil::setParameters(configHandle_, doc, kParameterPriority, true);
  }
  cJSON_free(text);
  cJSON_Delete(root);
  base::log(base::kLogInfo, "%s SetParameters proxy server %s, account %s, password %s",
            kContextTag, server.c_str(), account.c_str(), password.empty() ? "" : "****");
  base::log(base::kLogInfo, "set proxy config: %d, %s, %d", proxy.proxyType, server.c_str(),
            proxy.port);

  record.type = kProxyKindHttp;
  if (!server.empty()) record.servers.push_back(server);
  record.port = proxy.port;
  const auto apPorts = commons::readParamPortList(config::kProxyApPorts.key(), configHandle_);
  const auto nytPorts = commons::readParamPortList(config::kProxyApNytPorts.key(), configHandle_);
  const auto tlsPorts = commons::readParamPortList(config::kProxyApTlsPorts.key(), configHandle_);
  const auto tls443 = commons::readParamPortList(config::kProxyTls443Ports.key(), configHandle_);
  assignEntry(record.selectors[0], domainA, domainB, ipsA, ipsB, apPorts, nytPorts, tlsPorts);
  assignEntry(record.selectors[1], domainA, domainB, ipsA, ipsB, apPorts, nytPorts, tlsPorts);
  assignEntry(record.selectors[2], domainA, domainB, ipsA, ipsB, apPorts, nytPorts, tls443);
  record.httpProxy.host = server;
  record.httpProxy.port = proxy.port;
  record.httpProxy.userName = account;
  record.httpProxy.password = password;
  service_.applyProxyConfig(record);
}

void PyxContext::setPrivateConfig(const PyxPrivateConfig& config) {
  if (config.accessPointHostsCount == 0 || config.serviceType == 0) return;
  serviceType_ = config.serviceType;
  auto record = std::make_shared<ap::LocalApConfig>();
  for (size_t i = 0; i < config.accessPointHostsCount; ++i) {
    const std::string host = contextTextOrEmpty(config.accessPointHosts[i]);
    if (isIpLiteral(host)) {
      if (std::find(record->ipList.begin(), record->ipList.end(), host) == record->ipList.end()) {
        record->ipList.push_back(host);
      }
    } else {
      record->serverConfig.domains.insert(host);
    }
  }
  IPyxServiceBinding* service = &service_;
  base::runOnQueue(xpal_mpq_main(), 0, "setPrivateConfig", [service, record](uint64_t, void* robj) {
    if (base::isFreeOnly(robj)) return;
    service->applyLocalApConfig(*record);
  });
}

std::string PyxContext::installId() const { return service_.installId(); }

std::vector<std::string> PyxContext::messageChannelNames() {
  return channelManager_ ? channelManager_->messageChannelNames() : std::vector<std::string>();
}

void PyxContext::emitLinkStateChange(const PyxLinkStateChange& change) {
  signals_->linkState.emit(change);
}

}  // namespace zorva::pyx
