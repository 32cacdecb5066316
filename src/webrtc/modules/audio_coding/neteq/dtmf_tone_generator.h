// Synthesises DTMF keypad tones (RFC 4733 events 0-15) as two fixed-point
// oscillators, the low tone 3 dB below the high one, at 0 to 63 dB of
// attenuation. The oscillator state carries over between calls so a tone
// continues seamlessly. Both generations use it. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DTMF_TONE_GENERATOR_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DTMF_TONE_GENERATOR_H

#include <cstddef>
#include <cstdint>

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"

namespace webrtc::neteq_shared {

class DtmfToneGenerator {
 public:
  enum ReturnCodes { kNotInitialized = -1, kParameterError = -2 };

  DtmfToneGenerator() = default;
  virtual ~DtmfToneGenerator() = default;
  DtmfToneGenerator(const DtmfToneGenerator&) = delete;
  DtmfToneGenerator& operator=(const DtmfToneGenerator&) = delete;

  // Prepares `event` at `fs` Hz (8000, 32000 and 48000 have their own
  // tables, any other rate uses 16000's) and `attenuation` dB: 0, or
  // kParameterError (left uninitialised) for an event outside 0..15 or an
  // attenuation outside 0..63.
  virtual int Init(int fs, int event, int attenuation);
  virtual void Reset() { initialized_ = false; }
  // Writes `num_samples` per channel into `output`: num_samples,
  // kNotInitialized, or kParameterError without output.
  virtual int Generate(size_t num_samples, AudioMultiVectorBase* output);
  virtual bool initialized() const { return initialized_; }

  // The Q14 oscillator coefficient and start value of `hz` at rate index
  // 0..3 (8, 16, 32, 48 kHz), and the Q14 amplitude of `attenuation` dB.
  static void ToneTableForTest(int rate_index, int hz, int16_t* coefficient, int16_t* start);
  static int16_t AmplitudeForTest(int attenuation);

 private:
  bool initialized_ = false;
  int32_t coeff1_ = 0;
  int32_t coeff2_ = 0;
  int32_t amplitude_ = 0;
  int16_t sample_history1_[2] = {0, 0};
  int16_t sample_history2_[2] = {0, 0};
};

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {
using neteq_shared::DtmfToneGenerator;
}  // namespace webrtc::neteq0
namespace webrtc::neteq1 {
using neteq_shared::DtmfToneGenerator;
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DTMF_TONE_GENERATOR_H
