// How many copies of a frame sent over several paths are still in flight,
// and whether the frame was acknowledged or declared lost, so that the
// connection reacts to the first acknowledgement, and to a loss only as its
// mode allows.
#ifndef ZP_NYT_NETWORK_SENT_FRAME_MANAGER_H
#define ZP_NYT_NETWORK_SENT_FRAME_MANAGER_H

#include <cstdint>
#include <deque>
#include <optional>

namespace zorva::nyt {

class SentFrameManager {
 public:
  // Frame ids: 24 bits (16 with bit 30), with bit 31 as the valid marker.
  static constexpr uint32_t kValid = 0x80000000u;
  static constexpr uint32_t k16BitMode = 0x40000000u;
  static constexpr int64_t kCleanupInterval = 1000000;
  static constexpr int64_t kStaleAfter = 6000000;

  struct Info {
    int64_t send_time = 0;
    uint8_t copies = 0;
    uint8_t state = 0;  // 0 in flight, 1 declared lost, 2 acknowledged
  };

  // Mode 0 acts on every first loss, mode 1 only on the loss of the last
  // copy; any other mode never acts on a loss.
  explicit SentFrameManager(int mode) : mode_(mode) {}

  // Tracks a frame sent as `copies` copies and writes its id into `*id`;
  // fewer than 2 copies clear the id and track nothing. The id assigned.
  uint32_t Register(std::optional<uint32_t>* id, int64_t send_time, uint8_t copies);
  // Copies that were not sent after all.
  void ReduceCopies(const std::optional<uint32_t>& id, uint8_t n);
  // One more copy on its way (a reinjection); an untracked frame becomes
  // tracked with 2 copies.
  void AddCopy(std::optional<uint32_t>* id, int64_t now);
  // A copy that did not leave after all.
  void RemoveCopy(const std::optional<uint32_t>& id) { ReduceCopies(id, 1); }
  // The record of `id`, or null when it is not tracked (any more).
  const Info* FindEntry(uint32_t id) const { return const_cast<SentFrameManager*>(this)->Find(id); }
  // True for the first acknowledgement of the frame (and for an untracked
  // frame).
  bool OnAcked(const std::optional<uint32_t>& id, int64_t now);
  // True when the loss is to be acted on (and for an untracked frame).
  bool OnLost(const std::optional<uint32_t>& id, int64_t now);

  size_t record_count() const { return records_.size(); }
  uint32_t first_id() const { return first_id_; }
  uint32_t next_id() const { return next_id_; }
  int64_t last_cleanup() const { return last_cleanup_; }

 private:
  Info* Find(uint32_t id);
  void Cleanup(int64_t now);

  std::deque<Info> records_;
  uint32_t first_id_ = 0;
  uint32_t next_id_ = kValid;
  int64_t last_cleanup_ = 0;
  int mode_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_SENT_FRAME_MANAGER_H
