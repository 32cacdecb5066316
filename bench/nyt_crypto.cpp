// The transport's crypto hot paths beside their anchors: packet sealing and
// opening against OpenSSL's AES-128-GCM, one "P256" exchange against EVP
// keygen + derive, DeriveKeys against OpenSSL's HKDF-SHA-224, and the
// Reed-Solomon shard code against ISA-L given the same parity matrix (same
// field, so the parity bytes must match exactly).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/packet_cipher.h"
#include "nyt/crypto/random_source.h"
#include "isal_rebuild.h"
#include "nyt/fec/reed_solomon.h"

namespace zorva::nyt {
namespace {

// Plaintext bytes per packet. With the 12-byte tag, a sealed packet takes 1212 bytes, which is why
// the output buffers are sized kPacket + 12.
constexpr size_t kPacket = 1200;
// Sixteen characters, the key length AES-128 needs. The OpenSSL rows pass only the pointer, so a
// shorter string here would be read past its end.
const std::string kKey = "0123456789abcdef";
const std::string kAd = "header-12byt";

// The packet number goes up before each seal, so the first packet is 1 and no number repeats under
// the one key, as GCM requires.
void BM_NytEncryptPacket(benchmark::State& state) {
  auto enc = CreateEncrypter(kTagAESG);
  enc->SetKey(kKey);
  enc->SetNoncePrefix("prefix08");
  std::string plain(kPacket, 'p');
  std::vector<uint8_t> out(kPacket + 12);
  uint64_t pn = 0;
  for (auto _ : state) {
    size_t length = 0;
    if (!enc->EncryptPacket(++pn, kAd, plain, out.data(), &length, out.size())) state.SkipWithError("seal");
    benchmark::DoNotOptimize(out.data());
  }
  // Counts plaintext only, leaving out tag and header, as the OpenSSL rows do, so the byte rates
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_NytEncryptPacket);

// Seals one packet before the timed loop, then opens that same packet on every pass, so only
// opening is measured.
void BM_NytDecryptPacket(benchmark::State& state) {
  auto enc = CreateEncrypter(kTagAESG);
  auto dec = CreateDecrypter(kTagAESG);
  enc->SetKey(kKey);
  dec->SetKey(kKey);
  enc->SetNoncePrefix("prefix08");
  // Key, nonce prefix, packet number 7 and header must be the same on both sides, or
  // authentication fails and the row ends with "open".
  dec->SetNoncePrefix("prefix08");
  std::string plain(kPacket, 'p');
  std::vector<uint8_t> sealed(kPacket + 12), out(kPacket);
  size_t sealed_length = 0;
  enc->EncryptPacket(7, kAd, plain, sealed.data(), &sealed_length, sealed.size());
  // A view into sealed, not a copy, so that buffer must stay alive and unresized while the loop
  // runs.
  const std::string_view ct(reinterpret_cast<char*>(sealed.data()), sealed_length);
  for (auto _ : state) {
    size_t length = 0;
    if (!dec->DecryptPacket(7, kAd, ct, out.data(), &length, out.size())) state.SkipWithError("open");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_NytDecryptPacket);

// OpenSSL directly: a keyed context per direction, the nonce set per packet.
void BM_EvpGcmSeal(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets cipher and key but no nonce, so the key schedule is computed once, outside the timed
  // loop.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
  std::string plain(kPacket, 'p');
  std::vector<uint8_t> out(kPacket + 12);
  // Twelve bytes is GCM's default nonce length, so no length call is needed. The first four stay
  // fixed and the packet number fills the other eight.
  unsigned char nonce[12] = {1, 2, 3, 4};
  uint64_t pn = 0;
  for (auto _ : state) {
    ++pn;
    std::memcpy(nonce + 4, &pn, 8);
    int n = 0;
    // Null cipher and key keep what the context already holds; only the nonce changes, which
    // starts a new message.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    // A null output pointer marks the input as associated data: authenticated but not encrypted.
    // It has to come before the plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kAd.data()), static_cast<int>(kAd.size()));
    EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()), kPacket);
    // GCM has no padding, so this writes no bytes, but it completes the tag and must run before
    // the tag is read.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    // Takes the first 12 bytes of the tag and stores them right after the ciphertext, at offsets
    // 1200 to 1211.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 12, out.data() + kPacket);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_EvpGcmSeal);

void BM_EvpGcmOpen(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char nonce[12] = {1, 2, 3, 4};
  std::string plain(kPacket, 'p');
  std::vector<uint8_t> sealed(kPacket + 12), out(kPacket);
  int n = 0;
  // One packet is sealed up front with a context of its own, then a fresh context is keyed for the
  // opening direction.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), nonce);
  EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kAd.data()), static_cast<int>(kAd.size()));
  EVP_EncryptUpdate(ctx, sealed.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()), kPacket);
  EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 12, sealed.data() + kPacket);
  EVP_CIPHER_CTX_free(ctx);
  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kAd.data()), static_cast<int>(kAd.size()));
    EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), kPacket);
    // The expected tag must be in place before the final call, which returns 1 only if it matches.
    // The update above has already written the plaintext by then.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 12, sealed.data() + kPacket);
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) != 1) state.SkipWithError("open");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_EvpGcmOpen);

// Each pass creates both sides and derives both secrets, the same work as the EVP row: two key
// pairs and two derivations. The seeded source makes runs repeatable.
void BM_NytP256Exchange(benchmark::State& state) {
  SeededRandomSource random(1);
  for (auto _ : state) {
    auto a = CreateKeyExchange(kTagP256, &random);
    auto b = CreateKeyExchange(kTagP256, &random);
    SharedKey ab, ba;
    if (!a->CalculateSharedKeySync(b->public_value(), &ab) || !b->CalculateSharedKeySync(a->public_value(), &ba)) {
      // This does not leave the loop body; the rest of the pass still runs and the loop ends at
      // its next check.
      state.SkipWithError("exchange");
    }
    benchmark::DoNotOptimize(ab.bytes().data());
  }
}
BENCHMARK(BM_NytP256Exchange)->Unit(benchmark::kMicrosecond);

void BM_EvpP256KeygenDerive(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* a = EVP_EC_gen("P-256");
    EVP_PKEY* b = EVP_EC_gen("P-256");
    unsigned char secret[2][64];
    size_t length = 64;
    for (int side = 0; side < 2; ++side) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(side == 0 ? a : b, nullptr);
      EVP_PKEY_derive_init(ctx);
      EVP_PKEY_derive_set_peer(ctx, side == 0 ? b : a);
      // The length is read as buffer capacity and overwritten with the secret's size, 32 for
      // P-256, so it is reset for each side.
      length = 64;
      EVP_PKEY_derive(ctx, secret[side], &length);
      EVP_PKEY_CTX_free(ctx);
    }
    benchmark::DoNotOptimize(secret);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
  }
}
BENCHMARK(BM_EvpP256KeygenDerive)->Unit(benchmark::kMicrosecond);

void BM_NytDeriveKeys(benchmark::State& state) {
  const SharedKey shared(std::string(32, 's'));
  const std::string cn(32, 'c'), sn(32, 'n');
  CrypterPair pair;
  DeriveKeysParams params;
  // The derived crypters land in the local pair, which must outlive every call made with these
  // params.
  params.crypters = &pair;
  for (auto _ : state) {
    if (!DeriveKeys(shared, kTagAESG, cn, sn, params)) state.SkipWithError("derive");
    benchmark::DoNotOptimize(pair.encrypter.get());
  }
}
BENCHMARK(BM_NytDeriveKeys)->Unit(benchmark::kMicrosecond);

// HKDF alone, ours: the part DeriveKeys shares with the anchor.
void BM_NytHkdf80(benchmark::State& state) {
  const std::string secret(32, 's'), salt(64, 'c');
  // SHA-224 yields 28 bytes per block, so 80 bytes take three expand rounds: 28, 56, then 84 cut
  // to 80.
  uint8_t out[80];
  for (auto _ : state) {
    HkdfSha224(secret, salt, "", out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NytHkdf80)->Unit(benchmark::kMicrosecond);

void BM_EvpHkdfSha224(benchmark::State& state) {
  const std::string secret(32, 's'), salt(64, 'c');
  unsigned char out[80];
  // Fetched once, because looking up an algorithm is slow and would otherwise be timed; the
  // context is still created and freed on each pass.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  for (auto _ : state) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA224"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_end()};
    EVP_KDF_derive(ctx, out, sizeof(out), params);
    EVP_KDF_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_KDF_free(kdf);
}
BENCHMARK(BM_EvpHkdfSha224)->Unit(benchmark::kMicrosecond);

constexpr size_t kShard = 1200;

// Holds n data shards followed by n parity shards, with pointers aliasing their buffers. A copied
// rig's pointers would still refer to the source's shards.
struct ShardRig {
  int k;
  int m;
  std::vector<std::vector<uint8_t>> shards;
  std::vector<uint8_t*> pointers;
  explicit ShardRig(int n) : k(n), m(n), shards(2 * n, std::vector<uint8_t>(kShard)) {
    // Seeding with n gives two rigs of equal size identical data, which the parity comparison with
    // ISA-L relies on. Parity shards start as zeros.
    std::mt19937 rng(n);
    for (int i = 0; i < k; ++i) {
      for (auto& b : shards[i]) b = static_cast<uint8_t>(rng());
    }
    for (auto& s : shards) pointers.push_back(s.data());
  }
};

void BM_NytEncodeShards(benchmark::State& state) {
  ShardRig rig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ReedSolomon::EncodeShards(rig.pointers.data(), kShard, rig.k, rig.m);
    benchmark::DoNotOptimize(rig.pointers[rig.k]);
  }
  // Counts data shards only: for k = 10 a pass is 12000 bytes, though as many parity bytes are
  // written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShard * rig.k));
}
BENCHMARK(BM_NytEncodeShards)->Arg(4)->Arg(10)->Arg(20);

// A second rig with the same data is encoded by our code first, to give the parity that ISA-L's
// output is checked against after the loop.
void BM_IsalEncodeShards(benchmark::State& state) {
  ShardRig rig(static_cast<int>(state.range(0)));
  ShardRig ours(rig.k);
  ReedSolomon::EncodeShards(ours.pointers.data(), kShard, rig.k, rig.m);
  const uint8_t* parity = ReedSolomon::ParityMatrix(rig.k, rig.m);
  // ISA-L expands each matrix coefficient into a 32-byte lookup table, so k = m = 10 needs 3200
  // bytes.
  std::vector<uint8_t> tables(32 * rig.k * rig.m);
  ec_init_tables(rig.k, rig.m, const_cast<uint8_t*>(parity), tables.data());
  for (auto _ : state) {
    // One pointer array serves both roles: entries 0 to k-1 are inputs and those from k on are
    // outputs.
    ec_encode_data(kShard, rig.k, rig.m, tables.data(), rig.pointers.data(), rig.pointers.data() + rig.k);
    benchmark::DoNotOptimize(rig.pointers[rig.k]);
  }
  for (int i = rig.k; i < 2 * rig.k; ++i) {
    if (rig.shards[i] != ours.shards[i]) state.SkipWithError("parity differs from ISA-L's");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShard * rig.k));
}
BENCHMARK(BM_IsalEncodeShards)->Arg(4)->Arg(10)->Arg(20);

// Decoding with the first m data shards lost.
void BM_NytDecodeShards(benchmark::State& state) {
  ShardRig rig(static_cast<int>(state.range(0)));
  ReedSolomon::EncodeShards(rig.pointers.data(), kShard, rig.k, rig.m);
  std::vector<uint8_t> missing(2 * rig.k, 0);
  // As m equals k, every data shard is flagged and only parity is left to decode from: for k = 4
  // the flags are 1,1,1,1,0,0,0,0.
  for (int i = 0; i < rig.m; ++i) missing[i] = 1;
  for (auto _ : state) {
    if (ReedSolomon::DecodeShards(rig.pointers.data(), kShard, rig.k, rig.m, missing.data()) != 0) {
      state.SkipWithError("decode");
    }
    benchmark::DoNotOptimize(rig.pointers[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShard * rig.k));
}
BENCHMARK(BM_NytDecodeShards)->Arg(4)->Arg(10)->Arg(20);

void BM_IsalDecodeShards(benchmark::State& state) {
  ShardRig rig(static_cast<int>(state.range(0)));
  const int k = rig.k, m = rig.m;
  ReedSolomon::EncodeShards(rig.pointers.data(), kShard, k, m);
  // A copy of the first data shard, taken before the loop because rebuilding works on the rig's
  // own buffers; it is compared once timing is over.
  const std::vector<uint8_t> original = rig.shards[0];
  // Built outside the loop from our parity matrix, so its construction is not part of the measured
  // time.
  bench::IsalRebuild isal(k, m, ReedSolomon::ParityMatrix(k, m));
  for (auto _ : state) {
    isal.rebuildFirstData(rig.pointers.data(), kShard);
    benchmark::DoNotOptimize(rig.pointers[0]);
  }
  if (rig.shards[0] != original) state.SkipWithError("ISA-L decode differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShard * k));
}
BENCHMARK(BM_IsalDecodeShards)->Arg(4)->Arg(10)->Arg(20);

}  // namespace
}  // namespace zorva::nyt

BENCHMARK_MAIN();
