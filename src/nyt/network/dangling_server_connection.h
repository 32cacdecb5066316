// The server side of the handshake: examines a client hello, has the shared
// key computed and the proof signed, sends the server hello (in pieces when
// it carries a certificate chain) and establishes the connection on the
// client response, a data packet standing for it, or a zero-RTT hello.
#ifndef ZP_NYT_NETWORK_DANGLING_SERVER_CONNECTION_H
#define ZP_NYT_NETWORK_DANGLING_SERVER_CONNECTION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyt/crypto/key_exchange_manager.h"
#include "nyt/crypto/proof.h"
#include "nyt/network/crypto_handshake_utils.h"
#include "nyt/network/dangling_connection.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {

class HandshakeHelper;

struct DanglingServerOptions {
  int64_t handshake_timeout = 3000000;  // µs
  bool crypto_mandatory = false;
  bool multipath_allowed = true;
  bool active_rexfer = true;
};

// Library thread only. Deleted by its builder through SafeDeletable;
// asynchronous results that arrive later find it gone and are dropped.
class DanglingServerConnection : public DanglingConnection {
 public:
  DanglingServerConnection(DanglingConnectionVisitor* visitor, HandshakeHelper* helper, const Endpoint& local,
                           const Endpoint& remote, const DanglingServerOptions& options);
  ~DanglingServerConnection() override;

  // Takes the client hello; always true.
  bool Start(PacketTransport* transport, const Endpoint& local, const Endpoint& remote, HandshakePacket& hello);

  // ---- DanglingConnection ----
  bool OnHandshakePacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                         HandshakePacket& packet) override;
  bool OnDataPacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                    const BufferChain& datagram) override;
  void SetVisitor(DanglingConnectionVisitor* visitor) override { visitor_ = visitor; }
  std::optional<uint64_t> GetConnectionId() const override { return connection_id_; }
  const Endpoint& GetRemoteEndpoint() const override { return remote_; }
  uint64_t GetContext() const override { return 0; }

  // ---- for tests ----
  size_t server_hellos_kept() const { return server_hellos_.size(); }
  uint32_t copies_per_send() const { return copies_per_send_; }
  int64_t server_hello_timeout() const { return server_hello_timeout_; }

 private:
  std::string Prefix() const;
  void OnClientHello(const HandshakePacket& packet);
  bool CheckCryptoDemand();
  bool CheckProofDemand();
  void TrySendServerHello();
  void OnSharedKey(uint32_t packet_number, const Endpoint& remote, bool ok, std::unique_ptr<SharedKey> key);
  void OnProof(uint32_t packet_number, const Endpoint& remote, bool ok, ProofSource::Chain chain,
               std::string signature);
  void SendServerHello();
  void SendOne(HandshakePacket& packet, uint32_t copies);
  void KeepServerHello(const HandshakePacket& packet);
  void ScheduleServerHelloRetry();
  void OnRexfer();
  bool AckInServerHelloRange(const HandshakePacket& packet) const;
  void OnClientResponse(const HandshakePacket& packet);
  void OnReset(const HandshakePacket& packet);
  bool Establish(uint8_t complete, const HandshakePacket& packet);
  void SendReset(const HandshakePacket* packet, uint16_t error);
  uint32_t RandomUInt32();

  DanglingConnectionVisitor* visitor_;
  HandshakeHelper* helper_;
  Endpoint remote_;
  std::unique_ptr<Alarm> timeout_alarm_;
  int64_t server_hello_time_ = 0;
  std::shared_ptr<int> alive_;
  HostRef<Platform> platform_;
  RandomSource* random_;
  TransportClock* clock_;
  PacketTransport* transport_;
  KeyExchangeManager* key_exchange_manager_;
  std::shared_ptr<ProofSource> proof_source_;
  ServerConfigStore* server_configs_;
  uint32_t copies_per_send_ = 3;
  uint64_t disabled_config_sets_ = 0;
  HandshakePacket client_hello_;
  bool has_client_hello_ = false;
  uint64_t queued_bytes_ = 0;
  std::vector<BufferChain> queued_packets_;
  CryptoHandshakeMessage server_config_;
  std::unique_ptr<SharedKey> shared_key_;
  ProofSource::Chain proof_chain_;
  std::string proof_signature_;
  std::string hostname_;
  NytConfig client_config_;
  uint32_t attempt_count_ = 0;
  bool crypto_mandatory_;
  bool still_valid_ = true;
  bool waiting_for_shared_key_ = true;
  bool waiting_for_proof_ = true;
  bool multipath_allowed_;
  std::unique_ptr<Alarm> rexfer_alarm_;
  std::vector<HandshakePacket> server_hellos_;
  Endpoint local_;
  std::optional<uint64_t> connection_id_;
  int64_t server_hello_timeout_ = -1;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_DANGLING_SERVER_CONNECTION_H
