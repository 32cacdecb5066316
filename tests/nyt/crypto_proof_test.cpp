#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "fakes/test_pki.h"
#include "nyt/crypto/crypto_context.h"
#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/proof.h"
#include "nyt/crypto/random_source.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// The server side of a manager and store with fixed keys.
struct ProofTestServer {
  SeededRandomSource random{31};
  FixedKeySource source{CreateKeyExchangePrivateKeySource(&random), GenerateNonce(5000000, &random)};
  KeyExchangeManager manager{nullptr, 0, 10, &source};
};

TEST(NytCrypto, ServerConfigStoreHoldsSixConfigs) {
  ProofTestServer server;
  ServerConfigStore store(&server.manager);
  EXPECT_EQ(6u, store.size());
  for (uint32_t aead : {kTagAESG, kTagTAES}) {
    for (auto [method, size] : {std::pair<uint32_t, size_t>{kTagP256, 65}, {kTagMECC, 64}, {kTagTIDH, 48}}) {
      const CryptoHandshakeMessage* config = store.Find(method, aead);
      ASSERT_NE(nullptr, config);
      std::string_view pubs, nonce, scid;
      uint32_t kexs = 0, tag = 0;
      ASSERT_TRUE(config->GetTag(kTagPUBS, &pubs));
      EXPECT_EQ(size, pubs.size());
      EXPECT_EQ(server.manager.GetPublicValue(method), pubs);
      ASSERT_TRUE(config->GetTagUInt32(kTagKEXS, &kexs));
      ASSERT_TRUE(config->GetTagUInt32(kTagAEAD, &tag));
      EXPECT_EQ(method, kexs);
      EXPECT_EQ(aead, tag);
      ASSERT_TRUE(config->GetTag(kTagNONC, &nonce));
      EXPECT_EQ(server.source.GetNonce(), nonce);
      ASSERT_TRUE(config->GetTag(kTagSCID, &scid));
      EXPECT_EQ(ComputeServerConfigId(*config), scid);
      EXPECT_EQ(32u, scid.size());
    }
  }
  EXPECT_EQ(nullptr, store.Find(kTagAESG, kTagP256));  // arguments swapped
}

TEST(NytCrypto, ServerConfigIdsStableAndFollowTheNonce) {
  ProofTestServer server;
  ServerConfigStore a(&server.manager);
  ServerConfigStore b(&server.manager);
  std::vector<std::string> before;
  for (uint32_t method : {kTagP256, kTagMECC, kTagTIDH}) {
    const CryptoHandshakeMessage* ca = a.Find(method, kTagAESG);
    const CryptoHandshakeMessage* cb = b.Find(method, kTagAESG);
    EXPECT_EQ(ca->tags(), cb->tags());
    std::string_view scid;
    ca->GetTag(kTagSCID, &scid);
    before.emplace_back(scid);
  }
  server.manager.OnNonceChanged(std::string(32, 'N'));
  size_t i = 0;
  for (uint32_t method : {kTagP256, kTagMECC, kTagTIDH}) {
    std::string_view scid, nonce;
    a.Find(method, kTagAESG)->GetTag(kTagSCID, &scid);
    a.Find(method, kTagAESG)->GetTag(kTagNONC, &nonce);
    EXPECT_NE(before[i++], scid);
    EXPECT_EQ(std::string(32, 'N'), nonce);
  }
}

TEST(NytCrypto, DefaultContextSharesOneNonce) {
  ResetDefaultCryptoContextForTest();
  CryptoContext& context = GetDefaultCryptoContext();
  EXPECT_EQ(&context, &GetDefaultCryptoContext());
  ASSERT_EQ(6u, context.server_configs->size());
  std::string first;
  for (uint32_t aead : {kTagAESG, kTagTAES}) {
    for (uint32_t method : {kTagP256, kTagMECC, kTagTIDH}) {
      std::string_view nonce;
      ASSERT_TRUE(context.server_configs->Find(method, aead)->GetTag(kTagNONC, &nonce));
      if (first.empty()) first = std::string(nonce);
      EXPECT_EQ(first, nonce);
    }
  }
  EXPECT_EQ(std::string(4, '\0'), first.substr(0, 4));
  ResetDefaultCryptoContextForTest();
}

std::string ProofTestSign(const std::string& key_pem, const std::string& text) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return signature;
}

bool ProofTestHasPrefix(const testing::NytLogCapture& log, const std::string& prefix) {
  for (const auto& [level, text] : log.lines()) {
    if (level == 1 && text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(NytCrypto, VerifyProofChecksChainHostAndSignature) {
  ::zorva::testing::trustTestRoot();
  const auto& pki = ::zorva::testing::testPki();
  const std::string config = "server config bytes";
  const std::string hello = "client hello bytes";
  const std::string signed_text = ProofSignedText(hello, config);
  ASSERT_EQ(kProofSignatureContextSize + 32 + config.size(), signed_text.size());
  EXPECT_EQ(std::string(64, ' '), signed_text.substr(0, 64));
  const std::string good = ProofTestSign(pki.leaf.key, signed_text);

  struct Case {
    const char* name;
    std::string host;
    std::vector<std::string> alternatives;
    std::vector<std::string> chain;
    std::string signature;
    bool ok;
    std::string log_prefix;
  };
  const std::vector<Case> cases = {
      {"good", "server.test", {}, {pki.leaf.cert}, good, true, ""},
      {"alternative rescues", "other.test", {"nope.test", "server.test"}, {pki.leaf.cert}, good, true, ""},
      {"wrong host", "other.test", {"nope.test"}, {pki.leaf.cert}, good, false,
       "[NYT]Fail to verify hostname: other.test, from content: "},
      {"wrong signature", "server.test", {}, {pki.leaf.cert}, ProofTestSign(pki.leaf.key, signed_text + "x"), false,
       "[NYT]Fail to verify signature: "},
      {"no 64 spaces", "server.test", {}, {pki.leaf.cert}, ProofTestSign(pki.leaf.key, signed_text.substr(64)),
       false, "[NYT]Fail to verify signature: "},
      {"expired leaf", "server.test", {}, {pki.expiredLeaf.cert}, ProofTestSign(pki.expiredLeaf.key, signed_text),
       false, "[NYT]Failed to verify certificates, error: 10, reason: kCertHasExpired"},
      {"untrusted root", "server.test", {}, {pki.unknownCaLeaf.cert},
       ProofTestSign(pki.unknownCaLeaf.key, signed_text), false, "[NYT]Failed to verify certificates, error: 20, reason: kCertUntrusted"},
      {"no chain", "server.test", {}, {}, good, false, "[NYT]Not found cert for proof material"},
  };
  auto verifier = CreateProofVerifier();
  for (const Case& c : cases) {
    testing::NytLogCapture log;
    EXPECT_EQ(c.ok, verifier->VerifyProof(c.host, 0, config, c.chain, hello, c.signature, 0, c.alternatives))
        << c.name;
    if (!c.log_prefix.empty()) {
      EXPECT_TRUE(ProofTestHasPrefix(log, c.log_prefix)) << c.name;
    }
    if (c.log_prefix.rfind("[NYT]Failed to verify certificates", 0) == 0) {
      EXPECT_TRUE(log.Contains(1, "[NYT]Fail to verify cert from remote")) << c.name;
    }
  }
  EXPECT_STREQ("kUnknowError", ChainErrorName(30));
  EXPECT_STREQ("kTrustManagerError", ChainErrorName(-1));
  testing::NytLogCapture log;
  EXPECT_FALSE(CreateProofSource(nullptr, 1, 0, {}));
  EXPECT_TRUE(log.Contains(2, "[NYT]no available proof source can be used"));
}

}  // namespace
}  // namespace zorva::nyt
