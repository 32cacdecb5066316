// The congestion-control proxy and its parts: the peer bitrate controller's
// per-peer feedback, the two update aggregators, and the proxy itself
// around a scripted main controller on a simulated clock.
#include "webrtc/modules/congestion_controller/cc_proxy/cc_proxy_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/modules/congestion_controller/cc_proxy/peer_bitrate_controller.h"
#include "webrtc/modules/congestion_controller/cc_proxy/update_aggregator.h"
#include "webrtc/modules/congestion_controller/vos/vos_network_controller.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::NetworkControlUpdate;
using webrtc::PeerBitrateRecord;
using webrtc::PeerBitrateRecords;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// Collects the log lines written while the object lives, so a test must construct it before the
// code whose lines it counts. The tests make one per test, which keeps lines of earlier tests out
// of the counts.
class ProxyLogLines : public rtc::RtcLogSink {
 public:
  ProxyLogLines() { rtc::addRtcLogSink(this, rtc::kRtcLogInfo); }
  ~ProxyLogLines() override { rtc::removeRtcLogSink(this); }
  // The sink is registered by address. A copy would not be registered itself, yet its destructor
  // would still ask for its own removal.
  ProxyLogLines(const ProxyLogLines&) = delete;
  ProxyLogLines& operator=(const ProxyLogLines&) = delete;
  using rtc::RtcLogSink::OnLogMessage;
  // The text is copied into a string because the view points at storage of the logging call, which
  // need not outlive it.
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override {
    lines.emplace_back(message);
  }
  // Counts lines that contain the text, not occurrences, so a line holding it twice adds one. The
  // match is by substring: "uid: 1" would also count a line for uid 10, so texts passed here
  // should be long enough to tell lines apart.
  int Count(std::string_view text) const {
    int n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> lines;
};

// A downlink report that yields allocation `alloc` kbit/s for one stream with
// no moving values and no queue: the allocation is total_alloc - 30 less 6%.
webrtc::NytDownlinkFeedbackReport proxyDownlink(uint16_t total_alloc_kbps, bool create = true,
                                                uint16_t queueing_ms = 0) {
  // The defaults describe a report that is kept: one stream, a nonzero delay and a subscribed
  // video bit. Tests change one field at a time to see which of these the controller insists on.
  webrtc::NytDownlinkFeedbackReport r;
  r.delay_ms = 20;
  r.loss = 0;
  r.total_bwe_kbps = 0;
  r.total_alloc_kbps = total_alloc_kbps;
  r.queueing_ms = queueing_ms;
  r.stream_count = 1;
  r.subscription = 0x2;
  r.create = create;
  return r;
}
// total_alloc values giving 1500 and 2000 kbit/s.
constexpr uint16_t kAlloc1500 = 1625;
// The 6 percent is cut to a whole number before it is taken off. 2157 - 30 = 2127, 6 percent of
// that is 127.62, cut to 127, which leaves 2000. In the same way 1625 gives 1595 less 95, which is
// 1500.
constexpr uint16_t kAlloc2000 = 2157;

// Creates the peer's downlink record at `t` and starts it 501 ms later.
void proxyStartDownlink(webrtc::PeerBitrateController& pbc, uint32_t uid, uint16_t total_alloc,
                        int64_t t) {
  // The first report only creates the record, and a report 500 ms later would still count as
  // starting. 501 ms is the smallest gap after which the second report yields an allocation.
  pbc.OnNytFeedback(uid, proxyDownlink(total_alloc), t);
  pbc.OnNytFeedback(uid, proxyDownlink(total_alloc), t + 501);
}

// Queue and sub-streams stay at the report's defaults, so tests about either set them on the
// returned report. The sequence is a required argument because a repeated or older one makes the
// controller ignore the report.
webrtc::RemoteVosFeedbackReport proxyRemoteVos(uint16_t sequence, uint32_t allocated_kbps,
                                               uint16_t delay_ms = 30, uint8_t loss_pct = 0) {
  webrtc::RemoteVosFeedbackReport r;
  r.sequence = sequence;
  r.delay_ms = delay_ms;
  r.loss_pct = loss_pct;
  r.allocated_bw_kbps = allocated_kbps;
  return r;
}

// ---------------------------------------------------------------- PeerBitrateController

class PeerBitrateController : public ::testing::Test {
 protected:
  // Replaces the controller, so a test can call this once per case and start without records or
  // smoothed values from the case before. Of the three bitrates, the 50 kbit/s is the floor that
  // the queue tests run into and the 1000 kbit/s is the start rate used in the mode 4 test.
  void Make(webrtc::CcConfig config = {}) {
    pbc_ = std::make_unique<webrtc::PeerBitrateController>(config);
    pbc_->SetAccBitrates(5000000, 50000, 1000000);
  }
  // The vector is new on each call, but the controller is not: it remembers the previous bitrate
  // and the time of the last limit. The order and times of Build calls within a test therefore
  // change the results.
  PeerBitrateRecords Build(int64_t now_ms) {
    PeerBitrateRecords records;
    pbc_->BuildPeerRecords(now_ms, records);
    return records;
  }
  std::unique_ptr<webrtc::PeerBitrateController> pbc_;
};

TEST_F(PeerBitrateController, MutedOrEmptyDownlinkReportsAreDropped) {
  ProxyLogLines log;
  Make();
  struct Case {
    const char* name;
    uint16_t subscription;
    uint16_t stream_count;
    uint16_t delay_ms;
    bool kept;
  } cases[] = {
      {"video muted", 0x1, 1, 20, false},   {"no subscription", 0x0, 1, 20, false},
      {"no streams", 0x2, 0, 20, false},    {"no delay", 0x2, 1, 0, false},
      {"bit 1", 0x2, 1, 20, true},          {"bit 2", 0x4, 1, 20, true},
  };
  // Each case gets its own uid, so a record kept for one case can't make the next one look kept.
  uint32_t uid = 1;
  for (const Case& c : cases) {
    webrtc::NytDownlinkFeedbackReport r = proxyDownlink(kAlloc1500);
    r.subscription = c.subscription;
    r.stream_count = c.stream_count;
    r.delay_ms = c.delay_ms;
    pbc_->OnNytFeedback(uid, r, 1000);
    EXPECT_EQ(pbc_->channels().contains(uid), c.kept) << c.name;
    ++uid;
  }
  // Only the two cases whose subscription has neither bit 1 nor bit 2 log this line. The cases
  // without streams or delay are subscribed with 0x2 and are dropped without adding to these
  // counts.
  EXPECT_EQ(log.Count("receive nyt feedback but video muted, subs(1)"), 1);
  EXPECT_EQ(log.Count("receive nyt feedback but video muted, subs(0)"), 1);
}

TEST_F(PeerBitrateController, OnlyACreateReportMakesTheRecordAndTheFirst500MsOnlyCreate) {
  ProxyLogLines log;
  Make();
  // A report without the create flag for an unknown uid leaves no trace. The next call has the
  // same time and figures and differs in the flag alone.
  pbc_->OnNytFeedback(7, proxyDownlink(kAlloc1500, false), 1000);
  EXPECT_FALSE(pbc_->channels().contains(7));
  pbc_->OnNytFeedback(7, proxyDownlink(kAlloc1500), 1000);
  ASSERT_TRUE(pbc_->channels().contains(7));
  EXPECT_EQ(log.Count("[PBC]: create nyt dl feedback uid: 7"), 1);
  pbc_->OnNytFeedback(7, proxyDownlink(kAlloc1500), 1500);  // 500 ms: still starting
  // The reference is read again after the 1501 ms report, so the test relies on the record being
  // updated in place and not replaced.
  const webrtc::NytDownlinkFeedback& dl = *pbc_->channels().at(7).downlink;
  EXPECT_FALSE(dl.started);
  EXPECT_EQ(dl.alloc_kbps, 0u);
  // A record that has not started gives no peer record at all, rather than one with a zero bitrate
  // that could cap the target.
  EXPECT_TRUE(Build(1500).empty());
  pbc_->OnNytFeedback(7, proxyDownlink(kAlloc1500), 1501);
  EXPECT_TRUE(dl.started);
  EXPECT_EQ(dl.alloc_kbps, 1500u);
  const PeerBitrateRecords records = Build(1501);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second.bitrate_bps, 1500000u);
  // The round trip is the report's delay_ms, 20 in the helper's defaults.
  EXPECT_EQ(records[0].second.rtt_ms, 20u);
}

TEST_F(PeerBitrateController, QueueDiscountsTheAllocation) {
  struct Case {
    const char* name;
    uint16_t queue_ms;
    bool discount_mode;
    int32_t factor_pct;
    uint32_t alloc;
  } cases[] = {
      {"no queue", 0, false, 0, 1500},
      {"40 ms: below the threshold", 40, false, 0, 1500},
      {"100 ms: x0.8", 100, false, 0, 1200},
      {"600 ms: to the floor", 600, false, 0, 50},
      // Discount mode takes the downlink estimate alone (none here): the floor.
      {"discount mode", 100, true, 100, 50},
  };
  for (const Case& c : cases) {
    webrtc::CcConfig config;
    config.downlink_discount_mode = c.discount_mode;
    config.downlink_factor_pct = c.factor_pct;
    // A fresh controller per case matters here, since all cases use uid 1 and would otherwise
    // inherit the queue seen by the one before.
    Make(config);
    pbc_->OnNytFeedback(1, proxyDownlink(kAlloc1500, true, c.queue_ms), 1000);
    // Both reports carry the same queue, and this second one is the first to compute an
    // allocation. For 100 ms of queue that is 1500 x 0.8 = 1200, while 600 ms would take it so low
    // that the 50 kbit/s floor applies.
    pbc_->OnNytFeedback(1, proxyDownlink(kAlloc1500, true, c.queue_ms), 1501);
    EXPECT_EQ(pbc_->channels().at(1).downlink->alloc_kbps, c.alloc) << c.name;
  }
}

TEST_F(PeerBitrateController, BadDownlinkFiguresStayInRange) {
  Make();
  // The losses cover a value that is not a number, one below the range and two above it. Together
  // with 16-bit fields at their maximum they check that nothing overflows or wraps.
  const float losses[] = {std::numeric_limits<float>::quiet_NaN(), -3.0f, 7.0f,
                          std::numeric_limits<float>::infinity()};
  uint32_t uid = 1;
  for (float loss : losses) {
    webrtc::NytDownlinkFeedbackReport r = proxyDownlink(65535);
    r.loss = loss;
    r.total_bwe_kbps = 65535;
    r.value_a = r.value_b = r.value_c = 65535;
    r.queueing_ms = 65535;
    pbc_->OnNytFeedback(uid, r, 1000);
    pbc_->OnNytFeedback(uid, r, 1501);
    const webrtc::NytDownlinkFeedback& dl = *pbc_->channels().at(uid).downlink;
    // NaN and negative losses count as no loss, and anything above 1 counts as full loss, 255. One
    // smoothing step takes 3/8 of that, 95.6, cut to 95. The isnan test is needed because NaN < 0
    // is false and would select the wrong expectation.
    const uint8_t expected_loss = std::isnan(loss) || loss < 0 ? 0 : 95;  // 3/8 of 255
    EXPECT_EQ(dl.smoothed_loss_255, expected_loss) << loss;
    EXPECT_GE(dl.alloc_kbps, 50u);  // never below the acc floor
    ++uid;
  }
}

TEST_F(PeerBitrateController, RemoteVosRepeatsChangeNothingAndOldSequencesAreRejected) {
  webrtc::CcConfig config;
  config.downlink_factor_pct = 100;
  Make(config);
  // Starts at the last 16-bit value so that the next sequence, 0, has to be recognised as one step
  // forward and not as 65535 steps back.
  EXPECT_TRUE(pbc_->OnNytRemoteVosFeedback(3, proxyRemoteVos(65535, 800), 1000));
  EXPECT_FALSE(pbc_->OnNytRemoteVosFeedback(3, proxyRemoteVos(65535, 800), 1100)) << "repeat";
  EXPECT_TRUE(pbc_->OnNytRemoteVosFeedback(3, proxyRemoteVos(0, 900), 1200)) << "wrapped is newer";
  EXPECT_EQ(pbc_->channels().at(3).remote_vos->allocated_kbps, 900);
  // From 0 back to 65526 is 10 steps across the wrap, so the report is old and its allocation of
  // 100 must not replace 900.
  EXPECT_FALSE(pbc_->OnNytRemoteVosFeedback(3, proxyRemoteVos(65526, 100), 1300)) << "10 behind";
  EXPECT_EQ(pbc_->channels().at(3).remote_vos->allocated_kbps, 900);
  // The stored sequence is unwrapped: 65535 followed by 0 is kept as 65536. The rejected report
  // has not moved it back.
  EXPECT_EQ(pbc_->channels().at(3).remote_vos->last_sequence, 65536);
  // A jump far ahead is taken as it comes.
  EXPECT_TRUE(pbc_->OnNytRemoteVosFeedback(3, proxyRemoteVos(30000, 700), 1400));
  // An allocation near 2^32 stays within the record's range.
  EXPECT_TRUE(pbc_->OnNytRemoteVosFeedback(3, proxyRemoteVos(30001, 0xFFFFFFF0u), 1500));
  // 0xFFFFFFF0 does not fit a signed 32-bit value. It is held at the maximum, where a plain
  // conversion would turn it negative.
  EXPECT_EQ(pbc_->channels().at(3).remote_vos->allocated_kbps,
            std::numeric_limits<int32_t>::max());
}

TEST_F(PeerBitrateController, RemoteVosQueueDiscount) {
  webrtc::CcConfig config;
  config.downlink_factor_pct = 100;
  config.queue_discount_threshold_ms = 20;
  config.queue_discount_slope = 200;  // 2 per second of queue
  config.queue_smoothing_pct = 100;   // a rising queue is taken at once
  Make(config);
  webrtc::RemoteVosFeedbackReport r = proxyRemoteVos(1, 1000);
  // 50 ms is above the 20 ms threshold, and the discount then covers the whole queue, not just the
  // 30 ms above the threshold: 1 - 0.1 leaves 900, where the excess alone would leave 940.
  r.queueing_ms = 50;  // 1 - 50 x 2 / 1000
  pbc_->OnNytRemoteVosFeedback(4, r, 1000);
  EXPECT_EQ(pbc_->channels().at(4).remote_vos->allocated_kbps, 900);
  // The sequence has to move on, or the second report would be ignored as a repeat and the
  // allocation would stay at 900.
  r.sequence = 2;
  r.queueing_ms = 100;  // deep: the slope x1.5
  pbc_->OnNytRemoteVosFeedback(4, r, 1100);
  EXPECT_EQ(pbc_->channels().at(4).remote_vos->smoothed_queue_ms, 100);
  // The slope is now 2 x 1.5 = 3 per second, so 100 ms takes off 0.3. The factor applies to the
  // reported 1000 and gives 700; applied to the previous result of 900 it would give 630.
  EXPECT_EQ(pbc_->channels().at(4).remote_vos->allocated_kbps, 700);
}

TEST_F(PeerBitrateController, SilentRecordsGoAfter4000Ms) {
  ProxyLogLines log;
  Make();
  // One record of each kind, each under its own uid and all last heard at 1000 ms, so a single
  // pair of times checks the limit for the three of them.
  pbc_->OnNytFeedback(1, proxyDownlink(kAlloc1500), 1000);
  pbc_->OnNytRemoteVosFeedback(2, proxyRemoteVos(1, 500), 1000);
  pbc_->OnAccFeedback(3, std::vector<uint8_t>{0xAA, 0xAA, 4, 2, 0, 0, 100}, 1000);
  ASSERT_EQ(pbc_->channels().size(), 3u);
  // At 5000 ms the records are exactly 4000 ms old and still stay. One millisecond more removes
  // them.
  pbc_->RemoveStale(5000);
  EXPECT_EQ(pbc_->channels().size(), 3u);
  pbc_->RemoveStale(5001);
  EXPECT_TRUE(pbc_->channels().empty());
  EXPECT_EQ(log.Count("[PBC]: remove nyt downlink feedback uid: 1"), 1);
  EXPECT_EQ(log.Count("[PBC]: remove remote bitrate feedback uid: 2"), 1);
  EXPECT_EQ(log.Count("[PBC]: remove acc feedback uid: 3"), 1);
  // Besides the line for its kind of record, each emptied channel logs a line of its own, hence
  // three.
  EXPECT_EQ(log.Count("remove feedback channel uid"), 3);
}

TEST_F(PeerBitrateController, Mode4LimitedBlendsThePreviousBitrateTowardsTheAccBitrate) {
  webrtc::CcConfig config;
  config.e2e_cc_mode = 4;
  Make(config);
  // The peer's acc controller stands at its start rate, 1000 kbit/s.
  pbc_->OnAccFeedback(9, std::vector<uint8_t>{0}, 900);
  // Starts at 1000 ms and yields the first allocation at 1501 ms. The Build at 1600 ms then stores
  // 2000 kbit/s as the previous bitrate, which the blend below starts from. No uplink rates are
  // set yet, so this record is not limited.
  proxyStartDownlink(*pbc_, 9, kAlloc2000, 1000);
  PeerBitrateRecords records = Build(1600);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second.bitrate_bps, 2000000u);
  EXPECT_FALSE(records[0].second.dlink_limited);

  pbc_->OnNytFeedback(9, proxyDownlink(kAlloc1500), 1700);
  pbc_->SetUplinkRates(3000, 2000);  // the allocation is below the uplink target
  records = Build(1700);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].second.dlink_limited);
  // The limited bitrate does not jump to the new allocation of 1500. It goes from the previous
  // 2000 a small step towards the acc controller's 1000: 40 of the 1000 between them, which gives
  // 1960.
  EXPECT_EQ(records[0].second.bitrate_bps, 1960000u);
  ASSERT_TRUE(records[0].second.stats);
}

// The arguments of SetUplinkRates are the transfer rate and the target, in kbit/s. The allocation
// stays at 1500 throughout, so each answer depends only on these rates and on the time since the
// allocation was last below the target.
TEST_F(PeerBitrateController, LimitedStaysWhileTheAllocationIsCloseToTheUplinkTarget) {
  Make();
  proxyStartDownlink(*pbc_, 5, kAlloc1500, 1000);
  pbc_->SetUplinkRates(3000, 2000);
  // The allocation is truly below the target only here. This call at 1600 ms sets the time from
  // which the later, looser conditions are allowed to hold.
  EXPECT_TRUE(Build(1600)[0].second.dlink_limited);  // 1500 < 2000
  pbc_->SetUplinkRates(3000, 1400);
  EXPECT_TRUE(Build(1700)[0].second.dlink_limited) << "1500 < 1400 + 500";
  pbc_->SetUplinkRates(3000, 900);
  // With a target of 900 both bounds fall below the allocation: 900 + 500 = 1400 and 900 x 1.4 =
  // 1260. Passing either one would be enough to stay limited.
  EXPECT_FALSE(Build(1800)[0].second.dlink_limited) << "1500 is neither below 1400 nor 1260";
  pbc_->SetUplinkRates(3000, 1100);
  // The state comes back although the call before answered unlimited and 1500 is above 1100. The
  // looser bounds therefore depend on the time of the last real limit, not on the previous answer.
  EXPECT_TRUE(Build(1900)[0].second.dlink_limited) << "1500 < 1100 x 1.4";
  pbc_->SetUplinkRates(1900, 1400);
  // The target of 1400 alone would keep the peer limited, as it did at 1700 ms. The transfer rate
  // of 1900 is what ends it.
  EXPECT_FALSE(Build(2000)[0].second.dlink_limited) << "the allocation is near the transfer rate";
  pbc_->SetUplinkRates(3000, 1400);
  // 11600 is 10000 ms after the limit at 1600 ms. Had the looser answers at 1700 and 1900 ms
  // renewed that time, the peer would still be limited here. The record itself is long silent but
  // present, because RemoveStale is not called.
  EXPECT_FALSE(Build(11600)[0].second.dlink_limited) << "10 s after the last limit, low loss";
}

TEST_F(PeerBitrateController, SendTimesFollowFramesAndNonFramePacketsLeaveThemAlone) {
  Make();
  pbc_->OnFrameSent(10, 100, 1000);
  pbc_->OnFrameSent(11, 100, 1020);
  EXPECT_EQ(pbc_->latest_frame_id(), 11);
  EXPECT_EQ(pbc_->frame_send_times()[11], 1020);
  // A packet without a frame id counts its bytes only.
  pbc_->OnFrameSent(-1, 100, 1030);
  EXPECT_EQ(pbc_->latest_frame_id(), 11);
  EXPECT_EQ(pbc_->frame_send_times()[10], 1000);
  // A frame id going back restarts the table.
  pbc_->OnFrameSent(3, 100, 1040);
  EXPECT_EQ(pbc_->latest_frame_id(), 3);
  // After the restart the entry for frame 10 reads 0 instead of its old time, so a send time of
  // the earlier numbering can't be matched to a new frame.
  EXPECT_EQ(pbc_->frame_send_times()[10], 0);
  EXPECT_EQ(pbc_->frame_send_times()[3], 1040);
}

TEST_F(PeerBitrateController, Mode5RecordsCarryTheEdgeServerAllocation) {
  webrtc::CcConfig config;
  config.e2e_cc_mode = 5;
  config.downlink_factor_pct = 100;
  Make(config);
  webrtc::RemoteVosFeedbackReport r = proxyRemoteVos(1, 600, 40, 40);
  r.sub_streams = {1, 2};
  pbc_->OnNytRemoteVosFeedback(6, r, 1000);
  proxyStartDownlink(*pbc_, 7, kAlloc1500, 1000);  // no remote record: nothing in mode 5
  // The sender's own loss, 51 of 255 or 20 percent, and its own round trip of 10 ms. Both are
  // combined with the figures of the remote report.
  pbc_->SetOwnFigures(51, 10);
  const PeerBitrateRecords records = Build(1600);
  ASSERT_EQ(records.size(), 1u);
  const PeerBitrateRecord& rec = records[0].second;
  EXPECT_EQ(records[0].first, 6u);
  EXPECT_FALSE(rec.dlink_limited);
  // The own round trip of 10 ms plus the 40 ms delay of the report.
  EXPECT_EQ(rec.rtt_ms, 50u);
  // 51 + trunc(5% x 204); the stored loss is the smoothed 40 / 8 = 5%.
  EXPECT_EQ(rec.loss_255, 61);
  // The two losses combine like two hops in a row. The remote 5 percent applies only to what
  // survives the first hop, 255 - 51 = 204; that gives 10.2, cut to 10, and 61 in all.
  EXPECT_EQ(rec.feedback.allocated_kbps, 600);
  EXPECT_EQ(rec.feedback.sub_stream_types.size(), 2u);
  EXPECT_TRUE(rec.stats);
}

// ---------------------------------------------------------------- aggregators

NetworkControlUpdate proxyMainUpdate(int64_t target_bps, float loss = 0, int64_t rtt_ms = 50) {
  // Only the target is filled in. A pacer config in an aggregator's output was therefore put there
  // by the aggregator and not passed on from this update.
  NetworkControlUpdate update;
  webrtc::TargetTransferRate t;
  t.at_time = Timestamp::Millis(1000);
  t.target_rate = DataRate::BitsPerSec(target_bps);
  t.network_estimate.loss_rate_ratio = loss;
  t.network_estimate.round_trip_time = TimeDelta::Millis(rtt_ms);
  update.target_rate = t;
  return update;
}

PeerBitrateRecord proxyRecord(uint32_t bps, bool limited, int32_t remote_bwe_kbps = 0,
                              uint8_t loss = 0, uint32_t rtt_ms = 80) {
  // Statistics and sub-streams stay unset, so a record made here adds nothing to the merged
  // statistics or to the peer feedback unless a test fills them in. Both loss fields get the same
  // value.
  PeerBitrateRecord r;
  r.bitrate_bps = bps;
  r.dlink_limited = limited;
  r.remote_bwe_kbps = remote_bwe_kbps;
  r.loss_255 = loss;
  r.max_loss_255 = loss;
  r.rtt_ms = rtt_ms;
  return r;
}

TEST(PeerUpdateAggregator, WithoutRecordsOrTargetTheMainUpdatePassesUnchanged) {
  webrtc::PeerUpdateAggregator agg{webrtc::CcConfig{}};
  const NetworkControlUpdate main = proxyMainUpdate(800000);
  const NetworkControlUpdate out = agg.Aggregate(main, {}, {});
  ASSERT_TRUE(out.target_rate);
  EXPECT_EQ(out.target_rate->target_rate, main.target_rate->target_rate);
  EXPECT_FALSE(out.pacer_config);
  const PeerBitrateRecords records = {{1, proxyRecord(100000, true)}};
  // A limited record can lower a target but can't stand in for one: without a main target the
  // answer has none either.
  EXPECT_FALSE(agg.Aggregate(NetworkControlUpdate{}, {}, records).target_rate);
}

TEST(PeerUpdateAggregator, LimitedPeersCapTheTargetAndTheHigherOfTwoDecides) {
  struct Case {
    const char* name;
    PeerBitrateRecords records;
    int64_t target_bps;
    bool limited;
  } cases[] = {
      {"one limited below", {{1, proxyRecord(300000, true, 350)}}, 300000, true},
      {"one unlimited below", {{1, proxyRecord(300000, false, 350)}}, 800000, false},
      {"one limited above", {{1, proxyRecord(900000, true, 950)}}, 800000, true},
      {"two limited", {{1, proxyRecord(300000, true, 350)}, {2, proxyRecord(500000, true, 550)}},
       500000, true},
      {"two limited, higher first",
       {{1, proxyRecord(500000, true, 550)}, {2, proxyRecord(300000, true, 350)}}, 500000, true},
  };
  for (const Case& c : cases) {
    // A new aggregator per case, since it reports a last output and must not carry one over from
    // the case before.
    webrtc::PeerUpdateAggregator agg{webrtc::CcConfig{}};
    const NetworkControlUpdate out = agg.Aggregate(proxyMainUpdate(800000), {}, c.records);
    ASSERT_TRUE(out.target_rate) << c.name;
    const webrtc::NetworkParams& params = out.target_rate->network_params;
    EXPECT_EQ(out.target_rate->target_rate.bps(), c.target_bps) << c.name;
    // The flag tells whether the deciding peer is limited, not whether it lowered the target. In
    // the case at 900 kbit/s it is set although the target stays at the main controller's 800.
    EXPECT_EQ(params.min_target_limited, c.limited) << c.name;
    EXPECT_EQ(params.active_feedback_count, static_cast<int32_t>(c.records.size())) << c.name;
    ASSERT_TRUE(params.peer_stats) << c.name;
    EXPECT_EQ(params.peer_stats->last_output_bps, c.target_bps) << c.name;
    ASSERT_TRUE(out.pacer_config) << c.name;
    // The pacer may send one second's worth of the final target in each one-second window. A
    // target of 300000 bit/s gives 37500 bytes.
    EXPECT_EQ(out.pacer_config->data_window.bytes(), c.target_bps / 8) << c.name;
    EXPECT_EQ(out.pacer_config->time_window.us(), 1000000) << c.name;
    EXPECT_EQ(params.peer_summary.size(), c.records.size()) << c.name;
  }
}

TEST(PeerUpdateAggregator, TheBestPeerSetsLossRoundTripAndSmallestAllocation) {
  webrtc::PeerUpdateAggregator agg{webrtc::CcConfig{}};
  // The peer's loss of 51 of 255, or 0.2, and its round trip of 120 ms are both worse than the
  // main update's 0.1 and 50 ms, so the expectations can tell whose figures were taken.
  const PeerBitrateRecords records = {{4, proxyRecord(300000, true, 320, 51, 120)}};
  const NetworkControlUpdate out = agg.Aggregate(proxyMainUpdate(800000, 0.1f, 50), {}, records);
  const webrtc::TargetTransferRate& t = *out.target_rate;
  EXPECT_FLOAT_EQ(t.network_estimate.loss_rate_ratio, 51.0f / 255.0f);
  EXPECT_EQ(t.network_estimate.round_trip_time.ms(), 120);
  // The smallest allocation comes from the record's remote_bwe_kbps, 320, and not from its bitrate
  // of 300.
  EXPECT_EQ(t.network_params.min_target_kbps, 320u);
  const webrtc::NetworkParams::PeerSummary& s = t.network_params.peer_summary.at(4);
  EXPECT_EQ(s.delay_ms, 120);
  EXPECT_EQ(s.loss_pct, 20);
  EXPECT_EQ(s.bitrate_kbps, 300u);
}

TEST(PeerUpdateAggregator, PeerStatisticsMergeAndSubStreamRecordsGoToPeerFeedback) {
  webrtc::PeerUpdateAggregator agg{webrtc::CcConfig{}};
  PeerBitrateRecord a = proxyRecord(300000, true);
  a.stats = webrtc::VosCcStats{};
  a.stats->receive_kbps = 280;
  a.stats->dl_rtt_ms = 90;
  a.stats->loss_br_3 = 7;
  a.stats->shallow_buffer_limited = 1;
  PeerBitrateRecord b = proxyRecord(400000, false);
  b.stats = webrtc::VosCcStats{};
  b.stats->receive_kbps = 390;
  // The peer with the higher bitrate has the lower round trip, so the merged value of 90 shows
  // that this field takes the worst peer while others follow the better one.
  b.stats->dl_rtt_ms = 40;
  b.stats->avg_rtt_ms = 33;
  // This record has sub-streams but no statistics. It is the only one to appear in the peer
  // feedback, and it leaves the merged statistics as the other two make them.
  PeerBitrateRecord c = proxyRecord(200000, true);
  c.feedback.allocated_kbps = 200;
  c.feedback.sub_stream_types = {{1, 1}};
  const NetworkControlUpdate out =
      agg.Aggregate(proxyMainUpdate(800000), {}, {{1, a}, {2, b}, {3, c}});
  const webrtc::TargetTransferRate& t = *out.target_rate;
  const webrtc::VosCcStats& merged = *t.network_params.peer_stats;
  EXPECT_EQ(merged.dl_rtt_ms, 90);
  EXPECT_EQ(merged.loss_br_2, 7);
  EXPECT_EQ(merged.shallow_buffer_limited, 1);
  EXPECT_EQ(merged.receive_kbps, 390);  // from the peer with the higher bitrate
  EXPECT_EQ(merged.avg_rtt_ms, 33);
  EXPECT_EQ(t.network_params.peer_summary.at(2).receive_kbps, 390);
  ASSERT_EQ(t.peer_feedback.size(), 1u);
  EXPECT_EQ(t.peer_feedback.at(3).allocated_kbps, 200);
  // The best is the unlimited 400 kbit/s peer: nothing caps the target.
  EXPECT_EQ(t.target_rate.bps(), 800000);
  EXPECT_FALSE(t.network_params.min_target_limited);
}

TEST(PeerUpdateAggregator, FixEncodeAboveThePeerLimitGivesLevelZeroAndOneLine) {
  ProxyLogLines log;
  webrtc::CcConfig config;
  config.fix_encode_peer_limit = 2;
  config.encode_level_cap = 6;
  webrtc::PeerUpdateAggregator agg{config};
  // Two peers are exactly at the limit of 2, which does not yet switch fix encode on. The level of
  // 5 is one below the cap of 6.
  const PeerBitrateRecords two = {{1, proxyRecord(900000, false)}, {2, proxyRecord(900000, false)}};
  EXPECT_EQ(agg.Aggregate(proxyMainUpdate(800000), {}, two).target_rate->network_params.encode_level,
            5);
  PeerBitrateRecords three = two;
  three.emplace_back(3, proxyRecord(900000, false));
  // The state is reached in the first round. The other rounds repeat the same input to show that
  // the log line is written on the change and not on each aggregation.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        agg.Aggregate(proxyMainUpdate(800000), {}, three).target_rate->network_params.encode_level, 0);
  }
  EXPECT_TRUE(agg.fix_encode_active());
  EXPECT_EQ(log.Count("Enable fix encode struct. active feedback count 3"), 1);
  EXPECT_EQ(log.Count("Enable fix encode struct"), 1);
  // Falling back to the limit is enough to switch it off again, with one line for that change as
  // well.
  agg.Aggregate(proxyMainUpdate(800000), {}, two);
  EXPECT_EQ(log.Count("Disable fix encode struct. active feedback count 2"), 1);
}

TEST(PeerUpdateAggregator, FixEncodeLevels) {
  // Without loss the level is the lower of the peer's level and the cap less one: a cap of 3 turns
  // 5 into 2, while a peer level of 1 stays 1. A cap of 0 gives 0 and not -1. Some loss gives 1
  // here, and heavy loss or the forced flag gives 0.
  struct Case {
    const char* name;
    int32_t cap;
    int32_t forced;
    int32_t max_loss;
    int32_t level;
    int32_t expected;
  } cases[] = {
      {"no loss", 6, 0, 0, 5, 5},       {"the cap", 3, 0, 0, 5, 2},
      {"some loss", 6, 0, 5, 5, 1},     {"heavy loss", 6, 0, 60, 5, 0},
      {"peer level", 6, 0, 0, 1, 1},    {"forced", 6, 1, 0, 5, 0},
      {"no cap", 0, 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    webrtc::CcConfig config;
    config.encode_level_cap = c.cap;
    config.fix_encode_forced = c.forced;
    // With a limit of 10 and one active peer the count can't switch fix encode on, so the results
    // come from loss, level, cap and the forced flag alone.
    config.fix_encode_peer_limit = 10;
    webrtc::PeerUpdateAggregator agg{config};
    EXPECT_EQ(agg.FixEncode(c.max_loss, c.level, 1), c.expected) << c.name;
  }
}

TEST(PeerUpdateAggregator, UnknownAggregatorTypeDies) {
  EXPECT_NE(dynamic_cast<webrtc::PeerUpdateAggregator*>(
                webrtc::CreateUpdateAggregator(1, webrtc::CcConfig{}).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<webrtc::PeerTargetAggregator*>(
                webrtc::CreateUpdateAggregator(0, webrtc::CcConfig{}).get()),
            nullptr);
  // The call runs in a child process of the death test, so the abort ends that process and not the
  // test run.
  EXPECT_DEATH(webrtc::CreateUpdateAggregator(2, webrtc::CcConfig{}), "unreachable code");
}

// A peer controller slot whose last update carries `bps` (none for 0).
webrtc::PeerControllerState proxyPeerState(int64_t bps, int64_t rtt_ms = 50, float loss = 0) {
  // A rate of 0 leaves the last update empty, as for a controller that has not answered with a
  // target yet. The round trip comes before the loss here, the other way round from
  // proxyMainUpdate.
  webrtc::PeerControllerState s;
  if (bps != 0) s.last_update = proxyMainUpdate(bps, loss, rtt_ms);
  return s;
}

TEST(PeerTargetAggregator, TheLowerOfMainAndBestPeerWins) {
  webrtc::PeerTargetAggregator agg;
  EXPECT_FALSE(agg.Aggregate(NetworkControlUpdate{}, {}, {}).target_rate);
  webrtc::PeerControllerMap peers;
  // The best peer is the one with the highest target, so 300000 is compared with the main target
  // and the peer at 200000 does not hold the call down.
  peers.emplace(10, proxyPeerState(300000, 120, 0.05f));
  peers.emplace(11, proxyPeerState(200000));
  NetworkControlUpdate out = agg.Aggregate(proxyMainUpdate(800000, 0.01f, 40), peers, {});
  ASSERT_TRUE(out.target_rate);
  EXPECT_EQ(out.target_rate->target_rate.bps(), 300000);
  EXPECT_EQ(out.target_rate->network_estimate.round_trip_time.ms(), 120);
  EXPECT_FLOAT_EQ(out.target_rate->network_estimate.loss_rate_ratio, 0.05f);
  // The main target below the best peer's wins, with the worse figures.
  out = agg.Aggregate(proxyMainUpdate(250000, 0.01f, 40), peers, {});
  // The rate comes from the main update, but the round trip of 120 ms is still the peer's, since
  // it is worse than the main controller's 40 ms.
  EXPECT_EQ(out.target_rate->target_rate.bps(), 250000);
  EXPECT_EQ(out.target_rate->network_estimate.round_trip_time.ms(), 120);
  // Without a new main target the last one stands in.
  out = agg.Aggregate(NetworkControlUpdate{}, peers, {});
  // The 250000 of the call before is remembered. An event that brings no new main target must not
  // let the result rise to the peers' 300000.
  EXPECT_EQ(out.target_rate->target_rate.bps(), 250000);
}

TEST(PeerTargetAggregator, PeersKeepTheirLastTargetUntilTheyGo) {
  webrtc::PeerTargetAggregator agg;
  webrtc::PeerControllerMap peers;
  peers.emplace(10, proxyPeerState(300000));
  agg.Aggregate(proxyMainUpdate(800000), peers, {});
  // The peer's newest answer carries no target: its stored one counts.
  peers.at(10).last_update = NetworkControlUpdate{};
  EXPECT_EQ(agg.Aggregate(proxyMainUpdate(800000), peers, {}).target_rate->target_rate.bps(),
            300000);
  // Once a peer has left the map its stored target has to go as well, or a departed peer would go
  // on capping the call.
  peers.clear();
  EXPECT_EQ(agg.Aggregate(proxyMainUpdate(800000), peers, {}).target_rate->target_rate.bps(),
            800000);
  EXPECT_TRUE(agg.peer_targets().empty());
}

// ---------------------------------------------------------------- CcProxyController

// The main controller, scripted: every answer carries `next_bps` when set.
class ScriptedMain final : public webrtc::NetworkControllerInterface {
 public:
  // The counters live outside the controller because the proxy takes ownership of it. The test can
  // thus read them without reaching into an object it does not own.
  struct Calls {
    int process = 0;
    int feedback = 0;
    int acc = 0;
    int sent = 0;
    std::vector<bool> reserved;
  };
  explicit ScriptedMain(Calls* calls) : calls_(calls) {}
  // 0 makes Answer return an update without a target. Tests change this through the raw pointer
  // kept in the fixture, and the next answer uses the new value.
  int64_t next_bps = 800000;

  NetworkControlUpdate Answer() const {
    if (next_bps == 0) return {};
    return proxyMainUpdate(next_bps);
  }
  NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability) override { return Answer(); }
  NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange) override { return Answer(); }
  NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval) override {
    ++calls_->process;
    return Answer();
  }
  NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport) override { return {}; }
  NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate) override { return {}; }
  NetworkControlUpdate OnSentPacket(webrtc::SentPacket) override {
    ++calls_->sent;
    return Answer();
  }
  NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig) override { return {}; }
  NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints) override {
    return Answer();
  }
  NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport) override { return {}; }
  NetworkControlUpdate OnTransportPacketsFeedback(const webrtc::TransportPacketsFeedback&) override {
    ++calls_->feedback;
    return Answer();
  }
  NetworkControlUpdate OnAccFeedback(const webrtc::AccFeedbackReport&) override {
    ++calls_->acc;
    return Answer();
  }
  NetworkControlUpdate OnPeerRateReport(const webrtc::PeerRateReport&) override { return {}; }
  // Answers without a target, so a target that the proxy returns for a peer's report has to come
  // from what it stored of an earlier main answer.
  NetworkControlUpdate OnNytFeedback(Timestamp, uint32_t,
                                     const webrtc::NytDownlinkFeedbackReport&) override {
    return {};
  }
  // Keeps each flag in order of arrival, so a test can check both that nothing was sent and what
  // was sent last.
  void OnReservedNotification(bool flag) override { calls_->reserved.push_back(flag); }
  void SetPeerRateLimits(std::optional<int32_t>, std::optional<int32_t>) override {}
  NetworkControlUpdate OnNytRemoteVosFeedback(uint32_t, const webrtc::RemoteVosFeedbackReport&,
                                              Timestamp) override {
    return {};
  }
  void SetEnd2EndBwe(bool) override {}

 private:
  Calls* const calls_;
};

class ScriptedMainFactory final : public webrtc::NetworkControllerFactoryInterface {
 public:
  // The counters are shared by the controllers this factory makes and must outlive them. The
  // interval is a parameter so that one main controller can be slower and another faster than the
  // proxy's own second.
  ScriptedMainFactory(ScriptedMain::Calls* calls, int64_t interval_us)
      : calls_(calls), interval_us_(interval_us) {}
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig) override {
    return std::make_unique<ScriptedMain>(calls_);
  }
  TimeDelta GetProcessInterval() const override { return TimeDelta::Micros(interval_us_); }

 private:
  ScriptedMain::Calls* const calls_;
  const int64_t interval_us_;
};

// The defaults switch the peers' limits on and choose aggregator type 1, the one working from peer
// records. A test names only the options it departs from.
struct ProxyOptions {
  bool end2end = true;
  int32_t aggregator_type = 1;
  int32_t e2e_cc_mode = 0;
  int32_t downlink_factor_pct = 100;
};

class CcProxyController : public ::testing::Test {
 protected:
  void Make(const ProxyOptions& options = {}) {
    webrtc::CcConfig config;
    config.end2end_bwe = options.end2end;
    config.e2e_cc_mode = options.e2e_cc_mode;
    config.downlink_factor_pct = options.downlink_factor_pct;
    webrtc::NetworkControllerConfig nc;
    nc.constraints.at_time = Now();
    nc.constraints.min_data_rate = DataRate::BitsPerSec(30000);
    nc.constraints.max_data_rate = DataRate::BitsPerSec(3000000);
    nc.starting_bandwidth = DataRate::BitsPerSec(300000);
    auto main = std::make_unique<ScriptedMain>(&calls_);
    // The raw pointer has to be taken before the move, which leaves the local one empty. It stays
    // valid only as long as the proxy it was handed to, and a further Make replaces both.
    main_ = main.get();
    proxy_ = std::make_unique<webrtc::CcProxyController>(&clock_, nullptr, nc, std::move(main),
                                                         options.aggregator_type, config);
  }
  Timestamp Now() const { return Timestamp::Micros(clock_.TimeInMicroseconds()); }
  // Stamps the event with the current simulated time but does not advance the clock. Two calls in
  // a row happen at the same instant, so tests move the clock themselves where time matters.
  NetworkControlUpdate Tick() {
    webrtc::ProcessInterval tick;
    tick.at_time = Now();
    return proxy_->OnProcessInterval(tick);
  }
  NetworkControlUpdate Downlink(uint32_t uid, uint16_t total_alloc) {
    return proxy_->OnNytFeedback(Now(), uid, proxyDownlink(total_alloc));
  }
  // One transport-wide feedback from `ssrc`: `n` packets 5 ms apart,
  // received with a steady 40 ms one-way delay.
  NetworkControlUpdate Feedback(uint32_t ssrc, int n = 10) {
    webrtc::TransportPacketsFeedback fb;
    fb.feedback_ssrc = ssrc;
    fb.feedback_time = Now();
    const int64_t now_ms = clock_.TimeInMilliseconds();
    for (int i = 0; i < n; ++i) {
      webrtc::PacketResult r;
      webrtc::SentPacket sent;
      // With 10 packets the last is sent 55 ms and received 15 ms before the feedback. Up to 13
      // packets fit; a fourteenth would be received 5 ms after the time of the feedback that
      // reports it.
      sent.send_time = Timestamp::Millis(now_ms - 100 + 5 * i);
      sent.size = DataSize::Bytes(1000);
      // The counter runs on across calls and senders, so no two packets of a test share a sequence
      // number.
      sent.sequence_number = ++sequence_;
      r.sent_packet = sent;
      r.receive_time = Timestamp::Millis(now_ms - 60 + 5 * i);
      fb.packet_feedbacks.push_back(r);
    }
    return proxy_->OnTransportPacketsFeedback(fb);
  }

  // Starts at 100 s, which keeps the send times that Feedback places 100 ms in the past well above
  // zero.
  webrtc::SimulatedClock clock_{100000000};
  ScriptedMain::Calls calls_;
  ScriptedMain* main_ = nullptr;
  std::unique_ptr<webrtc::CcProxyController> proxy_;
  int64_t sequence_ = 0;
};

TEST_F(CcProxyController, End2EndOffGivesTheMainUpdateUnchanged) {
  Make({.end2end = false});
  Tick();
  // The two downlink reports are 600 ms apart, past the 500 ms starting phase, so the peer has a
  // working allocation and is left out only because the switch is off.
  clock_.AdvanceTimeMilliseconds(1000);
  Downlink(5, kAlloc1500);
  clock_.AdvanceTimeMilliseconds(600);
  Downlink(5, kAlloc1500);
  proxy_->SetPeerRateLimits(3000000, 2000000);
  const NetworkControlUpdate out = Tick();
  ASSERT_TRUE(out.target_rate);
  EXPECT_EQ(out.target_rate->target_rate.bps(), 800000);
  // The rate alone would prove little, because the peer's 1500 kbit/s is above the main 800
  // anyway. The missing peer statistics show that the peer records did not touch the update.
  EXPECT_FALSE(out.target_rate->network_params.peer_stats);
  EXPECT_TRUE(calls_.reserved.empty()) << "the main controller hears of records only with end2end";
  EXPECT_EQ(proxy_->final_target_bps(), 800000);
}

TEST_F(CcProxyController, End2EndOnCapsTheTargetByALimitedPeer) {
  ProxyLogLines log;
  Make();
  EXPECT_EQ(log.Count("new cc framework enabled"), 1);
  Tick();
  Downlink(5, kAlloc1500);
  clock_.AdvanceTimeMilliseconds(600);
  // The uplink target of 2000 kbit/s is above the allocation of 1500, which is what marks the peer
  // as limited. Without it the peer would not cap the target.
  proxy_->SetPeerRateLimits(3000000, 2000000);  // the uplink target is above the peer
  Downlink(5, kAlloc1500);
  const NetworkControlUpdate out = Tick();
  ASSERT_TRUE(out.target_rate);
  EXPECT_EQ(out.target_rate->target_rate.bps(), 800000) << "1500 kbit/s is above the main target";
  // Raises the main target above the peer's allocation, so the limit that was already there now
  // takes effect: the lower of 2500 and 1500 kbit/s.
  main_->next_bps = 2500000;
  const NetworkControlUpdate capped = Tick();
  EXPECT_EQ(capped.target_rate->target_rate.bps(), 1500000);
  EXPECT_TRUE(capped.target_rate->network_params.min_target_limited);
  EXPECT_EQ(proxy_->final_target_bps(), 1500000);
  ASSERT_FALSE(calls_.reserved.empty());
  EXPECT_TRUE(calls_.reserved.back());
  // Switched off at run time: the main controller's answer again.
  proxy_->SetEnd2EndBwe(false);
  // The peer's record still exists at this point. The switch alone decides whether it counts.
  EXPECT_EQ(Tick().target_rate->target_rate.bps(), 2500000);
}

TEST_F(CcProxyController, AggregatorTypeTwoDies) {
  // Make runs in the child process here, so the fixture in this process still has no proxy and the
  // next Make starts from scratch.
  EXPECT_DEATH(Make({.aggregator_type = 2}), "unreachable code");
  Make({.aggregator_type = 0});
  EXPECT_NE(dynamic_cast<const webrtc::PeerTargetAggregator*>(&proxy_->aggregator()), nullptr);
}

TEST_F(CcProxyController, SetEnd2EndBweLogsOnlyChanges) {
  ProxyLogLines log;
  Make({.end2end = false});
  proxy_->SetEnd2EndBwe(false);
  EXPECT_EQ(log.Count("update end2endBWE flag"), 0);
  proxy_->SetEnd2EndBwe(true);
  proxy_->SetEnd2EndBwe(true);
  EXPECT_EQ(log.Count("update end2endBWE flag 1"), 1);
  EXPECT_TRUE(proxy_->end2end_bwe());
}

TEST_F(CcProxyController, PeerControllersStartAtTheFinalTargetAndGoAfter30001Ms) {
  Make();
  main_->next_bps = 640000;
  // Sets the final target before there are peers. A new peer controller starts from that value, so
  // the feedback has to come after this tick.
  Tick();
  ASSERT_EQ(proxy_->final_target_bps(), 640000);
  Feedback(0x1111);
  ASSERT_EQ(proxy_->peers().size(), 1u);
  EXPECT_EQ(calls_.feedback, 0) << "the main controller does not see transport feedback";
  const int64_t fed_at = clock_.TimeInMilliseconds();
  Tick();  // the new controller's first target
  const NetworkControlUpdate& first = proxy_->peers().at(0x1111).last_update;
  ASSERT_TRUE(first.target_rate);
  // A tenth of leeway, because the first target comes from a running estimator and need not equal
  // the start rate to the bit.
  EXPECT_NEAR(static_cast<double>(first.target_rate->target_rate.bps()), 640000.0, 64000.0);
  // Another sender gets its own controller.
  clock_.AdvanceTimeMilliseconds(1000);
  Feedback(0x2222);
  EXPECT_EQ(proxy_->peers().size(), 2u);

  // Moves to exactly 30000 ms after the first feedback, taking off the second already spent. At
  // that age the controller still stays, and one millisecond more removes it at the next tick.
  clock_.AdvanceTimeMilliseconds(fed_at + 30000 - clock_.TimeInMilliseconds());
  Tick();
  EXPECT_TRUE(proxy_->peers().contains(0x1111));
  clock_.AdvanceTimeMilliseconds(1);
  Tick();
  EXPECT_FALSE(proxy_->peers().contains(0x1111));
  EXPECT_TRUE(proxy_->peers().contains(0x2222));
}

TEST_F(CcProxyController, EventsReachTheRightControllers) {
  Make();
  webrtc::SentPacket sent;
  sent.send_time = Now();
  sent.size = DataSize::Bytes(300);
  sent.media_packet_id = 4;
  const NetworkControlUpdate answer = proxy_->OnSentPacket(sent);
  // The main controller did answer with 800000, and the proxy kept it as its main update, as
  // checked below. Only the return value for this event is empty.
  EXPECT_FALSE(answer.target_rate) << "a sent packet answers the default update";
  EXPECT_EQ(calls_.sent, 1);
  EXPECT_EQ(proxy_->pbc().latest_frame_id(), 4);
  EXPECT_EQ(proxy_->main_update().target_rate->target_rate.bps(), 800000);

  webrtc::AccFeedbackReport acc;
  acc.at_time = Now();
  // User 0 is the main uplink: the message goes to the main controller and creates no peer
  // channel. Any other id, such as 77 below, goes to that peer's channel and leaves the main count
  // at 1.
  acc.user_id = 0;
  acc.message = {0xAA, 0xAA, 4, 2, 0, 0, 100};
  proxy_->OnAccFeedback(acc);
  EXPECT_EQ(calls_.acc, 1);
  EXPECT_TRUE(proxy_->pbc().channels().empty());
  acc.user_id = 77;
  proxy_->OnAccFeedback(acc);
  EXPECT_EQ(calls_.acc, 1);
  ASSERT_TRUE(proxy_->pbc().channels().contains(77));
  EXPECT_TRUE(proxy_->pbc().channels().at(77).acc);

  webrtc::StreamsConfig streams;
  streams.at_time = Now();
  proxy_->OnStreamsConfig(streams);
  // A streams config that names no rates gives the acc range of 50 kbit/s to 100 Mbit/s, not the
  // 30 kbit/s to 3 Mbit/s that Make handed to the constructor.
  EXPECT_EQ(proxy_->pbc().acc_max_bps(), 100000000);
  EXPECT_EQ(proxy_->pbc().acc_min_bps(), 50000);
  webrtc::TargetRateConstraints constraints;
  constraints.at_time = Now();
  constraints.min_data_rate = DataRate::BitsPerSec(70000);
  // An unbounded maximum becomes the finite 100 Mbit/s, while the minimum of 70000 is above 50000
  // and is taken as it is.
  constraints.max_data_rate = DataRate::Infinity();
  proxy_->OnTargetRateConstraints(constraints);
  EXPECT_EQ(proxy_->pbc().acc_max_bps(), 100000000);
  EXPECT_EQ(proxy_->pbc().acc_min_bps(), 70000);
}

TEST_F(CcProxyController, RemoteVosRepeatAnswersTheDefaultUpdate) {
  Make();
  // Gives the proxy a main target to store. The scripted controller answers remote reports without
  // one, so the first report below could not return a target otherwise.
  Tick();
  const webrtc::RemoteVosFeedbackReport r = proxyRemoteVos(1, 600);
  EXPECT_TRUE(proxy_->OnNytRemoteVosFeedback(8, r, Now()).target_rate);
  // The same sequence again changes nothing, so the proxy returns an empty update instead of
  // repeating the target.
  EXPECT_FALSE(proxy_->OnNytRemoteVosFeedback(8, r, Now()).target_rate);
}

TEST_F(CcProxyController, PeerLimitsNeverTakeTheTargetBelowTheConfiguredMinimum) {
  Make();
  webrtc::TargetRateConstraints constraints;
  constraints.at_time = Now();
  constraints.min_data_rate = DataRate::BitsPerSec(100000);
  constraints.max_data_rate = DataRate::BitsPerSec(3000000);
  proxy_->OnTargetRateConstraints(constraints);
  proxy_->SetPeerRateLimits(3000000, 2000000);
  // An allocation that works out below zero, a NaN loss, a huge queue.
  webrtc::NytDownlinkFeedbackReport r = proxyDownlink(10);
  r.loss = std::numeric_limits<float>::quiet_NaN();
  r.queueing_ms = 65535;
  proxy_->OnNytFeedback(Now(), 5, r);
  clock_.AdvanceTimeMilliseconds(600);
  proxy_->OnNytFeedback(Now(), 5, r);
  const NetworkControlUpdate out = Tick();
  ASSERT_TRUE(out.target_rate);
  // The result is the minimum of the constraints, neither the main controller's 800000 nor
  // anything derived from the bad figures.
  EXPECT_EQ(out.target_rate->target_rate.bps(), 100000);
}

TEST_F(CcProxyController, ProcessIntervalIsAtLeastOneSecond) {
  // Declared before the cases because the scripted factories keep a pointer to it.
  ScriptedMain::Calls calls;
  struct Case {
    const char* name;
    std::unique_ptr<webrtc::NetworkControllerFactoryInterface> main;
    int64_t expected_us;
  };
  Case cases[] = {
      {"remote estimate", std::make_unique<webrtc::RemoteEstimateNetworkControllerFactory>(),
       1000000},
      {"vos", std::make_unique<webrtc::VosNetworkControllerFactory>(webrtc::CcConfig{}), 1000000},
      {"slower main", std::make_unique<ScriptedMainFactory>(&calls, 2500000), 2500000},
  };
  for (Case& c : cases) {
    // The main factory is moved out of the case, which is why the loop takes a mutable reference.
    // No controller is created here, only the interval is asked for, so the clock can be null.
    webrtc::CcProxyControllerFactory factory(nullptr, nullptr, std::move(c.main), 1,
                                             webrtc::CcConfig{});
    EXPECT_EQ(factory.GetProcessInterval().us(), c.expected_us) << c.name;
  }
  webrtc::SimulatedClock clock(5000000);
  webrtc::CcProxyControllerFactory factory(
      &clock, nullptr, std::make_unique<ScriptedMainFactory>(&calls, 500000), 1, webrtc::CcConfig{});
  std::unique_ptr<webrtc::NetworkControllerInterface> proxy = factory.Create({});
  webrtc::ProcessInterval tick;
  // The same instant as the simulated clock, so the event and the proxy's own clock agree.
  tick.at_time = Timestamp::Micros(5000000);
  EXPECT_EQ(proxy->OnProcessInterval(tick).target_rate->target_rate.bps(), 800000);
  // The tick was passed on to the main controller exactly once, through a proxy made by the
  // factory and not built by hand as in the fixture.
  EXPECT_EQ(calls.process, 1);
}

}  // namespace
