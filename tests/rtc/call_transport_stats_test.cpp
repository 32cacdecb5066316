// The call's sink of the media transport's periodic statistics: every
// report goes out on the call's bank, the path records as the metrics the
// call events read.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "rtc/call/call_signals.h"
#include "rtc/call/call_transport_stats.h"

namespace zorva::rtc {
namespace {

PathStatsRecord ctsPath(const char* local, uint32_t lossB) {
  PathStatsRecord r;
  r.address1 = "203.0.113.4";
  r.address2 = local;
  r.role = 5;
  r.lossB = lossB;
  r.lossA = 17;
  r.stats.delayA = 40;
  r.stats.delayB = 12;
  r.stats.allStreams = 800;
  r.stats.timeA = 85;
  r.stats.value32 = 2500;
  r.stats.d16 = 1200;
  r.stats.jitterDown = 13;
  r.stats.jitterUp = 7;
  r.stats.b = 1100;
  return r;
}

TEST(CallTransportStatsSink, APathRecordBecomesTheMetricsOfItsLinkDirections) {
  const PathMetrics m = CallTransportStatsSink::toPathMetrics(ctsPath("10.0.0.2", 25));
  EXPECT_EQ("203.0.113.4", m.publicAddress);
  EXPECT_EQ("10.0.0.2", m.localAddress);
  EXPECT_EQ(25, m.uplinkLoss);
  EXPECT_EQ(17, m.downlinkLoss);
  EXPECT_EQ(2500, m.downBandwidth);
  EXPECT_EQ(1100, m.upBandwidth);
  EXPECT_EQ(1200, m.uplinkMtu);
  EXPECT_EQ(40, m.downQueueTime);
  EXPECT_EQ(13, m.downJitter95);
  EXPECT_EQ(7, m.upJitter95);
  // What the record does not carry stays 0.
  EXPECT_EQ(0, m.downPadding);
  EXPECT_EQ(0, m.upPadding);
  EXPECT_EQ(0, m.downlinkMtu);
  EXPECT_EQ(0, m.upQueueTime);
  EXPECT_EQ(0, m.roundTripJitter95);
  // A figure beyond the signed range is held at its top, never negative.
  PathStatsRecord huge = ctsPath("10.0.0.2", std::numeric_limits<uint32_t>::max());
  huge.stats.value32 = 0x80000000u;
  const PathMetrics h = CallTransportStatsSink::toPathMetrics(huge);
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), h.uplinkLoss);
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), h.downBandwidth);
}

TEST(CallTransportStatsSink, EveryReportGoesOutOnTheCallsBank) {
  CallSignals bank;
  base::SignalReceiver receiver;
  std::vector<uint32_t> records;
  std::vector<std::vector<std::string>> rounds;
  std::vector<std::pair<uint32_t, uint32_t>> jitters;
  std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> users;
  bank.transportStats.connect(&receiver, [&](const MediaTransportStatsRecord& r) { records.push_back(r.timeA); });
  bank.multipathMetrics.connect(&receiver, [&](const std::vector<PathMetrics>& paths) {
    std::vector<std::string> locals;
    for (const PathMetrics& p : paths) locals.push_back(p.localAddress);
    rounds.push_back(locals);
  });
  bank.transportJitter.connect(&receiver, [&](uint32_t up, uint32_t down) { jitters.emplace_back(up, down); });
  bank.userFeedback.connect(&receiver,
                            [&](uint32_t uid, uint16_t a, uint32_t b) { users.emplace_back(uid, a, b); });

  CallTransportStatsSink sink(bank);
  MediaTransportStatsRecord record;
  record.timeA = 61;
  sink.onTransportStats(record);
  sink.onPathStats({ctsPath("10.0.0.1", 1), ctsPath("10.0.0.2", 2)});
  // The next round holds only its own paths.
  sink.onPathStats({ctsPath("10.0.0.2", 3)});
  sink.onTransportJitter(7, 13);
  sink.onUserFeedback(2002, 1178, 2500);

  EXPECT_EQ((std::vector<uint32_t>{61}), records);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"10.0.0.1", "10.0.0.2"}, {"10.0.0.2"}}), rounds);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{7, 13}}), jitters);
  EXPECT_EQ((std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>{{2002, 1178, 2500}}), users);
}

}  // namespace
}  // namespace zorva::rtc
