// The frame table of a media stream: frame id -> MediaFrameState, looked up
// on every sent, acknowledged and lost packet.
//
// Open addressing with Fibonacci hashing of the 32-bit id and linear probing
// kept in probe-distance order (an entry never sits further from its home
// slot than the one it displaced), so that a lookup stops at the first slot
// whose entry is closer to home than the probe. The table is at most half
// full and grows to at least twice its size plus two slots; erasing shifts
// the following run back, so no tombstones build up. Nothing is allocated
// until the first insert, and nothing once the table has grown to the
// frames in flight.
#ifndef ZP_NYT_MEDIA_MEDIA_FRAME_TABLE_H
#define ZP_NYT_MEDIA_MEDIA_FRAME_TABLE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorva::nyt {

struct MediaFrameState {
  uint16_t packet_count = 0;
  uint16_t source_packet_count = 0;
  uint16_t packets_sent = 0;
  uint16_t source_packets_sent = 0;
  uint16_t packets_acked = 0;
  int64_t last_activity = 0;  // µs
};

class MediaFrameTable {
 public:
  MediaFrameTable() = default;
  MediaFrameTable(const MediaFrameTable&) = delete;
  MediaFrameTable& operator=(const MediaFrameTable&) = delete;

  // Null when the id is not in the table. The pointer holds until the next
  // insert or erase.
  MediaFrameState* Find(uint32_t id);
  // The entry of `id`, made with `fresh` when absent (`*inserted` says so).
  MediaFrameState* FindOrInsert(uint32_t id, const MediaFrameState& fresh, bool* inserted);
  bool Erase(uint32_t id);
  // Removes every entry for which `drop(id, state)` answers true.
  template <typename Drop>
  void EraseIf(Drop drop) {
    size_t i = 0;
    // Erasing shifts the next entries back by one slot: the slot is looked
    // at again. An entry that wraps from slot 0 to the last slot was seen
    // already and is simply seen twice.
    while (i < capacity_) {
      Slot& s = slots_[i];
      if (s.distance != 0 && drop(s.id, s.state)) {
        EraseSlot(i);
      } else {
        ++i;
      }
    }
  }
  void Clear();

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    uint32_t id = 0;
    uint32_t distance = 0;  // 0: empty; else 1 + slots from the home slot
    MediaFrameState state;
  };

  size_t Home(uint32_t id) const { return static_cast<size_t>((id * 2654435769u) >> shift_); }
  void Grow();
  void Place(uint32_t id, const MediaFrameState& state);
  void EraseSlot(size_t i);

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;  // a power of two, or 0 before the first insert
  size_t size_ = 0;
  uint32_t shift_ = 32;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_MEDIA_MEDIA_FRAME_TABLE_H
