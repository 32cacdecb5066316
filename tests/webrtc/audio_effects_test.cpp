// The compressor, volume gain, noise gate and dump file of the audio path.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common_audio/wav_header.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_compressor.h"
#include "webrtc/audio/audio_dump_file.h"
#include "webrtc/audio/noise_gate.h"
#include "webrtc/audio/volume_gain.h"

namespace {

// Callers pass temporary vectors, so the frame must hold its own copy of the samples. data.size()
// has to be a multiple of channels, as the division drops any remainder.
std::unique_ptr<webrtc::AudioFrame> effectsFrame(const std::vector<int16_t>& data,
                                                 size_t channels, int rate = 48000) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  frame->UpdateFrame(0, data.data(), data.size() / channels, rate,
                     webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, channels,
                     nullptr, 0, nullptr, 0);
  return frame;
}

// Trusts the frame's own counts for the length, so a test that spoils them must restore them
// before calling this.
std::vector<int16_t> effectsSamples(const webrtc::AudioFrame& frame) {
  const int16_t* d = frame.data();
  return std::vector<int16_t>(d, d + frame.samples_per_channel_ * frame.num_channels_);
}

// A fresh directory under the test temp dir, removed at the end.
class EffectsTempDir {
 public:
  EffectsTempDir() {
    // The process id and test name keep parallel runs apart. current_test_info() is null outside a
    // running test, so an object of this class may only be made inside one.
    path_ = std::filesystem::temp_directory_path() /
            ("zp_dump_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(path_);
  }
  ~EffectsTempDir() {
    std::error_code ec;
    // The overload taking an error code reports failure without throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file that can't be opened gives an empty vector, so callers notice it through their size
// checks.
std::vector<uint8_t> effectsReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    // An int, because a char could not tell the byte 0xFF from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

uint32_t effectsLe32(const std::vector<uint8_t>& b, size_t off) {
  // The top byte is widened before the shift, since 0x80 or more shifted by 24 would not fit in an
  // int. The caller makes sure that off + 3 is inside the vector.
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

TEST(VolumeGain, NearUnityIsUntouchedAndAttenuationRounds) {
  const std::vector<int16_t> in = {3, -3, 1, -1, 32767, -32768, 0, 101};
  webrtc::VolumeGain gain;
  gain.SetGain(1.01f);
  auto frame = effectsFrame(in, 1);
  gain.Apply(*frame);
  EXPECT_EQ(effectsSamples(*frame), in);

  // Halves round away from zero: 3 becomes 1.5 and then 2, -3 becomes -2, and 101 becomes 50.5 and
  // then 51. Plain truncation would give 1, -1 and 50.
  gain.SetGain(0.5f);
  frame = effectsFrame(in, 1);
  gain.Apply(*frame);
  EXPECT_EQ(effectsSamples(*frame),
            (std::vector<int16_t>{2, -2, 1, -1, 16384, -16384, 0, 51}));

  // Clamped to 0..4; zero silences.
  gain.SetGain(-1.f);
  EXPECT_EQ(gain.gain(), 0.f);
  frame = effectsFrame(in, 1);
  gain.Apply(*frame);
  EXPECT_EQ(effectsSamples(*frame), std::vector<int16_t>(in.size(), 0));
  gain.SetGain(9.f);
  EXPECT_EQ(gain.gain(), 4.f);
  // Not a number ends as silence instead of being carried into the sample arithmetic.
  gain.SetGain(std::nanf(""));
  EXPECT_EQ(gain.gain(), 0.f);
}

TEST(VolumeGain, SoftClipTableRisesThroughItsKnots) {
  const auto& table = webrtc::VolumeGain::softClipTable();
  const std::array<float, 9> knots = {0.0577f, 0.0996f, 0.2116f, 0.3590f, 0.5000f,
                                      0.6050f, 0.6702f, 0.7158f, 0.7512f};
  // The knots sit 16 entries apart, from index 0 to index 128.
  for (size_t k = 0; k < knots.size(); ++k) EXPECT_FLOAT_EQ(table[16 * k], knots[k]);
  // Strictly rising, so a louder input is always reduced by a larger share than a quieter one.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_GT(table[i], table[i - 1]) << i;
}

TEST(VolumeGain, AmplificationSoftClipsByTheInterpolatedTable) {
  webrtc::VolumeGain gain;
  // Just above unity, yet no longer in the untouched range that 1.01 falls into.
  gain.SetGain(1.03f);
  const std::vector<int16_t> in = {32767, -32768, 1000, 0};
  auto frame = effectsFrame(in, 1);
  gain.Apply(*frame);
  const auto& table = webrtc::VolumeGain::softClipTable();
  const float b = 1.03f * 1.1f / 32768.f;
  // Works out one sample independently: scale it, look up how much to take off by its magnitude,
  // then round back to 16 bits. For 1000, c is about 0.0346 and d about 1.106, so the reduction
  // lies a tenth of the way from entry 1 to entry 2.
  auto expected = [&](int16_t s) {
    float c = s * b;
    const float d = 32.f * std::fabs(c);
    const int i = static_cast<int>(d);
    // The table holds the share to remove, not the share to keep, hence the factor 1 - r below.
    const float r = table[static_cast<size_t>(i)] +
                    (table[static_cast<size_t>(i) + 1] - table[static_cast<size_t>(i)]) * (d - i);
    c *= 1.f - r;
    if (c >= 1.f) return int16_t{32767};
    if (c <= -1.f) return int16_t{-32768};
    // The two signs scale differently because the int16_t range is uneven. Zero takes the second
    // branch, where -0.5 is truncated back to 0.
    return c > 0 ? static_cast<int16_t>(c * 32767.f + 0.5f) : static_cast<int16_t>(c * 32768.f - 0.5f);
  };
  // Full scale lands at 36.3 on the table: well under full scale, not wrapped.
  const float d_full = 32.f * 32767.f * b;
  EXPECT_NEAR(d_full, 36.3f, 0.1f);
  const auto out = effectsSamples(*frame);
  EXPECT_EQ(out[0], expected(32767));
  EXPECT_EQ(out[1], expected(-32768));
  EXPECT_EQ(out[2], expected(1000));
  EXPECT_EQ(out[3], 0);
  // Position 36.3 lies between the knots at 32 and 48, so 21 to 36 percent is removed from 1.133
  // and the result stays between about 0.73 and 0.89 of full scale.
  EXPECT_GT(out[0], 24000);
  EXPECT_LT(out[0], 32767);
  EXPECT_LT(out[1], -24000);
}

TEST(NoiseGate, ClosesAfterTheHoldOfSilencePlusTheRelease) {
  webrtc::NoiseGate gate;
  gate.SetEnabled(true);
  gate.SetThreshold(0.f);
  // Opening: the first sample still sees the closed gate.
  auto open = effectsFrame(std::vector<int16_t>(480, 1000), 1);
  gate.Process(*open);
  EXPECT_EQ(open->data()[0], 0);
  EXPECT_GT(open->data()[1], 0);
  // The gain is still below a tenth at the second sample, so the gate opens along a curve and not
  // in one jump.
  EXPECT_LT(open->data()[1], 100);
  EXPECT_GT(gate.gainForTest(), 0.999f);
  // Kept as the reference for the hold and release checks, because the gain only approaches 1 and
  // need not equal it.
  const float opened = gate.gainForTest();

  // 4800 silent samples hold the gain; the release starts after them.
  for (int i = 0; i < 10; ++i) {
    auto silent = effectsFrame(std::vector<int16_t>(480, 0), 1);
    gate.Process(*silent);
  }
  // Exact equality is meant: during the hold the gain isn't touched at all.
  EXPECT_EQ(gate.gainForTest(), opened);
  // The next silent frame starts the release.
  auto probe = effectsFrame(std::vector<int16_t>(480, 0), 1);
  gate.Process(*probe);
  EXPECT_LT(gate.gainForTest(), opened);
  // After the release time (0.1 s) the gain has fallen to about a ninth.
  for (int i = 0; i < 9; ++i) {
    auto silent = effectsFrame(std::vector<int16_t>(480, 0), 1);
    gate.Process(*silent);
  }
  // The probe and the nine frames after it make 4800 samples, which is 0.1 s at 48 kHz. The wide
  // tolerance leaves room for the release starting a sample early or late.
  EXPECT_NEAR(gate.gainForTest(), opened / 9.f, 0.01f);
}

TEST(NoiseGate, DisabledOrOddFramesAreLeftAlone) {
  webrtc::NoiseGate gate;
  const std::vector<int16_t> in(480, 1000);
  // The gate starts out disabled, so the samples must come back bit for bit.
  auto frame = effectsFrame(in, 1);
  gate.Process(*frame);
  EXPECT_EQ(effectsSamples(*frame), in);

  gate.SetEnabled(true);
  gate.SetThreshold(500.f);
  // A new rate each call recomputes the coefficients; nothing breaks.
  const int rates[] = {16000, 48000, 8000, 44100, 32000};
  for (int i = 0; i < 10; ++i) {
    const int rate = rates[i % 5];
    // Each frame is 10 ms at its own rate, from 80 samples at 8000 Hz to 480 at 48000. The gain
    // carries over between them, which is why it can be near 1 after ten frames.
    auto f = effectsFrame(std::vector<int16_t>(static_cast<size_t>(rate / 100), 1000), 1, rate);
    gate.Process(*f);
  }
  EXPECT_GT(gate.gainForTest(), 0.9f);
  auto zero_rate = effectsFrame(in, 1);
  // Set after the frame is filled, so only the rate is wrong. The gate's time constants depend on
  // the rate, and the frame is passed over instead.
  zero_rate->sample_rate_hz_ = 0;
  gate.Process(*zero_rate);
  EXPECT_EQ(effectsSamples(*zero_rate), in);
  auto corrupt = effectsFrame(in, 1);
  corrupt->samples_per_channel_ = 5000;
  gate.Process(*corrupt);  // refused: longer than the storage
  // effectsSamples reads as many samples as this count says, so the real length has to be back
  // before the comparison.
  corrupt->samples_per_channel_ = 480;
  EXPECT_EQ(effectsSamples(*corrupt), in);
}

TEST(AudioCompressor, ParametersAreClamped) {
  struct Case {
    float threshold, ratio, knee, attack, release, makeup;
    float want_threshold, want_ratio, want_knee, want_attack, want_release, want_makeup;
  };
  // Six inputs, then the six values expected in the same order. The first row has the threshold
  // too high and the rest too low, the second row the reverse, and the third lies inside every
  // range. Together they pin both ends, such as -50 to 0 for the threshold and 1 to 50 for the
  // ratio.
  const Case cases[] = {
      {10.f, 0.5f, -1.f, -1.f, -1.f, -20.f, 0.f, 1.f, 0.f, 0.f, 0.f, -10.f},
      {-90.f, 90.f, 30.f, 9.f, 9.f, 40.f, -50.f, 50.f, 20.f, 4.f, 4.f, 24.f},
      {-10.f, 5.f, 3.f, 0.05f, 0.2f, 2.f, -10.f, 5.f, 3.f, 0.05f, 0.2f, 2.f},
  };
  for (const Case& c : cases) {
    webrtc::AudioCompressor comp(48000, 1, c.threshold, c.ratio, c.knee, c.attack, c.release,
                                 c.makeup);
    EXPECT_EQ(comp.thresholdDb(), c.want_threshold);
    EXPECT_EQ(comp.ratio(), c.want_ratio);
    EXPECT_EQ(comp.kneeDb(), c.want_knee);
    EXPECT_EQ(comp.attackS(), c.want_attack);
    EXPECT_EQ(comp.releaseS(), c.want_release);
    EXPECT_EQ(comp.makeupDb(), c.want_makeup);
  }
  webrtc::AudioCompressor defaults(48000, 1);
  // 2.1972246 is the natural logarithm of 9, so the coefficient applied once per sample leaves a
  // ninth after the given time. With the default attack of 0.05 s that takes 2400 samples at 48
  // kHz.
  EXPECT_NEAR(defaults.attackCoefficient(), std::exp(-2.1972246 / (48000 * 0.05)), 1e-6);
  EXPECT_NEAR(defaults.releaseCoefficient(), std::exp(-2.1972246 / (48000 * 0.2)), 1e-6);
}

TEST(AudioCompressor, OutOfRangeThresholdAndRatioActAsZeroDbAndOne) {
  webrtc::AudioCompressor comp(48000, 2, 10.f, 0.5f);
  comp.SetEnabled(true);
  std::vector<int16_t> in(960);
  // Sweeps the 16-bit range in steps of 331 and wraps around several times. The subtraction is
  // unsigned, and the cast brings it back into range: i = 0 gives -32768.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>((i * 331) % 65536 - 32768);
  auto frame = effectsFrame(in, 2);
  auto side = effectsFrame(in, 2);
  comp.Process(*frame, *side);
  // At a ratio of 1 there is nothing to reduce, so even the loudest samples must come back without
  // a rounding change.
  EXPECT_EQ(effectsSamples(*frame), in);
}

TEST(AudioCompressor, CompressesByTheSideChainAndFollowsRateChanges) {
  // Instant attack: a full-scale side chain 20 dB over a ratio-4 threshold
  // pulls the frame down by 15 dB.
  webrtc::AudioCompressor comp(48000, 1, -20.f, 4.f, 0.f, 0.f, 0.f, 0.f);
  comp.SetEnabled(true);
  auto frame = effectsFrame(std::vector<int16_t>(480, 16384), 1);
  auto side = effectsFrame(std::vector<int16_t>(480, 32767), 1);
  comp.Process(*frame, *side);
  // 20 dB over the threshold at ratio 4 leaves 5 dB over, so 15 dB are removed: a factor of about
  // 0.178, which takes 16384 to about 2913. The frame's own level is 6 dB lower and would give a
  // smaller cut.
  const double expected = 16384.0 * std::pow(10.0, -15.0 / 20.0);
  EXPECT_NEAR(frame->data()[0], expected, 2.0);
  EXPECT_NEAR(frame->data()[479], expected, 2.0);

  // Stereo frame with a mono side chain: both channels follow it.
  auto stereo = effectsFrame(std::vector<int16_t>(960, 16384), 2);
  // The 960 values are 480 per channel, the same length as the mono side chain, so it covers this
  // frame.
  comp.Process(*stereo, *side);
  EXPECT_NEAR(stereo->data()[0], expected, 2.0);
  EXPECT_NEAR(stereo->data()[1], expected, 2.0);

  // A side chain that does not cover the frame leaves it alone.
  auto uncovered = effectsFrame(std::vector<int16_t>(960, 1000), 1);
  comp.Process(*uncovered, *side);
  EXPECT_EQ(uncovered->data()[900], 1000);

  // A new rate each call recomputes the coefficients.
  webrtc::AudioCompressor smooth(48000, 1);
  smooth.SetEnabled(true);
  const float at48 = smooth.attackCoefficient();
  auto f16 = effectsFrame(std::vector<int16_t>(160, 100), 1, 16000);
  auto s16 = effectsFrame(std::vector<int16_t>(160, 100), 1, 16000);
  smooth.Process(*f16, *s16);
  // The same attack time spans 800 samples at 16 kHz and 2400 at 48 kHz, so each step must be
  // larger and the coefficient is smaller, about 0.9973 against 0.9991.
  EXPECT_LT(smooth.attackCoefficient(), at48);
  auto f48 = effectsFrame(std::vector<int16_t>(480, 100), 1, 48000);
  auto s48 = effectsFrame(std::vector<int16_t>(480, 100), 1, 48000);
  smooth.Process(*f48, *s48);
  // Returning to the first rate gives exactly the old value, so repeated rate changes build up no
  // drift.
  EXPECT_EQ(smooth.attackCoefficient(), at48);
}

TEST(AudioDumpFile, OpenWriteLimitsAndRewind) {
  EffectsTempDir dir;
  webrtc::AudioDumpFile dump;
  EXPECT_FALSE(dump.Open(std::string(1024, 'a'), false));
  EXPECT_FALSE(dump.Write("x", 1));  // nothing open
  EXPECT_EQ(dump.Rewind(), -1);
  const std::string path = dir.file("a.pcm");
  ASSERT_TRUE(dump.Open(path, false));
  EXPECT_FALSE(dump.Open(path, false));  // already open
  EXPECT_FALSE(dump.Write(nullptr, 4));
  // Of the 100 bytes, 60 fit. Another 60 would make 120 and are refused whole, leaving the count
  // at 60, and 40 more then reach the maximum exactly, which is still allowed.
  dump.SetMaxSize(100);
  const std::vector<uint8_t> chunk(60, 0xAB);
  EXPECT_TRUE(dump.Write(chunk.data(), chunk.size()));
  EXPECT_FALSE(dump.Write(chunk.data(), chunk.size()));  // would pass the maximum
  EXPECT_TRUE(dump.Write(chunk.data(), 40));
  EXPECT_EQ(dump.bytesWritten(), 100u);
  // Added to the 100 bytes already written, this size would wrap round to 99 and seem to fit, so
  // the limit has to hold without relying on that sum.
  EXPECT_FALSE(dump.Write(chunk.data(), SIZE_MAX));
  EXPECT_EQ(dump.Rewind(), 0);
  EXPECT_EQ(dump.bytesWritten(), 0u);
  EXPECT_TRUE(dump.Write(chunk.data(), 10));
  dump.Close();
  EXPECT_FALSE(dump.isOpen());
  // Rewind resets the position and the count but doesn't shorten the file: the last 10 bytes
  // overwrote the start and the other 90 remain.
  EXPECT_EQ(effectsReadFile(path).size(), 100u);

  webrtc::AudioDumpFile reader;
  EXPECT_TRUE(reader.Open(path, true));
  EXPECT_FALSE(reader.Open(dir.file("missing/x.pcm"), true));
}

TEST(AudioDumpFile, HeaderOfExactly44BytesIsNotFinalised) {
  EffectsTempDir dir;
  const std::string path = dir.file("empty.wav");
  webrtc::AudioDumpFile dump;
  ASSERT_TRUE(dump.Open(path, false));
  std::array<uint8_t, webrtc::kWavHeaderSize> header{};
  webrtc::WriteWavHeader(header.data(), 1, 16000, webrtc::kWavFormatPcm, 2, 0);
  ASSERT_TRUE(dump.Write(header.data(), header.size()));
  // Only the header has been written, so there are no samples to account for and its bytes must
  // stay as they are.
  dump.FinalizeWavHeader();
  dump.Close();
  const auto bytes = effectsReadFile(path);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            std::vector<uint8_t>(header.begin(), header.end()));
}

TEST(AudioDumpFile, SizesPast32BitsSaturate) {
  EffectsTempDir dir;
  const std::string path = dir.file("big.wav");
  webrtc::AudioDumpFile dump;
  ASSERT_TRUE(dump.Open(path, false));
  const std::vector<uint8_t> header(webrtc::kWavHeaderSize, 0);
  ASSERT_TRUE(dump.Write(header.data(), header.size()));
  // Pretends that 5 GiB were written while the file holds only its header. Cut to 32 bits, that
  // count would read as 1 GiB, a believable but wrong size.
  dump.setBytesWrittenForTest(5ull << 30);
  dump.FinalizeWavHeader();
  dump.Close();
  const auto bytes = effectsReadFile(path);
  ASSERT_EQ(bytes.size(), 44u);
  // Offsets 4 and 40 are the RIFF size and the data size of a 44-byte WAV header. The header was
  // written as zeros, so both values come from FinalizeWavHeader.
  EXPECT_EQ(effectsLe32(bytes, 4), 0xFFFFFFFFu);
  EXPECT_EQ(effectsLe32(bytes, 40), 0xFFFFFFFFu);
}

TEST(AudioDumpFile, OneSecondDumpReadsBackWithItsRateAndChannels) {
  // A missing tool fails the test instead of skipping it, so the check by an independent reader
  // can't drop out unnoticed.
  if (std::system("command -v sox >/dev/null 2>&1") != 0) FAIL() << "sox, installed by scripts/setup, is missing";
  EffectsTempDir dir;
  const std::string path = dir.file("one_second.wav");
  constexpr int kRate = 16000;
  constexpr size_t kChannels = 2;
  webrtc::AudioDumpFile dump;
  ASSERT_TRUE(dump.Open(path, false));
  // The writer's placeholder header: sizes are fixed when it finishes.
  std::array<uint8_t, webrtc::kWavHeaderSize> header{};
  webrtc::WriteWavHeader(header.data(), kChannels, kRate, webrtc::kWavFormatPcm, 2, 0);
  ASSERT_TRUE(dump.Write(header.data(), header.size()));
  // 10 ms of interleaved stereo: 160 samples per channel, 320 values.
  std::vector<int16_t> block(kRate / 100 * kChannels);
  for (int frame = 0; frame < 100; ++frame) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(frame * 10 + i);
    ASSERT_TRUE(dump.Write(block.data(), block.size() * sizeof(int16_t)));
  }
  // Comes after the last block, when the length is known, and before Close, while the file can
  // still be written. The data is 100 * 320 * 2 = 64000 bytes.
  dump.FinalizeWavHeader();
  dump.Close();
  // Runs sox with one query option and returns its answer without the trailing newline. If the
  // command fails, the result is empty and the comparison below fails.
  auto query = [&](const char* option) {
    const std::string cmd = std::string("sox --i ") + option + " '" + path + "' 2>/dev/null";
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[128];
      while (std::fgets(buf, sizeof(buf), p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  };
  EXPECT_EQ(query("-r"), "16000");
  EXPECT_EQ(query("-c"), "2");
  // 32000 values in two channels are 16000 each, one second at this rate. It matches only if the
  // sizes in the header were filled in.
  EXPECT_EQ(query("-s"), "16000");  // samples per channel
}

}  // namespace
