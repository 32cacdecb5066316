// Datagrams from peers at a client acceptor that demands a proof and at a
// server acceptor: the input is a list of (u8 target, u8 peer, u16 LE length,
// bytes). Bit 7 of the first target byte lets a second of virtual time pass
// at the end (the timers of a connection that got through); otherwise 200 ms
// pass, enough for the handshake's own exchanges. Whatever arrives, the
// tables stay bounded, every dangling builder is in the table, and
// reassembled chain pieces come back at their announced length or not at
// all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/connection_acceptor_impl.h"
#include "nyt/network/crypto_handshake_utils.h"

namespace {

using zorva::nyt::BufferBlock;
using zorva::nyt::BufferChain;
using zorva::nyt::BufferSlice;
using zorva::nyt::Connection;
using zorva::nyt::ConnectionAcceptorImpl;
using zorva::nyt::ConnectionAcceptorVisitor;
using zorva::nyt::Endpoint;

class FuzzHsVisitor : public ConnectionAcceptorVisitor {
 public:
  void OnConnectionEstablished(Connection*&, const std::string&) override {}
  void OnConnectFailed(const Endpoint&, uint16_t, uint64_t) override {}
};

void FuzzHsCheckPieces(const uint8_t* data, size_t size) {
  if (size < 3) return;
  zorva::nyt::FragmentSet set;
  set.count = data[0];
  set.length = static_cast<uint16_t>(data[1] | data[2] << 8);
  size_t at = 3;
  while (at + 2 <= size) {
    const uint8_t index = data[at];
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    set.pieces[index] = std::string(reinterpret_cast<const char*>(data + at + 2), n);
    at += 2 + n;
  }
  const std::string block = zorva::nyt::ReassembleFragments(set);
  if (!block.empty() && block.size() != set.length) std::abort();
}

// A key exchange made once, lent to every table that asks for one: it is
// immutable, so sharing it changes nothing but the cost.
class FuzzHsLentKeyExchange : public zorva::nyt::KeyExchange {
 public:
  explicit FuzzHsLentKeyExchange(const zorva::nyt::KeyExchange* kx) : kx_(kx) {}
  uint32_t type() const override { return kx_->type(); }
  bool CalculateSharedKeySync(std::string_view peer, zorva::nyt::SharedKey* out) const override {
    return kx_->CalculateSharedKeySync(peer, out);
  }
  std::string_view public_value() const override { return kx_->public_value(); }

 private:
  const zorva::nyt::KeyExchange* kx_;
};

// A private key whose key exchange (a public point computed from the
// private scalar) is made once and then lent.
class FuzzHsOnceKey : public zorva::nyt::KeyExchangePrivateKey {
 public:
  explicit FuzzHsOnceKey(const zorva::nyt::KeyExchangePrivateKey* key)
      : key_(key), made_(key->CreateKeyExchange()) {}
  bool IsEmpty() const override { return key_->IsEmpty(); }
  std::unique_ptr<zorva::nyt::KeyExchange> CreateKeyExchange() const override {
    if (!made_) return nullptr;
    return std::make_unique<FuzzHsLentKeyExchange>(made_.get());
  }

 private:
  const zorva::nyt::KeyExchangePrivateKey* key_;
  const std::unique_ptr<zorva::nyt::KeyExchange> made_;
};

// Key pairs made once per process and shared by both acceptors: without a
// source each acceptor makes fresh ones (a P-256 generation among them) for
// every input, and each server acceptor's table computes their public
// points again; both were most of an input's time. The keys are fixed, so
// an input runs the same way whenever it runs.
zorva::nyt::KeyExchangeSource* FuzzHsKeySource() {
  static zorva::nyt::SeededRandomSource random(7);
  static const zorva::nyt::PrivateKeySourceRef keys =
      zorva::nyt::CreateKeyExchangePrivateKeySource(&random);
  static const zorva::nyt::PrivateKeySourceRef lent = [] {
    auto source = std::make_shared<zorva::nyt::KeyExchangePrivateKeySource>();
    for (const auto& [tag, key] : keys->keys) {
      source->keys.emplace_back(tag, key ? std::make_unique<FuzzHsOnceKey>(key.get()) : nullptr);
    }
    return source;
  }();
  static zorva::nyt::FixedKeySource source(lent, zorva::nyt::GenerateNonce(0, &random));
  return &source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::nyt::sim;  // NOLINT: a fuzz entry, no other names here
  if (size > 20000) return 0;
  FuzzHsCheckPieces(data, size);
  SimPlatformOptions po;
  po.millisecond_clock = true;
  SimPlatform platform(po);
  platform.AddRef();
  SimNet net(platform, 1);
  const Endpoint client_ep = Endpoint::FromName(1), server_ep = Endpoint::FromName(2);
  SimHost* client_host = net.AddHost({client_ep});
  SimHost* server_host = net.AddHost({server_ep});
  FuzzHsVisitor visitor;
  zorva::nyt::NytConfig config;
  config.crypto_config = zorva::nyt::CryptoConfig();
  {
    ConnectionAcceptorImpl client(&platform, client_host, &visitor, &config, nullptr, nullptr, nullptr,
                                  FuzzHsKeySource());
    ConnectionAcceptorImpl server(&platform, server_host, &visitor, &config, nullptr, nullptr, nullptr,
                                  FuzzHsKeySource());
    zorva::nyt::ConnectOptions options;
    options.proof_hostname = "server.test";
    client.Connect(server_ep, options);
    size_t at = 0;
    while (at + 4 <= size) {
      const uint8_t target = data[at];
      const uint8_t peer = data[at + 1];
      const size_t n = std::min<size_t>(static_cast<size_t>(data[at + 2] | data[at + 3] << 8), size - at - 4);
      BufferChain datagram(BufferSlice(BufferBlock::CreateFrom(data + at + 4, static_cast<uint32_t>(n))));
      at += 4 + n;
      const Endpoint from = Endpoint::FromName((peer & 3) == 0 ? ((target & 1) ? 1 : 2) : 100 + (peer & 3));
      if ((target & 1) != 0) {
        server.OnPacketReceived(server_host, server_ep, from, std::move(datagram));
      } else {
        client.OnPacketReceived(client_host, client_ep, from, std::move(datagram));
      }
      if ((target & 2) != 0) platform.RunFor(50000);
      if (server.dangling_count() > server.table_size() || client.table_size() > 1) std::abort();
      if (server.reset_budget_size() > ConnectionAcceptorImpl::kResetBudgetKeys) std::abort();
    }
    // The second costs as much as the rest of an input: only inputs that ask
    // for it pay for it.
    platform.RunFor(size > 0 && (data[0] & 0x80) != 0 ? 1000000 : 200000);
  }
  return 0;
}
