// The RTCP transport-wide feedback packet: which transport sequence numbers
// arrived and when, relative to a reference time.
//
//   | offset | size | field                                                  |
//   |--------|------|--------------------------------------------------------|
//   | 0      | 1    | version 2 (bits 6-7), padding flag (bit 5), FMT 15     |
//   | 1      | 1    | packet type 205 (transport-layer feedback)             |
//   | 2      | 2    | length in 32-bit words minus one                       |
//   | 4      | 4    | sender ssrc                                            |
//   | 8      | 4    | media ssrc                                             |
//   | 12     | 2    | base sequence number                                   |
//   | 14     | 2    | packet status count (at least 1)                       |
//   | 16     | 3    | reference time, signed, in units of 64 ms              |
//   | 19     | 1    | feedback packet count                                  |
//   | 20     | 2·n  | status chunks, then the receive deltas, then padding   |
//
// A chunk with bit 15 clear is a run: status in bits 13-14, run length in
// bits 0-12. With bit 15 set it is a vector: bit 14 clear gives 14 one-bit
// statuses, set gives 7 two-bit statuses, first status in the high bits.
// Statuses: 0 not received, 1 received with a one-byte delta (unsigned),
// 2 received with a two-byte delta (signed); 3 is reserved. Deltas count
// 250 µs ticks. All fields big-endian. With the padding flag the last byte
// gives the number of padding bytes.
//
// No lock; a plain value.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_TRANSPORT_FEEDBACK_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_TRANSPORT_FEEDBACK_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace webrtc {

class TransportFeedbackPacket {
 public:
  static constexpr uint8_t kFeedbackMessageType = 15;
  static constexpr uint8_t kPacketType = 205;
  static constexpr size_t kFixedLength = 20;

  enum Status : uint8_t {
    kNotReceived = 0,
    kReceivedSmallDelta = 1,
    kReceivedLargeDelta = 2,
  };

  // Reads one whole packet: `packet` must hold exactly the length its header
  // gives. False, leaving this object unchanged, for a wrong version, type or
  // feedback message type, a length that disagrees with the bytes, no
  // statuses, a reserved status, chunks or deltas that run past the end,
  // more than three bytes left over, or bad padding.
  bool Parse(std::span<const uint8_t> packet);

  // The packet in wire form: chunks chosen afresh, padded to 32 bits with
  // the padding flag. Empty when there is no status or when the packet
  // would exceed the 16-bit length field.
  std::vector<uint8_t> Serialize() const;

  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  uint32_t sender_ssrc() const { return sender_ssrc_; }
  uint32_t media_ssrc() const { return media_ssrc_; }
  uint16_t base_sequence() const { return base_sequence_; }
  int32_t reference_time() const { return reference_time_; }  // 64 ms units
  uint8_t feedback_count() const { return feedback_count_; }
  // One status per sequence number from the base on.
  const std::vector<uint8_t>& statuses() const { return statuses_; }
  // One delta (250 µs ticks) per received status, in order.
  const std::vector<int16_t>& deltas() const { return deltas_; }

  bool operator==(const TransportFeedbackPacket&) const = default;

 private:
  uint32_t sender_ssrc_ = 0;
  uint32_t media_ssrc_ = 0;
  uint16_t base_sequence_ = 0;
  int32_t reference_time_ = 0;
  uint8_t feedback_count_ = 0;
  std::vector<uint8_t> statuses_;
  std::vector<int16_t> deltas_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_TRANSPORT_FEEDBACK_H
