// The decrypt filter of the receive road fed a peer's payload, overhead and
// encrypted flag. Contracts: attacker bytes never get past the filter with
// a plaintext longer than what was decrypted; a message the target encrypts
// itself decrypts, on a second encryptor of the same key, to the same
// bytes; and one changed ciphertext or tag byte is refused, never delivered.
//
// Input: [mode bit][claimed overhead][encrypted flag][tamper position]
// then the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pyx/message/message_encryptor.h"
#include "pyx/message/pyx_message.h"
#include "zorva/pyx_config.h"

namespace {

zorva::pyx::PyxEncryptionConfig decryptFuzzConfig(int32_t mode) {
  zorva::pyx::PyxEncryptionConfig config;
  config.encryptionMode = mode;
  config.encryptionKey = "fuzz key text";
  for (size_t i = 0; i < sizeof(config.encryptionSalt); ++i) {
    config.encryptionSalt[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  return config;
}

// The key derivation is slow: one sender and one receiver per mode, made
// once.
struct DecryptFuzzPeers {
  zorva::pyx::PyxMessageEncryptor sender;
  zorva::pyx::PyxMessageEncryptor receiver;
  explicit DecryptFuzzPeers(int32_t mode) {
    const auto config = decryptFuzzConfig(mode);
    zorva::fuzz::check(sender.initialize(config) && receiver.initialize(config),
                       "encryptor did not initialise");
  }
};

DecryptFuzzPeers& decryptFuzzPeers(int32_t mode) {
  static DecryptFuzzPeers aes128(zorva::pyx::kPyxEncryptionAes128Gcm);
  static DecryptFuzzPeers aes256(zorva::pyx::kPyxEncryptionAes256Gcm);
  return mode == zorva::pyx::kPyxEncryptionAes128Gcm ? aes128 : aes256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::fuzz::Choices choices({data, size});
  const int32_t mode = (choices.byte() & 1) != 0 ? zorva::pyx::kPyxEncryptionAes256Gcm
                                                  : zorva::pyx::kPyxEncryptionAes128Gcm;
  const uint8_t claimedOverhead = choices.byte();
  const uint8_t claimedEncrypted = choices.byte();
  const uint8_t tamperAt = choices.byte();
  const auto rest = choices.rest();
  const std::string bytes(reinterpret_cast<const char*>(rest.data()), rest.size());
  DecryptFuzzPeers& peers = decryptFuzzPeers(mode);

  // A peer's message as it arrives.
  {
    zorva::pyx::PyxEncryptionFilter filter(mode, peers.receiver);
    zorva::pyx::PyxMessage message;
    message.payload = bytes;
    message.overhead = claimedOverhead;
    message.encrypted = claimedEncrypted;
    if (filter.onReceive(message) == 0) {
      zorva::fuzz::check(claimedOverhead >= zorva::pyx::kPyxEncryptionTagLength &&
                             message.payload.size() + claimedOverhead == bytes.size(),
                         "delivered plaintext not the decrypted length");
    }
  }
  // The same bytes on a client that encrypts nothing: delivered unchanged
  // only when not marked encrypted.
  {
    zorva::pyx::PyxEncryptionFilter plain(zorva::pyx::kPyxEncryptionNone, peers.receiver);
    zorva::pyx::PyxMessage message;
    message.payload = bytes;
    message.encrypted = claimedEncrypted;
    const int32_t code = plain.onReceive(message);
    zorva::fuzz::check((code == 0) == (claimedEncrypted == 0) && message.payload == bytes,
                       "plain client handled an encrypted mark wrongly");
  }

  if (bytes.empty() || bytes.size() > zorva::pyx::PyxEncryptionFilter::kBufferSize -
                                          zorva::pyx::kPyxEncryptionTagLength -
                                          zorva::pyx::kPyxEncryptionBlock) {
    return 0;
  }
  // Round trip of a message this target encrypts itself.
  zorva::pyx::PyxEncryptionFilter sendFilter(mode, peers.sender);
  zorva::pyx::PyxMessage sent;
  sent.payload = bytes;
  zorva::fuzz::check(sendFilter.onSend(sent) == 0, "encryption failed");
  zorva::fuzz::check(sent.encrypted == 1 && sent.overhead >= 16 && sent.overhead <= 31 &&
                         sent.payload.size() == bytes.size() + sent.overhead &&
                         sent.payload.size() % zorva::pyx::kPyxEncryptionBlock == 0,
                     "ciphertext not in the wire form");

  zorva::pyx::PyxEncryptionFilter receiveFilter(mode, peers.receiver);
  zorva::pyx::PyxMessage received = sent;
  zorva::fuzz::check(receiveFilter.onReceive(received) == 0, "own message refused");
  zorva::fuzz::check(received.payload == bytes, "round trip changed the message");

  zorva::pyx::PyxMessage tampered = sent;
  const size_t at = tamperAt % tampered.payload.size();
  tampered.payload[at] = static_cast<char>(tampered.payload[at] ^ 0x01);
  zorva::fuzz::check(receiveFilter.onReceive(tampered) != 0, "changed ciphertext delivered");
  return 0;
}
