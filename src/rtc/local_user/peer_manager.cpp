#include "rtc/local_user/peer_manager.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "base/log/log.h"
#include "commons/config/param_config.h"
#include "rtc/call/call_timer.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/peer_receive.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr const char* kPeerTag = "[PEER]";

bool peerReceiving(int state) { return state == 3 || state == 4; }

// The manager's place among the data stream handler's receivers.
class PeerManagerStreamReceiver : public DataStreamReceiver {
 public:
  explicit PeerManagerStreamReceiver(PeerManagerImpl& peers) : peers_(peers) {}
  int onDataStreamPacket(DataStreamPacket& packet) override {
    if (DataStreamReceiver::onDataStreamPacket(packet) == 1) return 1;
    return peers_.onDataStreamPacket(packet);
  }
  int onLegacyDataStreamPacket(DataStreamPacket& packet) override {
    if (DataStreamReceiver::onLegacyDataStreamPacket(packet) == 1) return 1;
    return peers_.onResentDataStreamPacket(packet);
  }

 private:
  PeerManagerImpl& peers_;
};

}  // namespace

PeerManagerImpl::PeerManagerImpl(std::function<int()> roundTripMs)
    : roundTripMs_(std::move(roundTripMs)) {}

PeerManagerImpl::~PeerManagerImpl() { stopReceiveTimers(); }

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

std::string PeerManagerImpl::stateText(uint32_t state) {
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

void PeerManagerImpl::PublishObserverBase::onUserDataStreamsChanged(
    const std::vector<PublishStatusUpdate>& updated, const std::vector<PeerPublishStatus>& offlined,
    const PublishStatusTable&) {
  std::vector<uint32_t> gone;
  for (const PeerPublishStatus& record : offlined) {
    base::log(base::kLogInfo, "%s peer %u(%s) offline reason %d from notification", kPeerManagerTag,
              record.uid, record.account.c_str(), static_cast<int>(record.offlineReason));
    gone.push_back(record.uid);
  }
  for (const PublishStatusUpdate& update : updated) {
    if (std::find(gone.begin(), gone.end(), update.uid) != gone.end()) continue;
    if (update.status == kPeerStateAbsent) continue;
    base::log(base::kLogInfo, "%s peer %u(%s) update state from notification to 0x%04x(%s)",
              kPeerManagerTag, update.uid, update.account.c_str(), update.status,
              stateText(update.status).c_str());
    PeerRecord* peer = owner_.findPeer(update.uid);
    if (peer == nullptr) continue;
    uint32_t flags = peer->streamFlags;
    flags = (update.status & kPeerStateAudioMuted) == 0 ? (flags | kPeerFlagAudio) : (flags & ~kPeerFlagAudio);
    if (owner_.parameterStore_ != 0 && commons::readParamBool("rtc.video.enabled", owner_.parameterStore_)) {
      flags = (update.status & kPeerStateVideoMuted) == 0 ? (flags | kPeerFlagVideo) : (flags & ~kPeerFlagsVideo);
    }
    peer->streamFlags = flags;
  }
}

bool PeerManagerImpl::isPeerOnline(uint32_t uid) {
  const PeerRecord* peer = findPeer(uid);
  return peer != nullptr && peer->present;
}

uint32_t PeerManagerImpl::getOnlinePeerCount() { return static_cast<uint32_t>(presentCount()); }

void PeerManagerImpl::getPeerAccounts(std::vector<std::string>& accounts) {
  accounts.clear();
  for (const auto& [uid, peer] : peers_) accounts.push_back(peer.userId);
}

bool PeerManagerImpl::getPeerInfo(uint32_t uid, PeerInfo& info) {
  const PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  info.audio = (peer->streamFlags & 1u) != 0 ? 1 : 0;
  info.video = (peer->streamFlags & 6u) != 0 ? 1 : 0;
  return true;
}

bool PeerManagerImpl::getPeerStreamFlags(uint32_t uid, uint32_t& flags) {
  const PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  flags = peer->streamFlags;
  return true;
}

bool PeerManagerImpl::setStreamFlags(uint32_t uid, uint32_t flags) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->streamFlags = flags;
  return true;
}

void PeerManagerImpl::takeReceiveBitrates(std::map<uint32_t, int32_t>& audio,
                                          std::map<uint32_t, int32_t>& second) {
  const uint64_t now = xpal_tick_now();
  const uint64_t elapsed =
      lastBitrateTick_ != 0 && now > lastBitrateTick_ ? now - lastBitrateTick_ : 0;
  lastBitrateTick_ = now;
  for (auto& [uid, peer] : peers_) {
    const uint64_t bytes = peer.receivedAudioBytes - peer.bytesAtLastTake;
    peer.bytesAtLastTake = peer.receivedAudioBytes;
    if (!peer.present) continue;
    // Bytes x 8 per ms is kbit/s.
    const uint64_t kbps = elapsed != 0 ? bytes * 8 / elapsed : 0;
    audio[uid] = static_cast<int32_t>(std::min<uint64_t>(kbps, INT32_MAX));
    second[uid] = 0;
  }
}

PeerRecord& PeerManagerImpl::addPeer(uint32_t uid, const std::string& userId) {
  auto [it, added] = peers_.try_emplace(uid);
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

void PeerManagerImpl::removePeer(uint32_t uid) {
  receivers_.erase(uid);
  if (peers_.erase(uid) != 0) base::log(base::kLogInfo, "%s remove peer %u", kPeerTag, uid);
}

PeerRecord* PeerManagerImpl::findPeer(uint32_t uid) {
  auto it = peers_.find(uid);
  return it == peers_.end() ? nullptr : &it->second;
}

const PeerRecord* PeerManagerImpl::findPeer(uint32_t uid) const {
  auto it = peers_.find(uid);
  return it == peers_.end() ? nullptr : &it->second;
}

std::vector<PeerListEntry> PeerManagerImpl::peers() const {
  std::vector<PeerListEntry> list;
  list.reserve(peers_.size());
  for (const auto& [uid, peer] : peers_) {
    list.push_back(PeerListEntry{uid, peer.userId, peer.present, peer.secondFlag});
  }
  return list;
}

void PeerManagerImpl::setHighPriorityUserList(std::vector<uint32_t> uids, int option) {
  highPriorityUids_ = std::move(uids);
  highPriorityOption_ = option;
}

int PeerManagerImpl::getHighPriorityUserList(std::vector<uint32_t>& uids, int& option) const {
  uids = highPriorityUids_;
  option = highPriorityOption_;
  return 0;
}

void PeerManagerImpl::reset() {
  receivers_.clear();
  peers_.clear();
}

bool PeerManagerImpl::setPresent(uint32_t uid, bool present) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->present = present;
  return true;
}

int PeerManagerImpl::presentCount() const {
  return static_cast<int>(std::count_if(peers_.begin(), peers_.end(),
                                        [](const auto& entry) { return entry.second.present; }));
}

std::string PeerManagerImpl::userIdOf(uint32_t uid) const {
  const PeerRecord* peer = findPeer(uid);
  return peer != nullptr ? peer->userId : std::string();
}

int PeerManagerImpl::streamOption(uint32_t uid) const {
  const PeerRecord* peer = findPeer(uid);
  if (peer == nullptr || peer->streamOption == PeerRecord::kNoStreamOption) {
    return defaultStreamOption_;
  }
  return peer->streamOption;
}

bool PeerManagerImpl::setStreamType(uint32_t uid, int streamType, int option) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->streamType = streamType;
  peer->streamOption = option;
  return true;
}

bool PeerManagerImpl::applyDataStreamState(const VosDataStreamState& state) {
  PeerRecord* peer = findPeer(state.uid);
  if (peer == nullptr) return false;
  peer->dataStreamStates[state.streamWord] = state.reportValue;
  if (Peer* receive = findReceiveSide(state.uid)) {
    receive->onDataStreamState(state.streamWord, state.reportValue);
  }
  return true;
}

void PeerManagerImpl::onAudioStreamEnded(uint32_t uid) {
  if (PeerRecord* peer = findPeer(uid)) peer->audioStreamEnded = true;
}

uint8_t PeerManagerImpl::peerStateByte(uint32_t uid) const {
  const PeerRecord* peer = findPeer(uid);
  return peer != nullptr ? peer->stateByte : 0;
}

bool PeerManagerImpl::setPeerStateByte(uint32_t uid, uint8_t value) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->stateByte = value;
  return true;
}

void PeerManagerImpl::onReceivedAudioBytes(uint32_t uid, size_t bytes) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return;
  peer->receivedAudioBytes += bytes;
  peer->audioStreamEnded = false;
}

bool PeerManagerImpl::setReceiveStates(uint32_t uid, int audioState, int videoState) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->audioReceiveState = audioState;
  peer->videoReceiveState = videoState;
  // The trackers turn the changes into the call's remote state signals.
  if (Peer* receive = receiveSide(uid)) {
    receive->states().setAudioState(static_cast<uint32_t>(audioState));
    receive->states().setVideoState(static_cast<uint32_t>(videoState));
  }
  return true;
}

bool PeerManagerImpl::audioReceiving() const {
  return std::all_of(peers_.begin(), peers_.end(), [](const auto& entry) {
    return !entry.second.present || peerReceiving(entry.second.audioReceiveState);
  });
}

bool PeerManagerImpl::videoReceiving() const {
  return std::all_of(peers_.begin(), peers_.end(), [](const auto& entry) {
    return !entry.second.present || peerReceiving(entry.second.videoReceiveState);
  });
}

void PeerManagerImpl::setDownlinkLoss(int lossRate, int audioLoss) {
  downlinkLossRate_ = lossRate;
  audioDownlinkLoss_ = audioLoss;
}

bool PeerManagerImpl::queryDelay(uint32_t uid, uint16_t& out) const {
  const PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  const int rtt = roundTripMs_ ? std::max(0, roundTripMs_()) : 0;
  const int64_t delay = static_cast<int64_t>(rtt / 2) + peer->delayValue;
  out = static_cast<uint16_t>(std::min<int64_t>(delay, 0xFFFF));
  return true;
}

bool PeerManagerImpl::setDelayValue(uint32_t uid, uint16_t value) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->delayValue = value;
  return true;
}

void PeerManagerImpl::onRtt(int rttMs) {
  linkRtt_ = rttMs;
  distributeRtt(rttMs);
}

void PeerManagerImpl::distributeRtt(int rttMs) {
  for (auto& entry : receivers_) entry.second->updateRtt(rttMs);
}

bool PeerManagerImpl::setFallbackMode(uint32_t uid, int mode) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  peer->fallbackMode = mode;
  return true;
}

void PeerManagerImpl::updateUsersStreamInfo(const std::vector<UserStreamInfoEntry>& entries,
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

bool PeerManagerImpl::checkNytRecvStream(uint32_t uid, int stream, int& fellBack) {
  PeerRecord* peer = findPeer(uid);
  if (peer == nullptr) return false;
  const int current = peer->receiveStream;
  if (current != PeerRecord::kNoReceiveStream && current != stream) {
    if (stream < 0 && current >= 0) fellBack = 1;
    if (stream >= 0 && current < 0) fellBack = 0;
    base::log(base::kLogInfo, "%s[NytVos] checkNytRecvStream: uid %u cur_stream %d new_stream %d",
              kPeerTag, uid, current, stream);
  }
  peer->receiveStream = stream;
  return true;
}

// ---- receive side

void PeerManagerImpl::setReceivePort(PeerReceivePort* port, bool useReceiverReport) {
  receivers_.clear();
  receivePort_ = port;
  useReceiverReport_ = useReceiverReport;
}

Peer* PeerManagerImpl::findReceiveSide(uint32_t uid) {
  auto it = receivers_.find(uid);
  return it == receivers_.end() ? nullptr : it->second.get();
}

Peer* PeerManagerImpl::receiveSide(uint32_t uid) {
  if (receivePort_ == nullptr) return nullptr;
  auto& slot = receivers_[uid];
  if (!slot) {
    slot = std::make_unique<Peer>(*receivePort_, uid, useReceiverReport_,
                                  [this](uint32_t peerUid, uint16_t& out) {
                                    return queryDelay(peerUid, out);
                                  });
  }
  return slot.get();
}

int PeerManagerImpl::onDataStreamPacket(const DataStreamPacket& packet) {
  Peer* peer = receiveSide(packet.uid);
  return peer != nullptr ? peer->onDataStreamPacket(packet) : 0;
}

int PeerManagerImpl::onResentDataStreamPacket(const DataStreamPacket& packet) {
  Peer* peer = receiveSide(packet.uid);
  return peer != nullptr ? peer->onResentDataStreamPacket(packet) : 0;
}

DataStreamReceiver& PeerManagerImpl::dataStreamReceiver() {
  if (!dataStreamReceiver_) dataStreamReceiver_ = std::make_unique<PeerManagerStreamReceiver>(*this);
  return *dataStreamReceiver_;
}

int PeerManagerImpl::filterBroadcast(const MediaPacket& packet) {
  Peer* peer = receiveSide(packet.uid);
  return peer != nullptr ? peer->filterBroadcast(packet) : 0;
}

// Both walks go over a copy of the uids: the application, called from
// inside a peer, may remove users.
void PeerManagerImpl::onNakTimer(uint64_t now) {
  std::vector<uint32_t> uids;
  uids.reserve(receivers_.size());
  for (const auto& entry : receivers_) uids.push_back(entry.first);
  for (uint32_t uid : uids) {
    Peer* peer = findReceiveSide(uid);
    if (peer == nullptr) continue;
    const PeerRecord* record = findPeer(uid);
    peer->onNakTimer(now, record != nullptr ? record->delayValue : 0);
  }
}

void PeerManagerImpl::onHouseKeepingTimer(uint64_t now) {
  const bool fullSweep = now >= lastFullSweep_ + kFullSweepMs;
  if (fullSweep) lastFullSweep_ = now;
  // The call's own round trip, once it has measured one.
  if (roundTripMs_) {
    const int rtt = roundTripMs_();
    if (rtt > 0) distributeRtt(rtt);
  }
  std::vector<uint32_t> uids;
  uids.reserve(receivers_.size());
  for (const auto& entry : receivers_) uids.push_back(entry.first);
  for (uint32_t uid : uids) {
    if (Peer* peer = findReceiveSide(uid)) peer->onHouseKeeping(now, fullSweep);
  }
}

void PeerManagerImpl::startReceiveTimers(const ReceiveTimerFactory& createTimer) {
  const ReceiveTimerFactory& make = createTimer ? createTimer : ReceiveTimerFactory(&makeMainQueueTimer);
  nakTimer_ = make([this] { onNakTimer(xpal_tick_now()); }, kNakTimerMs);
  houseKeepingTimer_ = make([this] { onHouseKeepingTimer(xpal_tick_now()); }, kHouseKeepingMs);
}

void PeerManagerImpl::stopReceiveTimers() {
  nakTimer_.reset();
  houseKeepingTimer_.reset();
}

}  // namespace zorva::rtc
