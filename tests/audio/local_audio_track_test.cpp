// The local track base and the PCM track: marshalling (a refused binding, a
// refused post, a task left to run free-only), filters that change only
// while disabled, the built-in effect codes, the unsupported defaults; then
// the PCM track's volumes, its send source across re-attaches, the send and
// local-playback delays, local playback ended by disabling, sinks, and an
// audio state that refuses the send source.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <future>
#include <thread>

#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "audio/tracks/local_audio_track_pcm_impl.h"
#include "fakes/service_log_capture.h"
#include "local_track_support.h"

namespace zorva::audio {
namespace harness_local_audio_track_test {

using local_track_support::AudioStateDouble;
using local_track_support::constantBlock;
using local_track_support::EngineDouble;
using local_track_support::makeFilter;
using local_track_support::SinkDouble;
using local_track_support::TrackClockFixture;
using LogCapture = zorva::testing::ServiceLogCapture;

// The base alone, with a post-processing composite as only the microphone
// track has, and a count of the enable bodies that ran.
class BaseTrack : public LocalAudioTrackImpl {
 public:
  explicit BaseTrack(std::atomic<int>* bodies = nullptr) : bodies_(bodies) {
    addComposite(kPostProcessingPosition, "post", 10001);
  }
  int setEnabledLLApiInternal(bool enable) override {
    if (bodies_ != nullptr) ++*bodies_;
    return LocalAudioTrackImpl::setEnabledLLApiInternal(enable);
  }

 private:
  std::atomic<int>* bodies_;
};

// Owned by the test, not counted.
class UncountedBaseTrack final : public BaseTrack {
 public:
  using BaseTrack::BaseTrack;
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return false; }
};

class LocalAudioTrack : public TrackClockFixture {
 protected:
  zorva_refptr<BaseTrack> track_{new service::RefCountedObject<BaseTrack>()};
};

TEST_F(LocalAudioTrack, AsyncFormReturnsPostedAndHandsTheBodyResultToAres) {
  base::XpalAres added;
  ASSERT_TRUE(track_->addAudioFilter(makeFilter("a"), kPostProcessingPosition, added.id()));
  ASSERT_EQ(0, wait(added));
  base::XpalAres ares;
  EXPECT_EQ(0, track_->setEnabled(true, ares.id()));
  EXPECT_EQ(0, wait(ares));
  EXPECT_TRUE(track_->isEnabled());
  // The same state again changes nothing and still answers 0.
  base::XpalAres again;
  EXPECT_EQ(0, track_->setEnabled(true, again.id()));
  EXPECT_EQ(0, wait(again));
  // The composites follow the track.
  EXPECT_TRUE(track_->compositeForTest(kPostProcessingPosition)->isEnabled());
}

TEST_F(LocalAudioTrack, RefusedBindingPostsNothing) {
  // A result handle that does not exist cannot be bound to the track.
  const xpal_ref_t bogus = 0x7ffffff0;
  EXPECT_EQ(-1, track_->setEnabled(true, bogus));
  EXPECT_FALSE(track_->addAudioFilter(makeFilter("f"), kPostProcessingPosition, bogus));
  xpal_vclock_run_until_idle();
  EXPECT_FALSE(track_->isEnabled());
}

TEST_F(LocalAudioTrack, RefusedPostReturnsMinusOneAndGettersFallBack) {
  // Without a main queue nothing can be posted.
  xpal_main_put();
  xpal_vclock_run_until_idle();
  EXPECT_EQ(-1, track_->setEnabled(true, 0));
  EXPECT_FALSE(track_->removeAudioFilter(makeFilter("f"), kPostProcessingPosition, 0));
  EXPECT_FALSE(track_->isEnabled());
  EXPECT_EQ(0u, track_->GetStats().source_id);
  EXPECT_EQ(nullptr, track_->getAudioFilter("f", kPostProcessingPosition).get());
  char buf[8] = {};
  EXPECT_LT(track_->getFilterProperty("f", "k", buf, sizeof(buf), kPostProcessingPosition), 0);
  xpal_main_get();
}

TEST_F(LocalAudioTrack, TaskQueuedBeforeDestructionRunsFreeOnly) {
  std::atomic<int> bodies{0};
  auto* track = new UncountedBaseTrack(&bodies);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const int main = xpal_mpq_main();
  std::atomic<bool> blocking{false};
  ASSERT_EQ(0, base::runOnQueue(main, 0, "block", [released, &blocking](uint64_t, void*) {
              blocking = true;
              released.wait();
            }));
  while (!blocking.load()) std::this_thread::yield();
  ASSERT_EQ(0, track->setEnabled(true, 0));
  std::thread killer([track] { delete track; });
  // The destructor drops the track's reference before it queues its own
  // teardown behind the body.
  while (xpal_mpq_pending_count(main) < 2) std::this_thread::yield();
  release.set_value();
  killer.join();
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0, bodies.load());
}

TEST_F(LocalAudioTrack, FiltersChangeOnlyWhileDisabled) {
  auto add = [&](const char* name, int position) {
    base::XpalAres ares;
    if (!track_->addAudioFilter(makeFilter(name), position, ares.id())) return int64_t{-100};
    return wait(ares);
  };
  EXPECT_EQ(0, add("a", kPostProcessingPosition));
  base::XpalAres on;
  track_->setEnabled(true, on.id());
  wait(on);
  EXPECT_EQ(-1, add("b", kPostProcessingPosition));
  base::XpalAres removing;
  EXPECT_TRUE(track_->removeAudioFilter(track_->getAudioFilter("a", kPostProcessingPosition),
                                        kPostProcessingPosition, removing.id()));
  EXPECT_EQ(-1, wait(removing));
  base::XpalAres off;
  track_->setEnabled(false, off.id());
  wait(off);
  EXPECT_EQ(0, add("b", kPostProcessingPosition));
  // Positions the track has no composite at fail without a log line.
  for (int position : {-1, 3, 99}) EXPECT_EQ(-1, add("c", position)) << position;
  EXPECT_FALSE(track_->addAudioFilter(nullptr, kPostProcessingPosition, 0));
  EXPECT_FALSE(track_->removeAudioFilter(nullptr, kPostProcessingPosition, 0));
}

TEST_F(LocalAudioTrack, EffectTypeFollowsTheFirstEnabledBuiltInFilter) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> filters;  // name, "parameter"
    int code;
  };
  const Case cases[] = {
      {"no filter", {}, 0},
      {"virtual stereo", {{"virtual_stereo_post", nullptr}}, 501},
      {"three dim 45", {{"three_dim_voice_post", "[45, 0]"}}, 1203},
      {"three dim 0 decides before a later stereo",
       {{"three_dim_voice_post", "[0, 0]"}, {"virtual_stereo_post", nullptr}},
       0},
      {"unknown names are skipped", {{"my_filter", nullptr}, {"virtual_stereo_post", nullptr}}, 501},
  };
  for (const Case& c : cases) {
    zorva_refptr<BaseTrack> track(new service::RefCountedObject<BaseTrack>());
    for (const auto& [name, parameter] : c.filters) {
      auto filter = makeFilter(name);
      if (parameter != nullptr) filter->setProperty("parameter", parameter, static_cast<int>(strlen(parameter)));
      base::XpalAres ares;
      ASSERT_TRUE(track->addAudioFilter(filter, kPostProcessingPosition, ares.id()));
      ASSERT_EQ(0, wait(ares)) << c.what;
    }
    const rtc::LocalAudioTrackStats stats = track->GetStats();
    EXPECT_EQ(c.code, stats.effect_type) << c.what;
    EXPECT_TRUE(stats.enabled);
  }
  // A track with no post-processing composite reports 0.
  zorva_refptr<LocalAudioTrackPcmImpl> pcm(
      new service::RefCountedObject<LocalAudioTrackPcmImpl>(zorva_refptr<rtc::IAudioPcmDataSender>()));
  EXPECT_EQ(0, pcm->GetStatsLLApiInternal().effect_type);
}

TEST_F(LocalAudioTrack, UnsupportedOperationsAnswerMinusFourAndChangeNothing) {
  int volume = 55;
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"adjustPlayoutVolume", [&] { return track_->adjustPlayoutVolume(50, 0); }},
      {"getPlayoutVolume", [&] { return track_->getPlayoutVolume(&volume); }},
      {"adjustPublishVolume", [&] { return track_->adjustPublishVolume(50, 0); }},
      {"getPublishVolume", [&] { return track_->getPublishVolume(&volume); }},
      {"enableLocalPlayback", [&] { return track_->enableLocalPlayback(true, true, 0); }},
      {"enableEarMonitor", [&] { return track_->enableEarMonitor(true, 1, 0); }},
      {"registerTrackObserver", [&] { return track_->registerTrackObserver(nullptr, 0); }},
      {"unregisterTrackObserver", [&] { return track_->unregisterTrackObserver(nullptr); }},
      {"setExtraAudioDelay", [&] { return track_->setExtraAudioDelay(10, 0); }},
      {"enableMusicMode", [&] { return track_->enableMusicMode(true); }},
      {"setDetachOption", [&] { return track_->setDetachOption({}); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(-4, call()) << name;
  EXPECT_EQ(0, volume);
  EXPECT_EQ(-2, track_->getPlayoutVolume(nullptr));
  EXPECT_EQ(-2, track_->getPublishVolume(nullptr));
  EXPECT_FALSE(track_->addAudioSink(nullptr, {}, 0));
  EXPECT_EQ(rtc::LOCAL_AUDIO_STREAM_STATE_STOPPED, track_->getState());
  EXPECT_TRUE(track_->getPacketSendStats(nullptr));
  EXPECT_FALSE(track_->isMediaPacketTrack());
  EXPECT_FALSE(track_->isEncodedFrameTrack());
}

TEST_F(LocalAudioTrack, BadFilterArgumentsAreRefusedBeforePosting) {
  LogCapture log;
  char buf[16] = {};
  EXPECT_EQ(-2, track_->enableAudioFilter(nullptr, true, 1, 0));
  EXPECT_EQ(-2, track_->enableAudioFilter("", true, 1, 0));
  EXPECT_EQ(-2, track_->setFilterProperty("a", "", "1", 1, 0));
  EXPECT_EQ(-2, track_->setFilterProperty("a", "k", nullptr, 1, 0));
  EXPECT_EQ(-2, track_->getFilterProperty("a", "", buf, sizeof(buf), 1));
  EXPECT_EQ(-2, track_->getFilterProperty("a", "k", nullptr, 0, 1));
  EXPECT_EQ(nullptr, track_->getAudioFilter(nullptr, 1).get());
  EXPECT_EQ(nullptr, track_->getAudioFilter("", 1).get());
  EXPECT_EQ(1, log.count("input name is nullptr when trying to get audio filter"));
  EXPECT_EQ(1, log.count("input name is empty string when trying to get audio filter"));
  // Missing composites and filters answer -2 through the result handle.
  for (int position : {-1, 99, 1}) {
    base::XpalAres ares;
    ASSERT_EQ(0, track_->enableAudioFilter("missing", true, position, ares.id()));
    EXPECT_EQ(-2, wait(ares)) << position;
  }
  // An empty (but present) output buffer is accepted; the filter decides.
  auto filter = makeFilter("p");
  filter->setProperty("k", "12", 2);
  base::XpalAres added;
  track_->addAudioFilter(filter, 1, added.id());
  wait(added);
  EXPECT_EQ(-3, track_->getFilterProperty("p", "k", buf, 0, 1));
  EXPECT_EQ(0, track_->getFilterProperty("p", "k", buf, sizeof(buf), 1));
  EXPECT_STREQ("12", buf);
  base::XpalAres set;
  EXPECT_EQ(0, track_->setFilterProperty("p", "k", "34", 1, set.id()));
  EXPECT_EQ(0, wait(set));
  EXPECT_EQ(0, track_->getFilterProperty("p", "k", buf, sizeof(buf), 1));
  EXPECT_STREQ("34", buf);
}

// ---- PCM track ----

class PcmLocalAudioTrack : public TrackClockFixture {
 protected:
  PcmLocalAudioTrack() {
    setTrackEngine(engine_);
    sender_ = zorva_refptr<AudioPcmDataSenderImpl>(new service::RefCountedObject<AudioPcmDataSenderImpl>());
    track_ = zorva_refptr<LocalAudioTrackPcmImpl>(new service::RefCountedObject<LocalAudioTrackPcmImpl>(
        zorva_refptr<rtc::IAudioPcmDataSender>(sender_.get())));
  }
  ~PcmLocalAudioTrack() override {
    track_ = nullptr;
    sender_ = nullptr;
  }
  void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }
  int64_t body(const std::function<int(xpal_ref_t)>& call) {
    base::XpalAres ares;
    EXPECT_EQ(0, call(ares.id()));
    return wait(ares);
  }
  void send(int16_t value, int frames = 1) {
    const auto block = constantBlock(48000, 2, value);
    for (int i = 0; i < frames; ++i) {
      ASSERT_EQ(0, sender_->sendAudioPcmDataDirect(block.data(), 0, 0, 480, rtc::TWO_BYTES_PER_SAMPLE,
                                                   2, 48000));
    }
  }
  // One pull of `source` at 48 kHz: the first sample, or -1 when muted.
  static int pull(AudioNodeMixerSource* source) {
    webrtc::AudioFrame frame;
    if (source->GetAudioFrameWithInfo(48000, &frame) != webrtc::AudioMixer::Source::AudioFrameInfo::kNormal) {
      return -1;
    }
    return frame.data()[0];
  }

  std::shared_ptr<EngineDouble> engine_ = std::make_shared<EngineDouble>();
  std::shared_ptr<AudioStateDouble> uplink_ = std::make_shared<AudioStateDouble>();
  zorva_refptr<AudioPcmDataSenderImpl> sender_;
  zorva_refptr<LocalAudioTrackPcmImpl> track_;
};

TEST_F(PcmLocalAudioTrack, VolumesClampAndSetTheGains) {
  onMain([&] { track_->attach(uplink_, nullptr, 7); });
  const struct {
    int in;
    int stored;
    float gain;
  } cases[] = {{150, 100, 1.0f}, {-5, 0, 0.0f}, {INT_MIN, 0, 0.0f}, {INT_MAX, 100, 1.0f}, {40, 40, 0.4f}};
  for (const auto& c : cases) {
    EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->adjustPublishVolume(c.in, a); }));
    EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->adjustPlayoutVolume(c.in, a); }));
    int publish = -1, playout = -1;
    EXPECT_EQ(0, track_->getPublishVolume(&publish));
    EXPECT_EQ(0, track_->getPlayoutVolume(&playout));
    EXPECT_EQ(c.stored, publish) << c.in;
    EXPECT_EQ(c.stored, playout) << c.in;
    EXPECT_FLOAT_EQ(c.gain, track_->sendSourceForTest()->getVolume());
    EXPECT_FLOAT_EQ(c.gain, track_->localPlaybackSourceForTest()->getVolume());
  }
  EXPECT_EQ(-8, track_->getPlayoutVolume(nullptr));
  EXPECT_EQ(-8, track_->getPublishVolume(nullptr));
}

TEST_F(PcmLocalAudioTrack, SendSourceIsKeptAcrossReattachWithTheNewId) {
  LogCapture log;
  onMain([&] { track_->attach(uplink_, nullptr, 7); });
  AudioNodeMixerSource* first = track_->sendSourceForTest();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1, log.count("id pcm_source_7"));
  EXPECT_EQ(7, first->Ssrc());
  EXPECT_EQ(1u, uplink_->uplinkCount());
  onMain([&] { track_->attach(uplink_, nullptr, 8); });
  EXPECT_EQ(1, log.count("Local audio pcm track has been published"));
  onMain([&] { track_->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_EQ(0u, uplink_->uplinkCount());
  onMain([&] { track_->detach(rtc::DetachReason::kUnpublished); });
  EXPECT_EQ(1, log.count("Local audio pcm track has not been published"));
  onMain([&] { track_->attach(uplink_, nullptr, 9); });
  EXPECT_EQ(first, track_->sendSourceForTest());
  EXPECT_EQ(9, first->Ssrc());
  EXPECT_EQ(0, log.count("pcm_source_9"));
  EXPECT_EQ(9u, track_->GetStats().source_id);
}

TEST_F(PcmLocalAudioTrack, SendWaitsForTwoHundredSixtyAndPlaybackForOneHundredSixtyMs) {
  onMain([&] { track_->attach(uplink_, nullptr, 7); });
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  AudioNodeMixerSource* send_source = track_->sendSourceForTest();
  AudioNodeMixerSource* playback = track_->localPlaybackSourceForTest();
  // One frame short of each delay: both stay silent.
  send(1000, 15);
  EXPECT_EQ(-1, pull(playback));
  send(1000, 1);
  EXPECT_EQ(1000, pull(playback));
  send(1000, 9);
  EXPECT_EQ(-1, pull(send_source));
  send(1000, 1);
  EXPECT_EQ(1000, pull(send_source));
  EXPECT_EQ(1, engine_->state->playback.sourceCount());
}

TEST_F(PcmLocalAudioTrack, DisablingEndsLocalPlaybackWithOneLogLine) {
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->setEnabled(true, a); }));
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  EXPECT_EQ(1, engine_->state->playback.sourceCount());
  EXPECT_TRUE(engine_->state->playout.load());
  LogCapture log;
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  EXPECT_EQ(1, log.count("local playback has been enabled."));
  EXPECT_EQ(0, body([&](xpal_ref_t a) { return track_->setEnabled(false, a); }));
  EXPECT_EQ(0, engine_->state->playback.sourceCount());
  EXPECT_FALSE(engine_->state->playout.load());
  EXPECT_FALSE(track_->localPlaybackEnabledForTest());
  EXPECT_EQ(1, log.count("local playback has been disabled."));
}

TEST_F(PcmLocalAudioTrack, LocalPlaybackNeedsAnEngineWithADevice) {
  engine_->device_module = false;
  EXPECT_EQ(-8, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  engine_->device_module = true;
  engine_->state->has_playback = false;
  EXPECT_EQ(-8, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  setTrackEngine(nullptr);
  EXPECT_EQ(-1, body([&](xpal_ref_t a) { return track_->enableLocalPlayback(true, true, a); }));
  EXPECT_FALSE(track_->localPlaybackEnabledForTest());
}

TEST_F(PcmLocalAudioTrack, SinkAddedTwiceKeepsOneAdapterAndGetsFrames) {
  LogCapture log;
  zorva_refptr<SinkDouble> sink(new service::RefCountedObject<SinkDouble>());
  for (int i = 0; i < 2; ++i) {
    base::XpalAres ares;
    EXPECT_TRUE(track_->addAudioSink(zorva_refptr<rtc::IAudioSinkBase>(sink.get()), {}, ares.id()));
    EXPECT_EQ(0, wait(ares));
  }
  EXPECT_EQ(1u, track_->sinkCountForTest());
  EXPECT_EQ(1, log.count("already exists"));
  send(321, 3);
  EXPECT_EQ(3, sink->frames);
  EXPECT_EQ(321, sink->first_sample);
  zorva_refptr<SinkDouble> stranger(new service::RefCountedObject<SinkDouble>());
  base::XpalAres unknown;
  EXPECT_TRUE(track_->removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>(stranger.get()), unknown.id()));
  EXPECT_EQ(0, wait(unknown));
  base::XpalAres known;
  EXPECT_TRUE(track_->removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>(sink.get()), known.id()));
  EXPECT_EQ(0, wait(known));
  EXPECT_EQ(0u, track_->sinkCountForTest());
  send(1, 1);
  EXPECT_EQ(3, sink->frames);
  EXPECT_FALSE(track_->addAudioSink(nullptr, {}, 0));
  EXPECT_FALSE(track_->removeAudioSink(nullptr, 0));
}

TEST_F(PcmLocalAudioTrack, RefusedSendSourceLeavesTheTrackUnpublished) {
  LogCapture log;
  uplink_->refuse = true;
  onMain([&] { track_->attach(uplink_, nullptr, 7); });
  EXPECT_FALSE(track_->publishedForTest());
  EXPECT_EQ(1, log.count("Add mixer pcm source failed"));
  uplink_->refuse = false;
  onMain([&] { track_->attach(uplink_, nullptr, 7); });
  EXPECT_TRUE(track_->publishedForTest());
}

TEST_F(PcmLocalAudioTrack, StatsBeforeAttachFollowTheEnabledState) {
  rtc::LocalAudioTrackStats stats = track_->GetStats();
  EXPECT_FALSE(stats.enabled);
  EXPECT_EQ(0u, stats.pushed_audio_frames);
  body([&](xpal_ref_t a) { return track_->setEnabled(true, a); });
  EXPECT_TRUE(track_->GetStats().enabled);
  onMain([&] { track_->attach(uplink_, nullptr, 7); });
  send(5, 4);
  stats = track_->GetStats();
  EXPECT_EQ(4u, stats.pushed_audio_frames);
  EXPECT_EQ(4u, stats.buffered_pcm_data_list_size);
  EXPECT_EQ(7u, stats.source_id);
}

TEST_F(PcmLocalAudioTrack, BufferLimitIsStoredAndRaised) {
  track_->setMaxBufferedAudioFrameNumber(0);
  onMain([&] { track_->attach(uplink_, nullptr, 7); });
  EXPECT_EQ(AudioNodeMixerSource::kDefaultMaxBufferedFrames,
            track_->sendSourceForTest()->maxBufferedFramesForTest());
  track_->setMaxBufferedAudioFrameNumber(10);
  EXPECT_EQ(AudioNodeMixerSource::kDefaultMaxBufferedFrames,
            track_->sendSourceForTest()->maxBufferedFramesForTest());
  track_->setMaxBufferedAudioFrameNumber(7000);
  EXPECT_EQ(7000, track_->sendSourceForTest()->maxBufferedFramesForTest());
  track_->setMaxBufferedAudioFrameNumber(INT_MIN);
}

}  // namespace harness_local_audio_track_test
}  // namespace zorva::audio
