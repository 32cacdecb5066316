// Whether gaps in the received packet numbers close quickly: a gap left
// open for 20 ms, or steady in-order arrival for more than a second, is
// reported to the path as a change of state.
#ifndef ZP_NYT_NETWORK_INCOMING_REORDERING_TRACKER_H
#define ZP_NYT_NETWORK_INCOMING_REORDERING_TRACKER_H

#include <cstdint>

#include "nyt/base/packet_number.h"

namespace zorva::nyt {

class Alarm;
class IncomingPacketTracker;
class TransportClock;

class IncomingReorderingTracker {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // `in_order`: gaps close quickly (true) or one stayed open (false).
    virtual void OnIncomingReorderStateChanged(int64_t now, bool in_order) = 0;
  };

  static constexpr int64_t kGapTimeout = 20000;
  static constexpr int64_t kSteadyTime = 1000000;
  static constexpr uint32_t kSteadyCount = 11;

  // Every reference is borrowed from the path and outlives the tracker; the
  // tracker installs its callback on `gap_alarm`.
  IncomingReorderingTracker(Delegate& delegate, const IncomingPacketTracker& incoming, Alarm& gap_alarm,
                            const TransportClock& clock);

  void SetEnabled(bool on);
  // After the incoming tracker recorded `n`.
  void OnPacketReceived(PacketNumber n, int64_t now);

  bool enabled() const { return enabled_; }
  bool in_order() const { return !waiting_; }
  PacketNumber expected() const { return expected_; }

 private:
  void Advance(PacketNumber n, int64_t now);
  void OnGapAlarm();

  bool enabled_ = false;
  Delegate& delegate_;
  const IncomingPacketTracker& incoming_;
  Alarm& gap_alarm_;
  const TransportClock& clock_;
  PacketNumber expected_;
  bool waiting_ = true;
  uint32_t in_order_count_ = 0;
  int64_t first_in_order_time_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_INCOMING_REORDERING_TRACKER_H
