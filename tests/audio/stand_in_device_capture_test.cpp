// The stand-in device inside the device module wrapper, as the engine drives
// it: a 1 kHz tone captured through Init, InitRecording and StartRecording
// reaches the registered transport at 100 buffers per virtual second and at
// the generator's level; WAV in and out; events raised on the device's own
// thread; the observer registered again after a reconfiguration.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "audio/device/audio_device_event_manager.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/fake_audio_device.h"
#include "fakes/scratch_dir.h"
#include "fakes/service_log_capture.h"
#include "webrtc/audio/audio_transport.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

// Keeps every recorded buffer; plays a tone.
class SidTransport final : public webrtc::AudioTransport {
 public:
  // The samples are interleaved 16-bit values, so samples_per_channel * channels of them are
  // appended. Counters and copy change under mu, which the tests also take before they read them.
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t, size_t channels,
                                  uint32_t rate, uint32_t, int32_t, uint32_t, bool, int64_t,
                                  const webrtc::AudioFrameInfo*) override {
    std::lock_guard<std::mutex> lock(mu);
    ++buffers;
    last_rate = rate;
    const auto* s = static_cast<const int16_t*>(samples);
    recorded.insert(recorded.end(), s, s + samples_per_channel * channels);
    return 0;
  }
  uint32_t SuggestedMicLevel() override { return 0; }
  // Hands out play from play_pos on, then zeros once it is used up. samples_out counts the values
  // of all channels together, not per channel. No lock is taken here, so play has to be filled
  // before playout starts.
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t, size_t channels, uint32_t, void* out,
                           size_t& samples_out, int64_t*, int64_t*) override {
    auto* o = static_cast<int16_t*>(out);
    for (size_t i = 0; i < samples_per_channel * channels; ++i) o[i] = play_pos < play.size() ? play[play_pos++] : 0;
    samples_out = samples_per_channel * channels;
    return 0;
  }
  std::mutex mu;
  size_t buffers = 0;
  uint32_t last_rate = 0;
  std::vector<int16_t> recorded;
  std::vector<int16_t> play;
  size_t play_pos = 0;
};

class StandInDeviceCapture : public ::testing::Test {
 protected:
  // The virtual clock is switched on before the main queue is taken and the module is made, so
  // that what they schedule moves only when a test advances the clock.
  StandInDeviceCapture() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    adm_ = audio::AudioDeviceModuleWrapper::CreateForTest(device_);
  }
  // Undoes the constructor in reverse. The module goes first, while the transport registered with
  // it still exists, and each drain runs work left by the step before it, which is why the clock
  // is disabled last.
  ~StandInDeviceCapture() override {
    adm_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  zorva::testing::ServiceLogCapture logs_;
  std::shared_ptr<::fakes::FakeAudioDevice> device_ =
      std::make_shared<::fakes::FakeAudioDevice>(::fakes::FakeAudioDevice::Format{48000, 1},
                                               ::fakes::FakeAudioDevice::Format{48000, 1});
  std::shared_ptr<audio::AudioDeviceModuleWrapper> adm_;
  SidTransport transport_;
};

TEST_F(StandInDeviceCapture, ToneReachesTheTransportAtItsLevel) {
  // Three seconds of tone for a capture of one, so the source does not run dry. The peak is about
  // 9830, well below clipping.
  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(1000, 48000, 48000 * 3, 0.3 * 32767.0));
  device_->SetRecordingSource(tone);
  ASSERT_EQ(0, adm_->RegisterAudioCallback(&transport_));
  ASSERT_EQ(0, adm_->Init());
  ASSERT_EQ(0, adm_->InitRecording());
  EXPECT_TRUE(adm_->RecordingIsInitialized());
  ASSERT_EQ(0, adm_->StartRecording());
  EXPECT_TRUE(adm_->Recording());
  // 1000 ms at 10 ms a buffer make 100 buffers, and 100 * 480 samples make the 48000 checked
  // below.
  xpal_vclock_advance(1000);
  {
    // The lock ends with this block: the transport takes the same mutex for each buffer, so
    // holding it over the next advance could block a delivery.
    std::lock_guard<std::mutex> lock(transport_.mu);
    EXPECT_EQ(100u, transport_.buffers) << "100 buffers per virtual second";
    EXPECT_EQ(48000u, transport_.last_rate);
    // Has to end the test on a mismatch, since the analysers below read 48000 values through a raw
    // pointer.
    ASSERT_EQ(48000u, transport_.recorded.size());
    const double generated = ::fakes::rmsDbfs(::fakes::toDoubles(tone.data(), 48000));
    const double captured = ::fakes::rmsDbfs(::fakes::toDoubles(transport_.recorded.data(), 48000));
    EXPECT_NEAR(generated, captured, 0.1);
    EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(::fakes::toDoubles(transport_.recorded.data(), 48000), 48000), 5.0);
  }
  ASSERT_EQ(0, adm_->StopRecording());
  xpal_vclock_advance(500);
  {
    std::lock_guard<std::mutex> lock(transport_.mu);
    EXPECT_EQ(100u, transport_.buffers) << "nothing after the stop";
  }
  EXPECT_EQ(0, adm_->RegisterAudioCallback(nullptr));
  EXPECT_EQ(device_->Terminations(), 0);
  EXPECT_EQ(0, adm_->Terminate());
  EXPECT_EQ(1, device_->Terminations());
}

TEST_F(StandInDeviceCapture, WavInAndOut) {
  zorva::testing::ScratchDir dir;
  // A WAV made by the device's own writer feeds its recording side.
  {
    auto writer_device = std::make_shared<::fakes::FakeAudioDevice>(::fakes::FakeAudioDevice::Format{48000, 1},
                                                                  ::fakes::FakeAudioDevice::Format{48000, 1});
    auto writer = audio::AudioDeviceModuleWrapper::CreateForTest(writer_device);
    SidTransport source;
    // One second of tone is on offer but only 500 ms are played, so the written file holds 50 *
    // 480 = 24000 samples of tone and no trailing zeros.
    source.play = ::fakes::toS16(::fakes::makeTone(1000, 48000, 48000, 0.5 * 32767.0));
    ASSERT_EQ(0, writer->RegisterAudioCallback(&source));
    ASSERT_EQ(0, writer->Init());
    ASSERT_EQ(0, writer->InitPlayout());
    ASSERT_EQ(0, writer->StartPlayout());
    xpal_vclock_advance(500);
    writer->StopPlayout();
    ASSERT_TRUE(writer_device->WritePlayedWav(dir.file("played.wav")));
    EXPECT_EQ(24000u, writer_device->Played().size());
  }
  EXPECT_FALSE(device_->SetRecordingSourceWav(dir.file("missing.wav")));
  // Carries the RIFF and WAVE marks without a usable format or data part, so the first bytes alone
  // must not satisfy the reader.
  dir.writeFile("bad.wav", "RIFF....WAVEjunk");
  EXPECT_FALSE(device_->SetRecordingSourceWav(dir.file("bad.wav")));
  auto stereo = std::make_shared<::fakes::FakeAudioDevice>(::fakes::FakeAudioDevice::Format{48000, 2},
                                                         ::fakes::FakeAudioDevice::Format{48000, 2});
  EXPECT_FALSE(stereo->SetRecordingSourceWav(dir.file("played.wav"))) << "format differs";
  ASSERT_TRUE(device_->SetRecordingSourceWav(dir.file("played.wav")));

  ASSERT_EQ(0, adm_->RegisterAudioCallback(&transport_));
  ASSERT_EQ(0, adm_->Init());
  ASSERT_EQ(0, adm_->InitRecording());
  ASSERT_EQ(0, adm_->StartRecording());
  xpal_vclock_advance(500);
  std::lock_guard<std::mutex> lock(transport_.mu);
  ASSERT_EQ(24000u, transport_.recorded.size());
  // Compared with a freshly made tone and not with the file, so a change of level shows whether it
  // came from the writing or the reading half.
  EXPECT_NEAR(::fakes::rmsDbfs(::fakes::makeTone(1000, 48000, 24000, 0.5 * 32767.0)),
              ::fakes::rmsDbfs(::fakes::toDoubles(transport_.recorded.data(), 24000)), 0.1);
}

// Keeps two kinds of event in one list so that their order can be checked: an error keeps its code
// and a routing change gets 1000 added, so error 1 and route 2 read 1 and 1002. The other
// callbacks are ignored.
class SidHandler final : public audio::AudioDeviceEventHandler {
 public:
  void CallbackOnError(int c) override { codes.push_back(c); }
  void CallbackOnWarning(int) override {}
  void CallbackOnEvent(int) override {}
  void CallbackOnDeviceStateChanged(int, int, int) override {}
  void CallbackOnDeviceStateChanged(const char*, const char*, int, int) override {}
  void CallbackOnRoutingChanged(int r) override { codes.push_back(1000 + r); }
  void CallbackOnDeviceVolumeChanged(int, int, bool) override {}
  std::vector<int> codes;
};

TEST_F(StandInDeviceCapture, ReconfigureKeepsEventsFlowing) {
  auto handler = std::make_shared<SidHandler>();
  adm_->eventManager()->registerEventHandler(handler);
  ASSERT_TRUE(device_->RaiseEvents([](webrtc::AudioDeviceEventCallback& o) { o.CallbackOnError(1); }));
  EXPECT_EQ(0, adm_->Reconfigure(48000, 48000));
  EXPECT_EQ(adm_->eventManager()->observer(), device_->eventObserver()) << "registered again after the reopen";
  ASSERT_TRUE(device_->RaiseEvents([](webrtc::AudioDeviceEventCallback& o) { o.CallbackOnRoutingChanged(2); }));
  // The list is read only after this drain. The error raised before the reconfiguration must be in
  // it once, ahead of the routing change raised after it.
  xpal_vclock_run_until_idle();
  EXPECT_EQ((std::vector<int>{1, 1002}), handler->codes);
}

}  // namespace
}  // namespace zorva
