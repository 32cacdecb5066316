// A loopback packet server for network tests: TCP and UDP listeners speaking
// the library's length-prefixed `packet` framing, with handlers per (service,
// uri), scripted replies, delays, silence, drops, injected bytes and forced
// closes.
//
// It runs its own thread with plain non-blocking sockets and poll(2), apart
// from the library's socket layer, so that it checks that layer instead of
// sharing its faults. Ports are chosen by the OS; the destructor stops the
// thread and closes every socket. Its delays are real time: network I/O is
// real even when the library's timers run on the virtual clock.
//
// A TCP byte layer (TLS) plugs in through StreamLayer; without one the
// connections are plain.
//
// Thread-safe: every public function may be called from any thread; handlers
// run on the server thread, or on the thread of a local connection's call
// (feedLocal), never two at once.
#ifndef ZP_TESTS_FAKES_PACKET_SERVER_H
#define ZP_TESTS_FAKES_PACKET_SERVER_H

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"

namespace zorva::testing {

// Polls `pred` every millisecond until it holds or `limit` of real time has
// passed; returns its last value. For results of real network I/O.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

// For results that need real network I/O and timers of the virtual clock:
// waits as waitFor up to `settle` of real time and, while `pred` does not
// hold, moves the virtual clock `step_ms` on, at most `steps` times; returns
// whether it held. A slow loopback round trip on a loaded machine is thus
// never overtaken by the timeouts the clock would otherwise run into.
bool waitForTicking(const std::function<bool()>& pred, std::chrono::milliseconds settle, uint32_t step_ms,
                    int steps);

// A frame of the packet framing: the self-counting length prefix (two bytes,
// or three with the long form, which `long_form` forces for short frames),
// the u16 service id, the u16 uri and the body. Lengths above 0x7fffff abort
// the test program.
std::vector<uint8_t> makeFrame(uint16_t service, uint16_t uri, std::span<const uint8_t> body = {},
                               bool long_form = false);

// Transforms the bytes of one TCP connection between the socket and the
// framing, e.g. TLS over memory. Used on the server thread only.
class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  // Bytes read from the socket: appends decoded bytes to `plain` and bytes
  // to send back at once (handshake) to `wire_out`. False closes the
  // connection.
  virtual bool onWireBytes(std::span<const uint8_t> wire, std::vector<uint8_t>& plain,
                           std::vector<uint8_t>& wire_out) = 0;
  // Bytes to send: appends what goes on the socket to `wire_out`. False
  // closes the connection.
  virtual bool wrap(std::span<const uint8_t> plain, std::vector<uint8_t>& wire_out) = 0;
};
using StreamLayerFactory = std::function<std::unique_ptr<StreamLayer>()>;

// The far end of a local connection: a connection without a socket, whose
// bytes another fake of this process (a listener of another transport)
// hands in and takes out.
struct LocalConnection {
  // What the server sends on the connection, in order. Called on the server
  // thread or on the thread of a feedLocal call, with the server's turn
  // held: it must not call back into the server.
  std::function<void(std::vector<uint8_t>)> write;
  // The server closed the connection (closeConnection, a malformed frame);
  // not called for closeLocal. Same threads and rule as `write`.
  std::function<void()> closed;
};

class PacketServer {
 public:
  enum class Transport { kTcp, kUdp };

  // One received frame.
  struct Packet {
    Transport transport = Transport::kTcp;
    int connection = 0;       // TCP: 1, 2, ... in accept order; UDP: 0
    sockaddr_storage peer{};  // UDP: the sender
    socklen_t peer_len = 0;
    uint16_t service = 0;
    uint16_t uri = 0;
    std::vector<uint8_t> frame;  // the whole frame, prefix included
    bool dropped = false;        // taken by dropNext: not handled
  };
  // A frame to send back to the sender of a packet, `delay` after it came.
  struct Reply {
    std::vector<uint8_t> frame;
    std::chrono::milliseconds delay{0};
  };
  using Handler = std::function<std::vector<Reply>(const Packet&)>;

  struct Options {
    bool tcp = true;
    bool udp = true;
    int family = AF_INET;  // AF_INET: 127.0.0.1; AF_INET6: ::1
    int listen_backlog = 16;
    // False: connections are never accepted; with listen_backlog 0 and one
    // connection waiting, further connects hang.
    bool accept_connections = true;
    StreamLayerFactory tcp_layer;  // null: plain TCP
    // Frames kept for packets(), the first ones of the run; later frames are
    // only counted (packetCount). Long runs (benchmarks) set 0.
    size_t record_limit = 4096;
    // The port of both transports; 0: ports the system picks. A fixed port
    // serves clients that only reach a well-known port.
    uint16_t port = 0;
    // With port 0 and both transports: one port number the system picks for
    // both, as a client that asks the same host and port over UDP and TCP
    // at once expects of a real server.
    bool same_port = false;
  };

  PacketServer();
  explicit PacketServer(Options options);
  ~PacketServer();
  PacketServer(const PacketServer&) = delete;
  PacketServer& operator=(const PacketServer&) = delete;

  // Host order; 0 for a transport that is off.
  uint16_t tcpPort() const;
  uint16_t udpPort() const;
  // "127.0.0.1" or "::1".
  std::string host() const;

  // The handler of one (service, uri); replaces an earlier one.
  void setHandler(uint16_t service, uint16_t uri, Handler handler);
  // For packets without a handler of their own; none: no reply.
  void setDefaultHandler(Handler handler);
  // Replies to the next packets of (service, uri), one entry per packet, in
  // order, before any handler is asked.
  void script(uint16_t service, uint16_t uri, std::vector<std::vector<Reply>> replies);
  // Silent: packets are recorded, nothing is answered (also no scripts).
  void setSilent(bool silent);
  // The next `count` packets are recorded as dropped and not answered.
  void dropNext(size_t count);
  // A handler that sends every packet back unchanged after `delay`.
  static Handler echo(std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // The options of a UDP-only server that keeps no frames (a protocol fake
  // counts what it needs itself).
  static Options udpOnly();
  // Reads one received frame as `message`; false when the header or the
  // message's fields do not read.
  template <class T>
  static bool decode(const Packet& p, T& message) {
    ::commons::unpacker up(p.frame.data(), p.frame.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri)) return false;
    up.rewind();
    message.unmarshall(up);
    return up.ok();
  }
  // Packs `message` and sends it to a UDP peer (as injectUdp).
  void sendUdp(const sockaddr_storage& peer, socklen_t peer_len, const ::commons::packet& message);

  // Raw bytes to a TCP connection (through its layer) or to a UDP peer,
  // sent from the server thread's next turn. False when the connection is
  // not open.
  bool injectTcp(int connection, std::vector<uint8_t> bytes);
  void injectUdp(const sockaddr_storage& peer, socklen_t peer_len, std::vector<uint8_t> bytes);
  // From a handler only (within the server's turn): bytes to a connection, ahead
  // of the handler's own replies. What the frames of one read send to a
  // connection (replies included) goes out in one write once they are all
  // handled. False when the connection is not open.
  bool sendFromHandler(int connection, std::span<const uint8_t> bytes);
  // A connection without a socket, counted and numbered as an accepted one
  // (connectionsAccepted, isOpen, lastConnection); returns its number.
  int openLocal(LocalConnection ends);
  // Bytes the local connection's client sent: every whole frame is handled
  // on the calling thread, as the server thread handles a read.
  void feedLocal(int connection, std::span<const uint8_t> bytes);
  // The client of a local connection went away; its ends are not called.
  void closeLocal(int connection);
  // Closes a connection (with `reset`: RST instead of FIN); the server keeps
  // listening.
  void closeConnection(int connection, bool reset = false);
  void closeAllConnections(bool reset = false);

  // The recorded frames (see Options::record_limit).
  std::vector<Packet> packets() const;
  // Every frame received, recorded or not.
  size_t packetCount() const;
  size_t packetCount(uint16_t service, uint16_t uri) const;
  // Successful send calls on TCP connections, over the server's life.
  size_t tcpWrites() const;
  int connectionsAccepted() const;
  int openConnections() const;
  // Frames that broke the framing (their connection was closed) and UDP
  // datagrams that did not hold whole frames.
  size_t malformedCount() const;
  // The last TCP connection accepted, 0 when none.
  int lastConnection() const;
  // True while TCP connection `connection` is open (as far as the server
  // thread has seen).
  bool isOpen(int connection) const;

  bool waitForPackets(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool waitForConnections(int count, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_PACKET_SERVER_H
