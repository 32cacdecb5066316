/*
 * Turns SID payloads into noise samples through the decoder that the database holds as active.
 * UpdateParameters selects that decoder and feeds it; Generate fetches it from the database again
 * and fills the output. first_call_ marks the start of a noise period and stays set until a
 * Generate succeeds.
 */
#include "webrtc/modules/audio_coding/neteq/comfort_noise.h"

#include <vector>

#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"
#include "webrtc/modules/audio_coding/neteq/dsp_util.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq_shared {

// The overlap lasts 1/1600 s: 5 samples at 8 kHz, 30 at 48 kHz.
ComfortNoise::ComfortNoise(int fs_hz, DecoderDatabaseBase* decoder_database,
                           AudioMultiVectorBase* sync_buffer)
    : fs_hz_(fs_hz),
      overlap_length_(static_cast<size_t>(fs_hz / 1600)),
      decoder_database_(decoder_database),
      sync_buffer_(sync_buffer) {}

int ComfortNoise::UpdateParameters(const Packet& packet) {
  if (decoder_database_->SetActiveCngDecoder(packet.payload_type) != DecoderDatabaseBase::kOK) {
    return kUnknownPayloadType;
  }
  ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder();
  if (!cng_decoder) return kUnknownPayloadType;
  cng_decoder->UpdateSid(std::span<const uint8_t>(packet.payload.data(), packet.payload.size()));
  return kOK;
}

int ComfortNoise::Generate(size_t requested_length, AudioMultiVectorBase* output) {
  if (output->Channels() > 1) {
    RTC_LOG(Error, "No multi-channel support");
    return kMultiChannelNotSupported;
  }
  size_t number_of_samples = requested_length;
  const bool new_period = first_call_;
  // The extra samples are taken off again after the blend: at 8 kHz a first request for 80 makes
  // 85, and popping 5 leaves 80.
  if (first_call_) number_of_samples += overlap_length_;
  output->AssertSize(number_of_samples);
  ComfortNoiseDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder();
  if (!cng_decoder) {
    RTC_LOG(Error, "Unknwown payload type");
    return kUnknownPayloadType;
  }
  std::vector<int16_t> temp(number_of_samples);
  if (!cng_decoder->Generate(std::span<int16_t>(temp.data(), temp.size()), new_period)) {
    // first_call_ is still set on this return, so the next call starts a new period with its
    // overlap again.
    output->Zeros(requested_length);
    RTC_LOG(Error, "ComfortNoiseDecoder::Genererate failed to generate comfort noise");
    return kInternalError;
  }
  (*output)[0].OverwriteAt(temp.data(), number_of_samples, 0);

  if (first_call_) {
    // Blend the first samples into the end of what was played.
    AudioVector& history = (*sync_buffer_)[0];
    // A history shorter than the overlap is left as it is, yet the extra samples are still popped
    // below, so the output length does not change.
    if (history.Size() >= overlap_length_) {
      const size_t start_ix = history.Size() - overlap_length_;
      const DspUtil::OverlapWindow window = DspUtil::OverlapWindowFor(fs_hz_);
      int32_t muting_window = window.mute_start;
      int32_t unmuting_window = window.unmute_start;
      for (size_t i = 0; i < overlap_length_; ++i) {
        // The weights are Q15; adding 16384, half of 32768, rounds the sum before the shift.
        history[start_ix + i] = static_cast<int16_t>(
            (history[start_ix + i] * muting_window + temp[i] * unmuting_window + 16384) >> 15);
        muting_window += window.mute_step;
        unmuting_window += window.unmute_step;
      }
    }
    output->PopFront(overlap_length_);
  }
  first_call_ = false;
  return kOK;
}

}  // namespace webrtc::neteq_shared
