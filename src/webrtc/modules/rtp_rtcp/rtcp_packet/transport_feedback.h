// Transport-wide feedback (PT 205, FMT 15): per transport-wide sequence
// number, whether the packet arrived and its arrival-time delta.
//
//   | offset | size | field                                                 |
//   |--------|------|-------------------------------------------------------|
//   | 0      | 8    | common feedback header                                |
//   | 8      | 2    | base sequence number                                  |
//   | 10     | 2    | packet status count                                   |
//   | 12     | 3    | base time, signed 24-bit, x 64 ms                     |
//   | 15     | 1    | feedback sequence number                              |
//   | 16     | 2·n  | status chunks                                         |
//   | ...    | 1/2  | one delta per status 1 (unsigned byte) or 2 (signed   |
//   |        |      | 16-bit), 250 µs ticks, in status order                |
//   | end    | 0-3  | zero bytes to 32 bits                                 |
//
// Chunks: bit 15 clear is a run (status in bits 14-13, length in 12-0);
// 10 then 14 one-bit statuses; 11 then 7 two-bit statuses, first status in
// the high bits. Status 3 is invalid.
//
// The engine composes no feedback: Create writes a parsed packet again,
// each delta in the width its status gave it, so a rewrite differs from its
// input only in what was changed (and in a last chunk written in its
// canonical form).
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_TRANSPORT_FEEDBACK_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_TRANSPORT_FEEDBACK_H

#include <array>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/rtcp_packet.h"

namespace webrtc::rtcp {

class TransportFeedback : public FeedbackPacket {
 public:
  static constexpr uint8_t kPacketType = 205;
  static constexpr uint8_t kFeedbackMessageType = 15;
  static constexpr int64_t kDeltaScaleFactorUs = 250;
  static constexpr int64_t kBaseScaleFactorUs = 64000;

  enum DeltaSize : uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2, kInvalidDelta = 3 };

  class ReceivedPacket {
   public:
    ReceivedPacket(uint16_t sequence_number, int16_t delta_ticks, bool large_delta)
        : sequence_number_(sequence_number), delta_ticks_(delta_ticks), large_delta_(large_delta) {}
    uint16_t sequence_number() const { return sequence_number_; }
    int16_t delta_ticks() const { return delta_ticks_; }
    int64_t delta_us() const { return delta_ticks_ * kDeltaScaleFactorUs; }
    // Whether the delta travelled in two bytes (status 2).
    bool large_delta() const { return large_delta_; }
    bool operator==(const ReceivedPacket&) const = default;

   private:
    uint16_t sequence_number_;
    int16_t delta_ticks_;
    bool large_delta_;
  };

  // The last status chunk in decoded form: what Create writes in its place.
  class LastChunk {
   public:
    static constexpr size_t kMaxVectorCapacity = 14;

    bool Empty() const { return size_ == 0; }
    void Clear();
    // Decodes `chunk`, keeping at most `max_size` statuses.
    void Decode(uint16_t chunk, size_t max_size);
    // Run length when all statuses are equal, else the two-bit vector for up
    // to 7 statuses, else the one-bit vector.
    uint16_t Emit() const;

    size_t size() const { return size_; }
    bool all_same() const { return all_same_; }
    bool has_large_delta() const { return has_large_delta_; }
    uint8_t delta_size(size_t i) const { return delta_sizes_[i]; }

   private:
    std::array<uint8_t, kMaxVectorCapacity> delta_sizes_{};
    size_t size_ = 0;
    bool all_same_ = true;
    bool has_large_delta_ = false;
  };

  TransportFeedback() = default;

  // `packet` has type 205 and FMT 15. False below 18 payload bytes, with no
  // statuses, with chunks or deltas past the payload or with status 3; from
  // the chunks on, a failure also clears the packet.
  bool Parse(const RtcpCommonHeader& packet);

  // Forgets the statuses; keeps the ssrcs, base sequence number, base time
  // and feedback sequence number.
  void Clear();

  uint16_t GetBaseSequence() const { return base_seq_no_; }
  uint16_t GetPacketStatusCount() const { return num_seq_no_; }
  int32_t GetBaseTime() const { return base_time_ticks_; }  // 64 ms units, signed 24-bit
  int64_t GetBaseTimeUs() const { return static_cast<int64_t>(base_time_ticks_) * kBaseScaleFactorUs; }
  uint8_t GetFeedbackSequenceNumber() const { return feedback_seq_; }
  // One entry per received status, in sequence order.
  const std::vector<ReceivedPacket>& GetPackets() const { return packets_; }
  // Base time plus every delta, in µs.
  int64_t GetLastTimestampUs() const { return last_timestamp_us_; }
  // Every chunk read but the last.
  const std::vector<uint16_t>& encoded_chunks() const { return encoded_chunks_; }
  const LastChunk& last_chunk() const { return last_chunk_; }

  // Size rounded up to 32 bits.
  size_t BlockLength() const override;
  // False, writing nothing, for a packet without statuses.
  bool Create(uint8_t* packet, size_t* index, size_t max_length,
              PacketReadyCallback callback) const override;

 private:
  static constexpr size_t kMinPayloadSizeBytes = 8 + 8 + 2;
  static constexpr size_t kTransportFeedbackHeaderSizeBytes = 4 + 8 + 8;

  uint16_t base_seq_no_ = 0;
  uint16_t num_seq_no_ = 0;
  int32_t base_time_ticks_ = 0;
  uint8_t feedback_seq_ = 0;
  int64_t last_timestamp_us_ = 0;
  std::vector<ReceivedPacket> packets_;
  std::vector<uint16_t> encoded_chunks_;
  LastChunk last_chunk_;
  size_t size_bytes_ = kTransportFeedbackHeaderSizeBytes;
};

}  // namespace webrtc::rtcp

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTCP_PACKET_TRANSPORT_FEEDBACK_H
