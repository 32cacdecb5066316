#include "webrtc/modules/audio_device/audio_device_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/xpal_wrappers.h"
#include "commons/diag/trace_event.h"
#include "common_audio/resampler/push_resampler.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/api/audio_frame_handle_info.h"
#include "webrtc/audio/audio_transport.h"
#include "webrtc/audio/remix_resample.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"
#include "xpal/xpal.h"

namespace webrtc {

namespace {

constexpr int kTraceCategory = 0x20;
constexpr const char* kModuleName = "AudioDeviceBuffer";

int16_t MaxAbs(const std::vector<int16_t>& samples) {
  int level = 0;
  for (int16_t s : samples) level = std::max(level, std::abs(static_cast<int>(s)));
  return static_cast<int16_t>(std::min(level, 32767));
}

}  // namespace

// The statistics tasks hold only this; once the buffer goes its reference
// dies and what is still queued runs free-only.
struct AudioDeviceBuffer::Anchor : zorva::base::XpalRefObject {
  explicit Anchor(AudioDeviceBuffer* b) : buffer(b) {}
  AudioDeviceBuffer* buffer;
};

AudioDeviceBuffer::AudioDeviceBuffer() { Init(); }

AudioDeviceBuffer::AudioDeviceBuffer(uint32_t playout_rate_hz, size_t playout_channels)
    : playout_rate_(playout_rate_hz), playout_channels_(playout_channels) {
  Init();
}

void AudioDeviceBuffer::Init() {
  anchor_ = new Anchor(this);
  RTC_LOG(Info, "AudioDeviceBuffer::ctor");
  queue_ = xpal_mpq_create(2, 10000, "AudioDeviceBufferTimer", nullptr, nullptr, nullptr);
}

AudioDeviceBuffer::~AudioDeviceBuffer() {
  // Queued steps run free-only from here on; the timer is ended on its own
  // queue, where it is replaced, so no run can re-arm it afterwards.
  anchor_->destroy(false);
  if (queue_ > 0) {
    zorva::base::callOnQueue(queue_, 0, "KillStatsTimer", [this](uint64_t, void*) { timer_.reset(); });
    xpal_mpq_destroy_wait(queue_);
  }
  timer_.reset();
  anchor_->destroy(true);
  RTC_LOG(Info, "AudioDeviceBuffer::~dtor, playing: ", playing_, ", recording: ", recording_);
}

int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* transport) {
  RTC_LOG(Info, "RegisterAudioCallback");
  rtc::CritScope rec(&recording_lock_);
  rtc::CritScope play(&playout_lock_);
  audio_callback_ = transport;
  return 0;
}

void AudioDeviceBuffer::RegisterLoopbackCallback(AudioLoopbackTransport* transport) {
  rtc::CritScope cs(&loopback_lock_);
  loopback_callback_ = transport;
}

int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t rate_hz) {
  RTC_LOG(Info, "SetPlayoutSampleRate(", rate_hz, ")");
  rtc::CritScope cs(&playout_lock_);
  playout_rate_ = rate_hz;
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutChannels(size_t channels) {
  RTC_LOG(Info, "SetPlayoutChannels(", channels, ")");
  rtc::CritScope cs(&playout_lock_);
  playout_channels_ = channels;
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t rate_hz) {
  RTC_LOG(Info, "SetRecordingSampleRate(", rate_hz, ")");
  rtc::CritScope cs(&recording_lock_);
  recording_rate_ = rate_hz;
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordingChannels(size_t channels) {
  RTC_LOG(Info, "SetRecordingChannels(", channels, ")");
  rtc::CritScope cs(&recording_lock_);
  recording_channels_ = channels;
  return 0;
}

int32_t AudioDeviceBuffer::SetLoopbackSampleRate(uint32_t rate_hz) {
  rtc::CritScope cs(&loopback_lock_);
  loopback_rate_ = rate_hz;
  return 0;
}

int32_t AudioDeviceBuffer::SetLoopbackChannels(size_t channels) {
  rtc::CritScope cs(&loopback_lock_);
  loopback_channels_ = channels;
  return 0;
}

uint32_t AudioDeviceBuffer::PlayoutSampleRate() const {
  rtc::CritScope cs(&playout_lock_);
  return playout_rate_;
}

uint32_t AudioDeviceBuffer::RecordingSampleRate() const {
  rtc::CritScope cs(&recording_lock_);
  return recording_rate_;
}

size_t AudioDeviceBuffer::PlayoutChannels() const {
  rtc::CritScope cs(&playout_lock_);
  return playout_channels_;
}

size_t AudioDeviceBuffer::RecordingChannels() const {
  rtc::CritScope cs(&recording_lock_);
  return recording_channels_;
}

bool AudioDeviceBuffer::Playing() const {
  rtc::CritScope cs(&playout_lock_);
  return playing_;
}

bool AudioDeviceBuffer::Recording() const {
  rtc::CritScope cs(&recording_lock_);
  return recording_;
}

uint64_t AudioDeviceBuffer::DroppedRecordedBlocks() const {
  rtc::CritScope cs(&stats_lock_);
  return dropped_recorded_;
}

void AudioDeviceBuffer::Post(const char* name, void (AudioDeviceBuffer::*step)()) {
  if (queue_ <= 0) return;
  zorva::base::runOnQueue(queue_, anchor_->refId(), name, [step](uint64_t, void* robj) {
    if (robj == nullptr || zorva::base::isFreeOnly(robj)) return;
    AudioDeviceBuffer* self = static_cast<Anchor*>(static_cast<zorva::base::XpalRefObject*>(robj))->buffer;
    (self->*step)();
  });
}

void AudioDeviceBuffer::PostLogStats(LogState state) {
  if (queue_ <= 0) return;
  const char* name = state == LogState::kStart  ? "StartPeriodicLogging"
                     : state == LogState::kStop ? "StopPeriodicLogging"
                                                : "LogStats";
  zorva::base::runOnQueue(queue_, anchor_->refId(), name, [state](uint64_t, void* robj) {
    if (robj == nullptr || zorva::base::isFreeOnly(robj)) return;
    static_cast<Anchor*>(static_cast<zorva::base::XpalRefObject*>(robj))->buffer->LogStats(state);
  });
}

void AudioDeviceBuffer::StartPlayout() {
  rtc::CritScope cs(&playout_lock_);
  if (playing_) return;
  RTC_LOG(Info, "StartPlayout");
  Post("StartPlayout", &AudioDeviceBuffer::ResetPlayoutStats);
  PostLogStats(LogState::kStart);
  if (audio_callback_ != nullptr) audio_callback_->OnPlayoutStarted();
  playout_start_ms_ = rtc::TimeMillis();
  playing_ = true;
}

void AudioDeviceBuffer::StopPlayout() {
  rtc::CritScope cs(&playout_lock_);
  if (!playing_) return;
  RTC_LOG(Info, "StopPlayout");
  playing_ = false;
  PostLogStats(LogState::kStop);
  RTC_LOG(Info, "total playout time: ", rtc::TimeMillis() - playout_start_ms_);
  playout_conversion_ = {};
  playout_resampler_.reset();
}

void AudioDeviceBuffer::StartRecording() {
  rtc::CritScope cs(&recording_lock_);
  if (recording_) return;
  RTC_LOG(Info, "StartRecording");
  Post("StartRecording", &AudioDeviceBuffer::ResetRecordingStats);
  recording_start_ms_ = rtc::TimeMillis();
  recording_ = true;
  only_zeros_recorded_ = true;
}

void AudioDeviceBuffer::StopRecording() {
  rtc::CritScope cs(&recording_lock_);
  if (!recording_) return;
  RTC_LOG(Info, "StopRecording");
  recording_ = false;
  const int64_t elapsed = rtc::TimeMillis() - recording_start_ms_;
  if (elapsed > kStatsIntervalMs) {
    RTC_LOG(Info, "HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): ", only_zeros_recorded_ ? 1 : 0);
  }
  RTC_LOG(Info, "total recording time: ", elapsed);
  recording_conversion_ = {};
  recording_resampler_.reset();
}

void AudioDeviceBuffer::ResetPlayoutStats() {
  rtc::CritScope cs(&stats_lock_);
  stats_.playout_callbacks = 0;
  stats_.played_samples = 0;
  stats_.max_playout_level = 0;
  last_stats_.playout_callbacks = 0;
  last_stats_.played_samples = 0;
}

void AudioDeviceBuffer::ResetRecordingStats() {
  rtc::CritScope cs(&stats_lock_);
  stats_.recorded_callbacks = 0;
  stats_.recorded_samples = 0;
  stats_.max_recorded_level = 0;
  last_stats_.recorded_callbacks = 0;
  last_stats_.recorded_samples = 0;
}

void AudioDeviceBuffer::SetVQEData(int playout_delay_ms, int recording_delay_ms) {
  playout_delay_ms_ = playout_delay_ms;
  recording_delay_ms_ = recording_delay_ms;
}

int32_t AudioDeviceBuffer::SetRecordedBuffer(const int16_t* samples, size_t samples_per_channel) {
  int16_t level = 0;
  {
    rtc::CritScope cs(&recording_lock_);
    const size_t size = samples_per_channel * recording_channels_;
    if (samples == nullptr || size > kMaxBlockSamples) {
      RTC_LOG(Warning, "Ignored recorded block of ", samples_per_channel, " samples x ",
              recording_channels_, " channels");
      recorded_samples_per_channel_ = 0;
      recording_buffer_.clear();
      return 0;
    }
    if (size != recording_buffer_.size()) RTC_LOG(Info, "Size of recording buffer: ", size);
    recording_buffer_.assign(samples, samples + size);
    recorded_samples_per_channel_ = samples_per_channel;
    if (++rec_level_count_ >= kLevelEveryNCallbacks) {
      rec_level_count_ = 0;
      level = MaxAbs(recording_buffer_);
      if (level > 0) only_zeros_recorded_ = false;
    }
  }
  rtc::CritScope cs(&stats_lock_);
  stats_.recorded_callbacks += 1;
  stats_.recorded_samples += samples_per_channel;
  stats_.max_recorded_level = std::max(stats_.max_recorded_level, level);
  return 0;
}

const int16_t* AudioDeviceBuffer::ToEngineFormat(const std::vector<int16_t>& buffer, uint32_t rate,
                                                 size_t channels, std::vector<int16_t>& conversion,
                                                 std::unique_ptr<PushResampler>& resampler,
                                                 uint32_t* engine_rate, size_t* engine_channels) {
  *engine_rate = std::min(rate, kMaxEngineRate);
  *engine_channels = std::min(channels, kMaxEngineChannels);
  if (rate <= kMaxEngineRate && channels <= kMaxEngineChannels) return buffer.data();
  const size_t engine_samples = *engine_rate / 100 * *engine_channels;
  if (conversion.size() < std::max<size_t>(engine_samples, rate * channels / 100)) {
    conversion.resize(std::max<size_t>(engine_samples, rate * channels / 100));
  }
  if (!resampler) resampler = std::make_unique<PushResampler>();
  // A conversion the resampler cannot make leaves silence, never the last
  // block again.
  std::fill(conversion.begin(), conversion.end(), 0);
  RemixAndResample(buffer.data(), rate / 100, channels, static_cast<int>(rate), resampler.get(),
                   conversion.data(), *engine_rate / 100, *engine_channels, static_cast<int>(*engine_rate),
                   kModuleName);
  return conversion.data();
}

int32_t AudioDeviceBuffer::DeliverRecordedData() {
  zorva::commons::ScopedTraceEvent trace(kTraceCategory, "int32_t webrtc::AudioDeviceBuffer::DeliverRecordedData()");
  rtc::CritScope cs(&recording_lock_);
  if (audio_callback_ == nullptr) {
    RTC_LOG(Warning, "Invalid audio transport");
    return 0;
  }
  if (!recording_) return 0;
  if (recording_rate_ == 0 || recording_channels_ == 0) {
    RTC_LOG(Warning, "Invalid sample rate");
    return 0;
  }
  // The engine reads rate / 100 samples per channel whatever was pushed:
  // anything but a whole 10 ms block would let it read past the buffer or
  // skip audio.
  if (recorded_samples_per_channel_ != recording_rate_ / 100 ||
      recording_buffer_.size() != recorded_samples_per_channel_ * recording_channels_) {
    RTC_LOG(Warning, "Dropped recorded block of ", recorded_samples_per_channel_,
            " samples per channel, not 10 ms at ", recording_rate_, " Hz");
    rtc::CritScope stats(&stats_lock_);
    ++dropped_recorded_;
    return 0;
  }
  uint32_t rate = 0;
  size_t channels = 0;
  const int16_t* data = ToEngineFormat(recording_buffer_, recording_rate_, recording_channels_,
                                       recording_conversion_, recording_resampler_, &rate, &channels);
  AudioFrameHandleInfo handle;
  handle.words[0] = static_cast<uint64_t>(rtc::TimeMicros());
  handle.last = 1;
  AudioFrameInfo info{};
  static_assert(sizeof(handle.words) + sizeof(handle.last) <= sizeof(info.bytes));
  std::memcpy(info.bytes, handle.words, sizeof(handle.words));
  std::memcpy(info.bytes + sizeof(handle.words), &handle.last, sizeof(handle.last));
  const int32_t result = audio_callback_->RecordedDataIsAvailable(
      data, rate / 100, 2 * channels, channels, rate,
      static_cast<uint32_t>(std::max(0, playout_delay_ms_ + recording_delay_ms_)), 0, 0, key_pressed_, 0,
      &info);
  if (result == -1) RTC_LOG(Error, "RecordedDataIsAvailable() failed");
  return 0;
}

int32_t AudioDeviceBuffer::SetLoopbackRecordedBuffer(const int16_t* samples, size_t samples_per_channel) {
  rtc::CritScope cs(&loopback_lock_);
  const size_t size = samples_per_channel * loopback_channels_;
  if (samples == nullptr || size > kMaxBlockSamples) {
    loopback_samples_per_channel_ = 0;
    loopback_buffer_.clear();
    return 0;
  }
  loopback_buffer_.assign(samples, samples + size);
  loopback_samples_per_channel_ = samples_per_channel;
  return 0;
}

int32_t AudioDeviceBuffer::DeliverLoopbackRecordedData() {
  rtc::CritScope cs(&loopback_lock_);
  if (loopback_callback_ == nullptr) {
    RTC_LOG(Warning, "Invalid audio transport");
    return 0;
  }
  if (loopback_rate_ == 0 || loopback_channels_ == 0) {
    RTC_LOG(Warning, "Invalid sample rate");
    return 0;
  }
  if (loopback_samples_per_channel_ != loopback_rate_ / 100 ||
      loopback_buffer_.size() != loopback_samples_per_channel_ * loopback_channels_) {
    RTC_LOG(Warning, "Dropped loopback block of ", loopback_samples_per_channel_,
            " samples per channel, not 10 ms at ", loopback_rate_, " Hz");
    return 0;
  }
  uint32_t rate = 0;
  size_t channels = 0;
  const int16_t* data = ToEngineFormat(loopback_buffer_, loopback_rate_, loopback_channels_,
                                       loopback_conversion_, loopback_resampler_, &rate, &channels);
  if (loopback_callback_->LoopbackDataIsAvailable(data, rate / 100, 2 * channels, channels, rate) == -1) {
    RTC_LOG(Error, "DeliverLoopbackRecordedData() failed");
  }
  return 0;
}

int32_t AudioDeviceBuffer::RequestPlayoutData(size_t samples_per_channel) {
  zorva::commons::ScopedTraceEvent trace(
      kTraceCategory, "int32_t webrtc::AudioDeviceBuffer::RequestPlayoutData(size_t) samples_per_channel");
  size_t result = 0;
  size_t channels_out = 0;
  {
    rtc::CritScope cs(&playout_lock_);
    const size_t wanted = std::min(samples_per_channel * playout_channels_, kMaxBlockSamples);
    if (wanted != playout_buffer_.size()) {
      playout_buffer_.assign(wanted, 0);
      RTC_LOG(Info, "Size of playout buffer: ", wanted);
    }
    if (!playing_) {
      RTC_LOG(Warning,
              "Ignore this frame as abnormal play state(audio device buffer has been stop, audio device "
              "callback still active)...");
      return 0;
    }
    if (audio_callback_ == nullptr) {
      RTC_LOG(Warning, "Invalid audio transport");
      return 0;
    }
    if (playout_rate_ == 0 || playout_channels_ == 0 || playout_rate_ * playout_channels_ / 100 > kMaxBlockSamples) {
      RTC_LOG(Warning, "Invalid sample rate");
      return 0;
    }
    const uint32_t rate = std::min(playout_rate_, kMaxEngineRate);
    const size_t channels = std::min(playout_channels_, kMaxEngineChannels);
    const bool convert = playout_rate_ > kMaxEngineRate || playout_channels_ > kMaxEngineChannels;
    const size_t engine_samples = rate / 100 * channels;
    const size_t device_samples = playout_rate_ / 100 * playout_channels_;
    // The engine writes a whole 10 ms block whatever the device asked for:
    // its room is kept at that size.
    int16_t* target = nullptr;
    if (convert) {
      if (playout_conversion_.size() < engine_samples) playout_conversion_.resize(engine_samples);
      if (!playout_resampler_) playout_resampler_ = std::make_unique<PushResampler>();
      target = playout_conversion_.data();
    } else {
      if (playout_buffer_.size() < engine_samples) playout_buffer_.resize(engine_samples);
      target = playout_buffer_.data();
    }
    size_t samples_out = 0;
    if (audio_callback_->NeedMorePlayData(rate / 100, 2 * channels, channels, rate, target, samples_out,
                                          nullptr, nullptr) != 0) {
      RTC_LOG(Error, "NeedMorePlayData() failed");
    }
    result = samples_out == engine_samples ? device_samples : 0;
    if (convert && result > 0) {
      if (playout_buffer_.size() < device_samples) playout_buffer_.resize(device_samples);
      std::fill(playout_buffer_.begin(), playout_buffer_.end(), 0);
      RemixAndResample(playout_conversion_.data(), rate / 100, channels, static_cast<int>(rate),
                       playout_resampler_.get(), playout_buffer_.data(), playout_rate_ / 100, playout_channels_,
                       static_cast<int>(playout_rate_), kModuleName);
    }
    channels_out = playout_channels_;
  }
  int16_t level = 0;
  if (++play_level_count_ >= kLevelEveryNCallbacks) {
    play_level_count_ = 0;
    rtc::CritScope cs(&playout_lock_);
    level = MaxAbs(playout_buffer_);
  }
  {
    rtc::CritScope cs(&stats_lock_);
    stats_.playout_callbacks += 1;
    stats_.played_samples += result / channels_out;
    stats_.max_playout_level = std::max(stats_.max_playout_level, level);
  }
  return static_cast<int32_t>(result / channels_out);
}

int32_t AudioDeviceBuffer::GetPlayoutData(int16_t* destination) {
  rtc::CritScope cs(&playout_lock_);
  if (destination == nullptr || playout_channels_ == 0) return 0;
  std::copy(playout_buffer_.begin(), playout_buffer_.end(), destination);
  return static_cast<int32_t>(playout_buffer_.size() / playout_channels_);
}

void AudioDeviceBuffer::LogDirection(const char* tag, uint32_t rate, uint64_t callbacks, uint64_t samples,
                                     int16_t level, int64_t elapsed_ms) {
  if (rate == 0) return;
  const double per_s = static_cast<double>(samples) / (static_cast<double>(elapsed_ms) / 1000.0);
  if (per_s <= 0) return;
  const long percent = std::lround(std::fabs(per_s - rate) * 100.0 / rate);
  RTC_LOG(Info, tag, elapsed_ms, "msec, ", rate / 1000, "kHz] callbacks: ", callbacks, ", samples: ", samples,
          ", rate: ", std::lround(per_s), ", rate diff: ", percent, "%, level: ", level);
}

void AudioDeviceBuffer::LogStats(LogState state) {
  const int64_t now = rtc::TimeMillis();
  if (state == LogState::kStop) {
    stats_logging_ = false;
    return;
  }
  if (state == LogState::kStart) {
    stats_reports_ = 0;
    last_stats_time_ms_ = now;
    stats_logging_ = true;
  } else if (!stats_logging_) {
    return;
  }
  const int64_t elapsed = now - last_stats_time_ms_;
  last_stats_time_ms_ = now;
  Stats current;
  {
    rtc::CritScope cs(&stats_lock_);
    current = stats_;
    stats_.max_recorded_level = 0;
    stats_.max_playout_level = 0;
  }
  ++stats_reports_;
  if (elapsed > 5000 && stats_reports_ > 2) {
    uint32_t rec_rate = 0;
    uint32_t play_rate = 0;
    {
      rtc::CritScope cs(&recording_lock_);
      rec_rate = recording_rate_;
    }
    {
      rtc::CritScope cs(&playout_lock_);
      play_rate = playout_rate_;
    }
    LogDirection("[REC : ", rec_rate, current.recorded_callbacks - last_stats_.recorded_callbacks,
                 current.recorded_samples - last_stats_.recorded_samples, current.max_recorded_level, elapsed);
    LogDirection("[PLAY: ", play_rate, current.playout_callbacks - last_stats_.playout_callbacks,
                 current.played_samples - last_stats_.played_samples, current.max_playout_level, elapsed);
  }
  last_stats_ = current;

  const int64_t wait = now + kStatsIntervalMs - rtc::TimeMillis();
  if (wait <= 0) {
    RTC_LOG(Warning, "Invalid timer interval: ", wait);
    PostLogStats(LogState::kActive);
    return;
  }
  const xpal_ref_t ref = anchor_->refId();
  timer_ = std::make_unique<zorva::base::XpalTimer>();
  timer_->initOneShot(
      [ref](uint64_t) {
        // Read through the reference: a buffer being destroyed is skipped.
        zorva::base::readRefObject(ref, [](void* obj) {
          static_cast<Anchor*>(static_cast<zorva::base::XpalRefObject*>(obj))->buffer->LogStats(LogState::kActive);
        });
      },
      xpal_tick_now() + static_cast<uint64_t>(wait), queue_);
}

// ---- FineAudioBuffer

FineAudioBuffer::FineAudioBuffer(AudioDeviceBuffer* device_buffer)
    : device_buffer_(device_buffer),
      playout_samples_per_10ms_(device_buffer->PlayoutSampleRate() / 100),
      recording_samples_per_10ms_(device_buffer->RecordingSampleRate() / 100),
      playout_channels_(device_buffer->PlayoutChannels()),
      recording_channels_(device_buffer->RecordingChannels()) {}

void FineAudioBuffer::GetPlayoutData(int16_t* destination, size_t samples, int playout_delay_ms) {
  if (playout_samples_per_10ms_ == 0 || playout_channels_ == 0 || destination == nullptr) return;
  const size_t block = playout_samples_per_10ms_ * playout_channels_;
  while (playout_buffer_.size() < samples) {
    const int32_t got = device_buffer_->RequestPlayoutData(playout_samples_per_10ms_);
    if (got != static_cast<int32_t>(playout_samples_per_10ms_)) {
      std::fill(destination, destination + samples, 0);
      return;
    }
    block_.resize(std::max(block, AudioDeviceBuffer::kMaxBlockSamples));
    const int32_t written = device_buffer_->GetPlayoutData(block_.data());
    // The device buffer's format may have changed under us; take no more
    // than the room made for one block.
    const size_t take = std::min(block, static_cast<size_t>(std::max(0, written)) * playout_channels_);
    playout_buffer_.insert(playout_buffer_.end(), block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(take));
    if (take == 0) {
      std::fill(destination, destination + samples, 0);
      return;
    }
  }
  std::copy(playout_buffer_.begin(), playout_buffer_.begin() + static_cast<std::ptrdiff_t>(samples), destination);
  playout_buffer_.erase(playout_buffer_.begin(), playout_buffer_.begin() + static_cast<std::ptrdiff_t>(samples));
  playout_delay_ms_ = playout_delay_ms;
}

}  // namespace webrtc
