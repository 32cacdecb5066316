// Which packet numbers of the peer a path has already received, within a
// window around the largest one.
//
// Only the numbers received are held, each with its arrival time: the
// numbers a peer skips cost nothing, so a packet whose number jumps far
// ahead costs the receiver what a packet next in line costs. Numbers that
// arrive in order go to the back of a ring; one that arrives after a newer
// one (reordered) goes into an ordered tree beside it, so that its second
// copy is known as well. Both stay within kMaxTracked of the newest number.
#ifndef ZP_NYT_NETWORK_INCOMING_PACKET_TRACKER_H
#define ZP_NYT_NETWORK_INCOMING_PACKET_TRACKER_H

#include <cstddef>
#include <cstdint>
#include <map>

#include "nyt/base/packet_number.h"
#include "nyt/base/ring_deque.h"

namespace zorva::nyt {

class IncomingPacketTracker {
 public:
  // kTooFarAhead: inside the window but further than kMaxAhead above the
  // newest number held; the path drops it as it drops an out-of-window one.
  enum Verdict : int { kNew = 0, kDuplicate = 1, kOutOfWindow = 2, kTooFarAhead = 3 };
  static constexpr int64_t kWindow = 1000000;
  // How far above the newest number held a new one may lie. A sender's
  // numbers run ahead of what arrives by what it has in flight and its
  // probes; a number further ahead is no packet of a sound peer.
  static constexpr uint32_t kMaxAhead = 1u << 16;
  // The widest span of numbers held at once: the oldest give way to a newer
  // one and the lower bound moves past them, as when they expire.
  static constexpr uint32_t kMaxTracked = 1u << 17;

  // `start`: the peer's first packet number; an uninitialised one leaves
  // the lower bound unknown.
  explicit IncomingPacketTracker(PacketNumber start);

  int Classify(PacketNumber n) const;
  // Records n with its arrival time relative to the path's base time and
  // raises the largest; held numbers kMaxTracked or more below n are dropped
  // first. A number below the newest held one is recorded in its place.
  // False when n is uninitialised, already held, below the lower bound or
  // kMaxTracked or more below the newest held number.
  bool Record(PacketNumber n, int64_t arrival);
  // Drops entries lowest number first while their arrival (base time +
  // relative arrival) is not later than `cutoff`; the lower bound moves
  // past each dropped number.
  void Expire(int64_t cutoff, int64_t base_time);

  PacketNumber start() const { return start_; }
  PacketNumber largest() const { return largest_; }
  // Relative arrival time of n, or null when n is not held.
  const int64_t* ArrivalOf(PacketNumber n) const;
  bool Holds(PacketNumber n) const { return ArrivalOf(n) != nullptr; }
  // How many numbers are held, and the entries the storage has room for.
  size_t HeldCount() const { return held_.size() + late_.size(); }
  size_t SlotCount() const { return held_.slot_count() + late_.size(); }
  // How many of the held numbers arrived after a newer one.
  size_t LateCount() const { return late_.size(); }
  // Uninitialised while nothing is held.
  PacketNumber FirstHeld() const;
  PacketNumber LastHeld() const { return held_.empty() ? PacketNumber() : held_.back().number; }
  // Entries dropped to keep within kMaxTracked.
  uint64_t trimmed() const { return trimmed_; }

 private:
  struct Held {
    PacketNumber number;
    int64_t arrival = 0;
  };

  // Where n lies on a line that does not wrap, for n at most kMaxTracked
  // below the newest held number.
  uint64_t PositionOf(PacketNumber n) const { return back_position_ - held_.back().number.Distance(n); }
  // Whether the lowest held number is in the tree, not the ring.
  bool LateComesFirst() const;
  // Drops the lowest held number, from the ring or the tree.
  void DropFirst();

  PacketNumber start_;
  PacketNumber largest_;
  // Ascending numbers, each newer than all before it when it arrived; the
  // newest held number is the ring's last, so the ring empties last.
  RingDeque<Held> held_;
  // The position of the ring's last number; it starts high enough that
  // positions kMaxTracked below it stay positive.
  uint64_t back_position_ = uint64_t{1} << 32;
  // Numbers that arrived after a newer one, by position.
  std::map<uint64_t, Held> late_;
  uint64_t trimmed_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_INCOMING_PACKET_TRACKER_H
