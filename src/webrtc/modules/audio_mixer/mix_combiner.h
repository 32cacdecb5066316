// Sums a mixer's chosen frames into the output frame, through a limiter
// when there is more than one. The float mix buffer (8 channels x 480
// samples) is made once with the combiner; a mix allocates nothing. Used by
// one thread at a time (the mixer's lock).
#ifndef ZP_WEBRTC_MODULES_AUDIO_MIXER_MIX_COMBINER_H
#define ZP_WEBRTC_MODULES_AUDIO_MIXER_MIX_COMBINER_H

#include <cstddef>
#include <memory>
#include <vector>

namespace webrtc {

class AudioFrame;
class FixedGainController;

class MixCombiner {
 public:
  static constexpr size_t kMaxChannels = 8;
  static constexpr size_t kMaxSamplesPerChannel = 480;

  explicit MixCombiner(bool use_limiter);
  ~MixCombiner();
  MixCombiner(const MixCombiner&) = delete;
  MixCombiner& operator=(const MixCombiner&) = delete;

  // Mixes the first `number_of_frames` of `frames` into `output` at
  // `sample_rate_hz` with `channels` channels. Frames are converted in place
  // between mono and stereo to the output layout; a frame whose layout or
  // length then still differs from the output's is left out. Without a
  // frame the output is muted with elapsed time -1.
  void Combine(const std::vector<AudioFrame*>& frames, size_t channels, int sample_rate_hz,
               size_t number_of_frames, AudioFrame* output);

  bool usesLimiter() const { return limiter_ != nullptr; }

 private:
  std::unique_ptr<float[]> mix_buffer_;
  std::unique_ptr<FixedGainController> limiter_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_AUDIO_MIXER_MIX_COMBINER_H
