// Serialised endpoints as a peer sends them: an address or name that parses
// serialises back to exactly the bytes it was read from; an unknown type
// leaves the endpoint alone after one byte; a failure changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nyt/base/data_reader.h"
#include "nyt/config/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::nyt::DataReader reader(data, size);
  const zorva::nyt::Endpoint original = zorva::nyt::Endpoint::FromName(42);
  zorva::nyt::Endpoint endpoint = original;
  const bool ok = endpoint.Parse(reader);
  if (reader.position() > size) std::abort();
  if (!ok) {
    if (endpoint != original) std::abort();
    return 0;
  }
  if (size == 0) std::abort();
  const uint8_t type = data[0];
  if (type == 0 || type == 3) {
    const std::string consumed(reinterpret_cast<const char*>(data), reader.position());
    if (endpoint.Serialize() != consumed) std::abort();
  } else if (endpoint != original || reader.position() != 1) {
    std::abort();
  }
  (void)endpoint.ToString();
  (void)endpoint.Hash();
  return 0;
}
