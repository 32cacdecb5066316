#include "audio/latency_accumulator.h"

#include <algorithm>

namespace zorva::audio {

void LatencyAccumulator::reset() {
  count_.exchange(0);
  min_.exchange(kResetMinimum);
  max_.exchange(0);
  sum_.exchange(0);
}

void LatencyAccumulator::copyFrom(const LatencyAccumulator& other) {
  if (&other == this) return;
  count_.exchange(other.count_.load());
  min_.exchange(other.min_.load());
  max_.exchange(other.max_.load());
  sum_.exchange(other.sum_.load());
}

void LatencyAccumulator::add(int64_t sample) {
  count_.exchange(count_.load() + 1);
  if (sample < min_.load()) min_.exchange(sample);
  if (sample > max_.load()) max_.exchange(sample);
  sum_.exchange(sum_.load() + sample);
}

int64_t LatencyAccumulator::average() const {
  const int64_t n = count_.load();
  return n == 0 ? 0 : sum_.load() / n;
}

std::vector<LatencyStage> snapshotLatencyStages(LatencyStageTable& table) {
  std::vector<LatencyStage> out;
  // A last index past the table is the table's end, not a read past it.
  const int32_t last = std::min(table.lastUsed, LatencyStageTable::kSlots - 1);
  for (int32_t i = 0; i <= last; ++i) {
    LatencyStage* stage = table.stages[static_cast<size_t>(i)];
    if (!stage) continue;
    out.push_back(*stage);
    stage->first.reset();
    stage->second.reset();
  }
  return out;
}

}  // namespace zorva::audio
