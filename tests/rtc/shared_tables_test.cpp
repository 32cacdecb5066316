/*
 * Checks the shared lookup tables and constants against literal values, so a changed row, count or
 * fallback fails here. The four tests share no state and can run in any order. Where a later line
 * would index or dereference a result, an ASSERT first stops the test.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rtc/shared_tables.h"

namespace zorva::rtc {
namespace {

TEST(SharedTables, CodecDelayTermsWithTwentyForMissingTypes) {
  struct Case {
    int32_t payload_type;
    int32_t term;
  };
  const Case cases[] = {{120, 20}, {79, 330}, {78, 220}, {73, 160}, {74, 120},
                        {80, 60},  {68, 60},  {0, 20},   {254, 20}, {-1, 20}};
  for (const auto& c : cases) EXPECT_EQ(c.term, codecDelayTerm(c.payload_type)) << c.payload_type;
  // Type 0 has no entry, yet codecDelayTerm(0) above gives 20: the fallback belongs to the term
  // function, and direct callers of the finder must handle null.
  EXPECT_EQ(nullptr, findCodecDelay(0));
  ASSERT_NE(nullptr, findCodecDelay(121));
  EXPECT_STREQ("OPUSSWB", findCodecDelay(121)->codecName);
  EXPECT_EQ(13u, codecDelays().size());
}

TEST(SharedTables, ObservationPointsPrefixAndTexts) {
  const auto points = audioObservationPoints();
  EXPECT_EQ(14u, points.size());
  // Strings in the set compare by text rather than by pointer, so 14 distinct members prove that
  // no name occurs twice.
  const std::set<std::string> distinct(points.begin(), points.end());
  EXPECT_EQ(14u, distinct.size());
  EXPECT_EQ(1u, distinct.count("apm"));
  EXPECT_EQ(1u, distinct.count("pre_play_proc"));
  EXPECT_STREQ("record_origin", points.front());
  EXPECT_STREQ("atw_playout", points.back());

  ASSERT_EQ(3u, kAudioPayloadPrefixTemplate.size());
  EXPECT_EQ(0xFE, kAudioPayloadPrefixTemplate[0]);
  EXPECT_EQ(0x27, kAudioPayloadPrefixTemplate[1]);
  EXPECT_EQ(0x10, kAudioPayloadPrefixTemplate[2]);

  EXPECT_STREQ("Pyx2", kAccessPointServiceLabel);
  EXPECT_STREQ("100", kAccessPointResponseMember100);
  EXPECT_STREQ("101", kAccessPointResponseMember101);
}

TEST(SharedTables, LastmileExtraPhasesDoubleFromPhaseToPhase) {
  ASSERT_EQ(4u, kLastmileExtraPhases.size());
  EXPECT_EQ(13824, kLastmileExtraPhases[0].second);
  // Starting from 13824, the doubling gives 27648, 55296 and 110592. The first entry has no
  // predecessor, hence the i > 0 guard.
  for (size_t i = 0; i < kLastmileExtraPhases.size(); ++i) {
    EXPECT_EQ(10, kLastmileExtraPhases[i].first);
    if (i > 0) {
      EXPECT_EQ(2 * kLastmileExtraPhases[i - 1].second, kLastmileExtraPhases[i].second);
    }
  }
}

TEST(SharedTables, DiagnosticNamesWithGaps) {
  struct Case {
    // The four lookups share this signature, so one table can drive them all. Codes are sparse: a
    // category has a name at 1 and 53 but none at 2.
    const char* (*lookup)(int32_t);
    int32_t code;
    const char* name;  // null: no name
  };
  const Case cases[] = {
      {&audioDiagnosticTypeName, 0, "uplink"},
      {&audioDiagnosticTypeName, 1, "downlink"},
      {&audioDiagnosticTypeName, 2, nullptr},
      {&audioDiagnosticStateName, 50, "noSound"},
      {&audioDiagnosticStateName, 100, "noSound"},
      {&audioDiagnosticStateName, 2, nullptr},
      {&audioDiagnosticCategoryName, 1, "supposed"},
      {&audioDiagnosticCategoryName, 2, nullptr},
      {&audioDiagnosticCategoryName, 53, "invalidSendBitrate"},
      {&audioDiagnosticCategoryName, 103, "decodeError"},
      {&audioDiagnosticCategoryName, 104, nullptr},
      {&audioDiagnosticReasonName, 2, "connectionLost"},
      {&audioDiagnosticReasonName, 3, nullptr},
      {&audioDiagnosticReasonName, 60, "admInBackground"},
      {&audioDiagnosticReasonName, 61, nullptr},
      {&audioDiagnosticReasonName, 106, "peerConnectionLost"},
      {&audioDiagnosticReasonName, -1, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = c.lookup(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(nullptr, got) << c.code;
    } else {
      // A missing name ends the whole test here, so the cases after it are not run.
      ASSERT_NE(nullptr, got) << c.code;
      EXPECT_STREQ(c.name, got) << c.code;
    }
  }
}

}  // namespace
}  // namespace zorva::rtc
