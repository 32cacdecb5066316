// The statistics collector in the running engine: the engine globals make,
// start, stop and keep it, and the calls of connections joined through the
// service feed it: their call statistics and connection readings reach a
// recording sink, and the local user leaving makes it collect at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_log_capture.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "rtc/call/call_context.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "service/globals/rtc_globals.h"
#include "tracer/feature_usage_collector.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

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

}  // namespace
}  // namespace zorva::testing
