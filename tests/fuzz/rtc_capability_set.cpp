// A media server's capability set as arbitrary bytes: the negotiated map is
// always handed over once and never holds an id the local side lacks.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/call/capability_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::rtc::CapabilityMap local;
  for (int type = 0; type < 4; ++type) {
    for (int id = type; id < 256; id += 7) local[static_cast<uint8_t>(type)][static_cast<uint8_t>(id)] = "l";
  }
  int calls = 0;
  zorva::rtc::CapabilitySetManager manager(
      [&](zorva::rtc::CapabilityMap& m) { m = local; },
      [&](const zorva::rtc::CapabilityMap& negotiated) {
        ++calls;
        for (const auto& [type, ids] : negotiated) {
          if (ids.empty()) std::abort();
          for (const auto& [id, label] : ids) {
            auto t = local.find(type);
            if (t == local.end() || t->second.count(id) == 0 || label != "l") std::abort();
          }
        }
      });
  const std::string mine = manager.packLocalCapabilities();
  manager.onRemoteCapabilitySetChanged(std::string(reinterpret_cast<const char*>(data), size));
  if (calls != 1) std::abort();
  // Our own set negotiates to everything we declared.
  manager.onRemoteCapabilitySetChanged(mine);
  if (calls != 2) std::abort();
  return 0;
}
