// The engine's shared audio state and its audio transport: playout counted
// across callers, the format the uplink is told, the mixer's sources, and
// the volumes and levels the transport forwards to its two proxies.
#include <gtest/gtest.h>

#include <memory>

#include "base/xpal_wrappers.h"
#include "call_rig.h"
#include "send_stream_sink.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/audio/call_audio_state.h"
#include "webrtc/audio/extra_audio_processing.h"
#include "webrtc/modules/audio_device/audio_device.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"

namespace call_audio_state_test {

// Stands in for the audio device: it opens no hardware, keeps its state in public fields the tests
// read and write, and counts the calls they check. No audio thread runs, since the registered
// callback is ignored, so whatever moves through the transport or mixer is driven by the test
// itself.
class DeviceDouble final : public webrtc::AudioDeviceModule {
 public:
  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    *delay_ms = 0;
    return 0;
  }
  int32_t RecordingDelay(uint16_t* delay_ms) const override {
    *delay_ms = 0;
    return 0;
  }
  std::optional<int> RecordingDelayMode() const override { return std::nullopt; }
  int32_t RegisterAudioCallback(webrtc::AudioTransport*) override { return 0; }
  int32_t Init() override { return 0; }
  int32_t SetPlayoutDevice(DeviceSelector) override { return 0; }
  int32_t InitSpeaker() override { return 0; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    *available = true;
    return 0;
  }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t SetRecordingDevice(DeviceSelector) override { return 0; }
  int32_t InitMicrophone() override { return 0; }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    *available = true;
    return 0;
  }
  int32_t SetStereoRecording(bool) override { return 0; }
  bool PlayoutIsInitialized() const override { return playout_initialized; }
  int32_t InitPlayout() override {
    ++init_playout;
    // The flag follows the outcome, so a non-zero `init_result` leaves the device uninitialised.
    // Stopping does not clear it.
    playout_initialized = init_result == 0;
    return init_result;
  }
  int32_t StartPlayout() override {
    ++starts;
    playing = true;
    return 0;
  }
  int32_t StopPlayout() override {
    // Counted even when nothing is playing, which lets a test see a redundant stop.
    ++stops;
    playing = false;
    return 0;
  }
  bool Playing() const override { return playing; }
  bool RecordingIsInitialized() const override { return recording_initialized; }
  int32_t InitRecording() override {
    recording_initialized = init_result == 0;
    return init_result;
  }
  int32_t StartRecording() override {
    ++recording_starts;
    recording = true;
    return 0;
  }
  int32_t StopRecording() override {
    recording = false;
    return 0;
  }
  bool Recording() const override { return recording; }

  // Returned by both init calls: 0 is success, anything else a failure. Tests change it halfway to
  // let a later attempt succeed.
  int init_result = 0;
  bool playout_initialized = false;
  bool recording_initialized = false;
  bool playing = false;
  bool recording = false;
  int init_playout = 0;
  int starts = 0;
  int stops = 0;
  int recording_starts = 0;
};

// Builds a real state over a real mixer and the device double. Members are initialised in
// declaration order and `MakeConfig` reads `mixer` and `device`, so `state` has to stay below
// them. It is also the first of them to be released, while the fixture still holds the device.
class CallAudioState : public ::testing::Test {
 protected:
  webrtc::CallAudioState::Config MakeConfig() {
    webrtc::CallAudioState::Config config;
    config.audio_mixer = mixer;
    config.audio_device_module = device;
    return config;
  }

  call_rig::VirtualTime time;
  call_rig::LogLines log;
  std::shared_ptr<webrtc::AudioMixerImpl> mixer =
      webrtc::AudioMixerImpl::Create(std::make_unique<webrtc::FixedRateCalculator>(), false);
  std::shared_ptr<DeviceDouble> device = std::make_shared<DeviceDouble>();
  std::shared_ptr<webrtc::CallAudioState> state = std::make_shared<webrtc::CallAudioState>(MakeConfig());
};

TEST_F(CallAudioState, PlayoutIsCountedAcrossCallers) {
  state->SetPlayout(true, false);
  state->SetPlayout(true, false);
  // The second caller only raises the count; the device is neither initialised nor started again.
  EXPECT_EQ(1, device->starts);
  EXPECT_EQ(1, device->init_playout);
  state->SetPlayout(false, false);
  EXPECT_TRUE(device->playing);
  EXPECT_EQ(1, state->playoutStartedCount());
  state->SetPlayout(false, false);
  EXPECT_FALSE(device->playing);
  EXPECT_EQ(0, state->playoutStartedCount());

  // Below zero: the device is told to stop and the count stays 0.
  state->SetPlayout(false, false);
  // One stop came from the last caller leaving, the other from this surplus call.
  EXPECT_EQ(2, device->stops);
  EXPECT_EQ(0, state->playoutStartedCount());

  // A forced start starts the device again without a second count; a
  // forced stop ends every caller's playout.
  state->SetPlayout(true, false);
  // Written directly, not through `StopPlayout`, so the device falls silent while the state still
  // counts one caller.
  device->playing = false;
  state->SetPlayout(true, true);
  EXPECT_TRUE(device->playing);
  // One ordinary start and the forced one make 2.
  EXPECT_EQ(2, state->playoutStartedCount());
  state->SetPlayout(false, true);
  EXPECT_FALSE(device->playing);
  EXPECT_EQ(0, state->playoutStartedCount());
  // The logged count is 1 because the stop has already taken its own caller off the 2; the force
  // then clears the rest.
  EXPECT_EQ(1u, log.Count("really stop playout, playout_started_count: 1 force: 1"));
}

TEST_F(CallAudioState, FailedInitialisationStartsNothing) {
  device->init_result = -1;
  state->SetPlayout(true, false);
  state->SetRecording(true);
  EXPECT_EQ(0, device->starts);
  EXPECT_EQ(0, device->recording_starts);
  device->init_result = 0;
  state->SetRecording(true);
  // Once recording runs, a repeated start does not reach the device.
  state->SetRecording(true);
  EXPECT_EQ(1, device->recording_starts);
  // A single stop is enough after several starts: unlike playout, recording is not counted per
  // caller.
  state->SetRecording(false);
  EXPECT_FALSE(device->recording);
}

TEST_F(CallAudioState, DestructionStopsAPlayingDevice) {
  state->SetPlayout(true, false);
  // The fixture's pointer is the only owner here, so the reset runs the destructor. The device
  // outlives it and can still be asked.
  state.reset();
  EXPECT_FALSE(device->playing);
}

TEST_F(CallAudioState, UplinkIsToldTheFormatOfItsStreams) {
  webrtc::AudioTransportImpl* transport = state->audio_transport();
  send_stream_sink::SinkStream a, b;
  struct Step {
    // Steps build on each other. Rate and channels are maxima taken separately: `a` at 16000/1
    // with `b` at 8000/2 gives 16000/2. Adding `a` again at 48000 replaces its entry, and removing
    // it falls back to 8000/2 from `b`. With the last stream gone the format reads 48000/1, not
    // the 0 Hz seen before the first one.
    webrtc::AudioSendStream* stream;
    int rate;  // 0 removes
    size_t channels;
    int want_rate;
    size_t want_channels;
  };
  // The highest rate any stream asked for, whatever the pointer order.
  const Step steps[] = {
      {&a, 16000, 1, 16000, 1}, {&b, 8000, 2, 16000, 2}, {&a, 48000, 1, 48000, 2},
      {&a, 0, 0, 8000, 2},      {&b, 0, 0, 48000, 1},
  };
  EXPECT_EQ(0, transport->sendSampleRate());
  for (const Step& s : steps) {
    if (s.rate > 0) state->AddSendingStream(s.stream, s.rate, s.channels);
    else state->RemoveSendingStream(s.stream);
    EXPECT_EQ(s.want_rate, transport->sendSampleRate());
    EXPECT_EQ(s.want_channels, transport->sendChannels());
  }
}

TEST_F(CallAudioState, StreamAddedTwiceIsOneEntryAndTwoMixerSources) {
  // Declared before the call, so it is destroyed after the streams that hold its address.
  call_rig::RecordingTransport wire;
  webrtc::Call::Config config;
  config.audio_state = state;
  std::unique_ptr<webrtc::Call> call = webrtc::Call::Create(config, call_rig::MakeTransportController());
  auto* receive = call->CreateAudioReceiveStream(call_rig::ReceiveConfig(0x1234, 0x5678, &wire));
  // Starting registers the stream with the shared state, so the explicit add below is the second
  // one.
  receive->Start();
  EXPECT_EQ(1u, state->receivingStreamCount());
  EXPECT_EQ(1u, mixer->SourceCount());
  state->AddReceivingStream(receive);
  EXPECT_EQ(1u, state->receivingStreamCount());
  EXPECT_EQ(2u, mixer->SourceCount());
  // Mixing pulls the stream through its source: silence before any packet.
  webrtc::AudioFrame mixed;
  EXPECT_TRUE(mixer->Mix(1, &mixed));
  // Removal takes both: the mixer must never pull a stream that is gone.
  call->DestroyAudioReceiveStream(receive);
  EXPECT_EQ(0u, state->receivingStreamCount());
  EXPECT_EQ(0u, mixer->SourceCount());
}

// The extra processing of the playout path, living under its own reference.
class PlaybackProcessing final : public zorva::base::XpalRefObject, public webrtc::ExtraAudioProcessing {
 public:
  void ProcessDownlinkFrame(webrtc::AudioFrame*) override {}
  void ProcessDownlinkFramePost(webrtc::AudioFrame*) override {}
  // Keeps the values exactly as received, to tell forwarding from storing.
  void SetPlaybackVolume(int volume) override { volumes.push_back(volume); }
  std::vector<int> volumes;
};

// The same fixture under another name, which groups the transport tests in a suite of their own.
class AudioTransportImpl : public CallAudioState {};

TEST_F(AudioTransportImpl, VolumesAreStoredClampedAndHandedOnAsGiven) {
  webrtc::AudioTransportImpl& transport = *state->audio_transport();
  int volume = -1;
  transport.GetPlaybackVolume(&volume);
  EXPECT_EQ(100, volume);
  transport.AdjustPlaybackVolume(500);
  EXPECT_EQ(1u, log.Count("invalid playback_data_extra_processing_."));

  auto* processing = new PlaybackProcessing();
  transport.SetPlaybackDataExtraProcessing(processing, processing->refId());
  struct Case {
    int given;
    int stored;
  };
  // Stored values are held to 0..400, for playback and recording alike: 500 becomes 400, -3
  // becomes 0, 250 stays.
  for (const Case& c : {Case{500, 400}, Case{-3, 0}, Case{250, 250}}) {
    transport.AdjustPlaybackVolume(c.given);
    transport.GetPlaybackVolume(&volume);
    EXPECT_EQ(c.stored, volume);
    transport.AdjustRecordingVolume(c.given);
    transport.GetRecordingVolume(&volume);
    EXPECT_EQ(c.stored, volume);
  }
  // Three entries from six adjustments: recording volumes do not go to the playback processing,
  // and playback ones arrive unclamped.
  EXPECT_EQ((std::vector<int>{500, -3, 250}), processing->volumes);
  // 500 was set twice, but the call made before any processing was attached logged the other line
  // instead.
  EXPECT_EQ(1u, log.Count("adjust playback volume to 500"));
  // Released by its owner mid-call: the volume no longer reaches it.
  processing->destroy(true);
  transport.AdjustPlaybackVolume(80);
  transport.GetPlaybackVolume(&volume);
  EXPECT_EQ(80, volume);
  transport.SetPlaybackDataExtraProcessing(nullptr, 0);
}

TEST_F(AudioTransportImpl, EncodedDataAndFirstFrameCallbackReachTheStreams) {
  webrtc::AudioTransportImpl& transport = *state->audio_transport();
  int calls = 0;
  transport.SetFirstFrameCallback([&] { ++calls; });  // no stream: nothing
  send_stream_sink::SinkStream a, b;
  state->AddSendingStream(&a, 16000, 1);
  state->AddSendingStream(&b, 16000, 1);
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(0, transport.SendEncodedData(bytes, sizeof(bytes), 0, true, 0, 0, 160, 1));
  ASSERT_EQ(1u, a.payloads.size());
  ASSERT_EQ(1u, b.payloads.size());
  EXPECT_EQ(std::string("\x01\x02\x03", 3), a.payloads[0]);
  transport.SetFirstFrameCallback([&] { ++calls; });
  // Only the stream with the lowest address gets the callback. The layout of two locals is not
  // fixed, so the expected one is worked out at run time.
  send_stream_sink::SinkStream& first = &a < &b ? a : b;
  send_stream_sink::SinkStream& second = &a < &b ? b : a;
  // Must stop the test on failure, as calling an empty function would throw.
  ASSERT_TRUE(first.first_frame);
  EXPECT_FALSE(second.first_frame);
  first.first_frame();
  EXPECT_EQ(1, calls);
  // The streams are locals and die before the fixture's `state`, which would otherwise keep
  // pointers to them.
  state->RemoveSendingStream(&a);
  state->RemoveSendingStream(&b);
}

TEST_F(AudioTransportImpl, UplinkProcessingRequestsAreCounted) {
  webrtc::AudioTransportImpl& transport = *state->audio_transport();
  webrtc::UplinkAudioProcessingProxy& uplink = transport.uplink();
  transport.SetUplinkAudioProcessingEnable(true);
  transport.SetUplinkAudioProcessingEnable(true);
  transport.SetUplinkAudioProcessingEnable(false);
  EXPECT_TRUE(uplink.uplinkProcessingEnabled());
  transport.SetUplinkAudioProcessingEnable(false);
  EXPECT_FALSE(uplink.uplinkProcessingEnabled());
  transport.SetUplinkAudioProcessingEnable(false);
  transport.SetUplinkAudioProcessingEnable(true);
  // The count may go below zero, unlike that of playout: the surplus disable took it to -1, so one
  // enable only brings it back to 0 and processing stays off.
  EXPECT_FALSE(uplink.uplinkProcessingEnabled());
}

}  // namespace call_audio_state_test
