// Stand-ins for the congestion controller, pacer and loss detection that
// the send machinery reads, until the real ones drive it: a fixed window, a
// pacer that never holds back, and a detector that declares a packet lost
// once a packet three numbers above it was acknowledged.
#ifndef ZP_TESTS_FAKES_NYT_SEND_DOUBLES_H
#define ZP_TESTS_FAKES_NYT_SEND_DOUBLES_H

#include <cstdint>
#include <vector>

#include "nyt/network/send_interfaces.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt::sim {

// Allows sending while fewer than `window` bytes are in flight.
class FixedWindowSender : public SendPacer, public BandwidthSource {
 public:
  explicit FixedWindowSender(uint32_t window) : window_(window) {}
  int64_t TimeUntilSend(int64_t, uint32_t bytes_in_flight, bool retransmittable) override {
    if (!retransmittable) return 0;
    return bytes_in_flight < window_ ? 0 : INT64_MAX;
  }
  int64_t BandwidthEstimate(int64_t) const override { return 0; }
  void set_window(uint32_t window) { window_ = window; }

 private:
  uint32_t window_;
};

class PassThroughPacer : public SendPacer {
 public:
  int64_t TimeUntilSend(int64_t, uint32_t, bool) override { return 0; }
};

class PacketThresholdLossDetector : public LossTimeoutSource {
 public:
  static constexpr uint32_t kThreshold = 3;
  int64_t GetLossTimeout(int64_t) const override { return 0; }
  // Marks lost every in-flight packet at least kThreshold below the largest
  // acknowledged; returns their numbers.
  std::vector<PacketNumber> DetectLosses(UnackedPacketMap& map, int64_t now) {
    std::vector<PacketNumber> lost;
    const PacketNumber largest = map.largest_acked();
    const PacketNumber least = map.least_unacked();
    if (!largest.IsInitialized() || !least.IsInitialized()) return lost;
    for (size_t i = 0; i < map.slot_count(); ++i) {
      const PacketNumber n = least.Plus(static_cast<uint32_t>(i));
      if (largest.Distance(n) < kThreshold || !largest.IsNewerThan(n)) break;
      if (map.slot_at(i).state == UnackedSlot::kInFlight && map.MarkLost(n, now) != nullptr) lost.push_back(n);
    }
    return lost;
  }
};

}  // namespace zorva::nyt::sim

#endif  // ZP_TESTS_FAKES_NYT_SEND_DOUBLES_H
