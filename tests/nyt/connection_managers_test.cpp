// The connection's bookkeeping (stream ids, copies of frames sent on several
// paths, the reliable, ordered control frames), then two directly created
// connections over SimNet: frames both ways under loss, the last ack and the
// time wait, the end of the last path, Release and Abandon, and the
// handshake hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nyt/network/control_frame_manager.h"
#include "nyt/network/sent_frame_manager.h"
#include "nyt/network/stream_id_manager.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/network/connection.h"
#include "nyt_log_capture.h"
#include "connection_rig.h"

namespace zorva::nyt {
namespace {

using ::zorva::nyt::testing::NytLogCapture;

// One second. The managers take the time as an argument in microseconds, so these tests move the
// clock by passing numbers.
constexpr int64_t kConnSec = 1000000;

bool ConnLogHas(const NytLogCapture& log, const std::string& text) {
  for (const auto& [level, line] : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(NytConnection, StreamIdsAlternateParityAndWaitBeforeReuse) {
  for (int perspective : {1, 0}) {
    StreamIdManager ids(perspective);
    // The parity comes from the perspective, so the two ends never pick the same id: 1, 3, 5 for
    // perspective 1 and 2, 4, 6 for 0.
    const uint16_t first = perspective == 1 ? 1 : 2;
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(first + 2 * i, ids.Allocate(kConnSec).second) << perspective;
  }
  StreamIdManager ids(1);
  const int64_t t0 = 5 * kConnSec;
  EXPECT_EQ(1, ids.Allocate(t0).second);
  ids.Retire(1, t0);
  // 9.9 s later fresh ids still come first.
  for (int i = 0; i < 120; ++i) EXPECT_NE(1, ids.Allocate(t0 + 9900000).second);
  // Once 10 s old, the retired id comes back when it reaches the front.
  std::vector<uint16_t> later;
  // Id 1 only has to turn up somewhere in these 60 allocations; its exact place is left open.
  for (int i = 0; i < 60; ++i) later.push_back(ids.Allocate(t0 + 10 * kConnSec).second);
  EXPECT_NE(std::find(later.begin(), later.end(), 1), later.end());
}

TEST(NytConnection, StreamIdsRunOutAfter30000) {
  NytLogCapture log;
  StreamIdManager ids(0);
  uint16_t last = 0;
  // 30000 ids of one parity reach 2 x 30000 = 60000, short of the 65535 that uint16_t could hold.
  for (int i = 0; i < 30000; ++i) {
    const auto [ok, id] = ids.Allocate(kConnSec);
    ASSERT_TRUE(ok) << i;
    last = id;
  }
  EXPECT_EQ(60000, last);
  EXPECT_FALSE(ids.Allocate(kConnSec).first);
  EXPECT_TRUE(ConnLogHas(log, "no available outgoing stream to create, "));
  // A retired id is handed out at once when every id exists.
  ids.Retire(42, 2 * kConnSec);
  // This is the very time of the retirement: once no fresh id is left, the 10 s wait is dropped
  // rather than the request refused.
  const auto [ok, id] = ids.Allocate(2 * kConnSec);
  EXPECT_TRUE(ok);
  EXPECT_EQ(42, id);
}

// Register hands out an id for a frame sent in several copies, and OnAcked and OnLost tell the
// caller whether to act on this report. One acknowledgement settles the frame at once; a loss
// counts only when no other copy can still arrive.
TEST(NytConnection, SentFramesInModeOneActOnTheLastCopy) {
  SentFrameManager m(1);
  std::optional<uint32_t> single = 99;
  // A frame sent once needs no tracking: Register clears the id that held 99, makes no record, and
  // reports without an id are acted on.
  m.Register(&single, kConnSec, 1);
  EXPECT_FALSE(single.has_value());
  EXPECT_TRUE(m.OnAcked(single, kConnSec));
  EXPECT_TRUE(m.OnLost(single, kConnSec));

  // Lost on both paths: the first loss waits, the second acts.
  std::optional<uint32_t> a;
  m.Register(&a, kConnSec, 2);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(m.OnLost(a, kConnSec));
  EXPECT_TRUE(m.OnLost(a, kConnSec));
  // Lost once, then acknowledged: the ack counts, a later loss does not.
  std::optional<uint32_t> b;
  m.Register(&b, kConnSec, 3);
  EXPECT_FALSE(m.OnLost(b, kConnSec));
  EXPECT_TRUE(m.OnAcked(b, kConnSec));
  EXPECT_FALSE(m.OnLost(b, kConnSec));
  // Two acknowledgements: the first only.
  std::optional<uint32_t> c;
  m.Register(&c, kConnSec, 2);
  EXPECT_TRUE(m.OnAcked(c, kConnSec));
  EXPECT_FALSE(m.OnAcked(c, kConnSec));
  EXPECT_EQ(3u, m.record_count());
}

TEST(NytConnection, SentFrameRecordsLeaveTheFrontAtMostOncePerSecond) {
  SentFrameManager m(1);
  std::optional<uint32_t> a, b;
  m.Register(&a, kConnSec, 2);
  m.Register(&b, kConnSec, 2);
  m.OnAcked(a, kConnSec);  // the first cleanup runs here, a still has a copy
  m.OnAcked(a, kConnSec + 10);
  EXPECT_EQ(2u, m.record_count()) << "within a second of the last cleanup";
  // Exactly one second after the cleanup at 1 s is still too early, though both copies of a have
  // been reported by now. One microsecond past that second both records go.
  m.OnAcked(b, kConnSec + kConnSec);
  EXPECT_EQ(2u, m.record_count());
  m.OnAcked(b, 2 * kConnSec + 1);
  EXPECT_EQ(0u, m.record_count());
  EXPECT_EQ(0u, m.first_id());
  // Ids go on from the counter; a stale id finds no record.
  std::optional<uint32_t> d;
  m.Register(&d, 3 * kConnSec, 2);
  // The first two ids were 0 and 1, so numbering goes on at 2 and does not restart when the
  // records are gone. That keeps an old id from matching a new frame.
  EXPECT_EQ(2u, *d);
  EXPECT_TRUE(m.OnAcked(a, 3 * kConnSec));
  // Copies never sent are taken away.
  m.ReduceCopies(d, 1);
  // One of the two copies was taken back, so the first loss is already the last.
  EXPECT_TRUE(m.OnLost(d, 3 * kConnSec));
}

// Records every frame the manager writes; refuses while closed.
class ConnWriter : public ControlFrameWriter {
 public:
  bool CanWriteControlFrame() override { return open; }
  void WriteControlFrame(const ControlFrame& frame) override { written.push_back(frame); }
  // Tests flip this to hold frames back. After opening it again they must call OnCanWrite
  // themselves, since nothing here notifies the manager.
  bool open = true;
  // Copies in writing order, which the tests pass back as acknowledged or lost; reserved() of each
  // holds the id the manager gave it.
  std::vector<ControlFrame> written;
};

ControlFrame ConnWindowUpdate(uint16_t stream, uint64_t offset) {
  return ControlFrame(ControlFrame::kWindowUpdate, 0, stream, offset);
}

TEST(NytConnection, ControlFramesAckInAnyOrderAndAdvanceInOrder) {
  ConnWriter writer;
  ControlFrameManager m(&writer);
  for (int i = 0; i < 6; ++i) m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, i));
  ASSERT_EQ(6u, writer.written.size());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i, writer.written[i].reserved());
  m.OnControlFrameAcked(writer.written[0]);
  m.OnControlFrameAcked(writer.written[1]);
  m.OnControlFrameAcked(writer.written[2]);
  EXPECT_TRUE(m.OnControlFrameAcked(writer.written[5]));
  // Id 5 is acknowledged but 3 and 4 are not, so the lower edge stops at 3. When 4 comes in last
  // the edge moves over 5 as well, straight to 6, and a repeated acknowledgement of 4 is refused.
  EXPECT_EQ(3, m.least_unacked());
  EXPECT_TRUE(m.OnControlFrameAcked(writer.written[3]));
  EXPECT_EQ(4, m.least_unacked());
  EXPECT_TRUE(m.OnControlFrameAcked(writer.written[4]));
  EXPECT_EQ(6, m.least_unacked());
  EXPECT_FALSE(m.OnControlFrameAcked(writer.written[4]));
  // Ids are 16 bits wide and compared round the wrap, so 0 counts as newer than 65535.
  EXPECT_TRUE(ControlFrameManager::IsNewer(0, 65535));
  EXPECT_FALSE(ControlFrameManager::IsNewer(65535, 0));
}

TEST(NytConnection, LostControlFramesGoBeforeNeverSentOnes) {
  ConnWriter writer;
  ControlFrameManager m(&writer);
  m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, 1));
  writer.open = false;
  m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, 2));
  // Id 0 now waits to be sent again while id 1 has never gone out. Writing 1 first would gain
  // nothing, as a receiver holds such a frame until the ids before it have come.
  m.OnControlFrameLost(writer.written[0]);
  EXPECT_TRUE(m.WillingToWrite());
  writer.open = true;
  m.OnCanWrite();
  ASSERT_EQ(3u, writer.written.size());
  EXPECT_EQ(0, writer.written[1].reserved());
  EXPECT_EQ(1, writer.written[2].reserved());
  EXPECT_FALSE(m.WillingToWrite());
  NytLogCapture log;
  // With nothing pending the call still returns a frame, 7 bytes long, and the failure shows only
  // in the log.
  EXPECT_EQ(7u, m.NextFrameForPiggybacking().Length());
  EXPECT_TRUE(ConnLogHas(log, "Try to get next control frame for piggybacking failed"));
}

TEST(NytConnection, NewerWindowUpdateReplacesASentOne) {
  ConnWriter writer;
  ControlFrameManager m(&writer);
  m.WriteOrBufferControlFrame(ConnWindowUpdate(7, 100));
  m.WriteOrBufferControlFrame(ConnWindowUpdate(7, 200));
  ASSERT_EQ(2u, writer.written.size());
  EXPECT_EQ(1, m.least_unacked()) << "the first update was acknowledged by the second";
  NytLogCapture log;
  m.OnControlFrameLost(writer.written[0]);
  EXPECT_TRUE(log.lines().empty()) << "a superseded update's loss is silent";
  EXPECT_EQ(0u, m.pending_retransmission_count());

  // Queued while the first was never sent: both stay and both go out.
  ConnWriter closed;
  closed.open = false;
  ControlFrameManager n(&closed);
  n.WriteOrBufferControlFrame(ConnWindowUpdate(7, 100));
  n.WriteOrBufferControlFrame(ConnWindowUpdate(7, 200));
  EXPECT_EQ(2u, n.buffered_count());
  closed.open = true;
  n.OnCanWrite();
  EXPECT_EQ(2u, closed.written.size());
}

TEST(NytConnection, ControlIdsWrapPast65535) {
  ConnWriter writer;
  ControlFrameManager m(&writer);
  // Ids run from 0 to 65535 and start again, so the 65540 frames end at id 3 and the edge at 4.
  // Acknowledging each frame at once keeps the buffer empty across the wrap.
  for (int i = 0; i < 65540; ++i) {
    m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, 1));
    m.OnControlFrameAcked(writer.written.back());
  }
  EXPECT_EQ(3, writer.written.back().reserved());
  EXPECT_EQ(4, m.least_unacked());
  EXPECT_EQ(0u, m.buffered_count());
}

TEST(NytConnection, MoreThan1000NeverSentFramesStayWithoutHanging) {
  NytLogCapture log;
  ConnWriter writer;
  writer.open = false;
  ControlFrameManager m(&writer);
  for (int i = 0; i < 1005; ++i) m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, i));
  // The limit of 1000 drops only frames that were sent. Here none was, so a loop that insisted on
  // trimming down to the limit would never end; the excess stays and is logged.
  EXPECT_EQ(1005u, m.buffered_count());
  EXPECT_TRUE(ConnLogHas(log, "More than 1000buffered control frames, least_unacked: 0, least_unsent_: 0"));
  writer.open = true;
  m.OnCanWrite();
  EXPECT_EQ(1005u, writer.written.size());
  // Sent and unacknowledged, the oldest are trimmed by the limit.
  m.WriteOrBufferControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, 9999));
  // 1005 frames plus this one make 1006, and the six oldest are given up although no
  // acknowledgement came.
  EXPECT_EQ(1000u, m.buffered_count());
}

}  // namespace
}  // namespace zorva::nyt

namespace zorva::nyt::sim {
namespace {

using ::zorva::nyt::testing::NytLogCapture;


constexpr int64_t kConnMs = 1000;

// Plays both parts that a connection reports to, the visitor and the owner, and only records. It
// does not delete a finished connection: the counter goes up and the object is left to the rig or
// the test.
class ConnRecorder : public ConnectionVisitor, public ConnectionOwner {
 public:
  // ConnectionVisitor
  void OnStreamFramesAcked(uint16_t, std::span<const StreamFrame> frames, int64_t) override {
    acked += frames.size();
  }
  void OnStreamFramesLost(uint16_t, std::span<const StreamFrame> frames) override {
    for (const StreamFrame& f : frames) lost.push_back(f);
  }
  void OnStreamFrameReceived(const StreamFrame& frame) override {
    // The first four payload bytes serve as the frame's id, which the tests compare with the
    // numbers given to PathRig::Frame. Being a set, received hides duplicates, so resent frames do
    // no harm. A payload shorter than four bytes is recorded as 0.
    const std::vector<uint8_t> bytes = frame.payload.Flatten();
    uint32_t id = 0;
    if (bytes.size() >= 4) std::memcpy(&id, bytes.data(), 4);
    received.insert(id);
  }
  void OnControlFrameReceived(const ControlFrame& frame) override { controls.push_back(frame.Offset()); }
  void OnStreamClosed(uint16_t stream_id, int source, uint16_t, const std::string&) override {
    stream_closes.push_back({stream_id, source});
  }
  void OnConnectionClosed(int source, uint16_t error, const std::string& detail) override {
    closes.push_back({source, error, detail});
  }
  void OnPathClosed(PathHandle*, int, uint16_t, const std::string&) override { ++path_closed; }
  void OnPathValidated(PathHandle*) override { ++validated; }
  // ConnectionOwner
  void OnTimeWaitStarted(Connection*) override { ++time_waits; }
  void OnLastAckStarted(Connection*) override { ++last_acks; }
  void OnConnectionFinished(Connection*) override { ++finished; }

  struct Closed {
    int source;
    uint16_t error;
    std::string detail;
  };
  size_t acked = 0;
  std::vector<StreamFrame> lost;
  std::set<uint32_t> received;
  std::vector<uint64_t> controls;
  std::vector<std::pair<uint16_t, int>> stream_closes;
  std::vector<Closed> closes;
  int path_closed = 0, validated = 0, time_waits = 0, last_acks = 0, finished = 0;
};

struct ConnRigOptions {
  LinkConfig link;
  // In microseconds. With -1 the connection starts with its handshake unfinished.
  int64_t initial_rtt = 40000;
  // Watches the client only; may be null.
  LifecycleObserver* observer = nullptr;
};

// Two connections on one simulated network, a as the client and b as the server, each with its own
// host and recorder. After construction time moves only when a test runs platform_.
class ConnRig {
 public:
  explicit ConnRig(const ConnRigOptions& options = {}) : net_(platform_, 3) {
    platform_.AddRef();
    SimHost* ha = net_.AddHost({a_});
    SimHost* hb = net_.AddHost({b_});
    net_.SetLink(a_, b_, options.link);
    net_.SetLink(b_, a_, options.link);
    ha->SetVisitor(&host_a_);
    hb->SetVisitor(&host_b_);
    config_.congestion_control_type = kCubicBytes;
    a = sim::MakeRigConnection(platform_, ha, a_, b_, Params(0, options.initial_rtt), &rec_a, &rec_a, &config_,
                               options.observer);
    b = Make(hb, b_, a_, 1, options.initial_rtt, &rec_b);
    host_a_.connection = a;
    host_b_.connection = b;
  }
  // Runs before the members are destroyed, so the connections still find the network, the config
  // and the recorders alive. A pointer is null when a test gave its connection up and called
  // ForgetA or ForgetB; that connection must not be abandoned a second time.
  ~ConnRig() {
    if (a != nullptr) a->Abandon(0, "");
    if (b != nullptr) b->Abandon(0, "");
  }
  Connection* Make(SimHost* host, const Endpoint& local, const Endpoint& remote, uint8_t perspective,
                   int64_t initial_rtt, ConnRecorder* rec) {
    return sim::MakeRigConnection(platform_, host, local, remote, Params(perspective, initial_rtt), rec, rec,
                                  &config_);
  }
  static ConnectionParams Params(uint8_t perspective, int64_t initial_rtt) {
    ConnectionParams p;
    // The two sides must mirror each other: the client starts at 1000, which the server takes as
    // its peer's start, and the server at 5000. The connection id is the same on both.
    p.self_initial_sequence = PacketNumber::FromWire(perspective == 0 ? 1000 : 5000);
    p.peer_initial_sequence = PacketNumber::FromWire(perspective == 0 ? 5000 : 1000);
    p.initial_rtt = initial_rtt;
    p.connection_id = 99;
    p.perspective = perspective;
    p.name = perspective == 0 ? "client" : "server";
    return p;
  }
  // Clears the host's pointer too, so that packets still on the link are not handed to a
  // connection that was given up.
  void ForgetA() { a = nullptr, host_a_.connection = nullptr; }
  void ForgetB() { b = nullptr, host_b_.connection = nullptr; }
  int64_t now() const { return platform_.now(); }

  SimPlatform platform_;
  SimNet net_;
  Endpoint a_ = Endpoint::FromName(1), b_ = Endpoint::FromName(2);
  sim::ConnectionHost host_a_, host_b_;
  NytConfig config_;
  ConnRecorder rec_a, rec_b;
  Connection* a = nullptr;
  Connection* b = nullptr;
};

TEST(NytConnection, CarriesStreamControlAndCloseFramesBothWaysUnderLoss) {
  ConnRigOptions o;
  o.link.delay = 20 * kConnMs;
  o.link.loss = 0.10;
  ConnRig rig(o);
  uint32_t next = 1;
  size_t lost_seen = 0;
  // 300 rounds of 50 ms are 15 s. 200 frames at three a round need at least 67 rounds, so the rest
  // is time for losses to be found and repaired.
  for (int round = 0; round < 300; ++round) {
    for (int k = 0; k < 3 && next <= 200; ++k) {
      // A refused frame keeps its number and is tried again, so no id is skipped.
      if (rig.a->SendStreamFrame(PathRig::Frame(next, 300))) ++next;
    }
    // The test does the stream's work of sending lost frames again. The index runs on over all
    // rounds, so a frame lost a second time, reported as a new entry, is sent again too.
    for (; lost_seen < rig.rec_a.lost.size(); ++lost_seen) rig.a->SendStreamFrame(rig.rec_a.lost[lost_seen]);
    if (round < 100) rig.a->SendControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, round));
    if (round == 10) rig.b->SendStreamFrame(PathRig::Frame(77000, 300));
    if (round == 20) rig.b->SendControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 4, 4242));
    if (round == 30) rig.a->SendCloseFrame(9, 1, "stream done");
    rig.platform_.RunFor(50 * kConnMs);
  }
  for (uint32_t id = 1; id < next; ++id) EXPECT_TRUE(rig.rec_b.received.count(id)) << id;
  EXPECT_EQ(200u, next - 1);
  EXPECT_TRUE(rig.rec_a.received.count(77000));
  std::vector<uint64_t> in_order(100);
  for (uint64_t i = 0; i < 100; ++i) in_order[i] = i;
  EXPECT_EQ(in_order, rig.rec_b.controls) << "each control frame arrives once, in order";
  EXPECT_EQ(std::vector<uint64_t>{4242}, std::vector<uint64_t>(rig.rec_a.controls.begin(), rig.rec_a.controls.end()));
  ASSERT_FALSE(rig.rec_b.stream_closes.empty());
  EXPECT_EQ(9, rig.rec_b.stream_closes[0].first);
  // For a stream close, source 0 is one that came from the peer and 1 one that this side sent.
  EXPECT_EQ(0, rig.rec_b.stream_closes[0].second);
  ASSERT_FALSE(rig.rec_a.stream_closes.empty()) << "the acknowledged stream close is reported to its sender";
  EXPECT_EQ(1, rig.rec_a.stream_closes[0].second);
  EXPECT_EQ(0u, rig.a->control_frames()->buffered_count()) << "every control frame acknowledged";
  EXPECT_GE(rig.rec_a.validated, 1);
}

TEST(NytConnection, LastAckEndsAtTheAcknowledgedCloseAndThePeerWaits) {
  ConnRig rig;
  const int64_t t0 = rig.now();
  rig.a->Close(5, "bye");
  EXPECT_EQ(1, rig.rec_a.last_acks);
  rig.a->Close(6, "again");
  EXPECT_EQ(1, rig.rec_a.last_acks) << "a closing connection starts no second last ack";
  // Well under the 2 s that a last ack may take, so finishing by now shows that the
  // acknowledgement did it.
  rig.platform_.RunFor(500 * kConnMs);
  EXPECT_EQ(1, rig.rec_a.finished) << "the acknowledgement ends the last ack early";
  EXPECT_TRUE(rig.rec_a.closes.empty()) << "the closing side's visitor is not told";
  ASSERT_EQ(1u, rig.rec_b.closes.size());
  EXPECT_EQ(0, rig.rec_b.closes[0].source);
  EXPECT_EQ(5, rig.rec_b.closes[0].error);
  EXPECT_EQ("bye", rig.rec_b.closes[0].detail);
  EXPECT_EQ(1, rig.rec_b.time_waits);
  // The close arrives after the link's 10 ms; the time wait lasts 2 s from
  // then.
  rig.platform_.RunUntil([] { return false; }, t0 + 2000 * kConnMs);
  // The predicate never holds, so RunUntil stops at the deadline. The wait began near 10 ms and
  // ends near 2010 ms: not yet at 2000, but before 2020.
  EXPECT_EQ(0, rig.rec_b.finished);
  rig.platform_.RunUntil([] { return false; }, t0 + 2020 * kConnMs);
  EXPECT_EQ(1, rig.rec_b.finished);
  EXPECT_EQ(1u, rig.rec_b.closes.size());
}

TEST(NytConnection, LastAckTimesOutAfterTwoSeconds) {
  ConnRig rig;
  // Nothing reaches the peer, so no acknowledgement can end the last ack. The two checks, at 1999
  // and 2001 ms, enclose the limit.
  rig.net_.Link(rig.a_, rig.b_).dark = true;
  const int64_t t0 = rig.now();
  rig.a->Close(5, "bye");
  rig.platform_.RunUntil([] { return false; }, t0 + 2000 * kConnMs - 1000);
  EXPECT_EQ(0, rig.rec_a.finished);
  rig.platform_.RunUntil([] { return false; }, t0 + 2000 * kConnMs + 1000);
  EXPECT_EQ(1, rig.rec_a.finished);
}

TEST(NytConnection, TheLastPathClosingClosesTheConnectionWithoutPathClosed) {
  ConnRig rig;
  rig.net_.Link(rig.b_, rig.a_).dark = true;
  rig.net_.Link(rig.a_, rig.b_).dark = true;
  // The client hears nothing and its only path ends with the remote timeout. The visitor gets a
  // single OnConnectionClosed with that reason, and no OnPathClosed beside it.
  rig.platform_.RunFor(8000 * kConnMs);
  ASSERT_EQ(1u, rig.rec_a.closes.size());
  EXPECT_EQ(0, rig.rec_a.closes[0].source);
  EXPECT_EQ(1, rig.rec_a.closes[0].error);
  EXPECT_EQ("remote timeout", rig.rec_a.closes[0].detail);
  EXPECT_EQ(0, rig.rec_a.path_closed);
}

TEST(NytConnection, ReleaseAndAbandon) {
  ConnRig rig;
  rig.platform_.RunFor(100 * kConnMs);
  rig.b->Abandon(3, "dropped");
  rig.ForgetB();
  ASSERT_EQ(1u, rig.rec_b.closes.size());
  EXPECT_EQ(3, rig.rec_b.closes[0].error);
  EXPECT_EQ(0, rig.rec_b.finished) << "the owner that abandons hears nothing back";
  rig.a->Release();
  rig.ForgetA();
  EXPECT_TRUE(rig.rec_a.closes.empty());
  EXPECT_EQ(1, rig.rec_a.last_acks) << "Release with a visitor closes";
  // Long enough for the two-second last ack of the released connection to run out. The recorder of
  // the abandoned one must stay at one close, since its host no longer has a connection to pass
  // packets to.
  rig.platform_.RunFor(3000 * kConnMs);
  EXPECT_EQ(1u, rig.rec_b.closes.size());
}

TEST(NytConnection, HandshakeHooks) {
  NytLogCapture log;
  ConnRigOptions o;
  o.initial_rtt = -1;
  ConnRig rig(o);
  EXPECT_FALSE(rig.a->IsHandshakeComplete());
  // Parameters of the server side, with perspective and initial sequences swapped, do not belong
  // to this connection. They are refused and leave the handshake open, so the right ones can still
  // finish it.
  ConnectionParams other = ConnRig::Params(1, 30000);
  EXPECT_FALSE(rig.a->OnOneRttHandshakeFinished(other, nullptr, nullptr));
  EXPECT_FALSE(rig.a->IsHandshakeComplete());
  EXPECT_TRUE(rig.a->OnOneRttHandshakeFinished(ConnRig::Params(0, 30000), nullptr, nullptr));
  EXPECT_TRUE(rig.a->IsHandshakeComplete());
  EXPECT_EQ(30000, rig.a->GetSmoothedRtt());
  // A second finish still returns true; only the failed check in the log, at level 4, marks it.
  EXPECT_TRUE(rig.a->OnOneRttHandshakeFinished(ConnRig::Params(0, 30000), nullptr, nullptr));
  bool check_logged = false;
  for (const auto& [level, text] : log.lines()) {
    check_logged |= level == 4 && text.find("Check failed: !is_handshake_complete_") != std::string::npos;
  }
  EXPECT_TRUE(check_logged);
  // Without multipath no path can be made.
  EXPECT_EQ(nullptr, rig.a->CreatePath(rig.a_, rig.b_));
  EXPECT_FALSE(rig.a->IsMultipathActive());
}

// Sets the id by hand, as if the frame had come off the wire, so a test can leave gaps and repeat
// ids.
ControlFrame ConnControl(uint8_t kind, uint16_t id, uint64_t value) {
  ControlFrame frame(kind, 0, 3, value);
  frame.set_reserved(id);
  return frame;
}

TEST(NytConnection, BulkTransferReusesItsPackets) {
  ConnRig rig;
  uint32_t next = 1;
  // Each round sends until the connection refuses, then runs 5 ms so that acknowledgements can
  // make room.
  for (int round = 0; round < 400 && next <= 3000; ++round) {
    while (next <= 3000 && rig.a->SendStreamFrame(PathRig::Frame(next, 900))) ++next;
    rig.platform_.RunFor(5 * kConnMs);
  }
  rig.platform_.RunFor(500 * kConnMs);
  ASSERT_EQ(3001u, next);
  EXPECT_EQ(3000u, rig.rec_b.received.size());
  Path* sender = rig.a->paths().at(0);
  Path* receiver = rig.b->paths().at(0);
  EXPECT_GE(sender->packets_numbered(), 3000u);
  // Packets are made for what is in flight at once, not for each send.
  EXPECT_LT(sender->unacked().packets_created(), sender->packets_numbered() / 2);
  EXPECT_LT(receiver->unacked().packets_created(), 20u) << "acknowledgements are never in flight";
}

TEST(NytConnection, PathDetectorsFollowTheConfiguration) {
  ConnRig rig;
  Path* path = rig.a->paths().at(0);
  auto present = [&] {
    return std::vector<bool>{path->policing_detector() != nullptr, path->loss_differentiation() != nullptr,
                             path->bandwidth_limit_detector() != nullptr};
  };
  EXPECT_EQ((std::vector<bool>{true, true, true}), present()) << "on from creation";
  NytConfig off;
  off.enable_traffic_policing_detection = false;
  off.enable_loss_differentiation = false;
  off.enable_bandwidth_limit_detection = false;
  rig.a->SetFromConfig(off);
  EXPECT_EQ((std::vector<bool>{false, false, false}), present());
  // Without them traffic still flows and is acknowledged.
  for (uint32_t id = 1; id <= 20; ++id) ASSERT_TRUE(rig.a->SendStreamFrame(PathRig::Frame(id, 300)));
  rig.platform_.RunFor(1500 * kConnMs);
  EXPECT_EQ(20u, rig.rec_b.received.size());
  EXPECT_EQ(20u, rig.rec_a.acked);
  // enable_bandwidth_limit_detection stays unset here, and unset means unchanged: the third
  // detector was switched off above and remains so.
  NytConfig on;
  on.enable_traffic_policing_detection = true;
  on.enable_loss_differentiation = true;
  rig.a->SetFromConfig(on);
  EXPECT_EQ((std::vector<bool>{true, true, false}), present()) << "only what the configuration names";
  const LossDifferentiation* kept = path->loss_differentiation();
  // Applying the same config again must not rebuild a detector, as that would throw away what it
  // has gathered; the unchanged pointer shows it.
  rig.a->SetFromConfig(on);
  EXPECT_EQ(kept, path->loss_differentiation()) << "a present detector stays as it is";
}

TEST(NytConnection, ReceivedControlFramesWaitForAGapUntilTheHoldTime) {
  ConnRig rig;
  Path* path = rig.b->paths().at(0);
  const int64_t hold = rig.b->ControlGapHold();
  EXPECT_EQ(Connection::kControlGapFloor, hold) << "40 ms initial RTT: the floor holds";
  auto feed = [&](uint8_t kind, uint16_t id, uint64_t value) {
    rig.b->OnControlFramesReceived(path, ConnControl(kind, id, value));
  };
  feed(ControlFrame::kBlocked, 0, 100);
  // Id 1 is missing: 2 waits for it, the window update 3 does not.
  feed(ControlFrame::kBlocked, 2, 102);
  feed(ControlFrame::kWindowUpdate, 3, 103);
  EXPECT_EQ((std::vector<uint64_t>{100, 103}), rig.rec_b.controls);
  // The gap fills: 1 then 2 follow, and the window update is not repeated.
  feed(ControlFrame::kBlocked, 1, 101);
  // Handing on 2 moves the edge past 3 as well, which was delivered already, so the next id
  // awaited is 4.
  EXPECT_EQ((std::vector<uint64_t>{100, 103, 101, 102}), rig.rec_b.controls);
  EXPECT_FALSE(rig.b->control_sequencer().holding());
  // A gap that never fills (a window update the sender replaced and never
  // sends again): the frames after it go on at the hold time, not before.
  const int64_t t0 = rig.now();
  // Id 4 is now the gap, so 5 and 6 are held from t0 on. One millisecond before the hold ends the
  // count is still 4; at t0 + hold both are handed on in order without any new frame arriving.
  feed(ControlFrame::kFinish, 5, 105);
  feed(ControlFrame::kOptions, 6, 106);
  rig.platform_.RunUntil([] { return false; }, t0 + hold - 1000);
  EXPECT_EQ(4u, rig.rec_b.controls.size());
  rig.platform_.RunUntil([] { return false; }, t0 + hold);
  EXPECT_EQ((std::vector<uint64_t>{100, 103, 101, 102, 105, 106}), rig.rec_b.controls);
  EXPECT_EQ(7, rig.b->control_sequencer().next_id());
  // A frame of the given-up gap still comes: handed on late, and once.
  feed(ControlFrame::kBlocked, 4, 104);
  feed(ControlFrame::kBlocked, 4, 104);
  // Id 6 was delivered at the hold time, so this copy is dropped. Being below next_id is not
  // enough to drop a frame: 4 was below 7 too and went through once, because it had not been
  // delivered.
  feed(ControlFrame::kBlocked, 6, 106);
  EXPECT_EQ((std::vector<uint64_t>{100, 103, 101, 102, 105, 106, 104}), rig.rec_b.controls);
}

TEST(NytConnection, ControlSequencerGivesUpAGapBeyondTheHeldLimit) {
  ControlFrameSequencer sequencer;
  std::vector<ControlFrame> out;
  // Id 0 never comes; 1..1000 are held, the 1001st held frame ends the wait.
  for (uint16_t id = 1; id <= ControlFrameSequencer::kMaxHeldFrames; ++id) {
    sequencer.OnFrame(ConnControl(ControlFrame::kBlocked, id, id), &out);
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ControlFrameSequencer::kMaxHeldFrames, sequencer.held_count());
  // With 1000 frames held, one more makes the sequencer give up id 0 without waiting for a timer.
  // The new frame comes out behind the held ones, hence 1001 frames with ids 1 to 1001 and next_id
  // at 1002.
  sequencer.OnFrame(ConnControl(ControlFrame::kBlocked, 1001, 1001), &out);
  ASSERT_EQ(1001u, out.size());
  for (uint16_t i = 0; i < 1001; ++i) ASSERT_EQ(i + 1u, out[i].Offset());
  EXPECT_FALSE(sequencer.holding());
  EXPECT_EQ(1002, sequencer.next_id());
}

// Acknowledged and lost numbers go into one list, settled, so a packet reported both ways shows up
// twice. The two pointers of OnCongestionEvent are left unwritten.
class ConnObserver : public LifecycleObserver {
 public:
  void OnConnectionCreated(const std::string& name, int64_t) override { created.push_back(name); }
  void OnConnectionDestroyed(const std::string& name, int64_t) override { destroyed.push_back(name); }
  void OnPathCreated(const std::string&, int64_t, PathHandle* path) override { paths.push_back(path); }
  void OnPathDestroyed(const std::string&, int64_t, PathHandle*) override { ++paths_destroyed; }
  void OnPacketSent(const std::string&, PathHandle*, int64_t, uint32_t number, uint32_t) override {
    sent.insert(number);
  }
  void OnPacketReceived(const std::string&, PathHandle*, int64_t, uint32_t, uint32_t) override { ++received; }
  void OnPacketAcked(const std::string&, PathHandle*, int64_t, uint32_t number, uint32_t) override {
    settled.push_back(number);
  }
  void OnPacketLost(const std::string&, PathHandle*, int64_t, uint32_t number, uint32_t) override {
    settled.push_back(number);
    ++lost;
  }
  void OnCongestionEvent(const std::string&, PathHandle*, int64_t, bool*, uint32_t*) override { ++events; }

  std::vector<std::string> created, destroyed;
  std::vector<PathHandle*> paths;
  int paths_destroyed = 0;
  std::set<uint32_t> sent;
  std::vector<uint32_t> settled;
  int received = 0, lost = 0, events = 0;
};

TEST(NytConnection, LifecycleObserverSeesConnectionPathAndPackets) {
  // Must outlive the rig, because the connection reports its own destruction to it. The inner
  // scope ends the rig early, so those last reports can be checked afterwards.
  ConnObserver observer;
  ConnRigOptions o;
  o.link.delay = 20 * kConnMs;
  o.link.loss = 0.10;
  o.observer = &observer;
  {
    ConnRig rig(o);
    ASSERT_EQ(std::vector<std::string>{"client"}, observer.created);
    ASSERT_EQ(1u, observer.paths.size());
    EXPECT_EQ(rig.a->paths().at(0), observer.paths[0]->target()) << "the path's handle";
    for (uint32_t id = 1; id <= 60; ++id) {
      rig.a->SendStreamFrame(PathRig::Frame(id, 300));
      rig.platform_.RunFor(20 * kConnMs);
    }
    rig.platform_.RunFor(2000 * kConnMs);
    // observer.sent is a set, so its size reaches the count of numbered packets only if no number
    // was left out.
    EXPECT_EQ(rig.a->paths().at(0)->packets_numbered(), observer.sent.size()) << "every packet sent, each once";
    EXPECT_GT(observer.received, 30) << "the peer's acknowledgements";
    EXPECT_GT(observer.lost, 0) << "10% loss";
    EXPECT_GT(observer.events, 0);
    std::set<uint32_t> once(observer.settled.begin(), observer.settled.end());
    EXPECT_EQ(once.size(), observer.settled.size()) << "a packet is acknowledged or lost once";
    for (uint32_t n : observer.settled) EXPECT_TRUE(observer.sent.count(n)) << n;
    EXPECT_TRUE(observer.destroyed.empty());
  }
  EXPECT_EQ(std::vector<std::string>{"client"}, observer.destroyed);
  EXPECT_EQ(1, observer.paths_destroyed);
}

}  // namespace
}  // namespace zorva::nyt::sim
