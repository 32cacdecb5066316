// A keyed-XOR cipher with a fixed 4-byte tag: enough to drive the data
// packet's seal-in-place and open-in-place paths.
#ifndef ZP_TESTS_NYT_WIRE_TEST_SUPPORT_H
#define ZP_TESTS_NYT_WIRE_TEST_SUPPORT_H

#include <cstring>
#include <string>

#include "nyt/crypto/packet_cipher.h"

namespace zorva::nyt::testing {

// Four chars with no terminating zero, so it must be copied and compared by explicit length.
inline constexpr char kXorTag[4] = {'T', 'A', 'G', '!'};

// Only the low 8 bits survive the cast: key 0x10, packet number 3 and index 2 give 0x11. XOR
// undoes itself, so both directions use this one function.
inline uint8_t xorKeyByte(uint8_t key, uint64_t packet_number, size_t i) {
  return static_cast<uint8_t>(key ^ packet_number ^ i);
}

// The key comes from the constructor alone; the setters accept their argument, ignore it and
// return true.
class XorEncrypter : public Encrypter {
 public:
  explicit XorEncrypter(uint8_t key) : key_(key) {}
  bool SetKey(std::string_view) override { return true; }
  bool SetNoncePrefix(std::string_view) override { return true; }
  bool SetIV(std::string_view) override { return true; }
  bool SetHeaderProtectionKey(std::string_view) override { return true; }
  size_t GetKeySize() const override { return 1; }
  size_t GetIVSize() const override { return 0; }
  bool EncryptPacket(uint64_t pn, std::string_view, std::string_view plaintext, uint8_t* output,
                     size_t* output_length, size_t max_output) override {
    // Checked before the first write, so a refusal leaves output and output_length untouched.
    if (max_output < plaintext.size() + 4) return false;
    // memmove, because when sealing in place the plaintext may overlap output. The XOR then works
    // on the moved bytes.
    std::memmove(output, plaintext.data(), plaintext.size());
    for (size_t i = 0; i < plaintext.size(); ++i) output[i] ^= xorKeyByte(key_, pn, i);
    // Must follow the move: with overlapping buffers the tag could land on plaintext not yet
    // moved.
    std::memcpy(output + plaintext.size(), kXorTag, 4);
    *output_length = plaintext.size() + 4;
    return true;
  }
  std::string GenerateHeaderProtectionMask(std::string_view) override { return {}; }
  size_t GetNoncePrefixSize() const override { return 0; }
  // Clamped, as n - 4 would wrap for a small unsigned n: 3 gives 0, 10 gives 6.
  size_t GetMaxPlaintextSize(size_t n) const override { return n < 4 ? 0 : n - 4; }
  size_t GetCiphertextSize(size_t n) const override { return n + 4; }
  std::string GetKey() const override { return std::string(1, static_cast<char>(key_)); }
  std::string GetNoncePrefix() const override { return {}; }

 private:
  uint8_t key_;
};

// Mirrors XorEncrypter. The tag does not depend on key or packet number, so a mismatch in either
// shows in the output bytes, not in the return value.
class XorDecrypter : public Decrypter {
 public:
  explicit XorDecrypter(uint8_t key) : key_(key) {}
  bool SetKey(std::string_view) override { return true; }
  bool SetNoncePrefix(std::string_view) override { return true; }
  bool SetIV(std::string_view) override { return true; }
  bool SetHeaderProtectionKey(std::string_view) override { return true; }
  size_t GetKeySize() const override { return 1; }
  size_t GetIVSize() const override { return 0; }
  bool SetPreliminaryKey(std::string_view) override { return true; }
  bool SetDiversificationNonce(std::string_view) override { return true; }
  bool DecryptPacket(uint64_t pn, std::string_view, std::string_view ciphertext, uint8_t* output,
                     size_t* output_length, size_t max_output) override {
    // The size test comes first, since the tag's address is computed back from the end.
    if (ciphertext.size() < 4 || std::memcmp(ciphertext.data() + ciphertext.size() - 4, kXorTag, 4) != 0) {
      return false;
    }
    const size_t n = ciphertext.size() - 4;
    // A bare tag gives n = 0 and succeeds with an empty plaintext.
    if (n > max_output) return false;
    std::memmove(output, ciphertext.data(), n);
    for (size_t i = 0; i < n; ++i) output[i] ^= xorKeyByte(key_, pn, i);
    *output_length = n;
    return true;
  }
  std::string GetKey() const override { return std::string(1, static_cast<char>(key_)); }
  std::string GetNoncePrefix() const override { return {}; }

 private:
  uint8_t key_;
};

}  // namespace zorva::nyt::testing

#endif  // ZP_TESTS_NYT_WIRE_TEST_SUPPORT_H
