// Carries one connection from its first handshake packet to the
// established `Connection` and stays with it: answers the peer's repeated
// handshake packets, hands early datagrams over, and reports to its owner
// (the connection acceptor or the single-connection acceptor).
#ifndef ZP_NYT_NETWORK_SINGLE_CONNECTION_BUILDER_H
#define ZP_NYT_NETWORK_SINGLE_CONNECTION_BUILDER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nyt/base/safe_deletable.h"
#include "nyt/network/connection.h"
#include "nyt/network/dangling_connection.h"
#include "nyt/protocol/handshake_packet.h"

namespace zorva::nyt {

class HandshakeHelper;
class SingleConnectionBuilder;

// How the owner's table finds a builder.
enum ConnectionKeyMode : int32_t { kKeyById = 0, kKeyByIdAndPaths = 1, kKeyByRemoteEndpoint = 2 };

// Implemented by the builder's owner. Every call may drop the builder's last
// reference; the builder then goes when its current call returns.
class SingleConnectionBuilderVisitor {
 public:
  virtual ~SingleConnectionBuilderVisitor() = default;
  virtual void OnConnectionError(SingleConnectionBuilder* builder, const Endpoint& remote, uint16_t error) = 0;
  virtual void OnHandshakeError(DanglingConnection* connection, const Endpoint& remote, uint16_t error) = 0;
  virtual void OnNewClientHello(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                HandshakePacket hello) = 0;
  // The owner may take the connection (one reference) out of the pointer.
  virtual void OnConnectionEstablished(Connection*& connection, std::string peer_early_data) = 0;
  virtual void OnBuilderFinished(SingleConnectionBuilder* builder) = 0;
  virtual void OnHandshakeCompleted(SingleConnectionBuilder* builder) = 0;
  virtual void OnPathAdded(SingleConnectionBuilder* builder, const Endpoint& remote) = 0;
  virtual void OnPathRemoved(SingleConnectionBuilder* builder, const Endpoint& remote) = 0;
  virtual void OnPathMigrated(SingleConnectionBuilder* builder, const Endpoint& old_remote,
                              const Endpoint& new_remote) = 0;
  virtual void OnKeyModeChanged(SingleConnectionBuilder* builder, int32_t old_mode, int32_t new_mode) = 0;
};

// Answers handshake packets once the connection exists.
class EstablishedHandshakeResponder {
 public:
  EstablishedHandshakeResponder(HandshakePacket own_last, HandshakePacket peer_last, SingleConnectionBuilder* builder,
                                SingleConnectionBuilderVisitor* owner);
  // False for a reset or a packet that restarts or breaks the handshake.
  bool OnHandshakePacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                         const HandshakePacket& packet);

 private:
  HandshakePacket own_last_;
  HandshakePacket peer_last_;
  SingleConnectionBuilder* builder_;
  SingleConnectionBuilderVisitor* owner_;
};

// Library thread only. Counted: every holder keeps one reference.
class SingleConnectionBuilder : public SafeDeletable, public ConnectionOwner, public DanglingConnectionVisitor {
 public:
  SingleConnectionBuilder(HandshakeHelper* helper, SingleConnectionBuilderVisitor* owner);
  ~SingleConnectionBuilder() override;

  void AddRef() { ++references_; }
  // At 0 the owner is forgotten and the builder deleted (deferred inside
  // its own calls).
  void Release();

  bool StartClient(const Endpoint& remote, const ConnectOptions& options);
  bool StartServer(const Endpoint& local, const Endpoint& remote, HandshakePacket& hello);
  void OnPacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote, const BufferChain& datagram);
  // The first word of a data packet for the established connection.
  void OnDataPacketHeader(uint32_t header_word);
  // Hands a datagram to the established connection; false when rejected.
  bool DeliverToConnection(const Endpoint& local, const Endpoint& remote, const BufferChain& datagram);
  // A reset for a datagram that belongs to no handshake, then error 4.
  void SendResetFor(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                    const BufferChain& datagram, const HandshakePacket* packet);

  int32_t key_mode() const { return key_mode_; }
  Connection* connection() const { return connection_; }
  DanglingConnection* handshake() const { return handshake_.get(); }
  bool established() const { return completed_; }
  std::optional<uint64_t> connection_id() const;
  Endpoint remote_endpoint() const;
  // The remote endpoint once a connection exists, else `local`.
  const Endpoint* LookupEndpoint(const Endpoint& local) const;
  int32_t references() const { return references_; }

  // ---- ConnectionOwner ----
  void OnTimeWaitStarted(Connection* connection) override;
  void OnLastAckStarted(Connection* connection) override;
  void OnConnectionFinished(Connection* connection) override;
  void OnPathAdded(Connection* connection, const Endpoint& remote) override;
  void OnPathRemoved(Connection* connection, const Endpoint& remote) override;
  void OnConnectionMigrated(Connection* connection, const Endpoint& remote) override;

  // ---- DanglingConnectionVisitor ----
  void OnHandshakeError(DanglingConnection* connection, const Endpoint& remote, uint16_t error) override;
  void OnHandshakeDone(HandshakeOutcome outcome) override;
  void OnNewSyn(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                const HandshakePacket& packet) override;
  void OnSimultaneousOpen(uint32_t sequence) override;

 private:
  void SetKeyModeFromHandshake();
  void DeliverEarlyDatagrams(std::vector<BufferChain> datagrams, const Endpoint& remote);
  void AbandonConnection();

  int32_t references_ = 0;
  HandshakeHelper* helper_;
  int32_t key_mode_ = kKeyByRemoteEndpoint;
  DanglingConnectionPtr handshake_;
  std::unique_ptr<EstablishedHandshakeResponder> responder_;
  Connection* connection_ = nullptr;
  SingleConnectionBuilderVisitor* owner_;
  bool completed_ = false;
  uint8_t completion_value_ = 0;
  std::optional<uint64_t> connection_id_;
  Endpoint remote_;
  std::string tag_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_SINGLE_CONNECTION_BUILDER_H
