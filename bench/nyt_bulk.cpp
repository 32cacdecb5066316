// Goodput of one type 2 stream through the whole library, client and server
// in one process over loopback UDP: the messaging link's universal-transport
// adapter (the facility's UDP paths and the host platform on the main
// queue) sends, the library's server role on a queue of its own receives
// (that queue reads its socket itself, as the fake edge's listener does).
// 64 MiB per run, with BBR (the path's default sender) and with CUBIC,
// without and with packet encryption. Reports MB/s and CPU ms per MB (the
// whole process: every queue and the socket reactor), the packet size the
// sender's path ends with (MTU discovery lifts it from the link's 1280
// bytes) and the datagram layer's batching: datagrams sent through it,
// datagrams per sendmmsg call, GSO sends and coalesced reads split.
//
// Anchors in the same run: kernel TCP over loopback (one connection, the
// same bytes, cubic and bbr where the kernel offers them) and, when built
// with it, ngtcp2 (one stream over an in-memory link; its CPU per MB is the
// figure to compare).
//
// Run: taskset -c 2-5 bench_nyt_bulk --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nyt_bulk_peer.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"
#ifdef ZP_NYT_BULK_NGTCP2
#include "ngtcp2_harness.h"
#endif

namespace {

namespace znyt = zorva::nyt;

constexpr uint64_t kBulkTotal = 64ull << 20;
constexpr uint32_t kBulkChunk = zorva::bench::kBulkChunk;
constexpr auto kBulkLimit = std::chrono::seconds(120);

double bulkCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// ---- the library ----------------------------------------------------------------------------

using zorva::bench::BulkClient;
using zorva::bench::BulkServer;
using zorva::bench::bulkOn;

// What the last run of the library saw: the sender path's packet size at
// the end and the datagram layer's batching.
struct BulkRunFacts {
  uint32_t maxPacketSize = 0;
  xpal_dgram_batch_stats batch{};
};

// One run: kBulkTotal bytes client to server; returns the bytes delivered.
uint64_t bulkTransfer(int cc, bool encrypted, BulkRunFacts* facts) {
  xpal_dgram_batch_stats before{};
  xpal_dgram_get_batch_stats(&before);
  const int main = xpal_mpq_main();
  const int serverQueue = xpal_mpq_create_with_io(0, "nyt-bulk-server", nullptr, nullptr, nullptr);
  std::unique_ptr<BulkServer> server;
  std::promise<void> done;
  bulkOn(serverQueue, [&] {
    server = std::make_unique<BulkServer>(serverQueue, cc, kBulkTotal, zorva::bench::bulkLoopback());
    server->done = &done;
  });
  BulkClient client;
  bulkOn(main, [&] { client.start("127.0.0.1", server->port, cc, encrypted, kBulkTotal); });
  done.get_future().wait_for(kBulkLimit);
  uint64_t delivered = 0;
  bulkOn(serverQueue, [&] {
    delivered = server->received;
    server->done = nullptr;
  });
  bulkOn(main, [&] {
    facts->maxPacketSize = client.maxPacketSize();
    client.stop();
  });
  bulkOn(serverQueue, [&] { server.reset(); });
  xpal_mpq_destroy_wait(serverQueue);
  xpal_dgram_get_batch_stats(&facts->batch);
  facts->batch.datagrams -= before.datagrams;
  facts->batch.send_calls -= before.send_calls;
  facts->batch.gso_sends -= before.gso_sends;
  facts->batch.gro_splits -= before.gro_splits;
  return delivered;
}

// ---- kernel TCP -----------------------------------------------------------------------------

// One loopback connection with congestion control `cc`; 0 when the kernel
// does not offer it.
uint64_t tcpTransfer(const char* cc) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener >= 0) ::close(listener);
    return 0;
  }
  const int out = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::setsockopt(out, IPPROTO_TCP, TCP_CONGESTION, cc, static_cast<socklen_t>(std::strlen(cc))) != 0 ||
      ::connect(out, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(out);
    ::close(listener);
    return 0;
  }
  const int in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(1 << 16);
    while (received < kBulkTotal) {
      const ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> bytes(kBulkChunk, 0x5A);
  for (uint64_t sent = 0; sent < kBulkTotal;) {
    const ssize_t n = ::send(out, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  reader.join();
  ::close(out);
  ::close(in);
  return received;
}

// ---- measuring ------------------------------------------------------------------------------

void bulkMeasure(benchmark::State& state, const std::function<uint64_t()>& transfer) {
  uint64_t delivered = 0;
  double cpu = 0;
  int64_t wallUs = 0;
  for (auto _ : state) {
    const double start = bulkCpuNs();
    const auto t0 = std::chrono::steady_clock::now();
    delivered += transfer();
    wallUs += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    cpu += bulkCpuNs() - start;
  }
  if (delivered < kBulkTotal * state.iterations()) state.SkipWithError("transfer incomplete or unavailable");
  const double mb = static_cast<double>(delivered) / 1e6;
  state.counters["MB_per_s"] = wallUs > 0 ? static_cast<double>(delivered) / static_cast<double>(wallUs) : 0;
  state.counters["cpu_ms_per_MB"] = mb > 0 ? cpu / 1e6 / mb : 0;
}

void BM_NytBulk(benchmark::State& state) {
  const int cc = static_cast<int>(state.range(0));
  const bool encrypted = state.range(1) != 0;
  state.SetLabel(std::string(cc == znyt::kBBRv1 ? "bbr" : "cubic") + (encrypted ? " encrypted" : " plain"));
  if (xpal_main_get() <= 0) {
    state.SkipWithError("no main queue");
    return;
  }
  BulkRunFacts facts;
  bulkMeasure(state, [&] { return bulkTransfer(cc, encrypted, &facts); });
  // Per run (one iteration): the packet size MTU discovery reached on
  // loopback, and how many datagrams each sendmmsg and GSO send carried.
  state.counters["pkt_bytes"] = facts.maxPacketSize;
  state.counters["dgrams"] = static_cast<double>(facts.batch.datagrams);
  state.counters["dgrams_per_call"] =
      facts.batch.send_calls > 0 ? static_cast<double>(facts.batch.datagrams) / facts.batch.send_calls : 0;
  state.counters["gso_sends"] = static_cast<double>(facts.batch.gso_sends);
  state.counters["gro_splits"] = static_cast<double>(facts.batch.gro_splits);
  xpal_main_put();
}
BENCHMARK(BM_NytBulk)
    ->Args({znyt::kBBRv1, 0})
    ->Args({znyt::kCubicBytes, 0})
    ->Args({znyt::kBBRv1, 1})
    ->Args({znyt::kCubicBytes, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_KernelTcpBulk(benchmark::State& state) {
  const char* cc = state.range(0) == 0 ? "cubic" : "bbr";
  state.SetLabel(cc);
  bulkMeasure(state, [&] { return tcpTransfer(cc); });
}
BENCHMARK(BM_KernelTcpBulk)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ZP_NYT_BULK_NGTCP2
void BM_Ngtcp2Bulk(benchmark::State& state) {
  bulkMeasure(state, [] { return bench_ngtcp2::Transfer(kBulkTotal); });
}
BENCHMARK(BM_Ngtcp2Bulk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
