// Follows a send stream's own packets from the pacer to the transport-wide
// feedback and derives the uplink loss rate and the recoverable loss rate
// (the share of adjacent acknowledged pairs in which a lost packet is
// followed by a received one).
//
// Packets are kept in sequence order, wrap-aware: 65535 is followed by 0.
// Storage is a ring that grows to the largest window seen and is then
// reused, so steady use does not allocate. Not thread-safe; the send stream
// guards it with its packet-loss lock.
#ifndef ZP_WEBRTC_AUDIO_FEEDBACK_LOSS_TRACKER_H
#define ZP_WEBRTC_AUDIO_FEEDBACK_LOSS_TRACKER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/api/transport/network_types.h"

namespace webrtc {

class FeedbackLossTracker {
 public:
  // A packet is dropped once a packet sent more than `window_ms` after it
  // gets its feedback. The rates need at least `min_acked_packets`
  // acknowledged packets and `min_acked_pairs` acknowledged adjacent pairs.
  FeedbackLossTracker(int64_t window_ms, size_t min_acked_packets, size_t min_acked_pairs);

  // A packet handed to the pacer. A number already tracked, or one not
  // newer than the newest, starts the tracker afresh.
  void OnPacketAdded(uint16_t sequence_number, int64_t send_time_ms);

  // Feedback: an arrival time of -1 (any negative) = lost. Numbers not
  // tracked are ignored. Received after lost turns the packet received;
  // every other repeat is ignored.
  void OnPacketFeedbackVector(std::span<const PacketFeedback> feedback);

  // lost / (received + lost); none below the minimum acknowledged packets.
  std::optional<float> LossRate() const;
  // recoverable pairs / acknowledged pairs; none below the minimum pairs.
  std::optional<float> RecoverableLossRate() const;

  size_t TrackedCountForTest() const { return size_; }

 private:
  enum Status : uint8_t { kUnacked = 0, kReceived = 1, kLost = 2 };
  struct Entry {
    int64_t send_time_ms;
    uint16_t sequence_number;
    Status status;
  };

  struct Counters {
    int64_t acked = 0;
    int64_t received = 0;
    int64_t lost = 0;
    int64_t pairs = 0;
    int64_t recoverable = 0;
  };

  void Reset();
  Entry& At(size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  const Entry& At(size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  // Position of `seq` in order (`oldest` is the first tracked number), or
  // none when it is not tracked. Needs a packet tracked.
  std::optional<size_t> Find(uint16_t seq, uint16_t oldest) const;
  // Applies (d = +1) or undoes (d = -1) the counters of a packet of status
  // `s` between neighbours of status `before` and `after` (kUnacked where
  // there is none).
  static void AddCounters(Counters& c, Status s, Status before, Status after, int d);
  void PopOldest();

  // Fixed after construction.
  const int64_t window_ms_;
  const size_t min_acked_packets_;
  const size_t min_acked_pairs_;

  std::vector<Entry> ring_;  // size a power of two
  size_t head_ = 0;
  size_t size_ = 0;

  Counters counters_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_FEEDBACK_LOSS_TRACKER_H
