// Pieces shared by the connection tests and the connection benchmark: a host
// visitor that hands every datagram to one connection, and a connection
// created directly with the "AESG" pair the handshakes would produce.
#ifndef ZP_TESTS_NYT_CONNECTION_RIG_H
#define ZP_TESTS_NYT_CONNECTION_RIG_H

#include <memory>

#include "nyt/network/connection.h"
#include "nyt/network/path_route.h"
#include "path_rig.h"

namespace zorva::nyt::sim {

class ConnectionHost : public PacketVisitor {
 public:
  void OnPacketReceived(PacketTransport*, const Endpoint& local, const Endpoint& remote, BufferChain packet) override {
    if (connection == nullptr || packet.empty()) return;
    connection->ProcessDatagram(local, remote, packet.count() == 1 ? packet.slice(0) : packet.Coalesce());
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }
  // Not owned; null drops what arrives.
  Connection* connection = nullptr;
};

// `params.perspective` picks the client's or the server's keys.
inline Connection* MakeRigConnection(SimPlatform& platform, PacketTransport* host, const Endpoint& local,
                                     const Endpoint& remote, const ConnectionParams& params, ConnectionOwner* owner,
                                     ConnectionVisitor* visitor, const NytConfig* config,
                                     LifecycleObserver* observer = nullptr) {
  CrypterPair client, server;
  MakeAesgPairs(&client, &server);
  auto cipher = std::make_unique<CrypterPair>();
  CrypterPair& keys = params.perspective == 0 ? client : server;
  cipher->encrypter = std::move(keys.encrypter);
  cipher->decrypter = std::move(keys.decrypter);
  return CreateConnection(&platform, params, std::make_unique<PathRoute>(host, local, remote), std::move(cipher),
                          owner, visitor, observer, config);
}

}  // namespace zorva::nyt::sim

#endif  // ZP_TESTS_NYT_CONNECTION_RIG_H
