#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq_shared {

Packet::Packet() = default;
Packet::Packet(Packet&& other) noexcept = default;
Packet& Packet::operator=(Packet&& other) noexcept = default;
Packet::~Packet() = default;

bool Packet::operator<(const Packet& rhs) const {
  if (timestamp != rhs.timestamp) return rhs.timestamp - timestamp < 0x7FFFFFFFu;
  if (sequence_number != rhs.sequence_number) {
    return static_cast<uint16_t>(rhs.sequence_number - sequence_number) < 0x7FFF;
  }
  return priority < rhs.priority;
}

}  // namespace webrtc::neteq_shared
