// A loopback HTTP CONNECT proxy for tests: reads each client's request head,
// records it, answers as configured and, after a 200, relays bytes between
// the client and the requested loopback target. Its own thread, plain
// sockets and poll(2); ports chosen by the OS; the destructor stops it.
//
// Thread-safe: public functions may be called from any thread.
#ifndef ZP_TESTS_FAKES_CONNECT_PROXY_H
#define ZP_TESTS_FAKES_CONNECT_PROXY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/packet_server.h"

namespace zorva::testing {

class ConnectProxy {
 public:
  struct Options {
    // The status of every answer; 200 opens the tunnel.
    int status = 200;
    std::string reason = "Connection established";
    // Body of a refusal (sent with its Content-Length).
    std::string body;
    // "user:password" the client must present as basic Proxy-Authorization;
    // empty: none needed. A request without it gets 407.
    std::string credentials;
    // Bytes sent right after the 200 answer, before any relayed byte.
    std::vector<uint8_t> afterAnswer;
    // The answer is written in pieces of this many bytes with a short pause
    // between them (0: in one piece).
    size_t answerPiece = 0;
    // TLS towards the client (an HTTPS proxy); null: plain.
    StreamLayerFactory clientLayer;
  };

  ConnectProxy();
  explicit ConnectProxy(Options options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const;
  // The request heads received, in order, each up to its blank line.
  std::vector<std::string> requests() const;
  int connectionsAccepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_CONNECT_PROXY_H
