// What the audio stream manager reports, driven the way the local user drives
// it, on the virtual clock: the polling tick's events and statistics, the
// peer statistics packet, the first-decoded reports with their timers, the
// publish state change timer, the volume indication and the active speaker;
// and its controls: option signals, the audio scenario, the noise
// suppression mode, per-module processing settings with the AI extension
// providers, and the signal volumes. The call context and the peer book are recording doubles; the tracks are
// real remote tracks over receive-stream doubles whose levels the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_network_source.h"
#include "audio/audio_processing_module.h"
#include "audio/audio_state.h"
#include "audio/builtin/ai_extension_factories.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/dumper/audio_frame_dumper.h"
#include "audio/nodes/audio_network_sink.h"
#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"
#include "base/event_bus.h"
#include "base/packer.h"
#include "commons/audio_session_config.h"
#include "commons/json_value.h"
#include "device_side_doubles.h"
#include "rtc/audio_stream_device_events.h"
#include "service/globals/rtc_globals.h"
#include "commons/config/config_store.h"
#include "fakes/fake_audio_connection.h"
#include "fakes/scratch_dir.h"
#include "fakes/null_call.h"
#include "fakes/pass_through_audio_filter.h"
#include "fakes/passthrough_extension_provider.h"
#include "fakes/recording_audio_stream_callback.h"
#include "fakes/service_log_capture.h"
#include "fakes/test_local_audio_track.h"
#include "remote_track_support.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/audio_stream_reports.h"
#include "rtc/shared_tables.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/extension_provider_registry.h"
#include "service/ref_counted_object.h"
#include "tracer/api_logger.h"
#include "voice_call_side.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "webrtc/modules/audio_mixer/audio_mixer.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/audio_frame_observer.h"

namespace zorva::audio_stream_reports_test {
namespace {

using audio::remote_track_support::PacketDestinationDouble;
using audio::remote_track_support::PlaybackDouble;
using audio::remote_track_support::ReceiveStreamDouble;
using rtc::AudioStreamManager;
using rtc::PeerStatsReportPacket;
using testing::FakeAudioConnection;

constexpr uint32_t kLocalUid = 7;
constexpr uint32_t kAlice = 1001;
constexpr uint32_t kBob = 1002;
constexpr uint32_t kCarol = 1003;
constexpr uint32_t kDave = 1004;
constexpr int64_t kJoinTick = 1000;

// A receive stream whose speech level the test sets.
class LevelStream : public ReceiveStreamDouble {
 public:
  int speechOutputLevel() override { return level; }
  int level = 0;
};

class LevelPlayback : public PlaybackDouble {
 public:
  audio::IRemoteReceiveStream* createReceiveStream(const audio::RemoteReceiveStreamParams& p) override {
    params = p;
    ++created;
    auto* stream = new LevelStream();
    last = stream;
    streams.push_back(stream);
    return stream;
  }
  void destroyReceiveStream(audio::IRemoteReceiveStream* stream) override {
    streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
    PlaybackDouble::destroyReceiveStream(stream);
  }
  std::vector<LevelStream*> streams;
};

class CallContextDouble : public rtc::IAudioStreamCallContext {
 public:
  int64_t joinTick() override { return kJoinTick; }
  int64_t elapsedSinceJoin() override { return elapsed; }
  int32_t statisticsValue() override { return 42; }
  uint16_t mediaTransportValue() override { return 9; }
  void emitFirstDecoded(uint32_t uid, int64_t delay) override { firstDecoded.push_back({uid, delay}); }
  void emitPublishTimeout(int64_t e) override { publishTimeouts.push_back(e); }
  void reportPeerStats(const PeerStatsReportPacket& packet, const rtc::PeerStatsReportInfo& info) override {
    packets.push_back(packet);
    infos.push_back(info);
  }
  void reportFirstDecoded(const rtc::FirstDecodedReport& report, bool timeout) override {
    (timeout ? timeoutReports : reports).push_back(report);
  }
  void reportEngineError(int code) override { errors.push_back(code); }
  void emitDeviceState(const std::string& id, const std::string& name, int type, int state) override {
    deviceStates.push_back(id + "/" + name + "/" + std::to_string(type) + "/" + std::to_string(state));
  }

  int64_t elapsed = 0;
  std::vector<std::pair<uint32_t, int64_t>> firstDecoded;
  std::vector<int64_t> publishTimeouts;
  std::vector<PeerStatsReportPacket> packets;
  std::vector<rtc::PeerStatsReportInfo> infos;
  std::vector<rtc::FirstDecodedReport> reports;
  std::vector<rtc::FirstDecodedReport> timeoutReports;
  std::vector<int> errors;
  std::vector<std::string> deviceStates;
};

class PeersDouble : public rtc::IAudioStreamPeers {
 public:
  bool firstFrameReported(const std::string& a) override { return frames.count(a) != 0; }
  void markFirstFrameReported(const std::string& a) override { frames.insert(a); }
  bool firstDecodedReported(const std::string& a) override { return decoded.count(a) != 0; }
  void markFirstDecodedReported(const std::string& a) override { decoded.insert(a); }
  std::optional<uint16_t> delay(uint32_t) override { return peerDelay; }
  std::optional<uint16_t> reportValue(uint32_t) override { return value; }
  uint64_t spanTotalMs(const std::string&) override { return 3000; }
  uint64_t spanElapsedMs(const std::string&) override { return 500; }

  std::set<std::string> frames;
  std::set<std::string> decoded;
  std::optional<uint16_t> peerDelay;
  std::optional<uint16_t> value;
};

class ReportsFixture : public ::testing::Test {
 protected:
  ReportsFixture() {
    xpal_vclock_enable(kJoinTick + 100, 1700000000000);
    xpal_main_get();
    connection_.addUser(kAlice, "alice");
    connection_.addUser(kBob, "bob");
    connection_.addUser(kCarol, "carol");
    connection_.addUser(kDave, "dave");
    connection_.addUser(kLocalUid, "me");
  }
  ~ReportsFixture() override {
    onMain([&] { manager_.reset(); });
    recorder_.observer.clear();
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
    for (const std::string& key : keys_) {
      const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
      if (h > 0) {
        xpal_value_rm(h, key.c_str());
        xpal_kobj_close(h);
      }
    }
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }

  void setKey(const std::string& key, const std::string& json) {
    keys_.push_back(key);
    ASSERT_EQ(0, commons::setGlobalParameters(("{\"" + key + "\":" + json + "}").c_str(), 90));
  }

  struct Options {
    bool withPeers = true;
    bool withMixer = false;
    bool recordingOrPlayout = true;
    std::shared_ptr<audio::AudioState> audioState;
    std::shared_ptr<audio::AudioOptionsManager> options;
  };
  static Options withMixer() {
    Options o;
    o.withMixer = true;
    return o;
  }
  AudioStreamManager& make() { return make(Options()); }
  AudioStreamManager& make(Options options) {
    AudioStreamManager::CreationRecord r;
    r.connection = &connection_;
    r.callback = &recorder_.callback;
    r.callContext = &context_;
    r.peers = options.withPeers ? &peers_ : nullptr;
    r.peerReportSink = [this](uint32_t uid, int32_t mos) {
      sinkCalls_.push_back({uid, mos});
      if (duringPeerReport_) duringPeerReport_(uid);
    };
    r.playbackFactory = [this](const std::shared_ptr<audio::AudioNetworkPlayback>&) { return playback_; };
    r.destinationFactory = [this](const std::shared_ptr<audio::AudioNetworkSource>& source) {
      source_ = source;
      return destination_;
    };
    if (options.withMixer) {
      r.mixer = std::shared_ptr<webrtc::AudioMixerImpl>(
          webrtc::AudioMixerImpl::Create(std::make_unique<webrtc::FixedRateCalculator>(), false));
    }
    r.audioState = options.audioState;
    r.options = options.options;
    r.enableAudioRecordingOrPlayout = options.recordingOrPlayout;
    onMain([&] { manager_ = std::make_unique<AudioStreamManager>(std::move(r)); });
    return *manager_;
  }

  template <typename F>
  void onMain(F fn) {
    base::runOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  // Advances the virtual clock and runs what fell due.
  void advance(uint64_t ms) {
    xpal_vclock_advance(ms);
    xpal_vclock_run_until_idle();
  }

  // A track for `uid`, made as a packet would make it; its stream.
  LevelStream* addTrack(uint32_t uid, uint8_t payloadType = 120) {
    onMain([&] { ASSERT_EQ(0, manager_->createAndAttachRemoteAudioTrack(uid, uid * 10, payloadType, false)); });
    return playback_->streams.back();
  }
  void decode(uint32_t uid) {
    onMain([&] { manager_->remoteTrack(uid)->onFirstFrameDecoded(); });
  }
  void poll(bool full) {
    onMain([&] { manager_->PollTrackInfoAndNotify(full); });
  }
  // What the observer heard, without the subscriptions of track creation.
  std::vector<std::string> playbackEvents() {
    std::vector<std::string> out;
    for (const std::string& e : recorder_.observer.events()) {
      if (e.rfind("subscribed ", 0) != 0) out.push_back(e);
    }
    return out;
  }
  static rtc::PeerPublishStatWords publishStat(uint64_t senderDelay, uint64_t time) {
    rtc::PeerPublishStatWords s;
    s.words[2] = 77;
    s.words[3] = senderDelay;
    s.words[5] = time;
    return s;
  }

  FakeAudioConnection connection_{kLocalUid};
  testing::RecordingAudioStreamCallback recorder_;
  CallContextDouble context_;
  PeersDouble peers_;
  std::vector<std::pair<uint32_t, int32_t>> sinkCalls_;
  // Runs inside the poll, where the call's packet listener runs.
  std::function<void(uint32_t)> duringPeerReport_;
  std::shared_ptr<LevelPlayback> playback_ = std::make_shared<LevelPlayback>();
  std::shared_ptr<PacketDestinationDouble> destination_ = std::make_shared<PacketDestinationDouble>();
  std::unique_ptr<AudioStreamManager> manager_;
  // The network source the last call gave the manager.
  std::shared_ptr<audio::AudioNetworkSource> source_;
  std::vector<std::string> keys_;
};

// ---- playback events ------------------------------------------------------------

class PlaybackEvents : public ReportsFixture {};

TEST_F(PlaybackEvents, DecodingBeforeThePeersPublishStatisticsIsReportedOnceTheyArrive) {
  make();
  addTrack(kAlice);
  advance(40);
  decode(kAlice);
  poll(false);
  // The observer hears at once: starting (first frame), then decoding.
  EXPECT_EQ((std::vector<std::string>{"first-frame alice 100", "state alice 1 6", "first-decoded alice 140",
                                      "state alice 2 6"}),
            playbackEvents());
  ASSERT_EQ(1u, context_.firstDecoded.size());
  EXPECT_TRUE(context_.reports.empty());
  EXPECT_TRUE(manager_->pendingFirstDecodedForTest(kAlice, false));

  advance(60);
  onMain([&] { manager_->updatePeerPublishStat(kAlice, publishStat(30, 0)); });
  ASSERT_EQ(1u, context_.reports.size());
  const rtc::FirstDecodedReport& r = context_.reports[0];
  EXPECT_EQ(kAlice, r.uid);
  EXPECT_EQ(140, r.drawnElapse);
  EXPECT_EQ(200, r.joinSuccessElapse);
  // Only one of the two words is set: no wall time is added.
  EXPECT_EQ(-30, r.peerPublishElapse);
  EXPECT_FALSE(r.publishAvailable);
  EXPECT_FALSE(manager_->pendingFirstDecodedForTest(kAlice, false));
}

TEST_F(PlaybackEvents, PublishStatisticsOfAUserWithoutATrackOnlyWaitForTheTrack) {
  make();
  onMain([&] { manager_->updatePeerPublishStat(kAlice, publishStat(30, 0)); });
  EXPECT_TRUE(context_.reports.empty());
  addTrack(kAlice);
  decode(kAlice);
  poll(false);
  // The statistics were kept: the decoding state reports at once.
  ASSERT_EQ(1u, context_.reports.size());
}

TEST_F(PlaybackEvents, ASecondTrackOfTheSameUserPostsNoSecondFirstFrameOrDecodedEvent) {
  make();
  addTrack(kAlice);
  decode(kAlice);
  poll(false);
  // A new SSRC makes a new track; its states are posted, the first-frame
  // marks hold.
  onMain([&] {
    rtc::audio_packet_t p;
    p.uid = kAlice;
    p.payload = "abcdef";
    p.length = 6;
    ASSERT_EQ(0, manager_->onAudioPacket(p, 999));
  });
  decode(kAlice);
  poll(false);
  EXPECT_EQ(1u, recorder_.observer.count("first-frame alice 100"));
  EXPECT_EQ(1u, recorder_.observer.eventsStartingWith("first-frame alice").size());
  EXPECT_EQ(1u, recorder_.observer.eventsStartingWith("first-decoded alice").size());
  // The released track's stop, then the new track's two states.
  EXPECT_EQ(2u, recorder_.observer.count("state alice 2 6"));
  EXPECT_EQ(1u, recorder_.observer.count("state alice 0 0"));
}

TEST_F(PlaybackEvents, EntriesOfADisconnectedConnectionAreDropped) {
  make();
  addTrack(kAlice);
  connection_.setState(2);
  decode(kAlice);
  poll(false);
  connection_.setState(3);
  poll(false);
  EXPECT_TRUE(playbackEvents().empty());
}

// The account goes after the track was made (the manager makes no track for a
// uid without one).
TEST_F(PlaybackEvents, AUserWithoutAnAccountStopsThePoll) {
  make();
  connection_.addUser(9999, "zed");
  addTrack(9999);
  connection_.addUser(9999, "");
  testing::ServiceLogCapture logs;
  poll(false);
  EXPECT_EQ(1, logs.count("string uid not found for remote uid: 9999"));
  EXPECT_TRUE(playbackEvents().empty());
}

TEST_F(PlaybackEvents, FirstAudioTimeOutReasonFollowsOnlineMuteAndTrack) {
  struct Case {
    const char* name;
    bool online;
    bool track;
    bool unsubscribeAll;
    bool remoteMute;
    const char* event;  // null: none
  };
  const Case cases[] = {
      {"online, no track", true, false, false, false, "state alice 4 8"},
      {"online, track", true, true, false, false, "state alice 4 9"},
      {"offline", false, true, false, false, nullptr},
      {"muted by local", true, true, true, false, nullptr},
      {"muted by remote", true, false, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.observer.clear();
    context_.timeoutReports.clear();
    make();
    if (c.track) addTrack(kAlice);
    onMain([&] {
      if (c.online) manager_->updatePeerPublishStat(kAlice, publishStat(0, 0));
      if (c.unsubscribeAll) manager_->unsubscribeAllAudio();
      if (c.remoteMute) manager_->onMuteRemoteAudio(kAlice, true);
      manager_->setupPeerFirstAudioTimer(kAlice);
    });
    recorder_.observer.clear();
    context_.elapsed = 4321;
    advance(4999);
    EXPECT_EQ((std::vector<uint32_t>{kAlice}), manager_->firstAudioTimersForTest());
    EXPECT_TRUE(recorder_.observer.events().empty());
    advance(1);
    EXPECT_TRUE(manager_->firstAudioTimersForTest().empty());
    const std::vector<std::string> states = recorder_.observer.eventsStartingWith("state alice 4");
    if (c.event != nullptr) {
      EXPECT_EQ((std::vector<std::string>{c.event}), states);
    } else {
      EXPECT_TRUE(states.empty());
    }
    // The time-out report always goes to the time-out listeners.
    ASSERT_EQ(1u, context_.timeoutReports.size());
    EXPECT_EQ(4321, context_.timeoutReports[0].joinElapseAtTimeout);
    onMain([&] { manager_.reset(); });
  }
}

TEST_F(PlaybackEvents, DecodingDisarmsTheFirstAudioTimerAndTheTimeoutFollowsTheParameter) {
  connection_.setParameterInt("rtc.first_frame_decoded_timeout", 300);
  make();
  addTrack(kAlice);
  onMain([&] {
    manager_->setupPeerFirstAudioTimer(kAlice);
    manager_->setupPeerFirstAudioTimer(kBob);
  });
  decode(kAlice);
  poll(false);
  EXPECT_EQ((std::vector<uint32_t>{kBob}), manager_->firstAudioTimersForTest());
  advance(299);
  EXPECT_EQ(1u, manager_->firstAudioTimersForTest().size());
  advance(1);
  EXPECT_TRUE(manager_->firstAudioTimersForTest().empty());
  EXPECT_EQ(1u, context_.timeoutReports.size());
}

TEST_F(PlaybackEvents, PublishStateChangeTimerFiresOnceAtItsTimeout) {
  struct Case {
    const char* value;  // null: the call's default
    uint64_t timeout;
  };
  const Case cases[] = {{nullptr, 5000}, {"0", 5000}, {"-3", 5000}, {"1200", 1200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "default");
    if (c.value != nullptr) connection_.setParameterInt("rtc.xla_state_change_timeout", std::stoi(c.value));
    context_.publishTimeouts.clear();
    context_.elapsed = 777;
    make();
    onMain([&] { manager_->setPublishStateChangeTimer(true); });
    advance(c.timeout - 1);
    EXPECT_TRUE(context_.publishTimeouts.empty());
    advance(1);
    EXPECT_EQ((std::vector<int64_t>{777}), context_.publishTimeouts);
    EXPECT_FALSE(manager_->hasPublishStateChangeTimer());
    advance(10000);
    EXPECT_EQ(1u, context_.publishTimeouts.size());
    onMain([&] { manager_.reset(); });
  }
}

TEST_F(PlaybackEvents, PublishStateChangeTimerOnTwiceOrOffLeavesNone) {
  make();
  onMain([&] {
    manager_->setPublishStateChangeTimer(true);
    manager_->setPublishStateChangeTimer(true);
  });
  EXPECT_FALSE(manager_->hasPublishStateChangeTimer());
  onMain([&] {
    manager_->setPublishStateChangeTimer(true);
    manager_->setPublishStateChangeTimer(false);
  });
  advance(6000);
  EXPECT_TRUE(context_.publishTimeouts.empty());
}

TEST_F(PlaybackEvents, SubscribeStateTicksGiveTheFirstDecodedSignalItsDelay) {
  make();
  onMain([&] {
    manager_->onUserOnline(kAlice, 50);  // online at the join tick + 50
    manager_->onSubscribeAudioStateChanged(kAlice, 0, 1, 0, 1);
  });
  advance(400);
  onMain([&] {
    // To 1 with the flag again keeps it pending; to 0 does not consume it.
    manager_->onSubscribeAudioStateChanged(kAlice, 1, 1, 0, 1);
    manager_->onSubscribeAudioStateChanged(kAlice, 1, 0, 0, 0);
    manager_->onSubscribeAudioStateChanged(kAlice, 0, 1, 0, 1);
    manager_->onSubscribeAudioStateChanged(kAlice, 1, 2, 0, 0);
  });
  addTrack(kAlice);
  decode(kAlice);
  poll(false);
  ASSERT_EQ(1u, context_.firstDecoded.size());
  // Subscribed at tick 1500, online at 1050.
  EXPECT_EQ(450, context_.firstDecoded[0].second);
}

TEST_F(PlaybackEvents, PlayoutDelayWarningOncePerJumpOfAFullPollWithAPublishedTrack) {
  make();
  zorva_refptr<testing::TestLocalAudioTrack> track = new service::RefCountedObject<testing::TestLocalAudioTrack>();
  testing::ServiceLogCapture logs;
  const char* kWarning = "playout delay is unstable";
  setKey("che.audio.playout_delay", "30");
  poll(true);
  EXPECT_EQ(0, logs.count(kWarning)) << "nothing published";
  onMain([&] { ASSERT_EQ(0, manager_->publishAudio(track)); });
  poll(false);
  EXPECT_EQ(0, logs.count(kWarning)) << "not a full poll";
  poll(true);
  EXPECT_EQ(1, logs.count(kWarning));
  EXPECT_EQ(30u, manager_->lastLocalStatsForTest().playoutDelay);
  EXPECT_EQ(254, manager_->lastLocalStatsForTest().sendPayloadType);
  poll(true);
  setKey("che.audio.playout_delay", "50");
  poll(true);
  EXPECT_EQ(1, logs.count(kWarning)) << "a step of 20 is stable";
  setKey("che.audio.playout_delay", "71");
  poll(true);
  poll(true);
  EXPECT_EQ(2, logs.count(kWarning));
  EXPECT_EQ(42, manager_->callStatisticsValue());
}

// ---- remote statistics and the peer packet ---------------------------------------------------

class RemoteStatsReport : public ReportsFixture {};

TEST_F(RemoteStatsReport, AFullPollReportsEachTrackAndSendsItsPeerPacket) {
  connection_.setChannelId(0xC0FFEE);
  make();
  LevelStream* alice = addTrack(kAlice, 79);
  alice->stats.jitter_buffer_ms = 61;
  alice->stats.seq_first = 100;
  alice->stats.seq_last = 140;
  alice->stats.neteq_stat_h = 35;  // playout delay
  alice->stats.mos_value = 410;
  peers_.peerDelay = 33;
  peers_.value = 5;
  onMain([&] { manager_->updatePeerPublishStat(kAlice, publishStat(12, 0)); });
  poll(true);
  ASSERT_EQ(1u, context_.packets.size());
  const PeerStatsReportPacket& p = context_.packets[0];
  EXPECT_EQ(0xC0FFEEu, p.channel);
  EXPECT_EQ(kLocalUid, p.localUid);
  EXPECT_EQ(kAlice, p.remoteUid);
  EXPECT_EQ(100u, p.windowFirst);
  EXPECT_EQ(40, p.windowSpan);
  EXPECT_EQ(2000, p.windowLength);
  EXPECT_EQ(1700000000000u - 2000, p.windowStart);
  EXPECT_EQ(33, p.networkDelay);
  EXPECT_EQ(61, p.jitter);
  EXPECT_EQ(5, p.peerValue);
  // network 33 + playout 35 + sender 12 + the HEAAC frame delay 330.
  EXPECT_EQ(33 + 35 + 12 + 330, p.endToEndDelay);
  EXPECT_EQ((std::vector<std::pair<uint32_t, int32_t>>{{kAlice, 410}}), sinkCalls_);
  const auto stats = recorder_.observer.remoteStats();
  ASSERT_EQ(1u, stats.size());
  EXPECT_EQ(kAlice, stats[0].uid);
  EXPECT_EQ(3000u, stats[0].peer_total_time);
  EXPECT_EQ(500u, stats[0].peer_elapsed_time);
  EXPECT_EQ(61, stats[0].jitter_buffer_ms);
  EXPECT_EQ(1u, manager_->getRemoteAudioStatsSnapshot().count(kAlice));
  // A partial poll reports nothing.
  poll(false);
  EXPECT_EQ(1u, context_.packets.size());
}

TEST_F(RemoteStatsReport, WithoutPeersOrPublishStatisticsThePacketKeepsTheRecordsValues) {
  struct Case {
    const char* name;
    bool withPeers;
    bool publishStat;
    uint16_t seqFirst;
    uint16_t delay, e2e, span;
  };
  const Case cases[] = {
      {"no peer book", false, true, 100, 0, 0, 10},
      {"no publish statistics", true, false, 100, 44, 0, 10},
      {"no window", true, true, 0xFFFF, 44, 44 + 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.packets.clear();
    peers_.peerDelay = 44;
    Options options;
    options.withPeers = c.withPeers;
    make(options);
    LevelStream* alice = addTrack(kAlice, 120);
    alice->stats.seq_first = c.seqFirst;
    alice->stats.seq_last = 110;
    if (c.publishStat) onMain([&] { manager_->updatePeerPublishStat(kAlice, publishStat(0, 0)); });
    poll(true);
    ASSERT_EQ(1u, context_.packets.size());
    EXPECT_EQ(c.delay, context_.packets[0].networkDelay);
    EXPECT_EQ(c.e2e, context_.packets[0].endToEndDelay);
    EXPECT_EQ(c.span, context_.packets[0].windowSpan);
    onMain([&] { manager_.reset(); });
  }
}

TEST_F(RemoteStatsReport, AnAudienceAtLatencyLevelOneSeesNoJitterWhileThePacketKeepsIt) {
  connection_.setParameterInt("rtc.audience_latency_level", 1);
  make();
  onMain([&] { manager_->setUserRole(2); });
  addTrack(kAlice)->stats.jitter_buffer_ms = 80;
  poll(true);
  ASSERT_EQ(1u, context_.packets.size());
  EXPECT_EQ(80, context_.packets[0].jitter);
  ASSERT_EQ(1u, recorder_.observer.remoteStats().size());
  EXPECT_EQ(0, recorder_.observer.remoteStats()[0].jitter_buffer_ms);
  // The snapshot holds the measured record.
  EXPECT_EQ(80, manager_->getRemoteAudioStatsSnapshot()[kAlice].jitter_buffer_ms);
}

// The track keeps the measured record; what a report adjusts (the peer
// times, the audience's jitter) must not leak into it, nor into the next poll.
TEST_F(RemoteStatsReport, ReportAdjustmentsStayOutOfTheKeptRecordAcrossPolls) {
  connection_.setParameterInt("rtc.audience_latency_level", 1);
  make();
  onMain([&] { manager_->setUserRole(2); });
  LevelStream* alice = addTrack(kAlice);
  alice->stats.jitter_buffer_ms = 80;
  alice->stats.seq_first = 100;
  alice->stats.seq_last = 130;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    context_.packets.clear();
    recorder_.observer.clear();
    poll(true);
    ASSERT_EQ(1u, context_.packets.size());
    EXPECT_EQ(80, context_.packets[0].jitter);
    EXPECT_EQ(30, context_.packets[0].windowSpan);
    const auto reported = recorder_.observer.remoteStats();
    ASSERT_EQ(1u, reported.size());
    EXPECT_EQ(0, reported[0].jitter_buffer_ms);
    EXPECT_EQ(3000u, reported[0].peer_total_time);
    const rtc::RemoteAudioTrackStatistics kept = manager_->getRemoteAudioStatsSnapshot()[kAlice];
    EXPECT_EQ(80, kept.jitter_buffer_ms);
    EXPECT_EQ(0u, kept.peer_total_time);
    EXPECT_EQ(0u, kept.peer_elapsed_time);
  }
  // A stream that stops reporting a window falls back to its default.
  alice->stats.seq_first = 0xFFFF;
  alice->stats.seq_last = 0;
  context_.packets.clear();
  poll(true);
  ASSERT_EQ(1u, context_.packets.size());
  EXPECT_EQ(0xFFFF, context_.packets[0].windowFirst);
  EXPECT_EQ(0, context_.packets[0].windowSpan);
}

TEST_F(RemoteStatsReport, ACallersRecordReadThroughTheTrackLeavesThePollsRecordAlone) {
  Options options;
  options.withPeers = false;  // nothing sets the peer times in the poll
  make(options);
  addTrack(kAlice)->stats.jitter_buffer_ms = 50;
  onMain([&] {
    rtc::RemoteAudioTrackStatistics mine;
    mine.peer_total_time = 123;
    mine.peer_elapsed_time = 45;
    ASSERT_TRUE(manager_->remoteTrack(kAlice)->getStatistics(mine));
    EXPECT_EQ(123u, mine.peer_total_time);
    EXPECT_EQ(50, mine.jitter_buffer_ms);
  });
  poll(true);
  const auto reported = recorder_.observer.remoteStats();
  ASSERT_EQ(1u, reported.size());
  EXPECT_EQ(0u, reported[0].peer_total_time);
  EXPECT_EQ(0u, reported[0].peer_elapsed_time);
  EXPECT_EQ(50, reported[0].jitter_buffer_ms);
}

TEST_F(RemoteStatsReport, ReleasedTracksAreReportedFirstAndWithoutStatistics) {
  make();
  addTrack(kAlice);
  onMain([&] { manager_->releaseRemoteAudioTrack(kAlice, 3, false); });
  poll(true);
  // Starting then stopped, from the released track; no statistics.
  EXPECT_EQ((std::vector<std::string>{"first-frame alice 100", "state alice 1 6", "state alice 0 3"}),
            playbackEvents());
  EXPECT_TRUE(context_.packets.empty());
  EXPECT_TRUE(manager_->releasedTracks(kAlice).empty());
}

// The poll borrows the tracks of the remote map; users leave from inside it,
// their tracks' last references going with them. The poll must still finish
// its list, report the one who stays and keep nothing of those who left;
// under the address sanitizer a read of a freed track would fail it.
TEST_F(RemoteStatsReport, UsersLeavingDuringAPollLeaveItNoFreedTrack) {
  make();
  const uint32_t users[] = {kAlice, kBob, kCarol, kDave};
  for (uint32_t uid : users) addTrack(uid);
  poll(true);
  ASSERT_EQ(4u, sinkCalls_.size());
  sinkCalls_.clear();
  uint32_t stays = 0;
  duringPeerReport_ = [&](uint32_t uid) {
    if (stays != 0) return;
    stays = uid;
    for (uint32_t other : users) {
      if (other != uid) manager_->onUserOffline(other, 0);
    }
  };
  // Twice: the second poll reuses what the first kept.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    poll(true);
    ASSERT_EQ(1u, sinkCalls_.size()) << "the users gone have no statistics to report";
    EXPECT_EQ(stays, sinkCalls_[0].first);
    for (uint32_t uid : users) EXPECT_EQ(uid == stays, static_cast<bool>(manager_->remoteTrack(uid))) << uid;
    for (uint32_t uid : users) EXPECT_TRUE(manager_->releasedTracks(uid).empty()) << uid;
    sinkCalls_.clear();
    stays = 0;
    for (uint32_t uid : users) {
      if (!manager_->remoteTrack(uid)) addTrack(uid);
    }
  }
  duringPeerReport_ = nullptr;
  poll(true);
  EXPECT_EQ(4u, sinkCalls_.size());
}

// A new SSRC on the packet path replaces the user's track on the network
// thread while the main queue's poll converts that track's statistics with
// no lock held. The handshake is relaxed on purpose: nothing orders the two
// threads, as nothing does in a call. The replaced track hands on the bytes
// the poll read, and its statistics helper outlives the manager's map entry;
// under the thread sanitizer a read of the record being filled, or the
// helper freed under the conversion, fails this test.
TEST_F(RemoteStatsReport, ATrackReplacedOnThePacketPathDuringAPollKeepsWhatThePollRead) {
  make();
  LevelStream* alice = addTrack(kAlice);
  alice->stats.bytes_rcvd = 4321;
  alice->stats.packets_rcvd = 50;
  const auto replaced = manager_->remoteTrack(kAlice);
  ASSERT_TRUE(replaced);
  std::atomic<int> step{0};
  std::thread network([&] {
    while (step.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    rtc::audio_packet_t p;
    p.uid = kAlice;
    p.payload = "abcdef";
    p.length = 6;
    EXPECT_EQ(0, manager_->onAudioPacket(p, 999));
    step.store(2, std::memory_order_relaxed);
  });
  duringPeerReport_ = [&](uint32_t) {
    if (step.load(std::memory_order_relaxed) != 0) return;
    step.store(1, std::memory_order_relaxed);
    while (step.load(std::memory_order_relaxed) != 2) std::this_thread::yield();
  };
  poll(true);
  network.join();
  duringPeerReport_ = nullptr;

  ASSERT_EQ(1u, sinkCalls_.size());
  EXPECT_EQ(4321, replaced->lastStatistics().received_bytes);
  const auto current = manager_->remoteTrack(kAlice);
  ASSERT_TRUE(current);
  EXPECT_NE(replaced.get(), current.get());
  EXPECT_EQ(static_cast<int32_t>(rtc::REMOTE_AUDIO_STATE_STOPPED), replaced->stateHistory().back().state);
  // The new track converts with a helper of its own; the replaced one is
  // reported once more, without statistics, and goes.
  playback_->streams.back()->stats.bytes_rcvd = 100;
  sinkCalls_.clear();
  poll(true);
  ASSERT_EQ(1u, sinkCalls_.size());
  EXPECT_EQ(100, current->lastStatistics().received_bytes);
  EXPECT_TRUE(manager_->releasedTracks(kAlice).empty());
}

// What a user's report says it received, from the newest record of that user.
int64_t newestReceivedBytes(const std::vector<rtc::RemoteAudioTrackStatistics>& stats, uint32_t uid) {
  for (auto it = stats.rbegin(); it != stats.rend(); ++it) {
    if (it->uid == uid) return it->received_bytes;
  }
  ADD_FAILURE() << "no report of " << uid;
  return 0;
}

// A user's track is released and made again on the ordinary paths; the
// bytes its released tracks received stay in the user's reports only while
// the SSRC stays and the user stays in the call. Each case has a user of its
// own, all in one manager, so one user's carried bytes leaking into
// another's would show too.
TEST_F(RemoteStatsReport, ReceivedBytesCarryOverARemadeTrackOnlyUnderTheSameSsrcAndUser) {
  make();
  struct Case {
    const char* name;
    uint32_t uid;
    std::function<void(uint32_t)> remake;
    int64_t afterFirstRemake;
    int64_t afterSecondRemake;
  };
  const auto release = [&](uint32_t uid) {
    onMain([&] { manager_->releaseRemoteAudioTrack(uid, 3, false); });
    addTrack(uid);
  };
  const auto mute = [&](uint32_t uid) {
    onMain([&] { manager_->onMuteRemoteAudio(uid, true); });
    ASSERT_FALSE(manager_->remoteTrack(uid)) << "muting releases the track";
    addTrack(uid);
  };
  const auto newSsrc = [&](uint32_t uid) {
    rtc::audio_packet_t p;
    p.uid = uid;
    p.payload = "abcdef";
    p.length = 6;
    onMain([&] { EXPECT_EQ(0, manager_->onAudioPacket(p, 999)); });
    ASSERT_EQ(999u, manager_->remoteSsrc(uid));
  };
  const auto leaveAndReturn = [&](uint32_t uid) {
    onMain([&] { manager_->onUserOffline(uid, 0); });
    addTrack(uid);
  };
  const std::vector<Case> cases = {
      {"released", kAlice, release, 1000 + 300, 1000 + 300 + 50},
      {"muted", kBob, mute, 1000 + 300, 1000 + 300 + 50},
      {"new ssrc", kCarol, newSsrc, 300, 300 + 50},
      {"left the call", kDave, leaveAndReturn, 300, 300 + 50},
  };
  for (const Case& c : cases) addTrack(c.uid)->stats.bytes_rcvd = 1000;
  poll(true);
  for (const Case& c : cases) {
    EXPECT_EQ(1000, newestReceivedBytes(recorder_.observer.remoteStats(), c.uid)) << c.name;
    c.remake(c.uid);
    playback_->streams.back()->stats.bytes_rcvd = 300;
  }
  poll(true);
  for (const Case& c : cases) {
    EXPECT_EQ(c.afterFirstRemake, newestReceivedBytes(recorder_.observer.remoteStats(), c.uid)) << c.name;
    // The second time under the SSRC the first remake left: the bytes add up.
    const uint32_t ssrc = manager_->remoteSsrc(c.uid);
    onMain([&] {
      manager_->releaseRemoteAudioTrack(c.uid, 3, false);
      ASSERT_EQ(0, manager_->createAndAttachRemoteAudioTrack(c.uid, ssrc, 120, false));
    });
    playback_->streams.back()->stats.bytes_rcvd = 50;
  }
  poll(true);
  for (const Case& c : cases) {
    EXPECT_EQ(c.afterSecondRemake, newestReceivedBytes(recorder_.observer.remoteStats(), c.uid)) << c.name;
  }
}

// Only a poll makes the SSRC's entry: a track whose statistics a caller read
// but no poll reported hands nothing on when it goes.
TEST_F(RemoteStatsReport, ATrackReleasedBeforeAnyPollOfItsSsrcCarriesNothingOver) {
  make();
  addTrack(kAlice)->stats.bytes_rcvd = 700;
  onMain([&] {
    rtc::RemoteAudioTrackStatistics read;
    ASSERT_TRUE(manager_->remoteTrack(kAlice)->getStatistics(read));
    ASSERT_EQ(700, read.received_bytes);
    manager_->releaseRemoteAudioTrack(kAlice, 3, false);
  });
  addTrack(kAlice)->stats.bytes_rcvd = 40;
  poll(true);
  EXPECT_EQ(40, newestReceivedBytes(recorder_.observer.remoteStats(), kAlice));
  // That poll made the entry: from now on the user's bytes carry over.
  onMain([&] { manager_->releaseRemoteAudioTrack(kAlice, 3, false); });
  addTrack(kAlice)->stats.bytes_rcvd = 5;
  poll(true);
  EXPECT_EQ(40 + 5, newestReceivedBytes(recorder_.observer.remoteStats(), kAlice));
}

TEST_F(RemoteStatsReport, CodecFrameDelaysAreTheSharedTable) {
  const std::pair<int32_t, int32_t> rows[] = {{120, 20}, {121, 20}, {122, 20}, {79, 330}, {78, 220},
                                             {73, 160}, {72, 160}, {77, 160}, {75, 160}, {74, 120},
                                             {80, 60},  {69, 60},  {68, 60},  {0, 20},   {255, 20}};
  for (const auto& [type, delay] : rows) EXPECT_EQ(delay, rtc::codecDelayTerm(type)) << type;
}

// ---- the peer statistics packet ------------------------------------------------------

std::vector<uint8_t> framed(const PeerStatsReportPacket& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

TEST_F(RemoteStatsReport, PeerPacketRoundTripsAndRefusesEveryStrictPrefix) {
  PeerStatsReportPacket p;
  p.channel = 0x01020304;
  p.localUid = 7;
  p.remoteUid = 0xFFFFFFFF;
  p.windowFirst = 0xFFFF;
  p.windowSpan = 0;
  p.windowStart = 0x1122334455667788ull;
  p.networkDelay = 1;
  p.jitter = 2;
  p.loss = 3;
  p.peerValue = 4;
  p.endToEndDelay = 0xFFFF;
  const std::vector<uint8_t> bytes = framed(p);
  ASSERT_EQ(PeerStatsReportPacket::kFramedSize, bytes.size());
  // Service 1, uri 35 after the two-byte prefix.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 35, 0}), std::vector<uint8_t>(bytes.begin() + 2, bytes.begin() + 6));
  PeerStatsReportPacket back;
  ASSERT_TRUE(PeerStatsReportPacket::parse(bytes, back));
  EXPECT_EQ(framed(back), bytes);
  for (size_t n = 0; n < bytes.size(); ++n) {
    PeerStatsReportPacket cut;
    EXPECT_FALSE(PeerStatsReportPacket::parse(std::span(bytes.data(), n), cut)) << n;
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(PeerStatsReportPacket::parse(longer, back));
  std::vector<uint8_t> otherUri = bytes;
  otherUri[4] = 36;
  EXPECT_FALSE(PeerStatsReportPacket::parse(otherUri, back));
}

// The message's own length prefix must cover exactly the bytes: a shorter
// claim left the rest of the bytes read as fields of this message, and the
// packet then packed back to other bytes. The first row and the long form
// are what fuzzing found (a prefix of 36 on the packet's 44 bytes).
TEST_F(RemoteStatsReport, PeerPacketWhoseLengthPrefixDisagreesWithItsBytesIsRefused) {
  PeerStatsReportPacket p;
  p.channel = 0xC0;
  p.remoteUid = 0x341;
  const std::vector<uint8_t> bytes = framed(p);
  ASSERT_EQ(PeerStatsReportPacket::kFramedSize, bytes.size());
  struct Case {
    std::vector<uint8_t> prefix;
    bool accepted;
  };
  const Case cases[] = {
      {{0x24, 0x00}, false},  // shorter than the bytes
      {{0x06, 0x00}, false},  // just the header
      {{0x2b, 0x00}, false},  // one short
      {{0x2d, 0x00}, false},  // one beyond the bytes
      {{0x2c, 0x00}, true},   // the packet's own length
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> mangled = bytes;
    std::copy(c.prefix.begin(), c.prefix.end(), mangled.begin());
    PeerStatsReportPacket back;
    const bool accepted = PeerStatsReportPacket::parse(mangled, back);
    EXPECT_EQ(c.accepted, accepted) << int{c.prefix[0]};
    if (accepted) {
      EXPECT_EQ(framed(back), mangled);
    }
  }
  // The long length form, whole and consistent, makes the packet a byte
  // longer than its layout, and it would pack back in the short form.
  std::vector<uint8_t> longForm = {0x2d, 0x80, 0x00};
  longForm.insert(longForm.end(), bytes.begin() + 2, bytes.end());
  PeerStatsReportPacket back;
  EXPECT_FALSE(PeerStatsReportPacket::parse(longForm, back));
}

TEST_F(RemoteStatsReport, PeerPacketParseSurvivesSeededRandomBytes) {
  std::mt19937 rng(138);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> bytes(rng() % 64);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    if (bytes.size() >= 6 && (i % 2) == 0) {
      bytes[0] = static_cast<uint8_t>(bytes.size());
      bytes[1] = 0;
      bytes[2] = 1;
      bytes[3] = 0;
      bytes[4] = 35;
      bytes[5] = 0;
    }
    PeerStatsReportPacket p;
    if (PeerStatsReportPacket::parse(bytes, p)) {
      EXPECT_EQ(PeerStatsReportPacket::kFramedSize, bytes.size());
    }
  }
}

// ---- volume indication and active speaker ---------------------------------------------------

class VolumeIndication : public ReportsFixture {};

TEST_F(VolumeIndication, WithoutTracksAnEmptyListAndTheLocalEntryArePosted) {
  make();
  onMain([&] { manager_->pollVolumeIndication(); });
  EXPECT_EQ((std::vector<std::string>{"volume 0:", "volume 0: me=0/0"}), recorder_.observer.events());
}

TEST_F(VolumeIndication, ListsTheThreeLoudestCandidatesAndHonoursAnonymousPlayout) {
  make(withMixer());
  addTrack(kAlice)->level = 10;
  addTrack(kBob)->level = 200;
  addTrack(kCarol)->level = 120;
  addTrack(kDave)->level = 90;
  onMain([&] { manager_->pollVolumeIndication(); });
  // Three of four, loudest first; average 410 / 3.
  EXPECT_EQ((std::vector<std::string>{"volume 136: bob=200/1 carol=120/1 dave=90/1"}),
            recorder_.observer.eventsStartingWith("volume 136"));
  recorder_.observer.clear();
  onMain([&] {
    manager_->setPlayoutUserAnonymous(kAlice, true);
    manager_->setPlayoutUserAnonymous(kBob, false);
    manager_->pollVolumeIndication();
  });
  // Alice always listed, Bob never; three candidates fit.
  const std::vector<std::string> lines = recorder_.observer.eventsStartingWith("volume 73:");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("volume 73: alice=10/1 carol=120/1 dave=90/1", lines[0]);
}

TEST_F(VolumeIndication, WithoutAMixerOnlyAlwaysListedUsersAppear) {
  make();
  addTrack(kAlice)->level = 10;
  addTrack(kBob)->level = 200;
  onMain([&] {
    manager_->setPlayoutUserAnonymous(kAlice, true);
    manager_->pollVolumeIndication();
  });
  EXPECT_EQ(1u, recorder_.observer.count("volume 10: alice=10/1"));
}

TEST_F(VolumeIndication, AnAudienceGetsNoLocalEntryAndTheWarningIsLimited) {
  make(withMixer());
  addTrack(kAlice)->level = 10;
  testing::ServiceLogCapture logs;
  onMain([&] {
    manager_->setUserRole(2);
    for (int i = 0; i < 4; ++i) manager_->pollVolumeIndication();
  });
  EXPECT_EQ(4u, playbackEvents().size());
  for (const std::string& e : playbackEvents()) EXPECT_EQ("volume 10: alice=10/1", e) << "remote only";
  // Two lines per process at most, whatever ran before in it.
  EXPECT_LE(logs.count("ignore local audio volume indication with audience role"), 2);
}

TEST_F(VolumeIndication, ManyRemoteTracksInOnePollDoNotBreakIt) {
  make(withMixer());
  for (uint32_t uid = 1; uid <= 1000; ++uid) {
    connection_.addUser(20000 + uid, "u" + std::to_string(uid));
    addTrack(20000 + uid)->level = static_cast<int>(uid % 256);
  }
  onMain([&] {
    manager_->pollVolumeIndication();
    manager_->checkActiveSpeaker(-1);
  });
  const std::vector<std::string> lines = recorder_.observer.eventsStartingWith("volume 255:");
  ASSERT_EQ(1u, lines.size());
}

TEST_F(VolumeIndication, ASingleLoudUserIsAnnouncedOnTheFourthCall) {
  make();
  addTrack(kAlice)->level = 81;
  for (int call = 1; call <= 3; ++call) {
    onMain([&] { manager_->checkActiveSpeaker(-1); });
    EXPECT_TRUE(recorder_.observer.eventsStartingWith("speaker").empty()) << call;
  }
  onMain([&] { manager_->checkActiveSpeaker(-1); });
  EXPECT_EQ((std::vector<std::string>{"speaker alice"}), recorder_.observer.eventsStartingWith("speaker"));
  EXPECT_EQ(kAlice, manager_->activeSpeaker());
  // The same speaker is not announced again.
  for (int call = 0; call < 5; ++call) onMain([&] { manager_->checkActiveSpeaker(-1); });
  EXPECT_EQ(1u, recorder_.observer.eventsStartingWith("speaker").size());
}

TEST_F(VolumeIndication, TheRateIndexPicksTheThreshold) {
  struct Case {
    int index;
    int threshold;
  };
  const Case cases[] = {{0, 160}, {1, 120}, {2, 80}, {3, 60}, {-1, 80}, {4, 80}, {INT32_MIN, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    recorder_.observer.clear();
    make();
    LevelStream* alice = addTrack(kAlice);
    alice->level = c.threshold;
    for (int i = 0; i < 6; ++i) onMain([&] { manager_->checkActiveSpeaker(c.index); });
    EXPECT_TRUE(recorder_.observer.eventsStartingWith("speaker").empty());
    alice->level = c.threshold + 1;
    for (int i = 0; i < 4; ++i) onMain([&] { manager_->checkActiveSpeaker(c.index); });
    EXPECT_EQ(1u, recorder_.observer.eventsStartingWith("speaker").size());
    onMain([&] { manager_.reset(); });
  }
}

TEST_F(VolumeIndication, WithTwoUsersTheTableMinimumDecidesAndTheSpeakerSwitches) {
  make();
  LevelStream* alice = addTrack(kAlice);
  LevelStream* bob = addTrack(kBob);
  alice->level = 200;
  bob->level = 100;
  // Bob is loud once, so that two entries exist and the minimum is 6.
  bob->level = 250;
  onMain([&] { manager_->checkActiveSpeaker(-1); });
  bob->level = 100;
  // Alice: 1, 2, 3, 4, 5, 6, 7; announced once her score exceeds 6.
  int calls = 0;
  while (recorder_.observer.eventsStartingWith("speaker").empty() && calls < 20) {
    onMain([&] { manager_->checkActiveSpeaker(-1); });
    ++calls;
  }
  EXPECT_EQ(7, calls);
  EXPECT_EQ(kAlice, manager_->activeSpeaker());
  // Bob becomes the loudest: his score climbs while Alice's decays.
  alice->level = 100;
  bob->level = 250;
  calls = 0;
  while (manager_->activeSpeaker() != kBob && calls < 20) {
    onMain([&] { manager_->checkActiveSpeaker(-1); });
    ++calls;
  }
  EXPECT_EQ(kBob, manager_->activeSpeaker());
  EXPECT_LE(calls, 6);
  EXPECT_EQ((std::vector<std::string>{"speaker alice", "speaker bob"}),
            recorder_.observer.eventsStartingWith("speaker"));
}

// ---- device events ---------------------------------------------------------------------------

class InterruptionRecorder : public base::EventBusHandler<rtc::AudioInterruptionEvent> {
 public:
  void onEvent(const rtc::AudioInterruptionEvent& event) override { states.push_back(event.state); }
  std::vector<int32_t> states;
};

class DeviceEventHandler : public ReportsFixture {
 protected:
  DeviceEventHandler() {
    zorva_refptr<audio::AudioState> created = audio::AudioState::create(audio::device_doubles::makeDeviceSideConfig());
    created->AddRef();
    state_ = std::shared_ptr<audio::AudioState>(created.get(), [](audio::AudioState* s) { s->Release(); });
  }
  ~DeviceEventHandler() override {
    onMain([&] { manager_.reset(); });
    state_.reset();
    commons::updateGlobalAudioSessionConfig([](commons::AudioSessionConfiguration& c) { c.audioRoute().reset(); });
  }
  AudioStreamManager& makeWithDevice() {
    Options o;
    o.audioState = state_;
    o.options = options_;
    return make(o);
  }
  std::shared_ptr<audio::AudioDeviceEventManager> events() {
    return std::dynamic_pointer_cast<audio::AudioDeviceModuleWrapper>(state_->audio_device_module())->eventManager();
  }
  base::EventBus& bus() { return *rtc::RtcGlobals::instance().eventBus(); }

  std::shared_ptr<audio::AudioState> state_;
  std::shared_ptr<audio::AudioOptionsManager> options_ = std::make_shared<audio::AudioOptionsManager>();
};

TEST_F(DeviceEventHandler, InterruptionsReachEveryLiveSubscriberAndTheBeginningIsAnError) {
  makeWithDevice();
  auto first = std::make_shared<InterruptionRecorder>();
  auto second = std::make_shared<InterruptionRecorder>();
  bus().subscribe<rtc::AudioInterruptionEvent>(first, 0);
  bus().subscribe<rtc::AudioInterruptionEvent>(second, 0);
  // Through the device module's event manager, as the device reports them.
  events()->CallbackOnEvent(rtc::AudioStreamDeviceEventHandler::kEventInterruptBegin);
  xpal_vclock_run_until_idle();
  EXPECT_EQ((std::vector<int32_t>{0}), first->states);
  EXPECT_EQ((std::vector<int32_t>{0}), second->states);
  EXPECT_EQ((std::vector<int>{1025}), context_.errors);
  events()->CallbackOnEvent(rtc::AudioStreamDeviceEventHandler::kEventInterruptEnd);
  xpal_vclock_run_until_idle();
  EXPECT_EQ((std::vector<int32_t>{0, 1}), first->states);
  EXPECT_EQ((std::vector<int>{1025}), context_.errors) << "an end is no error";
  // A dead subscriber goes at the next post; the last one takes type 12 with it.
  second.reset();
  onMain([&] { manager_->deviceEventHandlerForTest()->CallbackOnEvent(1); });
  EXPECT_EQ(1u, bus().subscriberCountForTest(rtc::AudioInterruptionEvent::kEventKind));
  first.reset();
  onMain([&] { manager_->deviceEventHandlerForTest()->CallbackOnEvent(1); });
  EXPECT_EQ(0u, bus().subscriberCountForTest(rtc::AudioInterruptionEvent::kEventKind));
}

TEST_F(DeviceEventHandler, ErrorsWarningsAndDeviceStatesBecomeNotices) {
  makeWithDevice();
  auto handler = manager_->deviceEventHandlerForTest();
  struct Case {
    int type, state, error;
    bool reported;
  };
  const Case cases[] = {{1, 0, 2, true}, {1, 7, 2, true}, {1, 3, 1, false}, {2, 3, 2, false}, {0, 0, 0, false}};
  for (const Case& c : cases) {
    context_.errors.clear();
    onMain([&] { handler->CallbackOnDeviceStateChanged(c.type, c.state, c.error); });
    EXPECT_EQ(c.reported ? std::vector<int>{1027} : std::vector<int>{}, context_.errors)
        << c.type << " " << c.state << " " << c.error;
  }
  context_.errors.clear();
  onMain([&] {
    handler->CallbackOnError(1018);
    handler->CallbackOnWarning(1031);
    handler->CallbackOnEvent(2);
    handler->CallbackOnEvent(-7);
    handler->CallbackOnDeviceStateChanged("id-1", "Headset", 1, 3);
  });
  EXPECT_EQ((std::vector<int>{1018, 1031}), context_.errors);
  EXPECT_EQ((std::vector<std::string>{"id-1/Headset/1/3"}), context_.deviceStates);
}

TEST_F(DeviceEventHandler, RoutingAndA2dpFallbackBecomeOptionsAtTheManagersLayer) {
  makeWithDevice();
  auto handler = manager_->deviceEventHandlerForTest();
  onMain([&] {
    handler->CallbackOnRoutingChanged(3);
    handler->CallbackOnEvent(rtc::AudioStreamDeviceEventHandler::kEventFallbackToA2dp);
  });
  EXPECT_EQ(std::optional<int32_t>(3), commons::getGlobalAudioSessionConfig().audioRoute());
  const audio::AudioOptions layer = options_->getLayer(50);
  EXPECT_EQ(3, layer.audio_routing.value_or(-1));
  EXPECT_TRUE(layer.adm_force_use_bluetooth_a2dp.value_or(false));
}

TEST_F(DeviceEventHandler, AfterTheManagerGoesOnlyTheInterruptionIsStillPosted) {
  makeWithDevice();
  std::shared_ptr<rtc::AudioStreamDeviceEventHandler> handler = manager_->deviceEventHandlerForTest();
  auto subscriber = std::make_shared<InterruptionRecorder>();
  bus().subscribe<rtc::AudioInterruptionEvent>(subscriber, 0);
  onMain([&] { manager_.reset(); });
  EXPECT_FALSE(handler->hasManager());
  onMain([&] {
    handler->CallbackOnRoutingChanged(5);
    handler->CallbackOnEvent(rtc::AudioStreamDeviceEventHandler::kEventFallbackToA2dp);
    handler->CallbackOnEvent(rtc::AudioStreamDeviceEventHandler::kEventInterruptBegin);
    handler->CallbackOnError(1018);
  });
  EXPECT_FALSE(commons::getGlobalAudioSessionConfig().audioRoute().has_value());
  EXPECT_FALSE(options_->getLayer(50).audio_routing.has_value());
  EXPECT_FALSE(options_->getLayer(50).adm_force_use_bluetooth_a2dp.has_value());
  EXPECT_EQ((std::vector<int32_t>{0}), subscriber->states);
  EXPECT_TRUE(context_.errors.empty());
  // The event manager no longer lists it: a device event reaches nobody.
  events()->CallbackOnEvent(rtc::AudioStreamDeviceEventHandler::kEventInterruptEnd);
  xpal_vclock_run_until_idle();
  EXPECT_EQ((std::vector<int32_t>{0}), subscriber->states);
}

// ---- spatial audio, sound position and remote track filters -----------------

// A filter of a remote track's playback position that keeps the properties
// it is given and answers them back.
class PropertyFilter final : public testing::PassThroughAudioFilter {
 public:
  explicit PropertyFilter(std::string name) : PassThroughAudioFilter(std::move(name)) {}
  int setProperty(const char* key, const void* buf, int size) override {
    std::lock_guard<std::mutex> lock(mu);
    properties[key != nullptr ? key : ""] = std::string(static_cast<const char*>(buf), static_cast<size_t>(size));
    return 0;
  }
  int getProperty(const char* key, void* buf, int size) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = properties.find(key);
    if (it == properties.end() || static_cast<int>(it->second.size()) >= size) return -1;
    std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
    return 0;
  }
  std::string property(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = properties.find(key);
    return it == properties.end() ? "(none)" : it->second;
  }
  std::mutex mu;
  std::map<std::string, std::string> properties;
};

class SpatialAudioControls : public ReportsFixture {
 protected:
  // A track for `uid` with a spatial filter and a filter "eq" at its
  // playback position.
  void addFilteredTrack(uint32_t uid) {
    addTrack(uid);
    onMain([&] {
      const AudioStreamManager::RemoteTrack track = manager_->remoteTrack(uid);
      ASSERT_TRUE(track);
      for (const char* name : {"spatial_audio_remote_playback", "eq"}) {
        zorva_refptr<PropertyFilter> filter(new PropertyFilter(name));
        filters_[uid].push_back(filter);
        ASSERT_TRUE(track->addAudioFilterLLApiInternal(filter, audio::RemoteAudioTrackImpl::kRemotePlaybackPosition));
      }
    });
  }
  PropertyFilter& spatialOf(uint32_t uid) { return *filters_[uid][0]; }
  PropertyFilter& eqOf(uint32_t uid) { return *filters_[uid][1]; }
  int mixerMode() { return manager_->mixer()->mixingModeForTest(); }

  std::map<uint32_t, std::vector<zorva_refptr<PropertyFilter>>> filters_;
};

// The two switches exclude each other, each telling the tracks and the
// mixer; turning one off leaves the other alone.
TEST_F(SpatialAudioControls, SwitchesExcludeEachOtherAndSetTheMixerMode) {
  make(withMixer());
  addFilteredTrack(kAlice);
  addFilteredTrack(kBob);
  for (uint32_t uid : {kAlice, kBob}) spatialOf(uid).setEnabled(false);

  onMain([&] { manager_->enableSpatialAudio(true); });
  EXPECT_TRUE(manager_->spatialAudioEnabled());
  EXPECT_TRUE(spatialOf(kAlice).isEnabled());
  EXPECT_TRUE(spatialOf(kBob).isEnabled());
  EXPECT_EQ(1, mixerMode());

  // Sound position takes over: spatial audio goes off in every track, and
  // the mixer stays on its second path (the last call is with true).
  onMain([&] { manager_->enableSoundPositionIndication(true); });
  EXPECT_FALSE(manager_->spatialAudioEnabled());
  EXPECT_TRUE(manager_->soundPositionIndicationEnabled());
  EXPECT_FALSE(spatialOf(kAlice).isEnabled());
  EXPECT_FALSE(spatialOf(kBob).isEnabled());
  EXPECT_EQ(1, mixerMode());

  // And back: spatial audio turns sound position off.
  onMain([&] { manager_->enableSpatialAudio(true); });
  EXPECT_TRUE(manager_->spatialAudioEnabled());
  EXPECT_FALSE(manager_->soundPositionIndicationEnabled());
  EXPECT_EQ(1, mixerMode());

  // Turning sound position off touches nothing else but the mixer.
  onMain([&] { manager_->enableSoundPositionIndication(false); });
  EXPECT_TRUE(manager_->spatialAudioEnabled());
  EXPECT_TRUE(spatialOf(kAlice).isEnabled());
  EXPECT_EQ(0, mixerMode());
  onMain([&] { manager_->enableSpatialAudio(false); });
  EXPECT_FALSE(manager_->spatialAudioEnabled());
  EXPECT_FALSE(manager_->soundPositionIndicationEnabled());
  EXPECT_FALSE(spatialOf(kBob).isEnabled());
}

// Spatial parameters need spatial audio; they are kept for a user without a
// track and reach the track when it comes, with only the present fields.
TEST_F(SpatialAudioControls, SpatialParametersWaitForTheTrack) {
  make(withMixer());
  rtc::SpatialAudioParams params;
  params.speaker_distance.set(2.5);
  int result = 0;
  onMain([&] { result = manager_->setRemoteUserSpatialAudioParams("bob", params); });
  EXPECT_EQ(-8, result) << "spatial audio is off";
  EXPECT_FALSE(manager_->storedSpatialParamsForTest(kBob).has_value());
  onMain([&] { result = manager_->setRemoteUserSpatialAudioParams(nullptr, params); });
  EXPECT_EQ(-2, result);

  onMain([&] { manager_->enableSpatialAudio(true); });
  onMain([&] { result = manager_->setRemoteUserSpatialAudioParams("bob", params); });
  EXPECT_EQ(0, result) << "no track yet";
  const std::optional<rtc::SpatialAudioParams> stored = manager_->storedSpatialParamsForTest(kBob);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->speaker_distance.present);
  EXPECT_DOUBLE_EQ(2.5, stored->speaker_distance.value);
  EXPECT_FALSE(stored->speaker_azimuth.present);
  EXPECT_FALSE(stored->enable_doppler.present);

  // Bob's track comes: spatial audio is switched on again for every track
  // and his parameters are handed to his (the engine makes no spatial
  // filter: the track says it has none).
  {
    testing::ServiceLogCapture logs;
    addFilteredTrack(kBob);
    EXPECT_EQ(1, logs.count("enableSpatialAudio for uid 1002 as stored value."));
    EXPECT_EQ(1, logs.count("setRemoteUserSpatialAudioParams, cannot find the filter"));
  }
  // With the filter in place, parameters reach it, present fields only.
  spatialOf(kBob).setEnabled(false);
  onMain([&] { result = manager_->setRemoteUserSpatialAudioParams("bob", params); });
  EXPECT_EQ(0, result);
  const std::string json = spatialOf(kBob).property("");
  EXPECT_NE(std::string::npos, json.find("speaker_distance")) << json;
  EXPECT_EQ(std::string::npos, json.find("speaker_azimuth")) << json;
  onMain([&] { manager_->enableSpatialAudio(true); });
  EXPECT_TRUE(spatialOf(kBob).isEnabled());

  // Leaving forgets the switches and the parameters.
  onMain([&] { manager_->onLeaveChannel(); });
  EXPECT_FALSE(manager_->spatialAudioEnabled());
  EXPECT_FALSE(manager_->storedSpatialParamsForTest(kBob).has_value());
}

// A voice position is stored whatever the switches, also for an account the
// connection does not know (under uid 0); a null account is refused.
TEST_F(SpatialAudioControls, VoicePositionsAreStoredForEveryAccount) {
  make();
  int result = -1;
  onMain([&] { result = manager_->setRemoteVoicePosition("carol", -0.5, 80.0); });
  EXPECT_EQ(0, result);
  EXPECT_EQ(std::make_pair(-0.5, 80.0), manager_->storedVoicePositionForTest(kCarol).value_or(std::make_pair(0.0, 0.0)));
  onMain([&] { result = manager_->setRemoteVoicePosition("nobody", 1.0, 50.0); });
  EXPECT_EQ(0, result);
  EXPECT_TRUE(manager_->storedVoicePositionForTest(0).has_value());
  onMain([&] { result = manager_->setRemoteVoicePosition(nullptr, 1.0, 50.0); });
  EXPECT_EQ(-2, result);
  addTrack(kCarol);
  onMain([&] { result = manager_->setRemoteVoicePosition("carol", 0.5, 60.0); });
  EXPECT_EQ(0, result);
  onMain([&] { manager_->onLeaveChannel(); });
  EXPECT_TRUE(manager_->storedVoicePositionForTest(kCarol).has_value()) << "positions outlive the channel";
}

// Remote filters by uid: one track, every track for uid 0, and the refusals.
TEST_F(SpatialAudioControls, RemoteTrackFiltersByUid) {
  make();
  int result = 0;
  // No tracks: the broadcast form does nothing and succeeds; the getter has
  // no broadcast form.
  char value[64] = {};
  onMain([&] { result = manager_->enableRemoteAudioTrackFilter(0, "eq", false); });
  EXPECT_EQ(0, result);
  onMain([&] { result = manager_->getRemoteAudioTrackFilterProperty(0, "eq", "gain", value, sizeof value); });
  EXPECT_EQ(-2, result);

  addFilteredTrack(kAlice);
  addFilteredTrack(kBob);
  onMain([&] { result = manager_->enableRemoteAudioTrackFilter(0, "eq", false); });
  EXPECT_EQ(0, result);
  EXPECT_FALSE(eqOf(kAlice).isEnabled());
  EXPECT_FALSE(eqOf(kBob).isEnabled());
  onMain([&] { result = manager_->enableRemoteAudioTrackFilter(kBob, "eq", true); });
  EXPECT_EQ(0, result);
  EXPECT_FALSE(eqOf(kAlice).isEnabled());
  EXPECT_TRUE(eqOf(kBob).isEnabled());

  onMain([&] { result = manager_->setRemoteAudioTrackFilterProperty(kAlice, "eq", "gain", "40"); });
  EXPECT_EQ(0, result);
  EXPECT_EQ("40", eqOf(kAlice).property("gain").substr(0, 2));
  EXPECT_EQ("(none)", eqOf(kBob).property("gain"));
  onMain([&] { result = manager_->setRemoteAudioTrackFilterProperty(0, "eq", "mode", "1"); });
  EXPECT_EQ(0, result);
  EXPECT_EQ("1", eqOf(kBob).property("mode").substr(0, 1));
  onMain([&] { result = manager_->getRemoteAudioTrackFilterProperty(kAlice, "eq", "gain", value, sizeof value); });
  EXPECT_EQ(0, result);
  EXPECT_STREQ("40", value);

  // A uid without a track.
  onMain([&] { result = manager_->enableRemoteAudioTrackFilter(kCarol, "eq", true); });
  EXPECT_EQ(-1, result);
  onMain([&] { result = manager_->setRemoteAudioTrackFilterProperty(kCarol, "eq", "gain", "1"); });
  EXPECT_EQ(-1, result);
  onMain([&] { result = manager_->getRemoteAudioTrackFilterProperty(kCarol, "eq", "gain", value, sizeof value); });
  EXPECT_EQ(-2, result);
}

// ---- audio options and processing controls -----------------------------------------------

class ApiLines final : public tracer::IApiLogLineSink {
 public:
  ApiLines() { tracer::ApiLogger::setLineSinkForTest(this); }
  ~ApiLines() override { tracer::ApiLogger::setLineSinkForTest(nullptr); }
  void writeApiLine(int, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines.push_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

// A manager over a device-side audio state whose processing modules are
// no-op ones at 0, 1 and 3, and its options manager; the custom AI providers
// registered here leave the process registry with the test.
class AudioProcessingControls : public ReportsFixture {
 protected:
  AudioProcessingControls() {
    zorva_refptr<audio::AudioState> created =
        audio::AudioState::create(audio::device_doubles::makeDeviceSideConfig());
    created->AddRef();
    state_ = std::shared_ptr<audio::AudioState>(created.get(),
                                                [](audio::AudioState* s) { s->Release(); });
  }
  ~AudioProcessingControls() override {
    onMain([&] { manager_.reset(); });
    state_.reset();
    registry().clear();
    rtc::clearProviderDeclarationsForTest();
  }
  // A fresh options manager each time, so that layer 50 holds only what the
  // manager wrote since.
  AudioStreamManager& makeWithState(bool withOptions = true) {
    options_ = withOptions ? std::make_shared<audio::AudioOptionsManager>() : nullptr;
    Options o;
    o.audioState = state_;
    o.options = options_;
    return make(o);
  }
  static rtc::ExtensionProviderRegistry& registry() {
    return *rtc::RtcGlobals::instance().extensionRegistry();
  }
  // Registers a pass-through provider as the custom provider `name`.
  zorva_refptr<zorva::testing::PassThroughExtensionProvider> registerAiProvider(const char* name) {
    const rtc::ProviderVersion custom{999, 0, 0};
    rtc::declareProviderVersionOf(name, &custom);
    zorva_refptr<zorva::testing::PassThroughExtensionProvider> p(
        new zorva::testing::PassThroughExtensionProvider());
    EXPECT_EQ(0, registry().addProvider(name, p.get()));
    return p;
  }
  std::shared_ptr<audio::NoopAudioProcessing> module(int index) {
    return std::dynamic_pointer_cast<audio::NoopAudioProcessing>(state_->getAudioProcessing(index));
  }
  int enableAi(const audio::AudioOptions& options, int index) {
    int result = 99;
    onMain([&] { result = manager_->enableAiAudioExtensions(options, index); });
    return result;
  }
  int scenario(int value) {
    int result = 99;
    onMain([&] { result = manager_->setAudioScenario(value); });
    return result;
  }
  audio::AudioOptions managerLayer() { return options_->getLayer(50); }
  // The position of the first line holding `part` in `lines`; -1 when none.
  static int firstLineWith(const std::vector<std::string>& lines, const std::string& part) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }

  std::shared_ptr<audio::AudioState> state_;
  std::shared_ptr<audio::AudioOptionsManager> options_;
};

TEST_F(AudioProcessingControls, NsModeMapsOntoTheAiNoiseSuppressionOptions) {
  struct Case {
    bool enable;
    int mode, aggressiveness, delayMode;
    std::optional<int32_t> ainsMode, aggressive, delay;
  };
  const Case cases[] = {
      {true, 0, 0, 0, -1, {}, {}},   // mode off: neither knob
      {true, 1, 1, 2, 0, 2, {}},     // delay mode only above mode 0
      {true, 2, 5, 1, 2, {}, 2},     // aggressiveness out of range
      {true, 2, 0, 3, 2, 1, {}},     // delay mode out of range
      {true, 2, -1, -1, 2, {}, {}},  // negatives compare unsigned
      {true, 3, 0, 0, {}, {}, {}},   // unknown mode: no mode, no knobs
      {false, 2, 1, 1, {}, {}, {}},  // off: the switch alone
  };
  for (const Case& c : cases) {
    makeWithState();
    testing::ServiceLogCapture logs;
    ApiLines api;
    int result = 99;
    onMain([&] {
      result = manager_->SetAudioNsMode(c.enable, c.mode, c.aggressiveness, c.delayMode);
    });
    const std::string label = std::to_string(c.enable) + "," + std::to_string(c.mode) + "," +
                              std::to_string(c.aggressiveness) + "," + std::to_string(c.delayMode);
    EXPECT_EQ(0, result) << label;
    audio::AudioOptions expected;
    expected.apm_enable_ns = c.enable;
    if (c.ainsMode) expected.apm_ains_mode = *c.ainsMode;
    if (c.aggressive) expected.apm_ains_aggressive = *c.aggressive;
    if (c.delay) expected.apm_ains_delaymode = *c.delay;
    EXPECT_EQ(expected, managerLayer()) << label;
    EXPECT_EQ(c.enable && c.mode == 3 ? 1 : 0, logs.count("SetAudioNsMode invalid nsmode"))
        << label;
    const std::string trace = "SetAudioNsMode enable:" + std::to_string(c.enable ? 1 : 0) +
                              ", mode:" + std::to_string(c.mode) +
                              ", aggremode:" + std::to_string(c.aggressiveness) +
                              ", delaymode:" + std::to_string(c.delayMode);
    EXPECT_NE(-1, firstLineWith(api.lines, trace)) << label;
  }
}

TEST_F(AudioProcessingControls, EnteringOrLeavingScenarioSevenReleasesEveryRemoteTrack) {
  struct Case {
    std::optional<int> from;
    int to;
    bool released;
  };
  const Case cases[] = {
      {3, 7, true},  {7, 5, true},  {{}, 7, true},  {7, 7, false},
      {3, 3, false}, {3, 5, false}, {{}, 3, false},
  };
  for (const Case& c : cases) {
    const std::string label =
        (c.from ? std::to_string(*c.from) : std::string("none")) + "->" + std::to_string(c.to);
    makeWithState();
    if (c.from) {
      ASSERT_EQ(0, scenario(*c.from)) << label;
    }
    addTrack(kAlice);
    addTrack(kBob);
    ASSERT_EQ(0, scenario(c.to)) << label;
    for (uint32_t uid : {kAlice, kBob}) {
      bool has = false;
      size_t released = 0;
      onMain([&] {
        has = manager_->hasRemoteAudioTrack(uid);
        released = manager_->releasedTracks(uid).size();
      });
      EXPECT_EQ(!c.released, has) << label << " uid " << uid;
      EXPECT_EQ(c.released ? 1u : 0u, released) << label << " uid " << uid;
    }
    EXPECT_EQ(static_cast<uint32_t>(c.to), managerLayer().audio_scenario.value_or(0)) << label;
  }
  // Packets that keep arriving make new tracks.
  addTrack(kAlice);
  onMain([&] { EXPECT_TRUE(manager_->hasRemoteAudioTrack(kAlice)); });
}

TEST_F(AudioProcessingControls, ScenarioPresetReachesSendStreamZeroAndTheResendParameter) {
  makeWithState();
  struct Case {
    int scenario;
    int32_t frameSize;
    std::pair<int, int> fec, rsfec;
    bool resend;
  };
  // The chorus preset packs 10 ms frames with stronger FEC and no resend;
  // leaving it restores the defaults.
  const Case cases[] = {{7, 10, {3, 2}, {4, 2}, false}, {3, 0, {1, 0}, {1, 0}, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, scenario(c.scenario));
    audio::AudioSendConfigReading reading;
    ASSERT_EQ(0, manager_->audioTransport()->getSendConfig(0, &reading));
    EXPECT_EQ(c.scenario, reading.scenario);
    EXPECT_EQ(c.frameSize, reading.frameSize) << c.scenario;
    webrtc::AudioSendStream::Config config(nullptr, nullptr);
    ASSERT_TRUE(manager_->audioTransport()->buildConfigForTest(0, &config));
    EXPECT_EQ(c.fec, std::make_pair(config.plain_fec_n, config.plain_fec_k)) << c.scenario;
    EXPECT_EQ(c.rsfec, std::make_pair(config.rsfec_n, config.rsfec_k)) << c.scenario;
    EXPECT_EQ(std::optional<bool>(c.resend), connection_.parameterBool("rtc.audio_resend"))
        << c.scenario;
  }
}

TEST_F(AudioProcessingControls, ARefusedScenarioChangesNothingElse) {
  makeWithState(/*withOptions=*/false);
  addTrack(kAlice);
  EXPECT_EQ(-1, scenario(7));
  audio::AudioSendConfigReading reading;
  ASSERT_EQ(0, manager_->audioTransport()->getSendConfig(0, &reading));
  EXPECT_EQ(0, reading.scenario);
  EXPECT_FALSE(connection_.parameterBool("rtc.audio_resend").has_value());
  onMain([&] { EXPECT_TRUE(manager_->hasRemoteAudioTrack(kAlice)); });
}

TEST_F(AudioProcessingControls, ModuleIndexDecidesWhereTheOptionsGo) {
  audio::AudioOptions options;
  options.apm_enable_aec = true;
  {
    makeWithState();
    testing::ServiceLogCapture logs;
    EXPECT_EQ(-1, enableAi(options, 4));
    EXPECT_EQ(-1, enableAi(options, -1));
    EXPECT_EQ(0, logs.count("apm is nullptr")) << "out of range is not logged";
    EXPECT_FALSE(managerLayer().apm_enable_aec.has_value());
    // Index 0: the options manager's layer, not a module.
    EXPECT_EQ(0, enableAi(options, 0));
    EXPECT_TRUE(managerLayer().apm_enable_aec.value_or(false));
    EXPECT_FALSE(module(0)->GetConfig().enable_aec);
    // Index 2 has no module.
    EXPECT_EQ(-1, enableAi(options, 2));
    EXPECT_EQ(1, logs.count("[ASM]: apm is nullptr"));
    // Index 1: the module's configuration.
    EXPECT_EQ(0, enableAi(options, 1));
    EXPECT_TRUE(module(1)->GetConfig().enable_aec);
    EXPECT_FALSE(module(3)->GetConfig().enable_aec);
  }
  // Index 0 answers 0 even when the options manager refuses.
  makeWithState(/*withOptions=*/false);
  EXPECT_EQ(0, enableAi(options, 0));
  // Without an audio state no module is there.
  make();
  testing::ServiceLogCapture logs;
  EXPECT_EQ(-1, enableAi(options, 1));
  EXPECT_EQ(1, logs.count("apm is nullptr"));
}

TEST_F(AudioProcessingControls, RegisteredAiProvidersGiveTheModuleFactoriesInTheirOrder) {
  registerAiProvider("zorva_custom_aiaec");
  auto ains = registerAiProvider("zorva_custom_ains");
  makeWithState();
  testing::ServiceLogCapture logs;
  audio::AudioOptions options;
  options.apm_aec_nlp_plan = 2;
  options.apm_ains_mode = 1;
  options.apm_enable_aec = true;
  ASSERT_EQ(0, enableAi(options, 1));
  const audio::AudioProcessingConfig config = module(1)->GetConfig();
  EXPECT_EQ(2, config.echo_cancellation.nlp_working_mode);
  EXPECT_EQ(1, config.ains_mode);
  EXPECT_EQ(audio::ApmOptional<int32_t>(1024), config.ains_fft_size);
  EXPECT_TRUE(config.enable_aec);
  ASSERT_NE(nullptr, module(1)->aiEchoCancellerFactory());
  ASSERT_NE(nullptr, module(1)->aiNoiseSuppressorFactory());
  EXPECT_EQ(nullptr, module(3)->aiNoiseSuppressorFactory());
  const std::vector<std::string> lines = logs.lines();
  const int order[] = {firstLineWith(lines, "get ai-aec extension registry success"),
                       firstLineWith(lines, "get ai-aec provider success"),
                       firstLineWith(lines, "[ASM]: config.echo_cancellation.nlp_working_mode = 2"),
                       firstLineWith(lines, "get extension registry success"),
                       firstLineWith(lines, "get ains_provider success")};
  for (size_t i = 0; i < std::size(order); ++i) {
    EXPECT_NE(-1, order[i]) << i;
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]) << i;
    }
  }
  // The module's factory makes working filters from the provider.
  audio::AiExtensionWrapper* wrapper = module(1)->aiNoiseSuppressorFactory()->create();
  int16_t in[160] = {5};
  int16_t out[160] = {};
  EXPECT_EQ(160, wrapper->processCapture(in, out, 160, 1, 16000));
  EXPECT_EQ(5, out[0]);
  wrapper->destroy();
  EXPECT_EQ(1, ains->record()->captures.load());

  // Mode 2 installs a new factory in place of the first; mode 0 gives the
  // small FFT back; mode 3 changes the mode alone.
  audio::AudioOptions two;
  two.apm_ains_mode = 2;
  ASSERT_EQ(0, enableAi(two, 1));
  EXPECT_EQ(2, logs.count("get ains_provider success"));
  EXPECT_NE(nullptr, module(1)->aiNoiseSuppressorFactory());
  EXPECT_EQ(2, module(1)->GetConfig().ains_mode);
  audio::AudioOptions zero;
  zero.apm_ains_mode = 0;
  ASSERT_EQ(0, enableAi(zero, 1));
  EXPECT_EQ(audio::ApmOptional<int32_t>(512), module(1)->GetConfig().ains_fft_size);
  logs.clear();
  audio::AudioProcessingConfig expected = module(1)->GetConfig();
  expected.ains_mode = 3;
  audio::AudioOptions three;
  three.apm_ains_mode = 3;
  ASSERT_EQ(0, enableAi(three, 1));
  EXPECT_EQ(expected, module(1)->GetConfig());
  EXPECT_EQ(0, logs.count("get extension registry success")) << "no lookup for mode 3";

  // Each factory holds the provider: once the registry lets go, only the
  // module's current factory and this test do, so the replaced factory was
  // destroyed; the module's release ends the last factory's hold.
  registry().clear();
  EXPECT_FALSE(ains->HasOneRef());
  module(1)->SetAiNoiseSuppressorFactory(nullptr);
  EXPECT_TRUE(ains->HasOneRef());
}

TEST_F(AudioProcessingControls, WithoutProvidersTheModesAreRecordedAndTheConfigurationApplied) {
  makeWithState();
  testing::ServiceLogCapture logs;
  audio::AudioOptions options;
  options.apm_aec_nlp_plan = 2;
  options.apm_ains_mode = 2;
  options.apm_agc_mode = 1;
  ASSERT_EQ(0, enableAi(options, 3));
  const audio::AudioProcessingConfig config = module(3)->GetConfig();
  EXPECT_EQ(0, config.echo_cancellation.nlp_working_mode) << "no echo canceller: plan not taken";
  EXPECT_EQ(2, config.ains_mode);
  EXPECT_EQ(audio::ApmOptional<int32_t>(512), config.ains_fft_size);
  EXPECT_EQ(1, config.agc_mode);
  EXPECT_EQ(nullptr, module(3)->aiEchoCancellerFactory());
  EXPECT_EQ(nullptr, module(3)->aiNoiseSuppressorFactory());
  EXPECT_EQ(1, logs.count("get ai-aec extension registry success"));
  EXPECT_EQ(0, logs.count("get ai-aec provider success"));
  EXPECT_EQ(0, logs.count("nlp_working_mode"));
  EXPECT_EQ(1, logs.count("get ains_provider failed"));
  EXPECT_EQ(0, logs.count("get ains_provider success"));
}

TEST_F(AudioProcessingControls, ProcessingChannelsAndFilterLengthReachTheModule) {
  makeWithState();
  EXPECT_EQ(1, module(1)->ProcessingChannels());
  audio::AudioOptions channels;
  channels.apm_process_channels = 2u;
  ASSERT_EQ(0, enableAi(channels, 1));
  EXPECT_EQ(2, module(1)->ProcessingChannels());
  EXPECT_EQ(audio::AudioProcessingConfig(), module(1)->GetConfig())
      << "the count is no configuration item";
  audio::AudioOptions length;
  length.apm_aec_filter_length_ms = 128;
  ASSERT_EQ(0, enableAi(length, 1));
  EXPECT_EQ(audio::ApmOptional<int32_t>(128), module(1)->GetConfig().aec_filter_length_ms);
  EXPECT_EQ(2, module(1)->ProcessingChannels());
}

TEST_F(AudioProcessingControls, JsonAndDuckingSignalsBecomeOptionsAtTheManagersLayer) {
  makeWithState();
  testing::ServiceLogCapture logs;
  const commons::JsonValue nothing("{\"no_such_option\":1,\"apm_enable_aec\":\"yes\"}");
  onMain([&] {
    manager_->onSetAudioOptions(reinterpret_cast<uintptr_t>(&nothing));
    manager_->onSetAudioOptions(0);
  });
  EXPECT_EQ(2, logs.count("[ASM]: there is no valid option in onSetAudioOptions"));
  EXPECT_EQ(audio::AudioOptions(), managerLayer());
  const commons::JsonValue valid(
      "{\"apm_enable_aec\":true,\"adm_enable_lowlatency_capture\":true}");
  onMain([&] {
    manager_->onSetAudioOptions(reinterpret_cast<uintptr_t>(&valid));
    manager_->onSetAudioDuckingOptions(true, 3);
  });
  audio::AudioOptions expected;
  expected.apm_enable_aec = true;
  expected.adm_enable_lowlatency_capture = true;
  expected.adm_audio_ducking_enable = true;
  expected.adm_audio_ducking_options = 3;
  EXPECT_EQ(expected, managerLayer());
  EXPECT_EQ(0, logs.count("fail to set audio option"));
  // Refused by a missing options manager: logged per signal.
  makeWithState(/*withOptions=*/false);
  onMain([&] {
    manager_->onSetAudioOptions(reinterpret_cast<uintptr_t>(&valid));
    manager_->onSetAudioDuckingOptions(false, 0);
  });
  EXPECT_EQ(1, logs.count("[ASM]: fail to set audio option in onSetAudioOptions"));
  EXPECT_EQ(1, logs.count("[ASM]: fail to set audio option in onSetAudioDuckingOptions"));
}

TEST_F(AudioProcessingControls, VolumesAndNoiseGateGoThroughTheTransportWrapper) {
  makeWithState();
  onMain([&] {
    EXPECT_EQ(0, manager_->adjustRecordingSignalVolume(150));
    EXPECT_EQ(0, manager_->adjustPlaybackSignalVolume(40));
    EXPECT_EQ(0, manager_->enableDownlinkNoiseGate(-45));
    int recording = -1;
    int playback = -1;
    EXPECT_EQ(0, manager_->getRecordingSignalVolume(&recording));
    EXPECT_EQ(0, manager_->getPlaybackSignalVolume(&playback));
    EXPECT_EQ(150, recording);
    EXPECT_EQ(40, playback);
    EXPECT_EQ(1, manager_->getRecordingSignalVolume(nullptr)) << "the wrapper's own refusal";
  });
  EXPECT_EQ(-45, state_->transportWrapper()->downlinkNoiseGate());
  // Without an audio state every one of them is refused.
  make();
  onMain([&] {
    int volume = 7;
    EXPECT_EQ(-1, manager_->adjustRecordingSignalVolume(150));
    EXPECT_EQ(-1, manager_->getRecordingSignalVolume(&volume));
    EXPECT_EQ(-1, manager_->adjustPlaybackSignalVolume(40));
    EXPECT_EQ(-1, manager_->getPlaybackSignalVolume(&volume));
    EXPECT_EQ(-1, manager_->enableDownlinkNoiseGate(-45));
    EXPECT_EQ(7, volume);
  });
}


// ---- dumps ------------------------------------------------------------------

// A manager over the device-side state with a log service whose audio dump
// path takes the dump files (set first: the log directory's query waits for
// the log queue, which the main queue's idle check does not see); the call
// is a null one, so that the manager has a network source.
class AudioDumpsAndObservers : public AudioProcessingControls {
 protected:
  AudioDumpsAndObservers() {
    audio::setAudioDumpEnabled(false);
    EXPECT_EQ(0, base::storeAudioDumpPath(dumps_.path()));
  }
  ~AudioDumpsAndObservers() override {
    onMainToEnd([&] { manager_.reset(); });
    audio::setAudioDumpEnabled(false);
  }
  // As onMain, for work that waits for the dump queue to end: the clock's
  // idle check passes a queue that waits, so this runs until the work is done.
  template <typename F>
  void onMainToEnd(F fn) {
    std::atomic<bool> done{false};
    base::runOnQueue(xpal_mpq_main(), 0, "test", [&fn, &done](uint64_t, void*) {
      fn();
      done.store(true);
    });
    while (!done.load()) {
      xpal_vclock_run_until_idle();
      std::this_thread::yield();
    }
    xpal_vclock_run_until_idle();
  }
  AudioStreamManager& makeWithCall() {
    makeWithState();
    onMain([&] { manager_->setCall(call_); });
    return *manager_;
  }
  // As makeWithCall, with a voice-engine call that makes real send streams
  // over an audio state with the engine's codec factories, so that a
  // publish succeeds. Nothing is recorded, so the stream codes nothing.
  AudioStreamManager& makeWithSendingCall() {
    sending_ = std::make_unique<audio::device_doubles::VoiceCallSide>();
    state_ = sending_->state;
    makeWithState();
    onMain([&] { manager_->setCall(sending_->call); });
    return *manager_;
  }
  int start(const std::string& location) {
    int result = 99;
    onMainToEnd([&] { result = manager_->startDumpByLocation(location); });
    return result;
  }
  int stop(const std::string& location, std::vector<std::string>* kept = nullptr) {
    int result = 99;
    onMainToEnd([&] { result = manager_->stopDumpByLocation(location, kept); });
    return result;
  }
  static std::string contents(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  // The dump files in the dump directory.
  std::vector<std::string> dumpFiles() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dumps_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".pcm") != std::string::npos || name.find(".bin") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  // A writer of another owner of a tap.
  static std::unique_ptr<audio::AudioDumpWriter> memoryWriter() {
    return std::make_unique<audio::device_doubles::MemoryDumpWriter>(
        std::make_shared<audio::device_doubles::MemoryDumpWriter::Record>());
  }

  testing::ServiceLogCapture logs_;
  testing::ScratchDir dumps_;
  std::shared_ptr<webrtc::Call> call_ = std::make_shared<zorva::testing::NullCall>();
  // makeWithSendingCall's call and state; goes after the manager.
  std::unique_ptr<audio::device_doubles::VoiceCallSide> sending_;
};

TEST_F(AudioDumpsAndObservers, PacketDumpsWriteEverySentAndReceivedPayloadIntoTheFilesKept) {
  makeWithState();
  EXPECT_EQ(-8, start("dec")) << "no network source before the call";
  EXPECT_EQ(0, manager_->dumpQueueForTest()) << "a refused start gives its queue use back";
  EXPECT_TRUE(dumpFiles().empty()) << "nor does it leave a file";
  onMain([&] { manager_->setCall(call_); });
  ASSERT_TRUE(source_);

  EXPECT_EQ(0, start("enc"));
  EXPECT_EQ(0, start("dec"));
  EXPECT_EQ(-3, start("enc")) << "one dump per location";
  EXPECT_GT(manager_->dumpQueueForTest(), 0);
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {4, 5};
  audio::AudioMediaDataInfo info;
  ASSERT_EQ(0, manager_->networkSink()->sendMediaData(first, sizeof(first), info));
  ASSERT_EQ(0, manager_->networkSink()->sendMediaData(second, sizeof(second), info));
  rtc::audio_packet_t received;
  received.uid = kAlice;
  received.payload = std::string("\x02\x27\x10" "voice", 8);
  received.length = 8;
  source_->deliverPacket(received, 77);

  std::vector<std::string> kept;
  EXPECT_EQ(0, stop("enc", &kept));
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(0u, kept[0].rfind(dumps_.path() + "/enc_", 0)) << kept[0];
  EXPECT_EQ(std::string("\x01\x02\x03\x04\x05", 5), contents(kept[0]));
  EXPECT_GT(manager_->dumpQueueForTest(), 0) << "the received side still writes";
  EXPECT_EQ(0, stop("dec", &kept));
  ASSERT_EQ(2u, kept.size());
  EXPECT_EQ(received.payload, contents(kept[1]));
  EXPECT_EQ(0, manager_->dumpQueueForTest()) << "the last dump ends the queue";
  EXPECT_EQ(-3, stop("enc")) << "stopped once";
  // A packet after the stop reaches no file.
  ASSERT_EQ(0, manager_->networkSink()->sendMediaData(first, sizeof(first), info));
  EXPECT_EQ(std::string("\x01\x02\x03\x04\x05", 5), contents(kept[0]));
}

TEST_F(AudioDumpsAndObservers, FrameLocationsTapTheirPathsAndDropFilesThatGotNothing) {
  makeWithCall();
  audio::AudioTransportWrapper* wrapper = state_->transportWrapper();
  ASSERT_NE(nullptr, wrapper);
  for (const char* location : {"record_origin", "pre_send_proc", "playback_mixer", "play"}) {
    SCOPED_TRACE(location);
    ASSERT_EQ(0, start(location));
    EXPECT_EQ(1u, dumpFiles().size());
    std::vector<std::string> kept;
    EXPECT_EQ(0, stop(location, &kept));
    EXPECT_TRUE(kept.empty()) << "nothing passed there";
    EXPECT_TRUE(dumpFiles().empty()) << "the empty file is removed";
  }
  // A captured 10 ms frame reaches the capture head's file.
  ASSERT_EQ(0, start("record_origin"));
  std::vector<int16_t> pcm(480, 1234);
  wrapper->RecordedDataIsAvailable(pcm.data(), 480, 2, 1, 48000, 0, 0, 0, false, 0, nullptr);
  std::vector<std::string> kept;
  EXPECT_EQ(0, stop("record_origin", &kept));
  ASSERT_EQ(1u, kept.size());
  const std::string bytes = contents(kept[0]);
  ASSERT_EQ(960u, bytes.size());
  int16_t sample = 0;
  std::memcpy(&sample, bytes.data() + 478, 2);
  EXPECT_EQ(1234, sample);
}

TEST_F(AudioDumpsAndObservers, StopResultsFollowEachLocationsRule) {
  makeWithCall();
  audio::AudioTransportWrapper* wrapper = state_->transportWrapper();
  // Ended underneath at the wrapper: the capture head's action answers 0
  // whatever the wrapper says; the playout mixer's passes the refusal on.
  ASSERT_EQ(0, start("record_origin"));
  ASSERT_EQ(0, start("playback_mixer"));
  ASSERT_EQ(0, wrapper->stopFrameDump(0));
  ASSERT_EQ(0, wrapper->stopFrameDump(3));
  EXPECT_EQ(0, stop("record_origin"));
  EXPECT_EQ(-8, stop("playback_mixer"));
  EXPECT_EQ(0, manager_->dumpQueueForTest()) << "a refused stop still gives its use back";
  // A position another owner taps refuses the start and keeps no file.
  ASSERT_EQ(0, wrapper->startFrameDump(memoryWriter(), 3));
  EXPECT_EQ(-8, start("playback_mixer"));
  EXPECT_EQ(-3, stop("playback_mixer"));
  EXPECT_TRUE(dumpFiles().empty());
  EXPECT_EQ(0, wrapper->stopFrameDump(3));
  // Unknown and empty locations.
  for (const char* location : {"", "nowhere", "APM"}) {
    EXPECT_EQ(-2, start(location)) << location;
    EXPECT_EQ(-3, stop(location)) << location;
  }
  // A file removed underneath is skipped at the stop.
  ASSERT_EQ(0, start("enc"));
  const uint8_t payload[] = {9};
  ASSERT_EQ(0, manager_->networkSink()->sendMediaData(payload, 1, audio::AudioMediaDataInfo()));
  for (const std::string& name : dumpFiles()) std::filesystem::remove(dumps_.path() + "/" + name);
  std::vector<std::string> kept;
  EXPECT_EQ(0, stop("enc", &kept));
  EXPECT_TRUE(kept.empty());
}

TEST_F(AudioDumpsAndObservers, ApmDumpSwitchesEveryModuleTheProcessSwitchAndTheDirectory) {
  makeWithState();
  ASSERT_EQ(0, start("apm"));
  for (int index : {0, 1, 3}) EXPECT_TRUE(module(index)->dumpingForTest()) << index;
  EXPECT_TRUE(audio::isAudioDumpEnabled());
  EXPECT_EQ(dumps_.path(), audio::audioDumpDirectory());
  EXPECT_EQ(1, logs_.count("use specific audio dump path: " + dumps_.path()));
  EXPECT_EQ(-3, start("apm"));
  std::vector<std::string> kept;
  EXPECT_EQ(0, stop("apm", &kept));
  EXPECT_TRUE(kept.empty());
  for (int index : {0, 1, 3}) EXPECT_FALSE(module(index)->dumpingForTest()) << index;
  EXPECT_FALSE(audio::isAudioDumpEnabled());
  EXPECT_EQ(0, manager_->dumpQueueForTest()) << "the modules' dumps take no dump queue";

  // Configured: the manager starts the modules' dumps as it is made.
  setKey("che.audio.apm_dump", "true");
  makeWithState();
  EXPECT_EQ(1, logs_.count("TDS value found for enable_apm_dump : 1"));
  EXPECT_TRUE(module(0)->dumpingForTest());
  EXPECT_TRUE(audio::isAudioDumpEnabled());
  EXPECT_EQ(-3, stop("apm")) << "a configured dump is not one started by location";
}

TEST_F(AudioDumpsAndObservers, LeavingAndTeardownStopEveryStartedDump) {
  makeWithCall();
  ASSERT_EQ(0, start("enc"));
  ASSERT_EQ(0, start("play"));
  ASSERT_EQ(0, start("apm"));
  onMainToEnd([&] { manager_->onLeaveChannel(); });
  EXPECT_EQ(0, manager_->dumpQueueForTest());
  EXPECT_FALSE(audio::isAudioDumpEnabled());
  EXPECT_EQ(-3, stop("enc"));
  EXPECT_EQ(-3, stop("play"));
  EXPECT_EQ(0, state_->transportWrapper()->startPlayedFrameDump(memoryWriter()))
      << "the played tap is free again";
  EXPECT_EQ(0, state_->transportWrapper()->stopPlayedFrameDump());
  // Running dumps end with the manager; its packet file is complete.
  ASSERT_EQ(0, start("enc"));
  const uint8_t payload[] = {7, 7};
  ASSERT_EQ(0, manager_->networkSink()->sendMediaData(payload, 2, audio::AudioMediaDataInfo()));
  onMainToEnd([&] { manager_.reset(); });
  const std::vector<std::string> left = dumpFiles();
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(std::string("\x07\x07", 2), contents(dumps_.path() + "/" + left[0]));
}

// The manager goes while everything is in use: a published track, two
// remote tracks fed by a network thread until the end, a stored control
// for a user without a track, and packet and playout dumps running. Each
// remote track is released with reason 3, the local one detached with 2,
// the dumps end with their files complete, and nothing is left (the
// address sanitizer sees a use after free or a leak).
// The call makes a real send stream: a publish fails without one.
TEST_F(AudioDumpsAndObservers, TeardownWithTracksDumpsAndBothMapsInUseReleasesEverything) {
  makeWithSendingCall();
  zorva_refptr<testing::TestLocalAudioTrack> local = new service::RefCountedObject<testing::TestLocalAudioTrack>();
  onMain([&] {
    ASSERT_EQ(0, manager_->publishAudio(local));
    EXPECT_EQ(0, manager_->adjustUserPlaybackSignalVolume("carol", 40));
  });
  ASSERT_EQ(0, start("enc"));
  ASSERT_EQ(0, start("play"));
  const uint8_t payload[] = {9, 8, 7};
  ASSERT_EQ(0, manager_->networkSink()->sendMediaData(payload, sizeof(payload), audio::AudioMediaDataInfo()));
  auto packet = [](uint32_t uid) {
    rtc::audio_packet_t p;
    p.uid = uid;
    p.payload = "abcdef";
    p.length = 6;
    return p;
  };
  onMain([&] {
    manager_->onAudioPacket(packet(kAlice), 11);
    manager_->onAudioPacket(packet(kBob), 22);
  });
  auto alice = manager_->remoteTrack(kAlice);
  auto bob = manager_->remoteTrack(kBob);
  ASSERT_TRUE(alice && bob);

  // The network thread keeps delivering while the main queue walks and
  // changes both users; it stops before the teardown, as a connection
  // stops its receive path before its local user goes.
  std::atomic<bool> stop{false};
  rtc::AudioStreamManager* m = manager_.get();
  std::thread network([&] {
    while (!stop.load()) {
      m->onAudioPacket(packet(kAlice), 11);
      m->onAudioPacket(packet(kBob), 22);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 50; ++i) {
    onMain([&] {
      manager_->adjustUserPlaybackSignalVolume(i % 2 ? "alice" : "bob", i);
      manager_->setReceiveStreamOption(i);
      manager_->setUserRole(1 + i % 2);
    });
  }
  stop = true;
  network.join();
  onMainToEnd([&] { manager_.reset(); });

  EXPECT_EQ(3, alice->stateHistory().back().reason);
  EXPECT_EQ(3, bob->stateHistory().back().reason);
  EXPECT_EQ(std::vector<int>{2}, local->detaches());
  const std::vector<std::string> left = dumpFiles();
  ASSERT_EQ(1u, left.size()) << "the packet dump's file; the empty playout one goes";
  EXPECT_EQ(std::string("\x09\x08\x07", 3), contents(dumps_.path() + "/" + left[0]));
}

// Outside input at the edges: frame formats, text that does not parse and
// an options object of 10000 keys.
TEST_F(AudioDumpsAndObservers, FormatsAndOptionsAtTheEdgesAreRefusedOrServed) {
  makeWithState();
  struct Case {
    const char* name;
    size_t channels;
    uint32_t rate;
    int samplesPerCall;
    int expected;
  };
  const Case cases[] = {
      {"one 10 ms frame", 2, 48000, 0, 0},
      {"below one frame", 2, 48000, 500, -2},
      {"one sample short", 2, 48000, 959, -2},
      {"largest count", 2, 48000, INT_MAX, 0},
      {"negative count", 1, 8000, INT_MIN, -2},
      {"three channels", 3, 48000, 0, -2},
      {"rate below", 1, 7999, 0, -2},
      {"rate above", 1, 96001, 0, -2},
      {"highest rate", 1, 96000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int playback = 99;
    int recording = 99;
    onMain([&] {
      playback = manager_->setPlaybackAudioFrameParameters(c.channels, c.rate, 0, c.samplesPerCall);
      recording = manager_->setRecordingAudioFrameParameters(c.channels, c.rate, 0, c.samplesPerCall);
    });
    EXPECT_EQ(c.expected, playback);
    EXPECT_EQ(c.expected, recording);
  }
  EXPECT_EQ(2, logs_.count("Invalid numberOfChannels 3"));

  std::string many = "{";
  for (int i = 0; i < 10000; ++i) many += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":1";
  many += "}";
  const commons::JsonValue wide(many.c_str());
  const commons::JsonValue broken("{\"apm_enable_aec\":tru");
  onMain([&] {
    manager_->onSetAudioOptions(reinterpret_cast<uintptr_t>(&wide));
    manager_->onSetAudioOptions(reinterpret_cast<uintptr_t>(&broken));
  });
  EXPECT_EQ(2, logs_.count("there is no valid option in onSetAudioOptions"));
  EXPECT_EQ(audio::AudioOptions(), managerLayer());
}

// A connection that neither records nor plays has no device pulling its
// playout: the first playback format set (plain or before mixing) starts the
// state's own driver in that format, and nothing later changes it. What the
// driver plays is seen through the state's played-audio dump.
TEST_F(AudioDumpsAndObservers, OnlyTheFirstPlaybackFormatStartsTheInternalPlayout) {
  enum Setter { kPlayback, kBeforeMixing };
  struct Step {
    Setter setter;
    size_t channels;
    uint32_t rate;
    int expected;
  };
  struct Case {
    const char* name;
    bool recordingOrPlayout;
    std::vector<Step> steps;
    // The played segments' channels and rates; none when nothing plays.
    std::vector<std::pair<size_t, int32_t>> played;
  };
  const Case cases[] = {
      {"playback first", false, {{kPlayback, 2, 48000, 0}, {kBeforeMixing, 1, 16000, 0}}, {{2, 48000}}},
      {"before mixing first", false, {{kBeforeMixing, 1, 16000, 0}, {kPlayback, 2, 48000, 0}}, {{1, 16000}}},
      {"playback twice", false, {{kPlayback, 1, 32000, 0}, {kPlayback, 2, 44100, 0}}, {{1, 32000}}},
      {"a refused format starts nothing", false, {{kPlayback, 3, 48000, -2}, {kBeforeMixing, 2, 16000, 0}},
       {{2, 16000}}},
      {"a connection with its own playout path", true, {{kPlayback, 2, 48000, 0}, {kBeforeMixing, 1, 16000, 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorva_refptr<audio::AudioState> created = audio::AudioState::create(audio::device_doubles::makeDeviceSideConfig(false));
    ASSERT_TRUE(created);
    created->AddRef();
    std::shared_ptr<audio::AudioState> state(created.get(), [](audio::AudioState* s) { s->Release(); });
    auto record = std::make_shared<audio::device_doubles::MemoryDumpWriter::Record>();
    ASSERT_EQ(0, state->transportWrapper()->startPlayedFrameDump(
                     std::make_unique<audio::device_doubles::MemoryDumpWriter>(record)));
    Options o;
    o.audioState = state;
    o.recordingOrPlayout = c.recordingOrPlayout;
    make(o);
    for (const Step& step : c.steps) {
      int result = 99;
      onMain([&] {
        result = step.setter == kPlayback
                     ? manager_->setPlaybackAudioFrameParameters(step.channels, step.rate, 0, 0)
                     : manager_->setPlaybackAudioFrameBeforeMixingParameters(step.channels, step.rate);
      });
      EXPECT_EQ(step.expected, result);
      xpal_vclock_advance(100);
    }
    xpal_vclock_advance(1000);
    std::vector<std::pair<size_t, int32_t>> played;
    for (const audio::AudioDumpFormat& f : record->segments) played.emplace_back(f.channels, f.sample_rate_hz);
    EXPECT_EQ(c.played, played);
    if (!c.played.empty()) {
      // 10 ms a tick from the first step on: 1.1 s and more of the first
      // format, never a second driver's worth.
      const size_t perSecond = c.played[0].first * static_cast<size_t>(c.played[0].second) * 2;
      EXPECT_GE(record->bytes.size(), perSecond * 11 / 10);
      EXPECT_LE(record->bytes.size(), perSecond * 13 / 10);
    } else {
      EXPECT_TRUE(record->bytes.empty());
    }
    onMain([&] { manager_.reset(); });
    state->transportWrapper()->stopPlayedFrameDump();
  }
}

// A frame observer on a connection that neither records nor plays is
// taken only once a playback format (plain or before mixing) is set; on a
// connection with its own path at once. A null observer never.
TEST_F(AudioDumpsAndObservers, FrameObserversWaitForAPlaybackFormatWhereNothingPlays) {
  struct Observer final : media::IAudioFrameObserverBase {
    bool onRecordingFrame(const char*, media::ObserverAudioFrame&) override { return true; }
    bool onPlaybackFrame(const char*, media::ObserverAudioFrame&) override { return true; }
    bool onMixedFrame(const char*, media::ObserverAudioFrame&) override { return true; }
    bool onEarMonitoringFrame(media::ObserverAudioFrame&) override { return true; }
    bool onPlaybackFrameBeforeMixing(const char*, const char*, media::ObserverAudioFrame&) override { return true; }
  };
  enum Setter { kNone, kPlayback, kBeforeMixing, kRecording };
  struct Case {
    const char* name;
    bool recordingOrPlayout;
    Setter setter;
    int expected;
  };
  const Case cases[] = {
      {"nothing plays, no format", false, kNone, -1},
      {"nothing plays, a recording format is refused and opens nothing", false, kRecording, -1},
      {"nothing plays, playback format", false, kPlayback, 0},
      {"nothing plays, before-mixing format", false, kBeforeMixing, 0},
      {"own playout path", true, kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.audioState = state_;
    o.recordingOrPlayout = c.recordingOrPlayout;
    make(o);
    Observer observer;
    int nullResult = 99;
    int result = 99;
    onMain([&] {
      if (c.setter == kPlayback) {
        EXPECT_EQ(0, manager_->setPlaybackAudioFrameParameters(1, 16000, 0, 0));
      } else if (c.setter == kBeforeMixing) {
        EXPECT_EQ(0, manager_->setPlaybackAudioFrameBeforeMixingParameters(1, 16000));
      } else if (c.setter == kRecording) {
        EXPECT_EQ(-2, manager_->setRecordingAudioFrameParameters(1, 16000, 0, 0));
      }
      nullResult = manager_->registerAudioFrameObserver(nullptr);
      result = manager_->registerAudioFrameObserver(&observer);
    });
    EXPECT_EQ(-1, nullResult);
    EXPECT_EQ(c.expected, result);
    onMain([&] {
      if (result == 0) {
        EXPECT_EQ(0, manager_->unregisterAudioFrameObserver(&observer));
      }
      manager_.reset();
    });
  }
  EXPECT_GE(logs_.count("Register audio frame observer failed"), 2);
}

}  // namespace
}  // namespace zorva::audio_stream_reports_test
