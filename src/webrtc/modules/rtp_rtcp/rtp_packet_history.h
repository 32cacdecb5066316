// The sent packets of one stream, by sequence number, kept for
// retransmission and for redundant payloads in place of padding. Bounded to
// 9600 packets; older packets leave as later ones are stored.
//
// Thread-safe: every operation takes the history's lock.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTP_PACKET_HISTORY_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTP_PACKET_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class Clock;

enum StorageType { kDontRetransmit = 0, kAllowRetransmission = 1 };

class RtpPacketHistory {
 public:
  enum StorageMode { kDisabled = 0, kStore = 1, kStoreAndCull = 2 };
  static constexpr size_t kMaxCapacity = 9600;
  // Packets sent less than this long ago stay, whatever the RTT.
  static constexpr int64_t kMinPacketDurationMs = 1000;
  static constexpr int kPacketCullingDelayFactor = 3;

  struct PacketState {
    uint16_t rtp_sequence_number = 0;
    std::optional<int64_t> send_time_ms;
    int64_t capture_time_ms = 0;
    uint32_t ssrc = 0;
    size_t packet_size = 0;  // header + payload + padding
    int times_retransmitted = 0;
  };

  // `clock` must outlive the history. Disabled until SetHistoryMode.
  explicit RtpPacketHistory(const Clock* clock);
  RtpPacketHistory(const RtpPacketHistory&) = delete;
  RtpPacketHistory& operator=(const RtpPacketHistory&) = delete;

  // Clears the history (with a warning when it was enabled and stays so)
  // and keeps min(number, 9600) packets from now on.
  void SetHistoryMode(StorageMode mode, size_t number_to_store);
  StorageMode Mode() const;
  // -1 while unknown.
  void SetHistoryRtt(int64_t rtt_ms);

  // Takes `packet` (replacing one with its sequence number) after culling
  // what has aged out; nothing when disabled. A capture time of 0 or less
  // becomes now.
  void Store(std::unique_ptr<RtpPacketToSend> packet, StorageType type,
             std::optional<int64_t> send_time_ms);

  // The packet to send again, its send time set to now (one more
  // retransmission when it was sent before): a copy when it was stored with
  // kAllowRetransmission, else the packet itself, leaving the history.
  // Nothing when disabled, unknown, or, with `verify_rtt`, when it was
  // retransmitted less than an RTT ago.
  std::unique_ptr<RtpPacketToSend> TakeForSend(uint16_t sequence_number, bool verify_rtt);
  // The same checks without changing anything.
  std::optional<PacketState> GetState(uint16_t sequence_number, bool verify_rtt) const;
  // A copy of the packet whose size is closest to `size` (the first in
  // sequence-number order among equals); nothing below 50 bytes or when
  // empty.
  std::unique_ptr<RtpPacketToSend> BestFitCopy(size_t size) const;

  size_t SizeForTest() const;

 private:
  struct StoredPacket {
    std::optional<int64_t> send_time_ms;
    int times_retransmitted = 0;
    StorageType storage_type = kDontRetransmit;
    std::unique_ptr<RtpPacketToSend> packet;
  };
  using Map = std::map<uint16_t, StoredPacket>;

  void Cull(int64_t now_ms);
  void Remove(Map::iterator it);
  bool VerifyRtt(const StoredPacket& stored, int64_t now_ms) const;
  static PacketState StateOf(const StoredPacket& stored);

  const Clock* const clock_;
  rtc::CriticalSection lock_;
  // Guarded by lock_.
  StorageMode mode_ = kDisabled;
  size_t number_to_store_ = 0;
  int64_t rtt_ms_ = -1;
  Map packets_;
  std::optional<uint16_t> oldest_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTP_PACKET_HISTORY_H
