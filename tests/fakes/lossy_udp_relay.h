// A seeded lossy UDP relay on loopback for tests of the universal transport
// over real sockets: clients send to port(); each client address gets a
// socket of its own towards the target (127.0.0.1:targetPort), so the target
// tells the clients apart, and the target's answers go back to that client.
// In both directions every datagram may be dropped, delayed, or held back
// longer than the ones after it (reordering), drawn from one random
// generator seeded by Options::seed; the loss may be limited to the
// datagrams towards the clients (a lossy downlink over a clean uplink).
//
// Runs on an `xpal` queue of its own: delays follow the (in tests virtual)
// `xpal` clock, so held datagrams leave only as the test moves that clock.
// Thread-safe: every public function may be called from any thread.
#ifndef ZP_TESTS_FAKES_LOSSY_UDP_RELAY_H
#define ZP_TESTS_FAKES_LOSSY_UDP_RELAY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorva::testing {

class LossyUdpRelay {
 public:
  struct Options {
    uint16_t targetPort = 0;  // on 127.0.0.1
    uint32_t seed = 1;
    double loss = 0;          // share of datagrams dropped, 0 to 1
    bool lossToClientsOnly = false;  // the target's datagrams only are dropped
    uint32_t delayMs = 0;     // one-way delay of every datagram
    double reorder = 0;       // share of datagrams held back by reorderMs more
    uint32_t reorderMs = 0;
  };
  struct Counts {
    size_t received = 0;   // datagrams taken in, both directions
    size_t forwarded = 0;  // sent on (late ones included)
    size_t dropped = 0;    // by loss or while silent
    size_t reordered = 0;  // held back
  };

  explicit LossyUdpRelay(Options options);
  ~LossyUdpRelay();
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  // The clients' port on 127.0.0.1 (host order); 0 when it could not open.
  uint16_t port() const;
  // While silent every datagram is dropped, both ways: the target seems gone.
  void setSilent(bool silent);
  void setLoss(double loss);
  Counts counts() const;
  // The ports of the clients seen so far, in order of their first datagram.
  std::vector<uint16_t> clientPorts() const;
  // Sends `bytes` to every client seen so far from the relay's own port, as
  // if the target had sent them (neither dropped nor delayed).
  void injectToClients(const std::string& bytes);

 private:
  struct Core;
  int qid_ = -1;
  std::unique_ptr<Core> core_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_LOSSY_UDP_RELAY_H
