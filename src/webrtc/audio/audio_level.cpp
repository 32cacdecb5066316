/*
 * Meters loudness by collecting the absolute peak of incoming frames and turning it into a table
 * level on every eleventh one. Between refreshes the readers see the values of the last refresh,
 * while the energy and duration totals grow with each frame. The sample scan runs before the lock
 * is taken, so readers wait only for the short update of the shared fields.
 */
#include "webrtc/audio/audio_level.h"

#include <algorithm>
#include <mutex>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "webrtc/api/audio/audio_frame.h"

namespace webrtc {

namespace {

// The level rises about 3.5 per 128 of peak up to 4095, then in short steps
// of seven levels between long flat stretches, so that loud speech reads
// steadily.
constexpr std::array<uint8_t, 256> kLevelTable = {
    0,   4,   7,   11,  14,  18,  21,  25,  28,  32,  35,  39,  42,  46,  49,  53,
    56,  60,  63,  67,  70,  74,  77,  81,  84,  88,  91,  95,  98,  102, 105, 109,
    112, 112, 112, 112, 112, 112, 112, 112, 112, 116, 119, 123, 126, 130, 133, 137,
    140, 140, 140, 140, 140, 140, 140, 140, 140, 140, 140, 140, 140, 140, 140, 140,
    140, 140, 140, 140, 140, 140, 140, 140, 140, 144, 147, 151, 154, 158, 161, 165,
    168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168,
    168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168, 168,
    168, 172, 175, 179, 182, 186, 189, 193, 196, 196, 196, 196, 196, 196, 196, 196,
    196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196,
    196, 200, 203, 207, 210, 214, 217, 221, 224, 224, 224, 224, 224, 224, 224, 224,
    224, 224, 224, 224, 224, 224, 224, 224, 224, 228, 231, 235, 238, 242, 245, 249,
    252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252,
    252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252,
    252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252, 252,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
};

// Frames between refreshes, counted before the refreshing one.
constexpr int16_t kUpdateFrequency = 10;

}  // namespace

const std::array<uint8_t, 256>& AudioLevel::levelTable() { return kLevelTable; }

AudioLevel::AudioLevel() {
  static std::once_flag spl_once;
  // Runs once per process however many meters are built; a constructor racing with the first one
  // waits until the setup is done.
  std::call_once(spl_once, [] { WebRtcSpl_Init(); });
}

void AudioLevel::ComputeLevel(const AudioFrame& frame, double duration_s) {
  int16_t abs_value = 0;
  if (!frame.muted()) {
    const size_t length = std::min(frame.samples_per_channel_ * frame.num_channels_,
                                   AudioFrame::kMaxDataSizeSamples);
    abs_value = WebRtcSpl_MaxAbsValueW16(frame.data(), length);
  }
  rtc::CritScope cs(&lock_);
  peak_ = std::max(peak_, abs_value);
  // The old count is compared, so it runs from 0 to 10 and the eleventh frame refreshes.
  if (count_++ == kUpdateFrequency) {
    level_full_range_ = peak_;
    count_ = 0;
    // A peak of at most 32767 gives index 255, the last table entry. A peak of 1000 gives index 7
    // and level 25, and the next period then starts from 250.
    level_ = kLevelTable[static_cast<size_t>(peak_ / 128)];
    // The next period starts from a quarter of this peak, so the level
    // decays over a few periods instead of dropping at once.
    peak_ = static_cast<int16_t>(peak_ >> 2);
  }
  // Energy uses the peak of the last refresh, not this frame's own, so it adds nothing until the
  // first refresh. A held peak of 16384 adds about 0.25 x 0.01 = 0.0025 for a 10 ms frame.
  const double ratio = level_full_range_ / 32767.0;
  total_energy_ += ratio * ratio * duration_s;
  total_duration_ += duration_s;
}

uint8_t AudioLevel::Level() const {
  rtc::CritScope cs(&lock_);
  return level_;
}

int16_t AudioLevel::LevelFullRange() const {
  rtc::CritScope cs(&lock_);
  return level_full_range_;
}

void AudioLevel::Clear() {
  rtc::CritScope cs(&lock_);
  peak_ = 0;
  count_ = 0;
  level_ = 0;
  level_full_range_ = 0;
}

double AudioLevel::TotalEnergy() const {
  rtc::CritScope cs(&lock_);
  return total_energy_;
}

double AudioLevel::TotalDuration() const {
  rtc::CritScope cs(&lock_);
  return total_duration_;
}

int AudioLevel::SmoothLevel(int& smoothed, int weight) const {
  // Level() takes the lock itself; `smoothed` belongs to the caller and is not guarded by it.
  // Truncation can stop a rise short of its goal: with weight 2 and level 105, 100 becomes 1010 /
  // 10 = 101, then 1018 / 10 = 101 again.
  smoothed = ((10 - weight) * smoothed + weight * static_cast<int>(Level())) / 10;
  return smoothed;
}

}  // namespace webrtc
