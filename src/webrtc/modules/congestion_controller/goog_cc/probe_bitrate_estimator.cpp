#include "webrtc/modules/congestion_controller/goog_cc/probe_bitrate_estimator.h"

#include <algorithm>

#include "webrtc/modules/congestion_controller/goog_cc/rate_math.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {
// Share of the cluster's minimum probes and bytes that must be reported.
constexpr int64_t kMinReceivedProbesPercent = 80;
constexpr int64_t kMinReceivedBytesPercent = 80;
// Intervals outside 1..1000 ms say nothing about the link.
constexpr int64_t kMinIntervalMs = 1;
constexpr int64_t kMaxIntervalMs = 1000;
// Arriving more than twice as fast as sent is a measurement error.
constexpr double kMaxValidRatio = 2.0;
// Arriving clearly slower than sent means the probe filled the link.
constexpr double kMinRatioForUnsaturatedLink = 0.9;
constexpr double kTargetUtilizationFraction = 0.95;
constexpr int64_t kMaxClusterHistoryMs = 1000;
}  // namespace

// The probe result events (success, failure with its reason) are not built:
// the engine's event log discards them.
ProbeBitrateEstimator::ProbeBitrateEstimator(RtcEventLog* /*event_log*/) {}

int ProbeBitrateEstimator::HandleProbeAndEstimateBitrate(const PacketFeedback& packet_feedback) {
  const int cluster_id = packet_feedback.pacing_info.probe_cluster_id;
  if (cluster_id == PacedPacketInfo::kNotAProbe) return -1;
  EraseOldClusters(packet_feedback.arrival_time_ms - kMaxClusterHistoryMs);

  const int64_t payload_size_bits =
      static_cast<int64_t>(std::min<size_t>(packet_feedback.payload_size, INT32_MAX)) * 8;
  AggregatedCluster& cluster = clusters_[cluster_id];
  cluster.first_send_ms = std::min(cluster.first_send_ms, packet_feedback.send_time_ms);
  if (packet_feedback.send_time_ms > cluster.last_send_ms) {
    cluster.last_send_ms = packet_feedback.send_time_ms;
    cluster.size_last_send = payload_size_bits;
  }
  if (packet_feedback.arrival_time_ms < cluster.first_receive_ms) {
    cluster.first_receive_ms = packet_feedback.arrival_time_ms;
    cluster.size_first_receive = payload_size_bits;
  }
  cluster.last_receive_ms = std::max(cluster.last_receive_ms, packet_feedback.arrival_time_ms);
  cluster.size_total += payload_size_bits;
  cluster.num_probes += 1;

  // The minimums come from the pacer's tag; in 64 bits an absurd one cannot
  // overflow, it only keeps the cluster from ever completing.
  const int64_t min_probes =
      static_cast<int64_t>(packet_feedback.pacing_info.probe_cluster_min_probes) * kMinReceivedProbesPercent / 100;
  const int64_t min_bytes =
      static_cast<int64_t>(packet_feedback.pacing_info.probe_cluster_min_bytes) * kMinReceivedBytesPercent / 100;
  if (cluster.num_probes < min_probes || cluster.size_total < min_bytes * 8) return -1;

  const int64_t send_interval_ms = cluster.last_send_ms - cluster.first_send_ms;
  const int64_t receive_interval_ms = cluster.last_receive_ms - cluster.first_receive_ms;
  if (send_interval_ms < kMinIntervalMs || send_interval_ms > kMaxIntervalMs ||
      receive_interval_ms < kMinIntervalMs || receive_interval_ms > kMaxIntervalMs) {
    RTC_LOG(Info, "Probing unsuccessful, invalid send/receive interval", " [cluster id: ", cluster_id,
            "] [send interval: ", send_interval_ms, " ms]", " [receive interval: ", receive_interval_ms, " ms]");
    return -1;
  }
  const double send_size = static_cast<double>(cluster.size_total - cluster.size_last_send);
  const double send_bps = send_size / static_cast<double>(send_interval_ms) * 1000;
  const double receive_size = static_cast<double>(cluster.size_total - cluster.size_first_receive);
  const double receive_bps = receive_size / static_cast<double>(receive_interval_ms) * 1000;
  // A cluster whose only sizes were dropped from both rates has measured
  // nothing; dividing would give NaN.
  if (!(send_bps > 0)) return -1;

  const double ratio = receive_bps / send_bps;
  if (ratio > kMaxValidRatio) {
    RTC_LOG(Info, "Probing unsuccessful, receive/send ratio too high", " [cluster id: ", cluster_id,
            "] [send: ", send_size, " bytes / ", send_interval_ms, " ms = ", send_bps / 1000, " kb/s]",
            " [receive: ", receive_size, " bytes / ", receive_interval_ms, " ms = ", receive_bps / 1000, " kb/s]",
            " [ratio: ", receive_bps / 1000, " / ", send_bps / 1000, " = ", ratio, " > kMaxValidRatio (",
            kMaxValidRatio, ")]");
    return -1;
  }
  RTC_LOG(Info, "Probing successful", " [cluster id: ", cluster_id, "] [send: ", send_size, " bytes / ",
          send_interval_ms, " ms = ", send_bps / 1000, " kb/s]", " [receive: ", receive_size, " bytes / ",
          receive_interval_ms, " ms = ", receive_bps / 1000, " kb/s]");
  double result = std::min(send_bps, receive_bps);
  if (receive_bps < kMinRatioForUnsaturatedLink * send_bps) result = kTargetUtilizationFraction * receive_bps;
  estimated_bitrate_bps_ = goog_cc_internal::saturatedCast<int>(result);
  return *estimated_bitrate_bps_;
}

std::optional<int> ProbeBitrateEstimator::FetchAndResetLastEstimatedBitrateBps() {
  std::optional<int> estimated = estimated_bitrate_bps_;
  estimated_bitrate_bps_.reset();
  return estimated;
}

void ProbeBitrateEstimator::EraseOldClusters(int64_t timestamp_ms) {
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    if (it->second.last_receive_ms < timestamp_ms) {
      it = clusters_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace webrtc
