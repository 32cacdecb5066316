// The connection's frame observer taps on the device side the engine builds
// (both frame processors, the transport wrapper, no device): which tap each
// format builds, and what the observer receives through them.
#include "audio/stream/audio_frame_observer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio_track_doubles.h"
#include "base/xpal_wrappers.h"
#include "device_side_doubles.h"
#include "service/ref_counted_object.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace frame_observer_manager_test {
namespace {

using Kind = ObservedFrameKind;
using track_doubles::RemoteTrackDouble;
constexpr int kReadOnly = media::RAW_AUDIO_FRAME_OP_MODE_READ_ONLY;
constexpr int kReadWrite = media::RAW_AUDIO_FRAME_OP_MODE_READ_WRITE;

// Records what each callback received; optionally overwrites recording or
// playback chunks with `fill`.
class RecordingObserver : public media::IAudioFrameObserverBase {
 public:
  struct Seen {
    int samplesPerChannel = 0;
    int channels = 0;
    int rate = 0;
    std::string user;
  };
  bool onRecordingFrame(const char*, media::ObserverAudioFrame& f) override {
    if (overwrite) {
      auto* s = static_cast<int16_t*>(f.buffer);
      std::fill(s, s + f.samplesPerChannel * f.channels, fill);
    }
    return note(Kind::kRecording, f, "");
  }
  bool onPlaybackFrame(const char*, media::ObserverAudioFrame& f) override {
    if (overwritePlayback) {
      auto* s = static_cast<int16_t*>(f.buffer);
      std::fill(s, s + f.samplesPerChannel * f.channels, fill);
    }
    return note(Kind::kPlayback, f, "");
  }
  bool onMixedFrame(const char*, media::ObserverAudioFrame& f) override {
    return note(Kind::kMixed, f, "");
  }
  bool onEarMonitoringFrame(media::ObserverAudioFrame& f) override {
    return note(Kind::kEarMonitoring, f, "");
  }
  bool onPlaybackFrameBeforeMixing(const char*, const char* user,
                                   media::ObserverAudioFrame& f) override {
    return note(Kind::kPlaybackBeforeMixing, f, user);
  }
  int count(Kind k) {
    std::lock_guard<std::mutex> g(mutex);
    return counts[static_cast<int>(k)];
  }
  Seen last(Kind k) {
    std::lock_guard<std::mutex> g(mutex);
    return lastSeen[static_cast<int>(k)];
  }

  std::atomic<bool> overwrite{false};
  std::atomic<bool> overwritePlayback{false};
  int16_t fill = 0;

 private:
  bool note(Kind k, const media::ObserverAudioFrame& f, const char* user) {
    std::lock_guard<std::mutex> g(mutex);
    ++counts[static_cast<int>(k)];
    lastSeen[static_cast<int>(k)] = {f.samplesPerChannel, f.channels, f.samplesPerSec, user};
    return true;
  }
  std::mutex mutex;
  int counts[5] = {};
  Seen lastSeen[5];
};

class AudioFrameObserverManager : public ::testing::Test {
 protected:
  AudioFrameObserverManager() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    zorva_refptr<AudioState> state =
        AudioState::create(device_doubles::makeDeviceSideConfig(false));
    state_ =
        std::shared_ptr<AudioState>(state.get(), [state](AudioState*) mutable { state = nullptr; });
    manager_ = std::make_unique<audio::AudioFrameObserverManager>(state_);
  }
  ~AudioFrameObserverManager() override {
    manager_.reset();
    state_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }

  // One 10 ms frame of a constant value through the uplink processor, as
  // the capture path runs it; returns what leaves it.
  std::vector<int16_t> capture(int rate, size_t channels, int16_t value) {
    webrtc::AudioFrame frame;
    std::vector<int16_t> pcm(static_cast<size_t>(rate / 100) * channels, value);
    frame.UpdateFrame(0, pcm.data(), static_cast<size_t>(rate / 100), rate,
                      webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, channels,
                      nullptr, 0, nullptr, 0);
    state_->uplinkProcessor()->ProcessFrame(&frame);
    return std::vector<int16_t>(frame.data(),
                                frame.data() + frame.samples_per_channel_ * frame.num_channels_);
  }
  void setRecording(size_t channels, uint32_t rate, int mode, int perCall) {
    manager_->setRecordingParameters(2, channels, rate, mode, perCall);
  }
  void setPlayback(size_t channels, uint32_t rate, int mode, int perCall) {
    manager_->setPlaybackParameters(2, channels, rate, mode, perCall);
  }
  static zorva_refptr<RemoteTrackDouble> remoteTrack() {
    return zorva_refptr<RemoteTrackDouble>(new service::RefCountedObject<RemoteTrackDouble>());
  }

  std::shared_ptr<AudioState> state_;
  std::unique_ptr<audio::AudioFrameObserverManager> manager_;
  RecordingObserver a_;
  RecordingObserver b_;
};

TEST_F(AudioFrameObserverManager, NullObserversAreRefusedAndAnObserverWithoutFormatsBuildsNothing) {
  EXPECT_FALSE(manager_->registerFrameObserver(nullptr));
  EXPECT_FALSE(manager_->unregisterFrameObserver(nullptr));
  EXPECT_EQ(0, manager_->observerCountForTest());
  EXPECT_TRUE(manager_->registerFrameObserver(&a_));
  EXPECT_EQ(1, manager_->observerCountForTest());
  for (Kind k : {Kind::kPlayback, Kind::kRecording, Kind::kMixed, Kind::kEarMonitoring}) {
    EXPECT_EQ(0, manager_->tapWaysForTest(k)) << static_cast<int>(k);
  }
}

// A second registration replaces the first: only the new observer hears
// the recording from then on.
TEST_F(AudioFrameObserverManager, ASecondObserverReplacesTheFirst) {
  setRecording(1, 16000, kReadOnly, 160);
  ASSERT_TRUE(manager_->registerFrameObserver(&a_));
  capture(48000, 2, 1000);
  EXPECT_EQ(1, a_.count(Kind::kRecording));
  ASSERT_TRUE(manager_->registerFrameObserver(&b_));
  EXPECT_EQ(1, manager_->observerCountForTest());
  capture(48000, 2, 1000);
  EXPECT_EQ(1, a_.count(Kind::kRecording));
  EXPECT_EQ(1, b_.count(Kind::kRecording));
  const RecordingObserver::Seen seen = b_.last(Kind::kRecording);
  EXPECT_EQ(160, seen.samplesPerChannel);
  EXPECT_EQ(1, seen.channels);
  EXPECT_EQ(16000, seen.rate);
}

// What the setters leave built, case by case: each step runs on a fresh
// manager with observer A registered unless said otherwise.
struct TapCase {
  const char* name;
  std::function<void(audio::AudioFrameObserverManager&, media::IAudioFrameObserverBase*)> steps;
  Kind kind;
  int ways;  // 1 read-only sink, 2 read-write filter
  int samplesPerCall;
  int storedMode;  // -1: nothing stored
};

class AudioFrameObserverManagerTaps : public AudioFrameObserverManager,
                                      public ::testing::WithParamInterface<TapCase> {};

TEST_P(AudioFrameObserverManagerTaps, BuildsTheTapOfTheStoredFormat) {
  const TapCase& c = GetParam();
  c.steps(*manager_, &a_);
  EXPECT_EQ(c.ways, manager_->tapWaysForTest(c.kind));
  EXPECT_EQ(c.samplesPerCall, manager_->samplesPerCallOfTapForTest(c.kind));
  const AudioFrameParameters* p = manager_->parametersForTest(c.kind);
  if (c.storedMode < 0) {
    EXPECT_TRUE(p == nullptr || !p->valid());
  } else {
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.storedMode, p->mode);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioFrameObserverManagerTaps,
    ::testing::Values(
        TapCase{"PlaybackReadOnly",
                [](audio::AudioFrameObserverManager& m, media::IAudioFrameObserverBase*) {
                  m.setPlaybackParameters(2, 2, 48000, kReadOnly, 960);
                },
                Kind::kPlayback, 1, 960, kReadOnly},
        // Only the mode differs: the live tap switches way, the stored mode
        // stays, and a registration rebuilds from the stored mode.
        TapCase{"ModeOnlyChangeSwapsTheSinkForAFilter",
                [](audio::AudioFrameObserverManager& m, media::IAudioFrameObserverBase*) {
                  m.setPlaybackParameters(2, 2, 48000, kReadOnly, 960);
                  m.setPlaybackParameters(2, 2, 48000, kReadWrite, 960);
                },
                Kind::kPlayback, 2, 960, kReadOnly},
        TapCase{"StoredModeWinsOnRegistration",
                [](audio::AudioFrameObserverManager& m, media::IAudioFrameObserverBase* o) {
                  m.setPlaybackParameters(2, 2, 48000, kReadOnly, 960);
                  m.setPlaybackParameters(2, 2, 48000, kReadWrite, 960);
                  m.registerFrameObserver(o);
                },
                Kind::kPlayback, 1, 960, kReadOnly},
        TapCase{"SamplesPerCallChangeRebuilds",
                [](audio::AudioFrameObserverManager& m, media::IAudioFrameObserverBase*) {
                  m.setRecordingParameters(2, 1, 16000, kReadWrite, 160);
                  m.setRecordingParameters(2, 1, 16000, kReadWrite, 480);
                },
                Kind::kRecording, 2, 480, kReadWrite},
        TapCase{"EarMonitoringDisabledIsStoredButNotBuilt",
                [](audio::AudioFrameObserverManager& m, media::IAudioFrameObserverBase*) {
                  m.setEarMonitoringParameters(true, 2, 1, 32000, kReadOnly, 320);
                  m.setEarMonitoringParameters(false, 2, 2, 32000, kReadOnly, 640);
                },
                Kind::kEarMonitoring, 0, 0, kReadOnly},
        TapCase{"DisabledEarMonitoringIsBuiltByARegistration",
                [](audio::AudioFrameObserverManager& m, media::IAudioFrameObserverBase* o) {
                  m.setEarMonitoringParameters(false, 2, 2, 32000, kReadWrite, 640);
                  m.registerFrameObserver(o);
                },
                Kind::kEarMonitoring, 2, 640, kReadWrite},
        TapCase{"UnregisteringForgetsEveryFormat",
                [](audio::AudioFrameObserverManager& m, media::IAudioFrameObserverBase* o) {
                  m.setPlaybackParameters(2, 2, 48000, kReadOnly, 960);
                  m.registerFrameObserver(o);
                  m.unregisterFrameObserver(o);
                  m.registerFrameObserver(o);
                },
                Kind::kPlayback, 0, 0, -1},
        TapCase{"RecordingAloneAfterUnregistering",
                [](audio::AudioFrameObserverManager& m, media::IAudioFrameObserverBase* o) {
                  m.setPlaybackParameters(2, 2, 48000, kReadOnly, 960);
                  m.registerFrameObserver(o);
                  m.unregisterFrameObserver(o);
                  m.setRecordingParameters(2, 1, 16000, kReadOnly, 160);
                },
                Kind::kRecording, 1, 160, kReadOnly}),
    [](const ::testing::TestParamInfo<TapCase>& info) { return info.param.name; });

TEST_F(AudioFrameObserverManager, EqualParametersBuildTheTapOnce) {
  setPlayback(2, 48000, kReadOnly, 960);
  const void* first = manager_->tapObjectForTest(Kind::kPlayback);
  ASSERT_NE(nullptr, first);
  setPlayback(2, 48000, kReadOnly, 960);
  EXPECT_EQ(first, manager_->tapObjectForTest(Kind::kPlayback));
  manager_->registerFrameObserver(&a_);
  EXPECT_EQ(first, manager_->tapObjectForTest(Kind::kPlayback));
  setPlayback(2, 48000, kReadOnly, 1920);
  EXPECT_NE(nullptr, manager_->tapObjectForTest(Kind::kPlayback));
  EXPECT_EQ(1920, manager_->samplesPerCallOfTapForTest(Kind::kPlayback));
  // After the unregistration only the recording format set again counts.
  manager_->unregisterFrameObserver(&a_);
  EXPECT_EQ(0, manager_->tapWaysForTest(Kind::kPlayback));
  setRecording(1, 16000, kReadOnly, 160);
  manager_->registerFrameObserver(&a_);
  capture(48000, 2, 1000);
  EXPECT_EQ(1, a_.count(Kind::kRecording));
  EXPECT_EQ(0, a_.count(Kind::kPlayback));
}

TEST_F(AudioFrameObserverManager, TheMixRunsAtTheNextMultipleOf16kHzUpTo48k) {
  struct Case {
    uint32_t rate;
    size_t channels;
    int32_t mixRate;
  };
  for (const Case& c : {Case{44100, 1, 48000}, Case{8000, 1, 16000}, Case{32000, 2, 32000},
                        Case{96000, 2, 48000}}) {
    SCOPED_TRACE(c.rate);
    manager_->setMixedParameters(2, c.channels, c.rate, static_cast<int>(c.rate / 100 * c.channels),
                                 false);
    EXPECT_EQ(c.mixRate, manager_->mixingFormatForTest().samplesPerSec);
    EXPECT_EQ(c.channels, manager_->mixingFormatForTest().channels);
    EXPECT_EQ(static_cast<int>(c.rate / 100 * c.channels),
              manager_->samplesPerCallOfTapForTest(Kind::kMixed));
  }
}

// The observer gets the mix in its own rate: 441-sample chunks of 44.1 kHz
// from the recording and playback mixed at 48 kHz on the mixer's 10 ms
// clock.
TEST_F(AudioFrameObserverManager, MixedFramesArriveInTheObserversFormat) {
  ASSERT_TRUE(manager_->registerFrameObserver(&a_));
  manager_->setMixedParameters(2, 1, 44100, 441, false);
  for (int i = 0; i < 20; ++i) {
    capture(48000, 1, 3000);
    xpal_vclock_advance(10);
  }
  EXPECT_GE(a_.count(Kind::kMixed), 15);
  const RecordingObserver::Seen seen = a_.last(Kind::kMixed);
  EXPECT_EQ(441, seen.samplesPerChannel);
  EXPECT_EQ(1, seen.channels);
  EXPECT_EQ(44100, seen.rate);
}

// A change of the external-source switch applies at the next build, and the
// recording source is taken off the stage it was attached to, not the one
// the switch names now.
TEST_F(AudioFrameObserverManager, TheRecordingMixSourceLeavesTheStageItWasAttachedTo) {
  manager_->setMixedParameters(2, 1, 16000, 160, false);
  EXPECT_EQ(audio::AudioFrameObserverManager::kRecordingSourcePosition,
            manager_->recordingSourceAttachedAtForTest());
  manager_->setMixedParameters(2, 1, 16000, 160, true);
  EXPECT_EQ(audio::AudioFrameObserverManager::kRecordingSourcePosition,
            manager_->recordingSourceAttachedAtForTest());
  manager_->setMixedParameters(2, 1, 16000, 320, true);
  EXPECT_EQ(audio::AudioFrameObserverManager::kRecordingSourcePositionWithExternalSource,
            manager_->recordingSourceAttachedAtForTest());
  ASSERT_TRUE(manager_->registerFrameObserver(&a_));
  manager_->unregisterFrameObserver(&a_);
  EXPECT_EQ(-1, manager_->recordingSourceAttachedAtForTest());
  // Nothing keeps feeding a removed source: with no tap, the uplink's
  // stages hold no sink.
  manager_->setMixedParameters(2, 1, 16000, 160, false);
  manager_->setMixedParameters(2, 1, 16000, 160, true);
  manager_->unregisterFrameObserver(&a_);
  EXPECT_FALSE(manager_->mixedTapBuiltForTest());
}

// The switch changes after the source was attached, then the tap goes and
// the manager with it: a source still on the stage it was attached to would
// be fed by the next captures after it was freed.
TEST_F(AudioFrameObserverManager, NoRecordingMixSourceIsFedAfterTheManagerGoes) {
  for (bool unregister : {true, false}) {
    SCOPED_TRACE(unregister);
    manager_ = std::make_unique<audio::AudioFrameObserverManager>(state_);
    manager_->setMixedParameters(2, 1, 16000, 160, false);
    manager_->setMixedParameters(2, 1, 16000, 160, true);
    ASSERT_TRUE(manager_->registerFrameObserver(&a_));
    capture(48000, 1, 1000);
    if (unregister) manager_->unregisterFrameObserver(&a_);
    manager_.reset();
    for (int i = 0; i < 5; ++i) capture(48000, 1, 1000);
  }
}

// Read-write recording: 320-sample chunks of 16 kHz mono cut from 48 kHz
// stereo frames, and what the observer writes is what leaves the uplink
// once the filter's lead-in has passed.
TEST_F(AudioFrameObserverManager, ReadWriteRecordingChunksCarryTheObserversChanges) {
  setRecording(1, 16000, kReadWrite, 320);
  ASSERT_TRUE(manager_->registerFrameObserver(&a_));
  for (int i = 0; i < 10; ++i) capture(48000, 2, 8000);
  // One chunk per two frames once the lead-in is buffered.
  const int first = a_.count(Kind::kRecording);
  EXPECT_GT(first, 0);
  for (int i = 0; i < 20; ++i) capture(48000, 2, 8000);
  EXPECT_EQ(first + 10, a_.count(Kind::kRecording));
  const RecordingObserver::Seen seen = a_.last(Kind::kRecording);
  EXPECT_EQ(320, seen.samplesPerChannel);
  EXPECT_EQ(16000, seen.rate);
  EXPECT_EQ(1, seen.channels);
  std::vector<int16_t> out = capture(48000, 2, 8000);
  EXPECT_GT(*std::max_element(out.begin(), out.end()), 4000) << "the chunks come back unchanged";

  a_.overwrite = true;
  for (int i = 0; i < 10; ++i) out = capture(48000, 2, 8000);
  EXPECT_EQ(0, *std::max_element(out.begin(), out.end()));
  EXPECT_EQ(0, *std::min_element(out.begin(), out.end()));
}

// Read-write playback sits in the downlink processor: what the observer
// writes is what is played.
TEST_F(AudioFrameObserverManager, ReadWritePlaybackChunksAreWhatIsPlayed) {
  setPlayback(2, 48000, kReadWrite, 960);
  ASSERT_TRUE(manager_->registerFrameObserver(&a_));
  auto play = [&](int16_t value) {
    webrtc::AudioFrame frame;
    std::vector<int16_t> pcm(960, value);
    frame.UpdateFrame(0, pcm.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 2, nullptr, 0, nullptr, 0);
    state_->downlinkProcessor()->ProcessFrame(&frame);
    return std::vector<int16_t>(frame.data(), frame.data() + 960);
  };
  for (int i = 0; i < 5; ++i) play(700);
  EXPECT_EQ(5, a_.count(Kind::kPlayback));
  EXPECT_EQ(480, a_.last(Kind::kPlayback).samplesPerChannel);
  EXPECT_EQ(2, a_.last(Kind::kPlayback).channels);
  EXPECT_EQ(0, a_.count(Kind::kRecording));
  EXPECT_EQ(std::vector<int16_t>(960, 700), play(700));
  a_.fill = -5;
  a_.overwritePlayback = true;
  EXPECT_EQ(std::vector<int16_t>(960, -5), play(700));
}

// A chunk longer than anything the taps can hold (the stream manager lets
// INT_MAX through): both ways leave the audio as it was and call nobody.
TEST_F(AudioFrameObserverManager, ChunksTooLongToCutCallNobodyAndPassTheAudio) {
  for (int mode : {kReadWrite, kReadOnly}) {
    SCOPED_TRACE(mode);
    setRecording(1, 16000, mode, INT_MAX);
    ASSERT_TRUE(manager_->registerFrameObserver(&a_));
    std::vector<int16_t> out;
    for (int i = 0; i < 10; ++i) out = capture(48000, 2, 1234);
    EXPECT_EQ(0, a_.count(Kind::kRecording));
    EXPECT_EQ(std::vector<int16_t>(960, 1234), out);
    manager_->unregisterFrameObserver(&a_);
  }
}

TEST_F(AudioFrameObserverManager, BeforeMixingTapsFollowTheRemoteUsers) {
  ASSERT_TRUE(manager_->registerFrameObserver(&a_));
  auto alice = remoteTrack();
  auto bob = remoteTrack();
  manager_->setBeforeMixingParameters(2, 2, 48000);
  const AudioFrameParameters* p = manager_->parametersForTest(Kind::kPlaybackBeforeMixing);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(960, p->samplesPerCall);

  manager_->onRemoteTrackAdded(7, "alice", 1111, zorva_refptr<rtc::IAudioTrack>(alice.get()));
  EXPECT_TRUE(manager_->beforeMixingTapForTest(7));
  ASSERT_NE(nullptr, alice->observer);
  std::vector<int16_t> mono(160, 500);
  alice->push(DecodedAudioFrame{mono.data(), 160, 16000, 1, 0, 0});
  EXPECT_EQ(1, a_.count(Kind::kPlaybackBeforeMixing));
  RecordingObserver::Seen seen = a_.last(Kind::kPlaybackBeforeMixing);
  EXPECT_EQ("alice", seen.user);
  EXPECT_EQ(480, seen.samplesPerChannel);
  EXPECT_EQ(2, seen.channels);
  EXPECT_EQ(48000, seen.rate);

  manager_->onRemoteTrackAdded(9, "bob", 2222, zorva_refptr<rtc::IAudioTrack>(bob.get()));
  EXPECT_EQ(2u, manager_->beforeMixingTapCountForTest());
  manager_->onRemoteTrackRemoved(7);
  EXPECT_FALSE(manager_->beforeMixingTapForTest(7));
  EXPECT_EQ(nullptr, alice->observer);
  // The same uid again: a new entry and a new tap.
  auto alice2 = remoteTrack();
  manager_->onRemoteTrackAdded(9, "bob2", 3333, zorva_refptr<rtc::IAudioTrack>(alice2.get()));
  EXPECT_EQ(nullptr, bob->observer);
  ASSERT_NE(nullptr, alice2->observer);
  alice2->push(DecodedAudioFrame{mono.data(), 160, 16000, 1, 0, 0});
  EXPECT_EQ("bob2", a_.last(Kind::kPlaybackBeforeMixing).user);
  // A format change rebuilds every tap.
  manager_->setBeforeMixingParameters(2, 1, 16000);
  ASSERT_NE(nullptr, alice2->observer);
  alice2->push(DecodedAudioFrame{mono.data(), 160, 16000, 1, 0, 0});
  EXPECT_EQ(160, a_.last(Kind::kPlaybackBeforeMixing).samplesPerChannel);
  manager_->unregisterFrameObserver(&a_);
  EXPECT_EQ(nullptr, alice2->observer);
}

// Users known before the format is set get their taps when it is.
TEST_F(AudioFrameObserverManager, BeforeMixingFormatSetLaterReachesKnownUsers) {
  auto alice = remoteTrack();
  manager_->onRemoteTrackAdded(7, "alice", 1111, zorva_refptr<rtc::IAudioTrack>(alice.get()));
  EXPECT_EQ(nullptr, alice->observer);
  manager_->setBeforeMixingParameters(2, 1, 48000);
  EXPECT_NE(nullptr, alice->observer);
}

// Frames keep flowing on another thread while the observer goes: none
// reaches it once the unregistration has returned.
TEST_F(AudioFrameObserverManager, NoFrameArrivesAfterTheUnregistrationReturns) {
  setRecording(1, 16000, kReadWrite, 160);
  setPlayback(1, 48000, kReadOnly, 480);
  ASSERT_TRUE(manager_->registerFrameObserver(&a_));
  std::atomic<bool> stop{false};
  std::atomic<int> pushed{0};
  std::thread capturer([&] {
    while (!stop.load()) {
      capture(48000, 1, 100);
      ++pushed;
    }
  });
  while (pushed.load() < 20) std::this_thread::yield();
  ASSERT_TRUE(manager_->unregisterFrameObserver(&a_));
  const int after = a_.count(Kind::kRecording);
  const int target = pushed.load() + 20;
  while (pushed.load() < target) std::this_thread::yield();
  stop = true;
  capturer.join();
  EXPECT_GT(after, 0);
  EXPECT_EQ(after, a_.count(Kind::kRecording));
}


// The sink alone: chunks of the asked length, the remainder kept for the
// next frame; a kind with no callback of its own calls nobody.
TEST(AudioFrameObserverSinkChunks, ChunksOfTheAskedLengthAndNoCallForKindsWithoutOne) {
  RecordingObserver observer;
  auto observers = std::make_shared<AudioFrameObserverSet>();
  ASSERT_EQ(1, observers->add(&observer));
  AudioFrameObserverSink mixed(observers, Kind::kMixed, 441);
  AudioFrameObserverSink longer(observers, Kind::kRecording, 600);
  AudioFrameObserverSink nobody(observers, Kind::kPlaybackBeforeMixing, 441);
  webrtc::AudioFrame frame;
  std::vector<int16_t> pcm(441, 1000);
  for (int i = 0; i < 10; ++i) {
    frame.UpdateFrame(0, pcm.data(), 441, 44100, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 1, nullptr, 0, nullptr, 0);
    EXPECT_EQ(0, mixed.OnFrame(frame));
    EXPECT_EQ(0, longer.OnFrame(frame));
    EXPECT_EQ(0, nobody.OnFrame(frame));
  }
  EXPECT_EQ(10, observer.count(Kind::kMixed));
  EXPECT_EQ(441, observer.last(Kind::kMixed).samplesPerChannel);
  // 4,410 samples make seven chunks of 600; 210 wait for the next frame.
  EXPECT_EQ(7, observer.count(Kind::kRecording));
  EXPECT_EQ(600, observer.last(Kind::kRecording).samplesPerChannel);
  EXPECT_EQ(0, observer.count(Kind::kPlaybackBeforeMixing));
  observers->remove(&observer);
}

}  // namespace
}  // namespace frame_observer_manager_test
}  // namespace zorva::audio
