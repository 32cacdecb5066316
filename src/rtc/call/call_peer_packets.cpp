#include "rtc/call/call_peer_packets.h"

#include "base/log/log.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr const char* kPeerTag = "[CM]";

int64_t cppNow() { return static_cast<int64_t>(xpal_tick_now()); }

}  // namespace

// ---- packet bodies

void PeerUserState::marshall(::commons::packer& pk) const {
  ::commons::packet::marshall(pk);
  pk.pushUint32(flags);
  pk.pushUint8(networkType);
  pk.pushUint8(0);
}
void PeerUserState::unmarshall(::commons::unpacker& up) {
  ::commons::packet::unmarshall(up);
  flags = up.popUint32();
  networkType = up.popUint8();
  up.popUint8();
}

void PeerText::marshall(::commons::packer& pk) const {
  ::commons::packet::marshall(pk);
  pk.pushUint32(targetUid);
  pk.pushString(text);
}
void PeerText::unmarshall(::commons::unpacker& up) {
  ::commons::packet::unmarshall(up);
  targetUid = up.popUint32();
  text = up.popString();
}

void PeerTacticsNote::marshall(::commons::packer& pk) const {
  ::commons::packet::marshall(pk);
  pk.pushString(note);
}
void PeerTacticsNote::unmarshall(::commons::unpacker& up) {
  ::commons::packet::unmarshall(up);
  note = up.popString();
}

void PeerCodecHint::marshall(::commons::packer& pk) const {
  ::commons::packet::marshall(pk);
  pk.pushBytes(hint);
}
void PeerCodecHint::unmarshall(::commons::unpacker& up) {
  ::commons::packet::unmarshall(up);
  up.popBytesInto(hint);
}

void PeerPublishStat::marshall(::commons::packer& pk) const {
  ::commons::packet::marshall(pk);
  pk.pushUint32(version);
  pk.pushMapU8U32(values);
}
void PeerPublishStat::unmarshall(::commons::unpacker& up) {
  ::commons::packet::unmarshall(up);
  version = up.popUint32();
  values = up.popMapU8U32();
}

bool acceptPeerSender(bool userAccountMode, bool suaSwitch, bool known) {
  if (!userAccountMode || suaSwitch) return true;
  return known;
}

// ---- the mute repeater

// Sends its packet by unicast at once and on each of the next `count` ticks,
// then stops and has its owner drop it.
class CallPeerPackets::MuteRepeater {
 public:
  MuteRepeater(CallPeerPackets& owner, uint16_t type) : owner_(owner), packet_(type) {
    owner_.sendByUnicast(packet_);
    timer_ = owner_.host_.createTimer([this] { onTick(); }, kMuteRepeatMs);
  }

 private:
  void onTick() {
    if (count_-- > 0) {
      owner_.sendByUnicast(packet_);
      return;
    }
    // Deletes this object; its timer may be deleted inside its own callback.
    owner_.muteRepeater_.reset();
  }

  CallPeerPackets& owner_;
  PeerEmptyPacket packet_;
  int count_ = kMuteRepeatCount;
  std::unique_ptr<CallTimer> timer_;
};

CallPeerPackets::CallPeerPackets(CallPeerHost& host) : host_(host) {}

CallPeerPackets::~CallPeerPackets() = default;

bool CallPeerPackets::canSendPeerPackets() {
  const int32_t role = host_.clientRole();
  if (role == 1) return true;
  if (role == 2) return cppNow() < audienceGraceDeadline_;
  return false;
}

// ---- sending

int CallPeerPackets::broadcastPacket(const ::commons::packet& packet, uint8_t first,
                                     uint8_t second, uint8_t third, uint8_t fourth) {
  packer_.reset();
  packet.pack(packer_);
  if (!packer_.ok()) return 0;
  RelayPacketRecord record;
  record.seq = broadcastSeq_++;
  record.sentTime = static_cast<uint64_t>(cppNow());
  record.uid = host_.localUid();
  record.payload.assign(reinterpret_cast<const char*>(packer_.message()), packer_.length());
  record.length = static_cast<uint16_t>(record.payload.size());
  record.forced = first;
  record.second = second;
  record.third = third;
  record.allowedForAudience = fourth;
  host_.sendBroadcastPacket(record);
  return 0;
}

void CallPeerPackets::sendByUnicast(const ::commons::packet& packet) {
  packer_.reset();
  packet.pack(packer_);
  if (!packer_.ok()) return;
  host_.sendUnicastPacket(
      std::string(reinterpret_cast<const char*>(packer_.message()), packer_.length()));
}

uint32_t CallPeerPackets::userStateFlags() {
  const PeerUserStateInputs in = host_.userStateInputs();
  uint32_t flags = 0x220;
  if (in.audioUplinkDisabled) flags |= 0x1;
  if (host_.clientRole() == 2) flags |= 0x80;
  if (in.sdkBroadcastVersion > 0) {
    flags |= 0xA0000000u;
    if (in.audioEnabled) flags |= 0x400;
    if (in.audioPaused) flags |= 0x800;
    if (in.audioRecord) flags |= 0x4000;
  }
  return flags;
}

void CallPeerPackets::sendUserState() {
  if (!canSendPeerPackets()) return;
  PeerUserState state;
  state.flags = userStateFlags();
  state.networkType = static_cast<uint8_t>(host_.userStateInputs().networkType);
  broadcastPacket(state, (state.flags & 0x80) != 0 ? 1 : 0, 1, 0, 0);
}

void CallPeerPackets::sendMessage(std::string text) {
  PeerText packet(kPeerKeyText);
  packet.text = std::move(text);
  if (sendMessagesByUnicast_) {
    sendByUnicast(packet);
  } else {
    broadcastPacket(packet, 0, 0, 0, 0);
  }
}

int CallPeerPackets::sendTacticsNote(const std::string& note) {
  if (host_.clientRole() == 2 && !host_.audienceBroadcastPermission()) return -5;
  PeerTacticsNote packet;
  packet.note = note;
  broadcastPacket(packet, 0, 0, 0, 1);
  return 0;
}

void CallPeerPackets::sendLeaveNotices() {
  PeerEmptyPacket leave(kPeerKeyLeave);
  broadcastPacket(leave, 1, 0, 1, 0);
  sendByUnicast(leave);
}

void CallPeerPackets::onLocalAudioMuted(bool idle) {
  if (!canSendPeerPackets()) return;
  sendUserState();
  // The old repeater goes first, so only the newest state keeps repeating.
  muteRepeater_.reset();
  muteRepeater_ = std::make_unique<MuteRepeater>(
      *this, static_cast<uint16_t>(idle ? kPeerKeyAudioStopped : kPeerKeyAudioResumed));
}

void CallPeerPackets::onClientRoleChanged(int32_t oldRole, int32_t newRole) {
  if (oldRole == 1 && newRole == 2) audienceGraceDeadline_ = cppNow() + kAudienceGraceMs;
  if (canSendPeerPackets()) sendUserState();
}

void CallPeerPackets::onLocalPublishStat(const ::commons::packet& packet) {
  if (!canSendPeerPackets()) {
    base::log(base::kLogWarning, "%s%s: not allowed to send publish stat broadcast packet",
              host_.logTag(), kPeerTag);
    return;
  }
  broadcastPacket(packet, 0, 0, 0, 0);
}

// ---- receiving

bool CallPeerPackets::acceptSender(uint32_t uid) {
  const bool accountMode = host_.userAccountMode();
  const bool sua = host_.suaSwitch();
  if (!accountMode || sua) return true;
  return acceptPeerSender(accountMode, sua, host_.knowsAccountUid(uid));
}

bool CallPeerPackets::readKey(RelayPacketRecord& record, ::commons::unpacker& up,
                              uint32_t& key) {
  host_.countRelayReceive();
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri)) return false;
  key = (static_cast<uint32_t>(uri) << 16) | service;
  if (!acceptSender(record.uid) && key != kPeerKeyTextOld && key != kPeerKeyCodecHint &&
      key != kPeerKeyPeerOnly) {
    return false;
  }
  record.payloadLength = static_cast<uint16_t>(record.payload.size());
  record.messageFlag = key == kPeerKeyTextOld || key == kPeerKeyText;
  return true;
}

void CallPeerPackets::onRecvBroadcastPacket(RelayPacketRecord& record) {
  ::commons::unpacker up(record.payload.data(), record.payload.size());
  uint32_t key = 0;
  if (!readKey(record, up, key)) return;
  bool handled = false;
  PeerPacketPeers* peers = host_.peers();
  if (key == kPeerKeyLeave) {
    if (peers) peers->offlineFromBroadcast(record.uid, 0);
    handled = true;
  } else if (key == kPeerKeyUserState) {
    PeerUserState state;
    state.unmarshall(up);
    if (up.ok()) {
      up.rewind();
      if ((state.flags & 0x80) != 0) {
        if (peers) {
          peers->onUserState(record.uid, state.flags);
          peers->offlineFromBroadcast(record.uid, 2);
        }
        handled = true;
      }
    } else {
      // An unreadable user state goes no further than the pre-handler.
      return;
    }
  }
  record.preHandled = handled;
  record.tacticsFlag = key == kPeerKeyTacticsNote;
  if (handled) return;
  // Texts and tactics notes pass without touching the sender's record: they
  // may come from a user the book does not hold.
  const bool bypassesPeers =
      key == kPeerKeyTextOld || key == kPeerKeyText || key == kPeerKeyTacticsNote;
  if (!bypassesPeers && peers != nullptr && peers->filterBroadcast(record) == 1) return;
  for (const auto& [sink, priority] : host_.broadcastSinks()) {
    if (sink->onRecord(record) != 0) return;
  }
  defaultHandler(record, true, up, key);
}

void CallPeerPackets::onRecvUnicastPacket(RelayPacketRecord& record, bool viaBroadcast) {
  ::commons::unpacker up(record.payload.data(), record.payload.size());
  uint32_t key = 0;
  if (!readKey(record, up, key)) return;
  defaultHandler(record, viaBroadcast, up, key);
}

void CallPeerPackets::defaultHandler(RelayPacketRecord& record, bool viaBroadcast,
                                     ::commons::unpacker& up, uint32_t key) {
  PeerPacketPeers* peers = host_.peers();
  if (peers && peers->onPeerPacket(record.uid, key, up) == 1) return;
  up.rewind();
  switch (key) {
    case kPeerKeyTextOld:
    case kPeerKeyText: {
      PeerText text(static_cast<uint16_t>(key));
      text.unmarshall(up);
      if (!up.ok()) return;
      if (text.targetUid == 0 || text.targetUid == host_.localUid()) {
        host_.deliverPeerText(record.uid, text.text);
        if (!viaBroadcast) sendMessagesByUnicast_ = true;
      }
      break;
    }
    case kPeerKeyTacticsNote: {
      PeerTacticsNote note;
      note.unmarshall(up);
      if (!up.ok()) return;
      host_.tacticsPeerNoteFrom(record.uid, note.note);
      break;
    }
    case kPeerKeyCodecHint: {
      PeerCodecHint hint;
      hint.unmarshall(up);
      if (!up.ok()) return;
      if (!hint.hint.empty()) {
        const uint8_t first = hint.hint.front();
        if (first == 'x') host_.applyCodecHint(first, "OPUS");
        if (first == 'U') host_.applyCodecHint(first, "VIXO");
        if (first == 'T') host_.applyCodecHint(first, "HELP");
      }
      break;
    }
    case kPeerKeyPeerOnly:
      break;
    case kPeerKeyPublishStat: {
      PeerPublishStat stat;
      stat.unmarshall(up);
      if (!up.ok()) return;
      if (stat.version != kPublishStatVersion) {
        base::log(base::kLogError, "%s%s: unknown publish broacast packet version found:%d",
                  host_.logTag(), kPeerTag, static_cast<int>(stat.version));
        return;
      }
      static constexpr uint8_t kOrder[7] = {0, 2, 4, 1, 3, 5, 6};
      PeerPublishStatRecord out;
      for (int i = 0; i < 7; ++i) {
        auto it = stat.values.find(kOrder[i]);
        out.values[i] = it == stat.values.end() ? 0 : it->second;
      }
      out.wallMs = host_.wallMs();
      host_.emitPublishBroadcast(record.uid, out);
      break;
    }
    case kPeerKeyUserState: {
      PeerUserState state;
      state.unmarshall(up);
      if (!up.ok()) return;
      if (peers) peers->onUserState(record.uid, state.flags);
      break;
    }
    case kPeerKeyRelayedAudio: {
      protocol::VosAudioPacket audio;
      audio.unmarshall(up);
      if (!up.ok()) return;
      audio_packet_t packet = audio_packet_t::fromPacket(
          std::move(audio), record.receiveTs, record.channelIndex,
          static_cast<uint8_t>(record.source | 0x08), 0);
      host_.deliverRelayedAudio(packet);
      break;
    }
    default:
      return;
  }
  if (peers) peers->onPeerActive(record.uid);
}

}  // namespace zorva::rtc
