// The ciphers behind the media packet encryption of a call: AES modes over
// the common cipher objects, and SM4 with the byte order the channel's peers
// use (each 32-bit word little-endian).
#ifndef ZP_RTC_SIGNALING_PACKET_CIPHER_H
#define ZP_RTC_SIGNALING_PACKET_CIPHER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorva::commons {
class SymmetricCrypto;
class SymmetricKey;
}  // namespace zorva::commons

namespace zorva::rtc {

// The per-packet inputs of the GCM modes: nonce material (additional data,
// never sent) and the 16-byte tag, written on encrypt and read on decrypt.
struct PacketCipherExtra {
  const uint8_t* nonce = nullptr;
  size_t nonceLength = 0;
  uint8_t* tag = nullptr;
  size_t tagLength = 0;
};

// A result <= 0 is a failure; otherwise the bytes written to `out`.
class PacketCipher {
 public:
  explicit PacketCipher(std::string keyText) : keyText_(std::move(keyText)) {}
  virtual ~PacketCipher() = default;
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  virtual int decrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t outCap,
                      PacketCipherExtra* extra) = 0;
  virtual int encrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t outCap,
                      PacketCipherExtra* extra) = 0;
  virtual bool init() = 0;

  bool ready() const { return ready_; }

 protected:
  std::string keyText_;
  bool ready_ = false;
};

// AES in the cipher ids of the common services: 2 ECB (128), 3 GCM (128),
// 7 XTS (128), 11 GCM (256), 15 XTS (256).
class AesPacketCipher : public PacketCipher {
 public:
  AesPacketCipher(std::string keyText, std::vector<uint8_t> salt, bool salted, int code);
  ~AesPacketCipher() override;

  int decrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t outCap,
              PacketCipherExtra* extra) override;
  int encrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t outCap,
              PacketCipherExtra* extra) override;
  bool init() override;

  int code() const { return code_; }
  uint32_t rounds() const { return salted_ ? 1000 : 1; }
  const std::vector<uint8_t>& iv() const { return iv_; }

 private:
  bool gcm() const { return code_ == 3 || code_ == 11; }

  std::vector<uint8_t> salt_;
  std::shared_ptr<commons::SymmetricKey> key_;
  std::shared_ptr<commons::SymmetricCrypto> cipher_;
  std::vector<uint8_t> iv_;
  int code_;
  bool salted_;
};

// The SM4 block cipher with every 32-bit word of key, input and output read
// and written little-endian.
class Sm4Cipher {
 public:
  static constexpr int kModeEcb = 1;

  // 0, or -2 for a null key.
  int setKey(const uint8_t* key16, int mode, bool padding);
  // ECB over `len` bytes: with padding the result is len + pad (PKCS#7, a
  // whole block when aligned); without it the trailing partial block is
  // copied in the clear and the result is len. -2 on bad arguments.
  int encryptEcb(const uint8_t* in, int len, uint8_t* out) const;
  // With padding: len - pad, or 0 when the padding is not valid; without it
  // len. -2 on bad arguments.
  int decryptEcb(const uint8_t* in, int len, uint8_t* out) const;

  // One 16-byte block each way, for the known-answer checks.
  void encryptBlock(const uint8_t in[16], uint8_t out[16]) const;
  void decryptBlock(const uint8_t in[16], uint8_t out[16]) const;

 private:
  uint8_t masterKey_[16] = {};
  bool padding_ = false;
  uint32_t roundKeys_[32] = {};
  int mode_ = 0;
  bool ready_ = false;
};

// "sm4-128-ecb": a 64-bit hash of the key text spread over 16 key bytes.
class Sm4PacketCipher : public PacketCipher {
 public:
  explicit Sm4PacketCipher(std::string keyText, int kind = 1);

  // Output capacity and extra are ignored: the caller sizes the output.
  int decrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t outCap,
              PacketCipherExtra* extra) override;
  int encrypt(const uint8_t* in, size_t inLen, uint8_t* out, size_t outCap,
              PacketCipherExtra* extra) override;
  bool init() override;

  // The key bytes a key text gives.
  static void keyBytes(const std::string& keyText, uint8_t out[16]);

 private:
  int kind_;
  Sm4Cipher sm4_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_PACKET_CIPHER_H
