// The send level of a voice channel: each analysed frame contributes 23
// evenly spaced samples; a report gives the average and the peak on a 0..127
// scale (127 at 16-bit full scale, 0 at -127 dB and below) and starts over.
// No lock: the channel guards it.
#ifndef ZP_WEBRTC_VOICE_ENGINE_SAMPLED_LEVEL_METER_H
#define ZP_WEBRTC_VOICE_ENGINE_SAMPLED_LEVEL_METER_H

#include <cstddef>
#include <cstdint>
#include <utility>

namespace webrtc {

class SampledLevelMeter {
 public:
  static constexpr size_t kPicked = 23;

  // `length` counts the samples of all channels. A frame of another length
  // than the last starts the accumulation over. Null or empty does nothing.
  void Analyze(const int16_t* samples, size_t length);
  // (average level, peak level), then starts over.
  std::pair<int32_t, int32_t> TakeLevels();

 private:
  float sum_of_squares_ = 0.f;
  uint64_t picked_ = 0;
  float peak_ = 0.f;
  bool started_ = false;
  uint64_t frame_length_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_VOICE_ENGINE_SAMPLED_LEVEL_METER_H
