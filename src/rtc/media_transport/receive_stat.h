// Receive-quality statistics of a remote user's streams: packets recorded
// with their sequence number, sender timestamp, receive time and size, and
// once a second a window that ended `deferMs` ago evaluated into a
// ReceiveQualityStats record (loss within 400 and 800 ms of extra delay,
// loss, delay-spread percentiles, bit rate).
//
// ReceiveStat: 32-bit sequence numbers in ordered maps (data streams).
// RingReceiveStat: 16-bit sequence numbers in a 4096-slot ring that also
// marks resent packets, skips announced sequence gaps and measures loss
// bursts (audio); recording a packet allocates nothing once warm.
//
// All times are ms on the engine's monotonic clock. Main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_RECEIVE_STAT_H
#define ZP_RTC_MEDIA_TRANSPORT_RECEIVE_STAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace zorva::rtc {

struct MediaPacket;
struct DataStreamPacket;
struct SAudioFrame;

// One evaluated window.
struct ReceiveQualityStats {
  uint32_t beginSeq = 0;
  uint16_t expected = 0;
  uint16_t durationMs = 0;  // receive-time span
  uint64_t beginTs = 0;
  uint16_t bitrateKbps = 0;
  uint16_t minDelay = 0;
  uint16_t jitter100 = 0;
  uint16_t jitter95 = 0;
  uint16_t jitter90 = 0;
  uint16_t jitter80 = 0;
  std::vector<uint16_t> extra;
  uint8_t loss400 = 0;  // percent
  uint8_t loss800 = 0;
  uint8_t loss = 0;
  uint16_t delay = 0;  // the peer's delay, filled by the holder
};

// The peer's delay (ms) for a uid; false when unknown.
using PeerDelayQuery = std::function<bool(uint32_t uid, uint16_t& out)>;

class ReceiveStat {
 public:
  static constexpr uint32_t kMaxPayload = 1400;
  static constexpr size_t kMaxPackets = 2499;
  static constexpr uint32_t kMinDurationMs = 1000;
  static constexpr uint32_t kMaxDurationMs = 50000;
  static constexpr uint32_t kMinExpected = 10;

  explicit ReceiveStat(uint32_t deferMs) : deferMs_(deferMs) {}

  void addPacket(uint32_t seq, uint32_t sentTs, uint64_t receiveTs, uint32_t payloadSize);
  // False (logged) when too early or refused; see the resets in the code.
  bool calculate(uint64_t nowMs, uint32_t durationMs, ReceiveQualityStats& out);
  void reset();
  // The state of a new object (silently), keeping the tables' room.
  void restart();

  bool started() const { return started_; }
  size_t heldCount() const { return seqPackets_.size(); }
  uint64_t totalBytes() const { return total_; }

 private:
  struct Entry {
    uint32_t seq;
    uint32_t sentTs;
    uint32_t payloadSize;
    uint64_t receiveTs;
  };

  uint32_t deferMs_;
  bool started_ = false;
  uint64_t lastRts_ = 0;
  uint32_t lastSeq_ = 0;
  uint32_t maxSeq_ = 0;
  uint64_t lastReceiveTs_ = 0;
  uint64_t total_ = 0;
  struct Arrival {
    uint64_t receiveTs;
    uint32_t seq;
  };

  // Flat and sorted: the packets by sequence number, and their arrivals by
  // receive time (equal times in arrival order). New packets join at or
  // near the back; a window leaves in one piece, so neither allocates per
  // packet once it has grown to the stream's rate.
  std::vector<Entry> seqPackets_;
  std::vector<Arrival> rtsPackets_;
  // A window's working lists, kept between windows.
  std::vector<const Entry*> window_;
  std::vector<int64_t> delays_;
  std::vector<uint32_t> spreads_;
};

class RingReceiveStat {
 public:
  static constexpr size_t kSlots = 4096;
  static constexpr uint32_t kGapLimit = 50;
  static constexpr uint16_t kMaxPacketsRing = 2499;

  explicit RingReceiveStat(uint32_t deferMs);

  // `mark` is the packet's source byte: bit 0 set marks a resent packet.
  void addPacket(uint16_t seq, uint16_t sentTs, uint64_t receiveTs, uint32_t payloadSize,
                 uint8_t mark);
  // `other` (may be null) gets the record of the packets not resent;
  // `burst` (may be null) the 95th-percentile run of missing packets.
  bool calculate(uint64_t nowMs, uint32_t durationMs, ReceiveQualityStats& out,
                 ReceiveQualityStats* other = nullptr, uint16_t* burst = nullptr);
  void reset();
  // The sender's stream restarted: the jump the next packet makes is
  // skipped, not lost.
  void setGapFlag() { gapFlag_ = true; }

  bool started() const { return started_; }
  size_t heldCount() const { return count_; }
  size_t gapCount() const { return gaps_.size(); }

 private:
  struct Slot {
    uint16_t seq = 0;
    uint16_t sentTs = 0;
    uint32_t payloadSize = 0;
    uint64_t receiveTs = 0;  // 0: empty
    uint8_t mark = 0;
  };
  struct Arrival {
    uint64_t receiveTs;
    uint16_t seq;
  };
  struct Gap {
    uint16_t from;
    uint16_t to;
  };

  bool fill(const std::vector<uint16_t>& seqs, uint16_t first, uint16_t last, uint64_t rtsBegin,
            uint64_t rtsEnd, ReceiveQualityStats& out);
  void clearSlot(uint16_t seq);

  uint32_t deferMs_;
  bool started_ = false;
  uint64_t lastRts_ = 0;
  uint16_t lastSeq_ = 0;
  uint16_t maxSeq_ = 0;
  uint64_t lastReceiveTs_ = 0;
  uint64_t total_ = 0;
  std::array<Slot, kSlots> ring_{};
  uint16_t count_ = 0;
  std::vector<Arrival> rtsList_;
  bool gapFlag_ = false;
  std::vector<Gap> gaps_;
  // Reused by calculate.
  std::vector<uint16_t> seqIndex_;
  std::vector<uint16_t> notResent_;
  std::vector<int64_t> delays_;
  std::vector<uint16_t> runs_;
};

// One per remote data stream, beside its DataPacketCache.
class DataStreamReceiveStats {
 public:
  static constexpr uint32_t kDeferMs = 5000;
  static constexpr uint32_t kWindowMs = 1000;

  // `delay` may be empty (delay 0).
  explicit DataStreamReceiveStats(PeerDelayQuery delay = {}) : delay_(std::move(delay)) {}
  int onPacket(const DataStreamPacket& packet);
  bool update(uint64_t nowMs, uint32_t uid, ReceiveQualityStats& out);
  ReceiveStat& stat() { return stat_; }
  void restart() { stat_.restart(); }

 private:
  PeerDelayQuery delay_;
  ReceiveStat stat_{kDeferMs};
};

// A remote user's audio when the receiver report is switched off.
class AudioReceiveStats {
 public:
  static constexpr uint32_t kDeferMs = 5000;
  static constexpr uint32_t kWindowMs = 1000;

  explicit AudioReceiveStats(PeerDelayQuery delay = {}) : delay_(std::move(delay)) {}
  // An audio packet record: seq, sentTs, receiveTs, payload and source.
  int onPacket(const MediaPacket& packet);
  int onFrame(const SAudioFrame& frame);
  bool update(uint64_t nowMs, uint32_t uid, ReceiveQualityStats& out,
              ReceiveQualityStats* other = nullptr, uint16_t* burst = nullptr);
  RingReceiveStat& stat() { return stat_; }

 private:
  PeerDelayQuery delay_;
  RingReceiveStat stat_{kDeferMs};
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_RECEIVE_STAT_H
