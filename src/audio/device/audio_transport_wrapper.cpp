/*
 * Carries audio between a device's callbacks and a graph of audio nodes, in both directions. A
 * captured buffer becomes a frame at the capture head, which feeds the pre-processing branch that
 * ends in the recording callback, and the ear-monitor branch while that is started. A playout
 * request pulls a frame from the node mixer, whose upstream is the registered playout source while
 * at least one user retains it, and converts it to the device's channel layout. Capture sinks,
 * playout nodes, module pointers and statistics have a lock each, since audio threads and control
 * calls share them. The tee at the end forwards to such a wrapper and can answer playout requests
 * with silence instead.
 */
#include "audio/device/audio_transport_wrapper.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_processing_module.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_filter_composite.h"
#include "audio/nodes/audio_node_mixer.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "webrtc/audio/audio_transport_impl.h"
#include "webrtc/modules/audio_device/audio_device_buffer.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "webrtc/rtc_base/time_utils.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {

constexpr const char* kAtwTag = "[ATW]";
constexpr const char* kAtwTeeTag = "[ATWT]";
// Limits the device's channel count in both directions: a capture buffer above it is refused with
// -2, and a playout request above it gets nothing written.
constexpr int kAtwMaxChannels = 8;

// Runs `drop` on the main queue, at once when that cannot be posted.
void atwOnMainQueue(std::function<void()> drop) {
  // A queue id of zero or below counts as no main queue, so `posted` becomes -1 without an attempt
  // to post.
  const int main = xpal_mpq_main();
  const int posted = main > 0 ? base::runOnQueue(main, 0, "operator()", [drop](uint64_t, void*) { drop(); }) : -1;
  // Here `drop` runs on the calling thread. Without this fallback, an object whose last reference
  // has gone would never be deleted.
  if (posted < 0) drop();
}

// An absent statistic reads as 0, so callers cannot tell it from a measured zero.
int32_t atwStatValue(const ApmOptional<int32_t>& v) { return v.has_value() ? v.value() : 0; }

// Adds the playout and recording delays, counting an absent one as 0: 40 ms of playout with no
// recording figure gives 40.
int32_t atwDeviceDelaySum(const webrtc::AudioDeviceStats& stats) {
  return static_cast<int32_t>(stats.playout_device_delay_ms.value_or(0)) +
         static_cast<int32_t>(stats.recording_device_delay_ms.value_or(0));
}

// The composite takes changes only while disabled and stays disabled while
// empty, so that frames pass it unchanged.
int atwChangeComposite(AudioFilterComposite& composite, const zorva_refptr<rtc::IAudioFilter>& filter, bool add) {
  composite.setEnabled(false);
  const bool done = add ? composite.addAudioFilter(filter) : composite.removeAudioFilter(filter);
  // This also runs after a failed change. Removing an unknown filter from a composite that holds
  // two returns -1 but switches the two back on.
  if (composite.getAudioFilterCount() > 0) composite.setEnabled(true);
  return done ? 0 : -1;
}

}  // namespace

// ---- AudioTransportWrapper ------------------------------------------------------------

zorva_refptr<AudioTransportWrapper> AudioTransportWrapper::create() {
  return zorva_refptr<AudioTransportWrapper>(new AudioTransportWrapper());
}

// Builds the fixed part of the graph. The ear node is created but stays detached until
// startEarMonitor, and the playout head waits for setPlayoutSource to give it a source.
AudioTransportWrapper::AudioTransportWrapper()
    : capture_frame_(std::make_unique<webrtc::AudioFrame>()),
      playout_frame_(std::make_unique<webrtc::AudioFrame>()) {
  playout_simple_mixer_ = std::make_shared<webrtc::SimpleAudioMixerImpl>();
  // The node mixer shares the simple mixer with playout_simple_mixer_, so both members refer to
  // the same mixing state.
  playout_mixer_ = std::make_unique<AudioNodeMixer>(playout_simple_mixer_);
  capture_head_ = std::make_unique<AudioPassThroughNode>(false);
  ear_composite_ = zorva_refptr<AudioFilterComposite>(new AudioFilterComposite("audio_ear_monitor_filter"));
  ear_node_ = std::make_unique<AudioFilterNode>(ear_composite_, false);
  pre_composite_ = zorva_refptr<AudioFilterComposite>(new AudioFilterComposite("audio_pre_processing_filter"));
  pre_node_ = std::make_unique<AudioFilterNode>(pre_composite_, false);
  // The pre-processing branch hangs on the capture head from here until the destructor, whether or
  // not a recording callback is set.
  capture_head_->AddAudioSink(pre_node_.get(), AudioSinkWants{});
  playout_head_ = std::make_unique<AudioPassThroughNode>(false);
}

// Takes the graph apart from its users inwards: first what drives it, then the sinks and taps,
// then the source. Nodes are detached before the objects they point to are destroyed.
AudioTransportWrapper::~AudioTransportWrapper() {
  // The timer goes first because its tick uses `this` and internal_buffer_, both of which are
  // about to go.
  internal_timer_.reset();
  if (internal_buffer_) internal_buffer_->StopPlayout();
  if (ear_monitor_running_) capture_head_->RemoveAudioSink(ear_node_.get());
  {
    ::rtc::CritScope cs(&capture_lock_);
    // RecordedDataIsAvailable calls the observer under the same lock, so a call in progress on
    // another thread finishes before the observer is cleared.
    capture_observer_ = nullptr;
  }
  // Taps at positions other than 0 and 3 were not attached to a node by startFrameDump, so they
  // need no detaching.
  for (auto& [position, sink] : dump_taps_) {
    if (position == 0) capture_head_->RemoveAudioSink(sink.get());
    if (position == 3) playout_mixer_->RemoveAudioSink(sink.get());
  }
  dump_taps_.clear();
  {
    ::rtc::CritScope cs(&capture_lock_);
    if (recording_sink_) pre_node_->RemoveAudioSink(recording_sink_.get());
    recording_sink_.reset();
  }
  {
    ::rtc::CritScope cs(&playout_lock_);
    if (playout_source_) {
      // The mixer lets go of the source before the head is detached and the reference dropped, so
      // it has no upstream during the rest of the teardown.
      playout_mixer_->setUpstreamSource(nullptr);
      playout_source_->RemoveAudioSink(playout_head_.get());
    }
    playout_source_.reset();
    played_writer_.reset();
  }
  capture_head_->RemoveAudioSink(pre_node_.get());
  internal_buffer_.reset();
}

// Relaxed order is enough because a caller adding a reference already holds one, so the object
// cannot vanish meanwhile.
void AudioTransportWrapper::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

// Returns true while other references remain and false when this call gave up the last one.
bool AudioTransportWrapper::Release() const {
  // fetch_sub yields the count before the decrement, so 1 means the last reference. The
  // acquire-release order makes what other holders wrote before releasing visible to the deletion.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  auto* self = const_cast<AudioTransportWrapper*>(this);
  // The last reference may be dropped on an audio thread, while the destructor stops a timer that
  // was set up on the main queue, so the deletion is posted there.
  atwOnMainQueue([self] { delete self; });
  return false;
}

bool AudioTransportWrapper::HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

// Validates the buffer, counts it, gives the recording sink its parameters, and then pushes the
// frame through the capture head, whose result is returned. The processing status and the log line
// follow, so they do not affect that result.
int32_t AudioTransportWrapper::RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                                       size_t bytes_per_sample, size_t channels,
                                                       uint32_t sample_rate_hz, uint32_t total_delay_ms,
                                                       int32_t clock_drift, uint32_t /*mic_level*/,
                                                       bool key_pressed, int64_t /*capture_time*/,
                                                       const webrtc::AudioFrameInfo* packet_info) {
  // The size limit applies to the interleaved total: 480 samples per channel in stereo count as
  // 960.
  if (samples == nullptr || channels == 0 || channels > static_cast<size_t>(kAtwMaxChannels) || sample_rate_hz == 0 ||
      samples_per_channel == 0 || samples_per_channel * channels > webrtc::AudioFrame::kMaxDataSizeSamples) {
    return -2;
  }
  webrtc::AudioTransportImpl* engine = engineTransport();
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    // The stored rate is still 0 on the first buffer, so the format is logged then. The assignment
    // below ends the repeats for any rate from 1000 Hz up.
    if (stats_.capture_rate == 0) {
      base::log(base::kLogWarning,
                "%s: Recorded data sample rate %u, channel number %zu, bytes per sample %zu, samples per "
                "channel %zu.",
                kAtwTag, sample_rate_hz, channels, bytes_per_sample, samples_per_channel);
    }
    // Whole kilohertz by integer division: 48000 gives 48 and 44100 gives 44.
    stats_.capture_rate = static_cast<int32_t>(sample_rate_hz / 1000);
    // Copied before the increment below, so it trails by one: after the third buffer the copy is 2
    // and the count is 3. The playout side copies after its increment.
    stats_.capture_count_copy = stats_.capture_count;
    if (engine != nullptr) {
      const std::pair<int, int> levels = engine->GetMicrophoneLevels();
      stats_.uplink_values[0] = engine->GetUplinkExecutionTime();
      stats_.uplink_values[1] = levels.first;
      stats_.uplink_values[2] = levels.second;
    }
    ++stats_.capture_count;
  }
  webrtc::AudioDeviceStats cached;
  std::shared_ptr<AudioProcessingModule> processing;
  {
    std::lock_guard<std::mutex> lock(modules_mu_);
    // Uses the cached record, so a capture buffer does not cause a device query. Without a module,
    // `cached` stays empty and adds no delay.
    if (device_module_) cached = device_module_->GetCachedDeviceStats();
    // The copied shared pointer keeps the processing module alive for this buffer even if
    // setAudioProcessing withdraws it meanwhile.
    processing = processing_;
  }
  {
    ::rtc::CritScope cs(&capture_lock_);
    // The parameters must reach the sink before the frame is pushed below, or this frame would be
    // handled with those of the previous buffer.
    if (recording_sink_) {
      CaptureParameters parameters;
      parameters.bytes_per_sample = static_cast<uint32_t>(bytes_per_sample);
      // A negative sum is raised to 0, as the unsigned conversion would turn it into a huge delay.
      // With 20 ms passed in and device delays of 30 and 15, the sink gets 65.
      parameters.total_delay_ms = total_delay_ms + static_cast<uint32_t>(std::max(0, atwDeviceDelaySum(cached)));
      // The level comes from the stored mic_level_; the one passed in by the device is ignored.
      parameters.mic_level = mic_level_.load();
      parameters.key_pressed = key_pressed;
      parameters.clock_drift = clock_drift;
      recording_sink_->setCaptureParameters(&parameters);
    }
  }
  capture_frame_->UpdateFrame(0, static_cast<const int16_t*>(samples), samples_per_channel,
                              static_cast<int>(sample_rate_hz), webrtc::AudioFrame::kNormalSpeech,
                              webrtc::AudioFrame::kVadUnknown, channels, nullptr, 0, packet_info, 0);
  const int result = capture_head_->OnFrame(*capture_frame_);
  if (processing) {
    const int value = processing->QueryStatus(true);
    ::rtc::CritScope cs(&capture_lock_);
    // Without an observer the stored value is left alone, so an observer installed later is told
    // the current status on the next buffer if it differs from the last one reported.
    if (value != last_capture_value_ && capture_observer_) {
      last_capture_value_ = value;
      {
        std::lock_guard<std::mutex> lock(stats_mu_);
        stats_.processing_status = value;
      }
      // Runs on the capturing thread under capture_lock_, after stats_mu_ has been released. A
      // slow observer holds up both the audio and setRecordingCallback.
      capture_observer_(value);
    }
  }
  captureStatistics();
  return result;
}

// Writes at most one log line per kStatsLineIntervalMs, using the number of buffers counted since
// the previous interval began.
void AudioTransportWrapper::captureStatistics() {
  const int64_t now = ::rtc::TimeMillis();
  uint64_t count = 0;
  int32_t near_in = 0;
  int32_t near_out = 0;
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    count = stats_.capture_count;
    near_in = atwStatValue(stats_.apm_stats.s1[kApmStatsNearIn]);
    near_out = atwStatValue(stats_.apm_stats.s1[kApmStatsNearOut]);
  }
  // The first buffer only sets the base, whatever the clock reads.
  if (capture_line_based_ && now - last_capture_line_ms_ < kStatsLineIntervalMs) return;
  capture_line_based_ = true;
  // The factor amounts to dividing by 12, and results up to 5 are not logged. 65 new buffers give
  // 5.4, rounded to 5, and stay silent; 66 give 5.5, rounded to 6, and are logged.
  const long n = std::lround(static_cast<double>(count - last_capture_line_count_) * 500.0 / 6000.0);
  if (n > 5) {
    base::log(base::kLogInfo,
              "%s: Audio statistics - rec count: record count = %lu signal level: near_in = %d, near_out = %d",
              kAtwTag, static_cast<unsigned long>(count), near_in, near_out);
  }
  // The base moves on even when nothing was logged, so a quiet interval is not added to the next
  // one.
  last_capture_line_ms_ = now;
  last_capture_line_count_ = count;
}

// Pulls a mixed frame, spreads it over the device's channels, pads it, and counts the request. The
// result is 0 even when no frame was available; in that case the buffer and samples_out keep what
// the caller put there.
int32_t AudioTransportWrapper::NeedMorePlayData(size_t samples_per_channel, size_t /*bytes_per_sample*/,
                                                size_t channels, uint32_t sample_rate_hz, void* samples,
                                                size_t& samples_out, int64_t* elapsed_time_ms,
                                                int64_t* ntp_time_ms) {
  last_playout_rate_.store(static_cast<int>(sample_rate_hz));
  {
    ::rtc::CritScope cs(&playout_lock_);
    // The source learns the device's rate before the mixer pulls from it, so a rate change already
    // applies to this request.
    if (playout_source_) playout_source_->setPreferredSampleRate(static_cast<int>(sample_rate_hz));
    webrtc::AudioFrame& frame = *playout_frame_;
    frame.ResetHeader();
    // A rate of 0 marks the frame as unfilled. If the mixer is skipped or leaves it at 0, the
    // check below writes nothing.
    frame.sample_rate_hz_ = 0;
    // At 100 Hz a 10 ms frame still holds one sample; at lower rates it would hold none.
    if (sample_rate_hz >= 100 && sample_rate_hz <= 384000) {
      playout_mixer_->GetAudioFrameWithInfo(static_cast<int>(sample_rate_hz), &frame);
    }
    const size_t fc = frame.num_channels_;
    if (frame.sample_rate_hz_ != 0 && fc != 0 && samples != nullptr && channels != 0 &&
        channels <= static_cast<size_t>(kAtwMaxChannels)) {
      if (elapsed_time_ms != nullptr) *elapsed_time_ms = frame.elapsed_time_ms_;
      if (ntp_time_ms != nullptr) *ntp_time_ms = frame.ntp_time_ms_;
      const int16_t* in = frame.data();
      auto* out = static_cast<int16_t*>(samples);
      // A frame longer than the request is cut here, while a shorter one is completed with silence
      // further down.
      const size_t n = std::min(frame.samples_per_channel_, samples_per_channel);
      if (channels == 1 && fc == 2) {
        // Down-mix to mono.
        for (size_t i = 0; i < n; ++i) {
          // The sum is formed in 32 bits, so two samples of 30000 add to 60000 and give 30000,
          // where a 16-bit sum would overflow. Division rounds towards zero.
          out[i] = static_cast<int16_t>((static_cast<int32_t>(in[2 * i]) + in[2 * i + 1]) / 2);
        }
      } else {
        // Each output channel takes input channel c mod the input count.
        for (size_t i = 0; i < n; ++i) {
          // A mono frame is copied to all outputs, a stereo frame on four outputs is laid out as
          // 0, 1, 0, 1, and four inputs on two outputs keep the first two.
          for (size_t c = 0; c < channels; ++c) out[i * channels + c] = in[i * fc + (c % fc)];
        }
      }
      // A shorter frame is padded with silence up to what was asked.
      std::fill(out + n * channels, out + samples_per_channel * channels, int16_t{0});
      // Counts samples over all channels, padding included: 480 per channel in stereo gives 960.
      samples_out = samples_per_channel * channels;
      // The dump receives what the device gets, after conversion and padding. The call stays
      // inside playout_lock_, which also guards the writer.
      writePlayed(out, samples_out, channels, static_cast<int>(sample_rate_hz));
    }
  }
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    if (webrtc::AudioTransportImpl* engine = engineTransport()) {
      stats_.downlink_value = engine->GetDownlinkExecutionTime();
    }
    // Requests are counted even when no frame was delivered.
    ++stats_.playout_count;
    stats_.playout_count_copy = stats_.playout_count;
    stats_.playout_rate = static_cast<int32_t>(sample_rate_hz / 1000);
  }
  playoutStatistics();
  return 0;
}

// Must be called with playout_lock_ held, as the writer and its format are shared with the start
// and stop calls of the played dump.
void AudioTransportWrapper::writePlayed(const int16_t* samples, size_t count, size_t channels, int rate) {
  if (!played_writer_) return;
  // A change of channels or rate opens a new segment, so the samples of one segment share one
  // format. The zero checks cover a format that has not been set yet.
  if (played_format_.channels != channels || played_format_.sample_rate_hz != rate ||
      played_format_.channels == 0 || played_format_.sample_rate_hz == 0) {
    played_format_.channels = channels;
    played_format_.sample_rate_hz = rate;
    played_format_.kind = 3;
    // One 16-bit sample for each channel, so a stereo block is 4 bytes.
    played_format_.block_size = channels * 2;
    played_writer_->startSegment(played_format_, static_cast<int64_t>(commons::currentTimeMs()));
  }
  // `count` already includes all channels and is turned into bytes: 960 samples become 1920.
  played_writer_->write(samples, static_cast<uint32_t>(count * 2));
}

// Handles two independent log lines: a periodic one with the same scaling and threshold as on the
// capture side, and a limited series of timing lines armed by resetStatisticsLog.
void AudioTransportWrapper::playoutStatistics() {
  const int64_t now = ::rtc::TimeMillis();
  uint64_t count = 0;
  int32_t far_in = 0;
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    count = stats_.playout_count;
    far_in = atwStatValue(stats_.apm_stats.s1[kApmStatsFarIn]);
  }
  if (!playout_line_based_ || now - last_playout_line_ms_ >= kStatsLineIntervalMs) {
    playout_line_based_ = true;
    const long n = std::lround(static_cast<double>(count - last_playout_line_count_) * 500.0 / 6000.0);
    if (n > 5) {
      base::log(base::kLogInfo, "%s: Audio statistics - play count: playout count = %lu signal level: far_in = %d",
                kAtwTag, static_cast<unsigned long>(count), far_in);
    }
    last_playout_line_ms_ = now;
    last_playout_line_count_ = count;
  }
  // A timing line comes after every ten or more further requests until the budget runs out. Armed
  // at count 100, the first lines appear at 110 and 120, each with the milliseconds since the one
  // before.
  if (cost_line_budget_ > 0 && count - last_cost_line_count_ >= 10) {
    base::log(base::kLogInfo, "%s: Audio statistics - Time cost = %lu for play count = %lu", kAtwTag,
              static_cast<unsigned long>(now - last_cost_line_ms_), static_cast<unsigned long>(count));
    last_cost_line_ms_ = now;
    last_cost_line_count_ = count;
    --cost_line_budget_;
  }
}

// Refills the timing budget and moves its base to the present, so the first new line measures ten
// requests from now and not from an older reset.
void AudioTransportWrapper::resetStatisticsLog() {
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    count = stats_.playout_count;
  }
  cost_line_budget_ = kTimeCostLineBudget;
  last_cost_line_ms_ = ::rtc::TimeMillis();
  last_cost_line_count_ = count;
  base::log(base::kLogInfo, "%s: reset a new statistics log", kAtwTag);
}

void AudioTransportWrapper::setPlayoutSampleRateHint(int rate) {
  int expected = 0;
  // The first positive hint wins, since the exchange succeeds only while the stored value is 0.
  // After 48000, a later 44100 changes nothing and 48000 is applied again.
  if (rate > 0) rate_hint_.compare_exchange_strong(expected, rate);
  const int kept = rate_hint_.load();
  ::rtc::CritScope cs(&playout_lock_);
  // This holds until the next playout request, which sets the source to the device's own rate.
  if (playout_source_ && kept > 0) playout_source_->setPreferredSampleRate(kept);
}

// Replaces the sink behind the pre-processing node; null just withdraws it. The new callback thus
// receives frames that have passed the pre-processing filters.
int AudioTransportWrapper::setRecordingCallback(webrtc::AudioTransport* transport) {
  {
    ::rtc::CritScope cs(&capture_lock_);
    if (recording_sink_) {
      if (transport != nullptr) {
        base::log(base::kLogWarning, "%s Recording audio callback is replaced by %p.", kAtwTag,
                  static_cast<void*>(transport));
      }
      // Detached before it is destroyed, so the node does not keep a pointer to a freed sink.
      pre_node_->RemoveAudioSink(recording_sink_.get());
      recording_sink_.reset();
    }
    if (transport != nullptr) {
      recording_sink_ = std::make_unique<RecordingCallbackSink>(transport);
      pre_node_->AddAudioSink(recording_sink_.get(), AudioSinkWants{});
    }
  }
  // Done after capture_lock_ is released, so the engine is not called under it. Without an engine
  // transport the callback is still installed and no uplink processing is started or stopped.
  if (webrtc::AudioTransportImpl* engine = engineTransport()) {
    if (transport != nullptr) {
      engine->StartUplinkProcessing();
    } else {
      engine->StopUplinkProcessing();
    }
  }
  return 0;
}

// Swaps the playout source as one step under playout_lock_, so a playout request sees the old
// source or the new one. Null is accepted and changes nothing; withdrawal goes through
// clearPlayoutSource.
int AudioTransportWrapper::setPlayoutSource(webrtc::AudioTransport* transport) {
  if (transport == nullptr) return 0;
  ::rtc::CritScope cs(&playout_lock_);
  const bool used = playout_users_.load() > 0;
  if (playout_source_) {
    if (used) playout_mixer_->setUpstreamSource(nullptr);
    playout_source_->RemoveAudioSink(playout_head_.get());
    playout_source_.reset();
  }
  playout_source_ = std::make_shared<PlayoutSourceNode>(transport);
  playout_source_->AddAudioSink(playout_head_.get(), AudioSinkWants{});
  // A hint given before any source existed was only stored, and reaches the source here.
  const int hint = rate_hint_.load();
  if (hint > 0) playout_source_->setPreferredSampleRate(hint);
  // Without users the source stays unconnected, and the first retainPlayoutSource connects it.
  if (used) playout_mixer_->setUpstreamSource(playout_source_);
  playout_transport_.store(transport);
  // The cast gives null for a transport of another type; playout still works through the source
  // node, but there is no engine for volume and level calls.
  engine_transport_.store(dynamic_cast<webrtc::AudioTransportImpl*>(transport));
  return 0;
}

// Removes whichever source is set; the argument is only tested for null. The user count is kept,
// so a source set later is connected at once if users remain.
int AudioTransportWrapper::clearPlayoutSource(webrtc::AudioTransport* transport) {
  if (transport == nullptr) return 0;
  ::rtc::CritScope cs(&playout_lock_);
  if (playout_source_) {
    if (playout_users_.load() > 0) playout_mixer_->setUpstreamSource(nullptr);
    playout_source_->RemoveAudioSink(playout_head_.get());
    playout_source_.reset();
  }
  playout_transport_.store(nullptr);
  engine_transport_.store(nullptr);
  return 0;
}

int AudioTransportWrapper::retainPlayoutSource() {
  ::rtc::CritScope cs(&playout_lock_);
  // Only the step from 0 to 1 connects the source. With no source set the user is still counted,
  // and setPlayoutSource makes the connection later.
  if (playout_users_.fetch_add(1) == 0 && playout_source_) playout_mixer_->setUpstreamSource(playout_source_);
  return 0;
}

int AudioTransportWrapper::releasePlayoutSource() {
  ::rtc::CritScope cs(&playout_lock_);
  int users = playout_users_.load();
  // Never below zero: a release without a retain changes nothing.
  while (users > 0 && !playout_users_.compare_exchange_weak(users, users - 1)) {
  }
  // `users` holds the count before the decrement: 1 means the last user has left, 2 leaves the
  // source connected, and 0 means nothing was released.
  if (users == 1 && playout_source_) playout_mixer_->setUpstreamSource(nullptr);
  return 0;
}

// A module adds an attachment and replaces the current one; null takes one attachment away. After
// two attachments and one null, the module given last is still in use, and a second null drops it.
int AudioTransportWrapper::setAudioDeviceModule(std::shared_ptr<webrtc::AudioDeviceModule> module) {
  std::lock_guard<std::mutex> lock(modules_mu_);
  if (module) {
    ++device_attachments_;
    device_module_ = std::move(module);
  } else if (device_attachments_ > 0 && --device_attachments_ == 0) {
    device_module_.reset();
  }
  return 0;
}

// Counts attachments as setAudioDeviceModule does, with a count of its own, so the two modules can
// come and go independently.
int AudioTransportWrapper::setAudioProcessing(std::shared_ptr<AudioProcessingModule> module) {
  std::lock_guard<std::mutex> lock(modules_mu_);
  if (module) {
    ++processing_attachments_;
    processing_ = std::move(module);
  } else if (processing_attachments_ > 0 && --processing_attachments_ == 0) {
    processing_.reset();
  }
  return 0;
}

bool AudioTransportWrapper::hasAudioDeviceModule() const {
  std::lock_guard<std::mutex> lock(modules_mu_);
  return device_module_ != nullptr;
}

bool AudioTransportWrapper::hasAudioProcessing() const {
  std::lock_guard<std::mutex> lock(modules_mu_);
  return processing_ != nullptr;
}

int AudioTransportWrapper::startEarMonitor() {
  // A repeated start is harmless to callers: it logs, returns 0, and does not add the ear node a
  // second time.
  if (ear_monitor_running_) {
    base::log(base::kLogWarning, "%s ear monitor has started", kAtwTag);
    return 0;
  }
  capture_head_->AddAudioSink(ear_node_.get(), AudioSinkWants{});
  ear_monitor_running_ = true;
  return 0;
}

int AudioTransportWrapper::stopEarMonitor() {
  if (!ear_monitor_running_) {
    base::log(base::kLogWarning, "%s has no start ear monitor", kAtwTag);
    return 0;
  }
  capture_head_->RemoveAudioSink(ear_node_.get());
  ear_monitor_running_ = false;
  return 0;
}

// The composite exists whether or not monitoring runs, so filters can be added beforehand and
// survive a stop and restart.
int AudioTransportWrapper::addEarMonitorFilter(const zorva_refptr<rtc::IAudioFilter>& filter) {
  return atwChangeComposite(*ear_composite_, filter, true);
}

int AudioTransportWrapper::removeEarMonitorFilter(const zorva_refptr<rtc::IAudioFilter>& filter) {
  return atwChangeComposite(*ear_composite_, filter, false);
}

int AudioTransportWrapper::addPreProcessingFilter(const zorva_refptr<rtc::IAudioFilter>& filter) {
  return atwChangeComposite(*pre_composite_, filter, true);
}

int AudioTransportWrapper::removePreProcessingFilter(const zorva_refptr<rtc::IAudioFilter>& filter) {
  return atwChangeComposite(*pre_composite_, filter, false);
}

// Position 0 taps capture before any filter, 1 taps it after the ear-monitor filters, and 2 taps
// the playout source. These numbers differ from the dump positions, where 3 is the mixer's output.
void AudioTransportWrapper::AddOrUpdateSink(IAudioFrameSink* sink, const AudioSinkWants& wants, int position) {
  switch (position) {
    case 0:
      capture_head_->AddAudioSink(sink, wants);
      return;
    case 1:
      // The ear node is fed by the capture head only between startEarMonitor and stopEarMonitor,
      // so a sink here receives no captured frames outside that time.
      ear_node_->AddAudioSink(sink, wants);
      return;
    case 2:
      playout_head_->AddAudioSink(sink, wants);
      return;
    default:
      base::log(base::kLogWarning, "%s: AddOrUpdateSink at invalid position %d.", kAtwTag, position);
  }
}

// The position must match the one used when adding, because only that node is searched.
void AudioTransportWrapper::RemoveSink(IAudioFrameSink* sink, int position) {
  switch (position) {
    case 0:
      capture_head_->RemoveAudioSink(sink);
      return;
    case 1:
      ear_node_->RemoveAudioSink(sink);
      return;
    case 2:
      playout_head_->RemoveAudioSink(sink);
      return;
    default:
      base::log(base::kLogWarning, "%s: RemoveSink at invalid position %d.", kAtwTag, position);
  }
}

bool AudioTransportWrapper::addAudioSource(webrtc::AudioMixer::Source* source) {
  return playout_mixer_->mixer().AddAudioSource(source);
}

void AudioTransportWrapper::removeAudioSource(webrtc::AudioMixer::Source* source) {
  playout_mixer_->mixer().RemoveAudioSource(source);
}

int AudioTransportWrapper::audioSourceCount() const { return playout_mixer_->mixer().GetAudioSourceCount(); }

// Ids form a set, not a count: registering the same id twice logs a warning but returns 0, and a
// single unregisterSpace removes it.
int AudioTransportWrapper::registerSpace(uint64_t space_id) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  if (!stats_.space_ids.insert(space_id).second) {
    base::log(base::kLogWarning, "%s: this %p, space_id %lu already registered", kAtwTag, static_cast<void*>(this),
              static_cast<unsigned long>(space_id));
  }
  return 0;
}

int AudioTransportWrapper::unregisterSpace(uint64_t space_id) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  if (stats_.space_ids.erase(space_id) == 0) {
    base::log(base::kLogWarning, "%s: this %p, space_id %lu has not been registered", kAtwTag,
              static_cast<void*>(this), static_cast<unsigned long>(space_id));
  }
  return 0;
}

// Returns -2 without a writer and -8 when the position is taken. In the second case the running
// dump goes on and the new writer is destroyed on return.
int AudioTransportWrapper::startFrameDump(std::unique_ptr<AudioDumpWriter> writer, int position) {
  if (!writer) return -2;
  auto it = dump_taps_.find(position);
  if (it != dump_taps_.end()) {
    base::log(base::kLogWarning, "%s: Audio frame dump at %d has been started %p.", kAtwTag, position,
              static_cast<void*>(it->second.get()));
    return -8;
  }
  auto sink = std::make_unique<AudioFrameDumpSink>(std::move(writer));
  if (position == 3) playout_mixer_->AddAudioSink(sink.get(), AudioSinkWants{});
  if (position == 0) capture_head_->AddAudioSink(sink.get(), AudioSinkWants{});
  // The map owns the sink while the node holds a plain pointer, so the entry must stay until the
  // sink is detached.
  dump_taps_.emplace(position, std::move(sink));
  return 0;
}

int AudioTransportWrapper::stopFrameDump(int position) {
  auto it = dump_taps_.find(position);
  if (it == dump_taps_.end()) {
    base::log(base::kLogWarning, "%s: Audio frame dump at %d has not been started.", kAtwTag, position);
    return -8;
  }
  // Detaching has to come before the erase below, which destroys the sink.
  if (position == 3) playout_mixer_->RemoveAudioSink(it->second.get());
  if (position == 0) capture_head_->RemoveAudioSink(it->second.get());
  dump_taps_.erase(it);
  return 0;
}

// Records what is handed to the device, unlike a dump at position 3, which taps the mixer before
// the channel conversion.
int AudioTransportWrapper::startPlayedFrameDump(std::unique_ptr<AudioDumpWriter> writer) {
  if (!writer) return -2;
  ::rtc::CritScope cs(&playout_lock_);
  if (played_writer_) {
    base::log(base::kLogWarning, "%s: Played audio frame dump has been started %p.", kAtwTag,
              static_cast<void*>(played_writer_.get()));
    return -8;
  }
  played_writer_ = std::move(writer);
  // The format outlives a stopped dump, so a second dump can open its segment at once. If no
  // format is known yet, writePlayed opens it with the first samples.
  if (played_format_.channels != 0 && played_format_.sample_rate_hz != 0) {
    played_writer_->startSegment(played_format_, static_cast<int64_t>(commons::currentTimeMs()));
  }
  return 0;
}

int AudioTransportWrapper::stopPlayedFrameDump() {
  ::rtc::CritScope cs(&playout_lock_);
  if (!played_writer_) {
    base::log(base::kLogWarning, "%s: Played audio frame dump has not been started.", kAtwTag);
    return -8;
  }
  played_writer_.reset();
  return 0;
}

// Drives playout from a timer, without a device asking for data. A second call while the timer
// exists, or unsuitable arguments, leaves everything as it was.
void AudioTransportWrapper::startInternalPlayout(int sample_rate_hz, int channels) {
  if (internal_timer_) return;
  // Below 100 Hz the tick's rate / 100 would come to 0 samples per request.
  if (sample_rate_hz < 100 || channels < 1 || channels > 2) return;
  internal_rate_ = sample_rate_hz;
  internal_channels_ = channels;
  internal_buffer_ =
      std::make_shared<webrtc::AudioDeviceBuffer>(static_cast<uint32_t>(sample_rate_hz), static_cast<size_t>(channels));
  // With this object as the callback, each RequestPlayoutData comes back through NeedMorePlayData
  // like a request from a real device.
  internal_buffer_->RegisterAudioCallback(this);
  internal_buffer_->StartPlayout();
  // The counter and start time must be in place before the timer exists, as the tick derives the
  // number of due requests from them.
  internal_requests_ = 0;
  internal_start_ms_ = xpal_tick_now();
  internal_timer_ = std::make_unique<base::XpalTimer>([this](uint64_t now_ms) { onInternalPlayoutTick(now_ms); }, 10,
                                                      xpal_mpq_main(), true);
}

// Counts requests by elapsed time instead of by ticks, so late ticks are made up for. With 35 ms
// elapsed, 3 requests are due; if 1 was made, this tick makes 2.
void AudioTransportWrapper::onInternalPlayoutTick(uint64_t /*now_ms*/) {
  const uint64_t now = xpal_tick_now();
  // A clock reading before the start gives 0, where the unsigned subtraction would wrap and cause
  // an enormous run of requests.
  const uint64_t due = now >= internal_start_ms_ ? (now - internal_start_ms_) / 10 : 0;
  while (internal_requests_ < due) {
    // One request covers 10 ms: 480 samples per channel at 48000 Hz.
    internal_buffer_->RequestPlayoutData(static_cast<size_t>(internal_rate_ / 100));
    ++internal_requests_;
  }
}

int AudioTransportWrapper::setMicrophoneTrackConnected(int connected) {
  mic_track_connected_.store(connected);
  return 0;
}

void AudioTransportWrapper::setCaptureValueObserver(std::function<void(int)> observer) {
  ::rtc::CritScope cs(&capture_lock_);
  capture_observer_ = std::move(observer);
}

// Like the other volume calls, this returns 1 when there is no engine transport, and the volume is
// then not remembered for later.
int AudioTransportWrapper::adjustRecordingSignalVolume(int volume) {
  webrtc::AudioTransportImpl* engine = engineTransport();
  if (engine == nullptr) return 1;
  engine->AdjustRecordingVolume(volume);
  return 0;
}

int AudioTransportWrapper::getRecordingSignalVolume(int* volume) {
  webrtc::AudioTransportImpl* engine = engineTransport();
  if (engine == nullptr || volume == nullptr) return 1;
  engine->GetRecordingVolume(volume);
  return 0;
}

int AudioTransportWrapper::adjustPlaybackSignalVolume(int volume) {
  webrtc::AudioTransportImpl* engine = engineTransport();
  if (engine == nullptr) return 1;
  engine->AdjustPlaybackVolume(volume);
  return 0;
}

int AudioTransportWrapper::getPlaybackSignalVolume(int* volume) {
  webrtc::AudioTransportImpl* engine = engineTransport();
  if (engine == nullptr || volume == nullptr) return 1;
  engine->GetPlaybackVolume(volume);
  return 0;
}

// The value is stored only while an engine transport exists; otherwise the result is 1 and the
// earlier value stays.
int AudioTransportWrapper::enableDownlinkNoiseGate(int value) {
  if (engineTransport() == nullptr) return 1;
  noise_gate_.store(value);
  return 0;
}

// Prefers the delay reported by audio processing when it is usable, and otherwise adds up the
// device's delays. If either module is missing the answer is 0.
int AudioTransportWrapper::getPlayoutDelay() {
  std::shared_ptr<webrtc::AudioDeviceModule> device;
  std::shared_ptr<AudioProcessingModule> processing;
  {
    std::lock_guard<std::mutex> lock(modules_mu_);
    device = device_module_;
    processing = processing_;
  }
  if (!device || !processing) return 0;
  const int32_t delay = atwStatValue(processing->GetStatistics().s1[kApmStatsDelay]);
  int32_t mode = 0;
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    mode = stats_.mode_word;
  }
  // The processing figure counts only from 21 to 499 and in mode 3: 120 is returned as it is,
  // while 20 or 500 falls through to the device sum.
  if (delay_from_processing_ && delay >= 21 && delay <= 499 && mode == 3) return delay;
  // Asks the device itself. With AudioDeviceModuleWrapper this also refreshes the cached record
  // that the capture path reads.
  return atwDeviceDelaySum(device->GetDeviceStats());
}

// Refreshes the shared record from the engine, processing and device, then copies it out. Without
// an engine transport the refresh is skipped and the caller gets the record as last stored.
void AudioTransportWrapper::getLocalAudioStats(LocalAudioStats& out) {
  webrtc::AudioTransportImpl* engine = engineTransport();
  if (engine != nullptr) {
    std::shared_ptr<webrtc::AudioDeviceModule> device;
    std::shared_ptr<AudioProcessingModule> processing;
    {
      std::lock_guard<std::mutex> lock(modules_mu_);
      device = device_module_;
      processing = processing_;
    }
    // All queries run before stats_mu_ is taken, so the audio callbacks, which need that lock for
    // each buffer, do not wait for them.
    const std::pair<int, int> levels = engine->GetMicrophoneLevels();
    AudioProcessingStats apm;
    int32_t value = 0;
    int32_t status = 0;
    if (processing) {
      apm = processing->GetStatistics();
      value = processing->QueryValue();
      status = processing->QueryStatus(true);
    }
    webrtc::AudioDeviceStats device_stats;
    if (device) device_stats = device->GetDeviceStats();
    const int smoothed = engine->GetSmoothedLevel(true);
    const int smoothedPlayout = engine->GetSmoothedLevel(false);
    int recordingVolume = 0;
    int playbackVolume = 0;
    engine->GetRecordingVolume(&recordingVolume);
    engine->GetPlaybackVolume(&playbackVolume);
    std::lock_guard<std::mutex> lock(stats_mu_);
    stats_.uplink_level_a = levels.first;
    stats_.uplink_level_b = levels.second;
    // Without a processing module the previous figures stay, instead of being overwritten by the
    // empty defaults above.
    if (processing) {
      stats_.apm_stats = apm;
      stats_.processing_value = value;
      stats_.processing_status = status;
    }
    if (device) stats_.device_stats = device_stats;
    stats_.uplink_value_c = smoothed;
    stats_.downlink_value_c = smoothedPlayout;
    stats_.recording_volume = recordingVolume;
    stats_.playback_volume = playbackVolume;
  }
  // The lock above ended with its block, which matters because a std::mutex must not be locked
  // twice by one thread. Copying under the lock gives the caller one consistent record.
  std::lock_guard<std::mutex> lock(stats_mu_);
  out = stats_;
}

// The returned pointer shares ownership, so the node stays valid for the caller even after
// clearPlayoutSource.
std::shared_ptr<PlayoutSourceNode> AudioTransportWrapper::playoutSourceNode() {
  ::rtc::CritScope cs(&playout_lock_);
  return playout_source_;
}

// ---- AudioTransportWrapperTee -----------------------------------------------------------

zorva_refptr<AudioTransportWrapperTee> AudioTransportWrapperTee::create(std::string name,
                                                                        zorva_refptr<AudioTransportWrapper> target) {
  return zorva_refptr<AudioTransportWrapperTee>(new AudioTransportWrapperTee(std::move(name), std::move(target)));
}

AudioTransportWrapperTee::AudioTransportWrapperTee(std::string name, zorva_refptr<AudioTransportWrapper> target)
    : name_(std::move(name)), target_(std::move(target)) {}

AudioTransportWrapperTee::~AudioTransportWrapperTee() = default;

void AudioTransportWrapperTee::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

// Follows the same scheme as AudioTransportWrapper: the last release deletes on the main queue,
// and the tee's reference to its target goes with it.
bool AudioTransportWrapperTee::Release() const {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  auto* self = const_cast<AudioTransportWrapperTee*>(this);
  atwOnMainQueue([self] { delete self; });
  return false;
}

bool AudioTransportWrapperTee::HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

int32_t AudioTransportWrapperTee::RecordedDataIsAvailable(const void* samples, size_t samples_per_channel,
                                                          size_t bytes_per_sample, size_t channels,
                                                          uint32_t sample_rate_hz, uint32_t total_delay_ms,
                                                          int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                                          int64_t capture_time,
                                                          const webrtc::AudioFrameInfo* packet_info) {
  // Without a target the captured data is dropped and reported as accepted. The enable switch
  // plays no part here; it affects playout alone.
  if (!target_) return 0;
  return target_->RecordedDataIsAvailable(samples, samples_per_channel, bytes_per_sample, channels, sample_rate_hz,
                                          total_delay_ms, clock_drift, mic_level, key_pressed, capture_time,
                                          packet_info);
}

uint32_t AudioTransportWrapperTee::SuggestedMicLevel() { return target_ ? target_->getMicrophoneLevel() : 0; }

int32_t AudioTransportWrapperTee::NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample,
                                                   size_t channels, uint32_t sample_rate_hz, void* samples,
                                                   size_t& samples_out, int64_t* elapsed_time_ms,
                                                   int64_t* ntp_time_ms) {
  // While disabled the target is not asked at all, so its playout count and played dump do not
  // advance for these requests.
  if (enabled_.load() && target_) {
    return target_->NeedMorePlayData(samples_per_channel, bytes_per_sample, channels, sample_rate_hz, samples,
                                     samples_out, elapsed_time_ms, ntp_time_ms);
  }
  const size_t count = samples_per_channel * channels;
  if (samples != nullptr && count != 0) std::memset(samples, 0, count * sizeof(int16_t));
  // A null buffer reports 0 samples, since no silence could be written. The two time outputs are
  // left untouched on this path.
  samples_out = samples != nullptr ? count : 0;
  return 0;
}

void AudioTransportWrapperTee::resetStatisticsLog() {
  if (target_) target_->resetStatisticsLog();
}

// Takes effect with the next playout request; the flag is atomic, so the audio thread can read it
// without a lock.
void AudioTransportWrapperTee::setEnableNeedMorePlayData(bool enable) {
  base::log(base::kLogInfo, "%s: set enable need more play data, id: %s, enable: %d ", kAtwTeeTag, name_.c_str(),
            enable ? 1 : 0);
  enabled_.store(enable);
}

}  // namespace zorva::audio
