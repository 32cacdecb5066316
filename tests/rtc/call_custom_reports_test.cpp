// Custom reports, ratings and crash records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_events_doubles.h"

namespace zorva::testing {
namespace {

class CallCustomReportsTest : public CallEventsFixture {};

TEST_F(CallCustomReportsTest, CustomReportKeepsItsValues) {
  rtc::CustomReportRecord r;
  r.id = "r1";
  r.category = "cat";
  r.event = "ev";
  bank().customReportMessage(r);
  const RecordedEvent e = rec().last("UserAnalytics");
  EXPECT_EQ(10000, e.id);
  EXPECT_EQ("r1", e.text("reportId"));
  EXPECT_EQ("", e.text("label"));
  EXPECT_EQ(-1, e.num("value"));
  r.value = INT64_MAX;
  bank().customReportMessage(r);
  EXPECT_EQ(INT64_MAX, rec().last("UserAnalytics").num("value"));
}

TEST_F(CallCustomReportsTest, RatingResults) {
  struct Case {
    const char* name;
    std::string appId;
    std::string callId;
    int result;
  };
  const std::vector<Case> cases = {
      {"noAppFirst", "", "", -101},
      {"noApp", "", "call-1", -101},
      {"noCall", "app", "", -2},
      {"ok", "app", "call-1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec().clear();
    env.appIdText = c.appId;
    EXPECT_EQ(c.result, events->reportRating(c.callId, 5, "fine"));
    EXPECT_EQ(c.result == 0 ? 1u : 0u, rec().events.size());
  }
  const RecordedEvent e = rec().last("Rating");
  EXPECT_EQ(118, e.id);
  EXPECT_EQ("app", e.text("vk"));
  EXPECT_EQ("call-1", e.text("sid"));
  EXPECT_EQ(5, e.num("rating"));
  EXPECT_EQ("fine", e.text("description"));
  EXPECT_EQ(0, e.num("lts"));
  EXPECT_EQ(0, e.num("uid"));
  EXPECT_EQ(0, e.num("vid"));
  EXPECT_FALSE(e.hasCall);
}

TEST_F(CallCustomReportsTest, CrashReportWithAnEmptyContext) {
  report::CrashRecord crash;
  crash.lstLts = 1699999999000;
  crash.lstCrashAddr = 0x7f001234;
  crash.lstCrashUid = "42";
  crash.isDumpFile = 1;
  crash.text1 = "not reported";
  bank().crashReport(crash);
  const RecordedEvent e = rec().last("CrashEvent");
  EXPECT_EQ(345, e.id);
  EXPECT_EQ(1699999999000, e.num("crash.lstLts"));
  EXPECT_EQ(0x7f001234, e.num("crash.lstCrashAddr"));
  EXPECT_EQ("42", e.text("crash.lstCrashUid"));
  EXPECT_EQ(1, e.num("crash.isDumpFile"));
  EXPECT_EQ(-1, e.num("crash.cpuarch"));
  EXPECT_FALSE(e.has("crash.text1"));
  EXPECT_EQ("", e.text("context.sessionId"));
  EXPECT_EQ(0, e.num("context.buildNo"));
  EXPECT_TRUE(e.has("context.moduleBuildNo"));
}

}  // namespace
}  // namespace zorva::testing
