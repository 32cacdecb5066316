// The statistics collector in the running engine: the engine globals make,
// start, stop and keep it, and the calls of connections joined through the
// service feed it: their call statistics and connection readings reach a
// recording sink, and the local user leaving makes it collect at once. In a
// started service with its audio engine, a call carrying a PCM track feeds
// the audio sources too (streams, tracks, the network transport, the
// engine's state and device module), and they leave with the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/stats/stats_source_registry.h"
#include "fakes/audio_generators.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_log_capture.h"
#include "fakes/service_start.h"
#include "fakes/started_call.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/connection/rtc_service_classes.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "service/globals/rtc_globals.h"
#include "service/zorva_service_impl.h"
#include "tracer/feature_usage_collector.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/local_user.h"
#include "zorva/media_node_factory.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"

namespace zorva::testing {
namespace {

// What each snapshot said of the calls and connections; filled on the main
// queue, read by the test thread.
class SamplersRecordingSink : public report::IStatsSnapshotSink {
 public:
  struct Seen {
    bool triggered = false;
    uint32_t offline_uid = 0;
    uint64_t left_call = 0;
    std::vector<report::CallStatsReading> calls;
    std::vector<report::ConnectionStatsInfo> connections;
  };
  void onStatsSnapshot(const report::RtcStatsSnapshot& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(Seen{s.triggered, s.offline_uid, s.left_call, s.call_stats, s.connections});
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // The first snapshot that `match` accepts, or null.
  std::unique_ptr<Seen> find(const std::function<bool(const Seen&)>& match) const {
    for (const Seen& s : seen()) {
      if (match(s)) return std::make_unique<Seen>(s);
    }
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// A connection source that counts its reads.
class SamplersConnectionSource : public report::IConnectionStatsSource {
 public:
  report::ConnectionReading readConnectionStats() override {
    ++reads;
    return {};
  }
  int reads = 0;
};

bool samplersHasCall(const SamplersRecordingSink::Seen& s, uint32_t uid) {
  for (const auto& c : s.calls) {
    if (c.uid == uid) return true;
  }
  return false;
}

// ---- the globals --------------------------------------------------------------------

class SamplersInServiceGlobals : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    rtc::RtcGlobalsOptions o;
    o.cacheDirectory = "/nonexistent-dir.invalid";
    o.openFileLimit.get = [](uint64_t*, uint64_t*) { return -1; };
    onMain([&] { globals_ = std::make_unique<rtc::RtcGlobals>(std::move(o)); });
  }
  void TearDown() override {
    onMain([&] { globals_.reset(); });
    rtc::RtcGlobals::setDefaultStatsCollectorFactory(nullptr);
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  report::RtcStatsCollector* collector() const {
    return dynamic_cast<report::RtcStatsCollector*>(globals_->statsCollector());
  }
  std::unique_ptr<rtc::RtcGlobals> globals_;
};

// Each service start makes and starts a collector; its end stops it and
// keeps it (sources stay registered, sinks go), with the feature collector
// made and dropped beside it.
TEST_F(SamplersInServiceGlobals, InitMakesAndStartsCleanupStopsAndKeeps) {
  rtc::RtcGlobals::setDefaultStatsCollectorFactory(&rtc::createRtcStatsCollector);
  SamplersConnectionSource source;
  SamplersRecordingSink sink;
  onMain([&] {
    EXPECT_EQ(nullptr, globals_->statsCollector());
    globals_->initService();
    report::RtcStatsCollector* first = collector();
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(first->isRunningForTest());
    EXPECT_NE(nullptr, globals_->featureUsageCollector());
    first->addConnection(&source);
    first->addSnapshotSink(&sink);

    globals_->cleanupService();
    EXPECT_EQ(first, collector());
    EXPECT_FALSE(first->isRunningForTest());
    EXPECT_EQ(nullptr, globals_->featureUsageCollector());
    // Stopped: an immediate collection does nothing.
    first->collectNowForOfflineUser(42);
    first->removeConnection(&source);
  });
  EXPECT_TRUE(sink.seen().empty());
  EXPECT_EQ(0, source.reads);
  onMain([&] {
    globals_->initService();
    ASSERT_NE(nullptr, collector());
    EXPECT_TRUE(collector()->isRunningForTest());
    EXPECT_NE(nullptr, globals_->featureUsageCollector());
  });
}

// The engine's collector is the statistics slot's registry for its life:
// producers below the call layer reach the newest one, a replaced one's
// going leaves the newer installed, and with none installed nothing is
// forwarded.
TEST_F(SamplersInServiceGlobals, TheEngineCollectorIsTheSlotsRegistryWhileItLives) {
  SamplersConnectionSource source;
  SamplersRecordingSink sink;
  auto viaSlot = [&](bool add) {
    bool reached = false;
    stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) {
      reached = true;
      if (add) {
        r.addConnection(&source);
      } else {
        r.removeConnection(&source);
      }
    });
    return reached;
  };
  onMain([&] {
    std::unique_ptr<rtc::IRtcStatsCollector> first = rtc::createRtcStatsCollector();
    auto* firstCollector = dynamic_cast<report::RtcStatsCollector*>(first.get());
    ASSERT_NE(nullptr, firstCollector);
    first->start();
    firstCollector->addSnapshotSink(&sink);
    ASSERT_TRUE(viaSlot(true));
    firstCollector->collectNowForOfflineUser(7);
    EXPECT_EQ(1, source.reads);

    // A second collector takes the slot; the first's going leaves it there.
    std::unique_ptr<rtc::IRtcStatsCollector> second = rtc::createRtcStatsCollector();
    auto* secondCollector = dynamic_cast<report::RtcStatsCollector*>(second.get());
    second->start();
    first.reset();
    ASSERT_TRUE(viaSlot(true));
    secondCollector->collectNowForOfflineUser(8);
    EXPECT_EQ(2, source.reads);
    ASSERT_TRUE(viaSlot(false));
    secondCollector->collectNowForOfflineUser(9);
    EXPECT_EQ(2, source.reads) << "removed through the slot: never read again";

    second.reset();
    EXPECT_FALSE(viaSlot(true)) << "no collector, nothing forwarded";
  });
  ASSERT_EQ(1u, sink.seen().size());
  EXPECT_EQ(7u, sink.seen()[0].offline_uid);
}

// ---- a service with calls on loopback -----------------------------------------------

class SamplersInService : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_.start();
    RtcLoopbackChannel::onMain([&] {
      // The service's start: the engine globals' per-service members, the
      // collector among them.
      rtc::RtcGlobals::instance().initService();
      rtc::installRtcStatsCollector();
      collector_ = rtc::engineStatsCollector();
      if (collector_ != nullptr) collector_->addSnapshotSink(&sink_);
    });
    ASSERT_NE(nullptr, collector_);
  }
  void TearDown() override {
    RtcLoopbackChannel::onMain([&] {
      if (rtc::engineStatsCollector() == collector_ && collector_ != nullptr) {
        collector_->removeSnapshotSink(&sink_);
      }
      // The service's end: the collector stops and stays for the
      // connections still registered, which leave it as they go.
      rtc::RtcGlobals::instance().cleanupService();
    });
    channel_.stop();
    if (HasFailure()) {
      for (const std::string& line : logs_.lines()) std::cerr << line << "\n";
    }
  }
  uint64_t spaceOf(size_t i) {
    uint64_t space = 0;
    RtcLoopbackChannel::onMain([&] {
      space = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(
          dynamic_cast<rtc::CallContext*>(channel_.connection(i).getCallContext())));
    });
    return space;
  }

  ServiceLogCapture logs_;
  RtcLoopbackChannel channel_;
  SamplersRecordingSink sink_;
  report::RtcStatsCollector* collector_ = nullptr;
};

TEST_F(SamplersInService, CallsFeedTheSnapshotsAndALeaveCollectsAtOnce) {
  const size_t alice = channel_.addConnection({"1701", 1});
  const size_t bob = channel_.addConnection({"1702", 1});
  ASSERT_TRUE(channel_.connectAll());
  const uint64_t aliceSpace = spaceOf(alice);
  const uint64_t bobSpace = spaceOf(bob);
  ASSERT_NE(0u, aliceSpace);

  // A periodic snapshot carries both calls' statistics and both
  // connections, each named by its call context.
  using Seen = SamplersRecordingSink::Seen;
  auto both = [](const Seen& s) {
    return !s.triggered && samplersHasCall(s, 1701) && samplersHasCall(s, 1702);
  };
  ASSERT_TRUE(channel_.step([&] { return sink_.find(both) != nullptr; }, 4000));
  const std::unique_ptr<Seen> periodic = sink_.find(both);
  for (const auto& call : periodic->calls) {
    EXPECT_EQ(call.uid == 1701 ? aliceSpace : bobSpace, call.space_id);
    EXPECT_FALSE(call.call_id.empty());
  }
  ASSERT_EQ(2u, periodic->connections.size());
  for (const auto& c : periodic->connections) {
    EXPECT_TRUE(c.space_id == aliceSpace || c.space_id == bobSpace) << c.space_id;
  }

  // Bob leaves: his leave collects at once for his call. (The offline
  // trigger is the call manager's; the relaying edge here announces no
  // departures.)
  ASSERT_TRUE(channel_.leave(bob));
  auto left = [&](const Seen& s) { return s.triggered && s.left_call == bobSpace; };
  ASSERT_TRUE(channel_.step([&] { return sink_.find(left) != nullptr; }, 2000));
  EXPECT_EQ(0u, sink_.find(left)->offline_uid);
  // The left call's statistics were gone before its collection ran.
  EXPECT_FALSE(samplersHasCall(*sink_.find(left), 1702));
  // Bob's leave broadcast takes him offline at Alice's call, which may
  // collect once for that; the periodic snapshot after carries no trigger.
  const size_t before = sink_.seen().size();
  ASSERT_TRUE(channel_.step([&] {
    return sink_.seen().size() > before && !sink_.seen().back().triggered;
  }, 4200));
  const Seen next = sink_.seen().back();
  EXPECT_FALSE(next.triggered);
  EXPECT_EQ(0u, next.offline_uid);
  EXPECT_EQ(0u, next.left_call);
}


// ---- a started service with its audio engine: the audio sources -------------------

constexpr int kSamplersRate = 48000;

// The audio members of each snapshot; filled on the main queue.
class SamplersAudioSink : public report::IStatsSnapshotSink {
 public:
  struct Seen {
    std::vector<report::BuilderInfo> calls;
    std::vector<report::AudioSendStreamInfo> sends;
    std::vector<report::AudioReceiveStreamInfo> receives;
    std::vector<report::LocalAudioTrackInfo> localTracks;
    std::vector<report::RemoteAudioTrackReading> remoteTracks;
    std::vector<report::AudioTransportInfo> transports;
    std::vector<report::AudioEngineState> engineStates;
  };
  void onStatsSnapshot(const report::RtcStatsSnapshot& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(Seen{s.builder_infos, s.audio_send_streams, s.audio_receive_streams, s.local_audio_tracks,
                         s.remote_audio_tracks, s.audio_transports, s.audio_engine_states});
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class SamplersInServiceAudio : public StartedCallTest {
 protected:
  void SetUp() override {
    CallOptions options;
    options.channel = "samplers-audio";
    options.rate = kSamplersRate;
    startEngine(options);
    if (HasFatalFailure()) return;
    RtcLoopbackChannel::onMain([&] {
      collector_ = rtc::engineStatsCollector();
      if (collector_ != nullptr) collector_->addSnapshotSink(&sink_);
    });
    ASSERT_NE(nullptr, collector_) << "the service's start made the engine's collector";
  }
  void TearDown() override {
    RtcLoopbackChannel::onMain([&] {
      if (collector_ != nullptr && rtc::engineStatsCollector() == collector_) collector_->removeSnapshotSink(&sink_);
    });
    StartedCallTest::TearDown();
    if (HasFailure()) {
      for (const std::string& line : logs_.lines()) std::cerr << line << "\n";
    }
  }

  // Pushes `seconds` of a -10 dBFS 1 kHz tone from alice in 10 ms steps.
  void playTone(double seconds) {
    const double amplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);
    play(::fakes::makeTone(1000.0, kSamplersRate, static_cast<size_t>(seconds * kSamplersRate), amplitude, 0.0));
  }

  ServiceLogCapture logs_;
  SamplersAudioSink sink_;
  report::RtcStatsCollector* collector_ = nullptr;
};

TEST_F(SamplersInServiceAudio, ACallWithAPcmTrackFeedsTheAudioSourcesUntilItEnds) {
  // Before any call only the engine's own state and device module are read.
  ASSERT_TRUE(channel_->step([&] { return sink_.count() > 0; }, 2100));
  {
    const SamplersAudioSink::Seen idle = sink_.seen().back();
    EXPECT_EQ(1u, idle.transports.size());
    EXPECT_EQ(1u, idle.engineStates.size());
    EXPECT_TRUE(idle.sends.empty());
    EXPECT_TRUE(idle.calls.empty());
  }

  startCall("1801", "1802");
  if (HasFatalFailure()) return;
  playTone(6.5);
  const std::vector<SamplersAudioSink::Seen> seen = sink_.seen();
  ASSERT_GE(seen.size(), 3u);
  const SamplersAudioSink::Seen& last = seen.back();
  const SamplersAudioSink::Seen& before = seen[seen.size() - 2];

  // Alice's send stream: bytes grow from one snapshot to the next, at a
  // bitrate PCMU's 64 kbit/s (with headers) explains.
  ASSERT_EQ(1u, last.sends.size());
  ASSERT_EQ(1u, before.sends.size());
  EXPECT_EQ(before.sends[0].local_ssrc, last.sends[0].local_ssrc);
  EXPECT_GT(last.sends[0].bytes_sent, before.sends[0].bytes_sent);
  EXPECT_GT(last.sends[0].bitrate, 50000);
  EXPECT_LT(last.sends[0].bitrate, 120000);
  EXPECT_GT(last.sends[0].packets_sent, 0);
  // The tone is recorded and sent at a non-zero level.
  EXPECT_GT(last.sends[0].audio_level, 0);
  // Bob's receive stream (its ssrc is the one the receiver derives for
  // alice), and his remote track for her.
  ASSERT_EQ(1u, last.receives.size());
  const uint32_t received = static_cast<uint32_t>(last.receives[0].remote_ssrc);
  EXPECT_GT(last.receives[0].bytes_rcvd, 4000);
  EXPECT_GT(last.receives[0].packets_rcvd, 20);
  ASSERT_EQ(1u, last.remoteTracks.size());
  EXPECT_EQ(1801u, last.remoteTracks[0].uid);
  // Alice's published track.
  ASSERT_EQ(1u, last.localTracks.size());
  EXPECT_TRUE(last.localTracks[0].enabled);
  // Both calls' media engine calls; alice's sends the stream, bob's
  // receives it.
  ASSERT_EQ(2u, last.calls.size());
  auto has = [](const std::vector<uint32_t>& ssrcs, uint32_t ssrc) {
    return std::find(ssrcs.begin(), ssrcs.end(), ssrc) != ssrcs.end();
  };
  EXPECT_EQ(1, std::count_if(last.calls.begin(), last.calls.end(), [&](const report::BuilderInfo& b) {
              return has(b.send_ssrcs, last.sends[0].local_ssrc);
            }));
  EXPECT_EQ(1, std::count_if(last.calls.begin(), last.calls.end(), [&](const report::BuilderInfo& b) {
              return has(b.receive_ssrcs, received);
            }));
  // The audio state serves both calls under the calls' own space ids.
  std::set<uint64_t> callSpaces;
  for (const report::BuilderInfo& b : last.calls) {
    EXPECT_NE(0u, b.space_id);
    callSpaces.insert(b.space_id);
  }
  // The engine's state: both connections play and record through it, 100
  // buffers a second each way (per the derivation, a quarter of the
  // period's count: 50), the recorded level (the smoothed uplink level)
  // non-zero.
  ASSERT_EQ(1u, last.transports.size());
  const report::AudioTransportInfo& t = last.transports[0];
  EXPECT_EQ(callSpaces, t.space_ids);
  EXPECT_GT(t.record_frequency_khz, 0);
  EXPECT_GT(t.playback_frequency_khz, 0);
  EXPECT_NEAR(50, t.recorded_audio_frames_per_20ms, 3);
  EXPECT_NEAR(50, t.played_audio_frames_per_20ms, 3);
  EXPECT_GT(t.further[1], 0);
  EXPECT_EQ(1u, last.engineStates.size());

  // The call ends: every stream, track and call goes, the engine's state
  // and device module stay.
  ASSERT_EQ(0, alice_->getLocalUser()->unpublishAudio(track_, 0));
  alice_->disconnect(0);
  bob_->disconnect(0);
  channel_->run(200);
  alice_ = nullptr;
  bob_ = nullptr;
  const size_t ended = sink_.count();
  ASSERT_TRUE(channel_->step([&] { return sink_.count() > ended + 1; }, 4200));
  const SamplersAudioSink::Seen after = sink_.seen().back();
  EXPECT_TRUE(after.sends.empty());
  EXPECT_TRUE(after.receives.empty());
  EXPECT_TRUE(after.localTracks.empty());
  EXPECT_TRUE(after.remoteTracks.empty());
  EXPECT_TRUE(after.calls.empty());
  ASSERT_EQ(1u, after.transports.size());
  EXPECT_TRUE(after.transports[0].space_ids.empty());
  EXPECT_EQ(1u, after.engineStates.size());
}

}  // namespace
}  // namespace zorva::testing
