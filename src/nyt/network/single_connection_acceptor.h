// The acceptor of a builder that carries exactly one connection: every
// datagram of its transport belongs to that one builder.
#ifndef ZP_NYT_NETWORK_SINGLE_CONNECTION_ACCEPTOR_H
#define ZP_NYT_NETWORK_SINGLE_CONNECTION_ACCEPTOR_H

#include <memory>
#include <string>
#include <vector>

#include "nyt/network/connection_acceptor_impl.h"

namespace zorva::nyt {

class SingleConnectionAcceptor : public ConnectionAcceptor, public SingleConnectionBuilderVisitor {
 public:
  SingleConnectionAcceptor(Platform* platform, PacketTransport* transport, ConnectionAcceptorVisitor* visitor,
                           const NytConfig* config, LifecycleObserver* observer, CertHolder* cert_holder,
                           ZeroRttHandshakeHelper* zero_rtt, KeyExchangeSource* key_source);
  ~SingleConnectionAcceptor() override;

  // ---- PacketVisitor ----
  void OnPacketReceived(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                        BufferChain packet) override;
  const Endpoint* LookupEndpoint(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                 const BufferChain& packet) override;

  // ---- ConnectionAcceptor ----
  void SetVisitor(ConnectionAcceptorVisitor* visitor) override { visitor_ = visitor; }
  bool Connect(const Endpoint& remote, const ConnectOptions& options) override;
  std::vector<std::string> UpdateConfig(const ServerOptions& options) override;
  HandshakeHelper& helper() override { return helper_; }

  // ---- SingleConnectionBuilderVisitor ----
  void OnConnectionError(SingleConnectionBuilder* builder, const Endpoint& remote, uint16_t error) override;
  void OnHandshakeError(DanglingConnection* connection, const Endpoint& remote, uint16_t error) override;
  void OnNewClientHello(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                        HandshakePacket hello) override;
  void OnConnectionEstablished(Connection*& connection, std::string peer_early_data) override;
  void OnBuilderFinished(SingleConnectionBuilder* builder) override;
  void OnHandshakeCompleted(SingleConnectionBuilder*) override {}
  void OnPathAdded(SingleConnectionBuilder*, const Endpoint&) override {}
  void OnPathRemoved(SingleConnectionBuilder*, const Endpoint&) override {}
  void OnPathMigrated(SingleConnectionBuilder*, const Endpoint&, const Endpoint&) override {}
  void OnKeyModeChanged(SingleConnectionBuilder*, int32_t, int32_t) override {}

  SingleConnectionBuilder* builder() const { return builder_; }

 private:
  SingleConnectionBuilder* MakeBuilder();
  void DropBuilder();

  HandshakeHelper helper_;
  ConnectionAcceptorVisitor* visitor_;
  SingleConnectionBuilder* builder_ = nullptr;  // one reference
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_SINGLE_CONNECTION_ACCEPTOR_H
