#include "webrtc/modules/rtp_rtcp/rtp_packet.h"

#include <algorithm>
#include <cstring>

#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {
namespace {

constexpr uint8_t kVersionBits = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr size_t kOneByteHeaderSize = 1;
constexpr size_t kTwoByteHeaderSize = 2;
constexpr size_t kMaxOneByteLength = 16;

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t ReadU24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | ReadU24(p + 1);
}
void WriteU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void WriteU24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  WriteU24(p + 1, v);
}
size_t PaddedTo32Bits(size_t size) { return (size + 3) / 4 * 4; }

}  // namespace

bool LooksLikeRtcp(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4 || (data[0] & 0xC0) != kVersionBits) return false;
  const uint8_t type = data[1];
  return type == 192 || type == 195 || (type >= 200 && type <= 207);
}

RtpPacket::ExtensionEntries& RtpPacket::ExtensionEntries::operator=(const ExtensionEntries& other) {
  if (this != &other) {
    size_ = other.size_;
    std::copy(other.items_, other.items_ + other.size_, items_);
  }
  return *this;
}

void RtpPacket::ExtensionEntries::push_back(const ExtensionEntry& entry) {
  RTC_CHECK(size_ < kCapacity);
  items_[size_++] = entry;
}

RtpPacket::RtpPacket() : RtpPacket(nullptr, kDefaultCapacity) {}

RtpPacket::RtpPacket(const RtpHeaderExtensionMap* extensions, size_t capacity)
    : capacity_(std::max(capacity, kFixedHeaderSize)),
      buffer_(kFixedHeaderSize, std::max(capacity, kFixedHeaderSize)) {
  if (extensions != nullptr) extensions_ = *extensions;
  Clear();
}

void RtpPacket::Clear() {
  marker_ = false;
  payload_type_ = 0;
  sequence_number_ = 0;
  timestamp_ = 0;
  ssrc_ = 0;
  payload_offset_ = kFixedHeaderSize;
  payload_size_ = 0;
  padding_size_ = 0;
  extensions_size_ = 0;
  extension_entries_.clear();
  if (buffer_.capacity() == 0) {
    buffer_ = rtc::CopyOnWriteBuffer(kFixedHeaderSize, capacity_);
  } else {
    buffer_.SetSize(kFixedHeaderSize);
  }
  uint8_t* header = buffer_.MutableData();
  // Never null after the sizing above; the optimiser cannot see that and
  // takes the memset for a write through a null pointer.
  if (header == nullptr) return;
  std::memset(header, 0, kFixedHeaderSize);
  header[0] = kVersionBits;
}

void RtpPacket::Reset(const RtpHeaderExtensionMap* extensions, size_t capacity) {
  extensions_ = extensions != nullptr ? *extensions : RtpHeaderExtensionMap();
  capacity_ = std::max(capacity, kFixedHeaderSize);
  Clear();
}

RtpPacket RtpPacket::HeaderOnlyCopy() const {
  RtpPacket copy(*this);
  copy.payload_size_ = 0;
  copy.padding_size_ = 0;
  copy.capacity_ = payload_offset_;
  copy.buffer_ = rtc::CopyOnWriteBuffer(data(), payload_offset_, payload_offset_);
  return copy;
}

uint8_t* RtpPacket::WriteAt(size_t offset) { return buffer_.MutableData() + offset; }

bool RtpPacket::Parse(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kFixedHeaderSize) {
    Clear();
    return false;
  }
  // Reuses an unshared buffer, so parsing into the same packet again does
  // not allocate.
  buffer_.SetSize(size);
  std::memmove(buffer_.MutableData(), data, size);
  capacity_ = std::max(capacity_, size);
  if (!ParseBuffer()) {
    Clear();
    return false;
  }
  return true;
}

bool RtpPacket::Parse(rtc::CopyOnWriteBuffer buffer) {
  buffer_ = std::move(buffer);
  capacity_ = std::max(capacity_, buffer_.size());
  if (!ParseBuffer()) {
    Clear();
    return false;
  }
  return true;
}

bool RtpPacket::ParseBuffer() {
  const uint8_t* data = buffer_.cdata();
  const size_t size = buffer_.size();
  if (size < kFixedHeaderSize || (data[0] & 0xC0) != kVersionBits) return false;
  const bool has_padding = (data[0] & kPaddingBit) != 0;
  const bool has_extension = (data[0] & kExtensionBit) != 0;
  const size_t csrc_count = data[0] & 0x0F;
  marker_ = (data[1] & 0x80) != 0;
  payload_type_ = data[1] & 0x7F;
  sequence_number_ = ReadU16(data + 2);
  timestamp_ = ReadU32(data + 4);
  ssrc_ = ReadU32(data + 8);
  payload_offset_ = kFixedHeaderSize + 4 * csrc_count;
  if (payload_offset_ > size) return false;
  padding_size_ = 0;
  if (has_padding) {
    padding_size_ = data[size - 1];
    if (padding_size_ == 0) {
      RTC_LOG(Warning, "Padding was set, but padding size is zero");
      return false;
    }
  }
  extension_entries_.clear();
  extensions_size_ = 0;
  if (has_extension) {
    const size_t header_at = payload_offset_;
    if (header_at + 4 > size) return false;
    const uint16_t profile = ReadU16(data + header_at);
    const size_t block = 4 * static_cast<size_t>(ReadU16(data + header_at + 2));
    const size_t elements_at = header_at + 4;
    if (elements_at + block > size) return false;
    if (profile == kOneByteExtensionProfileId || profile == kTwoByteExtensionProfileId) {
      const bool one_byte = profile == kOneByteExtensionProfileId;
      const size_t element_header = one_byte ? kOneByteHeaderSize : kTwoByteHeaderSize;
      size_t cursor = 0;
      while (cursor + element_header < block) {
        const uint8_t first = data[elements_at + cursor];
        if (first == 0) {
          ++cursor;
          continue;
        }
        uint8_t id;
        size_t length;
        if (one_byte) {
          id = first >> 4;
          length = (first & 0x0F) + 1u;
          if (id == 15 || id == 0) break;
        } else {
          id = first;
          length = data[elements_at + cursor + 1];
        }
        const size_t data_at = elements_at + cursor + element_header;
        if (cursor + element_header + length > block) {
          RTC_LOG(Warning, "Oversized rtp header extension.");
          break;
        }
        if (data_at > 0xFFFF) break;
        const ExtensionEntry entry{id, static_cast<uint8_t>(length), static_cast<uint16_t>(data_at)};
        auto existing = std::find_if(extension_entries_.begin(), extension_entries_.end(),
                                     [id](const ExtensionEntry& e) { return e.id == id; });
        if (existing != extension_entries_.end()) {
          RTC_LOG(Verbose, "Duplicate rtp header extension id ", static_cast<int>(id),
                  ". Overwriting.");
          *existing = entry;
        } else {
          extension_entries_.push_back(entry);
        }
        cursor += element_header + length;
      }
      extensions_size_ = cursor;
    } else {
      RTC_LOG(Warning, "Unsupported rtp extension ", profile);
    }
    payload_offset_ = elements_at + block;
  }
  if (payload_offset_ + padding_size_ > size) return false;
  payload_size_ = size - payload_offset_ - padding_size_;
  return true;
}

std::vector<uint32_t> RtpPacket::Csrcs() const {
  const size_t count = data()[0] & 0x0F;
  std::vector<uint32_t> csrcs(count);
  for (size_t i = 0; i < count; ++i) csrcs[i] = ReadU32(data() + kFixedHeaderSize + 4 * i);
  return csrcs;
}

void RtpPacket::SetMarker(bool marker) {
  marker_ = marker;
  uint8_t* byte1 = WriteAt(1);
  *byte1 = static_cast<uint8_t>(marker ? (*byte1 | 0x80) : (*byte1 & 0x7F));
}

void RtpPacket::SetPayloadType(uint8_t payload_type) {
  payload_type_ = payload_type & 0x7F;
  uint8_t* byte1 = WriteAt(1);
  *byte1 = static_cast<uint8_t>((*byte1 & 0x80) | payload_type_);
}

void RtpPacket::SetSequenceNumber(uint16_t seq) {
  sequence_number_ = seq;
  WriteU16(WriteAt(2), seq);
}

void RtpPacket::SetTimestamp(uint32_t timestamp) {
  timestamp_ = timestamp;
  WriteU32(WriteAt(4), timestamp);
}

void RtpPacket::SetSsrc(uint32_t ssrc) {
  ssrc_ = ssrc;
  WriteU32(WriteAt(8), ssrc);
}

bool RtpPacket::SetCsrcs(std::span<const uint32_t> csrcs) {
  // More than 15 would spill into the padding and extension bits.
  if (csrcs.size() > kMaxCsrcs) return false;
  const size_t header_size = kFixedHeaderSize + 4 * csrcs.size();
  if (header_size > capacity_) return false;
  payload_offset_ = header_size;
  payload_size_ = 0;
  padding_size_ = 0;
  extensions_size_ = 0;
  extension_entries_.clear();
  buffer_.SetSize(header_size);
  uint8_t* p = buffer_.MutableData();
  p[0] = static_cast<uint8_t>((p[0] & 0xC0) | csrcs.size());
  for (size_t i = 0; i < csrcs.size(); ++i) WriteU32(p + kFixedHeaderSize + 4 * i, csrcs[i]);
  return true;
}

size_t RtpPacket::ExtensionsOffset() const {
  return kFixedHeaderSize + 4 * static_cast<size_t>(data()[0] & 0x0F) + 4;
}

std::span<const uint8_t> RtpPacket::FindExtension(HeaderExtensionType type) const {
  const uint8_t id = extensions_.GetId(type);
  if (id == RtpHeaderExtensionMap::kInvalidId) return {};
  for (const ExtensionEntry& entry : extension_entries_) {
    if (entry.id == id) return {data() + entry.offset, entry.length};
  }
  return {};
}

std::span<uint8_t> RtpPacket::AllocateExtension(HeaderExtensionType type, size_t length) {
  if (length < 1 || length > 255) return {};
  const bool allow_mixed = extensions_.ExtmapAllowMixed();
  if (length > kMaxOneByteLength && !allow_mixed) return {};
  const uint8_t id = extensions_.GetId(type);
  if (id == RtpHeaderExtensionMap::kInvalidId) return {};
  if (id > RtpHeaderExtensionMap::kMaxOneByteId && !allow_mixed) return {};
  return AllocateExtensionById(id, length);
}

std::span<uint8_t> RtpPacket::AllocateExtensionById(uint8_t id, size_t length) {
  for (const ExtensionEntry& entry : extension_entries_) {
    if (entry.id != id) continue;
    if (entry.length == length) return {WriteAt(entry.offset), entry.length};
    RTC_LOG(Error, "Length mismatch for extension id ", static_cast<int>(id), ": expected ",
            static_cast<int>(entry.length), ". received ", length);
    return {};
  }
  if (payload_size_ > 0) {
    RTC_LOG(Error, "Can't add new extension id ", static_cast<int>(id),
            " after payload was set.");
    return {};
  }
  if (padding_size_ > 0) {
    RTC_LOG(Error, "Can't add new extension id ", static_cast<int>(id),
            " after padding was set.");
    return {};
  }
  if (id == 0 || length > 255) return {};
  const bool two_byte_required = id > RtpHeaderExtensionMap::kMaxOneByteId || length < 1 ||
                                 length > kMaxOneByteLength;
  RTC_CHECK(!two_byte_required || extensions_.ExtmapAllowMixed());

  const size_t extensions_offset = ExtensionsOffset();
  uint16_t profile;
  if (!extension_entries_.empty()) {
    profile = ReadU16(data() + extensions_offset - 4);
    if (profile == kOneByteExtensionProfileId && two_byte_required) {
      // The promoted block with the new element, padded to 32 bits, must
      // fit: a refusal then leaves the block as it was.
      size_t promoted = kTwoByteHeaderSize + length;
      for (const ExtensionEntry& entry : extension_entries_) {
        promoted += kTwoByteHeaderSize + entry.length;
      }
      if (capacity_ < extensions_offset + extensions_size_ + extension_entries_.size() + length +
                          kTwoByteHeaderSize ||
          capacity_ < extensions_offset + PaddedTo32Bits(promoted)) {
        RTC_LOG(Error,
                "Extension cannot be registered: Not enough space left in buffer to change to "
                "two-byte header extension and add new extension.");
        return {};
      }
      PromoteToTwoByteForm();
      profile = kTwoByteExtensionProfileId;
    }
  } else {
    extensions_size_ = 0;
    profile = two_byte_required ? kTwoByteExtensionProfileId : kOneByteExtensionProfileId;
  }
  const size_t element_header =
      profile == kOneByteExtensionProfileId ? kOneByteHeaderSize : kTwoByteHeaderSize;
  const size_t new_size = extensions_size_ + element_header + length;
  // The block is padded to 32 bits, and the padding must fit as well.
  // Entry offsets are 16-bit.
  if (capacity_ < extensions_offset + PaddedTo32Bits(new_size) ||
      extensions_offset + new_size > 0xFFFF) {
    RTC_LOG(Error, "Extension cannot be registered: Not enough space left in buffer.");
    return {};
  }
  const size_t element_at = extensions_offset + extensions_size_;
  buffer_.SetSize(std::max(buffer_.size(), extensions_offset + PaddedTo32Bits(new_size)));
  uint8_t* p = buffer_.MutableData();
  if (extension_entries_.empty()) {
    p[0] |= kExtensionBit;
    WriteU16(p + extensions_offset - 4, profile);
  }
  if (element_header == kOneByteHeaderSize) {
    p[element_at] = static_cast<uint8_t>(id << 4 | (length - 1));
  } else {
    p[element_at] = id;
    p[element_at + 1] = static_cast<uint8_t>(length);
  }
  const size_t data_at = element_at + element_header;
  std::memset(p + data_at, 0, length);
  extension_entries_.push_back(
      {id, static_cast<uint8_t>(length), static_cast<uint16_t>(data_at)});
  extensions_size_ = new_size;
  WriteBlockTail();
  return {WriteAt(data_at), length};
}

void RtpPacket::WriteBlockTail() {
  const size_t extensions_offset = ExtensionsOffset();
  const size_t padded = PaddedTo32Bits(extensions_size_);
  payload_offset_ = extensions_offset + padded;
  buffer_.SetSize(payload_offset_);
  uint8_t* p = buffer_.MutableData();
  WriteU16(p + extensions_offset - 2, static_cast<uint16_t>(padded / 4));
  std::memset(p + extensions_offset + extensions_size_, 0, padded - extensions_size_);
}

void RtpPacket::PromoteToTwoByteForm() {
  RTC_CHECK(!extension_entries_.empty());
  RTC_CHECK_EQ(payload_size_, 0u);
  const size_t extensions_offset = ExtensionsOffset();
  RTC_CHECK_EQ(ReadU16(data() + extensions_offset - 4), kOneByteExtensionProfileId);
  // Rewritten compactly from a copy: a parsed block may hold zero bytes
  // between its elements, and moving elements in place would leave stale
  // header bytes in those gaps.
  std::vector<uint8_t> values;
  for (const ExtensionEntry& entry : extension_entries_) {
    values.insert(values.end(), data() + entry.offset, data() + entry.offset + entry.length);
  }
  size_t written = 0;
  size_t taken = 0;
  const size_t new_size = extensions_size_ + extension_entries_.size();
  buffer_.SetSize(std::max(buffer_.size(), extensions_offset + new_size));
  uint8_t* p = buffer_.MutableData();
  for (ExtensionEntry& entry : extension_entries_) {
    p[extensions_offset + written] = entry.id;
    p[extensions_offset + written + 1] = entry.length;
    entry.offset = static_cast<uint16_t>(extensions_offset + written + 2);
    std::memcpy(p + entry.offset, values.data() + taken, entry.length);
    written += 2 + entry.length;
    taken += entry.length;
  }
  WriteU16(p + extensions_offset - 4, kTwoByteExtensionProfileId);
  extensions_size_ = written;
  WriteBlockTail();
}

uint8_t* RtpPacket::SetPayloadSize(size_t size) {
  if (payload_offset_ + size > capacity_) {
    RTC_LOG(Warning, "Cannot set payload, not enough space in buffer.");
    return nullptr;
  }
  payload_size_ = size;
  // The old padding would otherwise sit inside the payload with the P bit on.
  padding_size_ = 0;
  buffer_.SetSize(payload_offset_ + size);
  uint8_t* p = buffer_.MutableData();
  p[0] &= static_cast<uint8_t>(~kPaddingBit);
  return p + payload_offset_;
}

uint8_t* RtpPacket::AllocatePayload(size_t size) {
  SetPayloadSize(0);
  return SetPayloadSize(size);
}

bool RtpPacket::SetPadding(size_t size) {
  const size_t used = payload_offset_ + payload_size_;
  if (size > 255 || used + size > capacity_) {
    RTC_LOG(Warning, "Cannot set padding size ", size, ", only ",
            capacity_ > used ? capacity_ - used : 0, " bytes left in buffer.");
    return false;
  }
  padding_size_ = static_cast<uint8_t>(size);
  buffer_.SetSize(used + size);
  uint8_t* p = buffer_.MutableData();
  if (size > 0) {
    std::memset(p + used, 0, size - 1);
    p[used + size - 1] = static_cast<uint8_t>(size);
    p[0] |= kPaddingBit;
  } else {
    p[0] &= static_cast<uint8_t>(~kPaddingBit);
  }
  return true;
}

bool RtpPacket::SetTransmissionTimeOffset(int32_t rtp_ticks) {
  auto view = AllocateExtension(kRtpExtensionTransmissionTimeOffset, 3);
  if (view.empty()) return false;
  WriteU24(view.data(), static_cast<uint32_t>(rtp_ticks) & 0xFFFFFF);
  return true;
}

bool RtpPacket::SetAbsoluteSendTime(uint32_t time_24bit) {
  auto view = AllocateExtension(kRtpExtensionAbsoluteSendTime, 3);
  if (view.empty()) return false;
  WriteU24(view.data(), time_24bit & 0xFFFFFF);
  return true;
}

bool RtpPacket::SetTransportSequenceNumber(uint16_t seq) {
  auto view = AllocateExtension(kRtpExtensionTransportSequenceNumber, 2);
  if (view.empty()) return false;
  WriteU16(view.data(), seq);
  return true;
}

bool RtpPacket::SetAudioLevel(bool voice_activity, uint8_t level) {
  RTC_CHECK_LE(level, 127, "audio level in -dBov");
  auto view = AllocateExtension(kRtpExtensionAudioLevel, 1);
  if (view.empty()) return false;
  view[0] = static_cast<uint8_t>((voice_activity ? 0x80 : 0) | level);
  return true;
}

bool RtpPacket::SetMid(std::string_view mid) {
  if (mid.empty()) return false;
  auto view = AllocateExtension(kRtpExtensionMid, mid.size());
  if (view.empty()) return false;
  std::memcpy(view.data(), mid.data(), mid.size());
  return true;
}

bool RtpPacket::SetPlayoutDelay(int min_ms, int max_ms) {
  auto view = AllocateExtension(kRtpExtensionPlayoutDelay, 3);
  if (view.empty()) return false;
  const uint32_t min_units = static_cast<uint32_t>(min_ms / 10) & 0xFFF;
  const uint32_t max_units = static_cast<uint32_t>(max_ms / 10) & 0xFFF;
  WriteU24(view.data(), min_units << 12 | max_units);
  return true;
}

bool RtpPacket::SetVideoTimingField(size_t at, int64_t delta_ms) {
  auto view = AllocateExtension(kRtpExtensionVideoTiming, 13);
  if (view.empty()) return false;
  WriteU16(view.data() + at, static_cast<uint16_t>(std::clamp<int64_t>(delta_ms, 0, 0xFFFF)));
  return true;
}

bool RtpPacket::SetVideoTimingPacerExitDelta(int64_t delta_ms) {
  return SetVideoTimingField(7, delta_ms);
}

bool RtpPacket::SetVideoTimingNetwork2Delta(int64_t delta_ms) {
  return SetVideoTimingField(11, delta_ms);
}

std::optional<int32_t> RtpPacket::GetTransmissionTimeOffset() const {
  auto view = FindExtension(kRtpExtensionTransmissionTimeOffset);
  if (view.size() != 3) return std::nullopt;
  const uint32_t raw = ReadU24(view.data());
  // Sign-extended from 24 bits.
  return static_cast<int32_t>(raw << 8) >> 8;
}

std::optional<uint32_t> RtpPacket::GetAbsoluteSendTime() const {
  auto view = FindExtension(kRtpExtensionAbsoluteSendTime);
  if (view.size() != 3) return std::nullopt;
  return ReadU24(view.data());
}

std::optional<uint16_t> RtpPacket::GetTransportSequenceNumber() const {
  auto view = FindExtension(kRtpExtensionTransportSequenceNumber);
  if (view.size() != 2) return std::nullopt;
  return ReadU16(view.data());
}

std::optional<std::pair<bool, uint8_t>> RtpPacket::GetAudioLevel() const {
  auto view = FindExtension(kRtpExtensionAudioLevel);
  if (view.size() != 1) return std::nullopt;
  return std::pair<bool, uint8_t>((view[0] & 0x80) != 0, view[0] & 0x7F);
}

std::optional<int32_t> RtpPacket::GetVideoRotationDegrees() const {
  auto view = FindExtension(kRtpExtensionVideoRotation);
  if (view.size() != 1) return std::nullopt;
  return (view[0] & 0x03) * 90;
}

std::optional<VideoSendTiming> RtpPacket::GetVideoTiming() const {
  auto view = FindExtension(kRtpExtensionVideoTiming);
  if (view.size() != 12 && view.size() != 13) return std::nullopt;
  VideoSendTiming timing;
  const uint8_t* p = view.data();
  if (view.size() == 13) timing.flags = *p++;
  timing.encode_start_delta_ms = ReadU16(p);
  timing.encode_finish_delta_ms = ReadU16(p + 2);
  timing.packetization_finish_delta_ms = ReadU16(p + 4);
  timing.pacer_exit_delta_ms = ReadU16(p + 6);
  timing.network_timestamp_delta_ms = ReadU16(p + 8);
  timing.network2_timestamp_delta_ms = ReadU16(p + 10);
  return timing;
}

std::optional<PlayoutDelay> RtpPacket::GetPlayoutDelay() const {
  auto view = FindExtension(kRtpExtensionPlayoutDelay);
  if (view.size() != 3) return std::nullopt;
  const uint32_t raw = ReadU24(view.data());
  const int32_t min_units = static_cast<int32_t>(raw >> 12);
  const int32_t max_units = static_cast<int32_t>(raw & 0xFFF);
  if (max_units < min_units) return std::nullopt;
  return PlayoutDelay{min_units * 10, max_units * 10};
}

std::optional<BFrameInfo> RtpPacket::GetBFrameInfo() const {
  auto view = FindExtension(kRtpExtensionPlayoutDelay);
  if (view.size() != 7) return std::nullopt;
  return BFrameInfo{view[0], view[1], view[2], ReadU32(view.data() + 3)};
}

std::optional<std::string_view> RtpPacket::GetText(HeaderExtensionType type) const {
  auto view = FindExtension(type);
  if (view.empty() || view.size() > RtpStreamIdText::kMaxSize || view[0] == 0) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(view.data()), view.size());
}

void RtpPacket::FillHeaderFields(RTPHeader* header) const {
  *header = RTPHeader{};
  header->markerBit = marker_;
  header->payloadType = payload_type_;
  header->sequenceNumber = sequence_number_;
  header->timestamp = timestamp_;
  header->ssrc = ssrc_;
  const std::vector<uint32_t> csrcs = Csrcs();
  header->numCSRCs = static_cast<uint8_t>(csrcs.size());
  std::copy(csrcs.begin(), csrcs.end(), header->arrOfCSRCs);
  header->paddingLength = padding_size_;
  header->headerLength = payload_offset_;

  RTPHeaderExtension& ext = header->extension;
  if (auto v = GetTransmissionTimeOffset()) {
    ext.hasTransmissionTimeOffset = true;
    ext.transmissionTimeOffset = *v;
  }
  if (auto v = GetAbsoluteSendTime()) {
    ext.hasAbsoluteSendTime = true;
    ext.absoluteSendTime = *v;
  }
  if (auto v = GetTransportSequenceNumber()) {
    ext.hasTransportSequenceNumber = true;
    ext.transportSequenceNumber = *v;
  }
  if (auto v = GetAudioLevel()) {
    ext.hasAudioLevel = true;
    ext.voiceActivity = v->first;
    ext.audioLevel = v->second;
  }
  if (auto v = GetVideoRotationDegrees()) {
    ext.hasVideoRotation = true;
    ext.videoRotation = *v;
  }
  if (auto v = GetVideoTiming()) {
    ext.has_video_timing = true;
    ext.video_timing = *v;
  }
  if (auto v = GetPlayoutDelay()) ext.playout_delay = *v;
  if (auto v = GetBFrameInfo()) {
    ext.hasBFrameInfo = true;
    ext.bframe_info = *v;
  }
  if (auto v = GetText(kRtpExtensionRtpStreamId)) ext.stream_id.Set(*v);
  if (auto v = GetText(kRtpExtensionRepairedRtpStreamId)) ext.repaired_stream_id.Set(*v);
  if (auto v = GetText(kRtpExtensionMid)) ext.mid.Set(*v);
}

void RtpPacketToSend::ResetForReuse(const RtpHeaderExtensionMap* extensions, size_t capacity) {
  // Every field of this class is listed here: one added without a line below
  // would carry the last packet's value into the next.
  static_assert(sizeof(RtpPacketToSend) - sizeof(RtpPacket) ==
                    sizeof(int64_t) * 2 + 8 + sizeof(std::vector<uint8_t>) +
                        sizeof(AudioFrameHandleInfo) + 16,
                "a field of RtpPacketToSend is missing from ResetForReuse");
  Reset(extensions, capacity);
  capture_time_ms = 0;
  protection_kind = 0;
  application_data.clear();
  send_tick = 0;
  frame_handle_info = AudioFrameHandleInfo();
  audio_fec_level_word = 0;
  fec_packet_mark = 1;
  audio_level_dbov = 0;
  fec_parity = false;
  transformed = 0;
  frame_sequence_number = 0;
  audio_packet_tag = 0;
  stream_tag = 0;
}

void RtpPacketReceived::FillHeader(RTPHeader* header) const {
  FillHeaderFields(header);
  header->payload_type_frequency = payload_type_frequency;
}

}  // namespace webrtc
