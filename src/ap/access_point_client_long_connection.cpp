#include "ap/access_point_client_long_connection.h"

#include <algorithm>
#include <utility>

#include "ap/access_point_client.h"
#include "ap/access_point_manager.h"
#include "ap/access_point_server_address.h"
#include "ap/ipstack_selector_impl.h"
#include "base/log/log_message.h"
#include "commons/helpers.h"

namespace zorva::ap {
namespace {

constexpr char kLongConnSource[] = "ap/access_point_client_long_connection";
constexpr int kLongConnDebug = 0;
constexpr int kLongConnInfo = 1;
constexpr int kLongConnWarning = 2;

#define LC_LOG(level) base::LogMessage(kLongConnSource, __LINE__, (level)).stream() << Prefix()

uint64_t longConnNowMs() { return static_cast<uint64_t>(commons::steadyClockMs()); }

}  // namespace

class AccessPointClientLongConnection::CallbackScope {
 public:
  explicit CallbackScope(AccessPointClientLongConnection* client) : client_(client) {
    ++client_->callbackDepth_;
  }
  ~CallbackScope() {
    if (--client_->callbackDepth_ == 0 && client_->deletePending_) delete client_;
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  AccessPointClientLongConnection* client_;
};

AccessPointClientLongConnection::AccessPointClientLongConnection(
    AccessPointManager* manager, ApServerListsPtr serverLists,
    std::shared_ptr<AccessPointTransportManager> transports, IAccessPointVisitor* visitor,
    ApTransportCreator* creator, IIpstackSelector* ipstack, std::string appId, std::string sid)
    : manager_(manager),
      serverLists_(serverLists ? std::move(serverLists) : std::make_shared<ApServerLists>()),
      transports_(std::move(transports)),
      visitor_(visitor),
      creator_(creator),
      ipstack_(ipstack),
      defaultAppId_(std::move(appId)),
      defaultSid_(std::move(sid)) {
  if (transports_) transports_->setIpstackSelector(ipstack_);
}

AccessPointClientLongConnection::~AccessPointClientLongConnection() {
  if (transports_) transports_->forgetRequester(this);
  if (manager_ != nullptr) manager_->RemoveClient(this);
  processTimer_.reset();
  packet_.reset();
}

void AccessPointClientLongConnection::Release() {
  if (callbackDepth_ > 0) {
    deletePending_ = true;
    return;
  }
  delete this;
}

std::string AccessPointClientLongConnection::Prefix() const {
  std::string out;
  if (connectionId_ != -1) out = "[CONN-" + std::to_string(connectionId_) + "]";
  const uint32_t serviceId = serviceIds_.empty() ? 0 : serviceIds_.front();
  out += "[ap-" + std::to_string(serviceId) + "][" + apServiceTypeName(serviceId) + "] ";
  return out;
}

void AccessPointClientLongConnection::SendRequest(uint16_t uri, uint32_t serviceId,
                                                  const std::string& body, const std::string& appId,
                                                  const std::string& sid, int32_t connectionId) {
  SendRequest(
      std::vector<AccessPointGenericRequest>{AccessPointGenericRequest{serviceId, uri, body}},
      appId, sid, connectionId);
}

void AccessPointClientLongConnection::SendRequest(
    const std::vector<AccessPointGenericRequest>& requests, const std::string& appId,
    const std::string& sid, int32_t connectionId) {
  if (requests.empty()) return;
  if (connectionId != -1) connectionId_ = connectionId;
  packet_ = std::make_shared<AccessPointRequestPacket>();
  packet_->appId = appId.empty() ? defaultAppId_ : appId;
  // The sid text given here does not become the default.
  packet_->sid = sid.empty() ? defaultSid_ : sid;
  nextProcessTs_ = 0;
  startTs_ = longConnNowMs();
  finished_ = false;
  tries_ = 0;
  unsentAttempts_ = 0;
  serviceIds_.clear();
  for (const AccessPointGenericRequest& request : requests) {
    serviceIds_.push_back(request.serviceId);
    packet_->requests.push_back(ApInnerMessage{request.uri, request.body});
  }
  if (!processTimer_ && creator_ != nullptr) {
    processTimer_ = creator_->CreateTimer([this] { OnProcessTimer(); }, kProcessPeriodMs);
  }
  LC_LOG(kLongConnInfo) << "long connection client: SendRequest";
  DoProcess(startTs_);
}

void AccessPointClientLongConnection::StopRequest() {
  LC_LOG(kLongConnInfo) << "client: StopRequest";
  processTimer_.reset();
  finished_ = true;
  if (packet_) packet_->requests.clear();
  if (transports_) transports_->cancelRequester(this);
}

void AccessPointClientLongConnection::SetDnsAddresses(const std::vector<std::string>& addresses,
                                                      uint16_t port) {
  dnsAddresses_ = addresses;
  dnsPort_ = port;
}

void AccessPointClientLongConnection::SetNetworkId(int32_t networkId) {
  if (networkId == networkId_) return;
  networkId_ = networkId;
  for (auto& [family, kinds] : *serverLists_) {
    for (auto& [kind, list] : kinds) {
      if (list) list->ReEnableAll();
    }
  }
}

void AccessPointClientLongConnection::SetCustomRequestPolicy(int32_t threshold, int32_t firstBefore,
                                                             int32_t secondBefore,
                                                             int32_t firstAfter,
                                                             int32_t secondAfter) {
  customThreshold_ = threshold;
  customFirstBefore_ = firstBefore;
  customSecondBefore_ = secondBefore;
  customFirstAfter_ = firstAfter;
  customSecondAfter_ = secondAfter;
  policyMode_ = kApPolicyCustom;
}

ApAttemptCounts AccessPointClientLongConnection::AttemptCounts() const {
  if (policyMode_ == kApPolicyCustom) {
    return tries_ < customThreshold_ ? ApAttemptCounts{customFirstBefore_, customSecondBefore_}
                                     : ApAttemptCounts{customFirstAfter_, customSecondAfter_};
  }
  return apAttemptCounts(policyMode_, tries_);
}

int AccessPointClientLongConnection::ComputeFamilyFlags() {
  if (!bypassProxy_ && creator_ != nullptr && creator_->IsProxyActive()) return kIpStackV4;
  return ipstack_ != nullptr ? ipstack_->selectStack() : kIpStackV4;
}

LongConnectionRequest AccessPointClientLongConnection::MakeRequest(int first, int second,
                                                                   uint64_t now) const {
  LongConnectionRequest request;
  request.datagramCount = first;
  request.streamCount = second;
  request.sendTs = now;
  request.bypassProxy = bypassProxy_ ? 1 : 0;
  request.attempt = tries_;
  request.verifyDomain = verifyDomain_;
  request.networkId = networkId_;
  request.packet = packet_;
  return request;
}

void AccessPointClientLongConnection::OnProcessTimer() {
  CallbackScope scope(this);
  if (finished_) {
    processTimer_.reset();
    return;
  }
  DoProcess(longConnNowMs());
}

void AccessPointClientLongConnection::DoProcess(uint64_t now) {
  CallbackScope scope(this);
  if (!finished_ && requestTimeoutMs_ != -1 &&
      static_cast<int64_t>(startTs_) + requestTimeoutMs_ < static_cast<int64_t>(now)) {
    finished_ = true;
    if (packet_) packet_->requests.clear();
    if (transports_) transports_->cancelRequester(this);
    LC_LOG(kLongConnWarning) << "request timeout";
    if (visitor_ != nullptr) visitor_->OnRequestTimeout();
    return;
  }
  if (now < nextProcessTs_) {
    LC_LOG(kLongConnDebug) << "client: not time to DoProcess, now: " << now
                           << " next_process_ts_: " << nextProcessTs_;
    return;
  }
  if (manager_ == nullptr || !transports_ || !packet_ || finished_) return;
  LC_LOG(kLongConnInfo) << "client: DoProcess, now: " << now << ", retry times: " << tries_;
  ApAttemptCounts counts = AttemptCounts();
  if (counts.ends()) {
    LC_LOG(kLongConnInfo) << "client: DoProcess, already try " << tries_ << " times, will stop.";
    StopRequest();
    return;
  }
  if (tcpOnly_) counts = ApAttemptCounts{0, std::max(counts.datagram, counts.stream)};

  bool sent = false;
  LongConnectionRequest request = MakeRequest(counts.datagram, counts.stream, now);
  if (!dnsAddresses_.empty()) {
    request.explicitAddresses = dnsAddresses_;
    request.explicitPort = dnsPort_;
    sent = transports_->sendRequest(this, request);
  } else {
    familyFlags_ = ComputeFamilyFlags();
    for (int family : {kApFamilyIpv4, kApFamilyIpv6}) {
      if ((familyFlags_ & family) == 0) continue;
      const auto it = serverLists_->find(family);
      if (it == serverLists_->end()) continue;
      request.servers = &it->second;
      if (transports_->sendRequest(this, request)) sent = true;
    }
  }
  if (sent) {
    unsentAttempts_ = 0;
  } else if (unsentAttempts_++ >= kUnsentBeforeFailure && visitor_ != nullptr) {
    visitor_->OnRequestFailed();
    if (deletePending_) return;
  }
  ++tries_;
  const uint64_t interval = apRequestIntervalMs(now - startTs_);
  nextProcessTs_ = now + interval;
  LC_LOG(kLongConnDebug) << "next request interval is " << interval;
}

void AccessPointClientLongConnection::OnSetDnsResult(int) {
  if (!processTimer_ || finished_ || !dnsAddresses_.empty() || !transports_) return;
  LC_LOG(kLongConnInfo) << "client: OnSetDnsResult, will try to use DNS to connect";
  LongConnectionRequest request = MakeRequest(1, 0, longConnNowMs());
  for (int family : {kApFamilyIpv4, kApFamilyIpv6}) {
    if ((familyFlags_ & family) == 0) continue;
    const auto it = serverLists_->find(family);
    if (it == serverLists_->end()) continue;
    request.servers = &it->second;
    transports_->sendRequest(this, request);
  }
}

void AccessPointClientLongConnection::OnLongConnectionResponse(
    transport::INetworkTransport* transport, const AccessPointGenericResponse& response,
    bool* handled) {
  CallbackScope scope(this);
  if (visitor_ == nullptr) return;
  visitor_->OnPacket(transport, response, handled);
  if (*handled) finished_ = true;
}

void AccessPointClientLongConnection::OnLongConnectionWaitingTimeout(
    const std::vector<ip::sockaddr_t>& servers, int waitingMs) {
  CallbackScope scope(this);
  if (!servers.empty() && visitor_ != nullptr) visitor_->OnWaitingTimeout(servers, waitingMs);
}

}  // namespace zorva::ap
