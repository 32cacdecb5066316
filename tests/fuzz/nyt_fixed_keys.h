// Fixed key pairs for the fuzz targets that run handshakes: made once per
// process and lent to every acceptor.
#ifndef ZP_TESTS_FUZZ_NYT_FIXED_KEYS_H
#define ZP_TESTS_FUZZ_NYT_FIXED_KEYS_H

#include <memory>
#include <string_view>

#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/crypto_handshake_utils.h"

namespace zorva::fuzz {
namespace nyt_fixed_keys {

// A key exchange made once, lent to every table that asks for one: it is
// immutable, so sharing it changes nothing but the cost.
class LentKeyExchange : public nyt::KeyExchange {
 public:
  explicit LentKeyExchange(const nyt::KeyExchange* kx) : kx_(kx) {}
  uint32_t type() const override { return kx_->type(); }
  bool CalculateSharedKeySync(std::string_view peer, nyt::SharedKey* out) const override {
    return kx_->CalculateSharedKeySync(peer, out);
  }
  std::string_view public_value() const override { return kx_->public_value(); }

 private:
  const nyt::KeyExchange* kx_;
};

// A private key whose key exchange (a public point computed from the
// private scalar) is made once and then lent.
class OnceKey : public nyt::KeyExchangePrivateKey {
 public:
  explicit OnceKey(const nyt::KeyExchangePrivateKey* key)
      : key_(key), made_(key->CreateKeyExchange()) {}
  bool IsEmpty() const override { return key_->IsEmpty(); }
  std::unique_ptr<nyt::KeyExchange> CreateKeyExchange() const override {
    if (!made_) return nullptr;
    return std::make_unique<LentKeyExchange>(made_.get());
  }

 private:
  const nyt::KeyExchangePrivateKey* key_;
  const std::unique_ptr<nyt::KeyExchange> made_;
};

}  // namespace nyt_fixed_keys

// Key pairs made once per process and shared by every acceptor: without a
// source each acceptor makes fresh ones (a P-256 generation among them) for
// every input, and each server acceptor's table computes their public
// points again; both were most of an input's time. The keys are fixed, so
// an input runs the same way whenever it runs.
inline nyt::KeyExchangeSource* NytFixedKeySource() {
  static nyt::SeededRandomSource random(7);
  static const nyt::PrivateKeySourceRef keys = nyt::CreateKeyExchangePrivateKeySource(&random);
  static const nyt::PrivateKeySourceRef lent = [] {
    auto source = std::make_shared<nyt::KeyExchangePrivateKeySource>();
    for (const auto& [tag, key] : keys->keys) {
      source->keys.emplace_back(
          tag, key ? std::make_unique<nyt_fixed_keys::OnceKey>(key.get()) : nullptr);
    }
    return source;
  }();
  static nyt::FixedKeySource source(lent, nyt::GenerateNonce(0, &random));
  return &source;
}

}  // namespace zorva::fuzz

#endif  // ZP_TESTS_FUZZ_NYT_FIXED_KEYS_H
