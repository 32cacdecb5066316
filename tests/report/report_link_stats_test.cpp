/*
 * Drives the send and acknowledgement counters of a link with a hand-set clock and checks the
 * quality rating made from them. Sends and acks feed the counts, updateQuality turns the change
 * since its last call into a rating, here between 0 and 4, and expirePending forgets sends that
 * waited too long. Kind 0 holds the totals across kinds.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "report/report_link_stats.h"

namespace zorva::report {
namespace {

// Wall-clock seconds the test sets.
class LinkStatsClock : public ReportClock {
 public:
  uint64_t wallSeconds() const override { return wall; }
  uint64_t wall = 1700000000;
};

class ReportLinkStatsTest : public ::testing::Test {
 protected:
  void sent(uint32_t seq, int32_t kind = kReportKindEvent) {
    ReportPacketHeader h;
    h.seq = seq;
    h.sentTime = static_cast<uint32_t>(clock_.wall);
    stats_.onSent(kind, h);
  }
  ReportLinkStats::Counts counts(int32_t kind) const {
    ReportLinkStats::Counts c;
    EXPECT_TRUE(stats_.getCounts(kind, c)) << kind;
    return c;
  }

  // Declaration order matters: stats_ is built from config_ and clock_, so both must come before
  // it.
  GenericReportConfig config_;
  LinkStatsClock clock_;
  ReportLinkStats stats_{config_, clock_};
};

TEST_F(ReportLinkStatsTest, QualityIsRatedOnlyFrom50SendsOn) {
  // Out of 50 sends, 45 acks (90 percent) rate 3, 35 (70) rate 2, 25 (50) rate 1 and 24 (48) rate
  // 0; with 49 sends the initial 4 stays.
  const struct {
    uint32_t sends;
    uint32_t acks;
    uint32_t quality;
  } cases[] = {
      {49, 0, 4}, {50, 49, 4}, {50, 45, 3}, {50, 44, 2}, {50, 35, 2},
      {50, 34, 1}, {50, 25, 1}, {50, 24, 0},
  };
  for (const auto& c : cases) {
    stats_.reset();
    for (uint32_t i = 0; i < c.sends; ++i) sent(i);
    for (uint32_t i = 0; i < c.acks; ++i) stats_.onAck(i);
    stats_.updateQuality();
    EXPECT_EQ(c.quality, stats_.quality()) << c.sends << " sends, " << c.acks << " acks";
  }
}

TEST_F(ReportLinkStatsTest, SnapshotRatesOnlyTheSendsSinceTheLastUpdate) {
  for (uint32_t i = 0; i < 50; ++i) sent(i);  // none acknowledged
  stats_.updateQuality();
  EXPECT_EQ(0u, stats_.quality());
  EXPECT_FALSE(stats_.hasChanged());
  // Over all 100 sends the ratio would be 50 percent and rate 1; the 50 new ones alone give 4.
  for (uint32_t i = 50; i < 100; ++i) {
    sent(i);
    stats_.onAck(i);
  }
  EXPECT_TRUE(stats_.hasChanged());
  stats_.updateQuality();
  EXPECT_EQ(4u, stats_.quality());
}

TEST_F(ReportLinkStatsTest, DuplicateAckCountsAckedTwiceAndFirstAckedOnce) {
  sent(1, kReportKindCounters);
  sent(1, kReportKindCounters);  // a resend of the same seq
  stats_.onAck(1);
  stats_.onAck(1);
  stats_.onAck(99);  // never sent: kind 0 only
  const ReportLinkStats::Counts kind2 = counts(kReportKindCounters);
  // In order: sends, acks, distinct seqs sent, distinct seqs acked. The resend raises the first
  // number but not the third.
  EXPECT_EQ((ReportLinkStats::Counts{2, 2, 1, 1}), kind2);
  EXPECT_EQ((ReportLinkStats::Counts{2, 3, 1, 1}), counts(0));
  ReportLinkStats::Counts none;
  EXPECT_FALSE(stats_.getCounts(kReportKindEvent, none));
}

TEST_F(ReportLinkStatsTest, ExpiredPendingAckCountsForKindZeroOnly) {
  sent(7);
  clock_.wall += 5;
  stats_.expirePending();
  EXPECT_TRUE(stats_.hasPending());  // 5 s is not yet past the lifetime
  clock_.wall += 1;
  stats_.expirePending();
  EXPECT_FALSE(stats_.hasPending());
  // With the pending entry gone the ack can no longer be tied to its kind, though the total still
  // counts it.
  stats_.onAck(7);
  EXPECT_EQ((ReportLinkStats::Counts{1, 0, 1, 0}), counts(kReportKindEvent));
  EXPECT_EQ((ReportLinkStats::Counts{1, 1, 1, 0}), counts(0));
}

TEST_F(ReportLinkStatsTest, Under2GNothingIsCounted) {
  // Set after stats_ was built, and it must still take effect. If counted, one ack for 60 sends
  // would rate 0.
  config_.networkType = kReportNetwork2G;
  for (uint32_t i = 0; i < 60; ++i) sent(i);
  stats_.onAck(0);
  stats_.updateQuality();
  ReportLinkStats::Counts none;
  EXPECT_FALSE(stats_.getCounts(0, none));
  EXPECT_FALSE(stats_.hasChanged());
  EXPECT_EQ(4u, stats_.quality());
}

}  // namespace
}  // namespace zorva::report
