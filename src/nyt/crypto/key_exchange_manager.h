// The server's shared-key computations with its long-lived keys: on the
// library thread, or on worker threads when asked for and the platform
// offers a thread-safety sentinel (results then come back through it, on
// the library thread).
#ifndef ZP_NYT_CRYPTO_KEY_EXCHANGE_MANAGER_H
#define ZP_NYT_CRYPTO_KEY_EXCHANGE_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nyt/crypto/key_exchange.h"

namespace zorva::nyt {

class Platform;

// A key exchange per method made from a private-key source; methods whose
// key makes none are absent. Owned by one thread.
class KeyExchangeTable {
 public:
  explicit KeyExchangeTable(const PrivateKeySourceRef& source);
  // False for an absent tag or a failed computation.
  bool Compute(uint32_t tag, std::string_view peer_public_value, SharedKey* out) const;
  // Empty when absent.
  std::string GetPublicValue(uint32_t tag) const;
  // Ascending by value.
  std::vector<uint32_t> GetTags() const;

 private:
  std::map<uint32_t, std::unique_ptr<KeyExchange>> table_;
};

class SharedKeyCallback {
 public:
  virtual ~SharedKeyCallback() = default;
  // `key` is none when `ok` is false.
  virtual void Run(bool ok, std::unique_ptr<SharedKey> key) = 0;
};

class KeyExchangeManager;

class KeyExchangeManagerObserver {
 public:
  virtual ~KeyExchangeManagerObserver() = default;
  virtual void OnPrivateKeySourceChanged(KeyExchangeManager* manager) = 0;
  virtual void OnNonceChanged(KeyExchangeManager* manager) = 0;
};

// Library thread only (workers aside). The key source must be destroyed
// (or its observer reset) before the manager, and observers must remove
// themselves before it goes.
class KeyExchangeManager : public KeySourceObserver {
 public:
  // `platform` may be null (then no workers); `timeout_ms` bounds how long
  // a job may wait for its worker.
  KeyExchangeManager(Platform* platform, int thread_count, uint64_t timeout_ms, KeyExchangeSource* source);
  ~KeyExchangeManager() override;
  KeyExchangeManager(const KeyExchangeManager&) = delete;
  KeyExchangeManager& operator=(const KeyExchangeManager&) = delete;

  // Without workers `callback` runs before this returns; with workers later,
  // on the library thread. A job that waited `timeout_ms` or longer gets
  // (false, none) without being computed.
  void ComputeSharedKey(uint32_t tag, std::string_view peer_public_value,
                        std::unique_ptr<SharedKeyCallback> callback);
  std::string GetPublicValue(uint32_t tag) const;
  std::vector<uint32_t> GetTags() const;
  const std::string& GetNonce() const { return nonce_; }
  void AddObserver(KeyExchangeManagerObserver* observer) { observers_.insert(observer); }
  void RemoveObserver(KeyExchangeManagerObserver* observer) { observers_.erase(observer); }
  size_t worker_count() const { return workers_.size(); }

  // KeySourceObserver
  void OnPrivateKeySourceChanged(const PrivateKeySourceRef& source) override;
  void OnNonceChanged(std::string_view nonce) override;

 private:
  class Worker;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<KeyExchangeTable> table_;
  std::string nonce_;
  std::set<KeyExchangeManagerObserver*> observers_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CRYPTO_KEY_EXCHANGE_MANAGER_H
