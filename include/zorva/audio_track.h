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

// ---- Remote audio tracks ---------------------------------------------------

// A remote track's statistics. A fresh record is all zero except
// window_first (0xFFFF: none) and rx_value_3 (-1). Rates are percent, delays
// ms, the bitrate kbit/s.
struct RemoteAudioTrackStatistics {
  uint32_t uid = 0;
  // 1 (good) .. 5 (bad), from the loss rate.
  int32_t quality = 0;
  int32_t network_delay = 0;
  int32_t jitter_buffer_ms = 0;
  int32_t loss_rate = 0;
  int32_t channels = 0;
  int32_t sample_rate = 0;
  int32_t received_bitrate = 0;
  int32_t total_frozen_time = 0;
  // Percent of the time the user was not muted.
  int32_t frozen_rate = 0;
  int64_t received_bytes = 0;
  int32_t rx_value_1 = 0;
  uint64_t rx_counter_1 = 0;
  uint64_t rx_counter_2 = 0;
  int32_t rx_value_2 = 0;
  uint16_t window_first = 0xFFFF;
  uint16_t window_last = 0;
  int32_t audio_level = 0;
  int32_t playout_delay = 0;
  int32_t jitter_stat_1 = 0;
  int32_t jitter_stat_2 = 0;
  int32_t jitter_stat_3 = 0;
  int32_t jitter_stat_4 = 0;
  int32_t jitter_stat_5 = 0;
  int32_t jitter_buffer_preferred_ms = 0;
  uint16_t accelerate_rate = 0;
  uint16_t preemptive_expand_rate = 0;
  uint16_t frozen_cnt_80_ms = 0;
  uint16_t frozen_time_80_ms = 0;
  uint16_t frozen_cnt_200_ms = 0;
  uint16_t frozen_time_200_ms = 0;
  int32_t delay_estimate_ms = 0;
  int32_t mos_value = 0;
  int32_t mos_aux_1 = 0;
  int32_t mos_aux_2 = 0;
  int32_t rx_value_3 = -1;
  uint16_t rx_value_4 = 0;
  uint64_t peer_total_time = 0;
  uint64_t peer_elapsed_time = 0;
  int32_t e2e_delay_ms = 0;
  // 1 when the opinion score is at most 320; low_mos_reason then holds the
  // call's quality-reason bits.
  int32_t low_mos = 0;
  int32_t low_mos_reason = 0;
};

// 0 stopped, 1 starting, 2 decoding, 3 frozen.
enum REMOTE_AUDIO_STATE : int32_t {
  REMOTE_AUDIO_STATE_STOPPED = 0,
  REMOTE_AUDIO_STATE_STARTING = 1,
  REMOTE_AUDIO_STATE_DECODING = 2,
  REMOTE_AUDIO_STATE_FROZEN = 3,
};

enum REMOTE_AUDIO_STATE_REASON : int32_t {
  REMOTE_AUDIO_REASON_INTERNAL = 0,
  REMOTE_AUDIO_REASON_NETWORK_CONGESTION = 1,
  REMOTE_AUDIO_REASON_NETWORK_RECOVERY = 2,
  REMOTE_AUDIO_REASON_LOCAL_MUTED = 3,
  REMOTE_AUDIO_REASON_LOCAL_UNMUTED = 4,
  REMOTE_AUDIO_REASON_REMOTE_MUTED = 5,
  REMOTE_AUDIO_REASON_REMOTE_UNMUTED = 6,
  REMOTE_AUDIO_REASON_REMOTE_OFFLINE = 7,
};

// Each field is used only when its flag is set.
struct SpatialAudioParams {
  template <typename T>
  struct Field {
    bool present = false;
    T value{};
    void set(T v) {
      present = true;
      value = v;
    }
  };
  Field<double> speaker_azimuth;
  Field<double> speaker_elevation;
  Field<double> speaker_distance;
  Field<int> speaker_orientation;
  Field<bool> enable_blur;
  Field<bool> enable_air_absorb;
  Field<double> speaker_attenuation;
  Field<bool> enable_doppler;
};

struct MediaPacketInfo {
  // The packet's audio timestamp.
  uint32_t ts = 0;
  // The first payload byte shifted right by one.
  uint8_t header_value = 0;
};

// Receives the packets of a remote track attached in media packet mode.
// Not the media node factory's packet receiver: this one is handed the
// header byte as received (signed, shifted), not a 0..127 level.
// Called on the network thread; the bytes are valid during the call only.
class IRemoteMediaPacketReceiver {
 public:
  virtual ~IRemoteMediaPacketReceiver() = default;
  virtual bool onMediaPacket(const uint8_t* packet, size_t length, const MediaPacketInfo& info) = 0;
};

struct RemoteEncodedAudioFrameInfo {
  // The sender's frame counter, unwrapped past 65535; restarts at a codec
  // change.
  uint64_t sequence = 0;
  uint8_t codec = 0;
};

// Receives the frames of a remote track attached in encoded frame mode, in
// sequence order once up to eight are buffered. Called on the network
// thread; the bytes are valid during the call only.
class IAudioEncodedFrameReceiver {
 public:
  virtual ~IAudioEncodedFrameReceiver() = default;
  virtual bool onEncodedAudioFrame(const uint8_t* frame, size_t length,
                                   const RemoteEncodedAudioFrameInfo& info) = 0;
};

// The audio of one remote user. Every operation may be called from any
// thread; the work runs on the engine's main queue. Operations taking `ares`
// return 0 (true) once queued and -1 (false) when `ares` (> 0) cannot be
// bound or nothing could be queued; a positive `ares` receives the work's
// own result. Codes: -1 task not run, receiver set or spatial filter
// missing, null receiver; -2 invalid argument, unsupported position or an
// id that names no filter; -8 no receive stream. A remote track takes
// filters at position 2 (remote playback) only.
class IRemoteAudioTrack : public IAudioTrack {
 public:
  // False when the task could not run or the track has no statistics.
  virtual bool getStatistics(RemoteAudioTrackStatistics& stats) = 0;
  // 0 (stopped) when the task could not run.
  virtual REMOTE_AUDIO_STATE getState() = 0;
  // Receivers are not owned and stay alive while registered. Registering
  // on a track not attached in that mode gives -1 through `ares`.
  virtual int registerMediaPacketReceiver(IRemoteMediaPacketReceiver* receiver, xpal_ref_t ares) = 0;
  virtual int unregisterMediaPacketReceiver(IRemoteMediaPacketReceiver* receiver) = 0;
  virtual int registerAudioEncodedFrameReceiver(IAudioEncodedFrameReceiver* receiver,
                                                xpal_ref_t ares) = 0;
  virtual int unregisterAudioEncodedFrameReceiver(IAudioEncodedFrameReceiver* receiver) = 0;
  // Accepted and ignored.
  virtual int setRemoteVoicePosition(float pan, float gain, xpal_ref_t ares) = 0;
  virtual int muteRemoteFromTimestamp(uint32_t timestamp) = 0;
  virtual int unmuteRemoteFromTimestamp(uint32_t timestamp) = 0;
  // Percent, limited to 0..100 by the stream.
  virtual int adjustAudioAcceleration(int percent, xpal_ref_t ares) = 0;
  virtual int adjustAudioDeceleration(int percent, xpal_ref_t ares) = 0;
  virtual int enableSpatialAudio(bool enabled, xpal_ref_t ares) = 0;
  virtual int setRemoteUserSpatialAudioParams(const SpatialAudioParams& params, xpal_ref_t ares) = 0;
  // Smooths a synchronisation delay (ms) before the stream uses it. -1
  // without a stream, for a negative target, and for a first value above
  // 300 ms.
  virtual int updateSyncPlayoutDelay(int requested_ms, int alternative_ms, bool prefer_alternative) = 0;
  virtual int queryReceiveStreamFlag() = 0;

  // The bodies the operations above run on the engine's main queue, in
  // their slot order. They belong to the engine: applications do not call
  // them (called on another thread they race with the track's own work).
  virtual int getStateLLApiInternal() = 0;
  virtual bool getStatisticsLLApiInternal(RemoteAudioTrackStatistics& stats) = 0;
  virtual int adjustPlayoutVolumeLLApiInternal(int volume) = 0;
  virtual int getPlayoutVolumeLLApiInternal(int* volume) = 0;
  virtual bool addAudioFilterLLApiInternal(const zorva_refptr<IAudioFilter>& filter,
                                           AudioFilterPosition position) = 0;
  virtual bool removeAudioFilterLLApiInternal(const zorva_refptr<IAudioFilter>& filter,
                                              AudioFilterPosition position) = 0;
  virtual zorva_refptr<IAudioFilter> getAudioFilterLLApiInternal(const char* name,
                                                                 AudioFilterPosition position) = 0;
  virtual int registerMediaPacketReceiverLLApiInternal(IRemoteMediaPacketReceiver* receiver) = 0;
  virtual int unregisterMediaPacketReceiverLLApiInternal(IRemoteMediaPacketReceiver* receiver) = 0;
  virtual int registerAudioEncodedFrameReceiverLLApiInternal(IAudioEncodedFrameReceiver* receiver) = 0;
  virtual int unregisterAudioEncodedFrameReceiverLLApiInternal(
      IAudioEncodedFrameReceiver* receiver) = 0;
  virtual int setRemoteVoicePositionLLApiInternal(float pan, float gain) = 0;
  virtual int adjustAudioAccelerationLLApiInternal(int percent) = 0;
  virtual int adjustAudioDecelerationLLApiInternal(int percent) = 0;
  virtual int enableSpatialAudioLLApiInternal(bool enabled) = 0;
  // Two bodies without effect; both return 0.
  virtual int reservedBody1() { return 0; }
  virtual int reservedBody2() { return 0; }
  virtual int setRemoteUserSpatialAudioParamsLLApiInternal(const SpatialAudioParams& params) = 0;
  virtual int enableAudioFilterLLApiInternal(const char* id, bool enable,
                                             AudioFilterPosition position) = 0;
  virtual int setFilterPropertyLLApiInternal(const char* id, const char* key,
                                             const char* json_value,
                                             AudioFilterPosition position) = 0;
  virtual int getFilterPropertyLLApiInternal(const char* id, const char* key, char* json_value,
                                             size_t buf_size, AudioFilterPosition position) = 0;

  // The minimum playout delay (ms) of the receive stream, at once; the
  // engine ramps towards the delay it wants through this slot.
  virtual void setMinimumPlayoutDelay(int delay_ms) = 0;

 protected:
  ~IRemoteAudioTrack() override = default;
};

struct SpectrumData {
  const float* audioSpectrumData = nullptr;
  int dataLength = 0;
};

struct UserSpectrumData {
  uint32_t uid = 0;
  SpectrumData spectrumData;
};

// Spectra of the local uplink and of each remote user, once per interval,
// on the application's event queue. The data is valid during the call only.
class IAudioSpectrumObserver {
 public:
  virtual ~IAudioSpectrumObserver() = default;
  virtual void onLocalSpectrum(const SpectrumData& data) = 0;
  virtual void onRemoteSpectra(const UserSpectrumData* spectra, int count) = 0;
};

}  // namespace zorva::rtc

#endif  // ZORVA_AUDIO_TRACK_H
