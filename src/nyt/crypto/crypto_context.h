// The process-wide default crypto context: fixed server keys, a synchronous
// key-exchange manager and the server configs made from them.
#ifndef ZP_NYT_CRYPTO_CRYPTO_CONTEXT_H
#define ZP_NYT_CRYPTO_CRYPTO_CONTEXT_H

#include <cstdint>
#include <memory>
#include <optional>

#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/key_exchange_manager.h"
#include "nyt/crypto/proof.h"
#include "nyt/crypto/random_source.h"

namespace zorva::nyt {

// Built once, then read only; members are destroyed in reverse order.
struct CryptoContext {
  std::unique_ptr<RandomSource> random;
  std::unique_ptr<FixedKeySource> key_source;
  std::unique_ptr<KeyExchangeManager> manager;
  std::unique_ptr<ServerConfigStore> server_configs;

  CryptoContext();
  ~CryptoContext();
};

// Safe against concurrent first use; the same object on every call.
CryptoContext& GetDefaultCryptoContext();
// The default context's server config for one key exchange and AEAD, as a
// host's zero-RTT helper hands it out; none when there is no such config.
std::optional<CryptoHandshakeMessage> FindDefaultServerConfig(uint32_t key_exchange, uint32_t aead);
// Drops the context so that the next call builds a new one. Tests only, with
// no other user of the context alive.
void ResetDefaultCryptoContextForTest();

}  // namespace zorva::nyt

#endif  // ZP_NYT_CRYPTO_CRYPTO_CONTEXT_H
