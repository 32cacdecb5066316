#include "rtc/local_user/peer_manager.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <utility>

#include "base/log/log.h"
#include "commons/config/param_config.h"
#include "rtc/call/call_timer.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/media_transport/peer_receive.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr const char* kPeerTag = "[PEER]";

bool peerReceiving(int state) { return state == 3 || state == 4; }

// The manager's place among the data stream handler's receivers.
class PeerManagerStreamReceiver : public DataStreamReceiver {
 public:
  explicit PeerManagerStreamReceiver(PeerManager& peers) : peers_(peers) {}
  int onDataStreamPacket(DataStreamPacket& packet) override {
    if (DataStreamReceiver::onDataStreamPacket(packet) == 1) return 1;
    return peers_.onDataStreamPacket(packet);
  }
  int onLegacyDataStreamPacket(DataStreamPacket& packet) override {
    if (DataStreamReceiver::onLegacyDataStreamPacket(packet) == 1) return 1;
    return peers_.onResentDataStreamPacket(packet);
  }

 private:
  PeerManager& peers_;
};

}  // namespace

PeerManager::PeerManager(std::function<int()> roundTripMs) : roundTripMs_(std::move(roundTripMs)) {
  arbiter_ = std::make_unique<PeerStatusArbiter>(
      [this] { return receivePort_ == nullptr || receivePort_->callJoined(); }, *this,
      [this](std::function<void()> callback, uint32_t intervalMs) -> std::unique_ptr<CallTimer> {
        return timerFactory_ ? timerFactory_(std::move(callback), intervalMs)
                             : makeMainQueueTimer(std::move(callback), intervalMs);
      },
      [] { return xpal_tick_now(); });
}

PeerManager::~PeerManager() { stopReceiveTimers(); }

namespace {

constexpr const char* kPeerManagerTag = "[PM]";
constexpr uint32_t kPeerStateAbsent = 0xFFFFFFFFu;
constexpr uint32_t kPeerStateAudioMuted = 0x1;
constexpr uint32_t kPeerStateVideoMuted = 0x2;
// Both set: the audio enabled bits are valid.
constexpr uint32_t kPeerStateAudioBitsValid = 0xA0000000u;
constexpr uint32_t kPeerFlagAudio = 0x1;
constexpr uint32_t kPeerFlagVideo = 0x2;
// Both video bits of the stream flags.
constexpr uint32_t kPeerFlagsVideo = 0x6;

}  // namespace

std::string PeerManager::stateText(uint32_t state) {
  struct Bit {
    uint32_t mask;
    const char* name;
    bool needsValidAudio;
  };
  static constexpr Bit kBits[] = {{0x1, "MA", false},  {0x400, "A", true}, {0x4000, "LA", true},
                                  {0x2, "MV", false},  {0x10, "V", false}, {0x100, "LV", false}};
  const bool audioValid = (state & kPeerStateAudioBitsValid) == kPeerStateAudioBitsValid;
  std::string text;
  for (const Bit& bit : kBits) {
    if (bit.needsValidAudio && !audioValid) continue;
    text += (state & bit.mask) != 0 ? '+' : '-';
    text += bit.name;
  }
  return text + " M:MUTE,L:LOCAL";
}

void PeerManager::PublishObserverBase::onUserDataStreamsChanged(
    const std::vector<PublishStatusUpdate>& updated, const std::vector<PeerPublishStatus>& offlined,
    const PublishStatusTable&) {
  owner_.onPublishStatus(updated, offlined);
}

bool PeerManager::isPeerOnline(uint32_t uid) {
  const PeerRecord* peer = findPeer(uid);
  return peer != nullptr && peer->present;
}

uint32_t PeerManager::getOnlinePeerCount() { return static_cast<uint32_t>(presentCount()); }

void PeerManager::getPeerAccounts(std::vector<std::string>& accounts) {
  accounts.clear();
  for (const auto& [uid, peer] : peers_) accounts.push_back(peer.userId);
}

bool PeerManager::getPeerInfo(uint32_t uid, PeerInfo& info) {
  const PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  info.audio = (peer->streamFlags & 1u) != 0 ? 1 : 0;
  info.video = (peer->streamFlags & 6u) != 0 ? 1 : 0;
  return true;
}

bool PeerManager::getPeerStreamFlags(uint32_t uid, uint32_t& flags) {
  const PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  flags = peer->streamFlags;
  return true;
}

bool PeerManager::setStreamFlags(uint32_t uid, uint32_t flags) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->streamFlags = flags;
  return true;
}

void PeerManager::takeReceiveBitrates(std::map<uint32_t, int32_t>& audio,
                                      std::map<uint32_t, int32_t>& second) {
  const uint64_t now = xpal_tick_now();
  const uint64_t elapsed =
      lastBitrateTick_ != 0 && now > lastBitrateTick_ ? now - lastBitrateTick_ : 0;
  lastBitrateTick_ = now;
  for (auto& [uid, peer] : peers_) {
    const uint64_t bytes = peer.receivedAudioBytes - peer.bytesAtLastTake;
    peer.bytesAtLastTake = peer.receivedAudioBytes;
    const uint64_t secondBytes = peer.secondBytes - peer.secondBytesAtLastTake;
    peer.secondBytesAtLastTake = peer.secondBytes;
    if (!peer.present) continue;
    // Bytes x 8 per ms is kbit/s.
    const uint64_t kbps = elapsed != 0 ? bytes * 8 / elapsed : 0;
    audio[uid] = static_cast<int32_t>(std::min<uint64_t>(kbps, INT32_MAX));
    const uint64_t secondKbps = elapsed != 0 ? secondBytes * 8 / elapsed : 0;
    second[uid] = static_cast<int32_t>(std::min<uint64_t>(secondKbps, INT32_MAX));
  }
}

int PeerManager::addPeerSecondBytes(uint32_t uid, uint64_t bytes) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return 1;
  peer->secondBytes += bytes;
  return 0;
}

PeerRecord* PeerManager::findPeerByAccount(const std::string& account) {
  for (auto& [uid, peer] : peers_) {
    if (peer.userId == account) return &peer;
  }
  return nullptr;
}

const PeerRecord* PeerManager::findPeerByAccount(const std::string& account) const {
  for (const auto& [uid, peer] : peers_) {
    if (peer.userId == account) return &peer;
  }
  return nullptr;
}

void PeerManager::setRemoteDefaultVideoStreamType(uint8_t type) {
  defaultRemoteVideoStreamType_ = type;
  remoteVideoStreamTypes_.clear();
}

void PeerManager::setRemoteVideoStreamType(const std::string& account, uint8_t type) {
  if (type == defaultRemoteVideoStreamType_) {
    remoteVideoStreamTypes_.erase(account);
  } else {
    remoteVideoStreamTypes_[account] = type;
  }
}

int PeerManager::getRemoteVideoStreamType(const std::string& account, uint8_t& type) const {
  const auto it = remoteVideoStreamTypes_.find(account);
  type = it != remoteVideoStreamTypes_.end() ? it->second : defaultRemoteVideoStreamType_;
  return 0;
}

void PeerManager::setPeerMarker(const std::string& account, int index) {
  if (index < 1 || index > 4) return;
  if (PeerRecord* peer = findPeerByAccount(account)) peer->markers[index - 1] = true;
}

bool PeerManager::getPeerMarker(const std::string& account, int index) const {
  if (index < 1 || index > 4) return false;
  const PeerRecord* peer = findPeerByAccount(account);
  return peer != nullptr && peer->markers[index - 1];
}

void PeerManager::markPeerKey(const std::string& account, int key) {
  if (PeerRecord* peer = findPeerByAccount(account)) peer->markedKeys[key] = true;
}

bool PeerManager::isPeerKeyMarked(const std::string& account, int key) const {
  const PeerRecord* peer = findPeerByAccount(account);
  if (peer == nullptr) return false;
  const auto it = peer->markedKeys.find(key);
  return it != peer->markedKeys.end() && it->second;
}

void PeerManager::updatePeerVideoInfo(uint32_t uid, uint32_t value, uint16_t width, uint16_t height,
                                      uint16_t fps) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return;
  peer->videoInfoValue = 7 * peer->videoInfoValue + value;  // wraps as a u32 figure does
  peer->videoWidth = width;
  peer->videoHeight = height;
  peer->videoFps = fps;
}

uint32_t PeerManager::getPeerVideoInfoValue(uint32_t uid) const {
  const PeerRecord* peer = findPeer(uid);
  return peer != nullptr ? peer->videoInfoValue : 0;
}

PeerRecord& PeerManager::addPeer(uint32_t uid, const std::string& userId) {
  auto [it, added] = peers_.try_emplace(uid);
  if (added) index_.set(uid, PeerIndexSlot{&it->second});
  PeerRecord& peer = it->second;
  if (added) {
    peer.uid = uid;
    peer.userId = userId.empty() ? std::to_string(uid) : userId;
    base::log(base::kLogInfo, "%s add peer %u", kPeerTag, uid);
  } else if (!userId.empty()) {
    peer.userId = userId;
  }
  return peer;
}

void PeerManager::removePeer(uint32_t uid) {
  index_.erase(uid);
  if (peers_.erase(uid) != 0) base::log(base::kLogInfo, "%s remove peer %u", kPeerTag, uid);
}

std::vector<PeerListEntry> PeerManager::peers() const {
  std::vector<PeerListEntry> list;
  list.reserve(peers_.size());
  for (const auto& [uid, peer] : peers_) {
    list.push_back(PeerListEntry{uid, peer.userId, peer.present, peer.secondFlag});
  }
  return list;
}

bool PeerManager::getUsersState(std::vector<UserStateEntry>& out, bool recentOnly) const {
  const uint64_t bound = static_cast<uint64_t>(std::max(12000, readInt("rtc.video_billing_timeout")));
  const uint64_t now = xpal_tick_now();
  for (const auto& [uid, peer] : peers_) {
    const uint32_t subscribed = receivePort_ != nullptr ? receivePort_->subscribeFlags(uid) : 0x3;
    const bool audio = (subscribed & kPeerFlagAudio) != 0 && audioWanted(peer);
    const bool video = (subscribed & kPeerFlagsVideo) != 0;
    if (recentOnly) {
      if (out.size() >= kRecentUsersMax) break;
      if (!video || peer.lastVideoInfoTick == 0 || peer.lastVideoInfoTick + bound < now) continue;
    }
    UserStateEntry entry;
    entry.uid = uid;
    entry.pstate = (audio ? 0 : 0x1u) | (video ? 0 : 0x2u);
    if (peer.factIs(PeerFact::kAudioPacketFlag, false)) entry.pstate |= 0x40u;
    if (peer.streamType == 2) {
      entry.pstate |= 0x8u;
    } else if (peer.streamType == 1) {
      entry.pstate |= 0x4u;
    }
    entry.width = peer.videoWidth;
    entry.height = peer.videoHeight;
    entry.fps = peer.videoFps;
    base::log(base::kLogDebug, "%s user %u pstate %u width %d height %d fps %d", kPeerManagerTag, uid,
              entry.pstate, static_cast<int>(entry.width), static_cast<int>(entry.height),
              static_cast<int>(entry.fps));
    out.push_back(entry);
  }
  return true;
}

void PeerManager::setHighPriorityUserList(std::vector<uint32_t> uids, int option) {
  highPriorityUids_ = std::move(uids);
  highPriorityOption_ = option;
}

int PeerManager::getHighPriorityUserList(std::vector<uint32_t>& uids, int& option) const {
  uids = highPriorityUids_;
  option = highPriorityOption_;
  return 0;
}

void PeerManager::reset() {
  index_.clear();
  peers_.clear();
  remoteVideoStreamTypes_.clear();
  recentOffline_.clear();
  audioChoices_.clear();
  audioBlocked_.clear();
  audioAllowed_.clear();
  skipNextOfflineCheck_ = true;
  arbiter_->reset();
}

bool PeerManager::setPresent(uint32_t uid, bool present) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  dropAudioPass(uid);
  peer->present = present;
  return true;
}

int PeerManager::presentCount() const {
  return static_cast<int>(std::count_if(peers_.begin(), peers_.end(),
                                        [](const auto& entry) { return entry.second.present; }));
}

std::string PeerManager::userIdOf(uint32_t uid) const {
  const PeerRecord* peer = findPeer(uid);
  return peer != nullptr ? peer->userId : std::string();
}

int PeerManager::streamOption(uint32_t uid) const {
  const PeerRecord* peer = findPeer(uid);
  if (peer == nullptr || peer->streamOption == PeerRecord::kNoStreamOption) {
    return defaultStreamOption_;
  }
  return peer->streamOption;
}

bool PeerManager::setStreamType(uint32_t uid, int streamType, int option) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->streamType = streamType;
  peer->streamOption = option;
  return true;
}

bool PeerManager::applyDataStreamState(const VosDataStreamState& state) {
  PeerRecord* peer = findPeer(state.uid);
  if (peer == nullptr) return false;
  peer->dataStreamStates[state.streamWord] = state.reportValue;
  if (Peer* receive = findReceiveSide(state.uid)) {
    receive->onDataStreamState(state.streamWord, state.reportValue);
  }
  return true;
}

void PeerManager::onAudioStreamEnded(uint32_t uid) {
  if (PeerRecord* peer = findPeer(uid)) peer->audioStreamEnded = true;
}

uint8_t PeerManager::peerStateByte(uint32_t uid) const {
  const PeerRecord* peer = findPeer(uid);
  return peer != nullptr ? peer->stateByte : 0;
}

bool PeerManager::setPeerStateByte(uint32_t uid, uint8_t value) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->stateByte = value;
  return true;
}

void PeerManager::onReceivedAudioBytes(uint32_t uid, size_t bytes) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return;
  peer->receivedAudioBytes += bytes;
  peer->audioStreamEnded = false;
}

bool PeerManager::setReceiveStates(uint32_t uid, int audioState, int videoState) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  dropAudioPass(uid);
  peer->audioReceiveState = audioState;
  peer->videoReceiveState = videoState;
  // The trackers turn the changes into the call's remote state signals.
  if (Peer* receive = receiveSide(uid)) {
    receive->states().setAudioState(static_cast<uint32_t>(audioState));
    receive->states().setVideoState(static_cast<uint32_t>(videoState));
  }
  return true;
}

bool PeerManager::audioReceiving() const {
  return std::all_of(peers_.begin(), peers_.end(), [](const auto& entry) {
    return !entry.second.present || peerReceiving(entry.second.audioReceiveState);
  });
}

bool PeerManager::videoReceiving() const {
  return std::all_of(peers_.begin(), peers_.end(), [](const auto& entry) {
    return !entry.second.present || peerReceiving(entry.second.videoReceiveState);
  });
}

void PeerManager::setDownlinkLoss(int lossRate, int audioLoss) {
  downlinkLossRate_ = lossRate;
  audioDownlinkLoss_ = audioLoss;
}

bool PeerManager::getPeerTransportDelay(uint32_t uid, uint16_t& out) const {
  const PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  const int rtt = roundTripMs_ ? std::max(0, roundTripMs_()) : 0;
  const int64_t delay = static_cast<int64_t>(rtt / 2) + peer->delayValue;
  out = static_cast<uint16_t>(std::min<int64_t>(delay, 0xFFFF));
  return true;
}

bool PeerManager::getPeerAudioExtra(uint32_t uid, uint16_t& out) const {
  const PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  out = peer->receive != nullptr ? peer->receive->lastAudioExtra() : 0;
  return true;
}

bool PeerManager::setDelayValue(uint32_t uid, uint16_t value) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->delayValue = value;
  return true;
}

void PeerManager::onRtt(int rttMs) {
  linkRtt_ = rttMs;
  distributeRtt(rttMs);
}

void PeerManager::distributeRtt(int rttMs) {
  for (auto& entry : peers_) {
    if (entry.second.receive) entry.second.receive->updateRtt(rttMs);
  }
}

bool PeerManager::setFallbackMode(uint32_t uid, int mode) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->fallbackMode = mode;
  return true;
}

void PeerManager::updateUsersStreamInfo(const std::vector<UserStreamInfoEntry>& entries,
                                        uint32_t localUid, uint64_t nowMs,
                                        const std::function<bool(uint32_t uid)>& bringOnline) {
  std::string text;
  for (const UserStreamInfoEntry& entry : entries) {
    text += "{uid:" + std::to_string(entry.uid) + ",type:" + std::to_string(entry.streamType) + "}";
    if (entry.uid == localUid) continue;
    PeerRecord* peer = findPeer(entry.uid);
    if (peer == nullptr && bringOnline && bringOnline(entry.uid)) peer = findPeer(entry.uid);
    if (peer == nullptr) continue;
    peer->streamInfoTick = nowMs;
    peer->streamInfoType = entry.streamType;
  }
  if (!entries.empty()) {
    base::log(base::kLogDebug, "%s updateUsersStreamInfo, %s", kPeerTag, text.c_str());
  }
}

bool PeerManager::checkNytRecvStream(uint32_t uid, int stream, int& fellBack) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  const int current = peer->receiveStream;
  if (current != PeerRecord::kNoReceiveStream && current != stream) {
    if (stream < 0 && current >= 0) fellBack = 1;
    if (stream >= 0 && current < 0) fellBack = 0;
    base::log(base::kLogInfo, "%s[NytVos] checkNytRecvStream: uid %u cur_stream %d new_stream %d",
              kPeerTag, uid, current, stream);
    // Before the handler runs: it may take the record away.
    peer->receiveStream = stream;
    if (receivePort_ != nullptr) receivePort_->onRecvStreamChanged(uid, current, stream);
    return true;
  }
  peer->receiveStream = stream;
  return true;
}

// ---- receive side

void PeerManager::setReceivePort(PeerReceivePort* port, bool useReceiverReport) {
  for (auto& [uid, peer] : peers_) {
    dropAudioPass(uid);
    peer.receive.reset();
  }
  receivePort_ = port;
  useReceiverReport_ = useReceiverReport;
  rexferContext_ = port != nullptr ? port->audioRexferContext() : nullptr;
}

Peer* PeerManager::findReceiveSide(uint32_t uid) {
  PeerRecord* peer = findPeer(uid);
  return peer != nullptr ? peer->receive.get() : nullptr;
}

Peer* PeerManager::receiveSide(uint32_t uid) {
  if (receivePort_ == nullptr) return nullptr;
  PeerRecord* peer = getOrCreatePeer(uid);
  return peer != nullptr ? receiveOf(*peer) : nullptr;
}

Peer* PeerManager::makeReceive(PeerRecord& peer) {
  peer.receive = std::make_unique<Peer>(*receivePort_, peer.uid, useReceiverReport_,
                                        [this](uint32_t peerUid, uint16_t& out) {
                                          return getPeerTransportDelay(peerUid, out);
                                        });
  return peer.receive.get();
}

bool PeerManager::acceptsStreamWord(uint16_t streamWord) {
  if ((streamWord & 0x3000) != 0) return true;
  const uint16_t low = streamWord & 0x37FF;
  return low >= 1 && low <= 5;
}

namespace {

// The record of a packet's sender with its receive half, brought online
// first (`filter` names the path in the log); null: refused, or an online
// handler took the record away.
PeerRecord* packetPeer(PeerManager& book, uint32_t uid, const char* filter) {
  if (book.receiveSide(uid) == nullptr) return nullptr;
  PeerRecord* peer = book.findPeer(uid);
  if (!peer->present) {
    book.notePeerActive(uid);
    base::log(base::kLogInfo, "%s %s do peer %u online", kPeerTag, filter, uid);
    peer = book.findPeer(uid);
    if (peer == nullptr || !peer->receive) return nullptr;
  }
  return peer;
}

}  // namespace

int PeerManager::onDataStreamPacket(const DataStreamPacket& packet) {
  if (packet.uid == 0 || !acceptsStreamWord(packet.streamWord)) return 1;
  PeerRecord* peer = packetPeer(*this, packet.uid, "onFilterDataStreamPacket");
  if (peer == nullptr) return 1;
  if (!packet.payload.empty() && peer->setFact(PeerFact::kFirstDataStreamTraced, true)) {
    const int lapse = receivePort_->elapsedSinceJoinMs();
    base::log(base::kLogInfo, "%s onTracerFirstRemoteDataStream uid %u streamId %d lapse %d",
              kPeerTag, packet.uid, static_cast<int>(packet.streamWord), lapse);
    receivePort_->onFirstRemoteDataStream(packet.uid, packet.streamWord, lapse);
  }
  if (packet.receiveTs != 0) peer->lastReceiveTick = packet.receiveTs;
  return peer->receive->onDataStreamPacket(packet);
}

int PeerManager::onResentDataStreamPacket(const DataStreamPacket& packet) {
  if (packet.uid == 0 || packet.payload.empty()) return 1;
  PeerRecord* peer = packetPeer(*this, packet.uid, "onFilterDataStreamRexferredPacket");
  if (peer == nullptr) return 1;
  peer->lastReceiveTick = packet.receiveTs != 0 ? packet.receiveTs : xpal_tick_now();
  return peer->receive->onResentDataStreamPacket(packet);
}

DataStreamReceiver& PeerManager::dataStreamReceiver() {
  if (!dataStreamReceiver_) dataStreamReceiver_ = std::make_unique<PeerManagerStreamReceiver>(*this);
  return *dataStreamReceiver_;
}

int PeerManager::filterBroadcast(const MediaPacket& packet) {
  if (packet.uid == 0) return 1;
  PeerRecord* peer = packetPeer(*this, packet.uid, "onFilterBroadcastPacket");
  if (peer == nullptr) return 1;
  peer->lastReceiveTick = packet.receiveTs != 0 ? packet.receiveTs : xpal_tick_now();
  return peer->receive->filterBroadcast(packet);
}

// Both walks go over a copy of the uids: the application, called from
// inside a peer, may remove users.
void PeerManager::onNakTimer(uint64_t now) {
  std::vector<uint32_t> uids;
  uids.reserve(peers_.size());
  for (const auto& entry : peers_) {
    if (entry.second.receive) uids.push_back(entry.first);
  }
  for (uint32_t uid : uids) {
    Peer* peer = findReceiveSide(uid);
    if (peer == nullptr) continue;
    const PeerRecord* record = findPeer(uid);
    peer->onNakTimer(now, record != nullptr ? record->delayValue : 0);
  }
}

void PeerManager::onHouseKeepingTimer(uint64_t now) {
  // An ended guard refuses nothing; while any guard is kept, every audio
  // packet takes the full gate.
  for (auto it = recentOffline_.begin(); it != recentOffline_.end();) {
    it = xpal_tick_now() >= it->second ? recentOffline_.erase(it) : std::next(it);
  }
  offlineCheck(now);
  const bool fullSweep = now >= lastFullSweep_ + kFullSweepMs;
  if (fullSweep) lastFullSweep_ = now;
  // The call's own round trip, once it has measured one.
  if (roundTripMs_) {
    const int rtt = roundTripMs_();
    if (rtt > 0) distributeRtt(rtt);
  }
  std::vector<uint32_t> uids;
  uids.reserve(peers_.size());
  for (const auto& entry : peers_) {
    if (entry.second.receive) uids.push_back(entry.first);
  }
  for (uint32_t uid : uids) {
    if (Peer* peer = findReceiveSide(uid)) peer->onHouseKeeping(now, fullSweep);
  }
}

void PeerManager::startReceiveTimers(const ReceiveTimerFactory& createTimer) {
  timerFactory_ = createTimer;
  refreshConfiguration();
  const ReceiveTimerFactory& make = createTimer ? createTimer : ReceiveTimerFactory(&makeMainQueueTimer);
  nakTimer_ = make([this] { onNakTimer(xpal_tick_now()); }, kNakTimerMs);
  houseKeepingTimer_ = make([this] { onHouseKeepingTimer(xpal_tick_now()); }, kHouseKeepingMs);
}

void PeerManager::stopReceiveTimers() {
  nakTimer_.reset();
  houseKeepingTimer_.reset();
  // The arbiter's timer came from the same factory, whose owner is going.
  if (timerFactory_) {
    arbiter_->reset();
    timerFactory_ = {};
  }
}

}  // namespace zorva::rtc

namespace zorva::rtc {

// ---- the record's own parts

void PeerStopwatch::start(uint64_t now) {
  if (running) return;
  running = true;
  if (firstStart == 0) firstStart = now;
  lastStart = now;
}

void PeerStopwatch::stop(uint64_t now) {
  if (!running) return;
  running = false;
  if (now > lastStart) accumulated += now - lastStart;
  lastStart = 0;
}

uint64_t PeerStopwatch::total(uint64_t now) const {
  return accumulated + (running && now > lastStart ? now - lastStart : 0);
}

uint64_t PeerStopwatch::sinceFirst(uint64_t now) const {
  return firstStart == 0 || now < firstStart ? 0 : now - firstStart;
}

bool PeerRecord::setFact(PeerFact f, bool value) {
  const auto key = static_cast<size_t>(f);
  if (key >= kFactCount) return false;
  const int8_t next = value ? 1 : 0;
  if (facts[key] == next) return false;
  facts[key] = next;
  return true;
}

int PeerRecord::fact(PeerFact f) const {
  const auto key = static_cast<size_t>(f);
  return key < kFactCount ? facts[key] : kUnknown;
}

// ---- online and offline

namespace {

constexpr uint32_t kStateLeaving = 0x80;
constexpr uint32_t kStateVideoEnabled = 0x10;
constexpr uint32_t kStateLocalVideoEnabled = 0x100;
constexpr uint32_t kStateAudioEnabled = 0x400;
constexpr uint32_t kStateLocalAudioEnabled = 0x4000;

const char* offlineReasonText(int reason) {
  switch (reason) {
    case 0: return "quit";
    case 1: return "dropped";
    case 2: return "become audience";
    default: return "unknown";
  }
}

}  // namespace

bool PeerManager::readBool(const char* key) const {
  const int64_t store = receivePort_ != nullptr ? receivePort_->parameterStore() : parameterStore_;
  return store != 0 && commons::readParamBool(key, store);
}

int PeerManager::readInt(const char* key) const {
  const int64_t store = receivePort_ != nullptr ? receivePort_->parameterStore() : parameterStore_;
  return store != 0 ? commons::readParamInt(key, store) : 0;
}

PeerRecord* PeerManager::guardOrCreatePeer(uint32_t uid) {
  if (uid == 0) return nullptr;
  if (auto guard = recentOffline_.find(uid); guard != recentOffline_.end()) {
    if (xpal_tick_now() < guard->second) {
      base::log(base::kLogWarning, "%s recv packet from peer %u too quickly, drop it",
                kPeerManagerTag, uid);
      return nullptr;
    }
    recentOffline_.erase(guard);
  }
  if (PeerRecord* peer = findPeer(uid)) return peer;
  if (receivePort_ != nullptr && uid == receivePort_->localUid()) return nullptr;
  const std::string account =
      receivePort_ != nullptr ? receivePort_->peerAccount(uid) : std::to_string(uid);
  if (account.empty()) return nullptr;
  return &addPeer(uid, account);
}

bool PeerManager::notePeerActive(uint32_t uid) {
  PeerRecord* peer = getOrCreatePeer(uid);
  if (peer == nullptr) return false;
  if (!peer->present) setOnline(*peer);
  return true;
}

void PeerManager::setAudioState(PeerRecord& peer, int state) {
  dropAudioPass(peer.uid);
  peer.audioReceiveState = state;
  if (peer.receive) peer.receive->states().setAudioState(static_cast<uint32_t>(state));
}

bool PeerManager::audioSubscribed(uint32_t uid) const {
  const auto it = audioChoices_.find(uid);
  return it != audioChoices_.end() ? it->second : subscribeAllAudio_;
}

void PeerManager::applyAudioSubscription(PeerRecord& peer, bool subscribe) {
  if (receivePort_ != nullptr) receivePort_->onRemoteAudioUnsubscribed(peer.uid, !subscribe);
  int state = 3;
  if (subscribe) {
    state = peer.audioReceiveState == 2 ? 2 : 1;
    if (peer.factIs(PeerFact::kAudioPublished, false)) state = 4;
  }
  setAudioState(peer, state);
  audioActivityCheck(peer);
}

bool PeerManager::audioWanted(const PeerRecord& peer) const {
  if (audioBlocked_.count(peer.userId) != 0) return false;
  return audioAllowed_.count(peer.userId) != 0 || audioSubscribed(peer.uid);
}

void PeerManager::onAudioSubscribe(uint32_t uid, bool subscribe) {
  audioChoices_[uid] = subscribe;
  if (PeerRecord* peer = findPeer(uid)) applyAudioSubscription(*peer, audioWanted(*peer));
}

void PeerManager::onSubscribeAllAudio(bool subscribe) {
  subscribeAllAudio_ = subscribe;
  audioChoices_.clear();
  for (auto& [uid, peer] : peers_) applyAudioSubscription(peer, audioWanted(peer));
}

void PeerManager::replaceAudioList(std::set<std::string>& list,
                                   const std::vector<std::string>& users) {
  std::vector<std::pair<PeerRecord*, bool>> before;
  before.reserve(peers_.size());
  for (auto& [uid, peer] : peers_) before.emplace_back(&peer, audioWanted(peer));
  list = std::set<std::string>(users.begin(), users.end());
  // Only users whose gate turns: re-applying an unchanged choice would
  // count their next audio as a first one again.
  for (auto& [peer, wanted] : before) {
    if (audioWanted(*peer) != wanted) applyAudioSubscription(*peer, !wanted);
  }
}

void PeerManager::onAudioBlocklist(const std::vector<std::string>& users) {
  replaceAudioList(audioBlocked_, users);
}

void PeerManager::onAudioAllowlist(const std::vector<std::string>& users) {
  replaceAudioList(audioAllowed_, users);
}

void PeerManager::setVideoState(PeerRecord& peer, int state) {
  peer.videoReceiveState = state;
  if (peer.receive) peer.receive->states().setVideoState(static_cast<uint32_t>(state));
}

void PeerManager::audioActivityCheck(PeerRecord& peer) {
  // An inactive user's next audio is traced again as its first.
  const bool inactive = peerReceiving(peer.audioReceiveState);
  if (inactive) {
    dropAudioPass(peer.uid);
    peer.setFact(PeerFact::kFirstAudioTraced, false);
  }
  if (receivePort_ != nullptr) receivePort_->onRemoteAudioInactive(peer.uid, inactive);
}

void PeerManager::videoActivityCheck(PeerRecord& peer) {
  const bool inactive = peerReceiving(peer.videoReceiveState);
  if (inactive) peer.setFact(PeerFact::kFirstVideoTraced, false);
  if (receivePort_ != nullptr) receivePort_->onRemoteVideoInactive(peer.uid, inactive);
}

void PeerManager::setOnline(PeerRecord& peer) {
  if (peer.present) return;
  dropAudioPass(peer.uid);
  peer.present = true;
  audioActivityCheck(peer);
  videoActivityCheck(peer);
  base::log(base::kLogInfo, "%s peer %s is online", kPeerTag, peer.userId.c_str());
  const uint32_t uid = peer.uid;
  const uint32_t subscribed = receivePort_ != nullptr ? receivePort_->subscribeFlags(uid) : 0x3;
  setAudioState(peer, (subscribed & kPeerFlagAudio) != 0 && audioWanted(peer) ? 1 : 3);
  setVideoState(peer, (subscribed & kPeerFlagsVideo) != 0 ? 1 : 3);
  peer.audioWatch.reset();
  peer.videoWatch.reset();
  // Last: the handler may take the record away.
  if (receivePort_ != nullptr) receivePort_->onPeerOnline(uid, receivePort_->elapsedSinceJoinMs());
}

void PeerManager::setOffline(PeerRecord& peer, int reason) {
  if (!peer.present) return;
  dropAudioPass(peer.uid);
  peer.present = false;
  peer.audioWatch.reset();
  peer.videoWatch.reset();
  base::log(base::kLogInfo, "%s peer %s is offline", kPeerTag, peer.userId.c_str());
  if (receivePort_ != nullptr) {
    receivePort_->onPeerOffline(peer.uid, offlineReasonText(reason), reason);
  }
}

void PeerManager::offline(uint32_t uid, int reason) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return;
  recentOffline_[uid] = xpal_tick_now() + kRecentOfflineMs;
  const std::string account = peer->userId;
  setOffline(*peer, reason);
  remoteVideoStreamTypes_.erase(account);
  removePeer(uid);
}

void PeerManager::setAudioPublished(PeerRecord& peer, bool published) {
  const uint64_t now = xpal_time_ms();
  if (published) {
    peer.audioWatch.start(now);
  } else {
    peer.audioWatch.stop(now);
  }
  peer.streamFlags = published ? (peer.streamFlags | kPeerFlagAudio) : (peer.streamFlags & ~kPeerFlagAudio);
  const uint32_t subscribed = receivePort_ != nullptr ? receivePort_->subscribeFlags(peer.uid) : 0x3;
  if ((subscribed & kPeerFlagAudio) != 0 && audioWanted(peer)) setAudioState(peer, published ? 2 : 4);
  if (!peer.setFact(PeerFact::kAudioPublished, published)) return;
  base::log(base::kLogInfo, "%s peer %u has %s audio", kPeerTag, peer.uid,
            published ? "published" : "unpublished");
  audioActivityCheck(peer);
  if (receivePort_ != nullptr) receivePort_->onPeerAudioMuted(peer.uid, !published);
}

void PeerManager::setVideoPublished(PeerRecord& peer, bool published) {
  peer.streamFlags = published ? (peer.streamFlags | kPeerFlagVideo) : (peer.streamFlags & ~kPeerFlagsVideo);
  if (!peer.setFact(PeerFact::kVideoPublished, published)) return;
  base::log(base::kLogInfo, "%s peer %u has %s video", kPeerTag, peer.uid,
            published ? "published" : "unpublished");
  if (receivePort_ != nullptr) receivePort_->onPeerVideoMuted(peer.uid, !published);
  videoActivityCheck(peer);
}

void PeerManager::setVideoEnabled(PeerRecord& peer, bool enabled) {
  if (!peer.setFact(PeerFact::kVideoEnabled, enabled)) return;
  base::log(base::kLogInfo, "%s peer %u has %s video", kPeerTag, peer.uid,
            enabled ? "enabled" : "disabled");
  if (receivePort_ != nullptr) receivePort_->onRemoteVideoEnabled(peer.uid, enabled);
  videoActivityCheck(peer);
}

void PeerManager::setLocalVideoEnabled(PeerRecord& peer, bool enabled) {
  if (!peer.setFact(PeerFact::kLocalVideoEnabled, enabled)) return;
  base::log(base::kLogInfo, "%s peer %u has %s local video", kPeerTag, peer.uid,
            enabled ? "enabled" : "disabled");
  if (receivePort_ != nullptr) receivePort_->onRemoteLocalVideoEnabled(peer.uid, enabled);
  videoActivityCheck(peer);
}

void PeerManager::applyVideoFlags(PeerRecord& peer, uint32_t flags) {
  const uint32_t v = flags & 0x112;
  const uint64_t now = xpal_time_ms();
  if (v == 0x110) {
    peer.videoWatch.start(now);
  } else {
    peer.videoWatch.stop(now);
  }
  const uint32_t subscribed = receivePort_ != nullptr ? receivePort_->subscribeFlags(peer.uid) : 0x3;
  if ((subscribed & kPeerFlagsVideo) != 0) setVideoState(peer, v == 0x110 ? 2 : 4);
}

// ---- the arbiter's word

void PeerManager::onPeerStatus(uint32_t uid, uint32_t flags) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr || !peer->present) {
    // A user on its way to the audience is not brought back.
    if ((flags & kStateLeaving) != 0) return;
    recentOffline_.erase(uid);
    peer = getOrCreatePeer(uid);
    if (peer != nullptr) setOnline(*peer);
    peer = findPeer(uid);  // the online handler may have removed it
  }
  if (peer != nullptr) {
    setAudioPublished(*peer, (flags & kPeerStateAudioMuted) == 0);
    setVideoEnabled(*peer, (flags & kStateVideoEnabled) != 0);
    setLocalVideoEnabled(*peer, (flags & kStateLocalVideoEnabled) != 0);
    if (readBool("rtc.video.enabled")) setVideoPublished(*peer, (flags & kPeerStateVideoMuted) == 0);
    applyVideoFlags(*peer, flags);
    if ((flags & kPeerStateAudioBitsValid) == kPeerStateAudioBitsValid) {
      if (peer->setFact(PeerFact::kAudioEnabled, (flags & kStateAudioEnabled) != 0)) {
        base::log(base::kLogInfo, "%s peer %u has %s audio", kPeerTag, uid,
                  (flags & kStateAudioEnabled) != 0 ? "enabled" : "disabled");
      }
      if (peer->setFact(PeerFact::kLocalAudioEnabled, (flags & kStateLocalAudioEnabled) != 0)) {
        base::log(base::kLogInfo, "%s peer %u has %s local audio", kPeerTag, uid,
                  (flags & kStateLocalAudioEnabled) != 0 ? "enabled" : "disabled");
      }
    }
  }
  if (receivePort_ != nullptr) receivePort_->onPeerStateFlags(uid, flags);
}

void PeerManager::onPeerOffline(uint32_t uid, uint32_t reason) {
  offline(uid, static_cast<int>(reason));
}

void PeerManager::onPeerStateFromBroadcast(uint32_t uid, uint32_t flags) {
  if (uid == 0) return;
  arbiter_->onStatus(uid, false, flags);
}

void PeerManager::onPeerOfflineFromBroadcast(uint32_t uid, int reason) {
  if (uid == 0) return;
  base::log(base::kLogInfo, "%s peer %u offline reason %d from broadcast", kPeerManagerTag, uid,
            reason);
  arbiter_->onOffline(uid, false, static_cast<uint32_t>(reason));
}

int PeerManager::onUserEvent(uint32_t uid, int type) {
  if (type == 5) {
    onPeerOfflineFromBroadcast(uid, 0);
    return 1;
  }
  PeerRecord* peer = findPeer(uid);
  // Once the edge's notifications flow, they carry the media state.
  if (peer == nullptr || arbiter_->isNotificationSeen()) return 0;
  switch (type) {
    case 1: setAudioPublished(*peer, false); break;
    case 6: setAudioPublished(*peer, true); break;
    case 4: setVideoPublished(*peer, false); break;
    case 7: setVideoPublished(*peer, true); break;
    default: break;
  }
  return 0;
}

void PeerManager::onPublishStatus(const std::vector<PublishStatusUpdate>& status,
                                  const std::vector<PeerPublishStatus>& offlined) {
  // One pass each: a sorted list of the users gone, looked up per status.
  std::vector<uint32_t> gone;
  gone.reserve(offlined.size());
  for (const PeerPublishStatus& record : offlined) {
    if (record.uid == 0) continue;
    base::log(base::kLogInfo, "%s peer %u(%s) offline reason %d from notification",
              kPeerManagerTag, record.uid, record.account.c_str(),
              static_cast<int>(record.offlineReason));
    arbiter_->onOffline(record.uid, true, record.offlineReason);
    gone.push_back(record.uid);
  }
  std::sort(gone.begin(), gone.end());
  const uint32_t localUid = receivePort_ != nullptr ? receivePort_->localUid() : 0;
  for (const PublishStatusUpdate& update : status) {
    if (update.uid == 0 || update.uid == localUid) continue;
    if (std::binary_search(gone.begin(), gone.end(), update.uid)) continue;
    if (update.status == kPeerStateAbsent) continue;
    base::log(base::kLogInfo, "%s peer %u(%s) update state from notification to 0x%04x(%s)",
              kPeerManagerTag, update.uid, update.account.c_str(), update.status,
              stateText(update.status).c_str());
    arbiter_->onStatus(update.uid, true, update.status);
  }
}

void PeerManager::refreshConfiguration() {
  downlinkRexferOff_ = readBool(kDownlinkRexferOffName);
  arbiter_->setUseNotification(readBool("rtc.pstatus_use_noti"));
  arbiter_->setBroadcastTimeout(static_cast<uint64_t>(std::max(0, readInt("rtc.pstatus_broadcast_timeout"))));
}

void PeerManager::offlineCheck(uint64_t now) {
  if (receivePort_ != nullptr && !receivePort_->callJoined()) {
    skipNextOfflineCheck_ = true;
    return;
  }
  if (skipNextOfflineCheck_) {
    skipNextOfflineCheck_ = false;
    return;
  }
  const int period = readInt("rtc.peer.offline_period");
  if (period < 1) return;
  std::vector<uint32_t> silent;
  for (const auto& [uid, peer] : peers_) {
    if (peer.lastReceiveTick == 0) continue;  // never heard: never timed out
    const uint32_t quiet = static_cast<uint32_t>(now - peer.lastReceiveTick);
    if (quiet > static_cast<uint32_t>(period) && arbiter_->lacksNotificationStatus(uid)) {
      silent.push_back(uid);
    }
  }
  for (uint32_t uid : silent) offline(uid, 1);  // ascending: the book is ordered
}

// ---- audio filters

int PeerManager::admitAudio(PeerRecord*& current, uint64_t receiveTick, uint8_t flagByte,
                            bool frame, uint16_t codec) {
  const uint32_t uid = current->uid;
  current->lastReceiveTick = receiveTick != 0 ? receiveTick : xpal_tick_now();
  if (!current->present) {
    setOnline(*current);
    base::log(base::kLogInfo, "%s %s do peer %u online", kPeerTag,
              frame ? "onFilterAudioFrame" : "onFilterAudioPacket", uid);
    // The online handler may have taken the record away.
    current = findPeer(uid);
    if (current == nullptr) return 1;
  }
  // The audio gate: a user whose audio is stopped sends nothing through.
  if (current->audioReceiveState == 1) {
    setAudioState(*current, 2);
  } else if (current->audioReceiveState != 2) {
    return 1;
  }
  if ((flagByte & 0x1) == 0 && (frame || (flagByte & 0x6) != 0)) {
    if (current->setFact(PeerFact::kAudioPacketFlag, (flagByte & 0x2) != 0) && current->receive) {
      current->receive->onAudioRestart();
    }
  }
  if (current->setFact(PeerFact::kFirstAudioTraced, true)) {
    const int lapse = receivePort_ != nullptr ? receivePort_->elapsedSinceJoinMs() : 0;
    base::log(base::kLogInfo, "%s onTracerFirstRemoteAudio uid %u codec %d lapse %d", kPeerTag, uid,
              static_cast<int>(codec), lapse);
    if (receivePort_ != nullptr) receivePort_->onFirstRemoteAudio(uid, codec, lapse);
  }
  return 0;
}

void PeerManager::noteAudioPass(uint32_t uid) {
  PeerRecord* found = findPeer(uid);
  if (found == nullptr) return;
  PeerRecord& peer = *found;
  uint8_t pass = PeerRecord::kNoPass;
  if (peer.present && peer.audioReceiveState == 2 && peer.factIs(PeerFact::kFirstAudioTraced, true) &&
      (receivePort_ == nullptr || peer.receive)) {
    const int flag = peer.fact(PeerFact::kAudioPacketFlag);
    pass = flag == PeerRecord::kUnknown ? PeerRecord::kPassFlagUnknown
           : flag != 0                  ? PeerRecord::kPassFlagSet
                                        : PeerRecord::kPassFlagClear;
  }
  peer.audioPass = pass;
}

int PeerManager::onFilterAudioPacket(const audio_packet_t& packet) {
  if (packet.uid == 0) return 1;
  // A steady sender's packet passes on its record's first line: the gate
  // would change nothing but the receive tick, and the packet still counts
  // in the sender's audio statistics. A packet that carries the audio flag
  // passes only when the flag is the one already noted.
  if (recentOffline_.empty() && (rexferContext_ == nullptr || downlinkRexferOff_)) {
    if (const PeerIndexSlot* slot = index_.find(packet.uid)) {
      PeerRecord& peer = *slot->record;
      const uint8_t pass = peer.audioPass;
      const bool carriesFlag = (packet.flags & 0x1) == 0 && (packet.flags & 0x6) != 0;
      const uint8_t flagPass = (packet.flags & 0x2) != 0 ? PeerRecord::kPassFlagSet
                                                         : PeerRecord::kPassFlagClear;
      if (pass != PeerRecord::kNoPass && (!carriesFlag || pass == flagPass)) {
        peer.lastReceiveTick = packet.receiveTs != 0 ? packet.receiveTs : xpal_tick_now();
        if (peer.receive != nullptr) peer.receive->onAudioPacket(packet);
        return 0;
      }
    }
  }
  return filterAudioPacketThroughGate(packet);
}

int PeerManager::filterAudioPacketThroughGate(const audio_packet_t& packet) {
  PeerRecord* peer = getOrCreatePeer(packet.uid);
  if (peer == nullptr) return 1;
  const uint32_t uid = peer->uid;
  if (admitAudio(peer, packet.receiveTs, packet.flags, false, packet.type) != 0) {
    noteAudioPass(uid);
    return 1;
  }
  Peer* receive = receiveOf(*peer);
  noteAudioPass(uid);
  if (receive == nullptr) return 0;
  // What the resend unit refuses (a duplicate, a stale packet) is not
  // counted in the statistics.
  if (!downlinkRexferOff_ && rexferContext_ != nullptr) {
    const int refused = receive->onFilterAudioPacket(packet, *rexferContext_);
    if (refused != 0) return refused;
  }
  receive->onAudioPacket(packet);
  return 0;
}

int PeerManager::onFilterAudioFrame(const SAudioFrame& frame) {
  if (frame.uid == 0) return 1;
  PeerRecord* peer = getOrCreatePeer(frame.uid);
  if (peer == nullptr) return 1;
  const uint32_t uid = peer->uid;
  if (admitAudio(peer, frame.receiveTick, frame.flags, true, frame.codec) != 0) {
    noteAudioPass(uid);
    return 1;
  }
  Peer* receive = receiveOf(*peer);
  noteAudioPass(uid);
  if (receive == nullptr) return 0;
  if (!downlinkRexferOff_ && rexferContext_ != nullptr) {
    const int refused = receive->onFilterAudioFrame(frame, *rexferContext_);
    if (refused != 0) return refused;
  }
  receive->onAudioFrame(frame);
  return 0;
}

}  // namespace zorva::rtc
