#include "ap/worker_manager_channel.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/ap_base.h"
#include "ap/ap_records.h"
#include "ap/domain_checker.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/predefined_domains.h"
#include "ap/service_environment.h"
#include "ap/user_account_client.h"
#include "ap/worker_manager_messages.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"

namespace zorva::ap {
namespace {

constexpr char kWorkerManagerTag[] = "[wm]";

const char* kindName(int32_t kind) {
  switch (kind) {
    case 0:
      return "tcp";
    case 1:
      return "udp";
    default:
      return "unknown";
  }
}

bool isDatagramLinkType(int linkType) {
  return linkType == 0 || linkType == 2 || linkType == 3 || linkType == 5;
}

std::string remoteText(transport::INetworkTransport* transport) {
  if (transport == nullptr || transport->GetRemoteAddress() == nullptr) return {};
  return ip::addressToLogString(*transport->GetRemoteAddress());
}

// The string elements of a JSON array parameter; nothing for anything else.
std::vector<std::string> readParamTextList(const std::string& key, int64_t handle) {
  std::vector<std::string> out;
  commons::JsonValue value;
  if (!commons::readParamJson(key, handle, value) || !value.isArray()) return out;
  for (int i = 0; i < value.arraySize(); ++i)
    if (value.isStringAt(i)) out.emplace_back(value.getStringAt(i, ""));
  return out;
}

int statusOfAllocateCode(uint32_t code) {
  if (code == 200) return 6;
  if (code == 400) return 10;
  if (code == 404) return 11;
  if (code >= 411 && code <= 413) return 12;
  if (code == 429) return 13;
  if (code >= 500 && code <= 502) return 14;
  return 15;
}

std::mutex& domainMutex() {
  static std::mutex mu;
  return mu;
}
std::string& domainOverride() {
  static std::string value;
  return value;
}

}  // namespace

// A worker JSON text for the log: the secrets it may carry ("appTicket",
// "workerToken", "token", "appToken", at any depth) masked.
std::string maskedWorkerJson(const std::string& text) {
  commons::JsonValue json(text);
  if (!json.isValid()) return text.empty() ? std::string() : base::maskString(text);
  static const char* const kSecrets[] = {"appTicket", "workerToken", "token", "appToken"};
  std::vector<cJSON*> stack{json.node()};
  while (!stack.empty()) {
    cJSON* parent = stack.back();
    stack.pop_back();
    for (cJSON* node = parent != nullptr ? parent->child : nullptr; node != nullptr;
         node = node->next) {
      if (cJSON_IsString(node) && node->string != nullptr && node->valuestring != nullptr) {
        for (const char* secret : kSecrets)
          if (std::string(node->string) == secret) {
            cJSON_SetValuestring(node, base::maskString(node->valuestring).c_str());
            break;
          }
      }
      if (cJSON_IsObject(node) || cJSON_IsArray(node)) stack.push_back(node);
    }
  }
  return json.toString();
}

namespace {

std::unique_ptr<::commons::packet> makeCommandPacket() {
  return std::make_unique<WorkerCommandPacket>();
}

}  // namespace

const char* workerManagerErrorText(int code) {
  static const char* const kTexts[16] = {"No available worker manager",
                                         "Udp bind socket error",
                                         "Tcp connection error",
                                         "",
                                         "Socket error in connection",
                                         "",
                                         "Server response success",
                                         "Error: Server response has not command",
                                         "Error: App center response without TCP port",
                                         "Error: App center response without valid ip",
                                         "Error: App center response invalid argument",
                                         "Error: no worker request",
                                         "",
                                         "Error: Server request too fast",
                                         "Error: Server temp error",
                                         "Error: Server error"};
  return code >= 0 && code < 16 ? kTexts[code] : "";
}

std::string defaultWorkerDomain() {
  std::lock_guard<std::mutex> lock(domainMutex());
  if (!domainOverride().empty()) return domainOverride();
  // Assembled at run time so the name is not one literal in the binary.
  std::string domain = "worker";
  domain += ".";
  domain += "zorva";
  domain += ".invalid";
  return domain;
}

void setDefaultWorkerDomain(const std::string& domain) {
  std::lock_guard<std::mutex> lock(domainMutex());
  domainOverride() = domain;
}

// ---- server list -------------------------------------------------------------------

void WorkerServerList::addServer(const ip::sockaddr_t& address, int32_t kind, bool preferred,
                                 const std::string& ticket) {
  if (preferred) preferredOnly_ = true;
  if (find(address, kind) != nullptr) return;
  base::log(base::kLogInfo, "%s add %s %s server %s", kWorkerManagerTag, kindName(kind),
            preferred ? "preferred" : "not preferred", ip::addressToLogString(address).c_str());
  worker_channel::WorkerServer server;
  server.address = address;
  server.kind = kind;
  server.preferred = preferred;
  server.ticket = ticket;
  all_.push_back(server);
  candidates_.push_back(std::move(server));
}

const worker_channel::WorkerServer* WorkerServerList::choose(
    int32_t kind, uint64_t nowMs, const std::function<bool(const std::string&)>& isReady,
    bool* waiting) {
  base::log(base::kLogInfo, "%s server_addr_black_list_ size : %zu", kWorkerManagerTag,
            blackList_.size());
  for (const auto& entry : blackList_)
    base::log(base::kLogInfo, "%s server_addr_black_list_ has %s", kWorkerManagerTag,
              ip::addressToLogString(entry).c_str());
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
    if (it->kind != kind) continue;
    if (preferredOnly_ && !it->preferred) continue;
    const std::string ipText = ip::socketAddressToString(it->address);
    if (blackList_.count(ipText) != 0) continue;
    if (it->lastUsedMs != 0 && it->lastUsedMs > nowMs) continue;
    if (isReady && !isReady(ipText)) {
      if (waiting != nullptr) *waiting = true;
      continue;
    }
    it->lastUsedMs = nowMs;
    if (auto* all = find(it->address, it->kind)) all->lastUsedMs = nowMs;
    inUse_.push_back(std::move(*it));
    candidates_.erase(it);
    base::log(base::kLogInfo, "%s selected: %s %s", kWorkerManagerTag, kindName(kind),
              ip::addressToLogString(inUse_.back().address).c_str());
    return &inUse_.back();
  }
  base::log(base::kLogError, "%s No available worker manager can be selected. %zu in list",
            kWorkerManagerTag, all_.size());
  return nullptr;
}

void WorkerServerList::reportFailure(const ip::sockaddr_t& address, int32_t kind) {
  for (auto it = inUse_.begin(); it != inUse_.end(); ++it) {
    if (it->kind != kind || !ip::isSameSocketAddress(it->address, address)) continue;
    base::log(base::kLogInfo, "%s %s %s is reported failure, and will be disabled",
              kWorkerManagerTag, kindName(kind), ip::addressToLogString(address).c_str());
    inUse_.erase(it);
    return;
  }
}

void WorkerServerList::clear() {
  all_.clear();
  candidates_.clear();
  inUse_.clear();
  preferredOnly_ = false;
}

bool WorkerServerList::hasKind(int32_t kind) const {
  return std::any_of(all_.begin(), all_.end(), [kind](const auto& s) { return s.kind == kind; });
}

worker_channel::WorkerServer* WorkerServerList::find(const ip::sockaddr_t& address, int32_t kind) {
  for (auto& server : all_)
    if (server.kind == kind && ip::isSameSocketAddress(server.address, address)) return &server;
  return nullptr;
}

worker_channel::WorkerServer* WorkerServerList::inUse(const std::string& ipText) {
  for (auto& server : inUse_)
    if (ip::socketAddressToString(server.address) == ipText) return &server;
  return nullptr;
}

// ---- throttle ----------------------------------------------------------------------

void WorkerRequestThrottle::submit(std::function<void()> task, uint64_t nowMs) {
  if (nowMs >= nextAllowedMs_) {
    timer_.reset();
    pending_ = nullptr;
    if (task) task();
    return;
  }
  pending_ = std::move(task);
  if (timer_ != nullptr || !timers_) return;
  timer_ = timers_(
      [this] {
        auto task = std::move(pending_);
        pending_ = nullptr;
        timer_.reset();  // the factory's timers may be destroyed in their callback
        if (task) task();
      },
      static_cast<uint32_t>(nextAllowedMs_ - nowMs));
}

void WorkerRequestThrottle::onStatus(int status, uint64_t nowMs) {
  if (status == 13 || status == 14 || status == 15) {
    backoffMs_ = backoffMs_ == 0 ? 4000 : std::min<uint64_t>(backoffMs_ * 2, 30000);
    nextAllowedMs_ = nowMs + backoffMs_;
  } else if (status == 6) {
    nextAllowedMs_ = 0;
    backoffMs_ = 0;
    timer_.reset();
    pending_ = nullptr;
  }
}

// ---- configuration and environment -----------------------------------------------------

WorkerChannelConfig::WorkerChannelConfig() : apDomains(PredefinedDomains::getDomainList(0, -1)) {}

WorkerChannelEnvironment defaultWorkerChannelEnvironment() {
  WorkerChannelEnvironment env;
  env.now = [] { return xpal_tick_now(); };
  env.timers = makeQueueTimerFactory();
  ServiceEnvironment* se = getServiceEnvironment();
  if (se == nullptr) return env;
  env.createClient = [se](IAccessPointVisitor* visitor, const std::string& sid) -> ApClientPtr {
    if (se->apManager() == nullptr) return nullptr;
    return se->apManager()->CreateClient(visitor, se->ipstackSelector(), se->appId(), sid, 0);
  };
  env.initializeApList = [se](bool force) {
    if (se->apBase() != nullptr) se->apBase()->initializeApList(force);
  };
  env.applyPortConfig = [se](const std::vector<std::string>& domains,
                             const std::vector<uint16_t>& ports) {
    if (se->apBase() == nullptr) return;
    ApPortConfig config;
    if (!domains.empty()) config.domains = domains;
    if (!ports.empty()) config.defaultPorts = ports;
    se->apBase()->initialize(&config);
  };
  env.createTcpTransport = [se](transport::INetworkTransportObserver* observer,
                                transport::TlsOptions&& options) -> transport::TransportPtr {
    if (se->transportFacility() == nullptr) return nullptr;
    return se->transportFacility()->CreateTcpTransport(observer, false, std::move(options));
  };
  env.createUdpTransport =
      [se](transport::INetworkTransportObserver* observer) -> transport::TransportPtr {
    if (se->transportFacility() == nullptr) return nullptr;
    return se->transportFacility()->CreateUdpTransport(observer, false, nullptr, 0);
  };
  // Worker links follow the access-point stack: TLS for its "tcptls" kinds.
  env.tlsPreference = [se] {
    const uint32_t type = se->getApLinkType();
    return type == 2 || type == 3 || type == 5;
  };
  env.domainChecker = se->domainChecker();
  if (se->networkMonitor()) env.networkChanged = &se->networkMonitor()->networkChanged;
  if (se->transportFacility() != nullptr)
    env.facilityChanged = &se->transportFacility()->changeSignal;
  return env;
}

// ---- channel ----------------------------------------------------------------------

WorkerManagerChannel::WorkerManagerChannel(WorkerCallContext context,
                                           WorkerChannelCallbacks callbacks, int32_t silenceLimitMs,
                                           bool tls, WorkerChannelEnvironment env)
    : context_(std::move(context)),
      callbacks_(std::move(callbacks)),
      env_(std::move(env)),
      silenceLimitMs_(silenceLimitMs),
      forceTls_(tls),
      throttle_(env_.timers),
      uriTable_(std::make_unique<::commons::UriHandlerTable>()) {
  readTls();
  if (env_.createClient) client_ = env_.createClient(this, context_.callId);
  if (env_.facilityChanged != nullptr)
    env_.facilityChanged->connect(this, [this](int) { onFacilityChanged(); });
  if (env_.networkChanged != nullptr)
    env_.networkChanged->connect(this, [this] { onNetworkChanged(); });
  uriTable_->registerHandler(
      kWorkerCommandUri, &makeCommandPacket,
      [this](::commons::packet& message, void*, bool) { onCommandPacket(message); });
  if (client_ != nullptr) client_->SetRequestPolicy(2);
  initializeApList();
}

WorkerManagerChannel::~WorkerManagerChannel() {
  *alive_ = false;
  if (env_.networkChanged != nullptr) env_.networkChanged->disconnect(this);
  if (env_.facilityChanged != nullptr) env_.facilityChanged->disconnect(this);
  if (env_.domainChecker != nullptr) env_.domainChecker->removeVisitorEverywhere(this);
  responseTimer_.reset();
  domainCheckTimer_.reset();
  deferredTimer_.reset();
  client_.reset();
  link_.reset();
}

uint64_t WorkerManagerChannel::now() const { return env_.now ? env_.now() : xpal_tick_now(); }

void WorkerManagerChannel::readTls() {
  tls_ = forceTls_ || (env_.tlsPreference && env_.tlsPreference());
}

void WorkerManagerChannel::initializeApList() {
  base::log(base::kLogInfo, "%s initialized ap list", kWorkerManagerTag);
  const std::vector<std::string> apList = readParamTextList("rtc.ap_list", context_.paramHandle);
  const std::vector<std::string> relayList =
      readParamTextList("rtc.media_relay_ap_list", context_.paramHandle);
  if (apList.empty() && relayList.empty()) {
    if (env_.initializeApList) env_.initializeApList(false);
    return;
  }
  if (client_ == nullptr) return;
  if (!relayList.empty()) {
    client_->SetDnsAddresses(
        relayList, commons::readParamUint16("rtc.media_relay_ap_port", context_.paramHandle));
  } else {
    client_->SetDnsAddresses(apList, commons::readParamUint16("rtc.ap_port", context_.paramHandle));
  }
}

void WorkerManagerChannel::setTestOverridesForTest(const std::string& workerAddress,
                                                   bool disableDomainVerification) {
  testWorkerAddress_ = workerAddress;
  testSkipDomainVerification_ = disableDomainVerification;
}

void WorkerManagerChannel::reset() {
  if (link_ != nullptr && link_->GetRemoteAddress() != nullptr)
    servers_.reportFailure(*link_->GetRemoteAddress(), kind_);
  link_.reset();
  currentWorker_.clear();
  responseTimer_.reset();
  requesting_ = false;
  if (client_ != nullptr) client_->StopRequest();
  servers_.clear();
}

void WorkerManagerChannel::setConfig(const WorkerChannelConfig& config) {
  reset();
  config_ = config;
  kind_ = config.kind;
  if (env_.applyPortConfig) env_.applyPortConfig(config.apDomains, config.apPorts);
  if (!config.apIps.empty() && client_ != nullptr)
    client_->SetDnsAddresses(config.apIps, config.apIpPort);
  state_ = 1;
}

int WorkerManagerChannel::requestWorkers(const std::string& serviceName,
                                         const std::string& requestJson) {
  if (state_ != 1) return -3;
  std::weak_ptr<bool> alive = alive_;
  throttle_.submit(
      [this, alive, serviceName, requestJson] {
        if (alive.expired()) return;
        WorkerManagerApRequest request;
        request.serviceName = serviceName;
        request.request = requestJson;
        requestBody_ = packToString(request);
        sendApRequest();
        state_ = 2;
      },
      now());
  return 0;
}

void WorkerManagerChannel::sendApRequest() {
  requesting_ = true;
  base::log(base::kLogInfo, "%s Send AP Request", kWorkerManagerTag);
  requestTimeMs_ = xpal_time_ms();
  if (client_ != nullptr && !requestBody_.empty())
    client_->SendRequest(kWorkerManagerApRequestUri, kWorkerManagerApServiceId, requestBody_, "",
                         "", -1);
}

int WorkerManagerChannel::sendCommand(const std::string& json) {
  if (link_ == nullptr || !link_->IsConnected()) return -3;
  WorkerCommandPacket packet;
  packet.json = json;
  return link_->SendPacket(packet);
}

ip::sockaddr_t WorkerManagerChannel::getCurrentServerAddress() const {
  if (link_ != nullptr && link_->IsConnected() && link_->GetRemoteAddress() != nullptr)
    return *link_->GetRemoteAddress();
  return ip::sockaddr_t{};
}

void WorkerManagerChannel::OnPacket(transport::INetworkTransport* transport,
                                    const AccessPointGenericResponse& response, bool* done) {
  if (response.body.empty() || response.serviceId != kWorkerManagerApServiceId ||
      response.uri != kWorkerManagerApResponseUri)
    return;
  WorkerManagerApResponse answer;
  ::commons::unpacker up(response.body.data(), response.body.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  if (up.readHeader(service, uri)) answer.unmarshall(up);
  const int linkType = transport != nullptr ? transport->GetLinkType() : -1;
  const char linkChar = isStreamLinkType(linkType) ? 't' : 'u';
  base::log(base::kLogInfo, "[wm/%c] onGetWorkerManagerRes return with %s, %s", linkChar,
            answer.text.c_str(), maskedWorkerJson(answer.answer).c_str());

  commons::JsonValue json(answer.answer);
  const std::string command = json.isValid() ? json.getString("command", "") : "";
  if (command == "renewTicket") {
    RenewTicketResponse renew;
    readRenewTicketResponse(answer.answer, renew);
    const ip::sockaddr_t current = getCurrentServerAddress();
    if (auto* server = servers_.find(current, kind_)) server->ticket = renew.appTicket;
    return;
  }

  if (context_.reportApEvent) {
    ApResponse event;
    event.serviceId = response.serviceId;
    event.requestTs = requestTimeMs_;
    event.serverTs = response.serverTs;
    event.errorCode = response.errorServiceType * 10000 + response.errorCode;
    event.eventCode = static_cast<int32_t>(mapApOutcomeCode(response.errorCode));
    event.extraText1 = answer.text;
    event.extraText2 = answer.answer;
    if (transport != nullptr && transport->GetRemoteAddress() != nullptr)
      event.extraText3 = ip::addressToString(*transport->GetRemoteAddress());
    event.longConnection = isStreamLinkType(linkType) ? 2 : 1;
    event.successMark = 1;
    context_.reportApEvent(event);
  }

  if (response.errorCode != 0) {
    base::log(base::kLogWarning, "[wm/%c] GetWorkerManagerRes failed with code %u", linkChar,
              response.errorCode);
    *done = false;
    return;
  }
  if (state_ != 2) {
    *done = false;
    return;
  }
  requesting_ = false;
  state_ = 3;
  WorkerAllocateResponse allocate;
  readWorkerAllocateResponse(answer.answer, allocate);
  const int status = statusOfAllocateCode(allocate.code);
  throttle_.onStatus(status, now());
  if (status != 6) {
    base::log(base::kLogWarning, "%s Server response with error: %d", kWorkerManagerTag,
              static_cast<int>(allocate.code));
    *done = false;
    reportStatus(status);
    return;
  }
  const bool preferred = response.isPreferredHost;
  for (const auto& worker : allocate.servers) {
    const std::string ipText = ip::canonicalIpString(worker.address);
    if (ipText.empty()) {
      reportStatus(9);
      continue;
    }
    if (env_.domainChecker != nullptr) env_.domainChecker->queryDns(this, ipText);
    const uint32_t port = tls_ ? worker.tcps : worker.tcp;
    if (port == 0 || port > 0xFFFF) {
      base::log(base::kLogWarning, "%s port is 0 in %s mode, %s", kWorkerManagerTag,
                tls_ ? "tcptls" : "tcp", maskedWorkerJson(answer.answer).c_str());
      reportStatus(8);
      continue;
    }
    ip::sockaddr_t address = ip::parseAddress(ipText, static_cast<uint16_t>(port));
    ip::mapToNat64Address(response.nat64Prefix, address);
    servers_.addServer(address, 0, preferred, allocate.appTicket);
  }
  *done = true;
  std::weak_ptr<bool> alive = alive_;
  defer([this, alive] {
    if (!alive.expired() && callbacks_.onWorkersReady) callbacks_.onWorkersReady(this, 0);
  });
  chooseAndConnect();
}

void WorkerManagerChannel::OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int) {
  base::log(base::kLogInfo, "%s waiting for response timeout, size %zu", kWorkerManagerTag,
            servers.size());
  if (!context_.reportApEvent) return;
  ApResponse event;
  event.serviceId = kWorkerManagerApServiceId;
  event.requestTs = requestTimeMs_;
  event.elapsedMs = static_cast<uint32_t>(xpal_time_ms() - requestTimeMs_);
  event.eventCode = 104;
  for (const auto& server : servers) {
    ApServerRecord record;
    record.address = ip::socketAddressToString(server);
    record.port = ip::addressPort(server);
    event.servers.push_back(record);
  }
  context_.reportApEvent(event);
}

void WorkerManagerChannel::chooseAndConnect() {
  if (!servers_.hasKind(kind_)) {
    reportStatus(0);
    return;
  }
  ip::sockaddr_t chosen{};
  if (!testWorkerAddress_.empty()) {
    std::string host;
    uint16_t port = 0;
    if (!ip::splitHostPort(testWorkerAddress_, host, port)) host = testWorkerAddress_;
    chosen = ip::parseAddress(host, port);
  } else {
    bool waiting = false;
    std::function<bool(const std::string&)> isReady;
    if (env_.domainChecker != nullptr)
      isReady = [this](const std::string& ipText) { return env_.domainChecker->isReady(ipText); };
    const auto* server = servers_.choose(kind_, now(), isReady, &waiting);
    if (server == nullptr) {
      if (!waiting) {
        reportStatus(0);
        return;
      }
      if (!domainCheckRegistered_) {
        domainCheckRegistered_ = true;
        std::weak_ptr<bool> alive = alive_;
        env_.domainChecker->addVisitor(this, [this, alive](const std::string&) {
          if (alive.expired()) return;
          env_.domainChecker->removeVisitor(this);
          domainCheckRegistered_ = false;
          domainCheckTimer_.reset();
          chooseAndConnect();
        });
      }
      if (domainCheckTimer_ == nullptr && env_.timers)
        domainCheckTimer_ = env_.timers([this] { onDomainCheckTimer(); }, kDomainCheckTimerMs);
      return;
    }
    chosen = server->address;
  }
  currentWorker_ = ip::socketAddressToString(chosen);

  std::string tlsName;
  if (tls_ && !testSkipDomainVerification_) tlsName = defaultWorkerDomain();
  transport::TransportPtr link;
  if (kind_ == 1) {
    if (env_.createUdpTransport) link = env_.createUdpTransport(this);
  } else {
    transport::TlsOptions options(tls_ ? 1 : 0);
    options.skipHostCheck = tlsName.empty() ? 1 : 0;
    options.serverName = tlsName;
    options.verifyDomain = tlsName;
    if (tls_ && commons::readParamBool("rtc.worker_channel_all_cipher", context_.paramHandle))
      options.cipherSuites = {kWorkerWideCipherList};
    if (env_.createTcpTransport) link = env_.createTcpTransport(this, std::move(options));
  }
  link_ = std::move(link);
  if (link_ == nullptr) return;
  link_->Connect(chosen, ip::sockaddr_t{});
  if (responseTimer_ == nullptr && env_.timers)
    responseTimer_ = env_.timers([this] { onResponseTimer(); }, kResponseTimerMs);
}

void WorkerManagerChannel::reportStatus(int code) {
  responseTimer_.reset();
  if (callbacks_.onStatus) {
    std::weak_ptr<bool> alive = alive_;
    defer([this, alive, code] {
      if (!alive.expired() && callbacks_.onStatus) callbacks_.onStatus(this, code);
    });
  }
  base::log(base::kLogInfo, "%s code with %d, %s", kWorkerManagerTag, code,
            workerManagerErrorText(code));
}

void WorkerManagerChannel::defer(std::function<void()> call) {
  deferred_ = std::move(call);
  if (deferredTimer_ != nullptr || !env_.timers) return;
  deferredTimer_ = env_.timers(
      [this] {
        auto call = std::move(deferred_);
        deferred_ = nullptr;
        deferredTimer_.reset();
        if (call) call();
      },
      0);
}

void WorkerManagerChannel::onNetworkChanged() {
  const bool wasRequesting = requesting_;
  reset();
  readTls();
  if (wasRequesting) sendApRequest();
}

void WorkerManagerChannel::onFacilityChanged() {
  readTls();
  reportStatus(3);
  onNetworkChanged();
}

void WorkerManagerChannel::onDomainCheckTimer() {
  base::log(base::kLogWarning, "%s domain check timeout, will request ap again", kWorkerManagerTag);
  if (env_.domainChecker != nullptr) env_.domainChecker->removeVisitor(this);
  domainCheckRegistered_ = false;
  domainCheckTimer_.reset();
  requesting_ = true;
  onNetworkChanged();
}

void WorkerManagerChannel::onResponseTimer() {
  if (currentWorker_.empty()) return;
  auto* server = servers_.inUse(currentWorker_);
  if (server == nullptr) return;
  if (now() - server->lastUsedMs < static_cast<uint64_t>(std::max(silenceLimitMs_, 0))) return;
  servers_.reportFailure(server->address, server->kind);
  reportStatus(5);
}

void WorkerManagerChannel::OnConnect(transport::INetworkTransport* transport, bool connected) {
  const int linkType = transport->GetLinkType();
  base::log(base::kLogInfo, "%s %s - %s with %s", kWorkerManagerTag, linkTypeName(linkType),
            connected ? "connected" : "disconnected", remoteText(transport).c_str());
  if (!connected) {
    reportStatus(isDatagramLinkType(linkType) ? 1 : 2);
    return;
  }
  if (callbacks_.onConnected) {
    state_ = 4;
    callbacks_.onConnected(this);
  }
}

void WorkerManagerChannel::OnError(transport::INetworkTransport* transport, int) {
  base::log(base::kLogError, "%s %s - socket error with %s", kWorkerManagerTag,
            linkTypeName(transport->GetLinkType()), remoteText(transport).c_str());
  reportStatus(4);
}

int WorkerManagerChannel::OnData(transport::INetworkTransport* transport, const uint8_t* data,
                                 size_t length) {
  const int all = static_cast<int>(std::min<size_t>(length, INT32_MAX));
  if (callbacks_.onRawData) {
    // The owner took every byte: say so, or a stream would offer them again.
    callbacks_.onRawData(this, data, length);
    return all;
  }
  if (length < 3) return 0;
  const size_t frameLength = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
  if (frameLength > length) return 0;
  if (frameLength < 7) return all;
  if (auto* server = servers_.inUse(currentWorker_)) server->lastUsedMs = now();
  ::commons::unpacker up(data, frameLength);
  up.rewind();
  const uint16_t service = static_cast<uint16_t>(data[2] | (data[3] << 8));
  const uint16_t uri = static_cast<uint16_t>(data[4] | (data[5] << 8));
  std::weak_ptr<bool> alive = alive_;
  uriTable_->dispatch(nullptr, up, service, uri, isDatagramLinkType(transport->GetLinkType()));
  (void)alive;
  return static_cast<int>(frameLength);
}

void WorkerManagerChannel::onCommandPacket(::commons::packet& message) {
  const auto& packet = static_cast<WorkerCommandPacket&>(message);
  commons::JsonValue json(packet.json);
  const std::string command = json.isValid() ? json.getString("command", "") : "";
  if (command.empty()) {
    base::log(base::kLogWarning, "%s Get empty command, %s", kWorkerManagerTag,
              maskedWorkerJson(packet.json).c_str());
    reportStatus(7);
    return;
  }
  if (callbacks_.onCommand) callbacks_.onCommand(this, command, packet.json);
}

}  // namespace zorva::ap
