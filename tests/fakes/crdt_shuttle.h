// A seeded channel between numbered replicas for sync tests: messages sent
// in one round arrive in a later round, and each may be lost, duplicated,
// held back for a few rounds or delivered out of order. Deterministic for a
// seed; no clock, no threads. Header-only.
#ifndef ZP_TESTS_FAKES_CRDT_SHUTTLE_H
#define ZP_TESTS_FAKES_CRDT_SHUTTLE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace zorva::fakes {

class CrdtShuttle {
 public:
  struct Options {
    uint64_t seed = 1;
    uint32_t lossPercent = 0;
    uint32_t duplicatePercent = 0;
    // Chance that a message swaps places with another one due in its round.
    uint32_t reorderPercent = 0;
    // Each copy waits 1 + (0..maxDelayRounds) rounds.
    uint32_t maxDelayRounds = 0;
    // Messages between one pair never overtake each other, as on one
    // connection; reordering then happens only across pairs.
    bool keepOrder = false;
  };
  struct Delivery {
    size_t from = 0;
    size_t to = 0;
    std::vector<uint8_t> bytes;
  };
  struct Counts {
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    uint64_t bytes = 0;  // bytes handed to send
  };

  explicit CrdtShuttle(Options options) : options_(options), rng_(options.seed) {}

  void setOptions(const Options& options) {
    options_ = options;
    rng_.seed(options.seed);
  }

  void send(size_t from, size_t to, std::vector<uint8_t> bytes) {
    counts_.sent += 1;
    counts_.bytes += bytes.size();
    if (chance(options_.lossPercent)) {
      counts_.lost += 1;
      return;
    }
    if (chance(options_.duplicatePercent)) {
      counts_.duplicated += 1;
      queue(Delivery{from, to, bytes});
    }
    queue(Delivery{from, to, std::move(bytes)});
  }

  // Advances one round and returns what arrives in it, in delivery order.
  std::vector<Delivery> deliverRound() {
    round_ += 1;
    std::vector<Delivery> due;
    std::vector<std::pair<uint64_t, Delivery>> later;
    for (auto& [at, d] : inFlight_) {
      if (at <= round_) {
        due.push_back(std::move(d));
      } else {
        later.emplace_back(at, std::move(d));
      }
    }
    inFlight_ = std::move(later);
    for (size_t i = 0; i < due.size(); ++i) {
      if (due.size() < 2 || !chance(options_.reorderPercent)) continue;
      const size_t j = rng_() % due.size();
      const bool samePair = due[i].from == due[j].from && due[i].to == due[j].to;
      if (!options_.keepOrder || !samePair) std::swap(due[i], due[j]);
    }
    counts_.delivered += due.size();
    return due;
  }

  // Drops everything in flight, as a lost connection does.
  void flush() { inFlight_.clear(); }

  bool idle() const { return inFlight_.empty(); }
  const Counts& counts() const { return counts_; }

 private:
  bool chance(uint32_t percent) { return percent != 0 && rng_() % 100 < percent; }
  void queue(Delivery d) {
    const uint64_t delay = options_.maxDelayRounds == 0 ? 0 : rng_() % (options_.maxDelayRounds + 1);
    uint64_t at = round_ + 1 + delay;
    if (options_.keepOrder) {
      for (const auto& [when, other] : inFlight_) {
        if (other.from == d.from && other.to == d.to) at = std::max(at, when);
      }
    }
    inFlight_.emplace_back(at, std::move(d));
  }

  Options options_;
  std::mt19937_64 rng_;
  uint64_t round_ = 0;
  std::vector<std::pair<uint64_t, Delivery>> inFlight_;
  Counts counts_;
};

}  // namespace zorva::fakes

#endif  // ZP_TESTS_FAKES_CRDT_SHUTTLE_H
