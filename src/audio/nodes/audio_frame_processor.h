// The frame processors: where the engine's filters, mixed-in sources and
// taps act on the audio that passes through the voice engine.
//
// - UplinkAudioFrameProcessor ("pre_send_proc"): every captured frame runs
//   through the pre and main filter composites, then an inline mixer that
//   adds the registered sources. Sinks tap after each stage.
// - DownlinkAudioFrameProcessor ("pre_play_proc"): every played frame runs
//   through the pre and main composites, the inline mixer and the post
//   composite.
// - SimpleAudioFrameProcessor: one composite, for a remote track's filters.
//
// Each converts the frame to its output channel count, runs its level stage
// (uplink and downlink) and applies its volume before the chain. The voice engine calls ProcessFrame (through the
// ExtraAudioProcessing face) on its capture or playout thread while holding
// the processor's xpal reference for reading, so a processor whose reference
// was destroyed is skipped. Filters, sinks and sources change on the main
// queue; the node and composite locks keep the chain consistent meanwhile.
// The processing path allocates nothing once the chain has seen a frame.
#ifndef ZP_AUDIO_NODES_AUDIO_FRAME_PROCESSOR_H
#define ZP_AUDIO_NODES_AUDIO_FRAME_PROCESSOR_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "audio/nodes/audio_filter_composite.h"
#include "audio/nodes/audio_node_base.h"
#include "audio/nodes/audio_node_mixer.h"
#include "base/xpal_wrappers.h"
#include "webrtc/audio/extra_audio_processing.h"
#include "webrtc/audio/level_stage.h"
#include "webrtc/audio/volume_gain.h"

namespace webrtc {
class AudioFrame;
class AudioMixer;
}  // namespace webrtc

namespace zorva::audio {

class AudioFrameProcessor : public base::XpalRefObject, public webrtc::ExtraAudioProcessing {
 public:
  ~AudioFrameProcessor() override;

  // Processes `frame` in place. 0.
  virtual int ProcessFrame(webrtc::AudioFrame* frame) = 0;
  // 1 or 2; anything else is logged and the old value kept.
  virtual void SetOutputChannels(size_t channels);
  // Percent of unity, clamped to [0, 400].
  virtual void SetVolume(int percent);
  virtual int GetVolume();
  virtual void SetLevelTarget(int /*target*/) {}
  virtual int EnableVoiceOver(bool /*enable*/) { return 0; }
  virtual int GetSourceCount() { return 0; }

  const std::string& name() const { return name_; }
  size_t outputChannels() const { return output_channels_.load(); }
  int levelTarget() const { return level_target_.load(); }

  // ---- webrtc::ExtraAudioProcessing (the voice engine's face)
  void ProcessUplinkFrame(webrtc::AudioFrame* frame) override { ProcessFrame(frame); }
  void ProcessDownlinkFrame(webrtc::AudioFrame* frame) override { ProcessFrame(frame); }
  // The post stage runs inside ProcessFrame.
  void ProcessDownlinkFramePost(webrtc::AudioFrame*) override {}
  void SetPlaybackVolume(int volume) override { SetVolume(volume); }
  void SetSendChannels(size_t channels) override { SetOutputChannels(channels); }

 protected:
  AudioFrameProcessor(std::string name, const char* tag);
  // Channel conversion, the level stage when there is one, and the gain
  // stage, in that order.
  void prepareFrame(webrtc::AudioFrame& frame, webrtc::LevelStage* level);
  // Disables `composite`, applies the change, and enables it again when it
  // still holds a filter. 0, or -1 when the composite refused.
  static int changeFilters(AudioFilterComposite& composite, const zorva_refptr<IAudioFilter>& filter, bool add);

  const std::string name_;
  const char* const tag_;
  std::atomic<int> level_target_{-1};
  std::atomic<size_t> output_channels_{2};
  // The gain is set on the main queue and read on the audio thread.
  std::atomic<float> gain_{1.0f};

 private:
  // Audio thread only.
  webrtc::VolumeGain gain_stage_;
};

// The chain the uplink and downlink share: pre node, main node, mixer node
// (and, downlink, the post node), each a sink of the one before.
class ChainedAudioFrameProcessor : public AudioFrameProcessor {
 public:
  ~ChainedAudioFrameProcessor() override;

  int ProcessFrame(webrtc::AudioFrame* frame) override;
  // A new target switches the level stage on when positive, off otherwise,
  // and hands it the value.
  void SetLevelTarget(int target) override;
  int EnableVoiceOver(bool enable) override;
  int GetSourceCount() override;

  const webrtc::LevelStage& levelStage() const { return level_stage_; }

  // The source is not owned and must stay alive until removed. False for
  // null or a refused source.
  bool addAudioSource(webrtc::AudioMixer::Source* source);
  void removeAudioSource(webrtc::AudioMixer::Source* source);

 protected:
  ChainedAudioFrameProcessor(std::string name, const char* tag, bool with_post);
  // The composite of a filter position, or null for an invalid one.
  AudioFilterComposite* composite(int position);
  AudioNodeBase* node(int position);
  int filterChange(const char* operation, const zorva_refptr<IAudioFilter>& filter, int position, bool add);

  zorva_refptr<AudioFilterComposite> pre_composite_;
  zorva_refptr<AudioFilterComposite> main_composite_;
  zorva_refptr<AudioFilterComposite> post_composite_;  // downlink only
  std::unique_ptr<AudioFilterNode> pre_node_;
  std::unique_ptr<AudioFilterNode> main_node_;
  std::shared_ptr<webrtc::AudioMixer> mixer_;
  std::unique_ptr<AudioNodeInlineMixer> mixer_node_;
  std::unique_ptr<AudioFilterNode> post_node_;  // downlink only
  webrtc::LevelStage level_stage_;
};

class UplinkAudioFrameProcessor final : public ChainedAudioFrameProcessor {
 public:
  // Heap-made and ended through destroy(), like every reference-bound object.
  explicit UplinkAudioFrameProcessor(std::string name);
  ~UplinkAudioFrameProcessor() override;

  // Position 0 = pre composite, 1 = main. 0, or -1 when the composite
  // refuses; another position is logged and gives 0.
  int AddAudioFilter(const zorva_refptr<IAudioFilter>& filter, int position);
  int RemoveAudioFilter(const zorva_refptr<IAudioFilter>& filter, int position);
  // Position 0 = pre node, 1 = main node, 2 = mixer node. The sink is not
  // owned and must stay alive until removed.
  void AddOrUpdateSink(IAudioFrameSink* sink, const AudioSinkWants& wants, int position);
  void RemoveSink(IAudioFrameSink* sink, int position);
  // Taps the mixer node's output into `writer`. 0, or -8 when a dump runs.
  int startAudioFrameDump(std::unique_ptr<AudioDumpWriter> writer);
  // 0, or -8 when no dump runs.
  int stopAudioFrameDump();

 private:
  std::unique_ptr<AudioFrameDumpSink> dump_sink_;  // main queue
};

class DownlinkAudioFrameProcessor final : public ChainedAudioFrameProcessor {
 public:
  explicit DownlinkAudioFrameProcessor(std::string name);
  ~DownlinkAudioFrameProcessor() override;

  // Position 0 = pre, 1 = main, 2 = post composite.
  int AddAudioFilter(const zorva_refptr<IAudioFilter>& filter, int position);
  int RemoveAudioFilter(const zorva_refptr<IAudioFilter>& filter, int position);
  // Null (logged) for an invalid position.
  zorva_refptr<IAudioFilter> GetAudioFilter(const char* name, int position);
};

class SimpleAudioFrameProcessor final : public AudioFrameProcessor {
 public:
  explicit SimpleAudioFrameProcessor(std::string name);
  ~SimpleAudioFrameProcessor() override;

  int ProcessFrame(webrtc::AudioFrame* frame) override;
  int AddAudioFilter(const zorva_refptr<IAudioFilter>& filter);
  int RemoveAudioFilter(const zorva_refptr<IAudioFilter>& filter);
  zorva_refptr<IAudioFilter> GetAudioFilter(const char* name);

 private:
  zorva_refptr<AudioFilterComposite> composite_;
  // Audio thread only.
  std::unique_ptr<AudioPcmFrame> in_;
  std::unique_ptr<AudioPcmFrame> out_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_FRAME_PROCESSOR_H
