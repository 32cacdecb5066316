// The raw audio of a connection as the application observes it: one
// observer per connection receives PCM chunks at five taps (recording,
// playback, the mix of both, ear monitoring, and each remote user before
// mixing) in the format and chunk length set through the local user. Taps
// opened read-write let the observer change the samples in place; the
// changed audio is what the engine then sends or plays.
//
// Applications implement IAudioFrameObserverBase, so its slot order is
// fixed; ObserverAudioFrame's layout is fixed too.
#ifndef ZORVA_AUDIO_FRAME_OBSERVER_H
#define ZORVA_AUDIO_FRAME_OBSERVER_H

#include <cstdint>

namespace zorva::media {

// How a tap hands frames over: read-only taps give copies, read-write taps
// put the observer's changes back into the signal. Any value other than
// read-write is read-only.
enum RAW_AUDIO_FRAME_OP_MODE_TYPE {
  RAW_AUDIO_FRAME_OP_MODE_READ_ONLY = 0,
  RAW_AUDIO_FRAME_OP_MODE_READ_WRITE = 2,
};

// One chunk of interleaved 16-bit PCM.
struct ObserverAudioFrame {
  int32_t type = 0;  // 0: 16-bit PCM
  int32_t samplesPerChannel = 0;
  int32_t bytesPerSample = 2;
  int32_t channels = 0;
  int32_t samplesPerSec = 0;
  // samplesPerChannel x channels samples, valid during the callback only.
  void* buffer = nullptr;
  // The engine clock in ms when the frame was taken (or the time that came
  // with a remote user's frame).
  int64_t renderTimeMs = 0;
  int32_t avsync_type = 0;
  // The engine frame's presentation time in ms; 0 from read-write taps.
  int64_t presentationMs = 0;
  int32_t audioTrackNumber = 0;
  // The RTP timestamp the frame came with; 0 from read-write taps.
  uint32_t rtpTimestamp = 0;
};

// Called on the engine's audio threads, never on the thread that registered
// the observer. Unregistering waits until running callbacks return, and no
// callback starts after it returned. The channel id is always null. The
// results are not read.
class IAudioFrameObserverBase {
 public:
  virtual ~IAudioFrameObserverBase() = default;
  virtual bool onRecordingFrame(const char* channelId, ObserverAudioFrame& frame) = 0;
  virtual bool onPlaybackFrame(const char* channelId, ObserverAudioFrame& frame) = 0;
  virtual bool onMixedFrame(const char* channelId, ObserverAudioFrame& frame) = 0;
  virtual bool onEarMonitoringFrame(ObserverAudioFrame& frame) = 0;
  // One remote user's audio before it is mixed; `userId` is the user's
  // account.
  virtual bool onPlaybackFrameBeforeMixing(const char* channelId, const char* userId,
                                           ObserverAudioFrame& frame) = 0;
};

}  // namespace zorva::media

#endif  // ZORVA_AUDIO_FRAME_OBSERVER_H
