/*
 * Keeps the missing sequence numbers in a ring, between a window start and the last received
 * number. Received packets erase their own entry and, when newer, let the generation's hook add
 * the gap before the window's end moves. Decoded packets erase entries from the front and refresh
 * the times to playout, or count them down by 10 ms when nothing new was decoded. Slots carry
 * their full number, because numbers 512 apart share one.
 */
#include "webrtc/modules/audio_coding/neteq/nack_tracker_base.h"

#include "webrtc/modules/audio_coding/neteq/packet.h"
#include "webrtc/rtc_base/checks.h"

namespace webrtc::neteq_shared {

NackTrackerBase::NackTrackerBase() = default;
NackTrackerBase::~NackTrackerBase() = default;

void NackTrackerBase::UpdateSampleRate(int sample_rate_hz) {
  // Lower rates are ignored, which keeps the divisor in TimeToPlay above zero. The division
  // truncates, so 44100 Hz counts as 44.
  if (sample_rate_hz >= 1000) sample_rate_khz_ = sample_rate_hz / 1000;
}

void NackTrackerBase::UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp) {
  // The first packet has no predecessor and so no gap: the window starts empty at its number. It
  // also stands in as the decoding reference until a packet is decoded, with any_rtp_decoded_ left
  // false so that the first decoded packet is accepted whatever its number.
  if (!any_rtp_received_) {
    sequence_num_last_received_rtp_ = sequence_number;
    timestamp_last_received_rtp_ = timestamp;
    window_begin_ = sequence_number;
    any_rtp_received_ = true;
    if (!any_rtp_decoded_) {
      sequence_num_last_decoded_rtp_ = sequence_number;
      timestamp_last_decoded_rtp_ = timestamp;
    }
    return;
  }
  if (sequence_number == sequence_num_last_received_rtp_) return;
  // A late packet fills its own gap here, and the next check then returns without moving the
  // last-received fields.
  Erase(sequence_number);
  if (IsNewerSequenceNumber(sequence_num_last_received_rtp_, sequence_number)) return;
  // The hook and the size limit both read the old last-received values, so these may change only
  // after the two calls.
  OnNewerPacket(sequence_number, timestamp);
  LimitNackListSize(sequence_number);
  sequence_num_last_received_rtp_ = sequence_number;
  timestamp_last_received_rtp_ = timestamp;
}

void NackTrackerBase::InsertMissing(uint16_t sequence_number, int samples_per_packet,
                                    uint16_t upper_bound_missing, bool mark_missing) {
  // Make room first: the entries that the size limit drops once
  // `sequence_number` is the last received may share slots with new ones.
  LimitNackListSize(sequence_number);
  const uint16_t last = sequence_num_last_received_rtp_;
  // Numbers that the size limit would drop right away are not inserted.
  const uint16_t first_kept =
      static_cast<uint16_t>(sequence_number - static_cast<uint16_t>(max_nack_list_size_));
  uint16_t first = static_cast<uint16_t>(last + 1);
  // With 100 last received, packet 1000 and a limit of 500, insertion starts at 500 instead of
  // 101. That gives 500 entries, which cannot collide in 512 slots.
  if (IsNewerSequenceNumber(first_kept, first)) first = first_kept;
  for (uint16_t n = first; IsNewerSequenceNumber(sequence_number, n); ++n) {
    // Assumes evenly spaced packets: two past the last one at 960 units each gives its timestamp
    // plus 1920, modulo 2^32.
    const uint32_t estimated = static_cast<uint32_t>(static_cast<uint16_t>(n - last)) *
                                   static_cast<uint32_t>(samples_per_packet) +
                               timestamp_last_received_rtp_;
    const bool missing = mark_missing && IsNewerSequenceNumber(upper_bound_missing, n);
    Slot& slot = ring_[n & kRingMask];
    if (!slot.used) ++count_;
    slot = Slot{NackElement{TimeToPlay(estimated), estimated, missing}, n, true};
  }
}

void NackTrackerBase::UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp) {
  // The first decoded packet passes whatever its number; after that, an equal or older one falls
  // through to the 10 ms countdown.
  if (!any_rtp_decoded_ || IsNewerSequenceNumber(sequence_number, sequence_num_last_decoded_rtp_)) {
    sequence_num_last_decoded_rtp_ = sequence_number;
    timestamp_last_decoded_rtp_ = timestamp;
    any_rtp_decoded_ = true;
    EraseUpTo(sequence_number);
    // The decoding reference has just moved, so the times of the remaining entries are computed
    // afresh from their estimated timestamps.
    ForEachEntry([this](uint16_t, NackElement& element) {
      element.time_to_play_ms = TimeToPlay(element.estimated_timestamp);
      return true;
    });
    return;
  }
  // No new packet was decoded: 10 ms of playout went by. The entries due
  // within them go from the front.
  bool front = true;
  // Times of 10 and 30 ms become an erased entry and one of 20. After the first survivor, later
  // entries are counted down even if they are due. Erase leaves window_begin_ alone, which this
  // walk still reads, so TrimWindow has to wait until the walk ends.
  ForEachEntry([this, &front](uint16_t seq, NackElement& element) {
    if (front && element.time_to_play_ms <= 10) {
      Erase(seq);
      return true;
    }
    front = false;
    element.time_to_play_ms -= 10;
    return true;
  });
  TrimWindow();
  // Moves the reference by the same 10 ms, 480 units at 48 kHz, so that entries inserted later are
  // timed on the same scale as those counted down.
  timestamp_last_decoded_rtp_ += static_cast<uint32_t>(10 * sample_rate_khz_);
}

void NackTrackerBase::Erase(uint16_t sequence_number) {
  Slot& slot = ring_[sequence_number & kRingMask];
  // The number is compared because the slot may belong to another one with the same low bits;
  // count_ drops only for a real removal.
  if (slot.used && slot.sequence_number == sequence_number) {
    slot.used = false;
    --count_;
  }
}

void NackTrackerBase::EraseUpTo(uint16_t sequence_number) {
  // From the front, as far as the entries are not newer: the list is in
  // playout order, so the first newer entry ends the run.
  ForEachEntry([this, sequence_number](uint16_t seq, NackElement&) {
    if (IsNewerSequenceNumber(seq, sequence_number)) return false;
    Erase(seq);
    return true;
  });
  TrimWindow();
}

void NackTrackerBase::TrimWindow() {
  // Stops at the first live entry, or at the last received number, where the window is empty.
  while (window_begin_ != sequence_num_last_received_rtp_) {
    const Slot& slot = ring_[window_begin_ & kRingMask];
    if (slot.used && slot.sequence_number == window_begin_) return;
    ++window_begin_;
  }
}

void NackTrackerBase::ClearEntries() {
  ForEachEntry([this](uint16_t seq, NackElement&) {
    Erase(seq);
    return true;
  });
  window_begin_ = sequence_num_last_received_rtp_;
}

void NackTrackerBase::LimitNackListSize(uint16_t last_received) {
  // Forward distances only: `last_received` is at or after the last
  // received number, which is at or after the window's start.
  const uint16_t reach = static_cast<uint16_t>(last_received - window_begin_);
  // For a window start of 100, an incoming 700 and a limit of 500, the reach is 600, so 100 to 199
  // are dropped and the window starts at 200.
  if (reach <= max_nack_list_size_) return;
  const uint16_t drop = static_cast<uint16_t>(reach - max_nack_list_size_);
  const uint16_t span = static_cast<uint16_t>(sequence_num_last_received_rtp_ - window_begin_);
  // Entries exist only below the old last-received number, so a large jump stops erasing there.
  // The window start may then pass that number until the caller stores the new one.
  for (uint16_t offset = 0; offset < drop && offset < span; ++offset) {
    Erase(static_cast<uint16_t>(window_begin_ + offset));
  }
  window_begin_ = static_cast<uint16_t>(window_begin_ + drop);
}

void NackTrackerBase::SetMaxNackListSize(size_t max_nack_list_size) {
  constexpr size_t kNackListSizeLimitLocal = kNackListSizeLimit;
  RTC_CHECK(max_nack_list_size > 0);
  RTC_CHECK(max_nack_list_size <= kNackListSizeLimitLocal);
  max_nack_list_size_ = max_nack_list_size;
  // A lowered limit takes effect at once and drops the oldest entries.
  LimitNackListSize(sequence_num_last_received_rtp_);
}

void NackTrackerBase::Reset() {
  // Has to come first: the walk is bounded by window_begin_ and the last received number, and
  // zeroing those beforehand would leave slots marked as used. The configured maximum list size
  // survives a reset.
  ClearEntries();
  sequence_num_last_received_rtp_ = 0;
  timestamp_last_received_rtp_ = 0;
  window_begin_ = 0;
  any_rtp_received_ = false;
  sequence_num_last_decoded_rtp_ = 0;
  timestamp_last_decoded_rtp_ = 0;
  any_rtp_decoded_ = false;
  sample_rate_khz_ = 48;
  requests_size_ = 0;
}

int64_t NackTrackerBase::TimeToPlay(uint32_t timestamp) const {
  // Unsigned subtraction keeps the distance right when the timestamp wraps; 960 units ahead at 48
  // kHz is 20 ms.
  const uint32_t ahead = timestamp - timestamp_last_decoded_rtp_;
  return static_cast<int64_t>(ahead) / sample_rate_khz_;
}

}  // namespace webrtc::neteq_shared
