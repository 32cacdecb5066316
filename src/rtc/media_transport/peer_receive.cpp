/*
 * Handles what is received from one remote user and reports the results through the port. Data
 * packets go to a per-stream cache and statistics pair, created on first use and dropped by an
 * empty payload or by expiry. The NAK timer requests missing packets and ends expired streams,
 * while housekeeping sweeps the caches and publishes statistics. Audio frames feed one of two
 * kinds of statistics, chosen at construction, and the filter methods pass audio to a
 * retransmission object made on first use.
 */
#include "rtc/media_transport/peer_receive.h"

#include <algorithm>
#include <string>
#include <utility>

#include "audio/transport/audio_dlink_rexfer.h"
#include "base/log/log.h"
#include "rtc/media_transport/media_records.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {
constexpr const char* kPeerReceiveTag = "[PEER]";
}  // namespace

std::string PeerReceivePort::peerAccount(uint32_t uid) { return std::to_string(uid); }

// The callbacks built here capture this, so a Peer must stay at one address for its whole life.
Peer::Peer(PeerReceivePort& port, uint32_t uid, bool useReceiverReport, PeerDelayQuery delay)
    : port_(port),
      uid_(uid),
      delay_(std::move(delay)),
      states_(
          [this](uint32_t from, uint32_t to, uint32_t elapsed) {
            // The final argument tests the raw state 3, before mapping.
            port_.onRemoteAudioState(uid_, StreamStateTrackerPair::mapReportedState(from),
                                     StreamStateTrackerPair::mapReportedState(to), elapsed,
                                     to == 3);
          },
          [this](uint32_t from, uint32_t to, uint32_t elapsed) {
            port_.onRemoteVideoState(uid_, StreamStateTrackerPair::mapReportedState(from),
                                     StreamStateTrackerPair::mapReportedState(to), elapsed,
                                     to == 3);
          }) {
  // Just one kind of statistics is created, and the later methods find out which by testing slot
  // 0.
  if (useReceiverReport) {
    auto delayOf = [this]() -> uint16_t {
      uint16_t value = 0;
      // A failed delay query, like a missing one, counts as 0.
      if (delay_ && !delay_(uid_, value)) value = 0;
      return value;
    };
    reportStats_[0].emplace(delayOf);
    reportStats_[0]->enableBurstTracker(true);
    reportStats_[1].emplace(delayOf);
    reportStats_[1]->enableSecondTracker(true);
  } else {
    ringStats_[0] = std::make_unique<AudioReceiveStats>(delay_);
    ringStats_[1] = std::make_unique<AudioReceiveStats>(delay_);
  }
}

Peer::~Peer() = default;

// Three times the delay, within kMinNakIntervalMs and 65535. A delay of 30000 gives 90000, which
// is capped at 65535; in 16 bits it would have wrapped to 24464.
uint16_t Peer::nakInterval(uint16_t delayValue) {
  // Widened: three times a large delay must not wrap into a short interval.
  const uint32_t interval = std::max<uint32_t>(kMinNakIntervalMs, 3u * delayValue);
  return static_cast<uint16_t>(std::min<uint32_t>(interval, 0xFFFF));
}

// Finds the stream's state or creates it, preferring the parked spare to an allocation. The
// reference is valid until discard removes the stream.
Peer::Stream& Peer::stream(uint16_t streamWord) {
  auto& slot = streams_[streamWord];
  if (!slot) {
    uint32_t floor = 0;
    if (auto f = floors_.find(streamWord); f != floors_.end()) {
      floor = f->second;
      // A remembered floor is used once; from here on the cache carries it.
      floors_.erase(f);
    }
    if (spareStream_) {
      slot = std::move(spareStream_);
      // The spare last served another stream, so it is restarted even with a floor of 0 to take
      // over this stream word.
      slot->cache.restart(streamWord, floor);
    } else {
      // The peer is the sink of its caches, so messages and errors come back through
      // deliverStreamMessage and reportStreamError.
      DataPacketCacheSink& sink = *this;
      slot = std::make_unique<Stream>(sink, uid_, streamWord, delay_);
      if (floor != 0) slot->cache.restart(streamWord, floor);
    }
  }
  return *slot;
}

// Drops a stream's state. A non-zero floor is remembered for the next cache under this word, even
// if no stream exists now; zero erases an earlier one.
void Peer::discard(uint16_t streamWord, uint32_t floor) {
  if (floor != 0) {
    floors_[streamWord] = floor;
  } else {
    floors_.erase(streamWord);
  }
  auto it = streams_.find(streamWord);
  if (it == streams_.end()) return;
  // Ownership is taken out first, because erasing the map entry would destroy the stream.
  std::unique_ptr<Stream> gone = std::move(it->second);
  streams_.erase(it);
  // One spare is enough; a further stream is destroyed on return.
  if (spareStream_) return;
  gone->cache.restart(streamWord);
  // stream() restarts only the cache of a spare, so old statistics have to be cleared here.
  gone->stats.restart();
  spareStream_ = std::move(gone);
}

DataPacketCache* Peer::cacheForTest(uint16_t streamWord) {
  auto it = streams_.find(streamWord);
  return it == streams_.end() ? nullptr : &it->second->cache;
}

int Peer::onDataStreamPacket(const DataStreamPacket& packet) {
  // An empty payload ends the stream. It is checked before stream() so that it cannot create state
  // for an unknown word.
  if (packet.payload.empty()) {
    discard(packet.streamWord);
    return 1;
  }
  Stream& s = stream(packet.streamWord);
  const int result = s.cache.send(packet);
  s.stats.onPacket(packet);
  return result;
}

int Peer::onResentDataStreamPacket(const DataStreamPacket& packet) {
  Stream& s = stream(packet.streamWord);
  const int result = s.cache.sendPacket(packet);
  if (packet.receiveTs != 0) {
    s.stats.onPacket(packet);
  } else {
    // Statistics need a receive time. The packet is const, so a copy is stamped, and only when the
    // time is absent.
    DataStreamPacket stamped = packet;
    stamped.receiveTs = xpal_tick_now();
    s.stats.onPacket(stamped);
  }
  return result;
}

void Peer::onDataStreamState(uint16_t streamWord, uint32_t lastSentSeq) {
  auto it = streams_.find(streamWord);
  // A state message for an unknown stream is ignored and creates nothing.
  if (it != streams_.end()) it->second->cache.onStreamState(lastSentSeq);
}

void Peer::onNakTimer(uint64_t now, uint16_t delayValue) {
  const uint16_t interval = nakInterval(delayValue);
  // Each ended stream with the floor its next cache keeps.
  std::vector<std::pair<uint16_t, uint32_t>> ended;
  for (auto& [word, s] : streams_) {
    if (s->cache.checkExpiry(now)) {
      // Ended streams are collected and discarded after the loop, since discard erases from the
      // map being iterated. Ordered streams pass on their floor; others pass 0 and start afresh.
      ended.emplace_back(word, s->cache.ordered() ? s->cache.floorSeq() : 0);
      continue;
    }
    // The list is shared by all streams, so it is emptied before each one to keep requests apart.
    naks_.clear();
    s->cache.collectNaks(now, interval, naks_);
    if (!naks_.empty()) port_.sendDataStreamRexferReq(uid_, word, naks_);
  }
  for (const auto& [word, floor] : ended) discard(word, floor);
}

void Peer::onHouseKeeping(uint64_t now, bool fullSweep) {
  broadcast_.houseKeeping(now, fullSweep);
  for (auto& [word, s] : streams_) {
    s->cache.houseKeeping(now, fullSweep);
    ReceiveQualityStats out;
    if (s->stats.update(now, uid_, out)) port_.onDataStreamStats(uid_, word, out);
  }
  ReceiveQualityStats out;
  ReceiveQualityStats other;
  uint16_t burst = 0;
  bool ok = false;
  if (reportStats_[0]) {
    ok = reportStats_[0]->calculate(now, out);
    if (ok) burst = reportStats_[0]->burst();
  } else if (ringStats_[0]) {
    ok = ringStats_[0]->update(now, uid_, out, &other, &burst);
  }
  // Without new audio figures nothing is logged or reported, and lastAudioExtra_ keeps its
  // previous value.
  if (!ok) return;
  base::log(base::kLogInfo,
            "%s%s onListenerStat S2L: uid=%u, audioJitter95=%d, audioJitter100=%d, loss400ms=%d, "
            "loss800ms=%d, loss5s=%d, delay=%d, now=%lu",
            kPeerReceiveTag, "", uid_, out.jitter95, out.jitter100, out.loss400, out.loss800,
            out.loss, out.delay, static_cast<unsigned long>(now));
  lastAudioExtra_ = burst;
  // The second record is filled by the ring statistics alone, so the port gets null in
  // receiver-report mode.
  port_.onAudioStats(uid_, out, ringStats_[0] ? &other : nullptr, burst);
}

void Peer::onAudioFrame(const SAudioFrame& frame) {
  if (reportStats_[0]) {
    reportStats_[0]->onFrame(frame);
  } else if (ringStats_[0]) {
    ringStats_[0]->onFrame(frame);
  }
}

int Peer::onFilterAudioPacket(const audio_packet_t& packet, audio::AudioRexferContext& context) {
  // The context of the first call, for a packet or a frame, is the one used; later calls' contexts
  // are ignored.
  if (!rexfer_) rexfer_ = std::make_unique<audio::AudioDLinkRexfer>(context, uid_);
  return rexfer_->onAudioPacket(packet);
}

int Peer::onFilterAudioFrame(const SAudioFrame& frame, audio::AudioRexferContext& context) {
  if (!rexfer_) rexfer_ = std::make_unique<audio::AudioDLinkRexfer>(context, uid_);
  return rexfer_->onAudioFrame(frame);
}

void Peer::updateRtt(int32_t rttMs) {
  // A round-trip time that arrives before the first filtered audio is dropped, not stored.
  if (rexfer_) rexfer_->updateRtt(rttMs);
}

// Tells the active statistics that the audio starts over: the report kind is rebased, the ring
// kind gets its gap flag set.
void Peer::onAudioRestart() {
  if (reportStats_[0]) {
    reportStats_[0]->rebase();
  } else if (ringStats_[0]) {
    ringStats_[0]->stat().setGapFlag();
  }
}

void Peer::deliverStreamMessage(const DataStreamPacket& packet) {
  port_.deliverStreamMessage(packet);
}

void Peer::reportStreamError(const StreamErrorRecord& record) {
  base::log(base::kLogWarning, "%s stream message error uid %u stream %u code %u missed %u cached %u",
            kPeerReceiveTag, record.uid, record.streamWord, record.code, record.missed,
            record.cached);
  port_.reportStreamError(record);
}

}  // namespace zorva::rtc
