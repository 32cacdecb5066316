// Keeps checking that packets of a path's raised MTU still get through: it
// re-sends probes of the observed size on a timer that slows while they
// succeed and speeds up while they are lost, and asks for a fallback to a
// smaller size when large packets or probes keep getting lost.
#ifndef ZP_NYT_NETWORK_MTU_FALLBACK_OBSERVER_H
#define ZP_NYT_NETWORK_MTU_FALLBACK_OBSERVER_H

#include <cstdint>
#include <span>
#include <string>

#include "nyt/base/packet_number.h"
#include "nyt/network/windowed_filter.h"

namespace zorva::nyt {

// One packet as the path sent it.
struct MtuSentPacket {
  PacketNumber number;
  uint32_t size = 0;
  bool is_probe = false;  // MTU probes do not count as ordinary large packets
};

class MtuFallbackObserver {
 public:
  // The prober that owns the observer.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void SendProbe(uint32_t size) = 0;
    virtual void OnMtuFallback(uint32_t size, int64_t now) = 0;
  };

  static constexpr int64_t kInitialInterval = 2000000;
  static constexpr int64_t kFirstProbeDelay = 250000;
  static constexpr int64_t kFilterWindow = 3000000;
  static constexpr uint32_t kLargeLossLimit = 10;
  static constexpr uint32_t kProbeLossLimit = 3;

  // `owner` outlives the observer.
  MtuFallbackObserver(Owner& owner, uint32_t mtu, int64_t now, uint32_t floor);

  // Watches `size` from now on; a new size starts afresh.
  void Observe(uint32_t size, int64_t now);
  void OnPacketSent(const MtuSentPacket& packet, int64_t now);
  void OnCongestionEvent(std::span<const uint32_t> acked, std::span<const uint32_t> lost, int64_t now);
  // Sends a keep-size probe when its time has come.
  void OnTimer(int64_t now);
  void set_floor(uint32_t floor) { floor_ = floor; }

  uint32_t observed_size() const { return observed_size_; }
  int64_t probe_interval() const { return probe_interval_; }
  int64_t next_probe_time() const { return next_probe_time_; }

 private:
  void Reset(int64_t now);
  void OnPacketsAcked(std::span<const uint32_t> sizes, int64_t now);
  void OnPacketsLost(std::span<const uint32_t> sizes, int64_t now);
  void FallBack(uint32_t target, int64_t now, const std::string& reason);

  Owner& owner_;
  uint32_t observed_size_ = 0;
  uint32_t lost_probes_ = 0;
  uint32_t lost_large_ = 0;
  uint32_t floor_;
  int64_t probe_interval_ = kInitialInterval;
  int64_t next_probe_time_ = 0;
  Int64WindowedMaxFilter largest_acked_{kFilterWindow, 0};
  Int64WindowedMaxFilter largest_sent_{kFilterWindow, 0};
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_MTU_FALLBACK_OBSERVER_H
