// Binds RTP header-extension ids (1..255) to the extension types the engine
// knows, by type or by URI, and sizes extension blocks before they are built.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTP_HEADER_EXTENSION_MAP_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTP_HEADER_EXTENSION_MAP_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace webrtc {

enum HeaderExtensionType : uint8_t {
  kRtpExtensionNone = 0,
  kRtpExtensionTransmissionTimeOffset = 1,
  kRtpExtensionAudioLevel = 2,
  kRtpExtensionAbsoluteSendTime = 3,
  kRtpExtensionVideoRotation = 4,
  kRtpExtensionTransportSequenceNumber = 5,
  // Playout delay (3 bytes) or B-frame info (7 bytes).
  kRtpExtensionPlayoutDelay = 6,
  kRtpExtensionAbsoluteCaptureTime = 7,
  kRtpExtensionVideoTiming = 8,
  kRtpExtensionRtpStreamId = 9,
  kRtpExtensionRepairedRtpStreamId = 10,
  kRtpExtensionMid = 11,
  kRtpExtensionGenericFrameDescriptor = 12,
  kRtpExtensionVideoRefFrameNumber = 13,
  kRtpExtensionVideoFlag = 14,
  kRtpExtensionVideoMetadataEndToEndTime = 15,
  kRtpExtensionDmfecMediaSeq = 16,
  kRtpExtensionVideoMetaData = 17,
  kRtpExtensionVideoContentType = 18,
  kRtpExtensionNumberOfExtensions = 19,
};

// Scheme and host of the two URL-form extension URIs; only their paths are
// fixed by the peers we talk to.
#define ZP_RTP_EXTENSION_URL_BASE "http://rtp-hdrext.invalid"

inline constexpr std::string_view kRtpExtensionUrlBase = ZP_RTP_EXTENSION_URL_BASE;

struct RtpExtensionUri {
  HeaderExtensionType type;
  std::string_view uri;
};

// Every extension that can be registered by URI, in lookup order.
std::span<const RtpExtensionUri> RtpKnownExtensions();

struct RtpExtensionSize {
  HeaderExtensionType type;
  uint8_t value_size;
};

class RtpHeaderExtensionMap {
 public:
  static constexpr uint8_t kInvalidId = 0;
  static constexpr int kMinId = 1;
  static constexpr int kMaxId = 255;
  // Highest id the one-byte element form can carry.
  static constexpr int kMaxOneByteId = 14;

  // All ids unregistered; elements needing the two-byte form allowed.
  RtpHeaderExtensionMap();
  // Registers each {uri, id} pair by URI; the two-byte form stays off.
  explicit RtpHeaderExtensionMap(std::initializer_list<std::pair<std::string_view, int>> uris);

  bool RegisterType(int id, HeaderExtensionType type);
  bool RegisterUri(int id, std::string_view uri);
  int32_t Deregister(HeaderExtensionType type);

  HeaderExtensionType GetType(int id) const;
  // kInvalidId when the type is not registered.
  uint8_t GetId(HeaderExtensionType type) const {
    return type < kRtpExtensionNumberOfExtensions ? ids_[type] : kInvalidId;
  }
  bool IsRegistered(HeaderExtensionType type) const { return GetId(type) != kInvalidId; }

  bool ExtmapAllowMixed() const { return allow_mixed_; }
  void SetExtmapAllowMixed(bool allow) { allow_mixed_ = allow; }

  // Bytes an extension block with the registered ones of `sizes` takes:
  // the 4-byte block header, the elements and the padding to 32 bits; 0 when
  // none of them is registered.
  int TotalSizeOf(std::span<const RtpExtensionSize> sizes) const;

 private:
  bool Register(int id, HeaderExtensionType type, std::string_view uri);

  uint8_t ids_[kRtpExtensionNumberOfExtensions] = {};
  bool allow_mixed_ = true;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTP_HEADER_EXTENSION_MAP_H
