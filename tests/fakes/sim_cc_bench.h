// A congestion-control bench on SimNet: flows from one sender host to one
// receiver host share a drop-tail bottleneck (a dumbbell) whose capacity can
// follow a schedule. Each flow drives a real sender (made by type id)
// behind a PacingSender and a loss detection algorithm, with its own RTT
// statistics and unacked packet map; the receiver acknowledges every packet
// at once. Everything runs on SimPlatform's virtual clock, seeded.
//
// Reported: utilisation of the bottleneck, p50/p95 queueing delay, loss,
// convergence time after each capacity step and Jain fairness of the flows.
#ifndef ZP_TESTS_FAKES_SIM_CC_BENCH_H
#define ZP_TESTS_FAKES_SIM_CC_BENCH_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nyt/congestion/send_algorithm.h"

namespace zorva::nyt {
struct PathStats;
}

namespace zorva::nyt::sim {

struct CcFlowConfig {
  int type = kCubicBytes;
  int loss_type = 0;
  uint32_t initial_window_packets = 10;
  // Pacing is off anyway for senders that do not pace.
  bool pacing = true;
  int64_t start_time = 0;  // µs after the run starts
  uint32_t payload_bytes = 1400;
  // False: a bulk source that always has data. True: a source that offers
  // data at the sender's bandwidth estimate (a media source).
  bool rate_source = false;
  std::optional<ApplicationParams> application;
  // Sets figures of the flow's path statistics that a path would fill,
  // once before the flow starts.
  std::function<void(PathStats&)> setup_stats;
  // Called after each congestion event with the time since the run started,
  // to trace the sender's state.
  std::function<void(int64_t elapsed, const SendAlgorithm&)> on_event;
};

struct CcCapacityStep {
  int64_t at;   // µs after the run starts
  int64_t bps;
};

struct CcBenchConfig {
  uint32_t seed = 1;
  int64_t bottleneck_bps = 10000000;
  int64_t rtt = 40000;       // base round trip, µs
  uint32_t queue_bytes = 0;  // 0: one bandwidth-delay product at the first capacity
  double loss = 0;           // random loss on the forward link
  std::vector<CcCapacityStep> capacity_schedule;
  int64_t duration = 30000000;
  int64_t bin = 1000000;  // throughput bins, µs
  // Utilisation, queueing delay and loss count from here on (µs).
  int64_t measure_from = 5000000;
  // Fairness over [fairness_from, duration), or from measure_from when
  // fairness_from is not before the end.
  int64_t fairness_from = 20000000;
  std::vector<CcFlowConfig> flows;
};

struct CcFlowResult {
  uint64_t packets_sent = 0;
  uint64_t packets_declared_lost = 0;
  uint64_t bytes_delivered = 0;        // wire bytes, whole run
  std::vector<double> delivered_bps;   // per bin
  std::vector<double> estimate_bps;    // the sender's bandwidth estimate at each bin's end
};

struct CcBenchResult {
  std::vector<CcFlowResult> flows;
  double utilisation = 0;
  int64_t queue_delay_p50 = 0;  // µs
  int64_t queue_delay_p95 = 0;
  double loss = 0;  // dropped by the network / offered, from measure_from on
  // Per capacity step: µs from the step until the aggregate throughput
  // stays within 80%..105% of the new capacity for the rest of the phase;
  // -1 when it never does.
  std::vector<int64_t> convergence;
  double jain = 0;
  int64_t buffer_time = 0;  // the queue at the first capacity, µs

  std::string ToString() const;
};

CcBenchResult RunCcBench(const CcBenchConfig& config);

}  // namespace zorva::nyt::sim

#endif  // ZP_TESTS_FAKES_SIM_CC_BENCH_H
