/*
 * Turns compact groups of ids into lookup tables for events and counters, and holds the one
 * changeable set of counter levels. Each accessor keeps its container in a function-local static,
 * which C++ initialises once even when threads race, and hands out a const reference to it. The
 * grouped arrays are only raw material: accessors flatten them into hash maps on first call, and
 * lookups then go to the maps. Configured levels live apart behind a mutex and are not consulted
 * by the table lookup, so a caller that wants both must ask both.
 */
#include "report/report_statics.h"

#include <initializer_list>
#include <iterator>
#include <mutex>

namespace zorva::report {

namespace {

// Event ids by report qos; a repeated id keeps its first row.
struct StaticsEventGroup {
  int32_t qos;
  // An initializer_list only points at its numbers. They live as long as the table because the
  // lists are braced in place inside a namespace-scope array; a list filled in later from a
  // temporary would dangle.
  std::initializer_list<int32_t> ids;
};
// Groups stand in ascending qos, and the first row wins, so an id entered under two groups would
// get the lower qos.
const StaticsEventGroup kStaticsEventGroups[] = {
    {0, {3,     126, 4,   144,  160, 423, 147, 5,   194,  6,     149,  150,
         127,   145, 151, 9938, 167, 170, 168, 169, 131,  502,   224,  10139,
         10086, 263, 265, 489,  499, 614, 496, 774, 9041, 10017, 10054}},
    {5, {129}},
    {10,
     {10000, 120,  116,  117,  7,    8,    9,    10,   11,    12,    13,    136,  137,   14,
      15,    16,   138,  139,  140,  141,  142,  17,   18,    19,    20,    153,  10168, 21,
      22,    143,  94,   95,   96,   97,   98,   99,   100,   121,   152,   122,  123,   119,
      128,   9720, 9658, 9663, 9664, 9665, 9666, 133,  10001, 10118, 132,   23,   24,    124,
      125,   156,  148,  382,  383,  404,  405,  406,  384,   401,   424,   341,  342,   343,
      344,   9969, 9973, 746,  345,  9686, 501,  134,  10148, 10081, 10082, 9108, 9477,  10087,
      9055,  9056, 9918, 9921, 9084, 9085, 9086, 9088, 9087,  9094,  9331,  9095, 9092,  9093,
      9098,  9082, 9091, 9096, 9083, 9396, 9922, 9185, 9186,  9187,  9188,  9189, 9190,  9191,
      9192,  678,  679,  680,  681,  683,  9101, 9100, 9436,  9668,  726,   9404, 9937,  10097}},
    {20, {135, 118, 172, 171, 175}},
};

// Counter ids by (level, first attribute, second attribute); a repeated id
// keeps its first row.
struct StaticsCounterGroup {
  // Copied whole to each id of the group: 861 in the first group below becomes level 0 with
  // attributes 0 and 1.
  CounterLevel level;
  std::initializer_list<int32_t> ids;
};
// Rows ascend by level, then first, then second attribute. Keep that order when adding ids, since
// an id listed twice takes the earlier, lower level.
const StaticsCounterGroup kStaticsCounterGroups[] = {
    {{0, 0, 1},
     {861, 863, 864, 865, 866, 867, 868, 880, 881, 882, 883, 884, 901, 985, 986, 987, 988, 990}},
    {{0, 0, 2}, {595}},
    {{0, 0, 4}, {7019, 7020, 7021, 7022, 7023, 7024, 7025, 7026, 7028, 7029}},
    {{0, 1, 0}, {524}},
    {{0, 1, 2}, {509, 561, 572, 812, 886}},
    {{0, 1, 3}, {522}},
    {{0, 1, 4}, {620, 781, 829, 830, 831, 832, 839, 840, 841, 846, 956, 957, 959, 960, 970, 989}},
    {{0, 2, 1}, {749, 862}},
    {{0, 3, 1}, {156, 157, 162, 163, 168, 169}},
    {{0, 3, 2}, {154, 155, 160, 161, 166, 167, 177, 178, 851}},
    {{0, 3, 3}, {152, 153, 158, 159, 164, 165, 175, 176, 300, 301, 302, 303, 310,
                 311, 312, 313, 314, 315, 586, 587, 598, 599, 600, 601, 602, 603,
                 604, 605, 606, 607, 608, 609, 610, 611, 612, 613, 614, 615}},
    {{0, 3, 4}, {7015, 7016, 7017, 7018, 7027}},
    {{5, 0, 1}, {521, 663, 664, 667, 668, 669, 769, 770, 771, 843, 844, 852, 933}},
    {{5, 0, 3}, {859}},
    {{5, 1, 0}, {817}},
    {{5, 1, 1}, {186, 665, 666, 742, 853, 854, 984, 9002}},
    {{5, 1, 2}, {855}},
    {{5, 1, 4}, {8, 15, 19, 20, 147, 148, 187, 188, 250, 564, 936, 4307}},
    {{5, 2, 1}, {934}},
    {{5, 2, 4}, {12, 13, 21, 251, 252, 500, 502, 937, 938}},
    {{10, 0, 1}, {83,  84,  87,  90,  92,  306, 523, 527, 621, 624, 650, 673, 674,
                  678, 679, 680, 681, 682, 713, 828, 887, 888, 889, 890, 891, 892,
                  893, 894, 932, 939, 940, 941, 942, 943, 944, 945, 946, 947}},
    {{10, 0, 3}, {93,  94,  100, 139, 172, 240, 538, 594, 616, 617, 696,
                  712, 721, 722, 723, 724, 763, 833, 931, 935, 950, 963}},
    {{10, 0, 4}, {60,  61,  62,  63,  64,  65,  66,  75,  170, 243,  244,  245,  246,
                  247, 501, 503, 567, 580, 581, 582, 583, 585, 4550, 4551, 4552, 9004}},
    {{10, 1, 1},
     {189, 190, 198, 526, 569, 570, 579, 588, 623, 631, 632, 672, 676, 697, 727, 827, 919}},
    {{10, 1, 2}, {525, 628}},
    {{10, 1, 3},
     {97, 102, 191, 316, 537, 565, 571, 578, 593, 596, 698, 725, 733, 734, 735, 755, 857, 858}},
    {{10, 1, 4}, {2,   5,   6,   7,   9,   117, 118, 146, 514, 551,  552,  553,  554, 573, 584,
                  626, 627, 634, 635, 656, 670, 671, 675, 683, 728,  732,  737,  738, 775, 776,
                  777, 779, 780, 784, 786, 787, 788, 790, 791, 792,  793,  794,  819, 820, 824,
                  825, 834, 835, 836, 837, 845, 912, 913, 982, 4500, 4501, 4502, 9005}},
    {{10, 2, 1}, {91, 199, 870, 871, 873, 874, 902, 904}},
    {{10, 2, 3}, {98, 729, 730, 731, 744, 745, 876, 877, 906}},
    {{10, 3, 1}, {806, 807, 872, 875, 903, 905}},
    {{10, 3, 3}, {764, 765, 766, 767, 805, 878, 907, 948, 949, 951, 4413}},
    {{10, 3, 4}, {505, 1007, 1008, 4206}},
    {{20, 0, 1}, {88, 89, 101}},
    {{20, 0, 3}, {135, 136}},
    {{20, 0, 4}, {76, 77, 122, 125, 200, 201, 203, 204}},
    {{20, 1, 1}, {85, 86, 235, 849, 917, 918}},
    {{20, 1, 2}, {317, 318, 319, 320, 321, 322, 540}},
    {{20, 1, 3}, {95, 96, 99, 137, 138, 239, 539, 850}},
    {{20, 1, 4}, {914, 927, 928, 929, 930}},
    {{30, 0, 1}, {110}},
    {{30, 0, 4}, {123, 124, 202, 205, 206}},
    {{40, 0, 1}, {111}},
    {{40, 0, 3}, {112}},
};

// Shares some ids with the first table, at times with another level: 63 is level 10 there and 20
// here, 160 is 0 there and 10 here. Such rows show only to callers that read this table directly.
const StaticsCounterGroup kStaticsCounterGroups2[] = {
    {{0, 1, 4}, {25, 36, 37}},
    {{5, 0, 4}, {556, 557, 558, 560}},
    {{5, 1, 4}, {14,  18,  19,  20,  21,  22,  23,  43,  44,  121, 180, 181, 187, 192, 193,
                 194, 195, 250, 251, 515, 516, 517, 518, 519, 520, 541, 542, 543, 544, 545,
                 546, 547, 548, 549, 563, 568, 684, 685, 686, 687, 688, 690, 691, 753, 754}},
    {{5, 2, 4}, {500, 502, 981}},
    {{10, 0, 4}, {242, 248, 307, 501, 503, 576, 577, 636, 652, 653, 658,
                  659, 660, 661, 746, 747, 758, 759, 768, 885, 961, 1001}},
    {{10, 1, 4}, {4,   5,   6,   7,   9,   26,  27,  33,  45,  49,  60,  61,  62,  119,
                  120, 134, 144, 146, 160, 161, 166, 167, 171, 196, 197, 241, 308, 507,
                  508, 574, 580, 592, 717, 743, 762, 801, 837, 911, 915, 992}},
    {{20, 0, 4}, {899, 900, 993}},
    {{20, 1, 4}, {1,  3,  10,  16,  30,  31,  32,  34,  35,  40,  41,  46,  47,  63,  64,  65,  66,
                  73, 79, 126, 127, 128, 129, 130, 131, 132, 133, 149, 173, 179, 510, 511, 3000}},
    {{30, 1, 4}, {38,  39,  52,  54,  56,  57,  59,  67,  70,  78,  80,    81,   82,
                  102, 103, 104, 105, 106, 107, 108, 145, 909, 910, 18001, 18002}},
    {{40, 1, 4}, {11}},
};

}  // namespace

const EventSupportMap& eventSupportList() {
  static const EventSupportMap list = [] {
    EventSupportMap m;
    for (const StaticsEventGroup& g : kStaticsEventGroups) {
      // emplace leaves an existing entry alone, which is what makes the first row win; operator[]
      // or insert_or_assign would let the last one win.
      for (int32_t id : g.ids) m.emplace(id, EventSupport{g.qos, kEventSupportSpare});
    }
    return m;
  }();
  return list;
}

// These ids have no row in the event list above, so an id belongs to one form only. Adding one to
// both lists would end that separation.
const EventSupportMap& payloadEventSupportList() {
  static const EventSupportMap list = {
      {10029, {0, kEventSupportSpare}},
      {10034, {0, kEventSupportSpare}},
      {10036, {0, kEventSupportSpare}},
  };
  return list;
}

const CounterLevelMap& counterLevelTable() {
  static const CounterLevelMap table = [] {
    CounterLevelMap m;
    for (const StaticsCounterGroup& g : kStaticsCounterGroups) {
      for (int32_t id : g.ids) m.emplace(id, g.level);
    }
    return m;
  }();
  return table;
}

const CounterLevelMap& counterLevelTable2() {
  static const CounterLevelMap table = [] {
    CounterLevelMap m;
    for (const StaticsCounterGroup& g : kStaticsCounterGroups2) {
      for (int32_t id : g.ids) m.emplace(id, g.level);
    }
    return m;
  }();
  return table;
}

// The order of the two lookups settles ids present in both tables: 63 gives {10, 0, 4} from the
// first, not {20, 1, 4} from the second. An empty result means neither table knows the id, which
// differs from a found level of 0.
std::optional<CounterLevel> findCounterLevel(int32_t id) {
  if (auto it = counterLevelTable().find(id); it != counterLevelTable().end()) return it->second;
  if (auto it = counterLevelTable2().find(id); it != counterLevelTable2().end()) return it->second;
  return std::nullopt;
}

// The minimum of 0 is a real limit, so a lookup must tell it from an id that is absent and has no
// minimum.
const std::unordered_map<int32_t, int32_t>& counterMinimumValues() {
  static const std::unordered_map<int32_t, int32_t> minimums = {{652, 0}, {653, 0}};
  return minimums;
}

// The sets share no id, so at most one applies to a counter. The two numbers after each set are
// the count and the interval: 200 gets 1 and 0, 7015 gets 1 and 2. Id 7023 is in none of them,
// although its neighbour 7022 is, and so falls to the rule for the others, 1 and 6.
const std::vector<DefaultCounterRuleSet>& defaultCounterRuleSets() {
  static const std::vector<DefaultCounterRuleSet> sets = {
      {{200, 201, 202, 203, 204, 205, 206}, 1, 0},
      {{2,   5,   6,   7,   8,   9,   12,  13,  15,  19,  20,  21,  22,   23,   117,
        118, 147, 148, 154, 155, 160, 161, 166, 167, 177, 178, 187, 188,  251,  500,
        502, 525, 561, 564, 595, 671, 675, 728, 737, 775, 776, 779, 781,  786,  787,
        788, 790, 791, 792, 793, 794, 812, 817, 819, 820, 829, 830, 831,  832,  839,
        840, 841, 846, 886, 912, 913, 936, 937, 938, 957, 970, 989, 4500, 4501, 4502},
       1,
       2},
      {{7015, 7016, 7017, 7018, 7019, 7020, 7021, 7022, 7029}, 1, 2},
  };
  return sets;
}

// Each id here, and in the second set below, has its level row in the second counter table and
// none in the first. The two sets do not overlap.
const std::set<int32_t>& counterSelectionSet() {
  static const std::set<int32_t> ids = {248, 307, 308, 636, 658, 659, 660, 661, 717,
                                        746, 747, 768, 911, 961, 992, 993, 1001};
  return ids;
}

const std::set<int32_t>& counterSelectionSet2() {
  static const std::set<int32_t> ids = {241, 242};
  return ids;
}

// Returns a copy made under the lock, so the answer stays valid after a later replace. A stored
// level of 0 is a genuine answer; only an empty optional means nothing is configured.
std::optional<int32_t> CounterLevelOverrides::levelOf(int32_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = levels_.find(id); it != levels_.end()) return it->second;
  return defaultLevel_;
}

// Replaces everything rather than merging: an id missing from the new map loses its old level, and
// an empty default clears the previous one. Both members change under one lock, so a reader never
// pairs new levels with an old default. After replace({{652, 0}}, 20), levelOf(652) is 0 and
// levelOf(7) is 20.
void CounterLevelOverrides::replace(std::unordered_map<int32_t, int32_t> levels,
                                    std::optional<int32_t> defaultLevel) {
  std::lock_guard<std::mutex> lock(mu_);
  levels_ = std::move(levels);
  defaultLevel_ = defaultLevel;
}

// One instance for the whole process, so a replace through this reference is seen by all later
// readers.
CounterLevelOverrides& counterLevelOverrides() {
  static CounterLevelOverrides overrides;
  return overrides;
}

const std::set<std::string>& eventReporterWatchedKeys() {
  static const std::set<std::string> keys = {std::string(kReportConfigKey)};
  return keys;
}

const std::set<std::string>& counterCollectorWatchedKeys() {
  static const std::set<std::string> keys = {std::string(kReportConfigKey)};
  return keys;
}

// Thresholds are compared with half the measured interval, so bucket 5 at 100 covers measured
// intervals of 200 to 299 ms. The entry at 0 gives the smallest intervals a bucket, and the
// ordered map is what the search by upper bound relies on.
const std::map<int64_t, uint8_t>& messageLatencyBuckets() {
  static const std::map<int64_t, uint8_t> buckets = {
      {0, 0},     {10, 1},    {25, 2},    {50, 3},    {75, 4},    {100, 5},  {150, 6},
      {200, 7},   {250, 8},   {300, 9},   {400, 10},  {500, 11},  {600, 12}, {800, 13},
      {1000, 14}, {2000, 15}, {3000, 16}, {5000, 17}, {7000, 18},
  };
  return buckets;
}

uint8_t messageLatencyBucket(uint64_t intervalMs) {
  // The shift also clears the top bit, so even the largest uint64_t converts to a non-negative
  // int64_t.
  const auto halved = static_cast<int64_t>(intervalMs >> 1);
  const auto& buckets = messageLatencyBuckets();
  // For 199 ms the half is 99, the next threshold is 100, and the step back lands on 75, bucket 4;
  // 200 ms gives bucket 5. From 14000 ms on the search reaches end(), and the step back gives the
  // last bucket, 18.
  auto it = buckets.upper_bound(halved);  // past the largest threshold not above
  // Stepping back from begin() would be undefined, hence the check; with a threshold of 0 in the
  // table, the search always lands beyond it.
  return it == buckets.begin() ? 0 : std::prev(it)->second;
}

const std::vector<MessageCounterId>& messageCounterIds() {
  static const std::vector<MessageCounterId> rows = [] {
    // The loops run in row order, not slot order: slots 28 to 34 come before 25 to 27, so a row's
    // index is not its slot (row 25 holds slot 28). Counter ids still rise down the rows: 5001 to
    // 5025, then 5028 to 5034, 5035 to 5037 and 5038 to 5040, with 5026 and 5027 unused.
    std::vector<MessageCounterId> r;
    for (int32_t slot = 0; slot <= 24; ++slot) r.push_back({10, slot, 5001 + slot});
    for (int32_t slot = 28; slot <= 34; ++slot) r.push_back({10, slot, 5000 + slot});
    for (int32_t slot = 25; slot <= 27; ++slot) r.push_back({10, slot, 5010 + slot});
    // The only rows with key 20; they stay last so that the keys never decrease along the walk.
    for (int32_t slot = 35; slot <= 37; ++slot) r.push_back({20, slot, 5003 + slot});
    return r;
  }();
  return rows;
}

}  // namespace zorva::report
