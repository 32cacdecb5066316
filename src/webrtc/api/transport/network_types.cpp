#include "webrtc/api/transport/network_types.h"

#include <tuple>

#include "webrtc/rtc_base/checks.h"

namespace webrtc {

bool packetFeedbackLess(const PacketFeedback& a, const PacketFeedback& b) {
  return std::tie(a.arrival_time_ms, a.send_time_ms, a.sequence_number) <
         std::tie(b.arrival_time_ms, b.send_time_ms, b.sequence_number);
}

std::vector<PacketResult> TransportPacketsFeedback::PacketsWithFeedback() const {
  return packet_feedbacks;
}

std::vector<PacketResult> TransportPacketsFeedback::ReceivedWithSendInfo() const {
  std::vector<PacketResult> received;
  for (const PacketResult& fb : packet_feedbacks) {
    if (fb.receive_time.IsFinite() && fb.sent_packet.has_value()) received.push_back(fb);
  }
  return received;
}

bool PeerFeedback::operator==(const PeerFeedback& o) const {
  if (allocated_kbps != o.allocated_kbps || loss_255 != o.loss_255 ||
      max_loss_255 != o.max_loss_255 || sub_stream_types.size() != o.sub_stream_types.size()) {
    return false;
  }
  for (const auto& entry : sub_stream_types) {
    if (!o.sub_stream_types.contains(entry.first)) return false;
  }
  return true;
}

bool peerFeedbackMapsEqual(const PeerFeedbackMap& a, const PeerFeedbackMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [uid, feedback] : a) {
    const auto it = b.find(uid);
    if (it == b.end() || !(it->second == feedback)) return false;
  }
  return true;
}

NetworkParams::PeerSummary& NetworkParams::PeerSummaryTable::operator[](uint32_t user_id) {
  for (size_t i = 0; i < inline_size_; ++i) {
    if (inline_[i].user_id == user_id) return inline_[i].summary;
  }
  for (Entry& e : overflow_) {
    if (e.user_id == user_id) return e.summary;
  }
  if (inline_size_ < kInline) {
    inline_[inline_size_] = Entry{user_id, PeerSummary{}};
    return inline_[inline_size_++].summary;
  }
  overflow_.push_back(Entry{user_id, PeerSummary{}});
  return overflow_.back().summary;
}

const NetworkParams::PeerSummary* NetworkParams::PeerSummaryTable::find(uint32_t user_id) const {
  for (size_t i = 0; i < size(); ++i) {
    if (entry(i).user_id == user_id) return &entry(i).summary;
  }
  return nullptr;
}

const NetworkParams::PeerSummary& NetworkParams::PeerSummaryTable::at(uint32_t user_id) const {
  const PeerSummary* found = find(user_id);
  RTC_CHECK(found != nullptr, "no summary for the user");
  return *found;
}

int lossGradeForRatio(double loss_ratio) {
  if (loss_ratio <= 0.001) return 5;
  if (loss_ratio <= 0.03) return 1;
  return 0;
}

}  // namespace webrtc
