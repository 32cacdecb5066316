// The object through which one path sends its datagrams, and the filters
// that dress every data packet as another protocol.
#ifndef ZP_NYT_NETWORK_PATH_ROUTE_H
#define ZP_NYT_NETWORK_PATH_ROUTE_H

#include <array>
#include <cstdint>
#include <memory>

#include "nyt/base/buffer.h"
#include "nyt/config/endpoint.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {

class RandomSource;

// A fixed-size prefix in front of every data packet. Every prefix begins
// with a byte whose bit 0 is set and bit 1 clear, so that the receiver
// classifies the datagram as a data packet without connection id.
//
//   kind 1 (10 bytes): 01 00 00 01 01 00 00 7F 10 27
//   kind 2 (12 bytes): 81 60 | counter u16 BE | counter u32 BE | 4 random
//                      bytes drawn once
//   kind 3 (12 bytes): 12 fresh random bytes, low 3 bits of the first 001
class ForgedProtocol {
 public:
  virtual ~ForgedProtocol() = default;
  // Puts the prefix in front of the chain; always true.
  virtual bool Prepend(BufferChain& datagram) = 0;
  // Skips the prefix, never past the slice's end; always true.
  bool Strip(BufferSlice& datagram) const;
  virtual uint32_t PrefixLength() const = 0;
};

// Kinds 1, 2 and 3; null for any other kind. `random` is borrowed and must
// outlive the object (kinds 2 and 3 draw from it).
std::unique_ptr<ForgedProtocol> CreateForgedProtocol(uint8_t kind, RandomSource* random);

class PathRoute {
 public:
  // Sends from `local`.
  PathRoute(PacketTransport* transport, const Endpoint& local, const Endpoint& remote);
  // Sends without a local endpoint; the local endpoint reads as the empty
  // name.
  PathRoute(PacketTransport* transport, const Endpoint& remote);
  virtual ~PathRoute() = default;

  // False when the filter refuses; otherwise the transport's answer.
  virtual bool Send(BufferChain datagram, uint32_t send_flags);
  virtual const Endpoint& GetRemoteEndpoint() const { return remote_; }
  virtual const Endpoint& GetLocalEndpoint() const { return local_; }
  virtual int Query() const { return 0; }
  virtual void SetRemoteEndpoint(const Endpoint& remote) { remote_ = remote; }
  // Same transport and filter; `local` counts only when this route has one.
  virtual std::unique_ptr<PathRoute> Clone(const Endpoint& local, const Endpoint& remote) const;
  // Not owned: the connection owns the filter and outlives its routes.
  virtual void SetFilter(ForgedProtocol* filter) { filter_ = filter; }

  bool has_local() const { return has_local_; }
  ForgedProtocol* filter() const { return filter_; }
  PacketTransport* transport() const { return transport_.get(); }

 private:
  HostRef<PacketTransport> transport_;
  bool has_local_;
  ForgedProtocol* filter_ = nullptr;
  Endpoint local_;
  Endpoint remote_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PATH_ROUTE_H
