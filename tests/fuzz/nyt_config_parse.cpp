// The configuration's compact form as a peer sends it: a failed parse leaves
// the record untouched; what parses and serialises parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nyt/config/nyt_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  zorva::nyt::NytConfig config;
  config.mtu_discover_target = 1400;
  config.enable_mtu_discovery = true;
  const std::string before = config.ToString();
  if (!zorva::nyt::NytConfig::Parse(&config, bytes)) {
    if (config.ToString() != before) std::abort();
    return 0;
  }
  if (!config.enable_mtu_discovery) std::abort();  // local keys are never sent
  (void)config.ToString();
  std::vector<uint8_t> out;
  if (!zorva::nyt::NytConfig::Serialize(&config, &out)) return 0;  // e.g. a negative enum
  zorva::nyt::NytConfig again;
  if (!zorva::nyt::NytConfig::Parse(&again, out)) std::abort();
  return 0;
}
