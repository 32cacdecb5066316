// Compressed certificate chains from a peer: what decompresses holds one
// certificate per entry, compresses again (with the same cached set) and
// decompresses to the same chain; a failure leaves no certificate behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nyt/crypto/cert_holder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  const std::vector<std::string> cached = {"cached certificate one", "cached certificate two"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> chain;
  if (!zorva::nyt::DecompressCertChain(input, cached, nullptr, &chain)) {
    check(chain.empty(), "failed decompression left certificates");
    return 0;
  }
  size_t total = 0;
  for (const auto& cert : chain) total += cert.size();
  check(total <= zorva::nyt::kMaxUncompressedCertChain + cached[0].size() * size, "chain larger than allowed");
  std::string hashes;
  for (const auto& cert : cached) {
    const uint64_t h = zorva::nyt::CertHash(cert);
    for (int i = 0; i < 8; ++i) hashes.push_back(static_cast<char>(h >> (8 * i)));
  }
  const std::string again = zorva::nyt::CompressCertChain(chain, "", hashes, nullptr);
  std::vector<std::string> back;
  check(zorva::nyt::DecompressCertChain(again, cached, nullptr, &back), "recompressed chain refused");
  check(back == chain, "recompressed chain differs");
  return 0;
}
