#include "nyt/network/handshake_helper.h"

#include <sstream>

#include "base/hex.h"
#include "nyt/base/logging.h"
#include "nyt/fec/reed_solomon.h"

namespace zorva::nyt {

std::vector<std::string> SplitCompressedCertChain(const std::string& compressed) {
  const size_t l = compressed.size();
  if (l <= kCertChainPieceSize) return {compressed};
  const int k = static_cast<int>((l - 1) / kCertChainPieceSize + 1);
  return ReedSolomon::Encode(compressed, k, k);
}

HandshakeHelper::HandshakeHelper(Platform* platform, PacketTransport* transport, const NytConfig* config,
                                 LifecycleObserver* observer, CertHolder* cert_holder,
                                 ZeroRttHandshakeHelper* zero_rtt, KeyExchangeSource* key_source)
    : config_(config != nullptr ? *config : NytConfig()),
      platform_(platform),
      transport_(transport),
      clock_(platform->GetClock()),
      random_(platform->GetRandom()),
      key_source_(key_source),
      cert_holder_(cert_holder),
      zero_rtt_(zero_rtt),
      observer_(observer) {
  if (observer_ != nullptr) observer_->OnAcceptorCreated(clock_->Now());
  // The server group is already in the copied configuration; only its proof
  // settings need installing.
  if (config_.server_options) InstallProofConfig(config_.server_options->certificate_options);
}

HandshakeHelper::~HandshakeHelper() {
  // The store observes the manager, the manager the key source.
  server_configs_.reset();
  if (owns_key_source_) {
    key_source_->SetObserver(nullptr);
    delete key_source_;
  } else if (key_source_ != nullptr && manager_ != nullptr) {
    key_source_->SetObserver(nullptr);
  }
  manager_.reset();
  chain_cache_.reset();
  proof_source_.reset();
}

std::vector<std::string> HandshakeHelper::InstallProofConfig(const std::optional<CertificateOptions>& options) {
  if (!options) return {};
  if (!options->certificates.empty()) {
    std::vector<std::string> files;
    for (const CertificateFiles& f : options->certificates) files.push_back(f.cert_file_path);
    const int64_t backlog =
        options->signing_backlog_timeout ? options->signing_backlog_timeout->ToMicroseconds() : 100000;
    std::unique_ptr<ProofSource> source = CreateProofSource(
        platform_.get(), static_cast<int>(options->signing_thread_num.value_or(0)), backlog, files);
    if (source != nullptr) proof_source_ = std::shared_ptr<ProofSource>(std::move(source));
  }
  if (cert_holder_ != nullptr && !options->client_cached_ceritificates.empty()) {
    cert_holder_->CacheAndPersist(options->client_cached_ceritificates);
  }
  return {};
}

std::vector<std::string> HandshakeHelper::UpdateServerConfig(const ServerOptions& options) {
  if (config_.server_options) {
    if (&*config_.server_options != &options) config_.server_options->MergeFrom(options);
  } else {
    config_.server_options = options;
  }
  if (options.certificate_options) {
    std::vector<std::string> refused = InstallProofConfig(config_.server_options->certificate_options);
    if (!refused.empty()) return refused;
  }
  return {};
}

void HandshakeHelper::EnsureServerCrypto() {
  if (manager_ != nullptr || !config_.crypto_config) return;
  const CryptoConfig& crypto = *config_.crypto_config;
  if (crypto.enforce_crypto) crypto_mandatory_ = *crypto.enforce_crypto;
  int64_t refresh = 600000000;
  if (crypto.key_updating_interval) {
    refresh = crypto.key_updating_interval->ToMicroseconds();
    if (refresh <= 10000000) refresh = 10000000;
  }
  key_refresh_interval_ = refresh;
  const int threads = static_cast<int>(crypto.key_exchange_thread_num.value_or(0));
  const uint64_t backlog_ms = crypto.key_exchange_backlog_timeout
                                  ? static_cast<uint64_t>(crypto.key_exchange_backlog_timeout->ToMicroseconds() / 1000)
                                  : 100;
  if (key_source_ == nullptr) {
    key_source_ = new RefreshingKeySource(platform_.get(), refresh, nullptr);
    owns_key_source_ = true;
  }
  manager_ = std::make_unique<KeyExchangeManager>(platform_.get(), threads, backlog_ms, key_source_);
  server_configs_ = std::make_unique<ServerConfigStore>(manager_.get());
}

std::vector<std::string> HandshakeHelper::GetCompressedCertChain(const ProofSource::Chain& chain,
                                                                 const std::string& common_set,
                                                                 const std::string& cached_hashes,
                                                                 size_t* compressed_length) {
  if (chain_cache_ == nullptr) chain_cache_ = std::make_unique<CompressedCertCache>(100);
  if (const CompressedCertCache::Entry* hit = chain_cache_->Get(chain, common_set, cached_hashes)) {
    *compressed_length = hit->compressed.size();
    return hit->pieces;
  }
  ++compressions_;
  const std::vector<std::string> empty_chain;
  const std::vector<std::string>& certs = chain != nullptr ? *chain : empty_chain;
  std::string compressed = CompressCertChain(certs, common_set, cached_hashes, nullptr);
  std::vector<std::string> check;
  if (!nyt::DecompressCertChain(compressed, certs, nullptr, &check)) {
    NYT_LOG(2) << "Fail to decompress cert chain for buffer: " << base::toHexString(compressed);
  }
  size_t total = 0;
  for (const std::string& c : certs) total += c.size();
  NYT_LOG(1) << "size before compress: " << total << ", compress ratio: "
             << (total == 0 ? 0.0 : static_cast<double>(compressed.size()) / static_cast<double>(total));
  const size_t l = compressed.size();
  std::vector<std::string> pieces = SplitCompressedCertChain(compressed);
  *compressed_length = l;
  chain_cache_->Insert(chain, common_set, cached_hashes, std::move(compressed), pieces);
  return pieces;
}

bool HandshakeHelper::DecompressCertChain(const std::string& compressed, std::vector<std::string>* out) {
  if (cert_holder_ == nullptr) return nyt::DecompressCertChain(compressed, {}, nullptr, out);
  // The received certificates are cached only once the proof over them has
  // been verified (the client handshake does that).
  return nyt::DecompressCertChain(compressed, cert_holder_->GetCachedCerts(), cert_holder_->GetCommonCertSets(),
                                  out);
}

std::string HandshakeHelper::GetCachedCertHashes() {
  return cert_holder_ != nullptr ? cert_holder_->GetCachedCertHashes() : std::string();
}

}  // namespace zorva::nyt
