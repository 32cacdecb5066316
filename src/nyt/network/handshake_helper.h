// The context every handshake of one session builder shares: the builder's
// configuration, the host objects, the server's crypto (key source,
// key-exchange manager, server configs, proof source), the certificate
// cache and the server's cache of compressed certificate chains.
#ifndef ZP_NYT_NETWORK_HANDSHAKE_HELPER_H
#define ZP_NYT_NETWORK_HANDSHAKE_HELPER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "nyt/config/nyt_config.h"
#include "nyt/crypto/cert_holder.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/key_exchange_manager.h"
#include "nyt/crypto/proof.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {

class ZeroRttHandshakeHelper;

// The pieces of a compressed chain: one piece up to this many bytes, else
// k data and k parity pieces of at most this size.
inline constexpr size_t kCertChainPieceSize = 800;

// One piece for up to 800 bytes; else k = (length - 1) / 800 + 1 data
// pieces and k parity pieces, any k of which rebuild the bytes.
std::vector<std::string> SplitCompressedCertChain(const std::string& compressed);

// Library thread only. Lives as long as its acceptor.
class HandshakeHelper {
 public:
  // `config`, `observer`, `cert_holder`, `zero_rtt` and `key_source` may be
  // null; the last four are borrowed and must outlive the helper.
  HandshakeHelper(Platform* platform, PacketTransport* transport, const NytConfig* config,
                  LifecycleObserver* observer, CertHolder* cert_holder, ZeroRttHandshakeHelper* zero_rtt,
                  KeyExchangeSource* key_source);
  virtual ~HandshakeHelper();
  HandshakeHelper(const HandshakeHelper&) = delete;
  HandshakeHelper& operator=(const HandshakeHelper&) = delete;

  // The pieces of the compressed chain; `compressed_length` receives the
  // compressed bytes' length.
  virtual std::vector<std::string> GetCompressedCertChain(const ProofSource::Chain& chain,
                                                          const std::string& common_set,
                                                          const std::string& cached_hashes,
                                                          size_t* compressed_length);
  // Caches the received certificates only on success.
  virtual bool DecompressCertChain(const std::string& compressed, std::vector<std::string>* out);
  virtual std::string GetCachedCertHashes();

  // Refusal texts; always empty here.
  std::vector<std::string> UpdateServerConfig(const ServerOptions& options);
  std::vector<std::string> InstallProofConfig(const std::optional<CertificateOptions>& options);
  // Makes the key-exchange manager and the server configs on first need.
  void EnsureServerCrypto();

  const NytConfig& config() const { return config_; }
  Platform* platform() const { return platform_.get(); }
  PacketTransport* transport() const { return transport_.get(); }
  TransportClock* clock() const { return clock_; }
  RandomSource* random() const { return random_; }
  bool crypto_mandatory() const { return crypto_mandatory_; }
  KeyExchangeSource* key_source() const { return key_source_; }
  KeyExchangeManager* key_exchange_manager() const { return manager_.get(); }
  const std::shared_ptr<ProofSource>& proof_source() const { return proof_source_; }
  ServerConfigStore* server_config_store() const { return server_configs_.get(); }
  CertHolder* cert_holder() const { return cert_holder_; }
  ZeroRttHandshakeHelper* zero_rtt_helper() const { return zero_rtt_; }
  LifecycleObserver* observer() const { return observer_; }
  int64_t key_refresh_interval() const { return key_refresh_interval_; }
  size_t compressions() const { return compressions_; }
  // A test seam: the library itself makes no proof source.
  void SetProofSourceForTest(std::shared_ptr<ProofSource> source) { proof_source_ = std::move(source); }

 private:
  NytConfig config_;
  HostRef<Platform> platform_;
  HostRef<PacketTransport> transport_;
  TransportClock* clock_;
  RandomSource* random_;
  bool crypto_mandatory_ = false;
  bool owns_key_source_ = false;
  KeyExchangeSource* key_source_;
  std::unique_ptr<KeyExchangeManager> manager_;
  std::shared_ptr<ProofSource> proof_source_;
  std::unique_ptr<ServerConfigStore> server_configs_;
  std::unique_ptr<CompressedCertCache> chain_cache_;
  CertHolder* cert_holder_;
  ZeroRttHandshakeHelper* zero_rtt_;
  LifecycleObserver* observer_;
  int64_t key_refresh_interval_ = 0;
  size_t compressions_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_HANDSHAKE_HELPER_H
