// Peripheral APM policy texts from configuration, as arbitrary bytes: the
// loader keeps every text, never fails, and each entry it makes is keyed by
// a non-empty vendor id, "_" and a product id; loading the same text again
// gives the same table and switch. Vendor and product ids may themselves
// hold "_", so a key is only known to hold one somewhere past its start.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "audio/media_peripheral_policy.h"
#include "fuzz/fuzz_support.h"

namespace harness_audio_peripheral_policy {

using zorva::audio::MediaPeripheralPolicy;
using zorva::audio::MediaPeripheralPolicyHolder;

int run(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MediaPeripheralPolicyHolder holder;
  zorva::fuzz::check(MediaPeripheralPolicy::load(&holder, text, false) == 0, "a holder's load failed");
  zorva::fuzz::check(holder.policy != nullptr, "no policy made");
  const MediaPeripheralPolicy& policy = *holder.policy;
  zorva::fuzz::check(policy.texts().size() == 1 && policy.texts()[0] == text, "the text was not kept");
  for (const auto& [key, entry] : policy.entries()) {
    (void)entry;
    zorva::fuzz::check(key.size() >= 2 && key.find('_', 1) != std::string::npos, "an entry without a vendor id");
  }
  const std::map<std::string, MediaPeripheralPolicy::Entry> first = policy.entries();
  const bool enabled = policy.enabled();
  MediaPeripheralPolicy::load(&holder, text, false);
  zorva::fuzz::check(holder.policy->entries() == first, "a second load changed the table");
  zorva::fuzz::check(holder.policy->enabled() == enabled, "a second load changed the switch");
  return 0;
}

}  // namespace harness_audio_peripheral_policy

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return harness_audio_peripheral_policy::run(data, size);
}
