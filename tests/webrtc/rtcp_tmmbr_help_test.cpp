// The TMMBR bounding set and compact NTP intervals in ms.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "webrtc/modules/rtp_rtcp/tmmbr_help.h"

namespace {

using webrtc::rtcp::TmmbItem;

// Reduces a set to its ssrcs in set order, so the comparison below checks the order of the result
// as well as its members.
std::vector<uint32_t> TmmbrSsrcsOf(const std::vector<TmmbItem>& set) {
  std::vector<uint32_t> ssrcs;
  for (const TmmbItem& item : set) ssrcs.push_back(item.ssrc());
  return ssrcs;
}

TEST(TmmbrBoundingSet, KeepsTheRequestsThatBoundTheRegion) {
  // Two requests cross at the packet rate (bitrate difference) / (overhead difference), and a
  // request's own line reaches zero at bitrate / overhead. For 100000/20 and 300000/60 the
  // crossing is 200000 / 40 = 5000, equal to 100000 / 20, so the second is dropped; with 250000 it
  // is 3750 and both stay. A middle 150000/40 crosses the first at 2500; a third at 170000/60
  // crosses it at 1000 and removes it, while 210000/60 crosses at 3000 and leaves it.
  const struct {
    const char* name;
    std::vector<TmmbItem> candidates;
    std::vector<uint32_t> bounding;
  } kCases[] = {
      {"same overhead: the lower bitrate", {{1, 100000, 40}, {2, 200000, 40}}, {1}},
      {"rate 5000 is not below 5000", {{1, 100000, 20}, {2, 300000, 60}}, {1}},
      {"rate 3750 keeps both", {{1, 100000, 20}, {2, 250000, 60}}, {1, 2}},
      {"bitrate 0 gives none", {{1, 0, 40}}, {}},
      {"zeros are ignored", {{1, 0, 40}, {2, 0, 20}, {3, 5000, 10}}, {3}},
      {"lower overhead above the lowest bitrate is dropped", {{1, 300000, 10}, {2, 100000, 40}}, {2}},
      {"equal lowest bitrates: the larger overhead", {{1, 100000, 10}, {2, 100000, 40}, {3, 150000, 80}}, {2, 3}},
      {"a steeper later line is not below the last rate", {{1, 100000, 10}, {2, 100000, 40}, {3, 400000, 80}}, {2}},
      {"a middle line above the next intersection drops out",
       {{1, 100000, 20}, {2, 150000, 40}, {3, 170000, 60}},
       {1, 3}},
      {"a middle line that stays", {{1, 100000, 20}, {2, 150000, 40}, {3, 210000, 60}}, {1, 2, 3}},
  };
  for (const auto& c : kCases) {
    const std::vector<TmmbItem> set = webrtc::BoundingSetOf(c.candidates);
    EXPECT_EQ(TmmbrSsrcsOf(set), c.bounding) << c.name;
  }
}

TEST(TmmbrBoundingSet, MinBitrateAndSsrcLookups) {
  const std::vector<TmmbItem> set = {{1, 300, 10}, {2, 200, 20}};
  EXPECT_EQ(webrtc::MinBitrateOf(set), 200u);
  // An empty set yields the largest uint64_t, which no bitrate can exceed.
  EXPECT_EQ(webrtc::MinBitrateOf({}), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(webrtc::ContainsSsrc(set, 2));
  EXPECT_FALSE(webrtc::ContainsSsrc(set, 3));
}

TEST(CompactNtp, ConvertsToRoundedMillisecondsNeverZero) {
  // The unit is 1/65536 s, so 98 is 1.495 ms and gives 1, while 99 is 1.511 ms and gives 2.
  // Results that would round to 0 become 1, and so do values above 0x80000000.
  const struct {
    uint32_t interval;
    int64_t ms;
  } kCases[] = {
      {65536, 1000}, {0x80000001, 1}, {10, 1}, {32, 1}, {33, 1}, {98, 1}, {99, 2}, {0x80000000, 32768000},
      {0xFFFFFFFF, 1},
  };
  for (const auto& c : kCases) EXPECT_EQ(webrtc::CompactNtpToMs(c.interval), c.ms) << c.interval;
}

}  // namespace
