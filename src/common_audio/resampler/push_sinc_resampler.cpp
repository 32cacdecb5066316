/*
 * Adapts the sinc resampler, which pulls its input through a callback, to callers that push
 * blocks. Resample stores the source pointer and length in members and runs the resampler, which
 * fetches the block through ProvideInput. The int16 overload goes through the float one, and a
 * null float pointer tells ProvideInput to read the int16 source instead. That state is shared, so
 * calls on one object must not overlap.
 */
#include "common_audio/resampler/push_sinc_resampler.h"

#include <algorithm>
#include <cstring>

#include "common_audio/audio_util.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc {

namespace {
constexpr const char* kPushSincFile = "common_audio/resampler/push_sinc_resampler";
}  // namespace

// The ratio is source frames per destination frame: 441 to 480 gives 0.91875.
PushSincResampler::PushSincResampler(size_t source_frames, size_t destination_frames)
    : resampler_(std::make_unique<SincResampler>(
          static_cast<double>(source_frames) / static_cast<double>(destination_frames),
          source_frames, this)),
      destination_frames_(destination_frames) {}

PushSincResampler::~PushSincResampler() = default;

size_t PushSincResampler::Resample(const int16_t* source, size_t source_length,
                                   int16_t* destination, size_t destination_capacity) {
  // Allocated on the first int16 push, so float-only use never pays for it.
  if (!float_buffer_) float_buffer_ = std::make_unique<float[]>(destination_frames_);
  source_ptr_int_ = source;
  // The float pass below checks the length.
  Resample(static_cast<const float*>(nullptr), source_length, float_buffer_.get(),
           destination_frames_);
  FloatS16ToS16(float_buffer_.get(), std::min(destination_frames_, destination_capacity),
                destination);
  source_ptr_int_ = nullptr;
  return destination_frames_;
}

size_t PushSincResampler::Resample(const float* source, size_t source_length, float* destination,
                                   size_t destination_capacity) {
  if (source_length != resampler_->request_frames()) {
    rtc::rtcCheckOpFailed(kPushSincFile, 51, "source_length == resampler_->request_frames()",
                          source_length, resampler_->request_frames());
  }
  if (destination_capacity < destination_frames_) {
    rtc::rtcCheckOpFailed(kPushSincFile, 52, "destination_capacity >= destination_frames_",
                          destination_capacity, destination_frames_);
  }
  source_ptr_ = source;
  source_available_ = source_length;
  // The priming request returns zeros without consuming source_available_, so the real block is
  // still there for the next call, which overwrites this output.
  if (first_pass_) resampler_->Resample(resampler_->ChunkSize(), destination);
  resampler_->Resample(destination_frames_, destination);
  source_ptr_ = nullptr;
  return destination_frames_;
}

void PushSincResampler::ProvideInput(size_t frames, float* destination) {
  // The count drops to 0 once the block is delivered, so a second request within one push fails
  // here rather than reading the same samples again.
  if (source_available_ != frames) {
    rtc::rtcCheckOpFailed(kPushSincFile, 81, "source_available_ == frames", source_available_,
                          frames);
  }
  if (first_pass_) {
    std::memset(destination, 0, frames * sizeof(float));
    first_pass_ = false;
    return;
  }
  if (source_ptr_ != nullptr) {
    std::memcpy(destination, source_ptr_, frames * sizeof(float));
  } else {
    for (size_t i = 0; i < frames; ++i) destination[i] = static_cast<float>(source_ptr_int_[i]);
  }
  source_available_ -= frames;
}

}  // namespace webrtc
