/*
 * Matches acknowledgements and losses against a queue of recorded sends and turns them into
 * per-period figures. Sending fills the queue; congestion events add to the period counters and
 * feed the timing rings, and the event that ends a period computes its figures and resets the
 * counters. OnStat returns those stored figures but derives the jitter from the rings at the
 * moment of the call.
 */
#include "nyt/congestion/packet_ack_stat.h"

#include <algorithm>
#include <limits>

#include "nyt/base/logging.h"

namespace zorva::nyt {

// Keeps sum equal to the total of the held values, so Average needs no loop. Once the ring is
// full, next points at the oldest value, which has to leave the sum before it is overwritten.
void PacketAckStat::TimingRing::Add(int64_t v) {
  if (count == kTimingWindow) {
    sum -= values[next];
  } else {
    ++count;
  }
  values[next] = v;
  sum += v;
  next = (next + 1) % kTimingWindow;
}

void PacketAckStat::OnPacketSent(int64_t sent_time, uint32_t /*bytes_in_flight*/, PacketNumber packet_number,
                                 uint32_t bytes, bool has_retransmittable_data) {
  if (!has_retransmittable_data) return;
  if (!sent_packets_.Insert(packet_number, SentPacketEntry{sent_time, bytes, false})) return;
  last_sent_ = packet_number;
  // Entries more than 10 s older than this send are dropped from the front. A later
  // acknowledgement of such a packet still counts in the period's packets, but adds no bytes and
  // no timing sample.
  while (!sent_packets_.Empty()) {
    const PacketNumber first = sent_packets_.FirstNumber();
    const SentPacketEntry* front = sent_packets_.Find(first);
    if (front == nullptr || front->sent_time + kSentPacketLifetime >= sent_time) break;
    sent_packets_.Erase(first);
  }
}

bool PacketAckStat::WasSent(PacketNumber n) const {
  return n.IsInitialized() && last_sent_.IsInitialized() && !n.IsNewerThan(last_sent_);
}

void PacketAckStat::UpdateLargestPacket(PacketNumber n) { UpdateLargest(largest_packet_, n); }

bool PacketAckStat::OnCongestionEvent(bool /*rtt_updated*/, uint32_t /*prior_in_flight*/, int64_t event_time,
                                      std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  for (const LostPacket& p : lost) {
    if (!WasSent(p.packet_number)) continue;
    ++period_lost_packets_;
    ++period_packets_;
    UpdateLargestPacket(p.packet_number);
  }
  for (const AckedPacket& p : acked) {
    if (!WasSent(p.packet_number)) continue;
    ++period_packets_;
    ++period_acked_packets_;
    UpdateLargestPacket(p.packet_number);
    SentPacketEntry* entry = sent_packets_.Find(p.packet_number);
    if (entry == nullptr) continue;
    entry->acked = true;
    period_acked_bytes_ += entry->bytes;
    // A negative receive time yields no timing sample, though the packet and its bytes still count
    // as delivered.
    if (p.receive_time >= 0) OnSample(entry->sent_time, p.receive_time / 1000 * 1000);
  }
  if (period_start_ == 0) period_start_ = event_time;
  if (!period_first_packet_.IsInitialized() && !sent_packets_.Empty()) {
    period_first_packet_ = sent_packets_.FirstNumber();
  }
  // A period stays open past 1 s until a packet has settled, which keeps the divisor in
  // FinishPeriod above zero.
  if (event_time > period_start_ + kPeriod && period_packets_ > 0 && sample_count_ > 0 &&
      period_first_packet_.IsInitialized()) {
    FinishPeriod(event_time);
    return true;
  }
  return false;
}

void PacketAckStat::OnSample(int64_t sent_time, int64_t receive_time) {
  ++sample_count_;
  send_times_.Add(sent_time / 1000);
  receive_times_.Add(receive_time / 1000);
  // The baseline follows the rings for the first 10 samples and then stays fixed; OnStat measures
  // later delay against it.
  if (sample_count_ <= kTimingWindow) {
    base_send_average_ = send_times_.Average();
    base_receive_average_ = receive_times_.Average();
  }
}

void PacketAckStat::FinishPeriod(int64_t event_time) {
  loss_rate_ = std::min(1.0f, static_cast<float>(period_lost_packets_) / static_cast<float>(period_packets_));
  const int64_t span = event_time - period_start_;
  // Bytes times 8000000 over µs gives bit/s: 125000 bytes in 1000000 µs make 1000000 bit/s.
  bandwidth_ = Bandwidth::FromBitsPerSecond(
      span > 0 ? std::max<int64_t>(0, static_cast<int64_t>(period_acked_bytes_) * 8000000 / span) : 0);
  total_pkts_ = static_cast<int64_t>(period_packets_);

  // Runs of unacknowledged packets between period_first_packet_ and the
  // largest settled one, within what the queue still holds.
  int64_t histogram[kMaxLossRun + 1] = {};
  int64_t run = 0;
  if (!sent_packets_.Empty() && largest_packet_.IsInitialized()) {
    PacketNumber n = period_first_packet_;
    if (n.IsOlderThan(sent_packets_.FirstNumber())) n = sent_packets_.FirstNumber();
    const PacketNumber last = sent_packets_.LastNumber();
    for (; n.IsOlderThan(largest_packet_) && !n.IsNewerThan(last); n = n.Next()) {
      const SentPacketEntry* entry = sent_packets_.Find(n);
      // A number without an entry neither extends nor ends a run.
      if (entry == nullptr) continue;
      if (entry->acked) {
        if (run > 0) ++histogram[run];
        run = 0;
      } else {
        run = std::min(run + 1, kMaxLossRun);
      }
    }
  }
  if (run > 0) ++histogram[run];
  most_burst_loss_ = 0;
  int64_t longest = 0;
  for (int64_t len = 1; len <= kMaxLossRun; ++len) {
    if (histogram[len] == 0) continue;
    longest = len;
    // The strict comparison gives a tie to the shorter run. Runs of 2, 2 and 3 yield a most
    // frequent length of 2 with a count of 2, and a longest run of 3.
    if (most_burst_loss_ == 0 || histogram[len] > histogram[most_burst_loss_]) most_burst_loss_ = len;
  }
  max_burst_loss_ = std::min(1.0f, static_cast<float>(longest) / static_cast<float>(period_packets_));
  most_burst_loss_count_ = most_burst_loss_ != 0 ? histogram[most_burst_loss_] : 0;

  period_lost_packets_ = 0;
  period_acked_bytes_ = 0;
  period_packets_ = 0;
  period_acked_packets_ = 0;
  period_start_ = event_time;
  // The scan above stops before the largest settled packet, so the next period's scan starts with
  // it.
  period_first_packet_ = largest_packet_;
}

PacketAckStatResult PacketAckStat::OnStat() const {
  PacketAckStatResult r;
  // Comparing differences cancels a constant offset between the two clocks. With baseline averages
  // of 100 sent and 5100 received, and current ones of 200 and 5230, the result is 100 + 5230 -
  // 200 - 5100 = 30 ms.
  const int64_t jitter =
      base_send_average_ + receive_times_.Average() - send_times_.Average() - base_receive_average_;
  r.average_uplink_jitter = static_cast<int32_t>(
      std::clamp<int64_t>(jitter, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  r.loss_rate = loss_rate_;
  r.bandwidth = bandwidth_.ToKBitsPerSecond();
  r.max_burst_loss = max_burst_loss_;
  r.most_burst_loss = most_burst_loss_;
  r.most_burst_loss_count = most_burst_loss_count_;
  r.total_pkts = total_pkts_;
  NYT_LOG(0) << "OnStat: average_uplink_jitter = " << r.average_uplink_jitter << " loss_rate = " << r.loss_rate
             << " total pkts = " << r.total_pkts << " bandwidth = " << r.bandwidth
             << " max_burst_loss = " << r.max_burst_loss << " most_burst_loss = " << r.most_burst_loss
             << " most_burst_loss_count = " << r.most_burst_loss_count;
  return r;
}

}  // namespace zorva::nyt
