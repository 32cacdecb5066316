/*
 * Checks a server's proof and keeps the table of server configs that a handshake picks from. The
 * verifier runs in stages, each of which ends the check on failure: certificate chain, then leaf
 * host name, then the signature over the client hello digest and server config. The config store
 * observes the key exchange manager; its callbacks rebuild the table or refresh the nonce, and
 * both paths finish by recomputing the config ids, since an id hashes the other tags.
 */
#include "nyt/crypto/proof.h"

#include <openssl/x509_vfy.h>

#include "base/hex.h"
#include "commons/crypto/certificate.h"
#include "commons/crypto/digest.h"
#include "nyt/base/logging.h"
#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/packet_cipher.h"

namespace zorva::nyt {

namespace {

namespace cc = ::zorva::commons;

constexpr int kProofDigestSha256 = 3;

// Packs the pair into one map key, method in the high half and AEAD in the low half: 1 and 2 give
// 0x0000000100000002. The cast must come before the shift, because shifting a 32-bit value by 32
// is undefined.
uint64_t ProofKey(uint32_t key_exchange, uint32_t aead) {
  return (static_cast<uint64_t>(key_exchange) << 32) | aead;
}

class SysProofVerifier : public ProofVerifier {
 public:
  bool VerifyProof(const std::string& hostname, uint16_t, std::string_view server_config,
                   const std::vector<std::string>& chain, std::string_view client_hello, std::string_view signature,
                   int64_t, const std::vector<std::string>& alternative_names) override {
    std::shared_ptr<cc::MessageDigest> digest = cc::createDigest(kProofDigestSha256, false, nullptr, 0);
    if (!digest) {
      NYT_LOG(1) << "Failed to create digest";
      return false;
    }
    if (chain.empty()) {
      NYT_LOG(1) << "Not found cert for proof material";
      return false;
    }
    // Trust and validity only: the host name is matched below, where the
    // alternative names can still rescue a mismatch.
    std::vector<const char*> pems;
    // The pointers borrow from the strings in chain, so pems is usable only while chain is
    // unchanged.
    for (const auto& pem : chain) pems.push_back(pem.c_str());
    cc::CertChainHandle* handle = cc::cert_chain_create(pems.data(), static_cast<int>(pems.size()), nullptr, 0);
    if (handle == nullptr) {
      NYT_LOG(1) << "Fail to verify cert from remote";
      return false;
    }
    const int error = cc::cert_chain_verify(handle);
    // Freed before the result is tested, so the success and failure paths both release it. The
    // leaf is parsed again from its PEM below and does not depend on this handle.
    cc::cert_chain_free(handle);
    if (error != 0) {
      NYT_LOG(1) << "Failed to verify certificates, error: " << error << ", reason: " << ChainErrorName(error);
      NYT_LOG(1) << "Fail to verify cert from remote";
      return false;
    }
    // From here on the leaf handle is owned by this function, and every return below has to free
    // it first.
    cc::CertHandle* leaf = cc::cert_from_pem(chain.front().c_str());
    if (leaf == nullptr) {
      NYT_LOG(1) << "Fail to create system certificate handle";
      return false;
    }
    std::vector<const char*> names;
    for (const auto& name : alternative_names) names.push_back(name.c_str());
    // Only a result of 1 counts as a match; any other value rejects the proof. With no alternative
    // names the count is 0 and hostname alone decides.
    if (cc::cert_check_host(leaf, hostname.c_str(), static_cast<int>(names.size()), names.data()) != 1) {
      NYT_LOG(1) << "Fail to verify hostname: " << hostname
                 << ", from content: " << ::zorva::base::toHexString(chain.front());
      cc::cert_free(leaf);
      return false;
    }
    // Larger than needed: only the first kSha256Size bytes go into the signed text.
    uint8_t hello_digest[64];
    digest->update(reinterpret_cast<const uint8_t*>(client_hello.data()), client_hello.size());
    digest->final(hello_digest);
    // Builds the same layout as ProofSignedText, but with the digest object created above. A
    // layout change must be made in both places, or signatures made over the one will not verify
    // against the other.
    std::string signed_text = ProofSignatureContext();
    signed_text.append(reinterpret_cast<const char*>(hello_digest), kSha256Size);
    signed_text.append(server_config);
    const int verified = cc::cert_verify_signature(
        leaf, reinterpret_cast<const uint8_t*>(signed_text.data()), signed_text.size(),
        reinterpret_cast<const uint8_t*>(signature.data()), signature.size());
    cc::cert_free(leaf);
    if (verified != 1) {
      NYT_LOG(1) << "Fail to verify signature: " << ::zorva::base::toHexString(signature.data(), signature.size())
                 << ", from content: " << chain.front()
                 << ", client_hello: " << ::zorva::base::toHexString(client_hello.data(), client_hello.size())
                 << ", server_config: " << ::zorva::base::toHexString(server_config.data(), server_config.size());
      return false;
    }
    return true;
  }
};

}  // namespace

std::string ProofSignatureContext() {
  std::string context(64, ' ');
  context.append(kProofSignatureLabel);
  // Appended as a single character because a "\0" literal passed to append would count as an empty
  // string. It brings the total to 64 + 27 + 1 = 92 bytes.
  context.push_back('\0');
  return context;
}

std::string ProofSignedText(std::string_view client_hello, std::string_view server_config) {
  std::string text = ProofSignatureContext();
  text.append(Sha256(client_hello));
  text.append(server_config);
  return text;
}

// The layer reports the classic verification numbers; OpenSSL's own numbers
// for the same failures are named by meaning.
const char* ChainErrorName(int code) {
  switch (code) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "kCertSignatureFailure";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "kCertNotYetValid";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "kCertHasExpired";
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "kUnableToVerifyLeafSignature";
    case 24:
      return "kInvalidCa";
    // These five failures share one reported name, so the numeric code logged beside it is what
    // tells them apart.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "kCertUntrusted";
    case X509_V_ERR_CERT_REJECTED:
      return "kCertRejected";
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "kHostnameMismatch";
    case 65:
      return "kInvalidCall";
    case 66:
      return "kIssuerLookupError";
    case -1:
      return "kTrustManagerError";
    default:
      return "kUnknowError";
  }
}

std::string ComputeServerConfigId(const CryptoHandshakeMessage& config) {
  CryptoHandshakeMessage without;
  for (const auto& [tag, value] : config.tags()) {
    // Leaving out the old id makes the result depend on the other tags alone, so recomputing an
    // unchanged config yields the same id.
    if (tag != kTagSCID) without.SetTag(tag, value);
  }
  BufferSlice bytes;
  // A config that cannot be serialised gets an empty id, which RecomputeIds then stores like any
  // other.
  if (!without.Serialize(&bytes)) return {};
  return Sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.length()));
}

// Rebuild must precede OnNonceChanged, which only updates entries already in the table.
ServerConfigStore::ServerConfigStore(KeyExchangeManager* manager) : manager_(manager) {
  manager_->AddObserver(this);
  Rebuild();
  OnNonceChanged(manager_);
}

// Unregisters so that the manager cannot call back into a destroyed store; this is why the manager
// has to outlive it.
ServerConfigStore::~ServerConfigStore() { manager_->RemoveObserver(this); }

const CryptoHandshakeMessage* ServerConfigStore::Find(uint32_t key_exchange, uint32_t aead) const {
  auto it = configs_.find(ProofKey(key_exchange, aead));
  return it == configs_.end() ? nullptr : &it->second;
}

void ServerConfigStore::OnPrivateKeySourceChanged(KeyExchangeManager*) { Rebuild(); }

void ServerConfigStore::OnNonceChanged(KeyExchangeManager*) {
  const std::string& nonce = manager_->GetNonce();
  // Entries are changed in place, so pointers from Find stay valid here, but the nonce and id seen
  // through them change.
  for (auto& entry : configs_) entry.second.SetTag(kTagNONC, nonce);
  RecomputeIds();
}

void ServerConfigStore::Rebuild() {
  // Destroys every config, which invalidates all pointers handed out by Find.
  configs_.clear();
  for (uint32_t aead : {kTagTAES, kTagAESG}) {
    for (uint32_t method : manager_->GetTags()) {
      // Creates the entry on first use. Three distinct methods with the two AEADs give six
      // configs; a repeated method would just overwrite its own entry with the same key.
      CryptoHandshakeMessage& config = configs_[ProofKey(method, aead)];
      config.SetTagUInt32(kTagKEXS, method);
      config.SetTagUInt32(kTagAEAD, aead);
      config.SetTag(kTagPUBS, manager_->GetPublicValue(method));
    }
  }
  RecomputeIds();
}

void ServerConfigStore::RecomputeIds() {
  for (auto& entry : configs_) entry.second.SetTag(kTagSCID, ComputeServerConfigId(entry.second));
}

std::unique_ptr<ProofVerifier> CreateProofVerifier() { return std::make_unique<SysProofVerifier>(); }

// Ignores its arguments and returns null, so a caller must test the result before using it.
std::unique_ptr<ProofSource> CreateProofSource(Platform*, int, int64_t, const std::vector<std::string>&) {
  NYT_LOG(2) << "no available proof source can be used";
  return nullptr;
}

}  // namespace zorva::nyt
