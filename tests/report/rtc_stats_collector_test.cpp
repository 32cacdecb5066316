#include "report/stats/rtc_stats_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/stats_sources.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report {
namespace {

constexpr uint64_t kStatsCollectorStartTick = 900000;

// Keeps the figures of every snapshot it receives; an optional hook runs
// inside the callback.
class StatsCollectorRecordingSink : public IStatsSnapshotSink {
 public:
  struct Seen {
    uint32_t data_version;
    bool triggered;
    uint32_t offline_uid;
    uint64_t left_call;
    std::vector<ConnectionStatsInfo> connections;
    size_t builders, sends, receives, locals, remotes, transports, calls, timings, engines;
    std::vector<AudioTransportInfo> audio_transports;
    std::vector<CallStatsReading> call_stats;
    SystemInfo system;
  };
  void onStatsSnapshot(const RtcStatsSnapshot& s) override {
    seen.push_back(Seen{s.data_version, s.triggered, s.offline_uid, s.left_call, s.connections,
                        s.builder_infos.size(), s.audio_send_streams.size(),
                        s.audio_receive_streams.size(), s.local_audio_tracks.size(),
                        s.remote_audio_tracks.size(), s.audio_transports.size(),
                        s.call_stats.size(), s.packet_timings.size(), s.audio_engine_states.size(),
                        s.audio_transports, s.call_stats, s.system});
    if (hook) hook();
  }
  std::vector<Seen> seen;
  std::function<void()> hook;
};

class RtcStatsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kStatsCollectorStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    collector_ = std::make_unique<RtcStatsCollector>();
  }
  void TearDown() override {
    onMain([this] { collector_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  static void advanceTo(uint64_t ms) {
    xpal_vclock_advance(kStatsCollectorStartTick + ms - xpal_tick_now());
  }
  void startWithSink() {
    onMain([this] {
      collector_->start();
      collector_->addSnapshotSink(&sink_);
    });
  }

  std::unique_ptr<RtcStatsCollector> collector_;
  StatsCollectorRecordingSink sink_;
};

TEST_F(RtcStatsCollectorTest, TicksEvery2000MsOnTheVirtualClock) {
  startWithSink();
  advanceTo(1999);
  EXPECT_TRUE(sink_.seen.empty());
  advanceTo(2000);
  ASSERT_EQ(1u, sink_.seen.size());
  EXPECT_FALSE(sink_.seen[0].triggered);
  advanceTo(3999);
  EXPECT_EQ(1u, sink_.seen.size());
  advanceTo(4000);
  EXPECT_EQ(2u, sink_.seen.size());
  // The process figures come from /proc: a running process has some memory.
  EXPECT_GT(sink_.seen[0].system.proc_virtual_mem_mb, 0u);
  EXPECT_EQ(0u, sink_.seen[0].system.total_physical_mem_mb);
  EXPECT_EQ(0u, sink_.seen[0].system.proc_cpu_cycles_mi);
}

TEST_F(RtcStatsCollectorTest, SourceAddedBetweenTicksAndAddedTwice) {
  fakes::FakeConnectionStats early;
  fakes::FakeConnectionStats late;
  early.edit([](ConnectionReading& r) { r.txBytes = 1000; });
  collector_->addConnection(&early);
  startWithSink();
  advanceTo(2000);
  // The late source counted 4000 bytes before it was added: its first
  // sample compares with the default record, so the rate covers them all.
  late.edit([](ConnectionReading& r) {
    r.txBytes = 4000;
    r.space_id = 7;
  });
  collector_->addConnection(&late);
  // A second add keeps one entry and resets its record.
  early.edit([](ConnectionReading& r) { r.txBytes = 3000; });
  collector_->addConnection(&early);
  advanceTo(4000);
  ASSERT_EQ(2u, sink_.seen.size());
  ASSERT_EQ(1u, sink_.seen[0].connections.size());
  EXPECT_EQ(500u, sink_.seen[0].connections[0].txBytes);
  ASSERT_EQ(2u, sink_.seen[1].connections.size());
  std::vector<uint32_t> rates;
  for (const auto& c : sink_.seen[1].connections) rates.push_back(c.txBytes);
  std::sort(rates.begin(), rates.end());
  EXPECT_EQ((std::vector<uint32_t>{1500, 2000}), rates);
  EXPECT_EQ(2, early.reads());
  EXPECT_EQ(1, late.reads());
  collector_->removeConnection(&early);
  collector_->removeConnection(&late);
}

TEST_F(RtcStatsCollectorTest, StopAndStartKeepSourcesButDropSinks) {
  fakes::FakeConnectionStats conn;
  collector_->addConnection(&conn);
  StatsCollectorRecordingSink early;
  // A sink added before start is not kept.
  onMain([&] { collector_->addSnapshotSink(&early); });
  startWithSink();
  advanceTo(2000);
  EXPECT_EQ(1u, sink_.seen.size());
  onMain([this] {
    collector_->stop();
    collector_->start();
  });
  advanceTo(6000);
  EXPECT_EQ(1u, sink_.seen.size());  // dropped with the old sink set
  EXPECT_TRUE(early.seen.empty());
  EXPECT_EQ(3, conn.reads());  // still sampled after the restart
  onMain([this] { collector_->addSnapshotSink(&sink_); });
  advanceTo(8000);
  ASSERT_EQ(2u, sink_.seen.size());
  EXPECT_EQ(1u, sink_.seen[1].connections.size());
  collector_->removeConnection(&conn);
}

TEST_F(RtcStatsCollectorTest, StoppedCollectorIgnoresImmediateCollections) {
  fakes::FakeConnectionStats conn;
  collector_->addConnection(&conn);
  onMain([this] {
    collector_->collectNowForLeftCall(99);
    collector_->collectNowForOfflineUser(5);
  });
  EXPECT_EQ(0, conn.reads());
  startWithSink();
  advanceTo(2000);
  ASSERT_EQ(1u, sink_.seen.size());
  // Nothing was left pending by the ignored calls.
  EXPECT_FALSE(sink_.seen[0].triggered);
  EXPECT_EQ(0u, sink_.seen[0].left_call);
  EXPECT_EQ(0u, sink_.seen[0].offline_uid);
  onMain([this] { collector_->stop(); });
  onMain([this] { collector_->collectNowForOfflineUser(6); });
  EXPECT_EQ(1, conn.reads());
  collector_->removeConnection(&conn);
}

TEST_F(RtcStatsCollectorTest, ImmediateCollectionsCarryTheirTrigger) {
  startWithSink();
  advanceTo(500);
  onMain([this] { collector_->collectNowForOfflineUser(42); });
  ASSERT_EQ(1u, sink_.seen.size());
  EXPECT_TRUE(sink_.seen[0].triggered);
  EXPECT_EQ(42u, sink_.seen[0].offline_uid);
  EXPECT_EQ(0u, sink_.seen[0].left_call);
  onMain([this] { collector_->collectNowForLeftCall(0xabcdef0123ull); });
  ASSERT_EQ(2u, sink_.seen.size());
  EXPECT_TRUE(sink_.seen[1].triggered);
  EXPECT_EQ(0u, sink_.seen[1].offline_uid);
  EXPECT_EQ(0xabcdef0123ull, sink_.seen[1].left_call);
  advanceTo(2000);
  ASSERT_EQ(3u, sink_.seen.size());
  EXPECT_FALSE(sink_.seen[2].triggered);
  EXPECT_EQ(0u, sink_.seen[2].offline_uid);
  EXPECT_EQ(0u, sink_.seen[2].left_call);
}

TEST_F(RtcStatsCollectorTest, AddAndRemoveWithinOnePeriodCountTwice) {
  startWithSink();
  advanceTo(2000);
  fakes::FakeAudioSendStreamStats stream;
  collector_->addAudioSendStream(&stream);
  collector_->removeAudioSendStream(&stream);
  // A remove of an unknown source counts as well.
  fakes::FakePacketTimingStats unknown;
  collector_->removePacketTimingCollector(&unknown);
  advanceTo(4000);
  ASSERT_EQ(2u, sink_.seen.size());
  EXPECT_EQ(sink_.seen[0].data_version + 3, sink_.seen[1].data_version);
  EXPECT_EQ(0, stream.reads());
  EXPECT_EQ(0u, sink_.seen[1].sends);
}

TEST_F(RtcStatsCollectorTest, EveryKindReachesItsMember) {
  fakes::FakeAudioSendStreamStats send;
  fakes::FakeAudioReceiveStreamStats recv;
  fakes::FakeLocalAudioTrackStats local;
  fakes::FakeRemoteAudioTrackStats remote;
  fakes::FakeAudioNetworkTransportStats transport;
  fakes::FakeConnectionStats conn;
  fakes::FakeMediaCallStats call;
  fakes::FakeAudioStateStats state;
  fakes::FakeCallStats callStats;
  fakes::FakePacketTimingStats timing;
  fakes::FakeAudioDeviceModuleStats adm;
  struct StatsUnreadKinds : IStatsExtension, IStatsDiagnosticsModule, IStatsProfiler {
  } unread;
  transport.script(AudioNetworkTransportReading{2, 3, 8});
  CallStatsReading cs;
  cs.space_id = 77;
  cs.call_id = "call-1";
  cs.counters[544] = 12;
  cs.peer_counters[9][733] = -4;
  callStats.script(cs);
  RtcStatsCollector& c = *collector_;
  c.addAudioSendStream(&send);
  c.addAudioReceiveStream(&recv);
  c.addLocalAudioTrack(&local);
  c.addRemoteAudioTrack(&remote);
  c.addAudioNetworkTransport(&transport);
  c.addConnection(&conn);
  c.addCall(&call);
  c.addExtension(&unread);
  c.addAudioState(&state);
  c.addDiagnosticsModule(&unread);
  c.addProfiler(&unread);
  c.addCallStatistics(&callStats);
  c.addPacketTimingCollector(&timing);
  c.addAudioDeviceModule(&adm);
  startWithSink();
  advanceTo(2000);
  ASSERT_EQ(1u, sink_.seen.size());
  const auto& s = sink_.seen[0];
  EXPECT_EQ(14u, s.data_version);
  EXPECT_EQ(1u, s.builders);
  EXPECT_EQ(1u, s.sends);
  EXPECT_EQ(1u, s.receives);
  EXPECT_EQ(1u, s.connections.size());
  EXPECT_EQ(1u, s.locals);
  EXPECT_EQ(1u, s.remotes);
  EXPECT_EQ(1u, s.transports);
  EXPECT_EQ(1u, s.calls);
  EXPECT_EQ(1u, s.timings);
  EXPECT_EQ(1u, s.engines);
  EXPECT_EQ(2, s.audio_transports[0].channel_profile);
  EXPECT_EQ(8, s.audio_transports[0].audio_scenario);
  EXPECT_EQ("call-1", s.call_stats[0].call_id);
  EXPECT_EQ(12, s.call_stats[0].counters.at(544));
  EXPECT_EQ(-4, s.call_stats[0].peer_counters.at(9).at(733));
  c.removeAudioSendStream(&send);
  c.removeAudioReceiveStream(&recv);
  c.removeLocalAudioTrack(&local);
  c.removeRemoteAudioTrack(&remote);
  c.removeAudioNetworkTransport(&transport);
  c.removeConnection(&conn);
  c.removeCall(&call);
  c.removeExtension(&unread);
  c.removeAudioState(&state);
  c.removeDiagnosticsModule(&unread);
  c.removeProfiler(&unread);
  c.removeCallStatistics(&callStats);
  c.removePacketTimingCollector(&timing);
  c.removeAudioDeviceModule(&adm);
  // The samples of the last refresh stay until the next one replaces them.
  onMain([this] { collector_->collectNowForOfflineUser(1); });
  EXPECT_EQ(0u, sink_.seen[1].sends);
  EXPECT_EQ(28u, sink_.seen[1].data_version);
}

TEST_F(RtcStatsCollectorTest, SinksChangingTheSetInsideTheirCallback) {
  StatsCollectorRecordingSink a;
  StatsCollectorRecordingSink b;
  StatsCollectorRecordingSink added;
  // Pointer order decides who runs first; the one running first removes the
  // other and itself, and adds a third that waits for the next pass.
  StatsCollectorRecordingSink* first = &a < &b ? &a : &b;
  StatsCollectorRecordingSink* second = first == &a ? &b : &a;
  first->hook = [&] {
    collector_->removeSnapshotSink(second);
    collector_->removeSnapshotSink(first);
    collector_->addSnapshotSink(&added);
    first->hook = nullptr;
  };
  onMain([&] {
    collector_->start();
    collector_->addSnapshotSink(first);
    collector_->addSnapshotSink(second);
  });
  onMain([&] { collector_->collectNowForOfflineUser(3); });
  EXPECT_EQ(1u, first->seen.size());
  EXPECT_TRUE(second->seen.empty());
  EXPECT_TRUE(added.seen.empty());
  advanceTo(2000);
  EXPECT_EQ(1u, added.seen.size());
  EXPECT_EQ(1u, first->seen.size());

  // A sink that stops the collector: no other sink of that pass is called.
  StatsCollectorRecordingSink x;
  StatsCollectorRecordingSink y;
  StatsCollectorRecordingSink* lo = &x < &y ? &x : &y;
  StatsCollectorRecordingSink* hi = lo == &x ? &y : &x;
  lo->hook = [&] { collector_->stop(); };
  onMain([&] {
    collector_->start();
    collector_->addSnapshotSink(lo);
    collector_->addSnapshotSink(hi);
    collector_->collectNowForOfflineUser(4);
  });
  EXPECT_EQ(1u, lo->seen.size());
  EXPECT_TRUE(hi->seen.empty());
  EXPECT_FALSE(collector_->isRunningForTest());
}

// Producers on eight threads add and remove sources while cycles run on the
// main queue: once a remove returns, the source is never read again.
TEST_F(RtcStatsCollectorTest, ConcurrentAddRemoveNeverReadsARemovedSource) {
  startWithSink();
  std::atomic<bool> readAfterRemove{false};
  std::atomic<int> producersLeft{8};
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        auto conn = std::make_unique<fakes::FakeConnectionStats>();
        auto stream = std::make_unique<fakes::FakeAudioReceiveStreamStats>();
        conn->edit([&](ConnectionReading& r) { r.txBytes = static_cast<uint32_t>(t * 1000 + i); });
        collector_->addConnection(conn.get());
        collector_->addAudioReceiveStream(stream.get());
        std::this_thread::yield();
        collector_->removeConnection(conn.get());
        conn->retire();
        collector_->removeAudioReceiveStream(stream.get());
        stream->retire();
        std::this_thread::yield();
        if (conn->readAfterRetire() || stream->readAfterRetire()) readAfterRemove = true;
      }
      --producersLeft;
    });
  }
  int cycles = 0;
  while (producersLeft.load() > 0) {
    onMain([this] { collector_->collectNowForOfflineUser(1); });
    ++cycles;
  }
  for (auto& p : producers) p.join();
  EXPECT_FALSE(readAfterRemove.load());
  EXPECT_GT(cycles, 0);
  onMain([this] { collector_->collectNowForOfflineUser(2); });
  EXPECT_TRUE(sink_.seen.back().connections.empty());
  // Every add and every remove counted.
  EXPECT_EQ(8u * 60u * 4u, sink_.seen.back().data_version);
}

}  // namespace
}  // namespace zorva::report
