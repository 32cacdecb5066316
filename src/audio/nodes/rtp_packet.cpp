#include "audio/nodes/rtp_packet.h"

#include <cstring>
#include <utility>

namespace zorva::audio::classic {

namespace {

uint16_t rtpRead16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t rtpRead32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void rtpWrite16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void rtpWrite32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

RtpPacket::RtpPacket(const RtpPacket& other) = default;
RtpPacket& RtpPacket::operator=(const RtpPacket& other) = default;

// The payload is kept as an offset into the buffer, so a copy or a move
// needs nothing rebased; the moved-from record is left empty and invalid.
RtpPacket::RtpPacket(RtpPacket&& other) noexcept { *this = std::move(other); }

RtpPacket& RtpPacket::operator=(RtpPacket&& other) noexcept {
  if (this == &other) return *this;
  headerSize = other.headerSize;
  version = other.version;
  padding = other.padding;
  extension = other.extension;
  csrcCount = other.csrcCount;
  marker = other.marker;
  payloadType = other.payloadType;
  sequenceNumber = other.sequenceNumber;
  timestamp = other.timestamp;
  ssrc = other.ssrc;
  csrcs = std::move(other.csrcs);
  extensions = std::move(other.extensions);
  buffer_ = std::move(other.buffer_);
  payloadOffset_ = other.payloadOffset_;
  payloadSize_ = other.payloadSize_;
  valid_ = other.valid_;
  other.buffer_.clear();
  other.clearFields();
  return *this;
}

void RtpPacket::clearFields() {
  headerSize = 0;
  version = padding = extension = csrcCount = marker = payloadType = 0;
  sequenceNumber = 0;
  timestamp = ssrc = 0;
  csrcs.clear();
  extensions.clear();
  payloadOffset_ = 0;
  payloadSize_ = 0;
  valid_ = false;
}

void RtpPacket::parse(const uint8_t* bytes, size_t length) {
  clearFields();
  if (length == 0 || bytes == nullptr) {
    buffer_.clear();
    return;
  }
  buffer_.assign(reinterpret_cast<const char*>(bytes), length);
  if (length <= kFixedHeaderSize) return;
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data());
  version = p[0] >> 6;
  if (version != kVersion) return;
  padding = (p[0] >> 5) & 1;
  extension = (p[0] >> 4) & 1;
  csrcCount = p[0] & 0x0F;
  marker = p[1] >> 7;
  payloadType = p[1] & 0x7F;
  sequenceNumber = rtpRead16(p + 2);
  timestamp = rtpRead32(p + 4);
  ssrc = rtpRead32(p + 8);

  size_t at = kFixedHeaderSize;
  for (uint8_t i = 0; i < csrcCount && at + 4 <= length; ++i, at += 4) {
    csrcs.push_back(rtpRead32(p + at));
  }
  if (extension != 0) {
    for (uint8_t i = 0; i < csrcCount; ++i) {
      // Id, then length, then data ending strictly before the packet does.
      if (length - at < 4) return;
      const uint16_t id = rtpRead16(p + at);
      const uint16_t elementLength = rtpRead16(p + at + 2);
      at += 4;
      if (elementLength >= length - at) return;
      RtpExtensionElement& element = extensions.emplace_back();
      element.id = id;
      element.length = elementLength;
      element.data.assign(reinterpret_cast<const char*>(p + at), elementLength);
      at += elementLength;
    }
  }
  headerSize = at;
  size_t size = length - at;
  if (padding != 0) {
    // A padding count past the start of the payload cannot be honoured
    // without reading before it: such a packet is malformed.
    const uint8_t count = p[length - 1];
    if (count > size) return;
    size -= count;
  }
  payloadOffset_ = at;
  payloadSize_ = size;
  valid_ = true;
}

void RtpPacket::build(const RtpPacket& header, const uint8_t* payload, size_t size) {
  // `header` may be this record: take what is needed before overwriting.
  if (&header != this) {
    headerSize = header.headerSize;
    version = header.version;
    padding = header.padding;
    extension = header.extension;
    csrcCount = header.csrcCount;
    marker = header.marker;
    payloadType = header.payloadType;
    sequenceNumber = header.sequenceNumber;
    timestamp = header.timestamp;
    ssrc = header.ssrc;
    csrcs = header.csrcs;
    extensions = header.extensions;
    valid_ = header.valid_;
  }
  if (size == 0) payload = nullptr;
  // A payload inside this record's own buffer is copied out first: the
  // buffer is rewritten below.
  std::string aliased;
  const auto* own = reinterpret_cast<const uint8_t*>(buffer_.data());
  if (payload != nullptr && payload >= own && payload < own + buffer_.size()) {
    aliased.assign(reinterpret_cast<const char*>(payload), size);
    payload = reinterpret_cast<const uint8_t*>(aliased.data());
  }
  // A record without the fixed header (header size under 12, as a fresh
  // record has) or of another version has no header to write back.
  if (headerSize < kFixedHeaderSize || version != kVersion) {
    buffer_.assign(payload != nullptr ? reinterpret_cast<const char*>(payload) : "", size);
    payloadOffset_ = 0;
    payloadSize_ = size;
    return;
  }

  // Measure the header against the limit first; the writing below cannot
  // then run past it.
  const size_t limit = headerSize + size;
  valid_ = false;
  size_t need = kFixedHeaderSize + 4 * csrcs.size();
  bool fits = need <= limit;
  if (fits && extension != 0) {
    for (const RtpExtensionElement& element : extensions) {
      if (need + 2 >= limit || need + 4 >= limit) {
        fits = false;
        break;
      }
      need += 4;
      if (element.data.size() > 0xFFFF || need + element.data.size() >= limit) {
        fits = false;
        break;
      }
      need += element.data.size();
    }
  }
  if (!fits) {
    // The record stays invalid, holding just the payload.
    buffer_.assign(payload != nullptr ? reinterpret_cast<const char*>(payload) : "", size);
    payloadOffset_ = 0;
    payloadSize_ = size;
    return;
  }
  buffer_.resize(need + size);
  auto* p = reinterpret_cast<uint8_t*>(buffer_.data());
  p[0] = static_cast<uint8_t>(version << 6 | (padding & 1) << 5 | (extension & 1) << 4 |
                              (csrcCount & 0x0F));
  p[1] = static_cast<uint8_t>((marker & 1) << 7 | (payloadType & 0x7F));
  rtpWrite16(p + 2, sequenceNumber);
  rtpWrite32(p + 4, timestamp);
  rtpWrite32(p + 8, ssrc);
  size_t at = kFixedHeaderSize;
  for (uint32_t csrc : csrcs) {
    rtpWrite32(p + at, csrc);
    at += 4;
  }
  if (extension != 0) {
    for (const RtpExtensionElement& element : extensions) {
      rtpWrite16(p + at, element.id);
      // The length field says what follows, whatever the element claims.
      rtpWrite16(p + at + 2, static_cast<uint16_t>(element.data.size()));
      at += 4;
      if (!element.data.empty()) std::memcpy(p + at, element.data.data(), element.data.size());
      at += element.data.size();
    }
  }
  if (size > 0) std::memcpy(p + at, payload, size);
  payloadOffset_ = at;
  payloadSize_ = size;
  valid_ = true;
}

}  // namespace zorva::audio::classic
