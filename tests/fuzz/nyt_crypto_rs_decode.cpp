// Reed-Solomon shards from the network: data encoded into k + m shards and
// cut down to any k of them decodes to the data; arbitrary shard sets
// (uneven, too few, out of range) are refused or decoded without a crash.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nyt/fec/reed_solomon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  using zorva::nyt::ReedSolomon;
  zorva::fuzz::Choices choices({data, size});
  const int k = static_cast<int>(choices.size(12));
  const int m = static_cast<int>(choices.byte() % 13);
  const uint32_t keep_mask = static_cast<uint32_t>(choices.byte()) | (static_cast<uint32_t>(choices.byte()) << 8) |
                             (static_cast<uint32_t>(choices.byte()) << 16);
  const auto rest = choices.rest();
  const std::string payload(reinterpret_cast<const char*>(rest.data()), rest.size());

  const auto shards = ReedSolomon::Encode(payload, k, m);
  check(shards.size() == static_cast<size_t>(k + m), "encode gave the wrong shard count");
  std::map<int, std::string> received;
  for (int i = 0; i < k + m; ++i) {
    if ((keep_mask >> i) & 1u) received[i] = shards[i];
  }
  const std::string all = ReedSolomon::Decode(received, k, m);
  if (received.size() >= static_cast<size_t>(k) && !payload.empty()) {
    check(!all.empty(), "enough shards did not decode");
    check(all.compare(0, payload.size(), payload) == 0, "decoded data differs");
  }
  // The raw bytes as shards of uneven lengths and numbers past k + m.
  std::map<int, std::string> raw;
  for (size_t i = 0; i + 1 < rest.size() && raw.size() < 30; i += 3) {
    const size_t length = std::min<size_t>(1 + rest[i + 1] % 3, rest.size() - i);
    raw[rest[i] % 40] = std::string(reinterpret_cast<const char*>(rest.data()) + i, length);
  }
  const std::string decoded = ReedSolomon::Decode(raw, k, m);
  check(decoded.empty() || decoded.size() % static_cast<size_t>(k + m) == 0, "decoded size not whole shards");
  return 0;
}
