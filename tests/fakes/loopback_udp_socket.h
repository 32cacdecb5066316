// Loopback datagram sockets for the relays of tests/fakes: bound to a port
// the OS picks and registered with an xpal queue, so that what arrives is
// handed to the relay on that queue.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "xpal/xpal_socket.h"

namespace zorva::testing {

// 127.0.0.1:`port` (0: any port).
sockaddr_in loopbackAddress(uint16_t port);

// A UDP socket bound to loopback and added to queue `qid`: each datagram
// goes to `recv` with `self` and `tag` as its two arguments. Writes the
// bound port to `port` when given. Returns the descriptor, or -1 (nothing
// left open) when the socket cannot be made, bound, named or registered.
int loopbackUdpSocket(int qid, xpal_dgram_recv_fn recv, uintptr_t self, uintptr_t tag, uint16_t* port);

}  // namespace zorva::testing
