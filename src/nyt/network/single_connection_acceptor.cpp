#include "nyt/network/single_connection_acceptor.h"

#include <cstring>

#include "nyt/base/logging.h"

namespace zorva::nyt {

SingleConnectionAcceptor::SingleConnectionAcceptor(Platform* platform, PacketTransport* transport,
                                                   ConnectionAcceptorVisitor* visitor, const NytConfig* config,
                                                   LifecycleObserver* observer, CertHolder* cert_holder,
                                                   ZeroRttHandshakeHelper* zero_rtt, KeyExchangeSource* key_source)
    : helper_(platform, transport, config, observer, cert_holder, zero_rtt, key_source), visitor_(visitor) {
  NYT_LOG(0) << "create single connection acceptor " << static_cast<const void*>(this);
  transport->SetVisitor(this);
}

SingleConnectionAcceptor::~SingleConnectionAcceptor() {
  NYT_LOG(0) << "destroy single connection acceptor " << static_cast<const void*>(this);
  DropBuilder();
}

SingleConnectionBuilder* SingleConnectionAcceptor::MakeBuilder() {
  DropBuilder();
  builder_ = new SingleConnectionBuilder(&helper_, this);
  builder_->AddRef();
  NYT_LOG(0) << "create single connection builder " << static_cast<const void*>(builder_);
  return builder_;
}

void SingleConnectionAcceptor::DropBuilder() {
  SingleConnectionBuilder* builder = builder_;
  builder_ = nullptr;
  if (builder != nullptr) builder->Release();
}

void SingleConnectionAcceptor::OnPacketReceived(PacketTransport* transport, const Endpoint& local,
                                                const Endpoint& remote, BufferChain packet) {
  if (builder_ == nullptr) MakeBuilder();
  if (packet.total_length() < 8) {
    NYT_LOG(2) << "[remote:" << remote.ToString() << "] " << "buffer size not enough: " << packet.total_length();
    return;
  }
  SingleConnectionBuilder* builder = builder_;
  builder->AddRef();
  uint8_t first = 0;
  std::memcpy(&first, packet.slice(0).data(), 1);
  if ((first & 0x01) != 0 && builder->connection() != nullptr) {
    const std::vector<uint8_t> head = packet.Flatten();
    uint32_t word = 0;
    std::memcpy(&word, head.data(), 4);
    builder->OnDataPacketHeader(word);
    builder->DeliverToConnection(local, remote, packet);
  } else {
    builder->OnPacket(transport, local, remote, packet);
  }
  builder->Release();
}

const Endpoint* SingleConnectionAcceptor::LookupEndpoint(PacketTransport*, const Endpoint& local, const Endpoint&,
                                                         const BufferChain&) {
  return builder_ == nullptr ? &local : builder_->LookupEndpoint(local);
}

bool SingleConnectionAcceptor::Connect(const Endpoint& remote, const ConnectOptions& options) {
  return MakeBuilder()->StartClient(remote, options);
}

std::vector<std::string> SingleConnectionAcceptor::UpdateConfig(const ServerOptions& options) {
  return helper_.UpdateServerConfig(options);
}

void SingleConnectionAcceptor::OnConnectionError(SingleConnectionBuilder*, const Endpoint&, uint16_t) {
  DropBuilder();
}

void SingleConnectionAcceptor::OnHandshakeError(DanglingConnection* connection, const Endpoint& remote,
                                                uint16_t error) {
  if (visitor_ != nullptr) visitor_->OnConnectFailed(remote, error, connection->GetContext());
  DropBuilder();
}

void SingleConnectionAcceptor::OnNewClientHello(PacketTransport*, const Endpoint& local, const Endpoint& remote,
                                                HandshakePacket hello) {
  MakeBuilder()->StartServer(local, remote, hello);
}

void SingleConnectionAcceptor::OnConnectionEstablished(Connection*& connection, std::string peer_early_data) {
  if (visitor_ != nullptr) visitor_->OnConnectionEstablished(connection, peer_early_data);
}

void SingleConnectionAcceptor::OnBuilderFinished(SingleConnectionBuilder*) { DropBuilder(); }

}  // namespace zorva::nyt
