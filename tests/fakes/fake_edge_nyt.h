// The fake edge's universal-transport listener: the library's own server
// role on a loopback UDP socket. Each session it accepts is joined to a
// local connection of its own to the edge's packet server (no socket: the
// bytes are handed over in the process), so the login the client sends as
// the session's early data, and every stream byte after it, meet the same
// connection logic as a TCP client's (logins, relays, kick-outs, closes);
// a packet a session completes is handled on the listener's thread at once,
// and what the edge writes to the connection goes back on one outgoing
// stream of the session.
//
// - The session closing closes its connection; the edge closing the
//   connection (a kick-out, closeConnection) closes the session at once.
// - With Options::proofHost the listener proves itself with a leaf of the
//   test PKI for that name (clients with link encryption check it);
//   without one it serves clients that run without crypto, and clients that
//   ask for crypto get the test PKI's default leaf.
//
// Runs on an `xpal` queue of its own, so its alarms follow the (in tests
// virtual) `xpal` clock. Thread-safe: every public function may be called
// from any thread.
#ifndef ZP_TESTS_FAKES_FAKE_EDGE_NYT_H
#define ZP_TESTS_FAKES_FAKE_EDGE_NYT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "fakes/nyt_listener.h"

namespace zorva::testing {
class PacketServer;
}

namespace zorva::testing {

class NytEdgeListener : public NytListenerHost {
 public:
  struct Options {
    // The edge's packet server; it outlives the listener.
    PacketServer* edge = nullptr;
    // Empty: the test PKI's default leaf for proofs.
    std::string proofHost;
    // Seeds the listener's random source.
    uint32_t seed = 42;
    // The listener's UDP port on 127.0.0.1; 0: a port the system picks.
    uint16_t port = 0;
  };

  explicit NytEdgeListener(Options options);

  // Closes every open session (the client sees its session end).
  void closeAll();

 private:
  struct Core;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_EDGE_NYT_H
