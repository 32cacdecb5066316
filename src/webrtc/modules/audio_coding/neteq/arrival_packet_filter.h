// Generation 0's arrival packet filter: a short window of packets with their
// arrival delay relative to the window's first packet; the spread of those
// delays, trimmed by a target loss percentage at both ends, is an
// inter-arrival estimate in packets that the delay manager uses in place of
// the measured one. Off while its window is 0. Times are the caller's
// (the delay manager's tick-timer stopwatch); no clock is read. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_ARRIVAL_PACKET_FILTER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_ARRIVAL_PACKET_FILTER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace webrtc::neteq0 {

class ArrivalPacketFilter {
 public:
  struct ArrivalEntry {
    int64_t arrival_ms = 0;
    int64_t index = 0;  // the packet index of the update that added it
    int64_t unwrapped_timestamp = 0;
    int64_t relative_delay_ms = 0;
  };

  ArrivalPacketFilter();
  virtual ~ArrivalPacketFilter();

  // One received packet. The spread in packets, or -1 while the filter is
  // off, the window is too short, the history was just reset, or the packet
  // length or sample rate is 0 or below. The sequence number is not used.
  virtual int Update(int packet_len_ms, int sample_rate_hz, uint16_t sequence_number,
                     int64_t now_ms, uint32_t timestamp);
  // A window of 0 or below turns the filter off; its state stays.
  virtual void SetConfig(int filter_target_loss, int max_filter_window, int max_exceed_time_ms,
                         int max_filter_dup_num);
  virtual bool IsEnabled() const { return max_filter_window_ > 0; }

  size_t HistorySizeForTest() const { return history_.size(); }
  // Relative delays in ascending order.
  std::vector<int64_t> SortedDelaysForTest() const;

 private:
  // RTP timestamps to 64 bits, both ways across a wrap-around.
  int64_t UnwrapTimestamp(uint32_t timestamp);
  void ClearHistory();
  void RemoveEntry(int64_t index);

  int64_t base_timestamp_ = -1;
  int64_t base_arrival_ms_ = -1;
  int64_t last_unwrapped_timestamp_;
  std::optional<uint32_t> last_timestamp_value_;
  int64_t packet_index_ = 0;
  std::deque<ArrivalEntry> history_;  // oldest first
  int64_t alternate_counter_ = 0;
  // Ascending by relative delay; a new entry goes before equal delays.
  std::vector<ArrivalEntry> sorted_;
  int filter_target_loss_ = 6;
  int max_filter_window_ = 0;
  int max_filter_dup_num_ = 3;
  int max_jitter_ms_ = 2000;
  int max_exceed_time_ms_ = 500;
  int64_t last_low_index_ = 0;
  int64_t last_high_index_ = 0;
  int64_t dup_count_ = 0;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_ARRIVAL_PACKET_FILTER_H
