/*
 * Matches feedback to stored packets and hands the result to the caller and the observers.
 * AddPacket stores a packet under the current route, OnSentPacket adds its send time, and
 * OnTransportFeedback looks statuses up, which also acknowledges them in the history.
 * MatchFeedback rebuilds arrival times from the base time and deltas, relative to the local clock
 * at the user's first feedback. The history lock nests inside the feedback lock; both are released
 * before observers run.
 */
#include "webrtc/modules/congestion_controller/rtp/transport_feedback_adapter.h"

#include <algorithm>
#include <cstdlib>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

namespace {
// The starting record for one status. Its network ids are 0 and 0, so when the lookup fails it
// passes the route test in MatchFeedback only while the current route is 0/0 too.
PacketFeedback unmatchedRecord(uint16_t sequence_number, int64_t arrival_time_ms) {
  PacketFeedback record;
  record.creation_time_ms = -1;
  record.arrival_time_ms = arrival_time_ms;
  record.send_time_ms = -1;
  record.sequence_number = sequence_number;
  record.payload_size = 0;
  record.local_net_id = 0;
  record.remote_net_id = 0;
  record.pacing_info = PacedPacketInfo();
  return record;
}
}  // namespace

TransportFeedbackAdapter::TransportFeedbackAdapter(const Clock* clock)
    : clock_(clock), send_time_history_(clock, kSendTimeHistoryWindowMs) {}

TransportFeedbackAdapter::~TransportFeedbackAdapter() = default;

void TransportFeedbackAdapter::RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) {
  rtc::CritScope lock(&observer_lock_);
  observers_.push_back(observer);
}

// Waits for a callback running on another thread, as callbacks hold the same lock; after the
// return the observer is no longer called.
void TransportFeedbackAdapter::DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer) {
  rtc::CritScope lock(&observer_lock_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void TransportFeedbackAdapter::AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t length,
                                         const PacedPacketInfo& pacing_info) {
  {
    rtc::CritScope lock(&history_lock_);
    PacketFeedback packet;
    packet.creation_time_ms = clock_->TimeInMilliseconds();
    packet.arrival_time_ms = -1;
    packet.send_time_ms = -1;
    packet.sequence_number = sequence_number;
    packet.payload_size = length;
    // The route is fixed here: after SetNetworkIds the packet still belongs to the old one, in its
    // byte total and in the route test of MatchFeedback.
    packet.local_net_id = local_net_id_;
    packet.remote_net_id = remote_net_id_;
    packet.pacing_info = pacing_info;
    send_time_history_.AddAndRemoveOld(packet);
  }
  rtc::CritScope lock(&observer_lock_);
  // Callbacks must not register or deregister observers, as this loop walks the list they would
  // change.
  for (PacketFeedbackObserver* observer : observers_) observer->OnPacketAdded(ssrc, sequence_number);
}

void TransportFeedbackAdapter::OnSentPacket(uint16_t sequence_number, int64_t send_time_ms) {
  rtc::CritScope lock(&history_lock_);
  send_time_history_.OnSentPacket(sequence_number, send_time_ms);
}

std::optional<PacketFeedback> TransportFeedbackAdapter::GetPacket(uint16_t sequence_number) const {
  rtc::CritScope lock(&history_lock_);
  return send_time_history_.GetPacket(sequence_number);
}

std::vector<PacketFeedback> TransportFeedbackAdapter::OnTransportFeedback(const rtcp::TransportFeedback& feedback) {
  std::vector<PacketFeedback> result;
  OnTransportFeedback(feedback, result);
  return result;
}

void TransportFeedbackAdapter::OnTransportFeedback(const rtcp::TransportFeedback& feedback,
                                                   std::vector<PacketFeedback>& out) {
  {
    rtc::CritScope lock(&feedback_lock_);
    UserFeedbackState& user = feedback_states_[feedback.sender_ssrc()];
    MatchFeedback(feedback, user);
    // A copy, so observers and caller read it without the feedback lock while another feedback may
    // replace the stored one.
    out = user.last_packet_feedback_vector;
  }
  rtc::CritScope lock(&observer_lock_);
  for (PacketFeedbackObserver* observer : observers_) observer->OnPacketFeedbackVector(out);
}

std::vector<PacketFeedback> TransportFeedbackAdapter::GetTransportFeedbackVector(uint32_t feedback_ssrc) const {
  rtc::CritScope lock(&feedback_lock_);
  const auto it = feedback_states_.find(feedback_ssrc);
  return it == feedback_states_.end() ? std::vector<PacketFeedback>() : it->second.last_packet_feedback_vector;
}

void TransportFeedbackAdapter::MatchFeedback(const rtcp::TransportFeedback& feedback, UserFeedbackState& user) {
  const int64_t timestamp_us = feedback.GetBaseTimeUs();
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (user.last_timestamp_us == -1) {
    // The first feedback ties the remote clock to ours; later ones add only the change of the base
    // time, so local receive jitter does not enter the arrival times.
    user.current_offset_ms = now_ms;
  } else {
    int64_t delta = timestamp_us - user.last_timestamp_us;
    // The base time wraps: the step nearest to zero is the real one.
    if (std::llabs(delta - kBaseTimestampRangeSizeUs) < std::llabs(delta)) {
      delta -= kBaseTimestampRangeSizeUs;
    } else if (std::llabs(delta + kBaseTimestampRangeSizeUs) < std::llabs(delta)) {
      // Example: from 64 ms before the end of the range to 64 ms after its start, delta is 128 ms
      // minus the range; adding the range gives 128 ms.
      delta += kBaseTimestampRangeSizeUs;
    }
    user.current_offset_ms += delta / 1000;
  }
  user.last_timestamp_us = timestamp_us;
  user.last_feedback_ms = now_ms;

  user.last_packet_feedback_vector.clear();
  const size_t status_count = feedback.GetPacketStatusCount();
  // An empty feedback has already moved the base and renewed the user's silence limit, and the
  // cleared vector is what observers then get.
  if (status_count == 0) {
    RTC_LOG(Info, "Empty transport feedback packet received.");
    return;
  }
  std::vector<PacketFeedback>& out = user.last_packet_feedback_vector;
  out.reserve(status_count);

  size_t failed_lookups = 0;
  rtc::CritScope lock(&history_lock_);
  auto match = [&](PacketFeedback record) {
    if (!send_time_history_.GetFeedback(&record)) ++failed_lookups;
    if (record.local_net_id == local_net_id_ && record.remote_net_id == remote_net_id_) out.push_back(record);
  };
  int64_t offset_us = 0;
  uint16_t seq = feedback.GetBaseSequence();
  // Every status yields at most one record, whatever order the received
  // list claims, so the work stays bounded by the status count.
  size_t statuses_seen = 0;
  for (const rtcp::TransportFeedback::ReceivedPacket& packet : feedback.GetPackets()) {
    // Numbers skipped before a received packet become records with arrival time -1: base 10 with
    // 10 and 13 received gives 11 and 12 as not received.
    while (seq != packet.sequence_number() && statuses_seen < status_count) {
      match(unmatchedRecord(seq, -1));
      ++seq;
      ++statuses_seen;
    }
    if (statuses_seen >= status_count) break;
    // Deltas add up in microseconds and are divided only for the record, so fractions are not
    // lost: four steps of 250 µs give offsets of 0, 0, 0 and 1 ms.
    offset_us += packet.delta_us();
    match(unmatchedRecord(seq, user.current_offset_ms + offset_us / 1000));
    ++seq;
    ++statuses_seen;
  }
  if (failed_lookups > 0) {
    RTC_LOG(Warning, "Failed to lookup send time for ", failed_lookups, " packet", failed_lookups > 1 ? "s" : "",
            ". Send time history too small?");
  }
}

int64_t TransportFeedbackAdapter::GetOutstandingBytes() const {
  rtc::CritScope lock(&history_lock_);
  return send_time_history_.GetOutstandingBytes(local_net_id_, remote_net_id_);
}

void TransportFeedbackAdapter::SetNetworkIds(uint16_t local_net_id, uint16_t remote_net_id) {
  rtc::CritScope lock(&history_lock_);
  local_net_id_ = local_net_id;
  remote_net_id_ = remote_net_id;
}

void TransportFeedbackAdapter::RemoveSilentUsers() {
  rtc::CritScope lock(&feedback_lock_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  for (auto it = feedback_states_.begin(); it != feedback_states_.end();) {
    if (now_ms - it->second.last_feedback_ms > kUserSilenceLimitMs) {
      RTC_LOG(Info, "No transport feedback from user ", it->first, " in ", kUserSilenceLimitMs / 1000, " seconds.");
      it = feedback_states_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TransportFeedbackAdapter::user_count_for_test() const {
  rtc::CritScope lock(&feedback_lock_);
  return feedback_states_.size();
}

}  // namespace webrtc
