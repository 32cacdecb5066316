// Running statistics of one latency stage, written by the stage's thread and
// snapshotted (then reset) by the reporter without a lock: every word is
// exchanged atomically, so a snapshot may mix words of two consecutive
// updates, never tear one.
#ifndef ZP_AUDIO_LATENCY_ACCUMULATOR_H
#define ZP_AUDIO_LATENCY_ACCUMULATOR_H

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zorva::audio {

class LatencyAccumulator {
 public:
  static constexpr int64_t kResetMinimum = std::numeric_limits<int64_t>::max();

  LatencyAccumulator() { reset(); }
  LatencyAccumulator(const LatencyAccumulator& other) { copyFrom(other); }
  LatencyAccumulator& operator=(const LatencyAccumulator& other) {
    copyFrom(other);
    return *this;
  }

  void reset();
  // Stores `other`'s four words one by one; nothing for itself.
  void copyFrom(const LatencyAccumulator& other);
  // Adds one sample. The stage's own thread.
  void add(int64_t sample);
  // sum / count; 0 without samples.
  int64_t average() const;

  int64_t count() const { return count_.load(std::memory_order_relaxed); }
  int64_t minimum() const { return min_.load(std::memory_order_relaxed); }
  int64_t maximum() const { return max_.load(std::memory_order_relaxed); }
  int64_t sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_;
  std::atomic<int64_t> min_;
  std::atomic<int64_t> max_;
  std::atomic<int64_t> sum_;
};

// A live stage: its two accumulators and its name.
struct LatencyStage {
  LatencyAccumulator first;
  LatencyAccumulator second;
  std::string name;
};

// Up to kSlots live stages (null slots allowed); `lastUsed` is the index of
// the last slot in use, -1 for none.
struct LatencyStageTable {
  static constexpr int32_t kSlots = 200;
  std::array<LatencyStage*, kSlots> stages{};
  int32_t lastUsed = -1;
};

// Copies every live stage from slot 0 to lastUsed (bounded by the table),
// then resets the stage's accumulators.
std::vector<LatencyStage> snapshotLatencyStages(LatencyStageTable& table);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_LATENCY_ACCUMULATOR_H
