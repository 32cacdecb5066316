/*
 * Scales timestamps by accumulating steps: ToInternal moves a pair of matching reference points
 * with each scaled packet, and ToExternal measures from that pair, so it depends on the packets
 * converted before.
 */
#include "webrtc/modules/audio_coding/neteq/timestamp_scaler.h"

namespace webrtc::neteq_shared {

uint32_t TimestampScaler::ToInternal(uint32_t external_timestamp, uint8_t rtp_payload_type) {
  const DecoderInfo* info = decoder_database_.GetDecoderInfo(rtp_payload_type);
  if (info == nullptr) return external_timestamp;
  // Comfort noise and DTMF leave the ratio alone, so they stay on the timeline of the audio around
  // them.
  if (!info->IsComfortNoise() && !info->IsDtmf()) {
    numerator_ = info->SampleRateHz();
    denominator_ = info->GetFormat().clockrate_hz;
    if (denominator_ == 0) denominator_ = numerator_;
  }
  if (numerator_ == denominator_ || denominator_ == 0) return external_timestamp;
  if (!first_packet_received_) {
    external_ref_ = external_timestamp;
    internal_ref_ = external_timestamp;
    first_packet_received_ = true;
  }
  // The wrap-around difference: a step across the RTP wrap is small.
  const int64_t external_diff = static_cast<int32_t>(external_timestamp - external_ref_);
  // With a 16000 Hz decoder and an 8000 Hz RTP clock, a step of 160 becomes 320. The 64-bit
  // product cannot overflow, and a negative step from a reordered packet moves the reference back.
  internal_ref_ += static_cast<uint32_t>(external_diff * numerator_ / denominator_);
  external_ref_ = external_timestamp;
  return internal_ref_;
}

void TimestampScaler::ToInternal(Packet* packet) {
  if (packet) packet->timestamp = ToInternal(packet->timestamp, packet->payload_type);
}

void TimestampScaler::ToInternal(PacketList* packet_list) {
  for (Packet& packet : *packet_list) ToInternal(&packet);
}

uint32_t TimestampScaler::ToExternal(uint32_t internal_timestamp) const {
  if (!first_packet_received_ || numerator_ == denominator_ || numerator_ == 0) {
    return internal_timestamp;
  }
  const int64_t internal_diff = static_cast<int32_t>(internal_timestamp - internal_ref_);
  return external_ref_ + static_cast<uint32_t>(internal_diff * denominator_ / numerator_);
}

}  // namespace webrtc::neteq_shared
