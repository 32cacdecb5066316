#include "nyt/crypto/random_source.h"

#include <cstdlib>

#include "commons/crypto/symmetric.h"
#include "nyt/base/logging.h"

namespace zorva::nyt {
namespace {

class SystemRandomSource : public RandomSource {
 public:
  void RandBytes(void* buffer, size_t n) override {
    if (n == 0) return;
    if (::zorva::commons::cryptoRandomBytes(static_cast<uint8_t*>(buffer), n) == 1) return;
    // Predictable bytes would hand out guessable keys and nonces: stop.
    NYT_LOG(4) << "system random generator failed";
    std::abort();
  }
};

}  // namespace

std::unique_ptr<RandomSource> CreateRandomSource() { return std::make_unique<SystemRandomSource>(); }

SeededRandomSource::SeededRandomSource(uint32_t seed) {
  state_[0] = seed;
  for (uint32_t i = 1; i < 624; ++i) {
    state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
  }
}

void SeededRandomSource::Twist() {
  constexpr uint32_t kUpper = 0x80000000u;
  constexpr uint32_t kLower = 0x7FFFFFFFu;
  for (size_t i = 0; i < 624; ++i) {
    const uint32_t y = (state_[i] & kUpper) | (state_[(i + 1) % 624] & kLower);
    uint32_t next = state_[(i + 397) % 624] ^ (y >> 1);
    if ((y & 1u) != 0) next ^= 0x9908B0DFu;
    state_[i] = next;
  }
  index_ = 0;
}

uint32_t SeededRandomSource::NextUInt32() {
  if (index_ >= 624) Twist();
  uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

void SeededRandomSource::RandBytes(void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint32_t v = NextUInt32();
    for (size_t k = 0; k < 4; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  if (i < n) {
    const uint32_t v = NextUInt32();
    for (size_t k = 0; i + k < n; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
}

}  // namespace zorva::nyt
