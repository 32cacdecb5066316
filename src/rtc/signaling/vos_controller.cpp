#include "rtc/signaling/vos_controller.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "ap/domain_checker.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/signaling/vos_audio_packet.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_client2.h"
#include "rtc/signaling/vos_events.h"
#include "rtc/signaling/vos_link_stats.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_param_pairs.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr int kVosCtlSettingPriority = 50;
constexpr char kVosCtlJoinedVosKey[] = "rtc.joined.vos";
constexpr char kVosCtlActiveListKey[] = "rtc.active_vos_list";
constexpr char kVosCtlUdpSendFdKey[] = "rtc.udp_send_fd";
constexpr char kVosCtlFallbackOptionKey[] = "rtc.fallback_option";
constexpr char kVosCtlFallbackOnText[] = "{\"never_backwards\": true,\"patient_time\": 0}";
// Selector failure kinds.
constexpr int kVosCtlFailedToJoin = 1;
constexpr int kVosCtlNetworkDown = 4;
// Lookup-answer codes.
constexpr int32_t kVosCtlCertFailFirst = 66000;
constexpr int32_t kVosCtlCertFailLast = 66010;

bool vosCtlWrite(int64_t store, const char* key, const commons::JsonValue& value) {
  const std::string text = commons::configJsonText(value);
  return xpal_value_set_string(store, key, kVosCtlSettingPriority, text.c_str()) >= 0;
}

std::string vosCtlLogAddress(const ip::sockaddr_t* address) {
  return address != nullptr ? ip::addressToLogString(*address) : std::string();
}

// The connection-failure reason of a lookup error, 0 for codes that are
// ignored.
int vosCtlLookupFailReason(int32_t code, bool failOnCertificate) {
  if (code >= kVosCtlCertFailFirst && code <= kVosCtlCertFailLast) {
    return failOnCertificate ? 22 : 0;
  }
  switch (code) {
    case 101:
    case 110:
      return 8;
    case 102:
      return 7;
    case 105:
      return 10;
    case 109:
      return 9;
    case 65541:
      return 24;
    default:
      return 0;
  }
}

}  // namespace

VosController::VosController(VosCallPort& port, Hooks hooks)
    : port_(port),
      hooks_(std::move(hooks)),
      primary_(hooks_.domainChecker, hooks_.domainCheckEnabled),
      secondary_(hooks_.domainChecker, hooks_.domainCheckEnabled) {
  connectSignals();
}

VosController::~VosController() {
  if (hooks_.domainCheckEnabled && hooks_.domainChecker != nullptr) {
    hooks_.domainChecker->removeVisitorEverywhere(this);
  }
  domainCheckTimer_.reset();
  fallbackTask_.reset();
  joinCheckTimer_.reset();
  *alive_ = false;
  clients_.clear();
  retired_.clear();
  secondary_.clear();
  primary_.clear();
  hooks_.lookup.reset();
  disconnectAllSignals();
}

void VosController::connectSignals() {
  if (hooks_.transportChanged != nullptr) {
    hooks_.transportChanged->connect(this, [this](int code) { onTransportChanged(code); });
  }
  CallSignals* s = hooks_.signals;
  if (s == nullptr) return;
  s->vocsEvent.connect(this, [this](const signal::VocsEventData& e) { onVocsEvent(e); });
  s->vosEvent.connect(this, [this](const VosEventData& e) { onVosEvent(e); });
  s->relayPacket.connect(this, [this](const ::commons::packet& p, const RelayPacketInfo&) {
    sendRelayPacket(p);
  });
  s->networkInformationChanged.connect(this, [this](uint8_t ipLayer, uint32_t from, uint32_t to) {
    onNetworkChanged(ipLayer != 0, from, to);
  });
  // (access-point code, ticket, service type): the code decides.
  s->renewTokenResponse.connect(this, [this](uint32_t code, const std::string& ticket, int) {
    onRefreshTicketResponse(static_cast<int>(code), ticket);
  });
  s->localUidResolved.connect(this, [this](uint32_t uid) { localUidResolved(uid); });
  s->localApUpdate.connect(this, [this](bool force) { onLocalApUpdate(force); });
  s->joinInfo.connect(this, [this](const JoinInfo& info) { relayJoinInfoToEdge(info); });
  s->peerNetworkStats.connect(this, [this](uint32_t peer, const protocol::VosQualityStats& st) {
    relayPeerStatsToEdge(false, peer, st);
  });
  s->peerNetworkStats2.connect(this, [this](uint32_t peer, const protocol::VosQualityStats& st) {
    relayPeerStatsToEdge(true, peer, st);
  });
}

std::vector<VosClientInterface*> VosController::clientViews() const {
  std::vector<VosClientInterface*> out;
  out.reserve(clients_.size());
  for (const auto& c : clients_) out.push_back(c.get());
  return out;
}

void VosController::relayJoinInfoToEdge(const JoinInfo& info) {
  // No peer registry keeps per-peer values yet: every peer goes with 0.
  relayJoinInfo(clientViews(), port_.callCid(), port_.localUid(), info,
                [](uint32_t) { return 0u; });
}

void VosController::relayPeerStatsToEdge(bool video, uint32_t peer,
                                         const protocol::VosQualityStats& stats) {
  if (clients_.empty()) return;
  // The record's wire layout names no fields, so its five figures are
  // logged as they stand.
  base::log(base::kLogDebug, "[%s] peer uid:%u figures:%u,%u,%u,%u,%u", video ? "V" : "A", peer,
            stats.figures[0], stats.figures[1], stats.figures[2], stats.figures[3],
            stats.figures[4]);
  relayPeerNetworkStats(clientViews(), video, port_.callCid(), port_.localUid(), peer, stats);
}

template <typename F>
void VosController::forEachClient(F&& f) {
  // A client released inside a send stays alive until the next turn; at
  // worst the one after it misses this send.
  for (size_t i = 0; i < clients_.size(); ++i) f(*clients_[i]);
}

VosClientInterface* VosController::findClient(int channelIndex) const {
  for (const auto& c : clients_) {
    if (c->getChannelIndex() == channelIndex) return c.get();
  }
  return nullptr;
}

void VosController::retire(std::unique_ptr<VosClientInterface> client) {
  retired_.push_back(std::move(client));
  const int queue = xpal_mpq_main();
  if (queue <= 0) return;  // kept until the controller goes
  base::runOnQueue(queue, 0, "VosController::retire", [this, alive = alive_](uint64_t, void*) {
    if (*alive) retired_.clear();
  });
}

// ---- lookup answers and joins ------------------------------------------------------

void VosController::onVocsEvent(const signal::VocsEventData& event) {
  if (port_.isActivityTimedOut()) return;
  const int64_t store = port_.parameterStore();
  if (event.code != 0) {
    const int reason =
        vosCtlLookupFailReason(event.code, kRtcDisableRetryWhenCertFail.read(store));
    if (reason != 0) port_.failConnection(reason);
    return;
  }
  if (event.vosList.empty()) return;
  if (event.localAp == 1) {
    base::log(base::kLogInfo, "%s[vos][local-ap] try using local vos", port_.logTag());
    localApMode_ = true;
    primary_.clear();
    dropActiveClients();
  } else if (event.localAp == 0) {
    localApMode_ = false;
  }
  clientKindFlag_ = event.clientKindFlag;
  if (hooks_.domainCheckEnabled && hooks_.domainChecker != nullptr) {
    for (const protocol::vos_address& a : event.vosList) {
      hooks_.domainChecker->queryDns(this, a.ip);
    }
  }
  primary_.updateVosList(event.vosList, static_cast<int>(event.cycleAnswers), event.mark, event.nat64Prefix);
  secondary_.updateVosList(event.cellularVosList, static_cast<int>(event.cycleAnswers), event.mark, event.nat64Prefix);
  firstLocal_ = event.localAddresses;
  secondLocal_ = event.secondLocalAddresses;
  cid_ = event.cid;
  if (uid_ == 0) {
    if (port_.uidPending()) return;  // localUidResolved joins
    uid_ = event.uid;
  }
  startJoin();
}

void VosController::localUidResolved(uint32_t uid) {
  uid_ = uid;
  if (cid_ != 0) startJoin();
}

void VosController::startJoin() {
  const uint32_t contextUid = port_.localUid();
  if (uid_ == 0 || (contextUid != 0 && contextUid != uid_)) {
    base::log(base::kLogError, "%s[vos] join vos failed, ed.uid: %u, context.uid: %u",
              port_.logTag(), uid_, contextUid);
    return;
  }
  if (port_.callCid() == 0 && cid_ != 0) port_.setCallCid(cid_);
  if (contextUid == 0) port_.registerLocalUser(uid_);
  port_.dropPendingChannel(port_.callCid(), port_.localUid());
  const int64_t store = port_.parameterStore();
  const commons::StringList priority = kRtcPriorityVosList.read(store);
  if (!priority.empty() && hooks_.lookup) {
    primary_.addPriorityServers(hooks_.lookup->parseAddressStrings(
        priority, port_.channelName(), port_.secondCallId(), kRtcVosObfPort.read(store)));
  }
  reinitializeVoses();
  for (size_t i = 0; i < clients_.size(); ++i) joinVos(clients_[i].get(), false);
}

void VosController::reinitializeVoses() {
  while (clients_.size() < static_cast<size_t>(targetClientCount_)) {
    if (createVosClient() < 0) return;
  }
  while (clients_.size() > static_cast<size_t>(targetClientCount_)) {
    VosClientInterface* victim = clients_.back().get();
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      if (!(*it)->isJoined()) {
        victim = it->get();
        break;
      }
    }
    shutDownClient(victim);
  }
}

int VosController::createVosClient() {
  int index = 0;
  while (findClient(index) != nullptr) ++index;
  const bool multipath = hooks_.clientKindSwitch && hooks_.clientKindSwitch();
  if (multipath != clientKindFlag_) {
    heavyReconnect(heavy_reason::kClientKindMismatch);
    return -1;
  }
  const ClientFactory& factory = multipath ? hooks_.makeMultipathClient : hooks_.makeClassicClient;
  std::unique_ptr<VosClientInterface> client = factory ? factory(index) : nullptr;
  if (!client) return -1;
  clients_.push_back(std::move(client));
  return index;
}

int VosController::joinVos(VosClientInterface* client, bool retry) {
  const ip::sockaddr_t* current = client->getServerAddress();
  if (client->isJoined() || (current != nullptr && primary_.isServerInUse(*current))) return -19;
  const int64_t store = port_.parameterStore();
  const uint64_t expire = static_cast<uint64_t>(std::max(0, kRtcVosExpirePeriod.read(store)));
  ip::sockaddr_t server{};
  std::string ticket;
  bool blocked = false;
  uint16_t obfuscation = 0;
  if (!primary_.select(server, ticket, expire, blocked, obfuscation)) {
    if (blocked) {
      waitForDomainCheck(client, retry);
      return 0;
    }
    if (retry) requestHeavyReconnection(heavy_reason::kNoServer);
    return -11;
  }

  const bool multipath = firstLocal_.size() + secondLocal_.size() > 1;
  VosRouteInfo route;
  ip::sockaddr_t secondServer = server;
  if (multipath) {
    route = port_.queryDefaultRoute(server);
    if (route.vpn) {
      static constexpr char kVpnText[] = "[mulp] joinVos VPN detected, skip multipath attempt";
      base::log(base::kLogInfo, "%s%s", port_.logTag(), kVpnText);
      if (hooks_.signals != nullptr) hooks_.signals->multipathStateChanged(3, kVpnText);
    } else {
      base::log(base::kLogInfo, "%s[mulp] joinVos NO VPN detected, act multipath attempt",
                port_.logTag());
      base::log(base::kLogInfo, "[mulp] default address from route table is %s\n",
                ip::addressToLogString(route.local).c_str());
      ip::sockaddr_t second{};
      bool secondBlocked = false;
      uint16_t secondObfuscation = 0;
      if (secondary_.select(second, ticket, expire, secondBlocked, secondObfuscation)) {
        secondServer = second;
      } else if (secondBlocked) {
        waitForDomainCheck(client, retry);
        return 0;
      }
    }
  }
  bool vpn = false;
  const std::vector<AddressTuple> paths =
      buildJoinPaths(server, secondServer, firstLocal_, secondLocal_, route, vpn);
  client->join(paths, obfuscation, ticket, 2);
  startJoinCheckTimer();
  armJoinChannelFallback();
  return 0;
}

void VosController::waitForDomainCheck(VosClientInterface* client, bool retry) {
  (void)client;  // every active client joins once DNS is ready
  if (hooks_.domainChecker != nullptr) {
    hooks_.domainChecker->addVisitor(this,
                                     [this, retry](const std::string&) { onDomainReady(retry); });
  }
  if (!domainCheckTimer_) {
    domainCheckTimer_ = port_.createTimer([this] { onDomainCheckTimeout(); },
                                          kDomainCheckTimeoutMs);
  }
}

void VosController::onDomainReady(bool retry) {
  if (hooks_.domainChecker != nullptr) hooks_.domainChecker->removeVisitor(this);
  domainCheckTimer_.reset();
  for (size_t i = 0; i < clients_.size(); ++i) joinVos(clients_[i].get(), retry);
}

void VosController::onDomainCheckTimeout() {
  base::log(base::kLogWarning, "[vos] domain check timeout, will request vocs again");
  if (hooks_.domainChecker != nullptr) hooks_.domainChecker->removeVisitor(this);
  domainCheckTimer_.reset();
  heavyReconnect(heavy_reason::kNoServer);
}

void VosController::startJoinCheckTimer() {
  if (joinCheckTimer_) return;
  joinCheckTimer_ = port_.createTimer([this] { checkJoinTimeouts(); }, kJoinCheckIntervalMs);
}

void VosController::checkJoinTimeouts() {
  const int64_t store = port_.parameterStore();
  const int rttTimeout = kRtcJoinVosRttTimeout.read(store);
  const uint32_t base = static_cast<uint32_t>(std::max(0, rttTimeout));
  const uint32_t threshold = port_.isVosZeroRttEnabled() ? base : base * 2;
  const uint64_t now = xpal_tick_now();
  for (size_t i = 0; i < clients_.size(); ++i) {
    VosClientInterface* c = clients_[i].get();
    if (c->isJoined()) continue;
    const ip::sockaddr_t* server = c->getServerAddress();
    if (server == nullptr) continue;
    if (primary_.isJoinTimedOut(*server, now, threshold, true)) c->onJoinTimeout();
  }
  const bool allJoined =
      std::all_of(clients_.begin(), clients_.end(), [](const auto& c) { return c->isJoined(); });
  if (allJoined) joinCheckTimer_.reset();  // may be this very callback's timer
}

std::vector<AddressTuple> VosController::buildJoinPaths(
    const ip::sockaddr_t& server, const ip::sockaddr_t& secondServer,
    const std::vector<std::string>& firstLocal, const std::vector<std::string>& secondLocal,
    const VosRouteInfo& route, bool& vpn) {
  vpn = false;
  std::vector<AddressTuple> paths;
  if (firstLocal.size() + secondLocal.size() <= 1 || route.vpn) {
    vpn = firstLocal.size() + secondLocal.size() > 1;
    paths.push_back(AddressTuple{ip::sockaddr_t{}, server, 2});
    return paths;
  }
  paths.push_back(AddressTuple{route.local, server, 2});
  const std::string defaultText = ip::socketAddressToString(route.local);
  for (const std::string& text : firstLocal) {
    const ip::sockaddr_t local = ip::parseAddress(text, 0);
    const std::string canonical = ip::socketAddressToString(local);
    if (canonical.empty() || canonical == defaultText) continue;
    paths.push_back(AddressTuple{local, server, 2});
  }
  for (const std::string& text : secondLocal) {
    const ip::sockaddr_t local = ip::parseAddress(text, 0);
    if (ip::socketAddressToString(local).empty()) continue;
    paths.push_back(AddressTuple{local, secondServer, 5});
  }
  return paths;
}

// ---- client events ---------------------------------------------------------------------

void VosController::onVosEvent(const VosEventData& event) {
  port_.onVosClientEvent(event.channelIndex, event.code);
  if (port_.isActivityTimedOut()) return;
  const uint32_t code = static_cast<uint32_t>(event.code);
  const VosEventAction action = vosEventAction(code);
  if (!action.keepsFallback) fallbackTask_.reset();
  VosClientInterface* client = findClient(event.channelIndex);
  if (client == nullptr) {
    if (action.reaction != VosEventReaction::kIgnore) {
      base::log(base::kLogWarning, "%s[vos] event %u of ch%d ignored: no such client",
                port_.logTag(), code, event.channelIndex);
    }
    return;
  }
  const std::string dest = vosCtlLogAddress(client->getDestAddress());
  const char* tag = port_.logTag();
  using R = VosEventReaction;
  switch (action.reaction) {
    case R::kIgnore:
      return;
    case R::kJoined:
      onJoinVosSuccess(client);
      return;
    case R::kFail:  // token expired
      base::log(base::kLogError, "%s[ch%d] join vos failed, err %d - %s", tag,
                client->getChannelIndex(), static_cast<int>(event.errorCode), dest.c_str());
      joinCheckTimer_.reset();
      port_.failConnection(action.failReason);
      return;
    case R::kJoinNextFailed:
      base::log(base::kLogError, "%s[ch%d] join vos failed, err %d - %s", tag,
                client->getChannelIndex(), static_cast<int>(event.errorCode), dest.c_str());
      rejoin(client, code);
      return;
    case R::kRejoinSame:
    case R::kClearAndJoin:
      rejoin(client, code);
      return;
    case R::kLookupAgain:
      base::log(base::kLogInfo, "%s[vos] [rejected] failed to join vos %s, request vocs again",
                tag, dest.c_str());
      reportServerFailed(client, kVosCtlFailedToJoin);
      updateActiveVosList();
      requestHeavyReconnection(heavy_reason::kLookupAgain);
      return;
    case R::kTryNext:
      base::log(base::kLogInfo, "%s[vos] [rejected] failed to join vos %s, try next one", tag,
                dest.c_str());
      reportServerFailed(client, kVosCtlFailedToJoin);
      updateActiveVosList();
      if (joinVos(client, false) == -11) {
        port_.setLinkStatus(1);
        requestHeavyReconnection(heavy_reason::kNoServer);
      }
      return;
    case R::kShutDownAndFail:
      switch (code) {
        case vos_event::kBanned:
          base::log(base::kLogInfo, "%s[vos] [rejected] client is banned by vos %s", tag,
                    dest.c_str());
          break;
        case vos_event::kSameUidElsewhere:
          base::log(base::kLogInfo,
                    "%s[vos] [rejected] failed to join vos %s, the same uid has joined on "
                    "another device",
                    tag, dest.c_str());
          break;
        case vos_event::kTooManyBroadcasters:
          base::log(base::kLogInfo,
                    "%s[vos] [rejected] failed to join vos %s, too many broadcasters in the "
                    "channel",
                    tag, dest.c_str());
          break;
        default:
          base::log(base::kLogInfo,
                    "[vos] [rejected] client is banned by vos due to user vid not support 128 "
                    "feature %s",
                    dest.c_str());
          break;
      }
      client->shutdown();
      joinCheckTimer_.reset();
      port_.failConnection(action.failReason);
      return;
  }
}

void VosController::rejoin(VosClientInterface* client, uint32_t code) {
  startJoinCheckTimer();
  reinitializeVoses();
  if (findClient(client->getChannelIndex()) != client) return;  // shut down as surplus
  const VosEventReaction reaction = vosEventAction(code).reaction;
  int result = 0;
  if (reaction == VosEventReaction::kRejoinSame) {
    result = client->join();
  } else {
    base::log(base::kLogInfo, "%s[vos] [rejected] failed to join vos %s", port_.logTag(),
              vosCtlLogAddress(client->getDestAddress()).c_str());
    if (reaction == VosEventReaction::kClearAndJoin) {
      primary_.clear();
    } else {
      reportServerFailed(client, kVosCtlFailedToJoin);
      updateActiveVosList();
    }
    result = joinVos(client, false);
  }
  handleJoinResult(client, result);
}

void VosController::handleJoinResult(VosClientInterface* client, int result) {
  const char* tag = port_.logTag();
  switch (classifyVosJoinResult(result)) {
    case VosJoinOutcome::kStarted:
      return;
    case VosJoinOutcome::kNextServer:
      base::log(base::kLogInfo, "%s[vos] failed to join vos %s", tag,
                vosCtlLogAddress(client->getDestAddress()).c_str());
      reportServerFailed(client, kVosCtlFailedToJoin);
      updateActiveVosList();
      client->quitWithReason(10);
      joinVos(client, true);
      return;
    case VosJoinOutcome::kNetworkDown:
      base::log(base::kLogError, "%s[vos] network is down, err=%d", tag, -result);
      reportServerFailed(client, kVosCtlNetworkDown);  // before the client is released
      shutDownClient(client);
      updateActiveVosList();
      requestHeavyReconnection(heavy_reason::kJoinFailed);
      return;
    case VosJoinOutcome::kFailed:
      base::log(base::kLogInfo, "%s[vos] failed to join vos %s, err=%d", tag,
                vosCtlLogAddress(client->getDestAddress()).c_str(), -result);
      reportServerFailed(client, kVosCtlFailedToJoin);
      updateActiveVosList();
      requestHeavyReconnection(heavy_reason::kJoinFailed);
      return;
  }
}

void VosController::reportServerFailed(VosClientInterface* client, int kind) {
  if (const ip::sockaddr_t* server = client->getServerAddress()) {
    const ip::sockaddr_t copy = *server;
    primary_.reportFailure(copy, kind);
  }
}

void VosController::onJoinVosSuccess(VosClientInterface* client) {
  const int64_t store = port_.parameterStore();
  if (const ip::sockaddr_t* dest = client->getDestAddress()) {
    commons::JsonValue text;
    text.setString(ip::socketAddressToString(*dest).c_str());
    vosCtlWrite(store, kVosCtlJoinedVosKey, text);
    port_.setVosPort(ip::addressPort(*dest));
  }
  updateActiveVosList();
  commons::JsonValue handle;
  handle.setInt(firstNativeHandle());
  vosCtlWrite(store, kVosCtlUdpSendFdKey, handle);
  port_.onJoinChannelSuccess(client->getChannelIndex());
}

void VosController::updateActiveVosList() {
  commons::JsonValue list;
  list.setArray();
  if (anyJoined()) primary_.getInuseAddresses(list);
  const std::string text = list.toString();
  base::log(base::kLogInfo, "%supdateActiveVosList: %s", port_.logTag(), text.c_str());
  vosCtlWrite(port_.parameterStore(), kVosCtlActiveListKey, list);
}

// ---- releasing clients and new lookups ----------------------------------------------------

void VosController::shutDownClient(VosClientInterface* client) {
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [client](const auto& c) { return c.get() == client; });
  if (it == clients_.end()) return;
  const int index = client->getChannelIndex();
  base::log(base::kLogInfo, "%s[vos] shut down vos %d", port_.logTag(), index);
  std::unique_ptr<VosClientInterface> owned = std::move(*it);
  clients_.erase(it);
  retire(std::move(owned));
  port_.onVosClientEvent(index, 20);
}

void VosController::dropActiveClients() {
  cid_ = 0;
  if (clients_.empty()) return;
  ClientList dropped = std::move(clients_);
  clients_.clear();
  for (auto& c : dropped) retire(std::move(c));
  port_.onVosClientEvent(-1, 20);
}

void VosController::requestHeavyReconnection(HeavyReconnectionReason reason) {
  localApMode_ = false;
  joinCheckTimer_.reset();
  if (hooks_.signals != nullptr) hooks_.signals->refreshVosList(reason);
}

void VosController::heavyReconnect(HeavyReconnectionReason reason) {
  primary_.clear();
  dropActiveClients();
  localApMode_ = false;
  if (hooks_.lookup) hooks_.lookup->heavyReconnect(reason);
}

void VosController::heavyReconnectForMultiIp() {
  joinCheckTimer_.reset();
  primary_.clear();
  cid_ = 0;
  if (hooks_.lookup) hooks_.lookup->heavyReconnectForMultiIp();
}

// ---- join-channel fallback ----------------------------------------------------------------

void VosController::armJoinChannelFallback() {
  const int64_t store = port_.parameterStore();
  if (!kRtcEnableJoinChannelFallback.read(store) || fallbackTask_ || joinChannelFallback_) return;
  const int delay = kRtcJoinChannelFallbackTimeout.read(store);
  if (delay < 1) return;
  fallbackTask_ = port_.createTimer(
      [this] {
        // Fires once: the handle goes first, and with it this very closure,
        // so nothing captured is read after it.
        VosController* self = this;
        self->fallbackTask_.reset();
        self->setJoinChannelFallback(true);
      },
      static_cast<uint32_t>(delay));
}

void VosController::setJoinChannelFallback(bool on) {
  if (on == joinChannelFallback_) return;
  base::log(base::kLogInfo, "%s[vos] isJoinChannelFallback change from %s to %s", port_.logTag(),
            joinChannelFallback_ ? "true" : "false", on ? "true" : "false");
  joinChannelFallback_ = on;
  const int64_t store = port_.parameterStore();
  if (on) {
    std::tie(savedFallbackMode_, savedFallbackOption_) =
        readParamIntStringPair(kVosCtlFallbackOptionKey, store);
    writeParamIntStringPair(kVosCtlFallbackOptionKey, store, 1, kVosCtlFallbackOnText);
  } else {
    writeParamIntStringPair(kVosCtlFallbackOptionKey, store, savedFallbackMode_,
                            savedFallbackOption_);
  }
  if (kRtcEnableProxy.read(store) || !kRtcLocalApList.read(store).empty()) return;
  const auto [mode, option] = readParamIntStringPair(kVosCtlFallbackOptionKey, store);
  port_.setAutoFallbackConfig(mode, option);
}

// ---- tickets -------------------------------------------------------------------------------

void VosController::onRefreshTicket(const std::string& ticket) {
  port_.setToken(ticket);
  const int64_t store = port_.parameterStore();
  const bool secure = kRtcEnableSecureTokenValidation.read(store);
  if (anyJoined()) {
    if (secure) {
      port_.setToken(ticket);
      refreshTicketNow(ticket);
    } else {
      forEachClient([&](VosClientInterface& c) { c.renewToken(ticket); });
    }
    return;
  }
  if (port_.linkStatus() == 3) {
    port_.setLinkStatus(2);
    if (hooks_.signals != nullptr) {
      if (secure) {
        hooks_.signals->renewTokenRequested2(ticket);
      } else {
        hooks_.signals->renewTokenRequested(ticket);
      }
    }
  }
  requestHeavyReconnection(heavy_reason::kTicketRefreshed);
  base::log(base::kLogInfo, "%stoken expired, rejoin with new token", port_.logTag());
}

void VosController::refreshTicketNow(const std::string& ticket) {
  base::log(base::kLogInfo, "%svos controller refresh ticket now!", port_.logTag());
  std::vector<VosTicketServer> servers;
  for (const auto& c : clients_) {
    if (!c->isJoined() || !c->isLocalMediaEnabled()) continue;
    const ip::sockaddr_t* server = c->getServerAddress();
    // The request carries four address bytes: an IPv6 server cannot be
    // named in it and is left out.
    if (server == nullptr || server->sa.sa_family != AF_INET) continue;
    servers.push_back(VosTicketServer{ip::ipv4OfSocketAddress(*server),
                                      htons(ip::addressPort(*server))});
  }
  if (hooks_.lookup) hooks_.lookup->refreshTicket(ticket, servers, localApMode_);
}

void VosController::onRefreshTicketResponse(int code, const std::string& ticket) {
  if (code != 0) {
    base::log(base::kLogError, "%srefresh ticket failed, error code: %d", port_.logTag(), code);
    return;
  }
  base::log(base::kLogInfo, "%sreceived refresh ticket response with code %d!", port_.logTag(),
            code);
  if (!anyJoined()) {
    requestHeavyReconnection(heavy_reason::kTicketRefreshed);
    return;
  }
  primary_.setTicket(ticket);
  secondary_.setTicket(ticket);
  forEachClient([&](VosClientInterface& c) { c.refreshTicket(ticket); });
}

// ---- changes around the call ---------------------------------------------------------------

void VosController::restartJoins() {
  localApMode_ = false;
  primary_.clear();
  dropActiveClients();
}

void VosController::onNetworkChanged(bool ipLayerChanged, uint32_t oldType, uint32_t newType) {
  fallbackTask_.reset();
  setJoinChannelFallback(false);
  const auto mobileOrWifi = [](uint32_t t) { return t >= 3 && t <= 6; };
  bool restart = ipLayerChanged ||
                 (oldType != newType && (!mobileOrWifi(oldType) || !mobileOrWifi(newType)));
  if (!restart) {
    const uint64_t now = xpal_tick_now();
    for (const auto& c : clients_) {
      const uint64_t last = c->getLastReceiveTick();
      const uint64_t elapsed = now > last ? now - last : 0;
      if (elapsed > kStaleReceiveMs) {
        base::log(base::kLogInfo, "%s[ch%d] elapsed since last rx: %d", port_.logTag(),
                  c->getChannelIndex(), static_cast<int>(elapsed));
        restart = true;
        break;
      }
    }
  }
  if (restart) {
    restartJoins();
  } else if (kRtcChannelMode.read(port_.parameterStore()) != 0) {
    reinitializeVoses();
  }
}

void VosController::onTransportChanged(int code) {
  constexpr int kBindingChanged = 18;
  if (code == kBindingChanged) forEachClient([](VosClientInterface& c) { c.quit(); });
  restartJoins();
}

void VosController::onLocalApUpdate(bool force) {
  if (!force && localApMode_) {
    base::log(base::kLogInfo, "%s[vos][local-ap] already in local mode, not update vos",
              port_.logTag());
    return;
  }
  base::log(base::kLogInfo, "%s[vos][local-ap] update vos", port_.logTag());
  primary_.clear();
  dropActiveClients();
}

void VosController::updateWanIp(const std::string& ip, int type) {
  if (hooks_.lookup) hooks_.lookup->updateWanIp(ip, type);
}

bool VosController::isRefreshNeeded() { return hooks_.lookup && hooks_.lookup->isRefreshNeeded(); }

// ---- fan-out --------------------------------------------------------------------------------

void VosController::sendAudioPacket(SAudioPacket& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendAudioPacket(packet); });
  packet.state = 2;
}
void VosController::sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count,
                                       const uint16_t* sequenceNumbers) {
  forEachClient(
      [&](VosClientInterface& c) { c.sendAudioRexferReq(a, b, count, sequenceNumbers); });
}
void VosController::sendStreamMessage(DataStreamPacket& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendStreamMessage(packet); });
}
void VosController::sendDataStreamState(VosDataStreamState& state) {
  forEachClient([&](VosClientInterface& c) { c.sendDataStreamState(state); });
}
void VosController::sendMediaPacket(const std::string& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendMediaPacket(packet); });
}
void VosController::sendBroadcastPacket(const ::commons::packet& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendBroadcastPacket(packet); });
}
void VosController::sendUnicastPacket(const ::commons::packet& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendUnicastPacket(packet); });
}
void VosController::sendRelayPacket(const ::commons::packet& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendRelayPacket(packet); });
}
void VosController::sendControlRelayPacket(const ::commons::packet& packet) {
  forEachClient([&](VosClientInterface& c) { c.sendControlRelayPacket(packet); });
}
void VosController::sendPeerMessage(const VosPeerMessageRequest& message) {
  forEachClient([&](VosClientInterface& c) { c.sendPeerMessage(message); });
}
void VosController::sendBroadcastRecord(RelayPacketRecord& record) {
  forEachClient([&](VosClientInterface& c) {
    if (auto* classic = dynamic_cast<VosClient*>(&c)) {
      classic->sendBroadcastRecord(record);
    } else if (auto* multipath = dynamic_cast<VosClient2*>(&c)) {
      multipath->sendBroadcastRecord(record);
    }
  });
}
void VosController::sendUnicastPayload(const std::string& payload) {
  forEachClient([&](VosClientInterface& c) {
    // Each client may stamp its own fields on the record.
    RelayPacketRecord record;
    record.payload = payload;
    if (auto* classic = dynamic_cast<VosClient*>(&c)) {
      classic->sendUnicastRecord(record);
    } else if (auto* multipath = dynamic_cast<VosClient2*>(&c)) {
      multipath->sendUnicastRecord(record);
    }
  });
}
void VosController::changeClientRole() {
  forEachClient([](VosClientInterface& c) { c.changeClientRole(); });
}
void VosController::sendUsePyxReq(uint32_t flags) {
  forEachClient([flags](VosClientInterface& c) { c.sendUsePyxReq(flags); });
}

int VosController::setAudioFrameParams(uint8_t count, uint8_t reducedCount) {
  return clients_.empty() ? 0 : clients_.front()->setAudioFrameParams(count, reducedCount);
}
int VosController::getAudioFrameParams(uint8_t& count, uint8_t& reducedCount) {
  return clients_.empty() ? 0 : clients_.front()->getAudioFrameParams(count, reducedCount);
}
int VosController::publishDataStream(const VosStreamParams& params) {
  return clients_.empty() ? 2 : clients_.front()->publishDataStream(params);
}
int VosController::unpublishDataStream(const VosStreamParams& params) {
  return clients_.empty() ? 2 : clients_.front()->unpublishDataStream(params);
}
int VosController::sendDataStream(const VosStreamParams& params) {
  return clients_.empty() ? 2 : clients_.front()->sendDataStream(params);
}

// ---- queries --------------------------------------------------------------------------------

bool VosController::anyJoined() const {
  return std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c->isJoined(); });
}

uint16_t VosController::minRtt() const {
  uint16_t best = 0;
  for (const auto& c : clients_) {
    if (!c->isLocalMediaEnabled()) continue;
    const uint16_t rtt = c->getRtt();
    if (rtt != 0 && (best == 0 || rtt < best)) best = rtt;
  }
  return best;
}

int VosController::countJoinedMediaEnabled() const {
  return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](const auto& c) {
    return c->isJoined() && c->isLocalMediaEnabled();
  }));
}

int VosController::firstNativeHandle() const {
  for (const auto& c : clients_) {
    const int handle = c->getNativeHandle();
    if (handle != -1) return handle;
  }
  return -1;
}

std::vector<std::shared_ptr<base::ILeaveMessageSender>> VosController::collectClientTransports()
    const {
  std::vector<std::shared_ptr<base::ILeaveMessageSender>> out;
  for (const auto& c : clients_) {
    if (auto t = c->getTransport()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zorva::rtc
