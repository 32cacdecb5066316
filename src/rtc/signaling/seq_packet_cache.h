// Recent packets kept by 16-bit sequence number, so that a resend request
// from an edge server can be answered from what was sent.
//
// `SeqTable` is first-in first-out by first insertion: re-storing a sequence
// replaces its entry in place and keeps its age; a new sequence beyond the
// capacity evicts the oldest. Insert, eviction and lookup are constant time.
//
// Threading: none of these lock; their owners use them on the main queue.
#ifndef ZP_RTC_SIGNALING_SEQ_PACKET_CACHE_H
#define ZP_RTC_SIGNALING_SEQ_PACKET_CACHE_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "rtc/call/data_stream_handler.h"
#include "rtc/media_transport/data_stream_packet.h"

namespace zorva::rtc {

struct audio_packet_t;

inline constexpr size_t kSeqTableCapacity = 300;
// Longer payloads are never kept.
inline constexpr size_t kSeqCacheMaxPayload = 1500;

template <typename Entry>
class SeqTable {
 public:
  explicit SeqTable(size_t capacity = kSeqTableCapacity) : capacity_(capacity) {
    index_.max_load_factor(1.0f);
  }

  void insert(uint16_t seq, Entry&& entry) {
    if (auto it = index_.find(seq); it != index_.end()) {
      it->second->second = std::move(entry);
      return;
    }
    if (order_.size() >= capacity_ && !order_.empty()) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(seq, std::move(entry));
    index_.emplace(seq, std::prev(order_.end()));
  }

  // Null when the sequence is not held. Valid until the next insert.
  const Entry* find(uint16_t seq) const {
    auto it = index_.find(seq);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }
  // The oldest sequence held; only meaningful when not empty.
  uint16_t oldestForTest() const { return order_.front().first; }

 private:
  using Order = std::list<std::pair<uint16_t, Entry>>;
  size_t capacity_;
  Order order_;
  std::unordered_map<uint16_t, typename Order::iterator> index_;
};

// Older-format audio records by sequence. Nothing reads them back; the call
// keeps one when audio resending is configured.
class SeqPacketCache {
 public:
  struct Entry {
    uint64_t timestamp = 0;
    uint32_t ts = 0;
    uint16_t seq = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    std::string payload;
  };

  virtual ~SeqPacketCache() = default;
  // Always 0, so the owner's handler list goes on. Records of type 0 and
  // payloads above 1500 bytes are not kept.
  virtual int store(const audio_packet_t& packet);

  const SeqTable<Entry>& tableForTest() const { return table_; }

 private:
  SeqTable<Entry> table_;
};

// The sent-packet table of a call's data streams: the outbound handler of
// kind 3 of the data-stream handler. Only streams whose word has bit 15 set
// (the ordered ones) are kept, 300 packets per stream.
class StreamSeqPacketCache : public DataStreamReceiver {
 public:
  struct Entry {
    uint16_t streamWord = 0;
    uint64_t timestamp = 0;
    uint16_t seq = 0;
    std::string payload;
  };

  // Always 0: the packet goes on to be sent.
  virtual int store(const DataStreamPacket& packet);
  // Outbound entry of the data-stream handler: stores.
  int onDataStreamPacket(DataStreamPacket& packet) override { return store(packet); }
  // Always 1, nothing else.
  int onLegacyDataStreamPacket(DataStreamPacket&) override { return 1; }

  // True with `out`'s stream word, sequence, timestamp and payload filled;
  // false with `out` untouched when the stream or the sequence is not held.
  bool lookup(uint16_t streamWord, uint16_t seq, DataStreamPacket& out) const;

  size_t streamCountForTest() const { return tables_.size(); }
  size_t sizeForTest(uint16_t streamWord) const;

 private:
  std::unordered_map<uint16_t, SeqTable<Entry>> tables_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_SEQ_PACKET_CACHE_H
