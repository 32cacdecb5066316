/*
 * Turns packet sends and acknowledgements into bitrate decisions. A send of retransmittable data
 * records its time in sent_times_; a later acknowledgement looks that time up, gives the estimator
 * an RTT sample and drops the record. Both paths end in MaybeTriggerOnNetworkChanged, which runs a
 * check when one is due and refreshes target_bitrate_kbps_, the value the rate getters read. Event
 * times arrive in microseconds and are divided by 1000 here; configured rates are kept in bps but
 * handed to the estimator in kbps.
 */
#include "nyt/congestion/zorva_cc_sender.h"

#include <algorithm>
#include <limits>

#include "nyt/base/logging.h"

namespace zorva::nyt {

namespace {

// A zero or infinite rate counts as not configured: default_kbps 600 then yields 600000 bps.
int64_t ZorvaValidateBitrate(Bandwidth value, int64_t default_kbps) {
  if (value.ToBitsPerSecond() == 0 || value.IsInfinite()) {
    NYT_LOG(1) << "Invalid bandwidth";
    return std::max<int64_t>(0, default_kbps * 1000);
  }
  return value.ToBitsPerSecond();
}

// Division drops the fraction, so 1999 bps becomes 1 kbps; the clamp keeps a huge 64-bit rate from
// wrapping in the cast.
int32_t ZorvaToKbps(int64_t bps) {
  return static_cast<int32_t>(std::clamp<int64_t>(bps / 1000, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

ZorvaCCSender::ZorvaCCSender(int64_t now) : estimation_(3, 10, 600, 300, now / 1000) {
  NYT_LOG(1) << "ZorvaCCSender";
}

void ZorvaCCSender::OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, PacketNumber packet_number,
                                 uint32_t bytes, bool has_retransmittable_data) {
  ack_stat_.OnPacketSent(sent_time, bytes_in_flight, packet_number, bytes, has_retransmittable_data);
  if (!has_retransmittable_data || !packet_number.IsInitialized()) return;
  const int64_t sent_ms = sent_time / 1000;
  sent_times_[packet_number.value()] = sent_ms;
  // Keys ascend, so begin() is the lowest packet number, taken as the oldest send. The loop stops
  // at the first entry that is young enough once the size limit holds.
  while (!sent_times_.empty()) {
    auto first = sent_times_.begin();
    if (sent_ms - first->second > kSentTimeLifetimeMs || sent_times_.size() > kMaxSentTimes) {
      sent_times_.erase(first);
    } else {
      break;
    }
  }
  MaybeTriggerOnNetworkChanged(sent_time);
}

void ZorvaCCSender::OnCongestionEvent(bool rtt_updated, uint32_t prior_in_flight, int64_t event_time,
                                      std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  if (ack_stat_.OnCongestionEvent(rtt_updated, prior_in_flight, event_time, acked, lost)) {
    const PacketAckStatResult r = ack_stat_.OnStat();
    const uint32_t kbps = static_cast<uint32_t>(std::clamp<int64_t>(r.bandwidth, 0, 0xFFFFFFFF));
    estimation_.SetPacketStat(r.average_uplink_jitter, r.loss_rate, kbps);
    measured_bandwidth_kbps_ = static_cast<int32_t>(std::min<int64_t>(r.bandwidth, 0x7FFFFFFF));
  }
  const int64_t now_ms = event_time / 1000;
  bool sampled = false;
  // Walks from the back so that the RTT normally comes from the last listed packet still in the
  // map; the others are just erased. Lost packets stay until a late acknowledgement or the
  // eviction in OnPacketSent removes them.
  for (auto it = acked.rbegin(); it != acked.rend(); ++it) {
    if (!it->packet_number.IsInitialized()) continue;
    auto found = sent_times_.find(it->packet_number.value());
    if (found == sent_times_.end()) continue;
    if (!sampled) {
      const int32_t rtt = static_cast<int32_t>(now_ms - found->second);
      estimation_.UpdateRtt(std::max(rtt, 0));
      sampled = rtt >= 0;
    }
    sent_times_.erase(found);
  }
  MaybeTriggerOnNetworkChanged(event_time);
}

void ZorvaCCSender::MaybeTriggerOnNetworkChanged(int64_t now_us) {
  const int64_t now = now_us / 1000;
  if (!estimation_.TimeToUpdateUserBwEst(now)) return;
  estimation_.CheckUserBandwidth(now);
  if (estimation_.GetTargetBitrate(&target_bitrate_kbps_)) {
    NYT_LOG(0) << "MaybeTriggerOnNetworkChanged" << ", target_bitrate_kbps_ = " << target_bitrate_kbps_;
  }
}

Bandwidth ZorvaCCSender::PacingRate() const {
  // A target of 300 gives 750 kbps; the cast cuts to whole kbps, so 301 gives 752.
  const float kbps = static_cast<float>(target_bitrate_kbps_) * 2.5f;
  return Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, static_cast<int64_t>(kbps) * 1000));
}

// The measured rate starts at 0, so this reports 0 until the first statistics period closes.
Bandwidth ZorvaCCSender::GetTargetRate() const {
  return Bandwidth::FromBitsPerSecond(
      std::max<int64_t>(0, std::min<int64_t>(measured_bandwidth_kbps_, target_bitrate_kbps_) * 1000));
}

Bandwidth ZorvaCCSender::BandwidthEstimate() const {
  return Bandwidth::FromBitsPerSecond(std::max<int64_t>(0, target_bitrate_kbps_ * 1000));
}

void ZorvaCCSender::SetBitrates() {
  estimation_.SetBitrates(ZorvaToKbps(min_bitrate_), ZorvaToKbps(max_bitrate_), ZorvaToKbps(start_bitrate_));
}

void ZorvaCCSender::SetStartBitrate(Bandwidth start) {
  start_bitrate_ = ZorvaValidateBitrate(start, 600);
  SetBitrates();
}

// A target still equal to the initial 300 becomes half the start rate: dividing by 2000 converts
// to kbps and halves, so 1000000 bps gives 500.
void ZorvaCCSender::SetMinMaxBitrate(Bandwidth min, Bandwidth max) {
  min_bitrate_ = ZorvaValidateBitrate(min, 10);
  max_bitrate_ = ZorvaValidateBitrate(max, 600);
  // A start rate from the configuration may be any 64-bit value; the
  // target stays a 32-bit kbps figure like every estimate.
  if (target_bitrate_kbps_ == 300) target_bitrate_kbps_ = std::clamp<int64_t>(start_bitrate_ / 2000, 0, 0x7FFFFFFF);
  SetBitrates();
}

void ZorvaCCSender::ApplyConfig(const SendAlgorithmConfig& config) {
  if (config.initial_cwin_in_packet) {
    NYT_LOG(1) << "SetInitialCongestionWindowInPackets" << " congestion_window = " << *config.initial_cwin_in_packet;
  }
  // The start rate goes first because SetMinMaxBitrate derives the target from start_bitrate_.
  if (config.initial_bandwidth_estimation) SetStartBitrate(*config.initial_bandwidth_estimation);
  if (config.application_params) {
    SetMinMaxBitrate(config.application_params->min_source, config.application_params->max_source);
  }
}

}  // namespace zorva::nyt
