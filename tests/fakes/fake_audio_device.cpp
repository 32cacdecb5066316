/*
 * Simulates sound hardware by letting a repeating timer stand in for the capture and playout
 * interrupts. Init creates the timer, and each firing runs Tick, which feeds source samples into
 * the device buffer and collects what the buffer returns for playout. The Start and Stop calls
 * only flip flags and notify the buffer, so audio moves only while both the timer exists and the
 * matching flag is set. One mutex guards the flags, counters, observer and sample stores, and it
 * is released before calls into the buffer or the observer.
 */
#include "fakes/fake_audio_device.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "common_audio/wav_header.h"

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace fakes {

// The shared block holds one 10 ms tick of the larger format: 48000 Hz stereo against 16000 Hz
// mono gives max(960, 160) = 960 samples.
FakeAudioDevice::FakeAudioDevice(Format recording, Format playout)
    : rec_format_(recording), play_format_(playout) {
  buffer_.SetRecordingSampleRate(recording.rate);
  buffer_.SetRecordingChannels(recording.channels);
  buffer_.SetPlayoutSampleRate(playout.rate);
  buffer_.SetPlayoutChannels(playout.channels);
  block_.resize(std::max(recording.rate / 100 * recording.channels, playout.rate / 100 * playout.channels));
}

FakeAudioDevice::~FakeAudioDevice() {
  // The timer goes first because its callback captures this object and uses the buffer.
  timer_.reset();
  buffer_.StopRecording();
  buffer_.StopPlayout();
}

void FakeAudioDevice::SetRecordingSource(std::vector<int16_t> samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = std::move(samples);
  // Rewinding makes the next recording tick start at the first new sample, however far the old
  // source had been read.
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

bool FakeAudioDevice::SetRecordingSourceWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < webrtc::kWavHeaderSize || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  // WAV fields are little-endian, so they are assembled byte by byte: 0x80 0xBB becomes 0xBB80,
  // which is 48000.
  const auto u16 = [&](size_t off) { return static_cast<uint32_t>(bytes[off] | (bytes[off + 1] << 8)); };
  const auto u32 = [&](size_t off) { return u16(off) | (u16(off + 2) << 16); };
  // Walk the chunks: the format first, then the data.
  size_t pos = 12;
  bool format_ok = false;
  while (pos + 8 <= bytes.size()) {
    const uint32_t size = u32(pos + 4);
    const size_t body = pos + 8;
    if (std::memcmp(bytes.data() + pos, "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size()) {
      // Format tag 1 is integer PCM; tag, channels, rate and bit depth must all match, as nothing
      // here resamples or remixes.
      format_ok = u16(body) == 1 && u16(body + 2) == rec_format_.channels && u32(body + 4) == rec_format_.rate &&
                  u16(body + 14) == 16;
    } else if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      // A data chunk is accepted only after a matching format chunk, so a mismatched format is
      // rejected here.
      if (!format_ok) return false;
      // The declared size is capped at the bytes present, and halving drops an odd last byte: 1000
      // declared with 501 left gives 250 samples.
      const size_t available = std::min<size_t>(size, bytes.size() - body) / 2;
      std::vector<int16_t> samples(available);
      std::memcpy(samples.data(), bytes.data() + body, available * 2);
      // This call takes the mutex itself, so it must not be held here.
      SetRecordingSource(std::move(samples));
      return true;
    }
    if (size > bytes.size()) return false;
    // RIFF pads chunks to an even length, so a 5-byte body advances by 6.
    pos = body + size + (size & 1);
  }
  return false;
}

bool FakeAudioDevice::WritePlayedWav(const std::string& path) const {
  // Working on a copy keeps the mutex free during file output and makes the header's count agree
  // with the data written.
  const std::vector<int16_t> played = Played();
  const int rate = static_cast<int>(play_format_.rate);
  // The count covers samples of all channels together, at 2 bytes each.
  if (!webrtc::CheckWavParameters(play_format_.channels, rate, webrtc::kWavFormatPcm, 2, played.size())) return false;
  uint8_t header[webrtc::kWavHeaderSize];
  webrtc::WriteWavHeader(header, play_format_.channels, rate, webrtc::kWavFormatPcm, 2, played.size());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(header), sizeof(header));
  out.write(reinterpret_cast<const char*>(played.data()), static_cast<std::streamsize>(played.size() * 2));
  return static_cast<bool>(out);
}

bool FakeAudioDevice::RaiseEvents(const std::function<void(webrtc::AudioDeviceEventCallback&)>& raise) {
  webrtc::AudioDeviceEventCallback* observer = eventObserver();
  if (observer == nullptr) return false;
  // The mutex is not held here, so the callback may call back into the device. Capturing by
  // reference is valid because the join below outlasts the thread's work.
  std::thread device_thread([&] { raise(*observer); });
  device_thread.join();
  return true;
}

webrtc::AudioDeviceEventCallback* FakeAudioDevice::eventObserver() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observer_;
}

int FakeAudioDevice::MalfunctionChecks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return malfunction_checks_;
}

int FakeAudioDevice::Terminations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminations_;
}

int32_t FakeAudioDevice::Terminate() {
  // Ends ticking but leaves the playing and recording flags as they were; a later Init creates a
  // new timer and resumes from them.
  timer_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  ++terminations_;
  return 0;
}

int32_t FakeAudioDevice::RegisterAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
  return 0;
}

void FakeAudioDevice::AudioDeviceMalfunctionCheck() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++malfunction_checks_;
}

int32_t FakeAudioDevice::Reconfigure(int32_t /*recording_rate_hz*/, int32_t /*playout_rate_hz*/) {
  // The formats are fixed at construction; reopening forgets the observer,
  // as a device that was reopened does.
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = nullptr;
  return 0;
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
  // A repeated Init keeps the running timer, so ticks are not doubled.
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
    // Starting needs an earlier InitPlayout; without it neither the flag nor the buffer changes.
    if (!playout_initialized_) return -1;
    playing_ = true;
  }
  buffer_.StartPlayout();
  return 0;
}

// The initialized flag survives a stop, so playout can start again without another InitPlayout.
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
    // Same precondition as playout: InitRecording must come first.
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

// Takes the flags and the source block under the mutex, then talks to the buffer without it,
// because the audio callback may reach device methods that lock the same non-recursive mutex.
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
      // The inner min stops the unsigned subtraction from wrapping once the position is past the
      // end. With 1000 samples, position 960 and 480 per tick, 40 are taken and the rest of the
      // block stays zero.
      const size_t take = std::min(rec_samples, source_.size() - std::min(source_pos_, source_.size()));
      std::fill(block_.begin(), block_.end(), 0);
      std::copy_n(source_.begin() + static_cast<std::ptrdiff_t>(std::min(source_pos_, source_.size())), take,
                  block_.begin());
      // Advances by a full tick even when fewer samples were copied, so the position can pass the
      // end of the source.
      source_pos_ += rec_samples;
    }
  }
  if (record) {
    // The buffer wants samples per channel, hence no channel factor, unlike the count used for
    // copying.
    buffer_.SetRecordedBuffer(block_.data(), rec_format_.rate / 100);
    buffer_.DeliverRecordedData();
  }
  if (play) {
    const size_t play_samples = play_format_.rate / 100 * play_format_.channels;
    std::vector<int16_t> out(play_samples, 0);
    // When no data is delivered the zeros remain, so each playing tick appends exactly 10 ms and
    // the played audio keeps its timing.
    if (buffer_.RequestPlayoutData(play_format_.rate / 100) > 0) buffer_.GetPlayoutData(out.data());
    std::lock_guard<std::mutex> lock(mutex_);
    played_.insert(played_.end(), out.begin(), out.end());
  }
}

}  // namespace fakes
