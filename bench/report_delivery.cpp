// Report delivery's hot path: items from GenericReportService::sendReport
// over a loopback UDP link to the fake report server, until its acks take
// them out of the cache (BM_ReportSendAck), beside the same report frames
// sent from a plain UDP socket to a libuv loop thread that echoes them
// (BM_UvUdpEcho), in the same run. One iteration: a batch of kReportBenchBatch
// items, all acknowledged (or echoed) before the next batch.
//
// Run: bench_report_delivery --benchmark_counters_tabular=true
//        --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
// and compare medians: both rows wait on other threads' wake-ups, so on a
// shared machine the load of the moment moves each figure twofold and more;
// interleaved repetitions give both rows the same moments.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "engine_bench_shim.h"
#include "fakes/fake_report_server.h"
#include "report/generic_report_service.h"
#include "report/report_clock.h"
#include "report/report_log_sink.h"
#include "report/report_packet_header.h"
#include "report/report_transport_helper.h"
#include "transport/transport_facility.h"
#include "uv_loop_thread.h"
#include "xpal/xpal.h"

namespace {

using ReportBenchClock = std::chrono::steady_clock;
constexpr int kReportBenchBatch = 32;
constexpr uint32_t kReportBenchVendor = 11;

[[noreturn]] void reportBenchDie(const char* what) {
  std::fprintf(stderr, "bench_report_delivery: %s\n", what);
  std::abort();
}

std::string reportBenchPayload(size_t size) { return std::string(size, 'r'); }

// The frame a link sends for an item of `size` bytes.
std::string reportBenchFrame(size_t size, uint32_t seq) {
  zorva::report::ReportPacketHeader h;
  h.type = 4;
  h.qos = 1;
  h.seq = seq;
  h.vendorId = kReportBenchVendor;
  return zorva::report::encodeReportPacket(h, reportBenchPayload(size));
}

// Quiet: the service's log lines are not what is measured.
class ReportBenchLog : public zorva::report::ReportLogSink {
 public:
  void write(int, const std::string&) override {}
};

// Counts acks and connections; runs on the main queue, read by the
// benchmark thread.
class ReportBenchObserver : public zorva::report::IReportServiceObserver {
 public:
  void onReportAck(const zorva::report::ReportPacketHeader&) override {
    acks.fetch_add(1, std::memory_order_release);
  }
  void onReportLinkConnected() override { connected.store(true, std::memory_order_release); }
  std::atomic<int64_t> acks{0};
  std::atomic<bool> connected{false};
};

// The main queue, an engine, a facility and a generic report service with
// one UDP link to `port`.
class ReportBenchRig {
 public:
  explicit ReportBenchRig(uint16_t port) {
    if (xpal_main_get() <= 0) reportBenchDie("main queue");
    main_ = xpal_mpq_main();
    onMain([&] {
      engine_ = std::make_unique<zorva::commons::IoEngine>();
      shim_ = std::make_shared<zorva::bench::EngineBenchShim>(*engine_);
      facility_ = std::make_unique<transport::TransportFacility>(shim_);
      helper_ = std::make_unique<zorva::report::ReportTransportHelper>(facility_.get());
      service_ = std::make_unique<zorva::report::GenericReportService>(*helper_, clock_, nullptr, log_);
      service_->config().linkType = zorva::report::kReportLinkUdp;
      service_->config().useLinkTypePort = 0;
      // The 1300-byte items must survive the resend at connection, which
      // drops items over the default 1200 bytes.
      service_->config().maxItemLength = 1400;
      service_->setObserver(&observer_);
      service_->refreshServers({{"127.0.0.1", port}}, zorva::report::kReportSourceDns);
    });
  }
  ~ReportBenchRig() {
    onMain([&] {
      service_.reset();
      helper_.reset();
      facility_.reset();
      shim_.reset();
      engine_.reset();
    });
    xpal_main_put();
  }
  void onMain(const std::function<void()>& fn) {
    zorva::base::callOnQueue(main_, 0, "bench", [&](uint64_t, void*) { fn(); });
  }
  // The first item activates the link; true once it is connected and that
  // item acknowledged.
  bool start(const std::string& payload) {
    sendBatch(payload, 1);
    return waitAcks(1, std::chrono::seconds(5));
  }
  void sendBatch(const std::string& payload, int count) {
    onMain([&] {
      for (int i = 0; i < count; ++i) {
        service_->sendReport(zorva::report::ReportItem::make(
            payload, clock_.wallSeconds(), 0, zorva::report::kReportKindEvent, kReportBenchVendor));
      }
    });
    sent_ += count;
  }
  // Until every item sent is acknowledged; false on a stall (the lost ones
  // wait in the cache for the next resend).
  bool waitAcks(int64_t target, std::chrono::milliseconds limit) {
    const auto deadline = ReportBenchClock::now() + limit;
    while (observer_.acks.load(std::memory_order_acquire) < target) {
      if (ReportBenchClock::now() > deadline) return false;
      // Leaves the core to the queues that carry the items (the echo
      // anchor blocks in poll the same way).
      std::this_thread::yield();
    }
    return true;
  }
  int64_t sent() const { return sent_; }
  uint64_t cached() {
    uint64_t n = 0;
    onMain([&] { n = service_->cachedItemCount(); });
    return n;
  }

 private:
  int main_ = 0;
  std::unique_ptr<zorva::commons::IoEngine> engine_;
  std::shared_ptr<zorva::bench::EngineBenchShim> shim_;
  std::unique_ptr<transport::TransportFacility> facility_;
  std::unique_ptr<zorva::report::ReportTransportHelper> helper_;
  zorva::report::ReportClock clock_;
  ReportBenchLog log_;
  ReportBenchObserver observer_;
  std::unique_ptr<zorva::report::GenericReportService> service_;
  int64_t sent_ = 0;
};

void BM_ReportSendAck(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  zorva::testing::FakeReportServer::Options options;
  options.keepPackets = false;
  zorva::testing::FakeReportServer server(options);
  ReportBenchRig rig(server.udpPort());
  const std::string payload = reportBenchPayload(size);
  if (!rig.start(payload)) {
    state.SkipWithError("the link did not connect");
    return;
  }
  int64_t items = 0;
  int64_t stalls = 0;
  for (auto _ : state) {
    rig.sendBatch(payload, kReportBenchBatch);
    if (!rig.waitAcks(rig.sent(), std::chrono::seconds(2))) {
      ++stalls;
      break;
    }
    items += kReportBenchBatch;
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(items * static_cast<int64_t>(reportBenchFrame(size, 0).size()));
  state.counters["stalls"] = static_cast<double>(stalls);
  state.counters["left_cached"] = static_cast<double>(rig.cached());
}

#ifdef ZP_HAVE_LIBUV

// A UDP socket on a libuv loop thread that sends every datagram back.
class ReportUvEcho {
 public:
  ReportUvEcho() {
    uv_udp_init(loop_.loop(), &udp_);
    udp_.data = this;
    sockaddr_in a{};
    uv_ip4_addr("127.0.0.1", 0, &a);
    if (uv_udp_bind(&udp_, reinterpret_cast<const sockaddr*>(&a), 0) != 0) reportBenchDie("uv bind");
    sockaddr_in bound{};
    int len = sizeof(bound);
    uv_udp_getsockname(&udp_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    uv_udp_recv_start(&udp_, &ReportUvEcho::alloc, &ReportUvEcho::onRead);
    closer_ = loop_.addAsync(this, [](uv_async_t* h) {
      auto* self = static_cast<ReportUvEcho*>(h->data);
      uv_close(reinterpret_cast<uv_handle_t*>(&self->udp_),
               [](uv_handle_t* u) { static_cast<ReportUvEcho*>(u->data)->closed_ = true; });
    });
    loop_.start();
  }
  ~ReportUvEcho() {
    uv_async_send(closer_);
    while (!closed_.load()) std::this_thread::yield();
  }
  uint16_t port() const { return port_; }

 private:
  static void alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
    auto* self = static_cast<ReportUvEcho*>(h->data);
    *buf = uv_buf_init(self->buffer_, sizeof(self->buffer_));
  }
  static void onRead(uv_udp_t* udp, ssize_t n, const uv_buf_t* buf, const sockaddr* from, unsigned) {
    if (n <= 0 || from == nullptr) return;
    uv_buf_t out = uv_buf_init(buf->base, static_cast<unsigned>(n));
    uv_udp_try_send(udp, &out, 1, from);
  }

  zorva::bench::UvLoopThread loop_;
  uv_udp_t udp_;
  uv_async_t* closer_ = nullptr;
  std::atomic<bool> closed_{false};
  uint16_t port_ = 0;
  char buffer_[65536];
};

void BM_UvUdpEcho(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  ReportUvEcho echo;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(echo.port());
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    reportBenchDie("echo socket");
  }
  const std::string frame = reportBenchFrame(size, 0);
  char in[65536];
  int64_t items = 0;
  int64_t stalls = 0;
  for (auto _ : state) {
    for (int i = 0; i < kReportBenchBatch; ++i) ::send(fd, frame.data(), frame.size(), 0);
    int back = 0;
    while (back < kReportBenchBatch) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      if (::recv(fd, in, sizeof(in), 0) > 0) ++back;
    }
    if (back < kReportBenchBatch) ++stalls;
    items += back;
  }
  ::close(fd);
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(items * static_cast<int64_t>(frame.size()));
  state.counters["stalls"] = static_cast<double>(stalls);
}

BENCHMARK(BM_UvUdpEcho)->Arg(100)->Arg(1300)->UseRealTime();

#endif  // ZP_HAVE_LIBUV

BENCHMARK(BM_ReportSendAck)->Arg(100)->Arg(1300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
