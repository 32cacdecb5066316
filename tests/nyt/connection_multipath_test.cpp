// Multipath connections over SimNet: each host has two interfaces, the
// client opens a second path on the second pair; validation, path ids,
// scheduling, duplication, reinjection, the end of one of two paths, and the
// start numbers that keep two paths' nonces apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nyt/congestion/send_algorithm.h"
#include "nyt/network/connection.h"
#include "nyt/network/dangling_path.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/stream_id_manager.h"
#include "nyt_log_capture.h"
#include "connection_rig.h"

namespace zorva::nyt::sim {
namespace {

constexpr int64_t kMpMs = 1000;

class MpRecorder : public ConnectionVisitor, public ConnectionOwner {
 public:
  void OnStreamFramesAcked(uint16_t, std::span<const StreamFrame> frames, int64_t) override {
    for (const StreamFrame& f : frames) ++acked[MpRecorder::IdOf(f)];
  }
  void OnStreamFramesLost(uint16_t, std::span<const StreamFrame> frames) override {
    for (const StreamFrame& f : frames) lost.push_back(f);
  }
  void OnStreamFrameReceived(const StreamFrame& frame) override {
    received.insert(IdOf(frame));
    if ((frame.flags & StreamFrame::kReinjection) != 0) reinjected.insert(IdOf(frame));
  }
  void OnConnectionClosed(int source, uint16_t error, const std::string& detail) override {
    closes.push_back({source, error, detail});
  }
  void OnControlFrameReceived(const ControlFrame& frame) override { controls.push_back(frame.Offset()); }
  void OnPathValidated(PathHandle* path) override { validated.push_back(path); }
  void OnPathCreatedByRemote(PathHandle* path) override { by_remote.push_back(path); }
  void OnPathClosed(PathHandle* path, int source, uint16_t error, const std::string& detail) override {
    path_closes.push_back({source, error, detail});
    (void)path;
  }
  void OnStreamClosed(uint16_t stream_id, int source, uint16_t, const std::string&) override {
    stream_closes.emplace_back(stream_id, source);
  }
  void OnConnectionFinished(Connection*) override { ++finished; }
  void OnPathAdded(Connection*, const Endpoint&) override { ++added; }
  void OnPathRemoved(Connection*, const Endpoint&) override { ++removed; }

  static uint32_t IdOf(const StreamFrame& frame) {
    const std::vector<uint8_t> bytes = frame.payload.Flatten();
    uint32_t id = 0;
    if (bytes.size() >= 4) std::memcpy(&id, bytes.data(), 4);
    return id;
  }

  struct Closed {
    int source;
    uint16_t error;
    std::string detail;
  };
  std::map<uint32_t, int> acked;
  std::vector<StreamFrame> lost;
  std::set<uint32_t> received;
  std::set<uint32_t> reinjected;
  std::vector<uint64_t> controls;
  std::vector<Closed> closes;
  std::vector<Closed> path_closes;
  std::vector<PathHandle*> validated;
  std::vector<PathHandle*> by_remote;
  std::vector<std::pair<uint16_t, int>> stream_closes;  // (stream id, source)
  int finished = 0, added = 0, removed = 0;
};

struct MpRigOptions {
  LinkConfig link;
  std::optional<uint8_t> scheduling;
  std::optional<uint8_t> reinjection;
  uint32_t client_start = 1000;
  int64_t client_initial_rtt = 40000;
  std::optional<uint32_t> ack_eliciting_threshold;
  uint32_t net_seed = 7;
};

// Client a (interfaces a1, a2) and server b (b1, b2); path 0 runs a1-b1.
class MpRig {
 public:
  explicit MpRig(const MpRigOptions& options = {}) : net_(platform_, options.net_seed) {
    platform_.AddRef();
    SimHost* ha = net_.AddHost({a1, a2});
    SimHost* hb = net_.AddHost({b1, b2});
    for (const auto& [x, y] : {std::pair{a1, b1}, std::pair{a2, b2}}) {
      net_.SetLink(x, y, options.link);
      net_.SetLink(y, x, options.link);
    }
    ha->SetVisitor(&host_a_);
    hb->SetVisitor(&host_b_);
    config_.congestion_control_type = kCubicBytes;
    config_.path_scheduling_strategy = options.scheduling;
    config_.reinjection_strategy = options.reinjection;
    config_.ack_eliciting_threshold = options.ack_eliciting_threshold;
    a = Make(ha, a1, b1, Params(0, options.client_start, options.client_initial_rtt), &rec_a);
    b = Make(hb, b1, a1, Params(1, options.client_start, 40000), &rec_b);
    host_a_.connection = a;
    host_b_.connection = b;
  }
  ~MpRig() {
    if (a != nullptr) a->Abandon(0, "");
    if (b != nullptr) b->Abandon(0, "");
  }
  static ConnectionParams Params(uint8_t perspective, uint32_t client_start, int64_t initial_rtt) {
    ConnectionParams p;
    p.self_initial_sequence = PacketNumber::FromWire(perspective == 0 ? client_start : 5000);
    p.peer_initial_sequence = PacketNumber::FromWire(perspective == 0 ? 5000 : client_start);
    p.initial_rtt = initial_rtt;
    p.connection_id = 99;
    p.perspective = perspective;
    p.name = perspective == 0 ? "client" : "server";
    p.multipath = true;
    p.stats = true;
    return p;
  }
  Connection* Make(SimHost* host, const Endpoint& local, const Endpoint& remote, const ConnectionParams& p,
                   MpRecorder* rec) {
    return MakeRigConnection(platform_, host, local, remote, p, rec, rec, &config_);
  }
  // Opens the second path and runs until both sides hold it.
  std::shared_ptr<PathHandle> OpenSecond() {
    std::shared_ptr<PathHandle> handle = a->CreatePath(a2, b2);
    platform_.RunUntil([&] { return a->paths().size() == 2 && b->paths().size() == 2; }, now() + 1000 * kMpMs);
    return handle;
  }
  void Kill(const Endpoint& x, const Endpoint& y) {
    net_.Link(x, y).dark = true;
    net_.Link(y, x).dark = true;
  }
  int64_t now() const { return platform_.now(); }
  static StreamFrame Frame(uint32_t id) {
    StreamFrame f = PathRig::Frame(id, 300);
    f.frame_id.reset();
    return f;
  }

  SimPlatform platform_;
  SimNet net_;
  Endpoint a1 = Endpoint::FromName(11), a2 = Endpoint::FromName(12);
  Endpoint b1 = Endpoint::FromName(21), b2 = Endpoint::FromName(22);
  ConnectionHost host_a_, host_b_;
  NytConfig config_;
  MpRecorder rec_a, rec_b;
  Connection* a = nullptr;
  Connection* b = nullptr;
};

TEST(NytConnection, UnansweredValidatesBackOffAndTimeOut) {
  MpRig rig;
  rig.Kill(rig.a2, rig.b2);
  const int64_t t0 = rig.now();
  std::shared_ptr<PathHandle> handle = rig.a->CreatePath(rig.a2, rig.b2);
  ASSERT_NE(nullptr, handle);
  auto* dangling = dynamic_cast<DanglingPath*>(handle->target());
  ASSERT_NE(nullptr, dangling);
  // Validates at 0, 100, 300, 700 and 1500 ms: checked one tick before and
  // at each.
  const struct {
    int64_t at;
    uint32_t attempts;
  } kSteps[] = {{0, 1}, {100, 2}, {300, 3}, {700, 4}, {1500, 5}};
  for (const auto& step : kSteps) {
    if (step.at > 0) {
      rig.platform_.RunUntil([] { return false; }, t0 + step.at * kMpMs - 1000);
      EXPECT_EQ(step.attempts - 1, dangling->attempts()) << step.at;
      rig.platform_.RunUntil([] { return false; }, t0 + step.at * kMpMs);
    }
    EXPECT_EQ(step.attempts, dangling->attempts()) << step.at;
  }
  rig.platform_.RunUntil([] { return false; }, t0 + 2000 * kMpMs - 1000);
  EXPECT_TRUE(rig.rec_a.path_closes.empty());
  rig.platform_.RunUntil([] { return false; }, t0 + 2000 * kMpMs);
  ASSERT_EQ(1u, rig.rec_a.path_closes.size());
  EXPECT_EQ(0, rig.rec_a.path_closes[0].source);
  EXPECT_EQ(1, rig.rec_a.path_closes[0].error);
  EXPECT_EQ("validation timeout", rig.rec_a.path_closes[0].detail);
  EXPECT_EQ(nullptr, handle->target());
  EXPECT_EQ(1u, rig.a->paths().size());
}

TEST(NytConnection, AnsweredPathIsAcceptedOnBothSides) {
  MpRig rig;
  rig.platform_.RunFor(100 * kMpMs);
  const size_t validated_before = rig.rec_a.validated.size();
  std::shared_ptr<PathHandle> handle = rig.OpenSecond();
  ASSERT_EQ(2u, rig.a->paths().size());
  ASSERT_EQ(2u, rig.b->paths().size());
  ASSERT_EQ(1u, rig.a->paths().count(1)) << "the client's counter gives id 1 after path 0";
  EXPECT_EQ(rig.a->paths().at(1), handle->target());
  EXPECT_EQ(validated_before + 1, rig.rec_a.validated.size());
  EXPECT_TRUE(rig.rec_a.by_remote.empty());
  EXPECT_EQ(1u, rig.rec_b.by_remote.size());
  EXPECT_EQ(1, rig.rec_a.added);
  EXPECT_EQ(1, rig.rec_b.added);
  // The same pair again: the same handle.
  EXPECT_EQ(handle, rig.a->CreatePath(rig.a2, rig.b2));
  EXPECT_EQ(handle, rig.a->CreatePath(rig.a2, rig.b2));
  // Two paths: the PTO reset period is 8 on each.
  for (const auto& [key, path] : rig.a->paths()) EXPECT_EQ(8, path->pto_reset_period());
  // Frames go both ways over the two paths.
  for (uint32_t id = 1; id <= 20; ++id) ASSERT_TRUE(rig.a->SendStreamFrame(MpRig::Frame(id)));
  rig.platform_.RunFor(500 * kMpMs);
  for (uint32_t id = 1; id <= 20; ++id) EXPECT_TRUE(rig.rec_b.received.count(id)) << id;
}

TEST(NytConnection, PathIdsRunOutAtFifteen) {
  testing::NytLogCapture log;
  MpRig rig;
  rig.platform_.RunFor(50 * kMpMs);
  // Pairs to remotes that do not exist stay dangling and hold their ids.
  for (int i = 1; i <= 14; ++i) {
    EXPECT_NE(nullptr, rig.a->CreatePath(rig.a2, Endpoint::FromName(100 + i))) << i;
    EXPECT_EQ(i, rig.a->acceptor()->path_id_counter());
  }
  EXPECT_EQ(nullptr, rig.a->CreatePath(rig.a2, Endpoint::FromName(200)));
  bool logged = false;
  for (const auto& [level, line] : log.lines()) logged |= line.find("no available path id") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(NytConnection, ForceDuplicateSendsEveryFrameOnBothPaths) {
  MpRigOptions o;
  o.scheduling = Connection::kForceDuplicate;
  o.reinjection = Connection::kReinjectIfPossible;
  MpRig rig(o);
  EXPECT_EQ(Connection::kNoReinjection, rig.a->reinjection_strategy());
  rig.OpenSecond();
  ASSERT_EQ(2u, rig.a->paths().size());
  const uint64_t before1 = rig.net_.Counters(rig.a1, rig.b1).offered;
  const uint64_t before2 = rig.net_.Counters(rig.a2, rig.b2).offered;
  for (uint32_t id = 1; id <= 10; ++id) ASSERT_TRUE(rig.a->SendStreamFrame(MpRig::Frame(id)));
  EXPECT_GE(rig.net_.Counters(rig.a1, rig.b1).offered - before1, 1u);
  EXPECT_GE(rig.net_.Counters(rig.a2, rig.b2).offered - before2, 1u);
  for (uint64_t i = 0; i < 5; ++i) rig.a->SendControlFrame(ControlFrame(ControlFrame::kBlocked, 0, 3, i));
  rig.platform_.RunFor(500 * kMpMs);
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3, 4}), rig.rec_b.controls) << "copies on both paths arrive once";
  for (uint32_t id = 1; id <= 10; ++id) {
    EXPECT_TRUE(rig.rec_b.received.count(id)) << id;
    EXPECT_EQ(1, rig.rec_a.acked[id]) << "one acknowledgement per frame: " << id;
  }
  EXPECT_TRUE(rig.rec_a.lost.empty());
}

TEST(NytConnection, DuplicatedFrameIsLostOnlyWhenBothCopiesAre) {
  SentFrameManager frames(1);
  std::optional<uint32_t> id;
  frames.Register(&id, 1000, 2);
  EXPECT_FALSE(frames.OnLost(id, 2000)) << "one copy lost, the other in flight";
  EXPECT_TRUE(frames.OnLost(id, 3000));
  std::optional<uint32_t> other;
  frames.Register(&other, 1000, 1);
  frames.AddCopy(&other, 1500);
  EXPECT_FALSE(frames.OnLost(other, 2000)) << "a reinjected copy keeps the frame alive";
  EXPECT_TRUE(frames.OnAcked(other, 2500));
}

TEST(NytConnection, KilledPathsFramesAreReinjectedAndAllArrive) {
  MpRig rig;
  rig.OpenSecond();
  ASSERT_EQ(2u, rig.a->paths().size());
  uint32_t next = 1;
  size_t lost_seen = 0;
  bool killed = false;
  for (int round = 0; round < 400 && (next <= 300 || rig.rec_b.received.size() < 300); ++round) {
    for (int k = 0; k < 4 && next <= 300; ++k) {
      if (rig.a->SendStreamFrame(MpRig::Frame(next))) ++next;
    }
    for (; lost_seen < rig.rec_a.lost.size(); ++lost_seen) rig.a->SendStreamFrame(rig.rec_a.lost[lost_seen]);
    if (next > 100 && !killed) {
      Path* best = rig.a->scheduler()->best_path();
      ASSERT_NE(nullptr, best);
      if (best->path_id() == 0) {
        rig.Kill(rig.a1, rig.b1);
      } else {
        rig.Kill(rig.a2, rig.b2);
      }
      killed = true;
    }
    rig.platform_.RunFor(20 * kMpMs);
  }
  for (uint32_t id = 1; id <= 300; ++id) EXPECT_TRUE(rig.rec_b.received.count(id)) << id;
  EXPECT_FALSE(rig.rec_b.reinjected.empty()) << "frames stuck on the dead path came over the other";
}

TEST(NytConnection, ReinjectedCopiesCountAsOneFrame) {
  MpRig rig;
  rig.OpenSecond();
  ASSERT_EQ(2u, rig.a->paths().size());
  for (uint32_t id = 1; id <= 5; ++id) ASSERT_TRUE(rig.a->SendStreamFrame(MpRig::Frame(id)));
  Path* from = nullptr;
  Path* to = nullptr;
  for (const auto& [key, path] : rig.a->paths()) {
    (path->unacked().bytes_in_flight() > 0 && from == nullptr ? from : to) = path;
  }
  ASSERT_NE(nullptr, from);
  ASSERT_NE(nullptr, to);
  EXPECT_FALSE(rig.a->Reinject(rig.now(), from, from)) << "a path is no reinjection target for itself";
  ASSERT_TRUE(rig.a->Reinject(rig.now(), from, to));
  size_t marked = 0;
  for (size_t i = 0; i < from->unacked_for_reinjection().slot_count(); ++i) {
    marked += from->unacked_for_reinjection().slot_at(i).reinjected ? 1 : 0;
  }
  EXPECT_GT(marked, 0u);
  rig.platform_.RunFor(500 * kMpMs);
  EXPECT_FALSE(rig.rec_b.reinjected.empty());
  for (uint32_t id = 1; id <= 5; ++id) {
    EXPECT_TRUE(rig.rec_b.received.count(id)) << id;
    EXPECT_EQ(1, rig.rec_a.acked[id]) << "both copies acknowledged, reported once: " << id;
  }
  EXPECT_TRUE(rig.rec_a.lost.empty());
}

// The owner hears of each frame once, in the order the path reported them,
// when one report mixes frames acknowledged before (through another copy)
// with new ones, in front, between and behind them.
TEST(NytConnection, ReportMixingRepeatedAndNewAcknowledgementsPassesOnlyTheNewOnes) {
  MpRig rig;
  for (uint32_t id = 1; id <= 5; ++id) ASSERT_TRUE(rig.a->SendStreamFrame(MpRig::Frame(id)));
  ASSERT_FALSE(rig.a->paths().empty());
  Path* path = rig.a->paths().begin()->second;
  std::map<uint32_t, StreamFrame> sent;
  for (size_t i = 0; i < path->unacked().slot_count(); ++i) {
    const UnackedSlot& slot = path->unacked_for_reinjection().slot_at(i);
    if (slot.packet == nullptr) continue;
    for (const StreamFrame& f : slot.packet->stream_frames()) sent.emplace(MpRecorder::IdOf(f), f);
  }
  ASSERT_EQ(5u, sent.size());
  struct Order : MpRecorder {
    void OnStreamFramesAcked(uint16_t, std::span<const StreamFrame> frames, int64_t) override {
      for (const StreamFrame& f : frames) order.push_back(IdOf(f));
    }
    std::vector<uint32_t> order;
  } order;
  rig.a->SetVisitor(&order);
  const std::vector<StreamFrame> first{sent[2], sent[4]};
  rig.a->OnStreamFramesAcked(path, 3, first, 0, rig.now());
  EXPECT_EQ((std::vector<uint32_t>{2, 4}), order.order);
  order.order.clear();
  const std::vector<StreamFrame> mixed{sent[1], sent[2], sent[3], sent[4], sent[5]};
  rig.a->OnStreamFramesAcked(path, 3, mixed, 0, rig.now());
  EXPECT_EQ((std::vector<uint32_t>{1, 3, 5}), order.order);
  order.order.clear();
  rig.a->OnStreamFramesAcked(path, 3, mixed, 0, rig.now());
  EXPECT_TRUE(order.order.empty()) << "all repeated: no call";
  rig.a->SetVisitor(&rig.rec_a);
}

TEST(NytConnection, OneOfTwoPathsClosesIntoTheClosingMap) {
  MpRig rig;
  std::shared_ptr<PathHandle> handle = rig.OpenSecond();
  ASSERT_EQ(2u, rig.a->paths().size());
  Path* second = rig.a->paths().at(1);
  ASSERT_EQ(second, handle->target());
  second->Close(3, "done");
  ASSERT_EQ(1u, rig.rec_a.path_closes.size());
  EXPECT_EQ("done", rig.rec_a.path_closes[0].detail);
  EXPECT_TRUE(rig.rec_a.closes.empty()) << "the connection stays open";
  ASSERT_EQ(1u, rig.a->paths().size());
  ASSERT_EQ(1u, rig.a->closing_paths().count(1)) << "the closing path waits out its time wait";
  EXPECT_EQ(second, rig.a->closing_paths().at(1));
  EXPECT_EQ(0, rig.a->paths().at(0)->pto_reset_period());
  EXPECT_EQ(0, rig.rec_a.removed);
  rig.platform_.RunUntil([&] { return rig.rec_a.removed > 0; }, rig.now() + 20000 * kMpMs);
  EXPECT_EQ(1, rig.rec_a.removed);
  EXPECT_TRUE(rig.a->closing_paths().empty());
  // The peer hears the Abandon and ends its side of the path too.
  rig.platform_.RunUntil([&] { return rig.b->paths().size() == 1; }, rig.now() + 1000 * kMpMs);
  EXPECT_EQ(1u, rig.b->paths().size());
  ASSERT_TRUE(rig.a->SendStreamFrame(MpRig::Frame(5)));
  rig.platform_.RunFor(200 * kMpMs);
  EXPECT_TRUE(rig.rec_b.received.count(5));
}

TEST(NytConnection, StreamCloseSentOnBothPathsIsReportedOnceWhenAcknowledged) {
  struct Case {
    const char* name;
    bool second_dark;  // the copy on the second path is lost and sent again there
  };
  for (const Case& c : {Case{"both copies acknowledged", false}, Case{"one copy lost", true}}) {
    MpRig rig;
    rig.OpenSecond();
    ASSERT_EQ(2u, rig.a->paths().size()) << c.name;
    if (c.second_dark) rig.Kill(rig.a2, rig.b2);
    rig.a->SendCloseFrame(7, 3, "bye");
    rig.platform_.RunFor(300 * kMpMs);
    if (c.second_dark) {
      rig.net_.Link(rig.a2, rig.b2).dark = false;
      rig.net_.Link(rig.b2, rig.a2).dark = false;
    }
    rig.platform_.RunFor(3000 * kMpMs);
    EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{7, 1}}), rig.rec_a.stream_closes) << c.name;
    // A later stream close is tracked apart and reported too.
    rig.a->SendCloseFrame(9, 3, "bye");
    rig.platform_.RunFor(1000 * kMpMs);
    EXPECT_EQ(2u, rig.rec_a.stream_closes.size()) << c.name;
    ASSERT_FALSE(rig.rec_b.stream_closes.empty()) << c.name;
    EXPECT_EQ(0, rig.rec_b.stream_closes[0].second) << c.name;
  }
}

// The receiving side of the same close: each path hands up its copy, and
// over links that lose, reorder and copy datagrams a lost copy comes again
// later. The peer's visitor hears of the close once; an id the sender may
// use again only after its reuse delay is reported anew after that.
TEST(NytConnection, PeerStreamCloseArrivingOnBothPathsReachesTheVisitorOnce) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    MpRigOptions o;
    o.net_seed = seed;
    o.link.loss = 0.15;
    o.link.reorder = 0.3;
    o.link.reorder_delay = 30000;
    o.link.duplicate = 0.3;
    MpRig rig(o);
    rig.OpenSecond();
    ASSERT_EQ(2u, rig.b->paths().size()) << seed;
    using Closes = std::vector<std::pair<uint16_t, int>>;
    rig.a->SendCloseFrame(7, 3, "bye");
    rig.a->SendCloseFrame(9, 3, "bye");
    rig.platform_.RunFor(3000 * kMpMs);
    // The two closes may arrive in either order.
    Closes heard = rig.rec_b.stream_closes;
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ((Closes{{7, 0}, {9, 0}}), heard) << seed;
    rig.a->SendCloseFrame(7, 3, "again");
    rig.platform_.RunFor(1000 * kMpMs);
    EXPECT_EQ(2u, rig.rec_b.stream_closes.size()) << seed << ": a repeat within the reuse delay";
    rig.platform_.RunFor(StreamIdManager::kReuseDelay);
    rig.a->SendCloseFrame(7, 3, "reused");
    rig.platform_.RunFor(3000 * kMpMs);
    ASSERT_EQ(3u, rig.rec_b.stream_closes.size()) << seed;
    EXPECT_EQ((std::pair<uint16_t, int>{7, 0}), rig.rec_b.stream_closes[2]) << seed;
  }
}

TEST(NytConnection, SchedulerRanksByPredictionAndProbesTheOthers) {
  MpRig rig;
  rig.OpenSecond();
  ASSERT_EQ(2u, rig.a->paths().size());
  Path* first = rig.a->paths().at(0);
  Path* second = rig.a->paths().at(1);
  PathScheduler* scheduler = rig.a->scheduler();
  // The new path probes link quality for 2 s (padding 3000..20000).
  EXPECT_TRUE(scheduler->link_quality_probing(second));
  EXPECT_EQ((std::pair<int64_t, int64_t>(3000, 20000)), second->padding_rate());
  rig.platform_.RunFor(2100 * kMpMs);
  first->SetPredictedExpiryForTest(30000);
  second->SetPredictedExpiryForTest(20000);
  scheduler->Refresh(rig.now());
  EXPECT_EQ(second, scheduler->best_path());
  // The replaced best path probes at a tenth of its send rate, at least
  // 20000 and at most 50000.
  EXPECT_TRUE(scheduler->link_quality_probing(first));
  const int64_t tenth = first->GetStats().retransmittable_sent_bitrate / 10;
  EXPECT_EQ(3000, first->padding_rate().first);
  EXPECT_EQ(std::min<int64_t>(std::max<int64_t>(tenth, 20000), 50000), first->padding_rate().second);
  // The stalled path drops behind at once and gets no link-quality probing.
  scheduler->StartAlivenessProbing(second, rig.now(), true);
  EXPECT_EQ(first, scheduler->best_path());
  EXPECT_FALSE(scheduler->link_quality_probing(second));
  EXPECT_TRUE(scheduler->aliveness_probing(second));
  // The replaced best path's probing ends 2 s after it began.
  const int64_t began = rig.now();
  scheduler->StopAlivenessProbing(second, rig.now(), 0);
  rig.platform_.RunUntil([] { return false; }, began + 2000 * kMpMs - 1000);
  scheduler->Refresh(rig.now());
  EXPECT_TRUE(scheduler->link_quality_probing(second));
  rig.platform_.RunUntil([] { return false; }, began + 2000 * kMpMs);
  scheduler->Refresh(rig.now());
  EXPECT_FALSE(scheduler->link_quality_probing(second));
  EXPECT_EQ((std::pair<int64_t, int64_t>(0, 0)), second->padding_rate());
  // OnTick re-ranks 200 ms after the last ranking, not 150 ms after.
  const int64_t t = scheduler->last_refresh();
  scheduler->OnTick(t + 150 * kMpMs);
  EXPECT_EQ(t, scheduler->last_refresh());
  scheduler->OnTick(t + 200 * kMpMs);
  EXPECT_EQ(t + 200 * kMpMs, scheduler->last_refresh());
}

TEST(NytConnection, NewPathStartsAwayFromNumbersAnotherPathUses) {
  // The seeded source's first draw is where path 0 starts: a syn drawn
  // straight from it would reuse path 0's nonces.
  SeededRandomSource twin(4242);
  uint32_t draw = 0;
  twin.RandBytes(&draw, sizeof(draw));
  MpRigOptions o;
  o.client_start = draw & 0xFFFFFF;
  MpRig rig(o);
  rig.platform_.RunFor(50 * kMpMs);
  rig.platform_.random() = SeededRandomSource(4242);
  std::shared_ptr<PathHandle> handle = rig.a->CreatePath(rig.a2, rig.b2);
  auto* dangling = dynamic_cast<DanglingPath*>(handle->target());
  ASSERT_NE(nullptr, dangling);
  const uint32_t start0 = o.client_start;
  const uint32_t syn = dangling->own_syn().value();
  const uint32_t distance = (syn - start0) & 0xFFFFFF;
  EXPECT_GT(distance, (1u << 24) / 8) << "the syn lies well away from path 0's numbers";
  // Path 0 may number only up to the new path's start.
  Path* first = rig.a->paths().at(0);
  EXPECT_LE(first->packet_number_budget(), distance);
  rig.platform_.RunUntil([&] { return rig.a->paths().size() == 2; }, rig.now() + 1000 * kMpMs);
  ASSERT_EQ(2u, rig.a->paths().size());
  // At the budget, the path closes rather than reuse a number.
  first->SetPacketsNumberedForTest(first->packet_number_budget() - 1);
  rig.a->SendStreamFrame(MpRig::Frame(1));
  rig.platform_.RunFor(100 * kMpMs);
  EXPECT_EQ(0u, rig.a->paths().count(0)) << "path 0 ended at its budget";
}

}  // namespace
}  // namespace zorva::nyt::sim

namespace zorva::nyt::sim {
namespace {

// A datagram as the client would seal it, with the given header number,
// path nibble and frames.
std::vector<uint8_t> MpCraft(uint32_t number, uint8_t nibble, const std::vector<PathEventFrame>& events,
                             bool with_stream = false) {
  DataPacket packet(0, 1000, nullptr);
  packet.SetPacketNumber(PacketNumber::FromWire(number));
  packet.SetFlags(DataPacket::kFlagPathNibble);
  packet.SetPathNibble(nibble);
  packet.SetConnectionId(99);
  packet.SetConnectionPacketNumber(PacketNumber::FromWire(number));
  for (const PathEventFrame& e : events) packet.AddPathEventFrame(e);
  if (with_stream) packet.AddStreamFrame(MpRig::Frame(777));
  return PathRig::Seal(true, packet);
}

bool MpFeed(Connection* to, const Endpoint& local, const Endpoint& remote, const std::vector<uint8_t>& bytes) {
  return to->ProcessDatagram(local, remote, PathRig::Slice(bytes));
}

TEST(NytConnection, ClosedDanglingPathAnswersAtMostFiveValidates) {
  MpRig rig;
  rig.platform_.RunFor(50 * kMpMs);
  const Endpoint stranger = Endpoint::FromName(300);
  const PacketNumber syn = PacketNumber::FromWire(0x123456);
  const auto validate = MpCraft(0x123456, 3, {PathEventFrame::Validate(3, syn, std::nullopt, std::nullopt)});
  EXPECT_TRUE(MpFeed(rig.b, rig.b2, stranger, validate));
  DanglingPath* dangling = rig.b->acceptor()->FindDanglingPath(rig.b2, stranger);
  ASSERT_NE(nullptr, dangling);
  EXPECT_EQ(std::optional<uint8_t>(3), dangling->path_id()) << "the server learns the id from the peer";
  dangling->Close(2, "refused here");
  EXPECT_EQ(DanglingPath::kClosed, dangling->state());
  EXPECT_EQ(1u, rig.b->acceptor()->closing_count());
  for (int i = 0; i < 7; ++i) MpFeed(rig.b, rig.b2, stranger, validate);
  EXPECT_EQ(5, dangling->close_replies());
  EXPECT_EQ(0u, rig.b->acceptor()->dangling_count()) << "the repeats go to the closed path, not to a new one";
  // 2 s later the closed path is gone.
  rig.platform_.RunFor(2100 * kMpMs);
  EXPECT_EQ(0u, rig.b->acceptor()->closing_count());
}

TEST(NytConnection, BadPathInputIsIgnoredAndBounded) {
  MpRig rig;
  rig.OpenSecond();
  ASSERT_EQ(2u, rig.b->paths().size());
  const Endpoint stranger = Endpoint::FromName(301);
  // A nibble naming no path, without path events: dropped, nothing made.
  EXPECT_FALSE(MpFeed(rig.b, rig.b2, stranger, MpCraft(0x200000, 9, {}, true)));
  EXPECT_EQ(0u, rig.b->acceptor()->dangling_count());
  EXPECT_FALSE(rig.rec_b.received.count(777));
  // A Validate whose ack names no syn of ours.
  EXPECT_FALSE(MpFeed(rig.b, rig.b2, stranger,
                      MpCraft(0x200001, 9,
                              {PathEventFrame::Validate(9, PacketNumber::FromWire(0x200001),
                                                        PacketNumber::FromWire(0x0BAD00), std::nullopt)})));
  EXPECT_EQ(0u, rig.b->acceptor()->dangling_count());
  // An Abandon whose ids match no path: both paths stay.
  MpFeed(rig.b, rig.b2, stranger,
         MpCraft(0x200002, 9, {PathEventFrame::Abandon(std::optional<uint8_t>(9), PacketNumber::FromWire(0x11), 2, "x")}));
  EXPECT_EQ(2u, rig.b->paths().size());
  // Garbage and a truncated datagram.
  EXPECT_FALSE(MpFeed(rig.b, rig.b2, stranger, std::vector<uint8_t>(40, 0xEE)));
  EXPECT_FALSE(MpFeed(rig.b, rig.b2, stranger, std::vector<uint8_t>(3, 0x03)));
  // A flood of Validate syns from new endpoint pairs stays within 15 paths.
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t word = 0x300000 + i * 16;
    MpFeed(rig.b, rig.b2, Endpoint::FromName(400 + i),
           MpCraft(word, static_cast<uint8_t>(2 + i % 12),
                   {PathEventFrame::Validate(static_cast<uint8_t>(2 + i % 12), PacketNumber::FromWire(word),
                                             std::nullopt, std::nullopt)}));
  }
  EXPECT_LE(rig.b->paths().size() + rig.b->closing_paths().size() + rig.b->acceptor()->dangling_count() +
                rig.b->acceptor()->closing_count(),
            15u);
  rig.platform_.RunFor(5000 * kMpMs);
  EXPECT_EQ(0u, rig.b->acceptor()->dangling_count() + rig.b->acceptor()->closing_count())
      << "unanswered dangling paths time out and leave";
  EXPECT_TRUE(rig.rec_b.closes.empty());
}

TEST(NytConnection, TailLossReinjectionNeedsTwoTimeouts) {
  MpRigOptions o;
  o.reinjection = Connection::kReinjectOnlyInTailLoss;
  MpRig rig(o);
  rig.OpenSecond();
  ASSERT_EQ(2u, rig.a->paths().size());
  rig.platform_.RunFor(2100 * kMpMs);
  Path* best = rig.a->scheduler()->best_path();
  ASSERT_NE(nullptr, best);
  Path* other = best == rig.a->paths().at(0) ? rig.a->paths().at(1) : rig.a->paths().at(0);
  // Frames in flight on the other path: sent there directly.
  for (uint32_t id = 1; id <= 3; ++id) ASSERT_TRUE(other->SendStreamFrame(rig.now(), MpRig::Frame(id), false));
  ASSERT_GT(other->unacked().bytes_in_flight(), 0u);
  auto marked = [&] {
    size_t n = 0;
    UnackedPacketMap& map = other->unacked_for_reinjection();
    for (size_t i = 0; i < map.slot_count(); ++i) n += map.slot_at(i).reinjected ? 1 : 0;
    return n;
  };
  // The other path's link dies: with one timeout the best path's write turn
  // leaves it alone, with two its frames move.
  if (other == rig.a->paths().at(0)) {
    rig.Kill(rig.a1, rig.b1);
  } else {
    rig.Kill(rig.a2, rig.b2);
  }
  rig.platform_.RunUntil([&] { return other->retransmission().consecutive_timeouts() >= 1; },
                         rig.now() + 5000 * kMpMs);
  ASSERT_EQ(1, other->retransmission().consecutive_timeouts());
  rig.a->OnCanWrite(best, rig.now(), 0);
  EXPECT_EQ(0u, marked());
  rig.platform_.RunUntil([&] { return other->retransmission().consecutive_timeouts() >= 2; },
                         rig.now() + 5000 * kMpMs);
  ASSERT_EQ(2, other->retransmission().consecutive_timeouts());
  rig.a->OnCanWrite(best, rig.now(), 0);
  EXPECT_GT(marked(), 0u);
}

}  // namespace
}  // namespace zorva::nyt::sim

namespace zorva::nyt::sim {
namespace {

TEST(NytConnection, DynamicSelectionWaitsForAFastBestPath) {
  MpRig rig;
  rig.OpenSecond();
  ASSERT_EQ(2u, rig.a->paths().size());
  rig.platform_.RunFor(2100 * kMpMs);
  // The current best path stays best with the faster prediction.
  Path* first = rig.a->scheduler()->best_path();
  ASSERT_NE(nullptr, first);
  Path* second = first == rig.a->paths().at(0) ? rig.a->paths().at(1) : rig.a->paths().at(0);
  first->SetPredictedExpiryForTest(20000);
  second->SetPredictedExpiryForTest(30000);
  rig.a->scheduler()->Refresh(rig.now());
  ASSERT_EQ(first, rig.a->scheduler()->best_path());
  // While the best path can send, it is the selection.
  ASSERT_TRUE(first->CanSendNow(rig.now()));
  EXPECT_EQ(std::vector<Path*>{first}, rig.a->SelectPaths(rig.now()));
  // Fill the best path's window until it must wait.
  for (uint32_t id = 1; id < 5000 && first->CanSendNow(rig.now()); ++id) {
    first->SendStreamFrame(rig.now(), MpRig::Frame(id), false);
  }
  ASSERT_FALSE(first->CanSendNow(rig.now()));
  // The second path would take longer than the best path's expected
  // delivery: nothing is selected and the frame waits.
  second->SetPredictedExpiryForTest(10000000);
  EXPECT_TRUE(rig.a->SelectPaths(rig.now()).empty());
  EXPECT_FALSE(rig.a->SendStreamFrame(MpRig::Frame(9000)));
  // A second path that delivers sooner takes the frame.
  second->SetPredictedExpiryForTest(21000);
  ASSERT_TRUE(second->CanSendNow(rig.now()));
  EXPECT_EQ(std::vector<Path*>{second}, rig.a->SelectPaths(rig.now()));
  EXPECT_TRUE(rig.a->SendStreamFrame(MpRig::Frame(9001)));
}

}  // namespace
}  // namespace zorva::nyt::sim

namespace zorva::nyt::sim {
namespace {

TEST(NytConnection, ReceivedControlIdsAreDeliveredOnceAcrossTheWrap) {
  MpRig rig;
  Path* path = rig.b->paths().at(0);
  const size_t before = rig.rec_b.controls.size();
  // 70000 ids in order, each also repeated a little later: every id once,
  // also after it came round past 65535.
  for (uint32_t i = 0; i < 70000; ++i) {
    ControlFrame frame(ControlFrame::kBlocked, 0, 3, i);
    frame.set_reserved(static_cast<uint16_t>(i));
    rig.b->OnControlFramesReceived(path, frame);
    if (i >= 3) {
      ControlFrame late(ControlFrame::kBlocked, 0, 3, i - 3);
      late.set_reserved(static_cast<uint16_t>(i - 3));
      rig.b->OnControlFramesReceived(path, late);
    }
  }
  ASSERT_EQ(before + 70000, rig.rec_b.controls.size());
  for (uint32_t i = 0; i < 70000; ++i) ASSERT_EQ(i, rig.rec_b.controls[before + i]);
}

TEST(NytConnection, MultipathStartsWhenTheOneRttHandshakeBringsNoRoute) {
  MpRigOptions o;
  o.client_initial_rtt = -1;
  MpRig rig(o);
  EXPECT_FALSE(rig.a->IsMultipathActive());
  EXPECT_EQ(nullptr, rig.a->CreatePath(rig.a2, rig.b2)) << "no path before the handshake";
  ASSERT_TRUE(rig.a->OnOneRttHandshakeFinished(MpRig::Params(0, o.client_start, 30000), nullptr, nullptr));
  EXPECT_TRUE(rig.a->IsMultipathActive()) << "new paths start from the route given at creation";
  std::shared_ptr<PathHandle> handle = rig.OpenSecond();
  ASSERT_NE(nullptr, handle);
  ASSERT_EQ(2u, rig.a->paths().size());
  ASSERT_EQ(2u, rig.b->paths().size());
  EXPECT_EQ(rig.a->paths().at(1), handle->target());
  EXPECT_EQ(rig.b1, rig.a->paths().at(0)->GetRemoteEndpoint()) << "path 0 keeps its route";
}

TEST(NytConnection, ConfigurationChangesReachPathsStillBeingOpened) {
  MpRig rig;
  rig.platform_.RunFor(50 * kMpMs);
  // The second pair stays silent while the configuration changes twice.
  rig.Kill(rig.a2, rig.b2);
  std::shared_ptr<PathHandle> handle = rig.a->CreatePath(rig.a2, rig.b2);
  ASSERT_NE(nullptr, dynamic_cast<DanglingPath*>(handle->target()));
  NytConfig first;
  first.max_pto_count = 5;
  rig.a->SetFromConfig(first);
  NytConfig second;
  second.max_inflight_expired_delay = TimeDelta::FromMicroseconds(4000000);
  rig.a->SetFromConfig(second);
  rig.net_.Link(rig.a2, rig.b2).dark = false;
  rig.net_.Link(rig.b2, rig.a2).dark = false;
  rig.platform_.RunUntil([&] { return rig.a->paths().size() == 2; }, rig.now() + 2000 * kMpMs);
  ASSERT_EQ(2u, rig.a->paths().size());
  Path* opened = rig.a->paths().at(1);
  EXPECT_EQ(5, opened->max_pto_count()) << "the first change, kept by the merge";
  EXPECT_EQ(4000000, opened->max_inflight_expired_delay()) << "the second change";
  EXPECT_EQ(kCubicBytes, opened->congestion_control_type()) << "the creation's configuration";
  // A path opened after the changes starts from the merged configuration.
  std::shared_ptr<PathHandle> later = rig.a->CreatePath(rig.a1, rig.b2);
  ASSERT_NE(nullptr, later);
  rig.platform_.RunUntil([&] { return rig.a->paths().size() == 3; }, rig.now() + 2000 * kMpMs);
  ASSERT_EQ(3u, rig.a->paths().size());
  for (const auto& [key, path] : rig.a->paths()) {
    EXPECT_EQ(5, path->max_pto_count()) << static_cast<int>(key);
    EXPECT_EQ(4000000, path->max_inflight_expired_delay()) << static_cast<int>(key);
  }
}

TEST(NytConnection, AnIdlePathThatIsNotBestStartsAMultipathProbe) {
  // Acknowledged by the delay alarm alone, each path still has payload in
  // flight whenever it asks for more during the warm-up, so that no probe
  // starts before the two checks below; acknowledged every second packet, the
  // other path can fall idle (and start its probe) in the middle of it.
  MpRigOptions options;
  options.ack_eliciting_threshold = 0;
  MpRig rig(options);
  rig.OpenSecond();
  ASSERT_EQ(2u, rig.a->paths().size());
  // Traffic on both paths gives the best path a bandwidth estimate.
  for (uint32_t id = 1; id <= 40; ++id) rig.a->SendStreamFrame(MpRig::Frame(id));
  rig.platform_.RunFor(2100 * kMpMs);
  Path* best = rig.a->scheduler()->best_path();
  ASSERT_NE(nullptr, best);
  Path* other = best == rig.a->paths().at(0) ? rig.a->paths().at(1) : rig.a->paths().at(0);
  const int64_t bandwidth = best->send_algorithm()->BandwidthEstimate().ToBitsPerSecond();
  ASSERT_GT(bandwidth, 0);
  // With payload in flight the other path gets no probe.
  ASSERT_TRUE(other->SendStreamFrame(rig.now(), MpRig::Frame(500), false));
  rig.a->OnCanWrite(other, rig.now(), 0);
  EXPECT_EQ(nullptr, other->multipath_probe());
  rig.platform_.RunUntil([&] { return other->unacked().bytes_in_flight() == 0; }, rig.now() + 1000 * kMpMs);
  ASSERT_EQ(0u, other->unacked().bytes_in_flight());
  // Idle: a probe between a quarter and a half of the best path's estimate.
  rig.a->OnCanWrite(other, rig.now(), 0);
  const ProbeController* probe = other->multipath_probe();
  ASSERT_NE(nullptr, probe);
  EXPECT_EQ(std::max<int64_t>(std::llround(0.5 * static_cast<double>(bandwidth)), 10000), probe->max_bandwidth());
  EXPECT_EQ(std::max<int64_t>(std::llround(0.25 * static_cast<double>(bandwidth)), 10000), probe->min_bandwidth());
  EXPECT_EQ(2u, probe->max_inter_count());
  EXPECT_EQ(1u, other->probes().size());
  // One at a time; the best path never probes this way.
  EXPECT_FALSE(other->CreateMultipathProbe(bandwidth));
  rig.a->OnCanWrite(other, rig.now(), 0);
  EXPECT_EQ(1u, other->probes().size());
  const size_t best_probes = best->probes().size();
  rig.a->OnCanWrite(best, rig.now(), 0);
  EXPECT_EQ(best_probes, best->probes().size());
}

}  // namespace
}  // namespace zorva::nyt::sim
