// The frame length conversion filter: chunks of the observer's length and
// format cut from the chain's 10 ms frames and rebuilt from what the
// observer returns, its silent lead-in for chunks longer than 10 ms, the
// configurations it refuses, and the sample buffer it collects chunks in.
#include "audio/nodes/frame_length_convert_filter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "local_track_support.h"
#include "webrtc/rtc_base/buffer.h"

namespace zorva::audio {
namespace harness_frame_length_convert_filter_test {

// One frame of `samples_per_channel` x `channels` at `rate`; sample i of
// frame k is k * 1000 + i / channels, time stamp k.
rtc::AudioPcmFrame numbered(int k, int rate = 16000, size_t channels = 1,
                            size_t samples_per_channel = 160) {
  rtc::AudioPcmFrame f;
  f.capture_timestamp = k;
  f.samples_per_channel_ = samples_per_channel;
  f.sample_rate_hz_ = rate;
  f.num_channels_ = channels;
  for (size_t i = 0; i < samples_per_channel * channels; ++i) {
    f.data_[i] = static_cast<int16_t>(k * 1000 + static_cast<int>(i / channels));
  }
  return f;
}

std::vector<int16_t> samplesOf(const rtc::AudioPcmFrame& f) {
  return std::vector<int16_t>(f.data_, f.data_ + f.samples_per_channel_ * f.num_channels_);
}

// What the observer saw of each chunk; it negates the samples it is handed.
struct ChunkRecord {
  int call = 0;  // the frame (1-based) during which the chunk came
  int rate = 0;
  size_t channels = 0;
  size_t samples_per_channel = 0;
  int64_t render_time_ms = 0;
  std::vector<int16_t> samples;
};

class FrameLengthConvertFilter : public local_track_support::TrackClockFixture {
 protected:
  FrameLengthConvertFilter()
      : filter_(new audio::FrameLengthConvertFilter(
            [this](int16_t* samples, int rate, size_t channels, size_t spc, int64_t render) {
              ChunkRecord r{frames_, rate, channels, spc, render,
                            std::vector<int16_t>(samples, samples + spc * channels)};
              chunks_.push_back(std::move(r));
              if (negate_) {
                for (size_t i = 0; i < spc * channels; ++i) samples[i] = static_cast<int16_t>(-samples[i]);
              }
            })) {}

  // Runs `in` through the filter; its result, with the output in *out_.
  bool process(const rtc::AudioPcmFrame& in) {
    ++frames_;
    return filter_->processFrame(in, *out_);
  }

  int frames_ = 0;
  bool negate_ = true;
  std::vector<ChunkRecord> chunks_;
  zorva_refptr<audio::FrameLengthConvertFilter> filter_;
  std::unique_ptr<rtc::AudioPcmFrame> out_ = std::make_unique<rtc::AudioPcmFrame>();
};

std::vector<int16_t> negated(std::vector<int16_t> v) {
  for (auto& s : v) s = static_cast<int16_t>(-s);
  return v;
}

TEST_F(FrameLengthConvertFilter, TenMillisecondChunksComeBackInTheSameFrame) {
  ASSERT_EQ(0, filter_->configure(1, 16000, 160));
  filter_->setEnabled(true);
  for (int k = 1; k <= 5; ++k) {
    const rtc::AudioPcmFrame in = numbered(k);
    ASSERT_TRUE(process(in));
    ASSERT_EQ(static_cast<size_t>(k), chunks_.size());
    const ChunkRecord& c = chunks_.back();
    EXPECT_EQ(16000, c.rate);
    EXPECT_EQ(1u, c.channels);
    EXPECT_EQ(160u, c.samples_per_channel);
    EXPECT_EQ(k, c.render_time_ms);
    EXPECT_EQ(samplesOf(in), c.samples);
    // The observer's change is in this very frame.
    EXPECT_EQ(negated(samplesOf(in)), samplesOf(*out_));
    EXPECT_EQ(k, out_->capture_timestamp);
  }
  EXPECT_EQ(0u, filter_->bufferedSamplesForTest());
}

TEST_F(FrameLengthConvertFilter, ThirtyMillisecondChunksStartAfterSixSilentFrames) {
  ASSERT_EQ(0, filter_->configure(1, 16000, 480));
  EXPECT_EQ(800, filter_->thresholdForTest());
  filter_->setEnabled(true);
  std::vector<int> chunk_calls;
  for (int k = 1; k <= 30; ++k) {
    const rtc::AudioPcmFrame in = numbered(k);
    ASSERT_TRUE(process(in));
    ASSERT_EQ(160u, out_->samples_per_channel_);
    ASSERT_EQ(k, out_->capture_timestamp);
    if (k <= 6) {
      EXPECT_EQ(std::vector<int16_t>(160, 0), samplesOf(*out_)) << "frame " << k;
    } else {
      // Six frames late, as the observer left it.
      EXPECT_EQ(negated(samplesOf(numbered(k - 6))), samplesOf(*out_)) << "frame " << k;
    }
  }
  for (const auto& c : chunks_) {
    chunk_calls.push_back(c.call);
    EXPECT_EQ(480u, c.samples_per_channel);
  }
  const std::vector<int> expected = {5, 7, 10, 13, 16, 19, 22, 25, 28};
  EXPECT_EQ(expected, chunk_calls);
  // The first chunk holds frames 1..3, handed over with frame 5's time.
  std::vector<int16_t> first;
  for (int k = 1; k <= 3; ++k) {
    const auto s = samplesOf(numbered(k));
    first.insert(first.end(), s.begin(), s.end());
  }
  EXPECT_EQ(first, chunks_[0].samples);
  EXPECT_EQ(5, chunks_[0].render_time_ms);
}

TEST_F(FrameLengthConvertFilter, ChainFormatIsRestoredAroundTheObserversFormat) {
  // 48 kHz stereo in the chain, 16 kHz mono at the observer; a 1 kHz tone
  // must come back at 1 kHz in both layouts of chunk.
  const std::vector<int16_t> mono =
      ::fakes::toS16(::fakes::makeTone(1000, 48000, 48000, 8000.0, 0.0));
  for (int samples_per_call : {160, 320}) {
    chunks_.clear();
    ASSERT_EQ(0, filter_->configure(1, 16000, samples_per_call));
    filter_->setEnabled(true);
    std::vector<double> left;
    for (int k = 0; k < 60; ++k) {
      rtc::AudioPcmFrame in;
      in.samples_per_channel_ = 480;
      in.sample_rate_hz_ = 48000;
      in.num_channels_ = 2;
      for (size_t i = 0; i < 480; ++i) in.data_[2 * i] = in.data_[2 * i + 1] = mono[k * 480 + i];
      ASSERT_TRUE(process(in));
      ASSERT_EQ(2u, out_->num_channels_);
      ASSERT_EQ(48000, out_->sample_rate_hz_);
      if (k >= 40) {
        for (size_t i = 0; i < 480; ++i) left.push_back(out_->data_[2 * i]);
      }
    }
    ASSERT_FALSE(chunks_.empty());
    for (const auto& c : chunks_) {
      EXPECT_EQ(16000, c.rate);
      EXPECT_EQ(1u, c.channels);
      EXPECT_EQ(static_cast<size_t>(samples_per_call), c.samples_per_channel);
    }
    EXPECT_GT(::fakes::peakDbfs(left), -20.0) << samples_per_call;
    EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(left, 48000), 20.0) << samples_per_call;
    filter_->setEnabled(false);
  }
}

TEST_F(FrameLengthConvertFilter, RefusedConfigurationsLeaveTheFilterAsItWas) {
  const struct {
    size_t channels;
    int rate;
    int samples_per_call;
  } refused[] = {{1, 16000, 159},  {0, 16000, 160},      {1, 0, 160},
                 {1, -16000, 160}, {1, 16000, -480},     {1, 16000, 0},
                 {1, 16000, INT_MAX}, {SIZE_MAX, 16000, 160}, {2, INT_MAX, 480},
                 {4, 48000, 1919}};
  for (const auto& c : refused) {
    EXPECT_EQ(-2, filter_->configure(c.channels, c.rate, c.samples_per_call))
        << c.channels << " " << c.rate << " " << c.samples_per_call;
  }
  // Never configured: frames pass whole and the observer is not called.
  filter_->setEnabled(true);
  const rtc::AudioPcmFrame in = numbered(3, 48000, 2, 480);
  ASSERT_TRUE(process(in));
  EXPECT_EQ(samplesOf(in), samplesOf(*out_));
  EXPECT_EQ(48000, out_->sample_rate_hz_);
  EXPECT_TRUE(chunks_.empty());
  // A refusal after a good configuration keeps the good one.
  ASSERT_EQ(0, filter_->configure(1, 16000, 480));
  EXPECT_EQ(-2, filter_->configure(1, 16000, 100));
  EXPECT_EQ(800, filter_->thresholdForTest());
}

TEST_F(FrameLengthConvertFilter, DisabledFilterRefusesAndCallsNothing) {
  ASSERT_EQ(0, filter_->configure(1, 16000, 160));
  EXPECT_FALSE(filter_->isEnabled());
  out_->data_[0] = 77;
  EXPECT_FALSE(process(numbered(1)));
  EXPECT_EQ(77, out_->data_[0]);
  EXPECT_TRUE(chunks_.empty());
  filter_->setEnabled(true);
  EXPECT_TRUE(filter_->isEnabled());
  filter_->setEnabled(false);
  EXPECT_FALSE(process(numbered(2)));
  EXPECT_TRUE(chunks_.empty());
}

TEST_F(FrameLengthConvertFilter, ReEnablingKeepsThePrimedStateAndReconfiguringRestartsIt) {
  ASSERT_EQ(0, filter_->configure(1, 16000, 480));
  filter_->setEnabled(true);
  for (int k = 1; k <= 10; ++k) ASSERT_TRUE(process(numbered(k)));
  ASSERT_GT(filter_->bufferedSamplesForTest(), 0u);
  filter_->setEnabled(false);
  filter_->setEnabled(true);
  EXPECT_EQ(0u, filter_->bufferedSamplesForTest());
  // Still primed: the next chunk leaves as soon as more than a frame is
  // buffered, without a new six-frame lead-in.
  int first_sound = 0;
  for (int k = 11; k <= 20 && first_sound == 0; ++k) {
    ASSERT_TRUE(process(numbered(k)));
    if (out_->data_[0] != 0) first_sound = k;
  }
  EXPECT_EQ(13, first_sound);
  // A new configuration restarts the lead-in.
  ASSERT_EQ(0, filter_->configure(1, 16000, 480));
  int silent = 0;
  for (int k = 21; k <= 40; ++k) {
    ASSERT_TRUE(process(numbered(k)));
    if (out_->data_[0] != 0) break;
    ++silent;
  }
  EXPECT_EQ(6, silent);
}

// Frames longer than 10 ms feed more than the output takes back out; the
// buffer must stay bounded, and a chain that changes format mid-stream is
// followed without a fault.
TEST_F(FrameLengthConvertFilter, OverlongAndChangingFramesKeepTheBufferBounded) {
  ASSERT_EQ(0, filter_->configure(1, 16000, 480));
  filter_->setEnabled(true);
  negate_ = false;
  for (int k = 1; k <= 300; ++k) {
    ASSERT_TRUE(process(numbered(k % 30, 16000, 1, 320)));
    ASSERT_LE(filter_->bufferedSamplesForTest(), 800u + 3 * 480u) << k;
  }
  const size_t capacity = filter_->bufferCapacityForTest();
  const rtc::AudioPcmFrame formats[] = {numbered(1, 48000, 2, 480), numbered(2, 8000, 1, 80),
                                        numbered(3, 32000, 2, 320), numbered(4, 44100, 1, 441),
                                        numbered(5, 16000, 6, 160), numbered(6, 16000, 0, 160)};
  for (int round = 0; round < 20; ++round) {
    for (const auto& f : formats) {
      process(f);
      EXPECT_EQ(f.num_channels_, out_->num_channels_);
    }
  }
  EXPECT_EQ(capacity, filter_->bufferCapacityForTest()) << "no growth once grown";
}

TEST_F(FrameLengthConvertFilter, NameAndNeutralQueries) {
  EXPECT_STREQ("audio_frame_length_convert_filter", filter_->getName());
  EXPECT_EQ(0, filter_->getPreferredSampleRate());
  EXPECT_EQ(0, filter_->getPreferredChannelCount());
  int value = 5;
  EXPECT_EQ(0, filter_->setProperty("any", &value, sizeof(value)));
  EXPECT_EQ(0, filter_->getProperty("any", &value, sizeof(value)));
}

// ---- the sample buffer ----

TEST(SampleBuffer, GrowsByHalfOrExactlyAndKeepsTheSamplesInUse) {
  const struct {
    size_t request;
    bool grow;
    size_t capacity;
  } cases[] = {{120, true, 150}, {200, true, 200}, {150, true, 150}, {80, true, 100},
               {120, false, 120}, {100, false, 100}};
  for (const auto& c : cases) {
    ::rtc::SampleBuffer buffer(0, 100);
    const int16_t kept[] = {-32768, 1, 32767};
    buffer.AppendData(kept, 3);
    const int16_t* before = buffer.data();
    buffer.EnsureCapacity(c.request, c.grow);
    EXPECT_EQ(c.capacity, buffer.capacity()) << c.request << (c.grow ? " grow" : "");
    EXPECT_EQ(c.capacity == 100, buffer.data() == before);
    ASSERT_EQ(3u, buffer.size());
    EXPECT_EQ(std::vector<int16_t>(kept, kept + 3), std::vector<int16_t>(buffer.data(), buffer.data() + 3));
  }
  ::rtc::SampleBuffer sized(0, 100);
  sized.SetSize(120);
  EXPECT_EQ(150u, sized.capacity());
  ::rtc::SampleBuffer exact(0, 100);
  exact.SetSize(200);
  EXPECT_EQ(200u, exact.capacity());
}

TEST(SampleBuffer, RemovingFromTheFrontCompactsInPlace) {
  std::vector<int16_t> values(10);
  for (int i = 0; i < 10; ++i) values[i] = static_cast<int16_t>(i * 100 - 400);
  ::rtc::SampleBuffer buffer(values.data(), values.size());
  const int16_t* storage = buffer.data();
  buffer.RemoveFront(0);
  EXPECT_EQ(10u, buffer.size());
  buffer.RemoveFront(4);
  EXPECT_EQ(storage, buffer.data());
  EXPECT_EQ(10u, buffer.capacity());
  EXPECT_EQ(std::vector<int16_t>(values.begin() + 4, values.end()),
            std::vector<int16_t>(buffer.data(), buffer.data() + buffer.size()));
  buffer.RemoveFront(100);
  EXPECT_EQ(0u, buffer.size());
  buffer.RemoveFront(1);
  EXPECT_EQ(0u, buffer.size());
  // Appending past the capacity grows by half and keeps order.
  buffer.AppendData(values.data(), 10);
  buffer.AppendData(values.data(), 2);
  EXPECT_EQ(15u, buffer.capacity());
  EXPECT_EQ(12u, buffer.size());
  EXPECT_EQ(values[1], buffer.data()[11]);
}

}  // namespace harness_frame_length_convert_filter_test
}  // namespace zorva::audio
