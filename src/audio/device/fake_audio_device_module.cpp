#include "audio/device/fake_audio_device_module.h"

#include <algorithm>

#include "base/log/log.h"
#include "webrtc/modules/audio_device/audio_device_buffer.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {
constexpr const char* kFadmTag = "[FADM]";
}  // namespace

std::shared_ptr<FakeAudioDeviceModule> FakeAudioDeviceModule::create() {
  return std::shared_ptr<FakeAudioDeviceModule>(new FakeAudioDeviceModule(), base::destroyRefObject());
}

FakeAudioDeviceModule::FakeAudioDeviceModule()
    : recording_buffer_(std::make_shared<webrtc::AudioDeviceBuffer>()),
      task_(new base::XpalTask(2, 1, xpal_mpq_main(), 1, 0)) {
  recording_buffer_->SetRecordingSampleRate(kRecordingRate);
  recording_buffer_->SetRecordingChannels(1);
}

FakeAudioDeviceModule::~FakeAudioDeviceModule() {
  StopPlayout();
  StopTimer();
  task_.reset();
  fine_buffer_.reset();
  playout_buffer_.reset();
  recording_buffer_.reset();
}

int FakeAudioDeviceModule::SetPlayoutParameters(int sample_rate_hz, int channels) {
  if (playout_buffer_ && playout_buffer_->PlayoutSampleRate() == static_cast<uint32_t>(sample_rate_hz) &&
      playout_buffer_->PlayoutChannels() == static_cast<size_t>(channels)) {
    return 0;
  }
  auto buffer = std::make_shared<webrtc::AudioDeviceBuffer>(static_cast<uint32_t>(std::max(sample_rate_hz, 0)),
                                                            static_cast<size_t>(std::max(channels, 0)));
  fine_buffer_ = std::make_shared<webrtc::FineAudioBuffer>(buffer.get());
  playout_buffer_ = std::move(buffer);
  return 0;
}

int FakeAudioDeviceModule::RegisterPlayoutCallback(webrtc::AudioTransport* transport) {
  if (!playout_buffer_) return -1;
  return playout_buffer_->RegisterAudioCallback(transport);
}

int FakeAudioDeviceModule::StartPlayout() {
  if (playout_buffer_) playout_buffer_->StartPlayout();
  return 0;
}

int FakeAudioDeviceModule::StopPlayout() {
  if (playout_buffer_) playout_buffer_->StopPlayout();
  return 0;
}

int FakeAudioDeviceModule::playoutSampleRate() const {
  return playout_buffer_ ? static_cast<int>(playout_buffer_->PlayoutSampleRate()) : 0;
}

int FakeAudioDeviceModule::playoutChannels() const {
  return playout_buffer_ ? static_cast<int>(playout_buffer_->PlayoutChannels()) : 0;
}

int FakeAudioDeviceModule::PullPlayoutData(int16_t* destination, const rtc::AudioPcmDataInfo& info) {
  if (!fine_buffer_ || !playout_buffer_) return -1;
  const size_t channels = playout_buffer_->PlayoutChannels();
  // The caller's buffer is as large as its own record says: a record of
  // another channel count, or more than a second, is not trusted.
  if (info.channelNum < 0 || static_cast<size_t>(info.channelNum) != channels) return -2;
  if (info.samplesPerChannel > std::max<uint64_t>(playout_buffer_->PlayoutSampleRate(), 100)) return -2;
  const size_t n = static_cast<size_t>(info.samplesPerChannel) * channels;
  if (destination == nullptr && n != 0) return -2;
  if (playout_buffer_->PlayoutSampleRate() / 100 == 0) {
    // No 10 ms chunk can be asked for at this rate: silence, not stale data.
    std::fill(destination, destination + n, int16_t{0});
    return 0;
  }
  fine_buffer_->GetPlayoutData(n == 0 ? nullptr : destination, n, 0);
  return 0;
}

int FakeAudioDeviceModule::RegisterRecordingCallback(webrtc::AudioTransport* transport) {
  if (!recording_buffer_) return -1;
  return recording_buffer_->RegisterAudioCallback(transport);
}

int FakeAudioDeviceModule::StartTimer() {
  if (started_.load()) {
    base::log(base::kLogWarning, "%s already started mix", kFadmTag);
    return -1;
  }
  recording_buffer_->StartRecording();
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onTimerTick(); }, 10, xpal_mpq_main(), true);
  {
    ::rtc::CritScope cs(&mutex_);
    started_.store(true);
    delivered_ = 0;
  }
  base::log(base::kLogInfo, "%s fake adm timer start", kFadmTag);
  return 0;
}

int FakeAudioDeviceModule::StopTimer() {
  {
    ::rtc::CritScope cs(&mutex_);
    started_.store(false);
  }
  if (recording_buffer_) recording_buffer_->StopRecording();
  if (timer_) {
    timer_.reset();
    base::log(base::kLogInfo, "%s fake adm timer stop", kFadmTag);
  }
  return 0;
}

void FakeAudioDeviceModule::onTimerTick() {
  if (!started_.load() || !recording_buffer_) return;
  const int64_t now = xpal_time_ms();
  uint64_t target = 1;
  {
    ::rtc::CritScope cs(&mutex_);
    if (delivered_ == 0 || now < start_time_ms_) {
      start_time_ms_ = now;
      delivered_ = 0;
    } else {
      target = static_cast<uint64_t>((now - start_time_ms_) / 10) + 1;
      if (target < delivered_ || target - delivered_ > static_cast<uint64_t>(max_lag_)) {
        // Behind by more than the lag allows (or the count went wrong): the
        // backlog is dropped rather than sent in a burst.
        start_time_ms_ = now;
        delivered_ = 0;
        target = 1;
      }
    }
  }
  // The closure is the one allocation of a tick; a refused post is covered
  // by the next tick's target.
  task_->postTask("OnExternalTimer", [this, target] { deliver(target); });
}

void FakeAudioDeviceModule::deliver(uint64_t target) {
  ::rtc::CritScope cs(&mutex_);
  if (!started_.load()) return;
  while (delivered_ < target) {
    ++delivered_;
    recording_buffer_->SetVQEData(0, kRecordingDelayMs);
    recording_buffer_->SetRecordedBuffer(silent_, kRecordingSamples);
    recording_buffer_->DeliverRecordedData();
  }
}

}  // namespace zorva::audio
