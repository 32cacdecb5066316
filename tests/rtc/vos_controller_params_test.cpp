/*
 * Checks how parameter text held by a fake call port is read as an int-and-string pair or a list
 * of strings, and how pair writes change that text. Each test builds its own port and hands the
 * store handle from it to the read and write functions, so no text carries over between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/vos_call_port.h"
#include "rtc/signaling/vos_param_pairs.h"

namespace zorva::rtc::vos_controller_params_test {
namespace {

TEST(VosParamPairs, OnlyANumberThenAStringIsAPair) {
  vos_script::RecordingVosCallPort port;
  const int64_t store = port.parameterStore();
  // The fraction is cut off, not rounded: 2.9 reads as 2. Swapped types, a wrong element count, an
  // object or invalid JSON all give {0, ""}, with no half kept.
  const std::pair<const char*, std::pair<int, std::string>> rows[] = {
      {"[2, \"x\"]", {2, "x"}},       {"[2.9, \"\"]", {2, ""}},   {"[\"x\", 2]", {0, ""}},
      {"[2, \"x\", 3]", {0, ""}},     {"[2]", {0, ""}},           {"{\"a\": 1}", {0, ""}},
      {"not json", {0, ""}},          {"[-1, \"y\"]", {-1, "y"}},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    port.set("t.pair", text);
    EXPECT_EQ(readParamIntStringPair("t.pair", store), expected);
    EXPECT_EQ(readParamPairInt("t.pair", store), expected.first);
    EXPECT_EQ(readParamPairString("t.pair", store), expected.second);
  }
  EXPECT_EQ(readParamIntStringPair("t.absent", store), (std::pair<int, std::string>{0, ""}));
}

TEST(VosParamPairs, HalfWritesKeepTheOtherHalf) {
  vos_script::RecordingVosCallPort port;
  const int64_t store = port.parameterStore();
  ASSERT_TRUE(writeParamIntStringPair("t.pair", store, 4, "a\"b"));
  EXPECT_EQ(port.text("t.pair"), "[4,\"a\\\"b\"]");  // escaped by the JSON writer
  // Replacing the number must carry the stored string along, so 4 becomes 9 while a"b survives
  // another round of escaping.
  ASSERT_TRUE(writeParamPairInt("t.pair", store, 9));
  EXPECT_EQ(readParamIntStringPair("t.pair", store), (std::pair<int, std::string>{9, "a\"b"}));
  ASSERT_TRUE(writeParamPairString("t.pair", store, "c"));
  EXPECT_EQ(readParamIntStringPair("t.pair", store), (std::pair<int, std::string>{9, "c"}));
  // An empty key is refused, and the caller learns it from the result.
  EXPECT_FALSE(writeParamIntStringPair("", store, 1, "x"));
}

TEST(VosParamPairs, StringListKeepsOnlyStrings) {
  vos_script::RecordingVosCallPort port;
  const int64_t store = port.parameterStore();
  port.set("t.list", "[\"a\", 1, \"b\", null, [\"c\"]]");
  EXPECT_EQ(readParamStringList("t.list", store), (std::vector<std::string>{"a", "b"}));
  // A bare string is not treated as a list of one.
  port.set("t.list2", "\"a\"");
  EXPECT_TRUE(readParamStringList("t.list2", store).empty());
}

}  // namespace
}  // namespace zorva::rtc::vos_controller_params_test
