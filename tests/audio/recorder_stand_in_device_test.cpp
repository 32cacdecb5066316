// The microphone track over an audio state whose device module wraps the
// stand-in device: switching the track on starts recording, and a 1 kHz tone
// the device captures reaches an application sink that wants 16 kHz mono, at
// the generator's level.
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

  std::shared_ptr<fakes::FakeAudioDevice> device_ = std::make_shared<fakes::FakeAudioDevice>(
      fakes::FakeAudioDevice::Format{48000, 1}, fakes::FakeAudioDevice::Format{48000, 1});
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

}  // namespace harness_recorder_stand_in_device_test
}  // namespace zorva::audio
