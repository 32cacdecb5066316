// The local track of an application's media player: the player pushes its
// decoded 10 ms frames into a PCM source, a filter node runs the PCM-source
// composite over them and feeds the application's sinks, the send source of
// the publishing pipeline and the local-playback source.
//
// Unlike the PCM track, both mixer sources exist only while their pipeline
// does, and tearing a pipeline down may wait until its source has played
// out what it holds: a detach after setDetachOption with sync_destroy false,
// or local playback switched off without sync (always when the track is
// disabled), leaves the source sending its buffer and destroys it when the
// source reports that it has drained. The send delay is re-applied whenever
// the audio processing reports a delay change; music mode switches the echo
// canceller; the first track installs a (disabled) biquad filter in the
// default audio state's playback processing.
//
// Threading: as LocalAudioTrackImpl; this class's public operations are
// queued under its own reference. The drained and delay reports arrive on
// the audio threads and only post to the main queue, through callback
// objects whose back pointer the track clears under their lock when it goes.
// setMaxBufferedAudioFrameNumber, enableMusicMode and setDetachOption run on
// the caller's thread.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_MEDIA_PLAYER_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_MEDIA_PLAYER_IMPL_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "audio/tracks/local_audio_track_impl.h"

namespace zorva::audio {

class AudioFilterNode;
class AudioNodeMixerSource;
class AudioPcmSource;
class AudioSinkAdaptor;
class LocalAudioTrackMediaPlayerImpl;

// The name the playback processing's biquad filter is installed under.
inline constexpr const char* kPlaybackBiquadFilterName = "audio_filter_name_biquard";
inline constexpr int kPlaybackBiquadFilterPosition = 2;

// What the mixer sources' drained reports reach: a lock, a reference of its
// own (queued tasks run only while it lives) and the track, cleared when the
// track goes.
class DrainedAudioFrameCallback : public std::enable_shared_from_this<DrainedAudioFrameCallback> {
 public:
  explicit DrainedAudioFrameCallback(LocalAudioTrackMediaPlayerImpl* track);
  ~DrainedAudioFrameCallback();
  // Audio thread: post the teardown check to the main queue.
  void onPublishDrainedAudioFrame();
  void onLocalPlaybackDrainedAudioFrame();
  void clearTrack();

 private:
  std::mutex mutex_;
  LocalAudioTrackMediaPlayerImpl* track_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

class ApmDelayChangeCallback : public std::enable_shared_from_this<ApmDelayChangeCallback> {
 public:
  explicit ApmDelayChangeCallback(LocalAudioTrackMediaPlayerImpl* track);
  ~ApmDelayChangeCallback();
  // The module's thread: post the delays' re-application.
  void onApmDelayChange(int delay_ms);
  void clearTrack();

 private:
  std::mutex mutex_;
  LocalAudioTrackMediaPlayerImpl* track_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

class LocalAudioTrackMediaPlayerImpl : public LocalAudioTrackImpl {
 public:
  static constexpr uint8_t kLocalPlaybackDelayMs = 160;
  static constexpr uint8_t kSendExtraDelayMs = 100;

  // A null `output` leaves the track silent.
  explicit LocalAudioTrackMediaPlayerImpl(zorva_refptr<rtc::IMediaPlayerAudioOutput> output);
  ~LocalAudioTrackMediaPlayerImpl() override;

  // IAudioTrack
  int adjustPlayoutVolume(int volume, xpal_ref_t ares) override;
  int getPlayoutVolume(int* volume) override;
  bool addAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, const rtc::AudioSinkWants& wants,
                    xpal_ref_t ares) override;
  bool removeAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, xpal_ref_t ares) override;

  // ILocalAudioTrack
  int setEnabled(bool enable, xpal_ref_t ares) override;
  rtc::LocalAudioTrackStats GetStats() override;
  int adjustPublishVolume(int volume, xpal_ref_t ares) override;
  int getPublishVolume(int* volume) override;
  int enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) override;

  // ILocalAudioTrackEx
  void attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
              uint32_t source_id) override;
  void detach(rtc::DetachReason reason) override;
  void setMaxBufferedAudioFrameNumber(int number) override;
  int enableMusicMode(bool enable) override;
  int setDetachOption(const rtc::DetachOption& option) override;

  // Bodies.
  rtc::LocalAudioTrackStats GetStatsLLApiInternal() override;
  int setEnabledLLApiInternal(bool enable) override;
  int adjustPlayoutVolumeLLApiInternal(int volume) override;
  int getPlayoutVolumeLLApiInternal(int* volume) override;
  int adjustPublishVolumeLLApiInternal(int volume) override;
  int getPublishVolumeLLApiInternal(int* volume) override;
  int enableLocalPlaybackLLApiInternal(bool enable, bool sync) override;
  bool addAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink,
                                 const rtc::AudioSinkWants& wants) override;
  bool removeAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink) override;

  AudioNodeMixerSource* sendSourceForTest() const { return send_source_.get(); }
  AudioNodeMixerSource* localPlaybackSourceForTest() const { return local_playback_source_.get(); }
  size_t sinkCountForTest() const { return sinks_.size(); }
  bool musicModeForTest() const { return music_mode_; }

 private:
  friend class DrainedAudioFrameCallback;
  friend class ApmDelayChangeCallback;

  void installPlaybackBiquadFilter();
  int createPublishPipeline();
  int destroyPublishPipeline();
  int createLocalPlaybackPipeline();
  int destroyLocalPlaybackPipeline();
  int enableLocalPlaybackInternal(bool enable, bool sync);
  void applySendDelays();
  // Main queue, from the callbacks' tasks.
  void onPublishDrained();
  void onLocalPlaybackDrained();

  uint32_t send_source_id_ = 0;
  std::atomic<int> publish_volume_{100};
  // Written on the caller's thread before the body runs.
  std::atomic<int> playout_volume_{100};
  int local_playback_frame_filter_ = -1;
  int send_frame_filter_ = -1;
  bool local_playback_pending_ = true;
  bool local_playback_on_ = false;
  bool publish_pending_ = true;
  bool publish_on_ = false;
  zorva_refptr<rtc::IMediaPlayerAudioOutput> media_player_source_;
  base::XpalRefPtr<base::XpalRefObject> player_ref_;
  std::shared_ptr<AudioPcmSource> pcm_source_;
  std::shared_ptr<AudioFilterNode> pcm_filter_node_;
  std::shared_ptr<AudioNodeMixerSource> send_source_;
  std::shared_ptr<AudioNodeMixerSource> local_playback_source_;
  std::map<rtc::IAudioSinkBase*, std::shared_ptr<AudioSinkAdaptor>> sinks_;
  std::shared_ptr<ITrackAudioState> audio_state_;
  uint8_t local_playback_delay_ms_ = kLocalPlaybackDelayMs;
  uint8_t send_extra_delay_ms_ = kSendExtraDelayMs;
  std::shared_ptr<DrainedAudioFrameCallback> drained_callback_;
  std::shared_ptr<ApmDelayChangeCallback> apm_delay_callback_;
  // kBufferLimitUnset until set. Written on the caller's thread, read on the
  // main queue.
  static constexpr int64_t kBufferLimitUnset = INT64_MIN;
  std::atomic<int64_t> max_buffered_frames_{kBufferLimitUnset};
  // Caller's thread; enableMusicMode calls are the caller's to serialise.
  std::mutex music_mutex_;
  bool music_mode_ = false;
  // Caller's thread (setDetachOption) and main queue (detach).
  std::atomic<bool> detach_option_given_{false};
  std::atomic<bool> sync_destroy_{false};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_MEDIA_PLAYER_IMPL_H
