/*
 * Runs probe clusters one at a time in the order added: Activate marks the front one as being
 * sent, OnPacketSent counts against it and removes it when done, and the next then waits for
 * another Activate.
 */
#include "nyt/network/probe_cluster_queue.h"

#include "nyt/base/logging.h"

namespace zorva::nyt {

void ProbeClusterQueue::Add(int64_t bit_rate, int64_t duration, uint32_t min_probes, uint32_t id, int64_t now) {
  if (bit_rate <= 0 || bit_rate == INT64_MAX) return;
  ProbeCluster c;
  c.bit_rate = bit_rate;
  c.id = id;
  c.min_probes = min_probes;
  // A rate of 8000000 bit/s over 30000 us asks for 30000 bytes.
  c.min_bytes = static_cast<uint64_t>(bit_rate / 8 * duration / 1000000);
  c.creation_time = now;
  clusters_.push_back(c);
}

void ProbeClusterQueue::Activate(int64_t now) {
  if (clusters_.empty()) return;
  clusters_.front().start_time = now;
  active_ = true;
  NYT_LOG(0) << "set probe active";
  if (delegate_ != nullptr) delegate_->OnProbeActive(clusters_.front());
  NYT_LOG(0) << "probe bitrate is " << clusters_.front().bit_rate / 1000;
}

void ProbeClusterQueue::OnPacketSent(int64_t now, uint64_t bytes) {
  if (!active_ || clusters_.empty()) return;
  ProbeCluster& c = clusters_.front();
  if (c.first_send_time == 0) c.first_send_time = now;
  c.bytes_sent += bytes;
  ++c.probes_sent;
  const bool done = now - c.first_send_time > kMaxSendTime || (c.bytes_sent >= c.min_bytes && c.probes_sent >= c.min_probes);
  if (!done) return;
  // Copied because pop_front destroys what c refers to. The flag is cleared before the delegate is
  // called, so a delegate that reads the queue's state finds it inactive.
  const ProbeCluster finished = c;
  clusters_.pop_front();
  active_ = false;
  NYT_LOG(0) << "set probe inactive";
  if (delegate_ != nullptr) delegate_->OnProbeInactive(finished);
}

void ProbeClusterQueue::Expire(int64_t now) {
  while (!clusters_.empty() && now - clusters_.front().creation_time > kMaxAge) {
    clusters_.pop_front();
    active_ = false;
  }
}

void ProbeClusterQueue::Clear() {
  clusters_.clear();
  active_ = false;
}

}  // namespace zorva::nyt
