// ngtcp2-bulk: the network bench's reference transfer, one ngtcp2 stream
// between two processes over real UDP sockets (scripts/netbench), with the
// TLS set-up and callbacks of the benchmarks' in-memory ngtcp2 harness.
//
//   ngtcp2-bulk server IP PORT BYTES bbr|cubic
//   ngtcp2-bulk client IP PORT BYTES bbr|cubic
//
// The server prints "goodput MB_PER_S MB/s BYTES bytes MS ms", timed from
// its first received stream byte to its last, and exits 0 once BYTES have
// arrived; both ends give up after 600 s (exit 1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ngtcp2_harness.h"

namespace {

using bench_ngtcp2::Side;

// Both factors are 64-bit because the product, 6 * 10^11, does not fit 32 bits. run() measures it
// from its own start, so a server's closing rounds come on top of it.
constexpr uint64_t kGiveUpNs = 600ull * 1000000000ull;
constexpr size_t kPayload = 1452;  // an IPv4 datagram of 1480 bytes fits a 1500-byte link

// Every timestamp handed to ngtcp2 comes from here, and its expiry times are compared with this
// clock. It has to be monotonic: a wall clock set back would break the timers and the goodput
// figure.
uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int usage() {
  std::fprintf(stderr,
               "usage: ngtcp2-bulk server IP PORT BYTES bbr|cubic\n"
               "       ngtcp2-bulk client IP PORT BYTES bbr|cubic\n");
  return 2;
}

// One end of the transfer. ngtcp2 keeps a pointer to `self` as its user data, so a Peer must stay
// at one address while its connection lives; run() frees the connection and the TLS session,
// main() closes the socket.
struct Peer {
  int fd = -1;
  bool server = false;
  uint64_t total = 0;
  ngtcp2_cc_algo cc = NGTCP2_CC_ALGO_CUBIC;
  Side self;
  Side remote;  // only its address is used
  bool remoteKnown = false;
  // Stays -1 on the server, and on the client until the handshake is complete; writeOut() sends no
  // stream bytes before it is set.
  int64_t stream = -1;
  // Stream bytes ngtcp2 has taken into packets, not bytes acknowledged; its own retransmissions do
  // not count again.
  uint64_t offered = 0;
  uint64_t firstByteNs = 0;
  uint64_t lastByteNs = 0;
  // Sent over and over from its start, whatever the stream offset. ngtcp2 refers to stream data
  // until it is acknowledged, so this buffer must be neither resized nor changed during a
  // transfer; equal bytes make the reuse harmless.
  std::vector<uint8_t> data = std::vector<uint8_t>(64 * 1024, 0x5A);
};

ngtcp2_settings settingsFor(const Peer& peer, uint64_t now) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.cc_algo = peer.cc;
  settings.max_tx_udp_payload_size = kPayload;
  // Without this ngtcp2 holds packets to its smaller default size until path MTU discovery raises
  // it, and kPayload would not apply from the start.
  settings.no_tx_udp_payload_size_shaping = 1;
  return settings;
}

bool sendDatagram(Peer& peer, const uint8_t* bytes, size_t length) {
  for (;;) {
    const ssize_t n = ::sendto(peer.fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&peer.remote.addr),
                               sizeof(peer.remote.addr));
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket buffer is full. ngtcp2 already counts this packet as sent, so it is kept and
      // tried again; skipping it would look like loss to the congestion control.
      pollfd p{peer.fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    return false;  // dropped, as the network would
  }
}

// Writes what the connection lets out now: stream bytes from the client,
// acknowledgements and control from both; one send quantum, then the
// pacing time is recorded.
bool writeOut(Peer& peer, uint64_t now) {
  if (peer.self.conn == nullptr || !peer.remoteKnown) return true;
  std::vector<uint8_t> out(kPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // At least one full packet, whatever the quantum. The loop tests before each packet, so a burst
  // may pass the quantum by less than one packet: with 3000 and full packets of 1452, it sends
  // three, 4356 bytes.
  const size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(peer.self.conn), kPayload);
  size_t sent = 0;
  while (sent < quantum) {
    ngtcp2_ssize written = 0;
    ngtcp2_ssize consumed = -1;
    if (peer.stream >= 0 && peer.offered < peer.total) {
      // The last slice is cut to what is left: with a total of 100000 and 65536 offered, 34464
      // bytes. ngtcp2 takes only what fits the packet and reports it in `consumed`.
      ngtcp2_vec vec{peer.data.data(),
                     static_cast<size_t>(std::min<uint64_t>(peer.data.size(), peer.total - peer.offered))};
      written = ngtcp2_conn_writev_stream(peer.self.conn, &ps.path, nullptr, out.data(), out.size(), &consumed,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, peer.stream, &vec, 1, now);
      // Flow control holds the stream back, but acknowledgements and other control frames must
      // still go out, or the peer's answer that lifts the limit could be delayed.
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        consumed = -1;
        written = ngtcp2_conn_write_pkt(peer.self.conn, &ps.path, nullptr, out.data(), out.size(), now);
      }
    } else {
      written = ngtcp2_conn_write_pkt(peer.self.conn, &ps.path, nullptr, out.data(), out.size(), now);
    }
    if (written < 0) {
      std::fprintf(stderr, "ngtcp2-bulk: write: %s\n", ngtcp2_strerror(static_cast<int>(written)));
      return false;
    }
    // Nothing to send, or congestion control or pacing allows no more now.
    if (written == 0) break;
    if (consumed > 0) peer.offered += static_cast<uint64_t>(consumed);
    if (!sendDatagram(peer, out.data(), static_cast<size_t>(written))) return false;
    sent += static_cast<size_t>(written);
  }
  // Called once after the burst: it sets the next pacing time, which ngtcp2_conn_get_expiry() then
  // includes, so the wait in run() ends when sending may go on.
  ngtcp2_conn_update_pkt_tx_time(peer.self.conn, now);
  return true;
}

// True with the connection still null means the datagram was ignored, so the caller must check the
// pointer as well as the result.
bool acceptClient(Peer& peer, const uint8_t* bytes, size_t length, uint64_t now) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, bytes, length) != 0) return true;  // not an initial: ignore
  ngtcp2_cid scid;
  scid.datalen = 8;
  bench_ngtcp2::Fill(scid.data, 8);
  ngtcp2_path path = bench_ngtcp2::PathOf(peer.self, peer.remote);
  ngtcp2_transport_params params = bench_ngtcp2::Params();
  // The client compares this with the destination ID of its first packet and fails the handshake
  // if they differ.
  params.original_dcid = hd.dcid;
  const ngtcp2_settings settings = settingsFor(peer, now);
  const ngtcp2_callbacks callbacks = bench_ngtcp2::Callbacks(false);
  return ngtcp2_conn_server_new(&peer.self.conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                                nullptr, &peer.self) == 0 &&
         bench_ngtcp2::SetUpTls(peer.self, false);
}

// Reads until the socket is empty; true means the transfer can go on. All datagrams of one call
// share `now`, so the first and last byte times are as coarse as these batches.
bool readIn(Peer& peer, uint64_t now) {
  uint8_t buffer[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = ::recvfrom(peer.fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (peer.server && !peer.remoteKnown) {
      peer.remote.addr = from;
      peer.remoteKnown = true;
    }
    if (peer.server && peer.self.conn == nullptr) {
      if (!acceptClient(peer, buffer, static_cast<size_t>(n), now)) return false;
      // When a connection was made, the same datagram goes on to ngtcp2_conn_read_pkt() below:
      // ngtcp2_accept() only examined it, and the handshake data in it is still unread.
      if (peer.self.conn == nullptr) continue;
    }
    ngtcp2_path path = bench_ngtcp2::PathOf(peer.self, peer.remote);
    ngtcp2_pkt_info info{};
    const uint64_t before = peer.self.received;
    const int rv = ngtcp2_conn_read_pkt(peer.self.conn, &path, &info, buffer, static_cast<size_t>(n), now);
    if (rv != 0 && rv != NGTCP2_ERR_DRAINING) {
      std::fprintf(stderr, "ngtcp2-bulk: read: %s\n", ngtcp2_strerror(rv));
      return false;
    }
    // Only datagrams that brought stream bytes move the times, so the handshake and later control
    // packets stay out of the measured span.
    if (peer.self.received > before) {
      if (before == 0) peer.firstByteNs = now;
      peer.lastByteNs = now;
    }
  }
}

int run(Peer& peer) {
  const uint64_t start = nowNs();
  if (!peer.server) {
    ngtcp2_cid dcid, scid;
    dcid.datalen = 16;
    bench_ngtcp2::Fill(dcid.data, 16);
    scid.datalen = 8;
    bench_ngtcp2::Fill(scid.data, 8);
    ngtcp2_path path = bench_ngtcp2::PathOf(peer.self, peer.remote);
    const ngtcp2_settings settings = settingsFor(peer, start);
    const ngtcp2_callbacks callbacks = bench_ngtcp2::Callbacks(true);
    ngtcp2_transport_params params = bench_ngtcp2::Params();
    if (ngtcp2_conn_client_new(&peer.self.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                               &params, nullptr, &peer.self) != 0 ||
        !bench_ngtcp2::SetUpTls(peer.self, true)) {
      std::fprintf(stderr, "ngtcp2-bulk: cannot make the client connection\n");
      return 1;
    }
  }
  bool ok = true;
  bool finished = false;
  while (ok && !finished && nowNs() - start < kGiveUpNs) {
    uint64_t now = nowNs();
    // What is due goes out before the wait: a fresh client's first flight,
    // and whatever the last read or timer allowed.
    ok = writeOut(peer, now);
    if (!ok) break;
    uint64_t expiry = peer.self.conn != nullptr ? ngtcp2_conn_get_expiry(peer.self.conn) : UINT64_MAX;
    // With no timer set the wait is 100 ms, and an expiry already past gives 0. An expiry 2.5 ms
    // ahead becomes 0 s and 2500000 ns; pacing gaps can be under a millisecond, finer than poll()
    // can wait.
    const uint64_t waitNs = expiry == UINT64_MAX ? 100000000ull : (expiry > now ? expiry - now : 0);
    pollfd p{peer.fd, POLLIN, 0};
    timespec timeout{static_cast<time_t>(waitNs / 1000000000ull), static_cast<long>(waitNs % 1000000000ull)};
    ::ppoll(&p, 1, &timeout, nullptr);
    // Taken again because the wait may have used up the time to the expiry tested below.
    now = nowNs();
    if ((p.revents & POLLIN) != 0) ok = readIn(peer, now);
    if (!ok || peer.self.conn == nullptr) continue;
    if (ngtcp2_conn_get_expiry(peer.self.conn) <= now) {
      const int rv = ngtcp2_conn_handle_expiry(peer.self.conn, now);
      if (rv != 0) {
        std::fprintf(stderr, "ngtcp2-bulk: timer: %s\n", ngtcp2_strerror(rv));
        ok = false;
        continue;
      }
    }
    if (!peer.server && peer.stream < 0 && ngtcp2_conn_get_handshake_completed(peer.self.conn)) {
      // A failed open leaves -1, so the next round tries again.
      if (ngtcp2_conn_open_bidi_stream(peer.self.conn, &peer.stream, nullptr) != 0) peer.stream = -1;
    }
    ok = writeOut(peer, now);
    if (peer.server) {
      finished = peer.self.received >= peer.total;
    } else {
      ngtcp2_conn_stat stat;
      ngtcp2_conn_get_conn_stat(peer.self.conn, &stat);
      // Both conditions are needed: nothing is in flight before the first data either, and offered
      // bytes may still await acknowledgement.
      finished = peer.offered >= peer.total && stat.bytes_in_flight == 0;
    }
  }
  if (peer.server) {
    // A few more rounds so that the last acknowledgements reach the sender.
    const uint64_t until = nowNs() + 200000000ull;
    // The client finishes only when its bytes in flight reach zero, so it needs these
    // acknowledgements. An error here ends the rounds but does not change the exit status, which
    // rests on `finished`.
    while (ok && nowNs() < until) {
      pollfd p{peer.fd, POLLIN, 0};
      ::poll(&p, 1, 5);
      const uint64_t now = nowNs();
      if ((p.revents & POLLIN) != 0) ok = readIn(peer, now);
      if (ok && ngtcp2_conn_get_expiry(peer.self.conn) <= now) ngtcp2_conn_handle_expiry(peer.self.conn, now);
      if (ok) ok = writeOut(peer, now);
    }
    const double ms = static_cast<double>(peer.lastByteNs - peer.firstByteNs) / 1e6;
    // Bytes / 1000 / ms equals bytes per microsecond, that is 10^6 bytes per second: 100000000
    // bytes in 800 ms print 125.00. If all bytes came in one batch, ms is 0 and the rate prints as
    // 0.00.
    std::printf("goodput %.2f MB/s %llu bytes %.0f ms\n",
                ms > 0 ? static_cast<double>(peer.self.received) / 1e3 / ms : 0.0,
                static_cast<unsigned long long>(peer.self.received), ms);
  }
  if (peer.self.conn != nullptr) ngtcp2_conn_del(peer.self.conn);
  if (peer.self.tls != nullptr) gnutls_deinit(peer.self.tls);
  if (!finished) std::fprintf(stderr, "ngtcp2-bulk: the transfer did not complete\n");
  return finished ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  Peer peer;
  const std::string role = argv[1];
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const long port = std::strtol(argv[3], nullptr, 10);
  peer.total = std::strtoull(argv[4], nullptr, 10);
  // Text that is not a number parses as 0, so the port and total tests reject it too.
  if (inet_pton(AF_INET, argv[2], &address.sin_addr) != 1 || port <= 0 || port > 65535 || peer.total == 0) {
    return usage();
  }
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (std::strcmp(argv[5], "bbr") == 0) {
    peer.cc = NGTCP2_CC_ALGO_BBR;
  } else if (std::strcmp(argv[5], "cubic") == 0) {
    peer.cc = NGTCP2_CC_ALGO_CUBIC;
  } else {
    return usage();
  }
  if (role != "server" && role != "client") return usage();
  peer.server = role == "server";
  peer.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (peer.fd < 0) return 1;
  // 8 MiB, so bursts at high rates are not dropped in the socket. The kernel may grant less, and
  // the transfer runs with what it gets.
  const int buffer = 8 << 20;
  ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  if (peer.server) {
    if (::bind(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      std::perror("ngtcp2-bulk: bind");
      return 1;
    }
    peer.self.addr = address;
  } else {
    socklen_t length = sizeof(peer.self.addr);
    // On a UDP socket connect() sends nothing; it fixes the local address and port, which
    // getsockname() then reads for the ngtcp2 path, and limits reception to the server's address.
    if (::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&peer.self.addr), &length) != 0) {
      std::perror("ngtcp2-bulk: connect");
      return 1;
    }
    peer.remote.addr = address;
    peer.remoteKnown = true;
  }
  const int rc = run(peer);
  ::close(peer.fd);
  return rc;
}
