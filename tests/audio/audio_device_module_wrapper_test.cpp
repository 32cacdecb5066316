// The device module wrapper: counted callback registration, the terminate
// rules, the null wrapper's answer to every operation, the statistics cache
// and the event manager's re-registration after a reconfiguration.
#include "audio/device/audio_device_module_wrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/device/audio_device_event_manager.h"
#include "fakes/service_log_capture.h"
#include "webrtc/audio/audio_transport.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

// A device that records what reaches it.
class AdmwRecordingDevice final : public webrtc::AudioDeviceModule {
 public:
  int32_t PlayoutDelay(uint16_t* d) const override {
    *d = 12;
    return 0;
  }
  int32_t RecordingDelay(uint16_t* d) const override {
    *d = 34;
    return 0;
  }
  std::optional<int> RecordingDelayMode() const override { return std::nullopt; }
  // Null is recorded like any other pointer, so a withdrawal that reaches the device appears as a
  // nullptr entry, and one the wrapper absorbs leaves no entry at all. The tests tell the two
  // apart by the size of this list.
  int32_t RegisterAudioCallback(webrtc::AudioTransport* t) override {
    callbacks.push_back(t);
    return 0;
  }
  // Repeats are kept, not merged: one observer registered three times gives three entries, which
  // is how the reconfiguration test counts registrations.
  int32_t RegisterAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* o) override {
    observers.push_back(o);
    return 0;
  }
  void AudioDeviceMalfunctionCheck() override { ++checks; }
  // The two overloads answer differently, 5 and 6, so the result shows which one the wrapper
  // forwarded to. Neither value can be mistaken for the wrapper's own failure answer of -1.
  int32_t Reconfigure(int32_t, int32_t) override { return 5; }
  int32_t Reconfigure(int32_t, int32_t, bool) override { return 6; }
  // A test sets init_result beforehand to make the start fail; the wrapper is expected to hand
  // that number back unchanged.
  int32_t Init() override {
    ++inits;
    return init_result;
  }
  // 9 marks an answer that came from the device. A terminate that the wrapper bypasses answers 0,
  // so the result alone shows whether the call got through.
  int32_t Terminate() override {
    ++terminates;
    return 9;
  }
  int32_t SetPlayoutDevice(DeviceSelector) override { return 0; }
  int32_t InitSpeaker() override { return 0; }
  int32_t StereoPlayoutIsAvailable(bool* a) const override {
    *a = true;
    return 0;
  }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t SetRecordingDevice(DeviceSelector) override { return 0; }
  int32_t InitMicrophone() override { return 0; }
  int32_t StereoRecordingIsAvailable(bool* a) const override {
    *a = false;
    return 0;
  }
  int32_t SetStereoRecording(bool) override { return 0; }
  bool PlayoutIsInitialized() const override { return true; }
  int32_t InitPlayout() override { return 0; }
  int32_t StartPlayout() override {
    playing = true;
    return 0;
  }
  // Both stop methods raise the same counter, so a total of 2 has to be read together with the
  // playing and recording flags. One stop of each kind clears both flags, whereas two stops of the
  // same kind would leave the other flag set.
  int32_t StopPlayout() override {
    playing = false;
    ++stops;
    return 0;
  }
  bool Playing() const override { return playing; }
  bool RecordingIsInitialized() const override { return true; }
  int32_t InitRecording() override { return 0; }
  int32_t StartRecording() override {
    recording = true;
    return 0;
  }
  int32_t StopRecording() override {
    recording = false;
    ++stops;
    return 0;
  }
  bool Recording() const override { return recording; }
  // Only two fields are given values; the others stay as default construction leaves them. Each
  // call is counted, which lets the cache test prove that a cached read did not come here.
  webrtc::AudioDeviceStats GetDeviceStats() const override {
    ++stats_asked;
    webrtc::AudioDeviceStats s;
    s.playout_buffer_delay_ms = 40;
    s.recording_device_delay_ms = int16_t{7};
    return s;
  }

  std::vector<webrtc::AudioTransport*> callbacks;
  std::vector<webrtc::AudioDeviceEventCallback*> observers;
  int checks = 0, inits = 0, terminates = 0, stops = 0;
  int32_t init_result = 0;
  bool playing = false, recording = false;
  // Mutable because GetDeviceStats is const and still has to count its calls.
  mutable int stats_asked = 0;
};

// Serves as an address to register and compare; the tests here never pull audio through it.
// NeedMorePlayData still sets its out-parameter to 0, so a caller would see no samples delivered
// and not an unset count.
class AdmwTransport final : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                  int64_t, const webrtc::AudioFrameInfo*) override {
    return 0;
  }
  uint32_t SuggestedMicLevel() override { return 0; }
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*, int64_t*) override {
    out = 0;
    return 0;
  }
};

// The fixture has the same name as the class under test. Inside a test body the plain name means
// the fixture, so the wrapper must be written as audio::AudioDeviceModuleWrapper.
class AudioDeviceModuleWrapper : public ::testing::Test {
 protected:
  AudioDeviceModuleWrapper() {
    // The virtual clock goes on before the main queue is taken, and the destructor undoes the two
    // in the opposite order, so the queue is held only while time is virtual.
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~AudioDeviceModuleWrapper() override {
    // Pending work runs while the main queue is still held. The second run, after the release,
    // picks up anything the release itself leaves to do, and only then is the clock switched off.
    // Disabling it earlier would strand queued work between tests.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // As a member it is built before the fixture's constructor body and destroyed after the
  // destructor body, so it is there for lines logged during set-up and teardown as well. Counts
  // add up over a test unless clear() is called.
  zorva::testing::ServiceLogCapture logs_;
};

// The count goes 1, 2, 1, 0 over the four calls. Only the steps from 0 to 1 and from 1 to 0 reach
// the device, so it sees &a and then nullptr; b is counted but never handed on.
TEST_F(AudioDeviceModuleWrapper, CountedRegistrationForwardsTheFirstAndTheLast) {
  auto device = std::make_shared<AdmwRecordingDevice>();
  audio::AudioDeviceModuleWrapper w(device);
  AdmwTransport a, b;
  EXPECT_EQ(0, w.RegisterAudioCallback(&a));
  EXPECT_EQ(0, w.RegisterAudioCallback(&b));
  ASSERT_EQ(1u, device->callbacks.size());
  EXPECT_EQ(&a, device->callbacks[0]);

  // Started on the device directly and not through the wrapper, so both flags are known to be true
  // before the withdrawals. Without this the later checks for false would pass on a device that
  // had never run.
  device->StartPlayout();
  device->StartRecording();
  EXPECT_EQ(0, w.RegisterAudioCallback(nullptr));
  EXPECT_EQ(1u, device->callbacks.size()) << "one withdrawal of two reaches nothing";
  EXPECT_TRUE(device->playing);
  EXPECT_EQ(0, w.RegisterAudioCallback(nullptr));
  ASSERT_EQ(2u, device->callbacks.size());
  EXPECT_EQ(nullptr, device->callbacks[1]);
  EXPECT_FALSE(device->playing);
  EXPECT_FALSE(device->recording);
  // One StopPlayout and one StopRecording, both caused by the last withdrawal. The first
  // withdrawal added none, since playing was still true after it.
  EXPECT_EQ(2, device->stops);
}

// A withdrawal with nothing registered must not drive the count negative:
// the next transport then still reaches the device.
TEST_F(AudioDeviceModuleWrapper, NullRegistrationAtZeroChangesNothing) {
  auto device = std::make_shared<AdmwRecordingDevice>();
  audio::AudioDeviceModuleWrapper w(device);
  EXPECT_EQ(0, w.RegisterAudioCallback(nullptr));
  EXPECT_EQ(0, w.RegisterAudioCallback(nullptr));
  // Had each null lowered the count, it would now be -2, and registering a would only bring it to
  // -1, which is no longer the step from 0 to 1 that gets forwarded.
  EXPECT_EQ(0, w.registrationsForTest());
  EXPECT_TRUE(device->callbacks.empty());
  AdmwTransport a;
  EXPECT_EQ(0, w.RegisterAudioCallback(&a));
  ASSERT_EQ(1u, device->callbacks.size());
  EXPECT_EQ(&a, device->callbacks[0]);
}

// One wrapper is taken through terminate before init, a failed init, a terminate that goes
// through, and destruction. The inner scope ends the wrapper while the test still holds the
// device, so the device's counters can be read afterwards.
TEST_F(AudioDeviceModuleWrapper, TerminateRules) {
  auto device = std::make_shared<AdmwRecordingDevice>();
  {
    audio::AudioDeviceModuleWrapper w(device);
    // Before Init the answer is the wrapper's own 0 and not the device's 9. A bypass is therefore
    // a success for the caller, and the log line is what tells it from a real terminate.
    EXPECT_EQ(0, w.Terminate());
    EXPECT_EQ(1, logs_.count("[ADMW]: DoTerminate is bypass for not init."));
    EXPECT_NE(nullptr, w.eventManager()) << "the manager survives a bypassed terminate";
    EXPECT_EQ(0, device->terminates);

    // A failed start still leaves the wrapper marked as initialised. That mark is what lets the
    // following Terminate reach the device, so a device that started halfway is also shut down.
    device->init_result = -3;
    EXPECT_EQ(-3, w.Init());
    EXPECT_TRUE(w.initializedForTest()) << "set before forwarding, whatever the result";
    EXPECT_EQ(9, w.Terminate());
    EXPECT_EQ(1, device->terminates);
    // No transport was registered in this test, so the null entry comes from Terminate itself and
    // does not depend on the registration count. The list must be checked for emptiness first,
    // because back() on an empty vector is undefined.
    ASSERT_FALSE(device->callbacks.empty());
    EXPECT_EQ(nullptr, device->callbacks.back());
    EXPECT_EQ(nullptr, w.eventManager());
    EXPECT_FALSE(w.initializedForTest());
    EXPECT_EQ(-1, w.EnableRoutingEvents(true)) << "no manager after terminate";
  }
  // The explicit Terminate cleared the initialised mark, so the destructor finds nothing left to
  // terminate. A second forwarded call would make this 2.
  EXPECT_EQ(1, device->terminates) << "destruction after terminate does not terminate again";
}

// Init is the only call made, so the single terminate must come from the destructor. The shared
// pointer held by the test keeps the device alive for the check after the scope.
TEST_F(AudioDeviceModuleWrapper, DestructionTerminatesAnInitialisedDevice) {
  auto device = std::make_shared<AdmwRecordingDevice>();
  {
    audio::AudioDeviceModuleWrapper w(device);
    w.Init();
  }
  EXPECT_EQ(1, device->terminates);
  EXPECT_EQ(1, logs_.count("AudioDeviceModuleWrapper:: ~AudioDeviceModuleWrapper"));
}

TEST_F(AudioDeviceModuleWrapper, ReconfigureReRegistersTheManagersObserver) {
  auto device = std::make_shared<AdmwRecordingDevice>();
  audio::AudioDeviceModuleWrapper w(device);
  ASSERT_EQ(1u, device->observers.size()) << "the manager registers itself at construction";
  // A raw pointer into the manager that the wrapper owns. It can be compared for as long as w
  // lives and is not terminated, since Terminate drops the manager.
  webrtc::AudioDeviceEventCallback* face = w.eventManager()->observer();
  EXPECT_EQ(face, device->observers[0]);
  // Each call has to do two things: return the device's own answer, and register the observer
  // again afterwards. One entry from construction plus one for each overload makes the three
  // checked below.
  EXPECT_EQ(5, w.Reconfigure(16000, 48000));
  EXPECT_EQ(6, w.Reconfigure(16000, 48000, true));
  ASSERT_EQ(3u, device->observers.size());
  EXPECT_EQ(face, device->observers[1]);
  EXPECT_EQ(face, device->observers[2]);

  // Both overloads log the same text without a device, and the capture is not cleared between
  // them, so the expected count runs 1, then 2.
  audio::AudioDeviceModuleWrapper none(nullptr);
  EXPECT_EQ(-1, none.Reconfigure(1, 2));
  EXPECT_EQ(1, logs_.count("[ADMW]: Reconfigure failed: no adm."));
  EXPECT_EQ(-1, none.Reconfigure(1, 2, false));
  EXPECT_EQ(2, logs_.count("[ADMW]: Reconfigure failed: no adm."));
}

TEST_F(AudioDeviceModuleWrapper, DeviceStatsFillTheCache) {
  auto device = std::make_shared<AdmwRecordingDevice>();
  audio::AudioDeviceModuleWrapper w(device);
  // Reading the cache before any query gives empty fields and does not trigger a query; the single
  // call to the device counted below comes from GetDeviceStats.
  EXPECT_FALSE(w.GetCachedDeviceStats().playout_buffer_delay_ms.has_value());
  const webrtc::AudioDeviceStats s = w.GetDeviceStats();
  // The fallback of -1 differs from the expected 40, so an empty field fails the comparison.
  // Calling value() on it would throw instead.
  EXPECT_EQ(40, s.playout_buffer_delay_ms.value_or(-1));
  EXPECT_EQ(1, device->stats_asked);
  const webrtc::AudioDeviceStats cached = w.GetCachedDeviceStats();
  EXPECT_EQ(40, cached.playout_buffer_delay_ms.value_or(-1));
  EXPECT_EQ(7, cached.recording_device_delay_ms.value_or(-1));
  EXPECT_EQ(1, device->stats_asked) << "the cache does not ask the device";

  auto null = audio::NullAudioDeviceModuleWrapper::Create();
  const webrtc::AudioDeviceStats empty = null->GetDeviceStats();
  // Each optional is tested for presence and not for its value, so a field holding 0 would count
  // as filled and fail here. The null wrapper must leave all eight empty.
  EXPECT_FALSE(empty.playout_buffer_delay_ms || empty.recording_buffer_delay_ms || empty.playout_device_delay_ms ||
               empty.recording_device_delay_ms || empty.played_frames || empty.recorded_frames ||
               empty.playout_underruns || empty.recording_overruns);
}

TEST_F(AudioDeviceModuleWrapper, InternalDeviceIsClosed) {
  // The factory answers null, so its caller has to be ready for a missing device. A wrapper built
  // over null reports the missing device in its log, as the tests with a null module show.
  EXPECT_EQ(nullptr, audio::createInternalAudioDeviceModule(3));
  EXPECT_EQ(1, logs_.count("[ADMW]: rtc_include_internal_audio_device is closed."));
}

// Every operation of the null wrapper (no inner module): order 1 to 4 are
// the shared handle's; the rest answer as the table says, and only the
// lifecycle operations log.
TEST_F(AudioDeviceModuleWrapper, NullWrapperAnswersEveryOperation) {
  auto w = audio::NullAudioDeviceModuleWrapper::Create();
  using W = audio::NullAudioDeviceModuleWrapper;
  // One row of the table: the operation's position, the call to make and what it must answer and
  // log. The position is checked against the row's index, so inserting a row means renumbering
  // those after it.
  struct Op {
    int order;
    const char* name;
    // The wide signed result holds every return type in the table: -1 stays -1, and a bool becomes
    // 0 or 1. The two device counts are cast to uint16_t first, so a 16-bit -1 is compared as
    // 0xFFFF.
    std::function<int64_t(W&)> call;
    int64_t answer;
    const char* logged;  // the line it logs, or null
  };
  // These are the out-parameters that the lambdas capture by reference, so they must outlive the
  // table. The integers start at 9 so that a written 0 can be told from an untouched variable.
  bool b = true;
  uint16_t u16 = 9;
  uint32_t u32 = 9;
  int32_t i32 = 9;
  char text[webrtc::AudioDeviceModule::kDeviceNameSize] = {};
  AdmwTransport transport;
  // Adapts operations that return nothing to the table's signature. The 0 in such a row only says
  // that the call came back; what the row really checks is the logging.
  const auto v = [](auto fn) { return [fn](W& x) -> int64_t { fn(x); return 0; }; };
  const webrtc::AudioDeviceModule::DeviceSelector sel;
  // The rows run in order on one wrapper, so state carries over. Init in row 12 answers 0, yet
  // Terminate in row 13 is bypassed as not initialised and row 14 reads 0: the null wrapper's Init
  // does not mark it as initialised. Because that terminate is bypassed, row 120 can still answer
  // 0, where a wrapper that has lost its manager answers -1.
  const std::vector<Op> ops = {
      {5, "Reconfigure", [](W& x) { return x.Reconfigure(1, 2); }, -1, "[ADMW]: Reconfigure failed: no adm."},
      {6, "Reconfigure3", [](W& x) { return x.Reconfigure(1, 2, true); }, -1, "[ADMW]: Reconfigure failed: no adm."},
      {7, "ActiveAudioLayer", [&](W& x) { return x.ActiveAudioLayer(&i32); }, -1, nullptr},
      {8, "RegisterAudioCallback", [&](W& x) { return x.RegisterAudioCallback(&transport); }, -1, nullptr},
      {9, "RegisterLoopbackCallback", [](W& x) { return x.RegisterLoopbackCallback(nullptr); }, -1, nullptr},
      {10, "RegisterAudioDeviceEventObserver", [](W& x) { return x.RegisterAudioDeviceEventObserver(nullptr); }, 0,
       nullptr},
      {11, "AudioDeviceMalfunctionCheck", v([](W& x) { x.AudioDeviceMalfunctionCheck(); }), 0,
       "[ADMW] AudioDeviceMalfunctionCheck failed: no adm"},
      {12, "Init", [](W& x) { return x.Init(); }, 0, nullptr},
      {13, "Terminate", [](W& x) { return x.Terminate(); }, 0, "[ADMW]: DoTerminate is bypass for not init."},
      {14, "Initialized", [](W& x) { return x.Initialized(); }, 0, nullptr},
      {15, "EnableExternalPlayout", [](W& x) { return x.EnableExternalPlayout(true); }, -1, nullptr},
      {16, "EnableExternalRecording", [](W& x) { return x.EnableExternalRecording(true); }, -1, nullptr},
      {17, "EnableEarMonitoring", [](W& x) { return x.EnableEarMonitoring(true); }, -1, nullptr},
      {18, "RestartDevices", [](W& x) { return x.RestartDevices(); }, -1, nullptr},
      {19, "PlayoutDevices", [](W& x) { return static_cast<uint16_t>(x.PlayoutDevices()); }, 0xFFFF, nullptr},
      {20, "RecordingDevices", [](W& x) { return static_cast<uint16_t>(x.RecordingDevices()); }, 0xFFFF, nullptr},
      {21, "PlayoutDeviceName", [&](W& x) { return x.PlayoutDeviceName(0, text, text); }, -1, nullptr},
      {22, "RecordingDeviceName", [&](W& x) { return x.RecordingDeviceName(0, text, nullptr); }, -1, nullptr},
      {23, "SetPlayoutDeviceById", [](W& x) { return x.SetPlayoutDeviceById("id"); }, -1, nullptr},
      {24, "SetRecordingDeviceById", [](W& x) { return x.SetRecordingDeviceById(nullptr); }, -1, nullptr},
      {25, "CurrentPlayoutDevice", [&](W& x) { return x.CurrentPlayoutDevice(text); }, -1, nullptr},
      {26, "CurrentRecordingDevice", [&](W& x) { return x.CurrentRecordingDevice(text); }, -1, nullptr},
      {27, "SetPlayoutDevice", [&](W& x) { return x.SetPlayoutDevice(sel); }, -1, nullptr},
      {28, "SetRecordingDevice", [&](W& x) { return x.SetRecordingDevice(sel); }, -1, nullptr},
      {29, "SetPlayoutDeviceType", [](W& x) { return x.SetPlayoutDeviceType(1); }, -1, nullptr},
      {30, "SetRecordingDeviceType", [](W& x) { return x.SetRecordingDeviceType(1); }, -1, nullptr},
      {31, "PlayoutDeviceType", [&](W& x) { return x.PlayoutDeviceType(&i32); }, -1, nullptr},
      {32, "RecordingDeviceType", [&](W& x) { return x.RecordingDeviceType(&i32); }, -1, nullptr},
      {33, "InitPlayout", [](W& x) { return x.InitPlayout(); }, 0, nullptr},
      {34, "InitPlayout2", [](W& x) { return x.InitPlayout(true); }, -1, "[ADMW]: InitPlayout failed: no adm."},
      {35, "PlayoutIsInitialized", [](W& x) { return x.PlayoutIsInitialized(); }, 0, nullptr},
      {36, "InitRecording", [](W& x) { return x.InitRecording(); }, 0, nullptr},
      {37, "RecordingIsInitialized", [](W& x) { return x.RecordingIsInitialized(); }, 1, nullptr},
      {38, "StartPlayout", [](W& x) { return x.StartPlayout(); }, -1, "[ADMW]: StartPlayout failed: no adm."},
      {39, "StopPlayout", [](W& x) { return x.StopPlayout(); }, -1, "[ADMW]: StopPlayout failed: no adm."},
      {40, "Playing", [](W& x) { return x.Playing(); }, 0, nullptr},
      {41, "StartRecording", [](W& x) { return x.StartRecording(); }, -1, "[ADMW]: StartRecording failed: no adm."},
      {42, "StopRecording", [](W& x) { return x.StopRecording(); }, -1, "[ADMW]: StopRecording failed: no adm."},
      {43, "Recording", [](W& x) { return x.Recording(); }, 0, nullptr},
      {44, "InitLoopbackRecording", [](W& x) { return x.InitLoopbackRecording(); }, -1, nullptr},
      {45, "StartLoopbackRecording", [](W& x) { return x.StartLoopbackRecording(); }, -1, nullptr},
      {46, "StopLoopbackRecording", [](W& x) { return x.StopLoopbackRecording(); }, -1, nullptr},
      {47, "SetLoopbackDevice", [](W& x) { return x.SetLoopbackDevice("d"); }, -1, nullptr},
      {48, "SetCaptureBypass", v([](W& x) { x.SetCaptureBypass(true, false); }), 0, nullptr},
      {49, "PausePlayout", [](W& x) { return x.PausePlayout(); }, -1, nullptr},
      {50, "ResumePlayout", [](W& x) { return x.ResumePlayout(); }, -1, nullptr},
      {51, "ResetPlayoutStats", v([](W& x) { x.ResetPlayoutStats(); }), 0, nullptr},
      {52, "ResetRecordingStats", v([](W& x) { x.ResetRecordingStats(); }), 0, nullptr},
      {53, "ClearDeviceCache", v([](W& x) { x.ClearDeviceCache(); }), 0, nullptr},
      {54, "InitSpeaker", [](W& x) { return x.InitSpeaker(); }, -1, nullptr},
      {55, "SpeakerIsInitialized", [](W& x) { return x.SpeakerIsInitialized(); }, 0, nullptr},
      {56, "InitMicrophone", [](W& x) { return x.InitMicrophone(); }, -1, nullptr},
      {57, "MicrophoneIsInitialized", [](W& x) { return x.MicrophoneIsInitialized(); }, 0, nullptr},
      {58, "SpeakerVolumeIsAvailable", [&](W& x) { return x.SpeakerVolumeIsAvailable(&b); }, -1, nullptr},
      {59, "SetSpeakerVolume", [](W& x) { return x.SetSpeakerVolume(3); }, -1, nullptr},
      {60, "SpeakerVolume", [&](W& x) { return x.SpeakerVolume(&u32); }, -1, nullptr},
      {61, "MaxSpeakerVolume", [&](W& x) { return x.MaxSpeakerVolume(&u32); }, -1, nullptr},
      {62, "MinSpeakerVolume", [&](W& x) { return x.MinSpeakerVolume(&u32); }, -1, nullptr},
      {63, "MicrophoneVolumeIsAvailable", [&](W& x) { return x.MicrophoneVolumeIsAvailable(&b); }, -1, nullptr},
      {64, "SetMicrophoneVolume", [](W& x) { return x.SetMicrophoneVolume(3); }, -1, nullptr},
      {65, "MicrophoneVolume", [&](W& x) { return x.MicrophoneVolume(&u32); }, -1, nullptr},
      {66, "MaxMicrophoneVolume", [&](W& x) { return x.MaxMicrophoneVolume(&u32); }, -1, nullptr},
      {67, "MinMicrophoneVolume", [&](W& x) { return x.MinMicrophoneVolume(&u32); }, -1, nullptr},
      {68, "SpeakerMuteIsAvailable", [&](W& x) { return x.SpeakerMuteIsAvailable(&b); }, -1, nullptr},
      {69, "SetSpeakerMute", [](W& x) { return x.SetSpeakerMute(true); }, -1, nullptr},
      {70, "SpeakerMute", [&](W& x) { return x.SpeakerMute(&b); }, -1, nullptr},
      {71, "MicrophoneMuteIsAvailable", [&](W& x) { return x.MicrophoneMuteIsAvailable(&b); }, -1, nullptr},
      {72, "SetMicrophoneMute", [](W& x) { return x.SetMicrophoneMute(true); }, -1, nullptr},
      {73, "MicrophoneMute", [&](W& x) { return x.MicrophoneMute(&b); }, -1, nullptr},
      {74, "SetLoopbackVolume", [](W& x) { return x.SetLoopbackVolume(3); }, -1, nullptr},
      {75, "LoopbackVolume", [&](W& x) { return x.LoopbackVolume(&u32); }, -1, nullptr},
      {76, "LoopbackMuteIsAvailable", [&](W& x) { return x.LoopbackMuteIsAvailable(&b); }, -1, nullptr},
      {77, "LoopbackMute", [&](W& x) { return x.LoopbackMute(&b); }, -1, nullptr},
      {78, "SetLoopbackMute", [](W& x) { return x.SetLoopbackMute(true); }, -1, nullptr},
      {79, "SpeakerphoneIsOn", [&](W& x) { return x.SpeakerphoneIsOn(&b); }, -1, nullptr},
      {80, "StereoPlayoutIsAvailable", [&](W& x) { return x.StereoPlayoutIsAvailable(&b); }, -1, nullptr},
      {81, "SetStereoPlayout", [](W& x) { return x.SetStereoPlayout(true); }, -1, nullptr},
      {82, "StereoPlayout", [&](W& x) { return x.StereoPlayout(&b); }, -1, nullptr},
      {83, "StereoRecordingIsAvailable", [&](W& x) { return x.StereoRecordingIsAvailable(&b); }, -1, nullptr},
      {84, "SetStereoRecording", [](W& x) { return x.SetStereoRecording(true); }, -1, nullptr},
      {85, "StereoRecording", [&](W& x) { return x.StereoRecording(&b); }, -1, nullptr},
      {86, "PlayoutDelay", [&](W& x) { return x.PlayoutDelay(&u16) * 1000 + u16; }, 0, nullptr},
      {87, "RecordingDelay", [&](W& x) { return x.RecordingDelay(&u16); }, -1, nullptr},
      {88, "SetPlayoutBufferMode", [](W& x) { return x.SetPlayoutBufferMode(true); }, -1, nullptr},
      {89, "BuiltInAECIsAvailable", [](W& x) { return x.BuiltInAECIsAvailable(); }, 0, nullptr},
      {90, "BuiltInAGCIsAvailable", [](W& x) { return x.BuiltInAGCIsAvailable(); }, 0, nullptr},
      {91, "EnableBuiltInAEC", [](W& x) { return x.EnableBuiltInAEC(true); }, -1, nullptr},
      {92, "SetAudioMode", [](W& x) { return x.SetAudioMode(2); }, -1, nullptr},
      {93, "EnableBuiltInNS", [](W& x) { return x.EnableBuiltInNS(true); }, -1, nullptr},
      {94, "BuiltInNSIsAvailable", [](W& x) { return x.BuiltInNSIsAvailable(); }, 0, nullptr},
      {95, "SetBuiltInAGCLevel", [](W& x) { return x.SetBuiltInAGCLevel(3); }, -1, nullptr},
      {96, "PlayoutSampleRate", [&](W& x) { return x.PlayoutSampleRate(&u32); }, -1, nullptr},
      {97, "RecordingSampleRate", [&](W& x) { return x.RecordingSampleRate(&u32); }, -1, nullptr},
      {98, "AutomaticDeviceSwitching", [](W& x) { return x.AutomaticDeviceSwitching(); }, 1, nullptr},
      {99, "FollowsSystemDefault", [](W& x) { return x.FollowsSystemDefault(); }, 1, nullptr},
      {100, "SetAudioSessionCategory", [](W& x) { return x.SetAudioSessionCategory(1); }, -1, nullptr},
      {101, "SetAudioSessionMode", [](W& x) { return x.SetAudioSessionMode(1); }, -1, nullptr},
      {102, "SetPlayoutRoute", [](W& x) { return x.SetPlayoutRoute(1); }, -1, nullptr},
      {103, "PlayoutRoute", [&](W& x) { return x.PlayoutRoute(&i32); }, -1, nullptr},
      {104, "SetRecordingPreset", [](W& x) { return x.SetRecordingPreset(true); }, -1, nullptr},
      {105, "SetKeepRecordingInBackground", [](W& x) { return x.SetKeepRecordingInBackground(true); }, -1, nullptr},
      {106, "SetBluetoothRecording", [](W& x) { return x.SetBluetoothRecording(true); }, -1, nullptr},
      {107, "SetPlayoutStreamType", [](W& x) { return x.SetPlayoutStreamType(1); }, -1, nullptr},
      {108, "SetRecordingSource", [](W& x) { return x.SetRecordingSource(1); }, -1, nullptr},
      {109, "EnableHardwareEarMonitor", [](W& x) { return x.EnableHardwareEarMonitor(true); }, -1, nullptr},
      {110, "EnableLowLatencyRecording", [](W& x) { return x.EnableLowLatencyRecording(true); }, -1, nullptr},
      {111, "SetEarMonitorVolume", [](W& x) { return x.SetEarMonitorVolume(1); }, -1, nullptr},
      {112, "SetPlayoutBufferSize", [](W& x) { return x.SetPlayoutBufferSize(1); }, -1, nullptr},
      {113, "SetRecordingBufferSize", [](W& x) { return x.SetRecordingBufferSize(1); }, -1, nullptr},
      {114, "SetPlayoutVolumeScale", [](W& x) { return x.SetPlayoutVolumeScale(1); }, -1, nullptr},
      {115, "SetRecordingVolumeScale", [](W& x) { return x.SetRecordingVolumeScale(1); }, -1, nullptr},
      {116, "SetPlayoutMute", [](W& x) { return x.SetPlayoutMute(true); }, -1, nullptr},
      {117, "SetAudioFocusMode", [](W& x) { return x.SetAudioFocusMode(1); }, -1, nullptr},
      {118, "SetProcessPriority", [](W& x) { return x.SetProcessPriority(1); }, -1, nullptr},
      {119, "EnableDeviceChangeEvents", [](W& x) { return x.EnableDeviceChangeEvents(true); }, 0, nullptr},
      {120, "EnableRoutingEvents", [](W& x) { return x.EnableRoutingEvents(true); }, 0, nullptr},
      {121, "EnableVolumeEvents", [](W& x) { return x.EnableVolumeEvents(true); }, 0, nullptr},
      {122, "FlushEvents", [](W& x) { return x.FlushEvents(); }, 0, nullptr},
      {123, "GetDeviceStats", [](W& x) { return x.GetDeviceStats().played_frames.has_value(); }, 0, nullptr},
      {124, "GetCachedDeviceStats", [](W& x) { return x.GetCachedDeviceStats().played_frames.has_value(); }, 0,
       nullptr},
      {125, "ResetDeviceStats", [](W& x) { return x.ResetDeviceStats(); }, -1, nullptr},
      {126, "DumpDeviceState", [](W& x) { return x.DumpDeviceState(1); }, -1, nullptr},
      {127, "EnableAudioDevice", [](W& x) { return x.EnableAudioDevice(true); }, -1, nullptr},
      {128, "ReleaseUnusedResources", [](W& x) { return x.ReleaseUnusedResources(); }, 0, nullptr},
  };
  // Orders 5 to 128 make 128 - 5 + 1 = 124 rows. With the index check in the loop, a missing,
  // repeated or swapped row stops the test, and a new operation needs both a row and a new total.
  ASSERT_EQ(124u, ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    ASSERT_EQ(static_cast<int>(i) + 5, op.order) << op.name;
    // Cleared before each call so that the counts belong to this operation alone. Rows 5 and 6 log
    // the same text, and without this the second would find it twice.
    logs_.clear();
    EXPECT_EQ(op.answer, op.call(*w)) << op.order << " " << op.name;
    const std::vector<std::string> lines = logs_.lines();
    size_t warnings = 0;
    for (const std::string& l : lines) {
      // Matches the closing bracket but no colon, because the expected texts come in both forms,
      // "[ADMW]: " and "[ADMW] ". Lines without the tag are ignored.
      if (l.find("[ADMW]") != std::string::npos) ++warnings;
    }
    if (op.logged) {
      EXPECT_EQ(1, logs_.count(op.logged)) << op.order << " " << op.name;
      // The check above finds the expected line; this one rules out a second tagged line beside
      // it.
      EXPECT_EQ(1u, warnings) << op.order << " " << op.name;
    } else {
      EXPECT_EQ(0u, warnings) << op.order << " " << op.name;
    }
  }
  // The variable started at 9, so 0 can only come from a write. Row 87 passes the same variable
  // and must therefore leave it alone when it fails with -1.
  EXPECT_EQ(0, u16) << "operation 86 writes 0";
  uint16_t* none = nullptr;
  EXPECT_EQ(-1, w->PlayoutDelay(none)) << "operation 86 with a null pointer";

  // The plain wrapper without a device differs from the null one exactly in
  // the six operations and the observer it keeps.
  audio::AudioDeviceModuleWrapper plain(nullptr);
  // Drops what the loop's last row logged, so the counts below start from nothing. They need no
  // further clearing, because each failure has its own text.
  logs_.clear();
  // The null wrapper answered 0 to this call and to the three others below that now give -1 for
  // InitPlayout, InitRecording and PlayoutDelay, and 1 to RecordingIsInitialized. The observer
  // registration also turns from 0 to -1.
  EXPECT_EQ(-1, plain.Init());
  EXPECT_EQ(1, logs_.count("[ADMW]: Init failed: no adm."));
  EXPECT_EQ(-1, plain.InitPlayout());
  EXPECT_EQ(1, logs_.count("[ADMW]: InitPlayout failed: no adm."));
  EXPECT_EQ(-1, plain.InitRecording());
  EXPECT_EQ(1, logs_.count("[ADMW]: InitRecording failed: no adm."));
  EXPECT_FALSE(plain.RecordingIsInitialized());
  EXPECT_EQ(-1, plain.PlayoutDelay(&u16));
  EXPECT_EQ(-1, plain.RegisterAudioDeviceEventObserver(nullptr));
  EXPECT_EQ(1, logs_.count("[ADMW] RegisterAudioDeviceEventObserver failed: no adm"));

  audio::AudioDeviceEventManager manager(nullptr);
  // With no device to pass it to, the null wrapper accepts the observer and keeps the pointer
  // itself, and eventObserver() gives the same address back.
  EXPECT_EQ(0, w->RegisterAudioDeviceEventObserver(manager.observer()));
  EXPECT_EQ(manager.observer(), w->eventObserver());
}

}  // namespace
}  // namespace zorva
