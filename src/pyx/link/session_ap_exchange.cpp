#include "pyx/link/session_ap_exchange.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "ap/ap_protocol.h"
#include "ap/ap_records.h"
#include "base/address.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "pyx/core/config_keys.h"
#include "ap/ap_edge_packets.h"
#include "transport/network_transport.h"
#include "transport/stream_transport.h"
#include "xpal/xpal.h"

namespace zorva::pyx {

namespace {

constexpr char kApExchangeTag[] = "[pyx-session]";

// Details keys of an edge answer.
constexpr uint32_t kDetailWanIp = 1;
constexpr uint32_t kDetail2 = 2;
constexpr uint32_t kDetailAreaCode = 3;
constexpr uint32_t kDetail5 = 5;
constexpr uint32_t kDetailVid = 8;
constexpr uint32_t kDetailArea = 9;
constexpr uint32_t kDetailRetry = 14;
constexpr uint32_t kDetailNoWanIp = 505;
constexpr uint32_t kRetryCodeFloor = 1000;

// Operations and reasons of the link state changes made here.
constexpr uint8_t kOpNetworkChange = 9;
constexpr uint8_t kReasonNetworkChange = 32;
constexpr uint8_t kOpRelogin = 5;
constexpr uint8_t kReasonRelogin = 8;

// Network types: 0 is "no network".
constexpr int kNetworkNone = 0;
constexpr int kNetworkAny = 1;

std::string packToBody(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  if (!pk.ok() || pk.length() == 0) return {};
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

// An inner message as the access point carries it: length prefix, header,
// body.
bool decodeInner(const std::string& body, ::commons::packet& message) {
  ::commons::unpacker up(body.data(), body.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri)) return false;
  message.unmarshall(up);
  return up.ok();
}

const std::string* detail(const ap::ApDetailMap& details, uint32_t key) {
  auto it = details.find(key);
  return it == details.end() ? nullptr : &it->second;
}

}  // namespace

IPyxSessionApHost::~IPyxSessionApHost() = default;

int32_t apCodeToError(uint32_t code) {
  switch (code) {
    case 5:
    case 11:
    case 14:
      return -10003;
    case 9:
    case 12:
    case 15:
      return -10005;
    case 10:
    case 13:
      return -10009;
    case 19:
      return -10010;
    case 23:
      return -10016;
    default:
      return -10012;
  }
}

std::vector<PyxEdgeServerRecord> toServerEntries(
    const std::vector<ap::EdgeServiceAddress>& addresses, const std::string& ticket) {
  std::vector<PyxEdgeServerRecord> out;
  for (const auto& a : addresses) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ip.size() == 4) {
      inet_ntop(AF_INET, a.ip.data(), text, sizeof text);
    } else if (a.ip.size() == 16) {
      inet_ntop(AF_INET6, a.ip.data(), text, sizeof text);
    } else {
      continue;
    }
    out.push_back(PyxEdgeServerRecord{text, a.port, ticket});
  }
  return out;
}

PyxSessionApExchange::PyxSessionApExchange(IPyxSessionApHost& host,
                                           ap::IAccessPointClient* apClient)
    : host_(host), apClient_(apClient) {
  if (apClient_) apClient_->SetVisitor(this);
}

PyxSessionApExchange::~PyxSessionApExchange() {
  networkChangeTimer_.reset();
  if (apClient_) apClient_->SetVisitor(nullptr);
  if (localApClient_) localApClient_->SetVisitor(nullptr);
}

void PyxSessionApExchange::initializeApList(bool force) {
  base::log(base::kLogInfo, "%s initialize ap list", kApExchangeTag);
  host_.initializeApList(force);
}

void PyxSessionApExchange::applyRegApAddress() {
  const std::string key = config::kRegApAddress.key();
  const std::string v = commons::readConfigValueAny(key);
  if (!v.empty()) {
    const std::string json = "{\"pyx.reg_ap_address\":" + v + "}";
    // The remote text is spliced into an object: it must not add members of
    // its own (a remote value could otherwise switch other settings).
    const commons::JsonValue parsed(json);
    const bool oneMember = parsed.isObject() && parsed.arraySize() == 1;
    if (!oneMember || host_.applyContextParameters(parsed.toString()) != 0) {
      base::log(base::kLogWarning, "%s tds value with syntax error, will ignore tds!", kApExchangeTag);
    } else {
      base::log(base::kLogInfo, "%s will use tds config as reg ap address: %s", kApExchangeTag, v.c_str());
    }
  } else {
    base::log(base::kLogInfo, "%s no tds config for reg ap address, check private config", kApExchangeTag);
  }
  const int64_t params = host_.apParameterHandle();
  const std::string hostName = commons::readParamLeadingString(key, params);
  if (hostName.empty()) {
    base::log(base::kLogInfo,
              "%s no private config for reg ap address, use dns or predefined ap address", kApExchangeTag);
    return;
  }
  const uint32_t port = commons::readParamTrailingNumber(key, params);
  if (apClient_) apClient_->SetDnsAddresses({hostName}, static_cast<uint16_t>(port));
}

ap::IAccessPointClient* PyxSessionApExchange::requestClient() {
  if (localApClient_) return localApClient_.get();
  // The local client arrives with the local configuration, which sends.
  if (host_.isLocalApConfigInUse()) return nullptr;
  return apClient_;
}

void PyxSessionApExchange::refetchEdgeAddresses() {
  edgeRequestStartMs_ = xpal_tick_now();
  const std::string userId = host_.apUserId();
  base::log(base::kLogInfo, "%s request edge address, with user id: %s", kApExchangeTag,
            base::maskString(userId).c_str());
  apResponseCount_ = 0;

  ap::UniLbsRequest request;
  request.serviceIds = {kPyxApServiceType};
  request.token = host_.apEffectiveAppId();
  request.channelName = userId;
  request.uid = static_cast<uint32_t>(edgeRequestStartMs_);
  const std::string appId = host_.apConfiguredAppId();
  request.detail = {{12, "1"},
                    {11, host_.apAreaName()},
                    {14, "1"},
                    {ap::kApEdgeDetailAppId, appId},
                    {ap::kApEdgeDetailProduct, ap::kApEdgeProductName}};
  const std::string body = packToBody(request);

  host_.emitEdgeRequest(static_cast<int32_t>(edgeRequestStartMs_));
  ap::IAccessPointClient* client = requestClient();
  if (!client) return;
  client->SendRequest(ap::kUniLbsRequestUri, kPyxApServiceType, body, appId, host_.apSessionId(),
                      -1);
}

int PyxSessionApExchange::renewToken(const std::string& token) {
  base::log(base::kLogInfo, "%s pyx renew token to refresh the pyx service", kApExchangeTag);
  ap::ApEdgeRequestPacket request;
  request.serviceIds = {ap::kApEdgeMessagingServiceId};
  request.ts = static_cast<uint32_t>(xpal_tick_now());
  request.token = token;
  request.user = host_.apUserId();
  const std::string appId = host_.apConfiguredAppId();
  request.details = {{ap::kApEdgeDetailAppId, appId}, {ap::kApEdgeDetailProduct, ap::kApEdgeProductName}};

  host_.emitRenewToken(host_.apEffectiveAppId());
  const std::string body = packToBody(request);
  ap::IAccessPointClient* client = requestClient();
  if (client) {
    client->SendRequest(ap::kUriApEdgeRequest, kPyxApServiceType, body, appId, host_.apSessionId(), -1);
  }
  return 0;
}

void PyxSessionApExchange::OnPacket(::transport::INetworkTransport* transport,
                                    const ap::AccessPointGenericResponse& response, bool* done) {
  if (response.body.empty() || response.serviceId != kPyxApServiceType) return;
  if (response.uri == ap::kUniLbsResponseUri) {
    onEdgeResponse(transport, response, done);
  } else if (response.uri == ap::kUriApEdgeResponse) {
    onRefreshTicketResponse(response);
  }
}

void PyxSessionApExchange::onEdgeResponse(::transport::INetworkTransport* transport,
                                          const ap::AccessPointGenericResponse& response,
                                          bool* done) {
  ap::UniLbsResponse lbs;
  if (!decodeInner(response.body, lbs)) {
    base::log(base::kLogError, "%s ap response cannot be read, continue ap request...", kApExchangeTag);
    if (done) *done = false;
    return;
  }
  const uint32_t code = response.errorServiceType * 10000 + response.errorCode;
  const bool tcp = transport && ::transport::isTcpLinkType(transport->GetLinkType());
  // The record carries the address itself (the event reporter sends it);
  // only the log line masks it.
  const std::string apAddress = transport && transport->GetRemoteAddress()
                                    ? ip::addressToString(*transport->GetRemoteAddress())
                                    : std::string();
  const uint64_t now = xpal_tick_now();
  base::log(base::kLogInfo,
            "%s ap-%c response from %s with error code: %d, uid %u, service type: %d, server ts: "
            "%lu, elapsed ms form ap start request: %lu.",
            kApExchangeTag, tcp ? 't' : 'u', ip::addressToLogString(apAddress).c_str(),
            static_cast<int>(code), lbs.uid,
            static_cast<int>(response.serviceId), static_cast<unsigned long>(response.serverTs),
            static_cast<unsigned long>(now - edgeRequestStartMs_));

  PyxApResponseRecord record;
  stampRequest(record, now);
  record.apAddress = apAddress;
  record.apTransport = tcp ? 2 : 1;
  record.responseCode = code;
  record.serverTs = response.serverTs;
  record.restricted = lbs.lbsFlag != 0;

  host_.storeTicket(lbs.ticket);
  record.servers = toServerEntries(lbs.servers, lbs.ticket);

  if (detail(lbs.detail, kDetailRetry) && code >= kRetryCodeFloor) {
    base::log(base::kLogInfo, "%s ap response with retry error code, continue ap request...", kApExchangeTag);
    if (done) *done = false;
    record.code = kPyxApKeepAsking;
    host_.emitApResponse(record);
    return;
  }
  if (code != 0) {
    base::log(base::kLogError,
              "%s ap response with error %d, abort connection, abort ap request...", kApExchangeTag,
              static_cast<int>(code));
    const int32_t error = apCodeToError(code);
    record.code = -error;
    host_.emitApResponse(record);
    host_.stopLoginTimers();
    host_.onLoginRegistrarFailed(error);
    return;
  }
  if (record.servers.empty()) {
    base::log(base::kLogWarning, "%s ap response with empty address, continue ap request...", kApExchangeTag);
    if (done) *done = false;
    record.code = kPyxApKeepAsking;
    host_.emitApResponse(record);
    return;
  }

  record.detail5 = detail(lbs.detail, kDetail5) != nullptr;
  const std::string* wan = detail(lbs.detail, kDetailWanIp);
  if (!detail(lbs.detail, kDetailNoWanIp) && wan && !wan->empty()) {
    record.wanIp = ip::canonicalIpString(*wan);
    if (std::find(wanIps_.begin(), wanIps_.end(), record.wanIp) == wanIps_.end()) {
      wanIps_.push_back(record.wanIp);
    }
    record.multipleWanIps = wanIps_.size() > 1;
  }
  if (const std::string* d2 = detail(lbs.detail, kDetail2); d2 && !d2->empty()) {
    record.detail2 = *d2;
  }
  std::string serverTexts;
  for (const auto& s : record.servers) {
    serverTexts += ip::addressToLogString(ip::parseAddress(s.ip, s.port)) + ", ";
  }
  const std::string wanLog = ip::addressToLogString(record.wanIp);
  base::log(base::kLogInfo, "%s ap response with %zu server: %s, wan ip %s", kApExchangeTag,
            record.servers.size(), serverTexts.c_str(), wanLog.c_str());

  record.count = ++apResponseCount_;
  record.code = 0;
  if (const std::string* area = detail(lbs.detail, kDetailAreaCode); area && *area == "CN") {
    record.areaCn = true;
  }
  if (const std::string* vidText = detail(lbs.detail, kDetailVid);
      vidText && !vidText->empty() && host_.contextVid() == 0) {
    uint32_t vid = 0;
    const auto [end, ec] = std::from_chars(vidText->data(), vidText->data() + vidText->size(), vid);
    if (ec == std::errc() && end == vidText->data() + vidText->size()) host_.storeVid(vid);
  }
  if (const std::string* area = detail(lbs.detail, kDetailArea); area && !area->empty()) {
    record.area = *area;
  }
  record.vid = host_.contextVid();
  host_.emitApResponse(record);
  host_.onApServers(record);
}

void PyxSessionApExchange::onRefreshTicketResponse(const ap::AccessPointGenericResponse& response) {
  const uint32_t code = response.errorServiceType * 10000 + response.errorCode;
  if (code == 0) {
    ap::ApEdgeResponsePacket packet;
    if (!decodeInner(response.body, packet)) {
      base::log(base::kLogError, "%s renew token response cannot be read", kApExchangeTag);
      return;
    }
    host_.storeTicket(packet.ticket);
    host_.renewLinkTicket(packet.ticket);
    return;
  }
  base::log(base::kLogError, "%s renew token with error %d", kApExchangeTag, static_cast<int>(code));
  host_.emitRenewTicket(host_.apEffectiveAppId(), static_cast<int32_t>(code));
  base::log(base::kLogError, "renew token failed with error code: %d",
            static_cast<int>(apCodeToError(code)));
}

void PyxSessionApExchange::stampRequest(PyxApResponseRecord& record, uint64_t now) const {
  if (edgeRequestStartMs_ == 0) return;
  record.requestTick = edgeRequestStartMs_;
  const uint64_t elapsed = now >= edgeRequestStartMs_ ? now - edgeRequestStartMs_ : 0;
  record.responseTimeMs = static_cast<int32_t>(std::min<uint64_t>(elapsed, INT32_MAX));
}

void PyxSessionApExchange::OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers,
                                            int /*waitingMs*/) {
  base::log(base::kLogWarning, "%s waiting for ap response timeout, size %zu", kApExchangeTag,
            servers.size());
  PyxApResponseRecord record;
  stampRequest(record, xpal_tick_now());
  record.code = kPyxApWaitingTimeout;
  host_.emitApResponse(record);
}

void PyxSessionApExchange::OnCertVerifyFailed(const ip::sockaddr_t& server, int code) {
  const std::string text = ip::addressToString(server);
  base::log(base::kLogError, "%s certificate of access point %s refused: %s (%d)", kApExchangeTag,
            text.c_str(), ::transport::certVerifyResultName(static_cast<uint32_t>(code)), code);
}

void PyxSessionApExchange::onNetworkChanged(bool ipLayerChanged, int oldType, int newType) {
  base::log(base::kLogWarning, "%s network changed, old %d, new: %d ipLayerChanged: %d", kApExchangeTag,
            oldType, newType, ipLayerChanged ? 1 : 0);
  if (networkChangeTimer_) {
    base::log(base::kLogInfo,
              "%s receive network change event before fetch edge timer triggered, ignore", kApExchangeTag);
    return;
  }
  const PyxLinkState state = host_.serviceLinkState();
  if (state == PyxLinkState::FAILED) {
    base::log(base::kLogInfo, "%s session state is failure, ignore network change event", kApExchangeTag);
    return;
  }
  if (oldType == kNetworkNone && newType >= kNetworkAny && state == PyxLinkState::CONNECTED) {
    base::log(base::kLogInfo,
              "%s session state is already connected when network resumed from disconnect, will "
              "not perform heavy reconnect operation",
              kApExchangeTag);
    return;
  }
  if (apClient_) apClient_->StopRequest();
  wanIps_.clear();
  host_.shutdownLinks();
  if (state == PyxLinkState::SUSPENDED) {
    base::log(base::kLogInfo,
              "%s session state is suspended, will not change to disconnected to avoid invalid "
              "link state event, will perform heavy reconnect operation after backoff timer 2s",
              kApExchangeTag);
  } else {
    base::log(base::kLogInfo,
              "%s change link state to DISCONNECTED by network change, will perform heavy "
              "reconnect operation after backoff timer 2s",
              kApExchangeTag);
    host_.onLinksDisconnected(kOpNetworkChange, kReasonNetworkChange);
  }
  networkChangeTimer_ = std::make_unique<base::XpalTimer>();
  networkChangeTimer_->initOneShot([this](uint64_t) { onNetworkChangeTimer(); },
                                   xpal_tick_now() + kNetworkChangeDelayMs, xpal_mpq_main());
}

void PyxSessionApExchange::onNetworkChangeTimer() {
  base::log(base::kLogInfo,
            "%s one-shot timer start by network change event, begin to fetch edge address", kApExchangeTag);
  // Dropped first: the steps below may arm it again through the host.
  networkChangeTimer_.reset();
  if (host_.serviceLinkState() == PyxLinkState::IDLE) {
    base::log(base::kLogInfo, "%s session state is idle, ignore network change event", kApExchangeTag);
    return;
  }
  initializeApList(true);
  refetchEdgeAddresses();
  host_.changeLinkState(PyxLinkState::CONNECTING, kOpRelogin, kReasonRelogin);
  host_.startLoginCheck();
}

void PyxSessionApExchange::cancelNetworkChangeTimer() { networkChangeTimer_.reset(); }

void PyxSessionApExchange::onLocalApConfig(const ap::LocalApConfig& config) {
  if (config.ipList.empty()) {
    localApClient_.reset();
    return;
  }
  const bool crypto = host_.isLinkEncryption();
  if (!localApClient_) {
    localApClient_ = host_.createLocalApClient();
    if (!localApClient_) return;
    localApClient_->SetVisitor(this);
  }
  if (crypto) host_.applyLocalApEncryption(*localApClient_, config.serverConfig.verifyDomain);
  const uint16_t port = static_cast<uint16_t>(kLocalApPortPlain - (crypto ? 1 : 0));
  localApClient_->SetDnsAddresses(config.ipList, port);
  const std::string line =
      std::string(kApExchangeTag) + "[local-ap] " + "ap local, use crypto: " + (crypto ? "true" : "false") +
      ", port: " + std::to_string(port) + ", server size: " + std::to_string(config.ipList.size()) +
      ", tls_domain: " + config.serverConfig.verifyDomain;
  base::log(base::kLogInfo, "%s", line.c_str());
  refetchEdgeAddresses();
}

}  // namespace zorva::pyx
