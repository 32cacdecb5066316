// Reliable, in-order delivery of a connection's control frames whatever path
// carries them: each frame is numbered (its reserved word carries the id),
// kept until acknowledged, sent again after a loss, and a window update of a
// stream replaces the older one still buffered.
#ifndef ZP_NYT_NETWORK_CONTROL_FRAME_MANAGER_H
#define ZP_NYT_NETWORK_CONTROL_FRAME_MANAGER_H

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>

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

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_CONTROL_FRAME_MANAGER_H
