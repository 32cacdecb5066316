// The receive side of one remote user's data stream on the classic edge
// client: duplicates removed, ordered streams (stream word above 0x3FFF)
// handed on in sequence with the packets behind a gap held, the missing
// sequence numbers scheduled for resend requests, a gap given up after
// 5000 ms and reported as stream-message error 117, and idleness detected.
//
// The cache owns no clock and no timer: its owner calls checkExpiry and
// collectNaks every 50 ms and houseKeeping every 1000 ms with the current
// time (the engine's monotonic ms clock), and sends the resend requests.
//
// Threading: main queue only; no lock.
#ifndef ZP_RTC_MEDIA_TRANSPORT_DATA_PACKET_CACHE_H
#define ZP_RTC_MEDIA_TRANSPORT_DATA_PACKET_CACHE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/resend_schedule.h"
#include "rtc/media_transport/seen_table.h"

namespace zorva::rtc {

// The stream-message error record: a gap given up (code 117) or an idle
// stream (missed and cached 0).
struct StreamErrorRecord {
  uint32_t uid = 0;
  uint16_t streamWord = 0;
  uint32_t code = 0;
  uint32_t missed = 0;
  uint32_t cached = 0;
  bool operator==(const StreamErrorRecord&) const = default;
};

// Where a cache hands its packets and its loss reports. Both are called
// from inside the cache's operations; the sink must not destroy the cache
// from them.
class DataPacketCacheSink {
 public:
  virtual ~DataPacketCacheSink() = default;
  // The engine event handler's stream-message call with the packet's uid,
  // stream word, payload and sender timestamp.
  virtual void deliverStreamMessage(const DataStreamPacket& packet) = 0;
  // The call's stream-message error signal.
  virtual void reportStreamError(const StreamErrorRecord& record) = 0;
};

class DataPacketCache {
 public:
  static constexpr uint32_t kOrderedWindow = 1000;
  static constexpr uint64_t kUnorderedMemoryMs = 10000;
  static constexpr uint32_t kLargestGap = 200;
  static constexpr uint64_t kGiveUpMs = 5000;
  static constexpr uint64_t kIdleMs = 5000;
  static constexpr size_t kNaksPerRequest = 10;
  static constexpr uint32_t kErrorCode = 117;
  static constexpr uint16_t kLastUnorderedWord = 0x3FFF;

  // `sink` must outlive the cache.
  DataPacketCache(DataPacketCacheSink& sink, uint32_t uid, uint16_t streamWord);
  DataPacketCache(const DataPacketCache&) = delete;
  DataPacketCache& operator=(const DataPacketCache&) = delete;

  // A fresh packet. 0: not taken, the caller hands it to the application;
  // 1: taken (delivered, held or dropped).
  int send(const DataStreamPacket& packet);
  // A resent packet: copied, stamped with source 2 and the current time
  // when it has no receive time, then taken like a fresh one except that
  // it never schedules resend requests. Same result.
  int sendPacket(const MediaPacket& packet);
  // The peer's last sent sequence number on this stream.
  void onStreamState(uint32_t lastSentSeq);
  void onStreamState(uint32_t lastSentSeq, uint64_t now);
  // Gives up gaps older than 5000 ms (one loss report per run) and detects
  // idleness; true tells the owner to discard the cache. After a give-up the
  // owner keeps floorSeq() for the stream's next cache (restart's `floor`);
  // an idle stream's floor is 0: the sender may begin anew.
  bool checkExpiry(uint64_t now);
  // Moves up to 10 due sequence numbers into `out` (appended) and
  // reschedules them at now + intervalMs; returns how many.
  size_t collectNaks(uint64_t now, uint16_t intervalMs, std::vector<uint32_t>& out);
  // Erases seen entries whose time has come; a partial pass stops at the
  // first entry not yet due.
  void houseKeeping(uint64_t now, bool fullSweep);
  // Back to the state of a new cache for `streamWord` (held packets dropped
  // undelivered), keeping the room the tables have grown: an owner that
  // discards a cache may take it up again for the next stream. An ordered
  // stream hands on nothing at or below `floor`.
  void restart(uint16_t streamWord, uint32_t floor = 0);

  uint32_t uid() const { return uid_; }
  uint16_t streamWord() const { return streamWord_; }
  bool ordered() const { return streamWord_ > kLastUnorderedWord; }
  uint32_t lastSeq() const { return lastSeq_; }
  uint32_t highestSeq() const { return highestSeq_; }
  // The highest number an ordered stream handed on (0: none): a loss report
  // starts the sequence anew, but never below this.
  uint32_t floorSeq() const { return floorSeq_; }
  size_t scheduledCount() const { return packets_.size(); }
  size_t cachedCount() const { return cached_.size(); }
  size_t seenCount() const { return seen_.size(); }
  bool isScheduled(uint32_t seq) const { return packets_.contains(seq); }
  // The due time of a scheduled seq; 0 when not scheduled.
  uint64_t dueTimeForTest(uint32_t seq) const;

 private:
  // The held packets in rising order of their numbers, in a ring of slots
  // that keep their payload buffers: packets behind a gap mostly join at the
  // back and leave from the front, without a node or a buffer each.
  class HeldPackets {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The i-th smallest.
    DataStreamPacket& at(size_t i) { return slots_[(head_ + i) & mask_]; }
    const DataStreamPacket& at(size_t i) const { return slots_[(head_ + i) & mask_]; }
    // The slot for `seq`: the one holding it, or a new one put in order.
    DataStreamPacket& slotFor(uint32_t seq);
    // Swaps the smallest into `out` and drops it from the ring.
    void popFront(DataStreamPacket& out);
    void clear() { head_ = size_ = 0; }

   private:
    void grow();
    std::vector<DataStreamPacket> slots_;  // a power of two of them
    size_t head_ = 0;
    size_t size_ = 0;
    size_t mask_ = 0;
  };
  static constexpr size_t kSparePayloads = 1024;

  int take(const DataStreamPacket& packet, bool fresh);
  void detectGap(uint64_t ts, uint32_t seq, bool scheduleSeq);
  void addNak(uint32_t seq, uint64_t ts);
  bool removeNak(uint32_t seq);
  void deliverCached();
  // Hands a packet the cache took to the sink.
  void handOn(const DataStreamPacket& packet);
  void flushAtEnd();
  void reportLoss(uint32_t missed, uint32_t cached);
  // Holds a copy of the packet (replacing one held under its number); its
  // payload goes into a recycled buffer.
  void hold(const DataStreamPacket& packet);
  // Takes the first held packet out for delivery.
  DataStreamPacket release();
  void recycle(DataStreamPacket& packet);

  DataPacketCacheSink& sink_;
  const uint32_t uid_;
  uint16_t streamWord_;
  FlatSeenTable seen_;
  HeldPackets cached_;
  // Payload buffers of delivered held packets, kept for the next ones.
  std::vector<std::string> sparePayloads_;
  uint32_t lastSeq_ = 0;
  uint64_t lastTs_ = 0;
  uint64_t lastActivity_ = 0;
  uint32_t highestSeq_ = 0;
  uint32_t floorSeq_ = 0;
  ResendSchedule packets_;
  std::vector<uint32_t> givenUp_;  // reused by checkExpiry
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_DATA_PACKET_CACHE_H
