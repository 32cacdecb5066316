// Reliable, in-order delivery of a connection's control frames whatever path
// carries them: each frame is numbered (its reserved word carries the id),
// kept until acknowledged, sent again after a loss, and a window update of a
// stream replaces the older one still buffered.
#ifndef ZP_NYT_NETWORK_CONTROL_FRAME_MANAGER_H
#define ZP_NYT_NETWORK_CONTROL_FRAME_MANAGER_H

#include <bitset>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "nyt/protocol/control_frames.h"

namespace zorva::nyt {

// Implemented by the connection, which picks the path(s).
class ControlFrameWriter {
 public:
  virtual ~ControlFrameWriter() = default;
  virtual bool CanWriteControlFrame() = 0;
  virtual void WriteControlFrame(const ControlFrame& frame) = 0;
};

class ControlFrameManager {
 public:
  static constexpr size_t kMaxBufferedFrames = 1000;

  // `writer` may be null (nothing is written) and outlives the manager.
  explicit ControlFrameManager(ControlFrameWriter* writer) : writer_(writer) {}
  virtual ~ControlFrameManager() = default;

  void WriteOrBufferControlFrame(ControlFrame frame);
  void OnCanWrite();
  bool WillingToWrite() const { return !pending_.empty() || HasBufferedFrames(); }
  // The next due frame, recorded as sent; an empty frame when none is due.
  ControlFrame NextFrameForPiggybacking();
  // True when the acknowledgement was taken.
  bool OnControlFrameAcked(const ControlFrame& frame);
  void OnControlFrameLost(const ControlFrame& frame);

  // a is newer than b in 16-bit serial arithmetic.
  static bool IsNewer(uint16_t a, uint16_t b);

  uint16_t least_unacked() const { return least_unacked_; }
  uint16_t least_unsent() const { return least_unsent_; }
  uint16_t next_id() const { return next_id_; }
  size_t buffered_count() const { return frames_.size(); }
  size_t pending_retransmission_count() const { return pending_.size(); }

 private:
  struct Entry {
    bool outstanding = true;
    ControlFrame frame;
  };

  bool HasBufferedFrames() const;
  bool IsAcked(uint16_t id) const;
  bool OnIdAcked(uint16_t id);
  void OnFrameSent(const ControlFrame& frame);
  void WriteBufferedFrames();
  void WriteRetransmissions();
  ControlFrame NextRetransmission();
  void RemovePending(uint16_t id);

  // Entry i holds id least_unacked_ + i.
  std::deque<Entry> frames_;
  uint16_t next_id_ = 0;
  uint16_t least_unacked_ = 0;
  uint16_t least_unsent_ = 0;
  // Lost and not yet sent again, oldest first.
  std::list<uint16_t> pending_;
  std::unordered_map<uint16_t, std::list<uint16_t>::iterator> pending_index_;
  ControlFrameWriter* writer_;
  // Stream id -> id of its newest buffered window update.
  std::map<uint16_t, uint16_t> window_updates_;
};

// The receiving side: hands the peer's control frames on in id order, each
// once, whatever path or copy brought them. A frame that comes before an
// older one is held until the gap fills. Window updates carry an absolute
// offset and go on at once: the sender never sends a window update again
// once a newer one for its stream replaced it, so waiting for such a gap
// would stall every later frame. For the same reason a gap that stays open
// for the hold time is given up; a frame of it that still arrives is handed
// on late rather than lost.
class ControlFrameSequencer {
 public:
  // Frames held beyond this give their gap up at once.
  static constexpr size_t kMaxHeldFrames = 1000;

  // Appends the frames that may go on now, in order, to `out`.
  void OnFrame(const ControlFrame& frame, std::vector<ControlFrame>* out);
  // Gives the oldest gap up: the held frames after it go on, up to the next
  // gap.
  void SkipGap(std::vector<ControlFrame>* out);
  bool holding() const { return !held_.empty(); }
  uint16_t next_id() const { return static_cast<uint16_t>(next_); }
  size_t held_count() const { return held_.size(); }

 private:
  // Moves past id next_ (delivered or given up) and forgets the marks of
  // ids half the id space behind, so that the 16-bit ids can come round.
  void Advance();
  void DeliverHeld(std::vector<ControlFrame>* out);

  // Ids from 0, unwrapped: the next id to hand on.
  int64_t next_ = 0;
  // Frames ahead of next_; empty for a window update already handed on.
  std::map<int64_t, std::optional<ControlFrame>> held_;
  // Ids behind next_ that were handed on.
  std::bitset<65536> delivered_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_CONTROL_FRAME_MANAGER_H
