#include "rtc/signaling/vocs_client.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/ap_base.h"
#include "ap/ap_edge_packets.h"
#include "ap/config_service_host_impl.h"
#include "ap/ipstack_selector_adapter.h"
#include "ap/predefine_ip_list.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "commons/cache_manager.h"
#include "commons/clock.h"
#include "commons/config/config_service.h"
#include "commons/config/config_service_host.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "commons/network_info.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/signaling/vocs_requests.h"
#include "rtc/signaling/vos_events.h"
#include "transport/network_transport.h"
#include "transport/stream_transport.h"
#include "transport/transport_facility.h"

namespace zorva::rtc {

namespace {

constexpr int kVocsTraceCategory = 0x100000;

// The remote-configuration answer in the form the configuration service
// reads, handed on as an answer of another path with the connection id.
void vocsForwardTdsAnswer(transport::INetworkTransport* transport,
                          const ap::AccessPointGenericResponse& response, bool* done,
                          int connectionId) {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  commons::ConfigService* service = env != nullptr ? env->configService() : nullptr;
  if (service == nullptr) return;
  commons::ConfigApLink link;
  commons::ConfigApResponse answer;
  ap::makeConfigApAnswer(transport, 0, response, link, answer);
  bool handled = done != nullptr ? *done : false;
  service->onApPacket(link, answer, handled, true, static_cast<uint32_t>(connectionId));
  if (done != nullptr) *done = handled;
}

}  // namespace

int32_t vocsEventCodeForApCode(uint32_t apCode) {
  switch (apCode) {
    case 14:
      return vocs_code::kApCode14;
    case 7:
      return vocs_code::kApCode7;
    case 19:
      return vocs_code::kNoServer;
    case 10:
    case 13:
      return vocs_code::kApCodes10And13;
    case 5:
    case 9:
    case 11:
    case 12:
    case 15:
      return vocs_code::kApKeyCodes;
    case 23:
      return vocs_code::kApCode23;
    default:
      return vocs_code::kApOther;
  }
}

VocsEnvironment defaultVocsEnvironment() {
  VocsEnvironment env;
  ap::ServiceEnvironment* se = ap::getServiceEnvironment();
  if (se == nullptr) return env;
  env.createClient = [se](ap::IAccessPointVisitor* visitor, const std::string& callId) {
    ap::AccessPointManager* manager = se->apManager();
    if (manager == nullptr) return ap::ApClientPtr();
    return manager->CreateClient(visitor, se->ipstackSelector(), se->appId(), callId, 0);
  };
  env.initializeApList = [se](bool force) {
    if (ap::ApBase* base = se->apBase()) base->initializeApList(force);
  };
  env.appId = [se] { return se->appId(); };
  env.areaName = [se] { return se->getAreaName(); };
  env.systemText = [se] {
    return se->configService() != nullptr ? se->configService()->detail().system : std::string();
  };
  env.deviceText = [se] {
    return se->configService() != nullptr ? se->configService()->detail().device : std::string();
  };
  env.versionText = [se] {
    return se->configService() != nullptr ? se->configService()->detail().version : std::string();
  };
  env.customizedTag = [se] {
    return se->configService() != nullptr ? se->configService()->getCustomizedTag()
                                           : std::string();
  };
  env.clientInfoDetail = [se] {
    return se->configService() != nullptr ? commons::makeClientInfoDetail(*se->configService())
                                           : std::unordered_map<std::string, std::string>();
  };
  env.localApCrypto = [] {
    return commons::getConfigBool(ap::kEnableCryptoAccessKey).value_or(false);
  };
  env.proxyEnabled = [se] {
    transport::TransportFacility* f = se->transportFacility();
    return f != nullptr && f->IsProxyActive();
  };
  env.setVid = [se](uint32_t vid) {
    if (transport::TransportFacility* f = se->transportFacility()) f->SetVid(vid);
    if (commons::IdCache* ids = se->idCache()) ids->setVid(static_cast<int32_t>(vid));
  };
  env.updateAdvancedAreaName = [se](const std::string& name) {
    if (ap::PredefineIpList* list = se->predefinedIps()) list->updateAdvancedAreaName(name);
  };
  env.onTdsResponse = vocsForwardTdsAnswer;
  env.localAddresses = [] { return commons::getLocalIpAddresses(""); };
  if (transport::TransportFacility* f = se->transportFacility()) {
    env.transportChanged = &f->changeSignal;
    env.proxyChanged = &f->proxyChangeSignal;
  }
  return env;
}

VocsClient::VocsClient(VocsCallView& call, Context context, IsActivityTimedout activityTest,
                       VocsEnvironment env)
    : call_(call),
      store_(call.parameterStore()),
      signals_(context),
      activityTest_(std::move(activityTest)),
      env_(std::move(env)) {
  commons::ScopedTraceEvent trace(kVocsTraceCategory,
                                  "VocsClient::VocsClient(CallContext&, Context&&, "
                                  "IsActivityTimedout&&)");
  localApCrypto_ = env_.localApCrypto && env_.localApCrypto();
  joining_ = true;
  if (env_.createClient) client_ = env_.createClient(this, call_.callId());
  if (client_) {
    client_->SetRequestPolicy(0);
    client_->SetRequestTimeout(kRtcConnectionTimeoutPeriod.read(store_));
  }
  if (env_.transportChanged != nullptr) {
    env_.transportChanged->connect(this, [this](int) { OnTransportChanged(); });
  }
  call_.callSignals().localApUpdate.connect(this, [this](bool force) { onLocalApUpdate(force); });
  initializeVocsList(false);
  if (signals_.joinChannel != nullptr) {
    signals_.joinChannel->connect(
        this, [this](const protocol::CmdJoinChannel& c) { onJoinChannel(c); });
  }
  if (signals_.refreshVosList != nullptr) {
    signals_.refreshVosList->connect(
        this, [this](HeavyReconnectionReason r) { onRefreshVosList(r); });
  }
  if (signals_.findVos != nullptr) signals_.findVos->connect(this, [this] { onFindVos(); });
  if (signals_.networkInformationChanged != nullptr) {
    signals_.networkInformationChanged->connect(
        this, [this](uint8_t changed, uint32_t oldType, uint32_t newType) {
          onNetworkChanged(changed, oldType, newType);
        });
  }
  if (env_.proxyChanged != nullptr) {
    env_.proxyChanged->connect(
        this, [this](uint32_t, uint32_t, std::string, uint32_t, std::string) { clearWanIps(); });
  }
  base::log(base::kLogInfo, "%s[vocs] uid:%u vocs initialized", call_.getLogTag(),
            call_.getLocalUid());
}

VocsClient::~VocsClient() {
  *alive_ = false;
  localClient_.reset();
  localAddresses_.clear();
  secondLocalAddresses_.clear();
  client_.reset();
  clearWanIps();
  activityTest_ = nullptr;
  disconnectAllSignals();
}

bool VocsClient::clientKindOn() const { return env_.clientKindSwitch && env_.clientKindSwitch(); }

uint32_t VocsClient::serviceIdFor(bool creating) const {
  return clientKindOn() && creating ? 17 : 1;
}

bool VocsClient::emitEvent(const signal::VocsEventData& event) {
  if (signals_.vocsEvent == nullptr) return true;
  const std::shared_ptr<bool> alive = alive_;
  signals_.vocsEvent->emit(event);
  return *alive;
}

void VocsClient::initializeVocsList(bool force) {
  commons::ScopedTraceEvent trace(kVocsTraceCategory, "void VocsClient::initializeVocsList(bool)");
  base::log(base::kLogInfo, "%s[vocs] initialized vocs list", call_.getLogTag());
  if (!kRtcVocsList.read(store_).empty()) {
    loadVocsFromConfig();
  } else if (env_.initializeApList) {
    env_.initializeApList(force);
  }
}

bool VocsClient::loadVocsFromConfig() {
  commons::ScopedTraceEvent trace(kVocsTraceCategory, "bool VocsClient::loadVocsFromConfig()");
  const uint16_t port = kRtcVocsPort.read(store_);
  const commons::StringList list = kRtcVocsList.read(store_);
  if (client_) client_->SetDnsAddresses(list, port);
  return true;
}

void VocsClient::onJoinChannel(const protocol::CmdJoinChannel& /*command*/) {
  commons::ScopedTraceEvent trace(
      kVocsTraceCategory, "void VocsClient::onJoinChannel(const protocol::CmdJoinChannel&)");
  base::log(base::kLogInfo, "%s[vocs] uid:%u lookup channel...", call_.getLogTag(),
            call_.getLocalUid());
  if (const signal::VocsEventData* stored = call_.preAllocatedEvent()) {
    if (call_.vendorId() == 0 && stored->vid != 0) call_.setVendorId(stored->vid);
    signal::VocsEventData event = *stored;
    loadVosFromConfig(event.vosList, event.ticket);
    emitEvent(event);
    return;
  }
  totalAnswers_ = 0;
  lookupStartTick_ = commons::tickNowMs();
  joining_ = true;
  onRefreshVosList(heavy_reason::kFirstLookup);
}

void VocsClient::onRefreshVosList(HeavyReconnectionReason reason) {
  commons::ScopedTraceEvent trace(kVocsTraceCategory,
                                  "void VocsClient::onRefreshVosList(HeavyReconnectionReason)");
  cycleAnswers_ = 0;
  localAnswers_ = 0;
  setupLocalAp();
  OpenChannels(true);
  if (reason != heavy_reason::kFirstLookup) call_.callSignals().heavyReconnection.emit(reason);
}

void VocsClient::onFindVos() {
  commons::ScopedTraceEvent trace(kVocsTraceCategory, "void VocsClient::onFindVos()");
  totalAnswers_ = 0;
  cycleAnswers_ = 0;
  localAnswers_ = 0;
  lookupStartTick_ = commons::tickNowMs();
  joining_ = false;
  OpenChannels(false);
}

int VocsClient::OpenChannels(bool creating) {
  commons::ScopedTraceEvent trace(kVocsTraceCategory, "int VocsClient::OpenChannels(bool)");
  if (client_) client_->StopRequest();
  if (call_.linkStatus() == 3) {
    base::log(base::kLogInfo, "%s[vocs] login strategy aborted, opening channel stop",
              call_.getLogTag());
    return -20;
  }
  const ap::ApServerConfig& local = call_.apServerConfig();
  if (local.localOnly != 0 && local.entryList.empty()) {
    base::log(base::kLogInfo,
              "%s[vocs][local-ap] open channel with empty ap address, will ingnore",
              call_.getLogTag());
    return -20;
  }
  if (creating) {
    if (call_.channelName().empty()) {
      base::log(base::kLogError, "%s[vocs] uid:%u invalid channel name to create channel",
                call_.getLogTag(), call_.getLocalUid());
      return -102;
    }
    if (call_.token().empty()) {
      base::log(base::kLogError, "%s[vocs] uid:%u [vocs] invalid app ID or token to create channel",
                call_.getLogTag(), call_.getLocalUid());
      return -101;
    }
    DoRequest(true);
    multiAddressHandled_ = false;
    return 0;
  }
  const std::string appId = env_.appId ? env_.appId() : std::string();
  if (appId.empty()) {
    base::log(base::kLogError, "%s[vocs] uid:%u app id must be specified", call_.getLogTag(),
              call_.getLocalUid());
    return -101;
  }
  DoRequest(false);
  return 0;
}

int VocsClient::DoRequest(bool creating) {
  commons::ScopedTraceEvent trace(kVocsTraceCategory, "int VocsClient::DoRequest(bool)");
  requestInFlight_ = true;
  ap::UniLbsRequest request;
  composeUniLbsRequest(&request, creating);
  const uint32_t serviceId = serviceIdFor(creating);
  const int connectionId = call_.getConnectionId();
  if (call_.apServerConfig().localOnly == 0) {
    base::log(base::kLogInfo, "%s[vocs] Send AP Request", call_.getLogTag());
    std::vector<ap::AccessPointGenericRequest> requests;
    requests.push_back({serviceId, ap::kUniLbsRequestUri, ap::packApMessage(request)});
    if (kRtcEnableTdsRequestOnJoin.read(store_)) {
      ap::AccessPointGenericRequest tds;
      GenerateTdsRequest(&tds);
      requests.push_back(std::move(tds));
    }
    if (client_) client_->SendRequest(requests, std::string(), std::string(), connectionId);
  }
  if (localClient_) {
    request.detail[505] = std::string();
    localClient_->SendRequest(ap::kUniLbsRequestUri, serviceId, ap::packApMessage(request),
                              std::string(), std::string(), connectionId);
    base::log(base::kLogInfo, "%s[vocs][local-ap] Send Local AP Request, service_id: %d",
              call_.getLogTag(), static_cast<int>(serviceId));
  }
  return 0;
}

void VocsClient::OnRequestTimeout() {
  commons::ScopedTraceEvent trace(kVocsTraceCategory, "void VocsClient::OnRequestTimeout()");
  if (activityTest_) activityTest_();
}

void VocsClient::OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int /*waitingMs*/) {
  commons::ScopedTraceEvent trace(
      kVocsTraceCategory,
      "void VocsClient::OnWaitingTimeout(const std::vector<commons::ip::sockaddr_t>&)");
  base::log(base::kLogInfo, "%s[vocs] waiting for response timeout, size %zu", call_.getLogTag(),
            servers.size());
  signal::VocsEventData event;
  event.code = vocs_code::kWaitingTimeout;
  event.serverCode = 0;
  event.serverList = &servers;
  emitEvent(event);
}

void VocsClient::OnCertVerifyFailed(const ip::sockaddr_t& server, int code) {
  commons::ScopedTraceEvent trace(
      kVocsTraceCategory,
      "void VocsClient::OnCertVerifyFailed(const commons::ip::sockaddr_t&, int)");
  base::log(base::kLogInfo, "%s[vocs] cert verify failed with %s, %s", call_.getLogTag(),
            ip::addressToLogString(server).c_str(),
            transport::certVerifyResultName(static_cast<uint32_t>(code)));
  if (code >= 1 && code <= 11) {
    signal::VocsEventData event;
    event.code = vocs_code::kCertFailedBase + code;
    event.serverCode = 0;
    event.serverAddress = &server;
    if (!emitEvent(event)) return;
  } else {
    // Code 0 is the success code: emitting it would report a good lookup.
    base::log(base::kLogError, "%s[vocs] unknown cert verify result %d, no event",
              call_.getLogTag(), code);
  }
  if (kRtcDisableRetryWhenCertFail.read(store_)) {
    if (client_) client_->StopRequest();
    if (localClient_) localClient_->StopRequest();
  }
}

void VocsClient::onNetworkChanged(uint8_t /*ipLayerChanged*/, uint32_t /*oldType*/,
                                  uint32_t /*newType*/) {
  commons::ScopedTraceEvent trace(
      kVocsTraceCategory, "void VocsClient::onNetworkChanged(uint8_t, uint32_t, uint32_t)");
  if (client_) client_->StopRequest();
  initializeVocsList(true);
  ap::ApServerConfig& local = call_.apServerConfig();
  local.secondSet.clear();
  ap::ApServerConfig::rebuildAddressList(local);
  clearWanIps();
  if (signals_.refreshVosList != nullptr && joining_) {
    onRefreshVosList(heavy_reason::kNetworkChanged);
  }
  if (signals_.findVos != nullptr && !joining_) onFindVos();
}

void VocsClient::OnTransportChanged() {
  commons::ScopedTraceEvent trace(kVocsTraceCategory, "void VocsClient::OnTransportChanged()");
  localApCrypto_ = env_.localApCrypto && env_.localApCrypto();
  clearWanIps();
  if (signals_.refreshVosList != nullptr && joining_) {
    onRefreshVosList(heavy_reason::kTransportChanged);
  }
  if (signals_.findVos != nullptr && !joining_) onFindVos();
}

void VocsClient::onLocalApUpdate(bool force) {
  commons::ScopedTraceEvent trace(kVocsTraceCategory, "void VocsClient::onLocalApUpdate(bool)");
  if (!force && call_.joined() && localAnswers_ > 0) {
    if (localClient_) localClient_->SetDnsAddresses(call_.apServerConfig().entryList, 0);
    return;
  }
  OnTransportChanged();
}

void VocsClient::heavyReconnectForMultiIp() {
  commons::ScopedTraceEvent trace(kVocsTraceCategory, "void VocsClient::heavyReconnectForMultiIp()");
  base::log(base::kLogInfo, "%s[vocs] try a heavy reconnection to rejoin channel for multi ip",
            call_.getLogTag());
  base::log(base::kLogInfo, "%s[vocs] heavy reconnection!", call_.getLogTag());
  initializeVocsList(false);
  onRefreshVosList(heavy_reason::kMultipleAddresses);
}

void VocsClient::heavyReconnect(HeavyReconnectionReason reason) {
  commons::ScopedTraceEvent trace(kVocsTraceCategory,
                                  "void VocsClient::heavyReconnect(HeavyReconnectionReason)");
  base::log(base::kLogInfo, "%s[vocs] heavy reconnection!", call_.getLogTag());
  initializeVocsList(false);
  onRefreshVosList(reason);
}

void VocsClient::refreshTicket(const std::string& ticket,
                               const std::vector<VosTicketServer>& servers, bool viaLocalAp) {
  std::vector<::commons::network::AddressTuple> tuples;
  tuples.reserve(servers.size());
  for (const VosTicketServer& s : servers) {
    // The address goes out as its four bytes as they lie in memory.
    std::string bytes(sizeof(s.ip), '\0');
    std::memcpy(bytes.data(), &s.ip, sizeof(s.ip));
    tuples.push_back({std::move(bytes), ntohs(s.port)});
  }
  refreshTicket(ticket, tuples, viaLocalAp);
}

protocol::vos_address_list VocsClient::parseAddressStrings(const std::vector<std::string>& texts,
                                                           const std::string& channelName,
                                                           const std::string& secondId,
                                                           uint16_t obfuscation) {
  (void)secondId;
  protocol::vos_address_list out;
  parseAddressStrings(out, texts, channelName, call_.vendorId(), std::nullopt, obfuscation);
  return out;
}

void VocsClient::refreshTicket(const std::string& ticket,
                               const std::vector<::commons::network::AddressTuple>& servers,
                               bool viaLocalAp) {
  commons::ScopedTraceEvent trace(
      kVocsTraceCategory,
      "void VocsClient::refreshTicket(const std::string&, const std::vector<AddressTuple>&, "
      "bool)");
  if (!call_.joined()) {
    onRefreshVosList(heavy_reason::kFirstLookup);
    return;
  }
  ap::ApEdgeRequestPacket request;
  request.serviceIds = {clientKindOn() ? 17u : 1u};
  request.ts = call_.getLocalUid();
  request.token = ticket;
  request.user = call_.channelName();
  request.addresses = servers;
  const std::string account = call_.getLocalUserAccount();
  if (!account.empty()) request.details[6] = account;
  if (kRtcClientType.read(store_) == 66) {
    request.details[ap::kApEdgeDetailAppId] = env_.appId ? env_.appId() : std::string();
    request.details[ap::kApEdgeDetailProduct] = ap::kApEdgeProductName;
  }
  ap::IAccessPointClient* target = nullptr;
  if (viaLocalAp) {
    if (!localClient_) return;
    base::log(base::kLogInfo, "%s[vocs][local-ap] Send Refresh Ticket Req", call_.getLogTag());
    target = localClient_.get();
  } else {
    base::log(base::kLogInfo, "%s[vocs] Send Refresh Ticket Req", call_.getLogTag());
    target = client_.get();
  }
  if (target == nullptr) return;
  target->SendRequest(ap::kUriApEdgeRequest, clientKindOn() ? 17u : 1u,
                      ap::packApMessage(request), std::string(), std::string(),
                      call_.getConnectionId());
}

}  // namespace zorva::rtc
