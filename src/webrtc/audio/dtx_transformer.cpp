/*
 * Replaces an empty comfort-noise packet by a one-byte packet of the speech codec in use. The
 * methods share the remembered payload type: observe sets it, applies and transform only read it,
 * and until it is set both leave the stream as it is.
 */
#include "webrtc/audio/dtx_transformer.h"

#include "webrtc/rtc_base/logging.h"

namespace webrtc {

namespace {

bool dtxIsComfortNoise(uint8_t pt) { return pt == 13 || pt == 98 || pt == 99 || pt == 100; }
bool dtxIsFirstFamily(uint8_t pt) { return pt == 82 || pt == 83 || pt == 85; }
bool dtxIsOpusFamily(uint8_t pt) { return pt == 120 || pt == 121 || pt == 122; }

}  // namespace

void DtxTransformer::observe(const RTPHeader& header) {
  const uint8_t pt = header.payloadType;
  // Comfort noise must not become the remembered type, or a stream that starts in silence would
  // match no speech family.
  if (dtxIsComfortNoise(pt)) return;
  if (!speech_payload_type_ || *speech_payload_type_ == pt) {
    speech_payload_type_ = pt;
    return;
  }
  RTC_LOG(Warning, "Payload type changed: old ", static_cast<int>(*speech_payload_type_), " new ",
          static_cast<int>(pt));
}

bool DtxTransformer::applies(size_t payload_size, const RTPHeader& header) const {
  if (!speech_payload_type_) return false;
  const uint8_t r = *speech_payload_type_;
  return (dtxIsFirstFamily(r) || dtxIsOpusFamily(r)) && payload_size == 0 &&
         dtxIsComfortNoise(header.payloadType);
}

size_t DtxTransformer::transform(size_t payload_size, std::span<uint8_t> payload,
                                 RTPHeader& header) const {
  // payload_size is not checked here, so applies has to be asked first.
  if (!speech_payload_type_ || payload.empty()) return payload_size;
  const uint8_t r = *speech_payload_type_;
  const uint8_t c = header.payloadType;
  // Stays -1 for pairs without a speech equivalent, such as type 13. Example: 121 remembered and
  // 99 received give type 121 with byte 0x48.
  int new_type = -1;
  uint8_t byte = 0;
  if (dtxIsFirstFamily(r)) {
    byte = 0x20;
    if (c == 98) new_type = 82;
    if (c == 99) new_type = 85;
  } else if (dtxIsOpusFamily(r)) {
    byte = c == 100 ? 0x78 : 0x48;
    if (c == 98) new_type = 120;
    if (c == 99) new_type = 121;
    if (c == 100) new_type = 122;
  }
  if (new_type < 0) return payload_size;
  header.payloadType = static_cast<uint8_t>(new_type);
  payload[0] = byte;
  return 1;
}

}  // namespace webrtc
