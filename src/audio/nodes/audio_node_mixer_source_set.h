// Mixes a set of buffered inputs on its own 10 ms clock and hands each mixed
// frame to an inner pass-through node, whose output is this object's output.
// Each tick of the main-queue timer mixes as many rounds as the wall clock
// says are due since the base time, at most ten; a clock that runs
// backwards, or a set more than ten rounds behind, restarts the count with
// one round. The mixing itself runs on the set's serial task.
#ifndef ZP_AUDIO_NODES_AUDIO_NODE_MIXER_SOURCE_SET_H
#define ZP_AUDIO_NODES_AUDIO_NODE_MIXER_SOURCE_SET_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_node_base.h"
#include "base/xpal_wrappers.h"

namespace webrtc {
class SimpleAudioMixerImpl;
}  // namespace webrtc

namespace zorva::audio {

// Threading: addSource, removeSource, startMix and stopMix from any thread;
// the timer and the round bookkeeping run on the main queue, the mixing and
// the pulls of the sources on the set's task (on the main queue too).
class AudioNodeMixerSourceSet : public base::XpalRefObject, public IAudioNodeOutput {
 public:
  static constexpr int kMaxLagRounds = 10;

  // The shared handle whose last release destroys the set through its
  // reference (queued continuations then run free-only). `rate_calculator`
  // may be null (always 48000 Hz); `max_sources` -1 is no limit.
  static std::shared_ptr<AudioNodeMixerSourceSet> create(
      std::unique_ptr<webrtc::OutputRateCalculator> rate_calculator = nullptr,
      int max_sources = -1);

  AudioNodeMixerSourceSet(std::unique_ptr<webrtc::OutputRateCalculator> rate_calculator,
                          int max_sources);
  ~AudioNodeMixerSourceSet() override;

  // `source` is not owned and must stay alive until removed. False (with a
  // warning) when the limit is reached or the mixer refuses it.
  bool addSource(webrtc::AudioMixer::Source* source);
  void removeSource(webrtc::AudioMixer::Source* source);
  // A second start only warns and keeps the running timer.
  void startMix();
  // Mixing ends at the next round boundary.
  void stopMix();
  bool isMixing();

  // IAudioNodeOutput, forwarded to the inner node. Metering is always
  // computed inline.
  void AddAudioSink(IAudioFrameSink* sink, const AudioSinkWants& wants) override;
  void RemoveAudioSink(IAudioFrameSink* sink) override;
  void EnableLevelMetering(bool enable, bool compute_inline) override;
  int GetAudioLevel() override;

  int sourceCount() const { return source_count_.load(); }
  uint64_t roundsDoneForTest();
  // One round as a tick's work runs it, on the calling thread: pull and mix
  // the sources into `frame`, hand it to the output.
  void mixRoundForTest(webrtc::AudioFrame* frame);

 private:
  void onMixTick();
  static void mixRound(const std::weak_ptr<webrtc::SimpleAudioMixerImpl>& mixer,
                       const std::weak_ptr<AudioPassThroughNode>& node, webrtc::AudioFrame* frame);

  // Fixed after construction.
  const int max_lag_ = kMaxLagRounds;
  const int qid_;
  const int max_sources_;
  std::shared_ptr<AudioPassThroughNode> output_node_;
  std::shared_ptr<webrtc::SimpleAudioMixerImpl> mixer_;
  std::unique_ptr<base::XpalTask, base::destroyRefObject> task_;

  std::atomic<int> source_count_{0};

  std::mutex lock_;
  // Guarded by lock_.
  bool started_ = false;
  uint64_t rounds_done_ = 0;
  int64_t base_time_ms_ = 0;
  // Created and destroyed outside lock_ (its destruction waits for a
  // running callback, which takes lock_).
  std::unique_ptr<base::XpalTimer> timer_;
  std::mutex timer_lock_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_NODE_MIXER_SOURCE_SET_H
