#include "rtc/stats/call_counters.h"

#include <algorithm>

namespace zorva::rtc {

CallCounters::CallCounters() { counters.max_load_factor(1.0f); }

int32_t CallCounters::get(uint32_t id) { return counters[id]; }

std::optional<int32_t> CallCounters::find(uint32_t id) const {
  auto it = counters.find(id);
  if (it == counters.end()) return std::nullopt;
  return it->second;
}

void CallCounters::apply(const CounterEntry& entry) {
  switch (entry.operation) {
    case CounterEntry::kSet:
      counters[entry.id] = entry.value;
      break;
    case CounterEntry::kMax: {
      int32_t& v = counters[entry.id];
      if (v < entry.value) v = entry.value;
      break;
    }
    case CounterEntry::kAdd: {
      int32_t& v = counters[entry.id];
      v = static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(entry.value));
      break;
    }
    default:
      break;
  }
}

std::optional<int32_t> takePercentileSpread(std::vector<int32_t>& samples) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const int64_t smallest = samples.front();
  const float position = static_cast<float>(samples.size()) * 0.95f;
  size_t index = static_cast<size_t>(position);
  if (index >= samples.size()) index = samples.size() - 1;
  // Spreads of extreme samples can exceed 32 bits; keep the low bits as the
  // counter does for every wrapped figure.
  const int64_t spread = static_cast<int64_t>(samples[index]) - smallest;
  samples.clear();
  return static_cast<int32_t>(static_cast<uint32_t>(spread));
}

}  // namespace zorva::rtc
