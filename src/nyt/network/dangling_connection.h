// A connection in its handshake, before a `Connection` exists, and what it
// reports to the builder that owns it.
#ifndef ZP_NYT_NETWORK_DANGLING_CONNECTION_H
#define ZP_NYT_NETWORK_DANGLING_CONNECTION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyt/base/buffer.h"
#include "nyt/base/safe_deletable.h"
#include "nyt/config/endpoint.h"
#include "nyt/config/nyt_config.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/network/connection.h"
#include "nyt/protocol/handshake_packet.h"

namespace zorva::nyt {

class PacketTransport;
class PathRoute;

// Why a handshake or an unknown datagram failed; the acceptor counts them.
enum HandshakeErrorType : uint16_t {
  kFailToParseNetworkPacket = 0,
  kFailToParseInitialPacket = 1,
  kFailToParseDataPacket = 2,
  kUnsupportedInitialPacket = 3,
  kInvalidHandshake = 4,
  kInvalidCryptoHandshake = 5,
  kInvalidCryptoComputeSharedKey = 6,
  kInvalidProofDemand = 7,
  kInvalidDataPacket = 8,
  kHandshakeTimedOut = 9,
  kResetByPeer = 10,
  kErrorInZeroRttHandshake = 11,
  kPerspectiveConflict = 12,
  kDropDataPacket = 13,
  kErrorEventTypeCount = 14,
};
// The enumerator's name; "INVALID_ERROR_TYPE" beyond the table.
std::string HandshakeErrorTypeToString(uint16_t type);

// Everything a finished (or zero-RTT handed-over) handshake gives the
// builder. `complete` is 1 for a completed handshake, 0 for a zero-RTT
// hand-over.
struct HandshakeOutcome {
  std::unique_ptr<PathRoute> route;
  uint8_t complete = 1;
  ConnectionParams params;
  std::vector<BufferChain> queued_packets;
  NytConfig peer_config;
  std::string own_early_data;
  std::string peer_early_data;
  HandshakePacket own_packet;
  HandshakePacket peer_packet;
  std::unique_ptr<CrypterPair> crypters;
  uint64_t user_value = 0;
};

class DanglingConnection;

// Implemented by the builder; every call may delete the dangling
// connection (deferred while it is inside one of its own calls).
class DanglingConnectionVisitor {
 public:
  virtual ~DanglingConnectionVisitor() = default;
  virtual void OnHandshakeError(DanglingConnection* connection, const Endpoint& remote, uint16_t error) = 0;
  virtual void OnHandshakeDone(HandshakeOutcome outcome) = 0;
  virtual void OnNewSyn(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                        const HandshakePacket& packet) = 0;
  // The peer's initial packet number with bit 31 set.
  virtual void OnSimultaneousOpen(uint32_t sequence) = 0;
};

class DanglingConnection : public SafeDeletable {
 public:
  // False for a reset (the client), always false for the server.
  virtual bool OnHandshakePacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                 HandshakePacket& packet) = 0;
  virtual bool OnDataPacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                            const BufferChain& datagram) = 0;
  virtual void SetVisitor(DanglingConnectionVisitor* visitor) = 0;
  virtual std::optional<uint64_t> GetConnectionId() const = 0;
  virtual const Endpoint& GetRemoteEndpoint() const = 0;
  virtual uint64_t GetContext() const = 0;
};

// Deletes through SafeDeletable, so that a dangling connection dropped from
// inside its own call goes when that call returns.
struct SafeDeleter {
  void operator()(SafeDeletable* object) const { object->Delete(); }
};
using DanglingConnectionPtr = std::unique_ptr<DanglingConnection, SafeDeleter>;

// The datagram's first 32-bit word (little-endian), zero-padded when it is
// shorter than 4 bytes.
uint32_t DatagramFirstWord(const BufferChain& datagram);

// The packet's 24-bit syn number plus one, with bit 31 set: a connection's
// first data packet number.
inline PacketNumber HandshakeNextSequence(uint32_t syn_number) {
  return PacketNumber::FromWire(syn_number + 1);
}

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_DANGLING_CONNECTION_H
