/*
 * Turns packet arrivals into loss, jitter and bitrate figures per time window. addPacket() files a
 * packet by sequence number and by arrival time; calculate() picks the window by arrival time,
 * derives the sequence range from it and compares what was received with what that range should
 * hold. ReceiveStat uses 32-bit numbers in sorted tables; RingReceiveStat uses 16-bit numbers in a
 * slot ring and adds figures for packets not resent and for loss runs. lastSeq_ and lastRts_ carry
 * the end of one window into the next. The holders at the end feed packets in and add the peer's
 * delay.
 */
#include "rtc/media_transport/receive_stat.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/media_records.h"

namespace zorva::rtc {

namespace {

// a is after b in 32-bit sequence space.
bool rsAfter32(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) < 0; }
// The signed difference makes the order survive a wrap: a = 2 and b = 65534 give b - a = -4, so 2
// counts as after 65534.
bool rsAfter16(uint16_t a, uint16_t b) { return static_cast<int16_t>(b - a) < 0; }

// Percent of `expected` not counted in `got`, rounded up.
uint8_t rsLossPercent(uint32_t expected, uint32_t got) {
  // Needs `expected` above zero and `got` not above it. Rounding up keeps a single loss visible:
  // 199 of 200 gives (100 + 199) / 200 = 1, not 0.
  return static_cast<uint8_t>(((expected - got) * 100 + expected - 1) / expected);
}

// The cancel rules common to both generations; true when the window may be
// calculated.
bool rsWindowDue(uint64_t nowMs, uint64_t lastRts, uint32_t durationMs, uint32_t deferMs) {
  if (durationMs < ReceiveStat::kMinDurationMs || durationMs > ReceiveStat::kMaxDurationMs) {
    base::log(base::kLogDebug,
              "[warn] cancel calculate. reason: invalid durationMs %u, supposed between [%u, %u]",
              durationMs, ReceiveStat::kMinDurationMs, ReceiveStat::kMaxDurationMs);
    return false;
  }
  // With lastRts 10000, durationMs 2000 and deferMs 500 the window is due from 12500 on. Passing
  // this test also means that nowMs - deferMs in the callers cannot go below zero.
  if (nowMs < lastRts + durationMs + deferMs) {
    base::log(base::kLogDebug,
              "[warn] cancel calculate. reason: (nowMs - lastRts) %lu ms < (durationMs + deferMs) "
              "%u ms",
              static_cast<unsigned long>(nowMs - lastRts), durationMs + deferMs);
    return false;
  }
  return true;
}

// The order of the two tests matters: an end before the begin would wrap in the unsigned
// subtraction and look like a very long span. The callers return without a reset, so the packets
// wait for a later, longer window.
bool rsSpanTooShort(uint64_t rtsBegin, uint64_t rtsEnd) {
  if (rtsEnd >= rtsBegin && rtsEnd - rtsBegin >= ReceiveStat::kMinDurationMs) return false;
  base::log(base::kLogDebug, "[warn] cancel calculate. reason: (rtsBegin - rtsEnd) = (%lu - %lu) = %lu < %u",
            static_cast<unsigned long>(rtsEnd), static_cast<unsigned long>(rtsBegin),
            static_cast<unsigned long>(rtsEnd - rtsBegin), ReceiveStat::kMinDurationMs);
  return true;
}

template <typename T>
T rsPercentile(const std::vector<T>& sorted, double fraction) {
  // `sorted` must be ascending and not empty. The index is cut down, so 50 values at 0.95 read
  // index 47, and a fraction below 1 stays inside the vector.
  return sorted[static_cast<size_t>(fraction * static_cast<double>(sorted.size()))];
}

}  // namespace

// ---- ReceiveStat

void ReceiveStat::addPacket(uint32_t seq, uint32_t sentTs, uint64_t receiveTs,
                            uint32_t payloadSize) {
  // Set before the drop tests, so a packet that is refused below still counts as a sign of life.
  lastReceiveTs_ = receiveTs;
  if (!started_) {
    // Both bases are set one step back so that the first packet falls inside the first window: seq
    // 100 at time 5000 gives lastSeq_ 99 and lastRts_ 4999, and calculate() then expects numbers
    // from 100.
    lastRts_ = receiveTs - 1;
    lastSeq_ = seq - 1;
    maxSeq_ = seq;
    started_ = true;
  }
  // Added ahead of the drop tests, so the bitrate includes the bytes of late and oversized
  // packets.
  total_ += payloadSize;
  // A number before lastSeq_ belongs to a window already reported. The signed difference handles
  // the wrap: lastSeq_ 0xFFFFFFFE and seq 3 differ by 5, so the packet is kept.
  if (static_cast<int32_t>(seq - lastSeq_) < 0) {
    base::log(base::kLogDebug, "[warn] drop seq %u. reason: seq %u < lastSeq %u.", seq, seq,
              lastSeq_);
    return;
  }
  if (lastRts_ > receiveTs) {
    base::log(base::kLogDebug, "[warn] drop seq %u. reason: receiveTs %lu < lastRts %lu.", seq,
              static_cast<unsigned long>(receiveTs), static_cast<unsigned long>(lastRts_));
    return;
  }
  if (payloadSize > kMaxPayload) {
    base::log(base::kLogDebug, "[warn] drop seq %u. reason: payloadSize %u > %u.", seq,
              payloadSize, kMaxPayload);
    return;
  }
  // A full table means that no window has emptied it for long. Everything goes, this packet
  // included, and the next packet sets new bases.
  if (seqPackets_.size() >= kMaxPackets) {
    base::log(base::kLogDebug, "[warn] drop seq %u. reason: seqPackets.size() %zu > %u.", seq,
              seqPackets_.size(), static_cast<unsigned>(kMaxPackets));
    reset();
    return;
  }
  // Packets mostly arrive in order: the back is tried before a search.
  if (seqPackets_.empty() || seqPackets_.back().seq < seq) {
    // The table is in plain numeric order, not sequence order: after a wrap, seq 0 goes in front
    // of 0xFFFFFFFF. calculate() allows for that with two ranges.
    seqPackets_.push_back(Entry{seq, sentTs, payloadSize, receiveTs});
  } else {
    // The back is not below seq here, so the search cannot return end(). A repeated number keeps
    // its first arrival time, although the arrival list below takes both.
    auto at = std::lower_bound(seqPackets_.begin(), seqPackets_.end(), seq,
                               [](const Entry& e, uint32_t s) { return e.seq < s; });
    if (at->seq != seq) seqPackets_.insert(at, Entry{seq, sentTs, payloadSize, receiveTs});
  }
  // Kept ascending by time because calculate() bisects it; arrivals of the same millisecond stay
  // in the order they came.
  if (rtsPackets_.empty() || rtsPackets_.back().receiveTs <= receiveTs) {
    rtsPackets_.push_back(Arrival{receiveTs, seq});
  } else {
    rtsPackets_.insert(
        std::upper_bound(rtsPackets_.begin(), rtsPackets_.end(), receiveTs,
                         [](uint64_t t, const Arrival& a) { return t < a.receiveTs; }),
        Arrival{receiveTs, seq});
  }
  if (rsAfter32(seq, maxSeq_)) maxSeq_ = seq;
}

// Drops the collected window after an unusable state; the next packet then sets the bases.
// lastReceiveTs_ is kept, unlike in restart().
void ReceiveStat::reset() {
  base::log(base::kLogDebug, "[warn] Receive Stat is to reset. Before: %d %lu %u %u %zu %zu",
            started_ ? 1 : 0, static_cast<unsigned long>(lastRts_), lastSeq_, maxSeq_,
            seqPackets_.size(), rtsPackets_.size());
  started_ = false;
  total_ = 0;
  lastRts_ = 0;
  lastSeq_ = 0;
  maxSeq_ = 0;
  seqPackets_.clear();
  rtsPackets_.clear();
}

// Returns to the state before any packet, lastReceiveTs_ included, so that a reused object shows
// no trace of the earlier stream.
void ReceiveStat::restart() {
  started_ = false;
  lastRts_ = 0;
  lastSeq_ = 0;
  maxSeq_ = 0;
  lastReceiveTs_ = 0;
  total_ = 0;
  seqPackets_.clear();
  rtsPackets_.clear();
}

// True when `out` holds a finished window, whose packets are then removed. On false `out` may
// already have been written and must not be used. A window that is not due or too short keeps its
// packets for the next call, while an implausible one resets the statistics.
bool ReceiveStat::calculate(uint64_t nowMs, uint32_t durationMs, ReceiveQualityStats& out) {
  if (lastRts_ > nowMs) {
    base::log(base::kLogDebug, "[warn] cancel calculate. reason: nowMs %lu < lastRts %lu",
              static_cast<unsigned long>(nowMs), static_cast<unsigned long>(lastRts_));
    return false;
  }
  if (!rsWindowDue(nowMs, lastRts_, durationMs, deferMs_)) return false;
  // After a silent window the next packet starts a new base, so numbers missed during the silence
  // are not reported as loss.
  if (rtsPackets_.empty()) {
    base::log(base::kLogDebug, "[warn] cancel calculate. reason: rtsPackets.empty()");
    reset();
    return false;
  }
  auto rtsFrom = [this](uint64_t t) {
    return std::lower_bound(rtsPackets_.begin(), rtsPackets_.end(), t,
                            [](const Arrival& a, uint64_t v) { return a.receiveTs < v; });
  };
  // Arrivals at exactly lastRts_ are included: those that shared the previous window's last
  // millisecond but came after its end entry are still in the list.
  auto begin = rtsFrom(lastRts_);
  if (begin == rtsPackets_.end()) {
    base::log(base::kLogDebug,
              "[warn] cancel calculate. reason: rtsPacket.lower_bound(%lu) is null. "
              "rtsPackets.size() %zu",
              static_cast<unsigned long>(lastRts_), rtsPackets_.size());
    reset();
    return false;
  }
  // The end entry is inclusive and is the first arrival at or after the cutoff. With nowMs 12600
  // and a deferral of 500 the cutoff is 12100, so of arrivals at 12080 and 12130 the window ends
  // with 12130.
  auto end = rtsFrom(nowMs - deferMs_);
  if (end == rtsPackets_.end()) end = std::prev(rtsPackets_.end());
  const uint64_t rtsBegin = begin->receiveTs;
  const uint64_t rtsEnd = end->receiveTs;
  if (rsSpanTooShort(rtsBegin, rtsEnd)) return false;
  // Starts from the previous window's end rather than from the lowest number received, so packets
  // lost at the start of this window count as lost.
  const uint32_t first = lastSeq_ + 1;
  uint32_t last = begin->seq;
  const auto stop = std::next(end);
  for (auto it = begin; it != stop; ++it) {
    if (rsAfter32(it->seq, last)) last = it->seq;
  }
  // Also catches a `last` behind `first`: 99 - 101 wraps to 4294967294, far above the upper limit.
  if (last - first < kMinExpected || last - first > kMaxPackets) {
    base::log(base::kLogDebug,
              "[warn] cancel calculate. reason: invalid seq distance (%u - %u) = %u. supposed "
              "between [%u, %u]",
              last, first, last - first, kMinExpected, static_cast<unsigned>(kMaxPackets));
    reset();
    return false;
  }
  // The next window expects numbers from last + 1, so no sequence number is charged to two
  // windows.
  lastRts_ = rtsEnd;
  lastSeq_ = last;
  // Holds pointers into seqPackets_, so that table must not change while the window is read.
  std::vector<const Entry*>& window = window_;
  window.clear();
  auto seqFrom = [this](uint32_t s) {
    return std::lower_bound(seqPackets_.begin(), seqPackets_.end(), s,
                            [](const Entry& e, uint32_t v) { return e.seq < v; });
  };
  auto seqAfter = [this](uint32_t s) {
    return std::upper_bound(seqPackets_.begin(), seqPackets_.end(), s,
                            [](uint32_t v, const Entry& e) { return v < e.seq; });
  };
  // The window's packets as index ranges: one, or two when the numbers wrap
  // (the back of the table first).
  struct Range {
    size_t from;
    size_t to;
  };
  Range ranges[2] = {{0, 0}, {0, 0}};
  auto indexOf = [this](auto it) { return static_cast<size_t>(it - seqPackets_.begin()); };
  // Packets are chosen by number, not by arrival: one that came during the deferral still counts
  // if its number is in range. With first 0xFFFFFFFE and last 1, range 0 runs from 0xFFFFFFFE to
  // the table's end and range 1 covers 0 and 1, which keeps the window in sending order.
  if (last >= first) {
    ranges[0] = {indexOf(seqFrom(first)), indexOf(seqAfter(last))};
  } else {
    ranges[0] = {indexOf(seqFrom(first)), seqPackets_.size()};
    ranges[1] = {0, indexOf(seqAfter(last))};
  }
  for (const Range& r : ranges) {
    for (size_t i = r.from; i < r.to; ++i) window.push_back(&seqPackets_[i]);
  }
  if (window.empty()) {
    base::log(base::kLogDebug, "[warn] cancel calculate. reason: empty packets for seq in (%u, %u)",
              first, last);
    return false;
  }

  std::vector<int64_t>& delays = delays_;
  delays.clear();
  const uint32_t sent0 = window.front()->sentTs;
  // Arrival time minus sending offset, so the two clocks need not agree. Packets sent at 100, 120
  // and 140 and received at 5000, 5025 and 5040 give 5000, 5005 and 5000, hence spreads of 0, 5
  // and 0. The 32-bit cast keeps the offset right when sentTs wraps.
  for (const Entry* e : window) {
    delays.push_back(static_cast<int64_t>(e->receiveTs) -
                     static_cast<int64_t>(static_cast<uint32_t>(e->sentTs - sent0)));
  }
  std::sort(delays.begin(), delays.end());
  const int64_t minD = delays.front();
  std::vector<uint32_t>& spreads = spreads_;
  spreads.clear();
  // Spreads inherit the ascending order of `delays`, which the percentiles and back() below depend
  // on.
  for (int64_t d : delays) spreads.push_back(static_cast<uint32_t>(d - minD));
  const uint32_t expected = last - first + 1;
  // A packet 400 ms or more behind the fastest one counts as lost in loss400. With 100 expected,
  // 98 received and 95 of them under 400 ms, loss is 2 and loss400 is 5.
  const auto c400 = static_cast<uint32_t>(
      std::count_if(spreads.begin(), spreads.end(), [](uint32_t j) { return j < 400; }));
  const auto c800 = static_cast<uint32_t>(
      std::count_if(spreads.begin(), spreads.end(), [](uint32_t j) { return j < 800; }));
  const auto received = static_cast<uint32_t>(spreads.size());
  out = ReceiveQualityStats{};
  out.beginSeq = first;
  out.expected = static_cast<uint16_t>(expected);
  out.durationMs = static_cast<uint16_t>(rtsEnd - rtsBegin);
  out.beginTs = rtsBegin;
  // Bytes times 8 over milliseconds is kilobits per second: 25000 bytes in 2000 ms give 100.
  out.bitrateKbps =
      out.durationMs != 0 ? static_cast<uint16_t>(total_ * 8 / out.durationMs) : 0;
  // An offset against the window's first arrival, not a travel time, since the sender's clock is
  // unknown here.
  out.minDelay = static_cast<uint16_t>(minD - static_cast<int64_t>(rtsBegin));
  out.jitter100 = static_cast<uint16_t>(spreads.back());
  out.jitter95 = static_cast<uint16_t>(rsPercentile(spreads, 0.95));
  out.jitter90 = static_cast<uint16_t>(rsPercentile(spreads, 0.9));
  out.jitter80 = static_cast<uint16_t>(rsPercentile(spreads, 0.8));
  out.loss400 = rsLossPercent(expected, c400);
  out.loss800 = rsLossPercent(expected, c800);
  out.loss = rsLossPercent(expected, received);
  // `expected` is one more than the distance tested above, so a distance of exactly kMaxPackets
  // passes there and is refused here.
  const auto e16 = static_cast<uint16_t>(expected);
  if (e16 < kMinExpected || e16 > kMaxPackets) {
    base::log(base::kLogDebug, "[warn] dump: %lu %lu %u %u\n", static_cast<unsigned long>(rtsBegin),
              static_cast<unsigned long>(rtsEnd), first, last);
    // The dump has to come before reset(), which empties the table these pointers lead into.
    for (const Entry* e : window) {
      base::log(base::kLogDebug, "%u %u %lu %u\n", e->seq, e->sentTs,
                static_cast<unsigned long>(e->receiveTs), e->payloadSize);
    }
    reset();
    return false;
  }
  rtsPackets_.erase(begin, stop);
  // The back range first: erasing it leaves the front range's indexes valid.
  window.clear();
  seqPackets_.erase(seqPackets_.begin() + static_cast<std::ptrdiff_t>(ranges[0].from),
                    seqPackets_.begin() + static_cast<std::ptrdiff_t>(ranges[0].to));
  // Without a wrap this range is 0 to 0 and removes nothing.
  seqPackets_.erase(seqPackets_.begin() + static_cast<std::ptrdiff_t>(ranges[1].from),
                    seqPackets_.begin() + static_cast<std::ptrdiff_t>(ranges[1].to));
  total_ = 0;
  return true;
}

// ---- RingReceiveStat

RingReceiveStat::RingReceiveStat(uint32_t deferMs) : deferMs_(deferMs) {
  // Room is taken once, so that packets and windows within these sizes need no further allocation.
  rtsList_.reserve(4998);
  seqIndex_.reserve(kMaxPacketsRing);
  notResent_.reserve(kMaxPacketsRing);
  delays_.reserve(kMaxPacketsRing);
  runs_.reserve(kMaxPacketsRing);
}

void RingReceiveStat::addPacket(uint16_t seq, uint16_t sentTs, uint64_t receiveTs,
                                uint32_t payloadSize, uint8_t mark) {
  lastReceiveTs_ = receiveTs;
  // With gapFlag_ set, a jump upward is noted as a gap that fill() does not charge as loss:
  // maxSeq_ 100 followed by seq 150 excuses 101 to 149. A number that is not higher empties the
  // list instead. This must run before maxSeq_ moves to the new packet.
  if (gapFlag_ && started_) {
    if (maxSeq_ < seq) {
      gaps_.push_back(Gap{maxSeq_, seq});
    } else {
      gaps_.clear();
    }
    gapFlag_ = false;
  }
  if (!started_) {
    lastRts_ = receiveTs - 1;
    // The cast matters at zero: a first seq of 0 gives lastSeq_ 65535, and adding 1 in calculate()
    // returns to 0.
    lastSeq_ = static_cast<uint16_t>(seq - 1);
    maxSeq_ = seq;
    started_ = true;
  }
  total_ += payloadSize;
  // Compared in 16 bits, so with lastSeq_ 65530 a seq of 4 is 10 ahead and is kept.
  if (static_cast<int16_t>(seq - lastSeq_) < 0) {
    base::log(base::kLogDebug, "[warn] drop seq %u. reason: seq %u < lastSeq %u.", seq, seq,
              lastSeq_);
    return;
  }
  if (payloadSize > ReceiveStat::kMaxPayload) {
    base::log(base::kLogDebug, "[warn] drop seq %u. reason: payloadSize %u > %u.", seq,
              payloadSize, ReceiveStat::kMaxPayload);
    return;
  }
  if (count_ >= kMaxPacketsRing) {
    base::log(base::kLogDebug, "[warn] drop seq %u. reason: seqPacketsSize %u > %u.", seq,
              count_, static_cast<unsigned>(kMaxPacketsRing));
    reset();
    return;
  }
  rtsList_.push_back(Arrival{receiveTs, seq});
  // The mask replaces a modulo and needs kSlots to be a power of two.
  Slot& slot = ring_[seq & (kSlots - 1)];
  // A receiveTs of 0 marks a free slot. Writing over an occupied one leaves count_ alone, and a
  // repeated number takes its latest arrival time, whereas ReceiveStat keeps the first.
  if (slot.receiveTs == 0) ++count_;
  slot = Slot{seq, sentTs, payloadSize, receiveTs, mark};
  if (rsAfter16(seq, maxSeq_)) maxSeq_ = seq;
}

// Harmless to repeat: a number listed twice in rtsList_ lowers count_ once, because the second
// call finds the slot free.
void RingReceiveStat::clearSlot(uint16_t seq) {
  Slot& slot = ring_[seq & (kSlots - 1)];
  if (slot.receiveTs == 0) return;
  slot.receiveTs = 0;
  --count_;
}

// Frees slots through the arrival list instead of walking the whole ring, so the list must be
// cleared last. The noted gaps and lastReceiveTs_ are kept.
void RingReceiveStat::reset() {
  base::log(base::kLogDebug, "[warn] Receive Stat is to reset. Before: %d %lu %u %u %zu",
            started_ ? 1 : 0, static_cast<unsigned long>(lastRts_), lastSeq_, maxSeq_,
            rtsList_.size());
  started_ = false;
  lastRts_ = 0;
  lastSeq_ = 0;
  maxSeq_ = 0;
  total_ = 0;
  for (const Arrival& a : rtsList_) clearSlot(a.seq);
  rtsList_.clear();
}

// Follows the steps of ReceiveStat::calculate() on the ring. `other` and `burst` may be null, and
// either is left untouched when too few packets were not resent, so the caller should set them
// beforehand. The return value depends on the figures in `out` alone.
bool RingReceiveStat::calculate(uint64_t nowMs, uint32_t durationMs, ReceiveQualityStats& out,
                                ReceiveQualityStats* other, uint16_t* burst) {
  if (!started_) {
    base::log(base::kLogDebug, "[warn] cancel calculate. reason: not start");
    return false;
  }
  if (!rsWindowDue(nowMs, lastRts_, durationMs, deferMs_)) return false;
  if (rtsList_.empty()) {
    base::log(base::kLogDebug, "[warn] cancel calculate. reason: rtsList_.empty()");
    reset();
    return false;
  }
  // Bisection over the arrival list, ordered by (time, seq); a plain loop
  // so that a list out of order (receive times going back) stays defined.
  auto below = [](const Arrival& a, uint64_t ts) { return a.receiveTs < ts; };
  auto bisect = [&](size_t lo, uint64_t ts) {
    size_t hi = rtsList_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (below(rtsList_[mid], ts)) lo = mid + 1; else hi = mid;
    }
    return lo;
  };
  const size_t begin = bisect(0, lastRts_);
  if (begin == rtsList_.size()) {
    base::log(base::kLogDebug, "[warn] cancel calculate. reason: null elements in rtsList_");
    reset();
    return false;
  }
  // Searching from `begin` keeps the end entry from falling before it, even when receive times
  // went back.
  size_t end = bisect(begin, nowMs - deferMs_);
  if (end == rtsList_.size()) end = rtsList_.size() - 1;
  const uint64_t rtsBegin = rtsList_[begin].receiveTs;
  const uint64_t rtsEnd = rtsList_[end].receiveTs;
  if (rsSpanTooShort(rtsBegin, rtsEnd)) return false;
  const auto first = static_cast<uint16_t>(lastSeq_ + 1);
  uint16_t last = rtsList_[begin].seq;
  for (size_t i = begin; i <= end; ++i) {
    if (rsAfter16(rtsList_[i].seq, last)) last = rtsList_[i].seq;
  }
  // The cast gives the distance across a wrap: first 65530 and last 20 are 26 apart. A `last`
  // behind `first` comes out near 65535.
  const auto distance = static_cast<uint16_t>(last - first);
  if (distance < ReceiveStat::kMinExpected || distance > kMaxPacketsRing) {
    base::log(base::kLogDebug,
              "[warn] cancel calculate. reason: invalid seq distance (%u - %u) = %u. supposed "
              "between [%u, %u]",
              last, first, distance, ReceiveStat::kMinExpected,
              static_cast<unsigned>(kMaxPacketsRing));
    reset();
    return false;
  }
  lastRts_ = rtsEnd;
  lastSeq_ = last;
  seqIndex_.clear();
  // The exit test comes after the body so that `last` itself is visited and the counter can pass
  // from 65535 to 0, which a plain less-or-equal condition would not allow.
  for (uint16_t s = first;; ++s) {
    if (ring_[s & (kSlots - 1)].receiveTs != 0) seqIndex_.push_back(s);
    if (s == last) break;
  }
  if (seqIndex_.empty()) {
    base::log(base::kLogDebug, "[warn] cancel calculate. reason: empty seqIndex for seq in (%u, %u)",
              first, last);
    return false;
  }
  if (other != nullptr || burst != nullptr) {
    // Bit 0 of the mark sets resent packets apart. Leaving them out shows the loss of the link
    // itself, before resending repaired it.
    notResent_.clear();
    for (uint16_t s : seqIndex_) {
      if ((ring_[s & (kSlots - 1)].mark & 1) == 0) notResent_.push_back(s);
    }
  }
  if (other != nullptr) {
    if (notResent_.empty()) {
      base::log(base::kLogDebug, "[warn] empty seqIndex without rexfer for seq in (%u, %u)", first,
                last);
    } else {
      fill(notResent_, first, last, rtsBegin, rtsEnd, *other);
    }
  }
  if (burst != nullptr) {
    if (notResent_.size() < 3) {
      base::log(base::kLogDebug, "[warn] packets too less in (%u, %u)", first, last);
    } else {
      runs_.clear();
      // A run is the count of numbers missing between neighbours: 10, 11, 14, 15, 20 give runs of
      // 2 and 4. The 16-bit cast holds across a wrap, where 65534 followed by 1 gives 2.
      for (size_t i = 1; i < notResent_.size(); ++i) {
        const uint16_t a = notResent_[i - 1];
        const uint16_t b = notResent_[i];
        // Equal neighbours would turn into a run of 65535.
        if (a == b) continue;
        const auto run = static_cast<uint16_t>(b - a - 1);
        if (run != 0) runs_.push_back(run);
      }
      // A single run is reported as 0, the same as none.
      if (runs_.size() < 2) {
        *burst = 0;
      } else {
        // Ascending, so the k-th value from the back is the k-th longest run: 10 runs give k = 1,
        // the longest, and 50 runs give k = 3, index 47.
        std::sort(runs_.begin(), runs_.end());
        // Single precision, as the receivers this figure is compared with
        // compute it.
        const auto k = static_cast<size_t>(static_cast<float>(runs_.size()) * 0.050000012f + 1.0f);
        *burst = runs_[runs_.size() - std::min(k, runs_.size())];
      }
    }
  }
  const bool ok = fill(seqIndex_, first, last, rtsBegin, rtsEnd, out);
  if (ok) {
    // Slots and total_ are cleared after both fill() calls, which read them. Numbers never
    // received have no slot to free, so walking seqIndex_ is enough.
    for (uint16_t s : seqIndex_) clearSlot(s);
    rtsList_.erase(rtsList_.begin() + static_cast<std::ptrdiff_t>(begin),
                   rtsList_.begin() + static_cast<std::ptrdiff_t>(end) + 1);
    total_ = 0;
  } else {
    reset();
  }
  // A gap that ended before this window cannot affect a later one. Beyond kGapLimit the oldest are
  // given up first.
  while (!gaps_.empty() && (gaps_.front().to < first || gaps_.size() > kGapLimit)) {
    gaps_.erase(gaps_.begin());
  }
  return ok;
}

// Computes the figures for the given numbers, which must not be empty and must be in sending
// order, as the first one supplies the time base. Serves both the full set and the one without
// resent packets, over the same sequence range.
bool RingReceiveStat::fill(const std::vector<uint16_t>& seqs, uint16_t first, uint16_t last,
                           uint64_t rtsBegin, uint64_t rtsEnd, ReceiveQualityStats& out) {
  auto expected = static_cast<uint16_t>(last - first + 1);
  uint32_t skipped = 0;
  for (const Gap& g : gaps_) {
    if (g.from > last) break;
    // Takes off the part of a gap inside the window. For 101 to 200, a gap from 95 to 105 excuses
    // 101 to 104, which is 105 - 101 = 4; one from 120 to 130 excuses 121 to 129, which is 130 -
    // 120 - 1 = 9.
    if (g.from < first && first < g.to && g.to <= last) {
      skipped += static_cast<uint32_t>(g.to - first);
    } else if (g.from >= first && g.to <= last) {
      skipped += static_cast<uint32_t>(g.to - g.from - 1);
    }
  }
  // If the gaps would cover the whole range, `expected` stays as it was, which keeps the loss
  // division below away from zero.
  if (skipped < expected) expected = static_cast<uint16_t>(expected - skipped);
  delays_.clear();
  const uint16_t sent0 = ring_[seqs.front() & (kSlots - 1)].sentTs;
  for (uint16_t s : seqs) {
    const Slot& slot = ring_[s & (kSlots - 1)];
    // The 16-bit difference carries sending times over their wrap: 65530 followed by 10 is 16 ms.
    delays_.push_back(static_cast<int64_t>(slot.receiveTs) -
                      static_cast<uint16_t>(slot.sentTs - sent0));
  }
  std::sort(delays_.begin(), delays_.end());
  const int64_t minD = delays_.front();
  for (int64_t& d : delays_) d = static_cast<uint16_t>(d - minD);
  // Sorted again because the cut to 16 bits can break the order: a spread of 65540 becomes 4.
  std::sort(delays_.begin(), delays_.end());
  const auto c400 = static_cast<uint32_t>(
      std::count_if(delays_.begin(), delays_.end(), [](int64_t j) { return j < 400; }));
  const auto c800 = static_cast<uint32_t>(
      std::count_if(delays_.begin(), delays_.end(), [](int64_t j) { return j < 800; }));
  const auto received = static_cast<uint32_t>(seqs.size());
  out = ReceiveQualityStats{};
  out.beginSeq = first;
  out.expected = expected;
  out.beginTs = rtsBegin;
  out.durationMs = static_cast<uint16_t>(rtsEnd - rtsBegin);
  out.loss400 = rsLossPercent(expected, c400);
  out.loss800 = rsLossPercent(expected, c800);
  out.loss = rsLossPercent(expected, received);
  out.minDelay = static_cast<uint16_t>(minD - static_cast<int64_t>(rtsBegin));
  out.jitter100 = static_cast<uint16_t>(delays_.back());
  out.jitter95 = static_cast<uint16_t>(rsPercentile(delays_, 0.95));
  out.jitter90 = static_cast<uint16_t>(rsPercentile(delays_, 0.9));
  out.jitter80 = static_cast<uint16_t>(rsPercentile(delays_, 0.8));
  out.bitrateKbps =
      out.durationMs != 0 ? static_cast<uint16_t>(total_ * 8 / out.durationMs) : 0;
  // Tested again because gaps taken off can bring `expected` under the minimum although the
  // distance passed. `out` is already written by then.
  if (expected >= ReceiveStat::kMinExpected && expected <= kMaxPacketsRing) return true;
  base::log(base::kLogDebug, "[warn] dump: %lu %lu %u %u\n", static_cast<unsigned long>(rtsBegin),
            static_cast<unsigned long>(rtsEnd), first, last);
  for (uint16_t s : seqs) {
    const Slot& slot = ring_[s & (kSlots - 1)];
    base::log(base::kLogDebug, "%u %u %lu %u\n", slot.seq, slot.sentTs,
              static_cast<unsigned long>(slot.receiveTs), slot.payloadSize);
  }
  return false;
}

// ---- holders

int DataStreamReceiveStats::onPacket(const DataStreamPacket& packet) {
  // Cutting sentTime to 32 bits is enough, as sending times are used as wrapped differences.
  stat_.addPacket(packet.seq, static_cast<uint32_t>(packet.sentTime), packet.receiveTs,
                  static_cast<uint32_t>(packet.payload.size()));
  return 0;
}

bool DataStreamReceiveStats::update(uint64_t nowMs, uint32_t uid, ReceiveQualityStats& out) {
  uint16_t delay = 0;
  // A missing query or a failed one both report a delay of 0, whatever the query left in the
  // variable.
  if (delay_ && !delay_(uid, delay)) delay = 0;
  if (!stat_.calculate(nowMs, kWindowMs, out)) return false;
  // Set last, because calculate() overwrites the whole record.
  out.delay = delay;
  return true;
}

int AudioReceiveStats::onPacket(const MediaPacket& packet) {
  // Number and time are cut to 16 bits to match the ring's arithmetic. `source` becomes the mark
  // whose bit 0 separates resent packets.
  stat_.addPacket(static_cast<uint16_t>(packet.seq), static_cast<uint16_t>(packet.sentTime),
                  packet.receiveTs, static_cast<uint32_t>(packet.payload.size()), packet.source);
  return 0;
}

int AudioReceiveStats::onFrame(const SAudioFrame& frame) {
  // A mark of 0 makes a frame count as not resent.
  stat_.addPacket(frame.sequence, static_cast<uint16_t>(frame.timestamp), frame.receiveTick,
                  static_cast<uint32_t>(frame.payload.size()), 0);
  return 0;
}

bool AudioReceiveStats::update(uint64_t nowMs, uint32_t uid, ReceiveQualityStats& out,
                               ReceiveQualityStats* other, uint16_t* burst) {
  uint16_t delay = 0;
  if (delay_ && !delay_(uid, delay)) delay = 0;
  if (!stat_.calculate(nowMs, kWindowMs, out, other, burst)) return false;
  // The delay goes into `out` alone; `other` does not receive it.
  out.delay = delay;
  return true;
}

}  // namespace zorva::rtc
