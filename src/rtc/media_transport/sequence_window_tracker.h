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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/seq_ring.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/loss_burst_tracker.h"
#include "rtc/media_transport/receive_stat.h"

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
    const uint64_t offset = static_cast<uint64_t>(time) - timeBase_;
    if (time >= 0 && held != 0 && held < 0x7FFF && entries_.hasRoom() &&
        seq == static_cast<uint16_t>(base_ + held) && offset <= kMaxTimeOffset) {
      total_ += payloadSize;
      entries_.push_back_in_room(Entry{static_cast<int32_t>(offset), sentTs, true});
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
  // Eight bytes, so that a ring line holds eight packets: the arrival is
  // kept as ms from timeBase_ (negative: before it).
  struct Entry {
    int32_t time = 0;
    uint16_t sentTs = 0;
    bool present = false;
  };
  static constexpr uint64_t kMaxTimeOffset = 0x7FFFFFFF;

  bool insertSlow(uint16_t seq, uint16_t sentTs, uint16_t payloadSize, int64_t time);
  uint64_t arrivalOf(const Entry& e) const {
    return timeBase_ + static_cast<uint64_t>(static_cast<int64_t>(e.time));
  }
  // `now` as an entry's time; false when it lies too far from the base.
  bool offsetOf(uint64_t now, int32_t& out) const;
  // Moves the held entries' times to a base at `now`; false (entries left
  // half moved) when one lies too far before it.
  bool rebaseAt(uint64_t now);

  // Everything an insert touches, in 56 bytes: a packet's statistics
  // write this tracker and the burst tracker's head in two cache lines.
  // The evaluation's sort space is shared (see evaluate), not held here.
  base::SeqRing<Entry> entries_;
  uint32_t total_ = 0;
  int32_t rejects_ = 0;
  uint16_t base_ = 0;
  int32_t deferMs_;
  uint64_t lastInsert_ = 0;
  // Set by the first entry of an empty ring.
  uint64_t timeBase_ = 0;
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
  int onPacket(const MediaPacket& packet) {
    record(static_cast<uint16_t>(packet.seq), static_cast<uint16_t>(packet.sentTime),
           static_cast<uint16_t>(std::min<size_t>(packet.payload.size(), 0xFFFF)),
           packet.receiveTs, (packet.source & 1) != 0);
    return 0;
  }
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
  // Inline, with the trackers' in-order appends: a steady packet costs no
  // call.
  void record(uint16_t seq, uint16_t sentTs, uint16_t size, uint64_t receiveTs, bool resent) {
    if (pending_) continueNumbering(seq);
    const auto unwrapped = static_cast<uint16_t>(seq + offset_);
    main_.insert(unwrapped, sentTs, size, static_cast<int64_t>(receiveTs));
    if (resent) return;
    if (secondOn_) second_->insert(unwrapped, sentTs, size, static_cast<int64_t>(receiveTs));
    // The packet's arrival is the burst tracker's now: a clock read per
    // packet would cost more than the insert.
    if (burstOn_) burst_->onPacket(unwrapped, sentTs, receiveTs != 0 ? receiveTs : nowTick());
  }
  void continueNumbering(uint16_t seq);
  static uint64_t nowTick();
  bool fillFrom(SequenceWindowTracker& tracker, uint64_t now, ReceiveQualityStats& out);

  // Held in place, not behind pointers, and what a packet writes first:
  // the numbering, which optional trackers are on (beside it, not at the
  // optionals' far ends), the main tracker, the burst tracker.
  uint16_t offset_ = 0;
  bool pending_ = false;
  bool burstOn_ = false;
  bool secondOn_ = false;
  uint16_t unwrapBase_ = 0;
  SequenceWindowTracker main_{kDeferMs};
  std::optional<LossBurstTracker> burst_;
  std::optional<SequenceWindowTracker> second_;
  std::function<uint16_t()> delay_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_SEQUENCE_WINDOW_TRACKER_H
