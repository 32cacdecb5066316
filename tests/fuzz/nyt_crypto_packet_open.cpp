// Received packet bytes through both packet ciphers: opening never reports
// more output than input, and what "TAES" opens re-seals to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nyt/crypto/packet_cipher.h"

// Splits the input into associated data and ciphertext, then tries to open the ciphertext with
// each of two ciphers under a fixed key, nonce prefix and packet number. The first byte modulo 20
// sets the associated data length: 45 gives 5 bytes, and what follows them is ciphertext. Sealing
// must repeat the same number, prefix and associated data, or the bytes could not match.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  zorva::fuzz::Choices choices({data, size});
  const size_t ad_length = choices.byte() % 20;
  std::string ad;
  for (size_t i = 0; i < ad_length; ++i) ad.push_back(static_cast<char>(choices.byte()));
  const auto rest = choices.rest();
  const std::string_view ciphertext(reinterpret_cast<const char*>(rest.data()), rest.size());
  const std::string key = "fuzz-key-16bytes";
  for (uint32_t aead : {zorva::nyt::kTagAESG, zorva::nyt::kTagTAES}) {
    auto dec = zorva::nyt::CreateDecrypter(aead);
    auto enc = zorva::nyt::CreateEncrypter(aead);
    check(dec && enc && dec->SetKey(key) && enc->SetKey(key), "cipher setup");
    dec->SetNoncePrefix("prefix08");
    enc->SetNoncePrefix("prefix08");
    // The extra byte keeps the buffer non-empty when no ciphertext is left.
    std::vector<uint8_t> out(ciphertext.size() + 1);
    size_t length = 0;
    if (!dec->DecryptPacket(7, ad, ciphertext, out.data(), &length, out.size())) continue;
    // Strictly shorter, so even an empty plaintext must have cost at least one byte of ciphertext.
    check(length < ciphertext.size(), "opened output not shorter than the input");
    if (aead == zorva::nyt::kTagTAES) {
      std::vector<uint8_t> sealed(ciphertext.size() + 32);
      size_t sealed_length = 0;
      const std::string_view plain(reinterpret_cast<const char*>(out.data()), length);
      // An empty plaintext is not sealed again.
      if (plain.empty()) continue;
      check(enc->EncryptPacket(7, ad, plain, sealed.data(), &sealed_length, sealed.size()), "re-seal refused");
      check(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed_length) == ciphertext,
            "re-sealed bytes differ");
    }
  }
  return 0;
}
