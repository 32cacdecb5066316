/*
 * Turns each acknowledgement event into updates of the path's estimates: the highest recent
 * bandwidth, the smallest RTT, the round count and the low bounds that loss pulls down.
 * BeginAckEvent runs first, feeding acks and then losses to the sampler and filling the
 * Bbr2AckEvent that the other calls read. EndAckEvent comes last, because it clears the loss count
 * and restarts the latest-delivery figures of a finished round. Byte counters are u32 and wrap, so
 * amounts are taken as differences.
 */
#include "nyt/congestion/bbr2_path_model.h"

#include <algorithm>

#include "nyt/base/logging.h"

namespace zorva::nyt {

namespace {

constexpr float kBbr2LowBoundFactor = 0.7f;

}  // namespace

const SendState& Bbr2AckEvent::LargestSendState() const {
  // The lost packet wins only when it is newer than the last acked one or nothing was acked. With
  // neither, the default last_sample yields an invalid state, so callers check is_valid.
  if (last_lost_pkn.IsInitialized() &&
      (!last_acked_pkn.IsInitialized() || last_acked_pkn.IsOlderThan(last_lost_pkn))) {
    return last_lost_send_state;
  }
  return last_sample.send_state;
}

Bbr2PathModel::Bbr2PathModel(const Bbr2Settings& params, int64_t min_rtt, int64_t min_rtt_timestamp,
                             float cwnd_gain, float pacing_gain)
    : params_(params),
      sampler_(nullptr, static_cast<int64_t>(params.ack_aggregation_rounds)),
      min_rtt_(min_rtt),
      min_rtt_timestamp_(min_rtt_timestamp),
      cwnd_gain_(cwnd_gain),
      pacing_gain_(pacing_gain) {}

void Bbr2PathModel::OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number,
                                 uint32_t bytes, bool has_retransmittable_data) {
  last_sent_pkn_ = packet_number;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, has_retransmittable_data);
}

bool Bbr2PathModel::OnRoundAcked(PacketNumber last_acked) {
  // A round ends once a packet sent after the previous round end is acked. With the end at packet
  // 20, an ack of 20 returns false and an ack of 21 counts the round.
  if (round_end_packet_.IsInitialized() && !last_acked.IsNewerThan(round_end_packet_)) return false;
  ++round_trip_count_;
  round_end_packet_ = last_sent_pkn_;
  return true;
}

void Bbr2PathModel::BeginAckEvent(int64_t event_time, std::span<const AckedPacket> acked,
                                  std::span<const LostPacket> lost, Bbr2AckEvent& event) {
  const uint32_t prior_acked = sampler_.total_bytes_acked();
  const uint32_t prior_lost = sampler_.total_bytes_lost();
  event.event_time = event_time;
  event.round_ended = !acked.empty() && acked.back().packet_number.IsInitialized() &&
                      OnRoundAcked(acked.back().packet_number);

  for (const AckedPacket& p : acked) {
    // Rounded down to whole milliseconds, so 12345 becomes 12000.
    const int64_t receive_time =
        p.receive_time < 0 ? BandwidthSampler::kUnsetReceiveTime : p.receive_time / 1000 * 1000;
    const BandwidthSample sample = sampler_.SampleAck(event_time, receive_time, p.packet_number, nullptr);
    if (!sample.send_state.is_valid) continue;
    event.last_sample_is_app_limited = sample.send_state.is_app_limited;
    // A negative RTT (a clock step) is no sample either.
    if (sample.rtt > 0) event.min_sampled_rtt = std::min(event.min_sampled_rtt, sample.rtt);
    // An app-limited sample shows how little was offered, not what the path can carry, so it
    // counts only when it beats the known maximum.
    if (!sample.send_state.is_app_limited || sample.bandwidth > MaxBandwidth()) {
      event.max_sampled_bw = std::max(event.max_sampled_bw, sample.bandwidth);
    }
    bandwidth_latest_ = std::max(bandwidth_latest_, sample.bandwidth);
    // Right across a wrap: 1000 now against 4294966296 at send gives 2000.
    const uint32_t delivered = sampler_.total_bytes_acked() - sample.send_state.total_bytes_acked;
    inflight_latest_ = std::max(inflight_latest_, delivered);
    event.last_acked_pkn = p.packet_number;
    event.last_sample = sample;
    event.last_sample_inflight = delivered;
  }

  // An event without an RTT sample keeps the initial minimum: taken as
  // "never", it would make every BDP the largest window.
  if (event.min_sampled_rtt < min_rtt_ ||
      (min_rtt_timestamp_ == 0 && event.min_sampled_rtt != std::numeric_limits<int64_t>::max())) {
    // An equal sample does not get here, so it does not renew the timestamp and the lifetime
    // tested in ReplaceExpiredMinRtt keeps running.
    min_rtt_ = event.min_sampled_rtt;
    min_rtt_timestamp_ = event_time;
  }
  if (event.max_sampled_bw.ToBitsPerSecond() != 0) {
    max_bw_filter_[1] = std::max(max_bw_filter_[1], event.max_sampled_bw.ToBitsPerSecond());
  }

  for (const LostPacket& p : lost) {
    const SendState state = sampler_.OnPacketLost(p.packet_number);
    if (!state.is_valid) continue;
    event.last_lost_pkn = p.packet_number;
    event.last_lost_send_state = state;
  }

  event.bytes_in_flight = BytesInFlight();
  event.bytes_acked = sampler_.total_bytes_acked() - prior_acked;
  event.bytes_lost = sampler_.total_bytes_lost() - prior_lost;
  bytes_lost_in_round_ += event.bytes_lost;

  sampler_.UpdateAckAggregation(BandwidthEstimate(), static_cast<int64_t>(round_trip_count_));
  // Has to run before EndAckEvent, which resets the round's loss count and latest figures used
  // here.
  if (event.round_ended) ShrinkLowBounds(event);
}

void Bbr2PathModel::ShrinkLowBounds(const Bbr2AckEvent& event) {
  if (event.probing || bytes_lost_in_round_ == 0) return;
  if (bandwidth_lo_.IsInfinite()) bandwidth_lo_ = MaxBandwidth();
  if (inflight_lo_ == kUnsetInflight) inflight_lo_ = event.prior_cwnd;
  // One lossy round cuts the bound to 0.7 of itself, but not below what was just delivered: from
  // 10 Mbit/s it falls to 7 if the latest rate is 5, and to 8 if that is 8.
  bandwidth_lo_ = std::max(bandwidth_latest_, bandwidth_lo_ * static_cast<double>(kBbr2LowBoundFactor));
  NYT_LOG(0) << "bandwidth_lo_ updated to " << bandwidth_lo_.ToString() << ", bandwidth_latest_ is "
             << bandwidth_latest_.ToString();
  // In single precision, as the window arithmetic of the modes.
  const float shrunk_f = static_cast<float>(inflight_lo_) * kBbr2LowBoundFactor;
  // Converting a float beyond the u32 range is undefined, hence the saturation.
  const uint32_t shrunk = shrunk_f >= 4294967295.0f ? kUnsetInflight : static_cast<uint32_t>(shrunk_f);
  inflight_lo_ = std::max(inflight_latest_, shrunk);
}

void Bbr2PathModel::EndAckEvent(PacketNumber least_unacked, const Bbr2AckEvent& event) {
  if (event.round_ended) {
    if (event.last_sample.send_state.is_valid) {
      // The next round starts from this event's last sample, not from zero, so the low bounds keep
      // a recent floor.
      bandwidth_latest_ = event.last_sample.bandwidth;
      inflight_latest_ = event.last_sample_inflight;
    }
    bytes_lost_in_round_ = 0;
  }
  if (least_unacked.IsInitialized()) sampler_.DropPacketsBefore(least_unacked);
}

bool Bbr2PathModel::ReplaceExpiredMinRtt(const Bbr2AckEvent& event) {
  if (event.event_time < min_rtt_timestamp_ + params_.min_rtt_lifetime ||
      event.min_sampled_rtt == std::numeric_limits<int64_t>::max()) {
    return false;
  }
  NYT_LOG(0) << "Replacing expired min rtt of " << min_rtt_ / 1000 << " by " << event.min_sampled_rtt / 1000
             << "  @ " << event.event_time / 1000;
  // Unlike the update in BeginAckEvent, this may raise the minimum, for example from 20 ms to 30
  // ms once the lifetime has passed.
  min_rtt_ = event.min_sampled_rtt;
  min_rtt_timestamp_ = event.event_time;
  return true;
}

bool Bbr2PathModel::IsInflightTooHigh(const Bbr2AckEvent& event) const {
  const SendState& state = event.LargestSendState();
  if (!state.is_valid) return false;
  const uint32_t inflight_at_send = state.total_bytes_sent - state.total_bytes_acked - state.total_bytes_lost;
  // In single precision: 50000 bytes at 2 % is exactly 1000.
  const float threshold = static_cast<float>(inflight_at_send) * params_.loss_threshold;
  NYT_LOG(0) << "IsInflightTooHigh: bytes_lost_in_round:" << bytes_lost_in_round_
             << ", lost_in_round_threshold:" << threshold;
  // Strictly more than the threshold: with 50000 bytes in flight, a loss of 1000 passes and 1001
  // is too high.
  return inflight_at_send != 0 && bytes_lost_in_round_ != 0 &&
         bytes_lost_in_round_ > static_cast<uint32_t>(threshold);
}

bool Bbr2PathModel::WasCwndLimited(const Bbr2AckEvent& event) const {
  // Adding back what the event removed gives the inflight before it, the figure that compares with
  // prior_cwnd.
  return static_cast<uint32_t>(event.bytes_in_flight + event.bytes_acked + event.bytes_lost) >= event.prior_cwnd;
}

void Bbr2PathModel::StartNewRound() {
  bytes_lost_in_round_ = 0;
  round_end_packet_ = last_sent_pkn_;
}

void Bbr2PathModel::AdvanceMaxBwFilter() {
  // An empty current slot must not push out the previous one, or the maximum would fall to zero.
  // Slots 50 and 40 become 40 and 0, and a second call changes nothing.
  if (max_bw_filter_[1] == 0) return;
  max_bw_filter_[0] = max_bw_filter_[1];
  max_bw_filter_[1] = 0;
}

Bandwidth Bbr2PathModel::MaxBandwidth() const {
  return Bandwidth::FromBitsPerSecond(std::max(max_bw_filter_[0], max_bw_filter_[1]));
}

Bandwidth Bbr2PathModel::BandwidthEstimate() const { return std::min(bandwidth_lo_, MaxBandwidth()); }

uint32_t Bbr2PathModel::BDP(Bandwidth bandwidth) const {
  // The 128-bit product cannot overflow, even for an infinite rate. 8 Mbit/s over 50 ms gives
  // 50000 bytes.
  const __int128 bytes = static_cast<__int128>(bandwidth.ToBitsPerSecond() / 8) * min_rtt_ / 1000000;
  return static_cast<uint32_t>(std::clamp<__int128>(bytes, 0, std::numeric_limits<uint32_t>::max()));
}

uint32_t Bbr2PathModel::inflight_with_headroom() const {
  const float headroom = static_cast<float>(inflight_hi_) * params_.headroom_fraction;
  const uint32_t h = headroom >= 4294967295.0f ? kUnsetInflight : static_cast<uint32_t>(headroom);
  // A bound of 100000 with the default 0.15 leaves 85000.
  return inflight_hi_ > h ? inflight_hi_ - h : 0;
}

uint32_t Bbr2PathModel::BytesInFlight() const {
  return sampler_.total_bytes_sent() - sampler_.total_bytes_acked() - sampler_.total_bytes_lost();
}

}  // namespace zorva::nyt
