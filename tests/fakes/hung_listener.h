// A loopback TCP listener that never accepts, with its backlog already
// full: a connect to it neither completes nor fails (the SYN is dropped), so
// a client sees only its own connect timeout.
#ifndef ZP_TESTS_FAKES_HUNG_LISTENER_H
#define ZP_TESTS_FAKES_HUNG_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "fakes/packet_server.h"

namespace zorva::testing {

class HungListener {
 public:
  HungListener() : server_(options()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_.tcpPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A backlog of 0 holds one connection; the second filler makes sure it
    // is taken whatever the order the kernel handles them in.
    for (int& fd : fillers_) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
  }
  ~HungListener() {
    for (int fd : fillers_) {
      if (fd >= 0) ::close(fd);
    }
  }
  HungListener(const HungListener&) = delete;
  HungListener& operator=(const HungListener&) = delete;

  uint16_t tcpPort() const { return server_.tcpPort(); }

 private:
  static PacketServer::Options options() {
    PacketServer::Options o;
    o.udp = false;
    o.listen_backlog = 0;
    o.accept_connections = false;
    return o;
  }

  PacketServer server_;
  int fillers_[2] = {-1, -1};
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_HUNG_LISTENER_H
