// The audio transport the device side calls (the device module, the fake
// device and the wrapper's own playout driver), standing between the device
// buffers and the voice engine.
//
// Capture: every recorded buffer becomes a frame pushed through a small node
// graph: the capture head, the pre-processing filter node and, at its end,
// the recording-callback sink that hands the frame to the voice engine; the
// ear-monitor node hangs off the capture head while the monitor runs.
// Playout: every request pulls one frame from the playout mixer, whose
// upstream is the voice engine's playout (while a user retains it) and whose
// extra sources are the audio sources added here.
//
// Positions of AddOrUpdateSink / RemoveSink: 0 capture head, 1 ear-monitor
// node, 2 playout head. Dump positions: 0 capture head, 3 playout mixer; any
// other position is stored without being connected.
//
// Threading: RecordedDataIsAvailable on the capture thread of whichever
// device drives it, NeedMorePlayData on the pulling thread (the application
// for the external sink, the main queue for the internal driver); the other
// operations on the main queue. The capture lock guards the recording-
// callback sink and the capture value observer; the playout lock guards the
// playout source, the pull and the played-frame writer; the statistics record
// has its own mutex. The node graph has its own locks.
//
// Lifetime: counted; the last Release deletes the wrapper on the main queue
// (task "operator()"), at once only when that cannot be posted.
#ifndef ZP_AUDIO_DEVICE_AUDIO_TRANSPORT_WRAPPER_H
#define ZP_AUDIO_DEVICE_AUDIO_TRANSPORT_WRAPPER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "audio/audio_processing_config.h"
#include "audio/nodes/audio_node_base.h"
#include "webrtc/audio/audio_transport.h"
#include "webrtc/modules/audio_device/audio_device.h"
#include "webrtc/rtc_base/critical_section.h"
#include "zorva/zorva_refptr.h"

namespace zorva::base {
class XpalTimer;
}  // namespace zorva::base

namespace webrtc {
class AudioDeviceBuffer;
class AudioTransportImpl;
}  // namespace webrtc

namespace zorva::rtc {
class IAudioFilter;
}  // namespace zorva::rtc

namespace zorva::audio {

class AudioFilterComposite;
class AudioFilterNode;
class AudioNodeMixer;
class AudioPassThroughNode;
class AudioProcessingModule;
class PlayoutSourceNode;
class RecordingCallbackSink;

// The local audio statistics the wrapper keeps, copied out whole.
struct LocalAudioStats {
  int32_t capture_rate = 0;  // kHz of the last recorded buffer
  int32_t playout_rate = 0;  // kHz of the last playout request
  // Compared with 3 by getPlayoutDelay; written by nobody here.
  int32_t mode_word = 0;
  uint64_t capture_count = 0;
  uint64_t playout_count = 0;
  // The capture count before the current buffer was counted.
  uint64_t capture_count_copy = 0;
  // The playout count after the current request was counted.
  uint64_t playout_count_copy = 0;
  // The voice engine's downlink execution time, read on every request.
  int32_t downlink_value = 0;
  // The uplink execution time and the two microphone levels, read on every
  // recorded buffer.
  int32_t uplink_values[3] = {0, 0, 0};
  // The two microphone levels, refreshed by getLocalAudioStats.
  int32_t uplink_level_a = 100;
  int32_t uplink_level_b = 100;
  int32_t processing_value = 0;
  int32_t processing_status = 0;
  // The smoothed uplink and playout levels and the recording and playback
  // volumes (0..400), refreshed by getLocalAudioStats.
  int32_t uplink_value_c = 0;
  int32_t downlink_value_c = 0;
  int32_t recording_volume = 100;
  int32_t playback_volume = 100;
  AudioProcessingStats apm_stats;
  webrtc::AudioDeviceStats device_stats;
  std::set<uint64_t> space_ids;
};

// Where the levels of the statistics lines and the playout delay sit in the
// processing module's statistics record.
inline constexpr int kApmStatsNearIn = 0;
inline constexpr int kApmStatsNearOut = 1;
inline constexpr int kApmStatsFarIn = 2;
inline constexpr int kApmStatsDelay = 3;

class AudioTransportWrapper : public webrtc::AudioTransport, public RefCountInterface {
 public:
  static constexpr int64_t kStatsLineIntervalMs = 6000;
  static constexpr int kTimeCostLineBudget = 20;

  // A new wrapper with one reference held by the result.
  static zorva_refptr<AudioTransportWrapper> create();

  // ---- RefCountInterface
  void AddRef() const override;
  bool Release() const override;
  bool HasOneRef() const override;

  // ---- webrtc::AudioTransport
  // The graph's result for the buffer (the recording callback's, 0 without
  // one); -2 for a buffer that cannot make a frame (null, no channels, no
  // rate, larger than one frame).
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                  size_t bytes_per_sample, size_t channels,
                                  uint32_t sample_rate_hz, uint32_t total_delay_ms,
                                  int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                  int64_t capture_time,
                                  const webrtc::AudioFrameInfo* packet_info) override;
  // The wrapper has no analog level control: 0.
  uint32_t SuggestedMicLevel() override { return getMicrophoneLevel(); }
  // Writes exactly samples_per_channel x channels samples (the mixed frame,
  // converted to `channels` and padded with silence when shorter), never
  // more; a pull that yields no frame leaves `samples` and `samples_out`
  // untouched. Always 0.
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample, size_t channels,
                           uint32_t sample_rate_hz, void* samples, size_t& samples_out,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;

  uint32_t getMicrophoneLevel() const { return mic_level_.load(); }
  // Budget back to 20 "Time cost" lines, from now and the current count.
  void resetStatisticsLog();
  // Keeps the first positive rate and hands it to the playout source node.
  void setPlayoutSampleRateHint(int rate);
  int getLastPlayoutSampleRate() const { return last_playout_rate_.load(); }
  int playoutSampleRateHintForTest() const { return rate_hint_.load(); }

  // The voice engine's recording side (borrowed until replaced); null
  // removes it. Starts or stops the voice engine's uplink processing. 0.
  int setRecordingCallback(webrtc::AudioTransport* transport);
  // The voice engine's transport (borrowed until cleared). Null is ignored.
  // 0.
  int setPlayoutSource(webrtc::AudioTransport* transport);
  int clearPlayoutSource(webrtc::AudioTransport* transport);
  // Counted users of the playout source: while any, it is the playout
  // mixer's upstream. 0.
  int retainPlayoutSource();
  int releasePlayoutSource();
  int playoutUsers() const { return playout_users_.load(); }
  // Counted: a module stays until as many nulls as modules came. 0.
  int setAudioDeviceModule(std::shared_ptr<webrtc::AudioDeviceModule> module);
  int setAudioProcessing(std::shared_ptr<AudioProcessingModule> module);
  bool hasAudioDeviceModule() const;
  bool hasAudioProcessing() const;

  int startEarMonitor();
  int stopEarMonitor();
  // 0, or -1 when the composite refuses.
  int addEarMonitorFilter(const zorva_refptr<rtc::IAudioFilter>& filter);
  int removeEarMonitorFilter(const zorva_refptr<rtc::IAudioFilter>& filter);
  // Pre-processing filters run on every captured frame before the
  // recording callback. 0, or -1 when the composite refuses.
  int addPreProcessingFilter(const zorva_refptr<rtc::IAudioFilter>& filter);
  int removePreProcessingFilter(const zorva_refptr<rtc::IAudioFilter>& filter);

  // `sink` is borrowed until removed.
  void AddOrUpdateSink(IAudioFrameSink* sink, const AudioSinkWants& wants, int position);
  void RemoveSink(IAudioFrameSink* sink, int position);
  // Extra sources of the playout mix, borrowed until removed.
  bool addAudioSource(webrtc::AudioMixer::Source* source);
  void removeAudioSource(webrtc::AudioMixer::Source* source);
  int audioSourceCount() const;

  int registerSpace(uint64_t space_id);
  int unregisterSpace(uint64_t space_id);

  // 0, or -8 when a dump runs at `position`; a null writer is -2.
  int startFrameDump(std::unique_ptr<AudioDumpWriter> writer, int position);
  // 0, or -8 when none runs there.
  int stopFrameDump(int position);
  int startPlayedFrameDump(std::unique_ptr<AudioDumpWriter> writer);
  int stopPlayedFrameDump();

  // A 10 ms playout driver on the main queue for when no device pulls;
  // nothing when it runs already. Stopped only by destruction.
  void startInternalPlayout(int sample_rate_hz, int channels);

  int setMicrophoneTrackConnected(int connected);
  int microphoneTrackConnected() const { return mic_track_connected_.load(); }
  // Called on the capture thread when the processing status changes.
  void setCaptureValueObserver(std::function<void(int)> observer);

  // 0, or 1 without a voice engine transport.
  int adjustRecordingSignalVolume(int volume);
  int getRecordingSignalVolume(int* volume);
  int adjustPlaybackSignalVolume(int volume);
  int getPlaybackSignalVolume(int* volume);
  int enableDownlinkNoiseGate(int value);
  int downlinkNoiseGate() const { return noise_gate_.load(); }

  int getPlayoutDelay();
  void getLocalAudioStats(LocalAudioStats& out);
  // The playout source node, or null while none is set.
  std::shared_ptr<PlayoutSourceNode> playoutSourceNode();

  uint64_t playoutRequestsForTest() const { return internal_requests_; }

 protected:
  AudioTransportWrapper();
  ~AudioTransportWrapper() override;

 private:
  void captureStatistics();
  void playoutStatistics();
  void writePlayed(const int16_t* samples, size_t count, size_t channels, int rate);
  void onInternalPlayoutTick(uint64_t now_ms);
  webrtc::AudioTransportImpl* engineTransport() const { return engine_transport_.load(); }

  mutable std::atomic<int> refs_{0};

  // Fixed after construction: the graph's nodes.
  std::unique_ptr<AudioPassThroughNode> capture_head_;
  zorva_refptr<AudioFilterComposite> pre_composite_;
  std::unique_ptr<AudioFilterNode> pre_node_;
  zorva_refptr<AudioFilterComposite> ear_composite_;
  std::unique_ptr<AudioFilterNode> ear_node_;
  std::shared_ptr<webrtc::AudioMixer> playout_simple_mixer_;
  std::unique_ptr<AudioNodeMixer> playout_mixer_;
  std::unique_ptr<AudioPassThroughNode> playout_head_;

  ::rtc::CriticalSection capture_lock_;
  std::unique_ptr<RecordingCallbackSink> recording_sink_;  // guarded by capture_lock_
  std::function<void(int)> capture_observer_;              // guarded by capture_lock_
  int last_capture_value_ = 0;                             // guarded by capture_lock_
  std::unique_ptr<webrtc::AudioFrame> capture_frame_;      // capture thread

  ::rtc::CriticalSection playout_lock_;
  std::shared_ptr<PlayoutSourceNode> playout_source_;  // guarded by playout_lock_
  std::unique_ptr<webrtc::AudioFrame> playout_frame_;  // guarded by playout_lock_
  std::unique_ptr<AudioDumpWriter> played_writer_;     // guarded by playout_lock_
  AudioDumpFormat played_format_;                      // guarded by playout_lock_
  std::atomic<webrtc::AudioTransport*> playout_transport_{nullptr};
  std::atomic<webrtc::AudioTransportImpl*> engine_transport_{nullptr};
  std::atomic<int> playout_users_{0};
  std::atomic<int> rate_hint_{0};
  std::atomic<int> last_playout_rate_{0};

  mutable std::mutex modules_mu_;
  std::shared_ptr<webrtc::AudioDeviceModule> device_module_;  // guarded by modules_mu_
  int device_attachments_ = 0;                                // guarded by modules_mu_
  std::shared_ptr<AudioProcessingModule> processing_;         // guarded by modules_mu_
  int processing_attachments_ = 0;                            // guarded by modules_mu_

  // Main queue.
  bool ear_monitor_running_ = false;
  std::unordered_map<int, std::unique_ptr<AudioFrameDumpSink>> dump_taps_;

  std::atomic<int> mic_track_connected_{0};
  std::atomic<uint32_t> mic_level_{0};
  std::atomic<int> noise_gate_{0};

  std::mutex stats_mu_;
  LocalAudioStats stats_;                // guarded by stats_mu_
  bool capture_line_based_ = false;      // capture thread
  int64_t last_capture_line_ms_ = 0;
  uint64_t last_capture_line_count_ = 0;
  bool playout_line_based_ = false;      // pulling thread
  int64_t last_playout_line_ms_ = 0;
  uint64_t last_playout_line_count_ = 0;
  int64_t last_cost_line_ms_ = 0;
  uint64_t last_cost_line_count_ = 0;
  int cost_line_budget_ = kTimeCostLineBudget;
  bool delay_from_processing_ = true;

  // Internal playout driver, main queue.
  std::shared_ptr<webrtc::AudioDeviceBuffer> internal_buffer_;
  int internal_rate_ = 0;
  int internal_channels_ = 0;
  std::unique_ptr<base::XpalTimer> internal_timer_;
  uint64_t internal_start_ms_ = 0;
  uint64_t internal_requests_ = 0;
};

// One face of the wrapper for one device module: forwards everything, and
// while need-more-play-data is disabled answers playout requests with
// silence instead of the wrapper's mix. Counted like the wrapper.
class AudioTransportWrapperTee : public webrtc::AudioTransport, public RefCountInterface {
 public:
  static zorva_refptr<AudioTransportWrapperTee> create(std::string name,
                                                       zorva_refptr<AudioTransportWrapper> target);

  void AddRef() const override;
  bool Release() const override;
  bool HasOneRef() const override;

  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                  size_t bytes_per_sample, size_t channels,
                                  uint32_t sample_rate_hz, uint32_t total_delay_ms,
                                  int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                  int64_t capture_time,
                                  const webrtc::AudioFrameInfo* packet_info) override;
  uint32_t SuggestedMicLevel() override;
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample, size_t channels,
                           uint32_t sample_rate_hz, void* samples, size_t& samples_out,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;
  void resetStatisticsLog();

  void setEnableNeedMorePlayData(bool enable);
  bool needMorePlayDataEnabled() const { return enabled_.load(); }
  const std::string& name() const { return name_; }

 protected:
  AudioTransportWrapperTee(std::string name, zorva_refptr<AudioTransportWrapper> target);
  ~AudioTransportWrapperTee() override;

 private:
  mutable std::atomic<int> refs_{0};
  const std::string name_;
  const zorva_refptr<AudioTransportWrapper> target_;
  std::atomic<bool> enabled_{true};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DEVICE_AUDIO_TRANSPORT_WRAPPER_H
