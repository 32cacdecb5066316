// The call's two time conversions, apart so that their rounding is pinned.
#ifndef ZP_WEBRTC_CALL_CALL_TIME_H
#define ZP_WEBRTC_CALL_CALL_TIME_H

#include <cstdint>

namespace webrtc {

// A received packet's arrival in ms: `now_ms` for a packet time of -1,
// else the packet time in µs rounded to the nearest ms (halves up).
constexpr int64_t PacketArrivalTimeMs(int64_t packet_time_us, int64_t now_ms) {
  return packet_time_us == -1 ? now_ms : (packet_time_us + 500) / 1000;
}

// A round-trip time in µs as ms, halves away from zero.
constexpr int64_t RoundTripUsToMs(int64_t us) { return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000); }

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_CALL_TIME_H
