/*
 * Takes a stream channel from join to release over its own connection, and passes topic calls to a
 * topic manager. Public calls give out a request id, then continue on the main queue through
 * runOnMain(), and answers leave through the host's notifier. The link state held by the host's
 * state machine decides what a join or leave may do. A first join passes checkJoin(), joinBody(),
 * the connection's onConnected() and completeJoin(), which attends presence unless the service
 * type is stream only. Flags such as connectIssued_ and internalLeave_ tell later steps whether a
 * connection exists and whether its disconnect is to be reported.
 */
#include "pyx/channel/stream_channel.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "commons/access_token.h"
#include "commons/json_value.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/names.h"
#include "pyx/core/qps_limiter.h"
#include "service/stream_connection.h"
#include "xpal/xpal.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

constexpr char kSchTag[] = "[pyx-sch]";

// Link states of a channel, operations and reasons passed with them.
constexpr uint8_t kSchLinkIdle = 0;
constexpr uint8_t kSchLinkConnecting = 1;
constexpr uint8_t kSchLinkConnected = 2;
// States 3 and 4 have no constant here; joinOnMain() handles them the same way as this one.
constexpr uint8_t kSchLinkFailed = 5;
constexpr uint8_t kSchOpJoin = 2;
constexpr uint8_t kSchOpLeave = 3;
constexpr uint8_t kSchOpServerReject = 4;
constexpr uint8_t kSchOpReconnecting = 5;
constexpr uint8_t kSchOpReconnected = 6;
constexpr uint8_t kSchReasonReconnecting = 8;
constexpr uint8_t kSchReasonReconnected = 10;
constexpr uint8_t kSchReasonJoin = 11;
constexpr uint8_t kSchReasonJoinSucceeded = 12;
constexpr uint8_t kSchReasonRejoin = 14;
constexpr uint8_t kSchReasonLeave = 15;
constexpr uint8_t kSchReasonPresenceFailed = 31;

// Connection-state reasons of the channel's own reports.
constexpr int32_t kSchStateReasonJoinSuccess = 1;
constexpr int32_t kSchStateReasonRejoinSuccess = 15;
constexpr int32_t kSchStateReasonPresenceFailed = 10003;
// The engine's reason for a connection refused as reused: the channel stays
// in presence.
constexpr int kSchFailureReasonKeepsPresence = 19;

// With this service type the channel does without presence, locks and metadata: checkJoin() skips
// their checks and completeJoin() succeeds at once.
constexpr int32_t kSchPrivateStreamOnly = 2;
// Used while connecting when the configured period reads as 0 or less.
constexpr int64_t kSchDefaultConnectionTimeoutMs = 15000;
// Twenty minutes, put in place of the connecting period once the channel is connected.
constexpr int64_t kSchConnectedTimeoutMs = 1200000;
// Limits the message and its custom type taken together, in bytes.
constexpr size_t kSchMaxTopicMessageBytes = 1024;

// Gives logging a text for a missing string or one without characters. The pointer belongs to `s`
// and is valid only as long as it.
const char* schText(const util::AString& s) {
  return s && s->c_str() != nullptr ? s->c_str() : "";
}

// The connection's failure reason as (link reason, error code).
std::pair<uint8_t, int32_t> schMapFailureReason(int reason) {
  // The first value goes to the link state, the second to a waiting join. Reason 9, for example,
  // becomes link reason 17 with the token-expired code; a reason not listed becomes 13 with the
  // general join failure.
  switch (reason) {
    case 3: return {28, kPyxErrStreamChannelJoinFailed};
    case 8: return {16, kPyxErrInvalidToken};
    case 9: return {17, kPyxErrTokenExpired};
    case 19: return {27, kPyxErrStreamChannelJoinFailed};
    case 23: return {34, kPyxErrStreamChannelUnavailable};
    case 24: return {18, kPyxErrAppIdMismatch};
    default: return {13, kPyxErrStreamChannelJoinFailed};
  }
}

// True when the list says "every publisher" (null, 0) or is a list whose
// every entry is a schText (users, count); a null entry or a count without
// users (or users without a count) is not.
bool schIsConsistentUserList(const TopicOptions& options) {
  // Compares "no list" with "no count": null with count 3 is refused, and so is a list with count
  // 0. Past this line the loop can index `users` for the whole count.
  if ((options.users == nullptr) != (options.userCount == 0)) return false;
  for (uint64_t i = 0; i < options.userCount; ++i) {
    if (options.users[i] == nullptr) return false;
  }
  return true;
}

// The caller-thread checks every topic operation starts with: the topic's
// name, then (when `users` is given) its user list, refused with
// `userListText`. 0 or the refusal code.
int32_t schTopicArgumentsCode(const char* topic, const TopicOptions* users,
                              const char* userListText) {
  // Runs first, so a call with both a bad name and a bad list is answered with the name's code.
  if (!isValidName(topic, kMaxTopicNameLength)) {
    base::log(base::kLogWarning, "%s not valid topic name", kSchTag);
    return kPyxErrInvalidTopicName;
  }
  if (users != nullptr && !schIsConsistentUserList(*users)) {
    // `userListText` serves as the format string and must hold exactly one %s, for the tag.
    base::log(base::kLogWarning, userListText, kSchTag);
    return kPyxErrInvalidTopicUserList;
  }
  return 0;
}

// 0 when the rate limiter lets one more call of `key` through; else the
// refusal, logged with `text`.
int32_t schRateCode(const std::string& key, const char* text) {
  // A successful check uses up one call of the key's allowance, so callers place it after the
  // checks that can refuse without cost. `text` is a format string with one %s for the tag.
  if (PyxQpsLimiter::instance()->tryAcquire(key)) return 0;
  base::log(base::kLogWarning, text, kSchTag);
  return kPyxErrRateLimited;
}

// A user list the delivery keeps alive with the texts it points into.
struct schOwnedUserList {
  // `pointers` refers into `texts`, and `list` into `pointers`, so neither vector may change once
  // `list` has been set.
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
  PyxUserList list{nullptr, 0};
};

std::shared_ptr<const PyxUserList> schCopyUserList(const UserList& source) {
  auto owned = std::make_shared<schOwnedUserList>();
  if (source.users != nullptr) {
    // The pointers are gathered only after the last text is in place: a vector that grows moves
    // its strings, and a short string's characters move with it.
    owned->texts.reserve(source.userCount);
    for (size_t i = 0; i < source.userCount; ++i) {
      // A null entry becomes an empty text, so the copy keeps its count and positions.
      owned->texts.emplace_back(source.users[i] != nullptr ? source.users[i] : "");
    }
    for (const std::string& t : owned->texts) owned->pointers.push_back(t.c_str());
    owned->list = PyxUserList{owned->pointers.data(), owned->pointers.size()};
  }
  // Shares ownership of the whole struct while pointing at its list, so the texts live as long as
  // a receiver holds the pointer.
  return std::shared_ptr<const PyxUserList>(owned, &owned->list);
}

}  // namespace

// Refuses null, an empty key and a leading underscore: "color" passes, "_color" does not. Later
// characters are not looked at.
bool isValidKeyContent(const char* key) {
  return key != nullptr && key[0] != '\0' && key[0] != '_';
}

// The topics' view of the connection's local user, with the service's
// data-channel factory.
class PyxStreamChannel::TopicLocalUser final : public IPyxTopicLocalUser {
 public:
  // Keeps references only, so the connection and the host must outlive this object; the channel's
  // destructor drops the topics before it disconnects.
  TopicLocalUser(service::IStreamConnection& connection, IPyxStreamChannelHost& host)
      : connection_(connection), host_(host) {}

  zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) override {
    // The one call that goes to the host rather than the connection, since the host supplies the
    // data channels.
    return host_.createLocalDataChannel(config);
  }
  int publishDataChannel(rtc::ILocalDataChannel* channel) override {
    return connection_.publishDataChannel(channel);
  }
  int unpublishDataChannel(rtc::ILocalDataChannel* channel) override {
    return connection_.unpublishDataChannel(channel);
  }
  int subscribeDataChannel(const std::string& userId, int32_t channelId) override {
    return connection_.subscribeDataChannel(userId, channelId);
  }
  int unsubscribeDataChannel(const std::string& userId, int32_t channelId) override {
    return connection_.unsubscribeDataChannel(userId, channelId);
  }
  int registerDataChannelObserver(rtc::IDataChannelObserver* observer) override {
    return connection_.registerDataChannelObserver(observer);
  }
  int unregisterDataChannelObserver(rtc::IDataChannelObserver* observer) override {
    return connection_.unregisterDataChannelObserver(observer);
  }

 private:
  service::IStreamConnection& connection_;
  IPyxStreamChannelHost& host_;
};

// localUser_ binds to *connection_, and topics_ to *localUser_. Members are initialised in the
// order of their declaration, so the class must declare them in that order.
PyxStreamChannel::PyxStreamChannel(std::string name,
                                   std::unique_ptr<service::IStreamConnection> connection,
                                   IPyxStreamChannelHost& host,
                                   IPyxStreamChannelRegistry& registry)
    : name_(std::move(name)),
      connection_(std::move(connection)),
      host_(host),
      registry_(registry),
      localUser_(std::make_unique<TopicLocalUser>(*connection_, host_)),
      topics_(std::make_unique<PyxTopicManager>(name_, *localUser_, host_)),
      userId_(host_.userId()),
      self_(std::make_shared<PyxStreamChannel*>(this)),
      ref_(new base::XpalRefObject()) {
  connection_->registerObserver(this);
  host_.linkStateMachine().resetChannelState(name_);
  std::shared_ptr<PyxQpsLimiter> limiter = PyxQpsLimiter::instance();
  // The key carries the channel's name, so each channel has its own publish allowance;
  // publishTopicMessage() draws on the same key.
  limiter->setLimit(PyxQpsLimiter::topicMessageKey(name_), limiter->topicMessageLimit(),
                    static_cast<int32_t>(kQpsWindowMs));
  // Done here so that the proxy is set before the first connect().
  applyProxyParameters();
}

// The order matters. self_ is nulled first, so a late presence completion finds no channel.
PyxStreamChannel::~PyxStreamChannel() {
  *self_ = nullptr;
  host_.linkStateMachine().removeChannel(name_);
  // The topics call through localUser_ into the connection, so they go while it still exists.
  topics_.reset();
  // Unregistered before the disconnect, so that onDisconnected() does not reach a channel being
  // destroyed.
  connection_->unregisterObserver(this);
  connection_->disconnect();
  ref_.reset();
}

// Turns the connection's return values into the public codes, for renewToken() as well as
// connect(). Both -7 and -3 mean not initialised here; an unlisted value, positive ones included,
// becomes the general join failure.
int32_t PyxStreamChannel::mapConnectResult(int result) {
  switch (result) {
    case 0: return 0;
    case -121: return kPyxErrInvalidUserId;
    case -102: return kPyxErrInvalidChannelName;
    case -17: return kPyxErrChannelStateIncorrect;
    case -7:
    case -3: return kPyxErrNotInitialized;
    default: return kPyxErrStreamChannelJoinFailed;
  }
}

// ---- marshalling ----

bool PyxStreamChannel::runOnMain(const char* name, const std::function<void()>& body) {
  // On the main queue the body runs in place, since waiting there for a queued task would block
  // the queue that has to run it. From another thread the call waits for the task, which is why
  // callers may capture their locals by reference.
  if (xpal_mpq_main() > 0 && xpal_mpq_this() == xpal_mpq_main()) {
    body();
    return true;
  }
  base::XpalAres ares;
  bool ran = false;
  base::invokeOnMainQueue(
      [&](xpal_ref_t) {
        // Set inside the task, so a call that never reached the queue can be told from one that
        // ran.
        ran = true;
        body();
        return 0;
      },
      name, ref_.get(), ares.id());
  if (!ran) base::log(base::kLogError, "%s task %s could not run on the main queue", kSchTag, name);
  return ran;
}

// Queues even when called on the main queue, so the body runs after the current task. Unlike in
// runOnMain(), the body outlives the caller's frame and must capture locals by value.
void PyxStreamChannel::post(const char* name, std::function<void()> body) {
  const int rc = base::runOnQueue(xpal_mpq_main(), ref_->refId(), name,
                                  [body = std::move(body)](uint64_t, void* robj) {
                                    // The queue may call the task only to release it; the body
                                    // must not run then.
                                    if (base::isFreeOnly(robj)) return;
                                    body();
                                  });
  if (rc != 0) base::log(base::kLogError, "%s task %s could not be queued", kSchTag, name);
}

// ---- answers and states ----

void PyxStreamChannel::answerJoin(uint64_t requestId, int32_t code) {
  host_.notifier().onJoinResult(requestId, name_, userId_, code);
}

void PyxStreamChannel::answerLeave(uint64_t requestId, int32_t code) {
  host_.notifier().onLeaveResult(requestId, name_, userId_, code);
}

void PyxStreamChannel::changeLinkState(uint8_t state, uint8_t operation, uint8_t reason) {
  host_.linkStateMachine().changeLinkState(name_, state, operation, reason);
}

uint8_t PyxStreamChannel::linkState() { return host_.linkStateMachine().getState(name_); }

bool PyxStreamChannel::isConnected() { return linkState() == kSchLinkConnected; }

void PyxStreamChannel::setConnectionState(int32_t state, int32_t reason) {
  // Repeated events report a state once, with the reason that came first. A join that only resets
  // options on a connected channel therefore causes no second report.
  if (state == connectionState_) return;
  connectionState_ = state;
  host_.notifier().onConnectionStateChanged(state, reason, name_);
}

// Called on the main queue ahead of topic work. `logText` is a format string given the tag and
// then the channel's name; a text with a single %s uses just the tag.
int32_t PyxStreamChannel::checkConnected(const char* logText) {
  if (isConnected()) return 0;
  base::log(base::kLogWarning, logText, kSchTag, name_.c_str());
  return kPyxErrStreamChannelNotJoined;
}

// ---- join ----

void PyxStreamChannel::join(const JoinChannelOptions* options, uint64_t* requestId) {
  const uint64_t id = nextRequestId();
  // Written before any work, because the answer can come before this call returns and the caller
  // needs the id to match it.
  if (requestId != nullptr) *requestId = id;
  if (options == nullptr) {
    base::log(base::kLogWarning, "%s join stream channel: %s without options", kSchTag,
              name_.c_str());
    // Answered through the notifier like other refusals, so the caller has one place to look for
    // the outcome.
    runOnMain("joinFailed", [&] { answerJoin(id, kPyxErrInvalidParameter); });
    return;
  }
  Flags flags{options->withMetadata, options->withPresence, options->withLock, options->beQuiet};
  base::log(base::kLogInfo,
            "%s join stream channel: %s, with presence: %d with metadata: %d with lock: %d, be "
            "quiet: %d",
            kSchTag, name_.c_str(), flags.withPresence, flags.withMetadata, flags.withLock,
            flags.beQuiet);
  std::string token = options->token != nullptr ? options->token : "";
  runOnMain("join", [&] {
    // A null token has become an empty one above, so both cases join with the app id.
    if (token.empty()) {
      base::log(base::kLogWarning, "%s join stream channel with empty string, set to appid",
                kSchTag);
      token = host_.appId();
    }
    joinOnMain(flags, token, id);
  });
}

void PyxStreamChannel::joinOnMain(const Flags& flags, const std::string& token,
                                  uint64_t requestId) {
  const uint8_t state = linkState();
  switch (state) {
    case kSchLinkIdle: {
      base::log(base::kLogInfo, "%s join stream channel in idle state", kSchTag);
      // Entered before the checks, so a refusal shows as connecting followed by failed, with the
      // error as its reason. The failed state sends the next join down the rejoin path.
      changeLinkState(kSchLinkConnecting, kSchOpJoin, kSchReasonJoin);
      const int32_t code = checkJoin(flags, token);
      if (code != 0) {
        base::log(base::kLogWarning, "%s join operation is not available, pls check above error.",
                  kSchTag);
        answerJoin(requestId, code);
        changeLinkState(kSchLinkFailed, kSchOpJoin, PyxLinkStateMachine::errorToLinkReason(code));
        return;
      }
      joinBody(flags, token, requestId);
      return;
    }
    // The link stays connecting until presence has completed, so a second join is refused during
    // that step too. Only the new id is answered; the first join keeps its own.
    case kSchLinkConnecting:
      base::log(base::kLogWarning, "%s channel is connecting, return duplicate operation", kSchTag);
      answerJoin(requestId, kPyxErrDuplicateRequest);
      return;
    // Only the options are renewed: the token of this call is not used and the connection stays
    // up.
    case kSchLinkConnected:
      base::log(base::kLogWarning, "%s already joined stream channel, just reset join options",
                kSchTag);
      resetOptions(flags, requestId);
      return;
    case 3:
    case 4:
    case kSchLinkFailed:
      base::log(base::kLogInfo, "%s rejoin stream channel with state: %d", kSchTag, state);
      // Set before the queued part of rejoin(), so a join arriving in between is refused as a
      // duplicate.
      changeLinkState(kSchLinkConnecting, kSchOpJoin, kSchReasonRejoin);
      rejoin(flags, token, requestId);
      return;
    default:
      base::log(base::kLogWarning, "%s invalid channel state: %d", kSchTag, state);
      return;
  }
}

// Returns the first refusal, or 0. The tests for connection, token and channel count precede the
// rate limiter, so a join refused by them uses none of the allowance; a later refusal for
// presence, storage or lock does.
int32_t PyxStreamChannel::checkJoin(const Flags& flags, const std::string& token) {
  const bool streamOnly = host_.privateServiceType() == kSchPrivateStreamOnly;
  // A stream-only service has no need of the client's own link, so its state is not asked.
  if (!streamOnly && host_.linkStateMachine().getServiceState() != kSchLinkConnected) {
    base::log(base::kLogWarning, "%s pyx client is not connected", kSchTag);
    return kPyxErrNotConnected;
  }
  if (!commons::isValidAppIdLength(token)) {
    base::log(base::kLogWarning, "%s join channel with invalid pyx channel token", kSchTag);
    return kPyxErrInvalidToken;
  }
  if (!commons::isTokenForAppId(host_.appId(), token)) {
    base::log(base::kLogWarning, "%s join channel with inconsistent appid!", kSchTag);
    return kPyxErrAppIdMismatch;
  }
  if (registry_.isStreamChannelOverLimit(name_)) {
    base::log(base::kLogWarning, "%s exceed stream channel limit", kSchTag);
    return kPyxErrChannelCountLimitExceeded;
  }
  if (!PyxQpsLimiter::instance()->tryAcquire(kQpsJoinStreamChannel)) {
    base::log(base::kLogWarning, "%s join operation rate exceed limitation", kSchTag);
    return kPyxErrRateLimited;
  }
  if (!streamOnly && !host_.isSyncDecoupled() && !host_.isPresenceReady()) {
    base::log(base::kLogWarning, "%s presence not connected, join channel failed", kSchTag);
    return kPyxErrPresenceNotConnected;
  }
  // Metadata and locks are switched on only after presence, which this service type skips, so what
  // they need is not checked.
  if (streamOnly) return 0;
  // Channel metadata needs storage as a whole and channel storage as well; either one missing
  // refuses the join.
  if (flags.withMetadata && (!host_.isStorageEnabled() || !host_.isChannelStorageEnabled())) {
    base::log(base::kLogWarning, "%s join with metadata failed since storage is not enabled",
              kSchTag);
    return kPyxErrStorageUnavailable;
  }
  if (flags.withLock && !host_.isLockEnabled()) {
    base::log(base::kLogWarning, "%s join with lock failed since lock is not enabled", kSchTag);
    return kPyxErrLockUnavailable;
  }
  return 0;
}

void PyxStreamChannel::joinBody(const Flags& flags, const std::string& token,
                                uint64_t requestId) {
  // Stored before connect(), since the connection's callbacks answer with joinRequestId_ and the
  // presence step reads options_.
  options_ = flags;
  joinRequestId_ = requestId;
  token_ = token;
  applyJoinParameters();
  const int rc = connection_->connect(token_, name_, userId_);
  base::log(base::kLogInfo, "%s connect stream channel with return value %d", kSchTag, rc);
  const int32_t code = mapConnectResult(rc);
  // A result of 0 means only that connecting has begun. The join is answered later, from
  // completeJoin() or onConnectionFailure(); an error is answered here, as no callback is waited
  // for.
  if (code != 0) {
    answerJoin(requestId, code);
    changeLinkState(kSchLinkFailed, kSchOpJoin, PyxLinkStateMachine::errorToLinkReason(code));
    connectIssued_ = false;
    return;
  }
  // Tells leaveBody() and rejoin() that there is a connection to drop.
  connectIssued_ = true;
  registry_.registerJoinedStreamChannel(this);
}

void PyxStreamChannel::resetOptions(const Flags& flags, uint64_t requestId) {
  base::log(base::kLogInfo, "%s reset channel options since we already joined channel", kSchTag);
  // Takes from the same allowance as a full join, so repeated option changes are limited as well.
  if (!PyxQpsLimiter::instance()->tryAcquire(kQpsJoinStreamChannel)) {
    base::log(base::kLogWarning, "%s join with reset channel operation exceed rate limitation",
              kSchTag);
    answerJoin(requestId, kPyxErrRateLimited);
    return;
  }
  post("resetChannelOptions", [this, flags, requestId] {
    options_ = flags;
    joinRequestId_ = requestId;
    connectIssued_ = true;
    // Attends presence again with the new flags, and success answers the new request id. If
    // presence is not ready, the failure path leaves the channel although it was connected before.
    completeJoin();
  });
}

void PyxStreamChannel::rejoin(const Flags& flags, const std::string& token, uint64_t requestId) {
  // Checked at once, while the reconnect itself is queued; a refusal leaves the old token, options
  // and request id untouched.
  const int32_t code = checkJoin(flags, token);
  if (code != 0) {
    base::log(base::kLogWarning, "%s re-join operation is not available, pls check above error.",
              kSchTag);
    answerJoin(requestId, code);
    changeLinkState(kSchLinkFailed, kSchOpJoin, PyxLinkStateMachine::errorToLinkReason(code));
    return;
  }
  post("reJoinChannel", [this, flags, token, requestId] {
    options_ = flags;
    joinRequestId_ = requestId;
    token_ = token;
    base::log(base::kLogInfo, "%s rejoin stream channel by reconnect rtc connection: %s", kSchTag,
              name_.c_str());
    applyJoinParameters();
    if (connectIssued_) {
      // The old connection has to go before the new connect(). Marking the disconnect as internal
      // makes onDisconnected() return early, so it neither answers a leave nor moves the link from
      // connecting to idle.
      internalLeave_ = true;
      // joinRequestId_ already holds the new id, so without this the old connection's end would
      // answer the new join as cancelled.
      answerJoinOnDisconnect_ = false;
      connection_->disconnect();
    }
    const int rc = connection_->connect(token_, name_, userId_);
    base::log(base::kLogInfo, "%s rejoin stream channel with return value %d", kSchTag, rc);
    const int32_t mapped = mapConnectResult(rc);
    if (mapped != 0) {
      answerJoin(requestId, mapped);
      changeLinkState(kSchLinkFailed, kSchOpJoin, PyxLinkStateMachine::errorToLinkReason(mapped));
      // Nothing is left to disconnect, so a following leave answers directly.
      connectIssued_ = false;
      return;
    }
    connectIssued_ = true;
    // Counted again: a channel that failed before it was ever connected
    // enters the joined registry here.
    registry_.registerJoinedStreamChannel(this);
  });
}

void PyxStreamChannel::applyJoinParameters() {
  base::log(base::kLogInfo, "%s apply join parameters", kSchTag);
  // A locally set address wins over the remote configuration, which is consulted only when the
  // local text is empty.
  std::pair<std::string, int32_t> vos = host_.readParamTextNumber("pyx.vos_address");
  if (!vos.first.empty()) {
    base::log(base::kLogInfo, "%s will use private parameter to join vos", kSchTag);
  } else {
    const std::string remote = host_.readRemoteConfig("pyx.vos_address");
    if (!remote.empty()) {
      // The remote text must itself be valid JSON. It is wrapped under the parameter's name and
      // stored through the host, as if it had been set locally.
      commons::JsonValue value(remote);
      commons::JsonValue object;
      object.setObject();
      if (value.isValid()) object.setValue("pyx.vos_address", value);
      if (value.isValid() && host_.setParameters(object.toString()) == 0) {
        base::log(base::kLogInfo, "%s will use tds configuration to join vos", kSchTag);
      } else {
        base::log(base::kLogWarning, "%s tds value with syntax error, will ignore tds!", kSchTag);
      }
      // Read back through the same call as the local value, so the host splits both kinds into
      // text and number in the same way.
      vos = host_.readParamTextNumber("pyx.vos_address");
    }
  }
  // With no address from either source, setVos() is not called.
  if (!vos.first.empty()) connection_->setVos(vos.first, vos.second);
  if (host_.isMultipath()) {
    base::log(base::kLogInfo, "%s set multipath parameter by pyx session config", kSchTag);
    commons::JsonValue multipath;
    multipath.setObject();
    multipath.setBool("rtc.enableMultipath", true);
    // Local-address multipath works only in the multipath edge client,
    // which is also the one client that carries topics' data channels.
    multipath.setBool(service::kMultipathClientParameter, true);
    connection_->setParameters(multipath.toString());
  }
  // Set again at every join, because onConnected() raises the period. A configured 8000 is used as
  // it is; 0 or a negative value gives 15000.
  int64_t timeoutMs = host_.readParamInt64("pyx.connection_timeout_period");
  if (timeoutMs <= 0) timeoutMs = kSchDefaultConnectionTimeoutMs;
  commons::JsonValue timeout;
  timeout.setObject();
  timeout.setInt("rtc.connection_timeout_period", static_cast<int>(timeoutMs));
  connection_->setParameters(timeout.toString());
}

void PyxStreamChannel::applyProxyParameters() {
  // Any other type leaves the connection's proxy settings alone.
  if (host_.readParamInt64("pyx.http_proxy.type") != 1) return;
  base::log(base::kLogInfo, "%s set stream channel rtc https proxy parameters", kSchTag);
  const std::pair<std::string, int32_t> server = host_.readParamTextNumber("pyx.http_proxy.server");
  const std::pair<std::string, std::string> auth = host_.readParamTextPair("pyx.http_proxy.auth");
  // Built as JSON values: a quote in the user or the password stays inside
  // its string.
  auto build = [&](const std::string& password) {
    commons::JsonValue object;
    object.setObject();
    commons::JsonValue proxy;
    proxy.setArray();
    proxy.appendString(server.first.c_str());
    proxy.appendInt(server.second);
    object.setValue("rtc.normal_proxy", proxy);
    commons::JsonValue credentials;
    credentials.setArray();
    credentials.appendString(auth.first.c_str());
    credentials.appendString(password.c_str());
    object.setValue("rtc.normal_proxy_auth", credentials);
    commons::JsonValue proxyServer;
    proxyServer.setArray();
    proxyServer.appendInt(17);
    proxyServer.appendString("");
    proxyServer.appendInt(0);
    object.setValue("rtc.proxy_server", proxyServer);
    object.setBool("rtc.enable_proxy", true);
    return object.toString();
  };
  // One builder makes both texts, so the log shows the same structure as the parameters while the
  // password in it is masked.
  base::log(base::kLogInfo, "%s proxy parameters: %s", kSchTag,
            build(base::maskString(auth.second)).c_str());
  connection_->setParameters(build(auth.second));
}

// The common last step of a join, an option reset and a reconnection after a failure. It decides
// whether presence must answer first.
void PyxStreamChannel::completeJoin() {
  if (host_.privateServiceType() == kSchPrivateStreamOnly) {
    joinSucceeded();
    return;
  }
  // Presence may complete after the channel is destroyed; the weak pointer turns that completion
  // into nothing.
  const std::weak_ptr<PyxStreamChannel*> weak = self_;
  host_.attendPresence(
      name_,
      [weak](bool ready) {
        if (auto self = weak.lock(); self && *self != nullptr) (*self)->onChannelDataReady(ready);
      },
      options_.beQuiet, options_.withPresence);
}

void PyxStreamChannel::onChannelDataReady(bool ready) {
  base::log(base::kLogInfo, "%s onChannelDataReady %d", kSchTag, ready);
  if (!ready) {
    // Answers the join and marks the link failed before the leave below, which clears the options
    // and the token.
    joinFailed();
    // Lets leaveOnMain() pass its idle check and keeps onDisconnected() silent, so the application
    // gets the join's failure without a leave answer it never asked for. The link therefore stays
    // failed instead of turning idle.
    internalLeave_ = true;
    uint64_t ignored = 0;
    leave(&ignored);
    return;
  }
  // Metadata, locks and presence are subscribed before success is reported, so they are in place
  // when the application hears of it.
  host_.setChannelMetadataSubscribed(name_, options_.withMetadata);
  host_.setLocksSubscribed(name_, options_.withLock);
  host_.subscribePresence(name_);
  base::log(base::kLogInfo,
            "%s join stream channel succeed with presence: %d with metadata: %d with lock: %d, "
            "beQuiet: %d",
            kSchTag, options_.withPresence, options_.withMetadata, options_.withLock,
            options_.beQuiet);
  joinSucceeded();
}

void PyxStreamChannel::joinSucceeded() {
  answerJoin(joinRequestId_, 0);
  // A channel that has gone through onReconnecting() reports reason 15, a first join reason 1.
  // Nothing is reported if the state is already connected.
  setConnectionState(kConnected,
                     reconnecting_ ? kSchStateReasonRejoinSuccess : kSchStateReasonJoinSuccess);
  changeLinkState(kSchLinkConnected, kSchOpJoin, kSchReasonJoinSucceeded);
}

void PyxStreamChannel::joinFailed() {
  answerJoin(joinRequestId_, kPyxErrPresenceNotReady);
  setConnectionState(kFailed, kSchStateReasonPresenceFailed);
  changeLinkState(kSchLinkFailed, kSchOpJoin, kSchReasonPresenceFailed);
}

// ---- renew token ----

void PyxStreamChannel::renewToken(const char* token, uint64_t* requestId) {
  const uint64_t id = nextRequestId();
  if (requestId != nullptr) *requestId = id;
  base::log(base::kLogInfo, "%s pyx renewToken to refresh stream channel", kSchTag);
  const std::string copy = token != nullptr ? token : "";
  runOnMain("renewTokenInternal", [&] {
    // Holds unless the limiter lets the call through, in which case the outcome of the renewal
    // replaces it.
    int32_t code = kPyxErrRateLimited;
    if (PyxQpsLimiter::instance()->tryAcquire(kQpsRenewToken)) code = renewTokenOnMain(copy);
    // Queued, so the result is not delivered from inside this call even when it was made on the
    // main queue.
    post("notifyRenewTokenResult",
         [this, code, id] { host_.notifier().onRenewTokenResult(name_, code, id); });
  });
}

int32_t PyxStreamChannel::renewTokenOnMain(const std::string& token) {
  // A token can be renewed only on a connected link; while it is connecting or reconnecting the
  // call is refused.
  if (!isConnected()) {
    base::log(base::kLogWarning, "%s renew token not in connected stream channel", kSchTag);
    return kPyxErrStreamChannelNotJoined;
  }
  if (!commons::isValidAppIdLength(token)) {
    base::log(base::kLogWarning, "%s renew channel with invalid pyx channel token", kSchTag);
    return kPyxErrInvalidToken;
  }
  if (!commons::isTokenForAppId(host_.appId(), token)) {
    base::log(base::kLogWarning, "%s renew channel token with inconsistent appid!", kSchTag);
    return kPyxErrAppIdMismatch;
  }
  const int rc = connection_->renewToken(token);
  if (rc != 0) {
    base::log(base::kLogWarning, "%s renew token refused by the connection: %d", kSchTag, rc);
  }
  // Uses the table for connect(), so a connection result of -17, for instance, is reported as an
  // incorrect channel state.
  return mapConnectResult(rc);
}

// ---- leave ----

void PyxStreamChannel::leave(uint64_t* requestId) {
  const uint64_t id = nextRequestId();
  if (requestId != nullptr) *requestId = id;
  runOnMain("leave", [&] { leaveOnMain(id); });
}

void PyxStreamChannel::leaveOnMain(uint64_t requestId) {
  // An idle channel has nothing to leave and the caller is told so. Internal leaves skip the test,
  // because their cleanup has to run whatever the link state is.
  if (!internalLeave_ && linkState() == kSchLinkIdle) {
    base::log(base::kLogWarning, "%s have not joined stream channel", kSchTag);
    answerLeave(requestId, kPyxErrStreamChannelNotJoined);
    return;
  }
  token_.clear();
  options_ = Flags{};
  leaveBody(requestId);
}

void PyxStreamChannel::leaveBody(uint64_t requestId) {
  // Stored before the disconnect, since onDisconnected() answers with this id.
  leaveRequestId_ = requestId;
  // Cleared so that the next join reports a first join's reason and a later reconnection does not
  // attend presence for a channel that was left.
  reconnecting_ = false;
  reattendOnReconnect_ = false;
  // With a connection to drop, the answer and the idle state are left to onDisconnected(). Without
  // one no such event is expected, so both are done in the other branch.
  if (internalLeave_ || connectIssued_) {
    const int rc = connection_->disconnect();
    base::log(base::kLogInfo, "%s disconnect stream channel with return value %d", kSchTag, rc);
  } else {
    base::log(base::kLogInfo,
              "%s rtc connection not change state, ignore disconnect operation, directly callback",
              kSchTag);
    answerLeave(requestId, 0);
    // A channel whose connect() failed is in the failed state here and returns to idle; one that
    // is idle already gets no second change.
    if (linkState() != kSchLinkIdle) changeLinkState(kSchLinkIdle, kSchOpLeave, kSchReasonLeave);
  }
  // From here on the cleanup does not wait for the disconnect to be confirmed.
  host_.setChannelMetadataSubscribed(name_, false);
  host_.setLocksSubscribed(name_, false);
  topics_->reset();
  // Presence was never attended for a stream-only service, so there is nothing to withdraw.
  if (host_.privateServiceType() != kSchPrivateStreamOnly) {
    host_.unsubscribePresence(name_);
    host_.absentPresence(name_, true);
  }
  registry_.unregisterJoinedStreamChannel(this);
}

// ---- release ----

int PyxStreamChannel::release() {
  base::log(base::kLogInfo, "%s release stream channel", kSchTag);
  // Without the channel's reference: the task destroys the channel.
  PyxStreamChannel* self = this;
  auto body = [self](xpal_ref_t) {
    if (self->linkState() != kSchLinkIdle) {
      // Makes leaveBody() disconnect even when no connect is outstanding, and suppresses the leave
      // answer, which no caller requested.
      self->internalLeave_ = true;
      // Run here, not queued: the queued leave would run under the
      // reference destroyed below and never reach presence, metadata and
      // locks.
      self->leaveOnMain(nextRequestId());
    }
    // Must stay the last use of `self`: the channel may not be touched after this call.
    self->registry_.releaseStreamChannel(self);
    return 0;
  };
  // Run in place on the main queue; this function then returns without reading a member, as the
  // channel is already gone.
  if (xpal_mpq_main() > 0 && xpal_mpq_this() == xpal_mpq_main()) return body(0);
  base::XpalAres ares;
  bool ran = false;
  base::invokeOnMainQueue(
      [&ran, body](xpal_ref_t ref) {
        // A local of this frame, not a field, because the channel no longer exists when the flag
        // is read.
        ran = true;
        return body(ref);
      },
      "release", nullptr, ares.id());
  if (!ran) {
    base::log(base::kLogError, "%s pyx client is not initialized", kSchTag);
    // The task did not run, so the channel has not been released and still exists.
    return kPyxErrNotInitialized;
  }
  return 0;
}

// ---- topics ----

void PyxStreamChannel::joinTopic(const char* topic, const JoinTopicOptions* options,
                                 uint64_t* requestId) {
  const uint64_t id = nextRequestId();
  if (requestId != nullptr) *requestId = id;
  const std::string name = topic != nullptr ? topic : "";
  base::log(base::kLogInfo, "%s join topic: %s", kSchTag, name.c_str());
  // Null options stand for a default-constructed set, here and in the other topic calls.
  const JoinTopicOptions given = options != nullptr ? *options : JoinTopicOptions{};
  int32_t code = schTopicArgumentsCode(topic, nullptr, nullptr);
  runOnMain("joinTopic", [&] {
    // Each step runs only while `code` is still 0, so the first refusal is the one reported and
    // later steps have no effect. The connection is tested before the limiter, so a call on an
    // unconnected channel uses no allowance.
    if (code == 0) code = checkConnected("%s join topic not in connected stream channel");
    if (code == 0) code = schRateCode(kQpsJoinTopic, "%s join topic rate exceed limitation");
    if (code == 0) code = topics_->joinTopic(name, given, id);
    // Reports success and refusal alike, directly within the main-queue task.
    host_.notifier().onJoinTopicResult(name_, name, userId_, "", code, id);
  });
}

void PyxStreamChannel::publishTopicMessage(const char* topic, const char* message, size_t length,
                                           const TopicMessageOptions* options,
                                           uint64_t* requestId) {
  const uint64_t id = nextRequestId();
  if (requestId != nullptr) *requestId = id;
  const std::string name = topic != nullptr ? topic : "";
  base::log(base::kLogDebug, "%s send message to topic: %s, length: %zu", kSchTag, name.c_str(),
            length);
  const TopicMessageOptions given = options != nullptr ? *options : TopicMessageOptions{};
  const size_t customLength = given.customType != nullptr ? strlen(given.customType) : 0;
  int32_t code = schTopicArgumentsCode(topic, nullptr, nullptr);
  if (code == 0 && (message == nullptr || length == 0)) {
    base::log(base::kLogWarning, "%s not valid message", kSchTag);
    code = kPyxErrInvalidMessage;
  }
  // The length is tested first, so the subtraction cannot wrap below zero. A message of 1000 bytes
  // leaves 24 for the custom type: 24 passes, 25 is refused.
  if (code == 0 &&
      (length > kSchMaxTopicMessageBytes || customLength > kSchMaxTopicMessageBytes - length)) {
    base::log(base::kLogWarning, "%s message length exceed limitation", kSchTag);
    code = kPyxErrMessageTooLong;
  }
  if (code == 0 && !isValidCustomTypeLength(std::string_view(
                       given.customType != nullptr ? given.customType : ""))) {
    base::log(base::kLogWarning, "%s custom type length exceed limit", kSchTag);
    code = kPyxErrCustomTypeTooLong;
  }
  runOnMain("publishTopicMessageInternal", [&] {
    if (code == 0) code = checkConnected("%s not in channel");
    if (code == 0) {
      // Counted per channel, so a busy channel does not use up another one's allowance.
      code = schRateCode(PyxQpsLimiter::topicMessageKey(name_),
                         "%s publish topic message rate exceed limitation");
    }
    // The message is passed on without a copy here, which works because runOnMain() does not
    // return before this body is done.
    if (code == 0) code = topics_->publishTopicMessage(name, message, length, given);
    // Runs after this call's frame is gone, so it holds its own copies of the id, the topic's name
    // and the code.
    post("notifyPublishTopicMessageResult", [this, id, name, code] {
      host_.notifier().onPublishTopicMessageResult(id, name_, name, code);
    });
  });
}

void PyxStreamChannel::leaveTopic(const char* topic, uint64_t* requestId) {
  const uint64_t id = nextRequestId();
  if (requestId != nullptr) *requestId = id;
  const std::string name = topic != nullptr ? topic : "";
  base::log(base::kLogInfo, "%s leave topic: %s", kSchTag, name.c_str());
  int32_t code = schTopicArgumentsCode(topic, nullptr, nullptr);
  runOnMain("leaveTopic", [&] {
    if (code == 0) code = checkConnected("%s leave topic not in connected straem channel");
    if (code == 0) code = topics_->leaveTopic(name, id);
    // Only a refusal is answered here. After a success the id is with the topic manager, and
    // answering here as well would report the leave early.
    if (code != 0) host_.notifier().onLeaveTopicResult(name_, name, userId_, "", code, id);
  });
}

void PyxStreamChannel::subscribeTopic(const char* topic, const TopicOptions* options,
                                      uint64_t* requestId) {
  const uint64_t id = nextRequestId();
  if (requestId != nullptr) *requestId = id;
  const std::string name = topic != nullptr ? topic : "";
  base::log(base::kLogInfo, "%s subscribe topic: %s", kSchTag, name.c_str());
  const TopicOptions given = options != nullptr ? *options : TopicOptions{};
  // The list is checked on the caller's thread, before the queue is entered; the result is carried
  // into the task and reported there.
  int32_t code = schTopicArgumentsCode(topic, &given, "%s not valid subscribe user list");
  runOnMain("subscribeTopicInternal", [&] {
    if (code == 0) code = checkConnected("%s not in channel");
    if (code == 0) {
      code = schRateCode(kQpsSubscribeTopic, "%s subscribe topic rate exceed limitation");
    }
    if (code == 0) code = topics_->subscribeTopic(name, given, id);
    // An accepted subscribe is not answered here, because the topic manager has taken the id; only
    // refusals go on to the report below.
    if (code == 0) return;
    post("notifySubscribeTopicResult", [this, id, name, code] {
      // A refused subscribe has no users to name, so both lists are empty.
      host_.notifier().onSubscribeTopicResult(name_, name, userId_, {}, {}, id, code);
    });
  });
}

void PyxStreamChannel::unsubscribeTopic(const char* topic, const TopicOptions* options,
                                        uint64_t* requestId) {
  const uint64_t id = nextRequestId();
  if (requestId != nullptr) *requestId = id;
  const std::string name = topic != nullptr ? topic : "";
  base::log(base::kLogInfo, "%s unsubscribe topic: %s", kSchTag, name.c_str());
  const TopicOptions given = options != nullptr ? *options : TopicOptions{};
  int32_t code = schTopicArgumentsCode(topic, &given, "%s not valid unsubscribe user list");
  runOnMain("unsubscribeTopicInternal", [&] {
    if (code == 0) code = checkConnected("%s not in channel");
    if (code == 0) code = topics_->unsubscribeTopic(name, given);
    // Queued for every outcome, success included, since unsubscribeTopic() of the manager is not
    // given the request id.
    post("notifyUnsubscribeTopicResult", [this, id, name, code] {
      host_.notifier().onUnsubscribeTopicResult(id, name_, name, code);
    });
  });
}

void PyxStreamChannel::getSubscribedUserList(const char* topic, uint64_t* requestId) {
  const uint64_t id = nextRequestId();
  if (requestId != nullptr) *requestId = id;
  const std::string name = topic != nullptr ? topic : "";
  base::log(base::kLogInfo, "%s get subscribed user list of topic: %s", kSchTag, name.c_str());
  int32_t code = schTopicArgumentsCode(topic, nullptr, nullptr);
  runOnMain("getSubscribedUserListInternal", [&] {
    UserList list{nullptr, 0};
    if (code == 0) code = checkConnected("%s not in channel");
    if (code == 0) code = topics_->getSubscribedUserList(name, list);
    // Copied now: the manager's list is valid only until its next call.
    std::shared_ptr<const PyxUserList> users = schCopyUserList(code == 0 ? list : UserList{});
    // The shared list travels with the task, so its texts are still alive when the notifier
    // receives them. After a refusal it is an empty list, not a null pointer.
    post("notifyGetSubscribedUserListResult", [this, id, name, users, code] {
      host_.notifier().onGetSubscribedUserListResult(id, name_, name, users, code);
    });
  });
}

// ---- rtc::IRtcConnectionObserver ----

void PyxStreamChannel::onConnected(const rtc::ConnectionInfo& info, int reason) {
  base::log(base::kLogInfo, "%s onConnected channel: %s uid: %s reason: %d", kSchTag,
            schText(info.channelId), schText(info.localUserId), reason);
  // The connection being up is only half of the join: the answer waits for completeJoin(), run on
  // the main queue.
  post("onConnected", [this] {
    base::log(base::kLogInfo, "%s stream channel connected, will perform attdend operation",
              kSchTag);
    completeJoin();
    commons::JsonValue timeout;
    timeout.setObject();
    // The period set for connecting is short and meant for the first attempt; from now on the
    // connection has twenty minutes. The next join sets the shorter value again.
    timeout.setInt("rtc.connection_timeout_period", static_cast<int>(kSchConnectedTimeoutMs));
    connection_->setParameters(timeout.toString());
  });
}

void PyxStreamChannel::onDisconnected(const rtc::ConnectionInfo& info, int reason) {
  base::log(base::kLogInfo, "%s onDisconnected channel: %s uid: %s reason: %d", kSchTag,
            schText(info.channelId), schText(info.localUserId), reason);
  // Cleared for internal disconnects too, so a later leave does not disconnect a second time.
  connectIssued_ = false;
  if (answerJoinOnDisconnect_) answerJoin(joinRequestId_, kPyxErrJoinCanceled);
  if (internalLeave_) {
    base::log(base::kLogInfo, "%s internal leave operation, suppress event", kSchTag);
    // The mark covers one disconnect only; left set, it would silence the next ordinary leave.
    internalLeave_ = false;
    host_.notifier().resetTopicSnapshot(name_);
    return;
  }
  // An ordinary leave ends here: leaveBody() stored the id and left the answer and the idle state
  // to this event.
  answerLeave(leaveRequestId_, 0);
  changeLinkState(kSchLinkIdle, kSchOpLeave, kSchReasonLeave);
  setConnectionState(kDisconnected, reason);
}

void PyxStreamChannel::onConnecting(const rtc::ConnectionInfo& info, int reason) {
  base::log(base::kLogInfo, "%s onConnecting channel: %s uid: %s reason: %d", kSchTag,
            schText(info.channelId), schText(info.localUserId), reason);
  // The link state needs no change, as joinOnMain() moved it to connecting before connect() was
  // called.
  setConnectionState(kConnecting, reason);
}

void PyxStreamChannel::onReconnecting(const rtc::ConnectionInfo& info, int reason) {
  base::log(base::kLogInfo, "%s onReconnecting channel: %s uid: %s reason: %d", kSchTag,
            schText(info.channelId), schText(info.localUserId), reason);
  // Remembered so that a later success reports the rejoin reason.
  reconnecting_ = true;
  setConnectionState(kReconnecting, reason);
  // While the link is connecting, checkConnected() refuses topic calls and a new join counts as a
  // duplicate.
  changeLinkState(kSchLinkConnecting, kSchOpReconnecting, kSchReasonReconnecting);
}

void PyxStreamChannel::onReconnected(const rtc::ConnectionInfo& info, int reason) {
  base::log(base::kLogInfo, "%s onReconnected channel: %s uid: %s reason: %d", kSchTag,
            schText(info.channelId), schText(info.localUserId), reason);
  // Set after a failure whose cleanup dropped the channel's subscriptions. Presence, metadata and
  // locks then have to be set up again through completeJoin(); a plain interruption kept them, so
  // the states alone change.
  if (reattendOnReconnect_) {
    reattendOnReconnect_ = false;
    post("onReconnected", [this] { completeJoin(); });
    return;
  }
  setConnectionState(kConnected, kSchStateReasonRejoinSuccess);
  changeLinkState(kSchLinkConnected, kSchOpReconnected, kSchReasonReconnected);
}

void PyxStreamChannel::onConnectionLost(const rtc::ConnectionInfo& info) {
  base::log(base::kLogInfo, "%s onConnectionLost channel: %s uid: %s", kSchTag,
            schText(info.channelId), schText(info.localUserId));
}

void PyxStreamChannel::onTokenPrivilegeWillExpire(const char* token) {
  base::log(base::kLogInfo, "%s on receive token will expire event with token: %s", kSchTag,
            base::maskString(token != nullptr ? token : "").c_str());
  // The application is given the channel's name only; the token stays out of the event and is
  // masked in the log.
  host_.notifier().onTokenPrivilegeWillExpire(name_);
}

void PyxStreamChannel::onConnectionFailure(const rtc::ConnectionInfo& info, int reason) {
  base::log(base::kLogInfo, "%s onConnectionFailure channel: %s uid: %s reason: %d", kSchTag,
            schText(info.channelId), schText(info.localUserId), reason);
  const auto [linkReason, code] = schMapFailureReason(reason);
  // A link still connecting answers the join with the mapped code: reason 8 gives the
  // invalid-token code and link reason 16. In another state the failure is recorded as a rejection
  // by the server, with no join answer.
  if (linkState() == kSchLinkConnecting) {
    answerJoin(joinRequestId_, code);
    changeLinkState(kSchLinkFailed, kSchOpJoin, linkReason);
  } else {
    changeLinkState(kSchLinkFailed, kSchOpServerReject, linkReason);
  }
  // Takes the connection's own reason, not the mapped link reason.
  setConnectionState(kFailed, reason);
  host_.notifier().resetTopicSnapshot(name_);
  // The states change at once, while the subscriptions are dropped later on the main queue.
  post("onConnectionFailure", [this, reason] { onConnectionFailureTask(reason); });
}

void PyxStreamChannel::onConnectionFailureTask(int reason) {
  // Makes onReconnected() go through completeJoin(), since the lines below remove what that step
  // had set up.
  reattendOnReconnect_ = true;
  if (host_.privateServiceType() != kSchPrivateStreamOnly) {
    host_.unsubscribePresence(name_);
    // For reason 19 only the presence subscription ends and the channel stays present; for other
    // reasons it is withdrawn as well.
    if (reason != kSchFailureReasonKeepsPresence) host_.absentPresence(name_, false);
  }
  host_.setLocksSubscribed(name_, false);
  host_.setChannelMetadataSubscribed(name_, false);
}

void PyxStreamChannel::onUserJoined(rtc::user_id_t userId) {
  base::log(base::kLogInfo, "%s receive onUserJoined from vos with remote uid: %s", kSchTag,
            userId != nullptr ? userId : "");
}

void PyxStreamChannel::onUserLeft(rtc::user_id_t userId, int reason) {
  base::log(base::kLogInfo, "%s receive onUserLeft from vos with uid: %s reason: %d", kSchTag,
            userId != nullptr ? userId : "", reason);
}

}  // namespace zorva::pyx
