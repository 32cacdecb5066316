// The RTP packet record of the classic media-server path: a parsed view over
// an owned copy of the packet bytes. The header is RFC 3550's (version 2, a
// 12-byte fixed part, the CSRC list); the header extension is this system's
// own element form, one element per CSRC.
//
// Wire form, multi-byte fields big-endian:
//
//   | bytes | content                                                     |
//   |-------|-------------------------------------------------------------|
//   | 0     | version (2 bits), padding, extension, csrc count (4 bits)   |
//   | 1     | marker (1 bit), payload type (7 bits)                       |
//   | 2-3   | sequence number                                             |
//   | 4-7   | timestamp                                                   |
//   | 8-11  | ssrc                                                        |
//   | 12..  | csrc count x 32-bit CSRC                                    |
//   | then  | extension set: csrc count x {16-bit id, 16-bit length, data}|
//   | then  | payload                                                     |
//   | last  | padding set: the number of padding bytes at the end         |
//
// The media engine has an RTP packet class of its own; the two are unrelated
// and live in separate namespaces.
//
// Threading: none; a record belongs to whoever holds it.
#ifndef ZP_AUDIO_NODES_RTP_PACKET_H
#define ZP_AUDIO_NODES_RTP_PACKET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorva::audio::classic {

struct RtpExtensionElement {
  uint16_t id = 0;
  uint16_t length = 0;
  std::string data;
  bool operator==(const RtpExtensionElement&) const = default;
};

class RtpPacket {
 public:
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr uint8_t kVersion = 2;

  RtpPacket() = default;
  // Copies rebase the payload view onto the copy's own buffer.
  RtpPacket(const RtpPacket& other);
  RtpPacket& operator=(const RtpPacket& other);
  RtpPacket(RtpPacket&& other) noexcept;
  RtpPacket& operator=(RtpPacket&& other) noexcept;
  ~RtpPacket() = default;

  // Fills the record from `length` bytes at `bytes` (which may be null when
  // `length` is 0); the bytes are copied. A record that does not parse
  // stays invalid: 12 bytes or fewer, a version other than 2, an extension
  // element that does not end before the packet does, or a padding count
  // larger than what follows the header. CSRCs cut short by the end of the
  // packet are left out. Reuses the record's storage, so a record parsed
  // again and again stops allocating.
  void parse(const uint8_t* bytes, size_t length);

  // Fills the record from the header fields of `header` (its header size,
  // fields, CSRCs and extension elements) and `size` bytes of payload. A
  // header size under 12 bytes (no fixed header), or a version other than
  // 2, gives a buffer of the payload alone and keeps `header`'s validity. Otherwise the
  // header is written back in front of the payload; the record is invalid
  // when the header cannot be written within header size + `size` bytes.
  void build(const RtpPacket& header, const uint8_t* payload, size_t size);

  // ---- header fields
  size_t headerSize = 0;
  uint8_t version = 0;
  uint8_t padding = 0;    // 0 or 1
  uint8_t extension = 0;  // 0 or 1
  uint8_t csrcCount = 0;  // 0..15
  uint8_t marker = 0;     // 0 or 1
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;
  std::vector<RtpExtensionElement> extensions;

  // The payload: `payloadSize` bytes of the buffer; valid until the record
  // changes.
  const uint8_t* payload() const {
    return reinterpret_cast<const uint8_t*>(buffer_.data()) + payloadOffset_;
  }
  size_t payloadSize() const { return payloadSize_; }
  // The packet bytes the record holds.
  const std::string& buffer() const { return buffer_; }
  bool valid() const { return valid_; }

 private:
  void clearFields();

  std::string buffer_;
  size_t payloadOffset_ = 0;
  size_t payloadSize_ = 0;
  bool valid_ = false;
};

}  // namespace zorva::audio::classic

#endif  // ZP_AUDIO_NODES_RTP_PACKET_H
