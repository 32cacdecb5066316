// The microphone track over a device-less audio engine installed as the
// tracks' engine: its local stream state and the device event table, the
// attach counting with and without the detach option, the relay to a second
// audio state, volumes, the layered extra delay, a recording start the
// device refuses, and (RecorderLocalPlayback) local playback, the ear
// monitor's include filters and application sinks.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_state.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/nodes/audio_delay_filter.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/tracks/engine_track_adapter.h"
#include "audio/tracks/local_audio_track_recorder_impl.h"
#include "base/event_bus.h"
#include "commons/clock.h"
#include "commons/config/config_store.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "local_track_support.h"
#include "service/ref_counted_object.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_local_recorder_track_test {

using local_track_support::SinkDouble;
using local_track_support::TrackClockFixture;
using Recorder = LocalAudioTrackRecorderImpl;
using StateChange = std::pair<int, int>;

// Keeps each report as a plain pair of ints, so a test can compare the whole sequence at once. The
// vector has no lock: the tests trigger the notifications inside `onMain` and read the list after
// that call has returned.
class ObserverRecorder final : public rtc::ILocalAudioTrackObserver {
 public:
  void onTrackStateChanged(rtc::LOCAL_AUDIO_STREAM_STATE state, int error) override {
    changes.emplace_back(static_cast<int>(state), error);
  }
  std::vector<StateChange> changes;
};

// A device-less engine (as a service without a sound device runs it)
// installed as the tracks' engine, with an event bus of its own.
class RecorderFixture : public TrackClockFixture {
 protected:
  // The engine must be initialised before its audio state and options manager are taken for the
  // parts, and the tracks' engine is installed last, so a track made in a test body finds it
  // complete.
  RecorderFixture() {
    MediaEngineConfig config;
    config.enableAudioDevice = false;
    EXPECT_EQ(0, engine_.Init(config));
    EngineTrackParts parts;
    parts.defaultState = engine_.GetAudioState();
    parts.options = engine_.GetAudioOptionsManager();
    // A borrowed pointer to the fixture's own bus; the destructor takes the tracks' engine away
    // before the bus goes.
    parts.events = &bus_;
    setTrackEngine(makeEngineTrackEngine(std::move(parts)));
  }
  // The order matters. The engine is first taken from the tracks, then work still queued runs
  // while `engine_` and `bus_` are alive, and only then is the engine shut down. Shutting down
  // first would let queued bodies run against a stopped engine.
  ~RecorderFixture() override {
    setTrackEngine(nullptr);
    xpal_vclock_run_until_idle();
    engine_.PrepareUnInit();
  }

  // The fixture keeps no reference of its own, so a test that sets its pointer to null gives up
  // the track there and then.
  static zorva_refptr<Recorder> makeTrack() { return zorva_refptr<Recorder>(new service::RefCountedObject<Recorder>()); }
  // Needs an installed engine: it dereferences `trackEngine()`, so it cannot be used after
  // `setTrackEngine(nullptr)`.
  std::shared_ptr<ITrackAudioState> defaultState() { return trackEngine()->defaultAudioState(); }
  AudioState& engineState() { return *engine_.GetAudioState(); }
  // Runs `fn` on the main queue, where the track's bodies belong.
  static void onMain(const std::function<void()>& fn) {
    // The queued lambda holds `fn` by reference and the tests read results on the next line, so
    // everything here relies on the call returning only after the body has run.
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }
  // `present` marks the option as given. The other detach options keep their defaults, so a test
  // that uses this changes one behaviour only.
  static rtc::DetachOption detachDefault(bool value) {
    rtc::DetachOption option;
    option.detach_default_audio_state.present = true;
    option.detach_default_audio_state.value = value;
    return option;
  }

  // Declared before `engine_`, so it is destroyed after it.
  base::EventBus bus_;
  AudioEngine engine_;
};

using LocalRecorderTrack = RecorderFixture;

// A report is dropped only when both state and error equal the last one: (1,0), (1,0), (1,5)
// arrives as (1,0), (1,5).
TEST_F(LocalRecorderTrack, RepeatedStatePairIsDroppedAndAnotherErrorDelivered) {
  auto track = makeTrack();
  ObserverRecorder observer;
  base::XpalAres registered;
  ASSERT_EQ(0, track->registerTrackObserver(&observer, registered.id()));
  // Registration is posted, so the test waits for it; a notification sent earlier could miss the
  // observer.
  EXPECT_EQ(0, wait(registered));
  // A null observer is refused by the call itself with -2, so there is no posted result to wait
  // for.
  EXPECT_EQ(-2, track->registerTrackObserver(nullptr, 0));
  onMain([&] {
    track->NotifyTrackStateChange(1, 0);
    track->NotifyTrackStateChange(1, 0);
    track->NotifyTrackStateChange(1, 5);
  });
  EXPECT_EQ((std::vector<StateChange>{{1, 0}, {1, 5}}), observer.changes);
  EXPECT_EQ(rtc::LOCAL_AUDIO_STREAM_STATE_RECORDING, track->getState());
  EXPECT_EQ(0, track->unregisterTrackObserver(&observer));
  onMain([&] { track->NotifyTrackStateChange(3, 2); });
  EXPECT_EQ(2u, observer.changes.size()) << "an unregistered observer hears nothing";
}

// The first encoded frame is a step from state 1 to 2 and nothing else: a track still at 0 stays
// there, and one that has failed with 3 is not brought back.
TEST_F(LocalRecorderTrack, FirstEncodedFrameMovesOnlyRecordingToEncoding) {
  struct Case {
    int from;
    int expected;
  };
  for (const Case c : {Case{0, 0}, Case{1, 2}, Case{3, 3}}) {
    auto track = makeTrack();
    onMain([&] {
      // A new track already stands at 0, so that case sends no notification and tests the
      // untouched initial state.
      if (c.from != 0) track->NotifyTrackStateChange(c.from, 0);
      track->onFirstFrameEncoded();
    });
    EXPECT_EQ(c.expected, static_cast<int>(track->getState())) << "from " << c.from;
  }
}

// Maps device callbacks to the (state, error) pairs an observer sees. The expected list is the
// full sequence, so an extra or reordered report fails too; events 3 and 8 must give 1 and then 2.
TEST_F(LocalRecorderTrack, DeviceEventTable) {
  struct Case {
    const char* what;
    std::function<void(RecorderDeviceEventHandler&)> call;
    std::vector<StateChange> expected;
  };
  // The three-argument calls take device type, state and reason in that order. An empty list means
  // that nothing may be reported, as for event 5 or a device type of -1. State 3 gives error 1 for
  // reason 9 and reason -1 alike.
  const std::vector<Case> cases = {
      {"event 2", [](auto& h) { h.CallbackOnEvent(2); }, {{3, 8}}},
      {"event 3", [](auto& h) { h.CallbackOnEvent(3); }, {{1, 0}, {2, 0}}},
      {"event 8", [](auto& h) { h.CallbackOnEvent(8); }, {{1, 0}, {2, 0}}},
      {"event 7", [](auto& h) { h.CallbackOnEvent(7); }, {{3, 2}}},
      {"event 5", [](auto& h) { h.CallbackOnEvent(5); }, {}},
      {"state 1 reason 4", [](auto& h) { h.CallbackOnDeviceStateChanged(0, 1, 4); }, {{1, 6}}},
      {"state 3 reason 9", [](auto& h) { h.CallbackOnDeviceStateChanged(0, 3, 9); }, {{3, 1}}},
      {"state 3 reason -1", [](auto& h) { h.CallbackOnDeviceStateChanged(0, 3, -1); }, {{3, 1}}},
      {"state 0 reason 8", [](auto& h) { h.CallbackOnDeviceStateChanged(1, 0, 8); }, {{0, 10}}},
      {"state 6 reason 2", [](auto& h) { h.CallbackOnDeviceStateChanged(1, 6, 2); }, {{0, 2}}},
      {"device type -1", [](auto& h) { h.CallbackOnDeviceStateChanged(-1, 1, 0); }, {}},
      {"new device active", [](auto& h) { h.CallbackOnCurrentDeviceStateChanged(1); }, {}},
  };
  for (const Case& c : cases) {
    // Each row needs a new track because repeated pairs are dropped: the two state 3 rows both
    // expect (3,1), and on a shared track the second would report nothing.
    auto track = makeTrack();
    ObserverRecorder observer;
    onMain([&] {
      // The internal form registers at once on the main queue, so the event fired in the same body
      // already reaches the observer and no wait is needed.
      track->registerTrackObserverLLApiInternal(&observer);
      c.call(*track->deviceHandlerForTest());
    });
    EXPECT_EQ(c.expected, observer.changes) << c.what;
    // `observer` is declared after `track` and so dies first; unregistering it keeps the track
    // from holding a dangling pointer.
    onMain([&] { track->unregisterTrackObserverLLApiInternal(&observer); });
  }
}

TEST_F(LocalRecorderTrack, HandlerOutlivingItsTrackReachesNothing) {
  auto track = makeTrack();
  // This shared pointer keeps the handler alive past its track, as a device callback still in
  // flight would.
  std::shared_ptr<RecorderDeviceEventHandler> handler = track->deviceHandlerForTest();
  track = nullptr;
  handler->CallbackOnEvent(2);
  // The handler is passed to its own method so that the posted call can share its ownership. The
  // run until idle below then executes that call, after the track's owner has let go.
  handler->postFirstFrameEncoded(handler);
  xpal_vclock_run_until_idle();
  SUCCEED() << "no call reached the destroyed track";
}

// With the option on, attaches are counted: two attaches need two detaches before the microphone
// is unpublished. The connection and the recording user are not counted per attach and stay at 1
// throughout.
TEST_F(LocalRecorderTrack, DetachOptionDecidesWhenTheDefaultStateIsLeft) {
  auto track = makeTrack();
  ASSERT_EQ(0, track->setDetachOption(detachDefault(true)));
  onMain([&] {
    track->attach(defaultState(), nullptr, 3);
    track->attach(defaultState(), nullptr, 3);
  });
  EXPECT_TRUE(track->publishedForTest());
  EXPECT_EQ(1, engineState().transportWrapper()->microphoneTrackConnected());
  EXPECT_EQ(1, track->recordingUsersForTest());
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_TRUE(track->publishedForTest()) << "one attach is left";
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_FALSE(track->publishedForTest());
  EXPECT_EQ(0, engineState().transportWrapper()->microphoneTrackConnected());
  EXPECT_EQ(0, track->recordingUsersForTest());
  // The count is already at zero here. The surplus detach must leave both the count and the
  // published state alone, or later attaches and detaches would no longer pair up.
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_FALSE(track->publishedForTest()) << "a detach too many changes nothing";

  // This track has no detach option set. The first track has already left, so the single
  // connection still counted belongs to this one.
  auto kept = makeTrack();
  onMain([&] {
    kept->attach(defaultState(), nullptr, 4);
    kept->detach(rtc::DetachReason::kUnpublished);
  });
  EXPECT_TRUE(kept->publishedForTest()) << "without the option the microphone stays published";
  kept = nullptr;
  // The track is destroyed through the main queue, so the connection count is read only after
  // pending deletions have finished.
  service::waitForMainQueueDeletions();
  EXPECT_EQ(0, engineState().transportWrapper()->microphoneTrackConnected()) << "destruction unpublishes";
}

// Attaching to a state other than the default one adds a relay source to that state's uplink mixer
// instead of publishing the microphone. The third attach argument gives the source its number: 12
// yields the name `pcm_source_12`.
TEST_F(LocalRecorderTrack, RelaySourceIsMadeOnceResetAndDroppedOnDetach) {
  AudioEngine other_engine;
  MediaEngineConfig config;
  ASSERT_EQ(0, other_engine.Init(config));
  std::shared_ptr<ITrackAudioState> second = makeEngineTrackAudioState(other_engine.GetAudioState());
  auto track = makeTrack();
  onMain([&] { track->attach(second, nullptr, 12); });
  AudioNodeMixerSource* relay = track->relaySourceForTest();
  ASSERT_NE(nullptr, relay);
  EXPECT_EQ("pcm_source_12", track->relaySourceNameForTest());
  EXPECT_FALSE(track->publishedForTest()) << "a second state does not publish the microphone";
  EXPECT_EQ(1, other_engine.GetUplinkProcessor()->GetSourceCount());
  // A second attach to the same state must renumber the existing source rather than add another,
  // so the pointer stays the same, `Ssrc()` becomes 13 and the mixer still counts one.
  onMain([&] { track->attach(second, nullptr, 13); });
  EXPECT_EQ(relay, track->relaySourceForTest()) << "reused";
  EXPECT_EQ(13, relay->Ssrc());
  EXPECT_EQ(1, other_engine.GetUplinkProcessor()->GetSourceCount());
  // One detach removes the relay although attach ran twice. From here on `relay` points to a
  // source that is gone and must not be used.
  onMain([&] { track->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_EQ(nullptr, track->relaySourceForTest());
  EXPECT_EQ(0, other_engine.GetUplinkProcessor()->GetSourceCount());
  onMain([&] { track->attach(nullptr, nullptr, 14); });
  EXPECT_EQ(nullptr, track->relaySourceForTest()) << "a null state takes no relay";
  // The track and the wrapper around the second engine's audio state are released before that
  // engine shuts down, so neither is left pointing into it.
  track = nullptr;
  second.reset();
  other_engine.PrepareUnInit();
}

// Values outside 0 to 400 are accepted and clamped rather than refused: 500 reads back as 400 and
// -5 as 0. The two integer limits check that clamping does not overflow.
TEST_F(LocalRecorderTrack, PlayoutVolumeIsClampedToFourHundred) {
  auto track = makeTrack();
  struct Case {
    int set;
    int read;
  };
  for (const Case c : {Case{500, 400}, Case{-5, 0}, Case{150, 150}, Case{INT_MIN, 0}, Case{INT_MAX, 400}}) {
    base::XpalAres done;
    ASSERT_EQ(0, track->adjustPlayoutVolume(c.set, done.id()));
    EXPECT_EQ(0, wait(done));
    // Starts at a value no volume can have, so a getter that returns 0 without writing is caught.
    int volume = -1;
    EXPECT_EQ(0, track->getPlayoutVolume(&volume));
    EXPECT_EQ(c.read, volume) << c.set;
  }
  EXPECT_EQ(-2, track->getPlayoutVolume(nullptr));
  EXPECT_EQ(-2, track->getPublishVolume(nullptr));
  // The publish volume is the recording transport's, there once published.
  onMain([&] { track->attach(defaultState(), nullptr, 2); });
  base::XpalAres publish;
  ASSERT_EQ(0, track->adjustPublishVolume(80, publish.id()));
  EXPECT_EQ(0, wait(publish));
  int volume = -1;
  EXPECT_EQ(0, track->getPublishVolume(&volume));
  EXPECT_EQ(80, volume);
}

// The statistics name the built-in voice effect of the first enabled filter
// at the post-processing position that is one, by either of its names.
TEST_F(LocalRecorderTrack, EffectTypeNamesTheFirstEnabledBuiltInVoiceEffect) {
  auto track = makeTrack();
  EXPECT_EQ(0, track->GetStats().effect_type);
  // Adds one enabled filter at the post-processing position and waits until it is in place, so the
  // order of the calls below is the order of the filters. A null key leaves the filter without a
  // property.
  auto add = [&](const char* name, const char* key, const char* value) {
    auto filter = local_track_support::makeFilter(name);
    filter->setEnabled(true);
    if (key != nullptr) filter->setProperty(key, value, static_cast<int>(strlen(value)));
    base::XpalAres added;
    EXPECT_TRUE(track->addAudioFilter(filter, kPostProcessingPosition, added.id()));
    EXPECT_EQ(0, wait(added)) << name;
  };
  // Has the same preset as the voice changer added next, so the 0 here and the 203 there differ by
  // the filter's name alone.
  add("my_own_filter", "preset", "3");
  EXPECT_EQ(0, track->GetStats().effect_type) << "not a built-in effect";
  add("voice_changer_post", "preset", "3");
  EXPECT_EQ(203, track->GetStats().effect_type);
  add("virtual_suround_sound_local_playback", nullptr, "");
  EXPECT_EQ(203, track->GetStats().effect_type) << "the first one decides";
  base::XpalAres off;
  ASSERT_EQ(0, track->enableAudioFilter("voice_changer_post", false, kPostProcessingPosition, off.id()));
  EXPECT_EQ(0, wait(off));
  EXPECT_EQ(1801, track->GetStats().effect_type) << "a disabled filter is passed over";
}

TEST_F(LocalRecorderTrack, ExtraDelayLayersConfigurationOverApplicationOverEvents) {
  // The track reads this global parameter when it is made. Setting it back to 0 right afterwards
  // keeps it out of later tests, and the 90 read below shows that the track holds its own copy.
  ASSERT_EQ(0, commons::setGlobalParameters(R"({"che.audio.extra_delay":90})", commons::kLocalParameterPriority));
  auto track = makeTrack();
  ASSERT_EQ(0, commons::setGlobalParameters(R"({"che.audio.extra_delay":0})", commons::kLocalParameterPriority));
  ASSERT_NE(nullptr, track->delayFilterForTest());
  EXPECT_EQ(90, track->extraDelayForTest());
  EXPECT_TRUE(track->delayFilterForTest()->isEnabled());
  onMain([&] { EXPECT_EQ(0, track->setExtraAudioDelay(50, 0)); });
  EXPECT_EQ(90, track->extraDelayForTest()) << "the configuration wins";
  // None of the three events may show through: a positive, a zero and a negative delay all leave
  // the configured 90 in force.
  bus_.post(ExtraAudioDelayEvent{30});
  bus_.post(ExtraAudioDelayEvent{0});
  bus_.post(ExtraAudioDelayEvent{-4});
  xpal_vclock_run_until_idle();
  EXPECT_EQ(90, track->extraDelayForTest());
  // Zero is a switch, not a layer value: the filter is disabled while the effective delay still
  // reads 90.
  onMain([&] { EXPECT_EQ(0, track->setExtraAudioDelay(0, 0)); });
  EXPECT_FALSE(track->delayFilterForTest()->isEnabled()) << "0 switches the delay off";
  EXPECT_EQ(90, track->extraDelayForTest()) << "and keeps the layers";
  // -1 and 10001 are refused with -2, as are the integer limits. The second check makes sure the
  // refusal comes before anything is stored.
  for (int bad : {-1, 10001, INT_MAX, INT_MIN}) {
    onMain([&] { EXPECT_EQ(-2, track->setExtraAudioDelay(bad, 0)) << bad; });
    EXPECT_EQ(90, track->extraDelayForTest()) << "a refused value is not stored: " << bad;
  }
}

// Without a configured value the event's delay applies (0, then 30) until the application sets
// 200; the later event of 60 is then outranked.
TEST_F(LocalRecorderTrack, EventDelayAppliesUnderTheApplicationsValue) {
  auto track = makeTrack();
  EXPECT_EQ(0, track->extraDelayForTest()) << "layer 0 holds 0";
  EXPECT_FALSE(track->delayFilterForTest()->isEnabled());
  bus_.post(ExtraAudioDelayEvent{30});
  // The event reaches the track through queued work, so the delay is read only once the queue is
  // idle.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(30, track->extraDelayForTest());
  EXPECT_TRUE(track->delayFilterForTest()->isEnabled());
  onMain([&] { EXPECT_EQ(0, track->setExtraAudioDelay(200, 0)); });
  EXPECT_EQ(200, track->extraDelayForTest());
  bus_.post(ExtraAudioDelayEvent{60});
  xpal_vclock_run_until_idle();
  EXPECT_EQ(200, track->extraDelayForTest());
}

TEST_F(LocalRecorderTrack, RefusedRecordingStartLeavesTheTrackDisabledAndSaysSo) {
  auto track = makeTrack();
  base::XpalAres on;
  // Two results are in play: the return value 0 says that the request was posted, and the waited
  // one carries the outcome, -1 for the failed start.
  ASSERT_EQ(0, track->setEnabled(true, on.id())) << "posted";
  EXPECT_EQ(-1, wait(on)) << "the device-less module cannot record";
  EXPECT_FALSE(track->isEnabled());
  base::XpalAres off;
  ASSERT_EQ(0, track->setEnabled(false, off.id()));
  EXPECT_EQ(0, wait(off)) << "already off";
}

// The engine is removed before the track is made, so the track never sees one. Requests are still
// accepted and complete with -1 rather than hang, and an attach with null states publishes
// nothing.
TEST_F(LocalRecorderTrack, WithoutAnEngineTheTrackAnswersButDoesNothing) {
  setTrackEngine(nullptr);
  auto track = makeTrack();
  base::XpalAres playback;
  ASSERT_EQ(0, track->enableLocalPlayback(true, false, playback.id()));
  EXPECT_EQ(-1, wait(playback));
  onMain([&] { track->attach(nullptr, nullptr, 1); });
  EXPECT_FALSE(track->publishedForTest());
  base::XpalAres on;
  ASSERT_EQ(0, track->setEnabled(true, on.id()));
  EXPECT_EQ(-1, wait(on));
}

using RecorderLocalPlayback = RecorderFixture;

TEST_F(RecorderLocalPlayback, EarMonitorIncludeFilterTable) {
  struct Case {
    int include;
    int result;
    bool on;
  };
  // Value 1 stands alone: 3 (1|2), 5 (1|4) and 0xFFFF contain it beside other bits and are refused
  // with -2, while 6 (2|4) and 0x8000|2 are accepted. An empty set, 0, is refused as well.
  const Case cases[] = {{1, 0, true},        {3, -2, false}, {5, -2, false}, {0x8000, 0, true},
                        {6, 0, true},        {0, -2, false}, {-1, -2, false}, {0xFFFF, -2, false},
                        {0x8000 | 2, 0, true}};
  for (const Case& c : cases) {
    auto track = makeTrack();
    const int downlink_before = engine_.GetAudioState()->downlinkProcessor()->GetSourceCount();
    base::XpalAres done;
    ASSERT_EQ(0, track->enableEarMonitor(true, c.include, done.id()));
    EXPECT_EQ(c.result, wait(done)) << c.include;
    EXPECT_EQ(c.on, track->earMonitorOnForTest()) << c.include;
    EXPECT_FALSE(track->localPlaybackOnForTest());
    // The bit alone does not decide: -1 has every bit set yet is refused, so the monitor must also
    // have come on before a playout source is expected.
    const bool reuse = (c.include & Recorder::kIncludeReusePostProcessing) != 0 && c.on;
    EXPECT_EQ(downlink_before + (reuse ? 1 : 0), engine_.GetAudioState()->downlinkProcessor()->GetSourceCount())
        << "only the reuse form plays through the playout mixer: " << c.include;
    EXPECT_EQ(c.on && c.include == 1, track->GetStats().microphone_flag) << c.include;
    base::XpalAres off;
    // Switching off takes include value 0, which switching on refuses, and succeeds even in the
    // rows where the monitor never came on.
    ASSERT_EQ(0, track->enableEarMonitor(false, 0, off.id()));
    EXPECT_EQ(0, wait(off));
    if (c.on) {
      EXPECT_EQ(Recorder::kIncludeNone, track->includeAudioFiltersForTest());
    }
    EXPECT_EQ(downlink_before, engine_.GetAudioState()->downlinkProcessor()->GetSourceCount());
  }
}

// Turning either on turns the other off. Local playback costs one recording user and one playout
// source; the ear monitor with include value 1 holds neither, so both counts must drop to 0 at the
// switch.
TEST_F(RecorderLocalPlayback, LocalPlaybackAndEarMonitorExcludeEachOther) {
  auto track = makeTrack();
  onMain([&] { EXPECT_EQ(0, track->enableLocalPlaybackLLApiInternal(true, false)); });
  EXPECT_TRUE(track->localPlaybackOnForTest());
  EXPECT_EQ(1, track->recordingUsersForTest());
  EXPECT_EQ(1, engine_.GetAudioState()->downlinkProcessor()->GetSourceCount());
  onMain([&] { EXPECT_EQ(0, track->enableEarMonitorLLApiInternal(true, 1)); });
  EXPECT_TRUE(track->earMonitorOnForTest());
  EXPECT_FALSE(track->localPlaybackOnForTest());
  EXPECT_EQ(0, track->recordingUsersForTest());
  EXPECT_EQ(0, engine_.GetAudioState()->downlinkProcessor()->GetSourceCount());
  AudioNodeMixerSource* monitor = track->playbackSourceForTest();
  onMain([&] { EXPECT_EQ(0, track->enableEarMonitorLLApiInternal(true, 1)); });
  EXPECT_EQ(monitor, track->playbackSourceForTest()) << "the same include value changes nothing";
  // A changed include value does need a new monitor. The stored value is what gets checked, since
  // a new source could be given the old one's address.
  onMain([&] { EXPECT_EQ(0, track->enableEarMonitorLLApiInternal(true, 0x8000)); });
  EXPECT_TRUE(track->earMonitorOnForTest());
  EXPECT_EQ(0x8000, track->includeAudioFiltersForTest()) << "another value rebuilds the monitor";
  onMain([&] { EXPECT_EQ(0, track->enableLocalPlaybackLLApiInternal(true, false)); });
  EXPECT_FALSE(track->earMonitorOnForTest());
  EXPECT_TRUE(track->localPlaybackOnForTest());
  onMain([&] { EXPECT_EQ(0, track->enableLocalPlaybackLLApiInternal(false, false)); });
  EXPECT_EQ(0, track->recordingUsersForTest());
  EXPECT_EQ(0, engine_.GetAudioState()->downlinkProcessor()->GetSourceCount());
}

// The recording path is held once for all sinks, not once per sink: the user count is 1 with one
// sink or two and falls to 0 only when the last one is removed.
TEST_F(RecorderLocalPlayback, SinksShareOneRecordingUser) {
  auto track = makeTrack();
  auto sink = zorva_refptr<SinkDouble>(new service::RefCountedObject<SinkDouble>());
  auto other = zorva_refptr<SinkDouble>(new service::RefCountedObject<SinkDouble>());
  // Null sinks are refused straight away with false, so nothing is posted and there is nothing to
  // wait for.
  EXPECT_FALSE(track->addAudioSink(nullptr, {}, 0));
  EXPECT_FALSE(track->removeAudioSink(nullptr, 0));
  for (int i = 0; i < 2; ++i) {
    base::XpalAres added;
    ASSERT_TRUE(track->addAudioSink(sink, rtc::AudioSinkWants{16000, 1}, added.id()));
    EXPECT_EQ(0, wait(added));
  }
  EXPECT_EQ(1u, track->sinkCountForTest()) << "a sink added twice keeps one adapter";
  EXPECT_EQ(1, track->recordingUsersForTest());
  base::XpalAres unknown;
  ASSERT_TRUE(track->removeAudioSink(other, unknown.id()));
  EXPECT_EQ(0, wait(unknown)) << "removing an unknown sink succeeds";
  base::XpalAres second;
  ASSERT_TRUE(track->addAudioSink(other, rtc::AudioSinkWants{48000, 2}, second.id()));
  EXPECT_EQ(0, wait(second));
  EXPECT_EQ(1, track->recordingUsersForTest());
  // The count lives in the sink itself, so wrapping the raw pointer in a new smart pointer shares
  // ownership with the existing one.
  for (auto* s : {sink.get(), other.get()}) {
    base::XpalAres removed;
    ASSERT_TRUE(track->removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>(s), removed.id()));
    EXPECT_EQ(0, wait(removed));
  }
  EXPECT_EQ(0, track->recordingUsersForTest()) << "the last sink lets the recording path go";
  EXPECT_EQ(0u, track->sinkCountForTest());
}

// The inner scope drops the test's only reference to the sink. The count of 1 after it shows that
// the track's adapter remains, and with it the track's hold on the sink.
TEST_F(RecorderLocalPlayback, SinkReleasedByTheApplicationStaysHeldUntilRemoved) {
  auto track = makeTrack();
  {
    auto sink = zorva_refptr<SinkDouble>(new service::RefCountedObject<SinkDouble>());
    base::XpalAres added;
    ASSERT_TRUE(track->addAudioSink(sink, rtc::AudioSinkWants{16000, 1}, added.id()));
    EXPECT_EQ(0, wait(added));
  }
  EXPECT_EQ(1u, track->sinkCountForTest());
  track = nullptr;  // teardown removes the adapter, which lets the sink go
}

// An application sink that keeps what it was handed and answers as told.
class KeepingSink : public rtc::IAudioSinkBase {
 public:
  bool onAudioFrame(const rtc::AudioPcmFrame& frame) override {
    // Guards `frames` and `last`, which the test also reads. `answer` is set before the sink is
    // added and not changed after that.
    std::lock_guard<std::mutex> g(mu);
    ++frames;
    // Copied, so the test can examine the frame after the callback has returned.
    last.CopyFrom(frame);
    return answer;
  }
  std::mutex mu;
  int frames = 0;
  bool answer = true;
  rtc::AudioPcmFrame last;
};

// Captured frames reach an application sink through the uplink processor in
// the format the sink asked for, stamped with the wall clock, whatever the
// sink answers; after its removal nothing more arrives.
TEST_F(RecorderLocalPlayback, SinksReceiveCapturedFramesInTheirWantedFormat) {
  auto track = makeTrack();
  auto narrow = zorva_refptr<KeepingSink>(new service::RefCountedObject<KeepingSink>());
  auto wide = zorva_refptr<KeepingSink>(new service::RefCountedObject<KeepingSink>());
  narrow->answer = false;
  for (auto [sink, wants] : {std::pair{narrow.get(), rtc::AudioSinkWants{16000, 1}},
                             std::pair{wide.get(), rtc::AudioSinkWants{48000, 2}}}) {
    base::XpalAres added;
    ASSERT_TRUE(track->addAudioSink(zorva_refptr<rtc::IAudioSinkBase>(sink), wants, added.id()));
    ASSERT_EQ(0, wait(added));
  }
  const std::shared_ptr<UplinkAudioFrameProcessor> uplink = engineState().uplinkProcessor();
  ASSERT_NE(nullptr, uplink);
  uplink->SetOutputChannels(2);
  // 48 kHz stereo, a 1 kHz tone on both channels, 30 frames.
  const std::vector<double> tone = ::fakes::makeTone(1000.0, 48000, 480 * 30, 8000.0, 0.0);
  std::vector<double> heard;
  for (size_t i = 0; i < 30; ++i) {
    std::vector<int16_t> stereo(960);
    // Turns 480 mono samples, 10 ms at 48 kHz, into 960 interleaved ones with the same value left
    // and right.
    for (size_t k = 0; k < 480; ++k) stereo[2 * k] = stereo[2 * k + 1] = static_cast<int16_t>(tone[480 * i + k]);
    webrtc::AudioFrame frame;
    frame.UpdateFrame(static_cast<uint32_t>(480 * i), stereo.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadActive, 2, nullptr, 0, nullptr, 0);
    // The clock moves only when the test advances it. `now`, read after the frame has been
    // processed, therefore equals the time of delivery exactly, and the timestamp can be compared
    // without tolerance.
    xpal_vclock_advance(10);
    ASSERT_EQ(0, uplink->ProcessFrame(&frame));
    const int64_t now = static_cast<int64_t>(commons::currentTimeMs());
    std::lock_guard<std::mutex> g(narrow->mu);
    // `ProcessFrame` delivers before it returns, so frame `i` must already have raised the count
    // to `i + 1`.
    ASSERT_EQ(static_cast<int>(i + 1), narrow->frames) << "a sink answering false still gets every frame";
    // 10 ms at 16 kHz is 160 samples, a third of the 480 fed in.
    EXPECT_EQ(160u, narrow->last.samples_per_channel_);
    EXPECT_EQ(1u, narrow->last.num_channels_);
    EXPECT_EQ(16000, narrow->last.sample_rate_hz_);
    EXPECT_EQ(2, narrow->last.bytes_per_sample);
    EXPECT_EQ(now, narrow->last.capture_timestamp);
    for (size_t k = 0; k < 160; ++k) heard.push_back(narrow->last.data_[k]);
  }
  {
    std::lock_guard<std::mutex> g(wide->mu);
    EXPECT_EQ(30, wide->frames);
    EXPECT_EQ(480u, wide->last.samples_per_channel_);
    EXPECT_EQ(2u, wide->last.num_channels_);
    EXPECT_EQ(48000, wide->last.sample_rate_hz_);
  }
  // The resampled tone keeps its frequency once the resampler has settled.
  const std::vector<double> settled(heard.begin() + 1600, heard.end());
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(settled, 16000), 2.0);
  // The resampled tone lags the freshly made reference, so the two are aligned first; otherwise
  // plain delay would count as noise.
  EXPECT_GT(::fakes::snrAfterAlignmentDb(::fakes::makeTone(1000.0, 16000, settled.size(), 8000.0, 0.0), settled, 16),
            40.0);

  base::XpalAres removed;
  ASSERT_TRUE(track->removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>(narrow.get()), removed.id()));
  // Removal is posted, so it must have completed before the next frame goes in.
  ASSERT_EQ(0, wait(removed));
  webrtc::AudioFrame frame;
  // A 31st frame with non-zero samples. The wide sink is still attached, so the uplink goes on
  // delivering while the narrow sink's count must stay at 30.
  std::vector<int16_t> stereo(960, 100);
  frame.UpdateFrame(0, stereo.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive,
                    2, nullptr, 0, nullptr, 0);
  ASSERT_EQ(0, uplink->ProcessFrame(&frame));
  std::lock_guard<std::mutex> g(narrow->mu);
  EXPECT_EQ(30, narrow->frames) << "a removed sink hears nothing more";
}

}  // namespace harness_local_recorder_track_test
}  // namespace zorva::audio
