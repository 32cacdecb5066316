/*
 * Takes a connection from a connect call to a running join and back out again. The public calls
 * copy their arguments and hand the work to the main queue. There prepareConnect validates and
 * moves the state from disconnected to connecting, and startJoin then sends the join command to
 * the call context. The app ID stored by the first half is what later token renewals are compared
 * with, until a disconnect clears it. Custom reports sent outside a call wait in a bounded cache,
 * which a timer drains after the join and a disconnect empties at once.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/access_token.h"
#include "commons/config/config_store.h"
#include "commons/diag/trace_event.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/connection_companions.h"
#include "rtc/connection/connection_process_services.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "service/rtc_context.h"
#include "service/zorva_service_impl.h"

namespace zorva::rtc {

namespace {

constexpr const char* kConnectTag = "[CON]";
// Trace categories: every public call of a connection, and in addition its
// joining and leaving.
constexpr int kConnectionApiTrace = 0x80000;
constexpr int kConnectionJoinTrace = 0x100000;
// Includes the space. Bytes outside ASCII are missing from the set, so a channel id holding UTF-8
// text is refused.
constexpr char kChannelIdCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "
    "!#$%&()+,-:;<=.>?@[]^_`{|}~";
constexpr size_t kMaxChannelIdLength = 64;
// Bytes, not characters; applies in string uid mode only. Otherwise the uid must pass
// isPlainDecimalUid.
constexpr size_t kMaxUserAccountLength = 255;
// Custom reports: the cache keeps the newest 100; a timed flush sends 20
// every 200 ms.
constexpr size_t kCustomReportCacheLimit = 100;
constexpr size_t kCustomReportsPerFlush = 20;
constexpr uint32_t kCustomReportFlushMs = 200;

// Building a std::string from a null pointer is undefined, so a null argument becomes empty text
// and the later checks treat both alike.
std::string connectText(const char* text) { return text != nullptr ? text : ""; }

std::string connectEnvironmentAppId() {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  return env != nullptr ? env->appId() : std::string();
}

bool connectValidChannelId(const std::string& id) {
  // The literal word "null" is refused although its letters are allowed characters.
  if (id.empty() || id.size() > kMaxChannelIdLength || id == "null") return false;
  return id.find_first_not_of(kChannelIdCharacters) == std::string::npos;
}

}  // namespace

// True only for the canonical decimal form of a 32-bit unsigned number: "0" and "4294967295" pass;
// "", "+5", "007" and "4294967296" do not.
bool isPlainDecimalUid(const std::string& text) {
  // Ten digits are enough for the largest 32-bit value, and the cap keeps the uint64_t sum below
  // from overflowing.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Printing the value again catches leading zeros: "007" parses to 7, which prints as "7" and
  // differs from the input.
  return value <= 0xFFFFFFFFull && std::to_string(value) == text;
}

// The first failing check decides the code: -2 for no credential, then -102 for the channel id,
// then -121 for the uid. With no credential and a bad channel id the result is therefore -2.
int checkConnectionArgs(const std::string& token, const std::string& channelId,
                        const std::string& userId, bool stringUidMode, const std::string& appId) {
  const std::string credential = token.empty() ? appId : token;
  if (credential.empty()) {
    base::log(base::kLogError, "%s checkConnectionArgs: both token and App ID are empty",
              kConnectTag);
    return -2;
  }
  // Only logged: a credential without a recognizable app ID does not end the check, and the result
  // still depends on the tests below.
  if (commons::extractAppId(credential).empty()) {
    // Masked: the text is a credential.
    base::log(base::kLogError, "%s: checkConnectionArgs: token %s not recognized", kConnectTag,
              base::maskString(credential).c_str());
  }
  if (!connectValidChannelId(channelId)) {
    // Refused ids can have any length, so the log line takes at most 128 bytes of one.
    base::log(base::kLogError, "%s checkConnectionArgs: Invalid channel id %s", kConnectTag,
              channelId.substr(0, kMaxChannelIdLength * 2).c_str());
    return -102;
  }
  // An empty uid is accepted here in both modes.
  if (!userId.empty()) {
    const bool valid =
        stringUidMode ? userId.size() <= kMaxUserAccountLength : isPlainDecimalUid(userId);
    if (!valid) {
      base::log(base::kLogError, "%s checkConnectionArgs: Invalid uid %s", kConnectTag,
                userId.substr(0, kMaxUserAccountLength + 1).c_str());
      return -121;
    }
  }
  return 0;
}

int RtcConnectionImpl::connect(const char* token, const char* channelId, const char* userId,
                               xpal_ref_t ref) {
  TConnectSettings settings;
  settings.token = token;
  settings.channelId = channelId;
  settings.userId = userId;
  return connect(settings, ref);
}

// Splits the work into two main queue tasks, validation and then the join. A return of 0 means
// both were handed over; the verdict of prepareConnect is reported through ref, so a completed ref
// with 0 says the join may start, not that the channel was joined.
int RtcConnectionImpl::connect(const TConnectSettings& settings, xpal_ref_t ref) {
  const commons::ScopedTraceEvent apiTrace(kConnectionApiTrace, "RtcConnectionImpl::connect");
  const commons::ScopedTraceEvent joinTrace(kConnectionJoinTrace, "RtcConnectionImpl::connect");
  // The settings hold raw pointers owned by the caller. The tasks capture these copies, so they
  // don't depend on the caller's buffers.
  const std::string token = connectText(settings.token);
  const std::string channelId = connectText(settings.channelId);
  const std::string userId = connectText(settings.userId);
  base::log(base::kLogInfo, "%s this: %p, connect token:%s, channelId:%s, userId:%s", kConnectTag,
            static_cast<void*>(this), base::maskString(token).c_str(), channelId.c_str(),
            userId.c_str());
  if (!ownRef_) return -1;
  // Places the caller's ref under the connection's own ref before a task is queued under it.
  if (ref > 0 && xpal_ref_set_scope(ref, ownRef_->refId()) != 0) return -1;
  // Shared by both tasks: the first writes the verdict and the start tick, the second reads them.
  // Locals captured by reference could be gone by the time the second task runs.
  auto ok = std::make_shared<bool>(false);
  auto startTime = std::make_shared<uint64_t>(0);
  const std::optional<int64_t> joinStartTime = settings.joinStartTime;
  const xpal_ref_t under = ref > 0 ? ref : ownRef_->refId();
  int rc = base::runOnQueue(
      xpal_mpq_main(), under, "connect",
      [this, ok, startTime, joinStartTime, token, channelId, userId, ref](uint64_t, void* robj) {
        if (base::isFreeOnly(robj)) return;
        const int result = prepareConnect(joinStartTime, token, channelId, userId, *startTime);
        *ok = result == 0;
        if (ref > 0) xpal_ares_complete(ref, result);
      });
  if (rc != 0) return rc;
  // Posted whatever prepareConnect decided; when it refused, ok is still false and the task does
  // nothing.
  rc = base::postToQueue(xpal_mpq_main(), 0, ownRef_->refId(), "connect",
                         [this, ok, startTime, token, channelId, userId](uint64_t, void* robj) {
                           if (base::isFreeOnly(robj) || !*ok) return;
                           startJoin(channelId, userId, token, *startTime);
                         });
  if (rc != 0) {
    // prepareConnect may already have set the state to connecting, and no task is left to start
    // the join. A new connect from the failed state gets -17 until disconnectInternal has set it
    // back to disconnected.
    state_.store(kConnectionStateFailed);
    return rc;
  }
  return 0;
}

// Runs both halves in the current task and returns the verdict of prepareConnect directly, unlike
// connect, which reports it through a ref.
int RtcConnectionImpl::connectInternal(const TConnectSettings& settings) {
  const std::string token = connectText(settings.token);
  const std::string channelId = connectText(settings.channelId);
  const std::string userId = connectText(settings.userId);
  uint64_t startTime = 0;
  const int result = prepareConnect(settings.joinStartTime, token, channelId, userId, startTime);
  if (result == 0) startJoin(channelId, userId, token, startTime);
  return result;
}

int RtcConnectionImpl::connectInternal(const char* token, const char* channelId,
                                       const char* userId) {
  TConnectSettings settings;
  settings.token = token;
  settings.channelId = channelId;
  settings.userId = userId;
  return connectInternal(settings);
}

// Validates a connect and claims the connection for it. The state is stored last, so a refusal
// leaves it as it was.
int RtcConnectionImpl::prepareConnect(const std::optional<int64_t>& joinStartTime,
                                      const std::string& token, const std::string& channelId,
                                      const std::string& userId, uint64_t& startTime) {
  // A missing, zero or negative start time is replaced by the current tick.
  startTime = joinStartTime && *joinStartTime > 0 ? static_cast<uint64_t>(*joinStartTime)
                                                  : xpal_tick_now();
  // With this switch on, an empty uid is refused too, since isPlainDecimalUid rejects empty text,
  // although checkConnectionArgs alone would let it pass.
  if (commons::getConfigBool("rtc.api_treat_string_uid_as_int_uid").value_or(false) &&
      !isPlainDecimalUid(userId)) {
    return -134;
  }
  service::ZorvaService* svc = service::ZorvaService::instance();
  if (svc == nullptr) return -7;
  const bool stringUidMode = svc->getUseStringUid();
  if (ICallContextOperations* ops = callOperations()) ops->setStringUidMode(stringUidMode);
  const std::string appId = connectEnvironmentAppId();
  const int checked = checkConnectionArgs(token, channelId, userId, stringUidMode, appId);
  if (checked != 0) return checked;
  if (localUser_) localUser_->applyVideoDecoderConfiguration();
  const int state = state_.load();
  // Connecting is allowed from the disconnected state only, so a second connect during a join gets
  // -17 and can't overwrite the app ID stored below.
  if (state != kConnectionStateDisconnected) {
    base::log(base::kLogError, "this: %p, %s: Try to connect a connection which is in state %u",
              static_cast<void*>(this), kConnectTag, static_cast<unsigned>(state));
    return -17;
  }
  // renewTokenInternal compares new tokens with this app ID, and its presence is how that method
  // tells that a join was begun.
  joinAppId_ = std::make_unique<std::string>(
      commons::extractAppId(token.empty() ? appId : token));
  if (!context_) return -3;
  state_.store(kConnectionStateConnecting);
  base::log(base::kLogInfo, "this: %p, %s: API call to connect '%s' uid '%s'",
            static_cast<void*>(this), kConnectTag, channelId.c_str(), userId.c_str());
  return 0;
}

// Second half of a connect; relies on prepareConnect having accepted the same arguments.
void RtcConnectionImpl::startJoin(const std::string& channelId, const std::string& userId,
                                  const std::string& token, uint64_t startTime) {
  ICallContextOperations* ops = callOperations();
  if (!context_ || ops == nullptr) {
    base::log(base::kLogError, "this: %p, %s: when connecting, some pointer is empty",
              static_cast<void*>(this), kConnectTag);
    return;
  }
  // Stopped here rather than in a task of its own, so that the probe is
  // gone before the join command.
  stopLastmileProbeTestInternal();
  service::ZorvaService* svc = service::ZorvaService::instance();
  JoinChannelRequest command;
  command.joinStartTime = startTime;
  command.key = token;
  command.channelName = channelId;
  command.userAccount = userId;
  command.stringUidMode = svc != nullptr && svc->getUseStringUid();
  // Clears what an earlier call on this connection left behind, so that the ticks measure this
  // join alone.
  channelId_ = channelId;
  localUserId_ = userId;
  joinStartTick_ = startTime;
  firstConnectedTick_ = 0;
  firstRemoteMediaTick_ = 0;
  for (uint64_t& tick : milestoneTicks_) tick = 0;
  // Without a token the app ID serves as the key, matching the fallback in checkConnectionArgs.
  if (command.key.empty()) command.key = connectEnvironmentAppId();
  // Set before joinChannel, so the listeners are in place when the join begins.
  ops->setListenerTable(listenerTable_);
  connectionProcessServices().onJoinStart();
  ops->joinChannel(command);
  // A call's sinks go when it ends: each join registers the connection's
  // and the local user's again, or a second call would lose them.
  if (auto* joined = dynamic_cast<CallContext*>(getCallContext()); joined != nullptr) {
    joined->setPeerMessageSink(this);
    if (localUser_) joined->setMediaControlSink(localUser_->mediaControlSink());
  }
  // The call's events carry its call context's address as their report
  // context; the registry ends that context when the connection goes.
  auto* call = dynamic_cast<CallContext*>(getCallContext());
  eventReportRegistry().registerCallContext(getCallContext(), static_cast<uint32_t>(connId_),
                                            reinterpret_cast<uintptr_t>(call));
  if (localUser_) localUser_->prepareJoin();
  localUid_.store(-1);
  // Reports cached before the join are sent in batches: 50 of them go out as 20, 20 and 10 over
  // three timer runs.
  if (!customReportCache_.empty()) {
    customReportTimer_ =
        std::make_unique<base::XpalTimer>([this](uint64_t) { flushCustomReports(false); },
                                          kCustomReportFlushMs, xpal_mpq_main(), true);
  }
}

int RtcConnectionImpl::disconnect(xpal_ref_t ref) {
  const commons::ScopedTraceEvent apiTrace(kConnectionApiTrace, "RtcConnectionImpl::disconnect");
  const commons::ScopedTraceEvent joinTrace(kConnectionJoinTrace,
                                            "RtcConnectionImpl::disconnect");
  base::log(base::kLogInfo, "%s this: %p, disconnect", kConnectTag, static_cast<void*>(this));
  return postCallerTask("disconnect", ref, [this] { return disconnectInternal(); });
}

// Does nothing when already disconnected, so reports cached ahead of a first join survive a stray
// disconnect. A connected connection keeps its state value here; other states become disconnected
// at once.
int RtcConnectionImpl::disconnectInternal() {
  const int state = state_.load();
  if (state == kConnectionStateDisconnected) return 0;
  if (state != kConnectionStateConnected) state_.store(kConnectionStateDisconnected);
  // Before leaveChannel, so the remaining reports are handed over ahead of the leave.
  flushCustomReports(true);
  if (ICallContextOperations* ops = callOperations()) ops->leaveChannel();
  audioFrameFlag_ = 0;
  firstAudioFrameSent_ = false;
  localUid_.store(-1);
  // From here on renewTokenInternal answers -113 until the next connect.
  joinAppId_.reset();
  return 0;
}

int RtcConnectionImpl::stopLastmileProbeTest(xpal_ref_t ref) {
  return postCallerTask("stopLastmileProbeTest", ref,
                        [this] { return stopLastmileProbeTestInternal(); });
}

int RtcConnectionImpl::stopLastmileProbeTestInternal() {
  if (ICallContextOperations* ops = callOperations()) ops->stopLastmileProbe();
  return 0;
}

int RtcConnectionImpl::sendCustomReportMessageInternal(const CustomReportRecord& message) {
  if (!context_) return -7;
  ICallContextOperations* ops = callOperations();
  if (ops != nullptr && ops->inCall()) {
    ops->emitCustomReport(message);
    return 0;
  }
  base::log(base::kLogInfo, "%s: not in call, cache customReportEventMessage", kConnectTag);
  // The oldest record makes room: the 101st report pushes out the first.
  if (customReportCache_.size() >= kCustomReportCacheLimit) customReportCache_.pop_front();
  customReportCache_.push_back(message);
  return 0;
}

// Sends cached reports oldest first: up to 20 per run, or the whole cache when forced. A record
// leaves the cache even when there are no call operations to take it, so the loop always ends.
void RtcConnectionImpl::flushCustomReports(bool force) {
  size_t sent = 0;
  while (!customReportCache_.empty()) {
    // Returning here keeps the timer for the next run. With exactly 20 records the loop ends on
    // the empty cache instead, and the timer is dropped in that same run.
    if (!force && sent == kCustomReportsPerFlush) return;
    if (ICallContextOperations* ops = callOperations())
      ops->emitCustomReport(customReportCache_.front());
    customReportCache_.pop_front();
    ++sent;
  }
  // Deleting the timer from its own callback is safe.
  customReportTimer_.reset();
}

int RtcConnectionImpl::renewToken(const char* token, xpal_ref_t ref) {
  const commons::ScopedTraceEvent apiTrace(kConnectionApiTrace, "RtcConnectionImpl::renewToken");
  // Checked before the copy below, which a null pointer would make undefined.
  if (token == nullptr) {
    base::log(base::kLogInfo, "%s this: %p, renewToken token:", kConnectTag,
              static_cast<void*>(this));
    return -2;
  }
  const std::string copy = token;
  base::log(base::kLogInfo, "%s this: %p, renewToken token:%s", kConnectTag,
            static_cast<void*>(this), base::maskString(copy).c_str());
  return postCallerTask("renewToken", ref,
                        [this, copy] { return renewTokenInternal(copy.c_str()); });
}

// Accepts a token only for the app ID the connection joined with: -113 when no join was begun,
// -110 when the app IDs differ. The call context sees the token only after both checks.
int RtcConnectionImpl::renewTokenInternal(const char* token) {
  if (token == nullptr) return -2;
  if (!joinAppId_) {
    base::log(base::kLogError, "this: %p, %s: API call renew token error: not in channel",
              static_cast<void*>(this), kConnectTag);
    return -113;
  }
  if (commons::extractAppId(token) != *joinAppId_) {
    base::log(base::kLogError,
              "this: %p, %s: API call renew token error: appid in token not same with appid "
              "when join channel",
              static_cast<void*>(this), kConnectTag);
    return -110;
  }
  if (ICallContextOperations* ops = callOperations()) ops->renewToken(token);
  return 0;
}

}  // namespace zorva::rtc
