// The voice engine's call object as the audio engine adapter reaches it: only
// the packet receiver that received RTP packets are delivered into. The
// adapter holds the call through a weak reference and never keeps it alive.
#ifndef ZP_WEBRTC_CALL_CALL_H
#define ZP_WEBRTC_CALL_CALL_H

#include <cstdint>
#include <string>

#include "webrtc/rtc_base/copy_on_write_buffer.h"

namespace webrtc {

enum class MediaType : int32_t { kAny = 0, kAudio = 1, kVideo = 2, kData = 3 };

// What the connection knew about a packet beyond its RTP bytes; the receive
// stream passes it on uninterpreted.
struct PacketSpecificInfo {
  uint16_t header_word = 0;  // the packet's second 16-bit header field
  std::string sync_group;    // streams of one sender share it
  uint64_t extra_value = 0;
  std::string extra_bytes;
  bool flag_a = false;  // bit 1 of the packet's flags
  bool flag_b = false;  // bit 0 of the packet's flags
};

class PacketReceiver {
 public:
  // 0 when the packet was taken; otherwise the reason it was not (an
  // unknown SSRC, a packet that does not parse, ...).
  virtual int DeliverPacket(MediaType media_type, rtc::CopyOnWriteBuffer packet,
                            int64_t arrival_time_ms, const PacketSpecificInfo& info) = 0;

 protected:
  ~PacketReceiver() = default;
};

class Call {
 public:
  virtual ~Call() = default;
  // Lives as long as the call; null when the call takes no packets.
  virtual PacketReceiver* Receiver() = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_CALL_H
