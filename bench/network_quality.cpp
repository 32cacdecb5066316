// The network quality's per-round work: one downlink feedback round (16
// remote users with 3 streams each, records built and packed) and a tactics
// report round trip (pack, parse, update the peer records), beside libre's
// RTCP receiver report with one block per user, encoded and decoded.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "rtc/media_transport/transport_statistics.h"
#include "rtc/network_quality/tactics_report.h"

#ifdef ZP_HAVE_LIBRE
#include <re.h>
#endif

namespace {

using namespace zorva::rtc;

// Times one feedback round of TransportStatistics and one pack, parse and apply cycle of a tactics
// report, with a libre receiver report as the yardstick when that library is available. A single
// rig object acts as both source and sink of the transport statistics: it answers queries from
// fixed values and only counts what is sent, so no network or timer takes part. The user count
// sets the size of all three workloads.
constexpr uint32_t kUsers = 16;

class BenchFeedbackRig : public TransportStatsSource, public TransportStatsSink {
 public:
  // Stream ids 0 to 47 get the values 5000 to 52000 in steps of 1000, one for each stream that
  // BM_DownlinkFeedback registers.
  BenchFeedbackRig() {
    std::map<uint16_t, int64_t> values;
    for (uint16_t s = 0; s < kUsers * 3; ++s) values[s] = 1000 * (s + 5);
    stats.peerStreamValues = values;
    stats.peerLossFraction = 0.02f;
    stats.peerDelayA = 40000;
    stats.peerValue16 = 3;
    stats.statJitterUp = 5;
  }
  bool sessionAttached() override { return true; }
  SessionStats sessionStats() override { return stats; }
  // As a transport does: the round's record filled in place.
  void readSessionStats(SessionStats& out) override { out = stats; }
  uint64_t sessionRate() override { return 800000; }
  uint64_t sessionByteCounter() override { return 0; }
  uint64_t sessionIntervalUs() override { return 0; }
  std::vector<TransportPath> paths() override { return {}; }
  std::set<std::string> extraPathAddresses() override { return {}; }
  // Varies by user: uids 1000 and 1001 give 0, 1002 and 1003 give 2, and so on in pairs.
  uint8_t peerStateByte(uint32_t uid) override { return static_cast<uint8_t>(uid & 2); }
  int32_t clientRole() override { return 1; }
  int32_t readParamInt(const char*) override { return 0; }
  // Accepts each message with 0 and keeps only its size; the total is read after the loop.
  int sendPeerMessage(uint32_t, uint32_t, const std::string& payload) override {
    bytes += payload.size();
    return 0;
  }
  // No timer is supplied, so rounds happen only when the benchmark calls sendDownlinkFeedback.
  std::unique_ptr<CallTimer> createTimer(std::function<void()>, uint32_t) override {
    return nullptr;
  }
  void onTransportStats(const MediaTransportStatsRecord&) override {}
  void onPathStats(const std::vector<PathStatsRecord>&) override {}
  void onTransportJitter(uint32_t, uint32_t) override {}
  void onUserFeedback(uint32_t, uint16_t, uint32_t) override { ++signals; }

  SessionStats stats;
  uint64_t bytes = 0;
  uint64_t signals = 0;
};

void BM_DownlinkFeedback(benchmark::State& state) {
  BenchFeedbackRig rig;
  TransportStatistics feedback(rig, rig);
  for (uint32_t u = 0; u < kUsers; ++u) {
    for (uint16_t s = 0; s < 3; ++s) {
      // Ids run on across users, so user 1015 owns streams 45, 46 and 47, matching the rig's keys.
      // Each user's first stream is passed 1 and the other two 2.
      feedback.onStreamFrame(1000 + u, static_cast<uint16_t>(u * 3 + s), s == 0 ? 1 : 2, 0);
    }
  }
  // One round before the count starts keeps first-use allocations out of the reported figure.
  feedback.sendDownlinkFeedback();
  const uint64_t before = benchAllocations();
  for (auto _ : state) feedback.sendDownlinkFeedback();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchAllocations() - before),
                                                benchmark::Counter::kAvgIterations);
  benchmark::DoNotOptimize(rig.bytes);
}
BENCHMARK(BM_DownlinkFeedback);

void BM_TacticsReportRoundTrip(benchmark::State& state) {
  std::map<uint32_t, PeerTacticsRecord> peers;
  TacticsLastmileReport report;
  for (size_t i = 0; i < TacticsLastmileReport::kFieldCount; ++i) {
    report.fields[i] = static_cast<uint32_t>(i * 3);
  }
  std::array<uint8_t, TacticsLastmileReport::kPackedSize> bytes;
  int64_t now = 1;
  uint32_t uid = 0;
  for (auto _ : state) {
    // The uid cycles through 1000 to 1015, so the peer map stops growing after 16 iterations and
    // later rounds update existing records.
    report.fields[TacticsLastmileReport::kUid] = 1000 + (uid++ % kUsers);
    report.pack(bytes);
    const TacticsParsed parsed = parseTacticsReport(bytes);
    peers[parsed.report.fields[TacticsLastmileReport::kUid]].apply(parsed.report, parsed.length,
                                                                   now++);
    uint32_t worst = 0;
    // Scans every peer after each report, so the timed work includes a walk over up to 16 records.
    for (const auto& [id, record] : peers) worst = std::max(worst, record.downlinkLoss);
    benchmark::DoNotOptimize(worst);
  }
}
BENCHMARK(BM_TacticsReportRoundTrip);

#ifdef ZP_HAVE_LIBRE
// One report block per user, written as an RTCP receiver report block.
int encodeBlocks(struct mbuf* mb, void*) {
  // Called back by rtcp_encode to append the blocks. Each is six 32-bit words, so 16 users take
  // 384 bytes. Write errors are OR-ed together, so one failure makes the result nonzero.
  int err = 0;
  for (uint32_t u = 0; u < kUsers; ++u) {
    err |= mbuf_write_u32(mb, htonl(1000 + u));
    // The fraction lost fills the top 8 bits and the cumulative loss the low 24, so user 3 gives
    // 0x05000003.
    err |= mbuf_write_u32(mb, htonl((5u << 24) | (u & 0xFFFFFF)));
    err |= mbuf_write_u32(mb, htonl(70000 + u));
    err |= mbuf_write_u32(mb, htonl(30));
    err |= mbuf_write_u32(mb, htonl(0));
    err |= mbuf_write_u32(mb, htonl(0));
  }
  return err;
}

void BM_ReRtcpRrEncodeDecode(benchmark::State& state) {
  struct mbuf* mb = mbuf_alloc(1024);
  using EncodeHandler = int (*)(struct mbuf*, void*);
  for (auto _ : state) {
    // Resets position and end, so each iteration reuses the same 1024 bytes.
    mbuf_rewind(mb);
    rtcp_encode(mb, RTCP_RR, kUsers, static_cast<uint32_t>(42), static_cast<EncodeHandler>(encodeBlocks),
                nullptr);
    // Encoding leaves the position after the packet, and decoding starts at the position, so it
    // must go back to the start.
    mb->pos = 0;
    struct rtcp_msg* msg = nullptr;
    if (rtcp_decode(&msg, mb) == 0) benchmark::DoNotOptimize(msg->r.rr.rrv[kUsers - 1].jitter);
    // Drops the decoded message each round; mem_deref accepts null, which covers a failed decode.
    mem_deref(msg);
  }
  mem_deref(mb);
}
BENCHMARK(BM_ReRtcpRrEncodeDecode);
#endif

}  // namespace

BENCHMARK_MAIN();
