/*
 * Runs the client side of a last-mile probe: it asks an access point for probe servers, connects
 * to a usable one over UDP and then runs one operation at a time, ping or bandwidth detection. The
 * order is start, wait for the observer's ready call, then a start of an operation; each such
 * start first stops the previous one. Incoming packets are dispatched by uri to handlers, which
 * filter by status and, for detection, by version before they tell the observer. A live request
 * timer means that the current request is still unanswered. Callbacks may destroy the client,
 * hence the weak checks on alive_.
 */
#include "rtc/network_quality/lastmile_test_client.h"

#include <algorithm>
#include <utility>

#include "ap/ap_protocol.h"
#include "ap/ap_rules.h"
#include "ap/domain_checker.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr const char* kLastmileClientTag = "[lastmile]";
// A ping frame adds 20 bytes: prefix 2, service 2, uri 2, seq 4, ts 8 and payload length 2. At
// 1400 the datagram carries 1420 bytes, within the 1452 that IPv6 leaves of a 1500-byte MTU.
constexpr uint32_t kLastmileMaxPingPayload = 1400;

uint64_t lastmileClientNow() { return commons::tickNowMs(); }

// The back-off of the request resend once `elapsed` ms have passed since the
// first send: none during the first 2 s.
uint64_t lastmileRequestBackoff(uint64_t elapsed) {
  // The longest limit is tested first, so 12000 ms gives 10000 and 2500 ms gives 2000.
  if (elapsed >= 30000) return 30000;
  if (elapsed >= 10000) return 10000;
  if (elapsed >= 2000) return 2000;
  return 0;
}

}  // namespace

const char* lastmileStatusName(uint32_t status) {
  switch (status) {
    case kLastmileNotReady:
      return "NotReady";
    case kLastmileReady:
      return "Ready";
    case kLastmilePingPong:
      return "PingPong";
    case kLastmileUplink:
      return "Uplink Detecting";
    case kLastmileDownlink:
      return "Downlink Detecting";
    case kLastmileDuallink:
      return "Duallink Detecting";
    default:
      return "Unknown";
  }
}

// Wires up the message handlers and signals but requests nothing; start() sends the first access
// point request. The handlers capture this, so the client must stay at one address.
LastmileTestClient::LastmileTestClient(LastmileClientEnvironment environment)
    : env_(std::move(environment)) {
  uris_.registerMessage<LastmileDetectionRes>(
      kLastmileResUri, [this](::commons::packet& m, void*, bool) {
        onResponse(static_cast<LastmileDetectionRes&>(m));
      });
  uris_.registerMessage<LastmileDetectionData>(
      kLastmileDataUri, [this](::commons::packet& m, void*, bool) {
        onData(static_cast<LastmileDetectionData&>(m));
      });
  uris_.registerMessage<LastmileDetectionStat>(
      kLastmileStatUri, [this](::commons::packet& m, void*, bool) {
        onStat(static_cast<LastmileDetectionStat&>(m));
      });
  uris_.registerMessage<LastmileDetectionPong>(
      kLastmilePongUri, [this](::commons::packet& m, void*, bool) {
        onPong(static_cast<LastmileDetectionPong&>(m));
      });
  if (env_.createApClient) apClient_ = env_.createApClient(this);
  if (env_.networkChanged != nullptr) {
    env_.networkChanged->connect(this, [this](bool, int, int) { onNetworkEvent(); });
  }
  if (env_.facilityChanged != nullptr) {
    env_.facilityChanged->connect(this, [this](int) { onNetworkEvent(); });
  }
  base::log(base::kLogInfo, "%s initialized ap list", kLastmileClientTag);
  // A configured list goes straight to the access point client; the default list is initialized
  // only when none is configured.
  if (!env_.apList.empty()) {
    if (apClient_) apClient_->SetDnsAddresses(env_.apList, env_.apPort);
  } else if (env_.initializeDefaultApList) {
    env_.initializeDefaultApList();
  }
}

// Timers, visitors and observers are detached before the objects that could call them are
// released, so no late callback reaches a partly destroyed client. The alive_ member itself goes
// after this body, which expires the weak pointers held by callers further up the stack.
LastmileTestClient::~LastmileTestClient() {
  *alive_ = false;
  stopDomainCheck();
  if (env_.domainChecker != nullptr) env_.domainChecker->removeVisitorEverywhere(this);
  sendTimer_.reset();
  requestTimer_.reset();
  if (apClient_) apClient_->SetVisitor(nullptr);
  apClient_.reset();
  if (transport_) transport_->SetObserver(nullptr);
  transport_.reset();
  disconnectAllSignals();
}

// ---- access points ----------------------------------------------------------------------

void LastmileTestClient::start() {
  // Everything from an earlier run is dropped before the new request, and the old transport loses
  // its observer first so it cannot report into the new run.
  sendTimer_.reset();
  requestTimer_.reset();
  if (transport_) transport_->SetObserver(nullptr);
  transport_.reset();
  status_ = kLastmileNotReady;
  packetSeq_ = 0;
  // startDetect increments before use, so the first request after a start carries version 1.
  version_ = 0;
  sendApRequest();
}

void LastmileTestClient::onNetworkEvent() {
  // A network or facility change matters only while an access point answer is awaited; once one
  // has been taken, the chosen server is kept.
  if (!waitingForAp_) return;
  if (apClient_) apClient_->StopRequest();
  sendApRequest();
}

void LastmileTestClient::sendApRequest() {
  // Set before the request goes out, so that a network event from now on stops it and sends a
  // fresh one.
  waitingForAp_ = true;
  addresses_.clear();
  ap::UniLbsRequest request;
  request.serviceIds = {kApServiceType};
  request.channelName = env_.clientId;
  request.detail[11] = env_.areaName;
  // A moved temporary, not a literal: GCC 12 at -O2 warns falsely about the
  // literal assignment's inlined replace.
  request.detail[14] = std::string("1");
  ::commons::packer pk;
  request.pack(pk);
  base::log(base::kLogInfo, "%s Send AP Request, service_id = %u", kLastmileClientTag,
            kApServiceType);
  apRequestTs_ = lastmileClientNow();
  if (!apClient_) return;
  apClient_->SendRequest(kApRequestUri, kApServiceType,
                         std::string(reinterpret_cast<const char*>(pk.message()), pk.length()),
                         std::string(), std::string(), -1);
}

void LastmileTestClient::OnPacket(transport::INetworkTransport* transport,
                                  const ap::AccessPointGenericResponse& response, bool* done) {
  // The caller may pass no done flag; the local one then takes the writes. The answer counts as
  // handled unless a branch below clears the flag to ask for a retry.
  bool scratch = true;
  bool& handled = done != nullptr ? *done : scratch;
  handled = true;
  if (response.body.empty() || response.serviceId != kApServiceType ||
      response.uri != ap::kUniLbsResponseUri) {
    return;
  }
  ap::UniLbsResponse lbs;
  {
    ::commons::unpacker up(response.body.data(), response.body.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    // The body has its own header, which must be consumed before the fields are read.
    if (!up.readHeader(service, uri)) return;
    lbs.unmarshall(up);
    if (!up.ok()) {
      base::log(base::kLogWarning, "%s ap answer does not parse", kLastmileClientTag);
      return;
    }
  }
  ap::ApTransportInfo info;
  // Without a transport, info keeps its defaults; the event then gets no transport info, while the
  // log line below still has values to print.
  if (transport != nullptr) {
    info.remote = *transport->GetRemoteAddress();
    info.linkType = transport->GetLinkType();
  }
  if (env_.reportApEvent) {
    ap::ApResponse record;
    ap::fillApResponseEvent(&record, lbs, response, transport != nullptr ? &info : nullptr);
    // The report hook may destroy this client, so nothing of it is touched afterwards unless the
    // weak pointer still holds.
    const std::weak_ptr<bool> alive = alive_;
    env_.reportApEvent(record);
    if (alive.expired()) return;
  }
  // Joins both parts into one number: service type 2 with error 5 gives 20005, and service type 0
  // leaves the error code as it is.
  const uint32_t code = response.errorServiceType * 10000 + response.errorCode;
  // Both conditions are needed for a retry; a smaller code, or one without this detail entry, ends
  // in the plain failure branch below and stays handled.
  if (lbs.detail.count(14) != 0 && code >= 1000) {
    base::log(base::kLogWarning, "%s ap return with unknown error code: %d, will retry",
              kLastmileClientTag, static_cast<int>(code));
    handled = false;
    return;
  }
  if (code != 0) {
    base::log(base::kLogWarning, "%s ap failed with code %d", kLastmileClientTag,
              static_cast<int>(code));
    return;
  }
  if (lbs.servers.empty()) {
    base::log(base::kLogWarning, "%s ap return with no address", kLastmileClientTag);
    handled = false;
    return;
  }
  // A late or repeated answer is reported above but must not replace a server already in use.
  if (status_ != kLastmileNotReady) return;
  waitingForAp_ = false;
  ap::convertEdgeServiceAddresses(&addresses_, lbs.servers, lbs.ticket);
  std::string list;
  for (const ap::ApServerRecord& r : addresses_) {
    list += ip::addressToString(ip::parseAddress(r.address, static_cast<uint16_t>(r.port)));
    list += ", ";
  }
  base::log(base::kLogInfo, "[lastmile/%c] ap %s return with %zu address: %s",
            ap::isStreamLinkType(info.linkType) ? 't' : 'u',
            ip::addressToString(info.remote).c_str(), addresses_.size(), list.c_str());
  // The server list was not empty, so nothing survived the conversion; the log names the address
  // family against the one the network prefers.
  if (addresses_.empty()) {
    const bool v4 = !env_.prefersIpv4 || env_.prefersIpv4();
    base::log(base::kLogWarning, "%s ap return with %zu %s addresses but network is %s",
              kLastmileClientTag, lbs.servers.size(), v4 ? "ipv6" : "ipv4", v4 ? "ipv4" : "ipv6");
    return;
  }
  bool blocked = false;
  for (const ap::ApServerRecord& record : addresses_) {
    if (env_.domainChecker != nullptr) {
      // Each address is queried before its state is read, and the loop ends at the first ready
      // one. With A pending, B ready and C behind them, B is used and C is never queried.
      env_.domainChecker->queryDns(this, record.address);
      if (!env_.domainChecker->isReady(record.address)) {
        blocked = true;
        continue;
      }
    }
    // A copy, so the record stays valid whatever happens to addresses_, which a new request
    // clears.
    const ap::ApServerRecord chosen = record;
    if (!useAddress(chosen)) return;
    base::log(base::kLogWarning, "%s connect with address %s:%u", kLastmileClientTag,
              chosen.address.c_str(), chosen.port);
    // The result arrives in OnConnect.
    transport_->Connect(server_, ip::sockaddr_t{});
    return;
  }
  // Reached only if no address was usable. Whichever comes first decides: a DNS notice connects,
  // the timer asks for a new list.
  if (blocked && env_.domainChecker != nullptr) {
    base::log(base::kLogInfo, "%s blocked by domain check, will continue when DNS is ready",
              kLastmileClientTag);
    env_.domainChecker->addVisitor(this, [this](const std::string& a) { onDnsReady(a); });
    domainVisitorRegistered_ = true;
    // A running timer is kept, so another blocked answer does not extend the wait.
    if (!domainCheckTimer_) {
      domainCheckTimer_ = std::make_unique<base::XpalTimer>(
          [this](uint64_t) { onDomainCheckTimeout(); }, kDomainCheckWaitMs, xpal_mpq_main(), true);
    }
  }
}

// Makes the record the current server and replaces the transport, without connecting it. server_
// and ticket_ outlive this step: isReady reconnects to that address, dataPayloadBound reads its
// family, and startDetect sends the ticket.
bool LastmileTestClient::useAddress(const ap::ApServerRecord& record) {
  server_ = ip::parseAddress(record.address, static_cast<uint16_t>(record.port));
  ticket_ = record.ticket;
  status_ = kLastmileReady;
  if (transport_) transport_->SetObserver(nullptr);
  transport_.reset();
  if (env_.createUdpTransport) transport_ = env_.createUdpTransport(this);
  if (!transport_) {
    base::log(base::kLogWarning, "%s failed to create transport", kLastmileClientTag);
    return false;
  }
  return true;
}

void LastmileTestClient::onDnsReady(const std::string& address) {
  // The notice may concern an address that is not in the current list, for instance after a new
  // request has cleared it; such a notice is ignored.
  const auto it = std::find_if(addresses_.begin(), addresses_.end(),
                               [&](const ap::ApServerRecord& r) { return r.address == address; });
  if (it == addresses_.end()) return;
  const ap::ApServerRecord chosen = *it;
  if (!useAddress(chosen)) return;
  base::log(base::kLogInfo, "%s connect with address %s", kLastmileClientTag, address.c_str());
  // Ends the wait, so that neither a further DNS notice nor the timeout disturbs the chosen
  // server.
  stopDomainCheck();
  transport_->Connect(server_, ip::sockaddr_t{});
}

void LastmileTestClient::onDomainCheckTimeout() {
  base::log(base::kLogWarning, "%s domain check timeout, will request ap again",
            kLastmileClientTag);
  stopDomainCheck();
  sendApRequest();
}

void LastmileTestClient::stopDomainCheck() {
  // The flag makes repeated calls harmless: the visitor is removed only if it was added.
  if (domainVisitorRegistered_ && env_.domainChecker != nullptr) {
    env_.domainChecker->removeVisitor(this);
  }
  domainVisitorRegistered_ = false;
  domainCheckTimer_.reset();
}

void LastmileTestClient::OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int) {
  base::log(base::kLogInfo, "%s waiting for response timeout, size %zu", kLastmileClientTag,
            servers.size());
  // A timeout is only reported; status and pending request stay as they are.
  if (!env_.reportApEvent) return;
  ap::ApResponse record;
  ap::setApWaitingTimeoutEvent(&record, servers);
  env_.reportApEvent(record);
}

// ---- transport --------------------------------------------------------------------------

void LastmileTestClient::OnConnect(transport::INetworkTransport*, bool ok) {
  // A failed connect leaves the observer without its ready call. The status has been Ready since
  // useAddress, so this call, not the status, tells the observer that packets can flow.
  if (!ok) {
    base::log(base::kLogWarning, "%s transport connect failed", kLastmileClientTag);
    return;
  }
  if (observer_ != nullptr) observer_->onDetectionReady();
}

void LastmileTestClient::OnError(transport::INetworkTransport*, int) {
  base::log(base::kLogWarning, "%s transport on error", kLastmileClientTag);
}

void LastmileTestClient::OnPacket(transport::INetworkTransport*, ::commons::unpacker& up,
                                  uint16_t service, uint16_t uri) {
  // Packets of other services are dropped before the received count.
  if (service != kLastmileService) return;
  ++received_;
  uris_.dispatch(this, up, uri, false);
}

// More than a query: when the transport exists but is not connected, it also starts another
// connect. Callers skip the current send and try again on their next tick.
bool LastmileTestClient::isReady() {
  if (!transport_) return false;
  if (transport_->IsConnected()) return true;
  transport_->Connect(server_, ip::sockaddr_t{});
  base::log(base::kLogError, "%s socket not ready", kLastmileClientTag);
  return false;
}

bool LastmileTestClient::send(const ::commons::packet& message) {
  if (!transport_) return false;
  // Counts attempts, including those the transport then refuses.
  ++sent_;
  return transport_->SendPacket(message) >= 0;
}

uint32_t LastmileTestClient::dataPayloadBound() const {
  // Gives 1436 bytes for an IPv6 server and 1456 otherwise.
  return server_.sa.sa_family == AF_INET6 ? kLastmileDataPayloadV6 : kLastmileDataPayloadV4;
}

// ---- operations -------------------------------------------------------------------------

bool LastmileTestClient::stop() {
  // Ends any operation and returns to Ready. The version stays; the next startDetect raises it,
  // which makes answers to the old request stale. False means there is no server yet, and the
  // status is left alone.
  sendTimer_.reset();
  requestTimer_.reset();
  packetSeq_ = 0;
  if (status_ >= kLastmileReady && status_ <= kLastmileDuallink) {
    status_ = kLastmileReady;
    return true;
  }
  return false;
}

void LastmileTestClient::startSendTimer(uint32_t intervalMs, std::function<void()> tick) {
  // Assigning the new timer destroys the old one, so pings and uplink data never run side by side.
  sendTimer_ = std::make_unique<base::XpalTimer>([tick = std::move(tick)](uint64_t) { tick(); },
                                                 intervalMs, xpal_mpq_main(), true);
}

int LastmileTestClient::startPingPong(uint32_t intervalMs, uint32_t payloadBytes) {
  // Arguments are checked before stop, so a refused call leaves a running operation untouched. -2
  // stands for bad arguments, -3 for no server yet.
  if (intervalMs < 2 || payloadBytes > kLastmileMaxPingPayload) return -2;
  stop();
  if (status_ != kLastmileReady) return -3;
  status_ = kLastmilePingPong;
  pingCount_ = 0;
  pingPayload_ = payloadBytes;
  // The first ping leaves at once instead of after one interval.
  sendPing();
  const std::weak_ptr<bool> alive = alive_;
  // Ping has no request to be answered, so success is announced locally. The observer may stop or
  // destroy the client in this call, and then no timer may be started.
  notifyResponse(0, nullptr);
  if (alive.expired() || status_ != kLastmilePingPong) return 0;
  startSendTimer(intervalMs, [this] { sendPing(); });
  return 0;
}

void LastmileTestClient::sendPing() {
  if (!isReady()) return;
  LastmileDetectionPing ping;
  // Taken only after the ready check, so ticks without a connection leave no gaps that would look
  // like lost pings.
  ping.seq = packetSeq_++;
  ping.ts = lastmileClientNow();
  ping.payload.assign(pingPayload_, '\0');
  send(ping);
  ++pingCount_;
}

int LastmileTestClient::startDetect(uint32_t downlinkKbps, uint32_t durationMs,
                                    uint32_t uplinkParam) {
  stop();
  if (status_ != kLastmileReady) return -3;
  // Each request gets its own version; replies that carry another one are dropped by
  // currentVersion.
  ++version_;
  LastmileDetectionReq request;
  request.version = version_;
  request.downlinkKbps = downlinkKbps;
  request.downlinkDurationMs = durationMs;
  request.ticket = ticket_;
  request.uplinkParam = uplinkParam;
  request.ts = lastmileClientNow();
  // The request is kept even if it cannot be sent now; the timer delivers it once the transport is
  // connected.
  if (isReady()) send(request);
  pendingRequest_ = request;
  requestFirstTs_ = request.ts;
  // Already due, so the first tick may resend at once.
  requestNextTs_ = request.ts;
  requestTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) {
    onRequestTick(lastmileClientNow());
  }, kRequestTickMs, xpal_mpq_main(), true);
  return 0;
}

void LastmileTestClient::onRequestTick(uint64_t now) {
  // A tick without a connection leaves the due time alone, so the request goes out on the first
  // tick after the connection is up.
  if (!isReady() || now < requestNextTs_) return;
  const uint64_t backoff = lastmileRequestBackoff(now - requestFirstTs_);
  // During the first 2 s the due time does not move and every tick resends. A resend at 2500 ms
  // sets the next one to 4500 ms at the earliest; from 10 s on the gap is 10 s, from 30 s on it is
  // 30 s.
  if (backoff != 0) requestNextTs_ = now + backoff;
  pendingRequest_.version = version_;
  pendingRequest_.ts = now;
  send(pendingRequest_);
}

int LastmileTestClient::startUplinkBwe(uint32_t param, uint32_t intervalMs,
                                       uint32_t bytesPerInterval) {
  if (param < 2 || intervalMs < 2) return -2;
  // Zero rate and duration ask for no downlink. startDetect leaves the status at Ready, so the
  // operation's status is set only after it succeeds.
  const int rc = startDetect(0, 0, param);
  if (rc != 0) return rc;
  status_ = kLastmileUplink;
  uplinkIntervalMs_ = intervalMs;
  uplinkBytesPerInterval_ = bytesPerInterval;
  // Zero marks that nothing has been sent yet, which gives the first round the full interval
  // budget.
  uplinkLastSendTs_ = 0;
  return 0;
}

int LastmileTestClient::startDownlinkBwe(uint32_t kbps, uint32_t durationMs) {
  const int rc = startDetect(kbps, durationMs, 0);
  if (rc != 0) return rc;
  status_ = kLastmileDownlink;
  return 0;
}

void LastmileTestClient::notifyResponse(uint32_t result, const LastmileValueMap* detail) {
  // Cleared before the callback, even if the status check then suppresses it: the request is
  // answered and must not be resent.
  requestTimer_.reset();
  if (status_ < kLastmilePingPong || status_ > kLastmileDuallink) return;
  if (observer_ != nullptr) observer_->onDetectionResponse(status_ - 2, result, detail);
}

void LastmileTestClient::sendUplinkDetectionData() {
  if (status_ != kLastmileUplink && status_ != kLastmileDuallink) {
    base::log(base::kLogWarning, "%s Invalid status to detect uplink, %d", kLastmileClientTag,
              static_cast<int>(status_));
    return;
  }
  // The first call starts the timer, whose ticks come back here. It starts even without a
  // connection, so sending begins on the first tick that finds one.
  if (!sendTimer_) startSendTimer(uplinkIntervalMs_, [this] { sendUplinkDetectionData(); });
  if (!isReady()) return;
  const uint64_t now = lastmileClientNow();
  uint32_t budget = uplinkBytesPerInterval_;
  if (uplinkLastSendTs_ != 0) {
    const uint64_t elapsed = now - uplinkLastSendTs_;
    // The budget follows the real time since the last round. At 1000 bytes per 10 ms, 13 ms give
    // 13 * 100 = 1300 bytes; the division drops fractions, so 1005 bytes per 10 ms also count as
    // 100 per ms. Beyond 100 ms the budget stays at one interval, so a stall is not made up with a
    // burst.
    if (elapsed < 101) {
      budget = static_cast<uint32_t>(elapsed) * (uplinkBytesPerInterval_ / uplinkIntervalMs_);
    } else {
      base::log(base::kLogError,
                "[lastmile][LastmileTestClient::%s] Error! deltaTs[%lu] out of range! "
                "uplinkLastSendTs_[%lu] curSendTs[%ld]",
                "sendUplinkDetectionData", static_cast<unsigned long>(elapsed),
                static_cast<unsigned long>(uplinkLastSendTs_), static_cast<long>(now));
    }
  }
  // Each packet stays within one unfragmented datagram, so that one lost
  // fragment never loses a whole packet and inflates the measured loss.
  const uint32_t bound = dataPayloadBound();
  LastmileDetectionData data;
  data.version = version_;
  for (;;) {
    // A budget of 3000 with a bound of 1456 gives packets of 1456, 1456 and 88 bytes; 2912 gives
    // two full ones and no empty third. A budget of 0 still sends one packet with an empty
    // payload.
    const uint32_t size = std::min(budget, bound);
    data.seq = packetSeq_++;
    data.payload.assign(size, '\0');
    send(data);
    sentDataSizes_.push_back(size);
    budget -= size;
    if (budget == 0 || size < bound) break;
  }
  uplinkLastSendTs_ = now;
}

// ---- handlers ---------------------------------------------------------------------------

bool LastmileTestClient::currentVersion(uint32_t version, const char* what) {
  // Only an exact match passes, so replies to an earlier request cannot enter the current
  // measurement.
  if (version == version_) return true;
  base::log(base::kLogInfo, "%s ignore %s old version %u, current is %u", kLastmileClientTag, what,
            version, version_);
  return false;
}

void LastmileTestClient::onResponse(const LastmileDetectionRes& m) {
  if (!currentVersion(m.version, "response")) return;
  if (status_ != kLastmileUplink && status_ != kLastmileDownlink && status_ != kLastmileDuallink) {
    base::log(base::kLogWarning, "%s ignore response with status: %s", kLastmileClientTag,
              lastmileStatusName(status_));
    return;
  }
  base::log(base::kLogInfo, "%s onDetectionResponse with code %u, ver %u", kLastmileClientTag,
            m.code, m.version);
  const std::weak_ptr<bool> alive = alive_;
  switch (m.code) {
    case 0:
    case 3:
      // An uplink response counts only while the request is unanswered, so answers to resends do
      // nothing. A downlink is not confirmed here; its first data packet does that in
      // admitMeasurement.
      if (status_ == kLastmileDuallink || (status_ == kLastmileUplink && requestTimer_)) {
        sendUplinkDetectionData();
        // Last, because the observer may destroy the client during the call.
        notifyResponse(0, nullptr);
      }
      return;
    case 1:
      notifyResponse(1, nullptr);
      break;
    case 2:
      notifyResponse(2, nullptr);
      break;
    case 4: {
      // Only entry 0 is passed on, in a local map that the observer must not keep a pointer to.
      // Server code 4 becomes result 3, while codes not listed here become result 4.
      LastmileValueMap detail;
      const auto it = m.detail.find(0);
      if (it != m.detail.end()) detail[0] = it->second;
      notifyResponse(3, &detail);
      break;
    }
    default:
      notifyResponse(4, nullptr);
      break;
  }
  if (alive.expired()) return;
  // A stop from inside the callback already left the status at "Ready".
  if (status_ != kLastmileNotReady) status_ = kLastmileReady;
  sendTimer_.reset();
}

// Shared gate for data and stat packets: current version, matching or dual status. If the response
// was lost, the first measurement stands in for it and reports success to the observer.
bool LastmileTestClient::admitMeasurement(uint32_t version, const char* what, uint32_t status) {
  if (!currentVersion(version, what)) return false;
  if (status_ != status && status_ != kLastmileDuallink) {
    base::log(base::kLogWarning, "%s ignore %s with status: %s", kLastmileClientTag, what,
              lastmileStatusName(status_));
    return false;
  }
  // The first measurement answers the request.
  if (!requestTimer_) return true;
  const std::weak_ptr<bool> alive = alive_;
  notifyResponse(0, nullptr);
  // True promises only that the client still exists; the observer may have changed the status
  // meanwhile.
  return !alive.expired();
}

void LastmileTestClient::onData(const LastmileDetectionData& m) {
  if (!admitMeasurement(m.version, "data", kLastmileDownlink)) return;
  // In dual mode, data arriving before any response also starts the uplink side.
  if (status_ == kLastmileDuallink && !sendTimer_) sendUplinkDetectionData();
  if (observer_ != nullptr) {
    observer_->onDetectionData(m.seq, static_cast<uint16_t>(m.payload.size()));
  }
}

void LastmileTestClient::onStat(const LastmileDetectionStat& m) {
  if (!admitMeasurement(m.version, "stat", kLastmileUplink)) return;
  // The status is checked again because the callback inside admitMeasurement may have stopped the
  // uplink, and sending must not start then.
  if (!sendTimer_ && (status_ == kLastmileUplink || status_ == kLastmileDuallink)) {
    sendUplinkDetectionData();
  }
  if (observer_ != nullptr) {
    observer_->onDetectionStat(m.seq, m.value(kLastmileStatTxPackets),
                               m.value(kLastmileStatRxPackets), m.value(kLastmileStatRxKbps));
  }
}

void LastmileTestClient::onPong(const LastmileDetectionPong& m) {
  // Pongs carry no version, so the status alone decides whether one is accepted.
  if (status_ != kLastmilePingPong) {
    base::log(base::kLogInfo, "%s ignore pong in %d status", kLastmileClientTag,
              static_cast<int>(status_));
    return;
  }
  if (observer_ != nullptr) {
    observer_->onDetectionPong(m.seq, m.sendTs, m.serverTs,
                               static_cast<uint16_t>(m.payload.size()));
  }
}

}  // namespace zorva::rtc
