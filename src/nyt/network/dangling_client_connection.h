// The client side of the handshake: the client hello with its retries, the
// answer to the server hello (or to a simultaneous SYN), the proof check of
// a demanded server identity, and zero-RTT from a remembered server config.
#ifndef ZP_NYT_NETWORK_DANGLING_CLIENT_CONNECTION_H
#define ZP_NYT_NETWORK_DANGLING_CLIENT_CONNECTION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyt/network/crypto_handshake_utils.h"
#include "nyt/network/dangling_connection.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {

class HandshakeHelper;
class ProofVerifier;

// The host's memory of server configs for zero-RTT.
class ZeroRttHandshakeHelper {
 public:
  virtual ~ZeroRttHandshakeHelper() = default;
  // The remembered config for this server and pair of methods, or none.
  virtual std::optional<CryptoHandshakeMessage> GetServerConfig(const Endpoint& remote, uint32_t key_exchange,
                                                                uint32_t aead) = 0;
  virtual void OnServerConfig(int64_t now, const Endpoint& remote, const CryptoHandshakeMessage& message) = 0;
  virtual uint8_t GetPerspective(const Endpoint& remote) = 0;
};

// Library thread only. Deleted by its builder through SafeDeletable.
class DanglingClientConnection : public DanglingConnection {
 public:
  // Sending states, as logged.
  enum State : uint32_t { kUnconnected = 0, kSynSent = 1, kSynReceived = 2 };
  // The largest shift of a retry or reconnect delay.
  static constexpr uint32_t kMaxRetryShift = 15;

  DanglingClientConnection(DanglingConnectionVisitor* visitor, HandshakeHelper* helper);
  ~DanglingClientConnection() override;

  // False (nothing sent) for a configuration the platform cannot serve.
  bool Connect(const Endpoint& remote, const ConnectOptions& options);

  // ---- DanglingConnection ----
  bool OnHandshakePacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                         HandshakePacket& packet) override;
  bool OnDataPacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                    const BufferChain& datagram) override;
  void SetVisitor(DanglingConnectionVisitor* visitor) override { visitor_ = visitor; }
  std::optional<uint64_t> GetConnectionId() const override { return connection_id_; }
  const Endpoint& GetRemoteEndpoint() const override { return remote_; }
  uint64_t GetContext() const override { return user_value_; }

  // ---- for tests ----
  uint32_t state() const { return state_; }
  uint32_t attempt_count() const { return attempt_count_; }
  uint32_t copies_per_send() const { return copies_per_send_; }
  uint8_t perspective() const { return perspective_; }
  const HandshakePacket& client_hello() const { return client_hello_; }
  int64_t client_response_timeout() const { return client_response_timeout_; }
  int64_t retry_deadline() const { return retry_alarm_->IsSet() ? retry_alarm_->deadline() : -1; }

 private:
  struct ChainAssembler {
    FragmentSet set;
    PacketNumber base;
    bool Complete() const { return set.pieces.size() >= static_cast<size_t>(set.count / 2) && !set.pieces.empty(); }
  };

  void Reset();
  std::string Prefix() const;
  bool SendClientHello(bool force);
  void ScheduleRetry();
  void OnRetry();
  void OnReconnect();
  void SendReset(const HandshakePacket* packet, bool notify, uint16_t error);
  bool Send(const HandshakePacket& packet, uint32_t copies, bool allow_default);
  void OnUnknownInitialPacket(const HandshakePacket& packet);
  bool OnPacketInSynSent(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                         const HandshakePacket& packet);
  void OnServerHello(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                     const HandshakePacket& packet);
  // False when the packet was consumed (reset sent or piece kept).
  bool OnCertificatePiece(const HandshakePacket& packet);
  uint16_t CompleteHandshake(const HandshakePacket& server_hello, const HandshakePacket& completing, bool respond);
  uint16_t VerifyServerProof(const HandshakePacket& server_hello);
  void SendClientResponse();
  void OnReset(const HandshakePacket& packet);
  bool TryZeroRtt();
  void OnZeroRttAlarm();
  void QueueDatagram(const BufferChain& datagram);
  uint32_t RandomUInt32();
  bool StrictCheck() const;

  DanglingConnectionVisitor* visitor_;
  HandshakeHelper* helper_;
  NytConfig config_;
  HostRef<Platform> platform_;
  PacketTransport* transport_;
  TransportClock* clock_;
  RandomSource* random_;
  std::string early_data_;
  uint32_t state_ = kUnconnected;
  std::unique_ptr<Alarm> retry_alarm_;
  std::unique_ptr<Alarm> reconnect_alarm_;
  std::unique_ptr<Alarm> connect_timeout_alarm_;
  std::unique_ptr<Alarm> zero_rtt_alarm_;
  uint32_t attempt_count_ = 0;
  uint32_t copies_per_send_ = 3;
  int64_t first_send_time_ = 0;
  std::string proof_hostname_;
  std::vector<std::string> proof_certificates_;
  std::unique_ptr<CryptoParams> crypto_params_;
  std::unique_ptr<ProofVerifier> proof_verifier_;
  std::unique_ptr<ChainAssembler> assembler_;
  std::unique_ptr<CrypterPair> crypters_;
  std::optional<uint64_t> connection_id_;
  HandshakePacket client_hello_;
  bool has_client_hello_ = false;
  HandshakePacket peer_packet_;
  bool has_peer_packet_ = false;
  HandshakePacket client_response_;
  bool has_client_response_ = false;
  uint64_t queued_bytes_ = 0;
  std::vector<BufferChain> queued_packets_;
  Endpoint remote_;
  bool perspective_explicit_ = false;
  uint8_t perspective_ = 0;
  std::string transport_params_;
  uint64_t user_value_ = 0;
  std::optional<Endpoint> local_;
  std::optional<Endpoint> options_local_;
  bool multipath_ = false;
  Endpoint local_public_address_;
  bool zero_rtt_ = false;
  ZeroRttHandshakeHelper* zero_rtt_helper_;
  KeyExchangeSource* key_source_;
  int64_t client_response_time_ = 0;
  int64_t client_response_timeout_ = -1;
  int64_t estimated_rtt_ = -1;
  uint8_t forged_protocol_ = 0;
  uint16_t mode_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_DANGLING_CLIENT_CONNECTION_H
