// The library entry: a session builder per packet transport. It takes every
// datagram of the transport, owns the acceptor that accepts incoming
// connections and starts outgoing ones, and hands each established
// connection to the host as a Session.
#ifndef ZP_NYT_NETWORK_SESSION_BUILDER_H
#define ZP_NYT_NETWORK_SESSION_BUILDER_H

#include <memory>
#include <string>
#include <vector>

#include "nyt/base/safe_deletable.h"
#include "nyt/network/connection_acceptor_impl.h"
#include "nyt/network/session.h"
#include "nyt/network/stream_factory.h"

namespace zorva::nyt {

class CertHolder;
class KeyExchangeSource;
class ZeroRttHandshakeHelper;

// Mode 0 builds a SessionBuilderImpl, mode 1 a SingleConnectionSessionBuilder
// (one connection per transport). Null for another mode or without a
// platform, transport or stream factory; the caller then keeps both owning
// pointers. On success the builder takes them over. Everything after the
// visitor may be null except `factory`; the borrowed objects must outlive
// the builder. The host ends the builder with Destroy, never by delete.
SessionBuilder* CreateSessionBuilder(std::unique_ptr<Platform>& platform, std::unique_ptr<PacketTransport>& transport,
                                     StreamFactory* factory, SessionBuilderVisitor* visitor, const NytConfig* config,
                                     LifecycleObserver* observer, CertHolder* cert_holder,
                                     ZeroRttHandshakeHelper* zero_rtt, KeyExchangeSource* key_source, int mode);

class SessionBuilderImpl : public SessionBuilder,
                           public ConnectionAcceptorVisitor,
                           public SafeDeletable,
                           public PacketVisitor {
 public:
  // Takes one reference to the platform and the transport.
  SessionBuilderImpl(Platform* platform, PacketTransport* transport, StreamFactory* factory,
                     SessionBuilderVisitor* visitor, const NytConfig* config, LifecycleObserver* observer,
                     CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt, KeyExchangeSource* key_source,
                     bool single_connection = false);
  ~SessionBuilderImpl() override;

  // ---- SessionBuilder ----
  void SetVisitor(SessionBuilderVisitor* visitor) override { visitor_ = visitor; }
  bool Connect(const Endpoint& remote, const ConnectOptions& options) override;
  std::vector<std::string> UpdateConfig(const ServerOptions& options) override;
  void Destroy() override;

  // ---- ConnectionAcceptorVisitor ----
  void OnConnectionEstablished(Connection*& connection, const std::string& peer_early_data) override;
  void OnConnectFailed(const Endpoint& remote, uint16_t error, uint64_t user_value) override;

  // ---- PacketVisitor ----
  void OnPacketReceived(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                        BufferChain packet) override;
  const Endpoint* LookupEndpoint(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                 const BufferChain& packet) override;

  ConnectionAcceptor* acceptor() const { return acceptor_.get(); }
  const NytConfig& config() const { return config_; }

 private:
  HostRef<Platform> platform_;
  HostRef<PacketTransport> transport_;
  StreamFactory* factory_;
  SessionBuilderVisitor* visitor_;
  NytConfig config_;
  LifecycleObserver* observer_;
  std::unique_ptr<ConnectionAcceptor> acceptor_;
};

// The builder of a transport that carries exactly one connection.
class SingleConnectionSessionBuilder : public SessionBuilderImpl {
 public:
  SingleConnectionSessionBuilder(Platform* platform, PacketTransport* transport, StreamFactory* factory,
                                 SessionBuilderVisitor* visitor, const NytConfig* config, LifecycleObserver* observer,
                                 CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt,
                                 KeyExchangeSource* key_source)
      : SessionBuilderImpl(platform, transport, factory, visitor, config, observer, cert_holder, zero_rtt, key_source,
                           true) {}
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_SESSION_BUILDER_H
