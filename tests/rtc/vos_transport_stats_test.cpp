// The media transport as the source of its periodic statistics: the
// session's figures mapped into the statistics record, the reports on the
// call's sink, and the downlink feedback that a lossy downlink shapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "nyt/network/path_stats.h"
#include "rtc/media_transport/transport_statistics.h"
#include "rtc/media_transport/vos_edge_media_messages.h"
#include "rtc/signaling/vos_media_messages.h"
#include "vos_media_transport_rig.h"

namespace zorva::testing {
namespace {

// ---- the mapping ------------------------------------------------------------------------

nyt::PathStats vtsFullPath() {
  // Each figure has its own value, so one landing in the wrong field shows up in the checks.
  nyt::PathStats p;
  p.peer_loss_rate = 0.15f;
  p.peer_queue_ms = 40;
  p.peer_jitter = 12;
  p.peer_send_rate = 800000;
  p.peer_stream_rates[5] = 300000;
  p.peer_stream_rates[9] = 500000;
  // A rate under the padding id must stay out of the per-stream map. It would also show in a
  // total: streams 5 and 9 add up to 800000, with padding to 864000.
  p.peer_stream_rates[nyt::PathStats::kPaddingStream] = 64000;
  p.largest_received_payload = 1178;
  p.peer_bandwidth = 2500000;
  p.smoothed_rtt_ms = 85;
  p.forward_delays.p95 = 7;
  p.bandwidth_estimate = 1200000;
  p.max_packet_size = 1200;
  p.link_packets = 4000;
  p.link_lost = 61;
  p.predicted_transit_time = 42000;
  p.link_loss_ratio = 0.25f;
  return p;
}

TEST(VosTransportPathFigures, EveryFigureLandsInItsFieldAndUnit) {
  rtc::SessionStats s;
  // The third argument asks for the path's own loss ratio too. The next test leaves it out for its
  // second reading and finds pathLossFraction empty.
  rtc::readPathFigures(vtsFullPath(), s, true);
  ASSERT_TRUE(s.peerLossFraction);
  EXPECT_FLOAT_EQ(0.15f, *s.peerLossFraction);
  // Delays go from milliseconds to microseconds: 40 becomes 40000 and 12 becomes 12000. The same
  // jitter also lands in statJitterDown, where it stays 12.
  EXPECT_EQ(std::optional<int64_t>(40000), s.peerDelayA);
  EXPECT_EQ(std::optional<int64_t>(12000), s.peerDelayB);
  EXPECT_EQ(std::optional<uint32_t>(12), s.statJitterDown);
  EXPECT_EQ(std::optional<int64_t>(800000), s.peerAllStreamsValue);
  // The padding entry belongs to no user's stream.
  ASSERT_TRUE(s.peerStreamValues);
  EXPECT_EQ((std::map<uint16_t, int64_t>{{5, 300000}, {9, 500000}}), *s.peerStreamValues);
  EXPECT_EQ(std::optional<uint16_t>(1178), s.peerValue16);
  // Bandwidths are divided by 1000, so 2500000 gives 2500 here and the estimate of 1200000 gives
  // 1200 in statB. The stream rates above stay unscaled.
  EXPECT_EQ(std::optional<uint32_t>(2500), s.peerValue32);
  EXPECT_EQ(std::optional<uint16_t>(85), s.statA16);
  EXPECT_EQ(std::optional<uint32_t>(7), s.statJitterUp);
  EXPECT_EQ(std::optional<uint32_t>(1200), s.statB);
  EXPECT_EQ(std::optional<uint16_t>(1200), s.statD16);
  EXPECT_EQ(4000u, s.statE);
  EXPECT_EQ(61u, s.statF16);
  // One round trip fills two fields: 85 milliseconds in statA16 and 85000 microseconds here. The
  // predicted transit time is taken over without scaling.
  EXPECT_EQ(85000, s.statTimeA);
  EXPECT_EQ(42000, s.statTimeB);
  ASSERT_TRUE(s.pathLossFraction);
  EXPECT_FLOAT_EQ(0.25f, *s.pathLossFraction);
}

// The full path is read first so that every optional checked below holds a value. An empty one
// afterwards then proves that it was cleared, not merely that it was never set.
TEST(VosTransportPathFigures, AReusedRecordForgetsWhatTheNewFiguresLack) {
  rtc::SessionStats s;
  rtc::readPathFigures(vtsFullPath(), s, true);
  // A path without peer feedback, read into the same record as the
  // session's (no path loss).
  nyt::PathStats bare;
  rtc::readPathFigures(bare, s);
  EXPECT_FALSE(s.peerLossFraction);
  EXPECT_FALSE(s.peerDelayA);
  EXPECT_FALSE(s.peerDelayB);
  EXPECT_FALSE(s.statJitterDown);
  EXPECT_FALSE(s.statJitterUp);
  EXPECT_FALSE(s.peerAllStreamsValue);
  EXPECT_FALSE(s.peerStreamValues);
  EXPECT_FALSE(s.peerValue16);
  EXPECT_FALSE(s.peerValue32);
  EXPECT_FALSE(s.pathLossFraction);
  EXPECT_EQ(0u, s.statE);
  // Only streams of the new round remain.
  nyt::PathStats one;
  one.peer_stream_rates[3] = 1000;
  // This puts streams 5 and 9 into the record. Reading `one` must replace that map: merging into
  // it would leave three entries instead of stream 3 alone.
  rtc::readPathFigures(vtsFullPath(), s);
  rtc::readPathFigures(one, s);
  ASSERT_TRUE(s.peerStreamValues);
  EXPECT_EQ((std::map<uint16_t, int64_t>{{3, 1000}}), *s.peerStreamValues);
}

// Each row sets one figure beyond what its target field can hold and expects the nearest limit,
// not a wrapped value. Cut to 16 bits, 70000 would read as 4464, an rtt of 100000 as 34464, and 1
// << 20 lost packets as 0, which would look like a perfect link.
TEST(VosTransportPathFigures, OutOfRangeFiguresAreHeldAtTheirFieldsLimits) {
  struct Case {
    const char* name;
    void (*set)(nyt::PathStats&);
    void (*check)(const rtc::SessionStats&);
  };
  // The lambdas capture nothing, so they convert to the plain function pointers of Case. A new row
  // has to keep to that.
  const Case cases[] = {
      {"huge payload", [](nyt::PathStats& p) { p.largest_received_payload = 70000; },
       [](const rtc::SessionStats& s) { EXPECT_EQ(std::optional<uint16_t>(0xFFFF), s.peerValue16); }},
      {"huge peer bandwidth", [](nyt::PathStats& p) { p.peer_bandwidth = std::numeric_limits<int64_t>::max(); },
       [](const rtc::SessionStats& s) { EXPECT_EQ(std::optional<uint32_t>(UINT32_MAX), s.peerValue32); }},
      {"negative bandwidth estimate", [](nyt::PathStats& p) { p.bandwidth_estimate = -5; },
       [](const rtc::SessionStats& s) { EXPECT_EQ(std::optional<uint32_t>(0), s.statB); }},
      {"long rtt", [](nyt::PathStats& p) { p.smoothed_rtt_ms = 100000; },
       [](const rtc::SessionStats& s) { EXPECT_EQ(std::optional<uint16_t>(0xFFFF), s.statA16); }},
      {"many lost", [](nyt::PathStats& p) { p.link_lost = 1u << 20; },
       [](const rtc::SessionStats& s) { EXPECT_EQ(0xFFFFu, s.statF16); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are fresh for each row, so no figure carries over from the case before.
    nyt::PathStats p;
    c.set(p);
    rtc::SessionStats s;
    rtc::readPathFigures(p, s);
    c.check(s);
  }
}

// ---- the transport on a session pair ----------------------------------------------------

class VtsSink : public rtc::TransportStatsSink {
 public:
  // The callbacks only append copies, in order of arrival, so a test can count the reports and
  // look at a given one after the timers have run.
  void onTransportStats(const rtc::MediaTransportStatsRecord& r) override { records.push_back(r); }
  void onPathStats(const std::vector<rtc::PathStatsRecord>& p) override { paths.push_back(p); }
  void onTransportJitter(uint32_t up, uint32_t down) override { jitters.emplace_back(up, down); }
  void onUserFeedback(uint32_t uid, uint16_t v16, uint32_t v32) override { users.emplace_back(uid, v16, v32); }

  std::vector<rtc::MediaTransportStatsRecord> records;
  std::vector<std::vector<rtc::PathStatsRecord>> paths;
  std::vector<std::pair<uint32_t, uint32_t>> jitters;
  std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> users;
};

// Statistics exist only if the sink is set before the transport starts, so the tests assign
// call.statsSink ahead of start().
class VosTransportStats : public VosMediaTransportRig {
 protected:
  // The type-7 records the edge received, with their receivers.
  std::vector<std::pair<uint32_t, rtc::VosPeerFeedback>> edgeFeedback() const {
    // Works inwards through two layers: the frame's header and peer message first, then the
    // feedback record packed in that message's payload. Frames that are not readable type-7
    // messages are skipped, but a type-7 payload that does not unpack fails the test.
    std::vector<std::pair<uint32_t, rtc::VosPeerFeedback>> out;
    for (const VmtEdgeRecorder::Frame& f : edge.frames) {
      if (f.uri() != rtc::protocol::VosPeerMessage::kUri) continue;
      ::commons::unpacker up(f.bytes.data(), f.bytes.size());
      // Reading the header moves the unpacker on to the message body, so it has to come before
      // unmarshall. The payload below is unpacked without such a step.
      uint16_t service = 0, uri = 0;
      if (!up.readHeader(service, uri)) continue;
      rtc::protocol::VosPeerMessage m;
      m.unmarshall(up);
      if (!up.ok() || m.type != 7) continue;
      ::commons::unpacker body(m.payload.data(), m.payload.size());
      rtc::VosPeerFeedback record;
      record.unmarshall(body);
      EXPECT_TRUE(body.ok());
      out.emplace_back(m.peerUid, record);
    }
    return out;
  }
  // Runs the statistics' timers for `ms` on the virtual clock.
  void tick(uint64_t ms) {
    // Advancing the clock makes timers due, and running until idle lets their work finish, so the
    // sink can be checked as soon as this returns.
    xpal_vclock_advance(ms);
    xpal_vclock_run_until_idle();
  }

  VtsSink sink;
};

TEST_F(VosTransportStats, WithoutASinkTheTransportKeepsNoStatistics) {
  start();
  EXPECT_EQ(nullptr, transport->statistics());
}

TEST_F(VosTransportStats, ReportsComeOnlyWhileASessionIsAttached) {
  call.statsSink = &sink;
  start({.connect = false});
  ASSERT_NE(nullptr, transport->statistics());
  // The statistics object exists already, but two report periods pass without a record because no
  // session is attached.
  tick(1000);
  EXPECT_TRUE(sink.records.empty());
  ASSERT_TRUE(net->connect(*client));
  transport->attachSession(client->session());
  // One period of 500 ms gives exactly one record.
  tick(500);
  ASSERT_EQ(1u, sink.records.size());
  // The session's real figures: a round trip was measured by the handshake.
  EXPECT_GT(sink.records[0].timeA, 0u);
  // In the report both fields give the round trip in the same unit, unlike SessionStats, where 85
  // ms is held as 85 and as 85000.
  EXPECT_EQ(sink.records[0].timeA, sink.records[0].a16);
  transport->reset();
  // A timer still running after the reset would have added two more records in this time.
  tick(1000);
  EXPECT_EQ(1u, sink.records.size());
}

TEST_F(VosTransportStats, TwoPathsOfTheClientGiveRolesByTheExtraAddresses) {
  call.statsSink = &sink;
  start();
  rtc::TransportPath primary;
  primary.firstAddress = "10.0.0.1:4000";
  primary.secondAddress = "192.0.2.7:443";
  // Read with the path loss included, because lossB below is derived from it.
  rtc::readPathFigures(vtsFullPath(), primary.stats, true);
  owner.pathList = {primary};
  tick(500);
  EXPECT_TRUE(sink.paths.empty());  // one path: nothing to tell apart
  // The copy keeps the figures and the second address, so the two paths differ only in their first
  // address.
  rtc::TransportPath cellular = primary;
  cellular.firstAddress = "10.0.0.2:4001";
  owner.pathList.push_back(cellular);
  owner.extraAddresses = {"10.0.0.2"};
  tick(500);
  ASSERT_EQ(1u, sink.paths.size());
  ASSERT_EQ(2u, sink.paths[0].size());
  EXPECT_EQ(2u, sink.paths[0][0].role);
  EXPECT_EQ(5u, sink.paths[0][1].role);
  // Ports are stripped, and the order is turned round: address1 comes from the path's
  // secondAddress and address2 from its firstAddress.
  EXPECT_EQ("192.0.2.7", sink.paths[0][1].address1);
  EXPECT_EQ("10.0.0.2", sink.paths[0][1].address2);
  // Fractions become whole percentages, 0.25 to 25 and 0.15 to 15, and the delay of 40000
  // microseconds is back to 40 milliseconds.
  EXPECT_EQ(25u, sink.paths[0][1].lossB);
  EXPECT_EQ(15u, sink.paths[0][1].lossA);
  EXPECT_EQ(40u, sink.paths[0][1].stats.delayA);
}

// A remote publisher's video crosses a downlink that loses 15 % of the
// packets: the edge's congestion feedback tells the client so, and the
// client's downlink feedback to the publisher carries that loss.
TEST_F(VosTransportStats, DownlinkLossReachesTheFeedbackToThePublisher) {
  call.statsSink = &sink;
  // This byte comes back twice in the feedback: as the stream's subKind and unchanged in values16.
  call.stateBytes[2002] = 0x02;
  start({.plainEverywhere = true});
  nyt::sim::LinkConfig lossy;
  lossy.loss = 0.15;
  net->net().SetLink(net->serverAddress, nyt::Endpoint::FromName(100), lossy);
  nyt::StreamBase* video = openFromEdge(3, 2002);
  ASSERT_NE(nullptr, video);
  const std::string frame(900, 'v');
  // Sixty frames give the edge enough packets to measure a loss rate. The network and the
  // statistics timers advance separately, so after every tenth frame, six times in all, a tick
  // lets a report go out with the loss known by then.
  for (int i = 0; i < 60; ++i) {
    nyt::BufferSlice slice(nyt::BufferBlock::CreateFrom(frame.data(), static_cast<uint32_t>(frame.size())));
    nyt::StreamBase::WriteSlice(*video, slice, 0, 4, 0);
    net->runFor(50000);
    if (i % 10 == 9) tick(500);
  }
  // The order matters: the network first delivers what is still under way, the tick then produces
  // a last report from it, and runEdge lets the edge take that in before its frames are read.
  net->runFor(1000000);
  tick(500);
  runEdge();

  ASSERT_NE(nullptr, transport->statistics());
  EXPECT_EQ(1u, transport->statistics()->peerStreamKinds().count(2002));
  const std::vector<std::pair<uint32_t, rtc::VosPeerFeedback>> sent = edgeFeedback();
  ASSERT_FALSE(sent.empty());
  const rtc::VosPeerFeedback& last = sent.back().second;
  EXPECT_EQ(2002u, sent.back().first);
  // Loss as a fraction of 32768: the edge measured it near 15 %.
  const double loss = last.figures[1] / 32768.0;
  // Random loss over so few packets scatters, hence the wide bounds. A loss of exactly 15 % would
  // be a figure of about 4915, and the bounds accept roughly 1638 to 9830.
  EXPECT_GT(loss, 0.05);
  EXPECT_LT(loss, 0.30);
  ASSERT_EQ(1u, last.streams.size());
  EXPECT_EQ(2, last.streams[0].kind);
  EXPECT_EQ(3, last.streams[0].subKind);  // bit 1 of the peer-state byte
  EXPECT_GT(last.streams[0].value, 0);
  EXPECT_EQ(0x02, last.values16.at(0));
  // The per-user figures reached the call as well.
  ASSERT_FALSE(sink.users.empty());
  EXPECT_EQ(2002u, std::get<0>(sink.users.back()));
  EXPECT_FALSE(sink.jitters.empty());
}

}  // namespace
}  // namespace zorva::testing
