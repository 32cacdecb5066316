// The taps through which one connection's frame observer sees, and in
// read-write mode changes, the connection's PCM: playback, recording, the
// mix of both, ear monitoring, and each remote user before mixing. Each tap
// is built from the format and chunk length stored for its kind:
//
// | kind, mode            | built as                        | attached to                      |
// |-----------------------|---------------------------------|----------------------------------|
// | playback, read-only   | AudioFrameObserverSink          | transport wrapper, position 2    |
// | playback, read-write  | FrameLengthConvertFilter        | downlink processor, position 1   |
// | recording, read-only  | AudioFrameObserverSink          | uplink processor, position 1     |
// | recording, read-write | FrameLengthConvertFilter        | uplink processor, position 1     |
// | ear, read-only        | AudioFrameObserverSink          | transport wrapper, position 1    |
// | ear, read-write       | FrameLengthConvertFilter        | transport wrapper's ear filters  |
// | mixed                 | two mixer sources and their set | uplink (0 or 2) and position 2   |
// | before mixing         | a frame observer node per user  | the user's remote track          |
//
// Threading: every operation on the main queue (the audio stream manager
// calls them from its main-queue bodies); the manager keeps no lock. Frames
// reach the observer on the engine's audio threads through the shared
// observer set, whose read lock is held during the callbacks: registering
// and unregistering wait for running callbacks, and no callback starts
// after an unregistration returned.
#ifndef ZP_AUDIO_STREAM_AUDIO_FRAME_OBSERVER_MANAGER_H
#define ZP_AUDIO_STREAM_AUDIO_FRAME_OBSERVER_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_node_base.h"
#include "zorva/audio_frame_observer.h"
#include "zorva/audio_track.h"
#include "zorva/zorva_refptr.h"

namespace zorva::audio {

class AudioNodeMixerSource;
class AudioNodeMixerSourceSet;
class AudioState;
class FrameLengthConvertFilter;

// One kind's stored format. Usable when channels, rate and samplesPerCall
// are all set.
struct AudioFrameParameters {
  size_t bytesPerSample = 0;
  size_t numberOfChannels = 0;
  uint32_t sampleRateHz = 0;
  int samplesPerCall = 0;  // over all channels
  int mode = 0;            // RAW_AUDIO_FRAME_OP_MODE_TYPE; 2 read-write
  bool valid() const { return numberOfChannels != 0 && sampleRateHz != 0 && samplesPerCall > 0; }
};

class AudioFrameObserverManager {
 public:
  static constexpr const char* kTag = "[AFO]";
  static constexpr int kFramesPerSecond = 100;
  // Uplink positions of the recording mix source.
  static constexpr int kRecordingSourcePosition = 0;
  static constexpr int kRecordingSourcePositionWithExternalSource = 2;

  // `state` may be null: taps are then stored but attached nowhere.
  explicit AudioFrameObserverManager(std::shared_ptr<AudioState> state);
  ~AudioFrameObserverManager();
  AudioFrameObserverManager(const AudioFrameObserverManager&) = delete;
  AudioFrameObserverManager& operator=(const AudioFrameObserverManager&) = delete;

  // The caller validated the values (1 or 2 channels, 8000..96000 Hz, at
  // least one 10 ms frame per call); they are stored and the taps rebuilt
  // as needed. A call that only changes the mode switches the live tap but
  // keeps the stored mode.
  void setPlaybackParameters(size_t bytesPerSample, size_t numberOfChannels, uint32_t sampleRateHz,
                             int mode, int samplesPerCall);
  void setRecordingParameters(size_t bytesPerSample, size_t numberOfChannels, uint32_t sampleRateHz,
                              int mode, int samplesPerCall);
  // The mix runs at the rate rounded up to a multiple of 16000, at most
  // 48000; the observer gets it in `sampleRateHz`. `withExternalSource`
  // taps the recording after the uplink's mixer (sources the application
  // mixes in) instead of before its filters; it takes effect when the
  // mixed tap is next built.
  void setMixedParameters(size_t bytesPerSample, size_t numberOfChannels, uint32_t sampleRateHz,
                          int samplesPerCall, bool withExternalSource);
  // Stored also when disabled; a disabled tap is removed.
  void setEarMonitoringParameters(bool enabled, size_t bytesPerSample, size_t numberOfChannels,
                                  uint32_t sampleRateHz, int mode, int samplesPerCall);
  // Every remote user's frames in this format, one 10 ms frame per call.
  void setBeforeMixingParameters(size_t bytesPerSample, size_t numberOfChannels,
                                 uint32_t sampleRateHz);

  // Replaces any registered observer (its release function runs) and builds
  // the taps of every usable kind. False for null. The observer is not
  // owned and must stay alive until unregistered.
  bool registerFrameObserver(media::IAudioFrameObserverBase* observer);
  // Forgets every stored format, removes the observer and every tap. False
  // for null.
  bool unregisterFrameObserver(media::IAudioFrameObserverBase* observer);

  // `track` is a remote track whose decoded frames can be lent
  // (IRemoteAudioFrameSource); `userId` is the user's account.
  void onRemoteTrackAdded(uint32_t uid, const std::string& userId, uint32_t ssrc,
                          zorva_refptr<rtc::IAudioTrack> track);
  void onRemoteTrackRemoved(uint32_t uid);

  // ---- what tests look at
  const AudioFrameParameters* parametersForTest(ObservedFrameKind kind) const;
  // 0 none, 1 read-only sink, 2 read-write filter (both: 3).
  int tapWaysForTest(ObservedFrameKind kind) const;
  int samplesPerCallOfTapForTest(ObservedFrameKind kind) const;
  // The live sink or filter of a kind, to tell a rebuilt tap from a kept one.
  const void* tapObjectForTest(ObservedFrameKind kind) const;
  bool mixedTapBuiltForTest() const { return mixedSink_ != nullptr; }
  // The format the mix sources are fed in; {0, 0} while not built.
  AudioSinkWants mixingFormatForTest() const {
    return mixedSink_ ? mixingFormat_ : AudioSinkWants{};
  }
  // Where the recording mix source is attached; -1 while not attached.
  int recordingSourceAttachedAtForTest() const { return recordingSourceAttachedAt_; }
  bool beforeMixingTapForTest(uint32_t uid) const { return beforeMixingTaps_.count(uid) != 0; }
  size_t beforeMixingTapCountForTest() const { return beforeMixingTaps_.size(); }
  int observerCountForTest() const { return observers_->count(); }

 private:
  struct RemoteTrackEntry {
    uint32_t uid = 0;
    std::string userId;
    uint32_t ssrc = 0;
    zorva_refptr<rtc::IAudioTrack> track;
  };
  struct BeforeMixingTap {
    std::unique_ptr<AudioFrameObserverNode> tap;
    std::unique_ptr<UserAudioFrameObserverSink> sink;
  };

  AudioFrameParameters& stored(ObservedFrameKind kind) {
    return parameters_[static_cast<int>(kind)];
  }
  const AudioFrameParameters* find(ObservedFrameKind kind) const;
  // Stores the record when its format differs from the stored one,
  // removing the kind's taps first. True when it stored.
  bool storeIfChanged(ObservedFrameKind kind, const AudioFrameParameters& p);
  // The kind's live tap built read-write (mode 2) or read-only.
  void buildTap(ObservedFrameKind kind, int mode);
  void buildSink(ObservedFrameKind kind);
  void buildFilter(ObservedFrameKind kind);
  void removeSink(ObservedFrameKind kind);
  void removeFilter(ObservedFrameKind kind);
  void removeTaps(ObservedFrameKind kind) {
    removeSink(kind);
    removeFilter(kind);
  }
  void buildMixedTap();
  void removeMixedTap();
  void buildBeforeMixingTap(uint32_t uid);
  void removeBeforeMixingTap(uint32_t uid);
  void buildAllBeforeMixingTaps();
  void removeAllBeforeMixingTaps();
  std::unique_ptr<AudioFrameObserverSink>& sinkOf(ObservedFrameKind kind);
  zorva_refptr<FrameLengthConvertFilter>& filterOf(ObservedFrameKind kind);

  // Fixed after construction.
  const std::shared_ptr<AudioState> audioState_;
  const std::shared_ptr<AudioFrameObserverSet> observers_;

  std::unordered_map<int, AudioFrameParameters> parameters_;
  zorva_refptr<FrameLengthConvertFilter> recordingFilter_;
  zorva_refptr<FrameLengthConvertFilter> playbackFilter_;
  zorva_refptr<FrameLengthConvertFilter> earMonitoringFilter_;
  std::unique_ptr<AudioFrameObserverSink> recordingSink_;
  std::unique_ptr<AudioFrameObserverSink> playbackSink_;
  std::unique_ptr<AudioFrameObserverSink> earMonitoringSink_;

  std::unique_ptr<AudioNodeMixerSource> playoutMixSource_;
  std::unique_ptr<AudioNodeMixerSource> recordingMixSource_;
  std::shared_ptr<AudioNodeMixerSourceSet> mixSourceSet_;
  std::unique_ptr<AudioFrameObserverSink> mixedSink_;
  AudioSinkWants mixingFormat_;
  // Where the next mixed tap attaches the recording source, and where the
  // live one is attached (-1: not attached). Kept apart so that a source is
  // always taken off the stage that feeds it.
  int recordingSourcePosition_ = kRecordingSourcePosition;
  int recordingSourceAttachedAt_ = -1;

  std::unordered_map<uint32_t, RemoteTrackEntry> remoteTracks_;
  std::unordered_map<uint32_t, BeforeMixingTap> beforeMixingTaps_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_STREAM_AUDIO_FRAME_OBSERVER_MANAGER_H
