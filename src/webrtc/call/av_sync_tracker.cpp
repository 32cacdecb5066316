/*
 * Watches the packets of registered streams and builds RTCP sender reports for groups that have
 * received none. Both hooks find their group in two steps, from SSRC to name and from name to
 * state, so they do nothing for an SSRC that was not registered first. The RTP path decides and
 * fills in the report under the lock, then delivers it after the lock is left. The RTCP path only
 * sets the flag that ends the RTP path's work for that group.
 */
#include "webrtc/call/av_sync_tracker.h"

#include <optional>
#include <utility>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/sender_report.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

AvSyncTracker::AvSyncTracker(PacketReceiver* receiver) : receiver_(receiver) {}

AvSyncTracker::~AvSyncTracker() = default;

void AvSyncTracker::Register(const std::string& name, uint32_t ssrc) {
  if (name.empty()) return;
  rtc::CritScope lock(&mutex_);
  groups_[name].stream_count += 1;
  group_of_ssrc_[ssrc] = name;
}

void AvSyncTracker::Unregister(const std::string& name, uint32_t ssrc) {
  if (name.empty()) return;
  rtc::CritScope lock(&mutex_);
  auto it = groups_.find(name);
  if (it == groups_.end()) return;
  // Dropping the last stream discards the whole state, so a group registered again under the same
  // name waits for its first report afresh.
  if (--it->second.stream_count <= 0) groups_.erase(it);
  group_of_ssrc_.erase(ssrc);
}

void AvSyncTracker::OnRtpPacket(const RtpPacketReceived& packet, const PacketSpecificInfo& info) {
  if (info.sync_group.empty()) return;
  std::optional<rtcp::SenderReport> report;
  {
    rtc::CritScope lock(&mutex_);
    auto named = groups_.find(info.sync_group);
    if (named == groups_.end()) return;
    // Only the low 16 bits are used, which wrap every 65536 ms; the unwrapper turns them into a
    // continuous count. It is fed before the checks below, so packets that lead to no report still
    // keep it in step.
    const int64_t ms = named->second.capture_time_unwrapper.Unwrap(
        static_cast<uint16_t>(info.capture_time_ms & 0xFFFF));

    const uint32_t ssrc = packet.Ssrc();
    auto owner = group_of_ssrc_.find(ssrc);
    if (owner == group_of_ssrc_.end()) return;
    auto group_it = groups_.find(owner->second);
    if (group_it == groups_.end()) return;
    SyncGroupState& group = group_it->second;
    if (group.sender_report_seen) return;

    const int64_t now = rtc::TimeMillis();
    // The first packet of an SSRC only starts its timer. With packets at 0, 1000, 2000 ms and so
    // on, the one at 1000 sets first_check_ms, the one at 5000 is exactly 4000 ms later and still
    // waits, and the one at 6000 makes the first report.
    auto [last, inserted] = group.last_report_ms.try_emplace(ssrc, now);
    if (inserted || now - last->second < kCheckIntervalMs) return;
    last->second = now;
    if (group.first_check_ms < 0) {
      group.first_check_ms = now;
      return;
    }
    if (now - group.first_check_ms <= kFirstReportWaitMs) return;

    const uint64_t seconds = static_cast<uint64_t>(ms / 1000 + kNtpEpochOffsetSeconds);
    // NTP counts fractions in units of 1/2^32 second: ms = 12500 gives 12 whole seconds plus the
    // offset, and 500 * 2^32 / 1000 = 2147483648, half a second.
    const uint64_t fraction = (static_cast<uint64_t>(ms % 1000) << 32) / 1000;
    report.emplace();
    report->SetSenderSsrc(ssrc);
    report->SetNtp(seconds << 32 | fraction);
    report->SetRtpTimestamp(packet.Timestamp());
  }

  // Outside the lock: the call may take its own locks while delivering.
  std::vector<rtc::CopyOnWriteBuffer> built;
  // Reached only with a filled report, since every other path above has returned.
  report->Build(kMaxPacketLength, [&built](const uint8_t* data, size_t length) {
    built.emplace_back(data, length);
  });
  if (receiver_ == nullptr) return;
  for (rtc::CopyOnWriteBuffer& bytes : built) {
    PacketSpecificInfo own;
    // The tracker's hooks serve packets whose sync flag is set. Clearing it keeps the made report
    // from coming back through OnRtcpPacket, where it would count as a real one and stop the
    // group.
    own.sync_flag = false;
    receiver_->DeliverPacket(MediaType::kAny, std::move(bytes), -1, own);
  }
}

void AvSyncTracker::OnRtcpPacket(std::span<const uint8_t> bytes) {
  const uint8_t* at = bytes.data();
  const uint8_t* const end = bytes.data() + bytes.size();
  rtcp::RtcpCommonHeader header;
  while (at < end) {
    if (!header.Parse(at, static_cast<size_t>(end - at))) return;
    // Only the sender's SSRC matters here; a full parse would copy the
    // report blocks on every packet.
    if (header.type() == rtcp::SenderReport::kPacketType &&
        header.payload_size_bytes() >=
            rtcp::SenderReport::kSenderInfoLength + size_t{header.count()} * rtcp::ReportBlock::kLength) {
      const uint8_t* p = header.payload();
      const uint32_t sender_ssrc = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
      {
        rtc::CritScope lock(&mutex_);
        auto owner = group_of_ssrc_.find(sender_ssrc);
        if (owner != group_of_ssrc_.end()) {
          auto group = groups_.find(owner->second);
          if (group != groups_.end()) group->second.sender_report_seen = true;
        }
      }
    }
    at = header.NextPacket();
  }
}

bool AvSyncTracker::HasGroupForTest(const std::string& name) const {
  rtc::CritScope lock(&mutex_);
  return groups_.contains(name);
}

bool AvSyncTracker::SenderReportSeenForTest(const std::string& name) const {
  rtc::CritScope lock(&mutex_);
  auto it = groups_.find(name);
  return it != groups_.end() && it->second.sender_report_seen;
}

}  // namespace webrtc
