/*
 * Turns the messaging context's signals into event records for the report service and sends
 * message counters on a timer. The constructor connects the signals to handlers, which typically
 * build a record, let fillCommon stamp it with user, time and session, add the event's own values
 * and pass it to report(). Login stores the session id and start tick that later records draw on,
 * and starts the counter timer; logout sends its record before it clears that state and stops the
 * timer. sendRecord and reportCounters serialize for the service binding, and send nothing while
 * it has no report service.
 */
#include "pyx/core/pyx_reporter.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/config/param_config.h"
#include "pyx/core/config_keys.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/pyx_signals.h"
#include "pyx/link/link_environment.h"
#include "pyx/link/session_ap_exchange.h"
#include "pyx/lock/lock_ports.h"
#include "pyx/storage/metadata_manager.h"
#include "xpal/xpal.h"

namespace zorva::pyx {

using namespace report::pyx;

namespace {

constexpr char kTag[] = "[pyx-report]";
constexpr int32_t kClientType = 39;
constexpr int32_t kOs = 6;
constexpr int32_t kRecordVersion = 9;
constexpr int32_t kRecordSubVersion = 3;

// Puts kTag in front of the caller's arguments, so every format string passed here must begin with
// a %s for the tag; its other placeholders then match the arguments in order.
void info(const char* format, auto... args) { base::log(base::kLogInfo, format, kTag, args...); }

int64_t wallNowMs() { return static_cast<int64_t>(commons::currentTimeMs()); }

// The address part of "a.b.c.d:port" or "[v6]:port"; other texts as given.
std::string ipTextOf(const std::string& address) {
  // A bracketed address is cut at the closing bracket: for "[v6]:443" the bracket is at index 3,
  // so substr(1, 2) gives "v6". With no closing bracket the text comes back whole.
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  // Only a text with exactly one colon is split, so "host:443" gives "host". A second colon means
  // a bare IPv6 address, where cutting at the first colon would destroy the address.
  const size_t colon = address.find(':');
  if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
    return address.substr(0, colon);
  }
  return address;
}

// Works for any record type with both version and subVersion members; a handler whose record
// carries them has to call it itself, as fillCommon does not.
template <class R>
void setVersion(R& record) {
  record.version = kRecordVersion;
  record.subVersion = kRecordSubVersion;
}

}  // namespace

// Every callback registered here captures this, so the destructor has to detach them all. The
// debug switch is kept in debugEnabled_ and read at each send, so a configuration change applies
// from the next record on without reconnecting anything.
PyxReporter::PyxReporter(PyxContext& context)
    : context_(context),
      messageCounter_(std::make_unique<PyxMessageCounter>()),
      watcher_(std::make_unique<commons::ConfigKeyWatcher>(context.configHandle())) {
  commons::watchParamBool(
      config::kReportDebugEnabled.key(), context_.configHandle(), watcher_.get(),
      [this](bool enabled) { debugEnabled_ = enabled; }, true, 0);
  PyxContextSignals& s = context_.signals();
  s.sessionStart.connect(this, [this](IPyxSession* session) { onLogin(session); });
  s.logout.connect(this, [this] { onLogout(); });
  s.edgeRequest.connect(this, [this](const PyxEdgeRequestRecord& r) { onApRequest(r); });
  s.apResponse.connect(this, [this](const PyxApResponseRecord& r) { onApEvent(r); });
  s.loginRequest.connect(this, [this](const std::string& d, uint64_t seq, uint8_t env) {
    onLinkLoginRequest(d, seq, env);
  });
  s.linkEvent.connect(this, [this](const PyxLinkEvent& e) { onLink(e); });
  // Login timeouts share the handler of ordinary link events and so produce the same kind of
  // record; the event's code fields are what can tell them apart.
  s.loginTimeout.connect(this, [this](const PyxLinkEvent& e) { onLink(e); });
  s.channelSubscribeStarted.connect(
      this, [this](const std::string& c, uint64_t seq, uint32_t flags, int32_t error) {
        onJoinChannel(c, seq, flags, error);
      });
  s.channelJoinResult.connect(
      this, [this](const std::string& c, uint64_t seq, uint32_t server, int32_t error) {
        onJoinChannelResult(c, seq, server, error);
      });
  s.channelLeft.connect(this,
                        [this](const std::string& c, uint32_t error) { onLeaveChannel(c, error); });
  s.kickedOut.connect(this, [this](uint8_t env, uint32_t code, const ip::sockaddr_t& server) {
    onKickedOff(env, code, server);
  });
  s.linkReport.connect(this, [this](const PyxLinkReport& r) { onLinkTcpEvent(r); });
  s.loginResult.connect(this, [this](int32_t code) { onLoginResult(code); });
  s.connectionState.connect(this, [this](int32_t o, int32_t n, int32_t id, int32_t reason) {
    onConnectionStateChanged(o, n, id, reason);
  });
  s.presenceOperation.connect(this,
                              [this](const PyxPresenceOperationEvent& e) { onPresenceOperate(e); });
  s.presenceSnapshot.connect(this,
                             [this](const PyxPresenceSnapshotEvent& e) { onPresenceSnapshot(e); });
  s.renewToken.connect(this, [this](const std::string& token) { onRenewToken(token); });
  s.renewTicket.connect(this, [this](const std::string& token, int32_t ap, int32_t renew) {
    onRenewTokenResult(token, ap, renew);
  });
  s.storageOperation.connect(this,
                             [this](const PyxStorageOperationReport& r) { onStorageOperation(r); });
  s.storageSubscribe.connect(this,
                             [this](const PyxStorageSubscribeReport& r) { onStorageSubscribe(r); });
  s.acquireLock.connect(this, [this](const LockOperationReport& r) { onLockAcquired(r); });
  s.releaseLock.connect(this, [this](const LockOperationReport& r) { onLockReleased(r); });
  s.updateLock.connect(this, [this](const LockUpdateReport& r) { onLockUpdated(r); });
  s.revokeLock.connect(this, [this](const LockRevokeReport& r) { onLockRevoked(r); });
  s.linkState.connect(this, [this](const PyxLinkStateChange& c) { onLinkStateChanged(c); });
}

// Cuts the three sources of callbacks, the configuration watcher, the signals and the timer,
// before any member is destroyed. Otherwise a callback could run on a partly destroyed reporter.
PyxReporter::~PyxReporter() {
  watcher_->unwatchAll();
  disconnectAllSignals();
  counterTimer_.reset();
}

// The context's vendor id wins; 0 means it has none yet, and the id known to the service binding
// is used instead.
uint32_t PyxReporter::vid() const {
  if (context_.vid() != 0) return context_.vid();
  return context_.service().reportVendorId();
}

// The low 16 bits of the instance id, so 0x12345678 is reported as 0x5678. It is 0 without a
// session, which is why a record that should carry it must be sent while hasSession_ is still set.
uint32_t PyxReporter::cid() const {
  return hasSession_ ? static_cast<uint32_t>(context_.instanceId() & 0xFFFF) : 0;
}

// Checks for the report service before serializing, so records cost no serialization while there
// is none. They are not queued: a record sent at that time is dropped.
void PyxReporter::sendRecord(const PyxReportRecord& record) {
  IPyxServiceBinding& service = context_.service();
  if (!service.hasReportService()) return;
  std::string body = record.serialize();
  // Debug mode replaces the record's own level with kDebugLevel for every record, whatever its
  // type.
  const int32_t level = debugEnabled_ ? kDebugLevel : record.reportLevel;
  service.sendReportPayload(std::move(body), level, kKindEvent, vid(), cid());
}

// The counterpart of sendRecord for packed counters: the same service check and debug override,
// but the level is the fixed kCounterLevel and the payload is marked kKindCounters.
void PyxReporter::reportCounters(const PyxStatsCounterList& list) {
  IPyxServiceBinding& service = context_.service();
  if (!service.hasReportService()) return;
  std::string body = packStatsCounters(list);
  const int32_t level = debugEnabled_ ? kDebugLevel : kCounterLevel;
  service.sendReportPayload(std::move(body), level, kKindCounters, vid(), cid());
}

// Fills the fields the records share. Pass null for elapse when the record has no time since
// session start, or uses its elapse field for another duration. The caller's value is left
// untouched when there is no session or its start is unknown.
void PyxReporter::fillCommon(PyxReportRecord& record, int64_t* elapse) const {
  std::string userId = context_.userId();
  // An empty user id is not assigned, so the record's field keeps its initial state.
  if (!userId.empty()) record.userId = std::move(userId);
  record.lts = wallNowMs();
  if (!hasSession_) return;
  record.sid = sessionId_;
  if (elapse && sessionStartTick_) {
    *elapse = static_cast<int64_t>(commons::tickNowMs() - *sessionStartTick_);
  }
}

// ---- counter timer

void PyxReporter::startCounterTimer() {
  // Destroys a running timer before the new one is made. Assignment alone would construct the new
  // timer first, and both would exist for a moment.
  counterTimer_.reset();
  // The callback runs on the main queue, since onCounterTimer reads the session state without a
  // lock.
  counterTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onCounterTimer(); },
                                                    kCounterIntervalMs, xpal_mpq_main(), true);
  info("%s counter timer start, vid: %u", vid());
}

void PyxReporter::stopCounterTimer() {
  // Only the timer goes away. The counters, hourStart_ and firstCounterTick_ keep their values, so
  // counting carries on from there when the next login starts the timer again.
  counterTimer_.reset();
  info("%s counter timer is down");
}

void PyxReporter::onCounterTimer() {
  const int64_t now = wallNowMs();
  // -1 marks that no tick has happened yet. The first tick opens the hour at its own time, so
  // newHour is false for it.
  if (hourStart_ == -1) hourStart_ = now;
  // The comparison is strict: a tick exactly kHourMs after hourStart_ still belongs to the old
  // hour, one a millisecond later opens a new one. The new hour starts at this tick rather than at
  // the exact boundary, so hours stretch by up to the delay of the tick.
  const bool newHour = now > hourStart_ + kHourMs;
  if (newHour) hourStart_ = now;
  const std::string sid = hasSession_ ? sessionId_ : std::string();
  const int64_t vendor = vid();
  const std::string userId = context_.userId();

  std::vector<PyxSdkMessageCountRecord> records;
  // The initial records go out with the first tick only. The flag is not set again at logout or
  // login, so a later session does not repeat them.
  if (firstCounterTick_) {
    firstCounterTick_ = false;
    messageCounter_->buildInitialRecords(vendor, sid, userId, records);
  }
  // Appends to the same vector, so on the first tick the initial records are reported ahead of the
  // regular ones.
  messageCounter_->buildMessageCountRecords(vendor, sid, userId, newHour, records);
  for (PyxSdkMessageCountRecord& record : records) report(record);
  info("%s message count counter reported");

  // Runs before the list is built, so that the list reflects the refreshed slots. An empty list is
  // not sent.
  messageCounter_->refreshStatsSlots();
  const PyxStatsCounterList list = messageCounter_->buildStatsCounterList(now, sid);
  if (!list.counters.empty()) {
    reportCounters(list);
    info("%s stats counter reported");
  }
}

// ---- session

void PyxReporter::onLogin(IPyxSession* session) {
  // Set before anything is sent, because cid() returns 0 until then. A null session still yields a
  // login record and starts the timer, but without session id or elapsed time.
  hasSession_ = session != nullptr;
  PyxSessionRecord r;
  std::string userId = context_.userId();
  if (!userId.empty()) r.userId = std::move(userId);
  r.lts = wallNowMs();
  if (session) {
    std::string id = session->reportSessionId();
    const int64_t elapsed = session->reportElapsedMs();
    // Moves the session's own elapsed time onto the local tick clock: at tick 50000 with 1200 ms
    // elapsed the start is 48800, and a record made at tick 53000 gets 4200. A negative value
    // means the session does not count time, so later records leave elapse alone.
    sessionStartTick_ = elapsed >= 0 ? std::optional<uint64_t>(commons::tickNowMs() -
                                                               static_cast<uint64_t>(elapsed))
                                     : std::nullopt;
    sessionId_ = id;
    // A session announced again under the same id sends no second login record and leaves the
    // counter timer as it is. The return comes after the id and start tick are stored, so later
    // records still use the refreshed values.
    if (id == lastLoginSid_) return;
    lastLoginSid_ = id;
    r.sid = std::move(id);
    r.elapse = elapsed;
  } else {
    sessionId_.clear();
    sessionStartTick_.reset();
  }
  r.appId = context_.appId();
  r.clientType = kClientType;
  r.appType = commons::readParamInt(config::kAppType.key(), context_.configHandle());
  r.proxyType = context_.proxyType();
  r.ver = getSdkVersionString();
  // The build number is text; strtol reads its leading digits and gives 0 if there are none.
  r.buildno = static_cast<int32_t>(std::strtol(getBuildNumberString(), nullptr, 10));
  r.os = kOs;
  PyxReportNetworkInfo net;
  // When the binding has no network information, the address, type and signal fields all keep
  // their initial values.
  if (context_.service().reportNetworkInfo(net)) {
    if (!net.localAddress.empty()) r.localIp = net.localAddress;
    r.net1 = net.networkType;
    r.netSubType = net.subtype;
    if (net.networkType == 2) {
      r.ssid = net.ssid;
      r.bssid = net.bssid;
    }
    if (net.networkType >= 3 && net.networkType <= 6) r.rssi = net.rssi;
  }
  r.did = context_.service().reportDeviceText();
  r.token = context_.effectiveAppId();
  setVersion(r);
  r.installId = context_.service().installId();
  info("%s login event report, vid: %u", vid());
  report(r);
  startCounterTimer();
}

void PyxReporter::onLogout() {
  PyxLogoutRecord r;
  // The record has to be filled and sent before the session state is cleared below: fillCommon
  // needs it for the session id and elapsed time, and cid() for the instance id.
  fillCommon(r, &r.elapse);
  setVersion(r);
  info("%s logout event report");
  report(r);
  hasSession_ = false;
  sessionId_.clear();
  sessionStartTick_.reset();
  stopCounterTimer();
}

// ---- access points and links

void PyxReporter::onApRequest(const PyxEdgeRequestRecord& request) {
  PyxApRequestRecord r;
  fillCommon(r, &r.elapse);
  r.apAddr = request.text;
  // Keeps the low 32 bits of the tick, so 0x100000005 becomes 5. onApEvent reduces its request
  // tick in the same way; changing one side alone would break the pairing of request and response.
  r.opId = static_cast<uint32_t>(request.tick);
  setVersion(r);
  report(r);
  info("%s ap request event report");
}

void PyxReporter::onApEvent(const PyxApResponseRecord& response) {
  PyxApEventRecord r;
  fillCommon(r, &r.elapse);
  if (!response.apAddress.empty()) r.apAddr = ipTextOf(response.apAddress);
  // Each address is followed by a comma, the last one too: servers A and B give "A,B,". With no
  // servers the field is not touched.
  for (const PyxEdgeServerRecord& server : response.servers) {
    r.linkServerList += server.ip;
    r.linkServerList += ',';
  }
  if (!response.wanIp.empty()) r.localWanIp = response.wanIp;
  r.errCode = response.code;
  r.serverErrCode = static_cast<int32_t>(response.responseCode);
  r.area = response.area;
  // The request's id as its own record gives it, so that the two pair.
  r.opId = static_cast<uint32_t>(static_cast<int32_t>(response.requestTick));
  r.responseTime = response.responseTimeMs;
  // Only transport 1 is reported as "udp"; every other value, 0 included, becomes "tcp".
  r.apLinkType = response.apTransport == 1 ? "udp" : "tcp";
  setVersion(r);
  info("%s ap event report");
  report(r);
}

void PyxReporter::onLinkLoginRequest(const std::string& destination, uint64_t seq,
                                     uint8_t envIndex) {
  PyxLinkLoginRequestRecord r;
  fillCommon(r, &r.elapse);
  r.destServerIp = destination;
  r.linkId = static_cast<int32_t>(seq);
  r.linkenv = envIndex;
  setVersion(r);
  info("%s link login request event");
  report(r);
}

void PyxReporter::onLink(const PyxLinkEvent& event) {
  PyxLinkRecord r;
  fillCommon(r, &r.elapse);
  r.ec = event.code;
  r.sc = event.serverCode;
  r.destServerIp = event.destination;
  r.ackedServerIp = event.source;
  r.responseTime = static_cast<int32_t>(event.elapsedMs);
  r.linkenv = event.envIndex;
  setVersion(r);
  info("%s onlink event report");
  report(r);
}

void PyxReporter::onKickedOff(uint8_t envIndex, uint32_t code, const ip::sockaddr_t& server) {
  // One code is deliberately left unreported. The cast lets the unsigned wire value be compared as
  // a signed number, the form in which the record stores it too.
  if (static_cast<int32_t>(code) == kSilentKickCode) return;
  PyxKickedOffRecord r;
  fillCommon(r, &r.elapse);
  // Here linkId carries the link environment's index, whereas onLinkLoginRequest puts the
  // request's sequence number in its field of that name. The two cannot be matched against each
  // other.
  r.linkId = envIndex;
  r.serverCode = static_cast<int32_t>(code);
  r.server = ip::socketAddressToString(server);
  info("%s connection abort event");
  report(r);
}

void PyxReporter::onLinkTcpEvent(const PyxLinkReport& event) {
  PyxLinkTcpEventRecord r;
  fillCommon(r, &r.elapse);
  r.destServerIp = event.destination;
  r.action = event.event;
  r.code = event.value;
  r.responseTime = event.elapsedMs;
  setVersion(r);
  info("%s onlink tcp event");
  report(r);
}

void PyxReporter::onLoginResult(int32_t code) {
  PyxLoginResultRecord r;
  fillCommon(r, &r.elapse);
  r.vid = vid();
  r.code = code;
  info("%s LoginResult event");
  report(r);
}

void PyxReporter::onConnectionStateChanged(int32_t oldState, int32_t newState, int32_t reconnId,
                                           int32_t reason) {
  PyxConnectionStateChangeRecord r;
  fillCommon(r, &r.elapse);
  r.oldState = oldState;
  r.newState = newState;
  r.reconnId = reconnId;
  r.reason = reason;
  setVersion(r);
  info("%s connection state change event");
  report(r);
}

void PyxReporter::onLinkStateChanged(const PyxLinkStateChange& change) {
  PyxLinkStateChangeRecord r;
  // Null, because elapse in this record holds the time cost of the state change, set below, and
  // not the time since the session started.
  fillCommon(r, nullptr);
  r.vid = vid();
  r.currentState = change.state;
  r.previousState = change.previousState;
  r.serviceType = change.serviceType;
  r.operation = change.operation;
  r.reason = change.reason;
  r.streamChannelName = change.channel;
  r.elapse = change.timeCostMs;
  info("%s link state change event");
  report(r);
}

// ---- channels

void PyxReporter::onJoinChannel(const std::string& channel, uint64_t seq, uint32_t flags,
                                int32_t error) {
  PyxChnJoinRecord r;
  fillCommon(r, &r.elapse);
  r.cname = channel;
  r.seq = static_cast<int64_t>(seq);
  r.joinFlag = flags;
  r.errCode = error;
  info("%s join channel event");
  report(r);
}

void PyxReporter::onJoinChannelResult(const std::string& channel, uint64_t seq,
                                      uint32_t serverCode, int32_t error) {
  PyxChnJoinResRecord r;
  fillCommon(r, &r.elapse);
  r.cname = channel;
  r.seq = static_cast<int64_t>(seq);
  r.serverErrCode = static_cast<int32_t>(serverCode);
  r.errCode = error;
  info("%s join channel res event");
  report(r);
}

void PyxReporter::onLeaveChannel(const std::string& channel, uint32_t error) {
  PyxChnLeaveRecord r;
  fillCommon(r, &r.elapse);
  r.cname = channel;
  r.errCode = static_cast<int32_t>(error);
  info("%s leave channel event");
  report(r);
}

// ---- presence

void PyxReporter::onPresenceOperate(const PyxPresenceOperationEvent& event) {
  // The same record type serves storage operations. Presence fills subtarget and seq, storage
  // fills lock, uuid and flags, so a change to the type affects both handlers.
  PyxSyncOperateEventRecord r;
  fillCommon(r, nullptr);
  r.vid = vid();
  r.target = event.target;
  r.subtarget = event.subtarget;
  r.requestts = event.requestTs;
  r.replyts = event.replyTs;
  r.eventtype = event.eventType;
  r.code = event.code;
  r.seq = event.seq;
  info("%s PresenceOperate event");
  report(r);
}

void PyxReporter::onPresenceSnapshot(const PyxPresenceSnapshotEvent& event) {
  PyxChannelPresenceSnapshotRecord r;
  // The record's elapse comes from the snapshot event itself, so fillCommon must not write the
  // session's age there.
  fillCommon(r, nullptr);
  r.vid = vid();
  r.channelName = event.channelName;
  r.channelType = event.channelType;
  r.elapse = event.elapse;
  r.reqId = 0;
  info("%s PresenceSnapshot event");
  report(r);
}

// ---- tokens

void PyxReporter::onRenewToken(const std::string& token) {
  PyxRenewTokenRecord r;
  fillCommon(r, &r.elapse);
  r.token = token;
  info("%s renew token event");
  report(r);
}

void PyxReporter::onRenewTokenResult(const std::string& token, int32_t apError,
                                     int32_t renewError) {
  PyxRenewTokenResRecord r;
  fillCommon(r, &r.elapse);
  r.vid = vid();
  r.token = token;
  // The access point's error and the renewal's error stay in separate fields, so a reader can tell
  // at which step the renewal failed.
  r.apErrCode = apError;
  r.regErrCode = renewError;
  info("%s renew token response event");
  report(r);
}

// ---- storage and locks

void PyxReporter::onStorageOperation(const PyxStorageOperationReport& event) {
  PyxSyncOperateEventRecord r;
  fillCommon(r, nullptr);
  r.vid = vid();
  r.target = event.target;
  r.requestts = event.startTime;
  r.replyts = event.endTime;
  r.lock = event.lockName;
  // The metadata manager hands its outcome (the revision it reached) in the
  // place of the result.
  r.code = event.revision;
  // The request key is used as it stands, unlike the lock handlers, which turn a numeric request
  // id into text.
  r.uuid = event.requestKey;
  r.flags = static_cast<int64_t>(event.flags);
  r.eventtype = event.operation;
  info("%s storage operation event");
  report(r);
}

void PyxReporter::onStorageSubscribe(const PyxStorageSubscribeReport& event) {
  PyxSyncSubscribeEventRecord r;
  fillCommon(r, nullptr);
  r.vid = vid();
  r.target = event.target;
  r.code = event.code;
  r.seq = static_cast<int64_t>(event.requestId);
  // The metadata type travels in the flags field, and the kind of event in eventtype.
  r.flags = event.metadataType;
  r.eventtype = event.kind;
  info("%s storage subscribe event");
  report(r);
}

// Shared by acquire and release, whose record types have the same fields; Record picks the type
// that is sent, while verb only changes the log line.
template <typename Record>
void PyxReporter::reportLockOperation(const LockOperationReport& event, const char* verb) {
  Record r;
  fillCommon(r, nullptr);
  r.vid = vid();
  r.target = event.channelKey;
  r.lock = event.lockName;
  r.code = event.code;
  // The id is written as a signed decimal: a 64-bit id with its top bit set comes out negative,
  // and one with all bits set reads "-1". Matching it elsewhere needs the same conversion.
  r.uuid = std::to_string(static_cast<int64_t>(event.requestId));
  r.flags = static_cast<int64_t>(event.reserved);
  info("%s %s lock event", verb);
  report(r);
}

void PyxReporter::onLockAcquired(const LockOperationReport& event) {
  reportLockOperation<PyxSyncLockAcquireEventRecord>(event, "acquire");
}

void PyxReporter::onLockReleased(const LockOperationReport& event) {
  reportLockOperation<PyxSyncLockReleaseEventRecord>(event, "release");
}

void PyxReporter::onLockUpdated(const LockUpdateReport& event) {
  PyxSyncLockUpdateEventRecord r;
  fillCommon(r, nullptr);
  r.vid = vid();
  r.target = event.channelKey;
  r.lock = event.lockName;
  r.code = event.code;
  // The lock's new state goes out as the event type; unlike the other lock records, this one is
  // given no request id.
  r.eventtype = event.state;
  info("%s update lock event");
  report(r);
}

void PyxReporter::onLockRevoked(const LockRevokeReport& event) {
  PyxSyncLockDisableEventRecord r;
  fillCommon(r, nullptr);
  r.vid = vid();
  r.target = event.channelKey;
  r.lock = event.lockName;
  r.code = event.code;
  // Uses the same signed decimal form as reportLockOperation, so ids compare equal across acquire,
  // release and revoke records.
  r.uuid = std::to_string(static_cast<int64_t>(event.requestId));
  info("%s revoke lock event");
  report(r);
}

}  // namespace zorva::pyx
