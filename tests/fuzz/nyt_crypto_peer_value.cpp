// A peer's public value of any length and content: each method either
// computes a secret of its size or refuses and leaves the output alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/random_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  static zorva::nyt::SeededRandomSource random(1);
  static auto p256 = zorva::nyt::CreateKeyExchange(zorva::nyt::kTagP256, &random);
  static auto mecc = zorva::nyt::CreateKeyExchange(zorva::nyt::kTagMECC, &random);
  static auto tidh = zorva::nyt::CreateKeyExchange(zorva::nyt::kTagTIDH, &random);
  const std::string_view peer(reinterpret_cast<const char*>(data), size);
  for (const auto* kx : {p256.get(), mecc.get(), tidh.get()}) {
    zorva::nyt::SharedKey out(std::string("untouched"));
    if (kx->CalculateSharedKeySync(peer, &out)) {
      check(out.Size() == (kx->type() == zorva::nyt::kTagTIDH ? 48u : 32u), "secret of the wrong size");
    } else {
      check(out.bytes() == "untouched", "refusal changed the output");
    }
  }
  return 0;
}
