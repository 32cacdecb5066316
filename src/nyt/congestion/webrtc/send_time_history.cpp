/*
 * Remembers sent packets in a ring sorted by unwrapped sequence number and tracks the bytes in
 * flight for a route. A packet is added first, may get its send time later, and is looked up when
 * feedback arrives. Its bytes count from the moment it has a send time until it is acknowledged or
 * ages out. Acknowledgement is cumulative, so feedback for one packet also releases the older
 * ones.
 */
#include "nyt/congestion/webrtc/send_time_history.h"

#include <algorithm>

namespace zorva::nyt::webrtc {

namespace {

bool SthIsNewer(uint16_t value, uint16_t prev) {
  const uint16_t diff = static_cast<uint16_t>(value - prev);
  // Exactly half the range apart, both directions look equal; the larger value wins, so just one
  // of the two is newer.
  if (diff == 0x8000) return value > prev;
  return diff != 0 && diff < 0x8000;
}

uint32_t SthRouteKey(uint16_t local, uint16_t remote) { return (uint32_t{local} << 16) | remote; }

}  // namespace

// After 65534, the value 2 is 4 ahead and becomes 65538; a late 65534 then steps back by 4. A step
// back that would go below zero is not taken, so after 2 the value 65534 stays 65534. With update,
// an older value becomes the new reference too.
int64_t SequenceNumberUnwrapper::Unwrap(uint16_t value, bool update) {
  int64_t result = value;
  if (last_value_) {
    const int64_t last = *last_value_;
    const uint16_t c = static_cast<uint16_t>(last & 0xFFFF);
    int64_t delta = int64_t{value} - c;
    if (SthIsNewer(value, c)) {
      if (delta < 0) delta += 65536;
    } else if (delta > 0 && last + delta - 65536 >= 0) {
      delta -= 65536;
    }
    result = last + delta;
  }
  if (update) last_value_ = result;
  return result;
}

// At() masks with the size minus one, so the size must be a power of two; Grow() keeps that by
// doubling.
SendTimeHistory::SendTimeHistory(int64_t packet_age_limit_ms)
    : packet_age_limit_ms_(packet_age_limit_ms), slots_(64) {}

void SendTimeHistory::AddAndRemoveOld(int64_t now_ms, const PacketFeedback& packet) {
  while (count_ > 0 && TimeDiff(now_ms, At(0).packet.creation_time_ms) > packet_age_limit_ms_) {
    // The bytes go first, since Erase(0) moves the front on to the next live entry.
    RemovePacketBytes(At(0).packet);
    Erase(0);
  }
  const int64_t key = seq_num_unwrapper_.Unwrap(packet.sequence_number, true);
  PacketFeedback copy = packet;
  copy.long_sequence_number = key;
  if (count_ == 0 || key > At(count_ - 1).packet.long_sequence_number) {
    if (count_ == slots_.size()) Grow();
    Slot& s = At(count_++);
    s.packet = copy;
    s.live = true;
    ++live_count_;
  } else {
    const size_t pos = LowerBound(key);
    Slot& found = At(pos);
    if (found.packet.long_sequence_number == key) {
      // A hole still carries its key, so it can be filled again without shifting.
      if (!found.live) {
        found.packet = copy;
        found.live = true;
        ++live_count_;
      }
    } else {
      // Out of order: open a slot at pos by shifting the tail back.
      if (count_ == slots_.size()) Grow();
      for (size_t i = count_; i > pos; --i) At(i) = At(i - 1);
      ++count_;
      // Looked up again because Grow() may have replaced the storage that found refers to.
      Slot& s = At(pos);
      s.packet = copy;
      s.live = true;
      ++live_count_;
    }
  }
  if (packet.send_time_ms >= 0) AddPacketBytes(copy);
}

bool SendTimeHistory::SetSendTime(uint16_t sequence_number, int64_t send_time_ms) {
  const int64_t key = seq_num_unwrapper_.Unwrap(sequence_number, true);
  const size_t i = Find(key);
  if (i == count_ || !At(i).live) return false;
  PacketFeedback& p = At(i).packet;
  const bool had_send_time = p.send_time_ms >= 0;
  p.send_time_ms = send_time_ms;
  // Bytes are added only with the first send time; a later call just overwrites the time.
  if (!had_send_time) AddPacketBytes(p);
  return true;
}

bool SendTimeHistory::GetFeedback(PacketFeedback* feedback, bool remove) {
  const int64_t key = seq_num_unwrapper_.Unwrap(feedback->sequence_number, true);
  // Runs before the lookup, so bytes in flight drop even when the packet is not held.
  UpdateAckedSeqNum(key);
  const size_t i = Find(key);
  if (i == count_ || !At(i).live) return false;
  const int64_t arrival_time_ms = feedback->arrival_time_ms;
  *feedback = At(i).packet;
  feedback->arrival_time_ms = arrival_time_ms;
  // No bytes are removed here, because the acknowledgement above has already released them.
  if (remove) Erase(i);
  return true;
}

uint64_t SendTimeHistory::GetOutstandingBytes(uint16_t local_net_id, uint16_t remote_net_id) const {
  const uint32_t route = SthRouteKey(local_net_id, remote_net_id);
  for (const auto& [k, bytes] : in_flight_bytes_) {
    if (k == route) return bytes;
  }
  return 0;
}

void SendTimeHistory::UpdateAckedSeqNum(int64_t acked_seq_num) {
  if (last_acked_seq_num_ && *last_acked_seq_num_ >= acked_seq_num) return;
  // Resumes at the last acknowledged key instead of walking the ring from the front.
  for (size_t i = last_acked_seq_num_ ? LowerBound(*last_acked_seq_num_) : 0; i < count_; ++i) {
    const Slot& s = At(i);
    if (s.packet.long_sequence_number > acked_seq_num) break;
    if (s.live) RemovePacketBytes(s.packet);
  }
  // Must follow the loop: CountsInFlight rejects keys up to this value, so setting it earlier
  // would make RemovePacketBytes skip these packets.
  last_acked_seq_num_ = acked_seq_num;
}

bool SendTimeHistory::CountsInFlight(const PacketFeedback& packet) const {
  return packet.send_time_ms >= 0 && packet.payload_size > 0 &&
         (!last_acked_seq_num_ || packet.long_sequence_number > *last_acked_seq_num_);
}

void SendTimeHistory::AddPacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  const uint32_t route = SthRouteKey(packet.local_net_id, packet.remote_net_id);
  for (auto& [k, bytes] : in_flight_bytes_) {
    if (k == route) {
      bytes += packet.payload_size;
      return;
    }
  }
  in_flight_bytes_.emplace_back(route, packet.payload_size);
}

void SendTimeHistory::RemovePacketBytes(const PacketFeedback& packet) {
  if (!CountsInFlight(packet)) return;
  const uint32_t route = SthRouteKey(packet.local_net_id, packet.remote_net_id);
  for (size_t i = 0; i < in_flight_bytes_.size(); ++i) {
    if (in_flight_bytes_[i].first != route) continue;
    uint64_t& bytes = in_flight_bytes_[i].second;
    bytes = bytes > packet.payload_size ? bytes - packet.payload_size : 0;
    if (bytes == 0) {
      // The order of routes does not matter, so the last one fills the gap.
      in_flight_bytes_[i] = in_flight_bytes_.back();
      in_flight_bytes_.pop_back();
    }
    return;
  }
}

size_t SendTimeHistory::LowerBound(int64_t key) const {
  size_t lo = 0;
  size_t hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (At(mid).packet.long_sequence_number < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t SendTimeHistory::Find(int64_t key) const {
  if (count_ == 0) return count_;
  // Keys are mostly dense: try the slot the key would have without holes.
  const int64_t offset = key - At(0).packet.long_sequence_number;
  // With 100 in front, key 103 is expected at index 3. Keys missing before it shift it forward,
  // and the binary search takes over.
  if (offset >= 0 && static_cast<uint64_t>(offset) < count_ &&
      At(static_cast<size_t>(offset)).packet.long_sequence_number == key) {
    return static_cast<size_t>(offset);
  }
  const size_t i = LowerBound(key);
  // The slot may be a hole, so callers check live as well.
  return i < count_ && At(i).packet.long_sequence_number == key ? i : count_;
}

void SendTimeHistory::Grow() {
  std::vector<Slot> bigger(slots_.size() * 2);
  // Copying in logical order puts the front at index 0, which is why head_ is cleared.
  for (size_t i = 0; i < count_; ++i) bigger[i] = At(i);
  slots_.swap(bigger);
  head_ = 0;
}

// An entry in the middle only becomes a hole and keeps its key, so the order needed by LowerBound
// holds. Holes at either end are trimmed, which leaves a live entry in front whenever the ring is
// not empty.
void SendTimeHistory::Erase(size_t index) {
  Slot& s = At(index);
  if (s.live) {
    s.live = false;
    --live_count_;
  }
  while (count_ > 0 && !At(0).live) {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }
  while (count_ > 0 && !At(count_ - 1).live) --count_;
}

}  // namespace zorva::nyt::webrtc
