// nyt-bulk: one bulk transfer over the universal transport between two
// processes, for the network bench (scripts/netbench), which runs the two
// ends in network namespaces joined by a shaped link.
//
//   nyt-bulk server IP PORT BYTES bbr|cubic
//   nyt-bulk client IP PORT BYTES bbr|cubic plain|encrypted
//
// The server prints one line, "goodput MB_PER_S MB/s BYTES bytes MS ms",
// timed from its first received byte to its last, and exits 0 once BYTES
// have arrived; the client prints the median of the session's smoothed RTT
// sampled every 50 ms. Both ends give up after 600 s (exit 1).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nyt_bulk_peer.h"
#include "xpal/xpal.h"

namespace {

constexpr auto kGiveUp = std::chrono::seconds(600);

int usage() {
  std::fprintf(stderr,
               "usage: nyt-bulk server IP PORT BYTES bbr|cubic\n"
               "       nyt-bulk client IP PORT BYTES bbr|cubic plain|encrypted\n");
  return 2;
}

bool parseCc(const char* text, int* cc) {
  if (std::strcmp(text, "bbr") == 0) {
    *cc = zorva::nyt::kBBRv1;
  } else if (std::strcmp(text, "cubic") == 0) {
    *cc = zorva::nyt::kCubicBytes;
  } else {
    return false;
  }
  return true;
}

int runServer(const sockaddr_in& bind, uint64_t total, int cc) {
  const int queue = xpal_mpq_create(0, 0, "nyt-bulk-server", nullptr, nullptr, nullptr);
  std::unique_ptr<zorva::bench::BulkServer> server;
  std::promise<void> done;
  uint16_t port = 0;
  zorva::bench::bulkOn(queue, [&] {
    server = std::make_unique<zorva::bench::BulkServer>(queue, cc, total, bind);
    server->done = &done;
    port = server->port;
  });
  if (port == 0) {
    std::fprintf(stderr, "nyt-bulk: cannot bind the server socket\n");
    return 1;
  }
  std::fprintf(stderr, "nyt-bulk: listening on port %u\n", port);
  const bool finished = done.get_future().wait_for(kGiveUp) == std::future_status::ready;
  uint64_t received = 0;
  uint64_t first = 0;
  zorva::bench::bulkOn(queue, [&] {
    received = server->received;
    first = server->firstByteNs;
    server->done = nullptr;
  });
  const uint64_t last = xpal_tick_ns();
  // The last acknowledgements go out before the session closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  zorva::bench::bulkOn(queue, [&] { server.reset(); });
  xpal_mpq_destroy_wait(queue);
  const double ms = static_cast<double>(last - first) / 1e6;
  std::printf("goodput %.2f MB/s %llu bytes %.0f ms\n", ms > 0 ? static_cast<double>(received) / 1e3 / ms : 0.0,
              static_cast<unsigned long long>(received), ms);
  return finished ? 0 : 1;
}

int runClient(const std::string& ip, uint16_t port, uint64_t total, int cc, bool encrypted) {
  const int main = xpal_mpq_main();
  zorva::bench::BulkClient client;
  zorva::bench::bulkOn(main, [&] { client.start(ip, port, cc, encrypted, total); });
  // The sender stops once every byte is handed over and the peer's
  // acknowledgements have drained the session, or on a link error.
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  bool ok = false;
  std::vector<int64_t> rtts;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int connected = 0;
    uint64_t written = 0;
    int64_t unsent = 0;
    zorva::bench::bulkOn(main, [&] {
      connected = client.connected();
      written = client.written();
      unsent = client.unsent();
      if (connected > 0) rtts.push_back(client.smoothedRttUs());
    });
    if (connected < 0) break;
    if (written >= total && unsent == 0) {
      // Leave the session up while the last packets and their resends reach
      // the server; it exits first.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ok = true;
      break;
    }
  }
  zorva::bench::bulkOn(main, [&] { client.stop(); });
  if (!rtts.empty()) {
    std::sort(rtts.begin(), rtts.end());
    std::printf("smoothed rtt median %lld us\n", static_cast<long long>(rtts[rtts.size() / 2]));
  }
  if (!ok) std::fprintf(stderr, "nyt-bulk: the transfer did not complete\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return usage();
  const std::string role = argv[1];
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const long port = std::strtol(argv[3], nullptr, 10);
  const unsigned long long total = std::strtoull(argv[4], nullptr, 10);
  int cc = 0;
  if (inet_pton(AF_INET, argv[2], &address.sin_addr) != 1 || port < 0 || port > 65535 || total == 0 ||
      !parseCc(argv[5], &cc)) {
    return usage();
  }
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (xpal_main_get() <= 0) {
    std::fprintf(stderr, "nyt-bulk: no main queue\n");
    return 1;
  }
  int rc = 2;
  if (role == "server" && argc == 6) {
    rc = runServer(address, total, cc);
  } else if (role == "client" && argc == 7 && port > 0) {
    const std::string mode = argv[6];
    if (mode == "plain" || mode == "encrypted") rc = runClient(argv[2], static_cast<uint16_t>(port), total, cc,
                                                               mode == "encrypted");
    else rc = usage();
  } else {
    rc = usage();
  }
  xpal_main_put();
  return rc;
}
