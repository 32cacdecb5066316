// Generation 1's packet buffer: a flush counts its packets as discarded and
// is reported to the statistics; packets carry their RTP arrival information.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_PACKET_BUFFER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_PACKET_BUFFER_H

#include "webrtc/modules/audio_coding/neteq-new/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq/packet_buffer_base.h"

namespace webrtc::neteq1 {

using neteq_shared::Packet;
using neteq_shared::PacketList;
using neteq_shared::TickTimer;

class PacketBuffer : public neteq_shared::PacketBufferBase {
 public:
  PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer)
      : PacketBufferBase(max_number_of_packets, tick_timer,
                         Options{.merge_payload_type_80 = false,
                                 .flush_counts_discards = true,
                                 .trace_sample_count = false}) {}

  // `stats` is required.
  virtual void Flush(neteq_shared::DiscardStatistics* stats) { FlushBuffer(stats); }
  // kOK, kFlushed or kInvalidPacket. The decoding state (last decoded
  // length, rate, target level) is taken for the buffer's flush decisions,
  // which flush only when full.
  virtual int InsertPacket(Packet&& packet, neteq_shared::DiscardStatistics* stats,
                           size_t /*last_decoded_length*/, size_t /*sample_rate*/,
                           int /*target_level_ms*/, const DecoderDatabase& decoder_database) {
    return InsertPacketImpl(std::move(packet), stats, decoder_database);
  }
  virtual int InsertPacketList(PacketList* packet_list, const DecoderDatabase& decoder_database,
                               std::optional<uint8_t>* current_rtp_payload_type,
                               std::optional<uint8_t>* current_cng_rtp_payload_type,
                               neteq_shared::DiscardStatistics* stats,
                               size_t /*last_decoded_length*/, size_t /*sample_rate*/,
                               int /*target_level_ms*/) {
    return InsertPacketListImpl(packet_list, decoder_database, current_rtp_payload_type,
                                current_cng_rtp_payload_type, stats);
  }
};

}  // namespace webrtc::neteq1

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NEW_PACKET_BUFFER_H
