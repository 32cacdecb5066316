// A path's record of every packet it sent, from the least unacknowledged to
// the newest, with each packet's frames, send time and fate. The sent packet
// manager builds each packet inside a fresh slot; acknowledgements and loss
// detection settle the slots; the path expires old ones from the front.
// Slots live in a ring and packets in a pool: once a settled packet's frames
// were handed on, its packet goes back to the pool while its slot (fate,
// times, size) stays for the link figures, so a steady transfer allocates
// nothing per packet.
#ifndef ZP_NYT_NETWORK_UNACKED_PACKET_MAP_H
#define ZP_NYT_NETWORK_UNACKED_PACKET_MAP_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "nyt/base/packet_number.h"
#include "nyt/base/ring_deque.h"
#include "nyt/protocol/data_packet.h"

namespace zorva::nyt {

// Whether a packet counts in flight: it carries a frame that the sender
// would have to send again when it is lost (pings and acks do not).
bool HasRetransmittableFrames(const DataPacket& packet);

struct UnackedSlot {
  enum State : uint8_t { kInFlight = 0, kLost = 1, kAcked = 2, kNeverInFlight = 3 };

  uint8_t state = kNeverInFlight;
  bool acked_after_loss = false;
  // Its stream frames were sent again on another path.
  bool reinjected = false;
  // Serialised (sent or failed under its number).
  bool sent = false;
  // The packet's fast-path marker and size, kept when the packet is gone.
  uint8_t mark = 0;
  uint16_t size = 0;
  uint32_t send_note = 0;
  int64_t send_time = 0;
  // ack time - send time - the peer's ack delay; only for the largest
  // packet an ack frame names.
  int64_t adjusted_rtt = -1;
  // Time of the acknowledgement or loss verdict - send time.
  int64_t verdict_delay = -1;
  int64_t peer_receive_time = -1;
  // Frames and header, owned by the map; null once the settled packet went
  // back to the pool. Never null while the slot is in flight.
  DataPacket* packet = nullptr;
};

// What the loss detection reads.
class UnackedPacketView {
 public:
  virtual ~UnackedPacketView() = default;
  virtual uint32_t bytes_in_flight() const = 0;
  virtual PacketNumber oldest_in_flight() const = 0;
  virtual PacketNumber least_unacked() const = 0;
  virtual PacketNumber largest_acked() const = 0;
};

class UnackedPacketMap : public UnackedPacketView {
 public:
  explicit UnackedPacketMap(uint32_t max_packet_size = DataPacket::kDefaultMaxSize)
      : max_packet_size_(max_packet_size) {}
  ~UnackedPacketMap() override;
  UnackedPacketMap(const UnackedPacketMap&) = delete;
  UnackedPacketMap& operator=(const UnackedPacketMap&) = delete;

  // A new slot at the end; its packet is for the sent packet manager to
  // fill, number and serialise.
  DataPacket* NewPacket();
  // Gives back the newest slot when it holds `packet` and the packet was
  // never numbered (it took no frame); false otherwise.
  bool DiscardNewPacket(const DataPacket* packet);
  // After `packet` was serialised with its number.
  void OnPacketSent(const DataPacket& packet, int64_t now, uint32_t note);
  // After `packet`, the newest slot's packet, failed to serialise under its
  // number: the slot keeps that number, never in flight, so that the slots
  // of the packets after it stay at their numbers.
  void OnPacketUnsent(const DataPacket& packet, int64_t now);
  // The slot, or null when the number is not tracked or already settled.
  UnackedSlot* MarkAcked(PacketNumber n, int64_t now, int64_t ack_delay, int64_t peer_receive_time);
  UnackedSlot* MarkLost(PacketNumber n, int64_t now);
  UnackedSlot* Find(PacketNumber n);
  // The frames of settled packet `n` were handed on: its packet goes back
  // to the pool. Nothing for a packet in flight or one already given back.
  void ReleasePacket(PacketNumber n);
  // Drops front slots sent `max_age` or more before `now`. The in-flight
  // counters are not touched: settle such packets first.
  void RemoveOld(int64_t now, int64_t max_age);
  // The most slots kept at once. Numbers compare within half their 24-bit
  // range (8,388,607): a map spanning more would take its newest numbers for
  // older than the least unacknowledged one, and the path's walks and
  // lookups would go wrong. Slots leave by age, so only a sender of
  // millions of packets within the expiry time comes near it; the rest of
  // the half range stays for the packets that carry no data (acks), which
  // are not held back.
  static constexpr size_t kMaxSlots = size_t{1} << 21;
  // Drops settled front slots whose packets are back in the pool (or never
  // flew) while the map holds its bound or more; only the link figures still
  // read those. False when the map stays at the bound: its oldest packet is
  // in flight or its frames have not been handed on yet, and the path sends
  // no new data until it is.
  bool MakeRoom();
  // A smaller bound, so that tests reach it with a few packets; 0 restores
  // kMaxSlots.
  void SetMaxSlotsForTest(size_t bound) { max_slots_ = bound != 0 ? bound : kMaxSlots; }
  size_t max_slots() const { return max_slots_; }
  void SetMaxPacketSize(uint32_t size) { max_packet_size_ = size; }
  bool HasInflightStreamData() const;
  // Numbers of the slots from least unacked on, for walking the map.
  size_t slot_count() const { return slots_.size(); }
  // Packets ever made for the pool.
  uint64_t packets_created() const { return packets_created_; }
  UnackedSlot& slot_at(size_t i) { return slots_[i]; }
  // Index of the first slot that may still be in flight: every slot before
  // it is settled for good (sent, and acknowledged, lost or never in
  // flight). Walks over the in-flight packets start here rather than at
  // oldest_in_flight(), which moves only when old slots are dropped, so
  // that an acknowledgement does not rescan the settled part of the window.
  size_t FirstOpenSlot();
  // Index of the first slot an acknowledgement can still change: every
  // slot before it is sent and acknowledged, never in flight, or lost and
  // already acknowledged after the loss, so acknowledging it again only
  // moves largest_acked(). Ranges repeated by later acks skip them.
  size_t FirstAckableSlot();
  // Every number older than this one is settled for good: no later
  // acknowledgement or loss verdict reads its send-time records, so the
  // senders' per-packet samples can go. Moves with FirstAckableSlot();
  // least_unacked() at the least.
  PacketNumber settled_front() const {
    if (ackable_cursor_.IsInitialized() && least_unacked_.IsInitialized() &&
        ackable_cursor_.IsNewerThan(least_unacked_)) {
      return ackable_cursor_;
    }
    return least_unacked_;
  }
  // What acknowledging the settled number n again does: n becomes the
  // largest acknowledged when newer and tracked.
  void NoteSettledAck(PacketNumber n);
  // Calls visit(n) in order for each tracked number n in [lo, hi) whose
  // acknowledgement may still change its slot; the rest only move the
  // largest acknowledged, as NoteSettledAck. A packet declared lost and never acknowledged stops
  // FirstAckableSlot() for seconds, and the ranges every later ack repeats
  // would be walked number by number over the settled slots behind it; the
  // walk skips them and visits only the lost ones among them.
  template <typename Visit>
  void ForEachAckable(PacketNumber lo, PacketNumber hi, Visit&& visit);

  uint32_t bytes_in_flight() const override { return bytes_in_flight_; }
  PacketNumber oldest_in_flight() const override { return oldest_in_flight_; }
  PacketNumber least_unacked() const override { return least_unacked_; }
  PacketNumber largest_acked() const override { return largest_acked_; }
  uint32_t packets_in_flight() const { return packets_in_flight_; }
  uint32_t max_packet_size() const { return max_packet_size_; }
  PacketNumber largest_sent() const { return largest_sent_; }
  PacketNumber first_unmarked() const { return first_unmarked_; }
  int64_t last_send_time() const { return last_send_time_; }
  int64_t last_retransmittable_send_time() const { return last_retransmittable_send_time_; }
  int64_t oldest_in_flight_send_time() const { return oldest_in_flight_send_time_; }
  int64_t peer_clock_offset() const { return peer_clock_offset_; }
  void set_peer_clock_offset(int64_t offset) { peer_clock_offset_ = offset; }

 private:
  // Index of a tracked number, or -1.
  int64_t IndexOf(PacketNumber n) const;
  static bool SettledForAcks(const UnackedSlot& slot) {
    return slot.state == UnackedSlot::kAcked || slot.state == UnackedSlot::kNeverInFlight ||
           (slot.state == UnackedSlot::kLost && slot.acked_after_loss);
  }
  // Moves walk_cursor_ on; returns its index.
  size_t AdvanceWalkCursor();
  void Recycle(UnackedSlot& slot);
  void LeaveFlight(UnackedSlot& slot);
  void RefreshReferences();

  uint32_t max_packet_size_;
  size_t max_slots_ = kMaxSlots;
  int64_t peer_clock_offset_ = 0;
  RingDeque<UnackedSlot> slots_;
  // Packets given back, ready for new slots.
  std::vector<std::unique_ptr<DataPacket>> free_packets_;
  uint64_t packets_created_ = 0;
  uint32_t bytes_in_flight_ = 0;
  uint32_t packets_in_flight_ = 0;
  PacketNumber least_unacked_;
  PacketNumber oldest_in_flight_;
  PacketNumber first_unmarked_;
  PacketNumber largest_acked_;
  PacketNumber largest_sent_;
  // Where FirstOpenSlot() stopped last; it only moves forward.
  PacketNumber open_cursor_;
  // Where FirstAckableSlot() stopped last; it only moves forward.
  PacketNumber ackable_cursor_;
  // Every slot before it is settled for acknowledgements or lost; the lost
  // ones not yet acknowledged then are in lost_behind_walk_, oldest first.
  PacketNumber walk_cursor_;
  RingDeque<PacketNumber> lost_behind_walk_;
  int64_t last_send_time_ = 0;
  int64_t last_retransmittable_send_time_ = 0;
  int64_t oldest_in_flight_send_time_ = 0;
};

template <typename Visit>
void UnackedPacketMap::ForEachAckable(PacketNumber lo, PacketNumber hi, Visit&& visit) {
  if (!least_unacked_.IsInitialized() || !lo.IsInitialized() || !hi.IsNewerThan(lo) || lo.IsOlderThan(least_unacked_)) {
    return;
  }
  // Moves the settled front that the senders read, as each walk did before.
  FirstAckableSlot();
  const size_t end = std::min<size_t>(hi.Distance(least_unacked_), slots_.size());
  size_t i = lo.Distance(least_unacked_);
  if (i >= end) return;
  const size_t walked = AdvanceWalkCursor();
  if (i < walked) {
    const size_t skipped_end = std::min(end, walked);
    // Lost numbers behind the cursor, from lo on: a binary search.
    size_t a = 0;
    size_t b = lost_behind_walk_.size();
    while (a < b) {
      const size_t mid = a + (b - a) / 2;
      if (lost_behind_walk_[mid].Distance(least_unacked_) < i) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    for (; a < lost_behind_walk_.size(); ++a) {
      const PacketNumber n = lost_behind_walk_[a];
      const size_t at = n.Distance(least_unacked_);
      if (at >= skipped_end) break;
      // Acknowledged since it was lost: settled like the rest.
      if (!SettledForAcks(slots_[at])) visit(n);
    }
    i = skipped_end;
  }
  for (; i < end; ++i) {
    if (!SettledForAcks(slots_[i])) visit(least_unacked_.Plus(static_cast<uint32_t>(i)));
  }
  NoteSettledAck(least_unacked_.Plus(static_cast<uint32_t>(end - 1)));
}

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_UNACKED_PACKET_MAP_H
