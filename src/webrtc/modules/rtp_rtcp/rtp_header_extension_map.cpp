/*
 * Maps RTP header extension types to the numeric ids that stand for them in packets, and works out
 * how many bytes a set of extensions takes in a header. A fixed table ties each supported type to
 * its URI; registration by type or by URI looks up a row there and ends in the same checked store.
 * The state is an array of ids indexed by type, so finding the type of an id is a scan. Sizing
 * counts just the extensions that hold an id, so register before asking for a size.
 */
#include "webrtc/modules/rtp_rtcp/rtp_header_extension_map.h"

#include <string>

#include "webrtc/rtc_base/logging.h"

namespace webrtc {
namespace {

// A type without a row here cannot be registered, either by type or by URI.
constexpr RtpExtensionUri kKnownExtensions[] = {
    {kRtpExtensionTransmissionTimeOffset, "urn:ietf:params:rtp-hdrext:toffset"},
    {kRtpExtensionAudioLevel, "urn:ietf:params:rtp-hdrext:ssrc-audio-level"},
    {kRtpExtensionAbsoluteSendTime, "urn:webrtc:experiments:rtp-hdrext:abs-send-time"},
    {kRtpExtensionAbsoluteCaptureTime,
     ZP_RTP_EXTENSION_URL_BASE "/experiments/rtp-hdrext/abs-capture-time"},
    {kRtpExtensionVideoRotation, "urn:3gpp:video-orientation"},
    {kRtpExtensionTransportSequenceNumber,
     "urn:ietf:params:draft-holmer-rmcat-transport-wide-cc-extensions-01"},
    {kRtpExtensionPlayoutDelay, "zorva-video-Bframe-info"},
    {kRtpExtensionVideoContentType, "urn:webrtc:experiments:rtp-hdrext:video-content-type"},
    {kRtpExtensionVideoTiming, "urn:webrtc:experiments:rtp-hdrext:video-timing"},
    {kRtpExtensionRtpStreamId, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"},
    {kRtpExtensionRepairedRtpStreamId, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"},
    {kRtpExtensionMid, "urn:ietf:params:rtp-hdrext:sdes:mid"},
    {kRtpExtensionVideoRefFrameNumber, "video-ref-frame-number"},
    {kRtpExtensionGenericFrameDescriptor,
     ZP_RTP_EXTENSION_URL_BASE "/experiments/rtp-hdrext/generic-frame-descriptor"},
    {kRtpExtensionVideoFlag, "zorva-video-flag"},
    {kRtpExtensionVideoMetadataEndToEndTime, "zorva-video-metadata-end-to-end-time"},
    {kRtpExtensionDmfecMediaSeq, "zorva-dmfec-media-seq"},
    {kRtpExtensionVideoMetaData, "zorva-video-meta-data"},
};

}  // namespace

std::span<const RtpExtensionUri> RtpKnownExtensions() { return kKnownExtensions; }

RtpHeaderExtensionMap::RtpHeaderExtensionMap() = default;

RtpHeaderExtensionMap::RtpHeaderExtensionMap(
    std::initializer_list<std::pair<std::string_view, int>> uris)
    : allow_mixed_(false) {
  // Results are dropped: an entry with an unknown URI, a bad id or an id already taken is logged
  // and skipped, and the rest still register.
  for (const auto& [uri, id] : uris) RegisterUri(id, uri);
}

bool RtpHeaderExtensionMap::RegisterType(int id, HeaderExtensionType type) {
  for (const RtpExtensionUri& known : kKnownExtensions) {
    if (known.type == type) return Register(id, type, known.uri);
  }
  return false;
}

bool RtpHeaderExtensionMap::RegisterUri(int id, std::string_view uri) {
  for (const RtpExtensionUri& known : kKnownExtensions) {
    if (known.uri == uri) return Register(id, known.type, known.uri);
  }
  RTC_LOG(Warning, "Unknown extension uri:'", std::string(uri), "', id: ", id);
  return false;
}

bool RtpHeaderExtensionMap::Register(int id, HeaderExtensionType type, std::string_view uri) {
  if (id < kMinId || id > kMaxId) {
    RTC_LOG(Warning, "Failed to register extension uri:'", std::string(uri), "' with invalid id:", id, ".");
    return false;
  }
  const HeaderExtensionType registered = GetType(id);
  // Tested before the conflict check below, so that repeating a registration succeeds.
  if (registered == type) {
    RTC_LOG(Verbose, "Reregistering extension uri:'", std::string(uri), "', id:", id);
    return true;
  }
  if (registered != kRtpExtensionNone) {
    RTC_LOG(Warning, "Failed to register extension uri:'", std::string(uri), "', id:", id,
            ". Id already in use by extension type ", static_cast<int>(registered));
    return false;
  }
  // A type holds one id: registering a type from id 3 under id 5 overwrites the 3, which becomes
  // free for another type.
  ids_[type] = static_cast<uint8_t>(id);
  return true;
}

int32_t RtpHeaderExtensionMap::Deregister(HeaderExtensionType type) {
  if (type < kRtpExtensionNumberOfExtensions) ids_[type] = kInvalidId;
  return 0;
}

HeaderExtensionType RtpHeaderExtensionMap::GetType(int id) const {
  // Deregistered types store kInvalidId, so without this test the scan would return one of them as
  // a match.
  if (id == kInvalidId) return kRtpExtensionNone;
  for (int type = 1; type < kRtpExtensionNumberOfExtensions; ++type) {
    if (ids_[type] == id) return static_cast<HeaderExtensionType>(type);
  }
  return kRtpExtensionNone;
}

int RtpHeaderExtensionMap::TotalSizeOf(std::span<const RtpExtensionSize> sizes) const {
  int values = 0;
  int elements = 0;
  bool two_byte = false;
  for (const RtpExtensionSize& size : sizes) {
    const uint8_t id = GetId(size.type);
    if (id == kInvalidId) continue;
    values += size.value_size;
    ++elements;
    // One large id or value switches every element to two-byte element headers.
    if (id > kMaxOneByteId || size.value_size > 16) two_byte = true;
  }
  if (elements == 0) return 0;
  // Four bytes of block header, then the elements, padded to a 32-bit boundary. Values of 3 and 2
  // bytes with small ids give 4 + 5 + 2 = 11, rounded up to 12.
  const int bytes = 4 + values + elements * (two_byte ? 2 : 1);
  return (bytes + 3) / 4 * 4;
}

}  // namespace webrtc
