// The remote audio track: its state machine and history, statistics with
// freeze detection, the sync playout delay, the playout delay ramp through
// the stream, metadata on the main queue, refused marshalling, and the
// network source swapped while packets are delivered; then the public
// controls (volume, filters, properties, spatial audio, acceleration).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <future>
#include <thread>

#include "audio/nodes/audio_frame_processor.h"
#include "fakes/service_log_capture.h"
#include "remote_track_support.h"

namespace zorva::audio {
namespace harness_remote_audio_track_test {

using local_track_support::makeFilter;
using remote_track_support::audioPacket;
using remote_track_support::PacketDestinationDouble;
using remote_track_support::RemoteTrackFixture;
using remote_track_support::RemoteTrackOptions;
using LogCapture = zorva::testing::ServiceLogCapture;
using Change = RemoteAudioTrackImpl::StateChange;

// Gives the statistics helper neutral answers: no transport delay, no reason, and freezes counted
// by type 0. Tests here look at the track's own handling, not at the conversion.
class StatsContext : public IRemoteStatisticsContext {
 public:
  std::optional<uint16_t> transportDelay(uint32_t) override { return std::nullopt; }
  std::optional<int> packetHeaderSize() override { return 20; }
  int qualityReason() override { return 0; }
  int frozenTypeInApi() override { return 0; }
};

// Leaves out the tick, so that expected histories can be written as plain pairs of state and
// reason. The tick has its own test.
std::vector<std::pair<int, int>> statesOf(const std::vector<Change>& history) {
  std::vector<std::pair<int, int>> out;
  for (const Change& c : history) out.emplace_back(c.state, c.reason);
  return out;
}
using States = std::vector<std::pair<int, int>>;

class RemoteAudioTrack : public RemoteTrackFixture {};

TEST_F(RemoteAudioTrack, AttachFirstFrameDetachRecordStatesWithReasons) {
  ASSERT_TRUE(attach());
  ASSERT_NE(nullptr, stream());
  EXPECT_TRUE(stream()->started);
  EXPECT_EQ(1, playback_->retained);
  EXPECT_EQ(0u, playback_->params.local_ssrc);
  EXPECT_EQ(1234u, playback_->params.remote_ssrc);
  EXPECT_EQ("group", playback_->params.sync_group);
  EXPECT_EQ(rtc::REMOTE_AUDIO_STATE_STARTING, track_->getState());

  // The first decoded frame moves the track from starting to decoding; attaching alone does not.
  stream()->decode(std::vector<int16_t>(80, 100), 8000);
  stream()->decode(std::vector<int16_t>(80, 100), 8000);  // decoding again: nothing recorded
  EXPECT_EQ(rtc::REMOTE_AUDIO_STATE_DECODING, track_->getState());
  onMain([&] { track_->detach(rtc::REMOTE_AUDIO_REASON_REMOTE_OFFLINE); });
  EXPECT_EQ(nullptr, track_->receiveStreamForTest());
  EXPECT_EQ(1, playback_->destroyed);
  // The hold on the playback side taken by attach must be given back by detach, together with the
  // stream; otherwise the count would stay at 1.
  EXPECT_EQ(0, playback_->retained);

  // The pairs read starting, decoding and stopped, where 7 is the remote-offline reason given to
  // detach. The second decode adds no pair, since the state did not change.
  EXPECT_EQ((States{{1, 4}, {2, 4}, {0, 7}}), statesOf(track_->drainStateHistory()));
  EXPECT_TRUE(track_->drainStateHistory().empty());  // each change is drained once
}

TEST_F(RemoteAudioTrack, HistoryCarriesTheVirtualTick) {
  // Moves the clock away from its start, so that a tick stored as a fixed start value would not
  // match.
  xpal_vclock_advance(250);
  ASSERT_TRUE(attach());
  const auto history = track_->stateHistory();
  ASSERT_EQ(1u, history.size());
  EXPECT_EQ(static_cast<int64_t>(xpal_tick_now()), history[0].tick_ms);
}

class RemoteAudioTrackPeerFlag : public RemoteTrackFixture {
 protected:
  // The second option is the peer flag. Without it both the starting and the decoding entry carry
  // reason 6, where the default fixture gives 4.
  RemoteAudioTrackPeerFlag() : RemoteTrackFixture(RemoteTrackOptions{true, false}) {}
};

TEST_F(RemoteAudioTrackPeerFlag, StartReasonIsSixWithoutTheFlag) {
  ASSERT_TRUE(attach());
  stream()->decode(std::vector<int16_t>(80, 1), 8000);
  EXPECT_EQ((States{{1, 6}, {2, 6}}), statesOf(track_->stateHistory()));
}

class RemoteAudioTrackWithoutProcessor : public RemoteTrackFixture {
 protected:
  // The first option takes the audio processor away, which makes attach fail before there is a
  // stream.
  RemoteAudioTrackWithoutProcessor() : RemoteTrackFixture(RemoteTrackOptions{false, true}) {}
};

TEST_F(RemoteAudioTrackWithoutProcessor, AttachFailsDetachStillReportsStopped) {
  LogCapture logs;
  EXPECT_FALSE(attach());
  EXPECT_EQ(rtc::REMOTE_AUDIO_STATE_STOPPED, track_->getState());
  // Force a recorded change first so that the stop is visible.
  onMain([&] { track_->onFirstFrameDecoded(); });
  onMain([&] { track_->detach(rtc::REMOTE_AUDIO_REASON_LOCAL_MUTED); });
  // The failed attach left no entry of its own: the list starts with the forced decoding change,
  // and the stop follows although no stream was ever there.
  EXPECT_EQ((States{{2, 4}, {0, 3}}), statesOf(track_->stateHistory()));
  EXPECT_GE(logs.count("no audio processor available"), 2);
}

TEST_F(RemoteAudioTrack, RefusedStreamLeavesTheStateAlone) {
  // The playback side now refuses to create a stream. The starting entry must not be recorded
  // before a stream exists, or a failed attach would leave the track looking started.
  playback_->refuse = true;
  EXPECT_FALSE(attach());
  EXPECT_TRUE(track_->stateHistory().empty());
}

TEST_F(RemoteAudioTrack, FreezeSeenTwiceRecordsOnceAndRecoveryOnce) {
  StatsContext context;
  RemoteAudioTrackStatisticsHelper helper(&context, 42);
  ASSERT_TRUE(attach());
  onMain([&] { track_->setRemoteAudioTrackStatisticsHelper(&helper); });
  // Removes the starting entry, so the final comparison holds freeze changes alone.
  track_->drainStateHistory();
  rtc::RemoteAudioTrackStatistics stats;
  // The stream does not announce this by itself; the track reads the flag while it collects
  // statistics. The test therefore polls twice per value, once to see the change and once to show
  // that it is not repeated.
  stream()->stats.frozen = true;
  EXPECT_TRUE(track_->getStatistics(stats));
  EXPECT_TRUE(track_->getStatistics(stats));
  EXPECT_EQ(rtc::REMOTE_AUDIO_STATE_FROZEN, track_->getState());
  stream()->stats.frozen = false;
  EXPECT_TRUE(track_->getStatistics(stats));
  EXPECT_TRUE(track_->getStatistics(stats));
  // Frozen with reason 1, then decoding again with reason 2: four polls, two entries.
  EXPECT_EQ((States{{3, 1}, {2, 2}}), statesOf(track_->drainStateHistory()));
  EXPECT_EQ(42u, stats.uid);
  // A successful poll also leaves its result in the track, where it can be read again without
  // another query.
  EXPECT_EQ(42u, track_->lastStatistics().uid);
}

// The poll skips the history's lock while nothing is recorded: changes
// made on another thread meanwhile are each drained once, in order, by
// this poll or a later one.
TEST_F(RemoteAudioTrack, ChangesRecordedWhileThePollDrainsAreEachReportedOnceInOrder) {
  ASSERT_TRUE(attach());
  // Puts the track into decoding first, so that the writer's first freeze is a real change and the
  // recorded states alternate from the start.
  stream()->decode(std::vector<int16_t>(80, 100), 8000);
  track_->drainStateHistory();
  constexpr int kFreezes = 2000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kFreezes; ++i) {
      track_->onAudioFrozenStatusChange(true);
      track_->onAudioFrozenStatusChange(false);
    }
    done.store(true);
  });
  std::vector<Change> drained;
  while (!done.load()) {
    const std::vector<Change> some = track_->drainStateHistory();
    drained.insert(drained.end(), some.begin(), some.end());
  }
  writer.join();
  // The writer may record changes after the last poll and before it sets the flag. Draining once
  // more after the join picks those up, with no other thread writing.
  const std::vector<Change> rest = track_->drainStateHistory();
  drained.insert(drained.end(), rest.begin(), rest.end());
  ASSERT_EQ(static_cast<size_t>(2 * kFreezes), drained.size());
  for (size_t i = 0; i < drained.size(); ++i) {
    // Even positions must be freezes and odd ones recoveries. A lost, doubled or swapped entry
    // shifts this pattern, which the count of 2 x 2000 = 4000 alone would not reveal in every
    // case.
    ASSERT_EQ(i % 2 == 0 ? rtc::REMOTE_AUDIO_STATE_FROZEN : rtc::REMOTE_AUDIO_STATE_DECODING, drained[i].state) << i;
  }
  EXPECT_TRUE(track_->drainStateHistory().empty());
}

TEST_F(RemoteAudioTrack, StatisticsNeedAStreamAndAHelper) {
  rtc::RemoteAudioTrackStatistics stats;
  EXPECT_FALSE(track_->getStatistics(stats));  // detached
  ASSERT_TRUE(attach());
  EXPECT_FALSE(track_->getStatistics(stats));  // no helper
  // With the stream present but no helper, the call gives up before it looks at this flag, so no
  // freeze may be recorded.
  stream()->stats.frozen = true;
  EXPECT_FALSE(track_->getStatistics(stats));
  EXPECT_EQ(rtc::REMOTE_AUDIO_STATE_STARTING, track_->getState());  // freeze not examined
}

TEST_F(RemoteAudioTrack, QueriesAnswerDefaultsWhenTheTaskCannotRun) {
  ASSERT_TRUE(attach());
  // From here on work can no longer be handed to the track's queue. The calls must come back at
  // once with their default answers instead of waiting for a task that will not run.
  track_->dropReferenceForTest();
  rtc::RemoteAudioTrackStatistics stats;
  EXPECT_FALSE(track_->getStatistics(stats));
  EXPECT_EQ(rtc::REMOTE_AUDIO_STATE_STOPPED, track_->getState());
  int volume = 5;
  EXPECT_EQ(-1, track_->getPlayoutVolume(&volume));
  // A failed query leaves the caller's variable as it was, so the return value has to be checked
  // before the volume is used.
  EXPECT_EQ(5, volume);
  EXPECT_EQ(-1, track_->adjustPlayoutVolume(50, 0));
}

TEST_F(RemoteAudioTrack, SyncPlayoutDelayFirstValueLimitAndSmoothing) {
  EXPECT_EQ(-1, onMain([&] { return track_->updateSyncPlayoutDelay(200, 0, false); }));  // no stream
  ASSERT_TRUE(attach());
  // 400 is over the accepted limit and -5 is below zero. Both are refused and leave the smoothed
  // value at 0, on which the next result depends.
  EXPECT_EQ(-1, onMain([&] { return track_->updateSyncPlayoutDelay(400, 0, false); }));
  EXPECT_EQ(-1, onMain([&] { return track_->updateSyncPlayoutDelay(-5, 0, false); }));
  EXPECT_TRUE(stream()->sync_delays.empty());
  // Slow phase: (2 x 200 + 8 x 0) / 10.
  EXPECT_EQ(0, onMain([&] { return track_->updateSyncPlayoutDelay(200, 0, false); }));
  EXPECT_EQ(std::vector<int>{40}, stream()->sync_delays);
  // The alternative, preferred and larger, opens the fast phase: step
  // min(200 + 1600, 500) = 500 > 40 + 400, so (2 x 500 + 8 x 40) / 10.
  EXPECT_EQ(0, onMain([&] { return track_->updateSyncPlayoutDelay(100, 500, true); }));
  // (2 x 500 + 8 x 40) / 10 = 1320 / 10 = 132.
  EXPECT_EQ(132, stream()->sync_delays.back());
  // Fast phase, within 400 of the smoothed value: the mean (132 + 300) / 2.
  EXPECT_EQ(0, onMain([&] { return track_->updateSyncPlayoutDelay(300, 0, false); }));
  EXPECT_EQ(216, stream()->sync_delays.back());
  // Fast phase, below it: (92 x 216 + 8 x 100) / 100.
  EXPECT_EQ(0, onMain([&] { return track_->updateSyncPlayoutDelay(100, 0, false); }));
  // (92 x 216 + 8 x 100) / 100 = 20672 / 100, cut to 206. A fall is followed much more slowly than
  // a rise, and each expected value builds on the one before, so the calls cannot be reordered.
  EXPECT_EQ(206, stream()->sync_delays.back());
}

TEST_F(RemoteAudioTrack, MinPlayoutDelayRampsTheStreamTickByTick) {
  ASSERT_TRUE(attach());
  onMain([&] { track_->setMinPlayoutDelay(300, true, true); });
  xpal_vclock_advance(99);
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(stream()->min_delays.empty());
  xpal_vclock_advance(1);
  xpal_vclock_run_until_idle();
  xpal_vclock_advance(100);
  xpal_vclock_run_until_idle();
  // Time for three more ticks: the list must still end at 300, which shows that the ramp stopped
  // at its target.
  xpal_vclock_advance(300);
  xpal_vclock_run_until_idle();
  EXPECT_EQ((std::vector<int>{290, 300}), stream()->min_delays);
}

TEST_F(RemoteAudioTrack, MaxPlayoutDelayOnlyWhenChanged) {
  ASSERT_TRUE(attach());
  onMain([&] { track_->setMaxPlayoutDelay(10000); });
  onMain([&] { track_->setMaxPlayoutDelay(800); });
  onMain([&] { track_->setMaxPlayoutDelay(800); });
  // One of the three calls gets through: 10000 is not passed on, the first 800 is, and the second
  // 800 equals the value already set.
  EXPECT_EQ(std::vector<int>{800}, stream()->max_delays);
}

TEST_F(RemoteAudioTrack, MetadataReachesTheCallbackOnTheMainQueueOnly) {
  ASSERT_TRUE(attach());
  std::vector<std::pair<int, std::string>> seen;
  int on_main = 0;
  onMain([&] {
    track_->setAudioMetadataCallback([&](int kind, std::string text) {
      seen.emplace_back(kind, std::move(text));
      if (xpal_mpq_this() == xpal_mpq_main()) ++on_main;
    });
  });
  // The stream calls its metadata entry from a thread that is not the main queue, so the track has
  // to move the text over before the callback sees it.
  std::thread decoder([&] { stream()->metadata(3, "hello"); });
  decoder.join();
  // The thread has only queued the delivery; the callback runs when the main queue does, and seen
  // must not be read before that.
  xpal_vclock_run_until_idle();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(3, seen[0].first);
  EXPECT_EQ("hello", seen[0].second);
  EXPECT_EQ(1, on_main);

  // Metadata still queued when the track starts going (its reference is
  // dropped first) is never delivered.
  std::promise<void> gate;
  // Tasks are copyable function objects, and a plain future cannot be copied; the shared one can
  // be captured by value. While it waits, the task below holds the main queue, so the metadata
  // queued behind it stays undelivered until the gate opens.
  std::shared_future<void> open = gate.get_future().share();
  base::runOnQueue(xpal_mpq_main(), 0, "hold", [open](uint64_t, void*) { open.wait(); });
  // Copied out of the stream, so that the thread calls the entry itself and does not reach through
  // the stream object.
  std::function<void(int, std::string)> entry = stream()->metadata;
  std::thread late([&] { entry(4, "late"); });
  late.join();
  // Has to happen after the metadata was queued and before the gate opens; in any other order the
  // test would not cover a delivery overtaken by the track's end.
  track_->dropReferenceForTest();
  gate.set_value();
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, seen.size());
}

TEST_F(RemoteAudioTrack, FrameObserversNeedAStream) {
  AudioFrameObserverNode node(true);
  EXPECT_FALSE(onMain([&] { return track_->registerAudioFrameObserver(&node); }));
  ASSERT_TRUE(attach());
  EXPECT_FALSE(onMain([&] { return track_->registerAudioFrameObserver(nullptr); }));
  EXPECT_TRUE(onMain([&] { return track_->registerAudioFrameObserver(&node); }));
  stream()->decode(std::vector<int16_t>(160, 1000), 16000);
  webrtc::AudioFrame last;
  // The observer node sits in the stream's decode path and keeps the last frame: 160 samples per
  // channel are 10 ms at 16000 Hz.
  EXPECT_EQ(0, node.node().GetLastFrame(&last));
  EXPECT_EQ(160u, last.samples_per_channel_);
  EXPECT_TRUE(onMain([&] { return track_->unregisterAudioFrameObserver(&node); }));
}

TEST_F(RemoteAudioTrack, NormalModeHandsPacketsToTheSource) {
  ASSERT_TRUE(attach());
  // In this mode the packet goes on to the network source together with the ssrc given by the
  // caller; the pass-through receivers take no part.
  track_->deliverPacket(audioPacket(0, 1, std::string(40, 'x')), 1234);
  EXPECT_EQ(1, source_->delivered.load());
  EXPECT_EQ(1234u, source_->last_ssrc.load());
}

// The stream manager replaces and drops the network node on a new call
// while the network thread still delivers: the shared hold keeps every
// node a delivery picked alive until it returns.
TEST_F(RemoteAudioTrack, SourceSwappedDuringDeliveriesStaysAlive) {
  ASSERT_TRUE(attach());
  std::atomic<bool> stop{false};
  std::atomic<int> deliveries{0};
  std::thread network([&] {
    const rtc::audio_packet_t packet = audioPacket(0, 1, std::string(100, 'p'));
    while (!stop.load()) {
      track_->deliverPacket(packet, 1234);
      deliveries.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The swap runs on the main queue while the thread above keeps delivering, so a delivery can
    // overlap the change of source. Attaching again while attached puts the new source in place.
    onMain([&] {
      auto next = info();
      next.network_source = std::make_shared<PacketDestinationDouble>();
      source_.reset();  // the manager's own reference goes
      track_->attach(next);
    });
  }
  while (deliveries.load() < 1000) std::this_thread::yield();
  // Must come before the join, because the thread loops until it sees this flag.
  stop = true;
  network.join();
  EXPECT_GE(deliveries.load(), 1000);
}

// ---- controls ---------------------------------------------------------------

class RemoteAudioTrackControls : public RemoteTrackFixture {
 protected:
  static int64_t await(base::XpalAres& ares) { return wait(ares); }
};

TEST_F(RemoteAudioTrackControls, FiltersOnlyAtTheRemotePlaybackPosition) {
  ASSERT_TRUE(attach());
  auto filter = makeFilter("spatial_audio_remote_playback");
  LogCapture logs;
  // An id of 0 is enough here: the position is refused at the call itself, so there is no
  // completion to wait for.
  for (int position : {0, 1}) {
    EXPECT_FALSE(track_->addAudioFilter(filter, position, 0)) << position;
  }
  EXPECT_EQ(2, logs.count("unsupported position"));
  EXPECT_EQ(2, logs.count("filter:spatial_audio_remote_playback"));
  base::XpalAres added;
  EXPECT_TRUE(track_->addAudioFilter(filter, 2, added.id()));
  // For adding and removing a filter the completion value is 1 on success, unlike the calls below
  // that complete with 0.
  EXPECT_EQ(1, await(added));
  // The lookup goes by name and ignores the position, so even 7 finds the filter that was added at
  // 2.
  for (int position : {0, 1, 2, 7}) {
    EXPECT_EQ(filter.get(), track_->getAudioFilter("spatial_audio_remote_playback", position).get());
  }
  EXPECT_EQ(nullptr, track_->getAudioFilter("", 2).get());
  EXPECT_EQ(nullptr, track_->getAudioFilter(nullptr, 2).get());
  EXPECT_FALSE(track_->addAudioFilter(nullptr, 2, 0));
  base::XpalAres removed;
  EXPECT_TRUE(track_->removeAudioFilter(filter, 5, removed.id()));  // position not checked
  EXPECT_EQ(1, await(removed));
  EXPECT_EQ(nullptr, track_->getAudioFilter("spatial_audio_remote_playback", 2).get());
}

TEST_F(RemoteAudioTrackControls, EnableFilterArgumentsAndTrace) {
  ASSERT_TRUE(attach());
  auto filter = makeFilter("noise_remote_playback");
  base::XpalAres added;
  track_->addAudioFilter(filter, 2, added.id());
  await(added);
  LogCapture logs;
  EXPECT_EQ(-2, track_->enableAudioFilter("", true, 2, 0));
  EXPECT_EQ(-2, track_->enableAudioFilter(nullptr, true, 2, 0));
  EXPECT_EQ(0, logs.count("enableAudioFilter("));  // refused before the trace
  // The name is acceptable, so the call is traced first and then refused for its position. The
  // order of the checks is visible in the log.
  EXPECT_EQ(-2, track_->enableAudioFilter("noise_remote_playback", true, 1, 0));
  EXPECT_EQ(1, logs.count("id: noise_remote_playback, enable: 1, position:1"));
  base::XpalAres off;
  EXPECT_EQ(0, track_->enableAudioFilter("noise_remote_playback", false, 2, off.id()));
  EXPECT_EQ(0, await(off));
  EXPECT_FALSE(filter->isEnabled());
  base::XpalAres unknown;
  // Whether the filter exists is found out later, in the queued task. The call itself returns 0
  // and the -2 arrives through the completion, so callers must look at both.
  EXPECT_EQ(0, track_->enableAudioFilter("absent", false, 2, unknown.id()));
  EXPECT_EQ(-2, await(unknown));
}

TEST_F(RemoteAudioTrackControls, FilterPropertiesChecksAndClampedSize) {
  ASSERT_TRUE(attach());
  auto filter = makeFilter("eq_remote_playback");
  base::XpalAres added;
  track_->addAudioFilter(filter, 2, added.id());
  await(added);
  // An empty key and a wrong position are both answered at the call with -2, before anything is
  // queued.
  EXPECT_EQ(-2, track_->setFilterProperty("eq_remote_playback", "", "1", 2, 0));
  EXPECT_EQ(-2, track_->setFilterProperty("eq_remote_playback", "k", "1", 0, 0));
  base::XpalAres set;
  EXPECT_EQ(0, track_->setFilterProperty("eq_remote_playback", "k", "{\"v\":12}", 2, set.id()));
  EXPECT_EQ(0, await(set));

  char buf[64] = {};
  EXPECT_EQ(-2, track_->getFilterProperty("eq_remote_playback", "k", nullptr, 64, 2));
  EXPECT_EQ(-2, track_->getFilterProperty("eq_remote_playback", "k", buf, 64, 1));
  // A zero-length buffer passes the checks; the filter refuses it.
  EXPECT_EQ(-3, track_->getFilterProperty("eq_remote_playback", "k", buf, 0, 2));
  EXPECT_EQ(0, track_->getFilterProperty("eq_remote_playback", "k", buf, sizeof buf, 2));
  EXPECT_STREQ("{\"v\":12}", buf);
  // A size above INT_MAX reaches the filter as INT_MAX, not as a negative.
  std::memset(buf, 0, sizeof buf);
  // The real buffer has 64 bytes, while the size passed is merely the limit the filter is told. It
  // writes the 8 characters of the stored text and a terminator.
  EXPECT_EQ(0, track_->getFilterProperty("eq_remote_playback", "k", buf,
                                         static_cast<size_t>(INT_MAX) + 10, 2));
  EXPECT_STREQ("{\"v\":12}", buf);
  // The getter hands its result back directly, so an unknown filter shows in the return value and
  // not through a completion as with the setters.
  EXPECT_EQ(-2, track_->getFilterProperty("absent", "k", buf, sizeof buf, 2));

  // 64 KB ids, keys and values are carried whole.
  const std::string big(65536, 'a');
  base::XpalAres big_set;
  EXPECT_EQ(0, track_->setFilterProperty("eq_remote_playback", big.c_str(), big.c_str(), 2,
                                         big_set.id()));
  EXPECT_EQ(0, await(big_set));
  // One byte more than the text, 65537 in all, leaves room for the terminator that the conversion
  // to a string below relies on.
  std::vector<char> out(big.size() + 1);
  EXPECT_EQ(0, track_->getFilterProperty("eq_remote_playback", big.c_str(), out.data(), out.size(), 2));
  EXPECT_EQ(big, std::string(out.data()));
  base::XpalAres big_enable;
  EXPECT_EQ(0, track_->enableAudioFilter(big.c_str(), true, 2, big_enable.id()));
  // No filter has this long name, so the expected answer is the one for an unknown filter.
  EXPECT_EQ(-2, await(big_enable));
}

TEST_F(RemoteAudioTrackControls, SpatialAudioNeedsItsFilter) {
  ASSERT_TRUE(attach());
  base::XpalAres missing;
  EXPECT_EQ(0, track_->enableSpatialAudio(true, missing.id()));
  EXPECT_EQ(-1, await(missing));
  base::XpalAres missing_params;
  EXPECT_EQ(0, track_->setRemoteUserSpatialAudioParams(rtc::SpatialAudioParams{}, missing_params.id()));
  EXPECT_EQ(-1, await(missing_params));

  auto filter = makeFilter("spatial_audio_remote_playback");
  // Switched off before it is added, so that finding it enabled at the end can only be the work of
  // enableSpatialAudio.
  filter->setEnabled(false);
  base::XpalAres added;
  track_->addAudioFilter(filter, 2, added.id());
  await(added);
  base::XpalAres on;
  EXPECT_EQ(0, track_->enableSpatialAudio(true, on.id()));
  EXPECT_EQ(0, await(on));
  EXPECT_TRUE(filter->isEnabled());
}

// The spatial filter double keeps what setProperty received under a null key.
class SpatialFilter : public local_track_support::FilterDouble {
 public:
  SpatialFilter() : FilterDouble("spatial_audio_remote_playback") {}
  // The track sends the spatial parameters as one JSON text under a null key. Other keys go on to
  // the base double, so ordinary properties behave as in the other tests.
  int setProperty(const char* key, const void* buf, int size) override {
    if (key != nullptr) return FilterDouble::setProperty(key, buf, size);
    // Takes exactly the given number of bytes and does not look for a terminator.
    json.assign(static_cast<const char*>(buf), static_cast<size_t>(size));
    return 0;
  }
  std::string json;
};

TEST_F(RemoteAudioTrackControls, SpatialParamsAsJsonEvenWithoutFields) {
  ASSERT_TRUE(attach());
  zorva_refptr<SpatialFilter> filter(new service::RefCountedObject<SpatialFilter>());
  base::XpalAres added;
  track_->addAudioFilter(filter, 2, added.id());
  await(added);
  base::XpalAres none;
  // Parameters with no field set are not skipped: the filter still receives a text, marked as
  // having nothing set.
  EXPECT_EQ(0, track_->setRemoteUserSpatialAudioParams(rtc::SpatialAudioParams{}, none.id()));
  EXPECT_EQ(0, await(none));
  EXPECT_NE(std::string::npos, filter->json.find("\"_params_seted\":false")) << filter->json;

  rtc::SpatialAudioParams params;
  // JSON has no way to write this value as a number. The text must not contain it, while the
  // finite distance keeps the parameters marked as set.
  params.speaker_azimuth.set(std::nan(""));
  params.speaker_distance.set(2.5);
  base::XpalAres some;
  EXPECT_EQ(0, track_->setRemoteUserSpatialAudioParams(params, some.id()));
  EXPECT_EQ(0, await(some));
  EXPECT_NE(std::string::npos, filter->json.find("\"_params_seted\":true")) << filter->json;
  EXPECT_EQ(std::string::npos, filter->json.find("nan")) << filter->json;
}

TEST_F(RemoteAudioTrackControls, ReceiverInNormalModeCompletesAresWithMinusOne) {
  ASSERT_TRUE(attach());
  struct Receiver : rtc::IRemoteMediaPacketReceiver {
    bool onMediaPacket(const uint8_t*, size_t, const rtc::MediaPacketInfo&) override { return true; }
  } receiver;
  base::XpalAres ares;
  // The request is queued, hence 0; that the track is in normal mode is reported through the
  // completion. Unregistering has no completion and returns its -1 directly.
  EXPECT_EQ(0, track_->registerMediaPacketReceiver(&receiver, ares.id()));
  EXPECT_EQ(-1, await(ares));
  EXPECT_EQ(-1, track_->unregisterMediaPacketReceiver(&receiver));
}

TEST_F(RemoteAudioTrackControls, EqualAccelerationReachesTheStreamOnce) {
  ASSERT_TRUE(attach());
  for (int i = 0; i < 2; ++i) {
    base::XpalAres a;
    EXPECT_EQ(0, track_->adjustAudioAcceleration(60, a.id()));
    EXPECT_EQ(0, await(a));
    base::XpalAres d;
    EXPECT_EQ(0, track_->adjustAudioDeceleration(70, d.id()));
    EXPECT_EQ(0, await(d));
  }
  // The loop sends the same pair twice, yet one entry arrives in each list, since an equal value
  // is still reported as success but not passed on.
  EXPECT_EQ(std::vector<int>{60}, stream()->accelerations);
  EXPECT_EQ(std::vector<int>{70}, stream()->decelerations);
  // The start value 100 is not sent again.
  base::XpalAres a;
  track_->adjustAudioAcceleration(100, a.id());
  await(a);
  base::XpalAres b;
  track_->adjustAudioAcceleration(100, b.id());
  await(b);
  // After 60, the first 100 is a change and goes through; the second equals it and is dropped.
  EXPECT_EQ((std::vector<int>{60, 100}), stream()->accelerations);
}

TEST_F(RemoteAudioTrackControls, VolumeNullPointerAndNoStream) {
  LogCapture logs;
  EXPECT_EQ(-2, track_->getPlayoutVolume(nullptr));
  EXPECT_EQ(1, logs.count("volume: nullptr"));
  int volume = 3;
  EXPECT_EQ(-8, track_->getPlayoutVolume(&volume));
  base::XpalAres ares;
  // Without a stream the setter accepts the call and completes with -8, whereas the getter above
  // returns -8 itself.
  EXPECT_EQ(0, track_->adjustPlayoutVolume(50, ares.id()));
  EXPECT_EQ(-8, await(ares));
  ASSERT_TRUE(attach());
  EXPECT_EQ(0, track_->getPlayoutVolume(&volume));
  // The volume starts at 100, so the 50 that failed before the attach was not remembered and
  // applied later.
  EXPECT_EQ(100, volume);
}

TEST_F(RemoteAudioTrackControls, HalfVolumeLowersTheDecodedToneBySixDecibels) {
  ASSERT_TRUE(attach());
  const std::vector<int16_t> in = remote_track_support::tone(48000, 1000, 8000);
  const double before = remote_track_support::rms(stream()->decode(in, 48000));
  base::XpalAres ares;
  EXPECT_EQ(0, track_->adjustPlayoutVolume(50, ares.id()));
  EXPECT_EQ(0, await(ares));
  // The gain may glide in over a frame; measure once it has settled.
  stream()->decode(in, 48000);
  const double after = remote_track_support::rms(stream()->decode(in, 48000));
  // Half the amplitude is 20 x log10(0.5) = -6.02 dB, which lies within the tolerance of 0.1
  // around -6.0.
  const double db = 20.0 * std::log10(after / before);
  EXPECT_NEAR(-6.0, db, 0.1);
  int volume = 0;
  EXPECT_EQ(0, track_->getPlayoutVolume(&volume));
  EXPECT_EQ(50, volume);
}

TEST_F(RemoteAudioTrackControls, VoicePositionIsAcceptedAndIgnored) {
  base::XpalAres ares;
  // No attach comes before this: the call completes with 0 even without a stream, because it
  // changes nothing.
  EXPECT_EQ(0, track_->setRemoteVoicePosition(0.5f, 1.0f, ares.id()));
  EXPECT_EQ(0, await(ares));
  EXPECT_FALSE(track_->addAudioSink(nullptr, rtc::AudioSinkWants{}, 0));
  EXPECT_FALSE(track_->removeAudioSink(nullptr, 0));
}

}  // namespace harness_remote_audio_track_test
}  // namespace zorva::audio
