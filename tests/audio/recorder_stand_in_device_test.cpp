// The microphone track over an audio state whose device module wraps the
// stand-in device: switching the track on starts recording, and a 1 kHz tone
// the device captures reaches an application sink that wants 16 kHz mono, at
// the generator's level; the ear monitor plays the capture at the
// application's external sink behind a constant delay; an extra delay moves
// what the sinks hear by its length.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_state.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/tracks/engine_track_adapter.h"
#include "audio/tracks/local_audio_track_recorder_impl.h"
#include "device_side_doubles.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/fake_audio_device.h"
#include "local_track_support.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_recorder_stand_in_device_test {

using local_track_support::TrackClockFixture;

// Keeps every sample and the format of the last frame.
class SampleSink : public rtc::IAudioSinkBase {
 public:
  bool onAudioFrame(const rtc::AudioPcmFrame& frame) override {
    std::lock_guard<std::mutex> g(mu);
    rate = frame.sample_rate_hz_;
    channels = static_cast<int>(frame.num_channels_);
    const size_t n = frame.samples_per_channel_ * frame.num_channels_;
    samples.insert(samples.end(), frame.data_, frame.data_ + n);
    return true;
  }
  std::mutex mu;
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;
};

class RecorderOverStandInDevice : public TrackClockFixture {
 protected:
  RecorderOverStandInDevice() {
    AudioStateConfig config = device_doubles::makeDeviceSideConfig();
    adm_ = AudioDeviceModuleWrapper::CreateForTest(device_);
    EXPECT_EQ(0, adm_->Init());
    config.audio_device_module = adm_;
    zorva_refptr<AudioState> created = AudioState::create(std::move(config));
    created->AddRef();
    state_ = std::shared_ptr<AudioState>(created.get(), [](AudioState* s) { s->Release(); });
    EngineTrackParts parts;
    parts.defaultState = state_;
    setTrackEngine(makeEngineTrackEngine(std::move(parts)));
  }
  ~RecorderOverStandInDevice() override {
    setTrackEngine(nullptr);
    xpal_vclock_run_until_idle();
    state_.reset();
    adm_.reset();
  }
  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }

  std::shared_ptr<::fakes::FakeAudioDevice> device_ = std::make_shared<::fakes::FakeAudioDevice>(
      ::fakes::FakeAudioDevice::Format{48000, 1}, ::fakes::FakeAudioDevice::Format{48000, 1});
  std::shared_ptr<AudioDeviceModuleWrapper> adm_;
  std::shared_ptr<AudioState> state_;
};

TEST_F(RecorderOverStandInDevice, CapturedToneReachesASixteenKilohertzMonoSink) {
  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(1000, 48000, 48000 * 3, 0.3 * 32767.0));
  device_->SetRecordingSource(tone);
  zorva_refptr<LocalAudioTrackRecorderImpl> track(new service::RefCountedObject<LocalAudioTrackRecorderImpl>());
  auto sink = zorva_refptr<SampleSink>(new service::RefCountedObject<SampleSink>());
  base::XpalAres added;
  ASSERT_TRUE(track->addAudioSink(sink, rtc::AudioSinkWants{16000, 1}, added.id()));
  EXPECT_EQ(0, wait(added));
  onMain([&] { track->attach(trackEngine()->defaultAudioState(), nullptr, 1); });
  base::XpalAres on;
  ASSERT_EQ(0, track->setEnabled(true, on.id()));
  EXPECT_EQ(0, wait(on)) << "the stand-in device records";
  EXPECT_TRUE(track->isEnabled());
  EXPECT_TRUE(adm_->Recording());
  xpal_vclock_advance(1000);
  {
    std::lock_guard<std::mutex> g(sink->mu);
    EXPECT_EQ(16000, sink->rate);
    EXPECT_EQ(1, sink->channels);
    ASSERT_GE(sink->samples.size(), 12000u);
    const std::vector<double> heard = ::fakes::toDoubles(sink->samples.data() + 1600, 8000);
    EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(heard, 16000), 5.0);
    const double generated = ::fakes::rmsDbfs(::fakes::toDoubles(tone.data(), 48000));
    EXPECT_NEAR(generated, ::fakes::rmsDbfs(heard), 0.2);
  }
  base::XpalAres off;
  ASSERT_EQ(0, track->setEnabled(false, off.id()));
  EXPECT_EQ(0, wait(off));
  EXPECT_FALSE(adm_->Recording());
  track = nullptr;
}

// Where a burst begins in a 16 kHz stream: the first sample of at least a
// tenth of full scale that the next five 10 ms blocks continue (a lone loud
// block, such as the resampler's tail of an earlier recording session, is
// not a burst). The stream's size when there is none.
size_t burstOnsetOf(const std::vector<int16_t>& samples) {
  constexpr int kLoud = 3276;
  constexpr size_t kBlock = 160;
  const auto loud = [&](size_t i) { return samples[i] > kLoud || samples[i] < -kLoud; };
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!loud(i)) continue;
    bool held = true;
    for (size_t b = 1; b <= 5 && held; ++b) {
      const size_t from = i + b * kBlock;
      if (from + kBlock > samples.size()) return samples.size();
      held = false;
      for (size_t k = from; k < from + kBlock && !held; ++k) held = loud(k);
    }
    if (held) return i;
  }
  return samples.size();
}

class RecorderExtraDelay : public RecorderOverStandInDevice {
 protected:
  // Where the burst begins in what a {16000, 1} sink hears, with the given
  // extra delay on the track (0: none set). The device records 500 ms of
  // silence and then 1 s of noise from the start of recording.
  struct Heard {
    size_t onset = 0;
    double level_dbfs = 0;  // of the 300 ms from 50 ms into the burst
  };
  Heard burstWithDelay(int delay_ms) {
    std::vector<double> signal(24000, 0.0);
    const std::vector<double> noise = ::fakes::makeWhiteNoise(48000, 0.25 * 32767.0, 7);
    signal.insert(signal.end(), noise.begin(), noise.end());
    device_->SetRecordingSource(::fakes::toS16(signal));
    zorva_refptr<LocalAudioTrackRecorderImpl> track(new service::RefCountedObject<LocalAudioTrackRecorderImpl>());
    auto sink = zorva_refptr<SampleSink>(new service::RefCountedObject<SampleSink>());
    base::XpalAres added;
    EXPECT_TRUE(track->addAudioSink(sink, rtc::AudioSinkWants{16000, 1}, added.id()));
    EXPECT_EQ(0, wait(added));
    if (delay_ms > 0) {
      int rc = -1;
      onMain([&] { rc = track->setExtraAudioDelay(delay_ms, 0); });
      EXPECT_EQ(0, rc);
    }
    onMain([&] { track->attach(trackEngine()->defaultAudioState(), nullptr, 1); });
    base::XpalAres on;
    EXPECT_EQ(0, track->setEnabled(true, on.id()));
    EXPECT_EQ(0, wait(on));
    xpal_vclock_advance(1200);
    base::XpalAres off;
    EXPECT_EQ(0, track->setEnabled(false, off.id()));
    EXPECT_EQ(0, wait(off));
    track = nullptr;
    xpal_vclock_run_until_idle();
    std::lock_guard<std::mutex> g(sink->mu);
    Heard heard;
    heard.onset = burstOnsetOf(sink->samples);
    if (heard.onset + 800 + 4800 <= sink->samples.size()) {
      heard.level_dbfs = ::fakes::rmsDbfs(::fakes::toDoubles(sink->samples.data() + heard.onset + 800, 4800));
    }
    return heard;
  }
};

TEST_F(RecorderExtraDelay, TwoHundredMillisecondsMoveTheUplinkByTwoHundredMilliseconds) {
  const Heard plain = burstWithDelay(0);
  const Heard delayed = burstWithDelay(200);
  ASSERT_LT(plain.onset, 16000u) << "the burst reaches the sink";
  ASSERT_LT(delayed.onset, 16000u);
  // The sink taps the uplink after the delay: 200 ms at 16 kHz, within a frame.
  EXPECT_NEAR(3200.0, static_cast<double>(delayed.onset) - static_cast<double>(plain.onset), 160.0)
      << "plain onset " << plain.onset << ", delayed onset " << delayed.onset;
  EXPECT_NEAR(8000.0, static_cast<double>(plain.onset), 160.0) << "the burst starts 500 ms into the recording";
  // Delayed, the burst keeps its level.
  EXPECT_NEAR(plain.level_dbfs, delayed.level_dbfs, 0.2);
}

// The ear monitor through the wrapper's path, heard at the application's
// external sink: what is played is what was captured, behind a delay that
// stays the same from the first second to the tenth.
TEST_F(RecorderOverStandInDevice, EarMonitorPlaysTheCaptureAtTheExternalSinkWithAConstantDelay) {
  // The device plays its source once; it lasts longer than the run.
  constexpr size_t kLoop = 48000 * 11;
  const std::vector<int16_t> noise = ::fakes::toS16(::fakes::makeWhiteNoise(kLoop, 0.2 * 32767.0, 11));
  device_->SetRecordingSource(noise);
  zorva_refptr<LocalAudioTrackRecorderImpl> track(new service::RefCountedObject<LocalAudioTrackRecorderImpl>());
  onMain([&] { track->attach(trackEngine()->defaultAudioState(), nullptr, 1); });
  base::XpalAres on;
  ASSERT_EQ(0, track->setEnabled(true, on.id()));
  ASSERT_EQ(0, wait(on));
  ASSERT_EQ(0, state_->enableExternalAudioSink(true, 48000, 1));
  base::XpalAres monitor;
  ASSERT_EQ(0, track->enableEarMonitor(true, 1, monitor.id()));
  ASSERT_EQ(0, wait(monitor));

  // The application pulls 10 ms every 10 ms of the virtual clock.
  constexpr size_t kBlock = 480;
  std::vector<int16_t> played;
  std::vector<int16_t> block(kBlock, 0);
  for (int i = 0; i < 1000; ++i) {
    xpal_vclock_advance(10);
    rtc::AudioPcmDataInfo info;
    info.samplesPerChannel = kBlock;
    info.channelNum = 1;
    ASSERT_EQ(0, state_->pullPlaybackAudioPcmData(block.data(), info));
    played.insert(played.end(), block.begin(), block.end());
  }
  ASSERT_GT(device_->Ticks(), 900u) << "the device recorded throughout";

  // Capture index c plays at index c + lag; the device started reading its
  // source at the start of recording, before the first pull.
  const auto lagAround = [&](size_t at) {
    constexpr size_t kWindow = 4800;
    constexpr size_t kMaxLag = 9600;
    std::vector<double> reference(kWindow);
    for (size_t j = 0; j < kWindow; ++j) reference[j] = noise[at + j];
    const std::vector<double> heard = ::fakes::toDoubles(played.data() + at, kWindow + kMaxLag);
    return ::fakes::delayByCrossCorrelation(reference, heard, kMaxLag);
  };
  // Capture and pull share the virtual clock: each pull plays the 10 ms the
  // device captured in the same tick.
  const size_t first = lagAround(48000);
  EXPECT_LE(first, 480u);
  for (size_t second : {2u, 5u, 9u}) {
    EXPECT_EQ(first, lagAround(48000 * second)) << "the delay drifted by second " << second;
  }
  const std::vector<double> heard = ::fakes::toDoubles(played.data() + 48000 + first, 48000 * 8);
  const std::vector<double> source = ::fakes::toDoubles(noise.data() + 48000, 48000 * 8);
  EXPECT_NEAR(::fakes::rmsDbfs(source), ::fakes::rmsDbfs(heard), 0.2);
  EXPECT_GE(::fakes::snrAfterAlignmentDb(std::vector<double>(source.begin(), source.begin() + 4800),
                                          ::fakes::toDoubles(played.data() + 48000, 4800 + 9600), 9600),
            40.0);

  base::XpalAres monitorOff;
  ASSERT_EQ(0, track->enableEarMonitor(false, 0, monitorOff.id()));
  ASSERT_EQ(0, wait(monitorOff));
  ASSERT_EQ(0, state_->enableExternalAudioSink(false, 0, 0));
  base::XpalAres off;
  ASSERT_EQ(0, track->setEnabled(false, off.id()));
  ASSERT_EQ(0, wait(off));
  track = nullptr;
}

}  // namespace harness_recorder_stand_in_device_test
}  // namespace zorva::audio
