// The duplicate filter of streams that deliver in arrival order: which
// sequence numbers of a sliding range have arrived, so that each frame is
// delivered at most once.
#ifndef ZP_NYT_STREAM_RECEIVE_WINDOW_H
#define ZP_NYT_STREAM_RECEIVE_WINDOW_H

#include <cstdint>

#include "nyt/base/ring_deque.h"

namespace zorva::nyt {

class ReceiveWindow {
 public:
  static constexpr uint32_t kMaxAhead = 8096;
  static constexpr uint32_t kBackfill = 100;

  // `mask`: the sequence space (0xffff for 16-bit sequences).
  explicit ReceiveWindow(uint32_t mask);

  // True when the frame is new and to be delivered; false for a duplicate
  // or a frame outside the window. `now` in µs.
  bool Accept(int64_t now, uint32_t sequence);

  uint32_t base_sequence() const { return base_sequence_; }
  size_t size() const { return items_.size(); }

 private:
  struct Item {
    bool received = false;
    int64_t arrival_time = 0;
  };
  enum Verdict { kNew = 0, kDuplicate = 1, kOutside = 2 };

  bool After(uint32_t a, uint32_t b) const {
    const uint32_t d = (a - b) & mask_;
    return d > 0 && d < mask_ / 2;
  }
  uint32_t End() const { return static_cast<uint32_t>(base_sequence_ + items_.size()) & mask_; }
  void Prune(int64_t now);
  Verdict Classify(int64_t now, uint32_t s);
  Verdict Mark(uint32_t s);

  uint32_t mask_;
  int64_t last_arrival_time_ = 0;
  int64_t last_accept_time_ = 0;
  int64_t last_prune_time_ = 0;
  int64_t backfill_deadline_ = 0;
  RingDeque<Item> items_;
  uint32_t reject_count_ = 0;
  uint32_t base_sequence_ = 0;
  bool backfilled_ = false;
  uint32_t max_items_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_RECEIVE_WINDOW_H
