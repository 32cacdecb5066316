#include "webrtc/modules/pacing/bitrate_prober.h"

#include <algorithm>
#include <limits>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

std::unique_ptr<RtcEvent> RtcEventProbeClusterCreated::Copy() const {
  return std::unique_ptr<RtcEvent>(new RtcEventProbeClusterCreated(*this));
}

BitrateProber::BitrateProber(RtcEventLog* event_log) : event_log_(event_log) {
  SetEnabled(true);
}

void BitrateProber::SetEnabled(bool enable) {
  if (enable) {
    if (probing_state_ == ProbingState::kDisabled) {
      probing_state_ = ProbingState::kInactive;
      RTC_LOG(Info, "Bandwidth probing enabled, set to inactive");
    }
  } else {
    probing_state_ = ProbingState::kDisabled;
    RTC_LOG(Info, "Bandwidth probing disabled");
  }
}

void BitrateProber::OnIncomingPacket(size_t packet_size) {
  if (probing_state_ != ProbingState::kInactive || clusters_.empty()) return;
  const size_t threshold = static_cast<size_t>(
      std::min<int32_t>(RecommendedMinProbeSize(), kMinProbePacketSize));
  if (packet_size >= threshold) {
    next_probe_time_ms_ = -1;
    probing_state_ = ProbingState::kActive;
  }
}

void BitrateProber::CreateProbeCluster(int32_t bitrate_bps, int64_t now_ms) {
  // A cluster without a positive rate could never be paced; its next-probe
  // time would divide by zero.
  if (bitrate_bps <= 0) {
    RTC_LOG(Warning, "Probe cluster with bitrate ", bitrate_bps, " bps refused");
    return;
  }
  while (!clusters_.empty() && now_ms - clusters_.front().time_created_ms > kProbeClusterTimeoutMs) {
    clusters_.pop_front();
  }

  ProbeCluster cluster;
  cluster.time_created_ms = now_ms;
  cluster.pace_info.probe_cluster_min_probes = kMinProbePacketsSent;
  cluster.pace_info.probe_cluster_min_bytes =
      static_cast<int32_t>(int64_t{bitrate_bps} * kMinProbeDurationMs / 8000);
  cluster.pace_info.send_bitrate_bps = bitrate_bps;
  cluster.pace_info.probe_cluster_id = next_cluster_id_++;
  clusters_.push_back(cluster);

  const PacedPacketInfo& info = cluster.pace_info;
  if (event_log_) {
    event_log_->Log(std::make_unique<RtcEventProbeClusterCreated>(
        info.probe_cluster_id, info.send_bitrate_bps, info.probe_cluster_min_probes,
        info.probe_cluster_min_bytes));
  }
  RTC_LOG(Info, "Probe cluster (bitrate:min bytes:min packets): (", info.send_bitrate_bps, ":",
          info.probe_cluster_min_bytes, ":", info.probe_cluster_min_probes, ")");
  if (probing_state_ != ProbingState::kActive) probing_state_ = ProbingState::kInactive;
}

int32_t BitrateProber::TimeUntilNextProbe(int64_t now_ms) {
  if (probing_state_ != ProbingState::kActive || clusters_.empty()) return -1;
  if (next_probe_time_ms_ < 0) return 0;
  const int64_t delay_ms = next_probe_time_ms_ - now_ms;
  if (delay_ms < -kMaxProbeDelayMs) {
    RTC_LOG(Warning, "Probe delay too high", " (next_ms:", next_probe_time_ms_,
            ", now_ms: ", now_ms, ")");
    return -1;
  }
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(delay_ms, 0),
                                                std::numeric_limits<int32_t>::max()));
}

PacedPacketInfo BitrateProber::CurrentCluster() const {
  if (clusters_.empty()) return PacedPacketInfo();
  return clusters_.front().pace_info;
}

int32_t BitrateProber::RecommendedMinProbeSize() const {
  if (clusters_.empty()) return 0;
  return static_cast<int32_t>(int64_t{clusters_.front().pace_info.send_bitrate_bps} * 2 / 8000);
}

void BitrateProber::ProbeSent(int64_t now_ms, size_t bytes) {
  if (clusters_.empty()) return;
  ProbeCluster& cluster = clusters_.front();
  if (cluster.sent_probes == 0) cluster.time_started_ms = now_ms;
  cluster.sent_bytes = static_cast<int32_t>(std::min<uint64_t>(
      uint64_t(std::max(cluster.sent_bytes, 0)) + bytes, std::numeric_limits<int32_t>::max()));
  cluster.sent_probes += 1;
  next_probe_time_ms_ = GetNextProbeTime(cluster);
  if (cluster.sent_bytes >= cluster.pace_info.probe_cluster_min_bytes &&
      cluster.sent_probes >= cluster.pace_info.probe_cluster_min_probes) {
    clusters_.pop_front();
  }
  if (clusters_.empty()) probing_state_ = ProbingState::kSuspended;
}

int64_t BitrateProber::GetNextProbeTime(const ProbeCluster& cluster) {
  RTC_CHECK(cluster.pace_info.send_bitrate_bps > 0);
  RTC_CHECK(cluster.time_started_ms >= 0);
  const int64_t bitrate = cluster.pace_info.send_bitrate_bps;
  return cluster.time_started_ms + (8000 * int64_t{cluster.sent_bytes} + bitrate / 2) / bitrate;
}

}  // namespace webrtc
