/*
 * Adds the sound of extra sources, held by a voice-engine mixer, to a stream that is either pushed
 * or pulled. All mixing happens in AudioNodeMixerBase::Mix, which changes a frame in place. The
 * push node hands it a private copy of the producer's frame and forwards that copy; the pull node
 * hands it the frame just pulled from upstream and then converts the result to the asked rate. Mix
 * reuses the same scratch frames and resamplers on each call, so calls on one object must not
 * overlap. Enabling voice over only sets an atomic flag, which Mix reads on the next frame it
 * combines.
 */
#include "audio/nodes/audio_node_mixer.h"

#include <algorithm>

#include "base/log/log.h"
#include "common_audio/resampler/push_resampler.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_compressor.h"
#include "webrtc/audio/remix_resample.h"
#include "webrtc/rtc_base/random.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {

constexpr const char* kAmbTag = "[AMB]";

bool emptyOrMuted(const webrtc::AudioFrame& f) {
  // Such a frame has no sound to combine and may have no usable format, so Mix replaces it with
  // the mix instead of converting it.
  return f.muted() || f.sample_rate_hz_ <= 0 || f.num_channels_ == 0 || f.samples_per_channel_ == 0;
}

// Brings `frame` to the rate and channels through `work` when it differs.
void toMixFormat(webrtc::AudioFrame& frame, int rate, size_t channels,
                 webrtc::PushResampler& resampler, webrtc::AudioFrame& work) {
  if (frame.sample_rate_hz_ == rate && frame.num_channels_ == channels) return;
  // RemixAndResample reads the target format from its destination, so both fields must be set
  // before the call. `work` is free again once it has been copied back, which lets two conversions
  // in a row share it.
  work.sample_rate_hz_ = rate;
  work.num_channels_ = channels;
  webrtc::RemixAndResample(frame, &resampler, &work, "AudioNodeMixerBase");
  frame.CopyFrom(work);
}

}  // namespace

// ---- AudioNodeMixerBase ----------------------------------------------------------------

AudioNodeMixerBase::AudioNodeMixerBase(std::shared_ptr<webrtc::AudioMixer> mixer)
    : mixer_(std::move(mixer)),
      stream_resampler_(std::make_unique<webrtc::PushResampler>()),
      mix_resampler_(std::make_unique<webrtc::PushResampler>()),
      mixed_(std::make_unique<webrtc::AudioFrame>()),
      work_(std::make_unique<webrtc::AudioFrame>()) {
  // Mix puts exactly two pointers in the list, so with this capacity it does not allocate on the
  // audio thread.
  frame_list_.reserve(2);
}

AudioNodeMixerBase::~AudioNodeMixerBase() {
  voice_over_processor_.reset();
  frame_list_.clear();
  mixed_.reset();
  work_.reset();
  stream_resampler_.reset();
  mix_resampler_.reset();
}

bool AudioNodeMixerBase::AddAudioSource(webrtc::AudioMixer::Source* source) {
  if (source == nullptr || !mixer_) return false;
  if (!mixer_->AddSource(source)) {
    base::log(base::kLogInfo, "%s: Add audio source %p failed", kAmbTag,
              static_cast<const void*>(source));
    return false;
  }
  return true;
}

void AudioNodeMixerBase::RemoveAudioSource(webrtc::AudioMixer::Source* source) {
  base::log(base::kLogInfo, "%s: Remove audio source %p", kAmbTag,
            static_cast<const void*>(source));
  if (source != nullptr && mixer_) mixer_->RemoveSource(source);
}

int AudioNodeMixerBase::GetAudioSourceCount() const {
  return mixer_ ? static_cast<int>(mixer_->SourceCount()) : 0;
}

int AudioNodeMixerBase::EnableVoiceOver(bool enable) {
  if (voice_over_.load() != enable) {
    voice_over_.exchange(enable);
    base::log(base::kLogInfo, "%s: Enable voice over %d", kAmbTag, enable ? 1 : 0);
  }
  return 0;
}

int AudioNodeMixerBase::Mix(webrtc::AudioFrame* frame) {
  if (frame == nullptr || !mixer_) return 0;
  // The mixer is asked for the stream's own channel count; a frame without channels gets a stereo
  // mix.
  const size_t want_channels = frame->num_channels_ != 0 ? frame->num_channels_ : 2;
  if (!mixer_->Mix(want_channels, mixed_.get()) || mixed_->muted()) {
    // The pts belongs to successful mixes only; a run of failures is logged
    // once.
    if (last_pts_ != 0) {
      base::log(base::kLogDebug, "[pts debug]: pts set to 0 because failing in Mix");
      last_pts_ = 0;
    }
    return 0;
  }
  // Read now, because toMixFormat below may overwrite mixed_ with the contents of work_.
  const uint64_t pts = mixed_->extra_value_b_;
  if (emptyOrMuted(*frame)) {
    frame->CopyFrom(*mixed_);
  } else {
    // The larger rate wins, so neither side loses bandwidth unless the rule below steps in. A
    // 16000 Hz stream with a 32000 Hz mix combines at 32000; with a 44100 Hz mix it combines at
    // 48000, since 44100 % 2000 is 100; 96000 is cut to 48000.
    int rate = std::max(frame->sample_rate_hz_, mixed_->sample_rate_hz_);
    if (rate > 48000 || rate % 2000 != 0) rate = 48000;
    const size_t channels = std::max(frame->num_channels_, mixed_->num_channels_);
    // Stream and mix each have their own resampler because a resampler keeps filter history;
    // sharing one would blend the tail of one signal into the other. After both calls the two
    // frames have the same rate and channel count, as the compressor and the combiner are given a
    // single format for both.
    toMixFormat(*frame, rate, channels, *stream_resampler_, *work_);
    toMixFormat(*mixed_, rate, channels, *mix_resampler_, *work_);
    if (voice_over_.load()) {
      if (!voice_over_processor_) {
        voice_over_processor_ = std::make_unique<webrtc::AudioCompressor>(
            rate, channels, -40.f, 8.f, 0.f, 0.01f, 1.5f, 0.f);
        voice_over_processor_->SetEnabled(true);
      }
      // Must come before the combining: once the two signals are summed, the sources can no longer
      // be lowered on their own.
      voice_over_processor_->Process(*mixed_, *frame);
    }
    // The list still holds the pointers of the previous call, among them a caller's frame that may
    // be gone by now.
    frame_list_.clear();
    frame_list_.push_back(frame);
    frame_list_.push_back(mixed_.get());
    // The output goes to work_ because `frame` and mixed_ are both inputs here; the result is
    // copied into `frame` afterwards.
    combiner_.Combine(frame_list_, channels, rate, frame_list_.size(), work_.get());
    frame->CopyFrom(*work_);
  }
  // Set after both branches, since each of them overwrites `frame` with CopyFrom.
  frame->extra_value_b_ = pts;
  last_pts_ = pts;
  return 0;
}

// ---- AudioNodeInlineMixer ----------------------------------------------------------------

AudioNodeInlineMixer::AudioNodeInlineMixer(std::shared_ptr<webrtc::AudioMixer> mixer,
                                           bool keep_last_frame)
    : base_(std::move(mixer)), mixed_frame_(std::make_unique<webrtc::AudioFrame>()) {
  SetKeepLastFrame(keep_last_frame);
}

AudioNodeInlineMixer::~AudioNodeInlineMixer() = default;

int AudioNodeInlineMixer::ForwardFrame(const webrtc::AudioFrame& frame) {
  // Dividing the limit instead of multiplying the two counts means huge values cannot wrap round
  // to a small product; the zero test comes first to avoid dividing by zero. An oversized frame
  // never reaches the copy below.
  if (frame.num_channels_ != 0 &&
      frame.samples_per_channel_ > webrtc::AudioFrame::kMaxDataSizeSamples / frame.num_channels_) {
    return AudioNodeBase::ForwardFrame(frame);  // refused there
  }
  // The producer's frame is const and Mix works in place, hence the copy. When the mixer has
  // nothing to add, the copy stays as it is and the stream passes through unchanged.
  mixed_frame_->CopyFrom(frame);
  base_.Mix(mixed_frame_.get());
  return AudioNodeBase::ForwardFrame(*mixed_frame_);
}

// ---- AudioNodeMixer ------------------------------------------------------------------------

AudioNodeMixer::AudioNodeMixer(std::shared_ptr<webrtc::AudioMixer> mixer)
    : base_(std::move(mixer)),
      rate_resampler_(std::make_unique<webrtc::PushResampler>()),
      scratch_(std::make_unique<webrtc::AudioFrame>()) {}

AudioNodeMixer::~AudioNodeMixer() = default;

int AudioNodeMixer::GetAudioFrame(int sample_rate_hz, webrtc::AudioFrame* frame) {
  // The frame made here lasts 10 ms, which is sample_rate_hz / 100 samples per channel. A rate
  // below 100 would give 0 samples, and a very high one more than a frame can store.
  if (frame == nullptr || sample_rate_hz < 100 ||
      static_cast<size_t>(sample_rate_hz / 100) > webrtc::AudioFrame::kMaxDataSizeSamples) {
    return 1;
  }
  // The result is not needed: if the pull leaves the frame muted or empty, Mix turns it into the
  // plain mix.
  pullUpstream(sample_rate_hz, frame);
  base_.Mix(frame);
  // A rate still at 0 means that neither upstream nor the mixer filled the frame. It becomes 10 ms
  // of mono at the asked rate, for example 480 samples at 48000 Hz, so the caller still gets a
  // frame with a valid format. On a muted frame, mutable_data() zeroes the samples and clears the
  // muted state.
  if (frame->sample_rate_hz_ == 0) {
    frame->sample_rate_hz_ = sample_rate_hz;
    frame->num_channels_ = 1;
    frame->samples_per_channel_ = static_cast<size_t>(sample_rate_hz / 100);
    frame->mutable_data();
  } else if (frame->sample_rate_hz_ != sample_rate_hz) {
    // Mix may have settled on another rate than the asked one, so the result is converted once
    // more. The channel count is kept.
    scratch_->sample_rate_hz_ = sample_rate_hz;
    scratch_->num_channels_ = frame->num_channels_;
    webrtc::RemixAndResample(*frame, rate_resampler_.get(), scratch_.get(), "AudioNodeMixer");
    frame->CopyFrom(*scratch_);
  }
  return 0;
}

int AudioNodeMixer::GetSsrc() const {
  const int upstream = upstreamSsrc();
  if (upstream > 0) return upstream;
  // 0 stands for "not drawn yet", and the draw starts at 1, so a stored value is always positive.
  // If two threads draw at once, only one exchange succeeds; the failed one loads the winner's
  // value into `cached`, which ends its loop, so both return the same number.
  int cached = cached_ssrc_.load();
  while (cached <= 0) {
    webrtc::Random random(static_cast<uint64_t>(xpal_time_ms() / 1000));
    const int drawn = static_cast<int>(random.RandUnsigned(1, 2147483647));
    if (cached_ssrc_.compare_exchange_strong(cached, drawn)) cached = drawn;
  }
  return cached;
}

int AudioNodeMixer::GetPreferredSampleRate() const {
  const int rate = upstreamPreferredSampleRate();
  return rate > 0 ? rate : default_rate_;
}

}  // namespace zorva::audio
