// The spectrum monitor: its observer registry, when nodes and the timer run,
// local and remote spectra peaking at their tones' bins and posted on the
// application's event queue at most once per interval, and an observer
// removed while its posts are queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "audio/nodes/audio_frame_processor.h"
#include "audio/tracks/audio_frequency_monitor.h"
#include "fakes/pyx_event_queue.h"
#include "remote_track_support.h"

namespace zorva::audio {
namespace harness_audio_frequency_monitor_test {

using remote_track_support::RemoteTrackFixture;
using remote_track_support::tone;

// Stores what the monitor delivers. Callbacks arrive on the event queue while the test thread
// reads, so both sides take `mu`.
class ObserverRecorder : public rtc::IAudioSpectrumObserver {
 public:
  void onLocalSpectrum(const rtc::SpectrumData& data) override {
    std::lock_guard<std::mutex> g(mu);
    // The samples are copied out, so the record does not depend on how long the caller keeps its
    // array.
    local.emplace_back(data.audioSpectrumData, data.audioSpectrumData + data.dataLength);
    // Compares the running queue with the id the fixture stored before the observer was
    // registered.
    local_on_event_queue.push_back(xpal_mpq_this() == event_queue);
  }
  void onRemoteSpectra(const rtc::UserSpectrumData* spectra, int count) override {
    std::lock_guard<std::mutex> g(mu);
    // One entry per callback, with the users inside it, so the outer size counts posts and the
    // inner size counts users.
    std::vector<std::pair<uint32_t, std::vector<float>>> tick;
    for (int i = 0; i < count; ++i) {
      const auto& d = spectra[i].spectrumData;
      tick.emplace_back(spectra[i].uid,
                        std::vector<float>(d.audioSpectrumData, d.audioSpectrumData + d.dataLength));
    }
    remote.push_back(std::move(tick));
  }
  std::mutex mu;
  int event_queue = 0;
  std::vector<std::vector<float>> local;
  std::vector<bool> local_on_event_queue;
  std::vector<std::vector<std::pair<uint32_t, std::vector<float>>>> remote;
};

// Skips bin 0, the constant part, but counts from the start so the result is still the real bin
// number. The vector must not be empty.
int peakBin(const std::vector<float>& v) {
  return static_cast<int>(std::max_element(v.begin() + 1, v.end()) - v.begin());
}
// Bins are 48000 / 512 Hz wide.
int binOf(double hz) { return static_cast<int>(hz / (48000.0 / 512.0) + 0.5); }

class AudioSpectrumMonitor : public RemoteTrackFixture {
 protected:
  AudioSpectrumMonitor() {
    observer_.event_queue = events_.id();
  }
  ~AudioSpectrumMonitor() override {
    // Needed by hand: `observer_` is declared last and would be destroyed before the monitor. The
    // queue is then drained while the observer still exists.
    monitor_.reset();
    xpal_vclock_run_until_idle();
  }
  void feedUplink(double hz, int frame) {
    auto samples = tone(48000, hz, 8000, frame);
    webrtc::AudioFrame f;
    f.UpdateFrame(0, samples.data(), samples.size(), 48000, webrtc::AudioFrame::kNormalSpeech,
                  webrtc::AudioFrame::kVadUnknown, 1, nullptr, 0, nullptr, 0);
    uplink_->ProcessFrame(&f);
  }
  // Advances the virtual clock and then drains the queues, so timers that fell due and the posts
  // they made are finished before the test looks.
  void tick(int ms) {
    xpal_vclock_advance(static_cast<uint64_t>(ms));
    xpal_vclock_run_until_idle();
  }

  pyx::testing::ScopedEventQueue events_;
  // Declared before `monitor_`, which is built from it. The shared pointer needs the custom
  // deleter because the processor is released as a reference object.
  std::shared_ptr<UplinkAudioFrameProcessor> uplink_{new UplinkAudioFrameProcessor("pre_send_proc"),
                                                     base::destroyRefObject()};
  std::unique_ptr<audio::AudioSpectrumMonitor> monitor_ =
      std::make_unique<audio::AudioSpectrumMonitor>(uplink_);
  ObserverRecorder observer_;
};

TEST_F(AudioSpectrumMonitor, RegistryRefusesDuplicatesAndUnknowns) {
  auto& registry = *monitor_->registry();
  // The registry gives -2 for a null or unknown observer and -1 for one added twice.
  EXPECT_EQ(-2, registry.add(nullptr, nullptr));
  EXPECT_EQ(0, registry.add(&observer_, nullptr));
  EXPECT_EQ(-1, registry.add(&observer_, nullptr));
  ObserverRecorder other;
  EXPECT_EQ(-2, registry.remove(&other));
  EXPECT_EQ(-2, registry.remove(nullptr));
  EXPECT_EQ(1, registry.count());
  EXPECT_EQ(0, registry.remove(&observer_));
  EXPECT_EQ(0, registry.count());
}

TEST_F(AudioSpectrumMonitor, NodesAndTimerOnlyWhileEnabledWithObservers) {
  // An interval without an observer enables nothing. Changes to the monitor are made on the main
  // queue through onMain.
  onMain([&] { monitor_->setInterval(100); });
  EXPECT_FALSE(monitor_->registeredForTest());
  EXPECT_FALSE(monitor_->timerRunningForTest());
  EXPECT_EQ(0u, monitor_->localNodeForTest()->linkCount());
  onMain([&] { monitor_->registerObserver(&observer_, nullptr); });
  EXPECT_TRUE(monitor_->registeredForTest());
  EXPECT_TRUE(monitor_->timerRunningForTest());
  onMain([&] { monitor_->setInterval(100); });  // same value: nothing
  EXPECT_EQ(100, monitor_->interval());
  // Removing the last observer stops both the nodes and the timer, although the interval is still
  // set.
  onMain([&] { monitor_->unregisterObserver(&observer_); });
  EXPECT_FALSE(monitor_->registeredForTest());
  EXPECT_FALSE(monitor_->timerRunningForTest());
  onMain([&] { monitor_->setInterval(200); });  // no observers: no timer
  EXPECT_FALSE(monitor_->timerRunningForTest());
}

TEST_F(AudioSpectrumMonitor, RemoteUserGetsANodeOnlyOnceEnabledWithObservers) {
  ASSERT_TRUE(attach());
  // The track arrives before monitoring is on, so the monitor has to remember it: the node appears
  // later, at setInterval, without the track being added again.
  onMain([&] { monitor_->onRemoteTrackAdded(42, "alice", track_); });
  EXPECT_EQ(0u, monitor_->remoteNodeCountForTest());
  onMain([&] { monitor_->registerObserver(&observer_, nullptr); });
  EXPECT_EQ(0u, monitor_->remoteNodeCountForTest());  // not enabled yet
  onMain([&] { monitor_->setInterval(100); });
  EXPECT_EQ(1u, monitor_->remoteNodeCountForTest());
  onMain([&] { monitor_->onRemoteTrackRemoved(42); });
  EXPECT_EQ(0u, monitor_->remoteNodeCountForTest());
}

TEST_F(AudioSpectrumMonitor, TonesPeakAtTheirBinsOncePerInterval) {
  ASSERT_TRUE(attach());
  onMain([&] {
    monitor_->onRemoteTrackAdded(42, "alice", track_);
    monitor_->setInterval(100);
    monitor_->registerObserver(&observer_, nullptr);
  });
  int frame = 0;
  // Ten rounds of 10 ms make exactly one 100 ms interval, hence one post for each side.
  for (int i = 0; i < 10; ++i, ++frame) {
    feedUplink(1000, frame);
    stream()->decode(tone(16000, 3000, 8000, frame), 16000);
    tick(10);
  }
  std::lock_guard<std::mutex> g(observer_.mu);
  ASSERT_EQ(1u, observer_.local.size());  // one per 100 ms interval
  EXPECT_TRUE(observer_.local_on_event_queue[0]);
  // 256 values are half of the 512-point window.
  EXPECT_EQ(256u, observer_.local[0].size());
  // 1000 / 93.75 is 10.67, which rounds to bin 11; one bin either way is accepted.
  EXPECT_NEAR(binOf(1000), peakBin(observer_.local[0]), 1);
  ASSERT_EQ(1u, observer_.remote.size());
  ASSERT_EQ(1u, observer_.remote[0].size());
  EXPECT_EQ(42u, observer_.remote[0][0].first);
  // The remote tone was decoded at 16 kHz, yet it peaks on the 48 kHz scale: 3000 / 93.75 = bin
  // 32.
  EXPECT_NEAR(binOf(3000), peakBin(observer_.remote[0][0].second), 1);
}

TEST_F(AudioSpectrumMonitor, LocalSpectrumAtMostOncePerIntervalWhenTheTimerFiresEarly) {
  onMain([&] {
    monitor_->setInterval(100);
    monitor_->registerObserver(&observer_, nullptr);
  });
  feedUplink(1000, 0);
  // Calls the timer's handler by hand. The first call posts a spectrum; the second comes with no
  // time passed and must post nothing.
  onMain([&] { monitor_->onMixTimer(); });
  onMain([&] { monitor_->onMixTimer(); });  // early: within the interval
  tick(1);
  {
    std::lock_guard<std::mutex> g(observer_.mu);
    EXPECT_EQ(1u, observer_.local.size());
    EXPECT_TRUE(observer_.remote.empty());  // no user produced a spectrum
  }
  // Together with the 1 ms above this completes 100 ms, so the real timer fires and the second
  // spectrum follows, although just one frame was fed.
  tick(99);
  std::lock_guard<std::mutex> g(observer_.mu);
  EXPECT_EQ(2u, observer_.local.size());
}

TEST_F(AudioSpectrumMonitor, ObserverRemovedWhilePostsAreQueuedIsNotCalled) {
  onMain([&] {
    monitor_->setInterval(10);
    monitor_->registerObserver(&observer_, nullptr);
  });
  feedUplink(1000, 0);
  // With the event queue held, the clock cannot run until idle: the tick is
  // run by hand and the post waited for as a queued task.
  std::promise<void> gate = events_.block();
  const auto onMainNow = [](const std::function<void()>& fn) {
    // The inner function refers to `fn` by reference, so the work has to finish before this call
    // returns.
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
  };
  onMainNow([&] { monitor_->onMixTimer(); });
  // The limit on rounds turns a post that never arrives into a failed assertion instead of an
  // endless wait.
  for (int i = 0; i < 5000 && xpal_mpq_pending_count(events_.id()) < 1; ++i) base::sleepForMs(1);
  ASSERT_GE(xpal_mpq_pending_count(events_.id()), 1);
  // The order is the point of the test: the post is already queued, the observer leaves, and then
  // the queue is let go. The queued post must notice the removal when it runs.
  onMainNow([&] { monitor_->unregisterObserver(&observer_); });
  gate.set_value();
  xpal_vclock_run_until_idle();
  std::lock_guard<std::mutex> g(observer_.mu);
  EXPECT_TRUE(observer_.local.empty());
}

TEST_F(AudioSpectrumMonitor, ReleaseFunctionRunsWhenTheMonitorGoes) {
  // The release callback captures nothing, so the counter has to be static; it is set back to 0 so
  // that a repeated run starts afresh.
  static int released = 0;
  released = 0;
  onMain([&] {
    monitor_->registerObserver(&observer_, [](rtc::IAudioSpectrumObserver*) { ++released; });
  });
  // The observer is never unregistered, so the single release must come from the monitor's
  // destruction.
  monitor_.reset();
  EXPECT_EQ(1, released);
}

TEST_F(AudioSpectrumMonitor, ExtremeIntervalsDoNotBreak) {
  onMain([&] {
    // The largest interval must not overflow the time arithmetic.
    monitor_->setInterval(INT_MAX);
    monitor_->registerObserver(&observer_, nullptr);
  });
  feedUplink(1000, 0);
  tick(1000);
  // Going back to 10 ms must take effect without waiting for the huge interval to run out.
  onMain([&] { monitor_->setInterval(10); });
  tick(10);
  std::lock_guard<std::mutex> g(observer_.mu);
  EXPECT_GE(observer_.local.size(), 1u);
}

}  // namespace harness_audio_frequency_monitor_test
}  // namespace zorva::audio
