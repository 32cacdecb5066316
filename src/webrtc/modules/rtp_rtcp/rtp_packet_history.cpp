/*
 * Holds sent packets in a map ordered by sequence number, with oldest_ marking where culling
 * starts, since once the 16-bit numbers wrap the map's first key need not be the oldest. Store
 * culls from oldest_ forward before it inserts, so packets leave on a store, on a mode change or
 * when TakeForSend gives one away. The RTT set from outside stretches how long packets stay and
 * limits how soon one can be sent again. The private helpers that touch this state expect lock_ to
 * be held already.
 */
#include "webrtc/modules/rtp_rtcp/rtp_packet_history.h"

#include <algorithm>
#include <utility>

#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc {

RtpPacketHistory::RtpPacketHistory(const Clock* clock) : clock_(clock) {}

void RtpPacketHistory::SetHistoryMode(StorageMode mode, size_t number_to_store) {
  rtc::CritScope scope(&lock_);
  if (mode != kDisabled && mode_ != kDisabled) {
    RTC_LOG(Warning, "Purging packet history in order to re-set status.");
  }
  packets_.clear();
  oldest_.reset();
  mode_ = mode;
  number_to_store_ = std::min(number_to_store, kMaxCapacity);
}

RtpPacketHistory::StorageMode RtpPacketHistory::Mode() const {
  rtc::CritScope scope(&lock_);
  return mode_;
}

void RtpPacketHistory::SetHistoryRtt(int64_t rtt_ms) {
  rtc::CritScope scope(&lock_);
  rtt_ms_ = rtt_ms;
}

void RtpPacketHistory::Store(std::unique_ptr<RtpPacketToSend> packet, StorageType type,
                             std::optional<int64_t> send_time_ms) {
  if (!packet) return;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  rtc::CritScope scope(&lock_);
  if (mode_ == kDisabled) return;
  Cull(now_ms);
  const uint16_t seq = packet->SequenceNumber();
  if (packet->capture_time_ms <= 0) packet->capture_time_ms = now_ms;
  StoredPacket& stored = packets_[seq];
  stored.send_time_ms = send_time_ms;
  stored.times_retransmitted = 0;
  stored.storage_type = type;
  stored.packet = std::move(packet);
  if (!oldest_) oldest_ = seq;
}

void RtpPacketHistory::Cull(int64_t now_ms) {
  // With an RTT of 500 ms this is 1500 ms; the unknown RTT of -1 gives -3, so the 1000 ms floor
  // applies.
  const int64_t packet_duration_ms =
      std::max(kPacketCullingDelayFactor * rtt_ms_, kMinPacketDurationMs);
  while (!packets_.empty() && oldest_) {
    auto it = packets_.find(*oldest_);
    if (it == packets_.end()) break;  // not reached: oldest_ always names a held packet
    // At capacity the oldest goes even if it is recent or was never sent, so the insert that
    // follows cannot exceed 9600.
    if (packets_.size() >= kMaxCapacity) {
      Remove(it);
      continue;
    }
    const StoredPacket& stored = it->second;
    // An unsent or recent oldest packet ends the pass, and those behind it stay too.
    if (!stored.send_time_ms || now_ms < *stored.send_time_ms + packet_duration_ms) break;
    // With a duration of 1500 ms, kStoreAndCull drops a packet 4500 ms after its send even when
    // fewer than number_to_store_ are held.
    const bool aged_out =
        mode_ == kStoreAndCull &&
        now_ms >= *stored.send_time_ms + kPacketCullingDelayFactor * packet_duration_ms;
    if (packets_.size() < number_to_store_ && !aged_out) break;
    Remove(it);
  }
}

void RtpPacketHistory::Remove(Map::iterator it) {
  const bool was_oldest = oldest_ && *oldest_ == it->first;
  auto next = packets_.erase(it);
  if (!was_oldest) return;
  if (packets_.empty()) {
    oldest_.reset();
    return;
  }
  // Map order follows age except at the wrap: with 65535, 0 and 1 held, removing 65535 finds no
  // next key and goes on at 0.
  oldest_ = next != packets_.end() ? next->first : packets_.begin()->first;
}

// A first retransmission is not held back, as the count is still 0; after it, one RTT must pass
// since the last send.
bool RtpPacketHistory::VerifyRtt(const StoredPacket& stored, int64_t now_ms) const {
  return !(stored.send_time_ms && stored.times_retransmitted > 0 &&
           now_ms < *stored.send_time_ms + rtt_ms_);
}

RtpPacketHistory::PacketState RtpPacketHistory::StateOf(const StoredPacket& stored) {
  PacketState state;
  state.rtp_sequence_number = stored.packet->SequenceNumber();
  state.send_time_ms = stored.send_time_ms;
  state.capture_time_ms = stored.packet->capture_time_ms;
  state.ssrc = stored.packet->Ssrc();
  state.packet_size = stored.packet->size();
  state.times_retransmitted = stored.times_retransmitted;
  return state;
}

std::unique_ptr<RtpPacketToSend> RtpPacketHistory::TakeForSend(uint16_t sequence_number,
                                                               bool verify_rtt) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  rtc::CritScope scope(&lock_);
  if (mode_ == kDisabled) return nullptr;
  auto it = packets_.find(sequence_number);
  if (it == packets_.end()) return nullptr;
  StoredPacket& stored = it->second;
  if (verify_rtt && !VerifyRtt(stored, now_ms)) return nullptr;
  // A packet stored without a send time goes out for the first time here, so that send is not
  // counted.
  if (stored.send_time_ms) ++stored.times_retransmitted;
  stored.send_time_ms = now_ms;
  if (stored.storage_type == kAllowRetransmission)
    return std::make_unique<RtpPacketToSend>(*stored.packet);
  // Moved out first, because Remove destroys the entry.
  std::unique_ptr<RtpPacketToSend> packet = std::move(stored.packet);
  Remove(it);
  return packet;
}

std::optional<RtpPacketHistory::PacketState> RtpPacketHistory::GetState(uint16_t sequence_number,
                                                                        bool verify_rtt) const {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  rtc::CritScope scope(&lock_);
  if (mode_ == kDisabled) return std::nullopt;
  const auto it = packets_.find(sequence_number);
  if (it == packets_.end()) return std::nullopt;
  if (verify_rtt && !VerifyRtt(it->second, now_ms)) return std::nullopt;
  return StateOf(it->second);
}

std::unique_ptr<RtpPacketToSend> RtpPacketHistory::BestFitCopy(size_t size) const {
  rtc::CritScope scope(&lock_);
  if (size < 50 || packets_.empty()) return nullptr;
  const RtpPacketToSend* best = nullptr;
  size_t best_diff = 0;
  for (const auto& [seq, stored] : packets_) {
    const size_t packet_size = stored.packet->size();
    // The sizes are unsigned, so the smaller is taken from the larger; a plain difference could
    // wrap.
    const size_t diff = packet_size > size ? packet_size - size : size - packet_size;
    if (!best || diff < best_diff) {
      best = stored.packet.get();
      best_diff = diff;
      if (diff == 0) break;
    }
  }
  return std::make_unique<RtpPacketToSend>(*best);
}

size_t RtpPacketHistory::SizeForTest() const {
  rtc::CritScope scope(&lock_);
  return packets_.size();
}

}  // namespace webrtc
