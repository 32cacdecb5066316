#include "nyt/network/dangling_client_connection.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "nyt/base/data_reader.h"
#include "base/hex.h"
#include "nyt/base/logging.h"
#include "nyt/crypto/random_source.h"
#include "nyt/base/texts.h"
#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/proof.h"
#include "nyt/network/handshake_helper.h"
#include "nyt/network/path_route.h"

namespace zorva::nyt {

namespace {

const char* ClientStateName(uint32_t state) {
  switch (state) {
    case 0:
      return "Unconnected";
    case 1:
      return "Syn-sent";
    case 2:
      return "Syn-received";
    default:
      return "INVALID_STATE";
  }
}


uint32_t ClientCopies(const NytConfig& config, uint32_t fallback) {
  if (!config.handshake_protection_rate) return fallback;
  return static_cast<uint32_t>(std::clamp<uint64_t>(*config.handshake_protection_rate, 1, 3));
}

// 24-bit numbers as plain integers.
uint32_t ClientPieceBase(const HandshakePacket& packet) {
  uint32_t peid = 0;
  packet.GetTagUInt32(kTagPEID, &peid);
  return (packet.syn_number() - ((peid >> 8) & 0xFF)) & PacketNumber::kMask24;
}

}  // namespace

DanglingClientConnection::DanglingClientConnection(DanglingConnectionVisitor* visitor, HandshakeHelper* helper)
    : visitor_(visitor),
      helper_(helper),
      config_(helper->config()),
      platform_(helper->platform()),
      transport_(helper->transport()),
      clock_(helper->clock()),
      random_(helper->random()),
      zero_rtt_helper_(helper->zero_rtt_helper()),
      key_source_(helper->key_source()) {
  retry_alarm_ = platform_->CreateAlarm(nullptr);
  retry_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    OnRetry();
  });
  reconnect_alarm_ = platform_->CreateAlarm(nullptr);
  reconnect_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    OnReconnect();
  });
  copies_per_send_ = ClientCopies(config_, 3);
  NYT_LOG(1) << "create dangling client connection " << static_cast<const void*>(this);
}

DanglingClientConnection::~DanglingClientConnection() {
  NYT_LOG(1) << "destroy dangling client connection " << static_cast<const void*>(this);
}

std::string DanglingClientConnection::Prefix() const { return "[remote:" + remote_.ToString() + "] "; }

uint32_t DanglingClientConnection::RandomUInt32() {
  uint32_t value = 0;
  random_->RandBytes(&value, sizeof(value));
  return value;
}

bool DanglingClientConnection::StrictCheck() const {
  return config_.server_options && config_.server_options->enable_strictly_handshake_check.value_or(false);
}

void DanglingClientConnection::Reset() {
  retry_alarm_->Cancel();
  state_ = kUnconnected;
  has_peer_packet_ = false;
  peer_packet_ = HandshakePacket();
  if (!perspective_explicit_) perspective_ = 0;
  client_response_time_ = 0;
  client_response_timeout_ = -1;
}

bool DanglingClientConnection::Connect(const Endpoint& remote, const ConnectOptions& options) {
  CallbackGuard guard(*this);
  Reset();
  remote_ = remote;
  if (!options.proof_hostname.empty()) {
    if (!platform_->IsCryptoReady()) {
      NYT_LOG(2) << Prefix() << "[Config] crypto is not ready for " << "proof demand config's hostname: "
                 << options.proof_hostname;
      return false;
    }
    proof_hostname_ = options.proof_hostname;
    proof_certificates_ = options.cached_server_configs;
    if (proof_verifier_ == nullptr) proof_verifier_ = CreateProofVerifier();
  }
  if (config_.crypto_config) {
    const bool system = platform_->IsCryptoReady();
    const uint32_t aead = config_.crypto_config->authenticated_encryption_algorithm.value_or(system ? kTagAESG : kTagTAES);
    const uint32_t kx = config_.crypto_config->key_exchange_algorithm.value_or(system ? kTagP256 : kTagTIDH);
    if (!system && (aead == kTagAESG || kx == kTagP256)) {
      NYT_LOG(2) << Prefix() << "[Config] crypto is not ready for crypto_config," << "key exchange: "
                 << CryptoHandshakeMessage::TagToString(kx) << ", aead: " << CryptoHandshakeMessage::TagToString(aead);
      return false;
    }
    const bool same = crypto_params_ != nullptr && crypto_params_->key_exchange != nullptr &&
                      crypto_params_->key_exchange->type() == kx && GetAead(*crypto_params_) == aead;
    if (!same) {
      auto params = std::make_unique<CryptoParams>();
      if (key_source_ != nullptr) {
        const PrivateKeySourceRef source = key_source_->GetPrivateKeySource();
        const KeyExchangePrivateKey* key = nullptr;
        if (source != nullptr) {
          for (const auto& [tag, k] : source->keys) {
            if (tag == kx) {
              key = k.get();
              break;
            }
          }
        }
        if (key == nullptr || key->IsEmpty()) {
          NYT_LOG(2) << Prefix() << "[Config] not found key exchange: " << CryptoHandshakeMessage::TagToString(kx)
                     << " in private key source";
          return false;
        }
        InitFromKeySource(params.get(), key, kx, aead);
        SetNonce(params.get(), key_source_->GetNonce());
      } else {
        InitWithRandom(params.get(), random_, kx, aead);
        SetNonce(params.get(), GenerateNonce(clock_->Now(), random_));
      }
      crypto_params_ = std::move(params);
    }
  }
  early_data_ = options.handshake_data;
  std::vector<uint8_t> serialized;
  if (NytConfig::Serialize(&options.config, &serialized)) {
    transport_params_.assign(serialized.begin(), serialized.end());
  }
  attempt_count_ = 0;
  if (options.connect_timeout < ConnectOptions::kNoTimeout) {
    if (connect_timeout_alarm_ == nullptr) {
      connect_timeout_alarm_ = platform_->CreateAlarm(nullptr);
      connect_timeout_alarm_->SetCallback([this] {
        CallbackGuard inner(*this);
        if (visitor_ != nullptr) visitor_->OnHandshakeError(this, remote_, kHandshakeTimedOut);
      });
    }
    connect_timeout_alarm_->Update(clock_->Now() + options.connect_timeout, 1000);
  } else if (connect_timeout_alarm_ != nullptr) {
    connect_timeout_alarm_->Cancel();
  }
  user_value_ = options.user_value;
  if (options.local) {
    local_ = *options.local;
    options_local_ = *options.local;
  }
  forged_protocol_ = options.forged_protocol;
  if (forged_protocol_ == 0) {
    multipath_ = options.request_multipath;
    if (multipath_ || config_.enable_connection_migration.value_or(false)) {
      uint64_t id = 0;
      while (id == 0) random_->RandBytes(&id, sizeof(id));
      connection_id_ = id;
    }
  }
  if (options.enable_zero_rtt) {
    if (zero_rtt_helper_ != nullptr) {
      perspective_ = zero_rtt_helper_->GetPerspective(remote);
      perspective_explicit_ = true;
      zero_rtt_ = true;
    } else {
      NYT_LOG(2) << Prefix() << "Fail to enable zero rtt because " << "no ZeroRttHandshakeHelper is provided";
    }
  }
  if (options.has_estimated_rtt && options.estimated_rtt_class >= 0 && options.estimated_rtt_class <= 2) {
    static constexpr int64_t kRtts[] = {5000, 100000, 250000};
    estimated_rtt_ = kRtts[options.estimated_rtt_class];
  }
  SendClientHello(false);
  return true;
}

bool DanglingClientConnection::Send(const HandshakePacket& packet, uint32_t copies, bool allow_default) {
  HandshakePacket copy = packet;
  BufferSlice bytes;
  if (!copy.Write(&bytes)) return false;
  bool ok = true;
  for (uint32_t i = 0; i < copies; ++i) {
    if (local_ || !allow_default) {
      ok &= transport_->SendPacket(local_.value_or(Endpoint()), remote_, BufferChain(bytes));
    } else {
      ok &= transport_->SendPacketDefault(remote_, BufferChain(bytes));
    }
  }
  return ok;
}

bool DanglingClientConnection::SendClientHello(bool force) {
  if (!has_client_hello_ || force) {
    state_ = kSynSent;
    assembler_.reset();
    HandshakePacket hello(RandomUInt32() & PacketNumber::kMask24, mode_, 0);
    if (connection_id_) hello.SetConnectionId(*connection_id_);
    hello.SetSyn();
    if (crypto_params_ != nullptr) WriteCryptoParamsTag(crypto_params_->message, &hello);
    if (proof_verifier_ != nullptr) {
      hello.SetTag(kTagPDMD, std::string());
      hello.SetTag(kTagSNI, proof_hostname_);
      const std::string hashes = helper_->GetCachedCertHashes();
      if (!hashes.empty()) hello.SetTag(kTagCCRT, hashes);
    }
    client_hello_ = hello;
    has_client_hello_ = true;
    if (TryZeroRtt()) {
      client_hello_.SetTag(kTag0RTT, std::string());
      if (estimated_rtt_ >= 0) client_hello_.SetTagUInt32(kTagERTT, static_cast<uint32_t>(estimated_rtt_ / 1000));
    }
    if (!early_data_.empty()) {
      if (crypto_params_ != nullptr) {
        const std::string sealed =
            EncryptEarlyData(crypters_.get(), client_hello_.syn_number() | PacketNumber::kInitializedBit, early_data_);
        if (!sealed.empty()) client_hello_.SetEarlyData(sealed);
      } else {
        client_hello_.SetEarlyData(early_data_);
      }
    } else if (crypto_params_ != nullptr) {
      client_hello_.SetTag(kTagNELD, std::string());
    }
    if (!transport_params_.empty()) client_hello_.SetTransportParams(transport_params_);
    if (perspective_explicit_) client_hello_.SetTagUInt32(kTagP2PP, perspective_);
    if (multipath_) client_hello_.SetTag(kTagMLTP, std::string());
    if (forged_protocol_ != 0) client_hello_.SetTagUInt32(kTagFGPT, forged_protocol_);
  }
  if (first_send_time_ == 0) first_send_time_ = clock_->Now();
  const bool ok = Send(client_hello_, copies_per_send_, true);
  ScheduleRetry();
  NYT_LOG(1) << Prefix() << "start " << attempt_count_ << "th connect, send client hello " << client_hello_.ToString();
  return ok;
}

void DanglingClientConnection::ScheduleRetry() {
  int64_t delay;
  if ((config_.DisabledConfigSets() & 1) != 0) {
    if (attempt_count_ >= 2) {
      retry_alarm_->Cancel();
      return;
    }
    delay = 200000;
  } else {
    const int64_t base = client_response_timeout_ >= 0 ? client_response_timeout_ : 150000;
    delay = (base + static_cast<int64_t>(RandomUInt32() % 100) * 1000)
            << std::min<uint32_t>(attempt_count_, kMaxRetryShift);
  }
  retry_alarm_->Update(clock_->Now() + delay, 1000);
}

void DanglingClientConnection::OnRetry() {
  ++attempt_count_;
  if (state_ == kSynSent) {
    SendClientHello(false);
  } else if (state_ == kSynReceived && has_client_response_) {
    client_response_.SetTag(kTagREXF, std::string());
    Send(client_response_, copies_per_send_, false);
    ScheduleRetry();
    NYT_LOG(1) << Prefix() << "current in " << attempt_count_ << "th connect, send client response "
               << client_response_.ToString();
  }
}

void DanglingClientConnection::OnReconnect() {
  reconnect_alarm_->Cancel();
  perspective_ = 0;
  attempt_count_ = 0;
  SendClientHello(true);
}

void DanglingClientConnection::SendReset(const HandshakePacket* packet, bool notify, uint16_t error) {
  HandshakePacket rst(0, packet != nullptr ? packet->mode() : mode_, packet != nullptr ? packet->syn_number() : 0);
  rst.SetRst();
  if (connection_id_) rst.SetConnectionId(*connection_id_);
  if (packet != nullptr) rst.SetAck();
  Send(rst, 1, false);
  if (notify && visitor_ != nullptr) visitor_->OnHandshakeError(this, remote_, error);
}

bool DanglingClientConnection::OnHandshakePacket(PacketTransport* transport, const Endpoint& local,
                                                 const Endpoint& remote, HandshakePacket& packet) {
  CallbackGuard guard(*this);
  local_ = local;
  if ((packet.flags() & HandshakePacket::kRst) != 0) {
    OnReset(packet);
    return false;
  }
  switch (state_) {
    case kUnconnected:
      OnUnknownInitialPacket(packet);
      break;
    case kSynSent:
      if (!OnPacketInSynSent(transport, local, remote, packet)) OnServerHello(transport, local, remote, packet);
      break;
    case kSynReceived:
      OnServerHello(transport, local, remote, packet);
      break;
    default:
      break;
  }
  return true;
}

void DanglingClientConnection::OnUnknownInitialPacket(const HandshakePacket& packet) {
  NYT_LOG(1) << Prefix() << "unknown initail pkt " << packet.ToString() << ", state: " << ClientStateName(state_)
             << ", send rst";
  SendReset(&packet, true, kInvalidHandshake);
}

bool DanglingClientConnection::OnPacketInSynSent(PacketTransport* /*transport*/, const Endpoint& /*local*/,
                                                 const Endpoint& /*remote*/, const HandshakePacket& packet) {
  const uint16_t flags = packet.flags();
  if ((flags & HandshakePacket::kSyn) == 0) {
    if ((flags & HandshakePacket::kAck) != 0) {
      NYT_LOG(1) << Prefix() << "not in " << "Syn-received" << " and recv ack " << packet.ToString();
    } else {
      NYT_LOG(1) << Prefix() << "invalid initial pkt: " << packet.ToString() << ", send rst";
    }
    SendReset(&packet, true, kInvalidHandshake);
    return true;
  }
  state_ = kSynReceived;
  if (packet.GetTag(kTagCPTO, nullptr) != (crypto_params_ != nullptr)) {
    NYT_LOG(1) << Prefix() << "the demand for crypto at the remote end is different from ours. " << packet.ToString();
    SendReset(&packet, true, kInvalidHandshake);
    return true;
  }
  if (packet.GetTag(kTagPDMD, nullptr)) {
    NYT_LOG(1) << Prefix() << "remote demand proof but it is not supported, reply rst. " << packet.ToString();
    SendReset(&packet, true, kInvalidProofDemand);
    return true;
  }
  if ((flags & HandshakePacket::kAck) != 0) return false;
  // Both ends sent a SYN at once.
  if (packet.syn_number() == client_hello_.syn_number()) {
    NYT_LOG(1) << Prefix() << "same syn from remote " << packet.ToString()
               << ", fail to determine perspective for both side" << ", reconnect";
    SendReset(&packet, true, kInvalidHandshake);
    return true;
  }
  uint32_t v = 0;
  if (packet.GetTagUInt32(kTagP2PP, &v)) {
    const uint8_t w = v == 0 ? 1 : 0;
    if (perspective_ != w) {
      if (perspective_explicit_) {
        NYT_LOG(1) << Prefix() << "perspective conflict, local " << PerspectiveToString(perspective_)
                   << ", remote: " << PerspectiveToString(static_cast<int>(v)) << ", pkt: " << packet.ToString();
        SendReset(&packet, true, kPerspectiveConflict);
        return true;
      }
      perspective_ = w;
      NYT_LOG(1) << Prefix() << "explicit notified perspective by peer, set local " << "perspective to: "
                 << PerspectiveToString(perspective_);
    }
  } else if (!perspective_explicit_) {
    perspective_explicit_ = true;
    if (packet.syn_number() < client_hello_.syn_number()) perspective_ = 1;
  }
  peer_packet_ = packet;
  has_peer_packet_ = true;
  NYT_LOG(1) << Prefix() << "new syn from remote " << packet.ToString() << ", start handshake, client_hello_: "
             << client_hello_.ToString() << ", self perspective: " << PerspectiveToString(perspective_)
             << ", start simultaneous open";
  if (crypto_params_ != nullptr && crypters_ == nullptr) {
    std::string_view cpto;
    CryptoHandshakeMessage peer;
    if (packet.GetTag(kTagCPTO, &cpto) && peer.Parse(cpto.data(), cpto.size())) {
      crypters_ = DeriveCrypterPair(crypto_params_->key_exchange.get(), crypto_params_->message, peer, perspective_);
      platform_->OnCryptoNegotiated();
      if (crypters_ != nullptr && zero_rtt_helper_ != nullptr) {
        zero_rtt_helper_->OnServerConfig(clock_->Now(), remote_, peer);
      }
    }
    if (crypters_ == nullptr) {
      SendReset(&packet, true, kInvalidCryptoComputeSharedKey);
      return true;
    }
  }
  client_response_time_ = clock_->Now();
  SendClientResponse();
  if (visitor_ != nullptr) visitor_->OnSimultaneousOpen(packet.syn_number() | PacketNumber::kInitializedBit);
  return true;
}

void DanglingClientConnection::OnServerHello(PacketTransport* transport, const Endpoint& local,
                                             const Endpoint& remote, const HandshakePacket& packet) {
  const uint16_t flags = packet.flags();
  const bool syn = (flags & HandshakePacket::kSyn) != 0;
  const bool ack = (flags & HandshakePacket::kAck) != 0;
  if (!syn && !(ack && has_peer_packet_)) {
    NYT_LOG(1) << Prefix() << "invalid initial pkt: " << packet.ToString() << ", send rst";
    SendReset(&packet, true, kInvalidHandshake);
    return;
  }
  if (has_peer_packet_ && packet.SameAs(peer_packet_)) {
    NYT_LOG(0) << Prefix() << "duplicate server hello, ignore";
    return;
  }
  if (syn && !ack) {
    NYT_LOG(1) << Prefix() << "new syn " << packet.ToString() << " found in client response, start reconnection";
    if (visitor_ != nullptr) visitor_->OnNewSyn(transport, local, remote, packet);
    return;
  }
  if (packet.ack_number() != client_hello_.syn_number()) {
    const bool strict = StrictCheck();
    NYT_LOG(1) << Prefix() << "acked_pkt_no: " << packet.ToString() << ",  not match syn pkt_no: "
               << client_hello_.ToString() << ", strict check: " << strict;
    if (strict) SendReset(&packet, true, kInvalidHandshake);
    return;
  }
  if (proof_verifier_ != nullptr) {
    if (!OnCertificatePiece(packet)) return;
  } else if (syn && has_peer_packet_ && packet.syn_number() != peer_packet_.syn_number()) {
    NYT_LOG(1) << Prefix() << "server hello pkt no not same from remote client " << packet.ToString()
               << ", first syn: " << peer_packet_.ToString() << ", send rst";
    SendReset(&packet, true, kInvalidHandshake);
    return;
  }
  const HandshakePacket server_hello = syn ? packet : peer_packet_;
  if (syn) {
    peer_packet_ = packet;
    has_peer_packet_ = true;
  }
  const uint16_t error = CompleteHandshake(server_hello, packet, syn);
  if (error != 0) SendReset(&packet, true, error);
}

bool DanglingClientConnection::OnCertificatePiece(const HandshakePacket& packet) {
  uint32_t peid = 0;
  std::string_view piece;
  if (!packet.GetTagUInt32(kTagPEID, &peid) || !packet.GetTag(kTagCRT, &piece)) {
    NYT_LOG(1) << Prefix() << "cert chain not found for proof verification in: " << packet.ToString();
    SendReset(&packet, true, kInvalidProofDemand);
    return false;
  }
  const uint8_t count = peid & 0xFF;
  const uint8_t index = (peid >> 8) & 0xFF;
  const uint16_t length = static_cast<uint16_t>(peid >> 16);
  if ((packet.flags() & HandshakePacket::kSyn) != 0 && has_peer_packet_ &&
      ClientPieceBase(packet) != ClientPieceBase(peer_packet_)) {
    NYT_LOG(1) << Prefix() << "server hello pkt no not same from remote client " << packet.ToString()
               << ", first syn: " << peer_packet_.ToString() << ", send rst";
    SendReset(&packet, true, kInvalidHandshake);
    return false;
  }
  if (assembler_ != nullptr) {
    if (assembler_->base.Plus(index) != PacketNumber::FromWire(packet.syn_number()) || index >= assembler_->set.count ||
        count != assembler_->set.count || length != assembler_->set.length) {
      NYT_LOG(1) << Prefix() << "invalid piece for cert chain: " << packet.ToString();
      SendReset(&packet, true, kInvalidProofDemand);
      return false;
    }
  } else {
    // A count of 0, or an index past it, can never complete a chain.
    if (count == 0 || index >= count) {
      NYT_LOG(1) << Prefix() << "invalid piece for cert chain: " << packet.ToString();
      SendReset(&packet, true, kInvalidProofDemand);
      return false;
    }
    assembler_ = std::make_unique<ChainAssembler>();
    assembler_->set.count = count;
    assembler_->set.length = length;
    assembler_->base = PacketNumber::FromWire(packet.syn_number() - index);
  }
  const bool added = assembler_->set.pieces.emplace(index, std::string(piece)).second;
  if (!added || !assembler_->Complete()) {
    peer_packet_ = packet;
    has_peer_packet_ = true;
    NYT_LOG(1) << Prefix() << "receive server hello piece id: " << static_cast<int>(index) << ", "
               << assembler_->set.pieces.size() << "/" << static_cast<int>(count) << ", not complete";
    return false;
  }
  NYT_LOG(1) << Prefix() << "receive server hello piece id: " << static_cast<int>(index) << ", "
             << assembler_->set.pieces.size() << "/" << static_cast<int>(count) << ", complete";
  return true;
}

uint16_t DanglingClientConnection::VerifyServerProof(const HandshakePacket& server_hello) {
  if (assembler_ == nullptr || !assembler_->Complete()) {
    NYT_LOG(1) << Prefix() << "not enough cert chain for proof verification in: " << server_hello.ToString();
    return kInvalidProofDemand;
  }
  std::string_view signature;
  if (!server_hello.GetTag(kTagPROF, &signature)) {
    NYT_LOG(1) << Prefix() << "not enough info for proof verification in: " << server_hello.ToString();
    return kInvalidProofDemand;
  }
  const std::string compressed = ReassembleFragments(assembler_->set);
  std::vector<std::string> chain;
  if (!helper_->DecompressCertChain(compressed, &chain)) {
    NYT_LOG(1) << Prefix() << "Fail to decompress cert chain for buffer: " << base::toHexString(compressed);
    return kInvalidProofDemand;
  }
  std::string_view cpto;
  server_hello.GetTag(kTagCPTO, &cpto);
  HandshakePacket hello = client_hello_;
  BufferSlice hello_bytes;
  hello.Write(&hello_bytes);
  const std::string_view hello_view(reinterpret_cast<const char*>(hello_bytes.data()), hello_bytes.length());
  if (!proof_verifier_->VerifyProof(proof_hostname_, remote_.Port(), cpto, chain, hello_view, signature,
                                    clock_->Now(), proof_certificates_)) {
    NYT_LOG(1) << Prefix() << "Fail to verify remote identity in " << server_hello.ToString();
    return kInvalidProofDemand;
  }
  // Only a chain whose proof verified is remembered.
  if (helper_->cert_holder() != nullptr) helper_->cert_holder()->CacheAndPersist(chain);
  return 0;
}

uint16_t DanglingClientConnection::CompleteHandshake(const HandshakePacket& server_hello,
                                                     const HandshakePacket& completing, bool respond) {
  uint32_t v = 0;
  if (server_hello.GetTagUInt32(kTagP2PP, &v)) {
    const uint8_t w = v == 0 ? 1 : 0;
    if (perspective_ != w) {
      perspective_ = w;
      NYT_LOG(1) << Prefix() << "explicit notified perspective by peer, set local " << "perspective to: "
                 << PerspectiveToString(perspective_);
    }
  }
  if (crypto_params_ != nullptr && crypters_ == nullptr) {
    std::string_view cpto;
    CryptoHandshakeMessage message;
    if (server_hello.GetTag(kTagCPTO, &cpto) && message.Parse(cpto.data(), cpto.size())) {
      std::string_view ours, theirs;
      if (client_hello_.GetTag(kTagSCID, &ours) && message.GetTag(kTagSCID, &theirs) && ours != theirs) {
        NYT_LOG(1) << Prefix() << "client scid and server scid not match," << " stop zero rtt handshake connection";
        return kInvalidCryptoComputeSharedKey;
      }
      crypters_ = DeriveCrypterPair(crypto_params_->key_exchange.get(), crypto_params_->message, message, perspective_);
      platform_->OnCryptoNegotiated();
      if (crypters_ == nullptr) return kInvalidCryptoComputeSharedKey;
      if (zero_rtt_helper_ != nullptr) zero_rtt_helper_->OnServerConfig(clock_->Now(), remote_, message);
    }
  }
  if (proof_verifier_ != nullptr) {
    const uint16_t error = VerifyServerProof(server_hello);
    if (error != 0) return error;
  }
  // In a simultaneous open our SYN|ACK already gave the peer everything; a
  // further plain ACK would reach its responder as a broken handshake
  // packet and reset the new connection.
  const bool answered = has_client_response_ && (client_response_.flags() & HandshakePacket::kSyn) != 0;
  if (respond && !answered) SendClientResponse();
  attempt_count_ = 0;
  retry_alarm_->Cancel();
  reconnect_alarm_->Cancel();
  bool multipath = false;
  if (multipath_) {
    std::string_view mltp;
    if (server_hello.GetTag(kTagMLTP, &mltp)) {
      multipath = true;
      if (!mltp.empty()) {
        DataReader reader(mltp);
        Endpoint address;
        if (address.Parse(reader)) {
          local_public_address_ = address;
          NYT_LOG(1) << Prefix() << "Parse local public address: " << address.ToString();
        } else {
          NYT_LOG(1) << Prefix() << "Fail to parse multipath info from remote";
        }
      }
    }
  }
  HandshakeOutcome outcome;
  outcome.complete = 1;
  outcome.params.peer_initial_sequence = HandshakeNextSequence(server_hello.syn_number());
  outcome.params.self_initial_sequence = HandshakeNextSequence(client_hello_.syn_number());
  outcome.params.initial_rtt = clock_->Now() - first_send_time_;
  outcome.params.estimated_rtt = -1;
  outcome.params.connection_id = connection_id_;
  outcome.params.perspective = perspective_;
  outcome.params.multipath = multipath;
  outcome.params.local_public_address = local_public_address_;
  outcome.params.forged_protocol = forged_protocol_;
  outcome.params.stats = true;
  if (!server_hello.transport_params().empty()) {
    const std::string& tp = server_hello.transport_params();
    NytConfig::Parse(&outcome.peer_config, std::vector<uint8_t>(tp.begin(), tp.end()));
  }
  outcome.peer_early_data =
      !server_hello.early_data().empty() ? server_hello.early_data() : completing.early_data();
  outcome.route = local_ ? std::make_unique<PathRoute>(transport_, *local_, remote_)
                         : std::make_unique<PathRoute>(transport_, remote_);
  if (!outcome.peer_early_data.empty() && crypters_ != nullptr && crypters_->decrypter != nullptr) {
    outcome.peer_early_data = DecryptEarlyData(
        crypters_.get(), server_hello.syn_number() | PacketNumber::kInitializedBit, outcome.peer_early_data);
  }
  outcome.queued_packets = std::move(queued_packets_);
  queued_packets_.clear();
  queued_bytes_ = 0;
  outcome.own_early_data = early_data_;
  outcome.own_packet = client_response_;
  outcome.peer_packet = completing;
  outcome.crypters = std::move(crypters_);
  outcome.user_value = user_value_;
  if (visitor_ != nullptr) visitor_->OnHandshakeDone(std::move(outcome));
  return 0;
}

void DanglingClientConnection::SendClientResponse() {
  HandshakePacket response(client_hello_.syn_number(), mode_, peer_packet_.syn_number());
  if (perspective_explicit_) response.SetTagUInt32(kTagP2PP, perspective_);
  if (connection_id_) response.SetConnectionId(*connection_id_);
  response.SetAck();
  const bool simultaneous = (peer_packet_.flags() & (HandshakePacket::kSyn | HandshakePacket::kAck)) == HandshakePacket::kSyn;
  if (simultaneous) response.SetSyn();
  if (!early_data_.empty()) {
    if (crypters_ != nullptr && crypters_->encrypter != nullptr) {
      response.SetEarlyData(
          EncryptEarlyData(crypters_.get(), response.syn_number() | PacketNumber::kInitializedBit, early_data_));
    } else {
      response.SetEarlyData(early_data_);
    }
  }
  if (crypto_params_ != nullptr && simultaneous) WriteCryptoParamsTag(crypto_params_->message, &response);
  client_response_ = response;
  has_client_response_ = true;
  Send(client_response_, copies_per_send_, false);
  ScheduleRetry();
  NYT_LOG(1) << Prefix() << "current in " << attempt_count_ << "th connect, send client response "
             << client_response_.ToString();
}

void DanglingClientConnection::OnReset(const HandshakePacket& packet) {
  if ((packet.flags() & HandshakePacket::kAck) == 0 || packet.ack_number() != client_hello_.syn_number()) {
    NYT_LOG(1) << Prefix() << "Recieve invalid RST: " << packet.ToString()
               << ", current client hello no: " << client_hello_.syn_number() << ", ignore";
    return;
  }
  NYT_LOG(1) << Prefix() << "Recieve valid RST: " << packet.ToString()
             << ", current client hello no: " << client_hello_.syn_number() << ", reset connection";
  Reset();
  if (visitor_ != nullptr) visitor_->OnHandshakeError(this, remote_, kResetByPeer);
}

void DanglingClientConnection::QueueDatagram(const BufferChain& datagram) {
  if (queued_bytes_ > 0x3fff) return;
  queued_packets_.push_back(datagram);
  queued_bytes_ += datagram.total_length();
}

bool DanglingClientConnection::OnDataPacket(PacketTransport* /*transport*/, const Endpoint& local,
                                            const Endpoint& /*remote*/, const BufferChain& datagram) {
  CallbackGuard guard(*this);
  local_ = local;
  if (state_ == kUnconnected || state_ == kSynSent) {
    if (StrictCheck()) {
      NYT_LOG(1) << Prefix() << "received data packet, state: " << ClientStateName(state_) << ", send rst";
      SendReset(nullptr, false, 0);
      const uint32_t r = RandomUInt32();
      Reset();
      if (!reconnect_alarm_->IsSet()) {
        const int64_t backoff = std::min<int64_t>(
            3000000, (static_cast<int64_t>(r % 100) * 1000 + 200000) << std::min(attempt_count_, kMaxRetryShift));
        reconnect_alarm_->Update(clock_->Now() + 2000000 + backoff, 1000);
      }
    } else {
      NYT_LOG(1) << Prefix() << "received data packet, state: " << ClientStateName(state_) << ", ignore.";
    }
    return false;
  }
  if (peer_packet_.GetTag(kTag0RTT, nullptr)) {
    QueueDatagram(datagram);
    return true;
  }
  bool acceptable = forged_protocol_ != 0;
  if (!acceptable && datagram.total_length() >= 4) {
    std::vector<uint8_t> head = datagram.Flatten();
    uint32_t word = 0;
    std::memcpy(&word, head.data(), 4);
    const uint32_t number = word >> 8;
    const uint32_t distance = (number - peer_packet_.syn_number()) & PacketNumber::kMask24;
    acceptable = distance <= 100;
  }
  if (acceptable) {
    QueueDatagram(datagram);
    if (peer_packet_.GetTag(kTagCPTO, nullptr) && !peer_packet_.GetTag(kTagNELD, nullptr)) {
      if (client_response_timeout_ >= 0) return false;
      client_response_timeout_ = std::max(clock_->Now() - client_response_time_, clock_->GetGranularity());
      NYT_LOG(1) << Prefix() << "lost client response in crypto handshake," << " reqeust rexfer. Reset client response timeout "
                 << client_response_timeout_ / 1000 << " ms";
      client_response_.SetTag(kTagREXF, std::string());
      Send(client_response_, copies_per_send_, false);
      return false;
    }
    const HandshakePacket peer = peer_packet_;
    const uint16_t error = CompleteHandshake(peer, peer, false);
    if (error == 0) return true;
    NYT_LOG(1) << Prefix() << "received data packet, state: " << ClientStateName(state_) << ", fail to establish connection";
    SendReset(nullptr, true, error);
    return false;
  }
  NYT_LOG(1) << Prefix() << "received data packet, state: " << ClientStateName(state_) << ", fail to establish connection";
  SendReset(nullptr, true, kInvalidDataPacket);
  return false;
}

bool DanglingClientConnection::TryZeroRtt() {
  if (!zero_rtt_ || zero_rtt_alarm_ != nullptr) return false;
  if (crypto_params_ != nullptr) {
    const uint32_t kx = crypto_params_->key_exchange != nullptr ? crypto_params_->key_exchange->type() : 0;
    std::optional<CryptoHandshakeMessage> config = zero_rtt_helper_->GetServerConfig(remote_, kx, GetAead(*crypto_params_));
    if (!config) {
      NYT_LOG(1) << Prefix() << "Fail to enable zero due to server " << "config not found in cache";
      return false;
    }
    std::string_view scid;
    if (!config->GetTag(kTagSCID, &scid)) {
      NYT_LOG(1) << Prefix() << "Fail to find  kSCID tag in server config";
      return false;
    }
    crypters_ = DeriveCrypterPair(crypto_params_->key_exchange.get(), crypto_params_->message, *config, perspective_);
    platform_->OnCryptoNegotiated();
    if (crypters_ == nullptr) {
      NYT_LOG(1) << Prefix() << "Fail to enable zero due to crypter pair derive fail";
      return false;
    }
    client_hello_.SetTag(kTagSCID, std::string(scid));
  }
  zero_rtt_alarm_ = platform_->CreateAlarm(nullptr);
  zero_rtt_alarm_->SetCallback([this] {
    CallbackGuard guard(*this);
    OnZeroRttAlarm();
  });
  zero_rtt_alarm_->Set(clock_->Now());
  return true;
}

void DanglingClientConnection::OnZeroRttAlarm() {
  HandshakeOutcome outcome;
  outcome.complete = 0;
  outcome.params.peer_initial_sequence = PacketNumber();
  outcome.params.self_initial_sequence = HandshakeNextSequence(client_hello_.syn_number());
  outcome.params.initial_rtt = -1;
  outcome.params.estimated_rtt = estimated_rtt_;
  outcome.params.connection_id = connection_id_;
  outcome.params.perspective = perspective_;
  outcome.params.multipath = multipath_;
  outcome.params.forged_protocol = forged_protocol_;
  outcome.params.stats = true;
  outcome.route = options_local_ ? std::make_unique<PathRoute>(transport_, *options_local_, remote_)
                                 : std::make_unique<PathRoute>(transport_, remote_);
  outcome.own_early_data = early_data_;
  outcome.crypters = std::move(crypters_);
  outcome.user_value = user_value_;
  if (visitor_ != nullptr) visitor_->OnHandshakeDone(std::move(outcome));
}

}  // namespace zorva::nyt
