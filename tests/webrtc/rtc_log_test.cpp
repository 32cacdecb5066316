// Engine logging, fatal checks and the string utilities beside them.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/helpers.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/string_utils.h"

namespace {

// Follows log lines from the macro to sinks and stderr, then checks the reports of fatal checks
// and a set of string helpers. A severity test comes before the arguments are evaluated; lines
// that pass are formatted by a string of type tags and handed to the outputs. Sinks, filter and
// the stderr switch are process-wide state, so the log fixture resets them around its tests.
// Recorded lines show what arrived, and a counter shows whether arguments ran. Fatal checks end
// the process, so their text is matched in death tests.
struct LoggedLine {
  std::string text;
  rtc::RtcLogSeverity severity;
};

// Stores lines in arrival order. Overriding one OnLogMessage hides the base's other overloads, so
// the using declaration brings back the form that takes a tag.
class RecordingSink : public rtc::RtcLogSink {
 public:
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity severity) override {
    // The message is a view, so its text is copied to outlast the call.
    lines.push_back({std::string(message), severity});
  }
  std::vector<LoggedLine> lines;
};

// Counts how often a log argument is evaluated.
int g_evaluations = 0;
// Used as a log or check argument: g_evaluations then tells whether the macro evaluated it.
int countedArgument() {
  ++g_evaluations;
  return 42;
}

rtc::LogMetadata metaAt(const char* file, int line, rtc::RtcLogSeverity severity) {
  return {file, (static_cast<uint32_t>(line) << 3) | static_cast<uint32_t>(severity)};
}

class RtcLogTest : public ::testing::Test {
 protected:
  // Filter 0 turns the debug severity off, and with stderr muted the tests start from no output at
  // all.
  void SetUp() override {
    rtc::setRtcLogFilter(0);
    rtc::setRtcLogToStderr(false);
    g_evaluations = 0;
  }
  void TearDown() override {
    // The registry works with pointers to these members, so they must be taken out before the
    // fixture is destroyed. Removing a sink that was not added changes nothing, so both can be
    // removed in each test.
    for (RecordingSink* s : {&sink_, &other_}) rtc::removeRtcLogSink(s);
    rtc::setRtcLogFilter(0);
    rtc::setRtcLogToStderr(true);
  }
  RecordingSink sink_;
  RecordingSink other_;
};

using RtcLog = RtcLogTest;

TEST_F(RtcLog, WithoutSinksAndAtDebugSeverityNoneNothingIsWritten) {
  rtc::setRtcLogToStderr(true);
  // With stderr on, the severity test still fails, because SetUp left the filter at 0 and there is
  // no sink.
  EXPECT_FALSE(rtc::RtcLogErrorOn());
  testing::internal::CaptureStderr();
  RTC_LOG(Error, "dropped ", countedArgument());
  // Even past the severity test the line finds no output.
  rtc::RtcLog(rtc::LogArgTags<rtc::LogMetadata, const char*>::value,
              metaAt("x.cc", 1, rtc::kRtcLogError), "direct");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_evaluations, 0);
}

TEST_F(RtcLog, SinkGetsEachLineWithBaseNameAndLineAndNoLineEnd) {
  rtc::addRtcLogSink(&sink_, rtc::kRtcLogVerbose);
  EXPECT_TRUE(rtc::RtcLogVerboseOn());
  // The expected number is that of the very next line, so the RTC_LOG call has to stay directly
  // below this one.
  const int line = __LINE__ + 1;
  RTC_LOG(Verbose, "value ", countedArgument(), " ok");
  RTC_LOG(Error, "second");
  ASSERT_EQ(sink_.lines.size(), 2u);
  EXPECT_EQ(sink_.lines[0].text, "(rtc_log_test.cpp:" + std::to_string(line) + "): value 42 ok");
  EXPECT_EQ(sink_.lines[0].severity, rtc::kRtcLogVerbose);
  EXPECT_EQ(sink_.lines[1].severity, rtc::kRtcLogError);
  EXPECT_EQ(sink_.lines[1].text.find('\n'), std::string::npos);
  // One evaluation for one use: the macro must not expand its arguments twice.
  EXPECT_EQ(g_evaluations, 1);
}

TEST_F(RtcLog, BaseNameIsTakenAfterTheLastSlashOrBackslash) {
  rtc::addRtcLogSink(&sink_, rtc::kRtcLogVerbose);
  // Whichever separator comes last decides, so mixed paths are tried in both orders. A path ending
  // in a slash leaves an empty name.
  const struct {
    const char* file;
    const char* shown;
  } cases[] = {
      {"a/b\\c.cc", "c.cc"}, {"a\\b/c.cc", "c.cc"}, {"plain.cc", "plain.cc"}, {"dir/", ""}};
  for (const auto& c : cases) {
    // Called directly, since the macro would put in this file's own name and line.
    rtc::RtcLog(rtc::LogArgTags<rtc::LogMetadata, int>::value, metaAt(c.file, 7, rtc::kRtcLogInfo),
                1);
  }
  ASSERT_EQ(sink_.lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sink_.lines[i].text, std::string("(") + cases[i].shown + ":7): 1") << cases[i].file;
  }
}

TEST_F(RtcLog, SinksGetOnlyLinesAtTheirThresholdInRegistrationOrder) {
  // The lowest threshold among the sinks opens the gate. With Warning and Info registered, Info
  // passes and Verbose is stopped before its argument is evaluated; each sink's own threshold then
  // applies, so sink_ misses the Info line.
  rtc::addRtcLogSink(&sink_, rtc::kRtcLogWarning);
  rtc::addRtcLogSink(&other_, rtc::kRtcLogInfo);
  EXPECT_TRUE(rtc::RtcLogInfoOn());
  EXPECT_FALSE(rtc::RtcLogVerboseOn());
  RTC_LOG(Verbose, "v ", countedArgument());
  RTC_LOG(Info, "i");
  RTC_LOG(Warning, "w");
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(sink_.lines[0].severity, rtc::kRtcLogWarning);
  ASSERT_EQ(other_.lines.size(), 2u);
  EXPECT_EQ(g_evaluations, 0);
  // Removal works out the gate again from the sinks left, which raises it to Warning.
  rtc::removeRtcLogSink(&other_);
  EXPECT_FALSE(rtc::RtcLogInfoOn());
  rtc::removeRtcLogSink(&other_);  // absent: nothing changes
  EXPECT_TRUE(rtc::RtcLogWarningOn());
}

TEST_F(RtcLog, FilterSetsTheMinimumUntilTheNextSinkChange) {
  rtc::addRtcLogSink(&sink_, rtc::kRtcLogVerbose);
  // The filter replaces the minimum that the sink had set, so Info is stopped although this sink
  // asks for Verbose.
  rtc::setRtcLogFilter(0x0004);
  EXPECT_FALSE(rtc::RtcLogWarningOn());
  EXPECT_TRUE(rtc::RtcLogErrorOn());
  RTC_LOG(Info, "hidden ", countedArgument());
  RTC_LOG(Error, "shown");
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(g_evaluations, 0);
  // Adding a sink works out the minimum afresh from the sinks, and the filter's stricter value is
  // lost. The removal below does the same.
  rtc::addRtcLogSink(&other_, rtc::kRtcLogError);
  EXPECT_TRUE(rtc::RtcLogVerboseOn());
  rtc::setRtcLogFilter(0x0004);
  rtc::removeRtcLogSink(&other_);
  EXPECT_TRUE(rtc::RtcLogVerboseOn());
}

TEST_F(RtcLog, FilterBitsMapToSeverities) {
  // The most detailed severity whose bit is set wins: 0x0006 holds the bits for 3 and 4, so 3 is
  // the lowest one on. Bits outside the four known ones, as in 0xF000, turn nothing on.
  const struct {
    uint32_t filter;
    int lowest_on;  // 5: none
  } cases[] = {{0x0800, 1}, {0x0801, 1}, {0x0001, 2}, {0x0007, 2}, {0x0002, 3},
               {0x0006, 3}, {0x0004, 4}, {0x0000, 5}, {0xF000, 5}};
  for (const auto& c : cases) {
    rtc::setRtcLogFilter(c.filter);
    const bool on[] = {rtc::RtcLogVerboseOn(), rtc::RtcLogInfoOn(), rtc::RtcLogWarningOn(),
                       rtc::RtcLogErrorOn()};
    for (int s = 1; s <= 4; ++s) {
      EXPECT_EQ(on[s - 1], s >= c.lowest_on) << "filter " << c.filter << " severity " << s;
    }
  }
}

TEST_F(RtcLog, ErrorFormEndsWithTheErrnoAndItsText) {
  rtc::addRtcLogSink(&sink_, rtc::kRtcLogVerbose);
  // Set right before the macro, because library calls in between may change errno.
  errno = 2;
  RTC_LOG_ERRNO(Warning, "open failed");
  ASSERT_EQ(sink_.lines.size(), 1u);
  const std::string& text = sink_.lines[0].text;
  const std::string tail = "open failed : [0x00000002] No such file or directory";
  // Without this guard a short text would make the subtraction below wrap around.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Error context 0 adds nothing; another context shows the code alone.
  rtc::RtcLog(rtc::LogArgTags<rtc::LogMetadataErr, const char*>::value,
              rtc::LogMetadataErr{metaAt("f.cc", 3, rtc::kRtcLogError), 2, -1}, "x");
  ASSERT_EQ(sink_.lines.size(), 2u);
  // The error -1 is shown as its 32-bit pattern, hence eight F digits, and no text follows the
  // code.
  EXPECT_EQ(sink_.lines[1].text, "(f.cc:3): x : [0xFFFFFFFF]");
}

// Its underlying type is a character type, so this shows that enums print as numbers.
enum class Mode : int8_t { kOff = -3 };

TEST_F(RtcLog, PartsUseTheStreamDefaults) {
  rtc::addRtcLogSink(&sink_, rtc::kRtcLogVerbose);
  const std::string s = "str";
  // A typed variable, because a bare nullptr has a type of its own and would not be handled as a C
  // string.
  const char* null_text = nullptr;
  const void* p = reinterpret_cast<const void*>(uintptr_t{0xBEEF});
  // Floating values get six significant digits, as a stream gives them. The unsigned char prints
  // as 200, where a stream would write a character.
  RTC_LOG(Info, -7, "|", 7u, "|", -8L, "|", ULLONG_MAX, "|", 1.0 / 3, "|", 1e20, "|", 2.5f, "|",
          static_cast<long double>(0.125), "|", s, "|", null_text, "|", p, "|", true, "|",
          Mode::kOff, "|", static_cast<unsigned char>(200));
  ASSERT_EQ(sink_.lines.size(), 1u);
  const std::string& text = sink_.lines[0].text;
  // Skips the file and line prefix, whose number moves with this file.
  const std::string body = text.substr(text.find("): ") + 3);
  EXPECT_EQ(body,
            "-7|7|-8|18446744073709551615|0.333333|1e+20|2.5|0.125|str|(null)|0xbeef|1|-3|200");
}

TEST_F(RtcLog, BadTagsAndLongTextsStaySafe) {
  // These calls pass hand-written tags, which must match the arguments that follow. Reading stops
  // at a bad tag, because the type of the next argument is then unknown: "b" and "d" are not
  // shown. Tag 0xff is -1 when char is signed and still has to count as above 12. A null file name
  // leaves out the whole prefix.
  rtc::addRtcLogSink(&sink_, rtc::kRtcLogVerbose);
  // Unknown first tag: nothing.
  rtc::RtcLog("\x01\x09", 5, "x");
  rtc::RtcLog("");
  rtc::RtcLog(nullptr);
  EXPECT_TRUE(sink_.lines.empty());
  // A part tag of 12 or more ends the parts.
  rtc::RtcLog("\x0c\x09\x0e\x09", metaAt(nullptr, 1, rtc::kRtcLogInfo), "a", "b");
  rtc::RtcLog("\x0c\x09\xff\x09", metaAt(nullptr, 1, rtc::kRtcLogInfo), "c", "d");
  const std::string* null_string = nullptr;
  rtc::RtcLog("\x0c\x0a", metaAt(nullptr, 1, rtc::kRtcLogInfo), null_string);
  const std::string big(5000, 'q');
  RTC_LOG(Info, big, "|", big);
  // The first three calls added no line, so the indexes below start at the line with "a".
  ASSERT_EQ(sink_.lines.size(), 4u);
  EXPECT_EQ(sink_.lines[0].text, "a");
  EXPECT_EQ(sink_.lines[1].text, "c");
  EXPECT_EQ(sink_.lines[2].text, "(null)");
  const std::string& text = sink_.lines[3].text;
  // 5000 + 1 + 5000 is 10001: a long line arrives uncut.
  EXPECT_EQ(text.substr(text.size() - 10001), big + "|" + big);
}

TEST_F(RtcLog, StderrGetsLinesAtTheDebugSeverityWithALineEnd) {
  // 0x0002 sets the minimum to Warning, and with no sink registered stderr is the one output.
  rtc::setRtcLogFilter(0x0002);
  rtc::setRtcLogToStderr(true);
  testing::internal::CaptureStderr();
  RTC_LOG(Info, "below");
  RTC_LOG(Warning, "at ", 3);
  // Error still passes the severity test, so this switch alone keeps the next line out.
  rtc::setRtcLogToStderr(false);
  RTC_LOG(Error, "muted");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("below"), std::string::npos);
  EXPECT_EQ(out.find("muted"), std::string::npos);
  EXPECT_NE(out.find("rtc_log_test.cpp:"), std::string::npos);
  ASSERT_GE(out.size(), 5u);
  // The line end belongs to stderr; sinks receive the text without it.
  EXPECT_EQ(out.substr(out.size() - 5), "at 3\n");
}

TEST_F(RtcLog, TaggedFormReachesThePlainFormWithTheTagInFront) {
  // Resolves to the base's form with three arguments, which puts "Tag: " in front and calls the
  // override.
  sink_.OnLogMessage("text", rtc::kRtcLogInfo, "Tag");
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(sink_.lines[0].text, "Tag: text");
}

// A sink that logs again from inside the sink call: the lock is recursive.
class ReentrantSink : public rtc::RtcLogSink {
 public:
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    // The entry must be stored before logging again. The nested call then finds two entries and
    // stops; the other order would recurse without end.
    seen.emplace_back(message);
    if (seen.size() == 1) RTC_LOG(Info, "nested");
  }
  std::vector<std::string> seen;
};

TEST_F(RtcLog, SinkMayLogOnItsOwnThread) {
  ReentrantSink sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogInfo);
  RTC_LOG(Info, "outer");
  // Removed before the ASSERT, which leaves the test on failure and would leave the registry
  // pointing at a dead local.
  rtc::removeRtcLogSink(&sink);
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_NE(sink.seen[0].find("outer"), std::string::npos);
  EXPECT_NE(sink.seen[1].find("nested"), std::string::npos);
}

class FatalLogTest : public ::testing::Test {
 protected:
  // The child starts afresh and runs the test body up to the death statement, so the setup lines
  // before it take effect there too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
using FatalLog = FatalLogTest;

TEST_F(FatalLog, FailedComparisonReportsBothValuesAndTheFurtherArguments) {
  // A named constant, so that the report can show the source text "one == 2" apart from the values
  // "1 vs. 2".
  const int one = 1;
  EXPECT_DEATH(RTC_CHECK_EQ(one, 2, "extra ", 7, " ", std::string("s")),
               "\n\n#\n# Fatal error in: .*rtc_log_test\\.cpp, line [0-9]+\n"
               "# last system error: [0-9]+\n"
               "# Check failed: one == 2 \\(1 vs\\. 2\\)\n# extra 7 s$");
}

TEST_F(FatalLog, FailedPlainCheckReportsTheConditionAndArguments) {
  const void* p = reinterpret_cast<const void*>(uintptr_t{16});
  // The report reads errno, so a known value is set first. Pointers appear in decimal here, 16 and
  // not 0x10, unlike in log lines.
  errno = 5;
  EXPECT_DEATH(RTC_CHECK(p == nullptr, "ptr ", p, " ul ", 9UL, " d ", 0.5),
               "# last system error: 5\n# Check failed: p == nullptr\n# ptr 16 ul 9 d 0\\.5$");
}

TEST_F(FatalLog, InvalidTagsAreReportedAndEndTheList) {
  // The value 5 is shown, then tag 0x0e is reported as 14 and ends the list, so 6 is not read. In
  // the second call 0x0c announces a comparison, whose second tag 0x0f is reported as 15.
  EXPECT_DEATH(rtc::FatalLog("f.cc", 1, "c", "\x01\x0e\x01", 5, 6),
               "Check failed: c\n# 5\\[Invalid CheckArgType:14\\]$");
  // A comparison whose second value has no valid tag shows neither.
  EXPECT_DEATH(rtc::FatalLog("f.cc", 1, "c", "\x0c\x01\x0f", 1),
               "Check failed: \\[Invalid CheckArgType:15\\]$");
}

TEST_F(FatalLog, PassingChecksEvaluateNoFurtherArguments) {
  g_evaluations = 0;
  RTC_CHECK(true, countedArgument());
  RTC_CHECK_LT(1, 2, countedArgument());
  // As an operand the call must run exactly once; the two checks above add nothing to the count.
  RTC_CHECK_GE(countedArgument(), 42);  // each operand once
  EXPECT_EQ(g_evaluations, 1);
}

TEST_F(FatalLog, FailingSecureRandomDiesInDrawRandomId) {
  // The .* in the pattern runs over the system error line, whose number is not fixed here.
  EXPECT_DEATH(
      {
        rtc::setRngFailureForTest(true);
        rtc::DrawRandomId();
      },
      "# Fatal error in: rtc_base/helpers, line 202\n.*"
      "# Check failed: Rng\\(\\)\\.Generate\\(&id, sizeof\\(id\\)\\)\n# $");
}

TEST(StringBuilder, KeepsWhatFitsAndAlwaysEndsWithNul) {
  char buffer[8];
  rtc::SimpleStringBuilder sb(buffer, sizeof(buffer));
  EXPECT_STREQ(sb.str(), "");
  // Eight bytes hold seven characters and the closing NUL.
  sb << "abcdefghij";
  EXPECT_STREQ(sb.str(), "abcdefg");
  EXPECT_EQ(sb.size(), 7u);
  // A full builder drops further text, and its size counts what is stored, not what was asked for.
  sb << 5 << 'x';
  sb.AppendFormat("%d", 123);
  EXPECT_STREQ(sb.str(), "abcdefg");
  EXPECT_EQ(sb.size(), 7u);
}

TEST(StringBuilder, ShorthandsAndFormats) {
  char buffer[64];
  rtc::SimpleStringBuilder sb(buffer, sizeof(buffer));
  // 18000000000000000000 is above INT64_MAX, so a signed conversion would print it as negative.
  sb << -5 << ' ' << 4000000000u << ' ' << 18000000000000000000ul << ' ' << std::string("s");
  sb.Append("xyz", 2).AppendFormat("[%04x]", 0xab);
  EXPECT_STREQ(sb.str(), "-5 4000000000 18000000000000000000 sxy[00ab]");
  char small[6];
  rtc::SimpleStringBuilder tiny(small, sizeof(small));
  tiny.AppendFormat("%s", "formatted");
  EXPECT_STREQ(tiny.str(), "forma");
  // The size is the stored length, 5, where snprintf would return the 9 characters it wanted to
  // write.
  EXPECT_EQ(tiny.size(), 5u);
}

TEST(StringBuilder, CopyWithLimit) {
  char dest[4] = {'z', 'z', 'z', 'z'};
  // With no room at all not even the NUL is written; with room for one byte, just the NUL is.
  EXPECT_EQ(rtc::copyWithLimit(dest, 0, "abc"), 0u);
  EXPECT_EQ(dest[0], 'z');
  EXPECT_EQ(rtc::copyWithLimit(dest, 1, "abc"), 0u);
  EXPECT_STREQ(dest, "");
  EXPECT_EQ(rtc::copyWithLimit(dest, 4, "abcdef"), 3u);
  EXPECT_STREQ(dest, "abc");
  // The last argument limits what is taken from the source, here two characters.
  EXPECT_EQ(rtc::copyWithLimit(dest, 4, "abcdef", 2), 2u);
  EXPECT_STREQ(dest, "ab");
}

TEST(StringBuilder, ParseInt64Table) {
  // The whole text must be a number: an optional minus, then digits of the base. This is stricter
  // than strtoll, which skips leading spaces and takes a plus. "1f" in base 16 is 16 + 15 = 31.
  const struct {
    const char* text;
    int base;
    std::optional<int64_t> value;
  } cases[] = {
      {"123", 10, 123},
      {"-45", 10, -45},
      {"0", 10, 0},
      {"9223372036854775807", 10, INT64_MAX},
      {"-9223372036854775808", 10, INT64_MIN},
      {"9223372036854775808", 10, std::nullopt},
      {"-9223372036854775809", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"12ab", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"-", 10, std::nullopt},
      {"--1", 10, std::nullopt},
      {"1f", 16, 31},
      {"ff", 16, std::nullopt},  // must start with a decimal digit
      {"12", 1, std::nullopt},   // no such base
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtc::parseInt64(c.text, c.base), c.value) << '"' << c.text << '"';
  }
  // Four characters with a NUL in the middle: a C conversion would stop there and return 12. The
  // literal is split because "\03" would be read as a single octal escape.
  EXPECT_EQ(rtc::parseInt64(std::string_view("12\0" "3", 4)), std::nullopt);
}

TEST(StringBuilder, IntToStringAndEqualsIgnoreCase) {
  // INT_MIN has no positive counterpart in int, so simply negating it would overflow.
  EXPECT_EQ(rtc::intToString(INT_MIN), "-2147483648");
  // '[' and '{' differ by 0x20, just as upper and lower case letters do, and so do 0xC4 and 0xE4.
  // Folding must therefore be limited to A to Z.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"opus", "OPUS", true}, {"L16", "l16", true},    {"opus", "opu", false},
               {"a[", "A{", false},    {"\xC4", "\xE4", false}, {"", "", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(rtc::equalsIgnoreCase(c.a, strlen(c.a), c.b, strlen(c.b)), c.equal)
        << c.a << " / " << c.b;
  }
}

}  // namespace
