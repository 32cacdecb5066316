// Fixed FIR resampling of one channel between 8, 16, 32 and 48 kHz, one
// 10 ms block per call. Samples are placed every L positions of a working
// line after the filter's history, and every M-th output position is
// filtered over the positions that hold samples.
#ifndef ZP_COMMON_AUDIO_RESAMPLER_POLYPHASE_RESAMPLER_H
#define ZP_COMMON_AUDIO_RESAMPLER_POLYPHASE_RESAMPLER_H

#include <cstddef>
#include <cstdint>

namespace webrtc {

class PolyphaseResampler {
 public:
  static constexpr size_t kLineSize = 2048;
  static constexpr size_t kMaxFrames = 480;

  // Frames per 10 ms at the two rates. `fast` picks the 13-tap filters for
  // the conversions down to 8 kHz.
  PolyphaseResampler(size_t source_frames, size_t destination_frames, bool fast);
  virtual ~PolyphaseResampler() = default;
  PolyphaseResampler(const PolyphaseResampler&) = delete;
  PolyphaseResampler& operator=(const PolyphaseResampler&) = delete;

  // Resamples one block (at most the source frames are read); returns the
  // destination frames, or 0 (and writes that many zeros) for a pair that
  // has no filter.
  size_t Process(const int16_t* source, size_t source_count, int16_t* destination);

  // The row of the case table, -1 for an unsupported pair; the taps of the
  // chosen filter.
  int caseForTest() const { return case_; }
  size_t tapsForTest() const;

 private:
  const size_t source_frames_;
  const size_t destination_frames_;
  bool first_call_ = true;
  const bool fast_;
  int case_ = -1;
  float line_[kLineSize] = {};
  float staging_[kMaxFrames] = {};
  float output_[kMaxFrames] = {};
  // The line's samples split by position, with room to read a block of
  // outputs past the last stream's end.
  float streams_[kLineSize] = {};
};

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_RESAMPLER_POLYPHASE_RESAMPLER_H
