/*
 * Wraps the shared model update in a trace scope that lasts until Update returns, and drops the
 * result that tells whether a model was saved.
 */
#include "webrtc/modules/audio_coding/neteq/background_noise.h"

#include "commons/diag/trace_event.h"

namespace webrtc::neteq0 {

void BackgroundNoise::Update(const neteq_shared::AudioMultiVectorBase& sync_buffer,
                             const PostDecodeVad& vad) {
  zorva::commons::ScopedTraceEvent trace(
      zorva::commons::kTraceWebrtc,
      "void webrtc::BackgroundNoise::Update(const webrtc::AudioMultiVector &, const "
      "webrtc::PostDecodeVad &)");
  UpdateImpl(sync_buffer, vad);
}

}  // namespace webrtc::neteq0
