// Bulk transfer through the library entry: two session builders (a client
// and a server), 64 MiB on one reliable stream in 16 KiB writes. Two rows
// of ours: "SessionBulk" on loopback UDP through the test host on the real
// clock (kernel, sockets and timer wake-ups included), "SessionBulkInMemory"
// on the in-memory link and virtual clock the anchor runs on (1 ms each way,
// no loss), the session given that link and clock through its own platform
// and transport seam. Each reports CPU time per byte (the whole process: on
// UDP the queue thread does the work) and MB/s, the in-memory row also the
// allocations per write; its "Packet1200" form caps datagrams at the
// anchor's 1200 bytes. The anchor row, named "Ngtcp2", moves the same
// bytes on one ngtcp2 stream. Every row runs one untimed transfer first, so
// that no row pays the process's heap growth and page faults for the others.
#include <benchmark/benchmark.h>

#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "fakes/sim_platform.h"
#include "fakes/udp_test_host.h"
#include "ngtcp2_harness.h"
#include "nyt_bench_wire.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/network/session_builder.h"
#include "nyt/stream/reliable_stream.h"
#include "xpal/xpal.h"

namespace zorva::nyt {
namespace {

constexpr uint64_t kBenchSessionTotal = 64ull << 20;
constexpr uint32_t kBenchSessionChunk = 16384;

double BenchSessionCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

class BenchSessionFactory : public StreamFactory {
 public:
  std::unique_ptr<StreamBase> CreateStream(uint16_t id, StreamOwner* owner, uint16_t type, const MetaBytes& meta,
                                           const TransportClock* clock, uint8_t direction, std::optional<uint16_t>,
                                           uint32_t bidi) override {
    const uint64_t pairing = (bidi & 0xFF) != 0 ? (1u | (uint64_t{bidi >> 16} << 16)) : 0;
    const uint64_t b = 32768 | (uint64_t{32768} << 32);
    const uint64_t d = 16777216 | (uint64_t{1} << 32);
    return std::make_unique<ReliableStream>(id, owner, type, meta, clock, direction, pairing, b,
                                            ReliableStream::kMaxWriterCache, d);
  }
  uint32_t ReservedOverhead() const override { return 50; }
};

struct BenchSessionEnd : public SessionBuilderVisitor, public SessionVisitor {
  void OnSessionCreated(std::unique_ptr<Session>& s, const std::string&) override {
    session = s.release();
    session->SetVisitor(this);
    if (on_session) on_session();
  }
  void OnIncomingStream(StreamBase* stream) override {
    stream->SetFrameCallback([this](BufferSlice& data) {
      received += data.length();
      if (received >= kBenchSessionTotal && done) {
        std::promise<void>* p = done;
        done = nullptr;
        p->set_value();
      }
      return true;
    }, 0);
  }
  SessionBuilder* builder = nullptr;
  Session* session = nullptr;
  uint64_t received = 0;
  std::promise<void>* done = nullptr;
  std::function<void()> on_session;
};

void BenchSessionTrampoline(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  (*reinterpret_cast<std::function<void()>*>(argv[0]))();
}

void BenchSessionOnQueue(int qid, std::function<void()> fn) {
  xpal_mpq_call(qid, 0, "nyt-session-bench", &BenchSessionTrampoline, 1, reinterpret_cast<uintptr_t>(&fn));
}

// Moves `total` bytes client to server; returns the bytes delivered.
uint64_t BenchSessionTransfer() {
  const int qid = xpal_mpq_create(0, 0, "nyt-session-bench", nullptr, nullptr, nullptr);
  BenchSessionFactory factory;
  BenchSessionEnd client, server;
  std::promise<void> done;
  server.done = &done;
  std::unique_ptr<RepeatingTimer> pump;
  StreamBase* stream = nullptr;
  uint64_t written = 0;
  std::vector<uint8_t> bytes(kBenchSessionChunk, 0x5A);
  udp::XpalPlatform timer_source(qid, 3);  // makes the pump's timer only
  BenchSessionOnQueue(qid, [&] {
    NytConfig config;
    config.crypto_config = CryptoConfig();
    config.crypto_config->authenticated_encryption_algorithm = kTagAESG;
    config.crypto_config->key_exchange_algorithm = kTagP256;
    Endpoint server_address;
    for (BenchSessionEnd* end : {&client, &server}) {
      std::unique_ptr<Platform> platform(new udp::XpalPlatform(qid, end == &client ? 1 : 2));
      auto* udp = new udp::UdpTransport(qid);
      if (end == &server) server_address = udp->local();
      std::unique_ptr<PacketTransport> transport(udp);
      end->builder = CreateSessionBuilder(platform, transport, &factory, end, &config, nullptr, nullptr, nullptr,
                                          nullptr, 0);
    }
    client.on_session = [&] {
      stream = client.session->CreateOutgoingStream(2, {});
      pump = timer_source.CreateTimer();
      pump->Start(1, [&] {
        while (stream != nullptr && written < kBenchSessionTotal &&
               stream->GetWritableBytes() >= kBenchSessionChunk) {
          BufferChain chain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), kBenchSessionChunk)));
          if (WriteResultCode(stream->Write(std::move(chain), 0, 0, 0)) != WriteResult::kOk) break;
          written += kBenchSessionChunk;
        }
      });
    };
    client.builder->Connect(server_address, ConnectOptions());
  });
  done.get_future().wait_for(std::chrono::seconds(120));
  uint64_t delivered = 0;
  BenchSessionOnQueue(qid, [&] {
    delivered = server.received;
    server.done = nullptr;
    pump.reset();
    for (BenchSessionEnd* end : {&client, &server}) {
      if (end->session != nullptr) end->session->Release();
      end->builder->Destroy();
    }
  });
  xpal_mpq_destroy_wait(qid);
  return delivered;
}

struct BenchSessionCounts {
  uint64_t writes = 0;
  uint64_t link_copies = 0;  // the link's own allocations
  uint64_t forward = 0;      // datagrams client to server
};

// Moves the bytes client to server over the in-memory link on virtual time
// in datagrams of at most `packet_size` bytes (0: the session's default);
// returns the bytes delivered and counts the writes made.
uint64_t BenchSessionInMemoryTransfer(uint32_t packet_size, BenchSessionCounts* counts) {
  sim::SimPlatform platform(sim::SimPlatformOptions::HostMode());
  platform.AddRef();  // lives on this stack; the builders' references never free it
  const Endpoint client_address = Endpoint::FromName(11), server_address = Endpoint::FromName(21);
  sim::BenchWire wire(platform, 1000, {client_address}, {server_address});
  BenchSessionFactory factory;
  BenchSessionEnd client, server;
  NytConfig config;
  config.crypto_config = CryptoConfig();
  config.crypto_config->authenticated_encryption_algorithm = kTagAESG;
  config.crypto_config->key_exchange_algorithm = kTagP256;
  if (packet_size != 0) config.max_packet_size = packet_size;
  for (BenchSessionEnd* end : {&client, &server}) {
    std::unique_ptr<Platform> p(&platform);
    platform.AddRef();
    std::unique_ptr<PacketTransport> t(end == &client ? wire.a() : wire.b());
    end->builder = CreateSessionBuilder(p, t, &factory, end, &config, nullptr, nullptr, nullptr, nullptr, 0);
  }
  StreamBase* stream = nullptr;
  client.on_session = [&] { stream = client.session->CreateOutgoingStream(2, {}); };
  client.builder->Connect(server_address, ConnectOptions());
  // Every write shares one block of the bytes, as the anchor hands the same
  // buffer to every write: neither row pays a copy the application makes.
  std::vector<uint8_t> bytes(kBenchSessionChunk, 0x5A);
  const BufferSlice payload(BufferBlock::CreateFrom(bytes.data(), kBenchSessionChunk));
  uint64_t written = 0;
  const int64_t deadline = platform.now() + 600000000;
  while (server.received < kBenchSessionTotal && platform.now() < deadline) {
    while (stream != nullptr && written < kBenchSessionTotal && stream->GetWritableBytes() >= kBenchSessionChunk) {
      BufferChain chain(payload);
      if (WriteResultCode(stream->Write(std::move(chain), 0, 0, 0)) != WriteResult::kOk) break;
      written += kBenchSessionChunk;
      ++counts->writes;
    }
    wire.Step(1000);
  }
  const uint64_t delivered = server.received;
  counts->link_copies = wire.carried();
  counts->forward = wire.datagrams();
  for (BenchSessionEnd* end : {&client, &server}) {
    if (end->session != nullptr) end->session->Release();
  }
  platform.RunFor(100000);
  for (BenchSessionEnd* end : {&client, &server}) end->builder->Destroy();
  platform.RunFor(100000);
  return delivered;
}

// Runs `transfer` once untimed, then once per iteration, and reports CPU per
// byte and MB/s.
void BenchSessionMeasure(benchmark::State& state, const std::function<uint64_t()>& transfer) {
  transfer();
  uint64_t delivered = 0;
  double cpu = 0;
  int64_t wall = 0;
  for (auto _ : state) {
    const double start = BenchSessionCpuNs();
    const auto t0 = std::chrono::steady_clock::now();
    delivered += transfer();
    wall += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    cpu += BenchSessionCpuNs() - start;
  }
  state.counters["ns_per_byte"] = delivered > 0 ? cpu / static_cast<double>(delivered) : 0;
  state.counters["MB_per_s"] = wall > 0 ? static_cast<double>(delivered) / static_cast<double>(wall) : 0;
  state.counters["delivered_MiB"] = static_cast<double>(delivered) / state.iterations() / (1 << 20);
}

void BM_SessionBulk(benchmark::State& state) {
  state.SetLabel("loopback UDP, real clock");
  BenchSessionMeasure(state, BenchSessionTransfer);
}
BENCHMARK(BM_SessionBulk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// allocs_per_write counts every allocation of the transfer (handshake and
// teardown included) but the link's copy of each datagram, per 16 KiB write.
void BM_SessionBulkInMemory(benchmark::State& state, uint32_t packet_size) {
  state.SetLabel("in-memory link, virtual clock");
  BenchSessionCounts counts;
  uint64_t allocations = 0;
  BenchSessionMeasure(state, [&] {
    counts = BenchSessionCounts();
    const uint64_t before = benchAllocations();
    const uint64_t delivered = BenchSessionInMemoryTransfer(packet_size, &counts);
    allocations = benchAllocations() - before - counts.link_copies;
    return delivered;
  });
  state.counters["allocs_per_write"] =
      counts.writes > 0 ? static_cast<double>(allocations) / static_cast<double>(counts.writes) : 0;
  // Datagrams the server sent back (acknowledgements) per one it received.
  state.counters["back_per_forward"] =
      counts.forward > 0 ? static_cast<double>(counts.link_copies - counts.forward) / static_cast<double>(counts.forward)
                         : 0;
}
BENCHMARK_CAPTURE(BM_SessionBulkInMemory, DefaultPacket, 0u)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Datagrams of at most the anchor's 1200 bytes: as many packets to seal,
// send, open and acknowledge per byte as the anchor has.
BENCHMARK_CAPTURE(BM_SessionBulkInMemory, Packet1200, 1200u)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ngtcp2SessionBulk(benchmark::State& state) {
  state.SetLabel("in-memory link, virtual clock");
  BenchSessionMeasure(state, [] { return bench_ngtcp2::Transfer(kBenchSessionTotal); });
}
BENCHMARK(BM_Ngtcp2SessionBulk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorva::nyt

BENCHMARK_MAIN();
