// Cuts RED payloads (RFC 2198) into one packet per block. Block headers:
//   | bits  | field                                              |
//   | 0     | F: 1 = another header follows, 0 = last header     |
//   | 1-7   | block payload type                                 |
//   | 8-21  | timestamp offset (F = 1 only)                      |
//   | 22-31 | block length in bytes (F = 1 only)                 |
// A header with F = 1 is 4 bytes, the last 1 byte; the block data follow
// all headers in header order, the last block taking what remains.
// Blocks of length 0 are dropped. Stateless.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RED_PAYLOAD_SPLITTER_BASE_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RED_PAYLOAD_SPLITTER_BASE_H

#include "webrtc/modules/audio_coding/neteq/decoder_database_base.h"
#include "webrtc/modules/audio_coding/neteq/packet.h"

namespace webrtc::neteq_shared {

class RedPayloadSplitterBase {
 public:
  static constexpr size_t kMaxRedBlocks = 32;

  struct Options {
    // Generation 1: a cut header is logged, and blocks carry the RED
    // packet's arrival information.
    bool log_short_header = false;
    bool copy_packet_info = false;
  };

  explicit RedPayloadSplitterBase(Options options) : options_(options) {}
  virtual ~RedPayloadSplitterBase() = default;

  // Replaces each packet of the list by its blocks, primary (red_level 0)
  // first. False when a packet was malformed: a cut header stops the call
  // (that packet and the later ones stay as they are); more than 32 blocks
  // drop the packet; a block reaching past the payload drops it and the
  // blocks after it.
  virtual bool SplitRed(PacketList* packet_list) const;
  // Removes RED packets and speech packets of another payload type than the
  // first speech packet; DTMF and comfort noise stay.
  virtual void CheckRedPayloads(PacketList* packet_list,
                                const DecoderDatabaseBase& decoder_database) const;

 private:
  const Options options_;
};

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_RED_PAYLOAD_SPLITTER_BASE_H
