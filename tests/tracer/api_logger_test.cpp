/*
 * Drives the API logger through its plain form (signature, object, printf text) and its descriptor
 * form (level, deferred flag, sid, object, class id, api id, values), then checks what comes out
 * at both ends. Text lines go to a recording line sink as calls are made, or later for deferred
 * ones, while call records are posted to the main queue and reach a recording reporter once the
 * virtual clock runs. The logger keeps process-wide state, including numbering, waiting lines and
 * the last sid, so the fixture resets it around each test. Loggers sit in inner scopes because
 * their lifetime sets the nesting depth and the measured cost.
 */
#include "tracer/api_logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "tracer/api_descriptor.h"
#include "tracer/tracer_records.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::tracer {
namespace {

// Wall time at which the virtual clock starts, so record timestamps can be compared exactly: a
// call that lasts 49 ms gives an insight stamped kWallMs + 49.
constexpr int64_t kWallMs = 1700000000000;
constexpr int kApi = base::kLogApi;
constexpr int kUserApi = base::kLogUserApi;

// Signatures as the compiler writes them.
constexpr const char* kJoin = "virtual int zorva::rtc::RtcEngine::joinChannel(const char *)";
constexpr const char* kInit =
    "virtual int zorva::rtc::RtcEngine::initialize(const zorva::rtc::RtcEngineContext &)";
constexpr const char* kTds = "int zorva::rtc::RtcEngine::setParametersByTds(const char *)";
constexpr const char* kRelease = "void zorva::rtc::RtcEngine::releaseInternal(bool)";
constexpr const char* kVersion = "virtual const char *zorva::rtc::RtcEngine::getVersion(int *)";
constexpr const char* kPlain = "virtual int zorva::rtc::LocalUserImpl::publish(int)";
constexpr const char* kInner = "int zorva::rtc::AudioTrack::setEnabled(bool)";

// Rows are grouped by class id and start with the api id. The last two strings are hide lists: the
// first applies to the reported parameters, the second to the logged ones. For 1/8, "token"
// therefore vanishes from the report while "options" collapses to {...} in the log. Row 0/1 is the
// identity carried by insight records.
std::vector<ApiClassList> loggerTable() {
  return {
      {0, {{1, 0, "", {"INSIGHT", ""}, "{\"funcName\":\"%s\", \"cost\":%d}", "", ""}}},
      {1,
       {
           {2,
            0,
            "initialize",
            {"GENERAL", ""},
            "{\"context\":{\"eventHandler\":\"%p\", \"areaCode\":%u}}",
            "eventHandler",
            ""},
           {4, 1, "getVersion", {"GENERAL", ""}, "{\"build\":\"%p\"}", "", "ALL"},
           {7,
            0,
            "joinChannel",
            {"CHANNEL", ""},
            "{\"token\":\"%s\", \"channelId\":\"%s\", \"uid\":%u}",
            "token",
            ""},
           {8,
            0,
            "joinChannel",
            {"CHANNEL", ""},
            "{\"token\":\"%s\", \"channelId\":\"%s\", \"uid\":%u, \"options\":{%s}}",
            "token",
            "options"},
           {9, 0, "noParams", {"CHANNEL", ""}, "", "", ""},
           {269, 0, "setParametersByTds", {"GENERAL", ""}, "{\"parameters\":%s}", "", ""},
           {290, 0, "releaseInternal", {"GENERAL", ""}, "{\"sync\":%d}", "", ""},
       }},
  };
}

// The defaulted comparison lets whole vectors of expected lines be checked in one EXPECT_EQ,
// covering level, text and order together.
struct Line {
  int level;
  std::string text;
  bool operator==(const Line&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show readable lines when a
// comparison fails.
void PrintTo(const Line& l, std::ostream* os) { *os << "{" << l.level << ", " << l.text << "}"; }

// Collects lines under a mutex, since some tests create loggers on several threads at once.
class LineRecorder : public IApiLogLineSink {
 public:
  void writeApiLine(int level, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({level, line});
  }
  std::vector<Line> take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Hands over the lines and leaves the list empty, so a later take() in the same test sees only
    // what was written in between.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// The reporter double: what reached it, in order, on which queue.
class RecordingReporter : public ITracerReporter {
 public:
  struct Event {
    std::string what;  // "reset" or "add"
    ApiTraceRecord record;
  };
  // Runs on whichever queue delivers the record. One delivery away from the main queue sets
  // offMain_, and take() does not clear it, so a single stray record still shows at the end of the
  // test.
  void addRecord(const ApiTraceRecord& record) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (xpal_mpq_this() != xpal_mpq_main()) offMain_ = true;
    events_.push_back({"add", record});
  }
  void setEnabled(int32_t, int32_t) override {}
  void flush() override {}
  void updateContext(const MetadataContext&) override {}
  void reset() override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({"reset", {}});
  }
  void setLimit(int32_t, int32_t) override {}

  std::vector<Event> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }
  bool offMain() {
    std::lock_guard<std::mutex> lock(mu_);
    return offMain_;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  bool offMain_ = false;
};

// The pointer is public so that a test can leave it null and fill it in later, making a reporter
// appear halfway through.
class ReporterSource : public IApiReporterSource {
 public:
  ITracerReporter* apiReporter() override { return reporter; }
  ITracerReporter* reporter = nullptr;
};

// Uses the platform's own "%p" so that null and non-null pointers are spelled as printf spells
// them in the logged text.
std::string ptr(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

// Builds the expected line. The indent is two spaces per depth level plus one that is there at any
// depth, so line(1, 1, "A::b", p, "void") gives "(00000001):", three spaces, then "A::b(this:<p>,
// void)".
std::string line(unsigned long seq, int depth, const std::string& name, const void* obj,
                 const std::string& params) {
  char head[32];
  std::snprintf(head, sizeof(head), "(%.8lu):", seq);
  return head + std::string(depth * 2, ' ') + " " + name + "(this:" + ptr(obj) + ", " + params +
         ")";
}

class ApiLoggerTest : public ::testing::Test {
 protected:
  struct Options {
    bool reporter = true;
  };

  void SetUp() override { setUpWith(Options{}); }

  // The virtual clock is on before the main queue is obtained, and the logger is reset before the
  // table, sink and source are installed. The reset is what lets each test expect its first call
  // to be number 0. TearDown undoes these steps.
  void setUpWith(const Options& options) {
    xpal_vclock_enable(1000, kWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    ApiLogger::resetForTest();
    ApiDescriptorTable::setInstanceForTest(&table_);
    ApiLogger::setLineSinkForTest(&lines_);
    source_.reporter = options.reporter ? &reporter_ : nullptr;
    ApiLogger::setReporterSource(&source_);
  }

  void TearDown() override {
    // Posted tasks may still hold records for reporter_, so they are run while the reporter and
    // the table are still installed. The pointers are cleared afterwards, before the members they
    // point to are destroyed.
    xpal_vclock_run_until_idle();
    ApiLogger::setReporterSource(nullptr);
    ApiLogger::setLineSinkForTest(nullptr);
    ApiDescriptorTable::setInstanceForTest(nullptr);
    ApiLogger::resetForTest();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // The reporter's events once every posted task ran.
  std::vector<RecordingReporter::Event> delivered() {
    xpal_vclock_run_until_idle();
    return reporter_.take();
  }

  const ApiDescriptorTable table_{loggerTable()};
  LineRecorder lines_;
  RecordingReporter reporter_;
  ReporterSource source_;
  // Only the address of this member matters: it stands in for the API object and is printed after
  // "this:".
  const int obj_ = 0;
  const void* self_ = &obj_;
};

// Numbers are shared by all threads while depth belongs to one thread. The call on the second
// thread therefore gets number 3 but depth 0, although outer is still open on the test thread.
TEST_F(ApiLoggerTest, PlainLinesAreNumberedAndIndentedPerThread) {
  {
    ApiLogger outer(kPlain, self_, "track:%d, name:%s", 3, "mic");
    EXPECT_EQ(0u, outer.seq());
    {
      ApiLogger inner(kInner, self_, "enabled:%d", 1);
      ApiLogger innermost(kInner, "onStateChanged", self_, nullptr);
    }
    // Another thread has depth of its own.
    std::thread([&] {
      // The cast passes the null as an object pointer. Joining at once, before sibling is made,
      // fixes the order in which numbers 3 and 4 are handed out.
      ApiLogger other(kInner, static_cast<const void*>(nullptr), "%s", "x");
    }).join();
    ApiLogger sibling(kInner, self_, nullptr);
  }
  ApiLogger after(kPlain, self_, nullptr);
  const std::vector<Line> expected = {
      {kApi, line(0, 0, "LocalUserImpl::publish", self_, "track:3, name:mic")},
      {kApi, line(1, 1, "AudioTrack::setEnabled", self_, "enabled:1")},
      {kApi, line(2, 2, "AudioTrack::setEnabled->onStateChanged", self_, "void")},
      {kApi, line(3, 0, "AudioTrack::setEnabled", nullptr, "x")},
      {kApi, line(4, 1, "AudioTrack::setEnabled", self_, "void")},
      {kApi, line(5, 0, "LocalUserImpl::publish", self_, "void")},
  };
  EXPECT_EQ(expected, lines_.take());
  EXPECT_TRUE(delivered().empty());
}

// Covers a null format, a format that renders to nothing, the same with an inner name, and an
// empty format. Each logger has its own scope, so none is nested in another.
TEST_F(ApiLoggerTest, AbsentOrEmptyParametersAreWrittenAsVoid) {
  const char* empty = "";
  { ApiLogger a(kPlain, self_, nullptr); }
  { ApiLogger b(kPlain, self_, "%s", empty); }
  { ApiLogger c(kPlain, "cb", self_, "%s", empty); }
  { ApiLogger d(kPlain, self_, empty); }
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(4u, got.size());
  for (const Line& l : got) EXPECT_NE(std::string::npos, l.text.find(", void)")) << l.text;
}

// Parameter texts and lines are formatted in one pass when short and in two
// when long: the lengths around that edge are written whole.
TEST_F(ApiLoggerTest, PlainParametersOfEveryLengthAreWrittenWhole) {
  // The text around the parameter counts too: with a 14-character pointer, head and closing
  // bracket add 57 characters, so 455 gives a line of exactly 512. The values from 510 to 513 put
  // the parameter text alone around the same size.
  const size_t lengths[] = {1, 400, 455, 456, 457, 510, 511, 512, 513, 2000};
  std::vector<std::string> texts;
  for (size_t n : lengths) {
    std::string text(n, 'p');
    // A different last character makes a line that lost its end, or was filled up with the wrong
    // bytes, fail the comparison.
    text.back() = 'Z';
    texts.push_back(text);
    ApiLogger a(kPlain, self_, "%s", text.c_str());
  }
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(texts.size(), got.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(line(i, 0, "LocalUserImpl::publish", self_, texts[i]), got[i].text)
        << "parameter length " << texts[i].size();
  }
}

// Plain text has no descriptor, so the parameter name decides what is masked. The first and last
// characters stay around four asterisks, quotes stay outside the mask, and uid is left as it is.
// Both loggers share a scope, which puts the second at depth 1.
TEST_F(ApiLoggerTest, SecretsInPlainParametersAreMasked) {
  {
    ApiLogger a(kPlain, self_, "token:%s, uid:%u", "006zLwWELnFsjayno16", 7u);
    ApiLogger b(kPlain, "onTokenPrivilegeWillExpire", self_, "token:\"%s\"", "abcdef");
  }
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(line(0, 0, "LocalUserImpl::publish", self_, "token:0****2, uid:7"), got[0].text);
  EXPECT_EQ(
      line(1, 1, "LocalUserImpl::publish->onTokenPrivilegeWillExpire", self_, "token:\"a****f\""),
      got[1].text);
}

// The 0 after the signature is the level and the next 0 means not deferred. The report hide list
// does not touch the log line, so the token is still present there, masked. The 5 ms spent in the
// call produce no insight either, as the empty delivery shows.
TEST_F(ApiLoggerTest, DescriptorCallAtLevelZeroIsLoggedButNotReported) {
  {
    ApiLogger join(kJoin, 0, 0, "sid-1", self_, 1, 7, "tok12345", "room", 9u);
    xpal_vclock_advance(5);
  }
  EXPECT_EQ((std::vector<Line>{{kApi, line(0, 0, "RtcEngine::joinChannel", self_,
                                           "{\"token\":\"t****5\", \"channelId\":\"room\", "
                                           "\"uid\":9}")}}),
            lines_.take());
  EXPECT_TRUE(delivered().empty());
}

// The same call leaves in two shapes. The log collapses options and masks the outer token; the
// report drops the outer token and keeps options, with the token inside it masked. Removing only
// the listed outer key would not be enough, which is why the nested "tok999" is part of the input.
TEST_F(ApiLoggerTest, ApplicationCallIsReportedWithoutItsToken) {
  {
    ApiLogger join(kJoin, 1, 0, "sid-1", self_, 1, 8, "tok12345", "room", 9u,
                   "\"autoSubscribeAudio\":1, \"token\":\"tok999\"");
  }
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(1u, got.size());
  // The test thread runs no queue: the application's own call.
  EXPECT_EQ(kUserApi, got[0].level);
  EXPECT_EQ(line(0, 0, "RtcEngine::joinChannel", self_,
                 "{\"token\":\"t****5\", \"channelId\":\"room\", \"uid\":9, \"options\":{...}}"),
            got[0].text);

  const auto events = delivered();
  ASSERT_EQ(2u, events.size());
  // The first task of the process resets the reporter before its record.
  EXPECT_EQ("reset", events[0].what);
  ASSERT_EQ("add", events[1].what);
  const ApiTraceRecord& r = events[1].record;
  EXPECT_EQ(kWallMs, r.lts);
  EXPECT_EQ(1, r.kind);
  EXPECT_EQ("sid-1", r.sid);
  ASSERT_NE(nullptr, r.payload);
  EXPECT_EQ(kWallMs, r.payload->lts);
  EXPECT_EQ(1, r.payload->classId);
  EXPECT_EQ(8, r.payload->apiId);
  EXPECT_EQ(0, r.payload->seq);
  // The record carries zero for both code and duration; elapsed time is reported separately,
  // through insight records.
  EXPECT_EQ(0, r.payload->code);
  EXPECT_EQ(0, r.payload->dur);
  EXPECT_EQ("RtcEngine::joinChannel", r.payload->name);
  EXPECT_EQ(
      "{\"channelId\":\"room\", \"uid\":9, \"options\":{\"autoSubscribeAudio\":1, "
      "\"token\":\"t****9\"}}",
      r.payload->param);
  // The logger was used on the test thread, so this shows that the record was posted to the main
  // queue and not delivered directly.
  EXPECT_FALSE(reporter_.offMain());
}

// The log hide list of 1/4 is "ALL", which replaces the whole rendered template, pointer included,
// with "void".
TEST_F(ApiLoggerTest, LogHideAllWritesVoid) {
  { ApiLogger v(kVersion, 0, 0, "", self_, 1, 4, self_); }
  EXPECT_EQ((std::vector<Line>{{kApi, line(0, 0, "RtcEngine::getVersion", self_, "void")}}),
            lines_.take());
}

// The printed name comes from the signature and not from the table: row 9 is called "noParams",
// yet the line says joinChannel. An empty template becomes "void" in the log but stays an empty
// string in the record.
TEST_F(ApiLoggerTest, EmptyTemplateIsLoggedAsVoidAndReportedEmpty) {
  { ApiLogger n(kJoin, 1, 0, "s", self_, 1, 9); }
  EXPECT_EQ((std::vector<Line>{{kUserApi, line(0, 0, "RtcEngine::joinChannel", self_, "void")}}),
            lines_.take());
  const auto events = delivered();
  ASSERT_EQ(2u, events.size());
  ASSERT_NE(nullptr, events[1].record.payload);
  EXPECT_EQ("", events[1].record.payload->param);
}

// This call is reported although its level is 0, unlike joinChannel at the same level, and its
// line still has the ordinary API level. The masked "auth" array shows that text passed in through
// "%s" is searched for secrets as well, in the log and in the report.
TEST_F(ApiLoggerTest, TdsCallIsReportedAndItsCostBecomesInsight) {
  {
    ApiLogger tds(kTds, 0, 0, "call-7", self_, 1, 269,
                  "{\"rtc.video.fps\":15, \"pyx.http_proxy.auth\":[\"u\",\"pw\"]}");
    // Time has to pass while the logger is alive, because the cost is known only when it is
    // destroyed. These 49 ms turn up both in the insight's timestamp and in its "cost".
    xpal_vclock_advance(49);
  }
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kApi, got[0].level);
  EXPECT_EQ(line(0, 0, "RtcEngine::setParametersByTds", self_,
                 "{\"parameters\":{\"rtc.video.fps\":15, \"pyx.http_proxy.auth\":[****]}}"),
            got[0].text);

  const auto events = delivered();
  // Order matters here: the reset, then the call's own record, then the insight made at the end of
  // the call.
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("reset", events[0].what);
  ASSERT_NE(nullptr, events[1].record.payload);
  EXPECT_EQ("call-7", events[1].record.sid);
  EXPECT_EQ("{\"parameters\":{\"rtc.video.fps\":15, \"pyx.http_proxy.auth\":[****]}}",
            events[1].record.payload->param);

  const ApiTraceRecord& insight = events[2].record;
  EXPECT_EQ("add", events[2].what);
  EXPECT_EQ("api_insight", insight.sid);
  EXPECT_EQ(kWallMs + 49, insight.lts);
  ASSERT_NE(nullptr, insight.payload);
  EXPECT_EQ(0, insight.payload->classId);
  EXPECT_EQ(1, insight.payload->apiId);
  EXPECT_EQ(0, insight.payload->seq);
  EXPECT_EQ("API_INSIGHT::API_TIME_COST_TOO_MUCH", insight.payload->name);
  EXPECT_EQ(
      "{\"funcName\":\"RtcEngine::setParametersByTds\", \"cost\":49, "
      "\"mpqMainInfo\":{\"avgPkup\":0, \"wstPkup\":0}}",
      insight.payload->param);
}

// Pins the threshold from both sides: 0 ms gives the reset and the call record, 1 ms adds the
// insight with "cost":1.
TEST_F(ApiLoggerTest, InsightNeedsAtLeastOneMillisecond) {
  struct Case {
    uint64_t lasts;
    size_t events;  // reset and the call record, plus the insight
  };
  for (const Case c : {Case{0, 2}, Case{1, 3}}) {
    // Without this the second round would not begin with a reset event, and its expected count of
    // 3 would be one too many.
    ApiLogger::resetForTest();
    {
      ApiLogger tds(kTds, 0, 0, "s", self_, 1, 269, "{}");
      if (c.lasts > 0) xpal_vclock_jump_wall(static_cast<int64_t>(c.lasts));
    }
    const auto events = delivered();
    ASSERT_EQ(c.events, events.size()) << c.lasts;
    if (c.events == 3) {
      EXPECT_EQ("api_insight", events[2].record.sid);
      EXPECT_NE(std::string::npos, events[2].record.payload->param.find("\"cost\":1,"));
    }
  }
}

// The second number after the signature is now 1, which defers the call. Its line and its record
// are held separately: the line goes out with the next direct line, the record with the next call
// record, so a plain call releases only the first.
TEST_F(ApiLoggerTest, DeferredLineWaitsForTheNextDirectLine) {
  {
    ApiLogger deferred(kJoin, 1, 1, "sid-d", self_, 1, 7, "tok12345", "room", 9u);
    EXPECT_TRUE(lines_.take().empty());
  }
  // A direct line from another thread releases the waiting one, so the waiting lines belong to the
  // process and not to the thread that made them. The deferred call keeps number 0 and is written
  // ahead of number 1.
  std::thread([&] { ApiLogger next(kPlain, self_, "n:%d", 1); }).join();
  EXPECT_EQ((std::vector<Line>{
                {kUserApi, line(0, 0, "RtcEngine::joinChannel", self_,
                                "{\"token\":\"t****5\", \"channelId\":\"room\", \"uid\":9}")},
                {kApi, line(1, 0, "LocalUserImpl::publish", self_, "n:1")},
            }),
            lines_.take());
  // The deferred record waits too, and goes first with the next call record.
  EXPECT_TRUE(delivered().empty());
  { ApiLogger tds(kTds, 0, 0, "sid-t", self_, 1, 269, "{}"); }
  const auto events = delivered();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ("reset", events[0].what);
  EXPECT_EQ("sid-d", events[1].record.sid);
  EXPECT_EQ("{\"channelId\":\"room\", \"uid\":9}", events[1].record.payload->param);
  EXPECT_EQ("sid-t", events[2].record.sid);
  // Once drained, the reporter is not reset again.
  { ApiLogger tds(kTds, 0, 0, "sid-u", self_, 1, 269, "{}"); }
  const auto later = delivered();
  ASSERT_EQ(1u, later.size());
  EXPECT_EQ("add", later[0].what);
  EXPECT_EQ("sid-u", later[0].record.sid);
}

// The limit applies to the complete line, head included, and holds for deferred lines only; direct
// ones are written whole. With a 400-character channel name the cut falls inside the name, so the
// expected text is the full line shortened to 255.
TEST_F(ApiLoggerTest, DeferredLineIsCutAt255Characters) {
  const std::string longName(400, 'r');
  { ApiLogger deferred(kJoin, 0, 1, "", self_, 1, 7, "", longName.c_str(), 1u); }
  { ApiLogger next(kPlain, self_, nullptr); }
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(kApi, got[0].level);
  EXPECT_EQ(255u, got[0].text.size());
  EXPECT_EQ(line(0, 0, "RtcEngine::joinChannel", self_,
                 "{\"token\":\"\", \"channelId\":\"" + longName + "\", \"uid\":1}")
                .substr(0, 255),
            got[0].text);
}

// A deferred initialize starts a new numbering and discards lines still waiting. Call a takes 0
// and b takes 1, then init takes 0 again and next takes 1. Three lines remain: a, init and next,
// with init's own line released by next.
TEST_F(ApiLoggerTest, DeferredInitializeRestartsNumbering) {
  { ApiLogger a(kPlain, self_, nullptr); }
  { ApiLogger b(kJoin, 0, 1, "", self_, 1, 7, "t", "c", 1u); }  // dropped by initialize
  {
    ApiLogger init(kInit, 1, 1, "sid-i", self_, 1, 2, self_, 3u);
    EXPECT_EQ(0u, init.seq());
    xpal_vclock_jump_wall(7);
  }
  ApiLogger next(kPlain, self_, nullptr);
  EXPECT_EQ(1u, next.seq());
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(line(0, 0, "LocalUserImpl::publish", self_, "void"), got[0].text);
  EXPECT_EQ((Line{kUserApi,
                  line(0, 0, "RtcEngine::initialize", self_,
                       "{\"context\":{\"eventHandler\":\"" + ptr(self_) + "\", \"areaCode\":3}}")}),
            got[1]);
  EXPECT_EQ(line(1, 0, "LocalUserImpl::publish", self_, "void"), got[2].text);

  // The initialize record and its insight wait for the next call record.
  EXPECT_TRUE(delivered().empty());
  { ApiLogger tds(kTds, 0, 0, "sid-t", self_, 1, 269, "{}"); }
  const auto events = delivered();
  // The reset, the initialize record, its 7 ms insight, and the call that released them. The
  // insight waits together with its record, so the two stay in order.
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ("reset", events[0].what);
  EXPECT_EQ("sid-i", events[1].record.sid);
  EXPECT_EQ("{\"context\":{\"areaCode\":3}}", events[1].record.payload->param);
  EXPECT_EQ(0, events[1].record.payload->seq);
  EXPECT_EQ("api_insight", events[2].record.sid);
  EXPECT_EQ(0, events[2].record.payload->seq);
  EXPECT_NE(std::string::npos,
            events[2].record.payload->param.find("\"funcName\":\"RtcEngine::initialize\", "
                                                 "\"cost\":7,"));
  EXPECT_EQ("sid-t", events[3].record.sid);
}

// The release call counts as the application's despite level 0 and depth 1, and it is logged at
// the user level and reported. The joinChannel below it has level 1 but sits deeper, so it gets
// the ordinary level and no record. That leaves two events, the reset and 290.
TEST_F(ApiLoggerTest, ReleaseInternalIsTheApplicationsEvenWhenNested) {
  {
    ApiLogger outer(kPlain, self_, nullptr);
    ApiLogger release(kRelease, 0, 0, "", self_, 1, 290, 1);
    ApiLogger nested(kJoin, 1, 0, "", self_, 1, 9);  // depth 2: the library's own call
  }
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ((Line{kUserApi, line(1, 1, "RtcEngine::releaseInternal", self_, "{\"sync\":1}")}),
            got[1]);
  EXPECT_EQ(kApi, got[2].level);
  const auto events = delivered();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(290, events[1].record.payload->apiId);
}

// A call whose ids are not in the table still uses up number 0 and a depth level, so inner is
// number 1 at depth 1 and after is number 2. The only trace of the unknown call itself is the
// message on stdout.
TEST_F(ApiLoggerTest, UnknownDescriptorIsNeitherLoggedNorReportedButCountsDepth) {
  // Empties the stdio buffer first, so that earlier output cannot end up in the captured text,
  // which is compared in full.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  {
    ApiLogger unknown(kJoin, 1, 0, "", self_, 1, 243, 5);
    ApiLogger inner(kPlain, self_, nullptr);
  }
  std::fflush(stdout);
  EXPECT_EQ("[TRACER2] ERROR: API " + std::string(kJoin) + ": 1 243 doesn't exist!!!\n",
            ::testing::internal::GetCapturedStdout());
  ApiLogger after(kPlain, self_, nullptr);
  EXPECT_EQ((std::vector<Line>{{kApi, line(1, 1, "LocalUserImpl::publish", self_, "void")},
                               {kApi, line(2, 0, "LocalUserImpl::publish", self_, "void")}}),
            lines_.take());
  EXPECT_TRUE(delivered().empty());
}

// All three calls have level 1 and depth 0, so the queue they run on is the only thing that
// differs. The event queue counts as the application; another queue and the main queue count as
// the library's own work.
TEST_F(ApiLoggerTest, UserLevelDependsOnTheCallingQueue) {
  const int appQueue = xpal_mpq_create(0, 0, "ZorvaEvent", nullptr, nullptr, nullptr);
  const int otherQueue = xpal_mpq_create(0, 0, "other", nullptr, nullptr, nullptr);
  ASSERT_GT(appQueue, 0);
  ASSERT_GT(otherQueue, 0);
  ASSERT_EQ(0, xpal_kobj_mkdir(0, "/uw/pyx/event"));
  const int64_t event = xpal_kobj_open(0, "/uw/pyx/event", XPAL_KOBJ_OPEN);
  ASSERT_GT(event, 0);
  // Publishes the id of appQueue as a pointer-sized value under "qid", marking it as the queue on
  // which application callbacks run. otherQueue is deliberately not registered.
  ASSERT_EQ(0, xpal_value_set_pointer(event, "qid",
                                      reinterpret_cast<void*>(static_cast<intptr_t>(appQueue))));
  xpal_kobj_close(event);

  auto callOn = [&](int qid, const char* sid) {
    ASSERT_EQ(0, base::callOnQueue(qid, 0, "call", [&, sid](uint64_t, void*) {
                ApiLogger call(kJoin, 1, 0, sid, self_, 1, 9);
              }));
  };
  callOn(otherQueue, "from-other");   // the library working for the application
  callOn(appQueue, "from-callback");  // an application callback calling in
  callOn(xpal_mpq_main(), "from-main");
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(kApi, got[0].level);
  EXPECT_EQ(kUserApi, got[1].level);
  EXPECT_EQ(kApi, got[2].level);
  const auto events = delivered();
  // Just the reset and the call from the event queue; the other two calls were logged but made no
  // record.
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("from-callback", events[1].record.sid);

  // The entry is removed before the queue is destroyed, so it never names a queue that no longer
  // exists and does not carry over into later tests.
  xpal_kobj_rm(0, "/uw/pyx/event");
  xpal_mpq_destroy_wait(appQueue);
  xpal_mpq_destroy_wait(otherQueue);
}

// Two ways not to count as the application's call: level 1 but nested and deferred, or depth 0 but
// level 0. The deferred line is released by the last call, which is why all three lines are there
// in number order.
TEST_F(ApiLoggerTest, LevelZeroIsNeverTheApplicationsAndDeferredNestedIsNot) {
  {
    ApiLogger outer(kPlain, self_, nullptr);
    ApiLogger nestedDeferred(kJoin, 1, 1, "", self_, 1, 9);
  }
  { ApiLogger level0(kJoin, 0, 0, "", self_, 1, 9); }
  const std::vector<Line> got = lines_.take();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ((Line{kApi, line(1, 1, "RtcEngine::joinChannel", self_, "void")}), got[1]);
  EXPECT_EQ(kApi, got[2].level);
  EXPECT_TRUE(delivered().empty());
}

// The source is still installed but returns null, which is a different state from having no source
// at all.
class ApiLoggerWithoutReporterTest : public ApiLoggerTest {
 protected:
  void SetUp() override { setUpWith(Options{.reporter = false}); }
};

TEST_F(ApiLoggerWithoutReporterTest, RecordsAreDroppedAndTheRestStillWorks) {
  {
    ApiLogger tds(kTds, 0, 0, "s", self_, 1, 269, "{}");
    xpal_vclock_advance(3);
  }
  // Runs the posted tasks while there is no reporter, so the record and its 3 ms insight are
  // dropped here and not kept for the reporter set below.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, lines_.take().size());
  // A reporter that arrives later gets only what is made from then on, after
  // its first reset.
  source_.reporter = &reporter_;
  { ApiLogger tds(kTds, 0, 0, "s2", self_, 1, 269, "{}"); }
  // The drain without a reporter did not use up the one reset: it comes now, ahead of "s2", and
  // nothing of the earlier call follows.
  const auto events = delivered();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("reset", events[0].what);
  EXPECT_EQ("s2", events[1].record.sid);
}

// Sets and reads on different threads in both directions, which a per-thread value would fail. It
// uses no fixture, so it does its own reset, and that reset also clears the sid.
TEST(ApiLoggerLastSid, IsSharedAcrossThreads) {
  ApiLogger::setLastSid("sid-a");
  std::thread([] { EXPECT_EQ("sid-a", ApiLogger::lastSid()); }).join();
  std::thread([] { ApiLogger::setLastSid("sid-b"); }).join();
  EXPECT_EQ("sid-b", ApiLogger::lastSid());
  ApiLogger::resetForTest();
  EXPECT_EQ("", ApiLogger::lastSid());
}

}  // namespace
}  // namespace zorva::tracer

namespace zorva::tracer {
namespace {

// Checks numbering and the deferred queue under contention. Each thread defers every fifth call,
// 10 out of 50, so 40 lines depend on being released by somebody else's direct line, and each must
// be written exactly once.
TEST_F(ApiLoggerTest, ConcurrentCallsGetUniqueNumbersAndEveryDeferredLineOnce) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  // The process's first call (sequence 0) starts with an empty deferred queue.
  { ApiLogger first(kPlain, self_, nullptr); }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread index is captured by value because the loop variable changes while the threads
    // are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (i % 5 == 0) {
          char sid[32];
          std::snprintf(sid, sizeof(sid), "d-%d-%d", t, i);
          ApiLogger deferred(kJoin, 0, 1, sid, self_, 1, 7, "", sid, 1u);
        } else {
          ApiLogger call(kPlain, self_, "t:%d, i:%d", t, i);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  { ApiLogger last(kPlain, self_, nullptr); }  // flushes whatever is still deferred

  const std::vector<Line> got = lines_.take();
  // 4 * 50 calls plus the first and the last make 202 lines, numbered 0 to 201.
  ASSERT_EQ(static_cast<size_t>(kThreads * kCalls + 2), got.size());
  std::vector<int> seen(kThreads * kCalls + 2, 0);
  for (const Line& l : got) {
    // Takes the eight digits after the opening bracket, so "(00000057):" gives 57. The bound is
    // checked before the number is used as an index.
    const unsigned long seq = std::stoul(l.text.substr(1, 8));
    ASSERT_LT(seq, seen.size()) << l.text;
    ++seen[seq];
  }
  // A 0 here would be a lost line and a 2 a repeated number or a line written twice.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(1, seen[i]) << i;
}

}  // namespace
}  // namespace zorva::tracer
