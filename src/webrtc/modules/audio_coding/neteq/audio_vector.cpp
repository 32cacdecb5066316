/*
 * Keeps the samples of one channel in a circular array, where begin_index_ marks the first sample
 * and end_index_ the slot after the last. One slot stays free, so equal indexes can only mean an
 * empty vector. Operations that lengthen the vector call Reserve first and work out ring positions
 * from begin_index_ afterwards, because Reserve may replace the array and move the first sample to
 * index 0. WriteRing, WriteRingFrom and the flat CopyTo split a run at the end of the array into
 * at most two block copies.
 */
#include "webrtc/modules/audio_coding/neteq/audio_vector.h"

#include <algorithm>
#include <cstring>

namespace webrtc::neteq_shared {

AudioVector::AudioVector() : AudioVector(10) { Clear(); }

// The extra slot is the one that stays free: 10 samples take a capacity of 11, with end_index_ at
// 10. A size of 0 still gives capacity 1, so the modulo operations never divide by zero.
AudioVector::AudioVector(size_t initial_size)
    : array_(new int16_t[initial_size + 1]()),
      capacity_(initial_size + 1),
      begin_index_(0),
      end_index_(initial_size) {}

AudioVector::~AudioVector() = default;

void AudioVector::Clear() { begin_index_ = end_index_ = 0; }

void AudioVector::CopyTo(AudioVector* copy_to) const {
  if (copy_to == nullptr || copy_to == this) return;
  const size_t size = Size();
  // Reserve may swap the target's array and indexes, so it comes before the pointer is taken. The
  // old samples of the target are then overwritten from index 0 and both indexes set anew.
  copy_to->Reserve(size);
  CopyTo(size, 0, copy_to->array_.get());
  copy_to->begin_index_ = 0;
  copy_to->end_index_ = size;
}

void AudioVector::CopyTo(size_t length, size_t position, int16_t* copy_to) const {
  const size_t size = Size();
  position = std::min(position, size);
  length = std::min(length, size - position);
  if (length == 0) return;
  // With capacity 11, begin_index_ 8, position 1 and length 5, the copy starts at index 9, takes 2
  // samples up to the end of the array and the other 3 from index 0.
  const size_t start = (begin_index_ + position) % capacity_;
  const size_t first = std::min(length, capacity_ - start);
  std::memcpy(copy_to, &array_[start], first * sizeof(int16_t));
  if (first < length) std::memcpy(copy_to + first, &array_[0], (length - first) * sizeof(int16_t));
}

void AudioVector::PushFront(const AudioVector& prepend_this) {
  const size_t length = prepend_this.Size();
  if (length == 0) return;
  Reserve(Size() + length);
  // The source is read before begin_index_ moves, so a vector may prepend
  // itself: the written range lies outside its current samples.
  const size_t new_begin = (begin_index_ + capacity_ - length) % capacity_;
  WriteRingFrom(new_begin, prepend_this, length, 0);
  begin_index_ = new_begin;
}

void AudioVector::PushFront(const int16_t* prepend_this, size_t length) {
  if (length == 0) return;
  Reserve(Size() + length);
  // Adding capacity_ before subtracting keeps the unsigned value from wrapping below zero; Reserve
  // has made length smaller than capacity_. As Reserve may free the old array, prepend_this must
  // not point into this vector.
  const size_t new_begin = (begin_index_ + capacity_ - length) % capacity_;
  WriteRing(new_begin, prepend_this, length);
  begin_index_ = new_begin;
}

void AudioVector::PushBack(const AudioVector& append_this) {
  PushBack(append_this, append_this.Size(), 0);
}

void AudioVector::PushBack(const AudioVector& append_this, size_t length, size_t position) {
  const size_t source_size = append_this.Size();
  position = std::min(position, source_size);
  length = std::min(length, source_size - position);
  if (length == 0) return;
  Reserve(Size() + length);
  // Appending a vector to itself works because length and position are fixed beforehand and
  // end_index_ moves only after the copy, so the source still reports its old samples.
  WriteRingFrom(end_index_, append_this, length, position);
  end_index_ = (end_index_ + length) % capacity_;
}

void AudioVector::PushBack(const int16_t* append_this, size_t length) {
  if (length == 0) return;
  Reserve(Size() + length);
  WriteRing(end_index_, append_this, length);
  end_index_ = (end_index_ + length) % capacity_;
}

void AudioVector::PopFront(size_t length) {
  // Without the clamp begin_index_ would run past end_index_, and Size() would report samples that
  // were never pushed.
  length = std::min(length, Size());
  begin_index_ = (begin_index_ + length) % capacity_;
}

void AudioVector::PopBack(size_t length) {
  length = std::min(length, Size());
  end_index_ = (end_index_ + capacity_ - length) % capacity_;
}

void AudioVector::Extend(size_t extra_length) {
  if (extra_length == 0) return;
  InsertZerosAt(extra_length, Size());
}

void AudioVector::InsertAt(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  // OpenGap subtracts the position from the size, so a position past the end has to be clamped
  // first.
  position = std::min(position, Size());
  OpenGap(length, position);
  // OpenGap may have moved begin_index_, so the ring index can be worked out only now.
  WriteRing((begin_index_ + position) % capacity_, insert_this, length);
}

void AudioVector::InsertZerosAt(size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(position, Size());
  OpenGap(length, position);
  // In at most two runs of the ring: a sync buffer is flushed whole at every
  // rate change, and zeroing it one ring index at a time was most of that.
  const size_t start = (begin_index_ + position) % capacity_;
  const size_t first = std::min(length, capacity_ - start);
  std::fill_n(&array_[start], first, int16_t{0});
  std::fill_n(&array_[0], length - first, int16_t{0});
}

void AudioVector::OverwriteAt(const AudioVector& insert_this, size_t length, size_t position) {
  length = std::min(length, insert_this.Size());
  if (length == 0) return;
  if (&insert_this == this) {
    // Source and destination share the ring and may overlap.
    AudioVector copy;
    insert_this.CopyTo(&copy);
    // The copy is a different object, so this second call takes the ordinary path and the
    // recursion ends there.
    OverwriteAt(copy, length, position);
    return;
  }
  position = std::min(position, Size());
  // With 10 samples, position 8 and length 5, the new size is 13: two samples are replaced and
  // three added. A write that ends inside the vector leaves the size as it was.
  const size_t new_size = std::max(Size(), position + length);
  Reserve(new_size);
  WriteRingFrom((begin_index_ + position) % capacity_, insert_this, length, 0);
  end_index_ = (begin_index_ + new_size) % capacity_;
}

void AudioVector::OverwriteAt(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(position, Size());
  const size_t new_size = std::max(Size(), position + length);
  Reserve(new_size);
  WriteRing((begin_index_ + position) % capacity_, insert_this, length);
  end_index_ = (begin_index_ + new_size) % capacity_;
}

void AudioVector::CrossFade(const AudioVector& append_this, size_t fade_length) {
  if (&append_this == this) {
    AudioVector copy;
    append_this.CopyTo(&copy);
    CrossFade(copy, fade_length);
    return;
  }
  const size_t source_size = append_this.Size();
  fade_length = std::min({fade_length, Size(), source_size});
  const size_t position = Size() - fade_length;
  // A fade of 3 gives a step of 4096 and weights 12288, 8192 and 4096 for the old samples, so
  // neither end of the fade uses a weight of 0 or 1. The added 1 also avoids a division by zero
  // when there is nothing to fade.
  const int alpha_step = 16384 / (static_cast<int>(fade_length) + 1);
  int alpha = 16384;
  for (size_t i = 0; i < fade_length; ++i) {
    alpha -= alpha_step;
    int16_t& sample = (*this)[position + i];
    // The two weights add up to 16384, so the mix cannot leave the 16-bit range; 8192 rounds the
    // shift to the nearest value.
    sample = static_cast<int16_t>((alpha * sample + (16384 - alpha) * append_this[i] + 8192) >> 14);
  }
  // The first fade_length source samples are already mixed in, so appending starts behind them.
  if (source_size > fade_length) PushBack(append_this, source_size - fade_length, fade_length);
}

// With capacity 11, begin_index_ 8 and end_index_ 2 the samples wrap, and (2 + 11 - 8) % 11 gives
// 5.
size_t AudioVector::Size() const { return (end_index_ + capacity_ - begin_index_) % capacity_; }

bool AudioVector::Empty() const { return begin_index_ == end_index_; }

void AudioVector::Reserve(size_t n) {
  // Holding n samples takes n + 1 slots, so a capacity equal to n is not enough.
  if (capacity_ > n) return;
  const size_t size = Size();
  std::unique_ptr<int16_t[]> grown(new int16_t[n + 1]());
  // CopyTo reads through the old array, indexes and capacity, so these may change only after it.
  // The samples come out unwrapped from index 0.
  CopyTo(size, 0, grown.get());
  array_ = std::move(grown);
  begin_index_ = 0;
  end_index_ = size;
  capacity_ = n + 1;
}

void AudioVector::WriteRing(size_t at, const int16_t* source, size_t length) {
  const size_t first = std::min(length, capacity_ - at);
  std::memcpy(&array_[at], source, first * sizeof(int16_t));
  if (first < length) std::memcpy(&array_[0], source + first, (length - first) * sizeof(int16_t));
}

void AudioVector::WriteRingFrom(size_t at, const AudioVector& source, size_t length,
                                size_t position) {
  const size_t first = std::min(length, capacity_ - at);
  source.CopyTo(first, position, &array_[at]);
  if (first < length) source.CopyTo(length - first, position + first, &array_[0]);
}

void AudioVector::OpenGap(size_t length, size_t position) {
  const size_t size = Size();
  Reserve(size + length);
  // For 10 samples and position 3 the three front samples move back; for position 7 the three at
  // the end move forward. Appending to a non-empty vector moves none and only advances end_index_.
  if (position <= size - position) {
    // Move the front part back by `length`: each sample lands before the
    // ones still to be read, so a forward copy is safe.
    const size_t new_begin = (begin_index_ + capacity_ - length) % capacity_;
    for (size_t i = 0; i < position; ++i) {
      array_[(new_begin + i) % capacity_] = array_[(begin_index_ + i) % capacity_];
    }
    begin_index_ = new_begin;
  } else {
    // Runs from the last sample down, so that no sample is overwritten before it has been moved.
    for (size_t i = size; i-- > position;) {
      array_[(begin_index_ + i + length) % capacity_] = array_[(begin_index_ + i) % capacity_];
    }
    end_index_ = (end_index_ + length) % capacity_;
  }
}

}  // namespace webrtc::neteq_shared
