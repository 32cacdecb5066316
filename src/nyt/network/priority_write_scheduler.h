// Which stream of a session writes next. Streams register with a priority
// from 0 (first) to 8 (last) and mark themselves ready when they have data;
// the session pops ready streams in priority order. Kind 0 serves a level
// first in, first out (round robin for streams that mark themselves ready
// again); kind 1 serves the stream of a level that has written the fewest
// bytes, letting an idle stream start at most 1400 bytes behind the busiest.
//
// Thread: the session's; called only by it.
#ifndef ZP_NYT_NETWORK_PRIORITY_WRITE_SCHEDULER_H
#define ZP_NYT_NETWORK_PRIORITY_WRITE_SCHEDULER_H

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace zorva::nyt {

class PriorityWriteScheduler {
 public:
  static constexpr uint8_t kLevels = 9;
  static constexpr uint8_t kLowestPriority = 8;
  static constexpr uint64_t kCatchUpQuantum = 1400;

  // Kind 0 or 1; null for any other kind.
  static std::unique_ptr<PriorityWriteScheduler> Create(int kind);
  explicit PriorityWriteScheduler(int kind);

  // Misuse (an id registered twice, an unregistered id where one is needed)
  // is logged as a failed check and otherwise ignored.
  void RegisterStream(uint16_t id, uint8_t priority);
  void UnregisterStream(uint16_t id);
  void UpdateStreamPriority(uint16_t id, uint8_t priority);
  // The id in the low 16 bits, the priority above; id 0 with priority 8
  // (and a failed-check line) when nothing is ready.
  uint32_t PopNextReadyStream();
  uint32_t PopNextReadyStreamAndPriority() { return PopNextReadyStream(); }
  void MarkStreamReady(uint16_t id, uint64_t bytes, bool add_to_front);
  void MarkStreamNotReady(uint16_t id);
  bool IsStreamRegistered(uint16_t id) const { return streams_.count(id) != 0; }
  // 8 for an unregistered id.
  uint8_t GetStreamPriority(uint16_t id) const;
  bool ShouldYield(uint16_t id) const;
  bool HasReadyStreams() const { return ready_count_ != 0; }
  size_t NumReadyStreams() const { return ready_count_; }
  bool IsStreamReady(uint16_t id) const;
  size_t NumRegisteredStreams() const { return streams_.size(); }
  std::string ToString() const;
  // Every registered stream grouped by priority 0 to 8.
  std::vector<uint16_t> GetStreamsInPriorityOrder() const;
  void Clear();

  int kind() const { return kind_; }
  uint64_t written_bytes_for_test(uint16_t id) const;
  uint64_t high_mark_for_test(uint8_t priority) const { return levels_[priority].high_mark; }

 private:
  struct Record {
    uint8_t priority = kLowestPriority;
    bool ready = false;
    uint16_t id = 0;
    uint64_t written = 0;
    // Kind 1: the key the record was entered with.
    uint64_t ready_written = 0;
    uint64_t ready_order = 0;
  };
  // (written bytes at entry, entry order, id): smallest first, equals in
  // order of entry.
  using OrderedKey = std::tuple<uint64_t, uint64_t, uint16_t>;
  struct Level {
    std::deque<uint16_t> ring;  // kind 0
    std::set<OrderedKey> ordered;  // kind 1
    // A node taken out of `ordered`, kept for the next entry: a stream that
    // is served and enters again on every write allocates nothing.
    std::set<OrderedKey>::node_type spare;
    uint64_t high_mark = 0;
    bool empty() const { return ring.empty() && ordered.empty(); }
  };

  void Enter(Record& record, bool add_to_front);
  // False when the record was not found in its level.
  bool Leave(Record& record);
  // The id that would be served next from a non-empty level.
  uint16_t Front(const Level& level) const;

  const int kind_;
  size_t ready_count_ = 0;
  std::array<Level, kLevels> levels_;
  std::unordered_map<uint16_t, Record> streams_;
  uint64_t entry_counter_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PRIORITY_WRITE_SCHEDULER_H
