#include "rtc/network_quality/tactics_report.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "fakes/service_log_capture.h"
#include "rtc/network_quality/network_tactics.h"
#include "network_tactics_doubles.h"

namespace zorva::rtc::tactics_tests {
namespace {

using TacticsReport = TacticsFixture;
using F = TacticsLastmileReport;

std::vector<uint8_t> packedReport(const TacticsLastmileReport& report) {
  std::array<uint8_t, F::kPackedSize> bytes;
  report.pack(bytes);
  return {bytes.begin(), bytes.end()};
}

TacticsLastmileReport tacticsReportOf(uint32_t uid, uint32_t downlinkLoss = 0, uint32_t upQ = 0,
                               uint32_t downQ = 0) {
  TacticsLastmileReport r;
  r.fields[F::kUid] = uid;
  r.fields[F::kDownlinkLoss] = downlinkLoss;
  r.fields[F::kUplinkQuality] = upQ;
  r.fields[F::kDownlinkQuality] = downQ;
  return r;
}

TEST_F(TacticsReport, PacksSeventyEightBytesAsTheTableSays) {
  TacticsLastmileReport r;
  for (size_t i = 0; i < F::kFieldCount; ++i) r.fields[i] = 0x01020300u + static_cast<uint32_t>(i);
  r.fields[F::kUid] = 0xA1B2C3D4;
  std::vector<uint8_t> expected = {78, 0, 99, 0, 2, 0, 0xD4, 0xC3, 0xB2, 0xA1};
  for (uint8_t i = 1; i < 18; ++i) {
    expected.insert(expected.end(), {i, 0x03, 0x02, 0x01});
  }
  EXPECT_EQ(expected, packedReport(r));
}

TEST_F(TacticsReport, ParsesItsOwnPackingAndRefusesEveryShorterPrefix) {
  TacticsLastmileReport r = tacticsReportOf(42, 17, 3, 4);
  r.fields[F::kRtt] = 0xFFFFFFFF;
  const std::vector<uint8_t> bytes = packedReport(r);
  TacticsParsed p = parseTacticsReport(bytes);
  ASSERT_EQ(TacticsParseResult::kReport, p.result);
  EXPECT_EQ(78, p.length);
  EXPECT_EQ(r.fields, p.report.fields);
  for (size_t n = 0; n < bytes.size(); ++n) {
    p = parseTacticsReport({bytes.data(), n});
    EXPECT_EQ(n < 2 ? TacticsParseResult::kOtherService : TacticsParseResult::kLengthExceeded,
              p.result)
        << n;
  }
}

TEST_F(TacticsReport, OtherServicesUrisAndShortCarriers) {
  struct Case {
    std::vector<uint8_t> bytes;
    TacticsParseResult result;
    uint16_t service;
  };
  const Case cases[] = {
      {{}, TacticsParseResult::kOtherService, 0},
      {{3, 0, 99}, TacticsParseResult::kOtherService, 0},
      {{4, 0, 98, 0}, TacticsParseResult::kOtherService, 98},
      {{4, 0, 99, 0}, TacticsParseResult::kOtherUri, 99},
      {{6, 0, 99, 0, 3, 0}, TacticsParseResult::kOtherUri, 99},
      {{0xFF, 0xFF, 99, 0, 2, 0}, TacticsParseResult::kLengthExceeded, 0},
  };
  for (const Case& c : cases) {
    const TacticsParsed p = parseTacticsReport(c.bytes);
    EXPECT_EQ(c.result, p.result) << c.bytes.size();
    EXPECT_EQ(c.service, p.service);
  }
  // A bare header of service 99 uri 2 is a report of zeros.
  const std::vector<uint8_t> header = {6, 0, 99, 0, 2, 0};
  const TacticsParsed p = parseTacticsReport(header);
  EXPECT_EQ(TacticsParseResult::kReport, p.result);
  EXPECT_EQ(TacticsLastmileReport().fields, p.report.fields);
}

TEST_F(TacticsReport, SendsNothingWithFivePresentPeersUnlessTheLimitAllowsMore) {
  start();
  for (uint32_t uid = 100; uid < 105; ++uid) host_.addPresentPeer(uid);
  tactics_->sendTacticsReport();
  EXPECT_TRUE(host_.broadcasts.empty());
  host_.params[rtc::NetworkTactics::kUpLimitKey] = 6;
  tactics_->sendTacticsReport();
  EXPECT_EQ(1u, host_.broadcasts.size());
}

TEST_F(TacticsReport, TheReportTimerFollowsTheFilterWindowParameter) {
  start();
  EXPECT_EQ(2000u, tactics_->reportIntervalMs());
  xpal_vclock_advance(1999);
  EXPECT_TRUE(host_.broadcasts.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ(1u, host_.broadcasts.size());
  onMainQueue([&] { tactics_.reset(); });
  host_.params[rtc::NetworkTactics::kFilterMaxWindowKey] = 1;
  start();
  EXPECT_EQ(1000u, tactics_->reportIntervalMs());
  xpal_vclock_advance(1000);
  EXPECT_EQ(2u, host_.broadcasts.size());
}

TEST_F(TacticsReport, TheSentReportCarriesTheLocalView) {
  start();
  host_.addPresentPeer(100);
  LinkLossStats s;
  s.audioUplinkLoss = 15;
  s.audioDownlinkLoss = 9;
  tactics_->onLinkStats(0, s);
  AudioDownlinkReport view{30, 40, 5, 2};
  tactics_->onAudioDownlinkReport(view);
  tactics_->updateQos();
  tactics_->sendTacticsReport();
  ASSERT_EQ(1u, host_.broadcasts.size());
  const TacticsParsed p = parseTacticsReport(host_.broadcasts[0]);
  ASSERT_EQ(TacticsParseResult::kReport, p.result);
  const auto& f = p.report.fields;
  EXPECT_EQ(7u, f[F::kUid]);
  EXPECT_EQ(5u, f[F::kFrameLoss]);
  EXPECT_EQ(30u, f[F::kRtt]);
  EXPECT_EQ(40u, f[F::kJitter]);
  EXPECT_EQ(2u, f[F::kContinuousLoss]);
  EXPECT_EQ(9u, f[F::kDownlinkLoss]);
  EXPECT_EQ(15u, f[F::kUplinkLoss]);
  EXPECT_EQ(1u, f[F::kDownlinkQuality]);  // loss 9: mark 154
  EXPECT_EQ(2u, f[F::kUplinkQuality]);    // loss 15: mark 257
  EXPECT_EQ(0u, f[F::kSeq]);
}

TEST_F(TacticsReport, RepeatsTheReportForLossesItSees) {
  start();
  LinkLossStats s;
  s.audioUplinkLoss = 15;
  tactics_->onLinkStats(0, s);
  tactics_->sendTacticsReport();
  EXPECT_EQ(1u, host_.broadcasts.size());  // (0 + 15) / 30 + 1
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 20)));
  host_.broadcasts.clear();
  tactics_->sendTacticsReport();
  EXPECT_EQ(2u, host_.broadcasts.size());  // (20 + 15) / 30 + 1
  tactics_->onLastmilePacket(101, packedReport(tacticsReportOf(101, 45)));
  host_.broadcasts.clear();
  tactics_->sendTacticsReport();
  EXPECT_EQ(3u, host_.broadcasts.size());  // 60
  tactics_->onLastmilePacket(102, packedReport(tacticsReportOf(102, 0xFFFFFFFF)));
  host_.broadcasts.clear();
  tactics_->sendTacticsReport();
  EXPECT_EQ(3u, host_.broadcasts.size());
}

TEST_F(TacticsReport, PeerLossLevelsPushOnlyWhenTheyChange) {
  start();
  struct Step {
    uint32_t loss;
    uint32_t level;
    size_t pushes;
  };
  const Step steps[] = {{10, 0, 1}, {10, 0, 1}, {11, 1, 2}, {25, 1, 2}, {26, 2, 3}, {0, 0, 4}};
  for (const Step& s : steps) {
    TacticsLastmileReport r = tacticsReportOf(100, s.loss);
    r.fields[F::kJitter] = 12;
    tactics_->onLastmilePacket(100, packedReport(r));
    EXPECT_EQ(s.level, tactics_->peerLossLevel()) << s.loss;
    EXPECT_EQ(s.pushes, host_.pushes.size()) << s.loss;
  }
  EXPECT_EQ(12, host_.pushes.back().jitter);
  EXPECT_EQ(0, host_.pushes.back().rtt);
}

TEST_F(TacticsReport, TheNewStrategyPushesAtMostEveryHalfSecond) {
  host_.params[rtc::NetworkTactics::kNewStrategyKey] = 1;
  start();
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 5)));
  EXPECT_EQ(1u, host_.pushes.size());
  xpal_vclock_advance(500);
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 50)));
  EXPECT_EQ(1u, host_.pushes.size());
  xpal_vclock_advance(1);
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 50)));
  ASSERT_EQ(2u, host_.pushes.size());
  EXPECT_EQ(50u, host_.pushes.back().loss);
}

TEST_F(TacticsReport, AGonePeerForcesAPushOfTheOthersWorstLoss) {
  start();
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 40)));
  tactics_->onLastmilePacket(101, packedReport(tacticsReportOf(101, 12)));
  host_.pushes.clear();
  tactics_->onPeerGone(100);
  ASSERT_EQ(1u, host_.pushes.size());
  EXPECT_EQ(12u, host_.pushes[0].loss);
  EXPECT_EQ(-1, host_.pushes[0].jitter);
  EXPECT_EQ(-1, host_.pushes[0].continuousLoss);
  EXPECT_EQ(1u, tactics_->peers().size());
  // Without a sink nothing is pushed and nothing breaks.
  host_.withSink = false;
  tactics_->onPeerGone(101);
  tactics_->onLastmilePacket(102, packedReport(tacticsReportOf(102, 90)));
  EXPECT_EQ(1u, host_.pushes.size());
}

TEST_F(TacticsReport, QualitiesAboveEightAreZeroAndShortReportsKeepTheOldOnes) {
  start();
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 0, 9, 8)));
  EXPECT_EQ(0u, tactics_->peerUplinkQuality(100));
  EXPECT_EQ(8u, tactics_->peerDownlinkQuality(100));
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 0, 2, 3)));
  // The older 70-byte form: fields 16 and 17 are missing.
  std::vector<uint8_t> old = packedReport(tacticsReportOf(100, 33, 5, 5));
  old.resize(70);
  old[0] = 70;
  tactics_->onLastmilePacket(100, old);
  const PeerTacticsRecord& r = tactics_->peers().at(100);
  EXPECT_EQ(33u, r.downlinkLoss);
  EXPECT_FALSE(r.extended);
  EXPECT_EQ(2u, tactics_->peerUplinkQuality(100));
  EXPECT_EQ(3u, tactics_->peerDownlinkQuality(100));
  EXPECT_EQ(0u, tactics_->peerUplinkQuality(555));
}

TEST_F(TacticsReport, APeerSilentForTwoOfItsPeriodsShowsQualityZero) {
  start();
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 0, 2, 2)));
  xpal_vclock_advance(2000);
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 0, 2, 2)));
  EXPECT_EQ(2000u, tactics_->peers().at(100).reportInterval);
  xpal_vclock_advance(3999);
  EXPECT_EQ(2u, tactics_->peerUplinkQuality(100));
  xpal_vclock_advance(1);
  EXPECT_EQ(0u, tactics_->peerUplinkQuality(100));
  EXPECT_EQ(0u, tactics_->peerDownlinkQuality(100));
  // The interval is never measured again.
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(100, 0, 2, 2)));
  EXPECT_EQ(2000u, tactics_->peers().at(100).reportInterval);
}

TEST_F(TacticsReport, MalformedCarriersLogTheirLineAndChangeNothing) {
  zorva::testing::ServiceLogCapture logs;
  start();
  const std::vector<uint8_t> three = {3, 0, 99};
  tactics_->onLastmilePacket(100, three);
  // Its service line is a debug line, below what the capture records; the
  // parser's verdict on it is checked above.
  EXPECT_EQ(TacticsParseResult::kOtherService, parseTacticsReport(three).result);
  std::vector<uint8_t> longPrefix = packedReport(tacticsReportOf(100));
  longPrefix[0] = 79;
  tactics_->onLastmilePacket(100, longPrefix);
  EXPECT_EQ(1, logs.count("[tactics] lastmile packet length 79 exceeded data length 78!"));
  std::vector<uint8_t> otherUri = packedReport(tacticsReportOf(100));
  otherUri[4] = 3;
  tactics_->onLastmilePacket(100, otherUri);
  EXPECT_TRUE(tactics_->peers().empty());
  EXPECT_TRUE(host_.pushes.empty());
}

TEST_F(TacticsReport, AReportSpeakingForAnotherUidIsDropped) {
  zorva::testing::ServiceLogCapture logs;
  start();
  tactics_->onLastmilePacket(100, packedReport(tacticsReportOf(200, 80, 5, 5)));
  EXPECT_TRUE(tactics_->peers().empty());
  EXPECT_TRUE(host_.pushes.empty());
  EXPECT_EQ(1, logs.count("lastmile report of uid 200 from sender 100 dropped"));
}

}  // namespace
}  // namespace zorva::rtc::tactics_tests
