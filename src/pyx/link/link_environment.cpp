/*
 * Runs one environment's link to an edge server: login, heartbeat, ticket renewal, the sync role
 * and teardown. startLogin settles the address and ticket, and sendLoginRequest builds a new
 * transport and connects it with the packed login request. Incoming packets enter through
 * onPacket, which tries the environment's own handler table first and then the host. A successful
 * login response starts the heartbeat, whose pings arm a timeout that incoming traffic clears.
 * Whether to try again is not decided here: failures, timeouts and kick-outs go to the host, which
 * may reset this environment during the report, so state is settled before such calls.
 */
#include "pyx/link/link_environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log/log.h"
#include "base/packer.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "pyx/core/config_keys.h"
#include "pyx/core/names.h"
#include "pyx/core/pyx_client_impl.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/link_packets.h"
#include "pyx/link/session_config.h"
#include "xpal/xpal.h"

namespace zorva::pyx {
namespace {

constexpr char kLinkEnvTag[] = "[pyx-env]";
constexpr uint16_t kTlsPort = 443;
// Appears only in the log line of onLoginTimeout; the event sent to the host carries
// kLoginTimeoutError instead.
constexpr int32_t kKeepAliveTimeoutReason = 100102;

uint64_t tickMs() { return xpal_tick_now(); }

// Factory handed to the handler table along with a handler. The handler static_casts the message
// to a concrete packet type, so the T registered for a uri must be the type its handler casts to.
template <typename T>
std::unique_ptr<::commons::packet> makeMessage() {
  return std::make_unique<T>();
}

// Presence texts that are not base-10 integers count as absent.
uint32_t parseDecimal(const std::string& text) {
  // Zero doubles as the result for absent and malformed text: "300" gives 300, while "", "12a" and
  // "-5" give 0.
  if (text.empty()) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || text[0] == '-') return 0;
  // Where unsigned long has 64 bits, a value too large for the result becomes 0 rather than being
  // truncated; 4294967297 would otherwise turn into 1.
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// A member that cannot be read as a string is treated like a missing one and yields the fallback,
// so callers always get usable text.
std::string memberText(const commons::JsonValue& doc, const char* key, const char* fallback) {
  std::string out;
  if (doc.tryGetString(key, out)) return out;
  return fallback;
}

}  // namespace

IPyxLinkEnvHost::~IPyxLinkEnvHost() = default;

// Maps the server's login code to the error code reported in link events. Several server codes
// share one error, and an unlisted code falls to -10012. Zero has no case of its own, so call this
// only for failures, as onLoginResponse does.
int32_t loginCodeToError(uint32_t serverCode) {
  switch (serverCode) {
    case 4:
    case 17:
    case 18:
    case 19:
    case 20:
      return -10005;
    case 2:
      return -10009;
    case 10022:
      return -10015;
    default:
      return -10012;
  }
}

// Clamps at full width before narrowing, because a direct cast to 16 bits would wrap 70000 to
// 4464.
uint16_t clampHeartbeatSeconds(uint32_t seconds) {
  return static_cast<uint16_t>(std::clamp<uint32_t>(seconds, PyxLinkEnv::kMinHeartbeatSeconds,
                                                    PyxLinkEnv::kMaxHeartbeatSeconds));
}

// The signed 64-bit parameter lets a negative setting end at the minimum; cast straight to 16
// bits, -1 would become 65535.
uint16_t clampKeepAliveMs(int64_t ms) {
  return static_cast<uint16_t>(
      std::clamp<int64_t>(ms, PyxLinkEnv::kMinKeepAliveMs, PyxLinkEnv::kMaxKeepAliveMs));
}

std::string edgeTlsHostName(const ip::sockaddr_t& server, uint16_t port,
                            const std::string& suffix) {
  // The empty result means no TLS host name; only port 443 gets one.
  if (port != kTlsPort) return std::string();
  std::string ip = ip::socketAddressToString(server);
  // Dots become dashes so that the address forms a single DNS label: a.b.c.d turns into a-b-c-d.
  // The suffix is appended as it stands, so it has to bring its own leading dot.
  for (char& c : ip) {
    if (c == '.') c = '-';
  }
  return ip + suffix;
}

PyxLinkEnv::PyxLinkEnv(IPyxLinkEnvHost& host, uint8_t envIndex, uint8_t protocolType)
    : host_(host),
      envIndex_(envIndex),
      protocolType_(protocolType),
      handlers_(std::make_unique<::commons::UriHandlerTable>()) {
  registerHandlers();
}

// The timers go before the transport because their bodies capture this object and the heartbeat
// sends through the transport.
PyxLinkEnv::~PyxLinkEnv() {
  keepAliveTimer_.reset();
  heartbeatTimer_.reset();
  transport_.reset();
}

// Fills the table once, at construction. The handlers capture this, which holds because the
// environment owns the table. They read source_ as the sender of the packet being handled, relying
// on onPacket to set it before dispatching.
void PyxLinkEnv::registerHandlers() {
  auto& t = *handlers_;
  t.registerHandler(kUriLoginResponse, &makeMessage<PyxLoginResponsePacket>,
                    [this](::commons::packet& m, void*, bool) {
                      auto& p = static_cast<PyxLoginResponsePacket&>(m);
                      // This older response carries neither a server time nor a configuration; the
                      // null pointer tells onLoginResponse to skip the configuration step.
                      onLoginResponse(kUriLoginResponse, p.seq, p.code, 0, nullptr);
                    });
  t.registerHandler(kUriLoginResponseV2, &makeMessage<PyxLoginResponseV2Packet>,
                    [this](::commons::packet& m, void*, bool) {
                      auto& p = static_cast<PyxLoginResponseV2Packet&>(m);
                      auto it = p.properties.find(kLoginRespPropConsoleConfig);
                      // Stands in when the property is missing. The pointer stays non-null, so a
                      // first successful login still goes through handleConsoleConfig, and the
                      // string lives until the call returns.
                      const std::string empty;
                      onLoginResponse(kUriLoginResponseV2, p.seq, p.code, p.serverTimestamp,
                                      it != p.properties.end() ? &it->second : &empty);
                    });
  t.registerHandler(
      kUriKickedOut, &makeMessage<PyxKickedOutPacket>, [this](::commons::packet& m, void*, bool) {
        const uint32_t code = static_cast<PyxKickedOutPacket&>(m).code;
        base::log(base::kLogWarning, "%s:%d notice from server %s, kicked out with code: %d", kLinkEnvTag,
                  envIndex_, ip::addressToLogString(source_).c_str(), static_cast<int>(code));
        // Once the login strategy has been aborted the notice is only logged; neither the kick-out
        // nor a sync abort reaches the host.
        if (host_.isLoginStrategyAborted()) return;
        // Everything needed after the report is copied first, since onKickedOut may lead to a
        // reset of this environment. The lines after that call use only these locals.
        const bool sync = syncEnv_;
        const ip::sockaddr_t server = serverAddress_;
        IPyxLinkEnvHost& host = host_;
        const uint8_t index = envIndex_;
        host.onKickedOut(index, code, server);
        if (sync) {
          base::log(base::kLogInfo,
                    "%s:%d is sync env, will notify sync abort due to server kicked out", kLinkEnvTag,
                    index);
          host.notifySyncAbort();
        }
      });
  t.registerHandler(
      kUriTicketWillExpire, &makeMessage<PyxTicketWillExpirePacket>,
      [this](::commons::packet& m, void*, bool) {
        auto& p = static_cast<PyxTicketWillExpirePacket&>(m);
        base::log(base::kLogInfo,
                  "%s:%d onTicketWillExpired, expireTs: %lu, ticket is %s,local ticket is %s", kLinkEnvTag,
                  envIndex_, static_cast<unsigned long>(p.expireTimestamp),
                  base::maskString(p.ticket).c_str(), base::maskString(ticket_).c_str());
        // A notice about a ticket that SendNewTicket has already replaced is ignored, so the host
        // is asked to act only for the ticket in use.
        if (p.ticket == ticket_) host_.onTicketWillExpire(p.ticket);
      });
  t.registerHandler(
      kUriRenewTicketResponse, &makeMessage<PyxRenewTicketResponsePacket>,
      [this](::commons::packet& m, void*, bool) {
        auto& p = static_cast<PyxRenewTicketResponsePacket&>(m);
        base::log(base::kLogInfo, "%s:%d onRenewTicketRes errorCode:%d, seq:%ld", kLinkEnvTag, envIndex_,
                  static_cast<int>(p.code), static_cast<long>(p.seq));
        // Only the answer to the latest renewal counts. If two renewals go out in quick
        // succession, the response carrying the first sequence number is dropped here.
        if (p.seq != renewSeq_) return;
        base::log(base::kLogInfo, "%s:%d get latest renew ticket result", kLinkEnvTag, envIndex_);
        host_.onRenewTicketResult(static_cast<int32_t>(p.code), p.seq);
      });
  t.registerHandler(
      kUriPong, &makeMessage<PyxPongPacket>, [this](::commons::packet& m, void*, bool) {
        const uint64_t ts = static_cast<PyxPongPacket&>(m).serverTime;
        base::log(base::kLogInfo, "%s:%d link connection keep alive, receive pong, ts %lu", kLinkEnvTag,
                  envIndex_, static_cast<unsigned long>(ts));
        host_.updateServerTime(ts);
      });
  t.registerHandler(kUriSyncInitAck, &makeMessage<PyxSyncInitAckPacket>,
                    [this](::commons::packet& m, void*, bool) {
                      auto& p = static_cast<PyxSyncInitAckPacket&>(m);
                      base::log(base::kLogInfo, "%s:%d sync init ack (seq %lu, code %d) from %s",
                                kLinkEnvTag, envIndex_, static_cast<unsigned long>(p.seq),
                                static_cast<int>(p.code), ip::addressToLogString(source_).c_str());
                      // A refused init goes to the host as a sync abort for this environment's
                      // index; an accepted one needs no further step, as the sync link is then in
                      // place.
                      if (p.code != 0) {
                        base::log(base::kLogError, "%s:%d sync init ack failed, will backoff...",
                                  kLinkEnvTag, envIndex_);
                        host_.onSyncAbort(envIndex_, source_);
                      } else {
                        base::log(base::kLogInfo, "%s:%d sync init ack succeed...", kLinkEnvTag,
                                  envIndex_);
                      }
                    });
  t.registerHandler(
      kUriSyncFin, &makeMessage<PyxSyncFinPacket>, [this](::commons::packet& m, void*, bool) {
        const uint32_t code = static_cast<PyxSyncFinPacket&>(m).code;
        base::log(base::kLogInfo, "%s:%d sync fin notify (code %d) from %s", kLinkEnvTag, envIndex_,
                  static_cast<int>(code), ip::addressToLogString(source_).c_str());
        // Only the environment holding the sync role reacts. One that has given the role up may
        // still receive a fin for its former sync link, and that must not disturb the current one.
        if (syncEnv_) {
          base::log(base::kLogError,
                    "%s sync env:%d receive sync finished, will abort sync "
                    "connection and backoff",
                    kLinkEnvTag, envIndex_);
          host_.onSyncAbort(envIndex_, source_);
        } else {
          base::log(base::kLogInfo, "%s not sync env:%d receive sync finished, will ignore...",
                    kLinkEnvTag, envIndex_);
        }
      });
}

// Builds an event from the current addresses and timing. Call it before anything that resets the
// link, since the elapsed time is 0 once loginStartTick_ has been cleared.
PyxLinkEvent PyxLinkEnv::makeEvent(int32_t code, int32_t serverCode) const {
  PyxLinkEvent event;
  event.code = code;
  event.serverCode = serverCode;
  event.destination = ip::addressToString(serverAddress_);
  event.source = ip::addressToString(source_);
  event.elapsedMs = loginStartTick_ ? tickMs() - loginStartTick_ : 0;
  event.envIndex = envIndex_;
  return event;
}

void PyxLinkEnv::report(const char* event, int32_t value) {
  PyxLinkReport r;
  r.destination = ip::addressToString(serverAddress_);
  r.event = event;
  r.value = value;
  r.elapsedMs = static_cast<int32_t>(loginStartTick_ ? tickMs() - loginStartTick_ : 0);
  host_.onLinkReport(r);
}

void PyxLinkEnv::startLogin(const ip::sockaddr_t& server, const std::string& ticket) {
  // Checked before any member changes, so a call with an empty ticket leaves the previous login
  // state untouched.
  if (ticket.empty()) {
    base::log(base::kLogError, "%s:%d login ticket is empty", kLinkEnvTag, envIndex_);
    return;
  }
  ticket_ = ticket;
  serverAddress_ = server;
  loginAttemptsLeft_ = config::kLinkMaxRetries.read(host_.parameterHandle());
  ip::sockaddr_t designated{};
  // An address configured for this environment index wins over the server the caller chose, and it
  // brings its own attempt count in place of the configured one.
  if (host_.sessionConfig().getLinkAddress(envIndex_, designated)) {
    serverAddress_ = designated;
    base::log(base::kLogInfo, "%s:%d has designated server, addr: %s , will login with it.", kLinkEnvTag,
              envIndex_, ip::addressToLogString(serverAddress_).c_str());
    loginAttemptsLeft_ = kDesignatedAttempts;
    designatedServer_ = true;
  } else {
    port_ = host_.sessionConfig().getDefaultTlsPort(envIndex_, protocolType_);
    // The address is rebuilt from its text with the default port for this environment and
    // protocol, so the port in the caller's address is not used.
    serverAddress_ = ip::parseAddress(ip::socketAddressToString(server), port_);
    designatedServer_ = false;
  }
  // Set here and not in sendLoginRequest, so elapsed times cover the whole login, including any
  // repeated requests to the same server.
  loginStartTick_ = tickMs();
  sendLoginRequest();
}

void PyxLinkEnv::sendLoginRequest() {
  base::log(base::kLogInfo, "%s:%d login available times: %d for server:%s", kLinkEnvTag, envIndex_,
            loginAttemptsLeft_, ip::addressToLogString(serverAddress_).c_str());
  // Spends one attempt. The count is not tested here, so a caller that repeats the request has to
  // check it beforehand.
  --loginAttemptsLeft_;
  tlsHostName_ = edgeTlsHostName(
      serverAddress_, port_,
      commons::readParamString(config::kEdgeDomainSuffix.key(), host_.parameterHandle()));
  PyxSessionConfig& cfg = host_.sessionConfig();
  // Destroys the old transport before the new one is built. Assignment alone would construct the
  // new one first and leave both alive for a moment with this object as observer.
  transport_.reset();
  transport_ = std::make_unique<PyxLinkTransport>(this, host_.transportContext(), protocolType_,
                                                  cfg.isLinkEncryption(), tlsHostName_);
  report("create", 0);
  const uint64_t seq = nextRequestId();
  base::log(base::kLogInfo, "%s:%d sending login request(seq %lu) to server %s, instance id: %lu",
            kLinkEnvTag, envIndex_, static_cast<unsigned long>(seq),
            ip::addressToLogString(serverAddress_).c_str(),
            static_cast<unsigned long>(host_.instanceId()));
  host_.onLoginRequest(ip::addressToString(serverAddress_), seq, envIndex_);

  const int64_t params = host_.parameterHandle();
  heartbeatInterval_ = clampHeartbeatSeconds(cfg.getHeartbeatInterval());
  int keepAlive = config::kLinkKeepAliveTimeout.read(params);
  // A remotely delivered value overrides the local parameter; the clamp below then applies to
  // whichever was chosen.
  if (auto remote = commons::getConfigInt32(config::kLinkKeepAliveTimeout.key()))
    keepAlive = *remote;
  keepAliveTimeout_ = clampKeepAliveMs(keepAlive);
  base::log(base::kLogInfo, "%s:%d heartbeat interval: %d, timeout: %d", kLinkEnvTag, envIndex_,
            heartbeatInterval_, keepAliveTimeout_);
  bool withConfig = config::kLoginWithConfig.read(params);
  if (auto remote = commons::getConfigBool(config::kLoginWithConfig.key())) withConfig = *remote;
  // Tells the host which request form is in use, before the request goes out and can be answered.
  host_.setLoginWithConfig(withConfig);
  base::log(base::kLogInfo, "%s:%d send login request with %s protocol", kLinkEnvTag, envIndex_,
            withConfig ? "new" : "old");

  const uint64_t flags = loginRequestFlags(host_.connectionState() == 2);
  ::commons::packer pk;
  // Only the newer form carries properties, so only there does the server learn the heartbeat and
  // keep-alive settings.
  if (withConfig) {
    PyxLoginRequestV2Packet req;
    req.seq = seq;
    req.flags = flags;
    req.instanceId = host_.instanceId();
    req.userId = host_.userId();
    req.ticket = ticket_;
    req.properties[kLoginPropReserved] = "";
    req.properties[kLoginPropHeartbeatSeconds] = std::to_string(heartbeatInterval_);
    // Sent in whole seconds with the remainder dropped: 2500 ms goes out as "2", while the local
    // timer still uses 2500.
    req.properties[kLoginPropKeepAliveSeconds] = std::to_string(keepAliveTimeout_ / 1000);
    req.pack(pk);
  } else {
    PyxLoginRequestPacket req;
    req.seq = seq;
    req.flags = flags;
    req.instanceId = host_.instanceId();
    req.userId = host_.userId();
    req.ticket = ticket_;
    req.pack(pk);
  }
  // A request that failed to pack is not sent, and the new transport stays unconnected.
  if (!pk.ok()) return;
  // The login bytes travel with the connect call because send() refuses packets until the
  // transport is connected.
  transport_->connect(serverAddress_, std::span<const uint8_t>(pk.message(), pk.length()));
}

// Needs a connected transport but not a finished login. After a reset there is no transport at
// all, which gives the same not-connected error.
int PyxLinkEnv::send(const ::commons::packet& packet) {
  if (transport_ && transport_->connected()) return transport_->sendPacket(packet);
  base::log(base::kLogError, "%s:%d try to send request when connection is not ready...", kLinkEnvTag,
            envIndex_);
  return PyxLinkTransport::kErrorNotConnected;
}

int PyxLinkEnv::sendSyncData(const uint8_t* data, size_t length) {
  if (transport_ && transport_->connected()) return transport_->sendData(data, length);
  base::log(base::kLogError, "%s:%d try to send sync data when connection is not ready...", kLinkEnvTag,
            envIndex_);
  return PyxLinkTransport::kErrorNotConnected;
}

// Only sends the notice: the transport, timers and login state stay as they are until resetLink.
void PyxLinkEnv::sendLogout(uint64_t flag) {
  base::log(base::kLogInfo, "%s:%d send logout request with flag: %lu.", kLinkEnvTag, envIndex_,
            static_cast<unsigned long>(flag));
  PyxLogoutPacket p;
  p.flag = flag;
  send(p);
}

void PyxLinkEnv::SendNewTicket(const std::string& ticket) {
  // A ticket already in use causes no traffic and leaves a pending renewal's sequence number
  // valid.
  if (ticket == ticket_) return;
  // Stored before sending, so a later login request uses the new ticket even if the link is down
  // now.
  ticket_ = ticket;
  renewSeq_ = nextRequestId();
  base::log(base::kLogInfo, "%s:%d SendNewTicket seq:%ld", kLinkEnvTag, envIndex_,
            static_cast<long>(renewSeq_));
  PyxRenewTicketRequestPacket p;
  p.instanceId = host_.instanceId();
  p.seq = renewSeq_;
  p.userId = host_.userId();
  p.ticket = ticket;
  send(p);
}

// Taking the role sends a sync init right away, so call it with true once the link is connected;
// otherwise the init is dropped with a log line. Giving the role up sends nothing and just makes
// later sync fins be ignored.
void PyxLinkEnv::setSyncEnv(bool sync) {
  syncEnv_ = sync;
  if (!sync) {
    base::log(base::kLogInfo, "%s:%d is set to non-sync env, will ignore sync message", kLinkEnvTag,
              envIndex_);
    return;
  }
  base::log(base::kLogInfo, "%s:%d is set to sync env, will send init to establish sync link", kLinkEnvTag,
            envIndex_);
  PyxSyncInitPacket init(host_.sessionConfig().isSyncDecoupled());
  init.seq = nextRequestId();
  send(init);
  syncConnectedBefore_ = true;
}

// Returns the environment to a state from which startLogin can begin again. The sync role is not
// cleared here; that takes setSyncEnv(false).
void PyxLinkEnv::resetLink() {
  base::log(base::kLogInfo, "%s:%d reset link", kLinkEnvTag, envIndex_);
  // Dropped before the host hears of the sync abort, so anything it tries to send in response
  // fails as not connected instead of using the old link.
  transport_.reset();
  if (syncEnv_) {
    base::log(base::kLogInfo,
              "%s:%d is sync env, will notify sync abort due to reset link operation", kLinkEnvTag,
              envIndex_);
    host_.notifySyncAbort();
  }
  syncConnectedBefore_ = false;
  loggedIn_ = false;
  renewSeq_ = 0;
  loginStartTick_ = 0;
  lastReceiveTick_ = 0;
  // With a designated server the ticket and remaining attempts survive the reset; otherwise both
  // are cleared and have to come from the next startLogin.
  if (!designatedServer_) {
    loginAttemptsLeft_ = 0;
    ticket_.clear();
  }
  // onLoginSuccess starts a heartbeat only when no timer exists, so clearing it here lets the next
  // login ping at once and use a newly read interval.
  heartbeatTimer_.reset();
  keepAliveTimer_.reset();
}

void PyxLinkEnv::onLoginTimeout() {
  base::log(base::kLogInfo, "%s:%d link event login timeout err code: %d", kLinkEnvTag, envIndex_,
            kKeepAliveTimeoutReason);
  PyxLinkEvent event = makeEvent(kLoginTimeoutError, 0);
  // No answer arrived, so source_ may be empty or left from an earlier packet; the server that was
  // asked is named instead.
  event.source = event.destination;
  host_.onLoginTimeoutEvent(event);
}

// Runs once at login and then on every heartbeat. The ping's send result is ignored: if it could
// not go out, the timeout below still exposes the dead link.
void PyxLinkEnv::keepAlive() {
  base::log(base::kLogInfo, "%s:%d link connection keep alive, sending ping", kLinkEnvTag, envIndex_);
  PyxPingPacket ping;
  ping.first = kPingFirstValue;
  ping.clientTime = static_cast<uint64_t>(xpal_time_ms());
  ping.third = kPingThirdValue;
  send(ping);
  // An armed timeout is not restarted, so it counts from the first unanswered ping. With a 3 s
  // heartbeat and a 5 s timeout, a ping at 0 s sets the deadline to 5 s and the ping at 3 s does
  // not move it. Data at 4 s clears it, and the ping at 6 s sets a new deadline of 11 s.
  if (!keepAliveTimer_ && keepAliveTimeout_ > 0) {
    keepAliveTimer_ = std::make_unique<base::XpalTimer>(
        [this](uint64_t) {
          base::log(base::kLogError, "%s:%d link connection keep alive timeout......", kLinkEnvTag,
                    envIndex_);
          // The heartbeat goes first: the report may reset this env.
          heartbeatTimer_.reset();
          host_.onKeepAliveTimeout(envIndex_, serverAddress_);
        },
        keepAliveTimeout_, xpal_mpq_main(), true);
  }
  if (syncEnv_) host_.onSyncKeepAlive();
}

// Any packet of the messaging service or any raw data proves the link alive, not just a pong. The
// next ping arms the timeout again.
void PyxLinkEnv::onReceived() {
  lastReceiveTick_ = tickMs();
  keepAliveTimer_.reset();
}

void PyxLinkEnv::onLoginResponse(uint16_t uri, uint64_t seq, uint32_t code, uint64_t serverTs,
                                 const std::string* consoleConfig) {
  const std::string src = ip::addressToLogString(source_);
  const std::string dst = ip::addressToLogString(serverAddress_);
  if (uri == kUriLoginResponse) {
    base::log(base::kLogInfo,
              "%s:%d **login response V1 (seq %lu, code %d,  elapse %lu) from %s, and current "
              "dest server %s",
              kLinkEnvTag, envIndex_, static_cast<unsigned long>(seq), static_cast<int>(code),
              static_cast<unsigned long>(host_.elapsedMs()), src.c_str(), dst.c_str());
  } else {
    base::log(base::kLogInfo,
              "%s:%d **login response V2 (seq %lu, code %d, server ts %lu, elapse %lu) from %s, "
              "and current dest server %s",
              kLinkEnvTag, envIndex_, static_cast<unsigned long>(seq), static_cast<int>(code),
              static_cast<unsigned long>(serverTs), static_cast<unsigned long>(host_.elapsedMs()),
              src.c_str(), dst.c_str());
    // The server time is taken over even when the login itself was refused.
    host_.updateServerTime(serverTs);
    if (code == kLoginCodeNoConfig) {
      base::log(base::kLogError, "%s:%d there is no configuration on server, will try next!", kLinkEnvTag,
                envIndex_);
      // Leaves without an event: the host hears of neither success nor failure, and the
      // environment stays logged out.
      return;
    }
  }
  if (code != 0) {
    onLoginFailure(code);
    return;
  }
  const std::string config = consoleConfig ? *consoleConfig : std::string();
  // Must be read before onLoginSuccess, which sets loggedIn_; read afterwards it would always be
  // true and the configuration would never be applied. It also keeps a duplicate response from
  // applying the configuration twice.
  const bool wasLoggedIn = loggedIn_;
  onLoginSuccess();
  if (consoleConfig && !wasLoggedIn) handleConsoleConfig(config);
}

void PyxLinkEnv::onLoginFailure(uint32_t serverCode) {
  const int32_t code = loginCodeToError(serverCode);
  base::log(base::kLogInfo, "%s:%d link event err code: %d", kLinkEnvTag, envIndex_, code);
  // The event carries both codes, so server code 2 arrives as code -10009 with serverCode 2.
  host_.onLinkEvent(makeEvent(code, static_cast<int32_t>(serverCode)));
}

void PyxLinkEnv::onLoginSuccess() {
  // A repeated success response is dropped here, so one login yields one success event and one
  // heartbeat.
  if (loggedIn_) {
    base::log(base::kLogError, "%s:%d already loggedIn", kLinkEnvTag, envIndex_);
    return;
  }
  // Set before the host is told, so that it already sees this environment as logged in while
  // handling the event.
  loggedIn_ = true;
  if (!heartbeatTimer_) {
    keepAlive();
    // Widened before multiplying, since seconds times 1000 soon exceeds 16 bits: 120 s is 120000
    // ms.
    const uint32_t period = static_cast<uint32_t>(heartbeatInterval_) * 1000;
    if (period > 0) {
      heartbeatTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { keepAlive(); }, period,
                                                          xpal_mpq_main(), true);
    }
  }
  base::log(base::kLogInfo, "%s:%d link event err code: %d", kLinkEnvTag, envIndex_, 0);
  host_.onLinkEvent(makeEvent(0, 0));
}

void PyxLinkEnv::handleConsoleConfig(const std::string& text) {
  // The limiter gets the raw text before it is checked here, so it has to cope with empty or
  // invalid input itself.
  PyxQpsLimiter::instance()->applyConfig(text);
  commons::JsonValue doc;
  if (!doc.parseText(text) || !doc.isObject()) {
    base::log(base::kLogError, "%s:%d handleConsoleConfig failed, invalid json string: %s", kLinkEnvTag,
              envIndex_, text.c_str());
    return;
  }
  // All settings are read as strings. Missing ones mean zero or disabled, so a configuration that
  // omits a feature turns it off rather than keeping its earlier state.
  const std::string occupancy = memberText(doc, "presence.occupancy", "0");
  const std::string interval = memberText(doc, "presence.interval", "0");
  const std::string storage = memberText(doc, "storage.enabled", "false");
  const std::string channelSub = memberText(doc, "storage.channel_subscribe_enabled", "false");
  const std::string userSub = memberText(doc, "storage.user_subscribe_enabled", "false");
  const std::string lock = memberText(doc, "lock.enabled", "false");
  const std::string history = memberText(doc, "history.enabled", "false");
  int limit = 0;
  // A missing, zero or negative limit keeps the current maximum. The setter is a free function, so
  // the new limit is not confined to this environment.
  if (doc.tryGetInt("msg.length_limit", limit) && limit > 0) {
    setPyxMaxMessageLength(static_cast<uint32_t>(limit));
  }
  // Only the exact text "true" enables a flag; "True" or "1" counts as off. Numbers that do not
  // parse are passed on as 0.
  host_.applyConsoleConfig(parseDecimal(occupancy), parseDecimal(interval), storage == "true",
                           channelSub == "true", userSub == "true", lock == "true",
                           history == "true");
  base::log(base::kLogInfo,
            "%s:%d will apply console config with presence occupancy %s, interval %s, storage = "
            "%s, storage channel sub = %s, storage user sub = %s, lock = %s, history = %s",
            kLinkEnvTag, envIndex_, occupancy.c_str(), interval.c_str(), storage.c_str(),
            channelSub.c_str(), userSub.c_str(), lock.c_str(), history.c_str());
}

// ---- IPyxLinkObserver ----

void PyxLinkEnv::OnLinkReady(bool ready, const ip::sockaddr_t& address) {
  base::log(base::kLogInfo, "%s:%d OnLinkReady %d, address %s", kLinkEnvTag, envIndex_, ready ? 1 : 0,
            ip::addressToLogString(address).c_str());
  report("on_connect", ready ? 0 : 1);
  // A ready connection is not yet a login: loggedIn_ changes only when a successful response
  // arrives.
  if (ready) {
    base::log(base::kLogInfo, "%s:%d link connection is ready", kLinkEnvTag, envIndex_);
    return;
  }
  base::log(base::kLogInfo, "%s:%d link connection is not ready", kLinkEnvTag, envIndex_);
  // Cleared before onLinkDown, so a host that looks for a logged-in environment during that call
  // does not pick this one.
  loggedIn_ = false;
  if (syncEnv_) {
    base::log(base::kLogInfo, "%s:%d is sync env, will notify sync abort due to link disconnect",
              kLinkEnvTag, envIndex_);
  }
  host_.onLinkDown(envIndex_, serverAddress_);
}

bool PyxLinkEnv::onPacket(::commons::unpacker& up, uint16_t service, uint16_t uri,
                          const ip::sockaddr_t& address) {
  base::log(base::kLogDebug, "%s:%d receive packet uri %d", kLinkEnvTag, envIndex_, uri);
  if (service != kPyxService) {
    // Only the messaging service's own packets may drive the link and the
    // modules: a foreign service id with a known uri is not one of them.
    base::log(base::kLogWarning, "%s:%d drop packet of foreign service %d, uri %d", kLinkEnvTag, envIndex_,
              service, uri);
    return false;
  }
  // Has to precede dispatching. A login response makes its handler send the first ping and arm the
  // timeout, and clearing the timer afterwards would remove the one just armed.
  onReceived();
  source_ = address;
  if (handlers_->dispatch(nullptr, up, service, uri, false)) return true;
  // The text form of the sender is kept between packets and rebuilt only when the address bytes
  // differ, which spares formatting for a steady stream from one server. The flag covers the first
  // packet, when there is nothing to compare with.
  if (!hasSourceText_ || std::memcmp(&sourceTextOf_, &address, sizeof(address)) != 0) {
    sourceText_ = ip::addressToString(address);
    sourceTextOf_ = address;
    hasSourceText_ = true;
  }
  if (host_.dispatchPacket(up, service, uri, envIndex_, sourceText_)) return true;
  base::log(base::kLogWarning, "%s:%d receive unknown packet, uri: %d", kLinkEnvTag, envIndex_, uri);
  return false;
}

// Raw bytes bypass the handler table and leave source_ unchanged; the sender is passed along
// directly.
void PyxLinkEnv::onData(const uint8_t* data, size_t length, const ip::sockaddr_t& address) {
  onReceived();
  host_.onRawData(data, length, envIndex_, address);
}

void PyxLinkEnv::OnLinkError(int type, const ip::sockaddr_t& address) {
  base::log(base::kLogInfo, "%s:%d OnLinkError with error type %d, address %s", kLinkEnvTag, envIndex_,
            type, ip::addressToLogString(address).c_str());
  loggedIn_ = false;
  // Reported before onLinkDown, because a reset during that call would zero loginStartTick_ and
  // lose the elapsed time.
  report("on_error", type);
  // Copied because the host may reset this environment inside onLinkDown; the code after that call
  // relies only on the locals.
  const bool sync = syncEnv_;
  IPyxLinkEnvHost& host = host_;
  const uint8_t index = envIndex_;
  host.onLinkDown(index, serverAddress_);
  if (sync) {
    base::log(base::kLogInfo, "%s:%d is sync env, will notify sync abort due to link error", kLinkEnvTag,
              index);
  }
}

}  // namespace zorva::pyx
