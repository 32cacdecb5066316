// The device buffer between a sound device and the engine's transport: the
// format the engine sees for each device format, what comes back, the
// blocks it refuses, and the statistics it logs on its own queue, all on
// the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "call_rig.h"
#include "webrtc/audio/audio_transport.h"
#include "webrtc/modules/audio_device/audio_device_buffer.h"

namespace device_buffer_test {

// Records what the buffer hands the engine and answers playout requests
// with a ramp (or fewer samples than asked when told to).
class EngineDouble final : public webrtc::AudioTransport {
 public:
  // One block as the engine received it, kept by value so that a test can look at it after the
  // delivering call has returned.
  struct Recorded {
    size_t samples_per_channel;
    size_t bytes_per_sample;
    size_t channels;
    uint32_t rate;
    std::vector<int16_t> samples;
  };
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t bytes_per_sample,
                                  size_t channels, uint32_t sample_rate_hz, uint32_t, int32_t, uint32_t, bool,
                                  int64_t, const webrtc::AudioFrameInfo*) override {
    const auto* s = static_cast<const int16_t*>(samples);
    // The samples are interleaved, so the copy spans samples_per_channel * channels values.
    // bytes_per_sample is only noted here and takes no part in the length.
    recorded.push_back({samples_per_channel, bytes_per_sample, channels, sample_rate_hz,
                        std::vector<int16_t>(s, s + samples_per_channel * channels)});
    return 0;
  }
  uint32_t SuggestedMicLevel() override { return 0; }
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t, size_t channels, uint32_t sample_rate_hz,
                           void* samples, size_t& samples_out, int64_t*, int64_t*) override {
    asked.push_back({samples_per_channel, channels, sample_rate_hz});
    // The subtraction is unsigned, so short_by must not exceed the block or n wraps to a huge
    // count.
    const size_t n = samples_per_channel * channels - short_by;
    auto* out = static_cast<int16_t*>(samples);
    // The ramp runs on across calls, so sample k of the whole stream is k % 1000. A lost, repeated
    // or swapped block therefore shows up as a wrong value at a known position.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(next++ % 1000);
    // The answer counts samples over all channels: a full 10 ms stereo block at 48 kHz reports
    // 960, not 480.
    samples_out = n;
    return 0;
  }
  void OnPlayoutStarted() override { ++playout_started; }

  struct Asked {
    size_t samples_per_channel;
    size_t channels;
    uint32_t rate;
  };
  std::vector<Recorded> recorded;
  std::vector<Asked> asked;
  size_t short_by = 0;
  int next = 0;
  int playout_started = 0;
};

class AudioDeviceBuffer : public ::testing::Test {
 protected:
  void SetUp() override { buffer.RegisterAudioCallback(&engine); }
  // The format is set before the start, as a device would do it.
  // BadDeviceFormatsNeverReachTheEngine also changes it while playout is running.
  void Playout(uint32_t rate, size_t channels) {
    buffer.SetPlayoutSampleRate(rate);
    buffer.SetPlayoutChannels(channels);
    buffer.StartPlayout();
  }
  void Recording(uint32_t rate, size_t channels) {
    buffer.SetRecordingSampleRate(rate);
    buffer.SetRecordingChannels(channels);
    buffer.StartRecording();
  }
  void Record(size_t samples_per_channel, int16_t value = 100) {
    // With zero channels set, the block is still sized for one, so data() has real samples behind
    // it when a test delivers in that state.
    std::vector<int16_t> block(samples_per_channel * std::max<size_t>(buffer.RecordingChannels(), 1), value);
    buffer.SetRecordedBuffer(block.data(), samples_per_channel);
    buffer.DeliverRecordedData();
  }

  // Members are destroyed in reverse order, so the buffer goes first, while the engine it was
  // given, the log and the clock still exist. Keep the buffer last.
  call_rig::VirtualTime time;
  call_rig::LogLines log;
  EngineDouble engine;
  webrtc::AudioDeviceBuffer buffer;
};

TEST_F(AudioDeviceBuffer, FastStereoDeviceGetsTheEngineAt48kHzAndAWholeBlockBack) {
  Playout(96000, 2);
  EXPECT_EQ(1, engine.playout_started);
  // The return value counts samples per channel at the device rate, 96000 / 100 = 960, although
  // the engine is asked for only 480 at 48 kHz.
  EXPECT_EQ(960, buffer.RequestPlayoutData(960));
  ASSERT_EQ(1u, engine.asked.size());
  EXPECT_EQ(480u, engine.asked[0].samples_per_channel);
  EXPECT_EQ(2u, engine.asked[0].channels);
  EXPECT_EQ(48000u, engine.asked[0].rate);
  std::vector<int16_t> out(960 * 2, -1);
  EXPECT_EQ(960, buffer.GetPlayoutData(out.data()));
  // The ramp upsampled: not silent, not the fill value.
  EXPECT_NE(0, *std::max_element(out.begin() + 200, out.end()));

  Recording(96000, 2);
  Record(960);
  ASSERT_EQ(1u, engine.recorded.size());
  EXPECT_EQ(480u, engine.recorded[0].samples_per_channel);
  EXPECT_EQ(2u, engine.recorded[0].channels);
  // Four bytes are two channels of two bytes each: the size covers one sample of every channel,
  // not a single int16_t.
  EXPECT_EQ(4u, engine.recorded[0].bytes_per_sample);
  EXPECT_EQ(48000u, engine.recorded[0].rate);
}

TEST_F(AudioDeviceBuffer, DeviceFormatsTheEngineTakesAsTheyAre) {
  struct Case {
    uint32_t rate;
    size_t channels;
    size_t engine_samples;
    size_t engine_channels;
    uint32_t engine_rate;
  };
  // The first four formats pass unchanged with rate / 100 samples per channel, such as 441 at
  // 44100 Hz. In the last two, 192000 Hz comes down to 48000, so 1920 samples become 480, and nine
  // channels reach the engine as two.
  const Case cases[] = {
      {44100, 1, 441, 1, 44100}, {48000, 2, 480, 2, 48000}, {16000, 1, 160, 1, 16000}, {8000, 2, 80, 2, 8000},
      {192000, 1, 480, 1, 48000}, {48000, 9, 480, 2, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x " << c.channels);
    // Emptied on each pass so that index 0 below is the block of the current case.
    engine.asked.clear();
    engine.recorded.clear();
    // On the first pass nothing has been started yet, so stopping an idle buffer has to be
    // harmless too.
    buffer.StopPlayout();
    buffer.StopRecording();
    Playout(c.rate, c.channels);
    EXPECT_EQ(static_cast<int32_t>(c.rate / 100), buffer.RequestPlayoutData(c.rate / 100));
    ASSERT_EQ(1u, engine.asked.size());
    EXPECT_EQ(c.engine_samples, engine.asked[0].samples_per_channel);
    EXPECT_EQ(c.engine_channels, engine.asked[0].channels);
    EXPECT_EQ(c.engine_rate, engine.asked[0].rate);
    Recording(c.rate, c.channels);
    Record(c.rate / 100);
    ASSERT_EQ(1u, engine.recorded.size());
    EXPECT_EQ(c.engine_samples, engine.recorded[0].samples_per_channel);
    EXPECT_EQ(c.engine_channels, engine.recorded[0].channels);
    EXPECT_EQ(c.engine_samples * c.engine_channels, engine.recorded[0].samples.size());
  }
}

TEST_F(AudioDeviceBuffer, ShortEngineBlockOrStoppedPlayoutGivesNothing) {
  Playout(48000, 1);
  // The engine now delivers 479 of 480 samples. The whole block is refused with 0 rather than
  // handed on in part.
  engine.short_by = 1;
  EXPECT_EQ(0, buffer.RequestPlayoutData(480));
  engine.short_by = 0;
  buffer.StopPlayout();
  EXPECT_EQ(0, buffer.RequestPlayoutData(480));
  // The single entry comes from the short block: the request after the stop returned before the
  // engine was asked.
  EXPECT_EQ(1u, engine.asked.size());
  EXPECT_EQ(1u, log.Count("Ignore this frame as abnormal play state"));

  // This buffer has a valid format and is started, so the only thing lacking is a registered
  // callback.
  webrtc::AudioDeviceBuffer unregistered;
  unregistered.SetPlayoutSampleRate(48000);
  unregistered.SetPlayoutChannels(1);
  unregistered.StartPlayout();
  EXPECT_EQ(0, unregistered.RequestPlayoutData(480));
  EXPECT_EQ(1u, log.Count("Invalid audio transport"));
}

// The engine reads rate / 100 samples per channel: a shorter block would be
// read past its end, a longer one cut. Neither reaches the engine.
TEST_F(AudioDeviceBuffer, OnlyWhole10msRecordedBlocksReachTheEngine) {
  Recording(16000, 2);
  // At 16 kHz 10 ms is 160 samples per channel, so 159 and 161 miss it by one and 320 is exactly
  // two blocks. The empty block counts as dropped as well, which makes six.
  for (size_t samples : {0u, 1u, 100u, 159u, 161u, 320u}) Record(samples);
  EXPECT_TRUE(engine.recorded.empty());
  EXPECT_EQ(6u, buffer.DroppedRecordedBlocks());
  // A good block straight after the refused ones arrives alone and whole: 160 samples in two
  // channels are 320 values, with nothing left over from the earlier blocks.
  Record(160, 7);
  ASSERT_EQ(1u, engine.recorded.size());
  EXPECT_EQ(std::vector<int16_t>(320, 7), engine.recorded[0].samples);
}

TEST_F(AudioDeviceBuffer, BadDeviceFormatsNeverReachTheEngine) {
  // Not recording, rate 0, no channels, a block too large to hold.
  Record(160);
  buffer.SetRecordingChannels(1);
  buffer.StartRecording();
  Record(160);
  buffer.SetRecordingSampleRate(16000);
  buffer.SetRecordingChannels(0);
  Record(160);
  EXPECT_EQ(2u, log.Count("Invalid sample rate"));
  buffer.SetRecordingChannels(8);
  // Eight more samples are one more per channel at eight channels, so the block only just passes
  // the limit.
  std::vector<int16_t> huge(webrtc::AudioDeviceBuffer::kMaxBlockSamples + 8, 1);
  buffer.SetRecordedBuffer(huge.data(), huge.size() / 8);
  buffer.DeliverRecordedData();
  EXPECT_TRUE(engine.recorded.empty());

  Playout(0, 1);
  EXPECT_EQ(0, buffer.RequestPlayoutData(480));
  // Playout is already running. The setters act without another start, and a zero channel count is
  // refused by itself once the rate is valid.
  buffer.SetPlayoutSampleRate(48000);
  buffer.SetPlayoutChannels(0);
  EXPECT_EQ(0, buffer.RequestPlayoutData(480));
  EXPECT_TRUE(engine.asked.empty());
  // A request that is not 10 ms still asks the engine for 10 ms.
  buffer.SetPlayoutChannels(1);
  EXPECT_EQ(480, buffer.RequestPlayoutData(100));
  EXPECT_EQ(480, buffer.RequestPlayoutData(2000));
  ASSERT_EQ(2u, engine.asked.size());
  EXPECT_EQ(480u, engine.asked[1].samples_per_channel);
}

TEST_F(AudioDeviceBuffer, OnlyZerosLineAfterTenSecondsOfSilence) {
  struct Case {
    int blocks;
    int16_t value;
    const char* line;
    size_t count;
  };
  // Each block stands for 10 ms, so 1050 blocks are 10.5 seconds and 900 are 9 seconds. The short
  // run looks for the name without a value, so that neither 0 nor 1 may be logged.
  const Case cases[] = {
      {1050, 0, "HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): 1", 1},
      {900, 0, "HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros)", 0},
      {1050, 5, "HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): 0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    log.Clear();
    Recording(16000, 1);
    for (int i = 0; i < c.blocks; ++i) {
      Record(160, c.value);
      // The clock moves by exactly the length of the block, 160 samples at 16 kHz, so recorded
      // time and virtual time stay in step.
      xpal_vclock_advance(10);
    }
    buffer.StopRecording();
    EXPECT_EQ(c.count, log.Count(c.line));
    EXPECT_EQ(1u, log.Count("total recording time: "));
  }
}

TEST_F(AudioDeviceBuffer, StatisticsFromTheThirdReportEveryTenSeconds) {
  Playout(16000, 1);
  Recording(16000, 1);
  xpal_vclock_run_until_idle();
  // Each step delivers one recorded block, makes one playout request and then moves the clock 10
  // ms, so 10 seconds give 1000 callbacks and 160000 samples each way.
  const auto run_ms = [&](int ms) {
    for (int t = 0; t < ms; t += 10) {
      Record(160, 300);
      buffer.RequestPlayoutData(160);
      xpal_vclock_advance(10);
    }
  };
  // Nothing is logged up to 19.99 seconds. The next 20 ms cross the 20 second mark and bring the
  // first lines, which cover 10 seconds and not the whole run.
  run_ms(19990);
  EXPECT_EQ(0u, log.Count("[PLAY: "));
  run_ms(20);
  EXPECT_EQ(1u, log.Count("[PLAY: 10000msec, 16kHz] callbacks: 1000, samples: 160000, rate: 16000, rate diff: 0%"));
  EXPECT_EQ(1u, log.Count("[REC : 10000msec, 16kHz] callbacks: 1000, samples: 160000, rate: 16000, rate diff: 0%, "
                          "level: 300"));
  run_ms(10000);
  EXPECT_EQ(2u, log.Count("[PLAY: "));
  buffer.StopPlayout();
  // Recording continues here and the requests are still made, yet a stopped playout adds no
  // further line.
  run_ms(30000);
  EXPECT_EQ(2u, log.Count("[PLAY: "));
}

// Gives these tests a suite name of their own on the same fixture. Inside them the bare name means
// this class, so the tested one has to be written webrtc::FineAudioBuffer.
class FineAudioBuffer : public AudioDeviceBuffer {};

TEST_F(FineAudioBuffer, RequestsOfAnySizeReadTheEngineInOrder) {
  Playout(48000, 2);
  webrtc::FineAudioBuffer fine(&buffer);
  std::vector<int16_t> played;
  // Sizes count samples over both channels, and an engine block is 480 * 2 = 960. The requests lie
  // below, above and exactly on that size, and their sum of 4270 is no multiple of it, so some
  // samples must stay held at the end.
  for (size_t request : {256u, 1000u, 6u, 2048u, 960u}) {
    std::vector<int16_t> out(request, -1);
    fine.GetPlayoutData(out.data(), out.size(), 40);
    played.insert(played.end(), out.begin(), out.end());
  }
  EXPECT_EQ(40, fine.lastPlayoutDelayMs());
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(static_cast<int16_t>(i % 1000), played[i]) << i;
  // Every sample the engine gave was either played or is still held, so none was dropped between
  // requests.
  EXPECT_EQ(engine.asked.size() * 960, played.size() + fine.heldSamples());

  // One stereo pair is missing from each block from here on. The output becomes silence
  // throughout, even where samples held from earlier blocks could have filled its start.
  engine.short_by = 2;
  std::vector<int16_t> out(4000, -1);
  fine.GetPlayoutData(out.data(), out.size(), 40);
  EXPECT_EQ(std::vector<int16_t>(4000, 0), out);
}

TEST_F(FineAudioBuffer, NothingWithoutAFormat) {
  webrtc::FineAudioBuffer fine(&buffer);
  std::vector<int16_t> out(100, -1);
  fine.GetPlayoutData(out.data(), out.size(), 10);
  // With no format set the output is left as it was, unlike the short engine block above, which is
  // overwritten with zeros.
  EXPECT_EQ(std::vector<int16_t>(100, -1), out);
  EXPECT_TRUE(engine.asked.empty());
}

}  // namespace device_buffer_test
