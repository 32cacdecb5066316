/*
 * Moves, resets and orders packets; the wrap-aware ordering here is what the buffer's insertion
 * search uses to place each arrival.
 */
#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq_shared {

Packet::Packet() = default;
Packet::Packet(Packet&& other) noexcept = default;
Packet& Packet::operator=(Packet&& other) noexcept {
  timestamp = other.timestamp;
  sequence_number = other.sequence_number;
  payload_type = other.payload_type;
  payload_size = other.payload_size;
  payload = std::move(other.payload);
  priority = other.priority;
  packet_info = std::move(other.packet_info);
  // A stopwatch is bound to its timer and cannot be reassigned: rebuilt.
  waiting_time.reset();
  if (other.waiting_time) waiting_time.emplace(*other.waiting_time);
  frame = std::move(other.frame);
  return *this;
}
Packet::~Packet() = default;

void Packet::Clear() {
  timestamp = 0;
  sequence_number = 0;
  payload_type = 0;
  payload_size = 0;
  payload.SetSize(0);
  priority = Priority();
  packet_info = RtpPacketArrivalInfo();
  waiting_time.reset();
  frame.reset();
}

bool Packet::operator<(const Packet& rhs) const {
  // Unsigned subtraction carries the order across wrap-around: 0xFFFFFFF0 against 0x10 gives 0x20,
  // below the bound, so 0xFFFFFFF0 plays first.
  if (timestamp != rhs.timestamp) return rhs.timestamp - timestamp < 0x7FFFFFFFu;
  if (sequence_number != rhs.sequence_number) {
    // The cast undoes integer promotion: 5 - 65530 is -65525 as int but 11 as uint16_t, so 65530
    // sorts before 5.
    return static_cast<uint16_t>(rhs.sequence_number - sequence_number) < 0x7FFF;
  }
  return priority < rhs.priority;
}

}  // namespace webrtc::neteq_shared
