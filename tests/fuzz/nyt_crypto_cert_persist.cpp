// The persisted certificate cache: an input parses only when it is exactly
// a run of (u16 length, bytes); what parses (without empty entries)
// serialises back to the same bytes, and the process-wide holder loads it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nyt/crypto/cert_holder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> certs;
  auto& holder = zorva::nyt::CertHolder::GetInstance();
  holder.ResetForTest();
  holder.CacheAndPersist({"kept"});
  holder.LoadPersisted(input);
  if (!zorva::nyt::ParseCachedCerts(input, &certs)) {
    check(holder.GetCachedCerts() == std::vector<std::string>{"kept"}, "refused input changed the cache");
    return 0;
  }
  bool any_empty = false;
  size_t total = 0;
  for (const auto& cert : certs) {
    any_empty = any_empty || cert.empty();
    total += 2 + cert.size();
  }
  check(total == size, "parsed lengths do not cover the input");
  if (!any_empty) check(zorva::nyt::SerializeCachedCerts(certs) == input, "round trip differs");
  check(holder.GetCachedCerts().size() <= zorva::nyt::CertHolder::kCapacity, "cache over capacity");
  holder.ResetForTest();
  return 0;
}
