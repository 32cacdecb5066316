// The path end to end over SimNet: frames of every kind both ways under
// loss, the configuration's clamps, the ways a path ends, received-input
// checks, padding, migration and validation, adaptive control, low power
// and the debug statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/address.h"
#include "nyt/base/data_writer.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/network/path_stats.h"
#include "nyt_log_capture.h"
#include "path_rig.h"

namespace zorva::nyt::sim {
namespace {

using ::zorva::nyt::testing::NytLogCapture;

// Whether a line at `level` holds `text` (lines carry the path's prefix).
bool PathLogHas(const NytLogCapture& log, int level, const std::string& text) {
  // The level is compared for equality, so the same text logged at another level does not count.
  // Only the text match is a substring search.
  for (const auto& [l, line] : log.lines()) {
    if (l == level && line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Joins the recorded closings as "error:detail;", for example "1:remote timeout;", so that a
// failed expectation shows why a path ended. The string is empty when nothing closed.
std::string PathClosings(const PathRecorder& r) {
  std::string out;
  for (const auto& c : r.closings) out += std::to_string(c.error) + ":" + c.detail + ";";
  return out;
}

// Path times and link delays here are plain int64_t microseconds, so 20 * kPathMs is 20000. Config
// fields take a TimeDelta instead, and the accessors give the value back in microseconds.
constexpr int64_t kPathMs = 1000;
constexpr int64_t kPathSec = 1000000;

// Without this type a default rig runs kBBRv1, as AdaptiveControlPicksCubicForShortRtt checks.
// Tests that want the other controller have to ask for it.
NytConfig CubicConfig() {
  NytConfig c;
  c.congestion_control_type = kCubicBytes;
  return c;
}

// A delay of 20 ms each way makes the 40 ms round trip that the RTT bounds at the end of the first
// test depend on. Change one and the other has to follow.
PathRigOptions LossyOptions() {
  PathRigOptions o;
  o.link.delay = 20 * kPathMs;
  o.link.loss = 0.05;
  o.config = CubicConfig();
  return o;
}

// Every outcome the recorder saw, summed over ids: each id exactly once.
template <typename Map>
void ExpectEachOnce(const Map& acked, const Map& lost, const char* what) {
  // An id that was acked and also lost, or reported twice in one map, sums to 2 and fails. An id
  // with no outcome is in neither map and goes unnoticed here, so the caller also has to compare
  // the number of ids with the number of frames it handed over.
  std::map<typename Map::key_type, int> total;
  for (const auto& [id, n] : acked) total[id] += n;
  for (const auto& [id, n] : lost) total[id] += n;
  for (const auto& [id, n] : total) EXPECT_EQ(1, n) << what << " " << id;
}

// The test plays the owner: it hands over 400 stream frames plus control, close and path event
// frames, sends again whatever comes back as lost, and then checks that each handing had one
// outcome and that each original reached the other side.
TEST(NytPath, FramesOfEveryKindSettleExactlyOnceUnderLoss) {
  PathRig rig(LossyOptions());
  Path* a = rig.a();
  Path* b = rig.b();
  uint32_t next_id = 1;
  std::set<uint32_t> originals;
  // The owner's part: every lost frame goes out again under a new id that
  // carries the original in its payload.
  const uint32_t kFrames = 400;
  // A refused frame leaves next_id alone, so the same id is tried again on the next call. The
  // lambda runs both from the path's can-write callback and from the round loop, and the shared
  // next_id keeps an id from being handed over twice by the two callers.
  auto pump = [&](Path* path, int64_t now) {
    while (next_id <= kFrames && path->IsWritable()) {
      const uint32_t id = next_id;
      if (!path->SendStreamFrame(now, PathRig::Frame(id), false)) break;
      originals.insert(id);
      ++next_id;
    }
  };
  rig.recorder_a.on_can_write = pump;
  // Each frame gets its own last value, 100 to 119, which is what the receiver side is asked for
  // later. Path b sends the value 7 the other way, so the two directions cannot be confused.
  for (int i = 0; i < 20; ++i) a->SendControlFrame(ControlFrame(ControlFrame::kWindowUpdate, 0, 3, 100 + i), false);
  for (int i = 0; i < 5; ++i) a->SendCloseFrame(rig.now(), CloseFrame{5, 1, "close " + std::to_string(i)});
  for (uint32_t i = 0; i < 5; ++i) {
    a->SendPathEventFrame(rig.now(), PathEventFrame::Validate(3, PacketNumber::FromWire(900 + i), std::nullopt,
                                                                  std::nullopt));
  }
  b->SendControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 4, 7), false);
  pump(a, rig.now());

  // Resends are numbered from 100001, clear of the originals 1 to 400. A shared id would make
  // ExpectEachOnce add up the outcomes of two different handings.
  uint32_t resend_id = 100000;
  std::map<uint32_t, uint32_t> original_of;
  size_t lost_seen = 0, controls_seen = 0, closes_seen = 0, events_seen = 0;
  // At 100 ms a round this allows 60 seconds of simulated time. The loop leaves early once
  // everything has settled, and the expectations after it catch a run that used up its rounds.
  for (int round = 0; round < 600; ++round) {
    rig.platform().RunFor(100 * kPathMs);
    if (round % 20 == 0) a->SendPing(rig.now(), 0, 0);
    auto& rec = rig.recorder_a;
    // The cursors live outside the round loop, so each reported loss is answered once. Indexing,
    // together with the copy taken of the frame, stays valid if the list grows while the loop is
    // sending.
    for (; lost_seen < rec.lost_frames.size(); ++lost_seen) {
      StreamFrame f = rec.lost_frames[lost_seen];
      // A resend can be lost too, so the map always leads straight to the first id. If 12 is lost
      // and goes out as 100001, and that is lost and goes out as 100002, both entries say 12.
      const uint32_t original = original_of.count(*f.frame_id) ? original_of[*f.frame_id] : *f.frame_id;
      f.frame_id = ++resend_id;
      original_of[resend_id] = original;
      // The true lets the path queue the frame when the window is full, where the false used in
      // pump would have it refused. A queued frame may come back as lost after waiting too long,
      // and then passes through this loop again.
      a->SendStreamFrame(rig.now(), std::move(f), true);
    }
    for (; controls_seen < rec.lost_controls.size(); ++controls_seen) {
      a->SendControlFrame(rec.lost_controls[controls_seen], false);
    }
    for (; closes_seen < rec.lost_closes.size(); ++closes_seen) a->SendCloseFrame(rig.now(), rec.lost_closes[closes_seen]);
    for (; events_seen < rec.lost_events.size(); ++events_seen) {
      // Only validations that carry a syn are the test's own to repeat. Other lost events are
      // skipped.
      if (rec.lost_events[events_seen].kind() == PathEventFrame::kValidate &&
          (rec.lost_events[events_seen].flags() & PathEventFrame::kHasSyn) != 0) {
        a->SendPathEventFrame(rig.now(), rec.lost_events[events_seen]);
      }
    }
    // Nothing in flight and nothing queued is not enough to stop: a loss reported while this round
    // was resending would still be waiting for an answer, hence the check of the cursor against
    // the list.
    if (next_id > kFrames && a->unacked().bytes_in_flight() == 0 && a->pending_frame_count() == 0 &&
        lost_seen == rec.lost_frames.size()) {
      break;
    }
    pump(a, rig.now());
  }
  ASSERT_GT(next_id, kFrames) << PathClosings(rig.recorder_a) << " in flight " << a->unacked().bytes_in_flight()
                              << " pending " << a->pending_frame_count() << " cc " << a->congestion_control_type()
                              << " b: " << PathClosings(rig.recorder_b) << " b state " << int(b->state())
                              << " b drops " << b->drops().duplicates << "/" << b->drops().out_of_window << "/"
                              << b->drops().unparsable << " a drops " << a->drops().unparsable << "/"
                              << a->drops().duplicates << " at " << rig.now();
  EXPECT_EQ(0u, a->unacked().bytes_in_flight());

  // Each handing settled once; each original arrived.
  ExpectEachOnce(rig.recorder_a.acked, rig.recorder_a.lost, "stream frame");
  // This closes the gap ExpectEachOnce leaves. With 400 originals and, say, 25 resends there must
  // be 425 ids across the two maps; a frame that was never settled makes the sum fall short.
  size_t handings = rig.recorder_a.acked.size() + rig.recorder_a.lost.size();
  EXPECT_EQ(kFrames + original_of.size(), handings);
  EXPECT_GT(rig.recorder_a.lost.size(), 0u) << "5% loss lost nothing";
  // A set, because a frame judged lost may have arrived all the same and then arrives again as a
  // resend. What counts is that the original id, read from the payload, is there at least once.
  std::set<uint32_t> arrived(rig.recorder_b.received.begin(), rig.recorder_b.received.end());
  for (uint32_t id : originals) EXPECT_TRUE(arrived.count(id)) << "frame " << id;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rig.recorder_b.control_received.count(100 + i)) << "control " << i;
  EXPECT_TRUE(rig.recorder_a.control_received.count(7));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rig.recorder_b.close_received.count("close " + std::to_string(i)));
  std::set<uint32_t> syns;
  for (const PathEventFrame& e : rig.recorder_b.events_received) syns.insert(e.syn().value());
  for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(syns.count(900 + i)) << "event " << i;
  // RTT converges on the link's 40 ms.
  EXPECT_GE(a->rtt().smoothed_rtt(), 38 * kPathMs);
  EXPECT_LE(a->rtt().smoothed_rtt(), 60 * kPathMs);
  EXPECT_EQ(Path::kActive, a->state());
  EXPECT_EQ(Path::kActive, b->state());
}

TEST(NytPath, ConfigurationClamps) {
  struct Case {
    const char* name;
    void (*set)(NytConfig&);
    int64_t (*get)(const Path&);
    int64_t want;
  };
  // The pairs bracket each range from below and above: packet size 576 to 1452, timer 200 ms to 1
  // s, expiry delay 2 s to 10 s. The lambdas capture nothing, which is what lets them convert to
  // the plain function pointers of Case.
  const Case cases[] = {
      {"size 400", [](NytConfig& c) { c.max_packet_size = 400; },
       [](const Path& p) { return static_cast<int64_t>(p.max_packet_size()); }, 576},
      {"size 2000", [](NytConfig& c) { c.max_packet_size = 2000; },
       [](const Path& p) { return static_cast<int64_t>(p.max_packet_size()); }, 1452},
      {"timer 50ms", [](NytConfig& c) { c.low_resolution_timer_interval = TimeDelta::FromMilliseconds(50); },
       [](const Path& p) { return p.low_resolution_timer_interval(); }, 200 * kPathMs},
      {"timer 5s", [](NytConfig& c) { c.low_resolution_timer_interval = TimeDelta::FromSeconds(5); },
       [](const Path& p) { return p.low_resolution_timer_interval(); }, kPathSec},
      {"expired 1s", [](NytConfig& c) { c.max_inflight_expired_delay = TimeDelta::FromSeconds(1); },
       [](const Path& p) { return p.max_inflight_expired_delay(); }, 2 * kPathSec},
      {"expired 20s", [](NytConfig& c) { c.max_inflight_expired_delay = TimeDelta::FromSeconds(20); },
       [](const Path& p) { return p.max_inflight_expired_delay(); }, 10 * kPathSec},
  };
  PathRig rig;
  // Each case starts from a fresh config with a single field set, but all are applied to one path.
  // A value from an earlier case must therefore not survive the next SetFromConfig of the same
  // field.
  for (const Case& c : cases) {
    NytConfig config;
    c.set(config);
    rig.a()->SetFromConfig(config);
    EXPECT_EQ(c.want, c.get(*rig.a())) << c.name;
  }
  // The ratio is held within 0.01 to 1.0: 5 comes down to 1.0, and 0 comes up to 0.01 rather than
  // turning the path's share off.
  rig.a()->SetPreferenceRatio(PathInterface::Source::kSelf, 5);
  EXPECT_DOUBLE_EQ(1.0, rig.a()->preference_ratio());
  rig.a()->SetPreferenceRatio(PathInterface::Source::kSelf, 0);
  EXPECT_DOUBLE_EQ(0.01, rig.a()->preference_ratio());

  PathRigOptions no_rtt;
  // A negative initial RTT is replaced by 1 ms instead of being kept, so code that reads
  // initial_rtt() sees a positive time here.
  no_rtt.initial_rtt = -1;
  PathRig rig2(no_rtt);
  EXPECT_EQ(kPathMs, rig2.a()->rtt().initial_rtt());
  // Without statistics the empty record is shared and never null.
  PathRigOptions plain;
  plain.statistics = false;
  PathRig rig3(plain);
  // Comparing addresses shows that both paths return the same object. The values checked next thus
  // belong to that shared record and say nothing about either path.
  EXPECT_EQ(&rig3.a()->GetStats(), &rig3.b()->GetStats());
  EXPECT_EQ(15, rig3.a()->GetStats().path_id);
  EXPECT_EQ(1000u, rig3.a()->GetStats().max_packet_size);
  EXPECT_EQ(2u, rig3.a()->GetStats().cc_type);
}

// The receiving path acknowledges as often as its configured threshold says:
// with a constant 10 ms ack delay and a steady packet a millisecond, one
// acknowledgement per `threshold` packets (the count, not the alarm, sends
// them), and with 0 only as often as the alarm fires.
TEST(NytPath, AckElicitingThresholdSetsHowOftenTheReceiverAcknowledges) {
  struct Case {
    std::optional<uint32_t> threshold;
    uint32_t per_ack;  // packets per acknowledgement at the least
  };
  // An unset threshold must behave like 2. With 0 only the 10 ms alarm sends acks, and at a packet
  // per millisecond that is about one per 10 packets. For 200 received packets the upper bounds
  // are 105, 45 and 25 acks for 2, 5 and 0.
  for (const Case c : {Case{std::nullopt, 2}, Case{2u, 2}, Case{5u, 5}, Case{0u, 10}}) {
    SCOPED_TRACE(c.threshold.value_or(99));
    PathRigOptions o;
    o.link.delay = 5 * kPathMs;
    o.config.ack_delay_type = 0;  // constant
    o.config.default_ack_delay = TimeDelta::FromMilliseconds(10);
    o.config.ack_eliciting_threshold = c.threshold;
    PathRig rig(o);
    for (uint32_t id = 1; id <= 200; ++id) {
      ASSERT_TRUE(rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(id), false));
      rig.platform().RunFor(kPathMs);
    }
    // The last packet still needs 5 ms to arrive, up to 10 ms of ack delay and 5 ms for the ack to
    // return. Without this pause the counts of 200 would be read too early.
    rig.platform().RunFor(100 * kPathMs);
    EXPECT_EQ(200u, rig.recorder_b.received.size());
    EXPECT_EQ(200u, rig.recorder_a.acked.size());
    const PathStats& b = rig.b()->GetStats();
    // Acks are counted as packets b sent that ask for no acknowledgement themselves. An ack
    // travelling in a packet that does ask for one is not in this figure.
    const uint32_t acks = b.packets_sent - b.retransmittable_packets_sent;
    const uint32_t received = b.retransmittable_packets_received;
    ASSERT_GE(received, 200u);
    // Never more often than the rule allows; a few alarm acks for remainders.
    EXPECT_LE(acks, received / c.per_ack + 5) << acks << " acks for " << received;
    // The lower bound holds only where the packet count triggers acks. With 0 the alarm alone
    // decides, and it may well cover more than 10 packets at a time.
    if (c.threshold.value_or(2) != 0) {
      EXPECT_GE(acks, received / c.per_ack) << acks << " for " << received;
    }
  }
}

// Each acknowledgement hands the owner one call per stream, in ascending
// stream order, with only that acknowledgement's frames: the storage an
// event reuses must not carry streams or frames over to the next one, also
// once more streams than it keeps have been seen.
TEST(NytPath, AcknowledgedFramesReachTheOwnerOncePerStreamInStreamOrder) {
  for (const uint16_t streams : {uint16_t{3}, uint16_t{20}}) {
    SCOPED_TRACE(streams);
    PathRigOptions o;
    o.link.delay = 5 * kPathMs;
    o.config.ack_delay_type = 0;  // constant
    o.config.default_ack_delay = TimeDelta::FromMilliseconds(10);
    PathRig rig(o);
    const uint32_t kFrames = 240;
    // With 3 streams the ids run 8, 5, 2, 8 and so on; with 20 they fall from 59 to 2 in steps of
    // 3. An acknowledgement of two neighbouring packets within a cycle then meets the higher
    // stream first and has to sort it behind the lower one.
    for (uint32_t id = 1; id <= kFrames; ++id) {
      // Stream ids fall as the frames go out, so an acknowledgement of two
      // packets names its streams in the opposite order of sending.
      const uint16_t stream = static_cast<uint16_t>(2 + (streams - 1 - (id - 1) % streams) * 3);
      ASSERT_TRUE(rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(id, 200, stream), false));
      rig.platform().RunFor(kPathMs);
    }
    rig.platform().RunFor(200 * kPathMs);
    const PathRecorder& r = rig.recorder_a;
    ASSERT_EQ(kFrames, r.acked.size());
    for (const auto& [id, n] : r.acked) EXPECT_EQ(1, n) << id;
    size_t frames = 0;
    size_t multi = 0;
    for (const auto& event : r.ack_events) {
      if (event.size() > 1) ++multi;
      for (size_t i = 0; i < event.size(); ++i) {
        EXPECT_GT(event[i].second, 0u) << "stream " << event[i].first;
        // The strict comparison catches two faults at once: streams out of order, and one stream
        // named twice in the same event.
        if (i > 0) {
          EXPECT_LT(event[i - 1].first, event[i].first);
        }
        frames += event[i].second;
      }
    }
    // The sum over all events must be the number of frames sent. Frames carried over from an
    // earlier event would push it above 240, and frames left out would pull it below, even if
    // every event looked well ordered.
    EXPECT_EQ(kFrames, frames);
    // The check above means something only where acknowledgements covered
    // several streams.
    EXPECT_GT(multi, 10u);
  }
}

// A link that holds some packets back behind later ones and doubles some:
// the second copy of every packet, late or in order, is dropped and counted
// once, and each frame reaches the receiver once.
TEST(NytPath, SecondCopiesOfReorderedPacketsAreDroppedAndCountedOnce) {
  // Packets leave 1 ms apart and a held one waits 6 ms longer, so several later packets overtake
  // it. That produces both kinds of second copy: those that arrive in order and those that arrive
  // after higher numbers.
  PathRigOptions o;
  o.link.delay = 10 * kPathMs;
  o.link.reorder = 0.3;
  o.link.reorder_delay = 6 * kPathMs;
  o.link.duplicate = 0.3;
  o.config = CubicConfig();
  PathRig rig(o);
  const uint32_t kFrames = 300;
  for (uint32_t id = 1; id <= kFrames; ++id) {
    ASSERT_TRUE(rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(id, 200), false));
    rig.platform().RunFor(kPathMs);
  }
  rig.platform().RunFor(500 * kPathMs);
  const LinkCounters& link = rig.net().Counters(o.a, o.b);
  ASSERT_GT(link.reordered, 20u);
  ASSERT_GT(link.duplicated, 20u);
  const Path* b = rig.b();
  // Every copy arrived; each second copy was refused, the rest handled. A
  // copy of the peer's first packet is read again for its path events only
  // (a repeated validation), so it is no drop.
  EXPECT_EQ(link.delivered, b->GetStats().packets_received);
  EXPECT_EQ(link.delivered - link.duplicated, b->GetStats().packets_processed);
  // For example, 400 deliveries with 90 second copies mean 400 received, 310 processed and 89 or
  // 90 counted as duplicates. The two bounds together allow exactly the one copy that may be
  // missing from the count.
  EXPECT_LE(b->drops().duplicates, link.duplicated);
  EXPECT_GE(b->drops().duplicates + 1, link.duplicated);
  std::map<uint32_t, int> seen;
  for (uint32_t id : rig.recorder_b.received) ++seen[id];
  EXPECT_EQ(kFrames, seen.size());
  for (const auto& [id, n] : seen) EXPECT_EQ(1, n) << "frame " << id;
  EXPECT_EQ(Path::kActive, b->state());
}

// The owner sends nothing here, so it is the silence of the peer alone that ends the path. The
// close goes to kClosed and one finished call.
TEST(NytPath, SilenceClosesWithRemoteTimeout) {
  PathRigOptions o;
  o.config = CubicConfig();
  PathRig rig(o);
  rig.net().Link(o.b, o.a).dark = true;
  rig.net().Link(o.a, o.b).dark = true;
  const int64_t start = rig.now();
  rig.platform().RunUntil([&] { return rig.a()->state() == Path::kClosed; }, start + 20 * kPathSec);
  EXPECT_EQ(Path::kClosed, rig.a()->state());
  // The lower bound proves the path does not give up before the 7 seconds it waits by default. The
  // 400 ms above it leave room for noticing the timeout somewhat late.
  EXPECT_GE(rig.now() - start, 7 * kPathSec);
  EXPECT_LE(rig.now() - start, 7 * kPathSec + 400 * kPathMs);
  ASSERT_EQ(1u, rig.recorder_a.closings.size());
  EXPECT_EQ("remote timeout", rig.recorder_a.closings[0].detail);
  EXPECT_EQ(1, rig.recorder_a.closings[0].error);
  // Source 0 marks a close the owner did not ask for; a path's own Close() reports 1, as
  // CloseTwiceThenTimeWaitEndsOnce checks. An abandon from the peer also reports 0.
  EXPECT_EQ(0, rig.recorder_a.closings[0].source);
  // The extra time is there to catch a second finished call from a timer that was left running.
  rig.platform().RunFor(10 * kPathSec);
  EXPECT_EQ(1, rig.recorder_a.finished);
}

TEST(NytPath, MaxPtoCountClosesAtTheFourthTimeout) {
  PathRigOptions o;
  o.config = CubicConfig();
  o.config.max_pto_count = 3;
  // Zero switches the silence timeout off. It has to be off here because it closes with the same
  // detail, "remote timeout", and the test could not tell which of the two rules ended the path.
  o.config.remote_timeout = TimeDelta::Zero();
  PathRig rig(o);
  rig.net().Link(o.a, o.b).dark = true;
  rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(1), false);
  rig.platform().RunUntil([&] { return rig.a()->state() == Path::kClosed; }, rig.now() + 30 * kPathSec);
  EXPECT_EQ(Path::kClosed, rig.a()->state());
  // Timeouts one to three each send a probe round. The fourth exceeds max_pto_count and closes
  // instead of probing, so the count stays at 3.
  EXPECT_EQ(3u, rig.a()->probe_rounds());
  ASSERT_EQ(1u, rig.recorder_a.closings.size());
  EXPECT_EQ("remote timeout", rig.recorder_a.closings[0].detail);
  EXPECT_EQ(1, rig.recorder_a.finished);
  EXPECT_EQ(1, rig.recorder_a.lost[1]);
}

// With a period of 8, timeouts 8 and 16 reset the parameters and send no probe. After 17 timeouts
// that leaves 17 - 2 = 15 probe rounds, and one log line for each of the two resets.
TEST(NytPath, PtoResetPeriodSkipsProbingAtItsMultiples) {
  NytLogCapture log;
  PathRigOptions o;
  o.config = CubicConfig();
  o.config.remote_timeout = TimeDelta::Zero();
  o.config.max_inflight_expired_delay = TimeDelta::FromSeconds(10);
  o.initial_rtt = 10 * kPathMs;
  PathRig rig(o);
  rig.a()->SetPtoResetPeriod(8);
  rig.net().Link(o.a, o.b).dark = true;
  rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(1), false);
  // The wait ends either on the 17th timeout or after 120 seconds. The assertion that follows
  // tells the two apart, since the probe count means something only at 17.
  rig.platform().RunUntil([&] { return rig.a()->retransmission().consecutive_timeouts() >= 17; },
                          rig.now() + 120 * kPathSec);
  ASSERT_GE(rig.a()->retransmission().consecutive_timeouts(), 17);
  EXPECT_EQ(15u, rig.a()->probe_rounds());
  EXPECT_TRUE(PathLogHas(log, 1, "PTO fail after 8 times, reset all params"));
  EXPECT_TRUE(PathLogHas(log, 1, "PTO fail after 16 times, reset all params"));
}

TEST(NytPath, CloseTwiceThenTimeWaitEndsOnce) {
  PathRigOptions o;
  o.config = CubicConfig();
  PathRig rig(o);
  // With the link dark the peer can never acknowledge the abandon. That forces the path through
  // its whole time wait, where AcknowledgedAbandonClosesWithoutFinish shows the short way out.
  rig.net().Link(o.a, o.b).dark = true;
  rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(1), false);
  rig.a()->Close(3, "bye");
  // A second Close is ignored: only the first one is reported to the owner, and it does not
  // restart the time wait measured below.
  rig.a()->Close(4, "again");
  ASSERT_EQ(1u, rig.recorder_a.closings.size());
  EXPECT_EQ(1, rig.recorder_a.closings[0].source);
  EXPECT_EQ(Path::kClosing, rig.a()->state());
  EXPECT_EQ(1, rig.recorder_a.lost[1]) << "in-flight frames go back at close";
  EXPECT_EQ(0u, rig.a()->SendPadding(rig.now(), 500));
  // Even with queueing allowed the frame is refused, because a closing path takes on no new work.
  // The frame stays with the caller, and it must not be expected back as lost.
  EXPECT_FALSE(rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(2), true));
  const int64_t closed_at = rig.now();
  // A predicate that is never true makes RunUntil stop exactly at the deadline. One microsecond
  // before 5 seconds the path is still waiting, and at 5 seconds it has finished.
  rig.platform().RunUntil([] { return false; }, closed_at + 5 * kPathSec - 1);
  EXPECT_EQ(0, rig.recorder_a.finished);
  rig.platform().RunUntil([] { return false; }, closed_at + 5 * kPathSec);
  EXPECT_EQ(1, rig.recorder_a.finished);
  EXPECT_EQ(Path::kClosed, rig.a()->state());
  rig.platform().RunFor(10 * kPathSec);
  EXPECT_EQ(1, rig.recorder_a.finished);
}

TEST(NytPath, AcknowledgedAbandonClosesWithoutFinish) {
  PathRigOptions o;
  o.config = CubicConfig();
  PathRig rig(o);
  rig.a()->Close(2, "done");
  rig.platform().RunUntil([&] { return rig.a()->state() == Path::kClosed; }, rig.now() + 2 * kPathSec);
  EXPECT_EQ(Path::kClosed, rig.a()->state());
  // Here the path reaches kClosed without the finished call that a timeout or an expired time wait
  // makes. An owner that releases things in finished cannot count on it after every Close().
  EXPECT_EQ(0, rig.recorder_a.finished);
  // The peer heard the abandon and waits in its own time wait.
  ASSERT_EQ(1u, rig.recorder_b.closings.size());
  EXPECT_EQ(0, rig.recorder_b.closings[0].source);
  EXPECT_EQ(2, rig.recorder_b.closings[0].error);
  EXPECT_EQ("done", rig.recorder_b.closings[0].detail);
  EXPECT_EQ(Path::kClosing, rig.b()->state());
}

TEST(NytPath, ShortDatagramIsDropped) {
  NytLogCapture log;
  PathRig rig;
  const std::vector<uint8_t> three = {1, 2, 3};
  // Too short a datagram is refused before any parsing: the call returns false, the too_short
  // counter goes up and a line is logged at level 2.
  EXPECT_FALSE(rig.b()->ProcessDatagram(rig.options().b, rig.options().a, PathRig::Slice(three)));
  EXPECT_EQ(1u, rig.b()->drops().too_short);
  EXPECT_TRUE(PathLogHas(log, 2, "discard packet: buffer to small for data packet."));
}

// A packet path a would send with number `n`, holding a ping.
std::vector<uint8_t> PathPingFrom(uint32_t n, std::optional<uint64_t> cid = 77) {
  // The same number serves as packet number and connection packet number. Passing std::nullopt
  // leaves the connection id out, which the migration test uses to show that such a packet cannot
  // move the path.
  DataPacket packet(n, 1000);
  if (cid) packet.SetConnectionId(*cid);
  packet.SetConnectionPacketNumber(PacketNumber::FromWire(n));
  packet.AddPingFrame();
  return PathRig::Seal(true, packet);
}

// Frames are handed on straight from the path's reader. A datagram that
// reaches the path from inside one of those callbacks (a synchronous link
// back) must leave the outer datagram's remaining frames intact.
TEST(NytPath, DatagramArrivingInsideAFrameCallbackLeavesTheOuterFramesIntact) {
  PathRigOptions o;
  o.config = CubicConfig();
  PathRig rig(o);
  Path* b = rig.b();
  // Something of b's in flight for the outer datagram to acknowledge.
  ASSERT_TRUE(b->SendStreamFrame(rig.now(), PathRig::Frame(7, 100), false));
  ASSERT_EQ(1u, b->packets_numbered());

  // The packets are built with number 0 and get their real one here, before sealing. Inner and
  // outer take different numbers, so neither can be dropped as a copy of the other.
  auto seal = [&](uint32_t n, DataPacket& packet) {
    packet.SetPacketNumber(PacketNumber::FromWire(n));
    packet.SetConnectionId(77);
    packet.SetConnectionPacketNumber(PacketNumber::FromWire(n));
    return PathRig::Seal(true, packet);
  };
  DataPacket inner_packet(0, 1400);
  ASSERT_TRUE(inner_packet.AddStreamFrame(PathRig::Frame(99, 60)));
  ASSERT_TRUE(inner_packet.AddCloseFrame(CloseFrame{5, 1, "inner"}));
  const std::vector<uint8_t> inner = seal(PathRig::kSeqA + 2, inner_packet);

  DataPacket outer_packet(0, 1400);
  // Stream frame 1 sets off the nested datagram, with a control frame ahead of it and frame 2, an
  // ack and a close frame added after it. Those later frames are the ones lost or garbled if the
  // inner datagram overwrites the reader's state.
  ASSERT_TRUE(outer_packet.AddControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, 4321)));
  ASSERT_TRUE(outer_packet.AddStreamFrame(PathRig::Frame(1, 60)));
  ASSERT_TRUE(outer_packet.AddStreamFrame(PathRig::Frame(2, 60)));
  {
    AckFrame ack;
    PacketNumberQueue set;
    // The range holds just the one packet b has sent so far, as its end is not included. Were it
    // any wider, the check for zero unknown acks would fail.
    set.AddRange(PacketNumber::FromWire(PathRig::kSeqB), PacketNumber::FromWire(PathRig::kSeqB + 1));
    ack.Build(ReceivedPacketTimes(), rig.now(), rig.now(), set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(),
              1);
    std::vector<uint8_t> bytes(ack.SerializedLength());
    DataWriter w(bytes.data(), bytes.size());
    ASSERT_TRUE(ack.Write(w));
    ASSERT_TRUE(outer_packet.AddAckBytes(bytes.data(), bytes.size()));
  }
  ASSERT_TRUE(outer_packet.AddCloseFrame(CloseFrame{4, 1, "outer"}));
  const std::vector<uint8_t> outer = seal(PathRig::kSeqA + 1, outer_packet);

  int nested = 0;
  rig.recorder_b.on_stream_received = [&](uint32_t id) {
    // Only frame 1 nests. Frame 99 comes through this same callback from the inner datagram, and
    // without the test for the id it would deliver again.
    if (id != 1) return;
    ++nested;
    EXPECT_TRUE(b->ProcessDatagram(o.b, o.a, PathRig::Slice(inner)));
  };
  EXPECT_TRUE(b->ProcessDatagram(o.b, o.a, PathRig::Slice(outer)));
  EXPECT_EQ(1, nested);
  // 99 between 1 and 2 shows that the inner datagram is handled at once, inside the callback, and
  // not put off until the outer one is done.
  EXPECT_EQ((std::vector<uint32_t>{1, 99, 2}), rig.recorder_b.received);
  EXPECT_EQ(1u, rig.recorder_b.control_received.count(4321));
  EXPECT_EQ(1u, rig.recorder_b.close_received.count("outer"));
  EXPECT_EQ(1u, rig.recorder_b.close_received.count("inner"));
  EXPECT_EQ(1, rig.recorder_b.acked[7]) << "the outer datagram's ack still applies";
  EXPECT_EQ(0u, b->drops().unknown_acks);
  EXPECT_EQ(Path::kActive, b->state());

  // The path's own reader is back in use for the next datagram.
  rig.recorder_b.on_stream_received = nullptr;
  DataPacket next_packet(0, 1400);
  ASSERT_TRUE(next_packet.AddStreamFrame(PathRig::Frame(3, 60)));
  ASSERT_TRUE(next_packet.AddStreamFrame(PathRig::Frame(4, 60)));
  EXPECT_TRUE(b->ProcessDatagram(o.b, o.a, PathRig::Slice(seal(PathRig::kSeqA + 3, next_packet))));
  EXPECT_EQ((std::vector<uint32_t>{1, 99, 2, 3, 4}), rig.recorder_b.received);
}

// A number before the peer's start number, kSeqA, counts as insane, and only an unbroken run of
// them reaches the limit. The path then closes at once, with no time wait.
TEST(NytPath, InsanePacketNumbersCloseAtTheLimit) {
  PathRigOptions o;
  o.config.max_continuous_insane_packet_count = 3;
  PathRig rig(o);
  Path* b = rig.b();
  auto deliver = [&](uint32_t n) { b->ProcessDatagram(o.b, o.a, PathRig::Slice(PathPingFrom(n))); };
  const uint32_t before = PathRig::kSeqA - 10;
  deliver(before);
  deliver(before + 1);
  EXPECT_EQ(2u, b->insane_packet_count());
  deliver(PathRig::kSeqA);  // a new packet resets the count
  EXPECT_EQ(0u, b->insane_packet_count());
  deliver(PathRig::kSeqA);  // a duplicate leaves it alone
  EXPECT_EQ(0u, b->insane_packet_count());
  // The count starts again from 0, so these two bring it to 2 and the path stays active. The next
  // one is the third in a row and meets the limit of 3.
  deliver(before + 2);
  deliver(before + 3);
  EXPECT_EQ(Path::kActive, b->state());
  deliver(before + 4);
  EXPECT_EQ(Path::kClosed, b->state());
  ASSERT_EQ(1u, rig.recorder_b.closings.size());
  EXPECT_EQ(7, rig.recorder_b.closings[0].error);
  EXPECT_EQ("recv too much insane packet from remote", rig.recorder_b.closings[0].detail);
  EXPECT_EQ(1, rig.recorder_b.finished);
}

TEST(NytPath, PacketsBeforeTheStartNumberAreCachedAndReplayedInOrder) {
  PathRigOptions o;
  o.b_knows_peer_start = false;
  // The receiver acknowledges nothing before the handshake: a window wide
  // enough for all 101 packets keeps the sender out of the picture.
  o.config.initial_congestion_window_in_packets = 1000;
  PathRig rig(o);
  for (uint32_t i = 0; i < 101; ++i) rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(i, 100), false);
  EXPECT_EQ(101u, rig.a()->packets_numbered());
  rig.platform().RunFor(15 * kPathMs);
  // The number still being 101 shows that nothing was sent again in the meantime. The receiver has
  // thus seen exactly 101 packets, which the cache and overflow counts below depend on.
  EXPECT_EQ(101u, rig.a()->packets_numbered());
  // The cache holds 100 packets and turns away the newest rather than pushing out the oldest. That
  // is why the replay yields frames 0 to 99 and frame 100 is the one missing.
  EXPECT_EQ(100u, rig.b()->cached_packet_count());
  EXPECT_EQ(1u, rig.b()->drops().cached_overflow);
  EXPECT_TRUE(rig.recorder_b.received.empty());
  PathHandshakeResult result;
  result.peer_initial_sequence = PacketNumber::FromWire(PathRig::kSeqA);
  result.initial_rtt = 30 * kPathMs;
  // The handshake result supplies the start number the cached packets were waiting for, so it has
  // to be given before they are replayed.
  rig.b()->OnOneRttHandshakeFinished(result, nullptr, nullptr);
  rig.b()->ProcessCachedPackets();
  rig.platform().RunFor(kPathMs);
  ASSERT_EQ(100u, rig.recorder_b.received.size());
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(i, rig.recorder_b.received[i]);
  EXPECT_EQ(0u, rig.b()->cached_packet_count());
}

TEST(NytPath, QueuedFramesAreHandedBackAfter50MsAndBeyondTen) {
  PathRigOptions o;
  o.config = CubicConfig();
  PathRig rig(o);
  rig.net().Link(o.a, o.b).dark = true;
  Path* a = rig.a();
  // Fill the window on a dark link.
  uint32_t id = 1;
  while (a->SendStreamFrame(rig.now(), PathRig::Frame(id, 1000), false)) ++id;
  // id is the first frame the full window refused, so at least five were accepted. This guards
  // against a path that refuses everything from the start, for which the rest would prove nothing.
  ASSERT_GT(id, 5u);
  // Just after a tick, so that no tick falls inside the next 50 ms.
  rig.platform().RunFor(200 * kPathMs - (rig.now() - rig.a()->rtt().last_update_time()) % (200 * kPathMs));
  const int64_t t0 = rig.now();
  // With true, a frame that finds no room is accepted into the pending queue. From then on the
  // path owes the owner an outcome for it.
  ASSERT_TRUE(a->SendStreamFrame(t0, PathRig::Frame(5000, 100), true));
  EXPECT_EQ(1u, a->pending_frame_count());
  // At exactly 50 ms the frame is still kept, and one microsecond later it is handed back, so the
  // age limit is a strict comparison. The timer is called by hand because its own tick comes only
  // every 200 ms.
  rig.platform().RunUntil([] { return false; }, t0 + 50 * kPathMs);
  a->OnLowResolutionTimerForTest();
  EXPECT_EQ(0, rig.recorder_a.lost[5000]);
  rig.platform().RunUntil([] { return false; }, t0 + 50 * kPathMs + 1);
  a->OnLowResolutionTimerForTest();
  EXPECT_EQ(1, rig.recorder_a.lost[5000]);

  const int64_t t1 = rig.now();
  // No time passes here, so age plays no part. Eleven queued frames are one too many, and the tick
  // hands back the oldest, 6000, and keeps the other ten.
  for (uint32_t i = 0; i < 11; ++i) ASSERT_TRUE(a->SendStreamFrame(t1, PathRig::Frame(6000 + i, 100), true));
  a->OnLowResolutionTimerForTest();
  EXPECT_EQ(1, rig.recorder_a.lost[6000]);
  EXPECT_EQ(0, rig.recorder_a.lost[6001]);
  EXPECT_EQ(10u, a->pending_frame_count());
}

TEST(NytPath, PaddingBelowTheOverheadGivesNothing) {
  PathRig rig;
  const uint64_t before = rig.a()->packets_numbered();
  // A request smaller than the packet overhead returns 0 and uses up no packet number. A request
  // of 300 is met in full by one packet.
  EXPECT_EQ(0u, rig.a()->SendPadding(rig.now(), 20));
  EXPECT_EQ(before, rig.a()->packets_numbered());
  EXPECT_EQ(300u, rig.a()->SendPadding(rig.now(), 300));
  EXPECT_EQ(before + 1, rig.a()->packets_numbered());
}

TEST(NytPath, MtuClimbsUnderPaddingAndSettlesBelowTheLinkLimit) {
  PathRigOptions o;
  o.link.mtu = 1300;
  o.config = CubicConfig();
  o.config.enable_mtu_discovery = true;
  // The target lies above the link's 1300 bytes on purpose, so the climb has to stop on its own.
  // The size must end above the initial 1000 and below the link limit, and the failed attempts
  // must not close the path.
  o.config.mtu_discover_target = 1450;
  PathRig rig(o);
  rig.a()->SetPaddingRate(300000, 300000);
  rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(1), false);
  rig.platform().RunFor(60 * kPathSec);
  EXPECT_GT(rig.a()->max_packet_size(), 1000u);
  EXPECT_LT(rig.a()->max_packet_size(), 1300u);
  EXPECT_EQ(Path::kActive, rig.a()->state()) << PathClosings(rig.recorder_a);
}

Endpoint PathV4(const char* text, uint16_t port) { return Endpoint(::ip::makeIpv4SocketAddress(std::string(text), port)); }
Endpoint PathV6(const char* text, uint16_t port) { return Endpoint(::ip::makeIpv6SocketAddress(std::string(text), port)); }

TEST(NytPath, MigrationKeepsOrResetsTheBackoffByKindOfChange) {
  struct Case {
    const char* name;
    Endpoint from;
    bool keeps_backoff;
  };
  const Case cases[] = {
      {"port", PathV4("10.0.0.1", 4001), true},
      {"v4 to v6", PathV6("fd00::1", 4000), false},
  };
  for (const Case& c : cases) {
    PathRigOptions o;
    o.a = PathV4("10.0.0.1", 4000);
    o.b = PathV4("10.0.0.2", 5000);
    o.config = CubicConfig();
    o.config.remote_timeout = TimeDelta::Zero();
    PathRig rig(o);
    // Everything b sends is lost, so its timeouts pile up to at least two. Without that backoff,
    // keeping it and resetting it would look the same after the migration.
    rig.net().Link(o.b, o.a).dark = true;
    rig.b()->SendStreamFrame(rig.now(), PathRig::Frame(1), false);
    rig.platform().RunUntil([&] { return rig.b()->retransmission().consecutive_timeouts() >= 2; },
                            rig.now() + 10 * kPathSec);
    ASSERT_GE(rig.b()->retransmission().consecutive_timeouts(), 2) << c.name;
    // The packet is handed in directly with a changed source address. It holds only a ping and no
    // ack, so a cleared backoff can come only from the migration: a new port keeps it, a move from
    // IPv4 to IPv6 clears it.
    EXPECT_TRUE(rig.b()->ProcessDatagram(o.b, c.from, PathRig::Slice(PathPingFrom(PathRig::kSeqA + 50))));
    ASSERT_EQ(1u, rig.recorder_b.migrations.size()) << c.name;
    EXPECT_EQ(c.from, rig.b()->GetRemoteEndpoint()) << c.name;
    EXPECT_EQ(c.keeps_backoff, rig.b()->retransmission().consecutive_timeouts() >= 2) << c.name;
  }
  // Without a connection id a new source is no migration.
  PathRigOptions o;
  o.connection_id.reset();
  PathRig rig(o);
  // The packet is still accepted and processed. What does not happen is the change of address: b
  // keeps sending to the endpoint it had.
  EXPECT_TRUE(rig.b()->ProcessDatagram(o.b, Endpoint::FromName(9),
                                       PathRig::Slice(PathPingFrom(PathRig::kSeqA + 1, std::nullopt))));
  EXPECT_TRUE(rig.recorder_b.migrations.empty());
  EXPECT_EQ(o.a, rig.b()->GetRemoteEndpoint());
}

TEST(NytPath, ValidationIsAnsweredOnlyForTheRightSyn) {
  NytLogCapture log;
  PathRigOptions o;
  PathRig rig(o);
  auto validate = [&](uint32_t number, uint32_t syn) {
    DataPacket packet(number, 1000);
    packet.SetConnectionId(77);
    packet.SetConnectionPacketNumber(PacketNumber::FromWire(number));
    packet.AddPathEventFrame(PathEventFrame::Validate(std::nullopt, PacketNumber::FromWire(syn), std::nullopt,
                                                      std::nullopt));
    return rig.b()->ProcessDatagram(o.b, o.a, PathRig::Slice(PathRig::Seal(true, packet)));
  };
  // The packet itself is fine and returns true; only the event inside is ignored and counted. The
  // syn must be the number the peer started from, kSeqA, and not merely one near it.
  EXPECT_TRUE(validate(PathRig::kSeqA + 1, PathRig::kSeqA + 7));
  EXPECT_EQ(1u, rig.b()->drops().ignored_events);
  EXPECT_FALSE(PathLogHas(log, 1, "Send Validate"));
  EXPECT_TRUE(validate(PathRig::kSeqA + 2, PathRig::kSeqA));
  EXPECT_EQ(1u, rig.b()->drops().ignored_events);
  bool answered = false;
  for (const auto& [level, text] : log.lines()) answered |= text.find("Send ") != std::string::npos;
  EXPECT_TRUE(answered);
}

TEST(NytPath, PeerPreferenceRatioApplies) {
  PathRig rig;
  // Setting a ratio for the peer leaves a's own at 1.0 and sends the value across. b applies it
  // once it arrives, which is why the clock has to run before b is checked.
  rig.a()->SetPreferenceRatio(PathInterface::Source::kPeer, 0.5);
  EXPECT_DOUBLE_EQ(1.0, rig.a()->preference_ratio());
  rig.platform().RunFor(200 * kPathMs);
  EXPECT_DOUBLE_EQ(0.5, rig.b()->preference_ratio());
}

TEST(NytPath, AdaptiveControlPicksCubicForShortRtt) {
  PathRigOptions o;
  o.initial_rtt = 20 * kPathMs;
  o.config.adaptive_choosing_congestion_control = true;
  PathRig rig(o);
  // The choice is already in place before the clock has run, so it rests on the 20 ms initial RTT
  // and not on a measured one.
  EXPECT_EQ(kCubicBytes, rig.a()->congestion_control_type());
  // Without the adaptive choice the path runs the type 2 it asks for.
  PathRig plain;
  EXPECT_EQ(kBBRv1, plain.a()->congestion_control_type());
  EXPECT_TRUE(plain.a()->SendStreamFrame(plain.now(), PathRig::Frame(1), false));
  plain.platform().RunFor(kPathSec);
  EXPECT_EQ(1, plain.recorder_a.acked[1]);
}

// The recent loss figure covers the latest update interval, so it follows a
// link that stops losing once an interval has passed, while the smoothed figure and
// the statistics window's period figure still carry the lossy seconds.
TEST(NytPath, RecentLossFollowsTheLatestIntervalOfTheLink) {
  PathRigOptions o;
  o.link.delay = 20 * kPathMs;
  PathRig rig(o);
  Path* a = rig.a();
  uint32_t id = 1;
  // Offers one 300 byte frame every 10 ms, so run(1000) makes up to 100 packets. A turn in which
  // the path is not writable is skipped and uses no id.
  auto run = [&](int64_t ms) {
    for (int64_t t = 0; t < ms; t += 10) {
      if (a->IsWritable()) a->SendStreamFrame(rig.now(), PathRig::Frame(id++, 300), false);
      rig.platform().RunFor(10 * kPathMs);
    }
  };
  run(1000);
  EXPECT_TRUE(a->GetStats().recent_loss_valid);
  EXPECT_FLOAT_EQ(0.0f, a->GetStats().recent_loss_rate);
  rig.net().Link(o.a, o.b).loss = 0.3;
  run(3000);
  const PathStats lossy = a->GetStats();
  EXPECT_TRUE(lossy.recent_loss_valid);
  // The band of 0.15 around the link's 0.3 is wide because one interval at this rate covers few
  // packets, and random losses scatter widely over so small a sample.
  EXPECT_GT(lossy.recent_loss_rate, 0.15f);
  EXPECT_LT(lossy.recent_loss_rate, 0.45f);
  rig.net().Link(o.a, o.b).loss = 0;
  // The latest update is then at least 700 ms after the change: its
  // interval and the RTT before it hold only clean packets.
  run(1200);
  const PathStats clean = a->GetStats();
  EXPECT_TRUE(clean.recent_loss_valid);
  EXPECT_FLOAT_EQ(0.0f, clean.recent_loss_rate);
  EXPECT_GT(clean.period_loss_rate, 0.05f);
  EXPECT_GT(clean.loss_rate, 0.05f);
  // An idle link settles nothing in the interval: no figure, not "no loss".
  rig.platform().RunFor(3000 * kPathMs);
  // A reader has to look at recent_loss_valid before using the rate. An idle path would otherwise
  // pass for one that loses nothing.
  EXPECT_FALSE(a->GetStats().recent_loss_valid);
}

// A peer's hello carries its update interval: the window is twice it, up
// to the expiry delay, for every interval the range holds.
TEST(NytPath, StatisticsWindowOfAnyUpdateIntervalStaysWithinTheExpiryDelay) {
  struct Case {
    int64_t interval;
    int64_t window;
  };
  const int64_t expiry = 3 * kPathSec;
  const int64_t top = std::numeric_limits<int64_t>::max();
  // 700 ms doubles to 1400 ms, while 2 s would give 4 s and is held to the 3 s expiry. top / 2 + 1
  // is the smallest interval whose double no longer fits in int64_t, so the limit has to be
  // applied without an overflowing multiplication.
  for (const Case& c : {Case{700 * kPathMs, 1400 * kPathMs}, Case{2 * kPathSec, expiry},
                        Case{top / 2 + 1, expiry}, Case{top, expiry}}) {
    PathRig rig;
    ASSERT_EQ(expiry, rig.a()->max_inflight_expired_delay());
    NytConfig config;
    config.update_stats_interval = TimeDelta::FromMicroseconds(c.interval);
    rig.a()->SetFromConfig(config);
    EXPECT_EQ(c.interval, rig.a()->update_stats_interval());
    EXPECT_EQ(c.window, rig.a()->statistics_window()) << "interval " << c.interval;
  }
}

TEST(NytPath, LowPowerIsEnteredOnceAndLeftAtTheSixthActivityPacket) {
  PathRigOptions o;
  o.config = CubicConfig();
  // 300 ms and 700 ms differ from the 1 second both intervals take in low power. That makes it
  // visible that the configured values, and not some default, return when the path leaves it.
  o.config.low_resolution_timer_interval = TimeDelta::FromMilliseconds(300);
  o.config.update_stats_interval = TimeDelta::FromMilliseconds(700);
  o.config.congestion_feedback_interval = TimeDelta::FromMilliseconds(250);
  PathRig rig(o);
  rig.platform().RunFor(3 * kPathSec);
  ASSERT_TRUE(rig.a()->low_power());
  EXPECT_EQ(kPathSec, rig.a()->low_resolution_timer_interval());
  EXPECT_EQ(kPathSec, rig.a()->update_stats_interval());
  // The clock stands still through these sends, so it is the number of packets that ends low power
  // and not the passing of time. Five leave it on, and the sixth turns it off.
  for (uint32_t i = 0; i < 5; ++i) {
    rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(i, 100), false);
    EXPECT_TRUE(rig.a()->low_power()) << "after " << i + 1;
  }
  rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(5, 100), false);
  EXPECT_FALSE(rig.a()->low_power());
  EXPECT_EQ(300 * kPathMs, rig.a()->low_resolution_timer_interval());
  EXPECT_EQ(700 * kPathMs, rig.a()->update_stats_interval());
}

TEST(NytPath, DebugStatisticsPrintAtOnceStopAtZeroAndNeedStatistics) {
  auto count = [](const NytLogCapture& log) {
    int n = 0;
    for (const auto& [level, text] : log.lines()) n += text.find("debug stats") != std::string::npos;
    return n;
  };
  {
    NytLogCapture log;
    PathRig rig;
    NytConfig on;
    on.debug_stats_interval = TimeDelta::FromSeconds(1);
    rig.a()->SetFromConfig(on);
    // The first line is printed by SetFromConfig itself, before the clock has moved at all. The
    // timer adds the later ones.
    EXPECT_EQ(1, count(log));
    rig.platform().RunFor(3 * kPathSec + 300 * kPathMs);
    EXPECT_GE(count(log), 3);
    NytConfig off;
    off.debug_stats_interval = TimeDelta::Zero();
    rig.a()->SetFromConfig(off);
    // The count is taken after the interval is set to zero, so whatever that call may print is
    // already included. Any later line could come only from a timer still running.
    const int printed = count(log);
    rig.platform().RunFor(3 * kPathSec);
    EXPECT_EQ(printed, count(log));
  }
  {
    NytLogCapture log;
    PathRigOptions o;
    o.statistics = false;
    PathRig rig(o);
    NytConfig on;
    on.debug_stats_interval = TimeDelta::FromSeconds(1);
    rig.a()->SetFromConfig(on);
    rig.platform().RunFor(3 * kPathSec);
    // Without statistics even the line otherwise printed at once by SetFromConfig is missing, and
    // no timer prints one later.
    EXPECT_EQ(0, count(log));
  }
}

TEST(NytPath, PathClosesBeforeItsPacketNumbersWouldWrap) {
  PathRigOptions o;
  o.config = CubicConfig();
  PathRig rig(o);
  // Setting the counter just below the budget spares the test from sending that many packets. The
  // next frame reaches the limit: the path closes at once without a time wait, and the frame goes
  // back to the owner as lost.
  rig.a()->SetPacketsNumberedForTest(Path::kPacketNumberBudget - 1);
  rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(1), false);
  EXPECT_EQ(Path::kClosed, rig.a()->state());
  ASSERT_EQ(1u, rig.recorder_a.closings.size());
  EXPECT_EQ("packet number space exhausted", rig.recorder_a.closings[0].detail);
  EXPECT_EQ(1, rig.recorder_a.finished);
  EXPECT_EQ(1, rig.recorder_a.lost[1]);
  const uint64_t sent = rig.a()->packets_numbered();
  rig.platform().RunFor(2 * kPathSec);
  EXPECT_EQ(sent, rig.a()->packets_numbered()) << "a closed path numbers nothing more";
}

// An ack whose receive time is far beyond the age of either path (a mangled
// 32-bit time) acknowledges the packet but gives it no receive time, so no
// link delay of that size is ever measured; a plausible time is taken.
TEST(NytPath, ReceiveTimeBeyondThePathsAgeIsTakenAsAbsent) {
  struct Case {
    int64_t receive_us;  // since the peer's path began
    uint64_t dropped;
  };
  // The first time is 4000000000 ms, some 46 days, on a path 5 ms old. The second, 3 ms, lies
  // within that age. Both acks must settle the frame, and only the first may raise the drop
  // counter.
  for (const Case c : {Case{4000000000ll * 1000, 1}, Case{3000, 0}}) {
    PathRigOptions o;
    o.config = CubicConfig();
    PathRig rig(o);
    Path* b = rig.b();
    rig.platform().RunFor(5000);
    ASSERT_TRUE(b->SendStreamFrame(rig.now(), PathRig::Frame(1), false));
    const PacketNumber sent = b->unacked().largest_sent();
    ASSERT_TRUE(sent.IsInitialized());
    AckFrame ack;
    PacketNumberQueue set;
    set.Add(sent);
    ReceivedPacketTimes times;
    ASSERT_TRUE(times.Record(sent, c.receive_us));
    ack.Build(times, c.receive_us, 0, set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), 1);
    std::vector<uint8_t> bytes(ack.SerializedLength());
    DataWriter w(bytes.data(), bytes.size());
    ASSERT_TRUE(ack.Write(w));
    DataPacket packet(0, 1000);
    packet.AddAckBytes(bytes.data(), bytes.size());
    packet.SetPacketNumber(PacketNumber::FromWire(PathRig::kSeqA + 1));
    packet.SetConnectionId(77);
    packet.SetConnectionPacketNumber(PacketNumber::FromWire(PathRig::kSeqA + 1));
    ASSERT_TRUE(b->ProcessDatagram(o.b, o.a, PathRig::Slice(PathRig::Seal(true, packet))));
    EXPECT_EQ(1, rig.recorder_b.acked[1]) << c.receive_us;
    EXPECT_EQ(c.dropped, b->drops().implausible_receive_times);
    // The acknowledged slot keeps the time only when it was plausible.
    auto& map = const_cast<UnackedPacketMap&>(b->unacked());
    // -2 means that no acknowledged slot was found, while -1 is a slot without a receive time.
    // Starting at -1 would let the implausible case pass even if the packet had never been marked
    // as acked.
    int64_t kept = -2;
    for (size_t i = 0; i < map.slot_count(); ++i) {
      if (map.slot_at(i).state == UnackedSlot::kAcked) kept = map.slot_at(i).peer_receive_time;
    }
    EXPECT_EQ(c.dropped != 0 ? -1 : c.receive_us, kept);
  }
}

TEST(NytPath, NonsenseInsideValidPacketsIsIgnored) {
  PathRigOptions o;
  o.config = CubicConfig();
  PathRig rig(o);
  Path* b = rig.b();
  // Numbers far from the ones path a uses itself.
  uint32_t n = PathRig::kSeqA + 1000;
  // The captured number goes up with each call, so every packet is new to b. A reused number would
  // be dropped as a duplicate and its contents never looked at.
  auto deliver = [&](DataPacket& packet) {
    packet.SetPacketNumber(PacketNumber::FromWire(n));
    packet.SetConnectionId(77);
    packet.SetConnectionPacketNumber(PacketNumber::FromWire(n));
    ++n;
    return b->ProcessDatagram(o.b, o.a, PathRig::Slice(PathRig::Seal(true, packet)));
  };
  // An ack of numbers b never sent.
  {
    AckFrame ack;
    PacketNumberQueue set;
    set.AddRange(PacketNumber::FromWire(PathRig::kSeqB + 100000), PacketNumber::FromWire(PathRig::kSeqB + 100050));
    ack.Build(ReceivedPacketTimes(), rig.now(), rig.now(), set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), 1);
    std::vector<uint8_t> bytes(ack.SerializedLength());
    DataWriter w(bytes.data(), bytes.size());
    ASSERT_TRUE(ack.Write(w));
    DataPacket packet(0, 1000);
    packet.AddAckBytes(bytes.data(), bytes.size());
    EXPECT_TRUE(deliver(packet));
    EXPECT_GE(b->drops().unknown_acks, 1u);
  }
  // Path events naming unknown paths go to the owner; close frames for
  // unknown streams too.
  {
    DataPacket packet(0, 1000);
    packet.AddPathEventFrame(PathEventFrame::Abandon(9, 1, "who"));
    packet.AddCloseFrame(CloseFrame{4242, 1, "unknown stream"});
    EXPECT_TRUE(deliver(packet));
    // The abandon names path 9, so b hands it to the owner and stays open itself. Only an abandon
    // for its own path ends it.
    ASSERT_EQ(1u, rig.recorder_b.events_received.size());
    EXPECT_EQ(9u, rig.recorder_b.events_received[0].path_id());
    EXPECT_TRUE(rig.recorder_b.close_received.count("unknown stream"));
  }
  // Feedback with zero rates.
  {
    DataPacket packet(0, 1000);
    FeedbackSource source;
    packet.AddCongestionFeedbackFrame(CongestionFeedbackFrame::Create(source, 0, PacketTimeQueue(-1)));
    EXPECT_TRUE(deliver(packet));
  }
  EXPECT_EQ(Path::kActive, b->state()) << PathClosings(rig.recorder_b);
  // The values have been taken in but may take effect only later, through a timer. Two more
  // seconds give that a chance to happen before the state is checked again.
  rig.platform().RunFor(2 * kPathSec);
  EXPECT_EQ(Path::kActive, b->state()) << PathClosings(rig.recorder_b);
}

// A packet that fails to open is logged by size, header and number only:
// none of its bytes reach the log.
TEST(NytPath, UnopenablePacketIsDroppedWithoutItsBytesInTheLog) {
  NytLogCapture log;
  PathRigOptions o;
  PathRig rig(o);
  DataPacket packet(PathRig::kSeqA + 3, 1000);
  packet.SetConnectionId(77);
  packet.SetConnectionPacketNumber(PacketNumber::FromWire(PathRig::kSeqA + 3));
  StreamFrame secret = PathRig::Frame(0x53454352, 64);  // "SECR"
  packet.AddStreamFrame(std::move(secret));
  // Sealed with b's own sending key, which b cannot open.
  EXPECT_FALSE(rig.b()->ProcessDatagram(o.b, o.a, PathRig::Slice(PathRig::Seal(false, packet))));
  // A failure to open the packet is counted as unparsable, and the path stays active: a single
  // such datagram must not end it.
  EXPECT_EQ(1u, rig.b()->drops().unparsable);
  EXPECT_TRUE(PathLogHas(log, 2, "discard packet: fail to parse data packet, size: "));
  for (const auto& [level, line] : log.lines()) {
    EXPECT_EQ(std::string::npos, line.find("raw buffer")) << line;
    EXPECT_EQ(std::string::npos, line.find("5a5a5a5a")) << line;
  }
  EXPECT_EQ(Path::kActive, rig.b()->state());
}

TEST(NytPath, OwnerMayDeleteThePathInsideFinished) {
  PathRigOptions o;
  o.config.max_continuous_insane_packet_count = 1;
  PathRig rig(o);
  rig.recorder_b.on_finished = [&rig](Path* path) {
    // The rig has to let go of its pointer before the path deletes itself, or it would be left
    // holding a destroyed object.
    rig.ForgetB();
    path->Delete();
  };
  // With a limit of 1 this single packet closes the path, and the owner deletes it while
  // ProcessDatagram is still on the stack. After the finished callback returns, that call may not
  // touch any member of the path; it can only return false.
  EXPECT_FALSE(rig.b()->ProcessDatagram(o.b, o.a, PathRig::Slice(PathPingFrom(PathRig::kSeqA - 5))));
  EXPECT_EQ(nullptr, rig.b());
  EXPECT_EQ(1, rig.recorder_b.finished);
}

}  // namespace
}  // namespace zorva::nyt::sim
