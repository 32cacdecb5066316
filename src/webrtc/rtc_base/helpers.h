// Random ids (SSRCs) from the process's secure random source.
#ifndef ZP_WEBRTC_RTC_BASE_HELPERS_H
#define ZP_WEBRTC_RTC_BASE_HELPERS_H

#include <cstddef>
#include <cstdint>

namespace rtc {

// The process-wide secure random source, made once on first use; any thread.
class RandomGenerator {
 public:
  virtual ~RandomGenerator() = default;
  virtual bool Init() = 0;
  // Fills `length` bytes; false when the source failed.
  virtual bool Generate(void* buffer, size_t length) = 0;
};

RandomGenerator& Rng();

// Makes every later Generate of Rng() fail (true) or work again (false).
void setRngFailureForTest(bool fail);

// A random 32-bit id; a failing source is a fatal check.
uint32_t DrawRandomId();
// As DrawRandomId, drawing again until the id is not 0.
uint32_t CreateRandomNonZeroId();

}  // namespace rtc

#endif  // ZP_WEBRTC_RTC_BASE_HELPERS_H
