// Audio and relay records that travel between the call manager and the edge
// clients.
#ifndef ZP_RTC_MEDIA_TRANSPORT_MEDIA_RECORDS_H
#define ZP_RTC_MEDIA_TRANSPORT_MEDIA_RECORDS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/media_transport/data_stream_packet.h"

namespace zorva::rtc {

// The statistics block an encoded frame carries to its packet: the voice
// engine's per-frame stage times (µs), written by the network sink from the
// RTP packet and read by the edge clients as the packet's uplink trace. The
// 32-bit value after it travels in the frame's and packet's `statsValue`.
struct AudioStatsBlock {
  static constexpr int kWordCount = 9;
  uint64_t words[kWordCount] = {};
  bool operator==(const AudioStatsBlock&) const = default;
};
static_assert(sizeof(AudioStatsBlock) == 72, "the block is the voice engine's 72 bytes");

// One encoded audio frame: uplink from the encoder to the packet assembler,
// downlink from a packet to the audio engine. Every number zero until
// filled. Made shared through `makeSharedSAudioFrame`.
struct SAudioFrame {
  static constexpr uint8_t kFlagEncrypted = 0x01;
  // Uplink: the frame carries its own grouping parameters.
  static constexpr uint8_t kFlagOwnParams = 0x02;

  uint32_t uid = 0;  // the sending user; 0 for local frames
  uint8_t flags = 0;
  uint16_t sequence = 0;
  uint16_t codec = 0;
  uint64_t sendTick = 0;
  uint64_t timestamp = 0;    // the wire carries its low 16 bits
  uint64_t receiveTick = 0;  // ms
  std::string payload;       // the encoded audio
  uint8_t kind = 0;
  uint32_t extra = 0;
  // False only for a payload of 0xFFF3 bytes, whose packed size (length +
  // 13) wraps to 0 in 16 bits.
  bool hasData = false;
  uint8_t source = 0;
  uint32_t bitrateProfile = 0;
  std::string senderAccount;
  // Endpoint-form streams: the payload byte the sender carries in its own
  // field, and the extra value of header option 2 (sent from the first,
  // received into the second).
  uint8_t typeByte = 0;
  uint64_t extraValue = 0;
  uint64_t receivedExtraValue = 0;
  // Uplink grouping parameters: count in the low byte, reduced count in
  // the high byte; 0 when unset. The byte after them goes to the assembler.
  uint16_t paramWord = 0;
  uint8_t paramByte = 0;
  // Set where the connection's packet observer is to see the payload.
  uint8_t observerFlag = 0;
  AudioStatsBlock stats;
  int32_t statsValue = 0;
  // Uplink: 0 marks a frame without audio, after which the packet assembler
  // sends whatever it holds; frames of one tag (and codec) group together.
  uint8_t hasAudio = 1;
  uint16_t frameTag = 0;
  // Uplink: the application's audio metadata item this frame carries; empty
  // for none.
  std::string metadata;
};
using SharedSAudioFrame = std::shared_ptr<SAudioFrame>;

// The frame and its count in one allocation.
inline SharedSAudioFrame makeSharedSAudioFrame() { return std::make_shared<SAudioFrame>(); }

// The audio packet the call manager and the edge clients exchange: uplink
// packets the packet assembler builds, downlink packets an edge client
// rebuilds from the wire.
struct SAudioPacket {
  uint16_t head = 0;
  // Set to 2 by the controller once every client had the packet, so a
  // second pass over the same record can tell it was sent.
  uint8_t state = 0;
  uint8_t flags = 0;  // bit 1: set by a client on send
  // 0: a stream may drop the packet under pressure.
  uint8_t important = 0;
  // Downlink: 2 from an edge client, 3 for a resent packet.
  uint8_t source = 0;
  // The edge client's audio sequence.
  uint16_t secondNumber = 0;
  uint16_t codec = 0;
  // 51 + each frame's payload length + 13.
  uint16_t packedSize = 0;
  uint16_t lastSequence = 0;
  uint8_t lastFlag = 1;
  // Endpoint-form streams: the kind byte and option flag of the stream's
  // description.
  uint8_t kindByte = 0;
  bool optionFlag = false;
  std::vector<SharedSAudioFrame> frames;
  // Copied from the first frame on send.
  AudioStatsBlock stats;
  int32_t statsValue = 0;
  uint64_t sendTimeUs = 0;
  uint64_t receiveTick = 0;
  // Uplink, from the packet assembler: the audio marker of the packed
  // frames and their tag.
  uint8_t hasAudio = 0;
  uint16_t frameTag = 0;
};

// A broadcast or unicast inner packet, sent or received.
struct RelayPacketRecord : MediaPacket {
  // Send flags.
  uint8_t forced = 0;      // sent even by an audience
  uint8_t second = 0;
  uint8_t third = 0;
  uint8_t allowedForAudience = 0;  // when the call lets an audience broadcast
  // Receive facts filled by the call manager.
  uint16_t payloadLength = 0;
  bool messageFlag = false;
  bool preHandled = false;
  bool tacticsFlag = false;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_MEDIA_RECORDS_H
