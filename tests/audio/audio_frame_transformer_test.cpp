// Re-chunking of frames into a configured format and size, and the AAC
// packet pacing books.
#include "audio/nodes/audio_frame_transformer.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/service_log_capture.h"

namespace zorva {
namespace {

// Collects the chunks a transformer delivers.
struct TransformerChunkLog {
  // The returned function holds a pointer to this log, so the log must outlive the calls that use
  // it. Tests also pass the log as `user`, which checks that the transformer hands that pointer on
  // unchanged.
  audio::AudioFrameTransformer::Sink sink() {
    return [this](const int16_t* s, int rate, size_t channels, size_t spc, void* user) {
      EXPECT_EQ(user, this);
      last_rate = rate;
      last_channels = channels;
      last_spc = spc;
      // `spc` counts samples per channel, so the chunk holds spc * channels values. They are
      // appended, which keeps the order of delivery visible.
      samples.insert(samples.end(), s, s + spc * channels);
      ++chunks;
    };
  }
  std::vector<int16_t> samples;
  int chunks = 0;
  int last_rate = 0;
  size_t last_channels = 0;
  size_t last_spc = 0;
};

TEST(AudioFrameTransformer, OneFramePerChunkDeliversAtOnce) {
  audio::AudioFrameTransformer t(10);
  TransformerChunkLog log;
  std::vector<int16_t> frame(960);
  EXPECT_EQ(t.transform(frame.data(), 2, 48000, 480, &log, log.sink()), -1) << "not configured";
  // The chunk size counts samples over both channels: 960 is 480 per channel, exactly one 10 ms
  // stereo frame.
  EXPECT_EQ(t.configure(2, 48000, 960), 0);
  for (int i = 0; i < 3; ++i) {
    // Each frame counts up from i * 1000, so sample 5 of the third frame, at index 2 * 960 + 5,
    // must be 2005.
    std::iota(frame.begin(), frame.end(), static_cast<int16_t>(i * 1000));
    EXPECT_EQ(t.transform(frame.data(), 2, 48000, 480, &log, log.sink()), 0);
  }
  EXPECT_EQ(log.chunks, 3);
  EXPECT_EQ(log.last_spc, 480u);
  EXPECT_EQ(log.samples[2 * 960 + 5], 2005);
  // A source shorter than the chunk is refused, never read past.
  std::vector<int16_t> short_frame(200, 1);
  EXPECT_EQ(t.transform(short_frame.data(), 2, 48000, 100, &log, log.sink()), -1);
  EXPECT_EQ(log.chunks, 3);
  // 441-sample chunks at 44.1 kHz.
  EXPECT_EQ(t.configure(1, 44100, 441), 0);
  // The same transformer takes a new format without being rebuilt; 441 samples are 10 ms at 44.1
  // kHz.
  std::vector<int16_t> cd(441, 7);
  EXPECT_EQ(t.transform(cd.data(), 1, 44100, 441, &log, log.sink()), 0);
  EXPECT_EQ(log.last_spc, 441u);
  EXPECT_EQ(log.last_rate, 44100);
}

TEST(AudioFrameTransformer, SeveralFramesPerChunkWaitForTheFirstFull) {
  audio::AudioFrameTransformer t(10);
  TransformerChunkLog log;
  // A chunk of 480 mono samples spans three input frames of 160.
  ASSERT_EQ(t.configure(1, 16000, 480), 0);
  std::vector<int16_t> input(160 * 12);
  std::iota(input.begin(), input.end(), int16_t{0});
  std::vector<int> delivered_at;
  for (int i = 0; i < 12; ++i) {
    // The result is 0 when a chunk left and -1 while samples are just gathered. After frame 5, 800
    // - 480 = 320 wait; frame 6 makes 480, which is not more than a chunk; frame 7 makes 640 and
    // delivers, leaving 160; frame 10 reaches 640 again.
    if (t.transform(input.data() + 160 * i, 1, 16000, 160, &log, log.sink()) == 0) {
      delivered_at.push_back(i + 1);
    }
  }
  // Capacity (480 / 160 + 2) x 160 = 800: the fifth frame primes it; then a
  // chunk leaves whenever more than 480 samples wait.
  EXPECT_EQ(delivered_at, (std::vector<int>{5, 7, 10}));
  ASSERT_EQ(log.samples.size(), 3u * 480);
  EXPECT_EQ(log.samples, std::vector<int16_t>(input.begin(), input.begin() + 3 * 480))
      << "chunks in order, nothing lost or repeated";
  // Reconfiguring empties the buffer and primes again.
  ASSERT_EQ(t.configure(1, 16000, 480), 0);
  // Four frames are 640 samples, short of the 800 needed for priming. Samples left from before the
  // reconfiguration would have let one of these deliver.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.transform(input.data(), 1, 16000, 160, &log, log.sink()), -1);
  }
}

TEST(AudioFrameTransformer, ConvertsOtherFormats) {
  audio::AudioFrameTransformer t(10);
  TransformerChunkLog log;
  // 160 samples at 16 kHz are 10 ms, so each input block yields one chunk.
  ASSERT_EQ(t.configure(1, 16000, 160), 0);
  const std::vector<int16_t> tone = fakes::toS16(fakes::makeTone(1000, 48000, 480 * 20, 8000));
  std::vector<int16_t> stereo(960);
  for (int block = 0; block < 20; ++block) {
    for (size_t i = 0; i < 480; ++i) {
      // Both channels carry the same sample, so mixing down to mono leaves the tone unchanged.
      stereo[2 * i] = stereo[2 * i + 1] = tone[static_cast<size_t>(block) * 480 + i];
    }
    EXPECT_EQ(t.transform(stereo.data(), 2, 48000, 480, &log, log.sink()), 0);
  }
  EXPECT_EQ(log.last_channels, 1u);
  EXPECT_EQ(log.last_spc, 160u);
  // The pitch checks the conversion: samples passed on at 48 kHz but read as 16 kHz would show
  // about 333 Hz.
  EXPECT_NEAR(
      fakes::dominantFrequencyHz(fakes::toDoubles(log.samples.data(), log.samples.size()), 16000),
      1000.0, 3.0);
  // Three channels cannot be remixed: refused.
  std::vector<int16_t> three(3 * 480, 1);
  EXPECT_EQ(t.transform(three.data(), 3, 48000, 480, &log, log.sink()), -1);
}

TEST(AudioFrameTransformer, BadConfigurationsAndInputs) {
  audio::AudioFrameTransformer t(10);
  EXPECT_EQ(t.configure(1, 48000, 100), -1) << "a 480-sample frame does not fit";
  EXPECT_EQ(t.configure(0, 48000, 960), -1);
  EXPECT_EQ(t.configure(1, 0, 960), -1);
  EXPECT_EQ(t.configure(1, 48000, 0), -1);
  // Sizes and rates near the top of int must be refused rather than overflow the capacity
  // arithmetic.
  EXPECT_EQ(t.configure(1, 48000, INT_MAX), -1);
  EXPECT_EQ(t.configure(1, INT_MAX, INT_MAX - 1), -1);
  EXPECT_EQ(t.configure(1, -16000, 480), -1);
  // With no duration a frame has zero samples, which would leave the capacity formula dividing by
  // zero.
  audio::AudioFrameTransformer no_duration(0);
  EXPECT_EQ(no_duration.configure(1, 16000, 160), -1);
  TransformerChunkLog log;
  // No configuration has succeeded on `t` so far, and the source is null as well; the call must
  // return without touching it.
  EXPECT_EQ(t.transform(nullptr, 1, 16000, 160, &log, log.sink()), -1);
  ASSERT_EQ(t.configure(1, 16000, 480), 0);
  // One sample more than the 3840 used below, so the pair marks the largest accepted input.
  std::vector<int16_t> big(3841, 1);
  EXPECT_EQ(t.transform(big.data(), 1, 16000, 3841, &log, log.sink()), -1);
  // Frames larger than announced cannot outgrow the buffer.
  std::vector<int16_t> large(3840, 2);
  // Each input is far larger than the 160 samples the configuration expects; the chunks must still
  // come out at 480.
  for (int i = 0; i < 6; ++i) t.transform(large.data(), 1, 16000, 3840, &log, log.sink());
  EXPECT_GT(log.chunks, 0);
  EXPECT_EQ(log.last_spc, 480u);
}

TEST(AacPacing, SurplusAfterOnePacket) {
  audio::AacEFSS aac;
  // A packet of 1024 samples covers two whole 480-sample frames. Each packet sent per two frames
  // therefore puts 1024 - 960 = 64 samples ahead.
  aac.init(8, 48000, 1);
  EXPECT_EQ(aac.framesPerPacket(), 2u);
  EXPECT_EQ(aac.samplesPerPacket(), 1024u);
  aac.onPacket();
  EXPECT_EQ(aac.surplus(), 64);
  EXPECT_FALSE(aac.extraPacketDue());
  // Fifteen packets in total bring 15 * 64 = 960, the length of two frames, and the extra packet
  // falls due.
  for (int i = 0; i < 14; ++i) aac.onPacket();
  EXPECT_EQ(aac.surplus(), 960);
  EXPECT_TRUE(aac.extraPacketDue());
  // Taking it returns the surplus and clears it, but does not raise the packet count.
  EXPECT_EQ(aac.takeExtraPacket(), 960);
  EXPECT_EQ(aac.surplus(), 0);
  EXPECT_EQ(aac.packets(), 15);
}

TEST(AacPacing, UnknownCodecIsLogged) {
  testing::ServiceLogCapture log;
  audio::AacEFSS aac;
  // An unknown format leaves zero frames per packet, so code dividing by that count has to check
  // it first.
  aac.init(8, 12345, 1);
  EXPECT_EQ(log.count("cannot find audio codec format, codec 8, sample rate 12345, channels 1"), 1);
  EXPECT_EQ(aac.framesPerPacket(), 0u);
}

}  // namespace
}  // namespace zorva
