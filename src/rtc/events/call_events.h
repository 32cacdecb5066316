// The call events turn what happens in one call into report events: built
// with the call manager, they listen on the call's signal bank and on two
// process-wide signals (the network monitor's interfaces, the transport
// facility's proxy type), and each handler fills one event with the call's
// common fields and its signal's values and hands it to the process-wide
// event dispatcher. A few handlers keep state of their own: the error codes
// already reported, the first-frame stage times of each remote user, the
// launch time of the join and the last access-point response time.
//
// Events live on the handler's stack and go when the synchronous report
// returns; nothing is queued, except the delivery-statistics report at
// leave, which the report service runs 5000 ms later on a copy that points
// at no call.
//
// Threading: the engine's main queue only; no lock.
#ifndef ZP_RTC_EVENTS_CALL_EVENTS_H
#define ZP_RTC_EVENTS_CALL_EVENTS_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/address.h"
#include "base/signal.h"
#include "rtc/call/call_signals.h"

namespace zorva::ap {
struct ApResponse;
}  // namespace zorva::ap

namespace zorva::report {
class ReportEvent;
}  // namespace zorva::report

namespace zorva::rtc {

// What names a call in its events, kept for events that come after it.
struct CallEventFields {
  std::string sid;
  std::string cname;
  uint32_t vid = 0;
  int64_t cid = 0;
  uint64_t uid = 0;
};

class CallContext;
class CallEventsEnvironment;

// Per remote user: how long each stage before the first audio and video
// frame took (ms). The video stages without a source among the call's
// signals stay 0.
struct FirstFrameTiming {
  uint8_t videoFirst = 0;  // the next video report is the first since online
  uint8_t audioFirst = 0;
  int32_t launchMs = 0;
  int32_t joinedMs = 0;
  int32_t videoRecvMs = 0;
  int32_t audioRecvMs = 0;
  int32_t videoMuteMs = 0;
  int32_t audioMuteMs = 0;
  int32_t firstDrawnMs = 0;
  int32_t vocsMs = 0;
  int32_t peerJoinedMs = 0;
  int32_t viewSetupMs = 0;
  int32_t firstPacketMs = 0;
  int32_t firstFrameMs = 0;
  int32_t renderMs = 0;
};

// One access-point request as its requester describes it.
struct ApEventRecord {
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::optional<ip::sockaddr_t> server;                  // the access point that answered
  std::optional<std::vector<ip::sockaddr_t>> candidates;  // tried; read without a server
  std::vector<std::string> serverList;                    // read with a server
  int32_t first = 0;  // 1: the first successful request of its kind
  int32_t responseMs = 0;
  int32_t errorCode = 0;  // 0 success
  int32_t serverCode = 0;
  uint16_t flag = 0;  // kApWorkerFlag: the worker-manager service
  std::string serviceName;
  std::string detail;
  int32_t connectType = 0;
  int32_t longConnection = 0;
  uint64_t requestTs = 0;
};
inline constexpr uint16_t kApWorkerFlag = 256;

// The record of one access-point answer of the access-point client.
ApEventRecord apEventRecordFromResponse(const ap::ApResponse& response);

// The name of an access-point link type: 0 "udp+tcp", 1 "nyt+tcp", 2
// "udp+tcptls", 3 "nyt+tcptls", 4 "nyt-zerortt+tcp", 5 "nyt-zerortt+tcptls",
// any other "unknown".
std::string transportTypeName(uint32_t type);
// Appends feature `index`'s name (0 "sub" .. 9 "vosobf"), after a ","
// unless `features` is empty; an index above 9 appends nothing.
void appendFeature(std::string& features, uint32_t index);

// What the call events take besides their call. Empty or null members: the
// default (or a neutral value) is used.
struct CallEventsHooks {
  // Default defaultCallEventsEnvironment().
  CallEventsEnvironment* environment = nullptr;
  // The edge-server controller's join-fell-back flag; default false.
  std::function<bool()> joinFellBack;
  // The joined edge clients whose local media is on; default 0.
  std::function<int()> joinedMediaClients;
};

class CallEvents : public base::SignalReceiver {
 public:
  static constexpr uint32_t kStatsDelayMs = 5000;
  static constexpr size_t kMaxPathMetrics = 5;

  // Connects every handler; nothing is reported at construction.
  explicit CallEvents(CallContext& call, CallEventsHooks hooks = {});
  // Disconnects from every signal.
  ~CallEvents() override;
  CallEvents(const CallEvents&) = delete;
  CallEvents& operator=(const CallEvents&) = delete;

  // The common fill: session id, channel, vendor id, cid, local uid, the
  // id, the wall-clock time in ms and the call; with elapse, also the ms
  // since the join started.
  static void fillCallFields(CallContext& call, int32_t id, report::ReportEvent& event);
  static void fillCallFieldsWithElapse(CallContext& call, int32_t id, report::ReportEvent& event);

  // A diagnosis of the call's audio (10001 uplink, 10118 downlink). Also
  // outside the signal bank: the quit a leave brings comes after the call's
  // manager, and these events with it, went, and after the call context
  // forgot the call's identity: `endedCall`, when given, names the call.
  static void reportAudioDiagnosticState(CallContext& call, const AudioDiagnosticRecord& record,
                                         CallEventsEnvironment& environment,
                                         const CallEventFields* endedCall = nullptr);
  static CallEventFields callEventFieldsOf(CallContext& call);

  // An access-point request reported outside the signal bank, for the call
  // `call` (null: no call; the event then carries only the record's values
  // and `sid`). 0 reported; -2 for an empty sid (nothing reported).
  static int reportApEvent(const std::string& sid, const ApEventRecord& record, CallContext* call,
                           CallEventsEnvironment& environment);
  int reportApEvent(const std::string& sid, const ApEventRecord& record, CallContext* call) {
    return reportApEvent(sid, record, call, env_);
  }
  // A rating of a finished call: 0 reported; -101 without an application
  // id (checked first), -2 for an empty call id.
  static int reportRating(const std::string& callId, int32_t rating,
                          const std::string& description, CallEventsEnvironment& environment);
  int reportRating(const std::string& callId, int32_t rating, const std::string& description) {
    return reportRating(callId, rating, description, env_);
  }

  // ---- join, session and configuration
  void onJoinChannel(const protocol::CmdJoinChannel& command);
  void onJoinChannelMarketplace(const protocol::CmdJoinChannel& command);
  void onConfigProfileReport(int32_t channelIndex);
  void onCallQuit();
  void reportNetworkInterfaces();
  void onNetworkInterfacesChanged(int32_t adjust, const std::set<std::string>& interfaces,
                                  int32_t vpnStatus);
  void reportProxyChange(int32_t oldType, int32_t newType, const std::string& server,
                         int32_t reason, const std::string& wanIp);
  // Provider -> extension names; builtin 1 dates the event a second back.
  void reportMarketplaceExtensionInfo(const std::map<std::string, std::set<std::string>>& extensions,
                                      int32_t builtin);

  // ---- access points and edge servers
  void onAccessPointEvent(const ApEventRecord& record);
  void onVocsEvent(const signal::VocsEventData& record);
  void onVosEvent(const VosEventData& record);
  void onMultipathMetrics(const std::vector<PathMetrics>& paths);

  // ---- first remote frames
  void onPeerOnline(uint32_t uid, int32_t elapsedMs);
  void onPeerOffline(uint32_t uid, const std::string& reason, int32_t unused);
  void onRemoteViewSetUp(const std::string& userAccount, int32_t ms);
  void onFirstRemoteAudioPacket(uint32_t uid, int32_t codec, int32_t elapsedMs);
  void onRemoteAudioMuteTime(uint32_t uid, int32_t ms);
  void onRemoteVideoMuteTime(uint32_t uid, int32_t ms);
  void onFirstRemoteVideoFrame(const FirstFrameInfo& info);
  void onFirstRemoteAudioFrame(const FirstFrameInfo& info);
  void onFirstRemoteVideoFrameTimeout(const FirstFrameInfo& info);
  void onFirstRemoteAudioFrameTimeout(const FirstFrameInfo& info);

  // ---- custom reports and crashes
  void onCustomReportMessage(const CustomReportRecord& record);
  void onCrashReport(const report::CrashRecord& record);

  // ---- the one-to-one handlers with logic of their own
  void onErrorReported(int32_t code, const std::string& description);
  void onConnectionStateChanged(const ConnectionStateChangeData& data);
  void onNetworkInformationChanged(uint8_t, uint32_t, uint32_t);
  void onVideoQoeScore(uint32_t uid, int32_t type, const VideoQoeScores& scores);
  void onCaptureMode(int32_t mode, const std::string& type, int32_t scene, int32_t policy);

  // ---- state the other handlers read
  int32_t launchMs() const { return launchMs_; }
  int32_t vocsMs() const { return vocsMs_; }
  // The user's record, or null.
  const FirstFrameTiming* firstFrameTiming(uint32_t uid) const;
  size_t firstFrameTimingCount() const { return firstFrameTimings_.size(); }
  size_t pendingViewSetupCount() const { return pendingViewSetups_.size(); }
  // The user's record, made when absent; for the video stages no signal
  // sets.
  FirstFrameTiming& firstFrameTimingForTest(uint32_t uid) { return timing(uid); }

 private:
  void connectCallSignals();
  void connectProcessSignals();
  void report(const report::ReportEvent& event) const;
  // With elapse (the usual fill) or without.
  void fill(int32_t id, report::ReportEvent& event) const;
  void fillNoElapse(int32_t id, report::ReportEvent& event) const;
  FirstFrameTiming& timing(uint32_t uid) { return firstFrameTimings_[uid]; }
  void updateReporterVid(uint32_t vid);

  // Fixed after construction.
  CallContext* call_;
  const int64_t params_;  // the call's parameter store
  CallEventsEnvironment& env_;
  const CallEventsHooks hooks_;

  int32_t launchMs_ = 0;
  int32_t vocsMs_ = 0;
  std::set<int32_t> reportedErrors_;
  std::unordered_map<uint32_t, FirstFrameTiming> firstFrameTimings_;
  std::unordered_map<std::string, int32_t> pendingViewSetups_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_EVENTS_CALL_EVENTS_H
