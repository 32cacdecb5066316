/*
 * Keeps one slot per packet number, so that a number's distance from least_unacked_ is its index.
 * NewPacket opens a slot at the back, and OnPacketSent, OnPacketUnsent or DiscardNewPacket must
 * close it before the next one is opened. MarkAcked and MarkLost settle slots and take their bytes
 * out of flight, ReleasePacket gives the packet back to the pool, and RemoveOld and MakeRoom drop
 * slots from the front. The cursors are kept as packet numbers, because dropping a front slot
 * shifts the indexes.
 */
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {

bool HasRetransmittableFrames(const DataPacket& packet) {
  return !packet.stream_frames().empty() || !packet.close_frames().empty() ||
         !packet.control_frames().empty() || !packet.path_event_frames().empty();
}

UnackedPacketMap::~UnackedPacketMap() {
  // Packets still in slots are held by raw pointer and deleted here; those in the pool belong to
  // unique_ptrs. A released slot holds null, which delete ignores.
  for (size_t i = 0; i < slots_.size(); ++i) delete slots_[i].packet;
}

DataPacket* UnackedPacketMap::NewPacket() {
  const uint16_t max_size = static_cast<uint16_t>(max_packet_size_ > 0xFFFF ? 0xFFFF : max_packet_size_);
  // A packet that was never in flight is never read again: it goes back
  // to the pool as the next one starts.
  if (!slots_.empty() && slots_.back().sent && slots_.back().state == UnackedSlot::kNeverInFlight) {
    Recycle(slots_.back());
  }
  UnackedSlot slot;
  if (free_packets_.empty()) {
    slot.packet = new DataPacket(0, max_size);
    ++packets_created_;
  } else {
    // As a new packet: no flags, number, path nibble or cipher; the frame
    // records keep their storage.
    slot.packet = free_packets_.back().release();
    free_packets_.pop_back();
    slot.packet->SetFlags(0);
    slot.packet->Reset();
    slot.packet->SetPacketNumber(PacketNumber::FromWire(0));
    slot.packet->SetConnectionPacketNumber(PacketNumber());
    slot.packet->SetPathNibble(0);
    slot.packet->SetCipher(nullptr);
    slot.packet->SetMaxSize(max_size);
  }
  slots_.push_back(slot);
  return slots_.back().packet;
}

void UnackedPacketMap::Recycle(UnackedSlot& slot) {
  if (slot.packet == nullptr) return;
  free_packets_.emplace_back(slot.packet);
  slot.packet = nullptr;
}

bool UnackedPacketMap::DiscardNewPacket(const DataPacket* packet) {
  // Taking out the newest slot leaves the indexes of all others unchanged, and the next packet
  // takes its place.
  if (slots_.empty() || slots_.back().packet != packet || !packet->IsEmpty()) return false;
  Recycle(slots_.back());
  slots_.pop_back();
  return true;
}

void UnackedPacketMap::ReleasePacket(PacketNumber n) {
  UnackedSlot* slot = Find(n);
  if (slot == nullptr || slot->state == UnackedSlot::kInFlight) return;
  Recycle(*slot);
}

// With least_unacked_ at 100 and 5 slots, 103 gives 3, while 99 and 105 give -1.
int64_t UnackedPacketMap::IndexOf(PacketNumber n) const {
  if (slots_.empty() || !least_unacked_.IsInitialized() || !n.IsInitialized()) return -1;
  if (n.IsOlderThan(least_unacked_)) return -1;
  const uint32_t index = n.Distance(least_unacked_);
  return index < slots_.size() ? static_cast<int64_t>(index) : -1;
}

UnackedSlot* UnackedPacketMap::Find(PacketNumber n) {
  const int64_t i = IndexOf(n);
  return i < 0 ? nullptr : &slots_[static_cast<size_t>(i)];
}

void UnackedPacketMap::OnPacketSent(const DataPacket& packet, int64_t now, uint32_t note) {
  const PacketNumber number = PacketNumber::FromWire(packet.packet_number());
  last_send_time_ = now;
  largest_sent_ = number;
  if (!least_unacked_.IsInitialized()) least_unacked_ = number;
  const bool retransmittable = HasRetransmittableFrames(packet);
  if (retransmittable) {
    // Set when nothing was in flight; otherwise an older packet already holds the reference.
    if (!oldest_in_flight_.IsInitialized()) {
      oldest_in_flight_ = first_unmarked_ = number;
      oldest_in_flight_send_time_ = now;
    }
    bytes_in_flight_ += packet.size();
    ++packets_in_flight_;
    last_retransmittable_send_time_ = now;
  }
  if (!slots_.empty() && slots_.back().packet == &packet) {
    UnackedSlot& slot = slots_.back();
    slot.send_time = now;
    slot.send_note = note;
    slot.size = packet.size();
    slot.mark = packet.mark();
    slot.sent = true;
    // Any other packet keeps kNeverInFlight, so it counts as settled from the start and never
    // enters the byte count.
    if (retransmittable) slot.state = UnackedSlot::kInFlight;
  }
}

void UnackedPacketMap::OnPacketUnsent(const DataPacket& packet, int64_t now) {
  const PacketNumber number = PacketNumber::FromWire(packet.packet_number());
  largest_sent_ = number;
  if (!least_unacked_.IsInitialized()) least_unacked_ = number;
  if (!slots_.empty() && slots_.back().packet == &packet) {
    slots_.back().send_time = now;
    slots_.back().size = packet.size();
    slots_.back().mark = packet.mark();
    slots_.back().sent = true;
  }
}

void UnackedPacketMap::LeaveFlight(UnackedSlot& slot) {
  const uint32_t size = slot.size;
  bytes_in_flight_ = bytes_in_flight_ >= size ? bytes_in_flight_ - size : 0;
  if (packets_in_flight_ > 0) --packets_in_flight_;
}

UnackedSlot* UnackedPacketMap::MarkAcked(PacketNumber n, int64_t now, int64_t ack_delay,
                                         int64_t peer_receive_time) {
  UnackedSlot* slot = Find(n);
  if (slot == nullptr) return nullptr;
  // Comes before the settled test, so that an acknowledgement of a packet that was never in flight
  // or is already settled still counts for the largest.
  UpdateLargest(largest_acked_, n);
  if (SettledForAcks(*slot)) return nullptr;
  if (ack_delay >= 0 && slot->adjusted_rtt < 0) slot->adjusted_rtt = now - (ack_delay + slot->send_time);
  if (slot->peer_receive_time < 0) slot->peer_receive_time = peer_receive_time;
  slot->verdict_delay = now - slot->send_time;
  if (slot->state == UnackedSlot::kInFlight) {
    slot->state = UnackedSlot::kAcked;
    LeaveFlight(*slot);
    // The oldest packet in flight settled: the reference moves on now, so
    // that loss detection never walks settled packets.
    if (n == oldest_in_flight_) RefreshReferences();
  } else {
    // MarkLost already took this packet out of flight, so the counters stay. The flag makes a
    // further acknowledgement of it return null.
    slot->acked_after_loss = true;
  }
  return slot;
}

UnackedSlot* UnackedPacketMap::MarkLost(PacketNumber n, int64_t now) {
  if (!largest_sent_.IsInitialized() || !least_unacked_.IsInitialized()) return nullptr;
  UnackedSlot* slot = Find(n);
  if (slot == nullptr) return nullptr;
  UpdateLargest(largest_acked_, n);
  // A packet acknowledged first can no longer be lost, and a second loss verdict does nothing, so
  // its size leaves flight once.
  if (slot->state != UnackedSlot::kInFlight) return nullptr;
  slot->state = UnackedSlot::kLost;
  slot->verdict_delay = now - slot->send_time;
  LeaveFlight(*slot);
  if (n == oldest_in_flight_) RefreshReferences();
  return slot;
}

void UnackedPacketMap::RemoveOld(int64_t now, int64_t max_age) {
  // A slot that was never sent (its serialisation failed, send time 0) is
  // as old as the clock.
  while (!slots_.empty() && slots_.front().send_time <= now - max_age) {
    Recycle(slots_.front());
    slots_.pop_front();
    // With no slots left the front is unset, and the next packet sent sets it to its own number.
    least_unacked_ = slots_.empty() ? PacketNumber() : least_unacked_.Next();
  }
  RefreshReferences();
}

bool UnackedPacketMap::MakeRoom() {
  if (slots_.size() < max_slots_) return true;
  bool dropped = false;
  while (slots_.size() >= max_slots_) {
    UnackedSlot& front = slots_.front();
    // A settled packet still holding its frames is on its way to the owner.
    const bool released = front.packet == nullptr || front.state == UnackedSlot::kNeverInFlight;
    // Stops at the first slot that must stay, even if later ones could go: a gap would break the
    // link between number and index.
    if (!front.sent || front.state == UnackedSlot::kInFlight || !released) break;
    Recycle(front);
    slots_.pop_front();
    least_unacked_ = least_unacked_.Next();
    dropped = true;
  }
  if (dropped) RefreshReferences();
  return slots_.size() < max_slots_;
}

// Moves the in-flight references forward after slots were settled or dropped. It walks on from the
// old reference instead of the front, as everything before it has already left flight.
void UnackedPacketMap::RefreshReferences() {
  if (!least_unacked_.IsInitialized()) {
    oldest_in_flight_ = first_unmarked_ = PacketNumber();
    oldest_in_flight_send_time_ = 0;
    return;
  }
  if (!oldest_in_flight_.IsInitialized()) return;
  // Must come before the lookup: a number older than the front has index -1, which would be read
  // as nothing in flight although later packets are.
  if (oldest_in_flight_.IsOlderThan(least_unacked_)) oldest_in_flight_ = least_unacked_;
  int64_t i = IndexOf(oldest_in_flight_);
  while (i >= 0 && slots_[static_cast<size_t>(i)].state != UnackedSlot::kInFlight) {
    oldest_in_flight_ = oldest_in_flight_.Next();
    i = IndexOf(oldest_in_flight_);
  }
  if (i < 0) {
    oldest_in_flight_ = first_unmarked_ = PacketNumber();
    oldest_in_flight_send_time_ = 0;
    return;
  }
  first_unmarked_ = oldest_in_flight_;
  int64_t j = i;
  // Runs over marked packets from the oldest in flight on; when all are marked, first_unmarked_
  // ends one past the newest slot.
  while (j >= 0 && slots_[static_cast<size_t>(j)].mark != 0) {
    first_unmarked_ = first_unmarked_.Next();
    j = IndexOf(first_unmarked_);
  }
  oldest_in_flight_send_time_ = slots_[static_cast<size_t>(i)].send_time;
}

// Passes lost slots, where FirstAckableSlot stops until they are acknowledged: for acknowledged,
// lost, in flight this gives 2 and the other 1.
size_t UnackedPacketMap::FirstOpenSlot() {
  if (slots_.empty() || !least_unacked_.IsInitialized()) {
    open_cursor_ = PacketNumber();
    return 0;
  }
  size_t i = 0;
  if (open_cursor_.IsInitialized() && !open_cursor_.IsOlderThan(least_unacked_)) {
    i = open_cursor_.Distance(least_unacked_);
    // A cursor past the end no longer matches the slots, so the scan starts again at the front.
    // Equal to the size is valid: every slot was passed.
    if (i > slots_.size()) i = 0;
  }
  // A slot not yet sent may still enter flight: the cursor stops there.
  while (i < slots_.size() && slots_[i].sent && slots_[i].state != UnackedSlot::kInFlight) ++i;
  open_cursor_ = least_unacked_.Plus(static_cast<uint32_t>(i));
  return i;
}

size_t UnackedPacketMap::FirstAckableSlot() {
  if (slots_.empty() || !least_unacked_.IsInitialized()) {
    ackable_cursor_ = PacketNumber();
    return 0;
  }
  size_t i = 0;
  if (ackable_cursor_.IsInitialized() && !ackable_cursor_.IsOlderThan(least_unacked_)) {
    i = ackable_cursor_.Distance(least_unacked_);
    if (i > slots_.size()) i = 0;
  }
  while (i < slots_.size()) {
    const UnackedSlot& slot = slots_[i];
    if (!slot.sent || !SettledForAcks(slot)) break;
    ++i;
  }
  ackable_cursor_ = least_unacked_.Plus(static_cast<uint32_t>(i));
  return i;
}

// Passes settled and lost slots alike but lists the lost ones, so ForEachAckable can visit just
// those. With the front at 100 and slots acknowledged, lost, acknowledged, in flight, the cursor
// stops at 103 and the list holds 101.
size_t UnackedPacketMap::AdvanceWalkCursor() {
  size_t i = 0;
  if (walk_cursor_.IsInitialized() && !walk_cursor_.IsOlderThan(least_unacked_)) {
    i = walk_cursor_.Distance(least_unacked_);
    if (i > slots_.size()) i = 0;
  }
  // The walk starts over and will list lost slots again; without clearing, a number could stand in
  // the list twice and be visited twice.
  if (i == 0) lost_behind_walk_.clear();
  // Lost numbers the front has left behind.
  while (!lost_behind_walk_.empty() && lost_behind_walk_.front().IsOlderThan(least_unacked_)) {
    lost_behind_walk_.pop_front();
  }
  while (i < slots_.size()) {
    const UnackedSlot& slot = slots_[i];
    if (!slot.sent) break;
    if (!SettledForAcks(slot)) {
      if (slot.state != UnackedSlot::kLost) break;
      lost_behind_walk_.push_back(least_unacked_.Plus(static_cast<uint32_t>(i)));
    }
    ++i;
  }
  walk_cursor_ = least_unacked_.Plus(static_cast<uint32_t>(i));
  return i;
}

void UnackedPacketMap::NoteSettledAck(PacketNumber n) {
  // The lookup keeps a number outside the tracked range from becoming the largest acknowledged.
  if (Find(n) != nullptr) UpdateLargest(largest_acked_, n);
}

bool UnackedPacketMap::HasInflightStreamData() const {
  if (bytes_in_flight_ == 0) return false;
  const int64_t from = IndexOf(oldest_in_flight_);
  if (from < 0) return false;
  for (size_t i = static_cast<size_t>(from); i < slots_.size(); ++i) {
    if (slots_[i].state != UnackedSlot::kInFlight) continue;
    // A slot in flight still has its packet, since ReleasePacket refuses it, so the pointer can be
    // used without a null test. Padding frames do not count as stream data.
    for (const StreamFrame& f : slots_[i].packet->stream_frames()) {
      if (f.stream_id != StreamFrame::kPaddingStreamId) return true;
    }
  }
  return false;
}

}  // namespace zorva::nyt

