/*
 * Estimates a path's bandwidth by comparing counters at two moments: when a packet was sent and
 * when its acknowledgement arrived. OnPacketSent stores the running totals in a snapshot for the
 * packet, and SampleAck divides the growth since then by the elapsed time, on the local clock and,
 * where receive times exist, on the reported ones. Loss keeps the snapshot, so a late
 * acknowledgement can still be sampled until DropPacketsBefore discards it. MarkAppLimited flags
 * periods when the sender had too little data, and the flag travels in the send state of each
 * sample. UpdateAckAggregation then measures how far acknowledged bytes run ahead of a given
 * bandwidth.
 */
#include "nyt/congestion/bandwidth_sampler.h"

#include <algorithm>
#include <limits>

#include "nyt/base/debug_chart.h"
#include "nyt/base/logging.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {

namespace {

// Means "no limit known": taking the minimum with a finite rate drops it.
constexpr int64_t kSamplerInfinite = std::numeric_limits<int64_t>::max();

// bytes x 8e6 / interval, 0 for negative results; bytes is a u32 count so
// the product fits in 64 bits.
int64_t SamplerRate(uint32_t bytes, int64_t interval) {
  // The interval is in µs and must not be 0, so callers test it first. 1500 bytes in 1000 µs give
  // 12,000,000 bit/s.
  return std::max<int64_t>(0, static_cast<int64_t>(bytes) * 8000000 / interval);
}

int32_t SamplerKbps(int64_t bps) {
  return static_cast<int32_t>(std::min<int64_t>(bps / 1000, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Returns how many bytes the current epoch has beyond what the bandwidth explains. At 8,000,000
// bit/s, 1 ms after the epoch began, 1000 bytes are expected: with 3000 already counted, an ack of
// 1500 gives 4500 - 1000 = 3500. With only 800 counted, the epoch restarts at 1500 bytes and the
// result is 0.
uint32_t AckAggregationTracker::Update(Bandwidth bandwidth, int64_t round, int64_t ack_time, uint32_t bytes_acked) {
  if (epoch_start_ != 0) {
    // (bandwidth / 8) x µs / 1e6 in 128 bits: a configured rate times a long
    // epoch must not overflow.
    const __int128 expected128 =
        static_cast<__int128>(bandwidth.ToBitsPerSecond() / 8) * (ack_time - epoch_start_) / 1000000;
    const uint32_t expected = static_cast<uint32_t>(
        std::clamp<__int128>(expected128, 0, std::numeric_limits<uint32_t>::max()));
    // Compares the bytes counted before this ack, so a single large ack cannot prolong an epoch
    // that has already fallen to the expected rate.
    if (epoch_bytes_ > expected) {
      epoch_bytes_ += bytes_acked;
      const uint32_t excess = epoch_bytes_ - expected;
      filter_.Update(excess, round);
      return excess;
    }
  }
  epoch_bytes_ = bytes_acked;
  epoch_start_ = ack_time;
  return 0;
}

BandwidthSampler::BandwidthSampler(const UnackedPacketMap* unacked_packets, int64_t aggregation_window_rounds)
    : unacked_packets_(unacked_packets), ack_aggregation_(aggregation_window_rounds) {}

void BandwidthSampler::OnPacketSent(int64_t sent_time, PacketNumber packet_number, uint32_t bytes,
                                    uint32_t bytes_in_flight, bool has_retransmittable_data) {
  // Recorded for packets without retransmittable data too, because the app-limited marks refer to
  // the last number sent; such packets get no snapshot and add no bytes.
  last_sent_pkn_ = packet_number;
  if (!has_retransmittable_data) return;
  total_bytes_sent_ += bytes;
  // Nothing was in flight, so the measuring base moves to this send; otherwise the idle time would
  // stretch the intervals and lower the rates. The packet's own send interval becomes 0, which
  // leaves its ack rate to decide.
  if (bytes_in_flight == 0) {
    last_ack_time_ = sent_time;
    last_ack_sent_time_ = sent_time;
    sent_at_last_ack_ = total_bytes_sent_;
    if (in_startup_) {
      last_timestamped_total_sent_ = total_bytes_sent_;
      last_timestamped_sent_time_ = sent_time;
    }
  }
  if (max_tracked_packets_ == 0) {
    // Chosen while the limit is still 0, by the numbering mode of the packet. Exceeding it only
    // logs; the packet is still stored below.
    max_tracked_packets_ = (packet_number.raw() & PacketNumber::k16BitModeBit) != 0 ? 31767 : 100000;
  }
  if (!snapshots_.Empty() && packet_number.IsInitialized() &&
      packet_number.IsNewerThan(snapshots_.LastNumber().Plus(max_tracked_packets_))) {
    if (unacked_packets_ != nullptr) {
      NYT_LOG(4) << "BandwidthSampler in-flight packet map has exceeded maximum number of tracked packets("
                 << max_tracked_packets_ << ").  First tracked: " << snapshots_.FirstNumber().ToString()
                 << "; last tracked: " << snapshots_.LastNumber().ToString()
                 << "; least unacked: " << unacked_packets_->least_unacked().ToString()
                 << "; packet number: " << packet_number.ToString()
                 << "; largest observed: " << unacked_packets_->largest_acked().ToString();
    } else {
      NYT_LOG(4) << "BandwidthSampler in-flight packet map has exceeded maximum number of tracked packets.";
    }
  }
  SentPacketSnapshot s;
  s.sent_time = sent_time;
  s.size = bytes;
  s.sent_at_last_ack = sent_at_last_ack_;
  s.last_ack_sent_time = last_ack_sent_time_;
  s.last_ack_time = last_ack_time_;
  s.last_receive_time = last_receive_time_;
  s.last_timestamped_sent_time = last_timestamped_sent_time_;
  s.last_timestamped_total_acked = last_timestamped_total_acked_;
  s.total_acked_without_random_loss = total_acked_without_random_loss_;
  s.acked_with_timestamp_count = acked_with_timestamp_count_;
  s.delayed_ack_count = delayed_ack_count_;
  s.last_timestamped_total_sent = last_timestamped_total_sent_;
  // total_bytes_sent_ already includes this packet, while the acked and lost totals are those
  // before any feedback on it.
  s.send_state = SendState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_, total_bytes_lost_};
  if (!snapshots_.Emplace(packet_number, s)) {
    NYT_LOG(4) << "BandwidthSampler failed to insert the packet into the map, most likely because it's already in "
                  "it.";
  }
}

// Tracks how far the one-way delay lies above its recent minimum. Only the difference from the
// base is kept, so a constant offset between the two clocks cancels out. A packet sent 12,345 µs
// after creation counts as 12,000; received at 52,000 its delay is 40 ms, and with a base of 30
// the variation is 10.
void BandwidthSampler::UpdateOneWayDelay(int64_t ack_time, int64_t receive_time, int64_t sent_time,
                                         const PathStats& stats) {
  const int64_t owd = receive_time - (sent_time - stats.creation_time) / 1000 * 1000;
  // The short window restarts from the current delay after half a second, so an old minimum cannot
  // hold it down for longer.
  if (owd_window_min_ == INT64_MAX || ack_time - owd_window_start_ > 499999) {
    owd_window_min_ = owd;
    owd_window_start_ = ack_time;
  } else {
    owd_window_min_ = std::min(owd_window_min_, owd);
  }
  const int32_t window_min_ms =
      static_cast<int32_t>(std::clamp<int64_t>(owd_window_min_ / 1000, INT32_MIN, INT32_MAX));
  if (ack_time - owd_sample_time_ >= 500001 || window_min_ms < owd_base_ms_) {
    // A window minimum enters the ring after about half a second, or at once if it beats the base.
    // With ten slots, an old low is eventually overwritten and the base can rise again when the
    // path's delay grows.
    owd_history_[owd_history_next_] = window_min_ms;
    owd_history_next_ = (owd_history_next_ + 1) % 10;
    owd_history_count_ = std::min<size_t>(owd_history_count_ + 1, 10);
    owd_base_ms_ = *std::min_element(owd_history_, owd_history_ + owd_history_count_);
    owd_sample_time_ = ack_time;
  }
  owd_variation_ms_ = owd / 1000 - owd_base_ms_;
}

BandwidthSample BandwidthSampler::SampleAck(int64_t ack_time, int64_t receive_time, PacketNumber packet_number,
                                            const PathStats* stats) {
  const SentPacketSnapshot* found = Lookup(packet_number);
  if (found == nullptr) return BandwidthSample();
  // A copy, because the removal below discards the entry that found points to.
  const SentPacketSnapshot s = *found;
  // Acknowledged without a loss verdict: no later ack or loss reads it.
  if (!s.lost && snapshots_.Get(packet_number) == found) {
    snapshots_.Remove(packet_number);
    MoveLostFrontAside();
  }
  total_bytes_acked_ += s.size;
  // These become the base for packets sent from now on. The rates below read the old base from the
  // copy, but need total_bytes_acked_ to include this packet already.
  sent_at_last_ack_ = s.send_state.total_bytes_sent;
  last_ack_sent_time_ = s.sent_time;
  last_ack_time_ = ack_time;

  const bool has_receive_time = receive_time != kUnsetReceiveTime;
  if (has_receive_time) {
    if (stats != nullptr) UpdateOneWayDelay(ack_time, receive_time, s.sent_time, *stats);
    // In effect this sums the bytes of packets acknowledged with a receive time, including times
    // of 0 or less, which set no new base.
    total_acked_without_random_loss_ += s.size;
    ++acked_with_timestamp_count_;
    if (receive_time > 0) {
      last_timestamped_sent_time_ = s.sent_time;
      last_timestamped_total_acked_ = total_bytes_acked_;
      last_timestamped_total_sent_ = s.send_state.total_bytes_sent;
      // After a long gap, or with no window open, counting restarts. The total already includes
      // this packet, so only later bytes count towards the window.
      if (receive_time > last_receive_time_ + kReceiveWindowGap || receive_window_start_ <= 0) {
        receive_window_start_ = receive_time;
        receive_window_bytes_ = total_acked_without_random_loss_;
      }
      last_receive_time_ = receive_time;
    }
    const int64_t reorder_delay = stats != nullptr ? stats->max_reorder_delay.ToMicroseconds() : 0;
    if (owd_variation_ms_ && *owd_variation_ms_ >= kDelayedOwdVariationMs && reorder_delay < 100000) {
      ++delayed_ack_count_;
    }
  }

  // The state ends once a packet sent after the mark is acknowledged: marked at packet 20, an ack
  // of 20 keeps it and an ack of 21 ends it. The exit packet and time are kept for MarkAppLimited.
  if (is_app_limited_ && (!app_limited_until_.IsInitialized() || packet_number.IsNewerThan(app_limited_until_))) {
    is_app_limited_ = false;
    app_limited_exit_packet_ = last_sent_pkn_;
    app_limited_exit_time_ = ack_time;
  }

  // Without an earlier base no interval exists; the totals above have still been updated.
  if (s.last_ack_sent_time == 0) return BandwidthSample();

  const int64_t send_interval = s.sent_time - s.last_ack_sent_time;
  const int64_t send_rate =
      send_interval > 0 ? SamplerRate(s.send_state.total_bytes_sent - s.sent_at_last_ack, send_interval)
                        : kSamplerInfinite;
  const uint32_t acked_bytes = total_bytes_acked_ - s.send_state.total_bytes_acked;
  const int64_t ack_interval = ack_time - s.last_ack_time;
  // A zero interval counts as 2 ms.
  const int64_t ack_rate = ack_interval > 0 ? SamplerRate(acked_bytes, ack_interval)
                                            : static_cast<int64_t>(acked_bytes) * 4000;

  // The starting values mean "not measured": an infinite rate caps nothing, and an all_rate of 0
  // selects the classic estimate below.
  int64_t ts_send_rate = kSamplerInfinite;
  int64_t all_rate = 0;
  int64_t ts_rate = 0;
  int64_t delayed_rate = kSamplerInfinite;
  int64_t window_rate = 0;
  if (has_receive_time && receive_time > 0) {
    // Receive times must move forward past the snapshot's base. 6000 bytes acknowledged between
    // receive times 10,000 and 14,000 give 12,000,000 bit/s.
    if (s.last_receive_time > 0 && s.last_receive_time < receive_time) {
      const int64_t interval = receive_time - s.last_receive_time;
      const int64_t ts_send_interval = s.sent_time - s.last_timestamped_sent_time;
      if (ts_send_interval > 0) {
        ts_send_rate = SamplerRate(s.send_state.total_bytes_sent - s.last_timestamped_total_sent, ts_send_interval);
      }
      all_rate = SamplerRate(total_bytes_acked_ - s.last_timestamped_total_acked, interval);
      ts_rate = SamplerRate(total_acked_without_random_loss_ - s.total_acked_without_random_loss, interval);
      const uint32_t n = acked_with_timestamp_count_ - s.acked_with_timestamp_count;
      const uint32_t delayed = delayed_ack_count_ - s.delayed_ack_count;
      // Needs more than five timestamped acks since the send, over 80% of them delayed, and a
      // delay that is still high: 9 of 10 qualify, 8 do not.
      if (n > 5 && delayed > 0.8 * n && owd_variation_ms_ && *owd_variation_ms_ >= kDelayedOwdVariationMs) {
        delayed_rate = ts_rate;
      }
    }
    const int64_t span = receive_time - receive_window_start_;
    // A window rate appears only in the sample that closes a window; the samples between carry 0.
    if (span > kReceiveWindow) {
      window_rate = SamplerRate(total_acked_without_random_loss_ - receive_window_bytes_, span);
      receive_window_start_ = receive_time;
      receive_window_bytes_ = total_acked_without_random_loss_;
    }
  }

  BandwidthSample sample;
  const int64_t classic = std::min(send_rate, ack_rate);
  int64_t bandwidth = std::min(all_rate, ts_send_rate);
  if (bandwidth == 0) bandwidth = classic;
  sample.bandwidth = Bandwidth::FromBitsPerSecond(bandwidth);
  sample.timestamp_rate = Bandwidth::FromBitsPerSecond(std::min(ts_rate, ts_send_rate));
  sample.window_receive_rate = Bandwidth::FromBitsPerSecond(window_rate);
  sample.delayed_rate = Bandwidth::FromBitsPerSecond(delayed_rate);
  sample.rtt = ack_time - s.sent_time;
  sample.send_state = s.send_state;
  sample.send_state.is_valid = true;

  if (IsDebugChartEnabled.load(std::memory_order_relaxed) != 0 && NytShouldLog(1)) {
    DebugChart chart;
    chart.key = "sampler";
    chart.tick = ack_time;
    DebugChartValues values;
    values.push_back({"this", static_cast<int32_t>(reinterpret_cast<uintptr_t>(this))});
    // "ack rate" carries the smaller of the classic send and ack rates, and "send_rate" the
    // timestamp-based one, which shows as the int32 maximum when not measured.
    values.push_back({"ack rate", SamplerKbps(classic)});
    values.push_back({"send_rate", SamplerKbps(ts_send_rate)});
    values.push_back({"is_app_limited", is_app_limited_ ? 1 : 0});
    values.push_back({"total_bytes_sent", static_cast<int32_t>(total_bytes_sent_)});
    values.push_back({"total_bytes_acked", static_cast<int32_t>(total_bytes_acked_)});
    values.push_back({"total_acked_without_random_loss", static_cast<int32_t>(total_acked_without_random_loss_)});
    chart.AddSeries("sampler", "sampler", values);
    NYT_LOG(1) << chart;
  }
  return sample;
}

SendState BandwidthSampler::OnPacketLost(PacketNumber packet_number) {
  SentPacketSnapshot* s = Lookup(packet_number);
  if (s == nullptr) return SendState();
  total_bytes_lost_ += s->size;
  s->lost = true;
  // Copied before the move below, which may remove the entry s points to.
  const SendState state = s->send_state;
  MoveLostFrontAside();
  return state;
}

void BandwidthSampler::MarkAppLimited(int64_t now) {
  // Moves forward even when the state is already set, so the state lasts until a packet sent after
  // the latest mark is acknowledged.
  app_limited_until_ = last_sent_pkn_;
  if (is_app_limited_) return;
  is_app_limited_ = true;
  if (last_sent_pkn_.IsInitialized() && app_limited_exit_packet_.IsInitialized() &&
      last_sent_pkn_ != app_limited_exit_packet_ && app_limited_exit_time_ >= now) {
    // The sender fell idle at the instant it left the app-limited state.
    // Only tracked packets can be marked: the walk stays within the queue.
    if (snapshots_.Empty()) return;
    // Packets sent since the exit were recorded as not limited, so their snapshots are corrected:
    // with exit packet 40 and last sent 43, packets 41 to 43 are marked.
    PacketNumber n = app_limited_exit_packet_.Next();
    if (n.IsOlderThan(snapshots_.FirstNumber())) n = snapshots_.FirstNumber();
    const PacketNumber last =
        last_sent_pkn_.IsNewerThan(snapshots_.LastNumber()) ? snapshots_.LastNumber() : last_sent_pkn_;
    for (; !n.IsNewerThan(last); n = n.Next()) {
      SentPacketSnapshot* s = snapshots_.Get(n);
      if (s != nullptr) s->send_state.is_app_limited = true;
    }
    // Lost packets moved out of the queue can still produce a sample, so they need the same
    // correction.
    for (size_t i = 0; i < lost_aside_.size(); ++i) {
      LostSnapshot& l = lost_aside_[i];
      if (l.number.IsNewerThan(app_limited_exit_packet_) && !l.number.IsNewerThan(last_sent_pkn_)) {
        l.snapshot.send_state.is_app_limited = true;
      }
    }
  }
}

// Searches the live queue first, then the lost packets set aside. The pointer is good only until
// either container changes.
BandwidthSampler::SentPacketSnapshot* BandwidthSampler::Lookup(PacketNumber n) {
  if (SentPacketSnapshot* s = snapshots_.Get(n)) return s;
  if (lost_aside_.empty() || !n.IsInitialized()) return nullptr;
  // Oldest first: a binary search by number.
  size_t lo = 0;
  // Finds the first entry not older than n. With 3, 7 and 9 set aside, 7 ends at index 1 and
  // matches; 8 ends at 9 and yields null.
  size_t hi = lost_aside_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (lost_aside_[mid].number.IsOlderThan(n)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < lost_aside_.size() && lost_aside_[lo].number == n ? &lost_aside_[lo].snapshot : nullptr;
}

// Keeps lost packets from holding the front of the queue. It stops at the first packet not lost,
// and since the front only advances, entries are appended in ascending order, as the binary search
// in Lookup requires.
void BandwidthSampler::MoveLostFrontAside() {
  while (!snapshots_.Empty()) {
    const PacketNumber first = snapshots_.FirstNumber();
    SentPacketSnapshot* s = snapshots_.Get(first);
    if (s == nullptr || !s->lost) return;
    lost_aside_.push_back(LostSnapshot{first, *s});
    snapshots_.Remove(first);
  }
}

void BandwidthSampler::DropPacketsBefore(PacketNumber least_unacked) {
  if (!least_unacked.IsInitialized()) return;
  while (!lost_aside_.empty() && lost_aside_.front().number.IsOlderThan(least_unacked)) lost_aside_.pop_front();
  snapshots_.RemoveRange(snapshots_.FirstNumber(), least_unacked);
  // The new front may be a lost packet that was waiting behind the dropped ones.
  MoveLostFrontAside();
}

// Passes on the bytes acknowledged since the previous call, so several SampleAck calls can be
// followed by one call here, and a repeat without new bytes returns 0. It belongs before the next
// send, since a send with nothing in flight overwrites last_ack_time_.
uint32_t BandwidthSampler::UpdateAckAggregation(Bandwidth bandwidth, int64_t round) {
  const uint32_t newly_acked = total_bytes_acked_ - acked_at_last_aggregation_;
  if (newly_acked == 0) return 0;
  acked_at_last_aggregation_ = total_bytes_acked_;
  return ack_aggregation_.Update(bandwidth, round, last_ack_time_, newly_acked);
}

}  // namespace zorva::nyt
