// Adaptive FEC: the redundancy a block-coding writer uses, chosen from the
// loss, delay-spread and queueing-delay figures of the current path, and the
// delivery estimate that lets the writer skip frames that would arrive after
// their lifetime. The tables are built once per process.
#ifndef ZP_NYT_STREAM_FEC_REDUNDANCY_H
#define ZP_NYT_STREAM_FEC_REDUNDANCY_H

#include <cstdint>
#include <optional>

#include "nyt/base/ring_deque.h"

namespace zorva::nyt {

class TransportClock;
struct PathStats;

// Redundancy percent for a loss percent and a delay spread in ms; 0 when no
// row or column holds them.
struct RedundancyTable {
  static std::optional<uint16_t> Lookup(int32_t loss_percent, uint32_t spread_ms);
};

// Extra delivery time in µs of a frame cut into k source and r repair
// shards, from the RTT in µs and the loss fraction.
struct DeliveryDelayTable {
  static int64_t Lookup(uint32_t k, uint32_t r, int64_t rtt, float loss);
};

// Where the controller applies its choice (the writer's encoder).
class FecCountsTarget {
 public:
  virtual ~FecCountsTarget() = default;
  virtual void SetSourceAndRepair(uint16_t source, uint16_t repair) = 0;
};

class FecRedundancyController {
 public:
  static constexpr int64_t kCalcInterval = 100000;

  explicit FecRedundancyController(FecCountsTarget* target) : target_(target) {}

  // The current redundancy in percent.
  uint16_t Tick(const PathStats& stats, int64_t now);
  // The redundancy the figures ask for, capped by the queueing delay.
  static uint16_t CalcRedundancy(const PathStats& stats);
  // Repair shards per 20 source shards for a redundancy percent.
  static uint16_t RepairFor(uint16_t redundancy) {
    return redundancy >= 1 && redundancy <= 4 ? 1 : static_cast<uint16_t>(redundancy / 5);
  }

  uint16_t redundancy() const { return redundancy_; }

 private:
  bool RecalculationNeeded(const PathStats& stats, int64_t delay, int16_t loss_percent) const;

  FecCountsTarget* target_;
  uint16_t redundancy_ = 0;
  uint16_t last_applied_ = 1;
  int64_t last_delay_ = 0;
  std::optional<uint32_t> last_spread_;
  int64_t last_reference_us_ = 0;
  int16_t last_loss_percent_ = 0;
  bool calculated_ = false;
  int64_t last_calc_time_ = 0;
};

class SendRateEstimator {
 public:
  explicit SendRateEstimator(const TransportClock* clock) : clock_(clock) {}

  void OnBytesSent(uint64_t bytes, int64_t now);
  // µs to send `bytes` at the measured rate: 100 without a rate, at most 1 s.
  int64_t EstimateSendTime(uint64_t bytes) const;

  int64_t rate() const { return rate_; }

 private:
  struct Sample {
    int64_t time = 0;
    uint64_t bytes = 0;
  };
  const TransportClock* clock_;
  int64_t rate_ = 0;  // bit/s
  uint64_t total_ = 0;
  RingDeque<Sample> samples_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_FEC_REDUNDANCY_H
