/*
 * Derives keys from a key text and encrypts or decrypts single packets, with AES through the
 * common cipher objects or with an SM4 written out here. Both packet ciphers run init from their
 * constructor and keep its result in ready_, so a caller has to check ready() once before using
 * one. The SM4 part builds its round table at compile time, expands a key once in setKey, and then
 * runs every block in either direction through sm4Crypt. No per-packet state is kept between
 * calls.
 */
#include "rtc/signaling/packet_cipher.h"

#include <array>
#include <cstring>

#include "commons/crypto/digest.h"
#include "commons/crypto/symmetric.h"

namespace zorva::rtc {

// ---- AES ---------------------------------------------------------------------

namespace {

constexpr int kPacketDigestMd5 = 1;
constexpr int kPacketDigestSha1 = 2;
constexpr int kPacketDigestSha256 = 3;
constexpr uint32_t kPacketPbkdf2Rounds = 1000;

// The ids init accepts. Any other, such as the -1 that stands for an unknown mode name, leaves the
// cipher constructed but not ready.
bool packetCipherCodeKnown(int code) {
  return code == 2 || code == 3 || code == 7 || code == 11 || code == 15;
}

}  // namespace

AesPacketCipher::AesPacketCipher(std::string keyText, std::vector<uint8_t> salt, bool salted,
                                 int code)
    : PacketCipher(std::move(keyText)), salt_(std::move(salt)), code_(code), salted_(salted) {
  ready_ = init();
}

AesPacketCipher::~AesPacketCipher() = default;

// Fills one scratch array with the key followed directly by the IV, then splits it at keyLen. A
// second call after success returns at once and keeps the existing key.
bool AesPacketCipher::init() {
  if (ready_) return true;
  if (!packetCipherCodeKnown(code_)) return false;
  key_ = std::make_shared<commons::SymmetricKey>();
  const uint32_t keyLen = commons::cipherKeyLength(code_);
  const uint32_t ivLen = commons::cipherIvLength(code_);
  // Room for the largest key plus a 16-byte IV. Zero-filled, so no uninitialized bytes can end up
  // in the key or IV.
  std::array<uint8_t, commons::SymmetricKey::kCapacity + 16> derived{};
  const auto* text = reinterpret_cast<const uint8_t*>(keyText_.data());
  // PBKDF2 yields key and IV as one run of keyLen + ivLen bytes from the whole salt. The classic
  // branch asks for them as two outputs and places the IV at the same offset, so the code after
  // the branches serves both.
  if (salted_) {
    if (!commons::deriveKeyPbkdf2(kPacketDigestSha256, text, keyText_.size(), salt_.data(),
                                  salt_.size(), kPacketPbkdf2Rounds, derived.data(),
                                  keyLen + ivLen)) {
      return false;
    }
  } else {
    // The classic derivation takes an 8-byte salt: the first 8 of the call's.
    if (!salt_.empty() && salt_.size() < 8) return false;
    // An empty salt is passed on as null, which is the unsalted derivation; a salt of 1 to 7 bytes
    // has already been refused, because eight bytes are read from this pointer.
    const uint8_t* salt8 = salt_.empty() ? nullptr : salt_.data();
    const int digest = code_ == 2 ? kPacketDigestMd5 : kPacketDigestSha1;
    if (!commons::deriveKeyAndIv(code_, digest, text, keyText_.size(), salt8, 1, derived.data(),
                                 derived.data() + keyLen)) {
      return false;
    }
  }
  if (!key_->set(derived.data(), keyLen)) return false;
  iv_.assign(derived.begin() + keyLen, derived.begin() + keyLen + ivLen);
  cipher_ = commons::createCipher(code_, key_);
  std::memset(derived.data(), 0, derived.size());
  return cipher_ != nullptr;
}

int AesPacketCipher::encrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t outCap,
                             PacketCipherExtra* extra) {
  if (outCap == 0 || inLen == 0 || !out || !in || !ready_ || !cipher_) return -1;
  const uint8_t* aad = nullptr;
  size_t aadLen = 0;
  uint8_t* tag = nullptr;
  size_t tagLen = 0;
  // Only the GCM modes take additional data and a tag. For the other modes the pointers stay null
  // even when the caller passes an extra.
  if (gcm() && extra) {
    aad = extra->nonce;
    aadLen = extra->nonceLength;
    tag = extra->tag;
    tagLen = extra->tagLength;
  }
  return static_cast<int>(cipher_->encrypt(in, inLen, iv_.data(), iv_.size(), aad, aadLen, out,
                                           outCap, tag, tagLen));
}

int AesPacketCipher::decrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t outCap,
                             PacketCipherExtra* extra) {
  // Unlike encrypt, this also demands an output at least as large as the input, before the cipher
  // is called.
  if (outCap == 0 || inLen == 0 || !out || !in || !ready_ || !cipher_ || outCap < inLen) {
    return -1;
  }
  const uint8_t* aad = nullptr;
  size_t aadLen = 0;
  const uint8_t* tag = nullptr;
  size_t tagLen = 0;
  if (gcm() && extra) {
    aad = extra->nonce;
    aadLen = extra->nonceLength;
    tag = extra->tag;
    tagLen = extra->tagLength;
  }
  return static_cast<int>(cipher_->decrypt(in, inLen, iv_.data(), iv_.size(), aad, aadLen, out,
                                           outCap, tag, tagLen));
}

// ---- SM4 -----------------------------------------------------------------------

namespace {

// Substitution table indexed by one byte. The key schedule and the rounds both depend on it, so a
// single changed entry makes the output unreadable to peers.
constexpr uint8_t kSm4Sbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr uint32_t kSm4Fk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// n has to stay within 1 to 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
constexpr uint32_t sm4Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Substitutes each of the four bytes in its own place. Only the key schedule and, through the same
// S-box, the table below need it; the rounds use the combined lookup.
constexpr uint32_t sm4Tau(uint32_t x) {
  return (static_cast<uint32_t>(kSm4Sbox[x >> 24]) << 24) |
         (static_cast<uint32_t>(kSm4Sbox[(x >> 16) & 0xff]) << 16) |
         (static_cast<uint32_t>(kSm4Sbox[(x >> 8) & 0xff]) << 8) | kSm4Sbox[x & 0xff];
}

// The key schedule mixes with other rotations than sm4L, so it cannot share the round table.
constexpr uint32_t sm4KeyL(uint32_t b) { return b ^ sm4Rotl(b, 13) ^ sm4Rotl(b, 23); }

constexpr uint32_t sm4L(uint32_t b) {
  return b ^ sm4Rotl(b, 2) ^ sm4Rotl(b, 10) ^ sm4Rotl(b, 18) ^ sm4Rotl(b, 24);
}

// S-box and linear transform of the top byte in one lookup; the other byte
// positions are rotations of it, since the transform commutes with rotation.
struct Sm4Table {
  uint32_t t[256];
  constexpr Sm4Table() : t{} {
    for (int i = 0; i < 256; ++i) t[i] = sm4L(static_cast<uint32_t>(kSm4Sbox[i]) << 24);
  }
};
constexpr Sm4Table kSm4T{};

// A byte found at bits 16 to 23 would sit 8 bits lower than the top byte, so its entry is rotated
// left by 24, which equals right by 8. The next two bytes follow with 16 and 8, and the four
// results are combined by xor.
inline uint32_t sm4RoundT(uint32_t x) {
  return kSm4T.t[x >> 24] ^ sm4Rotl(kSm4T.t[(x >> 16) & 0xff], 24) ^
         sm4Rotl(kSm4T.t[(x >> 8) & 0xff], 16) ^ sm4Rotl(kSm4T.t[x & 0xff], 8);
}

// Round constant i packs four bytes, each a multiple of 7 modulo 256. For i = 0 they are 0, 7, 14
// and 21, giving 0x00070e15; for i = 1 they are 28, 35, 42 and 49, giving 0x1c232a31.
constexpr uint32_t sm4Ck(int i) {
  uint32_t v = 0;
  for (int j = 0; j < 4; ++j) v = (v << 8) | static_cast<uint32_t>(((4 * i + j) * 7) & 0xff);
  return v;
}

// Bytes 01 02 03 04 load as 0x04030201, whatever the byte order of the machine. sm4StoreLe is the
// exact inverse.
inline uint32_t sm4LoadLe(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void sm4StoreLe(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Runs four rounds per pass and updates the words in place, so they need no shifting between
// rounds. Decryption is the same routine with the round keys taken from 31 down to 0. All input is
// loaded before any output is stored, so in and out may be the same block.
void sm4Crypt(const uint32_t rk[32], bool reverse, const uint8_t in[16], uint8_t out[16]) {
  uint32_t x0 = sm4LoadLe(in), x1 = sm4LoadLe(in + 4), x2 = sm4LoadLe(in + 8),
           x3 = sm4LoadLe(in + 12);
  for (int i = 0; i < 32; i += 4) {
    const int k = reverse ? 31 - i : i;
    const int d = reverse ? -1 : 1;
    x0 ^= sm4RoundT(x1 ^ x2 ^ x3 ^ rk[k]);
    x1 ^= sm4RoundT(x2 ^ x3 ^ x0 ^ rk[k + d]);
    x2 ^= sm4RoundT(x3 ^ x0 ^ x1 ^ rk[k + 2 * d]);
    x3 ^= sm4RoundT(x0 ^ x1 ^ x2 ^ rk[k + 3 * d]);
  }
  // The words leave in reverse order. This final swap is what lets the same rounds undo themselves
  // when the keys run backwards.
  sm4StoreLe(out, x3);
  sm4StoreLe(out + 4, x2);
  sm4StoreLe(out + 8, x1);
  sm4StoreLe(out + 12, x0);
}

}  // namespace

int Sm4Cipher::setKey(const uint8_t* key16, int mode, bool padding) {
  if (!key16) return -2;
  std::memcpy(masterKey_, key16, 16);
  mode_ = mode;
  padding_ = padding;
  uint32_t k[4];
  // k is a sliding window over the last four schedule words. Each step derives one round key from
  // it, and that key enters the window as its newest word.
  for (int i = 0; i < 4; ++i) k[i] = sm4LoadLe(key16 + 4 * i) ^ kSm4Fk[i];
  for (int i = 0; i < 32; ++i) {
    const uint32_t next = k[0] ^ sm4KeyL(sm4Tau(k[1] ^ k[2] ^ k[3] ^ sm4Ck(i)));
    roundKeys_[i] = next;
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
  }
  ready_ = true;
  return 0;
}

void Sm4Cipher::encryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  sm4Crypt(roundKeys_, false, in, out);
}

void Sm4Cipher::decryptBlock(const uint8_t in[16], uint8_t out[16]) const {
  sm4Crypt(roundKeys_, true, in, out);
}

// With padding, 20 bytes give one full block and a rest of 4, so 12 bytes of value 12 are added
// and 32 is returned; 32 bytes grow to 48. The output must have room for that growth.
int Sm4Cipher::encryptEcb(const uint8_t* in, int len, uint8_t* out) const {
  if (mode_ != kModeEcb || len <= 0 || !out || !in || !ready_) return -2;
  const int full = len / 16;
  for (int b = 0; b < full; ++b) encryptBlock(in + 16 * b, out + 16 * b);
  const int rest = len % 16;
  if (!padding_) {
    std::memcpy(out + 16 * full, in + 16 * full, static_cast<size_t>(rest));
    return len;
  }
  const int pad = 16 - rest;
  uint8_t last[16];
  std::memcpy(last, in + 16 * full, static_cast<size_t>(rest));
  std::memset(last + rest, pad, static_cast<size_t>(pad));
  encryptBlock(last, out + 16 * full);
  return len + pad;
}

int Sm4Cipher::decryptEcb(const uint8_t* in, int len, uint8_t* out) const {
  if (mode_ != kModeEcb || !in || !out || !ready_ || (padding_ && len < 16) || len <= 0) return -2;
  const int full = len / 16;
  for (int b = 0; b < full; ++b) decryptBlock(in + 16 * b, out + 16 * b);
  if (!padding_) {
    std::memcpy(out + 16 * full, in + 16 * full, static_cast<size_t>(len % 16));
    return len;
  }
  // The last byte tells the pad length, and every pad byte must repeat it. A 32-byte input ending
  // in twelve bytes of 12 returns 20.
  const int p = out[len - 1];
  if (p == 0 || p > 16 || p > len) return 0;
  for (int i = len - p; i < len; ++i) {
    if (out[i] != p) return 0;
  }
  return len - p;
}

Sm4PacketCipher::Sm4PacketCipher(std::string keyText, int kind)
    : PacketCipher(std::move(keyText)), kind_(kind) {
  ready_ = init();
}

// The hash wraps modulo 2^64, and characters are sign-extended first so that non-ASCII text gives
// the same key where plain char is unsigned. Each hash byte, lowest first, becomes two key bytes,
// high nibble first. The text "a" hashes to 0x61 and so starts the key with 6, 1, followed by
// zeros.
void Sm4PacketCipher::keyBytes(const std::string& keyText, uint8_t out[16]) {
  uint64_t h = 0;
  for (char c : keyText) h = h * 31 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  for (int i = 0; i < 8; ++i) {
    const auto b = static_cast<uint8_t>(h >> (8 * i));
    out[2 * i] = static_cast<uint8_t>(b >> 4);
    out[2 * i + 1] = static_cast<uint8_t>(b & 0x0F);
  }
}

bool Sm4PacketCipher::init() {
  if (ready_) return true;
  if (kind_ != 1) return false;
  uint8_t key[16];
  keyBytes(keyText_, key);
  const bool ok = sm4_.setKey(key, Sm4Cipher::kModeEcb, true) == 0;
  std::memset(key, 0, sizeof(key));
  return ok;
}

// If init failed, sm4_ never got a key and encryptEcb answers -2, so no separate ready check is
// made here.
int Sm4PacketCipher::encrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t /*outCap*/,
                             PacketCipherExtra* /*extra*/) {
  return sm4_.encryptEcb(in, static_cast<int>(inLen), out);
}

int Sm4PacketCipher::decrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t /*outCap*/,
                             PacketCipherExtra* /*extra*/) {
  return sm4_.decryptEcb(in, static_cast<int>(inLen), out);
}

}  // namespace zorva::rtc
