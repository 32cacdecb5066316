// The encrypted-log decoder over an arbitrary file image, with the built-in
// secrets. Contract: it never reads past the image and its text stays
// within a bound of the image's size (plain runs are copied with one line
// break each; records decrypt to at most their own size).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log/log_encryption.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zorva::base::LogCipherSecrets secrets = zorva::base::defaultLogCipherSecrets();
  std::string out;
  zorva::base::decodeLogData({data, size}, out, secrets, nullptr);
  zorva::fuzz::check(out.size() <= 2 * size + 64, "decoded text out of proportion");
  return 0;
}
