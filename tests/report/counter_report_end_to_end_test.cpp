// Quality counters from a started service to a loopback report server: a
// call's statistics (three remote users scripted, or a real call joined on
// loopback) are read by the engine's statistics collector, turned into
// counters by the statistics reporter, filtered by the counter collector,
// batched and sent by the environment's report service; the sender
// statistics the reporter posts reach the call's network tactics.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ap/service_configuration.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/proto/counter.pb-c.h"
#include "fakes/fake_report_server.h"
#include "fakes/packet_server.h"
#include "fakes/proto_peer.h"
#include "fakes/reporting_service_fixture.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/stats_sources.h"
#include "report/counters/counter_definitions.h"
#include "report/report_envelope.h"
#include "report/report_environment.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/network_quality/network_tactics.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/zorva_service.h"

namespace zorva::report {
namespace {
namespace counter_e2e_tests {

using zorva::testing::FakeReportServer;

constexpr uint64_t kStartTick = 1000000;
constexpr int64_t kStartWallMs = 1700000000000;
constexpr uint64_t kCallSpace = 0x5151;
constexpr char kCallId[] = "e2e-quality-call";

struct WireCounter {
  std::string sid;
  int64_t peer = 0;
  std::vector<std::pair<int32_t, int32_t>> items;  // (id, value)
  std::string body;                               // the report as sent
};

class CounterReportEndToEnd : public zorva::testing::ReportingServiceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enterEngine(kStartTick, kStartWallMs));
    ReportLevelConfig::instance().reset();
    // As the shared library does when it loads.
    rtc::RtcGlobals::setDefaultStatsCollectorFactory(&rtc::createRtcStatsCollector);
  }
  void TearDown() override {
    if (registered_) {
      onMain([&] {
        if (RtcStatsCollector* c = rtc::engineStatsCollector()) c->removeCallStatistics(&call_);
      });
    }
    stopServices();
    rtc::RtcGlobals::setDefaultStatsCollectorFactory({});
    ReportLevelConfig::instance().reset();
    leaveEngine();
  }

  void startService(const std::string& extraSettings = {}) {
    ASSERT_NE(nullptr, startReportingService(extraSettings));
  }

  // A call with three remote users; user 3 sends no video.
  void startCall() {
    CallStatsReading r;
    r.space_id = kCallSpace;
    r.call_id = kCallId;
    r.uid = 1000;
    r.join_tick_ms = kStartTick;
    r.role_flags = 1;
    r.counters = {{7015, 3}};
    r.peer_counters[1] = {{300, 5}, {156, 7}, {60, 9}};
    r.peer_counters[2] = {{300, 6}, {123, 1}};
    r.peer_counters[3] = {{300, 7}, {156, 8}};
    r.peer_media_flags[3] = {0, 1};
    call_.script(r);
    onMain([&] {
      RtcStatsCollector* collector = rtc::engineStatsCollector();
      ASSERT_NE(nullptr, collector);
      collector->addCallStatistics(&call_);
      registered_ = true;
    });
  }

  std::vector<WireCounter> received() const {
    std::vector<WireCounter> out;
    for (const FakeReportServer::Received& r : server_.packets()) {
      const auto envelope = unpackEnvelope(r.payload);
      if (!envelope || envelope->id != kCounterReportId) continue;
      Zorva__Pb__Counter__Counter* c = zorva__pb__counter__counter__unpack(
          nullptr, envelope->msg.size(), reinterpret_cast<const uint8_t*>(envelope->msg.data()));
      if (c == nullptr) continue;
      WireCounter w;
      w.sid = c->sid != nullptr ? c->sid : "";
      w.peer = c->peer;
      for (size_t i = 0; i < c->n_items; ++i) w.items.emplace_back(c->items[i]->id, c->items[i]->value);
      w.body = r.payload;
      zorva__pb__counter__counter__free_unpacked(c, nullptr);
      out.push_back(std::move(w));
    }
    return out;
  }
  // (id, value) of every counter of the call received so far.
  std::multiset<std::pair<int32_t, int32_t>> callItems() const {
    std::multiset<std::pair<int32_t, int32_t>> out;
    for (const WireCounter& w : received()) {
      if (w.sid == kCallId) out.insert(w.items.begin(), w.items.end());
    }
    return out;
  }
  // Runs the engine's timers (collection every 2 s, batching) until `done`
  // holds, at most `limitMs` of virtual time.
  bool runUntil(const std::function<bool()>& done, uint64_t limitMs) {
    for (uint64_t t = 0; t < limitMs; t += 100) {
      xpal_vclock_advance(100);
      if (zorva::testing::waitFor(done, std::chrono::milliseconds(20))) return true;
    }
    return done();
  }

  fakes::FakeCallStats call_;
  bool registered_ = false;
};

TEST_F(CounterReportEndToEnd, ACallsCountersReachTheReportServerAsTheRulesLetThem) {
  startService();
  startCall();
  // 300 and 156 are video counters summed between sends: user 1 reports
  // 5, 10, 15 and 7, 14, 21, user 2 6, 12, 18; user 3 (no video) nothing.
  const auto expected = [&] {
    const auto items = callItems();
    return items.count({300, 5}) && items.count({300, 6}) && items.count({156, 7}) &&
           items.count({60, 9}) && items.count({7015, 3});
  };
  ASSERT_TRUE(runUntil(expected, 70000)) << "counters of the call did not arrive: " << [&] {
    std::string text;
    for (const auto& [id, value] : callItems()) {
      text += std::to_string(id) + "=" + std::to_string(value) + " ";
    }
    return text;
  }();
  // A minute of collections, batched and sent.
  ASSERT_TRUE(runUntil([&] { return callItems().count({7015, 3}) >= 25; }, 80000));
  const auto items = callItems();
  for (const std::pair<int32_t, int32_t>& dropped :
       {std::pair{300, 7}, {300, 14}, {300, 21}, {156, 8}, {156, 16}, {156, 24}}) {
    EXPECT_EQ(0u, items.count(dropped)) << "user 3 sends no video: " << dropped.first;
  }
  for (const auto& [id, value] : items) EXPECT_NE(123, id) << "a low counter below 200";
  // 300 is read every 2 s but goes at most once per 6 s window, plus once
  // on the call's minute mark; 7015 goes every 2 s.
  const uint64_t elapsed = xpal_tick_now() - kStartTick;
  const size_t user1 = items.count({300, 5}) + items.count({300, 10}) + items.count({300, 15});
  EXPECT_LE(user1, elapsed / 6000 + 2);
  EXPECT_GE(items.count({7015, 3}) + 2, elapsed / 2000 - 15) << "batches wait up to 30 s";
  EXPECT_LT(user1, items.count({7015, 3}));

  const std::vector<WireCounter> reports = received();
  ASSERT_FALSE(reports.empty());
  for (const WireCounter& w : reports) {
    EXPECT_LE(w.items.size(), 55u);
    EXPECT_EQ(kCallId, w.sid);
  }
  if (fakes::ProtoPeer::available()) {
    fakes::ProtoPeer peer;
    for (const WireCounter& w : reports) {
      const auto envelope = unpackEnvelope(w.body);
      ASSERT_TRUE(envelope);
      const std::optional<std::string> text =
          peer.decode("zorva.pb.counter.Counter", "counter.proto", envelope->msg);
      ASSERT_TRUE(text) << peer.lastError();
      EXPECT_NE(std::string::npos, text->find("sid: \"e2e-quality-call\"")) << *text;
      EXPECT_NE(std::string::npos, text->find("items {")) << *text;
    }
  }
}

TEST_F(CounterReportEndToEnd, ConfiguredLevelRaisesALowCounterForNewCalls) {
  startService(R"(, "rtc.report.counter_level":{"High":[123]})");
  startCall();
  const auto arrived = [&] { return callItems().count({123, 1}) > 0; };
  EXPECT_TRUE(runUntil(arrived, 70000)) << "123 raised to high is reported";
  EXPECT_EQ(0u, callItems().count({156, 8}));
}

// A real call: two engine connections joined on loopback. The counters of
// the caller's call reach the server under its call id, and the network
// tactics of its call manager take the sender statistics the reporter posts
// on the process event bus.
TEST_F(CounterReportEndToEnd, ARealCallsCountersReachTheServerAndItsTacticsTakeTheSendStatistics) {
  startService();
  zorva::testing::RtcLoopbackOptions options;
  options.clockFromNow = true;
  options.channel = "counter-room";
  zorva::testing::RtcLoopbackChannel channel(options);
  channel.start();
  const size_t alice = channel.addConnection({"1901", 1});
  channel.addConnection({"1902", 1});
  ASSERT_TRUE(channel.connectAll(10000));
  std::string callId;
  rtc::CallManager* manager = nullptr;
  zorva::testing::RtcLoopbackChannel::onMain([&] {
    auto* call = dynamic_cast<rtc::CallContext*>(channel.connection(alice).getCallContext());
    if (call == nullptr) return;
    callId = call->callIdText();
    manager = dynamic_cast<rtc::CallManager*>(call->getCallManager());
  });
  ASSERT_FALSE(callId.empty());
  ASSERT_NE(nullptr, manager);
  const auto callReports = [&] {
    size_t n = 0;
    for (const WireCounter& w : received()) n += w.sid == callId ? 1 : 0;
    return n;
  };
  // Collections every 2 s, batches within 30 s.
  ASSERT_TRUE(channel.step([&] { return callReports() > 0; }, 40000)) << "no counters of the call";
  for (const WireCounter& w : received()) {
    EXPECT_LE(w.items.size(), 55u);
    EXPECT_FALSE(w.items.empty());
  }
  uint64_t taken = 0;
  zorva::testing::RtcLoopbackChannel::onMain([&] { taken = manager->tactics().videoSentStatsForTest(); });
  EXPECT_GE(taken, 1u) << "the first snapshot's sender statistics reach the call's tactics";
  ASSERT_TRUE(channel.leave(alice));
  channel.stop();
}

}  // namespace counter_e2e_tests
}  // namespace
}  // namespace zorva::report
