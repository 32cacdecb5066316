// Framed packets through INetworkTransport over loopback UDP, TCP and TLS,
// each beside a plain socket (and, for TLS, a plain OpenSSL SSL_write /
// SSL_read pair) moving the same frames to the same kind of echo peer in the
// same run. One iteration sends a batch of frames and waits for all of them
// to come back.
//
// Run: bench_transport --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "engine_bench_shim.h"
#include "transport/engine_platform.h"
#include "transport/platform_shim.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"

namespace {

using Clock = std::chrono::steady_clock;
// Frames in flight per iteration. Every runner below uses the same count, so a row measures a
// window of 32 frames rather than single round trips, and the rows stay comparable.
constexpr int kBatch = 32;

// Ends the whole process, not one row, and abort runs no destructors. Failures that should cost
// only one row go through SkipWithError instead, as in runTransport.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_transport: %s\n", what);
  std::abort();
}

// ---- loopback echo peers ----------------------------------------------------------------

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int loopbackSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind and peers never collide on a fixed
  // number; boundPort reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("bind");
  return fd;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return, where a SIGPIPE would otherwise end the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A self-signed P-256 certificate for the TLS echo peer (the transport
// under test accepts it explicitly).
SSL_CTX* serverContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour ago to one hour ahead, so a small clock difference does not put the start
  // in the future.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate: the entry is added in place and the name must not be
  // freed. Using it as issuer too is what makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench.invalid"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signing comes after every field is set, because the signature covers them all. The return
  // value is the signature's length, with 0 for failure.
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("certificate");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key, so these two are released
  // here; the caller owns only the context.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Echoes every byte (TCP, optionally TLS) or datagram (UDP) back to its
// sender until destroyed.
class EchoPeer {
 public:
  enum Kind { kUdp, kTcp, kTls };

  explicit EchoPeer(Kind kind) : kind_(kind) {
    fd_ = loopbackSocket(kind == kUdp ? SOCK_DGRAM : SOCK_STREAM);
    port_ = boundPort(fd_);
    if (kind != kUdp && ::listen(fd_, 8) != 0) die("listen");
    if (kind == kTls) ctx_ = serverContext();
    // Started last: the thread reads fd_, kind_ and ctx_ at once, so all of them must be set
    // before it runs.
    thread_ = std::thread([this] { kind_ == kUdp ? runUdp() : runAccept(); });
  }
  ~EchoPeer() {
    // The order matters. The accept thread is joined first because it alone appends to workers_;
    // after that the vector is stable and can be walked. The listening socket and the TLS context
    // go last, when no thread can still use them.
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms limit bounds how long an idle loop goes without looking at stop_. A closed
    // connection also makes poll return above 0, so the read that follows sees the end and leaves
    // its loop.
    return ::poll(&p, 1, 20) > 0;
  }
  void runUdp() {
    // Must hold a whole datagram, since recvfrom cuts off what does not fit; the largest UDP row
    // has a 1000-byte body plus its header.
    uint8_t buf[2048];
    while (!stop_) {
      if (!readable(fd_)) continue;
      sockaddr_storage from{};
      // Set anew for each datagram, because recvfrom overwrites it with the length of the sender's
      // address.
      socklen_t len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void runAccept() {
    while (!stop_) {
      if (!readable(fd_)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      // Without this, Nagle's algorithm could hold back small echoes until earlier ones are
      // acknowledged, and the row would time that delay.
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // The worker gets the descriptor by value and owns it from here on; serveTcp and serveTls
      // each close it.
      workers_.emplace_back([this, c] { kind_ == kTls ? serveTls(c) : serveTcp(c); });
    }
  }
  void serveTcp(int c) {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      if (!readable(c)) continue;
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0 || !writeAll(c, buf.data(), static_cast<size_t>(n))) break;
    }
    ::close(c);
  }
  void serveTls(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::vector<uint8_t> buf(65536);
      while (!stop_) {
        // poll sees only the socket, while OpenSSL may already hold decrypted bytes that were not
        // handed out. Those are read first, or the loop would wait on a socket with nothing more
        // to come.
        if (SSL_pending(ssl) == 0 && !readable(c)) continue;
        const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0 || SSL_write(ssl, buf.data(), n) != n) break;
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  Kind kind_;
  int fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// ---- frames -------------------------------------------------------------------------------

struct RawPacket : commons::packet {
  // `size` is the body alone. The packed frame is longer by its header, so byte rates are worked
  // out from frameOf(size).size().
  RawPacket(size_t size) : packet(410, 100), body(size, 0x5a) {}
  void marshall(commons::packer& pk) const override {
    packet::marshall(pk);
    pk.pushRaw(body.data(), body.size());
  }
  std::vector<uint8_t> body;
};

std::vector<uint8_t> frameOf(size_t bodySize) {
  // Packs the same packet the transport sends, so the plain sockets move identical bytes. The
  // result is a copy because the packer's buffer ends with this function.
  commons::packer pk;
  RawPacket(bodySize).pack(pk);
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

// Frames read from a byte stream (two-byte prefix only; the bench frames are
// small).
size_t countFrames(std::vector<uint8_t>& stream) {
  size_t frames = 0;
  size_t off = 0;
  while (stream.size() - off >= 2) {
    // The prefix is little-endian and counts itself: 0x74 0x00 means 116 bytes in all. With 250
    // bytes buffered, two such frames are counted, off reaches 232, and the 18 bytes left are
    // fewer than 116, so they stay at the front for the next call.
    const size_t total = stream[off] | (stream[off + 1] << 8);
    if (stream.size() - off < total) break;
    off += total;
    ++frames;
  }
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(off));
  return frames;
}

// ---- the platform --------------------------------------------------------------------------

using BenchShim = zorva::bench::EngineBenchShim;

// Counts the frames that come back; runs on the main queue.
class Counter : public transport::INetworkTransportObserver {
 public:
  void OnConnect(transport::INetworkTransport*, bool ok) override { connected = ok ? 1 : -1; }
  void OnError(transport::INetworkTransport*, int) override { connected = -1; }
  void OnPacket(transport::INetworkTransport*, commons::unpacker&, uint16_t, uint16_t) override {
    received.fetch_add(1, std::memory_order_release);
  }
  // 0 while pending, 1 once connected, -1 after a failed connect or any error; open() waits for it
  // to leave 0.
  std::atomic<int> connected{0};
  std::atomic<int64_t> received{0};
};

// The main queue, an engine, a shim and a facility for one benchmark.
class TransportRig {
 public:
  TransportRig() {
    if (xpal_main_get() <= 0) die("main queue");
    main_ = xpal_mpq_main();
    // Each object is built from the one before it, so the destructor resets them in reverse, the
    // transport first, also on the main queue.
    onMain([&] {
      engine_ = std::make_unique<zorva::commons::IoEngine>();
      shim_ = std::make_shared<BenchShim>(*engine_);
      facility_ = std::make_unique<transport::TransportFacility>(shim_);
    });
  }
  ~TransportRig() {
    onMain([&] {
      transport_.reset();
      facility_.reset();
      shim_.reset();
      engine_.reset();
    });
    xpal_main_put();
  }
  void onMain(const std::function<void()>& fn) {
    // `fn` is captured by reference, often to a temporary, so this relies on the task having run
    // by the time callOnQueue returns.
    zorva::base::callOnQueue(main_, 0, "bench", [&](uint64_t, void*) { fn(); });
  }
  bool open(EchoPeer::Kind kind, uint16_t port) {
    onMain([&] {
      if (kind == EchoPeer::kUdp) {
        transport_ = facility_->CreateUdpTransport(&counter_, true, nullptr, 1);
      } else {
        // Plain TCP and TLS share one factory call; only this option tells them apart.
        transport::TlsOptions options(kind == EchoPeer::kTls ? 1 : 0);
        options.acceptAnyCertificate = 1;
        transport_ = facility_->CreateTcpTransport(&counter_, true, std::move(options));
      }
      transport_->Connect(ip::parseAddress("127.0.0.1", port), ip::sockaddr_t{});
    });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (counter_.connected == 0 && Clock::now() < deadline) std::this_thread::yield();
    // A timeout leaves the value at 0 and a failure makes it -1, so both return false.
    return counter_.connected == 1;
  }
  // Sends `count` frames and waits until they are back; false on a stall.
  bool roundTrip(const RawPacket& p, int count) {
    // Taken before sending, or early echoes would slip into the baseline. With 64 received and a
    // count of 32, the wait ends at 96.
    const int64_t target = counter_.received.load() + count;
    onMain([&] {
      for (int i = 0; i < count; ++i) transport_->SendPacket(p);
    });
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (counter_.received.load(std::memory_order_acquire) < target) {
      if (Clock::now() > deadline) {
        // Writes off the missing frames so that the next batch does not wait for them: stalled at
        // 90 of 96, the counter moves to 96 and the next target is 128.
        counter_.received = target;
        return false;
      }
    }
    return true;
  }

 private:
  int main_ = 0;
  std::unique_ptr<zorva::commons::IoEngine> engine_;
  std::shared_ptr<BenchShim> shim_;
  std::unique_ptr<transport::TransportFacility> facility_;
  transport::TransportPtr transport_;
  Counter counter_;
};

// Each frame counts once though it travels both ways, and a stalled batch still counts in full, so
// read the rates together with `stalls`.
void report(benchmark::State& state, size_t frameSize, int64_t frames, int64_t stalls) {
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(frameSize));
  state.counters["stalls"] = static_cast<double>(stalls);
}

// ---- through INetworkTransport --------------------------------------------------------------

void runTransport(benchmark::State& state, EchoPeer::Kind kind) {
  const size_t body = static_cast<size_t>(state.range(0));
  // Declared before the rig so that it is destroyed after it: the transport closes while its peer
  // is still running.
  EchoPeer peer(kind);
  TransportRig rig;
  if (!rig.open(kind, peer.port())) {
    state.SkipWithError("connect failed");
    return;
  }
  const RawPacket p(body);
  int64_t frames = 0;
  int64_t stalls = 0;
  for (auto _ : state) {
    if (!rig.roundTrip(p, kBatch)) stalls++;
    frames += kBatch;
  }
  report(state, frameOf(body).size(), frames, stalls);
}

void BM_TransportUdp(benchmark::State& state) { runTransport(state, EchoPeer::kUdp); }
void BM_TransportTcp(benchmark::State& state) { runTransport(state, EchoPeer::kTcp); }
void BM_TransportTls(benchmark::State& state) { runTransport(state, EchoPeer::kTls); }

// ---- plain sockets ---------------------------------------------------------------------------

int connectTo(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // On a UDP socket this sends nothing; it fixes the destination, so plain send and recv work and
  // datagrams from other addresses are dropped.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) die("connect");
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

void BM_PlainUdp(benchmark::State& state) {
  const std::vector<uint8_t> frame = frameOf(static_cast<size_t>(state.range(0)));
  EchoPeer peer(EchoPeer::kUdp);
  const int fd = connectTo(SOCK_DGRAM, peer.port());
  std::vector<uint8_t> buf(2048);
  int64_t frames = 0;
  int64_t stalls = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) ::send(fd, frame.data(), frame.size(), 0);
    for (int got = 0; got < kBatch;) {
      // The same two-second limit as roundTrip. A lost datagram never comes back, so the rest of
      // the batch is given up and counted as one stall.
      if (!waitReadable(fd, 2000)) {
        stalls++;
        break;
      }
      if (::recv(fd, buf.data(), buf.size(), 0) > 0) got++;
    }
    frames += kBatch;
  }
  ::close(fd);
  report(state, frame.size(), frames, stalls);
}

void BM_PlainTcp(benchmark::State& state) {
  const std::vector<uint8_t> frame = frameOf(static_cast<size_t>(state.range(0)));
  EchoPeer peer(EchoPeer::kTcp);
  const int fd = connectTo(SOCK_STREAM, peer.port());
  // Lives across iterations, because one recv may end in the middle of a frame and countFrames
  // keeps that tail here.
  std::vector<uint8_t> stream;
  std::vector<uint8_t> buf(65536);
  int64_t frames = 0;
  for (auto _ : state) {
    // One send per frame, as the transport sends one frame per call.
    for (int i = 0; i < kBatch; ++i) writeAll(fd, frame.data(), frame.size());
    for (size_t got = 0; got < kBatch;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      stream.insert(stream.end(), buf.data(), buf.data() + n);
      got += countFrames(stream);
    }
    frames += kBatch;
  }
  ::close(fd);
  report(state, frame.size(), frames, 0);
}

void BM_PlainTls(benchmark::State& state) {
  const std::vector<uint8_t> frame = frameOf(static_cast<size_t>(state.range(0)));
  EchoPeer peer(EchoPeer::kTls);
  const int fd = connectTo(SOCK_STREAM, peer.port());
  // A client context does not verify the peer by default, so the self-signed certificate is
  // accepted. The handshake finishes before the timed loop.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("SSL_connect");
  std::vector<uint8_t> stream;
  std::vector<uint8_t> buf(65536);
  int64_t frames = 0;
  for (auto _ : state) {
    // One SSL_write per frame, as the transport writes one frame per send.
    for (int i = 0; i < kBatch; ++i) SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
    for (size_t got = 0; got < kBatch;) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      stream.insert(stream.end(), buf.data(), buf.data() + n);
      got += countFrames(stream);
    }
    frames += kBatch;
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close it.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  report(state, frame.size(), frames, 0);
}

// Wall time is used because the main queue and the echo threads do much of the work, which this
// thread's CPU time would miss. UDP rows stop at 1000 since a 16000-byte body would not fit the
// 2048-byte datagram buffers.
BENCHMARK(BM_PlainUdp)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_TransportUdp)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PlainTcp)->Arg(100)->Arg(1000)->Arg(16000)->UseRealTime();
BENCHMARK(BM_TransportTcp)->Arg(100)->Arg(1000)->Arg(16000)->UseRealTime();
BENCHMARK(BM_PlainTls)->Arg(100)->Arg(1000)->Arg(16000)->UseRealTime();
BENCHMARK(BM_TransportTls)->Arg(100)->Arg(1000)->Arg(16000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
