// The audio device manager: queued setters and their ares, waited getters
// and parameter queries (from the test thread and inline on the main
// queue), observer registration with release functions, device events from
// the device's own thread turned into observer callbacks, and the teardown
// after which every operation refuses.
#include "audio/device/audio_device_manager_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_device_manager_doubles.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "base/xpal_wrappers.h"
#include "fakes/fake_audio_device.h"
#include "fakes/service_log_capture.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

using audio::AudioDeviceManagerImpl;
using rtc::AudioParameters;
using rtc::IAudioDeviceManagerObserver;
using testing::KnobDevice;

// The engine as a test sets it up.
class DeviceManagerTestEngine final : public audio::AudioDeviceManagerEngine {
 public:
  bool hasMediaEngineManager() const override { return hasManager; }
  std::shared_ptr<audio::AudioDeviceModuleWrapper> audioDeviceModule() const override { return module; }
  // The out struct is filled even when paramsAnswer says failure. With paramsAnswer 3, out already
  // holds 48000, yet the query test expects the caller's -7 to survive, so the manager must copy
  // to the caller only after a 0 answer.
  int playoutAudioParameters(audio::AudioDeviceModuleWrapper&, AudioParameters& out) override {
    out = playout;
    return paramsAnswer;
  }
  int recordAudioParameters(audio::AudioDeviceModuleWrapper&, AudioParameters& out) override {
    out = record;
    return paramsAnswer;
  }
  // Keeps the pointer without reading through it, so a test can check by address that the same
  // attribute arrived.
  int setupAudioAttributeContext(audio::AudioDeviceModuleWrapper&, void* attr) override {
    lastAttr = attr;
    return attrAnswer;
  }
  void refreshPeripheralPolicy(audio::AudioDeviceModuleWrapper&) override { ++policyRefreshes; }

  // Tests change this and the answers below through onMain while a manager holds the engine, so a
  // change takes effect on the manager's next call.
  bool hasManager = true;
  // Empty until attachDevice fills it; an empty module is how a test plays an engine without a
  // device.
  std::shared_ptr<audio::AudioDeviceModuleWrapper> module;
  // Sample rate, channels and frames per buffer. The two formats differ in each field, so a mix-up
  // of playout and record shows; both buffers last 10 ms, as 480 / 48000 = 160 / 16000 = 0.01 s.
  AudioParameters playout{48000, 2, 480};
  AudioParameters record{16000, 1, 160};
  int paramsAnswer = 0;
  int attrAnswer = 0;
  void* lastAttr = nullptr;
  int policyRefreshes = 0;
};

// Records the callbacks it receives, in order.
class DeviceObserverRecorder : public IAudioDeviceManagerObserver {
 public:
  explicit DeviceObserverRecorder(std::string name = "o") : name_(std::move(name)) {}
  void onDevicesChanged() override { add("changed"); }
  // The id goes straight into a std::string, which must not be built from null, so the manager has
  // to turn a device's null id into an empty string before it calls observers.
  void onDeviceStateChange(const char* id, int type, int state) override {
    add("state " + std::string(id) + " " + std::to_string(type) + " " + std::to_string(state));
    // Runs after the event is recorded, so a hook that unregisters this observer or drops the
    // manager still leaves the event in the list.
    if (onState) onState();
  }
  void onRouteChange(rtc::AudioRoute route) override { add("route " + std::to_string(route)); }
  void onDeviceVolumeChange(int type, int volume, bool muted) override {
    add("volume " + std::to_string(type) + " " + std::to_string(volume) + " " + std::to_string(muted ? 1 : 0));
  }
  std::vector<std::string> events;
  std::function<void()> onState;

 private:
  void add(std::string e) { events.push_back(name_ + ": " + std::move(e)); }
  std::string name_;
};

// Release functions are plain function pointers and can capture nothing, so they report through
// this global. Its order is the order of the releases, and the fixture's constructor empties it
// because it outlives each test.
std::vector<std::string> g_deviceReleased;
void releaseDeviceObserverA(IAudioDeviceManagerObserver*) { g_deviceReleased.push_back("A"); }
void releaseDeviceObserverB(IAudioDeviceManagerObserver*) { g_deviceReleased.push_back("B"); }

// Runs on the virtual clock with the test thread outside the main queue. Device, engine and
// manager are shared with the test, which can change the answers behind a living manager.
class AudioDeviceManager : public ::testing::Test {
 protected:
  // The virtual clock goes on before the main queue is taken; the destructor undoes the two in
  // reverse.
  AudioDeviceManager() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    g_deviceReleased.clear();
  }
  // The manager goes first, while its engine and device still exist, then the device wrapper. Both
  // are dropped on the main queue, where they were made, and the clock runs idle after each step
  // so that work queued by one is done before the next begins.
  ~AudioDeviceManager() override {
    onMain([&] { manager_ = nullptr; });
    xpal_vclock_run_until_idle();
    onMain([&] { engine_->module.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // The lambda captures fn by reference, and callers read their results right after, so this
  // relies on callOnQueue returning only once fn has run. A failed ASSERT leaves just this
  // function; the test body goes on.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // A wrapper over the fake device, made on the main queue like the engine's.
  std::shared_ptr<KnobDevice> attachDevice() {
    std::shared_ptr<KnobDevice> knobs;
    onMain([&] {
      // The wrapper sits over the same device_ that raise() drives, so raised events come in
      // through the module the manager uses.
      knobs = std::make_shared<KnobDevice>(device_);
      engine_->module = knobs;
    });
    return knobs;
  }
  void makeManager() {
    // The manager shares engine_ with the fixture, and manager_ holds the reference that tests
    // drop to end it.
    onMain([&] {
      manager_ = new service::RefCountedObject<AudioDeviceManagerImpl>(nullptr, engine_);
    });
  }
  // Waits for an ares handed to a queued operation.
  static int64_t waitFor(base::XpalAres& ares) {
    // A start value that no test expects, so an ares that completes without writing its answer
    // fails the caller's comparison.
    int64_t out = 12345;
    EXPECT_EQ(0, xpal_ares_wait(ares.id(), -1, &out));
    return out;
  }
  // Raises device events from the device's own thread and lets them run.
  void raise(const std::function<void(webrtc::AudioDeviceEventCallback&)>& events) {
    // Events start on the device's thread and reach observers through queued work, so the clock
    // has to run idle before a test may look at what the observers recorded.
    ASSERT_TRUE(device_->RaiseEvents(events));
    xpal_vclock_run_until_idle();
  }

  zorva::testing::ServiceLogCapture logs_;
  std::shared_ptr<fakes::FakeAudioDevice> device_ =
      std::make_shared<fakes::FakeAudioDevice>(fakes::FakeAudioDevice::Format{}, fakes::FakeAudioDevice::Format{});
  std::shared_ptr<DeviceManagerTestEngine> engine_ = std::make_shared<DeviceManagerTestEngine>();
  zorva_refptr<AudioDeviceManagerImpl> manager_;
};

// Each row sets up the engine, asks for both formats and checks result and output. Null params are
// refused with -2 even when the engine is missing too, so that check comes before the engine is
// looked at.
TEST_F(AudioDeviceManager, ParameterQueriesCopyTheDeviceAnswerOrRefuse) {
  struct Case {
    const char* name;
    bool hasManager;
    bool hasModule;
    int answer;
    bool nullParams;
    int want;
    bool copied;
  };
  // The device's refusal 3 comes back as -1: parameter queries hide the device's code, while
  // volume and mute calls pass it on.
  const Case cases[] = {
      {"null params", true, true, 0, true, -2, false},
      {"null params without an engine", false, false, 0, true, -2, false},
      {"no engine manager", false, true, 0, false, -1, false},
      {"no device module", true, false, 0, false, -1, false},
      {"device refuses", true, true, 3, false, -1, false},
      {"device answers", true, true, 0, false, 0, true},
  };
  attachDevice();
  makeManager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the wrapper through the row that empties engine_->module, so it can be put back at the
    // end of the loop. The other engine fields need no restoring because each row sets them.
    std::shared_ptr<audio::AudioDeviceModuleWrapper> module = engine_->module;
    onMain([&] {
      engine_->hasManager = c.hasManager;
      if (!c.hasModule) engine_->module.reset();
      engine_->paramsAnswer = c.answer;
    });
    // Values that neither engine format contains, so an untouched struct can be told from a copied
    // one.
    AudioParameters playout{-7, 7, 7};
    AudioParameters record{-7, 7, 7};
    EXPECT_EQ(c.want, manager_->getPlayoutAudioParameters(c.nullParams ? nullptr : &playout));
    EXPECT_EQ(c.want, manager_->getRecordAudioParameters(c.nullParams ? nullptr : &record));
    if (c.copied) {
      EXPECT_EQ(48000, playout.sampleRate);
      EXPECT_EQ(2u, playout.channels);
      EXPECT_EQ(480u, playout.framesPerBuffer);
      EXPECT_EQ(16000, record.sampleRate);
      EXPECT_EQ(1u, record.channels);
      EXPECT_EQ(160u, record.framesPerBuffer);
    } else {
      EXPECT_EQ(-7, playout.sampleRate) << "untouched";
      EXPECT_EQ(-7, record.sampleRate) << "untouched";
    }
    onMain([&] { engine_->module = module; });
  }
}

TEST_F(AudioDeviceManager, SettersReturnAtOnceAndCompleteTheirAresWithTheDeviceAnswer) {
  makeManager();
  {
    base::XpalAres ares;
    // The 0 from a setter says only that the work was queued. The missing device shows up later,
    // as the -1 that completes the ares of the next call.
    EXPECT_EQ(0, manager_->setMicrophoneVolume(50, 0)) << "no ares, no device: queued all the same";
    EXPECT_EQ(0, manager_->setMicrophoneVolume(50, ares.id()));
    EXPECT_EQ(-1, waitFor(ares)) << "no device module";
  }
  unsigned int volume = 77;
  EXPECT_EQ(-1, manager_->getSpeakerVolume(volume));
  EXPECT_EQ(77u, volume) << "untouched without a device";

  // The device is attached after the manager was made, so the manager has to look the module up
  // when an operation runs and not keep what it found at construction.
  std::shared_ptr<KnobDevice> knobs = attachDevice();
  struct Setter {
    const char* name;
    std::function<int(xpal_ref_t)> set;
  };
  // Different volumes for microphone and speaker, 31 and 62, so that a setter wired to the wrong
  // knob is seen by the getters below.
  const Setter setters[] = {
      {"mic volume", [&](xpal_ref_t a) { return manager_->setMicrophoneVolume(31, a); }},
      {"speaker volume", [&](xpal_ref_t a) { return manager_->setSpeakerVolume(62, a); }},
      {"mic mute", [&](xpal_ref_t a) { return manager_->setMicrophoneMute(true, a); }},
      {"speaker mute", [&](xpal_ref_t a) { return manager_->setSpeakerMute(true, a); }},
  };
  for (const Setter& s : setters) {
    SCOPED_TRACE(s.name);
    base::XpalAres ares;
    EXPECT_EQ(0, s.set(ares.id()));
    // Waiting here means each knob is set before the getters run.
    EXPECT_EQ(0, waitFor(ares));
  }
  unsigned int mic = 0, speaker = 0;
  bool micMute = false, speakerMute = false;
  EXPECT_EQ(0, manager_->getMicrophoneVolume(mic));
  EXPECT_EQ(0, manager_->getSpeakerVolume(speaker));
  EXPECT_EQ(0, manager_->getMicrophoneMute(micMute));
  EXPECT_EQ(0, manager_->getSpeakerMute(speakerMute));
  EXPECT_EQ(31u, mic);
  EXPECT_EQ(62u, speaker);
  EXPECT_TRUE(micMute);
  EXPECT_TRUE(speakerMute);
  // The list holds getters as well as setters, since both record their queue: four of each by now.
  for (int q : knobs->queues) EXPECT_EQ(xpal_mpq_main(), q) << "every device call on the main queue";

  // The knob stores and loads as before and changes just its return value, so -5 has to travel
  // through the ares for the setter and through the return value for the getter.
  onMain([&] { knobs->answer = -5; });
  base::XpalAres refused;
  EXPECT_EQ(0, manager_->setSpeakerMute(false, refused.id()));
  EXPECT_EQ(-5, waitFor(refused)) << "the device's own answer";
  EXPECT_EQ(-5, manager_->getSpeakerMute(speakerMute));

  int marker = 0;
  base::XpalAres attr;
  EXPECT_EQ(0, manager_->setupAudioAttributeContext(&marker, attr.id()));
  EXPECT_EQ(0, waitFor(attr));
  EXPECT_EQ(&marker, engine_->lastAttr);
}

// A getter that queued to the main queue and waited while already on it would block itself for
// good, so the manager must run the operation in place.
TEST_F(AudioDeviceManager, WaitedOperationsOnTheMainQueueRunInline) {
  std::shared_ptr<KnobDevice> knobs = attachDevice();
  makeManager();
  int rc = 1;
  unsigned int volume = 0;
  onMain([&] {
    // Set directly on the knob, so 44 can reach volume only through the getter's device call.
    knobs->speakerVolume = 44;
    rc = manager_->getSpeakerVolume(volume);
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(44u, volume);
  DeviceObserverRecorder o;
  base::XpalAres ares;
  manager_->registerObserver(&o, &releaseDeviceObserverA, ares.id());
  // Registration is queued; the wait makes sure the observer is in place before it is
  // unregistered.
  waitFor(ares);
  onMain([&] { rc = manager_->unregisterObserver(&o); });
  EXPECT_EQ(0, rc);
  // The release has already run when the inline unregisterObserver returns.
  EXPECT_EQ(std::vector<std::string>{"A"}, g_deviceReleased);
}

TEST_F(AudioDeviceManager, RegistrationKeepsTheFirstReleaseAndUnregisteringNullDropsAll) {
  makeManager();
  DeviceObserverRecorder a("a"), b("b");
  base::XpalAres done;
  EXPECT_EQ(0, manager_->registerObserver(&a, &releaseDeviceObserverA, 0));
  EXPECT_EQ(0, manager_->registerObserver(&a, &releaseDeviceObserverB, 0));
  EXPECT_EQ(0, manager_->registerObserver(nullptr, &releaseDeviceObserverB, 0));
  // Only the last registration carries an ares. Queued operations run in order, so its completion
  // covers the three before it.
  EXPECT_EQ(0, manager_->registerObserver(&b, &releaseDeviceObserverB, done.id()));
  EXPECT_EQ(0, waitFor(done));
  // Four calls leave two observers: a counts once despite its second registration, and the null
  // observer is accepted with 0 but adds nobody.
  EXPECT_EQ(2, manager_->observerCountForTest());

  EXPECT_EQ(0, manager_->unregisterObserver(&b));
  EXPECT_EQ(std::vector<std::string>{"B"}, g_deviceReleased);
  // Unregistering b dropped its old release function along with it, so this new registration with
  // null has none. Dropping all then adds just "A" to the list.
  EXPECT_EQ(0, manager_->registerObserver(&b, nullptr, 0));
  EXPECT_EQ(0, manager_->unregisterObserver(nullptr));
  EXPECT_EQ(0, manager_->observerCountForTest());
  EXPECT_EQ((std::vector<std::string>{"B", "A"}), g_deviceReleased) << "a's first release; b now has none";
  EXPECT_EQ(0, manager_->unregisterObserver(&a)) << "absent: nothing happens";
  EXPECT_EQ(2u, g_deviceReleased.size());
}

TEST_F(AudioDeviceManager, DeviceEventsReachObserversMappedAndStateOneNeedsTheEngine) {
  attachDevice();
  makeManager();
  DeviceObserverRecorder a("a"), b("b");
  base::XpalAres done;
  manager_->registerObserver(&a, nullptr, 0);
  manager_->registerObserver(&b, nullptr, done.id());
  waitFor(done);

  onMain([&] { engine_->hasManager = false; });
  raise([](webrtc::AudioDeviceEventCallback& o) {
    // States other than 1 pass without an engine manager, as the next events show; the device's
    // readable name is not handed to observers at all.
    o.CallbackOnDeviceStateChanged("mic", "Desk mic", 1, 1);
    o.CallbackOnRoutingChanged(3);
  });
  EXPECT_TRUE(a.events.empty()) << "no engine manager: state 1 and routes reach nobody";
  EXPECT_EQ(0, engine_->policyRefreshes);

  raise([](webrtc::AudioDeviceEventCallback& o) {
    o.CallbackOnDeviceStateChanged("spk", "Speaker", 2, 2);
    o.CallbackOnDeviceVolumeChanged(3, 70, true);
  });
  for (DeviceObserverRecorder* r : {&a, &b}) {
    const std::string n = r == &a ? "a: " : "b: ";
    // One state event makes two callbacks, the state and then the general change. Type 2 arrives
    // as 4, and volume type 3 has no counterpart and arrives as -1.
    EXPECT_EQ((std::vector<std::string>{n + "state spk 4 2", n + "changed", n + "volume -1 70 1"}), r->events);
    r->events.clear();
  }

  onMain([&] { engine_->hasManager = true; });
  raise([](webrtc::AudioDeviceEventCallback& o) {
    o.CallbackOnDeviceStateChanged("mic", "Desk mic", 1, 1);
    o.CallbackOnRoutingChanged(5);
    o.CallbackOnDeviceVolumeChanged(2, 12, false);
  });
  EXPECT_EQ((std::vector<std::string>{"a: state mic 1 1", "a: changed", "a: route 5", "a: volume 4 12 0"}), a.events);
  // The volume event adds no refresh, and neither do the events raised without an engine manager,
  // so the count is exactly 2.
  EXPECT_EQ(2, engine_->policyRefreshes) << "state 1 and the route refresh the peripheral policy";
}

TEST_F(AudioDeviceManager, DeviceTypeAndStateMaps) {
  // Each row is the device's type, the type in state callbacks and the type in volume callbacks.
  // The two maps part at 4 and 5: type 4 becomes 5 for a state but -1 for a volume.
  const int types[][3] = {{0, 0, 0}, {1, 1, 1}, {2, 4, 4}, {3, -1, -1}, {4, 5, -1},
                          {5, 6, -1}, {6, -1, -1}, {-1, -1, -1}, {1 << 30, -1, -1}};
  for (const auto& t : types) {
    EXPECT_EQ(t[1], audio::observerDeviceType(t[0])) << t[0];
    EXPECT_EQ(t[2], audio::observerVolumeDeviceType(t[0])) << t[0];
  }
  // Only the exact values 1, 2, 4 and 8 pass through. They are not treated as a mask: 3 gives 0,
  // although it is 1 and 2 together.
  const int states[][2] = {{1, 1}, {2, 2}, {3, 0}, {4, 4}, {5, 0}, {6, 0},
                           {7, 0}, {8, 8}, {0, 0}, {9, 0}, {-8, 0}};
  for (const auto& s : states) EXPECT_EQ(s[1], audio::observerDeviceState(s[0])) << s[0];
}

TEST_F(AudioDeviceManager, OddDeviceEventsAndSelfUnregisteringObserversAreSafe) {
  attachDevice();
  makeManager();
  DeviceObserverRecorder quitter("q"), stayer("s");
  // Changes the observer list while the manager is delivering an event from it, so delivery has to
  // cope with an entry vanishing midway.
  quitter.onState = [&] { manager_->unregisterObserver(&quitter); };
  base::XpalAres done;
  manager_->registerObserver(&quitter, &releaseDeviceObserverA, 0);
  manager_->registerObserver(&stayer, nullptr, done.id());
  waitFor(done);
  raise([](webrtc::AudioDeviceEventCallback& o) {
    // Null id, unknown type 99 and negative state -3 become an empty id, -1 and 0, hence the two
    // spaces in "state  -1 0".
    o.CallbackOnDeviceStateChanged(nullptr, nullptr, 99, -3);
    o.CallbackOnDeviceStateChanged("x", nullptr, -7, 1000);
  });
  // The quitter misses even the "changed" callback of the event it left in, while the stayer gets
  // both callbacks of both events.
  EXPECT_EQ((std::vector<std::string>{"q: state  -1 0"}), quitter.events)
      << "it left inside its callback and hears nothing more";
  EXPECT_EQ((std::vector<std::string>{"s: state  -1 0", "s: changed", "s: state x -1 0", "s: changed"}),
            stayer.events);
  EXPECT_EQ(std::vector<std::string>{"A"}, g_deviceReleased);
}

TEST_F(AudioDeviceManager, RecordingSourcesAreAlwaysNull) {
  attachDevice();
  makeManager();
  char id[] = "mic-1";
  EXPECT_FALSE(manager_->createRecordingDeviceSource(id));
  EXPECT_FALSE(manager_->createRecordingDeviceSource(nullptr));
}

TEST_F(AudioDeviceManager, AfterTheResetEveryOperationRefusesAndNoEventArrives) {
  std::shared_ptr<KnobDevice> knobs = attachDevice();
  makeManager();
  DeviceObserverRecorder a("a");
  base::XpalAres done;
  manager_->registerObserver(&a, &releaseDeviceObserverA, done.id());
  waitFor(done);
  manager_->reset();
  // A second reset must be harmless.
  manager_->reset();

  unsigned int volume = 9;
  bool mute = false;
  AudioParameters params;
  base::XpalAres late;
  EXPECT_EQ(-1, manager_->setMicrophoneVolume(1, 0));
  EXPECT_EQ(-1, manager_->setSpeakerVolume(1, late.id()));
  EXPECT_EQ(-1, manager_->setMicrophoneMute(true, 0));
  EXPECT_EQ(-1, manager_->setSpeakerMute(true, 0));
  EXPECT_EQ(-1, manager_->getMicrophoneVolume(volume));
  EXPECT_EQ(-1, manager_->getSpeakerVolume(volume));
  EXPECT_EQ(-1, manager_->getMicrophoneMute(mute));
  EXPECT_EQ(-1, manager_->getSpeakerMute(mute));
  EXPECT_EQ(-1, manager_->getPlayoutAudioParameters(&params));
  // Null params give -1 here and not -2, so the check for a reset manager comes before the check
  // of the argument.
  EXPECT_EQ(-1, manager_->getRecordAudioParameters(nullptr));
  EXPECT_EQ(-1, manager_->registerObserver(&a, nullptr, 0));
  EXPECT_EQ(-1, manager_->unregisterObserver(nullptr));
  EXPECT_EQ(-1, manager_->setupAudioAttributeContext(nullptr, 0));
  EXPECT_FALSE(manager_->createRecordingDeviceSource(nullptr));
  EXPECT_EQ(9u, volume);
  EXPECT_EQ(0u, knobs->speakerVolume);

  // State 2 needs no engine manager, so this event would reach the observer if the reset had not
  // cut the manager off from the device.
  raise([](webrtc::AudioDeviceEventCallback& o) { o.CallbackOnDeviceStateChanged("spk", "s", 0, 2); });
  EXPECT_TRUE(a.events.empty());
  EXPECT_TRUE(g_deviceReleased.empty()) << "observers stay until the manager goes";
  // Unregistering is refused after a reset, so the registration lasts as long as the manager.
  // Dropping it here runs the release while the observer, a local of this test, still exists.
  onMain([&] { manager_ = nullptr; });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(std::vector<std::string>{"A"}, g_deviceReleased);
}

TEST_F(AudioDeviceManager, AnObserverMayDropTheLastReferenceInsideItsCallback) {
  attachDevice();
  makeManager();
  DeviceObserverRecorder a("a"), b("b");
  // Whichever observer is called first drops the test's reference in the middle of delivery; the
  // other then clears an empty pointer. Delivery must therefore hold its own reference until the
  // last callback has returned.
  a.onState = [&] { manager_ = nullptr; };
  b.onState = [&] { manager_ = nullptr; };
  base::XpalAres done;
  manager_->registerObserver(&a, &releaseDeviceObserverA, 0);
  manager_->registerObserver(&b, &releaseDeviceObserverB, done.id());
  waitFor(done);
  raise([](webrtc::AudioDeviceEventCallback& o) { o.CallbackOnDeviceStateChanged("spk", "s", 0, 2); });
  // The sum is two callbacks for each observer and does not depend on which was called first.
  EXPECT_EQ(4u, a.events.size() + b.events.size()) << "both heard the state and the change";
  EXPECT_EQ(2u, g_deviceReleased.size()) << "the manager went after the callbacks, releasing both";
  // The device outlives the manager here, so a further event must not reach the destroyed object.
  raise([](webrtc::AudioDeviceEventCallback& o) { o.CallbackOnDeviceStateChanged("spk", "s", 0, 2); });
}

}  // namespace
}  // namespace zorva
