// Multi-channel jitter-buffer audio: one AudioVector per channel, all of the
// same size. Both jitter-buffer generations build on this class; they differ
// only in how PushBackInterleaved is declared (see their AudioMultiVector).
//
// Operations between two multi-vectors of different channel counts do
// nothing. No lock: the owning jitter buffer guards it.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_AUDIO_MULTI_VECTOR_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_AUDIO_MULTI_VECTOR_BASE_H

#include <memory>
#include <span>
#include <vector>

#include "webrtc/modules/audio_coding/neteq/audio_vector.h"

namespace webrtc::neteq_shared {

class AudioMultiVectorBase {
 public:
  // 0 channels is taken as 1; each channel empty.
  explicit AudioMultiVectorBase(size_t num_channels);
  // Each channel holds `initial_size` zeros.
  AudioMultiVectorBase(size_t num_channels, size_t initial_size);
  virtual ~AudioMultiVectorBase();
  AudioMultiVectorBase(const AudioMultiVectorBase&) = delete;
  AudioMultiVectorBase& operator=(const AudioMultiVectorBase&) = delete;

  virtual void Clear();
  // Every channel becomes `length` zeros.
  virtual void Zeros(size_t length);
  // Copies every channel into the target's channel of the same number; the
  // target needs at least as many channels (else nothing happens).
  virtual void CopyTo(AudioMultiVectorBase* copy_to) const;
  virtual void PushBack(const AudioMultiVectorBase& append_this);
  // Appends the source from min(index, its size - 1) on; nothing for an
  // empty source.
  virtual void PushBackFromIndex(const AudioMultiVectorBase& append_this, size_t index);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  // Interleaved reads; return the samples written (per-channel count x
  // channels). `destination` holds at least length x Channels() samples.
  virtual size_t ReadInterleaved(size_t length, int16_t* destination) const;
  virtual size_t ReadInterleavedFromIndex(size_t start_index, size_t length,
                                          int16_t* destination) const;
  virtual size_t ReadInterleavedFromEnd(size_t length, int16_t* destination) const;
  virtual void OverwriteAt(const AudioMultiVectorBase& insert_this, size_t length,
                           size_t position);
  virtual void CrossFade(const AudioMultiVectorBase& append_this, size_t fade_length);
  virtual size_t Channels() const { return num_channels_; }
  // Size of channel 0.
  virtual size_t Size() const;
  // Extends every channel with zeros up to `required_size`.
  virtual void AssertSize(size_t required_size);
  virtual bool Empty() const;
  // Both channel numbers must be below Channels() (fatal check).
  virtual void CopyChannel(size_t from_channel, size_t to_channel);

  const AudioVector& operator[](size_t index) const { return *channels_[index]; }
  AudioVector& operator[](size_t index) { return *channels_[index]; }

 protected:
  // Appends channel-interleaved samples. A trailing part of a sample frame
  // (fewer samples than channels) is not appended.
  void AppendInterleaved(std::span<const int16_t> samples);

  std::vector<std::unique_ptr<AudioVector>> channels_;
  size_t num_channels_;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_AUDIO_MULTI_VECTOR_BASE_H
