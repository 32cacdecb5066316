// Nodes that add extra audio sources to the stream passing through them: the
// mixer base (a voice-engine mixer holding the sources, a combiner, and the
// optional voice over that ducks the sources under the stream), the push
// node that mixes into every frame it forwards, and the pull node that mixes
// into what it pulls from upstream.
//
// Threading: Mix runs on the thread driving the node and takes no lock; one
// thread drives a node at a time. Sources may be added and removed from any
// thread (the voice-engine mixer locks its list).
#ifndef ZP_AUDIO_NODES_AUDIO_NODE_MIXER_H
#define ZP_AUDIO_NODES_AUDIO_NODE_MIXER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/nodes/audio_node_base.h"
#include "webrtc/modules/audio_mixer/audio_mixer.h"
#include "webrtc/modules/audio_mixer/mix_combiner.h"

namespace webrtc {
class AudioCompressor;
class PushResampler;
}  // namespace webrtc

namespace zorva::audio {

class AudioNodeMixerBase {
 public:
  // The mixer holding the extra sources; shared with its creator.
  explicit AudioNodeMixerBase(std::shared_ptr<webrtc::AudioMixer> mixer);
  virtual ~AudioNodeMixerBase();
  AudioNodeMixerBase(const AudioNodeMixerBase&) = delete;
  AudioNodeMixerBase& operator=(const AudioNodeMixerBase&) = delete;

  // The source is not owned and must stay alive until removed. False for
  // null, or (logged) when the mixer refuses it.
  bool AddAudioSource(webrtc::AudioMixer::Source* source);
  void RemoveAudioSource(webrtc::AudioMixer::Source* source);
  int GetAudioSourceCount() const;
  // Ducks the sources under the stream while mixing. 0.
  int EnableVoiceOver(bool enable);

  // Mixes the sources into `frame` in place: at the larger rate (48 kHz when
  // that is above 48 kHz or not a multiple of 2 kHz) and the larger channel
  // count; a muted or empty frame becomes the mix. Nothing changes when the
  // mixer produces nothing or silence. Sets the frame's pts to the mix's.
  // Always 0.
  int Mix(webrtc::AudioFrame* frame);

  uint64_t lastPtsForTest() const { return last_pts_; }

 private:
  std::shared_ptr<webrtc::AudioMixer> mixer_;
  webrtc::MixCombiner combiner_{false};
  std::unique_ptr<webrtc::PushResampler> stream_resampler_;
  std::unique_ptr<webrtc::PushResampler> mix_resampler_;
  std::unique_ptr<webrtc::AudioFrame> mixed_;
  std::unique_ptr<webrtc::AudioFrame> work_;
  std::vector<webrtc::AudioFrame*> frame_list_;  // capacity 2, kept
  uint64_t last_pts_ = 0;
  // Made on the first frame mixed with voice over, kept afterwards.
  std::unique_ptr<webrtc::AudioCompressor> voice_over_processor_;
  std::atomic<bool> voice_over_{false};
};

// The push node: mixes the sources into every frame, then forwards it.
class AudioNodeInlineMixer : public AudioNodeBase {
 public:
  AudioNodeInlineMixer(std::shared_ptr<webrtc::AudioMixer> mixer, bool keep_last_frame);
  ~AudioNodeInlineMixer() override;

  int ForwardFrame(const webrtc::AudioFrame& frame) override;
  AudioNodeMixerBase& mixer() { return base_; }

 private:
  AudioNodeMixerBase base_;
  // The mixed copy forwarded in place of the producer's (const) frame.
  std::unique_ptr<webrtc::AudioFrame> mixed_frame_;
};

// The pull node: pulls upstream, mixes the sources in, and delivers at the
// asked rate.
class AudioNodeMixer : public AudioSourceNodeBase {
 public:
  explicit AudioNodeMixer(std::shared_ptr<webrtc::AudioMixer> mixer);
  ~AudioNodeMixer() override;

  // 0; 1 for a rate that cannot make a 10 ms frame.
  int GetAudioFrame(int sample_rate_hz, webrtc::AudioFrame* frame) override;
  // The upstream's when positive, else one drawn once for the node's life.
  int GetSsrc() const override;
  // The upstream-or-fixed rate when positive, else 48000.
  int GetPreferredSampleRate() const override;
  AudioNodeMixerBase& mixer() { return base_; }

 private:
  AudioNodeMixerBase base_;
  const int default_rate_ = 48000;
  std::unique_ptr<webrtc::PushResampler> rate_resampler_;
  mutable std::atomic<int> cached_ssrc_{0};
  std::unique_ptr<webrtc::AudioFrame> scratch_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_NODE_MIXER_H
