// Ordinary playout of decoded audio: copies it to the output and, when the
// previous period was concealment or RFC 3389 comfort noise, fades from that
// signal into the new one and ramps the level up from the concealment's mute
// factor. Both generations share it; each generation's Normal appends the
// input and reports what its statistics need. The borrowed components must
// outlive the object. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NORMAL_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NORMAL_BASE_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"
#include "webrtc/modules/audio_coding/neteq/background_noise_base.h"
#include "webrtc/modules/audio_coding/neteq/decoder_database_base.h"
#include "webrtc/modules/audio_coding/neteq/expand_base.h"

namespace webrtc::neteq_shared {

class NormalBase {
 public:
  // The previous period's modes that change what Normal does.
  static constexpr int kModeExpand = 1;
  static constexpr int kModeRfc3389Cng = 9;
  static constexpr int kModeCodecPlc = 11;  // generation 1 only

  virtual ~NormalBase();
  NormalBase(const NormalBase&) = delete;
  NormalBase& operator=(const NormalBase&) = delete;

 protected:
  // fs_hz must be a whole number of kHz (fatal check).
  NormalBase(int fs_hz, DecoderDatabaseBase* decoder_database,
             BackgroundNoiseBase* background_noise, ExpandBase* expand);
  // False (the caller clears the output) when `length` is 0 or not a whole
  // number of sample frames of `output`.
  static bool Accepts(size_t length, const AudioMultiVectorBase& output) {
    return length != 0 && length % output.Channels() == 0;
  }
  // Appends `length` interleaved samples to `output` with the fades that
  // `last_mode` calls for; returns `length`. 0, with `output` cleared, for
  // no samples or a count that is not a multiple of its channels.
  template <class MultiVector>
  int AppendAndFade(const int16_t* input, size_t length, int last_mode, MultiVector* output) {
    if (!Accepts(length, *output)) {
      output->Clear();
      return 0;
    }
    const size_t first = output->Size();
    output->PushBackInterleaved(std::span<const int16_t>(input, length));
    FadeAfter(first, length, last_mode, output);
    return static_cast<int>(length);
  }
  // The fades, on the `length` samples just appended from `first`.
  void FadeAfter(size_t first, size_t length, int last_mode, AudioMultiVectorBase* output);

 private:
  void FadeFromExpand(size_t first, size_t length_per_channel, AudioMultiVectorBase* output);
  void FadeFromComfortNoise(size_t first, size_t length_per_channel, AudioMultiVectorBase* output);

  const int fs_hz_;
  DecoderDatabaseBase* const decoder_database_;
  BackgroundNoiseBase* const background_noise_;
  ExpandBase* const expand_;
  const size_t samples_per_ms_;
  const int16_t default_win_slope_q14_;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NORMAL_BASE_H
