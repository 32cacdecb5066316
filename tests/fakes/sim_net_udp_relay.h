// A UDP relay on loopback whose wire is a SimNet: clients send to port();
// each client address gets a socket of its own towards the target
// (127.0.0.1:targetPort), so the target tells the clients apart, and the
// target's answers go back to that client. In between, every datagram
// crosses the simulated network: the clients' datagrams the uplink (all
// clients queue into one drop-tail bottleneck), the target's the downlink,
// each with its delay, random loss and counters, all drawn from the
// network's seeded generators.
//
// The simulation runs on the relay's own `xpal` queue and follows the `xpal`
// clock (in tests the virtual one): a datagram enters the network at the
// clock's time and leaves it when the clock has passed its arrival, so a
// test moves it as it moves everything else.
// Thread-safe: every public function may be called from any thread.
#ifndef ZP_TESTS_FAKES_SIM_NET_UDP_RELAY_H
#define ZP_TESTS_FAKES_SIM_NET_UDP_RELAY_H

#include <cstdint>
#include <memory>

#include "fakes/sim_net.h"

namespace zorva::testing {

class SimNetUdpRelay {
 public:
  struct Options {
    uint16_t targetPort = 0;  // on 127.0.0.1
    uint32_t seed = 1;
    nyt::sim::LinkConfig uplink;    // clients -> target
    nyt::sim::LinkConfig downlink;  // target -> clients
    // When > 0 the uplink's drop-tail buffer holds this much time at the
    // bottleneck's rate, whatever the rate is set to later (tbf's limit
    // sized for a rate); else uplink.queue_bytes stands.
    int64_t uplinkBufferMs = 0;
  };
  // Summed over the clients' links of one direction.
  struct Counts {
    uint64_t offered = 0;     // datagrams handed to the network
    uint64_t bytesOffered = 0;
    uint64_t delivered = 0;   // out of it, at the far side
    uint64_t lost = 0;        // random loss
    uint64_t queueDrops = 0;  // the bottleneck's full buffer
    uint64_t bytesDelivered = 0;
  };

  explicit SimNetUdpRelay(const Options& options);
  ~SimNetUdpRelay();
  SimNetUdpRelay(const SimNetUdpRelay&) = delete;
  SimNetUdpRelay& operator=(const SimNetUdpRelay&) = delete;

  // The clients' port on 127.0.0.1 (host order); 0 when it could not open.
  uint16_t port() const;
  // The uplink bottleneck's rate from now on (its buffer follows when
  // uplinkBufferMs is set); bps > 0.
  void setUplinkCapacity(int64_t bps);
  int64_t uplinkCapacity() const;
  Counts uplink() const;
  Counts downlink() const;

 private:
  struct Core;
  int qid_ = -1;
  std::unique_ptr<Core> core_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_SIM_NET_UDP_RELAY_H
