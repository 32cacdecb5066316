// The part of a session builder that owns its connections from the first
// handshake datagram to their end: one table from connection id or remote
// endpoint to the builder of that connection, admission of new client
// hellos within limits, budgeted resets for strays, and outgoing connects.
#ifndef ZP_NYT_NETWORK_CONNECTION_ACCEPTOR_IMPL_H
#define ZP_NYT_NETWORK_CONNECTION_ACCEPTOR_IMPL_H

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nyt/network/handshake_helper.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/single_connection_builder.h"

namespace zorva::nyt {

class ZeroRttHandshakeHelper;

// Implemented by the session builder.
class ConnectionAcceptorVisitor {
 public:
  virtual ~ConnectionAcceptorVisitor() = default;
  // The visitor may take the connection (one reference) out of the pointer;
  // one left there is released.
  virtual void OnConnectionEstablished(Connection*& connection, const std::string& peer_early_data) = 0;
  virtual void OnConnectFailed(const Endpoint& remote, uint16_t error, uint64_t user_value) = 0;
};

// What the session builder forwards to: the datagrams, connects and
// server settings.
class ConnectionAcceptor : public PacketVisitor {
 public:
  virtual void SetVisitor(ConnectionAcceptorVisitor* visitor) = 0;
  virtual bool Connect(const Endpoint& remote, const ConnectOptions& options) = 0;
  // Refusal texts; empty when everything was applied.
  virtual std::vector<std::string> UpdateConfig(const ServerOptions& options) = 0;
  virtual HandshakeHelper& helper() = 0;
};

// A connection id, or a remote endpoint for connections without one.
struct ConnectionKey {
  bool is_id = true;
  uint64_t id = 0;
  Endpoint endpoint;

  static ConnectionKey Id(uint64_t id) { return ConnectionKey{true, id, Endpoint()}; }
  static ConnectionKey Remote(const Endpoint& endpoint) { return ConnectionKey{false, 0, endpoint}; }
  // Id 0 for fewer than 5 bytes or a flagged id in 12 bytes or fewer.
  static ConnectionKey Of(const BufferChain& datagram, const Endpoint& remote);
  bool operator==(const ConnectionKey& other) const;
  std::string ToString() const;
};

struct ConnectionKeyHash {
  size_t operator()(const ConnectionKey& key) const { return key.is_id ? key.id : key.endpoint.Hash(); }
};

// A fixed window of new client hellos.
struct HandshakeRateLimiter {
  int64_t window_start = 0;
  int64_t interval = 0;
  uint32_t allowed = 0;
  uint32_t remaining = 0;
  bool TryTake(int64_t now);
};

class ConnectionAcceptorImpl : public ConnectionAcceptor, public SingleConnectionBuilderVisitor {
 public:
  static constexpr size_t kResetBudgetKeys = 1000;
  static constexpr int64_t kResetHistoryAge = 120000000;  // µs

  // `visitor` and everything after `transport` may be null; the borrowed
  // objects must outlive the acceptor.
  ConnectionAcceptorImpl(Platform* platform, PacketTransport* transport, ConnectionAcceptorVisitor* visitor,
                         const NytConfig* config, LifecycleObserver* observer, CertHolder* cert_holder,
                         ZeroRttHandshakeHelper* zero_rtt, KeyExchangeSource* key_source);
  ~ConnectionAcceptorImpl() override;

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
  void OnHandshakeCompleted(SingleConnectionBuilder* builder) override;
  void OnPathAdded(SingleConnectionBuilder* builder, const Endpoint& remote) override;
  void OnPathRemoved(SingleConnectionBuilder* builder, const Endpoint& remote) override;
  void OnPathMigrated(SingleConnectionBuilder* builder, const Endpoint& old_remote,
                      const Endpoint& new_remote) override;
  void OnKeyModeChanged(SingleConnectionBuilder* builder, int32_t old_mode, int32_t new_mode) override;

  // ---- for tests ----
  uint32_t error_count(uint16_t type) const { return type < errors_.size() ? errors_[type] : 0; }
  size_t table_size() const { return table_.size(); }
  uint64_t dangling_count() const { return dangling_count_; }
  size_t reset_budget_size() const { return reset_budget_.size(); }
  SingleConnectionBuilder* Find(const ConnectionKey& key) const;
  // Writes the statistics line now.
  void ReportStats();

 private:
  class BuilderRef {
   public:
    explicit BuilderRef(SingleConnectionBuilder* builder) : builder_(builder) { builder_->AddRef(); }
    BuilderRef(const BuilderRef& other) : BuilderRef(other.builder_) {}
    BuilderRef& operator=(const BuilderRef&) = delete;
    ~BuilderRef() { builder_->Release(); }
    SingleConnectionBuilder* get() const { return builder_; }

   private:
    SingleConnectionBuilder* builder_;
  };
  using Table = std::unordered_map<ConnectionKey, std::unique_ptr<BuilderRef>, ConnectionKeyHash>;

  void Route(SingleConnectionBuilder* builder, PacketTransport* transport, const Endpoint& local,
             const Endpoint& remote, const BufferChain& datagram);
  void OnUnknownPacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                       const BufferChain& datagram, const ConnectionKey& key);
  bool AdmitClientHello(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                        const ConnectionKey& key, HandshakePacket& packet);
  bool AllowReset(const ConnectionKey& key);
  void ExpireResetHistory();
  void SendReset(PacketTransport* transport, const Endpoint& local, const Endpoint& remote, const ConnectionKey& key,
                 const HandshakePacket* packet);
  void RemoveEntry(const ConnectionKey& key);
  ConnectionKey KeyOf(SingleConnectionBuilder* builder) const;
  void Enter(const ConnectionKey& key, SingleConnectionBuilder* builder);
  void ApplyServerOptions(const ServerOptions& options);
  std::string Prefix(const Endpoint& remote) const { return "[remote:" + remote.ToString() + "] "; }

  ConnectionAcceptorVisitor* visitor_;
  Table table_;
  std::unordered_map<ConnectionKey, int32_t, ConnectionKeyHash> reset_budget_;
  std::deque<std::pair<ConnectionKey, int64_t>> reset_history_;
  HandshakeHelper helper_;
  std::optional<HandshakeRateLimiter> rate_limiter_;
  std::array<uint32_t, kErrorEventTypeCount> errors_{};
  uint64_t received_packets_ = 0;
  uint64_t received_bytes_ = 0;
  std::unique_ptr<RepeatingTimer> stats_timer_;
  int64_t last_stats_time_ = 0;
  bool enable_debug_stats_ = false;
  bool enable_silent_refusal_ = true;
  uint64_t dangling_count_ = 0;
  // Set by the first outgoing connection: an acceptor that connects out and
  // has no server settings is a client, and admits no new client hello from
  // a peer it does not know.
  bool client_only_ = false;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_CONNECTION_ACCEPTOR_IMPL_H
