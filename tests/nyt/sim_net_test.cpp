// The simulated network, and whole send/ack/retransmit exchanges over it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "send_rig.h"

namespace zorva::nyt::sim {
namespace {

// Stamps each delivery with the simulated clock and flattens its payload, so a test can run the
// link first and check time, addresses and content afterwards. Entries are only appended, so their
// index is the delivery order.
class RecordingVisitor : public PacketVisitor {
 public:
  struct Arrival {
    int64_t time;
    Endpoint local, remote;
    std::vector<uint8_t> bytes;
  };
  explicit RecordingVisitor(SimPlatform& platform) : platform_(platform) {}
  void OnPacketReceived(PacketTransport*, const Endpoint& local, const Endpoint& remote, BufferChain p) override {
    arrivals.push_back({platform_.now(), local, remote, p.Flatten()});
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }
  std::vector<Arrival> arrivals;

 private:
  // Held by reference, so the platform has to outlive the visitor.
  SimPlatform& platform_;
};

// Fills the whole payload with one tag, so bytes[0] of an arrival tells which packet it was. The
// tag has 8 bits: packet 256 carries tag 0 again, and tests that send more packets must compare
// tags modulo 256.
BufferChain Datagram(uint32_t size, uint8_t tag) {
  std::vector<uint8_t> v(size, tag);
  return BufferChain(BufferBlock::CreateFrom(v.data(), size));
}

class SimNet : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so the endpoints and visitors declared below
  // net_ are ready to use here. The fixed seed makes the random choices of the network repeat from
  // run to run.
  SimNet() : net_(platform_, 11) {
    a_host_ = net_.AddHost({a_});
    b_host_ = net_.AddHost({b_});
    b_host_->SetVisitor(&b_seen_);
    a_host_->SetVisitor(&a_seen_);
  }
  // Sends `count` datagrams from a to b, `spacing` µs apart.
  void Burst(int count, int64_t spacing, uint32_t size = 100) {
    for (int i = 0; i < count; ++i) {
      a_host_->SendPacket(a_, b_, Datagram(size, static_cast<uint8_t>(i)));
      // The clock also runs after the last send. Packet i therefore leaves at i * spacing, and the
      // call returns count * spacing later, with packets possibly still on the way.
      platform_.RunFor(spacing);
    }
  }

  // Declared first because net_ and both visitors take a reference to it when they are built.
  // Members are destroyed in reverse order, so it also outlives them.
  SimPlatform platform_;
  sim::SimNet net_;
  Endpoint a_ = Endpoint::FromName(1), b_ = Endpoint::FromName(2);
  SimHost* a_host_;
  SimHost* b_host_;
  RecordingVisitor a_seen_{platform_}, b_seen_{platform_};
};

TEST_F(SimNet, DelayAndOrder) {
  LinkConfig c;
  c.delay = 15000;
  // The jitter spans 40 send intervals of 100 µs, so a link that delayed each packet independently
  // would soon swap neighbours and fail the order check below.
  c.jitter = 4000;
  net_.SetLink(a_, b_, c);
  const int64_t t0 = platform_.now();
  Burst(50, 100);
  platform_.RunFor(100000);
  ASSERT_EQ(b_seen_.arrivals.size(), 50u);
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(b_seen_.arrivals[i].bytes[0], i);  // jitter alone never reorders
    // Jitter may only add to the delay. Packet 49 leaves at t0 + 4900 and may not arrive before t0
    // + 19900.
    EXPECT_GE(b_seen_.arrivals[i].time, t0 + static_cast<int64_t>(i) * 100 + 15000);
    EXPECT_EQ(b_seen_.arrivals[i].remote, a_);
    EXPECT_EQ(b_seen_.arrivals[i].local, b_);
  }
  EXPECT_EQ(net_.Counters(a_, b_).delivered, 50u);
}

TEST_F(SimNet, RandomLossIsSeededAndCounted) {
  // Builds a platform and network of its own for each call, so the seed is the only thing that
  // differs between runs. It returns the loss count together with the tags that got through.
  auto run = [](uint32_t seed) {
    SimPlatform platform;
    sim::SimNet net(platform, seed);
    const Endpoint a = Endpoint::FromName(1), b = Endpoint::FromName(2);
    SimHost* ha = net.AddHost({a});
    SimHost* hb = net.AddHost({b});
    RecordingVisitor seen(platform);
    hb->SetVisitor(&seen);
    LinkConfig c;
    c.loss = 0.1;
    net.SetLink(a, b, c);
    std::vector<uint8_t> pattern;
    for (int i = 0; i < 2000; ++i) ha->SendPacket(a, b, Datagram(10, static_cast<uint8_t>(i)));
    platform.RunFor(1000000);
    for (const auto& arrival : seen.arrivals) pattern.push_back(arrival.bytes[0]);
    // With nothing but loss configured, a packet is either lost or delivered; one counted twice or
    // not at all would break the sum.
    EXPECT_EQ(net.Counters(a, b).lost + net.Counters(a, b).delivered, 2000u);
    return std::make_pair(net.Counters(a, b).lost, pattern);
  };
  const auto first = run(5);
  // 2000 packets at 0.1 give 200 expected losses with a standard deviation of about 13, so 60 is a
  // wide margin.
  EXPECT_NEAR(static_cast<double>(first.first), 200.0, 60.0);
  EXPECT_EQ(run(5), first);
  // Compares the surviving tags and not the counts, since two seeds can lose the same number of
  // packets by chance.
  EXPECT_NE(run(6).second, first.second);
}

TEST_F(SimNet, BurstLossComesInRuns) {
  LinkConfig c;
  c.p_enter_bad = 0.02;
  c.p_leave_bad = 0.25;
  c.bad_loss = 1.0;
  net_.SetLink(a_, b_, c);
  for (int i = 0; i < 3000; ++i) a_host_->SendPacket(a_, b_, Datagram(10, static_cast<uint8_t>(i)));
  platform_.RunFor(100000);
  const LinkCounters& n = net_.Counters(a_, b_);
  ASSERT_GT(n.lost, 50u);
  // Runs of losses: far fewer gaps than lost packets.
  size_t gaps = 0;
  for (size_t i = 1; i < b_seen_.arrivals.size(); ++i) {
    // The subtraction is cut to 8 bits so that the wrap from tag 255 to 0 still gives 1. A larger
    // step means that packets between the two arrivals are gone, however many there were.
    const uint8_t step = static_cast<uint8_t>(b_seen_.arrivals[i].bytes[0] - b_seen_.arrivals[i - 1].bytes[0]);
    if (step != 1) ++gaps;
  }
  // Independent losses at a low rate would leave nearly one gap per lost packet. Staying under 0.6
  // needs losses that sit next to each other.
  EXPECT_LT(static_cast<double>(gaps), 0.6 * static_cast<double>(n.lost));
}

TEST_F(SimNet, MtuPolicerAndDarkDrops) {
  LinkConfig c;
  c.mtu = 1200;
  net_.SetLink(a_, b_, c);
  // The limit is inclusive: 1200 bytes pass and 1201 are dropped.
  a_host_->SendPacket(a_, b_, Datagram(1200, 1));
  a_host_->SendPacket(a_, b_, Datagram(1201, 2));
  platform_.RunFor(50000);
  ASSERT_EQ(b_seen_.arrivals.size(), 1u);
  EXPECT_EQ(net_.Counters(a_, b_).mtu_drops, 1u);

  // Starts again from the defaults, so the MTU limit does not carry over into the policer part.
  c = LinkConfig();
  c.policer_bps = 800000;  // 100 bytes per ms
  c.policer_burst = 1000;
  net_.SetLink(a_, b_, c);
  // 20 packets of 100 bytes leave at one instant, so no allowance is regained between them: the
  // burst of 1000 covers ten. The drops are read before the clock moves, which means policing is
  // decided at send time.
  for (int i = 0; i < 20; ++i) a_host_->SendPacket(a_, b_, Datagram(100, 0));
  EXPECT_EQ(net_.Counters(a_, b_).policer_drops, 10u);  // the burst passes, the rest is policed
  platform_.RunFor(10000);                               // refills 1000 bytes
  // 10 ms at 100 bytes per ms give back 1000 bytes, exactly these ten packets, so the drop count
  // stays at 10.
  for (int i = 0; i < 10; ++i) a_host_->SendPacket(a_, b_, Datagram(100, 0));
  EXPECT_EQ(net_.Counters(a_, b_).policer_drops, 10u);

  // Link() gives access to the live configuration, so the change takes effect for the next packet
  // without another SetLink.
  net_.Link(a_, b_).dark = true;
  a_host_->SendPacket(a_, b_, Datagram(10, 0));
  EXPECT_EQ(net_.Counters(a_, b_).dark_drops, 1u);
}

TEST_F(SimNet, BottleneckQueuesAndDropsTail) {
  LinkConfig c;
  c.delay = 1000;
  c.bottleneck_bps = 8000000;  // 1 byte per µs
  c.queue_bytes = 5000;
  net_.SetLink(a_, b_, c);
  // All ten are sent at the same instant. The queue takes 5 * 1000 bytes, and the five that no
  // longer fit are dropped.
  for (int i = 0; i < 10; ++i) a_host_->SendPacket(a_, b_, Datagram(1000, static_cast<uint8_t>(i)));
  platform_.RunFor(100000);
  EXPECT_EQ(net_.Counters(a_, b_).queue_drops, 5u);
  ASSERT_EQ(b_seen_.arrivals.size(), 5u);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(b_seen_.arrivals[i].time - b_seen_.arrivals[i - 1].time, 1000);  // one serialisation time apart
  }
}

TEST_F(SimNet, LinksNamingOneBottleneckShareItsQueue) {
  const Endpoint a2 = Endpoint::FromName(9);
  a_host_->AddInterface(a2);
  LinkConfig c;
  c.delay = 1000;
  c.bottleneck_bps = 8000000;  // 1 byte per µs
  c.queue_bytes = 5000;
  // Both links are set from this one configuration and so carry the same nonzero id, which is what
  // joins their queues.
  c.shared_bottleneck = 1;
  net_.SetLink(a_, b_, c);
  net_.SetLink(a2, b_, c);
  // Alternating senders fill one queue of five packets between them.
  for (int i = 0; i < 10; ++i) a_host_->SendPacket(i % 2 == 0 ? a_ : a2, b_, Datagram(1000, static_cast<uint8_t>(i)));
  platform_.RunFor(100000);
  EXPECT_EQ(net_.Counters(a_, b_).queue_drops + net_.Counters(a2, b_).queue_drops, 5u);
  ASSERT_EQ(b_seen_.arrivals.size(), 5u);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(b_seen_.arrivals[i].time - b_seen_.arrivals[i - 1].time, 1000);
    // Packets 0 to 4 fit and came from alternating senders, so neighbouring arrivals must differ
    // in their remote address. Serving one sender's packets first would put equal ones side by
    // side.
    EXPECT_NE(b_seen_.arrivals[i].remote, b_seen_.arrivals[i - 1].remote) << "served in arrival order";
  }
  // Without the shared id each link has a queue of its own.
  net_.Link(a_, b_).shared_bottleneck = 0;
  net_.Link(a2, b_).shared_bottleneck = 0;
  platform_.RunFor(100000);
  for (int i = 0; i < 10; ++i) a_host_->SendPacket(i % 2 == 0 ? a_ : a2, b_, Datagram(1000, static_cast<uint8_t>(i)));
  platform_.RunFor(100000);
  // Each link now gets five packets of 1000 bytes, which just fill its own queue. No drop is added
  // to the earlier 5, and all ten arrive on top of the first five.
  EXPECT_EQ(net_.Counters(a_, b_).queue_drops + net_.Counters(a2, b_).queue_drops, 5u);
  EXPECT_EQ(b_seen_.arrivals.size(), 15u);
}

TEST_F(SimNet, DuplicationAndReordering) {
  LinkConfig c;
  c.duplicate = 0.2;
  c.reorder = 0.2;
  // At 200 µs between sends, a packet held back by 3000 µs can be overtaken by about 15 later
  // ones.
  c.reorder_delay = 3000;
  net_.SetLink(a_, b_, c);
  Burst(200, 200);
  platform_.RunFor(50000);
  const LinkCounters& n = net_.Counters(a_, b_);
  EXPECT_GT(n.duplicated, 10u);
  EXPECT_GT(n.reordered, 10u);
  // No loss is configured, so the arrivals are the 200 originals plus one for each counted
  // duplicate.
  EXPECT_EQ(b_seen_.arrivals.size(), 200u + n.duplicated);
  size_t out_of_order = 0;
  for (size_t i = 1; i < b_seen_.arrivals.size(); ++i) {
    // A step backwards wraps to a large value: tag 5 after tag 20 gives 241. A duplicate right
    // behind its original gives 0, and ordinary progress gives a small step, so neither counts.
    if (static_cast<uint8_t>(b_seen_.arrivals[i].bytes[0] - b_seen_.arrivals[i - 1].bytes[0]) > 128) ++out_of_order;
  }
  EXPECT_GT(out_of_order, 0u);
}

TEST_F(SimNet, AddressChangeAndMultipleInterfaces) {
  const Endpoint a2 = Endpoint::FromName(9);
  a_host_->ChangeAddress(a_, a2);
  // Still names the old address as the local one. The arrival is expected to show a2, so the
  // changed address replaces it on the way out.
  a_host_->SendPacket(a_, b_, Datagram(10, 1));
  const Endpoint a3 = Endpoint::FromName(10);
  a_host_->AddInterface(a3);
  a_host_->SendPacket(a3, b_, Datagram(10, 2));
  b_host_->SendPacket(b_, a3, Datagram(10, 3));
  // No local address is given here, and the packet still has to reach the host at its changed
  // address.
  b_host_->SendPacketDefault(a2, Datagram(10, 4));
  EXPECT_FALSE(b_host_->SendPacket(b_, Endpoint::FromName(77), Datagram(10, 5)));  // nobody there
  platform_.RunFor(50000);
  ASSERT_EQ(b_seen_.arrivals.size(), 2u);
  EXPECT_EQ(b_seen_.arrivals[0].remote, a2);
  EXPECT_EQ(b_seen_.arrivals[1].remote, a3);
  ASSERT_EQ(a_seen_.arrivals.size(), 2u);
  EXPECT_EQ(a_seen_.arrivals[0].local, a3);
  EXPECT_EQ(a_seen_.arrivals[1].local, a2);
}

TEST_F(SimNet, PlatformFiresSameTimeEventsInScheduleOrder) {
  std::vector<int> order;
  const int64_t t = platform_.now() + 500;
  platform_.Schedule(t, [&] { order.push_back(1); });
  platform_.Schedule(t - 100, [&] { order.push_back(0); });
  const auto cancelled = platform_.Schedule(t, [&] { order.push_back(9); });
  platform_.Schedule(t, [&] { order.push_back(2); });
  platform_.CancelEvent(cancelled);
  // The condition asks for four entries but only three events can run, so the wait ends at its
  // deadline, returns false and leaves the clock at exactly t + 1000.
  EXPECT_FALSE(platform_.RunUntil([&] { return order.size() == 4; }, t + 1000));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(platform_.now(), t + 1000);

  // A repeating timer may destroy itself from its callback.
  std::unique_ptr<RepeatingTimer> timer = platform_.CreateTimer();
  int ticks = 0;
  timer->Start(10, [&] {
    // The reset destroys the timer while its own callback is running, so nothing after it may
    // touch the timer. A timer that survived would go on ticking during the run below.
    if (++ticks == 3) timer.reset();
  });
  platform_.RunFor(100000);
  EXPECT_EQ(ticks, 3);
}


// Slots are reused: an id kept after its event fired or was cancelled must
// not reach the event that took its slot, and a reused slot keeps its place
// in schedule order, not the old event's.
TEST_F(SimNet, PlatformStaleIdsReachNothingOnceTheirSlotIsReused) {
  std::vector<int> order;
  const int64_t t = platform_.now() + 100;
  const auto fired = platform_.Schedule(t, [&] { order.push_back(1); });
  const auto cancelled = platform_.Schedule(t + 50, [&] { order.push_back(99); });
  platform_.CancelEvent(cancelled);
  platform_.RunFor(200);
  ASSERT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(platform_.pending_events(), 0u);

  const int64_t u = platform_.now() + 100;
  platform_.Schedule(u, [&] { order.push_back(2); });
  platform_.Schedule(u, [&] { order.push_back(3); });
  platform_.Schedule(u, [&] { order.push_back(4); });
  // Both ids are stale by now, and one is cancelled twice. If either reached a reused slot, the
  // pending count below would fall under three.
  platform_.CancelEvent(fired);
  platform_.CancelEvent(cancelled);
  platform_.CancelEvent(cancelled);
  EXPECT_EQ(platform_.pending_events(), 3u);
  platform_.RunFor(200);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));

  // What a cancelled event captured is released at once, and its
  // destruction may schedule.
  auto held = std::make_shared<int>(0);
  struct ScheduleOnDestroy {
    ScheduleOnDestroy(SimPlatform* p, std::vector<int>* o, std::shared_ptr<int> h)
        : platform(p), order(o), held(std::move(h)) {}
    SimPlatform* platform;
    std::vector<int>* order;
    std::shared_ptr<int> held;
    ~ScheduleOnDestroy() {
      // Captures the order pointer by value and not `this`, because the object no longer exists
      // when the event runs.
      if (held) platform->Schedule(platform->now(), [o = order] { o->push_back(5); });
    }
  };
  auto carrier = std::make_shared<ScheduleOnDestroy>(&platform_, &order, held);
  const auto id = platform_.Schedule(platform_.now() + 10, [carrier] { carrier->order->push_back(98); });
  carrier.reset();
  // One reference is the local one, the other sits in the carrier, which only the pending event
  // keeps alive after the reset.
  EXPECT_EQ(held.use_count(), 2);
  platform_.CancelEvent(id);
  // Checked before the clock moves: the capture has to be destroyed inside CancelEvent, not when
  // the event would have been due. The 5 expected below comes from the event that this destruction
  // scheduled.
  EXPECT_EQ(held.use_count(), 1);
  platform_.RunFor(100);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}
TEST_F(SimNet, ThousandPacketsOverLossyLinkSettleExactlyOnce) {
  SendRigOptions options;
  options.forward.delay = 15000;
  options.forward.loss = 0.05;
  options.backward.delay = 15000;
  options.backward.loss = 0.05;
  SendRig rig(options);
  ASSERT_TRUE(rig.Run(120000000));
  const RigSender& s = *rig.sender_;
  EXPECT_EQ(s.data_sent(), 1000u);
  // Each data packet ends as either acknowledged or lost. Together with the count of 1 per number
  // below, this rules out a packet settled both ways.
  EXPECT_EQ(s.acked() + s.lost(), 1000u);
  ASSERT_EQ(s.settled().size(), 1000u);
  for (const auto& [number, count] : s.settled()) EXPECT_EQ(count, 1) << number;
  EXPECT_GT(s.lost(), 20u);
  // Every packet the receiver took was named by one of its acks.
  for (uint32_t n : rig.receiver_->received()) EXPECT_EQ(rig.receiver_->acknowledged().count(n), 1u) << n;
  // Two one-way delays of 15000 µs make a round trip of 30000.
  EXPECT_NEAR(static_cast<double>(s.rtt().smoothed_rtt()), 30000.0, 2000.0);
  EXPECT_EQ(s.map().bytes_in_flight(), 0u);
  EXPECT_EQ(s.unsent(), 0u);
}

TEST_F(SimNet, ProbesWhileTheLinkIsDarkStopWhenItReturns) {
  SendRigOptions options;
  options.packets = 300;
  options.forward.delay = 15000;
  options.backward.delay = 15000;
  SendRig rig(options);
  const Endpoint a = Endpoint::FromName(1), b = Endpoint::FromName(2);
  rig.sender_->Pump();
  rig.platform_.RunFor(100000);
  ASSERT_EQ(rig.sender_->probes(), 0u);
  // Only the direction from sender to receiver goes dark; the path for acks stays open.
  rig.net_.Link(a, b).dark = true;
  rig.platform_.RunFor(2000000);
  const uint64_t dark_probes = rig.sender_->probes();
  EXPECT_GE(dark_probes, 3u);
  // 3.375 is 1.5 * 1.5 * 1.5, in line with the three or more probes expected above.
  EXPECT_GE(rig.sender_->retransmission().multiplier(), 3.375f);
  rig.net_.Link(a, b).dark = false;
  ASSERT_TRUE(rig.platform_.RunUntil([&] { return rig.sender_->Done(); }, rig.platform_.now() + 60000000));
  const uint64_t after = rig.sender_->probes();
  // Runs on well after the transfer is done, to show that no probe timer was left armed.
  rig.platform_.RunFor(5000000);
  EXPECT_EQ(rig.sender_->probes(), after);
  EXPECT_EQ(rig.sender_->retransmission().mode(), QUIESCENCE_MODE);
  EXPECT_EQ(rig.sender_->acked() + rig.sender_->lost(), 300u);
}

TEST_F(SimNet, MillisecondClockDropsSubMillisecondSamples) {
  SendRigOptions options;
  options.packets = 200;
  // Keeps the receiver from adding its own wait to the round trip, which would lift it above the
  // 400 µs of the two links.
  options.receiver_ack_delay = 0;
  options.forward.delay = 200;
  options.backward.delay = 200;
  SimPlatformOptions platform_options;
  platform_options.millisecond_clock = true;
  SendRig rig(options, platform_options);
  ASSERT_TRUE(rig.Run(60000000));
  const RigSender& s = *rig.sender_;
  EXPECT_GT(s.rtt_dropped(), 0u);
  // A 400 µs round trip reads as 0 when both ends fall in the same millisecond and as 1000 when a
  // tick lies between them. A minimum between 1 and 999 would be a value this clock cannot
  // measure; 0 means that no sample was kept.
  EXPECT_TRUE(s.rtt().min_rtt() == 0 || s.rtt().min_rtt() >= 1000) << s.rtt().min_rtt();
  EXPECT_EQ(s.acked() + s.lost(), 200u);
}

}  // namespace
}  // namespace zorva::nyt::sim
