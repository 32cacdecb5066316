/*
 * Checks how shared secrets and nonces become cipher keys. DerivTestOpensslHkdf gives an
 * independent reference for HkdfSha224, and once the two are shown to agree, DerivTestHkdf
 * supplies the expected bytes for the DeriveKeys tests. Those cut the derived material at fixed
 * offsets and compare the pieces with what the client and server ciphers report. The remaining
 * tests cover the nonce layout, the length limit and key diversification, where a client's
 * decrypter becomes usable only after it has received the server's nonce.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/random_source.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// OpenSSL's HKDF-SHA-224 with the given salt (HMAC key of the extract) and
// input key material.
std::string DerivTestOpensslHkdf(const std::string& salt, const std::string& ikm, const std::string& info,
                                 size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The constructors take non-const pointers, hence the casts; the derivation only reads these
  // inputs. A size of 0 for the digest name makes OpenSSL measure the string itself, and the end
  // marker has to come last.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA224"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and the
  // function carries on.
  EXPECT_EQ(1, EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params));
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

std::string DerivTestHkdf(const std::string& secret, const std::string& salt, const std::string& info,
                          size_t length) {
  std::string out(length, '\0');
  EXPECT_TRUE(HkdfSha224(secret, salt, info, reinterpret_cast<uint8_t*>(out.data()), length));
  return out;
}

// Our extract keys the HMAC with the secret: OpenSSL's HKDF with the two
// swapped gives the same bytes.
TEST(NytCrypto, HkdfIsOpensslHkdfWithSaltAndKeySwapped) {
  const std::string secret = "premaster secret bytes of 32 ..";
  // Has the shape DeriveKeys gives its salt: 32 bytes of client nonce, then 32 of server nonce.
  const std::string salt = std::string(32, 'c') + std::string(32, 's');
  // SHA-224 yields 28 bytes per expand round. The lengths cover part of a round, exactly one,
  // three (84 bytes, cut to 80) and eleven (308, cut to 300).
  for (size_t length : {size_t{1}, size_t{28}, size_t{80}, size_t{300}}) {
    EXPECT_EQ(DerivTestOpensslHkdf(secret, salt, "info", length), DerivTestHkdf(secret, salt, "info", length));
  }
  // Without the swap the results differ, so the loop above really does establish which input keys
  // the extract.
  EXPECT_NE(DerivTestOpensslHkdf(salt, secret, "info", 80), DerivTestHkdf(secret, salt, "info", 80));
}

TEST(NytCrypto, HkdfLengthLimitAndLongSecret) {
  testing::NytLogCapture log;
  // HKDF allows at most 255 rounds, and 255 times 28 is 7140. This request is exactly at the limit
  // and must succeed.
  Hkdf ok("secret", "salt", "", 0, 0, 0, 0, 7140);
  EXPECT_EQ(7140u, ok.subkey_secret().size());
  EXPECT_FALSE(log.Contains(2, "[NYT]HKDF fail"));
  // Together with 80 bytes of keys and prefixes this asks for 7141, one byte too many. The whole
  // derivation is refused, so even the first key, which would have fitted, stays empty.
  Hkdf refused("secret", "salt", "", 16, 16, 8, 8, 7140 - 80 + 1);
  EXPECT_TRUE(log.Contains(2, "[NYT]HKDF fail"));
  EXPECT_TRUE(refused.client_write_key().empty());
  EXPECT_TRUE(refused.server_hp_key().empty());
  EXPECT_TRUE(refused.subkey_secret().empty());
  // One byte more than the 64-byte HMAC block of SHA-224. HMAC hashes such a long key first, so
  // passing the hash as the secret gives the same output.
  const std::string long_secret(65, 'k');
  EXPECT_EQ(DerivTestHkdf(Sha224(long_secret), "salt", "i", 64), DerivTestHkdf(long_secret, "salt", "i", 64));
  EXPECT_EQ(28u, Sha224("x").size());
}

TEST(NytCrypto, GenerateNonceLayout) {
  // Two sources with the same seed produce the same bytes, so the twin predicts the random part of
  // the nonce.
  SeededRandomSource random(4), twin(4);
  const std::string nonce = GenerateNonce(1700000000000000LL, &random);
  ASSERT_EQ(32u, nonce.size());
  // The time is in microseconds: 1700000000000000 becomes 1700000000 seconds, or 0x6553F100,
  // stored highest byte first. The explicit length keeps the final zero byte.
  EXPECT_EQ(std::string("\x65\x53\xF1\x00", 4), nonce.substr(0, 4));
  std::string rest(28, '\0');
  twin.RandBytes(rest.data(), 28);
  EXPECT_EQ(rest, nonce.substr(4));
  EXPECT_EQ(std::string(4, '\0'), GenerateNonce(0, &random).substr(0, 4));
  // An orbit takes the eight bytes directly after the time, where random bytes would otherwise
  // start.
  EXPECT_EQ("orbit-08", GenerateNonce(0, &random, "orbit-08").substr(4, 8));
}

struct DerivTestPair {
  CrypterPair client;
  CrypterPair server;
};

// "AESG" keys: 80 bytes of HKDF over client nonce || server nonce, crossed
// between the two perspectives.
TEST(NytCrypto, DeriveKeysCrossMatchesPerspectives) {
  const SharedKey shared(std::string(32, '\x42'));
  const std::string cn(32, 'c'), sn(32, 's');
  DerivTestPair p;
  DeriveKeysParams client_params;
  client_params.crypters = &p.client;
  DeriveKeysParams server_params;
  server_params.perspective = Perspective::kServer;
  server_params.crypters = &p.server;
  ASSERT_TRUE(DeriveKeys(shared, kTagAESG, cn, sn, client_params));
  ASSERT_TRUE(DeriveKeys(shared, kTagAESG, cn, sn, server_params));
  // The first 48 bytes are the client key (0-15), server key (16-31), client prefix (32-39) and
  // server prefix (40-47). Changing this order would make one end unable to read the other.
  const std::string material = DerivTestHkdf(shared.bytes(), cn + sn, "", 80);
  EXPECT_EQ(material.substr(0, 16), p.client.encrypter->GetKey());
  EXPECT_EQ(material.substr(16, 16), p.server.encrypter->GetKey());
  EXPECT_EQ(material.substr(32, 8), p.client.encrypter->GetNoncePrefix());
  EXPECT_EQ(material.substr(40, 8), p.server.encrypter->GetNoncePrefix());
  EXPECT_EQ(p.client.encrypter->GetKey(), p.server.decrypter->GetKey());
  EXPECT_EQ(p.client.encrypter->GetNoncePrefix(), p.server.decrypter->GetNoncePrefix());
  EXPECT_EQ(p.server.encrypter->GetKey(), p.client.decrypter->GetKey());
  // With an empty server nonce the salt is the client nonce alone.
  CrypterPair alone;
  // Pointing the parameters at a fresh pair keeps the ciphers checked above unchanged. Comparing
  // 16 bytes is enough, because a shorter HKDF output is the beginning of a longer one.
  client_params.crypters = &alone;
  ASSERT_TRUE(DeriveKeys(shared, kTagAESG, cn, "", client_params));
  EXPECT_EQ(DerivTestHkdf(shared.bytes(), cn, "", 16), alone.encrypter->GetKey());
  // A tag without ciphers fails without keys.
  EXPECT_FALSE(DeriveKeys(shared, kTagTIDH, cn, sn, client_params));
}

TEST(NytCrypto, DeriveKeysDiversificationModes) {
  testing::NytLogCapture log;
  const SharedKey shared(std::string(32, '\x17'));
  const std::string cn(32, 'c'), sn(32, 's');
  CrypterPair server, client;
  DeriveKeysParams params;
  params.perspective = Perspective::kServer;
  params.diversification = 1;
  params.crypters = &server;
  // Mode 1 leaves the final key pending until a nonce arrives and is refused for a server. Mode 2
  // applies the nonce at once and is refused for a client.
  EXPECT_FALSE(DeriveKeys(shared, kTagAESG, cn, sn, params));
  EXPECT_TRUE(log.Contains(4, "[NYT]Pending diversification is only for clients."));
  params.perspective = Perspective::kClient;
  params.diversification = 2;
  EXPECT_FALSE(DeriveKeys(shared, kTagAESG, cn, sn, params));
  EXPECT_TRUE(log.Contains(4, "[NYT]Immediate diversification is only for servers."));
  params.diversification = 3;
  // Mode 3 reports success, yet the ciphers hold no keys afterwards, so a true result alone does
  // not mean that packets can be sealed.
  EXPECT_TRUE(DeriveKeys(shared, kTagAESG, cn, sn, params));
  EXPECT_TRUE(server.encrypter->GetKey().empty());
  EXPECT_TRUE(server.decrypter->GetKey().empty());

  // A pending client and an immediate server meet once the client gets the
  // diversification nonce.
  const std::string div_nonce(32, 'd');
  DeriveKeysParams sp;
  sp.perspective = Perspective::kServer;
  sp.diversification = 2;
  sp.diversification_nonce = div_nonce;
  sp.crypters = &server;
  ASSERT_TRUE(DeriveKeys(shared, kTagAESG, cn, sn, sp));
  DeriveKeysParams cp;
  // The client gets no diversification nonce here, so its decrypter holds preliminary material
  // only.
  cp.diversification = 1;
  cp.crypters = &client;
  ASSERT_TRUE(DeriveKeys(shared, kTagAESG, cn, sn, cp));
  uint8_t sealed[64];
  size_t sealed_length = 0;
  ASSERT_TRUE(server.encrypter->EncryptPacket(9, "ad", "hello", sealed, &sealed_length, sizeof(sealed)));
  uint8_t opened[64];
  size_t opened_length = 0;
  const std::string_view ct(reinterpret_cast<char*>(sealed), sealed_length);
  // The same ciphertext is tried before and after the nonce is set. The early attempt has to fail
  // without spoiling the decrypter for the later one.
  EXPECT_FALSE(client.decrypter->DecryptPacket(9, "ad", ct, opened, &opened_length, sizeof(opened)));
  // Turns the preliminary key into the final one, which from then on equals the server's write
  // key.
  ASSERT_TRUE(client.decrypter->SetDiversificationNonce(div_nonce));
  EXPECT_EQ(server.encrypter->GetKey(), client.decrypter->GetKey());
  ASSERT_TRUE(client.decrypter->DecryptPacket(9, "ad", ct, opened, &opened_length, sizeof(opened)));
  EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(opened), opened_length));

  EXPECT_FALSE(shared.DeriveKeys(1, "salt", 16, "", 8, 0));
  EXPECT_TRUE(log.Contains(2, "[NYT]Unsupported key derivation function : 1"));
}

TEST(NytCrypto, DiversifyPreliminaryKeyDependsOnKeyPrefixAndNonce) {
  const std::string nonce(32, 'n');
  const DiversifiedKey a = DiversifyPreliminaryKey("0123456789abcdef", "prefix08", nonce, 16, 8);
  EXPECT_EQ(16u, a.key.size());
  EXPECT_EQ(8u, a.prefix.size());
  // Only the concatenation counts.
  const DiversifiedKey b = DiversifyPreliminaryKey("0123456789abcdefpre", "fix08", nonce, 16, 8);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.prefix, b.prefix);
  EXPECT_NE(a.key, DiversifyPreliminaryKey("0123456789abcdef", "prefix08", std::string(32, 'm'), 16, 8).key);
}

}  // namespace
}  // namespace zorva::nyt
