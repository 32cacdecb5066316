#include "ap/access_point_client.h"

#include <algorithm>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/access_point_server_address.h"
#include "ap/ipstack_selector_impl.h"
#include "base/log/log_message.h"
#include "commons/helpers.h"
#include "transport/obfuscator_settings.h"
#include "transport/stream_transport.h"

namespace zorva::ap {

namespace {

constexpr char kApClientSource[] = "ap/access_point_client";

// Library log levels.
constexpr int kApClientDebug = 0;
constexpr int kApClientInfo = 1;
constexpr int kApClientWarning = 2;
constexpr int kApClientError = 3;

// The certificate verification results a visitor hears about.
constexpr int kFirstCertFailure = 1;
constexpr int kLastCertFailure = 11;

#define AP_LOG(level) base::LogMessage(kApClientSource, __LINE__, (level)).stream() << Prefix()

uint64_t apClientNowMs() { return static_cast<uint64_t>(commons::steadyClockMs()); }

std::string remoteText(transport::INetworkTransport* transport) {
  if (transport == nullptr) return "N/A";
  const ip::sockaddr_t* remote = transport->GetRemoteAddress();
  return remote != nullptr ? ip::addressToLogString(*remote) : "N/A";
}

ip::sockaddr_t apClientRemoteOf(transport::INetworkTransport* transport) {
  const ip::sockaddr_t* remote = transport != nullptr ? transport->GetRemoteAddress() : nullptr;
  return remote != nullptr ? *remote : ip::sockaddr_t{};
}

std::string linkText(int linkType) {
  return std::string(linkTypeName(linkType)) + "(" + std::to_string(linkType) + ")";
}

bool isTcpTransportLink(int linkType) {
  return linkType == transport::kLinkTcp || linkType == transport::kLinkTcpTcpProxy ||
         linkType == transport::kLinkTcpHttpProxy || linkType == transport::kLinkTcpSocks5;
}

}  // namespace

// ---- free functions ---------------------------------------------------------------------

uint64_t apRequestIntervalMs(uint64_t elapsedMs) {
  struct Step {
    uint64_t below;
    uint64_t wait;
  };
  static constexpr Step kSteps[] = {
      {10000, 2000}, {20000, 4000}, {40000, 8000}, {80000, 16000}, {160000, 30000}};
  for (const Step& step : kSteps) {
    if (elapsedMs < step.below) return step.wait;
  }
  return 30000;
}

int apServerKindOfTransport(int transportLinkType, int managerLinkType, bool obfuscated) {
  if (isTcpTransportLink(transportLinkType)) {
    return managerLinkType == 2 || managerLinkType == 3 || managerLinkType == 5 ? kApServerTls
                                                                                : kApServerDefault;
  }
  if (transportLinkType == transport::kLinkNyt) {
    return obfuscated ? kApServerObfuscatedNyt : kApServerNyt;
  }
  return obfuscated ? kApServerObfuscatedUdp : kApServerDefault;
}

// ---- deferred deletion ------------------------------------------------------------------

class AccessPointClient::CallbackScope {
 public:
  explicit CallbackScope(AccessPointClient* client) : client_(client) { ++client_->callbackDepth_; }
  ~CallbackScope() {
    if (--client_->callbackDepth_ == 0 && client_->deletePending_) delete client_;
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  AccessPointClient* client_;
};

// ---- construction -------------------------------------------------------------------------

AccessPointClient::AccessPointClient(AccessPointManager* manager, ApServerListsPtr serverLists,
                                     IAccessPointVisitor* visitor, ApTransportCreator* creator,
                                     IIpstackSelector* ipstack, std::string appId, std::string sid,
                                     uint16_t limiterKey)
    : manager_(manager),
      serverLists_(serverLists ? std::move(serverLists) : std::make_shared<ApServerLists>()),
      visitor_(visitor),
      creator_(creator),
      ipstack_(ipstack),
      defaultAppId_(std::move(appId)),
      defaultSid_(std::move(sid)),
      limiterKey_(limiterKey) {}

AccessPointClient::~AccessPointClient() {
  if (manager_ != nullptr) manager_->RemoveClient(this);
  processTimer_.reset();
  cleanupTimer_.reset();
  ClearWaiting();
  packet_.reset();
}

void AccessPointClient::Release() {
  if (callbackDepth_ > 0) {
    deletePending_ = true;
    return;
  }
  delete this;
}

std::string AccessPointClient::Prefix() const {
  std::string out;
  if (connectionId_ != -1) out = "[CONN-" + std::to_string(connectionId_) + "]";
  const uint32_t serviceId = serviceIds_.empty() ? 0 : serviceIds_.front();
  out += "[ap-" + std::to_string(serviceId) + "][" + apServiceTypeName(serviceId) + "] ";
  return out;
}

// ---- requests -----------------------------------------------------------------------------

void AccessPointClient::SendRequest(uint16_t uri, uint32_t serviceId, const std::string& body,
                                    const std::string& appId, const std::string& sid,
                                    int32_t connectionId) {
  SendRequest({AccessPointGenericRequest{serviceId, uri, body}}, appId, sid, connectionId);
}

void AccessPointClient::SendRequest(const std::vector<AccessPointGenericRequest>& requests,
                                    const std::string& appId, const std::string& sid,
                                    int32_t connectionId) {
  if (requests.empty()) return;
  if (connectionId != -1) connectionId_ = connectionId;

  packet_ = std::make_unique<AccessPointRequestPacket>();
  packet_->appId = appId.empty() ? defaultAppId_ : appId;
  if (!sid.empty()) defaultSid_ = sid;
  packet_->sid = defaultSid_;

  nextProcessTs_ = 0;
  startTs_ = apClientNowMs();
  finished_ = false;
  opidTable_.clear();
  tries_ = 0;
  dnsCursor_ = 0;
  cleanupTimer_.reset();
  ClearWaiting();
  serviceIds_.clear();

  for (const AccessPointGenericRequest& request : requests) {
    serviceIds_.push_back(request.serviceId);
    packet_->requests.push_back(ApInnerMessage{request.uri, request.body});
  }
  if (!processTimer_ && creator_ != nullptr) {
    processTimer_ = creator_->CreateTimer([this] { OnProcessTimer(); }, kProcessPeriodMs);
  }
  AP_LOG(kApClientInfo) << "client: SendRequest";
  // Last: a visitor may release the client inside.
  DoProcess(startTs_);
}

void AccessPointClient::StopRequest() {
  AP_LOG(kApClientInfo) << "client: StopRequest";
  cleanupTimer_.reset();
  processTimer_.reset();
  ClearWaiting();
  finished_ = true;
  if (packet_) packet_->requests.clear();
}

void AccessPointClient::SetDnsAddresses(const std::vector<std::string>& addresses, uint16_t port) {
  dnsAddresses_ = addresses;
  dnsPort_ = port;
  dnsCursor_ = 0;
}

void AccessPointClient::SetNetworkId(int32_t networkId) {
  if (networkId == networkId_) return;
  networkId_ = networkId;
  for (auto& [family, kinds] : *serverLists_) {
    for (auto& [kind, list] : kinds) {
      if (list) list->ReEnableAll();
    }
  }
}

void AccessPointClient::SetCustomRequestPolicy(int32_t threshold, int32_t firstBefore,
                                               int32_t secondBefore, int32_t firstAfter,
                                               int32_t secondAfter) {
  customThreshold_ = threshold;
  customFirstBefore_ = firstBefore;
  customSecondBefore_ = secondBefore;
  customFirstAfter_ = firstAfter;
  customSecondAfter_ = secondAfter;
  policyMode_ = kApPolicyCustom;
}

void AccessPointClient::SetSniDomain(const std::string& domain) {
  sniDomain_ = domain;
  verifyDomain_ = domain;
}

void AccessPointClient::OnSetDnsResult(int serverKind) {
  if (!processTimer_ || finished_ || !dnsAddresses_.empty()) return;
  CallbackScope scope(this);
  AP_LOG(kApClientInfo) << "client: OnSetDnsResult, will try to use DNS to connect";
  const uint64_t now = apClientNowMs();
  for (int family : {kApFamilyIpv4, kApFamilyIpv6}) {
    if ((familyFlags_ & family) == 0) continue;
    const auto it = serverLists_->find(family);
    if (it == serverLists_->end()) continue;
    // A copy: a callback inside may change the shared map.
    const ApServerKindLists lists = it->second;
    SendAttempt(1, 0, now, &lists, true, serverKind);
  }
}

size_t AccessPointClient::pendingRequestCountForTest() const {
  return packet_ ? packet_->requests.size() : 0;
}

// ---- the attempt cycle ------------------------------------------------------------------

void AccessPointClient::OnProcessTimer() {
  CallbackScope scope(this);
  if (finished_) {
    processTimer_.reset();
    return;
  }
  const uint64_t now = apClientNowMs();
  AP_LOG(kApClientDebug) << "client: OnProcessTimer now: " << now;
  DoProcess(now);
}

ApAttemptCounts AccessPointClient::AttemptCounts() const {
  if (policyMode_ == kApPolicyCustom) {
    return tries_ < customThreshold_ ? ApAttemptCounts{customFirstBefore_, customSecondBefore_}
                                     : ApAttemptCounts{customFirstAfter_, customSecondAfter_};
  }
  return apAttemptCounts(policyMode_, tries_);
}

void AccessPointClient::DoProcess(uint64_t now) {
  CallbackScope scope(this);
  if (!finished_ && requestTimeoutMs_ != -1 &&
      static_cast<int64_t>(startTs_) + requestTimeoutMs_ < static_cast<int64_t>(now)) {
    finished_ = true;
    if (packet_) packet_->requests.clear();
    AP_LOG(kApClientWarning) << "request timeout";
    if (visitor_ != nullptr) visitor_->OnRequestTimeout();
    return;
  }
  CheckWaiting(now);
  if (now < nextProcessTs_) {
    AP_LOG(kApClientDebug) << "client: not time to DoProcess, now: " << now
                           << " next_process_ts_: " << nextProcessTs_;
    return;
  }
  if (manager_ == nullptr || !packet_) return;
  while (!opidTable_.empty() && opidTable_.begin()->second + kOpidLifetimeMs <= now) {
    opidTable_.erase(opidTable_.begin());
  }
  if (finished_) return;
  const ApAttemptCounts counts = AttemptCounts();
  if (counts.ends()) {
    AP_LOG(kApClientInfo) << "client: DoProcess, already try " << tries_ << " times, will stop.";
    StopRequest();
    return;
  }

  bool sent = false;
  if (!dnsAddresses_.empty()) {
    dnsCursor_ = 0;
    sent = SendAttempt(counts.datagram, counts.stream, now, nullptr, false, 0);
  } else {
    familyFlags_ = ComputeFamilyFlags();
    for (int family : {kApFamilyIpv4, kApFamilyIpv6}) {
      if ((familyFlags_ & family) == 0) continue;
      const auto it = serverLists_->find(family);
      if (it == serverLists_->end()) continue;
      const ApServerKindLists lists = it->second;
      if (SendAttempt(counts.datagram, counts.stream, now, &lists, false, 0)) sent = true;
    }
  }
  if (!sent) return;
  AP_LOG(kApClientInfo) << "client: DoProcess, now: " << now << ", retry times: " << tries_;
  ++tries_;
  const uint64_t interval = apRequestIntervalMs(now - startTs_);
  nextProcessTs_ = now + interval;
  AP_LOG(kApClientDebug) << "next request interval is " << interval;
}

int AccessPointClient::LinkType() const {
  if (linkTypeOverride_ != -1) return linkTypeOverride_;
  return manager_ != nullptr ? manager_->GetLinkType() : 3;
}

bool AccessPointClient::Obfuscated() const {
  return manager_ != nullptr && manager_->GetObfuscator() != nullptr;
}

bool AccessPointClient::ProxyBlocksSelector() const {
  return !bypassProxy_ && creator_ != nullptr && creator_->IsProxyActive();
}

int AccessPointClient::ComputeFamilyFlags() {
  if (ProxyBlocksSelector()) return kIpStackV4;
  return ipstack_ != nullptr ? ipstack_->selectStack() : kIpStackV4;
}

ApTransportOptions AccessPointClient::TransportOptions() const {
  ApTransportOptions options;
  options.bypassProxy = bypassProxy_;
  options.networkId = networkId_;
  options.tlsOption = tlsOption_;
  options.sniDomain = sniDomain_;
  options.verifyDomain = verifyDomain_;
  return options;
}

bool AccessPointClient::SendAttempt(int first, int second, uint64_t now,
                                    const ApServerKindLists* lists, bool restricted,
                                    int wantedKind) {
  if (creator_ == nullptr) return false;
  const int linkType = LinkType();
  const bool obfuscated = Obfuscated();
  const ApTransportOptions options = TransportOptions();
  bool sent = false;

  if (!tcpOnly_) {
    const bool universal = linkType == 1 || linkType == 3 || linkType == 4 || linkType == 5;
    const bool zeroRtt = linkType == 4 || linkType == 5;
    int kind = kApServerDefault;
    if (zeroRtt) {
      kind = kApServerNyt;
    } else if (universal) {
      kind = obfuscated ? kApServerObfuscatedNyt : kApServerNyt;
    } else {
      kind = obfuscated ? kApServerObfuscatedUdp : kApServerDefault;
    }
    for (int i = 0; i < first; ++i) {
      if (restricted && kind != wantedKind) break;
      transport::TransportPtr t =
          universal ? creator_->CreateNyt(this, options) : creator_->CreateUdp(this, options);
      if (t && zeroRtt) {
        t->SetFeatureIds({0});
        AP_LOG(kApClientInfo) << "ap client try use nyt zero rtt";
      }
      if (Keep(std::move(t), kind, lists, now, universal)) sent = true;
    }
  } else {
    second = std::max(first, second);
  }

  const bool tls = linkType == 2 || linkType == 3 || linkType == 5;
  const int streamKind = tls ? kApServerTls : kApServerDefault;
  for (int i = 0; i < second; ++i) {
    if (restricted && streamKind != wantedKind) break;
    transport::TransportPtr t =
        tls ? creator_->CreateTcpTls(this, options) : creator_->CreateTcp(this, options);
    if (Keep(std::move(t), streamKind, lists, now, false)) sent = true;
  }

  if (!cleanupTimer_) {
    cleanupTimer_ = creator_->CreateTimer([this] { OnCleanupTimer(); }, kCleanupPeriodMs);
  }
  return sent;
}

bool AccessPointClient::Keep(transport::TransportPtr transport, int kind,
                             const ApServerKindLists* lists, uint64_t now, bool earlyData) {
  if (!transport) return false;
  transport::INetworkTransport* raw = transport.get();
  // Tracked before it connects: a transport may report its outcome from
  // inside Connect.
  waiting_[raw] = WaitingEntry{now, std::move(transport), true};
  if (ConnectAndSend(raw, kind, lists, now, earlyData)) return true;
  const auto it = waiting_.find(raw);
  if (it != waiting_.end()) {
    transport::TransportPtr unused = std::move(it->second.transport);
    waiting_.erase(it);
  }
  return false;
}

bool AccessPointClient::ConnectAndSend(transport::INetworkTransport* transport, int kind,
                                       const ApServerKindLists* lists, uint64_t now,
                                       bool earlyData) {
  if (transport == nullptr) return false;
  ApRequestRateLimiter* limiter = manager_ != nullptr ? manager_->GetRateLimiter() : nullptr;
  if (limiter != nullptr && !limiter->allow(now, limiterKey_)) return false;

  const int linkType = LinkType();
  auto selectionFailed = [&] {
    AP_LOG(kApClientWarning) << "Select Server failed, transport type = " << linkText(linkType)
                             << ", server_type = " << kind;
  };
  ip::sockaddr_t address{};
  if (!dnsAddresses_.empty()) {
    if (dnsCursor_ >= dnsAddresses_.size()) return false;
    const std::string& text = dnsAddresses_[dnsCursor_++];
    const uint16_t port = dnsPort_ != 0 ? dnsPort_ : defaultApPort(kind, false);
    address = ip::parseAddress(text, port);
    if (ip::socketAddressLength(address) == 0) {
      selectionFailed();
      return false;
    }
  } else {
    if (lists == nullptr) return false;
    const auto it = lists->find(kind);
    if (it == lists->end() || !it->second) return false;
    if (!it->second->Select(&address, now, tries_ > 0)) {
      selectionFailed();
      return false;
    }
  }
  if (!packet_ || manager_ == nullptr) {
    selectionFailed();
    return false;
  }

  if (limiter != nullptr) limiter->record(now, limiterKey_);
  if (kind == kApServerObfuscatedUdp || kind == kApServerObfuscatedNyt) {
    if (ApObfuscatorConfig* obfuscator = manager_->GetObfuscator()) {
      obfuscator->port = ip::addressPort(address);
      transport->SetObfuscator(obfuscator->settings);
    }
  }

  const int transportLink = transport->GetLinkType();
  uint64_t opid = 0;
  if (earlyData) {
    if (!StampAndPack(now, &opid)) return false;
    transport->ConnectWithEarlyData(address,
                                    std::span<const uint8_t>(packer_.message(), packer_.length()));
  } else {
    opid = manager_->NextOpId();
    opidTable_[opid] = now;
    packet_->opid = opid;
    packet_->sendTs = now;
    transport->Connect(address, ip::sockaddr_t{});
  }
  AP_LOG(kApClientInfo) << (earlyData ? "send message to: " : "connect to: ")
                        << ip::addressToLogString(address) << ", with opid: " << opid
                        << ", transport type = " << linkText(transportLink)
                        << ", send ts = " << now;
  return true;
}

bool AccessPointClient::StampAndPack(uint64_t now, uint64_t* opid) {
  if (manager_ == nullptr || !packet_) return false;
  *opid = manager_->NextOpId();
  opidTable_[*opid] = now;
  packet_->opid = *opid;
  packet_->sendTs = now;
  packer_.reset();
  packet_->pack(packer_);
  if (packer_.length() == 0) {
    AP_LOG(kApClientError) << "request packet too large, opid: " << *opid;
    return false;
  }
  return true;
}

// ---- waiting transports -----------------------------------------------------------------

AccessPointClient::WaitingEntry* AccessPointClient::FindWaiting(
    transport::INetworkTransport* transport) {
  const auto it = waiting_.find(transport);
  return it != waiting_.end() ? &it->second : nullptr;
}

void AccessPointClient::ClearWaiting() {
  // Moved out first: a transport's release must find the table consistent.
  std::map<transport::INetworkTransport*, WaitingEntry> old = std::move(waiting_);
  waiting_.clear();
}

int AccessPointClient::TransportServerKind(transport::INetworkTransport* transport) const {
  if (transport == nullptr || manager_ == nullptr) return kApServerDefault;
  return apServerKindOfTransport(transport->GetLinkType(), manager_->GetLinkType(), Obfuscated());
}

void AccessPointClient::ReportFailure(const ip::sockaddr_t& address, int kind, uint64_t now) {
  for (auto& [family, kinds] : *serverLists_) {
    const auto it = kinds.find(kind);
    if (it != kinds.end() && it->second) it->second->OnFailure(address, now);
  }
}

void AccessPointClient::CheckWaiting(uint64_t now) {
  if (waiting_.empty()) return;
  std::vector<ip::sockaddr_t> late;
  for (auto& [raw, entry] : waiting_) {
    if (!entry.waiting || entry.openTs + kWaitingTimeoutMs >= now) continue;
    const ip::sockaddr_t address = apClientRemoteOf(raw);
    late.push_back(address);
    ReportFailure(address, TransportServerKind(raw), now);
  }
  if (!late.empty() && visitor_ != nullptr) {
    visitor_->OnWaitingTimeout(late, static_cast<int>(kWaitingTimeoutMs));
  }
}

void AccessPointClient::OnCleanupTimer() {
  CallbackScope scope(this);
  const uint64_t now = apClientNowMs();
  std::vector<transport::TransportPtr> dropped;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.openTs + kWaitingEntryLifetimeMs < now || !it->second.waiting) {
      dropped.push_back(std::move(it->second.transport));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- transport callbacks ----------------------------------------------------------------

void AccessPointClient::OnConnect(transport::INetworkTransport* transport, bool connected) {
  if (transport == nullptr) return;
  CallbackScope scope(this);
  const int link = transport->GetLinkType();
  const int verify = transport->GetCertVerifyResult();
  AP_LOG(kApClientInfo) << (connected ? "connected" : "disconnected") << " to "
                        << remoteText(transport)
                        << (transport->HasEarlyData() ? " with early data" : "")
                        << ", transport type = " << linkText(link)
                        << ", verify code: " << transport::certVerifyResultName(verify);
  if (transport->HasEarlyData()) return;

  const ip::sockaddr_t remote = apClientRemoteOf(transport);
  bool wanted = false;
  if (connected && finished_) {
    wanted = !ProxyBlocksSelector() && ipstack_ != nullptr && ipstack_->isPreferredAddress(remote);
  }
  if (connected && (!finished_ || wanted)) {
    if (!packet_ || manager_ == nullptr) {
      AP_LOG(kApClientWarning) << "request or visitor is not set when OnConnect";
      return;
    }
    const uint64_t now = apClientNowMs();
    uint64_t opid = 0;
    if (!StampAndPack(now, &opid)) return;
    transport->Send(packer_.message(), packer_.length());
    AP_LOG(kApClientInfo) << "send message to: " << remoteText(transport) << " with opid: " << opid
                          << ", transport type = " << linkText(link) << ", send ts = " << now;
    return;
  }
  if (WaitingEntry* entry = FindWaiting(transport)) entry->waiting = false;
  if (verify >= kFirstCertFailure && verify <= kLastCertFailure && visitor_ != nullptr) {
    visitor_->OnCertVerifyFailed(remote, verify);
  }
}

void AccessPointClient::OnError(transport::INetworkTransport* transport, int code) {
  if (transport == nullptr) return;
  CallbackScope scope(this);
  AP_LOG(kApClientError) << "OnError to " << remoteText(transport)
                         << ", transport type = " << linkText(transport->GetLinkType())
                         << ", error type = " << code;
  if (WaitingEntry* entry = FindWaiting(transport)) entry->waiting = false;
}

void AccessPointClient::OnPacket(transport::INetworkTransport* transport, ::commons::unpacker& up,
                                 uint16_t service, uint16_t uri) {
  CallbackScope scope(this);
  if (uri != kApResponseUri || transport == nullptr) {
    AP_LOG(kApClientError) << "invalid uri or no activate transport, uri: " << uri
                           << "remote: " << remoteText(transport) << "server_type: " << service;
    return;
  }
  const uint64_t now = apClientNowMs();
  const int kind = TransportServerKind(transport);
  // Taken before the visitor runs: it may release the transport.
  const ip::sockaddr_t remote = apClientRemoteOf(transport);
  uint64_t opid = 0;
  uint32_t serviceId = 0;
  const bool done = HandleResponse(transport, up, now, &opid, &serviceId);

  const auto sent = opidTable_.find(opid);
  if (sent == opidTable_.end() ||
      std::find(serviceIds_.begin(), serviceIds_.end(), serviceId) == serviceIds_.end()) {
    return;
  }
  finished_ = finished_ || done;
  if (!done) return;
  const uint16_t rtt = static_cast<uint16_t>(now - sent->second);
  for (auto& [family, kinds] : *serverLists_) {
    const auto it = kinds.find(kind);
    if (it != kinds.end() && it->second) it->second->OnSuccess(remote, rtt);
  }
  opidTable_.erase(sent);
  if (WaitingEntry* entry = FindWaiting(transport)) entry->waiting = false;
  if (packet_) packet_->requests.clear();
}

bool AccessPointClient::HandleResponse(transport::INetworkTransport* transport,
                                       ::commons::unpacker& up, uint64_t now, uint64_t* opid,
                                       uint32_t* serviceId) {
  AccessPointResponsePacket response;
  response.unmarshall(up);
  // A message cut short would read as code 0 with an empty answer; it is
  // refused whole rather than taken as a success.
  if (!up.ok()) {
    AP_LOG(kApClientError) << "invalid packet";
    return false;
  }
  *opid = response.opid;
  *serviceId = response.serviceId;
  if (opidTable_.count(response.opid) == 0 ||
      std::find(serviceIds_.begin(), serviceIds_.end(), response.serviceId) == serviceIds_.end()) {
    AP_LOG(kApClientError) << "invalid opid or service_id, opid: " << response.opid
                           << ", service id: " << response.serviceId;
    return false;
  }

  const ip::sockaddr_t remote = apClientRemoteOf(transport);
  const std::string wanIp = addressBytesToText(response.wanIp);
  const bool selectorBlocked = ProxyBlocksSelector();
  if (!selectorBlocked && ipstack_ != nullptr) ipstack_->reportConnected(remote, wanIp);
  // Sends of an ended request stay valid for the selector above, but the
  // visitor has taken its answer (or given up) and hears of no other.
  if (finished_) {
    AP_LOG(kApClientInfo) << "response from " << ip::addressToLogString(remote)
                          << " after the request ended, opid: " << response.opid;
    return false;
  }

  AccessPointGenericResponse generic;
  generic.wanIp = wanIp;
  generic.serviceId = response.serviceId;
  generic.serverTs = response.serverTs;
  if (const WaitingEntry* entry = FindWaiting(transport)) generic.elapsedMs = now - entry->openTs;
  generic.uri = response.response.uri;
  generic.body = response.response.body;
  splitApResponseCode(response.code, &generic.errorServiceType, &generic.errorCode);
  const auto domain = response.detail.find(kApDomainDetailKey);
  if (domain != response.detail.end()) generic.apDomain = domain->second;
  generic.isKnownApDomain = manager_ != nullptr && manager_->IsKnownApDomain(generic.apDomain);
  generic.isPreferredHost =
      selectorBlocked || ipstack_ == nullptr || ipstack_->isPreferredHost(wanIp);
  generic.nat64Prefix = nat64PrefixOfResponse(remote, wanIp);
  generic.sid = defaultSid_;
  generic.isLongConnection = false;

  const std::string from = ip::addressToLogString(remote);
  if (response.code == 0) {
    AP_LOG(kApClientInfo) << "response from " << from << " success, opid: " << response.opid
                          << ", service_id: " << response.serviceId << ", uri: " << generic.uri;
  } else {
    const ApResponseClass cls = classifyApResponseCode(response.code);
    AP_LOG(kApClientWarning) << "response from " << from << " failed, code: " << response.code
                             << ", " << apResponseClassName(cls) << ", opid: " << response.opid
                             << ", service_id: " << response.serviceId << ", uri: " << generic.uri;
    if (cls == ApResponseClass::kRetryLater) return false;
  }
  bool done = true;
  if (visitor_ != nullptr) visitor_->OnPacket(transport, generic, &done);
  return done;
}

}  // namespace zorva::ap
