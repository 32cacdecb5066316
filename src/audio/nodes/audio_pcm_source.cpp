/*
 * Regroups PCM blocks into 10 ms frames. onPcmInput checks a block, tops up the partial frame left
 * in accumulator_, pushes each full frame through OnFrame and keeps the remainder for the next
 * call. startAccumulator begins a frame and stamps it from the block that supplied its first
 * samples.
 */
#include "audio/nodes/audio_pcm_source.h"

#include <cstring>

#include "base/log/log.h"
#include "commons/clock.h"

namespace zorva::audio {
namespace {

constexpr const char* kPcmSourceTag = "[APS]";
// The highest rate whose 10 ms still fits one frame (mono).
constexpr int kMaxRateHz = 384000;

// The packet information the source stamps on each frame: the input's pts
// and the time the frame was started.
struct PcmPacketInfo {
  int64_t pts;
  int64_t time_ms;
};
// Guards the memcpy into info.bytes in startAccumulator.
static_assert(sizeof(PcmPacketInfo) <= sizeof(webrtc::AudioFrameInfo));

}  // namespace

AudioPcmSource::AudioPcmSource(bool keep_last_frame)
    : accumulator_(std::make_unique<webrtc::AudioFrame>()) {
  SetKeepLastFrame(keep_last_frame);
}

AudioPcmSource::~AudioPcmSource() {
  base::log(base::kLogInfo, "%s: AudioPcmSource::~dtor(%p)", kPcmSourceTag, static_cast<void*>(this));
}

void AudioPcmSource::startAccumulator(const rtc::AudioFrame& input, const int16_t* samples,
                                      size_t count) {
  const int64_t now = static_cast<int64_t>(commons::currentTimeMs());
  webrtc::AudioFrameInfo info{};
  const PcmPacketInfo packet{input.presentationMs, now};
  std::memcpy(info.bytes, &packet, sizeof(packet));
  accumulator_->UpdateFrame(static_cast<uint32_t>(input.renderTimeMs), samples, count,
                            input.samplesPerSec, webrtc::AudioFrame::kNormalSpeech,
                            webrtc::AudioFrame::kVadUnknown, static_cast<size_t>(input.channels),
                            nullptr, static_cast<uint64_t>(input.presentationMs), &info,
                            input.audioTrackNumber);
  accumulator_->elapsed_time_ms_ = now;
}

int AudioPcmSource::onPcmInput(const rtc::AudioFrame& input) {
  // The record may come from any caller: refuse what cannot be 16-bit PCM
  // of one or two channels before reading a sample.
  if (input.buffer == nullptr || input.samplesPerChannel < 0 || input.channels < 1 ||
      input.channels > 2 || input.samplesPerSec < 100 || input.samplesPerSec > kMaxRateHz) {
    return -2;
  }
  const size_t channels = static_cast<size_t>(input.channels);
  // Samples per channel in 10 ms, rounded down: 48000 Hz gives 480, 22050 Hz gives 220. The 100 Hz
  // minimum keeps this at 1 or more; a step of 0 would make the loop below endless.
  const size_t step = static_cast<size_t>(input.samplesPerSec) * 10 / 1000;
  // The rate cap above only covers mono, so the channel count is brought in here.
  if (step * channels > webrtc::AudioFrame::kMaxDataSizeSamples) return -2;

  if (input.samplesPerSec != accumulator_->sample_rate_hz_ ||
      channels != accumulator_->num_channels_) {
    accumulator_->Reset();
  }
  // An equal pts counts as a regression too, and 0 is exempt. This only warns; the block is still
  // used.
  if (input.presentationMs != 0 && last_pts_ >= input.presentationMs) {
    base::log(base::kLogWarning, "[pts debug] pts regression: %d, last:%d",
              static_cast<int>(input.presentationMs), static_cast<int>(last_pts_));
  }
  last_pts_ = input.presentationMs;

  size_t remaining = static_cast<size_t>(input.samplesPerChannel);
  const int16_t* position = static_cast<const int16_t*>(input.buffer);
  // With a step of 480, 300 samples buffered and a block of 700, the first pass takes 180 and
  // pushes, the second takes 480 and pushes, and 40 stay for the next call.
  while (accumulator_->samples_per_channel_ + remaining >= step) {
    const size_t buffered = accumulator_->samples_per_channel_;
    size_t consumed;
    if (buffered > 0) {
      consumed = step - buffered;
      std::memcpy(accumulator_->mutable_data() + buffered * channels, position,
                  consumed * channels * sizeof(int16_t));
      accumulator_->samples_per_channel_ = step;
    } else {
      consumed = step;
      startAccumulator(input, position, step);
    }
    remaining -= consumed;
    // These two come from the block that completes the frame, while its pts stays that of the
    // block that began it.
    accumulator_->extra_value_c_ = input.audioTrackNumber;
    accumulator_->extra_value_a_ = static_cast<uint64_t>(input.renderTimeMs) * 1000u;
    const int result = OnFrame(*accumulator_);
    // Emptied before the result is looked at, so a frame that failed is not pushed again with the
    // next block.
    accumulator_->Reset();
    position += consumed * channels;
    if (result != 0) return result;
  }
  if (remaining == 0) return 0;
  const size_t buffered = accumulator_->samples_per_channel_;
  if (buffered > 0) {
    std::memcpy(accumulator_->mutable_data() + buffered * channels, position,
                remaining * channels * sizeof(int16_t));
    // Still below step, or the loop would have gone on.
    accumulator_->samples_per_channel_ = buffered + remaining;
  } else {
    startAccumulator(input, position, remaining);
  }
  return 0;
}

}  // namespace zorva::audio
