// The signals of one call: how the edge-server clients, the controller, the
// call manager, the call events, the call context, the local user and its
// peers, the audio tracks and the connection tell each other what happened
// without knowing each other. A plain aggregate: each member is empty at
// construction, and destroying the bank disconnects every slot.
//
// Emit runs every slot in connection order (without allocating), synchronously, on the emitting
// thread; a slot may emit further signals of the bank, disconnect or destroy
// receivers. Threading: the engine's main queue only.
//
// Records that belong to components built elsewhere are declared here by role
// and completed by their owners.
#ifndef ZP_RTC_CALL_CALL_SIGNALS_H
#define ZP_RTC_CALL_CALL_SIGNALS_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "rtc/call/call_signal.h"
#include "rtc/call/join_command.h"
#include "rtc/signaling/vocs_event_data.h"
#include "rtc/signaling/vos_address.h"

namespace zorva::base {
class packet;
}
namespace commons {
class packet;
}

namespace ip {
union sockaddr_t;
}

namespace zorva::report {
struct CrashRecord;
}

namespace zorva::rtc {

// What changed among the call's parameters.
struct CallParameterChange {
  int32_t kind = 0;
};

struct StreamErrorRecord;
struct ReceiveQualityStats;
struct MediaTransportStatsRecord;

// ---- records of the call's components --------------------------------------

class VosClientInterface;
namespace protocol {
struct VosQualityStats;
}

// A link event of an edge-server client. The pointers are borrowed and
// valid during the emission only.
struct VosEventData {
  int32_t code = 0;
  uint32_t errorCode = 0;  // the server's result code, or 0
  int32_t channelIndex = 0;
  bool firstJoin = false;
  VosClientInterface* client = nullptr;
  uint32_t joinCount = 0;
  uint32_t elapsedMs = 0;  // since the join started
  const ip::sockaddr_t* server = nullptr;
  std::string message;  // a join success: the public address the server saw
  int32_t networkKind = 0;
  int32_t obfuscation = 0;
};
// Why the controller asks for a new edge-server list.
enum class HeavyReconnectionReason : int32_t { kNone = 0 };
// The result of one access-point request of the call.
struct AccessPointResult {
  std::string sid;
  int32_t code = 0;
  uint64_t elapsedMs = 0;
};
struct ConnectionStateChangeData {
  int32_t previousState = 1;
  int32_t state = 1;
  int32_t reason = 0;
  uint64_t sinceLastMs = 0;
};
struct RelayPacketInfo {
  uint64_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
};
struct JoinInfo {
  std::vector<uint32_t> peers;
  uint8_t flag = 0;
};
// One traffic meter's sample: loss percentage, packets received and sent
// since the last accepted sample, quality level (0 none, 1 best .. 6 down)
// and the monotonic ms of the sample.
struct QosSample {
  int32_t loss = 0;
  int32_t received = 0;
  int32_t sent = 0;
  int32_t level = 0;
  uint64_t time = 0;
};
struct LinkStatsRecord {
  uint32_t rtt = 0;
  uint32_t txLoss = 0;
  uint32_t rxLoss = 0;
  // The link's traffic meters: audio up, audio down, video up, video down.
  QosSample audioUp;
  QosSample audioDown;
  QosSample videoUp;
  QosSample videoDown;
  // Path losses of the multipath link (loss x 100) and the kind of loss the
  // transport measured; the classic client leaves them 0.
  int32_t uplinkLoss = 0;
  uint8_t lossType = 0;
  int32_t downlinkLoss = 0;
};
struct VosQualityReport {
  uint16_t figure = 0;
};
struct VosUserStatsList {
  uint16_t figure = 0;
};
struct VosPeerStatsList {
  std::vector<uint32_t> peers;
};
// The edge's downlink information as the multipath control channel sums it
// up: the queuing delay, the estimated bandwidth, how many levels lie below
// the top one, and per user its account, whether its level can still be
// raised, by how many steps, and its expected bitrate (-1 unknown).
struct DownlinkUserEntry {
  std::string account;
  uint32_t adjustable = 0;
  uint32_t steps = 0;
  int32_t expectedBitrateBps = -1;
};
struct DownlinkInfoSummary {
  uint32_t queuingMs = 0;
  uint32_t bandwidthBps = 0;
  uint32_t levelCount = 0;  // max level - 1, never below 0
  std::vector<DownlinkUserEntry> entries;
  uint32_t entryCount = 0;
};
struct PrivilegeEntry {
  int16_t privilege = 0;
  int32_t remainingTime = 0;  // seconds
  int64_t expireTs = 0;
};
struct PrivilegeRecord {
  std::string token;  // a secret: never logged
  std::vector<PrivilegeEntry> privileges;
};
// A capability-set change: (set text, kind).
struct CapabilitySetRecord {
  std::string capabilities;
  int32_t kind = 0;
  // The negotiated set: capability kind -> capability id -> local label.
  std::map<uint8_t, std::map<uint8_t, std::string>> entries;
};
// A diagnostic request for whatever diagnostic service listens on the bank.
struct DebugCommand {
  std::string command;  // "collect.log", "log.uploader", "dump.audio.pcm", ...
  std::string uuid;     // the request id
  std::string text;     // not set by the call context
  int32_t number = 1;   // not set by the call context
  std::map<std::string, std::string> parameters;
};
struct CustomReportRecord {
  std::string id;  // the report id
  std::string category;
  std::string event;
  std::string label;
  int64_t value = -1;
};
// The local user's publish statistics, broadcast to the channel: a value
// per media kind (0 audio, 1 video, 2 a further value).
struct PublishStatRecord {
  uint32_t version = 1000;
  std::map<uint8_t, uint32_t> values;
};
// A remote user's publish statistics as received: the values of kinds 0, 2,
// 4, 1, 3, 5, 6 (missing kinds read 0) and the wall-clock ms of receipt.
struct PeerPublishStatRecord {
  uint32_t values[7] = {0, 0, 0, 0, 0, 0, 0};
  uint64_t wallMs = 0;
};
// The first (or the missed first) audio or video frame of a remote user.
struct FirstFrameInfo {
  uint32_t uid = 0;
  int64_t peerPublishDuration = 0;
  int64_t joinChannelSuccessElapse = 0;
  int64_t decodedElapse = 0;  // audio only
  int32_t timeoutMs = 0;      // timeouts only
  uint8_t valid = 0;          // the user publishes the medium
  int32_t customerTickToJoin = 0;  // video only
  int64_t playoutLatency = 0;      // audio only
};
// One path of the media transport's multipath link.
struct PathMetrics {
  std::string publicAddress;
  std::string localAddress;
  int32_t uplinkLoss = 0;
  int32_t downlinkLoss = 0;
  int32_t downBandwidth = 0;
  int32_t downPadding = 0;
  int32_t upBandwidth = 0;
  int32_t upPadding = 0;
  uint16_t uplinkMtu = 0;
  uint16_t downlinkMtu = 0;
  int32_t downQueueTime = 0;
  int32_t downJitter95 = 0;
  int32_t upQueueTime = 0;
  int32_t upJitter95 = 0;
  int32_t roundTripJitter95 = 0;
};
struct Vos2PathRecord {
  std::string local;
  std::string remote;
  int32_t kind = 0;
};
struct VideoQoeScores {
  int32_t frozen = 0;
  int32_t delay = 0;
  int32_t definition = 0;
  int32_t sync = 0;
  int32_t audio = 0;
  int32_t videoQoe = 0;
  int32_t total = 0;
};
struct DeviceStateRecord {
  int32_t deviceType = 0;
  int32_t state = 0;
  std::string deviceId;
  std::string deviceName;
};
struct AudioDiagnosticRecord {
  int32_t diagType = 0;
  int32_t state = 0;
  int32_t category = 0;
  int32_t reason = 0;
  std::string description;
  int32_t interval = 0;
};
struct ChannelRelayRequest {
  int32_t relayId = 0;
  int32_t requestId = 0;
  int32_t channelCount = 0;
  std::string destChannel;
};
struct ChannelRelayResponse {
  int32_t relayId = 0;
  int32_t requestId = 0;
  int32_t requestSuccess = 0;
  int32_t code = 0;
};
struct ChannelRelayState {
  int32_t relayId = 0;
  int32_t code = 0;
  std::string channel;
  int32_t state = 0;
  std::string reason;
};
// One numbered counter change for the call's counter set.
struct CounterEntry {
  static constexpr int32_t kSet = 0;
  static constexpr int32_t kMax = 1;  // keep the larger value
  static constexpr int32_t kAdd = 2;
  uint32_t id = 0;
  int32_t value = 0;
  int32_t operation = kSet;
};
using CounterList = std::vector<CounterEntry>;

// ---- the bank ----------------------------------------------------------------

struct CallSignals {
  CallSignals() = default;
  CallSignals(const CallSignals&) = delete;
  CallSignals& operator=(const CallSignals&) = delete;

  // Edge-server lookup and links.
  CallSignal<const protocol::CmdJoinChannel&> joinChannel;
  CallSignal<HeavyReconnectionReason> refreshVosList;
  CallSignal<> callManagerNoop;
  CallSignal<const signal::VocsEventData&> vocsEvent;
  CallSignal<const VosEventData&> vosEvent;
  CallSignal<const AccessPointResult&> accessPointEvent;
  CallSignal<uint32_t> localUidResolved;
  CallSignal<const std::string&, int> remoteViewSetUp;
  CallSignal<> findVos;
  CallSignal<> callQuit;
  // The channel is joined (again after a reconnection).
  CallSignal<> channelJoined;
  // "rtc.stat_interval_ms" may have changed: the local user reads it again.
  CallSignal<> statIntervalChanged;
  CallSignal<int> configProfileReport;
  CallSignal<int> maxVideoPayloadSet;
  // (peer uid, the peer's statistics record as the peer side sent it): the
  // controller relays it to the edge (audio, and video with the second).
  CallSignal<uint32_t, const protocol::VosQualityStats&> peerNetworkStats;
  CallSignal<uint32_t, const protocol::VosQualityStats&> peerNetworkStats2;
  CallSignal<const ConnectionStateChangeData&> connectionStateChanged;
  CallSignal<bool> end2endBweChanged;
  CallSignal<const ::commons::packet&, const RelayPacketInfo&> relayPacket;
  CallSignal<const JoinInfo&> joinInfo;
  CallSignal<uint32_t, const LinkStatsRecord&> onVosLinkStats;
  CallSignal<uint32_t, const VosQualityReport&> onVosQualityReport;
  CallSignal<uint32_t, const VosUserStatsList&> onVosUserStats;
  CallSignal<uint32_t, const VosPeerStatsList&> onVosPeerStatsList;
  CallSignal<uint8_t, uint32_t, uint32_t> networkInformationChanged;
  CallSignal<int, const std::string&> multipathStateChanged;
  CallSignal<const std::string&> localAddressBound;
  CallSignal<> cellularPreferenceChanged;
  CallSignal<const DownlinkInfoSummary&> onDownlinkInfo;
  CallSignal<int, uint32_t, int, int, uint64_t, uint64_t> switchVideoStreamReport;

  // Local media state.
  CallSignal<bool> audioDeviceEnabled;
  CallSignal<bool> localAudioMuted;
  CallSignal<bool> videoDeviceEnabled;
  CallSignal<> vos2Stop;
  CallSignal<> capabilityFallback;
  CallSignal<bool> remoteAudioAllMuted;
  CallSignal<bool> remoteVideoAllMuted;
  CallSignal<int, int> clientRoleChanged;  // (old role, new role)

  // Tokens and capabilities.
  CallSignal<const std::string&> renewTokenRequested;
  CallSignal<int> renewTokenResult;
  CallSignal<const std::string&> renewTokenRequested2;
  CallSignal<uint32_t, const std::string&, int> renewTokenResponse;
  CallSignal<const PrivilegeRecord&> privilegeWillExpire;
  CallSignal<const CapabilitySetRecord&> capabilitySetChanged;
  CallSignal<const CapabilitySetRecord&> remoteCapabilitySetChanged;
  CallSignal<> capabilitiesUpdated;
  // The media-server clients ask for the local capabilities (kind -> index
  // -> name); the local user fills the map.
  CallSignal<std::map<uint8_t, std::map<uint8_t, std::string>>&> capabilitiesRequested;
  CallSignal<const std::vector<uint32_t>&, int> syncHighPriorityUserList;
  CallSignal<int> setRemoteSubscribeFallbackOption;

  // First packets, local audio and peers.
  CallSignal<int> firstAudioPacketSent;
  CallSignal<uint32_t, int, int> firstRemoteAudioPacket;
  CallSignal<const std::string&> audioSendingStopped;
  CallSignal<> localAudioDisabled;
  CallSignal<> localAudioEnabled;
  CallSignal<uint32_t, uint32_t, uint32_t> remoteSubscriptionChanged;
  CallSignal<int> firstDataPacketSent;
  CallSignal<uint32_t, int, int> firstDataPacketReceived;
  CallSignal<int, const std::string&> errorReported;
  CallSignal<uint32_t, int> peerOnline;
  CallSignal<uint32_t, const std::string&, int> peerOffline;
  // A remote user's state flag and state value (uid, flag / value): the
  // flag turns on when the edge moves the peer's receive stream to a
  // fallback level and off when it moves it back; the value is the state
  // word of the peer's user state broadcast.
  CallSignal<uint32_t, bool> userStateFlag;
  CallSignal<uint32_t, int32_t> userStateValue;
  // A remote user's audio metadata (uid, bytes).
  CallSignal<uint32_t, const std::string&> userAudioMetadata;
  // A change of the call's parameters of the given kind (1: playout delays).
  CallSignal<const CallParameterChange&> parameterChanged;
  // The client role and audience latency level now (role, level): what the
  // call's role listeners hear.
  CallSignal<int, int> roleListeners;
  CallSignal<uint32_t, bool> peerAudioMuted;
  CallSignal<uint32_t, bool> peerVideoMuted;
  CallSignal<int> defaultPeerStreamType;
  CallSignal<uint32_t, int, int, int, int> remoteFallbackStatus;
  CallSignal<int, int, const std::string&> fallbackOptionsUpdated;
  CallSignal<int> videoBandwidthAggressiveLevel;
  // (old uplink code, new uplink code, the call context's argument)
  CallSignal<uint8_t, uint8_t, int> audioUplinkStateChanged;
  CallSignal<int> appSetMinPlayoutDelay;
  CallSignal<int> appSetVideoStartBitRate;
  CallSignal<bool> sendVideoPaced;
  CallSignal<const std::string&, const std::string&, const std::string&, uint64_t, int>
      abTestApplied;
  CallSignal<bool> tokenExpired;
  CallSignal<uint8_t> peerCodecHint;
  CallSignal<int> joinChannelTimeout;
  CallSignal<int> localAudioPublishTimeout;
  CallSignal<int> localVideoPublishTimeout;
  CallSignal<bool> debugEnabled;
  CallSignal<const DebugCommand&> debugCommand;
  CallSignal<uintptr_t> audioOptionsUpdated;
  CallSignal<bool, int> audioDuckingOptions;
  CallSignal<const CustomReportRecord&> customReportMessage;
  CallSignal<int> resendRate;
  CallSignal<int> resendRate2;
  CallSignal<const CounterList&> counterUpdate;

  // Media relay.
  CallSignal<const ChannelRelayRequest&> channelRelayStartRequest;
  CallSignal<const ChannelRelayResponse&> channelRelayStartResponse;
  CallSignal<const ChannelRelayRequest&> channelRelayUpdateRequest;
  CallSignal<const ChannelRelayResponse&> channelRelayUpdateResponse;
  CallSignal<int, int> channelRelayStopRequest;
  CallSignal<const ChannelRelayResponse&> channelRelayStopResponse;
  CallSignal<int, int, const std::string&> channelMediaRelayEvent;
  CallSignal<const ChannelRelayState&> channelRelayStateChanged;

  // Publishing, first frames and reports.
  CallSignal<const PublishStatRecord&> localPublishStat;
  CallSignal<uint32_t, const PeerPublishStatRecord&> peerPublishStat;
  CallSignal<uint32_t, const base::packet&> publishBroadcast;
  CallSignal<const FirstFrameInfo&> firstRemoteVideoFrame;
  CallSignal<const FirstFrameInfo&> firstRemoteAudioFrame;
  CallSignal<uint32_t, int> remoteAudioMuteTime;
  CallSignal<uint32_t, int> remoteVideoMuteTime;
  CallSignal<const FirstFrameInfo&> firstRemoteVideoFrameTimeout;
  CallSignal<const FirstFrameInfo&> firstRemoteAudioFrameTimeout;
  CallSignal<uint32_t, uint32_t> connectionStateSet;
  CallSignal<uint32_t> qualityReportFigure;
  CallSignal<uint32_t> userStatsFigure;
  CallSignal<const std::vector<PathMetrics>&> multipathMetrics;
  CallSignal<const Vos2PathRecord&> vos2PathRecord;
  CallSignal<const report::CrashRecord&> crashReport;
  CallSignal<uint32_t, int, int, uint64_t> remoteAudioSubscribeStateChanged;
  CallSignal<int, int, int> localAudioPublishStateChanged;
  CallSignal<uint32_t, bool> onPeerStreamFallback;
  CallSignal<uint32_t, int, const VideoQoeScores&> videoQoeScore;
  CallSignal<bool> sdkInBackground;
  CallSignal<int, int, const std::string&, const std::string&> deviceLevel;
  CallSignal<int, const std::string&, int, int> captureMode;
  CallSignal<const std::string&, const std::string&> videoCodecVersion;
  CallSignal<int, const std::string&> capabilitiesReport;
  CallSignal<const DeviceStateRecord&> deviceStateChanged;
  CallSignal<const AudioDiagnosticRecord&> audioDiagnosticState;
  CallSignal<int, int, bool, const std::string&> ipStackResult;
  CallSignal<const std::string&, int, uint64_t> dataChannelPublished;
  CallSignal<const std::string&, int> dataChannelUnpublished;
  CallSignal<int, int, int, int, int, int, int, int> audioUplinkDetailCost;
  CallSignal<HeavyReconnectionReason> heavyReconnection;
  CallSignal<bool> localApUpdate;
  CallSignal<int, int, const std::string&> localProxyChanged;
  CallSignal<int> mtuChanged;
  // The media transport's periodic statistics: the session's record, its
  // transport jitter (up, down, ms) and a remote user's feedback figures
  // (uid, u16 figure, u32 figure). Its per-path records go out as
  // multipathMetrics.
  CallSignal<const MediaTransportStatsRecord&> transportStats;
  CallSignal<uint32_t, uint32_t> transportJitter;
  CallSignal<uint32_t, uint16_t, uint32_t> userFeedback;
  // The receive side: a data stream's loss given up or its idle end
  // (code 117), a data stream's statistics window, and the remote audio and
  // video state changes (uid, old state, new state, ms in the old state).
  CallSignal<const StreamErrorRecord&> streamMessageError;
  CallSignal<uint32_t, uint16_t, const ReceiveQualityStats&> dataStreamReceiveStats;
  CallSignal<uint32_t, uint32_t, uint32_t, uint32_t> remoteAudioStreamState;
  CallSignal<uint32_t, uint32_t, uint32_t, uint32_t> remoteVideoStreamState;
  // The local user's peers: whether a user's audio (video) is inactive, on
  // every activity check; a user's video and local video enabled; a user's
  // audio unsubscribed by the local user; a user's audio statistics and
  // their 95th-percentile jitter (uid, jitter, -1, -1) each second; a
  // user's state word once applied; a user's receive stream moving (uid,
  // old, new, 0, 0).
  CallSignal<uint32_t, bool> remoteAudioInactive;
  CallSignal<uint32_t, bool> remoteVideoInactive;
  CallSignal<uint32_t, bool> remoteVideoEnabled;
  CallSignal<uint32_t, bool> remoteLocalVideoEnabled;
  CallSignal<uint32_t, bool> remoteAudioUnsubscribed;
  CallSignal<uint32_t, const ReceiveQualityStats&> peerAudioReceiveStats;
  CallSignal<uint32_t, int, int, int> peerAudioJitter;
  CallSignal<uint32_t, uint32_t> peerStateFlags;
  CallSignal<uint32_t, int, int, int, int> recvStreamChanged;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_SIGNALS_H
