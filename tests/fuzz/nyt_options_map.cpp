// The options map's compact form: whatever reads back writes a canonical
// form that reads back to the same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nyt/config/options_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::nyt::OptionsMap map;
  if (!map.Read(data, size)) return 0;
  std::vector<uint8_t> written;
  if (!map.Write(written)) std::abort();
  if (static_cast<int64_t>(written.size()) != map.encoded_length()) std::abort();
  if (written.size() > size) std::abort();  // canonical forms are never longer
  zorva::nyt::OptionsMap again;
  if (!again.Read(written.data(), written.size())) std::abort();
  if (again.pairs() != map.pairs()) std::abort();
  return 0;
}
