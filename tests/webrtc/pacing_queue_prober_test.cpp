// The pacer's round-robin packet queue and its bitrate prober, each on a
// simulated engine clock that only the test moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/modules/pacing/bitrate_prober.h"
#include "webrtc/modules/pacing/round_robin_packet_queue.h"
#include "webrtc/rtc_base/event_log.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace {

// ---- RoundRobinPacketQueue ------------------------------------------------------

class RoundRobinQueueTest : public ::testing::Test {
 protected:
  RoundRobinQueueTest() : clock_(1000000000), queue_(&clock_) {}

  void push(uint32_t ssrc, size_t bytes, int32_t priority = 2, bool retransmission = false) {
    webrtc::RoundRobinPacketQueue::Packet packet;
    packet.priority = priority;
    packet.ssrc = ssrc;
    packet.sequence_number = static_cast<uint16_t>(order_);
    packet.capture_time_ms = clock_.TimeInMilliseconds();
    packet.enqueue_time_ms = clock_.TimeInMilliseconds();
    packet.stats_enqueue_time_ms = clock_.TimeInMilliseconds();
    packet.bytes = bytes;
    packet.retransmission = retransmission;
    packet.enqueue_order = order_++;
    queue_.Push(packet);
  }
  // Pops one packet for good; returns a copy.
  webrtc::RoundRobinPacketQueue::Packet pop() {
    const webrtc::RoundRobinPacketQueue::Packet& packet = queue_.BeginPop();
    webrtc::RoundRobinPacketQueue::Packet copy = packet;
    queue_.FinalizePop(packet);
    return copy;
  }

  webrtc::SimulatedClock clock_;
  webrtc::RoundRobinPacketQueue queue_;
  uint64_t order_ = 0;
};

using RoundRobinPacketQueue = RoundRobinQueueTest;

TEST_F(RoundRobinPacketQueue, EqualPriorityStreamsShareBytes) {
  for (int i = 0; i < 40; ++i) {
    push(1, 1200);
    push(2, 200);
  }
  std::map<uint32_t, int64_t> sent;
  for (int i = 0; i < 40; ++i) {
    const auto packet = pop();
    sent[packet.ssrc] += static_cast<int64_t>(packet.bytes);
    EXPECT_LE(std::abs(sent[1] - sent[2]), 1400) << "after pop " << i;
  }
  // The small stream was served about six times as often.
  EXPECT_GT(sent[2] / 200, 4 * (sent[1] / 1200));
  EXPECT_EQ(80u - 40u, queue_.SizeInPackets());
}

TEST_F(RoundRobinPacketQueue, IdleStreamClaimsAtMostMaxLeadingBytes) {
  for (int i = 0; i < 20; ++i) push(1, 1200);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(1u, pop().ssrc);  // alone: 24000 bytes
  for (int i = 0; i < 20; ++i) {
    push(1, 1200);
    push(2, 200);
  }
  // The newcomer starts 1400 bytes behind, not 24000: after its catch-up the
  // two alternate again.
  int newcomer_first = 0;
  while (pop().ssrc == 2) ++newcomer_first;
  EXPECT_EQ(8, newcomer_first);  // 7 x 200 bytes still trail; the 8th draws level
}

TEST_F(RoundRobinPacketQueue, RetransmissionAndPriorityOrder) {
  // Same stream, same priority: the later retransmission leaves first.
  push(1, 100);
  push(1, 100, 2, true);
  EXPECT_TRUE(pop().retransmission);
  EXPECT_FALSE(pop().retransmission);

  // Three priority-2 streams; a priority-0 packet on the last one moves that
  // stream (and the packet) ahead of the others.
  push(10, 100);
  push(11, 100);
  push(12, 100);
  push(12, 50, 0);
  const auto first = pop();
  EXPECT_EQ(12u, first.ssrc);
  EXPECT_EQ(0, first.priority);
  EXPECT_EQ(50u, first.bytes);
  EXPECT_EQ(3u, queue_.SizeInPackets());
  EXPECT_EQ(300u, queue_.SizeInBytes());
}

TEST_F(RoundRobinPacketQueue, CancelPopRestoresTheSamePacket) {
  push(1, 300);
  push(2, 400);
  push(1, 500);
  const webrtc::RoundRobinPacketQueue::Packet& packet = queue_.BeginPop();
  const auto first = packet;
  queue_.CancelPop(packet);
  EXPECT_EQ(3u, queue_.SizeInPackets());
  EXPECT_EQ(1200u, queue_.SizeInBytes());
  const auto again = pop();
  EXPECT_EQ(first.ssrc, again.ssrc);
  EXPECT_EQ(first.enqueue_order, again.enqueue_order);
  EXPECT_EQ(first.bytes, again.bytes);
}

TEST_F(RoundRobinPacketQueue, QueueTimeLeavesPausesOut) {
  EXPECT_TRUE(queue_.Empty());
  EXPECT_EQ(0, queue_.OldestEnqueueTimeMs());
  EXPECT_EQ(0, queue_.AverageQueueTimeMs());

  const int64_t start = clock_.TimeInMilliseconds();
  push(1, 100);
  clock_.AdvanceTimeMilliseconds(100);
  queue_.SetPauseState(true, clock_.TimeInMilliseconds());
  clock_.AdvanceTimeMilliseconds(1000);
  queue_.UpdateQueueTime(clock_.TimeInMilliseconds());
  EXPECT_EQ(100, queue_.AverageQueueTimeMs());  // still while paused
  queue_.SetPauseState(false, clock_.TimeInMilliseconds());
  queue_.SetPauseState(false, clock_.TimeInMilliseconds());  // no change: nothing
  // A packet that arrives after the pause waits only from its arrival.
  push(2, 100);
  clock_.AdvanceTimeMilliseconds(50);
  queue_.UpdateQueueTime(clock_.TimeInMilliseconds());
  EXPECT_EQ((150 + 50) / 2, queue_.AverageQueueTimeMs());
  EXPECT_EQ(start, queue_.OldestEnqueueTimeMs());

  EXPECT_EQ(1u, pop().ssrc);  // took 150 ms out of the sum
  EXPECT_EQ(50, queue_.AverageQueueTimeMs());
  EXPECT_EQ(start + 1100, queue_.OldestEnqueueTimeMs());
  pop();
  // The last packet out leaves a zero sum (checked inside), so a new packet
  // starts from nothing.
  EXPECT_TRUE(queue_.Empty());
  EXPECT_EQ(0, queue_.AverageQueueTimeMs());
  EXPECT_EQ(0, queue_.OldestEnqueueTimeMs());
  push(3, 100);
  EXPECT_EQ(0, queue_.AverageQueueTimeMs());
  queue_.FinalizePop(queue_.BeginPop());
  queue_.FinalizePop(webrtc::RoundRobinPacketQueue::Packet{});  // empty: nothing
  EXPECT_EQ(0u, queue_.SizeInBytes());
}

// ---- BitrateProber ---------------------------------------------------------------

class ProberRecordingLog : public webrtc::RtcEventLog {
 public:
  bool StartLogging(std::unique_ptr<webrtc::RtcEventLogOutput>, int64_t) override { return false; }
  void StopLogging() override {}
  void Log(std::unique_ptr<webrtc::RtcEvent> event) override {
    ASSERT_EQ(webrtc::RtcEvent::Type::kProbeClusterCreated, event->GetType());
    const auto& created = static_cast<const webrtc::RtcEventProbeClusterCreated&>(*event);
    clusters.push_back({created.id(), created.bitrate_bps(), created.min_probes(),
                        created.min_bytes()});
  }
  std::vector<std::vector<int32_t>> clusters;
};

class ProberWarningLines : public rtc::RtcLogSink {
 public:
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity severity) override {
    if (severity >= rtc::kRtcLogWarning) lines.emplace_back(message);
  }
  bool has(std::string_view text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

using PacingProbingState = webrtc::BitrateProber::ProbingState;

TEST(BitrateProber, ClusterSizesAndWhatStartsProbing) {
  ProberRecordingLog log;
  webrtc::BitrateProber prober(&log);
  EXPECT_EQ(PacingProbingState::kInactive, prober.probing_state());
  EXPECT_EQ(-1, prober.TimeUntilNextProbe(0));
  prober.OnIncomingPacket(1500);  // no cluster yet
  EXPECT_FALSE(prober.IsProbing());

  prober.CreateProbeCluster(1000000, 0);
  const webrtc::PacedPacketInfo info = prober.CurrentCluster();
  EXPECT_EQ(0, info.probe_cluster_id);
  EXPECT_EQ(1000000, info.send_bitrate_bps);
  EXPECT_EQ(1875, info.probe_cluster_min_bytes);
  EXPECT_EQ(5, info.probe_cluster_min_probes);
  EXPECT_EQ(250, prober.RecommendedMinProbeSize());
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{0, 1000000, 5, 1875}}), log.clusters);

  prober.OnIncomingPacket(120);
  EXPECT_FALSE(prober.IsProbing());
  prober.OnIncomingPacket(200);  // min(250, 200)
  EXPECT_TRUE(prober.IsProbing());
  EXPECT_EQ(0, prober.TimeUntilNextProbe(0));  // due at once
}

TEST(BitrateProber, ProbeTimesAndClusterCompletion) {
  ProberWarningLines sink;
  rtc::addRtcLogSink(&sink, rtc::kRtcLogWarning);
  webrtc::BitrateProber prober(nullptr);
  prober.CreateProbeCluster(1000000, 1000);
  prober.OnIncomingPacket(400);
  const int64_t expected_next[] = {1003, 1006, 1010, 1013};
  int64_t now = 1000;
  for (int64_t next : expected_next) {
    prober.ProbeSent(now, 400);
    EXPECT_TRUE(prober.IsProbing());
    // The deadline minus one tick, then at the deadline.
    EXPECT_EQ(1, prober.TimeUntilNextProbe(next - 1));
    EXPECT_EQ(0, prober.TimeUntilNextProbe(next));
    now = next;
  }
  // Up to 3 ms late is still "due now"; later is given up on, with a warning.
  EXPECT_EQ(0, prober.TimeUntilNextProbe(1016));
  EXPECT_FALSE(sink.has("Probe delay too high"));
  EXPECT_EQ(-1, prober.TimeUntilNextProbe(1017));
  rtc::removeRtcLogSink(&sink);
  EXPECT_TRUE(sink.has("Probe delay too high (next_ms:1013, now_ms: 1017)"));
  EXPECT_TRUE(prober.IsProbing());  // still active after a late probe

  prober.ProbeSent(now, 400);  // 2000 >= 1875 bytes and 5 probes
  EXPECT_EQ(PacingProbingState::kSuspended, prober.probing_state());
  EXPECT_EQ(-1, prober.TimeUntilNextProbe(now));
  EXPECT_EQ(webrtc::PacedPacketInfo(), prober.CurrentCluster());
  EXPECT_EQ(0, prober.RecommendedMinProbeSize());
  prober.ProbeSent(now, 400);  // no cluster: nothing
  prober.CreateProbeCluster(500000, now);
  EXPECT_EQ(PacingProbingState::kInactive, prober.probing_state());
  EXPECT_EQ(1, prober.CurrentCluster().probe_cluster_id);
}

TEST(BitrateProber, ClusterExpiryAndIds) {
  webrtc::BitrateProber prober(nullptr);
  prober.CreateProbeCluster(1000000, 0);
  prober.CreateProbeCluster(2000000, 1);
  prober.CreateProbeCluster(3000000, 5001);  // drops the first only: 5001 > 5000
  EXPECT_EQ(1, prober.CurrentCluster().probe_cluster_id);
  prober.CreateProbeCluster(4000000, 5002);  // the second is 5001 old: dropped
  EXPECT_EQ(2, prober.CurrentCluster().probe_cluster_id);
  prober.CreateProbeCluster(5000000, 10001);  // exactly 5000 old: kept
  EXPECT_EQ(2, prober.CurrentCluster().probe_cluster_id);
  EXPECT_EQ(3000000 / 4000, prober.RecommendedMinProbeSize());
}

TEST(BitrateProber, EnableStatesAndRefusedBitrates) {
  webrtc::BitrateProber prober(nullptr);
  for (int32_t bps : {0, -1, std::numeric_limits<int32_t>::min()}) {
    prober.CreateProbeCluster(bps, 0);
    EXPECT_EQ(webrtc::PacedPacketInfo(), prober.CurrentCluster()) << bps;
  }
  prober.OnIncomingPacket(100000);
  EXPECT_FALSE(prober.IsProbing());

  prober.SetEnabled(false);
  EXPECT_EQ(PacingProbingState::kDisabled, prober.probing_state());
  prober.CreateProbeCluster(1000000, 0);  // a cluster enables again
  EXPECT_EQ(PacingProbingState::kInactive, prober.probing_state());
  prober.SetEnabled(true);
  EXPECT_EQ(PacingProbingState::kInactive, prober.probing_state());
  prober.OnIncomingPacket(300);
  EXPECT_TRUE(prober.IsProbing());
  prober.CreateProbeCluster(2000000, 1);  // appended; probing goes on
  EXPECT_TRUE(prober.IsProbing());

  // The largest rate: sizes and probe times stay in range.
  webrtc::BitrateProber fast(nullptr);
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  fast.CreateProbeCluster(kMax, 0);
  EXPECT_EQ(static_cast<int32_t>(int64_t{kMax} * 15 / 8000),
            fast.CurrentCluster().probe_cluster_min_bytes);
  EXPECT_EQ(static_cast<int32_t>(int64_t{kMax} * 2 / 8000), fast.RecommendedMinProbeSize());
  fast.OnIncomingPacket(static_cast<size_t>(kMax) * 4);
  for (int64_t now = 0; now < 5; ++now) {
    EXPECT_TRUE(fast.IsProbing());
    fast.ProbeSent(now, static_cast<size_t>(kMax) * 4);  // more than a cluster can count
    EXPECT_GE(fast.TimeUntilNextProbe(now), -1);
  }
  EXPECT_EQ(PacingProbingState::kSuspended, fast.probing_state());
}

}  // namespace
