// Server configs (one per key-exchange method and AEAD, identified by a
// SHA-256 id) and the client's check of a server's proof.
//
// Server config tags:
//   "KEXS" method tag (4 bytes)   "AEAD" AEAD tag (4 bytes)
//   "PUBS" the server's public value for the method
//   "NONC" the server nonce (32)  "SCID" SHA-256 of the config serialised
//                                        without "SCID" (32)
//
// Signed text of a proof: 64 spaces, the 27-character label below, one zero
// byte (92 bytes in all), then SHA-256 of the client hello, then the server
// config bytes.
#ifndef ZP_NYT_CRYPTO_PROOF_H
#define ZP_NYT_CRYPTO_PROOF_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nyt/crypto/key_exchange_manager.h"
#include "nyt/protocol/crypto_handshake_message.h"

namespace zorva::nyt {

class Platform;

inline constexpr std::string_view kProofSignatureLabel = "NYT server config signature";
static_assert(kProofSignatureLabel.size() == 27);
inline constexpr size_t kProofSignatureContextSize = 92;

// The 92-byte context that starts every signed text.
std::string ProofSignatureContext();
// Context || SHA-256(client hello) || server config.
std::string ProofSignedText(std::string_view client_hello, std::string_view server_config);

inline constexpr Tag kTagKEXS = MakeTag('K', 'E', 'X', 'S');
inline constexpr Tag kTagAEAD = MakeTag('A', 'E', 'A', 'D');
inline constexpr Tag kTagPUBS = MakeTag('P', 'U', 'B', 'S');
inline constexpr Tag kTagNONC = MakeTag('N', 'O', 'N', 'C');
inline constexpr Tag kTagSCID = MakeTag('S', 'C', 'I', 'D');

// Keeps the server configs in step with the manager's keys and nonce.
// Library thread only; the manager outlives the store.
class ServerConfigStore : public KeyExchangeManagerObserver {
 public:
  explicit ServerConfigStore(KeyExchangeManager* manager);
  ~ServerConfigStore() override;
  ServerConfigStore(const ServerConfigStore&) = delete;
  ServerConfigStore& operator=(const ServerConfigStore&) = delete;

  // The config for the pair, valid until the next rebuild; null when the
  // store holds none.
  const CryptoHandshakeMessage* Find(uint32_t key_exchange, uint32_t aead) const;
  size_t size() const { return configs_.size(); }

  // KeyExchangeManagerObserver
  void OnPrivateKeySourceChanged(KeyExchangeManager* manager) override;
  void OnNonceChanged(KeyExchangeManager* manager) override;

 private:
  void Rebuild();
  void RecomputeIds();

  KeyExchangeManager* manager_;
  std::map<uint64_t, CryptoHandshakeMessage> configs_;
};

// SHA-256 of the config serialised without its "SCID".
std::string ComputeServerConfigId(const CryptoHandshakeMessage& config);

class ProofVerifier {
 public:
  virtual ~ProofVerifier() = default;
  // `chain` holds PEM certificates, leaf first. The chain must be valid and
  // trusted; the leaf must match `hostname` or, failing that, one of
  // `alternative_names` in order; the signature must verify with the leaf's
  // key over the signed text. Each failure is logged at level 1.
  virtual bool VerifyProof(const std::string& hostname, uint16_t unused, std::string_view server_config,
                           const std::vector<std::string>& chain, std::string_view client_hello,
                           std::string_view signature, int64_t now_unused,
                           const std::vector<std::string>& alternative_names) = 0;
};

std::unique_ptr<ProofVerifier> CreateProofVerifier();

// The name of a chain error as the handshake reports it.
const char* ChainErrorName(int code);

class Endpoint;

// What would sign server configs; this library has no implementation.
class ProofSource {
 public:
  using Chain = std::shared_ptr<const std::vector<std::string>>;
  // Runs once, on the library thread: the PEM chain (leaf first) and the
  // signature over ProofSignedText(client hello, server config).
  using Callback = std::function<void(bool ok, Chain chain, std::string signature)>;
  virtual ~ProofSource() = default;
  // Signs, possibly later; the default refuses at once.
  virtual void GetProof(const Endpoint& local, const std::string& hostname, const std::string& server_config,
                        const std::string& client_hello, Callback callback) {
    (void)local, (void)hostname, (void)server_config, (void)client_hello;
    callback(false, nullptr, std::string());
  }
};

// Always none: this library signs nothing. Logs "no available proof source
// can be used" (level 2).
std::unique_ptr<ProofSource> CreateProofSource(Platform* platform, int signing_threads, int64_t backlog_timeout,
                                               const std::vector<std::string>& certificates);

}  // namespace zorva::nyt

#endif  // ZP_NYT_CRYPTO_PROOF_H
