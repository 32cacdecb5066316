// The receiver-report statistics of a remote user's audio: every received
// packet and frame lands in a SequenceWindowTracker (16-bit sequence
// numbers, one arrival slot each, in blocks of 256), and once a second a
// 2000 ms window of sender time that ended at least 5000 ms before is
// evaluated into a ReceiveQualityStats record. StreamReceiveStats can keep
// a second tracker of the packets that were not resent and a loss-burst
// tracker, and keeps the numbering continuous when the sender restarts.
//
// Times are ms on the monotonic clock; a negative time argument means now.
// Main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_SEQUENCE_WINDOW_TRACKER_H
#define ZP_RTC_MEDIA_TRANSPORT_SEQUENCE_WINDOW_TRACKER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "rtc/media_transport/loss_burst_tracker.h"
#include "rtc/media_transport/receive_stat.h"
#include "base/seq_ring.h"

namespace zorva::rtc {

struct MediaPacket;
struct SAudioFrame;

struct SequenceWindowStats {
  uint64_t beginTime = 0;
  uint64_t endTime = 0;
  uint32_t reserved0 = 0;
  uint16_t expected = 0;
  uint16_t span = 0;  // sender time, ms
  uint16_t bitrateKbps = 0;
  uint16_t reserved1 = 0;
  uint16_t jitter100 = 0;
  uint16_t jitter95 = 0;
  uint16_t jitter90 = 0;
  uint16_t jitter80 = 0;
  uint8_t within400 = 0;  // percent of expected
  uint8_t within800 = 0;
  uint8_t received = 0;
};

class SequenceWindowTracker {
 public:
  static constexpr int32_t kMaxDeferMs = 10000;
  static constexpr uint16_t kMaxJump = 1024;
  static constexpr int64_t kStaleMs = 1000;
  static constexpr int32_t kMaxRejects = 32;
  static constexpr uint32_t kMinPresent = 5;

  // `deferMs` is clamped to 0..10000.
  explicit SequenceWindowTracker(int32_t deferMs);

  void reset();
  bool insert(uint16_t seq, uint16_t sentTs, uint16_t payloadSize, int64_t time = -1) {
    // The usual packet, the next in order, is appended here; the rest
    // (first, late, jumps, refusals, a full ring) goes the long way.
    const size_t held = entries_.size();
    if (time >= 0 && held != 0 && held < 0x7FFF && entries_.hasRoom() &&
        seq == static_cast<uint16_t>(base_ + held)) {
      total_ += payloadSize;
      entries_.push_back(Entry{static_cast<uint64_t>(time), sentTs, true});
      lastInsert_ = static_cast<uint64_t>(time);
      rejects_ = 0;
      return true;
    }
    return insertSlow(seq, sentTs, payloadSize, time);
  }
  bool lastSeq(uint16_t& out) const;
  bool evaluate(uint32_t durationMs, SequenceWindowStats& out, int64_t now = -1);

  int32_t deferMs() const { return deferMs_; }
  size_t sizeForTest() const { return entries_.size(); }
  uint16_t baseForTest() const { return base_; }

 private:
  struct Entry {
    uint64_t time = 0;
    uint16_t sentTs = 0;
    bool present = false;
  };

  bool insertSlow(uint16_t seq, uint16_t sentTs, uint16_t payloadSize, int64_t time);

  // What an insert touches first, together.
  base::SeqRing<Entry> entries_;
  uint32_t total_ = 0;
  uint16_t base_ = 0;
  int32_t rejects_ = 0;
  uint64_t lastInsert_ = 0;
  int32_t deferMs_;
  std::vector<int32_t> delays_;  // reused by evaluate
};

class StreamReceiveStats {
 public:
  static constexpr int32_t kDeferMs = 5000;
  static constexpr uint32_t kWindowMs = 2000;
  static constexpr int32_t kBurstWindowMs = 5000;

  // `delay` gives the peer's delay (ms); may be empty.
  explicit StreamReceiveStats(std::function<uint16_t()> delay = {});
  ~StreamReceiveStats();

  void enableSecondTracker(bool on);
  void enableBurstTracker(bool on);
  // An audio packet record (seq, sentTs, receiveTs, payload, source).
  int onPacket(const MediaPacket& packet);
  int onFrame(const SAudioFrame& frame);
  bool calculate(uint64_t now, ReceiveQualityStats& out);
  bool calculateSecond(uint64_t now, ReceiveQualityStats& out);
  uint16_t burst();
  void reset();
  // The sender's stream restarted: the next packet continues right after
  // the last one recorded.
  void rebase();

  SequenceWindowTracker& main() { return main_; }
  bool hasSecondTracker() const { return second_.has_value(); }
  bool hasBurstTracker() const { return burst_.has_value(); }

 private:
  void record(uint16_t seq, uint16_t sentTs, uint16_t size, uint64_t receiveTs, bool resent);
  bool fillFrom(SequenceWindowTracker& tracker, uint64_t now, ReceiveQualityStats& out);

  // Held in place, not behind pointers, and what a packet writes first:
  // the numbering, the main tracker, the burst tracker.
  uint16_t offset_ = 0;
  bool pending_ = false;
  uint16_t unwrapBase_ = 0;
  SequenceWindowTracker main_{kDeferMs};
  std::optional<LossBurstTracker> burst_;
  std::optional<SequenceWindowTracker> second_;
  std::function<uint16_t()> delay_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_SEQUENCE_WINDOW_TRACKER_H
