/*
 * Smooths the join between the previous output and newly decoded audio already placed in the
 * output buffer. FadeAfter picks a path from the last mode: after concealment the block is ramped
 * up in level and cross-faded with freshly generated concealment, and after comfort noise it is
 * cross-faded with generated noise. Both paths rewrite samples in place from index first, using
 * Q14 weights where 16384 is 1.0.
 */
#include "webrtc/modules/audio_coding/neteq/normal_base.h"

#include <algorithm>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "webrtc/modules/audio_coding/codecs/cng/webrtc_cng.h"
#include "webrtc/modules/audio_coding/neteq/dsp_util.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc::neteq_shared {

namespace {
// A rate of 16000 gives 16, while 44100 fails the check because 100 is left over.
size_t NormalSamplesPerMs(int fs_hz) {
  const int64_t a = fs_hz;
  const int64_t b = 1000;
  RTC_CHECK(a % b == 0, a, " is not evenly divisible by ", b);
  return static_cast<size_t>(a / b);
}
}  // namespace

// A rate of 0 passes the modulo check and gives 0 samples per ms, so the max with 1 prevents a
// division by zero before the body rejects the rate. The slope reads samples_per_ms_, which must
// therefore be declared earlier in the class.
NormalBase::NormalBase(int fs_hz, DecoderDatabaseBase* decoder_database,
                       BackgroundNoiseBase* background_noise, ExpandBase* expand)
    : fs_hz_(fs_hz),
      decoder_database_(decoder_database),
      background_noise_(background_noise),
      expand_(expand),
      samples_per_ms_(NormalSamplesPerMs(fs_hz)),
      default_win_slope_q14_(static_cast<int16_t>(16384 / std::max<size_t>(samples_per_ms_, 1))) {
  RTC_CHECK_GE(fs_hz, 8000);
}

NormalBase::~NormalBase() = default;

// length counts the samples of all channels together, whereas first is an index within each
// channel. output needs at least one channel, and any other last mode leaves it untouched.
void NormalBase::FadeAfter(size_t first, size_t length, int last_mode,
                           AudioMultiVectorBase* output) {
  const size_t length_per_channel = length / output->Channels();
  if (last_mode == kModeExpand) {
    FadeFromExpand(first, length_per_channel, output);
  } else if (last_mode == kModeRfc3389Cng) {
    FadeFromComfortNoise(first, length_per_channel, output);
  }
}

void NormalBase::FadeFromExpand(size_t first, size_t length_per_channel,
                                AudioMultiVectorBase* output) {
  const int fs_mult = fs_hz_ / 8000;
  // This is 6 plus log2 of fs_mult rounded down: 6 at 8 kHz and 8 at 48 kHz.
  const int energy_scale_base = 36 - WebRtcSpl_NormW32(fs_mult);
  expand_->SetParametersForNormalAfterExpand();
  AudioMultiVectorBase expanded(output->Channels());
  expand_->Process(&expanded);
  expand_->Reset();

  // At most the first 8 ms are measured, for example 128 samples at 16 kHz.
  const size_t energy_length = std::min<size_t>(length_per_channel, 64 * static_cast<size_t>(fs_mult));
  std::vector<int16_t> signal(length_per_channel);
  std::vector<int16_t> expanded_channel(expanded.Size());
  const size_t channels = std::min(output->Channels(), expand_->num_channels());
  for (size_t ch = 0; ch < channels; ++ch) {
    (*output)[ch].CopyTo(length_per_channel, first, signal.data());
    expanded[ch].CopyTo(expanded.Size(), 0, expanded_channel.data());

    // The level to start from: the concealment's, or higher when the
    // background noise is close to the new audio's level.
    const int32_t max_abs = WebRtcSpl_MaxAbsValueW16(signal.data(), length_per_channel);
    const int scaling =
        std::max(0, energy_scale_base - WebRtcSpl_NormW32(max_abs * max_abs));
    int32_t energy =
        WebRtcSpl_DotProductWithScale(signal.data(), signal.data(), energy_length, scaling);
    // The energy sum was shifted down by scaling, so the length is shifted equally to keep the
    // quotient a mean square. A short, loud block can shift to 0; the division is then skipped and
    // target stays at full level.
    const int32_t scaled_energy_length = static_cast<int32_t>(energy_length >> scaling);
    int16_t target = 16384;
    if (scaled_energy_length >= 1) {
      energy = energy / scaled_energy_length;
      const int32_t background = background_noise_->Energy(ch);
      if (energy != 0 && energy > background) {
        // Computes sqrt(background / energy) in Q14. With energy 1024 and background 256,
        // local_shift is 4, energy_scaled 16384 and bgn_energy 256 << 18, so ratio is 4096 and
        // target 8192, or half level.
        const int local_shift = WebRtcSpl_NormW32(energy) - 16;
        const int32_t bgn_energy = DspShiftW32(background, local_shift + 14);
        const int16_t energy_scaled = static_cast<int16_t>(DspShiftW32(energy, local_shift));
        const int32_t ratio = WebRtcSpl_DivW32W16(bgn_energy, energy_scaled);
        target = static_cast<int16_t>(
            std::min<int32_t>(16384, WebRtcSpl_SqrtFloor(DspShiftW32(ratio, 14))));
      }
    }
    int32_t mute_factor = std::max<int32_t>(expand_->MuteFactor(ch), target);
    // The ramp reaches full level near the block's end, or sooner through the minimum step. From
    // 8192 over 80 samples at 8 kHz the step is 102, above the minimum of 64. length_per_channel
    // must not be 0, as it is a divisor.
    const int32_t increment = std::max<int32_t>(
        64 / fs_mult, (16384 - mute_factor) / static_cast<int32_t>(length_per_channel));
    for (size_t i = 0; i < length_per_channel; ++i) {
      signal[i] = static_cast<int16_t>((signal[i] * mute_factor + 8192) >> 14);
      mute_factor = std::min<int32_t>(mute_factor + increment, 16384);
    }

    // Fade in from the concealment over one millisecond.
    size_t win_length = samples_per_ms_;
    int32_t win_slope = default_win_slope_q14_;
    // A block shorter than 1 ms gets a steeper slope: 4 samples use 4096 each, so the last one is
    // entirely new audio.
    if (length_per_channel < win_length) {
      win_length = length_per_channel;
      win_slope = static_cast<int32_t>(16384 / win_length);
    }
    win_length = std::min(win_length, expanded_channel.size());
    int32_t win_up = 0;
    for (size_t i = 0; i < win_length; ++i) {
      // Adding the slope first gives sample 0 some new audio already; at 8 kHz the weights run
      // from 2048 to 16384.
      win_up += win_slope;
      signal[i] = static_cast<int16_t>(
          (win_up * signal[i] + (16384 - win_up) * expanded_channel[i] + 8192) >> 14);
    }
    (*output)[ch].OverwriteAt(signal.data(), length_per_channel, first);
  }
}

// Fades channel 0 only; other channels keep their decoded samples.
void NormalBase::FadeFromComfortNoise(size_t first, size_t length_per_channel,
                                      AudioMultiVectorBase* output) {
  const int fs_mult = fs_hz_ / 8000;
  constexpr size_t kCngLength = 48;
  int16_t cng_output[kCngLength] = {0};
  ComfortNoiseDecoder* cng_decoder =
      decoder_database_ ? decoder_database_->GetActiveCngDecoder() : nullptr;
  if (cng_decoder) {
    // If generation fails, the buffer is cleared so that the block fades in from silence and not
    // from partial output.
    if (!cng_decoder->Generate(std::span<int16_t>(cng_output, kCngLength), false)) {
      std::fill(cng_output, cng_output + kCngLength, int16_t{0});
    }
  } else {
    // Without a decoder the block's own start is used, so blending it with itself changes nothing;
    // at 16 kHz both the copy and the window cover 16 samples.
    const size_t n = std::min({static_cast<size_t>(8 * fs_mult), kCngLength, length_per_channel});
    (*output)[0].CopyTo(n, first, cng_output);
  }
  size_t win_length = samples_per_ms_;
  int32_t win_slope = default_win_slope_q14_;
  // Above 48 kHz one millisecond exceeds the noise buffer, so the window is cut to 48 samples. The
  // weight then ends at 341 * 48 = 16368, just under 1.0.
  if (win_length > kCngLength) {
    win_length = kCngLength;
    win_slope = 341;  // 16384 / 48
  }
  win_length = std::min(win_length, length_per_channel);
  AudioVector& channel0 = (*output)[0];
  int32_t win_up = 0;
  for (size_t i = 0; i < win_length; ++i) {
    win_up += win_slope;
    int16_t& x = channel0[first + i];
    x = static_cast<int16_t>((win_up * x + (16384 - win_up) * cng_output[i] + 8192) >> 14);
  }
}

}  // namespace webrtc::neteq_shared
