// The per-path send, acknowledgement and retransmission machinery, one
// component at a time, on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

class NytSendMachinery : public ::testing::Test {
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
  UnackedPacketMap map_{1200};
};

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

TEST_F(NytSendMachinery, AlarmUpdateIgnoresMovesBelowGranularity) {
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

TEST_F(NytSendMachinery, AlarmZeroUpdateCancelsOnlyASetAlarm) {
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

TEST_F(NytSendMachinery, AlarmFireRunsOnlyWhenSetAndMayRearm) {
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

TEST_F(NytSendMachinery, SimAlarmFiresAtItsDeadlineNotBefore) {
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

TEST_F(NytSendMachinery, RttFirstSamples) {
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

TEST_F(NytSendMachinery, RttAckDelayOnlySubtractedBelowTheSample) {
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

TEST_F(NytSendMachinery, RttRefusedSamplesChangeNothing) {
  RttStats s;
  for (int64_t bad : {int64_t{0}, int64_t{-3000}, INT64_MAX}) {
    EXPECT_FALSE(s.UpdateRtt(bad, 0, 77));
  }
  EXPECT_EQ(s.smoothed_rtt(), 0);
  EXPECT_EQ(s.last_update_time(), 0);
}

TEST_F(NytSendMachinery, RttWindowedMinimumLastsTenSeconds) {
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

TEST_F(NytSendMachinery, RttInitialRttRefusesZero) {
  NytLogCapture log;
  RttStats s;
  s.SetInitialRtt(0);
  EXPECT_EQ(s.initial_rtt(), 100000);
  EXPECT_TRUE(log.Contains(2, "[NYT]Attempt to set initial rtt to <= 0."));
  s.SetInitialRtt(30000);
  EXPECT_EQ(s.SmoothedOrInitialRtt(), 30000);
}

// ---- UnackedPacketMap and IncomingPacketTracker ----------------------------------

TEST_F(NytSendMachinery, SettledPacketsGoBackToThePool) {
  // Acknowledged and handed on, a packet serves the next send: a steady
  // transfer makes no new packet.
  for (uint32_t n = 1; n <= 1000; ++n) {
    Send(n, 1000 * n);
    ASSERT_NE(nullptr, map_.MarkAcked(Pn(n), 1000 * n + 500, 0, -1));
    map_.ReleasePacket(Pn(n));
  }
  EXPECT_EQ(1u, map_.packets_created());
  EXPECT_EQ(1000u, map_.slot_count()) << "the slots stay for the link figures";
  const UnackedSlot* settled = map_.Find(Pn(10));
  ASSERT_NE(nullptr, settled);
  EXPECT_EQ(nullptr, settled->packet);
  EXPECT_GT(settled->size, 100u) << "the size outlives the packet";
  // A packet in flight keeps its frames; a lost one gives them up once
  // handed on.
  Send(1001, 2000000);
  map_.ReleasePacket(Pn(1001));
  ASSERT_NE(nullptr, map_.Find(Pn(1001))->packet);
  EXPECT_EQ(1u, map_.Find(Pn(1001))->packet->stream_frames().size());
  Send(1002, 2000000);
  EXPECT_EQ(2u, map_.packets_created());
  ASSERT_NE(nullptr, map_.MarkLost(Pn(1002), 2100000));
  map_.ReleasePacket(Pn(1002));
  EXPECT_EQ(nullptr, map_.Find(Pn(1002))->packet);
  // A reused packet starts empty; a packet never in flight (a ping) goes
  // back as the next one starts.
  Send(1003, 2200000, true);
  EXPECT_EQ(2u, map_.packets_created());
  const DataPacket* ping = map_.Find(Pn(1003))->packet;
  ASSERT_NE(nullptr, ping);
  EXPECT_TRUE(ping->stream_frames().empty());
  EXPECT_EQ(UnackedSlot::kNeverInFlight, map_.Find(Pn(1003))->state);
  DataPacket* next = map_.NewPacket();
  EXPECT_EQ(ping, next) << "the ping's packet is the next one";
  EXPECT_TRUE(next->IsEmpty());
  EXPECT_EQ(nullptr, map_.Find(Pn(1003))->packet);
  EXPECT_TRUE(map_.DiscardNewPacket(next));
  EXPECT_EQ(2u, map_.packets_created());
  // Expiring the front gives back what is still held.
  map_.RemoveOld(9000000, 3000000);
  EXPECT_EQ(0u, map_.slot_count());
  Send(1004, 9000000);
  EXPECT_EQ(2u, map_.packets_created());
}

TEST_F(NytSendMachinery, AckedLostAndAckedAfterLoss) {
  for (uint32_t n = 1; n <= 5; ++n) Send(n, 1000 * n);
  const uint32_t one = map_.Find(Pn(1))->size;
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

TEST_F(NytSendMachinery, UnknownNumbersAreRefused) {
  Send(10, 1000);
  Send(11, 2000);
  const uint32_t before = map_.bytes_in_flight();
  EXPECT_EQ(map_.MarkAcked(Pn(9), 3000, 0, -1), nullptr);   // below the least unacked
  EXPECT_EQ(map_.MarkAcked(Pn(12), 3000, 0, -1), nullptr);  // above the largest sent
  EXPECT_EQ(map_.MarkLost(Pn(500), 3000), nullptr);
  EXPECT_EQ(map_.MarkAcked(PacketNumber(), 3000, 0, -1), nullptr);
  EXPECT_EQ(map_.bytes_in_flight(), before);
}

TEST_F(NytSendMachinery, PingOnlyNeverInFlight) {
  Send(1, 1000, true);
  EXPECT_EQ(map_.Find(Pn(1))->state, UnackedSlot::kNeverInFlight);
  EXPECT_EQ(map_.bytes_in_flight(), 0u);
  EXPECT_EQ(map_.MarkAcked(Pn(1), 2000, 0, -1), nullptr);
}

TEST_F(NytSendMachinery, RemoveOldDropsFrontSlotsAndRefreshesOldestInFlight) {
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

TEST_F(NytSendMachinery, TrackerWindowEdges) {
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
  // Held numbers bound the next gap more tightly than the window does.
  EXPECT_EQ(t.Classify(Pn(10 + IncomingPacketTracker::kMaxAhead)), IncomingPacketTracker::kNew);
  EXPECT_EQ(t.Classify(Pn(10 + 1000000)), IncomingPacketTracker::kTooFarAhead);
  EXPECT_EQ(t.Classify(Pn(10 + 1000001)), IncomingPacketTracker::kOutOfWindow);
  EXPECT_EQ(t.Classify(PacketNumber()), IncomingPacketTracker::kOutOfWindow);
}

TEST_F(NytSendMachinery, TrackerExpiryMovesTheStart) {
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

// Numbers that arrive after a newer one are held in their place: a second
// copy of each is known, late or not, and what was never received stays new.
TEST_F(NytSendMachinery, TrackerKnowsNumbersThatArriveLate) {
  struct Case {
    const char* name;
    uint32_t start;                  // the peer's first number
    std::vector<uint32_t> arrivals;  // in order, each recorded once
    std::vector<uint32_t> never;     // numbers that must stay new
  };
  const Case cases[] = {
      {"one swapped pair", 1, {1, 3, 2, 4}, {5}},
      {"a late first number", 1, {2, 3, 4, 1}, {5}},
      {"descending after a jump", 1, {1, 9, 8, 7, 5, 4}, {2, 3, 6, 10}},
      {"late across the wrap", 0xFFFFFE, {0xFFFFFE, 2, 0xFFFFFF, 0, 1}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingPacketTracker t(Pn(c.start));
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      ASSERT_EQ(t.Classify(Pn(c.arrivals[i])), IncomingPacketTracker::kNew) << i;
      ASSERT_TRUE(t.Record(Pn(c.arrivals[i]), int64_t(i) * 10)) << i;
    }
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      EXPECT_EQ(t.Classify(Pn(c.arrivals[i])), IncomingPacketTracker::kDuplicate) << c.arrivals[i];
      EXPECT_FALSE(t.Record(Pn(c.arrivals[i]), 999)) << c.arrivals[i];
      ASSERT_NE(t.ArrivalOf(Pn(c.arrivals[i])), nullptr) << c.arrivals[i];
      EXPECT_EQ(*t.ArrivalOf(Pn(c.arrivals[i])), int64_t(i) * 10) << "the first copy's arrival stays";
    }
    for (uint32_t n : c.never) EXPECT_EQ(t.Classify(Pn(n)), IncomingPacketTracker::kNew) << n;
    EXPECT_EQ(t.HeldCount(), c.arrivals.size());
  }
}

TEST_F(NytSendMachinery, TrackerExpiresLateNumbersLowestFirst) {
  IncomingPacketTracker t(Pn(1));
  t.Record(Pn(1), 100);
  t.Record(Pn(4), 200);
  t.Record(Pn(3), 300);  // late
  t.Record(Pn(6), 600);
  t.Record(Pn(2), 500);  // late
  EXPECT_EQ(t.LateCount(), 2u);
  EXPECT_EQ(t.FirstHeld(), Pn(1));
  EXPECT_EQ(t.LastHeld(), Pn(6));
  // 1 is due; 2 is not yet, and nothing above it goes before it.
  t.Expire(1000 + 450, 1000);
  EXPECT_EQ(t.start(), Pn(2));
  EXPECT_EQ(t.FirstHeld(), Pn(2));
  EXPECT_EQ(t.Classify(Pn(4)), IncomingPacketTracker::kDuplicate);
  t.Expire(1000 + 500, 1000);  // 2, 3 and 4 in turn, then 6 is not due
  EXPECT_EQ(t.start(), Pn(5));
  EXPECT_EQ(t.HeldCount(), 1u);
  EXPECT_EQ(t.LateCount(), 0u);
  EXPECT_EQ(t.Classify(Pn(3)), IncomingPacketTracker::kOutOfWindow);
  EXPECT_EQ(t.Classify(Pn(5)), IncomingPacketTracker::kNew);
  EXPECT_FALSE(t.Record(Pn(3), 600)) << "below the lower bound";
  EXPECT_TRUE(t.Record(Pn(5), 600));
  EXPECT_EQ(t.Classify(Pn(5)), IncomingPacketTracker::kDuplicate);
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

BufferChain MachineryBytes(size_t n) {
  std::vector<uint8_t> v(n, 0x55);
  return BufferChain(BufferBlock::CreateFrom(v.data(), static_cast<uint32_t>(n)));
}

TEST_F(NytSendMachinery, ForgedPrefixes) {
  SeededRandomSource random(7);
  auto* transport = new CountingTransport;
  HostRef<PacketTransport> keep(transport);
  PathRoute route(transport, Endpoint::FromName(2));
  EXPECT_EQ(route.GetLocalEndpoint(), Endpoint::FromName(0));

  auto kind1 = CreateForgedProtocol(1, &random);
  route.SetFilter(kind1.get());
  route.Send(MachineryBytes(30), 0);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_FALSE(transport->sent[0].has_local);
  ASSERT_EQ(transport->sent[0].bytes.size(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(transport->sent[0].bytes.begin(), transport->sent[0].bytes.begin() + 4),
            (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x01}));

  auto kind2 = CreateForgedProtocol(2, &random);
  route.SetFilter(kind2.get());
  for (int i = 1; i <= 3; ++i) {
    route.Send(MachineryBytes(20), 0);
    const auto& b = transport->sent.back().bytes;
    EXPECT_EQ(b[0], 0x81);
    EXPECT_EQ(b[1], 0x60);
    EXPECT_EQ((b[2] << 8) | b[3], i);
    EXPECT_EQ((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7], i);
  }

  auto kind3 = CreateForgedProtocol(3, &random);
  route.SetFilter(kind3.get());
  for (int i = 0; i < 8; ++i) {
    route.Send(MachineryBytes(20), 0);
    EXPECT_EQ(transport->sent.back().bytes[0] & 0x07, 0x01);
    EXPECT_EQ(transport->sent.back().bytes.size(), 32u);
  }
  EXPECT_EQ(CreateForgedProtocol(4, &random), nullptr);
  EXPECT_EQ(CreateForgedProtocol(0, &random), nullptr);

  BufferSlice whole = MachineryBytes(40).slice(0);
  kind1->Strip(whole);
  EXPECT_EQ(whole.length(), 30u);
  BufferSlice short_one = MachineryBytes(5).slice(0);
  EXPECT_TRUE(kind3->Strip(short_one));
  EXPECT_TRUE(short_one.empty());
}

TEST_F(NytSendMachinery, RouteCloneKeepsTransportAndFilter) {
  auto* transport = new CountingTransport;
  HostRef<PacketTransport> keep(transport);
  auto kind1 = CreateForgedProtocol(1, nullptr);
  PathRoute with_local(transport, Endpoint::FromName(1), Endpoint::FromName(2));
  with_local.SetFilter(kind1.get());
  EXPECT_EQ(transport->ref_count(), 2);
  auto clone = with_local.Clone(Endpoint::FromName(3), Endpoint::FromName(4));
  EXPECT_EQ(transport->ref_count(), 3);
  clone->Send(MachineryBytes(10), 9);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_TRUE(transport->sent[0].has_local);
  EXPECT_EQ(transport->sent[0].local, Endpoint::FromName(3));
  EXPECT_EQ(transport->sent[0].flags, 9u);
  EXPECT_EQ(transport->sent[0].bytes.size(), 20u);
  clone.reset();
  EXPECT_EQ(transport->ref_count(), 2);
}

// ---- SentPacketManager ---------------------------------------------------------

class ScriptedPacer : public SendPacer {
 public:
  int64_t TimeUntilSend(int64_t, uint32_t, bool retransmittable) override {
    asked.push_back(retransmittable);
    return answer;
  }
  int64_t answer = 0;
  std::vector<bool> asked;
};

// Passes plaintext through unchanged, or fails every packet.
class SwitchableEncrypter : public Encrypter {
 public:
  bool fail = false;
  bool SetKey(std::string_view) override { return true; }
  bool SetNoncePrefix(std::string_view) override { return true; }
  bool SetIV(std::string_view) override { return true; }
  bool SetHeaderProtectionKey(std::string_view) override { return true; }
  size_t GetKeySize() const override { return 16; }
  size_t GetIVSize() const override { return 4; }
  bool EncryptPacket(uint64_t, std::string_view, std::string_view plain, uint8_t* out, size_t* out_length,
                     size_t max_output) override {
    if (fail || plain.size() > max_output) return false;
    std::memmove(out, plain.data(), plain.size());
    *out_length = plain.size();
    return true;
  }
  std::string GenerateHeaderProtectionMask(std::string_view) override { return std::string(5, '\0'); }
  size_t GetNoncePrefixSize() const override { return 4; }
  size_t GetMaxPlaintextSize(size_t size) const override { return size; }
  size_t GetCiphertextSize(size_t size) const override { return size; }
  std::string GetKey() const override { return {}; }
  std::string GetNoncePrefix() const override { return {}; }
};

class SpmRecorder : public SentPacketManager::Delegate {
 public:
  explicit SpmRecorder(UnackedPacketMap& map) : map_(map) {}
  struct Packet {
    uint32_t number;
    bool ping;
    size_t streams;
    bool ack;
  };
  void OnPacketSent(int64_t now, const DataPacket& p) override {
    map_.OnPacketSent(p, now, 0);
    sent.push_back({p.packet_number(), p.has_ping(), p.stream_frames().size(), !p.ack_bytes_buffer().empty()});
    if (on_sent) on_sent();
  }
  void OnCanWrite(int64_t) override {
    ++can_write;
    if (on_can_write) on_can_write();
  }
  void OnPacketUnsent(int64_t, const DataPacket& p) override { unsent_streams += p.stream_frames().size(); }
  std::vector<Packet> sent;
  int can_write = 0;
  size_t unsent_streams = 0;
  // Runs inside every sent notice, as a path's MTU prober does.
  std::function<void()> on_sent;
  // What the path writes when the send alarm lets it.
  std::function<void()> on_can_write;

 private:
  UnackedPacketMap& map_;
};

class SpmRig {
 public:
  explicit SpmRig(SentPacketManager::Params params = {}) {
    transport_ = new CountingTransport;
    keep_ = HostRef<PacketTransport>(transport_);
    alarm_ = platform_.CreateAlarm(nullptr);
    crypter_.encrypter = std::make_unique<SwitchableEncrypter>();
    if (!params.first_packet_number.IsInitialized()) params.first_packet_number = Pn(1);
    spm_ = std::make_unique<SentPacketManager>(
        &recorder_, *platform_.GetClock(), std::make_unique<PathRoute>(transport_, Endpoint::FromName(2)), *alarm_,
        nullptr, &pacer_, map_, &crypter_, params);
  }
  int64_t now() const { return platform_.now(); }
  SwitchableEncrypter& encrypter() { return static_cast<SwitchableEncrypter&>(*crypter_.encrypter); }

  SimPlatform platform_;
  CountingTransport* transport_;
  HostRef<PacketTransport> keep_;
  std::unique_ptr<Alarm> alarm_;
  ScriptedPacer pacer_;
  UnackedPacketMap map_{1200};
  SpmRecorder recorder_{map_};
  CrypterPair crypter_;
  std::unique_ptr<SentPacketManager> spm_;
};

TEST_F(NytSendMachinery, SpmQueueModeKeepsOrderAndPacesAcksAsNonRetransmittable) {
  SpmRig rig;
  SentPacketManager& spm = *rig.spm_;
  spm.SetQueueMode(true);
  spm.SendPingFrame(rig.now());
  std::vector<StreamFrame> two;
  two.push_back(MakeStreamFrame(1, 50));
  two.push_back(MakeStreamFrame(2, 50));
  EXPECT_TRUE(spm.SendStreamFrames(rig.now(), std::move(two)));
  spm.SendAckFrame(rig.now(), PendingAckBytes{std::vector<uint8_t>(12, 0)});
  EXPECT_EQ(spm.pending_count(), 4u);
  EXPECT_TRUE(rig.transport_->sent.empty());
  spm.SetQueueMode(false);
  spm.OnSendAlarm();
  ASSERT_EQ(rig.recorder_.sent.size(), 4u);
  EXPECT_TRUE(rig.recorder_.sent[0].ping);
  EXPECT_EQ(rig.recorder_.sent[1].streams, 1u);
  EXPECT_EQ(rig.recorder_.sent[2].streams, 1u);
  EXPECT_TRUE(rig.recorder_.sent[3].ack);
  ASSERT_GE(rig.pacer_.asked.size(), 4u);
  EXPECT_EQ(rig.pacer_.asked[0], true);
  EXPECT_EQ(rig.pacer_.asked[3], false);
  EXPECT_EQ(rig.recorder_.can_write, 1);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rig.recorder_.sent[i].number, i + 1);
}

TEST_F(NytSendMachinery, SpmPacingRefusalsMoveTheSendAlarmByWholeMilliseconds) {
  SpmRig rig;
  rig.pacer_.answer = 7000;
  std::vector<StreamFrame> one;
  one.push_back(MakeStreamFrame(1, 10));
  EXPECT_FALSE(rig.spm_->SendStreamFrames(rig.now(), one));
  EXPECT_EQ(rig.alarm_->deadline(), rig.now() + 7000);
  rig.pacer_.answer = 7500;
  EXPECT_FALSE(rig.spm_->SendStreamFrames(rig.now(), one));
  EXPECT_EQ(rig.alarm_->deadline(), rig.now() + 7000);
  rig.pacer_.answer = INT64_MAX;
  EXPECT_FALSE(rig.spm_->SendStreamFrames(rig.now(), one));
  EXPECT_FALSE(rig.alarm_->IsSet());
  EXPECT_TRUE(rig.transport_->sent.empty());
}

TEST_F(NytSendMachinery, SpmDuplicatesLeaveBeforeThePacket) {
  SpmRig rig;
  std::vector<StreamFrame> one;
  one.push_back(MakeStreamFrame(1, 40));
  one[0].duplicate_count = 2;
  ASSERT_TRUE(rig.spm_->SendStreamFrames(rig.now(), std::move(one)));
  EXPECT_EQ(rig.recorder_.sent.size(), 1u);
  ASSERT_EQ(rig.transport_->sent.size(), 3u);
  EXPECT_EQ(rig.transport_->sent[0].bytes, rig.transport_->sent[2].bytes);
  EXPECT_EQ(rig.transport_->sent[1].bytes, rig.transport_->sent[2].bytes);
}

// A packet the delegate sends while it hears of another (an MTU probe sent
// from the sent notice of a data packet) must not take the place of the
// packet being reported: both go out, each with its own bytes.
TEST_F(NytSendMachinery, SpmPacketSentFromTheSentNoticeLeavesBothOnTheWire) {
  for (const uint32_t duplicates : {0u, 1u}) {
    SCOPED_TRACE(duplicates);
    SpmRig rig;
    rig.recorder_.on_sent = [&rig] {
      rig.recorder_.on_sent = nullptr;
      std::vector<StreamFrame> probe;
      probe.push_back(MakeStreamFrame(StreamFrame::kPaddingStreamId, 300));
      EXPECT_TRUE(rig.spm_->SendStreamFrames(rig.now(), std::move(probe)));
    };
    std::vector<StreamFrame> data;
    data.push_back(MakeStreamFrame(1, 40));
    data[0].duplicate_count = duplicates;
    ASSERT_TRUE(rig.spm_->SendStreamFrames(rig.now(), std::move(data)));

    ASSERT_EQ(rig.recorder_.sent.size(), 2u);
    EXPECT_EQ(rig.recorder_.sent[0].number, 1u);
    EXPECT_EQ(rig.recorder_.sent[1].number, 2u);
    // The probe leaves first (it is sent inside the data packet's notice),
    // then the data packet and its duplicates.
    const auto& wire = rig.transport_->sent;
    ASSERT_EQ(wire.size(), 2u + duplicates);
    EXPECT_GT(wire[0].bytes.size(), 300u);
    for (size_t i = 1; i < wire.size(); ++i) {
      EXPECT_LT(wire[i].bytes.size(), 100u) << "datagram " << i << " is the data packet";
      EXPECT_EQ(wire[i].bytes, wire[1].bytes);
    }
  }
}

// With frames joining one packet while the path writes, a probe sent from
// the notice of a packet that just filled up (by a stream frame or by a
// control frame) must neither join nor resend the packet being reported:
// every packet leaves once, under its own number, and no slot is left
// without one.
TEST_F(NytSendMachinery, SpmCoalescedWritesKeepAProbeSentFromANoticeApart) {
  for (const bool close_fills : {false, true}) {
    SCOPED_TRACE(close_fills ? "a close frame fills the packet" : "a stream frame fills the packet");
    SpmRig rig;
    rig.spm_->SetCoalesceInCallback(true);
    rig.recorder_.on_sent = [&rig] {
      rig.recorder_.on_sent = nullptr;
      std::vector<StreamFrame> probe;
      probe.push_back(MakeStreamFrame(StreamFrame::kPaddingStreamId, 300));
      EXPECT_TRUE(rig.spm_->SendStreamFrames(rig.now(), std::move(probe)));
    };
    rig.recorder_.on_can_write = [&rig, close_fills] {
      for (int i = 0; i < 2; ++i) {
        std::vector<StreamFrame> frame;
        frame.push_back(MakeStreamFrame(1, 500));
        EXPECT_TRUE(rig.spm_->SendStreamFrames(rig.now(), std::move(frame)));
      }
      if (close_fills) {
        rig.spm_->SendCloseFrame(rig.now(), CloseFrame(5, 1, std::string(300, 'x')));
      } else {
        std::vector<StreamFrame> frame;
        frame.push_back(MakeStreamFrame(1, 500));
        EXPECT_TRUE(rig.spm_->SendStreamFrames(rig.now(), std::move(frame)));
      }
    };
    rig.spm_->OnSendAlarm();

    const auto& sent = rig.recorder_.sent;
    ASSERT_EQ(sent.size(), 3u) << "the full packet, the probe and the rest";
    size_t streams = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].number, i + 1);
      streams += sent[i].streams;
    }
    EXPECT_EQ(streams, close_fills ? 3u : 4u);
    EXPECT_EQ(rig.transport_->sent.size(), 3u);
    EXPECT_EQ(rig.map_.slot_count(), 3u);
    for (uint32_t n = 1; n <= 3; ++n) {
      ASSERT_NE(rig.map_.Find(Pn(n)), nullptr) << n;
      EXPECT_EQ(rig.map_.Find(Pn(n))->state, UnackedSlot::kInFlight) << n;
      EXPECT_EQ(rig.map_.Find(Pn(n))->packet->packet_number(), n);
    }
  }
}

TEST_F(NytSendMachinery, SpmSparseConnectionId) {
  SentPacketManager::Params params;
  params.first_packet_number = Pn(10);
  params.connection_id = 0x1122334455667788ull;
  SpmRig rig(params);
  rig.spm_->SetSparseConnectionId(true);
  rig.spm_->SendPingFrame(rig.now());
  rig.spm_->SendPingFrame(rig.now());
  ASSERT_EQ(rig.transport_->sent.size(), 2u);
  const uint8_t first = rig.transport_->sent[0].bytes[0];
  const uint8_t second = rig.transport_->sent[1].bytes[0];
  EXPECT_EQ(first & 0x12, 0x12);  // number 10: connection id and the sparse flag
  EXPECT_EQ(second & 0x12, 0x10);
  EXPECT_EQ(rig.transport_->sent[0].bytes.size(), rig.transport_->sent[1].bytes.size() + 8);
}

TEST_F(NytSendMachinery, SpmFailedSerialisationAdvancesTheNumberAndHandsFramesBack) {
  NytLogCapture log;
  SpmRig rig;
  rig.encrypter().fail = true;
  std::vector<StreamFrame> one;
  one.push_back(MakeStreamFrame(1, 40));
  rig.spm_->SendStreamFrames(rig.now(), one);
  EXPECT_TRUE(rig.transport_->sent.empty());
  EXPECT_EQ(rig.recorder_.unsent_streams, 1u);
  EXPECT_EQ(rig.spm_->next_packet_number(), Pn(2));
  EXPECT_EQ(rig.map_.bytes_in_flight(), 0u);
  EXPECT_EQ(rig.map_.Find(Pn(1))->state, UnackedSlot::kNeverInFlight);
  bool logged = false;
  for (const auto& [level, text] : log.lines()) logged |= level == 2 && text.find("Failed to serialize") != std::string::npos;
  EXPECT_TRUE(logged);

  rig.encrypter().fail = false;
  rig.spm_->SendStreamFrames(rig.now(), one);
  ASSERT_EQ(rig.recorder_.sent.size(), 1u);
  EXPECT_EQ(rig.recorder_.sent[0].number, 2u);
  // The map's slot for number 2 holds the packet that went out as 2.
  ASSERT_NE(rig.map_.Find(Pn(2)), nullptr);
  EXPECT_EQ(rig.map_.Find(Pn(2))->packet->packet_number(), 2u);
  EXPECT_EQ(rig.map_.Find(Pn(2))->state, UnackedSlot::kInFlight);
}

TEST_F(NytSendMachinery, SpmFrameBeyondTheWireLimitLeavesNoSlotBehind) {
  SpmRig rig;
  std::vector<StreamFrame> huge;
  huge.push_back(MakeStreamFrame(1, 3000));  // the frame length field has 11 bits
  rig.spm_->SendStreamFrames(rig.now(), std::move(huge));
  EXPECT_TRUE(rig.transport_->sent.empty());
  EXPECT_EQ(rig.map_.slot_count(), 0u);
  EXPECT_EQ(rig.spm_->next_packet_number(), Pn(1));
  std::vector<StreamFrame> one;
  one.push_back(MakeStreamFrame(1, 1500));  // oversized for the packet, still sent alone
  rig.spm_->SendStreamFrames(rig.now(), std::move(one));
  ASSERT_EQ(rig.transport_->sent.size(), 1u);
  EXPECT_GT(rig.transport_->sent[0].bytes.size(), 1200u);
  ASSERT_NE(rig.map_.Find(Pn(1)), nullptr);
  EXPECT_EQ(rig.map_.Find(Pn(1))->state, UnackedSlot::kInFlight);
}

// ---- RetransmissionManager ------------------------------------------------------

class FixedLossTimeout : public LossTimeoutSource {
 public:
  int64_t GetLossTimeout(int64_t) const override { return value; }
  int64_t value = 0;
};

class RtoRig : public RetransmissionManager::Delegate {
 public:
  RtoRig() : rm(*this, *platform.GetClock(), map, rtt, true) { rm.SetLossAlgorithm(&loss); }
  void OnLossTimeout(int64_t) override { ++loss_timeouts; }
  void OnRetransmissionTimeout(int64_t, int64_t count, int64_t probes) override {
    last_count = count;
    last_probes = probes;
  }
  void OnFirstTimeout(int64_t) override {}
  std::unique_ptr<RepeatingTimer> CreateTimer() override { return platform.CreateTimer(); }
  void OnModeChanged(uint8_t from, uint8_t to) override { changes.emplace_back(from, to); }

  void SendData(int64_t now) {
    DataPacket* p = map.NewPacket();
    p->AddStreamFrame(MakeStreamFrame(1, 100));
    p->SetPacketNumber(Pn(next++));
    map.OnPacketSent(*p, now, 0);
  }

  SimPlatform platform;
  UnackedPacketMap map{1200};
  RttStats rtt;
  FixedLossTimeout loss;
  RetransmissionManager rm;
  uint32_t next = 1;
  int loss_timeouts = 0;
  int64_t last_count = 0, last_probes = 0;
  std::vector<std::pair<uint8_t, uint8_t>> changes;
};

TEST_F(NytSendMachinery, RtoProbeDelay) {
  struct Case {
    int64_t latest;
    int64_t peer_ack_delay_ms;  // -1: no statistics
    int64_t expected;
  };
  for (const Case c : {Case{90000, -1, 145000}, Case{200000, -1, 225000}, Case{90000, 40, 160000},
                       Case{90000, 10, 145000}}) {
    RtoRig rig;
    rig.rtt.SetEstimatesForTest(100000, 20000, c.latest);
    PathStats stats;
    stats.peer_ack_delay_ms = c.peer_ack_delay_ms;
    if (c.peer_ack_delay_ms >= 0) rig.rm.SetPathStats(&stats);
    EXPECT_EQ(rig.rm.GetRetransmissionDelay(), c.expected) << c.latest << " " << c.peer_ack_delay_ms;
  }
}

TEST_F(NytSendMachinery, RtoBacksOffAndSwitchesToTlp) {
  RtoRig rig;
  rig.rtt.SetEstimatesForTest(100000, 20000, 90000);
  const int64_t t0 = rig.platform.now();
  rig.SendData(t0);
  rig.rm.OnLossDetectionUpdated(t0);
  rig.rm.OnPacketSent(true, t0);
  EXPECT_EQ(rig.rm.mode(), PTO_MODE);
  EXPECT_EQ(rig.rm.deadline(), t0 + 145000);
  ASSERT_TRUE(rig.rm.has_timer());
  rig.platform.RunUntil([&] { return rig.rm.consecutive_timeouts() == 3; }, t0 + 10000000);
  EXPECT_EQ(rig.rm.consecutive_timeouts(), 3);
  EXPECT_FLOAT_EQ(rig.rm.multiplier(), 3.375f);
  EXPECT_EQ(rig.rm.mode(), TLP_MODE);
  EXPECT_EQ(rig.last_count, 3);
  EXPECT_EQ(rig.last_probes, 2);
  ASSERT_FALSE(rig.changes.empty());
  EXPECT_EQ(rig.changes[0], std::make_pair(uint8_t{0}, uint8_t{PTO_MODE}));
  EXPECT_EQ(rig.changes[1], std::make_pair(uint8_t{PTO_MODE}, uint8_t{TLP_MODE}));
  rig.rm.OnAckReceived(rig.platform.now(), true);
  EXPECT_EQ(rig.rm.consecutive_timeouts(), 0);
  EXPECT_FLOAT_EQ(rig.rm.multiplier(), 1.0f);
  EXPECT_EQ(rig.rm.mode(), PTO_MODE);
}

// The first send of an episode arms the probe timer by itself, before any
// loss detection ran: a first flight lost whole is still probed.
TEST_F(NytSendMachinery, RtoFirstSendArmsTheProbeTimer) {
  RtoRig rig;
  rig.rtt.SetEstimatesForTest(100000, 20000, 90000);
  const int64_t t0 = rig.platform.now();
  rig.SendData(t0);
  rig.rm.OnPacketSent(true, t0);
  EXPECT_EQ(rig.rm.mode(), PTO_MODE);
  EXPECT_EQ(rig.rm.deadline(), t0 + 145000);
  ASSERT_TRUE(rig.rm.has_timer());
  ASSERT_EQ(1u, rig.changes.size());
  EXPECT_EQ(rig.changes[0], std::make_pair(uint8_t{QUIESCENCE_MODE}, uint8_t{PTO_MODE}));
  rig.platform.RunUntil([&] { return rig.rm.consecutive_timeouts() == 1; }, t0 + 1000000);
  EXPECT_EQ(rig.rm.consecutive_timeouts(), 1);
  EXPECT_EQ(rig.last_count, 1);
  // Once the flight is acknowledged the next send starts a new episode the same way.
  rig.map.MarkAcked(Pn(1), rig.platform.now(), 0, -1);
  rig.rm.OnAckReceived(rig.platform.now(), true);
  EXPECT_EQ(rig.rm.mode(), QUIESCENCE_MODE);
  const int64_t t1 = rig.platform.now() + 50000;
  rig.SendData(t1);
  rig.rm.OnPacketSent(true, t1);
  EXPECT_EQ(rig.rm.mode(), PTO_MODE);
  EXPECT_EQ(rig.rm.deadline(), t1 + 145000);
}

TEST_F(NytSendMachinery, RtoRearmSpacingAndMinimumLead) {
  RtoRig rig;
  rig.rtt.SetEstimatesForTest(100000, 20000, 90000);
  const int64_t t0 = rig.platform.now();
  rig.SendData(t0);
  rig.rm.OnLossDetectionUpdated(t0);
  rig.rm.OnPacketSent(true, t0);
  const int64_t armed = rig.rm.deadline();
  for (int64_t later : {int64_t{5000}, int64_t{10000}}) {
    rig.SendData(t0 + later);
    rig.rm.OnPacketSent(true, t0 + later);
    EXPECT_EQ(rig.rm.deadline(), armed) << later;
  }
  rig.SendData(t0 + 10001);
  rig.rm.OnPacketSent(true, t0 + 10001);
  EXPECT_EQ(rig.rm.deadline(), t0 + 10001 + 145000);
  rig.rm.OnPacketSent(false, t0 + 50000);  // not retransmittable: ignored
  EXPECT_EQ(rig.rm.deadline(), t0 + 10001 + 145000);

  // Long after the last send, the deadline still lies 2 ms ahead.
  const int64_t late = t0 + 10000000;
  rig.rm.OnAckReceived(late, false);
  EXPECT_EQ(rig.rm.deadline(), late + 2000);

  rig.loss.value = late + 500;
  rig.rm.OnLossDetectionUpdated(late);
  EXPECT_EQ(rig.rm.mode(), LOSS_MODE);
  EXPECT_EQ(rig.rm.deadline(), late + 2000);
}

TEST_F(NytSendMachinery, RtoTimeoutWithNothingInFlightIsIgnored) {
  RtoRig rig;
  const int64_t t0 = rig.platform.now();
  rig.SendData(t0);
  rig.rm.OnLossDetectionUpdated(t0);
  rig.rm.OnPacketSent(true, t0);
  rig.map.MarkAcked(Pn(1), t0 + 1000, 0, -1);
  rig.platform.RunFor(1000000);
  EXPECT_EQ(rig.rm.consecutive_timeouts(), 0);
  EXPECT_FALSE(rig.rm.has_timer());  // stopped by the tick that found no deadline
}

// ---- AckManager and AckDelayController ------------------------------------------

// A host timer that counts how often the library arms and disarms it, on
// top of the platform's own.
struct TimerCounts {
  int sets = 0;
  int cancels = 0;
  int fires = 0;
};

class CountingAlarm : public Alarm {
 public:
  CountingAlarm(SimPlatform& platform, TimerCounts& counts) : inner_(platform.CreateAlarm(nullptr)), counts_(counts) {
    inner_->SetCallback([this] {
      ++counts_.fires;
      Fire();
    });
  }

 protected:
  void SetImpl() override {
    ++counts_.sets;
    inner_->Set(deadline());
  }
  void CancelImpl() override {
    ++counts_.cancels;
    inner_->Cancel();
  }

 private:
  std::unique_ptr<Alarm> inner_;
  TimerCounts& counts_;
};

class AckRig {
 public:
  AckRig()
      : manager(std::make_unique<CountingAlarm>(platform, timer), *platform.GetClock(),
                [this](int64_t, const uint8_t* bytes, size_t n) {
                  DataReader reader(bytes, n);
                  AckFrame frame;
                  EXPECT_TRUE(frame.Parse(reader));
                  std::vector<uint32_t> numbers;
                  for (const PacketNumberInterval& i : frame.packets()) {
                    for (PacketNumber p = i.start; p != i.end; p = p.Next()) numbers.push_back(p.value());
                  }
                  acks.push_back(numbers);
                },
                platform.now()) {}
  void Receive(uint32_t n, bool retransmittable = true, PacketNumber bound = PacketNumber()) {
    manager.OnPacketReceived(platform.now(), Pn(n), bound, retransmittable);
  }

  SimPlatform platform;
  std::vector<std::vector<uint32_t>> acks;
  TimerCounts timer;
  AckManager manager;
};

TEST_F(NytSendMachinery, AckPureAcksAreNeverAcknowledged) {
  AckRig rig;
  rig.Receive(5, false);
  rig.Receive(6, false);
  EXPECT_TRUE(rig.acks.empty());
  EXPECT_FALSE(rig.manager.HasPendingAcks());
  rig.platform.RunFor(1000000);
  EXPECT_TRUE(rig.acks.empty());
}

TEST_F(NytSendMachinery, AckDelayZeroAcknowledgesAtOnce) {
  AckRig rig;
  rig.Receive(1);
  rig.Receive(2);
  ASSERT_EQ(rig.acks.size(), 2u);
  EXPECT_EQ(rig.acks[1], (std::vector<uint32_t>{2}));
  rig.manager.set_no_immediate_ack(true);
  rig.Receive(3);
  EXPECT_EQ(rig.acks.size(), 2u);
}

TEST_F(NytSendMachinery, AckOneFrameForTenPacketsWithinTheDelay) {
  AckRig rig;
  rig.manager.SetAckDelay(25000);
  rig.manager.SetAckElicitingThreshold(0);  // the delay alarm alone
  const int64_t t0 = rig.platform.now();
  for (uint32_t n = 1; n <= 10; ++n) {
    rig.Receive(n);
    rig.platform.RunFor(500);
  }
  EXPECT_TRUE(rig.acks.empty());
  rig.platform.RunUntil(nullptr, t0 + 25000 - 1);
  EXPECT_TRUE(rig.acks.empty());
  rig.platform.RunUntil(nullptr, t0 + 25000);
  ASSERT_EQ(rig.acks.size(), 1u);
  EXPECT_EQ(rig.acks[0].size(), 10u);
  EXPECT_FALSE(rig.manager.alarm().IsSet());
}

// With an ack delay in force, the threshold-th ack-eliciting packet since the
// last acknowledgement is acknowledged at once, with everything waiting; a
// remainder below the threshold waits for the alarm, which the early
// acknowledgement had cancelled and the next packet arms again.
TEST_F(NytSendMachinery, AckElicitingThresholdSendsAtTheNthPacketAndTheAlarmTakesTheRest) {
  struct Case {
    uint32_t threshold;
    uint32_t packets;
  };
  for (const Case c : {Case{2, 5}, Case{3, 7}, Case{10, 10}, Case{1, 3}}) {
    SCOPED_TRACE(c.threshold);
    AckRig rig;
    rig.manager.SetAckDelay(10000);
    rig.manager.SetAckElicitingThreshold(c.threshold);
    std::vector<std::vector<uint32_t>> expected;
    std::vector<uint32_t> waiting;
    int64_t first_waiting_at = 0;
    for (uint32_t n = 1; n <= c.packets; ++n) {
      rig.Receive(n);
      waiting.push_back(n);
      if (waiting.size() == 1) first_waiting_at = rig.platform.now();
      if (waiting.size() == c.threshold) {
        expected.push_back(waiting);
        waiting.clear();
      }
      // Each packet is acknowledged with its group or not at all.
      ASSERT_EQ(rig.acks, expected) << "after packet " << n;
      EXPECT_EQ(rig.manager.alarm().IsSet(), !waiting.empty()) << n;
      rig.platform.RunFor(1000);
    }
    if (waiting.empty()) continue;
    // The remainder's alarm runs from its first packet.
    rig.platform.RunUntil(nullptr, first_waiting_at + 10000 - 1);
    EXPECT_EQ(rig.acks, expected);
    rig.platform.RunUntil(nullptr, first_waiting_at + 10000);
    expected.push_back(waiting);
    EXPECT_EQ(rig.acks, expected);
  }
}

// Early acknowledgements leave the host timer armed instead of cancelling
// it: over a run of packets acknowledged in pairs the timer is armed about
// once per delay, never cancelled, and its idle firings send nothing. A
// remainder that waits still gets its frame exactly at its own deadline,
// also when the timer was armed for an earlier, cleared one.
TEST_F(NytSendMachinery, AckDelayTimerStaysArmedAcrossEarlyAcks) {
  for (const uint32_t packets : {200u, 201u}) {
    SCOPED_TRACE(packets);
    AckRig rig;
    rig.manager.SetAckDelay(10000);
    int64_t last_at = 0;
    for (uint32_t n = 1; n <= packets; ++n) {
      last_at = rig.platform.now();
      rig.Receive(n);
      rig.platform.RunFor(100);
    }
    EXPECT_EQ(rig.acks.size(), packets / 2);
    // 20 ms of packets: the first arming and one move per elapsed delay.
    EXPECT_LE(rig.timer.sets, 3);
    EXPECT_EQ(rig.timer.cancels, 0);
    EXPECT_EQ(rig.manager.alarm().IsSet(), packets % 2 == 1);
    if (packets % 2 == 1) {
      EXPECT_EQ(rig.manager.alarm().deadline(), last_at + 10000);
      rig.platform.RunUntil(nullptr, last_at + 10000 - 1);
      EXPECT_EQ(rig.acks.size(), packets / 2);
      rig.platform.RunUntil(nullptr, last_at + 10000);
      ASSERT_EQ(rig.acks.size(), packets / 2 + 1);
      EXPECT_EQ(rig.acks.back(), (std::vector<uint32_t>{packets}));
    }
    rig.platform.RunFor(100000);
    EXPECT_EQ(rig.acks.size(), (packets + 1) / 2);
    EXPECT_FALSE(rig.manager.alarm().IsSet());
  }
}

// A shorter delay set while the timer waits for a later deadline moves the
// timer forward; cancelling (the path closing) disarms it for good.
TEST_F(NytSendMachinery, AckDelayTimerMovesEarlierAndCancelsForGood) {
  AckRig rig;
  rig.manager.SetAckDelay(25000);
  const int64_t t0 = rig.platform.now();
  rig.Receive(1);
  rig.Receive(2);  // early: the timer stays armed for t0 + 25 ms
  ASSERT_EQ(rig.acks.size(), 1u);
  rig.manager.SetAckDelay(5000);
  rig.platform.RunFor(1000);
  rig.Receive(3);
  EXPECT_EQ(rig.manager.alarm().deadline(), t0 + 6000);
  rig.platform.RunUntil(nullptr, t0 + 6000 - 1);
  EXPECT_EQ(rig.acks.size(), 1u);
  rig.platform.RunUntil(nullptr, t0 + 6000);
  ASSERT_EQ(rig.acks.size(), 2u);
  EXPECT_EQ(rig.acks[1], (std::vector<uint32_t>{3}));

  rig.Receive(4);
  EXPECT_TRUE(rig.manager.alarm().IsSet());
  rig.manager.alarm().Cancel();
  EXPECT_FALSE(rig.manager.alarm().IsSet());
  const int fires = rig.timer.fires;
  rig.platform.RunFor(100000);
  EXPECT_EQ(rig.acks.size(), 2u);
  EXPECT_EQ(rig.timer.fires, fires);
}

// What else counts and what does not: packets that need no acknowledgement
// never count; an acknowledgement carried by an outgoing packet starts the
// count again; the rule is off with 0, under no-immediate-ack, and needless
// with no delay (every packet is acknowledged anyway).
TEST_F(NytSendMachinery, AckElicitingThresholdCountsOnlyWhatTheLastAckLeft) {
  {
    AckRig rig;
    rig.manager.SetAckDelay(10000);
    EXPECT_EQ(rig.manager.ack_eliciting_threshold(), AckManager::kDefaultAckElicitingThreshold);
    rig.Receive(1);
    rig.Receive(2, false);
    rig.Receive(3, false);
    EXPECT_TRUE(rig.acks.empty());
    rig.Receive(4);
    ASSERT_EQ(rig.acks.size(), 1u);
    EXPECT_EQ(rig.acks[0], (std::vector<uint32_t>{1, 4}));
  }
  {
    AckRig rig;
    rig.manager.SetAckDelay(10000);
    rig.Receive(1);
    std::vector<uint8_t> carried;
    ASSERT_TRUE(rig.manager.BuildAckForPiggyback(&carried, rig.platform.now()));
    rig.Receive(2);
    EXPECT_TRUE(rig.acks.empty());  // one packet since the carried ack
    rig.Receive(3);
    ASSERT_EQ(rig.acks.size(), 1u);
    EXPECT_EQ(rig.acks[0], (std::vector<uint32_t>{2, 3}));
  }
  {
    AckRig rig;
    rig.manager.SetAckDelay(10000);
    rig.manager.SetAckElicitingThreshold(0);
    for (uint32_t n = 1; n <= 6; ++n) rig.Receive(n);
    EXPECT_TRUE(rig.acks.empty());
    rig.platform.RunFor(10000);
    ASSERT_EQ(rig.acks.size(), 1u);
    EXPECT_EQ(rig.acks[0].size(), 6u);
  }
  {
    AckRig rig;
    rig.manager.SetAckDelay(10000);
    rig.manager.set_no_immediate_ack(true);
    for (uint32_t n = 1; n <= 4; ++n) rig.Receive(n);
    EXPECT_TRUE(rig.acks.empty());
    rig.platform.RunFor(10000);
    EXPECT_EQ(rig.acks.size(), 1u);
  }
  {
    AckRig rig;
    rig.manager.SetAckElicitingThreshold(3);
    for (uint32_t n = 1; n <= 3; ++n) rig.Receive(n);
    EXPECT_EQ(rig.acks, (std::vector<std::vector<uint32_t>>{{1}, {2}, {3}}));
  }
}

// A gap or a late packet is no reason of its own to acknowledge early: it
// counts like any other packet, and the frame that goes out reports the gap
// and, later, the packet that filled it.
TEST_F(NytSendMachinery, AckElicitingThresholdLeavesGapsToTheCount) {
  AckRig rig;
  rig.manager.SetAckDelay(10000);
  rig.manager.SetAckElicitingThreshold(3);
  rig.Receive(1);
  rig.Receive(4);
  EXPECT_TRUE(rig.acks.empty());
  rig.Receive(5);
  ASSERT_EQ(rig.acks.size(), 1u);
  EXPECT_EQ(rig.acks[0], (std::vector<uint32_t>{1, 4, 5}));
  rig.Receive(3);
  rig.Receive(2);
  EXPECT_EQ(rig.acks.size(), 1u);
  rig.Receive(6);
  ASSERT_EQ(rig.acks.size(), 2u);
  EXPECT_EQ(rig.acks[1], (std::vector<uint32_t>{2, 3, 6}));
  EXPECT_FALSE(rig.manager.alarm().IsSet());
}

// In ack-ack mode the early frames repeat what the peer has not confirmed
// only once per ack delay, and carry just the new numbers in between; the
// alarm's frame and a carried one still repeat everything.
TEST_F(NytSendMachinery, AckElicitingThresholdRepeatsAtMostOncePerDelayInAckAckMode) {
  AckRig rig;
  rig.manager.SetAckDelay(10000);
  rig.manager.SetAckAck(true);
  using Acks = std::vector<std::vector<uint32_t>>;
  rig.Receive(1);
  rig.Receive(2);  // the first frame repeats whatever there is
  rig.platform.RunFor(2000);
  rig.Receive(3);
  rig.Receive(4);
  rig.platform.RunFor(2000);
  rig.Receive(6);  // 5 is missing
  rig.Receive(7);
  EXPECT_EQ(rig.acks, (Acks{{1, 2}, {3, 4}, {6, 7}}));
  rig.platform.RunFor(6000);  // a delay since the last repeat
  rig.Receive(8);
  rig.Receive(9);
  EXPECT_EQ(rig.acks.back(), (std::vector<uint32_t>{1, 2, 3, 4, 6, 7, 8, 9}));
  // The peer confirms up to 4 in packet 10; its alarm frame repeats the rest.
  rig.Receive(10, true, Pn(4));
  rig.platform.RunFor(10000);
  EXPECT_EQ(rig.acks.back(), (std::vector<uint32_t>{6, 7, 8, 9, 10}));
  const size_t before = rig.acks.size();
  rig.Receive(11);
  std::vector<uint8_t> carried;
  ASSERT_TRUE(rig.manager.BuildAckForPiggyback(&carried, rig.platform.now()));
  DataReader reader(carried.data(), carried.size());
  AckFrame frame;
  ASSERT_TRUE(frame.Parse(reader));
  EXPECT_EQ(frame.packets().Min(), Pn(6));
  EXPECT_EQ(frame.packets().Max(), Pn(11));
  EXPECT_EQ(rig.acks.size(), before);
}

TEST_F(NytSendMachinery, AckSetAckDelayFlushesOnlyLargeShrinks) {
  AckRig rig;
  rig.manager.SetAckDelay(50000);
  rig.Receive(1);
  rig.manager.SetAckDelay(25000);
  EXPECT_TRUE(rig.acks.empty());
  rig.manager.SetAckDelay(50000);
  rig.manager.SetAckDelay(15000);
  EXPECT_EQ(rig.acks.size(), 1u);
}

TEST_F(NytSendMachinery, AckAckRepeatsUntilThePeerBoundCoversThem) {
  AckRig rig;
  rig.manager.SetAckAck(true);
  rig.Receive(1);
  rig.Receive(2);
  rig.Receive(3, true, Pn(2));
  ASSERT_EQ(rig.acks.size(), 3u);
  EXPECT_EQ(rig.acks[0], (std::vector<uint32_t>{1}));
  EXPECT_EQ(rig.acks[1], (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(rig.acks[2], (std::vector<uint32_t>{3}));
  // Leaving ack-ack mode flushes (nothing new waits here).
  rig.manager.SetAckAck(false);
  EXPECT_EQ(rig.acks.size(), 3u);
}

TEST_F(NytSendMachinery, AckDelayAlgorithms) {
  RttStats rtt;
  auto rtt_based = CreateAckDelayAlgorithm(AckDelayAlgorithm::kRttBased);
  for (auto [srtt, expected] : {std::pair<int64_t, int64_t>{40000, 8000}, {200000, 25000}, {10000, 5000}}) {
    rtt.SetEstimatesForTest(srtt, 0, srtt);
    EXPECT_EQ(rtt_based->ComputeAckDelay(0, 10000, nullptr, rtt), expected) << srtt;
  }
  RttStats fresh;  // initial 100 ms stands in
  EXPECT_EQ(rtt_based->ComputeAckDelay(0, 10000, nullptr, fresh), 20000);
  EXPECT_EQ(CreateAckDelayAlgorithm(AckDelayAlgorithm::kConst)->ComputeAckDelay(0, 12345, nullptr, rtt), 12345);
  EXPECT_EQ(CreateAckDelayAlgorithm(3), nullptr);
  EXPECT_STREQ(AckDelayAlgorithmTypeText(3), "kAckDelayAlgorithmTypeCount");
  EXPECT_STREQ(AckDelayAlgorithmTypeText(9), "INVALID_ACK_DELAY_ALGORITHM_TYPE");

  AckRig rig;
  AckDelayController controller(&rig.manager, nullptr, &rtt, rig.platform.now());
  EXPECT_EQ(rig.manager.ack_delay(), 10000);
  controller.SetAlgorithm(3);
  EXPECT_EQ(controller.algorithm().GetType(), AckDelayAlgorithm::kPpsBased);
  controller.SetAlgorithm(AckDelayAlgorithm::kConst);
  controller.SetDynamicAckFrequency(true);
  EXPECT_FALSE(controller.dynamic_ack_frequency());
}

TEST_F(NytSendMachinery, AckAckDecisionAndShortSpans) {
  AckRig rig;
  RttStats rtt;
  rtt.SetEstimatesForTest(50000, 0, 50000);
  PathStats stats;
  AckDelayController controller(&rig.manager, &stats, &rtt, rig.platform.now());
  const int64_t now = rig.platform.now();
  EXPECT_TRUE(controller.EvaluateAckAck(now));  // link statistics not computed yet
  for (int64_t span : {int64_t{0}, int64_t{999}}) {
    stats.link_span = span;
    stats.link_packets = 100;
    EXPECT_TRUE(controller.EvaluateAckAck(now)) << span;
  }
  stats.link_span = 2000000;  // 50 packets per second, no loss, no reordering
  EXPECT_FALSE(controller.EvaluateAckAck(now));
  stats.link_loss_ratio = 0.1f;
  stats.sent_bitrate = 1000000;
  stats.ack_sent_bitrate = 100000;  // below a fifth of the data rate
  EXPECT_TRUE(controller.EvaluateAckAck(now));

  stats.link_span = -1;
  controller.SetAlgorithm(AckDelayAlgorithm::kRttBased);
  rtt.SetEstimatesForTest(30000, 0, 30000);  // 6 ms, raised to 10 ms under ack-ack
  controller.Recompute(now);
  EXPECT_TRUE(rig.manager.ack_ack());
  EXPECT_EQ(rig.manager.ack_delay(), 10000);
}

TEST_F(NytSendMachinery, AckFrequencyReducedOnlyAfterFiveSeconds) {
  AckRig rig;
  RttStats rtt;
  rtt.SetEstimatesForTest(50000, 0, 50000);
  PathStats stats;
  stats.retransmittable_received_pps = 100;
  stats.peer_bandwidth = 4000000;
  stats.peer_send_rate = 1000000;
  stats.peer_loss_rate = 0.0f;
  stats.peer_jitter = 10;
  stats.peer_queue_ms = 5;
  AckDelayController controller(&rig.manager, &stats, &rtt, rig.platform.now());
  controller.SetDynamicAckFrequency(true);
  const int64_t t0 = rig.platform.now();
  auto tick_to = [&](int64_t until) {
    for (int64_t t = t0; t <= until; t += 200000) controller.OnTimer(t);
  };
  tick_to(t0 + 200000 + 5000000);  // the first sample at +0.2 s, 5 s later exactly
  EXPECT_FALSE(controller.frequency_reduced());
  controller.OnTimer(t0 + 5400000);
  EXPECT_TRUE(controller.frequency_reduced());
  EXPECT_EQ(rig.manager.ack_delay(), 50000);
  EXPECT_TRUE(rig.manager.ack_aggregation());

  // One failing check restarts the five seconds.
  AckRig rig2;
  AckDelayController c2(&rig2.manager, &stats, &rtt, t0);
  c2.SetDynamicAckFrequency(true);
  for (int64_t t = t0 + 200000; t <= t0 + 3000000; t += 200000) c2.OnTimer(t);
  stats.peer_jitter = 60;
  c2.OnTimer(t0 + 3200000);
  stats.peer_jitter = 10;
  for (int64_t t = t0 + 3400000; t <= t0 + 8200000; t += 200000) c2.OnTimer(t);
  EXPECT_FALSE(c2.frequency_reduced());
  c2.OnTimer(t0 + 8400000);
  EXPECT_TRUE(c2.frequency_reduced());
}

TEST_F(NytSendMachinery, EnormousAckDelay) {
  AckRig rig;
  RttStats rtt;
  rtt.SetEstimatesForTest(40000, 0, 40000);
  AckDelayController controller(&rig.manager, nullptr, &rtt, rig.platform.now());
  controller.SetAlgorithm(AckDelayAlgorithm::kRttBased);
  const int64_t t = 10000000;
  controller.SetEnormousAckDelay(true, t, 1);
  AckDelayAlgorithm& wrapped = controller.algorithm();
  EXPECT_TRUE(wrapped.IsWrapping());
  EXPECT_EQ(wrapped.GetType(), AckDelayAlgorithm::kRttBased);
  EXPECT_EQ(wrapped.ComputeAckDelay(t + 5000000, 10000, nullptr, rtt), 8000);
  EXPECT_EQ(wrapped.ComputeAckDelay(t + 5000001, 10000, nullptr, rtt), 80000);
  controller.SetEnormousAckDelay(true, t + 1, 1);  // no wrapper around a wrapper
  EXPECT_EQ(&controller.algorithm(), &wrapped);

  wrapped.OnIncomingReorderStateChanged(t + 6000000, 0);
  EXPECT_EQ(wrapped.ComputeAckDelay(t + 6000000, 10000, nullptr, rtt), 8000);
  wrapped.OnIncomingReorderStateChanged(t + 6000000, 7);
  EXPECT_EQ(wrapped.ComputeAckDelay(t + 6000000, 10000, nullptr, rtt), 8000);
  wrapped.OnIncomingReorderStateChanged(t + 6000000, 1);
  EXPECT_EQ(wrapped.ComputeAckDelay(t + 6000000, 10000, nullptr, rtt), 80000);

  controller.SetEnormousAckDelay(false, t + 7000000, 0);
  EXPECT_FALSE(controller.algorithm().IsWrapping());
  EXPECT_EQ(controller.algorithm().GetType(), AckDelayAlgorithm::kRttBased);

  EnormousAckDelayAlgorithm inactive(nullptr, CreateAckDelayAlgorithm(AckDelayAlgorithm::kConst), t, 0);
  EXPECT_EQ(inactive.ComputeAckDelay(t + 6000000, 10000, nullptr, rtt), 10000);
  inactive.OnIncomingReorderStateChanged(t + 6000000, 1);
  EXPECT_EQ(inactive.ComputeAckDelay(t + 6000000, 10000, nullptr, rtt), 80000);
}

}  // namespace
}  // namespace zorva::nyt
