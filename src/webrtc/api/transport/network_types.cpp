#include "webrtc/api/transport/network_types.h"

#include <tuple>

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

int lossGradeForRatio(double loss_ratio) {
  if (loss_ratio <= 0.001) return 5;
  if (loss_ratio <= 0.03) return 1;
  return 0;
}

}  // namespace webrtc
