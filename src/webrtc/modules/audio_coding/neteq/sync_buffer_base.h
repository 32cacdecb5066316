// The jitter buffer's output buffer: a multi-vector of fixed length holding
// the most recent output history followed by the samples not yet played
// (the future), with the read position `next_index`, the RTP timestamp just
// past its end and the position up to which DTMF tone was written.
//
// Written once for both generations over their own AudioMultiVector; a
// generation that traces the output read sets kTraceRead. Each generation's
// sync_buffer.cpp instantiates it. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_SYNC_BUFFER_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_SYNC_BUFFER_BASE_H

#include <cstdint>

#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"

namespace webrtc::neteq_shared {

template <class MultiVector, bool kTraceRead>
class SyncBufferT : public MultiVector {
 public:
  // `length` zeros per channel, all history: next_index = length.
  SyncBufferT(size_t channels, size_t length);

  // Appends and drops as many samples from the front, keeping the length;
  // future samples pushed out move next_index to 0.
  void PushBack(const AudioMultiVectorBase& append_this) override;
  void PushFrontZeros(size_t length);
  // Inserts zeros at `position`, dropping as many from the back; next_index
  // and a non-zero dtmf_index at or after `position` move with the samples.
  virtual void InsertZerosAtIndex(size_t length, size_t position);
  // Writes over the samples from `position` on, never lengthening the buffer.
  virtual void ReplaceAtIndex(const AudioMultiVectorBase& insert_this, size_t length,
                              size_t position);
  virtual void ReplaceAtIndex(const AudioMultiVectorBase& insert_this, size_t position);

  // Moves up to `requested_len` future samples per channel (and at most what
  // the frame holds) into `output`, interleaved; sets its channel count and
  // samples per channel and resets its other header fields.
  void GetNextAudioInterleaved(size_t requested_len, AudioFrame* output);

  size_t FutureLength() const { return this->Size() - next_index_; }
  // All samples zero and history; timestamps and DTMF position cleared.
  void Flush();
  void IncreaseEndTimestamp(uint32_t increment) { end_timestamp_ += increment; }

  size_t next_index() const { return next_index_; }
  void set_next_index(size_t value);
  uint32_t end_timestamp() const { return end_timestamp_; }
  void set_end_timestamp(uint32_t value) { end_timestamp_ = value; }
  size_t dtmf_index() const { return dtmf_index_; }
  void set_dtmf_index(size_t value);

 private:
  size_t next_index_;
  uint32_t end_timestamp_ = 0;
  size_t dtmf_index_ = 0;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_SYNC_BUFFER_BASE_H
