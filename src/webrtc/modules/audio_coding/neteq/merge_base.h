// Joins freshly decoded audio to the concealment still in the sync buffer:
// generates more concealment, finds the best join point at 4 kHz, scales the
// new audio to the concealment's level and cross-fades. Written once for
// both generations over their own sync buffer; generation 1 returns 0 at
// once for empty input. Input whose length is not a whole number of sample
// frames is refused (0, nothing changed). The expand and sync buffer are
// borrowed and must outlive the object. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_MERGE_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_MERGE_BASE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"
#include "webrtc/modules/audio_coding/neteq/expand_base.h"

namespace webrtc::neteq_shared {

template <class SyncBufferType>
class MergeT {
 public:
  // Never more old concealment than this is kept (210 x the 48 kHz fs_mult).
  static constexpr size_t kMaxOldLength = 1260;

  MergeT(int fs_hz, size_t num_channels, ExpandBase* expand, SyncBufferType* sync_buffer,
         bool generation1);
  virtual ~MergeT() = default;
  MergeT(const MergeT&) = delete;
  MergeT& operator=(const MergeT&) = delete;

  // `input` holds `input_length` interleaved samples (all channels). Writes
  // the merged signal into `output` (from position 0, with the sync buffer's
  // future replaced by its start) and returns the samples per channel it
  // adds beyond the concealment it replaces.
  virtual size_t Process(const int16_t* input, size_t input_length, AudioMultiVectorBase* output);
  // 10 ms of samples, all channels.
  virtual size_t RequiredFutureSamples() const { return static_cast<size_t>(fs_hz_ / 100) * num_channels_; }

  // Q14 gain that brings `input` to the level of `expanded_signal`, over
  // their first 64 x fs_mult samples; 16384 when the input is not louder.
  int16_t SignalScaling(const int16_t* input, size_t input_length,
                        const int16_t* expanded_signal) const;

 private:
  static constexpr size_t kMaxCorrelationLength = 60;
  static constexpr size_t kExpandDownsampLength = 100;
  static constexpr size_t kInputDownsampLength = 40;

  // Fills expanded_ and returns its length; *old_length is the future kept.
  size_t GetExpandedSignal(size_t* old_length, size_t* expand_period);
  void Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                  size_t expanded_length);
  size_t CorrelateAndPeakSearch(size_t start_position, size_t input_length,
                                size_t expand_period) const;

  const int fs_hz_;
  const size_t num_channels_;
  const int fs_mult_;
  const size_t timestamps_per_call_;
  ExpandBase* const expand_;
  SyncBufferType* const sync_buffer_;
  const bool generation1_;
  int16_t expanded_downsampled_[kExpandDownsampLength];
  int16_t input_downsampled_[kInputDownsampLength];
  AudioMultiVectorBase expanded_;
  std::vector<int16_t> temp_data_;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_MERGE_BASE_H
