// Sample conversion, WAV header, the common-audio log line, resamplers and
// channel remixing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common_audio/audio_log.h"
#include "common_audio/audio_util.h"
#include "common_audio/channel_remix.h"
#include "common_audio/resampler/polyphase_resampler.h"
#include "common_audio/resampler/push_resampler.h"
#include "common_audio/resampler/push_sinc_resampler.h"
#include "common_audio/resampler/simple_resampler.h"
#include "common_audio/wav_header.h"

namespace {

// Calls each audio helper with small inputs and compares the output either with values worked out
// by hand or with a second, plainer computation of the same result. Signals come mostly from tone,
// whose start argument lets consecutive blocks join into one unbroken sine, so that history lost
// inside a resampler shows up at a block edge. Log text takes another path: AudioLogCapture
// installs recordAudioLine as the sink, and the lines gather in one global list that the next
// capture clears. The expected log texts and death messages hold exact numbers, so they must
// change together with the code that produces them.
constexpr double kPi = 3.14159265358979323846;

// The sink is a plain function that receives only the text, so the lines have to gather in a
// global.
std::vector<std::string> g_audio_lines;
void recordAudioLine(const char* line) { g_audio_lines.emplace_back(line); }

// Captures the common-audio log lines of one test.
class AudioLogCapture {
 public:
  // Clearing first keeps lines of an earlier test out of the indexes used below. Captures must not
  // overlap, because a second one would empty the list that the first one's lines() refers to.
  AudioLogCapture() {
    g_audio_lines.clear();
    webrtc::SetAudioLogSink(&recordAudioLine, 0);
  }
  // Only the sink is removed. The collected lines stay in the global until the next capture is
  // constructed.
  ~AudioLogCapture() { webrtc::SetAudioLogSink(nullptr, 0); }
  const std::vector<std::string>& lines() const { return g_audio_lines; }
};

// `frames` samples of a sine at `hz` continuing from sample `start`.
std::vector<int16_t> tone(double hz, int rate, size_t frames, size_t start = 0,
                          double amplitude = 10000) {
  std::vector<int16_t> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    // Using start + i rather than i keeps the phase running across blocks. The amplitude has to
    // stay within the int16 range, as nothing is clamped here.
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * kPi * hz * static_cast<double>(start + i) / rate)));
  }
  return out;
}

TEST(SampleConversion, FloatS16ToS16RoundsHalvesAwayAndSaturates) {
  // The halves tell the rounding rule apart from others: -2.5 must give -3, where rounding to even
  // would give -2. The 1e9 inputs must stop at the ends of the int16 range instead of wrapping.
  const struct {
    float in;
    int16_t out;
  } cases[] = {{32766.4f, 32766}, {32766.5f, 32767}, {-32767.6f, -32768}, {-2.5f, -3},
               {2.5f, 3},          {0.f, 0},          {-32767.4f, -32767}, {1e9f, 32767},
               {-1e9f, -32768},    {0.49f, 0}};
  for (const auto& c : cases) EXPECT_EQ(webrtc::FloatS16ToS16(c.in), c.out) << c.in;
  float in[] = {1.5f, -1.5f};
  int16_t out[2];
  webrtc::FloatS16ToS16(in, 2, out);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], -2);
}

TEST(SampleConversion, UnitScaleBothWays) {
  // Inputs at or beyond 1 in size stop at 32767 and -32768. 0.5 gives 16384 whether it is scaled
  // by 32768 or by 32767, since 16383.5 rounds up.
  const struct {
    float in;
    int16_t out;
  } cases[] = {{0.5f, 16384}, {-0.5f, -16384}, {1.f, 32767}, {2.f, 32767},
               {-1.f, -32768}, {-3.f, -32768}, {0.f, 0}};
  for (const auto& c : cases) EXPECT_EQ(webrtc::FloatToS16(c.in), c.out) << c.in;
  // Both ends of the int16 range map to exactly 1 in size, which one common scale factor for the
  // two signs could not do.
  EXPECT_EQ(webrtc::S16ToFloat(int16_t{32767}), 1.0f);
  EXPECT_EQ(webrtc::S16ToFloat(int16_t{-32768}), -1.0f);
  EXPECT_EQ(webrtc::S16ToFloat(int16_t{0}), 0.0f);
  // Going to float and back must return the same samples, including the steps next to zero and
  // both extremes.
  const int16_t s16[] = {-32768, -1, 0, 1, 32767};
  float f[5];
  int16_t back[5];
  webrtc::S16ToFloat(s16, 5, f);
  webrtc::FloatToS16(f, 5, back);
  EXPECT_EQ(0, std::memcmp(s16, back, sizeof(back)));
  // This conversion changes only the type and keeps the int16 scale, so -32768 stays -32768
  // instead of becoming -1.
  webrtc::S16ToFloatS16(s16, 5, f);
  EXPECT_EQ(f[0], -32768.f);
  EXPECT_EQ(f[4], 32767.f);
}

TEST(SampleConversion, VectorHelpersAccumulateInIndexOrder) {
  // Floats near 1e8 lie 8 apart, so 1e8 + 1 stays 1e8 and the sum in index order ends at 0.
  // Cancelling the two large values first would give 1. The fourth element lies beyond the count
  // of 3 and would add 3 if it were read.
  const float a[] = {1e8f, 1.f, -1e8f, 3.f};
  const float ones[] = {1.f, 1.f, 1.f, 1.f};
  float dot = -1;
  webrtc::DotProduct(a, ones, &dot, 3);
  EXPECT_EQ(dot, 0.f);  // the 1 is lost against 1e8 in float
  const float interleaved[] = {1.f, 100.f, 2.f, 100.f, 3.f, 100.f};
  // Stride 2 picks 1, 2 and 3 and skips the 100s, while stride 0 reuses the first 1 for every
  // product, giving 6.
  webrtc::StridedDotProduct(interleaved, 2, ones, 0, &dot, 3);
  EXPECT_EQ(dot, 6.f);
  float out[4];
  // Starting at a + 1 makes the inputs 1, -1e8 and 3, so the last square is 9 and the last scaled
  // value is -6.
  webrtc::VectorSquare(a + 1, out, 3);
  EXPECT_EQ(out[2], 9.f);
  webrtc::VectorScale(a + 1, out, 3, -2.f);
  EXPECT_EQ(out[0], -2.f);
  EXPECT_EQ(out[2], -6.f);
}

TEST(SampleConversion, AlignedMalloc) {
  for (size_t alignment : {size_t{1}, size_t{16}, size_t{64}, size_t{4096}}) {
    void* p = webrtc::AlignedMalloc(100, alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    // All 100 bytes are written before the block is freed, so an allocation that is too short, or
    // bookkeeping kept inside it, has a chance to show.
    std::memset(p, 0xAB, 100);
    webrtc::AlignedFree(p);
  }
  // The refusals are a zero size, a zero alignment, an alignment that is not a power of two, and a
  // size so large that adding room for the alignment wraps: SIZE_MAX - 4 + 15 comes out as 10.
  EXPECT_EQ(webrtc::AlignedMalloc(0, 16), nullptr);
  EXPECT_EQ(webrtc::AlignedMalloc(16, 0), nullptr);
  EXPECT_EQ(webrtc::AlignedMalloc(16, 24), nullptr);
  EXPECT_EQ(webrtc::AlignedMalloc(SIZE_MAX - 4, 16), nullptr);
  webrtc::AlignedFree(nullptr);
}

TEST(WavHeader, StereoPcmHeaderBytes) {
  uint8_t header[webrtc::kWavHeaderSize];
  webrtc::WriteWavHeader(header, 2, 48000, webrtc::kWavFormatPcm, 2, 960);
  // The count of 960 covers both channels, so the data size is 960 * 2 = 1920 (0x0780) and the
  // RIFF size is 36 more, 1956 (0x07A4). The byte rate is 48000 * 2 * 2 = 192000 (0x2EE00) and one
  // frame takes 4 bytes. Multi-byte fields are little-endian.
  const uint8_t expected[] = {'R', 'I', 'F', 'F', 0xA4, 0x07, 0, 0, 'W', 'A', 'V', 'E',
                              'f', 'm', 't', ' ', 16,   0,    0, 0, 1,   0,   2,   0,
                              0x80, 0xBB, 0, 0,   0x00, 0xEE, 2, 0, 4,   0,   16,  0,
                              'd', 'a', 't', 'a', 0x80, 0x07, 0, 0};
  static_assert(sizeof(expected) == webrtc::kWavHeaderSize);
  EXPECT_EQ(0, std::memcmp(header, expected, sizeof(expected)));
}

// sox, installed by scripts/setup, reads the header back.
TEST(WavHeader, SoxReadsTheHeaderBack) {
  uint8_t header[webrtc::kWavHeaderSize];
  webrtc::WriteWavHeader(header, 2, 48000, webrtc::kWavFormatPcm, 2, 960);
  // mkstemp writes the final name over the X characters, so the path has to be a writable array
  // and not a literal.
  char path[] = "/tmp/zp_wav_header_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> file(header, header + sizeof(header));
  // 1920 bytes is exactly the data size the header announces, so sox finds the header and the file
  // length in agreement.
  file.resize(file.size() + 1920, 0);  // 480 silent stereo frames
  ASSERT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  close(fd);
  // Joining stderr to stdout puts any complaint from sox into info, which the assertions below
  // print when they fail.
  const std::string command = std::string("sox --i ") + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string info;
  char chunk[256];
  while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) info += chunk;
  // pclose waits for sox to exit, so the file can be removed after it. The removal comes before
  // the status is asserted, because a failed ASSERT leaves the test at once.
  const int status = pclose(pipe);
  unlink(path);
  ASSERT_EQ(status, 0) << info;
  EXPECT_NE(info.find("Channels       : 2"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : 48000"), std::string::npos) << info;
  EXPECT_NE(info.find("Precision      : 16-bit"), std::string::npos) << info;
  EXPECT_NE(info.find("480 samples"), std::string::npos) << info;
}

TEST(WavHeader, CheckWavParametersRefusals) {
  // The RIFF size is the data size plus 36 and has to fit in 32 bits, so the data may hold at most
  // 2^32 - 37 bytes. At 2 bytes a sample that is 2147483629 samples; one more makes the RIFF size
  // exactly 2^32.
  constexpr size_t kMaxMono16 = ((size_t{1} << 32) - 37) / 2;
  const struct {
    size_t channels;
    int rate;
    int format;
    size_t bytes;
    size_t samples;
    bool ok;
  } cases[] = {
      {2, 48000, 1, 2, 960, true},        {1, 8000, 6, 1, 80, true},
      {1, 8000, 7, 1, 80, true},          {1, 8000, 6, 2, 80, false},
      {3, 48000, 1, 2, 10, false},        {0, 48000, 1, 2, 0, false},
      {1, 0, 1, 2, 0, false},             {1, 48000, 1, 0, 0, false},
      {65536, 8000, 1, 1, 0, false},      {1, 8000, 1, 8192, 0, false},
      {1, 8000, 2, 1, 0, false},          {1, 8000, 1, 3, 0, false},
      {60000, 40000, 1, 2, 0, false},     {1, 48000, 1, 2, kMaxMono16, true},
      {1, 48000, 1, 2, kMaxMono16 + 1, false},
  };
  // Some refusals come from how values combine: 10 samples do not divide among 3 channels, format
  // 6 takes 1 byte a sample but not 2, and 60000 channels * 40000 Hz * 2 bytes is 4.8e9 bytes per
  // second, more than 32 bits hold. Other rows exceed a 16-bit field, as 65536 channels do.
  for (const auto& c : cases) {
    EXPECT_EQ(webrtc::CheckWavParameters(c.channels, c.rate, c.format, c.bytes, c.samples), c.ok)
        << c.channels << " ch " << c.rate << " Hz format " << c.format << " " << c.bytes
        << " B " << c.samples;
  }
}

TEST(WavHeader, OversizedCountIsLoggedAndNothingWritten) {
  AudioLogCapture capture;
  uint8_t header[webrtc::kWavHeaderSize];
  // The fill pattern makes any written byte visible, so the loop at the end proves that the header
  // was left alone.
  std::memset(header, 0x5A, sizeof(header));
  const size_t samples = (size_t{1} << 32) - 1;
  webrtc::WriteWavHeader(header, 1, 8000, webrtc::kWavFormatALaw, 1, samples);
  ASSERT_EQ(capture.lines().size(), 1u);
  // The overflow is reported with number 142, ahead of the fatal check reported at 146 in the next
  // test. An oversized count therefore returns to the caller, while other invalid parameters end
  // the process.
  EXPECT_EQ(capture.lines()[0], "wav_header:142 - wav file samples overflow: 4294967295");
  for (uint8_t b : header) EXPECT_EQ(b, 0x5A);
}

TEST(WavHeader, InvalidParametersAreAFatalCheck) {
  // The threadsafe style runs the test binary again for each death test instead of continuing in a
  // bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t header[webrtc::kWavHeaderSize];
  EXPECT_DEATH(webrtc::WriteWavHeader(header, 3, 48000, 1, 2, 10),
               "common_audio/wav_header, line 146\n.*Check failed: CheckWavParameters\\(");
  EXPECT_DEATH(webrtc::WriteWavHeader(header, 1, 48000, 1, 0, 10), "line 146");
}

TEST(AudioLogLine, PiecesAndNumbers) {
  AudioLogCapture capture;
  // The second argument is the length of the name and the third the number after the colon. The
  // line is a temporary, so it is emitted when the statement ends, before lines() is looked at.
  // The nullptr piece adds nothing.
  webrtc::AudioLogLine("file", 4, 12, 2)
      << "a" << -5 << " " << 7ul << " " << 0.1 << " " << std::string("s") << nullptr;
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "file:12 - a-5 7 0.1 s");
}

TEST(AudioLogLine, LongLinesAreCutAndOversizedPiecesDropped) {
  AudioLogCapture capture;
  const std::string thousand(1000, 'p');
  const std::string huge(5000, 'h');
  {
    webrtc::AudioLogLine line("f", 1, 1, 4);
    // A piece is taken whole or not at all. The 5000 characters are dropped, three thousands
    // follow the 6-character prefix "f:1 - ", the fourth is dropped and "x" still fits, which
    // makes 3007.
    line << huge << thousand << thousand << thousand << thousand << "x";
    // The fourth thousand did not fit; the short piece after it did.
    EXPECT_EQ(std::strlen(line.textForTest()), 6u + 3000u + 1u);
  }
  ASSERT_EQ(capture.lines().size(), 1u);
  // The buffer holds more than is emitted, so the cut to kMaxEmitted happens only when the line
  // leaves scope. The check after it shows that nothing of the dropped first piece got in.
  EXPECT_EQ(capture.lines()[0].size(), webrtc::AudioLogLine::kMaxEmitted);
  EXPECT_EQ(capture.lines()[0].substr(0, 7), "f:1 - p");
  // A file name that leaves no room is not copied.
  const std::string long_file(4000, 'f');
  webrtc::AudioLogLine(long_file.c_str(), long_file.size(), 3, 4) << "m";
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1], ":3 - m");
}

TEST(AudioLogLine, StandardOutputWithoutASink) {
  // With no sink the line goes to standard output and gains a newline, which the lines handed to a
  // sink do not have.
  webrtc::SetAudioLogSink(nullptr, 0);
  testing::internal::CaptureStdout();
  webrtc::AudioLogLine("g", 1, 2, 3) << "hi";
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "g:2 - hi\n");
}

TEST(SincResampler, BlocksOf441GiveContinuous480) {
  webrtc::PushSincResampler resampler(441, 480);
  const double amplitude = 10000;
  std::vector<int16_t> out_all;
  for (size_t block = 0; block < 8; ++block) {
    const std::vector<int16_t> in = tone(1000, 44100, 441, block * 441, amplitude);
    int16_t out[480];
    ASSERT_EQ(resampler.Resample(in.data(), in.size(), out, 480), 480u);
    out_all.insert(out_all.end(), out, out + 480);
  }
  // The first block starts inside the resampler's delay.
  EXPECT_LT(std::abs(out_all[0]), 100);
  // From the second block on the tone runs on without jumps: a 1 kHz sine
  // at 48 kHz moves at most 2*pi/48 of its amplitude per sample.
  const double max_step = amplitude * 2 * kPi * 1000 / 48000 * 1.05;
  double peak = 0;
  // The range crosses each later block edge, such as samples 959 and 960, where a resampler that
  // lost its history would jump.
  for (size_t i = 480; i + 1 < out_all.size(); ++i) {
    EXPECT_LE(std::abs(out_all[i + 1] - out_all[i]), max_step) << "at " << i;
    peak = std::max(peak, std::abs(static_cast<double>(out_all[i])));
  }
  EXPECT_NEAR(peak, amplitude, amplitude * 0.02);
}

TEST(SincResampler, WrongBlockLengthDiesWithBothNumbers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  webrtc::PushSincResampler resampler(441, 480);
  std::vector<int16_t> in(440);
  int16_t out[480];
  // Each call breaks one rule only. Here the input is one sample short and the output fits; below,
  // the input is right and the output is one sample short.
  EXPECT_DEATH(resampler.Resample(in.data(), in.size(), out, 480),
               "push_sinc_resampler, line 51\n.*"
               "Check failed: source_length == resampler_->request_frames\\(\\) \\(440 vs\\. 441\\)");
  float fin[441] = {};
  float fout[479];
  EXPECT_DEATH(resampler.Resample(fin, 441, fout, 479),
               "line 52\n.*destination_capacity >= destination_frames_ \\(479 vs\\. 480\\)");
}

TEST(SincResampler, EqualRatesGiveALowPassedDelayedCopy) {
  webrtc::PushSincResampler resampler(480, 480);
  std::vector<float> in_all;
  std::vector<float> out_all;
  for (size_t block = 0; block < 6; ++block) {
    std::vector<float> in(480);
    for (size_t i = 0; i < 480; ++i) {
      const double n = static_cast<double>(block * 480 + i);
      // A 1 kHz tone that passes and a 23 kHz one above the pass band.
      in[i] = static_cast<float>(8000 * std::sin(2 * kPi * 1000 * n / 48000) +
                                 8000 * std::sin(2 * kPi * 23000 * n / 48000));
    }
    std::vector<float> out(480);
    ASSERT_EQ(resampler.Resample(in.data(), 480, out.data(), 480), 480u);
    in_all.insert(in_all.end(), in.begin(), in.end());
    out_all.insert(out_all.end(), out.begin(), out.end());
  }
  // Fit both tones on the settled part of the output.
  auto amplitude = [&](double hz) {
    double s = 0;
    double c = 0;
    // The settled part is 2880 - 960 = 1920 samples, which is 40 whole cycles at 1 kHz and 920 at
    // 23 kHz, so neither tone leaks into the other's sum. Combining the sine and cosine sums makes
    // the result independent of the resampler's delay.
    const size_t from = 960;
    for (size_t n = from; n < out_all.size(); ++n) {
      s += out_all[n] * std::sin(2 * kPi * hz * static_cast<double>(n) / 48000);
      c += out_all[n] * std::cos(2 * kPi * hz * static_cast<double>(n) / 48000);
    }
    return 2 * std::hypot(s, c) / static_cast<double>(out_all.size() - from);
  };
  EXPECT_NEAR(amplitude(1000), 8000, 80);
  EXPECT_LT(amplitude(23000), 8000 / 4);  // not a copy: the top is filtered out
  bool differs = false;
  for (size_t n = 0; n < in_all.size(); ++n) differs |= in_all[n] != out_all[n];
  EXPECT_TRUE(differs);
}

// The capture is a member, so it starts empty for each test and index 0 is that test's first line.
// The alias below gives the fixture the resampler's own name, which is why the tests spell out
// webrtc::PushResampler.
class PushResamplerTest : public ::testing::Test {
 protected:
  AudioLogCapture capture_;
};
using PushResampler = PushResamplerTest;

TEST_F(PushResampler, SecondInitWritesNoLineAndKeepsHistory) {
  webrtc::PushResampler once;
  webrtc::PushResampler twice;
  ASSERT_EQ(once.InitializeIfNeeded(16000, 48000, 1, "mod"), 0);
  ASSERT_EQ(twice.InitializeIfNeeded(16000, 48000, 1, "mod"), 0);
  ASSERT_EQ(capture_.lines().size(), 2u);
  EXPECT_EQ(capture_.lines()[0],
            "push_resampler:103 - (module:mod, src_sample_rate:16000, dest_sample_rate:48000, "
            "num_channels:1)");
  int16_t a[480];
  int16_t b[480];
  for (size_t block = 0; block < 3; ++block) {
    const std::vector<int16_t> in = tone(440, 16000, 160, block * 160);
    // Only this object is set up again before each block. 10 ms of 440 Hz is 4.4 cycles, so every
    // later block starts in mid-wave, and a cleared history would make its output differ from the
    // other's.
    ASSERT_EQ(twice.InitializeIfNeeded(16000, 48000, 1, "mod"), 0);
    ASSERT_EQ(once.Resample(in.data(), 160, a, 480), 480u);
    ASSERT_EQ(twice.Resample(in.data(), 160, b, 480), 480u);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof(a))) << "block " << block;
  }
  EXPECT_EQ(capture_.lines().size(), 2u);
}

TEST_F(PushResampler, EngineChoice) {
  webrtc::PushResampler r;
  ASSERT_EQ(r.InitializeIfNeeded(48000, 48000, 2, ""), 0);
  EXPECT_EQ(r.kindForTest(), webrtc::PushResampler::kSinc);
  // Equal rates report the sinc kind, yet the samples come back unchanged. PushSincResampler used
  // directly at equal rates filters them, as the test above shows.
  const std::vector<int16_t> in = tone(1000, 48000, 960);
  std::vector<int16_t> out(960);
  ASSERT_EQ(r.Resample(in.data(), 960, out.data(), 960), 960u);
  EXPECT_EQ(in, out);
  // The same object is set up again with other rates, and the engine must follow: 44100 to 48000
  // and 48000 to 24000 use the sinc engine, 48000 to 16000 the polyphase one.
  ASSERT_EQ(r.InitializeIfNeeded(44100, 48000, 1, ""), 0);
  EXPECT_EQ(r.kindForTest(), webrtc::PushResampler::kSinc);
  ASSERT_EQ(r.InitializeIfNeeded(48000, 24000, 1, ""), 0);
  EXPECT_EQ(r.kindForTest(), webrtc::PushResampler::kSinc);
  ASSERT_EQ(r.InitializeIfNeeded(48000, 16000, 1, ""), 0);
  EXPECT_EQ(r.kindForTest(), webrtc::PushResampler::kPolyphase);
  EXPECT_TRUE(capture_.lines().empty());  // no module name, no line
}

TEST_F(PushResampler, FastNamesGetShortFilters) {
  // The name alone decides the filter length. "fast" counts in any letter case and anywhere in the
  // name, so "AudioFAST" gets 13 taps like "FastVad".
  const struct {
    const char* module;
    size_t taps;
  } cases[] = {{"FastVad", 13}, {"ACMResampler", 61}, {"AudioFAST", 13}};
  for (const auto& c : cases) {
    // A new object for each name makes sure the filter is chosen afresh and not kept from the
    // previous case.
    webrtc::PushResampler r;
    ASSERT_EQ(r.InitializeIfNeeded(16000, 8000, 1, c.module), 0);
    ASSERT_NE(r.polyphaseForTest(0), nullptr);
    EXPECT_EQ(r.polyphaseForTest(0)->caseForTest(), 6);
    EXPECT_EQ(r.polyphaseForTest(0)->tapsForTest(), c.taps) << c.module;
  }
  // Only the conversions down to 8 kHz have short filters.
  webrtc::PushResampler up;
  ASSERT_EQ(up.InitializeIfNeeded(8000, 16000, 1, "FastVad"), 0);
  EXPECT_EQ(up.polyphaseForTest(0)->tapsForTest(), 61u);
}

TEST_F(PushResampler, InvalidSetUpsAreRefusedAfterTheModuleLine) {
  webrtc::PushResampler r;
  // A valid set-up comes first, so that the end of the test can show that the refused ones did not
  // replace it.
  ASSERT_EQ(r.InitializeIfNeeded(16000, 32000, 1, ""), 0);
  EXPECT_EQ(r.InitializeIfNeeded(16000, 8000, 9, "M"), -1);
  EXPECT_EQ(r.InitializeIfNeeded(0, 8000, 1, "M"), -1);
  EXPECT_EQ(r.InitializeIfNeeded(16000, -8000, 1, ""), -1);
  EXPECT_EQ(r.InitializeIfNeeded(16000, 8000, 0, ""), -1);
  EXPECT_EQ(r.InitializeIfNeeded(1000, 8000, 1, ""), -1);  // block shorter than the kernel
  // The two calls with a module name write two lines each, the module line and then the refusal,
  // so the second refusal is at index 3.
  ASSERT_GE(capture_.lines().size(), 4u);
  EXPECT_EQ(capture_.lines()[0],
            "push_resampler:103 - (module:M, src_sample_rate:16000, dest_sample_rate:8000, "
            "num_channels:9)");
  EXPECT_EQ(capture_.lines()[1],
            "push_resampler:110 - Resampler is invalid, src_sample_rate_hz:16000, "
            "dst_sample_rate_hz:8000, num_channels:9");
  EXPECT_EQ(capture_.lines()[3],
            "push_resampler:110 - Resampler is invalid, src_sample_rate_hz:0, "
            "dst_sample_rate_hz:8000, num_channels:1");
  // The earlier set-up is still in force.
  std::vector<int16_t> in(160, 100);
  std::vector<int16_t> out(320);
  EXPECT_EQ(r.Resample(in.data(), 160, out.data(), 320), 320u);
}

TEST_F(PushResampler, StereoBlockAndSettledConstant) {
  webrtc::PushResampler stereo;
  ASSERT_EQ(stereo.InitializeIfNeeded(16000, 32000, 2, ""), 0);
  // Resample counts the samples of all channels: 320 values are 160 stereo frames, and doubling
  // the rate gives 640 values.
  std::vector<int16_t> in(320, 1000);
  std::vector<int16_t> out(640);
  EXPECT_EQ(stereo.Resample(in.data(), 320, out.data(), 640), 640u);
  EXPECT_EQ(out[0], 0);  // against a zero history
  EXPECT_EQ(out[1], 0);

  webrtc::PushResampler up;
  ASSERT_EQ(up.InitializeIfNeeded(8000, 48000, 1, ""), 0);
  std::vector<int16_t> constant(80, 1000);
  std::vector<int16_t> high(480);
  // The first blocks replace the zero history. Only the third is checked, and it may stray from
  // 1000 by -8 to +4 for the filter's gain ripple.
  for (int block = 0; block < 3; ++block) {
    ASSERT_EQ(up.Resample(constant.data(), 80, high.data(), 480), 480u);
  }
  for (int16_t v : high) {
    EXPECT_GE(v, 992);
    EXPECT_LE(v, 1004);
  }
}

TEST_F(PushResampler, WrongLengthsWriteNothing) {
  webrtc::PushResampler r;
  ASSERT_EQ(r.InitializeIfNeeded(16000, 48000, 2, ""), 0);
  // 322 values are 161 stereo frames, one more than the 160 that make 10 ms at 16 kHz. The output
  // is filled with 77 so that any write shows.
  std::vector<int16_t> in(322, 5);
  std::vector<int16_t> out(960, 77);
  EXPECT_EQ(r.Resample(in.data(), 322, out.data(), 960), 0u);    // not one block
  EXPECT_EQ(r.Resample(in.data(), 320, out.data(), 959), 0u);    // no room
  for (int16_t v : out) EXPECT_EQ(v, 77);
  // The lengths are also checked at equal rates, where the block would only be copied: 479 is too
  // little room and 322 is not a block of 480.
  ASSERT_EQ(r.InitializeIfNeeded(48000, 48000, 1, ""), 0);
  EXPECT_EQ(r.Resample(in.data(), 480, out.data(), 479), 0u);
  EXPECT_EQ(r.Resample(in.data(), 322, out.data(), 960), 0u);
  for (int16_t v : out) EXPECT_EQ(v, 77);
  // Never set up: the input is copied through.
  webrtc::PushResampler fresh;
  EXPECT_EQ(fresh.Resample(in.data(), 3, out.data(), 3), 3u);
  EXPECT_EQ(out[0], 5);
}

class SimpleResamplerTest : public ::testing::Test {
 protected:
  AudioLogCapture capture_;
  webrtc::PushResampler resampler_;
};
using SimpleResampler = SimpleResamplerTest;

TEST_F(SimpleResampler, OddRatesDownmixAndUpmix) {
  // 10 ms at 22050 Hz is 220.5 frames, so 221 are passed. ProcessResample counts frames per
  // channel, unlike PushResampler::Resample, so the stereo buffers are twice as long as the
  // counts.
  std::vector<int16_t> src(2 * 221, 300);
  std::vector<int16_t> dst(2 * 160);
  EXPECT_EQ(webrtc::SimpleResampler::ProcessResample(src.data(), 221, 2, 22050, dst.data(), 160,
                                                     2, 16000, &resampler_, "m"),
            160);

  // 48 kHz stereo to 8 kHz mono is (L + R) >> 1, then resampled.
  std::vector<int16_t> stereo(960);
  std::vector<int16_t> mono(480);
  const std::vector<int16_t> left = tone(500, 48000, 480);
  for (size_t i = 0; i < 480; ++i) {
    stereo[2 * i] = left[i];
    // The right channel is a ramp unrelated to the tone, so a mix that used one channel only would
    // not match. The sum below is taken in int before the shift, so it cannot overflow.
    stereo[2 * i + 1] = static_cast<int16_t>(i);
    mono[i] = static_cast<int16_t>((left[i] + static_cast<int>(i)) >> 1);
  }
  std::vector<int16_t> got(80);
  std::vector<int16_t> want(80);
  webrtc::PushResampler direct;
  ASSERT_EQ(direct.InitializeIfNeeded(48000, 8000, 1, ""), 0);
  ASSERT_EQ(direct.Resample(mono.data(), 480, want.data(), 80), 80u);
  // An unused resampler starts from a zero history as direct does, which the exact comparison
  // needs. resampler_ has already processed a block.
  webrtc::PushResampler fresh;
  EXPECT_EQ(webrtc::SimpleResampler::ProcessResample(stereo.data(), 480, 2, 48000, got.data(), 80,
                                                     1, 8000, &fresh, ""),
            80);
  EXPECT_EQ(got, want);

  webrtc::PushResampler upmix;
  const std::vector<int16_t> in = tone(300, 16000, 160);
  std::vector<int16_t> out(960);
  EXPECT_EQ(webrtc::SimpleResampler::ProcessResample(in.data(), 160, 1, 16000, out.data(), 480, 2,
                                                     48000, &upmix, ""),
            480);
  for (size_t i = 0; i < 480; ++i) EXPECT_EQ(out[2 * i], out[2 * i + 1]);
}

// Downmixed blocks up to eight channels of 10 ms at 48 kHz are mixed on the
// stack (the first case fills it exactly); larger ones, as at 96 kHz, on
// the heap. Both give what a separate downmix and resampler give.
TEST_F(SimpleResampler, DownmixOfLargeBlocksMatchesSeparateSteps) {
  struct Case {
    int rate;
    size_t src_channels, dst_channels;
  };
  for (const Case c : {Case{48000, 9, 8}, Case{96000, 9, 8}, Case{96000, 3, 2}}) {
    SCOPED_TRACE(c.rate);
    const size_t frames = static_cast<size_t>(c.rate / 100);
    std::vector<int16_t> src(frames * c.src_channels);
    for (size_t ch = 0; ch < c.src_channels; ++ch) {
      // Each channel has its own frequency, from 200 Hz up to 1400 Hz for the ninth, so a dropped
      // or swapped channel changes the result. The first case mixes down to 480 * 8 = 3840
      // samples, the second to 960 * 8 = 7680.
      const std::vector<int16_t> t = tone(200.0 + 150.0 * double(ch), c.rate, frames);
      for (size_t i = 0; i < frames; ++i) src[i * c.src_channels + ch] = t[i];
    }
    std::vector<int16_t> mixed(frames * c.dst_channels);
    webrtc::DownmixInterleaved(src.data(), c.src_channels, frames, c.dst_channels, mixed.data());
    std::vector<int16_t> want(160 * c.dst_channels);
    webrtc::PushResampler direct;
    ASSERT_EQ(direct.InitializeIfNeeded(c.rate, 16000, c.dst_channels, ""), 0);
    ASSERT_EQ(direct.Resample(mixed.data(), mixed.size(), want.data(), want.size()), want.size());
    std::vector<int16_t> got(want.size());
    webrtc::PushResampler through;
    EXPECT_EQ(webrtc::SimpleResampler::ProcessResample(src.data(), frames, c.src_channels, c.rate,
                                                       got.data(), 160, c.dst_channels, 16000,
                                                       &through, ""),
              160);
    EXPECT_EQ(got, want);
  }
}

TEST_F(SimpleResampler, FailuresAndTheirLines) {
  std::vector<int16_t> src(160, 1);
  std::vector<int16_t> dst(480, 9);
  // The four calls fail one stage later each time: no resampler, a zero rate, a set-up refused for
  // 9 channels, and a block of 100 frames where 160 are needed. The first two return before the
  // resampler is touched, so it logs nothing for them.
  EXPECT_EQ(webrtc::SimpleResampler::ProcessResample(src.data(), 160, 1, 16000, dst.data(), 80, 1,
                                                     8000, nullptr, "X"),
            -1);
  EXPECT_EQ(webrtc::SimpleResampler::ProcessResample(src.data(), 160, 1, 16000, dst.data(), 80, 1,
                                                     0, &resampler_, "FastVad"),
            -2);
  EXPECT_EQ(webrtc::SimpleResampler::ProcessResample(src.data(), 16, 9, 16000, dst.data(), 8, 9,
                                                     8000, &resampler_, "Y"),
            -3);
  EXPECT_EQ(webrtc::SimpleResampler::ProcessResample(src.data(), 100, 1, 16000, dst.data(), 80, 1,
                                                     8000, &resampler_, "Z"),
            -4);
  for (int16_t v : dst) EXPECT_EQ(v, 9);
  ASSERT_GE(capture_.lines().size(), 4u);
  EXPECT_EQ(capture_.lines()[0], "simple_resampler:28 - X: resampler pointer is null");
  EXPECT_EQ(capture_.lines()[1],
            "simple_resampler:35 - FastVad: resample illegal parameters: (16000,1) to (0,1)");
  // The resampler's own lines come first.
  const std::vector<std::string> tail(capture_.lines().begin() + 2, capture_.lines().end());
  const std::vector<std::string> expected_tail = {
      "push_resampler:103 - (module:Y, src_sample_rate:16000, dest_sample_rate:8000, "
      "num_channels:9)",
      "push_resampler:110 - Resampler is invalid, src_sample_rate_hz:16000, "
      "dst_sample_rate_hz:8000, num_channels:9",
      "simple_resampler:66 - Yresampler fails to intialize",
      "push_resampler:103 - (module:Z, src_sample_rate:16000, dest_sample_rate:8000, "
      "num_channels:1)",
      "simple_resampler:76 - Zresampler fails to resample bcoz of out-length is zero"};
  EXPECT_EQ(tail, expected_tail);
}

TEST_F(SimpleResampler, MonoTo8kWrappers) {
  std::vector<int16_t> src(480, 1000);
  std::vector<int16_t> dst(80);
  // The wrappers take no lengths, so the rate in the name fixes them: 160, 320 or 480 samples in
  // and 80 out. A null module name is accepted.
  webrtc::ResampleMono16kTo8k(&resampler_, src.data(), dst.data(), nullptr);
  webrtc::ResampleMono32kTo8k(&resampler_, src.data(), dst.data(), "FastVad");
  webrtc::ResampleMono48kTo8k(&resampler_, src.data(), dst.data(), "FastVad");
  // The second call with the same settings runs on the history the first one left, so the constant
  // input has settled when dst is checked.
  webrtc::ResampleMono48kTo8k(&resampler_, src.data(), dst.data(), "FastVad");
  // The short filters' DC gain is a few percent above 1.
  for (size_t i = 20; i < 80; ++i) EXPECT_NEAR(dst[i], 1000, 35) << i;
}

TEST(ChannelRemix, DownmixChannelsWeighsTheRightChannelTwice) {
  // 300 on the left alone gives 100 and on the right alone 200, so the weights are about one third
  // and two thirds. A half is added before truncation whatever the sign, which pulls negative
  // results towards zero.
  const int16_t stereo[] = {300, 0, 0, 300, -300, 0};
  int16_t mono[3];
  webrtc::DownmixChannels(stereo, 2, 3, 1, mono);
  EXPECT_EQ(mono[0], 100);
  EXPECT_EQ(mono[1], 200);
  EXPECT_EQ(mono[2], -99);  // trunc(-99.9 + 0.5)
  const int16_t quad[] = {4, 8, 6, 10};
  int16_t two[2];
  // Channels 0 and 2 form the left output, (4 + 6) / 2 = 5, and 1 and 3 the right, (8 + 10) / 2 =
  // 9. Going from four channels to one is a plain mean, 28 / 4 = 7, without the extra weight on
  // the right.
  webrtc::DownmixChannels(quad, 4, 1, 2, two);
  EXPECT_EQ(two[0], 5);
  EXPECT_EQ(two[1], 9);
  webrtc::DownmixChannels(quad, 4, 1, 1, two);
  EXPECT_EQ(two[0], 7);
}

TEST(ChannelRemix, DownmixToStereoRoundsHalvesAway) {
  int16_t buffer[] = {3, 10, 4, -3, -10, -4};  // two frames of three channels
  // Input and output are the same buffer. The left output averages the outer channels, (3 + 4) / 2
  // = 3.5, which becomes 4, and -3.5 becomes -4.
  webrtc::DownmixToStereo(buffer, 2, 3, buffer);
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(buffer[1], 10);
  EXPECT_EQ(buffer[2], -4);
  EXPECT_EQ(buffer[3], -10);
  // Two of these samples already add up to 60000, beyond int16, so the sums need a wider type.
  const int16_t five[] = {30000, 30000, 30000, 30000, 30000};
  int16_t out[2];
  webrtc::DownmixToStereo(five, 1, 5, out);
  EXPECT_EQ(out[0], 30000);
  EXPECT_EQ(out[1], 30000);
}

TEST(ChannelRemix, InterleavedGroups) {
  const int16_t six[] = {1, 2, 3, 4, 5, 6};
  int16_t four[4];
  // Channel i goes to output i % 4. With four outputs the channels that meet are added, not
  // averaged: a mean of 1 and 5 would be 3. The two-output case below divides by the number of
  // channels that met.
  webrtc::DownmixInterleaved(six, 6, 1, 4, four);
  EXPECT_EQ(four[0], 6);  // 1 + 5
  EXPECT_EQ(four[1], 8);  // 2 + 6
  EXPECT_EQ(four[2], 3);
  EXPECT_EQ(four[3], 4);
  const int16_t five[] = {3, 4, 6, 8, 9};
  int16_t two[2];
  webrtc::DownmixInterleaved(five, 5, 1, 2, two);
  EXPECT_EQ(two[0], 6);  // (3 + 6 + 9) / 3
  EXPECT_EQ(two[1], 6);  // (4 + 8) / 2
  const int16_t three[] = {-1, -1, -2};
  int16_t one[1];
  webrtc::DownmixInterleaved(three, 3, 1, 1, one);
  EXPECT_EQ(one[0], -1);  // trunc(-4 / 3)
  int16_t untouched[1] = {42};
  // Three channels cannot be downmixed to four, so nothing is written, not even to the first
  // sample.
  webrtc::DownmixInterleaved(three, 3, 1, 4, untouched);
  EXPECT_EQ(untouched[0], 42);
}

TEST(ChannelRemix, UpmixAndMirrorInPlace) {
  int16_t buffer[9] = {1, 2, 3, 4};
  // The third channel repeats the first. Growing in place needs the last frame written first,
  // because frame 0 ends on index 2, where frame 1 still has its input 3.
  webrtc::UpmixChannels(buffer, 2, 2, 3, buffer);
  const int16_t three[] = {1, 2, 1, 3, 4, 3};
  EXPECT_EQ(0, std::memcmp(buffer, three, sizeof(three)));
  int16_t mono[6] = {7, 8, 9};
  webrtc::UpmixMonoToStereo(mono, 3, mono);
  const int16_t stereo[] = {7, 7, 8, 8, 9, 9};
  EXPECT_EQ(0, std::memcmp(mono, stereo, sizeof(stereo)));
  int16_t lr[] = {1, 2, 3, 4};
  webrtc::MirrorLeftToRight(lr, 2);
  EXPECT_EQ(lr[1], 1);
  EXPECT_EQ(lr[3], 3);
  int16_t rl[] = {1, 2, 3, 4};
  webrtc::MirrorRightToLeft(rl, 2);
  EXPECT_EQ(rl[0], 2);
  EXPECT_EQ(rl[2], 4);
  int16_t pair[] = {-3, -4, 32767, 32767};
  // The sum 32767 + 32767 = 65534 is formed in int before the shift, so the loudest pair stays at
  // 32767. Division would give -3 for the first pair, where the shift gives -4.
  webrtc::DownmixStereoToMono(pair, 2, pair);
  EXPECT_EQ(pair[0], -4);  // arithmetic shift of -7
  EXPECT_EQ(pair[1], 32767);
}

}  // namespace

namespace {

// The polyphase engine against the plain form of its algorithm in float, on
// the pairs whose filters are windowed sincs: the same sums in the same
// order must give the same samples, block after block.
struct PolyPair {
  const char* name;
  // src and dst are the samples in 10 ms at each rate, and dst / src must equal up / down: 320 * 3
  // / 2 = 480 for "32to48".
  size_t src;
  size_t dst;
  int up;
  int down;
  // The cutoff as a fraction of half the upsampled rate. For "32to48" that rate is 96 kHz, so 0.32
  // means 15.36 kHz, just below the 16 kHz limit of the input.
  double fc;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PolyPair.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const PolyPair& p, std::ostream* os) { *os << p.name; }

class PolyphaseExact : public ::testing::TestWithParam<PolyPair> {};

TEST_P(PolyphaseExact, MatchesThePlainAlgorithm) {
  const PolyPair& p = GetParam();
  float h[61];
  for (int t = 0; t < 61; ++t) {
    // The 61 taps are centred on t = 30. There the sinc formula would divide zero by zero, so its
    // limit fc is used. The window falls to zero at both ends.
    const int m = t - 30;
    double v = p.fc;
    if (m != 0) v = std::sin(kPi * p.fc * m) / (kPi * m) * (0.5 + 0.5 * std::cos(kPi * m / 30.0));
    h[t] = static_cast<float>(v);
  }
  // Filling with zeros between samples lowers the level by the factor up, and this restores it. It
  // multiplies the finished sum, not the taps, because another order could round differently in
  // float.
  const float gain = static_cast<float>(p.up);
  // Holds 60 positions of history and then the zero-stuffed block. The largest pairs need 60 + 960
  // = 1020 positions, so 2048 is enough.
  std::vector<float> line(2048, 0.f);
  webrtc::PolyphaseResampler engine(p.src, p.dst, false);
  ASSERT_EQ(engine.tapsForTest(), 61u);
  // The fixed seed repeats the same samples in each run. They span the whole int16 range, so loud
  // sums are covered too.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (int block = 0; block < 4; ++block) {
    std::vector<int16_t> in(p.src);
    for (auto& v : in) v = static_cast<int16_t>(sample(rng));
    std::vector<int16_t> got(p.dst);
    ASSERT_EQ(engine.Process(in.data(), in.size(), got.data()), p.dst);
    // Input n lands at 60 + up * n, and the positions between stay zero from the start. 60 is a
    // multiple of 1, 2 and 3, so a sample sits wherever the index divides by up.
    for (size_t n = 0; n < p.src; ++n) line[60 + p.up * n] = in[n];
    for (size_t k = 0; k < p.dst; ++k) {
      float sum = 0.f;
      for (size_t t = 0; t < 61; ++t) {
        // Only positions that hold samples are added, in rising tap order. The order matters
        // because float sums depend on it and the comparison below is exact.
        if ((p.down * k + t) % p.up == 0) sum += h[t] * line[p.down * k + t];
      }
      ASSERT_EQ(got[k], webrtc::FloatS16ToS16(gain * sum)) << "block " << block << " output " << k;
    }
    // The last 60 positions, one fewer than the taps, become the history of the next block.
    // Without them every block after the first would differ at its start.
    std::memmove(line.data(), line.data() + p.up * p.src, 60 * sizeof(float));
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, PolyphaseExact,
                         ::testing::Values(PolyPair{"16to32", 160, 320, 2, 1, 0.49},
                                           PolyPair{"16to48", 160, 480, 3, 1, 0.32},
                                           PolyPair{"32to16", 320, 160, 1, 2, 0.49},
                                           PolyPair{"32to48", 320, 480, 3, 2, 0.32},
                                           PolyPair{"48to16", 480, 160, 1, 3, 0.32},
                                           PolyPair{"48to32", 480, 320, 2, 3, 0.32},
                                           PolyPair{"16to8", 160, 80, 1, 2, 0.49},
                                           PolyPair{"8to16", 80, 160, 2, 1, 0.49}),
                         [](const ::testing::TestParamInfo<PolyPair>& info) {
                           // The pair's name becomes the end of the test name, as in "16to32", so
                           // names must be unique and hold only characters gtest allows there.
                           return std::string(info.param.name);
                         });

}  // namespace
