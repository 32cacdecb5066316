/*
 * Turns a shared secret into keyed packet ciphers, on top of SHA-2 digests, an HMAC-SHA-224 with
 * reusable keyed states and an HKDF built from it. DeriveKeys drives the path: it joins the nonces
 * into a salt, has the SharedKey produce an Hkdf, and gives the pieces of that one output to the
 * encrypter and decrypter by perspective. Diversification sends the server key and IV through a
 * second Hkdf. The only state calls share is the pair of fetched digest methods.
 */
#include "nyt/crypto/crypto_utils.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "nyt/base/logging.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/random_source.h"

namespace zorva::nyt {
namespace {

// Fetched once: an implicit fetch on every digest costs more than the
// digest of a short message.
const EVP_MD* CryptoUtilsMd(bool sha256) {
  // Function-local statics are initialised once even when several threads arrive first together,
  // and the methods are then kept for the life of the process.
  static EVP_MD* sha224 = EVP_MD_fetch(nullptr, "SHA2-224", nullptr);
  static EVP_MD* sha256_md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return sha256 ? sha256_md : sha224;
}

std::string CryptoUtilsDigest(bool sha256, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string, which cannot be confused with a result: those are 28 or
  // 32 bytes long.
  if (EVP_Digest(data.data(), data.size(), out, &length, CryptoUtilsMd(sha256), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), length);
}

// HMAC-SHA-224 (RFC 2104, block 64) with the keyed inner and outer states
// kept, so each message restarts from them.
class Hmac224 {
 public:
  explicit Hmac224(std::string_view key) : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()), work_(EVP_MD_CTX_new()) {
    uint8_t block[64] = {};
    // The key must fill one 64-byte block. A 100-byte key becomes its 28-byte digest and 36 zero
    // bytes; a 20-byte key is followed by 44 zero bytes.
    if (key.size() > 64) {
      const std::string digest = Sha224(key);
      std::memcpy(block, digest.data(), digest.size());
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    // The pad is exactly one hash block, so the key is absorbed here once and Compute only has to
    // copy the resulting state.
    ok_ = inner_ && outer_ && work_ && EVP_DigestInit_ex(inner_, CryptoUtilsMd(false), nullptr) == 1 &&
          EVP_DigestUpdate(inner_, pad, 64) == 1;
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5C;
    ok_ = ok_ && EVP_DigestInit_ex(outer_, CryptoUtilsMd(false), nullptr) == 1 &&
          EVP_DigestUpdate(outer_, pad, 64) == 1;
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(pad, sizeof(pad));
  }
  ~Hmac224() {
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(work_);
  }
  // The destructor frees raw contexts, so a copied object would free them twice.
  Hmac224(const Hmac224&) = delete;
  Hmac224& operator=(const Hmac224&) = delete;

  // HMAC of the concatenated parts into out (28 bytes).
  bool Compute(std::string_view a, std::string_view b, std::string_view c, uint8_t* out) {
    unsigned int length = 0;
    uint8_t inner_digest[kSha224Size];
    // Both passes run in work_, which leaves inner_ and outer_ at their keyed states for the next
    // message. Since work_ is overwritten, one object cannot serve two threads at once. Parts a
    // caller does not need are passed empty and add nothing to the hash.
    return ok_ && EVP_MD_CTX_copy_ex(work_, inner_) == 1 && EVP_DigestUpdate(work_, a.data(), a.size()) == 1 &&
           EVP_DigestUpdate(work_, b.data(), b.size()) == 1 && EVP_DigestUpdate(work_, c.data(), c.size()) == 1 &&
           EVP_DigestFinal_ex(work_, inner_digest, &length) == 1 && EVP_MD_CTX_copy_ex(work_, outer_) == 1 &&
           EVP_DigestUpdate(work_, inner_digest, sizeof(inner_digest)) == 1 &&
           EVP_DigestFinal_ex(work_, out, &length) == 1;
  }

 private:
  EVP_MD_CTX* inner_;
  EVP_MD_CTX* outer_;
  EVP_MD_CTX* work_;
  // The constructor cannot return a failure, so it is kept here and every Compute reports it.
  bool ok_ = false;
};

}  // namespace

std::string Sha224(std::string_view data) { return CryptoUtilsDigest(false, data); }
std::string Sha256(std::string_view data) { return CryptoUtilsDigest(true, data); }

std::string HmacSha224(std::string_view key, std::string_view data) {
  Hmac224 hmac(key);
  uint8_t out[kSha224Size];
  if (!hmac.Compute(data, {}, {}, out)) return {};
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

bool HkdfSha224(std::string_view secret, std::string_view salt, std::string_view info, uint8_t* out,
                size_t length) {
  // The block counter below is a single byte that starts at 1, so 255 blocks of 28 bytes are the
  // most it can number.
  if (length > kHkdfMaxLength) return false;
  uint8_t prk[kSha224Size];
  {
    Hmac224 extract(secret);
    if (!extract.Compute(salt, {}, {}, prk)) return false;
  }
  Hmac224 expand(std::string_view(reinterpret_cast<char*>(prk), sizeof(prk)));
  // The expand object has already absorbed the key into its states, so the plain copy can go
  // before the loop.
  OPENSSL_cleanse(prk, sizeof(prk));
  uint8_t block[kSha224Size];
  size_t done = 0;
  // For 40 bytes, block 1 gives 28 and block 2 the remaining 12. A length of 0 runs no round and
  // succeeds.
  for (unsigned i = 1; done < length; ++i) {
    const char counter = static_cast<char>(i);
    const std::string_view previous =
        i == 1 ? std::string_view() : std::string_view(reinterpret_cast<char*>(block), sizeof(block));
    // The previous block is both input and output here. That works because Compute absorbs all its
    // parts before its last step writes the result.
    if (!expand.Compute(previous, info, std::string_view(&counter, 1), block)) return false;
    const size_t n = std::min(sizeof(block), length - done);
    std::memcpy(out + done, block, n);
    done += n;
  }
  OPENSSL_cleanse(block, sizeof(block));
  return true;
}

Hkdf::Hkdf(std::string_view secret, std::string_view salt, std::string_view info, size_t client_key_length,
           size_t server_key_length, size_t client_iv_length, size_t server_iv_length, size_t subkey_length) {
  // The header-protection keys double the key lengths. With 16-byte keys, 4-byte IVs and no subkey
  // the total is 2 * 32 + 8 = 72 bytes: keys at 0 and 16, IVs at 32 and 36, header-protection keys
  // at 40 and 56.
  const size_t total =
      2 * (client_key_length + server_key_length) + client_iv_length + server_iv_length + subkey_length;
  if (total == 0) return;
  output_.assign(total, '\0');
  if (!HkdfSha224(secret, salt, info, reinterpret_cast<uint8_t*>(output_.data()), total)) {
    NYT_LOG(2) << "HKDF fail";
    output_.clear();
    return;
  }
  // The pieces are views into output_, so the string must not be changed after this point.
  const std::string_view all(output_);
  size_t at = 0;
  // Each call starts where the last one ended, so the order of the calls below is the layout
  // itself; swapping two of them would give keys the peer does not have.
  auto take = [&](size_t n) {
    const std::string_view part = all.substr(at, n);
    at += n;
    return part;
  };
  client_write_key_ = take(client_key_length);
  server_write_key_ = take(server_key_length);
  client_write_iv_ = take(client_iv_length);
  server_write_iv_ = take(server_iv_length);
  subkey_secret_ = take(subkey_length);
  client_hp_key_ = take(client_key_length);
  server_hp_key_ = take(server_key_length);
}

Hkdf::~Hkdf() { OPENSSL_cleanse(output_.data(), output_.size()); }

std::string GenerateNonce(int64_t now_us, RandomSource* random, std::string_view orbit) {
  std::string nonce(kNonceSize, '\0');
  // Keeps the low 32 bits of the seconds. For 258 seconds the first four bytes are 00 00 01 02.
  const auto seconds = static_cast<uint32_t>(now_us / 1000000);
  nonce[0] = static_cast<char>(seconds >> 24);
  nonce[1] = static_cast<char>(seconds >> 16);
  nonce[2] = static_cast<char>(seconds >> 8);
  nonce[3] = static_cast<char>(seconds);
  size_t at = 4;
  if (orbit.size() == 8) {
    std::memcpy(nonce.data() + at, orbit.data(), 8);
    at += 8;
  }
  // Fills 20 bytes after an orbit and 28 without one; with no random source they stay zero.
  if (random != nullptr) random->RandBytes(nonce.data() + at, kNonceSize - at);
  return nonce;
}

DiversifiedKey DiversifyPreliminaryKey(std::string_view preliminary_key, std::string_view nonce_prefix,
                                       std::string_view diversification_nonce, size_t key_length,
                                       size_t prefix_length) {
  static constexpr std::string_view kLabel = "QUIC key diversification";
  std::string secret(preliminary_key);
  secret.append(nonce_prefix);
  // Client lengths of 0 put the server key first and the prefix right after it. With a 16-byte key
  // and a 4-byte prefix the output is 36 bytes, of which the first 20 are returned; the rest is a
  // header-protection key that is not used.
  Hkdf hkdf(secret, diversification_nonce, kLabel, 0, key_length, 0, prefix_length, 0);
  OPENSSL_cleanse(secret.data(), secret.size());
  return DiversifiedKey{std::string(hkdf.server_write_key()), std::string(hkdf.server_write_iv())};
}

bool DeriveKeys(const SharedKey& shared_key, uint32_t aead, std::string_view client_nonce,
                std::string_view server_nonce, const DeriveKeysParams& params) {
  if (params.crypters == nullptr) return false;
  CrypterPair& pair = *params.crypters;
  // The caller's pair is replaced before anything is keyed, so after a false return it may hold
  // null, unkeyed or partly keyed ciphers and must not be used.
  pair.encrypter = CreateEncrypter(aead);
  pair.decrypter = CreateDecrypter(aead);
  if (!pair.encrypter || !pair.decrypter) return false;
  Encrypter& enc = *pair.encrypter;
  Decrypter& dec = *pair.decrypter;
  const size_t k = enc.GetKeySize();
  const size_t v = enc.GetNoncePrefixSize();
  // The subkey is as long as the shared secret, and is derived only when the caller asks for it.
  const size_t s = params.subkey_secret != nullptr ? shared_key.Size() : 0;
  std::string salt(client_nonce);
  salt.append(server_nonce);
  const std::unique_ptr<Hkdf> material = shared_key.DeriveKeys(0, salt, k, params.hkdf_input, v, s);
  if (!material) return false;
  const Hkdf& m = *material;
  const bool server = params.perspective == Perspective::kServer;
  switch (params.diversification) {
    case 0:
      // The two branches mirror each other: a side encrypts with its own write keys and decrypts
      // with the other side's.
      if (server) {
        if (!enc.SetKey(m.server_write_key()) || !enc.SetNoncePrefix(m.server_write_iv()) ||
            !enc.SetHeaderProtectionKey(m.server_hp_key()) || !dec.SetKey(m.client_write_key()) ||
            !dec.SetNoncePrefix(m.client_write_iv()) || !dec.SetHeaderProtectionKey(m.client_hp_key())) {
          return false;
        }
      } else if (!enc.SetKey(m.client_write_key()) || !enc.SetNoncePrefix(m.client_write_iv()) ||
                 !enc.SetHeaderProtectionKey(m.client_hp_key()) || !dec.SetKey(m.server_write_key()) ||
                 !dec.SetNoncePrefix(m.server_write_iv()) || !dec.SetHeaderProtectionKey(m.server_hp_key())) {
        return false;
      }
      break;
    case 1:
      if (server) {
        NYT_LOG(4) << "Pending diversification is only for clients.";
        return false;
      }
      // The server's key goes in as a preliminary one, and the diversification nonce is not read
      // in this mode. The client's own sending keys are final.
      if (!enc.SetKey(m.client_write_key()) || !enc.SetNoncePrefix(m.client_write_iv()) ||
          !enc.SetHeaderProtectionKey(m.client_hp_key()) || !dec.SetPreliminaryKey(m.server_write_key()) ||
          !dec.SetNoncePrefix(m.server_write_iv()) || !dec.SetHeaderProtectionKey(m.server_hp_key())) {
        return false;
      }
      break;
    case 2: {
      if (!server) {
        NYT_LOG(4) << "Immediate diversification is only for servers.";
        return false;
      }
      // Only the server's write key and prefix are diversified. Its header-protection key stays
      // the one from the first HKDF, which is also what the client installs in mode 1.
      const DiversifiedKey d =
          DiversifyPreliminaryKey(m.server_write_key(), m.server_write_iv(), params.diversification_nonce, k, v);
      if (!dec.SetKey(m.client_write_key()) || !dec.SetNoncePrefix(m.client_write_iv()) ||
          !dec.SetHeaderProtectionKey(m.client_hp_key()) || !enc.SetKey(d.key) || !enc.SetNoncePrefix(d.prefix) ||
          !enc.SetHeaderProtectionKey(m.server_hp_key())) {
        return false;
      }
      break;
    }
    default:
      break;
  }
  if (params.subkey_secret != nullptr) params.subkey_secret->assign(m.subkey_secret());
  return true;
}

}  // namespace zorva::nyt
