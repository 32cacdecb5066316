/*
 * Builds the process's one crypto context on first use and looks server configs up in it. Readers
 * load a published raw pointer and take the mutex only while it is null; the builder fills the
 * owning pointer first and publishes second. Each part of the context after the first is handed a
 * raw pointer to the one before it, which fixes the order of building and teardown.
 */
#include "nyt/crypto/crypto_context.h"

#include <atomic>
#include <mutex>

#include "nyt/crypto/crypto_utils.h"

namespace zorva::nyt {
namespace {

constexpr uint64_t kDefaultContextTimeoutMs = 10;

std::mutex crypto_context_mutex;
std::unique_ptr<CryptoContext> crypto_context;  // guarded by crypto_context_mutex
std::atomic<CryptoContext*> crypto_context_ready{nullptr};

}  // namespace

CryptoContext::CryptoContext() : random(CreateRandomSource()) {
  // Time 0: the nonce starts with four zero bytes.
  key_source = std::make_unique<FixedKeySource>(CreateKeyExchangePrivateKeySource(random.get()),
                                                GenerateNonce(0, random.get()));
  manager = std::make_unique<KeyExchangeManager>(nullptr, 0, kDefaultContextTimeoutMs, key_source.get());
  server_configs = std::make_unique<ServerConfigStore>(manager.get());
}

CryptoContext::~CryptoContext() {
  server_configs.reset();
  manager.reset();
  key_source.reset();
  random.reset();
}

CryptoContext& GetDefaultCryptoContext() {
  if (CryptoContext* ready = crypto_context_ready.load(std::memory_order_acquire)) return *ready;
  std::lock_guard<std::mutex> lock(crypto_context_mutex);
  // Tested again under the mutex: a thread that waited here may find the context already built by
  // another.
  if (!crypto_context) {
    crypto_context = std::make_unique<CryptoContext>();
    crypto_context_ready.store(crypto_context.get(), std::memory_order_release);
  }
  return *crypto_context;
}

std::optional<CryptoHandshakeMessage> FindDefaultServerConfig(uint32_t key_exchange, uint32_t aead) {
  CryptoContext& context = GetDefaultCryptoContext();
  if (!context.server_configs) return std::nullopt;
  const CryptoHandshakeMessage* config = context.server_configs->Find(key_exchange, aead);
  if (config == nullptr) return std::nullopt;
  // Hands out a copy, not a pointer into the context.
  return *config;
}

void ResetDefaultCryptoContextForTest() {
  std::lock_guard<std::mutex> lock(crypto_context_mutex);
  crypto_context_ready.store(nullptr, std::memory_order_release);
  crypto_context.reset();
}

}  // namespace zorva::nyt
