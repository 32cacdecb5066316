// The usrsctp anchor of the stream benchmarks: two endpoints of one process
// joined in memory over AF_CONN (addresses 1 and 2), packets moved by
// `pump`, and a connected client and server with large buffers and no
// Nagle delay. One thread-less usrsctp instance per process.
#ifndef ZP_BENCH_USRSCTP_PAIR_H
#define ZP_BENCH_USRSCTP_PAIR_H

#include <netinet/in.h>
#include <usrsctp.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace zorva::bench::sctp {

// Packets on their way to endpoint 1 or 2.
inline std::deque<std::vector<uint8_t>>& queueTo(intptr_t id) {
  static std::deque<std::vector<uint8_t>> queues[3];
  return queues[id];
}

// Each endpoint speaks with its own address on both ends of its
// association (input re-addresses every packet), so `addr` names the
// sending endpoint and the packet goes to the other one.
inline int output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  const intptr_t from = reinterpret_cast<intptr_t>(addr);
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  queueTo(from == 1 ? 2 : 1).emplace_back(p, p + length);
  return 0;
}

inline void pump() {
  for (bool moved = true; moved;) {
    moved = false;
    for (intptr_t to = 1; to <= 2; ++to) {
      while (!queueTo(to).empty()) {
        std::vector<uint8_t> packet = std::move(queueTo(to).front());
        queueTo(to).pop_front();
        usrsctp_conninput(reinterpret_cast<void*>(to), packet.data(), packet.size(), 0);
        moved = true;
      }
    }
  }
}

inline sockaddr_conn address(intptr_t id, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

// The first call sets the instance up; partial reliability is a choice of
// that first call.
inline void initOnce(bool partialReliability) {
  static bool initialised = false;
  if (initialised) return;
  usrsctp_init_nothreads(0, output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  if (partialReliability) usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_register_address(reinterpret_cast<void*>(1));
  usrsctp_register_address(reinterpret_cast<void*>(2));
  initialised = true;
}

// A client on endpoint 1 connected to a server accepted on endpoint 2, at
// ports `port` and `port` + 1; all three sockets non-blocking and closed
// with the pair.
struct Pair {
  struct socket* client = nullptr;
  struct socket* listener = nullptr;
  struct socket* server = nullptr;
  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() { close(); }
  void close() {
    for (struct socket** s : {&server, &client, &listener}) {
      if (*s != nullptr) usrsctp_close(*s);
      *s = nullptr;
    }
  }
  // False when the association did not come up.
  bool open(uint16_t port) {
    client = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    listener = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    usrsctp_set_non_blocking(client, 1);
    usrsctp_set_non_blocking(listener, 1);
    const int on = 1;
    usrsctp_setsockopt(client, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
    const int buffer = 1 << 22;
    usrsctp_setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    usrsctp_setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockaddr_conn local = address(1, port), listenAt = address(2, static_cast<uint16_t>(port + 1));
    sockaddr_conn remote = address(1, static_cast<uint16_t>(port + 1));
    usrsctp_bind(client, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    usrsctp_bind(listener, reinterpret_cast<sockaddr*>(&listenAt), sizeof(listenAt));
    usrsctp_listen(listener, 1);
    usrsctp_connect(client, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    for (int i = 0; i < 100 && server == nullptr; ++i) {
      pump();
      server = usrsctp_accept(listener, nullptr, nullptr);
    }
    if (server == nullptr) return false;
    usrsctp_set_non_blocking(server, 1);
    return true;
  }
};

}  // namespace zorva::bench::sctp

#endif  // ZP_BENCH_USRSCTP_PAIR_H
