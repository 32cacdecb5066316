/*
 * Steps a 64-bit xorshift state and scales its low output half into the requested range.
 */
#include "webrtc/rtc_base/random.h"

namespace webrtc {

uint64_t Random::NextOutput() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return state_ * 0x2545F4914F6CDD1DULL;
}

uint32_t Random::Rand(uint32_t t) {
  const uint64_t x = static_cast<uint32_t>(NextOutput());
  // Widening t before adding 1 keeps 0xFFFFFFFF from wrapping to 0; t = 9 maps x to 0..9.
  return static_cast<uint32_t>((x * (static_cast<uint64_t>(t) + 1)) >> 32);
}

int32_t Random::Rand(int32_t low, int32_t high) {
  const uint32_t range = static_cast<uint32_t>(high) - static_cast<uint32_t>(low);
  return static_cast<int32_t>(static_cast<uint32_t>(low) + Rand(range));
}

uint32_t Random::RandUnsigned(uint32_t low, uint32_t high) { return low + Rand(high - low); }

}  // namespace webrtc
