// Remembers when each contributing source (CSRC) was last seen in received
// RTP packets, so that the receiving channel can list the sources heard in
// the last 10 seconds. Owned by the channel, under its lock; no lock here.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_CONTRIBUTING_SOURCES_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_CONTRIBUTING_SOURCES_H

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace webrtc {

enum class RtpSourceType : int32_t {
  kSsrc = 0,
  kCsrc = 1,
};

// One source heard on a receive stream.
struct RtpSource {
  int64_t timestamp_ms = 0;  // last seen
  uint32_t source_id = 0;
  RtpSourceType source_type = RtpSourceType::kCsrc;
};

class ContributingSources {
 public:
  static constexpr int64_t kHistoryMs = 10000;
  static constexpr int64_t kPruningIntervalMs = 15000;

  // Marks each of `csrcs` as seen at `now_ms`; every 15 s drops the sources
  // not seen for more than 10 s.
  void Update(int64_t now_ms, std::span<const uint32_t> csrcs);
  // The sources seen at or after now_ms - 10000, in CSRC order.
  std::vector<RtpSource> GetSources(int64_t now_ms) const;

 private:
  std::map<uint32_t, int64_t> last_seen_ms_;
  std::optional<int64_t> next_pruning_ms_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_CONTRIBUTING_SOURCES_H
