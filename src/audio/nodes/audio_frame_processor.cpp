/*
 * Takes a voice frame through channel conversion, levelling and gain, then through filters, and
 * leaves the result in the same frame. The chained processors push the prepared frame into the
 * first node, let each node feed the next as its sink, and read the outcome back from the last
 * node; the simple one calls its single composite directly, using two scratch frames. Volume and
 * channel count reach the audio thread through atomics that prepareFrame loads for each frame.
 * Sinks are linked by plain pointer, so a link has to be undone, or the feeding node destroyed,
 * before the sink goes away.
 */
#include "audio/nodes/audio_frame_processor.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_frame_operations.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr char kUplinkTag[] = "[UAFP]";
constexpr char kDownlinkTag[] = "[DAFP]";
constexpr char kSimpleTag[] = "[SAFP]";
// Returned both for starting a dump while one runs and for stopping one when none does.
constexpr int kDumpMisuse = -8;
constexpr float kMaxGain = 4.0f;

}  // namespace

// ---- AudioFrameProcessor

AudioFrameProcessor::AudioFrameProcessor(std::string name, const char* tag) : name_(std::move(name)), tag_(tag) {}

AudioFrameProcessor::~AudioFrameProcessor() = default;

void AudioFrameProcessor::SetOutputChannels(size_t channels) {
  if (channels != 1 && channels != 2) {
    base::log(base::kLogWarning, "%s: Set invalid output channels %zu", tag_, channels);
    return;
  }
  // Takes effect with the next frame; a frame already in prepareFrame keeps the count it loaded.
  output_channels_.store(channels);
}

// Only the atomic is written here. prepareFrame hands the value to the gain stage, which belongs
// to the audio thread. For example 250 stores 2.5, 500 is held at 4.0 and -10 becomes 0.
void AudioFrameProcessor::SetVolume(int percent) {
  gain_.store(std::clamp(static_cast<float>(percent) / 100.0f, 0.0f, kMaxGain));
}

// Reports the clamped value, not the one asked for: after SetVolume(500) it gives 400.
int AudioFrameProcessor::GetVolume() { return static_cast<int>(gain_.load() * 100.0f); }

// The channel count is loaded once so that the comparison and the conversion agree even if
// SetOutputChannels runs in between. Conversion comes first, so the level and gain stages work on
// the layout the chain will receive. `level` is null for a processor without a level stage.
void AudioFrameProcessor::prepareFrame(webrtc::AudioFrame& frame, webrtc::LevelStage* level) {
  const size_t channels = output_channels_.load();
  if (channels != frame.num_channels_) webrtc::AudioFrameOperations::convertChannelLayout(channels, frame);
  if (level != nullptr && level->enabled()) level->Process(frame);
  // Within 0.02 of unity, attenuation by scaling, amplification through
  // the stage's soft limiter: all the stage's own rules.
  gain_stage_.SetGain(gain_.load());
  gain_stage_.Apply(frame);
}

int AudioFrameProcessor::changeFilters(AudioFilterComposite& composite, const zorva_refptr<IAudioFilter>& filter,
                                       bool add) {
  // The composite takes changes only while disabled, and stays disabled
  // while empty so that frames pass it unchanged.
  composite.setEnabled(false);
  const bool done = add ? composite.addAudioFilter(filter) : composite.removeAudioFilter(filter);
  // Depends on the filters left, not on whether the change succeeded: a composite holding two
  // filters that refuses a third gives -1 but goes back to work with its two.
  if (composite.getAudioFilterCount() > 0) composite.setEnabled(true);
  return done ? 0 : -1;
}

// ---- ChainedAudioFrameProcessor

ChainedAudioFrameProcessor::ChainedAudioFrameProcessor(std::string name, const char* tag, bool with_post)
    : AudioFrameProcessor(std::move(name), tag) {
  pre_composite_ = zorva_refptr<AudioFilterComposite>(new AudioFilterComposite("pre_audio_frame_processing"));
  pre_node_ = std::make_unique<AudioFilterNode>(pre_composite_, true);
  main_composite_ = zorva_refptr<AudioFilterComposite>(new AudioFilterComposite("audio_frame_processing"));
  main_node_ = std::make_unique<AudioFilterNode>(main_composite_, true);
  // Linking the nodes here is what lets one OnFrame on the pre node drive the whole chain. The
  // links carry no ownership; the unique_ptr members keep the nodes alive.
  pre_node_->AddAudioSink(main_node_.get(), AudioSinkWants{});
  mixer_ = std::make_shared<webrtc::SimpleAudioMixerImpl>();
  mixer_node_ = std::make_unique<AudioNodeInlineMixer>(mixer_, true);
  main_node_->AddAudioSink(mixer_node_.get(), AudioSinkWants{});
  // Without the post stage both post members stay null, and ProcessFrame, composite() and the
  // destructor test for that.
  if (with_post) {
    post_composite_ = zorva_refptr<AudioFilterComposite>(new AudioFilterComposite("post_audio_frame_processing"));
    post_node_ = std::make_unique<AudioFilterNode>(post_composite_, true);
    mixer_node_->AddAudioSink(post_node_.get(), AudioSinkWants{});
  }
}

ChainedAudioFrameProcessor::~ChainedAudioFrameProcessor() {
  for (AudioFilterComposite* c : {pre_composite_.get(), main_composite_.get(), post_composite_.get()}) {
    if (c) c->removeAllAudioFilters();
  }
  // A node leaves the links of the sinks it feeds when it goes, so the
  // feeders go first, while their sinks still exist.
  pre_node_.reset();
  // The explicit resets matter: by default members are destroyed in reverse order of declaration,
  // which would end the post node first and the pre node last.
  main_node_.reset();
  mixer_node_.reset();
  mixer_.reset();
  post_node_.reset();
}

// Relies on OnFrame having run the chain to its end before it returns, because the result is
// fetched from the last node straight afterwards and overwrites the caller's frame. A null frame
// also gives 0.
int ChainedAudioFrameProcessor::ProcessFrame(webrtc::AudioFrame* frame) {
  if (frame == nullptr) return 0;
  prepareFrame(*frame, &level_stage_);
  pre_node_->OnFrame(*frame);
  AudioNodeBase* last = post_node_ ? static_cast<AudioNodeBase*>(post_node_.get()) : mixer_node_.get();
  last->GetLastFrame(frame);
  return 0;
}

void ChainedAudioFrameProcessor::SetLevelTarget(int target) {
  // Repeating the current target changes nothing. The initial value is -1, so setting -1 on a new
  // processor leaves the level stage untouched.
  if (level_target_.exchange(target) == target) return;
  level_stage_.SetEnabled(target > 0);
  level_stage_.SetParameter(target);
}

int ChainedAudioFrameProcessor::EnableVoiceOver(bool enable) { return mixer_node_->mixer().EnableVoiceOver(enable); }

int ChainedAudioFrameProcessor::GetSourceCount() { return mixer_node_->mixer().GetAudioSourceCount(); }

bool ChainedAudioFrameProcessor::addAudioSource(webrtc::AudioMixer::Source* source) {
  return mixer_node_->mixer().AddAudioSource(source);
}

void ChainedAudioFrameProcessor::removeAudioSource(webrtc::AudioMixer::Source* source) {
  mixer_node_->mixer().RemoveAudioSource(source);
}

// Position 2 gives null when no post composite was built, so the uplink rejects it just like an
// unknown position.
AudioFilterComposite* ChainedAudioFrameProcessor::composite(int position) {
  switch (position) {
    case 0:
      return pre_composite_.get();
    case 1:
      return main_composite_.get();
    case 2:
      return post_composite_.get();
    default:
      return nullptr;
  }
}

// Numbered differently from composite(): position 2 is the mixer node here, but the post composite
// there. The post node has no position.
AudioNodeBase* ChainedAudioFrameProcessor::node(int position) {
  switch (position) {
    case 0:
      return pre_node_.get();
    case 1:
      return main_node_.get();
    case 2:
      return mixer_node_.get();
    default:
      return nullptr;
  }
}

// An invalid position gives 0, the same as success, so -1 tells the caller only that the composite
// refused the change.
int ChainedAudioFrameProcessor::filterChange(const char* operation, const zorva_refptr<IAudioFilter>& filter,
                                             int position, bool add) {
  AudioFilterComposite* target = composite(position);
  if (target == nullptr) {
    base::log(base::kLogWarning, "%s: %s at invalid position %d.", tag_, operation, position);
    return 0;
  }
  return changeFilters(*target, filter, add);
}

// ---- UplinkAudioFrameProcessor

UplinkAudioFrameProcessor::UplinkAudioFrameProcessor(std::string name)
    : ChainedAudioFrameProcessor(std::move(name), kUplinkTag, false) {}

UplinkAudioFrameProcessor::~UplinkAudioFrameProcessor() {
  // This body runs before the base destructor resets the mixer node, so the node still exists to
  // unlink from. dump_sink_ is destroyed right after it and must no longer be linked by then.
  if (dump_sink_) mixer_node_->RemoveAudioSink(dump_sink_.get());
}

int UplinkAudioFrameProcessor::AddAudioFilter(const zorva_refptr<IAudioFilter>& filter, int position) {
  return filterChange("AddAudioFilter", filter, position, true);
}

int UplinkAudioFrameProcessor::RemoveAudioFilter(const zorva_refptr<IAudioFilter>& filter, int position) {
  return filterChange("RemoveAudioFilter", filter, position, false);
}

void UplinkAudioFrameProcessor::AddOrUpdateSink(IAudioFrameSink* sink, const AudioSinkWants& wants, int position) {
  AudioNodeBase* target = node(position);
  if (target == nullptr) {
    base::log(base::kLogWarning, "%s: AddOrUpdateSink at invalid position %d.", tag_, position);
    return;
  }
  target->AddAudioSink(sink, wants);
}

void UplinkAudioFrameProcessor::RemoveSink(IAudioFrameSink* sink, int position) {
  AudioNodeBase* target = node(position);
  if (target == nullptr) {
    base::log(base::kLogWarning, "%s: RemoveSink at invalid position %d.", tag_, position);
    return;
  }
  target->RemoveAudioSink(sink);
}

int UplinkAudioFrameProcessor::startAudioFrameDump(std::unique_ptr<AudioDumpWriter> writer) {
  // When a dump is already running, the new writer is destroyed with the parameter and the running
  // dump goes on undisturbed.
  if (dump_sink_) {
    base::log(base::kLogWarning, "%s: Audio frame dump has been started %p.", tag_,
              static_cast<const void*>(dump_sink_.get()));
    return kDumpMisuse;
  }
  dump_sink_ = std::make_unique<AudioFrameDumpSink>(std::move(writer));
  mixer_node_->AddAudioSink(dump_sink_.get(), AudioSinkWants{});
  return 0;
}

int UplinkAudioFrameProcessor::stopAudioFrameDump() {
  if (!dump_sink_) {
    base::log(base::kLogWarning, "%s: Audio frame dump has not been started.", tag_);
    return kDumpMisuse;
  }
  // Unlink first: the node was given a plain pointer and must not reach the sink once it is freed.
  // The reset then makes dump_sink_ null, which lets a later start succeed.
  mixer_node_->RemoveAudioSink(dump_sink_.get());
  dump_sink_.reset();
  return 0;
}

// ---- DownlinkAudioFrameProcessor

DownlinkAudioFrameProcessor::DownlinkAudioFrameProcessor(std::string name)
    : ChainedAudioFrameProcessor(std::move(name), kDownlinkTag, true) {}

DownlinkAudioFrameProcessor::~DownlinkAudioFrameProcessor() = default;

int DownlinkAudioFrameProcessor::AddAudioFilter(const zorva_refptr<IAudioFilter>& filter, int position) {
  return filterChange("AddAudioFilter", filter, position, true);
}

int DownlinkAudioFrameProcessor::RemoveAudioFilter(const zorva_refptr<IAudioFilter>& filter, int position) {
  return filterChange("RemoveAudioFilter", filter, position, false);
}

zorva_refptr<IAudioFilter> DownlinkAudioFrameProcessor::GetAudioFilter(const char* name, int position) {
  AudioFilterComposite* target = composite(position);
  if (target == nullptr) {
    // A null name is replaced because passing null for %s is undefined.
    base::log(base::kLogWarning, "%s: GetAudioFilter at invalid position %d, name is %s", tag_, position,
              name ? name : "");
    return nullptr;
  }
  return target->getAudioFilter(name);
}

// ---- SimpleAudioFrameProcessor

SimpleAudioFrameProcessor::SimpleAudioFrameProcessor(std::string name)
    : AudioFrameProcessor(std::move(name), kSimpleTag),
      composite_(new AudioFilterComposite("simple_audio_frame_processing")),
      in_(std::make_unique<AudioPcmFrame>()),
      out_(std::make_unique<AudioPcmFrame>()) {}

SimpleAudioFrameProcessor::~SimpleAudioFrameProcessor() {
  if (composite_) composite_->removeAllAudioFilters();
}

int SimpleAudioFrameProcessor::ProcessFrame(webrtc::AudioFrame* frame) {
  if (frame == nullptr) return 0;
  prepareFrame(*frame, nullptr);
  // These exits come after prepareFrame, so channel conversion and volume apply even when no
  // filter runs.
  if (!composite_ || !composite_->isEnabled() || frame->muted()) return 0;
  const size_t samples = frame->samples_per_channel_ * frame->num_channels_;
  // Bounds the copies into the fixed-size scratch frames. The count covers all channels: 480
  // samples per channel in stereo make 960.
  if (samples > AudioPcmFrame::kMaxDataSizeSamples) return 0;
  in_->capture_timestamp = static_cast<int64_t>(xpal_tick_now());
  in_->samples_per_channel_ = frame->samples_per_channel_;
  in_->sample_rate_hz_ = frame->sample_rate_hz_;
  in_->num_channels_ = frame->num_channels_;
  in_->bytes_per_sample = 2;
  std::copy_n(frame->data(), samples, in_->data_);
  // The output starts as a copy of the input, so a filter that leaves it untouched yields the
  // original audio.
  out_->CopyFrom(*in_);
  // The result is taken only if its shape is unchanged, since `samples` was computed from the
  // frame. Otherwise the frame keeps its prepared audio.
  if (composite_->processFrame(*in_, *out_) && out_->samples_per_channel_ == frame->samples_per_channel_ &&
      out_->num_channels_ == frame->num_channels_) {
    std::copy_n(out_->data_, samples, frame->mutable_data());
  }
  return 0;
}

int SimpleAudioFrameProcessor::AddAudioFilter(const zorva_refptr<IAudioFilter>& filter) {
  return changeFilters(*composite_, filter, true);
}

int SimpleAudioFrameProcessor::RemoveAudioFilter(const zorva_refptr<IAudioFilter>& filter) {
  return changeFilters(*composite_, filter, false);
}

zorva_refptr<IAudioFilter> SimpleAudioFrameProcessor::GetAudioFilter(const char* name) {
  return composite_->getAudioFilter(name);
}

}  // namespace zorva::audio
