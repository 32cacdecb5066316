/*
 * Keeps the latest sighting per CSRC in a map that Update fills and prunes; GetSources filters by
 * age itself, so stale entries awaiting pruning are not listed.
 */
#include "webrtc/modules/rtp_rtcp/contributing_sources.h"

namespace webrtc {

void ContributingSources::Update(int64_t now_ms, std::span<const uint32_t> csrcs) {
  for (const uint32_t csrc : csrcs) last_seen_ms_[csrc] = now_ms;
  if (!next_pruning_ms_) {
    // After a first update at 1000, one at 16000 prunes nothing; one at 16001 drops entries older
    // than 6001.
    next_pruning_ms_ = now_ms + kPruningIntervalMs;
  } else if (now_ms > *next_pruning_ms_) {
    const int64_t oldest_kept = now_ms - kHistoryMs;
    std::erase_if(last_seen_ms_, [oldest_kept](const auto& entry) { return entry.second < oldest_kept; });
    next_pruning_ms_ = now_ms + kPruningIntervalMs;
  }
}

std::vector<RtpSource> ContributingSources::GetSources(int64_t now_ms) const {
  std::vector<RtpSource> sources;
  const int64_t oldest_listed = now_ms - kHistoryMs;
  for (const auto& [csrc, seen_ms] : last_seen_ms_) {
    if (seen_ms >= oldest_listed) sources.push_back({seen_ms, csrc, RtpSourceType::kCsrc});
  }
  return sources;
}

}  // namespace webrtc
