#include "fakes/fake_audio_device.h"

#include <algorithm>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace fakes {

FakeAudioDevice::FakeAudioDevice(Format recording, Format playout)
    : rec_format_(recording), play_format_(playout) {
  buffer_.SetRecordingSampleRate(recording.rate);
  buffer_.SetRecordingChannels(recording.channels);
  buffer_.SetPlayoutSampleRate(playout.rate);
  buffer_.SetPlayoutChannels(playout.channels);
  block_.resize(std::max(recording.rate / 100 * recording.channels, playout.rate / 100 * playout.channels));
}

FakeAudioDevice::~FakeAudioDevice() {
  timer_.reset();
  buffer_.StopRecording();
  buffer_.StopPlayout();
}

void FakeAudioDevice::SetRecordingSource(std::vector<int16_t> samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = std::move(samples);
  source_pos_ = 0;
}

std::vector<int16_t> FakeAudioDevice::Played() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return played_;
}

size_t FakeAudioDevice::Ticks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ticks_;
}

int32_t FakeAudioDevice::PlayoutDelay(uint16_t* delay_ms) const {
  *delay_ms = 0;
  return 0;
}

int32_t FakeAudioDevice::RecordingDelay(uint16_t* delay_ms) const {
  *delay_ms = 0;
  return 0;
}

int32_t FakeAudioDevice::RegisterAudioCallback(webrtc::AudioTransport* transport) {
  return buffer_.RegisterAudioCallback(transport);
}

int32_t FakeAudioDevice::Init() {
  if (!timer_) {
    timer_ = std::make_unique<zorva::base::XpalTimer>([this](uint64_t) { Tick(); }, 10, xpal_mpq_main(), true);
  }
  return 0;
}

int32_t FakeAudioDevice::StereoPlayoutIsAvailable(bool* available) const {
  *available = play_format_.channels >= 2;
  return 0;
}

int32_t FakeAudioDevice::StereoRecordingIsAvailable(bool* available) const {
  *available = rec_format_.channels >= 2;
  return 0;
}

bool FakeAudioDevice::PlayoutIsInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playout_initialized_;
}

int32_t FakeAudioDevice::InitPlayout() {
  std::lock_guard<std::mutex> lock(mutex_);
  playout_initialized_ = true;
  return 0;
}

int32_t FakeAudioDevice::StartPlayout() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!playout_initialized_) return -1;
    playing_ = true;
  }
  buffer_.StartPlayout();
  return 0;
}

int32_t FakeAudioDevice::StopPlayout() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = false;
  }
  buffer_.StopPlayout();
  return 0;
}

bool FakeAudioDevice::Playing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playing_;
}

bool FakeAudioDevice::RecordingIsInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_initialized_;
}

int32_t FakeAudioDevice::InitRecording() {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_initialized_ = true;
  return 0;
}

int32_t FakeAudioDevice::StartRecording() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!recording_initialized_) return -1;
    recording_ = true;
  }
  buffer_.StartRecording();
  return 0;
}

int32_t FakeAudioDevice::StopRecording() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = false;
  }
  buffer_.StopRecording();
  return 0;
}

bool FakeAudioDevice::Recording() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recording_;
}

void FakeAudioDevice::Tick() {
  bool record = false;
  bool play = false;
  const size_t rec_samples = rec_format_.rate / 100 * rec_format_.channels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ticks_;
    record = recording_;
    play = playing_;
    if (record) {
      const size_t take = std::min(rec_samples, source_.size() - std::min(source_pos_, source_.size()));
      std::fill(block_.begin(), block_.end(), 0);
      std::copy_n(source_.begin() + static_cast<std::ptrdiff_t>(std::min(source_pos_, source_.size())), take,
                  block_.begin());
      source_pos_ += rec_samples;
    }
  }
  if (record) {
    buffer_.SetRecordedBuffer(block_.data(), rec_format_.rate / 100);
    buffer_.DeliverRecordedData();
  }
  if (play) {
    const size_t play_samples = play_format_.rate / 100 * play_format_.channels;
    std::vector<int16_t> out(play_samples, 0);
    if (buffer_.RequestPlayoutData(play_format_.rate / 100) > 0) buffer_.GetPlayoutData(out.data());
    std::lock_guard<std::mutex> lock(mutex_);
    played_.insert(played_.end(), out.begin(), out.end());
  }
}

}  // namespace fakes
