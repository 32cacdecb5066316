/*
 * Carries one channel's subscribe from request to answer. When messages are wanted, join() first
 * asks the service under the request tracker's time-out, and the response leads on to presence;
 * otherwise it goes to presence directly. The presence completion then switches on locks and
 * metadata and answers through the host. joinRequestId_ links these steps: it is non-zero while a
 * subscribe waits, and a response or completion carrying another id is dropped. leave() undoes the
 * whole and also runs from the destructor.
 */
#include "pyx/channel/message_channel.h"

#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "pyx/channel/channel_host.h"
#include "pyx/channel/channel_packets.h"
#include "pyx/core/request_tracker.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

constexpr char kChannelTag[] = "[pyx-chan]";

unsigned long asUnsignedLong(uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

uint32_t subscribeFlags(const PyxSubscribeOptions& options) {
  // One bit per option, so they combine freely: lock with presence gives 1 + 4 = 5, and all five
  // give 31.
  return (options.withLock ? 1u : 0u) | (options.withMetadata ? 2u : 0u) |
         (options.withPresence ? 4u : 0u) | (options.withMessage ? 8u : 0u) |
         (options.beQuiet ? 16u : 0u);
}

PyxMessageChannel::PyxMessageChannel(IPyxChannelHost& host, std::string name)
    : host_(host), name_(std::move(name)), self_(std::make_shared<PyxMessageChannel*>(this)) {}

PyxMessageChannel::~PyxMessageChannel() {
  if (joinRequestId_ != 0) host_.requestTracker().clearTimeout(joinRequestId_);
  // Runs while self_ still points here, since it answers a waiting subscribe and takes the channel
  // out of presence through the host.
  leave();
  *self_ = nullptr;
}

int PyxMessageChannel::join(const PyxSubscribeOptions& options, uint64_t requestId) {
  // With messages, kJoining lasts from the request until presence completes, so a second subscribe
  // is refused for that whole span. A subscribe without messages never enters this state and is
  // replaced below instead.
  if (state_ == kJoining) {
    base::log(base::kLogWarning, "%s channel state is joining, can't join again.", kChannelTag);
    return kPyxErrDuplicateRequest;
  }
  if (!host_.isSyncDecoupled() && !host_.isPresenceReady()) {
    base::log(base::kLogWarning, "%s presence not ready, can't join channel.", kChannelTag);
    return kPyxErrPresenceNotReady;
  }
  // A subscribe whose presence completion has not come yet is replaced:
  // answer it rather than leave it without one.
  if (joinRequestId_ != 0 && joinRequestId_ != requestId) cancelPendingJoin();
  // Set before anything is sent, because onJoinResponse() and onChannelDataReady() accept only
  // this id.
  joinRequestId_ = requestId;
  // A channel the service kicked out keeps its options but is no longer
  // joined there: a new subscribe asks the service again.
  const bool joinedOnService = options_.withMessage && state_ != kFailed;
  // Three cases follow. Messages newly wanted: ask the service. Messages already joined and still
  // wanted: only presence is attended again, with the new options. Messages not wanted: presence
  // alone, after a leave if the service had joined the channel.
  if (options.withMessage && !joinedOnService) {
    state_ = kJoining;
    PyxRequestTracker& tracker = host_.requestTracker();
    const auto timeoutMs = static_cast<int32_t>(host_.readParamInt64("pyx.channel.api_timeout"));
    const auto retries =
        static_cast<uint8_t>(host_.readParamInt64("pyx.channel.api_max_retries") & 0xff);
    base::log(base::kLogInfo, "%s join timer setup, timeout: %lu retries: %u", kChannelTag,
              static_cast<unsigned long>(timeoutMs), static_cast<unsigned>(retries));
    // Stored before the request, since the presence step that follows the response reads its
    // choices from options_.
    options_ = options;
    // The tracker's callbacks may outlive the channel, so they hold self_ weakly and check the
    // pointer behind it too.
    const std::weak_ptr<PyxMessageChannel*> weak = self_;
    const uint64_t seq = joinRequestId_;
    tracker.add(
        seq, timeoutMs, retries,
        [weak, seq] {
          if (auto self = weak.lock(); self && *self != nullptr) (*self)->sendJoinRequest(seq);
        },
        [weak] {
          if (auto self = weak.lock(); self && *self != nullptr) (*self)->onJoinTimeout();
        });
    // Without resends the tracker leaves the one send to its caller.
    if (retries == 0) sendJoinRequest(seq);
  } else {
    if (joinedOnService && !options.withMessage) {
      leaveSeq_ = host_.newRequestId();
      sendLeaveRequest();
    }
    // Replaced only after the old options have decided whether a leave is due, and before
    // attendPresence(), which reads the new ones.
    options_ = options;
    attendPresence();
  }
  base::log(base::kLogInfo, "%s subscribe message channel %s with flags: %u", kChannelTag,
            base::maskString(name_).c_str(), subscribeFlags(options));
  host_.onSubscribeStarted(name_, requestId, subscribeFlags(options));
  return 0;
}

void PyxMessageChannel::sendJoinRequest(uint64_t seq) {
  PyxJoinChannelRequestPacket request;
  request.seq = seq;
  request.channel = name_;
  base::log(base::kLogInfo, "%s send join channel %s request (seq: %lu)", kChannelTag,
            base::maskString(name_).c_str(), asUnsignedLong(seq));
  // Nothing is sent while logged out, but the join stays pending: a resend by the tracker or
  // rejoin() after the reconnection sends it with the same seq.
  if (host_.isLoggedIn()) host_.sendPacket(request);
}

void PyxMessageChannel::sendLeaveRequest() {
  // Callers set leaveSeq_ first. The request is not put on the tracker, so it has neither a
  // time-out nor resends.
  PyxLeaveChannelRequestPacket request;
  request.channel = name_;
  request.seq = leaveSeq_;
  base::log(base::kLogInfo, "%s send leave channel %s request (seq: %lu)", kChannelTag,
            base::maskString(name_).c_str(), asUnsignedLong(leaveSeq_));
  if (host_.isLoggedIn()) host_.sendPacket(request);
}

void PyxMessageChannel::onJoinTimeout() {
  base::log(base::kLogWarning, "%s join channel %s (seq: %lu) timeout. ", kChannelTag,
            base::maskString(name_).c_str(), asUnsignedLong(joinRequestId_));
  // Kept in a local because the field is zeroed before the host is told; a join() made from those
  // reports then finds a settled kFailed state and no waiting id.
  const uint64_t requestId = joinRequestId_;
  state_ = kFailed;
  joinRequestId_ = 0;
  clearOptions();
  host_.onSubscribeResult(name_, kPyxErrSubscribeTimeout, requestId);
  host_.onJoinResult(name_, requestId, 0, kPyxErrSubscribeTimeout);
}

void PyxMessageChannel::onJoinResponse(uint64_t seq, uint32_t code) {
  // Only this channel's own join: a seq pending for another channel must not
  // clear that channel's time-out.
  if (seq == 0 || seq != joinRequestId_ || !host_.requestTracker().isPending(seq)) {
    base::log(base::kLogWarning, "%s join response (seq: %lu) is not pending on channel %s",
              kChannelTag, asUnsignedLong(seq), base::maskString(name_).c_str());
    return;
  }
  host_.requestTracker().clearTimeout(seq);
  base::log(base::kLogInfo,
            "%s join message channel response (seq: %lu, code %d), the current channel state: %u",
            kChannelTag, asUnsignedLong(seq), static_cast<int>(code), state_);
  // A kick-out during the join has already moved the state to kFailed, so a late response must not
  // go on to presence.
  if (state_ != kJoining) return;
  // A refusal ends the subscribe here. On success the state stays kJoining until presence
  // completes.
  if (code != 0) {
    state_ = kFailed;
    joinRequestId_ = 0;
    clearOptions();
    host_.onSubscribeResult(name_, kPyxErrSubscribeFailed, seq);
    host_.onJoinResult(name_, seq, code, kPyxErrSubscribeFailed);
    return;
  }
  attendPresence();
}

void PyxMessageChannel::attendPresence() {
  const std::weak_ptr<PyxMessageChannel*> weak = self_;
  // Bound to this attempt: if subscribe 7 is replaced by 8, the completion carrying 7 no longer
  // matches and is ignored.
  const uint64_t requestId = joinRequestId_;
  host_.attendPresence(
      name_,
      [weak, requestId](bool ready) {
        if (auto self = weak.lock(); self && *self != nullptr) {
          (*self)->onChannelDataReady(ready, requestId);
        }
      },
      options_.beQuiet, options_.withPresence);
}

void PyxMessageChannel::onChannelDataReady(bool ready, uint64_t requestId) {
  base::log(base::kLogInfo, "%s onChannelDataReady ready: %d", kChannelTag, ready ? 1 : 0);
  // A completion of a join that was left, cancelled or replaced since.
  if (requestId == 0 || requestId != joinRequestId_) return;
  int32_t result = 0;
  if (ready) {
    host_.subscribePresence(name_);
    host_.setLocksSubscribed(name_, options_.withLock);
    host_.setChannelMetadataSubscribed(name_, options_.withMetadata);
    base::log(base::kLogInfo,
              "%s join message channel succeed with presence: %d, with metadata: %d, with lock: "
              "%d, beQuiet: %d",
              kChannelTag, options_.withPresence ? 1 : 0, options_.withMetadata ? 1 : 0,
              options_.withLock ? 1 : 0, options_.beQuiet ? 1 : 0);
    state_ = kJoined;
    joinRequestId_ = 0;
    host_.onSubscribeResult(name_, 0, requestId);
  } else {
    result = kPyxErrPresenceNotReady;
    state_ = kFailed;
    // The service has already accepted the channel at this point, so the join is taken back there.
    // This has to precede clearOptions(), which would hide that messages were joined.
    if (options_.withMessage) {
      leaveSeq_ = host_.newRequestId();
      sendLeaveRequest();
    }
    joinRequestId_ = 0;
    clearOptions();
    host_.onSubscribeResult(name_, result, requestId);
  }
  host_.onJoinResult(name_, 0, 0, result);
}

void PyxMessageChannel::onKickedOut(uint32_t code) {
  // kFailed also keeps rejoin() from asking again for a channel the service has removed.
  if (state_ != kJoining && state_ != kJoined) return;
  base::log(base::kLogWarning, "%s channel: %s is kicked out", kChannelTag,
            base::maskString(name_).c_str());
  state_ = kFailed;
  host_.onChannelLeft(name_, code);
}

void PyxMessageChannel::cancelPendingJoin() {
  const uint64_t requestId = joinRequestId_;
  if (requestId == 0) return;
  host_.requestTracker().clearTimeout(requestId);
  // Zeroed before the answer, so a call back into this channel from the host cannot answer the
  // same subscribe twice.
  joinRequestId_ = 0;
  host_.onSubscribeResult(name_, kPyxErrJoinCanceled, requestId);
}

int PyxMessageChannel::leave() {
  leaveSeq_ = host_.newRequestId();
  cancelPendingJoin();
  // A presence-only subscribe still waiting is also in kInit, but its options are set, so it goes
  // on to the full teardown.
  if (state_ == kInit && !options_.withMessage && !options_.withPresence) {
    base::log(base::kLogInfo, "%s leave operation when channel state is INIT, return directly.",
              kChannelTag);
    return 0;
  }
  // Needs the old options, which are cleared at the end.
  if (options_.withMessage) sendLeaveRequest();
  host_.onChannelLeft(name_, 0);
  host_.setChannelMetadataSubscribed(name_, false);
  host_.setLocksSubscribed(name_, false);
  host_.unsubscribePresence(name_);
  host_.absentPresence(name_);
  state_ = kInit;
  clearOptions();
  return 0;
}

void PyxMessageChannel::rejoin() {
  base::log(base::kLogInfo, "%s sdk reconnect success, rejoin channel: %s", kChannelTag,
            base::maskString(name_).c_str());
  if (!options_.withMessage || (state_ != kJoining && state_ != kJoined)) return;
  // A waiting join keeps its id so that its response still matches. A joined channel uses a fresh
  // id that is not stored, so onJoinResponse() logs that response and ignores it.
  sendJoinRequest(joinRequestId_ != 0 ? joinRequestId_ : host_.newRequestId());
}

}  // namespace zorva::pyx
