#include "nyt/network/session_builder.h"

#include "nyt/base/logging.h"
#include "nyt/network/single_connection_acceptor.h"

namespace zorva::nyt {

SessionBuilder* CreateSessionBuilder(std::unique_ptr<Platform>& platform, std::unique_ptr<PacketTransport>& transport,
                                     StreamFactory* factory, SessionBuilderVisitor* visitor, const NytConfig* config,
                                     LifecycleObserver* observer, CertHolder* cert_holder,
                                     ZeroRttHandshakeHelper* zero_rtt, KeyExchangeSource* key_source, int mode) {
  if (!platform || !transport || factory == nullptr) return nullptr;
  if (mode != 0 && mode != 1) return nullptr;
  Platform* p = platform.release();
  PacketTransport* t = transport.release();
  if (mode == 0) {
    return new SessionBuilderImpl(p, t, factory, visitor, config, observer, cert_holder, zero_rtt, key_source);
  }
  return new SingleConnectionSessionBuilder(p, t, factory, visitor, config, observer, cert_holder, zero_rtt,
                                            key_source);
}

SessionBuilderImpl::SessionBuilderImpl(Platform* platform, PacketTransport* transport, StreamFactory* factory,
                                       SessionBuilderVisitor* visitor, const NytConfig* config,
                                       LifecycleObserver* observer, CertHolder* cert_holder,
                                       ZeroRttHandshakeHelper* zero_rtt, KeyExchangeSource* key_source,
                                       bool single_connection)
    : platform_(platform),
      transport_(transport),
      factory_(factory),
      visitor_(visitor),
      config_(config != nullptr ? *config : NytConfig()),
      observer_(observer) {
  if (single_connection) {
    acceptor_ = std::make_unique<SingleConnectionAcceptor>(platform, transport, this, &config_, observer,
                                                           cert_holder, zero_rtt, key_source);
  } else {
    acceptor_ = std::make_unique<ConnectionAcceptorImpl>(platform, transport, this, &config_, observer, cert_holder,
                                                         zero_rtt, key_source);
  }
  NYT_LOG(1) << "create session builder " << static_cast<const void*>(this);
  transport_->SetVisitor(this);
}

SessionBuilderImpl::~SessionBuilderImpl() {
  NYT_LOG(1) << "destroy session builder " << static_cast<const void*>(this);
  transport_->SetVisitor(nullptr);
  acceptor_.reset();
}

bool SessionBuilderImpl::Connect(const Endpoint& remote, const ConnectOptions& options) {
  CallbackGuard guard(*this);
  return acceptor_->Connect(remote, options);
}

std::vector<std::string> SessionBuilderImpl::UpdateConfig(const ServerOptions& options) {
  config_.server_options = options;
  return acceptor_->UpdateConfig(options);
}

void SessionBuilderImpl::Destroy() {
  visitor_ = nullptr;
  Delete();
}

void SessionBuilderImpl::OnConnectionEstablished(Connection*& connection, const std::string& peer_early_data) {
  if (connection == nullptr) return;
  CallbackGuard guard(*this);
  Connection* taken = connection;
  connection = nullptr;
  std::unique_ptr<Session> session =
      CreateSession(taken, factory_, nullptr, platform_.get(), config_, observer_);
  if (!session) {
    taken->Release();
    return;
  }
  if (visitor_ != nullptr) {
    // The visitor may destroy this builder; the guard keeps it until the
    // datagram that finished the handshake has been handled.
    visitor_->OnSessionCreated(session, peer_early_data);
  }
  if (session) session.release()->Release();
}

void SessionBuilderImpl::OnConnectFailed(const Endpoint& remote, uint16_t error, uint64_t user_value) {
  CallbackGuard guard(*this);
  if (visitor_ != nullptr) visitor_->OnConnectFailed(remote, error, user_value);
}

void SessionBuilderImpl::OnPacketReceived(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                          BufferChain packet) {
  CallbackGuard guard(*this);
  acceptor_->OnPacketReceived(transport, local, remote, std::move(packet));
}

const Endpoint* SessionBuilderImpl::LookupEndpoint(PacketTransport* transport, const Endpoint& local,
                                                   const Endpoint& remote, const BufferChain& packet) {
  return acceptor_->LookupEndpoint(transport, local, remote, packet);
}

}  // namespace zorva::nyt
