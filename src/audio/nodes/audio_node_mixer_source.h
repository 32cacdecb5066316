// The buffered input of a mixer: a producer pushes 10 ms frames on its own
// thread, a mixer pulls them on the mixing thread. The queue between the two
// sets the send delay: after a clear or a delay change, pulls wait until the
// delay's worth of frames is queued, then take one frame per pull until the
// queue runs dry. Overflow drops the oldest frames. Pulled frames are
// resampled to the mixer's rate, optionally filtered, scaled and metered,
// and what arrives can be dumped to a raw PCM file.
#ifndef ZP_AUDIO_NODES_AUDIO_NODE_MIXER_SOURCE_H
#define ZP_AUDIO_NODES_AUDIO_NODE_MIXER_SOURCE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/nodes/audio_node_base.h"
#include "base/seq_ring.h"
#include "zorva/zorva_audio_filter.h"

namespace webrtc {
class PushResampler;
}  // namespace webrtc

namespace zorva::audio {

class AudioFrameDumpImpl;

// The counters of getStats, in this order.
struct AudioNodeMixerSourceStats {
  uint32_t queued = 0;
  uint32_t missed = 0;
  uint32_t sent = 0;
  uint32_t delivered_run = 0;
  uint32_t pushed = 0;
  uint32_t dropped = 0;
  uint32_t dropped_after_start = 0;
  uint32_t level = 0;
};

// Threading: OnFrame on the producer's thread, GetAudioFrameWithInfo on the
// mixer's, setters anywhere. One mutex guards the queue, the counters, the
// filter and the settings; the copy out of a taken frame, the resampling,
// gain and metering run after it is released.
class AudioNodeMixerSource : public IAudioFrameSink, public webrtc::AudioMixer::Source {
 public:
  static constexpr int kDefaultMaxBufferedFrames = 6000;
  static constexpr int kDefaultMinBufferedFrames = 16;
  static constexpr int kMaxSendDelayMs = 1280;

  explicit AudioNodeMixerSource(std::string name);
  ~AudioNodeMixerSource() override;
  AudioNodeMixerSource(const AudioNodeMixerSource&) = delete;
  AudioNodeMixerSource& operator=(const AudioNodeMixerSource&) = delete;

  // IAudioFrameSink. 1 when the push made the queue drop its oldest frames,
  // else 0 (also for a frame of another track number, which is ignored).
  // Frames of no samples or more than one frame's storage are refused (-2).
  int OnFrame(const webrtc::AudioFrame& frame) override;

  // AudioMixer::Source. Muted (with `frame` silenced) when nothing is due or
  // `sample_rate_hz` cannot hold 10 ms of the queued channels in one frame.
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override;
  int Ssrc() const override;
  // The queued audio's rate; 48000 before any.
  int PreferredSampleRate() const override;

  void setSsrc(int ssrc);
  void setVolume(float gain);
  float getVolume() const;
  // `filter` may be null (none). It runs on each pulled frame while enabled.
  void setAudioFilter(zorva_refptr<rtc::IAudioFilter> filter);
  // Only frames of this track number are taken; -1 takes all.
  void setAudioTrackNumber(int number);
  // Called on the pulling thread, under the source's lock, when a pull finds
  // the queue empty after frames had arrived; it must not call back into the
  // source.
  void setDrainCallback(std::function<void()> callback);
  // Clamped to 0..1280 ms, kept as whole 10 ms frames. A change returns the
  // source to waiting and trims the queue to the new depth.
  void setSendDelayMs(int ms);
  // A negative size is refused (logged). With `at_least_default` the size is
  // raised to 6000.
  void setMaxBufferedFrames(int size, bool at_least_default);
  // Empties the queue and returns the source to waiting, as before the
  // first pull.
  void clear();
  AudioNodeMixerSourceStats getStats();
  void setDumpEnabled(bool enabled);

  // The queue's bound until the first pull after construction or clear,
  // used when greater than 0. The owner stores it directly.
  std::atomic<int> pre_start_limit{0};

  int maxBufferedFramesForTest();
  int minBufferedFramesForTest();
  std::string dumpPathForTest();
  bool dumpEnabledForTest();

 private:
  void startDumpLocked(const webrtc::AudioFrame& frame);
  std::shared_ptr<webrtc::AudioFrame> takeFrameLocked();
  void dropFrontLocked();

  // Fixed after construction.
  const std::string name_;

  mutable std::mutex lock_;
  // Guarded by lock_.
  std::function<void()> drain_callback_;
  int max_buffered_frames_ = kDefaultMaxBufferedFrames;
  int min_buffered_frames_ = kDefaultMinBufferedFrames;
  // Grow-only: a steady stream appends and takes without allocating.
  base::SeqRing<std::shared_ptr<webrtc::AudioFrame>> queue_;
  // Pulled frames kept for the next pushes, so a steady stream allocates no
  // frame; at most kSpareFrames.
  static constexpr size_t kSpareFrames = 4;
  std::vector<std::shared_ptr<webrtc::AudioFrame>> spare_frames_;
  float gain_ = 1.0f;
  zorva_refptr<rtc::IAudioFilter> filter_;
  int ssrc_ = 0;
  size_t buffered_channels_ = 0;
  int buffered_sample_rate_ = 0;
  bool delivered_once_ = false;
  bool started_ = false;
  bool has_data_ = false;
  bool dump_enabled_ = false;
  int dump_queue_ = 0;
  std::unique_ptr<AudioFrameDumpImpl> dump_;
  std::string dump_path_;
  uint32_t missed_frames_ = 0;
  uint32_t sent_frames_ = 0;
  uint32_t delivered_run_ = 0;
  uint32_t pushed_frames_ = 0;
  uint32_t dropped_frames_ = 0;
  uint32_t dropped_after_start_ = 0;
  uint8_t level_ = 0;
  int audio_track_number_ = -1;
  // Scratch of the filter; used under lock_.
  std::unique_ptr<rtc::AudioPcmFrame> filter_in_;
  std::unique_ptr<rtc::AudioPcmFrame> filter_out_;
  // Used by the pulling thread only (one mixer pulls a source).
  std::unique_ptr<webrtc::PushResampler> resampler_;
  webrtc::AudioLevel level_meter_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_NODE_MIXER_SOURCE_H
