// Goodput of one type 2 stream through the whole library, client and server
// in one process over loopback UDP: the messaging link's universal-transport
// adapter (the facility's UDP paths and the host platform on the main
// queue) sends, the library's server role on a queue of its own receives.
// 64 MiB per run, with BBR (the path's default sender) and with CUBIC,
// without and with packet encryption. Reports MB/s and CPU ms per MB (the
// whole process: every queue and the socket reactor).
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

#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "engine_bench_shim.h"
#include "fakes/udp_test_host.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/media/default_stream_factory.h"
#include "nyt/network/session.h"
#include "nyt/network/session_builder.h"
#include "transport/engine_platform.h"
#include "transport/nyt/nyt_transport.h"
#include "transport/platform_shim.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#ifdef ZP_NYT_BULK_NGTCP2
#include "ngtcp2_harness.h"
#endif

namespace {

namespace znyt = zorva::nyt;

constexpr uint64_t kBulkTotal = 64ull << 20;
constexpr uint32_t kBulkChunk = 65536;
constexpr int64_t kBulkBacklog = 4 << 20;
constexpr auto kBulkLimit = std::chrono::seconds(120);

double bulkCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// ---- the host -------------------------------------------------------------------------------

using BulkShim = zorva::bench::EngineBenchShim;

void bulkOn(int qid, const std::function<void()>& fn) {
  zorva::base::callOnQueue(qid, 0, "nyt-bulk", [&](uint64_t, void*) { fn(); });
}

// The server role: counts the bytes of its incoming streams. Its queue only.
class BulkServer : public znyt::SessionBuilderVisitor, public znyt::SessionVisitor {
 public:
  BulkServer(int qid, int cc) : cc_(cc) {
    // Crypto offered; the client decides.
    config_.crypto_config = znyt::CryptoConfig();
    std::unique_ptr<znyt::Platform> platform(new znyt::udp::XpalPlatform(qid, 2));
    auto* socket = new znyt::udp::UdpTransport(qid);
    port = socket->local().Port();
    std::unique_ptr<znyt::PacketTransport> transport(socket);
    builder_ = znyt::CreateSessionBuilder(platform, transport, &factory_, this, &config_, nullptr, nullptr, nullptr,
                                          nullptr, 0);
  }
  ~BulkServer() override {
    if (session_ != nullptr) {
      session_->SetVisitor(nullptr);
      session_->Release();
    }
    if (builder_ != nullptr) builder_->Destroy();
  }
  void OnSessionCreated(std::unique_ptr<znyt::Session>& s, const std::string&) override {
    session_ = s.release();
    session_->SetVisitor(this);
    session_->SetCongestionControlType(cc_);
  }
  void OnIncomingStream(znyt::StreamBase* stream) override {
    stream->SetFrameCallback([this](znyt::BufferSlice& data) {
      received += data.length();
      if (received >= kBulkTotal && done != nullptr) {
        std::promise<void>* p = done;
        done = nullptr;
        p->set_value();
      }
      return true;
    }, 0);
  }

  uint16_t port = 0;
  uint64_t received = 0;
  std::promise<void>* done = nullptr;

 private:
  int cc_;
  znyt::DefaultStreamFactory factory_{nullptr};
  znyt::NytConfig config_;
  znyt::SessionBuilder* builder_ = nullptr;
  znyt::Session* session_ = nullptr;
};

class BulkObserver : public transport::INetworkTransportObserver {
 public:
  void OnConnect(transport::INetworkTransport*, bool ok) override { connected = ok ? 1 : -1; }
  void OnError(transport::INetworkTransport*, int) override { connected = -1; }
  int OnData(transport::INetworkTransport*, const uint8_t*, size_t length) override {
    return static_cast<int>(length);
  }
  int connected = 0;
};

// One run: `total` bytes client to server; returns the bytes delivered.
uint64_t bulkTransfer(int cc, bool encrypted) {
  const int main = xpal_mpq_main();
  const int serverQueue = xpal_mpq_create(0, 0, "nyt-bulk-server", nullptr, nullptr, nullptr);
  std::unique_ptr<BulkServer> server;
  std::promise<void> done;
  bulkOn(serverQueue, [&] {
    server = std::make_unique<BulkServer>(serverQueue, cc);
    server->done = &done;
  });

  std::unique_ptr<zorva::commons::IoEngine> engine;
  std::shared_ptr<BulkShim> shim;
  std::unique_ptr<transport::TransportFacility> facility;
  transport::TransportPtr client;
  transport::PlatformTimerPtr pump;
  BulkObserver observer;
  std::vector<uint8_t> bytes(kBulkChunk, 0x5A);
  uint64_t written = 0;
  bulkOn(main, [&] {
    engine = std::make_unique<zorva::commons::IoEngine>();
    shim = std::make_shared<BulkShim>(*engine);
    facility = std::make_unique<transport::TransportFacility>(shim);
    transport::TlsOptions tls(encrypted ? 1 : 0);
    tls.acceptAnyCertificate = 1;  // no proof: both ends are ours
    transport::NytTransportConfig config;
    config.config = transport::nyt::linkNytConfig();
    config.config.congestion_control_type = cc;
    client = facility->CreateNytTransport(&observer, true, 0, std::move(tls), &config);
    auto* nyt = static_cast<transport::nyt::NytTransport*>(client.get());
    nyt->Connect(ip::parseAddress("127.0.0.1", server->port), ip::sockaddr_t{});
    // As the messaging client does: Send takes every byte; the pump keeps
    // the session's unsent bytes near kBulkBacklog.
    pump = shim->CreateTimer([&, nyt] {
      if (!nyt->IsConnected()) return;
      while (written < kBulkTotal && nyt->session()->pending_stream_bytes() < kBulkBacklog) {
        if (nyt->Send(bytes.data(), kBulkChunk) != 0) break;
        written += kBulkChunk;
      }
    }, 1, true);
  });
  done.get_future().wait_for(kBulkLimit);
  uint64_t delivered = 0;
  bulkOn(serverQueue, [&] {
    delivered = server->received;
    server->done = nullptr;
  });
  bulkOn(main, [&] {
    pump.reset();
    client.reset();
    facility.reset();
    shim.reset();
    engine.reset();
  });
  bulkOn(serverQueue, [&] { server.reset(); });
  xpal_mpq_destroy_wait(serverQueue);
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
  bulkMeasure(state, [&] { return bulkTransfer(cc, encrypted); });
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
