// The packets waiting for decoding, in playout order. Duplicates and
// obsolete packets are discarded (and counted), the buffer flushes itself
// when full or when the codec changes, and it answers the decision step's
// questions about its contents. Both generations build on this class with
// their own options. No lock: the owning jitter buffer guards it.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PACKET_BUFFER_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PACKET_BUFFER_BASE_H

#include <optional>

#include "webrtc/modules/audio_coding/neteq/decoder_database_base.h"
#include "webrtc/modules/audio_coding/neteq/discard_statistics.h"
#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq_shared {

class PacketBufferBase {
 public:
  enum BufferReturnCodes {
    kOK = 0,
    kFlushed = 1,
    kPartialFlush = 2,  // reserved
    kNotFound = 3,
    kBufferEmpty = 4,
    kInvalidPacket = 5,
    kInvalidPointer = 6,
    kMerged = 7,
  };

  struct Options {
    // Generation 0: two halves of a payload-type-80 frame are merged.
    bool merge_payload_type_80 = false;
    // Generation 1: a flush counts its packets as discarded and is reported.
    bool flush_counts_discards = false;
    // Generation 0: NumSamplesInBuffer opens a trace scope.
    bool trace_sample_count = false;
  };

  // `tick_timer` starts the packets' waiting times and must outlive the
  // buffer.
  PacketBufferBase(size_t max_number_of_packets, const TickTimer* tick_timer, Options options);
  virtual ~PacketBufferBase();
  PacketBufferBase(const PacketBufferBase&) = delete;
  PacketBufferBase& operator=(const PacketBufferBase&) = delete;

  virtual bool Empty() const { return buffer_.empty(); }
  // kBufferEmpty, kInvalidPointer, or kOK with the first packet's timestamp.
  virtual int NextTimestamp(uint32_t* next_timestamp) const;
  // The first packet (in list order) whose timestamp is at least `timestamp`
  // by plain unsigned comparison; kNotFound when none is.
  virtual int NextHigherTimestamp(uint32_t timestamp, uint32_t* next_timestamp) const;
  virtual const Packet* PeekNextPacket() const;
  virtual std::optional<Packet> GetNextPacket();
  // Moves the next packet, node and all, to the end of `list`; false when
  // the buffer is empty.
  bool MoveNextPacketTo(PacketList* list);
  // A cleared packet at the end of `list`, in a spare node when there is
  // one: the jitter buffer's own lists then allocate no node per packet,
  // and a spare node keeps its payload storage.
  Packet& AppendSpareNode(PacketList* list);
  // Releases the front packet of `list` and keeps its node as a spare, and
  // its frame among the parse scratch's spare frames while they are few.
  void RecycleFront(PacketList* list);
  // What the jitter buffer parses payloads into, with the frames of
  // released packets for the decoders to rebuild.
  AudioDecoder::ParseScratch& parse_scratch() { return parse_scratch_; }
  // kBufferEmpty, or kOK after counting the first packet as discarded.
  virtual int DiscardNextPacket(DiscardStatistics* stats);
  // Removes and counts every packet older than `timestamp_limit` (never one
  // at the limit), within `horizon_samples` of it unless the horizon is 0.
  virtual void DiscardOldPackets(uint32_t timestamp_limit, uint32_t horizon_samples,
                                 DiscardStatistics* stats);
  virtual void DiscardAllOldPackets(uint32_t timestamp_limit, DiscardStatistics* stats);
  virtual void DiscardPacketsWithPayloadType(uint8_t payload_type, DiscardStatistics* stats);
  virtual size_t NumPacketsInBuffer() const { return buffer_.size(); }
  // Samples held: each packet counts its frame's duration, or the last
  // known one when it has none; secondary frames count nothing.
  virtual size_t NumSamplesInBuffer(size_t last_decoded_length) const;
  // Timestamps from the first packet to the end of the last.
  virtual size_t GetSpanSamples(size_t last_decoded_length, size_t sample_rate,
                                bool count_dtx_waiting_time) const;
  virtual bool ContainsDtxOrCngPacket(const DecoderDatabaseBase* decoder_database) const;

 protected:
  // Empties the buffer; with flush_counts_discards, counts and reports.
  void FlushBuffer(DiscardStatistics* stats);
  int InsertPacketImpl(Packet&& packet, DiscardStatistics* stats,
                       const DecoderDatabaseBase& decoder_database);
  int InsertPacketListImpl(PacketList* packet_list, const DecoderDatabaseBase& decoder_database,
                           std::optional<uint8_t>* current_rtp_payload_type,
                           std::optional<uint8_t>* current_cng_rtp_payload_type,
                           DiscardStatistics* stats);

  size_t max_number_of_packets_;

 private:
  // Merges `packet` into its buffered partner `partner`; kMerged, or kOK
  // when the two cannot be merged (the buffered half then stays).
  int MergePayloadType80(PacketList::iterator partner, const Packet& packet,
                         const DecoderDatabaseBase& decoder_database);

  PacketList buffer_;
  // Nodes of packets taken out, their packets moved from or released; no
  // more than the packets that were alive at once.
  PacketList spare_nodes_;
  AudioDecoder::ParseScratch parse_scratch_;
  const TickTimer* const tick_timer_;
  const Options options_;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_PACKET_BUFFER_BASE_H
