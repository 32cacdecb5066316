#include "rtc/media_transport/data_packet_cache.h"

#include <algorithm>
#include <string>

#include "base/log/log.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {
// The per-packet trace lines are only formatted when they would be written.
bool dpcTraced() { return base::isLogLevelEnabled(base::kLogDebug); }
}  // namespace

DataPacketCache::DataPacketCache(DataPacketCacheSink& sink, uint32_t uid, uint16_t streamWord)
    : sink_(sink), uid_(uid), streamWord_(streamWord) {}

uint64_t DataPacketCache::dueTimeForTest(uint32_t seq) const {
  return packets_.dueTime(seq);
}

int DataPacketCache::send(const DataStreamPacket& packet) { return take(packet, true); }

int DataPacketCache::sendPacket(const MediaPacket& packet) {
  DataStreamPacket copy;
  copy.uid = packet.uid;
  copy.seq = packet.seq;
  copy.sentTime = packet.sentTime;
  copy.receiveTs = packet.receiveTs != 0 ? packet.receiveTs : xpal_tick_now();
  copy.payload = packet.payload;
  copy.length = static_cast<uint16_t>(copy.payload.size());
  copy.channelIndex = packet.channelIndex;
  copy.source = 2;
  copy.streamWord = streamWord_;
  return take(copy, false);
}

int DataPacketCache::take(const DataStreamPacket& packet, bool fresh) {
  const uint32_t seq = packet.seq;
  if (!ordered()) {
    if (seen_.contains(seq)) return 1;
    seen_.set(seq, packet.receiveTs + kUnorderedMemoryMs);
    return 0;
  }
  if (seen_.contains(seq)) return 1;
  // Widened so that the window's end does not wrap near the top of the
  // 32-bit range; the sequence itself never wraps on these streams.
  if (lastSeq_ != 0 && (seq <= lastSeq_ || uint64_t{seq} > uint64_t{lastSeq_} + kOrderedWindow)) {
    return 1;
  }
  // After a loss report the next packet starts the sequence again, but an
  // old one (a late duplicate or resend) must not take the stream back.
  if (floorSeq_ != 0 && seq <= floorSeq_) return 1;
  removeNak(seq);
  seen_.set(seq, packet.receiveTs);
  if (lastSeq_ == 0) {
    if (dpcTraced()) base::log(base::kLogDebug, "send data packet %u last %u", seq, 0u);
    lastSeq_ = seq;
    lastTs_ = lastActivity_ = packet.receiveTs;
    highestSeq_ = seq;
    floorSeq_ = seq;
    return 0;
  }
  if (seq == lastSeq_ + 1) {
    if (dpcTraced()) base::log(base::kLogDebug, "more data packet %u last %u", seq, lastSeq_);
    lastSeq_ = seq;
    lastTs_ = lastActivity_ = packet.receiveTs;
    highestSeq_ = std::max(highestSeq_, seq);
    handOn(packet);
    deliverCached();
    return 1;
  }
  if (dpcTraced()) base::log(base::kLogDebug, "abort data packet %u last %u", seq, lastSeq_);
  if (fresh) detectGap(packet.receiveTs, seq, false);
  if (packet.payload.empty()) {
    flushAtEnd();
  } else {
    hold(packet);
  }
  return 1;
}

DataStreamPacket& DataPacketCache::HeldPackets::slotFor(uint32_t seq) {
  if (size_ != 0 && at(size_ - 1).seq >= seq) {
    // Not past the back: find its place among the held ones.
    size_t lo = 0;
    size_t hi = size_;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (at(mid).seq < seq) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (at(lo).seq == seq) return at(lo);
    if (size_ == slots_.size()) grow();
    // The ones above move up a slot; their buffers travel with them.
    for (size_t k = size_; k > lo; --k) std::swap(at(k), at(k - 1));
    ++size_;
    return at(lo);
  }
  if (size_ == slots_.size()) grow();
  ++size_;
  return at(size_ - 1);
}

void DataPacketCache::HeldPackets::popFront(DataStreamPacket& out) {
  std::swap(out, at(0));
  head_ = (head_ + 1) & mask_;
  --size_;
}

void DataPacketCache::HeldPackets::grow() {
  const size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<DataStreamPacket> bigger(capacity);
  for (size_t i = 0; i < size_; ++i) std::swap(bigger[i], at(i));
  slots_.swap(bigger);
  head_ = 0;
  mask_ = capacity - 1;
}

void DataPacketCache::hold(const DataStreamPacket& packet) {
  DataStreamPacket& slot = cached_.slotFor(packet.seq);
  if (slot.payload.capacity() < packet.payload.size() && !sparePayloads_.empty()) {
    std::string spare = std::move(sparePayloads_.back());
    sparePayloads_.pop_back();
    recycle(slot);
    slot.payload = std::move(spare);
  }
  // Copy-assigned: the payload lands in the buffer's existing room.
  slot = packet;
}

DataStreamPacket DataPacketCache::release() {
  DataStreamPacket packet;
  cached_.popFront(packet);
  return packet;
}

void DataPacketCache::recycle(DataStreamPacket& packet) {
  // A buffer no larger than an empty string's own room is no buffer at all.
  static const size_t kInlineRoom = std::string().capacity();
  if (sparePayloads_.size() >= kSparePayloads || packet.payload.capacity() <= kInlineRoom) return;
  packet.payload.clear();
  sparePayloads_.push_back(std::move(packet.payload));
}

void DataPacketCache::detectGap(uint64_t ts, uint32_t seq, bool scheduleSeq) {
  if (highestSeq_ == 0) {
    highestSeq_ = seq;
    return;
  }
  if (highestSeq_ >= seq) return;
  if (seq - (highestSeq_ + 1) > kLargestGap) {
    base::log(base::kLogError, "bug!!! detect packet error. previous %u now %u %lu", highestSeq_,
              seq, static_cast<unsigned long>(ts));
    highestSeq_ = seq;
    return;
  }
  for (uint32_t missing = highestSeq_ + 1; missing < seq; ++missing) addNak(missing, ts);
  if (scheduleSeq) addNak(seq, ts);
  highestSeq_ = seq;
}

void DataPacketCache::addNak(uint32_t seq, uint64_t ts) {
  if (!packets_.add(seq, ts)) return;
  if (dpcTraced()) {
    base::log(base::kLogDebug, "add packet %u ts %lu packets %zu this %p", seq,
              static_cast<unsigned long>(ts), packets_.size(), static_cast<const void*>(this));
  }
}

bool DataPacketCache::removeNak(uint32_t seq) {
  if (!packets_.remove(seq)) return false;
  if (dpcTraced()) base::log(base::kLogDebug, "remove %u packets %zu", seq, packets_.size());
  return true;
}

void DataPacketCache::deliverCached() {
  while (!cached_.empty()) {
    const DataStreamPacket& first = cached_.at(0);
    if (dpcTraced()) {
      base::log(base::kLogDebug, "cached data packet %u last %u", first.seq, lastSeq_);
    }
    if (lastSeq_ != 0 && first.seq - lastSeq_ != 1) return;
    lastSeq_ = first.seq;
    lastTs_ = first.receiveTs;
    // Out of the ring before the call: the sink sees a consistent cache.
    DataStreamPacket packet = release();
    handOn(packet);
    recycle(packet);
  }
}

void DataPacketCache::handOn(const DataStreamPacket& packet) {
  floorSeq_ = std::max(floorSeq_, packet.seq);
  sink_.deliverStreamMessage(packet);
}

void DataPacketCache::flushAtEnd() {
  reportLoss(static_cast<uint32_t>(packets_.size()), static_cast<uint32_t>(cached_.size()));
  while (!cached_.empty()) {
    base::log(base::kLogDebug, "end stream to send cached data packet %u last %u",
              cached_.at(0).seq, lastSeq_);
    DataStreamPacket packet = release();
    handOn(packet);
    recycle(packet);
  }
}

void DataPacketCache::reportLoss(uint32_t missed, uint32_t cached) {
  lastSeq_ = 0;
  lastTs_ = 0;
  lastActivity_ = 0;
  highestSeq_ = 0;
  sink_.reportStreamError(StreamErrorRecord{uid_, streamWord_, kErrorCode, missed, cached});
}

void DataPacketCache::onStreamState(uint32_t lastSentSeq) {
  onStreamState(lastSentSeq, xpal_tick_now());
}

void DataPacketCache::onStreamState(uint32_t lastSentSeq, uint64_t now) {
  // An unordered stream keeps no sequence and never takes numbers off the
  // schedule, so a state for it (peers send states only for reliable
  // streams) would have us ask again for packets already handed up.
  if (!ordered()) return;
  if (lastSentSeq < lastSeq_) return;
  if (lastSentSeq == lastSeq_) {
    lastActivity_ = now;
    return;
  }
  detectGap(now, lastSentSeq, true);
}

bool DataPacketCache::checkExpiry(uint64_t now) {
  if (lastTs_ == 0) return false;
  // Given up from the lowest number up to the first one still young.
  std::vector<uint32_t>& givenUp = givenUp_;
  givenUp.clear();
  while (givenUp.size() < packets_.size()) {
    const ResendSchedule::Entry& e = packets_.at(givenUp.size());
    if (e.firstMissing + kGiveUpMs > now) break;
    givenUp.push_back(e.seq);
  }
  packets_.popFront(givenUp.size());
  if (givenUp.empty()) {
    if (lastActivity_ != 0 && lastActivity_ + kIdleMs < now) {
      reportLoss(0, 0);
      floorSeq_ = 0;
      return true;
    }
    return false;
  }
  for (size_t runStart = 0; runStart < givenUp.size();) {
    size_t runEnd = runStart + 1;
    while (runEnd < givenUp.size() && givenUp[runEnd] == givenUp[runEnd - 1] + 1) ++runEnd;
    const uint32_t runLast = givenUp[runEnd - 1];
    const auto runLength = static_cast<uint32_t>(runEnd - runStart);
    uint32_t following = 0;
    uint32_t i = runLast;
    for (size_t k = 0; k < cached_.size(); ++k) {
      const uint32_t s = cached_.at(k).seq;
      if (s > i + 1) break;
      ++following;
      i = s;
    }
    runStart = runEnd;
    reportLoss(runLength, following);
    deliverCached();
  }
  return true;
}

size_t DataPacketCache::collectNaks(uint64_t now, uint16_t intervalMs, std::vector<uint32_t>& out) {
  const size_t start = out.size();
  const size_t taken = packets_.takeDue(now, now + intervalMs, kNaksPerRequest, out);
  if (taken != 0 && dpcTraced()) {
    std::string joined;
    for (size_t k = start; k < out.size(); ++k) {
      if (!joined.empty()) joined += ',';
      joined += std::to_string(out[k]);
    }
    base::log(base::kLogDebug, "rexfer '%s' packets, packets %zu", joined.c_str(),
              packets_.size());
  }
  return taken;
}

void DataPacketCache::restart(uint16_t streamWord, uint32_t floor) {
  streamWord_ = streamWord;
  floorSeq_ = floor;
  seen_.clear();
  // The slots keep their buffers for the next stream.
  cached_.clear();
  lastSeq_ = 0;
  lastTs_ = 0;
  lastActivity_ = 0;
  highestSeq_ = 0;
  packets_.clear();
}

void DataPacketCache::houseKeeping(uint64_t now, bool fullSweep) {
  const int erased = seen_.sweep(now, fullSweep);
  if (dpcTraced()) {
    base::log(base::kLogDebug, "house keeping: %d erased, %zu left", erased, seen_.size());
  }
}

}  // namespace zorva::rtc
