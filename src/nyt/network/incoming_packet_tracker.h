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
  // kTooFarAhead: inside the window but further than kMaxAhead above the
  // newest number held; the path drops it as it drops an out-of-window one.
  enum Verdict : int { kNew = 0, kDuplicate = 1, kOutOfWindow = 2, kTooFarAhead = 3 };
  static constexpr int64_t kWindow = 1000000;
  // How far above the newest number held a new one may lie. A
  // sender's numbers run ahead of what arrives by what it has in flight and
  // its probes; a peer past this bound would only make the receiver fill a
  // long run of empty entries.
  static constexpr uint32_t kMaxAhead = 1u << 16;
  // The most numbers held at once: the oldest give way to a newer one and
  // the lower bound moves past them, as when they expire.
  static constexpr uint32_t kMaxTracked = 1u << 17;

  // `start`: the peer's first packet number; an uninitialised one leaves
  // the lower bound unknown.
  explicit IncomingPacketTracker(PacketNumber start);

  int Classify(PacketNumber n) const;
  // Records n with its arrival time relative to the path's base time and
  // raises the largest; entries that would leave more than kMaxTracked
  // numbers held are dropped first. False when n is not newer than every
  // recorded number, uninitialised or refused by the queue's gap bound.
  bool Record(PacketNumber n, int64_t arrival);
  // Drops entries whose arrival (base time + relative arrival) is not later
  // than `cutoff`; the lower bound moves past each dropped number.
  void Expire(int64_t cutoff, int64_t base_time);

  PacketNumber start() const { return start_; }
  PacketNumber largest() const { return largest_; }
  // Relative arrival time of n, or null when n is not held.
  const int64_t* ArrivalOf(PacketNumber n) const { return received_.Get(n); }
  const PacketNumberIndexedQueue<int64_t>& received() const { return received_; }
  // Entries dropped to keep within kMaxTracked.
  uint64_t trimmed() const { return trimmed_; }

 private:
  PacketNumber start_;
  PacketNumber largest_;
  PacketNumberIndexedQueue<int64_t> received_;
  uint64_t trimmed_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_INCOMING_PACKET_TRACKER_H
