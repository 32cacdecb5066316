// The ids of one side's outgoing streams, and the delay before the id of a
// destroyed stream is used again, so that late frames of an old stream are
// not taken for a new one's.
#ifndef ZP_NYT_NETWORK_STREAM_ID_MANAGER_H
#define ZP_NYT_NETWORK_STREAM_ID_MANAGER_H

#include <cstdint>
#include <deque>
#include <utility>

namespace zorva::nyt {

class StreamIdManager {
 public:
  static constexpr int64_t kReuseDelay = 10000000;  // µs
  static constexpr uint32_t kMaxIdsPerSide = 30000;
  static constexpr uint32_t kExpandStep = 50;

  // Perspective 1 (server) uses odd ids from 1, any other even ids from 2.
  explicit StreamIdManager(int perspective);

  // The next id: fresh ones before retired ones, a retired one only when it
  // is 10 s old (or when every id of the side exists). False when none is
  // left.
  std::pair<bool, uint16_t> Allocate(int64_t now);
  // The id of a destroyed stream, usable again from now + 10 s.
  void Retire(uint16_t id, int64_t now) { available_.emplace_back(id, now); }

  uint16_t largest_id() const { return largest_id_; }
  size_t available_count() const { return available_.size(); }

 private:
  void Expand(uint32_t n);

  uint16_t largest_id_;
  // (id, retirement time; 0 for an id never used), front first.
  std::deque<std::pair<uint16_t, int64_t>> available_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_STREAM_ID_MANAGER_H
