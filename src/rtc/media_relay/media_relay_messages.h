// The JSON texts the media relay exchanges with the relay worker and the
// worker manager: the commands it writes (with a masked copy for the log)
// and the three kinds of message it reads.
//
// Outgoing command layout (keys in writing order):
//   allocation   command sid appId uid appToken("") cname ts seq(0) requestId(0)
//   start/update appId cname uid sdkVersion sid seq ts requestId allocate
//                clientRequest{command type channelName uid token robotUid
//                serviceType version channelRelayId hasVideo width height
//                destChannelInfos[{channelName robotUid token}]}
//   others       appId cname uid sdkVersion sid seq ts requestId allocate(false)
//                clientRequest{command serviceType version channelRelayId}
//   ping         appId cname uid command("ping") sid ts requestId
//
// Threading: the builders touch only their arguments and the two
// process-wide counters, which are atomic.
#ifndef ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_MESSAGES_H
#define ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_MESSAGES_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::rtc {

inline constexpr char kRelayServiceType[] = "tele_channel";
inline constexpr char kRelaySdkVersion[] = "2.2.2";

// What the relay knows of its connection; refreshed before each start or
// update.
struct RelayConnectionInfo {
  std::string channelName;
  std::string appId;
  std::string sessionId;
  uint32_t uid = 0;
  int32_t channelStatus = 0;
  std::vector<std::string> apList;
  uint16_t apPort = 0;
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;
  // The call context's parameter store, whose call parameters the worker
  // link reads; 0 when there is none.
  int64_t parameterStore = 0;
};

// One destination channel. uidText is the decimal uid, empty for uid 0;
// joinState 0 not joined, 2 joined.
struct RelayDestination {
  std::string channelName;
  std::string uidText;
  std::string token;
  int32_t joinState = 0;
  bool operator==(const RelayDestination& o) const {
    return channelName == o.channelName && uidText == o.uidText && token == o.token;
  }
};
// Keyed by channel name, so messages list destinations in name order.
using RelayDestinationMap = std::map<std::string, RelayDestination>;

// The values a command is written from. The pointers are borrowed for the
// call and must not be null.
struct RelayMessageValues {
  const RelayConnectionInfo* info = nullptr;
  std::string sourceName;
  std::string sourceUid;
  std::string sourceToken;
  const RelayDestinationMap* destinations = nullptr;
  uint32_t channelRelayId = 0;
  uint64_t tickMs = 0;
};

struct RelayMessageText {
  std::string text;      // empty for an unknown name
  std::string masked;    // log copy (appId and tokens masked); empty when not asked
  uint32_t requestId = 0;
};

// The process-wide counters (both start at 10000): taken, then incremented.
uint32_t takeRelayRequestId();
uint32_t takeRelaySeq();

// Builds the message for one of the eight outgoing names ("convergeAllocateEdge",
// "allocateEdge", "StartMediaRelay", "UpdateMediaRelay", "ReconnectMediaRelay",
// "PauseMediaRelay", "ResumeMediaRelay", "StopMediaRelay") or "ping". An
// unknown name gives an empty text and takes no counter. `withMaskedCopy`
// also writes the log copy of a command (never of an allocation or a ping).
RelayMessageText buildRelayMessage(std::string_view name, const RelayMessageValues& values,
                                   bool withMaskedCopy);

// ---- incoming ---------------------------------------------------------------

// An absent or mistyped text reads as empty, a number as 0; an absent inner
// object leaves its fields empty and 0.
struct RelayServerResponse {
  std::string command, appId, cname, reason;
  int64_t seq = 0;
  int64_t code = 0;
  int64_t requestId = 0;
  std::string innerCommand;
  int64_t result = 0;
};
struct RelayServerStatus {
  std::string command, appId, cname, reason;
  int64_t seq = 0;
  int64_t code = 0;
  int64_t requestId = 0;
  std::string innerCommand;
  int64_t state = 0;
  std::string channelName;
};
struct RelayPong {
  std::string command, sid, appId, cname, uid;
  int64_t requestId = 0;
};

// Each is false, leaving `out` default, when the body is not a JSON object.
bool readRelayServerResponse(std::string_view body, RelayServerResponse* out);
bool readRelayServerStatus(std::string_view body, RelayServerStatus* out);
bool readRelayPong(std::string_view body, RelayPong* out);

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_MESSAGES_H
