// The random excitation of concealment and background noise: samples read
// from a fixed table of white noise (RMS 8192, 1.0 in Q13) at a position
// that advances by a changeable step. Both generations share it. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RANDOM_VECTOR_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RANDOM_VECTOR_H

#include <cstddef>
#include <cstdint>

namespace webrtc::neteq_shared {

class RandomVector {
 public:
  static constexpr size_t kRandomTableSize = 256;
  static const int16_t kRandomTable[kRandomTableSize];

  RandomVector() { Reset(); }
  RandomVector(const RandomVector&) = delete;
  RandomVector& operator=(const RandomVector&) = delete;

  // Seed 777, step 1.
  void Reset() {
    seed_ = 777;
    seed_increment_ = 1;
  }
  // `length` samples into `output`.
  void Generate(size_t length, int16_t* output);
  // The step grows by `increase_by`, modulo 256.
  void IncreaseSeedIncrement(int16_t increase_by) {
    seed_increment_ = static_cast<int16_t>((seed_increment_ + increase_by) & 255);
  }
  int16_t seed_increment() const { return seed_increment_; }
  void set_seed_increment(int16_t value) { seed_increment_ = value; }

 private:
  uint32_t seed_;
  int16_t seed_increment_;
};

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {
using neteq_shared::RandomVector;
}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RANDOM_VECTOR_H
