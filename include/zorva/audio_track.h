// The audio track as applications see it, the sinks they attach to tracks,
// and the mixer that mixes several tracks into one stream. Applications
// implement IAudioSinkBase and call the others, so slot orders are fixed.
#ifndef ZORVA_AUDIO_TRACK_H
#define ZORVA_AUDIO_TRACK_H

#include <cstddef>
#include <cstdint>

#include "zorva/zorva_audio_filter.h"
#include "zorva/zorva_refptr.h"

// The engine's asynchronous-result handle (0: none).
typedef int64_t xpal_ref_t;

namespace zorva::rtc {

// The format a sink wants its frames in; 0 keeps what the track produces.
struct AudioSinkWants {
  int32_t samplesPerSec = 0;
  size_t channels = 0;
};

// Receives a track's PCM. Called on the track's audio thread.
class IAudioSinkBase : public RefCountInterface {
 public:
  // False when the sink could not take the frame.
  virtual bool onAudioFrame(const AudioPcmFrame& frame) = 0;

 protected:
  ~IAudioSinkBase() override = default;
};

class IAudioTrack : public RefCountInterface {
 public:
  using AudioFilterPosition = int32_t;

  virtual int adjustPlayoutVolume(int volume, xpal_ref_t ares) = 0;
  virtual int getPlayoutVolume(int* volume) = 0;
  virtual bool addAudioFilter(zorva_refptr<IAudioFilter> filter, AudioFilterPosition position,
                              xpal_ref_t ares) = 0;
  virtual bool removeAudioFilter(zorva_refptr<IAudioFilter> filter, AudioFilterPosition position,
                                 xpal_ref_t ares) = 0;
  virtual int enableAudioFilter(const char* id, bool enable, AudioFilterPosition position,
                                xpal_ref_t ares) = 0;
  virtual int setFilterProperty(const char* id, const char* key, const char* json_value,
                                AudioFilterPosition position, xpal_ref_t ares) = 0;
  virtual int getFilterProperty(const char* id, const char* key, char* json_value,
                                size_t buf_size, AudioFilterPosition position) = 0;
  virtual zorva_refptr<IAudioFilter> getAudioFilter(const char* name,
                                                    AudioFilterPosition position) = 0;
  // The track keeps a reference to `sink` until it is removed.
  virtual bool addAudioSink(zorva_refptr<IAudioSinkBase> sink, const AudioSinkWants& wants,
                            xpal_ref_t ares) = 0;
  virtual bool removeAudioSink(zorva_refptr<IAudioSinkBase> sink, xpal_ref_t ares) = 0;

 protected:
  ~IAudioTrack() override = default;
};

// The state a local track reports (0: stopped).
enum LOCAL_AUDIO_STREAM_STATE : int32_t {
  LOCAL_AUDIO_STREAM_STATE_STOPPED = 0,
  LOCAL_AUDIO_STREAM_STATE_RECORDING = 1,
  LOCAL_AUDIO_STREAM_STATE_ENCODING = 2,
  LOCAL_AUDIO_STREAM_STATE_FAILED = 3,
};

// A snapshot of a local track. Counters are of its send source (frames
// buffered, missed pulls, pulled, pushed, dropped on overflow) and of its
// local-playback source (pulled).
struct LocalAudioTrackStats {
  uint32_t source_id = 0;
  uint32_t buffered_pcm_data_list_size = 0;
  uint32_t missed_audio_frames = 0;
  uint32_t sent_audio_frames = 0;
  uint32_t pushed_audio_frames = 0;
  uint32_t dropped_audio_frames = 0;
  uint32_t playout_audio_frames = 0;
  // Code of the active built-in voice effect; 0 for none.
  int32_t effect_type = 0;
  bool microphone_flag = false;
  bool enabled = false;
  uint32_t audio_level = 0;
};

// Told of a local track's state changes, on the engine's main queue. The
// track does not own its observers: unregister before destroying one.
class ILocalAudioTrackObserver {
 public:
  virtual ~ILocalAudioTrackObserver() = default;
  // The new state and the error code that goes with it (0 for none).
  virtual void onTrackStateChanged(LOCAL_AUDIO_STREAM_STATE state, int error) = 0;
};

// A track carrying audio made on this side. Every operation may be called
// from any thread; the work runs on the engine's main queue. Operations
// taking `ares` return 0 (true) once the work is queued and -1 (false) when
// `ares` (> 0) cannot be bound or nothing could be queued; a positive `ares`
// then receives the work's own result (0 for true, -1 for false).
// Operations a track does not support return -4.
class ILocalAudioTrack : public IAudioTrack {
 public:
  virtual int setEnabled(bool enable, xpal_ref_t ares) = 0;
  virtual bool isEnabled() = 0;
  virtual LOCAL_AUDIO_STREAM_STATE getState() = 0;
  virtual LocalAudioTrackStats GetStats() = 0;
  // 0..100; values outside are clamped.
  virtual int adjustPublishVolume(int volume, xpal_ref_t ares) = 0;
  virtual int getPublishVolume(int* volume) = 0;
  virtual int enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) = 0;
  virtual int enableEarMonitor(bool enable, int include_audio_filters, xpal_ref_t ares) = 0;
  virtual int registerTrackObserver(ILocalAudioTrackObserver* observer, xpal_ref_t ares) = 0;
  virtual int unregisterTrackObserver(ILocalAudioTrackObserver* observer) = 0;

 protected:
  ~ILocalAudioTrack() override = default;
};

// Why a track leaves its publishing pipeline.
enum class DetachReason : uint32_t {
  kUnpublished = 0,
  kTrackDestroyed = 1,
  kPipelineGone = 2,
};

// How a track leaves its publishing pipeline; each flag is optional.
struct DetachOption {
  struct Flag {
    bool present = false;
    bool value = false;
  };
  // False: keep sending what is buffered and tear down once drained.
  Flag sync_destroy;
  Flag detach_default_audio_state;
};

// Mixes any number of local and remote tracks into one stream, which a
// local track can publish. The operations post to the main queue and return
// 0 when posted, -2 for a null track, -1 when `ares` (> 0) cannot be bound
// or posting failed. A positive `ares` receives the result: 0, -1 for a
// track already added (add) or not added (remove) or an input the mixer
// refuses, -2 for a null track.
class IRemoteAudioMixerSource : public RefCountInterface {
 public:
  virtual int addAudioTrack(zorva_refptr<IAudioTrack> track, bool is_remote, xpal_ref_t ares) = 0;
  // A track is unhooked the way it was hooked when added, whatever
  // `is_remote` says here.
  virtual int removeAudioTrack(zorva_refptr<IAudioTrack> track, bool is_remote,
                               xpal_ref_t ares) = 0;

 protected:
  ~IRemoteAudioMixerSource() override = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_AUDIO_TRACK_H
