#include "rtc/call/call_manager_receive.h"

#include <utility>

#include "base/log/log.h"
#include "base/packer.h"
#include "commons/config/param_config.h"
#include "rtc/call/call_context.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/engine_event_handler.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {
constexpr const char* kCallReceiveTag = "[PEER]";
constexpr const char* kCallReceiverReportKey = "rtc.use_receiver_report";
}  // namespace

CallReceiveSide::CallReceiveSide(CallContext& context, Hooks hooks)
    : context_(context), hooks_(std::move(hooks)) {}

CallReceiveSide::~CallReceiveSide() { detach(); }

bool CallReceiveSide::useReceiverReport() const {
  commons::JsonValue value;
  if (!commons::readParamJson(kCallReceiverReportKey, context_.parameterStore(), value)) {
    return true;
  }
  return commons::readParamBool(kCallReceiverReportKey, context_.parameterStore());
}

void CallReceiveSide::attach() {
  void* slot = context_.listenerTable().listeners[LocalUserReceiveListener::kListenerSlot];
  LocalUserReceiveListener* listener = LocalUserReceiveListener::fromListenerSlot(slot);
  PeerManagerImpl* peers = listener != nullptr ? &listener->receivePeers() : nullptr;
  if (peers == peers_) return;
  detach();
  if (peers == nullptr) return;
  peers_ = peers;
  peers_->setReceivePort(this, useReceiverReport());
  peers_->startReceiveTimers(hooks_.createTimer);
  // A handler made before the peers came takes their receiver now; one made
  // later finds it through the call's view.
  if (DataStreamHandler* handler = hooks_.existingHandler ? hooks_.existingHandler() : nullptr) {
    handler->removeReceiver(&peers_->dataStreamReceiver());
    handler->addReceiver(&peers_->dataStreamReceiver(), 1);
  }
  base::log(base::kLogInfo, "%s%s receive side attached", context_.getLogTag(), kCallReceiveTag);
}

void CallReceiveSide::detach() {
  if (peers_ == nullptr) return;
  if (DataStreamHandler* handler = hooks_.existingHandler ? hooks_.existingHandler() : nullptr) {
    handler->removeReceiver(&peers_->dataStreamReceiver());
  }
  peers_->stopReceiveTimers();
  // Only when the book still answers to this call: a later call may have
  // taken it over.
  if (peers_->receivePort() == this) peers_->setReceivePort(nullptr);
  peers_ = nullptr;
}

DataStreamReceiver* CallReceiveSide::dataStreamReceiver() const {
  return peers_ != nullptr ? &peers_->dataStreamReceiver() : nullptr;
}

void CallReceiveSide::onDataStreamState(const VosDataStreamState& state) {
  if (peers_ == nullptr) return;
  // The peer record keeps the value when the user is known; the receive
  // side takes it whenever the user's stream is held.
  if (!peers_->applyDataStreamState(state)) {
    if (Peer* peer = peers_->findReceiveSide(state.uid)) {
      peer->onDataStreamState(state.streamWord, state.reportValue);
    }
  }
}

void CallReceiveSide::onAudioPacket(SAudioPacket& packet) {
  if (peers_ == nullptr) return;
  size_t kept = 0;
  for (size_t i = 0; i < packet.frames.size(); ++i) {
    SharedSAudioFrame& frame = packet.frames[i];
    bool keep = true;
    // A peer-online handler may end the call: the rest passes.
    if (frame && frame->uid != 0 && peers_ != nullptr) {
      keep = peers_->onFilterAudioFrame(*frame) == 0;
    }
    if (keep) {
      if (kept != i) packet.frames[kept] = std::move(frame);
      ++kept;
    }
  }
  packet.frames.resize(kept);
}

int CallReceiveSide::filterAudioPacket(const audio_packet_t& packet) {
  if (peers_ == nullptr || packet.uid == 0) return 0;
  return peers_->onFilterAudioPacket(packet) != 0 ? 1 : 0;
}

audio::AudioRexferContext* CallReceiveSide::audioRexferContext() {
  return hooks_.sendAudioRexferReq ? this : nullptr;
}

int CallReceiveSide::readParamInt(const char* key) {
  return commons::readParamInt(key, context_.parameterStore());
}

bool CallReceiveSide::readParamBool(const char* key) {
  return commons::readParamBool(key, context_.parameterStore());
}

void CallReceiveSide::sendAudioRexferReq(uint32_t uid, uint32_t nowMs, uint32_t count,
                                         const uint16_t* seqs) {
  if (hooks_.sendAudioRexferReq) hooks_.sendAudioRexferReq(uid, nowMs, count, seqs);
}

void CallReceiveSide::notePeerActive(uint32_t uid) {
  if (peers_ == nullptr || uid == 0 || uid == static_cast<uint32_t>(context_.getLocalUid())) return;
  peers_->notePeerActive(uid);
}

void CallReceiveSide::onUserDataStreamsChanged(const std::vector<PublishStatusUpdate>& updated,
                                               const std::vector<PeerPublishStatus>& offlined,
                                               const PublishStatusTable& table) {
  if (peers_ != nullptr) peers_->publishStatusObserver().onUserDataStreamsChanged(updated, offlined, table);
}

void CallReceiveSide::onSubscribeStatus(bool a, bool major, bool minor) {
  if (peers_ != nullptr) peers_->subscribeStatusObserver().onSubscribeStatus(a, major, minor);
}

void CallReceiveSide::notePeerGone(uint32_t uid, int reason) {
  if (peers_ != nullptr) peers_->offline(uid, reason);
}

void CallReceiveSide::offlineFromBroadcast(uint32_t uid, int reason) {
  if (peers_ != nullptr) peers_->onPeerOfflineFromBroadcast(uid, reason);
}

void CallReceiveSide::onUserState(uint32_t uid, uint32_t flags) {
  if (peers_ != nullptr) peers_->onPeerStateFromBroadcast(uid, flags);
  // Every user state the call reads reaches here, whether or not the pre-
  // handler took it; the local user tells its observers of changes only.
  context_.callSignals().userStateValue(uid, static_cast<int32_t>(flags));
}

int CallReceiveSide::onPeerPacket(uint32_t uid, uint32_t key, ::commons::unpacker&) {
  if (peers_ == nullptr) return 0;
  // State words are not taken here: the call's own handler hands each to
  // onUserState, and a word applied twice signals twice.
  // The bodiless media events: audio stopped (1) and resumed (6), video
  // stopped (4) and resumed (7).
  if (key == 1 || key == 4 || key == 6 || key == 7) peers_->onUserEvent(uid, static_cast<int>(key));
  return 0;
}

int CallReceiveSide::filterBroadcast(const MediaPacket& packet) {
  return peers_ != nullptr ? peers_->filterBroadcast(packet) : 0;
}

void CallReceiveSide::deliverStreamMessage(const DataStreamPacket& packet) {
  IEngineEventHandler* app = hooks_.application ? hooks_.application() : nullptr;
  if (app == nullptr) return;
  app->onDataStreamMessage(packet.uid, packet.streamWord, packet.payload.data(),
                           packet.payload.size(), packet.sentTime);
}

void CallReceiveSide::reportStreamError(const StreamErrorRecord& record) {
  context_.callSignals().streamMessageError(record);
  DataStreamReportInfo info;
  info.uid = record.uid;
  info.streamId = record.streamWord;
  info.a = record.code;
  info.b = record.missed;
  info.c = record.cached;
  context_.signals().dataStreamReport(info);
}

void CallReceiveSide::sendDataStreamRexferReq(uint32_t peerUid, uint16_t streamWord,
                                              const std::vector<uint32_t>& seqs) {
  if (!hooks_.sendMediaPacket || seqs.empty()) return;
  protocol::VosDataStreamRexferReq req;
  req.cid = context_.cid();
  req.uid = static_cast<uint32_t>(context_.getLocalUid());
  req.value = peerUid;
  req.streamWord = streamWord;
  req.seqs = seqs;
  req.echo = static_cast<uint32_t>(xpal_tick_now());
  ::commons::packer pk;
  req.pack(pk);
  hooks_.sendMediaPacket(std::string(reinterpret_cast<const char*>(pk.message()), pk.length()));
}

void CallReceiveSide::onDataStreamStats(uint32_t uid, uint16_t streamWord,
                                        const ReceiveQualityStats& stats) {
  context_.callSignals().dataStreamReceiveStats(uid, streamWord, stats);
}

void CallReceiveSide::onRemoteAudioState(uint32_t uid, uint32_t from, uint32_t to,
                                         uint32_t elapsedMs, bool) {
  context_.callSignals().remoteAudioStreamState(uid, from, to, elapsedMs);
}

std::string CallReceiveSide::peerAccount(uint32_t uid) { return context_.getUserAccountByUid(uid); }

uint32_t CallReceiveSide::localUid() { return static_cast<uint32_t>(context_.getLocalUid()); }

bool CallReceiveSide::callJoined() { return context_.joined(); }

int64_t CallReceiveSide::parameterStore() { return context_.parameterStore(); }

int CallReceiveSide::elapsedSinceJoinMs() { return context_.elapsedSinceJoin(); }

void CallReceiveSide::onPeerOnline(uint32_t uid, int elapsedSinceJoinMs) {
  base::log(base::kLogInfo, "%s%s peer %u is online", context_.getLogTag(), kCallReceiveTag, uid);
  context_.callSignals().peerOnline.emit(uid, elapsedSinceJoinMs);
}

void CallReceiveSide::onPeerOffline(uint32_t uid, const std::string& reasonText, int reason) {
  base::log(base::kLogInfo, "%s%s peer %u is offline (%s)", context_.getLogTag(), kCallReceiveTag,
            uid, reasonText.c_str());
  context_.callSignals().peerOffline.emit(uid, reasonText, reason);
}

void CallReceiveSide::onPeerAudioMuted(uint32_t uid, bool muted) {
  context_.callSignals().peerAudioMuted.emit(uid, muted);
}

void CallReceiveSide::onPeerVideoMuted(uint32_t uid, bool muted) {
  context_.callSignals().peerVideoMuted.emit(uid, muted);
}

void CallReceiveSide::onFirstRemoteAudio(uint32_t uid, int codec, int lapseMs) {
  context_.callSignals().firstRemoteAudioPacket.emit(uid, codec, lapseMs);
}

void CallReceiveSide::onFirstRemoteDataStream(uint32_t uid, uint16_t stream, int lapseMs) {
  context_.callSignals().firstDataPacketReceived.emit(uid, static_cast<int>(stream), lapseMs);
}

void CallReceiveSide::onAudioStats(uint32_t uid, const ReceiveQualityStats& stats,
                                   const ReceiveQualityStats*, uint16_t) {
  CallSignals& bank = context_.callSignals();
  bank.peerAudioReceiveStats.emit(uid, stats);
  bank.peerAudioJitter.emit(uid, static_cast<int>(stats.jitter95), -1, -1);
}

void CallReceiveSide::onPeerStateFlags(uint32_t uid, uint32_t flags) {
  context_.callSignals().peerStateFlags.emit(uid, flags);
}

void CallReceiveSide::onRemoteAudioInactive(uint32_t uid, bool inactive) {
  context_.callSignals().remoteAudioInactive.emit(uid, inactive);
}

void CallReceiveSide::onRemoteVideoInactive(uint32_t uid, bool inactive) {
  context_.callSignals().remoteVideoInactive.emit(uid, inactive);
}

void CallReceiveSide::onRemoteVideoEnabled(uint32_t uid, bool enabled) {
  context_.callSignals().remoteVideoEnabled.emit(uid, enabled);
}

void CallReceiveSide::onRemoteLocalVideoEnabled(uint32_t uid, bool enabled) {
  context_.callSignals().remoteLocalVideoEnabled.emit(uid, enabled);
}

void CallReceiveSide::onRemoteAudioUnsubscribed(uint32_t uid, bool unsubscribed) {
  context_.callSignals().remoteAudioUnsubscribed.emit(uid, unsubscribed);
}

void CallReceiveSide::onRecvStreamChanged(uint32_t uid, int oldStream, int newStream) {
  context_.callSignals().recvStreamChanged.emit(uid, oldStream, newStream, 0, 0);
}

void CallReceiveSide::onRemoteVideoState(uint32_t uid, uint32_t from, uint32_t to,
                                         uint32_t elapsedMs, bool) {
  context_.callSignals().remoteVideoStreamState(uid, from, to, elapsedMs);
}

}  // namespace zorva::rtc
