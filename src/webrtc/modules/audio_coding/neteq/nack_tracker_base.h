// The list of missing packets with their estimated timestamps and times to
// playout, from which a retransmission request is built for a round-trip
// time. Both generations share the list handling; they differ in when an
// entry counts as missing and which entries are worth a request. The list
// holds at most max_nack_list_size entries (at most 500). No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NACK_TRACKER_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NACK_TRACKER_BASE_H

#include <cstdint>
#include <map>
#include <vector>

namespace webrtc::neteq_shared {

class NackTrackerBase {
 public:
  static constexpr size_t kNackListSizeLimit = 500;

  virtual ~NackTrackerBase();

  void UpdateSampleRate(int sample_rate_hz);
  // A received packet (in any order).
  void UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp);
  // A decoded packet; the same or an older number means 10 ms of playout
  // passed without a new packet.
  void UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp);
  // 1 to 500 (fatal check otherwise).
  void SetMaxNackListSize(size_t max_nack_list_size);
  virtual void Reset();
  virtual std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) = 0;

  size_t NackListSizeForTest() const { return nack_list_.size(); }

 protected:
  struct NackElement {
    int64_t time_to_play_ms;
    uint32_t estimated_timestamp;
    bool is_missing;  // generation 0
  };
  struct SequenceNumberOlder {
    bool operator()(uint16_t a, uint16_t b) const;
  };
  using NackList = std::map<uint16_t, NackElement, SequenceNumberOlder>;

  NackTrackerBase();

  // The generation's bookkeeping for a packet newer than the last received
  // one (the list update included).
  virtual void OnNewerPacket(uint16_t sequence_number, uint32_t timestamp) = 0;
  // Inserts every number between the last received and `sequence_number`.
  void InsertMissing(uint16_t sequence_number, int samples_per_packet,
                     uint16_t upper_bound_missing, bool mark_missing);
  int64_t TimeToPlay(uint32_t timestamp) const;

  NackList nack_list_;
  uint16_t sequence_num_last_received_rtp_ = 0;
  uint32_t timestamp_last_received_rtp_ = 0;
  bool any_rtp_received_ = false;
  uint16_t sequence_num_last_decoded_rtp_ = 0;
  uint32_t timestamp_last_decoded_rtp_ = 0;
  bool any_rtp_decoded_ = false;
  int sample_rate_khz_ = 48;
  size_t max_nack_list_size_ = kNackListSizeLimit;

 private:
  void LimitNackListSize();
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NACK_TRACKER_BASE_H
