// Push front end of the sinc resampler: one block of source frames in, one
// block of destination frames out. The first push primes the resampler (a
// zero request and one discarded chunk), so the delay is constant from then
// on.
#ifndef ZP_COMMON_AUDIO_RESAMPLER_PUSH_SINC_RESAMPLER_H
#define ZP_COMMON_AUDIO_RESAMPLER_PUSH_SINC_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common_audio/resampler/sinc_resampler.h"

namespace webrtc {

class PushSincResampler : public SincResamplerCallback {
 public:
  PushSincResampler(size_t source_frames, size_t destination_frames);
  ~PushSincResampler() override;
  PushSincResampler(const PushSincResampler&) = delete;
  PushSincResampler& operator=(const PushSincResampler&) = delete;

  // Both push exactly the source frames and return the destination frames; a
  // different source length, or a float destination smaller than the
  // destination frames, is a fatal check.
  size_t Resample(const int16_t* source, size_t source_length, int16_t* destination,
                  size_t destination_capacity);
  size_t Resample(const float* source, size_t source_length, float* destination,
                  size_t destination_capacity);

  // SincResamplerCallback
  void ProvideInput(size_t frames, float* destination) override;

 private:
  std::unique_ptr<SincResampler> resampler_;
  std::unique_ptr<float[]> float_buffer_;
  const float* source_ptr_ = nullptr;
  const int16_t* source_ptr_int_ = nullptr;
  const size_t destination_frames_;
  bool first_pass_ = true;
  size_t source_available_ = 0;
};

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_RESAMPLER_PUSH_SINC_RESAMPLER_H
