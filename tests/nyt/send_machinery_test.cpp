// The per-path send, acknowledgement and retransmission machinery, piece by
// piece, on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/base/data_reader.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/ack_manager.h"
#include "nyt/network/enormous_ack_delay_algorithm.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/incoming_packet_tracker.h"
#include "nyt/network/path_route.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/retransmission_manager.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/send_interfaces.h"
#include "nyt/network/sent_packet_manager.h"
#include "nyt/network/unacked_packet_map.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

using sim::SimPlatform;
using testing::NytLogCapture;

PacketNumber Pn(uint32_t n) { return PacketNumber::FromWire(n); }

StreamFrame MakeStreamFrame(uint16_t id, uint32_t payload_bytes) {
  StreamFrame f;
  f.stream_id = id;
  std::vector<uint8_t> bytes(payload_bytes, 0xAB);
  f.payload = BufferChain(BufferBlock::CreateFrom(bytes.data(), payload_bytes));
  return f;
}

// ---- Alarm ---------------------------------------------------------------------

class RecordingAlarm : public Alarm {
 public:
  int sets = 0, cancels = 0, updates = 0;

 protected:
  void SetImpl() override { ++sets; }
  void CancelImpl() override { ++cancels; }
  void UpdateImpl() override {
    ++updates;
    Alarm::UpdateImpl();
  }
};

TEST(NytSendMachinery, AlarmUpdateIgnoresMovesBelowGranularity) {
  struct Case {
    int64_t move;
    bool rearmed;
  };
  for (const Case c : {Case{999, false}, Case{1000, true}, Case{-999, false}, Case{-1000, true}}) {
    RecordingAlarm alarm;
    alarm.Set(50000);
    alarm.Update(50000 + c.move, 1000);
    EXPECT_EQ(alarm.deadline(), c.rearmed ? 50000 + c.move : 50000) << c.move;
    EXPECT_EQ(alarm.updates, c.rearmed ? 1 : 0) << c.move;
  }
}

TEST(NytSendMachinery, AlarmZeroUpdateCancelsOnlyASetAlarm) {
  RecordingAlarm idle;
  EXPECT_FALSE(idle.IsSet());  // deadline 0 after construction
  idle.Update(0, 1000);
  idle.Cancel();
  EXPECT_EQ(idle.cancels, 0);

  RecordingAlarm set;
  set.Set(7000);
  set.Update(-5, 1000);
  EXPECT_FALSE(set.IsSet());
  EXPECT_EQ(set.cancels, 1);
  EXPECT_EQ(set.deadline(), kAlarmUnset);
}

TEST(NytSendMachinery, AlarmFireRunsOnlyWhenSetAndMayRearm) {
  RecordingAlarm alarm;
  int runs = 0;
  alarm.SetCallback([&] {
    if (++runs == 1) alarm.Set(9000);
  });
  alarm.Set(5000);
  alarm.Cancel();
  alarm.Fire();
  EXPECT_EQ(runs, 0);
  alarm.Set(5000);
  alarm.Fire();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(alarm.IsSet());  // re-armed from inside its callback
  alarm.Fire();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(alarm.IsSet());
}

TEST(NytSendMachinery, SimAlarmFiresAtItsDeadlineNotBefore) {
  SimPlatform platform;
  std::unique_ptr<Alarm> alarm = platform.CreateAlarm(nullptr);
  int fired = 0;
  alarm->SetCallback([&] { ++fired; });
  const int64_t deadline = platform.now() + 3000;
  alarm->Set(deadline);
  platform.RunUntil(nullptr, deadline - 1);
  EXPECT_EQ(fired, 0);
  platform.RunUntil(nullptr, deadline);
  EXPECT_EQ(fired, 1);
}

// ---- RttStats ------------------------------------------------------------------

TEST(NytSendMachinery, RttFirstSamples) {
  RttStats a;
  EXPECT_TRUE(a.UpdateRtt(150000, 0, 1));
  EXPECT_EQ(a.smoothed_rtt(), 150000);
  EXPECT_EQ(a.mean_deviation(), 75000);
  EXPECT_EQ(a.min_rtt(), 150000);
  EXPECT_EQ(a.latest_rtt(), 150000);

  RttStats b;
  b.UpdateRtt(3500, 0, 1);
  EXPECT_EQ(b.mean_deviation(), 1000);

  RttStats c;
  c.UpdateRtt(100000, 0, 1);
  c.UpdateRtt(60000, 0, 2);
  EXPECT_EQ(c.smoothed_rtt(), 95000);
  EXPECT_EQ(c.mean_deviation(), 0.75 * 50000 + 0.25 * 40000);
}

TEST(NytSendMachinery, RttAckDelayOnlySubtractedBelowTheSample) {
  struct Case {
    int64_t ack_delay;
    int64_t expected;
  };
  for (const Case c : {Case{40000, 40000}, Case{50000, 40000}, Case{39999, 1}, Case{-5, 40005}}) {
    RttStats s;
    s.UpdateRtt(40000, c.ack_delay, 1);
    EXPECT_EQ(s.latest_rtt(), c.expected) << c.ack_delay;
  }
}

TEST(NytSendMachinery, RttRefusedSamplesChangeNothing) {
  RttStats s;
  for (int64_t bad : {int64_t{0}, int64_t{-3000}, INT64_MAX}) {
    EXPECT_FALSE(s.UpdateRtt(bad, 0, 77));
  }
  EXPECT_EQ(s.smoothed_rtt(), 0);
  EXPECT_EQ(s.last_update_time(), 0);
}

TEST(NytSendMachinery, RttWindowedMinimumLastsTenSeconds) {
  RttStats s;
  s.SetWindow(10000000);
  const int64_t t0 = 1000000;
  s.UpdateRtt(10000, 0, t0);
  for (int i = 1; i <= 10; ++i) s.UpdateRtt(50000, 0, t0 + i * 1000000);
  EXPECT_EQ(s.windowed_min_rtt(), 10000);
  s.UpdateRtt(50000, 0, t0 + 11000000);
  EXPECT_EQ(s.windowed_min_rtt(), 50000);
  EXPECT_EQ(s.min_rtt(), 10000);  // the all-time minimum stays
}

TEST(NytSendMachinery, RttInitialRttRefusesZero) {
  NytLogCapture log;
  RttStats s;
  s.SetInitialRtt(0);
  EXPECT_EQ(s.initial_rtt(), 100000);
  EXPECT_TRUE(log.Contains(2, "[NYT]Attempt to set initial rtt to <= 0."));
  s.SetInitialRtt(30000);
  EXPECT_EQ(s.SmoothedOrInitialRtt(), 30000);
}

// ---- UnackedPacketMap and IncomingPacketTracker ----------------------------------

class UnackedMapTest : public ::testing::Test {
 protected:
  // Sends packet n at `now`: stream data unless ping_only.
  void Send(uint32_t n, int64_t now, bool ping_only = false) {
    DataPacket* p = map_.NewPacket();
    if (ping_only) {
      p->AddPingFrame();
    } else {
      p->AddStreamFrame(MakeStreamFrame(1, 100));
    }
    p->SetPacketNumber(Pn(n));
    map_.OnPacketSent(*p, now, 0);
  }
  uint32_t size_ = 0;
  UnackedPacketMap map_{1200};
};

TEST_F(UnackedMapTest, AckedLostAndAckedAfterLoss) {
  for (uint32_t n = 1; n <= 5; ++n) Send(n, 1000 * n);
  const uint32_t one = map_.Find(Pn(1))->packet.size();
  EXPECT_EQ(map_.bytes_in_flight(), 5 * one);
  ASSERT_NE(map_.MarkAcked(Pn(2), 9000, 0, -1), nullptr);
  EXPECT_EQ(map_.Find(Pn(2))->state, UnackedSlot::kAcked);
  EXPECT_EQ(map_.MarkAcked(Pn(2), 9000, 0, -1), nullptr);
  EXPECT_EQ(map_.bytes_in_flight(), 4 * one);

  ASSERT_NE(map_.MarkLost(Pn(5), 10000), nullptr);
  EXPECT_EQ(map_.bytes_in_flight(), 3 * one);
  EXPECT_EQ(map_.packets_in_flight(), 3u);
  UnackedSlot* late = map_.MarkAcked(Pn(5), 11000, 0, -1);
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->acked_after_loss);
  EXPECT_EQ(map_.MarkAcked(Pn(5), 12000, 0, -1), nullptr);
  EXPECT_EQ(map_.bytes_in_flight(), 3 * one);  // only the loss moved the counters
  EXPECT_EQ(late->verdict_delay, 11000 - 5000);  // the acknowledgement's verdict replaces the loss's
}

TEST_F(UnackedMapTest, UnknownNumbersAreRefused) {
  Send(10, 1000);
  Send(11, 2000);
  const uint32_t before = map_.bytes_in_flight();
  EXPECT_EQ(map_.MarkAcked(Pn(9), 3000, 0, -1), nullptr);   // below the least unacked
  EXPECT_EQ(map_.MarkAcked(Pn(12), 3000, 0, -1), nullptr);  // above the largest sent
  EXPECT_EQ(map_.MarkLost(Pn(500), 3000), nullptr);
  EXPECT_EQ(map_.MarkAcked(PacketNumber(), 3000, 0, -1), nullptr);
  EXPECT_EQ(map_.bytes_in_flight(), before);
}

TEST_F(UnackedMapTest, PingOnlyNeverInFlight) {
  Send(1, 1000, true);
  EXPECT_EQ(map_.Find(Pn(1))->state, UnackedSlot::kNeverInFlight);
  EXPECT_EQ(map_.bytes_in_flight(), 0u);
  EXPECT_EQ(map_.MarkAcked(Pn(1), 2000, 0, -1), nullptr);
}

TEST_F(UnackedMapTest, RemoveOldDropsFrontSlotsAndRefreshesOldestInFlight) {
  for (uint32_t n = 1; n <= 4; ++n) Send(n, 1000000 * n);
  map_.MarkLost(Pn(1), 4500000);
  map_.MarkLost(Pn(2), 4500000);
  map_.RemoveOld(5000000, 3000000);  // slots sent at 1 s and 2 s go
  EXPECT_EQ(map_.least_unacked(), Pn(3));
  EXPECT_EQ(map_.slot_count(), 2u);
  EXPECT_EQ(map_.oldest_in_flight(), Pn(3));
  EXPECT_EQ(map_.oldest_in_flight_send_time(), 3000000);
  EXPECT_EQ(map_.Find(Pn(2)), nullptr);
  map_.MarkAcked(Pn(3), 6000000, 0, -1);
  map_.MarkAcked(Pn(4), 6000000, 0, -1);
  map_.RemoveOld(9000000, 3000000);
  EXPECT_FALSE(map_.least_unacked().IsInitialized());
  EXPECT_FALSE(map_.oldest_in_flight().IsInitialized());
}

TEST(NytSendMachinery, TrackerWindowEdges) {
  IncomingPacketTracker unknown{PacketNumber()};
  EXPECT_EQ(unknown.Classify(Pn(5000000)), IncomingPacketTracker::kNew);
  // A known start is also the largest until something arrives.
  IncomingPacketTracker fresh(Pn(100));
  EXPECT_EQ(fresh.Classify(Pn(100 + 1000000)), IncomingPacketTracker::kNew);
  EXPECT_EQ(fresh.Classify(Pn(100 + 1000001)), IncomingPacketTracker::kOutOfWindow);
  EXPECT_EQ(fresh.Classify(Pn(99)), IncomingPacketTracker::kOutOfWindow);

  IncomingPacketTracker t{PacketNumber()};
  ASSERT_TRUE(t.Record(Pn(10), 0));
  EXPECT_EQ(t.Classify(Pn(10)), IncomingPacketTracker::kDuplicate);
  EXPECT_EQ(t.Classify(Pn(11)), IncomingPacketTracker::kNew);
  EXPECT_EQ(t.Classify(Pn(10 + 1000000)), IncomingPacketTracker::kNew);
  EXPECT_EQ(t.Classify(Pn(10 + 1000001)), IncomingPacketTracker::kOutOfWindow);
  EXPECT_EQ(t.Classify(PacketNumber()), IncomingPacketTracker::kOutOfWindow);
}

TEST(NytSendMachinery, TrackerExpiryMovesTheStart) {
  IncomingPacketTracker t(Pn(1));
  t.Record(Pn(1), 100);
  t.Record(Pn(2), 200);
  t.Record(Pn(4), 400);
  t.Expire(1000 + 200, 1000);  // base 1000: entries 1 and 2 are due
  EXPECT_EQ(t.start(), Pn(3));
  EXPECT_EQ(t.Classify(Pn(2)), IncomingPacketTracker::kOutOfWindow);
  EXPECT_EQ(t.Classify(Pn(4)), IncomingPacketTracker::kDuplicate);
  EXPECT_EQ(t.Classify(Pn(3)), IncomingPacketTracker::kNew);
}

// ---- Forged prefixes and the route ---------------------------------------------

class CountingTransport : public PacketTransport {
 public:
  struct Sent {
    bool has_local;
    Endpoint local, remote;
    std::vector<uint8_t> bytes;
    uint32_t flags;
  };
  void SetVisitor(PacketVisitor*) override {}
  bool SendPacket(const Endpoint&, const Endpoint&, BufferChain) override { return true; }
  bool SendPacketDefault(const Endpoint&, BufferChain) override { return true; }
  bool SendPacketForwarded(const Endpoint& local, const Endpoint& remote, BufferChain p, uint32_t flags) override {
    sent.push_back({true, local, remote, p.Flatten(), flags});
    return true;
  }
  bool SendPacketDefaultForwarded(const Endpoint& remote, BufferChain p, uint32_t flags) override {
    sent.push_back({false, Endpoint(), remote, p.Flatten(), flags});
    return true;
  }
  std::vector<Sent> sent;
};

BufferChain Bytes(size_t n) {
  std::vector<uint8_t> v(n, 0x55);
  return BufferChain(BufferBlock::CreateFrom(v.data(), static_cast<uint32_t>(n)));
}

TEST(NytSendMachinery, ForgedPrefixes) {
  SeededRandomSource random(7);
  auto* transport = new CountingTransport;
  HostRef<PacketTransport> keep(transport);
  PathRoute route(transport, Endpoint::FromName(2));
  EXPECT_EQ(route.GetLocalEndpoint(), Endpoint::FromName(0));

  auto kind1 = CreateForgedProtocol(1, &random);
  route.SetFilter(kind1.get());
  route.Send(Bytes(30), 0);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_FALSE(transport->sent[0].has_local);
  ASSERT_EQ(transport->sent[0].bytes.size(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(transport->sent[0].bytes.begin(), transport->sent[0].bytes.begin() + 4),
            (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x01}));

  auto kind2 = CreateForgedProtocol(2, &random);
  route.SetFilter(kind2.get());
  for (int i = 1; i <= 3; ++i) {
    route.Send(Bytes(20), 0);
    const auto& b = transport->sent.back().bytes;
    EXPECT_EQ(b[0], 0x81);
    EXPECT_EQ(b[1], 0x60);
    EXPECT_EQ((b[2] << 8) | b[3], i);
    EXPECT_EQ((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7], i);
  }

  auto kind3 = CreateForgedProtocol(3, &random);
  route.SetFilter(kind3.get());
  for (int i = 0; i < 8; ++i) {
    route.Send(Bytes(20), 0);
    EXPECT_EQ(transport->sent.back().bytes[0] & 0x07, 0x01);
    EXPECT_EQ(transport->sent.back().bytes.size(), 32u);
  }
  EXPECT_EQ(CreateForgedProtocol(4, &random), nullptr);
  EXPECT_EQ(CreateForgedProtocol(0, &random), nullptr);

  BufferSlice whole = Bytes(40).slice(0);
  kind1->Strip(whole);
  EXPECT_EQ(whole.length(), 30u);
  BufferSlice short_one = Bytes(5).slice(0);
  EXPECT_TRUE(kind3->Strip(short_one));
  EXPECT_TRUE(short_one.empty());
}

TEST(NytSendMachinery, RouteCloneKeepsTransportAndFilter) {
  auto* transport = new CountingTransport;
  HostRef<PacketTransport> keep(transport);
  auto kind1 = CreateForgedProtocol(1, nullptr);
  PathRoute with_local(transport, Endpoint::FromName(1), Endpoint::FromName(2));
  with_local.SetFilter(kind1.get());
  EXPECT_EQ(transport->ref_count(), 2);
  auto clone = with_local.Clone(Endpoint::FromName(3), Endpoint::FromName(4));
  EXPECT_EQ(transport->ref_count(), 3);
  clone->Send(Bytes(10), 9);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_TRUE(transport->sent[0].has_local);
  EXPECT_EQ(transport->sent[0].local, Endpoint::FromName(3));
  EXPECT_EQ(transport->sent[0].flags, 9u);
  EXPECT_EQ(transport->sent[0].bytes.size(), 20u);
  clone.reset();
  EXPECT_EQ(transport->ref_count(), 2);
}

}  // namespace
}  // namespace zorva::nyt
