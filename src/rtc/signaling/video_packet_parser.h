// The reader of the messages that arrive on the multipath client's incoming
// video streams. Each message becomes a `VideoPacketRecord`.
//
//   offset  width      content                                 record field
//   0       u16        L, message length incl. these 2 bytes   (bounds the parse)
//   2       u16,u16,u32 service, uri, a word                   not read
//   10      u32        sender uid                              uid
//   14      u16        sequence                                seq
//   16      u16        timestamp word                          sentTime
//   18      u32                                                addedWord
//   22      u16                                                addedShort1
//   24      u16                                                addedShort2
//   26      byte       bits 4-7 / bits 0-3                     highBits / lowBits
//   27..29  byte each                                          addedBytes[0..2]
//   30      u32        flags; bit 6 marks the extension        flags
//   34      u16        extension value   (bit 6 only)          extensionValue
//   36      u16        n extension words (bit 6 only)
//   38      n x u32    extension words   (bit 6 only)          extensionWords
//   next    u16 m, m bytes   payload                           payload, length
//
// Little-endian throughout. Every read lies within the first L bytes; bytes
// past L are ignored. L = 36 with bit 6 clear and m = 0 is the shortest
// message that parses.
#ifndef ZP_RTC_SIGNALING_VIDEO_PACKET_PARSER_H
#define ZP_RTC_SIGNALING_VIDEO_PACKET_PARSER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rtc/media_transport/data_stream_packet.h"

namespace zorva::rtc {

// A received video message: the media packet with the video header's fields.
struct VideoPacketRecord : MediaPacket {
  uint32_t addedWord = 0;
  uint8_t highBits = 0;
  uint8_t lowBits = 0;
  uint16_t addedShort1 = 0;
  uint16_t addedShort2 = 0;
  uint8_t addedBytes[3] = {0, 0, 0};
  uint32_t flags = 0;
  bool hasExtension = false;
  uint16_t extensionValue = 0;
  std::vector<uint32_t> extensionWords;
};

class VideoPacketParser {
 public:
  static constexpr size_t kFixedHeaderBytes = 34;
  static constexpr uint32_t kExtensionFlag = 0x40;

  // The call the parser serves; parsing reads none of them.
  VideoPacketParser(uint32_t cid, uint32_t uid, std::string channelName, bool encrypted)
      : cid_(cid), uid_(uid), channelName_(std::move(channelName)), encrypted_(encrypted) {}

  // Fills `record` from `message`. False when `record` is null or the message
  // is short or inconsistent; the fields read before the failure may then be
  // set and the caller drops the record. The record's payload is replaced,
  // its extension words appended to.
  bool parse(std::span<const uint8_t> message, VideoPacketRecord* record, uint32_t channelIndex,
             uint64_t receiveTick, uint8_t kind) const;

  uint32_t cid() const { return cid_; }
  uint32_t uid() const { return uid_; }
  const std::string& channelName() const { return channelName_; }
  bool encrypted() const { return encrypted_; }

 private:
  uint32_t cid_;
  uint32_t uid_;
  std::string channelName_;
  bool encrypted_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VIDEO_PACKET_PARSER_H
