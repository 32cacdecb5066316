/*
 * Turns what happens in a call into report events and passes them to the environment. The
 * constructor connects handlers to the call's signals and to the environment's signals; a typical
 * handler fills in the call's identity and time, adds the signal's values and reports. Figures for
 * the first-frame reports are gathered over several signals: join and vocs times are kept in the
 * object, copied into a per-user record when the peer comes online, and read when its first frame
 * arrives or times out. Static functions report through an environment passed to them, without
 * needing an instance.
 */
#include "rtc/events/call_events.h"

#include <algorithm>
#include <utility>

#include "ap/ap_records.h"
#include "ap/service_environment.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "commons/json_value.h"
#include "rtc/call/call_context.h"
#include "rtc/events/call_events_environment.h"
#include "rtc/events/report_events.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/signaling/vos_client_interface.h"
#include "service/globals/rtc_globals.h"
#include "tracer/tracer_records.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

namespace ev = ::zorva::report;

constexpr int kEventsTraceCategory = 8;
constexpr char kBuiltinProvider[] = "zorva.builtin";
// The position of a name is its feature index, so a name inserted in the middle shifts those after
// it and breaks EventFeature. A longer table also needs the bound in appendFeature() raised.
constexpr const char* kFeatureNames[] = {"sub",    "zero",     "mig",      "pstatus",
                                         "socks5", "rtp",      "random",   "vrxrsfec",
                                         "constantbackoff", "vosobf"};
// Indices into kFeatureNames. Values 5 and 6 have no enumerator because onJoinChannel() reaches
// them by counting on from kFeatureSocks5.
enum EventFeature : uint32_t {
  kFeatureSub = 0,
  kFeatureZero = 1,
  kFeatureMig = 2,
  kFeaturePstatus = 3,
  kFeatureSocks5 = 4,
  kFeatureVrxrsfec = 7,
  kFeatureConstantBackoff = 8,
  kFeatureVosobf = 9,
};
// The event id for each path position, read by onMultipathMetrics(). That loop checks the position
// against kMaxPathMetrics alone, so the table must have at least that many entries.
constexpr int32_t kPathEventIds[] = {9658, 9663, 9664, 9665, 9666};

// The network types whose monitor record carries a signal strength.
bool eventsHasRssi(int32_t networkType) { return networkType >= 3 && networkType <= 6; }

std::string eventsAddressText(const ip::sockaddr_t& address) {
  return ip::socketAddressToString(address);
}

// Steps shared by both access-point entry points.
template <typename Event>
void eventsApplyApResult(const ApEventRecord& r, Event& e) {
  e.sc = r.serverCode;
  e.responseTime = r.responseMs;
  // The error code alone decides success. firstSuccess is set for a successful record whose
  // `first` is 1; in the other cases it keeps the event's default.
  if (r.errorCode != 0) {
    e.ec = r.errorCode;
    e.success = false;
  } else {
    e.success = true;
    if (r.first == 1) e.firstSuccess = true;
  }
}

// Fills the address fields from one of two sources. A record with a server gives its address and
// the ready-made text list; otherwise the candidates, if present, are converted to text and
// serverIp stays as it was. With neither, both fields are left alone.
void eventsApplyApRecord(const ApEventRecord& r, ev::APEvent& e) {
  eventsApplyApResult(r, e);
  if (r.server) {
    e.serverIp = eventsAddressText(*r.server);
    e.serverIpList = r.serverList;
  } else if (r.candidates) {
    for (const auto& c : *r.candidates) e.serverIpList.push_back(eventsAddressText(c));
  }
  e.flag = r.flag;
  e.serviceName = r.serviceName;
  e.detail = r.detail;
  e.longConnection = r.longConnection;
  e.apRequestTs = r.requestTs;
}

// The store comes first here and second in the commons call, so take care with the argument order
// when replacing one with the other.
bool eventsParamBool(int64_t store, const char* key) { return commons::readParamBool(key, store); }
int eventsParamInt(int64_t store, const char* key) { return commons::readParamInt(key, store); }

// A key without a configured value is left out of the JSON, so a reader can tell "not set" from
// false.
void eventsPutConfigBool(commons::JsonValue& json, const char* key) {
  if (auto v = commons::getConfigBool(key)) json.setBool(key, *v);
}
void eventsPutConfigInt(commons::JsonValue& json, const char* key) {
  if (auto v = commons::getConfigInt(key)) json.setInt(key, *v);
}
// Unlike the two helpers above, this writes the key in either case, taking the call's parameter
// store when the configuration has no value.
void eventsPutConfigIntOrParam(commons::JsonValue& json, const char* key, int64_t store) {
  const auto v = commons::getConfigInt(key);
  json.setInt(key, v ? *v : commons::readParamInt(key, store));
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------

std::string transportTypeName(uint32_t type) {
  // Types above 5 are passed on as -1 instead of being cast, so 7 and 4000000000 are both looked
  // up as -1.
  return ap::transportTypeName(type > 5 ? -1 : static_cast<int>(type));
}

// Appends a name with a comma in front unless the text is still empty: "x" with index 2 becomes
// "x,mig", and an empty text becomes "mig". An index above 9 lies outside the name table and
// changes nothing.
void appendFeature(std::string& features, uint32_t index) {
  if (index > 9) return;
  if (!features.empty()) features += ",";
  features += kFeatureNames[index];
}

// Converts an access point response into the record that the reporting functions take. The cid,
// first, serviceName and detail fields are not set here and keep the record's defaults.
ApEventRecord apEventRecordFromResponse(const ap::ApResponse& response) {
  ApEventRecord r;
  r.uid = response.uid;
  r.server = response.server;
  // Candidates are recorded when no server was given and the waiting list is not empty, which
  // matches the either-or choice in eventsApplyApRecord().
  if (!response.server && !response.waitingServers.empty()) r.candidates = response.waitingServers;
  for (const auto& s : response.servers) r.serverList.push_back(s.address);
  r.responseMs = static_cast<int32_t>(response.elapsedMs);
  // The names cross over here: the response's eventCode becomes the record's errorCode, which
  // decides success, while the response's errorCode is reduced to its last four decimal digits as
  // the server code. An errorCode of 10023 gives 23.
  r.errorCode = response.eventCode;
  r.serverCode = static_cast<int32_t>(response.errorCode % 10000);
  r.flag = response.extraShort;
  r.connectType = static_cast<int32_t>(response.linkClass);
  r.longConnection = response.longConnection;
  r.requestTs = response.requestTs;
  return r;
}

// ---- construction -------------------------------------------------------------------

CallEvents::CallEvents(CallContext& call, CallEventsHooks hooks)
    : call_(&call),
      params_(call.parameterStore()),
      env_(hooks.environment != nullptr ? *hooks.environment : defaultCallEventsEnvironment()),
      hooks_(std::move(hooks)) {
  // Connecting comes last, so a handler finds the parameter store, environment and hooks already
  // initialised.
  connectCallSignals();
  connectProcessSignals();
}

CallEvents::~CallEvents() = default;

// Sets the identity and time fields common to call events and leaves `elapse` untouched. It is
// static so that the static reporting functions can use it too. `event.call` is a plain pointer to
// the call, so an event kept beyond the call's life must have it cleared, as onCallQuit() does.
void CallEvents::fillCallFields(CallContext& call, int32_t id, report::ReportEvent& event) {
  event.sid = call.callIdText();
  event.cname = call.channelNameText();
  event.vid = call.vendorId();
  event.cid = call.cid();
  event.uid = static_cast<uint32_t>(call.getLocalUid());
  event.id = id;
  event.lts = xpal_time_ms();
  // The call context's address names the call's report context.
  event.space_id = reinterpret_cast<uintptr_t>(&call);
  event.call = &call;
}

// Adds the time since the join began to the common fields. Handlers whose signal brings its own
// elapsed time use the variant without it and set `elapse` themselves.
void CallEvents::fillCallFieldsWithElapse(CallContext& call, int32_t id,
                                          report::ReportEvent& event) {
  fillCallFields(call, id, event);
  event.elapse = call.elapsedSinceJoin();
}

void CallEvents::fill(int32_t id, report::ReportEvent& event) const {
  fillCallFieldsWithElapse(*call_, id, event);
}

void CallEvents::fillNoElapse(int32_t id, report::ReportEvent& event) const {
  fillCallFields(*call_, id, event);
}

void CallEvents::report(const report::ReportEvent& event) const { env_.report(event); }

// A handler that fills the event with elapse, lets `set` add the signal's
// values and reports it.
#define ZP_EVENTS_SIMPLE(signal, Type, params, body)     \
  s.signal.connect(this, [this] params {                 \
    ev::Type e;                                          \
    fill(ev::Type::kId, e);                              \
    body;                                                \
    report(e);                                           \
  })
// The same without the join elapse.
#define ZP_EVENTS_SIMPLE_NO_ELAPSE(signal, Type, params, body) \
  s.signal.connect(this, [this] params {                       \
    ev::Type e;                                                \
    fillNoElapse(ev::Type::kId, e);                            \
    body;                                                      \
    report(e);                                                 \
  })

void CallEvents::connectCallSignals() {
  // The connecting macros refer to this reference by the name `s`, so renaming it breaks their
  // expansion. They run the body after the fill, which lets a body replace a common field.
  CallSignals& s = call_->callSignals();
  // The session report runs before the inventory.
  s.joinChannel.connect(this, [this](const protocol::CmdJoinChannel& c) { onJoinChannel(c); });
  s.joinChannel.connect(this,
                        [this](const protocol::CmdJoinChannel& c) { onJoinChannelMarketplace(c); });
  s.vocsEvent.connect(this, [this](const signal::VocsEventData& r) { onVocsEvent(r); });
  s.vosEvent.connect(this, [this](const VosEventData& r) { onVosEvent(r); });
  // The signal brings just a code and a duration, so the other fields of the record, such as ids,
  // server and flag, keep their defaults when onAccessPointEvent() reads them.
  s.accessPointEvent.connect(this, [this](const AccessPointResult& r) {
    ApEventRecord record;
    record.errorCode = r.code;
    record.responseMs = static_cast<int32_t>(r.elapsedMs);
    onAccessPointEvent(record);
  });
  s.remoteViewSetUp.connect(this,
                            [this](const std::string& a, int ms) { onRemoteViewSetUp(a, ms); });
  s.callQuit.connect(this, [this] { onCallQuit(); });
  s.configProfileReport.connect(this, [this](int c) { onConfigProfileReport(c); });
  ZP_EVENTS_SIMPLE(maxVideoPayloadSet, MaxVideoPayloadSet, (int size), e.maxPayload = size);
  s.connectionStateChanged.connect(
      this, [this](const ConnectionStateChangeData& d) { onConnectionStateChanged(d); });
  s.networkInformationChanged.connect(this, [this](uint8_t a, uint32_t b, uint32_t c) {
    onNetworkInformationChanged(a, b, c);
  });
  ZP_EVENTS_SIMPLE(multipathStateChanged, MultiPathState, (int code, const std::string& msg), {
    e.errorCode = code;
    e.errorMsg = msg;
  });
  ZP_EVENTS_SIMPLE(switchVideoStreamReport, SwitchVideoStream,
                   (int type, uint32_t uid, int expected, int request, uint64_t begin,
                    uint64_t end),
                   {
                     e.peer = uid;
                     e.eventType = type;
                     e.expectedStream = expected;
                     e.requestId = request;
                     e.beginTs = begin;
                     e.endTs = end;
                   });
  ZP_EVENTS_SIMPLE(remoteAudioAllMuted, AudioMuteAllStatus, (bool m), e.muted = m);
  ZP_EVENTS_SIMPLE(remoteVideoAllMuted, VideoMuteAllStatus, (bool m), e.muted = m);
  // One handler serves both request signals, so the two produce the same event with the same
  // fields.
  auto renew = [this](const std::string& token) {
    ev::RenewToken e;
    fill(ev::RenewToken::kId, e);
    e.token = token;
    report(e);
  };
  s.renewTokenRequested.connect(this, renew);
  s.renewTokenRequested2.connect(this, renew);
  // Two signals report the same event type. This one has a code alone, so ticket and serviceType
  // keep their defaults; the next one fills them as well.
  ZP_EVENTS_SIMPLE(renewTokenResult, RenewTokenRes, (int code), e.res_code = code);
  ZP_EVENTS_SIMPLE(renewTokenResponse, RenewTokenRes,
                   (uint32_t code, const std::string& ticket, int serviceType), {
                     e.res_code = code;
                     e.ticket = ticket;
                     e.serviceType = serviceType;
                   });
  // The commas in the braced list below sit inside the parentheses of push_back. Braces by
  // themselves do not shield a comma from the preprocessor, which would split the body into
  // further macro arguments.
  ZP_EVENTS_SIMPLE(privilegeWillExpire, PPrivilegeWillExpire, (const PrivilegeRecord& r), {
    e.token = r.token;
    for (const auto& p : r.privileges) {
      e.privilegeExpireInfos.push_back({p.privilege, p.remainingTime, p.expireTs});
    }
  });
  ZP_EVENTS_SIMPLE(firstAudioPacketSent, FirstAudioPacketSent, (int codec), e.codec = codec);
  s.firstRemoteAudioPacket.connect(
      this, [this](uint32_t uid, int codec, int ms) { onFirstRemoteAudioPacket(uid, codec, ms); });
  ZP_EVENTS_SIMPLE(audioSendingStopped, AudioSendingStopped, (const std::string& r),
                   e.reason = r);
  ZP_EVENTS_SIMPLE(localAudioDisabled, AudioDisabled, (), (void)e);
  ZP_EVENTS_SIMPLE(localAudioEnabled, AudioEnabled, (), (void)e);
  ZP_EVENTS_SIMPLE(firstDataPacketSent, FirstDataPacketSent, (int type), e.transportType = type);
  // The signal carries its own elapsed time, so the variant that does not fill `elapse` is used
  // and the body sets the field.
  ZP_EVENTS_SIMPLE_NO_ELAPSE(firstDataPacketReceived, FirstDataPacketReceived,
                             (uint32_t uid, int type, int elapsed), {
                               e.elapse = elapsed;
                               e.peer = uid;
                               e.transportType = type;
                             });
  s.errorReported.connect(
      this, [this](int code, const std::string& text) { onErrorReported(code, text); });
  s.peerOnline.connect(this, [this](uint32_t uid, int ms) { onPeerOnline(uid, ms); });
  s.peerOffline.connect(this, [this](uint32_t uid, const std::string& reason, int v) {
    onPeerOffline(uid, reason, v);
  });
  ZP_EVENTS_SIMPLE(peerAudioMuted, AudioMutePeerStatus, (uint32_t uid, bool m), {
    e.peer = uid;
    e.muted = m;
  });
  ZP_EVENTS_SIMPLE(peerVideoMuted, VideoMutePeerStatus, (uint32_t uid, bool m), {
    e.peer = uid;
    e.muted = m;
  });
  ZP_EVENTS_SIMPLE(defaultPeerStreamType, DefaultPeerStatus, (int t), e.streamType = t);
  ZP_EVENTS_SIMPLE(remoteFallbackStatus, RemoteFallbackStatus,
                   (uint32_t uid, int src, int dst, int reason, int vip), {
                     e.peer = uid;
                     e.src = src;
                     e.dst = dst;
                     e.reason = reason;
                     e.isVip = vip;
                   });
  ZP_EVENTS_SIMPLE(fallbackOptionsUpdated, FallbackOptionsUpdated,
                   (int nonVip, int vip, const std::string& vips), {
                     e.nonVipFallbackOption = nonVip;
                     e.vipFallbackOption = vip;
                     e.vipList = vips;
                   });
  ZP_EVENTS_SIMPLE(videoBandwidthAggressiveLevel, VideoBandwidthAggressiveLevel, (int level),
                   e.level = level);
  ZP_EVENTS_SIMPLE(appSetMinPlayoutDelay, AppSetMinPlayoutDelay, (int ms), e.playoutDelay = ms);
  ZP_EVENTS_SIMPLE(appSetVideoStartBitRate, AppSetVideoStartBitRate, (int kbps),
                   e.startVideoBitRate = kbps);
  ZP_EVENTS_SIMPLE(sendVideoPaced, SendVideoPaced, (bool on), e.isEnabled = on);
  // The body overwrites the time set by the fill with the time the signal gives, so the event is
  // dated to that moment and not to the moment of reporting.
  ZP_EVENTS_SIMPLE(abTestApplied, ABTest,
                   (const std::string& feature, const std::string& tag,
                    const std::string& params, uint64_t timeMs, int applied),
                   {
                     e.lts = static_cast<int64_t>(timeMs);
                     e.feature = feature;
                     e.tag = tag;
                     e.params = params;
                     e.isApplied = applied;
                   });
  ZP_EVENTS_SIMPLE(joinChannelTimeout, XlaJoinChannelTimeout, (int ms), e.timeout = ms);
  ZP_EVENTS_SIMPLE(localAudioPublishTimeout, XlaPublishAudioTimeout, (int ms), {
    e.timeout = ms;
    base::log(base::kLogInfo, "local audio publish timeout %d", ms);
  });
  ZP_EVENTS_SIMPLE(localVideoPublishTimeout, XlaPublishVideoTimeout, (int ms), {
    e.timeout = ms;
    base::log(base::kLogInfo, "local video publish timeout %d", ms);
  });
  s.customReportMessage.connect(
      this, [this](const CustomReportRecord& r) { onCustomReportMessage(r); });

  // Media relay.
  ZP_EVENTS_SIMPLE(channelRelayStartRequest, CmrStartChannelRelayRequest,
                   (const ChannelRelayRequest& r), {
                     e.channelRelayId = r.relayId;
                     e.requestId = r.requestId;
                     e.channelCount = r.channelCount;
                     if (!r.destChannel.empty()) e.destChannel = r.destChannel;
                   });
  ZP_EVENTS_SIMPLE(channelRelayUpdateRequest, CmrUpdateChannelRelayRequest,
                   (const ChannelRelayRequest& r), {
                     e.channelRelayId = r.relayId;
                     e.requestId = r.requestId;
                     e.channelCount = r.channelCount;
                     if (!r.destChannel.empty()) e.destChannel = r.destChannel;
                   });
// The start, update and stop responses carry the same record, so they share one body and differ in
// signal and event type. The macro is undefined right after its last use.
#define ZP_EVENTS_RELAY_RESPONSE(signal, Type)                                  \
  ZP_EVENTS_SIMPLE(signal, Type, (const ChannelRelayResponse& r), {             \
    e.channelRelayId = r.relayId;                                               \
    e.requestId = r.requestId;                                                  \
    e.requestSuccess = r.requestSuccess;                                        \
    e.code = r.code;                                                            \
  })
  ZP_EVENTS_RELAY_RESPONSE(channelRelayStartResponse, CmrStartChannelRelayResponse);
  ZP_EVENTS_RELAY_RESPONSE(channelRelayUpdateResponse, CmrUpdateChannelRelayResponse);
  ZP_EVENTS_RELAY_RESPONSE(channelRelayStopResponse, CmrStopChannelRelayResponse);
#undef ZP_EVENTS_RELAY_RESPONSE
  ZP_EVENTS_SIMPLE(channelRelayStopRequest, CmrStopChannelRelayRequest, (int relay, int request),
                   {
                     e.channelRelayId = relay;
                     e.requestId = request;
                   });
  ZP_EVENTS_SIMPLE(channelMediaRelayEvent, CmrChannelMediaRelayEvent,
                   (int relay, int code, const std::string& channel), {
                     e.channelRelayId = relay;
                     e.code = code;
                     if (!channel.empty()) e.channel = channel;
                   });
  ZP_EVENTS_SIMPLE(channelRelayStateChanged, CmrChannelRelayState, (const ChannelRelayState& r),
                   {
                     e.channelRelayId = r.relayId;
                     e.code = r.code;
                     e.state = r.state;
                     if (!r.channel.empty()) e.channel = r.channel;
                     if (!r.reason.empty()) e.reason = r.reason;
                   });

  // First frames and the rest.
  s.firstRemoteVideoFrame.connect(this,
                                  [this](const FirstFrameInfo& i) { onFirstRemoteVideoFrame(i); });
  s.firstRemoteAudioFrame.connect(this,
                                  [this](const FirstFrameInfo& i) { onFirstRemoteAudioFrame(i); });
  s.remoteAudioMuteTime.connect(this,
                                [this](uint32_t uid, int ms) { onRemoteAudioMuteTime(uid, ms); });
  s.remoteVideoMuteTime.connect(this,
                                [this](uint32_t uid, int ms) { onRemoteVideoMuteTime(uid, ms); });
  s.firstRemoteVideoFrameTimeout.connect(
      this, [this](const FirstFrameInfo& i) { onFirstRemoteVideoFrameTimeout(i); });
  s.firstRemoteAudioFrameTimeout.connect(
      this, [this](const FirstFrameInfo& i) { onFirstRemoteAudioFrameTimeout(i); });
  s.multipathMetrics.connect(this,
                             [this](const std::vector<PathMetrics>& p) { onMultipathMetrics(p); });
  s.crashReport.connect(this, [this](const report::CrashRecord& r) { onCrashReport(r); });
  ZP_EVENTS_SIMPLE(remoteAudioSubscribeStateChanged, SubscribeAudioStateChanged,
                   (uint32_t uid, int oldState, int newState, uint64_t since), {
                     e.peer = uid;
                     e.oldstate = oldState;
                     e.newstate = newState;
                     e.elapseSinceLastState = static_cast<int64_t>(since);
                   });
  ZP_EVENTS_SIMPLE(localAudioPublishStateChanged, PublishAudioStateChanged,
                   (int oldState, int newState, int since), {
                     e.oldstate = oldState;
                     e.newstate = newState;
                     e.elapseSinceLastState = since;
                   });
  s.videoQoeScore.connect(this, [this](uint32_t uid, int type, const VideoQoeScores& scores) {
    onVideoQoeScore(uid, type, scores);
  });
  ZP_EVENTS_SIMPLE_NO_ELAPSE(sdkInBackground, SDKInBackground, (bool on), e.stat = on ? 1 : 0);
  ZP_EVENTS_SIMPLE_NO_ELAPSE(deviceLevel, DeviceLevel,
                             (int level, int score, const std::string& type,
                              const std::string& cpu),
                             {
                               e.devicelevel = level;
                               e.devscore = score;
                               e.devtype = type;
                               e.cpuName = cpu;
                             });
  s.captureMode.connect(this, [this](int mode, const std::string& type, int scene, int policy) {
    onCaptureMode(mode, type, scene, policy);
  });
  ZP_EVENTS_SIMPLE_NO_ELAPSE(videoCodecVersion, VideoCodecVersion,
                             (const std::string& version, const std::string& vqa), {
                               e.z264 = version;
                               e.vqa = vqa;
                             });
  // Just the low byte of the negotiated value is kept: 0x101 is reported as 1.
  ZP_EVENTS_SIMPLE(capabilitiesReport, Capabilities, (int negotiated, const std::string& caps),
                   {
                     e.negotied = static_cast<uint8_t>(negotiated & 0xff);
                     e.capabilities = caps;
                   });
  ZP_EVENTS_SIMPLE(deviceStateChanged, DeviceStateChange, (const DeviceStateRecord& r), {
    e.deviceType = r.deviceType;
    e.StateType = r.state;
    e.deviceId = r.deviceId;
    e.deviceName = r.deviceName;
  });
  s.audioDiagnosticState.connect(
      this, [this](const AudioDiagnosticRecord& r) { reportAudioDiagnosticState(*call_, r, env_); });
  ZP_EVENTS_SIMPLE(ipStackResult, IpstackResult,
                   (int detected, int preferred, bool v6Only, const std::string& prefix), {
                     e.detectedIpStack = detected;
                     e.preferredIpStack = preferred;
                     e.isIpv6Only = v6Only;
                     e.nat64prefix = prefix;
                   });
  // The user account is added in string-uid mode; otherwise userId keeps its default.
  ZP_EVENTS_SIMPLE(dataChannelPublished, PublishDataChannel,
                   (const std::string& meta, int id, uint64_t qos), {
                     e.meta = meta;
                     e.dataChannelId = id;
                     e.qosProfile = qos;
                     if (call_->stringUidMode()) e.userId = call_->getLocalUserAccount();
                   });
  ZP_EVENTS_SIMPLE(dataChannelUnpublished, UnpublishDataChannel,
                   (const std::string& meta, int id), {
                     e.meta = meta;
                     e.dataChannelId = id;
                     if (call_->stringUidMode()) e.userId = call_->getLocalUserAccount();
                   });
  // The parameter letters jump from d to f because the macro already declares the event as `e` in
  // the same function. A parameter of that name would clash with it.
  ZP_EVENTS_SIMPLE(audioUplinkDetailCost, AudioUplinkDetailCost,
                   (int a, int b, int c, int d, int f, int g, int h, int i), {
                     e.dataReady2formatFrame = a;
                     e.formatFrame2encoderQueue = b;
                     e.encoderQueue2preEncoder = c;
                     e.preEncoder2encoder = d;
                     e.encoder2sendQueue = f;
                     e.sendQueue2readySend = g;
                     e.readySend2vosSend = h;
                     e.dataReady2vosSend = i;
                   });
  ZP_EVENTS_SIMPLE(heavyReconnection, HeavyReconnection, (HeavyReconnectionReason reason),
                   e.reason = static_cast<int32_t>(reason));
  // This signal has neither a reason nor a WAN address, so 0 and an empty text are passed.
  // reportProxyChange() may still replace the reason with 1.
  s.localProxyChanged.connect(this, [this](int from, int to, const std::string& address) {
    reportProxyChange(from, to, address, 0, std::string());
  });
}

#undef ZP_EVENTS_SIMPLE
#undef ZP_EVENTS_SIMPLE_NO_ELAPSE

// The environment may return null for either signal; the corresponding handler is then not
// connected, and the other is unaffected.
void CallEvents::connectProcessSignals() {
  if (auto* signal = env_.interfacesSignal()) {
    signal->connect(this, [this](int adjust, std::set<std::string> names, int vpn) {
      onNetworkInterfacesChanged(adjust, names, vpn);
    });
  }
  if (auto* signal = env_.proxySignal()) {
    signal->connect(this, [this](uint32_t oldType, uint32_t newType, std::string server,
                                 uint32_t reason, std::string wanIp) {
      reportProxyChange(static_cast<int32_t>(oldType), static_cast<int32_t>(newType), server,
                        static_cast<int32_t>(reason), wanIp);
    });
  }
}

// ---- one-to-one handlers with logic ------------------------------------------------

void CallEvents::onErrorReported(int32_t code, const std::string& description) {
  // An error code is reported once per instance. insert() yields false in `second` for a code
  // already in the set, so a repeat is dropped even when its description differs.
  if (!reportedErrors_.insert(code).second) return;
  ev::Error e;
  fill(ev::Error::kId, e);
  e.errorNo = code;
  e.description = description;
  report(e);
}

void CallEvents::onConnectionStateChanged(const ConnectionStateChangeData& data) {
  commons::ScopedTraceEvent trace(
      kEventsTraceCategory,
      "void zorva::rtc::CallEvents::onConnectionStateChanged(const "
      "signal::ConnectionStateChangeData &)");
  ev::ConnectionStateChange e;
  fill(ev::ConnectionStateChange::kId, e);
  e.oldState = data.previousState;
  e.newState = data.state;
  e.reason = data.reason;
  e.timeConsumed = static_cast<int32_t>(data.sinceLastMs);
  report(e);
}

// The signal serves as a trigger: its three values are ignored and the facts are read afresh from
// the environment. The signal strength is filled in for network types 3 to 6; other types leave
// the field at its default.
void CallEvents::onNetworkInformationChanged(uint8_t, uint32_t, uint32_t) {
  const CallNetworkFacts facts = env_.network();
  ev::NetworkInformation e;
  fill(ev::NetworkInformation::kId, e);
  e.networkType = facts.networkType;
  e.networkSubType = facts.subType;
  e.siglevel = facts.signalLevel;
  if (eventsHasRssi(facts.networkType)) e.rssi = facts.rssi;
  report(e);
}

// Type 1 reports the scores of one peer and includes its uid, type 2 reports them without the uid,
// and other types report nothing.
void CallEvents::onVideoQoeScore(uint32_t uid, int32_t type, const VideoQoeScores& s) {
  if (type == 1) {
    ev::VideoSidStreamQoeScore e;
    fill(ev::VideoSidStreamQoeScore::kId, e);
    e.uuid = env_.newUuid();
    e.peeruid = uid;
    e.frozenScore = s.frozen;
    e.delayScore = s.delay;
    e.definitionScore = s.definition;
    e.videoQoeScore = s.videoQoe;
    e.audioScore = s.audio;
    e.syncScore = s.sync;
    e.qoeScore = s.total;
    report(e);
  } else if (type == 2) {
    ev::VideoUidQoeScore e;
    fill(ev::VideoUidQoeScore::kId, e);
    e.uuid = env_.newUuid();
    e.uidfrozenScore = s.frozen;
    e.uiddelayScore = s.delay;
    e.uiddefinitionScore = s.definition;
    // The total goes into uidTotalVideoQoe, and the video score into uidvideoQoeScore below. The
    // names are easy to confuse: in the type 1 event the same two values are qoeScore and
    // videoQoeScore.
    e.uidTotalVideoQoe = s.total;
    e.uidaudioScore = s.audio;
    e.uidsyncScore = s.sync;
    e.uidvideoQoeScore = s.videoQoe;
    report(e);
  }
}

void CallEvents::onCaptureMode(int32_t mode, const std::string& type, int32_t scene,
                               int32_t policy) {
  ev::CaptureMode e;
  fillNoElapse(ev::CaptureMode::kId, e);
  e.mode = mode;
  if (!type.empty()) e.type = type;
  e.scene = scene;
  e.policy = policy;
  report(e);
}

namespace {

// The fields every first-frame event takes from the signal.
template <typename Event>
void eventsFirstFrameFields(const FirstFrameInfo& info, Event& e) {
  e.peer = info.uid;
  e.availablePublish = info.valid;
  e.peerPublishDuration = info.peerPublishDuration;
  e.joinChannelSuccessElapse = info.joinChannelSuccessElapse;
}

// A missed first frame: reports the user's first flag for the medium and
// clears it.
template <typename Event>
Event eventsFrameTimeout(const FirstFrameInfo& info, uint8_t& firstFlag, const char* medium) {
  Event e;
  eventsFirstFrameFields(info, e);
  e.timeout = info.timeoutMs;
  // The flag is copied before it is cleared. It refers to the user's timing record, so a second
  // timeout, or a frame that arrives after this one, is reported with 0.
  e.firstDrawAfterJoinChannel = firstFlag;
  firstFlag = 0;
  base::log(base::kLogInfo, "[xla] first remote %s frame timeout %d, uid:%u, first:%d, valid:%d",
            medium, info.timeoutMs, info.uid, e.firstDrawAfterJoinChannel,
            static_cast<int>(info.valid));
  return e;
}

}  // namespace

// ---- first remote frames ---------------------------------------------------------

const FirstFrameTiming* CallEvents::firstFrameTiming(uint32_t uid) const {
  // Looks the user up without adding a record and returns null when there is none, for instance
  // after onPeerOffline(). The pointer refers into the map, so it must not be used once the entry
  // is erased.
  auto it = firstFrameTimings_.find(uid);
  return it == firstFrameTimings_.end() ? nullptr : &it->second;
}

// Starts the first-frame bookkeeping for a peer. Setting both flags to 1 makes the peer's next
// audio and video frame, or its timeout, count as the first, also when the peer already had a
// record.
void CallEvents::onPeerOnline(uint32_t uid, int32_t elapsedMs) {
  ev::PeerOnlineStatus e;
  fillNoElapse(ev::PeerOnlineStatus::kId, e);
  e.elapse = elapsedMs;
  e.peer = uid;
  FirstFrameTiming& r = timing(uid);
  r.videoFirst = 1;
  r.audioFirst = 1;
  // Splits the elapsed time into the local join and the wait for the peer. With a join started at
  // tick 1000 and completed at 1400, an elapsed time of 900 gives joinedMs 400 and peerJoinedMs
  // 500. A completion tick not later than the start counts as 0.
  const int64_t joined =
      static_cast<int64_t>(call_->joinSuccessTick()) - static_cast<int64_t>(call_->joinStartTick());
  r.joinedMs = joined > 0 ? static_cast<int32_t>(joined) : 0;
  // The subtraction is done unsigned, so an extreme value wraps instead of being signed overflow,
  // which C++ leaves undefined.
  r.peerJoinedMs = static_cast<int32_t>(static_cast<uint32_t>(elapsedMs) -
                                        static_cast<uint32_t>(r.joinedMs));
  // These are copies of the values known now, set by onJoinChannel() and onVocsEvent(). A later
  // vocs answer does not change the figures of a peer that is already online.
  r.launchMs = launchMs_;
  r.vocsMs = vocsMs_;
  const std::string account = call_->getUserAccountByUid(uid);
  // A view set up before the account had a uid was parked under the account name. It moves to the
  // record here and is erased, so it is used once.
  if (auto it = pendingViewSetups_.find(account); it != pendingViewSetups_.end()) {
    r.viewSetupMs = it->second;
    pendingViewSetups_.erase(it);
  }
  report(e);
}

void CallEvents::onPeerOffline(uint32_t uid, const std::string& reason, int32_t) {
  ev::PeerOfflineStatus e;
  fill(ev::PeerOfflineStatus::kId, e);
  e.peer = uid;
  e.reason = reason;
  // Dropping the record means that a peer who returns does not inherit mute, packet or view times
  // from the earlier stay.
  firstFrameTimings_.erase(uid);
  report(e);
}

void CallEvents::onRemoteViewSetUp(const std::string& userAccount, int32_t ms) {
  const uint32_t uid = call_->getUidByUserAccount(userAccount);
  // A uid of 0 means the account is not known yet. The time waits in pendingViewSetups_ for
  // onPeerOnline(), and a second setup for the same account replaces the first.
  if (uid == 0) {
    pendingViewSetups_[userAccount] = ms;
    return;
  }
  FirstFrameTiming& r = timing(uid);
  // Counts from the moment the peer was online: 1200 ms with joinedMs 400 and peerJoinedMs 500
  // gives 300, and a view set up earlier, at 700, gives 0. The 64-bit sum cannot overflow, and the
  // cap covers a negative peerJoinedMs, which would raise the result.
  const int64_t v = static_cast<int64_t>(ms) - r.joinedMs - r.peerJoinedMs;
  r.viewSetupMs = v > 0 ? static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)) : 0;
}

void CallEvents::onFirstRemoteAudioPacket(uint32_t uid, int32_t codec, int32_t elapsedMs) {
  ev::FirstAudioPacketReceived e;
  fillNoElapse(ev::FirstAudioPacketReceived::kId, e);
  e.peer = uid;
  e.codec = codec;
  // Kept for onFirstRemoteAudioFrame(), which reports it as recvedMs.
  timing(uid).audioRecvMs = elapsedMs;
  report(e);
}

void CallEvents::onRemoteAudioMuteTime(uint32_t uid, int32_t ms) { timing(uid).audioMuteMs = ms; }

// Besides being reported, this time decides in onFirstRemoteVideoFrame() whether firstDrawnMs is
// given.
void CallEvents::onRemoteVideoMuteTime(uint32_t uid, int32_t ms) { timing(uid).videoMuteMs = ms; }

// Combines the signal with the figures collected in the peer's timing record. The record must be
// read before videoFirst is cleared further down, since both the first flag and the firstDrawnMs
// condition depend on it.
void CallEvents::onFirstRemoteVideoFrame(const FirstFrameInfo& info) {
  ev::XLAPeerFirstVideoFrame e;
  fill(ev::XLAPeerFirstVideoFrame::kId, e);
  FirstFrameTiming& r = timing(info.uid);
  eventsFirstFrameFields(info, e);
  e.firstDrawnElapse = r.firstDrawnMs;
  e.firstDrawAfterJoinChannel = r.videoFirst;
  e.launchMs = r.launchMs;
  e.joinedMs = r.joinedMs;
  e.recvedMs = r.videoRecvMs;
  e.muteMs = r.videoMuteMs;
  // The draw time counts for a valid, first frame of a peer muted for at most 200 ms. With 820 in
  // the record, a mute time of 200 reports 820 and 201 reports 0; firstDrawnElapse above carries
  // the 820 in both cases.
  e.firstDrawnMs =
      (info.valid != 0 && r.videoFirst != 0 && r.videoMuteMs <= 200) ? r.firstDrawnMs : 0;
  e.vocsJoinedMs = r.vocsMs;
  e.peerJoinedMs = r.peerJoinedMs;
  e.viewSetupMs = r.viewSetupMs;
  e.firstPacketMs = r.firstPacketMs;
  e.firstFrameMs = r.firstFrameMs;
  e.renderFrameMs = r.renderMs;
  e.elapsedFromCustomerTickToJoin = info.customerTickToJoin;
  // From here on, further video frames reported for this peer are not first ones, until
  // onPeerOnline() sets the flag again.
  r.videoFirst = 0;
  // Stage arithmetic wraps like the 32-bit figures it reports.
  auto sub = [](int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
  };
  auto add = [](int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  };
  // The stages are differences between collected times. With launch 50, vocs 120 and joined 400,
  // vos is 230. With peerJoined 500, first packet 300, first frame 350 and first drawn 1500,
  // firstDecode is 50 and decode is 250. A render time of 20 makes the total 1520.
  const int32_t vos = sub(sub(r.joinedMs, r.launchMs), r.vocsMs);
  const int32_t firstDecode = sub(r.firstFrameMs, r.firstPacketMs);
  const int32_t decode = sub(sub(sub(r.firstDrawnMs, r.joinedMs), r.peerJoinedMs), r.firstFrameMs);
  const int32_t total = add(r.firstDrawnMs, r.renderMs);
  base::log(base::kLogInfo,
            "[xla] first remote video frame uid:%u, first:%d, valid:%d, mute:%d, "
            "stage:(launch:%d,vocs:%d,vos:%d,peerJoined:%d,viewSetupMs:%d,firstPacket:%d,"
            "firstDecodeFrame:%d,decode:%d,render:%d,total:%d, report:%d), "
            "userAccountReqElapse:%d, firstFrameType:%d, receivedKeyFrameNum:%d, "
            "receivedNonKeyFrameNum:%d, firstKeyFrameReceivedElapse:%d, streamType:%d, "
            "elapsedFromCustomerTickToJoin:%d",
            info.uid, e.firstDrawAfterJoinChannel, static_cast<int>(info.valid), e.muteMs,
            r.launchMs, r.vocsMs, vos, r.peerJoinedMs, r.viewSetupMs, r.firstPacketMs,
            firstDecode, decode, r.renderMs, total, e.firstDrawnMs, e.userAccountReqElapse,
            e.firstFrameType, e.receivedKeyFrameNum, e.receivedNonKeyFrameNum,
            e.firstKeyFrameReceivedElapse, e.streamType, e.elapsedFromCustomerTickToJoin);
  report(e);
}

// The audio counterpart. The draw time and playout latency come straight from the signal, and mute
// time is reported without suppressing any figure. The audio flag is cleared after it has been
// copied into the event, independently of the video flag.
void CallEvents::onFirstRemoteAudioFrame(const FirstFrameInfo& info) {
  ev::XLAPeerFirstAudioFrame e;
  fill(ev::XLAPeerFirstAudioFrame::kId, e);
  FirstFrameTiming& r = timing(info.uid);
  eventsFirstFrameFields(info, e);
  e.firstDrawnElapse = info.decodedElapse;
  e.playoutLatency = info.playoutLatency;
  e.firstDrawAfterJoinChannel = r.audioFirst;
  e.launchMs = r.launchMs;
  e.joinedMs = r.joinedMs;
  e.recvedMs = r.audioRecvMs;
  e.muteMs = r.audioMuteMs;
  r.audioFirst = 0;
  base::log(base::kLogInfo,
            "[xla] first remote audio frame uid:%u, first:%d, valid:%d, mute:%d, "
            "stage:(launch:%d, joined:%d, recved:%d, decoded:%d, playout_latency:%d)",
            info.uid, e.firstDrawAfterJoinChannel, static_cast<int>(info.valid), e.muteMs,
            e.launchMs, e.joinedMs, e.recvedMs, static_cast<int32_t>(info.decodedElapse),
            static_cast<int32_t>(info.playoutLatency));
  report(e);
}

void CallEvents::onFirstRemoteVideoFrameTimeout(const FirstFrameInfo& info) {
  // Passes the video flag by reference so that the helper can clear it. If the frame arrives after
  // the timeout, its report has a first flag of 0 and hence a firstDrawnMs of 0.
  auto e = eventsFrameTimeout<ev::XlaFirstVideoFrameTimeout>(info, timing(info.uid).videoFirst,
                                                              "video");
  // Filling after the helper is harmless to its values, because the fill sets the common call
  // fields and elapse but none of the timeout's own fields.
  fill(ev::XlaFirstVideoFrameTimeout::kId, e);
  report(e);
}

void CallEvents::onFirstRemoteAudioFrameTimeout(const FirstFrameInfo& info) {
  auto e = eventsFrameTimeout<ev::XlaFirstAudioFrameTimeout>(info, timing(info.uid).audioFirst,
                                                              "audio");
  fill(ev::XlaFirstAudioFrameTimeout::kId, e);
  report(e);
}

// ---- join, session and configuration --------------------------------------------

void CallEvents::onJoinChannel(const protocol::CmdJoinChannel& command) {
  ev::Session e;
  fill(ev::Session::kId, e);
  // Remembers how long after the start of the join this command came. onPeerOnline() copies it
  // into each peer's record as launchMs.
  launchMs_ = static_cast<int32_t>(e.elapse);
  e.vk = env_.appId();
  // When the call has no vendor id yet, the cached one stands in, so that the session can still be
  // attributed.
  if (e.vid == 0) e.vid = static_cast<uint32_t>(env_.cachedVid());
  e.ver = env_.sdkVersion();
  e.sdkBuildNumber = e.cheBuildNumber = env_.sdkBuild();
  e.clientType = eventsParamInt(params_, "rtc.client_type");
  e.net1 = call_->getCurrentNetworkType();
  const CallNetworkFacts facts = env_.network();
  e.netSubType = facts.subType;
  if (eventsHasRssi(facts.networkType)) e.rssi = facts.rssi;
  e.siglevel = facts.signalLevel;
  e.os1 = 6;
  e.did = env_.deviceId();
  e.info = command.info;
  e.channelMode = eventsParamInt(params_, "rtc.channel_mode");
  e.clientRole = call_->clientRole();
  e.channelProfile = call_->channelProfile();
  e.installId = env_.installId();
  // The ids of earlier sessions are set when the call has them; otherwise the fields keep their
  // defaults.
  if (!call_->previousLastSid().empty()) e.lsid = call_->previousLastSid();
  if (!call_->previousFailedSid().empty()) e.fsid = call_->previousFailedSid();
  if (eventsParamInt(params_, "rtc.using_app_builder") != 0) e.useAppBuilder = 1;
  if (eventsParamInt(params_, "rtc.using_ui_kit") != 0) e.useUIKit = 1;
  if (call_->stringUidMode()) e.stringUid = call_->getLocalUserAccount();
  e.isSimulator = env_.simulator() ? 1 : 0;
  e.cpuid = env_.cpuName();
  e.useNytVos = eventsParamBool(params_, kMultipathSwitchName);
  e.areaCode = env_.areaCode();
  e.serviceId = env_.serviceId();
  e.appType = env_.appType();
  e.isABTestSuccess = call_->abTestApplied();
  e.proxyType = env_.proxyType();
  // A proxy that is already in use is reported as a change from type 0. This event goes out before
  // the session event, which is reported further down.
  if (e.proxyType != 0) reportProxyChange(0, e.proxyType, std::string(), 0, env_.proxyAddress());
  e.joinChannelConnId = call_->getConnectionId();
  e.domainLimit = env_.domainCheckEnabled() ? 1 : 0;
  e.audioScenario = call_->audioScenario();
  e.useReceiverReport = eventsParamBool(params_, "rtc.use_receiver_report") ? 1 : 0;
  e.advancedAreaName = env_.advancedAreaName();
  // The list starts with the link type's name, followed by the features in the order of the checks
  // below, not of their indices. With link name "x", the old sync off and forged type 2, it begins
  // "x,sub,rtp".
  std::string features = transportTypeName(env_.apLinkType());
  // The test is inverted: "sub" is listed when the old sync is not in use.
  if (!eventsParamBool(params_, "rtc.vos_nyt_use_old_sync")) appendFeature(features, kFeatureSub);
  const uint16_t forged = commons::readParamUint16("rtc.vos_forged_protocol_type", params_);
  // Forged types 1, 2 and 3 map to indices 4, 5 and 6, that is "socks5", "rtp" and "random". Type
  // 0 and values above 3 add nothing.
  if (forged >= 1 && forged <= 3) appendFeature(features, kFeatureSocks5 + forged - 1);
  if (call_->isVosZeroRttEnabled()) appendFeature(features, kFeatureZero);
  if (eventsParamBool(params_, "rtc.enable_vos_migration")) appendFeature(features, kFeatureMig);
  if (eventsParamBool(params_, "rtc.pstatus_use_noti")) appendFeature(features, kFeaturePstatus);
  if (eventsParamInt(params_, "rtc.nyt_rx_video_fec_mode") != 0) {
    appendFeature(features, kFeatureVrxrsfec);
  }
  if (eventsParamBool(params_, "rtc.enable_constant_backoff_strategy")) {
    appendFeature(features, kFeatureConstantBackoff);
  }
  if (eventsParamBool(params_, "rtc.enable_vos_obf")) appendFeature(features, kFeatureVosobf);
  e.useFeatures = std::move(features);
  report(e);

  const std::string tag = env_.customizedTag();
  // A configured tag is sent as a custom report of its own, after the session event and through
  // the same handler that serves the application's messages.
  if (!tag.empty()) {
    CustomReportRecord custom;
    custom.category = tag;
    custom.event = "customized_tag";
    onCustomReportMessage(custom);
  }
  // The reporter context takes the sid from the session event just sent, so both name the same
  // session. It is updated before the metadata policy is applied again, so this call's values are
  // already in place by then.
  tracer::MetadataContext context;
  context.sid = e.sid;
  context.service_id = env_.serviceId();
  context.ver = env_.sdkVersion();
  context.vid = static_cast<int32_t>(e.vid != 0 ? e.vid : static_cast<uint32_t>(env_.cachedVid()));
  env_.updateReporterContext(context);
  env_.reapplyMetadataPolicy();
}

void CallEvents::onJoinChannelMarketplace(const protocol::CmdJoinChannel&) {
  // The environment decides who may send the inventory. A call that is refused logs the fact and
  // reports nothing.
  if (!env_.claimMarketplaceReport()) {
    base::log(base::kLogInfo,
              "ignore this marketplace extension info report, service id: %s, sid: %s, "
              "channel: %s",
              env_.serviceId().c_str(), call_->callId().c_str(), call_->channelName().c_str());
    return;
  }
  ExtensionInventory inventory = env_.extensions();
  std::map<std::string, std::set<std::string>> builtin;
  if (auto it = inventory.extensions.find(kBuiltinProvider); it != inventory.extensions.end()) {
    // The names are moved out before the entry is erased, since erasing makes the iterator
    // invalid.
    builtin.emplace(it->first, std::move(it->second));
    inventory.extensions.erase(it);
  }
  // The built-in provider must also leave the provider list, or the loop below would add it again
  // as a provider without extensions.
  inventory.providers.erase(kBuiltinProvider);
  for (const auto& provider : inventory.providers) {
    // A provider without extensions gets a single empty name so that it still appears. Providers p
    // and q with an extension x for p alone give {"p":["x"],"q":[""]}.
    if (!inventory.extensions.contains(provider)) inventory.extensions[provider] = {""};
  }
  reportMarketplaceExtensionInfo(inventory.extensions, 0);
  reportMarketplaceExtensionInfo(builtin, 1);
}

// Sends one map as a JSON object of provider to name list. An empty map sends nothing, so a call
// without built-in extensions produces one event at most.
void CallEvents::reportMarketplaceExtensionInfo(
    const std::map<std::string, std::set<std::string>>& extensions, int32_t builtin) {
  if (extensions.empty()) return;
  ev::MarketplaceExtensionInfo e;
  fill(ev::MarketplaceExtensionInfo::kId, e);
  // Dates the built-in report (builtin = 1) 1000 ms back and leaves the other report's time
  // unchanged, so the built-in one carries the earlier time although it is sent second.
  e.lts -= static_cast<int64_t>(builtin) * 1000;
  if (e.vid == 0) e.vid = static_cast<uint32_t>(env_.cachedVid());
  commons::JsonValue json("{}");
  for (const auto& [provider, names] : extensions) {
    commons::JsonValue list("[]");
    for (const auto& name : names) list.appendString(name.c_str());
    json.setValue(provider.c_str(), list);
  }
  e.extensionInfo = json.toString(false);
  e.serviceid = env_.serviceId();
  e.installid = env_.installId();
  report(e);
}

// Takes the settings as they are now and ignores the signal's argument. The settings go into three
// JSON texts, for network, playout delay and audio.
void CallEvents::onConfigProfileReport(int32_t) {
  ev::ConfigProfile e;
  fillNoElapse(ev::ConfigProfile::kId, e);
  e.ChannelProfile = call_->channelProfile();
  e.ClientRole = call_->clientRole();
  e.AudioMuteSelf = call_->isAudioUplinkDisabled() ? 1 : 0;

  commons::JsonValue network("{}");
  // Two kinds of entry are mixed here. Those from the configuration helpers are missing when not
  // configured, while those read from the parameter store or the call are present in every report.
  eventsPutConfigBool(network, "rtc.video.end2end_bwe");
  eventsPutConfigInt(network, "rtc.network.e2e_cc_mode");
  network.setBool("rtc.enable_fec_rexfer", eventsParamBool(params_, "rtc.enable_fec_rexfer"));
  eventsPutConfigBool(network, "che.video.has_intra_request");
  network.setBool("rtc.video.prefer_frame_rate",
                  eventsParamBool(params_, "rtc.video.prefer_frame_rate"));
  eventsPutConfigInt(network, "che.video.pelo_max_sync_len");
  eventsPutConfigIntOrParam(network, "che.video.fec_outside_bw_ratio", params_);
  eventsPutConfigIntOrParam(network, "rtc.fec_method", params_);
  eventsPutConfigIntOrParam(network, "che.video.videoFecFixedRate", params_);
  network.setInt("rtc.video.set_remote_default_video_stream_type",
                 call_->defaultRemoteVideoStreamType());
  e.paramNetwork = network.toString(false);

  commons::JsonValue playout("{}");
  for (const char* key : {"rtc.video.playout_delay_min", "rtc.video.playout_delay_max",
                          "rtc.min_playout_delay", "rtc.min_playout_delay_speaker"}) {
    eventsPutConfigInt(playout, key);
  }
  e.paramPlayoutDelay = playout.toString(false);

  commons::JsonValue audio("{}");
  for (const char* key : {"che.audio.force_bluetooth_a2dp", "che.audio.aec.enable",
                          "che.audio.agc.enable", "che.audio.bypassAPM"}) {
    eventsPutConfigBool(audio, key);
  }
  eventsPutConfigInt(audio, "che.audio.audiorouting_version");
  e.paramAudio = audio.toString(false);
  report(e);
}

// Reports the interfaces on request, where the handler below is also driven by a signal. It passes
// 3 as the adjust value and sends nothing when no interface names are known.
void CallEvents::reportNetworkInterfaces() {
  const std::set<std::string> names = env_.interfaceNames();
  if (!names.empty()) onNetworkInterfacesChanged(3, names, env_.vpnStatus());
}

void CallEvents::onNetworkInterfacesChanged(int32_t adjust, const std::set<std::string>& interfaces,
                                            int32_t vpnStatus) {
  ev::NetworkInterfacesChange e;
  fill(ev::NetworkInterfacesChange::kId, e);
  e.adjust = adjust;
  // Joins the names with semicolons and no trailing one, so en0 and lo0 give "en0;lo0". The set is
  // sorted, so the same interfaces produce the same text whatever order they were found in.
  for (const auto& name : interfaces) {
    if (!e.ifconfig.empty()) e.ifconfig += ";";
    e.ifconfig += name;
  }
  e.vpnStatus = vpnStatus;
  report(e);
}

// The meeting point of three sources: the call's local proxy signal, the environment's proxy
// signal and the session report.
void CallEvents::reportProxyChange(int32_t oldType, int32_t newType, const std::string& server,
                                   int32_t reason, const std::string& wanIp) {
  const bool fellBack = hooks_.joinFellBack && hooks_.joinFellBack();
  ev::TransportProxyChanged e;
  fill(ev::TransportProxyChanged::kId, e);
  e.oldType = oldType;
  e.newType = newType;
  e.server = server;
  // A change to type 5 after the join fell back is given reason 1 in place of the caller's. Other
  // types, and type 5 without a fallback, keep the reason passed in. Without the hook, no fallback
  // is assumed.
  e.changeTypeReason = (newType == 5 && fellBack) ? 1 : reason;
  e.realWanIp = wanIp;
  report(e);
}

// Reports the end of the call at once and leaves the packet statistics to a delayed task. Without
// a report service, the quit event is still sent, without the DNS time, and the statistics are
// skipped.
void CallEvents::onCallQuit() {
  ev::Quit quit;
  fill(ev::Quit::kId, quit);
  IRtcReportService* service = env_.reportService();
  if (service != nullptr) quit.dnsParsedTime = service->dnsParsedTimeMs();
  report(quit);
  if (service == nullptr) return;

  ev::ReportStats stats;
  fill(ev::ReportStats::kId, stats);
  // The task runs after this call may have gone.
  stats.call = nullptr;
  // The task captures the environment and a copy of the event, not `this`, because the object may
  // be gone when it runs. The environment therefore has to outlive the pending task.
  CallEventsEnvironment* env = &env_;
  service->setPendingStatsTask(
      [stats, env](IRtcReportService& reports) {
        // The identity, time and elapse stem from the moment of quitting, while the packet counts
        // are read when the task runs. A statistics index that returns nothing leaves its four
        // fields at their defaults.
        ev::ReportStats e = stats;
        if (auto s = reports.getStats(0)) {
          e.allTotalTxPackets = s->totalSent;
          e.allTotalAckedPackets = s->totalAcked;
          e.allValidTxPackets = s->validSent;
          e.allValidAckedPackets = s->validAcked;
        }
        if (auto s = reports.getStats(2)) {
          e.counterTotalTxPackets = s->totalSent;
          e.counterTotalAckedPackets = s->totalAcked;
          e.counterValidTxPackets = s->validSent;
          e.counterValidAckedPackets = s->validAcked;
        }
        if (auto s = reports.getStats(1)) {
          e.eventTotalTxPackets = s->totalSent;
          e.eventTotalAckedPackets = s->totalAcked;
          e.eventValidTxPackets = s->validSent;
          e.eventValidAckedPackets = s->validAcked;
        }
        env->report(e);
      },
      kStatsDelayMs);
}

// ---- access points and edge servers ----------------------------------------------

void CallEvents::onAccessPointEvent(const ApEventRecord& record) {
  // Records with the worker flag become a different event type with fewer fields: the result, one
  // server address, and the service name and detail when they are not empty.
  if (record.flag == kApWorkerFlag) {
    ev::APWorkerEvent e;
    fill(ev::APWorkerEvent::kId, e);
    eventsApplyApResult(record, e);
    if (record.server) e.serverIp = eventsAddressText(*record.server);
    if (!record.serviceName.empty()) e.serviceName = record.serviceName;
    if (!record.detail.empty()) e.response_detail = record.detail;
    report(e);
    return;
  }
  ev::APEvent e;
  fill(ev::APEvent::kId, e);
  // The call's own ids take precedence, and the record's are used while the call still has 0. In
  // reportApEvent() it is the other way round.
  if (call_->cid() == 0) e.cid = record.cid;
  if (call_->getLocalUid() == 0) e.uid = record.uid;
  eventsApplyApRecord(record, e);
  report(e);
}

// Takes a snapshot of the call's identity, which can be passed to reportAudioDiagnosticState()
// later. It fills a throwaway event so that the fields go through the same conversions as in a
// real one; the id 0 is not reported.
CallEventFields CallEvents::callEventFieldsOf(CallContext& call) {
  ev::AudioDiagState e;
  fillCallFields(call, 0, e);
  return CallEventFields{e.sid, e.cname, e.vid, e.cid, e.uid};
}

void CallEvents::reportAudioDiagnosticState(CallContext& call, const AudioDiagnosticRecord& r,
                                            CallEventsEnvironment& environment, const CallEventFields* endedCall) {
  ev::AudioDiagState e;
  fillCallFieldsWithElapse(call, r.diagType != 0 ? 10118 : 10001, e);
  // The snapshot replaces the five identity fields, so the state is attributed to the ended call.
  // The time and elapse still come from `call`.
  if (endedCall != nullptr) {
    e.sid = endedCall->sid;
    e.cname = endedCall->cname;
    e.vid = endedCall->vid;
    e.cid = endedCall->cid;
    e.uid = endedCall->uid;
  }
  e.diagType = r.diagType;
  e.state = r.state;
  e.category = r.category;
  e.reason = r.reason;
  e.description = r.description;
  e.interval = r.interval;
  environment.report(e);
}

// Reports an access point event under a given sid and works without a call. An empty sid returns
// -2 and reports nothing. With a null call, the event has its id, the sid and what the record
// supplies.
int CallEvents::reportApEvent(const std::string& sid, const ApEventRecord& record,
                              CallContext* call, CallEventsEnvironment& environment) {
  if (sid.empty()) return -2;
  ev::APEvent e;
  if (call != nullptr) {
    fillCallFieldsWithElapse(*call, ev::APEvent::kId, e);
  } else {
    e.id = ev::APEvent::kId;
  }
  // Set after the fill, so the sid passed in replaces the call's own. Non-zero ids in the record
  // likewise win over those of the call.
  e.sid = sid;
  if (record.cid != 0) e.cid = record.cid;
  if (record.uid != 0) e.uid = record.uid;
  e.connectType = record.connectType;
  eventsApplyApRecord(record, e);
  environment.report(e);
  return 0;
}

void CallEvents::onVocsEvent(const signal::VocsEventData& r) {
  // Later answers within the same cycle are ignored, so they change neither vocsMs_ nor the
  // reporter's vendor id.
  if (static_cast<int32_t>(r.cycleAnswers) > 1) return;
  ev::Vocs e;
  fill(ev::Vocs::kId, e);
  if (r.cid != 0 && call_->cid() == 0) e.cid = r.cid;
  if (r.uid != 0 && call_->getLocalUid() == 0) e.uid = r.uid;
  e.responseTime = static_cast<int32_t>(r.responseTime);
  // Stored whether or not the answer was a success; onPeerOnline() copies the value into the
  // records of peers that come online later.
  vocsMs_ = e.responseTime;
  e.ec = r.code;
  e.success = r.code == 0;
  // Needs both a code of 0 and a total of one answer. A success that follows a failed answer sets
  // `success` but not firstSuccess.
  e.firstSuccess = r.code == 0 && r.totalAnswers == 1;
  e.sc = r.serverCode;
  // A single server address takes precedence over the list. When both pointers are null, neither
  // address field is filled.
  if (r.serverAddress != nullptr) {
    e.serverIp = eventsAddressText(*r.serverAddress);
  } else if (r.serverList != nullptr) {
    for (const auto& a : *r.serverList) e.serverIpList.push_back(eventsAddressText(a));
  }
  e.localWanIp = r.localWanIp;
  if (!r.ispName.empty()) e.ispName = r.ispName;
  if (r.minorIsp) e.minorIsp = 1;
  e.connectType = static_cast<int32_t>(r.connectType);
  e.receiveChannelTds = r.receiveChannelTds;
  e.apClientVersion = static_cast<int32_t>(r.apClientVersion);
  e.apServerType = static_cast<int32_t>(r.apServerType);
  e.longConnection = static_cast<int32_t>(r.longConnection);
  e.preAllocate = static_cast<int32_t>(r.preAllocate);
  e.advancedAreaName = r.advancedAreaName;
  report(e);
  updateReporterVid(e.vid);
}

// Passes on a context in which the vendor id is the one field set here; onJoinChannel() is where
// sid, service id and version are supplied.
void CallEvents::updateReporterVid(uint32_t vid) {
  tracer::MetadataContext context;
  context.vid = static_cast<int32_t>(vid);
  env_.updateReporterContext(context);
}

void CallEvents::onVosEvent(const VosEventData& r) {
  // Two addresses are involved: the one the client is connected to and the one named by the
  // server's answer. Either may be absent, which gives an empty text and, for the client's
  // address, port 0 in the report.
  const ip::sockaddr_t* dest = r.client != nullptr ? r.client->getDestAddress() : nullptr;
  const std::string destText = dest != nullptr ? eventsAddressText(*dest) : std::string();
  const std::string serverText = r.server != nullptr ? eventsAddressText(*r.server) : std::string();
  // The first join produces two events, this one and then the general one below. This one depends
  // on the flag and not on the result code, whereas firstSuccess below needs both.
  if (r.firstJoin) {
    ev::FirstJoinVosSuccess first;
    fill(ev::FirstJoinVosSuccess::kId, first);
    first.serverIp = destText;
    first.responseTime = static_cast<int32_t>(r.elapsedMs);
    first.ackedLoginServerIp = serverText;
    first.wanIp = r.message;
    first.isABTestSuccess = call_->abTestApplied();
    first.audioScenario = call_->audioScenario();
    report(first);
  }
  ev::Vos e;
  fill(ev::Vos::kId, e);
  e.responseTime = static_cast<int32_t>(r.elapsedMs);
  e.ec = r.code;
  e.success = r.code == 0;
  e.firstSuccess = r.code == 0 && r.firstJoin;
  e.sc = static_cast<int32_t>(r.errorCode);
  e.serverip = destText;
  e.serverPort = dest != nullptr ? ip::addressPort(*dest) : 0;
  e.ackedloginserverip = serverText;
  // The hook is optional, and without it the count is reported as 0.
  e.channelCount = hooks_.joinedMediaClients ? hooks_.joinedMediaClients() : 0;
  if (!r.message.empty()) e.wanIp = r.message;
  e.throughVpn = r.networkKind;
  e.isNytCrypto = r.obfuscation;
  report(e);
}

// Sends one event per path, reusing a single object: the common fields and the time are shared,
// and the loop overwrites the per-path fields. A field added to the metrics must be assigned in
// the loop too, or a path would carry the value of the one before.
void CallEvents::onMultipathMetrics(const std::vector<PathMetrics>& paths) {
  ev::MultiPath1Metric6s e;
  fill(ev::MultiPath1Metric6s::kId, e);
  e.installid = env_.installId();
  e.ver = env_.sdkVersion();
  for (size_t i = 0; i < paths.size(); ++i) {
    // Paths beyond the limit are logged once and dropped. The check also keeps the index into
    // kPathEventIds in range.
    if (i >= kMaxPathMetrics) {
      base::log(base::kLogInfo, "[rp] unexpect type");
      break;
    }
    const PathMetrics& p = paths[i];
    e.pubip = p.publicAddress;
    e.localip = p.localAddress;
    e.upBandwidthEs = p.upBandwidth;
    e.downBandwidthEs = p.downBandwidth;
    e.upPadding = p.upPadding;
    e.downPadding = p.downPadding;
    e.uplinkMTU = p.uplinkMtu;
    e.downlinkMTU = p.downlinkMtu;
    e.upQueueTime = p.upQueueTime;
    e.downQueueTime = p.downQueueTime;
    e.upJitter95 = p.upJitter95;
    e.downJitter95 = p.downJitter95;
    e.roundTripJitter95 = p.roundTripJitter95;
    e.uplinkLoss = p.uplinkLoss;
    e.downlinkLoss = p.downlinkLoss;
    // Replaces the id set by the fill with the one for this position: the first path reports 9658,
    // the third 9664.
    e.id = kPathEventIds[i];
    report(e);
  }
}

// ---- custom reports, ratings and crashes -----------------------------------------

void CallEvents::onCustomReportMessage(const CustomReportRecord& record) {
  ev::UserAnalytics e;
  fill(ev::UserAnalytics::kId, e);
  e.reportId = record.id;
  e.category = record.category;
  e.event = record.event;
  e.label = record.label;
  e.value = record.value;
  report(e);
}

// Reports a rating by call id, without a call object, so the common call fields other than the sid
// are not filled. Returns -101 without an app id, -2 for an empty call id and 0 once reported. The
// app id is checked first, so -101 wins when both are empty.
int CallEvents::reportRating(const std::string& callId, int32_t rating,
                             const std::string& description, CallEventsEnvironment& environment) {
  const std::string appId = environment.appId();
  if (appId.empty()) return -101;
  if (callId.empty()) return -2;
  ev::Rating e;
  e.id = ev::Rating::kId;
  e.vk = appId;
  e.sid = callId;
  e.rating = rating;
  e.description = description;
  environment.report(e);
  return 0;
}

void CallEvents::onCrashReport(const report::CrashRecord& record) {
  ev::CrashEvent e;
  fill(ev::CrashEvent::kId, e);
  e.crash = record;
  report(e);
}

}  // namespace zorva::rtc
