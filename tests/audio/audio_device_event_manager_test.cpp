// The device event manager: events raised on the device's own thread reach
// the registered handlers on the main queue inside an API trace scope with
// their argument texts; the weak registry; the 2000 ms malfunction check on
// the virtual clock; events after the manager is gone; the engine-wide
// observer slot.
#include "audio/device/audio_device_event_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/device/audio_device_module_wrapper.h"
#include "base/xpal_wrappers.h"
#include "fakes/fake_audio_device.h"
#include "fakes/scratch_dir.h"
#include "fakes/service_log_capture.h"
#include "service/globals/rtc_globals.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva {
namespace {

// Records every event with the queue it ran on.
class AdemRecorder final : public audio::AudioDeviceEventHandler {
 public:
  void CallbackOnError(int c) override { add("error " + std::to_string(c)); }
  void CallbackOnWarning(int c) override { add("warning " + std::to_string(c)); }
  void CallbackOnEvent(int c) override { add("event " + std::to_string(c)); }
  void NotifyStateEvent(int s) override { add("state " + std::to_string(s)); }
  void CallbackOnDeviceStateChanged(int t, int s, int e) override {
    add("state3 " + std::to_string(t) + " " + std::to_string(s) + " " + std::to_string(e));
  }
  void CallbackOnDeviceStateChanged(const char* id, const char* name, int t, int s) override {
    add(std::string("state4 ") + id + " " + name + " " + std::to_string(t) + " " + std::to_string(s));
  }
  void CallbackOnDeviceStateChanged(const char*, const char*, int, int, bool, bool) override { add("state6"); }
  void CallbackOnCurrentDeviceStateChanged(int) override { add("current1"); }
  void CallbackOnCurrentDeviceStateChanged(int, const char*) override { add("current2"); }
  void CallbackOnRoutingChanged(int r) override { add("route " + std::to_string(r)); }
  void CallbackOnRoutingChanged(int, int) override { add("route2"); }
  void CallbackOnDeviceVolumeChanged(int t, int v, bool m) override {
    add("volume " + std::to_string(t) + " " + std::to_string(v) + " " + std::to_string(m ? 1 : 0));
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  bool allOnMain() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_on_main_;
  }
  std::function<void()> on_event;

 private:
  void add(std::string e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(e));
      if (xpal_mpq_this() != xpal_mpq_main()) all_on_main_ = false;
    }
    if (on_event) on_event();
  }
  std::mutex mu_;
  std::vector<std::string> events_;
  bool all_on_main_ = true;
};

class AdemApiLines final : public tracer::IApiLogLineSink {
 public:
  AdemApiLines() { tracer::ApiLogger::setLineSinkForTest(this); }
  ~AdemApiLines() override { tracer::ApiLogger::setLineSinkForTest(nullptr); }
  void writeApiLine(int, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines.push_back(line);
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

class AudioDeviceEventManager : public ::testing::Test {
 protected:
  AudioDeviceEventManager() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~AudioDeviceEventManager() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // Runs `fn` on the main queue, as the engine makes and drops managers.
  void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  zorva::testing::ServiceLogCapture logs_;
  std::shared_ptr<fakes::FakeAudioDevice> device_ =
      std::make_shared<fakes::FakeAudioDevice>(fakes::FakeAudioDevice::Format{}, fakes::FakeAudioDevice::Format{});
};

TEST_F(AudioDeviceEventManager, EventsFromTheDeviceThreadRunOnTheMainQueueWithTheirTexts) {
  AdemApiLines api;
  std::shared_ptr<audio::AudioDeviceModuleWrapper> adm;
  onMain([&] { adm = audio::AudioDeviceModuleWrapper::CreateForTest(device_); });
  auto recorder = std::make_shared<AdemRecorder>();
  adm->eventManager()->registerEventHandler(recorder);
  const std::string long_id(64 * 1024, 'i');
  ASSERT_TRUE(device_->RaiseEvents([&](webrtc::AudioDeviceEventCallback& o) {
    o.CallbackOnError(7);
    o.CallbackOnWarning(8);
    o.CallbackOnEvent(4);
    o.CallbackOnEvent(7);
    o.CallbackOnEvent(12);
    o.CallbackOnEvent(-1);
    o.CallbackOnEvent(11);
    o.CallbackOnDeviceStateChanged(1, 2, 3);
    o.CallbackOnDeviceStateChanged("mic-1", "Desk mic", 4, 5);
    o.CallbackOnDeviceStateChanged(nullptr, nullptr, 6, 7);
    o.CallbackOnDeviceStateChanged("id", "name", 1, 2, true, false);
    o.CallbackOnCurrentDeviceStateChanged(3);
    o.CallbackOnCurrentDeviceStateChanged(3, "spk");
    o.CallbackOnRoutingChanged(9);
    o.CallbackOnRoutingChanged(2, 10);
    o.CallbackOnDeviceVolumeChanged(1, 55, true);
    o.CallbackOnDeviceStateChanged(long_id.c_str(), "x", 0, 0);
  }));
  xpal_vclock_run_until_idle();
  const std::vector<std::string> want = {"error 7",
                                         "warning 8",
                                         "event 4",
                                         "event 7",
                                         "event 12",
                                         "event -1",
                                         "event 11",
                                         "state3 1 2 3",
                                         "state4 mic-1 Desk mic 4 5",
                                         "state4   6 7",
                                         "route 9",
                                         "volume 1 55 1",
                                         "state4 " + long_id + " x 0 0"};
  EXPECT_EQ(want, recorder->events()) << "the generic handler passes seven kinds on and stops the rest";
  EXPECT_TRUE(recorder->allOnMain());

  for (const char* text :
       {"errCode: 7", "warnCode: 8", "eventCode: AUDIO_DEVICE_EVENT_FALLBACK_TO_A2DP",
        "eventCode: AUDIO_DEVICE_EVENT_RESTART_RECORD_AFTER_PERMISSION_GRANTED",
        "deviceType:\"1\", deviceState:\"2\", reason:3", "deviceId:mic-1, deviceName:Desk mic, deviceType:4, deviceState:5",
        "deviceId:id, deviceName:name, deviceType:1, deviceState:2,usedbyloopback:1,usingbyadm:0",
        "deviceType: 3, deviceId spk", "route: 9", "deviceType: 2, route: 10",
        "deviceType:\"1\", volume:\"55\", muted:1"}) {
    EXPECT_TRUE(api.has(text)) << text;
  }
  size_t unknown = 0;
  for (const std::string& l : api.lines) {
    if (l.find("eventCode: UNKNOWN") != std::string::npos) ++unknown;
  }
  EXPECT_EQ(3u, unknown) << "codes 7, 12 and -1";
  EXPECT_TRUE(api.has("CallbackOnCurrentDeviceStateChanged")) << "the scope opens even where the handler stops";
  onMain([&] { adm.reset(); });
}

TEST_F(AudioDeviceEventManager, StateEventsRunAtOnceOnTheCallersThreadAndStopAtTheGenericHandler) {
  std::shared_ptr<audio::AudioDeviceModuleWrapper> adm;
  onMain([&] { adm = audio::AudioDeviceModuleWrapper::CreateForTest(device_); });
  auto recorder = std::make_shared<AdemRecorder>();
  adm->eventManager()->registerEventHandler(recorder);
  adm->eventManager()->NotifyStateEvent(3);
  adm->eventManager()->NotifyDeviceNotice(1, 2);
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(recorder->events().empty());
  onMain([&] { adm.reset(); });
}

TEST_F(AudioDeviceEventManager, RegistryKeepsOneEntryAndForgetsDeadHandlers) {
  audio::AudioDeviceEventHandlerGeneric generic(nullptr);
  auto a = std::make_shared<AdemRecorder>();
  auto b = std::make_shared<AdemRecorder>();
  generic.RegisterEventHandler(a);
  generic.RegisterEventHandler(a);
  generic.RegisterEventHandler(nullptr);
  generic.RegisterEventHandler(b);
  EXPECT_EQ(2u, generic.registryEntriesForTest());
  generic.CallbackOnError(1);
  EXPECT_EQ(1u, a->events().size()) << "registered twice, called once";

  std::weak_ptr<AdemRecorder> dead = b;
  b.reset();
  EXPECT_TRUE(dead.expired());
  EXPECT_EQ(2u, generic.registryEntriesForTest()) << "removed at the next fan-out, not before";
  generic.CallbackOnWarning(2);
  EXPECT_EQ(1u, generic.registryEntriesForTest());

  EXPECT_TRUE(generic.UnregisterEventHandler(a.get()));
  EXPECT_FALSE(generic.UnregisterEventHandler(a.get()));
  EXPECT_FALSE(generic.UnregisterEventHandler(nullptr));
  generic.CallbackOnError(3);
  EXPECT_EQ(2u, a->events().size());
}

// A handler may change the registry from inside a callback: the lock is not
// held while handlers run.
TEST_F(AudioDeviceEventManager, HandlerMayUnregisterItselfInsideItsCallback) {
  audio::AudioDeviceEventHandlerGeneric generic(nullptr);
  auto a = std::make_shared<AdemRecorder>();
  auto late = std::make_shared<AdemRecorder>();
  a->on_event = [&] {
    generic.UnregisterEventHandler(a.get());
    generic.RegisterEventHandler(late);
  };
  generic.RegisterEventHandler(a);
  generic.CallbackOnEvent(0);
  generic.CallbackOnEvent(1);
  EXPECT_EQ(1u, a->events().size());
  EXPECT_EQ(1u, late->events().size());
}

TEST_F(AudioDeviceEventManager, MalfunctionCheckEvery2000MsUntilPrepareUnInit) {
  std::shared_ptr<audio::AudioDeviceModuleWrapper> adm;
  onMain([&] { adm = audio::AudioDeviceModuleWrapper::CreateForTest(device_); });
  xpal_vclock_advance(1999);
  EXPECT_EQ(0, device_->MalfunctionChecks());
  xpal_vclock_advance(1);
  EXPECT_EQ(1, device_->MalfunctionChecks());
  xpal_vclock_advance(2000);
  EXPECT_EQ(2, device_->MalfunctionChecks());

  onMain([&] { EXPECT_EQ(0, adm->eventManager()->PrepareUnInitInternal()); });
  EXPECT_EQ(1, logs_.count("AudioDeviceEventManager::PrepareUnInitInternal(): stop internal thread before uninit"));
  xpal_vclock_advance(1999);
  xpal_vclock_advance(1);
  xpal_vclock_advance(4000);
  EXPECT_EQ(2, device_->MalfunctionChecks());
  onMain([&] { adm.reset(); });
}

TEST_F(AudioDeviceEventManager, EventsAfterDestructionRunFreeOnly) {
  auto recorder = std::make_shared<AdemRecorder>();
  std::unique_ptr<audio::AudioDeviceEventManager> manager;
  onMain([&] { manager = std::make_unique<audio::AudioDeviceEventManager>(device_); });
  manager->registerEventHandler(recorder);
  webrtc::AudioDeviceEventCallback* face = manager->observer();
  // Posted while the manager lives, run after it is gone.
  onMain([&] {
    face->CallbackOnError(1);
    face->CallbackOnRoutingChanged(2);
    manager.reset();
  });
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(recorder->events().empty());
  EXPECT_EQ(nullptr, device_->eventObserver()) << "the manager withdraws its observer";
  EXPECT_EQ(1, logs_.count("AudioDeviceEventManager:: ~AudioDeviceEventManager"));
  EXPECT_EQ(1, logs_.count("AudioDeviceEventHandlerGeneric: ~AudioDeviceEventHandlerGeneric"));
  EXPECT_EQ(1, logs_.count("AudioDeviceEventObserver: ~AudioDeviceEventObserver"));
}

// The engine-wide slot holds the observer of the manager that published
// last, and a manager clears only its own entry.
TEST_F(AudioDeviceEventManager, PublishesItsObserverToTheEngineWideSlot) {
  struct Slot final : audio::IDeviceEventObserverSlot {
    void setAudioDeviceEventObserver(webrtc::AudioDeviceEventCallback* o) override { observer = o; }
    webrtc::AudioDeviceEventCallback* audioDeviceEventObserver() const override { return observer; }
    webrtc::AudioDeviceEventCallback* observer = nullptr;
  } slot;
  audio::installDeviceEventObserverSlot(&slot);
  onMain([&] {
    auto none = std::make_unique<audio::AudioDeviceEventManager>(nullptr);
    EXPECT_EQ(nullptr, slot.observer) << "a manager without a device publishes nothing";
    auto first = std::make_unique<audio::AudioDeviceEventManager>(device_);
    EXPECT_EQ(first->observer(), slot.observer);
    auto second = std::make_unique<audio::AudioDeviceEventManager>(device_);
    EXPECT_EQ(second->observer(), slot.observer);
    first.reset();
    EXPECT_EQ(second->observer(), slot.observer);
    second.reset();
    EXPECT_EQ(nullptr, slot.observer);
  });
  audio::installDeviceEventObserverSlot(nullptr);
}

// The service's globals are the slot while they live.
TEST_F(AudioDeviceEventManager, ServiceGlobalsKeepThePublishedObserver) {
  zorva::testing::ScratchDir dir;
  std::unique_ptr<rtc::RtcGlobals> globals;
  std::shared_ptr<audio::AudioDeviceModuleWrapper> adm;
  onMain([&] {
    rtc::RtcGlobalsOptions options;
    options.cacheDirectory = dir.path();
    options.openFileLimit.get = [](uint64_t* s, uint64_t* h) {
      *s = 8192;
      *h = 8192;
      return 0;
    };
    globals = std::make_unique<rtc::RtcGlobals>(std::move(options));
    EXPECT_EQ(nullptr, globals->audioDeviceEventObserver());
    adm = audio::AudioDeviceModuleWrapper::CreateForTest(device_);
    EXPECT_EQ(adm->eventManager()->observer(), globals->audioDeviceEventObserver());
    EXPECT_EQ(0, adm->Init());
    EXPECT_EQ(0, adm->Terminate());
    EXPECT_EQ(nullptr, globals->audioDeviceEventObserver()) << "terminate drops the manager, which clears it";
    adm.reset();
    globals.reset();
  });
  xpal_vclock_run_until_idle();
}

}  // namespace
}  // namespace zorva
