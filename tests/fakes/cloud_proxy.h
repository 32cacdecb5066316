// A loopback cloud UDP proxy for network tests. Every datagram between a
// client and the proxy carries the 10-byte relay header (connection id, far
// end IPv4, far end port, all network order). A datagram whose far end is the
// proxy itself (127.0.0.1 and the proxy's port) is a control message: it goes
// to the control handler, whose frames are sent back to the client. Any
// other datagram is relayed to its far end from a socket kept per client,
// and what the far end answers comes back to the client under a header
// naming the far end.
//
// It runs its own thread with plain sockets and poll(2). The port is chosen
// by the OS; the destructor stops the thread and closes every socket.
//
// Thread-safe: every public function may be called from any thread; the
// handler runs on the proxy thread.
#ifndef ZP_TESTS_FAKES_CLOUD_PROXY_H
#define ZP_TESTS_FAKES_CLOUD_PROXY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zorva::testing {

class CloudUdpProxy {
 public:
  using Frame = std::vector<uint8_t>;
  // A control frame (the datagram after the header) with the connection id
  // its header carried; returns the frames to send back, each under a header
  // naming the proxy itself.
  using ControlHandler = std::function<std::vector<Frame>(uint32_t connectionId, const Frame&)>;

  struct Control {
    uint32_t connectionId = 0;
    uint16_t service = 0;
    uint16_t uri = 0;
    Frame frame;
  };

  explicit CloudUdpProxy(ControlHandler handler);
  ~CloudUdpProxy();
  CloudUdpProxy(const CloudUdpProxy&) = delete;
  CloudUdpProxy& operator=(const CloudUdpProxy&) = delete;

  uint16_t port() const;
  // Control frames received so far, in order.
  std::vector<Control> controls() const;
  size_t controlCount(uint16_t uri) const;
  // Datagrams relayed towards far ends and back to clients.
  size_t relayedOut() const;
  size_t relayedBack() const;
  // Connection ids of the relayed datagrams' headers, in order.
  std::vector<uint32_t> relayedIds() const;
  // While set, every datagram from clients is dropped unseen.
  void setSilent(bool silent);
  // Sends `frame` as a control message to the client heard from last.
  void injectControl(const Frame& frame);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_CLOUD_PROXY_H
