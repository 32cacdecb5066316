#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/address.h"
#include "base/packer.h"
#include "fakes/vos_scripted_client.h"
#include "rtc/call/call_signals.h"
#include "rtc/signaling/vos_link_stats.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

// Its own namespace: the fixture shares its name with the class under test.
namespace zorva::rtc::link_stats_tests {
namespace {

// The link statistics' view of a call: a signal bank and the figures the
// peer manager and call manager were given.
class LinkStatsCall : public VosLinkStatsPort {
 public:
  CallSignals* callSignals() override { return &signals; }
  void recomputeCallRtt() override { ++rttRecomputes; }
  void updatePeerValue(uint32_t uid, uint16_t value) override { peers.push_back({uid, value}); }
  void updateLinkRtt(uint16_t rtt) override { linkRtts.push_back(rtt); }

  CallSignals signals;
  int rttRecomputes = 0;
  std::vector<std::pair<uint32_t, uint16_t>> peers;
  std::vector<uint16_t> linkRtts;
};

using Stats = ::zorva::rtc::QosTrafficStats;

// Every case runs on the virtual clock: samples are ticks apart exactly.
class QosTrafficStats : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(5000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }
};

TEST_F(QosTrafficStats, MeterNeedsMoreThanThirtySentAndKeepsItsBaselineUntilThen) {
  TrafficMeter meter(0, "AudioUp");
  QosSample s;
  EXPECT_FALSE(meter.logQos(30, 29, &s));
  EXPECT_EQ(0, s.level);
  EXPECT_EQ(0, s.loss);
  EXPECT_EQ(30, s.sent);
  EXPECT_TRUE(meter.logQos(70, 69, &s));  // all 70 count
  EXPECT_EQ(70, s.sent);
  EXPECT_EQ(69, s.received);
  EXPECT_EQ(2, s.loss);  // 1 of 70, rounded up
  EXPECT_EQ(2, s.level);
  EXPECT_FALSE(meter.logQos(nullptr));
}

struct MeterCase {
  uint32_t sent;
  uint32_t received;
  int32_t loss;
  int32_t level;
  bool accepted;
};

TEST_F(QosTrafficStats, MeterLossAndLevelTable) {
  const MeterCase cases[] = {
      {100, 89, 11, 3, true},  {100, 101, 0, 1, true}, {100, 100, 0, 1, true},
      {100, 91, 9, 2, true},   {100, 51, 49, 4, true}, {100, 50, 50, 5, true},
      {31, 0, 100, 5, true},   {10, 0, 0, 0, false},
      // Peer counters far apart: the loss is held to 100 instead of
      // overflowing (a received change that wrapped reads as negative).
      {486539776, 0, 100, 5, true}, {0x7fffffff, 0, 100, 5, true},
      {100, 0xffffff00u, 100, 5, true},
  };
  for (const MeterCase& c : cases) {
    TrafficMeter meter(2, "VideoDown");
    QosSample s;
    EXPECT_EQ(c.accepted, meter.logQos(c.sent, c.received, &s)) << c.sent << "/" << c.received;
    EXPECT_EQ(c.loss, s.loss) << c.sent << "/" << c.received;
    EXPECT_EQ(c.level, s.level) << c.sent << "/" << c.received;
  }
}

TEST_F(QosTrafficStats, QualityLevelIgnoresSmallSamplesAndCountsBadAsOne) {
  QosLevel q;
  q.update(90, 0);
  EXPECT_EQ(0, q.level);
  q.update(91, 91);
  EXPECT_EQ(1, q.level);
  EXPECT_EQ(1, q.count);
  QosLevel bad;
  const int32_t received[] = {60, 40, 60};  // levels 4, 5, 4
  const int32_t counts[] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) {
    bad.update(100, received[i]);
    EXPECT_EQ(counts[i], bad.count);
  }
  EXPECT_EQ(4, bad.level);
  EXPECT_TRUE(q.isBetter(bad));
  EXPECT_FALSE(bad.isBetter(q));
  EXPECT_TRUE(QosLevel{}.isBetter(q));
}

TEST_F(QosTrafficStats, RoundTripWindowAveragesTheFourSmallestOfEight) {
  RttWindow window(0, 8, 4);
  EXPECT_EQ(0, window.rtt());
  for (uint16_t rtt : {100, 20, 30, 40, 50}) {
    EXPECT_TRUE(window.logRtt(xpal_tick_now() - rtt));
  }
  EXPECT_EQ(35, window.rtt());
  EXPECT_EQ(50, window.lastSample());
  EXPECT_FALSE(window.logRtt(xpal_tick_now()));  // 0 ms is no sample
  for (int i = 0; i < 8; ++i) window.logRtt(xpal_tick_now() - 200);
  EXPECT_EQ(200, window.rtt());  // the small ones fell out
  RttWindow wide(0, 2, 9);  // the average is lowered to the capacity
  wide.logRtt(xpal_tick_now() - 10);
  wide.logRtt(xpal_tick_now() - 30);
  EXPECT_EQ(20, wide.rtt());
}

TEST_F(QosTrafficStats, APongWithoutVideoCountersUpdatesRttAndPeersOnly) {
  LinkStatsCall call;
  vos_script::ScriptedVosClient link(3);
  Stats stats(&link, call);
  int linkStats = 0;
  call.signals.onVosLinkStats.connect(nullptr,
                                      [&](uint32_t, const LinkStatsRecord&) { ++linkStats; });
  EXPECT_EQ(0, stats.getRtt());
  protocol::VosPong1 pong;
  pong.time1 = xpal_tick_now() - 40;
  stats.notePingSent(pong.time1);
  pong.userValues = {{7, 11}, {8, 12}};
  pong.optionsA = {{0, 100}, {1, 100}};
  stats.onPong(pong);
  EXPECT_EQ(40, stats.getRtt());
  EXPECT_EQ(1, call.rttRecomputes);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint16_t>>{{7, 11}, {8, 12}}), call.peers);
  EXPECT_EQ(0, linkStats);
  EXPECT_TRUE(call.linkRtts.empty());
  stats.reset();
  EXPECT_EQ(0, stats.getRtt());
}

TEST_F(QosTrafficStats, APongWithBothCounterMapsEmitsTheLinkRecord) {
  LinkStatsCall call;
  vos_script::ScriptedVosClient link(3);
  Stats stats(&link, call);
  std::vector<std::pair<uint32_t, LinkStatsRecord>> records;
  call.signals.onVosLinkStats.connect(nullptr, [&](uint32_t ch, const LinkStatsRecord& r) {
    records.push_back({ch, r});
  });
  protocol::VosPong1 pong;
  pong.time1 = xpal_tick_now() - 25;
  stats.notePingSent(pong.time1);
  pong.optionsA = {{0, 100}, {1, 89}};
  pong.optionsB = {{3, 50}, {5, 50}, {7, 5}};
  stats.onPong(pong);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(3u, records[0].first);
  const LinkStatsRecord& r = records[0].second;
  EXPECT_EQ(25u, r.rtt);
  EXPECT_EQ(11, r.audioUp.loss);
  EXPECT_EQ(3, r.audioUp.level);
  EXPECT_EQ(50, r.videoUp.sent);
  EXPECT_EQ(5, r.videoDown.sent);
  EXPECT_EQ(0u, r.txLoss);
  // Uplink: 150 sent, 139 received: loss 8, level 2.
  EXPECT_EQ(2, stats.uplinkQuality().level);
  EXPECT_EQ(0, stats.downlinkQuality().level);  // too few packets
  EXPECT_EQ(std::vector<uint16_t>{25}, call.linkRtts);
}

TEST_F(QosTrafficStats, HugePeerCountersSumWithoutOverflow) {
  LinkStatsCall call;
  vos_script::ScriptedVosClient link(3);
  Stats stats(&link, call);
  protocol::VosPong1 pong;
  pong.time1 = xpal_tick_now() - 25;
  // Each direction's audio and video changes are near the 32-bit limit;
  // their sums are not.
  pong.optionsA = {{0, 0x7ffffff0}, {1, 0x7ffffff0}};
  pong.optionsB = {{3, 0x7ffffff0}, {5, 0x40000000}, {7, 0x7ffffff0}};
  stats.onPong(pong);
  EXPECT_EQ(3, stats.uplinkQuality().level);  // a quarter of the sum lost: 25 %
  EXPECT_EQ(INT32_MAX, stats.uplinkQuality().sent);
  EXPECT_EQ(INT32_MAX, stats.uplinkQuality().received);
  EXPECT_EQ(5, stats.downlinkQuality().level);  // nothing received
  QosLevel level;
  level.update(int64_t{INT32_MAX} * 3, -int64_t{INT32_MAX} * 2);
  EXPECT_EQ(5, level.level);
  EXPECT_EQ(INT32_MIN, level.received);
  EXPECT_EQ(100, qosLossPercent(INT32_MAX, INT32_MIN));
  EXPECT_EQ(0, qosLossPercent(100, 200));
  EXPECT_EQ(0, qosLossPercent(0, -5));
}

// Only a pong that echoes a ping's own send tick in time1 is timed: one
// carrying the edge's clock there (or any time never sent), or the same
// pong again, gives no sample and leaves the round trip alone.
TEST_F(QosTrafficStats, APongIsTimedOnlyByASendTickOfItsOwnPings) {
  LinkStatsCall call;
  vos_script::ScriptedVosClient link(3);
  Stats stats(&link, call);
  const uint64_t now = xpal_tick_now();
  stats.notePingSent(now - 30);
  struct Case {
    const char* what;
    uint64_t time1;
    uint16_t rtt;
    int recomputes;
  };
  const Case cases[] = {
      {"the edge's wall clock", 1700000000000ull, 0, 0},
      {"zero", 0, 0, 0},
      {"a tick never sent", now - 29, 0, 0},
      {"the ping's send tick", now - 30, 30, 1},
      {"the same pong again", now - 30, 30, 1},
  };
  for (const Case& c : cases) {
    protocol::VosPong1 pong;
    pong.time1 = c.time1;
    stats.onPong(pong);
    EXPECT_EQ(c.rtt, stats.getRtt()) << c.what;
    EXPECT_EQ(c.recomputes, call.rttRecomputes) << c.what;
  }
  // Eight pings are remembered: the oldest of nine is forgotten.
  for (uint64_t i = 1; i <= 9; ++i) stats.notePingSent(now - 100 - i);
  protocol::VosPong1 oldest;
  oldest.time1 = now - 101;
  stats.onPong(oldest);
  EXPECT_EQ(1, call.rttRecomputes);
  protocol::VosPong1 kept;
  kept.time1 = now - 102;
  stats.onPong(kept);
  EXPECT_EQ(2, call.rttRecomputes);
}

TEST_F(QosTrafficStats, NoLinkNoUpdates) {
  LinkStatsCall call;
  Stats stats(nullptr, call);
  protocol::VosPong1 pong;
  pong.time1 = xpal_tick_now() - 40;
  stats.onPong(pong);
  EXPECT_EQ(0, stats.getRtt());
  EXPECT_EQ(0, call.rttRecomputes);
}

struct QualityCase {
  int32_t upLevel, upCount, downLevel, downCount;
  bool downlinkReturned;
};

TEST_F(QosTrafficStats, QualityRecordComparisonTable) {
  const QualityCase cases[] = {
      {0, 0, 3, 1, true},   // no uplink level
      {1, 1, 3, 1, true},   // uplink better (lower): the downlink is the worse
      {3, 1, 1, 1, false},  // uplink worse
      {2, 5, 2, 3, true},   // equal, uplink held longer
      {2, 3, 2, 5, false},  // equal, downlink held longer
      {2, 3, 2, 3, false},  // equal counts
  };
  for (const QualityCase& c : cases) {
    VosLinkQuality up;
    VosLinkQuality down;
    up.level = c.upLevel;
    up.count = c.upCount;
    down.level = c.downLevel;
    down.count = c.downCount;
    EXPECT_EQ(c.downlinkReturned ? &down : &up, Stats::pickQualityRecord(up, down))
        << c.upLevel << "," << c.upCount << " vs " << c.downLevel << "," << c.downCount;
  }
}

TEST_F(QosTrafficStats, ServerReportsGoToTheSignalBank) {
  LinkStatsCall call;
  vos_script::ScriptedVosClient link(2);
  Stats stats(&link, call);
  std::vector<uint32_t> figures;
  std::vector<uint32_t> channels;
  call.signals.qualityReportFigure.connect(nullptr, [&](uint32_t f) { figures.push_back(f); });
  call.signals.userStatsFigure.connect(nullptr, [&](uint32_t f) { figures.push_back(f); });
  call.signals.onVosPeerStatsList.connect(
      nullptr, [&](uint32_t ch, const VosPeerStatsList& l) { channels.push_back(ch + l.peers.size()); });
  protocol::VosQualityReport report;
  report.stats.figures[2] = 17;
  stats.onQualityReport(report);
  protocol::VosUserStatsList users;
  users.stats.figures[2] = 23;
  stats.onUserStats(users);
  protocol::VosPeerStatsList peers;
  peers.entries.resize(2);
  stats.onPeerStatsList(peers);
  EXPECT_EQ((std::vector<uint32_t>{17, 23}), figures);
  EXPECT_EQ(std::vector<uint32_t>{4}, channels);
}

ip::sockaddr_t v4Address(const char* text, uint16_t port) {
  ip::sockaddr_t a{};
  a.v4.sin_family = AF_INET;
  a.v4.sin_port = htons(port);
  inet_pton(AF_INET, text, &a.v4.sin_addr);
  return a;
}

TEST_F(QosTrafficStats, PeerStatsCarryOneServerPerClientAndGoOutOnEach) {
  std::vector<std::string> journal;
  vos_script::ScriptedVosClient a(0, &journal);
  vos_script::ScriptedVosClient b(1, &journal);
  a.hasServer = b.hasServer = true;
  a.server = v4Address("192.0.2.1", 4000);
  b.server = v4Address("192.0.2.2", 4001);
  protocol::VosQualityStats record;
  record.figures[0] = 80;
  EXPECT_EQ(0u, relayPeerNetworkStats({}, false, 1, 2, 3, record));
  EXPECT_EQ(2u, relayPeerNetworkStats({&a, &b}, false, 1, 2, 3, record));
  EXPECT_EQ(2, std::count_if(journal.begin(), journal.end(), [](const std::string& l) { return l.ends_with(" relay"); }));

  // The message itself, round-tripped: two server entries as stored.
  protocol::VosPeerNetworkStats2 message;
  message.servers = {vosServerEntry(&a.server), vosServerEntry(&b.server)};
  message.stats = record;
  ::commons::packer pk;
  message.pack(pk);
  ::commons::unpacker up(pk.message(), pk.length());
  EXPECT_EQ(pk.length(), up.popLength());
  protocol::VosPeerNetworkStats2 back;
  back.unmarshall(up);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(70, back.uri());
  ASSERT_EQ(2u, back.servers.size());
  EXPECT_EQ(a.server.v4.sin_addr.s_addr, back.servers[0].address);
  EXPECT_EQ(htons(4001), back.servers[1].port);
  EXPECT_EQ(80, back.stats.figures[0]);
}

TEST_F(QosTrafficStats, AnIpv6DestinationIsWrittenAsAddressZero) {
  ip::sockaddr_t six{};
  six.v6.sin6_family = AF_INET6;
  six.v6.sin6_port = htons(4433);
  inet_pton(AF_INET6, "2001:db8::1", &six.v6.sin6_addr);
  const protocol::VosServerEntry entry = vosServerEntry(&six);
  EXPECT_EQ(0u, entry.address);
  EXPECT_EQ(htons(4433), entry.port);
  EXPECT_EQ(0u, vosServerEntry(nullptr).address);
}

TEST_F(QosTrafficStats, JoinInfoGoesOutPerPeerOnEveryClient) {
  std::vector<std::string> journal;
  vos_script::ScriptedVosClient a(0, &journal);
  vos_script::ScriptedVosClient b(1, &journal);
  JoinInfo info;
  info.peers = {5, 6, 7};
  info.flag = 1;
  std::vector<uint32_t> asked;
  EXPECT_EQ(6u, relayJoinInfo({&a, &b}, 1, 2, info, [&](uint32_t uid) {
              asked.push_back(uid);
              return uid * 10;
            }));
  EXPECT_EQ((std::vector<uint32_t>{5, 6, 7}), asked);
  EXPECT_EQ(6, std::count_if(journal.begin(), journal.end(), [](const std::string& l) { return l.ends_with(" control"); }));
}

}  // namespace
}  // namespace zorva::rtc::link_stats_tests
