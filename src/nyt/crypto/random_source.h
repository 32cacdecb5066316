// The randomness of the crypto code and the handshakes: private keys,
// nonces, connection ids, initial packet numbers.
//
// Each source is drawn from on one thread.
#ifndef ZP_NYT_CRYPTO_RANDOM_SOURCE_H
#define ZP_NYT_CRYPTO_RANDOM_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorva::nyt {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills n bytes; n = 0 draws nothing.
  virtual void RandBytes(void* buffer, size_t n) = 0;
};

// A source backed by the system's cryptographic generator. Keys and nonces
// must not follow from a small seed, so no two of these ever agree.
std::unique_ptr<RandomSource> CreateRandomSource();

// A 32-bit Mersenne Twister (MT19937) seeded with `seed`: each whole group of
// 4 bytes is one output little-endian, 1 to 3 trailing bytes take the low
// bytes of one more output. Reproducible; for tests and simulations only.
class SeededRandomSource : public RandomSource {
 public:
  explicit SeededRandomSource(uint32_t seed);
  void RandBytes(void* buffer, size_t n) override;
  uint32_t NextUInt32();

 private:
  void Twist();

  uint32_t state_[624];
  size_t index_ = 624;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CRYPTO_RANDOM_SOURCE_H
