/*
 * Sets up one resampling engine per channel and runs interleaved blocks through them.
 * InitializeIfNeeded chooses the engine kind from the rate pair and rebuilds channels_, and
 * Resample depends on the rates and channel count it stored. A block is split into per-channel
 * source buffers, filtered channel by channel, then interleaved into the output. Filter history
 * lives inside the engines, so blocks must arrive in stream order.
 */
#include "common_audio/resampler/push_resampler.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common_audio/audio_log.h"

namespace webrtc {

namespace {

// Each ordered pair of distinct rates from this set has a row in the polyphase case table, so an
// engine built for such a pair does not take its zero-returning path.
bool pushIsPolyphaseRate(int rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

// The sinc resampler needs blocks longer than its kernel.
constexpr int kPushMinRateHz = 3300;

}  // namespace

PushResampler::~PushResampler() = default;

const PolyphaseResampler* PushResampler::polyphaseForTest(size_t channel) const {
  return channel < channels_.size() ? channels_[channel].polyphase.get() : nullptr;
}

int PushResampler::InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz,
                                      size_t num_channels, std::string_view module) {
  // The module name takes no part in the comparison, so a new name alone neither logs nor switches
  // filters.
  if (src_sample_rate_hz == src_sample_rate_hz_ && dst_sample_rate_hz == dst_sample_rate_hz_ &&
      num_channels == num_channels_) {
    return 0;
  }
  if (!module.empty()) {
    AudioLogLine("push_resampler", 14, 103, 2)
        << "("
        << "module:" << std::string(module) << ", src_sample_rate:" << src_sample_rate_hz
        << ", dest_sample_rate:" << dst_sample_rate_hz
        << ", num_channels:" << static_cast<unsigned long>(num_channels) << ")";
  }
  // Runs before any member is assigned, which is what preserves the working set-up on failure. The
  // limit guards the truncated block size: 3300 Hz gives 33 frames, 3299 Hz only 32.
  if (src_sample_rate_hz < kPushMinRateHz || dst_sample_rate_hz < kPushMinRateHz ||
      num_channels < 1 || num_channels > kMaxChannels) {
    AudioLogLine("push_resampler", 14, 110, 4)
        << "Resampler is invalid, src_sample_rate_hz:" << src_sample_rate_hz
        << ", dst_sample_rate_hz:" << dst_sample_rate_hz
        << ", num_channels:" << static_cast<unsigned long>(num_channels);
    return -1;
  }
  src_sample_rate_hz_ = src_sample_rate_hz;
  dst_sample_rate_hz_ = dst_sample_rate_hz;
  num_channels_ = num_channels;
  // 48000 to 16000 selects polyphase and 44100 to 48000 sinc. Equal rates also land on sinc,
  // though Resample copies those blocks without running the engine.
  kind_ = pushIsPolyphaseRate(src_sample_rate_hz) && pushIsPolyphaseRate(dst_sample_rate_hz) &&
                  src_sample_rate_hz != dst_sample_rate_hz
              ? kPolyphase
              : kSinc;
  std::string lowered(module);
  // The unsigned char cast matters because tolower is undefined for negative values other than
  // EOF.
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool fast = lowered.find("fast") != std::string::npos;

  const size_t src_frames = static_cast<size_t>(src_sample_rate_hz) / 100;
  const size_t dst_frames = static_cast<size_t>(dst_sample_rate_hz) / 100;
  // Clearing first forces fresh elements. With resize alone a surviving channel could keep its old
  // polyphase engine, which Resample prefers over sinc.
  channels_.clear();
  channels_.resize(num_channels);
  for (ChannelResampler& ch : channels_) {
    if (kind_ == kPolyphase) {
      ch.polyphase = std::make_unique<PolyphaseResampler>(src_frames, dst_frames, fast);
    } else {
      ch.sinc = std::make_unique<PushSincResampler>(src_frames, dst_frames);
    }
    ch.source.assign(src_frames, 0);
    ch.destination.assign(dst_frames, 0);
  }
  return 0;
}

size_t PushResampler::Resample(const int16_t* src, size_t src_length, int16_t* dst,
                               size_t dst_capacity) {
  // Before the first successful set-up both rates and the channel count are 0, so a block that
  // fits is copied through at whatever length it has.
  if (src_sample_rate_hz_ == dst_sample_rate_hz_) {
    const size_t block = num_channels_ * static_cast<size_t>(src_sample_rate_hz_ / 100);
    if ((num_channels_ > 0 && src_length != block) || dst_capacity < src_length) return 0;
    if (src_length > 0 && src != dst) std::memmove(dst, src, src_length * sizeof(int16_t));
    return src_length;
  }
  const size_t src_frames = static_cast<size_t>(src_sample_rate_hz_) / 100;
  const size_t dst_frames = static_cast<size_t>(dst_sample_rate_hz_) / 100;
  // Checked before any engine runs, so a refused block leaves the filter history untouched. Stereo
  // 48000 to 16000 needs 960 samples in and room for 320.
  if (src_length != num_channels_ * src_frames || dst_capacity < num_channels_ * dst_frames) {
    return 0;
  }
  // The whole input is copied out before dst is written, so the two may overlap.
  for (size_t c = 0; c < num_channels_; ++c) {
    int16_t* channel_src = channels_[c].source.data();
    for (size_t i = 0; i < src_frames; ++i) channel_src[i] = src[i * num_channels_ + c];
  }
  size_t count = 0;
  for (ChannelResampler& ch : channels_) {
    if (ch.polyphase) {
      count = ch.polyphase->Process(ch.source.data(), src_frames, ch.destination.data());
    } else {
      count = ch.sinc->Resample(ch.source.data(), src_frames, ch.destination.data(), dst_frames);
    }
  }
  for (size_t c = 0; c < num_channels_; ++c) {
    const int16_t* channel_dst = channels_[c].destination.data();
    for (size_t i = 0; i < count; ++i) dst[i * num_channels_ + c] = channel_dst[i];
  }
  return count * num_channels_;
}

}  // namespace webrtc
