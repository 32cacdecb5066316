/*
 * Follows DNS results on their way to the event reporters: ap::DnsInfo hands a DnsParseReport to
 * its report callback, makeDnsParserInfo turns that into an event, and RtcEventReportDispatcher
 * passes the event to its reporters. The first tests use a dispatcher alone to pin down
 * registration and removal, also in the middle of a delivery. The DnsReportTest cases take the
 * dispatcher of a real RtcGlobals, which is built, cleaned up and destroyed on the main queue.
 * Time is virtual there, so durations and timestamps can be compared exactly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/ap_report_events.h"
#include "ap/dns_info.h"
#include "base/xpal_wrappers.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

// Report delivery stand-in: keeps a copy of every DNS event it is given.
class RecordingReporter : public IEventReporter {
 public:
  void Report(const IEvent* event) override {
    // Events of another type are ignored. The copy is needed because the event belongs to the
    // caller and may be a local that is gone after the call.
    if (const auto* dns = dynamic_cast<const ap::DnsParserInfo*>(event)) events.push_back(*dns);
  }
  std::vector<ap::DnsParserInfo> events;
};

TEST(RtcEventReportDispatcherTest, EveryReporterGetsEachEventOnce) {
  RtcEventReportDispatcher d;
  auto a = std::make_shared<RecordingReporter>();
  auto b = std::make_shared<RecordingReporter>();
  d.addReporter(a);
  // Adding the same reporter twice counts once, and a null reporter is not added, which leaves two
  // after four calls.
  d.addReporter(a);
  d.addReporter(b);
  d.addReporter(nullptr);
  EXPECT_EQ(2u, d.reporterCount());

  ap::DnsParseReport record;
  record.domain = "a.zorva.test";
  const ap::DnsParserInfo e = ap::makeDnsParserInfo(record);
  d.report(&e);
  // Removal goes by raw pointer. Only `a` is left for the second report, so it ends with two
  // events and `b` with one.
  d.removeReporter(b.get());
  d.report(&e);
  d.removeReporter(b.get());  // absent now: nothing happens
  EXPECT_EQ(1u, d.reporterCount());
  EXPECT_EQ(2u, a->events.size());
  EXPECT_EQ(1u, b->events.size());
  EXPECT_EQ(ap::kDnsParseReportEventId, a->events[0].eventId());
  EXPECT_EQ("a.zorva.test", a->events[0].domain);
}

// A reporter that removes itself while being called.
class LeavingReporter : public IEventReporter {
 public:
  explicit LeavingReporter(RtcEventReportDispatcher* d) : d_(d) {}
  void Report(const IEvent*) override {
    ++calls;
    // Changes the dispatcher's list while the dispatcher is still delivering from it.
    d_->removeReporter(this);
  }
  int calls = 0;

 private:
  RtcEventReportDispatcher* d_;
};

TEST(RtcEventReportDispatcherTest, AReporterMayRemoveItselfWhileReporting) {
  RtcEventReportDispatcher d;
  // The test's own reference keeps the reporter alive after it has removed itself, so its call
  // count can still be read.
  auto leaving = std::make_shared<LeavingReporter>(&d);
  d.addReporter(leaving);
  const ap::DnsParserInfo e = ap::makeDnsParserInfo(ap::DnsParseReport{});
  d.report(&e);
  d.report(&e);
  EXPECT_EQ(1, leaving->calls);
  EXPECT_EQ(0u, d.reporterCount());
}

class DnsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    RtcGlobalsOptions o;
    o.cacheDirectory = "/nonexistent-dir.invalid";
    // Returns -1 without writing either limit, so the machine's real open-file limit plays no
    // part.
    o.openFileLimit.get = [](uint64_t*, uint64_t*) { return -1; };
    // The globals are created and initialised on the main queue, and TearDown destroys them there
    // as well.
    onMain([&] {
      globals_ = std::make_unique<RtcGlobals>(std::move(o));
      globals_->initService();
    });
    recorder_ = std::make_shared<RecordingReporter>();
    globals_->eventReportDispatcher()->addReporter(recorder_);
  }
  void TearDown() override {
    // The globals go first, while the main queue still runs. What they leave queued is then run,
    // and only after that are the queue and the clock given up.
    onMain([&] { globals_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    // The call returns after fn has run, which the capture by reference relies on. A failed
    // assertion here leaves only this helper, not the calling test.
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // A parser wired the way the globals wire the service environment's.
  std::unique_ptr<ap::DnsInfo> parser() {
    ap::DnsInfoEnvironment env;
    env.identityText = [] { return std::string("session-1"); };
    env.vendorId = [] { return 31u; };
    // Holds a plain pointer to the globals, so a parser must be gone before TearDown destroys
    // them. The tests keep it in a local, whose destruction may itself still report.
    env.report = [g = globals_.get()](const ap::DnsParseReport& record) {
      const ap::DnsParserInfo e = ap::makeDnsParserInfo(record);
      g->eventReportDispatcher()->report(&e);
    };
    return std::make_unique<ap::DnsInfo>(std::move(env));
  }

  std::unique_ptr<RtcGlobals> globals_;
  std::shared_ptr<RecordingReporter> recorder_;
};

TEST_F(DnsReportTest, ResultsReachTheDispatcherWithTheFirstThreeAddresses) {
  auto info = parser();
  info->startParse(1, "none.zorva.test");
  info->startParse(2, "four.zorva.test");
  // Both resolutions are under way during these 25 ms, which come back as timeConsumed and elapse.
  xpal_vclock_advance(25);
  info->onParsed(1, 0, {});
  info->onParsed(2, 0, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  ASSERT_EQ(2u, recorder_->events.size());

  const ap::DnsParserInfo& none = recorder_->events[0];
  EXPECT_EQ("none.zorva.test", none.domain);
  EXPECT_EQ("", none.ip1);
  EXPECT_EQ("", none.ip2);
  EXPECT_EQ("", none.ip3);
  // Success follows the error code, not the number of addresses: code 0 with an empty list still
  // counts, and the address fields stay empty.
  EXPECT_EQ(1, none.success);
  EXPECT_EQ(1, none.isSuccess);
  EXPECT_EQ(0, none.errorCode);
  EXPECT_EQ(25, none.timeConsumed);
  EXPECT_EQ(25, none.elapse);
  EXPECT_EQ(31u, none.vid);
  EXPECT_EQ(129, none.id);
  // The clock has not moved since the report, so the timestamp can be compared for equality.
  EXPECT_EQ(static_cast<int64_t>(xpal_time_ms()), none.lts);

  const ap::DnsParserInfo& four = recorder_->events[1];
  EXPECT_EQ("10.0.0.1", four.ip1);
  EXPECT_EQ("10.0.0.2", four.ip2);
  // The event has room for three addresses; the fourth is dropped.
  EXPECT_EQ("10.0.0.3", four.ip3);
}

TEST_F(DnsReportTest, PendingResolutionsAreReportedWhenTheParserGoes) {
  auto info = parser();
  info->startParse(1, "a.zorva.test");
  info->startParse(2, "b.zorva.test");
  // Destroying the parser reports each resolution still open as failed, with error code -1, so a
  // request that was started does not vanish without an event.
  info.reset();
  ASSERT_EQ(2u, recorder_->events.size());
  for (const auto& e : recorder_->events) {
    EXPECT_EQ(-1, e.errorCode);
    EXPECT_EQ(0, e.success);
    EXPECT_EQ(0, e.isCached);
  }
}

TEST_F(DnsReportTest, CacheAnswersAreFlaggedAndTheDispatcherOutlivesTheService) {
  auto info = parser();
  info->useCache("c.zorva.test", {"10.1.1.1"});
  ASSERT_EQ(1u, recorder_->events.size());
  EXPECT_EQ(1, recorder_->events[0].isCached);
  EXPECT_EQ(1, recorder_->events[0].success);

  // After the service ended the dispatcher is kept, so events still arrive;
  // it goes only with the globals.
  onMain([&] { globals_->cleanupService(); });
  // A cache answer without addresses is reported too, and no resolution has to be started for it.
  info->useCache("d.zorva.test", {});
  EXPECT_EQ(2u, recorder_->events.size());
}

}  // namespace
}  // namespace zorva::rtc
