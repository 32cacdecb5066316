// The signals of one call: how the edge-server clients, the controller, the
// call manager, the call events, the call context, the local user and its
// peers, the audio tracks and the connection tell each other what happened
// without knowing each other. A plain aggregate: each member is empty at
// construction, and destroying the bank disconnects every slot.
//
// Emit runs every slot in connection order, synchronously, on the emitting
// thread; a slot may emit further signals of the bank, disconnect or destroy
// receivers. Threading: the engine's main queue only.
//
// Records that belong to components built elsewhere are declared here by role
// and completed by their owners.
#ifndef ZP_RTC_CALL_CALL_SIGNALS_H
#define ZP_RTC_CALL_CALL_SIGNALS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "rtc/call/join_command.h"

namespace zorva::base {
class packet;
}

namespace zorva::rtc {

// ---- records of the call's components --------------------------------------

// An answer or event of the edge-server lookup client.
struct VocsEventData {
  int32_t code = 0;
  uint32_t errorCode = 0;
};
// A link event of an edge-server client.
struct VosEventData {
  int32_t code = 0;
  uint32_t errorCode = 0;
  int32_t channelIndex = 0;
  bool firstJoin = false;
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
struct PeerNetworkStats {
  uint32_t txLoss = 0;
  uint32_t rxLoss = 0;
  uint32_t rtt = 0;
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
struct LinkStatsRecord {
  uint32_t rtt = 0;
  uint32_t txLoss = 0;
  uint32_t rxLoss = 0;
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
struct DownlinkInfo {
  int32_t lossRate = 0;
  int32_t bandwidthKbps = 0;
};
struct PrivilegeRecord {
  int32_t privilege = 0;
  int32_t secondsLeft = 0;
};
// A capability-set change: (set text, kind).
struct CapabilitySetRecord {
  std::string capabilities;
  int32_t kind = 0;
};
struct DebugCommand {
  std::string command;
  std::string parameters;
};
struct CustomReportRecord {
  std::string id;
  std::string category;
  std::string event;
  std::string label;
  int32_t value = 0;
};
struct PublishStatRecord {
  uint32_t bytes = 0;
  uint32_t packets = 0;
};
struct FirstFrameInfo {
  uint32_t uid = 0;
  int32_t elapsedMs = 0;
};
struct PathMetric {
  int32_t pathType = 0;
  uint32_t rtt = 0;
  uint32_t lossRate = 0;
};
struct Vos2PathRecord {
  std::string local;
  std::string remote;
  int32_t kind = 0;
};
struct CrashRecord {
  std::string id;
};
struct VideoQoeScores {
  int32_t score = 0;
};
struct DeviceStateRecord {
  int32_t device = 0;
  int32_t state = 0;
};
struct AudioDiagnosticRecord {
  int32_t code = 0;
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
  bool requestSuccess = false;
  int32_t code = 0;
};
struct ChannelRelayState {
  int32_t relayId = 0;
  int32_t code = 0;
  std::string channel;
  int32_t state = 0;
  int32_t reason = 0;
};
using CounterList = std::vector<std::pair<int32_t, int64_t>>;

// ---- the bank ----------------------------------------------------------------

struct CallSignals {
  CallSignals() = default;
  CallSignals(const CallSignals&) = delete;
  CallSignals& operator=(const CallSignals&) = delete;

  // Edge-server lookup and links.
  base::Signal<const protocol::CmdJoinChannel&> joinChannel;
  base::Signal<HeavyReconnectionReason> refreshVosList;
  base::Signal<> callManagerNoop;
  base::Signal<const VocsEventData&> vocsEvent;
  base::Signal<const VosEventData&> vosEvent;
  base::Signal<const AccessPointResult&> accessPointEvent;
  base::Signal<uint32_t> localUidResolved;
  base::Signal<const std::string&, int> remoteViewSetUp;
  base::Signal<> findVos;
  base::Signal<> callQuit;
  base::Signal<int> configProfileReport;
  base::Signal<int> maxVideoPayloadSet;
  base::Signal<uint32_t, const PeerNetworkStats&> peerNetworkStats;
  base::Signal<uint32_t, const PeerNetworkStats&> peerNetworkStats2;
  base::Signal<const ConnectionStateChangeData&> connectionStateChanged;
  base::Signal<bool> end2endBweChanged;
  base::Signal<const base::packet&, const RelayPacketInfo&> relayPacket;
  base::Signal<const JoinInfo&> joinInfo;
  base::Signal<uint32_t, const LinkStatsRecord&> onVosLinkStats;
  base::Signal<uint32_t, const VosQualityReport&> onVosQualityReport;
  base::Signal<uint32_t, const VosUserStatsList&> onVosUserStats;
  base::Signal<uint32_t, const VosPeerStatsList&> onVosPeerStatsList;
  base::Signal<uint8_t, uint32_t, uint32_t> networkInformationChanged;
  base::Signal<int, const std::string&> multipathStateChanged;
  base::Signal<const std::string&> localAddressBound;
  base::Signal<> cellularPreferenceChanged;
  base::Signal<const DownlinkInfo&> onDownlinkInfo;
  base::Signal<int, uint32_t, int, int, uint64_t, uint64_t> switchVideoStreamReport;

  // Local media state.
  base::Signal<bool> audioDeviceEnabled;
  base::Signal<bool> localAudioMuted;
  base::Signal<bool> videoDeviceEnabled;
  base::Signal<> vos2Stop;
  base::Signal<> capabilityFallback;
  base::Signal<bool> remoteAudioAllMuted;
  base::Signal<bool> remoteVideoAllMuted;
  base::Signal<int, int> clientRoleChanged;  // (old role, new role)

  // Tokens and capabilities.
  base::Signal<const std::string&> renewTokenRequested;
  base::Signal<int> renewTokenResult;
  base::Signal<const std::string&> renewTokenRequested2;
  base::Signal<uint32_t, const std::string&, int> renewTokenResponse;
  base::Signal<const PrivilegeRecord&> privilegeWillExpire;
  base::Signal<const CapabilitySetRecord&> capabilitySetChanged;
  base::Signal<const CapabilitySetRecord&> remoteCapabilitySetChanged;
  base::Signal<> capabilitiesUpdated;
  base::Signal<const std::vector<uint32_t>&, int> syncHighPriorityUserList;
  base::Signal<int> setRemoteSubscribeFallbackOption;

  // First packets, local audio and peers.
  base::Signal<int> firstAudioPacketSent;
  base::Signal<uint32_t, int, int> firstRemoteAudioPacket;
  base::Signal<const std::string&> audioSendingStopped;
  base::Signal<> localAudioDisabled;
  base::Signal<> localAudioEnabled;
  base::Signal<uint32_t, uint32_t, uint32_t> remoteSubscriptionChanged;
  base::Signal<int> firstDataPacketSent;
  base::Signal<uint32_t, int, int> firstDataPacketReceived;
  base::Signal<int, const std::string&> errorReported;
  base::Signal<uint32_t, int> peerOnline;
  base::Signal<uint32_t, const std::string&, int> peerOffline;
  base::Signal<uint32_t, bool> peerAudioMuted;
  base::Signal<uint32_t, bool> peerVideoMuted;
  base::Signal<int> defaultPeerStreamType;
  base::Signal<uint32_t, int, int, int, int> remoteFallbackStatus;
  base::Signal<int, int, const std::string&> fallbackOptionsUpdated;
  base::Signal<int> videoBandwidthAggressiveLevel;
  // (old uplink code, new uplink code, the call context's argument)
  base::Signal<uint8_t, uint8_t, int> audioUplinkStateChanged;
  base::Signal<int> appSetMinPlayoutDelay;
  base::Signal<int> appSetVideoStartBitRate;
  base::Signal<bool> sendVideoPaced;
  base::Signal<const std::string&, const std::string&, const std::string&, uint64_t, int>
      abTestApplied;
  base::Signal<bool> tokenExpired;
  base::Signal<uint8_t> peerCodecHint;
  base::Signal<int> joinChannelTimeout;
  base::Signal<int> localAudioPublishTimeout;
  base::Signal<int> localVideoPublishTimeout;
  base::Signal<bool> debugEnabled;
  base::Signal<const DebugCommand&> debugCommand;
  base::Signal<uintptr_t> audioOptionsUpdated;
  base::Signal<bool, int> audioDuckingOptions;
  base::Signal<const CustomReportRecord&> customReportMessage;
  base::Signal<int> resendRate;
  base::Signal<int> resendRate2;
  base::Signal<const CounterList&> counterUpdate;

  // Media relay.
  base::Signal<const ChannelRelayRequest&> channelRelayStartRequest;
  base::Signal<const ChannelRelayResponse&> channelRelayStartResponse;
  base::Signal<const ChannelRelayRequest&> channelRelayUpdateRequest;
  base::Signal<const ChannelRelayResponse&> channelRelayUpdateResponse;
  base::Signal<int, int> channelRelayStopRequest;
  base::Signal<const ChannelRelayResponse&> channelRelayStopResponse;
  base::Signal<int, int, const std::string&> channelMediaRelayEvent;
  base::Signal<const ChannelRelayState&> channelRelayStateChanged;

  // Publishing, first frames and reports.
  base::Signal<const PublishStatRecord&> localPublishStat;
  base::Signal<uint32_t, const base::packet&> publishBroadcast;
  base::Signal<const FirstFrameInfo&> firstRemoteVideoFrame;
  base::Signal<const FirstFrameInfo&> firstRemoteAudioFrame;
  base::Signal<uint32_t, int> remoteAudioMuteTime;
  base::Signal<uint32_t, int> remoteVideoMuteTime;
  base::Signal<const FirstFrameInfo&> firstRemoteVideoFrameTimeout;
  base::Signal<const FirstFrameInfo&> firstRemoteAudioFrameTimeout;
  base::Signal<uint32_t, uint32_t> connectionStateSet;
  base::Signal<uint32_t> qualityReportFigure;
  base::Signal<uint32_t> userStatsFigure;
  base::Signal<const std::vector<PathMetric>&> multipathMetrics;
  base::Signal<const Vos2PathRecord&> vos2PathRecord;
  base::Signal<const CrashRecord&> crashReport;
  base::Signal<uint32_t, int, int, uint64_t> remoteAudioSubscribeStateChanged;
  base::Signal<int, int, int> localAudioPublishStateChanged;
  base::Signal<uint32_t, bool> onPeerStreamFallback;
  base::Signal<uint32_t, int, const VideoQoeScores&> videoQoeScore;
  base::Signal<bool> sdkInBackground;
  base::Signal<int, int, const std::string&, const std::string&> deviceLevel;
  base::Signal<int, const std::string&, int, int> captureMode;
  base::Signal<const std::string&, const std::string&> videoCodecVersion;
  base::Signal<int, const std::string&> capabilitiesReport;
  base::Signal<const DeviceStateRecord&> deviceStateChanged;
  base::Signal<const AudioDiagnosticRecord&> audioDiagnosticState;
  base::Signal<int, int, bool, const std::string&> ipStackResult;
  base::Signal<const std::string&, int, uint64_t> dataChannelPublished;
  base::Signal<const std::string&, int> dataChannelUnpublished;
  base::Signal<int, int, int, int, int, int, int, int> audioUplinkDetailCost;
  base::Signal<HeavyReconnectionReason> heavyReconnection;
  base::Signal<bool> localApUpdate;
  base::Signal<int, int, const std::string&> localProxyChanged;
  base::Signal<int> mtuChanged;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_SIGNALS_H
