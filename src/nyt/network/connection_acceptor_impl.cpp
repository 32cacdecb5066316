#include "nyt/network/connection_acceptor_impl.h"

#include <cstring>
#include <sstream>

#include "nyt/base/logging.h"
#include "nyt/network/dangling_client_connection.h"
#include "nyt/protocol/handshake_packet.h"

namespace zorva::nyt {

std::string HandshakeErrorTypeToString(uint16_t type) {
  static const char* const kNames[] = {
      "kFailToParseNetworkPacket", "kFailToParseInitialPacket", "kFailToParseDataPacket",
      "kUnsupportedInitialPacket", "kInvalidHandshake",         "kInvalidCryptoHandshake",
      "kInvalidCryptoComputeSharedKey", "kInvalidProofDemand",  "kInvalidDataPacket",
      "kHandshakeTimedOut",        "kResetByPeer",              "kErrorInZeroRttHandshake",
      "kPerspectiveConflict",      "kDropDataPacket"};
  return type < kErrorEventTypeCount ? kNames[type] : "INVALID_ERROR_TYPE";
}

// ---------------------------------------------------------------------------
// ConnectionKey

ConnectionKey ConnectionKey::Of(const BufferChain& datagram, const Endpoint& remote) {
  const uint32_t length = datagram.total_length();
  if (length < 5) return Id(0);
  if ((DatagramFirstWord(datagram) & 0x02) != 0) {
    if (length <= 12) return Id(0);
    uint64_t id = 0;
    if (datagram.slice(0).length() >= 12) {
      std::memcpy(&id, datagram.slice(0).data() + 4, 8);
      return Id(id);
    }
    uint8_t bytes[12];
    uint32_t copied = 0;
    for (const BufferSlice& slice : datagram) {
      for (uint32_t i = 0; i < slice.length() && copied < 12; ++i) bytes[copied++] = slice.data()[i];
      if (copied == 12) break;
    }
    std::memcpy(&id, bytes + 4, 8);
    return Id(id);
  }
  return Remote(remote);
}

bool ConnectionKey::operator==(const ConnectionKey& other) const {
  if (is_id != other.is_id) return false;
  return is_id ? id == other.id : endpoint == other.endpoint;
}

std::string ConnectionKey::ToString() const { return is_id ? std::to_string(id) : endpoint.ToString(); }

bool HandshakeRateLimiter::TryTake(int64_t now) {
  if (window_start + interval < now) {
    window_start = now;
    remaining = allowed;
  }
  if (remaining >= 1) {
    --remaining;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// ConnectionAcceptorImpl

ConnectionAcceptorImpl::ConnectionAcceptorImpl(Platform* platform, PacketTransport* transport,
                                               ConnectionAcceptorVisitor* visitor, const NytConfig* config,
                                               LifecycleObserver* observer, CertHolder* cert_holder,
                                               ZeroRttHandshakeHelper* zero_rtt, KeyExchangeSource* key_source)
    : visitor_(visitor), helper_(platform, transport, config, observer, cert_holder, zero_rtt, key_source) {
  stats_timer_ = platform->CreateTimer();
  transport->SetVisitor(this);
  last_stats_time_ = helper_.clock()->Now();
  stats_timer_->Start(10000, [this] { ReportStats(); });
  if (helper_.config().server_options) ApplyServerOptions(*helper_.config().server_options);
}

ConnectionAcceptorImpl::~ConnectionAcceptorImpl() {
  ReportStats();
  stats_timer_.reset();
  // Builders abandon their connections as they go.
  Table table;
  table.swap(table_);
  table.clear();
}

SingleConnectionBuilder* ConnectionAcceptorImpl::Find(const ConnectionKey& key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second->get();
}

void ConnectionAcceptorImpl::Enter(const ConnectionKey& key, SingleConnectionBuilder* builder) {
  table_[key] = std::make_unique<BuilderRef>(builder);
}

void ConnectionAcceptorImpl::OnPacketReceived(PacketTransport* transport, const Endpoint& local,
                                              const Endpoint& remote, BufferChain packet) {
  ++received_packets_;
  received_bytes_ += packet.total_length();
  const ConnectionKey key = ConnectionKey::Of(packet, remote);
  if (key.is_id && key.id == 0) {
    ++errors_[kFailToParseNetworkPacket];
    NYT_LOG(2) << Prefix(remote) << "buffer size not enough: " << packet.total_length();
    return;
  }
  const uint32_t word = DatagramFirstWord(packet);
  SingleConnectionBuilder* builder = (word & 0x10) != 0 ? nullptr : Find(key);
  if (builder == nullptr) {
    OnUnknownPacket(transport, local, remote, packet, key);
    return;
  }
  Route(builder, transport, local, remote, packet);
}

void ConnectionAcceptorImpl::Route(SingleConnectionBuilder* builder, PacketTransport* transport,
                                   const Endpoint& local, const Endpoint& remote, const BufferChain& datagram) {
  if (datagram.total_length() < 8) {
    NYT_LOG(2) << Prefix(remote) << "buffer size not enough: " << datagram.total_length();
    return;
  }
  BuilderRef hold(builder);
  const uint32_t word = DatagramFirstWord(datagram);
  if ((word & 0x01) != 0 && builder->connection() != nullptr) {
    builder->OnDataPacketHeader(word);
    builder->DeliverToConnection(local, remote, datagram);
    return;
  }
  builder->OnPacket(transport, local, remote, datagram);
}

const Endpoint* ConnectionAcceptorImpl::LookupEndpoint(PacketTransport*, const Endpoint& local,
                                                       const Endpoint& remote, const BufferChain& packet) {
  SingleConnectionBuilder* builder = Find(ConnectionKey::Of(packet, remote));
  return builder == nullptr ? nullptr : builder->LookupEndpoint(local);
}

void ConnectionAcceptorImpl::OnUnknownPacket(PacketTransport* transport, const Endpoint& local,
                                             const Endpoint& remote, const BufferChain& datagram,
                                             const ConnectionKey& key) {
  const uint32_t word = DatagramFirstWord(datagram);
  if ((word & 0x11) == 0x11) {
    SingleConnectionBuilder* builder = Find(ConnectionKey::Remote(remote));
    if (builder == nullptr && (word & 0x02) != 0) builder = Find(key);
    if (builder != nullptr) {
      Route(builder, transport, local, remote, datagram);
      return;
    }
  }
  if (datagram.total_length() <= 7) {
    ++errors_[kFailToParseNetworkPacket];
    NYT_LOG(2) << Prefix(remote) << "buffer size not enough: " << datagram.total_length();
    return;
  }
  const BufferSlice slice = datagram.count() == 1 ? datagram.slice(0) : datagram.Coalesce();
  if ((word & 0x01) != 0) {
    const bool anonymous = (word & 0x12) == 0x10;
    // The frames themselves are sealed; the count in the packet-number
    // word is what can be checked without keys.
    const uint32_t offset = (word & 0x02) != 0 ? 12 : 4;
    uint32_t pn_word = 0;
    const bool has_word = slice.length() >= offset + 4;
    if (has_word) std::memcpy(&pn_word, slice.data() + offset, 4);
    const bool well_formed = has_word && ((pn_word >> 24) & 0x0F) != 0;
    if (!anonymous && (word & 0x08) == 0 && well_formed) {
      ++errors_[kInvalidDataPacket];
      SendReset(transport, local, remote, key, nullptr);
    } else {
      ++errors_[kDropDataPacket];
    }
    return;
  }
  HandshakePacket packet;
  if (!packet.Parse(slice)) {
    ++errors_[kFailToParseInitialPacket];
    return;
  }
  if (packet.mode() != 0 || packet.flags() >= 64) {
    ++errors_[kUnsupportedInitialPacket];
    return;
  }
  if ((packet.flags() & HandshakePacket::kRst) != 0) {
    NYT_LOG(1) << Prefix(remote) << "Recieve RST";
    RemoveEntry(key);
    return;
  }
  const uint16_t flags = packet.flags();
  if (client_only_ && !helper_.config().server_options &&
      (flags & (HandshakePacket::kSyn | HandshakePacket::kAck)) == HandshakePacket::kSyn) {
    // A client answering a stranger's hello would start a server handshake
    // and hold a builder per source endpoint with no backlog to bound them.
    ++errors_[kPerspectiveConflict];
    NYT_LOG_LIMITED(1) << Prefix(remote) << "client drops client hello: " << packet.ToString();
    return;
  }
  AdmitClientHello(transport, local, remote, key, packet);
}

bool ConnectionAcceptorImpl::AdmitClientHello(PacketTransport* transport, const Endpoint& local,
                                              const Endpoint& remote, const ConnectionKey& key,
                                              HandshakePacket& packet) {
  const std::optional<ServerOptions>& server = helper_.config().server_options;
  bool refuse = false;
  if (server && ((server->max_syn_backlog && dangling_count_ >= *server->max_syn_backlog) ||
                 (server->max_session_count && table_.size() >= *server->max_session_count))) {
    if (enable_silent_refusal_) return false;
    NYT_LOG(1) << Prefix(remote) << "too much dangling or established connection: " << ", client hello: "
               << packet.ToString() << ", response rst";
    refuse = true;
  }
  if (!refuse) {
    const uint16_t flags = packet.flags();
    if ((flags & HandshakePacket::kSyn) != 0 && (flags & HandshakePacket::kAck) == 0) {
      if (rate_limiter_ && !rate_limiter_->TryTake(helper_.clock()->Now())) {
        if (enable_silent_refusal_) return false;
        NYT_LOG(1) << Prefix(remote) << "rate limited, drop client hello: " << packet.ToString() << ", response rst";
      } else {
        NYT_LOG(0) << Prefix(remote) << "new client hello: " << packet.ToString();
        auto* builder = new SingleConnectionBuilder(&helper_, this);
        BuilderRef hold(builder);
        RemoveEntry(key);
        Enter(key, builder);
        ++dangling_count_;
        if (builder->StartServer(local, remote, packet)) return true;
        RemoveEntry(key);
        return false;
      }
    } else if (!AllowReset(key)) {
      NYT_LOG(1) << Prefix(remote) << "invalid client hello: " << packet.ToString();
      return false;
    } else {
      NYT_LOG(1) << Prefix(remote) << "invalid client hello: " << packet.ToString() << ", response rst";
    }
  }
  SendReset(transport, local, remote, key, &packet);
  return false;
}

bool ConnectionAcceptorImpl::AllowReset(const ConnectionKey& key) {
  auto it = reset_budget_.find(key);
  if (it != reset_budget_.end()) return ++it->second < 4;
  if (reset_budget_.size() > kResetBudgetKeys - 1) {
    ExpireResetHistory();
    if (reset_budget_.size() > kResetBudgetKeys - 1) return false;
  }
  reset_budget_.emplace(key, 1);
  reset_history_.emplace_back(key, helper_.clock()->Now());
  return true;
}

void ConnectionAcceptorImpl::ExpireResetHistory() {
  const int64_t now = helper_.clock()->Now();
  while (!reset_history_.empty() && reset_history_.front().second + kResetHistoryAge < now) {
    reset_budget_.erase(reset_history_.front().first);
    reset_history_.pop_front();
  }
}

void ConnectionAcceptorImpl::SendReset(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                       const ConnectionKey& key, const HandshakePacket* packet) {
  HandshakePacket rst(0, packet != nullptr ? packet->mode() : 0, packet != nullptr ? packet->syn_number() : 0);
  rst.SetRst();
  if (packet != nullptr) rst.SetAck();
  if (key.is_id) rst.SetConnectionId(key.id);
  BufferSlice bytes;
  if (rst.Write(&bytes)) transport->SendPacket(local, remote, BufferChain(bytes));
  RemoveEntry(key);
}

ConnectionKey ConnectionAcceptorImpl::KeyOf(SingleConnectionBuilder* builder) const {
  const std::optional<uint64_t> id = builder->connection_id();
  if (id && *id != 0) return ConnectionKey::Id(*id);
  return ConnectionKey::Remote(builder->remote_endpoint());
}

void ConnectionAcceptorImpl::RemoveEntry(const ConnectionKey& key) {
  auto it = table_.find(key);
  if (it == table_.end()) return;
  SingleConnectionBuilder* builder = it->second->get();
  if (!builder->established() && dangling_count_ > 0) --dangling_count_;
  BuilderRef hold(builder);
  table_.erase(it);
  // A key that already leads to a newer builder stays.
  auto erase_own = [this, builder](const ConnectionKey& own) {
    auto found = table_.find(own);
    if (found != table_.end() && found->second->get() == builder) table_.erase(found);
  };
  const std::optional<uint64_t> id = builder->connection_id();
  switch (builder->key_mode()) {
    case kKeyByRemoteEndpoint:
      erase_own(ConnectionKey::Remote(builder->remote_endpoint()));
      break;
    case kKeyByIdAndPaths:
      if (id) erase_own(ConnectionKey::Id(*id));
      erase_own(ConnectionKey::Remote(builder->remote_endpoint()));
      break;
    case kKeyById:
      if (id) erase_own(ConnectionKey::Id(*id));
      break;
    default:
      break;
  }
}

bool ConnectionAcceptorImpl::Connect(const Endpoint& remote, const ConnectOptions& options) {
  if (!options.allow_duplicate && !helper_.config().enable_connection_migration.value_or(false) &&
      Find(ConnectionKey::Remote(remote)) != nullptr) {
    return false;
  }
  auto* builder = new SingleConnectionBuilder(&helper_, this);
  BuilderRef hold(builder);
  ConnectOptions copy = options;
  if (!builder->StartClient(remote, copy)) return false;
  client_only_ = true;
  const ConnectionKey key = KeyOf(builder);
  RemoveEntry(key);
  Enter(key, builder);
  ++dangling_count_;
  return true;
}

void ConnectionAcceptorImpl::ApplyServerOptions(const ServerOptions& options) {
  if (options.enable_debug_stats) enable_debug_stats_ = *options.enable_debug_stats;
  if (options.rate_limit) {
    HandshakeRateLimiter limiter;
    limiter.interval = options.rate_limit->interval.ToMicroseconds();
    limiter.allowed = options.rate_limit->allowed_count_within_interval;
    limiter.remaining = limiter.allowed;
    rate_limiter_ = limiter;
  }
  if (options.enable_silent_refusal) enable_silent_refusal_ = *options.enable_silent_refusal;
}

std::vector<std::string> ConnectionAcceptorImpl::UpdateConfig(const ServerOptions& options) {
  std::vector<std::string> refused = helper_.UpdateServerConfig(options);
  if (!refused.empty()) return refused;
  ApplyServerOptions(options);
  return {};
}

void ConnectionAcceptorImpl::ReportStats() {
  std::ostringstream text;
  bool first = true;
  for (uint16_t type = 0; type < kErrorEventTypeCount; ++type) {
    if (errors_[type] == 0) continue;
    if (!first) text << ", ";
    first = false;
    const double share =
        received_packets_ == 0 ? 0.0 : static_cast<double>(errors_[type]) / static_cast<double>(received_packets_) * 100;
    text << HandshakeErrorTypeToString(type) << ": " << errors_[type] << "(" << share << "%)";
  }
  const int64_t now = helper_.clock()->Now();
  if (enable_debug_stats_ && (now - last_stats_time_ >= 1000 || last_stats_time_ - now >= 1000)) {
    const int64_t elapsed = now - last_stats_time_;
    last_stats_time_ = now;
    const int64_t ms = elapsed / 1000;
    int64_t bw = elapsed > 0 ? static_cast<int64_t>(received_bytes_ * 8000000 / static_cast<uint64_t>(elapsed)) : 0;
    if (bw < 0) bw = 0;
    text << "established conns: " << table_.size() - dangling_count_ << ", dangling conns: " << dangling_count_
         << ", total rx pkts: " << received_packets_
         << ", total rx pps: " << (ms > 0 ? static_cast<int64_t>(received_packets_ * 1000) / ms : 0)
         << ", totol rx bw: " << bw / 1000 << " kbps";
  }
  const std::string line = text.str();
  if (!line.empty()) {
    NYT_LOG(1) << static_cast<const void*>(this) << " error stats: " << line;
    errors_.fill(0);
  }
  received_packets_ = 0;
  received_bytes_ = 0;
  ExpireResetHistory();
}

// ---- SingleConnectionBuilderVisitor ----

void ConnectionAcceptorImpl::OnConnectionError(SingleConnectionBuilder* builder, const Endpoint& remote,
                                               uint16_t error) {
  NYT_LOG(1) << Prefix(remote) << "error occur when established: " << HandshakeErrorTypeToString(error) << ", removed";
  RemoveEntry(KeyOf(builder));
}

void ConnectionAcceptorImpl::OnHandshakeError(DanglingConnection* connection, const Endpoint& remote,
                                              uint16_t error) {
  const std::optional<uint64_t> id = connection->GetConnectionId();
  const ConnectionKey key = id && *id != 0 ? ConnectionKey::Id(*id) : ConnectionKey::Remote(remote);
  NYT_LOG(1) << Prefix(remote) << "error occur when handshake: " << HandshakeErrorTypeToString(error)
             << ", removed, key: " << key.ToString();
  const uint64_t context = connection->GetContext();
  RemoveEntry(key);
  if (error < kErrorEventTypeCount) ++errors_[error];
  if (visitor_ != nullptr) visitor_->OnConnectFailed(remote, error, context);
}

void ConnectionAcceptorImpl::OnNewClientHello(PacketTransport* transport, const Endpoint& local,
                                              const Endpoint& remote, HandshakePacket hello) {
  const ConnectionKey key =
      hello.has_connection_id() ? ConnectionKey::Id(hello.connection_id()) : ConnectionKey::Remote(remote);
  RemoveEntry(key);
  AdmitClientHello(transport, local, remote, key, hello);
}

void ConnectionAcceptorImpl::OnConnectionEstablished(Connection*& connection, std::string peer_early_data) {
  if (visitor_ != nullptr) visitor_->OnConnectionEstablished(connection, peer_early_data);
  if (connection != nullptr) {
    Connection* left = connection;
    connection = nullptr;
    left->Release();
  }
}

void ConnectionAcceptorImpl::OnBuilderFinished(SingleConnectionBuilder* builder) { RemoveEntry(KeyOf(builder)); }

void ConnectionAcceptorImpl::OnHandshakeCompleted(SingleConnectionBuilder*) {
  if (dangling_count_ > 0) --dangling_count_;
}

void ConnectionAcceptorImpl::OnPathAdded(SingleConnectionBuilder* builder, const Endpoint& remote) {
  if (builder->key_mode() != kKeyByIdAndPaths) return;
  const ConnectionKey key = ConnectionKey::Remote(remote);
  if (table_.count(key) == 0) Enter(key, builder);
}

void ConnectionAcceptorImpl::OnPathRemoved(SingleConnectionBuilder* builder, const Endpoint& remote) {
  if (builder->key_mode() != kKeyByIdAndPaths) return;
  table_.erase(ConnectionKey::Remote(remote));
}

void ConnectionAcceptorImpl::OnPathMigrated(SingleConnectionBuilder* builder, const Endpoint& old_remote,
                                            const Endpoint& new_remote) {
  if (builder->key_mode() != kKeyByIdAndPaths) return;
  table_.erase(ConnectionKey::Remote(old_remote));
  const ConnectionKey key = ConnectionKey::Remote(new_remote);
  if (table_.count(key) == 0) Enter(key, builder);
}

void ConnectionAcceptorImpl::OnKeyModeChanged(SingleConnectionBuilder* builder, int32_t old_mode, int32_t new_mode) {
  const ConnectionKey key = ConnectionKey::Remote(builder->remote_endpoint());
  if (old_mode == kKeyById && new_mode == kKeyByIdAndPaths) {
    if (table_.count(key) == 0) Enter(key, builder);
  } else if (old_mode == kKeyByIdAndPaths && new_mode == kKeyById) {
    table_.erase(key);
  }
}

}  // namespace zorva::nyt
