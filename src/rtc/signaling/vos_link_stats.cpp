/*
 * Turns packet counters and echoed ping ticks into loss percentages, quality levels and a filtered
 * round trip for one server link, and relays join info and peer statistics to a list of clients.
 * notePingSent has to record a tick before its pong arrives, or that pong gives no round-trip
 * sample. onPong then drives the rest: it times the pong, hands on the per-peer values, runs the
 * four meters, folds their samples into the uplink and downlink levels and emits the record. The
 * relays at the end keep no state.
 */
#include "rtc/signaling/vos_link_stats.h"

#include <algorithm>
#include <memory>

#include "base/address.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "rtc/signaling/vos_client_interface.h"
#include "rtc/signaling/vos_codec.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace protocol {
// Fields stand in the order of the layout table in the header, so change the two together.
// VosPeerNetworkStats2 needs no line: it inherits the layout and differs in its uri.
ZP_VOS_RECORD_FIELDS(VosServerEntry, address, port)
ZP_VOS_FIELDS(VosJoinInfoReq, cid, uid, peerUid, flag, peerValue, reserved)
ZP_VOS_FIELDS(VosPeerNetworkStats, cid, uid, peerUid, servers, stats)
}  // namespace protocol

namespace {
// A meter's sample needs more sent packets than this to give a level, a
// quality level's sample more than kLevelMinSent.
constexpr int32_t kMeterMinSent = 30;
// Applied to audio and video added together: 40 sent of each gives both meters a level, but the
// sum of 80 leaves the direction's level as it was.
constexpr int32_t kLevelMinSent = 90;

// A plain cast would wrap: two changes of 2147483647 add up to 4294967294, which would turn into
// -2 instead of INT32_MAX.
int32_t clampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

// A meter's level 0, a sample too short to judge, prints as "unknown"; qosLevelOfLoss itself
// yields 1 to 5.
const char* qosLevelName(int32_t level) {
  switch (level) {
    case 1: return "excellent";
    case 2: return "good";
    case 3: return "poor";
    case 4: return "bad";
    case 5: return "very bad";
    case 6: return "down";
    default: return "unknown";
  }
}

// Rounding up keeps a single lost packet visible: 199 of 200 received gives (100 + 199) / 200 = 1,
// not 0, so level 1 means that nothing was lost.
int32_t qosLossPercent(int64_t sent, int64_t received) {
  if (sent <= 0) return 0;
  // Peer counters: far apart or negative changes must not overflow, and a
  // share outside 0..100 means nothing.
  const int64_t loss = ((sent - received) * 100 + sent - 1) / sent;
  return static_cast<int32_t>(std::clamp<int64_t>(loss, 0, 100));
}

// Upper bounds are exclusive: a loss of 10 is already level 3, 30 is level 4 and 50 is level 5.
int32_t qosLevelOfLoss(int32_t loss) {
  if (loss <= 0) return 1;
  if (loss < 10) return 2;
  if (loss < 30) return 3;
  if (loss < 50) return 4;
  return 5;
}

// ---- TrafficMeter

void TrafficMeter::reset() {
  // Counts and baselines must be cleared together; a baseline of 500 left beside a count of 0
  // would make the next change -500.
  tx = rx = 0;
  lastTx_ = lastRx_ = 0;
}

bool TrafficMeter::logQos(uint32_t txNow, uint32_t rxNow, QosSample* out) {
  if (out == nullptr) return false;
  // Unsigned subtraction carries over a counter wrap: from 4294967290 to 40 is a change of 46. The
  // cast then shows a counter that went slightly back as a negative change.
  const int32_t sent = static_cast<int32_t>(txNow - lastTx_);
  const int32_t received = static_cast<int32_t>(rxNow - lastRx_);
  out->received = received;
  out->sent = sent;
  out->time = xpal_tick_now();
  // Level 1 stands when more packets arrived than were sent in the interval, such as 52 against
  // 50: the loss stays 0 and no percentage is worked out.
  int32_t level = sent > kMeterMinSent ? 1 : 0;
  int32_t loss = 0;
  if (sent < received) {
    base::log(base::kLogDebug, "[ch%d] %s tx (%d) < rx (%d)", channel_, name_.c_str(), sent,
              received);
  } else if (sent > kMeterMinSent) {
    loss = qosLossPercent(sent, received);
    level = qosLevelOfLoss(loss);
  }
  out->level = level;
  base::log(base::kLogDebug, "[ch%d] %s qos: %s %d/%d, lost %d", channel_, name_.c_str(),
            qosLevelName(level), sent, received, loss);
  out->loss = loss;
  // A short sample fills `out` but keeps the baselines, so its packets add up: 20 sent now and 20
  // more by the next call make 40, which passes.
  if (level == 0) return false;
  lastTx_ = txNow;
  lastRx_ = rxNow;
  return true;
}

// ---- QosLevel

void QosLevel::update(int64_t sentCount, int64_t receivedCount) {
  if (sentCount <= kLevelMinSent) return;
  const int32_t next =
      sentCount < receivedCount ? 1 : qosLevelOfLoss(qosLossPercent(sentCount, receivedCount));
  // Must be worked out before `level` is overwritten. Levels 4, 5, 4 in a row count 1, 2, 3, while
  // going from 3 to 4 starts again at 1.
  const bool bothBad = (next == 4 || next == 5) && (level == 4 || level == 5);
  count = (next == level || bothBad) ? count + 1 : 1;
  level = next;
  received = clampToInt32(receivedCount);
  sent = clampToInt32(sentCount);
}

bool QosLevel::isBetter(const QosLevel& other) const {
  if (level == 0 || level < other.level) return true;
  return level == other.level && count > other.count;
}

// ---- RttWindow

RttWindow::RttWindow(int32_t channel, size_t capacity, size_t averaged)
    : channel_(channel), capacity_(capacity), averaged_(std::min(averaged, capacity)) {}

bool RttWindow::logRtt(uint64_t sentTick) {
  const int32_t rtt = static_cast<int32_t>(xpal_tick_now() - sentTick);
  // A pong within the same millisecond as its ping gives 0 and is dropped.
  if (rtt <= 0) return false;
  if (samples_.empty()) {
    base::log(base::kLogInfo, "[ch%d] rtt: %d", channel_, rtt);
  } else if (samples_.size() >= capacity_) {
    samples_.pop_front();
  }
  samples_.push_back(static_cast<uint16_t>(rtt));
  // Sorts a copy, because samples_ has to stay in arrival order for pop_front and lastSample.
  std::vector<uint16_t> sorted(samples_.begin(), samples_.end());
  const size_t n = std::min(averaged_, sorted.size());
  // Averaging the smallest samples hides spikes: of 40, 42, 300, 41 and 45 the four smallest sum
  // to 168, giving 42.
  std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n), sorted.end());
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += sorted[i];
  rtt_ = n == 0 ? 0 : static_cast<uint16_t>(sum / n);
  return true;
}

void RttWindow::reset() {
  samples_.clear();
  rtt_ = 0;
}

// ---- QosTrafficStats

QosTrafficStats::QosTrafficStats(VosClientInterface* link, VosLinkStatsPort& port)
    : link_(link),
      port_(port),
      rtt_(link ? link->getChannelIndex() : 0, kRttCapacity, kRttAveraged),
      audioUp_(link ? link->getChannelIndex() : 0, "AudioUp"),
      audioDown_(link ? link->getChannelIndex() : 0, "AudioDown"),
      videoUp_(link ? link->getChannelIndex() : 0, "VideoUp"),
      videoDown_(link ? link->getChannelIndex() : 0, "VideoDown") {}

uint32_t QosTrafficStats::channel() const {
  return link_ ? static_cast<uint32_t>(link_->getChannelIndex()) : 0;
}

void QosTrafficStats::onPong(const protocol::VosPong1& pong) {
  if (!link_) return;
  bool sent = false;
  for (uint64_t& tick : pingTicks_) {
    // 0 marks a free slot, so without the first test a pong with time1 0 would match an unused
    // one.
    if (tick != 0 && tick == pong.time1) {
      sent = true;
      tick = 0;  // a duplicated pong times nothing twice
    }
  }
  if (sent && rtt_.logRtt(pong.time1)) port_.recomputeCallRtt();
  for (const auto& [uid, value] : pong.userValues) port_.updatePeerValue(uid, value);
  // The audio counters come in the first map, the video ones in the second.
  const auto& audio = pong.optionsA;
  const auto& video = pong.optionsB;
  // Without both maps no meter runs and no baseline moves, so the next full pong covers the longer
  // interval.
  if (audio.empty() || video.empty()) return;
  auto value = [](const std::map<uint8_t, uint32_t>& m, uint8_t key) -> uint32_t {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  };
  LinkStatsRecord record;
  record.rtt = rtt_.rtt();
  // The up meters take both counts from the pong, videoDown_ takes the sent count from it and its
  // own rx, and audioDown_ uses its own tx and rx.
  audioUp_.logQos(value(audio, 0), value(audio, 1), &record.audioUp);
  audioDown_.logQos(&record.audioDown);
  videoUp_.logQos(value(video, 3), value(video, 5), &record.videoUp);
  videoDown_.logQos(value(video, 7), &record.videoDown);
  // Summed in 64 bits: each count is a peer-controlled 32-bit change.
  uplink_.update(int64_t{record.audioUp.sent} + record.videoUp.sent,
                 int64_t{record.audioUp.received} + record.videoUp.received);
  downlink_.update(int64_t{record.videoDown.sent} + record.audioDown.sent,
                   int64_t{record.videoDown.received} + record.audioDown.received);
  // Also runs for a pong that was not timed, which then repeats the newest known sample.
  if (!rtt_.empty()) port_.updateLinkRtt(rtt_.lastSample());
  if (CallSignals* signals = port_.callSignals()) signals->onVosLinkStats.emit(channel(), record);
}

const VosLinkQuality* QosTrafficStats::pickQualityRecord(const VosLinkQuality& uplink,
                                                         const VosLinkQuality& downlink) {
  // Same test as QosLevel::isBetter, so keep them in step. At equal level and count the uplink
  // record wins; with levels 2 up and 4 down the downlink one is returned.
  if (uplink.level == 0 || uplink.level < downlink.level ||
      (uplink.level == downlink.level && uplink.count > downlink.count)) {
    return &downlink;
  }
  return &uplink;
}

void QosTrafficStats::notePingSent(uint64_t tick) {
  // The ninth ping overwrites the first, so a pong that comes back after eight newer pings is no
  // longer timed.
  pingTicks_[nextPing_] = tick;
  nextPing_ = (nextPing_ + 1) % kPingsRemembered;
}

// Leaves the ping ticks and both quality records alone, so a pong still on its way can be timed
// afterwards.
void QosTrafficStats::reset() {
  audioUp_.reset();
  audioDown_.reset();
  videoUp_.reset();
  videoDown_.reset();
  rtt_.reset();
}

void QosTrafficStats::onQualityReport(const protocol::VosQualityReport& report) {
  CallSignals* signals = port_.callSignals();
  if (!signals) return;
  // The unqualified type is the signal's record, not the protocol message of the same name.
  VosQualityReport record;
  record.figure = report.stats.figure();
  signals->onVosQualityReport.emit(channel(), record);
  signals->qualityReportFigure.emit(record.figure);
}

void QosTrafficStats::onUserStats(const protocol::VosUserStatsList& list) {
  if (CallSignals* signals = port_.callSignals()) {
    VosUserStatsList record;
    record.figure = list.stats.figure();
    signals->onVosUserStats.emit(channel(), record);
    signals->userStatsFigure.emit(record.figure);
  }
  // Runs even without a signal bank, unlike the other two forwarders, which return early.
  port_.onUserStatsList(list);
}

void QosTrafficStats::onPeerStatsList(const protocol::VosPeerStatsList& list) {
  CallSignals* signals = port_.callSignals();
  if (!signals) return;
  VosPeerStatsList record;
  for (const auto& entry : list.entries) record.peers.push_back(entry.word1);
  signals->onVosPeerStatsList.emit(channel(), record);
}

protocol::VosServerEntry vosServerEntry(const ip::sockaddr_t* destination) {
  protocol::VosServerEntry entry;
  if (destination == nullptr) return entry;
  if (destination->sa.sa_family == AF_INET) {
    entry.address = destination->v4.sin_addr.s_addr;
    entry.port = destination->v4.sin_port;
  } else if (destination->sa.sa_family == AF_INET6) {
    // No IPv4 address to give: the address stays 0, the port holds.
    entry.port = destination->v6.sin6_port;
  }
  return entry;
}

size_t relayPeerNetworkStats(const std::vector<VosClientInterface*>& clients, bool video,
                             uint32_t cid, uint32_t uid, uint32_t peerUid,
                             const protocol::VosQualityStats& stats) {
  if (clients.empty()) return 0;
  base::log(base::kLogDebug,
            "[%s] peer uid:%u n.delay:%u n.j95:%u n.j100:%u n.lost:%u,%u,%u n.b/w:%u",
            video ? "V" : "A", peerUid, stats.figures[0], stats.figures[1], stats.figures[2],
            stats.figures[3], stats.figures[4], stats.word2, stats.word3);
  std::unique_ptr<protocol::VosPeerNetworkStats> message;
  if (video) {
    message = std::make_unique<protocol::VosPeerNetworkStats2>();
  } else {
    message = std::make_unique<protocol::VosPeerNetworkStats>();
  }
  message->cid = cid;
  message->uid = uid;
  message->peerUid = peerUid;
  message->stats = stats;
  // The list is completed before the first send, so that each server receives the entries of all
  // of them. A client without a destination still adds a zero entry.
  for (VosClientInterface* client : clients) {
    message->servers.push_back(vosServerEntry(client->getDestAddress()));
  }
  size_t sends = 0;
  for (VosClientInterface* client : clients) {
    // The count is of calls made; the outcome of a send is not looked at.
    client->sendRelayPacket(*message);
    ++sends;
  }
  return sends;
}

size_t relayJoinInfo(const std::vector<VosClientInterface*>& clients, uint32_t cid, uint32_t uid,
                     const JoinInfo& info, const std::function<uint32_t(uint32_t)>& peerValue) {
  size_t sends = 0;
  for (uint32_t peer : info.peers) {
    protocol::VosJoinInfoReq req;
    req.cid = cid;
    req.uid = uid;
    req.peerUid = peer;
    req.flag = info.flag;
    // Called once per peer even when `clients` is empty, so its update of the peer entry happens
    // regardless of sends.
    req.peerValue = peerValue ? peerValue(peer) : 0;
    ::commons::packer pk;
    req.pack(pk);
    if (pk.length() == 0) continue;
    // Packed once per peer and shared by the clients: 2 peers and 3 clients make 6 sends. The
    // explicit length keeps zero bytes inside the frame.
    const std::string frame(reinterpret_cast<const char*>(pk.message()), pk.length());
    for (VosClientInterface* client : clients) {
      client->sendControlPacket(frame);
      ++sends;
    }
  }
  return sends;
}

}  // namespace zorva::rtc
