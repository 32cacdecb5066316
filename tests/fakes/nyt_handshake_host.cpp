/*
 * Gives a test host its side of the handshake: server configs, a certificate cache that writes
 * through to a string, and proofs signed with OpenSSL. A proof is signed when it is requested, but
 * its result waits in an alarm on the platform's clock, so success and failure reach the caller
 * through the same later callback.
 */
#include "fakes/nyt_handshake_host.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fakes/test_pki.h"
#include "nyt/crypto/crypto_context.h"

namespace zorva::nyt::sim {

std::optional<CryptoHandshakeMessage> HostZeroRttHelper::GetServerConfig(const Endpoint&, uint32_t key_exchange,
                                                                         uint32_t aead) {
  return FindDefaultServerConfig(key_exchange, aead);
}

// The callback writes through `persisted`, which is not owned and has to outlive this object. The
// cache is one per process, so a second instance replaces the first one's callback.
HostCertCache::HostCertCache(std::string* persisted) : persisted_(persisted) {
  CertHolder& holder = CertHolder::GetInstance();
  holder.SetPersistCallback([this](const std::string& bytes) { *persisted_ = bytes; });
  holder.LoadPersisted(*persisted_);
}

// Removes the callback because it captures `this`; the process-wide cache would otherwise call
// into a destroyed object.
HostCertCache::~HostCertCache() { CertHolder::GetInstance().SetPersistCallback(nullptr); }

// Gives an empty string when the key cannot be read or a signing step fails.
std::string TestPkiSign(const std::string& key_pem, const std::string& text) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
    // The first call, without a buffer, reports only the largest possible size. The second reports
    // the bytes really written, hence the second resize: an ECDSA P-256 signature has room for 72
    // bytes but often takes 70 or 71.
    signature.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
      signature.resize(length);
    } else {
      signature.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return signature;
}

TestProofSource::TestProofSource(Platform* platform, const TestProofSourceOptions& options)
    : platform_(platform), options_(options) {
  const auto& pki = ::zorva::testing::testPki();
  if (options_.chain.empty()) options_.chain = {pki.leaf.cert};
  if (options_.key.empty()) options_.key = pki.leaf.key;
  chain_ = std::make_shared<const std::vector<std::string>>(options_.chain);
}

TestProofSource::~TestProofSource() = default;

void TestProofSource::GetProof(const Endpoint&, const std::string&, const std::string& server_config,
                               const std::string& client_hello, Callback callback) {
  ++requests_;
  const bool ok = !options_.fail;
  const std::string signature = ok ? TestPkiSign(options_.key, ProofSignedText(client_hello, server_config)) : "";
  std::unique_ptr<Alarm> alarm = platform_->CreateAlarm(nullptr);
  Alarm* raw = alarm.get();
  Chain chain = chain_;
  alarm->SetCallback([callback = std::move(callback), ok, chain, signature]() { callback(ok, chain, signature); });
  raw->Set(platform_->GetClock()->Now() + options_.delay);
  // Keeps the alarm alive until it fires. Fired alarms stay here too, until the source is
  // destroyed.
  pending_.push_back(std::move(alarm));
}

}  // namespace zorva::nyt::sim
