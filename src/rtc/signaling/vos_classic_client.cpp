#include "rtc/signaling/vos_classic_client.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/leave_resender.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "commons/config/param_config.h"
#include "commons/time_sync.h"
#include "rtc/call/capability_set.h"
#include "rtc/call/stream_type_helper.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_events.h"
#include "rtc/signaling/vos_media_plane.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

// Login strategies (the call's link status): 1 one send, 2 three sends
// 200 ms apart; 3 means the token expired.
constexpr int32_t kClassicStrategyOnce = 1;
constexpr int32_t kClassicStrategyRetry = 2;
constexpr int32_t kClassicTokenExpired = 3;
constexpr int kClassicLoginRetries = 3;
constexpr uint64_t kClassicActivityGapMs = 1000;
constexpr uint64_t kClassicUsersStreamInfoGapMs = 1000;

bool classicParamBool(const VosClassicCallPort& port, const char* key) {
  return commons::readParamBool(key, port.parameterStore());
}
int classicParamInt(const VosClassicCallPort& port, const char* key) {
  return commons::readParamInt(key, port.parameterStore());
}

}  // namespace

VosRefusal vosRefusalEvent(uint32_t code) {
  switch (code) {
    case 2: return {vos_event::kTokenExpired, true};
    case 3:
    case 4: return {vos_event::kJoinRefused, false};
    case 7: return {vos_event::kRequestLookupAgain, true};
    case 8:
    case 9:
    case 10: return {vos_event::kTryNext, true};
    case 14:
    case 15:
    case 16: return {vos_event::kBanned, true};
    case 21: return {vos_event::kSameUidElsewhere, true};
    case 24: return {vos_event::kTooManyBroadcasters, true};
    default: return {vos_event::kJoinFailed, true};
  }
}

VosClient::VosClient(VosClassicCallPort& port, const VosStreamStatusSource& streams,
                     int channelIndex, std::function<void()> activityCallback)
    : port_(port),
      streams_(streams),
      channelIndex_(channelIndex),
      activityCallback_(std::move(activityCallback)),
      trafficStats_(std::make_unique<QosTrafficStats>(this, port)) {
  setUpControl();
  attachMediaPlane();
  base::log(base::kLogInfo, "%s[ch%d] vos is initialized", port_.logTag(), channelIndex_);
}

VosClient::VosClient(std::unique_ptr<VosClassicCallPort> port, int channelIndex,
                     std::function<void()> activityCallback)
    : VosClient(*port, ownStreamTypes_, channelIndex, std::move(activityCallback)) {
  ownedPort_ = std::move(port);
}

uint32_t VosClient::OwnStreamTypes::streamStatusVersion() const {
  return client_.streamTypes_ ? client_.streamTypes_->getSyncVersion() : 0;
}

std::optional<std::string> VosClient::OwnStreamTypes::streamTypeSummary() const {
  if (!client_.streamTypes_) return std::nullopt;
  return client_.streamTypes_->serialize().first;
}

VosClient::~VosClient() {
  stop();
  if (transport_) transport_->SetObserver(nullptr);
  disconnectAllSignals();
  port_.watchSubscriptions(nullptr);
  base::log(base::kLogInfo, "%s[ch%d] vos is destroyed", port_.logTag(), channelIndex_);
  *alive_ = false;
  if (receiveGone_ != nullptr) *receiveGone_ = true;
  linkTimer_.reset();
  loginRetryTimer_.reset();
  roleTimer_.reset();
  instantTimer_.reset();
  renewTimer_.reset();
  refreshTimer_.reset();
  accountInfoTimer_.reset();
  capabilitySync_.reset();
  streamTypes_.reset();
  transport_.reset();
}

void VosClient::registerUris() {
  using protocol::VosConnectionReset;
  using protocol::VosEncryptedLoginRes;
  using protocol::VosLoginRes;
  using protocol::VosPong1;
  using protocol::VosServerNotification;
  // The context handed to dispatch is the sender's address.
  dispatcher_.registerMessage<VosLoginRes>(
      VosLoginRes::kUri, [this](::commons::packet& m, void* from, bool) {
        onLoginResponse(static_cast<VosLoginRes&>(m), static_cast<const ip::sockaddr_t*>(from));
      });
  dispatcher_.registerMessage<VosEncryptedLoginRes>(
      VosEncryptedLoginRes::kUri, [this](::commons::packet& m, void* from, bool) {
        base::log(base::kLogInfo, "%s[ch%d] **VOS encryption response to login request...",
                  port_.logTag(), channelIndex_);
        VosLoginRes plain;
        if (!static_cast<VosEncryptedLoginRes&>(m).toLoginRes(plain)) return;
        onLoginResponse(plain, static_cast<const ip::sockaddr_t*>(from));
      });
  dispatcher_.registerMessage<VosPong1>(VosPong1::kUri, [this](::commons::packet& m, void*, bool) {
    onPong1(static_cast<VosPong1&>(m));
  });
  dispatcher_.registerMessage<VosServerNotification>(
      VosServerNotification::kUri, [this](::commons::packet& m, void*, bool) {
        onServerNotification(static_cast<VosServerNotification&>(m));
      });
  dispatcher_.registerMessage<VosConnectionReset>(
      VosConnectionReset::kUri, [this](::commons::packet& m, void*, bool) {
        onConnectionReset(static_cast<VosConnectionReset&>(m));
      });
}

// ---- join and login

int VosClient::join(const std::vector<AddressTuple>& paths, uint16_t obfuscation,
                    const std::string& ticket, int attempts) {
  if (joined_) return -5;
  if (!paths.empty()) {
    serverAddress_ = paths.front().remote;
    destAddress_ = serverAddress_;
    hasAddress_ = true;
  }
  port_obf_ = obfuscation;
  ticket_ = ticket;
  joinAttemptsLeft_ = attempts;
  joinStartTick_ = xpal_tick_now();
  stopped_ = false;
  return join();
}

int VosClient::join() {
  if (joined_ || stopped_) return -5;
  if (joinAttemptsLeft_ < 1) return -11;
  if (!port_.hasVosList() && port_.inCall() && ticket_.empty()) {
    base::log(base::kLogError, "%s[ch%d] invalid ticket to login", port_.logTag(), channelIndex_);
    return -2;
  }
  if (port_.linkStatus() == kClassicTokenExpired) return -20;
  transport_ = port_.createUdpTransport(this);
  obfuscated_ = false;
  if (!transport_) return -13;
  if (port_.proxyType() == 0 && port_obf_ != 0 && classicParamBool(port_, "rtc.enable_vos_obf")) {
    transport_->SetObfuscator(vosObfuscatorSettings(port_obf_, port_.parameterStore()));
    destAddress_ = ip::parseAddress(ip::socketAddressToString(serverAddress_), port_obf_);
    obfuscated_ = true;
  }
  ip::sockaddr_t any{};
  if (!transport_->Connect(destAddress_, any)) {
    base::log(base::kLogError, "%s[ch%d] cannot bind to socket, err=%d", port_.logTag(),
              channelIndex_, errno);
    return -13;
  }
  if (classicParamBool(port_, "rtc.iptos")) transport_->SetTosPriority(true);
  trafficStats_->reset();
  joinAttemptsLeft_ -= 1;
  loginSent_ = true;
  lastRequestedRole_ = 0;
  return 0;
}

void VosClient::OnConnect(transport::INetworkTransport* transport, bool ok) {
  if (ok && transport == transport_.get()) sendLoginRequest();
}

int VosClient::sendLoginRequest() {
  if (!transport_ || !transport_->IsConnected()) return -3;
  const int32_t strategy = port_.linkStatus();
  base::log(base::kLogInfo, "%s[ch%d] login strategy=%d", port_.logTag(), channelIndex_, strategy);
  if (strategy != kClassicStrategyOnce && strategy != kClassicStrategyRetry) return -20;
  VosLoginLink link;
  link.channelIndex = channelIndex_;
  link.ticket = ticket_;
  link.joinRetriesLeft = joinAttemptsLeft_;
  link.destination = ip::addressToString(destAddress_);
  link.obfuscated = obfuscated_;
  std::string frame;
  const int built = buildVosLoginRequest(VosLoginClient::kClassic, port_, streams_, link, frame);
  if (built != 0) return built;
  if (strategy == kClassicStrategyRetry && !loginRetryTimer_) {
    loginRetriesLeft_ = kClassicLoginRetries;
    std::weak_ptr<bool> alive = alive_;
    loginRetryTimer_ = makeMainQueueTimer(
        [this, alive] {
          if (alive.lock()) onLoginRetryTick();
        },
        kLoginRetryMs);
  }
  ++framesSent_;
  return transport_->Send(frame.data(), frame.size());
}

void VosClient::onLoginRetryTick() {
  if (!joined_) {
    const int before = loginRetriesLeft_--;
    if (before >= 2) {
      sendLoginRequest();
      return;
    }
  }
  loginRetriesLeft_ = 0;
  loginRetryTimer_.reset();
}

void VosClient::onLoginResponse(const protocol::VosLoginRes& res, const ip::sockaddr_t* from) {
  const int32_t skew = static_cast<int32_t>(res.serverTs - xpal_time_ms());
  const std::string fromText = from ? ip::addressToLogString(*from) : std::string();
  base::log(base::kLogInfo,
            "%s[ch%d] **VOS response to login request (res %u elapsed %d, server ts %lu, s-c:%d) "
            "from %s, and current dest server %s",
            port_.logTag(), channelIndex_, res.result, port_.elapsedSinceJoinMs(),
            static_cast<unsigned long>(res.serverTs), skew, fromText.c_str(), destText().c_str());
  auto wan = res.detail.find(1);
  const std::string wanIp = wan == res.detail.end() ? std::string() : wan->second;
  if (!wanIp.empty()) port_.updateWanIp(wanIp);
  loginSent_ = false;
  if (port_.isRefreshNeeded()) {
    base::log(base::kLogInfo, "%s[ch%d] vos controller need refresh, will join retry",
              port_.logTag(), channelIndex_);
    joined_ = true;
    loginRetriesLeft_ = 0;
    loginRetryTimer_.reset();
    quitWithReason(9);
    port_.heavyReconnectForMultiIp();
    return;
  }
  if (res.result != 0) {
    onRefused(res.result, from);
    return;
  }
  if (joined_) {
    base::log(base::kLogWarning,
              "%s[ch%d] **VOS It's already joined. request (res %u elapsed %d, server ts %lu, "
              "s-c:%d) from %s, and current dest server %s",
              port_.logTag(), channelIndex_, res.result, port_.elapsedSinceJoinMs(),
              static_cast<unsigned long>(res.serverTs), skew, fromText.c_str(),
              destText().c_str());
    return;
  }
  onJoinSuccess(from, wanIp);
}

void VosClient::onJoinSuccess(const ip::sockaddr_t* server, const std::string& message) {
  roleSeq_ = 0;
  joinCount_ += 1;
  std::weak_ptr<bool> alive = alive_;
  linkTimer_ = makeTimer(&VosClient::onLinkTick, kLinkTimerMs);
  const bool accountInfo = port_.userAccountMode() && port_.clientRole() != 2;
  if (accountInfo) {
    accountInfoTimer_ = makeTimer(&VosClient::onAccountInfoTick, kAccountInfoMs);
    accountInfoSeq_ = 0;
  }
  loginRetryTimer_.reset();
  loginRetriesLeft_ = 0;
  emitVosEvent(vos_event::kJoined, 0, server, message);
  if (!alive.lock()) return;
  // The account info needs the joined link, so it follows the event.
  if (accountInfo) sendAccountInfo(true);
  sendSync(streamTypes_->getSyncVersion(), streamTypes_->serialize().first);
  onCapabilitiesUpdated();
  if (media_) media_->onJoinSuccess();
  const uint64_t now = xpal_tick_now();
  sendPing1(now);
  sendUsersStreamInfoReq();
  lastUsersStreamInfoTick_ = now;
  const int32_t wanted = classicParamInt(port_, "rtc.client_role");
  const int32_t current = port_.clientRole();
  if (wanted != current) {
    requestClientRole(true);
    base::log(base::kLogInfo,
              "%s[ch%d] vos send change role request due to inconsistent roles after joining the "
              "channel successfully, request role = %d, context role = %d",
              port_.logTag(), channelIndex_, wanted, current);
  }
  port_.emitTokenExpired(false);
}

void VosClient::onAccountInfoTick() { sendAccountInfo(false); }

void VosClient::onRefused(uint32_t code, const ip::sockaddr_t* server) {
  linkTimer_.reset();
  const char* tag = port_.logTag();
  switch (code) {
    case 2:
      base::log(base::kLogInfo, "%s[ch%d] connection aborted due to expiration of token", tag,
                channelIndex_);
      if (port_.linkStatus() == kClassicTokenExpired) return;
      port_.setLinkStatus(kClassicTokenExpired);
      port_.emitTokenExpired(true);
      break;
    case 7:
      base::log(base::kLogInfo, "%s[ch%d] connection aborted due to invalid ticket", tag,
                channelIndex_);
      break;
    case 8:
    case 9:
    case 10:
      base::log(base::kLogInfo, "%s[ch%d] connection aborted due to vos refused, code=%d", tag,
                channelIndex_, code);
      break;
    case 14:
    case 15:
    case 16:
      base::log(base::kLogInfo, "%s[ch%d] connection rejected due to client is banned, code=%d",
                tag, channelIndex_, code);
      break;
    case 21:
      base::log(base::kLogInfo,
                "%s[ch%d] the connection is failed due to join channel on another device with "
                "the same uid. code=%d",
                tag, channelIndex_, code);
      break;
    case 24:
      base::log(base::kLogInfo,
                "%s[ch%d] the connection is failed due to too many broadcasters in the channel, "
                "code=%d",
                tag, channelIndex_, code);
      break;
    default: break;
  }
  const VosRefusal refusal = vosRefusalEvent(code);
  emitVosEvent(refusal.event, code, refusal.keepServer ? server : nullptr, std::string());
}

void VosClient::emitVosEvent(uint32_t code, uint32_t error, const ip::sockaddr_t* server,
                             const std::string& message) {
  joined_ = code == vos_event::kJoined;
  if (!joined_ && capabilitySync_) capabilitySync_->reset();
  streamTypes_->setEnabled(joined_);
  trafficStats_->reset();
  VosEventData event;
  event.client = this;
  event.channelIndex = channelIndex_;
  event.joinCount = joinCount_;
  event.elapsedMs = static_cast<uint32_t>(xpal_tick_now() - joinStartTick_);
  event.code = static_cast<int32_t>(code);
  event.errorCode = error;
  event.server = server;
  event.message = message;
  if (code == vos_event::kJoined) {
    event.firstJoin = port_.firstJoin();
    event.networkKind = server ? port_.networkKind(*server) : 1;
  }
  event.obfuscation = obfuscated_ ? 3 : 0;
  port_.emitVosEvent(event);
}

// ---- leaving

bool VosClient::linkUp() const { return transport_ && transport_->IsConnected(); }

int VosClient::quitLink() {
  if (!joined_ || !linkUp()) return -3;
  protocol::VosQuitReq req;
  req.cid = port_.cid();
  req.uid = port_.localUid();
  sendFrame(req);
  return sendFrame(req);
}

void VosClient::resetLinkState() {
  joinCount_ = 0;
  joined_ = false;
  awaitingPong_ = false;
  trafficStats_->reset();
}

void VosClient::quitWithReason(int reason) {
  if (capabilitySync_) capabilitySync_->reset();
  if (joined_ && linkUp()) {
    protocol::VosQuitReasonReq req;
    req.cid = port_.cid();
    req.uid = port_.localUid();
    req.reason = static_cast<uint32_t>(reason);
    sendFrame(req);
    sendFrame(req);
  }
  resetLinkState();
}

int VosClient::stop() {
  if (capabilitySync_) capabilitySync_->reset();
  if (!joined_ || !linkUp()) return -3;
  quitLink();
  resetLinkState();
  return 0;
}

void VosClient::shutdown() {
  loginRetryTimer_.reset();
  instantTimer_.reset();
  transport_.reset();
}

void VosClient::onJoinTimeout() {
  base::log(base::kLogError, "%s[ch%d] join vos timeout: %s", port_.logTag(), channelIndex_,
            destText().c_str());
  emitVosEvent(vos_event::kLinkLost, 0, &destAddress_, std::string());
}

void VosClient::OnError(transport::INetworkTransport* transport, int) {
  const ip::sockaddr_t* remote = transport->GetRemoteAddress();
  base::log(base::kLogWarning, "%s[ch%d] link error to %s", port_.logTag(), channelIndex_,
            ip::addressToLogString(*remote).c_str());
  emitVosEvent(vos_event::kTransportError, 0, remote, std::string());
}

// ---- receive path

void VosClient::OnPacket(transport::INetworkTransport* transport, ::commons::unpacker& up,
                         uint16_t service, uint16_t uri) {
  if (transport != transport_.get()) return;
  ++framesReceived_;
  receive(up, service, uri, *transport->GetRemoteAddress());
}

void VosClient::receiveForTest(const uint8_t* frame, size_t size, const ip::sockaddr_t& from) {
  ::commons::unpacker up(frame, size);
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri)) return;
  up.rewind();
  receive(up, service, uri, from);
}

void VosClient::receive(::commons::unpacker& up, uint16_t service, uint16_t uri,
                        const ip::sockaddr_t& sender) {
  if (!joined_ && !loginSent_) return;
  // Another protocol's frame on this port is no sign of the edge at all.
  if (service != protocol::kVosService) return;
  const ip::sockaddr_t* remote = &sender;
  if (uri == protocol::VosServerNotification::kUri &&
      !ip::isSameSocketAddress(*remote, destAddress_)) {
    return;
  }
  const bool preLogin = uri == protocol::VosLoginRes::kUri ||
                        uri == protocol::VosEncryptedLoginRes::kUri ||
                        uri == protocol::VosPong1::kUri || uri == protocol::VosConnectionReset::kUri;
  if (!joined_ && !preLogin) {
    base::log(base::kLogInfo, "%s[ch%d] vos received packet before login vos res", port_.logTag(),
              channelIndex_);
    ip::sockaddr_t from = *remote;
    onJoinSuccess(&from, std::string());
  }
  ip::sockaddr_t from = *remote;
  currentPacketSize_ = static_cast<uint16_t>(std::min<uint32_t>(up.size(), 0xFFFF));
  // A handler may end the client: its end marks this frame's flag (and the
  // flags of the receives this one is nested in), cheaper per datagram than
  // taking a reference on the alive flag.
  bool gone = false;
  bool* const outer = receiveGone_;
  receiveGone_ = &gone;
  const bool handled = dispatcher_.dispatch(&from, up, service, uri, false);
  if (gone) {
    if (outer != nullptr) *outer = true;
    return;
  }
  receiveGone_ = outer;
  if (uri == protocol::VosConnectionReset::kUri || !handled) return;
  const uint64_t now = xpal_tick_now();
  lastReceiveTick_ = now;
  if (activityCallback_ && nextActivityTick_ < now) {
    nextActivityTick_ = now + kClassicActivityGapMs;
    activityCallback_();
  }
}

// ---- link supervision

void VosClient::onLinkTick() {
  if (classicParamBool(port_, "rtc.enable_ntp_guard")) {
    commons::TimeSync::instance().updateJumpBaseline(true);
  }
  uint32_t interval = classicParamInt(port_, "che.audio.new_strategy_rsfec") > 0 ? 600 : 2000;
  uint32_t timeout = kLinkTimeoutMs;
  if (classicParamBool(port_, "rtc.enable_vos_save_data")) {
    interval = static_cast<uint32_t>(classicParamInt(port_, "rtc.vos_save_data_ping_interval"));
    timeout = interval + 2000;
  }
  const uint64_t now = xpal_tick_now();
  const int32_t diff = static_cast<int32_t>(now - lastReceiveTick_);
  if (diff > static_cast<int32_t>(timeout)) {
    base::log(base::kLogError,
              joined_ ? "%s[ch%d] lost vos connection, diff %d ms, now %lu ms, last rx %lu ms"
                      : "%s[ch%d] login vos timeout, diff %d ms, now %lu ms, last rx %lu ms",
              port_.logTag(), channelIndex_, diff, static_cast<unsigned long>(now),
              static_cast<unsigned long>(lastReceiveTick_));
    linkTimer_.reset();
    accountInfoTimer_.reset();
    emitVosEvent(vos_event::kLinkLost, 0, &destAddress_, std::string());
    return;
  }
  if (now - lastPingTick_ < interval &&
      diff < static_cast<int32_t>(std::max<uint32_t>(interval / 2, 600))) {
    if (awaitingPong_) sendPing1(now);
    return;
  }
  sendPing1(now);
  if (now - lastUsersStreamInfoTick_ > kClassicUsersStreamInfoGapMs) {
    sendUsersStreamInfoReq();
    lastUsersStreamInfoTick_ = now;
  }
}

void VosClient::sendPing1(uint64_t now) {
  sendTimeSyncReq();
  sendTimeSyncReq();
  protocol::VosPing1 ping;
  ping.cid = port_.cid();
  ping.uid = port_.localUid();
  ping.seq = pingSeq_++;
  ping.sync = streamTypes_->getSyncVersion();
  ping.optionsA[2] = trafficStats_->videoUpSent();
  ping.optionsA[3] = trafficStats_->videoUpSent();
  ping.optionsB[8] = trafficStats_->audioDownReceived();
  ping.optionsB[9] = trafficStats_->audioDownSent();
  ping.ts = now;
  trafficStats_->notePingSent(now);
  send(ping);
  lastPingTick_ = now;
  awaitingPong_ = true;
}

void VosClient::onPong1(const protocol::VosPong1& pong) {
  awaitingPong_ = false;
  pongValues_[0] = pong.time2;
  pongValues_[1] = pong.time1;
  protocol::VosPing2 ping2;
  ping2.cid = port_.cid();
  ping2.uid = port_.localUid();
  ping2.seq = pingSeq_++;
  ping2.value = pong.time2;
  send(ping2);
  trafficStats_->onPong(pong);
  streamTypes_->onServerSyncVersion(pong.sync);
}

void VosClient::onServerNotification(const protocol::VosServerNotification& n) {
  base::log(base::kLogWarning, "%s[ch%d] receive notification %d from server", port_.logTag(),
            channelIndex_, n.code);
  quitWithReason(10);
  onRefused(n.code, nullptr);
}

void VosClient::onConnectionReset(const protocol::VosConnectionReset& reset) {
  if (!transport_ || !joined_ || !transport_->IsConnected()) return;
  const ip::sockaddr_t* remote = transport_->GetRemoteAddress();
  if (!ip::isSameSocketAddress(*remote, destAddress_)) return;
  std::string addresses;
  auto oldAddress = reset.details.find(0);
  if (oldAddress != reset.details.end()) {
    addresses += ", old address: " + oldAddress->second;
  }
  auto newAddress = reset.details.find(1);
  if (newAddress != reset.details.end()) {
    addresses += ", new address: " + newAddress->second;
  }
  base::log(base::kLogInfo, "%s[ch%d] onConnectionReset reason: %d%s", port_.logTag(),
            channelIndex_, reset.reason, addresses.c_str());
  uint32_t event = 0;
  switch (reset.reason) {
    case 1: event = vos_event::kResetByServer1; break;
    case 2: event = vos_event::kResetByServer2; break;
    case 3: event = vos_event::kResetByServer3; break;
    default: return;
  }
  if (reset.reason == 3) {
    joinAttemptsLeft_ += 1;
  } else {
    stopped_ = true;
  }
  linkTimer_.reset();
  loginRetryTimer_.reset();
  loginRetriesLeft_ = 0;
  const ip::sockaddr_t where = *remote;
  if (reset.reason != 3) destAddress_ = ip::sockaddr_t{};
  emitVosEvent(event, 0, &where, std::string());
}

// ---- sends

int VosClient::send(const ::commons::packet& message) {
  if (!joined_ || !linkUp()) return -3;
  return sendFrame(message);
}

int VosClient::sendFrame(const ::commons::packet& message) {
  ++framesSent_;
  // The transport answers the bytes it wrote; callers count relay and
  // resend traffic on 0, so success is 0 here.
  const int result = transport_->SendPacket(message);
  return result < 0 ? result : 0;
}

int VosClient::sendControl(const ::commons::packet& message) { return send(message); }

int VosClient::sendControlPacket(const std::string& packet) {
  if (!joined_ || !linkUp()) return -3;
  ++framesSent_;
  const int result = transport_->Send(packet.data(), packet.size());
  return result < 0 ? result : 0;
}

bool VosClient::isLocalMediaEnabled() {
  if (classicParamBool(port_, "che.audio.enabled") && !classicParamBool(port_, "che.audio.paused")) {
    return true;
  }
  return classicParamBool(port_, "rtc.video.enabled");
}


const ip::sockaddr_t* VosClient::getServerAddress() {
  return hasAddress_ ? &serverAddress_ : nullptr;
}
const ip::sockaddr_t* VosClient::getDestAddress() { return hasAddress_ ? &destAddress_ : nullptr; }

namespace {

// The leave message's way to the edge server: the client's own link, kept
// open by this holder.
class ClassicLeaveSender final : public base::ILeaveMessageSender {
 public:
  explicit ClassicLeaveSender(std::shared_ptr<transport::INetworkTransport> link)
      : link_(std::move(link)) {}
  void sendPacket(const ::commons::packet& message) override {
    if (link_->IsConnected()) link_->SendPacket(message);
  }

 private:
  std::shared_ptr<transport::INetworkTransport> link_;
};

}  // namespace

std::shared_ptr<base::ILeaveMessageSender> VosClient::getTransport() {
  if (!transport_) return nullptr;
  return std::make_shared<ClassicLeaveSender>(transport_);
}

int VosClient::getNativeHandle() { return transport_ ? transport_->GetNativeHandle() : -1; }

std::string VosClient::destText() const { return ip::addressToLogString(destAddress_); }

}  // namespace zorva::rtc
