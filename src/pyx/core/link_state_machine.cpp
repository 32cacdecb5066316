/*
 * Keeps the link state of the messaging service and of each stream channel, and reports the
 * changes. A call that names the current state does nothing; a real change is logged, queued for
 * the application through the notifier, then handed to the host on the main queue. The new state
 * is stored only after the host call returns, so getState called from inside that call still gives
 * a channel's old state. The state before the current one is kept too, because it decides whether
 * reaching CONNECTED counts as resumed.
 */
#include "pyx/core/link_state_machine.h"

#include <array>

#include "base/log/log.h"
#include "pyx/core/event_notifier.h"
#include "xpal/xpal.h"

namespace zorva::pyx {

namespace {

constexpr char kLinkStateTag[] = "[pyx-state]";

constexpr uint8_t kIdle = static_cast<uint8_t>(PyxLinkState::IDLE);
constexpr uint8_t kConnecting = static_cast<uint8_t>(PyxLinkState::CONNECTING);
constexpr uint8_t kConnected = static_cast<uint8_t>(PyxLinkState::CONNECTED);
constexpr uint8_t kDisconnected = static_cast<uint8_t>(PyxLinkState::DISCONNECTED);
constexpr uint8_t kLoginTimeout = static_cast<uint8_t>(PyxLinkOperation::LOGIN_TIMEOUT);

// Indexed by reason number, so the order is fixed: entry 9 is the reconnect timeout that
// changeLinkState substitutes, and the reason column of kCodeReasons points in here as well.
constexpr std::array<const char*, kPyxLinkReasonCount> kReasonTexts = {
    "Unknown",
    "Perform login operation",
    "Login success",
    "Login timeout",
    "Login not authorized",
    "Login rejected",
    "Perform login operation again",
    "Logout success",
    " Reconnecting",
    "Reconnect timeout",
    "Reconnect success",
    "Perform join operation",
    "Join channel success",
    "Join channel failed",
    "Perform join operation again",
    "Leave channel success",
    "Invalid token",
    "Token expired",
    "Inconsistent app id",
    "Invalid channel name",
    "Invalid user id",
    "Not initialized",
    "PYX service not connected",
    "Channel instance exceed limitation",
    "Operation rate exceed limitation",
    "Channel in error state",
    "Presence not connected",
    "The same uid login on another device",
    "Kicked out by server",
    "Keep alive timeout",
    "Connection error",
    "Presence not ready",
    "Network change",
    "Service not supported",
    "Stream channel is not available",
    "Storage service is not available",
    "Lock service is not available",
};

struct CodeReason {
  int32_t code;
  uint8_t reason;
};

constexpr CodeReason kCodeReasons[] = {
    {-10001, 21}, {-10005, 16}, {-10006, 20}, {-10008, 19}, {-10009, 17}, {-10012, 5},
    {-10015, 4},  {-10016, 18}, {-10021, 24}, {-10025, 22}, {-11005, 23}, {-11006, 25},
    {-11007, 13}, {-11012, 34}, {-12019, 35}, {-13001, 26}, {-14009, 36},
};

int64_t nowMs() { return static_cast<int64_t>(xpal_tick_now()); }

// Matches the %lu in the log formats.
unsigned long costForLog(int64_t ms) { return static_cast<unsigned long>(ms); }

}  // namespace

// The service clock starts here, so the first change reports the time since construction.
PyxLinkStateMachine::PyxLinkStateMachine(IPyxLinkStateHost& host)
    : host_(host), serviceLastChangeMs_(nowMs()), ref_(new base::XpalRefObject()) {}

PyxLinkStateMachine::~PyxLinkStateMachine() = default;

const char* PyxLinkStateMachine::linkReasonText(uint8_t reason) {
  return reason < kReasonTexts.size() ? kReasonTexts[reason] : "";
}

// Linear search of kCodeReasons: -10009 gives 17, "Token expired". A code without a row, 0
// included, is logged as an error and becomes the unknown reason.
uint8_t PyxLinkStateMachine::errorToLinkReason(int32_t errorCode) {
  for (const CodeReason& row : kCodeReasons) {
    if (row.code == errorCode) return row.reason;
  }
  base::log(base::kLogError, "%s: covert code to reason with mismatch error code: %d",
            kLinkStateTag, errorCode);
  return kPyxLinkReasonUnknown;
}

void PyxLinkStateMachine::changeLinkState(uint8_t state, uint8_t operation, uint8_t reason) {
  // Returns before the clock is touched, so repeated reports of one state don't shorten its
  // measured time.
  if (state == serviceState_) return;
  const int64_t now = nowMs();
  // Time spent in the state being left: entered at 1000 and left at 4500 gives 3500.
  const int64_t timeCostMs = now - serviceLastChangeMs_;
  serviceLastChangeMs_ = now;
  base::log(base::kLogInfo,
            "%s: change link state for pyx service from %d to %d, reason: %hhu, reason "
            "description: %s, time cost %lums.",
            kLinkStateTag, serviceState_, state, reason, linkReasonText(reason),
            costForLog(timeCostMs));
  bool resumed = false;
  if (state == kConnected && serviceState_ == kConnecting &&
      servicePreviousState_ == kDisconnected) {
    base::log(base::kLogInfo, "%s: restored from DISCONNECTED state, set resume to true.",
              kLinkStateTag);
    resumed = true;
  }
  // A login check that timed out while reconnecting is a reconnect timeout.
  if (operation == kLoginTimeout && serviceState_ == kConnecting &&
      servicePreviousState_ != kIdle) {
    // Replaced after the log line above, which therefore shows the reason as passed in; the event
    // and the change record carry the new one.
    reason = kPyxLinkReasonReconnectTimeout;
  }
  // Without a notifier only the application event is skipped; the host is still told and the state
  // still moves.
  if (PyxEventNotifier* notifier = host_.eventNotifier()) {
    notifier->onLinkStateEvent(state, serviceState_,
                               static_cast<int32_t>(PyxServiceType::MESSAGING), operation, reason,
                               host_.getServerTime(), host_.messageChannelNames(), {}, resumed);
  }
  PyxLinkStateChange change;
  change.state = state;
  change.previousState = serviceState_;
  change.serviceType = static_cast<int32_t>(PyxServiceType::MESSAGING);
  change.operation = operation;
  change.reason = reason;
  change.timeCostMs = timeCostMs;
  emitChange(change);
  // Must run before serviceState_ is overwritten. DISCONNECTED, CONNECTING, CONNECTED leaves
  // CONNECTING here.
  servicePreviousState_ = serviceState_;
  serviceState_ = state;
}

void PyxLinkStateMachine::changeLinkState(const std::string& channel, uint8_t state,
                                          uint8_t operation, uint8_t reason) {
  // Creates the entry for a name not seen before, even if the call then returns without a change.
  ChannelLinkState& entry = channels_[channel];
  if (state == entry.state) return;
  const int64_t now = nowMs();
  const int64_t timeCostMs = now - entry.lastChangeMs;
  entry.lastChangeMs = now;
  base::log(base::kLogInfo,
            "%s: change link state for channel: %s from %d to %d, reason: %hhu, reason "
            "description: %s, time cost %lums.",
            kLinkStateTag, channel.c_str(), entry.state, state, reason, linkReasonText(reason),
            costForLog(timeCostMs));
  // Wider than the service rule: CONNECTED, CONNECTING, CONNECTED is resumed for a channel but not
  // for the service. A first connect from IDLE is not.
  const bool resumed =
      entry.previousState != kIdle && entry.state == kConnecting && state == kConnected;
  // A copy, since `entry` may dangle once emitChange has run listeners.
  const uint8_t previous = entry.state;
  if (PyxEventNotifier* notifier = host_.eventNotifier()) {
    notifier->onLinkStateEvent(state, previous,
                               static_cast<int32_t>(PyxServiceType::STREAM_CHANNEL), operation,
                               reason, host_.getServerTime(), {channel}, {}, resumed);
  }
  PyxLinkStateChange change;
  change.state = state;
  change.previousState = previous;
  change.serviceType = static_cast<int32_t>(PyxServiceType::STREAM_CHANNEL);
  change.operation = operation;
  change.reason = reason;
  change.channel = channel;
  change.timeCostMs = timeCostMs;
  emitChange(change);
  // A listener may have removed the channel: look the entry up again.
  ChannelLinkState& after = channels_[channel];
  after.previousState = previous;
  after.state = state;
}

// Asking about an unknown channel adds it with its initial state, and removeChannel then returns
// true for it.
uint8_t PyxLinkStateMachine::getState(const std::string& channel) {
  return channels_[channel].state;
}

// Silent: no log, event or host call. The next change records IDLE as the previous state, so IDLE,
// CONNECTING, CONNECTED is not resumed.
void PyxLinkStateMachine::resetChannelState(const std::string& channel) {
  channels_[channel].state = kIdle;
}

bool PyxLinkStateMachine::removeChannel(const std::string& channel) {
  return channels_.erase(channel) != 0;
}

void PyxLinkStateMachine::emitChange(const PyxLinkStateChange& change) {
  const int mainQueue = xpal_mpq_main();
  if (mainQueue > 0 && xpal_mpq_this() == mainQueue) {
    // Waiting on the queue we run on would let other tasks run first.
    host_.emitLinkStateChange(change);
    return;
  }
  base::XpalAres ares;
  IPyxLinkStateHost* host = &host_;
  // The closure holds `change` by reference, and that record lives on the caller's stack, so this
  // has to be a waiting call.
  base::invokeOnMainQueue(
      [host, &change](xpal_ref_t) {
        host->emitLinkStateChange(change);
        return 0;
      },
      "changeLinkState", ref_.get(), ares.id());
}

}  // namespace zorva::pyx
