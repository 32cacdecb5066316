/*
 * Keeps one login on a UDP proxy server alive and tells the observer when it is gained or lost.
 * Start opens the transport, OnConnect sends the login, and OnLoginResponse starts the pings and
 * the config exchange before it calls OnClientReady. Incoming packets go from OnPacket to
 * handlers_, which picks the method by uri. A refused or unanswered login, silence, a slow round
 * trip, a server reset or a socket error ends in Reset, which drops the transport and calls
 * OnClientLost.
 */
#include "transport/proxy/udp_proxy_client.h"

#include <utility>

#include "base/packer.h"
#include "base/packet.h"
#include "commons/helpers.h"
#include "transport/proxy/cloud_proxy_messages.h"
#include "transport/transport_facility.h"

namespace transport::proxy {

namespace {
uint64_t udpProxyNowMs() { return static_cast<uint64_t>(zorva::commons::steadyClockMs()); }

bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

// localTarget_ reads endpoint_ rather than the moved-from parameter, so endpoint_ must stay
// declared before it in the class. Without an endpoint the port is 0.
UdpProxyClient::UdpProxyClient(TransportFacility* facility, IProxyClientObserver* observer,
                               std::shared_ptr<UdpProxyEndpoint> endpoint)
    : facility_(facility),
      shim_(facility->GetPlatformShim()),
      observer_(observer),
      endpoint_(std::move(endpoint)),
      localTarget_(ip::parseAddress("127.0.0.1", endpoint_ ? endpoint_->Port() : 0)),
      handlers_(std::make_unique<commons::UriHandlerTable>()),
      alive_(std::make_shared<bool>(true)),
      sid_(facility->GetSid()) {
  using commons::makePacket;
  auto bind = [this](void (UdpProxyClient::*fn)(const commons::packet&)) {
    return [this, fn](commons::packet& p, void*, bool) { (this->*fn)(p); };
  };
  handlers_->registerHandler(kUdpLoginResponseUri, makePacket<UdpProxyLoginResponse>,
                             bind(&UdpProxyClient::OnLoginResponse));
  handlers_->registerHandler(kUdpResetUri, makePacket<UdpProxyReset>,
                             bind(&UdpProxyClient::OnReset));
  handlers_->registerHandler(kUdpPongUri, makePacket<UdpProxyPong>, bind(&UdpProxyClient::OnPong));
  handlers_->registerHandler(kUdpConfigResponseUri, makePacket<UdpProxyConfigResponse>,
                             bind(&UdpProxyClient::OnConfigResponse));
  // While logged in, a new sid goes out at once. Before that SendConfig only keeps its timer
  // running, and the stored sid is sent after login.
  facility_->sidSignal.connect(this, [this](std::string sid) {
    sid_ = std::move(sid);
    SendConfig();
  });
}

// alive_ is cleared before the members go, so a timer callback that still runs finds Alive false
// and touches nothing.
UdpProxyClient::~UdpProxyClient() {
  *alive_ = false;
  transport_.reset();
  keepAliveTimer_.reset();
  loginTimer_.reset();
  configTimer_.reset();
}

std::string UdpProxyClient::EndpointLogText() const {
  return endpoint_ ? ip::addressToLogString(endpoint_->AddressText()) : std::string();
}

void UdpProxyClient::Start(const std::string& sessionId, const std::string& identityText,
                           const std::string& loginText, uint32_t vid) {
  loginAttempts_ = kLoginAttempts;
  sessionId_ = sessionId;
  identityText_ = identityText;
  loginText_ = loginText;
  vid_ = vid;
  TransportPtr fresh = facility_->CreateUdpTransport(this, true, endpoint_, 0);
  // Stored before Connect, so that an OnConnect arriving during that call already finds transport_
  // for its SendLogin.
  transport_ = std::move(fresh);
  if (transport_) transport_->Connect(localTarget_, ip::sockaddr_t{});
}

void UdpProxyClient::Close() {
  loggedIn_ = false;
  if (transport_ && transport_->IsConnected()) SendControl(UdpProxyLogout());
}

// The endpoint's control mark is up only around this one send. Login, logout and pings come
// through here; SendConfig sends without the mark.
void UdpProxyClient::SendControl(const commons::packet& p) {
  if (!transport_) return;
  if (endpoint_) endpoint_->MarkControl();
  transport_->SendPacket(p);
  if (endpoint_) endpoint_->ClearControl();
}

// ---- login -----------------------------------------------------------------------------

void UdpProxyClient::OnConnect(INetworkTransport* transport, bool ok) {
  if (!ok) {
    shim_->GetLogger()->Log(2, "[proxy-udp] %s connect failed with %s",
                            linkTypeShortName(transport ? transport->GetLinkType() : -1),
                            EndpointLogText().c_str());
    return;
  }
  if (!loginTimer_) {
    std::weak_ptr<bool> alive = alive_;
    loginTimer_ = shim_->CreateTimer(
        [this, alive] {
          if (Alive(alive)) OnLoginTick();
        },
        kLoginRetryMs, true);
  }
  SendLogin();
}

void UdpProxyClient::SendLogin() {
  if (!transport_ || !transport_->IsConnected()) return;
  shim_->GetLogger()->Log(1, "[proxy-udp] login to %s", EndpointLogText().c_str());
  // Counts as the last sign of life, so the give-up time in OnLoginTick runs from the latest login
  // sent, not from the first.
  lastHeard_ = udpProxyNowMs();
  UdpProxyLogin login;
  login.sessionId = sessionId_;
  login.loginText = loginText_;
  login.identityText = identityText_;
  SendControl(login);
}

// With 3 attempts, the ticks see 3, 2, 1: the first two send the login again, which makes three
// logins with the one from OnConnect, at about 0, 200 and 400 ms. Later ticks only wait, and Reset
// follows once more than 2000 ms have passed since the last login, at about 2600 ms.
void UdpProxyClient::OnLoginTick() {
  if (loggedIn_) {
    loginTimer_.reset();
    return;
  }
  const int before = loginAttempts_--;
  if (before > 1) {
    SendLogin();
  } else if (udpProxyNowMs() - lastHeard_ > kLoginGiveUpMs) {
    Reset();
  }
}

// configTimer_ is left running here; its ticks send nothing while loggedIn_ is false.
void UdpProxyClient::Reset() {
  keepAliveTimer_.reset();
  loginTimer_.reset();
  transport_.reset();
  loggedIn_ = false;
  lastHeard_ = 0;
  rtt_ = 0;
  loginAttempts_ = 0;
  // Must stay the last statement, since the observer may destroy the client in this call. For the
  // same reason callers return right after Reset.
  if (observer_) observer_->OnClientLost();
}

void UdpProxyClient::OnLoginResponse(const commons::packet& p) {
  // Repeated logins can bring several answers; only the first success may set up the timers and
  // call the observer.
  if (loggedIn_) return;
  const auto& m = static_cast<const UdpProxyStatus&>(p);
  loginTimer_.reset();
  loggedIn_ = m.code == 0;
  lastHeard_ = udpProxyNowMs();
  shim_->GetLogger()->Log(1, "[proxy-udp] login %s from %s with code %u, id: %u",
                          loggedIn_ ? "success" : "failed", EndpointLogText().c_str(), m.code,
                          m.connectionId);
  if (!loggedIn_) {
    // A refusal is final: the remaining login attempts are not used.
    Reset();
    return;
  }
  auto it = m.detail.find(1);
  if (it != m.detail.end()) {
    endpointText_ = it->second;
    if (endpoint_) endpoint_->SetText(endpointText_);
  }
  std::weak_ptr<bool> alive = alive_;
  keepAliveTimer_ = shim_->CreateTimer(
      [this, alive] {
        if (Alive(alive)) OnKeepAliveTick();
      },
      kKeepAliveMs, true);
  // OnReset compares against this id. It is set, like the endpoint text, before OnClientReady, so
  // the observer finds the endpoint complete.
  if (endpoint_) endpoint_->SetConnectionId(m.connectionId);
  SendPing(udpProxyNowMs());
  SendConfig();
  if (observer_) observer_->OnClientReady();
}

// ---- keep-alive ------------------------------------------------------------------------

void UdpProxyClient::SendPing(uint64_t now) {
  UdpProxyTime ping;
  ping.timeMs = now;
  SendControl(ping);
}

void UdpProxyClient::OnKeepAliveTick() {
  const uint64_t now = udpProxyNowMs();
  // Both limits are checked once per tick of 1000 ms, so silence beyond 4500 ms is noticed at the
  // next tick, up to a second late.
  if (now - lastHeard_ > kSilenceLimitMs || rtt_ > kRttLimitMs) {
    // Close goes first because the logout needs the transport that Reset drops.
    Close();
    Reset();
    return;
  }
  if (transport_ && transport_->IsConnected()) {
    SendPing(now);
    shim_->GetLogger()->Log(0, "[proxy-udp] ping %d, to %s", static_cast<int>(now & 0xffff),
                            EndpointLogText().c_str());
  }
}

void UdpProxyClient::OnPong(const commons::packet& p) {
  const auto& m = static_cast<const UdpProxyTime&>(p);
  const uint64_t now = udpProxyNowMs();
  lastHeard_ = now;
  // Only the low 16 bits are compared, and the outer cast makes the difference survive a wrap:
  // sent at 65500 and answered at 20 gives 56 ms. The pong must carry back the ping's timeMs for
  // this to hold.
  rtt_ = static_cast<uint16_t>(static_cast<uint16_t>(now) - static_cast<uint16_t>(m.timeMs));
  shim_->GetLogger()->Log(0, "[proxy-udp] OnPong from %s, rtt: %u", EndpointLogText().c_str(),
                          rtt_);
}

void UdpProxyClient::OnReset(const commons::packet& p) {
  const auto& m = static_cast<const UdpProxyStatus&>(p);
  shim_->GetLogger()->Log(1, "[proxy-udp] connection %u is reset with code %u from %s",
                          m.connectionId, m.code, EndpointLogText().c_str());
  // A reset that names another connection id is only logged.
  if (endpoint_ && m.connectionId == endpoint_->GetConnectionId()) Reset();
}

// ---- configuration ---------------------------------------------------------------------

void UdpProxyClient::SendConfig() {
  // The timer is made before the checks below, so a config that can't go out yet, for want of a
  // login, a vid or a connection, is tried again every second until OnConfigResponse stops it.
  if (!configTimer_) {
    std::weak_ptr<bool> alive = alive_;
    configTimer_ = shim_->CreateTimer(
        [this, alive] {
          if (Alive(alive)) SendConfig();
        },
        kConfigRetryMs, true);
  }
  if (!loggedIn_) return;
  const uint32_t vid = vid_ != 0 ? vid_ : facility_->GetVid();
  if (vid == 0) return;
  shim_->GetLogger()->Log(1, "[proxy-udp] on send config");
  UdpProxyConfig msg;
  msg.detail[1] = std::to_string(vid);
  if (!sid_.empty()) msg.detail[2] = sid_;
  msg.detail[3] = shim_->GetSdkVersion();
  if (!transport_ || !transport_->IsConnected()) return;
  // Raised only when a message really goes out, so configSequence_ is the number of the latest
  // config sent.
  msg.detail[0] = std::to_string(++configSequence_);
  transport_->SendPacket(msg);
}

void UdpProxyClient::OnConfigResponse(const commons::packet& p) {
  const auto& m = static_cast<const UdpProxyConfigResponse&>(p);
  if (m.code != 0) {
    shim_->GetLogger()->Log(1, "[proxy-udp] response config detail with error code: %d, ",
                            static_cast<int>(m.code));
    // The timer stays, so a rejected config is sent again.
    return;
  }
  // Only the answer to the latest config ends the retries. If 4 and 5 were sent, an answer to 4 is
  // ignored, because 5 may carry a newer sid.
  if (allDigits(m.sequence) && m.sequence == std::to_string(configSequence_)) configTimer_.reset();
}

// ---- errors and packets ----------------------------------------------------------------

void UdpProxyClient::OnError(INetworkTransport* transport, int) {
  shim_->GetLogger()->Log(2, "[proxy-udp] %s socket error with %s",
                          linkTypeShortName(transport ? transport->GetLinkType() : -1),
                          EndpointLogText().c_str());
  Reset();
}

void UdpProxyClient::OnPacket(INetworkTransport*, commons::unpacker& up, uint16_t service,
                              uint16_t uri) {
  if (service != kUdpProxyService) return;
  handlers_->dispatch(nullptr, up, service, uri, false);
}

}  // namespace transport::proxy
