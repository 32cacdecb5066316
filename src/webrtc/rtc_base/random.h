// The engine's seeded generator (xorshift64*). Deterministic for a seed, so
// tests seed it; a seed of 0 stays at 0 forever. No lock: its owner guards it.
#ifndef ZP_WEBRTC_RTC_BASE_RANDOM_H
#define ZP_WEBRTC_RTC_BASE_RANDOM_H

#include <cstdint>

namespace webrtc {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  // Uniform in 0..t.
  uint32_t Rand(uint32_t t);
  // Uniform in low..high (low <= high), in wrapping 32-bit arithmetic.
  int32_t Rand(int32_t low, int32_t high);
  uint32_t RandUnsigned(uint32_t low, uint32_t high);

 private:
  uint64_t NextOutput();

  uint64_t state_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_RTC_BASE_RANDOM_H
