// Framed-packet round trips over loopback TCP: through tcp_client on an xpal
// queue (the epoll reactor, the queue hand-off, framing and packing) beside a
// plain blocking socket, both against the same plain echo thread, in the same
// run. Each benchmark iteration is a batch of round trips; compare items/s.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/packer.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "commons/io/tcp_client.h"
#include "xpal/xpal.h"

namespace {

using zorva::commons::IoEngine;
using zorva::commons::packetFrameLength;
using zorva::commons::tcp_client;
using zorva::commons::TcpClientCallbacks;

constexpr int kBatch = 1000;
constexpr size_t kBody = 100;

// A message with a raw body.
struct Blob : commons::packet {
  explicit Blob(std::string bytes) : packet(7, 1), body(std::move(bytes)) {}
  void marshall(commons::packer& pk) const override {
    packet::marshall(pk);
    pk.pushRaw(body.data(), body.size());
  }
  std::string body;
};

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Echoes whatever each accepted connection sends, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        noDelay(fd);
        std::thread([fd] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
              ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void BM_PlainBlockingSocketRoundTrip(benchmark::State& state) {
  EchoServer echo;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(echo.port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  noDelay(fd);
  commons::packer pk;
  Blob message(std::string(kBody, 'x'));
  char buf[4096];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      pk.reset();
      message.pack(pk);
      ::send(fd, pk.message(), pk.length(), MSG_NOSIGNAL);
      // Read one whole frame back, as a framing reader would.
      size_t have = 0;
      int want = 0;
      while (want == 0 || have < static_cast<size_t>(want)) {
        ssize_t n = ::recv(fd, buf + have, sizeof(buf) - have, 0);
        if (n <= 0) {
          state.SkipWithError("echo closed");
          break;
        }
        have += static_cast<size_t>(n);
        want = packetFrameLength(reinterpret_cast<uint8_t*>(buf), have);
      }
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ::close(fd);
}
BENCHMARK(BM_PlainBlockingSocketRoundTrip)->UseRealTime();

// Drives batches of round trips entirely on the main queue: each received
// frame sends the next message; the benchmark thread waits per batch only.
class TcpClientDriver {
 public:
  explicit TcpClientDriver(uint16_t port) : message_(std::string(kBody, 'x')) {
    xpal_main_get();
    qid_ = xpal_mpq_main();
    onMain([&] {
      engine_ = std::make_unique<IoEngine>();
      TcpClientCallbacks cb;
      cb.frameLength = packetFrameLength;
      cb.onConnect = [this](tcp_client*, bool ok) { signal(ok ? 1 : -1); };
      cb.onData = [this](tcp_client* c, const uint8_t*, size_t length) {
        if (length == 0) {
          signal(-1);
          return;
        }
        if (--left_ > 0) {
          c->sendMessage(message_);
        } else {
          signal(1);
        }
      };
      client_ = engine_->createTcpClient(ip::parseAddress("127.0.0.1", port), cb, false);
      client_->connect();
    });
    connected_ = wait() > 0;
  }
  ~TcpClientDriver() {
    onMain([&] {
      client_.reset();
      engine_.reset();
    });
    xpal_main_put();
  }
  bool connected() const { return connected_; }

  // Runs `count` round trips; false when the connection failed.
  bool run(int count) {
    onMain([&] {
      left_ = count;
      client_->sendMessage(message_);
    });
    return wait() > 0;
  }

 private:
  void onMain(const std::function<void()>& fn) {
    zorva::base::callOnQueue(qid_, 0, "bench", [&](uint64_t, void*) { fn(); });
  }
  void signal(int v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      result_ = v;
    }
    cv_.notify_one();
  }
  int wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return result_ != 0; });
    return std::exchange(result_, 0);
  }

  int qid_ = 0;
  Blob message_;
  std::unique_ptr<IoEngine> engine_;
  std::unique_ptr<tcp_client> client_;
  int left_ = 0;  // main queue only
  std::mutex mu_;
  std::condition_variable cv_;
  int result_ = 0;
  bool connected_ = false;
};

void BM_TcpClientRoundTrip(benchmark::State& state) {
  EchoServer echo;
  TcpClientDriver driver(echo.port());
  if (!driver.connected()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!driver.run(kBatch)) {
      state.SkipWithError("connection lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TcpClientRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
