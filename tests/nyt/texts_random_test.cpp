/*
 * Checks small helpers against exact outputs: enum texts, the one-line debug chart, random bytes,
 * log macros, hash and hex. The seeded random test draws from std::mt19937 in step with the
 * source, so one extra draw on either side shifts the later comparisons. The log test flips a
 * global switch and uses flood counters, so its statements depend on their order and the switch
 * has to be set back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/city_hash.h"
#include "base/hex.h"
#include "nyt/base/debug_chart.h"
#include "nyt/base/logging.h"
#include "nyt/base/texts.h"
#include "nyt/crypto/random_source.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

TEST(NytCodec, TextTablesFallBackOutsideTheirRange) {
  EXPECT_EQ(FrameTypeToString(6), "kPathEventFrame");
  EXPECT_EQ(FrameTypeToString(7), "INVALID_FRAME_TYPE");
  EXPECT_EQ(nytErrorCodeToString(7), "kTooMuchInsanePkt");
  // An error code without a name prints as its decimal number; the other tables here answer with a
  // fixed INVALID text.
  EXPECT_EQ(nytErrorCodeToString(9), "9");
  EXPECT_EQ(nytParseErrorToString(14), "kErrorEventTypeCount");
  EXPECT_EQ(nytParseErrorToString(15), "INVALID_ERROR_TYPE");
  EXPECT_EQ(PerspectiveToString(1), "Perspective::kServer");
  EXPECT_EQ(PerspectiveToString(-1), "INVALID_PERSPECTIVE");
  EXPECT_EQ(SourceToString(2), "INVALID_SOURCE");
  EXPECT_EQ(AddressChangeTypeToString(6), "IPV6_TO_IPV6_CHANGE");
  EXPECT_EQ(AddressChangeTypeToString(7), "INVALID_ADDRESS_CHANGE_TYPE");
  EXPECT_EQ(ReinjectionStrategyToString(4), "INVALID_REINJECTION_STRATEGY_TYPE");
  EXPECT_EQ(PathSchedulingStrategyToString(1), "kDynamic");
  EXPECT_EQ(PathSchedulingStrategyToString(3), "INVALID_PATH_SCHEDULING_STRATEGY_TYPE");
}

TEST(NytCodec, DebugChartPrintsOneLine) {
  DebugChart chart;
  // The chart prints the tick divided by 1000: 1500000 comes out as TICKMS[1500].
  chart.tick = 1500000;
  chart.key = "k";
  chart.chart_type = DebugChart::kScatter;
  chart.format = DebugChart::kRaw;
  chart.description = "d";
  // A series without points leaves nothing in the output, not even its name.
  chart.AddSeries("empty", "skipped", {});
  chart.AddSeries("s", "", {{"a", 1}, {"b", 2}});
  std::ostringstream out;
  out << chart;
  EXPECT_EQ(out.str(),
            "TICKMS[1500] KEY[k] SHOWCHARTS[scatter] DESC[d] FORMAT[raw] DETAILS: s(a/b): 1/2\n");
  // An empty point label drops the parentheses, and the note follows the values. Chart type 7 has
  // no name, so its brackets stay empty.
  chart.AddSeries("t", "note", {{"", -3}});
  chart.chart_type = 7;
  chart.format = DebugChart::kJson;
  // ToString leaves off the newline that the stream operator adds.
  EXPECT_EQ(chart.ToString(),
            "TICKMS[1500] KEY[k] SHOWCHARTS[] DESC[d] FORMAT[json] DETAILS: s(a/b): 1/2, t: -3 note");
  EXPECT_EQ(IsDebugChartEnabled.load(), 0);
}

TEST(NytCodec, SeededRandomSourceIsTheStandardTwister) {
  for (uint32_t seed : {0u, 5489u, 0xDEADBEEFu}) {
    SeededRandomSource source(seed);
    std::mt19937 reference(seed);
    // 4003 bytes take 1000 whole outputs and three bytes of one more. That is beyond the twister's
    // 624-word state, so its refill is covered too.
    std::vector<uint8_t> got(4003);
    source.RandBytes(got.data(), got.size());
    std::vector<uint8_t> want;
    while (want.size() < got.size()) {
      const uint32_t v = reference();
      for (int k = 0; k < 4 && want.size() < got.size(); ++k) want.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    EXPECT_EQ(got, want) << seed;
  }
  // Six bytes: one whole output, then the low two bytes of the next.
  SeededRandomSource six(42);
  std::mt19937 reference(42);
  uint8_t bytes[6];
  six.RandBytes(bytes, sizeof(bytes));
  const uint32_t first = reference();
  const uint32_t second = reference();
  EXPECT_EQ(bytes[0], static_cast<uint8_t>(first));
  EXPECT_EQ(bytes[3], static_cast<uint8_t>(first >> 24));
  EXPECT_EQ(bytes[4], static_cast<uint8_t>(second));
  EXPECT_EQ(bytes[5], static_cast<uint8_t>(second >> 8));
  // An empty fill draws nothing. The two unread bytes of the second output are dropped, so the
  // next number is the third output.
  six.RandBytes(nullptr, 0);
  EXPECT_EQ(six.NextUInt32(), reference());
}

TEST(NytCodec, ProductionRandomSourcesNeverAgree) {
  auto a = CreateRandomSource();
  auto b = CreateRandomSource();
  uint8_t x[32] = {};
  uint8_t y[32] = {};
  a->RandBytes(x, sizeof(x));
  b->RandBytes(y, sizeof(y));
  EXPECT_NE(std::string(x, x + 32), std::string(y, y + 32));
  uint8_t z[32] = {};
  a->RandBytes(z, sizeof(z));
  EXPECT_NE(std::string(x, x + 32), std::string(z, z + 32));
}

TEST(NytCodec, LogLinesHonourTheSwitchAndTheirBudget) {
  testing::NytLogCapture log;
  int evaluated = 0;
  // Counts how often a log operand runs: a suppressed line must not evaluate its operands, so the
  // count stays at 1.
  auto operand = [&] { return ++evaluated; };
  NYT_LOG(2) << "on " << operand();
  EXPECT_TRUE(log.Contains(2, "[NYT]on 1"));
  NytLogEnabled = 0;
  NYT_LOG(2) << "off " << operand();
  NytLogEnabled = 1;
  // The host keeps no detail lines: nothing is built for them.
  NYT_LOG(0) << "detail " << operand();
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(isLibraryLogEnabled(0));

  log.Clear();
  for (int i = 0; i < 25; ++i) NYT_LOG_LIMITED(1) << "flood " << i;
  EXPECT_EQ(log.lines().size(), static_cast<size_t>(NytLogCounter::kLimit));
  ResetNytLogCountersForTest();
  for (int i = 0; i < 3; ++i) NYT_LOG_LIMITED(1) << "flood";
  // The log was not cleared after the first flood, so the three new lines come on top of its
  // kLimit lines.
  EXPECT_EQ(log.lines().size(), static_cast<size_t>(NytLogCounter::kLimit) + 3);

  log.Clear();
  // NYT_CHECK hands back its condition and carries on; a false one also logs its source text at
  // level 4.
  EXPECT_FALSE(NYT_CHECK(evaluated > 5));
  EXPECT_TRUE(NYT_CHECK(evaluated == 1));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], std::make_pair(4, std::string("[NYT]Check failed: evaluated > 5")));
}

TEST(NytCodec, FoundationHashAndHexHelpers) {
  EXPECT_EQ(::zorva::base::CityHash64(nullptr, 0), 0x9ae16a3b2f90404full);
  EXPECT_EQ(::zorva::base::CityHash64("hello", 5), 0xb48be5a931380ce8ull);
  // Every length branch gives a stable value that depends on every byte.
  std::string data(200, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  for (size_t len : {1u, 3u, 4u, 8u, 16u, 17u, 32u, 33u, 64u, 65u, 128u, 200u}) {
    const uint64_t h = ::zorva::base::CityHash64(data.data(), len);
    EXPECT_EQ(h, ::zorva::base::CityHash64(data.data(), len));
    std::string changed = data.substr(0, len);
    // Flipping the lowest bit of the last byte must change the hash at each of these lengths.
    changed[len - 1] = static_cast<char>(changed[len - 1] ^ 1);
    EXPECT_NE(h, ::zorva::base::CityHash64(changed.data(), len)) << len;
  }
  EXPECT_EQ(::zorva::base::toHexString(std::string("\x01\x02\xff", 3)), "0102ff");
}

}  // namespace
}  // namespace zorva::nyt
