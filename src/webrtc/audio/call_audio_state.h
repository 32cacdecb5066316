// The voice engine's shared audio state: ties the calls of one engine to the
// device side. It holds the mixer and the device module, counts playout
// requests across callers, knows which send streams want recorded audio and
// which receive streams feed the mixer, and owns the audio transport that
// the device buffer calls. Shared by every stream of every call of one
// engine; the streams hold it by shared reference.
//
// Threading: registration and device control run on the engine's media
// queue; the input statistics are read from the statistics thread; the
// transport's recording and playout run on the device threads.
#ifndef ZP_WEBRTC_AUDIO_CALL_AUDIO_STATE_H
#define ZP_WEBRTC_AUDIO_CALL_AUDIO_STATE_H

#include <cstddef>
#include <map>
#include <memory>
#include <unordered_map>

#include "webrtc/audio/audio_transport_impl.h"

namespace webrtc {

class AudioSendStream;
class AudioReceiveStream;
class AudioDeviceModule;
class AudioMixerImpl;

namespace voe {
class ChannelAudioDevice;
class ChannelAudioProcessing;
}  // namespace voe

class CallAudioState {
 public:
  // Every member may be empty: without a mixer playout gives silence,
  // without a device module playout and recording control do nothing.
  struct Config {
    std::shared_ptr<AudioMixerImpl> audio_mixer;
    std::shared_ptr<voe::ChannelAudioProcessing> audio_processing;
    // Kept for its owner; the state only holds it.
    std::shared_ptr<void> shared_object;
    std::shared_ptr<AudioDeviceModule> audio_device_module;
  };

  // The level, smoothed level, energy and duration (s) of what was
  // recorded or played.
  struct AudioLevelStats {
    int audio_level = 0;
    int smoothed_level = 0;
    double total_energy = 0.0;
    double total_duration = 0.0;
  };

  explicit CallAudioState(Config config = {});
  // Stops playout when the device still plays.
  virtual ~CallAudioState();
  CallAudioState(const CallAudioState&) = delete;
  CallAudioState& operator=(const CallAudioState&) = delete;

  // May be null: the channels then run without device delays.
  virtual voe::ChannelAudioDevice* audio_device();
  virtual voe::ChannelAudioProcessing* GetSharedProcessing();
  AudioTransportImpl* audio_transport() { return &audio_transport_; }

  // A send stream that wants recorded frames at `sample_rate_hz` with
  // `channels`; a second call updates the format. Borrowed until removed.
  virtual void AddSendingStream(AudioSendStream* stream, int sample_rate_hz, size_t channels);
  virtual void RemoveSendingStream(AudioSendStream* stream);
  // A receive stream the mixer pulls, once per call: adding it twice makes
  // it two mixer sources. Borrowed until removed; removal takes every one.
  virtual void AddReceivingStream(AudioReceiveStream* stream);
  virtual void RemoveReceivingStream(AudioReceiveStream* stream);

  // Playout is counted across callers: the first enable starts the device,
  // the last disable stops it; `force` starts again or stops at once.
  void SetPlayout(bool enabled, bool force);
  void SetRecording(bool enabled);
  int playoutStartedCount() const { return playout_started_count_; }

  virtual AudioLevelStats GetAudioInputStats() const;
  AudioLevelStats GetAudioOutputStats() const;
  void SetStereoChannelSwapping(bool enable);

  size_t receivingStreamCount() const { return receiving_streams_.size(); }

 private:
  class MixerSource;
  void UpdateAudioTransportWithSendingStreams();

  const Config config_;
  AudioTransportImpl audio_transport_;
  // One entry per stream, with the mixer sources made for it.
  std::unordered_map<AudioReceiveStream*, std::unique_ptr<MixerSource>> receiving_streams_;
  std::map<AudioSendStream*, std::pair<int, size_t>> sending_streams_;
  int playout_started_count_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_CALL_AUDIO_STATE_H
