// Spectrum of 10 ms blocks: silence, a bin-centred tone, and a block that is
// downmixed and resampled first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common_audio/audio_log.h"
#include "common_audio/audio_power_bins.h"
#include "fakes/audio_generators.h"

namespace {

// Feeds 10 ms PCM blocks to webrtc::ComputeSpectrum and checks the bins read back through
// Spectrum(), by level in dB or by the position of the strongest bin. Log lines arrive through a
// plain function pointer, which can carry no state, so they are gathered in this global. The
// failure test clears it, hooks the sink, and unhooks it again once the bad blocks are through.
std::vector<std::string> g_spectrum_lines;
void recordSpectrumLine(const char* line) { g_spectrum_lines.emplace_back(line); }

// On a tie max_element returns the first maximum, so a flat spectrum would give 0.
size_t spectrumPeak(const webrtc::ComputeSpectrum& s) {
  const float* b = s.Spectrum();
  return size_t(std::max_element(b, b + s.Bins()) - b);
}

TEST(ComputeSpectrum, SilenceGivesMinus70Everywhere) {
  webrtc::ComputeSpectrum spectrum;
  EXPECT_EQ(spectrum.Bins(), 256u);
  std::vector<int16_t> silence(480, 0);
  spectrum.Process(silence.data(), 480, 1, 48000);
  for (size_t k = 0; k < 256; ++k) ASSERT_NEAR(spectrum.Spectrum()[k], -70.f, 1e-4) << k;
}

TEST(ComputeSpectrum, FullScaleToneAtBin32) {
  webrtc::ComputeSpectrum spectrum;
  // Bins are 48000 / 512 = 93.75 Hz apart, so 3000 Hz falls exactly on bin 32.
  const auto tone = fakes::toS16(fakes::makeTone(3000, 48000, 480, 32767));
  spectrum.Process(tone.data(), 480, 1, 48000);
  EXPECT_EQ(spectrumPeak(spectrum), 32u);
  // 480 of 512 points at amplitude 1: |X| / 512 = 480 / 1024.
  EXPECT_NEAR(spectrum.Spectrum()[32], 20 * std::log10(480.0 / 1024.0), 0.1);
  EXPECT_LT(spectrum.Spectrum()[40], spectrum.Spectrum()[32] - 20);
}

TEST(ComputeSpectrum, StereoSixteenKilohertzIsDownmixedAndResampled) {
  webrtc::ComputeSpectrum spectrum;
  // 1500 Hz in the left channel, silence in the right; settle the resampler.
  const auto left = fakes::makeTone(1500, 16000, 1600, 20000);
  std::vector<int16_t> block(320);
  for (int b = 0; b < 10; ++b) {
    // The blocks are consecutive slices of one tone, so its phase runs on across block borders.
    for (size_t i = 0; i < 160; ++i) {
      block[2 * i] = int16_t(std::lround(left[size_t(b) * 160 + i]));
      block[2 * i + 1] = 0;
    }
    spectrum.Process(block.data(), 160, 2, 16000);
  }
  // 1500 Hz at 48 kHz in 512 points: bin 16.
  EXPECT_EQ(spectrumPeak(spectrum), 16u);
  // Nothing above the 8 kHz band edge of the source.
  EXPECT_LT(spectrum.Spectrum()[120], spectrum.Spectrum()[16] - 40);
}

TEST(ComputeSpectrum, FailedBlocksAreLoggedAndKeepTheSpectrum) {
  g_spectrum_lines.clear();
  webrtc::SetAudioLogSink(&recordSpectrumLine, 0);
  webrtc::ComputeSpectrum spectrum;
  const auto tone = fakes::toS16(fakes::makeTone(3000, 48000, 480, 32767));
  spectrum.Process(tone.data(), 480, 1, 48000);
  const std::vector<float> before(spectrum.Spectrum(), spectrum.Spectrum() + 256);
  // Drops anything the good block logged, so that the count covers the four bad calls alone.
  g_spectrum_lines.clear();
  spectrum.Process(tone.data(), 480, 0, 48000);
  spectrum.Process(tone.data(), 480, 1, 0);
  // 10 ms at 48 kHz is 480 samples, so 479 is one short.
  spectrum.Process(tone.data(), 479, 1, 48000);
  spectrum.Process(nullptr, 480, 1, 48000);
  webrtc::SetAudioLogSink(nullptr, 0);
  EXPECT_EQ(std::vector<float>(spectrum.Spectrum(), spectrum.Spectrum() + 256), before);
  size_t failures = 0;
  for (const auto& line : g_spectrum_lines) {
    failures += line.find("compute_spectrum:58 - SimpleResampler::ProcessResample failed, "
                          "samples_per_channel_: ") != std::string::npos;
  }
  EXPECT_EQ(failures, 4u);
  // The last line belongs to the null block, which was passed with one channel.
  EXPECT_NE(g_spectrum_lines.back().find("num_channels_: 1"), std::string::npos);
}

}  // namespace
