// The transport wrapper and its tees: the capture graph into the recording
// callback, the playout pull with its channel conversions and bounds, sinks,
// spaces, dumps, counted attachments, the internal playout driver, the
// rate-limited statistics lines and deletion on the main queue.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/audio_processing_module.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "device_side_doubles.h"
#include "base/xpal_wrappers.h"
#include "fakes/service_log_capture.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace transport_wrapper_test {

using audio::AudioTransportWrapperTee;
using audio::LocalAudioStats;
using audio::AudioSinkWants;
using audio::RecordingCallbackSink;
using audio::NoopAudioProcessing;
using audio::NullAudioDeviceModuleWrapper;
namespace device_doubles = audio::device_doubles;

using device_doubles::EngineTransportDouble;
using device_doubles::MemoryDumpWriter;
using device_doubles::OffsetFilter;
using device_doubles::ToneSource;

class AudioTransportWrapper : public ::testing::Test {
 protected:
  AudioTransportWrapper() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    wrapper_ = audio::AudioTransportWrapper::create();
  }
  ~AudioTransportWrapper() override {
    wrapper_ = nullptr;
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // One 10 ms mono 48 kHz buffer of `value`.
  int record(int16_t value = 100) {
    std::vector<int16_t> pcm(480, value);
    return wrapper_->RecordedDataIsAvailable(pcm.data(), 480, 2, 1, 48000, 0, 0, 0, false, 0, nullptr);
  }
  zorva::testing::ServiceLogCapture logs_;
  zorva_refptr<audio::AudioTransportWrapper> wrapper_;
};

TEST_F(AudioTransportWrapper, FirstRecordedBufferLogsItsFormatOnce) {
  EXPECT_EQ(0, record());
  EXPECT_EQ(0, record());
  EXPECT_EQ(0, record());
  EXPECT_EQ(1, logs_.count("Recorded data sample rate 48000, channel number 1"));
  LocalAudioStats stats;
  wrapper_->getLocalAudioStats(stats);
  EXPECT_EQ(48, stats.capture_rate);
  EXPECT_EQ(3u, stats.capture_count);
  EXPECT_EQ(2u, stats.capture_count_copy) << "the count before the last buffer was counted";
}

TEST_F(AudioTransportWrapper, RefusesBuffersThatCannotMakeAFrame) {
  std::vector<int16_t> pcm(4000, 1);
  EXPECT_EQ(-2, wrapper_->RecordedDataIsAvailable(nullptr, 480, 2, 1, 48000, 0, 0, 0, false, 0, nullptr));
  EXPECT_EQ(-2, wrapper_->RecordedDataIsAvailable(pcm.data(), 480, 2, 0, 48000, 0, 0, 0, false, 0, nullptr));
  EXPECT_EQ(-2, wrapper_->RecordedDataIsAvailable(pcm.data(), 480, 2, 1, 0, 0, 0, 0, false, 0, nullptr));
  EXPECT_EQ(-2, wrapper_->RecordedDataIsAvailable(pcm.data(), 3841, 2, 1, 48000, 0, 0, 0, false, 0, nullptr));
  EXPECT_EQ(-2, wrapper_->RecordedDataIsAvailable(pcm.data(), 480, 2, 9, 48000, 0, 0, 0, false, 0, nullptr));
  LocalAudioStats stats;
  wrapper_->getLocalAudioStats(stats);
  EXPECT_EQ(0u, stats.capture_count);
}

TEST_F(AudioTransportWrapper, CaptureRunsThePreProcessingFiltersIntoTheRecordingCallback) {
  EngineTransportDouble engine;
  auto filter = OffsetFilter::make("plus7", 7);
  ASSERT_EQ(0, wrapper_->addPreProcessingFilter(filter));
  device_doubles::OffsetFilter* raw = filter.get();
  ASSERT_EQ(0, wrapper_->setRecordingCallback(&engine));
  ASSERT_EQ(0, record(100));
  {
    std::lock_guard<std::mutex> lock(engine.mu);
    ASSERT_EQ(1, engine.frames);
    ASSERT_EQ(480u, engine.recorded.size());
    EXPECT_EQ(107, engine.recorded[0]);
    EXPECT_EQ(48000u, engine.last_rate);
  }
  EXPECT_EQ(1, raw->frames.load());
  // A replaced callback is logged; null detaches it.
  EngineTransportDouble other;
  ASSERT_EQ(0, wrapper_->setRecordingCallback(&other));
  EXPECT_EQ(1, logs_.count("Recording audio callback is replaced by"));
  ASSERT_EQ(0, record());
  ASSERT_EQ(0, wrapper_->setRecordingCallback(nullptr));
  ASSERT_EQ(0, record());
  EXPECT_EQ(1, engine.frames);
  EXPECT_EQ(1, other.frames);
  EXPECT_EQ(0, wrapper_->removePreProcessingFilter(filter));
  EXPECT_EQ(-1, wrapper_->removePreProcessingFilter(filter)) << "the composite refuses an unknown filter";
}

// A playout request of `request` samples per channel in `channels` over a
// mixed frame of `source_channels`, with guard samples behind the buffer.
struct PlayoutCase {
  const char* name;
  size_t source_channels;
  size_t channels;
  size_t request;
  size_t expected_out;
};

class AudioTransportWrapperPlayout : public AudioTransportWrapper,
                                     public ::testing::WithParamInterface<PlayoutCase> {};

TEST_P(AudioTransportWrapperPlayout, WritesExactlyWhatWasAskedInTheAskedLayout) {
  const PlayoutCase& c = GetParam();
  ToneSource source(0, 0, c.source_channels, /*ramp=*/true);
  ASSERT_TRUE(wrapper_->addAudioSource(&source));
  constexpr int16_t kGuard = 0x5a5a;
  std::vector<int16_t> out(c.request * c.channels + 64, kGuard);
  size_t written = 12345;
  int64_t elapsed = 0;
  int64_t ntp = 0;
  ASSERT_EQ(0, wrapper_->NeedMorePlayData(c.request, 2 * c.channels, c.channels, 48000, out.data(), written,
                                          &elapsed, &ntp));
  EXPECT_EQ(c.expected_out, written);
  for (size_t i = c.request * c.channels; i < out.size(); ++i) ASSERT_EQ(kGuard, out[i]) << "wrote past at " << i;
  const size_t frame = std::min<size_t>(480, c.request);
  if (c.channels == 2 && c.source_channels == 1) {
    for (size_t i = 0; i < frame; ++i) {
      ASSERT_EQ(out[2 * i], out[2 * i + 1]) << "duplicated into both channels";
      ASSERT_EQ(static_cast<int16_t>(i), out[2 * i]);
    }
  }
  if (c.channels == 1 && c.source_channels == 2) {
    // Ramp: channel 0 is 2i, channel 1 is 2i + 1, the mono mix their mean.
    for (size_t i = 0; i < frame; ++i) ASSERT_EQ(static_cast<int16_t>((4 * i + 1) / 2), out[i]);
  }
  for (size_t i = frame * c.channels; i < c.request * c.channels; ++i) ASSERT_EQ(0, out[i]) << "padding at " << i;
  wrapper_->removeAudioSource(&source);
  EXPECT_EQ(48000, wrapper_->getLastPlayoutSampleRate());
}

INSTANTIATE_TEST_SUITE_P(
    AudioTransportWrapper, AudioTransportWrapperPlayout,
    ::testing::Values(PlayoutCase{"StereoFrameToMono", 2, 1, 480, 480},
                      PlayoutCase{"MonoFrameToStereo", 1, 2, 480, 960},
                      PlayoutCase{"MonoToMono", 1, 1, 480, 480},
                      PlayoutCase{"ShorterRequestNeverOverruns", 2, 2, 100, 200},
                      PlayoutCase{"LongerRequestPaddedWithSilence", 1, 2, 600, 1200}),
    [](const ::testing::TestParamInfo<PlayoutCase>& info) { return std::string(info.param.name); });

TEST_F(AudioTransportWrapper, PlayoutSourceFeedsTheMixOnlyWhileRetained) {
  EngineTransportDouble engine(440, 8000);
  ASSERT_EQ(0, wrapper_->setPlayoutSource(&engine));
  ASSERT_NE(nullptr, wrapper_->playoutSourceNode());
  std::vector<int16_t> out(960);
  size_t written = 0;
  ASSERT_EQ(0, wrapper_->NeedMorePlayData(480, 4, 2, 48000, out.data(), written, nullptr, nullptr));
  EXPECT_EQ(0, engine.play_requests) << "no user: the engine is not pulled";
  ASSERT_EQ(0, wrapper_->retainPlayoutSource());
  ASSERT_EQ(0, wrapper_->retainPlayoutSource());
  ASSERT_EQ(0, wrapper_->releasePlayoutSource());
  ASSERT_EQ(0, wrapper_->NeedMorePlayData(480, 4, 2, 48000, out.data(), written, nullptr, nullptr));
  EXPECT_EQ(1, engine.play_requests);
  int16_t peak = 0;
  for (int16_t s : out) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  EXPECT_GT(peak, 7000);
  ASSERT_EQ(0, wrapper_->releasePlayoutSource());
  ASSERT_EQ(0, wrapper_->releasePlayoutSource()) << "an extra release is harmless";
  EXPECT_EQ(0, wrapper_->playoutUsers());
  ASSERT_EQ(0, wrapper_->NeedMorePlayData(480, 4, 2, 48000, out.data(), written, nullptr, nullptr));
  EXPECT_EQ(1, engine.play_requests);
  ASSERT_EQ(0, wrapper_->clearPlayoutSource(&engine));
  EXPECT_EQ(nullptr, wrapper_->playoutSourceNode());
  EXPECT_EQ(1, wrapper_->adjustPlaybackSignalVolume(50)) << "no voice engine transport";
  int volume = 0;
  EXPECT_EQ(1, wrapper_->getRecordingSignalVolume(&volume));
  EXPECT_EQ(1, wrapper_->enableDownlinkNoiseGate(1));
}

TEST_F(AudioTransportWrapper, SinksAttachByPositionAndBadPositionsOnlyWarn) {
  EngineTransportDouble capture_tap;
  EngineTransportDouble ear_tap;
  auto capture_sink = std::make_unique<RecordingCallbackSink>(&capture_tap);
  auto ear_sink = std::make_unique<RecordingCallbackSink>(&ear_tap);
  wrapper_->AddOrUpdateSink(capture_sink.get(), AudioSinkWants{}, 0);
  wrapper_->AddOrUpdateSink(ear_sink.get(), AudioSinkWants{}, 1);
  for (int position : {-1, 7}) {
    wrapper_->AddOrUpdateSink(capture_sink.get(), AudioSinkWants{}, position);
    wrapper_->RemoveSink(capture_sink.get(), position);
  }
  EXPECT_EQ(1, logs_.count("AddOrUpdateSink at invalid position -1."));
  EXPECT_EQ(1, logs_.count("RemoveSink at invalid position 7."));
  ASSERT_EQ(0, record());
  EXPECT_EQ(1, capture_tap.frames);
  EXPECT_EQ(0, ear_tap.frames) << "the ear monitor is not running";
  ASSERT_EQ(0, wrapper_->startEarMonitor());
  ASSERT_EQ(0, wrapper_->startEarMonitor());
  EXPECT_EQ(1, logs_.count("ear monitor has started"));
  ASSERT_EQ(0, record());
  EXPECT_EQ(1, ear_tap.frames);
  ASSERT_EQ(0, wrapper_->stopEarMonitor());
  ASSERT_EQ(0, wrapper_->stopEarMonitor());
  EXPECT_EQ(1, logs_.count("has no start ear monitor"));
  ASSERT_EQ(0, record());
  EXPECT_EQ(1, ear_tap.frames);
  EXPECT_EQ(3, capture_tap.frames);
  wrapper_->RemoveSink(capture_sink.get(), 0);
  wrapper_->RemoveSink(ear_sink.get(), 1);
}

TEST_F(AudioTransportWrapper, SpacesAreKeptOnceAndUnknownOnesOnlyWarn) {
  EXPECT_EQ(0, wrapper_->registerSpace(42));
  EXPECT_EQ(0, wrapper_->registerSpace(42));
  EXPECT_EQ(0, wrapper_->registerSpace(7));
  EXPECT_EQ(1, logs_.count("space_id 42 already registered"));
  EXPECT_EQ(0, wrapper_->unregisterSpace(99));
  EXPECT_EQ(1, logs_.count("space_id 99 has not been registered"));
  EXPECT_EQ(0, wrapper_->unregisterSpace(7));
  LocalAudioStats stats;
  wrapper_->getLocalAudioStats(stats);
  EXPECT_EQ((std::set<uint64_t>{42}), stats.space_ids);
}

TEST_F(AudioTransportWrapper, FrameDumpsByPosition) {
  auto capture = std::make_shared<MemoryDumpWriter::Record>();
  auto unconnected = std::make_shared<MemoryDumpWriter::Record>();
  ASSERT_EQ(0, wrapper_->startFrameDump(std::make_unique<MemoryDumpWriter>(capture), 0));
  ASSERT_EQ(0, wrapper_->startFrameDump(std::make_unique<MemoryDumpWriter>(unconnected), 1));
  EXPECT_EQ(-8, wrapper_->startFrameDump(std::make_unique<MemoryDumpWriter>(unconnected), 1));
  EXPECT_EQ(1, logs_.count("Audio frame dump at 1 has been started"));
  ASSERT_EQ(0, wrapper_->startEarMonitor());
  ASSERT_EQ(0, record());
  EXPECT_EQ(960u, capture->bytes.size());
  EXPECT_TRUE(unconnected->bytes.empty()) << "position 1 is stored, not connected";
  EXPECT_EQ(0, wrapper_->stopFrameDump(1));
  EXPECT_TRUE(unconnected->gone);
  EXPECT_EQ(-8, wrapper_->stopFrameDump(1));
  EXPECT_EQ(0, wrapper_->stopFrameDump(0));
  ASSERT_EQ(0, record());
  EXPECT_EQ(960u, capture->bytes.size());
}

TEST_F(AudioTransportWrapper, PlayedFrameDumpStartsASegmentPerFormat) {
  ToneSource source(1000, 3000, 1);
  ASSERT_TRUE(wrapper_->addAudioSource(&source));
  auto played = std::make_shared<MemoryDumpWriter::Record>();
  ASSERT_EQ(0, wrapper_->startPlayedFrameDump(std::make_unique<MemoryDumpWriter>(played)));
  EXPECT_EQ(-8, wrapper_->startPlayedFrameDump(std::make_unique<MemoryDumpWriter>(played)));
  std::vector<int16_t> out(960);
  size_t written = 0;
  ASSERT_EQ(0, wrapper_->NeedMorePlayData(480, 4, 2, 48000, out.data(), written, nullptr, nullptr));
  ASSERT_EQ(0, wrapper_->NeedMorePlayData(480, 4, 2, 48000, out.data(), written, nullptr, nullptr));
  ASSERT_EQ(0, wrapper_->NeedMorePlayData(160, 2, 1, 16000, out.data(), written, nullptr, nullptr));
  ASSERT_EQ(2u, played->segments.size());
  EXPECT_EQ(2u, played->segments[0].channels);
  EXPECT_EQ(48000, played->segments[0].sample_rate_hz);
  EXPECT_EQ(3, played->segments[0].kind);
  EXPECT_EQ(16000, played->segments[1].sample_rate_hz);
  EXPECT_EQ((960u * 2 + 160) * 2, played->bytes.size());
  EXPECT_EQ(0, wrapper_->stopPlayedFrameDump());
  EXPECT_EQ(-8, wrapper_->stopPlayedFrameDump());
  wrapper_->removeAudioSource(&source);
}

TEST_F(AudioTransportWrapper, AttachmentsAreCounted) {
  auto module = std::make_shared<NullAudioDeviceModuleWrapper>();
  auto apm = NoopAudioProcessing::create();
  ASSERT_EQ(0, wrapper_->setAudioDeviceModule(module));
  ASSERT_EQ(0, wrapper_->setAudioDeviceModule(module));
  ASSERT_EQ(0, wrapper_->setAudioDeviceModule(nullptr));
  EXPECT_TRUE(wrapper_->hasAudioDeviceModule()) << "two attachments, one detachment";
  ASSERT_EQ(0, wrapper_->setAudioDeviceModule(nullptr));
  EXPECT_FALSE(wrapper_->hasAudioDeviceModule());
  ASSERT_EQ(0, wrapper_->setAudioDeviceModule(nullptr));
  ASSERT_EQ(0, wrapper_->setAudioDeviceModule(module));
  EXPECT_TRUE(wrapper_->hasAudioDeviceModule()) << "a detachment too many is not banked";
  ASSERT_EQ(0, wrapper_->setAudioProcessing(apm));
  ASSERT_EQ(0, wrapper_->setAudioProcessing(apm));
  ASSERT_EQ(0, wrapper_->setAudioProcessing(nullptr));
  EXPECT_TRUE(wrapper_->hasAudioProcessing());
  ASSERT_EQ(0, wrapper_->setAudioProcessing(nullptr));
  EXPECT_FALSE(wrapper_->hasAudioProcessing());
  EXPECT_EQ(0, wrapper_->getPlayoutDelay()) << "no processing module";
}

TEST_F(AudioTransportWrapper, DisabledTeeGivesExactlySilence) {
  ToneSource source(1000, 3000, 1);
  ASSERT_TRUE(wrapper_->addAudioSource(&source));
  auto tee = AudioTransportWrapperTee::create("fake_adm_audio_transport_wrapper_tee", wrapper_);
  tee->setEnableNeedMorePlayData(false);
  EXPECT_EQ(1, logs_.count("id: fake_adm_audio_transport_wrapper_tee, enable: 0"));
  constexpr int16_t kGuard = 0x1234;
  std::vector<int16_t> out(441 * 2 + 16, kGuard);
  size_t written = 0;
  ASSERT_EQ(0, tee->NeedMorePlayData(441, 4, 2, 44100, out.data(), written, nullptr, nullptr));
  EXPECT_EQ(882u, written);
  for (size_t i = 0; i < 882; ++i) ASSERT_EQ(0, out[i]);
  for (size_t i = 882; i < out.size(); ++i) ASSERT_EQ(kGuard, out[i]);
  EXPECT_EQ(0, source.pulls.load()) << "the disabled tee never reaches the mix";
  tee->setEnableNeedMorePlayData(true);
  ASSERT_EQ(0, tee->NeedMorePlayData(441, 4, 2, 44100, out.data(), written, nullptr, nullptr));
  EXPECT_EQ(1, source.pulls.load());
  // The capture side passes through either way.
  ASSERT_EQ(0, tee->RecordedDataIsAvailable(out.data(), 480, 2, 1, 48000, 0, 0, 0, false, 0, nullptr));
  LocalAudioStats stats;
  wrapper_->getLocalAudioStats(stats);
  EXPECT_EQ(1u, stats.capture_count);
  wrapper_->removeAudioSource(&source);
}

TEST_F(AudioTransportWrapper, InternalDriverMakes100RequestsPerVirtualSecond) {
  EngineTransportDouble engine(440, 1000);
  ASSERT_EQ(0, wrapper_->setPlayoutSource(&engine));
  ASSERT_EQ(0, wrapper_->retainPlayoutSource());
  wrapper_->startInternalPlayout(48000, 2);
  wrapper_->startInternalPlayout(16000, 1);  // runs already: ignored
  xpal_vclock_advance(999);
  EXPECT_EQ(99u, wrapper_->playoutRequestsForTest());
  xpal_vclock_advance(1);
  EXPECT_EQ(100u, wrapper_->playoutRequestsForTest());
  LocalAudioStats stats;
  wrapper_->getLocalAudioStats(stats);
  EXPECT_EQ(100u, stats.playout_count);
  EXPECT_EQ(48, stats.playout_rate);
  EXPECT_EQ(100, engine.play_requests);
  ASSERT_EQ(0, wrapper_->releasePlayoutSource());
  ASSERT_EQ(0, wrapper_->clearPlayoutSource(&engine));
}

TEST_F(AudioTransportWrapper, StatisticsLinesAtMostOncePerSixSeconds) {
  // 100 buffers and 100 requests per virtual second for 13 seconds; the
  // first of each direction sets the base.
  std::vector<int16_t> out(960);
  size_t written = 0;
  for (int tick = 0; tick < 1300; ++tick) {
    ASSERT_EQ(0, record());
    ASSERT_EQ(0, wrapper_->NeedMorePlayData(480, 4, 2, 48000, out.data(), written, nullptr, nullptr));
    if (tick == 599) {
      EXPECT_EQ(0, logs_.count("rec count: record count")) << "5.99 s after the base";
    }
    if (tick == 600) {
      EXPECT_EQ(1, logs_.count("rec count: record count = 601"));
    }
    xpal_vclock_advance(10);
  }
  EXPECT_EQ(2, logs_.count("rec count: record count"));
  EXPECT_EQ(2, logs_.count("play count: playout count"));
  EXPECT_EQ(20, logs_.count("Time cost = ")) << "the budget of 20 lines";
  wrapper_->resetStatisticsLog();
  EXPECT_EQ(1, logs_.count("reset a new statistics log"));
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(0, wrapper_->NeedMorePlayData(480, 4, 2, 48000, out.data(), written, nullptr, nullptr));
  }
  EXPECT_EQ(22, logs_.count("Time cost = ")) << "10 requests per line after the reset";
}

TEST_F(AudioTransportWrapper, LastReleaseDeletesOnTheMainQueue) {
  auto dump = std::make_shared<MemoryDumpWriter::Record>();
  ASSERT_EQ(0, wrapper_->startFrameDump(std::make_unique<MemoryDumpWriter>(dump), 0));
  auto tee = AudioTransportWrapperTee::create("real_adm_audio_transport_wrapper_tee", wrapper_);
  wrapper_ = nullptr;
  EXPECT_FALSE(dump->gone) << "the tee still holds the wrapper";
  // Released inside a main-queue task: the deletion queues behind it.
  bool gone_at_release = true;
  base::callOnQueue(xpal_mpq_main(), 0, "releaseTee", [&](uint64_t, void*) {
    tee = nullptr;
    gone_at_release = dump->gone;
  });
  EXPECT_FALSE(gone_at_release) << "deletion is posted, not done by the releasing call";
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(dump->gone);
}

}  // namespace transport_wrapper_test
}  // namespace zorva
