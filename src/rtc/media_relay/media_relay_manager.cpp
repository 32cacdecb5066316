/*
 * Runs a media relay from a source channel to destination channels through a worker server, as a
 * state machine held in relayState_ and currentCommand_. Callers enter through execute; a first
 * start goes on through initWorker, onWorkerManagerReady and sendRequest. Answers come back
 * through onWorkerManagerMessage, which finds a handler by command code, and that handler moves
 * the command on. Requests are paired with timers whose handlers resend or give up. Errors that
 * end the relay go through fail, while restartWorker keeps the relay going on a new link; both
 * lean on reset, which clears the shared flags, so values needed afterwards must be saved first.
 */
#include "rtc/media_relay/media_relay_manager.h"

#include <algorithm>
#include <utility>

#include "ap/worker_manager_channel.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "rtc/call/call_signals.h"
#include "xpal/xpal.h"

namespace zorva::rtc {
namespace {

constexpr char kMrmTag[] = "[MRM]";
constexpr uint32_t kMrmHeartbeatMs = 2000;
constexpr uint32_t kMrmInitTimeoutMs = 2000;
constexpr uint32_t kMrmRequestTimeoutMs = 3000;
constexpr uint32_t kMrmReconnectResendMs = 2000;
// Five minutes without a usable network before the relay is given up.
constexpr uint32_t kMrmNetworkLossMs = 300000;
// Counted in pings without a pong, so at one ping every 2000 ms the limit is about a minute of
// silence.
constexpr uint32_t kMrmHeartbeatMissLimit = 30;
// Worker start-ups a reconnect may try before it gives up.
constexpr uint32_t kMrmReconnectStartupLimit = 15;

// Report kinds of the bookkeeping.
constexpr int kMrmReportStart = 0;
constexpr int kMrmReportUpdate = 1;
// The three kinds index reported_ and reportRequestId_, and reset loops over exactly three slots,
// so a new kind needs that loop and both arrays extended.
constexpr int kMrmReportStop = 2;

struct MrmCommandName {
  const char* name;
  uint32_t code;
};
// Maps command names found in worker messages to the codes that key the handler tables. Code 0
// must stay free, because commandCode returns it for an unknown name.
constexpr MrmCommandName kMrmWireCommands[] = {
    {"StartMediaRelay", 2},
    {"SetSourceChannelStatus", 4},
    {"SetDestChannelStatus", 5},
    {"UpdateMediaRelay", 6},
    {"onAudioPacketReceived", 8},
    {"onSrcTokenPrivilegeDidExpire", 9},
    {"onDestTokenPrivilegeDidExpire", 10},
    {"StopMediaRelay", 11},
    {"ReconnectMediaRelay", 12},
    {"PauseMediaRelay", 13},
    {"ResumeMediaRelay", 14},
};
struct MrmCommandText {
  uint32_t code;
  const char* text;
};
// Log wording only; no decision depends on these texts. Codes such as 1, 3 and 7 are local states
// that have no wire name.
constexpr MrmCommandText kMrmCommandTexts[] = {
    {0, "state not init"},
    {1, "connect work manager"},
    {2, "start media relay"},
    {3, "state out sync"},
    {4, "join src channel"},
    {5, "join dest channel"},
    {6, "update media relay"},
    {7, "interactive packet transfer"},
    {8, "received audio packet"},
    {11, "stop media relay"},
    {12, "reconnect media relay"},
    {13, "pause media relay"},
    {14, "resume media relay"},
    {15, "state tbd"},
};

// Compares channel names alone, so a new token or uid for a channel that is already present does
// not count as a difference. Neither map is changed.
bool relayChannelsDiffer(const RelayDestinationMap& fresh, const RelayDestinationMap& old) {
  for (const auto& [name, d] : fresh) {
    if (old.find(name) == old.end()) {
      base::log(base::kLogInfo, "%s: find new channel", kMrmTag);
      return true;
    }
  }
  // Needed for removals, which the loop can't see. With fresh {a} and old {a, b}, a is found, yet
  // 1 differs from 2 and the sets are reported as different.
  if (fresh.size() != old.size()) {
    base::log(base::kLogInfo, "%s: size unmatch", kMrmTag);
    return true;
  }
  base::log(base::kLogInfo, "%s: same old channels", kMrmTag);
  return false;
}

// The pointer belongs to s and is valid only while that string lives unchanged.
const char* relayLogText(const std::string& s) { return s.c_str(); }

}  // namespace

// Never returns null, so the result can go straight into a %s format.
const char* MediaRelayManager::commandText(uint32_t code) {
  for (const auto& c : kMrmCommandTexts) {
    if (c.code == code) return c.text;
  }
  base::log(base::kLogWarning, "%s: command not found in the map, unknown cmd:%d", kMrmTag,
            static_cast<int>(code));
  return "state tbd";
}

// Returns 0 for an unknown name. No response or status handler is registered under that value by
// name here, and the callers also use 0 for a message with no inner command.
uint32_t MediaRelayManager::commandCode(const std::string& name) {
  for (const auto& c : kMrmWireCommands) {
    if (name == c.name) return c.code;
  }
  // Appended rather than concatenated: an optimised build misreads the
  // temporary of `substr(...) + "..."` as an overflowing copy.
  std::string shown = name.substr(0, 64);
  // The name comes from the worker and can be long; a 70-character name is logged as its first 64
  // characters followed by three dots.
  if (name.size() > 64) shown.append("...");
  base::log(base::kLogWarning, "%s: command not found in the map, unknown cmd:%s", kMrmTag, shown.c_str());
  return 0;
}

// Fills the dispatch tables that onServerResponse and onServerStatus search. A command without an
// entry is ignored there, so supporting a new one means adding it here and to the wire table. The
// signals pointer may be null, and is tested before each emit.
MediaRelayManager::MediaRelayManager(CallSignals* signals, std::shared_ptr<void> udpPortRange,
                                     RelayWorkerLinkFactory linkFactory)
    : signals_(signals),
      udpPortRange_(std::move(udpPortRange)),
      linkFactory_(std::move(linkFactory)) {
  responseHandlers_[kStart] = &MediaRelayManager::onStartResponse;
  responseHandlers_[kUpdate] = &MediaRelayManager::onUpdateResponse;
  responseHandlers_[kPause] = &MediaRelayManager::onPauseResponse;
  responseHandlers_[kResume] = &MediaRelayManager::onResumeResponse;
  // Reconnect, resume and transfer answers share one handler, which tells them apart by
  // currentCommand_ rather than by the command the worker named.
  responseHandlers_[kReconnect] = &MediaRelayManager::onResumeResponse;
  responseHandlers_[kTransfer] = &MediaRelayManager::onResumeResponse;
  responseHandlers_[kStop] = &MediaRelayManager::onStopResponse;
  statusHandlers_[kJoinSource] = &MediaRelayManager::onSourceJoined;
  statusHandlers_[kJoinDest] = &MediaRelayManager::onDestJoined;
  statusHandlers_[kTransfer] = &MediaRelayManager::onAudioReceived;
  // For transfer and stop statuses this handler does nothing, since it checks lastStatusCode_
  // first; the entries simply accept them quietly.
  statusHandlers_[kStop] = &MediaRelayManager::onAudioReceived;
  statusHandlers_[kAudioReceived] = &MediaRelayManager::onAudioReceived;
  statusHandlers_[kSrcTokenExpired] = &MediaRelayManager::onTokenExpired;
  statusHandlers_[kDestTokenExpired] = &MediaRelayManager::onTokenExpired;
}

// Timer callbacks and link callbacks both capture this. The timers are dropped first, then the
// link is shut down before it is released.
MediaRelayManager::~MediaRelayManager() {
  for (auto& t : timers_) t.reset();
  if (link_) link_->cleanup();
  link_.reset();
}

// ---- timers ---------------------------------------------------------------------

void MediaRelayManager::armTimer(TimerSlot slot, uint32_t periodMs, void (MediaRelayManager::*fn)()) {
  // Assigning to the slot destroys the timer that was there, so arming a slot again starts its
  // period afresh. onHeartbeat depends on the timer repeating, as it counts ticks without arming
  // itself again.
  timers_[slot] = std::make_unique<base::XpalTimer>([this, fn](uint64_t) { (this->*fn)(); },
                                                    periodMs, xpal_mpq_main(), true);
}

// Killing a slot that holds no timer is harmless, so callers don't check first.
void MediaRelayManager::killTimer(TimerSlot slot) { timers_[slot].reset(); }

// ---- state and notifications ----------------------------------------------------

void MediaRelayManager::setRelayState(uint32_t state, const char* reason) {
  // The values in use are 0 when idle, 1 while connecting, 2 while relaying and 3 after a failure.
  // This method tells nobody; observers are informed by notifyNormalState.
  if (state == relayState_) return;
  base::log(base::kLogInfo,
            "%s: [onStateChange] stateType:%u, oldState:%s(%u) to newState:%s(%u), reason:%s", kMrmTag,
            0u, "", relayState_, "", state, reason);
  relayState_ = state;
}

// Records and logs the step the relay is in, but sends nothing. The value steers later choices,
// such as retry limits and which request a failure is charged to, so it has to be set before the
// call that depends on it.
void MediaRelayManager::setCurrentCommand(uint32_t command, const char* reason) {
  if (command == currentCommand_) return;
  base::log(base::kLogInfo,
            "%s: [onStateChange] stateType:%u, oldState:%s(%u) to newState:%s(%u), reason:%s", kMrmTag,
            1u, commandText(currentCommand_), currentCommand_, commandText(command), command,
            reason);
  currentCommand_ = command;
}

// Common end for a broken relay. Error 0 is logged and otherwise ignored; other values end the
// relay and reach the observers as state 3.
void MediaRelayManager::fail(int error) {
  base::log(base::kLogInfo,
            "%s: notifyCrossChannelInteractive currentCommand:%s(%u), channelMediaRelayError:%u",
            kMrmTag, commandText(currentCommand_), currentCommand_, static_cast<unsigned>(error));
  if (error == 0) return;
  // With the flag set the worker is taken as out of reach, so local state is torn down at once.
  // Otherwise the worker is asked to stop, and the stop answer or the stop timer finishes the
  // cleanup.
  if (isDisconnectOutTime_) {
    base::log(base::kLogInfo, "%s: notifyCrossChannelInteractive stop direct", kMrmTag);
    reset();
  } else {
    base::log(base::kLogInfo, "%s: notifyCrossChannelInteractive send stop request", kMrmTag);
    sendRequest("StopMediaRelay");
  }
  isDisconnectOutTime_ = false;
  // Makes the next start or update in execute build a new connection instead of sending an update
  // to a relay that is gone.
  needEstablishConnect_ = true;
  notifyNormalState(3, error);
}

// Updates the stored state first, then tells the signals and the callback, so code that re-enters
// from either one already sees the new state.
void MediaRelayManager::notifyNormalState(uint32_t state, int error) {
  base::log(base::kLogInfo, "%s: notifyNormalState currentState:%u, error:%u, outOfSync:%d", kMrmTag,
            state, static_cast<unsigned>(error), outOfSync_ ? 1 : 0);
  setRelayState(state, "notifyNormalState");
  // Being out of sync hides exactly one notification. After a 501 status, the change to state 2
  // that follows recovery is stored silently, and later changes are reported again.
  if (outOfSync_) {
    outOfSync_ = false;
    return;
  }
  reportState(state, error);
  // The callback may re-enter the manager; copy it so a replacement made
  // inside cannot destroy the one running.
  auto cb = stateCallback_;
  if (cb) cb(static_cast<int>(state), error);
}

// Reports the outcome of a request at most once; getRequestMsg opens the slot again for the next
// request. In success, 0 means it worked and 1 means it failed, as the callers show.
void MediaRelayManager::reportResponse(int kind, int success, int code) {
  if (reported_[kind]) return;
  // Set before the null check, so the outcome counts as reported even when there are no signals to
  // emit to.
  reported_[kind] = true;
  if (signals_ == nullptr) return;
  ChannelRelayResponse r;
  r.relayId = static_cast<int32_t>(channelRelayId_);
  r.requestId = static_cast<int32_t>(reportRequestId_[kind]);
  r.requestSuccess = success;
  r.code = code;
  if (kind == kMrmReportStart) signals_->channelRelayStartResponse.emit(r);
  if (kind == kMrmReportUpdate) signals_->channelRelayUpdateResponse.emit(r);
  if (kind == kMrmReportStop) signals_->channelRelayStopResponse.emit(r);
}

// On state 3, the current command decides which outstanding request is reported as failed, and
// then the state itself is emitted whatever its value.
void MediaRelayManager::reportState(uint32_t state, int error) {
  std::string reason;
  if (state == 3) {
    // 6 is the resting value that reset and initWorker store, so it leaves the reason empty.
    if (lastWorkerManagerCode_ != 6) reason = ap::workerManagerErrorText(lastWorkerManagerCode_);
    if (currentCommand_ == kConnectWorker || currentCommand_ == kStart) {
      // A failed start carries the step it had reached as its code, not the error; the error still
      // goes out in the state signal below.
      reportResponse(kMrmReportStart, 1, static_cast<int>(currentCommand_));
    } else if (currentCommand_ == kTransfer) {
      reportResponse(kMrmReportStop, 1, error);
    } else if (currentCommand_ == kUpdate) {
      reportResponse(kMrmReportUpdate, 1, error);
    }
  }
  if (signals_ == nullptr) return;
  ChannelRelayState s;
  s.relayId = static_cast<int32_t>(channelRelayId_);
  s.code = error;
  s.channel = info_.channelName;
  s.state = static_cast<int32_t>(state);
  s.reason = reason;
  signals_->channelRelayStateChanged.emit(s);
}

void MediaRelayManager::notifyCrossChannelEvent(int event) {
  base::log(base::kLogInfo, "%s: notifyCrossChannelEvent event:%u", kMrmTag,
            static_cast<unsigned>(event));
  // Events are dropped while out of sync, but the flag stays set; notifyNormalState is what
  // consumes it.
  if (outOfSync_ || signals_ == nullptr) return;
  signals_->channelMediaRelayEvent.emit(static_cast<int>(channelRelayId_), event,
                                        info_.channelName);
}

// ---- the command flow -------------------------------------------------------------

RelayDestinationMap MediaRelayManager::convertDestinations(const RelayRequest& request) const {
  // Keyed by channel name, so duplicates collapse and the last one wins. Records for a with uid 5
  // and then uid 7 give a single entry whose uidText is "7".
  RelayDestinationMap map;
  for (const RelayChannelRecord& d : request.destinations) {
    RelayDestination dest;
    dest.channelName = d.channelName;
    // Uid 0 means that none was given and becomes an empty text, not "0".
    dest.uidText = d.uid != 0 ? std::to_string(d.uid) : std::string();
    dest.token = d.token;
    map[d.channelName] = std::move(dest);
  }
  return map;
}

// Takes the source and destinations of a new relay from the request. Updates don't come through
// here, so the source settings stay fixed until the next connection.
void MediaRelayManager::initCrossChannelParam(const RelayRequest& request) {
  // The source token is a secret like the destination ones: logged masked.
  base::log(base::kLogInfo, "%s: initCrossChannelParam cmd srcName %s, srcToken %s, srcUserId %u",
            kMrmTag, relayLogText(request.source.channelName),
            base::maskString(request.source.token).c_str(), request.source.uid);
  const std::string& name = request.source.channelName;
  // Both an empty name and the literal text "null" fall back to the call's own channel.
  sourceName_ = name.empty() || name == "null" ? info_.channelName : name;
  sourceToken_ = request.source.token;
  // Uid 0 falls back to the call's own uid, unlike for destinations, where it stays empty.
  sourceUid_ = std::to_string(request.source.uid != 0 ? request.source.uid : info_.uid);
  destinations_ = convertDestinations(request);
  base::log(base::kLogInfo, "%s: converted destChannels size:%zu", kMrmTag, destinations_.size());
}

// Replaces the whole set, including the join states, so channels kept from the old set must be
// reported as joined again before onDestJoined sees them all done. Must run before the update
// request, whose message is built from destinations_.
void MediaRelayManager::applyDestinations(RelayDestinationMap fresh) {
  destinations_ = std::move(fresh);
  base::log(base::kLogInfo,
            "%s: update channel info: srcChannel %s, srcToken %s, srcUserId %s, destChannel size "
            "%zu",
            kMrmTag, sourceName_.c_str(), base::maskString(sourceToken_).c_str(), sourceUid_.c_str(),
            destinations_.size());
  for (const auto& [key, d] : destinations_) {
    base::log(base::kLogInfo,
              "%s: printChannelInfo channelName:%s, userId:%s, token:%s, channelJoinState:%d", kMrmTag,
              d.channelName.c_str(), d.uidText.c_str(), base::maskString(d.token).c_str(),
              d.joinState);
  }
}

// Entry point for the caller's steps. Returns 0 for work that was started, queued or needed no
// action, and for unknown steps too; -5 means an update named the channels already in use or
// already queued.
int MediaRelayManager::execute(int step, const RelayRequest& request) {
  base::log(base::kLogInfo, "%s: [execute] relay step:%d, m_needEstablishConnect:%d", kMrmTag, step,
            needEstablishConnect_ ? 1 : 0);
  switch (step) {
    case kStepStartOrUpdate:
      break;
    case kStepPause:
      // paused_ changes when the worker answers, not when the request is sent, so a second pause
      // before the answer is sent as well.
      if (paused_) {
        base::log(base::kLogWarning, "%s: no need to pause media relay, %d", kMrmTag, 1);
      } else {
        sendRequest("PauseMediaRelay");
      }
      return 0;
    case kStepResume:
      if (paused_) {
        sendRequest("ResumeMediaRelay");
      } else {
        base::log(base::kLogWarning, "%s: no need to resume media relay, %d", kMrmTag, 0);
      }
      return 0;
    case kStepStop:
      needEstablishConnect_ = true;
      outOfSync_ = false;
      // Swallows repeated stops until reset clears the flag. onWorkerManagerReady also reads it,
      // so that a worker arriving late doesn't start the relay again.
      if (stopFired_) {
        base::log(base::kLogWarning, "%s: stop media relay already fired", kMrmTag);
        return 0;
      }
      stopFired_ = true;
      base::log(base::kLogInfo, "%s: stop media relay fired", kMrmTag);
      // While still connecting there is no relay on a worker to stop, so the local state is
      // cleared and state 0 is reported without waiting for an answer.
      if ((currentCommand_ == kReconnect || currentCommand_ == kConnectWorker) &&
          relayState_ != 2) {
        reset();
        notifyNormalState(0, 0);
      } else {
        stopRetryCount_ = 0;
        sendRequest("StopMediaRelay");
      }
      return 0;
    default:
      return 0;
  }

  // Taken on a start with no relay in place, or after a stop or failure. The flag is cleared at
  // once, so a further call with the same step is handled as an update.
  if (needEstablishConnect_) {
    needEstablishConnect_ = false;
    isDisconnectOutTime_ = false;
    outOfSync_ = false;
    setRelayState(0, "requireWorker");
    setCurrentCommand(kConnectWorker, "requireWorker");
    // An update queued for an earlier relay must not replace this one's
    // destinations when its start is answered.
    pendingDestinations_.clear();
    pendingUpdate_ = false;
    initCrossChannelParam(request);
    // The link is created once and reused by later relays. Its callbacks capture this, so the link
    // must not call them after the manager is gone; the destructor cleans it up for that reason.
    if (!link_) {
      RelayWorkerLinkCallbacks cb;
      cb.ready = [this](IRelayWorkerLink* link) { onWorkerManagerReady(link); };
      cb.message = [this](IRelayWorkerLink* link, const std::string& type,
                          const std::string& body) { onWorkerManagerMessage(link, type, body); };
      cb.code = [this](IRelayWorkerLink* link, int code) { onWorkerManagerCode(link, code); };
      link_ = linkFactory_(std::move(cb), info_);
    }
    // Forgetting the previous relay's worker keeps onWorkerManagerReady from sending a reconnect
    // for a relay that this worker never started.
    lastWorker_.clear();
    if (link_) link_->clearBlackList();
    // State 1 goes out before the worker is requested, so observers see connecting ahead of any
    // result.
    notifyNormalState(1, 0);
    initWorker();
    return 0;
  }

  base::log(base::kLogInfo, "%s: update channel info request", kMrmTag);
  RelayDestinationMap fresh = convertDestinations(request);
  // In these states an answer is still awaited, so a change of destinations is queued instead of
  // sent. There is one queue slot, and the latest set wins.
  const bool busy = relayState_ == 1 || currentCommand_ == kOutOfSync ||
                    currentCommand_ == kUpdate || currentCommand_ == kReconnect;
  if (busy) {
    if (pendingUpdate_) {
      const bool differsCurrent = relayChannelsDiffer(fresh, destinations_);
      // The request is back to what is in use, so the queued change is cancelled. With {a} in use
      // and {a, b} queued, asking for {a} ends here; {a, c} would replace the queued set, and {a,
      // b} again falls through to -5.
      if (!differsCurrent) {
        pendingDestinations_.clear();
        pendingUpdate_ = false;
        notifyCrossChannelEvent(7);
        return 0;
      }
      if (relayChannelsDiffer(fresh, pendingDestinations_)) {
        pendingDestinations_ = std::move(fresh);
        return 0;
      }
    } else if (relayChannelsDiffer(fresh, destinations_)) {
      pendingDestinations_ = std::move(fresh);
      pendingUpdate_ = true;
      return 0;
    }
  } else if (relayChannelsDiffer(fresh, destinations_)) {
    applyDestinations(std::move(fresh));
    setCurrentCommand(kUpdate, "will update media relay");
    base::log(base::kLogInfo, "%s: try to send update dest channel request", kMrmTag);
    sendRequest("UpdateMediaRelay");
    return 0;
  }
  base::log(base::kLogWarning, "%s: update channels is the same as old channels", kMrmTag);
  notifyCrossChannelEvent(9);
  return -5;
}

// Sends the queued destinations once the answer that held them up has arrived. Called last by the
// response handlers, because it moves the command on to kUpdate and would otherwise be overwritten
// by them.
void MediaRelayManager::tryPendingUpdate() {
  if (!pendingUpdate_ || !relayChannelsDiffer(pendingDestinations_, destinations_)) return;
  RelayDestinationMap fresh = std::move(pendingDestinations_);
  // A moved-from map is valid but its content is unspecified, so it is emptied explicitly.
  pendingDestinations_.clear();
  applyDestinations(std::move(fresh));
  pendingUpdate_ = false;
  setCurrentCommand(kUpdate, "will update media relay");
  base::log(base::kLogInfo, "%s: try to send update media relay request", kMrmTag);
  sendRequest("UpdateMediaRelay");
}

// Decides whether a request may go out, and may act when it may not: it can fail or reset the
// relay. A caller that gets false should just return.
bool MediaRelayManager::checkBeforeRequest(const std::string& name) {
  if (!link_) {
    base::log(base::kLogError, "%s: checkBeforeRequest command:%s, WorkerManagerChannel is null",
              kMrmTag, name.c_str());
    return false;
  }
  if (name == "ReconnectMediaRelay" || name == "PauseMediaRelay" || name == "ResumeMediaRelay") {
    if (relayState_ == 2) return true;
    base::log(base::kLogWarning, "%s: not connect to worker ever no need to reconnect", kMrmTag);
    // Set so that fail clears up locally instead of trying to send a stop to a worker that isn't
    // connected.
    isDisconnectOutTime_ = true;
    fail(2);
    return false;
  }
  if (name == "StopMediaRelay") {
    // stopRequestSent_ lets resends through after fail has already moved the state from 2 to 3.
    // Without it the first stop timeout would reset the relay instead of trying again.
    if (relayState_ == 2 || currentCommand_ == kOutOfSync || stopRequestSent_) return true;
    base::log(base::kLogInfo, "%s: not connect to worker no need to send stop media relay request",
              kMrmTag);
    reset();
    return false;
  }
  return true;
}

// Builds the message and also does the bookkeeping: it takes new ids and emits request signals.
// Call it once for each request actually sent. An empty result means that no message could be
// built.
std::string MediaRelayManager::getRequestMsg(const std::string& name) {
  const bool start = name == "StartMediaRelay";
  const bool update = name == "UpdateMediaRelay";
  const bool stop = name == "StopMediaRelay";
  const bool allocation = name == "convergeAllocateEdge" || name == "allocateEdge";
  if (allocation) base::log(base::kLogInfo, "%s: connection request", kMrmTag);
  // Raised before the message is built, so the start message and its report both carry the new id.
  // Updates and stops keep the current one.
  if (start) ++channelRelayId_;
  if (start || update) {
    const int kind = start ? kMrmReportStart : kMrmReportUpdate;
    reportRequestId_[kind] = takeRelayRequestId();
    reported_[kind] = false;
    if (signals_ != nullptr) {
      ChannelRelayRequest r;
      r.relayId = static_cast<int32_t>(channelRelayId_);
      r.requestId = static_cast<int32_t>(reportRequestId_[kind]);
      r.channelCount = static_cast<int32_t>(destinations_.size());
      // Each name is followed by a comma, the last one too, so channels a and b give "a,b,".
      for (const auto& [key, d] : destinations_) r.destChannel += d.channelName + ",";
      if (start) {
        signals_->channelRelayStartRequest.emit(r);
      } else {
        signals_->channelRelayUpdateRequest.emit(r);
      }
    }
  }
  RelayMessageValues v;
  v.info = &info_;
  v.sourceName = sourceName_;
  v.sourceUid = sourceUid_;
  v.sourceToken = sourceToken_;
  v.destinations = &destinations_;
  v.channelRelayId = channelRelayId_;
  v.tickMs = xpal_tick_now();
  // Allocation and ping messages pass false here; the relay commands pass true.
  RelayMessageText msg = buildRelayMessage(name, v, !allocation && name != "ping");
  if (msg.text.empty()) return {};
  // Runs for resent stops as well, so each resend gets a new report id and can be reported again.
  // The sequence id comes from the message itself and is kept for the logs.
  if (stop) {
    stopTransferSeqRequestId_ = msg.requestId;
    stopRequestSent_ = true;
    reportRequestId_[kMrmReportStop] = takeRelayRequestId();
    reported_[kMrmReportStop] = false;
    if (signals_ != nullptr) {
      signals_->channelRelayStopRequest.emit(static_cast<int>(channelRelayId_),
                                             static_cast<int>(reportRequestId_[kMrmReportStop]));
    }
  }
  // The text to be sent is built from values that include the tokens, so the log takes the masked
  // form.
  if (!msg.masked.empty()) {
    const char* what = start                            ? "start media relay"
                       : update                         ? "update media relay"
                       : name == "ReconnectMediaRelay" ? "reconnect media relay"
                       : name == "PauseMediaRelay"     ? "pause media relay"
                       : name == "ResumeMediaRelay"    ? "resume media relay"
                                                        : "stop media relay three times";
    base::log(base::kLogInfo, "%s: [clientRequest] (%s): %s", kMrmTag, what, msg.masked.c_str());
  }
  return std::move(msg.text);
}

// Checks, builds and sends a request, then arms the timer that watches for its answer. Each
// command has its own slot, so an update timeout can't be taken for a start timeout.
void MediaRelayManager::sendRequest(const std::string& name) {
  if (!checkBeforeRequest(name)) return;
  const std::string text = getRequestMsg(name);
  if (text.empty()) {
    base::log(base::kLogError, "%s: getRequestMsg: command %s is invalid ", kMrmTag, name.c_str());
    return;
  }
  if (name == "StopMediaRelay") {
    for (auto& [key, d] : destinations_) d.joinState = 0;
    // All three copies are the same text, so they carry the same request id, and one timer covers
    // them together.
    for (int i = 0; i < 3; ++i) link_->send(text);
    armTimer(kStopTimer, kMrmRequestTimeoutMs, &MediaRelayManager::onStopTimeout);
    return;
  }
  link_->send(text);
  if (name == "StartMediaRelay") {
    armTimer(kStartTimer, kMrmRequestTimeoutMs, &MediaRelayManager::onResponseTimeout);
  } else if (name == "UpdateMediaRelay") {
    armTimer(kUpdateTimer, kMrmRequestTimeoutMs, &MediaRelayManager::onUpdateTimeout);
  } else if (name == "ReconnectMediaRelay") {
    armTimer(kReconnectTimer, kMrmReconnectResendMs, &MediaRelayManager::onReconnectTimeout);
  } else if (name == "PauseMediaRelay") {
    armTimer(kPauseTimer, kMrmRequestTimeoutMs, &MediaRelayManager::onPauseTimeout);
  } else if (name == "ResumeMediaRelay") {
    armTimer(kResumeTimer, kMrmRequestTimeoutMs, &MediaRelayManager::onResumeTimeout);
  }
}

// Returns the relay to idle and cleans up the link, but keeps the link object for reuse.
// initWorkerCount_, lastWorker_, the destinations and any queued update are left alone:
// restartWorker needs them to go on counting attempts and to bring the same relay back.
void MediaRelayManager::reset() {
  base::log(base::kLogInfo, "%s: reset media relay manager", kMrmTag);
  heartbeatMissCount_ = 0;
  for (TimerSlot slot : {kHeartbeatTimer, kStartTimer, kStopTimer, kUpdateTimer, kReconnectTimer,
                         kNetworkLossTimer, kInitTimer, kServerErrorTimer}) {
    killTimer(slot);
  }
  for (int k = 0; k < 3; ++k) {
    reportRequestId_[k] = 0;
    reported_[k] = false;
  }
  // 6 stands for no link code received, so a later failure doesn't show an old reason.
  lastWorkerManagerCode_ = 6;
  stopFired_ = false;
  stopRequestSent_ = false;
  paused_ = false;
  if (link_) {
    base::log(base::kLogInfo, "%s: cleanup worker manager", kMrmTag);
    link_->cleanup();
  }
  // Sets the command to kIdle, after which late responses, statuses and link codes are ignored by
  // their handlers.
  setCurrentCommand(kIdle, "stopMediaRelayManager");
  setRelayState(0, "stopMediaRelayManager");
}

void MediaRelayManager::onLeaveChannel() {
  base::log(base::kLogInfo, "%s: receive leave channel event, currentCommand:%s(%u)", kMrmTag,
            commandText(currentCommand_), currentCommand_);
  // Must come before the id is zeroed and reset runs, since the message carries the id and the
  // check needs the current state. The answer isn't awaited: reset drops the stop timer straight
  // away.
  if (currentCommand_ != kIdle) sendRequest("StopMediaRelay");
  outOfSync_ = false;
  needEstablishConnect_ = true;
  // The next start raises this to 1, so numbering begins again for each stay in a channel.
  channelRelayId_ = 0;
  reset();
}

// ---- incoming messages ------------------------------------------------------------

void MediaRelayManager::onWorkerManagerMessage(IRelayWorkerLink* link, const std::string& type,
                                               const std::string& body) {
  // Remembered from each message of any type, so that after a lost link onWorkerManagerReady can
  // tell whether it got the same worker back.
  lastWorker_ = link != nullptr ? link->currentWorkerAddress() : std::string();
  if (type == "serverResponse") {
    onServerResponse(body);
  } else if (type == "serverStatus") {
    onServerStatus(body);
  } else if (type == "pong") {
    RelayPong pong;
    // Only a pong clears the count; other traffic from the worker doesn't prove the heartbeat.
    if (readRelayPong(body, &pong) && pong.command == "pong") heartbeatMissCount_ = 0;
  }
}

// Checks a worker's answer in order: readable, not idle, code 200, result 0. Only then does the
// handler for the named command run.
void MediaRelayManager::onServerResponse(const std::string& body) {
  RelayServerResponse r;
  if (!readRelayServerResponse(body, &r)) {
    base::log(base::kLogWarning, "%s: [serverResponse] unreadable message ignored", kMrmTag);
    return;
  }
  const uint32_t inner = r.innerCommand.empty() ? 0 : commandCode(r.innerCommand);
  base::log(base::kLogInfo,
            "%s: [serverResponse] worker ip:%s, code:%u, reason:%.256s, server-cmd:%s(%u), "
            "server-result:%u, currentCommand:%s(%u)",
            kMrmTag, lastWorker_.c_str(), static_cast<unsigned>(r.code), r.reason.c_str(),
            commandText(inner), inner, static_cast<unsigned>(r.result),
            commandText(currentCommand_), currentCommand_);
  // An answer can arrive after reset; handling it would revive a relay that has ended.
  if (currentCommand_ == kIdle) {
    base::log(base::kLogWarning, "%s: [serverResponse] should not in idle state", kMrmTag);
    return;
  }
  if (r.code != 200) {
    // Codes 500 to 599 are taken over by the restart logic; any other code ends the relay with
    // error 1.
    if (!serverDisconnectRetry(r.code)) fail(1);
    return;
  }
  if (r.result != 0) {
    base::log(base::kLogError,
              "%s: [serverResponse] server error and need restart, worker ip:%s, result:%u, "
              "currentCommand:%s(%u)",
              kMrmTag, lastWorker_.c_str(), static_cast<unsigned>(r.result),
              commandText(currentCommand_), currentCommand_);
    // Results 1 and 3 end the relay, 2 means that both sides disagree and leads to a restart, and
    // other non-zero results are just logged.
    if (r.result == 1 || r.result == 3) {
      fail(1);
    } else if (r.result == 2) {
      // Set before the stop is sent: it lets the request past checkBeforeRequest, and it tells
      // onStopResponse to restart the worker instead of finishing.
      setCurrentCommand(kOutOfSync, "serverResponse result error");
      sendRequest("StopMediaRelay");
      needEstablishConnect_ = true;
    }
    return;
  }
  const auto it = responseHandlers_.find(inner);
  // Responses name no channel, so the handlers get an empty string to match the signature shared
  // with the status handlers.
  if (it != responseHandlers_.end()) (this->*(it->second))(std::string());
}

// Same checks as for responses, but for messages the worker sends on its own, with a state field
// in place of a result.
void MediaRelayManager::onServerStatus(const std::string& body) {
  RelayServerStatus s;
  if (!readRelayServerStatus(body, &s)) {
    base::log(base::kLogWarning, "%s: [serverStatus] unreadable message ignored", kMrmTag);
    return;
  }
  const uint32_t inner = s.innerCommand.empty() ? 0 : commandCode(s.innerCommand);
  base::log(base::kLogInfo,
            "%s: [serverStatus] worker ip:%s, code:%u, reason:%.256s, server-cmd:%s(%u), "
            "server-state:%u, currentCommand:%s(%u)",
            kMrmTag, lastWorker_.c_str(), static_cast<unsigned>(s.code), s.reason.c_str(),
            commandText(inner), inner, static_cast<unsigned>(s.state), commandText(currentCommand_),
            currentCommand_);
  if (currentCommand_ == kIdle) {
    base::log(base::kLogWarning, "%s: [serverStatus] should not in idle state", kMrmTag);
    return;
  }
  if (s.code != 200) {
    // A 501 hides the next state change and voids the join states, then asks for a reconnect. The
    // code is also within 500 to 599, so the restart logic below runs as well and fail is not
    // called.
    if (s.code == 501) {
      base::log(base::kLogError, "%s: [serverStatus] status.code = 501, server internal error reconnect",
                kMrmTag);
      outOfSync_ = true;
      for (auto& [key, d] : destinations_) d.joinState = 0;
      sendRequest("ReconnectMediaRelay");
    }
    if (!serverDisconnectRetry(s.code)) fail(1);
    return;
  }
  if (s.state != 0) {
    fail(1);
    return;
  }
  const auto it = statusHandlers_.find(inner);
  if (it == statusHandlers_.end()) return;
  // Stored before the call because onAudioReceived and onTokenExpired each serve several codes and
  // read it to see which one arrived.
  lastStatusCode_ = inner;
  (this->*(it->second))(s.channelName);
}

// ---- response handlers ------------------------------------------------------------

void MediaRelayManager::onStartResponse(const std::string&) {
  notifyCrossChannelEvent(4);
  // Set before the state is announced, so a caller that re-enters from the callback finds a
  // running relay and can send an update directly.
  setCurrentCommand(kTransfer, "onResponseStartMediaRelay");
  notifyNormalState(2, 0);
  reportResponse(kMrmReportStart, 0, 0);
  base::log(base::kLogInfo,
            "%s: [serverResponse] start media relay response check ok, start interactive packet "
            "transfer",
            kMrmTag);
  killTimer(kStartTimer);
  tryPendingUpdate();
}

void MediaRelayManager::onUpdateResponse(const std::string&) {
  base::log(base::kLogInfo, "%s: [serverResponse] update media relay response check ok", kMrmTag);
  killTimer(kUpdateTimer);
  reportResponse(kMrmReportUpdate, 0, 0);
  // When another set is queued, success isn't announced yet. The queued set goes out next, and its
  // own answer raises the event.
  if (!pendingUpdate_) {
    notifyCrossChannelEvent(7);
    setCurrentCommand(kTransfer, "onResponseUpdateMediaRelay");
    base::log(base::kLogInfo, "%s: [serverResponse] no need to update cache dest channel", kMrmTag);
    return;
  }
  tryPendingUpdate();
}

void MediaRelayManager::onPauseResponse(const std::string&) {
  killTimer(kPauseTimer);
  // kPause is what onResumeResponse looks for, so the next resume answer is read as the end of a
  // pause.
  setCurrentCommand(kPause, "PauseMediaRelay Response");
  notifyCrossChannelEvent(12);
  paused_ = true;
  base::log(base::kLogInfo, "%s: [serverResponse] pause media relay response check ok", kMrmTag);
}

// Ends either a pause or a reconnect, depending on the current command. For other commands just
// the common part at the end runs, which reports state 2 and sends any queued update.
void MediaRelayManager::onResumeResponse(const std::string&) {
  if (currentCommand_ == kPause) {
    killTimer(kResumeTimer);
    setCurrentCommand(kTransfer, "ResumeMediaRelay Response");
    notifyCrossChannelEvent(14);
    paused_ = false;
    base::log(base::kLogInfo, "%s: [serverResponse] resume media realy response check ok", kMrmTag);
  } else if (currentCommand_ == kReconnect) {
    reconnectRetryCount_ = 0;
    setCurrentCommand(kTransfer, "ReconnectMediaRelay Response");
    notifyCrossChannelEvent(1);
    base::log(base::kLogInfo, "%s: [serverResponse] reconnect media relay response check ok", kMrmTag);
    killTimer(kReconnectTimer);
    // Stops the five-minute limit, since the relay is known to work again.
    killTimer(kNetworkLossTimer);
  }
  notifyNormalState(2, 0);
  notifyCrossChannelEvent(4);
  tryPendingUpdate();
}

void MediaRelayManager::onStopResponse(const std::string&) {
  // Reported before the restart or reset below, which clear the request ids it uses.
  reportResponse(kMrmReportStop, 0, 0);
  if (currentCommand_ == kOutOfSync) {
    base::log(base::kLogWarning,
              "%s: [serverResponse] leave dest status out sync and restart, "
              "m_stopTransferSeqRequestId:%u",
              kMrmTag, stopTransferSeqRequestId_);
    // With kOutOfSync remembered, restartWorker treats this as a new connection and not a
    // reconnect, so the relay begins again with a start request.
    restartWorker();
  } else {
    base::log(base::kLogInfo,
              "%s: [serverResponse] stop media relay response check ok, "
              "m_stopTransferSeqRequestId:%u",
              kMrmTag, stopTransferSeqRequestId_);
    stopRetryCount_ = 0;
    // Checked before reset, which sets the state to 0 itself. After a failure the state is 3, so
    // the stop answer doesn't follow the reported failure with an idle report.
    if (relayState_ == 2) notifyNormalState(0, 0);
    reset();
  }
  killTimer(kStopTimer);
}

// ---- status handlers --------------------------------------------------------------

void MediaRelayManager::onSourceJoined(const std::string&) {
  base::log(base::kLogInfo, "%s: [serverStatus] join srcChannel status check ok", kMrmTag);
  notifyCrossChannelEvent(2);
}

void MediaRelayManager::onDestJoined(const std::string& channelName) {
  base::log(base::kLogInfo, "%s: [serverStatus] join destChannel status check ok %.256s", kMrmTag,
            channelName.c_str());
  base::log(base::kLogInfo, "%s: updateDestChannelJoinState for channelName %.256s", kMrmTag,
            channelName.c_str());
  // A channel dropped by a later update may still be reported; it is logged and changes nothing.
  const auto it = destinations_.find(channelName);
  if (it == destinations_.end()) {
    base::log(base::kLogWarning, "%s: updateDestChannelState failed for not find channelName %.256s",
              kMrmTag, channelName.c_str());
  } else {
    // 2 marks a joined channel; 0 is what stop and the 501 path put back.
    it->second.joinState = 2;
    base::log(base::kLogInfo, "%s: updateDestChannelState ok for channelName %.256s", kMrmTag,
              channelName.c_str());
  }
  // With a joined and b not, nothing is sent; once b is reported, event 3 goes out. A repeated
  // status for a joined channel raises it again, and an empty map counts as all joined.
  const bool all = std::all_of(destinations_.begin(), destinations_.end(),
                               [](const auto& e) { return e.second.joinState == 2; });
  base::log(base::kLogInfo, "%s: checkIsAllChannelDealed flag %d", kMrmTag, all ? 1 : 0);
  if (all) {
    notifyCrossChannelEvent(3);
    base::log(base::kLogInfo, "%s: all joined channel ok", kMrmTag);
  }
}

void MediaRelayManager::onAudioReceived(const std::string&) {
  if (lastStatusCode_ == kAudioReceived) notifyCrossChannelEvent(6);
}

void MediaRelayManager::onTokenExpired(const std::string&) {
  // Error 10 is for the source token and 11 for a destination token. Both end the relay, so a new
  // token needs a new start.
  fail(lastStatusCode_ == kSrcTokenExpired ? 10 : 11);
}

// ---- worker supervision -----------------------------------------------------------

void MediaRelayManager::initWorker() {
  // Starts one attempt to get a worker, for new connections and reconnects alike. Set the command
  // before calling, because the limits depend on it.
  lastWorkerManagerCode_ = 6;
  // Held until the method returns. A std::mutex can't be locked twice by one thread, so nothing
  // called below may lead straight back into this method.
  std::lock_guard<std::mutex> lock(startupMutex_);
  base::log(base::kLogInfo, "%s: init worker", kMrmTag);
  if (!link_) return;
  link_->cleanup();
  link_->setRequestParams(info_.apList, info_.apPort);
  // The first attempts use one kind of allocation request and later ones the other. From a count
  // of 0, a new connection sends convergeAllocateEdge for counts 0, 1 and 2, then allocateEdge
  // from 3 on.
  const uint32_t directLimit = currentCommand_ == kReconnect ? 5 : 3;
  const std::string message = getRequestMsg(initWorkerCount_ < directLimit ? "convergeAllocateEdge"
                                                                            : "allocateEdge");
  link_->requestWorker(kRelayServiceType, message);
  armTimer(kInitTimer, kMrmInitTimeoutMs, &MediaRelayManager::onInitTimeout);
  // Counts start-ups since the last ready worker. It survives reset on purpose of the limits in
  // onInitTimeout and onWorkerManagerCode, which would otherwise never be reached.
  ++initWorkerCount_;
}

void MediaRelayManager::onInitTimeout() {
  // Without a network, retries would use up the limit for nothing; onNetworkChanged calls
  // initWorker when a usable type returns.
  if (networkDisconnected_) {
    base::log(base::kLogWarning, "%s: network disconnect and stop initworker", kMrmTag);
    killTimer(kInitTimer);
    return;
  }
  const uint32_t limit = currentCommand_ == kReconnect ? kMrmReconnectStartupLimit : 5;
  base::log(base::kLogWarning, "%s: initWorker timeout and try to reconnect to worker %u, max retry:%d",
            kMrmTag, initWorkerCount_, static_cast<int>(limit));
  // For a new connection, counts 1 and 2 ask again, 3 and 4 go through a full restart, and 5 gives
  // up. A reconnect restarts from 3 to 14 and gives up at 15.
  if (initWorkerCount_ <= 2) {
    if (link_) link_->cleanup();
    initWorker();
  } else if (initWorkerCount_ < limit) {
    if (link_) link_->cleanup();
    restartWorker();
  } else {
    base::log(base::kLogWarning, "%s: initWorker timeout and try to reconnect failed", kMrmTag);
    isDisconnectOutTime_ = true;
    fail(2);
    // Cleared after giving up, so the next start gets its full number of attempts.
    initWorkerCount_ = 0;
  }
}

// Tears the link down and connects again without ending the relay. Also used as a timer callback,
// where its reset drops the timer that called it.
void MediaRelayManager::restartWorker() {
  base::log(base::kLogInfo, "%s: try to restartWorker", kMrmTag);
  const uint32_t every = currentCommand_ == kReconnect ? 5 : 3;
  // At regular counts the current worker is put on the link's black list: at 3 for a new
  // connection, and at 5 and 10 for a reconnect. execute clears that list at the next start.
  if (link_ && initWorkerCount_ != 0 && initWorkerCount_ % every == 0) link_->blackListCurrent();
  // reset sets the command to kIdle, so the old value must be saved first to know which kind of
  // restart this is.
  const uint32_t remembered = currentCommand_;
  reset();
  const bool reconnect = remembered == kReconnect;
  setCurrentCommand(reconnect ? kReconnect : kConnectWorker, "restartWorker");
  // A reconnect claims state 2 because checkBeforeRequest lets ReconnectMediaRelay through in that
  // state alone; 1 marks a new connection.
  setRelayState(reconnect ? 2 : 1, "restartWorker");
  initWorker();
}

// A worker is connected, so the retry counters and their timers are cleared, and then the relay is
// either resumed or started on it.
void MediaRelayManager::onWorkerManagerReady(IRelayWorkerLink* link) {
  initWorkerCount_ = 0;
  serverErrorRetryCount_ = 0;
  killTimer(kInitTimer);
  killTimer(kServerErrorTimer);
  if (stopFired_) {
    base::log(base::kLogWarning, "%s: stop cross channel click and no need to reinit", kMrmTag);
    return;
  }
  const std::string current = link != nullptr ? link->currentWorkerAddress() : std::string();
  bool sameWorker = false;
  if (currentCommand_ == kReconnect) {
    // Just the worker that last spoke to us still knows the relay, so it gets a reconnect; a
    // different one gets a full start. An empty address never counts as the same worker.
    sameWorker = !current.empty() && current == lastWorker_;
    base::log(base::kLogInfo, "%s: isLastResponseWorker:%d, lastWorker:%s, curWorker:%s", kMrmTag,
              sameWorker ? 1 : 0, lastWorker_.c_str(), current.c_str());
  }
  if (sameWorker) {
    killTimer(kStartTimer);
    base::log(base::kLogInfo, "%s: worker manager ready during reconnecting", kMrmTag);
    sendRequest("ReconnectMediaRelay");
  } else {
    base::log(base::kLogInfo, "%s: worker manager ready", kMrmTag);
    setCurrentCommand(kStart, "will start media relay");
    sendRequest("StartMediaRelay");
  }
  armTimer(kHeartbeatTimer, kMrmHeartbeatMs, &MediaRelayManager::onHeartbeat);
}

void MediaRelayManager::onHeartbeat() {
  // Each ping counts as missed until a pong sets the count to 0. With no pong, 30 ticks send pings
  // and the 31st ends the relay, about 62 seconds after the start.
  if (heartbeatMissCount_ < kMrmHeartbeatMissLimit) {
    RelayMessageValues v;
    v.info = &info_;
    v.destinations = &destinations_;
    v.tickMs = xpal_tick_now();
    // Sent directly and not through sendRequest, since a ping has no answer timer and no state
    // check.
    if (link_) link_->send(buildRelayMessage("ping", v, false).text);
    ++heartbeatMissCount_;
    return;
  }
  base::log(base::kLogError, "%s: heartbeat check error %u", kMrmTag, heartbeatMissCount_);
  isDisconnectOutTime_ = true;
  lastWorkerManagerCode_ = 2;
  fail(2);
}

void MediaRelayManager::onResponseTimeout() {
  // Outside transfer the worker is taken as unreachable and fail resets locally; during transfer
  // fail still sends it a stop.
  if (currentCommand_ != kTransfer) isDisconnectOutTime_ = true;
  initWorkerCount_ = 0;
  reconnectRetryCount_ = 0;
  killTimer(kInitTimer);
  killTimer(kReconnectTimer);
  base::log(base::kLogError, "%s: response timeout m_isDisconnetOutTime:%d", kMrmTag,
            isDisconnectOutTime_ ? 1 : 0);
  fail(2);
}

// Unlike the general response timeout, this takes the worker as lost whatever the command, so fail
// resets without sending a stop.
void MediaRelayManager::onUpdateTimeout() {
  isDisconnectOutTime_ = true;
  initWorkerCount_ = 0;
  reconnectRetryCount_ = 0;
  killTimer(kInitTimer);
  killTimer(kReconnectTimer);
  base::log(base::kLogError, "%s: update request timeout, disconnect timeout:%d", kMrmTag, 1);
  fail(2);
}

void MediaRelayManager::onStopTimeout() {
  // Counts 0 to 9 allow ten resends, each of three copies; the eleventh timeout, about 33 seconds
  // after the first stop, gives up with error 8.
  if (stopRetryCount_ <= 9) {
    ++stopRetryCount_;
    base::log(base::kLogWarning,
              "%s: stop request timeout and try to resend %u, m_stopTransferSeqRequestId:%u", kMrmTag,
              stopRetryCount_, stopTransferSeqRequestId_);
    sendRequest("StopMediaRelay");
    return;
  }
  fail(8);
  base::log(base::kLogError,
            "%s: stop request timeout and try to resend failed, m_stopTransferSeqRequestId:%u",
            kMrmTag, stopTransferSeqRequestId_);
  stopRetryCount_ = 0;
  // fail may have sent one more stop and armed its timer again; this drops that timer and leaves
  // the relay idle.
  reset();
}

void MediaRelayManager::onReconnectTimeout() {
  // Counts 0 to 14 give fifteen resends at 2000 ms, so the sixteenth timeout ends the relay after
  // about 32 seconds.
  if (reconnectRetryCount_ <= 14) {
    base::log(base::kLogWarning, "%s: reconnect request timeout and try to reconnect %u", kMrmTag,
              reconnectRetryCount_);
    sendRequest("ReconnectMediaRelay");
    ++reconnectRetryCount_;
    return;
  }
  base::log(base::kLogError, "%s: reconnect request timeout and try to reconnect failed", kMrmTag);
  onResponseTimeout();
}

void MediaRelayManager::onPauseTimeout() {
  killTimer(kPauseTimer);
  base::log(base::kLogError, "%s pause request timeout, currentCommand:%s(%u)", kMrmTag,
            commandText(currentCommand_), currentCommand_);
  // A missing pause answer doesn't end the relay. paused_ keeps its value, so the caller can ask
  // for the pause again.
  notifyCrossChannelEvent(13);
}

void MediaRelayManager::onResumeTimeout() {
  killTimer(kResumeTimer);
  base::log(base::kLogError, "%s resume request timeout, currentCommand:%s(%u)", kMrmTag,
            commandText(currentCommand_), currentCommand_);
  // As with pause, the relay stays as it was and a resume can be asked for again.
  notifyCrossChannelEvent(15);
}

void MediaRelayManager::onNetworkLossTimeout() {
  base::log(base::kLogError, "%s: reconnect timeout", kMrmTag);
  fail(2);
  // Clears what fail may have left behind when it sent a stop, such as the stop timer.
  reset();
}

// Returns true when the code is a 5xx, which tells the caller not to fail the relay, and false
// when the caller has to deal with it.
bool MediaRelayManager::serverDisconnectRetry(int64_t code) {
  if (code < 500 || code > 599) return false;
  base::log(base::kLogWarning,
            "%s: errorCode = %d, server disconnect error and need restart worker, retry count: %d",
            kMrmTag, static_cast<int>(code), static_cast<int>(serverErrorRetryCount_));
  // Past the last step no further restart is scheduled, yet the code still counts as handled.
  // onWorkerManagerReady sets the count back to 0.
  if (serverErrorRetryCount_ > 4) return true;
  // The count runs 0, 1, 2, 4, 8, giving delays of 0, 2000, 4000 and 8000 ms; at 8 the test above
  // stops it. The restart's own reset kills this timer, so it fires once.
  armTimer(kServerErrorTimer, serverErrorRetryCount_ * 2000, &MediaRelayManager::restartWorker);
  serverErrorRetryCount_ = serverErrorRetryCount_ == 0 ? 1 : serverErrorRetryCount_ * 2;
  return true;
}

void MediaRelayManager::onNetworkChanged(bool ipLayerChanged, int oldType, int newType) {
  if (currentCommand_ == kIdle) return;
  base::log(base::kLogInfo,
            "%s: network changed ipLayerChanged:%d, oldNetworkType:%d, newNetworkType:%d", kMrmTag,
            ipLayerChanged ? 1 : 0, oldType, newType);
  // Any change of type is treated as a loss, even between two usable networks, because the old
  // link can't be relied on. The block below then connects again at once if the new type is
  // usable.
  if (oldType != newType) {
    base::log(base::kLogWarning, "%s: network disconnect", kMrmTag);
    setCurrentCommand(kReconnect, "network disconnect");
    killTimer(kHeartbeatTimer);
    armTimer(kNetworkLossTimer, kMrmNetworkLossMs, &MediaRelayManager::onNetworkLossTimeout);
    if (link_) link_->cleanup();
    notifyCrossChannelEvent(0);
    // While set, link codes are ignored and start-up timeouts stop retrying.
    networkDisconnected_ = true;
  }
  // Going from 1 to 2 drops the link and starts a worker in the same call. Going from 1 to 0 skips
  // this, and the five-minute timer runs until a type from 1 to 6 arrives.
  if (newType >= 1 && newType <= 6) {
    if (currentCommand_ != kIdle) {
      base::log(base::kLogInfo, "%s: network reconnect", kMrmTag);
      killTimer(kNetworkLossTimer);
      initWorker();
    }
    networkDisconnected_ = false;
  }
}

// Handles codes reported by the link itself, as opposed to codes inside worker messages. Codes not
// listed as link trouble are just kept as the reason for a later failure.
void MediaRelayManager::onWorkerManagerCode(IRelayWorkerLink*, int code) {
  base::log(base::kLogWarning, "%s: [oncode] code:%d, desc:%s, currentCommand:%s(%u), state:%d",
            kMrmTag, code, ap::workerManagerErrorText(code), commandText(currentCommand_),
            currentCommand_, static_cast<int>(relayState_));
  if (currentCommand_ == kIdle) {
    base::log(base::kLogError, "%s: status not right", kMrmTag);
    return;
  }
  if (networkDisconnected_) return;
  lastWorkerManagerCode_ = code;
  const bool linkTrouble =
      code == 1 || code == 2 || code == 4 || code == 5 || code == 7 || code == 15;
  // In states 0 and 3 there is no relay to rescue, so the code is recorded and nothing is
  // restarted.
  if (linkTrouble && (relayState_ == 1 || relayState_ == 2)) {
    base::log(base::kLogWarning, "%s: try to reconnect worker for network issue", kMrmTag);
    if (link_) link_->cleanup();
    // restartWorker reads this to choose the reconnect path with its higher limit. A relay that
    // never got a worker still starts properly, because lastWorker_ is empty and
    // onWorkerManagerReady then sends a start.
    setCurrentCommand(kReconnect, "reconnect for network issue");
    heartbeatMissCount_ = 0;
    killTimer(kHeartbeatTimer);
    // A worker that refuses its link at once answers every start-up before
    // the start-up timer can run out, which alone counts the attempts: the
    // restarts count against the same limit, or the relay would retry for
    // ever without telling anyone.
    if (initWorkerCount_ >= kMrmReconnectStartupLimit) {
      base::log(base::kLogWarning, "%s: initWorker timeout and try to reconnect failed", kMrmTag);
      isDisconnectOutTime_ = true;
      fail(2);
      initWorkerCount_ = 0;
      return;
    }
    restartWorker();
  }
}

}  // namespace zorva::rtc
