// One RTP packet in its wire buffer: the fixed header, CSRCs, header
// extensions in the one-byte and two-byte forms, payload and padding are
// read and written in place, so a finished packet needs no serialising.
// The buffer's capacity is fixed at construction and bounds everything added
// later. Owned by one task at a time.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTP_PACKET_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTP_PACKET_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "webrtc/api/audio_frame_handle_info.h"
#include "webrtc/api/rtp_headers.h"
#include "webrtc/modules/rtp_rtcp/rtp_header_extension_map.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"
#include "webrtc/rtc_base/copy_on_write_buffer.h"

namespace webrtc {

inline constexpr uint16_t kOneByteExtensionProfileId = 0xBEDE;
inline constexpr uint16_t kTwoByteExtensionProfileId = 0x1000;

// Whether a datagram on a shared RTP/RTCP socket is RTCP: version 2 and a
// packet type byte of 192, 195 or 200..207.
bool LooksLikeRtcp(const uint8_t* data, size_t size);

class RtpPacket {
 public:
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr size_t kDefaultCapacity = 1500;
  static constexpr size_t kMaxCsrcs = 15;

  RtpPacket();
  explicit RtpPacket(const RtpHeaderExtensionMap* extensions,
                     size_t capacity = kDefaultCapacity);
  // A packet for Parse(rtc::CopyOnWriteBuffer) to fill next: it takes no
  // buffer of its own, so parsing a received buffer allocates nothing.
  // Until then it has no bytes (size 0).
  struct ForSharedParse {};
  explicit RtpPacket(ForSharedParse) : buffer_() {}
  RtpPacket(const RtpPacket&) = default;
  RtpPacket& operator=(const RtpPacket&) = default;
  RtpPacket(RtpPacket&&) = default;
  RtpPacket& operator=(RtpPacket&&) = default;
  virtual ~RtpPacket() = default;

  void Clear();
  // Clear() with another extension map and capacity: a packet taken back for
  // reuse keeps its buffer (unless another handle shares it), so building the
  // next one allocates nothing.
  void Reset(const RtpHeaderExtensionMap* extensions, size_t capacity);

  // A copy that keeps the header fields, the extension entries and the
  // header bytes only, with payload and padding sizes 0; its buffer holds
  // exactly the header. Meant for records that describe the packet.
  RtpPacket HeaderOnlyCopy() const;

  // On failure the packet is cleared.
  bool Parse(const uint8_t* data, size_t size);
  bool Parse(rtc::CopyOnWriteBuffer buffer);
  // Reads the parsed extension elements by `extensions` from now on; the
  // elements themselves are known by id from the parse.
  void IdentifyExtensions(const RtpHeaderExtensionMap& extensions) { extensions_ = extensions; }

  bool Marker() const { return marker_; }
  uint8_t PayloadType() const { return payload_type_; }
  uint16_t SequenceNumber() const { return sequence_number_; }
  uint32_t Timestamp() const { return timestamp_; }
  uint32_t Ssrc() const { return ssrc_; }
  std::vector<uint32_t> Csrcs() const;
  size_t headers_size() const { return payload_offset_; }
  size_t payload_size() const { return payload_size_; }
  size_t padding_size() const { return padding_size_; }
  std::span<const uint8_t> payload() const { return {data() + payload_offset_, payload_size_}; }
  const uint8_t* data() const { return buffer_.cdata(); }
  size_t size() const { return payload_offset_ + payload_size_ + padding_size_; }
  size_t capacity() const { return capacity_; }
  const rtc::CopyOnWriteBuffer& Buffer() const { return buffer_; }
  const RtpHeaderExtensionMap& extension_map() const { return extensions_; }

  void SetMarker(bool marker);
  void SetPayloadType(uint8_t payload_type);
  void SetSequenceNumber(uint16_t seq);
  void SetTimestamp(uint32_t timestamp);
  void SetSsrc(uint32_t ssrc);
  // Rewrites the header up to the CSRCs and drops any extensions, payload
  // and padding. Refuses (false, nothing changed) more than 15 CSRCs or a
  // header that would not fit the capacity.
  bool SetCsrcs(std::span<const uint32_t> csrcs);

  // The element's bytes, empty when absent or not registered.
  std::span<const uint8_t> FindExtension(HeaderExtensionType type) const;
  bool HasExtension(HeaderExtensionType type) const { return !FindExtension(type).empty(); }
  std::span<uint8_t> AllocateExtension(HeaderExtensionType type, size_t length);
  std::span<uint8_t> AllocateExtensionById(uint8_t id, size_t length);

  // Null when the capacity is too small. Drops any padding.
  uint8_t* SetPayloadSize(size_t size);
  // As SetPayloadSize, but a shared buffer is copied with the headers only.
  uint8_t* AllocatePayload(size_t size);
  bool SetPadding(size_t size);

  // Typed writers; false when the element cannot be allocated.
  bool SetTransmissionTimeOffset(int32_t rtp_ticks);
  bool SetAbsoluteSendTime(uint32_t time_24bit);
  bool SetTransportSequenceNumber(uint16_t seq);
  // `level` is in -dBov, 0..127.
  bool SetAudioLevel(bool voice_activity, uint8_t level);
  bool SetMid(std::string_view mid);
  bool SetPlayoutDelay(int min_ms, int max_ms);
  bool SetVideoTimingPacerExitDelta(int64_t delta_ms);
  bool SetVideoTimingNetwork2Delta(int64_t delta_ms);

  // Typed readers; empty when the element is absent or has the wrong size.
  std::optional<int32_t> GetTransmissionTimeOffset() const;
  std::optional<uint32_t> GetAbsoluteSendTime() const;
  std::optional<uint16_t> GetTransportSequenceNumber() const;
  // {voice activity, level}.
  std::optional<std::pair<bool, uint8_t>> GetAudioLevel() const;
  std::optional<int32_t> GetVideoRotationDegrees() const;
  std::optional<VideoSendTiming> GetVideoTiming() const;
  // Only when the maximum is not below the minimum.
  std::optional<PlayoutDelay> GetPlayoutDelay() const;
  std::optional<BFrameInfo> GetBFrameInfo() const;
  // 1..16 bytes whose first byte is not zero.
  std::optional<std::string_view> GetText(HeaderExtensionType type) const;

 protected:
  // Copies the header fields and every present extension into `header`.
  void FillHeaderFields(RTPHeader* header) const;

 private:
  struct ExtensionEntry {
    uint8_t id;
    uint8_t length;
    uint16_t offset;
  };
  // The entries, held in the packet so that building or parsing one
  // allocates nothing for them. Ids are unique among the entries (a parsed
  // duplicate overwrites) and 1..255, so 255 entries always suffice. A copy
  // copies only the entries in use.
  class ExtensionEntries {
   public:
    static constexpr size_t kCapacity = RtpHeaderExtensionMap::kMaxId;

    ExtensionEntries() = default;
    ExtensionEntries(const ExtensionEntries& other) { *this = other; }
    ExtensionEntries& operator=(const ExtensionEntries& other);

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // More than kCapacity entries is a fatal error.
    void push_back(const ExtensionEntry& entry);
    ExtensionEntry* begin() { return items_; }
    ExtensionEntry* end() { return items_ + size_; }
    const ExtensionEntry* begin() const { return items_; }
    const ExtensionEntry* end() const { return items_ + size_; }

   private:
    size_t size_ = 0;
    ExtensionEntry items_[kCapacity];  // the first size_ are in use
  };

  bool ParseBuffer();
  void PromoteToTwoByteForm();
  size_t ExtensionsOffset() const;
  void WriteBlockTail();
  uint8_t* WriteAt(size_t offset);
  bool SetVideoTimingField(size_t at, int64_t delta_ms);

  bool marker_ = false;
  uint8_t payload_type_ = 0;
  uint8_t padding_size_ = 0;
  uint16_t sequence_number_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  size_t payload_offset_ = kFixedHeaderSize;
  size_t payload_size_ = 0;
  RtpHeaderExtensionMap extensions_;
  ExtensionEntries extension_entries_;
  size_t extensions_size_ = 0;
  size_t capacity_ = kDefaultCapacity;
  rtc::CopyOnWriteBuffer buffer_;
};

class RtpPacketToSend : public RtpPacket {
 public:
  using RtpPacket::RtpPacket;

  // Reset() that also returns every field below to its initial value; the
  // application data keeps its capacity.
  void ResetForReuse(const RtpHeaderExtensionMap* extensions, size_t capacity);

  int64_t capture_time_ms = 0;
  // 2 once the packet went through the Reed-Solomon encoder.
  uint32_t protection_kind = 0;
  std::vector<uint8_t> application_data;
  int64_t send_tick = 0;
  AudioFrameHandleInfo frame_handle_info;
  uint16_t audio_fec_level_word = 0;
  uint8_t fec_packet_mark = 1;
  uint8_t audio_level_dbov = 0;
  bool fec_parity = false;
  uint8_t transformed = 0;
  uint16_t frame_sequence_number = 0;
  int32_t audio_packet_tag = 0;
  int32_t stream_tag = 0;
};

class RtpPacketReceived : public RtpPacket {
 public:
  using RtpPacket::RtpPacket;

  void FillHeader(RTPHeader* header) const;

  int64_t arrival_time_ms = 0;
  int32_t payload_type_frequency = 0;
  std::vector<uint8_t> application_data;
  RtpAudioPacketInfo audio_info;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTP_PACKET_H
