#include "nyt/network/dangling_server_connection.h"

#include <algorithm>

#include "nyt/base/logging.h"
#include "nyt/crypto/random_source.h"
#include "nyt/base/texts.h"
#include "nyt/network/handshake_helper.h"
#include "nyt/network/path_route.h"

namespace zorva::nyt {

namespace {

std::string ServerSerialized(const HandshakePacket& packet) {
  HandshakePacket copy = packet;
  BufferSlice bytes;
  if (!copy.Write(&bytes)) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length());
}

class ServerSharedKeyTask : public SharedKeyCallback {
 public:
  using Done = std::function<void(bool, std::unique_ptr<SharedKey>)>;
  explicit ServerSharedKeyTask(Done done) : done_(std::move(done)) {}
  void Run(bool ok, std::unique_ptr<SharedKey> key) override { done_(ok, std::move(key)); }

 private:
  Done done_;
};

}  // namespace

DanglingServerConnection::DanglingServerConnection(DanglingConnectionVisitor* visitor, HandshakeHelper* helper,
                                                   const Endpoint& local, const Endpoint& remote,
                                                   const DanglingServerOptions& options)
    : visitor_(visitor),
      helper_(helper),
      remote_(remote),
      alive_(std::make_shared<int>(0)),
      platform_(helper->platform()),
      random_(helper->random()),
      clock_(helper->clock()),
      transport_(helper->transport()),
      key_exchange_manager_(helper->key_exchange_manager()),
      proof_source_(helper->proof_source()),
      server_configs_(helper->server_config_store()),
      crypto_mandatory_(options.crypto_mandatory),
      multipath_allowed_(options.multipath_allowed),
      local_(local) {
  timeout_alarm_ = platform_->CreateAlarm(nullptr);
  timeout_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    if (visitor_ != nullptr) visitor_->OnHandshakeError(this, remote_, kHandshakeTimedOut);
  });
  timeout_alarm_->Update(clock_->Now() + options.handshake_timeout, 1000);
  if (options.active_rexfer) {
    rexfer_alarm_ = platform_->CreateAlarm(nullptr);
    rexfer_alarm_->SetCallback([this] {
      CallbackGuard guard(*this);
      OnRexfer();
    });
  }
  NYT_LOG(1) << Prefix() << "create dangling server connection " << static_cast<const void*>(this);
}

DanglingServerConnection::~DanglingServerConnection() {
  NYT_LOG(1) << Prefix() << "destroy dangling server connection " << static_cast<const void*>(this);
}

std::string DanglingServerConnection::Prefix() const { return "[remote:" + remote_.ToString() + "] "; }

uint32_t DanglingServerConnection::RandomUInt32() {
  uint32_t value = 0;
  random_->RandBytes(&value, sizeof(value));
  return value;
}

bool DanglingServerConnection::Start(PacketTransport* transport, const Endpoint& local, const Endpoint& remote,
                                     HandshakePacket& hello) {
  OnHandshakePacket(transport, local, remote, hello);
  return true;
}

bool DanglingServerConnection::OnHandshakePacket(PacketTransport* transport, const Endpoint& local,
                                                 const Endpoint& remote, HandshakePacket& packet) {
  CallbackGuard guard(*this);
  const uint16_t flags = packet.flags();
  if ((flags & HandshakePacket::kRst) != 0) {
    OnReset(packet);
  } else if (!has_client_hello_) {
    OnClientHello(packet);
  } else if (packet.SameAs(client_hello_)) {
    NYT_LOG(0) << Prefix() << "duplicate client hello, ignore " << packet.ToString() << ", client hello "
               << client_hello_.ToString();
  } else if ((flags & (HandshakePacket::kSyn | HandshakePacket::kAck)) == HandshakePacket::kSyn) {
    NYT_LOG(1) << Prefix() << "new syn " << packet.ToString() << " found in client response, start reconnection";
    if (visitor_ != nullptr) visitor_->OnNewSyn(transport, local, remote, packet);
  } else if (!server_hellos_.empty()) {
    OnClientResponse(packet);
  } else {
    NYT_LOG(1) << Prefix()
               << "initial packet received when calculating the shared key and it is not a client hello, reply rst";
    SendReset(&packet, kInvalidHandshake);
  }
  return false;
}

void DanglingServerConnection::OnClientHello(const HandshakePacket& packet) {
  if ((packet.flags() & HandshakePacket::kAck) != 0) {
    NYT_LOG(1) << Prefix() << "invalid ack from new client hello, response rst";
    SendReset(&packet, kInvalidHandshake);
    return;
  }
  if (!packet.transport_params().empty()) {
    const std::string& tp = packet.transport_params();
    NytConfig::Parse(&client_config_, std::vector<uint8_t>(tp.begin(), tp.end()));
  }
  if (client_config_.handshake_protection_rate) {
    copies_per_send_ = static_cast<uint32_t>(std::clamp<uint64_t>(*client_config_.handshake_protection_rate, 1, 3));
  }
  disabled_config_sets_ = client_config_.DisabledConfigSets();
  client_hello_ = packet;
  has_client_hello_ = true;
  if (packet.has_connection_id()) connection_id_ = packet.connection_id();
  if (CheckCryptoDemand() && CheckProofDemand()) TrySendServerHello();
}

bool DanglingServerConnection::CheckCryptoDemand() {
  std::string_view cpto;
  waiting_for_shared_key_ = client_hello_.GetTag(kTagCPTO, &cpto);
  if (!waiting_for_shared_key_) {
    if (crypto_mandatory_) {
      NYT_LOG(1) << Prefix() << "receive non-crypto handshake while crypto is mandatory, reply rst. "
                 << client_hello_.ToString();
      SendReset(&client_hello_, kInvalidHandshake);
      return false;
    }
    return true;
  }
  if (key_exchange_manager_ == nullptr || server_configs_ == nullptr) {
    NYT_LOG(1) << Prefix() << "client demand crypto while it is not supported, reply rst. " << client_hello_.ToString();
    SendReset(&client_hello_, kInvalidHandshake);
    return false;
  }
  CryptoHandshakeMessage client;
  std::string_view pubs;
  uint32_t kexs = 0, aead = 0;
  if (!client.Parse(cpto.data(), cpto.size()) || !client.GetTag(kTagPUBS, &pubs) ||
      !client.GetTagUInt32(kTagKEXS, &kexs) || !client.GetTagUInt32(kTagAEAD, &aead)) {
    NYT_LOG(1) << Prefix() << "not enough info in client hello: " << client_hello_.ToString()
               << ", client config: " << client.ToString();
    SendReset(&client_hello_, kInvalidCryptoHandshake);
    return false;
  }
  const CryptoHandshakeMessage* config = server_configs_->Find(kexs, aead);
  if (config == nullptr) {
    NYT_LOG(1) << Prefix() << "not enough info in client hello: " << client_hello_.ToString();
    SendReset(&client_hello_, kInvalidCryptoHandshake);
    return false;
  }
  server_config_ = *config;
  const uint32_t number = client_hello_.syn_number();
  const Endpoint remote = remote_;
  std::weak_ptr<int> weak = alive_;
  DanglingServerConnection* self = this;
  key_exchange_manager_->ComputeSharedKey(
      kexs, pubs, std::make_unique<ServerSharedKeyTask>([weak, self, number, remote](bool ok, std::unique_ptr<SharedKey> key) {
        if (weak.expired()) {
          NYT_LOG(1) << "[remote:" << remote.ToString() << "] "
                     << "the shared key is calculated but now that connection does not exist, drop it";
          return;
        }
        CallbackGuard guard(*self);
        self->OnSharedKey(number, remote, ok, std::move(key));
      }));
  return still_valid_;
}

bool DanglingServerConnection::CheckProofDemand() {
  waiting_for_proof_ = client_hello_.GetTag(kTagPDMD, nullptr);
  if (!waiting_for_proof_) return true;
  if (proof_source_ == nullptr) {
    NYT_LOG(1) << Prefix() << "not found proof source for client proof demand";
    SendReset(&client_hello_, kInvalidProofDemand);
    return false;
  }
  std::string_view host;
  if (!client_hello_.GetTag(kTagSNI, &host)) {
    NYT_LOG(1) << Prefix() << "fail to get hostname from client hello: " << client_hello_.ToString();
    SendReset(&client_hello_, kInvalidProofDemand);
    return false;
  }
  hostname_ = std::string(host);
  BufferSlice config_bytes;
  server_config_.Serialize(&config_bytes);
  const std::string config(reinterpret_cast<const char*>(config_bytes.data()), config_bytes.length());
  const uint32_t number = client_hello_.syn_number();
  const Endpoint remote = remote_;
  std::weak_ptr<int> weak = alive_;
  DanglingServerConnection* self = this;
  std::shared_ptr<ProofSource> source = proof_source_;
  source->GetProof(local_, hostname_, config, ServerSerialized(client_hello_),
                   [weak, self, number, remote](bool ok, ProofSource::Chain chain, std::string signature) {
                     if (weak.expired()) {
                       NYT_LOG(1) << "[remote:" << remote.ToString() << "] "
                                  << "the proof is got but now that connection does not exist, drop it";
                       return;
                     }
                     CallbackGuard guard(*self);
                     self->OnProof(number, remote, ok, std::move(chain), std::move(signature));
                   });
  return still_valid_;
}

void DanglingServerConnection::TrySendServerHello() {
  if (waiting_for_shared_key_ || waiting_for_proof_) return;
  if (server_hellos_.empty()) SendServerHello();
}

void DanglingServerConnection::OnSharedKey(uint32_t packet_number, const Endpoint& remote, bool ok,
                                           std::unique_ptr<SharedKey> key) {
  if (packet_number != client_hello_.syn_number()) {
    still_valid_ = false;
    NYT_LOG(1) << Prefix() << "the shared key is calculated but the connection from " << remote.ToString()
               << " is not the original one, drop it";
    return;
  }
  if (!ok || key == nullptr) {
    still_valid_ = false;
    NYT_LOG(1) << Prefix() << "fail to caculate premaster key";
    SendReset(&client_hello_, kInvalidCryptoComputeSharedKey);
    return;
  }
  NYT_LOG(0) << Prefix() << "the shared key is calculated. got all data needed for server hello: "
             << !waiting_for_proof_;
  shared_key_ = std::move(key);
  waiting_for_shared_key_ = false;
  if (key_exchange_manager_->worker_count() == 0) platform_->OnCryptoNegotiated();
  TrySendServerHello();
}

void DanglingServerConnection::OnProof(uint32_t packet_number, const Endpoint& remote, bool ok,
                                       ProofSource::Chain chain, std::string signature) {
  if (packet_number != client_hello_.syn_number()) {
    still_valid_ = false;
    NYT_LOG(1) << Prefix() << "the proof is got but the connection from " << remote.ToString()
               << " is not the original one, drop it";
    return;
  }
  if (!ok) {
    still_valid_ = false;
    NYT_LOG(1) << Prefix() << "fail to get proof";
    SendReset(&client_hello_, kInvalidProofDemand);
    return;
  }
  NYT_LOG(0) << Prefix() << "the proof is got. got all data needed for server hello: " << !waiting_for_shared_key_;
  proof_chain_ = std::move(chain);
  proof_signature_ = std::move(signature);
  waiting_for_proof_ = false;
  TrySendServerHello();
}

void DanglingServerConnection::SendOne(HandshakePacket& packet, uint32_t copies) {
  BufferSlice bytes;
  if (!packet.Write(&bytes)) return;
  for (uint32_t i = 0; i < copies; ++i) transport_->SendPacket(local_, remote_, BufferChain(bytes));
  NYT_LOG(1) << Prefix() << "current in " << attempt_count_ << "th connect, send server hello " << packet.ToString();
}

void DanglingServerConnection::KeepServerHello(const HandshakePacket& packet) {
  if (rexfer_alarm_ == nullptr) server_hellos_.clear();
  server_hellos_.push_back(packet);
}

void DanglingServerConnection::SendServerHello() {
  NYT_LOG(0) << Prefix() << "Got all the data we need, reply syn|ack";
  server_hello_time_ = clock_->Now();
  HandshakePacket hello(RandomUInt32() & PacketNumber::kMask24, client_hello_.mode(), client_hello_.syn_number());
  hello.SetAck();
  hello.SetSyn();
  if (client_hello_.has_connection_id()) hello.SetConnectionId(client_hello_.connection_id());
  if (client_hello_.GetTag(kTagCPTO, nullptr)) WriteCryptoParamsTag(server_config_, &hello);
  if (!client_hello_.GetTag(kTagMLTP, nullptr) || !client_hello_.has_connection_id()) multipath_allowed_ = false;
  if (multipath_allowed_) hello.SetTag(kTagMLTP, remote_.Serialize());
  if (client_hello_.GetTag(kTagPDMD, nullptr)) {
    std::string_view common, cached;
    if (client_hello_.GetTag(kTagCCS, &common)) {
      NYT_LOG(1) << Prefix() << "Client has common chain set";
    }
    if (client_hello_.GetTag(kTagCCRT, &cached)) {
      NYT_LOG(1) << Prefix() << "Client has cached certificates";
    }
    size_t length = 0;
    const std::vector<std::string> pieces =
        helper_->GetCompressedCertChain(proof_chain_, std::string(common), std::string(cached), &length);
    hello.SetTag(kTagPROF, proof_signature_);
    const uint32_t n = static_cast<uint32_t>(pieces.size());
    if (n < 2) {
      hello.SetTagUInt32(kTagPEID, static_cast<uint32_t>(length << 16) | n);
      hello.SetTag(kTagCRT, n == 1 ? pieces[0] : std::string());
      SendOne(hello, copies_per_send_);
      KeepServerHello(hello);
    } else {
      const uint32_t half = n / 2;
      const uint32_t m = std::min(n, half + (half * (copies_per_send_ - 1)) / 2);
      const uint32_t first = hello.syn_number();
      for (uint32_t i = 0; i < n; ++i) {
        HandshakePacket piece(first + i, hello.mode(), hello.ack_number());
        piece.SetAck();
        piece.SetSyn();
        if (hello.has_connection_id()) piece.SetConnectionId(hello.connection_id());
        for (const auto& [tag, value] : hello.tags()) piece.SetTag(tag, value);
        piece.SetTagUInt32(kTagPEID, static_cast<uint32_t>(length << 16) | (i << 8) | n);
        piece.SetTag(kTagCRT, pieces[i]);
        if (i < m) SendOne(piece, 1);
        // Pieces not sent yet wait for the re-transfer.
        KeepServerHello(piece);
      }
    }
  } else {
    SendOne(hello, copies_per_send_);
    KeepServerHello(hello);
  }
  ScheduleServerHelloRetry();
  if (client_hello_.GetTag(kTag0RTT, nullptr)) {
    std::string_view ours, theirs;
    if (!client_hello_.GetTag(kTagCPTO, nullptr) ||
        (client_hello_.GetTag(kTagSCID, &theirs) && server_config_.GetTag(kTagSCID, &ours) && ours == theirs)) {
      Establish(0, client_hello_);
    } else {
      NYT_LOG(1) << Prefix() << "ignore zero rtt because scid not match";
    }
  }
}

void DanglingServerConnection::ScheduleServerHelloRetry() {
  if (rexfer_alarm_ == nullptr) return;
  int64_t delay;
  if ((disabled_config_sets_ & 1) != 0) {
    if (attempt_count_ >= 2) {
      rexfer_alarm_->Cancel();
      return;
    }
    delay = 200000;
  } else {
    const int64_t base = server_hello_timeout_ >= 0 ? server_hello_timeout_ : 150000;
    delay = (base + static_cast<int64_t>(RandomUInt32() % 100) * 1000) << std::min<uint32_t>(attempt_count_, 15);
  }
  rexfer_alarm_->Update(clock_->Now() + delay, 1000);
}

void DanglingServerConnection::OnRexfer() {
  if (server_hellos_.empty()) return;
  if (server_hello_timeout_ < 0) {
    for (size_t i = attempt_count_ % 2; i < server_hellos_.size(); i += 2) {
      server_hellos_[i].SetTag(kTagREXF, std::string());
      SendOne(server_hellos_[i], 1);
    }
  } else {
    server_hellos_.back().SetTag(kTagREXF, std::string());
    SendOne(server_hellos_.back(), 1);
  }
  ++attempt_count_;
  ScheduleServerHelloRetry();
}

bool DanglingServerConnection::AckInServerHelloRange(const HandshakePacket& packet) const {
  if ((packet.flags() & HandshakePacket::kAck) == 0 || server_hellos_.empty()) return false;
  const HandshakePacket& last = server_hellos_.back();
  uint32_t peid = 0;
  const uint32_t count = last.GetTagUInt32(kTagPEID, &peid) ? std::max<uint32_t>(1, peid & 0xFF) : 1;
  const PacketNumber top = PacketNumber::FromWire(last.syn_number());
  const PacketNumber ack = PacketNumber::FromWire(packet.ack_number());
  return !ack.IsNewerThan(top) && top.Distance(ack) <= count - 1;
}

void DanglingServerConnection::OnClientResponse(const HandshakePacket& packet) {
  if (packet.syn_number() != client_hello_.syn_number()) {
    NYT_LOG(1) << Prefix() << "client response " << packet.ToString() << " pkt no not same with client hello "
               << client_hello_.ToString() << " response rst";
    SendReset(&packet, kInvalidHandshake);
    return;
  }
  if (!AckInServerHelloRange(packet)) {
    NYT_LOG(1) << Prefix() << "ack sequence not valid, response rst";
    SendReset(&packet, kInvalidHandshake);
    return;
  }
  NYT_LOG(0) << Prefix() << "handshake complete, establish connection";
  Establish(1, packet);
}

void DanglingServerConnection::OnReset(const HandshakePacket& packet) {
  if (server_hellos_.empty()) {
    if (visitor_ != nullptr) visitor_->OnHandshakeError(this, remote_, kResetByPeer);
    return;
  }
  if (!AckInServerHelloRange(packet)) {
    NYT_LOG(1) << Prefix() << "Recieve invalid RST: " << packet.ToString()
               << ", current server hello no: " << server_hellos_.back().syn_number() << ", ignore";
    return;
  }
  NYT_LOG(1) << Prefix() << "Recieve valid RST: " << packet.ToString()
             << ", current server hello no: " << server_hellos_.back().syn_number() << ", reset connection";
  if (visitor_ != nullptr) visitor_->OnHandshakeError(this, remote_, kResetByPeer);
}

bool DanglingServerConnection::Establish(uint8_t complete, const HandshakePacket& packet) {
  std::unique_ptr<CrypterPair> crypters;
  if (client_hello_.GetTag(kTagCPTO, nullptr) && !server_hellos_.empty() &&
      server_hellos_.back().GetTag(kTagCPTO, nullptr)) {
    if (shared_key_ != nullptr) crypters = DeriveEarlyDataCrypterPair(*shared_key_, client_hello_, server_config_);
    if (crypters == nullptr) {
      NYT_LOG(1) << Prefix() << "derive crypto key fail, response reset";
      SendReset(&packet, kInvalidCryptoHandshake);
      return false;
    }
  }
  uint8_t perspective = 1;
  uint32_t v = 0;
  if (client_hello_.GetTagUInt32(kTagP2PP, &v)) {
    perspective = v == 0 ? 1 : 0;
    NYT_LOG(1) << Prefix() << "explicit notified perspective by peer, set local " << "perspective to: "
               << PerspectiveToString(perspective);
  }
  if (!client_hello_.GetTag(kTagMLTP, nullptr)) multipath_allowed_ = false;
  HandshakeOutcome outcome;
  outcome.complete = complete;
  outcome.params.peer_initial_sequence = HandshakeNextSequence(client_hello_.syn_number());
  outcome.params.self_initial_sequence =
      HandshakeNextSequence(server_hellos_.empty() ? 0 : server_hellos_.back().syn_number());
  if (complete != 0) {
    outcome.params.initial_rtt = clock_->Now() - server_hello_time_;
  } else {
    outcome.params.initial_rtt = -1;
    uint32_t ertt = 0;
    if (client_hello_.GetTagUInt32(kTagERTT, &ertt)) outcome.params.estimated_rtt = static_cast<int64_t>(ertt) * 1000;
  }
  if (packet.has_connection_id()) outcome.params.connection_id = packet.connection_id();
  outcome.params.perspective = perspective;
  outcome.params.multipath = multipath_allowed_;
  outcome.params.local_public_address = local_;
  outcome.params.stats = true;
  uint32_t fgpt = 0;
  if (client_hello_.GetTagUInt32(kTagFGPT, &fgpt)) outcome.params.forged_protocol = fgpt & 0xFF;
  outcome.route = std::make_unique<PathRoute>(transport_, local_, remote_);
  outcome.peer_early_data = packet.early_data();
  if (!outcome.peer_early_data.empty() && crypters != nullptr && crypters->decrypter != nullptr) {
    outcome.peer_early_data =
        DecryptEarlyData(crypters.get(), packet.syn_number() | PacketNumber::kInitializedBit, outcome.peer_early_data);
  }
  outcome.queued_packets = std::move(queued_packets_);
  queued_packets_.clear();
  queued_bytes_ = 0;
  outcome.peer_config = client_config_;
  if (!server_hellos_.empty()) outcome.own_packet = server_hellos_.back();
  outcome.peer_packet = packet;
  outcome.crypters = std::move(crypters);
  timeout_alarm_->Cancel();
  if (complete != 0 && rexfer_alarm_ != nullptr) rexfer_alarm_->Cancel();
  if (visitor_ != nullptr) visitor_->OnHandshakeDone(std::move(outcome));
  return true;
}

bool DanglingServerConnection::OnDataPacket(PacketTransport* /*transport*/, const Endpoint& /*local*/,
                                            const Endpoint& /*remote*/, const BufferChain& datagram) {
  CallbackGuard guard(*this);
  if (server_hellos_.empty()) {
    SendReset(nullptr, kInvalidDataPacket);
    return false;
  }
  if (queued_bytes_ <= 0x3fff) {
    queued_packets_.push_back(datagram);
    queued_bytes_ += datagram.total_length();
  }
  if (client_hello_.GetTag(kTagCPTO, nullptr) && !client_hello_.GetTag(kTagNELD, nullptr)) {
    // The client's early data rides in its response: ask for it again.
    if (server_hello_timeout_ >= 0) return false;
    server_hello_timeout_ = std::max(clock_->Now() - server_hello_time_, clock_->GetGranularity());
    NYT_LOG(1) << Prefix() << "lost client response in crypto handshake," << " reqeust rexfer. Reset server hello timeout to "
               << server_hello_timeout_ / 1000 << " ms";
    server_hellos_.back().SetTag(kTagREXF, std::string());
    SendOne(server_hellos_.back(), 1);
    ScheduleServerHelloRetry();
    return false;
  }
  HandshakePacket response(client_hello_.syn_number(), client_hello_.mode(), server_hellos_.back().syn_number());
  response.SetAck();
  if (!client_hello_.transport_params().empty()) response.SetTransportParams(client_hello_.transport_params());
  if (!client_hello_.early_data().empty()) response.SetEarlyData(client_hello_.early_data());
  if (client_hello_.has_connection_id()) response.SetConnectionId(client_hello_.connection_id());
  NYT_LOG(0) << Prefix() << "received data packet from dangling connection," << " try establish connection";
  return Establish(1, response);
}

void DanglingServerConnection::SendReset(const HandshakePacket* packet, uint16_t error) {
  HandshakePacket rst(0, packet != nullptr ? packet->mode() : 0, packet != nullptr ? packet->syn_number() : 0);
  rst.SetRst();
  if (packet != nullptr) rst.SetAck();
  if (connection_id_) rst.SetConnectionId(*connection_id_);
  BufferSlice bytes;
  if (rst.Write(&bytes)) transport_->SendPacket(local_, remote_, BufferChain(bytes));
  if (visitor_ != nullptr) visitor_->OnHandshakeError(this, remote_, error);
}

}  // namespace zorva::nyt
