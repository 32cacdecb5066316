// The cipher layer's hot path, AES-128-GCM seal and open of a 1200-byte
// packet, beside the same work done with OpenSSL's EVP calls directly; and
// full TLS handshakes over memory through the TLS engine.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commons/crypto/root_certs.h"
#include "commons/crypto/symmetric.h"
#include "commons/crypto/tls_engine.h"

namespace {

using zorva::commons::SymmetricKey;

// Plaintext bytes per packet; it also serves as the expected return value of the seal and open
// calls and as the per-iteration byte count behind the throughput figures.
constexpr size_t kPacket = 1200;

// Inputs and output buffers for one packet, built afresh by each GCM benchmark. The 12-byte IV is
// GCM's default length, so the EVP code needs no call to set it. GCM ciphertext is as long as its
// plaintext and the tag is kept apart, which is why sealed and opened need exactly kPacket bytes.
struct Packet {
  std::vector<uint8_t> key = std::vector<uint8_t>(16, 0x42);
  std::vector<uint8_t> iv = std::vector<uint8_t>(12, 0x24);
  std::vector<uint8_t> aad = std::vector<uint8_t>(13, 0x11);
  std::vector<uint8_t> plain = std::vector<uint8_t>(kPacket, 0x5a);
  std::vector<uint8_t> sealed = std::vector<uint8_t>(kPacket);
  std::vector<uint8_t> opened = std::vector<uint8_t>(kPacket);
  uint8_t tag[16] = {};
};

// Steps the IV as a little-endian counter: a byte is bumped, and the next one is touched only when
// it wraps to zero. From the starting 0x24 bytes, the 220th call turns the first byte to 0x00 and
// carries, making the second 0x25. GCM needs a different IV for each seal under one key.
void nextIv(std::vector<uint8_t>& iv) {
  for (auto& b : iv) {
    if (++b != 0) break;
  }
}

void BM_GcmSealOurs(benchmark::State& state) {
  Packet p;
  auto key = std::make_shared<SymmetricKey>();
  key->set(p.key.data(), p.key.size());
  // The key and cipher object are set up once, outside the loop, so the timing covers per-packet
  // work only.
  auto cipher = zorva::commons::createCipher(3, key);
  for (auto _ : state) {
    nextIv(p.iv);
    const uint64_t n = cipher->encrypt(p.plain.data(), kPacket, p.iv.data(), 12, p.aad.data(),
                                       p.aad.size(), p.sealed.data(), kPacket, p.tag, 16);
    if (n != kPacket) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(p.sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_GcmSealOurs);

void BM_GcmSealRawEvp(benchmark::State& state) {
  Packet p;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Selects the cipher and key with a null IV, so the key setup happens once here and each packet
  // supplies just its IV.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, p.key.data(), nullptr);
  for (auto _ : state) {
    nextIv(p.iv);
    int a = 0, b = 0, x = 0;
    // The order matters: the IV restarts the context, the additional data goes in through a null
    // output pointer before any plaintext, and the tag can be read only after the final call. The
    // chain stops at the first call that does not return 1.
    bool ok =
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, p.iv.data()) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &x, p.aad.data(), static_cast<int>(p.aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx, p.sealed.data(), &a, p.plain.data(), kPacket) == 1 &&
        EVP_EncryptFinal_ex(ctx, p.sealed.data() + a, &b) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p.tag) == 1;
    if (!ok) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(p.sealed.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_GcmSealRawEvp);

void BM_GcmOpenOurs(benchmark::State& state) {
  Packet p;
  auto key = std::make_shared<SymmetricKey>();
  key->set(p.key.data(), p.key.size());
  auto cipher = zorva::commons::createCipher(3, key);
  // One packet is sealed before the timing starts. The loop then opens that same packet each time,
  // so the IV must stay as it is here for the tag to match.
  cipher->encrypt(p.plain.data(), kPacket, p.iv.data(), 12, p.aad.data(), p.aad.size(),
                  p.sealed.data(), kPacket, p.tag, 16);
  for (auto _ : state) {
    const uint64_t n = cipher->decrypt(p.sealed.data(), kPacket, p.iv.data(), 12, p.aad.data(),
                                       p.aad.size(), p.opened.data(), kPacket, p.tag, 16);
    if (n != kPacket) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(p.opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_GcmOpenOurs);

void BM_GcmOpenRawEvp(benchmark::State& state) {
  Packet p;
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  int a = 0, b = 0, x = 0;
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, p.key.data(), p.iv.data());
  EVP_EncryptUpdate(enc, nullptr, &x, p.aad.data(), static_cast<int>(p.aad.size()));
  EVP_EncryptUpdate(enc, p.sealed.data(), &a, p.plain.data(), kPacket);
  EVP_EncryptFinal_ex(enc, p.sealed.data() + a, &b);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, p.tag);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, p.key.data(), nullptr);
  for (auto _ : state) {
    // The expected tag has to be set before the final call, because that call compares it and
    // fails on a mismatch. The IV is set again each time to restart the context for the same
    // packet.
    bool ok =
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, p.iv.data()) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &x, p.aad.data(), static_cast<int>(p.aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx, p.opened.data(), &a, p.sealed.data(), kPacket) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, p.tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, p.opened.data() + a, &b) == 1;
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(p.opened.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_GcmOpenRawEvp);

// ---- TLS handshakes over memory ----

struct ServerIdentity {
  std::string cert;
  std::string key;
};

// Copies the text out, since BIO_get_mem_data yields a pointer into the BIO's own buffer, which is
// gone once the caller frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed P-256 certificate for "bench.test", trusted as a root.
const ServerIdentity& identity() {
  // A function-local static, so the certificate is made and registered as a root once, and both
  // handshake runs share it.
  static const ServerIdentity id = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "20000101000000Z");
    ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "20991231235959Z");
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // CA:TRUE lets the certificate act as its own issuer, and the DNS name is the one the client
    // checks through verifyHost. Both are added before signing so that the signature covers them.
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "DNS:bench.test"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the local extension is freed on each pass.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    ServerIdentity out;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    out.cert = bioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key = bioText(bio);
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    zorva::commons::addTrustedRootForTest(out.cert);
    return out;
  }();
  return id;
}

SSL_CTX* serverContext(int version) {
  const ServerIdentity& id = identity();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  BIO* bio = BIO_new_mem_buf(id.cert.data(), static_cast<int>(id.cert.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(id.key.data(), static_cast<int>(id.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The context takes its own references to the certificate and key, so the local ones can be
  // released right after.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  // Equal minimum and maximum pin the server to one protocol version. The caller owns the returned
  // context and frees it.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

void BM_TlsHandshakeOverMemory(benchmark::State& state) {
  const int code = static_cast<int>(state.range(0));
  SSL_CTX* serverCtx = serverContext(code == 4 ? TLS1_3_VERSION : TLS1_2_VERSION);
  std::string toServer;
  bool done = false;
  for (auto _ : state) {
    toServer.clear();
    done = false;
    SSL* server = SSL_new(serverCtx);
    BIO* sin = BIO_new(BIO_s_mem());
    BIO* sout = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs here, so SSL_free later releases them too.
    SSL_set_bio(server, sin, sout);
    SSL_set_accept_state(server);

    zorva::commons::TlsEngineConfig config;
    config.minVersion = code;
    config.maxVersion = code;
    config.verifyHost = "bench.test";
    auto engine = zorva::commons::TlsEngine::create(
        config, [](const uint8_t*, size_t) {},
        [&](const uint8_t* d, size_t n) -> long {
          toServer.append(reinterpret_cast<const char*>(d), n);
          return static_cast<long>(n);
        },
        [&](bool ok, long) { done = ok; });
    engine->start();
    char buf[16384];
    // Each round passes the client's bytes to the server, advances it, and feeds its output back
    // to the engine. The loop ends when both sides have finished, or after 10 rounds so that a
    // stalled handshake cannot hang the run.
    for (int round = 0; round < 10 && !(done && SSL_is_init_finished(server)); ++round) {
      BIO_write(sin, toServer.data(), static_cast<int>(toServer.size()));
      // Cleared before feeding, because the engine's send callback appends to this buffer and
      // those bytes belong to the next round.
      toServer.clear();
      // The result is not used: a handshake waiting for more input also returns a non-success
      // value, so completion is judged by SSL_is_init_finished.
      SSL_do_handshake(server);
      int n;
      // Drains the server's output in chunks of up to 16384 bytes; an empty memory BIO returns a
      // non-positive count, which ends the loop.
      while ((n = BIO_read(sout, buf, sizeof(buf))) > 0) {
        engine->feed(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
      }
    }
    if (!done || !SSL_is_init_finished(server)) state.SkipWithError("handshake failed");
    SSL_free(server);
  }
  SSL_CTX_free(serverCtx);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Argument 4 runs TLS 1.3 and argument 3 runs TLS 1.2.
BENCHMARK(BM_TlsHandshakeOverMemory)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
