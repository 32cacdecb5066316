// The classic audio path end to end on the virtual clock: a sender's packet
// assembler (two frames a packet, the last carried again), a seeded lossy
// link with a 60 ms round trip, and a receiver's resend unit whose requests
// travel back over the link to the assembler's resend path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "audio/rexfer_test_context.h"
#include "audio/transport/audio_dlink_rexfer.h"
#include "base/xpal_wrappers.h"
#include "rtc/call/audio_packet_assembler.h"
#include "rtc/media_transport/media_records.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio_test::classic_loss {
namespace {

using audio::AudioDLinkRexfer;

// Loss per direction: independent, or bursty (a two-state chain whose bad
// state loses everything).
class LossModel {
 public:
  LossModel(uint32_t seed, double loss, bool bursty) : rng_(seed), loss_(loss), bursty_(bursty) {}
  bool lose() {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (!bursty_) return u(rng_) < loss_;
    // Mean burst 2.5 packets; the bad state holds `loss_` of the time.
    const double leaveBad = 0.4;
    const double enterBad = leaveBad * loss_ / (1.0 - loss_);
    bad_ = bad_ ? u(rng_) >= leaveBad : u(rng_) < enterBad;
    return bad_;
  }

 private:
  std::mt19937 rng_;
  double loss_;
  bool bursty_;
  bool bad_ = false;
};

struct Outcome {
  size_t frames = 0;
  size_t delivered = 0;
  size_t deliveredTwice = 0;
  size_t withinDeadline = 0;  // delivered at most 300 ms after being sent
  size_t lostOnTheWay = 0;    // missed by both packets that carried them
  size_t recoveredByResend = 0;
  size_t requestedSeqs = 0;
};

struct Scenario {
  double loss = 0.0;
  bool bursty = false;
  int32_t rttMs = 60;
  size_t frames = 3000;
  uint32_t seed = 1;
};

class ClassicAudioUnderLoss : public ::testing::Test {
 protected:
  static constexpr uint64_t kFrameMs = 20;
  static constexpr uint64_t kOneWayMs = 30;

  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }

  Outcome run(const Scenario& s) {
    Outcome out;
    out.frames = s.frames;
    LossModel down(s.seed, s.loss, s.bursty);
    LossModel up(s.seed + 1000, s.loss, s.bursty);
    std::multimap<uint64_t, std::function<void()>> events;
    std::vector<uint64_t> sentAt(s.frames, 0);
    std::vector<uint64_t> firstAt(s.frames, 0);
    std::vector<int> deliveries(s.frames, 0);
    std::vector<bool> carriedOnce(s.frames, false);
    std::unique_ptr<rtc::AudioPacketAssembler> sender;
    std::unique_ptr<AudioDLinkRexfer> receiver;
    RexferTestContext context;

    auto deliver = [&](const rtc::SAudioPacket& packet) {
      for (const rtc::SharedSAudioFrame& f : packet.frames) {
        rtc::SAudioFrame copy;
        copy.sequence = f->sequence;
        copy.flags = 0x04;
        copy.codec = f->codec;
        copy.payload = f->payload;
        copy.receiveTick = xpal_tick_now();
        const size_t index = f->sequence;
        if (receiver->onAudioFrame(copy) != 0) continue;
        if (deliveries[index]++ == 0) firstAt[index] = xpal_tick_now();
      }
    };
    // Packets are lost whole: one draw per packet.
    auto send = [&](rtc::SAudioPacket packet, bool resend) {
      if (down.lose()) return;
      if (!resend) {
        for (const auto& f : packet.frames) carriedOnce[f->sequence] = true;
      }
      events.emplace(xpal_tick_now() + kOneWayMs,
                     [&, packet = std::move(packet)] { deliver(packet); });
    };
    context.onRequest = [&] {
      const RexferTestContext::Request& r = context.requests.back();
      out.requestedSeqs += r.seqs.size();
      if (up.lose()) return;
      std::set<uint16_t> seqs(r.seqs.begin(), r.seqs.end());
      events.emplace(xpal_tick_now() + kOneWayMs, [&, seqs] {
        std::vector<rtc::SAudioPacket> packets;
        if (!sender->assembleResend(seqs, packets)) return;
        for (rtc::SAudioPacket& p : packets) send(std::move(p), true);
      });
    };

    onMain([&] {
      sender = std::make_unique<rtc::AudioPacketAssembler>(300);
      sender->setFrameParams(2, 1);
      receiver = std::make_unique<AudioDLinkRexfer>(context, 7);
      receiver->updateRtt(s.rttMs);
    });
    const uint64_t start = xpal_tick_now();
    const uint64_t end = start + s.frames * kFrameMs + 3000;
    size_t next = 0;
    uint64_t lastRttReport = start;
    uint64_t lastExpiry = start;
    while (xpal_tick_now() < end) {
      const uint64_t now = xpal_tick_now();
      uint64_t target = now + 10;
      if (!events.empty()) target = std::min(target, events.begin()->first);
      if (next < s.frames) target = std::min(target, start + next * kFrameMs);
      if (target > now) xpal_vclock_advance(target - now);
      onMain([&] {
        const uint64_t t = xpal_tick_now();
        while (!events.empty() && events.begin()->first <= t) {
          auto fn = std::move(events.begin()->second);
          events.erase(events.begin());
          fn();
        }
        while (next < s.frames && start + next * kFrameMs <= t) {
          auto frame = rtc::makeSharedSAudioFrame();
          frame->sequence = static_cast<uint16_t>(next);
          frame->codec = 74;
          frame->timestamp = next * 960;
          frame->payload.assign(60, static_cast<char>(next));
          sentAt[next] = t;
          sender->addFrame(frame);
          rtc::SAudioPacket packet;
          if (sender->assemble(packet, false)) send(std::move(packet), false);
          ++next;
        }
        // What the peer manager and the call manager do on their timers.
        if (t >= lastRttReport + 1000) {
          receiver->updateRtt(s.rttMs);
          lastRttReport = t;
        }
        if (t >= lastExpiry + 2000) {
          sender->expireFrames(t);
          lastExpiry = t;
        }
      });
    }
    onMain([&] {
      receiver.reset();
      sender.reset();
    });
    for (size_t i = 0; i < s.frames; ++i) {
      if (!carriedOnce[i]) ++out.lostOnTheWay;
      if (deliveries[i] > 0) ++out.delivered;
      if (deliveries[i] > 1) ++out.deliveredTwice;
      if (deliveries[i] > 0 && firstAt[i] - sentAt[i] <= 300) ++out.withinDeadline;
      if (!carriedOnce[i] && deliveries[i] > 0) ++out.recoveredByResend;
    }
    return out;
  }
};

TEST_F(ClassicAudioUnderLoss, FivePercentRandomLossLosesNothingAndNothingTwice) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const Outcome o = run(Scenario{0.05, false, 60, 3000, seed});
    EXPECT_EQ(o.delivered, o.frames);
    EXPECT_EQ(o.deliveredTwice, 0u);
    // Redundancy carries almost every frame; the few it misses come back
    // through the resend path.
    EXPECT_LT(o.lostOnTheWay, o.frames / 100);
    EXPECT_EQ(o.recoveredByResend, o.lostOnTheWay);
    EXPECT_GT(o.lostOnTheWay, 0u);
  }
}

TEST_F(ClassicAudioUnderLoss, TwentyPercentBurstyLossStillDeliversInTimeWithFewRequests) {
  // Judged over two seeded runs together: one run alone is too few losses
  // for an average. Retries fall due after the smoothed round trip plus
  // twice its deviation; the first report can only lower the initial 40 ms
  // estimate, so while it climbs a retry leaves before the answer to the
  // previous request is back, which costs a recovered frame about one
  // request more than the losses alone explain.
  Outcome total;
  for (uint32_t seed : {3u, 4u}) {
    const Outcome o = run(Scenario{0.20, true, 60, 3000, seed});
    EXPECT_EQ(o.deliveredTwice, 0u) << seed;
    total.frames += o.frames;
    total.withinDeadline += o.withinDeadline;
    total.lostOnTheWay += o.lostOnTheWay;
    total.requestedSeqs += o.requestedSeqs;
  }
  ASSERT_GT(total.lostOnTheWay, 0u);
  std::printf("bursty 20%%: %zu of %zu frames within 300 ms, %zu requests for %zu lost frames\n",
              total.withinDeadline, total.frames, total.requestedSeqs, total.lostOnTheWay);
  EXPECT_GE(total.withinDeadline * 100, total.frames * 99);
  EXPECT_LE(total.requestedSeqs, 3 * total.lostOnTheWay);
}

TEST_F(ClassicAudioUnderLoss, ARoundTripAbove2000MsSendsNoRequests) {
  const Outcome o = run(Scenario{0.05, false, 2500, 1000, 5});
  EXPECT_EQ(o.requestedSeqs, 0u);
  EXPECT_EQ(o.recoveredByResend, 0u);
  EXPECT_EQ(o.delivered, o.frames - o.lostOnTheWay);
}

}  // namespace
}  // namespace zorva::audio_test::classic_loss
