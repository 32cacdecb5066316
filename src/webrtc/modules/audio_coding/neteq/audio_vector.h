// One channel of jitter-buffer audio: a ring of 16-bit samples that grows
// only to the exact size an operation needs. Pushes and pops at either end
// move indexes; nothing allocates while the size stays below the capacity.
//
// All lengths and positions are in samples; positions and lengths past the
// current size are clamped to it. No lock: the jitter buffer that owns the
// vector guards it.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_AUDIO_VECTOR_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_AUDIO_VECTOR_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace webrtc::neteq_shared {

class AudioVector {
 public:
  // Empty, with room for 10 samples.
  AudioVector();
  // `initial_size` zero samples.
  explicit AudioVector(size_t initial_size);
  virtual ~AudioVector();
  AudioVector(const AudioVector&) = delete;
  AudioVector& operator=(const AudioVector&) = delete;

  // Empties the vector; the storage stays.
  virtual void Clear();
  // Makes `copy_to` an exact copy of this vector.
  virtual void CopyTo(AudioVector* copy_to) const;
  // Copies min(length, Size() - position) samples from `position` on into
  // a flat array.
  virtual void CopyTo(size_t length, size_t position, int16_t* copy_to) const;

  virtual void PushFront(const AudioVector& prepend_this);
  virtual void PushFront(const int16_t* prepend_this, size_t length);
  virtual void PushBack(const AudioVector& append_this);
  // Appends `length` samples of the source from `position` on.
  virtual void PushBack(const AudioVector& append_this, size_t length, size_t position);
  virtual void PushBack(const int16_t* append_this, size_t length);
  // Remove min(length, Size()) samples.
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  // Appends `extra_length` zeros.
  virtual void Extend(size_t extra_length);
  // Inserts before `position`, moving whichever side of it is shorter.
  virtual void InsertAt(const int16_t* insert_this, size_t length, size_t position);
  virtual void InsertZerosAt(size_t length, size_t position);
  // Writes over the samples from `position` on; what runs past the end
  // lengthens the vector.
  virtual void OverwriteAt(const AudioVector& insert_this, size_t length, size_t position);
  virtual void OverwriteAt(const int16_t* insert_this, size_t length, size_t position);
  // Fades the last min(fade_length, Size(), source size) samples into the
  // start of the source (Q14 weights falling by 16384 / (fade + 1) per
  // sample), then appends the rest of the source.
  virtual void CrossFade(const AudioVector& append_this, size_t fade_length);
  virtual size_t Size() const;
  virtual bool Empty() const;

  // Sample `index` (below Size()).
  const int16_t& operator[](size_t index) const { return array_[(begin_index_ + index) % capacity_]; }
  int16_t& operator[](size_t index) { return array_[(begin_index_ + index) % capacity_]; }

  size_t CapacityForTest() const { return capacity_; }

 private:
  // Makes room for `n` samples: storage of exactly n + 1 when needed.
  void Reserve(size_t n);
  // Writes `length` samples at ring index `at`, in at most two pieces.
  void WriteRing(size_t at, const int16_t* source, size_t length);
  // Copies `length` samples of another vector from its `position` to ring
  // index `at` of this one.
  void WriteRingFrom(size_t at, const AudioVector& source, size_t length, size_t position);
  // Makes `length` uninitialised samples at `position`.
  void OpenGap(size_t length, size_t position);

  std::unique_ptr<int16_t[]> array_;
  size_t capacity_;
  size_t begin_index_;
  size_t end_index_;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_AUDIO_VECTOR_H
