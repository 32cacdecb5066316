/*
 * Models each receiver's downlink as a queue that drains with time, and counts passed and lost
 * frames per publisher and receiver pair. Frames enter through offer() or lost(); take() turns the
 * counts into figures and starts a new interval, and allocationMessage() encodes one figure.
 * Queues are kept per receiver, so publishers sending to the same one compete for its space. Times
 * passed in should come from one clock, since draining and rates use their differences.
 */
#include "fakes/edge_downlink_feedback.h"

#include <algorithm>
#include <cmath>

#include "fakes/edge_wire.h"

namespace zorva::testing {

void EdgeDownlinkFeedback::setCapacity(uint32_t receiver, uint32_t kbps) {
  Downlink& d = downlinks_[receiver];
  d.capacityKbps = kbps;
  d.queueBits = 0;
  // With no time stamped, the next drain() only records the time, so the new rate is not applied
  // to time before the change.
  d.lastMs = -1;
}

void EdgeDownlinkFeedback::drain(Downlink& d, int64_t nowMs) const {
  if (d.lastMs >= 0 && nowMs > d.lastMs) {
    d.queueBits = std::max(0.0, d.queueBits - static_cast<double>(d.capacityKbps) * static_cast<double>(nowMs - d.lastMs));
  }
  // Keeping the later time stops an earlier nowMs from making the same span drain twice.
  d.lastMs = std::max(d.lastMs, nowMs);
}

bool EdgeDownlinkFeedback::offer(uint32_t publisher, uint32_t receiver, size_t bytes, int64_t nowMs) {
  if (windowStartMs_ < 0) windowStartMs_ = nowMs;
  Pair& pair = pairs_[{publisher, receiver}];
  auto d = downlinks_.find(receiver);
  if (d != downlinks_.end() && d->second.capacityKbps != 0) {
    Downlink& link = d->second;
    drain(link, nowMs);
    const double bits = static_cast<double>(bytes) * 8;
    // kbit/s is bits per millisecond.
    if (link.queueBits + bits > static_cast<double>(link.capacityKbps) * options_.bufferMs) {
      // At 48 kbit/s and a 100 ms buffer the limit is 4800 bits: 600 bytes fit an empty queue, 601
      // are lost and leave it unchanged.
      ++pair.lost;
      return false;
    }
    link.queueBits += bits;
  }
  ++pair.passed;
  pair.bytes += bytes;
  return true;
}

void EdgeDownlinkFeedback::lost(uint32_t publisher, uint32_t receiver) { ++pairs_[{publisher, receiver}].lost; }

std::vector<EdgeDownlinkFeedback::Figures> EdgeDownlinkFeedback::take(int64_t nowMs) {
  std::vector<Figures> out;
  const int64_t elapsed = windowStartMs_ < 0 ? 0 : nowMs - windowStartMs_;
  windowStartMs_ = nowMs;
  // The publishers each receiver took media from in the interval share its
  // downlink.
  std::map<uint32_t, uint32_t> sources;
  // Counted in a pass of its own, because the loop below divides by the finished count and zeroes
  // the counters as it goes.
  for (const auto& [key, pair] : pairs_) {
    if (pair.passed + pair.lost != 0) ++sources[key.second];
  }
  for (auto& [key, pair] : pairs_) {
    const uint32_t frames = pair.passed + pair.lost;
    if (frames == 0) continue;
    Figures f;
    f.publisher = key.first;
    f.receiver = key.second;
    f.sequence = ++pair.sequence;
    f.rateKbps = elapsed > 0 ? static_cast<uint32_t>(pair.bytes * 8 / static_cast<uint64_t>(elapsed)) : 0;
    f.lossPercent = static_cast<uint8_t>(pair.lost * 100 / frames);
    f.allocationKbps = options_.unlimitedKbps;
    auto d = downlinks_.find(key.second);
    if (d != downlinks_.end() && d->second.capacityKbps != 0) {
      drain(d->second, nowMs);
      f.queueMs = static_cast<uint16_t>(std::lround(d->second.queueBits / d->second.capacityKbps));
      // This pair has frames, so the divisor is at least 1. The division truncates: 100 kbit/s
      // among three publishers gives 33 each.
      f.allocationKbps = d->second.capacityKbps / sources[key.second];
    }
    f.delayMs = static_cast<uint16_t>(options_.baseDelayMs + f.queueMs);
    out.push_back(f);
    pair.bytes = 0;
    pair.passed = 0;
    pair.lost = 0;
  }
  return out;
}

std::vector<uint8_t> EdgeDownlinkFeedback::allocationMessage(uint32_t cid, const Figures& f) {
  edge_wire::Writer record;
  record.u16(f.sequence).u16(f.delayMs).u8(f.lossPercent).u8(0).u16(f.queueMs).u32(f.allocationKbps);
  record.length(1).u8(kAudioTrack);
  record.length(0);  // map<u8, u16>
  record.length(0);  // map<u8, u32>
  const std::vector<uint8_t>& payload = record.body();
  edge_wire::Writer message;
  message.u32(cid).u32(f.receiver).u32(f.publisher).u16(kAllocationType);
  // The record is nested as a length-prefixed string: 19 bytes here, after a 2-byte length.
  message.bytes(std::string(payload.begin(), payload.end()));
  return message.frame(edge_wire::kEdgeService, kPeerMessageUri);
}

}  // namespace zorva::testing
