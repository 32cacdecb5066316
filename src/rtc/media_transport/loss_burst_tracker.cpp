/*
 * Keeps one entry per sequence number, starting at baseSeq_, and turns the gaps into a burst
 * length. insert extends the window or fills a gap, and onPacketSlow clears the window when
 * packets keep failing to fit. calcBurst removes the entries it evaluated and must move baseSeq_
 * by the same count. A non-empty window begins and ends with a present entry, which calcBurst
 * needs for its time limits.
 */
#include "rtc/media_transport/loss_burst_tracker.h"

#include <algorithm>
#include <utility>

namespace zorva::rtc {

namespace {

// x is after y: different, and less than half the 16-bit space ahead.
bool lbtAfter(uint16_t x, uint16_t y) {
  return x != y && static_cast<uint16_t>(x - y) < 32767;
}

}  // namespace

LossBurstTracker::LossBurstTracker(Clock clock, int32_t windowMs)
    : clock_(std::move(clock)), windowMs_(windowMs) {}

bool LossBurstTracker::insert(uint16_t seq, uint16_t timestamp) {
  if (entries_.empty()) {
    baseSeq_ = seq;
    entries_.push_back(Entry{timestamp, true});
    return true;
  }
  if (lbtAfter(baseSeq_, seq)) return false;
  const auto end = static_cast<uint16_t>(baseSeq_ + entries_.size());
  if (lbtAfter(seq, static_cast<uint16_t>(end + kMaxJump))) return false;
  if (seq == end || lbtAfter(seq, end)) {
    // With base 100 and 5 entries, end is 105; packet 108 adds three missing entries, then itself.
    const auto missing = static_cast<uint16_t>(seq - end);
    for (uint16_t i = 0; i < missing; ++i) entries_.push_back(Entry{0, false});
    entries_.push_back(Entry{timestamp, true});
    return true;
  }
  Entry& entry = entries_[static_cast<uint16_t>(seq - baseSeq_)];
  if (entry.present) return false;
  entry = Entry{timestamp, true};
  return true;
}

void LossBurstTracker::onPacket(uint16_t seq, uint16_t timestamp) {
  onPacket(seq, timestamp, clock_ ? clock_() : 0);
}

void LossBurstTracker::onPacketSlow(uint16_t seq, uint16_t timestamp, uint64_t now) {
  if (insert(seq, timestamp)) {
    lastInsertTime_ = now;
    failCount_ = 0;
    return;
  }
  if (now > lastInsertTime_ + kStaleMs) {
    reset();
    return;
  }
  // The 32nd rejection in a row clears the window, duplicates included. The rejected packet is not
  // kept; the next one starts the new window.
  if (failCount_++ >= kMaxRejects) reset();
}

bool LossBurstTracker::calcBurst(uint32_t periodMs, uint16_t& burst) {
  burst = 0;
  if (entries_.empty()) return false;
  const uint16_t first = entries_.front().timestamp;
  const uint16_t last = entries_.back().timestamp;
  const auto limitA = static_cast<uint16_t>(first + periodMs);
  const auto limitB = static_cast<uint16_t>(last - static_cast<uint16_t>(windowMs_));
  runs_.clear();
  uint16_t run = 0;
  size_t stop = entries_.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.present) {
      ++run;
      continue;
    }
    if (run > 0) {
      runs_.push_back(run);
      run = 0;
    }
    // Evaluation stops at the first packet later than both limits; that packet stays as the new
    // front.
    if (lbtAfter(e.timestamp, limitA) && lbtAfter(e.timestamp, limitB)) {
      stop = i;
      break;
    }
  }
  entries_.pop_front(stop);
  baseSeq_ = static_cast<uint16_t>(baseSeq_ + stop);
  if (runs_.size() >= 2) {
    // For 20 runs k is 19, the second largest; for 2 runs it is 2, the largest. With fewer than
    // two runs burst stays 0.
    std::sort(runs_.begin(), runs_.end());
    // Single precision, as the figure's other producers compute it.
    const auto k = static_cast<size_t>(static_cast<float>(runs_.size()) * 0.95f + 0.99f);
    burst = runs_[std::clamp<size_t>(k, 1, runs_.size()) - 1];
  }
  return true;
}

void LossBurstTracker::reset() {
  entries_.clear();
  baseSeq_ = 0;
  lastInsertTime_ = 0;
  failCount_ = 0;
}

}  // namespace zorva::rtc
