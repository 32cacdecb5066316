// The PCM source: blocks of any length come out as exact 10 ms frames, with
// the timestamps, track number and capture time of the blocks they came
// from; a format change drops a partial frame; pts regressions only warn.
#include "audio/nodes/audio_pcm_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fakes/audio_generators.h"
#include "fakes/service_log_capture.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_pcm_source_test {

// A copy of one pushed frame that stays usable after the sink call. pts and packet_pts are read
// from two different places in the frame.
struct CapturedFrame {
  uint32_t timestamp;
  int64_t pts;
  int64_t packet_pts;
  int track;
  uint64_t capture_us;
  int rate;
  size_t channels;
  std::vector<int16_t> samples;
};

// Records every frame the node pushes; answers `result`.
class FrameRecorder : public IAudioFrameSink {
 public:
  int OnFrame(const webrtc::AudioFrame& f) override {
    CapturedFrame c;
    c.timestamp = f.timestamp_;
    c.pts = static_cast<int64_t>(f.extra_value_b_);
    // The presentation time sits in a raw byte array, so it is copied out rather than read through
    // a cast pointer, which could break alignment or aliasing rules.
    std::memcpy(&c.packet_pts, f.frame_info_.bytes, sizeof(int64_t));
    c.track = f.extra_value_c_;
    c.capture_us = f.extra_value_a_;
    c.rate = f.sample_rate_hz_;
    c.channels = f.num_channels_;
    // Stored interleaved, so a stereo frame of 480 samples per channel gives 960 values.
    c.samples.assign(f.data(), f.data() + f.samples_per_channel_ * f.num_channels_);
    frames.push_back(std::move(c));
    return result;
  }
  std::vector<CapturedFrame> frames;
  int result = 0;
};

// The record borrows the vector's memory, so pcm must outlive its use. samples counts per channel,
// and the vector needs samples times channels values.
rtc::AudioFrame pcmBlock(std::vector<int16_t>& pcm, int rate, int channels, int samples,
                         int64_t render_ms = 0, int64_t pts = 0, int track = 0) {
  rtc::AudioFrame f;
  f.samplesPerChannel = samples;
  f.channels = channels;
  f.samplesPerSec = rate;
  f.buffer = pcm.data();
  f.renderTimeMs = render_ms;
  f.presentationMs = pts;
  f.audioTrackNumber = track;
  return f;
}

class AudioPcmSource : public ::testing::Test {
 protected:
  AudioPcmSource() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    source_ = std::make_unique<audio::AudioPcmSource>(false);
    source_->AddAudioSink(&recorder_, AudioSinkWants{});
  }
  ~AudioPcmSource() override {
    // The sink is detached before the source goes, and the source is gone before the main queue
    // and the virtual clock are taken down.
    source_->RemoveAudioSink(&recorder_);
    source_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  FrameRecorder recorder_;
  std::unique_ptr<audio::AudioPcmSource> source_;
};

TEST_F(AudioPcmSource, TenMillisecondsPassStraightThrough) {
  std::vector<int16_t> pcm(480 * 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i);
  // At 48 kHz, 10 ms is 480 samples per channel, so this block fills exactly one frame and leaves
  // nothing buffered.
  EXPECT_EQ(0, source_->onPcmFrame(pcmBlock(pcm, 48000, 2, 480, 123456, 77, 5)));
  ASSERT_EQ(recorder_.frames.size(), 1u);
  const CapturedFrame& f = recorder_.frames[0];
  EXPECT_EQ(f.timestamp, 123456u);
  EXPECT_EQ(f.pts, 77);
  EXPECT_EQ(f.track, 5);
  // The capture time is the block's render time turned from milliseconds into microseconds: 123456
  // becomes 123456000.
  EXPECT_EQ(f.capture_us, 123456000u);
  EXPECT_EQ(f.rate, 48000);
  EXPECT_EQ(f.channels, 2u);
  EXPECT_EQ(f.samples, pcm);
  EXPECT_EQ(source_->bufferedSamplesForTest(), 0u);
}

TEST_F(AudioPcmSource, TwoHalvesMakeOneFrameWithTheFirstTimestampAndTheSecondTrack) {
  std::vector<int16_t> a(80, 1000), b(80, -1000);
  // A frame at 16 kHz needs 160 samples, so 80 are held back and the call still returns 0.
  EXPECT_EQ(0, source_->onPcmFrame(pcmBlock(a, 16000, 1, 80, 10, 100, 1)));
  EXPECT_TRUE(recorder_.frames.empty());
  EXPECT_EQ(source_->bufferedSamplesForTest(), 80u);
  EXPECT_EQ(0, source_->onPcmFrame(pcmBlock(b, 16000, 1, 80, 15, 105, 2)));
  ASSERT_EQ(recorder_.frames.size(), 1u);
  const CapturedFrame& f = recorder_.frames[0];
  // The timestamp and presentation time come from the block that began the frame, the track and
  // capture time from the one that completed it: 10 and 100 from a, 2 and 15 ms from b.
  EXPECT_EQ(f.timestamp, 10u);
  EXPECT_EQ(f.packet_pts, 100);
  EXPECT_EQ(f.track, 2);
  EXPECT_EQ(f.capture_us, 15000u);
  std::vector<int16_t> want(a);
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(f.samples, want);
}

TEST_F(AudioPcmSource, RateChangeDropsThePartialFrame) {
  std::vector<int16_t> a(80, 7), b(160, 9);
  source_->onPcmFrame(pcmBlock(a, 16000, 1, 80));
  // At 32 kHz a frame needs 320 samples. The 80 held at 16 kHz are dropped rather than mixed in,
  // so 160 remain buffered, not 240.
  source_->onPcmFrame(pcmBlock(b, 32000, 1, 160));
  EXPECT_TRUE(recorder_.frames.empty());
  EXPECT_EQ(source_->bufferedSamplesForTest(), 160u);
  std::vector<int16_t> c(160, 11);
  source_->onPcmFrame(pcmBlock(c, 32000, 1, 160));
  ASSERT_EQ(recorder_.frames.size(), 1u);
  EXPECT_EQ(recorder_.frames[0].rate, 32000);
  // The frame starts with the first sample after the change and ends with the last of c, so none
  // of the old 7s got in.
  EXPECT_EQ(recorder_.frames[0].samples[0], 9);
  EXPECT_EQ(recorder_.frames[0].samples[319], 11);
}

TEST_F(AudioPcmSource, PtsRegressionsWarnButPass) {
  testing::ServiceLogCapture log;
  std::vector<int16_t> pcm(441);
  struct Step {
    int64_t pts;
    bool warns;
  };
  // A repeated 0 stays silent, while a repeated 5 and the step back to 4 both warn. The 6 is a
  // step forward again, so the total stays at 2.
  const Step steps[] = {{0, false}, {0, false}, {5, false}, {5, true}, {4, true}, {6, false}};
  int warnings = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(0, source_->onPcmFrame(pcmBlock(pcm, 44100, 1, 441, 0, s.pts)));
    if (s.warns) ++warnings;
    EXPECT_EQ(log.count("[pts debug] pts regression"), warnings) << "pts " << s.pts;
  }
  // 441 samples at 44.1 kHz are one frame each.
  EXPECT_EQ(recorder_.frames.size(), 6u);
}

TEST_F(AudioPcmSource, ThousandSamplesAt48kGiveTwoFramesAndKeepForty) {
  std::vector<int16_t> pcm(1000);
  EXPECT_EQ(0, source_->onPcmFrame(pcmBlock(pcm, 48000, 1, 1000)));
  EXPECT_EQ(recorder_.frames.size(), 2u);
  // 1000 samples are two frames of 480 with 40 left over, which wait for the next block.
  EXPECT_EQ(source_->bufferedSamplesForTest(), 40u);
}

TEST_F(AudioPcmSource, DownstreamErrorStopsTheCutting) {
  recorder_.result = -7;
  std::vector<int16_t> pcm(480 * 3);
  // The block holds three frames, but the first push answers -7. That answer is returned, the
  // other two frames are not pushed, and their 960 samples are not kept for a later call.
  EXPECT_EQ(-7, source_->onPcmFrame(pcmBlock(pcm, 48000, 1, 1440)));
  EXPECT_EQ(recorder_.frames.size(), 1u);
  EXPECT_EQ(source_->bufferedSamplesForTest(), 0u);
}

TEST_F(AudioPcmSource, RecordsThatCannotBePcmAreRefusedUnread) {
  std::vector<int16_t> pcm(4000);
  struct Case {
    bool null_buffer;
    int samples;
    int channels;
    int rate;
  };
  // Each row spoils one property of a usable block: the buffer, sample count, channel count or
  // rate. At a rate of 99, whole-number division by 100 would give a 10 ms frame of no samples.
  const Case cases[] = {
      {true, 480, 1, 48000}, {false, -1, 1, 48000},  {false, 480, 0, 48000},
      {false, 480, 3, 48000}, {false, 480, 1, 0},     {false, 480, 1, 99},
      {false, 480, 2, 384000}, {false, 480, 1, 1 << 30},
  };
  for (const Case& c : cases) {
    rtc::AudioFrame f = pcmBlock(pcm, c.rate, c.channels, c.samples);
    if (c.null_buffer) f.buffer = nullptr;
    EXPECT_EQ(-2, source_->onPcmFrame(f)) << c.channels << " " << c.rate;
  }
  EXPECT_TRUE(recorder_.frames.empty());
}

TEST_F(AudioPcmSource, ToneInRandomChunksComesOutBitIdentical) {
  constexpr int kRate = 48000;
  constexpr size_t kFrames = 300;
  const std::vector<int16_t> tone =
      fakes::toS16(fakes::makeTone(1000, kRate, 480 * kFrames, 8000));
  // The fixed seed repeats the same chunk lengths on each run with the same standard library, so a
  // failure can be reproduced. Lengths of 1 to 1500 cover blocks shorter than a frame and blocks
  // spanning more than three.
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> len(1, 1500);
  size_t pos = 0;
  while (pos < tone.size()) {
    // The last chunk is cut to what remains, so exactly 144000 samples go in; that is 300 whole
    // frames, with nothing left buffered.
    const size_t n = std::min<size_t>(static_cast<size_t>(len(rng)), tone.size() - pos);
    std::vector<int16_t> chunk(tone.begin() + static_cast<long>(pos),
                               tone.begin() + static_cast<long>(pos + n));
    ASSERT_EQ(0, source_->onPcmFrame(pcmBlock(chunk, kRate, 1, static_cast<int>(n))));
    pos += n;
  }
  ASSERT_EQ(recorder_.frames.size(), kFrames);
  std::vector<int16_t> out;
  for (const CapturedFrame& f : recorder_.frames) {
    ASSERT_EQ(f.samples.size(), 480u);
    out.insert(out.end(), f.samples.begin(), f.samples.end());
  }
  // Joining the frames must give back the input exactly; a sample lost, repeated or altered at a
  // chunk border would show here.
  EXPECT_EQ(out, tone);
}

}  // namespace harness_pcm_source_test
}  // namespace zorva::audio
