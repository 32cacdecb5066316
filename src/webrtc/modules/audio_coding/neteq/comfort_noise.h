// Plays RFC 3389 comfort noise from the active comfort-noise decoder of the
// decoder database. The first call after a reset makes overlap_length more
// samples and blends them into the end of the sync buffer. Mono only. Both
// generations use it unchanged. The database and sync buffer are borrowed
// and must outlive the object. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_COMFORT_NOISE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_COMFORT_NOISE_H

#include <cstddef>

#include "webrtc/modules/audio_coding/neteq/audio_multi_vector_base.h"
#include "webrtc/modules/audio_coding/neteq/decoder_database_base.h"
#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq_shared {

class ComfortNoise {
 public:
  enum ReturnCodes { kOK = 0, kUnknownPayloadType, kInternalError, kMultiChannelNotSupported };

  ComfortNoise(int fs_hz, DecoderDatabaseBase* decoder_database,
               AudioMultiVectorBase* sync_buffer);
  ComfortNoise(const ComfortNoise&) = delete;
  ComfortNoise& operator=(const ComfortNoise&) = delete;

  void Reset() { first_call_ = true; }
  // Makes the packet's payload type the active comfort-noise decoder and
  // hands it the SID payload: kOK, or kUnknownPayloadType.
  int UpdateParameters(const Packet& packet);
  // Writes `requested_length` samples into channel 0 of `output`: kOK;
  // kMultiChannelNotSupported for more than one channel;
  // kUnknownPayloadType without an active decoder; kInternalError (output
  // zeros) when the decoder fails.
  int Generate(size_t requested_length, AudioMultiVectorBase* output);
  int internal_error_code() const { return internal_error_code_; }

 private:
  const int fs_hz_;
  bool first_call_ = true;
  const size_t overlap_length_;
  DecoderDatabaseBase* const decoder_database_;
  AudioMultiVectorBase* const sync_buffer_;
  int internal_error_code_ = 0;
};

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {
using neteq_shared::ComfortNoise;
}  // namespace webrtc::neteq0
namespace webrtc::neteq1 {
using neteq_shared::ComfortNoise;
}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_COMFORT_NOISE_H
