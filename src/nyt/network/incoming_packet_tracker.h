// Which packet numbers of the peer a path has already received, within a
// window around the largest one.
#ifndef ZP_NYT_NETWORK_INCOMING_PACKET_TRACKER_H
#define ZP_NYT_NETWORK_INCOMING_PACKET_TRACKER_H

#include <cstdint>

#include "nyt/base/packet_number.h"
#include "nyt/base/packet_number_indexed_queue.h"

namespace zorva::nyt {

class IncomingPacketTracker {
 public:
  enum Verdict : int { kNew = 0, kDuplicate = 1, kOutOfWindow = 2 };
  static constexpr int64_t kWindow = 1000000;

  // `start`: the peer's first packet number; an uninitialised one leaves
  // the lower bound unknown.
  explicit IncomingPacketTracker(PacketNumber start);

  int Classify(PacketNumber n) const;
  // Records n with its arrival time relative to the path's base time and
  // raises the largest. False when n is not newer than every recorded
  // number or uninitialised.
  bool Record(PacketNumber n, int64_t arrival);
  // Drops entries whose arrival (base time + relative arrival) is not later
  // than `cutoff`; the lower bound moves past each dropped number.
  void Expire(int64_t cutoff, int64_t base_time);

  PacketNumber start() const { return start_; }
  PacketNumber largest() const { return largest_; }
  // Relative arrival time of n, or null when n is not held.
  const int64_t* ArrivalOf(PacketNumber n) const { return received_.Get(n); }
  const PacketNumberIndexedQueue<int64_t>& received() const { return received_; }

 private:
  PacketNumber start_;
  PacketNumber largest_;
  PacketNumberIndexedQueue<int64_t> received_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_INCOMING_PACKET_TRACKER_H
