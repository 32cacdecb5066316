/*
 * Turns acknowledged probe packets into a bit rate per cluster. OnPacketAcked drops expired
 * clusters, adds the packet to the send side and, if it was in flight, to the arrival sides, then
 * measures both directions. A rate comes out only when each direction has enough packets, bytes
 * and time, and it then also feeds the windowed maximum in best_. Times are in microseconds.
 */
#include "nyt/network/probe_bandwidth_estimator.h"

#include <algorithm>

#include "nyt/base/logging.h"

namespace zorva::nyt {

uint64_t ProbeBandwidthEstimator::Side::UsefulBytes() const {
  // Without its first and last packets a cluster of n has n - 2 left, matching the n - 2 gaps in
  // the spans that OnPacketAcked measures. The sum is widened to 64 bits before adding.
  const uint64_t edges = static_cast<uint64_t>(first.size) + last.size;
  return bytes > edges ? bytes - edges : 0;
}

void ProbeBandwidthEstimator::AddSend(Side& side, int64_t t, uint32_t n) {
  ++side.count;
  side.bytes += n;
  if (!side.last.set || t >= side.last.time) side.last = {t, n, true};
  // After sends at 100, 300 and 200, first is 100, inner is 200 and last is 300, whatever order
  // the acknowledgements came in.
  if (!side.first.set || t < side.first.time) {
    if (side.first.set) {
      side.inner = side.first.time;
      side.inner_set = true;
    }
    side.first = {t, n, true};
  } else if (!side.inner_set || t < side.inner) {
    side.inner = t;
    side.inner_set = true;
  }
}

void ProbeBandwidthEstimator::AddArrival(Side& side, int64_t t, uint64_t n, uint64_t count) {
  side.count += count;
  side.bytes += n;
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
  if (!side.first.set || t <= side.first.time) side.first = {t, size, true};
  // Mirrors AddSend from the other end: a new latest time pushes the previous one into inner, and
  // a time reported late can still replace inner if it lies between the two.
  if (!side.last.set || t > side.last.time) {
    if (side.last.set) {
      side.inner = side.last.time;
      side.inner_set = true;
    }
    side.last = {t, size, true};
  } else if (!side.inner_set || t > side.inner) {
    side.inner = t;
    side.inner_set = true;
  }
}

void ProbeBandwidthEstimator::Expire(int64_t now) {
  // Latest send times only grow: nothing expires before the oldest does, so
  // the walk runs once per expiring cluster, not once per packet.
  if (oldest_latest_send_ >= now - expiry_) return;
  oldest_latest_send_ = INT64_MAX;
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    const Side& send = it->second.send;
    if (send.last.set && send.last.time < now - expiry_) {
      // The cached pointer is cleared before its node is erased; otherwise the next
      // acknowledgement of that cluster would write through a dangling pointer.
      if (&it->second == last_) last_ = nullptr;
      it = clusters_.erase(it);
      continue;
    }
    if (send.last.set) oldest_latest_send_ = std::min(oldest_latest_send_, send.last.time);
    ++it;
  }
}

int64_t ProbeBandwidthEstimator::OnPacketAcked(uint32_t id, uint64_t cluster_min_bytes, int64_t send_time,
                                               int64_t receive_time, uint32_t size, int64_t now, bool in_flight) {
  Expire(now);
  // Acknowledgements come in runs of one cluster: its node is kept at hand
  // (map nodes stay put until erased).
  if (last_ == nullptr || last_id_ != id) {
    last_ = &clusters_[id];
    last_id_ = id;
  }
  ClusterStats& c = *last_;
  AddSend(c.send, send_time, size);
  oldest_latest_send_ = std::min(oldest_latest_send_, c.send.last.time);
  if (in_flight) {
    AddArrival(c.acked, now, size, 1);
    if (receive_time >= 0) {
      // Packets without a receive time are held back once the cluster has had one with it, and are
      // credited to the next packet that has one.
      AddArrival(c.received, receive_time, size + c.pending_bytes, 1 + c.pending_count);
      c.pending_bytes = 0;
      c.pending_count = 0;
    } else if (c.received.count > 0) {
      c.pending_bytes += size;
      ++c.pending_count;
    }
  }
  const uint64_t sent_beyond_edges = c.send.count >= 2 ? c.send.count - 2 : 0;
  // With 30 packets acknowledged, 28 lie beyond the edges and 25 are required on each side. Small
  // clusters still need 5, so fewer than 7 packets never give a rate.
  uint64_t min_packets = static_cast<uint64_t>(static_cast<double>(sent_beyond_edges) * 0.9);
  if (min_packets < 6) min_packets = 5;
  const uint64_t min_bytes = static_cast<uint64_t>(0.9 * static_cast<double>(cluster_min_bytes));

  struct Span {
    uint64_t bytes;
    int64_t span;
    bool usable;
  };
  auto usable = [&](const Side& s, bool send_side) {
    Span r{s.UsefulBytes(), 0, false};
    if (!s.first.set || !s.last.set || !s.inner_set) return r;
    // Sending is timed from the second packet to the last, arrival from the first to the second
    // last. 33600 useful bytes over 30000 us give 8960000 bit/s.
    r.span = send_side ? s.last.time - s.inner : s.inner - s.first.time;
    const uint64_t beyond = s.count >= 2 ? s.count - 2 : 0;
    r.usable = beyond >= min_packets && r.bytes >= min_bytes && r.span >= kMinSpan && r.span <= kMaxSpan;
    return r;
  };
  const bool use_receive = c.received.count > 0;
  const Span send = usable(c.send, true);
  const Span second = usable(use_receive ? c.received : c.acked, false);
  if (!send.usable || !second.usable) return 0;
  NYT_LOG(0) << "send size/interval is : " << send.bytes << "/" << send.span << "; use "
             << (use_receive ? "receive" : "acked") << " rate, size/interval is : " << second.bytes << "/"
             << second.span;
  const int64_t send_rate = static_cast<int64_t>(send.bytes * 8000000 / static_cast<uint64_t>(send.span));
  const int64_t second_rate = static_cast<int64_t>(second.bytes * 8000000 / static_cast<uint64_t>(second.span));
  const int64_t estimate = std::min(send_rate, second_rate);
  if (estimate != 0) best_.Update(estimate, now);
  return estimate;
}

}  // namespace zorva::nyt
