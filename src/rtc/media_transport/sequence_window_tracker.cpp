/*
 * Files packets by 16-bit sequence number into a ring of slots, gaps included, and turns each
 * finished stretch of sender time into loss, jitter and bitrate figures before dropping it from
 * the front. StreamReceiveStats shifts the numbers across sender restarts and feeds the trackers;
 * packets that cannot be appended inline come to insertSlow. The calculate calls run evaluate and
 * translate its result into the report. Slot i stands for number base_ + i and arrivals are
 * offsets from timeBase_, so a change to the ring has to keep both in step.
 */
#include "rtc/media_transport/sequence_window_tracker.h"

#include <algorithm>
#include <utility>

#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/media_records.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

uint64_t swtTime(int64_t time) { return time < 0 ? xpal_tick_now() : static_cast<uint64_t>(time); }

uint16_t swtCap(int64_t value) { return static_cast<uint16_t>(std::min<int64_t>(value, 0xFFFF)); }

}  // namespace

SequenceWindowTracker::SequenceWindowTracker(int32_t deferMs)
    : deferMs_(std::clamp(deferMs, 0, kMaxDeferMs)) {}

void SequenceWindowTracker::reset() {
  entries_.clear();
  total_ = 0;
  base_ = 0;
  lastInsert_ = 0;
  rejects_ = 0;
}

// The last slot is a received packet, since gaps are filled only in front of the one being
// appended.
bool SequenceWindowTracker::lastSeq(uint16_t& out) const {
  if (entries_.empty()) return false;
  out = static_cast<uint16_t>(base_ + entries_.size() - 1);
  return true;
}

// The unsigned difference read as signed makes earlier times negative: base 1000 and now 400 give
// -600.
bool SequenceWindowTracker::offsetOf(uint64_t now, int32_t& out) const {
  const auto offset = static_cast<int64_t>(now - timeBase_);
  if (offset > static_cast<int64_t>(kMaxTimeOffset) ||
      offset < -static_cast<int64_t>(kMaxTimeOffset)) {
    return false;
  }
  out = static_cast<int32_t>(offset);
  return true;
}

bool SequenceWindowTracker::rebaseAt(uint64_t now) {
  // The old base is kept aside because offsetOf below already measures against the new timeBase_.
  // Gap slots hold no arrival and are passed over.
  const uint64_t oldBase = timeBase_;
  timeBase_ = now;
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (!e.present) continue;
    const uint64_t arrival = oldBase + static_cast<uint64_t>(static_cast<int64_t>(e.time));
    if (!offsetOf(arrival, e.time)) return false;
  }
  return true;
}

bool SequenceWindowTracker::insertSlow(uint16_t seq, uint16_t sentTs, uint16_t payloadSize,
                                       int64_t time) {
  const uint64_t now = swtTime(time);
  int32_t offset = 0;
  if (!entries_.empty() && !offsetOf(now, offset)) {
    // Some 24 days from the base: the held entries move to a base at now;
    // one that would lie as far before it can no longer be evaluated
    // beside the new one, and the window starts again.
    if (rebaseAt(now)) {
      offset = 0;
    } else {
      reset();
    }
  }
  total_ += payloadSize;
  if (entries_.empty()) {
    base_ = seq;
    timeBase_ = now;
    entries_.push_back(Entry{0, sentTs, true});
    lastInsert_ = now;
    rejects_ = 0;
    return true;
  }
  bool accepted = false;
  // Distances are modulo 65536, so they hold across the wrap. With base_ 100 and 10 slots, end is
  // 110: 105 has toEnd 5 and falls in a held slot, 113 has toLimit 1021 and extends the ring after
  // three gaps, 1134 has toLimit 0 and is refused.
  const auto end = static_cast<uint16_t>(base_ + entries_.size());
  const auto behind = static_cast<uint16_t>(seq - base_);
  const auto toEnd = static_cast<uint16_t>(end - seq);
  const auto toLimit = static_cast<uint16_t>(end + kMaxJump - seq);
  if (behind != 0 && behind >= 0x7FFF) {
    accepted = false;
  } else if (toEnd >= 1 && toEnd <= 0x7FFE) {
    Entry& entry = entries_[behind];
    // A filled slot means a duplicate: the first arrival stays and the packet counts as a refusal.
    if (!entry.present) {
      entry = Entry{offset, sentTs, true};
      accepted = true;
    }
  } else if (toLimit >= 1 && toLimit <= 0x7FFE) {
    const auto missing = static_cast<uint16_t>(seq - end);
    for (uint16_t i = 0; i < missing; ++i) entries_.push_back(Entry{});
    entries_.push_back(Entry{offset, sentTs, true});
    accepted = true;
  }
  if (accepted) {
    lastInsert_ = now;
    rejects_ = 0;
    return true;
  }
  // Refusals in a row end in an empty ring, so a sender whose numbers moved far away is picked up
  // again: once the last accepted packet is more than 1000 ms old, or at the 33rd refusal. The
  // packet that causes the reset is not recorded; the next one starts the window.
  if (lastInsert_ + kStaleMs < now) {
    reset();
  } else if (rejects_++ >= kMaxRejects) {
    reset();
  }
  return false;
}

bool SequenceWindowTracker::evaluate(uint32_t durationMs, SequenceWindowStats& out, int64_t now) {
  if (entries_.empty() || durationMs < 1000 || durationMs > 50000) return false;
  const uint64_t nowMs = swtTime(now);
  // The front slot is a received packet: the first insert fills it, and the removal below stops at
  // a present slot or empties the ring.
  const Entry& first = entries_.front();
  const uint64_t firstTime = arrivalOf(first);
  // Late packets get deferMs_ to fill their gaps: with 2000 and 5000, the window is judged 7000 ms
  // after its first packet arrived.
  if (nowMs < firstTime + durationMs + static_cast<uint64_t>(deferMs_)) return false;
  const uint16_t sent0 = first.sentTs;
  const auto limit = static_cast<uint16_t>(sent0 + durationMs);
  size_t boundary = entries_.size();
  size_t lastPresent = 0;
  uint32_t n = 1;
  int32_t minOff = 0;
  int32_t maxOff = 0;
  for (size_t i = 1; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.present) continue;
    // At or past the limit in wrapping sender time. With sent0 65000 and 2000 ms, limit is 1464: a
    // packet sent at 1500 gives 36 and closes the window, one sent at 65500 gives 64036 and stays
    // inside.
    if (static_cast<uint16_t>(e.sentTs - limit) < 0x7FFF) {
      boundary = i;
      break;
    }
    ++n;
    lastPresent = i;
    const int32_t off = static_cast<int16_t>(e.sentTs - sent0);
    minOff = std::min(minOff, off);
    maxOff = std::max(maxOff, off);
  }
  const auto smallest = static_cast<uint16_t>(sent0 + minOff);
  // Measured up to the packet that opens the next window if there is one, otherwise between the
  // extreme sender times held.
  const uint16_t span = boundary < entries_.size()
                            ? static_cast<uint16_t>(entries_[boundary].sentTs - smallest)
                            : static_cast<uint16_t>(maxOff - minOff);
  bool computed = false;
  if (n >= kMinPresent) {
    if (span == 0) return false;
    // One sort space for every tracker of the thread: the evaluations run
    // one at a time on the main queue, and a tracker's own would cost each
    // packet's statistics a cache line.
    static thread_local std::vector<int32_t> delays;
    delays.clear();
    const uint64_t time0 = firstTime;
    for (size_t i = 0; i <= lastPresent; ++i) {
      const Entry& e = entries_[i];
      if (!e.present) continue;
      // Extra transit time against the first packet: sent 40 ms after it and arrived 55 ms after
      // it gives 15.
      delays.push_back(
          static_cast<int32_t>(arrivalOf(e) - static_cast<uint16_t>(e.sentTs - sent0) - time0));
    }
    std::sort(delays.begin(), delays.end());
    const size_t count = delays.size();
    const int64_t b = std::min<int64_t>(delays.front(), 0);
    const auto expected = static_cast<uint32_t>(lastPresent + 1);
    auto within = [&](int64_t bound) {
      const auto c =
          std::count_if(delays.begin(), delays.end(), [&](int32_t d) { return d - b < bound; });
      // Lost packets are in `expected` but not in `delays`, so they lower the share as late ones
      // do: 5 in time of 7 expected give 71.
      return static_cast<uint8_t>(static_cast<double>(c) * 100.0 / expected);
    };
    auto pick = [&](double fraction) {
      // With 10 delays, 0.95 gives 9.5, cut to 9, so the ninth smallest is taken.
      const auto k = static_cast<size_t>(fraction * static_cast<double>(count));
      return swtCap(delays[k == 0 ? 0 : k - 1] - b);
    };
    out = SequenceWindowStats{};
    out.within400 = within(400);
    out.within800 = within(800);
    out.received = static_cast<uint8_t>(static_cast<double>(count) * 100.0 / expected);
    out.beginTime = firstTime;
    out.endTime = arrivalOf(entries_[lastPresent]);
    out.expected = static_cast<uint16_t>(expected);
    out.span = span;
    out.bitrateKbps = static_cast<uint16_t>(uint64_t{total_} * 8 / span);
    out.jitter100 = swtCap(delays.back() - b);
    out.jitter95 = pick(0.95);
    out.jitter90 = pick(0.9);
    out.jitter80 = pick(0.8);
    total_ = 0;
    computed = true;
  }
  // The window goes even when it held too few packets for a result; base_ moves along so that slot
  // 0 keeps its number.
  const size_t removed = boundary;
  entries_.pop_front(removed);
  base_ = static_cast<uint16_t>(base_ + removed);
  return computed;
}

// ---- StreamReceiveStats

StreamReceiveStats::StreamReceiveStats(std::function<uint16_t()> delay)
    : delay_(std::move(delay)) {}

StreamReceiveStats::~StreamReceiveStats() = default;

// Turning on a tracker that is already on keeps its packets. secondOn_ has to mirror the optional,
// because record tests the flag and then dereferences.
void StreamReceiveStats::enableSecondTracker(bool on) {
  if (on && !second_) {
    second_.emplace(kDeferMs);
  } else if (!on) {
    second_.reset();
  }
  secondOn_ = second_.has_value();
}

void StreamReceiveStats::enableBurstTracker(bool on) {
  if (on && !burst_) {
    burst_.emplace([] { return xpal_tick_now(); }, kBurstWindowMs);
  } else if (!on) {
    burst_.reset();
  }
  burstOn_ = burst_.has_value();
}

// Picks the shift that makes `seq` follow the last number: with 500 recorded last and a restart at
// 7, offset_ is 494, so 7 becomes 501 and 8 becomes 502.
void StreamReceiveStats::continueNumbering(uint16_t seq) {
  offset_ = static_cast<uint16_t>(unwrapBase_ + 1 - seq);
  pending_ = false;
}

uint64_t StreamReceiveStats::nowTick() { return xpal_tick_now(); }

int StreamReceiveStats::onFrame(const SAudioFrame& frame) {
  record(frame.sequence, static_cast<uint16_t>(frame.timestamp),
         static_cast<uint16_t>(std::min<size_t>(frame.payload.size(), 0xFFFF)), frame.receiveTick,
         (frame.source & 1) != 0);
  return 0;
}

bool StreamReceiveStats::fillFrom(SequenceWindowTracker& tracker, uint64_t now,
                                  ReceiveQualityStats& out) {
  SequenceWindowStats stats;
  if (!tracker.evaluate(kWindowMs, stats, static_cast<int64_t>(now))) return false;
  // Read before `out` is cleared, so that without a callback the caller's earlier delay survives.
  const uint16_t delay = delay_ ? delay_() : out.delay;
  out = ReceiveQualityStats{};
  out.delay = delay;
  out.bitrateKbps = stats.bitrateKbps;
  out.jitter100 = stats.jitter100;
  out.jitter95 = stats.jitter95;
  out.jitter90 = stats.jitter90;
  out.jitter80 = stats.jitter80;
  // Shares that arrived become shares that did not, so a late packet counts as lost here: 90
  // within 400 ms gives 10.
  out.loss400 = static_cast<uint8_t>(100 - stats.within400);
  out.loss800 = static_cast<uint8_t>(100 - stats.within800);
  out.loss = static_cast<uint8_t>(100 - stats.received);
  out.durationMs = stats.span;
  out.expected = stats.expected;
  out.beginTs = stats.beginTime;
  out.minDelay = 0;
  out.beginSeq = 2;
  return true;
}

bool StreamReceiveStats::calculate(uint64_t now, ReceiveQualityStats& out) {
  return fillFrom(main_, now, out);
}

bool StreamReceiveStats::calculateSecond(uint64_t now, ReceiveQualityStats& out) {
  return second_ ? fillFrom(*second_, now, out) : false;
}

uint16_t StreamReceiveStats::burst() {
  uint16_t value = 0;
  if (burst_) burst_->calcBurst(kWindowMs, value);
  return value;
}

void StreamReceiveStats::reset() {
  main_.reset();
  pending_ = false;
  offset_ = 0;
  if (second_) second_->reset();
  if (burst_) burst_->reset();
}

// The last number is taken with its shift already applied, so numbering keeps rising over several
// restarts.
void StreamReceiveStats::rebase() {
  uint16_t last = 0;
  if (main_.lastSeq(last)) {
    pending_ = true;
    unwrapBase_ = last;
  } else {
    pending_ = false;
    offset_ = 0;
  }
}

}  // namespace zorva::rtc
