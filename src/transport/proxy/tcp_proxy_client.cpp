#include "transport/proxy/tcp_proxy_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "base/packer.h"
#include "base/packet.h"
#include "commons/helpers.h"
#include "transport/proxy/cloud_proxy_messages.h"
#include "transport/transport_facility.h"

namespace transport::proxy {

namespace {

uint64_t tcpProxyNowMs() { return static_cast<uint64_t>(zorva::commons::steadyClockMs()); }

std::string logAddr(const ip::sockaddr_t& a) { return ip::addressToLogString(a); }

// Host-order IPv4 value (first octet most significant) of an IPv4 record;
// 0 for anything else.
uint32_t hostOrderIpv4(const ip::sockaddr_t& a) {
  if (a.sa.sa_family != AF_INET) return 0;
  return ntohl(ip::ipv4OfSocketAddress(a));
}

}  // namespace

TcpProxyClient::TcpProxyClient(IProxyClientObserver* observer, TransportFacility* facility)
    : shim_(facility->GetPlatformShim()),
      observer_(observer),
      facility_(facility),
      handlers_(std::make_unique<commons::UriHandlerTable>()),
      alive_(std::make_shared<bool>(true)),
      sid_(facility->GetSid()) {
  RegisterHandlers();
  facility_->sidSignal.connect(this, [this](std::string sid) {
    sid_ = std::move(sid);
    SendSid();
  });
}

TcpProxyClient::~TcpProxyClient() {
  *alive_ = false;
  for (ITcpProxyLinkUser* u : AllUsers()) u->OnProxyDestroyed();
  joinNotifyTask_.reset();
  connectTimer_.reset();
  pingTimer_.reset();
  vidTimer_.reset();
  sidTimer_.reset();
  transport_.reset();
}

void TcpProxyClient::RegisterHandlers() {
  using commons::makePacket;
  auto bind = [this](void (TcpProxyClient::*fn)(const commons::packet&)) {
    return [this, fn](commons::packet& p, void*, bool) { (this->*fn)(p); };
  };
  handlers_->registerHandler(kTcpJoinResponseUri, makePacket<TcpProxyJoinResponse>,
                             bind(&TcpProxyClient::OnJoin));
  handlers_->registerHandler(kTcpCreateChannelResponseUri,
                             makePacket<TcpProxyCreateChannelResponse>,
                             bind(&TcpProxyClient::OnCreateChannelResponse));
  handlers_->registerHandler(kTcpLinkStatusUri, makePacket<TcpProxyLinkStatus>,
                             bind(&TcpProxyClient::OnLinkStatus));
  // The relayed data, one message per datagram or stream chunk: decoded on
  // the stack rather than made on the heap for each.
  handlers_->registerTyped<TcpProxyUdpData>(
      kTcpUdpDataUri, [this](TcpProxyUdpData& m, void*, bool) { OnUdpData(m); });
  handlers_->registerTyped<TcpProxyTcpData>(
      kTcpTcpDataUri, [this](TcpProxyTcpData& m, void*, bool) { OnTcpData(m); });
  handlers_->registerHandler(kTcpPongUri, makePacket<TcpProxyPong>, bind(&TcpProxyClient::OnPong));
}

void TcpProxyClient::Connect(const ip::sockaddr_t& server, bool tls, const std::string& sessionId,
                             const std::string& identityText, const std::string& loginText,
                             uint32_t vid) {
  server_ = server;
  tls_ = tls;
  sessionId_ = sessionId;
  identityText_ = identityText;
  loginText_ = loginText;
  vid_ = vid;
  loggedIn_ = false;
  if (transport_ && transport_->IsConnected()) Disconnect();
  std::weak_ptr<bool> alive = alive_;
  connectTimer_ = shim_->CreateTimer(
      [this, alive] {
        if (alive.expired() || !*alive.lock()) return;
        connectTimer_.reset();
        shim_->GetLogger()->Log(1, "[tcp-proxy] connect with %s timeout", logAddr(server_).c_str());
        Lost();
      },
      kConnectTimeoutMs, false);
  TlsOptions options(tls ? 1 : 0);
  if (tls) {
    // The proxy is verified against its name (or its address when it has no
    // configured name); no unverified TLS link carries the login.
    options.verifyDomain =
        tlsVerifyName_.empty() ? ip::socketAddressToString(server_) : tlsVerifyName_;
    options.serverName = tlsVerifyName_;
  }
  TransportPtr fresh = facility_->CreateTcpTransport(this, true, std::move(options));
  transport_ = std::move(fresh);
  if (transport_) transport_->Connect(server_, ip::sockaddr_t{});
}

bool TcpProxyClient::IsReady() const {
  return transport_ && transport_->IsConnected() && loggedIn_;
}

int TcpProxyClient::Send(const commons::packet& p) {
  if (!transport_) return kNotReady;
  return transport_->SendPacket(p);
}

// ---- INetworkTransportObserver --------------------------------------------------------

void TcpProxyClient::OnConnect(INetworkTransport*, bool ok) {
  connectTimer_.reset();
  shim_->GetLogger()->Log(1, "[tcp-proxy] %s with %s", ok ? "connected" : "disconnected",
                          logAddr(server_).c_str());
  if (!ok) {
    Disconnect();
    Lost();
    return;
  }
  shim_->GetLogger()->Log(1, "[tcp-proxy] sending login request, sid: %s", sessionId_.c_str());
  TcpProxyLogin login;
  login.sessionId = sessionId_;
  login.loginText = loginText_;
  login.detail[1] = identityText_;
  Send(login);
}

void TcpProxyClient::OnError(INetworkTransport*, int) {
  shim_->GetLogger()->Log(1, "[tcp-proxy] socket error with %s", logAddr(server_).c_str());
  Disconnect();
  Lost();
}

void TcpProxyClient::OnPacket(INetworkTransport*, commons::unpacker& up, uint16_t service,
                              uint16_t uri) {
  if (service != kTcpProxyService) return;
  handlers_->dispatch(nullptr, up, service, uri, false);
}

void TcpProxyClient::Lost() {
  if (observer_) observer_->OnClientLost();
}

void TcpProxyClient::Disconnect() {
  loggedIn_ = false;
  byRequest_.clear();
  byLink_.clear();
  released_.clear();
  pending_.clear();
  for (auto* list : {&udpRecords_, &tcpRecords_}) {
    for (auto& r : *list) {
      r->requested = false;
      r->linked = false;
      r->closed = true;
    }
  }
  std::weak_ptr<bool> alive = alive_;
  for (ITcpProxyLinkUser* u : AllUsers()) {
    if (alive.expired() || !*alive.lock()) return;
    if (HasUser(u)) u->OnProxyDisconnected();
  }
}

// ---- login -----------------------------------------------------------------------------

void TcpProxyClient::OnJoin(const commons::packet& p) {
  const auto& join = static_cast<const TcpProxyJoinResponse&>(p);
  shim_->GetLogger()->Log(1, "[tcp-proxy] join response: %d", static_cast<int>(join.code));
  if (join.code != 0) {
    Lost();
    return;
  }
  loggedIn_ = true;
  if (!pingTimer_) {
    std::weak_ptr<bool> alive = alive_;
    pingTimer_ = shim_->CreateTimer(
        [this, alive] {
          if (!alive.expired() && *alive.lock()) OnPingTick();
        },
        kPingIntervalMs, true);
  }
  auto it = join.detail.find(1);
  if (it != join.detail.end()) joinText_ = it->second;
  std::vector<RecordPtr> pending = std::move(pending_);
  pending_.clear();
  for (auto& r : pending) Request(r);
  std::weak_ptr<bool> alive = alive_;
  for (ITcpProxyLinkUser* u : AllUsers()) {
    if (alive.expired() || !*alive.lock()) return;
    if (HasUser(u)) u->OnProxyLoggedIn();
  }
  if (alive.expired() || !*alive.lock()) return;
  SendVid();
  SendSid();
  if (observer_) observer_->OnClientReady();
}

void TcpProxyClient::SendVid() {
  if (!vidTimer_) {
    std::weak_ptr<bool> alive = alive_;
    vidTimer_ = shim_->CreateTimer(
        [this, alive] {
          if (!alive.expired() && *alive.lock()) SendVid();
        },
        kConfigRetryMs, true);
  }
  if (!loggedIn_) return;
  uint32_t vid = vid_ != 0 ? vid_ : facility_->GetVid();
  if (vid == 0) return;
  shim_->GetLogger()->Log(1, "[tcp-proxy] send vid info.");
  TcpProxyConfig msg;
  msg.detail[0] = std::to_string(++configSequence_);
  msg.detail[1] = std::to_string(vid);
  if (!sid_.empty()) msg.detail[2] = sid_;
  msg.detail[3] = shim_->GetSdkVersion();
  if (Send(msg) == 0) vidTimer_.reset();
}

void TcpProxyClient::SendSid() {
  if (!sidTimer_) {
    std::weak_ptr<bool> alive = alive_;
    sidTimer_ = shim_->CreateTimer(
        [this, alive] {
          if (!alive.expired() && *alive.lock()) SendSid();
        },
        kConfigRetryMs, true);
  }
  if (!loggedIn_ || sid_.empty()) return;
  shim_->GetLogger()->Log(1, "[tcp-proxy] send sid info.");
  TcpProxyConfig msg;
  msg.detail[0] = std::to_string(++configSequence_);
  msg.detail[2] = sid_;
  if (Send(msg) == 0) sidTimer_.reset();
}

void TcpProxyClient::OnPingTick() {
  if (!IsReady()) {
    pingTimer_.reset();
    return;
  }
  const uint64_t now = tcpProxyNowMs();
  if (pongReceived_ && now - lastPingTime_ > kPingEveryMs) {
    TcpProxyTime ping;
    ping.timeMs = now;
    Send(ping);
    lastPingTime_ = now;
    pongReceived_ = false;
  } else if (!pongReceived_ && now - lastPingTime_ > kPongTimeoutMs) {
    shim_->GetLogger()->Log(2, "[tcp-proxy] ping/pong timeout: %s", logAddr(server_).c_str());
    std::weak_ptr<bool> alive = alive_;
    Disconnect();
    if (alive.expired() || !*alive.lock()) return;
    Lost();
  }
}

void TcpProxyClient::OnPong(const commons::packet& p) {
  const auto& pong = static_cast<const TcpProxyTime&>(p);
  pongReceived_ = true;
  const uint32_t rtt = static_cast<uint32_t>(tcpProxyNowMs()) - static_cast<uint32_t>(pong.timeMs);
  shim_->GetLogger()->Log(0, "[tcp-proxy] OnPong, rtt: %d", static_cast<int>(rtt));
}

// ---- channels --------------------------------------------------------------------------

bool TcpProxyClient::CreateChannel(ITcpProxyLinkUser* user, uint32_t kind,
                                   const ip::sockaddr_t& remote) {
  if (user == nullptr || (kind != kUdpChannel && kind != kTcpChannel)) return false;
  if (kind == kUdpChannel) {
    for (auto& r : udpRecords_) {
      if (r->closed) continue;
      bool same = std::any_of(r->users.begin(), r->users.end(), [&](const ChannelUser& u) {
        return ip::isSameSocketAddress(u.remote, remote);
      });
      if (same) continue;
      r->users.push_back({remote, user});
      if (r->linked) {
        joinNotify_.push_back(user);
        if (!joinNotifyTask_) {
          std::weak_ptr<bool> alive = alive_;
          joinNotifyTask_ = shim_->CreateTimer(
              [this, alive] {
                if (!alive.expired() && *alive.lock()) OnJoinNotify();
              },
              0, false);
        }
      }
      return true;
    }
  }
  auto record = std::make_shared<ChannelRecord>();
  record->kind = kind;
  record->users.push_back({remote, user});
  (kind == kUdpChannel ? udpRecords_ : tcpRecords_).push_back(record);
  if (!IsReady()) {
    pending_.push_back(record);
    return true;
  }
  return Request(record);
}

void TcpProxyClient::OnJoinNotify() {
  // Keeps the task object alive until this call ends; it is not rerun.
  PlatformTimerPtr self = std::move(joinNotifyTask_);
  std::vector<ITcpProxyLinkUser*> users = std::move(joinNotify_);
  joinNotify_.clear();
  std::weak_ptr<bool> alive = alive_;
  for (ITcpProxyLinkUser* u : users) {
    if (alive.expired() || !*alive.lock()) return;
    for (auto& r : udpRecords_) {
      auto it = std::find_if(r->users.begin(), r->users.end(),
                             [&](const ChannelUser& c) { return c.user == u; });
      if (it != r->users.end() && r->linked) {
        uint16_t link = r->linkId;
        u->OnLinkReady(link);
        break;
      }
    }
  }
}

bool TcpProxyClient::Request(const RecordPtr& record) {
  if (record->users.empty() || record->requested) return false;
  TcpProxyCreateChannel msg;
  msg.requestId = nextRequestId_++;
  if (record->kind == kTcpChannel) {
    msg.channelType = kChannelTypeTcp;
    msg.ipv4 = hostOrderIpv4(record->users.front().remote);
    msg.port = ip::addressPort(record->users.front().remote);
    shim_->GetLogger()->Log(1, "[tcp-proxy] request: %u, creating tcp channel to %s", msg.requestId,
                            logAddr(record->users.front().remote).c_str());
  } else {
    msg.channelType = kChannelTypeUdp;
    shim_->GetLogger()->Log(1, "[tcp-proxy] request: %u, creating udp channel", msg.requestId);
  }
  record->requestId = msg.requestId;
  record->closed = false;
  if (Send(msg) != 0) return false;
  record->requested = true;
  byRequest_[msg.requestId] = record;
  return true;
}

bool TcpProxyClient::RemoveUser(uint32_t kind, ITcpProxyLinkUser* user) {
  auto& list = kind == kUdpChannel ? udpRecords_ : tcpRecords_;
  joinNotify_.erase(std::remove(joinNotify_.begin(), joinNotify_.end(), user), joinNotify_.end());
  for (auto it = list.begin(); it != list.end(); ++it) {
    RecordPtr r = *it;
    auto u = std::find_if(r->users.begin(), r->users.end(),
                          [&](const ChannelUser& c) { return c.user == user; });
    if (u == r->users.end()) continue;
    r->users.erase(u);
    if (r->users.empty()) {
      list.erase(it);
      pending_.erase(std::remove(pending_.begin(), pending_.end(), r), pending_.end());
      if (r->requested) byRequest_.erase(r->requestId);
      if (r->linked) {
        byLink_.erase(r->linkId);
        ReleaseLink(r->linkId);
      }
    }
    break;
  }
  return true;
}

void TcpProxyClient::ReleaseLink(uint16_t link) {
  if (!transport_ || !transport_->IsConnected() || released_.count(link) != 0) return;
  shim_->GetLogger()->Log(1, "[tcp-proxy] release link: %u", link);
  released_.insert(link);
  TcpProxyReleaseLink msg;
  msg.linkId = link;
  Send(msg);
}

void TcpProxyClient::OnCreateChannelResponse(const commons::packet& p) {
  const auto& m = static_cast<const TcpProxyCreateChannelResponse&>(p);
  shim_->GetLogger()->Log(1, "[tcp-proxy] create channel response: %u, request: %u, link: %u",
                          m.code, m.requestId, m.linkId);
  auto it = byRequest_.find(m.requestId);
  if (it == byRequest_.end()) {
    ReleaseLink(m.linkId);
    return;
  }
  RecordPtr r = it->second;
  byRequest_.erase(it);
  if (m.code == 0) {
    r->linkId = m.linkId;
    r->linked = true;
    byLink_[m.linkId] = r;
  } else {
    r->closed = true;
    r->requested = false;
    r->linked = false;
  }
  std::vector<ChannelUser> users = r->users;
  std::weak_ptr<bool> alive = alive_;
  for (const ChannelUser& u : users) {
    if (alive.expired() || !*alive.lock()) return;
    if (!HasUser(u.user)) continue;
    if (m.code == 0)
      u.user->OnLinkReady(m.linkId);
    else
      u.user->OnLinkClosed();
  }
}

void TcpProxyClient::OnLinkStatus(const commons::packet& p) {
  const auto& m = static_cast<const TcpProxyLinkStatus&>(p);
  if (m.linkId == kConfigLinkId) {
    if (m.status != 0)
      shim_->GetLogger()->Log(1, "[tcp-proxy] send config(vid & sid) info with error: %u",
                              m.status);
    return;
  }
  shim_->GetLogger()->Log(1, "[tcp-proxy] link: %u, status: %u", m.linkId, m.status);
  released_.erase(m.linkId);
  if (m.status == 0) return;
  RecordPtr r = FindByLink(m.linkId);
  if (!r) return;
  byLink_.erase(m.linkId);
  r->closed = true;
  r->linked = false;
  r->requested = false;
  std::vector<ChannelUser> users = r->users;
  std::weak_ptr<bool> alive = alive_;
  for (const ChannelUser& u : users) {
    if (alive.expired() || !*alive.lock()) return;
    if (HasUser(u.user)) u.user->OnLinkClosed();
  }
}

void TcpProxyClient::OnUdpData(const commons::packet& p) {
  const auto& m = static_cast<const TcpProxyUdpData&>(p);
  RecordPtr r = FindByLink(m.linkId);
  if (!r) {
    shim_->GetLogger()->Log(0, "[tcp-proxy] receive udp packet from closed link: %u", m.linkId);
    ReleaseLink(m.linkId);
    return;
  }
  if (r->kind != kUdpChannel) {
    shim_->GetLogger()->Log(
        2, "[tcp-proxy] receive udp packet from link: %u, which should be tcp channel", m.linkId);
    ReleaseLink(m.linkId);
    return;
  }
  const ip::sockaddr_t from = ip::makeIpv4SocketAddress(htonl(m.ipv4), m.port);
  for (const ChannelUser& u : r->users) {
    if (ip::isSameSocketAddress(u.remote, from)) {
      u.user->OnData(m.payload.data(), m.payload.size());
      return;
    }
  }
}

void TcpProxyClient::OnTcpData(const commons::packet& p) {
  const auto& m = static_cast<const TcpProxyTcpData&>(p);
  RecordPtr r = FindByLink(m.linkId);
  if (!r) {
    shim_->GetLogger()->Log(0, "[tcp-proxy] receive tcp packet from closed link: %u", m.linkId);
    ReleaseLink(m.linkId);
    return;
  }
  if (r->kind != kTcpChannel) {
    shim_->GetLogger()->Log(
        2, "[tcp-proxy] receive tcp packet from link: %u, which should be udp channel", m.linkId);
    ReleaseLink(m.linkId);
    return;
  }
  if (!r->users.empty()) r->users.front().user->OnData(m.payload.data(), m.payload.size());
}

// ---- sending ---------------------------------------------------------------------------

int TcpProxyClient::SendUdp(uint16_t link, const ip::sockaddr_t& to, const char* data,
                            size_t length) {
  lastSendTime_ = tcpProxyNowMs();
  if (!IsReady()) return kNotReady;
  if (data == nullptr || length == 0 || to.sa.sa_family != AF_INET || hostOrderIpv4(to) == 0)
    return kBadArguments;
  TcpProxyUdpData msg;
  msg.ipv4 = hostOrderIpv4(to);
  msg.port = ip::addressPort(to);
  msg.linkId = link;
  msg.payload.assign(data, length);
  return Send(msg);
}

int TcpProxyClient::SendTcp(uint16_t link, const char* data, size_t length) {
  lastSendTime_ = tcpProxyNowMs();
  if (!IsReady()) return kNotReady;
  if (data == nullptr || length == 0) return kBadArguments;
  TcpProxyTcpData msg;
  msg.linkId = link;
  msg.payload.assign(data, length);
  return Send(msg);
}

int TcpProxyClient::GetTransportHandle() { return transport_ ? transport_->GetNativeHandle() : -1; }

// ---- table helpers ---------------------------------------------------------------------

TcpProxyClient::RecordPtr TcpProxyClient::FindByLink(uint16_t link) const {
  auto it = byLink_.find(link);
  return it == byLink_.end() ? nullptr : it->second;
}

bool TcpProxyClient::HasUser(const ITcpProxyLinkUser* user) const {
  for (auto* list : {&udpRecords_, &tcpRecords_})
    for (const auto& r : *list)
      for (const auto& u : r->users)
        if (u.user == user) return true;
  return false;
}

std::vector<ITcpProxyLinkUser*> TcpProxyClient::AllUsers() const {
  std::vector<ITcpProxyLinkUser*> out;
  for (auto* list : {&udpRecords_, &tcpRecords_})
    for (const auto& r : *list)
      for (const auto& u : r->users) out.push_back(u.user);
  return out;
}

}  // namespace transport::proxy
