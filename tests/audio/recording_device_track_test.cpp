// The recording-device track in its device and sender forms over the engine
// double (attach and detach warnings, no local playback, a sender that
// outlives its track), and (LocalTrackServiceFactories) the tracks a started
// service makes: the microphone track, a recording-device track over a
// source double and a custom track with echo cancellation whose sender's
// tone reaches the audio state it is published to.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_state.h"
#include "audio/device/capture_nodes.h"
#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "audio/tracks/local_audio_track_recorder_impl.h"
#include "audio/tracks/local_audio_track_recording_device_impl.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/service_log_capture.h"
#include "fakes/service_start.h"
#include "local_track_support.h"
#include "started_track_service.h"
#include "rtc/connection/rtc_service_classes.h"
#include "service/ref_counted_object.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal_clock.h"
#include "zorva/audio_device_manager.h"

namespace zorva::audio {
namespace harness_recording_device_track_test {

using local_track_support::AudioStateDouble;
using local_track_support::EngineDouble;
using local_track_support::TrackClockFixture;
using LogCapture = zorva::testing::ServiceLogCapture;
using DeviceTrack = LocalAudioTrackRecordingDeviceImpl;

// A recording device source: a push node with the source's counted face.
class DeviceSourceDouble : public rtc::IRecordingDeviceSource, public AudioNodeBase {};

// The first channel of one 48 kHz pull of `source`, or none when it gave
// nothing.
std::vector<double> pullOnce(AudioNodeMixerSource& source) {
  webrtc::AudioFrame frame;
  if (source.GetAudioFrameWithInfo(48000, &frame) != webrtc::AudioMixer::Source::AudioFrameInfo::kNormal) return {};
  return ::fakes::channelOf(frame.data(), frame.samples_per_channel_, frame.num_channels_, 0);
}

class RecordingDeviceTrack : public TrackClockFixture {
 protected:
  RecordingDeviceTrack() { setTrackEngine(engine_); }
  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }

  std::shared_ptr<EngineDouble> engine_ = std::make_shared<EngineDouble>();
};

TEST_F(RecordingDeviceTrack, SecondAttachWarnsAndDetachBeforeAttachWarns) {
  LogCapture log;
  zorva_refptr<rtc::IAudioPcmDataSender> sender(new service::RefCountedObject<AudioPcmDataSenderImpl>());
  zorva_refptr<DeviceTrack> track(new service::RefCountedObject<DeviceTrack>(sender, true));
  EXPECT_TRUE(track->flag());
  auto first = std::make_shared<AudioStateDouble>();
  auto second = std::make_shared<AudioStateDouble>();
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_EQ(1, log.count("Local audio recording device track has not been published"));
  onMain([&] {
    track->attach(first, nullptr, 5);
    track->attach(second, nullptr, 6);
  });
  EXPECT_EQ(1, log.count("Local audio recording device track has been published"));
  EXPECT_EQ(1u, first->uplinkCount());
  EXPECT_EQ(0u, second->uplinkCount()) << "the first attachment stays";
  EXPECT_EQ(5u, track->sourceIdForTest());
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_EQ(0u, first->uplinkCount());
}

TEST_F(RecordingDeviceTrack, LocalPlaybackIsNotSupported) {
  zorva_refptr<rtc::IRecordingDeviceSource> source(new service::RefCountedObject<DeviceSourceDouble>());
  zorva_refptr<DeviceTrack> track(new service::RefCountedObject<DeviceTrack>(source, false));
  base::XpalAres ares;
  EXPECT_EQ(-4, track->enableLocalPlayback(true, false, ares.id()));
  int64_t out = 0;
  ASSERT_EQ(0, xpal_ares_wait(ares.id(), -1, &out));
  EXPECT_EQ(-4, out);
  EXPECT_EQ(-4, track->enableLocalPlayback(false, true, 0));
  EXPECT_EQ(0, engine_->state->playback.sourceCount());
}

TEST_F(RecordingDeviceTrack, DeviceFramesPassTheCaptureNodeIntoThePublishedSource) {
  zorva_refptr<rtc::IRecordingDeviceSource> source(new service::RefCountedObject<DeviceSourceDouble>());
  auto* face = dynamic_cast<AudioNodeBase*>(source.get());
  zorva_refptr<DeviceTrack> track(new service::RefCountedObject<DeviceTrack>(source, false));
  EXPECT_EQ(1u, face->sinkCount()) << "the capture side listens to the source";
  base::XpalAres on;
  ASSERT_EQ(0, track->setEnabled(true, on.id()));
  EXPECT_EQ(0, wait(on));
  auto state = std::make_shared<AudioStateDouble>();
  onMain([&] { track->attach(state, nullptr, 8); });
  ASSERT_EQ(1u, state->uplinkCount());
  std::vector<int16_t> pcm(480, 1000);
  webrtc::AudioFrame frame;
  frame.UpdateFrame(0, pcm.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive, 1,
                    nullptr, 0, nullptr, 0);
  std::vector<double> heard;
  for (int i = 0; i < 40 && heard.empty(); ++i) {
    face->OnFrame(frame);
    heard = pullOnce(*state->uplink[0]);
  }
  ASSERT_FALSE(heard.empty()) << "the frames reach the send source once its delay has filled";
  EXPECT_NEAR(1000.0, heard[100], 1.0);
  EXPECT_GT(track->captureNodeForTest()->processedFrames(), 0);
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  track = nullptr;
  service::waitForMainQueueDeletions();
  EXPECT_EQ(0u, face->sinkCount()) << "a destroyed track leaves the source";
}

TEST_F(RecordingDeviceTrack, DestroyedSenderTrackLeavesTheSender) {
  zorva_refptr<rtc::IAudioPcmDataSender> sender(new service::RefCountedObject<AudioPcmDataSenderImpl>());
  zorva_refptr<DeviceTrack> track(new service::RefCountedObject<DeviceTrack>(sender, true));
  auto state = std::make_shared<AudioStateDouble>();
  onMain([&] { track->attach(state, nullptr, 9); });
  track = nullptr;
  service::waitForMainQueueDeletions();
  EXPECT_EQ(0u, state->uplinkCount()) << "destruction unpublishes";
  std::vector<int16_t> pcm(480, 7);
  EXPECT_EQ(0, sender->sendAudioPcmDataDirect(pcm.data(), 0, 0, 480, rtc::TWO_BYTES_PER_SAMPLE, 1, 48000))
      << "delivered to no receiver";
}

// ---- through the service ----

class LocalTrackServiceFactories : public local_track_support::StartedTrackServiceTest {};

TEST_F(LocalTrackServiceFactories, MicrophoneTrackOverTheEngineWithoutADevice) {
  zorva_refptr<rtc::ILocalAudioTrack> track = service_->createLocalAudioTrack();
  ASSERT_NE(nullptr, track.get());
  auto* recorder = dynamic_cast<LocalAudioTrackRecorderImpl*>(track.get());
  ASSERT_NE(nullptr, recorder);
  base::XpalAres on;
  ASSERT_EQ(0, track->setEnabled(true, on.id()));
  int64_t result = 0;
  ASSERT_EQ(0, xpal_ares_wait(on.id(), -1, &result));
  EXPECT_EQ(-1, result) << "there is no device to record from";
  EXPECT_FALSE(track->isEnabled());
  // Publishing takes the capture clock from the PCM sources.
  std::shared_ptr<ITrackEngine> engine = trackEngine();
  ASSERT_NE(nullptr, engine);
  onMain([&] { recorder->attach(engine->defaultAudioState(), nullptr, 1); });
  EXPECT_TRUE(recorder->publishedForTest());
  EXPECT_FALSE(engine->defaultAudioState()->engineState()->fakeAdmTimerDriving());
  track = nullptr;
}

TEST_F(LocalTrackServiceFactories, RecordingDeviceAndEchoCancelledCustomTracks) {
  zorva_refptr<rtc::IRecordingDeviceSource> source(new service::RefCountedObject<DeviceSourceDouble>());
  zorva_refptr<rtc::ILocalAudioTrack> device = service_->createRecordingDeviceAudioTrack(source, true, false);
  ASSERT_NE(nullptr, device.get());
  EXPECT_NE(nullptr, dynamic_cast<LocalAudioTrackRecordingDeviceImpl*>(device.get()));

  zorva_refptr<rtc::IAudioPcmDataSender> sender(new service::RefCountedObject<AudioPcmDataSenderImpl>());
  zorva_refptr<rtc::ILocalAudioTrack> custom = service_->createCustomAudioTrack(sender, true);
  ASSERT_NE(nullptr, custom.get());
  auto* track = dynamic_cast<LocalAudioTrackRecordingDeviceImpl*>(custom.get());
  ASSERT_NE(nullptr, track);
  base::XpalAres on;
  ASSERT_EQ(0, custom->setEnabled(true, on.id()));
  ASSERT_EQ(0, xpal_ares_wait(on.id(), -1, nullptr));
  auto state = std::make_shared<AudioStateDouble>();
  onMain([&] { track->attach(state, nullptr, 21); });
  ASSERT_EQ(1u, state->uplinkCount());

  const std::vector<int16_t> tone = ::fakes::toS16(::fakes::makeTone(1000, 48000, 48000, 12000.0, 0.0));
  std::vector<double> heard;
  for (int frame = 0; frame < 60; ++frame) {
    ASSERT_EQ(0, sender->sendAudioPcmDataDirect(tone.data() + frame * 480, 0, 0, 480, rtc::TWO_BYTES_PER_SAMPLE, 1,
                                                48000));
    const auto up = pullOnce(*state->uplink[0]);
    heard.insert(heard.end(), up.begin(), up.end());
  }
  ASSERT_GE(heard.size(), 20u * 480u) << "the tone is published once the send delay has filled";
  const std::vector<double> tail(heard.end() - 20 * 480, heard.end());
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(tail, 48000), 50.0);
  EXPECT_NEAR(20 * std::log10(12000.0 / 32768.0), ::fakes::peakDbfs(tail), 1.0);
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });

  EXPECT_EQ(nullptr, service_->createCustomAudioTrack(zorva_refptr<rtc::IAudioPcmDataSender>(), true).get());
  custom = nullptr;
  device = nullptr;
}

}  // namespace harness_recording_device_track_test
}  // namespace zorva::audio
