// A media server's capability set as arbitrary bytes: the negotiated map is
// always handed over once and never holds an id the local side lacks, and
// the local side's own set is left as it was.
//
// The manager and its local set are made once per process: collecting and
// packing ~150 local entries cost more than the negotiation under test, and
// the manager keeps nothing of a remote set between calls.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/call/capability_set.h"

namespace harness_rtc_capability_set {

struct Fixture {
  Fixture()
      : manager([this](zorva::rtc::CapabilityMap& m) { m = local; },
                [this](const zorva::rtc::CapabilityMap& negotiated) { changed(negotiated); }) {
    for (int type = 0; type < 4; ++type) {
      for (int id = type; id < 256; id += 7) local[static_cast<uint8_t>(type)][static_cast<uint8_t>(id)] = "l";
    }
    const std::string mine = manager.packLocalCapabilities();
    // Our own set negotiates to everything we declared.
    manager.onRemoteCapabilitySetChanged(mine);
    if (calls != 1 || last != local) std::abort();
  }

  void changed(const zorva::rtc::CapabilityMap& negotiated) {
    ++calls;
    for (const auto& [type, ids] : negotiated) {
      if (ids.empty()) std::abort();
      for (const auto& [id, label] : ids) {
        auto t = local.find(type);
        if (t == local.end() || t->second.count(id) == 0 || label != "l") std::abort();
      }
    }
    if (calls == 1) last = negotiated;
  }

  zorva::rtc::CapabilityMap local;
  zorva::rtc::CapabilityMap last;
  int calls = 0;
  zorva::rtc::CapabilitySetManager manager;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // outlives every input
  return *f;
}

}  // namespace harness_rtc_capability_set

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_rtc_capability_set;  // NOLINT: the harness's own helpers
  Fixture& f = fixture();
  const int before = f.calls;
  f.manager.onRemoteCapabilitySetChanged(std::string(reinterpret_cast<const char*>(data), size));
  if (f.calls != before + 1) std::abort();
  // What the next negotiation starts from is what we declared.
  if (f.manager.localCapabilities() != f.local) std::abort();
  return 0;
}
