/*
 * Merges per-peer figures into the main controller's update by one of two strategies, which the
 * factory picks by type. One works on the peer records: the record with the highest bitrate may
 * cap the target, while loss and statistics are gathered over the records. The other works on the
 * peers' own controller updates and takes the lower of the main target and the highest peer
 * target. Both carry state between calls, the first its fixed-encode switch and the second the
 * last known targets, so an instance has to be kept from one aggregation to the next.
 */
#include "webrtc/modules/congestion_controller/cc_proxy/update_aggregator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {
namespace {

// A loss ratio as 0..255, truncated; NaN counts as no loss.
int32_t aggLoss255(float ratio) {
  if (std::isnan(ratio)) return 0;
  return static_cast<int32_t>(std::clamp(static_cast<double>(ratio), 0.0, 1.0) * 255);
}

int32_t aggClampInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The fields a peer's statistics add to the merged record.
void aggMergeStats(VosCcStats& merged, const VosCcStats& peer) {
  merged.loss_br_1 = std::max(merged.loss_br_1, peer.loss_br_1);
  // The peer's loss_br_3 is folded into the merged loss_br_2 as well; the merged loss_br_3 is not
  // touched.
  merged.loss_br_2 = std::max({merged.loss_br_2, peer.loss_br_2, peer.loss_br_3});
  merged.lr_x10000 = std::max(merged.lr_x10000, peer.lr_x10000);
  merged.lr_arq_x10000 = std::max(merged.lr_arq_x10000, peer.lr_arq_x10000);
  merged.loss_after_fec_x10000 = std::max(merged.loss_after_fec_x10000, peer.loss_after_fec_x10000);
  merged.dl_rexfer_delay_ms = std::max(merged.dl_rexfer_delay_ms, peer.dl_rexfer_delay_ms);
  merged.dl_rtt_ms = std::max(merged.dl_rtt_ms, peer.dl_rtt_ms);
  merged.dl_loss_x10000 = std::max(merged.dl_loss_x10000, peer.dl_loss_x10000);
  merged.reserved = std::max(merged.reserved, peer.reserved);
  // Once one peer has set the flag, later peers do not clear it.
  if (peer.shallow_buffer_limited != 0) merged.shallow_buffer_limited = 1;
}

}  // namespace

std::unique_ptr<UpdateAggregator> CreateUpdateAggregator(int32_t type, const CcConfig& config) {
  if (type == 1) return std::make_unique<PeerUpdateAggregator>(config);
  if (type == 0) return std::make_unique<PeerTargetAggregator>();
  rtc::rtcCheckFailed(__FILE__, __LINE__, "unreachable code");
}

int32_t PeerUpdateAggregator::FixEncode(int32_t max_loss_255, int32_t level, int32_t count) {
  const int32_t grade = lossGradeForRatio(max_loss_255 / 255.0);
  // The lowest of the three bounds wins. A cap of 0 gives -1 here, which the return below turns
  // into 0.
  level = std::min({level, grade, config_.encode_level_cap - 1});
  // A count equal to the limit does not activate the switch. The stored state serves to log
  // transitions instead of repeating the message on each call.
  if (count > config_.fix_encode_peer_limit) {
    if (!fix_encode_active_) {
      fix_encode_active_ = true;
      RTC_LOG(Info, "Enable fix encode struct. active feedback count ", count);
    }
  } else if (fix_encode_active_) {
    fix_encode_active_ = false;
    RTC_LOG(Info, "Disable fix encode struct. active feedback count ", count);
  }
  // Comes after the count check so that the forced setting overrides its outcome.
  if (config_.fix_encode_forced != 0) {
    fix_encode_active_ = true;
    return 0;
  }
  return fix_encode_active_ || level <= 0 ? 0 : level;
}

NetworkControlUpdate PeerUpdateAggregator::Aggregate(const NetworkControlUpdate& main_update,
                                                     const PeerControllerMap&,
                                                     const PeerBitrateRecords& records) {
  // Past this point there is at least one record, so the loop runs and peer_stats is set when it
  // is dereferenced near the end.
  if (!main_update.target_rate || records.empty()) return main_update;

  NetworkControlUpdate result = main_update;
  TargetTransferRate& target = *result.target_rate;
  NetworkParams& params = target.network_params;
  const int32_t own_loss = aggLoss255(target.network_estimate.loss_rate_ratio);
  int32_t max_loss = own_loss;
  int32_t level = 5;
  const PeerBitrateRecord* best = nullptr;
  const bool mode5 = config_.e2e_cc_mode == 5;

  for (const auto& [uid, r] : records) {
    // Ties go to the later record, which has the higher user id. In mode 5 best stays null, so
    // each record passes this test and the common target is not capped.
    const int64_t best_bps = best != nullptr ? best->bitrate_bps : 0;
    const bool at_least_best = r.bitrate_bps >= best_bps;
    if (!params.peer_stats) params.peer_stats = VosCcStats{};
    VosCcStats& merged = *params.peer_stats;
    max_loss = std::max<int32_t>(max_loss, r.max_loss_255);
    NetworkParams::PeerSummary& summary = params.peer_summary[uid];
    // Statistics with a receive rate of 0 are treated like missing ones, and the record's own
    // round trip is used instead.
    if (r.stats && r.stats->receive_kbps != 0) {
      const VosCcStats& s = *r.stats;
      summary.delay_ms = s.avg_rtt_ms;
      summary.queuing_delay_ms = s.queuing_delay_ms;
      summary.receive_kbps = s.receive_kbps;
      aggMergeStats(merged, s);
      if (at_least_best) {
        merged.aggressive_level = s.aggressive_level;
        merged.receive_kbps = s.receive_kbps;
        merged.last_output_bps = s.last_output_bps;
        merged.queuing_delay_ms = s.queuing_delay_ms;
        merged.delay_sample_ms = s.delay_sample_ms;
        merged.base_delay_ms = s.base_delay_ms;
        merged.avg_rtt_ms = s.avg_rtt_ms;
        merged.avg_loss_x100 = r.loss_255 * 100 / 255;
        // With a main target of 1000000, a peer at 800000 is more than 150000 short and lowers the
        // level to 1, where it stays for the rest of the loop.
        if (int64_t{r.bitrate_bps} + 150000 < target.target_rate.bps()) level = 1;
      }
    } else if (!mode5 && at_least_best) {
      merged.avg_rtt_ms = aggClampInt32(r.rtt_ms);
      merged.avg_loss_x100 = r.loss_255;
      summary.delay_ms = aggClampInt32(r.rtt_ms);
    } else if (!mode5) {
      summary.delay_ms = aggClampInt32(r.rtt_ms);
    }
    summary.loss_pct = r.loss_255 * 100 / 255;
    summary.bitrate_kbps = r.bitrate_bps / 1000;
    // A record with sub-stream types is handed on as peer feedback and cannot become best, so it
    // does not cap the target.
    if (!r.feedback.sub_stream_types.empty()) {
      target.peer_feedback[uid] = r.feedback;
    } else if (!mode5 && at_least_best) {
      // Points into the caller's records, which stay unchanged during this call.
      best = &r;
    }
  }

  const int32_t count = static_cast<int32_t>(records.size());
  params.active_feedback_count = count;
  params.encode_level = FixEncode(max_loss, level, count);

  if (best != nullptr) {
    target.network_estimate.loss_rate_ratio =
        std::max(static_cast<float>(own_loss) / 255.0f, static_cast<float>(best->loss_255) / 255.0f);
    target.network_estimate.round_trip_time = TimeDelta::Millis(best->rtt_ms);
    if (best->dlink_limited) {
      const DataRate peer = DataRate::BitsPerSec(best->bitrate_bps);
      // A main target of zero means there is nothing to compare with; taking the minimum would
      // keep the result at zero.
      target.target_rate =
          target.target_rate == DataRate::Zero() ? peer : std::min(target.target_rate, peer);
    }
    const int64_t w = std::max<int32_t>(best->remote_bwe_kbps, 0);
    // The minimum target can only go down here, and a best peer without a bandwidth figure brings
    // it to 0.
    params.min_target_kbps = static_cast<uint32_t>(std::min<int64_t>(w, params.min_target_kbps));
    params.min_target_limited = best->dlink_limited;
  }

  const int64_t target_bps = target.target_rate.IsFinite() ? target.target_rate.bps() : 0;
  params.peer_stats->last_output_bps = aggClampInt32(target_bps);
  if (!result.pacer_config) {
    result.pacer_config.emplace();
    result.pacer_config->at_time = target.at_time;
  }
  // The window lasts one second, so the target in bits divided by 8 is the byte budget: 800000
  // bit/s allows 100000 bytes.
  result.pacer_config->data_window = DataSize::Bytes(std::max<int64_t>(target_bps, 0) / 8);
  result.pacer_config->time_window = TimeDelta::Micros(1000000);
  return result;
}

NetworkControlUpdate PeerTargetAggregator::Aggregate(const NetworkControlUpdate& main_update,
                                                     const PeerControllerMap& peers,
                                                     const PeerBitrateRecords&) {
  if (!main_update.target_rate && peers.empty()) return main_update;
  if (main_update.target_rate) last_main_target_ = main_update.target_rate;
  for (const auto& [ssrc, peer] : peers) {
    // Targets are remembered because a peer's latest update may carry none; its previous target
    // then still counts until the peer disappears from the map.
    if (peer.last_update.target_rate) peer_targets_[ssrc] = *peer.last_update.target_rate;
  }
  std::erase_if(peer_targets_, [&peers](const auto& entry) { return !peers.contains(entry.first); });

  NetworkControlUpdate p = main_update;
  // A main update without a target falls back on the last one seen, which may also be empty.
  if (!p.target_rate) p.target_rate = last_main_target_;
  if (peer_targets_.empty()) return p;

  const NetworkControlUpdate* r = nullptr;
  for (const auto& [ssrc, peer] : peers) {
    if (!peer.last_update.target_rate) continue;
    if (r == nullptr || peer.last_update.target_rate->target_rate > r->target_rate->target_rate)
      r = &peer.last_update;
  }
  const TargetTransferRate* s = nullptr;
  for (const auto& [ssrc, t] : peer_targets_) {
    if (s == nullptr || t.target_rate > s->target_rate) s = &t;
  }
  NetworkControlUpdate q;
  // If the highest target comes from a current update, that whole update is used. If it is only
  // remembered, there is just the target to carry over.
  if (r != nullptr && r->target_rate->target_rate >= s->target_rate) {
    q = *r;
  } else {
    q.target_rate = *s;
  }
  if (!p.target_rate) return q;
  // With a main target of 2 Mbit/s and peers at 1 and 1.5, the result is 1.5: the best peer sets
  // the pace, capped by the main path.
  NetworkControlUpdate result =
      p.target_rate->target_rate < q.target_rate->target_rate ? p : q;
  NetworkEstimate& estimate = result.target_rate->network_estimate;
  const NetworkEstimate& pe = p.target_rate->network_estimate;
  const NetworkEstimate& qe = q.target_rate->network_estimate;
  // Whichever side won, the estimate reports the worse round trip and loss of the two.
  estimate.round_trip_time = std::max(pe.round_trip_time, qe.round_trip_time);
  estimate.loss_rate_ratio = std::max(pe.loss_rate_ratio, qe.loss_rate_ratio);
  return result;
}

}  // namespace webrtc
