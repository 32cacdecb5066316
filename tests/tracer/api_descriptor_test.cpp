/*
 * Exercises the descriptor table, first on a small hand-made catalogue and then on the built-in
 * one. The sample lists feed a fresh local table in each test that needs one, and lookups by class
 * id and api id are checked for their answer and for the error text a miss prints, which a helper
 * captures from stdout. The last test makes a local table the shared instance and must put the
 * built-in one back before that table goes out of scope.
 */
#include "tracer/api_descriptor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zorva::tracer {
namespace {

// A small table in the catalogue's shape: a gap in class 1, an empty class 3,
// a repeated apiId and a repeated class.
std::vector<ApiClassList> sampleLists() {
  return {
      {0, {{1, 0, "", {"INSIGHT", ""}, "{\"funcName\":\"%s\", \"cost\":%d}", "", ""}}},
      {1,
       {
           {2, 0, "initialize", {"GENERAL", ""}, "{}", "eventHandler", ""},
           {4, 1, "getVersion", {"GENERAL", ""}, "{}", "", "ALL"},
           {7, 0, "joinChannel", {"CHANNEL", ""}, "{\"token\":\"%s\"}", "token", ""},
           {8,
            0,
            "joinChannel",
            {"CHANNEL", ""},
            "{\"token\":\"%s\", \"options\":{%s}}",
            "token",
            "options"},
           {283, 0, "preloadChannel", {"CHANNEL", ""}, "{}", "token", ""},
           {293, 0, "setAudioMixingPlaybackSpeed", {"AUDIO", "AUDIO_MIXING"}, "{}", "", ""},
           {7, 1, "duplicate", {"VIDEO", ""}, "{}", "", ""},
       }},
      {2, {}},
      {3, {}},
      {1, {{9, 0, "lateClass", {"GENERAL", ""}, "{}", "", ""}}},
  };
}

// Runs fn and returns what it printed to standard output.
template <typename Fn>
std::string stdoutOf(Fn fn) {
  // Output buffered before the capture would otherwise land in it and break the exact comparisons.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(ApiDescriptorTable, FindAnswersHeldPairsAndReportsOthersOnStdout) {
  const ApiDescriptorTable table(sampleLists());
  struct Case {
    int32_t classId;
    int32_t apiId;
    const char* name;
    bool found;
    std::string printed;
  };
  // The printed text is compared in full, so a hit must print nothing. A miss prints the caller's
  // name, or (null) when none is given.
  const Case cases[] = {
      {1, 7, "joinChannel", true, ""},
      {1, 8, nullptr, true, ""},
      {0, 1, "x", true, ""},
      {1, 243, "gap", false, "[TRACER2] ERROR: API gap: 1 243 doesn't exist!!!\n"},
      {3, 1, "empty", false, "[TRACER2] ERROR: API empty: 3 1 doesn't exist!!!\n"},
      {28, 1, "nope", false, "[TRACER2] ERROR: API nope: 28 1 doesn't exist!!!\n"},
      {-1, -5, nullptr, false, "[TRACER2] ERROR: API (null): -1 -5 doesn't exist!!!\n"},
      // The repeated class id came later and was dropped with its contents.
      {1, 9, "late", false, "[TRACER2] ERROR: API late: 1 9 doesn't exist!!!\n"},
  };
  for (const Case& c : cases) {
    bool found = false;
    // The helper returns the printed text, so the answer of find leaves the lambda through found.
    const std::string out = stdoutOf([&] { found = table.find(c.classId, c.apiId, c.name); });
    EXPECT_EQ(c.found, found) << c.classId << " " << c.apiId;
    EXPECT_EQ(c.printed, out) << c.classId << " " << c.apiId;
  }
  // Failed lookups add nothing.
  EXPECT_EQ(4u, table.classCount());
  // Class 0 gives 1 and class 1 gives 6: its seven entries less the second one with id 7. The
  // second list for class 1 adds nothing.
  EXPECT_EQ(7u, table.descriptorCount());
}

TEST(ApiDescriptorTable, FirstDescriptorOfAnApiIdWins) {
  const ApiDescriptorTable table(sampleLists());
  ASSERT_TRUE(table.find(1, 7, nullptr));
  const ApiDescriptor& d = table.classTable(1).at(7);
  EXPECT_EQ("joinChannel", d.name);
  // The later entry with id 7 has the template "{}", so this shows which of the two was kept.
  EXPECT_EQ("{\"token\":\"%s\"}", d.paramFormat);
  // Overloads share a name and keep their own templates.
  EXPECT_EQ("joinChannel", table.classTable(1).at(8).name);
  EXPECT_NE(d.paramFormat, table.classTable(1).at(8).paramFormat);
  // An unknown class id gives an empty map, not an error.
  EXPECT_TRUE(table.classTable(42).empty());
}

TEST(ApiDescriptorTable, PriorityAndCategory) {
  const ApiDescriptorTable table(sampleLists());
  EXPECT_TRUE(table.isHighPriority(1, 2));
  EXPECT_FALSE(table.isHighPriority(1, 4));
  // A missing pair counts as not high priority and prints the same error as find, with (null) for
  // the name.
  std::string out = stdoutOf([&] { EXPECT_FALSE(table.isHighPriority(1, 243)); });
  EXPECT_EQ("[TRACER2] ERROR: API (null): 1 243 doesn't exist!!!\n", out);

  const MetadataCategory* mixing = table.categoryOf(1, 293);
  // Must stop on null, because the pointer is dereferenced below.
  ASSERT_NE(nullptr, mixing);
  EXPECT_EQ((MetadataCategory{"AUDIO", "AUDIO_MIXING"}), *mixing);
  const MetadataCategory* channel = table.categoryOf(1, 283);
  ASSERT_NE(nullptr, channel);
  EXPECT_EQ((MetadataCategory{"CHANNEL", ""}), *channel);
  EXPECT_NE(*mixing, *channel);
  // The pointer is the table's own, stable across lookups.
  EXPECT_EQ(mixing, table.categoryOf(1, 293));
  out = stdoutOf([&] { EXPECT_EQ(nullptr, table.categoryOf(3, 1)); });
  EXPECT_EQ("[TRACER2] ERROR: API (null): 3 1 doesn't exist!!!\n", out);
}

TEST(ApiDescriptorTable, BuiltInTableHoldsEveryClassAndTheInsightDescriptor) {
  const ApiDescriptorTable& table = ApiDescriptorTable::instance();
  EXPECT_EQ(28u, table.classCount());
  const std::vector<ApiClassList> lists = builtinApiCatalogue();
  // Stops on a wrong size, since the loop below indexes all 28 entries.
  ASSERT_EQ(28u, lists.size());
  // In the built-in catalogue the position of a list is also its class id.
  for (int32_t id = 0; id < 28; ++id) EXPECT_EQ(id, lists[id].classId);
  ASSERT_TRUE(table.find(0, 1, nullptr));
  const ApiDescriptor& insight = table.classTable(0).at(1);
  EXPECT_EQ("", insight.name);
  EXPECT_EQ((MetadataCategory{"INSIGHT", ""}), insight.category);
  EXPECT_TRUE(table.isHighPriority(0, 1));
  char rendered[64];
  // The template is used directly as a printf format, so the arguments must match its %s and %d in
  // order. The result has 29 characters and fits the buffer.
  std::snprintf(rendered, sizeof(rendered), insight.paramFormat.c_str(), "A::b", 7);
  EXPECT_STREQ("{\"funcName\":\"A::b\", \"cost\":7}", rendered);
  // Every descriptor is stored under its own apiId.
  for (int32_t id = 0; id < 28; ++id) {
    // The key comes from the table and apiId from the descriptor, so the two must agree for a
    // lookup to return the right entry.
    for (const auto& [key, d] : table.classTable(id)) EXPECT_EQ(key, d.apiId) << id;
  }
}

TEST(ApiDescriptorTable, TestInstanceReplacesTheBuiltInOne) {
  const ApiDescriptorTable table(sampleLists());
  ApiDescriptorTable::setInstanceForTest(&table);
  EXPECT_EQ(&table, &ApiDescriptorTable::instance());
  // Null brings the built-in table back. Without this call the shared instance would still point
  // to the local table after the test ends.
  ApiDescriptorTable::setInstanceForTest(nullptr);
  EXPECT_NE(&table, &ApiDescriptorTable::instance());
  EXPECT_EQ(28u, ApiDescriptorTable::instance().classCount());
}

}  // namespace
}  // namespace zorva::tracer
