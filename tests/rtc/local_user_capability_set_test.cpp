// The local user's capability maps: the built-in table, the override and the
// set the call reports back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/local_user/capability_set.h"

namespace zorva::rtc::local_user_capability_set_test {

// Checks CapabilitySet with tables of cases, where a case starts from a fresh set, calls rebuild
// and then narrows the result through applyOverride or mergeReported. The returned flag and the
// maps left behind are compared with the case's expectations. An override narrows both the local
// and the effective map, while a reported set narrows the effective one and leaves local alone.
// The rebuild has to come first, because a new set is empty. This table is the expected content
// right after it.
const CapabilityMap kBuiltIn = {
    {0, {{1, "BROADCASTING"}}}, {5, {{0, "WEBINTEROP"}}}, {7, {{0, "SUPPORT"}}}, {8, {{0, "TWOBYTES"}}}};

// Every one of the 256 kinds, each with `indices` under empty names.
CapabilityMap everyKind(const std::vector<uint8_t>& indices) {
  CapabilityMap m;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int kind = 0; kind < 256; ++kind) {
    for (uint8_t index : indices) m[static_cast<uint8_t>(kind)][index] = "";
  }
  return m;
}

TEST(LocalUserCapabilitySet, StartsEmptyAndRebuildFillsBothMapsWithTheBuiltInTable) {
  CapabilitySet set;
  EXPECT_TRUE(set.local().empty());
  EXPECT_TRUE(set.effective().empty());
  set.rebuild();
  EXPECT_EQ(kBuiltIn, set.local());
  EXPECT_EQ(kBuiltIn, set.effective());
  // A kind's text ends in two spaces, the last kind's included, so the expected string has
  // trailing blanks.
  EXPECT_EQ("0:{1:BROADCASTING}  5:{0:WEBINTEROP}  7:{0:SUPPORT}  8:{0:TWOBYTES}  ",
            CapabilitySet::toText(set.effective()));
}

struct OverrideCase {
  const char* name;
  CapabilityMap override;
  bool changed;
  CapabilityMap local;
  CapabilityMap effective;
};

TEST(LocalUserCapabilitySet, OverrideNarrowsBothMapsAndKeepsTheBuiltInNames) {
  // An entry survives when its kind and index are both in the override; the name plays no part.
  // With index 0 alone for all kinds, kind 0 drops out because the table has it under index 1,
  // while 5, 7 and 8 stay. An empty override means no restriction, but one that matches nothing
  // empties both maps.
  const std::vector<OverrideCase> cases = {
      {"empty override", {}, false, kBuiltIn, kBuiltIn},
      {"kind 7 index 0 under another name", {{7, {{0, "anything"}}}}, true, {{7, {{0, "SUPPORT"}}}},
       {{7, {{0, "SUPPORT"}}}}},
      {"a superset of the table", {{0, {{1, ""}, {2, ""}}}, {5, {{0, ""}}}, {7, {{0, ""}}}, {8, {{0, ""}}}, {9, {{0, ""}}}},
       false, kBuiltIn, kBuiltIn},
      {"an unknown index only", {{7, {{3, "X"}}}}, true, {}, {}},
      {"all 256 kinds with indices 0 and 1, empty names", everyKind({0, 1}), false, kBuiltIn, kBuiltIn},
      {"all 256 kinds with index 0 only", everyKind({0}), true,
       {{5, {{0, "WEBINTEROP"}}}, {7, {{0, "SUPPORT"}}}, {8, {{0, "TWOBYTES"}}}},
       {{5, {{0, "WEBINTEROP"}}}, {7, {{0, "SUPPORT"}}}, {8, {{0, "TWOBYTES"}}}}},
  };
  for (const OverrideCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapabilitySet set;
    set.rebuild();
    EXPECT_EQ(c.changed, set.applyOverride(c.override));
    EXPECT_EQ(c.local, set.local());
    EXPECT_EQ(c.effective, set.effective());
    EXPECT_FALSE(set.applyOverride(c.override));  // the same again changes nothing
  }
}

struct ReportedCase {
  const char* name;
  CapabilityMap reported;
  bool changed;
  CapabilityMap effective;
};

TEST(LocalUserCapabilitySet, ReportedSetNarrowsEffectiveWithTheReportedNames) {
  CapabilityMap renamed = kBuiltIn;
  for (auto& [kind, items] : renamed) {
    for (auto& item : items) item.second = "other";
  }
  // The flag depends on keys, not names. Equal keys give false and keep the built-in names; once a
  // key is lost, the survivors take the reported names, as "B" does for kind 0. Unlike an empty
  // override, an empty report removes everything.
  const std::vector<ReportedCase> cases = {
      {"same keys, other names", renamed, false, kBuiltIn},
      {"kind 0 index 1 and an unknown kind", {{0, {{1, "B"}}}, {9, {{0, "N"}}}}, true, {{0, {{1, "B"}}}}},
      {"nothing in common", {{9, {{0, "N"}}}}, true, {}},
      {"empty", {}, true, {}},
      {"every kind, 256 indices of kind 0",
       [] {
         CapabilityMap m = kBuiltIn;
         for (int i = 0; i < 256; ++i) m[0][static_cast<uint8_t>(i)] = "";
         return m;
       }(),
       // What is kept has the keys of effective already: nothing changes,
       // names included.
       false, kBuiltIn},
      {"all 256 kinds with indices 0 and 1, empty names", everyKind({0, 1}), false, kBuiltIn},
  };
  for (const ReportedCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapabilitySet set;
    set.rebuild();
    EXPECT_EQ(c.changed, set.mergeReported(c.reported));
    EXPECT_EQ(c.effective, set.effective());
    EXPECT_EQ(kBuiltIn, set.local());
  }
}

TEST(LocalUserCapabilitySet, OnlyARebuildBringsEntriesBack) {
  CapabilitySet set;
  set.rebuild();
  ASSERT_TRUE(set.mergeReported({{0, {{1, "BROADCASTING"}}}}));
  EXPECT_FALSE(set.mergeReported(kBuiltIn));  // a wider report adds nothing
  EXPECT_EQ((CapabilityMap{{0, {{1, "BROADCASTING"}}}}), set.effective());
  set.rebuild();
  EXPECT_EQ(kBuiltIn, set.effective());
}

TEST(LocalUserCapabilitySet, TextFormsOfKindsAndWholeMaps) {
  struct TextCase {
    CapabilityMap map;
    std::string text;
  };
  // Indices are joined by commas, and a name follows its index after a colon unless it is empty:
  // {1, ""} and {2, "B"} give "1,2:B".
  const std::vector<TextCase> cases = {
      {{}, ""},
      {{{7, {{0, "SUPPORT"}}}}, "7:{0:SUPPORT}  "},
      {{{3, {{1, ""}, {2, "B"}}}}, "3:{1,2:B}  "},
      {{{3, {}}, {4, {{0, ""}}}}, "4:{0}  "},  // a kind without items is left out
      {{{255, {{255, "Z"}}}}, "255:{255:Z}  "},
  };
  for (const TextCase& c : cases) EXPECT_EQ(c.text, CapabilitySet::toText(c.map));
}

}  // namespace zorva::rtc::local_user_capability_set_test
