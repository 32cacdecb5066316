// Generation 0's normal playout.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NORMAL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NORMAL_H

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector.h"
#include "webrtc/modules/audio_coding/neteq/background_noise.h"
#include "webrtc/modules/audio_coding/neteq/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq/expand.h"
#include "webrtc/modules/audio_coding/neteq/normal_base.h"

namespace webrtc::neteq0 {

// Ties the shared normal playout code to this generation's decoder database, background noise and
// concealment types, adding no state or processing of its own.
class Normal : public neteq_shared::NormalBase {
 public:
  // The base constructor checks fs_hz: it must be a multiple of 1000 and at least 8000.
  // decoder_database may be null, but fading after concealment dereferences the other two
  // pointers.
  Normal(int fs_hz, DecoderDatabase* decoder_database, BackgroundNoise* background_noise,
         Expand* expand)
      : NormalBase(fs_hz, decoder_database, background_noise, expand) {}

  // See AppendAndFade.
  int Process(const int16_t* input, size_t length, int last_mode, AudioMultiVector* output) {
    return AppendAndFade(input, length, last_mode, output);
  }
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NORMAL_H
