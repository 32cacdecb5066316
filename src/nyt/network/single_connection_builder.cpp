#include "nyt/network/single_connection_builder.h"

#include <algorithm>
#include <cstring>

#include "nyt/base/logging.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/dangling_client_connection.h"
#include "nyt/network/dangling_server_connection.h"
#include "nyt/network/handshake_helper.h"
#include "nyt/network/path_route.h"

namespace zorva::nyt {

namespace {

uint8_t BuilderPieceId(const HandshakePacket& packet) {
  uint32_t peid = 0;
  return packet.GetTagUInt32(kTagPEID, &peid) ? static_cast<uint8_t>(peid >> 8) : 0;
}

// Whether two certificate pieces belong to one server hello: the same count,
// chain length and answered hello, and numbers that run from one first
// number. After a lost client response the server sends every piece again,
// each under its own number; any of them repeats the hello that completed.
bool BuilderSamePieceSet(const HandshakePacket& a, const HandshakePacket& b) {
  uint32_t pa = 0;
  uint32_t pb = 0;
  if (!a.GetTagUInt32(kTagPEID, &pa) || !b.GetTagUInt32(kTagPEID, &pb)) return false;
  const uint32_t count = pa & 0xFF;
  const uint32_t ia = (pa >> 8) & 0xFF;
  const uint32_t ib = (pb >> 8) & 0xFF;
  if (count != (pb & 0xFF) || (pa >> 16) != (pb >> 16) || ia >= count || ib >= count) return false;
  if (a.ack_number() != b.ack_number()) return false;
  return ((a.syn_number() - ia) & PacketNumber::kMask24) == ((b.syn_number() - ib) & PacketNumber::kMask24);
}


// The connection id a datagram names (flag 0x02 and more than 12 bytes).
std::optional<uint64_t> BuilderDatagramId(const BufferChain& datagram) {
  if (datagram.total_length() <= 12 || (DatagramFirstWord(datagram) & 0x02) == 0) return std::nullopt;
  const std::vector<uint8_t> bytes = datagram.Flatten();
  uint64_t id = 0;
  std::memcpy(&id, bytes.data() + 4, 8);
  return id;
}

}  // namespace

// ---------------------------------------------------------------------------
// EstablishedHandshakeResponder

EstablishedHandshakeResponder::EstablishedHandshakeResponder(HandshakePacket own_last, HandshakePacket peer_last,
                                                             SingleConnectionBuilder* builder,
                                                             SingleConnectionBuilderVisitor* owner)
    : own_last_(std::move(own_last)), peer_last_(std::move(peer_last)), builder_(builder), owner_(owner) {}

bool EstablishedHandshakeResponder::OnHandshakePacket(PacketTransport* transport, const Endpoint& local,
                                                      const Endpoint& remote, const HandshakePacket& packet) {
  const std::string prefix = "[remote:" + remote.ToString() + "] ";
  if ((packet.flags() & HandshakePacket::kRst) != 0) {
    if (owner_ != nullptr) owner_->OnConnectionError(builder_, remote, kResetByPeer);
    return false;
  }
  const bool same_number = (packet.syn_number() == peer_last_.syn_number() &&
                            BuilderPieceId(packet) == BuilderPieceId(peer_last_)) ||
                           BuilderSamePieceSet(packet, peer_last_);
  const bool same_syn = (packet.flags() & HandshakePacket::kSyn) == (peer_last_.flags() & HandshakePacket::kSyn);
  const bool same_id = packet.has_connection_id() == peer_last_.has_connection_id() &&
                       packet.connection_id() == peer_last_.connection_id();
  if (!same_number || !same_syn || !same_id) {
    const bool pure_syn = (packet.flags() & (HandshakePacket::kSyn | HandshakePacket::kAck | HandshakePacket::kRst)) ==
                          HandshakePacket::kSyn;
    if (!pure_syn) {
      NYT_LOG(1) << prefix << "initial pkt from established connection, response rst, "
                 << "remote last response: " << peer_last_.ToString()
                 << ", remote last piece id: " << static_cast<int>(BuilderPieceId(peer_last_))
                 << ", initial packet: " << packet.ToString()
                 << ", piece id: " << static_cast<int>(BuilderPieceId(packet));
      builder_->SendResetFor(transport, local, remote, BufferChain(), &packet);
      return false;
    }
    if (packet.syn_number() != peer_last_.syn_number()) {
      NYT_LOG(1) << prefix << "new syn " << packet.ToString() << " from established connection, start reconnection"
                 << ", remote last response: " << peer_last_.ToString();
      builder_->OnNewSyn(transport, local, remote, packet);
      return false;
    }
    NYT_LOG(0) << prefix << "dupliacate syn " << packet.ToString() << " from established connection, ignore";
    return true;
  }
  if (packet.GetTag(kTagREXF, nullptr)) {
    NYT_LOG(1) << prefix << "peer request rexfer last response";
    BufferSlice bytes;
    if (own_last_.Write(&bytes)) transport->SendPacket(local, remote, BufferChain(bytes));
  } else {
    NYT_LOG(0) << prefix << "duplicate last response, ignore";
  }
  return true;
}

// ---------------------------------------------------------------------------
// SingleConnectionBuilder

SingleConnectionBuilder::SingleConnectionBuilder(HandshakeHelper* helper, SingleConnectionBuilderVisitor* owner)
    : helper_(helper), owner_(owner) {}

SingleConnectionBuilder::~SingleConnectionBuilder() {
  NYT_LOG(0) << "destroy single connection builder " << static_cast<const void*>(this);
  tag_.clear();
  AbandonConnection();
  responder_.reset();
  handshake_.reset();
}

void SingleConnectionBuilder::Release() {
  if (--references_ > 0) return;
  owner_ = nullptr;
  Delete();
}

void SingleConnectionBuilder::AbandonConnection() {
  if (connection_ == nullptr) return;
  Connection* connection = connection_;
  connection_ = nullptr;
  connection->Abandon(connection->close_error(), std::string());
}

std::optional<uint64_t> SingleConnectionBuilder::connection_id() const { return connection_id_; }

Endpoint SingleConnectionBuilder::remote_endpoint() const {
  if (connection_ != nullptr) return connection_->GetRemoteEndpoint();
  if (handshake_ != nullptr) return handshake_->GetRemoteEndpoint();
  return remote_;
}

const Endpoint* SingleConnectionBuilder::LookupEndpoint(const Endpoint& local) const {
  return connection_ != nullptr ? &remote_ : &local;
}

void SingleConnectionBuilder::SetKeyModeFromHandshake() {
  connection_id_ = handshake_->GetConnectionId();
  remote_ = handshake_->GetRemoteEndpoint();
  key_mode_ = connection_id_.value_or(0) == 0 ? kKeyByRemoteEndpoint : kKeyById;
}

bool SingleConnectionBuilder::StartClient(const Endpoint& remote, const ConnectOptions& options) {
  CallbackGuard guard(*this);
  auto* client = new DanglingClientConnection(this, helper_);
  handshake_ = DanglingConnectionPtr(client);
  remote_ = remote;
  if (!client->Connect(remote, options)) {
    handshake_.reset();
    return false;
  }
  if (handshake_ != nullptr) SetKeyModeFromHandshake();
  return true;
}

bool SingleConnectionBuilder::StartServer(const Endpoint& local, const Endpoint& remote, HandshakePacket& hello) {
  CallbackGuard guard(*this);
  const NytConfig& config = helper_->config();
  DanglingServerOptions options;
  if (config.server_options) {
    const ServerOptions& server = *config.server_options;
    if (server.server_handshake_timeout) {
      options.handshake_timeout =
          std::clamp<int64_t>(server.server_handshake_timeout->ToMicroseconds(), 2000000, 10000000);
    }
    options.multipath_allowed = server.enable_multipath.value_or(true);
    options.active_rexfer = server.enable_active_rexfer_for_server_hello.value_or(true);
  }
  if (config.crypto_config) options.crypto_mandatory = config.crypto_config->enforce_crypto.value_or(false);
  helper_->EnsureServerCrypto();
  auto* server = new DanglingServerConnection(this, helper_, local, remote, options);
  handshake_ = DanglingConnectionPtr(server);
  remote_ = remote;
  // The connection id comes with the hello; the key mode must be known
  // before anything the handshake reports.
  connection_id_ = hello.has_connection_id() ? std::optional<uint64_t>(hello.connection_id()) : std::nullopt;
  key_mode_ = connection_id_.value_or(0) == 0 ? kKeyByRemoteEndpoint : kKeyById;
  server->Start(helper_->transport(), local, remote, hello);
  return true;
}

void SingleConnectionBuilder::SendResetFor(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                           const BufferChain& datagram, const HandshakePacket* packet) {
  HandshakePacket rst(0, packet != nullptr ? packet->mode() : 0, packet != nullptr ? packet->syn_number() : 0);
  rst.SetRst();
  if (packet != nullptr) rst.SetAck();
  std::optional<uint64_t> id = packet != nullptr && packet->has_connection_id()
                                   ? std::optional<uint64_t>(packet->connection_id())
                                   : BuilderDatagramId(datagram);
  if (id) rst.SetConnectionId(*id);
  BufferSlice bytes;
  if (rst.Write(&bytes)) transport->SendPacket(local, remote, BufferChain(bytes));
  if (owner_ != nullptr) owner_->OnConnectionError(this, remote, kInvalidHandshake);
}

void SingleConnectionBuilder::OnPacket(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                       const BufferChain& datagram) {
  CallbackGuard guard(*this);
  const uint32_t word = DatagramFirstWord(datagram);
  if ((word & 0x01) != 0) {
    if (handshake_ != nullptr) {
      DanglingConnectionPtr::pointer handshake = handshake_.get();
      CallbackGuard inner(*handshake);
      handshake->OnDataPacket(transport, local, remote, datagram);
    } else if ((word & 0x08) == 0) {
      SendResetFor(transport, local, remote, datagram, nullptr);
    }
    return;
  }
  HandshakePacket packet;
  const BufferSlice slice = datagram.count() == 1 ? datagram.slice(0) : datagram.Coalesce();
  // Resets still reach the handshakes and the responder; only a mode or
  // flags this version does not know are refused.
  if (!packet.Parse(slice) || packet.mode() != 0 || packet.flags() >= 64) return;
  if (handshake_ != nullptr) {
    DanglingConnectionPtr::pointer handshake = handshake_.get();
    CallbackGuard inner(*handshake);
    handshake->OnHandshakePacket(transport, local, remote, packet);
  } else if (responder_ != nullptr) {
    responder_->OnHandshakePacket(transport, local, remote, packet);
  } else {
    StartServer(local, remote, packet);
  }
}

void SingleConnectionBuilder::OnDataPacketHeader(uint32_t header_word) {
  if (key_mode_ == kKeyByRemoteEndpoint) return;
  const int32_t mode = (header_word & 0x10) != 0 ? kKeyByIdAndPaths : kKeyById;
  if (mode == key_mode_) return;
  const int32_t old = key_mode_;
  key_mode_ = mode;
  if (owner_ != nullptr) owner_->OnKeyModeChanged(this, old, mode);
}

bool SingleConnectionBuilder::DeliverToConnection(const Endpoint& local, const Endpoint& remote,
                                                  const BufferChain& datagram) {
  if (connection_ == nullptr) return false;
  Connection* connection = connection_;
  CallbackGuard guard(*connection);
  return connection->ProcessDatagram(local, remote, datagram.count() == 1 ? datagram.slice(0) : datagram.Coalesce());
}

void SingleConnectionBuilder::DeliverEarlyDatagrams(std::vector<BufferChain> datagrams, const Endpoint& remote) {
  const Endpoint local = connection_ != nullptr ? connection_->GetLocalEndpoint() : Endpoint();
  for (const BufferChain& datagram : datagrams) {
    if (connection_ == nullptr) return;
    if (!DeliverToConnection(local, remote, datagram)) {
      NYT_LOG(1) << "[remote:" << remote.ToString() << "] " << "parse data packet fail, response reset";
      SendResetFor(helper_->transport(), local, remote, datagram, nullptr);
      return;
    }
  }
}

// ---- ConnectionOwner ----

void SingleConnectionBuilder::OnTimeWaitStarted(Connection*) {
  CallbackGuard guard(*this);
  if (completed_ && completion_value_ == 0) return;
  if (owner_ != nullptr) owner_->OnBuilderFinished(this);
}

void SingleConnectionBuilder::OnLastAckStarted(Connection*) {
  CallbackGuard guard(*this);
  if (completed_ && completion_value_ == 0) return;
  if (owner_ != nullptr) owner_->OnBuilderFinished(this);
}

void SingleConnectionBuilder::OnConnectionFinished(Connection* connection) {
  (void)connection;
  CallbackGuard guard(*this);
  if (owner_ != nullptr) owner_->OnBuilderFinished(this);
}

void SingleConnectionBuilder::OnPathAdded(Connection*, const Endpoint& remote) {
  CallbackGuard guard(*this);
  if (owner_ != nullptr) owner_->OnPathAdded(this, remote);
}

void SingleConnectionBuilder::OnPathRemoved(Connection*, const Endpoint& remote) {
  CallbackGuard guard(*this);
  if (owner_ != nullptr) owner_->OnPathRemoved(this, remote);
}

void SingleConnectionBuilder::OnConnectionMigrated(Connection*, const Endpoint& remote) {
  CallbackGuard guard(*this);
  const Endpoint old = remote_;
  remote_ = remote;
  if (owner_ != nullptr) owner_->OnPathMigrated(this, old, remote);
}

// ---- DanglingConnectionVisitor ----

void SingleConnectionBuilder::OnHandshakeError(DanglingConnection* connection, const Endpoint& remote,
                                               uint16_t error) {
  CallbackGuard guard(*this);
  if (owner_ == nullptr) return;
  if (connection_ != nullptr) {
    owner_->OnConnectionError(this, remote, error);
  } else {
    owner_->OnHandshakeError(connection, remote, error);
  }
}

void SingleConnectionBuilder::OnHandshakeDone(HandshakeOutcome outcome) {
  CallbackGuard guard(*this);
  const Endpoint remote = outcome.route != nullptr ? outcome.route->GetRemoteEndpoint() : remote_;
  if (completed_ && completion_value_ == 0 && connection_ != nullptr) {
    completed_ = true;
    completion_value_ = outcome.complete;
    connection_->SetFromConfig(outcome.peer_config);
    if (owner_ != nullptr) owner_->OnHandshakeCompleted(this);
    if (connection_ == nullptr) return;
    if (connection_->OnOneRttHandshakeFinished(outcome.params, std::move(outcome.route), std::move(outcome.crypters))) {
      responder_ = std::make_unique<EstablishedHandshakeResponder>(outcome.own_packet, outcome.peer_packet, this, owner_);
      handshake_.reset();
      DeliverEarlyDatagrams(std::move(outcome.queued_packets), remote);
    } else if (owner_ != nullptr) {
      owner_->OnConnectionError(this, connection_->GetRemoteEndpoint(), kErrorInZeroRttHandshake);
    }
    return;
  }
  LifecycleObserver* observer = helper_->observer();
  if (observer != nullptr) {
    uint64_t random = 0;
    helper_->random()->RandBytes(&random, sizeof(random));
    tag_ = remote.ToString() + "_" + std::to_string(random);
    const bool stats = !helper_->config().server_options ||
                       helper_->config().server_options->enable_connection_stats.value_or(true);
    observer->OnConnectionHandshake(random, helper_->clock()->Now(),
                                    tag_ + (stats ? " stats" : "") + " complete:" + std::to_string(outcome.complete));
  }
  ConnectionParams params = outcome.params;
  params.name = tag_;
  if (params.connection_id) connection_id_ = params.connection_id;
  remote_ = remote;
  Connection* created = CreateConnection(helper_->platform(), params, std::move(outcome.route),
                                         std::move(outcome.crypters), this, nullptr, observer, &helper_->config());
  created->SetFromConfig(outcome.peer_config);
  AbandonConnection();
  connection_ = created;
  if (outcome.complete != 0) {
    responder_ = std::make_unique<EstablishedHandshakeResponder>(outcome.own_packet, outcome.peer_packet, this, owner_);
    completed_ = true;
    completion_value_ = 1;
    if (owner_ != nullptr) owner_->OnHandshakeCompleted(this);
  } else {
    // The handshake goes on in the responder's place until its one-RTT end.
    completed_ = true;
    completion_value_ = 0;
    responder_.reset();
  }
  if (connection_ == nullptr) return;
  Connection* handed = connection_;
  handed->AddRef();
  if (owner_ != nullptr) {
    owner_->OnConnectionEstablished(handed, std::move(outcome.peer_early_data));
  }
  if (handed != nullptr) handed->Release();
  if (connection_ != nullptr) DeliverEarlyDatagrams(std::move(outcome.queued_packets), remote);
  if (completion_value_ != 0) handshake_.reset();
}

void SingleConnectionBuilder::OnNewSyn(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                       const HandshakePacket& packet) {
  CallbackGuard guard(*this);
  if (owner_ != nullptr) owner_->OnNewClientHello(transport, local, remote, packet);
}

void SingleConnectionBuilder::OnSimultaneousOpen(uint32_t sequence) {
  CallbackGuard guard(*this);
  if (connection_ != nullptr) connection_->OnSimultaneousOpen(PacketNumber::FromRaw(sequence));
}

}  // namespace zorva::nyt
