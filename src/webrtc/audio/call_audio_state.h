// What the audio send and receive streams need of the engine's shared audio
// state: the device module their channels query, the capture-side
// processing object, and the registration of the streams that want recorded
// audio or feed the mixer. Shared by every stream of every call of one
// engine; the streams hold it by shared reference.
//
// Threading: registration runs on the engine's media queue; the input
// statistics are read from the statistics thread.
#ifndef ZP_WEBRTC_AUDIO_CALL_AUDIO_STATE_H
#define ZP_WEBRTC_AUDIO_CALL_AUDIO_STATE_H

#include <cstddef>

namespace webrtc {

class AudioSendStream;
class AudioReceiveStream;

namespace voe {
class ChannelAudioDevice;
class ChannelAudioProcessing;
}  // namespace voe

class CallAudioState {
 public:
  // The level, smoothed level, energy and duration (s) of what was
  // recorded or played.
  struct AudioLevelStats {
    int audio_level = 0;
    int smoothed_level = 0;
    double total_energy = 0.0;
    double total_duration = 0.0;
  };

  virtual ~CallAudioState() = default;

  // May be null: the channels then run without device delays.
  virtual voe::ChannelAudioDevice* audio_device() = 0;
  virtual voe::ChannelAudioProcessing* GetSharedProcessing() = 0;

  // A send stream that wants recorded frames at `sample_rate_hz` with
  // `channels`; a second call updates the format. Borrowed until removed.
  virtual void AddSendingStream(AudioSendStream* stream, int sample_rate_hz, size_t channels) = 0;
  virtual void RemoveSendingStream(AudioSendStream* stream) = 0;
  // A receive stream the mixer pulls. Borrowed until removed.
  virtual void AddReceivingStream(AudioReceiveStream* stream) = 0;
  virtual void RemoveReceivingStream(AudioReceiveStream* stream) = 0;
  virtual AudioLevelStats GetAudioInputStats() const = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_CALL_AUDIO_STATE_H
