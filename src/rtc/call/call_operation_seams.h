// What the call context's operations reach outside the call: the audio
// options centre of the audio engine, the last-mile probe, the media-control
// sink, the call events' access-point report, the codec table and the
// transport facility's network settings. Each is a narrow seam; a null one
// means the component is absent and the operation takes its documented
// fallback.
//
// Threading: main queue only.
#ifndef ZP_RTC_CALL_CALL_OPERATION_SEAMS_H
#define ZP_RTC_CALL_CALL_OPERATION_SEAMS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorva::ap {
struct ApResponse;
struct ApServerConfig;
}  // namespace zorva::ap
namespace zorva::commons {
class PortAllocator;
}
namespace transport {
struct AutoFallbackConfig;
struct ProxyConfig;
}  // namespace transport

namespace zorva::rtc {

struct VosPeerFeedback;
struct VosPeerRecord8;
namespace protocol {
class VosUserStatsList;
}  // namespace protocol

// A running last-mile probe; deleting it stops the probe.
class LastmileTest {
 public:
  virtual ~LastmileTest() = default;
};

struct LastmileProbeSettings {
  bool probeUplink = false;
  bool probeDownlink = false;
  uint32_t expectedUplinkBitrate = 0;    // bps
  uint32_t expectedDownlinkBitrate = 0;  // bps
  bool operator==(const LastmileProbeSettings&) const = default;
};

// A media-control request of the call manager: two counts the call context
// turns into counter updates once the sink took the request.
struct MediaControlRecord {
  int32_t command = 0;
  int32_t firstCount = 0;
  int32_t secondCount = 0;
  std::string payload;
};

// A peer message another user of the channel addressed to this call's
// user: its sender as the edge names it, the low byte of its type, its
// bytes.
struct ReceivedPeerMessage {
  uint32_t uid = 0;
  uint8_t type = 0;
  std::string payload;
};

// The connection's receiver of the peer messages the edge clients do not
// decode themselves. Main queue.
class PeerMessageSink {
 public:
  virtual ~PeerMessageSink() = default;
  virtual void onPeerMessage(ReceivedPeerMessage&& message) = 0;
};

// The connection's media-control sink: 0 when it took the record.
class MediaControlSink {
 public:
  virtual ~MediaControlSink() = default;
  virtual int onMediaControl(const MediaControlRecord& record) = 0;
  // The largest audio resend time of the last second (ms), handed in once a
  // second by the classic client's paced resend. The result goes back to
  // the caller; a sink that has no use for it takes it with 0.
  virtual int reportRexferTimeMax(uint32_t /*ms*/) { return 0; }
  // What the multipath edge relays from the peers about this call's media:
  // a peer's downlink feedback (type 7) and its type-8 record, each decoded
  // whole, and the sender of an incoming audio stream the edge closed with
  // error 1001. Main queue; the records are valid during the call only.
  virtual void onPeerFeedback(uint32_t /*uid*/, const VosPeerFeedback& /*record*/) {}
  virtual void onPeerRecord8(uint32_t /*uid*/, const VosPeerRecord8& /*record*/) {}
  virtual void onAudioStreamClosedByError(uint32_t /*uid*/) {}
  // The edge server's user statistics list, handed in by the classic
  // client's traffic statistics right after they emitted it on the bank.
  // The result goes back to the caller; a sink with no use for it takes it
  // with 0.
  virtual int onUserStatsList(const protocol::VosUserStatsList& /*list*/) { return 0; }
  // The edge asks for a key frame of the local video `stream` on behalf of
  // the user `fromUid`.
  virtual void onKeyFrameRequest(uint32_t /*fromUid*/, uint32_t /*stream*/) {}
};

// One remote-configuration (TDS) parameter.
struct TdsParameter {
  std::string name;
  std::string group;
  std::string document;  // a JSON object of parameters
  int32_t number = 0;
  uint8_t flagA = 0;
  uint8_t flagB = 0;
};
using TdsParameterList = std::vector<TdsParameter>;

// The call events' access-point report.
class CallApEventSink {
 public:
  virtual ~CallApEventSink() = default;
  virtual void reportApEvent(const ap::ApResponse& record, const std::string& callId) = 0;
};

// The process-wide network settings of the transport facility and the
// report service. Every operation applies to every connection.
class CallNetworkSettings {
 public:
  virtual ~CallNetworkSettings() = default;
  virtual void setProxyConfig(const transport::ProxyConfig& config) = 0;
  virtual void setAutoFallbackConfig(const transport::AutoFallbackConfig& config) = 0;
  // Hands the shared port record to the UDP socket allocator.
  virtual void setLocalPortPolicy(std::shared_ptr<commons::PortAllocator> policy) = 0;
  // Lets reports go to the local access point.
  virtual void setLocalApConfig(const ap::ApServerConfig& config) = 0;
};

// The service environment's transport facility; the local access-point
// configuration also goes to the process globals' report service.
CallNetworkSettings& defaultCallNetworkSettings();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_OPERATION_SEAMS_H
