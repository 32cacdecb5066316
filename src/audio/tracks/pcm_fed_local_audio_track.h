// The share of the local tracks fed with decoded 10 ms PCM frames (the PCM
// track and its variants, the media player's track): the public forms of
// their volume, sink, enable, local-playback, statistics and buffer-limit
// operations, and the volume and sink bodies. A filter node
// (`pcm_filter_node_`) runs the PCM-source composite over every frame and
// feeds the application's sinks, the send source of the publishing pipeline
// and the local-playback source; the concrete track builds and tears down
// those pipelines.
//
// Threading: as LocalAudioTrackImpl; the public operations are queued under
// `pcm_ref_`, which the concrete track's destructor drops first.
// setMaxBufferedAudioFrameNumber runs on the caller's thread and only
// touches the mixer sources' locked setters.
#ifndef ZP_AUDIO_TRACKS_PCM_FED_LOCAL_AUDIO_TRACK_H
#define ZP_AUDIO_TRACKS_PCM_FED_LOCAL_AUDIO_TRACK_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "audio/tracks/local_audio_track_impl.h"

namespace zorva::audio {

class AudioFilterNode;
class AudioNodeMixerSource;
class AudioPcmSource;
class AudioSinkAdaptor;

// What one PCM-fed track class names in its traces and log lines, and the
// two answers in which the classes differ. Texts of static lifetime: trace
// events keep the signatures.
struct PcmFedTrackForms {
  const char* tag;
  const char* setEnabled;
  const char* adjustPlayoutVolume;
  const char* adjustPublishVolume;
  const char* enableLocalPlayback;
  const char* addAudioSink;
  const char* removeAudioSink;
  const char* setMaxBufferedAudioFrameNumber;
  // Task names of the sink operations.
  const char* addSinkTask;
  const char* removeSinkTask;
  // The playout volume is stored when the call is made, before its body
  // runs, so a pipeline built in between already plays at it.
  bool storePlayoutVolumeOnCall;
  // What removing a sink the track does not hold answers.
  bool unknownSinkRemoved;
};

// The forms of the track class named `cls` (a string literal).
#define ZP_PCM_FED_TRACK_FORMS(cls, tag, add_task, remove_task, store_on_call, unknown_removed) \
  ::zorva::audio::PcmFedTrackForms {                                                           \
    tag, "virtual int zorva::rtc::" cls "::setEnabled(bool, xpal_ref_t)",                     \
        "virtual int zorva::rtc::" cls "::adjustPlayoutVolume(int, xpal_ref_t)",              \
        "virtual int zorva::rtc::" cls "::adjustPublishVolume(int, xpal_ref_t)",              \
        "virtual int zorva::rtc::" cls "::enableLocalPlayback(bool, bool, xpal_ref_t)",       \
        "virtual bool zorva::rtc::" cls                                                        \
        "::addAudioSink(zorva_refptr<IAudioSinkBase>, const AudioSinkWants&, xpal_ref_t)",     \
        "virtual bool zorva::rtc::" cls "::removeAudioSink(zorva_refptr<IAudioSinkBase>, xpal_ref_t)", \
        "virtual void zorva::rtc::" cls "::setMaxBufferedAudioFrameNumber(int)", add_task,    \
        remove_task, store_on_call, unknown_removed                                            \
  }

class PcmFedLocalAudioTrack : public LocalAudioTrackImpl {
 public:
  static constexpr uint8_t kLocalPlaybackDelayMs = 160;
  static constexpr uint8_t kSendExtraDelayMs = 100;

  // `forms` must outlive the track.
  explicit PcmFedLocalAudioTrack(const PcmFedTrackForms& forms);
  ~PcmFedLocalAudioTrack() override;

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

  // ILocalAudioTrackEx. A count below 1 is kept for the next pipeline but
  // sizes no queue now.
  void setMaxBufferedAudioFrameNumber(int number) override;

  // Bodies: volumes are clamped to 0..100; a null out-pointer gives -8.
  int adjustPlayoutVolumeLLApiInternal(int volume) override;
  int getPlayoutVolumeLLApiInternal(int* volume) override;
  int adjustPublishVolumeLLApiInternal(int volume) override;
  int getPublishVolumeLLApiInternal(int* volume) override;
  // A sink added twice keeps one adapter.
  bool addAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink,
                                 const rtc::AudioSinkWants& wants) override;
  bool removeAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink) override;

  AudioNodeMixerSource* sendSourceForTest() const { return send_source_.get(); }
  AudioNodeMixerSource* localPlaybackSourceForTest() const { return local_playback_source_.get(); }
  size_t sinkCountForTest() const { return sinks_.size(); }

 protected:
  // Fill `stats` from the send source (enabled, source id, its counters and
  // level) or from the local-playback source (played frames, the track's
  // enabled flag and its level), when it exists; the later call's level and
  // enabled flag win.
  void readSendSourceStats(rtc::LocalAudioTrackStats& stats) const;
  void readLocalPlaybackStats(rtc::LocalAudioTrackStats& stats) const;

  // The filter node over the PCM-source composite, fed by `pcm_source_`;
  // none, with an error line, without that composite. Its level is metered
  // on the pushing thread (`computeLevelInline`) or on the node's task.
  void buildPcmFilterNode(bool computeLevelInline);
  // The default audio state's playback processing, with that state in
  // `*state`; null, with an error line naming what is missing, without an
  // engine or without the processing.
  ITrackPlaybackProcessing* defaultPlaybackProcessing(std::shared_ptr<ITrackAudioState>* state) const;

  // kBufferLimitUnset until set. Written on the caller's thread, read on
  // the main queue.
  static constexpr int64_t kBufferLimitUnset = INT64_MIN;

  const PcmFedTrackForms& forms_;
  base::XpalRefPtr<base::XpalRefObject> pcm_ref_;
  std::atomic<int> publish_volume_{100};
  // The media player's track writes it on the caller's thread.
  std::atomic<int> playout_volume_{100};
  std::atomic<int64_t> max_buffered_frames_{kBufferLimitUnset};
  uint32_t send_source_id_ = 0;
  std::shared_ptr<ITrackAudioState> audio_state_;
  std::shared_ptr<AudioPcmSource> pcm_source_;
  std::shared_ptr<AudioFilterNode> pcm_filter_node_;
  std::shared_ptr<AudioNodeMixerSource> send_source_;
  std::shared_ptr<AudioNodeMixerSource> local_playback_source_;
  std::map<rtc::IAudioSinkBase*, std::shared_ptr<AudioSinkAdaptor>> sinks_;
  uint8_t local_playback_delay_ms_ = kLocalPlaybackDelayMs;
  uint8_t send_extra_delay_ms_ = kSendExtraDelayMs;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_PCM_FED_LOCAL_AUDIO_TRACK_H
