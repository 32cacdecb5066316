// The SSRC translation of received RTCP: one compound packet (SR, RR, SDES,
// BYE) of a translated user walked and rewritten in place, beside libre's
// rtcp_decode of the same compound (scripts/setup-bench installs libre;
// its row is left out without it). Both report allocations per packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "rtc/local_user/rtcp_ssrc_rewrite.h"

#ifdef ZP_HAVE_LIBRE
#include <re.h>
#endif

namespace {

constexpr uint32_t kUid = 42;
constexpr uint32_t kRemoteSsrc = 0x11223344;
constexpr uint32_t kLocalSsrc = 0xCAFE0001;

void be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void header(std::vector<uint8_t>& out, uint8_t count, uint8_t type, uint16_t words) {
  out.push_back(static_cast<uint8_t>(0x80 | count));
  out.push_back(type);
  out.push_back(static_cast<uint8_t>(words >> 8));
  out.push_back(static_cast<uint8_t>(words));
}

// SR with one report block, RR with one block, SDES with a CNAME, BYE.
std::vector<uint8_t> compound() {
  std::vector<uint8_t> p;
  header(p, 1, 200, 12);
  be32(p, kRemoteSsrc);
  for (uint32_t v : {0x83AA7E80u, 0x00000000u, 1000u, 50u, 8000u}) be32(p, v);  // sender info
  for (uint32_t v : {0x55667788u, 0x05000010u, 70000u, 30u, 0u, 0u}) be32(p, v);  // report block
  header(p, 1, 201, 7);
  be32(p, kRemoteSsrc);
  for (uint32_t v : {0x55667788u, 0x05000010u, 70000u, 30u, 0u, 0u}) be32(p, v);
  header(p, 1, 202, 3);
  be32(p, kRemoteSsrc);
  const uint8_t cname[] = {1, 5, 'a', 'l', 'i', 'c', 'e', 0};
  p.insert(p.end(), cname, cname + sizeof(cname));
  header(p, 1, 203, 1);
  be32(p, kRemoteSsrc);
  return p;
}

uint32_t translate(void*, uint32_t uid, uint32_t ssrc) {
  return uid == kUid && ssrc == kRemoteSsrc ? kLocalSsrc : 0;
}

void BM_RtcpSsrcRewrite(benchmark::State& state) {
  const std::vector<uint8_t> received = compound();
  std::vector<uint8_t> packet = received;
  const zorva::rtc::RtcpSsrcTranslator translator{&translate, nullptr};
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    // Each round sees the packet as it arrived, as the receive path does.
    std::memcpy(packet.data(), received.data(), received.size());
    const zorva::rtc::RtcpSsrcRewriteResult r = zorva::rtc::rewriteRtcpSsrcs(packet, kUid, translator);
    benchmark::DoNotOptimize(r.rewritten);
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_packet"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RtcpSsrcRewrite);

#ifdef ZP_HAVE_LIBRE
void BM_LibreRtcpDecode(benchmark::State& state) {
  const std::vector<uint8_t> received = compound();
  struct mbuf* mb = mbuf_alloc(received.size());
  mbuf_write_mem(mb, received.data(), received.size());
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    mb->pos = 0;
    // A compound is decoded packet by packet, as libre's receivers do.
    while (mbuf_get_left(mb) >= 4) {
      struct rtcp_msg* msg = nullptr;
      if (rtcp_decode(&msg, mb) != 0) break;
      // A bit-field binds to no reference: read it into a value first.
      const unsigned type = msg->hdr.pt;
      benchmark::DoNotOptimize(type);
      mem_deref(msg);
    }
  }
  state.counters["allocs_per_packet"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before), benchmark::Counter::kAvgIterations);
  mem_deref(mb);
}
BENCHMARK(BM_LibreRtcpDecode);
#endif

}  // namespace

BENCHMARK_MAIN();
