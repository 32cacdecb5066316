// A received codec frame or payload on its way through the jitter buffer,
// and the list that holds packets in playout order. A packet belongs to one
// list at a time; it moves, it is never copied.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PACKET_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PACKET_H

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "webrtc/api/audio_codecs/audio_decoder.h"
#include "webrtc/api/rtp_packet_info.h"
#include "webrtc/modules/audio_coding/neteq/tick_timer.h"
#include "webrtc/rtc_base/buffer.h"

namespace webrtc::neteq_shared {

struct Packet {
  struct Priority {
    int codec_level = 0;  // 0 primary; higher for data the codec marks secondary
    int red_level = 0;    // n for the RED block n blocks older than the primary
    bool operator==(const Priority& other) const {
      return codec_level == other.codec_level && red_level == other.red_level;
    }
    bool operator<(const Priority& other) const {
      return codec_level != other.codec_level ? codec_level < other.codec_level
                                              : red_level < other.red_level;
    }
  };

  Packet();
  Packet(Packet&& other) noexcept;
  Packet& operator=(Packet&& other) noexcept;
  ~Packet();

  // Back to a new packet's state, keeping the payload's storage for the
  // next payload copied in.
  void Clear();

  // No frame and no payload bytes.
  bool Empty() const { return !frame && payload.size() == 0; }
  // Playout order: timestamp, then sequence number (both with wrap-around),
  // then priority, so that a primary copy precedes its secondary copies.
  bool operator<(const Packet& rhs) const;

  uint32_t timestamp = 0;  // in the decoder's clock
  uint16_t sequence_number = 0;
  uint8_t payload_type = 0;
  int payload_size = 0;  // bytes of the received payload it came from
  rtc::Buffer payload;
  Priority priority;
  RtpPacketArrivalInfo packet_info;  // kept by generation 1 only
  // Held inline: a packet costs no allocation for its clock.
  std::optional<TickTimer::Stopwatch> waiting_time;
  std::unique_ptr<AudioDecoder::EncodedFrame> frame;
};

using PacketList = std::list<Packet>;

// Whether timestamp a is newer than b: the wrap-around difference is
// positive, and at exactly half the range the larger value is newer.
inline bool IsNewerTimestamp(uint32_t a, uint32_t b) {
  if (a - b == 0x80000000u) return a > b;
  return a != b && static_cast<int32_t>(a - b) > 0;
}

// Whether sequence number a is newer than b under 16-bit wrap-around; at
// exactly half the range the larger value is newer.
inline bool IsNewerSequenceNumber(uint16_t a, uint16_t b) {
  if (static_cast<uint16_t>(a - b) == 0x8000) return a > b;
  return a != b && static_cast<uint16_t>(a - b) < 0x8000;
}

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PACKET_H
