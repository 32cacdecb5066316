// Raises a path's maximum packet size toward a discovery target with padding
// probes of growing size, spaced by a growing number of ordinary packets,
// and settles on the largest size the peer acknowledged. Owns the path's
// optional fallback observer, which shrinks the size again when large
// packets stop arriving.
#ifndef ZP_NYT_NETWORK_MTU_PROBER_H
#define ZP_NYT_NETWORK_MTU_PROBER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "nyt/base/packet_number.h"
#include "nyt/network/mtu_fallback_observer.h"

namespace zorva::nyt {

class TransportClock;

// The process-wide pool of 2048 random bytes for the payload of probes and
// padding, filled once from the process-wide random source. Safe to call
// from any thread and during static initialisation.
void InitRandomBytePool();
// `length` bytes at a random place of the pool; null for 2048 or more.
const uint8_t* GetRandomBytes(size_t length);

class MtuProber : public MtuFallbackObserver::Owner {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void SendMtuProbe(uint32_t size) = 0;
    virtual void OnPathMtuChanged(uint32_t size, int64_t now) = 0;
    virtual void OnProbeFinished(uint32_t mtu, uint32_t target) = 0;
  };

  static constexpr uint32_t kMaxTarget = 1450;
  static constexpr uint32_t kInitialGap = 50;
  static constexpr uint32_t kMaxGap = 3200;
  static constexpr uint32_t kMinStep = 50;
  static constexpr uint64_t kProbesPerWindow = 3;

  // `delegate` and `clock` outlive the prober.
  MtuProber(Delegate* delegate, const TransportClock& clock);
  ~MtuProber() override;

  void SetFinalTarget(uint32_t target);
  void SetMaxPacketSize(uint32_t size);
  void SetFallbackObserverEnabled(bool on, int64_t now);
  void SetFallbackFloor(uint32_t size);
  void OnPacketSent(const MtuSentPacket& packet, int64_t now);
  void OnCongestionEvent(std::span<const uint32_t> acked_sizes, std::span<const uint32_t> lost_sizes, int64_t now);

  // MtuFallbackObserver::Owner
  void OnMtuFallback(uint32_t size, int64_t now) override;
  void SendProbe(uint32_t size) override;

  uint32_t max_packet_size() const { return max_packet_size_; }
  uint32_t final_target() const { return final_target_; }
  uint32_t current_target() const { return current_target_; }
  uint32_t probe_size() const { return probe_size_; }
  uint32_t probe_gap() const { return probe_gap_; }
  bool finished() const { return finished_; }
  MtuFallbackObserver* fallback_observer() { return observer_.get(); }

 private:
  void CreateFallbackObserverIfNeeded(int64_t now);
  void SendNextProbe();
  void OnProbesAcked(std::span<const uint32_t> sizes, int64_t now);
  void OnProbesLost(std::span<const uint32_t> sizes, int64_t now);
  void Finish(int64_t now);
  void Restart();
  void ResetSearch();

  Delegate* delegate_;
  uint64_t probe_count_ = 0;
  uint64_t lost_probe_count_ = 0;
  uint32_t max_packet_size_ = 1000;
  uint32_t fallback_floor_ = 1000;
  uint32_t final_target_ = kMaxTarget;
  uint32_t probe_size_ = 0;
  uint32_t current_target_ = kMaxTarget;
  uint32_t probe_gap_ = kInitialGap;
  PacketNumber next_probe_number_;
  std::unique_ptr<MtuFallbackObserver> observer_;
  const TransportClock& clock_;
  bool finished_ = false;
  bool fallback_enabled_ = false;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_MTU_PROBER_H
