// Generation 0's packet buffer: merges the two halves of payload-type-80
// frames, lets the capacity change at run time, and traces its sample count.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PACKET_BUFFER_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PACKET_BUFFER_H

#include "webrtc/modules/audio_coding/neteq/decoder_database.h"
#include "webrtc/modules/audio_coding/neteq/packet_buffer_base.h"

namespace webrtc::neteq0 {

using neteq_shared::Packet;
using neteq_shared::PacketList;

class PacketBuffer : public neteq_shared::PacketBufferBase {
 public:
  PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer);

  virtual void Flush() { FlushBuffer(nullptr); }
  // kOK, kFlushed (the buffer was full and emptied first), kInvalidPacket
  // for an empty packet, or kMerged. A duplicate is counted as discarded.
  // `stats` is required (fatal check when a discard is counted).
  virtual int InsertPacket(Packet&& packet, neteq_shared::DiscardStatistics* stats,
                           const DecoderDatabase& decoder_database) {
    return InsertPacketImpl(std::move(packet), stats, decoder_database);
  }
  // Inserts the list in order, flushing on a change of speech or comfort-noise
  // codec. kFlushed when anything was flushed; kMerged stops at once and
  // leaves the rest in the list; any other error empties the list.
  virtual int InsertPacketList(PacketList* packet_list, const DecoderDatabase& decoder_database,
                               std::optional<uint8_t>* current_rtp_payload_type,
                               std::optional<uint8_t>* current_cng_rtp_payload_type,
                               neteq_shared::DiscardStatistics* stats) {
    return InsertPacketListImpl(packet_list, decoder_database, current_rtp_payload_type,
                                current_cng_rtp_payload_type, stats);
  }
  virtual void GetBufferInfo(int32_t* num_packets, uint32_t* max_num_packets) const;
  virtual void SetMaxNumberOfPackets(size_t max_number_of_packets) {
    max_number_of_packets_ = max_number_of_packets;
  }
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PACKET_BUFFER_H
