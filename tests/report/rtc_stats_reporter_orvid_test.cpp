// The statistics reporter: which counters each part of a snapshot becomes,
// with which ids, tags, marks and peers; the send statistics it posts on the
// event bus; and its trigger handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event_bus.h"
#include "commons/config/config_store.h"
#include "commons/config_test_support.h"
#include "report/counters/counter_collector.h"
#include "report/counters/counter_definitions.h"
#include "report/counters/rtc_stats_reporter_orvid.h"
#include "report/counter_list_recorder.h"
#include "report/report_service.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "service/globals/rtc_globals.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report {
namespace {
namespace stats_reporter_tests {

using commons::config_testing::ConfigFixture;
using commons::config_testing::kStartTick;

using ListRecordingSink = counter_testing::CounterListRecorder;

constexpr uint64_t kSpace = 501;

CallStatsReading callEntry(uint32_t roles = RtcStatsReporterOrvid::kRoleCommunication) {
  CallStatsReading e;
  e.space_id = kSpace;
  e.call_id = "call-abcdef-0123456789";
  e.uid = 11;
  e.connection_id = 22;
  e.join_tick_ms = kStartTick;
  e.role_flags = roles;
  return e;
}

AudioTransportInfo transportOf(uint64_t space) {
  AudioTransportInfo t;
  t.space_ids = {space};
  t.recorded_audio_frames_per_20ms = 5;
  t.audio_profile = 2;
  t.audio_scenario = 3;
  t.adm_recorded_mic1_signal_level = 40;
  return t;
}

RemoteAudioTrackReading remoteTrack(uint32_t uid, int32_t loss = 5) {
  RemoteAudioTrackReading r;
  r.uid = uid;
  r.space_id = kSpace;
  r.audio_loss_rate = loss;
  r.frozen_rate = 3;
  r.total_frozen_time = 700;
  r.received_bitrate = 32;
  return r;
}

class ReporterFixture : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    ReportLevelConfig::instance().reset();
  }
  void TearDown() override {
    runOnMain([&] { reporter_.reset(); });
    ReportLevelConfig::instance().reset();
    ConfigFixture::TearDown();
  }
  void make(bool batching = false) {
    const std::string json = std::string("{\"rtc.report.counter_enable_optimization\":") +
                             (batching ? "true" : "false") + "}";
    ASSERT_EQ(0, commons::setGlobalParameters(json.c_str(), 50));
    runOnMain([&] { reporter_ = std::make_unique<RtcStatsReporterOrvid>(&sink_); });
  }
  void feed(const RtcStatsSnapshot& snapshot) {
    runOnMain([&] { reporter_->onStatsSnapshot(snapshot); });
  }
  // Delivered as an immediate collection: the rules let everything through
  // untouched, so the lists are the reporter's own.
  void feedRaw(RtcStatsSnapshot snapshot) {
    snapshot.triggered = true;
    snapshot.offline_uid = 1;  // no call state is cleared
    feed(snapshot);
  }

  ListRecordingSink sink_;
  std::unique_ptr<RtcStatsReporterOrvid> reporter_;
};

namespace reporter_suite {
using RtcStatsReporterOrvid = ReporterFixture;
using Reporter = report::RtcStatsReporterOrvid;

TEST_F(RtcStatsReporterOrvid, NoCallsAddNothingButTheTriggerStillClears) {
  make();
  RtcStatsSnapshot withCall;
  withCall.call_stats.push_back(callEntry());
  withCall.call_stats.back().counters = {{7015, 1}};
  feed(withCall);
  ASSERT_TRUE(sink_.has(7015));
  ASSERT_GT(reporter_->collector().stateCountForTest(kSpace), 0u);
  sink_.lists.clear();

  RtcStatsSnapshot none;
  none.triggered = true;
  none.offline_uid = 0;
  none.left_call = kSpace;
  feed(none);
  EXPECT_TRUE(sink_.lists.empty());
  EXPECT_EQ(0u, reporter_->collector().stateCountForTest(kSpace));
}

TEST_F(RtcStatsReporterOrvid, TriggerWithAnOfflineUserOnlyForcesTheReport) {
  make(true);
  RtcStatsSnapshot s;
  s.call_stats.push_back(callEntry());
  s.call_stats.back().counters = {{7015, 1}, {300, 2}};
  feed(s);
  EXPECT_TRUE(sink_.lists.empty()) << "the batching manager holds them";
  s.triggered = true;
  s.offline_uid = 99;
  s.left_call = kSpace;
  feed(s);
  EXPECT_TRUE(sink_.has(7015));
  EXPECT_GT(reporter_->collector().stateCountForTest(kSpace), 0u) << "nothing cleared";
}

TEST_F(RtcStatsReporterOrvid, ACallWithoutAudioTransportKeepsItsOtherCounters) {
  make();
  RtcStatsSnapshot s;
  s.call_stats.push_back(callEntry());
  s.call_stats.back().counters = {{7015, 4}};
  s.audio_transports.push_back(transportOf(kSpace + 1));
  ConnectionStatsInfo c;
  c.space_id = kSpace;
  c.txAudioKBitRate = 48;
  c.rxAudioKBitRate = 24;
  s.connections.push_back(c);
  feedRaw(s);
  EXPECT_FALSE(sink_.has(12));
  ASSERT_TRUE(sink_.has(19));
  EXPECT_EQ(48, sink_.find(19)->value);
  EXPECT_EQ(24, sink_.find(20)->value);
  EXPECT_TRUE(sink_.has(7015));
  EXPECT_TRUE(sink_.has(60)) << "video counters";
  EXPECT_TRUE(sink_.has(510)) << "system counters";
}

TEST_F(RtcStatsReporterOrvid, TransportListFollowsItsOrderAndTagsFrom147On) {
  make();
  RtcStatsSnapshot s;
  s.call_stats.push_back(callEntry());
  s.audio_transports.push_back(transportOf(kSpace));
  feedRaw(s);
  const std::vector<CounterItem>* list = sink_.listWith(12);
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(63u, list->size());
  EXPECT_EQ(12, list->front().counterId);
  EXPECT_EQ(5, list->front().value);
  EXPECT_EQ(1009, list->back().counterId);
  bool tagged = false;
  for (const CounterItem& c : *list) {
    if (c.counterId == 147) tagged = true;
    EXPECT_EQ(tagged ? "1" : "", c.tag) << c.counterId;
    if (c.counterId == 251) {
      EXPECT_EQ(2 * 16 + 3, c.value);
    }
    EXPECT_EQ("call-abcdef-0123456789", c.keyText);
    EXPECT_EQ(kSpace, c.spaceId);
    EXPECT_EQ(11u, c.ctxValue1);
    EXPECT_EQ(22u, c.ctxValue2);
    EXPECT_EQ(6, c.tagErrorCode);
  }
}

TEST_F(RtcStatsReporterOrvid, RemoteAudioRoleAndFreezeIds) {
  struct Case {
    const char* name;
    uint32_t roles;
    std::vector<int32_t> present;
    std::vector<int32_t> absent;
  };
  const std::vector<Case> cases = {
      {"communication", Reporter::kRoleCommunication, {317, 320, 154, 155}, {319, 166}},
      {"VIP Audience", Reporter::kRoleBroadcaster | Reporter::kRoleVip, {319, 322, 166, 167},
       {317, 318, 154, 160}},
      {"Broadcaster", Reporter::kRoleBroadcaster, {318, 321, 160, 161}, {319, 166}},
      {"Audience", Reporter::kRoleAudience, {319, 322, 166, 167}, {317, 318}},
      {"no role", 0, {4307}, {317, 318, 319, 154, 160, 166}},
  };
  make();
  for (const Case& c : cases) {
    sink_.lists.clear();
    RtcStatsSnapshot s;
    s.call_stats.push_back(callEntry(c.roles));
    s.remote_audio_tracks.push_back(remoteTrack(42));
    feedRaw(s);
    for (int32_t id : c.present) {
      ASSERT_TRUE(sink_.has(id)) << c.name << " " << id;
      EXPECT_EQ(42u, sink_.find(id)->peer) << c.name;
    }
    for (int32_t id : c.absent) EXPECT_FALSE(sink_.has(id)) << c.name << " " << id;
    if (c.roles != 0) {
      EXPECT_EQ("0", sink_.find(c.present[0])->tag) << c.name;
    }
  }
  std::string_view name;
  EXPECT_FALSE(Reporter::freezeCounterIds(CallRoles{}, &name).has_value());
  EXPECT_EQ((std::pair<int32_t, int32_t>{166, 167}),
            *Reporter::freezeCounterIds(CallRoles{false, true, false, true}, &name));
  EXPECT_EQ("VIP Audience", name);
}

TEST_F(RtcStatsReporterOrvid, ValueConditionsAndThresholds) {
  struct Case {
    const char* name;
    int32_t id;
    int32_t value;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"812 at 0", 812, 0, false},      {"812 at 100", 812, 100, true},
      {"812 at 101", 812, 101, false},  {"652 at 0", 652, 0, false},
      {"652 at 1", 652, 1, true},       {"652 at -5", 652, -5, false},
      {"653 at 0", 653, 0, false},      {"653 at 1", 653, 1, true},
  };
  make();
  for (const Case& c : cases) {
    sink_.lists.clear();
    RtcStatsSnapshot s;
    s.call_stats.push_back(callEntry());
    if (c.id == 812) {
      s.remote_audio_tracks.push_back(remoteTrack(42, c.value));
    } else if (c.id == 653) {
      RemoteAudioTrackReading r = remoteTrack(42);
      r.received_bitrate = c.value;
      s.remote_audio_tracks.push_back(r);
    } else {
      s.call_stats.back().counters = {{static_cast<uint32_t>(c.id), c.value}};
    }
    feedRaw(s);
    EXPECT_EQ(c.reported, sink_.has(c.id)) << c.name;
  }
}

TEST_F(RtcStatsReporterOrvid, ApplicationCountersThatClashAreDropped) {
  make();
  RtcStatsSnapshot s;
  s.call_stats.push_back(callEntry());
  PacketTimingReading t;
  t.space_id = kSpace;
  t.peer_counters[5] = {{60, 1}, {1, 1}, {3000, 2}, {50000, 3}, {0xFFFFFFFFu, 4}};
  s.packet_timings.push_back(t);
  feedRaw(s);
  const std::vector<CounterItem>* list = sink_.listWith(3000);
  ASSERT_NE(nullptr, list);
  std::vector<int32_t> ids;
  for (const CounterItem& c : *list) {
    ids.push_back(c.counterId);
    EXPECT_EQ(5u, c.peer);
  }
  EXPECT_EQ((std::vector<int32_t>{3000, 50000, -1}), ids);
}

TEST_F(RtcStatsReporterOrvid, PacketTimingGroupsOutsideZeroToFourAreDropped) {
  make();
  RtcStatsSnapshot s;
  s.call_stats.push_back(callEntry());
  PacketTimingReading t;
  t.space_id = kSpace;
  t.three_value_groups[0] = {{1, 2, 3}};
  t.three_value_groups[4] = {{4, 5, 6}};
  t.three_value_groups[5] = {{7, 8, 9}};
  t.three_value_groups[-1] = {{7, 8, 9}};
  t.four_value_groups[1] = {{1, 2, 3, 4}};
  t.four_value_groups[7] = {{1, 2, 3, 4}};
  t.samples.push_back({1700000000123, 10, 30, 7});
  t.further = {0, 3};
  s.packet_timings.push_back(t);
  feedRaw(s);
  for (int32_t id : {204, 205, 206, 232, 233, 234, 207, 208, 209, 210, 122, 123, 124, 125, 306}) {
    EXPECT_TRUE(sink_.has(id)) << id;
  }
  for (int32_t id : {235, 239, 240, 241, 249, 250, 197, 198, 199, 817}) EXPECT_FALSE(sink_.has(id)) << id;
  EXPECT_EQ(1700000000123, sink_.find(122)->lts);
  EXPECT_EQ(20, sink_.find(124)->value);
}

TEST_F(RtcStatsReporterOrvid, SystemCountersGuardTheMemoryTotal) {
  struct Case {
    uint32_t total, resident, free;
    int32_t process, used;
  };
  const std::vector<Case> cases = {
      {0, 100, 100, 0, 0}, {1000, 250, 100, 25, 90}, {1000, 0, 2000, 0, 0},
      {1, 0xFFFFFFFFu, 0, INT32_MAX, 100}};
  make();
  for (const Case& c : cases) {
    sink_.lists.clear();
    RtcStatsSnapshot s;
    s.call_stats.push_back(callEntry());
    s.system.total_physical_mem_mb = c.total;
    s.system.proc_resident_mem_mb = c.resident;
    s.system.free_physical_mem_mb = c.free;
    feedRaw(s);
    EXPECT_EQ(c.process, sink_.find(510)->value) << c.total;
    EXPECT_EQ(c.used, sink_.find(511)->value) << c.total;
  }
}

TEST_F(RtcStatsReporterOrvid, AStreamSeenFirstIsAtItsMinuteMark) {
  make();
  RtcStatsSnapshot s;
  CallStatsReading entry = callEntry();
  entry.join_tick_ms = kStartTick - 30000;  // mid-minute for the call
  s.call_stats.push_back(entry);
  s.remote_audio_tracks.push_back(remoteTrack(42));
  feedRaw(s);
  EXPECT_TRUE(sink_.find(4307)->minuteFlag) << "the stream's reference tick is now";
  EXPECT_FALSE(sink_.find(60)->minuteFlag) << "the call's is not";
  EXPECT_FALSE(sink_.find(60)->startupFlag);
  xpal_vclock_advance(2100);
  sink_.lists.clear();
  s.remote_audio_tracks.push_back(remoteTrack(43));
  feedRaw(s);
  for (const auto& l : sink_.lists) {
    for (const CounterItem& c : l) {
      if (c.counterId == 4307) {
        EXPECT_EQ(c.peer == 43, c.minuteFlag) << c.peer;
      }
    }
  }
  EXPECT_EQ(2u, reporter_->firstSeenCountForTest());
}

TEST_F(RtcStatsReporterOrvid, VideoHeaderMarksTheStartup) {
  make();
  RtcStatsSnapshot s;
  s.call_stats.push_back(callEntry());
  feedRaw(s);
  EXPECT_TRUE(sink_.find(60)->startupFlag);
  EXPECT_TRUE(sink_.find(933)->minuteFlag);
  xpal_vclock_advance(9999);
  sink_.lists.clear();
  feedRaw(s);
  EXPECT_TRUE(sink_.find(60)->startupFlag) << "9999 ms in";
  xpal_vclock_advance(1);
  sink_.lists.clear();
  feedRaw(s);
  EXPECT_FALSE(sink_.find(60)->startupFlag) << "10000 ms in";
}

// Records the send statistics it receives and the queue it ran on.
class SentStatRecorder : public base::EventBusHandler<base::VideoSentStatEvent> {
 public:
  void onEvent(const base::VideoSentStatEvent& event) override {
    std::lock_guard<std::mutex> lock(mu);
    bandwidths.push_back(event.bandwidthEstimate);
    queues.push_back(xpal_mpq_this());
  }
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> lock(mu);
    return bandwidths;
  }
  std::mutex mu;
  std::vector<uint32_t> bandwidths;
  std::vector<int> queues;
};

TEST_F(RtcStatsReporterOrvid, SendStatisticsArePostedOnChangeOnly) {
  make();
  base::EventBus* bus = rtc::RtcGlobals::instance().eventBus();
  ASSERT_NE(nullptr, bus);
  const int queue = xpal_mpq_create(0, 0, "sent_stat_q", nullptr, nullptr, nullptr);
  ASSERT_GT(queue, 0);
  auto recorder = std::make_shared<SentStatRecorder>();
  bus->subscribe<base::VideoSentStatEvent>(recorder, queue);

  RtcStatsSnapshot s;
  s.call_stats.push_back(callEntry());
  BuilderInfo info;
  info.space_id = kSpace;
  info.send_bandwidth_bps = 0;
  s.builder_infos.push_back(info);
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 2000 && recorder->seen().size() < n; ++i) xpal_vclock_advance(1);
    xpal_vclock_run_until_idle();
    return recorder->seen();
  };
  feed(s);  // the first snapshot always posts, even at 0
  EXPECT_EQ((std::vector<uint32_t>{0}), waitFor(1));
  feed(s);
  EXPECT_EQ((std::vector<uint32_t>{0}), waitFor(1)) << "unchanged: no post";
  s.builder_infos[0].send_bandwidth_bps = 800000;
  feed(s);
  EXPECT_EQ((std::vector<uint32_t>{0, 800000}), waitFor(2));
  {
    std::lock_guard<std::mutex> lock(recorder->mu);
    for (int q : recorder->queues) EXPECT_EQ(queue, q);
  }
  bus->unsubscribe<base::VideoSentStatEvent>(recorder.get());
  xpal_mpq_destroy_wait(queue);
}

}  // namespace reporter_suite

}  // namespace stats_reporter_tests
}  // namespace
}  // namespace zorva::report
