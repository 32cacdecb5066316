// Audio/video synchronisation of a received stream needs sender reports
// that map the sender's RTP timestamps to its clock. When the remote side
// sends none, the tracker makes them itself for every stream of a sync
// group: once a second per remote SSRC, from the packet's RTP timestamp and
// the capture time the adapter attached, handed to the call's packet
// receiver as if they had come from the network. One real sender report
// from any SSRC of the group stops that for the whole group.
//
// Threading: Register and Unregister run on the engine's thread, the two
// hooks on the network thread; mutex_ guards both maps. The call's receiver
// is called with no lock of the tracker held.
#ifndef ZP_WEBRTC_CALL_AV_SYNC_TRACKER_H
#define ZP_WEBRTC_CALL_AV_SYNC_TRACKER_H

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "webrtc/call/call.h"
#include "webrtc/rtc_base/critical_section.h"
#include "webrtc/rtc_base/timestamp_unwrapper.h"

namespace webrtc {

class RtpPacketReceived;

class AvSyncTracker {
 public:
  static constexpr int64_t kCheckIntervalMs = 1000;
  // Made reports start once this much has passed since a group's first check.
  static constexpr int64_t kFirstReportWaitMs = 4000;
  static constexpr size_t kMaxPacketLength = 1200;
  // Seconds from 1900 (NTP's era) to 1970.
  static constexpr int64_t kNtpEpochOffsetSeconds = 2208988800;

  struct SyncGroupState {
    int32_t stream_count = 0;
    std::unordered_map<uint32_t, int64_t> last_report_ms;  // by remote SSRC
    SequenceNumberUnwrapper capture_time_unwrapper;
    int64_t first_check_ms = -1;
    bool sender_report_seen = false;
  };

  // `receiver` is borrowed: the owning call, which outlives the tracker.
  explicit AvSyncTracker(PacketReceiver* receiver);
  ~AvSyncTracker();
  AvSyncTracker(const AvSyncTracker&) = delete;
  AvSyncTracker& operator=(const AvSyncTracker&) = delete;

  // A receive stream of group `name` with remote SSRC `ssrc` was created or
  // destroyed. An empty name is ignored; the group lives from its first
  // registration to its last unregistration.
  void Register(const std::string& name, uint32_t ssrc);
  void Unregister(const std::string& name, uint32_t ssrc);

  // The call's hooks, for packets whose sync flag is set. The RTP hook may
  // deliver a made sender report to the receiver before it returns.
  void OnRtpPacket(const RtpPacketReceived& packet, const PacketSpecificInfo& info);
  // A compound RTCP packet; blocks that fail to parse end the walk.
  void OnRtcpPacket(std::span<const uint8_t> bytes);

  // For tests: whether the group exists, and its state's copy.
  bool HasGroupForTest(const std::string& name) const;
  bool SenderReportSeenForTest(const std::string& name) const;

 private:
  PacketReceiver* const receiver_;

  // Guards groups_ and group_of_ssrc_.
  rtc::CriticalSection mutex_;
  std::unordered_map<std::string, SyncGroupState> groups_;
  std::unordered_map<uint32_t, std::string> group_of_ssrc_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_AV_SYNC_TRACKER_H
