// How many consecutive packets of a received stream go missing at a time:
// a window of 16-bit sequence numbers, each present or missing with its
// 16-bit sender timestamp, answering with the 95th-percentile run of
// missing packets in the oldest part of the window. Sequence and timestamp
// comparisons wrap at 16 bits. Main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_LOSS_BURST_TRACKER_H
#define ZP_RTC_MEDIA_TRANSPORT_LOSS_BURST_TRACKER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "base/seq_ring.h"

namespace zorva::rtc {

class LossBurstTracker {
 public:
  // Monotonic ms.
  using Clock = std::function<uint64_t()>;
  static constexpr uint16_t kMaxJump = 1024;
  static constexpr uint64_t kStaleMs = 1000;
  static constexpr int kMaxRejects = 31;

  LossBurstTracker(Clock clock, int32_t windowMs);

  void onPacket(uint16_t seq, uint16_t timestamp);
  // The same with the caller's reading of the clock.
  void onPacket(uint16_t seq, uint16_t timestamp, uint64_t now) {
    // The next packet in order is appended here; the rest goes the long
    // way.
    const size_t held = entries_.size();
    if (held != 0 && held <= 0x7FFF && entries_.hasRoom() &&
        seq == static_cast<uint16_t>(baseSeq_ + held)) {
      entries_.push_back(Entry{timestamp, true});
      lastInsertTime_ = now;
      failCount_ = 0;
      return;
    }
    onPacketSlow(seq, timestamp, now);
  }
  // False only when the window is empty; consumes the evaluated part.
  bool calcBurst(uint32_t periodMs, uint16_t& burst);
  void reset();

  size_t sizeForTest() const { return entries_.size(); }
  uint16_t baseSeqForTest() const { return baseSeq_; }

 private:
  struct Entry {
    uint16_t timestamp = 0;
    bool present = false;
  };

  bool insert(uint16_t seq, uint16_t timestamp);
  void onPacketSlow(uint16_t seq, uint16_t timestamp, uint64_t now);

  // What a packet touches first, together.
  base::SeqRing<Entry> entries_;
  uint16_t baseSeq_ = 0;
  int32_t failCount_ = 0;
  uint64_t lastInsertTime_ = 0;
  Clock clock_;
  int32_t windowMs_;
  std::vector<uint16_t> runs_;  // reused by calcBurst
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_LOSS_BURST_TRACKER_H
