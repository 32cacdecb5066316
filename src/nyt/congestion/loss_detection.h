// Which outstanding packets of a path are lost: by packet-number reordering
// (far enough behind the largest acknowledged) or by time (outstanding
// longer than a delay derived from the RTT). The algorithm also keeps the
// deadline at which the path's loss alarm must fire next.
#ifndef ZP_NYT_CONGESTION_LOSS_DETECTION_H
#define ZP_NYT_CONGESTION_LOSS_DETECTION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/network/send_interfaces.h"

namespace zorva::nyt {

class RttStats;
class TransportClock;
class UnackedPacketMap;
struct PathStats;
struct NytConfig;

class LossDetectionAlgorithm : public LossTimeoutSource {
 public:
  // Reordering thresholds stay below half the packet-number range, so that
  // number + threshold never wraps past the packet it is compared with.
  static constexpr uint64_t kMaxReorderingThreshold = 0x7FFFFE;
  static constexpr int64_t kMinLossDelay = 5000;  // µs

  virtual int GetLossDetectionType() const = 0;
  // Appends to *lost, in ascending order, the outstanding packets up to
  // `largest` that are lost now (they are not marked in the map). A null or
  // negative *delay_override asks for the adaptive delay; 0 or more
  // replaces it (0 declares every outstanding packet up to `largest` lost).
  virtual void FindLosses(UnackedPacketMap& unacked, int64_t now, const RttStats& rtt, PacketNumber largest,
                          const int64_t* delay_override, std::vector<PacketNumber>* lost) = 0;
  // A packet declared lost was acknowledged after all.
  virtual void OnSpuriousLoss(const UnackedPacketMap& unacked, const RttStats& rtt, int64_t ack_receive_time,
                              int64_t sent_time, PacketNumber packet_number) = 0;
  // When the loss alarm must fire; 0 for none.
  virtual int64_t GetLossAlarmTime() const = 0;
  virtual void SetFromConfig(const NytConfig& config) = 0;
  // µs; null keeps no bound.
  virtual void SetMaxInflightExpiredDelay(const int64_t* delay) = 0;

  // LossTimeoutSource
  int64_t GetLossTimeout(int64_t /*now*/) const override { return GetLossAlarmTime(); }
};

// max(latest, smoothed or initial RTT) x multiplier + deviation / 2, at most
// max_delay, at least kMinLossDelay; µs.
int64_t LossDelay(const RttStats& rtt, double multiplier, int64_t max_delay);

class AdaptiveSequenceLossAlgorithm final : public LossDetectionAlgorithm {
 public:
  // clock borrowed, outlives the algorithm.
  AdaptiveSequenceLossAlgorithm(const TransportClock& clock, const int64_t* max_inflight_expired_delay);

  int GetLossDetectionType() const override { return 0; }
  void FindLosses(UnackedPacketMap& unacked, int64_t now, const RttStats& rtt, PacketNumber largest,
                  const int64_t* delay_override, std::vector<PacketNumber>* lost) override;
  void OnSpuriousLoss(const UnackedPacketMap& unacked, const RttStats& rtt, int64_t ack_receive_time,
                      int64_t sent_time, PacketNumber packet_number) override;
  int64_t GetLossAlarmTime() const override { return loss_timeout_; }
  void SetFromConfig(const NytConfig& config) override;
  void SetMaxInflightExpiredDelay(const int64_t* delay) override;

  uint64_t reordering_threshold() const { return reordering_threshold_; }
  uint64_t min_reordering_threshold() const { return min_reordering_threshold_; }
  uint64_t max_reordering_threshold() const { return max_reordering_threshold_; }
  uint64_t spurious_lost_count() const { return spurious_lost_count_; }
  double loss_delay_multiplier() const { return loss_delay_multiplier_; }

 private:
  const TransportClock& clock_;
  int64_t loss_timeout_ = 0;
  uint64_t reordering_threshold_ = 1;
  uint64_t min_reordering_threshold_ = 1;
  uint64_t max_reordering_threshold_ = 3;
  uint64_t spurious_lost_count_ = 0;
  PacketNumber spurious_window_start_;
  int64_t max_inflight_expired_delay_;
  double loss_delay_multiplier_ = 2.0;
};

class AdaptiveTimeLossAlgorithm final : public LossDetectionAlgorithm {
 public:
  // clock borrowed; stats may be null (no reordering window), else outlives
  // the algorithm.
  AdaptiveTimeLossAlgorithm(const TransportClock& clock, const int64_t* max_inflight_expired_delay,
                            const PathStats* stats);

  int GetLossDetectionType() const override { return 1; }
  void FindLosses(UnackedPacketMap& unacked, int64_t now, const RttStats& rtt, PacketNumber largest,
                  const int64_t* delay_override, std::vector<PacketNumber>* lost) override;
  void OnSpuriousLoss(const UnackedPacketMap& unacked, const RttStats& rtt, int64_t ack_receive_time,
                      int64_t sent_time, PacketNumber packet_number) override;
  int64_t GetLossAlarmTime() const override { return loss_timeout_; }
  void SetFromConfig(const NytConfig& config) override;
  void SetMaxInflightExpiredDelay(const int64_t* delay) override;

  int64_t reordering_window() const { return reordering_window_; }
  uint64_t reordering_threshold() const { return reordering_threshold_; }
  double loss_delay_multiplier() const { return loss_delay_multiplier_; }

 private:
  const TransportClock& clock_;
  const PathStats* stats_;
  int64_t loss_timeout_ = 0;
  int64_t reordering_window_ = 0;
  uint64_t reordering_threshold_ = 1;
  int64_t max_inflight_expired_delay_;
  double loss_delay_multiplier_ = 2.0;
};

// Type 0 the sequence variant, 1 the time variant, else null.
std::unique_ptr<LossDetectionAlgorithm> CreateLossDetectionAlgorithm(int type, const TransportClock& clock,
                                                                     const int64_t* max_inflight_expired_delay,
                                                                     const PathStats* stats);
// "AdaptiveSequence", "AdaptiveTime", "unknown type".
const char* LossDetectionTypeName(int type);

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_LOSS_DETECTION_H
