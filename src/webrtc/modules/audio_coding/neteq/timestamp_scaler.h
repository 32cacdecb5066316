// Converts RTP timestamps between a payload's RTP clock and its decoder's
// sample clock, for codecs whose two rates differ. Steps between packets
// are taken with 32-bit wrap-around, so scaled timestamps run on smoothly
// across an RTP wrap. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_TIMESTAMP_SCALER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_TIMESTAMP_SCALER_H

#include <cstdint>

#include "webrtc/modules/audio_coding/neteq/decoder_database_base.h"

namespace webrtc::neteq_shared {

class TimestampScaler {
 public:
  // `decoder_database` must outlive the scaler.
  explicit TimestampScaler(const DecoderDatabaseBase& decoder_database)
      : decoder_database_(decoder_database) {}
  virtual ~TimestampScaler() = default;
  TimestampScaler(const TimestampScaler&) = delete;
  TimestampScaler& operator=(const TimestampScaler&) = delete;

  // The next scaled payload starts a new reference.
  virtual void Reset() { first_packet_received_ = false; }
  // The decoder-clock timestamp of an RTP timestamp of `rtp_payload_type`;
  // unchanged for unregistered types and equal rates. Comfort noise and
  // DTMF keep the previous payload's ratio.
  virtual uint32_t ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type);
  // The packet's timestamp (or every packet's) to the decoder clock.
  virtual void ToInternal(Packet* packet);
  virtual void ToInternal(PacketList* packet_list);
  // The RTP timestamp of a decoder-clock timestamp, by the last ratio.
  virtual uint32_t ToExternal(uint32_t internal_timestamp) const;

 private:
  bool first_packet_received_ = false;
  int numerator_ = 1;
  int denominator_ = 1;
  uint32_t external_ref_ = 0;
  uint32_t internal_ref_ = 0;
  const DecoderDatabaseBase& decoder_database_;
};

}  // namespace webrtc::neteq_shared

namespace webrtc::neteq0 {
using neteq_shared::TimestampScaler;
}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_TIMESTAMP_SCALER_H
