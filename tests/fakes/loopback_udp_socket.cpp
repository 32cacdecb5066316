#include "fakes/loopback_udp_socket.h"

#include <sys/socket.h>

#include "xpal/xpal_socket.h"

namespace zorva::testing {

namespace {

constexpr uint32_t kLoopbackMaxDatagram = 65535;

// The relays learn of nothing but datagrams.
void loopbackNoEvent(int, int, uintptr_t, uintptr_t*) {}

}  // namespace

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int loopbackUdpSocket(int qid, xpal_dgram_recv_fn recv, uintptr_t self, uintptr_t tag, uint16_t* port) {
  const int fd = xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  sockaddr_in a = loopbackAddress(0);
  socklen_t length = sizeof(a);
  if (xpal_bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
      xpal_getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      xpal_mpq_add_dgram_socket(qid, fd, kLoopbackMaxDatagram, recv, &loopbackNoEvent, 2, self, tag) != 0) {
    xpal_close(fd);
    return -1;
  }
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace zorva::testing
