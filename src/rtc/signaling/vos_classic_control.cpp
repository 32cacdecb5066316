// The classic client's control plane: time-sync probes, the stream-type and
// capability exchanges, the account info, client role and instant mode,
// token renewal, ticket refresh and the server's token and command messages.
//
// Main queue only, like the rest of the client.
#include <cctype>
#include <iterator>
#include <utility>

#include "base/log/log.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/config/param_config.h"
#include "commons/config/remote_config.h"
#include "commons/json_value.h"
#include "commons/time_sync.h"
#include "rtc/call/capability_set.h"
#include "rtc/call/stream_type_helper.h"
#include "rtc/params/call_params.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_control_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

// Resend budgets of the renew and refresh requests.
constexpr uint32_t kControlResendLimit = 11;
// The role response code that asks the client to keep asking.
constexpr uint32_t kRoleResAskAgain = 9;
constexpr uint32_t kRoleResTooManyBroadcasters = 24;
constexpr int kEngineErrorRoleRefused = 119;
// Data-stream word of the account-info messages.
constexpr uint16_t kAccountInfoStreamWord = 0x2000;

bool controlParamBool(const VosClassicCallPort& port, const char* key) {
  return commons::readParamBool(key, port.parameterStore());
}

std::string controlLower(const char* text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys a server command may not set: every key that switches security off
// for remote input, and the media encryption settings.
bool controlCommandKeyDenied(const char* name) {
  static constexpr const char* kEncryptionKeys[] = {
      "rtc.encryption.master_key", "rtc.channel.encryption.mode",
      "rtc.use_datastream_encryption_enabled", "rtc.use_pure_encryption_masterkey"};
  const std::string lower = controlLower(name);
  if (commons::isRemoteDeniedKey(lower) || isRemoteRefusedCallParameter(lower)) return true;
  for (const char* key : kEncryptionKeys) {
    if (lower == key) return true;
  }
  return false;
}

bool sameTokenEntries(const protocol::VosTokenWillExpire& a, const protocol::VosTokenWillExpire& b) {
  if (a.token != b.token || a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const auto& x = a.entries[i];
    const auto& y = b.entries[i];
    if (x.word1 != y.word1 || x.word2 != y.word2 || x.word3 != y.word3) return false;
  }
  return true;
}

std::string unscramble(const std::string& text) {
  std::vector<uint8_t> plain;
  if (VosCipher::decrypt(text, plain) != 0) return {};
  return std::string(plain.begin(), plain.end());
}

std::string scramble(const std::string& text) {
  std::string out;
  if (text.empty() || VosCipher::encrypt(text.data(), static_cast<int>(text.size()), out) != 0) {
    return {};
  }
  return out;
}

}  // namespace

std::unique_ptr<CallTimer> VosClient::makeTimer(void (VosClient::*tick)(), uint32_t periodMs) {
  std::weak_ptr<bool> alive = alive_;
  return makeMainQueueTimer(
      [this, alive, tick] {
        if (alive.lock()) (this->*tick)();
      },
      periodMs);
}

// Construction steps that concern the control plane: the capability and
// stream-type exchanges, the call's signals, the synchroniser's settings.
void VosClient::setUpControl() {
  std::weak_ptr<bool> alive = alive_;
  if (CapabilitySetManager* manager = port_.capabilityManager()) {
    capabilitySync_ = std::make_unique<CapabilitySetSync>(
        manager,
        [](std::function<void()> callback, uint64_t periodMs) {
          return makeMainQueueTimer(std::move(callback), static_cast<uint32_t>(periodMs));
        },
        [this, alive](uint64_t seq, int value) {
          if (!alive.lock()) return;
          protocol::VosCapabilityAck ack;
          ack.seq = seq;
          ack.cid = port_.cid();
          ack.uid = port_.localUid();
          ack.code = static_cast<uint32_t>(value);
          send(ack);
        },
        [this, alive](uint64_t seq, const std::string& packed) {
          if (!alive.lock()) return;
          protocol::VosCapabilitySet set;
          set.seq = seq;
          set.cid = port_.cid();
          set.uid = port_.localUid();
          set.capabilities = packed;
          send(set);
        });
  }
  streamTypes_ = std::make_unique<StreamTypeHelper>(
      [this, alive](uint32_t version, const std::string& text) {
        if (alive.lock()) sendSync(version, text);
      },
      [this, alive](const std::string& account) -> uint32_t {
        return alive.lock() ? port_.uidForAccount(account) : 0;
      });
  if (CallSignals* signals = port_.callSignals()) {
    signals->callQuit.connect(this, [this] { onCallQuit(); });
    signals->capabilitiesUpdated.connect(this, [this] { onCapabilitiesUpdated(); });
  }
  registerUris();
  registerControlUris();
  port_.watchSubscriptions(streamTypes_.get());

  const int64_t store = port_.parameterStore();
  commons::TimeSyncConfig config;
  config.mode = 1;
  config.syncIntervalMs = 120000;
  config.bestRttMs = commons::readParamUint16("rtc.ntp_best_rtt", store);
  config.maxRttMs = commons::readParamUint16("rtc.ntp_max_rtt", store);
  config.acceptableRttMs = commons::readParamUint16("rtc.ntp_acceptable_rtt", store);
  config.guardEnabled = commons::readParamBool("rtc.enable_ntp_guard", store);
  config.aliveTimeMs = static_cast<uint32_t>(commons::readParamInt("rtc.ntp_alive_time", store));
  commons::TimeSync::instance().initialize(config);
}

void VosClient::registerControlUris() {
  using namespace protocol;
  dispatcher_.registerMessage<VosTimeSyncRes>(
      VosTimeSyncRes::kUri,
      [this](::commons::packet& m, void*, bool) { onTimeSyncRes(static_cast<VosTimeSyncRes&>(m)); });
  dispatcher_.registerMessage<protocol::VosQualityReport>(
      protocol::VosQualityReport::kUri, [this](::commons::packet& m, void*, bool) {
        trafficStats_->onQualityReport(static_cast<protocol::VosQualityReport&>(m));
      });
  dispatcher_.registerMessage<protocol::VosUserStatsList>(
      protocol::VosUserStatsList::kUri, [this](::commons::packet& m, void*, bool) {
        trafficStats_->onUserStats(static_cast<protocol::VosUserStatsList&>(m));
      });
  dispatcher_.registerMessage<protocol::VosPeerStatsList>(
      protocol::VosPeerStatsList::kUri, [this](::commons::packet& m, void*, bool) {
        trafficStats_->onPeerStatsList(static_cast<protocol::VosPeerStatsList&>(m));
      });
  dispatcher_.registerMessage<VosCommand>(
      VosCommand::kUri,
      [this](::commons::packet& m, void*, bool) { onCommand(static_cast<VosCommand&>(m)); });
  dispatcher_.registerMessage<VosMessage115>(VosMessage115::kUri,
                                             [](::commons::packet&, void*, bool) {});
  dispatcher_.registerMessage<VosClientRoleRes>(
      VosClientRoleRes::kUri, [this](::commons::packet& m, void*, bool) {
        onClientRoleRes(static_cast<VosClientRoleRes&>(m));
      });
  dispatcher_.registerMessage<VosStreamConfigList>(
      VosStreamConfigList::kUri, [this](::commons::packet& m, void*, bool) {
        port_.updateUsersStreamInfo(static_cast<VosStreamConfigList&>(m), pongValues_[0],
                                    pongValues_[1]);
      });
  dispatcher_.registerMessage<VosTokenWillExpire>(
      VosTokenWillExpire::kUri, [this](::commons::packet& m, void*, bool) {
        onTokenWillExpire(static_cast<VosTokenWillExpire&>(m), false);
      });
  dispatcher_.registerMessage<VosTokenWillExpire2>(
      VosTokenWillExpire2::kUri, [this](::commons::packet& m, void*, bool) {
        onTokenWillExpire(static_cast<VosTokenWillExpire&>(m), true);
      });
  dispatcher_.registerMessage<VosRenewTokenRes>(
      VosRenewTokenRes::kUri, [this](::commons::packet& m, void*, bool) {
        onRenewTokenRes(static_cast<VosRenewTokenRes&>(m), false);
      });
  dispatcher_.registerMessage<VosRenewTokenRes2>(
      VosRenewTokenRes2::kUri, [this](::commons::packet& m, void*, bool) {
        const auto& r2 = static_cast<VosRenewTokenRes2&>(m);
        VosRenewTokenRes res;
        res.code = r2.code;
        res.token = r2.token;
        onRenewTokenRes(res, true);
      });
  if (controlParamBool(port_, "rtc.enable_secure_token_validation")) {
    dispatcher_.registerMessage<VosRefreshTicketRes>(
        VosRefreshTicketRes::kUri, [this](::commons::packet& m, void*, bool) {
          onRefreshTicketRes(static_cast<VosRefreshTicketRes&>(m));
        });
  }
  dispatcher_.registerMessage<VosCapabilitySet>(
      VosCapabilitySet::kUri, [this](::commons::packet& m, void*, bool) {
        const auto& set = static_cast<VosCapabilitySet&>(m);
        if (capabilitySync_) capabilitySync_->onCapabilitySet(set.seq, set.capabilities);
      });
  dispatcher_.registerMessage<VosCapabilityAck>(
      VosCapabilityAck::kUri, [this](::commons::packet& m, void*, bool) {
        if (capabilitySync_) {
          capabilitySync_->onCapabilitySetAck(static_cast<VosCapabilityAck&>(m).seq);
        }
      });
  dispatcher_.registerMessage<VosInstantModeRes>(
      VosInstantModeRes::kUri, [this](::commons::packet& m, void*, bool) {
        onInstantModeRes(static_cast<VosInstantModeRes&>(m));
      });
}

// ---- signals of the call

void VosClient::onCallQuit() {
  linkTimer_.reset();
  accountInfoTimer_.reset();
  stop();
}

void VosClient::onCapabilitiesUpdated() {
  CapabilitySetManager* manager = port_.capabilityManager();
  if (capabilitySync_ && manager) capabilitySync_->setCapabilitySet(manager->packLocalCapabilities());
}

// ---- keep-alive companions

int VosClient::sendTimeSyncReq() {
  if (!joined_ || !linkUp()) return -3;
  if (!commons::TimeSync::instance().needsSync()) return 0;
  protocol::VosTimeSyncReq req;
  req.cid = port_.cid();
  req.uid = port_.localUid();
  req.originSendTs = commons::monotonicRawMs();
  return sendFrame(req);
}

void VosClient::onTimeSyncRes(const protocol::VosTimeSyncRes& res) {
  const uint64_t now = commons::monotonicRawMs();
  base::log(base::kLogDebug, "[ch%d] time sync (origin_sendTs:%lu, server_receiveTs:%lu, origin_receiveTs:%lu)",
            channelIndex_, static_cast<unsigned long>(res.originSendTs),
            static_cast<unsigned long>(res.serverReceiveTs), static_cast<unsigned long>(now));
  commons::TimeSync& sync = commons::TimeSync::instance();
  if (!sync.needsSync()) return;
  commons::NtpSample sample;
  sample.t0 = res.originSendTs;
  sample.t1 = res.serverReceiveTs;
  sample.t2 = res.serverReceiveTs;
  sample.t3 = now;
  sync.onTimeSyncResponse(&sample, commons::kNtpSampleTimestamps);
}

void VosClient::sendUsersStreamInfoReq() {
  if (controlParamBool(port_, "rtc.enable_vos_save_data")) return;
  protocol::VosUsersStreamInfoReq info;
  info.cid = port_.cid();
  info.uid = port_.localUid();
  base::log(base::kLogDebug, "%s[ch%d] usersStreamInfoReq (cid:%u, uid:%u)", port_.logTag(),
            channelIndex_, info.cid, info.uid);
  send(info);
}

int VosClient::sendSync(uint32_t syncNumber, const std::string& payload) {
  protocol::VosSync sync;
  sync.cid = port_.cid();
  sync.uid = port_.localUid();
  sync.sync = syncNumber;
  sync.payload = payload;
  base::log(base::kLogInfo, "[ch%d] sync (cid:%u, uid:%u, sync:%u): %s", channelIndex_, sync.cid,
            sync.uid, syncNumber, destText().c_str());
  return send(sync);
}

int VosClient::sendAccountInfo(bool first) {
  ::commons::packer pk;
  pk.pushMapU32({{first ? 1u : 2u, port_.localUserAccount()}});
  if (!pk.pack()) return -2;
  protocol::VosDataStreamPacket packet;
  packet.cid = port_.cid();
  packet.uid = port_.localUid();
  packet.streamWord = kAccountInfoStreamWord;
  packet.seq = accountInfoSeq_++;
  packet.ts = static_cast<uint32_t>(xpal_tick_now());
  packet.payload.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
  return send(packet);
}

// ---- client role and instant mode

int VosClient::requestClientRole(bool checkSame) {
  const int64_t store = port_.parameterStore();
  const int32_t role = commons::readParamInt("rtc.client_role", store);
  roleSeq_ += 1;
  const char* tag = port_.logTag();
  if (checkSame) {
    if (role == lastRequestedRole_) {
      base::log(base::kLogInfo,
                "%s[ch%d] ignore the same client role request as last. role = %d", tag,
                channelIndex_, role);
      return 0;
    }
    minRoleResSeq_ = roleSeq_;
  }
  lastRequestedRole_ = role;
  sendInstantModeReq(role, true);
  if (!roleTimer_) {
    roleTimer_ = makeTimer(&VosClient::onRoleTick, kRequestResendMs);
  }
  const uint32_t cid = port_.cid();
  const uint32_t uid = port_.localUid();
  const uint64_t ts = static_cast<uint64_t>(xpal_time_ms());
  if (commons::readParamBool("rtc.enable_secure_token_validation", store)) {
    base::log(base::kLogInfo,
              "%s[ch%d] change client role by VOS (cid:%u, uid:%u, ts:%lu,seq: %d) %d, secure "
              "token: 1, encryption: 0",
              tag, channelIndex_, cid, uid, static_cast<unsigned long>(ts), roleSeq_, role);
    protocol::VosSecureClientRoleReq req;
    req.cid = cid;
    req.uid = uid;
    req.ts = ts;
    req.seq = roleSeq_;
    req.role = static_cast<uint16_t>(role);
    req.secureToken = ticket_;
    return send(req);
  }
  if (commons::readParamBool("rtc.enable_userinfo_hidden", store)) {
    base::log(base::kLogInfo,
              "%s[ch%d] change client role by VOS (cid:%u, uid:%u, ts:%lu,seq: %d) %d, secure "
              "token: 0, encryption: 1",
              tag, channelIndex_, cid, uid, static_cast<unsigned long>(ts), roleSeq_, role);
    protocol::VosEncryptedClientRoleReq req;
    req.cid = cid;
    req.uid = uid;
    req.ts = ts;
    req.seq = roleSeq_;
    req.role = static_cast<uint16_t>(role);
    req.token = scramble(port_.token());
    return send(req);
  }
  base::log(base::kLogInfo,
            "%s[ch%d] change client role by VOS (cid:%u, uid:%u, ts:%lu,seq: %d) %d, secure "
            "token: 0, encryption: 0",
            tag, channelIndex_, cid, uid, static_cast<unsigned long>(ts), roleSeq_, role);
  protocol::VosClientRoleReq req;
  req.cid = cid;
  req.uid = uid;
  req.ts = ts;
  req.seq = roleSeq_;
  req.role = static_cast<uint16_t>(role);
  req.token = port_.token();
  return send(req);
}

void VosClient::onClientRoleRes(const protocol::VosClientRoleRes& res) {
  const char* tag = port_.logTag();
  base::log(base::kLogInfo, "%s[ch%d] client role res code: %d, seq: %u, role: %d, req_new_seq: %u",
            tag, channelIndex_, res.code, res.seq, res.role, minRoleResSeq_);
  if (static_cast<uint16_t>(res.seq) < minRoleResSeq_) return;
  minRoleResSeq_ = static_cast<uint16_t>(res.seq + 1);
  if (res.code == kRoleResAskAgain) return;
  lastRequestedRole_ = 0;
  roleTimer_.reset();
  if (res.code == 0) {
    // Only the two roles the call knows may be granted.
    if (res.role != 1 && res.role != 2) {
      base::log(base::kLogWarning, "%s[ch%d] client role res grants unknown role %d, refused", tag,
                channelIndex_, res.role);
      return;
    }
    port_.takeGrantedRole(res.role);
    return;
  }
  const int32_t current = port_.clientRole();
  sendInstantModeReq(current, true);
  port_.notifyClientRoleChangeFailed(res.code == kRoleResTooManyBroadcasters ? 1 : 2, current);
  port_.postEngineError(kEngineErrorRoleRefused);
  commons::writeParamUint("rtc.client_role", port_.parameterStore(),
                          static_cast<uint32_t>(current));
}

int VosClient::sendInstantModeReq(int32_t role, bool isNew) {
  if (!controlParamBool(port_, "rtc.enable_audio_cache")) return 0;
  if (!joined_ || !linkUp()) return -3;
  protocol::VosInstantModeReq req;
  req.cid = port_.cid();
  req.uid = port_.localUid();
  instantSeq_ += 1;
  req.seq = instantSeq_;
  req.mode = 1;
  req.period = port_.instantAudioPeriod();
  if (isNew) instantLastSeq_ = req.seq;
  instantRole_ = role;
  if (!instantTimer_) instantTimer_ = makeTimer(&VosClient::onInstantTick, kRequestResendMs);
  return sendFrame(req);
}

void VosClient::onRoleTick() { requestClientRole(false); }

void VosClient::onInstantTick() {
  base::log(base::kLogInfo, "%s[ch%d] update instant mode timeout", port_.logTag(), channelIndex_);
  sendInstantModeReq(instantRole_, false);
}

void VosClient::onInstantModeRes(const protocol::VosInstantModeRes& res) {
  if (res.code == 0 && res.seq >= instantLastSeq_) {
    instantTimer_.reset();
    base::log(base::kLogInfo, "%s[ch%d] recv instant mode res success, seq = %d", port_.logTag(),
              channelIndex_, res.seq);
    return;
  }
  base::log(base::kLogWarning,
            "%s[ch%d] recv instant mode res error, code = %d, seq = %d, recent send seq = %d",
            port_.logTag(), channelIndex_, res.code, res.seq, instantLastSeq_);
}

// ---- token renewal and ticket refresh

void VosClient::renewToken(const std::string& token) {
  if (!renewTimer_) renewTimer_ = makeTimer(&VosClient::onRenewTick, kRequestResendMs);
  renewingToken_ = token;
  sendRenewTokenReq();
}

int VosClient::sendRenewTokenReq() {
  if (!joined_ || !linkUp()) return -3;
  const char* tag = port_.logTag();
  base::log(base::kLogInfo, "%s[ch%d] vos send renew token req", tag, channelIndex_);
  if (renewingToken_.empty()) {
    base::log(base::kLogError, "%s[ch%d] vos renewing token is empty", tag, channelIndex_);
  }
  if (controlParamBool(port_, "rtc.enable_userinfo_hidden")) {
    protocol::VosRenewTokenReq2 req;
    req.cid = port_.cid();
    req.uid = port_.localUid();
    req.token = scramble(renewingToken_);
    return sendFrame(req);
  }
  protocol::VosRenewTokenReq req;
  req.cid = port_.cid();
  req.uid = port_.localUid();
  req.token = renewingToken_;
  return sendFrame(req);
}

void VosClient::onRenewTick() {
  base::log(base::kLogInfo, "%s[ch%d] renew token timeout", port_.logTag(), channelIndex_);
  if (renewTimeouts_ >= kControlResendLimit) {
    renewTimer_.reset();  // deleting a timer inside its own tick is safe
    renewTimeouts_ = 0;
  }
  renewTimeouts_ += 1;
  sendRenewTokenReq();
}

void VosClient::onRenewTokenRes(const protocol::VosRenewTokenRes& res, bool scrambled) {
  const char* tag = port_.logTag();
  base::log(base::kLogInfo, "%s[ch%d] renew token response %d", tag, channelIndex_, res.code);
  const std::string token = scrambled ? unscramble(res.token) : res.token;
  if (token != renewingToken_) {
    base::log(base::kLogError, "%s[ch%d] response token is not the renew one %s", tag,
              channelIndex_, base::maskString(token).c_str());
    return;
  }
  if (scrambled && res.code == 0) port_.setToken(token);
  renewTimer_.reset();
  renewTimeouts_ = 0;
  if (CallSignals* signals = port_.callSignals()) {
    signals->renewTokenResult.emit(static_cast<int>(res.code));
  }
}

int VosClient::refreshTicketRequest(const std::string& ticket) {
  ticket_ = ticket;
  if (!joined_) return -3;
  if (!refreshTimer_) refreshTimer_ = makeTimer(&VosClient::onRefreshTick, kRequestResendMs);
  sendRefreshTicketReq();
  return 0;
}

int VosClient::sendRefreshTicketReq() {
  protocol::VosRefreshTicketReq req;
  req.cid = port_.cid();
  req.uid = port_.localUid();
  req.ticket = ticket_;
  const std::string token = port_.token();
  if (!token.empty()) VosCipher::encrypt(token, req.cipheredToken);
  return send(req);
}

void VosClient::onRefreshTick() {
  base::log(base::kLogInfo, "%srefresh ticket timeout", port_.logTag());
  refreshTimeouts_ += 1;
  sendRefreshTicketReq();
  if (refreshTimeouts_ >= kControlResendLimit) {
    refreshTimer_.reset();
    refreshTimeouts_ = 0;
  }
}

void VosClient::onRefreshTicketRes(const protocol::VosRefreshTicketRes& res) {
  const char* tag = port_.logTag();
  if (res.ticket != ticket_) {
    base::log(base::kLogError, "%s[ch%d] vos ticket refreshed failed because of inconsistent ticket!",
              tag, channelIndex_);
    return;
  }
  if (res.code != 0) {
    base::log(base::kLogError, "%s[ch%d] vos ticket refreshed failed, response code %d", tag,
              channelIndex_, res.code);
    return;
  }
  base::log(base::kLogInfo, "%s[ch%d] vos ticket refreshed successfully, response code %d", tag,
            channelIndex_, res.code);
  refreshTimer_.reset();
  refreshTimeouts_ = 0;
}

// ---- server notifications and commands

void VosClient::onTokenWillExpire(const protocol::VosTokenWillExpire& n, bool scrambled) {
  const char* tag = port_.logTag();
  base::log(base::kLogWarning, "%s[ch%d] token will expire notification %d from server", tag,
            channelIndex_, n.code);
  protocol::VosTokenWillExpire notice = n;
  if (scrambled) notice.token = unscramble(n.token);
  if (notice.token.empty()) {
    base::log(base::kLogWarning, "%s[ch%d] notified token is empty", tag, channelIndex_);
    return;
  }
  std::unique_ptr<protocol::VosTokenWillExpire>& last =
      scrambled ? lastTokenWillExpire2_ : lastTokenWillExpire_;
  if (last && sameTokenEntries(*last, notice)) {
    base::log(base::kLogInfo, "%s[ch%d] notification is already received, discard, %s", tag,
              channelIndex_, base::maskString(notice.token).c_str());
    return;
  }
  last = std::make_unique<protocol::VosTokenWillExpire>(notice);
  std::weak_ptr<bool> alive = alive_;
  if (!scrambled) {
    if (CallSignals* signals = port_.callSignals()) {
      PrivilegeRecord record;
      record.token = notice.token;
      for (const auto& entry : notice.entries) {
        PrivilegeEntry p;
        p.privilege = static_cast<int16_t>(entry.word1);
        p.remainingTime = static_cast<int32_t>(entry.word2);
        p.expireTs = static_cast<int64_t>(entry.word3);
        record.privileges.push_back(p);
      }
      signals->privilegeWillExpire.emit(record);
      if (!alive.lock()) return;
    }
  }
  port_.notifyTokenWillExpire(notice.token, scrambled);
}

void VosClient::onCommand(const protocol::VosCommand& command) {
  const char* tag = port_.logTag();
  base::log(base::kLogInfo, "%s[ch%d] command: %s", tag, channelIndex_, command.command.c_str());
  const commons::JsonValue document(command.command);
  if (!document.isObject()) {
    base::log(base::kLogWarning, "%s[ch%d] command is no parameter object, ignored", tag,
              channelIndex_);
    return;
  }
  commons::JsonValue allowed;
  allowed.setObject();
  for (commons::JsonValue member = document.children(); member.isValid(); member = member.next()) {
    const char* name = member.rawString();
    if (name == nullptr) continue;
    if (controlCommandKeyDenied(name)) {
      base::log(base::kLogWarning, "%s[ch%d] command may not set %s, dropped", tag, channelIndex_,
                name);
      continue;
    }
    allowed.addItem(name, commons::duplicateJsonNode(member.node()));
  }
  port_.applyServerParameters(allowed.toString());
}

// ---- obfuscation path

::transport::ObfuscatorSettings vosObfuscatorSettings(uint16_t port, int64_t store) {
  ::transport::ObfuscatorSettings settings;
  settings.type = ::transport::kObfuscatorUdh;
  settings.key = port;
  settings.front.assign(std::begin(::transport::kObfuscatorBaseFront),
                        std::end(::transport::kObfuscatorBaseFront));
  settings.frontRandomCount = 0;
  settings.randomIndex = 1;
  settings.maxPadding = 100;
  settings.paddingCheckSize = 5;
  settings.maxPaddedLength = 1300;
  commons::JsonValue config;
  if (!commons::readParamJson("rtc.vos_obfuse_config", store, config) || !config.isObject()) {
    return settings;
  }
  // Values out of the obfuscator's own bounds make it refuse the settings;
  // byte fields take only values that fit.
  uint32_t value = 0;
  if (config.tryGetUint("type", value)) settings.type = value;
  if (config.tryGetUint("key", value)) settings.key = value;
  if (config.tryGetUint("pad_count", value)) settings.padCount = value;
  if (config.tryGetUint("pad_length", value)) settings.padLength = value;
  if (config.tryGetUint("max_padded_length", value)) settings.maxPaddedLength = value;
  auto byteField = [&](const char* name, uint8_t& field) {
    uint32_t v = 0;
    if (config.tryGetUint(name, v) && v <= 0xff) field = static_cast<uint8_t>(v);
  };
  byteField("front_random_count", settings.frontRandomCount);
  byteField("random_index", settings.randomIndex);
  byteField("max_padding", settings.maxPadding);
  byteField("padding_check_size", settings.paddingCheckSize);
  std::string front;
  if (config.tryGetString("front", front) && !front.empty() &&
      front.size() <= ::transport::kObfuscatorFrontSize) {
    settings.front.assign(front.begin(), front.end());
  }
  return settings;
}

}  // namespace zorva::rtc
