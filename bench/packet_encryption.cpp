// The call's media payload encryption per packet (encrypt, then decrypt on a
// second filter), beside raw OpenSSL EVP on the same bytes and, when it is
// installed, the SRTP library's AES-GCM protect and unprotect; and our SM4
// beside OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "rtc/signaling/packet_cipher.h"
#include "rtc/signaling/packet_encryption.h"
#include "rtc/signaling/vos_classic_messages.h"

#ifdef ZP_HAVE_SRTP2
#include <srtp2/srtp.h>
#endif

namespace {

using zorva::rtc::PacketEncryption;

// Benchmarks that each build their cipher state before the timed loop and then push the same
// buffers through it, so set-up stays out of the figures. The media payload case runs two filters,
// each over its own host object, and passes one packet through the first and then the second. Both
// hosts return the same key, salt, names and clock values and differ only in uid, so the two ends
// work from matching inputs. The remaining cases drive OpenSSL, libsrtp and the SM4 class
// directly, without a host.
class BenchPeHost : public zorva::rtc::PacketEncryptionHost {
 public:
  BenchPeHost(std::string mode, uint32_t uid) : mode_(std::move(mode)), uid_(uid) {}
  std::string appId() const override { return "app"; }
  std::string channelName() const override { return "room"; }
  // Both hosts must give the same answers here, as the receiving filter has to undo what the
  // sending one did. Other keys read as an empty string.
  std::string readParamString(const char* key) const override {
    const std::string k = key;
    if (k == "rtc.encryption.master_key") return "bench key";
    if (k == "rtc.channel.encryption.mode") return mode_;
    return {};
  }
  bool readParamBool(const char*) const override { return false; }
  std::vector<uint8_t> kdfSalt() const override { return std::vector<uint8_t>(32, 7); }
  uint64_t lookupServerTimeMs() const override { return 1'700'000'000'000; }
  uint64_t lookupAnswerTick() const override { return 1000; }
  uint32_t localUid() const override { return uid_; }
  uint64_t nowMs() const override { return 50'000; }
  void onError(int, const char*) override {}
  void onEncryptionError(int) override {}
  const char* logTag() const override { return "[bench]"; }

 private:
  std::string mode_;
  uint32_t uid_;
};

// The position in this array is the benchmark's first argument, so reordering it changes what each
// index measures, and a new entry also needs its index in the ArgsProduct list.
const char* const kBenchPeModes[] = {"aes-128-gcm", "aes-256-gcm", "aes-128-xts",
                                     "aes-128-ecb", "sm4-128-ecb"};

// Mode index and payload size as arguments.
void BM_PacketEncryption(benchmark::State& state) {
  const std::string mode = kBenchPeModes[state.range(0)];
  const size_t size = static_cast<size_t>(state.range(1));
  auto tx = zorva::rtc::CreatePacketEncryption(std::make_unique<BenchPeHost>(mode, 7));
  auto rx = zorva::rtc::CreatePacketEncryption(std::make_unique<BenchPeHost>(mode, 9));
  zorva::rtc::audio_packet_t p;
  // Room beyond the largest payload, 200 bytes, so that refilling the string each round does not
  // allocate and blur the allocation count.
  p.payload.reserve(512);
  const std::string plain(size, 'a');
  uint32_t seq = 0;
  auto round = [&] {
    p.uid = 0;
    p.flags = PacketEncryption::kEncryptFlag;
    // Each round is a new packet: the number goes up before use, so the warm-up round sends 1 and
    // the first timed round 2.
    p.seq = ++seq;
    p.sentTime = 50'000;
    p.payload.assign(plain);
    if (tx->onFilterAudioPacket(p) != 0) state.SkipWithError("encrypt");
    // The receiving side sees the sender's uid, 7, which is the localUid of the tx host.
    p.uid = 7;
    if (rx->onFilterAudioPacket(p) != 0) state.SkipWithError("decrypt");
  };
  // One untimed round first, so work done only on a first packet is not counted in the
  // allocations.
  round();
  const uint64_t before = benchAllocations();
  for (auto _ : state) round();
  // A round is one encrypt and one decrypt, so the figure covers both sides together.
  state.counters["allocs_per_packet"] =
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations());
  state.SetLabel(mode);
}
BENCHMARK(BM_PacketEncryption)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {60, 120, 200}});

// What the AES-GCM modes cost at the least: one seal and one open of the
// same bytes through EVP with a fixed key and IV, and 6 bytes of AAD.
void BM_EvpAes(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> key(16, 3), iv(12, 4), aad(6, 5), in(size, 'a'), out(size + 16),
      back(size + 16), tag(16);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Cipher and key are set once; the loop passes null for both, which keeps them and renews only
  // the IV.
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
    // A null output marks these bytes as AAD, which must go in before any payload. The n it sets
    // is overwritten by the payload call.
    EVP_EncryptUpdate(enc, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(enc, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(dec, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec, back.data(), &n, out.data(), static_cast<int>(size));
    // The expected tag must be set before the final call, which is where GCM checks it and fails
    // on a mismatch.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(dec, back.data() + n, &n) != 1) state.SkipWithError("open");
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(BM_EvpAes)->Arg(60)->Arg(120)->Arg(200);

#ifdef ZP_HAVE_SRTP2
void BM_SrtpProtectGcm(benchmark::State& state) {
  // The library is initialised once per process, though this function is entered again for each
  // size and while the iteration count is being found.
  static const bool initialised = srtp_init() == srtp_err_status_ok;
  if (!initialised) {
    state.SkipWithError("srtp_init");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  uint8_t key[SRTP_AES_GCM_128_KEY_LEN_WSALT] = {};
  for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<uint8_t>(i);
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  policy.key = key;
  policy.window_size = 1024;
  policy.ssrc.value = 0x1234;
  srtp_t tx = nullptr, rx = nullptr;
  // One policy serves both sessions, so the type is changed between the two create calls: the
  // sender is bound to the SSRC above, the receiver takes any inbound one.
  policy.ssrc.type = ssrc_specific;
  srtp_create(&tx, &policy);
  policy.ssrc.type = ssrc_any_inbound;
  srtp_create(&rx, &policy);
  // A 12-byte RTP header, the payload, and spare room because protect appends its tag in place.
  std::vector<uint8_t> packet(12 + size + SRTP_MAX_TRAILER_LEN);
  uint16_t seq = 0;
  for (auto _ : state) {
    std::fill(packet.begin(), packet.end(), 'a');
    // The receiver's replay check rejects a repeated number, so each packet needs a new one. After
    // 65535 it wraps to 0, which libsrtp follows with its rollover counter.
    ++seq;
    packet[0] = 0x80;
    packet[1] = 111;
    // Network byte order: 258 is written as 1, 2.
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    // Bytes 8 to 11 spell the SSRC 0x1234 and must match the policy, or the sending session has no
    // stream for the packet.
    packet[8] = 0;
    packet[9] = 0;
    packet[10] = 0x12;
    packet[11] = 0x34;
    // Both calls update the length, so it is set anew each time: for 60 bytes it goes 72, 88 with
    // the 16-byte tag, then 72 again.
    int len = static_cast<int>(12 + size);
    if (srtp_protect(tx, packet.data(), &len) != srtp_err_status_ok) state.SkipWithError("protect");
    if (srtp_unprotect(rx, packet.data(), &len) != srtp_err_status_ok) {
      state.SkipWithError("unprotect");
    }
    benchmark::DoNotOptimize(packet.data());
  }
  srtp_dealloc(tx);
  srtp_dealloc(rx);
}
BENCHMARK(BM_SrtpProtectGcm)->Arg(60)->Arg(120)->Arg(200);
#endif

void BM_Sm4Ecb(benchmark::State& state) {
  zorva::rtc::Sm4Cipher sm4;
  uint8_t key[16] = {1, 2, 3};
  sm4.setKey(key, zorva::rtc::Sm4Cipher::kModeEcb, false);
  // 1024 bytes are 64 whole SM4 blocks, the same input and key as in the OpenSSL case, so the two
  // throughputs compare directly.
  std::vector<uint8_t> in(1024, 'a'), out(1024);
  for (auto _ : state) {
    sm4.encryptEcb(in.data(), 1024, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Sm4Ecb);

void BM_OpensslSm4Ecb(benchmark::State& state) {
  uint8_t key[16] = {1, 2, 3};
  std::vector<uint8_t> in(1024, 'a'), out(1024 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // If the cipher cannot be set up, the context is freed and the function returns before the loop,
  // leaving this case marked as skipped with an error.
  if (EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr) != 1) {
    state.SkipWithError("no SM4 in this OpenSSL");
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    // No re-init or final call is needed between rounds: ECB chains nothing from block to block,
    // and whole blocks leave nothing buffered in the context.
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 1024);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_OpensslSm4Ecb);

}  // namespace

BENCHMARK_MAIN();
