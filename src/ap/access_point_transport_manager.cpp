#include "ap/access_point_transport_manager.h"

#include <span>
#include <utility>

#include "ap/access_point_manager.h"
#include "ap/access_point_server_address.h"
#include "ap/ap_rules.h"
#include "ap/ipstack_selector_impl.h"
#include "base/address.h"
#include "base/log/log_message.h"
#include "commons/helpers.h"

namespace zorva::ap {
namespace {

constexpr char kApTransportSource[] = "ap/access_point_transport_manager";
#define TM_LOG(level) \
  base::LogMessage(kApTransportSource, __LINE__, (level)).stream() << "[ap-trans] "
constexpr int kApTransportInfo = 1;
constexpr int kApTransportWarning = 2;
constexpr int kApTransportError = 3;

ip::sockaddr_t apTransportRemoteOf(transport::INetworkTransport* transport) {
  const ip::sockaddr_t* remote = transport != nullptr ? transport->GetRemoteAddress() : nullptr;
  return remote != nullptr ? *remote : ip::sockaddr_t{};
}

}  // namespace

const char* apTransportKindName(uint32_t kind) {
  switch (kind) {
    case kApTransportNyt:
      return "Nyt";
    case kApTransportUdp:
      return "Udp";
    case kApTransportTcpTls:
      return "TcpTls";
    case kApTransportTcp:
      return "Tcp";
    default:
      return "";
  }
}

int apServerKindOfTransportKind(uint32_t kind) {
  if (kind == kApTransportNyt) return kApServerNyt;
  if (kind == kApTransportTcpTls) return kApServerTls;
  return kApServerDefault;
}

AccessPointTransportManager::AccessPointTransportManager(ApTransportCreator* creator,
                                                         AccessPointManager* manager,
                                                         ApServerListsPtr serverLists)
    : creator_(creator), manager_(manager), serverLists_(std::move(serverLists)) {}

AccessPointTransportManager::~AccessPointTransportManager() {
  *alive_ = false;
  scanTimer_.reset();
  requests_.clear();
  // Moved out first: a transport's release must find the table consistent.
  std::map<transport::INetworkTransport*, Entry> old = std::move(transports_);
  transports_.clear();
}

std::string AccessPointTransportManager::typeText(transport::INetworkTransport* transport) const {
  const int type = transport != nullptr ? transport->GetLinkType() : -1;
  return std::string(transport::linkTypeName(type)) + "(" + std::to_string(type) + ")";
}

bool AccessPointTransportManager::sendRequest(ILongConnectionRequester* requester,
                                              LongConnectionRequest& request) {
  if (creator_ == nullptr || manager_ == nullptr) return false;
  request.explicitCursor = 0;
  const int linkType = manager_ != nullptr ? manager_->GetLinkType() : 3;
  const uint32_t datagramKind =
      (linkType == 1 || linkType == 3) ? kApTransportNyt : kApTransportUdp;
  const uint32_t streamKind =
      (linkType == 2 || linkType == 3 || linkType == 5) ? kApTransportTcpTls : kApTransportTcp;
  bool sent = false;
  for (int i = 0; i < request.datagramCount; ++i) {
    if (!sendOnKind(datagramKind, requester, request)) break;
    sent = true;
  }
  for (int i = 0; i < request.streamCount; ++i) {
    if (!sendOnKind(streamKind, requester, request)) break;
    sent = true;
  }
  if (!scanTimer_) scanTimer_ = creator_->CreateTimer([this] { onScan(); }, kScanPeriodMs);
  return sent;
}

bool AccessPointTransportManager::sendOnKind(uint32_t kind, ILongConnectionRequester* requester,
                                             LongConnectionRequest& request) {
  const int serverKind = apServerKindOfTransportKind(kind);
  if (request.serverKindFilter != kAnyServerKind && request.serverKindFilter != serverKind) {
    return false;
  }
  transport::INetworkTransport* chosen = nullptr;
  if (kind == kApTransportNyt && request.serverKindFilter == kAnyServerKind &&
      request.explicitAddresses.empty()) {
    const Entry* kept = nullptr;
    for (auto& [t, entry] : transports_) {
      if (entry.kind != kind || entry.bypassProxy != request.bypassProxy) continue;
      if (kind == kApTransportTcpTls && entry.networkId != request.networkId) continue;
      if (entry.state == kBusy) continue;
      if (kept == nullptr || entry.rtt < kept->rtt || kept->rtt == 0) {
        kept = &entry;
        chosen = t;
      }
    }
    if (chosen != nullptr) {
      TM_LOG(kApTransportInfo) << "Find connected transport: " << typeText(chosen) << "@"
                               << static_cast<const void*>(chosen) << " "
                               << ip::addressToLogString(apTransportRemoteOf(chosen));
    }
  }
  if (chosen == nullptr) {
    transport::TransportPtr created = create(kind, request);
    if (!created) {
      TM_LOG(kApTransportWarning) << "Create transport failed, type = "
                                  << apTransportKindName(kind);
      return false;
    }
    chosen = created.get();
    Entry entry;
    entry.kind = kind;
    entry.bypassProxy = request.bypassProxy;
    entry.networkId = request.networkId;
    entry.lastActive = static_cast<uint64_t>(commons::steadyClockMs());
    entry.transport = std::move(created);
    transports_.emplace(chosen, std::move(entry));
  }
  return sendOnTransport(requester, chosen, request, serverKind);
}

transport::TransportPtr AccessPointTransportManager::create(uint32_t kind,
                                                            const LongConnectionRequest& request) {
  ApTransportOptions options;
  options.bypassProxy = request.bypassProxy != 0;
  options.networkId = request.networkId;
  options.tlsOption = request.tlsOption;
  options.sniDomain = request.sniDomain;
  options.verifyDomain = request.verifyDomain;
  switch (kind) {
    case kApTransportUdp:
      return creator_->CreateUdp(this, options);
    case kApTransportTcp:
      return creator_->CreateTcp(this, options);
    case kApTransportNyt:
      return creator_->CreateNyt(this, options);
    case kApTransportTcpTls:
      return creator_->CreateTcpTls(this, options);
    default:
      return nullptr;
  }
}

bool AccessPointTransportManager::sendOnTransport(ILongConnectionRequester* requester,
                                                  transport::INetworkTransport* transport,
                                                  LongConnectionRequest& request, int serverKind) {
  const auto it = transports_.find(transport);
  if (it == transports_.end() || !request.packet || manager_ == nullptr) return false;
  Entry& entry = it->second;
  const std::string type = typeText(transport);

  if (request.explicitAddresses.empty() && entry.state == kIdle) {
    const uint64_t opid = manager_->NextOpId();
    request.packet->opid = opid;
    request.packet->sendTs = request.sendTs;
    requests_[opid] = requester;
    entry.pending[opid] = PendingRequest{request.packet, request.sendTs};
    entry.state = kBusy;
    entry.timedOut = 0;
    transport->SendPacket(*request.packet);
    TM_LOG(kApTransportInfo) << "long connection send message to: "
                             << ip::addressToLogString(apTransportRemoteOf(transport))
                             << ", with opid: " << opid
                             << ", transport type = " << transport->GetLinkType()
                             << ", send ts = " << request.sendTs;
    return true;
  }

  ip::sockaddr_t address{};
  if (!request.explicitAddresses.empty()) {
    if (request.explicitCursor >= request.explicitAddresses.size()) return false;
    const std::string& text = request.explicitAddresses[request.explicitCursor++];
    const uint16_t port =
        request.explicitPort != 0 ? request.explicitPort : defaultApPort(serverKind, true);
    address = ip::parseAddress(text, port);
    if (ip::socketAddressLength(address) == 0) return false;
  } else {
    if (request.servers == nullptr) {
      TM_LOG(kApTransportWarning) << "Select Server failed, transport type = " << type
                                  << ", server_type = " << serverKind;
      return false;
    }
    const auto list = request.servers->find(serverKind);
    if (list == request.servers->end() || !list->second) return false;
    if (!list->second->Select(&address, request.sendTs, request.attempt > 0)) {
      TM_LOG(kApTransportWarning) << "Select Server failed, transport type = " << type
                                  << ", server_type = " << serverKind;
      return false;
    }
  }

  const uint64_t opid = manager_->NextOpId();
  request.packet->opid = opid;
  request.packet->sendTs = request.sendTs;
  requests_[opid] = requester;
  entry.pending[opid] = PendingRequest{request.packet, request.sendTs};
  entry.state = kBusy;
  entry.timedOut = 0;
  if (serverKind == kApServerNyt) {
    packer_.reset();
    request.packet->pack(packer_);
    transport->ConnectWithEarlyData(address,
                                    std::span<const uint8_t>(packer_.message(), packer_.length()));
  } else {
    transport->Connect(address, ip::sockaddr_t{});
  }
  TM_LOG(kApTransportInfo) << (serverKind == kApServerNyt ? "send message to: " : "connect to: ")
                           << ip::addressToLogString(address) << ", with opid: " << opid
                           << ", transport type = " << type
                           << ", send ts = " << request.packet->sendTs;
  return true;
}

void AccessPointTransportManager::OnConnect(transport::INetworkTransport* transport, bool ok) {
  if (transport == nullptr || transport->HasEarlyData()) return;
  const std::string address = ip::addressToLogString(apTransportRemoteOf(transport));
  TM_LOG(kApTransportInfo) << (ok ? "connected" : "disconnected") << " to " << address
                           << ", transport type = " << typeText(transport);
  const auto it = transports_.find(transport);
  if (it == transports_.end()) return;
  if (!ok) {
    removeEntry(transport);
    return;
  }
  const uint64_t now = static_cast<uint64_t>(commons::steadyClockMs());
  // A copy: a send may fail the transport and remove its entry.
  const auto pending = it->second.pending;
  const std::weak_ptr<bool> alive = alive_;
  for (const auto& [opid, waiting] : pending) {
    // The shared packet carries this attempt's own opid and send time.
    waiting.packet->opid = opid;
    waiting.packet->sendTs = now;
    if (auto own = it->second.pending.find(opid); own != it->second.pending.end()) {
      own->second.sendTs = now;
    }
    transport->SendPacket(*waiting.packet);
    if (alive.expired() || transports_.count(transport) == 0) return;
    TM_LOG(kApTransportInfo) << "send message to: " << address << " with opid: " << opid
                             << ", transport type = " << typeText(transport);
  }
}

void AccessPointTransportManager::OnError(transport::INetworkTransport* transport, int code) {
  TM_LOG(kApTransportError) << "OnError to "
                            << ip::addressToLogString(apTransportRemoteOf(transport))
                            << ", transport type = " << typeText(transport)
                            << ", error type = " << code;
  removeEntry(transport);
}

void AccessPointTransportManager::OnPacket(transport::INetworkTransport* transport,
                                           ::commons::unpacker& up, uint16_t, uint16_t uri) {
  if (uri != kApResponseUri) return;
  auto it = transports_.find(transport);
  if (it == transports_.end()) return;
  AccessPointResponsePacket response;
  response.unmarshall(up);
  // A message cut short would read as a success with an empty answer.
  if (!up.ok()) return;
  const auto pendingIt = it->second.pending.find(response.opid);
  if (pendingIt == it->second.pending.end()) return;

  const uint64_t now = static_cast<uint64_t>(commons::steadyClockMs());
  const ip::sockaddr_t remote = apTransportRemoteOf(transport);
  bool handled = true;
  const auto requesterIt = requests_.find(response.opid);
  if (requesterIt != requests_.end()) {
    Entry& entry = it->second;
    AccessPointGenericResponse generic;
    generic.wanIp = addressBytesToText(response.wanIp);
    generic.serviceId = response.serviceId;
    generic.serverTs = response.serverTs;
    generic.uri = response.response.uri;
    generic.body = response.response.body;
    splitApResponseCode(response.code, &generic.errorServiceType, &generic.errorCode);
    const auto domain = response.detail.find(kApDomainDetailKey);
    if (domain != response.detail.end()) generic.apDomain = domain->second;
    generic.isKnownApDomain = manager_ != nullptr && manager_->IsKnownApDomain(generic.apDomain);
    generic.isPreferredHost = isPreferredHost(generic.wanIp, entry.bypassProxy);
    generic.nat64Prefix = nat64PrefixOfResponse(remote, generic.wanIp);
    generic.isLongConnection = true;
    reportConnected(remote, generic.wanIp, entry.bypassProxy);
    entry.lastActive = now;
    const uint64_t sendTs = pendingIt->second.sendTs;
    const uint64_t elapsed = now >= sendTs ? now - sendTs : 0;
    generic.elapsedMs = elapsed;
    entry.rtt = static_cast<uint16_t>(elapsed > 0xFFFF ? 0xFFFF : elapsed);

    const std::string from = ip::addressToLogString(remote);
    ILongConnectionRequester* requester = requesterIt->second;
    if (response.code == 0) {
      TM_LOG(kApTransportInfo) << "response from " << from << " success, opid: " << response.opid;
    } else {
      const bool retryLater =
          generic.errorServiceType == 101 && (generic.errorCode < 100 || generic.errorCode > 104);
      TM_LOG(kApTransportWarning) << "response from " << from << " failed, code: " << response.code
                                  << ", " << (retryLater ? "retry later" : "terminated")
                                  << ", opid: " << response.opid;
      if (retryLater) return;
    }
    const std::weak_ptr<bool> alive = alive_;
    requester->OnLongConnectionResponse(transport, generic, &handled);
    if (alive.expired()) return;
    it = transports_.find(transport);
    if (it == transports_.end()) return;
  }
  if (!handled) return;
  Entry& entry = it->second;
  report(apServerKindOfTransportKind(entry.kind), remote, true, entry.rtt, now);
  if (entry.kind == kApTransportNyt) {
    entry.pending.erase(response.opid);
    entry.state = kIdle;
  } else {
    removeEntry(transport);
  }
}

void AccessPointTransportManager::detachManager() {
  manager_ = nullptr;
  scanTimer_.reset();
  requests_.clear();
  std::map<transport::INetworkTransport*, Entry> old = std::move(transports_);
  transports_.clear();
}

void AccessPointTransportManager::cancelRequester(ILongConnectionRequester* requester) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second != requester) {
      ++it;
      continue;
    }
    for (auto& [t, entry] : transports_) entry.pending.erase(it->first);
    it = requests_.erase(it);
  }
}

void AccessPointTransportManager::forgetRequester(ILongConnectionRequester* requester) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    it = it->second == requester ? requests_.erase(it) : std::next(it);
  }
}

void AccessPointTransportManager::reportConnected(const ip::sockaddr_t& server,
                                                  const std::string& wanIp, uint8_t bypassProxy) {
  if (bypassProxy == 0 && creator_ != nullptr && creator_->IsProxyActive()) return;
  if (selector_ != nullptr) selector_->reportConnected(server, wanIp);
}

bool AccessPointTransportManager::isPreferredHost(const std::string& wanIp, uint8_t bypassProxy) {
  if (bypassProxy == 0 && creator_ != nullptr && creator_->IsProxyActive()) return true;
  return selector_ == nullptr || selector_->isPreferredHost(wanIp);
}

void AccessPointTransportManager::report(int serverKind, const ip::sockaddr_t& address,
                                         bool success, uint16_t rtt, uint64_t now) {
  if (!serverLists_) return;
  for (auto& [family, lists] : *serverLists_) {
    const auto it = lists.find(serverKind);
    if (it == lists.end() || !it->second) continue;
    if (success) {
      it->second->OnSuccess(address, rtt);
    } else {
      it->second->OnFailure(address, now);
    }
  }
}

void AccessPointTransportManager::removeEntry(transport::INetworkTransport* transport) {
  const auto it = transports_.find(transport);
  if (it == transports_.end()) return;
  // Detached first: the release must find the table consistent.
  Entry entry = std::move(it->second);
  transports_.erase(it);
}

void AccessPointTransportManager::onScan() {
  if (transports_.empty()) {
    scanTimer_.reset();
    return;
  }
  const uint64_t now = static_cast<uint64_t>(commons::steadyClockMs());
  std::map<ILongConnectionRequester*, std::vector<ip::sockaddr_t>> timedOut;
  for (auto& [transport, entry] : transports_) {
    if (entry.state != kBusy || entry.timedOut != 0) continue;
    for (const auto& [opid, waiting] : entry.pending) {
      const auto requester = requests_.find(opid);
      if (requester == requests_.end()) break;
      if (waiting.sendTs + kRequestTimeoutMs < now) {
        entry.timedOut = 1;
        const ip::sockaddr_t remote = apTransportRemoteOf(transport);
        timedOut[requester->second].push_back(remote);
        report(apServerKindOfTransportKind(entry.kind), remote, false, 0, now);
        break;
      }
    }
  }
  for (auto it = transports_.begin(); it != transports_.end();) {
    if (it->second.pending.empty() && it->second.lastActive + kIdleTimeoutMs < now) {
      Entry entry = std::move(it->second);
      it = transports_.erase(it);
    } else {
      ++it;
    }
  }
  const std::weak_ptr<bool> alive = alive_;
  for (auto& [requester, servers] : timedOut) {
    // A requester may have gone in an earlier callback of this loop.
    bool known = false;
    for (const auto& [opid, r] : requests_) known = known || r == requester;
    if (!known) continue;
    requester->OnLongConnectionWaitingTimeout(servers, static_cast<int>(kRequestTimeoutMs));
    if (alive.expired()) return;
  }
}

int AccessPointTransportManager::stateForTest(transport::INetworkTransport* transport) const {
  const auto it = transports_.find(transport);
  return it == transports_.end() ? -1 : it->second.state;
}

void AccessPointTransportManager::setRttForTest(transport::INetworkTransport* transport,
                                                uint16_t rtt) {
  const auto it = transports_.find(transport);
  if (it != transports_.end()) it->second.rtt = rtt;
}

}  // namespace zorva::ap
