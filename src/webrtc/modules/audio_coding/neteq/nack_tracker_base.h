// The list of missing packets with their estimated timestamps and times to
// playout, from which a retransmission request is built for a round-trip
// time. Both generations share the list handling; they differ in when an
// entry counts as missing and which entries are worth a request. The list
// holds at most max_nack_list_size entries (at most 500), all within that
// many sequence numbers below the last received one, so it lives in a flat
// ring indexed by sequence number: no update and no request list allocates.
// No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NACK_TRACKER_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NACK_TRACKER_BASE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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
  // The sequence numbers worth a retransmission request, oldest first. The
  // view stays valid until the next call on this tracker.
  virtual std::span<const uint16_t> GetNackList(int64_t round_trip_time_ms) = 0;

  size_t NackListSizeForTest() const { return count_; }

 protected:
  struct NackElement {
    int64_t time_to_play_ms;
    uint32_t estimated_timestamp;
    bool is_missing;  // generation 0
  };

  NackTrackerBase();

  // Calls fn(sequence_number, element) for every entry, oldest first, until
  // fn returns false.
  template <typename Fn>
  void ForEachEntry(Fn&& fn) {
    const uint16_t span = static_cast<uint16_t>(sequence_num_last_received_rtp_ - window_begin_);
    for (uint16_t offset = 0; offset < span; ++offset) {
      const uint16_t seq = static_cast<uint16_t>(window_begin_ + offset);
      Slot& slot = ring_[seq & kRingMask];
      if (slot.used && slot.sequence_number == seq && !fn(seq, slot.element)) return;
    }
  }
  void ClearEntries();
  // The request list's storage, filled by the generation's GetNackList.
  void ClearRequests() { requests_size_ = 0; }
  void AppendRequest(uint16_t sequence_number) { requests_[requests_size_++] = sequence_number; }
  std::span<const uint16_t> Requests() const { return {requests_.data(), requests_size_}; }

  // The generation's bookkeeping for a packet newer than the last received
  // one (the list update included).
  virtual void OnNewerPacket(uint16_t sequence_number, uint32_t timestamp) = 0;
  // Inserts every number between the last received and `sequence_number`.
  void InsertMissing(uint16_t sequence_number, int samples_per_packet,
                     uint16_t upper_bound_missing, bool mark_missing);
  int64_t TimeToPlay(uint32_t timestamp) const;

  size_t requests_size_ = 0;
  uint16_t sequence_num_last_received_rtp_ = 0;
  uint32_t timestamp_last_received_rtp_ = 0;
  bool any_rtp_received_ = false;
  uint16_t sequence_num_last_decoded_rtp_ = 0;
  uint32_t timestamp_last_decoded_rtp_ = 0;
  bool any_rtp_decoded_ = false;
  int sample_rate_khz_ = 48;
  size_t max_nack_list_size_ = kNackListSizeLimit;

 private:
  static constexpr size_t kRingSize = 512;  // a power of two above the limit
  static constexpr uint16_t kRingMask = kRingSize - 1;
  static_assert(kRingSize > kNackListSizeLimit);
  struct Slot {
    NackElement element;
    uint16_t sequence_number;
    bool used;
  };

  void Erase(uint16_t sequence_number);
  // Erases every entry not newer than `sequence_number`.
  void EraseUpTo(uint16_t sequence_number);
  // Moves the window's start past leading unused slots.
  void TrimWindow();
  // Drops the entries more than max_nack_list_size_ below `last_received`
  // (the last received number or a newer one about to become it).
  void LimitNackListSize(uint16_t last_received);

  // Entries lie in [window_begin_, sequence_num_last_received_rtp_), at
  // most kNackListSizeLimit apart, each in the slot of its number's low bits.
  std::array<Slot, kRingSize> ring_{};
  uint16_t window_begin_ = 0;
  size_t count_ = 0;
  std::array<uint16_t, kNackListSizeLimit> requests_{};
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NACK_TRACKER_BASE_H
