// The member definitions of SyncBufferT; included only by the files that
// instantiate it.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_SYNC_BUFFER_IMPL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_SYNC_BUFFER_IMPL_H

#include <algorithm>
#include <optional>

#include "commons/diag/trace_event.h"
#include "webrtc/modules/audio_coding/neteq/sync_buffer_base.h"

namespace webrtc::neteq_shared {

// Keeps a multi-channel buffer at one length while audio passes through it: new samples enter at
// the back and as many leave at the front. next_index_ marks where the next read starts, and a
// read advances it without removing samples. dtmf_index_ is a second mark that shifts with the
// audio. Both stay between 0 and Size(), as the setters clamp and PushBack stops at 0. A new or
// flushed buffer has next_index_ at its end, so nothing is left to read until PushBack brings
// audio in.
template <class MultiVector, bool kTraceRead>
SyncBufferT<MultiVector, kTraceRead>::SyncBufferT(size_t channels, size_t length)
    : MultiVector(channels, length), next_index_(length) {}

template <class MultiVector, bool kTraceRead>
void SyncBufferT<MultiVector, kTraceRead>::PushBack(const AudioMultiVectorBase& append_this) {
  if (append_this.Channels() != this->Channels()) return;
  const size_t samples_added = append_this.Size();
  AudioMultiVectorBase::PushBack(append_this);
  // Appending first and then dropping as many keeps the length constant. An addition longer than
  // the buffer leaves its own last Size() samples.
  AudioMultiVectorBase::PopFront(samples_added);
  // The mark follows its sample towards the front: 500 becomes 420 after 80 new samples. Unread
  // samples pushed off the front are lost.
  next_index_ = samples_added <= next_index_ ? next_index_ - samples_added : 0;
  dtmf_index_ -= std::min(dtmf_index_, samples_added);
}

template <class MultiVector, bool kTraceRead>
void SyncBufferT<MultiVector, kTraceRead>::PushFrontZeros(size_t length) {
  InsertZerosAtIndex(length, 0);
}

template <class MultiVector, bool kTraceRead>
void SyncBufferT<MultiVector, kTraceRead>::InsertZerosAtIndex(size_t length, size_t position) {
  position = std::min(position, this->Size());
  // With 100 samples, position 90 and length 20, just 10 zeros fit. Removing 10 from the back
  // first keeps the length, and position 90 is then the end of the shortened channel.
  length = std::min(length, this->Size() - position);
  if (length == 0) return;
  for (size_t c = 0; c < this->Channels(); ++c) {
    (*this)[c].PopBack(length);
    (*this)[c].InsertZerosAt(length, position);
  }
  if (next_index_ >= position) set_next_index(next_index_ + length);
  // An index of 0 stays 0, even when the zeros go in at the front.
  if (dtmf_index_ > 0 && dtmf_index_ >= position) set_dtmf_index(dtmf_index_ + length);
}

template <class MultiVector, bool kTraceRead>
void SyncBufferT<MultiVector, kTraceRead>::ReplaceAtIndex(const AudioMultiVectorBase& insert_this,
                                                         size_t length, size_t position) {
  position = std::min(position, this->Size());
  length = std::min(length, this->Size() - position);
  AudioMultiVectorBase::OverwriteAt(insert_this, length, position);
}

template <class MultiVector, bool kTraceRead>
void SyncBufferT<MultiVector, kTraceRead>::ReplaceAtIndex(const AudioMultiVectorBase& insert_this,
                                                         size_t position) {
  ReplaceAtIndex(insert_this, insert_this.Size(), position);
}

template <class MultiVector, bool kTraceRead>
void SyncBufferT<MultiVector, kTraceRead>::GetNextAudioInterleaved(size_t requested_len,
                                                                  AudioFrame* output) {
  // An optional outside the if block lets an enabled trace span the whole call.
  std::optional<zorva::commons::ScopedTraceEvent> trace;
  if constexpr (kTraceRead) {
    trace.emplace(zorva::commons::kTraceWebrtc,
                  "void webrtc::SyncBuffer::GetNextAudioInterleaved(size_t, webrtc::AudioFrame *)");
  }
  // Never more than the frame's storage holds.
  const size_t frame_capacity = AudioFrame::kMaxDataSizeSamples / this->Channels();
  const size_t samples_to_read = std::min({FutureLength(), requested_len, frame_capacity});
  output->ResetHeader();
  const size_t total =
      this->ReadInterleavedFromIndex(next_index_, samples_to_read, output->mutable_data());
  // total counts the samples of all channels: 960 in stereo advance next_index_ by 480.
  const size_t per_channel = total / this->Channels();
  next_index_ += per_channel;
  output->num_channels_ = this->Channels();
  output->samples_per_channel_ = per_channel;
}

template <class MultiVector, bool kTraceRead>
void SyncBufferT<MultiVector, kTraceRead>::Flush() {
  AudioMultiVectorBase::Zeros(this->Size());
  next_index_ = this->Size();
  end_timestamp_ = 0;
  dtmf_index_ = 0;
}

template <class MultiVector, bool kTraceRead>
void SyncBufferT<MultiVector, kTraceRead>::set_next_index(size_t value) {
  next_index_ = std::min(value, this->Size());
}

template <class MultiVector, bool kTraceRead>
void SyncBufferT<MultiVector, kTraceRead>::set_dtmf_index(size_t value) {
  dtmf_index_ = std::min(value, this->Size());
}

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_SYNC_BUFFER_IMPL_H
