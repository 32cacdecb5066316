// A fixed random source, and a small in-test bottleneck for driving one sender packet by packet: a
// drop-tail queue of `queue_bytes` at `rate_bps`, a base round trip, every
// packet acknowledged on its own, a drop declared lost one round trip
// after its send. The sender's window and pacing rate gate each send.
#ifndef ZP_TESTS_NYT_CC_LINK_RIG_H
#define ZP_TESTS_NYT_CC_LINK_RIG_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "nyt/congestion/send_algorithm.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {

// Gives the same 64-bit draw every time.
class CcFixedRandom : public RandomSource {
 public:
  explicit CcFixedRandom(uint64_t value) : value_(value) {}
  void RandBytes(void* buffer, size_t n) override {
    std::memset(buffer, 0, n);
    std::memcpy(buffer, &value_, std::min(n, sizeof(value_)));
  }

 private:
  uint64_t value_;
};

// The two figures the model-based senders read from the path's map.
class CcRigUnackedMap : public UnackedPacketMap {
 public:
  uint32_t bytes_in_flight() const override { return in_flight; }
  PacketNumber least_unacked() const override { return least; }
  uint32_t in_flight = 0;
  PacketNumber least;
};

struct CcLinkRig {
  int64_t rate_bps = 10000000;
  int64_t rtt = 40000;
  uint32_t queue_bytes = 1000000;
  int64_t now = 1000000;
  RttStats rtt_stats;
  CcRigUnackedMap map;
  uint64_t lost_packets = 0;
  uint64_t acked_packets = 0;

  // Runs until `until`; `after_event` sees each congestion event's time.
  void Run(SendAlgorithm& s, int64_t until, const std::function<void(int64_t)>& after_event = {}) {
    while (now < until) {
      int64_t send_at = std::numeric_limits<int64_t>::max();
      if (s.TimeUntilSend(now, map.in_flight, true) == 0) {
        const int64_t pace = s.PacingRate().ToBitsPerSecond();
        send_at = pace > 0 ? std::max(now, next_pace_) : now;
      }
      const int64_t event_at = events_.empty() ? std::numeric_limits<int64_t>::max() : events_.begin()->first;
      if (send_at == std::numeric_limits<int64_t>::max() && event_at == std::numeric_limits<int64_t>::max()) return;
      if (send_at <= event_at) {
        now = send_at;
        Send(s);
      } else {
        now = event_at;
        const Event e = events_.begin()->second;
        events_.erase(events_.begin());
        Deliver(s, e);
        if (after_event) after_event(now);
      }
    }
  }

 private:
  struct Event {
    uint32_t number;
    int64_t sent;
    bool lost;
  };

  void Send(SendAlgorithm& s) {
    const uint32_t n = next_++;
    s.OnPacketSent(now, map.in_flight, PacketNumber::FromWire(n), kSegmentSize, true);
    map.in_flight += kSegmentSize;
    outstanding_.insert(n);
    map.least = PacketNumber::FromWire(*outstanding_.begin());
    const int64_t pace = s.PacingRate().ToBitsPerSecond();
    if (pace > 0 && pace != std::numeric_limits<int64_t>::max()) {
      next_pace_ = now + static_cast<int64_t>(kSegmentSize) * 8000000 / pace;
    }
    const int64_t tx = static_cast<int64_t>(kSegmentSize) * 8000000 / rate_bps;
    const int64_t start = std::max(now, link_free_);
    const int64_t queued_bytes = (start - now) * rate_bps / 8000000;
    if (queued_bytes + kSegmentSize > queue_bytes) {
      events_.emplace(now + rtt + 2 * tx, Event{n, now, true});
      return;
    }
    link_free_ = start + tx;
    events_.emplace(link_free_ + rtt, Event{n, now, false});
  }

  void Deliver(SendAlgorithm& s, const Event& e) {
    const uint32_t prior = map.in_flight;
    map.in_flight -= kSegmentSize;
    outstanding_.erase(e.number);
    map.least = outstanding_.empty() ? PacketNumber::FromWire(next_) : PacketNumber::FromWire(*outstanding_.begin());
    if (e.lost) {
      ++lost_packets;
      const LostPacket lost[] = {{PacketNumber::FromWire(e.number), kSegmentSize}};
      s.OnCongestionEvent(false, prior, now, {}, lost);
      return;
    }
    ++acked_packets;
    const bool updated = rtt_stats.UpdateRtt(now - e.sent, 0, now);
    const AckedPacket acked[] = {{PacketNumber::FromWire(e.number), kSegmentSize, now - rtt / 2, 0}};
    s.OnCongestionEvent(updated, prior, now, acked, {});
  }

  uint32_t next_ = 1;
  int64_t next_pace_ = 0;
  int64_t link_free_ = 0;
  std::set<uint32_t> outstanding_;
  std::multimap<int64_t, Event> events_;
};

}  // namespace zorva::nyt

#endif  // ZP_TESTS_NYT_CC_LINK_RIG_H
