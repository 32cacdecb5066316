// The event rate rules: reading them from "rtc.report_config", applying one
// to the events of a report context, the event reporter that keeps them per
// context and follows configuration changes, and the two dispatchers.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/config_test_support.h"
#include "commons/config/config_store.h"
#include "report/report_rule.h"
#include "report/report_service.h"
#include "report/report_statics.h"
#include "report/rtc_event_reporter_orvid.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "xpal/xpal_clock.h"

namespace zorva::report {
namespace {

// An event with the id, time and report context a test picks.
class RuleTestEvent final : public rtc::IEvent {
 public:
  // Tests that need a single report context leave `space` at 1.
  RuleTestEvent(int32_t id, uint64_t lts, uint64_t space = 1) : id_(id), lts_(lts), space_(space) {}
  int32_t eventId() const override { return id_; }
  const char* eventName() const override { return "Quit"; }
  void visitFields(rtc::IEventFieldVisitor&) const override {}
  uint64_t eventTimeMs() const override { return lts_; }
  uint64_t spaceId() const override { return space_; }

 private:
  int32_t id_;
  uint64_t lts_;
  uint64_t space_;
};

// Records what reaches the report service: (id, lts) of each event.
class RecordingSink final : public IReportSink {
 public:
  int32_t reportEvent(const rtc::IEvent* event) override {
    // Copies the two values instead of keeping the pointer, because the tests report events that
    // live on the stack.
    events.push_back({event->eventId(), event->eventTimeMs()});
    return 0;
  }
  int32_t reportCounters(const std::vector<CounterItem>*) override { return 0; }
  int32_t reportEventWithPayload(const IPayloadEvent* record) override {
    // Keeps the bare pointer, so a test can check that the very same record arrived; it is valid
    // only while the test's record lives.
    metadata.push_back(record);
    return 0;
  }
  // Keeps arrival order and duplicates, so comparing the result checks which events passed and in
  // what sequence.
  std::vector<uint64_t> times(int32_t id) const {
    std::vector<uint64_t> out;
    for (const auto& [i, t] : events) {
      if (i == id) out.push_back(t);
    }
    return out;
  }

  std::vector<std::pair<int32_t, uint64_t>> events;
  std::vector<const IPayloadEvent*> metadata;
};

// Count and interval are long long so that a test can write values beyond 32 bits, such as 1LL <<
// 40. ruleJson(5, 1, 5) gives {"id":5,"report_count":1,"report_interval":5}.
std::string ruleJson(int id, long long count, long long interval) {
  return "{\"id\":" + std::to_string(id) + ",\"report_count\":" + std::to_string(count) +
         ",\"report_interval\":" + std::to_string(interval) + "}";
}

// ---- ReportRule and ReportRuleBuilder ---------------------------------------

TEST(ReportRuleBuilder, RuleDefaultsAndWindow) {
  const ReportRule fresh;
  // The first field says whether the rule is active, then come the count and the interval in
  // seconds. A fresh rule is inactive, so its 1 and 6 limit nothing.
  EXPECT_EQ((ReportRule{false, 1, 6, false}), fresh);
  EXPECT_TRUE(fresh.isValid());
  EXPECT_EQ(1u, fresh.halfInterval());
  // For an active rule a count or an interval of 10001 is each enough to make it invalid.
  EXPECT_FALSE((ReportRule{true, 10001, 1, false}).isValid());
  EXPECT_FALSE((ReportRule{true, 1, 10001, false}).isValid());
  EXPECT_TRUE((ReportRule{false, 10001, 10001, false}).isValid()) << "inactive rules limit nothing";
  // The half interval is a whole number and not zero here: 5 gives 3, and 0 still gives 1.
  EXPECT_EQ(3u, (ReportRule{true, 1, 5, false}).halfInterval());
  EXPECT_EQ(1u, (ReportRule{true, 1, 0, false}).halfInterval());

  // isWindowFull takes the number of kept times and the age in milliseconds, with a tolerance of
  // 100 ms. At age 9901 the sum is 10001, past the 10 s interval, so the window opens. With one
  // kept time of two allowed it is not full even at age 0.
  const ReportRule two{true, 2, 10, false};
  EXPECT_TRUE(two.isWindowFull(2, 9900)) << "9900 + 100 is not past 10000";
  EXPECT_FALSE(two.isWindowFull(2, 9901));
  EXPECT_FALSE(two.isWindowFull(1, 0));
}

TEST(ReportRuleBuilder, BuildsGlobalAndPerIdRulesInDocumentOrder) {
  struct Case {
    const char* name;
    std::string text;
    ReportRuleMap expected;
  };
  // Named by count and interval: r2_10 allows 2 events in 10 seconds.
  const ReportRule r2_10{true, 2, 10, false};
  const ReportRule r1_5{true, 1, 5, false};
  const ReportRule r0_1{true, 0, 1, false};
  // Key -1 of an expected map holds the global rule. Bad members are dropped one at a time, so a
  // broken global rule leaves the per-id rules standing, while a text that is no JSON object gives
  // an empty map.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"not json", "{not json", {}},
      {"not an object", "[1,2]", {}},
      {"a string", "\"text\"", {}},
      {"global only", "{\"data.report.event.all\":" + ruleJson(-1, 2, 10) + "}", {{-1, r2_10}}},
      {"global with an id is also that id's rule",
       "{\"data.report.event.all\":" + ruleJson(129, 2, 10) + "}", {{-1, r2_10}, {129, r2_10}}},
      {"per id, prefix only matters",
       "{\"data.report.event.x\":" + ruleJson(5, 1, 5) + ",\"data.report.eventfoo\":" +
           ruleJson(6, 0, 1) + ",\"other\":" + ruleJson(7, 1, 5) + "}",
       {{5, r1_5}, {6, r0_1}}},
      {"count 20000 is ignored", "{\"data.report.event.a\":" + ruleJson(5, 20000, 1) + "}", {}},
      {"count -1 is ignored", "{\"data.report.event.a\":" + ruleJson(5, -1, 1) + "}", {}},
      {"count 2^40 is ignored",
       "{\"data.report.event.a\":" + ruleJson(5, 1LL << 40, 1) + "}", {}},
      {"id -2 is invalid", "{\"data.report.event.a\":" + ruleJson(-2, 1, 5) + "}", {}},
      {"a missing id", "{\"data.report.event.a\":{\"report_count\":1,\"report_interval\":5}}", {}},
      {"a string id",
       "{\"data.report.event.a\":{\"id\":\"5\",\"report_count\":1,\"report_interval\":5}}", {}},
      {"a missing count", "{\"data.report.event.a\":{\"id\":5,\"report_interval\":5}}", {}},
      {"the first member for an id wins",
       "{\"data.report.event.a\":" + ruleJson(5, 1, 5) + ",\"data.report.event.b\":" +
           ruleJson(5, 2, 10) + "}",
       {{5, r1_5}}},
      {"an invalid global is left out, ids kept",
       "{\"data.report.event.all\":" + ruleJson(-1, 1, 99999) + ",\"data.report.event.b\":" +
           ruleJson(5, 1, 5) + "}",
       {{5, r1_5}}},
      {"a member that is no object", "{\"data.report.event.a\":5}", {}},
  };
  // The flag picks the prefix: true reads the event members, false the counter members.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ReportRuleBuilder::build(c.text, true)) << c.name;
  }
  // Counters read their own prefix.
  const std::string counters = "{\"data.report.counter.all\":" + ruleJson(-1, 2, 10) +
                               ",\"data.report.event.a\":" + ruleJson(5, 1, 5) + "}";
  // One text is read both ways, so a rule leaking across prefixes would show as an extra entry.
  EXPECT_EQ((ReportRuleMap{{-1, r2_10}}), ReportRuleBuilder::build(counters, false));
  EXPECT_EQ((ReportRuleMap{{5, r1_5}}), ReportRuleBuilder::build(counters, true));
}

TEST(ReportRuleBuilder, HugeAndDeepConfigurationsAreSafe) {
  std::string many = "{";
  for (int i = 0; i < 100000; ++i) {
    if (i != 0) many += ",";
    // The ids repeat from 0 to 49, so 100000 members must collapse into 50 entries, the first for
    // each id winning.
    many += "\"data.report.event." + std::to_string(i) + "\":" + ruleJson(i % 50, 1, 5);
  }
  many += "}";
  EXPECT_EQ(50u, ReportRuleBuilder::build(many, true).size());

  // The brackets balance, so the text is refused for its shape or depth and not for a syntax
  // error. The point is that build returns an empty map instead of exhausting the stack.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(ReportRuleBuilder::build(deep, true).empty());
  // Here the outer value is an object and the member has the right prefix, so the nesting sits
  // where a rule is expected.
  const std::string deepMember =
      "{\"data.report.event.a\":" + std::string(3000, '[') + std::string(3000, ']') + "}";
  EXPECT_TRUE(ReportRuleBuilder::build(deepMember, true).empty());
}

// ---- EventReportRule --------------------------------------------------------

// Feeds events at the given times through one rule; the times let through.
std::vector<uint64_t> through(const ReportRule& rule, const std::vector<uint64_t>& times) {
  // Sink and rule are new on each call, so no window carries over from one case to the next.
  RecordingSink sink;
  EventReportRule r;
  r.setSink(&sink);
  r.setRule(rule);
  for (uint64_t t : times) {
    const RuleTestEvent e(5, t);
    r.report(&e);
  }
  return sink.times(5);
}

TEST(EventReportRule, LetsThroughAtMostCountPerInterval) {
  struct Case {
    const char* name;
    ReportRule rule;
    std::vector<uint64_t> times;
    std::vector<uint64_t> reported;
  };
  const uint64_t t0 = 1700000000000;
  // In the first case t0 and t0 + 1000 fill both places. At t0 + 5000 the oldest is 5000 ms old
  // and the event is refused; at t0 + 9950 the sum 9950 + 100 is past 10000 and it passes. In the
  // second, 4899 + 100 stays within 5000 while 4901 + 100 does not. The last case refuses t0 +
  // 4000 although only one of five places is taken: order matters there, not the count.
  const std::vector<Case> cases = {
      {"count 2 in 10 s", {true, 2, 10, false},
       {t0, t0 + 1000, t0 + 5000, t0 + 9950}, {t0, t0 + 1000, t0 + 9950}},
      {"count 1 in 5 s", {true, 1, 5, false},
       {t0, t0 + 4899, t0 + 4901}, {t0, t0 + 4901}},
      {"count 0: never", {true, 0, 10, false}, {t0, t0 + 20000}, {}},
      {"interval 0: always", {true, 3, 0, false}, {t0, t0, t0, t0, t0}, {t0, t0, t0, t0, t0}},
      {"inactive: always", {false, 1, 10, false}, {t0, t0 + 1, t0 + 2}, {t0, t0 + 1, t0 + 2}},
      {"an older time within the interval is refused", {true, 5, 10, false},
       {t0 + 5000, t0 + 4000, t0 + 6000}, {t0 + 5000, t0 + 6000}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reported, through(c.rule, c.times)) << c.name;
}

TEST(EventReportRule, AnOutOfOrderEventLeavesTheWindowAlone) {
  const uint64_t t0 = 1700000000000;
  RecordingSink sink;
  EventReportRule r;
  r.setSink(&sink);
  r.setRule({true, 2, 10, false});
  // The third time lies behind the newest kept one by 1000 ms, well within the interval, so it is
  // refused and must not be recorded either.
  for (uint64_t t : {t0, t0 + 3000, t0 + 2000}) {
    const RuleTestEvent e(5, t);
    r.report(&e);
  }
  EXPECT_EQ((std::deque<uint64_t>{t0, t0 + 3000}), r.timestampsForTest());
  // Judged against the old window: full until t0 + 9900 has passed.
  const RuleTestEvent later(5, t0 + 9000);
  // The oldest kept time is still t0, and 9000 + 100 is not past 10000, so this is refused.
  r.report(&later);
  EXPECT_EQ((std::vector<uint64_t>{t0, t0 + 3000}), sink.times(5));
}

TEST(EventReportRule, ABackwardClockStepStartsAFreshWindow) {
  const uint64_t t0 = 1700000000000;
  const uint64_t hourMs = 3600000;
  // Reported at t0 and t0+1000; then the wall clock steps back an hour:
  // without the step rule every event would be refused for the next hour.
  EXPECT_EQ((std::vector<uint64_t>{t0, t0 + 1000, t0 - hourMs, t0 - hourMs + 1}),
            through({true, 2, 10, false},
                    {t0, t0 + 1000, t0 - hourMs, t0 - hourMs + 1, t0 - hourMs + 2}));
  // A step just past the interval counts; one just within it does not.
  EXPECT_EQ((std::vector<uint64_t>{t0 + 20000, t0 + 9999}),
            through({true, 1, 10, false}, {t0 + 20000, t0 + 9999}));
  // Above, the second time is 20000 - 9999 = 10001 ms behind, which starts a fresh window. Here it
  // is exactly 10000 ms behind, which still counts as out of order.
  EXPECT_EQ((std::vector<uint64_t>{t0 + 20000}),
            through({true, 1, 10, false}, {t0 + 20000, t0 + 10000}));
}

TEST(EventReportRule, DefaultsInvalidRulesNullEventsAndNoSink) {
  EventReportRule r;
  // Unlike a fresh ReportRule, the rule held before any setRule is active with interval 0, which
  // lets every event through.
  EXPECT_EQ((ReportRule{true, 1, 0, false}), r.rule());
  EXPECT_EQ(nullptr, r.sink());
  r.report(nullptr);  // nothing happens
  const RuleTestEvent e(5, 1000);
  r.report(&e);  // no sink: nothing sent, nothing kept for an always-rule
  r.setRule({true, 2, 10, false});
  r.report(&e);
  // The place is used up whether or not anything receives the event.
  EXPECT_EQ(1u, r.timestampsForTest().size()) << "recorded even without a sink";
  // The count is over the limit, so setRule leaves both the old rule and its kept times in place.
  r.setRule({true, 20000, 10, false});
  EXPECT_EQ((ReportRule{true, 2, 10, false}), r.rule()) << "an invalid rule changes nothing";
  EXPECT_EQ(1u, r.timestampsForTest().size());
  r.setRule({true, 3, 10, false});
  EXPECT_TRUE(r.timestampsForTest().empty()) << "a new rule clears the window";
}

// ---- RtcEventReporterOrvid --------------------------------------------------

// The suite carries the reporter's name; its fixture lives apart from it.
namespace orvid_suite {

// The reporter is created, used and destroyed on the main queue through runOnMain, while the tests
// read its ForTest accessors directly between those calls.
class RtcEventReporterOrvid : public commons::config_testing::ConfigFixture {
 protected:
  void TearDown() override {
    // The reporter follows configuration changes, so it goes before the base fixture takes its own
    // state down.
    runOnMain([&] { reporter_.reset(); });
    commons::config_testing::ConfigFixture::TearDown();
  }
  // Not part of SetUp, so that a test can choose whether the configuration is set before the
  // reporter exists or changes under it.
  void make() {
    runOnMain([&] { reporter_ = std::make_unique<report::RtcEventReporterOrvid>(&sink_); });
  }
  void setConfig(const std::string& rules) {
    // `rules` is pasted in as a raw JSON value. An object goes in as it is, while a string must
    // bring its own quotes, as in setConfig("\"\"").
    const std::string json = "{\"rtc.report_config\":" + rules + "}";
    ASSERT_EQ(0, commons::setGlobalParameters(json.c_str(), 50));
  }
  void report(int32_t id, uint64_t lts, uint64_t space = 1) {
    runOnMain([&] {
      const RuleTestEvent e(id, lts, space);
      reporter_->Report(&e);
    });
  }

  // Declared before the reporter, which holds its address, so that it is destroyed after it.
  RecordingSink sink_;
  std::unique_ptr<report::RtcEventReporterOrvid> reporter_;
};

// Rate windows are judged by the time inside the event, so tests move them by adding to kT0.
// Advancing the virtual clock serves only the delayed reload.
constexpr uint64_t kT0 = 1700000000000;

TEST_F(RtcEventReporterOrvid, WithoutConfigurationSupportedIdsAlwaysPass) {
  make();
  // Five equal times all pass, because without a configured rule there is no limit.
  for (int i = 0; i < 5; ++i) report(129, kT0);
  report(999999, kT0);  // outside the support list: never forwarded
  EXPECT_EQ(5u, sink_.times(129).size());
  EXPECT_TRUE(sink_.times(999999).empty());
  // An unsupported id still gets a rule entry, but one without a sink, and that is what keeps its
  // events from being forwarded.
  ASSERT_NE(nullptr, reporter_->ruleForTest(1, 999999));
  EXPECT_EQ(nullptr, reporter_->ruleForTest(1, 999999)->sink());
}

TEST_F(RtcEventReporterOrvid, GlobalAndPerIdRules) {
  struct Case {
    const char* name;
    std::string config;
    size_t of129;
    size_t of5;
  };
  // Each case sends three events per id within 2 ms. In the third, id 129 has its own rule with
  // count 2, so two pass, while id 5 falls under the global count 0 and none do.
  const std::vector<Case> cases = {
      {"count 0 globally stops every id",
       "{\"data.report.event.all\":" + ruleJson(-1, 0, 10) + "}", 0, 0},
      {"count 0 for one id stops that id",
       "{\"data.report.event.a\":" + ruleJson(129, 0, 10) + "}", 0, 3},
      {"a per-id rule overrides the global one",
       "{\"data.report.event.all\":" + ruleJson(-1, 0, 10) + ",\"data.report.event.a\":" +
           ruleJson(129, 2, 10) + "}",
       2, 0},
      {"an invalid text falls back to always", "not json", 3, 3},
  };
  uint64_t space = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setConfig("\"\"");
    sink_.events.clear();
    // The old reporter goes before the new text is set, and the next one reads that text as it is
    // made. No reload is involved, so the clock need not move.
    runOnMain([&] { reporter_.reset(); });
    if (c.config == "not json") {
      // Quoted so that the surrounding document stays well-formed and only the value inside fails
      // to parse as rules.
      setConfig("\"not json\"");
    } else {
      setConfig(c.config);
    }
    make();
    ++space;
    for (int i = 0; i < 3; ++i) {
      report(129, kT0 + i, space);
      report(5, kT0 + i, space);
    }
    EXPECT_EQ(c.of129, sink_.times(129).size());
    EXPECT_EQ(c.of5, sink_.times(5).size());
  }
}

TEST_F(RtcEventReporterOrvid, SpacesKeepTheirOwnWindowsAndRemoveSpaceForgetsThem) {
  // Count 1 in 6 seconds: a single event fills a space's window for this id.
  setConfig("{\"data.report.event.a\":" + ruleJson(129, 1, 6) + "}");
  make();
  report(129, kT0, 1);
  // Passes only 10 ms after the first, because space 2 counts for itself.
  report(129, kT0 + 10, 2);
  report(129, kT0 + 20, 1);  // refused: space 1's window is full
  EXPECT_EQ((std::vector<uint64_t>{kT0, kT0 + 10}), sink_.times(129));
  EXPECT_EQ(2u, reporter_->spaceCountForTest());

  runOnMain([&] { reporter_->RemoveSpace(1); });
  runOnMain([&] { reporter_->RemoveSpace(77); });  // unknown: nothing happens
  EXPECT_EQ(1u, reporter_->spaceCountForTest());
  // Space 1 had its place taken at kT0. Removing the space dropped that time, so this passes well
  // inside the 6 seconds.
  report(129, kT0 + 30, 1);  // a fresh space: initialised again
  EXPECT_EQ((std::vector<uint64_t>{kT0, kT0 + 10, kT0 + 30}), sink_.times(129));
  runOnMain([&] { reporter_->Report(nullptr); });
  // Still three events in total, so the null one reached nothing.
  EXPECT_EQ(3u, sink_.events.size());
}

TEST_F(RtcEventReporterOrvid, ChangesSettleForTenMillisecondsIntoOneReload) {
  make();
  // Makes space 1 known before the changes, so the reload has to update an existing space and not
  // just new ones.
  report(129, kT0);
  ASSERT_TRUE(reporter_->configTextForTest().empty() ||
              reporter_->configTextForTest() == "\"\"");
  // Changes at 0, 4 and 8 ms: one reload, 10 ms after the last.
  setConfig("{\"data.report.event.a\":" + ruleJson(129, 1, 6) + "}");
  xpal_vclock_advance(4);
  setConfig("{\"data.report.event.b\":" + ruleJson(129, 1, 6) + "}");
  xpal_vclock_advance(4);
  const std::string last = "{\"data.report.event.c\":" + ruleJson(129, 1, 6) + "}";
  setConfig(last);
  // Each change restarts the wait: the last came at 8 ms, so the reload is due at 18 ms, not at
  // 10.
  xpal_vclock_advance(9);  // 17 ms
  EXPECT_TRUE(reporter_->configTextForTest().empty()) << "no reload at 17 ms";
  xpal_vclock_advance(1);  // 18 ms
  EXPECT_NE(std::string::npos, reporter_->configTextForTest().find("data.report.event.c"));
  // Passes 1 ms after the event at kT0, since the reload starts with an empty window; it then
  // takes the only place, and the next event is refused.
  report(129, kT0 + 1);
  report(129, kT0 + 2);  // the reloaded rule holds for the known space
  EXPECT_EQ((std::vector<uint64_t>{kT0, kT0 + 1}), sink_.times(129));
}

TEST_F(RtcEventReporterOrvid, AReloadResetsWindowsAndAnEmptyTextChangesNothing) {
  setConfig("{\"data.report.event.a\":" + ruleJson(129, 1, 6) + "}");
  make();
  report(129, kT0);
  report(129, kT0 + 1);  // refused
  // Same id, count and interval under another member name: the rule is equal, yet the reload still
  // has to clear the window.
  setConfig("{\"data.report.event.b\":" + ruleJson(129, 1, 6) + "}");
  xpal_vclock_advance(10);
  report(129, kT0 + 2);  // the window was cleared by the reload
  setConfig("\"\"");
  xpal_vclock_advance(10);
  // Comes 1 ms after the event at kT0 + 2 took the only place, so it is refused. Had the rules
  // been dropped, it would have passed.
  report(129, kT0 + 3);  // the kept rule still holds
  EXPECT_EQ((std::vector<uint64_t>{kT0, kT0 + 2}), sink_.times(129));
  EXPECT_NE(std::string::npos, reporter_->configTextForTest().find("data.report.event.b"));
}

TEST_F(RtcEventReporterOrvid, TheMetadataReporterPassesRecordsOn) {
  struct Record final : rtc::IMetadata {
    int32_t eventId() const override { return 10029; }
    uint32_t vendorId() const override { return 0; }
    std::string pack() const override { return "x"; }
  } record;
  RtcEventReporterMetadata reporter(&sink_);
  // Null is dropped before the sink, so the single entry below comes from the real record.
  reporter.Report(nullptr);
  reporter.Report(&record);
  ASSERT_EQ(1u, sink_.metadata.size());
  // The same pointer arrives: the record is handed on, not copied.
  EXPECT_EQ(&record, sink_.metadata[0]);
  RtcEventReporterMetadata unsunk(nullptr);
  unsunk.Report(&record);  // nowhere to go: nothing happens
}

}  // namespace orvid_suite

// ---- dispatchers --------------------------------------------------------------

class JournalReporter final : public rtc::IEventReporter {
 public:
  // The reporters write into one journal, so the order between them can be seen; it must outlive
  // them all.
  JournalReporter(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  void Report(const rtc::IEvent*) override { journal_->push_back(name_ + ".report"); }
  void RemoveSpace(uint64_t space) override {
    journal_->push_back(name_ + ".remove" + std::to_string(space));
  }

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

TEST(ReportDispatchers, EventReportersOnceEachInSetOrder) {
  rtc::RtcEventReportDispatcher d;
  std::vector<std::string> journal;
  std::vector<std::shared_ptr<JournalReporter>> reporters;
  for (int i = 0; i < 4; ++i) {
    reporters.push_back(std::make_shared<JournalReporter>(std::to_string(i), &journal));
  }
  for (const auto& r : reporters) d.addReporter(r);
  // Neither a repeated reporter nor a null one is added, so the count stays at four.
  d.addReporter(reporters[2]);
  d.addReporter(nullptr);
  EXPECT_EQ(4u, d.reporterCount());
  d.removeReporter(reporters[3].get());
  // Removing an absent reporter does nothing, so the count drops only once.
  d.removeReporter(reporters[3].get());
  EXPECT_EQ(3u, d.reporterCount());

  std::vector<const JournalReporter*> order = {reporters[0].get(), reporters[1].get(),
                                               reporters[2].get()};
  // The dispatcher calls reporters in order of their addresses, not of their adding, so the
  // expected order is worked out at run time. std::less is used because plain < on pointers to
  // unrelated objects has no specified result.
  std::sort(order.begin(), order.end(), std::less<const JournalReporter*>());
  std::vector<std::string> expected;
  for (const auto* r : order) {
    for (size_t i = 0; i < 3; ++i) {
      // Turns each address back into the reporter's index, which is also its name in the journal.
      if (reporters[i].get() == r) expected.push_back(std::to_string(i) + ".report");
    }
  }
  const RuleTestEvent e(5, 1);
  d.report(&e);
  EXPECT_EQ(expected, journal);

  journal.clear();
  d.removeSpace(42);
  ASSERT_EQ(3u, journal.size());
  for (size_t i = 0; i < 3; ++i) {
    // The first character is the whole name, since the names are single digits; removal must visit
    // the reporters in the same order as reporting.
    EXPECT_EQ(expected[i].substr(0, 1) + ".remove42", journal[i]);
  }
}

TEST(ReportDispatchers, MetadataReachesEveryReporter) {
  struct Counting final : rtc::IMetadataReporter {
    void Report(const rtc::IMetadata* r) override { seen.push_back(r); }
    std::vector<const rtc::IMetadata*> seen;
  };
  rtc::RtcMetadataReportDispatcher d;
  auto a = std::make_shared<Counting>();
  auto b = std::make_shared<Counting>();
  d.addReporter(a);
  // A second add of the same reporter must not make it receive records twice.
  d.addReporter(a);
  d.addReporter(b);
  EXPECT_EQ(2u, d.reporterCount());
  // The dispatcher passes null on to its reporters, so it can serve here as a record that is
  // merely counted.
  d.report(nullptr);
  d.removeReporter(b.get());
  d.report(nullptr);
  // One entry for each of the two reports, although this reporter was added twice; the other saw
  // only the report before its removal.
  EXPECT_EQ(2u, a->seen.size());
  EXPECT_EQ(1u, b->seen.size());
}

}  // namespace
}  // namespace zorva::report
