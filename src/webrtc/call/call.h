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

// What the adapter knew about a packet beyond its RTP bytes, handed to the
// call with every received packet.
struct PacketSpecificInfo {
  // The part the call copies into the parsed audio packet for the receiving
  // channel, which reads it uninterpreted.
  struct AudioPart {
    bool flag_a = false;  // bit 1 of the packet's flags
    bool flag_b = false;  // bit 0 of the packet's flags
    uint64_t time = 0;
    std::string text;
  };

  // Every field cleared except the sync flag, which is set.
  PacketSpecificInfo() = default;

  // Set: the packet is also shown to the A/V sync tracker. Cleared on the
  // sender reports the tracker makes itself.
  bool sync_flag = true;
  // "zorva_avsync_" and the remote stream's decimal id; empty: no group.
  std::string sync_group;
  // ms; the A/V sync tracker reads its low 16 bits.
  int64_t capture_time_ms = 0;
  AudioPart audio;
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
