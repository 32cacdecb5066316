// The delay filter: the range of delays, the silent lead-in, delays changed
// while frames are buffered (which keep the frames in order), delays under
// one frame (which delay nothing), restarts, and a disabled filter.
#include "audio/nodes/audio_delay_filter.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "local_track_support.h"

namespace zorva::audio {
namespace harness_audio_delay_filter_test {

// Frame k carries k in its first sample and its time stamp.
rtc::AudioPcmFrame numbered(int k) {
  rtc::AudioPcmFrame f;
  f.capture_timestamp = k;
  f.samples_per_channel_ = 480;
  f.sample_rate_hz_ = 48000;
  f.num_channels_ = 2;
  for (size_t i = 0; i < 960; ++i) f.data_[i] = static_cast<int16_t>(k);
  return f;
}

class AudioDelayFilter : public local_track_support::TrackClockFixture {
 protected:
  // Runs frames first..last through the filter; what comes out (0 for
  // silence).
  std::vector<int> run(int first, int last) {
    std::vector<int> out;
    for (int k = first; k <= last; ++k) {
      const rtc::AudioPcmFrame in = numbered(k);
      EXPECT_TRUE(filter_->processFrame(in, *out_));
      out.push_back(out_->data_[959]);
      if (out_->data_[959] == 0) {
        EXPECT_EQ(0, out_->capture_timestamp);
        EXPECT_EQ(480u, out_->samples_per_channel_);
      } else {
        EXPECT_EQ(out_->data_[959], out_->capture_timestamp);
      }
    }
    return out;
  }
  static std::vector<int> range(int first, int last) {
    std::vector<int> v;
    for (int k = first; k <= last; ++k) v.push_back(k);
    return v;
  }

  zorva_refptr<audio::AudioDelayFilter> filter_{new audio::AudioDelayFilter("post_audio_processing")};
  std::unique_ptr<rtc::AudioPcmFrame> out_ = std::make_unique<rtc::AudioPcmFrame>();
};

TEST_F(AudioDelayFilter, DelaysOutsideZeroToTenSecondsAreRefused) {
  const struct {
    int ms;
    int rc;
  } cases[] = {{10001, -2}, {-1, -2}, {INT_MIN, -2}, {INT_MAX, -2}, {10000, 0}, {0, 0}, {5, 0}, {100, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.rc, filter_->setDelay(c.ms)) << c.ms;
  // A refused value is not stored: the last good one (100 ms) is used.
  filter_->setDelay(-7);
  filter_->setEnabled(true);
  EXPECT_EQ(11, filter_->queueForTest()->ringSizeForTest());
  // The longest delay fits the ring.
  EXPECT_EQ(0, filter_->setDelay(10000));
  EXPECT_EQ(1001, filter_->queueForTest()->ringSizeForTest());
}

TEST_F(AudioDelayFilter, TenFramesOfSilenceThenEveryFrameTenLater) {
  ASSERT_EQ(0, filter_->setDelay(100));
  filter_->setEnabled(true);
  std::vector<int> expected(10, 0);
  for (int k = 1; k <= 20; ++k) expected.push_back(k);
  EXPECT_EQ(expected, run(1, 30));
}

TEST_F(AudioDelayFilter, ShorterDelayKeepsBufferedFramesInOrder) {
  ASSERT_EQ(0, filter_->setDelay(100));
  filter_->setEnabled(true);
  run(1, 30);
  ASSERT_EQ(0, filter_->setDelay(50));
  EXPECT_EQ(0, filter_->queueForTest()->pendingForTest());
  EXPECT_EQ(5, filter_->queueForTest()->fillForTest());
  EXPECT_EQ(range(26, 31), run(31, 36));
  // From then on every output is the input of five calls before.
  EXPECT_EQ(range(32, 45), run(37, 50));
}

TEST_F(AudioDelayFilter, LongerDelayHoldsOutputBackWithoutRepeating) {
  ASSERT_EQ(0, filter_->setDelay(50));
  filter_->setEnabled(true);
  run(1, 20);  // outputs up to 15, ring holds 16..20
  ASSERT_EQ(0, filter_->setDelay(100));
  std::vector<int> expected(5, 0);
  for (int k = 16; k <= 30; ++k) expected.push_back(k);
  EXPECT_EQ(expected, run(21, 40));
}

TEST_F(AudioDelayFilter, DelayChangedOnEveryFrameNeverReordersOrRepeats) {
  filter_->setEnabled(true);
  int last = 0;
  for (int k = 1; k <= 400; ++k) {
    filter_->setDelay(((k * 37) % 50) * 10);
    const rtc::AudioPcmFrame in = numbered(k);
    ASSERT_TRUE(filter_->processFrame(in, *out_));
    const int got = out_->data_[0];
    if (got != 0) {
      EXPECT_GT(got, last) << "frame " << k;
      last = got;
    }
  }
  EXPECT_GT(last, 300);
}

TEST_F(AudioDelayFilter, UnderOneFrameDelaysNothing) {
  // Set while disabled, then enabled: frames pass straight through.
  EXPECT_EQ(0, filter_->setDelay(5));
  filter_->setEnabled(true);
  EXPECT_EQ(range(1, 5), run(1, 5));
  // Set while delaying: the buffered frames go and the delay ends.
  ASSERT_EQ(0, filter_->setDelay(30));
  EXPECT_EQ((std::vector<int>{0, 0, 0, 6, 7}), run(6, 10));
  EXPECT_EQ(0, filter_->setDelay(5));
  EXPECT_EQ(range(11, 13), run(11, 13));
  // A real delay again starts a new lead-in.
  ASSERT_EQ(0, filter_->setDelay(20));
  EXPECT_EQ((std::vector<int>{0, 0, 14, 15}), run(14, 17));
}

TEST_F(AudioDelayFilter, ReenablingRestartsTheLeadIn) {
  ASSERT_EQ(0, filter_->setDelay(30));
  filter_->setEnabled(true);
  run(1, 10);
  filter_->setEnabled(false);
  EXPECT_EQ(nullptr, filter_->queueForTest());
  filter_->setEnabled(true);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 11, 12}), run(11, 15));
}

TEST_F(AudioDelayFilter, DisabledFilterLeavesOutUntouched) {
  ASSERT_EQ(0, filter_->setDelay(30));
  out_->data_[0] = 1234;
  out_->capture_timestamp = 99;
  EXPECT_FALSE(filter_->processFrame(numbered(1), *out_));
  EXPECT_EQ(1234, out_->data_[0]);
  EXPECT_EQ(99, out_->capture_timestamp);
  EXPECT_FALSE(filter_->isEnabled());
  EXPECT_STREQ("post_audio_processing", filter_->getName());
}

TEST_F(AudioDelayFilter, QueueRefusesFramesWithoutSizeAndBadDelays) {
  DelayedFrameQueue queue;
  EXPECT_EQ(-3, queue.push(numbered(1)));
  rtc::AudioPcmFrame out;
  EXPECT_FALSE(queue.pop(out));
  for (int frames : {0, -1, 1001, INT_MIN}) EXPECT_EQ(-2, queue.setDelay(frames)) << frames;
  EXPECT_EQ(0, queue.setDelay(1000));
}

}  // namespace harness_audio_delay_filter_test
}  // namespace zorva::audio
